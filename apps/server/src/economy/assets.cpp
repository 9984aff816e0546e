/*
 * Keeps each pilot's asset account (the hulls it is not flying, personal ore storage keyed by
 * station system, and corporation membership) together with the corporations, their members,
 * invitations and shared storage. ensure_accounts creates or upgrades accounts; execute then sends
 * each asset request to one handler. Each handler resolves the pilot and account through
 * acting_pilot, checks its preconditions, then changes the world and returns one economic event,
 * or none when nothing changed. Personal and corporation storage both move ore through transfer.
 * validate checks the account count, then every account, then every corporation, and stops at the
 * first failure.
 */
#include "economy/assets.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "catalog.hpp"
#include "names.hpp"
#include "saturating.hpp"
#include "sim/power.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server::assets {

using brevane_protocol::AssetsView;
using brevane_protocol::CorporationView;
using brevane_protocol::EconomicEvent;
using brevane_protocol::Error;
using brevane_protocol::HangarShip;
using brevane_protocol::Location;
using brevane_protocol::ok_status;
using brevane_protocol::PilotView;
using brevane_protocol::Request;
using brevane_protocol::Result;
using brevane_protocol::ShipClass;
using brevane_protocol::StationStorage;
using brevane_protocol::Status;
using brevane_protocol::U64_MAX;

namespace {

// The classes that hull catalog version 1 added to older accounts, in the order they are added.
constexpr std::array<ShipClass, 3> CATALOG_1_CLASSES = {ShipClass::borealis, ShipClass::stratum, ShipClass::monolith};

// True when any stored hull has this class; upgrade_account uses it so it never adds a second hull
// of a class.
bool stores_class(const Account& account, ShipClass ship_class) {
  return std::any_of(account.ships.begin(), account.ships.end(),
                     [&](const HangarShip& ship) { return ship.ship_class == ship_class; });
}

// Adds one fresh hull for every class except the active one, in class-index order, giving the
// SHIP_CLASS_COUNT - 1 hulls that validate_account demands.
Account new_account(ShipClass active) {
  Account account;
  account.hull_catalog_version = HULL_CATALOG_VERSION;
  for (std::size_t i = 0; i < brevane_protocol::SHIP_CLASS_COUNT; ++i) {
    const auto ship_class = static_cast<ShipClass>(i);
    if (ship_class != active) account.ships.push_back(new_stored_hull(ship_class));
  }
  return account;
}

// Adds only the catalog-1 classes the pilot neither flies nor already stores, so a second run adds
// nothing; hulls already stored are kept as they are.
void upgrade_account(Account& account, ShipClass active) {
  for (ShipClass ship_class : CATALOG_1_CLASSES) {
    if (ship_class != active && !stores_class(account, ship_class)) {
      account.ships.push_back(new_stored_hull(ship_class));
    }
  }
  account.hull_catalog_version = HULL_CATALOG_VERSION;
}

// Flattens a storage map into a list in the map's own iteration order.
std::vector<StationStorage> storage_view(const StationOre& storage) {
  std::vector<StationStorage> out;
  out.reserve(storage.size());
  for (const auto& [system_id, ore] : storage) out.push_back(StationStorage{system_id, ore});
  return out;
}

// The ids of every catalog system, built once per validate call and passed to each check.
std::set<std::uint32_t> known_systems() {
  std::set<std::uint32_t> ids;
  for (const auto& system : brevane_protocol::systems()) ids.insert(system.id);
  return ids;
}

Status fail(const char* message) { return Error(message); }

// A single pass refuses a hull of the active class, a repeated class (the set insert reports false
// on a duplicate), an unknown system, and ore above that hull's own class capacity. For example, a
// pilot flying borealis who also stores a borealis fails at the first check.
Status validate_stored_hulls(const Account& account, ShipClass active, const std::set<std::uint32_t>& systems) {
  std::set<ShipClass> seen;
  for (const HangarShip& ship : account.ships) {
    if (ship.ship_class == active || !seen.insert(ship.ship_class).second) {
      return fail("duplicate active or inactive hull class");
    }
    if (!systems.contains(ship.system_id)) return fail("stored hull has unknown system");
    if (ship.ore > HULL_CARGO_CAPACITY[brevane_protocol::ship_class_index(ship.ship_class)]) {
      return fail("stored hull exceeds cargo capacity");
    }
  }
  return ok_status();
}

Status validate_account(const World& world, const std::string& name, const Account& account,
                        const std::set<std::uint32_t>& systems) {
  const auto pilot = world.pilots.find(name);
  if (pilot == world.pilots.end()) return fail("asset account has no pilot");
  // This count, together with the no-active and no-duplicate checks below, means the stored hulls
  // are exactly the classes the pilot is not flying.
  if (account.ships.size() != brevane_protocol::SHIP_CLASS_COUNT - 1) {
    return fail("pilot must own the inactive preview hull catalog");
  }
  BREVANE_TRY(validate_stored_hulls(account, pilot->second.view.ship_class, systems));
  for (const auto& entry : account.storage) {
    if (!systems.contains(entry.first)) return fail("personal storage has unknown system");
  }
  if (account.corporation) {
    const auto corporation = world.corporations.find(*account.corporation);
    if (corporation == world.corporations.end()) return fail("membership references missing corporation");
    const auto& members = corporation->second.members;
    // A count other than 1 catches both a missing name and a name listed twice.
    if (std::count(members.begin(), members.end(), name) != 1) return fail("corporation membership mismatch");
  }
  return ok_status();
}

// The owner must be a member. Members must be unique and each must have an account that names this
// corporation back. Invitations must be unique, must target existing accounts, and must not target
// anyone already in a corporation. With validate_account, this makes membership agree in both
// directions.
Status validate_corporation(const World& world, const std::string& name, const Corporation& corporation,
                            const std::set<std::uint32_t>& systems) {
  const auto& members = corporation.members;
  if (std::find(members.begin(), members.end(), corporation.owner) == members.end()) {
    return fail("corporation owner is not a member");
  }
  std::set<std::string> seen_members;
  for (const std::string& member : members) {
    if (!seen_members.insert(member).second) return fail("duplicate corporation member");
    const auto account = world.accounts.find(member);
    if (account == world.accounts.end()) return fail("corporation member missing");
    if (account->second.corporation != name) return fail("member account references different corporation");
  }
  std::set<std::string> seen_invitations;
  for (const std::string& invited : corporation.invitations) {
    if (!seen_invitations.insert(invited).second) return fail("duplicate corporation invitation");
    const auto account = world.accounts.find(invited);
    if (account == world.accounts.end()) return fail("invited pilot missing");
    if (account->second.corporation) return fail("invitation targets corporation member");
  }
  for (const auto& entry : corporation.storage) {
    if (!systems.contains(entry.first)) return fail("corporation storage has unknown system");
  }
  return ok_status();
}

}  // namespace

