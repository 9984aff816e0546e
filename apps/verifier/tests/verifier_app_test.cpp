/*
 * Exercises the verifier's in-process entry point `run` and the helpers it relies on. `run` takes
 * the argument list and writes to an output string or sink and to an error string. The helpers
 * parse and format checkpoints, write files atomically with their temporary names, and take an
 * export out of a server reply. Fixture tests switch into a fresh temporary directory, write input
 * files there and drive `run` through `run_args`. They then compare the exit status, the exact
 * output and error text, and the directory listing afterwards. Each refusal is expected as one
 * line prefixed with VERIFICATION FAILED, status 1 and empty standard output.
 */
#include "verifier_app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "atomic_write.hpp"
#include "catalog.hpp"
#include "checkpoint.hpp"
#include "e2e_support.hpp"
#include "json_indent.hpp"
#include "json_writer.hpp"
#include "reply.hpp"

namespace brevane_verifier {
namespace {

namespace fs = std::filesystem;
using brevane_protocol::LedgerExport;
using brevane_testing::read_file;
using brevane_testing::TempDir;

// Head hash of the empty ledger at sequence 0; the expected report's Head line and the pinned
// checkpoint file both carry it.
const std::string kGenesis(64, '0');

// Last line of every successful report; tests append it after the checkpoint status line to build
// the full expected output.
const std::string kReportTail =
    "Economic consistency, not proof mining occurred or operator honesty. Locations are not audited.\n";

// The export of a world in which nothing happened yet: a valid ledger with no entries.
LedgerExport empty_export() {
  LedgerExport ledger;
  ledger.protocol_version = 1;
  // Appears as the belt ore figure in every VERIFIED line built from this export.
  ledger.snapshot.belt_ore = 100000;
  ledger.snapshot.ledger_sequence = 0;
  // Sequence 0 with this hash is the head the report prints and the checkpoint pins; a different
  // hash at sequence 0 is refused as an invalid genesis checkpoint.
  ledger.snapshot.ledger_hash = kGenesis;
  ledger.snapshot.asteroids = brevane_protocol::asteroid_catalog(100000);
  return ledger;
}

// Binary mode and truncation make the file hold exactly the text given, so byte counts against the
// size limits stay exact; write errors are not checked.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One in-process run: the exit status and everything written to standard output and standard
// error.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Calls `run` with string buffers for both streams, so a test compares the complete output text
// without starting a process.
RunResult run_args(const std::vector<std::string>& args) {
  RunResult result;
  result.status = run(args, result.out, result.err);
  return result;
}

// Every test works inside a fresh current directory, since relative paths and bare file names
// are part of what is tested.
class VerifierAppTest : public ::testing::Test {
 protected:
  // The previous directory is saved before the switch so `TearDown` can restore it; relative paths
  // in each test then resolve inside `dir_`.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(previous_); }

