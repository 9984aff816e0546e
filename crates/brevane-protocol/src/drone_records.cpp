/*
 * Encodes a drone's view, mining cycle and mode as JSON, and decodes them from either a JsonReader
 * or a ValueReader. DroneMode is one object holding a "kind" tag, taken from DRONE_MODE_TAGS by
 * variant index, plus that alternative's members. Reading finds the tag first with read_tagged;
 * read_rest then passes the remaining members to read_drone_mode_variant, which picks the
 * alternative by the same index. The named entry points wrap write_json_to, or read_one for reads,
 * for a single value.
 */
#include "drone_records.hpp"

namespace brevane_protocol {

DroneView::DroneView(const DroneView&) = default;
DroneView::DroneView(DroneView&&) noexcept = default;
DroneView& DroneView::operator=(const DroneView&) = default;
DroneView& DroneView::operator=(DroneView&&) noexcept = default;
DroneView::~DroneView() = default;
// Compares every member in declaration order, so two views differ whenever their modes differ
// under DroneMode's own equality.
bool operator==(const DroneView&, const DroneView&) = default;

namespace {

template <class T>
Result<T> read_one(JsonReader& r) {
  // Value-initialised so a type without member initialisers still starts from zeros; the value is
  // returned only when read_json succeeds.
  T value{};
  BREVANE_TRY(read_json(r, value));
  return value;
}

}  // namespace

void write_json(JsonWriter& w, const DroneMiningCycle& v) {
  w.begin_object();
  w.member("started_at_ms", v.started_at_ms);
  w.member("completes_at_ms", v.completes_at_ms);
  w.end_object();
}

void write_json(JsonWriter& w, const DroneMode& mode) {
  using M = DroneMode;
  w.begin_object();
  // Tags are indexed by variant position, so DRONE_MODE_TAGS must list names in the order of
  // DroneMode::Variant: a FlyTo is index 4 and writes "fly_to".
  w.member("kind", DRONE_MODE_TAGS[mode.value.index()]);
  if (const auto* orbit = mode.get_if<M::Orbit>()) {
    w.member("target", orbit->target);
  } else if (const auto* mining = mode.get_if<M::Mining>()) {
    w.member("target_id", mining->target_id);
  } else if (const auto* attacking = mode.get_if<M::Attacking>()) {
    w.member("target_pilot", attacking->target_pilot);
    w.member("target_drone_id", attacking->target_drone_id);
  } else if (const auto* fly = mode.get_if<M::FlyTo>()) {
    w.member("position", fly->position);
  }
  // Hold and Returning match no branch, so they write the kind member alone.
  w.end_object();
}

Status read_drone_mode_variant(ValueReader& r, const TaggedParts& parts, DroneMode& out) {
  using M = DroneMode;
  // parts.variant is the position of the tag in DRONE_MODE_TAGS, so each case number equals that
  // alternative's variant index; index 5, returning, is taken by default.
  switch (parts.variant) {
    case 0: {
      M::Orbit v;
      BREVANE_TRY(read_record(r, "struct variant DroneMode::Orbit", required("target", v.target)));
      // out is assigned only after the record reads fully, so a failed read leaves the mode as it
      // was.
      out = std::move(v);
      return ok_status();
    }
    case 1: {
      M::Mining v;
      BREVANE_TRY(read_record(r, "struct variant DroneMode::Mining", required("target_id", v.target_id)));
      out = v;
      return ok_status();
    }
    case 2: {
      M::Attacking v;
      BREVANE_TRY(read_record(r, "struct variant DroneMode::Attacking",
                              required("target_pilot", v.target_pilot),
                              required("target_drone_id", v.target_drone_id)));
      out = std::move(v);
      return ok_status();
    }
    case 3:
      // Hold has no members, so parts.rest goes to read_unit_variant rather than to read_record.
      BREVANE_TRY(read_unit_variant(parts.rest));
      out = M::Hold{};
      return ok_status();
    case 4: {
      M::FlyTo v;
      BREVANE_TRY(read_record(r, "struct variant DroneMode::FlyTo", required("position", v.position)));
      out = v;
      return ok_status();
    }
    default:
      BREVANE_TRY(read_unit_variant(parts.rest));
      out = M::Returning{};
      return ok_status();
  }
}

void write_json(JsonWriter& w, const DroneView& v) {
  w.begin_object();
  w.member("id", v.id);
  // The key is "class", not the member's name, and the reader uses the same key.
  w.member("class", v.drone_class);
  w.member("hit_points", v.hit_points);
  w.member("signal_strength", v.signal_strength);
  w.member("mining_cycle", v.mining_cycle);
  w.member("attack_ready_at_ms", v.attack_ready_at_ms);
  w.member("position", v.position);
  w.member("velocity", v.velocity);
  w.member("heading", v.heading);
  w.member("mode", v.mode);
  w.member("updated_at_ms", v.updated_at_ms);
  w.end_object();
}

Status write_drone_view_json(ByteSink& sink, const DroneView& view) { return write_json_to(sink, view); }

Status write_drone_mining_cycle_json(ByteSink& sink, const DroneMiningCycle& cycle) {
  return write_json_to(sink, cycle);
}

Status write_drone_mode_json(ByteSink& sink, const DroneMode& mode) { return write_json_to(sink, mode); }

Result<DroneView> read_drone_view_json(JsonReader& r) { return read_one<DroneView>(r); }

Result<DroneMiningCycle> read_drone_mining_cycle_json(JsonReader& r) { return read_one<DroneMiningCycle>(r); }

Result<DroneMode> read_drone_mode_json(JsonReader& r) { return read_one<DroneMode>(r); }

Result<DroneClass> read_drone_class_json(JsonReader& r) { return read_one<DroneClass>(r); }

Result<DroneClass> read_drone_class_buffered(const JsonValue& value) {
  return read_buffered<DroneClass>(value);
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, DroneMiningCycle& v) {
  v = DroneMiningCycle{};
  return read_record(r, "struct DroneMiningCycle", required("started_at_ms", v.started_at_ms),
                     required("completes_at_ms", v.completes_at_ms));
}
template Status read_json(JsonReader&, DroneMiningCycle&);
template Status read_json(ValueReader&, DroneMiningCycle&);

template <class R>
Status read_json(R& r, DroneMode& mode) {
  TaggedParts parts;
  // The lambda lets both reader types share one non-template variant reader that takes a
  // ValueReader.
  BREVANE_TRY(r.read_tagged("kind", "internally tagged enum DroneMode", DRONE_MODE_TAGS, parts));
  return read_rest(r, parts.rest, [&](ValueReader& v) { return read_drone_mode_variant(v, parts, mode); });
}
template Status read_json(JsonReader&, DroneMode&);
template Status read_json(ValueReader&, DroneMode&);

template <class R>
Status read_json(R& r, DroneView& v) {
  // Resetting first gives a defaulted key missing from older data the struct's value: an absent
  // hit_points reads as 100, an absent class as recon.
  v = DroneView{};
  return read_record(r, "struct DroneView", defaulted("id", v.id), defaulted("class", v.drone_class),
                     defaulted("hit_points", v.hit_points), defaulted("signal_strength", v.signal_strength),
                     defaulted("mining_cycle", v.mining_cycle),
                     defaulted("attack_ready_at_ms", v.attack_ready_at_ms), required("position", v.position),
                     required("velocity", v.velocity), required("heading", v.heading),
                     required("mode", v.mode), required("updated_at_ms", v.updated_at_ms));
}
template Status read_json(JsonReader&, DroneView&);
template Status read_json(ValueReader&, DroneView&);

}  // namespace brevane_protocol
