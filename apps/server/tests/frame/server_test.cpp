// Opening the world database and the restart repair, the halt at a pilot's last session, the
// idle tick, validation, the ledger table and the public admission checks, in process.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "e2e_support.hpp"
#include "failing_disk.hpp"
#include "first_difference.hpp"
#include "fixtures.hpp"
#include "json_indent.hpp"
#include "line_world.hpp"
#include "other_programs.hpp"
#include "seeded_server.hpp"
#include "economy/assets.hpp"
#include "frame/server.hpp"
#include "frame/store.hpp"
#include "frame/validate.hpp"
#include "sim/drones.hpp"
#include "sim/flight.hpp"
#include "sim/mining.hpp"
#include "sim/power.hpp"
#include "sim/universe.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Location;
using brevane_protocol::MiningModule;
using brevane_testing::TempDir;

std::int64_t data_version(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  const std::int64_t version = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return version;
}

Request request_of(const std::string& line) {
  auto read = brevane_protocol::read_request_json(line);
  EXPECT_TRUE(read.ok()) << line;
  return read.ok() ? std::move(read).value() : Request{};
}

std::string stored_world(const std::filesystem::path& path) {
  auto db = open_database(path.string());
  EXPECT_TRUE(db.ok()) << db.error().joined();
  auto text = read_world_row(*db);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

TEST(ServerOpenTest, FreshDatabaseGetsTheDefaultWorldAndReopeningWritesNothing) {
  TempDir dir;
  const auto path = dir.path() / "data" / "w.sqlite";
  {
    auto server = Server::open(path.string());
    ASSERT_TRUE(server.ok()) << server.error().joined();
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "w.sqlite.lock"));
  auto world = read_world_json(stored_world(path));
  ASSERT_TRUE(world.ok());
  EXPECT_EQ(world->asteroids.size(), 108u);
  EXPECT_EQ(world->belt_ore, 100000u);
  EXPECT_TRUE(world->pilots.empty());

  sqlite3* observer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &observer), SQLITE_OK);
  const std::int64_t before = data_version(observer);
  {
    auto again = Server::open(path.string());
    ASSERT_TRUE(again.ok()) << again.error().joined();
    // While it is open, nobody else may own the database.
    auto second = Server::open(path.string());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              "world database is already owned by another server (or ownership lock is unavailable)");
    EXPECT_EQ(second.error().chain().size(), 2u);
  }
  EXPECT_EQ(data_version(observer), before) << "reopening an unchanged world rewrote it";
  sqlite3_close(observer);
}

constexpr std::uint64_t kNow = 1800000000000;
const std::string kMinerToken(64, 'm');
const std::string kWalkerToken(64, 'w');

