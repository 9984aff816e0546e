/*
 * Unit tests for the asset rules, run directly on in-memory World values with no server.
 * ensure_accounts gives each pilot a stored-hull catalog and upgrades version-0 accounts. view
 * builds one pilot's sorted asset picture, stored_ore sums stored ore into an OreSum that cannot
 * wrap, and transfer moves ore between a hold and one storage slot. validate reports only the
 * first invariant that fails, so the validation cases depend on the order of its checks. The
 * helpers hull and classes_of build stored hulls from new_stored_hull defaults and read a
 * catalog's class order.
 */
#include "economy/assets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "saturating.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::HangarShip;
using brevane_protocol::PowerState;
using brevane_protocol::ShipClass;
using brevane_protocol::StationStorage;
using brevane_protocol::U64_MAX;

// Keeps the account's ship order, so tests compare the catalog order as well as its contents.
std::vector<ShipClass> classes_of(const Account& account) {
  std::vector<ShipClass> out;
  for (const HangarShip& ship : account.ships) out.push_back(ship.ship_class);
  return out;
}

// Starts from the defaults of new_stored_hull and overrides only system and ore. Because tests
// compare whole HangarShip values, every other field, such as the empty power state, comes from
// those defaults.
HangarShip hull(ShipClass ship_class, std::uint32_t system_id = 1, std::uint64_t ore = 0) {
  HangarShip ship = assets::new_stored_hull(ship_class);
  ship.system_id = system_id;
  ship.ore = ore;
  return ship;
}

// ada flies the fixture's default class, which is missing from her list. bo flies vanguard, so
// pioneer leads his list and vanguard is absent. Either way the six classes keep one fixed order.
TEST(AssetsEnsureAccounts, NewPilotGetsTheSixHullsItDoesNotFly) {
  World world;
  world.pilots["ada"] = fixtures::docked_pilot("ada");
  world.pilots["bo"] = fixtures::docked_pilot("bo", ShipClass::vanguard);
  assets::ensure_accounts(world);

  ASSERT_EQ(world.accounts.size(), 2u);
  const Account& ada = world.accounts.at("ada");
  EXPECT_EQ(ada.hull_catalog_version, 1u);
  EXPECT_TRUE(ada.storage.empty());
  EXPECT_FALSE(ada.corporation.has_value());
  EXPECT_EQ(classes_of(ada), (std::vector<ShipClass>{ShipClass::prospector, ShipClass::hauler, ShipClass::vanguard,
                                                     ShipClass::borealis, ShipClass::stratum, ShipClass::monolith}));
  for (const HangarShip& ship : ada.ships) {
    EXPECT_FALSE(ship.power.has_value());
    EXPECT_EQ(ship.system_id, 1u);
    EXPECT_EQ(ship.ore, 0u);
  }
  EXPECT_EQ(classes_of(world.accounts.at("bo")),
            (std::vector<ShipClass>{ShipClass::pioneer, ShipClass::prospector, ShipClass::hauler, ShipClass::borealis,
                                    ShipClass::stratum, ShipClass::monolith}));
}

