#include "fuzz_support.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brevane_fuzz {

namespace {

// Strips a positive decimal number from the end of `text` into `out`.
bool take_number(std::string_view& text, std::size_t& out) {
  std::size_t digits = 0;
  while (digits < text.size() && digits < 18 && text[text.size() - 1 - digits] >= '0' &&
         text[text.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || text[text.size() - digits] == '0') return false;
  out = 0;
  for (char c : text.substr(text.size() - digits)) out = out * 10 + static_cast<std::size_t>(c - '0');
  text.remove_suffix(digits);
  return true;
}

bool take_word(std::string_view& text, std::string_view word) {
  if (!text.ends_with(word)) return false;
  text.remove_suffix(word.size());
  return true;
}

// The length of line `line` (1-based) of `text` without its line break; false past the end.
bool line_length(std::string_view text, std::size_t line, std::size_t& length) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < line; ++i) {
    const std::size_t next = text.find('\n', start);
    if (next == std::string_view::npos) return false;
    start = next + 1;
  }
  const std::size_t end = text.find('\n', start);
  length = (end == std::string_view::npos ? text.size() : end) - start;
  return true;
}

// The token at `at` when it is a number, else empty. Only called outside strings.
std::string_view number_at(std::string_view text, std::size_t at) {
  if (text[at] != '-' && (text[at] < '0' || text[at] > '9')) return {};
  std::size_t end = at;
  while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
  return text.substr(at, end - at);
}

bool is_float_token(std::string_view token) { return token.find_first_of(".eE") != std::string_view::npos; }

// Two written floats at most two units in the last place apart. Written floats are shortest
// round-trip digits, which an exactly rounded reader turns back into the very same double.
bool close_floats(std::string_view x, std::string_view y) {
  double a = 0;
  double b = 0;
  if (std::from_chars(x.data(), x.data() + x.size(), a).ec != std::errc() ||
      std::from_chars(y.data(), y.data() + y.size(), b).ec != std::errc() || std::signbit(a) != std::signbit(b)) {
    return false;
  }
  const auto ordinal = [](double v) {
    std::int64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
  };
  const std::int64_t distance = ordinal(a) - ordinal(b);
  return distance >= -2 && distance <= 2;
}

}  // namespace

bool same_but_floats(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  bool in_string = false;
  while (i < a.size() && j < b.size()) {
    if (!in_string) {
      const std::string_view x = number_at(a, i);
      const std::string_view y = number_at(b, j);
      if (!x.empty() || !y.empty()) {
        if (x != y && !(is_float_token(x) && is_float_token(y) && close_floats(x, y))) return false;
        i += x.size();
        j += y.size();
        continue;
      }
    }
    if (a[i] != b[j]) return false;
    if (a[i] == '"') in_string = !in_string;
    // Inside a string a backslash escapes the next byte, which is then copied as it is.
    if (in_string && a[i] == '\\' && i + 1 < a.size() && j + 1 < b.size()) {
      if (a[i + 1] != b[j + 1]) return false;
      ++i;
      ++j;
    }
    ++i;
    ++j;
  }
  return i == a.size() && j == b.size();
}

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "PROPERTY FAILED: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool names_place_in(std::string_view message, std::string_view text) {
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t length = 0;
  return take_number(message, column) && take_word(message, " column ") && take_number(message, line) &&
         take_word(message, " at line ") && line_length(text, line, length) && column <= length + 1;
}

}  // namespace brevane_fuzz
