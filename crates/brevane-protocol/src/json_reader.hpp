// The strict reader of the JSON text form: a streaming reader over text, a reader over
// buffered values with the same interface, and the declarative helpers with which every
// record, enumeration, list and map is read from either.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json_value.hpp"
#include "result.hpp"

namespace brevane_protocol {

inline constexpr int MAX_JSON_DEPTH = 127;

// Reads a validated number token by the protocol's float rule; fails when out of range.
Status convert_float(std::string_view token, double& out);

// What refusals of unsigned integer members say they expected.
inline constexpr std::string_view EXPECTED_U8 = "an 8-bit unsigned integer";
inline constexpr std::string_view EXPECTED_U32 = "a 32-bit unsigned integer";
inline constexpr std::string_view EXPECTED_U64 = "a 64-bit unsigned integer";

// A buffered number beyond the float range is refused only once something reads it: this
// gives its refusal, and ok for every other value. Readers that look into buffered values
// themselves call it before they convert or describe a value.
Status check_number_range(const JsonValue& value);

// "unknown variant `x`, expected one of `a`, `b`" and friends.
Error unknown_variant_error(std::string_view given, std::span<const std::string_view> names);
Error missing_field_error(std::string_view name);
Error duplicate_field_error(std::string_view name);
Error invalid_length_error(std::size_t given, std::string_view expected);
// "struct X with N elements" (singular for one).
std::string with_elements(std::string_view expecting, std::size_t count);

// A tagged value split into its variant and what remained of it: an object of the other
// members, or an array of the elements after the tag.
struct TaggedParts {
  std::size_t variant = 0;
  JsonValue rest;
};

// Streaming reader over one JSON text.
class JsonReader {
 public:
  static constexpr bool kBuffered = false;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the next value (after whitespace); fails at the end of input or a stray byte.
  Status peek(JsonKind& kind);
  Status begin_object();
  // The next member's key, or has == false after the closing brace.
  Status next_key(bool& has, std::string& key);
  Status begin_array();
  // Whether another element follows, or has == false after the closing bracket.
  Status next_element(bool& has);

  Status read_null();
  Status read_bool(bool& out);
  Status read_uint(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_f64(double& out);
  Status read_string(std::string& out);
  Status skip_value();
  // Parses the next value into a buffered value.
  Status read_value(JsonValue& out);
  // Rule for a unit enumeration read directly: a name, or {"name":null}.
  Status read_unit_enum(std::span<const std::string_view> names, std::size_t& index);
  // Splits an internally tagged value (object with `tag_key` anywhere, or array with the tag
  // first); the tag must be a string here.
  Status read_tagged(std::string_view tag_key, std::string_view expecting,
                     std::span<const std::string_view> tags, TaggedParts& out);

  // After the top-level value only whitespace may follow.
  Status finish();

  // The error for a value of the wrong JSON type, describing the value found.
  Error invalid_type(std::string_view expected);
  Error array_too_long(std::size_t expected_count);
  // Adds the current position to an error raised while reading buffered members, unless the
  // error already names its place (a buffered number refused where it stood).
  Error locate(Error error) const;
  Error error(std::string message) const { return error_at(std::move(message), pos_); }

 private:
  Error error_at(std::string message, std::size_t pos) const;
  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }
  Status enter();
  Status next_item(char open, char close, std::string_view eof_message, bool& has);
  Status scan_number(std::string_view& token);
  Status scan_string_into(std::string& out);
  Status expect_literal(std::string_view word);
  Status read_value_at_depth(JsonValue& out);
  Status describe_next(std::string& description);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Reader over a buffered value with the same interface. Tags may also be variant indices
// here, and unit enumerations follow the buffered rule.
class ValueReader {
 public:
  static constexpr bool kBuffered = true;

  explicit ValueReader(const JsonValue& value) : current_(&value) {}

  Status peek(JsonKind& kind);
  Status begin_object();
  Status next_key(bool& has, std::string& key);
  Status begin_array();
  Status next_element(bool& has);

