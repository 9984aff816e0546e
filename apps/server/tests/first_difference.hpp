// Says briefly where two long texts (world documents, exports, help pages) part, so that a
// failed comparison prints one line instead of both texts whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace brevane_testing {

// Up to `width` bytes of `text` from `at`, escaped so that the excerpt stays on one line.
inline std::string excerpt(std::string_view text, std::size_t at, std::size_t width = 40) {
  std::string out = "\"";
  for (char c : text.substr(std::min(at, text.size()), width)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  out += at + width < text.size() ? "\"..." : "\"";
  return out;
}

// "first difference at byte N (line L): got "...", expected "..."", each excerpt starting a
// few bytes before the difference; "the texts are equal" when they are.
inline std::string first_difference(std::string_view actual, std::string_view expected) {
  const auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(parted.first - actual.begin());
  if (at == actual.size() && at == expected.size()) return "the texts are equal";
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(actual.begin(), parted.first, '\n'));
  const std::size_t from = at < 20 ? 0 : at - 20;
  return "first difference at byte " + std::to_string(at) + " (line " + std::to_string(line) +
         ") of " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
         " bytes: got " + excerpt(actual, from) + ", expected " + excerpt(expected, from);
}

}  // namespace brevane_testing
