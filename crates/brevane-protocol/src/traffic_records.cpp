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

}  // namespace brevane_protocol
