// A parsed JSON value kept for later reading: the members of a tagged object are buffered
// because the tag may come last. Numbers keep their validated token text so that every
// conversion rule applies to them exactly as to text, and only when they are read: a member
// that is skipped is accepted whatever its value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brevane_protocol {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  std::string text;               // a number's token or a string's decoded bytes
  std::vector<JsonValue> items;   // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to items
  // For a number beyond the float range: the refusal that reading it gives, already naming
  // the place in the text where the number stood. Empty for every other value.
  std::string refusal;

  static JsonValue object() {
    JsonValue v;
    v.kind = JsonKind::Object;
    return v;
  }
  static JsonValue array() {
    JsonValue v;
    v.kind = JsonKind::Array;
    return v;
  }
};

}  // namespace brevane_protocol
