#include "flight_state.hpp"

namespace brevane_protocol {

void write_json(JsonWriter& w, const FlightState& v) {
  w.begin_object();
  w.member("acceleration", v.acceleration);
  w.member("position", v.position);
  w.member("velocity", v.velocity);
  w.member("heading", v.heading);
  w.member("orientation", v.orientation);
  w.member("angular_velocity", v.angular_velocity);
  w.member("mode", v.mode);
  w.member("updated_at_ms", v.updated_at_ms);
  w.member("warp", v.warp);
  w.end_object();
}

Status write_flight_state_json(ByteSink& sink, const FlightState& flight) {
  return write_json_to(sink, flight);
}

Result<FlightState> read_flight_state_json(JsonReader& r) {
  FlightState flight;
  BREVANE_TRY(read_json(r, flight));
  return flight;
}

}  // namespace brevane_protocol
