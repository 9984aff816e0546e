#include "pilot_view.hpp"

namespace brevane_protocol {

void write_json(JsonWriter& w, const PilotView& v) {
  w.begin_object();
  w.member("station_avatar", v.station_avatar);
  w.member("surface", v.surface);
  w.member("power", v.power);
  w.member("drones", v.drones);
  w.member("target_locks", v.target_locks);
  w.member("locked_asteroids", v.locked_asteroids);
  w.member("drone", v.drone);
  w.member("mining_modules", v.mining_modules);
  w.member("target_lock", v.target_lock);
  w.member("ship_class", v.ship_class);
  w.member("name", v.name);
  w.member("credits", v.credits);
  w.member("ore", v.ore);
  w.member("location", v.location);
  w.member("flight", v.flight);
  w.member("system_id", v.system_id);
  w.member("locked_asteroid", v.locked_asteroid);
  w.end_object();
}

}  // namespace brevane_protocol
