// Strict UTF-8 validation, shared by the JSON reader, the client and the verifier: overlong
// forms, surrogates and code points above U+10FFFF are refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevane_protocol {

// Length of the valid UTF-8 sequence starting at text[pos] (a non-ASCII lead byte), or 0
// when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Whether every byte of `text` belongs to a valid UTF-8 sequence.
bool is_valid_utf8(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD, one per maximal invalid part (the
// lead byte and the continuation bytes that still fitted a valid sequence).
std::string utf8_lossy(std::string_view text);

}  // namespace brevane_protocol
