// The server's command line: its options, their checks and messages, the help text, and the
// form in which start-up errors are reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace brevane_server {

using brevane_protocol::Error;
using brevane_protocol::Result;

// The HTTPS origins always allowed to open /ws. They lie under a reserved example domain that
// no one can register, so that no real site is trusted by default; an operator names its own
// site with --ws-origin.
inline const std::vector<std::string>& built_in_origins() {
  static const std::vector<std::string> origins = {
      "https://brevane.example",
      "https://www.brevane.example",
      "https://play.brevane.example",
      "https://app.brevane.example",
  };
  return origins;
}

struct ServerOptions {
  std::string bind = "127.0.0.1:7777";
  std::string db = "data/brevane.sqlite";
  std::optional<std::string> ws_bind;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::vector<std::string> ws_origins = built_in_origins();
  std::uint64_t ws_max_pilots = 256;
  std::optional<std::string> tls_health;
  std::optional<std::string> tls_ca;
  std::optional<std::string> tls_server_name;
};

// What the command line asks for: the help text, the readiness probe, or the server.
struct CommandLine {
  enum class Mode { help, probe, serve };
  Mode mode = Mode::serve;
  ServerOptions options;
};

extern const char* const SERVER_HELP_TEXT;

// Reads the arguments after the program name, with every check that needs no file or socket.
Result<CommandLine> parse_server_command_line(const std::vector<std::string>& args);

// Reads an unsigned decimal as the server's count options do: optional "+", digits only.
Result<std::uint64_t> parse_unsigned_decimal(const std::string& text);

// "Error: message", then "Caused by:" and the causes, one per line, numbered when several.
std::string format_server_error(const Error& error);

}  // namespace brevane_server
