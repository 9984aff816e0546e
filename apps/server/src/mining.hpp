// The two mining modules of every active ship: their presence, their stop reasons and their
// invariants. Modules stop, keeping why, whenever mining can no longer go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pilot_view.hpp"
#include "result.hpp"
#include "ship_state.hpp"
#include "world.hpp"

namespace brevane_server::mining {

// Every ship carries modules 0 and 1.
inline constexpr std::size_t MODULE_COUNT = 2;
// Farthest surface distance from the ship at which an asteroid can be mined, in metres.
inline constexpr double MINING_RANGE_M = 4500.0;

// Gives every pilot without modules two idle ones, ids 0 then 1; other lists stay as they are.
void ensure_modules(World& world);

// Ends the module's cycle and records why; an idle module gets the new reason too.
void stop_module(brevane_protocol::MiningModule& module, std::string_view reason);

// Stops every active module of the pilot with the reason; idle ones keep their old reason.
void stop_all(brevane_protocol::PilotView& pilot, std::string_view reason);

// The first broken module invariant of any pilot, in ascending name order.
brevane_protocol::Status validate(const World& world);

}  // namespace brevane_server::mining
