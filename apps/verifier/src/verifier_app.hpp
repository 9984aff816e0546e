// The verifier program around the rule replay: its command line, the checkpoint file, getting
// the export from a file or a server, saving, the report and the exit status.
#pragma once

#include <functional>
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
// A checkpoint is a few hundred bytes; a file past this is no checkpoint, and is not read on.
inline constexpr std::size_t CHECKPOINT_LIMIT_BYTES = 65536;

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

// The pinned head in the checkpoint file, of at most CHECKPOINT_LIMIT_BYTES; none when the
// file does not exist.
brevane_protocol::Result<std::optional<Checkpoint>> read_pin(const std::string& path);

// The export held in a file of at most EXPORT_LIMIT_BYTES.
brevane_protocol::Result<brevane_protocol::LedgerExport> read_export_file(const std::string& path);

// The export carried by one reply line of the server at `address`, which a failure names.
brevane_protocol::Result<brevane_protocol::LedgerExport> export_from_reply(std::string_view line,
                                                                           const std::string& address);

// Asks the server at HOST:PORT for its export over the line protocol.
brevane_protocol::Result<brevane_protocol::LedgerExport> fetch_export(const std::string& address);

// What a successful run prints: the usage text, or the report of a verification that passed.
struct RunOutput {
  std::string text;
  bool verified = false;
};

// One whole run; the text for standard output, produced only once every file is in place. A
// file that cannot be read or written is named in the error.
brevane_protocol::Result<RunOutput> run_verifier(const std::vector<std::string>& args);

// Where a run's standard output goes.
using OutputSink = std::function<brevane_protocol::Status(std::string_view)>;

// One whole run as the program shows it: hands the usage text or the report to `out`, or sets
// `err` to the failure line, and returns the exit status. A failure of `out` fails the run too,
// saying whether the verification itself passed.
int run(const std::vector<std::string>& args, const OutputSink& out, std::string& err);

// The same, collecting standard output in `out`.
int run(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace brevane_verifier
