/*
 * Parses JSON with two readers that offer the same calls and the same error wording. JsonReader
 * walks the raw text with a position and a nesting depth, checking syntax as it reads. ValueReader
 * walks a JsonValue tree of the kind read_value builds, holding the one untaken value in current_
 * and a stack of open containers. A caller must begin an object or array before asking for its
 * keys or elements, and in JsonReader must read or skip each item before asking for the next.
 * Numbers stay as text until read, so an out-of-range number fails only where it is read as a
 * number.
 */
#include "json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "utf8.hpp"

namespace brevane_protocol {

namespace {

// The nearest floats to the powers of ten, as the compiler reads these literals.
constexpr double kPow10[309] = {
    1e0,
    1e1,
    1e2,
    1e3,
    1e4,
    1e5,
    1e6,
    1e7,
    1e8,
    1e9,
    1e10,
    1e11,
    1e12,
    1e13,
    1e14,
    1e15,
    1e16,
    1e17,
    1e18,
    1e19,
    1e20,
    1e21,
    1e22,
    1e23,
    1e24,
    1e25,
    1e26,
    1e27,
    1e28,
    1e29,
    1e30,
    1e31,
    1e32,
    1e33,
    1e34,
    1e35,
    1e36,
    1e37,
    1e38,
    1e39,
    1e40,
    1e41,
    1e42,
    1e43,
    1e44,
    1e45,
    1e46,
    1e47,
    1e48,
    1e49,
    1e50,
    1e51,
    1e52,
    1e53,
    1e54,
    1e55,
    1e56,
    1e57,
    1e58,
    1e59,
    1e60,
    1e61,
    1e62,
    1e63,
    1e64,
    1e65,
    1e66,
    1e67,
    1e68,
    1e69,
    1e70,
    1e71,
    1e72,
    1e73,
    1e74,
    1e75,
    1e76,
    1e77,
    1e78,
    1e79,
    1e80,
    1e81,
    1e82,
    1e83,
    1e84,
    1e85,
    1e86,
    1e87,
    1e88,
    1e89,
    1e90,
    1e91,
    1e92,
    1e93,
    1e94,
    1e95,
    1e96,
    1e97,
    1e98,
    1e99,
    1e100,
    1e101,
    1e102,
    1e103,
    1e104,
    1e105,
    1e106,
    1e107,
    1e108,
    1e109,
    1e110,
    1e111,
    1e112,
    1e113,
    1e114,
    1e115,
    1e116,
    1e117,
    1e118,
    1e119,
    1e120,
    1e121,
    1e122,
    1e123,
    1e124,
    1e125,
    1e126,
    1e127,
    1e128,
    1e129,
    1e130,
    1e131,
    1e132,
    1e133,
    1e134,
    1e135,
    1e136,
    1e137,
    1e138,
    1e139,
    1e140,
    1e141,
    1e142,
    1e143,
    1e144,
    1e145,
    1e146,
    1e147,
    1e148,
    1e149,
    1e150,
    1e151,
    1e152,
    1e153,
    1e154,
    1e155,
    1e156,
    1e157,
    1e158,
    1e159,
    1e160,
    1e161,
    1e162,
    1e163,
    1e164,
    1e165,
    1e166,
    1e167,
    1e168,
    1e169,
    1e170,
    1e171,
    1e172,
    1e173,
    1e174,
    1e175,
    1e176,
    1e177,
    1e178,
    1e179,
    1e180,
    1e181,
    1e182,
    1e183,
    1e184,
    1e185,
    1e186,
    1e187,
    1e188,
    1e189,
    1e190,
    1e191,
    1e192,
    1e193,
    1e194,
    1e195,
    1e196,
    1e197,
    1e198,
    1e199,
    1e200,
    1e201,
    1e202,
    1e203,
    1e204,
    1e205,
    1e206,
    1e207,
    1e208,
    1e209,
    1e210,
    1e211,
    1e212,
    1e213,
    1e214,
    1e215,
    1e216,
    1e217,
    1e218,
    1e219,
    1e220,
    1e221,
    1e222,
    1e223,
    1e224,
    1e225,
    1e226,
    1e227,
    1e228,
    1e229,
    1e230,
    1e231,
    1e232,
    1e233,
    1e234,
    1e235,
    1e236,
    1e237,
    1e238,
    1e239,
    1e240,
    1e241,
    1e242,
    1e243,
    1e244,
    1e245,
    1e246,
    1e247,
    1e248,
    1e249,
    1e250,
    1e251,
    1e252,
    1e253,
    1e254,
    1e255,
    1e256,
    1e257,
    1e258,
    1e259,
    1e260,
    1e261,
    1e262,
    1e263,
    1e264,
    1e265,
    1e266,
    1e267,
    1e268,
    1e269,
    1e270,
    1e271,
    1e272,
    1e273,
    1e274,
    1e275,
    1e276,
    1e277,
    1e278,
    1e279,
    1e280,
    1e281,
    1e282,
    1e283,
    1e284,
    1e285,
    1e286,
    1e287,
    1e288,
    1e289,
    1e290,
    1e291,
    1e292,
    1e293,
    1e294,
    1e295,
    1e296,
    1e297,
    1e298,
    1e299,
    1e300,
    1e301,
    1e302,
    1e303,
    1e304,
    1e305,
    1e306,
    1e307,
    1e308

};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a point or an exponent makes a token non-integer; sign and size are judged elsewhere, so
// "-0" and twenty-digit tokens count as integer here.
bool token_is_integer(std::string_view token) {
  for (char c : token) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  return true;
}

// Decimal digits of an integer token (no sign) into `out`; false when above the 64-bit range.
bool parse_u64_digits(std::string_view digits, std::uint64_t& out) {
  // A leading sign, a stray character or a value above 2^64 − 1 all fail either the error code or
  // the end check.
  std::uint64_t value = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return false;
  out = value;
  return true;
}

// Quotes a token as error messages show it. It is "integer" only when integer-shaped, when its
// magnitude fits 64 bits and when it is not -0. So "-7" is an integer, while "1e2", "-0" and
// "18446744073709551616" are floating point.
std::string describe_number(std::string_view token) {
  if (token_is_integer(token)) {
    std::uint64_t value = 0;
    const bool negative = token.front() == '-';
    if (parse_u64_digits(negative ? token.substr(1) : token, value) && !(negative && value == 0)) {
      return "integer `" + std::string(token) + "`";
    }
  }
  return "floating point `" + std::string(token) + "`";
}

// The unsigned-integer rule shared by both readers.
Status uint_from_token(std::string_view token, std::uint64_t max, std::string_view expected,
                       std::uint64_t& out) {
  // The order of checks picks the message. A fraction, an exponent or "-0" is a type error, and
  // any other negative is a value error. An integer too big for 64 bits is a type error described
  // as floating point, and one that fits but exceeds max is a value error. With max 255, "300"
  // gives invalid value: integer `300`.
  if (!token_is_integer(token) || token == "-0") {
    return Error("invalid type: " + describe_number(token) + ", expected " + std::string(expected));
  }
  if (token.front() == '-') {
    return Error("invalid value: " + describe_number(token) + ", expected " + std::string(expected));
  }
  std::uint64_t value = 0;
  if (!parse_u64_digits(token, value)) {
    return Error("invalid type: " + describe_number(token) + ", expected " + std::string(expected));
  }
  if (value > max) {
    return Error("invalid value: integer `" + std::string(token) + "`, expected " + std::string(expected));
  }
  out = value;
  return ok_status();
}

// Builds the expected-list of an unknown-variant message. No names gives "no variants", one gives
// "`a`" and two give "`a` or `b`"; three or more give "one of `a`, `b`, `c`".
std::string list_names(std::span<const std::string_view> names) {
  std::string text;
  if (names.empty()) return "no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += ", ";
    text += "`";
    text += names[i];
    text += "`";
  }
  return text;
}

// Linear search where the first match wins. On failure, index is left untouched.
bool match_name(std::span<const std::string_view> names, std::string_view given, std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == given) {
      index = i;
      return true;
    }
  }
  return false;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The suffix with which every refusal of text names its place.
