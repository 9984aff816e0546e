// Logging a connection in as a pilot: creating a new pilot with its one-time resume token, or
// resuming an existing one with that token.
#pragma once

#include <optional>
#include <string>

#include "ledger.hpp"
#include "request.hpp"
#include "result.hpp"
#include "world/world.hpp"

namespace brevane_server {

inline constexpr std::uint64_t STARTING_CREDITS = 1000;

struct ConnectOutcome {
  std::string pilot;                          // the name the session becomes
  std::optional<std::string> resume_token;    // only for a new pilot, shown once
  std::optional<brevane_protocol::EconomicEvent> event;  // pilot_created for a new pilot
};

brevane_protocol::Result<ConnectOutcome> connect(World& world, const brevane_protocol::Request::Connect& command,
                                                 std::uint64_t now_ms);

}  // namespace brevane_server