// A miner at the belt, 100 m above asteroid 1, stamped at `now`: a module cycling on the locked
// asteroid, a lock on asteroid 2 still pending, a mining drone out, and its ship under manual
// control, turning and under way.
Pilot busy_miner(const World& world, std::uint64_t now) {
  const auto& rock = world.asteroids[0];
  Pilot miner = fixtures::belt_pilot("miner", {rock.position[0], rock.position[1] + rock.radius + 100.0, rock.position[2]});
  miner.token_hash = token_hash(kMinerToken);
  miner.view.power = brevane_protocol::PowerState{HULL_CAPACITOR_J[0], HULL_CAPACITOR_J[0], HULL_REGEN_W[0], now, 0};
  miner.view.locked_asteroids = {rock.id};
  miner.view.target_locks = {brevane_protocol::TargetLock{world.asteroids[1].id, now - 500, now + 60000}};
  miner.view.mining_modules = {MiningModule{0, rock.id, now - 1000, now + 5000, std::nullopt},
                               MiningModule{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  brevane_protocol::DroneView drone;
  drone.id = 1;
  drone.drone_class = brevane_protocol::DroneClass::mining;
  drone.position = miner.view.flight->position;
  drone.mode = brevane_protocol::DroneMode::Hold{};
  drone.updated_at_ms = now;
  miner.view.drones = {drone};
  miner.controls = ControlInput{{0.0, 0.0, 1.0}, {0.0, 0.2, 0.0}, now + 1000};
  auto& flight = *miner.view.flight;
  flight.mode = brevane_protocol::NavigationMode::Manual{};
  flight.velocity = {5.0, 0.0, 0.0};
  flight.acceleration = {0.5, 0.0, 0.0};
  flight.angular_velocity = {0.0, 0.1, 0.0};
  flight.updated_at_ms = now;
  return miner;
}

// A docked pilot walking in the hangar beside its ship, in the air 300 ms into a jump, as a
// running server left it.
Pilot jumping_walker(std::uint64_t now) {
  Pilot walker = fixtures::docked_pilot("walker");
  walker.token_hash = token_hash(kWalkerToken);
  brevane_protocol::StationAvatar avatar;
  avatar.position = {0.0, 0.9, 22.0};
  avatar.moving = true;
  avatar.jump_started_ms = now - 300;
  avatar.updated_at_ms = now;
  walker.view.station_avatar = avatar;
  walker.walk_input = WalkInput{1.0, 0.0, 0.0, now - 300};
  return walker;
}

// What bringing the busy miner to rest must leave of it: its held lock and its place, nothing
// moving, pending, cycling or out.
void expect_miner_at_rest(Pilot& miner, const std::string& reason) {
  miner.view.mining_modules[0] = MiningModule{0, std::nullopt, std::nullopt, std::nullopt, reason};
  miner.controls.reset();
  miner.view.target_locks.clear();
  miner.view.target_lock.reset();
  miner.view.drones.clear();
  miner.view.drone.reset();
  auto& flight = *miner.view.flight;
  flight.mode = brevane_protocol::NavigationMode::Stop{};
  flight.acceleration = {0.0, 0.0, 0.0};
  flight.velocity = {0.0, 0.0, 0.0};
  flight.angular_velocity = {0.0, 0.0, 0.0};
}

// The walker landed where it was, at rest, without its walking input.
void expect_walker_at_rest(Pilot& walker) {
  auto& avatar = *walker.view.station_avatar;
  avatar.moving = false;
  avatar.jump_started_ms.reset();
  avatar.position[1] = 0.0;
  walker.walk_input.reset();
}

// The world as the server reads it back from its text (a float may read back as a neighbour).
World read_back(const World& world) {
  auto read = read_world_json(write_world_json(world));
  EXPECT_TRUE(read.ok());
  return read.ok() ? std::move(read).value() : World{};
}

// Both world texts indented, so that a difference names its line.
void expect_same_world(const std::string& stored, const World& expected) {
  const std::string got = brevane_protocol::indent_json(stored);
  const std::string want = brevane_protocol::indent_json(write_world_json(expected));
  EXPECT_TRUE(got == want) << brevane_testing::first_difference(got, want);
}

// `worker` at the belt, under way on a hauling job that `controller` runs, in its mining phase
// for the last second.
void add_hauling_job(World& world, const std::string& worker, const std::string& controller, std::uint64_t now) {
  Pilot pilot = fixtures::belt_pilot(worker, {world.asteroids[2].position[0], 500.0, 0.0});
  pilot.view.flight->velocity = {0.0, 0.0, -3.0};
  world.pilots[worker] = pilot;
  world.fleet_links[worker] = controller;
  Job job;
  job.view.controller = controller;
  job.view.id = world.next_job_id++;
  job.view.pilot = worker;
  job.view.target_units = 100;
  job.view.phase = brevane_protocol::ResourceJobPhase::mining;
  job.view.message = "Mining with fixed-yield turrets and assigned drones";
  job.view.started_at_ms = now - 60000;
  job.view.updated_at_ms = now - 1000;
  job.home_system_id = 1;
  job.stage_started_ms = now - 1000;
  world.resource_jobs[worker] = job;
}

// Every ensure step that a running server has run, and the capacitors drawn up to `now`.
void ensure_as_running(World& world, std::uint64_t now) {
  flight::migrate_spatial(world);
  universe::ensure_asteroids(world);
  assets::ensure_accounts(world);
  mining::ensure_modules(world);
  EXPECT_TRUE(drones::ensure_fleets(world).ok());
  EXPECT_TRUE(power::advance(world, now).ok());
}

// A world left by a running server at `now`: the busy miner and the walker in mid-jump; a
// worker hauling for "boss", its capacitor recharging; a walker inside its ship's furniture;
// a ship in warp transit, lent to the miner by remote control. Every ensure step has been
// run, so the restart adds nothing.
World busy_world(std::uint64_t now) {
  World world = default_world();
  world.pilots["miner"] = busy_miner(world, now);
  world.pilots["walker"] = jumping_walker(now);
  world.next_drone_id = 2;

  add_hauling_job(world, "wrk", "boss", now);
  world.pilots["wrk"].view.ore = 40;
  world.resource_jobs["wrk"].view.mined_units = 30;
  world.pilots["boss"] = fixtures::docked_pilot("boss");
  testing::take_from_belt(world, 40);

  // Left standing in the furniture of its ship's quarters by an older layout.
  Pilot stuck = fixtures::docked_pilot("stuck");
  stuck.view.station_avatar = brevane_protocol::StationAvatar{};
  stuck.view.station_avatar->position = {6.0, 0.0, 28.5};
  stuck.view.station_avatar->heading = 1.5;
  stuck.view.station_avatar->updated_at_ms = now;
  world.pilots["stuck"] = stuck;

  Pilot warper = fixtures::docked_pilot("warper");
  warper.view.location = Location::InTransit{brevane_protocol::Destination::Belt{}, now + 3600000};
  warper.view.flight = brevane_protocol::FlightState{};
  warper.view.flight->velocity = {1000.0, 0.0, 0.0};
  world.pilots["warper"] = warper;
  world.fleet_links["warper"] = "miner";
  world.remote_controls["miner"] = "warper";

  ensure_as_running(world, now);
  // Drawn 2 s before the world was left.
  world.pilots.at("wrk").view.power = brevane_protocol::PowerState{1000, HULL_CAPACITOR_J[0], HULL_REGEN_W[0], now - 2000, 0};
  return world;
}

TEST(ServerOpenTest, RestartRepairEndsWhatRanAndLetsShipsInTransitArrive) {
  TempDir dir;
  const auto path = dir.path() / "w.sqlite";
  const World stored = busy_world(kNow - 10000);
  testing::store_world(path, stored);
  auto server = Server::open_at(path.string(), kNow);
  ASSERT_TRUE(server.ok()) << server.error().joined();

  World expected = read_back(stored);
  expected.remote_controls.clear();
  Job& job = expected.resource_jobs.at("wrk");
  job.view.phase = brevane_protocol::ResourceJobPhase::cancelled;
  job.view.message = "Server restarted";
  job.view.updated_at_ms = kNow;
  job.view.mined_units = 40;  // the 40 aboard were all gathered on the job
  expect_miner_at_rest(expected.pilots.at("miner"), "Server restarted");
  expect_walker_at_rest(expected.pilots.at("walker"));
  // Out of the furniture, onto the pioneer's boarding marker.
  expected.pilots.at("stuck").view.station_avatar->position = {0.0, 0.0, 22.0};
  Pilot& wrk = expected.pilots.at("wrk");
  wrk.view.flight->velocity = {0.0, 0.0, 0.0};
  // Recharged for the 10 s since the world was left, and the 2 s before that.
  wrk.view.power->charge_j = 1000 + 12 * HULL_REGEN_W[0];
  wrk.view.power->updated_at_ms = kNow;
  // The warper's flight, in transit, is left to arrive.
  expect_same_world(stored_world(path), expected);
}

// Another program holds the write lock when the start comes to store its repair, and commits a
// change to the world before letting go: the start reads the row again under the lock and
// repairs that one, as if the change had been there from the first, rather than writing its
// repair of the row it read first over that commit.
TEST(ServerOpenTest, AWorldAnotherProgramChangesWhileTheStartWaitsForTheWriteLockIsTheOneRepaired) {
  TempDir dir;
  const auto path = dir.path() / "w.sqlite";
  const World first = busy_world(kNow - 10000);
  testing::store_world(path, first);
  // Still to be brought to rest, a kilometre from where the start first found it.
  World changed = first;
  changed.pilots.at("miner").view.flight->position[2] += 1000.0;
  const std::string changed_text = write_world_json(changed);

  sqlite3* other = brevane_testing::open_other(path);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::optional<Result<Server>> opened;
  std::atomic<pid_t> starter{0};
  std::thread start([&] {
    starter = ::gettid();
    opened.emplace(Server::open_at(path.string(), kNow));
  });
  // The start reads and repairs the world, and only then waits for the write lock, sleeping
  // between its tries.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool looked = false;
  while (!looked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    looked = starter != 0 && brevane_testing::sleeping(starter);
  }
  EXPECT_TRUE(looked) << "the start never came to the write lock";
  sqlite3_stmt* update = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "UPDATE world SET json=?1 WHERE id=1", -1, &update, nullptr), SQLITE_OK);
  sqlite3_bind_text(update, 1, changed_text.c_str(), static_cast<int>(changed_text.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
  sqlite3_finalize(update);
  EXPECT_EQ(sqlite3_exec(other, looked ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  start.join();
  sqlite3_close(other);
  ASSERT_TRUE(opened->ok()) << opened->error().joined();
  opened.reset();

  // The same start on a database that held the changed world from the first.
  TempDir twin_dir;
  const auto twin = twin_dir.path() / "w.sqlite";
  testing::store_world(twin, changed);
  ASSERT_TRUE(Server::open_at(twin.string(), kNow).ok());
  const std::string got = brevane_protocol::indent_json(stored_world(path));
  const std::string want = brevane_protocol::indent_json(stored_world(twin));
  EXPECT_TRUE(got == want) << brevane_testing::first_difference(got, want);
}

// Two sessions end, each its pilot's last; nobody else drives their ships.
TEST(PresenceTest, ALastSessionsEndBringsItsPilotToRest) {
  World world = default_world();
  world.pilots["miner"] = busy_miner(world, kNow);
  world.pilots["walker"] = fixtures::docked_pilot("walker");
  world.pilots["walker"].token_hash = token_hash(kWalkerToken);
  world.next_drone_id = 2;
  testing::SeededServer seeded(world);
  PilotSlot miner;
  PilotSlot walker;
  ASSERT_TRUE(seeded.server().handle_at(miner, request_of(testing::connect_line("miner", kMinerToken)), kNow).ok);
  ASSERT_TRUE(seeded.server().handle_at(walker, request_of(testing::connect_line("walker", kWalkerToken)), kNow).ok);
  // Logging in lands a walker; this one steps out, walks and jumps, and is in the air 300 ms on.
  for (const char* line : {R"({"command":"disembark_ship"})", R"({"command":"station_walk","forward":1,"strafe":0,"turn":0})",
                           R"({"command":"station_jump"})"}) {
    const auto reply = seeded.server().handle_at(walker, request_of(line), kNow);
    ASSERT_TRUE(reply.ok) << line << ": " << reply.message;
  }
  PilotSlot observer;
  ASSERT_TRUE(seeded.server().handle_at(observer, request_of(R"({"command":"snapshot"})"), kNow + 300).ok);

  World expected = read_world_json(seeded.world_text()).value();
  const Pilot& busy = expected.pilots.at("miner");
  ASSERT_TRUE(busy.view.mining_modules[0].target_id && busy.controls && !busy.view.target_locks.empty() &&
              !busy.view.drones.empty() && busy.view.flight->mode.is<brevane_protocol::NavigationMode::Manual>() &&
              busy.view.flight->velocity != (brevane_protocol::Vec3{0.0, 0.0, 0.0}))
      << "the miner is not busy before its session ends";
  const Pilot& jumping = expected.pilots.at("walker");
  ASSERT_TRUE(jumping.walk_input && jumping.view.station_avatar && jumping.view.station_avatar->jump_started_ms &&
              jumping.view.station_avatar->moving && jumping.view.station_avatar->position[1] > 0.0)
      << "the walker is not walking in the air before its session ends";

  seeded.server().disconnect(miner);
  seeded.server().disconnect(walker);
  expect_miner_at_rest(expected.pilots.at("miner"), "Pilot disconnected");
  expect_walker_at_rest(expected.pilots.at("walker"));
  expect_same_world(seeded.world_text(), expected);
}

constexpr std::uint64_t kLeft = kNow + 100;
constexpr std::uint64_t kLater = kNow + 6000;  // past the end of the miner's cycle
const std::string kBossToken(64, 'b');

// The busy world's pilots online, each on a connection of its own.
struct Sessions {
  PilotSlot miner;
  PilotSlot boss;
  PilotSlot walker;
};

// What a transport does the moment its connection ends, before it waits its turn for the
// server lock: the session joins the departures, stamped `at`.
void leaves(testing::SeededServer& seeded, PilotSlot& slot, std::uint64_t at) {
  seeded.server().departures().leave(std::move(*slot), at);
  slot.reset();
}

// SQLite's wait on a server's connection for the write lock that another program (`other`)
// holds: at its first call, `meanwhile` runs (a pilot leaves) and the other program lets go
// (`ending`: rolls back, or commits what `meanwhile` wrote), so the statement that waited goes
// ahead. The connection's busy timeout is back when this ends.
class WhileWaiting {
 public:
  WhileWaiting(Database& db, sqlite3* other, std::function<void()> meanwhile, const char* ending = "ROLLBACK")
      : db_(db), other_(other), meanwhile_(std::move(meanwhile)), ending_(ending) {
    sqlite3_busy_handler(db_.handle(), &WhileWaiting::on_busy, this);
  }
  WhileWaiting(const WhileWaiting&) = delete;
  WhileWaiting& operator=(const WhileWaiting&) = delete;
  ~WhileWaiting() { EXPECT_TRUE(db_.set_busy_timeout(db_.busy_timeout()).ok()); }

  bool waited() const { return waited_; }

 private:
  static int on_busy(void* self, int tries) {
    auto& wait = *static_cast<WhileWaiting*>(self);
    if (!wait.waited_) {
      wait.waited_ = true;
      wait.meanwhile_();
      EXPECT_EQ(sqlite3_exec(wait.other_, wait.ending_, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    return tries < 100 ? 1 : 0;  // the lock is free now; a few more tries, never forever
  }

  Database& db_;
  sqlite3* other_;
  std::function<void()> meanwhile_;
  const char* ending_;
  bool waited_ = false;
};

// Another program stores `text` as the world row.
void store_on(sqlite3* other, const std::string& text) {
  sqlite3_stmt* update = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "UPDATE world SET json=?1 WHERE id=1", -1, &update, nullptr), SQLITE_OK);
  sqlite3_bind_text(update, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
  sqlite3_finalize(update);
}

// The stored world with one unit of ore more in the belt than in its asteroids: it fails
// validation.
std::string out_of_balance(const std::string& good) {
  World broken = read_world_json(good).value();
  ++broken.belt_ore;
  return write_world_json(broken);
}

// The boss's and the miner's last sessions end while another program holds the write lock past
// the wait: their own tries fail, and so does the tick's.
void kept_behind_the_lock(testing::SeededServer& locked, Sessions& sessions, sqlite3* other) {
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string before = locked.world_text();
  ASSERT_TRUE(locked.server().database().set_busy_timeout(0).ok());  // the wait, cut short
  locked.server().disconnect_at(sessions.boss, kLeft);
  locked.server().disconnect_at(sessions.miner, kLeft);
  EXPECT_FALSE(locked.server().tick_at(kLeft + 100).ok()) << "the lock did not keep the tick out";
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(locked.world_text(), before) << "stored while the lock was held";
}

// Only the boss's last session ends, while another program holds the write lock past the wait.
void kept_alone_behind_the_lock(testing::SeededServer& locked, Sessions& sessions, sqlite3* other) {
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(locked.server().database().set_busy_timeout(0).ok());  // the wait, cut short
  locked.server().disconnect_at(sessions.boss, kLeft);
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
}

// The miner's end stored: its lease ended and its ship at rest; and with the boss's, the job the
// boss controlled cancelled.
void expect_stored_ends(testing::SeededServer& reference, bool with_the_boss) {
  const World ended = reference.world();
  EXPECT_TRUE(ended.remote_controls.empty() &&
              ended.pilots.at("miner").view.flight->mode.is<brevane_protocol::NavigationMode::Stop>())
      << "the reference's end did not end the lease and the flight";
  EXPECT_EQ(ended.resource_jobs.at("wrk").view.message == "Controller disconnected", with_the_boss);
}

void ended_at_once(testing::SeededServer& reference, Sessions& sessions) {
  reference.server().disconnect_at(sessions.boss, kLeft);
  reference.server().disconnect_at(sessions.miner, kLeft);
  expect_stored_ends(reference, true);
}

const std::string kNotStored = "Could not persist disconnected flight stop: database is locked\n";
const std::string kRefused = "Could not persist disconnected flight stop: the end is refused\n";

// What becomes of a pilot's end whose store met a failure, in the server's words.
std::string kept(const std::string& pilot) {
  return "Disconnected flight stop of " + pilot + " kept, to be stored by the next transaction on the world\n";
}
std::string stored(const std::string& pilot) { return "Disconnected flight stop of " + pilot + " stored\n"; }
std::string dropped(const std::string& pilot, const std::string& why = "the end is refused") {
  return "Disconnected flight stop of " + pilot + " dropped, refused by itself: " + why + "\n";
}
// The boss's and the miner's ends kept behind another program's lock, and stored later.
const std::string kBothKept = kNotStored + kept("boss") + kNotStored + kept("miner");
const std::string kBothStored = stored("boss") + stored("miner");
const std::string kDiskError = "Could not persist disconnected flight stop: disk I/O error\n";
const std::string kDiskFull = "Could not persist disconnected flight stop: database or disk is full\n";
const std::string kMismatch = "Could not persist disconnected flight stop: asteroid reserve mismatch\n";

// Another program's trigger that refuses any world row in which the miner's modules were
// stopped by its session's end: a failure of the end's store that no wait can mend.
constexpr const char* kRefuseTheMinersEnd =
    "CREATE TRIGGER refuse_the_end BEFORE UPDATE ON world "
    "WHEN instr(NEW.json, '\"stop_reason\":\"Pilot disconnected\"') > 0 "
    "BEGIN SELECT RAISE(ABORT, 'the end is refused'); END;";

// The boss's and the miner's last sessions end on a disk that refuses writes, as a full or
// failing one does: their own tries fail, and so does the tick's; then the disk recovers.
void kept_by_the_disk(testing::SeededServer& locked, Sessions& sessions, sqlite3*) {
  const std::string before = locked.world_text();
  brevane_testing::FailingDisk::fail(locked.path());
  locked.server().disconnect_at(sessions.boss, kLeft);
  locked.server().disconnect_at(sessions.miner, kLeft);
  EXPECT_FALSE(locked.server().tick_at(kLeft + 100).ok()) << "the disk did not refuse the tick";
  brevane_testing::FailingDisk::recover();
  EXPECT_EQ(locked.world_text(), before) << "stored on a disk that refused every write";
}

// Both ends kept behind the lock; once it is gone, another program refuses any world with the
// miner's end in it.
void kept_then_refused(testing::SeededServer& locked, Sessions& sessions, sqlite3* other) {
  kept_behind_the_lock(locked, sessions, other);
  ASSERT_EQ(sqlite3_exec(other, kRefuseTheMinersEnd, nullptr, nullptr, nullptr), SQLITE_OK);
}

// The boss and the miner leave while the disk refuses the next `writes` writes, then takes
// writes again by itself.
std::function<void(testing::SeededServer&, Sessions&, sqlite3*)> leave_on_a_disk_that_refuses(int writes) {
  return [writes](testing::SeededServer& locked, Sessions& sessions, sqlite3*) {
    brevane_testing::FailingDisk::fail_next(locked.path(), writes);
    locked.server().disconnect_at(sessions.boss, kLeft);
    locked.server().disconnect_at(sessions.miner, kLeft);
  };
}

// Another program refuses any world with the miner's end in it, and the miner leaves.
void the_miners_end_refused_as_it_leaves(testing::SeededServer& locked, Sessions& sessions, sqlite3* other) {
  ASSERT_EQ(sqlite3_exec(other, kRefuseTheMinersEnd, nullptr, nullptr, nullptr), SQLITE_OK);
  locked.server().disconnect_at(sessions.miner, kLeft);
}

// The tick, then another pilot's command: both served.
void serves_on(testing::SeededServer& seeded, Sessions&) {
  EXPECT_TRUE(seeded.server().tick_at(kLater).ok());
  const auto reply = seeded.run("walker", R"({"command":"snapshot"})", kLater + 100);
  EXPECT_TRUE(reply.ok) << reply.message;
}

// On the twin whose miner stayed: only the boss's end, stored at once.
void only_the_boss_left(testing::SeededServer& reference, Sessions& sessions) {
  reference.server().disconnect_at(sessions.boss, kLeft);
}

// Another program runs `sql` on the database of `seeded`.
void other_program_runs(testing::SeededServer& seeded, const char* sql) {
  sqlite3* other = brevane_testing::open_other(seeded.path());
  EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(other);
}

// Another program's triggers that refuse, for a while: every write of the world; every change
// of it (a world written back as it was passes); a world that holds both the boss's and the
// miner's ends, though either alone passes; and a world that holds either.
constexpr const char* kRefuseEveryWrite =
    "CREATE TRIGGER refuse_writes BEFORE UPDATE ON world "
    "BEGIN SELECT RAISE(ABORT, 'every write is refused'); END;";
constexpr const char* kRefuseEveryChange =
    "CREATE TRIGGER refuse_writes BEFORE UPDATE ON world WHEN NEW.json <> OLD.json "
    "BEGIN SELECT RAISE(ABORT, 'every change is refused'); END;";
constexpr const char* kRefuseBothEnds =
    "CREATE TRIGGER refuse_both BEFORE UPDATE ON world "
    "WHEN instr(NEW.json, '\"stop_reason\":\"Pilot disconnected\"') > 0 "
    "AND instr(NEW.json, 'Controller disconnected') > 0 "
    "BEGIN SELECT RAISE(ABORT, 'both ends are refused'); END;";
constexpr const char* kRefuseEitherEnd =
    "CREATE TRIGGER refuse_either BEFORE UPDATE ON world "
    "WHEN instr(NEW.json, '\"stop_reason\":\"Pilot disconnected\"') > 0 "
    "OR instr(NEW.json, 'Controller disconnected') > 0 "
    "BEGIN SELECT RAISE(ABORT, 'either end is refused'); END;";

// Another program refuses any world with the miner's end in it; the boss and the miner leave on
// a disk that refuses every write, which takes writes again right after. The boss's own try
// meets the disk; the miner's meets the refusal, and the judgement of the boss's end the disk.
void refused_end_left_on_a_failing_disk(testing::SeededServer& locked, Sessions& sessions, sqlite3* other) {
  ASSERT_EQ(sqlite3_exec(other, kRefuseTheMinersEnd, nullptr, nullptr, nullptr), SQLITE_OK);
  brevane_testing::FailingDisk::fail(locked.path());
  locked.server().disconnect_at(sessions.boss, kLeft);
  locked.server().disconnect_at(sessions.miner, kLeft);
  brevane_testing::FailingDisk::recover();
}

// The walker's command a moment after the leaves: served.
void the_walker_is_served(testing::SeededServer& seeded) {
  const auto reply = seeded.run("walker", R"({"command":"snapshot"})", kLeft + 100);
  EXPECT_TRUE(reply.ok) << "another pilot's command failed: " << reply.message;
}

// The walker turning on the spot, or standing still, a moment after the leaves: each a change
// of the world at the same instant, whatever came before.
brevane_protocol::Response the_walker_turns(testing::SeededServer& seeded, bool turning) {
  return seeded.run("walker",
                    turning ? R"({"command":"station_walk","forward":0,"strafe":0,"turn":1})"
                            : R"({"command":"station_walk","forward":0,"strafe":0,"turn":0})",
                    kLeft + 100);
}

// The stop a moment after the leaves: every session is over, and so are their connections.
Status the_stop(testing::SeededServer& seeded, Sessions& sessions) {
  const Status ended = seeded.server().disconnect_all_at(kLeft + 200);
  for (PilotSlot* slot : {&sessions.miner, &sessions.boss, &sessions.walker}) slot->reset();
  return ended;
}

// The stop drops the miner's end, refused again, and names it, and its session alone as the one
// the next start ends.
void the_stop_refuses_the_miners_end(testing::SeededServer& seeded, Sessions& sessions) {
  const Status ended = the_stop(seeded, sessions);
  ASSERT_FALSE(ended.ok()) << "the stop said every session ended";
  EXPECT_EQ(ended.error().message(),
            "the session of miner could not be ended; the next start ends it: the end of miner's session was "
            "refused: the end is refused");
}

// Both ends kept behind the lock; once it is gone, another program's `trigger` refuses the
// world's writes for a while: the stored world's own write-back fails, so the database is
// failing, not the ends, and both are kept through the tick that fails meanwhile.
std::function<void(testing::SeededServer&, Sessions&, sqlite3*)> kept_while_writes_are_refused(const char* trigger) {
  return [trigger](testing::SeededServer& locked, Sessions& sessions, sqlite3* other) {
    kept_behind_the_lock(locked, sessions, other);
    ASSERT_EQ(sqlite3_exec(other, trigger, nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(locked.server().tick_at(kLeft + 200).ok()) << "the trigger did not refuse the tick";
    ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER refuse_writes", nullptr, nullptr, nullptr), SQLITE_OK);
  };
}

// What the test makes of one write of the world row, by its new text: taken; refused, as another
// program's trigger refuses it, with why; or failed as on a full disk.
struct WriteVerdict {
  enum class Kind { kWritten, kRefusal, kFullDisk };
  Kind kind = Kind::kWritten;
  std::string why;
};
WriteVerdict taken() { return {}; }
WriteVerdict refused(std::string why) { return {WriteVerdict::Kind::kRefusal, std::move(why)}; }
WriteVerdict disk_full() { return {WriteVerdict::Kind::kFullDisk, ""}; }

// Another program's trigger whose condition asks the test about every write of the world, through
// a function the test registers on the server's connection: so a refusal can end, or come and
// go, with no commit and no clock. What the test answers can change at any moment; it lives as
// long as the server's connection, which the trigger outlives.
class WritesJudgedByTheTest {
 public:
  std::function<WriteVerdict(std::string_view json)> judge = [](std::string_view) { return taken(); };
  // How many writes of the world were tried.
  int writes = 0;

  static std::shared_ptr<WritesJudgedByTheTest> add(testing::SeededServer& seeded, sqlite3* other) {
    auto judged = std::make_shared<WritesJudgedByTheTest>();
    EXPECT_EQ(sqlite3_create_function_v2(seeded.server().database().handle(), "judged_by_the_test", 1, SQLITE_UTF8,
                                         new std::shared_ptr<WritesJudgedByTheTest>(judged), &call, nullptr, nullptr,
                                         &forget),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER judged_by_the_test BEFORE UPDATE ON world "
                           "WHEN judged_by_the_test(NEW.json) BEGIN SELECT 1; END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    return judged;
  }

 private:
  static void call(sqlite3_context* context, int, sqlite3_value** args) {
    auto& self = **static_cast<std::shared_ptr<WritesJudgedByTheTest>*>(sqlite3_user_data(context));
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    const std::string_view json(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
    ++self.writes;
    const WriteVerdict verdict = self.judge(json);
    switch (verdict.kind) {
      case WriteVerdict::Kind::kWritten:
        sqlite3_result_int(context, 0);
        return;
      case WriteVerdict::Kind::kRefusal:
        sqlite3_result_error(context, verdict.why.c_str(), -1);
        return;
      case WriteVerdict::Kind::kFullDisk:
        sqlite3_result_error_code(context, SQLITE_FULL);
        return;
    }
  }
  static void forget(void* judged) { delete static_cast<std::shared_ptr<WritesJudgedByTheTest>*>(judged); }
};

// What a world row holds of each pilot's end, as the triggers above look for them.
bool holds_the_miners_end(std::string_view json) {
  return json.find(R"("stop_reason":"Pilot disconnected")") != std::string_view::npos;
}
bool holds_the_boss_end(std::string_view json) { return json.find("Controller disconnected") != std::string_view::npos; }
// The first write of the stored world written back, one blank longer.
bool written_otherwise(std::string_view json) { return !json.empty() && json.back() == ' '; }

const std::string kEveryWriteRefused = "Could not persist disconnected flight stop: every write is refused\n";

// The walker's command a moment after the refusal ended, and the tick: both served.
void the_walker_is_served_then_the_tick(testing::SeededServer& seeded, Sessions&) {
  const auto reply = seeded.run("walker", R"({"command":"snapshot"})", kLater);
  EXPECT_TRUE(reply.ok) << "another pilot's command failed: " << reply.message;
  EXPECT_TRUE(seeded.server().tick_at(kLater + 100).ok());
}

// A last session's end is stored by whichever transaction gets the world first once its pilot
// has left, before it advances the world: its own, or, when another program's write lock keeps
// that out past the wait or the pilot's turn for the server lock has not come, a tick, anyone's
// command, the pilot's own return, another session's end; a refused command leaves it for the
// next. So too when the database itself fails for a while (a disk that refuses writes, a stored
// world another program broke): the end is kept and stored once the database takes writes again.
// The world is then exactly what it would be had each end been stored when its pilot left, on a
// twin where each was; and stays so as the returned pilot flies on through more ticks, since an
// end is stored only once. Only an end that is itself refused, when its pilot leaves or after a
// lock kept it, is dropped, with its line, and no other with it: the server serves on, and the
// world goes on as on a twin whose pilot stayed.
TEST(PresenceTest, EndsTheLockKeptOutAreStoredByWhatComesNextAsIfStoredAtOnce) {
  struct Case {
    const char* name;
    // What comes next, on both twins.
    std::function<void(testing::SeededServer&, Sessions&)> next = [](testing::SeededServer& seeded, Sessions&) {
      EXPECT_TRUE(seeded.server().tick_at(kLater).ok());
    };
    // On the twin whose ends meet another program (`other`, a connection of its own): the
    // pilots leave; and what that prints.
    std::function<void(testing::SeededServer&, Sessions&, sqlite3*)> leave = kept_behind_the_lock;
    // None where what it prints depends on which writes the disk happens to refuse.
    std::optional<std::string> printed = kBothKept;
    // On the other twin, where every end is stored at once.
    std::function<void(testing::SeededServer&, Sessions&)> leave_at_once = ended_at_once;
    // What the twin whose ends met another program prints while what comes next runs.
    std::string printed_next = kBothStored;
  };
  const Case cases[] = {
      {"the next tick", [](auto& seeded, auto&) { EXPECT_TRUE(seeded.server().tick_at(kLater).ok()); }},
      {"a command without a session",
       [](auto& seeded, auto&) { EXPECT_TRUE(seeded.run(std::nullopt, R"({"command":"snapshot"})", kLater).ok); }},
      {"the miner's return",
       [](auto& seeded, Sessions& sessions) {
         const auto reply = seeded.server().handle_at(
             sessions.miner, request_of(testing::connect_line("miner", kMinerToken)), kLater);
         EXPECT_TRUE(reply.ok) << reply.message;
       }},
      {"another pilot's last session's end",
       [](auto& seeded, Sessions& sessions) { seeded.server().disconnect_at(sessions.walker, kLater); }},
      {"a refused command, then the tick",
       [](auto& seeded, auto&) {
         EXPECT_FALSE(seeded.run(std::nullopt, R"({"command":"undock"})", kLater).ok);
         EXPECT_TRUE(seeded.server().tick_at(kLater + 100).ok());
       }},
      // The second leaves while the first's end waits for the lock, and a tick gets the world
      // before the second's own end gets its turn for the server lock.
      {.name = "two leavers under one lock",
       .next =
           [](auto& seeded, Sessions& sessions) {
             EXPECT_TRUE(seeded.server().tick_at(kLater).ok());
             seeded.server().disconnect_at(sessions.miner, kLater);
           },
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
             WhileWaiting wait(locked.server().database(), other,
                               [&] { leaves(locked, sessions.miner, kLeft + 300); });
             locked.server().disconnect_at(sessions.boss, kLeft);
             EXPECT_TRUE(wait.waited()) << "the first end did not wait for the lock";
           },
       .printed = "",
       .leave_at_once =
           [](auto& reference, Sessions& sessions) {
             reference.server().disconnect_at(sessions.boss, kLeft);
             reference.server().disconnect_at(sessions.miner, kLeft + 300);
             expect_stored_ends(reference, true);
           },
       .printed_next = ""},
      // The walker's command waits for the lock when the miner leaves; at the release it gets the
      // world before the miner's own end does.
      {.name = "a leaver behind a queued command",
       .next =
           [](auto& seeded, Sessions& sessions) {
             seeded.server().disconnect_at(sessions.miner, kLater);
             EXPECT_TRUE(seeded.server().tick_at(kLater + 100).ok());
           },
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
             WhileWaiting wait(locked.server().database(), other, [&] { leaves(locked, sessions.miner, kLeft); });
             const auto reply =
                 locked.server().handle_at(sessions.walker, request_of(R"({"command":"snapshot"})"), kLater);
             EXPECT_TRUE(wait.waited()) << "the command did not wait for the lock";
             ASSERT_TRUE(reply.ok && reply.snapshot) << reply.message;
             EXPECT_EQ(reply.snapshot->online_pilots, (std::vector<std::string>{"boss", "walker"}));
           },
       .printed = "",
       .leave_at_once =
           [](auto& reference, Sessions& sessions) {
             reference.server().disconnect_at(sessions.miner, kLeft);
             expect_stored_ends(reference, false);
             EXPECT_TRUE(reference.run("walker", R"({"command":"snapshot"})", kLater).ok);
           },
       .printed_next = ""},
      // Every later transaction would apply it first and fail the same way: dropped, the server
      // serves on, and the world goes on as on the twin whose miner stayed.
      {.name = "an end whose store fails for a reason that waiting cannot mend",
       .next = serves_on,
       .leave = the_miners_end_refused_as_it_leaves,
       .printed = kRefused + dropped("miner"),
       .leave_at_once = [](auto&, auto&) {},
       .printed_next = ""},
      // A lock keeps the boss's end out; once it is gone, another program refuses any world with
      // the miner's end in it, and the miner leaves: the boss's kept end is stored all the same,
      // and only the miner's is dropped.
      {.name = "an end refused beside another that a lock kept",
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
             ASSERT_TRUE(locked.server().database().set_busy_timeout(0).ok());
             locked.server().disconnect_at(sessions.boss, kLeft);
             ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(other, kRefuseTheMinersEnd, nullptr, nullptr, nullptr), SQLITE_OK);
             locked.server().disconnect_at(sessions.miner, kLeft);
           },
       .printed = kNotStored + kept("boss") + kRefused + stored("boss") + dropped("miner"),
       .leave_at_once = only_the_boss_left,
       .printed_next = ""},
      // Both pilots' connections end before either's turn for the server lock comes: the first
      // transaction to get the world takes both departures in at once.
      {.name = "two leavers queued before one transaction takes them in",
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3*) {
             leaves(locked, sessions.boss, kLeft);
             leaves(locked, sessions.miner, kLeft);
             PilotSlot ended;  // the first connection's own end, its slot already empty
             locked.server().disconnect_at(ended, kLeft);
           },
       .printed = "",
       .printed_next = ""},
      // A connection that never logged in ends while the lock still holds: it has no end of its
      // own to store, so it neither waits for the lock again nor says anything.
      {.name = "a connection without a pilot ends while the lock still holds",
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
             ASSERT_TRUE(locked.server().database().set_busy_timeout(0).ok());
             locked.server().disconnect_at(sessions.boss, kLeft);
             locked.server().disconnect_at(sessions.miner, kLeft);
             PilotSlot never_logged_in;
             locked.server().disconnect_at(never_logged_in, kLeft + 50);
             ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
           }},
      {.name = "a disk that refuses writes at the leave, then recovers",
       .leave = kept_by_the_disk,
       .printed = kDiskError + kept("boss") + kDiskError + kept("miner")},
      // The first end waits for the lock; as the lock ends, the disk fills up. The second leaves
      // on the full disk; the disk is freed before what comes next.
      {.name = "a full disk as the lock ends",
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
             {
               WhileWaiting wait(locked.server().database(), other,
                                 [&] { brevane_testing::FailingDisk::fail(locked.path(), SQLITE_FULL); });
               locked.server().disconnect_at(sessions.boss, kLeft);
               EXPECT_TRUE(wait.waited()) << "the end did not wait for the lock";
             }
             locked.server().disconnect_at(sessions.miner, kLeft);
             EXPECT_FALSE(locked.server().tick_at(kLeft + 100).ok()) << "the disk did not refuse the tick";
             brevane_testing::FailingDisk::recover();
           },
       .printed = kDiskFull + kept("boss") + kDiskFull + kept("miner")},
      // Another program stores a world that fails validation, and puts the good one back later.
      {.name = "a stored world that fails validation for a while",
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             const std::string good = locked.world_text();
             store_on(other, out_of_balance(good));
             locked.server().disconnect_at(sessions.boss, kLeft);
             locked.server().disconnect_at(sessions.miner, kLeft);
             EXPECT_FALSE(locked.server().tick_at(kLeft + 100).ok()) << "the broken world was advanced";
             store_on(other, good);
           },
       .printed = kMismatch + kept("boss") + kMismatch + kept("miner")},
      // A lock keeps both ends out; once it is gone, another program refuses any world with the
      // miner's end in it. The boss's end is stored, the miner's dropped with its line, and the
      // tick and every command go on as on the twin whose miner stayed.
      {.name = "an end refused after a lock kept it",
       .next = serves_on,
       .leave = kept_then_refused,
       .leave_at_once = only_the_boss_left,
       .printed_next = stored("boss") + dropped("miner")},
      // A failure that passes at once, or after a second try, drops no end: the first write of
      // the boss's end fails, and the disk takes the next.
      {.name = "one write refused at a leave, the disk sound again at once",
       .leave = leave_on_a_disk_that_refuses(1),
       .printed = kDiskError + kept("boss") + stored("boss"),
       .printed_next = ""},
      {.name = "two writes refused at the leaves",
       .leave = leave_on_a_disk_that_refuses(2),
       .printed = kDiskError + kept("boss") + kDiskError + kept("miner")},
      // Another program leaves an invalid world in the row as the boss leaves, and puts the good
      // one back while the boss's end waits for the write lock to be judged: judged on the
      // world it finds then, the end is stored.
      {.name = "a stored world broken at a leave and mended before the end is judged",
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             const std::string good = locked.world_text();
             store_on(other, out_of_balance(good));
             ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
             {
               WhileWaiting wait(locked.server().database(), other, [&] { store_on(other, good); }, "COMMIT");
               locked.server().disconnect_at(sessions.boss, kLeft);
               EXPECT_TRUE(wait.waited()) << "the end was not judged behind the lock";
             }
             locked.server().disconnect_at(sessions.miner, kLeft);
           },
       .printed = kMismatch + stored("boss"),
       .printed_next = ""},
      // A lock keeps both ends out; once it is gone, another program refuses any world with the
      // miner's end in it. The next command, which carries them, is served all the same.
      {.name = "a command that carries an end refused after a lock kept it",
       .next =
           [](auto& seeded, Sessions&) {
             const auto reply = seeded.run("walker", R"({"command":"snapshot"})", kLater);
             EXPECT_TRUE(reply.ok) << reply.message;
             EXPECT_TRUE(seeded.server().tick_at(kLater + 100).ok());
           },
       .leave = kept_then_refused,
       .leave_at_once = only_the_boss_left,
       .printed_next = stored("boss") + dropped("miner")},
      // Only the boss's end is kept; a command refused for its own reason carries it, and it is
      // stored, never judged by that refusal.
      {.name = "a command refused for its own reason while one end is kept",
       .next =
           [](auto& seeded, Sessions&) {
             EXPECT_FALSE(seeded.run(std::nullopt, R"({"command":"undock"})", kLater).ok);
             EXPECT_TRUE(seeded.server().tick_at(kLater + 100).ok());
           },
       .leave = kept_alone_behind_the_lock,
       .printed = kNotStored + kept("boss"),
       .leave_at_once = only_the_boss_left,
       .printed_next = stored("boss")},
      // Only the boss's end is kept; the tick that carries it meets a disk that refuses its
      // commit once: the end stays kept, and the next tick stores it.
      {.name = "a tick refused once while one end is kept",
       .next =
           [](auto& seeded, Sessions&) {
             brevane_testing::FailingDisk::fail_next(seeded.path(), 1);
             EXPECT_FALSE(seeded.server().tick_at(kLater).ok()) << "the disk did not refuse the tick";
             EXPECT_TRUE(seeded.server().tick_at(kLater + 100).ok());
           },
       .leave = kept_alone_behind_the_lock,
       .printed = kNotStored + kept("boss"),
       .leave_at_once = only_the_boss_left,
       .printed_next = stored("boss")},
      // The miner leaves before the boss; once the lock is gone, another program refuses any world
      // with the miner's end in it. Dropped first, it takes the boss's with it nowhere.
      {.name = "an end refused ahead of one that is not",
       .next = serves_on,
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
             ASSERT_TRUE(locked.server().database().set_busy_timeout(0).ok());
             locked.server().disconnect_at(sessions.miner, kLeft);
             locked.server().disconnect_at(sessions.boss, kLeft);
             ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(other, kRefuseTheMinersEnd, nullptr, nullptr, nullptr), SQLITE_OK);
           },
       .printed = kNotStored + kept("miner") + kNotStored + kept("boss"),
       .leave_at_once = only_the_boss_left,
       .printed_next = dropped("miner") + stored("boss")},
      // The disk fails as the boss and the miner leave, and another program refuses any world with
      // the miner's end in it. Once the disk is back, the next command stores the boss's end,
      // drops the miner's and is served: no pause after the disk's failure holds it up.
      {.name = "a refused end left on a failing disk, and another pilot's command once it is back",
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             refused_end_left_on_a_failing_disk(locked, sessions, other);
             the_walker_is_served(locked);
           },
       .printed = kDiskError + kept("boss") + kRefused + kept("miner") + stored("boss") + dropped("miner"),
       .leave_at_once =
           [](auto& reference, Sessions& sessions) {
             only_the_boss_left(reference, sessions);
             the_walker_is_served(reference);
           },
       .printed_next = ""},
      // The same on a disk that fails in bursts by itself while the walker goes on sending
      // commands: a command fails only when the disk refused one of its writes, never for the
      // miner's end alone; once the disk is sound, the next is served.
      {.name = "a refused end while the disk fails in bursts",
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             ASSERT_EQ(sqlite3_exec(other, kRefuseTheMinersEnd, nullptr, nullptr, nullptr), SQLITE_OK);
             brevane_testing::FailingDisk::fail_in_bursts(locked.path(), 1, 12);
             locked.server().disconnect_at(sessions.boss, kLeft);
             locked.server().disconnect_at(sessions.miner, kLeft);
             int served = 0;
             for (int i = 0; i < 16; ++i) {
               const long refusals = brevane_testing::FailingDisk::refusals();
               const auto reply = the_walker_turns(locked, i % 2 == 0);
               served += reply.ok ? 1 : 0;
               if (!reply.ok) {
                 EXPECT_GT(brevane_testing::FailingDisk::refusals(), refusals)
                     << "command " << i << " failed with no write refused: " << reply.message;
               }
             }
             EXPECT_GT(served, 0) << "the disk refused every command";
             brevane_testing::FailingDisk::recover();
             const auto reply = the_walker_turns(locked, false);
             EXPECT_TRUE(reply.ok) << "once the disk was sound: " << reply.message;
           },
       .printed = std::nullopt,
       .leave_at_once =
           [](auto& reference, Sessions& sessions) {
             only_the_boss_left(reference, sessions);
             EXPECT_TRUE(the_walker_turns(reference, false).ok);
           },
       .printed_next = ""},
      // The stop comes a moment after the disk is back: the last transaction, it stores the
      // boss's end and the walker's session's and drops the miner's, which it names.
      {.name = "a stop just after a passing failure, with an end refused",
       .next = the_stop_refuses_the_miners_end,
       .leave = refused_end_left_on_a_failing_disk,
       .printed = kDiskError + kept("boss") + kRefused + kept("miner"),
       .leave_at_once =
           [](auto& reference, Sessions& sessions) {
             other_program_runs(reference, kRefuseTheMinersEnd);
             only_the_boss_left(reference, sessions);
           },
       .printed_next = stored("boss") + dropped("miner") + stored("walker")},
      // The miner's end is dropped while the server serves; the stop tries it once more with the
      // sessions still open: refused again, it is named, and the others are stored.
      {.name = "a stop after an end dropped while serving, refused again",
       .next = the_stop_refuses_the_miners_end,
       .leave = the_miners_end_refused_as_it_leaves,
       .printed = kRefused + dropped("miner"),
       .leave_at_once = [](auto& reference, Sessions&) { other_program_runs(reference, kRefuseTheMinersEnd); },
       .printed_next = dropped("miner") + stored("boss") + stored("walker")},
      // The same with the refusal gone by the stop: the miner's session is ended after all.
      {.name = "a stop after an end dropped while serving, the refusal gone",
       .next = [](auto& seeded, Sessions& sessions) { EXPECT_TRUE(the_stop(seeded, sessions).ok()); },
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             the_miners_end_refused_as_it_leaves(locked, sessions, other);
             ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER refuse_the_end", nullptr, nullptr, nullptr), SQLITE_OK);
           },
       .printed = kRefused + dropped("miner"),
       .leave_at_once = [](auto&, Sessions&) {},
       .printed_next = stored("miner")},
      // Every session is still open at the stop, and another program refuses the boss's end and
      // the miner's: both are dropped, the walker's is stored, and the first dropped is named.
      {.name = "a stop that drops two ends names the first",
       .next =
           [](auto& seeded, Sessions& sessions) {
             const Status ended = the_stop(seeded, sessions);
             ASSERT_FALSE(ended.ok()) << "the stop said every session ended";
             EXPECT_EQ(ended.error().message(),
                       "the sessions of boss and miner could not be ended; the next start ends them: the end of "
                       "boss's session was refused: either end is refused");
           },
       .leave = [](auto&, Sessions&, sqlite3* other) {
         ASSERT_EQ(sqlite3_exec(other, kRefuseEitherEnd, nullptr, nullptr, nullptr), SQLITE_OK);
       },
       .printed = "",
       .leave_at_once = [](auto& reference, Sessions&) { other_program_runs(reference, kRefuseEitherEnd); },
       .printed_next = dropped("boss", "either end is refused") + dropped("miner", "either end is refused") +
                       stored("walker")},
      // A trigger that refuses every write of the world, or every change of it, while the ends
      // are kept: the database fails, not the ends, which are stored once it is gone.
      {.name = "every write of the world refused for a while", .leave = kept_while_writes_are_refused(kRefuseEveryWrite)},
      {.name = "every change of the world refused for a while",
       .leave = kept_while_writes_are_refused(kRefuseEveryChange)},
      // Every write of the world refused, then, as another program swaps its triggers, only a world
      // with the miner's end in it: what the ends' judgement found no longer stands, and the
      // next tick stores the boss's end and drops the miner's.
      {.name = "every write refused for a while, then only the miner's end",
       .next = serves_on,
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             kept_while_writes_are_refused(kRefuseEveryWrite)(locked, sessions, other);
             ASSERT_EQ(sqlite3_exec(other, kRefuseTheMinersEnd, nullptr, nullptr, nullptr), SQLITE_OK);
           },
       .leave_at_once = only_the_boss_left,
       .printed_next = stored("boss") + dropped("miner")},
      // Another program refuses any world with both the boss's and the miner's ends in it. They
      // leave together, and the disk refuses the commit of the first end's judgement: the
      // database failed, not the end, and both are kept. The tick then stores the boss's end and
      // drops the miner's, refused beside it.
      {.name = "the commit of an end's judgement refused by the disk",
       .next = serves_on,
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             ASSERT_EQ(sqlite3_exec(other, kRefuseBothEnds, nullptr, nullptr, nullptr), SQLITE_OK);
             const long refusals = brevane_testing::FailingDisk::refusals();
             brevane_testing::FailingDisk::fail_next(locked.path(), 1);
             leaves(locked, sessions.boss, kLeft);
             leaves(locked, sessions.miner, kLeft);
             PilotSlot ended;
             locked.server().disconnect_at(ended, kLeft);
             EXPECT_EQ(brevane_testing::FailingDisk::refusals(), refusals + 1) << "no commit was refused";
           },
       .printed = "Could not persist disconnected flight stop: both ends are refused\n" + kept("boss") + kept("miner"),
       .leave_at_once = only_the_boss_left,
       .printed_next = stored("boss") + dropped("miner", "both ends are refused")},
      // Another program refuses every write of the world as the boss and the miner leave, and any
      // world with the miner's end in it; then the refusal of every write ends with no commit,
      // as one by the clock or by chance does. Another pilot's command right after it stores the
      // boss's end, drops the miner's and is served.
      {.name = "every write refused, the refusal ending with no commit",
       .next = the_walker_is_served_then_the_tick,
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             const auto judged = WritesJudgedByTheTest::add(locked, other);
             judged->judge = [](std::string_view) { return refused("every write is refused"); };
             locked.server().disconnect_at(sessions.boss, kLeft);
             locked.server().disconnect_at(sessions.miner, kLeft);
             EXPECT_FALSE(locked.server().tick_at(kLeft + 100).ok()) << "every write was not refused";
             judged->judge = [](std::string_view json) {
               return holds_the_miners_end(json) ? refused("the end is refused") : taken();
             };
           },
       .printed = kEveryWriteRefused + kept("boss") + kEveryWriteRefused + kept("miner"),
       .leave_at_once = only_the_boss_left,
       .printed_next = stored("boss") + dropped("miner")},
      // Half of the world's writes refused at random, beside the miner's end, refused by itself:
      // the walker's commands are served as the refusal lets them through, and all once it ends.
      // A finding that every write is refused does not outlive the refusal that lets a write by.
      {.name = "a refusal at random beside a refused end",
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             const auto judged = WritesJudgedByTheTest::add(locked, other);
             // Its first refusals meet the miner's own try, and its judgement.
             judged->judge = [chance = std::mt19937(20261216), writes = 0](std::string_view json) mutable {
               if (writes++ < 2 || chance() % 2 == 0) return refused("refused at random");
               return holds_the_miners_end(json) ? refused("the end is refused") : taken();
             };
             locked.server().disconnect_at(sessions.miner, kLeft);
             int served = 0;
             constexpr int kCommands = 80;
             for (int i = 0; i < kCommands; ++i) served += the_walker_turns(locked, i % 2 == 0).ok ? 1 : 0;
             EXPECT_GE(served, kCommands / 5) << "the walker was held up beyond the refusal";
             judged->judge = [](std::string_view json) {
               return holds_the_miners_end(json) ? refused("the end is refused") : taken();
             };
             const auto reply = the_walker_turns(locked, false);
             EXPECT_TRUE(reply.ok) << "once the refusal ended: " << reply.message;
           },
       .printed = std::nullopt,
       .leave_at_once = [](auto& reference, Sessions&) { EXPECT_TRUE(the_walker_turns(reference, false).ok); },
       .printed_next = ""},
      // The miner's end is refused by another program, and its judgement's write of the stored
      // world meets a full disk once: the database failed, not the world, and the end is kept;
      // the next command drops it and is served.
      {.name = "a full disk at the judgement's write of the stored world",
       .next = the_walker_is_served_then_the_tick,
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             const auto judged = WritesJudgedByTheTest::add(locked, other);
             judged->judge = [full = true](std::string_view json) mutable {
               if (full && written_otherwise(json)) {
                 full = false;
                 return disk_full();
               }
               return holds_the_miners_end(json) ? refused("the end is refused") : taken();
             };
             locked.server().disconnect_at(sessions.boss, kLeft);
             locked.server().disconnect_at(sessions.miner, kLeft);
           },
       .printed = kRefused + kept("miner"),
       .leave_at_once = only_the_boss_left,
       .printed_next = dropped("miner")},
      // Another program refuses any world with both the boss's and the miner's ends in it; they
      // leave together, and the write of the boss's end in its judgement meets a full disk once:
      // the database failed, not the end, and both are kept. The tick then stores the boss's end
      // and drops the miner's.
      {.name = "a full disk at the write of an end being judged",
       .next = serves_on,
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             const auto judged = WritesJudgedByTheTest::add(locked, other);
             judged->judge = [full = true](std::string_view json) mutable {
               if (holds_the_miners_end(json) && holds_the_boss_end(json)) return refused("both ends are refused");
               if (full && holds_the_boss_end(json) && !written_otherwise(json)) {
                 full = false;
                 return disk_full();
               }
               return taken();
             };
             leaves(locked, sessions.boss, kLeft);
             leaves(locked, sessions.miner, kLeft);
             PilotSlot ended;
             locked.server().disconnect_at(ended, kLeft);
           },
       .printed = "Could not persist disconnected flight stop: both ends are refused\n" + kept("boss") + kept("miner"),
       .leave_at_once = only_the_boss_left,
       .printed_next = stored("boss") + dropped("miner", "both ends are refused")},
      // Another program leaves an invalid world in the row as the boss and the miner leave; then it
      // puts the good one back, and refuses any world with the miner's end in it: what the ends'
      // judgement found of the stored world no longer stands, and the tick stores the boss's end
      // and drops the miner's.
      {.name = "a stored world invalid for a while, then only the miner's end refused",
       .next = serves_on,
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             const std::string good = locked.world_text();
             store_on(other, out_of_balance(good));
             locked.server().disconnect_at(sessions.boss, kLeft);
             locked.server().disconnect_at(sessions.miner, kLeft);
             EXPECT_FALSE(locked.server().tick_at(kLeft + 100).ok()) << "the broken world was advanced";
             store_on(other, good);
             ASSERT_EQ(sqlite3_exec(other, kRefuseTheMinersEnd, nullptr, nullptr, nullptr), SQLITE_OK);
           },
       .printed = kMismatch + kept("boss") + kMismatch + kept("miner"),
       .leave_at_once = only_the_boss_left,
       .printed_next = stored("boss") + dropped("miner")},
      // The miner's end is dropped while the server serves, the refusal goes, and the miner comes
      // back: the session the file still has open is the one it flies in now, which the stop ends
      // as it ends any session still open, with nothing said.
      {.name = "a pilot back after its end was dropped, then the stop",
       .next =
           [](auto& seeded, Sessions& sessions) {
             const auto reply = seeded.server().handle_at(
                 sessions.miner, request_of(testing::connect_line("miner", kMinerToken)), kLater);
             ASSERT_TRUE(reply.ok) << reply.message;
             EXPECT_TRUE(seeded.server().disconnect_all_at(kLater + 100).ok());
             for (PilotSlot* slot : {&sessions.miner, &sessions.boss, &sessions.walker}) slot->reset();
           },
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             the_miners_end_refused_as_it_leaves(locked, sessions, other);
             ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER refuse_the_end", nullptr, nullptr, nullptr), SQLITE_OK);
           },
       .printed = kRefused + dropped("miner"),
       .leave_at_once = [](auto&, Sessions&) {},
       .printed_next = ""},
      // The boss's connection ends just before the stop, which takes its departure in before it
      // ends the sessions still open: the job the boss controlled is cancelled as of the
      // departure, not of the stop.
      {.name = "a departure not yet taken in when the stop comes",
       .next = [](auto& seeded, Sessions& sessions) { EXPECT_TRUE(the_stop(seeded, sessions).ok()); },
       .leave = [](auto& locked, Sessions& sessions, sqlite3*) { leaves(locked, sessions.boss, kLeft); },
       .printed = "",
       .leave_at_once = [](auto& reference, Sessions& sessions) { reference.server().disconnect_at(sessions.boss, kLeft); },
       .printed_next = ""},
      // A tick takes the miner's departure in before its own try and drops its end, refused; the
      // refusal goes, and the stop stores the end and says so.
      {.name = "an end a tick took in and dropped, stored by the stop",
       .next = [](auto& seeded, Sessions& sessions) { EXPECT_TRUE(the_stop(seeded, sessions).ok()); },
       .leave =
           [](auto& locked, Sessions& sessions, sqlite3* other) {
             ASSERT_EQ(sqlite3_exec(other, kRefuseTheMinersEnd, nullptr, nullptr, nullptr), SQLITE_OK);
             leaves(locked, sessions.miner, kLeft);
             EXPECT_TRUE(locked.server().tick_at(kLeft + 100).ok());
             ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER refuse_the_end", nullptr, nullptr, nullptr), SQLITE_OK);
           },
       .printed = dropped("miner"),
       .leave_at_once = [](auto& reference, Sessions&) { EXPECT_TRUE(reference.server().tick_at(kLeft + 100).ok()); },
       .printed_next = stored("miner")},
  };
  brevane_testing::FailingDisk disk;
  ASSERT_TRUE(disk.registered()) << "SQLite has no unix VFS to wrap";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world = busy_world(kNow);
    world.pilots.at("boss").token_hash = token_hash(kBossToken);
    // Left inside the furniture by an older layout: only a restart can play that one.
    world.pilots.erase("stuck");
    world.accounts.erase("stuck");
    testing::SeededServer locked(world);
    testing::SeededServer reference(world);
    Sessions locked_sessions;
    Sessions reference_sessions;
    for (auto [seeded, sessions] : {std::pair{&locked, &locked_sessions}, std::pair{&reference, &reference_sessions}}) {
      for (auto [slot, pilot, token] : {std::tuple{&sessions->miner, "miner", kMinerToken},
                                        std::tuple{&sessions->boss, "boss", kBossToken},
                                        std::tuple{&sessions->walker, "walker", kWalkerToken}}) {
        const auto reply = seeded->server().handle_at(*slot, request_of(testing::connect_line(pilot, token)), kNow);
        ASSERT_TRUE(reply.ok) << pilot << ": " << reply.message;
      }
    }

    sqlite3* other = brevane_testing::open_other(locked.path());
    ::testing::internal::CaptureStderr();
    c.leave(locked, locked_sessions, other);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (c.printed) {
      EXPECT_EQ(printed, *c.printed);
    }
    sqlite3_close(other);
    c.leave_at_once(reference, reference_sessions);

    const auto expect_twins = [&](const char* when) {
      SCOPED_TRACE(when);
      const std::string got = brevane_protocol::indent_json(locked.world_text());
      const std::string want = brevane_protocol::indent_json(reference.world_text());
      EXPECT_TRUE(got == want) << brevane_testing::first_difference(got, want);
      EXPECT_TRUE(locked.ledger() == reference.ledger()) << "the ledgers differ";
    };
    ::testing::internal::CaptureStderr();
    c.next(locked, locked_sessions);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed_next);
    c.next(reference, reference_sessions);
    expect_twins("after what came next");

    // The miner comes back (again, where it already has) and flies on through more ticks: its
    // end, stored once, is not stored again.
    const auto& rock = world.asteroids[0].position;
    const std::string fly_on = R"({"command":"navigate","mode":{"mode":"fly_to","position":[)" +
                               std::to_string(rock[0]) + ",5000.0," + std::to_string(rock[2]) + "]}}";
    for (auto [seeded, sessions] : {std::pair{&locked, &locked_sessions}, std::pair{&reference, &reference_sessions}}) {
      auto reply = seeded->server().handle_at(sessions->miner, request_of(testing::connect_line("miner", kMinerToken)),
                                              kLater + 1000);
      ASSERT_TRUE(reply.ok) << reply.message;
      reply = seeded->server().handle_at(sessions->miner, request_of(fly_on), kLater + 1100);
      ASSERT_TRUE(reply.ok) << reply.message;
      for (std::uint64_t at : {kLater + 1200, kLater + 1300}) EXPECT_TRUE(seeded->server().tick_at(at).ok());
    }
    const World flown = reference.world();
    const auto& flight = flown.pilots.at("miner").view.flight;
    ASSERT_TRUE(flight && flight->mode.is<brevane_protocol::NavigationMode::FlyTo>() &&
                flight->velocity != (brevane_protocol::Vec3{0.0, 0.0, 0.0}))
        << "the reference's miner does not fly on";
    expect_twins("after the miner flew on");
    EXPECT_EQ(locked.server().presence(), reference.server().presence());
  }
}