HangarShip new_stored_hull(ShipClass ship_class) {
  HangarShip ship;
  ship.power = std::nullopt;
  ship.ship_class = ship_class;
  ship.system_id = 1;
  ship.ore = 0;
  return ship;
}

void ensure_accounts(World& world) {
  for (const auto& [name, pilot] : world.pilots) {
    if (!world.accounts.contains(name)) world.accounts.emplace(name, new_account(pilot.view.ship_class));
  }
  for (auto& [name, account] : world.accounts) {
    // Accounts made by the first loop already carry the current version, so only accounts at
    // version 0 reach upgrade_account.
    if (account.hull_catalog_version != 0) continue;
    const auto pilot = world.pilots.find(name);
    if (pilot == world.pilots.end()) continue;  // refused by validate as an account without a pilot
    upgrade_account(account, pilot->second.view.ship_class);
  }
}

// The corporation part is filled only when the named corporation exists. Invitations are found by
// scanning every corporation's invitation list for this pilot.
std::optional<AssetsView> view(const World& world, const std::string& pilot) {
  const auto found = world.accounts.find(pilot);
  if (found == world.accounts.end()) return std::nullopt;
  const Account& account = found->second;

  AssetsView out;
  out.pioneer_interior_available = true;
  out.pioneer_interior_decks = 2;
  out.ships = account.ships;
  out.storage = storage_view(account.storage);
  if (account.corporation) {
    const auto corporation = world.corporations.find(*account.corporation);
    if (corporation != world.corporations.end()) {
      out.corporation = CorporationView{*account.corporation, corporation->second.owner, corporation->second.members,
                                        storage_view(corporation->second.storage)};
    }
  }
  // The corporations map is ordered by name, so the invitations come out in ascending order.
  for (const auto& [name, corporation] : world.corporations) {
    const auto& invited = corporation.invitations;
    if (std::find(invited.begin(), invited.end(), pilot) != invited.end()) out.invitations.push_back(name);
  }
  return out;
}

