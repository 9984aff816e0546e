// The parsed world kept between transactions behaves exactly as rereading the row would: a long
// seeded run of commands, refusals, ticks, restarts and changes made by another connection
// gives byte-identical replies, rows and ledgers with and without keeping; and every float of a
// world ends as what reading its written text gives, even floats whose text reads back moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "first_difference.hpp"
#include "fixtures.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"
#include "line_world.hpp"
#include "reference_job_driver.hpp"
#include "request.hpp"
#include "economy/assets.hpp"
#include "frame/kept_world.hpp"
#include "frame/server.hpp"
#include "frame/store.hpp"
#include "sim/drones.hpp"
#include "sim/mining.hpp"
#include "sim/power.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Response;
using brevane_protocol::Vec3;

// Texts whose float reads back as a neighbour that writes another text: a world holding them
// changes on every round unless it is made what the text reads as.
constexpr const char* kSwinging[] = {"8.3338503653858e-10", "6.35836673895745e+50", "-8.333850365385801e-10"};

// Replaces every float of a JSON text (a number with a fraction or exponent; integers never
// have one) by swinging texts in turn, and counts them.
std::string swing_every_float(std::string_view text, std::size_t& floats) {
  std::string out;
  floats = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      out.append(text.substr(start, ++i - start));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      while (i < text.size() && std::string_view("-+.eE0123456789").find(text[i]) != std::string_view::npos) ++i;
      const std::string_view token = text.substr(start, i - start);
      if (token.find_first_of(".eE") == std::string_view::npos) {
        out.append(token);
      } else {
        out.append(kSwinging[floats++ % std::size(kSwinging)]);
      }
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

brevane_protocol::DroneView drone(std::uint64_t id, brevane_protocol::DroneMode mode) {
  brevane_protocol::DroneView view;
  view.id = id;
  view.mode = std::move(mode);
  view.mining_cycle = brevane_protocol::DroneMiningCycle{5000, 13000};
  return view;
}

// A world with every kind of record that holds a float: flights with each navigation mode and
// a warp, walkers, surface states, drones in each mode, warp legs, inputs, props, asteroids.
World rich_world() {
  using brevane_protocol::DroneMode;
  using brevane_protocol::NavigationMode;
  using brevane_protocol::NavigationTarget;
  World world = default_world();
  const std::vector<NavigationMode> modes = {
      NavigationMode::Orbit{NavigationTarget::Station{}, 500.0},
      NavigationMode::KeepRange{NavigationTarget::Belt{}, 900.0},
      NavigationMode::FlyTo{{1.0, 2.0, 3.0}},
      NavigationMode::Approach{NavigationTarget::Asteroid{1}},
  };
  for (std::size_t i = 0; i < modes.size(); ++i) {
    Pilot pilot = fixtures::belt_pilot("p" + std::to_string(i), {1.5, 2.5, 3.5});
    pilot.view.flight->mode = modes[i];
    pilot.view.flight->velocity = {0.25, -0.5, 0.75};
    pilot.view.flight->angular_velocity = {0.1, 0.2, 0.3};
    pilot.view.flight->acceleration = {0.4, 0.5, 0.6};
    pilot.view.flight->warp = brevane_protocol::WarpTrajectory{{1.0, 1.0, 1.0}, {2.0, 2.0, 2.0}, 1, 2, 3, 4, 5, 6, 7.5,
                                                              8, 9.5, Vec3{0.0, 0.6, 0.8}};
    pilot.view.station_avatar = brevane_protocol::StationAvatar{};
    pilot.view.station_avatar->position = {0.5, 0.0, -2.0};
    pilot.view.station_avatar->heading = 1.25;
    pilot.view.surface = brevane_protocol::SurfaceState{};
    pilot.view.surface->altitude_m = 120.5;
    pilot.view.surface->ground_clearance_m = 100.25;
    pilot.view.drones = {drone(1, DroneMode::FlyTo{{4.0, 5.0, 6.0}}), drone(2, DroneMode::Orbit{NavigationTarget::Station{}}),
                         drone(3, DroneMode::Hold{})};
    pilot.view.drones[0].signal_strength = 0.75;
    pilot.view.drone = drone(4, DroneMode::FlyTo{{7.0, 8.0, 9.0}});
    pilot.warp = WarpPath{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, 7};
    pilot.controls = ControlInput{{0.5, 0.0, -0.25}, {0.0, 0.1, 0.0}, 9};
    pilot.walk_input = WalkInput{0.5, -0.5, 0.25, 3};
    world.pilots[pilot.view.name] = pilot;
  }
  world.surface_props.push_back(brevane_protocol::SurfaceProp{1, "p0", 1, brevane_protocol::SurfacePropKind::pylon,
                                                              {30.0, -120025.0, -40.0}});
  return world;
}

// What a reread would hold is what keeping makes of the world: the floats noted while writing
// are every float of the text, and setting the moved ones gives the reread world exactly.
TEST(KeptWorldTest, EveryFloatEndsAsItsTextReadsBack) {
  std::size_t floats = 0;
  const std::string swung = swing_every_float(write_world_json(rich_world()), floats);
  auto read = read_world_json(swung);
  ASSERT_TRUE(read.ok()) << read.error().message();
  World world = std::move(read).value();

  std::string text;
  brevane_protocol::FloatReadBacks read_backs;
  ASSERT_TRUE(serialize_world_into(world, text, &read_backs).ok());
  EXPECT_FALSE(read_backs.unreadable);
  std::size_t written = 0;
  swing_every_float(text, written);
  EXPECT_EQ(written, floats);
  // Every float of the text has its place, so none can be missed.
  EXPECT_EQ(read_backs.bits.size(), written);
  EXPECT_EQ(read_backs.changed.size(), written);  // each swinging float moves

  for (const auto& [place, value] : read_backs.changed) *const_cast<double*>(place) = value;
  auto reread = read_world_json(text);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(write_world_json(world), write_world_json(*reread));
  EXPECT_TRUE(world == *reread);
  std::vector<std::uint64_t> bits;
  brevane_protocol::JsonWriter w(bits);
  write_json(w, *reread);
  EXPECT_EQ(bits, read_backs.bits);
}

// Settling a world in a transaction gives what writing it out and reading it back gives, float
// for float, without making the text; every float of the world is seen, wherever it lives, and
// a float that swings swings back at the next settle, as at the next reread.
TEST(KeptWorldTest, SettlingGivesExactlyWhatARereadGives) {
  World rich = rich_world();
  assets::ensure_accounts(rich);
  std::size_t floats = 0;
  const std::string swung = swing_every_float(write_world_json(rich), floats);
  brevane_testing::TempDir dir;
  auto db = open_database((dir.path() / "world.sqlite").string());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("INSERT INTO world(id,json) VALUES(1,'{}')").ok());
  ASSERT_TRUE(fixtures::committed(*db, [&] { return write_world_row(*db, swung); }).ok());

  const auto float_bits = [](const World& world) {
    std::vector<std::uint64_t> bits;
    brevane_protocol::JsonWriter w(bits);
    write_json(w, world);
    return bits;
  };
  const auto reread = [](const World& world) {
    auto read = read_world_json(write_world_json(world));
    EXPECT_TRUE(read.ok());
    return read.ok() ? std::move(read).value() : World{};
  };
  KeptWorld kept(WorldKeeping::kKeep);
  auto transaction = Transaction::begin(*db, TransactionKind::kDeferred);
  ASSERT_TRUE(transaction.ok());
  auto lease = kept.lease(*db, "");
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  World expected = lease->world();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    expected = reread(expected);
    ASSERT_TRUE(lease->settle().ok());
    EXPECT_EQ(float_bits(lease->world()), float_bits(expected));
    EXPECT_TRUE(lease->world() == expected);
  }
  // Every float moved at least once, or the run proved nothing.
  EXPECT_GT(floats, 100u);
}

