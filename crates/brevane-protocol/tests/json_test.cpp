/*
 * Exercises the JSON writer, reader and indenter through small local types. Probe covers required,
 * optional and defaulted members; TwoMembers has a defaulted first member; Color is a unit enum;
 * and Shape is an internally tagged enum. Local read_json and write_json overloads plug these
 * types into read_document, read_buffered and to_json. Writer tests pin the exact text of floats,
 * strings, maps and capped sinks, plus the float read-back and bits side channels. Reader tests
 * pin accepted shapes, refusal messages with their positions, and the nesting limit; the last
 * tests cover indentation and error chaining.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "json_indent.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"

namespace brevane_protocol {
namespace {

// A small record exercising every member kind: required, optional, defaulted.
struct Probe {
  std::uint64_t id = 0;
  // Read as required, yet an object without label still reads it as null. Only the array form
  // needs a value at its position.
  std::optional<std::string> label;
  double scale = 2.5;  // stated default
  std::vector<std::uint8_t> flags;
  Vec3 position{};
};

template <class R>
Status read_json(R& r, Probe& v) {
  // Resetting first gives absent defaulted members their initializers, so a document without scale
  // reads 2.5 and one without position reads zeros.
  v = Probe{};
  // The argument order is the array order: the array form reads id, label, scale, flags and
  // position by position. The type name passed here appears in invalid type and invalid length
  // messages.
  return read_record(r, "struct Probe", required("id", v.id), required("label", v.label),
                     defaulted("scale", v.scale), required("flags", v.flags), defaulted("position", v.position));
}

// Writes all five members in the read order, with label as null when absent, so a record read in
// any shape rewrites to the canonical text.
void write_json(JsonWriter& w, const Probe& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("label", v.label);
  w.member("scale", v.scale);
  w.member("flags", v.flags);
  w.member("position", v.position);
  w.end_object();
}

// Writes a lone double through f64 and returns just its text.
std::string float_text(double v) {
  std::string out;
  JsonWriter w(out);
  w.f64(v);
  return out;
}

TEST(JsonWriterTest, FloatTextForm) {
  // Whole numbers keep a trailing .0 up to 9007199254740992 and switch to exponent form at 1e16.
  // Small numbers stay plain down to 0.00001 and switch at 1e-6. Exponents drop leading zeros and
  // carry + when positive, digits are the shortest that read back, and NaN and both infinities
  // become null.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1, "1.0"},
      {150, "150.0"},
      {-4500, "-4500.0"},
      {299195741400, "299195741400.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {12.5, "12.5"},
      {999999999999999.9, "999999999999999.9"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e+16"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {2.5, "2.5"},
      {100, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5e-7, "-1.5e-7"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(JsonWriterTest, EscapesOnlyWhatMustBe) {
  const std::string text = std::string("\"\\/\t\x01\x0b\x1f\x7f") + "\xc3\xa9";
  EXPECT_EQ(to_json(text), "\"\\\"\\\\/\\t\\u0001\\u000b\\u001f\x7f\xc3\xa9\"");
  EXPECT_EQ(to_json(std::string("\b\f\n\r")), "\"\\b\\f\\n\\r\"");
}

TEST(JsonWriterTest, RecordsListsAndTriples) {
  Probe p;
  p.id = 7;
  p.flags = {1, 255};
  // A NaN inside a triple becomes null, just as a lone float does.
  p.position = {0, -1.5, std::nan("")};
  EXPECT_EQ(to_json(p), R"({"id":7,"label":null,"scale":2.5,"flags":[1,255],"position":[0.0,-1.5,null]})");
  EXPECT_EQ(to_json(std::vector<Probe>{}), "[]");
  // Integer keys are written as strings but ordered numerically, so 9 comes before 10. String keys
  // follow byte order, so B precedes a.
  std::map<std::uint64_t, std::uint64_t> by_number{{10, 1}, {9, 2}};
  EXPECT_EQ(to_json(by_number), R"({"9":2,"10":1})");
  std::map<std::string, bool> by_name{{"b", true}, {"B", false}, {"a", true}};
  EXPECT_EQ(to_json(by_name), R"({"B":false,"a":true,"b":true})");
}

TEST(JsonWriterTest, CappedBufferBoundary) {
  // Starting two bytes short of the limit, an empty write and a two-byte write both fit, reaching
  // the limit exactly. The next byte is refused and the buffer keeps its size, while an empty
  // write still succeeds at the limit.
  std::string buffer(RESPONSE_LIMIT_BYTES - 2, 'x');
  EXPECT_TRUE(capped_buffer_write_all(buffer, "").ok());
  EXPECT_TRUE(capped_buffer_write_all(buffer, "ab").ok());
  EXPECT_EQ(buffer.size(), RESPONSE_LIMIT_BYTES);
  Status refused = capped_buffer_write_all(buffer, "c");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "response too large");
  EXPECT_EQ(buffer.size(), RESPONSE_LIMIT_BYTES);
  EXPECT_TRUE(capped_buffer_write_all(buffer, "").ok());
}

TEST(JsonWriterTest, SinkRefusalStopsTheWriter) {
  CappedBuffer sink;
  // Three strings of half the limit each add up to one and a half limits plus quotes and commas,
  // so the write must fail, and the sink must stop without passing the limit.
  std::vector<std::string> big(3, std::string(RESPONSE_LIMIT_BYTES / 2, 'y'));
  Status status = write_json_to(sink, big);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "response too large");
  EXPECT_LE(sink.data().size(), RESPONSE_LIMIT_BYTES);

  CappedBuffer fits;
  ASSERT_TRUE(write_json_to(fits, std::vector<std::uint64_t>{1, 2}).ok());
  EXPECT_EQ(fits.data(), "[1,2]");
}

// A failed read counts as a test failure and returns NaN, which equals nothing, so the caller's
// comparison fails as well.
double read_float(std::string_view text) {
  auto r = read_document<double>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::nan("");
}

TEST(JsonReaderTest, FloatConversion) {
  EXPECT_EQ(read_float("7"), 7.0);
  EXPECT_EQ(read_float("-7"), -7.0);
  EXPECT_EQ(read_float("0.1"), 0.1);
  EXPECT_EQ(read_float("1.5e-7"), 1.5e-7);
  EXPECT_EQ(read_float("299195741900.0"), 299195741900.0);
  EXPECT_TRUE(std::signbit(read_float("-0")));
  EXPECT_TRUE(std::signbit(read_float("-0.0")));
  // Integers beyond the 64-bit range still read: ignored digits count as powers of ten.
  EXPECT_EQ(read_float("18446744073709551616"), 1844674407370955161.0 * 10.0);
  EXPECT_EQ(read_float("123456789012345678901234567890"), 12345678901234567890.0 * 1e10);
  // The significand is divided by one table power, not rounded correctly.
  EXPECT_EQ(read_float("1e-400"), 1.0 / 1e308 / 1e92);
  EXPECT_EQ(read_float("5e-324"), 5.0 / 1e308 / 1e16);
  // Exponents that would overflow or loop saturate and end in zero.
  EXPECT_EQ(read_float("1e-9223372036854775807"), 0.0);
  EXPECT_EQ(read_float("1e-99999999999999999999999999"), 0.0);
  EXPECT_EQ(read_float("0e999999999999999999"), 0.0);
  // Positive exponents beyond the double range are refused, as are null and a string. The message
  // carries the position of the number.
  for (const char* text : {"1e309", "1e99999999999999999999", "2e308", "null", "\"1\""}) {
    EXPECT_FALSE(read_document<double>(text).ok()) << text;
  }
  EXPECT_EQ(read_document<double>("1e309").error().message(), "number out of range at line 1 column 1");
}

// A float whose shortest digits do not read back to it moves on every round; some swing between
// two neighbours for ever, so a stored text holding one changes on every write.
TEST(JsonReaderTest, FloatTextCanSwingBetweenNeighbours) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"8.3338503653858e-10", "8.333850365385801e-10"},
      {"8.333850365385801e-10", "8.3338503653858e-10"},
      {"6.35836673895745e+50", "6.3583667389574505e+50"},
      {"6.3583667389574505e+50", "6.35836673895745e+50"},
  };
  // Each text is read and then written back, and the written text is the other member of its pair.
  for (const auto& c : cases) EXPECT_EQ(float_text(read_float(c.text)), c.written) << c.text;
}

// A writer can list the floats whose text reads back as another value, naming each in place,
// and the bits of all of them as read back: what a reread of the text would hold.
TEST(JsonWriterTest, ReadBacksNameTheFloatsThatMoveInPlace) {
  // floats[0] and floats[3] are the swinging values from the previous test. The others, including
  // -0.0, 0.1 + 0.2 and the largest double, read back as themselves.
  const std::array<double, 6> floats = {read_float("8.3338503653858e-10"), 2.5, -0.0,
                                        read_float("6.35836673895745e+50"), 0.1 + 0.2, 1.7976931348623157e308};
  // A writer without read-back notes gives the reference text.
  std::string plain;
  JsonWriter plain_writer(plain);
  write_json(plain_writer, floats);

  std::string text;
  FloatReadBacks read_backs;
  read_backs.changed.emplace_back(nullptr, 1.0);  // a stale list is the caller's to clear
  // clear drops the stale entry, so the size checks below count only this write.
  read_backs.clear();
  JsonWriter w(text);
  w.note_read_backs(&read_backs);
  write_json(w, floats);
  EXPECT_EQ(text, plain);  // noting read-backs changes no byte
  EXPECT_FALSE(read_backs.unreadable);

  // Only the two swinging floats are listed, each by the address of its array element and with the
  // value a reread would give.
  ASSERT_EQ(read_backs.changed.size(), 2u);
  EXPECT_EQ(read_backs.changed[0].first, &floats[0]);
  EXPECT_EQ(read_backs.changed[0].second, read_float("8.333850365385801e-10"));
  EXPECT_EQ(read_backs.changed[1].first, &floats[3]);
  EXPECT_EQ(read_backs.changed[1].second, read_float("6.3583667389574505e+50"));

  auto reread = read_document<std::array<double, 6>>(text);
  ASSERT_TRUE(reread.ok());
  // bits holds one entry per written float, in write order, whether the float moved or not.
  ASSERT_EQ(read_backs.bits.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(read_backs.bits[i], std::bit_cast<std::uint64_t>((*reread)[i])) << i;
  }
  // A float written by value has no place to name.
  read_backs.clear();
  std::string by_value;
  JsonWriter v(by_value);
  v.note_read_backs(&read_backs);
  v.f64(floats[0]);
  EXPECT_TRUE(read_backs.changed.empty());
}

// The float-bits writer writes no text and tells apart what == does not: the sign of a zero.
TEST(JsonWriterTest, FloatBitsListEveryFloatInOrder) {
  // scale is 0.0 and position holds -0.0. b differs only in the sign of that zero, which == on the
  // triple ignores.
  const Probe a{7, "x", 0.0, {1}, {1.0, -0.0, 3.5}};
  Probe b = a;
  b.position[1] = 0.0;
  ASSERT_TRUE(a.position == b.position);
  std::vector<std::uint64_t> bits_a;
  std::vector<std::uint64_t> bits_b;
  // Writing into a vector of integers records the bits of each double instead of text.
  JsonWriter wa(bits_a);
  write_json(wa, a);
  JsonWriter wb(bits_b);
  write_json(wb, b);
  // There are four floats: scale and the three position coordinates. id and flags are integers and
  // add nothing.
  ASSERT_EQ(bits_a.size(), 4u);
  EXPECT_EQ(bits_a[0], std::bit_cast<std::uint64_t>(0.0));
  EXPECT_EQ(bits_a[2], std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_NE(bits_a, bits_b);
  EXPECT_TRUE(wa.finish().ok());
}

// Text is scanned a word at a time for bytes to escape: each such byte is found wherever it
// stands in a long text, between plain ASCII or multi-byte UTF-8.
TEST(JsonWriterTest, EscapesAnywhereInLongText) {
  // Each special byte is placed at every offset of texts 1 to 24 units long. With the two-byte
  // filler, those offsets shift, so the byte also lands at odd byte positions.
  const struct {
    char byte;
    const char* escaped;
  } specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"},
                  {'\x7f', "\x7f"}, {' ', " "}, {'/', "/"}};
  for (const std::string filler : {"a", "\xc3\xa9"}) {
    for (std::size_t length = 1; length <= 24; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        for (const auto& special : specials) {
          std::string text;
          std::string expected = "\"";
          for (std::size_t i = 0; i < length; ++i) {
            text += i == at ? std::string(1, special.byte) : filler;
            expected += i == at ? std::string(special.escaped) : filler;
          }
          expected += "\"";
          ASSERT_EQ(to_json(text), expected) << length << " " << at << " " << int(special.byte);
        }
      }
    }
  }
  // A run of quotes checks that consecutive escapes in one stretch are each found.
  std::string quotes_escaped = "\"";
  for (int i = 0; i < 9; ++i) quotes_escaped += "\\\"";
  EXPECT_EQ(to_json(std::string(9, '"')), quotes_escaped + "\"");
}

TEST(JsonReaderTest, UnsignedLimits) {
  // u64, u8 and u32 each accept their full range.
  EXPECT_EQ(*read_document<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*read_document<std::uint64_t>("0"), 0u);
  EXPECT_EQ(*read_document<std::uint8_t>("255"), 255);
  EXPECT_EQ(*read_document<std::uint32_t>("4294967295"), UINT32_MAX);
  // Only a plain non-negative integer counts. A minus zero, a fraction or an exponent reads as a
  // float and is refused by type; a leading zero or a plus sign is malformed; and 2^64 overflows
  // into a float.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {"18446744073709551616", "invalid type: floating point `18446744073709551616`, expected a 64-bit unsigned integer"},
      {"-1", "invalid value: integer `-1`, expected a 64-bit unsigned integer"},
      {"-0", "invalid type: floating point `-0`, expected a 64-bit unsigned integer"},
      {"1.0", "invalid type: floating point `1.0`, expected a 64-bit unsigned integer"},
      {"1e0", "invalid type: floating point `1e0`, expected a 64-bit unsigned integer"},
      {"01", "invalid number"},
      {"+1", "expected value"},
      {"\"5\"", "invalid type: string \"5\", expected a 64-bit unsigned integer"},
      {"null", "invalid type: null, expected a 64-bit unsigned integer"},
  };
  for (const auto& c : refused) {
    auto r = read_document<std::uint64_t>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message().substr(0, std::string(c.message).size()), c.message) << c.text;
  }
  // The full message ends with the position of the number.
  EXPECT_EQ(read_document<std::uint8_t>("256").error().message(),
            "invalid value: integer `256`, expected an 8-bit unsigned integer at line 1 column 1");
  EXPECT_FALSE(read_document<std::uint32_t>("4294967296").ok());
}

TEST(JsonReaderTest, Strings) {
  EXPECT_EQ(*read_document<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\u00E9")"),
            "a\"\\/\b\f\n\r\t\xc3\xa9\xc3\xa9");
  // A surrogate pair combines into one four-byte character, equal to the same character given raw.
  EXPECT_EQ(*read_document<std::string>(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(*read_document<std::string>("\"\xf0\x9f\x98\x80\""), "\xf0\x9f\x98\x80");
  // Refused: lone or mismatched surrogates, unknown escapes, bad hex, a raw tab or control byte,
  // malformed UTF-8 (a stray byte, a cut sequence, an encoded surrogate, an overlong form), an
  // unterminated string and single quotes.
  for (const char* text : {R"("\ude00")", R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\x")",
                           R"("\u12g4")", "\"a\tb\"", "\"\x01\"", "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"",
                           "\"\xc0\xaf\"", "\"abc", "'a'"}) {
    EXPECT_FALSE(read_document<std::string>(text).ok()) << text;
  }
}

TEST(JsonReaderTest, RecordShapes) {
  const std::string canonical = R"({"id":7,"label":"x","scale":2.5,"flags":[1],"position":[1.0,2.0,3.0]})";
  // Any member order, unknown nested members, the array form and surrounding whitespace all
  // rewrite to the canonical text. The last text leaves scale out, so its default must match 2.5.
  const std::string accepted[] = {
      canonical,
      R"( {"position":[1,2,3],"flags":[1],"scale":2.5,"label":"x","id":7,"extra":{"deep":[1,{"a":null}]}} )",
      R"([7,"x",2.5,[1],[1,2,3]])",
      "\n{ \"id\" : 7 , \"label\" : \"x\" , \"flags\" : [ 1 ] , \"position\" : [1,2,3] }\r\n",
  };
  for (const auto& text : accepted) {
    auto r = read_document<Probe>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(to_json(*r), canonical) << text;
  }
  // Defaults and absent optionals.
  auto defaults = read_document<Probe>(R"({"id":1,"flags":[]})");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(to_json(*defaults), R"({"id":1,"label":null,"scale":2.5,"flags":[],"position":[0.0,0.0,0.0]})");
  // Four elements suffice, because position is defaulted and may be cut from the end.
  auto short_array = read_document<Probe>(R"([1,null,2.5,[]])");
  ASSERT_TRUE(short_array.ok());

  // [1,null] reports length 3 because scale at position 2 is defaulted and flags at 3 is the first
  // missing required position. [1] reports 1 because the optional label is not skipped the way
  // scale is.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {R"({"id":1,"id":1,"flags":[]})", "duplicate field `id`"},
      {R"({"id":1,"label":null,"label":null,"flags":[]})", "duplicate field `label`"},
      {R"({"label":null,"flags":[]})", "missing field `id`"},
      {R"({"id":1})", "missing field `flags`"},
      {R"({"id":1,"flags":[],})", "trailing comma"},
      {R"({"id":1,"flags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":1,"flags":[256]})", "invalid value: integer `256`, expected an 8-bit unsigned integer"},
      {R"([1])", "invalid length 1, expected struct Probe with 5 elements"},
      {R"([1,null])", "invalid length 3, expected struct Probe with 5 elements"},
      {R"([])", "invalid length 0, expected struct Probe with 5 elements"},
      {R"([1,null,2.5,[],[1,2,3],9])", "trailing characters"},
      {R"("probe")", "invalid type: string \"probe\", expected struct Probe"},
      {R"({"id":1,"flags":[],"position":[1,2]})", "invalid length 2, expected an array of length 3"},
      {R"({"id":1,"flags":[],"position":[1,2,null]})", "invalid type: null, expected f64"},
      {R"({"id":1,"flags":[]} {})", "trailing characters"},
      {R"({"id":1,"flags":[]}x)", "trailing characters"},
      {R"({"id":1,"flags":[],"z":[1,]})", "trailing comma"},
      {R"({"id":1 "flags":[]})", "expected `,` or `}`"},
      {R"({"id":1,"flags":[])", "EOF while parsing an object"},
      {R"({"id"1})", "expected `:`"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : refused) {
    auto r = read_document<Probe>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Compared by prefix, since messages end with the error position.
    EXPECT_EQ(r.error().message().substr(0, std::string(c.message).size()), c.message) << c.text;
  }
}

// A record whose first member is defaulted and second is not: an empty array names position 1.
struct TwoMembers {
  // A defaulted first member, so an array that stops early skips position 0 when naming the
  // missing position.
  std::uint64_t a = 3;
  std::uint64_t b = 0;
};
template <class R>
Status read_json(R& r, TwoMembers& v) {
  return read_record(r, "struct TwoMembers", defaulted("a", v.a), required("b", v.b));
}

TEST(JsonReaderTest, InvalidLengthSkipsDefaultedPositions) {
  auto r = read_document<TwoMembers>("[]");
  ASSERT_FALSE(r.ok());
  // Length 1 is the first position that cannot be left out, and column 3 lies just past the
  // closing bracket.
  EXPECT_EQ(r.error().message(), "invalid length 1, expected struct TwoMembers with 2 elements at line 1 column 3");
}

std::string nested(int levels, const char* open, const char* close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonReaderTest, DepthLimit) {
  // 127 levels of nesting are accepted and 128 refused.
  EXPECT_TRUE(read_document<JsonValue>(nested(127, "[", "]")).ok());
  EXPECT_FALSE(read_document<JsonValue>(nested(128, "[", "]")).ok());
  // Inside a skipped member as well: the record is level 1.
  const std::string ok_text = R"({"id":1,"flags":[],"skip":)" + nested(126, "[", "]") + "}";
  EXPECT_TRUE(read_document<Probe>(ok_text).ok());
  const std::string deep = R"({"id":1,"flags":[],"skip":)" + nested(127, "[", "]") + "}";
  auto r = read_document<Probe>(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().substr(0, 25), "recursion limit exceeded ");
  std::string objects;
  // Objects count toward the same limit as arrays.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1";
  for (int i = 0; i < 128; ++i) objects += "}";
  EXPECT_FALSE(read_document<JsonValue>(objects).ok());
}

TEST(JsonReaderTest, MapsRefuseDuplicateAndNonCanonicalKeys) {
  // Keys read out of order are rewritten in numeric order.
  auto ordered = read_document<std::map<std::uint64_t, std::uint64_t>>(R"({"10":1,"9":2})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(to_json(*ordered), R"({"9":2,"10":1})");
  EXPECT_FALSE((read_document<std::map<std::uint64_t, std::uint64_t>>(R"({"9":1,"9":2})").ok()));
  // Numeric keys must be written canonically: a leading zero or a minus sign is refused, as is any
  // duplicate key.
  EXPECT_FALSE((read_document<std::map<std::uint64_t, std::uint64_t>>(R"({"09":1})").ok()));
  EXPECT_FALSE((read_document<std::map<std::uint64_t, std::uint64_t>>(R"({"-1":1})").ok()));
  EXPECT_FALSE((read_document<std::map<std::string, bool>>(R"({"a":true,"a":true})").ok()));
  EXPECT_FALSE((read_document<std::map<std::string, bool>>("[]").ok()));
}

// Unit and tagged enumerations, through a small tagged type of the same shape as the records'.
enum class Color : std::uint8_t { red, green };
// read_enum matches names by their position in this array, so the order must follow the
// enumerators.
constexpr std::string_view kColorNames[] = {"red", "green"};
template <class R>
Status read_json(R& r, Color& c) {
  return read_enum(r, kColorNames, c);
}

struct Shape {
  std::size_t variant = 0;  // 0: dot (no members), 1: box {w, color}
  std::uint64_t w = 0;
  Color color = Color::red;
};
// Tag names indexed by variant, as read_tagged matches them.
constexpr std::string_view kShapeTags[] = {"dot", "box"};
template <class R>
Status read_json(R& r, Shape& s) {
  TaggedParts parts;
  // read_tagged finds the kind tag wherever it stands in an object, or as the first element of an
  // array. It stores the tag's index in parts.variant and keeps the remaining members in
  // parts.rest.
  BREVANE_TRY(r.read_tagged("kind", "internally tagged enum Shape", kShapeTags, parts));
  s.variant = parts.variant;
  // read_rest hands the remaining members to the callback. The dot variant reads them as a unit
  // variant, which ignores leftover object members but refuses leftover array elements; the box
  // variant reads them as a record.
  return read_rest(r, parts.rest, [&](ValueReader& v) -> Status {
    if (parts.variant == 0) return read_unit_variant(parts.rest);
    return read_record(v, "struct variant Shape::Box", required("w", s.w), required("color", s.color));
  });
}

TEST(JsonReaderTest, UnitEnumerationShapes) {
  // A unit enum reads from a bare name or from a one-key object whose value is null.
  EXPECT_EQ(*read_document<Color>(R"("green")"), Color::green);
  EXPECT_EQ(*read_document<Color>(R"({"green":null})"), Color::green);
  // Names match exactly, with no case folding or trimming. The map form must hold null and only
  // one key.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {R"("Green")", "unknown variant `Green`, expected `red` or `green`"},
      {R"("green ")", "unknown variant `green `"},
      {R"({"green":{}})", "invalid type: map, expected unit variant"},
      {"1", "invalid type: integer `1`, expected enum"},
      {"null", "invalid type: null"},
      {R"({"green":null,"red":null})", "expected `}`"},
  };
  for (const auto& c : refused) {
    auto r = read_document<Color>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message().substr(0, std::string(c.message).size()), c.message) << c.text;
  }
}

TEST(JsonReaderTest, TaggedShapes) {
  const struct {
    const char* text;
    std::size_t variant;
    std::uint64_t w;
    Color color;
  } accepted[] = {
      {R"({"kind":"dot"})", 0, 0, Color::red},
      {R"(["dot"])", 0, 0, Color::red},
      {R"({"kind":"dot","w":[1,2],"x":1})", 0, 0, Color::red},
      {R"({"color":"green","w":4,"kind":"box"})", 1, 4, Color::green},
      {R"(["box",4,"green"])", 1, 4, Color::green},
      // Inside a buffered value a unit enumeration may hold an empty object.
      {R"({"kind":"box","w":4,"color":{"green":{}}})", 1, 4, Color::green},
      // Members that are not read are accepted whatever they hold.
      {R"({"kind":"box","w":4,"color":"red","z":1e999})", 1, 4, Color::red},
      {R"({"kind":"dot","w":1e999})", 0, 0, Color::red},
  };
  // Dot cases read no members, so w and color stay as a default Shape holds them.
  for (const auto& c : accepted) {
    auto r = read_document<Shape>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->variant, c.variant) << c.text;
    EXPECT_EQ(r->w, c.w) << c.text;
    EXPECT_EQ(r->color, c.color) << c.text;
  }
  // Array lengths in these messages count the elements after the tag: one given of Box's two, one
  // where dot wants none, three where Box wants two. Columns point at the first character of the
  // out-of-range number, e.g. 19 for w after an 18-character prefix.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {R"(["dot",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["box",4])", "invalid length 1, expected struct variant Shape::Box with 2 elements"},
      {R"(["box",4,"red",5])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"box","w":4})", "missing field `color`"},
      {R"({"kind":"box","w":4,"w":4,"color":"red"})", "duplicate field `w`"},
      {R"({"kind":"dot","kind":"dot"})", "duplicate field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"Dot"})", "unknown variant `Dot`, expected `dot` or `box`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("dot")", "invalid type: string \"dot\", expected internally tagged enum Shape"},
      {R"({"kind":"box","w":4,"color":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"kind":"box","w":4,"color":{}})", "invalid value: map, expected map with a single key"},
      // Read members refuse such a number where it stands, whatever they expected.
      {R"({"kind":"box","w":1e999,"color":"red"})", "number out of range at line 1 column 19"},
      {R"({"kind":"box","w":4,"color":1e999})", "number out of range at line 1 column 29"},
      {R"({"kind":"box","w":4,"color":{"red":-1e999}})", "number out of range at line 1 column 36"},
      {R"({"kind":1e999,"w":4})", "number out of range at line 1 column 9"},
  };
  for (const auto& c : refused) {
    auto r = read_document<Shape>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message().substr(0, std::string(c.message).size()), c.message) << c.text;
  }
}

TEST(JsonReaderTest, TagAsIndexOnlyFromBufferedValues) {
  // Reading into a JsonValue first buffers the document, and read_buffered then accepts an integer
  // tag as the variant index.
  auto outer = read_document<JsonValue>(R"({"kind":1,"w":2,"color":"red"})");
  ASSERT_TRUE(outer.ok());
  auto shape = read_buffered<Shape>(*outer);
  ASSERT_TRUE(shape.ok()) << shape.error().message();
  EXPECT_EQ(shape->variant, 1u);
  auto out_of_range = read_document<JsonValue>(R"({"kind":2})");
  auto refused = read_buffered<Shape>(*out_of_range);
  ASSERT_FALSE(refused.ok());
  // Index 2 is past the two tags, and the message states the bound.
  EXPECT_EQ(refused.error().message(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // Numbers that are no index are refused as identifiers.
  for (const char* tag : {"-1", "1.0", "-0", "1e0", "18446744073709551616"}) {
    auto value = read_document<JsonValue>(std::string(R"({"kind":)") + tag + "}");
    ASSERT_TRUE(value.ok()) << tag;
    auto read = read_buffered<Shape>(*value);
    ASSERT_FALSE(read.ok()) << tag;
    EXPECT_NE(read.error().message().find("expected variant identifier"), std::string::npos) << tag;
  }
}

TEST(JsonIndentTest, TwoSpaces) {
  // Nested containers indent two spaces per level, with a space after each colon. Empty containers
  // stay on one line, and punctuation inside strings is left alone.
  EXPECT_EQ(indent_json(R"({"a":1,"b":[true,{"c":"x,:{"}],"d":[],"e":{}})"),
            "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    {\n      \"c\": \"x,:{\"\n    }\n  ],\n"
            "  \"d\": [],\n  \"e\": {}\n}");
  // An escaped quote does not end the string, so the bracket after it stays inside the string.
  EXPECT_EQ(indent_json(R"(["a\"]",1])"), "[\n  \"a\\\"]\",\n  1\n]");
}

TEST(ResultTest, ChainsCausesOutermostFirst) {
  // message() is the outermost context. joined() lists every level, outermost first, separated by
  // colons, and causes() lists the levels below the outermost.
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.joined(), "outer: middle: inner");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"middle", "inner"}));
  // caused_by adds a cause beneath the message, and joined() shows it in the same form.
  Error sys = Error("lock failed").caused_by("Resource temporarily unavailable");
  EXPECT_EQ(sys.joined(), "lock failed: Resource temporarily unavailable");
}

}  // namespace
}  // namespace brevane_protocol
