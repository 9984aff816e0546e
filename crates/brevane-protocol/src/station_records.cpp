#include "station_records.hpp"

namespace brevane_protocol {

void write_json(JsonWriter& w, const StationAvatar& v) {
  w.begin_object();
  w.member("onboard_interior", v.onboard_interior);
  w.member("interior_deck", v.interior_deck);
  w.member("jump_started_ms", v.jump_started_ms);
  w.member("seated", v.seated);
  w.member("position", v.position);
  w.member("heading", v.heading);
  w.member("moving", v.moving);
  w.member("updated_at_ms", v.updated_at_ms);
  w.end_object();
}

void write_json(JsonWriter& w, const SurfaceState& v) {
  w.begin_object();
  w.member("planet_id", v.planet_id);
  w.member("altitude_m", v.altitude_m);
  w.member("ground_clearance_m", v.ground_clearance_m);
  w.member("grounded", v.grounded);
  w.end_object();
}

}  // namespace brevane_protocol