// The pieces of a world's text are reused only for records that are exactly what they were:
// after each change, writing through the pieces gives the text a whole write gives, and the
// views' array is what writing the views gives. A zero whose sign flips compares equal, but
// its text differs.
TEST(KeptWorldTest, PiecesWriteExactlyWhatAWholeWriteGives) {
  World world = rich_world();
  assets::ensure_accounts(world);
  WorldPieces pieces;
  const std::vector<std::function<void(World&)>> changes = {
      [](World&) {},
      [](World& w) { w.pilots.at("p1").view.credits += 1; },
      [](World& w) { w.pilots.at("p2").view.flight->velocity[1] = -0.0; },
      [](World& w) { w.pilots.at("p2").view.flight->velocity[1] = 0.0; },
      [](World& w) { w.accounts.at("p3").storage[2] = 7; },
      [](World& w) { w.pilots["p9"] = fixtures::docked_pilot("p9"); },
      [](World& w) { w.pilots.erase("p0"); },
      [](World& w) { w.pilots.at("p3").view.flight->position[0] = 0.1 + 0.2; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    changes[i](world);
    std::string whole;
    std::string pieced;
    brevane_protocol::FloatReadBacks whole_backs;
    brevane_protocol::FloatReadBacks pieced_backs;
    ASSERT_TRUE(serialize_world_into(world, whole, &whole_backs).ok());
    ASSERT_TRUE(serialize_world_into(world, pieced, &pieced_backs, &pieces).ok());
    EXPECT_TRUE(pieced == whole) << brevane_testing::first_difference(pieced, whole);
    EXPECT_EQ(pieced_backs.bits, whole_backs.bits);
    EXPECT_EQ(pieced_backs.changed, whole_backs.changed);
    std::vector<brevane_protocol::PilotView> views;
    for (const auto& [name, pilot] : world.pilots) views.push_back(pilot.view);
    EXPECT_EQ(pieces.pilots_json(), brevane_protocol::to_json(views));
  }
}

// Assigning a world over another, the kept world's copy at each lease, gives the same world,
// float bits included, whether the two hold the same pilots (assigned one over the other) or
// not, and whatever member differs.
TEST(KeptWorldTest, AssigningAWorldCopiesEveryMember) {
  World from = rich_world();
  assets::ensure_accounts(from);
  from.fleet_links["p1"] = "p0";
  from.remote_controls["p0"] = "p1";
  from.next_job_id = 9;
  from.next_prop_id = 8;
  from.next_drone_id = 7;
  from.corporations["Guild"] = Corporation{"p0", {"p0"}, {}, {}};
  from.orders[4] = brevane_protocol::SellOrder{4, "p2", 3, 2};
  from.belt_ore = 5;
  from.next_order = 6;
  from.spatial_version = 1;
  from.asteroids[0].ore = 1;
  from.resource_jobs["p1"].view.pilot = "p1";
  from.pilots.at("p2").view.flight->velocity[1] = -0.0;
  const auto bits = [](const World& world) {
    std::vector<std::uint64_t> out;
    brevane_protocol::JsonWriter w(out);
    write_json(w, world);
    return out;
  };
  World same_pilots = rich_world();
  assets::ensure_accounts(same_pilots);
  for (World to : {default_world(), same_pilots}) {
    assign_world(to, from);
    EXPECT_TRUE(to == from);
    EXPECT_EQ(bits(to), bits(from));
    EXPECT_EQ(write_world_json(to), write_world_json(from));
  }
}

// ---- The differential run -----------------------------------------------------------------

// Far beyond the wall clock; restarts are opened at the run's own time, so what their repair
// stamps never depends on the moment each server was opened.
constexpr std::uint64_t kStart = 4000000000000;
constexpr std::size_t kPilots = 5;

std::string pilot_name(std::size_t i) { return "p" + std::to_string(i); }
std::string pilot_token(std::size_t i) { return "token-" + std::to_string(i); }

World start_world() {
  World world = default_world();
  const auto& rock = world.asteroids[0];
  for (std::size_t i = 0; i < kPilots; ++i) {
    Pilot pilot = i % 2 == 0 ? fixtures::docked_pilot(pilot_name(i))
                             : fixtures::belt_pilot(pilot_name(i), {rock.position[0] + 37.3 * static_cast<double>(i),
                                                                    rock.position[1] + rock.radius + 250.0 / 3.0,
                                                                    rock.position[2] - 1.0 / 7.0});
    pilot.token_hash = token_hash(pilot_token(i));
    if (i == 1) pilot.view.locked_asteroids = {1};
    world.pilots[pilot.view.name] = pilot;
  }
  // Ore in a hold, taken from the belt so that the total stays whole.
  world.pilots["p0"].view.ore = 300;
  world.asteroids[0].ore -= 300;
  world.belt_ore -= 300;
  // Accounts, modules and capacitors made now, so that the first start finds nothing to add.
  assets::ensure_accounts(world);
  mining::ensure_modules(world);
  EXPECT_TRUE(drones::ensure_fleets(world).ok());
  EXPECT_TRUE(power::advance(world, kStart).ok());
  return world;
}

// One step of the run, the same for both servers.
struct Step {
  enum Kind { kCommand, kTick, kOutsideChange, kRestart, kReconnect, kOutsideJobChange } kind = kCommand;
  std::optional<std::size_t> pilot;  // none: a request without a session
  std::string line;
  std::uint64_t advance_ms = 0;
};

std::string random_float(std::mt19937_64& random, double scale) {
  std::uniform_real_distribution<double> value(-scale, scale);
  return brevane_protocol::to_json(value(random));
}

std::string random_vec(std::mt19937_64& random, double scale) {
  return "[" + random_float(random, scale) + "," + random_float(random, scale) + "," + random_float(random, scale) + "]";
}

std::string random_command(std::mt19937_64& random) {
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random); };
  auto num = [&](std::uint64_t n) { return std::to_string(pick(n)); };
  switch (pick(28)) {
    case 0: return R"({"command":"undock"})";
    case 1: return R"({"command":"dock"})";
    case 2: return R"({"command":"pilot_input","translation":)" + random_vec(random, 1.0) +
                   R"(,"rotation":)" + random_vec(random, 1.0) + "}";
    case 3: return R"({"command":"navigate","mode":{"mode":"orbit","target":{"kind":"asteroid","id":1},"radius":)" +
                   random_float(random, 3000.0) + "}}";
    case 4: return R"({"command":"navigate","mode":{"mode":"fly_to","position":)" + random_vec(random, 5000.0) + "}}";
    case 5: return R"({"command":"navigate","mode":{"mode":"stop"}})";
    case 6: return R"({"command":"warp","destination":)" + std::string(pick(2) == 0 ? R"("belt")" : R"("station")") + "}";
    case 7: return R"({"command":"lock_asteroid","id":)" + num(3) + "}";
    case 8: return R"({"command":"start_mining","module_id":)" + num(3) + R"(,"target_id":1})";
    case 9: return R"({"command":"stop_mining","module_id":)" + num(2) + "}";
    case 10: return R"({"command":"launch_drone_class","class":)" + std::string(pick(2) == 0 ? R"("mining")" : R"("recon")") + "}";
    case 11: return R"({"command":"drone_navigate","position":)" + random_vec(random, 2000.0) + "}";
    case 12: return R"({"command":"assign_mining_drone","id":)" + num(6) + R"(,"target_id":1})";
    case 13: return R"({"command":"recall_drone"})";
    case 14: return R"({"command":"place_sell","units":)" + num(40) + R"(,"unit_price":)" + num(20) + "}";
    case 15: return R"({"command":"buy","order_id":)" + num(8) + R"(,"units":)" + num(10) + "}";
    case 16: return R"({"command":"cancel_sell","order_id":)" + num(8) + "}";
    case 17: return R"({"command":"deposit_ore","units":)" + num(50) + "}";
    case 18: return R"({"command":"withdraw_ore","units":)" + num(50) + "}";
    case 19: return R"({"command":"disembark_ship"})";
    case 20: return R"({"command":"station_walk","forward":)" + random_float(random, 1.0) + R"(,"strafe":)" +
                    random_float(random, 1.0) + R"(,"turn":)" + random_float(random, 1.0) + "}";
    case 21: return R"({"command":"enter_ship"})";
    case 22: return R"({"command":"mine","units":1})";  // always refused
    case 23: return R"({"command":"export_ledger"})";
    case 24: return R"({"command":"unlock_target"})";
    // A running job's driver writes the row after the tick, outside the tick's own transaction.
    case 25: return R"({"command":"start_resource_job","target_units":)" + std::to_string(1 + pick(30)) + "}";
    case 26: return R"({"command":"cancel_resource_job"})";
    default: return R"({"command":"snapshot"})";
  }
}

