// The protocol reference, docs/protocol.md, against the request reader and a real server: every
// command has an example there that reads as the reference says, and its walk, played from its
// first request on a fresh world, gets the replies the reference gives and meets the refusals
// it lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.hpp"
#include "job_records.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "json_writer.hpp"
#include "line_world.hpp"
#include "protocol_reference.hpp"
#include "reply.hpp"
#include "request.hpp"
#include "snapshot.hpp"
#include "vec3.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::JsonKind;
using brevane_protocol::JsonValue;
using brevane_protocol::Location;
using brevane_protocol::PilotView;
using brevane_protocol::Request;
using brevane_protocol::Response;
using brevane_protocol::Vec3;
using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

constexpr std::string_view kUnreadable = "invalid request JSON or command schema";

// Every member that `given` names, at any depth, is also in `read`: the same request as the
// reader understood it and the writer wrote it back. An optional member under a wrong name
// would otherwise pass unnoticed, ignored as a member the command does not have.
void expect_members_read(const JsonValue& given, const JsonValue& read, const std::string& path, std::size_t line) {
  if (given.kind == JsonKind::Array && read.kind == JsonKind::Array && given.items.size() == read.items.size()) {
    for (std::size_t i = 0; i < given.items.size(); ++i) {
      expect_members_read(given.items[i], read.items[i], path + "[" + std::to_string(i) + "]", line);
    }
  }
  if (given.kind != JsonKind::Object) return;
  for (std::size_t i = 0; i < given.keys.size(); ++i) {
    const JsonValue* counterpart = read.kind == JsonKind::Object ? member(read, given.keys[i]) : nullptr;
    EXPECT_NE(counterpart, nullptr) << "docs/protocol.md line " << line << ": member " << path << "." << given.keys[i]
                                    << " is none that the server reads";
    if (counterpart != nullptr) expect_members_read(given.items[i], *counterpart, path + "." + given.keys[i], line);
  }
}

TEST(ProtocolDocTest, EveryCommandHasAnExampleThatReadsWithEveryMemberItNames) {
  ASSERT_TRUE(std::filesystem::is_regular_file(kProtocolReference)) << kProtocolReference;
  const ProtocolReference reference = protocol_reference();
  for (const std::string& problem : reference.problems) ADD_FAILURE() << problem;
  std::vector<ShellRequest> requests = reference.shell_requests;
  for (const ReferenceExample& example : reference.examples) {
    // An example of what the reader refuses must be refused by it.
    if (!example.ok && example.message == kUnreadable) {
      EXPECT_FALSE(brevane_protocol::read_request_json(example.json).ok())
          << "docs/protocol.md line " << example.line << " reads: " << example.json;
      continue;
    }
    requests.push_back({example.line, example.json});
  }
  std::set<std::string> shown;
  for (const ShellRequest& example : requests) {
    const auto request = brevane_protocol::read_request_json(example.json);
    if (!request.ok()) {
      ADD_FAILURE() << "docs/protocol.md line " << example.line << ": " << request.error().joined() << "\n  "
                    << example.json;
      continue;
    }
    shown.insert(std::string(brevane_protocol::request_command_name(*request)));
    const auto given = brevane_protocol::read_document<JsonValue>(example.json);
    const auto read = brevane_protocol::read_document<JsonValue>(brevane_protocol::to_json(*request));
    ASSERT_TRUE(given.ok() && read.ok()) << example.json;
    expect_members_read(*given, *read, "request", example.line);
  }
  for (const std::string_view name : brevane_protocol::REQUEST_COMMAND_NAMES) {
    EXPECT_EQ(shown.count(std::string(name)), 1u) << "docs/protocol.md has no example of " << name;
  }
}

// ---- The play -----------------------------------------------------------------------------------

// The two pilots that the reference says the world holds before its walk: ships at rest 50 m
// above the planet, where its building examples are sent from. Flying there takes minutes.
struct PlacedPilot {
  std::string_view name;
  std::string token;
  Vec3 hover;
};
const PlacedPilot kPlaced[] = {
    {"builder", std::string(64, 'b'), {-4500.0, -119950.0, 1000.0}},
    {"mason", std::string(64, 'c'), {-4300.0, -119950.0, 1000.0}},
};

