// What the frame hands a command's handler and what the handler gives back: the handlers live
// in the layers below the frame, so the two records live below them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ledger.hpp"
#include "request.hpp"
#include "world/world.hpp"

namespace brevane_server {

// The world of this transaction, the pilot on whose ship and records the command works (the
// session pilot, or a remote-control wrapper's worker), the request and the instant of the call.
struct CommandContext {
  World& world;
  const std::optional<std::string>& acting;
  const brevane_protocol::Request& request;
  std::uint64_t now_ms;
};

// What a handler gives back beyond its row's fixed reply.
struct CommandOutcome {
  std::optional<brevane_protocol::EconomicEvent> event;
  std::optional<std::string> connected;     // connect only: the pilot the session becomes
  std::optional<std::string> resume_token;  // connect only, for a new pilot
};

}  // namespace brevane_server
