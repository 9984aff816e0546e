// Every kind of refusal of the reader, from text and from the members that it buffers, names
// the line and column where the problem was found.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drone_records.hpp"
#include "flight_state.hpp"
#include "json_reader.hpp"
#include "ledger.hpp"
#include "market_records.hpp"
#include "navigation.hpp"
#include "request.hpp"
#include "ship_class.hpp"
#include "station_records.hpp"

namespace brevane_protocol {
namespace {

using ReadText = Status (*)(std::string_view);

// Runs read_document for T and keeps only the outcome, dropping the value, so every record type
// fits the ReadText signature the case table stores; read_as<SellOrder> and read_as<Location> each
// become a plain function pointer.
template <class T>
Status read_as(std::string_view text) {
  auto read = read_document<T>(text);
  // Success maps to ok_status, so the test's ASSERT_FALSE fails with the document printed.
  if (read.ok()) return ok_status();
  // Only reached on failure, so the returned error is the refusal whose message the case compares.
  return std::move(read).error();
}

// Requests go through read_request_json instead of read_document and are reduced to a Status the
// same way, so they share the table with the record readers.
Status read_request_line(std::string_view text) {
  auto read = read_request_json(text);
  if (read.ok()) return ok_status();
  return std::move(read).error();
}

// One row of the table: the test takes its name from name, reads document with read, and expects
// exactly message.
struct RefusalCase {
  // Becomes the test name suffix, so it must be unique and made only of letters, digits and
  // underscores, as GoogleTest requires.
  std::string name;
  // Held as std::string so documents can be built at run time, as with nested_arrays, and can
  // contain bytes that are not UTF-8.
  std::string document;
  // Any non-capturing reader of the Status(std::string_view) shape: a read_as instantiation or
  // read_request_line.
  ReadText read;
  // The whole message, position included, compared exactly.
  std::string message;
};

// The name only: some documents are long or not valid UTF-8, and the assertions print them.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Builds levels opening brackets followed by as many closing ones; for example, 3 gives "[[[]]]".
// Placed as a member value inside an object, it adds one to the depth. With 127, after the five
// characters {"x": the 127th bracket sits at column 132, the column where the recursion limit is
// reported.
std::string nested_arrays(int levels) {
  // The cast feeds the count constructor of std::string, so levels must not be negative.
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// Whether a message ends in " at line L column C", with L and C at least 1.
bool ends_with_position(std::string_view message) {
  // Consumes a run of trailing digits from message. Both lambdas capture message by reference and
  // shrink it, so each call sees only what the previous one left.
  auto number_at_end = [&message]() {
    std::size_t digits = 0;
    // Walks back from the last character. The bound stops at the start of the string, and the
    // unsigned char cast keeps std::isdigit defined for bytes above 127.
    while (digits < message.size() && std::isdigit(static_cast<unsigned char>(message[message.size() - 1 - digits]))) {
      ++digits;
    }
    // Requires at least one digit and a first digit other than 0, so "0" and "07" are refused
    // while "10" passes.
    const bool positive = digits > 0 && message[message.size() - digits] != '0';
    // The digits are removed even on refusal; the && chain below stops at the first false, so the
    // leftover text is never looked at.
    message.remove_suffix(digits);
    return positive;
  };
  auto word_at_end = [&message](std::string_view word) {
    // Removes word only when it matches, so a false result leaves message unchanged.
    if (!message.ends_with(word)) return false;
    message.remove_suffix(word.size());
    return true;
  };
  return number_at_end() && word_at_end(" column ") && number_at_end() && word_at_end(" at line ");
}

// The accepted names as an unknown-variant refusal lists them.
std::string one_of(std::span<const std::string_view> names) {
  // For {"a","b"} this yields "one of `a`, `b`"; a single name gives "one of `a`", and an empty
  // span gives just "one of ".
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before every name but the first.
    if (i != 0) text += ", ";
    text += "`" + std::string(names[i]) + "`";
  }
  return text;
}

// Builds the whole table afresh, grouped by kind of refusal. Expected variant lists come from the
// protocol's own name arrays through one_of, so they follow those arrays. 18446744073709551616 is
// one past the 64-bit maximum and is refused as a floating point. One fault can read differently
// when buffered: a four-element position is trailing characters in a record but invalid length 4
// inside a tagged value.
std::vector<RefusalCase> refusal_cases() {
  using Order = SellOrder;
  using Avatar = StationAvatar;
  using Orders = std::map<std::uint64_t, std::uint64_t>;
  return {
      // Syntax errors.
      {"EmptyDocument", "", read_as<Order>, "EOF while parsing a value at line 1 column 1"},
      {"EndInsideObject", R"({"id":1)", read_as<Order>, "EOF while parsing an object at line 1 column 8"},
      {"EndInsideList", R"([1,"a")", read_as<Order>, "EOF while parsing a list at line 1 column 7"},
      {"EndInsideString", R"({"id":1,"seller":"a)", read_as<Order>, "EOF while parsing a string at line 1 column 20"},
      {"EndInsideNumber", R"({"id":1,"units":1.)", read_as<Order>, "EOF while parsing a value at line 1 column 19"},
      {"MissingColon", R"({"id" 1})", read_as<Order>, "expected `:` at line 1 column 7"},
      {"MissingCommaInObject", R"({"id":1 "seller":"a"})", read_as<Order>,
       "expected `,` or `}` at line 1 column 9"},
      {"MissingCommaInList", R"([1 "a"])", read_as<Order>, "expected `,` or `]` at line 1 column 4"},
      {"KeyNotAString", R"({id:1})", read_as<Order>, "key must be a string at line 1 column 2"},
      {"NoValueAtAll", R"({"id":+1})", read_as<Order>, "expected value at line 1 column 7"},
      {"LeadingZero", R"({"id":01})", read_as<Order>, "invalid number at line 1 column 8"},
      {"BrokenLiteral", R"({"id":1,"seller":nul})", read_as<Order>, "expected ident at line 1 column 21"},
      {"InvalidEscape", R"({"id":1,"seller":"\x"})", read_as<Order>, "invalid escape at line 1 column 21"},
      {"LoneTrailingSurrogate", R"({"id":1,"seller":"\udc00"})", read_as<Order>,
       "lone leading surrogate in hex escape at line 1 column 25"},
      {"ControlCharacterInString", "{\"id\":1,\"seller\":\"a\tb\"}", read_as<Order>,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
      {"BytesThatAreNoUtf8", "{\"id\":1,\"seller\":\"\xff\"}", read_as<Order>,
       "invalid unicode code point at line 1 column 19"},
      {"LineAndColumnAfterLineBreaks", "{\n  \"id\": 1,\n  \"id\": 2\n}", read_as<Order>,
       "duplicate field `id` at line 3 column 8"},
      {"TrailingCharacters", R"({"id":1,"seller":"a","units":1,"unit_price":1} x)", read_as<Order>,
       "trailing characters at line 1 column 48"},
      {"SecondDocument", R"([1,"a",1,1][])", read_as<Order>, "trailing characters at line 1 column 12"},
      {"TrailingCommaInObject", R"({"id":1,})", read_as<Order>, "trailing comma at line 1 column 9"},
      {"TrailingCommaInList", R"([1,"a",1,1,])", read_as<Order>, "trailing comma at line 1 column 12"},
      {"RecursionLimitInSkippedMember", R"({"x":)" + nested_arrays(127) + "}", read_as<Order>,
       "recursion limit exceeded at line 1 column 132"},

      // Records, from text.
      {"MissingField", R"({"id":1,"seller":"a","units":1})", read_as<Order>,
       "missing field `unit_price` at line 1 column 32"},
      {"DuplicateField", R"({"id":1,"id":1})", read_as<Order>, "duplicate field `id` at line 1 column 14"},
      {"ArrayTooShort", R"([1,"a"])", read_as<Order>,
       "invalid length 2, expected struct SellOrder with 4 elements at line 1 column 8"},
      {"ArrayTooLong", R"([1,"a",1,1,1])", read_as<Order>, "trailing characters at line 1 column 12"},
      {"RecordOfWrongType", R"("order")", read_as<Order>,
       "invalid type: string \"order\", expected struct SellOrder at line 1 column 1"},
      {"ListGivenNull", "null", read_as<std::vector<std::uint64_t>>,
       "invalid type: null, expected a sequence at line 1 column 1"},
      {"TextGivenNumber", R"({"id":1,"seller":5})", read_as<Order>,
       "invalid type: integer `5`, expected a string at line 1 column 18"},
      {"BooleanGivenNumber", R"({"moving":0})", read_as<Avatar>,
       "invalid type: integer `0`, expected a boolean at line 1 column 11"},

      // Unsigned integers, from text.
      {"EightBitTooLarge", R"({"interior_deck":256})", read_as<Avatar>,
       "invalid value: integer `256`, expected an 8-bit unsigned integer at line 1 column 18"},
      {"ThirtyTwoBitTooLarge", R"({"id":1,"owner":"a","system_id":4294967296})", read_as<SurfaceProp>,
       "invalid value: integer `4294967296`, expected a 32-bit unsigned integer at line 1 column 33"},
      {"SixtyFourBitNegative", R"({"id":-1})", read_as<Order>,
       "invalid value: integer `-1`, expected a 64-bit unsigned integer at line 1 column 7"},
      {"SixtyFourBitBeyondRange", R"({"id":18446744073709551616})", read_as<Order>,
       "invalid type: floating point `18446744073709551616`, expected a 64-bit unsigned integer "
       "at line 1 column 7"},
      {"IntegerWithFraction", R"({"id":1.0})", read_as<Order>,
       "invalid type: floating point `1.0`, expected a 64-bit unsigned integer at line 1 column 7"},
      {"IntegerGivenText", R"({"id":"1"})", read_as<Order>,
       "invalid type: string \"1\", expected a 64-bit unsigned integer at line 1 column 7"},

      // Floats and their triples and quadruples, from text.
      {"FloatOutOfRange", R"({"heading":1e400})", read_as<Avatar>, "number out of range at line 1 column 12"},
      {"FloatGivenNull", R"({"heading":null})", read_as<Avatar>, "invalid type: null, expected f64 at line 1 column 12"},
      {"TripleTooShort", R"({"position":[1,2]})", read_as<Avatar>,
       "invalid length 2, expected an array of length 3 at line 1 column 18"},
      {"TripleTooLong", R"({"position":[1,2,3,4]})", read_as<Avatar>, "trailing characters at line 1 column 20"},
      {"TripleOfWrongType", R"({"position":{"x":1}})", read_as<Avatar>,
       "invalid type: map, expected an array of length 3 at line 1 column 13"},
      {"TripleWithNull", R"({"position":[1,null,3]})", read_as<Avatar>,
       "invalid type: null, expected f64 at line 1 column 16"},
      {"QuadrupleTooShort", R"({"orientation":[0,0,1]})", read_as<FlightState>,
       "invalid length 3, expected an array of length 4 at line 1 column 23"},
      {"EmptyQuadruple", R"({"orientation":[]})", read_as<FlightState>,
       "invalid length 0, expected an array of length 4 at line 1 column 18"},

      // Unit enumerations, from text.
      {"UnknownUnitName", R"("Prospector")", read_as<ShipClass>,
       "unknown variant `Prospector`, expected " + one_of(SHIP_CLASS_NAMES) + " at line 1 column 1"},
      {"UnitGivenNumber", "1", read_as<ShipClass>, "invalid type: integer `1`, expected enum at line 1 column 1"},
      {"UnitObjectWithValue", R"({"prospector":{}})", read_as<ShipClass>,
       "invalid type: map, expected unit variant at line 1 column 15"},
      {"UnitObjectWithTwoMembers", R"({"prospector":null,"hauler":null})", read_as<ShipClass>,
       "expected `}` at line 1 column 19"},
      {"UnitObjectUnknownName", R"({"Hauler":null})", read_as<ShipClass>,
       "unknown variant `Hauler`, expected " + one_of(SHIP_CLASS_NAMES) + " at line 1 column 11"},

      // Maps.
      {"MapKeyTwice", R"({"9":1,"9":2})", read_as<Orders>, "duplicate key `9` at line 1 column 12"},
      {"MapKeyNotCanonical", R"({"09":1})", read_as<Orders>,
       "invalid value: string \"09\", expected a 64-bit unsigned integer key in decimal at line 1 column 7"},

      // Tagged enumerations: the tag, read from text.
      {"TagMissing", R"({"gate_id":1})", read_as<Location>, "missing field `kind` at line 1 column 14"},
      {"TagMissingFromArray", "[]", read_as<Location>, "missing field `kind` at line 1 column 3"},
      {"TagTwice", R"({"kind":"belt","kind":"belt"})", read_as<Location>,
       "duplicate field `kind` at line 1 column 23"},
      {"TagUnknown", R"({"kind":"Docked"})", read_as<Location>,
       "unknown variant `Docked`, expected " + one_of(LOCATION_TAGS) + " at line 1 column 9"},
      {"TagNotText", R"({"kind":0})", read_as<Location>,
       "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {"TagBeyondFloatRange", R"({"kind":1e400})", read_as<Location>, "number out of range at line 1 column 9"},
      {"TaggedGivenText", R"("docked")", read_as<Location>,
       "invalid type: string \"docked\", expected internally tagged enum Location at line 1 column 1"},

      // Tagged enumerations: the buffered members, refused at the end of the tagged value
      // unless the refusal is a number that stood elsewhere.
      {"VariantMemberMissing", R"({"kind":"jumping","gate_id":201})", read_as<Location>,
       "missing field `arrives_at_ms` at line 1 column 33"},
      {"VariantMemberTwice", R"({"kind":"jumping","gate_id":1,"gate_id":1,"arrives_at_ms":1})", read_as<Location>,
       "duplicate field `gate_id` at line 1 column 61"},
      {"VariantArrayTooShort", R"(["jumping",201])", read_as<Location>,
       "invalid length 1, expected struct variant Location::Jumping with 2 elements at line 1 column 16"},
      {"VariantArrayTooLong", R"(["jumping",201,5000,1])", read_as<Location>,
       "invalid length 3, expected 2 elements in sequence at line 1 column 23"},
      {"UnitVariantWithElement", R"(["docked",1])", read_as<Location>,
       "invalid length 1, expected 0 elements in sequence at line 1 column 13"},
      {"VariantMemberOfWrongType", R"({"kind":"jumping","gate_id":"1","arrives_at_ms":1})", read_as<Location>,
       "invalid type: string \"1\", expected a 64-bit unsigned integer at line 1 column 51"},
      {"VariantMemberNegative", R"({"kind":"jumping","gate_id":-1,"arrives_at_ms":1})", read_as<Location>,
       "invalid value: integer `-1`, expected a 64-bit unsigned integer at line 1 column 50"},
      {"VariantFloatOutOfRange", R"({"mode":"orbit","target":{"kind":"station"},"radius":1e400})",
       read_as<NavigationMode>, "number out of range at line 1 column 54"},
      {"VariantTripleTooShort", R"({"mode":"fly_to","position":[1,2]})", read_as<NavigationMode>,
       "invalid length 2, expected an array of length 3 at line 1 column 35"},
      {"VariantTripleTooLong", R"({"mode":"fly_to","position":[1,2,3,4]})", read_as<NavigationMode>,
       "invalid length 4, expected 3 elements in sequence at line 1 column 39"},
      {"NestedTagIndexOutOfRange", R"({"mode":"approach","target":{"kind":5}})", read_as<NavigationMode>,
       "invalid value: integer `5`, expected variant index 0 <= i < 5 at line 1 column 40"},
      {"NestedTagNotAnIndex", R"({"mode":"approach","target":{"kind":-1}})", read_as<NavigationMode>,
       "invalid type: integer `-1`, expected variant identifier at line 1 column 41"},
      {"NestedTagUnknown", R"({"mode":"approach","target":{"kind":"moon"}})", read_as<NavigationMode>,
       "unknown variant `moon`, expected " + one_of(NAVIGATION_TARGET_TAGS) + " at line 1 column 45"},
      {"NestedTaggedGivenNumber", R"({"mode":"approach","target":7})", read_as<NavigationMode>,
       "invalid type: integer `7`, expected internally tagged enum NavigationTarget at line 1 column 31"},
      {"TaggedInsideRecord", R"({"mode":{"mode":"orbit","target":{"kind":"belt"}}})", read_as<FlightState>, "missing field `radius` at line 1 column 50"},
      {"DroneModeMemberMissing", R"({"kind":"attacking","target_drone_id":4})", read_as<DroneMode>,
       "missing field `target_pilot` at line 1 column 41"},
      {"EventTagUnknown", R"({"event":"Ore_mined"})", read_as<EconomicEvent>,
       "unknown variant `Ore_mined`, expected " + one_of(ECONOMIC_EVENT_TAGS) + " at line 1 column 10"},
      {"EventArrayTooShort", R"(["pilot_created"])", read_as<EconomicEvent>,
       "invalid length 0, expected struct variant EconomicEvent::PilotCreated with 1 element at line 1 column 18"},
      {"EventThirtyTwoBitTooLarge",
       R"({"event":"personal_ore_deposited","pilot":"a","system_id":4294967296,"units":1})",
       read_as<EconomicEvent>,
       "invalid value: integer `4294967296`, expected a 32-bit unsigned integer at line 1 column 80"},
      {"BufferedUnitEmptyMap",
       R"({"event":"ship_boarded","from_ship_class":{},"pilot":"a","ship_class":"hauler","system_id":1,)"
       R"("stored_units":0,"loaded_units":0})",
       read_as<EconomicEvent>, "invalid value: map, expected map with a single key at line 1 column 128"},
      {"BufferedUnitGivenNumber",
       R"({"event":"ship_boarded","from_ship_class":5,"pilot":"a","ship_class":"hauler","system_id":1,)"
       R"("stored_units":0,"loaded_units":0})",
       read_as<EconomicEvent>, "invalid type: integer `5`, expected string or map at line 1 column 127"},

      // Destinations inside a location in transit.
      {"DestinationWithoutMember", R"({"kind":"in_transit","destination":{},"arrives_at_ms":1})", read_as<Location>,
       "invalid value: map, expected map with a single key at line 1 column 57"},
      {"DestinationGivenNumber", R"({"kind":"in_transit","destination":2,"arrives_at_ms":1})", read_as<Location>,
       "invalid type: integer `2`, expected string or map at line 1 column 56"},
      {"DestinationGateAlone", R"({"kind":"in_transit","destination":"gate","arrives_at_ms":1})",
       read_as<Location>, "invalid type: unit variant, expected struct variant at line 1 column 61"},
      {"DestinationGateOfNull", R"({"kind":"in_transit","destination":{"gate":null},"arrives_at_ms":1})",
       read_as<Location>, "invalid type: null, expected struct variant at line 1 column 68"},
      {"DestinationGateWithoutId", R"({"kind":"in_transit","destination":{"gate":[]},"arrives_at_ms":1})",
       read_as<Location>,
       "invalid length 0, expected struct variant Destination::Gate with 1 element at line 1 column 66"},
      {"DestinationStationWithValue", R"({"kind":"in_transit","destination":{"station":0},"arrives_at_ms":1})",
       read_as<Location>, "invalid type: integer `0`, expected unit at line 1 column 68"},

      // Requests.
      {"RequestEmpty", " \r\n", read_request_line, "EOF while parsing a value at line 2 column 1"},
      {"RequestNotAnObject", "5", read_request_line,
       "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {"RequestWithoutCommand", R"({"units":5})", read_request_line, "missing field `command` at line 1 column 12"},
      {"RequestCommandTwice", R"({"command":"mine","units":5,"command":"mine"})", read_request_line,
       "duplicate field `command` at line 1 column 39"},
      {"RequestUnknownCommand", R"({"command":"Snapshot"})", read_request_line,
       "unknown variant `Snapshot`, expected " + one_of(REQUEST_COMMAND_NAMES) + " at line 1 column 12"},
      {"RequestCommandAsIndex", R"({"command":39})", read_request_line,
       "invalid type: integer `39`, expected variant identifier at line 1 column 12"},
      {"RequestMemberMissing", R"({"command":"mine"})", read_request_line, "missing field `units` at line 1 column 19"},
      {"RequestMemberTwice", R"({"command":"mine","units":5,"units":5})", read_request_line,
       "duplicate field `units` at line 1 column 39"},
      {"RequestEightBitTooLarge", R"({"command":"interior_lift","deck":256})", read_request_line,
       "invalid value: integer `256`, expected an 8-bit unsigned integer at line 1 column 39"},
      {"RequestThirtyTwoBitTooLarge", R"({"command":"connect","protocol_version":4294967296,"pilot":"p"})",
       read_request_line,
       "invalid value: integer `4294967296`, expected a 32-bit unsigned integer at line 1 column 64"},
      {"RequestSixtyFourBitNegative", R"({"command":"mine","units":-1})", read_request_line,
       "invalid value: integer `-1`, expected a 64-bit unsigned integer at line 1 column 30"},
      {"RequestFloatOutOfRange", R"({"command":"station_walk","forward":1e400,"strafe":0,"turn":0})",
       read_request_line, "number out of range at line 1 column 37"},
      {"RequestTripleTooShort", R"({"command":"drone_navigate","position":[1,2]})", read_request_line,
       "invalid length 2, expected an array of length 3 at line 1 column 46"},
      {"RequestArrayTooShort", R"(["mine"])", read_request_line,
       "invalid length 0, expected struct variant Request::Mine with 1 element at line 1 column 9"},
      {"RequestArrayTooLong", R"(["mine",5,6])", read_request_line,
       "invalid length 2, expected 1 element in sequence at line 1 column 13"},
      {"RequestWithoutMembersGivenOne", R"(["snapshot",1])", read_request_line,
       "invalid length 1, expected 0 elements in sequence at line 1 column 15"},
      {"RequestUnknownClass", R"({"command":"launch_drone_class","class":"laser"})", read_request_line,
       "unknown variant `laser`, expected one of `recon`, `mining`, `attack` at line 1 column 49"},
      {"NestedRequestIndexOutOfRange", R"({"command":"remote_control","pilot":"w","request":{"command":55}})",
       read_request_line, "invalid value: integer `55`, expected variant index 0 <= i < 55 at line 1 column 66"},
      {"NestedRequestGivenNull", R"({"command":"remote_control","pilot":"w","request":null})", read_request_line,
       "invalid type: null, expected internally tagged enum Request at line 1 column 56"},
      {"RequestTrailingCharacters", R"({"command":"snapshot"} {})", read_request_line,
       "trailing characters at line 1 column 24"},
      {"RequestRecursionLimit", R"({"command":"snapshot","deep":)" + nested_arrays(127) + "}", read_request_line,
       "recursion limit exceeded at line 1 column 156"},
      {"RequestBytesThatAreNoUtf8", "{\"command\":\"snapshot\",\"note\":\"\xe9\"}", read_request_line,
       "invalid unicode code point at line 1 column 31"},
  };
}

// Holds no state; each instance reads only its RefusalCase through GetParam.
class RefusalPositionTest : public testing::TestWithParam<RefusalCase> {};

// A refusal must occur, its message must end in a well-formed position, and it must equal the
// expected text.
TEST_P(RefusalPositionTest, NamesWhereTheProblemWasFound) {
  const RefusalCase& c = GetParam();
  // The std::string converts to a std::string_view over c.document, which outlives the call.
  const Status read = c.read(c.document);
  ASSERT_FALSE(read.ok()) << c.document;
  const std::string& message = read.error().message();
  // Checked on its own so that a table row whose expected text left out the position still fails,
  // even when the reader's message matches that text.
  EXPECT_TRUE(ends_with_position(message)) << message;
  EXPECT_EQ(message, c.message) << c.document;
}

// One test per row, named Reader/RefusalPositionTest.NamesWhereTheProblemWasFound/<name>; the
// lambda gives each instance its case name instead of an index.
INSTANTIATE_TEST_SUITE_P(Reader, RefusalPositionTest, testing::ValuesIn(refusal_cases()),
                         [](const testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

}  // namespace
}  // namespace brevane_protocol
