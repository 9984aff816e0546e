// The non-player ships of the scripted traffic as a reply shows them: each ship's role,
// place in its schedule and motion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "ship_class.hpp"

namespace brevane_protocol {

// Each enumerator's underlying value is its index into TRAFFIC_ROLE_NAMES, so both lists must
// change together and keep the same order.
enum class TrafficRole : std::uint8_t { station_shuttle, freight_tender, patrol };

// Must equal the number of TrafficRole enumerators, since the names array is sized by it.
inline constexpr std::size_t TRAFFIC_ROLE_COUNT = 3;

inline constexpr std::string_view TRAFFIC_ROLE_NAMES[TRAFFIC_ROLE_COUNT] = {
    "station_shuttle", "freight_tender", "patrol"};

// Same rule as the roles: each phase's underlying value picks its name in TRAFFIC_PHASE_NAMES.
enum class TrafficPhase : std::uint8_t { arriving, departing, holding };

inline constexpr std::size_t TRAFFIC_PHASE_COUNT = 3;

inline constexpr std::string_view TRAFFIC_PHASE_NAMES[TRAFFIC_PHASE_COUNT] = {"arriving", "departing",
                                                                             "holding"};

// Uses the role's underlying value directly as the array index: freight_tender is 1, giving
// "freight_tender".
inline std::string_view traffic_role_name(TrafficRole role) {
  return TRAFFIC_ROLE_NAMES[static_cast<std::size_t>(role)];
}

inline std::string_view traffic_phase_name(TrafficPhase phase) {
  return TRAFFIC_PHASE_NAMES[static_cast<std::size_t>(phase)];
}

struct TrafficActor {
  std::uint64_t id = 0;  // system id times 100 plus the slot 1 to 3
  std::uint32_t system_id = 0;
  TrafficRole role = TrafficRole::station_shuttle;
  ShipClass ship_class = ShipClass::pioneer;
  Vec3 position{};
  Vec3 velocity{};
  Vec3 heading{};
  TrafficPhase phase = TrafficPhase::arriving;

  friend bool operator==(const TrafficActor&, const TrafficActor&) = default;
};

// Roles and phases go into JSON as name strings, not numbers, so renaming an entry changes the
// wire text.
inline void write_json(JsonWriter& w, TrafficRole role) { w.string(traffic_role_name(role)); }
inline void write_json(JsonWriter& w, TrafficPhase phase) { w.string(traffic_phase_name(phase)); }

// read_enum gets the same names array the writer uses, so whatever write_json emits is accepted
// here.
template <class R>
Status read_json(R& r, TrafficRole& role) {
  return read_enum(r, TRAFFIC_ROLE_NAMES, role);
}

template <class R>
Status read_json(R& r, TrafficPhase& phase) {
  return read_enum(r, TRAFFIC_PHASE_NAMES, phase);
}

void write_json(JsonWriter& w, const TrafficActor& v);

template <class R>
Status read_json(R& r, TrafficActor& v);

}  // namespace brevane_protocol