// The busy world's pilots, each logged in on a connection of its own, on `seeded`.
Sessions logged_in(testing::SeededServer& seeded) {
  Sessions sessions;
  for (auto [slot, pilot, token] : {std::tuple{&sessions.miner, "miner", kMinerToken},
                                    std::tuple{&sessions.boss, "boss", kBossToken},
                                    std::tuple{&sessions.walker, "walker", kWalkerToken}}) {
    const auto reply = seeded.server().handle_at(*slot, request_of(testing::connect_line(pilot, token)), kNow);
    EXPECT_TRUE(reply.ok) << pilot << ": " << reply.message;
  }
  return sessions;
}

World busy_world_of_sessions() {
  World world = busy_world(kNow);
  world.pilots.at("boss").token_hash = token_hash(kBossToken);
  // Left inside the furniture by an older layout: only a restart can play that one.
  world.pilots.erase("stuck");
  world.accounts.erase("stuck");
  return world;
}

// A failed command or tick says what stopped it last: another program refuses any world with the
// miner's end in it, and the boss's end is kept by a failing disk. The walker's command, which
// carries both, meets the miner's refusal first; the boss's end, stored alone, then meets the
// disk, which is what keeps both and stops the command.
TEST(PresenceTest, AFailedCommandThatCarriedKeptEndsSaysWhatStoppedItLast) {
  brevane_testing::FailingDisk disk;
  ASSERT_TRUE(disk.registered()) << "SQLite has no unix VFS to wrap";
  testing::SeededServer seeded(busy_world_of_sessions());
  Sessions sessions = logged_in(seeded);
  sqlite3* other = brevane_testing::open_other(seeded.path());
  ASSERT_EQ(sqlite3_exec(other, kRefuseTheMinersEnd, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  brevane_testing::FailingDisk::fail(seeded.path());
  ::testing::internal::CaptureStderr();
  seeded.server().disconnect_at(sessions.boss, kLeft);
  seeded.server().disconnect_at(sessions.miner, kLeft);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kDiskError + kept("boss") + kRefused + kept("miner"));
  const auto reply = seeded.run("walker", R"({"command":"snapshot"})", kLeft + 100);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "disk I/O error");
  const Status ticked = seeded.server().tick_at(kLeft + 200);
  ASSERT_FALSE(ticked.ok());
  EXPECT_EQ(ticked.error().message(), "disk I/O error");
  brevane_testing::FailingDisk::recover();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(seeded.run("walker", R"({"command":"snapshot"})", kLeft + 300).ok);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), stored("boss") + dropped("miner"));
}

