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

void write_json(JsonWriter& w, const RemoteControlLease& v) {
  w.begin_object();
  w.member("controller", v.controller);
  w.member("pilot", v.pilot);
  w.end_object();
}

}  // namespace brevane_protocol
