/*
 * Command-line driver of the verifier. It parses options and refuses two spellings of one output
 * file. It then reads the optional checkpoint and loads the export from a file or from a server
 * over one request line and one reply line. After verifying, it writes the saved export and then
 * the checkpoint, each atomically, and only then returns the report text. The `run` overloads turn
 * any failure into a single "VERIFICATION FAILED" line on the error string with status 1.
 * RunOutput's `verified` flag lets failures that come after a passed verification say so.
 */
#include "verifier_app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "atomic_write.hpp"
#include "checkpoint.hpp"
#include "file_io.hpp"
#include "json_indent.hpp"
#include "json_writer.hpp"
#include "line_connection.hpp"
#include "reply.hpp"
#include "request.hpp"

namespace brevane_verifier {

using brevane_protocol::Error;
using brevane_protocol::LedgerExport;
using brevane_protocol::Result;
using brevane_protocol::Status;
using brevane_protocol::FileDescriptor;
using brevane_protocol::read_up_to;
using brevane_protocol::system_error;

// Returned as the output for -h or --help, with `verified` false.
const std::string_view USAGE_TEXT =
    "brevane-verifier (--server HOST:PORT | --file EXPORT.json) [--save VERIFIED.json] [--checkpoint PIN.json]\n"
    "Checks economic consistency, not proof mining occurred or operator honesty.\n"
    "Without a checkpoint, coherent history rewrites and rollbacks cannot be detected.\n";

namespace {

// One byte past the limit is read, so that a larger export is seen to be too large.
constexpr std::size_t kReadLimit = EXPORT_LIMIT_BYTES + 1;
// Handed to the connection and named in the time-out message, so the message always states the
// real wait.
constexpr std::chrono::seconds kSocketTimeout{15};

// Failures after a verification that passed say so, lest they be read as a failed verification.
constexpr const char* kPassedButNoReport = "the ledger verified, but writing the report to standard output failed";
constexpr const char* kPassedButNotSaved = "the ledger verified, but saving the export failed";
constexpr const char* kPassedButNotPinned = "the ledger verified, but writing the checkpoint failed";

// Used for both a file and a server reply that exceed the export limit.
Error export_too_large() { return Error("export exceeds 64 MiB limit"); }

// Starts with 256 bytes and doubles while getcwd reports ERANGE (256, 512, 1024 ...). Any other
// errno is returned. Copying through c_str drops the unused zero bytes at the end of the buffer.
Result<std::string> current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.c_str());
    if (errno != ERANGE) return system_error(errno);
    buffer.resize(buffer.size() * 2);
  }
}

// Device and inode together identify a file, and stat follows symbolic links, so a link and its
// target compare equal. A path that cannot be stat'ed, such as one not yet created, never matches.
bool same_inode(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The same name in one directory, reached by two spellings: catches the paths of files that
// do not exist yet, which the first run creates.
bool same_entry(const std::string& a, const std::string& b) {
  // File names are compared as written and directories by inode. So "link/pin.json" and
  // "real/pin.json" match when "link" is a symbolic link to "real", even before the file exists.
  const Result<OutputPath> first = split_output_path(a);
  const Result<OutputPath> second = split_output_path(b);
  if (!first.ok() || !second.ok() || first->file_name != second->file_name) return false;
  return same_inode(first->directory, second->directory);
}

std::string report(const Verified& verified, const std::optional<std::string>& checkpoint_path,
                   const std::optional<Checkpoint>& pin) {
  const ReplayCounts& c = verified.counts;
  std::string text = "VERIFIED: " + std::to_string(c.accounts) + " accounts, " + std::to_string(c.trades) +
                     " trades, " + std::to_string(c.credits) + " credits, " + std::to_string(c.belt_ore) +
                     " belt ore, " + std::to_string(c.stored_ore) + " stored ore\n";
  text += "Head: " + std::to_string(verified.head.sequence) + " " + verified.head.hash + "\n";
  // The closing trust line depends on the start of the run: no checkpoint option, a checkpoint
  // path whose file was absent, or a pin that was read and matched.
  if (!checkpoint_path) {
    text += "No checkpoint: coherent history rewrites and rollbacks cannot be detected.\n";
  } else if (!pin) {
    text += "First checkpoint pinned; prior history has no independently trusted anchor.\n";
  } else {
    text += "Pinned history matched; checkpoint advanced after complete verification.\n";
  }
  text += "Economic consistency, not proof mining occurred or operator honesty. Locations are not audited.\n";
  return text;
}

}  // namespace

