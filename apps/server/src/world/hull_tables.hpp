// The fixed numbers of every hull class that the simulation, the market, the asset rules and
// the hauling jobs read; each table is indexed by ship_class_index().
#pragma once

#include <array>
#include <cstdint>

#include "geometry.hpp"
#include "ship_class.hpp"

namespace brevane_server {

using HullCounts = std::array<std::uint64_t, brevane_protocol::SHIP_CLASS_COUNT>;
using HullSizes = std::array<double, brevane_protocol::SHIP_CLASS_COUNT>;
// Two half sizes per class: the first bounds the hangar's z coordinate, the second its x.
using HullFootprints = std::array<std::array<double, 2>, brevane_protocol::SHIP_CLASS_COUNT>;

// Ore units a hold may contain, active or stored.
inline constexpr HullCounts HULL_CARGO_CAPACITY = {1000, 2500, 16000, 4000, 8000, 24000, 80000};
// Most ore one mining-module cycle moves.
inline constexpr HullCounts HULL_ORE_PER_CYCLE = {25, 40, 20, 30, 75, 100, 100};
// Length of one mining-module cycle, in milliseconds.
inline constexpr HullCounts HULL_CYCLE_MS = {6000, 5000, 8000, 7000, 5000, 4000, 3000};
// Capacitor energy one mining-module cycle draws, in joules.
inline constexpr HullCounts HULL_MINING_ENERGY_J = {4000, 6000, 5000, 8000, 9000, 16000, 24000};
// Capacitor size in joules and its recharge power in watts; a PowerState carries exactly these.
inline constexpr HullCounts HULL_CAPACITOR_J = {240000, 360000, 600000, 1200000, 900000, 2400000, 8000000};
inline constexpr HullCounts HULL_REGEN_W = {1200, 1600, 2200, 4000, 3000, 7000, 16000};
// Energy the warp command takes from the capacitor when a warp starts.
inline constexpr HullCounts WARP_RESERVATION_J = {30000, 45000, 70000, 120000, 90000, 240000, 800000};
// Divides flight acceleration: heavier hulls accelerate more slowly.
inline constexpr HullSizes HULL_MASS_FACTOR = {1.0, 1.6, 3.0, 6.0, 4.0, 9.0, 20.0};

namespace detail {

constexpr HullSizes halves(const HullSizes& full) {
  HullSizes half{};
  for (std::size_t i = 0; i < half.size(); ++i) half[i] = full[i] / 2.0;
  return half;
}

constexpr HullSizes plus(const HullSizes& base, double margin) {
  HullSizes grown{};
  for (std::size_t i = 0; i < grown.size(); ++i) grown[i] = base[i] + margin;
  return grown;
}

}  // namespace detail

// The hull box's half sizes along the ship's own axes, in metres; they reach toward the planet.
inline constexpr HullSizes HULL_HALF_EXTENT_X = detail::halves(brevane_protocol::HULL_EXTENT_X);
inline constexpr HullSizes HULL_HALF_EXTENT_Y = detail::halves(brevane_protocol::HULL_EXTENT_Y);
inline constexpr HullSizes HULL_HALF_EXTENT_Z = detail::halves(brevane_protocol::HULL_EXTENT_Z);

// The docked ship's box on the hangar floor, grown by the 0.3 m that walkers keep clear.
inline constexpr HullFootprints HULL_HANGAR_FOOTPRINT = {{
    {19.3, 36.3}, {46.3, 90.3}, {90.3, 210.3}, {190.3, 550.3}, {130.3, 320.3}, {400.3, 900.3}, {1100.3, 2600.3},
}};

// Base offsets of the drone launch formation in the ship's own frame.
inline constexpr HullSizes DRONE_FORMATION_X = detail::plus(HULL_HALF_EXTENT_Z, 100.0);
inline constexpr HullSizes DRONE_FORMATION_Y = detail::plus(HULL_HALF_EXTENT_X, 50.0);

static_assert(HULL_HALF_EXTENT_X[6] == 700 && HULL_HALF_EXTENT_Y[6] == 1100 && HULL_HALF_EXTENT_Z[6] == 2600);
static_assert(DRONE_FORMATION_X[0] == 136 && DRONE_FORMATION_Y[0] == 59);
static_assert(DRONE_FORMATION_X[6] == 2700 && DRONE_FORMATION_Y[6] == 750);

}  // namespace brevane_server
