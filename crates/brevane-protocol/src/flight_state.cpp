/*
 * Writes a FlightState as one JSON object and reads it back, either through the named entry points
 * or through the read_json template instantiated for both reader types. The writer's key order
 * matches the reader's list.
 */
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

// A fresh FlightState is filled and returned only when read_json succeeds.
Result<FlightState> read_flight_state_json(JsonReader& r) {
  FlightState flight;
  BREVANE_TRY(read_json(r, flight));
  return flight;
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, FlightState& v) {
  // Reset so that each defaulted key missing from the input (acceleration, orientation,
  // angular_velocity, warp) keeps FlightState's own default instead of a stale value.
  v = FlightState{};
  return read_record(r, "struct FlightState", defaulted("acceleration", v.acceleration),
                     required("position", v.position), required("velocity", v.velocity),
                     required("heading", v.heading), defaulted("orientation", v.orientation),
                     defaulted("angular_velocity", v.angular_velocity), required("mode", v.mode),
                     required("updated_at_ms", v.updated_at_ms), defaulted("warp", v.warp));
}
template Status read_json(JsonReader&, FlightState&);
template Status read_json(ValueReader&, FlightState&);

}  // namespace brevane_protocol