Result<VerifierOptions> parse_verifier_arguments(const std::vector<std::string>& args) {
  VerifierOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins only once reached: "--file x --help" prints usage, but "--bogus --help" fails on
    // the unknown argument first.
    if (arg == "-h" || arg == "--help") {
      VerifierOptions help;
      help.help = true;
      return help;
    }
    std::optional<std::string>* slot = nullptr;
    if (arg == "--server") slot = &options.server;
    if (arg == "--file") slot = &options.file;
    if (arg == "--save") slot = &options.save;
    if (arg == "--checkpoint") slot = &options.checkpoint;
    // Each option takes the next argument as its value whatever it looks like, so "--file --save"
    // reads a file named "--save".
    if (slot == nullptr) return Error("unknown argument " + arg + "; use --help");
    if (slot->has_value()) return Error("duplicate argument " + arg);
    if (i + 1 >= args.size()) return Error("missing value for " + arg);
    *slot = args[++i];
  }
  return options;
}

// A relative path is appended to the current directory with a '/' between, so both outputs are
// compared in the same absolute form.
Result<std::vector<std::string>> absolute_components(std::string_view path) {
  if (path.empty()) return Error("cannot make an empty path absolute");
  if (path.front() == '/') return path_components(path);
  BREVANE_ASSIGN_OR_RETURN(std::string cwd, current_directory());
  cwd.push_back('/');
  cwd.append(path);
  return path_components(cwd);
}

// Three tests, each catching a different spelling: equal components, one existing file reached by
// two paths, or one directory entry reached through two directory paths.
Status check_distinct_outputs(const std::string& save, const std::string& checkpoint) {
  BREVANE_ASSIGN_OR_RETURN(const std::vector<std::string> save_parts, absolute_components(save));
  BREVANE_ASSIGN_OR_RETURN(const std::vector<std::string> checkpoint_parts, absolute_components(checkpoint));
  // Links and ".." make different spellings of one file; the export saved first would then be
  // overwritten by the checkpoint.
  if (save_parts == checkpoint_parts || same_inode(save, checkpoint) || same_entry(save, checkpoint)) {
    return Error("save and checkpoint must be different paths");
  }
  return brevane_protocol::ok_status();
}

Result<std::optional<Checkpoint>> read_pin(const std::string& path) {
  const auto reading = [&path](Error error) { return std::move(error).context(path).context("read checkpoint"); };
  Result<std::optional<FileDescriptor>> file = brevane_protocol::open_regular_file_if_present(path);
  if (!file.ok()) return reading(std::move(file).error());
  // No checkpoint file is not an error: it is the first run, and the file is created after a
  // passed verification.
  if (!*file) return std::optional<Checkpoint>();
  Result<std::string> text = brevane_protocol::read_within((*file)->get(), CHECKPOINT_LIMIT_BYTES);
  if (!text.ok()) return reading(std::move(text).error());
  Result<Checkpoint> pin = read_checkpoint_json(*text);
  if (!pin.ok()) return std::move(pin).error().context(path).context("invalid checkpoint");
  return std::optional<Checkpoint>(std::move(pin).value());
}

Result<LedgerExport> read_export_file(const std::string& path) {
  const auto reading = [&path](Error error) { return std::move(error).context(path).context("read export"); };
  Result<FileDescriptor> file = brevane_protocol::open_regular_file(path);
  if (!file.ok()) return reading(std::move(file).error());
  // Reading at most one byte past the limit lets a too-large file be told apart without reading
  // all of it.
  Result<std::string> bytes = read_up_to(file->get(), kReadLimit);
  if (!bytes.ok()) return reading(std::move(bytes).error());
  if (bytes->size() > EXPORT_LIMIT_BYTES) return reading(export_too_large());
  Result<LedgerExport> ledger = brevane_protocol::read_ledger_export_json(*bytes);
  if (!ledger.ok()) return std::move(ledger).error().context(path).context("invalid ledger export JSON");
  return ledger;
}

Result<LedgerExport> export_from_reply(std::string_view line, const std::string& address) {
  if (line.size() > EXPORT_LIMIT_BYTES) return export_too_large().caused_by(address);
  Result<brevane_protocol::Response> reply = brevane_protocol::read_response_json(line);
  if (!reply.ok()) return brevane_protocol::invalid_reply(address, std::move(reply).error(), line);
  // The server's own refusal carries its message rather than the address, since the exchange
  // itself succeeded.
  if (!reply->ok) return Error("server rejected export: " + reply->message);
  if (!reply->ledger) return Error("response missing ledger").caused_by(address);
  return std::move(*reply->ledger);
}

