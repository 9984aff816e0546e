/*
 * Writes and reads PilotView as JSON. The writer emits all seventeen members in declaration order
 * and skips none. The reader is built for the text reader and the value reader, and both take the
 * same member names. It starts from a fresh PilotView, so a member that the input leaves out ends
 * at its default, not at the value from an earlier read. Copy, move, destruction and equality are
 * defaulted here, out of line.
 */
#include "pilot_view.hpp"

namespace brevane_protocol {

PilotView::PilotView(const PilotView&) = default;
PilotView::PilotView(PilotView&&) noexcept = default;
PilotView& PilotView::operator=(const PilotView&) = default;
PilotView& PilotView::operator=(PilotView&&) noexcept = default;
PilotView::~PilotView() = default;
bool operator==(const PilotView&, const PilotView&) = default;

// Members are written in the struct's declaration order, which is also the order of the reader's
// field list; keep all three in step when a member is added or moved.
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

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, PilotView& v) {
  // Resetting first means a defaulted member left out of the input ends at PilotView's own
  // default, for example system_id 1 and ship_class pioneer, rather than at whatever v held
  // before.
  v = PilotView{};
  // The string "struct PilotView" is the label read_record is given for its diagnostics; the
  // required/defaulted choice per member is what decides which keys an input may leave out.
  return read_record(r, "struct PilotView", defaulted("station_avatar", v.station_avatar),
                     defaulted("surface", v.surface), defaulted("power", v.power), defaulted("drones", v.drones),
                     defaulted("target_locks", v.target_locks), defaulted("locked_asteroids", v.locked_asteroids),
                     defaulted("drone", v.drone), defaulted("mining_modules", v.mining_modules),
                     defaulted("target_lock", v.target_lock), defaulted("ship_class", v.ship_class),
                     required("name", v.name), required("credits", v.credits), required("ore", v.ore),
                     required("location", v.location), defaulted("flight", v.flight),
                     defaulted("system_id", v.system_id), defaulted("locked_asteroid", v.locked_asteroid));
}
// Explicit instantiations for the two reader types; any other reader type would find no definition
// of this template at link time.
template Status read_json(JsonReader&, PilotView&);
template Status read_json(ValueReader&, PilotView&);

}  // namespace brevane_protocol
