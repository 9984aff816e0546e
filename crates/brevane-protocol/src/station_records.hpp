// Where a pilot is beyond its ship's position: on foot in the station hangar or a ship's
// interior (`StationAvatar`), or flying near the planet's surface (`SurfaceState`).
#pragma once

#include <cstdint>
#include <optional>

#include "json_reader.hpp"
#include "json_writer.hpp"

namespace brevane_protocol {

struct StationAvatar {
  bool onboard_interior = false;
  std::uint8_t interior_deck = 1;
  // Present while a jump is running.
  std::optional<std::uint64_t> jump_started_ms;
  bool seated = false;
  // x and z on the floor, y the height above it.
  Vec3 position{};
  double heading = 0.0;
  bool moving = false;
  std::uint64_t updated_at_ms = 0;

  friend bool operator==(const StationAvatar&, const StationAvatar&) = default;
};

struct SurfaceState {
  std::uint64_t planet_id = 0;
  double altitude_m = 0.0;
  double ground_clearance_m = 0.0;
  bool grounded = false;

  friend bool operator==(const SurfaceState&, const SurfaceState&) = default;
};

void write_json(JsonWriter& w, const StationAvatar& v);
void write_json(JsonWriter& w, const SurfaceState& v);

// The readers take the values as stored; the station and surface modules validate them.
template <class R>
Status read_json(R& r, StationAvatar& v);

template <class R>
Status read_json(R& r, SurfaceState& v);

}  // namespace brevane_protocol
