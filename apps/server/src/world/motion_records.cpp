/*
 * Writes and reads the server-only motion records as JSON. Each writer emits members in
 * declaration order, under the names its reader expects. Each reader resets the record to its
 * defaults and has read_record require every member. The readers are templates over the reader
 * type, explicitly instantiated for JsonReader and ValueReader, so no other reader type has a
 * definition to link against.
 */
#include "world/motion_records.hpp"

namespace brevane_server {

using brevane_protocol::JsonWriter;

// These member names must stay in step with those in read_json below, or written records no longer
// read back.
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

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
brevane_protocol::Status read_json(R& r, WarpPath& v) {
  using brevane_protocol::required;
  // Reset first, so a read fills a default record rather than layering onto an earlier value.
  v = WarpPath{};
  return brevane_protocol::read_record(r, "struct WarpPath", required("source", v.source),
                                       required("target", v.target), required("started_ms", v.started_ms));
}
// Only these two instantiations exist, since the header declares the template without a body.
template brevane_protocol::Status read_json(brevane_protocol::JsonReader&, WarpPath&);
template brevane_protocol::Status read_json(brevane_protocol::ValueReader&, WarpPath&);

template <class R>
brevane_protocol::Status read_json(R& r, ControlInput& v) {
  using brevane_protocol::required;
  v = ControlInput{};
  return brevane_protocol::read_record(r, "struct ControlInput", required("translation", v.translation),
                                       required("rotation", v.rotation),
                                       required("expires_at_ms", v.expires_at_ms));
}
template brevane_protocol::Status read_json(brevane_protocol::JsonReader&, ControlInput&);
template brevane_protocol::Status read_json(brevane_protocol::ValueReader&, ControlInput&);

template <class R>
brevane_protocol::Status read_json(R& r, WalkInput& v) {
  using brevane_protocol::required;
  // As for the other records, the walk input starts from defaults; all four members are then
  // required.
  v = WalkInput{};
  return brevane_protocol::read_record(r, "struct WalkInput", required("forward", v.forward),
                                       required("strafe", v.strafe), required("turn", v.turn),
                                       required("accepted_ms", v.accepted_ms));
}
template brevane_protocol::Status read_json(brevane_protocol::JsonReader&, WalkInput&);
template brevane_protocol::Status read_json(brevane_protocol::ValueReader&, WalkInput&);

}  // namespace brevane_server
