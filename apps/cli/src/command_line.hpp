// The client's command line: options, the help text, the command words and the one Request
// each word stands for. Everything here is checked before any connection is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request.hpp"
#include "result.hpp"

namespace brevane {

inline constexpr std::string_view DEFAULT_SERVER = "127.0.0.1:7777";

// Printed unchanged by -h and --help.
extern const std::string_view HELP_TEXT;

// What the client does after the command's own reply.
enum class Wait {
  none,        // print the reply
  lock,        // poll until `lock_asteroid`'s asteroid is locked (15 s)
  mining,      // poll until module 0 stops, or stop it at the deadline
  navigation,  // poll until the deadline, then stop navigation
};

struct Options {
  std::string server{DEFAULT_SERVER};
  std::optional<std::string> pilot;
  std::optional<std::string> credentials_path;
  std::vector<std::string> positional;  // the command word and everything after it
};

struct Command {
  std::string word = "status";
  bool needs_pilot = false;
  // `mine`: the target is the pilot's locked asteroid, read from a snapshot taken first; the
  // request then is `start_mining` for module 0 with that target.
  bool target_from_lock = false;
  brevane_protocol::Request request;
  Wait wait = Wait::none;
  std::uint64_t wait_seconds = 0;          // mining or navigation deadline
  std::optional<std::string> export_path;  // `export`: where the ledger export goes, as typed
};

struct Invocation {
  bool help = false;  // print HELP_TEXT and succeed; nothing else is set
  Options options;
  Command command;
};

// Reads the arguments after the program's name. Fails with the message of the first refused
// argument (and its cause, if any) in the client's words.
brevane_protocol::Result<Invocation> parse_command_line(const std::vector<std::string>& args);

}  // namespace brevane
