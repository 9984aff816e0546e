/*
 * Tests the resource-job rules: who may run a job on whose ship, how a job starts, moves through
 * its phases, records deliveries and is cancelled, and which stored states count as valid. Nearly
 * every test starts from `job_world`, where "wrk" has granted control to "boss" and holds a mining
 * job. Each test changes one thing, calls one `resource_jobs` function and checks the job's view,
 * the worker's ship state or the returned status text. Refusal tests also copy the world before
 * the call and require it to be unchanged afterwards. The parameterized tables are named by their
 * rows' `name` fields, both in test names and in failure output.
 */
#include "sim/resource_jobs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "first_difference.hpp"
#include "fixtures.hpp"
#include "saturating.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::DroneMiningCycle;
using brevane_protocol::DroneMode;
using brevane_protocol::DroneView;
using brevane_protocol::FlightState;
using brevane_protocol::Location;
using brevane_protocol::MiningModule;
using brevane_protocol::NavigationMode;
using brevane_protocol::NavigationTarget;
using brevane_protocol::ResourceJobPhase;
using brevane_protocol::ShipClass;
using brevane_protocol::U64_MAX;

// The fixed values here are the baseline other tests compare against. `stage_started_ms` (1500)
// differs from `updated_at_ms` (2000), so a test can tell whether a call restarted the stall timer
// or only stamped the update time.
Job make_job(const std::string& worker, const std::string& controller, ResourceJobPhase phase) {
  Job job;
  job.view.controller = controller;
  job.view.id = 3;
  job.view.pilot = worker;
  job.view.target_units = 500;
  job.view.phase = phase;
  job.view.message = "Mining";
  job.view.started_at_ms = 1000;
  job.view.updated_at_ms = 2000;
  job.home_system_id = 1;
  job.stage_started_ms = 1500;
  return job;
}

// "wrk" lets "boss" drive its ship; "boss" runs a job through it.
World job_world(ResourceJobPhase phase = ResourceJobPhase::mining) {
  World world;
  world.pilots["boss"] = fixtures::docked_pilot("boss");
  world.pilots["wrk"] = fixtures::docked_pilot("wrk");
  world.fleet_links["wrk"] = "boss";
  world.resource_jobs["wrk"] = make_job("wrk", "boss", phase);
  // Keeps the job's id 3 below the next free id. `validate` refuses a job whose id equals
  // `next_job_id`, as one of the invariant cases shows.
  world.next_job_id = 4;
  return world;
}

std::string message_of(const brevane_protocol::Status& status) {
  // Maps success to "ok", so one `EXPECT_EQ` can compare accepted and refused calls against the
  // same column of expected text.
  return status.ok() ? std::string("ok") : status.error().message();
}

TEST(ResourceJobsAuthorize, NeedsTheWorkerAndItsGrant) {
  World world = job_world();
  world.pilots["other"] = fixtures::docked_pilot("other");
  // "other" grants control to "wrk", not to "boss". The boss → other row is refused even though
  // that pilot exists.
  world.fleet_links["other"] = "wrk";
  struct Case {
    const char* controller;
    const char* worker;
    const char* expected;
  };
  // The rows show the worker's existence is checked before the grant. "nobody" → "nobody" reports
  // the missing worker and never reaches the grant check or the controller lookup.
  const std::vector<Case> cases = {
      {"boss", "boss", "ok"},  // one's own ship needs no link
      {"boss", "wrk", "ok"},
      {"boss", "nobody", "worker pilot not found"},
      {"nobody", "nobody", "worker pilot not found"},
      {"wrk", "boss", "worker has not granted fleet control"},
      {"boss", "other", "worker has not granted fleet control"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the pair under test, since all rows run inside one test.
    SCOPED_TRACE(std::string(c.controller) + " -> " + c.worker);
    EXPECT_EQ(message_of(resource_jobs::authorize(world, c.controller, c.worker)), c.expected);
  }
}

TEST(ResourceJobsCancel, CatchesUpMinedUnitsFromCargoAndDeliveries) {
  struct Case {
    std::uint64_t initial, stored, mined, cargo, expected;
  };
  // Taken together, the rows expect the larger of `mined_units` and stored + cargo − initial. The
  // second term is floored at zero and saturates at `U64_MAX`. For example, 100 + 20 − 50 = 70 is
  // below 120, so 120 stays.
  const std::vector<Case> cases = {
      {50, 100, 120, 350, 400},     // 100 + 350 - 50
      {50, 100, 120, 20, 120},      // the catch-up is smaller: kept
      {500, 0, 0, 100, 0},          // less aboard than at the start: floored at 0
      {0, U64_MAX, 7, 5, U64_MAX},  // the sum saturates instead of wrapping
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cargo);
    // A fresh world per row, so one row's cancellation cannot leave the job already cancelled for
    // the next.
    World world = job_world();
    Job& job = world.resource_jobs.at("wrk");
    job.initial_cargo = c.initial;
    job.view.stored_units = c.stored;
    job.view.mined_units = c.mined;
    // The worker's ore at cancel time is the cargo the catch-up reads.
    world.pilots.at("wrk").view.ore = c.cargo;
    resource_jobs::cancel(world, "wrk", 9000, "Pilot disconnected");
    EXPECT_EQ(job.view.mined_units, c.expected);
  }
}

