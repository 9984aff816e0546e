/*
 * Turns the server's argument list into a CommandLine. Options that take one value fill
 * ServerOptions fields through a table, while --ws-origin and --ws-max-pilots are handled by hand.
 * The mode is chosen only after every argument has been read, and --help returns at once without
 * looking at later arguments. parse_unsigned_decimal reads the count option, and
 * format_server_error renders an Error and its cause chain for start-up failures.
 */
#include "net/command_line.hpp"

#include <limits>

namespace brevane_server {

const char* const SERVER_HELP_TEXT =
    "brevane-server [--bind 127.0.0.1:7777] [--db data/brevane.sqlite]\n"
    "Raw TCP is plaintext and must stay private. Optional --ws-bind ADDRESS enables /ws. Add both "
    "--tls-cert PEM and --tls-key PEM for native TLS; without them the listener is plaintext and must "
    "stay private. --ws-origin ORIGIN adds an allowed browser origin; --ws-max-pilots COUNT (default256).\n"
    "Verified readiness: --tls-health ADDRESS --tls-ca PEM --tls-server-name DNS.\n";

Result<std::uint64_t> parse_unsigned_decimal(const std::string& text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  // A single leading '+' is skipped; a lone "+" has no digits and fails as an invalid digit.
  std::size_t i = text[0] == '+' ? 1 : 0;
  if (i == text.size()) return Error("invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This tests for overflow before multiplying: value*10+digit fits only while value <=
    // (max-digit)/10. After overflow the remaining digits are still scanned, so
    // "99999999999999999999x" reports the invalid digit rather than the overflow.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return Error("number too large to fit in target type");
  return value;
}

Result<CommandLine> parse_server_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  ServerOptions& o = line.options;
  // Each entry sets exactly one of optional_target and target: plain strings for options that have
  // defaults, optionals for those that stay absent unless given.
  struct ValueOption {
    const char* name;
    const char* missing;
    std::optional<std::string>* optional_target;
    std::string* target;
  };
  const ValueOption value_options[] = {
      {"--bind", "--bind requires an address", nullptr, &o.bind},
      {"--db", "--db requires a path", nullptr, &o.db},
      {"--ws-bind", "--ws-bind requires an address", &o.ws_bind, nullptr},
      {"--tls-cert", "--tls-cert requires a PEM path", &o.tls_cert, nullptr},
      {"--tls-key", "--tls-key requires a PEM path", &o.tls_key, nullptr},
      {"--tls-health", "--tls-health requires an address", &o.tls_health, nullptr},
      {"--tls-ca", "--tls-ca requires a PEM path", &o.tls_ca, nullptr},
      {"--tls-server-name", "--tls-server-name requires a DNS name", &o.tls_server_name, nullptr},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      line.mode = CommandLine::Mode::help;
      return line;
    }
    // Consumes the following argument and moves i past it, so the loop never reads a value as an
    // option; at the end of the list it returns the option's own message.
    auto next_value = [&](const char* missing) -> Result<std::string> {
      if (i + 1 >= args.size()) return Error(missing);
      return args[++i];
    };
    bool matched = false;
    for (const ValueOption& option : value_options) {
      if (arg != option.name) continue;
      matched = true;
      // A repeated option overwrites the earlier value, so the last one given wins.
      BREVANE_ASSIGN_OR_RETURN(std::string value, next_value(option.missing));
      if (option.target != nullptr) {
        *option.target = std::move(value);
      } else {
        *option.optional_target = std::move(value);
      }
    }
    if (matched) continue;
    if (arg == "--ws-origin") {
      BREVANE_ASSIGN_OR_RETURN(std::string value, next_value("--ws-origin requires an exact HTTPS origin"));
      // Origins are appended to the built-in list, so each repeat adds an entry rather than
      // replacing one.
      o.ws_origins.push_back(std::move(value));
    } else if (arg == "--ws-max-pilots") {
      BREVANE_ASSIGN_OR_RETURN(std::string value, next_value("--ws-max-pilots requires a count"));
      BREVANE_ASSIGN_OR_RETURN(std::uint64_t count, parse_unsigned_decimal(value));
      // The range is checked after parsing: "0" is refused, and "+8" is accepted as 8.
      if (count < 1 || count > 1024) return Error("public pilot cap must be1..1024");
      o.ws_max_pilots = count;
    } else {
      return Error("unknown argument: " + arg);
    }
  }
  // --tls-health selects the probe and needs both --tls-ca and --tls-server-name; giving either of
  // those without --tls-health is an error.
  if (o.tls_health) {
    if (!o.tls_ca) return Error("--tls-health requires --tls-ca");
    if (!o.tls_server_name) return Error("--tls-health requires --tls-server-name");
    line.mode = CommandLine::Mode::probe;
    return line;
  }
  if (o.tls_ca || o.tls_server_name) return Error("--tls-ca and --tls-server-name require --tls-health");
  line.mode = CommandLine::Mode::serve;
  return line;
}

std::string format_server_error(const Error& error) {
  std::string report = "Error: " + error.message() + "\n";
  const auto& chain = error.chain();
  if (chain.size() > 1) {
    report += "\nCaused by:\n";
    // Causes are listed from entry 1 on. With three entries the lines read "    0: ..." and "
    // 1: ...", while with two the single cause is not numbered.
    for (std::size_t i = 1; i < chain.size(); ++i) {
      report += "    ";
      if (chain.size() > 2) report += std::to_string(i - 1) + ": ";
      report += chain[i] + "\n";
    }
  }
  return report;
}

}  // namespace brevane_server
