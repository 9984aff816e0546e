// The file size limit in force for this process (RLIMIT_FSIZE): no write of its may reach past it,
// and an operator may change it while the process runs (`prlimit --pid`).
#pragma once

#include <cstdint>
#include <optional>

namespace brevane_server {

// The soft limit in bytes as it stands now; none when there is none. One system call: cheap
// enough for each tick, not for each command.
std::optional<std::uint64_t> file_size_limit();

}  // namespace brevane_server