  // The files in the current directory, by name.
  static std::vector<std::string> listing() {
    std::vector<std::string> names;
    // Reads the fixture's directory through ".", since `SetUp` made it current; names are sorted
    // because `directory_iterator` yields no fixed order.
    for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Constructed with the fixture, before `SetUp` makes it the current directory.
  TempDir dir_;
  fs::path previous_;
};

// Each case is a command line that must be refused, paired with the exact reason after the prefix;
// parsing problems are reported before any file or address is opened.
TEST_F(VerifierAppTest, RefusedCommandLinesPrintOneFailureLine) {
  // A file that exists but holds no export, so the parse error must name the file and the
  // position.
  write_text("present.json", "{}");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Save and checkpoint paths are compared after normalisation: "./s.json", a "." component, a
  // doubled or trailing slash, and an absolute path under the current directory all name s.json. A
  // value is never taken from an "=" suffix, so "--file=a.json" is an unknown argument.
  const std::vector<Case> cases = {
      {{}, "provide exactly one of --server or --file"},
      {{"--save", "s.json"}, "provide exactly one of --server or --file"},
      {{"--file", "a.json", "--server", "127.0.0.1:1"}, "provide exactly one of --server or --file"},
      {{"--file", "a.json", "--file", "b.json"}, "duplicate argument --file"},
      {{"--checkpoint", "c", "--server", "h:1", "--checkpoint", "c"}, "duplicate argument --checkpoint"},
      {{"--file"}, "missing value for --file"},
      {{"--file", "a.json", "--save"}, "missing value for --save"},
      {{"--bogus", "-h"}, "unknown argument --bogus; use --help"},
      {{"--file", "a.json", "-x"}, "unknown argument -x; use --help"},
      {{"--file=a.json"}, "unknown argument --file=a.json; use --help"},
      {{"--file", "a.json", "--save", "", "--checkpoint", "c.json"}, "cannot make an empty path absolute"},
      {{"--file", "a.json", "--save", "s.json", "--checkpoint", ""}, "cannot make an empty path absolute"},
      {{"--file", "a.json", "--save", "s.json", "--checkpoint", "s.json"},
       "save and checkpoint must be different paths"},
      {{"--file", "a.json", "--save", "s.json", "--checkpoint", "./s.json"},
       "save and checkpoint must be different paths"},
      {{"--file", "a.json", "--save", "d/./s.json", "--checkpoint", "d//s.json/"},
       "save and checkpoint must be different paths"},
      {{"--file", "a.json", "--save", (fs::current_path() / "s.json").string(), "--checkpoint", "s.json"},
       "save and checkpoint must be different paths"},
      // The file's own failures come after the command line is accepted, naming the file.
      {{"--file", "a.json"}, "read export: a.json: No such file or directory"},
      {{"--file", "."}, "read export: .: not a regular file"},
      {{"--file", "present.json"},
       "invalid ledger export JSON: present.json: missing field `protocol_version` at line 1 column 3"},
      {{"--server", "nowhere"}, "connect to ledger server: nowhere: invalid socket address"},
      {{"--server", "127.0.0.1:http"}, "connect to ledger server: 127.0.0.1:http: invalid port value"},
  };
  for (const Case& c : cases) {
    const RunResult result = run_args(c.args);
    // Labels each failure with its expected line, since the cases carry no other name.
    SCOPED_TRACE(c.line);
    // Every refusal exits 1, writes exactly one line to standard error and leaves standard output
    // empty.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "VERIFICATION FAILED: " + c.line + "\n");
    EXPECT_EQ(result.out, "");
  }
}

// A -h or --help anywhere on the line wins over everything else, even over arguments that would
// otherwise be refused: an unknown option, a missing value or a second --file.
TEST_F(VerifierAppTest, HelpPrintsUsageAndIgnoresWhatFollows) {
  const std::string usage =
      "brevane-verifier (--server HOST:PORT | --file EXPORT.json) [--save VERIFIED.json] [--checkpoint PIN.json]\n"
      "Checks economic consistency, not proof mining occurred or operator honesty.\n"
      "Without a checkpoint, coherent history rewrites and rollbacks cannot be detected.\n";
  const std::vector<std::vector<std::string>> lines = {
      {"-h"}, {"--help"}, {"--file", "missing.json", "-h"}, {"--help", "--bogus"}, {"--file", "a", "--help", "--file"}};
  for (const auto& args : lines) {
    const RunResult result = run_args(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, usage);
    EXPECT_EQ(result.err, "");
  }
  // Printing the usage creates no file in the current directory.
  EXPECT_EQ(listing(), std::vector<std::string>{});
}

// Two spellings of one file: the saved export would be overwritten by the checkpoint.
TEST_F(VerifierAppTest, SaveAndCheckpointNamingOneFileAreRefused) {
  // The content "x" must survive every refused run below, showing the checkpoint was never
  // written.
  write_text("pin.json", "x");
  // A hard link, a file symlink and a directory symlink give other spellings of one file, so the
  // check must compare the files themselves, not only the path strings.
  fs::create_hard_link("pin.json", "hard.json");
  fs::create_symlink("pin.json", "soft.json");
  fs::create_directory("real");
  fs::create_directory_symlink("real", "alias");
  fs::create_directory("sub");
  // A valid export, so each refusal can only come from the path check and not from reading the
  // input.
  write_text("export.json", brevane_protocol::to_json(empty_export()));
  const std::vector<std::pair<std::string, std::string>> same = {
      {"pin.json", "./pin.json"},
      {"hard.json", "pin.json"},
      {"pin.json", "soft.json"},
      {"sub/../pin.json", "pin.json"},
      {"alias/fresh.json", "real/fresh.json"},  // not there yet: the first run would create it
      {"alias/../pin.json", "./pin.json"},
  };
  for (const auto& [save, checkpoint] : same) {
    SCOPED_TRACE(save + " / " + checkpoint);
    const RunResult result = run_args({"--file", "export.json", "--save", save, "--checkpoint", checkpoint});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "VERIFICATION FAILED: save and checkpoint must be different paths\n");
    EXPECT_EQ(result.out, "");
  }
  // No refused run touched the existing file or created the missing one.
  EXPECT_EQ(read_file("pin.json"), "x");
  EXPECT_FALSE(fs::exists("real/fresh.json"));
  // Distinct files in one directory pass the check, and alias/pin.json is real/pin.json, a
  // different file from ./pin.json.
  EXPECT_TRUE(check_distinct_outputs("real/save.json", "real/pin.json").ok());
  EXPECT_TRUE(check_distinct_outputs("alias/pin.json", "pin.json").ok());
}

// Objects are read with fields in any order, ignoring unknown fields and surrounding white space,
// and arrays hold exactly two elements in field order; the largest uint64 is a valid sequence.
// Duplicate fields, a wrong element count, wrong types, negative numbers, trailing text and empty
// input are refused.
TEST(CheckpointReader, ReadsBothFormsAndRefusesBrokenFiles) {
  struct Case {
    std::string text;
    std::optional<Checkpoint> read;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"sequence":3,"hash":"ab"})", Checkpoint{3, "ab"}, ""},
      {" {\"hash\":\"ab\",\"note\":[1,{\"x\":null}],\"sequence\":3}\n\t ", Checkpoint{3, "ab"}, ""},
      {R"([18446744073709551615,"ab"])", Checkpoint{UINT64_MAX, "ab"}, ""},
      {R"({"sequence":3,"sequence":4,"hash":"ab"})", std::nullopt, "duplicate field `sequence`"},
      {R"({"sequence":3})", std::nullopt, "missing field `hash` at line 1 column 15"},
      {R"([3])", std::nullopt, "invalid length 1, expected struct Checkpoint with 2 elements at line 1 column 4"},
      {R"([3,"ab",1])", std::nullopt, "trailing characters at line 1 column 9"},
      {R"("ab")", std::nullopt, "invalid type: string \"ab\", expected struct Checkpoint at line 1 column 1"},
      {R"({"sequence":3,"hash":"ab"} {})", std::nullopt, "trailing characters at line 1 column 28"},
      {R"({"sequence":-1,"hash":"ab"})", std::nullopt, "expected a 64-bit unsigned integer"},
      {R"({"sequence":3,"hash":null})", std::nullopt, "invalid type: null"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_checkpoint_json(c.text);
    if (c.read) {
      ASSERT_TRUE(read.ok()) << read.error().joined();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read.ok());
      // Only a substring of the error is required, since some messages carry position details the
      // case does not fix.
      EXPECT_NE(read.error().joined().find(c.error), std::string::npos) << read.error().joined();
    }
  }
}