// Sums into the 128-bit OreSum. The active ship's hold is not counted, only stored hulls and
// station storage.
OreSum stored_ore(const World& world) {
  OreSum total = 0;
  for (const auto& [name, account] : world.accounts) {
    for (const HangarShip& ship : account.ships) total += ship.ore;
    for (const auto& entry : account.storage) total += entry.second;
  }
  for (const auto& [name, corporation] : world.corporations) {
    for (const auto& entry : corporation.storage) total += entry.second;
  }
  return total;
}

// Every check runs before either value changes, so a refusal leaves both untouched. Overflow is
// tested by subtracting from U64_MAX, so no sum wraps before its test. A deposit does not check
// capacity, because the slot has no bound of its own. Example: withdrawing 30 with cargo 80, slot
// 50 and capacity 100 passes the slot and overflow checks, then fails because 110 > 100.
Status transfer(std::uint64_t& cargo, std::uint64_t& slot, std::uint64_t units, bool deposit, std::uint64_t capacity) {
  if (deposit) {
    if (cargo < units) return fail("insufficient cargo ore");
    if (units > U64_MAX - slot) return fail("storage overflow");
    slot += units;
    cargo -= units;
    return ok_status();
  }
  if (slot < units) return fail("insufficient station ore");
  if (units > U64_MAX - cargo) return fail("cargo overflow");
  if (cargo + units > capacity) return fail("cargo capacity exceeded");
  cargo += units;
  slot -= units;
  return ok_status();
}

// ---- Commands ----------------------------------------------------------------------------------