// While another program refuses every write of the world, a failing command or tick with an end
// kept tries no more than one write of the world beyond its own, as one with none kept does: the
// end is not tried again while the refusal stands.
TEST(PresenceTest, WhileEveryWriteOfTheWorldIsRefusedAKeptEndIsNotTriedAgain) {
  testing::SeededServer seeded(busy_world_of_sessions());
  Sessions sessions = logged_in(seeded);
  sqlite3* other = brevane_testing::open_other(seeded.path());
  const auto judged = WritesJudgedByTheTest::add(seeded, other);
  sqlite3_close(other);
  judged->judge = [](std::string_view) { return refused("every write is refused"); };
  const auto writes_of = [&](const std::function<bool()>& fails) {
    const int before = judged->writes;
    EXPECT_TRUE(fails());
    return judged->writes - before;
  };
  const auto failing_command = [&] { return !seeded.run("walker", R"({"command":"snapshot"})", kLeft + 100).ok; };
  const auto failing_tick = [&] { return !seeded.server().tick_at(kLeft + 200).ok(); };
  const int command_alone = writes_of(failing_command);
  const int tick_alone = writes_of(failing_tick);
  ::testing::internal::CaptureStderr();
  seeded.server().disconnect_at(sessions.boss, kLeft);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kEveryWriteRefused + kept("boss"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(writes_of(failing_command), command_alone + 1);
    EXPECT_LE(writes_of(failing_tick), tick_alone + 1);
  }
}