constexpr std::string_view kAtLine = " at line ";
constexpr std::string_view kColumn = " column ";

// Whether a message already ends in that suffix.
bool names_place(std::string_view message) {
  // Removes trailing digits from the view it is given and reports whether there were any, so both
  // the line number and the column number must be present.
  auto strip_digits = [](std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[text.size() - 1 - n])) ++n;
    text.remove_suffix(n);
    return n > 0;
  };
  std::string_view rest = message;
  if (!strip_digits(rest) || !rest.ends_with(kColumn)) return false;
  rest.remove_suffix(kColumn.size());
  return strip_digits(rest) && rest.ends_with(kAtLine);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------------

Status convert_float(std::string_view token, double& out) {
  // Converts a token that scan_number has already accepted, so the grammar is not checked again.
  // Digits accumulate into a 64-bit significand and a power-of-ten exponent, and the significand
  // is then scaled by kPow10. For "1.5e3" the significand is 15 and the exponent is −1 for the
  // fraction digit plus 3, giving 15 × 1e2 = 1500.
  std::size_t i = 0;
  const bool negative = token[0] == '-';
  if (negative) ++i;
  // These test, before multiplying, whether significand × 10 + digit would exceed 2^64 − 1
  // (18446744073709551615): kMaxDiv10 is 1844674407370955161 and kMaxMod10 is 5.
  constexpr std::uint64_t kMaxDiv10 = std::numeric_limits<std::uint64_t>::max() / 10;
  constexpr std::uint64_t kMaxMod10 = std::numeric_limits<std::uint64_t>::max() % 10;
  // Exponents beyond this cannot change the outcome; saturating keeps the arithmetic defined.
  constexpr std::int64_t kExponentCap = std::int64_t{1} << 40;
  std::uint64_t significand = 0;
  bool overflowed = false;
  std::int64_t exponent = 0;
  auto take = [&](char c) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Once one digit is refused, all later ones are refused too, so the significand keeps only a
    // leading run of digits.
    if (overflowed || (significand >= kMaxDiv10 && (significand > kMaxDiv10 || digit > kMaxMod10))) {
      overflowed = true;
      return false;
    }
    significand = significand * 10 + digit;
    return true;
  };
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (!take(token[i])) ++exponent;  // ignored integer digits still count as powers of ten
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      // Fraction digits after overflow are dropped outright: they neither enter the significand
      // nor move the exponent.
      if (take(token[i])) --exponent;
    }
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (token[i] == '+' || token[i] == '-') exp_negative = token[i++] == '-';
    std::int64_t written = 0;
    for (; i < token.size(); ++i) {
      // Digits past the cap are still consumed; they just stop changing written.
      if (written < kExponentCap) written = written * 10 + (token[i] - '0');
    }
    exponent += exp_negative ? -written : written;
  }
  // A significand above 2^53 is rounded at this conversion, before any scaling.
  double value = static_cast<double>(significand);
  for (;;) {
    const std::int64_t magnitude = exponent < 0 ? -exponent : exponent;
    // Within ±308 one table lookup is enough. A positive scale that reaches infinity is refused,
    // while a negative one may underflow to zero, and that is accepted.
    if (magnitude <= 308) {
      if (exponent >= 0) {
        value *= kPow10[magnitude];
        if (std::isinf(value)) return Error("number out of range");
      } else {
        value /= kPow10[magnitude];
      }
      break;
    }
    // Beyond ±308, zero stays zero, so "0e999" is 0, and a positive exponent is out of range. A
    // negative exponent divides by 1e308 and loops. For 5e-400 the loop computes 5 / 1e308, then
    // with exponent −92 divides by 1e92, and the result underflows to 0.
    if (value == 0.0) break;
    if (exponent >= 0) return Error("number out of range");
    value /= 1e308;
    exponent += 308;
  }
  // The sign is applied last, so "-0" and "-0.0" give negative zero.
  out = negative ? -value : value;
  return ok_status();
}