std::vector<Step> random_run(std::uint64_t seed, std::size_t length) {
  std::mt19937_64 random(seed);
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random); };
  std::vector<Step> steps;
  for (std::size_t i = 0; i < length; ++i) {
    Step step;
    const auto roll = pick(100);
    step.advance_ms = pick(4) == 0 ? 0 : pick(2500);
    if (roll < 30) {
      step.kind = Step::kTick;
    } else if (roll < 33) {
      step.kind = Step::kOutsideChange;
    } else if (roll < 35) {
      step.kind = Step::kRestart;
    } else {
      if (pick(20) != 0) step.pilot = pick(kPilots);
      step.line = random_command(random);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// A run where hauling jobs do most of the work: mostly ticks, jobs started by their workers and
// by controllers the workers granted, cancelled, ended by a controller's or worker's reconnect
// and by restarts, with some players' own commands taking ships back.
std::vector<Step> random_job_run(std::uint64_t seed, std::size_t length) {
  std::mt19937_64 random(seed);
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random); };
  auto someone = [&] { return pilot_name(pick(kPilots)); };
  std::vector<Step> steps;
  for (std::size_t i = 0; i < length; ++i) {
    Step step;
    const auto roll = pick(100);
    // Short steps, now and then a long one that lets warps end, and seldom one that lets a
    // waiting job time out.
    const auto length_roll = pick(60);
    step.advance_ms = length_roll == 0 ? 300000 + pick(100000) : length_roll < 3 ? 20000 + pick(60000) : 100 + pick(900);
    step.pilot = pick(kPilots);
    if (roll < 55) {
      step.kind = Step::kTick;
    } else if (roll < 56) {
      step.kind = Step::kOutsideChange;
    } else if (roll < 58) {
      step.kind = Step::kOutsideJobChange;
    } else if (roll < 59) {
      step.kind = Step::kRestart;
    } else if (roll < 62) {
      step.kind = Step::kReconnect;
    } else if (roll < 71) {
      const std::string worker = pick(2) == 0 ? "" : R"(,"pilot":")" + someone() + R"(")";
      step.line = R"({"command":"start_resource_job","target_units":)" + std::to_string(1 + pick(120)) + worker + "}";
    } else if (roll < 76) {
      step.line = R"({"command":"set_fleet_controller","controller":")" + someone() + R"("})";
    } else if (roll < 79) {
      const std::string worker = pick(2) == 0 ? "" : R"(,"pilot":")" + someone() + R"(")";
      step.line = R"({"command":"cancel_resource_job")" + worker + "}";
    } else if (roll < 87) {
      step.line = R"({"command":"snapshot"})";
    } else {
      step.line = random_command(random);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// A server on its own database, the sessions of its pilots, and a second connection that
// watches the stored rows and changes the world behind the server's back.
class ServerRun {
 public:
  // The server's own tick, or the tick alone with the jobs driven by the plain reference driver.
  enum class Jobs { kServer, kReference };

  ServerRun(const std::filesystem::path& path, WorldKeeping keeping, Jobs jobs = Jobs::kServer)
      : path_(path.string()), keeping_(keeping), jobs_(jobs) {
    testing::store_world(path, start_world());
    auto observer = open_database(path_);
    EXPECT_TRUE(observer.ok());
    if (observer.ok()) observer_.emplace(std::move(observer).value());
  }

  // The outcome of one step as text: a reply, a tick's result, or what another step did.
  std::string apply(const Step& step, std::uint64_t now) {
    switch (step.kind) {
      case Step::kTick: {
        const auto status = jobs_ == Jobs::kReference ? testing::reference_tick(*server_, now) : server_->tick_at(now);
        return status.ok() ? "tick ok" : "tick failed: " + status.error().message();
      }
      case Step::kOutsideChange: return change_outside();
      case Step::kRestart: return restart(now);
      case Step::kReconnect: return reconnect(*step.pilot, now);
      case Step::kOutsideJobChange: return change_job_outside();
      case Step::kCommand: break;
    }
    auto request = brevane_protocol::read_request_json(step.line);
    EXPECT_TRUE(request.ok()) << step.line;
    if (!request.ok()) return "unreadable";
    PilotSlot none;
    PilotSlot& session = step.pilot ? sessions_[*step.pilot] : none;
    const Response reply = server_->handle_at(session, std::move(request).value(), now);
    if (reply.ok) ++succeeded_; else ++refused_;
    return brevane_protocol::to_json(reply);
  }

  // The pilot's session ends, which ends what it alone drove, and it connects again.
  std::string reconnect(std::size_t pilot, std::uint64_t now) {
    server_->disconnect_at(sessions_[pilot], now);
    return brevane_protocol::to_json(server_->handle_at(
        sessions_[pilot], *brevane_protocol::read_request_json(testing::connect_line(pilot_name(pilot), pilot_token(pilot))),
        now));
  }

  std::string restart(std::uint64_t now) {
    if (server_) parsed_before_ += server_->kept_world().rows_parsed();
    server_.reset();  // releases the ownership lock
    auto opened = Server::open_at(path_, now, keeping_);
    EXPECT_TRUE(opened.ok()) << opened.error().joined();
    if (!opened.ok()) return "open failed";
    server_ = std::make_unique<Server>(std::move(opened).value());
    std::string replies;
    for (std::size_t i = 0; i < kPilots; ++i) {
      sessions_[i].reset();
      replies += brevane_protocol::to_json(server_->handle_at(
          sessions_[i], *brevane_protocol::read_request_json(testing::connect_line(pilot_name(i), pilot_token(i))), now));
    }
    return replies;
  }

  // Another connection moves a credit between two pilots and nudges a ship, a valid change
  // that the server can only see through data_version.
  std::string change_outside() {
    auto text = read_world_row(*observer_);
    if (!text.ok()) return "unreadable row";
    auto world = read_world_json(*text);
    if (!world.ok()) return "unreadable world";
    Pilot& from = world->pilots.at("p2");
    if (from.view.credits == 0) return "nothing to move";
    --from.view.credits;
    ++world->pilots.at("p3").view.credits;
    auto& flight = world->pilots.at("p1").view.flight;
    if (flight) flight->position[2] += 1.0 / 3.0;
    auto written = serialize_world(*world);
    if (!written.ok() || !fixtures::committed(*observer_, [&] { return write_world_row(*observer_, *written); }).ok()) {
      return "write failed";
    }
    return "changed";
  }

  // Another connection moves a running job on to depositing wherever its ship is, so that its
  // deposit is refused (in space) or it finds nothing to store.
  std::string change_job_outside() {
    auto text = read_world_row(*observer_);
    if (!text.ok()) return "unreadable row";
    auto world = read_world_json(*text);
    if (!world.ok()) return "unreadable world";
    // A ship in space first, given a little ore from the belt: its deposit is refused.
    Job* chosen = nullptr;
    for (auto& [worker, job] : world->resource_jobs) {
      if (brevane_protocol::is_final_phase(job.view.phase)) continue;
      const bool in_space = !world->pilots.at(worker).view.location.is<brevane_protocol::Location::Docked>();
      if (chosen == nullptr || in_space) chosen = &job;
      if (in_space) break;
    }
    if (chosen == nullptr) return "no running job";
    chosen->view.phase = brevane_protocol::ResourceJobPhase::depositing;
    auto& ship = world->pilots.at(chosen->view.pilot).view;
    auto& rock = world->asteroids[0];
    if (ship.ore == 0 && rock.ore >= 5) {
      ship.ore += 5;
      rock.ore -= 5;
      world->belt_ore -= 5;
    }
    auto written = serialize_world(*world);
    if (!written.ok() || !fixtures::committed(*observer_, [&] { return write_world_row(*observer_, *written); }).ok()) {
      return "write failed";
    }
    return "changed " + chosen->view.pilot;
  }

  std::string stored_row() {
    auto text = read_world_row(*observer_);
    return text.ok() ? *text : "unreadable: " + text.error().message();
  }

  std::string ledger() {
    auto entries = load_entries(*observer_, true);
    return entries.ok() ? brevane_protocol::to_json(*entries) : "unreadable ledger";
  }

  std::string start(std::uint64_t now) { return restart(now); }
  // World rows parsed over every start of the server.
  std::uint64_t rows_parsed() const { return parsed_before_ + server_->kept_world().rows_parsed(); }
  std::uint64_t succeeded() const { return succeeded_; }
  std::uint64_t refused() const { return refused_; }

 private:
  std::string path_;
  WorldKeeping keeping_;
  Jobs jobs_;
  std::optional<Database> observer_;
  std::unique_ptr<Server> server_;
  PilotSlot sessions_[kPilots];
  std::uint64_t succeeded_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t parsed_before_ = 0;
};

class KeptWorldDifferentialTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(KeptWorldDifferentialTest, KeepingChangesNoReplyRowOrLedger) {
  brevane_testing::TempDir dir;
  ServerRun kept(dir.path() / "kept" / "world.sqlite", WorldKeeping::kKeep);
  ServerRun reread(dir.path() / "reread" / "world.sqlite", WorldKeeping::kReread);
  std::uint64_t now = kStart;
  const std::string kept_start = kept.start(now);
  const std::string reread_start = reread.start(now);
  ASSERT_TRUE(kept_start == reread_start) << brevane_testing::first_difference(kept_start, reread_start);

  const std::vector<Step> steps = random_run(GetParam(), 600);
  std::uint64_t rows_changed = 0;
  std::string last_row = kept.stored_row();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    now += step.advance_ms;
    const std::string kept_outcome = kept.apply(step, now);
    const std::string reread_outcome = reread.apply(step, now);
    ASSERT_TRUE(kept_outcome == reread_outcome)
        << "step " << i << " " << step.line << ": " << brevane_testing::first_difference(kept_outcome, reread_outcome);
    const std::string row = kept.stored_row();
    const std::string reread_row = reread.stored_row();
    ASSERT_TRUE(row == reread_row) << "step " << i << " " << step.line << ": "
                                   << brevane_testing::first_difference(row, reread_row);
    if (row != last_row) ++rows_changed;
    last_row = row;
  }
  const std::string kept_ledger = kept.ledger();
  const std::string reread_ledger = reread.ledger();
  EXPECT_TRUE(kept_ledger == reread_ledger) << brevane_testing::first_difference(kept_ledger, reread_ledger);

  // The run must have exercised both paths for real: many rows and outcomes of each kind,
  // and a kept world that was seldom parsed, against one parse per transaction.
  EXPECT_GT(kept.succeeded(), 100u);
  EXPECT_GT(kept.refused(), 50u);
  EXPECT_GT(rows_changed, 100u);
  EXPECT_LT(kept.rows_parsed(), steps.size() / 4);
  EXPECT_GT(reread.rows_parsed(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, KeptWorldDifferentialTest, ::testing::Values(1u, 2u, 3u));

// The phases that jobs ended in, as stored after each step.
struct JobEnds {
  std::set<std::pair<std::string, std::uint64_t>> completed, blocked, cancelled;  // (worker, id)
  std::set<std::string> messages;

  void note(const std::string& row) {
    auto world = read_world_json(row);
    if (!world.ok()) return;
    for (const auto& [worker, job] : world->resource_jobs) {
      const auto key = std::make_pair(worker, job.view.id);
      using brevane_protocol::ResourceJobPhase;
      if (job.view.phase == ResourceJobPhase::completed) completed.insert(key);
      if (job.view.phase == ResourceJobPhase::blocked) blocked.insert(key);
      if (job.view.phase == ResourceJobPhase::cancelled) cancelled.insert(key);
      messages.insert(job.view.message);
    }
  }
};

class HaulingDriverDifferentialTest : public ::testing::TestWithParam<std::uint64_t> {};

// The server drives its jobs inside the tick's transaction on the kept world, storing once;
// the reference reads, writes and commits the row around every step. Every reply, every stored
// row and the ledger must be the same.
TEST_P(HaulingDriverDifferentialTest, TheKeptDriverChangesNoReplyRowOrLedger) {
  brevane_testing::TempDir dir;
  ServerRun server(dir.path() / "server" / "world.sqlite", WorldKeeping::kKeep);
  ServerRun reference(dir.path() / "reference" / "world.sqlite", WorldKeeping::kReread, ServerRun::Jobs::kReference);
  std::uint64_t now = kStart;
  const std::string server_start = server.start(now);
  const std::string reference_start = reference.start(now);
  ASSERT_TRUE(server_start == reference_start) << brevane_testing::first_difference(server_start, reference_start);

  const std::vector<Step> steps = random_job_run(GetParam(), 700);
  JobEnds ends;
  std::size_t ticks_with_jobs = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    now += step.advance_ms;
    const std::string outcome = server.apply(step, now);
    const std::string expected = reference.apply(step, now);
    ASSERT_TRUE(outcome == expected) << "step " << i << " " << step.line << ": "
                                     << brevane_testing::first_difference(outcome, expected);
    const std::string row = server.stored_row();
    const std::string reference_row = reference.stored_row();
    ASSERT_TRUE(row == reference_row) << "step " << i << " " << step.line << ": "
                                      << brevane_testing::first_difference(row, reference_row);
    if (step.kind == Step::kTick && row.find(R"("phase":"mining")") != std::string::npos) ++ticks_with_jobs;
    ends.note(row);
  }
  const std::string ledger = server.ledger();
  const std::string reference_ledger = reference.ledger();
  EXPECT_TRUE(ledger == reference_ledger) << brevane_testing::first_difference(ledger, reference_ledger);

  // The run must have driven jobs for real, through to each way a job ends.
  std::string seen;
  for (const auto& message : ends.messages) seen += "\n  " + message;
  EXPECT_GT(ticks_with_jobs, 20u);
  EXPECT_FALSE(ends.completed.empty()) << seen;
  EXPECT_FALSE(ends.blocked.empty()) << seen;
  EXPECT_FALSE(ends.cancelled.empty()) << seen;
  // A refused command of a job, undone inside the tick's transaction.
  EXPECT_TRUE(std::any_of(ends.messages.begin(), ends.messages.end(),
                          [](const std::string& m) { return m.starts_with("Command rejected: "); }))
      << seen;
}

INSTANTIATE_TEST_SUITE_P(Seeds, HaulingDriverDifferentialTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace brevane_server