namespace {

// A success that records an event, or one with no event, such as a repeated invitation or boarding
// the class already flown.
Result<AssetEvent> recorded(EconomicEvent event) { return AssetEvent(std::move(event)); }
Result<AssetEvent> unchanged() { return AssetEvent(); }

std::uint64_t cargo_capacity(ShipClass ship_class) {
  return HULL_CARGO_CAPACITY[brevane_protocol::ship_class_index(ship_class)];
}

bool lists(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The acting pilot and its account, the records every asset command works on.
struct Acting {
  const std::string& name;
  PilotView& view;
  Account& account;
};

// Fails with a message naming whichever record is absent. The Acting fields refer to the world's
// own entries, so writes through them change the world.
Result<Acting> acting_pilot(World& world, const std::string& name) {
  const auto pilot = world.pilots.find(name);
  if (pilot == world.pilots.end()) return Error("pilot missing");
  // ensure_accounts gives every pilot its account before any command runs.
  const auto account = world.accounts.find(name);
  if (account == world.accounts.end()) return Error("asset account missing");
  return Acting{pilot->first, pilot->second.view, account->second};
}

// The corporation that an account names; validation guarantees it exists.
Result<Corporation*> corporation_of(World& world, const Account& account) {
  // Dereferences account.corporation, so callers must first check that it is set, as invite and
  // move_corporation_ore do.
  const auto found = world.corporations.find(*account.corporation);
  if (found == world.corporations.end()) return Error("membership references missing corporation");
  return &found->second;
}

// A member of a corporation may hold no invitation, to it or to any other.
void drop_invitations(World& world, const std::string& pilot) {
  for (auto& [name, corporation] : world.corporations) std::erase(corporation.invitations, pilot);
}

// A transfer needs the pilot docked and a positive quantity; the station is the pilot's current
// system.
Status check_station_transfer(const PilotView& view, std::uint64_t units) {
  if (!view.location.is<Location::Docked>()) return fail("storage transfer requires docking");
  if (units == 0) return fail("quantity must be positive");
  return ok_status();
}

// Moves ore between the hold and the storage slot of the pilot's current station. A refused
// transfer leaves no new empty slot behind.
Status transfer_at_station(PilotView& view, StationOre& storage, std::uint64_t units, bool deposit) {
  // Works on a local copy of the slot, with an absent slot read as 0. It writes back only after
  // transfer succeeds, so a refused first deposit creates no zero entry.
  const auto found = storage.find(view.system_id);
  std::uint64_t slot = found == storage.end() ? 0 : found->second;
  BREVANE_TRY(transfer(view.ore, slot, units, deposit, cargo_capacity(view.ship_class)));
  storage[view.system_id] = slot;
  return ok_status();
}

Result<AssetEvent> move_personal_ore(World& world, const std::string& name, std::uint64_t units, bool deposit) {
  BREVANE_ASSIGN_OR_RETURN(Acting pilot, acting_pilot(world, name));
  BREVANE_TRY(check_station_transfer(pilot.view, units));
  BREVANE_TRY(transfer_at_station(pilot.view, pilot.account.storage, units, deposit));
  const std::uint32_t system_id = pilot.view.system_id;
  if (deposit) return recorded(brevane_protocol::PersonalOreDeposited{pilot.name, system_id, units});
  return recorded(brevane_protocol::PersonalOreWithdrawn{pilot.name, system_id, units});
}

// The checks run in this order: name format, name free, pilot not already a member. The creator
// becomes owner and sole member. Its pending invitations are dropped, because validate refuses an
// invitation held by a member.
Result<AssetEvent> create_corporation(World& world, const std::string& name, const std::string& corporation) {
  BREVANE_ASSIGN_OR_RETURN(Acting pilot, acting_pilot(world, name));
  if (!brevane_protocol::is_valid_name(corporation)) {
    return Error("corporation name must be 1-24 ASCII letters, digits, underscore or hyphen");
  }
  if (world.corporations.contains(corporation)) return Error("corporation already exists");
  if (pilot.account.corporation) return Error("already a corporation member");
  pilot.account.corporation = corporation;
  world.corporations.emplace(corporation, Corporation{pilot.name, {pilot.name}, {}, {}});
  drop_invitations(world, pilot.name);
  return recorded(brevane_protocol::CorporationCreated{corporation, pilot.name});
}

// Checks the invited pilot and its account before the inviter's own membership and ownership. An
// owner inviting itself is refused as already belonging to a corporation. An invitation that
// already exists succeeds without an event.
Result<AssetEvent> invite(World& world, const std::string& name, const std::string& invited) {
  BREVANE_ASSIGN_OR_RETURN(Acting pilot, acting_pilot(world, name));
  if (!world.pilots.contains(invited)) return Error("invited pilot not found");
  const auto invited_account = world.accounts.find(invited);
  if (invited_account == world.accounts.end()) return Error("asset account missing");
  if (invited_account->second.corporation) return Error("pilot already belongs to a corporation");
  if (!pilot.account.corporation) return Error("not a corporation member");
  BREVANE_ASSIGN_OR_RETURN(Corporation * corporation, corporation_of(world, pilot.account));
  if (corporation->owner != pilot.name) return Error("only owner can invite");
  if (lists(corporation->invitations, invited)) return unchanged();
  corporation->invitations.push_back(invited);
  return recorded(brevane_protocol::CorporationInvited{pilot.name, *pilot.account.corporation, invited});
}

// Needs a listed invitation. Joining adds the pilot to the members list, sets the account's
// corporation, and then clears every invitation the pilot holds, including this one.
Result<AssetEvent> accept(World& world, const std::string& name, const std::string& corporation_name) {
  BREVANE_ASSIGN_OR_RETURN(Acting pilot, acting_pilot(world, name));
  if (pilot.account.corporation) return Error("already a corporation member");
  const auto corporation = world.corporations.find(corporation_name);
  if (corporation == world.corporations.end()) return Error("corporation not found");
  if (!lists(corporation->second.invitations, pilot.name)) return Error("owner invitation required");
  corporation->second.members.push_back(pilot.name);
  pilot.account.corporation = corporation_name;
  drop_invitations(world, pilot.name);
  return recorded(brevane_protocol::CorporationJoined{corporation_name, pilot.name});
}

// Uses the corporation's storage slot at the pilot's current system. The members-list check
// repeats, from the corporation's side, the membership the account claims.
Result<AssetEvent> move_corporation_ore(World& world, const std::string& name, std::uint64_t units, bool deposit) {
  BREVANE_ASSIGN_OR_RETURN(Acting pilot, acting_pilot(world, name));
  BREVANE_TRY(check_station_transfer(pilot.view, units));
  if (!pilot.account.corporation) return Error("not a corporation member");
  BREVANE_ASSIGN_OR_RETURN(Corporation * corporation, corporation_of(world, pilot.account));
  if (!lists(corporation->members, pilot.name)) return Error("corporation membership required");
  // Any member may add to the shared storage; only the owner takes from it.
  if (!deposit && corporation->owner != pilot.name) return Error("only owner can withdraw corporation ore");
  BREVANE_TRY(transfer_at_station(pilot.view, corporation->storage, units, deposit));
  const std::string& corporation_name = *pilot.account.corporation;
  const std::uint32_t system_id = pilot.view.system_id;
  if (deposit) {
    return recorded(brevane_protocol::CorporationOreDeposited{corporation_name, pilot.name, system_id, units});
  }
  return recorded(brevane_protocol::CorporationOreWithdrawn{corporation_name, pilot.name, system_id, units});
}

// Swaps the active ship with the stored hull of `ship_class` in the same hangar slot; each
// keeps its own ore and capacitor.
Result<AssetEvent> select_ship(World& world, const std::string& name, ShipClass ship_class, std::uint64_t now_ms) {
  // The boarded hull's capacitor is brought up to now_ms on a copy, so a failure there or at the
  // capacity check leaves the stored hull unchanged.
  BREVANE_ASSIGN_OR_RETURN(Acting pilot, acting_pilot(world, name));
  PilotView& view = pilot.view;
  if (!view.location.is<Location::Docked>()) return Error("boarding requires docking");
  if (view.ship_class == ship_class) return unchanged();
  auto& ships = pilot.account.ships;
  const auto stored = std::find_if(ships.begin(), ships.end(),
                                   [&](const HangarShip& ship) { return ship.ship_class == ship_class; });
  if (stored == ships.end()) return Error("ship not owned");
  if (stored->system_id != view.system_id) return Error("ship is stored at another station");
  std::optional<brevane_protocol::PowerState> power = stored->power;
  BREVANE_TRY(power::advance_state(power, ship_class, now_ms));
  if (stored->ore > cargo_capacity(ship_class)) return Error("stored cargo exceeds capacity");

  // The event is built before *stored is overwritten below. It keeps the old class and ore, and
  // view.ore later reads the boarded hull's ore back from it.
  const brevane_protocol::ShipBoarded boarded{view.ship_class, pilot.name, ship_class,
                                              view.system_id,  view.ore,   stored->ore};
  HangarShip left;
  left.power = view.power;
  left.ship_class = view.ship_class;
  left.system_id = view.system_id;
  left.ore = view.ore;
  *stored = std::move(left);
  view.ship_class = ship_class;
  view.power = std::move(power);
  view.ore = boarded.loaded_units;
  // The new hull's own modules come from the ensure step after the command.
  view.mining_modules.clear();
  return recorded(boarded);
}

}  // namespace

// Tries each request kind in turn; anything else is refused with "not an asset command".
Result<AssetEvent> execute(World& world, const std::string& pilot, const Request& request, std::uint64_t now_ms) {
  if (const auto* c = request.get_if<Request::DepositOre>()) return move_personal_ore(world, pilot, c->units, true);
  if (const auto* c = request.get_if<Request::WithdrawOre>()) return move_personal_ore(world, pilot, c->units, false);
  if (const auto* c = request.get_if<Request::CreateCorporation>()) return create_corporation(world, pilot, c->name);
  if (const auto* c = request.get_if<Request::InviteCorporation>()) return invite(world, pilot, c->pilot);
  if (const auto* c = request.get_if<Request::AcceptCorporation>()) return accept(world, pilot, c->corporation);
  if (const auto* c = request.get_if<Request::DepositCorporationOre>()) {
    return move_corporation_ore(world, pilot, c->units, true);
  }
  if (const auto* c = request.get_if<Request::WithdrawCorporationOre>()) {
    return move_corporation_ore(world, pilot, c->units, false);
  }
  if (const auto* c = request.get_if<Request::SelectShip>()) return select_ship(world, pilot, c->ship_class, now_ms);
  return Error("not an asset command");
}

// ---- Validation --------------------------------------------------------------------------------

Status validate(const World& world) {
  // Equal counts, plus validate_account requiring each account to have a pilot, pairs accounts and
  // pilots one to one.
  if (world.accounts.size() != world.pilots.size()) return fail("asset account count mismatch");
  const std::set<std::uint32_t> systems = known_systems();
  for (const auto& [name, account] : world.accounts) {
    BREVANE_TRY(validate_account(world, name, account, systems));
  }
  for (const auto& [name, corporation] : world.corporations) {
    BREVANE_TRY(validate_corporation(world, name, corporation, systems));
  }
  return ok_status();
}

}  // namespace brevane_server::assets
