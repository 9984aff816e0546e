#include "ship_state.hpp"

namespace brevane_protocol {

void write_json(JsonWriter& w, const PowerState& v) {
  w.begin_object();
  w.member("charge_j", v.charge_j);
  w.member("capacity_j", v.capacity_j);
  w.member("regen_w", v.regen_w);
  w.member("updated_at_ms", v.updated_at_ms);
  w.member("regen_remainder_mj", v.regen_remainder_mj);
  w.end_object();
}

void write_json(JsonWriter& w, const TargetLock& v) {
  w.begin_object();
  w.member("asteroid_id", v.asteroid_id);
  w.member("started_at_ms", v.started_at_ms);
  w.member("completes_at_ms", v.completes_at_ms);
  w.end_object();
}

void write_json(JsonWriter& w, const MiningModule& v) {
  w.begin_object();
  w.member("module_id", v.module_id);
  w.member("target_id", v.target_id);
  w.member("cycle_started_at_ms", v.cycle_started_at_ms);
  w.member("cycle_completes_at_ms", v.cycle_completes_at_ms);
  w.member("stop_reason", v.stop_reason);
  w.end_object();
}

void write_json(JsonWriter& w, const HangarShip& v) {
  w.begin_object();
  w.member("power", v.power);
  w.member("ship_class", v.ship_class);
  w.member("system_id", v.system_id);
  w.member("ore", v.ore);
  w.end_object();
}

}  // namespace brevane_protocol