// Long enough for the longest wait of the play, a warp of 25 s, on a loaded machine.
constexpr auto kWaitBound = std::chrono::seconds(90);

// The refusals the reference lists that its walk does not meet, each with why: most need
// minutes of play, a world far larger than the walk's, a server with more room or what the
// walk's clients never send; one no player can meet at all. The reference must name each of
// them, and that one as out of every player's reach.
struct NotMet {
  bool reachable;
  std::string_view why;
};
const std::map<std::string_view, NotMet> kNotMet = {
    {"insufficient capacitor energy for warp reservation",
     {true, "draining a capacitor takes minutes of warps and mining"}},
    {"asteroid depleted", {true, "emptying an asteroid of its 926 units takes over a minute of mining"}},
    {"Asteroid depleted", {true, "emptying an asteroid of its 926 units takes over a minute of mining"}},
    {"Cargo full", {true, "filling a hold of 1000 units takes over a minute of mining"}},
    {"cargo full", {true, "filling a hold of 1000 units takes over a minute of mining"}},
    {"cargo capacity exceeded", {true, "filling a hold of 1000 units takes over a minute of mining"}},
    {"ship is stored at another station", {true, "docking in another system takes two more warps"}},
    {"public open-order capacity reached", {true, "needs 1024 open orders"}},
    {"ledger exceeds public export limit; request an operator export", {true, "needs 10001 ledger entries"}},
    {"response exceeds public transport limit; use operator export", {true, "needs a reply over 8 MiB"}},
    {"public registration rate exceeded; retry later",
     {true, "needs six new pilots over WebSocket in a row, more than the walk's server has room for"}},
    {"request exceeds 16384 bytes", {true, "needs a request line of 16385 bytes"}},
    // The walk's WebSocket client sends a request once the one before is answered: where the
    // refusal would fall hangs on the machine's speed.
    {"public request rate exceeded", {true, "needs more than 60 messages on one connection at once"}},
    {"only JSON text messages are supported", {true, "needs a binary message, which ws_client.py never sends"}},
    // A launch needs fewer than fifteen drones out, each within 10 m of at most one of the
    // fifteen slots, which lie 24 m apart: a slot is always free.
    {"drone launch formation is occupied", {false, "some formation slot is always free"}},
};

std::string where(std::size_t line) { return "docs/protocol.md line " + std::to_string(line); }

// The command a request line names, and for a remote-control wrapper also its inner command.
std::vector<std::string> commands_of(const std::string& json) {
  auto request = brevane_protocol::read_request_json(json);
  if (!request.ok()) return {};
  std::vector<std::string> commands = {std::string(brevane_protocol::request_command_name(*request))};
  if (const auto* wrapper = request->get_if<Request::RemoteControl>()) {
    commands.emplace_back(brevane_protocol::request_command_name(*wrapper->request));
  }
  return commands;
}

// A walking input that moves the walker: the reference sends the next request once it has run
// out.
bool walks(const std::string& json) {
  auto request = brevane_protocol::read_request_json(json);
  const auto* walk = request.ok() ? request->get_if<Request::StationWalk>() : nullptr;
  return walk != nullptr && (walk->forward != 0.0 || walk->strafe != 0.0 || walk->turn != 0.0);
}

// The connect that a request is, if it is one.
std::optional<Request::Connect> connect_of(const std::string& json) {
  auto request = brevane_protocol::read_request_json(json);
  const auto* connect = request.ok() ? request->get_if<Request::Connect>() : nullptr;
  if (connect == nullptr) return std::nullopt;
  return *connect;
}

bool active(const brevane_protocol::ResourceJob& job) {
  using brevane_protocol::ResourceJobPhase;
  return job.phase != ResourceJobPhase::completed && job.phase != ResourceJobPhase::blocked &&
         job.phase != ResourceJobPhase::cancelled;
}

using Condition = std::function<bool(const PilotView&)>;

// A request of a shell step and the reply it got.
struct Exchange {
  std::string request;
  Response reply;
};