// The stop ends the sessions still open one after another, in the order of their pilots' names,
// each seeing those after it online, as the connections' own ends would one after another: so
// also with a controller whose name sorts after its workers'. The ship it leased comes to rest,
// and the job it controls ends "Controller disconnected", exactly as when each connection ends
// in turn. Departures not yet taken in end first, in the order they came, each seeing online
// the pilots of the sessions that ended after it: a hauler that left just before its controller
// still flew for it when it left.
TEST(PresenceTest, TheStopEndsTheSessionsStillOpenOneAfterAnother) {
  World world = default_world();
  Pilot leased = fixtures::belt_pilot("amy", {world.asteroids[4].position[0], 800.0, 0.0});
  leased.view.flight->velocity = {0.0, 5.0, 0.0};
  world.pilots["amy"] = leased;
  world.fleet_links["amy"] = "zed";
  world.remote_controls["zed"] = "amy";
  add_hauling_job(world, "ann", "zed", kNow);
  world.pilots["zed"] = fixtures::docked_pilot("zed");
  const std::string token(64, 't');
  for (auto& [name, pilot] : world.pilots) pilot.token_hash = token_hash(token);
  ensure_as_running(world, kNow);
  ASSERT_TRUE(validate(world).ok()) << validate(world).error().message();

  // The workers log in before the lease and the job begin: logging in takes a ship back.
  World before = world;
  before.remote_controls.clear();
  before.resource_jobs.clear();
  struct Case {
    const char* name;
    // Whose connections ended just before the stop, in this order: the stop takes their
    // departures in first, each seeing online the pilots of those after it.
    std::vector<std::string> left;
    // Then, as the reference ends them one after another, those still open.
    std::vector<std::string> still_open;
    std::string job_message;
  };
  const Case cases[] = {
      {"every session still open", {}, {"amy", "ann", "zed"}, "Controller disconnected"},
      {"the hauler and its controller left just before", {"ann", "zed"}, {"amy"}, "Controller disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SeededServer stopped(before);
    testing::SeededServer reference(before);
    std::map<std::string, PilotSlot> stopped_sessions;
    std::map<std::string, PilotSlot> reference_sessions;
    for (auto [seeded, sessions] : {std::pair{&stopped, &stopped_sessions}, std::pair{&reference, &reference_sessions}}) {
      for (const char* pilot : {"zed", "ann", "amy"}) {
        const auto reply =
            seeded->server().handle_at((*sessions)[pilot], request_of(testing::connect_line(pilot, token)), kNow);
        ASSERT_TRUE(reply.ok) << pilot << ": " << reply.message;
      }
      seeded->store(world);
    }
    for (const std::string& pilot : c.left) leaves(stopped, stopped_sessions[pilot], kLeft);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(stopped.server().disconnect_all_at(kLeft + 100).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (const std::string& pilot : c.left) reference.server().disconnect_at(reference_sessions[pilot], kLeft);
    for (const std::string& pilot : c.still_open) {
      reference.server().disconnect_at(reference_sessions[pilot], kLeft + 100);
    }

    const World ended = stopped.world();
    const auto& flight = ended.pilots.at("amy").view.flight;
    EXPECT_TRUE(ended.remote_controls.empty() && flight->mode.is<brevane_protocol::NavigationMode::Stop>() &&
                flight->velocity == (brevane_protocol::Vec3{0.0, 0.0, 0.0}))
        << "the leased ship flies on with nobody online";
    EXPECT_EQ(ended.resource_jobs.at("ann").view.message, c.job_message);
    const std::string got = brevane_protocol::indent_json(stopped.world_text());
    const std::string want = brevane_protocol::indent_json(reference.world_text());
    EXPECT_TRUE(got == want) << brevane_testing::first_difference(got, want);
  }
}

// The waits a server's connection begins for another connection's lock, each given up at once
// so that the lock outlasts it. The connection's busy timeout is back when this ends.
class CountedWaits {
 public:
  explicit CountedWaits(Database& db) : db_(db) { sqlite3_busy_handler(db_.handle(), &CountedWaits::on_busy, this); }
  CountedWaits(const CountedWaits&) = delete;
  CountedWaits& operator=(const CountedWaits&) = delete;
  ~CountedWaits() { EXPECT_TRUE(db_.set_busy_timeout(db_.busy_timeout()).ok()); }

  int waits() const { return waits_; }

 private:
  static int on_busy(void* self, int tries) {
    if (tries == 0) ++static_cast<CountedWaits*>(self)->waits_;
    return 0;
  }

  Database& db_;
  int waits_ = 0;
};

// An end kept behind another program's lock waits for that lock once at its session's own try,
// and a command that carries it once, for its own write lock; a tick, which waits for none,
// does not wait for it either. Nothing tries a kept end again for a lock.
TEST(PresenceTest, AnEndKeptBehindALockWaitsForItOncePerTry) {
  World world = busy_world(kNow);
  world.pilots.at("boss").token_hash = token_hash(kBossToken);
  world.pilots.erase("stuck");
  world.accounts.erase("stuck");
  testing::SeededServer seeded(world);
  Sessions sessions;
  for (auto [slot, pilot, token] : {std::tuple{&sessions.miner, "miner", kMinerToken},
                                    std::tuple{&sessions.boss, "boss", kBossToken},
                                    std::tuple{&sessions.walker, "walker", kWalkerToken}}) {
    ASSERT_TRUE(seeded.server().handle_at(*slot, request_of(testing::connect_line(pilot, token)), kNow).ok) << pilot;
  }
  sqlite3* other = brevane_testing::open_other(seeded.path());
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ::testing::internal::CaptureStderr();
  {
    CountedWaits counted(seeded.server().database());
    seeded.server().disconnect_at(sessions.boss, kLeft);
    EXPECT_EQ(counted.waits(), 1) << "the session's own try";
    EXPECT_FALSE(seeded.run("walker", R"({"command":"snapshot"})", kLeft + 50).ok);
    EXPECT_EQ(counted.waits(), 2) << "a command that carried the end";
    EXPECT_FALSE(seeded.server().tick_at(kLeft + 100).ok());
    EXPECT_EQ(counted.waits(), 2) << "a tick that carried the end";
    seeded.server().disconnect_at(sessions.miner, kLeft + 150);
    EXPECT_EQ(counted.waits(), 3) << "another session's own try";
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kBothKept);
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(seeded.server().tick_at(kLater).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kBothStored);
}

// A stored world that does not read, cannot be repaired or fails validation is refused before
// anything is written: no lock file, the database byte for byte as it was.
TEST(ServerOpenTest, AnInvalidStoredWorldIsRefusedAndLeftAsItWas) {
  World out_of_balance = default_world();
  out_of_balance.belt_ore = 99999;
  // A legacy drone still to be numbered, with every identifier used up.
  World unnumbered = default_world();
  unnumbered.next_drone_id = UINT64_MAX;
  Pilot pilot = fixtures::docked_pilot("p");
  pilot.view.drone = brevane_protocol::DroneView{};
  unnumbered.pilots.emplace("p", pilot);
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"fails validation", write_world_json(out_of_balance), "asteroid reserve mismatch"},
      {"does not read", R"({"bad":1})", "stored world cannot be read"},
      {"cannot be repaired", write_world_json(unnumbered), "drone identity overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir.path() / "w.sqlite";
    {
      auto db = open_database(path.string());
      ASSERT_TRUE(db.ok());
      auto insert = db->prepare("INSERT INTO world(id,json) VALUES(1,?1)");
      ASSERT_TRUE(insert.ok());
      ASSERT_TRUE(insert->bind_text(1, c.text).ok());
      ASSERT_TRUE(insert->run().ok());
    }
    const auto before = brevane_testing::folder_contents(dir.path());
    auto server = Server::open(path.string());
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().message(), c.message);
    EXPECT_TRUE(brevane_testing::folder_contents(dir.path()) == before) << "a file changed or was made";
    EXPECT_TRUE(stored_world(path) == c.text) << brevane_testing::first_difference(stored_world(path), c.text);
  }
}

