// The JSON value reader with its depth limit, which tagged records and the line tests use.
// Beside the round trip, its verdict is compared with RapidJSON's strict reader: the two
// accept the same texts and decode the same strings, except where this one's rules are its own
// (the depth limit; numbers beyond the float range, which only a reader of them refuses; a
// lone trailing surrogate escape, which RapidJSON 1.1 lets through as bytes that are no UTF-8).
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "fuzz_support.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"

namespace {

using brevane_protocol::JsonKind;
using brevane_protocol::JsonValue;
using brevane_protocol::JsonWriter;

// Numbers keep the token they were read from, so the value's own text is written back.
void write_value(JsonWriter& w, const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::Null: w.null(); return;
    case JsonKind::Bool: w.boolean(v.boolean); return;
    case JsonKind::Number: w.raw_value(v.text); return;
    case JsonKind::String: w.string(v.text); return;
    case JsonKind::Array:
      w.begin_array();
      for (const JsonValue& item : v.items) write_value(w, item);
      w.end_array();
      return;
    case JsonKind::Object:
      w.begin_object();
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        w.key(v.keys[i]);
        write_value(w, v.items[i]);
      }
      w.end_object();
      return;
  }
}

std::string text_of(const JsonValue& v) {
  std::string out;
  JsonWriter w(out);
  write_value(w, v);
  return out;
}

bool same_value(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text || a.keys != b.keys ||
      a.refusal.empty() != b.refusal.empty() || a.items.size() != b.items.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!same_value(a.items[i], b.items[i])) return false;
  }
  return true;
}

// Same shape, same strings and keys; numbers are only checked to be numbers.
bool same_as_rapidjson(const JsonValue& ours, const rapidjson::Value& theirs) {
  switch (ours.kind) {
    case JsonKind::Null: return theirs.IsNull();
    case JsonKind::Bool: return theirs.IsBool() && theirs.GetBool() == ours.boolean;
    case JsonKind::Number: return theirs.IsNumber();
    case JsonKind::String:
      return theirs.IsString() && std::string_view(theirs.GetString(), theirs.GetStringLength()) == ours.text;
    case JsonKind::Array: {
      if (!theirs.IsArray() || theirs.Size() != ours.items.size()) return false;
      for (rapidjson::SizeType i = 0; i < theirs.Size(); ++i) {
        if (!same_as_rapidjson(ours.items[i], theirs[i])) return false;
      }
      return true;
    }
    case JsonKind::Object: {
      if (!theirs.IsObject() || theirs.MemberCount() != ours.items.size()) return false;
      std::size_t i = 0;
      for (auto it = theirs.MemberBegin(); it != theirs.MemberEnd(); ++it, ++i) {
        const std::string_view key(it->name.GetString(), it->name.GetStringLength());
        if (key != ours.keys[i] || !same_as_rapidjson(ours.items[i], it->value)) return false;
      }
      return true;
    }
  }
  return false;
}

void compare_with_rapidjson(std::string_view text, const brevane_protocol::Result<JsonValue>& ours) {
  // RapidJSON takes a zero byte outside a string for the end of the text, and skips each of
  // the byte order mark's bytes at the start on its own; no verdict then.
  if (text.find('\0') != std::string_view::npos) return;
  if (!text.empty() && std::string_view("\xef\xbb\xbf").find(text[0]) != std::string_view::npos) return;
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  rapidjson::Document theirs;
  theirs.Parse<kFlags>(text.data(), text.size());
  const bool accepted = !theirs.HasParseError();
  if (!ours.ok()) {
    const std::string& message = ours.error().message();
    if (message.starts_with("recursion limit exceeded") || message.starts_with("lone leading surrogate")) return;
    brevane_fuzz::require(!accepted, "refused where RapidJSON accepts: " + message, text);
    return;
  }
  if (!accepted && theirs.GetParseError() == rapidjson::kParseErrorNumberTooBig) return;
  brevane_fuzz::require(accepted,
                        std::string("accepted where RapidJSON refuses: ") +
                            rapidjson::GetParseError_En(theirs.GetParseError()),
                        text);
  brevane_fuzz::require(same_as_rapidjson(*ours, theirs), "read differently from RapidJSON", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = brevane_fuzz::as_text(data, size);
  const auto value = brevane_protocol::read_document<JsonValue>(text);
  brevane_fuzz::check_refusal(value, text);
  compare_with_rapidjson(text, value);
  if (!value.ok()) return 0;
  const std::string written = text_of(*value);
  const auto again = brevane_protocol::read_document<JsonValue>(written);
  if (!again.ok()) brevane_fuzz::fail("written text is refused: " + again.error().message(), written);
  brevane_fuzz::require(same_value(*again, *value), "value read back differs", written);
  brevane_fuzz::require(text_of(*again) == written, "text written again differs", written);
  return 0;
}
