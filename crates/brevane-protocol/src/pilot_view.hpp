// Everything shown about one pilot; also the view part of the server's stored pilot, so its
// reader decides what an older or hand-edited stored world may leave out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drone_records.hpp"
#include "flight_state.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"
#include "navigation.hpp"
#include "ship_class.hpp"
#include "ship_state.hpp"
#include "station_records.hpp"

namespace brevane_protocol {

// `drone`, `target_lock` and `locked_asteroid` mirror the first element of `drones`,
// `target_locks` and `locked_asteroids`; the server keeps them in step, this record only
// carries them.
struct PilotView {
  std::optional<StationAvatar> station_avatar;  // present while walking on foot
  std::optional<SurfaceState> surface;          // present near the planet
  std::optional<PowerState> power;              // absent until the server first creates it
  std::vector<DroneView> drones;
  std::vector<TargetLock> target_locks;  // locks still being acquired
  std::vector<std::uint64_t> locked_asteroids;
  std::optional<DroneView> drone;
  std::vector<MiningModule> mining_modules;
  std::optional<TargetLock> target_lock;
  ShipClass ship_class = ShipClass::pioneer;
  std::string name;
  std::uint64_t credits = 0;
  std::uint64_t ore = 0;  // in the active ship's cargo hold
  Location location;
  std::optional<FlightState> flight;
  std::uint32_t system_id = 1;
  std::optional<std::uint64_t> locked_asteroid;

  // A deep copy: the view owns every member.
  PilotView clone() const { return *this; }

  // Defaulted in the .cpp: inline, these were compiled again in every file that copied,
  // moved, destroyed or compared one.
  PilotView() = default;
  PilotView(const PilotView&);
  PilotView(PilotView&&) noexcept;
  PilotView& operator=(const PilotView&);
  PilotView& operator=(PilotView&&) noexcept;
  ~PilotView();

  friend bool operator==(const PilotView&, const PilotView&);
};

void write_json(JsonWriter& w, const PilotView& v);

// Only `name`, `credits`, `ore` and `location` are required; in the array form the members
// after `location` may be left off.
template <class R>
Status read_json(R& r, PilotView& v);

}  // namespace brevane_protocol
