/*
 * Keeps each ship capacitor as whole joules plus a remainder below one joule, held in millijoules,
 * so recharging over many short advances adds up exactly as one long advance would. advance_state
 * brings a capacitor up to now, and its clock moves only while the charge is below capacity. draw
 * subtracts energy, and when it takes from a full capacitor it first restarts the clock at the
 * draw time.
 */
#include "sim/power.hpp"

#include <algorithm>

#include "world/hull_tables.hpp"
#include "world/world.hpp"

namespace brevane_server::power {

namespace {

using brevane_protocol::Error;
using brevane_protocol::PowerState;
using brevane_protocol::ShipClass;
using brevane_protocol::Status;

// Watts times milliseconds over a long outage exceed 64 bits; the sums stay exact in 128.
__extension__ typedef unsigned __int128 Wide;

// regen_w times elapsed milliseconds is energy in millijoules; this divides it into whole joules
// and a remainder.
constexpr std::uint64_t MJ_PER_J = 1000;

}  // namespace

Status advance_state(std::optional<PowerState>& power, ShipClass ship_class, std::uint64_t now_ms) {
  const std::uint64_t cap = HULL_CAPACITOR_J[brevane_protocol::ship_class_index(ship_class)];
  const std::uint64_t regen = HULL_REGEN_W[brevane_protocol::ship_class_index(ship_class)];
  // The stored capacity and rate must equal the hull tables. A mismatch is an error and is not
  // corrected.
  if (power && (power->capacity_j != cap || power->regen_w != regen)) {
    return Error("power configuration mismatch");
  }
  // A new capacitor starts full, stamped now, with no remainder.
  if (!power) power = PowerState{cap, cap, regen, now_ms, 0};
  PowerState& p = *power;
  if (p.charge_j > cap || p.regen_remainder_mj >= MJ_PER_J) return Error("invalid capacitor state");
  // A full capacitor keeps its old stamp: its clock restarts only when energy is drawn.
  if (p.charge_j == cap) return brevane_protocol::ok_status();
  // A clock that has not moved forward adds nothing and keeps the old stamp.
  if (now_ms <= p.updated_at_ms) return brevane_protocol::ok_status();

  // Example: 7 W over 1500 ms with 400 mJ carried over gives 10900 mJ, which adds 10 J and keeps
  // 900 mJ as the new remainder.
  const Wide energy_mj = static_cast<Wide>(now_ms - p.updated_at_ms) * p.regen_w + p.regen_remainder_mj;
  const Wide charged = static_cast<Wide>(p.charge_j) + energy_mj / MJ_PER_J;
  p.charge_j = charged >= cap ? cap : static_cast<std::uint64_t>(charged);
  // Reaching capacity drops the remainder, since a full capacitor keeps no partial joule.
  p.regen_remainder_mj = p.charge_j == cap ? 0 : static_cast<std::uint64_t>(energy_mj % MJ_PER_J);
  p.updated_at_ms = now_ms;
  return brevane_protocol::ok_status();
}

Status advance(World& world, std::uint64_t now_ms) {
  for (auto& [name, pilot] : world.pilots) {
    BREVANE_TRY(advance_state(pilot.view.power, pilot.view.ship_class, now_ms));
  }
  for (auto& [name, account] : world.accounts) {
    for (auto& ship : account.ships) {
      BREVANE_TRY(advance_state(ship.power, ship.ship_class, now_ms));
    }
  }
  return brevane_protocol::ok_status();
}

bool draw(std::optional<PowerState>& power, std::uint64_t energy_j, std::uint64_t now_ms) {
  if (!power || power->charge_j < energy_j) return false;
  if (power->charge_j == power->capacity_j) {
    power->updated_at_ms = now_ms;
    power->regen_remainder_mj = 0;
  }
  power->charge_j -= energy_j;
  return true;
}

}  // namespace brevane_server::power
