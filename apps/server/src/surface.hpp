// The planet surface of star system 1 and the props that pilots build there, with the
// invariants of the world's props.
#pragma once

#include <cstddef>
#include <cstdint>

#include "market_records.hpp"
#include "result.hpp"
#include "world.hpp"

namespace brevane_server::surface {

// Props stand only on the planet of this star system.
inline constexpr std::uint32_t PLANET_SYSTEM_ID = 1;

inline constexpr std::size_t MAX_PROPS = 256;
inline constexpr std::size_t MAX_PROPS_PER_OWNER = 32;
// How far a stored prop's height over the ground may stray from its kind's half height.
inline constexpr double PROP_HEIGHT_TOLERANCE_M = 0.01;

// The first broken prop invariant: count, identity, owner and system, resting height, and
// props per owner.
brevane_protocol::Status validate(const World& world);

}  // namespace brevane_server::surface
