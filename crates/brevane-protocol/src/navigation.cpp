/*
 * Encodes and decodes the navigation variants as JSON. NavigationTarget, Location and
 * NavigationMode are written as objects whose tag member names the alternative at its variant
 * index in the tag table, followed by that alternative's members. Reading calls read_tagged for
 * the tag and leftover parts, then read_rest hands a ValueReader to a per-type switch on
 * parts.variant that fills the chosen alternative. Destination is shaped differently, as a bare
 * name or {"gate":{...}}, and is always decoded from a fully buffered JsonValue. Tables and
 * switches depend on each tag table listing names in variant order.
 */
#include "navigation.hpp"

namespace brevane_protocol {

namespace {

// A variant without members: nothing may follow its tag in the array form.
template <class T>
Result<T> read_one(JsonReader& r) {
  T value{};
  BREVANE_TRY(read_json(r, value));
  return value;
}

template <class V, class Out>
Status read_unit(const TaggedParts& parts, Out& out) {
  // out is replaced only after the check on the leftover parts succeeds, so a failure leaves it
  // unchanged.
  BREVANE_TRY(read_unit_variant(parts.rest));
  out = V{};
  return ok_status();
}

}  // namespace

// ---- NavigationTarget ---------------------------------------------------------------------

void write_json(JsonWriter& w, const NavigationTarget& target) {
  w.begin_object();
  // index() picks the tag, so NAVIGATION_TARGET_TAGS must keep the variant's order.
  w.member("kind", NAVIGATION_TARGET_TAGS[target.value.index()]);
  // Station and Belt write only the tag, e.g. {"kind":"belt"}.
  if (const auto* pilot = target.get_if<NavigationTarget::Pilot>()) {
    w.member("pilot", pilot->pilot);
  } else if (const auto* asteroid = target.get_if<NavigationTarget::Asteroid>()) {
    w.member("id", asteroid->id);
  } else if (const auto* gate = target.get_if<NavigationTarget::Gate>()) {
    w.member("id", gate->id);
  }
  w.end_object();
}

Status read_navigation_target_variant(ValueReader& r, const TaggedParts& parts, NavigationTarget& out) {
  using T = NavigationTarget;
  // Cases follow NAVIGATION_TARGET_TAGS: 0 station, 1 belt, 2 pilot, 3 asteroid. The default is
  // gate, index 4.
  switch (parts.variant) {
    case 0: return read_unit<T::Station>(parts, out);
    case 1: return read_unit<T::Belt>(parts, out);
    case 2: {
      // Filled locally and moved into out only on success, so a failed read leaves the caller's
      // target as it was.
      T::Pilot v;
      BREVANE_TRY(read_record(r, "struct variant NavigationTarget::Pilot", required("pilot", v.pilot)));
      out = std::move(v);
      return ok_status();
    }
    case 3: {
      T::Asteroid v;
      BREVANE_TRY(read_record(r, "struct variant NavigationTarget::Asteroid", required("id", v.id)));
      out = std::move(v);
      return ok_status();
    }
    default: {
      T::Gate v;
      BREVANE_TRY(read_record(r, "struct variant NavigationTarget::Gate", required("id", v.id)));
      out = std::move(v);
      return ok_status();
    }
  }
}

// ---- Destination --------------------------------------------------------------------------

void write_json(JsonWriter& w, const Destination& destination) {
  // Gate is the only alternative with a member, written as {"gate":{"id":7}}.
  if (const auto* gate = destination.get_if<Destination::Gate>()) {
    w.begin_object();
    w.key("gate");
    w.begin_object();
    w.member("id", gate->id);
    w.end_object();
    w.end_object();
    return;
  }
  // Station and Belt are bare strings, e.g. "station".
  w.string(DESTINATION_NAMES[destination.value.index()]);
}

Result<Destination> read_destination_buffered(const JsonValue& value) {
  // On a miss, index is left at the table size; callers return an error before using it.
  auto find = [](std::string_view name, std::size_t& index) {
    for (index = 0; index < std::size(DESTINATION_NAMES); ++index) {
      if (DESTINATION_NAMES[index] == name) return true;
    }
    return false;
  };
  // Called only with index 0 or 1; every index other than 0 gives Belt.
  auto unit = [](std::size_t index) -> Destination {
    if (index == 0) return Destination::Station{};
    return Destination::Belt{};
  };
  std::size_t index = 0;
  BREVANE_TRY(check_number_range(value));
  if (value.kind == JsonKind::String) {
    if (!find(value.text, index)) return unknown_variant_error(value.text, DESTINATION_NAMES);
    // "gate" alone is refused because the gate needs an id.
    if (index == 2) return Error("invalid type: unit variant, expected struct variant");
    return unit(index);
  }
  if (value.kind != JsonKind::Object) {
    return Error("invalid type: " + describe_value(value) + ", expected string or map");
  }
  // Both {} and {"station":null,"belt":null} are refused here.
  if (value.items.size() != 1) return Error("invalid value: map, expected map with a single key");
  if (!find(value.keys[0], index)) return unknown_variant_error(value.keys[0], DESTINATION_NAMES);
  const JsonValue& inner = value.items[0];
  BREVANE_TRY(check_number_range(inner));
  if (index != 2) {
    // {"station":null} and {"belt":{}} both give their unit alternative; {"belt":1} is an error.
    const bool empty_object = inner.kind == JsonKind::Object && inner.items.empty();
    if (inner.kind != JsonKind::Null && !empty_object) {
      return Error("invalid type: " + describe_value(inner) + ", expected unit");
    }
    return unit(index);
  }
  // For gate, only an object or array goes on to read_record, e.g. {"gate":{"id":7}} gives Gate id
  // 7.
  if (inner.kind != JsonKind::Object && inner.kind != JsonKind::Array) {
    return Error("invalid type: " + describe_value(inner) + ", expected struct variant");
  }
  ValueReader r(inner);
  Destination::Gate gate;
  BREVANE_TRY(read_record(r, "struct variant Destination::Gate", required("id", gate.id)));
  return Destination(gate);
}

// ---- Location -----------------------------------------------------------------------------

void write_json(JsonWriter& w, const Location& location) {
  w.begin_object();
  w.member("kind", LOCATION_TAGS[location.value.index()]);
  if (const auto* jumping = location.get_if<Location::Jumping>()) {
    w.member("gate_id", jumping->gate_id);
    // Jumping and InTransit carry an arrival time; Docked, Station and Belt write only their tag.
    w.member("arrives_at_ms", jumping->arrives_at_ms);
  } else if (const auto* transit = location.get_if<Location::InTransit>()) {
    // Nested in Destination's own form, e.g.
    // {"kind":"in_transit","destination":{"gate":{"id":3}},"arrives_at_ms":5000}.
    w.member("destination", transit->destination);
    w.member("arrives_at_ms", transit->arrives_at_ms);
  }
  w.end_object();
}

Status read_location_variant(ValueReader& r, const TaggedParts& parts, Location& out) {
  using L = Location;
  // Cases follow LOCATION_TAGS: 0 docked, 1 jumping, 2 station, 3 belt. The default is in_transit.
  switch (parts.variant) {
    case 0: return read_unit<L::Docked>(parts, out);
    case 1: {
      L::Jumping v;
      BREVANE_TRY(read_record(r, "struct variant Location::Jumping", required("gate_id", v.gate_id),
                              required("arrives_at_ms", v.arrives_at_ms)));
      out = std::move(v);
      return ok_status();
    }
    case 2: return read_unit<L::Station>(parts, out);
    case 3: return read_unit<L::Belt>(parts, out);
    default: {
      L::InTransit v;
      // The destination member goes through read_json for Destination, which buffers it before
      // decoding.
      BREVANE_TRY(read_record(r, "struct variant Location::InTransit", required("destination", v.destination),
                              required("arrives_at_ms", v.arrives_at_ms)));
      out = std::move(v);
      return ok_status();
    }
  }
}

// ---- NavigationMode -----------------------------------------------------------------------

void write_json(JsonWriter& w, const NavigationMode& mode) {
  using M = NavigationMode;
  w.begin_object();
  w.member("mode", NAVIGATION_MODE_TAGS[mode.value.index()]);
  if (const auto* approach = mode.get_if<M::Approach>()) {
    // The target nests as its own tagged object, e.g.
    // {"mode":"approach","target":{"kind":"pilot","pilot":"ana"}}.
    w.member("target", approach->target);
  } else if (const auto* orbit = mode.get_if<M::Orbit>()) {
    w.member("target", orbit->target);
    w.member("radius", orbit->radius);
  } else if (const auto* keep = mode.get_if<M::KeepRange>()) {
    w.member("target", keep->target);
    w.member("distance", keep->distance);
  } else if (const auto* fly = mode.get_if<M::FlyTo>()) {
    w.member("position", fly->position);
  }
  w.end_object();
}

Status read_navigation_mode_variant(ValueReader& r, const TaggedParts& parts, NavigationMode& out) {
  using M = NavigationMode;
  // Cases follow NAVIGATION_MODE_TAGS: 0 stop, 1 manual, 2 approach, 3 orbit, 4 keep_range. The
  // default is fly_to.
  switch (parts.variant) {
    case 0: return read_unit<M::Stop>(parts, out);
    case 1: return read_unit<M::Manual>(parts, out);
    case 2: {
      M::Approach v;
      BREVANE_TRY(read_record(r, "struct variant NavigationMode::Approach", required("target", v.target)));
      out = std::move(v);
      return ok_status();
    }
    case 3: {
      M::Orbit v;
      BREVANE_TRY(read_record(r, "struct variant NavigationMode::Orbit", required("target", v.target),
                              required("radius", v.radius)));
      out = std::move(v);
      return ok_status();
    }
    case 4: {
      M::KeepRange v;
      // Each required member must be present, or read_record fails and out keeps its old value.
      BREVANE_TRY(read_record(r, "struct variant NavigationMode::KeepRange", required("target", v.target),
                              required("distance", v.distance)));
      out = std::move(v);
      return ok_status();
    }
    default: {
      M::FlyTo v;
      BREVANE_TRY(read_record(r, "struct variant NavigationMode::FlyTo", required("position", v.position)));
      out = std::move(v);
      return ok_status();
    }
  }
}

// ---- Named entry points -------------------------------------------------------------------

Status write_location_json(ByteSink& sink, const Location& location) { return write_json_to(sink, location); }

Status write_destination_json(ByteSink& sink, const Destination& destination) {
  return write_json_to(sink, destination);
}

Status write_navigation_target_json(ByteSink& sink, const NavigationTarget& target) {
  return write_json_to(sink, target);
}

Status write_navigation_mode_json(ByteSink& sink, const NavigationMode& mode) {
  return write_json_to(sink, mode);
}

// Reads straight from text through the JsonReader instance of the template below.
Result<Location> read_location_json(JsonReader& r) { return read_one<Location>(r); }

Result<NavigationMode> read_navigation_mode_json(JsonReader& r) { return read_one<NavigationMode>(r); }

// Buffered readers go through the ValueReader instances defined here.
Result<NavigationTarget> read_navigation_target_buffered(const JsonValue& value) {
  return read_buffered<NavigationTarget>(value);
}

Result<NavigationMode> read_navigation_mode_buffered(const JsonValue& value) {
  return read_buffered<NavigationMode>(value);
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, NavigationTarget& target) {
  TaggedParts parts;
  // The tag member is "kind" here, while NavigationMode reads "mode".
  BREVANE_TRY(
      r.read_tagged("kind", "internally tagged enum NavigationTarget", NAVIGATION_TARGET_TAGS, parts));
  return read_rest(r, parts.rest,
                   [&](ValueReader& v) { return read_navigation_target_variant(v, parts, target); });
}
template Status read_json(JsonReader&, NavigationTarget&);
template Status read_json(ValueReader&, NavigationTarget&);

template <class R>
Status read_json(R& r, Destination& destination) {
  // The whole value is buffered first, because only its kind shows whether it is a bare name or an
  // object.
  JsonValue value;
  BREVANE_TRY(r.read_value(value));
  Result<Destination> read = read_destination_buffered(value);
  if (!read.ok()) return r.locate(std::move(read).error());
  // destination is assigned only when decoding succeeded, so on error it keeps its previous value.
  destination = std::move(read).value();
  return ok_status();
}
template Status read_json(JsonReader&, Destination&);
template Status read_json(ValueReader&, Destination&);

template <class R>
Status read_json(R& r, Location& location) {
  TaggedParts parts;
  // Same two steps as NavigationTarget, with LOCATION_TAGS choosing the alternative.
  BREVANE_TRY(r.read_tagged("kind", "internally tagged enum Location", LOCATION_TAGS, parts));
  return read_rest(r, parts.rest, [&](ValueReader& v) { return read_location_variant(v, parts, location); });
}
template Status read_json(JsonReader&, Location&);
template Status read_json(ValueReader&, Location&);

template <class R>
Status read_json(R& r, NavigationMode& mode) {
  TaggedParts parts;
  // The "mode" member names the alternative; the remaining members go to
  // read_navigation_mode_variant.
  BREVANE_TRY(r.read_tagged("mode", "internally tagged enum NavigationMode", NAVIGATION_MODE_TAGS, parts));
  return read_rest(r, parts.rest,
                   [&](ValueReader& v) { return read_navigation_mode_variant(v, parts, mode); });
}
template Status read_json(JsonReader&, NavigationMode&);
template Status read_json(ValueReader&, NavigationMode&);

}  // namespace brevane_protocol
