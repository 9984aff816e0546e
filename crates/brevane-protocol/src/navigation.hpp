// Where a ship is and where it is going: `Location`, warp `Destination`, the `NavigationTarget`
// that manoeuvres and drone orbits aim at, and the flight control's `NavigationMode`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "variant_access.hpp"

namespace brevane_protocol {


// ---- NavigationTarget ---------------------------------------------------------------------

struct NavigationTarget : VariantAccess<NavigationTarget> {
  struct Station {
    friend bool operator==(const Station&, const Station&) = default;
  };
  struct Belt {
    friend bool operator==(const Belt&, const Belt&) = default;
  };
  struct Pilot {
    std::string pilot;
    friend bool operator==(const Pilot&, const Pilot&) = default;
  };
  struct Asteroid {
    std::uint64_t id = 0;
    friend bool operator==(const Asteroid&, const Asteroid&) = default;
  };
  struct Gate {
    std::uint64_t id = 0;
    friend bool operator==(const Gate&, const Gate&) = default;
  };
  using Variant = std::variant<Station, Belt, Pilot, Asteroid, Gate>;

  NavigationTarget() = default;
  template <class V, class = std::enable_if_t<detail::is_alternative_v<V, Variant>>>
  NavigationTarget(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from an alternative


  // Same variant, then only that variant's member.
  friend bool operator==(const NavigationTarget&, const NavigationTarget&) = default;

  Variant value;
};

inline constexpr std::string_view NAVIGATION_TARGET_TAGS[] = {"station", "belt", "pilot", "asteroid", "gate"};

void write_json(JsonWriter& w, const NavigationTarget& target);

// The members of the variant chosen by a tag, from what remained of the tagged value.
Status read_navigation_target_variant(ValueReader& r, const TaggedParts& parts, NavigationTarget& out);

// A target always arrives nested in a buffered value, so its tag may also be a variant index.
template <class R>
Status read_json(R& r, NavigationTarget& target);

// ---- Destination --------------------------------------------------------------------------

struct Destination : VariantAccess<Destination> {
  struct Station {
    friend bool operator==(const Station&, const Station&) = default;
  };
  struct Belt {
    friend bool operator==(const Belt&, const Belt&) = default;
  };
  struct Gate {
    std::uint64_t id = 0;
    friend bool operator==(const Gate&, const Gate&) = default;
  };
  using Variant = std::variant<Station, Belt, Gate>;

  Destination() = default;
  template <class V, class = std::enable_if_t<detail::is_alternative_v<V, Variant>>>
  Destination(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from an alternative


  friend bool operator==(const Destination&, const Destination&) = default;

  Variant value;
};

inline constexpr std::string_view DESTINATION_NAMES[] = {"station", "belt", "gate"};

// "station", "belt" or {"gate":{"id":N}}.
void write_json(JsonWriter& w, const Destination& destination);

// A bare name, or an object with exactly one member naming the variant.
Result<Destination> read_destination_buffered(const JsonValue& value);

template <class R>
Status read_json(R& r, Destination& destination);

// ---- Location -----------------------------------------------------------------------------

struct Location : VariantAccess<Location> {
  struct Docked {
    friend bool operator==(const Docked&, const Docked&) = default;
  };
  struct Jumping {
    std::uint64_t gate_id = 0;
    std::uint64_t arrives_at_ms = 0;
    friend bool operator==(const Jumping&, const Jumping&) = default;
  };
  struct Station {
    friend bool operator==(const Station&, const Station&) = default;
  };
  struct Belt {
    friend bool operator==(const Belt&, const Belt&) = default;
  };
  struct InTransit {
    Destination destination;
    std::uint64_t arrives_at_ms = 0;
    friend bool operator==(const InTransit&, const InTransit&) = default;
  };
  using Variant = std::variant<Docked, Jumping, Station, Belt, InTransit>;

  Location() = default;
  template <class V, class = std::enable_if_t<detail::is_alternative_v<V, Variant>>>
  Location(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from an alternative


  // Open space at the station or the belt: neither docked, jumping nor warping.
  bool in_normal_space() const { return is<Station>() || is<Belt>(); }

  friend bool operator==(const Location&, const Location&) = default;

  Variant value;
};

inline constexpr std::string_view LOCATION_TAGS[] = {"docked", "jumping", "station", "belt", "in_transit"};

void write_json(JsonWriter& w, const Location& location);

Status read_location_variant(ValueReader& r, const TaggedParts& parts, Location& out);

template <class R>
Status read_json(R& r, Location& location);

// ---- NavigationMode -----------------------------------------------------------------------

struct NavigationMode : VariantAccess<NavigationMode> {
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Manual {
    friend bool operator==(const Manual&, const Manual&) = default;
  };
  struct Approach {
    NavigationTarget target;
    friend bool operator==(const Approach&, const Approach&) = default;
  };
  struct Orbit {
    NavigationTarget target;
    double radius = 0.0;
    friend bool operator==(const Orbit&, const Orbit&) = default;
  };
  struct KeepRange {
    NavigationTarget target;
    double distance = 0.0;
    friend bool operator==(const KeepRange&, const KeepRange&) = default;
  };
  struct FlyTo {
    Vec3 position{};
    friend bool operator==(const FlyTo&, const FlyTo&) = default;
  };
  using Variant = std::variant<Stop, Manual, Approach, Orbit, KeepRange, FlyTo>;

  NavigationMode() = default;
  template <class V, class = std::enable_if_t<detail::is_alternative_v<V, Variant>>>
  NavigationMode(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from an alternative


  // Same variant and equal members; floats compare as floats (NaN never equal, 0 == -0).
  friend bool operator==(const NavigationMode&, const NavigationMode&) = default;

  Variant value;
};

inline constexpr std::string_view NAVIGATION_MODE_TAGS[] = {"stop",  "manual",     "approach",
                                                            "orbit", "keep_range", "fly_to"};

void write_json(JsonWriter& w, const NavigationMode& mode);

Status read_navigation_mode_variant(ValueReader& r, const TaggedParts& parts, NavigationMode& out);

// From text the tag must be a string; from a buffered value (the navigate command) it may also
// be the variant index.
template <class R>
Status read_json(R& r, NavigationMode& mode);

// ---- Named entry points -------------------------------------------------------------------

Status write_location_json(ByteSink& sink, const Location& location);
Status write_destination_json(ByteSink& sink, const Destination& destination);
Status write_navigation_target_json(ByteSink& sink, const NavigationTarget& target);
Status write_navigation_mode_json(ByteSink& sink, const NavigationMode& mode);
Result<Location> read_location_json(JsonReader& r);
Result<NavigationMode> read_navigation_mode_json(JsonReader& r);
// For members that a tagged object or a command request has already buffered.
Result<NavigationTarget> read_navigation_target_buffered(const JsonValue& value);
Result<NavigationMode> read_navigation_mode_buffered(const JsonValue& value);

}  // namespace brevane_protocol