TEST(ResourceJobsCancel, EndsTheJobAndStopsTheShipInNormalSpace) {
  World world = job_world(ResourceJobPhase::mining);
  Pilot& worker = world.pilots.at("wrk");
  // A belt location counts as normal space here. The next test shows that a jumping ship keeps its
  // flight state.
  worker.view.location = Location::Belt{};
  // Module 0 is working (target 12 with cycle times), module 1 has already stopped with its own
  // reason. Only the working one is cleared and stamped with the cancel message; the stopped one
  // keeps "Cargo full".
  worker.view.mining_modules = {MiningModule{0, 12, 100, 200, std::nullopt},
                                MiningModule{1, std::nullopt, std::nullopt, std::nullopt, "Cargo full"}};
  worker.controls = ControlInput{{1, 0, 0}, {0, 1, 0}, 5000};
  // Both inputs are set so the test can show that cancel clears the flight controls but leaves the
  // walking input alone.
  worker.walk_input = WalkInput{1, 0, 0, 100};
  FlightState flight;
  // A non-stop orbit with spin and drift. Cancel must switch it to Stop and zero the spin, while
  // the linear velocity (3, 4, 5) is kept.
  flight.mode = NavigationMode::Orbit{NavigationTarget::Belt{}, 500.0};
  flight.velocity = {3, 4, 5};
  flight.angular_velocity = {0.1, 0.2, 0.3};
  worker.view.flight = flight;
  DroneView drone;
  drone.id = 8;
  drone.mode = DroneMode::Mining{12};
  drone.mining_cycle = DroneMiningCycle{100, 200};
  // Two drones, so the returning-and-no-cycle check covers every drone and not just the first.
  worker.view.drones = {drone, drone};
  worker.view.drones[1].id = 9;
  worker.view.drone = std::nullopt;  // a stale mirror is refreshed

  resource_jobs::cancel(world, "wrk", 9000, "Remote manual controller took over");

  const Job& job = world.resource_jobs.at("wrk");
  EXPECT_EQ(job.view.phase, ResourceJobPhase::cancelled);
  EXPECT_EQ(job.view.message, "Remote manual controller took over");
  EXPECT_EQ(job.view.updated_at_ms, 9000u);
  // Cancel stamps `updated_at_ms` but leaves the stall timer at its old 1500, unlike `phase` with
  // a new phase.
  EXPECT_EQ(job.stage_started_ms, 1500u);

  EXPECT_EQ(worker.view.mining_modules[0],
            (MiningModule{0, std::nullopt, std::nullopt, std::nullopt, "Remote manual controller took over"}));
  EXPECT_EQ(worker.view.mining_modules[1].stop_reason, "Cargo full");
  EXPECT_FALSE(worker.controls.has_value());
  EXPECT_TRUE(worker.walk_input.has_value());
  ASSERT_TRUE(worker.view.flight.has_value());
  EXPECT_TRUE(worker.view.flight->mode.is<NavigationMode::Stop>());
  EXPECT_EQ(worker.view.flight->angular_velocity, (brevane_protocol::Vec3{0, 0, 0}));
  EXPECT_EQ(worker.view.flight->velocity, (brevane_protocol::Vec3{3, 4, 5}));
  for (const DroneView& d : worker.view.drones) {
    EXPECT_TRUE(d.mode.is<DroneMode::Returning>());
    EXPECT_FALSE(d.mining_cycle.has_value());
  }
  ASSERT_TRUE(worker.view.drone.has_value());
  // The single-drone mirror is rebuilt from the first drone after the recall, so it matches that
  // drone's new Returning state.
  EXPECT_EQ(*worker.view.drone, worker.view.drones.front());
}