// A version-0 account keeps its existing ships at the front and gets borealis, stratum and
// monolith appended, minus any class already flown or stored. Version 1 is left alone.
TEST(AssetsEnsureAccounts, UpgradesOnlyOlderAccountsOfExistingPilots) {
  struct Case {
    const char* name;
    ShipClass active;
    std::uint32_t version;
    std::vector<ShipClass> stored;
    std::vector<ShipClass> expected;
  };
  const std::vector<ShipClass> three = {ShipClass::prospector, ShipClass::hauler, ShipClass::vanguard};
  const std::vector<Case> cases = {
      {"pioneer gains the three new classes",
       ShipClass::pioneer,
       0,
       three,
       {ShipClass::prospector, ShipClass::hauler, ShipClass::vanguard, ShipClass::borealis, ShipClass::stratum,
        ShipClass::monolith}},
      {"the class flown is not added",
       ShipClass::borealis,
       0,
       {ShipClass::pioneer, ShipClass::prospector},
       {ShipClass::pioneer, ShipClass::prospector, ShipClass::stratum, ShipClass::monolith}},
      {"a stored class is not added twice",
       ShipClass::pioneer,
       0,
       {ShipClass::stratum},
       {ShipClass::stratum, ShipClass::borealis, ShipClass::monolith}},
      {"vanguard is not part of the upgrade",
       ShipClass::pioneer,
       0,
       {},
       {ShipClass::borealis, ShipClass::stratum, ShipClass::monolith}},
      {"a current account is never touched", ShipClass::pioneer, 1, {ShipClass::hauler}, {ShipClass::hauler}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.pilots["ada"] = fixtures::docked_pilot("ada", c.active);
    Account account;
    account.hull_catalog_version = c.version;
    // Kept ships use system 2 with 7 ore, so they cannot be confused with fresh hulls, which use
    // system 1 with 0 ore.
    for (ShipClass ship_class : c.stored) account.ships.push_back(hull(ship_class, 2, 7));
    world.accounts["ada"] = account;
    assets::ensure_accounts(world);
    const Account& after = world.accounts.at("ada");
    EXPECT_EQ(after.hull_catalog_version, 1u);
    EXPECT_EQ(classes_of(after), c.expected);
    for (std::size_t i = 0; i < c.stored.size(); ++i) EXPECT_EQ(after.ships[i], hull(c.stored[i], 2, 7));
  }
}

// A version-0 account with no pilot is not upgraded. validate then finds 1 account against 0
// pilots and reports the count.
TEST(AssetsEnsureAccounts, LeavesAnOlderAccountWithoutPilotForValidationToRefuse) {
  World world;
  world.accounts["ghost"] = Account{};
  assets::ensure_accounts(world);
  EXPECT_EQ(world.accounts.at("ghost"), Account{});
  const auto status = assets::validate(world);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "asset account count mismatch");
}

TEST(AssetsView, ShowsHullsStorageCorporationAndInvitations) {
  World world;
  world.pilots["ada"] = fixtures::docked_pilot("ada");
  assets::ensure_accounts(world);
  EXPECT_FALSE(assets::view(world, "nobody").has_value());

  Account& ada = world.accounts.at("ada");
  ada.ships[1].ore = 300;
  // The view lists slots by ascending system id, keeping the zero-unit slot: {3,0},{1,40} is shown
  // as {1,40},{3,0}.
  ada.storage = {{3, 0}, {1, 40}};
  ada.corporation = "Miners";
  // The member list keeps the corporation's own order (bo, ada) rather than sorting it, while
  // storage is sorted by system as for personal storage.
  world.corporations["Miners"] = Corporation{"bo", {"bo", "ada"}, {}, {{2, 5}, {1, 9}}};
  // Invitations are gathered from every corporation whose list names ada and are sorted by name,
  // so Alpha comes before Zeta. Miners invites nobody.
  world.corporations["Zeta"] = Corporation{"cy", {"cy"}, {"ada"}, {}};
  world.corporations["Alpha"] = Corporation{"di", {"di"}, {"ed", "ada"}, {}};

  const auto view = assets::view(world, "ada");
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->pioneer_interior_available);
  EXPECT_EQ(view->pioneer_interior_decks, 2);
  EXPECT_EQ(view->ships, ada.ships);
  EXPECT_EQ(view->storage, (std::vector<StationStorage>{{1, 40}, {3, 0}}));
  ASSERT_TRUE(view->corporation.has_value());
  EXPECT_EQ(view->corporation->name, "Miners");
  EXPECT_EQ(view->corporation->owner, "bo");
  EXPECT_EQ(view->corporation->members, (std::vector<std::string>{"bo", "ada"}));
  EXPECT_EQ(view->corporation->storage, (std::vector<StationStorage>{{1, 9}, {2, 5}}));
  EXPECT_EQ(view->invitations, (std::vector<std::string>{"Alpha", "Zeta"}));

  // A membership naming a corporation that is gone shows no corporation, but the
  // invitations are still listed.
  ada.corporation = "Gone";
  const auto orphan = assets::view(world, "ada");
  ASSERT_TRUE(orphan.has_value());
  EXPECT_FALSE(orphan->corporation.has_value());
  EXPECT_EQ(orphan->invitations, (std::vector<std::string>{"Alpha", "Zeta"}));
}