// A number's refusal is recorded when the tree is built. An empty refusal means the number
// converts, or the value is not a number.
Status check_number_range(const JsonValue& value) {
  if (value.refusal.empty()) return ok_status();
  return Error(value.refusal);
}

Error unknown_variant_error(std::string_view given, std::span<const std::string_view> names) {
  return Error("unknown variant `" + std::string(given) + "`, expected " + list_names(names));
}

Error missing_field_error(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }

Error duplicate_field_error(std::string_view name) {
  return Error("duplicate field `" + std::string(name) + "`");
}

// For example, (2, "0 elements in sequence") gives "invalid length 2, expected 0 elements in
// sequence".
Error invalid_length_error(std::size_t given, std::string_view expected) {
  return Error("invalid length " + std::to_string(given) + ", expected " + std::string(expected));
}

// Singular only for exactly one: ("tuple", 1) gives "tuple with 1 element", while 0 and 2 give
// "elements".
std::string with_elements(std::string_view expecting, std::size_t count) {
  return std::string(expecting) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Gives the "found" part of invalid-type messages. Numbers reuse describe_number, strings are
// quoted as decoded without escaping again, and containers are named only by their kind.
std::string describe_value(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonKind::Number: return describe_number(value.text);
    case JsonKind::String: return "string \"" + value.text + "\"";
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "value";
}

// String map keys are taken verbatim, so this overload cannot fail.
Status parse_map_key(std::string_view text, std::string& out) {
  out.assign(text);
  return ok_status();
}

Status parse_map_key(std::string_view text, std::uint64_t& out) {
  // Only canonical decimal is a u64 key: only "0" itself may start with 0. So "007" and "" are
  // refused, and parse_u64_digits refuses signs and values above 2^64 − 1.
  const bool canonical = !text.empty() && (text == "0" || text[0] != '0');
  if (!canonical || !parse_u64_digits(text, out)) {
    return Error("invalid value: string \"" + std::string(text) + "\", expected " + std::string(EXPECTED_U64) +
                 " key in decimal");
  }
  return ok_status();
}

// The rest of a unit variant must be an empty array or not an array at all. ["v", 1, 2] leaves a
// rest of 2 items and gives "invalid length 2, expected 0 elements in sequence".
Status read_unit_variant(const JsonValue& rest) {
  if (rest.kind == JsonKind::Array && !rest.items.empty()) {
    return invalid_length_error(rest.items.size(), "0 elements in sequence");
  }
  return ok_status();
}

// ---- JsonReader ----------------------------------------------------------------------------

Error JsonReader::error_at(std::string message, std::size_t pos) const {
  std::size_t line = 1;
  std::size_t column = 1;
  const std::size_t end = pos < text_.size() ? pos : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  std::string located = std::move(message);
  located.append(kAtLine).append(std::to_string(line)).append(kColumn).append(std::to_string(column));
  return Error(std::move(located));
}

Error JsonReader::locate(Error error) const {
  if (names_place(error.message())) return error;
  // Only the innermost message names the place; context added above it keeps its own words.
  return error_at(error.message(), pos_);
}

// Classifies the next value by its first non-whitespace byte without consuming it. The rest of a
// literal or number is not checked until it is read, so "nope" peeks as null.
Status JsonReader::peek(JsonKind& kind) {
  skip_ws();
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n': kind = JsonKind::Null; return ok_status();
    case 't':
    case 'f': kind = JsonKind::Bool; return ok_status();
    case '"': kind = JsonKind::String; return ok_status();
    case '[': kind = JsonKind::Array; return ok_status();
    case '{': kind = JsonKind::Object; return ok_status();
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) {
        kind = JsonKind::Number;
        return ok_status();
      }
      return error("expected value");
  }
}

