/*
 * Decodes single UTF-8 sequences strictly, then uses that to check a whole string and to make a
 * lossy copy. utf8_sequence_length is the one decoder. is_valid_utf8 steps through text by its
 * results. utf8_lossy copies each valid sequence and swaps each invalid stretch, as sized by
 * maximal_invalid_part, for one U+FFFD.
 */
#include "utf8.hpp"

#include <cstdint>

namespace brevane_protocol {

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  std::uint32_t lowest = 0;
  std::uint32_t code = 0;
  // Leads C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF.
  // Continuation bytes 80 to BF used as leads also return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, lowest = 0x80, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, lowest = 0x800, code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, lowest = 0x10000, code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - pos < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0u) != 0x80u) return 0;
    code = (code << 6) | (next & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is overlong. ED A0 80 gives 0xD800, a surrogate. F4
  // 90 80 80 gives 0x110000, which is too high.
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

namespace {

// The bytes that one replacement character stands for at an invalid sequence at text[pos]:
// the lead byte and the continuation bytes that could still have led to a valid sequence.
std::size_t maximal_invalid_part(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte's range narrows, to the values that can still end valid. For E2 82 41
    // the loop stops at 41 with i = 2, so two bytes become one U+FFFD and 41 is copied next.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return i;
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (byte(i) < lo || byte(i) > hi) return i;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    if (static_cast<unsigned char>(text[pos]) >= 0x80) length = utf8_sequence_length(text, pos);
    if (length != 0) {
      out.append(text.substr(pos, length));
      pos += length;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += maximal_invalid_part(text, pos);
    }
  }
  return out;
}

}  // namespace brevane_protocol