TEST(AssetsStoredOre, CountsHullsPersonalAndCorporationStorageWithoutWrapping) {
  World world;
  world.pilots["ada"] = fixtures::docked_pilot("ada");
  world.pilots["ada"].view.ore = 500;  // the active hold is not stored ore
  assets::ensure_accounts(world);
  EXPECT_EQ(assets::stored_ore(world), OreSum{0});

  // 7 in a stored hull + 11 + 0 in personal slots + 13 in the corporation slot = 31.
  world.accounts.at("ada").ships[0].ore = 7;
  world.accounts.at("ada").storage = {{1, 11}, {2, 0}};
  world.corporations["Miners"] = Corporation{"ada", {"ada"}, {}, {{3, 13}}};
  EXPECT_EQ(assets::stored_ore(world), OreSum{31});

  // A new personal slot 2 and the corporation's slot 3, which replaces its 13, both hold U64_MAX.
  // The sum is 2·U64_MAX + 7 + 11, which is more than 64 bits can hold.
  world.accounts.at("ada").storage[2] = U64_MAX;
  world.corporations.at("Miners").storage[3] = U64_MAX;
  EXPECT_EQ(assets::stored_ore(world), OreSum{U64_MAX} * 2 + 18);
}

TEST(AssetsTransfer, MovesOreOrRefusesWithoutChange) {
  struct Case {
    const char* name;
    bool deposit;
    std::uint64_t cargo, slot, units, capacity;
    const char* error;  // nullptr: succeeds
    std::uint64_t cargo_after, slot_after;
  };
  // Fields: deposit, cargo, slot, units, capacity, error, then cargo and slot after the call. A
  // withdrawal may fill the hold exactly: 900 + 100 = 1000 passes, while 101 is refused. On every
  // refusal both values stay unchanged.
  const std::vector<Case> cases = {
      {"deposit all cargo", true, 200, 5, 200, 1000, nullptr, 0, 205},
      {"deposit more than carried", true, 200, 5, 201, 1000, "insufficient cargo ore", 200, 5},
      {"deposit into a full slot", true, 1, U64_MAX, 1, 1000, "storage overflow", 1, U64_MAX},
      {"deposit ignores the hold's capacity", true, 5000, 0, 5000, 1000, nullptr, 0, 5000},
      {"withdraw to exactly full", false, 900, 100, 100, 1000, nullptr, 1000, 0},
      {"withdraw one past full", false, 900, 101, 101, 1000, "cargo capacity exceeded", 900, 101},
      {"withdraw more than stored", false, 0, 10, 11, 1000, "insufficient station ore", 0, 10},
      {"withdraw into an overflowing hold", false, U64_MAX, 1, 1, U64_MAX, "cargo overflow", U64_MAX, 1},
      {"zero units is not refused here", false, 3, 4, 0, 1000, nullptr, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t cargo = c.cargo;
    std::uint64_t slot = c.slot;
    const auto status = assets::transfer(cargo, slot, c.units, c.deposit, c.capacity);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.error);
    }
    EXPECT_EQ(cargo, c.cargo_after);
    EXPECT_EQ(slot, c.slot_after);
  }
}

// Three pilots: ada owns a corporation that bo belongs to and cy is invited to.
World valid_world() {
  World world;
  world.pilots["ada"] = fixtures::docked_pilot("ada");
  world.pilots["bo"] = fixtures::docked_pilot("bo", ShipClass::hauler);
  world.pilots["cy"] = fixtures::docked_pilot("cy");
  assets::ensure_accounts(world);
  world.accounts.at("ada").corporation = "Miners";
  world.accounts.at("bo").corporation = "Miners";
  world.accounts.at("ada").storage = {{1, 0}, {3, 50}};
  world.corporations["Miners"] = Corporation{"ada", {"ada", "bo"}, {"cy"}, {{2, 10}}};
  return world;
}

