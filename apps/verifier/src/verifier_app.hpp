// The verifier program around the rule replay: its command line, the checkpoint file, getting
// the export from a file or a server, saving, the report and the exit status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger.hpp"
#include "replay.hpp"
#include "result.hpp"

namespace brevane_verifier {

// Printed unchanged by -h and --help.
extern const std::string_view USAGE_TEXT;

// An export may hold exactly this many bytes; one more is refused.
inline constexpr std::size_t EXPORT_LIMIT_BYTES = 67108864;

struct VerifierOptions {
  bool help = false;  // print USAGE_TEXT and succeed; nothing else is set
  std::optional<std::string> server;
  std::optional<std::string> file;
  std::optional<std::string> save;
  std::optional<std::string> checkpoint;
};

// Reads the arguments after the program's name, left to right; -h and --help end the reading.
brevane_protocol::Result<VerifierOptions> parse_verifier_arguments(const std::vector<std::string>& args);

// The components of `path` made absolute against the current directory: "." dropped, ".."
// and links kept unresolved.
brevane_protocol::Result<std::vector<std::string>> absolute_components(std::string_view path);

// Refuses save and checkpoint paths that name the same file: equal absolute paths, one
// existing file reached both ways, or the same name in one directory reached both ways.
brevane_protocol::Status check_distinct_outputs(const std::string& save, const std::string& checkpoint);

// The pinned head in the checkpoint file; none when the file does not exist.
brevane_protocol::Result<std::optional<Checkpoint>> read_pin(const std::string& path);

// The export held in a file of at most EXPORT_LIMIT_BYTES.
brevane_protocol::Result<brevane_protocol::LedgerExport> read_export_file(const std::string& path);

// The export carried by one reply line of the server.
brevane_protocol::Result<brevane_protocol::LedgerExport> export_from_reply(std::string_view line);

// Asks the server at HOST:PORT for its export over the line protocol.
brevane_protocol::Result<brevane_protocol::LedgerExport> fetch_export(const std::string& address);

// One whole run; the text for standard output (the usage text or the report), written only
// once every file is in place.
brevane_protocol::Result<std::string> run_verifier(const std::vector<std::string>& args);

// One whole run as the program shows it: fills `out` or `err` and returns the exit status.
int run(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace brevane_verifier
