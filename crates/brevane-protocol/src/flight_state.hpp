// The motion of one ship: where it is, how it moves and turns, what its flight control is
// doing and, during a warp, the planned trajectory.
#pragma once

#include <cstdint>
#include <optional>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "navigation.hpp"
#include "warp.hpp"

namespace brevane_protocol {

struct FlightState {
  Vec3 acceleration{};
  Vec3 position{};
  Vec3 velocity{};
  // A unit vector; (1, 0, 0) for a new flight.
  Vec3 heading{1.0, 0.0, 0.0};
  // A unit quaternion (x, y, z, w); the identity for a new flight.
  Quat orientation{0.0, 0.0, 0.0, 1.0};
  Vec3 angular_velocity{};
  NavigationMode mode;
  std::uint64_t updated_at_ms = 0;
  // Set while a warp is under way.
  std::optional<WarpTrajectory> warp;

  friend bool operator==(const FlightState&, const FlightState&) = default;
};

void write_json(JsonWriter& w, const FlightState& v);

// A flight stored without acceleration, orientation, rate of turn or warp reads as at rest
// in those respects: zero vectors, the identity orientation, no warp.
template <class R>
Status read_json(R& r, FlightState& v);

Status write_flight_state_json(ByteSink& sink, const FlightState& flight);
Result<FlightState> read_flight_state_json(JsonReader& r);

}  // namespace brevane_protocol
