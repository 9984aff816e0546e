// What the client does after the pilot is known: the command's exchange, the waits of the
// commands that take time (lock, mining, navigation) and the run's output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "pilot_view.hpp"
#include "reply.hpp"
#include "result.hpp"
#include "session.hpp"

namespace brevane {

// The first pilot of the reply's snapshot with exactly this name; none without a snapshot.
const brevane_protocol::PilotView* find_pilot_view(const brevane_protocol::Response& reply, std::string_view pilot);

// `mine`: the asteroid the pilot has locked, read from a fresh snapshot.
brevane_protocol::Result<std::uint64_t> locked_target(Connection& connection, std::string_view pilot);

// The lock and mining waits start from the command's own reply; each wait returns the reply
// that the run prints.
brevane_protocol::Result<brevane_protocol::Response> wait_for_lock(Connection& connection,
                                                                   brevane_protocol::Response last,
                                                                   std::string_view pilot, std::uint64_t asteroid_id,
                                                                   const WaitTiming& timing);
brevane_protocol::Result<brevane_protocol::Response> wait_for_mining(Connection& connection,
                                                                     brevane_protocol::Response last,
                                                                     std::string_view pilot,
                                                                     std::chrono::milliseconds duration,
                                                                     const WaitTiming& timing);
// The navigation wait always ends with a stop, whatever its polls show.
brevane_protocol::Result<brevane_protocol::Response> wait_for_navigation(Connection& connection,
                                                                         std::chrono::milliseconds duration,
                                                                         const WaitTiming& timing);

// The reply as printed: indented, without its resume token, with a newline.
brevane_protocol::Status print_reply(brevane_protocol::Response reply, std::ostream& out);

// `export`: the ledger export saved to `path` (no newline at its end) and a line on `out`
// that says how many events were saved.
brevane_protocol::Status save_ledger_export(const brevane_protocol::LedgerExport& ledger, const std::string& path,
                                            std::ostream& out);

// The command's request (after `mine`'s extra step), its wait, and the output.
brevane_protocol::Status finish_command(Connection& connection, const std::optional<std::string>& pilot,
                                        const Command& command, std::ostream& out, const WaitTiming& timing);

}  // namespace brevane
