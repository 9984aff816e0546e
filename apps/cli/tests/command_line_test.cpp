/*
 * Checks the client's command-line reader, parse_command_line, against fixed tables. It covers the
 * layout of HELP_TEXT, how options before the command word are read, how a help flag stops
 * reading, and which options, words and arguments are refused with which text. It also checks
 * which protocol request, pilot need and wait each accepted word yields. Each table is walked in a
 * loop, and accepted requests are compared as the JSON text brevane_protocol::to_json produces, so
 * field order and number formatting are part of every expectation. A refusal is compared as one
 * joined string, and its message and causes are checked apart at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "json_writer.hpp"

namespace brevane {
namespace {

using Args = std::vector<std::string>;

// Splits HELP_TEXT into lines without their newline characters. The loop stops once the view is
// empty, so a final newline yields no empty last entry: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> help_lines() {
  std::vector<std::string> lines;
  std::string_view text = HELP_TEXT;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      // ADD_FAILURE rather than an ASSERT macro, since gtest's fatal assertions only work in
      // functions returning void; the unterminated tail is dropped, so the help text must end with
      // a newline.
      ADD_FAILURE() << "help text does not end with a newline";
      break;
    }
    lines.emplace_back(text.substr(0, end));
    // Skipping end + 1 characters also drops the newline itself, so the next find starts at the
    // beginning of the following line.
    text.remove_prefix(end + 1);
  }
  return lines;
}

// What a refused command line reports, in the form the client prints after "Brevane: ".
std::string refusal(const Args& args) {
  auto parsed = parse_command_line(args);
  // A line that parses is turned into a string instead of being asserted on, so a case that
  // expected a refusal fails showing the request it actually built, and error() is never called on
  // a success.
  if (parsed.ok()) return "accepted: " + brevane_protocol::to_json(parsed->command.request);
  // The joined text is the message, then ": " and the cause, as the tables below show: "invalid
  // module ID: out of range integral type conversion attempted"; with no cause it is the message
  // alone.
  return parsed.error().joined();
}

TEST(CliHelpTextTest, LinesAndColumns) {
  const std::vector<std::string> lines = help_lines();
  ASSERT_EQ(lines.size(), 38u);
  EXPECT_EQ(lines[0], "Brevane command client");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "brevane [--server HOST:PORT] [--pilot NAME] [--credentials PATH] COMMAND");
  EXPECT_EQ(lines[4], "Commands:");
  EXPECT_EQ(lines[5], "  status                 Read the live universe");
  EXPECT_EQ(lines[17], "  warp belt|station|gate:ID Begin distance-based warp (2s warmup)");
  EXPECT_EQ(lines[23], "  stop-mining [MODULE]    Stop module 0 or 1 immediately");
  EXPECT_EQ(lines[27], "  orbit TARGET METERS SECS   Orbit for 1-300 seconds");
  EXPECT_EQ(lines[28], "  range TARGET METERS SECS   Keep distance for 1-300 seconds");
  EXPECT_EQ(lines[33], "  export PATH            Save an economic audit export");
  EXPECT_EQ(lines[34], "");
  EXPECT_EQ(lines[35], "Commands return JSON snapshots. Credentials are saved locally with restricted");
  EXPECT_EQ(lines[36], "permissions. Keep that file to resume the same pilot. This prototype uses");
  EXPECT_EQ(lines[37], "unencrypted TCP: keep it on loopback or an authenticated private tunnel.");

  // Descriptions start in column 26, except on four lines whose command part is too long.
  const struct {
    std::size_t line;  // 1-based
    std::size_t column;
  } odd_columns[] = {{18, 29}, {24, 27}, {28, 30}, {29, 30}};
  // Line numbers 6 to 34 are lines[5] to lines[33], the command rows from status to export.
  for (std::size_t number = 6; number <= 34; ++number) {
    std::size_t column = 26;
    for (const auto& odd : odd_columns) {
      // The listed line numbers are distinct, so at most one entry changes the column.
      if (odd.line == number) column = odd.column;
    }
    const std::string& line = lines[number - 1];
    // Requiring the line to be longer than the column keeps indexes column - 2 and column - 1 in
    // range and leaves a description of at least two characters.
    ASSERT_GT(line.size(), column) << "line " << number;
    EXPECT_EQ(line.substr(0, 2), "  ") << "line " << number;
    // The column is 1-based, so with column 26 line[24] must be a blank and line[25] the
    // description's first character; in the status row the eight characters "  status" are
    // followed by 17 blanks, at indexes 8 to 24, and 'R' sits at 25.
    EXPECT_EQ(line[column - 2], ' ') << "line " << number;
    EXPECT_NE(line[column - 1], ' ') << "line " << number;
    // The command part and the description are parted by one run of blanks, and neither
    // holds two blanks in a row.
    const std::size_t gap_begin = line.find_last_not_of(' ', column - 2) + 1;
    // The gap runs from gap_begin to column - 2, so its width is column - 1 - gap_begin: 25 - 8 =
    // 17 for status, but 28 - 27 = 1 for the warp row, whose command part "  warp
    // belt|station|gate:ID" is 27 characters long.
    const bool wide_gap = column - 1 - gap_begin >= 2;
    // The search starts at index 2 to skip the two-blank indent. A gap of two or more blanks must
    // be the first double blank in the line; a one-blank gap, as on the warp row, means the line
    // holds no double blank at all.
    EXPECT_EQ(line.find("  ", 2), wide_gap ? gap_begin : std::string::npos) << "line " << number;
  }
}

TEST(CliCommandLineTest, OptionsBeforeTheCommandWord) {
  const struct {
    Args args;
    std::string server;
    std::optional<std::string> pilot;
    std::optional<std::string> credentials;
    std::string word;
    Args positional;
  } cases[] = {
      {{}, "127.0.0.1:7777", std::nullopt, std::nullopt, "status", {}},
      {{"--pilot", "ada", "--pilot", "bob"}, "127.0.0.1:7777", "bob", std::nullopt, "status", {}},
      {{"--pilot", "--server", "status"}, "127.0.0.1:7777", "--server", std::nullopt, "status", {"status"}},
      {{"--pilot", "-h"}, "127.0.0.1:7777", "-h", std::nullopt, "status", {}},
      {{"--server", "h:1", "--credentials", "c.json", "--server", "h:2", "--credentials", "", "inventory"},
       "h:2",
       std::nullopt,
       "",
       "inventory",
       {"inventory"}},
      // After the word nothing is an option any more.
      {{"status", "--pilot", "ada"}, "127.0.0.1:7777", std::nullopt, std::nullopt, "status",
       {"status", "--pilot", "ada"}},
      {{"status", "--help"}, "127.0.0.1:7777", std::nullopt, std::nullopt, "status", {"status", "--help"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.args);
    ASSERT_TRUE(parsed.ok()) << ::testing::PrintToString(c.args) << ": " << parsed.error().joined();
    // Help stays off even when "-h" was taken as a pilot name or "--help" came after the command
    // word.
    EXPECT_FALSE(parsed->help);
    EXPECT_EQ(parsed->options.server, c.server);
    EXPECT_EQ(parsed->options.pilot, c.pilot);
    EXPECT_EQ(parsed->options.credentials_path, c.credentials);
    EXPECT_EQ(parsed->options.positional, c.positional);
    EXPECT_EQ(parsed->command.word, c.word);
  }
}

TEST(CliCommandLineTest, HelpEndsReadingAtOnce) {
  // Reading stops at the first help flag, so the unknown option and stray word after "--help", and
  // the trailing "--pilot" with no name, are never refused.
  const Args cases[] = {
      {"-h"},
      {"--help", "--bogus", "nonsense"},
      {"--pilot", "ada", "--server", "h:1", "--help", "--pilot"},
  };
  for (const auto& args : cases) {
    auto parsed = parse_command_line(args);
    ASSERT_TRUE(parsed.ok()) << ::testing::PrintToString(args);
    EXPECT_TRUE(parsed->help);
    // Nothing else is taken from a help run.
    EXPECT_FALSE(parsed->options.pilot.has_value());
    EXPECT_EQ(parsed->options.server, "127.0.0.1:7777");
  }
}

// Options and words are matched exactly and case-sensitively: "--pilot=ada" is not split, and a
// lone "-" and "-H" are unknown options. An unknown option is refused before a later "-h" can ask
// for help. An option left at the end without its value gets a message of its own, and an empty,
// capitalised, blank-padded or underscored word is an unknown command.
TEST(CliCommandLineTest, RefusedOptionsAndWords) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"--bogus", "-h"}, "unknown option: --bogus"},
      {{"-"}, "unknown option: -"},
      {{"--pilot=ada", "status"}, "unknown option: --pilot=ada"},
      {{"-H"}, "unknown option: -H"},
      {{"--server"}, "--server needs HOST:PORT"},
      {{"--pilot", "ada", "--pilot"}, "--pilot needs a name"},
      {{"--credentials"}, "--credentials needs a path"},
      {{""}, "unknown command ''; see --help"},
      {{"Status"}, "unknown command 'Status'; see --help"},
      {{"status "}, "unknown command 'status '; see --help"},
      {{"stop_mining"}, "unknown command 'stop_mining'; see --help"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.args), c.message) << ::testing::PrintToString(c.args);
}

TEST(CliCommandLineTest, EveryWordBuildsItsRequest) {
  // Mining waits default to 60 seconds, and navigation waits take their seconds from the last
  // argument. In these cases status and an empty line need no pilot, while connect and inventory
  // send the same snapshot request but do. Arguments past those a word takes are ignored, integers
  // accept a leading plus and zeros ("+007" is 7) up to 18446744073709551615, and "pilot:" splits
  // only at its first colon.
  const struct {
    Args args;
    std::string request;
    bool needs_pilot;
    Wait wait;
    std::uint64_t wait_seconds;
  } cases[] = {
      {{}, R"({"command":"snapshot"})", false, Wait::none, 0},
      {{"status", "extra"}, R"({"command":"snapshot"})", false, Wait::none, 0},
      {{"connect"}, R"({"command":"snapshot"})", true, Wait::none, 0},
      {{"inventory"}, R"({"command":"snapshot"})", true, Wait::none, 0},
      {{"board", "pioneer"}, R"({"command":"select_ship","ship_class":"pioneer"})", true, Wait::none, 0},
      {{"board", "prospector"}, R"({"command":"select_ship","ship_class":"prospector"})", true, Wait::none, 0},
      {{"board", "hauler"}, R"({"command":"select_ship","ship_class":"hauler"})", true, Wait::none, 0},
      {{"board", "vanguard"}, R"({"command":"select_ship","ship_class":"vanguard"})", true, Wait::none, 0},
      {{"deposit", "18446744073709551615"}, R"({"command":"deposit_ore","units":18446744073709551615})", true,
       Wait::none, 0},
      {{"deposit", "+007"}, R"({"command":"deposit_ore","units":7})", true, Wait::none, 0},
      {{"withdraw", "0"}, R"({"command":"withdraw_ore","units":0})", true, Wait::none, 0},
      {{"corp-create", ""}, R"({"command":"create_corporation","name":""})", true, Wait::none, 0},
      {{"corp-create", " Deep Core "}, R"({"command":"create_corporation","name":" Deep Core "})", true,
       Wait::none, 0},
      {{"corp-invite", "vega"}, R"({"command":"invite_corporation","pilot":"vega"})", true, Wait::none, 0},
      {{"corp-accept", "Deep"}, R"({"command":"accept_corporation","corporation":"Deep"})", true, Wait::none, 0},
      {{"corp-deposit", "10"}, R"({"command":"deposit_corporation_ore","units":10})", true, Wait::none, 0},
      {{"corp-withdraw", "11"}, R"({"command":"withdraw_corporation_ore","units":11})", true, Wait::none, 0},
      {{"undock"}, R"({"command":"undock"})", true, Wait::none, 0},
      {{"warp", "belt"}, R"({"command":"warp","destination":"belt"})", true, Wait::none, 0},
      {{"warp", "station"}, R"({"command":"warp","destination":"station"})", true, Wait::none, 0},
      {{"warp", "gate:+7"}, R"({"command":"warp","destination":{"gate":{"id":7}}})", true, Wait::none, 0},
      {{"dock"}, R"({"command":"dock"})", true, Wait::none, 0},
      {{"mine"}, R"({"command":"start_mining","module_id":0,"target_id":0})", true, Wait::mining, 60},
      {{"mine", "3600", "ignored"}, R"({"command":"start_mining","module_id":0,"target_id":0})", true,
       Wait::mining, 3600},
      {{"mine", "1"}, R"({"command":"start_mining","module_id":0,"target_id":0})", true, Wait::mining, 1},
      {{"lock", "12"}, R"({"command":"lock_asteroid","id":12})", true, Wait::lock, 0},
      {{"unlock"}, R"({"command":"unlock_target"})", true, Wait::none, 0},
      {{"extract", "5"}, R"({"command":"start_mining","module_id":0,"target_id":5})", true, Wait::mining, 60},
      {{"extract", "5", "3600"}, R"({"command":"start_mining","module_id":0,"target_id":5})", true, Wait::mining,
       3600},
      {{"stop-mining"}, R"({"command":"stop_mining","module_id":0})", true, Wait::none, 0},
      {{"stop-mining", "255"}, R"({"command":"stop_mining","module_id":255})", true, Wait::none, 0},
      {{"jump", "101"}, R"({"command":"jump","gate_id":101})", true, Wait::none, 0},
      {{"stop"}, R"({"command":"navigate","mode":{"mode":"stop"}})", true, Wait::none, 0},
      {{"approach", "station", "1"}, R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"station"}}})",
       true, Wait::navigation, 1},
      {{"approach", "belt", "300"}, R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"belt"}}})",
       true, Wait::navigation, 300},
      {{"approach", "pilot:x", "10"},
       R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"pilot","pilot":"x"}}})", true,
       Wait::navigation, 10},
      {{"approach", "pilot:pilot: a", "10"},
       R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"pilot","pilot":"pilot: a"}}})", true,
       Wait::navigation, 10},
      {{"approach", "asteroid:+12", "10"},
       R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"asteroid","id":12}}})", true,
       Wait::navigation, 10},
      {{"approach", "gate:101", "10"},
       R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"gate","id":101}}})", true,
       Wait::navigation, 10},
      {{"orbit", "asteroid:12", "1500", "20"},
       R"({"command":"navigate","mode":{"mode":"orbit","target":{"kind":"asteroid","id":12},"radius":1500.0}})",
       true, Wait::navigation, 20},
      {{"range", "pilot:vega", "-2.5e1", "30"},
       R"({"command":"navigate","mode":{"mode":"keep_range","target":{"kind":"pilot","pilot":"vega"},"distance":-25.0}})",
       true, Wait::navigation, 30},
      {{"fly", "-1e3", "0", "0.5", "300"},
       R"({"command":"navigate","mode":{"mode":"fly_to","position":[-1000.0,0.0,0.5]}})", true, Wait::navigation,
       300},
      // Every decimal form, and values too small to represent, which round to zero.
      {{"fly", "+.5", "7.", "1E-400", "5"},
       R"({"command":"navigate","mode":{"mode":"fly_to","position":[0.5,7.0,0.0]}})", true, Wait::navigation, 5},
      {{"fly", "1e+2", "-0.25E2", "00012.5e-1", "5"},
       R"({"command":"navigate","mode":{"mode":"fly_to","position":[100.0,-25.0,1.25]}})", true,
       Wait::navigation, 5},
      {{"sell", "10", "25"}, R"({"command":"place_sell","units":10,"unit_price":25})", true, Wait::none, 0},
      {{"buy", "1", "10"}, R"({"command":"buy","order_id":1,"units":10})", true, Wait::none, 0},
      {{"cancel", "1"}, R"({"command":"cancel_sell","order_id":1})", true, Wait::none, 0},
      {{"export", "out.json"}, R"({"command":"export_ledger"})", false, Wait::none, 0},
  };
  // Floats are printed with at least one decimal, so a radius of "1500" becomes 1500.0 and
  // "-2.5e1" becomes -25.0; a negative keep-range distance is accepted, and export is the only
  // named word here that needs no pilot.
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.args);
    ASSERT_TRUE(parsed.ok()) << ::testing::PrintToString(c.args) << ": " << parsed.error().joined();
    const Command& command = parsed->command;
    EXPECT_EQ(brevane_protocol::to_json(command.request), c.request) << ::testing::PrintToString(c.args);
    EXPECT_EQ(command.needs_pilot, c.needs_pilot) << ::testing::PrintToString(c.args);
    EXPECT_EQ(command.wait, c.wait) << ::testing::PrintToString(c.args);
    EXPECT_EQ(command.wait_seconds, c.wait_seconds) << ::testing::PrintToString(c.args);
    // Only `mine` takes its target from the lock; only `export` names a file.
    EXPECT_EQ(command.target_from_lock, command.word == "mine") << ::testing::PrintToString(c.args);
    EXPECT_EQ(command.export_path.has_value(), command.word == "export") << ::testing::PrintToString(c.args);
  }
}

// The path after export is kept byte for byte, with blanks, as a lone "-" or as nothing at all.
TEST(CliCommandLineTest, ExportKeepsThePathAsTyped) {
  for (const char* path : {"out.json", " spaced name.json", "-", ""}) {
    auto parsed = parse_command_line({"--pilot", "ada", "export", path});
    ASSERT_TRUE(parsed.ok()) << path;
    EXPECT_EQ(parsed->command.export_path, std::string(path));
  }
}

// Past the duration, the target is checked before the radius, so "orbit nowhere x 5" reports the
// target and "orbit gate:x nope 10" the gate ID. A module number is first read as a 64-bit
// unsigned integer and then narrowed to 0-255: 256 and 18446744073709551615 fail the narrowing,
// while 18446744073709551616 fails the read. "inf", "NaN" and "1e400", which overflows to
// infinity, parse but are refused as not finite; "1E-400" in the accepted table instead rounds to
// zero.
TEST(CliCommandLineTest, RefusedArguments) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      // Unsigned integers.
      {{"deposit"}, "missing numeric argument"},
      {{"deposit", ""}, "expected nonnegative integer: cannot parse integer from empty string"},
      {{"deposit", "18446744073709551616"}, "expected nonnegative integer: number too large to fit in target type"},
      {{"deposit", "000018446744073709551616"},
       "expected nonnegative integer: number too large to fit in target type"},
      {{"deposit", "-1"}, "expected nonnegative integer: invalid digit found in string"},
      {{"deposit", "-0"}, "expected nonnegative integer: invalid digit found in string"},
      {{"deposit", "+"}, "expected nonnegative integer: invalid digit found in string"},
      {{"deposit", "-"}, "expected nonnegative integer: invalid digit found in string"},
      {{"deposit", "++1"}, "expected nonnegative integer: invalid digit found in string"},
      {{"deposit", " 1"}, "expected nonnegative integer: invalid digit found in string"},
      {{"deposit", "1 "}, "expected nonnegative integer: invalid digit found in string"},
      {{"deposit", "1_000"}, "expected nonnegative integer: invalid digit found in string"},
      {{"deposit", "0x10"}, "expected nonnegative integer: invalid digit found in string"},
      {{"deposit", "1e3"}, "expected nonnegative integer: invalid digit found in string"},
      {{"deposit", "1.0"}, "expected nonnegative integer: invalid digit found in string"},
      {{"withdraw", "x"}, "expected nonnegative integer: invalid digit found in string"},
      {{"corp-deposit"}, "missing numeric argument"},
      {{"corp-withdraw", "-5"}, "expected nonnegative integer: invalid digit found in string"},
      {{"lock"}, "missing numeric argument"},
      {{"extract"}, "missing numeric argument"},
      {{"jump", "gate:1"}, "expected nonnegative integer: invalid digit found in string"},
      {{"sell", "10"}, "missing numeric argument"},
      {{"buy", "x"}, "expected nonnegative integer: invalid digit found in string"},
      {{"buy", "1"}, "missing numeric argument"},
      {{"cancel"}, "missing numeric argument"},
      // Durations, read before every other argument.
      {{"approach"}, "missing numeric argument"},
      {{"approach", "station"}, "missing numeric argument"},
      {{"approach", "station", "0"}, "navigation duration must be 1-300 seconds"},
      {{"approach", "station", "301"}, "navigation duration must be 1-300 seconds"},
      {{"approach", "station", "5s"}, "expected nonnegative integer: invalid digit found in string"},
      {{"orbit", "nowhere", "100", "0"}, "navigation duration must be 1-300 seconds"},
      {{"orbit", "nowhere", "x", "5"}, "target must be station, belt, pilot:NAME, asteroid:ID or gate:ID"},
      {{"range", "belt", "100"}, "missing numeric argument"},
      {{"fly", "1", "2", "3"}, "missing numeric argument"},
      {{"fly", "x", "2", "3", "0"}, "navigation duration must be 1-300 seconds"},
      {{"mine", "0"}, "mining duration must be 1-3600 seconds; yield is server-defined"},
      {{"mine", "3601"}, "mining duration must be 1-3600 seconds; yield is server-defined"},
      {{"mine", ""}, "expected nonnegative integer: cannot parse integer from empty string"},
      {{"extract", "5", "0"}, "mining duration must be 1-3600 seconds; yield is server-defined"},
      {{"extract", "x", "0"}, "mining duration must be 1-3600 seconds; yield is server-defined"},
      {{"extract", "x"}, "expected nonnegative integer: invalid digit found in string"},
      // Numbers.
      {{"fly", "x", "2", "3", "10"}, "expected a number: invalid float literal"},
      {{"fly", "1", "", "3", "10"}, "expected a number: cannot parse float from empty string"},
      {{"fly", "inf", "2", "3", "10"}, "coordinates and distances must be finite"},
      {{"fly", "1", "-Infinity", "3", "10"}, "coordinates and distances must be finite"},
      {{"fly", "1", "2", "NaN", "10"}, "coordinates and distances must be finite"},
      {{"fly", "+iNF", "2", "3", "10"}, "coordinates and distances must be finite"},
      {{"fly", "1e400", "2", "3", "10"}, "coordinates and distances must be finite"},
      {{"fly", ".", "2", "3", "10"}, "expected a number: invalid float literal"},
      {{"fly", "e5", "2", "3", "10"}, "expected a number: invalid float literal"},
      {{"fly", "1e", "2", "3", "10"}, "expected a number: invalid float literal"},
      {{"fly", "1e+", "2", "3", "10"}, "expected a number: invalid float literal"},
      {{"fly", " 1", "2", "3", "10"}, "expected a number: invalid float literal"},
      {{"fly", "0x10", "2", "3", "10"}, "expected a number: invalid float literal"},
      {{"fly", "1,5", "2", "3", "10"}, "expected a number: invalid float literal"},
      {{"fly", "--1", "2", "3", "10"}, "expected a number: invalid float literal"},
      {{"fly", "infin", "2", "3", "10"}, "expected a number: invalid float literal"},
      {{"fly", "nan(1)", "2", "3", "10"}, "expected a number: invalid float literal"},
      {{"orbit", "belt", "inf", "5"}, "coordinates and distances must be finite"},
      {{"range", "belt", "1..2", "5"}, "expected a number: invalid float literal"},
      // Navigation targets.
      {{"approach", "pilot:", "10"}, "target must be station, belt, pilot:NAME, asteroid:ID or gate:ID"},
      {{"approach", "Station", "10"}, "target must be station, belt, pilot:NAME, asteroid:ID or gate:ID"},
      {{"approach", "pilot", "10"}, "target must be station, belt, pilot:NAME, asteroid:ID or gate:ID"},
      {{"approach", "asteroid:-1", "10"}, "invalid asteroid ID: invalid digit found in string"},
      {{"approach", "asteroid:", "10"}, "invalid asteroid ID: cannot parse integer from empty string"},
      {{"orbit", "gate:99999999999999999999", "1", "10"}, "invalid gate ID: number too large to fit in target type"},
      {{"orbit", "gate:x", "nope", "10"}, "invalid gate ID: invalid digit found in string"},
      // Warp destinations.
      {{"warp"}, "warp destination must be belt, station or gate:ID"},
      {{"warp", "Belt"}, "warp destination must be belt, station or gate:ID"},
      {{"warp", "pilot:x"}, "warp destination must be belt, station or gate:ID"},
      {{"warp", "gate:"}, "invalid gate ID: cannot parse integer from empty string"},
      {{"warp", "gate: 7"}, "invalid gate ID: invalid digit found in string"},
      // Hull classes: only the four starter hulls.
      {{"board"}, "board needs pioneer, prospector, hauler or vanguard"},
      {{"board", "monolith"}, "board needs pioneer, prospector, hauler or vanguard"},
      {{"board", "Pioneer"}, "board needs pioneer, prospector, hauler or vanguard"},
      {{"board", "0"}, "board needs pioneer, prospector, hauler or vanguard"},
      // Module numbers.
      {{"stop-mining", "256"}, "invalid module ID: out of range integral type conversion attempted"},
      {{"stop-mining", "18446744073709551615"}, "invalid module ID: out of range integral type conversion attempted"},
      {{"stop-mining", "18446744073709551616"}, "expected nonnegative integer: number too large to fit in target type"},
      {{"stop-mining", "one"}, "expected nonnegative integer: invalid digit found in string"},
      // Text arguments and the export path.
      {{"corp-create"}, "corp-create needs a corporation name"},
      {{"corp-invite"}, "corp-invite needs a pilot name"},
      {{"corp-accept"}, "corp-accept needs a corporation name"},
      {{"export"}, "export needs a destination path"},
      {{"export", "a.json", "b.json"}, "export needs a destination path"},
  };
  // Besides these texts, each case also confirms no request is built, since a line that parses
  // yields "accepted: " and its JSON instead.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.args), c.message) << ::testing::PrintToString(c.args);
}

// A refusal holds its own message and the lower-level reasons under it apart, so the caller can
// print either the message alone or the joined line.
TEST(CliCommandLineTest, RefusalCarriesItsCauseSeparately) {
  auto parsed = parse_command_line({"--pilot", "ada", "stop-mining", "256"});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "invalid module ID");
  EXPECT_EQ(parsed.error().causes(), std::vector<std::string>{"out of range integral type conversion attempted"});

  auto missing = parse_command_line({"deposit"});
  ASSERT_FALSE(missing.ok());
  // A refusal raised by the reader itself, with no lower-level error under it, carries no causes,
  // so its joined text is just "missing numeric argument".
  EXPECT_TRUE(missing.error().causes().empty());
}

}  // namespace
}  // namespace brevane
