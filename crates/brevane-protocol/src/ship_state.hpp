// The equipment state of a ship: its capacitor, pending target locks, mining modules, and the
// hulls a pilot keeps stored in a station.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "ship_class.hpp"

namespace brevane_protocol {

// A capacitor; energy in joules, recharge in watts, the uncredited recharge in millijoules.
struct PowerState {
  std::uint64_t charge_j = 0;
  std::uint64_t capacity_j = 0;
  std::uint64_t regen_w = 0;
  std::uint64_t updated_at_ms = 0;
  std::uint64_t regen_remainder_mj = 0;

  friend bool operator==(const PowerState&, const PowerState&) = default;
};

// A lock on an asteroid that is still being acquired.
struct TargetLock {
  std::uint64_t asteroid_id = 0;
  std::uint64_t started_at_ms = 0;
  std::uint64_t completes_at_ms = 0;

  friend bool operator==(const TargetLock&, const TargetLock&) = default;
};

// One of a ship's two mining modules: active with a target and a running cycle, or idle.
struct MiningModule {
  std::uint8_t module_id = 0;
  std::optional<std::uint64_t> target_id;
  std::optional<std::uint64_t> cycle_started_at_ms;
  std::optional<std::uint64_t> cycle_completes_at_ms;
  std::optional<std::string> stop_reason;

  friend bool operator==(const MiningModule&, const MiningModule&) = default;
};

// A hull that a pilot owns and keeps in a station instead of flying it.
struct HangarShip {
  std::optional<PowerState> power;
  ShipClass ship_class = ShipClass::pioneer;
  std::uint32_t system_id = 0;
  std::uint64_t ore = 0;

  friend bool operator==(const HangarShip&, const HangarShip&) = default;
};

void write_json(JsonWriter& w, const PowerState& v);
void write_json(JsonWriter& w, const TargetLock& v);
void write_json(JsonWriter& w, const MiningModule& v);
void write_json(JsonWriter& w, const HangarShip& v);

// The readers take the values as stored; the server's validation checks their rules.
template <class R>
Status read_json(R& r, PowerState& v);

template <class R>
Status read_json(R& r, TargetLock& v);

// The optional members may be left out of the object, but every array element must be given.
template <class R>
Status read_json(R& r, MiningModule& v);

// In the array form "power" counts as defaulted, so an empty array is refused at position 1.
template <class R>
Status read_json(R& r, HangarShip& v);

}  // namespace brevane_protocol