TEST(ResourceJobsCancel, KeepsTheFlightModeOutsideNormalSpace) {
  World world = job_world();
  Pilot& worker = world.pilots.at("wrk");
  // Gate travel is not normal space. The job is still cancelled, but the whole flight state,
  // including the 0.1 spin, must stay untouched.
  worker.view.location = Location::Jumping{101, 5000};
  FlightState flight;
  flight.mode = NavigationMode::Manual{};
  flight.angular_velocity = {0.1, 0, 0};
  worker.view.flight = flight;
  resource_jobs::cancel(world, "wrk", 9000, "Pilot disconnected");
  EXPECT_EQ(world.resource_jobs.at("wrk").view.phase, ResourceJobPhase::cancelled);
  EXPECT_EQ(worker.view.flight, flight);
}

TEST(ResourceJobsCancel, LeavesFinishedJobsAndMissingOnesAlone) {
  for (ResourceJobPhase phase : {ResourceJobPhase::completed, ResourceJobPhase::blocked, ResourceJobPhase::cancelled}) {
    World world = job_world(phase);
    // Controls are set so that a cancel wrongly touching the ship of a finished job would show up
    // as a difference.
    world.pilots.at("wrk").controls = ControlInput{};
    const World before = world;
    resource_jobs::cancel(world, "wrk", 9000, "Pilot disconnected");
    // On failure, prints where the two worlds' JSON first diverge instead of only reporting
    // inequality.
    EXPECT_TRUE(world == before) << brevane_testing::first_difference(write_world_json(world), write_world_json(before));
  }
  World world = job_world();
  const World before = world;
  resource_jobs::cancel(world, "boss", 9000, "Pilot disconnected");  // has no job of its own
  EXPECT_TRUE(world == before) << brevane_testing::first_difference(write_world_json(world), write_world_json(before));
}

TEST(ResourceJobsCancel, MarksTheJobOfAMissingWorkerWithoutCatchingUp) {
  World world = job_world();
  // With the worker gone there is no cargo to read. The job is still marked cancelled, but
  // `mined_units` keeps its 12.
  world.pilots.erase("wrk");
  world.resource_jobs.at("wrk").view.mined_units = 12;
  resource_jobs::cancel(world, "wrk", 9000, "Server restarted");
  const Job& job = world.resource_jobs.at("wrk");
  EXPECT_EQ(job.view.phase, ResourceJobPhase::cancelled);
  EXPECT_EQ(job.view.message, "Server restarted");
  EXPECT_EQ(job.view.mined_units, 12u);
}

TEST(ResourceJobsCancelAll, CancelsEveryActiveJobOnly) {
  // Depositing and undocking both count as active and get cancelled. The completed job must come
  // out equal to a freshly made one.
  World world = job_world(ResourceJobPhase::depositing);
  world.pilots["done"] = fixtures::docked_pilot("done");
  world.resource_jobs["done"] = make_job("done", "done", ResourceJobPhase::completed);
  world.pilots["zed"] = fixtures::docked_pilot("zed");
  world.resource_jobs["zed"] = make_job("zed", "zed", ResourceJobPhase::undocking);

  resource_jobs::cancel_all(world, 7000, "Server restarted");

  EXPECT_EQ(world.resource_jobs.at("done"), make_job("done", "done", ResourceJobPhase::completed));
  for (const char* worker : {"wrk", "zed"}) {
    const Job& job = world.resource_jobs.at(worker);
    EXPECT_EQ(job.view.phase, ResourceJobPhase::cancelled);
    EXPECT_EQ(job.view.message, "Server restarted");
    EXPECT_EQ(job.view.updated_at_ms, 7000u);
  }
}

