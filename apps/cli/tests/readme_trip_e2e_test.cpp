// The README's first trip, run as written against a real server on a fresh world: every
// command must succeed and print what the README shows, so an edit of the README or a change
// of the programs that breaks the trip fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "credentials.hpp"
#include "e2e_support.hpp"

#if defined(BREVANE_CLIENT_BINARY) && defined(BREVANE_VERIFIER_BINARY)

namespace brevane {
namespace {

namespace fs = std::filesystem;
using brevane_testing::Process;
using brevane_testing::ProcessResult;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;

// The trip is the first ```sh block after this heading; in it, a line that begins with "#"
// shows output (the text after "# "), every other line is run.
constexpr std::string_view TRIP_HEADING = "## A first trip";
// The README's address of the server, and its form in credentials file names.
constexpr std::string_view README_SERVER = "127.0.0.1:7777";

struct Trip {
  std::string script;
  std::string output;
};

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The trip's block, or an empty script when the README has none.
Trip read_trip(const fs::path& readme) {
  std::ifstream in(readme);
  std::string line;
  bool under_heading = false;
  bool in_block = false;
  Trip trip;
  while (std::getline(in, line)) {
    if (!under_heading) {
      under_heading = line == TRIP_HEADING;
    } else if (!in_block) {
      in_block = line == "```sh";
    } else if (line == "```") {
      break;
    } else if (line.rfind('#', 0) == 0) {
      trip.output += (line.rfind("# ", 0) == 0 ? line.substr(2) : "") + "\n";
    } else {
      trip.script += line + "\n";
    }
  }
  return trip;
}

void write_executable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(ReadmeFirstTrip, RunsAsWrittenOnAFreshWorld) {
  const fs::path readme = fs::path(BREVANE_TESTS_DIR) / ".." / ".." / ".." / "README.md";
  Trip trip = read_trip(readme);
  ASSERT_NE(trip.script.find("brevane"), std::string::npos) << "no trip under \"" << TRIP_HEADING << "\" in " << readme;
  ASSERT_FALSE(trip.output.empty());

  TempDir dir;
  ServerProcess server(dir.path() / "db" / "world.sqlite");
  ASSERT_TRUE(server.started());
  const std::string address = "127.0.0.1:" + std::to_string(server.port());

  // The README's commands name no server: a `brevane` found first on the PATH points the real
  // one at this server. The verifier and the rest are the built programs and the system's.
  const fs::path wrapper = dir.path() / "wrapper";
  fs::create_directories(wrapper);
  write_executable(wrapper / "brevane",
                   "#!/bin/sh\nexec '" + std::string(BREVANE_CLIENT_BINARY) + "' --server " + address + " \"$@\"\n");
  const fs::path programs = fs::path(BREVANE_VERIFIER_BINARY).parent_path();

  replace_all(trip.script, README_SERVER, address);
  replace_all(trip.output, README_SERVER, address);
  replace_all(trip.output, sanitize_server_for_filename(README_SERVER), sanitize_server_for_filename(address));

  // As a newcomer pastes it, in a folder of its own; but any failing command, also one that
  // pipes into grep, stops the run. Standard error goes where the README shows it, in order.
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const fs::path script = dir.path() / "trip.sh";
  std::ofstream(script) << "set -e -o pipefail\nexec 2>&1\nexport PATH='" << wrapper.string() << ":"
                        << programs.string() << "':\"$PATH\"\n"
                        << trip.script;

  Process run("/bin/bash", {script.string()}, dir.path(), "trip", home);
  // The trip takes about a minute (two warps of 18 s, a lock, a mining cycle); this only
  // catches a hang.
  const ProcessResult result = run.wait(std::chrono::minutes(4));
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.out, trip.output);
}

}  // namespace
}  // namespace brevane

#endif  // BREVANE_CLIENT_BINARY && BREVANE_VERIFIER_BINARY