TEST(ValidateTest, GlobalInvariantsInOrder) {
  World base = default_world();
  for (const char* name : {"a", "b", "c"}) base.pilots[name] = fixtures::docked_pilot(name);
  assets::ensure_accounts(base);
  mining::ensure_modules(base);
  ASSERT_TRUE(validate(base).ok()) << validate(base).error().message();

  const struct {
    const char* what;
    void (*breaks)(World&);
    const char* message;
  } cases[] = {
      {"credits lost", [](World& w) { w.pilots["c"].view.credits = 999; }, "economic conservation invariant failed"},
      {"ore out of thin air", [](World& w) { w.pilots["a"].view.ore = 1; }, "economic conservation invariant failed"},
      {"ore moved without the belt", [](World& w) {
         w.asteroids[0].ore -= 1;
         w.pilots["a"].view.ore = 1;
       },
       "asteroid reserve mismatch"},
      {"overfull pioneer", [](World& w) { w.pilots["a"].view.ore = 1001; }, "active cargo exceeds hull capacity"},
      {"credits that would wrap 64 bits", [](World& w) {
         w.pilots["a"].view.credits = UINT64_MAX;
         w.pilots["b"].view.credits = UINT64_MAX;
         w.pilots["c"].view.credits = 3002;
       },
       "economic conservation invariant failed"},
  };
  for (const auto& c : cases) {
    World world = base;
    c.breaks(world);
    Status status = validate(world);
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.error().message(), c.message) << c.what;
  }
  // Ore in a full pioneer hold, or escrowed in an order, keeps the world valid.
  World full = base;
  full.asteroids[0].ore -= 600;
  full.asteroids[1].ore -= 400;
  full.belt_ore -= 1000;
  full.pilots["a"].view.ore = 600;
  full.orders[1] = brevane_protocol::SellOrder{1, "a", 400, 5};
  EXPECT_TRUE(validate(full).ok()) << validate(full).error().message();
}

