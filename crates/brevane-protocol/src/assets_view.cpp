/*
 * Turns the ownership records (station storage, corporation, assets view, fleet links and
 * remote-control leases) into JSON objects and back. Each writer emits its keys in the same order
 * as the matching reader's list in read_json. Each reader first resets its target to a
 * default-built value and then hands its member list to read_record, with one instantiation per
 * reader type.
 */
#include "assets_view.hpp"

namespace brevane_protocol {

void write_json(JsonWriter& w, const StationStorage& v) {
  w.begin_object();
  w.member("system_id", v.system_id);
  w.member("ore", v.ore);
  w.end_object();
}

void write_json(JsonWriter& w, const CorporationView& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("owner", v.owner);
  w.member("members", v.members);
  w.member("storage", v.storage);
  w.end_object();
}

// The two pioneer_interior keys lead the object here and in the reader, where they are the only
// defaulted members.
void write_json(JsonWriter& w, const AssetsView& v) {
  w.begin_object();
  w.member("pioneer_interior_available", v.pioneer_interior_available);
  w.member("pioneer_interior_decks", v.pioneer_interior_decks);
  w.member("ships", v.ships);
  w.member("storage", v.storage);
  w.member("corporation", v.corporation);
  w.member("invitations", v.invitations);
  w.end_object();
}

void write_json(JsonWriter& w, const FleetLink& v) {
  w.begin_object();
  w.member("pilot", v.pilot);
  w.member("controller", v.controller);
  w.end_object();
}

// Same two members as FleetLink, but written and read with controller first.
void write_json(JsonWriter& w, const RemoteControlLease& v) {
  w.begin_object();
  w.member("controller", v.controller);
  w.member("pilot", v.pilot);
  w.end_object();
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, StationStorage& v) {
  // Resetting first means the result never keeps a member from whatever v held before the call.
  v = StationStorage{};
  return read_record(r, "struct StationStorage", required("system_id", v.system_id), required("ore", v.ore));
}
// These two instantiations are the only ones, so a read_json call with any other reader type for
// these records fails at link time.
template Status read_json(JsonReader&, StationStorage&);
template Status read_json(ValueReader&, StationStorage&);

template <class R>
Status read_json(R& r, CorporationView& v) {
  v = CorporationView{};
  return read_record(r, "struct CorporationView", required("name", v.name), required("owner", v.owner),
                     required("members", v.members), required("storage", v.storage));
}
template Status read_json(JsonReader&, CorporationView&);
template Status read_json(ValueReader&, CorporationView&);

template <class R>
Status read_json(R& r, AssetsView& v) {
  // Reset so that a pioneer_interior key left out of the input yields false and 0, the struct's
  // defaults, rather than an earlier value.
  v = AssetsView{};
  return read_record(r, "struct AssetsView", defaulted("pioneer_interior_available", v.pioneer_interior_available),
                     defaulted("pioneer_interior_decks", v.pioneer_interior_decks), required("ships", v.ships),
                     required("storage", v.storage), required("corporation", v.corporation),
                     required("invitations", v.invitations));
}
template Status read_json(JsonReader&, AssetsView&);
template Status read_json(ValueReader&, AssetsView&);

template <class R>
Status read_json(R& r, FleetLink& v) {
  v = FleetLink{};
  return read_record(r, "struct FleetLink", required("pilot", v.pilot), required("controller", v.controller));
}
template Status read_json(JsonReader&, FleetLink&);
template Status read_json(ValueReader&, FleetLink&);

template <class R>
Status read_json(R& r, RemoteControlLease& v) {
  v = RemoteControlLease{};
  return read_record(r, "struct RemoteControlLease", required("controller", v.controller),
                     required("pilot", v.pilot));
}
template Status read_json(JsonReader&, RemoteControlLease&);
template Status read_json(ValueReader&, RemoteControlLease&);

}  // namespace brevane_protocol
