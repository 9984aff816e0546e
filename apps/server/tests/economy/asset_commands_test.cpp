// The asset commands run through the server's frame on a stored world: every refusal with its
// message and nothing stored, personal station storage, the corporation life cycle and
// boarding another hull, each with the ledger event it books.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "json_writer.hpp"
#include "line_world.hpp"
#include "seeded_server.hpp"
#include "economy/assets.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::EconomicEvent;
using brevane_protocol::HangarShip;
using brevane_protocol::Location;
using brevane_protocol::PowerState;
using brevane_protocol::Response;
using brevane_protocol::ShipClass;
using brevane_protocol::StationStorage;
using testing::pilot_in;
using testing::SeededServer;
using testing::take_from_belt;

// Docked pilots in system 1 flying pioneers, each holding `ore` taken from the belt.
World world_of(const std::vector<std::pair<std::string, std::uint64_t>>& pilots) {
  // Starts from default_world() and adds each named pilot docked, with the given ore in the hold;
  // pilots named twice keep the last entry. The pilot map is keyed by name, so every later line
  // reaches the same pilot through world.pilots[name].
  World world = default_world();
  for (const auto& [name, ore] : pilots) {
    world.pilots[name] = fixtures::docked_pilot(name);
    world.pilots[name].view.ore = ore;
    // Called with the same amount the pilot was handed, as corporation_world does for the 90 units
    // it stores and boarding_world for the hauler's 3000.
    take_from_belt(world, ore);
  }
  // Runs after all pilots are in, so each of them is seen here; the tests then read and change
  // world.accounts for these names.
  assets::ensure_accounts(world);
  return world;
}

// ada owns Miners, which stores 50 ore at station 1 and has bo as a member and cy invited;
// di belongs nowhere. ada carries 980 ore and stores 40 at station 1, bo carries 200.
World corporation_world() {
  // cy and di start with empty holds, so the refusals that need a pilot with nothing to give can
  // use them.
  World world = world_of({{"ada", 980}, {"bo", 200}, {"cy", 0}, {"di", 0}});
  world.accounts["ada"].corporation = "Miners";
  world.accounts["bo"].corporation = "Miners";
  world.accounts["ada"].storage = {{1, 40}};
  // The fields are, in order, owner, members, invited pilots and per-station storage, here 50
  // units at station 1.
  world.corporations["Miners"] = Corporation{"ada", {"ada", "bo"}, {"cy"}, {{1, 50}}};
  // 90 is ada's 40 stored at station 1 plus the corporation's 50, the stored ore added on top of
  // what world_of already passed for the holds.
  take_from_belt(world, 90);
  return world;
}

// The events the ledger holds from entry `first` (counted from 0) on, in their JSON form.
std::vector<std::string> events_from(SeededServer& seeded, std::size_t first) {
  // Entries before `first` are skipped, so a test can check only what its own commands booked;
  // every test here passes 0 because the seeded worlds book nothing before the first command.
  std::vector<std::string> out;
  const auto entries = seeded.ledger();
  for (std::size_t i = first; i < entries.size(); ++i) out.push_back(brevane_protocol::to_json(entries[i].event));
  return out;
}

// Events are compared as JSON text, so an expectation and the ledger must serialise alike, field
// for field.
std::string json(const EconomicEvent& event) { return brevane_protocol::to_json(event); }

// ---- Refusals -------------------------------------------------------------------------------

struct Refusal {
  // Used as the test name through the instantiation's name generator and PrintTo, so each must be
  // unique and made of letters and digits only.
  const char* name;
  std::function<void(World&)> shape;  // applied to corporation_world()
  const char* pilot;                  // nullptr: no session
  // The request line exactly as a client sends it, without the line feed.
  const char* line;
  // Compared whole with the reply's message; a change of wording on the server breaks the row.
  const char* message;
};

