/*
 * Serializes the ship equipment records as JSON objects and reads them back through read_record,
 * with each reader instantiated for both JsonReader and ValueReader. Every reader first resets its
 * target to a default-built value, so a failed or partial read never leaves members from an
 * earlier value behind. Members are written in the same order the readers list them.
 */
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

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, PowerState& v) {
  v = PowerState{};
  // Every PowerState member is required, so an object that leaves out regen_remainder_mj is
  // refused rather than read as zero.
  return read_record(r, "struct PowerState", required("charge_j", v.charge_j),
                     required("capacity_j", v.capacity_j), required("regen_w", v.regen_w),
                     required("updated_at_ms", v.updated_at_ms),
                     required("regen_remainder_mj", v.regen_remainder_mj));
}
// These two explicit instantiations are what lets callers use the template declared in the header;
// a reader type without one here fails to link.
template Status read_json(JsonReader&, PowerState&);
template Status read_json(ValueReader&, PowerState&);

template <class R>
Status read_json(R& r, TargetLock& v) {
  // All three lock members are required; completes_at_ms is taken as stored and not compared with
  // started_at_ms here.
  v = TargetLock{};
  return read_record(r, "struct TargetLock", required("asteroid_id", v.asteroid_id),
                     required("started_at_ms", v.started_at_ms),
                     required("completes_at_ms", v.completes_at_ms));
}
template Status read_json(JsonReader&, TargetLock&);
template Status read_json(ValueReader&, TargetLock&);

template <class R>
Status read_json(R& r, MiningModule& v) {
  v = MiningModule{};
  return read_record(
      r, "struct MiningModule", required("module_id", v.module_id), required("target_id", v.target_id),
      required("cycle_started_at_ms", v.cycle_started_at_ms),
      required("cycle_completes_at_ms", v.cycle_completes_at_ms), required("stop_reason", v.stop_reason));
}
template Status read_json(JsonReader&, MiningModule&);
template Status read_json(ValueReader&, MiningModule&);

template <class R>
Status read_json(R& r, HangarShip& v) {
  v = HangarShip{};
  // Only power is defaulted: a stored hull without it keeps power empty, as set by the reset
  // above, while ship_class, system_id and ore must be present.
  return read_record(r, "struct HangarShip", defaulted("power", v.power),
                     required("ship_class", v.ship_class), required("system_id", v.system_id),
                     required("ore", v.ore));
}
template Status read_json(JsonReader&, HangarShip&);
template Status read_json(ValueReader&, HangarShip&);

}  // namespace brevane_protocol
