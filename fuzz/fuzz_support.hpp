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

// write(read(write(v))) == write(v), and the value read back equals v. The first write of a
// value read from arbitrary text may differ from that text (a float's last digit moves once:
// the float reader is not exactly rounded), so the text compared is the written one.
template <class T, class Read, class Write>
void check_round_trip(const T& value, Read read, Write write) {
  const std::string text = write(value);
  auto again = read(text);
  if (!again.ok()) fail("written text is refused: " + again.error().message(), text);
  require(*again == value, "value read back differs", text);
  const std::string rewritten = write(*again);
  require(rewritten == text, "text written again differs", text + "\n" + rewritten);
}

}  // namespace brevane_fuzz
