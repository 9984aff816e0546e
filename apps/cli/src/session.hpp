// The client's one connection to the server and the run around it: opening the connection,
// exchanging one request line for one reply line, making the pilot known with `connect` and
// its credentials file, and the whole run from the arguments to the exit status.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "line_connection.hpp"
#include "reply.hpp"
#include "request.hpp"
#include "result.hpp"

namespace brevane {

// A hostile or broken server must not make the client hold an unbounded reply in memory.
inline constexpr std::size_t MAX_RESPONSE_LINE_BYTES = std::size_t{64} * 1024 * 1024;
inline constexpr std::chrono::seconds IO_TIMEOUT{10};

// How long the waits wait and how often they poll. The defaults are the client's; tests
// shorten them.
struct WaitTiming {
  std::chrono::milliseconds lock_deadline{15000};
  std::chrono::milliseconds lock_poll{100};
  std::chrono::milliseconds mining_poll{100};
  std::chrono::milliseconds navigation_poll{200};
  std::chrono::milliseconds second{1000};  // the length of one second of a command's duration
};

// The client's stream to the server: the shared line transport, with the client's own
// words for its failures, each naming the server as it was given.
class Connection {
 public:
  // Connects to "HOST:PORT" ("[v6 address]:PORT" too), trying every resolved address.
  static brevane_protocol::Result<Connection> open(const std::string& server,
                                                   std::size_t max_line_bytes = MAX_RESPONSE_LINE_BYTES);

  brevane_protocol::Status write_all(std::string_view bytes);
  // The bytes up to and including the next "\n", or up to the end of the stream; none when
  // the stream ended before a single byte. A line longer than the cap is an error.
  brevane_protocol::Result<std::optional<std::string>> read_line();
  // The error for a stream that ended, after earlier replies, before the reply awaited.
  brevane_protocol::Error closed_after_reply() const;
  // The --server text, as the messages name the server.
  const std::string& server() const { return server_; }

 private:
  Connection(brevane_protocol::LineConnection line, std::string server, std::size_t max_line_bytes);
  // The words for a failed send or receive; a time-out is `timed_out`, then the server, then
  // what came of the wait (`nothing`) and how long it was.
  brevane_protocol::Error failed(brevane_protocol::Error error, const char* timed_out, const char* nothing);

  brevane_protocol::LineConnection line_;
  std::string server_;  // the --server text, for the messages
  std::size_t max_line_bytes_;
};

// Sends one request and returns the server's reply; a refusal is an error whose text is
// exactly the reply's message.
brevane_protocol::Result<brevane_protocol::Response> exchange(Connection& connection,
                                                              const brevane_protocol::Request& request);

// At least one byte, only ASCII letters, digits, "_" and "-".
brevane_protocol::Status check_pilot_name(std::string_view pilot);

// Connects and, with a pilot, creates or resumes it (saving new credentials and reporting
// that on `err`). Returns the connection, ready for the command's own request.
brevane_protocol::Result<Connection> open_session(const Options& options, const Command& command, std::ostream& err);

// Everything after the command line has been read.
brevane_protocol::Status run_invocation(const Options& options, const Command& command, std::ostream& out,
                                        std::ostream& err, const WaitTiming& timing = {});

// The whole run, given the arguments after the program's name.
brevane_protocol::Status run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Runs and returns the exit status, reporting a failure on `err` as "Brevane: " and the
// error's chain.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The program itself: the run's standard output is held until the run has succeeded and then
// written to `out_fd`, so that a closed or full output is reported like any other failure,
// with the system's reason.
int main(const std::vector<std::string>& args, int out_fd, std::ostream& err);

}  // namespace brevane