// Leaves corporation_world() as it is, for rows whose refusal depends only on the pilot and the
// line.
void unchanged(World&) {}

// `pilot` out at the belt with everything it carried.
std::function<void(World&)> in_space(const std::string& pilot) {
  // Copies the name into the closure, so the returned function outlives the string it was built
  // from.
  return [pilot](World& world) {
    Pilot moved = fixtures::belt_pilot(pilot, {0.0, 0.0, 0.0});
    // The belt pilot is built fresh, so the ore is carried over by hand; without it bo's 200 units
    // would change and the in-space rows could be refused for cargo instead of docking.
    moved.view.ore = world.pilots[pilot].view.ore;
    world.pilots[pilot] = moved;
  };
}

// Puts ada's avatar on foot in the station at a fixed position; with it set, select_ship is
// refused as a ship command while walking.
void walking(World& world) {
  brevane_protocol::StationAvatar avatar;
  avatar.position = {0.0, 0.0, 22.0};
  world.pilots["ada"].view.station_avatar = avatar;
}

// ships[0] is the prospector, as the boarding test checks; its system id 2 differs from ada's
// system 1.
void prospector_parked_in_system_two(World& world) { world.accounts["ada"].ships[0].system_id = 2; }

// Each row names the single rule it breaks; the numbers sit one past a limit, e.g. bo carries 200
// so 201 is refused, the corporation stores 50 so 51 is, ada carries 980 so 21 more makes 1001,
// and a 25-letter name fails where the 24-letter one in the founding test succeeds.
const Refusal kRefusals[] = {
    {"NoSession", unchanged, nullptr, R"({"command":"deposit_ore","units":1})", "connect before issuing commands"},
    // Personal storage.
    {"DepositInSpace", in_space("ada"), "ada", R"({"command":"deposit_ore","units":1})",
     "storage transfer requires docking"},
    {"WithdrawInSpace", in_space("ada"), "ada", R"({"command":"withdraw_ore","units":1})",
     "storage transfer requires docking"},
    {"DepositNothing", unchanged, "ada", R"({"command":"deposit_ore","units":0})", "quantity must be positive"},
    {"WithdrawNothing", unchanged, "ada", R"({"command":"withdraw_ore","units":0})", "quantity must be positive"},
    {"DepositMoreThanCarried", unchanged, "bo", R"({"command":"deposit_ore","units":201})", "insufficient cargo ore"},
    // The empty slot that the refused transfer would have opened is not stored either.
    {"WithdrawWhereNothingWasStored", unchanged, "di", R"({"command":"withdraw_ore","units":1})",
     "insufficient station ore"},
    {"WithdrawPastTheHoldsCapacity", unchanged, "ada", R"({"command":"withdraw_ore","units":21})",
     "cargo capacity exceeded"},
    // Founding.
    {"CreateWithAnEmptyName", unchanged, "di", R"({"command":"create_corporation","name":""})",
     "corporation name must be 1-24 ASCII letters, digits, underscore or hyphen"},
    {"CreateWithA25ByteName", unchanged, "di", R"({"command":"create_corporation","name":"abcdefghijklmnopqrstuvwxy"})",
     "corporation name must be 1-24 ASCII letters, digits, underscore or hyphen"},
    {"CreateWithABlank", unchanged, "di", R"({"command":"create_corporation","name":"Deep Core"})",
     "corporation name must be 1-24 ASCII letters, digits, underscore or hyphen"},
    {"CreateWithANonAsciiLetter", unchanged, "di", R"({"command":"create_corporation","name":"Min\u00e9rs"})",
     "corporation name must be 1-24 ASCII letters, digits, underscore or hyphen"},
    {"CreateAnExistingName", unchanged, "di", R"({"command":"create_corporation","name":"Miners"})",
     "corporation already exists"},
    {"CreateWhileAMember", unchanged, "bo", R"({"command":"create_corporation","name":"Haulers"})",
     "already a corporation member"},
    // Inviting.
    {"InviteAnUnknownPilot", unchanged, "ada", R"({"command":"invite_corporation","pilot":"zed"})",
     "invited pilot not found"},
    {"InviteAMember", unchanged, "ada", R"({"command":"invite_corporation","pilot":"bo"})",
     "pilot already belongs to a corporation"},
    {"OwnerInvitesItself", unchanged, "ada", R"({"command":"invite_corporation","pilot":"ada"})",
     "pilot already belongs to a corporation"},
    {"InviteWithoutACorporation", unchanged, "di", R"({"command":"invite_corporation","pilot":"cy"})",
     "not a corporation member"},
    {"MemberWhoIsNotTheOwnerInvites", unchanged, "bo", R"({"command":"invite_corporation","pilot":"di"})",
     "only owner can invite"},
    // Joining.
    {"AcceptWhileAMember", unchanged, "bo", R"({"command":"accept_corporation","corporation":"Miners"})",
     "already a corporation member"},
    {"AcceptAnUnknownCorporation", unchanged, "cy", R"({"command":"accept_corporation","corporation":"Nobody"})",
     "corporation not found"},
    {"AcceptWithoutAnInvitation", unchanged, "di", R"({"command":"accept_corporation","corporation":"Miners"})",
     "owner invitation required"},
    // Shared storage.
    {"CorporationDepositInSpace", in_space("bo"), "bo", R"({"command":"deposit_corporation_ore","units":1})",
     "storage transfer requires docking"},
    {"CorporationDepositNothing", unchanged, "bo", R"({"command":"deposit_corporation_ore","units":0})",
     "quantity must be positive"},
    {"CorporationDepositWithoutACorporation", unchanged, "di", R"({"command":"deposit_corporation_ore","units":1})",
     "not a corporation member"},
    {"CorporationDepositMoreThanCarried", unchanged, "bo", R"({"command":"deposit_corporation_ore","units":201})",
     "insufficient cargo ore"},
    {"MemberWhoIsNotTheOwnerWithdraws", unchanged, "bo", R"({"command":"withdraw_corporation_ore","units":1})",
     "only owner can withdraw corporation ore"},
    {"InvitedPilotWithdraws", unchanged, "cy", R"({"command":"withdraw_corporation_ore","units":1})",
     "not a corporation member"},
    {"OwnerWithdrawsMoreThanStored", unchanged, "ada", R"({"command":"withdraw_corporation_ore","units":51})",
     "insufficient station ore"},
    {"OwnerWithdrawsPastTheHoldsCapacity", unchanged, "ada", R"({"command":"withdraw_corporation_ore","units":21})",
     "cargo capacity exceeded"},
    // Boarding.
    {"BoardInSpace", in_space("ada"), "ada", R"({"command":"select_ship","ship_class":"hauler"})",
     "boarding requires docking"},
    {"BoardAHullParkedAtAnotherStation", prospector_parked_in_system_two, "ada",
     R"({"command":"select_ship","ship_class":"prospector"})", "ship is stored at another station"},
    {"BoardWhileWalking", walking, "ada", R"({"command":"select_ship","ship_class":"hauler"})",
     "board your ship before issuing ship commands"},
};

