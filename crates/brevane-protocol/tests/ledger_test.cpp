/*
 * Tests for the ledger: entry hashing, the JSON reading and writing of events and entries, and the
 * chaining of new entries onto a head. Entries are either built field by field or read with
 * read_document, then hashed with calculate_hash, whose input entry_hash_input builds, and written
 * back with to_json. next_ledger_entry takes the previous head, or nullptr for the first entry,
 * and derives sequence, previous hash, time and hash from it. Refusal tests require the expected
 * text to start the error message, not to equal it. The event tests share one static table of
 * every event kind, kept in variant order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger.hpp"

namespace brevane_protocol {
namespace {

// Returns the first prefix.size() characters of text, or all of text when it is shorter, because
// substr clamps the count. Comparing the result with prefix is therefore a starts-with check, so
// an expected message may leave off the rest of the real one.
std::string prefix_of(const std::string& text, const std::string& prefix) { return text.substr(0, prefix.size()); }

// Pins the library's genesis_hash to a literal of 64 characters, which the worked example and the
// first chained entry both check against.
constexpr std::string_view kGenesis = "0000000000000000000000000000000000000000000000000000000000000000";

// Pins the exact hash input: a compact JSON array of sequence, ruleset_version, timestamp_ms and
// previous_hash, followed by the event in its tagged object form.
TEST(LedgerHashTest, WorkedExample) {
  LedgerEntry entry;
  entry.sequence = 1;
  entry.ruleset_version = 1;
  entry.timestamp_ms = 1767225600000;
  entry.previous_hash = std::string(genesis_hash);
  entry.event = PilotCreated{.pilot = "miner"};
  const std::string input = entry_hash_input(entry);
  EXPECT_EQ(input,
            R"([1,1,1767225600000,"0000000000000000000000000000000000000000000000000000000000000000",)"
            R"({"event":"pilot_created","pilot":"miner"}])");
  // 19 characters for "[1,1,1767225600000,", 67 for the quoted 64-character hash and its comma, 41
  // for the event object and 1 for "]" give 128.
  EXPECT_EQ(input.size(), 128u);
  EXPECT_EQ(genesis_hash, kGenesis);
  // Any change to how entry_hash_input writes its array changes this value, so every hash already
  // stored depends on that exact text.
  EXPECT_EQ(entry.calculate_hash(), "17c356e13b8fa083b0900cba97d996ba4217e5f1c2ab848bf8ef5645d8579452");
  // The stored `hash` is not part of its own input.
  entry.hash = "anything";
  EXPECT_EQ(entry.calculate_hash(), "17c356e13b8fa083b0900cba97d996ba4217e5f1c2ab848bf8ef5645d8579452");
}

// Three texts that differ from the canonical one only in how they are written must read to an
// equal entry, hash to the stored value and write back as exactly the canonical text.
TEST(LedgerHashTest, HashComesFromValuesNotFromText) {
  const std::string canonical =
      R"({"sequence":1,"ruleset_version":1,"timestamp_ms":1767225600000,)"
      R"("previous_hash":"0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("event":{"event":"pilot_created","pilot":"miner"},)"
      R"("hash":"17c356e13b8fa083b0900cba97d996ba4217e5f1c2ab848bf8ef5645d8579452"})";
  const std::string other_forms[] = {
      // Reversed members, whitespace, an undeclared member, the event's tag last.
      "\n{ \"hash\" : \"17c356e13b8fa083b0900cba97d996ba4217e5f1c2ab848bf8ef5645d8579452\" ,\r\n"
      "  \"event\" : { \"pilot\" : \"miner\" , \"event\" : \"pilot_created\" , \"note\" : [ 1 , { } ] } ,\n"
      "  \"previous_hash\" : \"0000000000000000000000000000000000000000000000000000000000000000\" ,\n"
      "  \"timestamp_ms\" : 1767225600000 , \"ruleset_version\" : 1 , \"sequence\" : 1 , \"extra\" : null }\n",
      // Array shapes, and other escapes for the same characters.
      R"([1,1,1767225600000,"0000000000000000000000000000000000000000000000000000000000000000",)"
      R"(["pilot_created","mi\u006eer"],"17c356e13b8fa083b0900cba97d996ba4217e5f1c2ab848bf8ef5645d8579452"])",
      R"({"sequence":1,"ruleset_version":1,"timestamp_ms":1767225600000,"previous_hash":"\u0030)" +
          std::string(62, '0') +
          R"(\u0030","event":{"event":"pilot\u005fcreated","pilot":"mine\u0072"},)"
          R"("hash":"17c356e13b8fa083b0900cba97d996ba4217e5f1c2ab848bf8ef5645d8579452"})",
  };
  auto reference = read_document<LedgerEntry>(canonical);
  ASSERT_TRUE(reference.ok()) << reference.error().message();
  // The canonical text's stored hash equals the recomputed one, so the reference is
  // self-consistent before any other form is compared with it.
  EXPECT_EQ(reference->calculate_hash(), reference->hash);
  for (const auto& text : other_forms) {
    auto entry = read_document<LedgerEntry>(text);
    ASSERT_TRUE(entry.ok()) << text << ": " << entry.error().message();
    // Entry equality covers the stored hash as well, so each text must also carry the same hash
    // string.
    EXPECT_EQ(*entry, *reference) << text;
    EXPECT_EQ(entry->calculate_hash(), reference->hash) << text;
    // to_json writes members in declared order with no whitespace and drops undeclared members
    // such as "note" and "extra". Array input and escaped characters therefore come back in the
    // canonical object form.
    EXPECT_EQ(to_json(*entry), canonical) << text;
  }
}

// Changes one hashed value at a time and requires each change to give a different hash. A field
// left out of entry_hash_input would make its case fail.
TEST(LedgerHashTest, EveryHashedValueChangesTheHash) {
  LedgerEntry base;
  base.sequence = 4;
  base.ruleset_version = 1;
  base.timestamp_ms = 1767225600000;
  // previous_hash is only text to the hash. Any 64 characters serve here, and changing the last
  // one must already change the result.
  base.previous_hash = std::string(64, 'a');
  base.event = SellPlaced{.order_id = 7, .seller = "miner", .units = 250, .unit_price = 12};
  const std::string hash = base.calculate_hash();
  // The hash is always written as 64 lowercase hexadecimal characters.
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Eight copies of base, one per hashed value. The streamed index i names the case that failed.
  std::vector<LedgerEntry> changed(8, base);
  changed[0].sequence = 5;
  changed[1].ruleset_version = 2;
  changed[2].timestamp_ms += 1;
  changed[3].previous_hash[63] = 'b';
  std::get<SellPlaced>(changed[4].event).order_id = 8;
  // Only the case of one letter changes, so the hash input keeps string bytes exactly as given.
  std::get<SellPlaced>(changed[5].event).seller = "Miner";
  std::get<SellPlaced>(changed[6].event).units = 251;
  std::get<SellPlaced>(changed[7].event).unit_price = 13;
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NE(changed[i].calculate_hash(), hash) << i;
  // Equal members under another kind are another fact.
  LedgerEntry deposited = base;
  // Both events carry identical pilot, system_id and units. Only the tag written first in the
  // event object can tell them apart.
  deposited.event = PersonalOreDeposited{.pilot = "miner", .system_id = 1, .units = 5};
  LedgerEntry withdrawn = base;
  withdrawn.event = PersonalOreWithdrawn{.pilot = "miner", .system_id = 1, .units = 5};
  EXPECT_NE(deposited.calculate_hash(), withdrawn.calculate_hash());
}

// One event kind's value with the exact object text and array text it must match.
struct EventCase {
  EconomicEvent value;
  const char* object;
  const char* array;
};

const std::vector<EventCase>& event_cases() {
  static const std::vector<EventCase> cases = {
      {ShipBoarded{.from_ship_class = ShipClass::pioneer, .pilot = "miner", .ship_class = ShipClass::stratum,
                   .system_id = 2, .stored_units = 40, .loaded_units = 7},
       R"({"event":"ship_boarded","from_ship_class":"pioneer","pilot":"miner","ship_class":"stratum","system_id":2,"stored_units":40,"loaded_units":7})",
       R"(["ship_boarded","pioneer","miner","stratum",2,40,7])"},
      {PersonalOreDeposited{.pilot = "miner", .system_id = 4294967295, .units = 25},
       R"({"event":"personal_ore_deposited","pilot":"miner","system_id":4294967295,"units":25})",
       R"(["personal_ore_deposited","miner",4294967295,25])"},
      {PersonalOreWithdrawn{.pilot = "miner", .system_id = 3, .units = 5},
       R"({"event":"personal_ore_withdrawn","pilot":"miner","system_id":3,"units":5})",
       R"(["personal_ore_withdrawn","miner",3,5])"},
      {CorporationCreated{.corporation = "Deep-Core", .owner = "miner"},
       R"({"event":"corporation_created","corporation":"Deep-Core","owner":"miner"})",
       R"(["corporation_created","Deep-Core","miner"])"},
      {CorporationInvited{.inviter = "miner", .corporation = "Deep-Core", .pilot = "hauler_2"},
       R"({"event":"corporation_invited","inviter":"miner","corporation":"Deep-Core","pilot":"hauler_2"})",
       R"(["corporation_invited","miner","Deep-Core","hauler_2"])"},
      {CorporationJoined{.corporation = "Deep-Core", .pilot = "hauler_2"},
       R"({"event":"corporation_joined","corporation":"Deep-Core","pilot":"hauler_2"})",
       R"(["corporation_joined","Deep-Core","hauler_2"])"},
      {CorporationOreDeposited{.corporation = "Deep-Core", .pilot = "hauler_2", .system_id = 1, .units = 60},
       R"({"event":"corporation_ore_deposited","corporation":"Deep-Core","pilot":"hauler_2","system_id":1,"units":60})",
       R"(["corporation_ore_deposited","Deep-Core","hauler_2",1,60])"},
      {CorporationOreWithdrawn{.corporation = "Deep-Core", .pilot = "miner", .system_id = 0,
                               .units = 18446744073709551615u},
       R"({"event":"corporation_ore_withdrawn","corporation":"Deep-Core","pilot":"miner","system_id":0,"units":18446744073709551615})",
       R"(["corporation_ore_withdrawn","Deep-Core","miner",0,18446744073709551615])"},
      {PilotCreated{.pilot = "miner"}, R"({"event":"pilot_created","pilot":"miner"})",
       R"(["pilot_created","miner"])"},
      {OreMined{.pilot = "q\"\\\n\x01\xc3\xa9", .units = 100},
       R"({"event":"ore_mined","pilot":"q\"\\\n\u0001)" "\xc3\xa9" R"(","units":100})",
       R"(["ore_mined","q\"\\\n\u0001)" "\xc3\xa9" R"(",100])"},
      {SellPlaced{.order_id = 7, .seller = "miner", .units = 250, .unit_price = 12},
       R"({"event":"sell_placed","order_id":7,"seller":"miner","units":250,"unit_price":12})",
       R"(["sell_placed",7,"miner",250,12])"},
      {TradeExecuted{.order_id = 7, .buyer = "hauler_2", .units = 50},
       R"({"event":"trade_executed","order_id":7,"buyer":"hauler_2","units":50})",
       R"(["trade_executed",7,"hauler_2",50])"},
      {SellCancelled{.order_id = 0, .seller = "miner"}, R"({"event":"sell_cancelled","order_id":0,"seller":"miner"})",
       R"(["sell_cancelled",0,"miner"])"},
  };
  // The static is built once on the first call and shared by reference afterwards.
  return cases;
}

// Every kind must write to its object text and read back from both its object and array texts. A
// tag that is a kind's index is also accepted, but only through read_buffered.
TEST(EconomicEventTest, EveryKindRoundTrips) {
  // Adding a kind to EconomicEvent changes this count, and the test fails until the new kind has a
  // case here.
  ASSERT_EQ(event_cases().size(), ECONOMIC_EVENT_KIND_COUNT);
  for (std::size_t i = 0; i < event_cases().size(); ++i) {
    const EventCase& c = event_cases()[i];
    // The table's position must equal the variant index, because the buffered check below uses i
    // as the kind's index.
    ASSERT_EQ(c.value.index(), i);
    EXPECT_EQ(to_json(c.value), c.object);
    // rfind with position 0 only matches at the start, so the object text must open with the
    // "event" member holding economic_event_tag's value.
    EXPECT_EQ(std::string(c.object).rfind(R"({"event":")" + std::string(economic_event_tag(c.value)) + "\"", 0), 0u);
    for (const char* text : {c.object, c.array}) {
      auto read = read_document<EconomicEvent>(text);
      ASSERT_TRUE(read.ok()) << text << ": " << read.error().message();
      EXPECT_EQ(*read, c.value) << text;
    }
    // Inside an already parsed value the tag may also be the kind's index.
    auto buffered = read_document<JsonValue>(c.object);
    ASSERT_TRUE(buffered.ok());
    buffered->items[0].kind = JsonKind::Number;
    buffered->items[0].text = std::to_string(i);
    auto by_index = read_buffered<EconomicEvent>(*buffered);
    ASSERT_TRUE(by_index.ok()) << i << ": " << by_index.error().message();
    EXPECT_EQ(*by_index, c.value);
  }
  // The SellPlaced object text counts 81 characters: 22 up to the tag, then 13 for order_id, 17
  // for seller, 12 for units, 16 for unit_price and the closing brace.
  EXPECT_EQ(to_json(EconomicEvent{SellPlaced{.order_id = 7, .seller = "miner", .units = 250, .unit_price = 12}})
                .size(),
            81u);
  // The tag table's ends must line up with the first and last alternatives of the table above.
  EXPECT_EQ(ECONOMIC_EVENT_TAGS.front(), "ship_boarded");
  EXPECT_EQ(ECONOMIC_EVENT_TAGS.back(), "sell_cancelled");
}

// Shapes that must still read: members in any order, undeclared members skipped even when they
// hold nested tags or huge numbers, and ship classes written as single-key maps in both object and
// array form.
TEST(EconomicEventTest, TolerantShapes) {
  const struct {
    const char* text;
    EconomicEvent value;
  } accepted[] = {
      {R"({"pilot":"miner","units":3,"event":"ore_mined"})", OreMined{.pilot = "miner", .units = 3}},
      {R"({"event":"ore_mined","x":{"event":"sell_placed","y":[null,{}]},"pilot":"miner","units":3})",
       OreMined{.pilot = "miner", .units = 3}},
      // An undeclared member is skipped unread, even a number beyond the float range.
      {R"({"event":"ore_mined","pilot":"miner","x":1e400,"units":3,"y":[-2e308]})",
       OreMined{.pilot = "miner", .units = 3}},
      // The tag alone decides the kind.
      {R"({"event":"personal_ore_withdrawn","pilot":"a","system_id":1,"units":2})",
       PersonalOreWithdrawn{.pilot = "a", .system_id = 1, .units = 2}},
      {R"({"event":"ship_boarded","from_ship_class":{"hauler":null},"pilot":"a","ship_class":{"stratum":{}},"system_id":1,"stored_units":0,"loaded_units":0})",
       ShipBoarded{.from_ship_class = ShipClass::hauler, .pilot = "a", .ship_class = ShipClass::stratum,
                   .system_id = 1}},
      {R"(["ship_boarded",{"monolith":{}},"a","stratum",1,0,0])",
       ShipBoarded{.from_ship_class = ShipClass::monolith, .pilot = "a", .ship_class = ShipClass::stratum,
                   .system_id = 1}},
  };
  // Each text must read to exactly the listed value. Missing counts in ShipBoarded are compared
  // against their default of zero.
  for (const auto& c : accepted) {
    auto read = read_document<EconomicEvent>(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message();
    EXPECT_EQ(*read, c.value) << c.text;
  }
}

// Each text must fail with a message that starts with the expected text. Where only a short prefix
// is given, the rest of the message is left unchecked.
TEST(EconomicEventTest, RefusedShapes) {
  // Every ShipBoarded member except the ship_class value, which each case appends together with
  // the closing brace.
  const std::string sb = R"({"event":"ship_boarded","from_ship_class":"pioneer","pilot":"a","system_id":1,)"
                         R"("stored_units":0,"loaded_units":0,"ship_class":)";
  // A PersonalOreDeposited object open at system_id, so each case supplies the numbers that
  // follow.
  const std::string dep = R"({"event":"personal_ore_deposited","pilot":"a","system_id":)";
  const struct {
    std::string text;
    const char* message;
  } refused[] = {
      {R"({"event":"ore_mined","pilot":"a","units":1,"units":1})", "duplicate field `units`"},
      {R"({"event":"ore_mined","pilot":"a","event":"ore_mined","units":1})", "duplicate field `event`"},
      {R"({"pilot":"a","units":1})", "missing field `event`"},
      {R"([])", "missing field `event`"},
      {R"({"event":"ore_mined","units":1})", "missing field `pilot`"},
      {R"({"event":"sell_placed"})", "missing field `order_id`"},
      {R"({"event":"Ore_mined","pilot":"a","units":1})",
       "unknown variant `Ore_mined`, expected one of `ship_boarded`, `personal_ore_deposited`, "
       "`personal_ore_withdrawn`, `corporation_created`, `corporation_invited`, `corporation_joined`, "
       "`corporation_ore_deposited`, `corporation_ore_withdrawn`, `pilot_created`, `ore_mined`, `sell_placed`, "
       "`trade_executed`, `sell_cancelled`"},
      {R"({"event":"ore_mined ","pilot":"a","units":1})", "unknown variant `ore_mined `"},
      {R"({"event":9,"pilot":"a","units":1})", "invalid type: integer `9`, expected variant identifier"},
      {R"({"event":null})", "invalid type: null, expected variant identifier"},
      {R"(["pilot_created"])", "invalid length 0, expected struct variant EconomicEvent::PilotCreated with 1 element"},
      {R"(["ship_boarded","pioneer","a"])",
       "invalid length 2, expected struct variant EconomicEvent::ShipBoarded with 6 elements"},
      {R"(["pilot_created","a","b"])", "invalid length 2"},
      {"null", "invalid type: null, expected internally tagged enum EconomicEvent"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum EconomicEvent"},
      {"8", "invalid type: integer `8`, expected internally tagged enum EconomicEvent"},
      {R"("pilot_created")", "invalid type: string \"pilot_created\", expected internally tagged enum EconomicEvent"},
      {dep + "4294967296,\"units\":1}", "invalid value: integer `4294967296`, expected a 32-bit unsigned integer"},
      {dep + "1,\"units\":18446744073709551616}", "invalid type: floating point `18446744073709551616`"},
      {dep + "1,\"units\":-1}", "invalid value: integer `-1`"},
      {dep + "1,\"units\":1.0}", "invalid type: floating point `1.0`"},
      {dep + "1,\"units\":1e3}", "invalid type: floating point `1e3`"},
      {dep + "1,\"units\":null}", "invalid type: null, expected a 64-bit unsigned integer"},
      {R"({"event":"pilot_created","pilot":null})", "invalid type: null"},
      {R"({"event":"pilot_created","pilot":7})", "invalid type: integer `7`"},
      {sb + "5}", "invalid type: integer `5`, expected string or map"},
      {sb + "{}}", "invalid value: map, expected map with a single key"},
      {sb + R"({"stratum":null,"hauler":null}})", "invalid value: map, expected map with a single key"},
      {sb + R"("Stratum"})", "unknown variant `Stratum`, expected one of `pioneer`"},
      {R"({"event":"ore_mined","pilot":"a","units":1,"x":[1,]})", "trailing comma"},
  };
  // Numbers just beyond the limits are refused rather than wrapped: 4294967296 is one above the
  // largest 32-bit value and 18446744073709551616 one above the largest 64-bit value, the latter
  // reported as floating point. 1.0 and 1e3 are refused although their values are whole numbers.
  // In array form the length counts the elements after the tag: ["ship_boarded","pioneer","a"] has
  // 2 where 6 are needed. A trailing comma is refused even inside a skipped member, and tags must
  // match exactly, including case and spaces.
  for (const auto& c : refused) {
    auto read = read_document<EconomicEvent>(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(prefix_of(read.error().message(), c.message), c.message) << c.text;
  }
}

// Reading an entry checks only its shape, not its content. A ruleset_version of 2, an empty
// previous_hash and a hash of "not hex" are all accepted, while a missing hash, a duplicate
// sequence or values out of range are refused.
TEST(LedgerEntryTest, RefusedShapes) {
  const std::string event = R"({"event":"pilot_created","pilot":"a"})";
  // A quoted string of 64 zeros, used for both hash positions in the array cases.
  const std::string h = "\"" + std::string(64, '0') + "\"";
  const struct {
    std::string text;
    const char* message;  // empty: accepted
  } cases[] = {
      {"[1,2,3," + h + "," + event + "," + h + "]", ""},
      {R"({"sequence":1,"ruleset_version":2,"timestamp_ms":0,"previous_hash":"","event":)" + event +
           R"(,"hash":"not hex"})",
       ""},
      {R"({"sequence":1,"ruleset_version":1,"timestamp_ms":0,"previous_hash":"","event":)" + event + "}",
       "missing field `hash`"},
      {R"({"ruleset_version":1,"timestamp_ms":0,"previous_hash":"","event":)" + event + "}",
       "missing field `sequence`"},
      {R"({"sequence":1,"sequence":1,"ruleset_version":1,"timestamp_ms":0,"previous_hash":"","event":)" + event +
           R"(,"hash":""})",
       "duplicate field `sequence`"},
      {R"({"sequence":1,"ruleset_version":4294967296,"timestamp_ms":0,"previous_hash":"","event":)" + event +
           R"(,"hash":""})",
       "invalid value: integer `4294967296`, expected a 32-bit unsigned integer"},
      {R"({"sequence":-1,"ruleset_version":1,"timestamp_ms":0,"previous_hash":"","event":)" + event +
           R"(,"hash":""})",
       "invalid value: integer `-1`"},
      {R"({"sequence":1,"ruleset_version":1,"timestamp_ms":0,"previous_hash":null,"event":)" + event +
           R"(,"hash":""})",
       "invalid type: null"},
      {R"({"sequence":1,"ruleset_version":1,"timestamp_ms":0,"previous_hash":"","event":{"event":"pilot_born"},"hash":""})",
       "unknown variant `pilot_born`"},
      {"[1,1,0," + h + "," + event + "]", "invalid length 5, expected struct LedgerEntry with 6 elements"},
      {"[1,1,0," + h + "," + event + "," + h + ",1]", "trailing characters"},
      {"\"entry\"", "invalid type: string \"entry\", expected struct LedgerEntry"},
  };
  for (const auto& c : cases) {
    auto read = read_document<LedgerEntry>(c.text);
    // An empty message marks a text that must read successfully. continue skips the failure checks
    // that follow.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(read.ok()) << c.text << ": " << read.error().message();
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(prefix_of(read.error().message(), c.message), c.message) << c.text;
  }
}

// Chains four entries from no head, checking sequence, previous-hash linkage, recomputed hashes,
// clamped times, and that each entry reads back from its own to_json text.
TEST(LedgerChainTest, ChainsFromGenesis) {
  // Given nullptr, the entry starts at sequence 1 and ruleset_version 1 with genesis_hash as its
  // previous hash. Its values match WorkedExample's, so it gets that test's hash.
  auto first = next_ledger_entry(nullptr, PilotCreated{.pilot = "miner"}, 1767225600000);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->ruleset_version, 1u);
  EXPECT_EQ(first->timestamp_ms, 1767225600000u);
  EXPECT_EQ(first->previous_hash, kGenesis);
  EXPECT_EQ(first->hash, "17c356e13b8fa083b0900cba97d996ba4217e5f1c2ab848bf8ef5645d8579452");

  // The clock stepped back: the time stays at the last entry's, and two entries of one
  // transaction share it.
  auto second = next_ledger_entry(&*first, OreMined{.pilot = "miner", .units = 10}, 1767225599000);
  ASSERT_TRUE(second.ok());
  // Given 1767225599000, which is below the head's 1767225600000, the third entry also keeps
  // 1767225600000.
  auto third = next_ledger_entry(&*second, OreMined{.pilot = "miner", .units = 5}, 1767225599000);
  ASSERT_TRUE(third.ok());
  // 1767225600001 is later than the head's time, so it is taken as given.
  auto fourth = next_ledger_entry(&*third, SellCancelled{.order_id = 1, .seller = "miner"}, 1767225600001);
  ASSERT_TRUE(fourth.ok());
  const LedgerEntry* chain[] = {&*first, &*second, &*third, &*fourth};
  // Expected times trace the rule: the given time is used unless it is earlier than the head's, in
  // which case the head's time is used.
  const std::uint64_t times[] = {1767225600000, 1767225600000, 1767225600000, 1767225600001};
  // Starts at 1 because the first entry was checked field by field above and has no predecessor in
  // the array.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(chain[i]->sequence, i + 1);
    EXPECT_EQ(chain[i]->previous_hash, chain[i - 1]->hash);
    EXPECT_EQ(chain[i]->hash, chain[i]->calculate_hash());
    EXPECT_EQ(chain[i]->timestamp_ms, times[i]);
    // The stored row text reads back to the same entry.
    auto row = read_document<LedgerEntry>(to_json(*chain[i]));
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(*row, *chain[i]);
  }
  // The two entries share a pilot and a time but differ in units, sequence and previous hash, so
  // their hashes must differ.
  EXPECT_NE(second->hash, third->hash);
}

// A head at the largest 64-bit sequence cannot be followed. One below it can, and the result takes
// the largest value.
TEST(LedgerChainTest, SequenceOverflow) {
  // Reading accepts "x" and "y" as hashes, because entry reading does not check hash content.
  auto last = read_document<LedgerEntry>(
      R"({"sequence":18446744073709551615,"ruleset_version":1,"timestamp_ms":5,"previous_hash":"x",)"
      R"("event":{"event":"pilot_created","pilot":"a"},"hash":"y"})");
  ASSERT_TRUE(last.ok());
  auto next = next_ledger_entry(&*last, PilotCreated{.pilot = "b"}, 9);
  // Reported as an error instead of wrapping the sequence to 0.
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "ledger sequence overflow");

  // One below the largest value, so adding one lands exactly on 18446744073709551615 without
  // overflowing.
  last->sequence = 18446744073709551614u;
  auto final_entry = next_ledger_entry(&*last, PilotCreated{.pilot = "b"}, 9);
  ASSERT_TRUE(final_entry.ok());
  EXPECT_EQ(final_entry->sequence, 18446744073709551615u);
  // A stored head is taken as it is, not re-checked.
  EXPECT_EQ(final_entry->previous_hash, "y");
}

}  // namespace
}  // namespace brevane_protocol
