// The protocol reference, docs/protocol.md, against the request reader and a real server: every
// command has an example there that reads as the reference says, and the examples, played in
// the reference's order in one world, get the replies the reference gives them, while the
// refusals it lists are provoked on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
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

// Two pilots that the world holds before the play: ships at rest 50 m above the planet, where
// the reference's building examples are sent from. Flying there takes minutes.
const std::string kBuilderToken(64, 'b');
const std::string kMasonToken(64, 'c');
const Vec3 kBuilderHover = {-4500.0, -119950.0, 1000.0};
const Vec3 kMasonHover = {-4300.0, -119950.0, 1000.0};

// Long enough for the longest wait of the play, a warp of 25 s, on a loaded machine.
constexpr auto kWaitBound = std::chrono::seconds(90);

// The refusals the reference lists that the play does not provoke, each with why: each needs
// minutes of play or a world far larger than this one.
const std::map<std::string_view, std::string_view> kNotProvoked = {
    {"insufficient capacitor energy for warp reservation", "draining a capacitor takes many warps"},
    {"asteroid depleted", "emptying an asteroid of its 926 units takes minutes"},
    {"Asteroid depleted", "emptying an asteroid of its 926 units takes minutes"},
    {"Target outside mining range", "a lock held 4.5 to 12 km off the belt takes a flight there and back"},
    {"Cargo full", "filling a hold of 1000 units takes minutes of mining"},
    {"cargo full", "filling a hold of 1000 units takes minutes of mining"},
    {"cargo capacity exceeded", "filling a hold of 1000 units takes minutes of mining"},
    {"drone control signal lost; autonomous return active", "the ship must fly 10 km away from its drone"},
    {"drone launch formation is occupied", "drones must be parked on all fifteen launch slots"},
    {"ship is stored at another station", "docking in another system takes two more warps"},
    {"public open-order capacity reached", "needs 1024 open orders"},
    {"ledger exceeds public export limit; request an operator export", "needs 10001 ledger entries"},
    {"response exceeds public transport limit; use operator export", "needs a reply over 8 MiB"},
    {"public registration rate exceeded; retry later", "needs six new pilots from one address in a row"},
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

// A walking input that moves the walker: the play lets it run out before the next request.
bool walks(const std::string& json) {
  auto request = brevane_protocol::read_request_json(json);
  const auto* walk = request.ok() ? request->get_if<Request::StationWalk>() : nullptr;
  return walk != nullptr && (walk->forward != 0.0 || walk->strafe != 0.0 || walk->turn != 0.0);
}

// Requests, each with the message of the refusal it must meet.
using Cases = std::vector<std::pair<std::string, std::string>>;

// The world of the play and one open line-protocol connection per pilot, each logged in once
// its pilot has connected; what the play provoked, for the reference's lists.
class Play {
 public:
  explicit Play(const ProtocolReference& reference) : reference_(reference) {
    World world = default_world();
    for (const auto& [name, token, hover] : {std::tuple{"builder", kBuilderToken, kBuilderHover},
                                             std::tuple{"mason", kMasonToken, kMasonHover}}) {
      Pilot pilot = seeded_pilot(name, token);
      pilot.view.location = Location::Station{};
      pilot.view.flight = brevane_protocol::FlightState{};
      pilot.view.flight->position = hover;
      world.pilots[name] = std::move(pilot);
      tokens_[name] = token;
    }
    store_world(db(), world);
    store_ledger(db(), {brevane_protocol::PilotCreated{"builder"}, brevane_protocol::PilotCreated{"mason"}});
    server_.emplace(db(), std::vector<std::string>{"--ws-bind", "127.0.0.1:0", "--ws-max-pilots", "6"});
  }

  bool started() { return server_->started(); }
  std::string server_error() { return server_->process().err(); }

  // One request on `pilot`'s connection; a walk is let run out before the reply comes back.
  Response send(const std::string& pilot, const std::string& json) {
    Response reply = ask(line(pilot), json);
    if (reply.resume_token) tokens_[pilot] = *reply.resume_token;
    if (reply.ok && walks(json)) {
      wait(pilot, "the walk to end", [](const PilotView& view) {
        return view.station_avatar.has_value() && !view.station_avatar->moving;
      });
    }
    return reply;
  }

  // A request that puts the world into the state the next example needs.
  void step(const std::string& pilot, const std::string& json) {
    const Response reply = send(pilot, json);
    EXPECT_TRUE(reply.ok) << "set-up by " << pilot << " refused: " << reply.message << "\n  " << json;
  }

  // Logs `pilot` in on its own connection: creates it, or resumes it with its token.
  void join(const std::string& pilot) {
    const auto token = tokens_.find(pilot);
    step(pilot, connect_line(pilot, token == tokens_.end() ? "" : token->second));
  }

  // Requests of `pilot` that the server must refuse with the message given beside each.
  void refused(const std::string& pilot, const Cases& cases) {
    for (const auto& [json, message] : cases) {
      const Response reply = send(pilot, json);
      EXPECT_FALSE(reply.ok) << pilot << " was not refused:\n  " << json;
      EXPECT_EQ(reply.message, message) << pilot << ": " << json;
      if (!reply.ok) note_refusal(json, reply.message, "the play's " + pilot + ": " + json);
    }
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

  // Polls snapshots on `pilot`'s connection until `holds` is true of its view; that view.
  template <class Holds>
  PilotView wait(const std::string& pilot, std::string_view what, Holds holds) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    PilotView view;
    for (;;) {
      view = view_of(ask(line(pilot), R"({"command":"snapshot"})"), pilot);
      if (holds(view)) return view;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << pilot << " waited in vain for " << what;
        return view;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Requests sent over one WebSocket connection, after a connect as `pilot` when one is named;
  // the last must be refused with `message`.
  void websocket_refused(const std::string& pilot, const std::vector<std::string>& requests,
                         const std::string& message) {
    std::vector<std::string> args = {std::string(BREVANE_TESTS_DIR) + "/ws_client.py",
                                     "ws://127.0.0.1:" + std::to_string(server_->ws_port()) + "/ws"};
    if (!pilot.empty()) args.push_back(connect_line(pilot, tokens_.at(pilot)));
    args.insert(args.end(), requests.begin(), requests.end());
    Process client("/usr/bin/python3", args, dir_.path(), "websocket");
    const brevane_testing::ProcessResult done = client.wait(std::chrono::seconds(60));
    ASSERT_EQ(done.exit_code, 0) << done.err;
    ASSERT_FALSE(done.out.empty());
    const std::size_t last_start = done.out.rfind('\n', done.out.size() - 2);
    const std::string last = done.out.substr(last_start == std::string::npos ? 0 : last_start + 1);
    const auto reply = brevane_protocol::read_response_json(last);
    ASSERT_TRUE(reply.ok()) << done.out;
    EXPECT_FALSE(reply->ok) << "over WebSocket: " << requests.back();
    EXPECT_EQ(reply->message, message) << "over WebSocket: " << requests.back();
    if (!reply->ok) note_refusal(requests.back(), reply->message, "over WebSocket: " + requests.back());
  }

  // A resuming connect of `pilot` on a connection of its own, closed again at once; its reply.
  Response resume_elsewhere(const std::string& pilot) {
    LineClient other(server_->port());
    const Response reply = ask(other, connect_line(pilot, tokens_.at(pilot)));
    EXPECT_TRUE(other.end_session());
    return reply;
  }

  const std::set<std::string>& provoked() const { return provoked_; }

 private:
  std::filesystem::path db() const { return dir_.path() / "data" / "world.sqlite"; }

  LineClient& line(const std::string& pilot) {
    auto& client = lines_[pilot];
    if (!client) client = std::make_unique<LineClient>(server_->port());
    return *client;
  }

  const ProtocolReference& reference_;
  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::map<std::string, std::unique_ptr<LineClient>> lines_;
  std::map<std::string, std::string> tokens_;
  std::set<std::string> provoked_;
};

bool in_transit(const PilotView& view) { return view.location.is<Location::InTransit>(); }
bool jumping(const PilotView& view) { return view.location.is<Location::Jumping>(); }
bool landed(const PilotView& view) { return view.station_avatar && !view.station_avatar->jump_started_ms; }

// What the play does before one example of the reference: the state that the example needs
// and the refusals that are cheap to show on the way. Stages run in this order, each before the
// first example, from the previous stage's on, that matches its `before`.
struct Stage {
  std::string_view before;  // the example's request, as the reference writes it
  void (*run)(Play&);
};

const Stage kStages[] = {
    {R"({"command":"connect","supports_pioneer_interior":true,"protocol_version":1,"pilot":"walker","resume_token":null})",
     [](Play& play) {
       play.refused("walker", {
           {R"({"command":"connect","protocol_version":2,"pilot":"walker"})", "unsupported protocol version"},
           {R"({"command":"connect","protocol_version":1,"pilot":"walker one"})",
            "pilot name must be 1-24 ASCII letters, digits, underscore or hyphen"},
           {R"({"command":"connect","protocol_version":1,"pilot":"builder"})",
            "resume token required for existing pilot"},
           {R"({"command":"connect","protocol_version":1,"pilot":"ghost","resume_token":"00"})",
            "unknown pilot; omit resume token to create"},
       });
     }},
    {R"({"command":"undock"})",
     [](Play& play) {
       play.join("miner");
       play.join("friend");
       play.refused("walker", {
           {R"({"command":"dock"})", "must be within docking range in normal space"},
           {R"({"command":"warp","destination":"belt"})", "must be in space and not in transit"},
           {R"({"command":"warp","destination":{"gate":{"id":999}}})", "gate not found"},
           {R"({"command":"warp","destination":{"gate":{"id":201}}})", "gate is in another system"},
           {R"({"command":"jump","gate_id":101})", "jump requires normal space"},
           {R"({"command":"navigate","mode":{"mode":"stop"}})", "navigation requires undocked normal space"},
           {R"({"command":"pilot_input","translation":[1,0,0],"rotation":[0,0,0]})",
            "manual piloting requires undocked normal space"},
           {R"({"command":"lock_asteroid","id":1})", "target lock requires normal space"},
           {R"({"command":"start_mining","module_id":0,"target_id":1})", "Ship left normal space"},
           {R"({"command":"spawn_surface_prop","kind":"crate","position":[-4500,-120000,1000]})",
            "surface building requires ship within 100 metres of ground"},
           {R"({"command":"move_surface_prop","id":1,"position":[-4500,-120000,1000]})",
            "surface building requires ship within 100 metres of ground"},
           {R"({"command":"remove_surface_prop","id":1})",
            "surface building requires ship within 100 metres of ground"},
       });
       for (const char* drone_command : {
                R"({"command":"launch_drone"})", R"({"command":"launch_drone_class","class":"mining"})",
                R"({"command":"drone_hold"})", R"({"command":"drone_hold_by_id","id":1})",
                R"({"command":"drone_navigate","position":[0,0,0]})",
                R"({"command":"drone_navigate_by_id","id":1,"position":[0,0,0]})",
                R"({"command":"orbit_drone","id":1,"target":{"kind":"belt"}})",
                R"({"command":"assign_mining_drone","id":1,"target_id":1})",
                R"({"command":"assign_attack_drone","id":1,"target_pilot":"miner","target_drone_id":1})",
                R"({"command":"recall_drone"})", R"({"command":"recall_drone_by_id","id":1})"}) {
         play.refused("walker", {{drone_command, "drone operations require undocked normal space"}});
       }
     }},
    {R"({"command":"dock"})",
     [](Play& play) {
       // At the berth beside the station, in normal space, with no drone out.
       play.refused("walker", {
           {R"({"command":"undock"})", "must be docked"},
           {R"({"command":"warp","destination":"station"})", "already at destination"},
           {R"({"command":"jump","gate_id":101})", "outside gate activation range"},
           {R"({"command":"jump","gate_id":999})", "gate not found"},
           {R"({"command":"jump","gate_id":201})", "gate is in another system"},
           {R"({"command":"pilot_input","translation":[2,0,0],"rotation":[0,0,0]})",
            "piloting input components must be finite within -1..1"},
           {R"({"command":"lock_asteroid","id":999})", "asteroid not found"},
           {R"({"command":"lock_asteroid","id":37})", "asteroid is in another system"},
           {R"({"command":"lock_asteroid","id":1})", "asteroid outside lock range"},
           {R"({"command":"start_mining","module_id":2,"target_id":1})", "unknown mining module"},
           {R"({"command":"start_mining","module_id":0,"target_id":999})", "Target missing"},
           {R"({"command":"start_mining","module_id":0,"target_id":37})", "Target in another system"},
           {R"({"command":"start_mining","module_id":0,"target_id":1})", "Target lock lost"},
           {R"({"command":"stop_mining","module_id":2})", "unknown mining module"},
           {R"({"command":"drone_hold"})", "no deployed drone"},
           {R"({"command":"drone_navigate","position":[0,0,0]})", "no deployed drone"},
           {R"({"command":"recall_drone"})", "no deployed drone"},
           {R"({"command":"drone_hold_by_id","id":99})", "drone is not owned by this pilot"},
           {R"({"command":"drone_navigate_by_id","id":99,"position":[0,0,0]})", "drone is not owned by this pilot"},
           {R"({"command":"orbit_drone","id":99,"target":{"kind":"belt"}})", "drone is not owned by this pilot"},
           {R"({"command":"recall_drone_by_id","id":99})", "drone is not owned by this pilot"},
           {R"({"command":"deposit_ore","units":1})", "storage transfer requires docking"},
           {R"({"command":"withdraw_ore","units":1})", "storage transfer requires docking"},
           {R"({"command":"deposit_corporation_ore","units":1})", "storage transfer requires docking"},
           {R"({"command":"withdraw_corporation_ore","units":1})", "storage transfer requires docking"},
           {R"({"command":"select_ship","ship_class":"hauler"})", "boarding requires docking"},
           {R"({"command":"place_sell","units":1,"unit_price":1})", "must be docked"},
           {R"({"command":"buy","order_id":1,"units":1})", "must be docked"},
           {R"({"command":"cancel_sell","order_id":1})", "must be docked"},
       });
       for (const char* walking_command : {
                R"({"command":"station_sit","seated":true})", R"({"command":"disembark_ship"})",
                R"({"command":"enter_ship"})", R"({"command":"enter_interior"})", R"({"command":"exit_interior"})",
                R"({"command":"interior_lift","deck":2})", R"({"command":"station_jump"})",
                R"({"command":"station_walk","forward":1,"strafe":0,"turn":0})"}) {
         play.refused("walker", {{walking_command, "station walking requires docking"}});
       }
     }},
    {R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"belt"}}})",
     [](Play& play) {
       play.step("walker", R"({"command":"undock"})");
       play.refused("walker", {
           {R"({"command":"navigate","mode":{"mode":"manual"}})", "use PilotInput for manual flight"},
           {R"({"command":"navigate","mode":{"mode":"orbit","target":{"kind":"belt"},"radius":50}})",
            "orbit radius must be 100-10000 meters"},
           {R"({"command":"navigate","mode":{"mode":"keep_range","target":{"kind":"belt"},"distance":20000}})",
            "range must be 100-10000 meters"},
           {R"({"command":"navigate","mode":{"mode":"fly_to","position":[1e14,0,0]}})",
            "flight destination must be finite and within sector bounds"},
           {R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"gate","id":999}}})", "gate not found"},
           {R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"gate","id":201}}})",
            "gate is in another system"},
           {R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"asteroid","id":999}}})",
            "asteroid not found"},
           {R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"asteroid","id":37}}})",
            "asteroid is in another system"},
           {R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"pilot","pilot":"walker"}}})",
            "cannot navigate relative to yourself"},
           {R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"pilot","pilot":"nobody"}}})",
            "target pilot not found"},
           {R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"pilot","pilot":"miner"}}})",
            "target ship is not in normal space"},
       });
       play.step("miner", R"({"command":"undock"})");
     }},
    {R"({"command":"jump","gate_id":101})",
     [](Play& play) {
       play.refused("walker", {
           {R"({"command":"warp","destination":"belt"})", "must be in space and not in transit"},
           {R"({"command":"dock"})", "must be within docking range in normal space"},
       });
       play.wait("walker", "the warp to gate 101", [](const PilotView& view) { return !in_transit(view); });
     }},
    {R"({"command":"jump","gate_id":201})",
     [](Play& play) {
       play.refused("walker", {{R"({"command":"start_resource_job","target_units":100,"pilot":null})",
                                "wait for gate travel to finish before assigning a resource job"}});
       play.wait("walker", "the jump into system 2", [](const PilotView& view) { return !jumping(view); });
       play.refused("walker", {
           {R"({"command":"navigate","mode":{"mode":"approach","target":{"kind":"pilot","pilot":"miner"}}})",
            "target pilot is in another system"},
           {R"({"command":"lock_asteroid","id":1})", "asteroid is in another system"},
       });
     }},
    {R"({"command":"warp","destination":"belt"})",
     [](Play& play) {
       play.wait("walker", "the jump back into system 1", [](const PilotView& view) { return !jumping(view); });
     }},
    {R"({"command":"lock_asteroid","id":1})",
     [](Play& play) {
       play.wait("walker", "the warp to the belt", [](const PilotView& view) { return !in_transit(view); });
     }},
    {R"({"command":"unlock_asteroid","id":1})",
     [](Play& play) {
       for (const char* id : {"2", "3", "4", "5"}) {
         play.step("walker", R"({"command":"lock_asteroid","id":)" + std::string(id) + "}");
       }
       play.refused("walker", {{R"({"command":"lock_asteroid","id":6})", "maximum five target locks"}});
       for (const char* id : {"2", "3", "4", "5"}) {
         play.step("walker", R"({"command":"unlock_asteroid","id":)" + std::string(id) + "}");
       }
     }},
    {R"({"command":"start_mining","module_id":0,"target_id":1})",
     [](Play& play) {
       play.step("walker", R"({"command":"lock_asteroid","id":1})");
       play.wait("walker", "the lock on asteroid 1", [](const PilotView& view) { return view.locked_asteroid == 1u; });
     }},
    {R"({"command":"stop_mining","module_id":1})",
     [](Play& play) { play.step("walker", R"({"command":"start_mining","module_id":1,"target_id":1})"); }},
    {R"({"command":"mine","units":25})",
     [](Play& play) { play.step("walker", R"({"command":"start_mining","module_id":1,"target_id":1})"); }},
    {R"({"command":"drone_hold"})",
     [](Play& play) {
       play.refused("walker", {{R"({"command":"launch_drone"})",
                                "recon drone already deployed; use fleet launch for additional drones"}});
     }},
    {R"({"command":"drone_navigate","position":[299195742000,0,2000]})",
     [](Play& play) {
       play.refused("walker", {
           {R"({"command":"drone_navigate","position":[1e14,0,0]})", "invalid drone destination"},
           {R"({"command":"drone_navigate","position":[299195742000,0,30000]})",
            "drone destination outside control range"},
           {R"({"command":"drone_navigate_by_id","id":2,"position":[1e14,0,0]})", "invalid drone destination"},
           {R"({"command":"drone_navigate_by_id","id":2,"position":[299195742000,0,30000]})",
            "drone destination outside control range"},
       });
     }},
    {R"({"command":"orbit_drone","id":3,"target":{"kind":"pilot","pilot":"walker"}})",
     [](Play& play) {
       play.refused("walker", {
           {R"({"command":"orbit_drone","id":3,"target":{"kind":"asteroid","id":999}})",
            "orbit requires an available asteroid or pilot"},
           {R"({"command":"orbit_drone","id":3,"target":{"kind":"station"}})",
            "orbit requires an available asteroid or pilot"},
           {R"({"command":"orbit_drone","id":3,"target":{"kind":"asteroid","id":37}})",
            "orbit target is in another system"},
           {R"({"command":"orbit_drone","id":3,"target":{"kind":"pilot","pilot":"miner"}})",
            "orbit target outside control range"},
       });
     }},
    {R"({"command":"assign_mining_drone","id":2,"target_id":1})",
     [](Play& play) {
       play.refused("walker", {
           {R"({"command":"assign_mining_drone","id":1,"target_id":1})", "only mining drones can extract ore"},
           {R"({"command":"assign_mining_drone","id":2,"target_id":5})", "confirmed target lock required"},
           {R"({"command":"assign_mining_drone","id":99,"target_id":1})", "drone is not owned by this pilot"},
       });
     }},
    {R"({"command":"assign_attack_drone","id":3,"target_pilot":"miner","target_drone_id":4})",
     [](Play& play) {
       play.step("miner", R"({"command":"launch_drone"})");
       play.refused("walker", {
           {R"({"command":"drone_hold_by_id","id":4})", "drone is not owned by this pilot"},
           {R"({"command":"assign_attack_drone","id":99,"target_pilot":"miner","target_drone_id":4})",
            "drone is not owned by this pilot"},
           {R"({"command":"assign_attack_drone","id":2,"target_pilot":"miner","target_drone_id":4})",
            "only attack drones can engage"},
           {R"({"command":"assign_attack_drone","id":3,"target_pilot":"walker","target_drone_id":1})",
            "cannot attack own drone"},
           {R"({"command":"assign_attack_drone","id":3,"target_pilot":"nobody","target_drone_id":4})",
            "target pilot missing"},
           {R"({"command":"assign_attack_drone","id":3,"target_pilot":"friend","target_drone_id":4})",
            "target not in this system's normal space"},
           {R"({"command":"assign_attack_drone","id":3,"target_pilot":"miner","target_drone_id":999})",
            "target drone missing"},
       });
     }},
    {R"({"command":"recall_drone"})",
     [](Play& play) {
       for (int i = 0; i < 4; ++i) play.step("walker", R"({"command":"launch_drone_class","class":"mining"})");
       play.refused("walker", {{R"({"command":"launch_drone_class","class":"mining"})",
                                "five drones per class maximum"}});
     }},
    {R"({"command":"disembark_ship"})",
     [](Play& play) {
       // Ore for the station and the market, then home. The warp takes drone 2 aboard.
       play.wait("walker", "100 units of ore", [](const PilotView& view) { return view.ore >= 100; });
       play.step("walker", R"({"command":"warp","destination":"station"})");
       play.wait("walker", "the warp to the station", [](const PilotView& view) { return !in_transit(view); });
       play.refused("walker", {
           {R"({"command":"assign_mining_drone","id":2,"target_id":1})", "drone is not owned by this pilot"},
       });
       play.step("walker", R"({"command":"dock"})");
       play.step("miner", R"({"command":"dock"})");
       play.refused("walker", {
           {R"({"command":"station_sit","seated":true})", "disembark before using quarters seating"},
           {R"({"command":"enter_ship"})", "already aboard"},
           {R"({"command":"exit_interior"})", "not inside the ship"},
           {R"({"command":"interior_lift","deck":2})", "enter the interior before using its lift"},
           {R"({"command":"station_jump"})", "disembark before jumping"},
           {R"({"command":"station_walk","forward":0,"strafe":0,"turn":0})", "disembark before walking"},
           {R"({"command":"station_walk","forward":2,"strafe":0,"turn":0})",
            "walk inputs must be finite within -1 through 1"},
       });
     }},
    {R"({"command":"station_walk","forward":1,"strafe":0,"turn":0})",
     [](Play& play) {
       // On foot at the boarding marker.
       play.refused("walker", {
           {R"({"command":"disembark_ship"})", "already on foot"},
           {R"({"command":"undock"})", "board your ship before issuing ship commands"},
           {R"({"command":"launch_drone"})", "board your ship before issuing ship commands"},
           {R"({"command":"select_ship","ship_class":"hauler"})", "board your ship before issuing ship commands"},
           {R"({"command":"begin_remote_control","pilot":"friend"})", "board your ship before issuing ship commands"},
           {R"({"command":"start_resource_job","target_units":100,"pilot":null})",
            "board your ship before starting a resource job"},
           {R"({"command":"station_sit","seated":true})", "walk closer to the quarters sofa first"},
           {R"({"command":"interior_lift","deck":2})", "the lift belongs to the Pioneer interior"},
           {R"({"command":"exit_interior"})", "return to the interior airlock before leaving"},
       });
       play.refused("friend", {{R"({"command":"begin_remote_control","pilot":"walker"})",
                                "worker must board their ship before remote control"}});
     }},
    {R"({"command":"enter_interior"})",
     [](Play& play) {
       // In the air: one refusal per jump, each sent at once, well within the 0.92 s of it.
       const Cases airborne = {
           {R"({"command":"station_jump"})", "already airborne"},
           {R"({"command":"station_sit","seated":true})", "land before using seating"},
           {R"({"command":"enter_ship"})", "land before boarding your ship"},
       };
       for (std::size_t i = 0; i < airborne.size(); ++i) {
         if (i > 0) play.step("walker", R"({"command":"station_jump"})");
         play.refused("walker", {airborne[i]});
         play.wait("walker", "the landing", landed);
       }
     }},
    {R"({"command":"station_walk","forward":1,"strafe":0,"turn":0})",
     [](Play& play) {
       // In the interior, at the airlock on deck 1.
       play.refused("walker", {
           {R"({"command":"station_sit","seated":true})", "interior seats are not operational"},
           {R"({"command":"enter_ship"})", "leave the interior through its airlock before boarding"},
           {R"({"command":"enter_interior"})", "return to the boarding marker before entering the interior"},
           {R"({"command":"interior_lift","deck":1})", "choose the other interior deck"},
           {R"({"command":"interior_lift","deck":3})", "choose the other interior deck"},
           {R"({"command":"interior_lift","deck":2})", "stand on the marked access-core lift landing first"},
       });
     }},
    {R"({"command":"interior_lift","deck":1})",
     [](Play& play) {
       play.refused("walker", {{R"({"command":"exit_interior"})", "return to the interior airlock before leaving"}});
     }},
    {R"({"command":"station_sit","seated":false})",
     [](Play& play) {
       play.refused("walker", {
           {R"({"command":"station_jump"})", "stand up before jumping"},
           {R"({"command":"enter_ship"})", "walk to your ship boarding point first"},
           {R"({"command":"enter_interior"})", "return to the boarding marker before entering the interior"},
       });
     }},
    {R"({"command":"spawn_surface_prop","kind":"crate","position":[-4500,-120000,1000]})",
     [](Play& play) {
       play.join("builder");
       play.join("mason");
       // 541 m from the ship's centre is within reach of its hull at the ship's height, and out
       // of it once dropped 50 m to the ground.
       play.refused("builder", {
           {R"({"command":"spawn_surface_prop","kind":"crate","position":[-4500,-119950,1600]})",
            "surface edit range is 500 metres"},
           {R"({"command":"spawn_surface_prop","kind":"crate","position":[-4500,-119950,1541]})",
            "projected prop is outside edit range"},
       });
     }},
    {R"({"command":"move_surface_prop","id":1,"position":[-4520,-120000,1000]})",
     [](Play& play) {
       play.refused("mason", {{R"({"command":"move_surface_prop","id":1,"position":[-4520,-120000,1000]})",
                               "only owner may edit prop"}});
       play.refused("builder", {
           {R"({"command":"move_surface_prop","id":999,"position":[-4520,-120000,1000]})", "prop not found"},
           {R"({"command":"move_surface_prop","id":1,"position":[-4500,-119950,1600]})",
            "surface edit range is 500 metres"},
           {R"({"command":"move_surface_prop","id":1,"position":[-4500,-119950,1541]})",
            "projected prop is outside edit range"},
       });
     }},
    {R"({"command":"remove_surface_prop","id":1})",
     [](Play& play) {
       play.refused("mason", {{R"({"command":"remove_surface_prop","id":1})", "only owner may remove prop"}});
       play.refused("builder", {{R"({"command":"remove_surface_prop","id":999})", "prop not found"}});
     }},
    {R"({"command":"deposit_ore","units":20})",
     [](Play& play) {
       // A pilot's 32 props, props 2 to 33, and then the builder flies 2 km off, out of their
       // reach, for a refusal later on.
       for (int i = 0; i < 32; ++i) {
         play.step("builder", R"({"command":"spawn_surface_prop","kind":"pylon","position":[-4500,-120000,1000]})");
       }
       play.refused("builder", {{R"({"command":"spawn_surface_prop","kind":"crate","position":[-4500,-120000,1000]})",
                                 "surface prop limit reached"}});
       play.step("builder", R"({"command":"navigate","mode":{"mode":"fly_to","position":[-4500,-119950,3000]}})");
       play.refused("walker", {
           {R"({"command":"deposit_ore","units":0})", "quantity must be positive"},
           {R"({"command":"deposit_ore","units":100000})", "insufficient cargo ore"},
       });
     }},
    {R"({"command":"withdraw_ore","units":10})",
     [](Play& play) {
       play.refused("walker", {
           {R"({"command":"withdraw_ore","units":0})", "quantity must be positive"},
           {R"({"command":"withdraw_ore","units":100000})", "insufficient station ore"},
       });
     }},
    {R"({"command":"create_corporation","name":"Deep-Core"})",
     [](Play& play) {
       play.refused("walker", {{R"({"command":"enter_interior"})", "only Pioneer interiors are walkable"}});
       play.step("walker", R"({"command":"select_ship","ship_class":"pioneer"})");
       play.refused("walker", {{R"({"command":"create_corporation","name":"Deep Core"})",
                                "corporation name must be 1-24 ASCII letters, digits, underscore or hyphen"}});
     }},
    {R"({"command":"invite_corporation","pilot":"miner"})",
     [](Play& play) {
       play.refused("miner", {
           {R"({"command":"create_corporation","name":"Deep-Core"})", "corporation already exists"},
           {R"({"command":"invite_corporation","pilot":"friend"})", "not a corporation member"},
       });
       play.refused("walker", {
           {R"({"command":"create_corporation","name":"Other"})", "already a corporation member"},
           {R"({"command":"invite_corporation","pilot":"nobody"})", "invited pilot not found"},
       });
     }},
    {R"({"command":"accept_corporation","corporation":"Deep-Core"})",
     [](Play& play) {
       play.refused("miner", {{R"({"command":"accept_corporation","corporation":"Nope"})", "corporation not found"}});
       play.refused("friend", {{R"({"command":"accept_corporation","corporation":"Deep-Core"})",
                                "owner invitation required"}});
     }},
    {R"({"command":"deposit_corporation_ore","units":10})",
     [](Play& play) {
       play.refused("miner", {
           {R"({"command":"accept_corporation","corporation":"Deep-Core"})", "already a corporation member"},
           {R"({"command":"invite_corporation","pilot":"friend"})", "only owner can invite"},
       });
       play.refused("walker", {
           {R"({"command":"invite_corporation","pilot":"miner"})", "pilot already belongs to a corporation"},
           {R"({"command":"deposit_corporation_ore","units":0})", "quantity must be positive"},
           {R"({"command":"deposit_corporation_ore","units":100000})", "insufficient cargo ore"},
       });
       play.refused("friend", {{R"({"command":"deposit_corporation_ore","units":1})", "not a corporation member"}});
     }},
    {R"({"command":"withdraw_corporation_ore","units":5})",
     [](Play& play) {
       play.refused("miner", {{R"({"command":"withdraw_corporation_ore","units":1})",
                               "only owner can withdraw corporation ore"}});
       play.refused("friend", {{R"({"command":"withdraw_corporation_ore","units":1})", "not a corporation member"}});
       play.refused("walker", {
           {R"({"command":"withdraw_corporation_ore","units":0})", "quantity must be positive"},
           {R"({"command":"withdraw_corporation_ore","units":100000})", "insufficient station ore"},
       });
     }},
    {R"({"command":"place_sell","units":20,"unit_price":5})",
     [](Play& play) {
       play.refused("walker", {
           {R"({"command":"place_sell","units":0,"unit_price":5})", "quantity and price must be positive"},
           {R"({"command":"place_sell","units":2,"unit_price":18446744073709551615})", "price overflow"},
           {R"({"command":"place_sell","units":100000,"unit_price":1})", "insufficient ore"},
       });
     }},
    {R"({"command":"buy","order_id":1,"units":10})",
     [](Play& play) {
       play.refused("walker", {{R"({"command":"buy","order_id":1,"units":1})", "cannot buy own order"}});
       play.refused("friend", {
           {R"({"command":"buy","order_id":999,"units":1})", "order not found"},
           {R"({"command":"buy","order_id":1,"units":0})", "invalid buy quantity"},
           {R"({"command":"buy","order_id":1,"units":21})", "invalid buy quantity"},
       });
       // Order 2, dearer than all of friend's credits.
       play.step("walker", R"({"command":"place_sell","units":1,"unit_price":5000})");
       play.refused("friend", {{R"({"command":"buy","order_id":2,"units":1})", "insufficient credits"}});
       play.step("walker", R"({"command":"cancel_sell","order_id":2})");
     }},
    {R"({"command":"cancel_sell","order_id":1})",
     [](Play& play) {
       play.refused("friend", {{R"({"command":"cancel_sell","order_id":1})", "only seller can cancel"}});
       play.refused("walker", {{R"({"command":"cancel_sell","order_id":999})", "order not found"}});
     }},
    {R"({"command":"set_fleet_controller","controller":"friend"})",
     [](Play& play) {
       // Orders 3 to 66: over the line protocol a pilot may hold as many as it likes, over
       // WebSocket it may not place a 65th.
       for (int i = 0; i < 64; ++i) play.step("walker", R"({"command":"place_sell","units":1,"unit_price":1})");
       play.websocket_refused("walker", {R"({"command":"place_sell","units":1,"unit_price":1})"},
                              "pilot open-order capacity reached");
       for (int id = 3; id <= 66; ++id) {
         play.step("walker", R"({"command":"cancel_sell","order_id":)" + std::to_string(id) + "}");
       }
       play.websocket_refused("", {R"({"command":"export_ledger"})", R"({"command":"export_ledger"})"},
                              "public ledger export rate exceeded; retry later");
       // The builder has flown off from its props.
       play.wait("builder", "the flight away from the props", [](const PilotView& view) {
         return view.flight && brevane_protocol::vec3_distance(view.flight->position, kBuilderHover) > 600.0;
       });
       play.refused("builder", {
           {R"({"command":"move_surface_prop","id":2,"position":[-4500,-120000,1000]})",
            "existing prop outside edit range"},
           {R"({"command":"remove_surface_prop","id":2})", "existing prop outside edit range"},
       });
       play.refused("walker", {
           {R"({"command":"set_fleet_controller","controller":"walker"})", "controller must be another existing pilot"},
           {R"({"command":"set_fleet_controller","controller":"nobody"})", "controller must be another existing pilot"},
       });
     }},
    {R"({"command":"begin_remote_control","pilot":"walker"})",
     [](Play& play) {
       play.refused("friend", {{R"({"command":"begin_remote_control","pilot":"walker"})",
                                "worker has not granted fleet control"}});
       play.step("walker", R"({"command":"set_fleet_controller","controller":"friend"})");
       play.refused("friend", {
           {R"({"command":"begin_remote_control","pilot":"friend"})", "remote control requires another pilot"},
           {R"({"command":"begin_remote_control","pilot":"nobody"})", "worker pilot not found"},
           {R"({"command":"remote_control","pilot":"walker","request":{"command":"undock"}})",
            "remote control lease does not match requested pilot"},
       });
     }},
    {R"({"command":"remote_control","pilot":"walker","request":{"command":"undock"}})",
     [](Play& play) {
       play.refused("friend", {
           {R"({"command":"remote_control","pilot":"walker","request":{"command":"deposit_ore","units":1}})",
            "command is not permitted through remote control"},
           {R"({"command":"remote_control","pilot":"miner","request":{"command":"undock"}})",
            "remote control lease does not match requested pilot"},
       });
       play.refused("walker", {{R"({"command":"start_resource_job","target_units":100,"pilot":null})",
                                "end remote control before starting a resource job"}});
     }},
    {R"({"command":"remote_control","pilot":"walker","request":{"command":"navigate","mode":{"mode":"approach","target":{"kind":"belt"}}}})",
     [](Play& play) {
       play.refused("friend", {{R"({"command":"remote_control","pilot":"walker","request":{"command":"undock"}})",
                                "must be docked"}});
     }},
    {R"({"command":"start_resource_job","target_units":100,"pilot":null})",
     [](Play& play) {
       // A controller on foot has no lease to use.
       play.step("friend", R"({"command":"disembark_ship"})");
       play.refused("friend", {{R"({"command":"remote_control","pilot":"walker","request":{"command":"undock"}})",
                                "board your ship before remote control"}});
       play.step("friend", R"({"command":"enter_ship"})");
       play.refused("walker", {
           {R"({"command":"start_resource_job","target_units":0,"pilot":null})",
            "total delivery target must be 1 through 1,000,000 ore"},
           {R"({"command":"start_resource_job","target_units":1000001,"pilot":null})",
            "total delivery target must be 1 through 1,000,000 ore"},
           {R"({"command":"start_resource_job","target_units":100,"pilot":"nobody"})", "worker pilot not found"},
           {R"({"command":"start_resource_job","target_units":100,"pilot":"miner"})",
            "worker has not granted fleet control"},
       });
     }},
    {R"({"command":"cancel_resource_job","pilot":null})",
     [](Play& play) {
       play.refused("walker", {{R"({"command":"start_resource_job","target_units":100,"pilot":null})",
                                "pilot already has an active resource job"}});
       play.refused("friend", {
           {R"({"command":"cancel_resource_job","pilot":"miner"})", "worker has not granted fleet control"},
           {R"({"command":"cancel_resource_job","pilot":"nobody"})", "worker pilot not found"},
       });
     }},
};