TEST(SerializeWorldTest, RefusesANonFiniteFloat) {
  World world = default_world();
  world.pilots["a"] = fixtures::belt_pilot("a", {1.0, 2.0, 3.0});
  world.pilots["a"].view.flight->velocity[1] = std::nan("");
  auto text = serialize_world(world);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "world holds a non-finite number in member `velocity`");
  world.pilots["a"].view.flight->velocity[1] = 0.0;
  EXPECT_TRUE(serialize_world(world).ok());
}

// The server's close at the operator's stop folds the log into the database file, so that a
// copy of the file alone is a complete backup, and frees the database for the next server.
// Another program that has the database open, even inside a read of its newest state, does not
// keep the log out of the file (SQLite then leaves the -wal file beside it); one that reads an
// older state does, and so does another program folding the log itself, whose checkpoint keeps
// the close's from running at all: the close says so as SQLite does. Nothing is lost either way:
// the next open folds in what the -wal file holds. The close waits only for a reader in its way,
// not for a writer that has committed nothing, which holds no part of the log back.
TEST(ServerCloseTest, ClosingFoldsTheLogIntoTheFileUnlessAReaderOfAnOlderStateIsInTheWay) {
  enum class Other { none, open, reading_newest, reading_older, folding, writing };
  struct Case {
    const char* name;
    Other other;
    std::string not_folded;  // why the file alone lacks commits; empty when it holds them all
    bool waits;              // whether the close waits for the other program
  };
  const std::string locked = "database is locked by another connection (SQLite result code 5)";
  const Case cases[] = {
      {"the server alone", Other::none, "", false},
      {"another program has the database open", Other::open, "", false},
      {"another program reads the newest commit", Other::reading_newest, "", false},
      {"another program reads from before the newest commit", Other::reading_older, locked, true},
      {"another program folds the log, waiting for a reader of an older state", Other::folding, locked, false},
      {"another program holds the write lock, nothing written yet", Other::writing, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "w.sqlite";
    auto server = Server::open(path.string());
    ASSERT_TRUE(server.ok()) << server.error().joined();
    // Each wait for a connection in the way gives up at once: that one never lets go.
    bool waited = false;
    sqlite3_busy_handler(
        server->database().handle(),
        [](void* flag, int) {
          *static_cast<bool*>(flag) = true;
          return 0;
        },
        &waited);
    sqlite3* other = nullptr;
    if (c.other != Other::none) {
      other = brevane_testing::open_other(path);
      ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM world", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const auto begin_reading = [&] {
      ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM world", nullptr, nullptr, nullptr), SQLITE_OK);
    };
    if (c.other == Other::reading_older || c.other == Other::folding) begin_reading();
    PilotSlot session;
    auto request = brevane_protocol::read_request_json(
        R"({"command":"connect","supports_pioneer_interior":true,"protocol_version":1,"pilot":"kept"})");
    ASSERT_TRUE(request.ok());
    ASSERT_TRUE(server->handle(session, std::move(request).value()).ok);
    if (c.other == Other::reading_newest) begin_reading();
    if (c.other == Other::writing) {
      ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal"));
    std::optional<brevane_testing::WaitingFold> fold;
    if (c.other == Other::folding) fold.emplace(path);

    auto closed = server->close();
    ASSERT_TRUE(closed.ok()) << closed.error().joined();
    EXPECT_EQ(closed->ok() ? "" : closed->error().message(), c.not_folded);
    EXPECT_EQ(waited, c.waits);
    fold.reset();
    EXPECT_EQ(std::filesystem::exists(path.string() + "-wal"), c.other != Other::none);
    EXPECT_EQ(std::filesystem::exists(path.string() + "-shm"), c.other != Other::none);
    PilotSlot later;
    EXPECT_FALSE(server->handle(later, brevane_protocol::Request{brevane_protocol::Request::Snapshot{}}).ok);
    // The copy holds the last commit exactly when the close said the file does.
    EXPECT_EQ(brevane_testing::file_alone_holds_pilot(path, "kept"), c.not_folded.empty());
    if (other != nullptr) sqlite3_close(other);

    auto next = Server::open(path.string());
    ASSERT_TRUE(next.ok()) << "the ownership lock was kept: " << next.error().joined();
    EXPECT_NE(stored_world(path).find(R"("name":"kept")"), std::string::npos);
  }
}

TEST(LedgerTableTest, AppendsChainAndSurviveReopening) {
  TempDir dir;
  const auto path = dir.path() / "w.sqlite";
  std::vector<brevane_protocol::LedgerEntry> entries;
  {
    auto db = open_database(path.string());
    ASSERT_TRUE(db.ok());
    auto head = load_entries(*db, false);
    ASSERT_TRUE(head.ok());
    EXPECT_TRUE(head->empty());
    auto transaction = Transaction::begin(*db, TransactionKind::kImmediate);
    ASSERT_TRUE(transaction.ok());
    ASSERT_TRUE(append_event(*db, *head, brevane_protocol::PilotCreated{"a"}, 5000).ok());
    // A clock that went back keeps the head's time.
    ASSERT_TRUE(append_event(*db, *head, brevane_protocol::PilotCreated{"b"}, 1000).ok());
    ASSERT_TRUE(transaction->commit().ok());
    entries = *head;
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].sequence, 1u);
  EXPECT_EQ(entries[0].previous_hash, std::string(64, '0'));
  EXPECT_EQ(entries[0].timestamp_ms, 5000u);
  EXPECT_EQ(entries[1].previous_hash, entries[0].hash);
  EXPECT_EQ(entries[1].timestamp_ms, 5000u);
  auto db = open_database(path.string());
  ASSERT_TRUE(db.ok());
  auto all = load_entries(*db, true);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(*all == entries) << "the ledger read back differs from the entries appended";
  auto head = load_entries(*db, false);
  ASSERT_TRUE(head.ok());
  EXPECT_TRUE(*head == std::vector<brevane_protocol::LedgerEntry>{entries[1]}) << "the head is not the last entry";

  // A head at the largest sequence cannot be followed, and nothing is inserted.
  auto transaction = Transaction::begin(*db, TransactionKind::kImmediate);
  ASSERT_TRUE(transaction.ok());
  std::vector<brevane_protocol::LedgerEntry> at_end = {entries[1]};
  at_end[0].sequence = UINT64_MAX;
  Status overflow = append_event(*db, at_end, brevane_protocol::PilotCreated{"c"}, 6000);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message(), "ledger sequence overflow");
  std::vector<brevane_protocol::LedgerEntry> beyond_sql = {entries[1]};
  beyond_sql[0].sequence = 9223372036854775807u;
  Status too_big = append_event(*db, beyond_sql, brevane_protocol::PilotCreated{"c"}, 6000);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(), "out of range integral type conversion attempted");
  ASSERT_TRUE(transaction->commit().ok());
  EXPECT_EQ(load_entries(*db, true)->size(), 2u);
}