Result<LedgerExport> fetch_export(const std::string& address) {
  const auto connecting = [&address](Error error) {
    return std::move(error).context(address).context("connect to ledger server");
  };
  // A reply line is capped at the export limit, so at most kReadLimit bytes are read.
  Result<brevane_protocol::LineConnection> connected =
      brevane_protocol::LineConnection::open(address, kSocketTimeout, EXPORT_LIMIT_BYTES);
  if (!connected.ok()) return connecting(std::move(connected).error());
  brevane_protocol::LineConnection& connection = *connected;
  const brevane_protocol::Request request{brevane_protocol::Request::ExportLedger{}};
  // Closed before a single byte: said as seen, with the system's error when it was a reset.
  const auto closed = [&address](const Error* reset) {
    return brevane_protocol::closed_without_reply(address, reset).context("connect to ledger server");
  };
  // Any other failure of the exchange names the server too; a time-out says how long it waited.
  const auto exchanging = [&address, &connection](Error error) {
    if (connection.timed_out()) error = Error("no reply within " + std::to_string(kSocketTimeout.count()) + " s");
    return std::move(error).context(address).context("fetch export from ledger server");
  };
  Status sent = connection.write_all(brevane_protocol::to_json(request) + "\n");
  // A send that fails on a connection closed before any reply is reported as a closed connection,
  // passing the send error as the reset.
  if (!sent.ok()) return connection.closed_unheard() ? closed(&sent.error()) : exchanging(std::move(sent).error());
  Result<std::optional<std::string>> line = connection.read_line();
  // Checked before the read's result, so both a clean close with no bytes and a reset before any
  // byte are reported as closed without reply; only the reset passes its error.
  if (connection.closed_unheard()) return closed(line.ok() ? nullptr : &line.error());
  if (!line.ok()) {
    if (connection.line_too_long()) return export_too_large().caused_by(address);
    return exchanging(std::move(line).error());
  }
  // An absent line is passed on as empty text, so it is parsed like any other reply.
  return export_from_reply(line->value_or(std::string()), address);
}

Result<RunOutput> run_verifier(const std::vector<std::string>& args) {
  BREVANE_ASSIGN_OR_RETURN(const VerifierOptions options, parse_verifier_arguments(args));
  if (options.help) return RunOutput{std::string(USAGE_TEXT), false};
  // Both given or neither given are equally refused.
  if (options.server.has_value() == options.file.has_value()) {
    return Error("provide exactly one of --server or --file");
  }
  // Checked before reading the checkpoint or fetching anything, so bad options never cost a
  // network round trip.
  if (options.save && options.checkpoint) BREVANE_TRY(check_distinct_outputs(*options.save, *options.checkpoint));

  std::optional<Checkpoint> pin;
  if (options.checkpoint) {
    // Read before the export so an unreadable or invalid pin fails before any fetch.
    BREVANE_ASSIGN_OR_RETURN(pin, read_pin(*options.checkpoint));
  }
  BREVANE_ASSIGN_OR_RETURN(const LedgerExport ledger,
                           options.file ? read_export_file(*options.file) : fetch_export(*options.server));
  // A failure here is the verification failure itself; nothing has been written yet.
  BREVANE_ASSIGN_OR_RETURN(const Verified verified, verify(ledger, pin));

  // The checkpoint moves only once the export it vouches for is saved.
  if (options.save) {
    // The export is saved as the parsed ledger serialized again and indented, not as the bytes
    // received.
    Status saved = atomic_write(*options.save, brevane_protocol::indent_json(brevane_protocol::to_json(ledger)));
    if (!saved.ok()) return std::move(saved).error().context(*options.save).context(kPassedButNotSaved);
  }
  if (options.checkpoint) {
    Status pinned = atomic_write(*options.checkpoint, checkpoint_file_text(verified.head));
    if (!pinned.ok()) return std::move(pinned).error().context(*options.checkpoint).context(kPassedButNotPinned);
  }
  // The report is given the pin read at the start, not the checkpoint just written, so its trust
  // line describes what this run checked against.
  return RunOutput{report(verified, options.checkpoint, pin), true};
}

int run(const std::vector<std::string>& args, const OutputSink& out, std::string& err) {
  Result<RunOutput> output = run_verifier(args);
  if (output.ok()) {
    Status written = out(output->text);
    if (written.ok()) return 0;
    // After a verification the files are in place by now; only the report is missing.
    const char* what = output->verified ? kPassedButNoReport : "cannot write to standard output";
    output = std::move(written).error().context(what);
  }
  // `joined` puts the error's contexts into one line.
  err = "VERIFICATION FAILED: " + output.error().joined() + "\n";
  return 1;
}

int run(const std::vector<std::string>& args, std::string& out, std::string& err) {
  // Collects the report into a string; this sink never fails, so only run_verifier's errors reach
  // `err`.
  const OutputSink collect = [&out](std::string_view text) {
    out.append(text);
    return brevane_protocol::ok_status();
  };
  return run(args, collect, err);
}

}  // namespace brevane_verifier