// Counts one level of nesting and steps past the bracket. The matching decrement happens where the
// closer is consumed: in next_item, or in read_unit_enum for its object form.
Status JsonReader::enter() {
  if (++depth_ > MAX_JSON_DEPTH) return error("recursion limit exceeded");
  ++pos_;
  return ok_status();
}

Status JsonReader::begin_object() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '{') return invalid_type("a map");
  return enter();
}

// Before every item of an object or array but the first a comma stands; the character before
// the item (after whitespace) tells which case this is. Leaves the reader at the item, or past
// the closing bracket with `has` false.
Status JsonReader::next_item(char open, char close, std::string_view eof_message, bool& has) {
  skip_ws();
  if (pos_ >= text_.size()) return error(std::string(eof_message));
  if (text_[pos_] == close) {
    ++pos_;
    --depth_;
    has = false;
    return ok_status();
  }
  // Looks back over whitespace instead of keeping a flag for each container. The last byte of any
  // complete value is never [ or {, so an opening bracket there means nothing has been read in
  // this container yet. This relies on the previous item having been read or skipped in full.
  std::size_t back = pos_;
  while (back > 0) {
    const char b = text_[back - 1];
    if (b != ' ' && b != '\n' && b != '\r' && b != '\t') break;
    --back;
  }
  const bool first = back > 0 && text_[back - 1] == open;
  if (!first) {
    if (text_[pos_] != ',') return error(std::string("expected `,` or `") + close + "`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return error(std::string(eof_message));
    // Reports [1,] and {"a":1,} as trailing commas rather than as a missing value.
    if (text_[pos_] == close) return error("trailing comma");
  }
  has = true;
  return ok_status();
}

// Leaves the reader past the colon, at the member's value, which the caller must read or skip
// before calling again.
Status JsonReader::next_key(bool& has, std::string& key) {
  BREVANE_TRY(next_item('{', '}', "EOF while parsing an object", has));
  if (!has) return ok_status();
  if (text_[pos_] != '"') return error("key must be a string");
  // The key is cleared because scan_string_into only appends.
  key.clear();
  BREVANE_TRY(scan_string_into(key));
  skip_ws();
  if (pos_ >= text_.size()) return error("EOF while parsing an object");
  if (text_[pos_] != ':') return error("expected `:`");
  ++pos_;
  return ok_status();
}

Status JsonReader::begin_array() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '[') return invalid_type("a sequence");
  return enter();
}

Status JsonReader::next_element(bool& has) { return next_item('[', ']', "EOF while parsing a list", has); }

Status JsonReader::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    // Report where the literal went wrong, as a reader of the bytes would.
    std::size_t i = 0;
    while (i < word.size() && pos_ + i < text_.size() && text_[pos_ + i] == word[i]) ++i;
    // For example, "nul" at the end of the text reports EOF just after the l, and "nulx" reports
    // expected ident at the x.
    if (pos_ + i >= text_.size()) return error_at("EOF while parsing a value", pos_ + i);
    return error_at("expected ident", pos_ + i);
  }
  pos_ += word.size();
  return ok_status();
}

Status JsonReader::read_null() {
  skip_ws();
  // Only a leading n is tried as null; anything else becomes an invalid-type error naming what was
  // found.
  if (pos_ >= text_.size() || text_[pos_] != 'n') return invalid_type("unit");
  return expect_literal("null");
}

// Dispatches on the first byte, so "tx" fails inside expect_literal with expected ident, while "x"
// is an invalid type.
Status JsonReader::read_bool(bool& out) {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == 't') {
    BREVANE_TRY(expect_literal("true"));
    out = true;
    return ok_status();
  }
  if (pos_ < text_.size() && text_[pos_] == 'f') {
    BREVANE_TRY(expect_literal("false"));
    out = false;
    return ok_status();
  }
  return invalid_type("a boolean");
}