// A world of `pilots` pilots named p0, p1, ..., `own_orders` open orders of "p0" and
// `other_orders` of "p1", and a ledger of `entries` rows.
struct PublicWorld {
  std::size_t pilots = 2;
  std::size_t own_orders = 0;
  std::size_t other_orders = 0;
  std::size_t entries = 0;
};

void store_public_world(Server& server, const PublicWorld& shape) {
  World world = default_world();
  for (std::size_t i = 0; i < shape.pilots; ++i) {
    const std::string name = "p" + std::to_string(i);
    world.pilots[name] = fixtures::docked_pilot(name);
  }
  for (std::size_t i = 0; i < shape.own_orders + shape.other_orders; ++i) {
    const std::uint64_t id = world.next_order++;
    world.orders[id] = brevane_protocol::SellOrder{id, i < shape.own_orders ? "p0" : "p1", 1, 1};
  }
  auto text = serialize_world(world);
  ASSERT_TRUE(text.ok());
  Database& db = server.database();
  ASSERT_TRUE(fixtures::committed(db, [&] { return write_world_row(db, *text); }).ok());
  if (shape.entries > 0) {
    const std::string insert =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(shape.entries) +
        ") INSERT INTO ledger SELECT i, '{}' FROM n";
    ASSERT_TRUE(server.database().exec(insert).ok());
  }
}

TEST(PublicAdmissionTest, CapacityLimitsAndMessages) {
  const std::string export_ledger = R"({"command":"export_ledger"})";
  const std::string place_sell = R"({"command":"place_sell","units":1,"unit_price":1})";
  auto connect = [](const std::string& pilot, const std::string& token = "") {
    std::string text = R"({"command":"connect","supports_pioneer_interior":false,"protocol_version":1,"pilot":")" +
                       pilot + "\"";
    if (!token.empty()) text += R"(,"resume_token":")" + token + "\"";
    return text + "}";
  };
  struct Case {
    const char* name;
    PublicWorld world;
    std::string request;
    PilotSlot session;
    std::uint64_t cap;
    std::string expected;  // "registers", "admitted" or the refusal
  };
  const Case cases[] = {
      {"an export of 10000 entries", {.entries = 10000}, export_ledger, {}, 256, "admitted"},
      {"an export of 10001 entries", {.entries = 10001}, export_ledger, {},
       256, "ledger exceeds public export limit; request an operator export"},
      {"a sell order beside 1023 open ones", {.other_orders = 1023}, place_sell, "p0", 256, "admitted"},
      {"a sell order beside 1024 open ones, whoever asks", {.other_orders = 1024}, place_sell, std::nullopt, 256,
       "public open-order capacity reached"},
      {"a pilot's 64th order", {.own_orders = 63}, place_sell, "p0", 256, "admitted"},
      {"a pilot's 65th order", {.own_orders = 64}, place_sell, "p0", 256, "pilot open-order capacity reached"},
      {"another pilot's orders do not count", {.own_orders = 64}, place_sell, "p1", 256, "admitted"},
      {"a new pilot below the cap", {.pilots = 2}, connect("newcomer"), {}, 3, "registers"},
      {"a new pilot at the cap", {.pilots = 3}, connect("newcomer"), {}, 3,
       "public world registration capacity reached"},
      {"an existing name without a token is left to the command", {.pilots = 3}, connect("p2"), {}, 3, "admitted"},
      {"a resuming connect at the cap", {.pilots = 3}, connect("newcomer", std::string(64, 'a')), {}, 3, "admitted"},
      {"other commands", {.entries = 10001}, R"({"command":"snapshot"})", {}, 1, "admitted"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto server = Server::open((dir.path() / "w.sqlite").string());
    ASSERT_TRUE(server.ok()) << c.name;
    store_public_world(*server, c.world);
    auto request = brevane_protocol::read_request_json_text(c.request);
    ASSERT_TRUE(request.ok()) << c.name;
    auto admitted = server->check_public_request(c.session, *request, c.cap);
    const std::string got = !admitted.ok() ? admitted.error().message() : *admitted ? "registers" : "admitted";
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The check reads the kept world only while it is still the stored one: what another
// connection commits meanwhile (an operator's tool, say) is what it counts.
TEST(PublicAdmissionTest, CountsAWorldAnotherConnectionCommittedSinceTheLastCommand) {
  TempDir dir;
  const auto path = dir.path() / "w.sqlite";
  auto server = Server::open(path.string());
  ASSERT_TRUE(server.ok()) << server.error().joined();
  const Request registering = request_of(testing::connect_line("newcomer"));
  // A command keeps its world: one pilot, below the cap of two.
  PilotSlot first;
  ASSERT_TRUE(server->handle_at(first, request_of(testing::connect_line("first")), kNow).ok);
  auto admitted = server->check_public_request(std::nullopt, registering, 2);
  ASSERT_TRUE(admitted.ok()) << admitted.error().message();
  EXPECT_TRUE(*admitted);

  {
    auto other = open_database(path.string());
    ASSERT_TRUE(other.ok());
    auto world = read_world_json(*read_world_row(*other));
    ASSERT_TRUE(world.ok());
    world->pilots["second"] = fixtures::docked_pilot("second");
    ASSERT_TRUE(fixtures::committed(*other, [&] { return write_world_row(*other, write_world_json(*world)); }).ok());
  }
  auto refused = server->check_public_request(std::nullopt, registering, 2);
  ASSERT_FALSE(refused.ok()) << "the check counted the world kept from before the other commit";
  EXPECT_EQ(refused.error().message(), "public world registration capacity reached");
}

// A tick with nothing due (a docked pilot, its capacitor full) writes nothing: another reader
// of the database sees no commit, though it sees the next command's.
TEST(TickTest, AnIdleTickWritesNothing) {
  TempDir dir;
  const auto path = dir.path() / "w.sqlite";
  auto server = Server::open(path.string());
  ASSERT_TRUE(server.ok()) << server.error().joined();
  PilotSlot idle;
  ASSERT_TRUE(server->handle_at(idle, request_of(testing::connect_line("idle")), kNow).ok);
  ASSERT_TRUE(server->tick_at(kNow + 100).ok());

  sqlite3* observer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &observer), SQLITE_OK);
  const std::int64_t before = data_version(observer);
  for (std::uint64_t at = kNow + 200; at <= kNow + 1000; at += 100) ASSERT_TRUE(server->tick_at(at).ok()) << at;
  EXPECT_EQ(data_version(observer), before) << "a tick with nothing due rewrote the world";
  PilotSlot other;
  ASSERT_TRUE(server->handle_at(other, request_of(testing::connect_line("other")), kNow + 1100).ok);
  EXPECT_NE(data_version(observer), before) << "the observer does not see commits";
  sqlite3_close(observer);
}

}  // namespace
}  // namespace brevane_server