TEST(ResourceJobsValidate, AcceptsConsistentWorlds) {
  // An empty world is valid: with no pilots, links or jobs there is nothing to check.
  EXPECT_TRUE(resource_jobs::validate(World{}).ok());
  EXPECT_TRUE(resource_jobs::validate(job_world()).ok());

  // A finished job may outlive the permission and the delivery limit it ran under.
  World finished = job_world(ResourceJobPhase::completed);
  finished.fleet_links.clear();
  finished.resource_jobs.at("wrk").view.target_units = 2000000;
  EXPECT_TRUE(resource_jobs::validate(finished).ok());

  // Bounds that are allowed exactly, and sums that would not fit 64 bits.
  World edges = job_world();
  Job& job = edges.resource_jobs.at("wrk");
  // Each value sits exactly on an accepted bound; the next step up is refused in the invariant
  // table: 6 drones, target 1000001. The `U64_MAX` values show that initial plus mined is not
  // added in a way that overflows into a refusal.
  job.drones_launched = 5;
  job.view.target_units = 1000000;
  job.view.id = 3;
  job.initial_cargo = U64_MAX;
  job.view.mined_units = U64_MAX;
  job.view.stored_units = U64_MAX;
  EXPECT_TRUE(resource_jobs::validate(edges).ok());
}

