/*
 * Serializes warp paths, control inputs and walk inputs as JSON objects through JsonWriter. Each
 * field is written under a fixed key in member order, with begin_object and end_object bracketing
 * the members, so these key names form what readers of the JSON see.
 */
#include "motion_records.hpp"

namespace brevane_server {

using brevane_protocol::JsonWriter;

void write_json(JsonWriter& w, const WarpPath& v) {
  w.begin_object();
  w.member("source", v.source);
  w.member("target", v.target);
  w.member("started_ms", v.started_ms);
  w.end_object();
}

void write_json(JsonWriter& w, const ControlInput& v) {
  w.begin_object();
  w.member("translation", v.translation);
  w.member("rotation", v.rotation);
  w.member("expires_at_ms", v.expires_at_ms);
  w.end_object();
}

void write_json(JsonWriter& w, const WalkInput& v) {
  w.begin_object();
  w.member("forward", v.forward);
  w.member("strafe", v.strafe);
  w.member("turn", v.turn);
  w.member("accepted_ms", v.accepted_ms);
  w.end_object();
}

}  // namespace brevane_server
