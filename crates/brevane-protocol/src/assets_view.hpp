// What a reply shows about ownership: a pilot's stored hulls, station storage and
// corporation, and the fleet-control and remote-control links between pilots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "ship_state.hpp"

namespace brevane_protocol {

// Ore kept in one star system's station.
struct StationStorage {
  std::uint32_t system_id = 0;
  std::uint64_t ore = 0;

  friend bool operator==(const StationStorage&, const StationStorage&) = default;
};

// A corporation as shown to one of its members.
struct CorporationView {
  std::string name;
  std::string owner;
  std::vector<std::string> members;
  std::vector<StationStorage> storage;

  friend bool operator==(const CorporationView&, const CorporationView&) = default;
};

// What the session's pilot owns besides its active ship.
struct AssetsView {
  bool pioneer_interior_available = false;
  std::uint8_t pioneer_interior_decks = 0;
  std::vector<HangarShip> ships;
  std::vector<StationStorage> storage;
  std::optional<CorporationView> corporation;
  std::vector<std::string> invitations;

  friend bool operator==(const AssetsView&, const AssetsView&) = default;
};

// A worker (`pilot`) has allowed `controller` to run jobs and remote control on its ship.
struct FleetLink {
  std::string pilot;
  std::string controller;

  friend bool operator==(const FleetLink&, const FleetLink&) = default;
};

// `controller` is flying `pilot`'s ship.
struct RemoteControlLease {
  std::string controller;
  std::string pilot;

  friend bool operator==(const RemoteControlLease&, const RemoteControlLease&) = default;
};

void write_json(JsonWriter& w, const StationStorage& v);
void write_json(JsonWriter& w, const CorporationView& v);
void write_json(JsonWriter& w, const AssetsView& v);
void write_json(JsonWriter& w, const FleetLink& v);
void write_json(JsonWriter& w, const RemoteControlLease& v);

template <class R>
Status read_json(R& r, StationStorage& v);

template <class R>
Status read_json(R& r, CorporationView& v);

// `corporation` may be left out of the object form but not out of the array form.
template <class R>
Status read_json(R& r, AssetsView& v);

template <class R>
Status read_json(R& r, FleetLink& v);

template <class R>
Status read_json(R& r, RemoteControlLease& v);

}  // namespace brevane_protocol
