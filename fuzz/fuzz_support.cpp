#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>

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

}  // namespace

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
