// Ship capacitors: creating them full, recharging active ships and stored hulls to the
// current millisecond, and drawing energy from them.
#pragma once

#include <cstdint>
#include <optional>

#include "result.hpp"
#include "ship_class.hpp"
#include "ship_state.hpp"

namespace brevane_server {

struct World;

namespace power {

// Creates a full capacitor when `power` is none, checks it against the hull's table values and
// recharges it to `now_ms`. Fails with "power configuration mismatch" or "invalid capacitor
// state" and then leaves `power` as it was.
brevane_protocol::Status advance_state(std::optional<brevane_protocol::PowerState>& power,
                                       brevane_protocol::ShipClass ship_class, std::uint64_t now_ms);

// Recharges every active ship in pilot-name order, then every stored hull in account order.
// The first error ends it.
brevane_protocol::Status advance(World& world, std::uint64_t now_ms);

// Takes `energy_j` from the capacitor when it holds at least that much; otherwise (or without a
// capacitor) returns false and changes nothing. A full capacitor's recharge clock is idle, so
// it restarts at `now_ms` with no remainder before the draw: recharge counts from the draw.
bool draw(std::optional<brevane_protocol::PowerState>& power, std::uint64_t energy_j, std::uint64_t now_ms);

}  // namespace power
}  // namespace brevane_server
