// The server-only piloting state of a stored pilot: the warp leg being flown, the latest manual
// piloting input and the latest on-foot input. Never sent to a client.
#pragma once

#include <cstdint>

#include "json_reader.hpp"
#include "json_writer.hpp"

namespace brevane_server {

// The leg of the warp the ship is flying.
struct WarpPath {
  brevane_protocol::Vec3 source{};  // where the warp began
  brevane_protocol::Vec3 target{};  // the destination's berth point
  std::uint64_t started_ms = 0;

  friend bool operator==(const WarpPath&, const WarpPath&) = default;
};

// Thrust and turn demands along and about the ship's own axes, each within -1..1.
struct ControlInput {
  brevane_protocol::Vec3 translation{};
  brevane_protocol::Vec3 rotation{};
  std::uint64_t expires_at_ms = 0;

  friend bool operator==(const ControlInput&, const ControlInput&) = default;
};

// Walking demands as fractions of walking speed and turn rate, each within -1..1.
struct WalkInput {
  double forward = 0.0;
  double strafe = 0.0;
  double turn = 0.0;
  std::uint64_t accepted_ms = 0;

  friend bool operator==(const WalkInput&, const WalkInput&) = default;
};

void write_json(brevane_protocol::JsonWriter& w, const WarpPath& v);
void write_json(brevane_protocol::JsonWriter& w, const ControlInput& v);
void write_json(brevane_protocol::JsonWriter& w, const WalkInput& v);

// Every member is required, in both the object and the array form.
template <class R>
brevane_protocol::Status read_json(R& r, WarpPath& v);

template <class R>
brevane_protocol::Status read_json(R& r, ControlInput& v);

template <class R>
brevane_protocol::Status read_json(R& r, WalkInput& v);

}  // namespace brevane_server