// The stages to run before each example: a stage goes with the first example, from the one the
// stage before it went with on, that is its `before`. Empty when a stage finds none: the
// reference then lacks an example the play prepares, or has it in another order.
std::vector<std::vector<const Stage*>> stages_by_example(const std::vector<ReferenceExample>& examples,
                                                         std::string& unplaced) {
  std::vector<std::vector<const Stage*>> placed(examples.size());
  std::size_t at = 0;
  for (const Stage& stage : kStages) {
    while (at < examples.size() && examples[at].json != stage.before) ++at;
    if (at == examples.size()) {
      unplaced = std::string(stage.before);
      return {};
    }
    placed[at].push_back(&stage);
  }
  return placed;
}

// After the last example: what needs the walk behind it.
void finale(Play& play) {
  play.refused("walker", {{R"({"command":"cancel_resource_job","pilot":null})", "no active resource job"}});
  // A resuming connect takes the ship back, as the reference says under Taking control: it
  // cancels the pilot's job, and ends another pilot's remote control of its ship.
  play.step("walker", R"({"command":"start_resource_job","target_units":100,"pilot":null})");
  Response resumed = play.resume_elsewhere("walker");
  ASSERT_TRUE(resumed.ok && resumed.snapshot) << resumed.message;
  ASSERT_EQ(resumed.snapshot->resource_jobs.size(), 1u);
  EXPECT_EQ(resumed.snapshot->resource_jobs[0].phase, brevane_protocol::ResourceJobPhase::cancelled);
  EXPECT_EQ(resumed.snapshot->resource_jobs[0].message, "Pilot reconnected and took control");
  play.step("friend", R"({"command":"begin_remote_control","pilot":"walker"})");
  resumed = play.resume_elsewhere("walker");
  ASSERT_TRUE(resumed.ok && resumed.snapshot) << resumed.message;
  EXPECT_TRUE(resumed.snapshot->remote_controls.empty());
  // A client without the interior shuts it to its pilot; a sixth pilot fills the public world.
  play.step("guest", connect_line("guest", "", false));
  play.refused("guest", {{R"({"command":"enter_interior"})",
                          "Close older or terminal clients, then disconnect and reconnect all sessions for this pilot "
                          "before entering the interior"}});
  play.websocket_refused("", {connect_line("newcomer")}, "public world registration capacity reached");
}