  Status read_null();
  Status read_bool(bool& out);
  Status read_uint(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_f64(double& out);
  Status read_string(std::string& out);
  Status skip_value();
  Status read_value(JsonValue& out);
  Status read_unit_enum(std::span<const std::string_view> names, std::size_t& index);
  Status read_tagged(std::string_view tag_key, std::string_view expecting,
                     std::span<const std::string_view> tags, TaggedParts& out);
  Status finish() { return ok_status(); }

  Error invalid_type(std::string_view expected);
  Error array_too_long(std::size_t expected_count);
  Error locate(Error error) const { return error; }
  Error error(std::string message) const { return Error(std::move(message)); }

 private:
  struct Frame {
    const JsonValue* container;
    std::size_t next;
  };
  // The current value, for a reader that converts or inspects it.
  Status take(const JsonValue*& value);
  // The current value, for skipping or copying it whatever it holds.
  Status take_any(const JsonValue*& value);

  const JsonValue* current_;
  std::vector<Frame> frames_;
};

// Describes a value for "invalid type" messages.
std::string describe_value(const JsonValue& value);

// ---- Primitive readers ------------------------------------------------------------------

// Declared first so that readers of nested standard containers find one another.
template <class R, std::size_t N>
Status read_json(R& r, std::array<double, N>& v);
template <class R, class T>
Status read_json(R& r, std::optional<T>& v);
template <class R, class T>
Status read_json(R& r, std::vector<T>& v);
template <class R, class K, class T>
Status read_json(R& r, std::map<K, T>& v);

template <class R>
Status read_json(R& r, bool& v) { return r.read_bool(v); }

template <class R>
Status read_json(R& r, std::uint64_t& v) { return r.read_uint(v, UINT64_MAX, EXPECTED_U64); }

template <class R>
Status read_json(R& r, std::uint32_t& v) {
  std::uint64_t wide = 0;
  BREVANE_TRY(r.read_uint(wide, UINT32_MAX, EXPECTED_U32));
  v = static_cast<std::uint32_t>(wide);
  return ok_status();
}

template <class R>
Status read_json(R& r, std::uint8_t& v) {
  std::uint64_t wide = 0;
  BREVANE_TRY(r.read_uint(wide, UINT8_MAX, EXPECTED_U8));
  v = static_cast<std::uint8_t>(wide);
  return ok_status();
}

template <class R>
Status read_json(R& r, double& v) { return r.read_f64(v); }

template <class R>
Status read_json(R& r, std::string& v) { return r.read_string(v); }

template <class R>
Status read_json(R& r, JsonValue& v) { return r.read_value(v); }

template <class R, std::size_t N>
Status read_json(R& r, std::array<double, N>& v) {
  static constexpr std::string_view kExpected =
      N == 3 ? std::string_view("an array of length 3") : std::string_view("an array of length 4");
  JsonKind kind{};
  BREVANE_TRY(r.peek(kind));
  if (kind != JsonKind::Array) return r.invalid_type(kExpected);
  BREVANE_TRY(r.begin_array());
  std::size_t i = 0;
  for (;; ++i) {
    bool has = false;
    BREVANE_TRY(r.next_element(has));
    if (!has) break;
    if (i >= N) return r.array_too_long(N);
    BREVANE_TRY(r.read_f64(v[i]));
  }
  if (i < N) return r.locate(invalid_length_error(i, kExpected));
  return ok_status();
}

template <class R, class T>
Status read_json(R& r, std::optional<T>& v) {
  JsonKind kind{};
  BREVANE_TRY(r.peek(kind));
  if (kind == JsonKind::Null) {
    v.reset();
    return r.read_null();
  }
  T value{};
  BREVANE_TRY(read_json(r, value));
  v = std::move(value);
  return ok_status();
}

template <class R, class T>
Status read_json(R& r, std::vector<T>& v) {
  JsonKind kind{};
  BREVANE_TRY(r.peek(kind));
  if (kind != JsonKind::Array) return r.invalid_type("a sequence");
  BREVANE_TRY(r.begin_array());
  v.clear();
  for (;;) {
    bool has = false;
    BREVANE_TRY(r.next_element(has));
    if (!has) return ok_status();
    T& item = v.emplace_back();
    BREVANE_TRY(read_json(r, item));
  }
}

// Reads a map key given as text: names as they are, numbers as canonical decimal digits.
Status parse_map_key(std::string_view text, std::string& out);
Status parse_map_key(std::string_view text, std::uint64_t& out);

template <class R, class K, class T>
Status read_json(R& r, std::map<K, T>& v) {
  JsonKind kind{};
  BREVANE_TRY(r.peek(kind));
  if (kind != JsonKind::Object) return r.invalid_type("a map");
  BREVANE_TRY(r.begin_object());
  v.clear();
  std::string key_text;
  for (;;) {
    bool has = false;
    BREVANE_TRY(r.next_key(has, key_text));
    if (!has) return ok_status();
    K key{};
    if (Status s = parse_map_key(key_text, key); !s.ok()) return r.locate(std::move(s).error());
    auto [it, inserted] = v.try_emplace(std::move(key));
    if (!inserted) return r.error("duplicate key `" + key_text + "`");
    BREVANE_TRY(read_json(r, it->second));
  }
}

// ---- Records ----------------------------------------------------------------------------
//
// A record's header only declares its `read_json`; the module's .cpp defines it and
// instantiates it for JsonReader and ValueReader. A reader tree is large, and defined inline it
// was compiled again in every file that read the record or anything holding it.

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One declared member of a record. The target already holds the member's default.
template <class T>
struct Field {
  std::string_view name;
  T* target;
  bool missing_ok_in_object;  // defaulted, or optional (absent)
  bool missing_ok_in_array;   // only a stated default
};

// A member that must be given (an optional one may still be left out of the object form).
template <class T>
Field<T> required(std::string_view name, T& target) {
  return {name, &target, is_optional<T>::value, false};
}

// A member with a stated default: the target's current value when it is not given.
template <class T>
Field<T> defaulted(std::string_view name, T& target) {
  return {name, &target, true, true};
}

namespace detail {

template <class R, class Tuple, std::size_t... I>
Status read_named_member(R& r, std::string_view key, Tuple& fields, std::uint64_t& seen, bool& matched,
                         std::index_sequence<I...>) {
  Status status;
  auto try_one = [&](auto& field, std::size_t index) {
    if (matched || key != field.name) return;
    matched = true;
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) {
      status = r.error("duplicate field `" + std::string(field.name) + "`");
      return;
    }
    seen |= bit;
    status = read_json(r, *field.target);
  };
  (try_one(std::get<I>(fields), I), ...);
  return status;
}

template <class R, class Tuple, std::size_t... I>
Status read_positional_member(R& r, Tuple& fields, std::size_t position, std::index_sequence<I...>) {
  Status status;
  ((position == I ? (void)(status = read_json(r, *std::get<I>(fields).target)) : (void)0), ...);
  return status;
}

}  // namespace detail

// Reads a record from its object form or its array form. `expecting` is "struct Name" (or
// "struct variant Enum::Name"), the text that refusals name.
template <class R, class... Ts>
Status read_record(R& r, std::string_view expecting, Field<Ts>... field_list) {
  constexpr std::size_t N = sizeof...(Ts);
  static_assert(N <= 64, "a record has at most 64 members");
  auto fields = std::make_tuple(field_list...);
  const std::array<std::string_view, N> names{field_list.name...};
  const std::array<bool, N> object_ok{field_list.missing_ok_in_object...};
  const std::array<bool, N> array_ok{field_list.missing_ok_in_array...};

  JsonKind kind{};
  BREVANE_TRY(r.peek(kind));
  if (kind == JsonKind::Object) {
    BREVANE_TRY(r.begin_object());
    std::uint64_t seen = 0;
    std::string key;
    for (;;) {
      bool has = false;
      BREVANE_TRY(r.next_key(has, key));
      if (!has) break;
      bool matched = false;
      BREVANE_TRY(detail::read_named_member(r, key, fields, seen, matched, std::index_sequence_for<Ts...>{}));
      if (!matched) BREVANE_TRY(r.skip_value());
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && !object_ok[i]) {
        return r.locate(missing_field_error(names[i]));
      }
    }
    return ok_status();
  }
  if (kind == JsonKind::Array) {
    BREVANE_TRY(r.begin_array());
    for (std::size_t i = 0; i < N; ++i) {
      bool has = false;
      BREVANE_TRY(r.next_element(has));
      if (!has) {
        for (std::size_t j = i; j < N; ++j) {
          if (!array_ok[j]) return r.locate(invalid_length_error(j, with_elements(expecting, N)));
        }
        return ok_status();
      }
      BREVANE_TRY(detail::read_positional_member(r, fields, i, std::index_sequence_for<Ts...>{}));
    }
    bool more = false;
    BREVANE_TRY(r.next_element(more));
    if (more) return r.array_too_long(N);
    return ok_status();
  }
  return r.invalid_type(expecting);
}

// The members of a variant without members: an object's members are ignored; an array must
// hold nothing after the tag.
Status read_unit_variant(const JsonValue& rest);

// Reads what remained of a tagged value through `read`, a function of a ValueReader; errors
// get the outer reader's position.
template <class R, class F>
Status read_rest(R& r, const JsonValue& rest, F&& read) {
  ValueReader inner(rest);
  Status status = read(inner);
  if (!status.ok()) return r.locate(std::move(status).error());
  return status;
}

// Reads a unit enumeration into an enum whose values are the indices of `names`.
template <class R, class E>
Status read_enum(R& r, std::span<const std::string_view> names, E& out) {
  std::size_t index = 0;
  BREVANE_TRY(r.read_unit_enum(names, index));
  out = static_cast<E>(index);
  return ok_status();
}

// ---- Whole documents ----------------------------------------------------------------------

// Reads exactly one value of type T from a whole text, allowing only surrounding whitespace.
template <class T>
Result<T> read_document(std::string_view text) {
  JsonReader r(text);
  T value{};
  BREVANE_TRY(read_json(r, value));
  BREVANE_TRY(r.finish());
  return value;
}

// Reads one value of type T from a buffered value.
template <class T>
Result<T> read_buffered(const JsonValue& value) {
  ValueReader r(value);
  T result{};
  BREVANE_TRY(read_json(r, result));
  return result;
}

}  // namespace brevane_protocol
