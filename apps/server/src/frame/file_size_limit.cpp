#include "frame/file_size_limit.hpp"

#include <sys/resource.h>

namespace brevane_server {

std::optional<std::uint64_t> file_size_limit() {
  rlimit limit{};
  // getrlimit fails only for a bad resource or address, neither of which this call can pass.
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace brevane_server