// GoogleTest prints a parameter through this overload, so a failing row shows its name instead of
// the struct's bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

// One instance runs per row of kRefusals, each with its own freshly built world.
class AssetCommandRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(AssetCommandRefusal, IsRefusedWithItsMessageAndStoresNothing) {
  const Refusal& refusal = GetParam();
  World world = corporation_world();
  // The shape is applied before the server is seeded, so the server starts from the shaped world.
  refusal.shape(world);
  SeededServer seeded(world);
  const std::uint64_t now = now_ms() + 1000;
  // Let the world settle first, so that only the refused command could change it.
  ASSERT_TRUE(seeded.server().tick_at(now).ok());
  // Stored world and ledger are taken after the tick and compared whole afterwards, which catches
  // any field the refused command touched, not just the ones its row is about.
  const std::string before = seeded.world_text();
  const auto ledger_before = seeded.ledger();

  // An empty optional runs the line with no session, which the NoSession row expects to be refused
  // before any command rule is checked.
  std::optional<std::string> session;
  if (refusal.pilot != nullptr) session = refusal.pilot;
  // Run at the same instant as the tick, so no time passes that could change the world apart from
  // the command.
  const Response reply = seeded.run(session, refusal.line, now);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, refusal.message);
  EXPECT_TRUE(seeded.world_text() == before) << "the refused command changed the stored world";
  EXPECT_TRUE(seeded.ledger() == ledger_before) << "the refused command changed the ledger";
}

