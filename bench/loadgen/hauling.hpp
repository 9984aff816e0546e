// The hauling-job load: a seeded world whose workers all granted one controller their ships,
// N jobs started by that controller, and what a player meets meanwhile: a snapshot's latency
// every 0.2 s, the tick's real rate, and the server's CPU per job and tick.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "result.hpp"

namespace brevane_loadgen {

struct HaulingOptions {
  std::vector<std::size_t> pilots = {100, 1000};
  std::vector<std::size_t> jobs = {0, 20, 100};
  double warmup_seconds = 30;  // jobs undock, warp and begin to mine before anything is timed
  double seconds = 20;         // snapshots every 0.2 s
  double tick_seconds = 5;     // back-to-back snapshots that count the ticks
  std::string server;
  std::string dir;             // where the databases and logs go
};

brevane_protocol::Status run_hauling(const HaulingOptions& options);

}  // namespace brevane_loadgen