// Checks JSON number grammar and returns a view into the text without converting it. A leading 0
// may not be followed by a digit, and a point or exponent needs at least one digit after it. So
// "01", "1." and "1e+" are refused, and "-0.5e-3" passes.
Status JsonReader::scan_number(std::string_view& token) {
  skip_ws();
  const std::size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return error("invalid number");
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return error("invalid number");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return error("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return error("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  token = text_.substr(start, pos_ - start);
  return ok_status();
}

// The first-byte check gives a non-number an invalid-type error that describes it. Scan errors
// already name a place; uint_from_token's errors do not, so they are placed at the number's first
// byte.
Status JsonReader::read_uint(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  skip_ws();
  const std::size_t start = pos_;
  if (pos_ >= text_.size() || !(text_[pos_] == '-' || is_digit(text_[pos_]))) return invalid_type(expected);
  std::string_view token;
  BREVANE_TRY(scan_number(token));
  if (Status s = uint_from_token(token, max, expected, out); !s.ok()) {
    return error_at(std::move(s).error().message(), start);
  }
  return ok_status();
}

// Works like read_uint but accepts any valid number; a conversion failure, which means out of
// range, is placed at the number's first byte.
Status JsonReader::read_f64(double& out) {
  skip_ws();
  const std::size_t start = pos_;
  if (pos_ >= text_.size() || !(text_[pos_] == '-' || is_digit(text_[pos_]))) return invalid_type("f64");
  std::string_view token;
  BREVANE_TRY(scan_number(token));
  if (Status s = convert_float(token, out); !s.ok()) return error_at(std::move(s).error().message(), start);
  return ok_status();
}

// Appends the decoded contents of the string whose opening quote is at pos_, leaving the reader
// past the closing quote. Runs of plain printable ASCII are copied with one append each; every
// other byte is handled one at a time.
Status JsonReader::scan_string_into(std::string& out) {
  ++pos_;  // opening quotation mark
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.data() + run, pos_ - run);
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return ok_status();
    }
    // Raw bytes below 0x20, including newline and tab, must be escaped inside a string.
    if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // A non-ASCII byte is copied as a whole sequence; a length of 0 from utf8_sequence_length is
      // treated as invalid.
      const std::size_t len = utf8_sequence_length(text_, pos_);
      if (len == 0) return error("invalid unicode code point");
      out.append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // An escape.
    ++pos_;
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads exactly four hex digits at pos_ and steps past them; fewer than four bytes left is
        // an EOF error.
        auto hex4 = [&](std::uint32_t& value) -> Status {
          if (text_.size() - pos_ < 4) return error("EOF while parsing a string");
          value = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(text_[pos_]);
            if (h < 0) return error("invalid escape");
            value = (value << 4) | static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return ok_status();
        };
        std::uint32_t cp = 0;
        BREVANE_TRY(hex4(cp));
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return error("unexpected end of hex escape");
          }
          pos_ += 2;
          std::uint32_t low = 0;
          BREVANE_TRY(hex4(low));
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return error("invalid escape");
    }
  }
}

// Clears out first, so the string replaces any earlier contents.
Status JsonReader::read_string(std::string& out) {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '"') return invalid_type("a string");
  out.clear();
  return scan_string_into(out);
}

// Consumes one value of any kind, with the same syntax checks as reading it, and discards the
// contents. Containers go through begin/next, so depth is tracked and closers are matched. Numbers
// are only scanned, so an out-of-range number is accepted when skipped.
Status JsonReader::skip_value() {
  JsonKind kind{};
  BREVANE_TRY(peek(kind));
  switch (kind) {
    case JsonKind::Null: return expect_literal("null");
    case JsonKind::Bool: {
      bool ignored = false;
      return read_bool(ignored);
    }
    case JsonKind::Number: {
      std::string_view token;
      return scan_number(token);
    }
    case JsonKind::String: {
      std::string ignored;
      return scan_string_into(ignored);
    }
    case JsonKind::Array: {
      BREVANE_TRY(begin_array());
      for (;;) {
        bool has = false;
        BREVANE_TRY(next_element(has));
        if (!has) return ok_status();
        BREVANE_TRY(skip_value());
      }
    }
    case JsonKind::Object: {
      BREVANE_TRY(begin_object());
      std::string key;
      for (;;) {
        bool has = false;
        BREVANE_TRY(next_key(has, key));
        if (!has) return ok_status();
        BREVANE_TRY(skip_value());
      }
    }
  }
  return ok_status();
}

Status JsonReader::read_value(JsonValue& out) { return read_value_at_depth(out); }

