// What every fuzz target checks beside "no crash": a refusal names its place in the text, and
// what was read writes a text that reads back to the same value and the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace brevane_fuzz {

// Ends the run as a crash, so that libFuzzer keeps the input.
[[noreturn]] void fail(std::string_view what, std::string_view detail);

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether `message` ends in " at line L column C" naming a byte of `text` or the place just
// past the end of its line.
bool names_place_in(std::string_view message, std::string_view text);

// A refusal of text must say where in the text it was found.
template <class T>
void check_refusal(const brevane_protocol::Result<T>& result, std::string_view text) {
  if (result.ok()) return;
  const std::string& message = result.error().message();
  require(names_place_in(message, text), "refusal does not name its place", message);
}

// Whether two written texts differ at most in float tokens (numbers with a fraction or an
// exponent), each by at most two units in the last place; names, integers, strings and shape
// must be the same.
bool same_but_floats(std::string_view a, std::string_view b);

// What was read writes a text that reads back and writes the same text again. The float
// reader is not exactly rounded by design: a float whose shortest digits do not convert back
// to it moves by a unit or two in the last place on every round, and may go on moving (or
// swing between two neighbours). So when the value read back differs, only its floats may
// differ, and only that much.
template <class T, class Read, class Write>
void check_round_trip(const T& value, Read read, Write write) {
  const std::string text = write(value);
  auto again = read(text);
  if (!again.ok()) fail("written text is refused: " + again.error().message(), text);
  const std::string rewritten = write(*again);
  if (*again == value) {
    require(rewritten == text, "text written again differs", text + "\n" + rewritten);
    return;
  }
  require(rewritten != text, "value read back differs but writes the same text", text);
  require(same_but_floats(text, rewritten), "value read back differs beyond its floats' last digits",
          text + "\n" + rewritten);
}

}  // namespace brevane_fuzz