// The examples in the reference's order, each in the state it needs, every reply compared with
// the reference's; the refusals it lists are provoked on the way.
TEST(ProtocolDocTest, PlayedInOrderEveryExampleGetsTheReplyTheReferenceGives) {
  const ProtocolReference reference = protocol_reference();
  ASSERT_TRUE(reference.problems.empty()) << reference.problems.front();
  ASSERT_FALSE(reference.examples.empty());
  std::string unplaced;
  const auto stages = stages_by_example(reference.examples, unplaced);
  ASSERT_TRUE(unplaced.empty()) << "the play prepares an example that docs/protocol.md lacks, or has in another "
                                   "order: "
                                << unplaced;
  Play play(reference);
  ASSERT_TRUE(play.started()) << play.server_error();

  for (std::size_t i = 0; i < reference.examples.size(); ++i) {
    const ReferenceExample& example = reference.examples[i];
    for (const Stage* stage : stages[i]) stage->run(play);
    const Response reply = play.send(example.sender, example.json);
    EXPECT_EQ(reply.ok, example.ok) << where(example.line) << ", sent by " << example.sender << ": " << example.json
                                    << "\n  the server said: " << reply.message;
    EXPECT_EQ(reply.message, example.message) << where(example.line) << ", sent by " << example.sender << ": "
                                              << example.json;
    if (!reply.ok) play.note_refusal(example.json, reply.message, where(example.line));
  }
  finale(play);

  // Every refusal the reference lists is one the server gives, or one too dear to show here.
  for (const std::string& text : reference.every_refusal()) {
    const bool provoked = play.provoked().count(text) != 0;
    const bool excused = kNotProvoked.count(text) != 0;
    EXPECT_TRUE(provoked || excused) << "docs/protocol.md lists the refusal \"" << text
                                     << "\", which the play never met";
    EXPECT_FALSE(provoked && excused) << "\"" << text << "\" was met after all: take it off the list of those "
                                                          "not provoked";
  }
  for (const auto& [text, why] : kNotProvoked) {
    EXPECT_EQ(reference.every_refusal().count(std::string(text)), 1u)
        << "\"" << text << "\" is no refusal the reference lists (" << why << ")";
  }
}

}  // namespace
}  // namespace brevane_server