// The file form uses two-space indentation with sequence before hash and no final newline, and it
// reads back to an equal Checkpoint.
TEST(CheckpointReader, FileFormIsIndentedWithoutTrailingNewlineAndReadsBack) {
  const Checkpoint genesis{0, kGenesis};
  const std::string text = checkpoint_file_text(genesis);
  EXPECT_EQ(text, "{\n  \"sequence\": 0,\n  \"hash\": \"" + kGenesis + "\"\n}");
  const auto read = read_checkpoint_json(text);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, genesis);
}

TEST_F(VerifierAppTest, CheckpointFileProblemsAreReportedWithTheirContext) {
  write_text("export.json", brevane_protocol::to_json(empty_export()));
  write_text("partial.json", R"({"sequence":0})");
  fs::create_directory("folder");
  // Past the limit, a checkpoint is refused by the byte after it, however long the file: one
  // byte over, a sparse file of three gibibytes. A folder or a device is no file to read.
  const std::string pin = checkpoint_file_text(Checkpoint{0, kGenesis});
  // Padding with spaces to one byte past CHECKPOINT_LIMIT_BYTES keeps the JSON valid, so only the
  // size can cause the refusal.
  write_text("long.json", pin + std::string(CHECKPOINT_LIMIT_BYTES + 1 - pin.size(), ' '));
  write_text("sparse.json", "");
  // `3 << 30` is 3221225472 bytes; the run must refuse it with the same message as the file one
  // byte over.
  fs::resize_file("sparse.json", std::uintmax_t{3} << 30);
  // The message names a 64 KiB limit; the padding above takes its size from
  // CHECKPOINT_LIMIT_BYTES, not from this text.
  const std::string too_long = "file exceeds 64 KiB limit";
  struct Case {
    std::string checkpoint;
    std::string line;
  };
  // Parse errors are labelled "invalid checkpoint", while open, type and size errors are labelled
  // "read checkpoint". A path through a regular file fails with the system's "Not a directory".
  const std::vector<Case> cases = {
      {"partial.json", "invalid checkpoint: partial.json: missing field `hash` at line 1 column 15"},
      {"folder", "read checkpoint: folder: not a regular file"},
      {"export.json/pin.json", "read checkpoint: export.json/pin.json: Not a directory"},
      {"long.json", "read checkpoint: long.json: " + too_long},
      {"sparse.json", "read checkpoint: sparse.json: " + too_long},
      {"/dev/zero", "read checkpoint: /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    const RunResult result = run_args({"--file", "export.json", "--checkpoint", c.checkpoint});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "VERIFICATION FAILED: " + c.line + "\n");
    EXPECT_EQ(result.out, "");
  }
  // The refused runs neither rewrote the partial file nor truncated the large one.
  EXPECT_EQ(read_file("partial.json"), R"({"sequence":0})");
  EXPECT_EQ(fs::file_size("sparse.json"), std::uintmax_t{3} << 30);

  // A checkpoint of exactly the limit is read, and pinned anew.
  write_text("edge.json", pin + std::string(CHECKPOINT_LIMIT_BYTES - pin.size(), ' '));
  const RunResult edge = run_args({"--file", "export.json", "--checkpoint", "edge.json"});
  EXPECT_EQ(edge.status, 0) << edge.err;
  // The padding is gone: after verification the checkpoint was rewritten in its file form.
  EXPECT_EQ(read_file("edge.json"), pin);
}

// The temporary file gets a leading dot, the target's name, the given number and ".tmp", and it
// sits in the target's own directory. A bare name gets "./" as its directory, "." components and a
// trailing slash drop out, and paths with no final name are refused.
TEST(AtomicWritePaths, TemporaryFileSitsBesideTheTarget) {
  struct Case {
    std::string path;
    std::string temp;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"out.json", "./.out.json.42.tmp"},
      {"./out.json", "./.out.json.42.tmp"},
      {"dir/out.json", "dir/.out.json.42.tmp"},
      {"/abs/dir/./out.json", "/abs/dir/.out.json.42.tmp"},
      {"/out.json", "/.out.json.42.tmp"},
      {"dir/out.json/", "dir/.out.json.42.tmp"},
      {"../out.json", "../.out.json.42.tmp"},
      {"bad\xff\xfe.json", "./.bad\xEF\xBF\xBD\xEF\xBF\xBD.json.42.tmp"},
      {"cut\xE2\x82.json", "./.cut\xEF\xBF\xBD.json.42.tmp"},
      {"", ""},
      {"/", ""},
      {".", ""},
      {"..", ""},
      {"dir/..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The number given appears as it is between the name and ".tmp".
    const auto temp = temporary_path(c.path, 42);
    if (c.temp.empty()) {
      ASSERT_FALSE(temp.ok());
      EXPECT_EQ(temp.error().joined(), "output needs a filename");
    } else {
      ASSERT_TRUE(temp.ok()) << temp.error().joined();
      EXPECT_EQ(*temp, c.temp);
    }
  }
}

TEST_F(VerifierAppTest, AtomicWriteReplacesTheFileAndLeavesNothingElse) {
  // Fixes the umask for the two writes so the expected 0644 bits do not depend on the environment;
  // the old mask is restored right after.
  const mode_t previous = ::umask(022);
  ASSERT_TRUE(atomic_write("out.json", "first").ok());
  // The second, longer text replaces the first entirely.
  ASSERT_TRUE(atomic_write("out.json", "second, longer").ok());
  ::umask(previous);
  EXPECT_EQ(read_file("out.json"), "second, longer");
  struct stat info {};
  ASSERT_EQ(::stat("out.json", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // No temporary file from either write is left beside the result.
  EXPECT_EQ(listing(), std::vector<std::string>{"out.json"});
  // A path with no filename is refused before anything is created.
  EXPECT_EQ(atomic_write("dir/..", "x").error().joined(), "output needs a filename");
}

// Each failure is the system's message, and no temporary file survives it.
TEST_F(VerifierAppTest, AtomicWriteFailuresLeaveNoTemporaryFile) {
  // This process's own temporary name for taken.json, created beforehand so `atomic_write` finds
  // it occupied.
  const std::string stray = ".taken.json." + std::to_string(::getpid()) + ".tmp";
  write_text(stray, "left by a crashed run");
  const auto taken = atomic_write("taken.json", "x");
  ASSERT_FALSE(taken.ok());
  // The error holds only the system's message; `run`'s callers add the path when they report it.
  EXPECT_EQ(taken.error().joined(), "File exists");
  EXPECT_FALSE(fs::exists("taken.json"));
  // After the failure even the file that occupied the temporary name is gone.
  EXPECT_FALSE(fs::exists(stray));

  const auto missing = atomic_write("nowhere/out.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().joined(), "No such file or directory");

  // Renaming a file over a directory that holds something fails after the data was written.
  fs::create_directories("target/inside");
  const auto over_directory = atomic_write("target", "x");
  ASSERT_FALSE(over_directory.ok());
  EXPECT_EQ(over_directory.error().joined(), "Is a directory");
  // The directory and its content survive, and the temporary file written before the failed rename
  // is removed, leaving only target.
  EXPECT_TRUE(fs::is_directory("target/inside"));
  EXPECT_EQ(listing(), std::vector<std::string>{"target"});
}

// The folder is synced after the rename, so when only that fails the file is in place: the
// error says it was written and what was not done.
TEST_F(VerifierAppTest, AtomicWriteSaysAFileInPlaceWhenOnlyItsFolderCannotBeSynced) {
  // A `DirectorySync` that always reports EIO, passed in place of the real folder sync, so only
  // that step fails.
  const brevane_protocol::DirectorySync failing = [](const std::string&) -> brevane_protocol::Status {
    return brevane_protocol::system_error(EIO);
  };
  const auto written = atomic_write("out.json", "bytes", failing);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().joined(),
            "written, but the folder could not be synced, so the file may not survive a power cut: Input/output error");
  // The data is in place despite the error, which is why the message begins with "written".
  EXPECT_EQ(read_file("out.json"), "bytes");
  EXPECT_EQ(listing(), std::vector<std::string>{"out.json"});
}

// One export is verified three ways: saved with a new pin, then from the saved copy against that
// pin, then unpinned; the reports differ only in the checkpoint line.
TEST_F(VerifierAppTest, EmptyLedgerVerifiesSavesAndPinsTheGenesisHead) {
  const LedgerExport ledger = empty_export();
  write_text("export.json", brevane_protocol::to_json(ledger));
  const std::string counts = "VERIFIED: 0 accounts, 0 trades, 0 credits, 100000 belt ore, 0 stored ore\n";
  const std::string head = "Head: 0 " + kGenesis + "\n";

  // pin.json does not exist yet, so this run pins the first checkpoint.
  RunResult first = run_args({"--file", "export.json", "--save", "saved.json", "--checkpoint", "pin.json"});
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out,
            counts + head + "First checkpoint pinned; prior history has no independently trusted anchor.\n" + kReportTail);
  // The pinned head is the genesis head in the indented file form.
  EXPECT_EQ(read_file("pin.json"), "{\n  \"sequence\": 0,\n  \"hash\": \"" + kGenesis + "\"\n}");
  // Saved as read: the floats take the reader's values, written again in the indented form.
  const auto as_read = brevane_protocol::read_ledger_export_json(read_file("export.json"));
  ASSERT_TRUE(as_read.ok());
  const std::string saved = read_file("saved.json");
  // The saved text is the export reparsed, reserialised and indented, not a byte copy of the input
  // file.
  EXPECT_TRUE(saved == brevane_protocol::indent_json(brevane_protocol::to_json(*as_read)));
  const auto reread = brevane_protocol::read_ledger_export_json(saved);
  ASSERT_TRUE(reread.ok());
  EXPECT_TRUE(*reread == *as_read);

  // The pin from the first run matches the saved export's head, so the run reports a match and
  // rewrites the pin.
  RunResult second = run_args({"--file", "saved.json", "--checkpoint", "pin.json"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out,
            counts + head + "Pinned history matched; checkpoint advanced after complete verification.\n" + kReportTail);

  RunResult unpinned = run_args({"--file", "export.json"});
  EXPECT_EQ(unpinned.status, 0);
  EXPECT_EQ(unpinned.out,
            counts + head + "No checkpoint: coherent history rewrites and rollbacks cannot be detected.\n" + kReportTail);
  // Only the three files remain: no temporary files, and nothing from the unpinned run.
  EXPECT_EQ(listing(), (std::vector<std::string>{"export.json", "pin.json", "saved.json"}));
}

// A failed run writes nothing: no save after a failed replay, no checkpoint after a failed save.
TEST_F(VerifierAppTest, FailedRunsLeaveTheFilesAlone) {
  write_text("export.json", brevane_protocol::to_json(empty_export()));
  // A checkpoint at sequence 0 whose hash differs from the genesis head.
  const std::string wrong_pin = checkpoint_file_text(Checkpoint{0, std::string(64, 'f')});
  write_text("pin.json", wrong_pin);
  RunResult refused = run_args({"--file", "export.json", "--save", "saved.json", "--checkpoint", "pin.json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "VERIFICATION FAILED: invalid genesis checkpoint\n");
  EXPECT_EQ(refused.out, "");
  // The refused run left the wrong pin untouched.
  EXPECT_EQ(read_file("pin.json"), wrong_pin);
  EXPECT_FALSE(fs::exists("saved.json"));

  // Verification passes but the save fails, so fresh.json, which would be written after the save,
  // is never created.
  RunResult unsaved = run_args({"--file", "export.json", "--save", "missing/saved.json", "--checkpoint", "fresh.json"});
  EXPECT_EQ(unsaved.status, 1);
  EXPECT_EQ(unsaved.err,
            "VERIFICATION FAILED: the ledger verified, but saving the export failed: missing/saved.json: "
            "No such file or directory\n");
  EXPECT_EQ(unsaved.out, "");
  // Neither saved.json nor fresh.json exists.
  EXPECT_EQ(listing(), (std::vector<std::string>{"export.json", "pin.json"}));
}

// After a verification that passed, a file or the report that cannot be written fails the run,
// which says both: that the ledger verified, and what was not written, where and why.
TEST_F(VerifierAppTest, AFailureAfterAPassedVerificationSaysBoth) {
  write_text("export.json", brevane_protocol::to_json(empty_export()));
  // A directory with content, so a save over "occupied" fails at the rename with "Is a directory".
  fs::create_directories("occupied/inside");
  const std::string passed = "VERIFICATION FAILED: the ledger verified, but ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"checkpoint in a missing directory", {"--checkpoint", "missing/pin.json"},
       passed + "writing the checkpoint failed: missing/pin.json: No such file or directory\n"},
      {"save in a missing directory", {"--save", "missing/saved.json", "--checkpoint", "pin.json"},
       passed + "saving the export failed: missing/saved.json: No such file or directory\n"},
      {"save over a directory", {"--save", "occupied"}, passed + "saving the export failed: occupied: Is a directory\n"},
      {"save without a file name", {"--save", "occupied/.."},
       passed + "saving the export failed: occupied/..: output needs a filename\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reads the same valid export, so each failure comes after a passed verification.
    std::vector<std::string> args = {"--file", "export.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = run_args(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.line);
    EXPECT_EQ(result.out, "");
    // Each failed write leaves the directory as it was, with no pin.json even when only the save
    // failed.
    EXPECT_EQ(listing(), (std::vector<std::string>{"export.json", "occupied"}));
  }

  // Standard output fails last, when the checkpoint has already moved.
  const OutputSink broken = [](std::string_view) -> brevane_protocol::Status {
    return brevane_protocol::Error("Broken pipe");
  };
  std::string err;
  EXPECT_EQ(run({"--file", "export.json", "--checkpoint", "pin.json"}, broken, err), 1);
  EXPECT_EQ(err, passed + "writing the report to standard output failed: Broken pipe\n");
  // The checkpoint was written before the report failed, so it already holds the genesis head.
  EXPECT_EQ(read_file("pin.json"), checkpoint_file_text(Checkpoint{0, kGenesis}));
  // No verification ran for the usage text.
  EXPECT_EQ(run({"--help"}, broken, err), 1);
  // The message then lacks the "ledger verified" part, and the status is still 1.
  EXPECT_EQ(err, "VERIFICATION FAILED: cannot write to standard output: Broken pipe\n");
}

// The limit counts bytes of the file, white space included: exactly 64 MiB still verifies.
TEST_F(VerifierAppTest, ExportFileOfSixtyFourMebibytesIsTheLargestAccepted) {
  // Padding the serialised empty export with spaces to EXPORT_LIMIT_BYTES keeps it valid JSON of
  // exactly the limit's size.
  std::string text = brevane_protocol::to_json(empty_export());
  text.resize(EXPORT_LIMIT_BYTES, ' ');
  write_text("largest.json", text);
  // 67108864 is 64 × 1024 × 1024, so the limit is exactly 64 MiB.
  ASSERT_EQ(fs::file_size("largest.json"), 67108864u);
  const RunResult largest = run_args({"--file", "largest.json"});
  EXPECT_EQ(largest.err, "");
  EXPECT_EQ(largest.status, 0);

  // One byte more is refused before any parsing; its content does not matter.
  const int fd = ::open("larger.json", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 67108865), 0);
  ::close(fd);
  const RunResult larger = run_args({"--file", "larger.json"});
  EXPECT_EQ(larger.status, 1);
  // The size refusal is labelled "read export", not as a JSON error.
  EXPECT_EQ(larger.err, "VERIFICATION FAILED: read export: larger.json: export exceeds 64 MiB limit\n");
}

// The ledger is taken only when ok is true and a non-null ledger is present; field order and
// unknown fields do not matter. A refusal reports the server's message even when a ledger is
// attached, and other failures name the address given.
TEST(ServerReply, ExportIsTakenFromAnAcceptedReplyOnly) {
  const std::string ledger_json = brevane_protocol::to_json(empty_export());
  const auto ledger = brevane_protocol::read_ledger_export_json(ledger_json);
  ASSERT_TRUE(ledger.ok());
  struct Case {
    std::string line;
    std::string error;  // the start of the error; empty: the export is read
  };
  // The last reply is all spaces, one byte over EXPORT_LIMIT_BYTES, and it is refused for its size
  // rather than parsed as an empty value.
  const std::vector<Case> cases = {
      {R"({"ok":true,"message":"","ledger":)" + ledger_json + "}\n", ""},
      {R"({"message":"fine","extra":{"a":[1]},"ledger":)" + ledger_json + R"(,"ok":true})", ""},
      {R"({"ok":false,"message":"m"})" "\n", "server rejected export: m"},
      {R"({"ok":false,"message":"no","ledger":)" + ledger_json + "}\n", "server rejected export: no"},
      {R"({"ok":true,"message":"x","ledger":null})" "\n", "response missing ledger: s:1"},
      {R"({"ok":true,"message":"x"})" "\n", "response missing ledger: s:1"},
      {R"({"ok":true})" "\n", "invalid server response: s:1: missing field `message` at line 1"},
      {"", "invalid server response: s:1: EOF while parsing a value at line 1 column 1"},
      {R"({"ok":true,"message":"x"} x)", "invalid server response: s:1: trailing characters at line 1 column 27"},
      {"HTTP/1.1 400 Bad Request\r\n", "invalid server response: s:1: this address speaks HTTP/WebSocket"},
      {std::string(EXPORT_LIMIT_BYTES + 1, ' '), "export exceeds 64 MiB limit: s:1"},
  };
  for (const Case& c : cases) {
    // Only the first 80 characters label a case, since one reply is over 64 MiB long.
    SCOPED_TRACE(c.line.substr(0, 80));
    const auto read = export_from_reply(c.line, "s:1");
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().joined();
      EXPECT_TRUE(*read == *ledger);
    } else {
      ASSERT_FALSE(read.ok());
      // Only the start is compared, since parser messages can carry detail the cases do not fix.
      EXPECT_EQ(read.error().joined().substr(0, c.error.size()), c.error);
    }
  }
}

}  // namespace
}  // namespace brevane_verifier