// Builds the tree for the next value, recursing into containers, with depth bounded by enter.
// Object keys and items are parallel vectors kept in text order, duplicate keys included. Items
// and keys are appended, not cleared, so out should be fresh.
Status JsonReader::read_value_at_depth(JsonValue& out) {
  JsonKind kind{};
  BREVANE_TRY(peek(kind));
  out.kind = kind;
  switch (kind) {
    case JsonKind::Null: return expect_literal("null");
    case JsonKind::Bool: return read_bool(out.boolean);
    case JsonKind::Number: {
      const std::size_t start = pos_;
      std::string_view token;
      BREVANE_TRY(scan_number(token));
      // A number beyond the float range is refused by whatever reads it, at the place where it
      // stands here; a member that skips it accepts it.
      out.refusal.clear();
      std::uint64_t ignored = 0;
      const bool negative = token.front() == '-';
      // Integers whose magnitude fits 64 bits are never converted. Other numbers are converted
      // only to learn whether they are out of range, and the double is thrown away; "1e400" gets a
      // refusal naming its place.
      if (!token_is_integer(token) || !parse_u64_digits(negative ? token.substr(1) : token, ignored)) {
        double value = 0;
        if (Status s = convert_float(token, value); !s.ok()) {
          out.refusal = error_at(std::move(s).error().message(), start).message();
        }
      }
      // The text is stored rather than a value, so each reader applies integer or float rules when
      // the number is read.
      out.text.assign(token);
      return ok_status();
    }
    case JsonKind::String: return read_string(out.text);
    case JsonKind::Array: {
      BREVANE_TRY(begin_array());
      for (;;) {
        bool has = false;
        BREVANE_TRY(next_element(has));
        if (!has) return ok_status();
        BREVANE_TRY(read_value_at_depth(out.items.emplace_back()));
      }
    }
    case JsonKind::Object: {
      BREVANE_TRY(begin_object());
      for (;;) {
        bool has = false;
        std::string key;
        BREVANE_TRY(next_key(has, key));
        if (!has) return ok_status();
        out.keys.push_back(std::move(key));
        BREVANE_TRY(read_value_at_depth(out.items.emplace_back()));
      }
    }
  }
  return ok_status();
}

// Accepts a variant either as a name string or as a one-member object whose value is null, such as
// {"a": null}. The object must close right after the null, so a second member gives expected `}`.
// Because this consumes the closer itself, it also undoes the depth that begin_object counted.
Status JsonReader::read_unit_enum(std::span<const std::string_view> names, std::size_t& index) {
  JsonKind kind{};
  BREVANE_TRY(peek(kind));
  const std::size_t start = pos_;
  std::string name;
  if (kind == JsonKind::String) {
    BREVANE_TRY(read_string(name));
    // The unknown-variant error is placed at the opening quote of the name.
    if (!match_name(names, name, index)) return error_at(unknown_variant_error(name, names).message(), start);
    return ok_status();
  }
  if (kind == JsonKind::Object) {
    BREVANE_TRY(begin_object());
    bool has = false;
    BREVANE_TRY(next_key(has, name));
    if (!has) return error("expected value");
    if (!match_name(names, name, index)) return error(unknown_variant_error(name, names).message());
    JsonKind value_kind{};
    BREVANE_TRY(peek(value_kind));
    if (value_kind != JsonKind::Null) return invalid_type("unit variant");
    BREVANE_TRY(read_null());
    skip_ws();
    if (pos_ >= text_.size()) return error("EOF while parsing an object");
    if (text_[pos_] != '}') return error("expected `}`");
    ++pos_;
    --depth_;
    return ok_status();
  }
  return invalid_type("enum");
}

// Splits a tagged value into a variant index and the remaining data. In the object form the tag
// member may stand anywhere, other members are copied to rest in order, and a repeated or absent
// tag is an error. In the array form the first element is the tag and the remaining elements
// become rest. Here the tag must be a string.
Status JsonReader::read_tagged(std::string_view tag_key, std::string_view expecting,
                               std::span<const std::string_view> tags, TaggedParts& out) {
  JsonKind kind{};
  BREVANE_TRY(peek(kind));
  auto read_tag = [&]() -> Status {
    JsonKind tag_kind{};
    BREVANE_TRY(peek(tag_kind));
    if (tag_kind != JsonKind::String) return invalid_type("variant identifier");
    const std::size_t start = pos_;
    std::string tag;
    BREVANE_TRY(read_string(tag));
    if (!match_name(tags, tag, out.variant)) return error_at(unknown_variant_error(tag, tags).message(), start);
    return ok_status();
  };
  if (kind == JsonKind::Object) {
    BREVANE_TRY(begin_object());
    // rest is reset so that nothing from an earlier use remains.
    out.rest = JsonValue::object();
    bool tagged = false;
    std::string key;
    for (;;) {
      bool has = false;
      BREVANE_TRY(next_key(has, key));
      if (!has) break;
      if (key == tag_key) {
        if (tagged) return error(duplicate_field_error(tag_key).message());
        BREVANE_TRY(read_tag());
        tagged = true;
        continue;
      }
      out.rest.keys.push_back(key);
      BREVANE_TRY(read_value_at_depth(out.rest.items.emplace_back()));
    }
    if (!tagged) return error(missing_field_error(tag_key).message());
    return ok_status();
  }
  if (kind == JsonKind::Array) {
    BREVANE_TRY(begin_array());
    bool has = false;
    BREVANE_TRY(next_element(has));
    if (!has) return error(missing_field_error(tag_key).message());
    BREVANE_TRY(read_tag());
    out.rest = JsonValue::array();
    for (;;) {
      BREVANE_TRY(next_element(has));
      if (!has) return ok_status();
      BREVANE_TRY(read_value_at_depth(out.rest.items.emplace_back()));
    }
  }
  return invalid_type(expecting);
}

// Called after the top-level value: only whitespace may follow it.
Status JsonReader::finish() {
  skip_ws();
  if (pos_ != text_.size()) return error("trailing characters");
  return ok_status();
}

