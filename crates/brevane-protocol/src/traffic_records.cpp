/*
 * Writes a TrafficActor as a JSON object of its eight fields, with role and phase as names, and
 * reads it back with every field required.
 */
#include "traffic_records.hpp"

namespace brevane_protocol {

void write_json(JsonWriter& w, const TrafficActor& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("system_id", v.system_id);
  w.member("role", v.role);
  w.member("ship_class", v.ship_class);
  w.member("position", v.position);
  w.member("velocity", v.velocity);
  w.member("heading", v.heading);
  w.member("phase", v.phase);
  w.end_object();
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, TrafficActor& v) {
  // Reset first so fields from an earlier value never survive into this one; none is defaulted, so
  // an object missing any field fails.
  v = TrafficActor{};
  return read_record(r, "struct TrafficActor", required("id", v.id), required("system_id", v.system_id),
                     required("role", v.role), required("ship_class", v.ship_class),
                     required("position", v.position), required("velocity", v.velocity),
                     required("heading", v.heading), required("phase", v.phase));
}
// Only these two reader types are instantiated for other files to call.
template Status read_json(JsonReader&, TrafficActor&);
template Status read_json(ValueReader&, TrafficActor&);

}  // namespace brevane_protocol
