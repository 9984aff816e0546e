// The server under load: started as a child process on loopback with its own database, and
// what the kernel counts for it (CPU time, page faults, resident memory).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace brevane_loadgen {

// CPU time and minor page faults of a process so far.
struct ProcessUsage {
  double cpu_seconds = 0;
  std::uint64_t minor_faults = 0;
};

class ServerProcess {
 public:
  // Starts `binary` on 127.0.0.1:0 with the database at `db`, its standard error going to
  // `log`, and waits for the address it listens on.
  static brevane_protocol::Result<ServerProcess> start(const std::string& binary, const std::string& db,
                                                       const std::string& log);

  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&&) = delete;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Stops the server (SIGTERM) and waits for it.
  ~ServerProcess();

  const std::string& address() const { return address_; }

  brevane_protocol::Result<ProcessUsage> usage() const;
  // The peak resident set since start or since the last reset_peak_rss(), in KiB.
  brevane_protocol::Result<std::uint64_t> peak_rss_kib() const;
  brevane_protocol::Status reset_peak_rss() const;
  // The server's threads now: main, tick and one per live connection.
  brevane_protocol::Result<std::uint64_t> threads() const;

 private:
  brevane_protocol::Result<std::uint64_t> status_field(std::string_view name) const;

  ServerProcess(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}

  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace brevane_loadgen
