// The two mining modules of every active ship: starting and stopping them, the paid cycles
// that move ore from a locked asteroid into the hold, and their invariants. Modules stop,
// keeping why, whenever mining can no longer go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger.hpp"
#include "pilot_view.hpp"
#include "result.hpp"
#include "ship_state.hpp"
#include "world/world.hpp"

namespace brevane_server::mining {

// Every ship carries modules 0 and 1.
inline constexpr std::size_t MODULE_COUNT = 2;
// Farthest surface distance from the ship at which an asteroid can be mined, in metres.
inline constexpr double MINING_RANGE_M = 4500.0;

// Gives every pilot without modules two idle ones, ids 0 then 1; other lists stay as they are.
void ensure_modules(World& world);

// Starts the module on a locked asteroid; the first cycle is paid when it completes. A module
// already on this asteroid keeps its running cycle. Fails with the first failing target test's
// text, "unknown mining module", "pilot missing", "module missing" or "clock overflow".
brevane_protocol::Status start(World& world, const std::string& pilot, std::uint8_t module_id,
                               std::uint64_t asteroid_id, std::uint64_t now_ms);

// Stops the module with "Stopped by pilot", active or not. Fails with "pilot missing" or
// "unknown mining module".
brevane_protocol::Status stop(World& world, const std::string& pilot, std::uint8_t module_id);

// Ends the module's cycle and records why; an idle module gets the new reason too.
void stop_module(brevane_protocol::MiningModule& module, std::string_view reason);

// Stops every active module of the pilot with the reason; idle ones keep their old reason.
void stop_all(brevane_protocol::PilotView& pilot, std::string_view reason);

// Stops every active module whose target can no longer be mined, with the reason why.
void invalidate(World& world);

// Pays every module whose cycle is due at `now_ms`, at most one cycle each, and starts its
// next cycle from now; appends one `ore_mined` event per paid cycle, by pilot name, then by
// module. Never fails: a cycle that cannot be paid stops its module with the reason.
void advance(World& world, std::uint64_t now_ms, std::vector<brevane_protocol::EconomicEvent>& events);

// The first broken module invariant of any pilot, in ascending name order.
brevane_protocol::Status validate(const World& world);

}  // namespace brevane_server::mining