// The lambda gives each instance its row's name, e.g.
// Table/AssetCommandRefusal.IsRefusedWithItsMessageAndStoresNothing/NoSession.
INSTANTIATE_TEST_SUITE_P(Table, AssetCommandRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- What the commands do -------------------------------------------------------------------

class AssetCommandsTest : public ::testing::Test {
 protected:
  // Runs `line` as `pilot` and expects it to succeed with the assets reply.
  Response ok(SeededServer& seeded, const std::string& pilot, const std::string& line) {
    // Every command runs at the fixture's fixed instant now_, so the tests' steps share one
    // moment.
    Response reply = seeded.run(pilot, line, now_);
    EXPECT_TRUE(reply.ok) << line << ": " << reply.message;
    EXPECT_EQ(reply.message, "Station assets updated") << line;
    return reply;
  }

  // One second past the time of construction, the same offset the refusal test uses.
  const std::uint64_t now_ = now_ms() + 1000;
};

TEST_F(AssetCommandsTest, PersonalOreMovesBetweenTheHoldAndTheLocalStation) {
  World world = world_of({{"ada", 300}});
  // Moving ada to system 2 shows that the deposit lands at the station of her current system: the
  // slot below is station 2, not 1.
  world.pilots["ada"].view.system_id = 2;
  SeededServer seeded(world);

  // Depositing all 300 empties the hold; stored_ore in the snapshot follows the station slot.
  Response reply = ok(seeded, "ada", R"({"command":"deposit_ore","units":300})");
  EXPECT_EQ(pilot_in(reply, "ada")->ore, 0u);
  EXPECT_EQ(reply.assets->storage, (std::vector<StationStorage>{{2, 300}}));
  EXPECT_EQ(reply.snapshot->stored_ore, 300u);

  reply = ok(seeded, "ada", R"({"command":"withdraw_ore","units":300})");
  EXPECT_EQ(pilot_in(reply, "ada")->ore, 300u);
  // The emptied slot stays, holding 0.
  EXPECT_EQ(reply.assets->storage, (std::vector<StationStorage>{{2, 0}}));
  EXPECT_EQ(reply.snapshot->stored_ore, 0u);

  // Two events, one per transfer, both naming station 2 and 300 units.
  EXPECT_EQ(events_from(seeded, 0),
            (std::vector<std::string>{json(brevane_protocol::PersonalOreDeposited{"ada", 2, 300}),
                                      json(brevane_protocol::PersonalOreWithdrawn{"ada", 2, 300})}));
}

TEST_F(AssetCommandsTest, ACorporationIsFoundedJoinedAndSharesItsStorage) {
  // ada carries 500 and bo 200; their deposits below add up to the 700 ada withdraws.
  SeededServer seeded(world_of({{"ada", 500}, {"bo", 200}, {"cy", 0}}));

  // cy's corporation invites both others before ada founds one of her own.
  ok(seeded, "cy", R"({"command":"create_corporation","name":"Haulers"})");
  ok(seeded, "cy", R"({"command":"invite_corporation","pilot":"ada"})");
  ok(seeded, "cy", R"({"command":"invite_corporation","pilot":"bo"})");
  // The 24-letter name is the longest the naming rule accepts, one shorter than the refused
  // 25-letter row.
  Response reply = ok(seeded, "ada", R"({"command":"create_corporation","name":"abcdefghijklmnopqrstuvwx"})");
  ASSERT_TRUE(reply.assets->corporation.has_value());
  EXPECT_EQ(reply.assets->corporation->owner, "ada");
  // Founding ends the founder's open invitations.
  EXPECT_TRUE(reply.assets->invitations.empty());

  // A first invitation from ada's corporation books an event; the repeat two lines on still
  // succeeds with the assets reply but books nothing.
  ok(seeded, "ada", R"({"command":"invite_corporation","pilot":"bo"})");
  const std::size_t booked = seeded.ledger().size();
  ok(seeded, "ada", R"({"command":"invite_corporation","pilot":"bo"})");
  EXPECT_EQ(seeded.ledger().size(), booked) << "a repeated invitation booked an event";

  // snapshot is run without ok() because its reply message is not the assets one; bo holds both
  // invitations at once.
  reply = seeded.run("bo", R"({"command":"snapshot"})", now_);
  ASSERT_TRUE(reply.assets.has_value());
  EXPECT_EQ(reply.assets->invitations, (std::vector<std::string>{"Haulers", "abcdefghijklmnopqrstuvwx"}));

  reply = ok(seeded, "bo", R"({"command":"accept_corporation","corporation":"abcdefghijklmnopqrstuvwx"})");
  ASSERT_TRUE(reply.assets->corporation.has_value());
  EXPECT_EQ(reply.assets->corporation->members, (std::vector<std::string>{"ada", "bo"}));
  // Joining ends the pilot's invitations to every corporation.
  EXPECT_TRUE(reply.assets->invitations.empty());
  // Haulers' list loses bo too, although bo joined the other corporation.
  EXPECT_TRUE(seeded.world().corporations.at("Haulers").invitations.empty());

  reply = ok(seeded, "bo", R"({"command":"deposit_corporation_ore","units":200})");
  EXPECT_EQ(pilot_in(reply, "bo")->ore, 0u);
  EXPECT_EQ(reply.assets->corporation->storage, (std::vector<StationStorage>{{1, 200}}));
  reply = ok(seeded, "ada", R"({"command":"deposit_corporation_ore","units":500})");
  // 200 from bo plus 500 from ada is 700, so the withdrawal empties the slot and leaves it at 0.
  reply = ok(seeded, "ada", R"({"command":"withdraw_corporation_ore","units":700})");
  EXPECT_EQ(pilot_in(reply, "ada")->ore, 700u);
  EXPECT_EQ(reply.assets->corporation->storage, (std::vector<StationStorage>{{1, 0}}));

  const std::string corp = "abcdefghijklmnopqrstuvwx";
  // Nine events in command order; the repeated invitation and the snapshot appear nowhere.
  EXPECT_EQ(events_from(seeded, 0),
            (std::vector<std::string>{
                json(brevane_protocol::CorporationCreated{"Haulers", "cy"}),
                json(brevane_protocol::CorporationInvited{"cy", "Haulers", "ada"}),
                json(brevane_protocol::CorporationInvited{"cy", "Haulers", "bo"}),
                json(brevane_protocol::CorporationCreated{corp, "ada"}),
                json(brevane_protocol::CorporationInvited{"ada", corp, "bo"}),
                json(brevane_protocol::CorporationJoined{corp, "bo"}),
                json(brevane_protocol::CorporationOreDeposited{corp, "bo", 1, 200}),
                json(brevane_protocol::CorporationOreDeposited{corp, "ada", 1, 500}),
                json(brevane_protocol::CorporationOreWithdrawn{corp, "ada", 1, 700}),
            }));
}

// ada flies a pioneer holding 200 ore with a part-charged capacitor; her stored hauler holds
// 3000 ore and has never had a capacitor.
World boarding_world(std::uint64_t now) {
  World world = world_of({{"ada", 200}});
  // The fields are charge, capacity, regeneration, time and last; the charge is 1000 against the
  // pioneer's full capacity.
  world.pilots["ada"].view.power = PowerState{1000, HULL_CAPACITOR_J[0], HULL_REGEN_W[0], now, 0};
  // Slot 1 is expected to hold the hauler, which the next line checks without stopping the test.
  HangarShip& hauler = world.accounts["ada"].ships[1];
  EXPECT_EQ(hauler.ship_class, ShipClass::hauler);
  hauler.ore = 3000;
  // The hauler's 3000 ore is taken from the belt like every other unit given out.
  take_from_belt(world, 3000);
  return world;
}

TEST_F(AssetCommandsTest, BoardingSwapsTheActiveAndTheStoredHullInItsSlot) {
  SeededServer seeded(boarding_world(now_));
  // Boarding swaps hulls inside ada's fleet: the flown pioneer goes to the hauler's slot and the
  // hauler becomes the active ship.
  const Response reply = ok(seeded, "ada", R"({"command":"select_ship","ship_class":"hauler"})");

  const auto* view = pilot_in(reply, "ada");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->ship_class, ShipClass::hauler);
  EXPECT_EQ(view->ore, 3000u);
  // A hull that never had a capacitor is boarded with a full one of its own class.
  EXPECT_EQ(view->power, (PowerState{HULL_CAPACITOR_J[2], HULL_CAPACITOR_J[2], HULL_REGEN_W[2], now_, 0}));
  // The hull boarded gets its own two idle modules.
  ASSERT_EQ(view->mining_modules.size(), 2u);
  for (const auto& module : view->mining_modules) EXPECT_FALSE(module.target_id.has_value());

  // The pioneer takes the hauler's slot with its ore and capacitor as they were.
  const auto& ships = reply.assets->ships;
  // Six slots before and after, so boarding neither adds nor drops a hull.
  ASSERT_EQ(ships.size(), 6u);
  EXPECT_EQ(ships[0].ship_class, ShipClass::prospector);
  EXPECT_EQ(ships[1].ship_class, ShipClass::pioneer);
  EXPECT_EQ(ships[1].ore, 200u);
  // The parked pioneer is recorded at system 1, where ada is docked.
  EXPECT_EQ(ships[1].system_id, 1u);
  EXPECT_EQ(ships[1].power, (PowerState{1000, HULL_CAPACITOR_J[0], HULL_REGEN_W[0], now_, 0}));
  // stored_ore counts the 200 units now in the parked pioneer; the hauler's 3000 are in the active
  // hold instead.
  EXPECT_EQ(reply.snapshot->stored_ore, 200u);

  // One ShipBoarded event names both hulls, the slot 1 and the ore each carried, 200 and 3000.
  EXPECT_EQ(events_from(seeded, 0),
            (std::vector<std::string>{
                json(brevane_protocol::ShipBoarded{ShipClass::pioneer, "ada", ShipClass::hauler, 1, 200, 3000})}));
}

TEST_F(AssetCommandsTest, BoardingTheHullAlreadyFlownChangesNothing) {
  SeededServer seeded(boarding_world(now_));
  // Ticking first keeps any change of the tick out of `before`, so the comparison sees only the
  // command.
  ASSERT_TRUE(seeded.server().tick_at(now_).ok());
  const std::string before = seeded.world_text();
  // The command still succeeds with the assets reply although it selects the class already flown.
  ok(seeded, "ada", R"({"command":"select_ship","ship_class":"pioneer"})");
  EXPECT_TRUE(seeded.world_text() == before);
  // boarding_world books nothing, so an empty ledger means the no-op booked no event.
  EXPECT_TRUE(seeded.ledger().empty());
}

}  // namespace
}  // namespace brevane_server
