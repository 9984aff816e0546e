/*
 * Tests the JSON form of AssetsView and its parts (station storage, corporation view, fleet link
 * and remote control lease). It checks the exact text the writer emits, the shapes the reader
 * accepts, the refusal messages and equality. Reading goes through read_document, which takes both
 * the object form keyed by member name and the array form in declaration order. rich_assets
 * supplies one populated value that the write, round-trip and equality tests share.
 */
#include "assets_view.hpp"

#include <gtest/gtest.h>

#include "refusals.hpp"

#include <string>
#include <vector>

namespace brevane_protocol {
namespace {

// Writes, reads and writes again. The value read back must equal the original, and its text must
// match the first text byte for byte, so a stored document is stable after one trip.
template <class T>
void expect_round_trip(const T& value) {
  const std::string text = to_json(value);
  auto back = read_document<T>(text);
  ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
  EXPECT_EQ(*back, value) << text;
  EXPECT_EQ(to_json(*back), text);
}

// Covers a ship with power and one with power absent, a storage amount at UINT64_MAX for the full
// 64-bit range, a corporation whose mixed-case member list keeps its given order, and two
// invitations.
AssetsView rich_assets() {
  AssetsView assets;
  assets.pioneer_interior_available = true;
  assets.pioneer_interior_decks = 2;
  assets.ships = {{PowerState{5, 10, 3, 7, 0}, ShipClass::hauler, 2, 40}, {std::nullopt, ShipClass::monolith, 1, 0}};
  assets.storage = {{1, 100}, {3, UINT64_MAX}};
  assets.corporation = CorporationView{"Deep_Core", "ore_baron", {"ore_baron", "Zed", "amy"}, {{2, 5}}};
  assets.invitations = {"Alpha", "beta"};
  return assets;
}

TEST(AssetsViewTest, WritesEveryMemberInOrder) {
  // Only the two leading members are set; the rest are written from their defaults, the absent
  // corporation as null and empty lists as [].
  AssetsView lone;
  lone.pioneer_interior_available = true;
  lone.pioneer_interior_decks = 2;
  EXPECT_EQ(to_json(lone),
            R"({"pioneer_interior_available":true,"pioneer_interior_decks":2,"ships":[],"storage":[],)"
            R"("corporation":null,"invitations":[]})");
  EXPECT_EQ(to_json(rich_assets()),
            R"({"pioneer_interior_available":true,"pioneer_interior_decks":2,"ships":[)"
            R"({"power":{"charge_j":5,"capacity_j":10,"regen_w":3,"updated_at_ms":7,"regen_remainder_mj":0},)"
            R"("ship_class":"hauler","system_id":2,"ore":40},)"
            R"({"power":null,"ship_class":"monolith","system_id":1,"ore":0}],)"
            R"("storage":[{"system_id":1,"ore":100},{"system_id":3,"ore":18446744073709551615}],)"
            R"("corporation":{"name":"Deep_Core","owner":"ore_baron","members":["ore_baron","Zed","amy"],)"
            R"("storage":[{"system_id":2,"ore":5}]},"invitations":["Alpha","beta"]})");
}

TEST(AssetsViewTest, DefaultsAndShapes) {
  // Each case reads one document and checks the two leading members and whether a corporation came
  // back. In the object form members may come in any order and unknown ones such as x are skipped.
  // The corporation may be an object or a four-element array.
  const struct {
    const char* text;
    bool available;
    std::uint8_t decks;
    bool has_corporation;
  } cases[] = {
      {R"({"ships":[],"storage":[],"invitations":[]})", false, 0, false},
      {R"({"pioneer_interior_available":true,"ships":[],"storage":[],"invitations":[]})", true, 0, false},
      {R"({"invitations":[],"corporation":null,"storage":[],"ships":[],"pioneer_interior_decks":255,"x":1})",
       false, 255, false},
      {R"({"ships":[],"storage":[],"invitations":[],"corporation":["c","o",[],[]]})", false, 0, true},
      {R"([true,2,[],[],null,[]])", true, 2, false},
      {R"([false,0,[],[],{"name":"c","owner":"o","members":[],"storage":[]},[]])", false, 0, true},
  };
  for (const auto& c : cases) {
    auto r = read_document<AssetsView>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->pioneer_interior_available, c.available) << c.text;
    EXPECT_EQ(r->pioneer_interior_decks, c.decks) << c.text;
    EXPECT_EQ(r->corporation.has_value(), c.has_corporation) << c.text;
  }
  // An out-of-range decks value (256 for an 8-bit field), null in place of a list or boolean, and
  // a repeated name are each refused. An array longer than six elements is reported as trailing
  // characters, not as a length.
  expect_refusals<AssetsView>({
      {R"({"storage":[],"invitations":[]})", "missing field `ships`"},
      {R"({"ships":[],"storage":[]})", "missing field `invitations`"},
      {R"({"ships":null,"storage":[],"invitations":[]})", "invalid type: null, expected a sequence"},
      {R"({"pioneer_interior_decks":256,"ships":[],"storage":[],"invitations":[]})",
       "invalid value: integer `256`, expected an 8-bit unsigned integer"},
      {R"({"pioneer_interior_available":null,"ships":[],"storage":[],"invitations":[]})",
       "invalid type: null, expected a boolean"},
      {R"({"ships":[],"ships":[],"storage":[],"invitations":[]})", "duplicate field `ships`"},
      // The two leading members are defaulted; the array form still needs `corporation`.
      {"[]", "invalid length 2, expected struct AssetsView with 6 elements"},
      {R"([true,2,[],[]])", "invalid length 4, expected struct AssetsView with 6 elements"},
      {R"([true,2,[],[],null])", "invalid length 5, expected struct AssetsView with 6 elements"},
      {R"([true,2,[],[],null,[],1])", "trailing characters"},
      {R"({"ships":[[]],"storage":[],"invitations":[]})",
       "invalid length 1, expected struct HangarShip with 4 elements"},
      {R"("assets")", "invalid type: string \"assets\", expected struct AssetsView"},
  });
}

TEST(AssetsViewTest, PartsRequireEveryMember) {
  // These parts have no defaulted members, so every missing name and every short array is refused.
  // system_id is 32-bit, so 4294967296 (2^32) is one past its range.
  expect_refusals<StationStorage>({
      {R"({"ore":1})", "missing field `system_id`"},
      {R"({})", "missing field `system_id`"},
      {R"({"system_id":1})", "missing field `ore`"},
      {R"({"system_id":4294967296,"ore":1})", "invalid value: integer `4294967296`, expected a 32-bit unsigned integer"},
      {"[1]", "invalid length 1, expected struct StationStorage with 2 elements"},
  });
  expect_refusals<CorporationView>({
      {R"({"owner":"o","members":[],"storage":[]})", "missing field `name`"},
      {R"({"name":"c","owner":"o","storage":[]})", "missing field `members`"},
      {R"({"name":"c","owner":"o","members":[1],"storage":[]})", "invalid type: integer `1`, expected a string"},
      {R"(["c","o",[]])", "invalid length 3, expected struct CorporationView with 4 elements"},
  });
  expect_refusals<FleetLink>({
      {R"({"controller":"c"})", "missing field `pilot`"},
      {R"({"pilot":"p"})", "missing field `controller`"},
      {R"(["p"])", "invalid length 1, expected struct FleetLink with 2 elements"},
  });
  expect_refusals<RemoteControlLease>({
      {R"({"pilot":"p"})", "missing field `controller`"},
      {R"({"controller":"c","controller":"c","pilot":"p"})", "duplicate field `controller`"},
      {"[]", "invalid length 0, expected struct RemoteControlLease with 2 elements"},
  });
}

TEST(AssetsViewTest, LinksWriteTheirNamesInDeclarationOrder) {
  // The constructor arguments follow declaration order, which differs between the two types:
  // FleetLink takes the pilot first and RemoteControlLease the controller first.
  EXPECT_EQ(to_json(FleetLink{"worker", "boss"}), R"({"pilot":"worker","controller":"boss"})");
  EXPECT_EQ(to_json(RemoteControlLease{"boss", "worker"}), R"({"controller":"boss","pilot":"worker"})");
  // Read by name, the same text means the same link whatever the order of its members.
  EXPECT_EQ(*read_document<FleetLink>(R"({"controller":"boss","pilot":"worker"})"), (FleetLink{"worker", "boss"}));
  EXPECT_EQ(*read_document<RemoteControlLease>(R"(["boss","worker"])"), (RemoteControlLease{"boss", "worker"}));
}

TEST(AssetsViewTest, RoundTripsAndEquality) {
  // The default AssetsView and strings holding a quote and a backslash must also round-trip, so
  // the reader must undo the writer's escaping exactly.
  expect_round_trip(rich_assets());
  expect_round_trip(AssetsView{});
  expect_round_trip(StationStorage{UINT32_MAX, 0});
  expect_round_trip(CorporationView{"c\"q", "o\\", {}, {}});
  expect_round_trip(FleetLink{"p", "c"});
  expect_round_trip(RemoteControlLease{"c", "p"});

  AssetsView other = rich_assets();
  other.corporation->members.pop_back();
  EXPECT_NE(other, rich_assets());
  other = rich_assets();
  // An absent power and a default-constructed PowerState must compare unequal, so equality tells
  // null apart from zeroed power.
  other.ships[1].power = PowerState{};
  EXPECT_NE(other, rich_assets());
  EXPECT_NE((FleetLink{"a", "b"}), (FleetLink{"b", "a"}));
}

}  // namespace
}  // namespace brevane_protocol