TEST(AssetsValidate, AcceptsConsistentWorlds) {
  EXPECT_TRUE(assets::validate(World{}).ok());
  EXPECT_TRUE(assets::validate(valid_world()).ok());

  // A stored hull may hold exactly its class's capacity, may have power set and may sit in system
  // 3.
  World full = valid_world();
  for (HangarShip& ship : full.accounts.at("ada").ships) {
    ship.ore = HULL_CARGO_CAPACITY[brevane_protocol::ship_class_index(ship.ship_class)];
    ship.power = PowerState{};
    ship.system_id = 3;
  }
  EXPECT_TRUE(assets::validate(full).ok());
}

TEST(AssetsValidate, RefusesEachBrokenInvariant) {
  struct Case {
    const char* message;
    std::function<void(World&)> breaks;
  };
  // Each case starts from valid_world, breaks one thing and expects the first failing check's
  // message.
  const std::vector<Case> cases = {
      {"asset account count mismatch", [](World& w) { w.accounts["zed"] = w.accounts.at("cy"); }},
      // The count is tested before any account, so a missing pilot shows only as a mismatch...
      {"asset account count mismatch", [](World& w) { w.pilots.erase("cy"); }},
      // ...unless another pilot lacks its account.
      {"asset account has no pilot",
       [](World& w) {
         // This leaves 3 accounts and 3 pilots, so the count passes, and cy's account is then
         // found without a pilot.
         w.pilots.erase("cy");
         w.pilots["dee"] = fixtures::docked_pilot("dee");
       }},
      {"pilot must own the inactive preview hull catalog", [](World& w) { w.accounts.at("cy").ships.pop_back(); }},
      {"pilot must own the inactive preview hull catalog",
       [](World& w) { w.accounts.at("cy").ships.push_back(hull(ShipClass::pioneer)); }},
      {"duplicate active or inactive hull class",
       [](World& w) { w.accounts.at("cy").ships[0] = hull(ShipClass::pioneer); }},
      {"duplicate active or inactive hull class",
       [](World& w) { w.accounts.at("cy").ships[5] = hull(ShipClass::prospector); }},
      {"stored hull has unknown system", [](World& w) { w.accounts.at("cy").ships[2].system_id = 4; }},
      {"stored hull has unknown system", [](World& w) { w.accounts.at("cy").ships[2].system_id = 0; }},
      {"stored hull exceeds cargo capacity", [](World& w) { w.accounts.at("cy").ships[0].ore = 2501; }},
      {"personal storage has unknown system", [](World& w) { w.accounts.at("ada").storage[4] = 0; }},
      {"membership references missing corporation", [](World& w) { w.accounts.at("cy").corporation = "Nobody"; }},
      {"corporation membership mismatch", [](World& w) { w.accounts.at("cy").corporation = "Miners"; }},
      {"corporation membership mismatch", [](World& w) { w.corporations.at("Miners").members.push_back("bo"); }},
      {"corporation owner is not a member",
       [](World& w) {
         // The owner's absence is reported before the broken member list is looked at.
         w.corporations.at("Miners").owner = "cy";
         w.corporations.at("Miners").members.push_back("nobody");
       }},
      {"corporation member missing",
       [](World& w) {
         // zed has no pilot, so the member check fails.
         w.corporations["Solo"] = Corporation{"zed", {"zed"}, {}, {}};
       }},
      {"member account references different corporation",
       [](World& w) {
         // cy's account names no corporation, so it does not match Solo.
         w.corporations["Solo"] = Corporation{"cy", {"cy"}, {}, {}};
       }},
      {"duplicate corporation invitation", [](World& w) { w.corporations.at("Miners").invitations.push_back("cy"); }},
      {"invited pilot missing", [](World& w) { w.corporations.at("Miners").invitations.push_back("zed"); }},
      {"invitation targets corporation member",
       [](World& w) { w.corporations.at("Miners").invitations.push_back("bo"); }},
      {"corporation storage has unknown system", [](World& w) { w.corporations.at("Miners").storage[7] = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    World world = valid_world();
    c.breaks(world);
    const auto status = assets::validate(world);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.message);
  }
}

}  // namespace
}  // namespace brevane_server
