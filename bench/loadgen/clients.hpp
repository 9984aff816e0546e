// Clients that load the server over its line protocol: each logs in as a pilot of its own and
// repeats place_sell, snapshot, cancel_sell until the phase ends, timing every request.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "result.hpp"

namespace brevane_loadgen {

enum class Command : std::size_t { place_sell, snapshot, cancel_sell };
inline constexpr std::size_t kCommandKinds = 3;

// What one client got done in a phase.
struct ClientRecord {
  std::vector<double> latency_ms;                  // every answered request, in order
  std::vector<Command> commands;                   // the command of each
  std::array<std::uint64_t, kCommandKinds> ok{};   // successful replies per command
  std::uint64_t refused = 0;                       // replies with ok false
  std::string first_refusal;
  std::string failure;                             // the connection broke: why
  double last_answer_s = 0;                        // its last timed answer, from the start
};

struct Phase {
  double seconds = 0;  // from the common start to the last timed answer of any client
  std::vector<ClientRecord> clients;
};

// Runs `clients` clients at once for about `duration`, client i as pilot i; all log in before
// the clock starts. An order still open at the end is cancelled untimed.
brevane_protocol::Result<Phase> run_phase(const std::string& address, std::size_t clients,
                                          std::chrono::milliseconds duration);

}  // namespace brevane_loadgen