TEST(ResourceJobsValidate, RefusesEachBrokenInvariant) {
  struct Case {
    const char* message;
    std::function<void(World&)> breaks;
  };
  // Returns a reference into whichever world the case is given, so the lambdas below change that
  // world's job in place.
  auto job = [](World& w) -> Job& { return w.resource_jobs.at("wrk"); };
  const std::vector<Case> cases = {
      {"invalid fleet permission", [](World& w) { w.fleet_links["boss"] = "boss"; }},
      {"invalid fleet permission", [](World& w) { w.fleet_links["boss"] = "nobody"; }},
      {"invalid fleet permission", [](World& w) { w.fleet_links["nobody"] = "boss"; }},
      {"invalid resource job identity", [&](World& w) { job(w).view.pilot = "boss"; }},
      {"invalid resource job identity",
       [&](World& w) {
         // A copy of a valid job filed under a worker that has no pilot.
         w.resource_jobs["ghost"] = w.resource_jobs.at("wrk");
         w.resource_jobs.at("ghost").view.pilot = "ghost";
       }},
      {"invalid resource job identity", [&](World& w) { job(w).view.controller = "nobody"; }},
      {"invalid resource job identity", [&](World& w) { job(w).view.id = 0; }},
      {"invalid resource job identity", [&](World& w) { job(w).view.id = w.next_job_id; }},
      {"invalid resource job identity", [&](World& w) { job(w).view.target_units = 0; }},
      {"invalid resource job identity", [&](World& w) { job(w).drones_launched = 6; }},
      {"invalid resource job identity",
       [&](World& w) {
         // Even a finished job needs a nonzero target; only the delivery limit is waived once the
         // job is over.
         job(w).view.phase = ResourceJobPhase::cancelled;
         job(w).view.target_units = 0;
       }},
      {"worker has not granted fleet control", [](World& w) { w.fleet_links.clear(); }},
      {"active job target exceeds delivery limit", [&](World& w) { job(w).view.target_units = 1000001; }},
      {"job stored more than gathered",
       [&](World& w) {
         // Gathered is initial + mined = 150, so storing 151 is one over.
         job(w).initial_cargo = 50;
         job(w).view.mined_units = 100;
         job(w).view.stored_units = 151;
       }},
      {"job stored more than gathered",
       [&](World& w) {
         // The stored-versus-gathered check also applies to completed jobs, unlike the delivery
         // limit.
         job(w).view.phase = ResourceJobPhase::completed;
         job(w).view.stored_units = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case starts from the valid `job_world`, so the message is attributable to the single
    // break.
    World world = job_world();
    c.breaks(world);
    EXPECT_EQ(message_of(resource_jobs::validate(world)), c.message);
  }
}


// ---- Starting a job ---------------------------------------------------------------------------

struct StartRefusal {
  // `shape` prepares the world for the row, and `target_units` is passed straight to `start`.
  const char* name;
  std::function<void(World&)> shape;
  std::uint64_t target_units;
  const char* message;
};

// Lets GoogleTest print a failing row by its name rather than as raw bytes of the struct.
void PrintTo(const StartRefusal& row, std::ostream* out) { *out << row.name; }

void unchanged(World&) {}

// For example, the walking row is also mid-jump, so getting the walking message proves the avatar
// check runs before the gate-travel check. The active-job row also exhausts ids, so that message
// proves the active-job check comes first.
const StartRefusal kStartRefusals[] = {
    // The checks in their order: each row also breaks the checks after it.
    {"WorkerUnknown", [](World& w) { w.pilots.erase("wrk"); }, 0, "worker pilot not found"},
    {"WorkerWalking",
     [](World& w) {
       w.pilots.at("wrk").view.station_avatar = brevane_protocol::StationAvatar{};
       w.pilots.at("wrk").view.location = Location::Jumping{101, 5000};
     },
     0, "board your ship before starting a resource job"},
    {"WorkerJumping", [](World& w) { w.pilots.at("wrk").view.location = Location::Jumping{101, 5000}; }, 0,
     "wait for gate travel to finish before assigning a resource job"},
    {"TargetZero", unchanged, 0, "total delivery target must be 1 through 1,000,000 ore"},
    {"TargetAboveTheLimit", unchanged, 1000001, "total delivery target must be 1 through 1,000,000 ore"},
    {"ActiveJob",
     [](World& w) {
       w.resource_jobs["wrk"] = make_job("wrk", "boss", ResourceJobPhase::mining);
       // Exhausts ids too, so this row only passes if the active-job check precedes the id check.
       w.next_job_id = U64_MAX;
     },
     10, "pilot already has an active resource job"},
    {"IdentifiersExhausted", [](World& w) { w.next_job_id = U64_MAX; }, 10, "job ID exhausted"},
};

class ResourceJobsStartRefusal : public ::testing::TestWithParam<StartRefusal> {};

TEST_P(ResourceJobsStartRefusal, FailsWithItsMessageAndChangesNothing) {
  const StartRefusal& row = GetParam();
  World world = job_world();
  // Clears the preset job so that `start` sees no active job unless a row puts one back.
  world.resource_jobs.clear();
  row.shape(world);
  // Copied after shaping, so only `start` itself can make the worlds differ.
  const World before = world;
  EXPECT_EQ(message_of(resource_jobs::start(world, "wrk", "boss", row.target_units, 7000)), row.message);
  EXPECT_TRUE(world == before) << "a refused start changed the world";
}

INSTANTIATE_TEST_SUITE_P(Table, ResourceJobsStartRefusal, ::testing::ValuesIn(kStartRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

struct FirstPhase {
  const char* name;
  bool docked;
  ShipClass ship_class;
  std::uint64_t cargo;
  std::uint64_t target_units;
  ResourceJobPhase expected;
};

void PrintTo(const FirstPhase& row, std::ostream* out) { *out << row.name; }

// Docked ships undock and ships in space head for the belt, unless the cargo already covers the
// target. Then docked ships deposit and ships in space return to the station: 1500 of 1500
// returns, 999 of 1000 still mines. The full-hold row deposits with 1000 ore although the target
// is far higher.
const FirstPhase kFirstPhases[] = {
    {"DockedAndEmpty", true, ShipClass::pioneer, 0, 500, ResourceJobPhase::undocking},
    {"InSpaceAndEmpty", false, ShipClass::pioneer, 0, 500, ResourceJobPhase::travel_to_belt},
    {"DockedWithMoreThanTheTarget", true, ShipClass::hauler, 2000, 1500, ResourceJobPhase::depositing},
    {"InSpaceWithExactlyTheTarget", false, ShipClass::hauler, 1500, 1500, ResourceJobPhase::returning_to_station},
    {"DockedWithAFullHold", true, ShipClass::pioneer, 1000, 1000000, ResourceJobPhase::depositing},
    {"InSpaceOneUnitShort", false, ShipClass::pioneer, 999, 1000, ResourceJobPhase::travel_to_belt},
};

class ResourceJobsStartPhase : public ::testing::TestWithParam<FirstPhase> {};

TEST_P(ResourceJobsStartPhase, FollowsTheCargoAndWhereTheShipIs) {
  const FirstPhase& row = GetParam();
  World world = job_world();
  world.resource_jobs.clear();
  Pilot& worker = world.pilots.at("wrk");
  worker.view.ship_class = row.ship_class;
  worker.view.ore = row.cargo;
  // `docked_pilot` starts docked; placing the ship at the belt is what makes the row an in-space
  // start.
  if (!row.docked) worker.view.location = Location::Belt{};
  ASSERT_TRUE(resource_jobs::start(world, "wrk", "boss", row.target_units, 7000).ok());
  const Job& job = world.resource_jobs.at("wrk");
  EXPECT_EQ(job.view.phase, row.expected);
  // The cargo aboard at the start is recorded whatever phase is chosen, so later catch-up math can
  // subtract it.
  EXPECT_EQ(job.initial_cargo, row.cargo);
}

INSTANTIATE_TEST_SUITE_P(Table, ResourceJobsStartPhase, ::testing::ValuesIn(kFirstPhases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ResourceJobsStart, RecordsTheJobAndTakesTheShipsActivitiesAway) {
  World world = job_world(ResourceJobPhase::cancelled);  // a finished job is replaced
  // With the counter at 0, the job gets id 1 and the counter ends at 2, so id 0 is never handed
  // out.
  world.next_job_id = 0;
  Pilot& worker = world.pilots.at("wrk");
  // The system the worker is in at the start becomes the job's home system.
  worker.view.system_id = 2;
  worker.view.ore = 40;
  worker.view.location = Location::Belt{};
  worker.view.flight = FlightState{};
  worker.view.flight->mode = NavigationMode::Manual{};
  worker.view.mining_modules = {MiningModule{0, 12, 100, 200, std::nullopt}};
  worker.controls = ControlInput{{1, 0, 0}, {0, 0, 0}, 9000};

  ASSERT_TRUE(resource_jobs::start(world, "wrk", "boss", 500, 7000).ok());

  Job expected;
  // In space with 40 of 500 aboard, so the job heads for the belt. Started and updated times are
  // both the call's 7000, and mined and stored begin at 0.
  expected.view = {"boss", 1, "wrk", 500, 0, 0, std::nullopt, ResourceJobPhase::travel_to_belt,
                   "Preparing haul; existing cargo counts toward storage target", 7000, 7000};
  expected.home_system_id = 2;
  expected.stage_started_ms = 7000;
  expected.initial_cargo = 40;
  EXPECT_EQ(world.resource_jobs.at("wrk"), expected);
  EXPECT_EQ(world.next_job_id, 2u);
  // Taking over stops the working mining module with this reason, drops manual controls and puts
  // the flight into Stop.
  EXPECT_EQ(worker.view.mining_modules[0].stop_reason, "Resource job taking control");
  EXPECT_FALSE(worker.controls.has_value());
  EXPECT_TRUE(worker.view.flight->mode.is<NavigationMode::Stop>());
}

// ---- Phases and deliveries --------------------------------------------------------------------

TEST(ResourceJobsPhase, RestartsTheStallTimerOnlyWhenThePhaseChanges) {
  Job job = make_job("wrk", "boss", ResourceJobPhase::mining);
  // Same phase: message and update time change, but the stall timer keeps 1500.
  resource_jobs::phase(job, ResourceJobPhase::mining, "Still mining", 4000);
  EXPECT_EQ(job.stage_started_ms, 1500u);
  EXPECT_EQ(job.view.message, "Still mining");
  EXPECT_EQ(job.view.updated_at_ms, 4000u);
  // A new phase restarts the stall timer at the call's time.
  resource_jobs::phase(job, ResourceJobPhase::returning_to_station, "Going home", 5000);
  EXPECT_EQ(job.stage_started_ms, 5000u);
  EXPECT_EQ(job.view.phase, ResourceJobPhase::returning_to_station);
}

TEST(ResourceJobsReadyPower, NeedsACapacitorHoldingTheEnergy) {
  struct Case {
    bool present;
    std::uint64_t charge;
    bool ready;
  };
  // The required energy is 4000: exactly 4000 is ready, 3999 is not, and a missing capacitor is
  // never ready whatever its charge. Only the message changes when not ready, never the phase.
  for (const Case c : {Case{true, 4000, true}, Case{true, 3999, false}, Case{false, 9999, false}}) {
    SCOPED_TRACE(c.charge);
    Job job = make_job("wrk", "boss", ResourceJobPhase::mining);
    EXPECT_EQ(resource_jobs::ready_power(job, c.present, c.charge, 4000), c.ready);
    EXPECT_EQ(job.view.message, c.ready ? "Mining" : "Waiting for capacitor recharge");
    EXPECT_EQ(job.view.phase, ResourceJobPhase::mining);
  }
}

struct Delivery {
  const char* name;
  std::function<void(World&)> shape;
  std::uint64_t units;
  const char* outcome;  // the refusal, or the job's message afterwards
  // Defaults to completed, so only rows that continue with another haul name their phase.
  ResourceJobPhase phase = ResourceJobPhase::completed;
};

void PrintTo(const Delivery& row, std::ostream* out) { *out << row.name; }

void empty_home(World& world) {
  for (auto& asteroid : world.asteroids) {
    // System 1 is the job's `home_system_id` from `make_job`, so this leaves ore only in other
    // systems.
    if (asteroid.system_id == 1) asteroid.ore = 0;
  }
}

// With 100 of 500 stored, 400 meets the target exactly and 399 falls one short. A shortfall starts
// another haul only if the home system still has ore. Storing 1 on top of `U64_MAX` must be
// refused rather than wrap.
const Delivery kDeliveries[] = {
    {"NoJob", [](World& w) { w.resource_jobs.clear(); }, 10, "delivery job missing"},
    {"NotDepositing", [](World& w) { w.resource_jobs.at("wrk").view.phase = ResourceJobPhase::docking; }, 10,
     "job is not depositing"},
    {"TotalOverflows", [](World& w) { w.resource_jobs.at("wrk").view.stored_units = U64_MAX; }, 1,
     "job delivery total overflow"},
    {"ReachesTheTargetExactly", unchanged, 400, "Total delivery goal stored in personal station inventory"},
    {"GoesPastTheTarget", unchanged, 500, "Total delivery goal stored in personal station inventory"},
    {"ShortWithOreLeftAtHome", unchanged, 399, "Haul stored; departing for remaining delivery goal",
     ResourceJobPhase::undocking},
    {"ShortWithOreLeftOnlyElsewhere", empty_home, 399, "Available partial haul stored; local resources exhausted"},
};

class ResourceJobsRecordDelivery : public ::testing::TestWithParam<Delivery> {};

TEST_P(ResourceJobsRecordDelivery, EndsTheHaul) {
  const Delivery& row = GetParam();
  World world = job_world(ResourceJobPhase::depositing);
  // Gives the "ore left at home" decision real asteroids to inspect.
  world.asteroids = default_world().asteroids;
  Job& job = world.resource_jobs.at("wrk");
  job.view.stored_units = 100;  // of 500
  job.view.target_id = 12;
  // Set so the test can see a continuing haul reset the target and drone count, while a completed
  // job keeps them.
  job.drones_launched = 5;
  row.shape(world);
  const World before = world;

  const auto status = resource_jobs::record_delivery(world, "wrk", row.units, 8000);

  if (!status.ok()) {
    EXPECT_EQ(status.error().message(), row.outcome);
    EXPECT_TRUE(world == before) << "a refused delivery changed the world";
    return;
  }
  const Job& after = world.resource_jobs.at("wrk");
  EXPECT_EQ(after.view.message, row.outcome);
  EXPECT_EQ(after.view.phase, row.phase);
  EXPECT_EQ(after.view.stored_units, 100 + row.units);
  // Every accepted delivery restarts the stall timer, whether the job completes or undocks again.
  EXPECT_EQ(after.stage_started_ms, 8000u);
  EXPECT_EQ(after.view.updated_at_ms, 8000u);
  const bool next_haul = row.phase == ResourceJobPhase::undocking;
  EXPECT_EQ(after.view.target_id, next_haul ? std::nullopt : std::optional<std::uint64_t>(12));
  EXPECT_EQ(int{after.drones_launched}, next_haul ? 0 : 5);
}

INSTANTIATE_TEST_SUITE_P(Table, ResourceJobsRecordDelivery, ::testing::ValuesIn(kDeliveries),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace brevane_server
