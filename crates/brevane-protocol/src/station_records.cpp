/*
 * Writes StationAvatar and SurfaceState as JSON objects with one member per field, and reads them
 * back through read_record for both reader types. Each reader first resets its target, then names
 * every field as required or defaulted. The member names written here must match the ones read.
 */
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

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, StationAvatar& v) {
  // Resetting first means a field not filled from the input holds the struct's default, such as
  // deck 1 and no running jump, rather than a value `v` held before.
  v = StationAvatar{};
  return read_record(r, "struct StationAvatar", defaulted("onboard_interior", v.onboard_interior),
                     defaulted("interior_deck", v.interior_deck),
                     defaulted("jump_started_ms", v.jump_started_ms), defaulted("seated", v.seated),
                     required("position", v.position), required("heading", v.heading),
                     required("moving", v.moving), required("updated_at_ms", v.updated_at_ms));
}
// Explicit instantiations: other files see only the declaration, so these two reader types are the
// only ones that link.
template Status read_json(JsonReader&, StationAvatar&);
template Status read_json(ValueReader&, StationAvatar&);

template <class R>
Status read_json(R& r, SurfaceState& v) {
  v = SurfaceState{};
  return read_record(r, "struct SurfaceState", required("planet_id", v.planet_id),
                     required("altitude_m", v.altitude_m),
                     required("ground_clearance_m", v.ground_clearance_m), required("grounded", v.grounded));
}
template Status read_json(JsonReader&, SurfaceState&);
template Status read_json(ValueReader&, SurfaceState&);

}  // namespace brevane_protocol
