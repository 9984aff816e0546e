// The dispatch table: one row per command in the commands' index order, saying what the frame
// must know of it (session, remote control, takeover, ship gate), its handler and its reply.
#pragma once

#include <string_view>

#include "request.hpp"
#include "result.hpp"
#include "world/command_context.hpp"

namespace brevane_server {

using CommandHandler = brevane_protocol::Result<CommandOutcome> (*)(const CommandContext&);

struct CommandRow {
  std::string_view command;
  // Refused with "connect before issuing commands" when there is no session.
  bool needs_session = true;
  // A controller may send it through a remote-control wrapper.
  bool remote_permitted = false;
  // Leaves leases and hauling jobs on the acting pilot's ship alone.
  bool takeover_exempt = false;
  // Needs the acting pilot aboard its ship, not walking.
  bool ship_command = false;
  CommandHandler handler = nullptr;
  std::string_view reply;
};

// The row of the request's command, found by the command's index.
const CommandRow& command_row(const brevane_protocol::Request& request);

// The session check of the command's row, then its handler.
brevane_protocol::Result<CommandOutcome> dispatch(const CommandContext& context);

brevane_protocol::Error no_session();

}  // namespace brevane_server
