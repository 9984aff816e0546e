// The non-player ships that shuttle near every station on a fixed loop. They are computed
// from the clock alone, never stored, and touch nothing else in the world.
#pragma once

#include <cstdint>
#include <vector>

#include "traffic_records.hpp"

namespace brevane_server::traffic {

// Length of one round trip of every actor, in milliseconds.
inline constexpr std::uint64_t LOOP_MS = 420000;

// Three actors per star system in catalog order, slots 1 to 3 each, at `now_ms`.
std::vector<brevane_protocol::TrafficActor> actors(std::uint64_t now_ms);

}  // namespace brevane_server::traffic
