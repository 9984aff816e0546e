/*
 * Keeps each pilot's asset account (stored inactive hulls, per-system station ore and corporation
 * membership) consistent with the world's pilots and corporations. ensure_accounts creates missing
 * accounts and upgrades accounts at catalog version 0. validate then checks the world-wide rules:
 * one account per pilot, SHIP_CLASS_COUNT-1 distinct stored hulls with none of the active class,
 * known systems, cargo within capacity, and membership that agrees in both directions. view builds
 * a pilot's protocol view, stored_ore totals stored ore, and transfer moves ore between cargo and
 * a station slot.
 */
#include "assets.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "catalog.hpp"
#include "hull_tables.hpp"
#include "saturating.hpp"

namespace brevane_server::assets {

using brevane_protocol::AssetsView;
using brevane_protocol::CorporationView;
using brevane_protocol::Error;
using brevane_protocol::HangarShip;
using brevane_protocol::ok_status;
using brevane_protocol::ShipClass;
using brevane_protocol::StationStorage;
using brevane_protocol::Status;
using brevane_protocol::U64_MAX;

namespace {

// The classes that hull catalog version 1 added to older accounts, in the order they are added.
constexpr std::array<ShipClass, 3> CATALOG_1_CLASSES = {ShipClass::borealis, ShipClass::stratum, ShipClass::monolith};

bool stores_class(const Account& account, ShipClass ship_class) {
  return std::any_of(account.ships.begin(), account.ships.end(),
                     [&](const HangarShip& ship) { return ship.ship_class == ship_class; });
}

// Adds one fresh hull for every class index except the active one, so the hangar has the
// SHIP_CLASS_COUNT-1 hulls that validate_account expects. For example, with four classes and class
// 1 active, the hulls for classes 0, 2 and 3 are added.
Account new_account(ShipClass active) {
  Account account;
  account.hull_catalog_version = HULL_CATALOG_VERSION;
  for (std::size_t i = 0; i < brevane_protocol::SHIP_CLASS_COUNT; ++i) {
    const auto ship_class = static_cast<ShipClass>(i);
    if (ship_class != active) account.ships.push_back(new_stored_hull(ship_class));
  }
  return account;
}

// Adds only those catalog-1 classes that are neither active nor already stored, so a second run
// adds nothing. Setting the version afterwards makes ensure_accounts skip this account from then
// on.
void upgrade_account(Account& account, ShipClass active) {
  for (ShipClass ship_class : CATALOG_1_CLASSES) {
    if (ship_class != active && !stores_class(account, ship_class)) {
      account.ships.push_back(new_stored_hull(ship_class));
    }
  }
  account.hull_catalog_version = HULL_CATALOG_VERSION;
}

// Copies the (system, ore) pairs in the storage map's iteration order.
std::vector<StationStorage> storage_view(const StationOre& storage) {
  std::vector<StationStorage> out;
  out.reserve(storage.size());
  for (const auto& [system_id, ore] : storage) out.push_back(StationStorage{system_id, ore});
  return out;
}

// Built once per validate call and shared by every account and corporation check.
std::set<std::uint32_t> known_systems() {
  std::set<std::uint32_t> ids;
  for (const auto& system : brevane_protocol::systems()) ids.insert(system.id);
  return ids;
}

Status fail(const char* message) { return Error(message); }

// A single seen set rejects both a stored hull of the active class and a class stored twice.
// Capacity comes from the per-class table, looked up by class index.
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

// The size check plus the distinct-class check means the hangar holds exactly every class other
// than the active one.
Status validate_account(const World& world, const std::string& name, const Account& account,
                        const std::set<std::uint32_t>& systems) {
  const auto pilot = world.pilots.find(name);
  if (pilot == world.pilots.end()) return fail("asset account has no pilot");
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
    // The name must appear exactly once in the corporation's member list, which backs up this
    // account's reference from the other side.
    if (std::count(members.begin(), members.end(), name) != 1) return fail("corporation membership mismatch");
  }
  return ok_status();
}

// The owner must be a member, each member must appear once and its account must point back to this
// corporation, and each invitee must exist and belong to no corporation.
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
    // corporation is optional, and an empty value compares unequal to name, so a member account
    // with no corporation fails here.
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

// The stored hull is unpowered and empty, parked at system 1, and validate requires that system to
// exist in the catalog.
HangarShip new_stored_hull(ShipClass ship_class) {
  HangarShip ship;
  ship.power = std::nullopt;
  ship.ship_class = ship_class;
  ship.system_id = 1;
  ship.ore = 0;
  return ship;
}

// The first pass creates accounts for pilots that lack one. The second pass upgrades accounts at
// version 0 and leaves pilotless accounts untouched, so that validate reports them later.
void ensure_accounts(World& world) {
  for (const auto& [name, pilot] : world.pilots) {
    if (!world.accounts.contains(name)) world.accounts.emplace(name, new_account(pilot.view.ship_class));
  }
  for (auto& [name, account] : world.accounts) {
    if (account.hull_catalog_version != 0) continue;
    const auto pilot = world.pilots.find(name);
    if (pilot == world.pilots.end()) continue;  // refused by validate as an account without a pilot
    upgrade_account(account, pilot->second.view.ship_class);
  }
}

// Returns nullopt when the pilot has no account. A corporation reference whose corporation is
// missing leaves the corporation field unset instead of failing.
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

// Sums the ore in stored hulls, personal station storage and corporation storage.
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

// A deposit moves units from cargo to the slot, and a withdrawal moves them from the slot to
// cargo. Every check runs before any change, so a failure leaves both values unchanged, and
// capacity limits only withdrawals. For example, with cargo 40, capacity 50 and slot 30,
// withdrawing 15 fails (55 > 50), while withdrawing 10 leaves cargo 50 and slot 20.
Status transfer(std::uint64_t& cargo, std::uint64_t& slot, std::uint64_t units, bool deposit, std::uint64_t capacity) {
  if (deposit) {
    if (cargo < units) return fail("insufficient cargo ore");
    // Written as a subtraction from U64_MAX, so the test itself cannot wrap around.
    if (units > U64_MAX - slot) return fail("storage overflow");
    slot += units;
    cargo -= units;
    return ok_status();
  }
  if (slot < units) return fail("insufficient station ore");
  // Checked before the capacity test, so cargo + units cannot wrap there.
  if (units > U64_MAX - cargo) return fail("cargo overflow");
  if (cargo + units > capacity) return fail("cargo capacity exceeded");
  cargo += units;
  slot -= units;
  return ok_status();
}

// Equal sizes, together with every account having a pilot, make accounts and pilots one-to-one,
// because map keys are unique. Validation stops at the first failure.
Status validate(const World& world) {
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