// Reads ahead only to describe the next value in an error message, then restores position and
// depth, so the reader stays where it was. Containers are named from their first byte without
// being parsed. A malformed scalar, or an out-of-range number, returns its own error instead of a
// description.
Status JsonReader::describe_next(std::string& description) {
  const std::size_t saved_pos = pos_;
  const int saved_depth = depth_;
  JsonKind kind{};
  Status status = peek(kind);
  if (status.ok()) {
    switch (kind) {
      case JsonKind::Array: description = "sequence"; break;
      case JsonKind::Object: description = "map"; break;
      default: {
        JsonValue value;
        status = read_value_at_depth(value);
        if (status.ok()) status = check_number_range(value);
        if (status.ok()) description = describe_value(value);
      }
    }
  }
  pos_ = saved_pos;
  depth_ = saved_depth;
  return status;
}

Error JsonReader::invalid_type(std::string_view expected) {
  skip_ws();
  // A value that is not even well-formed is reported as the syntax error it is.
  std::string description;
  if (Status s = describe_next(description); !s.ok()) return std::move(s).error();
  return error("invalid type: " + description + ", expected " + std::string(expected));
}

// The expected count is unused here: text beyond the last expected element is reported as trailing
// characters.
Error JsonReader::array_too_long(std::size_t) { return error("trailing characters"); }

// ---- ValueReader ---------------------------------------------------------------------------

Status ValueReader::take_any(const JsonValue*& value) {
  // Hands over the pending value and marks it taken; a second take with no next_key or
  // next_element in between gives "no value to read". Out-of-range numbers pass through, so
  // skip_value and read_value accept them.
  if (current_ == nullptr) return Error("no value to read");
  value = current_;
  current_ = nullptr;
  return ok_status();
}

// Same as take_any, except that a number whose refusal was recorded when the tree was built is
// refused.
Status ValueReader::take(const JsonValue*& value) {
  if (current_ != nullptr) BREVANE_TRY(check_number_range(*current_));
  return take_any(value);
}

// Reports an out-of-range number's refusal before its kind, and consumes nothing.
Status ValueReader::peek(JsonKind& kind) {
  if (current_ == nullptr) return Error("no value to read");
  BREVANE_TRY(check_number_range(*current_));
  kind = current_->kind;
  return ok_status();
}

// Pushes the object as a frame with its cursor at 0 and clears current_, so the object cannot also
// be taken as a value. next_key pops the frame once its members run out.
Status ValueReader::begin_object() {
  if (current_ == nullptr || current_->kind != JsonKind::Object) return invalid_type("a map");
  frames_.push_back({current_, 0});
  current_ = nullptr;
  return ok_status();
}

Status ValueReader::next_key(bool& has, std::string& key) {
  // Requires the matching begin_object to have pushed this frame. Moving on replaces current_
  // whether or not the previous value was taken, so an unread member is passed over without error.
  Frame& frame = frames_.back();
  if (frame.next >= frame.container->items.size()) {
    frames_.pop_back();
    has = false;
    return ok_status();
  }
  // keys and items are parallel, so one index gives both a member's name and its value.
  key = frame.container->keys[frame.next];
  current_ = &frame.container->items[frame.next];
  ++frame.next;
  has = true;
  return ok_status();
}

Status ValueReader::begin_array() {
  if (current_ == nullptr || current_->kind != JsonKind::Array) return invalid_type("a sequence");
  frames_.push_back({current_, 0});
  current_ = nullptr;
  return ok_status();
}

Status ValueReader::next_element(bool& has) {
  Frame& frame = frames_.back();
  if (frame.next >= frame.container->items.size()) {
    frames_.pop_back();
    has = false;
    return ok_status();
  }
  current_ = &frame.container->items[frame.next];
  ++frame.next;
  has = true;
  return ok_status();
}

Status ValueReader::read_null() {
  if (current_ == nullptr || current_->kind != JsonKind::Null) return invalid_type("unit");
  current_ = nullptr;
  return ok_status();
}

Status ValueReader::read_bool(bool& out) {
  if (current_ == nullptr || current_->kind != JsonKind::Bool) return invalid_type("a boolean");
  out = current_->boolean;
  current_ = nullptr;
  return ok_status();
}

// The kind check comes before take, so a non-number is described without being consumed. take then
// applies the refusal check, and the shared uint_from_token gives JsonReader's messages, though
// without a place.
Status ValueReader::read_uint(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (current_ == nullptr || current_->kind != JsonKind::Number) return invalid_type(expected);
  const JsonValue* value = nullptr;
  BREVANE_TRY(take(value));
  return uint_from_token(value->text, max, expected, out);
}

Status ValueReader::read_f64(double& out) {
  if (current_ == nullptr || current_->kind != JsonKind::Number) return invalid_type("f64");
  const JsonValue* value = nullptr;
  BREVANE_TRY(take(value));
  return convert_float(value->text, out);
}

Status ValueReader::read_string(std::string& out) {
  if (current_ == nullptr || current_->kind != JsonKind::String) return invalid_type("a string");
  out = current_->text;
  current_ = nullptr;
  return ok_status();
}

