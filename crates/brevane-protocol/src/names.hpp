// The one spelling rule of pilot and corporation names, which the server enforces, the ledger
// verifier checks and the client applies before it connects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace brevane_protocol {

inline constexpr std::size_t MAX_NAME_BYTES = 24;

// An ASCII letter or digit, "_" or "-".
constexpr bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// 1 to MAX_NAME_BYTES name characters.
constexpr bool is_valid_name(std::string_view name) {
  return !name.empty() && name.size() <= MAX_NAME_BYTES && std::all_of(name.begin(), name.end(), is_name_character);
}

}  // namespace brevane_protocol
