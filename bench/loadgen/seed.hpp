// The load generator's world: a fresh database holding docked pilots, each with ore in its hold
// taken from the belt, and the ledger history that put the ore there, so the economy adds up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "result.hpp"

namespace brevane_loadgen {

// The name and resume token of the load generator's pilot number `index`.
std::string pilot_name(std::size_t index);
std::string pilot_token(std::size_t index);

// Creates the database at `path`, which must not exist yet, before any server opens it; the
// size of the world row written. Pilots 1 to `workers` grant pilot 0 the control of their ships.
brevane_protocol::Result<std::size_t> seed_database(const std::string& path, std::size_t pilots, std::uint64_t ore_each,
                                                    std::size_t workers = 0);

}  // namespace brevane_loadgen