// "[x, y, z]" in `text` from `at`.
std::optional<Vec3> vector_in(const std::string& text, std::size_t at) {
  const std::size_t open = text.find('[', at);
  const std::size_t close = text.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Vec3 v{};
  std::size_t start = open + 1;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const std::size_t end = axis < 2 ? text.find(',', start) : close;
    if (end == std::string::npos || end > close) return std::nullopt;
    v[axis] = std::stod(text.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

// What a wait of the reference waits for, as it words it; none for a wording this test does
// not know.
std::optional<Condition> condition_of(const std::string& text) {
  const auto number_after = [&](std::string_view prefix) { return std::stoull(text.substr(prefix.size())); };
  if (text == "has arrived") {
    return [](const PilotView& view) {
      return !view.location.is<Location::InTransit>() && !view.location.is<Location::Jumping>();
    };
  }
  if (text == "has landed") {
    return [](const PilotView& view) { return view.station_avatar && !view.station_avatar->jump_started_ms; };
  }
  if (text.starts_with("holds the lock on asteroid ")) {
    const std::uint64_t id = number_after("holds the lock on asteroid ");
    return [id](const PilotView& view) {
      return std::find(view.locked_asteroids.begin(), view.locked_asteroids.end(), id) != view.locked_asteroids.end();
    };
  }
  if (text.starts_with("holds ") && text.ends_with(" units of ore or more")) {
    const std::uint64_t units = number_after("holds ");
    return [units](const PilotView& view) { return view.ore >= units; };
  }
  if (text.starts_with("is more than ") && text.find(" m from [") != std::string::npos) {
    const double metres = static_cast<double>(number_after("is more than "));
    const auto point = vector_in(text, text.find(" m from ["));
    if (!point) return std::nullopt;
    return [metres, point](const PilotView& view) {
      return view.flight && brevane_protocol::vec3_distance(view.flight->position, *point) > metres;
    };
  }
  return std::nullopt;
}

// The world of the walk, one open line-protocol connection per pilot that sends the walk's
// requests, and what the walk met on the way, for the reference's lists.
class Play {
 public:
  explicit Play(const ProtocolReference& reference) : reference_(reference) {
    World world = default_world();
    std::vector<brevane_protocol::EconomicEvent> created;
    for (const PlacedPilot& placed : kPlaced) {
      const std::string name(placed.name);
      Pilot pilot = seeded_pilot(name, placed.token);
      pilot.view.location = Location::Station{};
      pilot.view.flight = brevane_protocol::FlightState{};
      pilot.view.flight->position = placed.hover;
      world.pilots[name] = std::move(pilot);
      tokens_[name] = placed.token;
      created.emplace_back(brevane_protocol::PilotCreated{name});
    }
    store_world(db(), world);
    store_ledger(db(), std::move(created));
    server_.emplace(db(), server_arguments());
  }

  bool started() { return server_->started(); }
  std::string server_error() { return server_->process().err(); }

  // A request of the walk on its sender's connection, and its reply against the reference's.
  void request(const ReferenceExample& example) {
    log_in_placed(example.sender);
    const Response reply = send(line(example.sender), example.sender, example.json);
    EXPECT_EQ(reply.ok, example.ok) << where(example.line) << ", sent by " << example.sender << ": " << example.json
                                    << "\n  the server said: " << reply.message;
    EXPECT_EQ(reply.message, example.message) << where(example.line) << ", sent by " << example.sender << ": "
                                              << example.json;
    if (!reply.ok) note_refusal(example.json, reply.message, where(example.line));
  }

  // "Wait until `PILOT` ...": snapshots until the pilot's view shows it.
  void wait(const WalkStep& step) {
    const std::optional<Condition> holds = condition_of(step.condition);
    if (!holds) {
      ADD_FAILURE() << where(step.line) << ": a wait this test cannot judge: " << step.condition;
      return;
    }
    wait_until(step.pilot, where(step.line) + ": " + step.condition, *holds);
  }

  // A shell block that the reference shows with what it prints: each of its lines into nc or
  // over WebSocket on a connection of its own, and the replies against the lines printed.
  void shell(const WalkStep& step) {
    std::vector<Exchange> exchanges;
    for (const std::string& command : step.commands) {
      std::vector<std::string> requests;
      for (const ShellArgument& argument : shell_arguments(command)) {
        if (!argument.variable) {
          requests.push_back(argument.text);
          continue;
        }
        const auto variable = reference_.connect_variables.find(argument.text);
        if (variable == reference_.connect_variables.end()) {
          ADD_FAILURE() << where(step.line) << ": $" << argument.text << " holds no connect line the reference gives";
          return;
        }
        requests.push_back(with_token(variable->second));
      }
      const bool websocket = command.find("ws_client.py") != std::string::npos;
      for (Exchange& exchange : websocket ? over_websocket(requests) : over_nc(requests)) {
        exchanges.push_back(std::move(exchange));
      }
    }
    ASSERT_EQ(exchanges.size(), step.printed.size()) << where(step.line) << ": the replies differ in number from "
                                                     << "the lines the reference says it prints";
    for (std::size_t i = 0; i < exchanges.size(); ++i) expect_printed(step, step.printed[i], exchanges[i]);
  }

  // A refusal the server gave: the reference must list it for the command refused.
  void note_refusal(const std::string& json, const std::string& message, const std::string& context) {
    const std::vector<std::string> commands = commands_of(json);
    if (commands.empty()) return;
    provoked_.insert(message);
    bool listed = false;
    for (const std::string& command : commands) listed = listed || reference_.refusals_of(command).count(message) != 0;
    EXPECT_TRUE(listed) << "docs/protocol.md does not list the refusal \"" << message << "\" for " << commands[0]
                        << " (" << context << ")";
  }

  const std::set<std::string>& provoked() const { return provoked_; }
  std::size_t jobs_taken_back() const { return jobs_taken_back_; }

 private:
  std::filesystem::path db() const { return dir_.path() / "data" / "world.sqlite"; }

  // The options of the reference's server line; the test picks the database and the ports.
  std::vector<std::string> server_arguments() const {
    const std::vector<std::string>& given = reference_.server_arguments;
    EXPECT_FALSE(given.empty()) << "docs/protocol.md gives no scripts/run line that starts the walk's server";
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i + 1 < given.size(); i += 2) {
      if (given[i] == "--db" || given[i] == "--bind") continue;
      arguments.push_back(given[i]);
      arguments.push_back(given[i] == "--ws-bind" ? "127.0.0.1:0" : given[i + 1]);
    }
    return arguments;
  }

  LineClient& line(const std::string& pilot) {
    auto& client = lines_[pilot];
    if (!client) client = std::make_unique<LineClient>(server_->port());
    return *client;
  }

  // A placed pilot logs in on its connection before its first request, as the reference says.
  void log_in_placed(const std::string& pilot) {
    const bool placed = std::any_of(std::begin(kPlaced), std::end(kPlaced),
                                    [&](const PlacedPilot& p) { return p.name == pilot; });
    if (!placed || !logged_in_.insert(pilot).second) return;
    const Response reply = send(line(pilot), pilot, connect_line(pilot, tokens_.at(pilot)));
    EXPECT_TRUE(reply.ok) << pilot << ", placed, could not log in: " << reply.message;
  }

  // One request on `client`, which acts as `pilot`: a token it creates is kept, a resume is
  // held to what the reference says of taking control, and a walk is let run out.
  Response send(LineClient& client, const std::string& pilot, const std::string& json) {
    const std::optional<Request::Connect> connect = connect_of(json);
    const bool resumes = connect && connect->resume_token;
    const std::set<std::uint64_t> jobs = resumes ? active_jobs(connect->pilot) : std::set<std::uint64_t>{};
    Response reply = ask(client, json);
    took_in(reply, connect);
    if (reply.ok && resumes) expect_taken_back(connect->pilot, jobs, reply);
    if (reply.ok && walks(json)) {
      wait_until(pilot, "the walk to run out", [](const PilotView& view) {
        return view.station_avatar.has_value() && !view.station_avatar->moving;
      });
    }
    return reply;
  }

  void took_in(const Response& reply, const std::optional<Request::Connect>& connect) {
    if (reply.snapshot) last_snapshot_ = reply.snapshot;
    if (reply.resume_token && connect) tokens_[connect->pilot] = *reply.resume_token;
  }

  std::string with_token(const ConnectVariable& variable) const {
    const auto token = tokens_.find(variable.pilot);
    EXPECT_NE(token, tokens_.end()) << "no resume token of " << variable.pilot << " has been shown by now";
    std::string json = variable.line;
    const std::size_t mark = json.find(kTokenMark);
    if (token != tokens_.end() && mark != std::string::npos) json.replace(mark, kTokenMark.size(), token->second);
    return json;
  }

  // Requests on a connection of their own, closed once the last is answered (nc -N).
  std::vector<Exchange> over_nc(const std::vector<std::string>& requests) {
    LineClient client(server_->port());
    std::vector<Exchange> exchanges;
    std::string acting;
    for (const std::string& json : requests) {
      exchanges.push_back({json, send(client, acting, json)});
      const auto connect = connect_of(json);
      if (connect && exchanges.back().reply.ok) acting = connect->pilot;
    }
    EXPECT_TRUE(client.end_session());
    return exchanges;
  }

  // Requests over one WebSocket connection, as the reference's client sends them.
  std::vector<Exchange> over_websocket(const std::vector<std::string>& requests) {
    std::vector<std::string> args = {std::string(BREVANE_TESTS_DIR) + "/ws_client.py",
                                     "ws://127.0.0.1:" + std::to_string(server_->ws_port()) + "/ws"};
    args.insert(args.end(), requests.begin(), requests.end());
    Process client("/usr/bin/python3", args, dir_.path(), "websocket");
    const brevane_testing::ProcessResult done = client.wait(std::chrono::seconds(60));
    EXPECT_EQ(done.exit_code, 0) << done.err;
    std::vector<Exchange> exchanges;
    for (std::size_t start = 0; start < done.out.size() && exchanges.size() < requests.size();) {
      std::size_t end = done.out.find('\n', start);
      if (end == std::string::npos) end = done.out.size();
      auto reply = brevane_protocol::read_response_json(done.out.substr(start, end - start));
      EXPECT_TRUE(reply.ok()) << done.out;
      if (!reply.ok()) break;
      const std::string& json = requests[exchanges.size()];
      took_in(*reply, connect_of(json));
      exchanges.push_back({json, std::move(reply).value()});
      start = end + 1;
    }
    return exchanges;
  }

  // A printed line, `"ok":...,"message":"..."` as grep shows it, against the reply it shows.
  void expect_printed(const WalkStep& step, const std::string& printed, const Exchange& exchange) {
    const auto value = brevane_protocol::read_document<JsonValue>("{" + printed + "}");
    const JsonValue* ok = value.ok() ? member(*value, "ok") : nullptr;
    const JsonValue* message = value.ok() ? member(*value, "message") : nullptr;
    if (ok == nullptr || message == nullptr) {
      ADD_FAILURE() << where(step.line) << ": a printed line without ok and message: " << printed;
      return;
    }
    const Response& reply = exchange.reply;
    EXPECT_EQ(reply.ok, ok->boolean) << where(step.line) << " prints " << printed << "\n  the server said: "
                                     << reply.message;
    EXPECT_EQ(reply.message, message->text) << where(step.line) << " prints " << printed;
    if (!reply.ok) note_refusal(exchange.request, reply.message, where(step.line));
  }

  // The jobs running on `pilot`'s ship as the last reply showed them.
  std::set<std::uint64_t> active_jobs(const std::string& pilot) const {
    std::set<std::uint64_t> ids;
    if (!last_snapshot_) return ids;
    for (const auto& job : last_snapshot_->resource_jobs) {
      if (job.pilot == pilot && active(job)) ids.insert(job.id);
    }
    return ids;
  }

  // A resuming connect takes the ship back, as the reference says under Taking control: it
  // cancels the jobs running on it and ends others' remote control of it.
  void expect_taken_back(const std::string& pilot, const std::set<std::uint64_t>& jobs, const Response& reply) {
    ASSERT_TRUE(reply.snapshot.has_value());
    for (const auto& job : reply.snapshot->resource_jobs) {
      if (jobs.count(job.id) == 0) continue;
      EXPECT_EQ(job.phase, brevane_protocol::ResourceJobPhase::cancelled) << "job " << job.id << " of " << pilot;
      EXPECT_EQ(job.message, "Pilot reconnected and took control") << "job " << job.id << " of " << pilot;
      ++jobs_taken_back_;
    }
    for (const auto& lease : reply.snapshot->remote_controls) {
      EXPECT_NE(lease.pilot, pilot) << pilot << " resumed, but " << lease.controller << " still controls its ship";
    }
  }

  // Polls snapshots, on a connection that acts as no pilot, until `holds` is true of `pilot`.
  template <class Holds>
  void wait_until(const std::string& pilot, const std::string& what, Holds holds) {
    LineClient watch(server_->port());
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    for (;;) {
      if (holds(view_of(ask(watch, R"({"command":"snapshot"})"), pilot))) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << pilot << " waited in vain for " << what;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const ProtocolReference& reference_;
  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::map<std::string, std::unique_ptr<LineClient>> lines_;
  std::map<std::string, std::string> tokens_;
  std::set<std::string> logged_in_;
  std::optional<brevane_protocol::Snapshot> last_snapshot_;
  std::set<std::string> provoked_;
  std::size_t jobs_taken_back_ = 0;
};

// The reference's walk from its first request, as a reader on a fresh world would play it:
// nothing is sent that the reference does not show, every reply is compared with the one it
// gives, and the refusals it lists are met on the way.
TEST(ProtocolDocTest, PlayedFromItsFirstRequestTheWalkGetsTheRepliesTheReferenceGives) {
  const ProtocolReference reference = protocol_reference();
  for (const std::string& problem : reference.problems) ADD_FAILURE() << problem;
  ASSERT_FALSE(reference.walk.empty());
  Play play(reference);
  ASSERT_TRUE(play.started()) << play.server_error();

  for (const WalkStep& step : reference.walk) {
    switch (step.kind) {
      case WalkStep::Kind::request: play.request(step.request); break;
      case WalkStep::Kind::wait: play.wait(step); break;
      case WalkStep::Kind::shell: play.shell(step); break;
    }
  }
  EXPECT_GT(play.jobs_taken_back(), 0u) << "the walk never shows a resuming connect taking a job back";

  // Every refusal the reference lists is one the server gives, or one that the reference says
  // its walk leaves out, and this test knows why.
  for (const std::string& text : reference.every_refusal()) {
    const bool provoked = play.provoked().count(text) != 0;
    const bool excused = reference.left_out.count(text) != 0;
    EXPECT_TRUE(provoked || excused) << "docs/protocol.md lists the refusal \"" << text
                                     << "\", which the walk never met, and does not say it leaves it out";
    EXPECT_FALSE(provoked && excused) << "\"" << text << "\" was met after all: take it off the refusals that "
                                                          "docs/protocol.md says its walk leaves out";
  }
  for (const auto& [text, why] : reference.left_out) {
    EXPECT_EQ(kNotMet.count(text), 1u) << "docs/protocol.md says its walk leaves out \"" << text << "\" (" << why
                                       << "), but this test does not know why";
  }
  for (const auto& [text, not_met] : kNotMet) {
    EXPECT_EQ(reference.left_out.count(text), 1u)
        << "docs/protocol.md does not name \"" << text << "\" among the refusals its walk leaves out ("
        << not_met.why << ")";
    EXPECT_EQ(reference.every_refusal().count(std::string(text)), 1u)
        << "\"" << text << "\" is no refusal the reference lists (" << not_met.why << ")";
    EXPECT_EQ(reference.unreachable.count(std::string(text)), not_met.reachable ? 0u : 1u)
        << "docs/protocol.md must say whether a player can meet \"" << text << "\" (" << not_met.why << ")";
  }
  for (const std::string& text : reference.unreachable) {
    EXPECT_EQ(kNotMet.count(text), 1u) << "docs/protocol.md says no player can meet \"" << text
                                       << "\", but this test does not know why";
  }
}

}  // namespace
}  // namespace brevane_server
