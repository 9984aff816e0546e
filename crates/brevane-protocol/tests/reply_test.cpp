/*
 * Tests the reply side of the protocol. Response, Snapshot and LedgerExport are written with
 * to_json, read back with read_document, and compared both as values and as text. Table cases give
 * accepted texts, in object form with any member order or in positional array form, and refused
 * texts with the start of the error each must give. Other tests cover sort_snapshot_lists,
 * set_ledger_head and the wide stored-ore sum. The rest check the reply size cap, buffers reused
 * from one reply to the next, and a snapshot whose pilots come as text that was already written.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "reply.hpp"

namespace brevane_protocol {
namespace {

// Cuts `text` to the length of `prefix` so that a refusal is matched by its start only. substr
// clamps at the end, so a message shorter than the prefix comes back whole and then compares
// unequal.
std::string prefix_of(const std::string& text, const std::string& prefix) { return text.substr(0, prefix.size()); }

// The hash that set_ledger_head writes when given no entry, as the LedgerHead test shows; the
// tests use it in every snapshot that has no ledger entries.
const std::string kGenesis(64, '0');

// A snapshot with one element in every list.
Snapshot sample_snapshot() {
  Snapshot s;
  s.remote_controls = {RemoteControlLease{.controller = "boss", .pilot = "miner"}};
  s.fleet_links = {FleetLink{.pilot = "miner", .controller = "boss"}};
  ResourceJob job;
  job.controller = "boss";
  job.id = 3;
  job.pilot = "miner";
  job.target_units = 50;
  job.target_id = 17;
  job.message = "Warping to local asteroid belt";
  s.resource_jobs = {job};
  s.surface_props = {SurfaceProp{.id = 1, .owner = "miner", .system_id = 1, .kind = SurfacePropKind::pylon,
                                 .position = {1.5, -2.0, 0.0}}};
  TrafficActor actor;
  actor.id = 101;
  actor.system_id = 1;
  actor.position = {1.0, 2.0, 3.0};
  s.traffic = {actor};
  s.stored_ore = 40;
  s.server_time_ms = 1767225600000;
  s.online_pilots = {"miner"};
  s.asteroids = {Asteroid{.id = 1, .system_id = 1, .name = "A-1", .position = {10.0, 0.0, 0.0}, .radius = 30.0,
                          .ore = 900}};
  PilotView pilot;
  pilot.name = "miner";
  s.pilots = {pilot};
  s.orders = {SellOrder{.id = 7, .seller = "miner", .units = 250, .unit_price = 12}};
  s.belt_ore = 99000;
  s.ledger_sequence = 1;
  s.ledger_hash = "17c356e13b8fa083b0900cba97d996ba4217e5f1c2ab848bf8ef5645d8579452";
  return s;
}

// Chains one PilotCreated entry from no previous entry (nullptr), so the export holds exactly one
// entry. The helper returns a value, so it uses EXPECT_TRUE; gtest's ASSERT macros can only be
// used in functions that return void.
LedgerExport sample_export() {
  LedgerExport ledger;
  auto first = next_ledger_entry(nullptr, PilotCreated{.pilot = "miner"}, 1767225600000);
  EXPECT_TRUE(first.ok());
  ledger.entries = {*first};
  ledger.snapshot = sample_snapshot();
  return ledger;
}

// The text of `value`'s member keys at the top level, in order.
std::vector<std::string> top_level_keys(const std::string& text) {
  // Parses into a generic JsonValue, whose `keys` keep member names in document order. On a parse
  // failure it returns an empty list, so the caller's key comparison fails as well as this
  // expectation.
  auto parsed = read_document<JsonValue>(text);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed->keys : std::vector<std::string>{};
}

// A refusal writes only `ok` and `message`; every optional member is left out rather than written
// as null.
TEST(ResponseTest, ErrorReplyHasOnlyOkAndMessage) {
  const Response refusal = Response::error("invalid request JSON or command schema");
  EXPECT_EQ(to_json(refusal), R"({"ok":false,"message":"invalid request JSON or command schema"})");
}

TEST(ResponseTest, AbsentOptionalMembersAreLeftOut) {
  Response connected;
  connected.ok = true;
  connected.message = "Connected";
  connected.assets = AssetsView{};
  connected.resume_token = std::string(64, 'f');
  connected.snapshot = sample_snapshot();

  Response exported;
  exported.ok = true;
  exported.message = "Ledger exported";
  exported.ledger = sample_export();
  exported.snapshot = exported.ledger->snapshot.clone();

  Response no_pilot;
  no_pilot.ok = true;
  no_pilot.message = "Snapshot";
  no_pilot.snapshot = sample_snapshot();

  // Each case gives the written top-level keys in order. `assets` is written before `ok`, `ledger`
  // after `snapshot`, and unset optionals do not appear at all. The loop then checks that reading
  // gives an equal value and that writing again gives the same bytes.
  const struct {
    const Response* response;
    std::vector<std::string> keys;
  } cases[] = {
      {&connected, {"assets", "ok", "message", "resume_token", "snapshot"}},
      {&exported, {"ok", "message", "snapshot", "ledger"}},
      {&no_pilot, {"ok", "message", "snapshot"}},
  };
  for (const auto& c : cases) {
    const std::string text = to_json(*c.response);
    EXPECT_EQ(top_level_keys(text), c.keys) << text;
    auto read = read_document<Response>(text);
    // The streamed `read.error()` is evaluated only when the assertion fails, so it is never taken
    // from a successful read.
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, *c.response);
    EXPECT_EQ(to_json(*read), text);
  }
  const std::string no_pilot_text = to_json(no_pilot);
  // rfind with position 0 can match only at the start, so this is a starts-with test: ok, message,
  // then the snapshot object, with nothing before it.
  EXPECT_EQ(no_pilot_text.rfind(R"({"ok":true,"message":"Snapshot","snapshot":{)", 0), 0u);
  // The export reply carries two equal snapshots.
  auto read_export = read_document<Response>(to_json(exported));
  ASSERT_TRUE(read_export.ok());
  // The reply's top-level snapshot was cloned from the ledger's, and this checks that the two
  // still compare equal after a round trip.
  EXPECT_EQ(read_export->snapshot, read_export->ledger->snapshot);
}

// Accepted texts cover members in another order with an unknown member ("future") skipped,
// optionals given as explicit null, and the six-element array form with null placeholders. The
// array form starts with the `assets` position, so five elements are too few. A wrong-typed `ok`,
// a duplicate, and a nested snapshot that lacks a required member are each refused.
TEST(ResponseTest, ReaderShapes) {
  const std::string snapshot = to_json(sample_snapshot());
  const struct {
    std::string text;
    const char* message;  // empty: accepted
  } cases[] = {
      {R"({"message":"insufficient credits","ok":false,"future":[1]})", ""},
      {R"({"ok":true,"message":"Snapshot","resume_token":null,"snapshot":null,"ledger":null})", ""},
      {R"([null,false,"x",null,null,null])", ""},
      {R"([null,true,"Snapshot",null,)" + snapshot + ",null]", ""},
      {R"({"ok":false})", "missing field `message`"},
      {R"({"message":"x"})", "missing field `ok`"},
      {R"({"ok":false,"ok":false,"message":"x"})", "duplicate field `ok`"},
      {R"({"ok":"false","message":"x"})", "invalid type: string \"false\", expected a boolean"},
      {R"([null,false,"x",null,null])", "invalid length 5, expected struct Response with 6 elements"},
      // `assets` may be passed over, so an empty array names the first required position.
      {R"([])", "invalid length 1, expected struct Response with 6 elements"},
      {R"({"ok":true,"message":"x","snapshot":{"pilots":[],"orders":[]}})", "missing field `server_time_ms`"},
      {"null", "invalid type: null, expected struct Response"},
  };
  for (const auto& c : cases) {
    auto read = read_document<Response>(c.text);
    // An empty expected message marks a case that must read. The streamed error is evaluated only
    // if the read fails.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(read.ok()) << c.text << ": " << read.error().message();
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(prefix_of(read.error().message(), c.message), c.message) << c.text;
  }
}

// A default snapshot, after set_ledger_head(nullptr), writes all fourteen members in a fixed
// order, with empty lists and zeros. Its hash is the genesis text.
TEST(SnapshotTest, MemberOrderAndDefaults) {
  Snapshot empty;
  set_ledger_head(empty, nullptr);
  EXPECT_EQ(to_json(empty),
            R"({"remote_controls":[],"fleet_links":[],"resource_jobs":[],"surface_props":[],"traffic":[],)"
            R"("stored_ore":0,"server_time_ms":0,"online_pilots":[],"asteroids":[],"pilots":[],"orders":[],)"
            R"("belt_ore":0,"ledger_sequence":0,"ledger_hash":")" +
                kGenesis + "\"}");

  // The three trailing members shared by the table. belt_ore is 5 so that a successful read can be
  // told apart from a default snapshot.
  const std::string tail = R"("belt_ore":5,"ledger_sequence":0,"ledger_hash":")" + kGenesis + "\"";
  const struct {
    std::string text;
    const char* message;  // empty: accepted, and equal to the empty snapshot with belt ore 5
  } cases[] = {
      {R"({"server_time_ms":0,"pilots":[],"orders":[],)" + tail + "}", ""},
      {R"({)" + tail + R"(,"orders":[],"pilots":[],"asteroids":[],"server_time_ms":0,"x":{}})", ""},
      {R"([[],[],[],[],[],0,0,[],[],[],[],5,0,")" + kGenesis + "\"]", ""},
      {R"({"server_time_ms":0,"pilots":[],"orders":[],"belt_ore":5,"ledger_sequence":0})",
       "missing field `ledger_hash`"},
      {R"({"server_time_ms":0,"pilots":[],"orders":[],"traffic":null,)" + tail + "}",
       "invalid type: null, expected a sequence"},
      {R"({"server_time_ms":0,"pilots":[],"orders":[],"stored_ore":-1,)" + tail + "}", "invalid value: integer `-1`"},
      {R"([[],[],[],[],[],0,0,[],[],[],[],5,0])", "invalid length 13, expected struct Snapshot with 14 elements"},
      {R"([])", "invalid length 6, expected struct Snapshot with 14 elements"},
  };
  // Every accepted case must equal this snapshot: all defaults except belt ore 5 and the genesis
  // hash. The accepted cases show which members may be left out: the five lists, stored_ore,
  // online_pilots and asteroids. The refusals show that ledger_hash may not.
  Snapshot expected;
  expected.belt_ore = 5;
  expected.ledger_hash = kGenesis;
  // The empty array reports length 6 because positions 0 to 5 (five lists and stored_ore) have
  // defaults, and server_time_ms at index 6 is the first position that is required.
  for (const auto& c : cases) {
    auto read = read_document<Snapshot>(c.text);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message();
      EXPECT_EQ(*read, expected) << c.text;
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(prefix_of(read.error().message(), c.message), c.message) << c.text;
  }
}

// sort_snapshot_lists orders name-keyed lists by byte value, so upper case comes before lower
// case. For example '-' (0x2D) < 'Z' (0x5A) < '_' (0x5F) < 'a', which gives "-x", "Zed", "alpha",
// "miner" and puts "_a" before "b". Orders are sorted by numeric id, so 9 comes before 10.
// Asteroids and surface props are left as given.
TEST(SnapshotTest, ListOrders) {
  Snapshot s;
  s.remote_controls = {{.controller = "miner", .pilot = "a"}, {.controller = "Zed", .pilot = "b"},
                       {.controller = "alpha", .pilot = "c"}};
  s.fleet_links = {{.pilot = "miner", .controller = "x"}, {.pilot = "Miner", .controller = "y"}};
  ResourceJob job_b;
  job_b.pilot = "b";
  ResourceJob job_a;
  job_a.pilot = "_a";
  s.resource_jobs = {job_b, job_a};
  s.online_pilots = {"miner", "Zed", "alpha", "-x"};
  PilotView p1;
  p1.name = "miner";
  PilotView p2;
  p2.name = "Zed";
  s.pilots = {p1, p2};
  s.orders = {{.id = 10, .seller = "a"}, {.id = 9, .seller = "b"}};
  s.asteroids.resize(2);
  s.asteroids[0].id = 5;
  s.asteroids[1].id = 2;
  s.surface_props.resize(2);
  s.surface_props[0].id = 4;
  s.surface_props[1].id = 1;

  sort_snapshot_lists(s);
  // Remote controls are sorted by controller and fleet links by pilot; each list takes its own
  // key.
  EXPECT_EQ(s.remote_controls[0].controller, "Zed");
  EXPECT_EQ(s.remote_controls[1].controller, "alpha");
  EXPECT_EQ(s.remote_controls[2].controller, "miner");
  EXPECT_EQ(s.fleet_links[0].pilot, "Miner");
  EXPECT_EQ(s.resource_jobs[0].pilot, "_a");
  EXPECT_EQ(s.online_pilots, (std::vector<std::string>{"-x", "Zed", "alpha", "miner"}));
  EXPECT_EQ(s.pilots[0].name, "Zed");
  EXPECT_EQ(s.orders[0].id, 9u);
  // Stored order stays.
  EXPECT_EQ(s.asteroids[0].id, 5u);
  EXPECT_EQ(s.surface_props[0].id, 4u);
}

// With no entry the head is sequence 0 and the genesis hash. With an entry, both the sequence and
// the hash are taken from it; the first entry chained from nullptr has sequence 1.
TEST(SnapshotTest, LedgerHead) {
  Snapshot s = sample_snapshot();
  set_ledger_head(s, nullptr);
  EXPECT_EQ(s.ledger_sequence, 0u);
  EXPECT_EQ(s.ledger_hash, kGenesis);
  auto first = next_ledger_entry(nullptr, PilotCreated{.pilot = "miner"}, 1);
  ASSERT_TRUE(first.ok());
  set_ledger_head(s, &*first);
  EXPECT_EQ(s.ledger_sequence, 1u);
  EXPECT_EQ(s.ledger_hash, first->hash);
}

// add() takes any part without reporting anything; overflow is judged only when total() is called.
// UINT64_MAX - 1 plus 1 fits exactly. 2^63 + 2^63 = 2^64 is one past the range. Three maxima must
// not wrap back into range.
TEST(SnapshotTest, StoredOreIsSummedWide) {
  const struct {
    std::vector<std::uint64_t> parts;
    bool fits;
    std::uint64_t total;
  } cases[] = {
      {{}, true, 0},
      {{1, 2, 40}, true, 43},
      {{UINT64_MAX}, true, UINT64_MAX},
      {{UINT64_MAX - 1, 1}, true, UINT64_MAX},
      {{UINT64_MAX, 1}, false, 0},
      {{std::uint64_t{1} << 63, std::uint64_t{1} << 63}, false, 0},
      {{UINT64_MAX, UINT64_MAX, UINT64_MAX}, false, 0},
  };
  for (const auto& c : cases) {
    StoredOreTotal total;
    for (std::uint64_t part : c.parts) total.add(part);
    auto result = total.total();
    // The number of parts is streamed so that a failing case can be identified.
    ASSERT_EQ(result.ok(), c.fits) << c.parts.size();
    if (c.fits) {
      EXPECT_EQ(*result, c.total);
    } else {
      EXPECT_EQ(result.error().message(), "stored ore overflow");
    }
  }
}

// A written export begins with protocol_version and then entries; an empty one ends with the
// genesis head. Accepted texts cover reordered members with an unknown "note" and the
// three-element array form. A fourth array element gives "trailing characters" rather than a
// length error, and a version of 2^32 is too large for the member.
TEST(LedgerExportTest, Shapes) {
  LedgerExport empty;
  set_ledger_head(empty.snapshot, nullptr);
  const std::string empty_text = to_json(empty);
  EXPECT_EQ(empty_text.rfind(R"({"protocol_version":1,"entries":[],"snapshot":{"remote_controls":[])", 0), 0u);
  EXPECT_NE(empty_text.find(R"("ledger_sequence":0,"ledger_hash":")" + kGenesis + "\"}}"), std::string::npos);

  const LedgerExport full = sample_export();
  const std::string snapshot = to_json(full.snapshot);
  const std::string entries = to_json(full.entries);
  const std::string entry = to_json(full.entries[0]);
  const struct {
    std::string text;
    const char* message;  // empty: accepted and equal to `full`
  } cases[] = {
      {to_json(full), ""},
      {R"({"snapshot":)" + snapshot + R"(,"note":"x","entries":)" + entries + R"(,"protocol_version":1})", ""},
      {"[1," + entries + "," + snapshot + "]", ""},
      {R"({"protocol_version":1,"entries":)" + entries + "}", "missing field `snapshot`"},
      {R"({"snapshot":)" + snapshot + "}", "missing field `protocol_version`"},
      {R"({"protocol_version":1,"entries":null,"snapshot":)" + snapshot + "}",
       "invalid type: null, expected a sequence"},
      {R"({"protocol_version":4294967296,"entries":[],"snapshot":)" + snapshot + "}",
       "invalid value: integer `4294967296`"},
      {"[1," + entries + "]", "invalid length 2, expected struct LedgerExport with 3 elements"},
      {"[1," + entries + "," + snapshot + ",0]", "trailing characters"},
      {R"({"protocol_version":1,"entries":[)" + entry + R"(,{"sequence":2}],"snapshot":)" + snapshot + "}",
       "missing field `ruleset_version`"},
      {"7", "invalid type: integer `7`, expected struct LedgerExport"},
  };
  for (const auto& c : cases) {
    auto read = read_document<LedgerExport>(c.text);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message();
      EXPECT_EQ(*read, full);
      EXPECT_EQ(to_json(*read), to_json(full));
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(prefix_of(read.error().message(), c.message), c.message) << c.text;
  }
  // Any protocol version reads; only the verifier insists on 1.
  auto version_two = read_document<LedgerExport>(R"({"protocol_version":2,"entries":[],"snapshot":)" + snapshot + "}");
  ASSERT_TRUE(version_two.ok());
  EXPECT_EQ(version_two->protocol_version, 2u);
}

// A sink that keeps what it is given, like a socket stream.
class RecordingSink final : public ByteSink {
 public:
  // Appends every chunk and always succeeds, so `data` ends up as all the writes joined in order.
  Status write_all(std::string_view bytes) override {
    data.append(bytes);
    return ok_status();
  }
  std::string data;
};

TEST(CappedResponseTest, OversizeReplyIsReplaced) {
  const std::string replacement =
      R"({"ok":false,"message":"response exceeds public transport limit; use operator export"})";
  // {"ok":false,"message":""} is 25 bytes; the message fills the rest of the cap exactly.
  const Response at_limit = Response::error(std::string(RESPONSE_LIMIT_BYTES - 25, 'a'));
  const Response over_limit = Response::error(std::string(RESPONSE_LIMIT_BYTES - 24, 'a'));
  EXPECT_EQ(capped_response_text(at_limit), to_json(at_limit));
  // A reply of exactly RESPONSE_LIMIT_BYTES is passed through, so the cap includes its limit
  // value; one byte more, in over_limit, is replaced.
  EXPECT_EQ(capped_response_text(at_limit).size(), RESPONSE_LIMIT_BYTES);
  EXPECT_EQ(capped_response_text(over_limit), replacement);

  // A snapshot far over the cap, spread over many small writes.
  Response big;
  big.ok = true;
  big.message = "Snapshot";
  big.snapshot = Snapshot{};
  // RESPONSE_LIMIT_BYTES / 16 names of 24 bytes, each written as at least 27 bytes with its quotes
  // and comma, makes the list alone well over the cap.
  big.snapshot->online_pilots.assign(RESPONSE_LIMIT_BYTES / 16, std::string(24, 'p'));
  EXPECT_EQ(capped_response_text(big), replacement);

  Response small;
  small.ok = true;
  small.message = "Snapshot";
  small.snapshot = sample_snapshot();
  EXPECT_EQ(capped_response_text(small), to_json(small));

  // Other sinks are not capped.
  RecordingSink socket;
  ASSERT_TRUE(write_response_json(socket, big).ok());
  // The sink received the whole uncapped text, byte for byte.
  EXPECT_EQ(socket.data, to_json(big));
}

// A connection keeps its reply buffers from one reply to the next: whatever the one before left
// in them, each reply's text is exactly its own.
TEST(CappedResponseTest, BuffersKeptAcrossRepliesHoldEachReplyAlone) {
  Response snapshot;
  snapshot.ok = true;
  snapshot.message = "Snapshot";
  snapshot.snapshot = sample_snapshot();
  Response big = snapshot;
  big.snapshot->online_pilots.assign(RESPONSE_LIMIT_BYTES / 16, std::string(24, 'p'));
  const struct {
    const char* name;
    Response reply;
  } replies[] = {
      {"a snapshot into empty buffers", snapshot},
      {"a short refusal after a longer text", Response::error("order not found")},
      {"a reply over the cap", big},
      {"a snapshot after the replacement", snapshot},
      {"a reply of many flushes", [] {
         Response r = Response::error("");
         r.message.assign(3 * 65536 + 17, 'm');
         return r;
       }()},
      {"a short refusal after many flushes", Response::error("x")},
  };
  // Both buffers start with stale content, so any leftover would show in the comparison.
  std::string text = "left over from before";
  std::string scratch = "staged but never sent";
  // The order matters: a short reply after a long one, a normal snapshot after the replacement
  // text, and a short refusal after a 196625-byte message.
  for (const auto& c : replies) {
    SCOPED_TRACE(c.name);
    write_capped_response(c.reply, text, scratch);
    // Each reply is compared with a fresh capped_response_text, so nothing may remain in `text`
    // from the previous reply or be picked up from `scratch`.
    EXPECT_EQ(text, capped_response_text(c.reply));
  }
}

// A server's snapshot may carry its pilots as the text it wrote them with: the reply is byte for
// byte what writing the views gives, equality ignores the text, and a large text goes to the
// sink without growing the staging buffer a connection keeps.
TEST(SnapshotPilotsTextTest, WritesTheSameBytesAndStagesLittle) {
  Response views;
  views.ok = true;
  views.message = "Snapshot";
  views.snapshot = sample_snapshot();
  // A thousand copies of one pilot make the written pilot list large.
  views.snapshot->pilots.assign(1000, views.snapshot->pilots.front());
  Response text = views;
  // The prewritten text is exactly to_json of the same views, which is why the replies written
  // below can match the view-based text byte for byte.
  text.snapshot->pilots_json = std::make_shared<const std::string>(to_json(views.snapshot->pilots));
  ASSERT_GT(text.snapshot->pilots_json->size(), std::size_t{4 * 65536});
  // Equality holds with pilots_json set on only one side.
  EXPECT_TRUE(text == views);
  EXPECT_EQ(to_json(text), to_json(views));

  RecordingSink socket;
  std::string scratch;
  ASSERT_TRUE(write_json_to(socket, text, scratch).ok());
  EXPECT_EQ(socket.data, to_json(views));
  // The large pilot text went to the sink without being copied into `scratch`; its capacity stays
  // below 2 * 65536 while the text is over 4 * 65536 bytes.
  EXPECT_LT(scratch.capacity(), std::size_t{2 * 65536});
  std::string capped;
  write_capped_response(text, capped, scratch);
  // The capped path also writes the prewritten text as is and leaves the reply unreplaced.
  EXPECT_EQ(capped, to_json(views));
}

}  // namespace
}  // namespace brevane_protocol