// Takes without the range check, as JsonReader accepts an out-of-range number that it only skips.
Status ValueReader::skip_value() {
  const JsonValue* value = nullptr;
  return take_any(value);
}

// Copies the whole subtree, including any refusal stored in it.
Status ValueReader::read_value(JsonValue& out) {
  const JsonValue* value = nullptr;
  BREVANE_TRY(take_any(value));
  out = *value;
  return ok_status();
}

// Accepts a name string, or a map of exactly one entry whose value is null or an empty object.
// {"a": 1} gives invalid type: integer `1`, expected unit variant. A map with two entries is
// refused before any name is looked up.
Status ValueReader::read_unit_enum(std::span<const std::string_view> names, std::size_t& index) {
  const JsonValue* value = nullptr;
  BREVANE_TRY(take(value));
  if (value->kind == JsonKind::String) {
    if (!match_name(names, value->text, index)) return unknown_variant_error(value->text, names);
    return ok_status();
  }
  if (value->kind == JsonKind::Object) {
    if (value->items.size() != 1) {
      return Error("invalid value: map, expected map with a single key");
    }
    if (!match_name(names, value->keys[0], index)) return unknown_variant_error(value->keys[0], names);
    const JsonValue& inner = value->items[0];
    const bool empty_object = inner.kind == JsonKind::Object && inner.items.empty();
    if (inner.kind != JsonKind::Null && !empty_object) {
      BREVANE_TRY(check_number_range(inner));
      return Error("invalid type: " + describe_value(inner) + ", expected unit variant");
    }
    return ok_status();
  }
  return Error("invalid type: " + describe_value(*value) + ", expected string or map");
}

Status ValueReader::read_tagged(std::string_view tag_key, std::string_view expecting,
                                std::span<const std::string_view> tags, TaggedParts& out) {
  const JsonValue* value = nullptr;
  BREVANE_TRY(take(value));
  auto read_tag = [&](const JsonValue& tag) -> Status {
    BREVANE_TRY(check_number_range(tag));
    if (tag.kind == JsonKind::String) {
      if (!match_name(tags, tag.text, out.variant)) return unknown_variant_error(tag.text, tags);
      return ok_status();
    }
    std::uint64_t index = 0;
    // Only a non-negative integer that fits 64 bits is an index; any other number is simply
    // not a variant identifier.
    if (tag.kind == JsonKind::Number && token_is_integer(tag.text) && tag.text.front() != '-' &&
        parse_u64_digits(tag.text, index)) {
      // With 3 tags, a tag of 3 gives "invalid value: integer `3`, expected variant index 0 <= i <
      // 3".
      const std::string expected_index = "variant index 0 <= i < " + std::to_string(tags.size());
      if (index >= tags.size()) {
        return Error("invalid value: integer `" + tag.text + "`, expected " + expected_index);
      }
      out.variant = static_cast<std::size_t>(index);
      return ok_status();
    }
    return Error("invalid type: " + describe_value(tag) + ", expected variant identifier");
  };
  // Works as in JsonReader::read_tagged, but the other members are copied out of the tree rather
  // than parsed again.
  if (value->kind == JsonKind::Object) {
    out.rest = JsonValue::object();
    bool tagged = false;
    for (std::size_t i = 0; i < value->items.size(); ++i) {
      if (value->keys[i] == tag_key) {
        if (tagged) return duplicate_field_error(tag_key);
        BREVANE_TRY(read_tag(value->items[i]));
        tagged = true;
        continue;
      }
      out.rest.keys.push_back(value->keys[i]);
      out.rest.items.push_back(value->items[i]);
    }
    if (!tagged) return missing_field_error(tag_key);
    return ok_status();
  }
  // An empty array holds no tag; otherwise every element after the first is copied into rest.
  if (value->kind == JsonKind::Array) {
    if (value->items.empty()) return missing_field_error(tag_key);
    BREVANE_TRY(read_tag(value->items[0]));
    out.rest = JsonValue::array();
    out.rest.items.assign(value->items.begin() + 1, value->items.end());
    return ok_status();
  }
  return Error("invalid type: " + describe_value(*value) + ", expected " + std::string(expecting));
}

// A recorded refusal wins over the type mismatch, so an out-of-range number is reported as out of
// range whatever type was expected. With nothing pending, the message says "nothing".
Error ValueReader::invalid_type(std::string_view expected) {
  if (current_ != nullptr && !current_->refusal.empty()) return Error(current_->refusal);
  const std::string found = current_ != nullptr ? describe_value(*current_) : "nothing";
  return Error("invalid type: " + found + ", expected " + std::string(expected));
}

// Reports the full length of the innermost open container against the expected count. For 4 items
// where 3 were expected, that gives "invalid length 4, expected 3 elements in sequence". With no
// open container the length is 0.
Error ValueReader::array_too_long(std::size_t expected_count) {
  const std::size_t total = frames_.empty() ? 0 : frames_.back().container->items.size();
  return invalid_length_error(total, std::to_string(expected_count) +
                                         (expected_count == 1 ? " element in sequence" : " elements in sequence"));
}

}  // namespace brevane_protocol
