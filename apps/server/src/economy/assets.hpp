// A pilot's holdings beyond its active ship: the account with its stored hulls and personal
// station storage, corporation membership and shared storage, the commands that change them
// and their invariants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "assets_view.hpp"
#include "ledger.hpp"
#include "request.hpp"
#include "result.hpp"
#include "ship_class.hpp"
#include "ship_state.hpp"
#include "world/world.hpp"

namespace brevane_server {

// Wide enough that no sum of 64-bit ore counts over a world can overflow.
__extension__ using OreSum = unsigned __int128;

namespace assets {

// A hull a pilot has never flown: no capacitor yet, empty hold, kept in system 1.
brevane_protocol::HangarShip new_stored_hull(brevane_protocol::ShipClass ship_class);

// Gives every pilot without an account one holding the six hulls it does not fly, and brings
// older accounts up to the current hull catalog. An older account whose pilot is gone is left
// as it is, for validation to refuse.
void ensure_accounts(World& world);

// The pilot's assets as a reply shows them; none when the pilot has no account.
std::optional<brevane_protocol::AssetsView> view(const World& world, const std::string& pilot);

// Ore in stored hulls and in personal and corporation station storage.
OreSum stored_ore(const World& world);

// Moves `units` between a cargo hold and one storage slot, into the slot when `deposit`;
// `capacity` bounds the hold. Changes nothing on failure.
brevane_protocol::Status transfer(std::uint64_t& cargo, std::uint64_t& slot, std::uint64_t units, bool deposit,
                                  std::uint64_t capacity);

// What an asset command changed, as the one economic event that records it; none when the
// command succeeded without changing anything.
using AssetEvent = std::optional<brevane_protocol::EconomicEvent>;

// Runs one asset command of `pilot`: deposit_ore, withdraw_ore, create_corporation,
// invite_corporation, accept_corporation, deposit_corporation_ore, withdraw_corporation_ore
// or select_ship. A refusal changes nothing. `now_ms` brings a boarded hull's capacitor up to
// date.
brevane_protocol::Result<AssetEvent> execute(World& world, const std::string& pilot,
                                             const brevane_protocol::Request& request, std::uint64_t now_ms);

// Accounts, stored hulls, storage and corporations; the first broken invariant's message.
brevane_protocol::Status validate(const World& world);

}  // namespace assets
}  // namespace brevane_server
