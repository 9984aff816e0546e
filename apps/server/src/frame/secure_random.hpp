// Bytes from the operating system's secure random source, for resume tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "result.hpp"

namespace brevane_server {

brevane_protocol::Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t count);

}  // namespace brevane_server
