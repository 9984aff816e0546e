// The last gate before a world is stored: every invariant of a World, the first broken one
// reported.
#pragma once

#include "result.hpp"
#include "world/world.hpp"

namespace brevane_server {

// Tests the modules' invariants in a fixed order, then the active cargo limit, the asteroid
// reserve and the conservation of credits and ore. Changes nothing.
brevane_protocol::Status validate(const World& world);

}  // namespace brevane_server
