// A pilot's launched drones: `DroneView` with its `DroneClass`, its running
// `DroneMiningCycle` and what it is doing (`DroneMode`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "navigation.hpp"

namespace brevane_protocol {

// ---- DroneClass ---------------------------------------------------------------------------

enum class DroneClass : std::uint8_t { recon, mining, attack };

inline constexpr std::string_view DRONE_CLASS_NAMES[] = {"recon", "mining", "attack"};

inline std::string_view drone_class_name(DroneClass drone_class) {
  return DRONE_CLASS_NAMES[static_cast<std::size_t>(drone_class)];
}

inline void write_json(JsonWriter& w, DroneClass drone_class) { w.string(drone_class_name(drone_class)); }

// Never from an index; from a buffered value {"name":{}} stands for {"name":null} too.
template <class R>
Status read_json(R& r, DroneClass& drone_class) {
  return read_enum(r, DRONE_CLASS_NAMES, drone_class);
}

// ---- DroneMiningCycle ---------------------------------------------------------------------

struct DroneMiningCycle {
  std::uint64_t started_at_ms = 0;
  std::uint64_t completes_at_ms = 0;

  friend bool operator==(const DroneMiningCycle&, const DroneMiningCycle&) = default;
};

void write_json(JsonWriter& w, const DroneMiningCycle& v);

template <class R>
Status read_json(R& r, DroneMiningCycle& v);

// ---- DroneMode ----------------------------------------------------------------------------

struct DroneMode : VariantAccess<DroneMode> {
  struct Orbit {
    NavigationTarget target;
    friend bool operator==(const Orbit&, const Orbit&) = default;
  };
  struct Mining {
    std::uint64_t target_id = 0;
    friend bool operator==(const Mining&, const Mining&) = default;
  };
  struct Attacking {
    std::string target_pilot;
    std::uint64_t target_drone_id = 0;
    friend bool operator==(const Attacking&, const Attacking&) = default;
  };
  struct Hold {
    friend bool operator==(const Hold&, const Hold&) = default;
  };
  struct FlyTo {
    Vec3 position{};
    friend bool operator==(const FlyTo&, const FlyTo&) = default;
  };
  struct Returning {
    friend bool operator==(const Returning&, const Returning&) = default;
  };
  using Variant = std::variant<Orbit, Mining, Attacking, Hold, FlyTo, Returning>;

  DroneMode() = default;
  template <class V, class = std::enable_if_t<detail::is_alternative_v<V, Variant>>>
  DroneMode(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from an alternative


  // Same variant and equal members; floats compare as floats (NaN never equal, 0 == -0). A
  // drone command that asks for the mode a drone already has leaves the drone untouched.
  friend bool operator==(const DroneMode&, const DroneMode&) = default;

  Variant value;
};

inline constexpr std::string_view DRONE_MODE_TAGS[] = {"orbit", "mining", "attacking",
                                                       "hold",  "fly_to", "returning"};

void write_json(JsonWriter& w, const DroneMode& mode);

Status read_drone_mode_variant(ValueReader& r, const TaggedParts& parts, DroneMode& out);

template <class R>
Status read_json(R& r, DroneMode& mode);

// ---- DroneView ----------------------------------------------------------------------------

struct DroneView {
  // 0 until the server numbers a drone that an older world left unnumbered.
  std::uint64_t id = 0;
  DroneClass drone_class = DroneClass::recon;
  std::uint32_t hit_points = 100;
  // Control link strength, 1 at the owner's ship down to 0.
  double signal_strength = 0.0;
  std::optional<DroneMiningCycle> mining_cycle;
  std::optional<std::uint64_t> attack_ready_at_ms;
  Vec3 position{};
  Vec3 velocity{};
  Vec3 heading{};
  DroneMode mode;
  std::uint64_t updated_at_ms = 0;

  // Defaulted in the .cpp: inline, these were compiled again in every file that copied,
  // moved, destroyed or compared one.
  DroneView() = default;
  DroneView(const DroneView&);
  DroneView(DroneView&&) noexcept;
  DroneView& operator=(const DroneView&);
  DroneView& operator=(DroneView&&) noexcept;
  ~DroneView();

  friend bool operator==(const DroneView&, const DroneView&);
};

void write_json(JsonWriter& w, const DroneView& v);

// The first six members take defaults, so that older stored worlds still read.
template <class R>
Status read_json(R& r, DroneView& v);

// ---- Named entry points -------------------------------------------------------------------

Status write_drone_view_json(ByteSink& sink, const DroneView& view);
Status write_drone_mining_cycle_json(ByteSink& sink, const DroneMiningCycle& cycle);
Status write_drone_mode_json(ByteSink& sink, const DroneMode& mode);
Result<DroneView> read_drone_view_json(JsonReader& r);
Result<DroneMiningCycle> read_drone_mining_cycle_json(JsonReader& r);
Result<DroneMode> read_drone_mode_json(JsonReader& r);
Result<DroneClass> read_drone_class_json(JsonReader& r);
// For the launch command's class, which the request reader has already buffered.
Result<DroneClass> read_drone_class_buffered(const JsonValue& value);

}  // namespace brevane_protocol
