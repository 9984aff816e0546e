/*
 * Tests resource_jobs' authorize, cancel, cancel_all and validate in a world where "wrk" has
 * granted "boss" fleet control and boss runs a job through wrk. Each test builds that world with
 * job_world, changes one thing, then checks either the world afterwards or the message returned.
 * The table tests rebuild the world for every case, so a case's change never carries into the next
 * one.
 */
#include "resource_jobs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "saturating.hpp"
#include "first_difference.hpp"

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
using brevane_protocol::U64_MAX;

// The id 3 sits below the next_job_id of 4 that job_world sets, and validate refuses both 0 and
// next_job_id. stage_started_ms (1500) differs from updated_at_ms (2000), so a test can tell which
// of the two cancel moves.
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
  world.next_job_id = 4;
  return world;
}

// Turns a status into "ok" or its error text, so each table row compares one string.
std::string message_of(const brevane_protocol::Status& status) {
  return status.ok() ? std::string("ok") : status.error().message();
}

TEST(ResourceJobsAuthorize, NeedsTheWorkerAndItsGrant) {
  World world = job_world();
  world.pilots["other"] = fixtures::docked_pilot("other");
  world.fleet_links["other"] = "wrk";
  struct Case {
    const char* controller;
    const char* worker;
    const char* expected;
  };
  // "other" granted "wrk", not "boss", so boss may not drive it; "boss" granted no one, so wrk may
  // not drive boss.
  const std::vector<Case> cases = {
      {"boss", "boss", "ok"},  // one's own ship needs no link
      {"boss", "wrk", "ok"},
      {"boss", "nobody", "worker pilot not found"},
      {"nobody", "nobody", "worker pilot not found"},
      {"wrk", "boss", "worker has not granted fleet control"},
      {"boss", "other", "worker has not granted fleet control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.controller) + " -> " + c.worker);
    EXPECT_EQ(message_of(resource_jobs::authorize(world, c.controller, c.worker)), c.expected);
  }
}

TEST(ResourceJobsCancel, CatchesUpMinedUnitsFromCargoAndDeliveries) {
  struct Case {
    std::uint64_t initial, stored, mined, cargo, expected;
  };
  // The catch-up is stored + cargo − initial, and it replaces mined_units only when larger. In the
  // second row, 100 + 20 − 50 = 70, which is below 120. In the third, 0 + 100 − 500 goes below
  // zero and becomes 0.
  const std::vector<Case> cases = {
      {50, 100, 120, 350, 400},     // 100 + 350 - 50
      {50, 100, 120, 20, 120},      // the catch-up is smaller: kept
      {500, 0, 0, 100, 0},          // less aboard than at the start: floored at 0
      {0, U64_MAX, 7, 5, U64_MAX},  // the sum saturates instead of wrapping
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cargo);
    World world = job_world();
    Job& job = world.resource_jobs.at("wrk");
    job.initial_cargo = c.initial;
    job.view.stored_units = c.stored;
    job.view.mined_units = c.mined;
    world.pilots.at("wrk").view.ore = c.cargo;
    resource_jobs::cancel(world, "wrk", 9000, "Pilot disconnected");
    EXPECT_EQ(job.view.mined_units, c.expected);
  }
}

TEST(ResourceJobsCancel, EndsTheJobAndStopsTheShipInNormalSpace) {
  World world = job_world(ResourceJobPhase::mining);
  Pilot& worker = world.pilots.at("wrk");
  worker.view.location = Location::Belt{};
  // Module 0 is mid-cycle on target 12, and module 1 already stopped for its own reason. Cancel
  // must clear the first and keep "Cargo full" on the second.
  worker.view.mining_modules = {MiningModule{0, 12, 100, 200, std::nullopt},
                                MiningModule{1, std::nullopt, std::nullopt, std::nullopt, "Cargo full"}};
  // Both inputs are set: cancel must drop the flight controls but keep the walk input.
  worker.controls = ControlInput{{1, 0, 0}, {0, 1, 0}, 5000};
  worker.walk_input = WalkInput{1, 0, 0, 100};
  FlightState flight;
  // An orbit with linear and angular velocity must become Stop, with the spin zeroed and the
  // velocity (3, 4, 5) left as it is.
  flight.mode = NavigationMode::Orbit{NavigationTarget::Belt{}, 500.0};
  flight.velocity = {3, 4, 5};
  flight.angular_velocity = {0.1, 0.2, 0.3};
  worker.view.flight = flight;
  DroneView drone;
  drone.id = 8;
  drone.mode = DroneMode::Mining{12};
  drone.mining_cycle = DroneMiningCycle{100, 200};
  // Both drones must come out Returning with no mining cycle, and the empty drone mirror must be
  // refilled from the first of them.
  worker.view.drones = {drone, drone};
  worker.view.drones[1].id = 9;
  worker.view.drone = std::nullopt;  // a stale mirror is refreshed

  resource_jobs::cancel(world, "wrk", 9000, "Remote manual controller took over");

  const Job& job = world.resource_jobs.at("wrk");
  EXPECT_EQ(job.view.phase, ResourceJobPhase::cancelled);
  EXPECT_EQ(job.view.message, "Remote manual controller took over");
  EXPECT_EQ(job.view.updated_at_ms, 9000u);
  // The stage start stays at 1500 while updated_at_ms moves to 9000.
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
  EXPECT_EQ(*worker.view.drone, worker.view.drones.front());
}

TEST(ResourceJobsCancel, KeepsTheFlightModeOutsideNormalSpace) {
  World world = job_world();
  Pilot& worker = world.pilots.at("wrk");
  // In a jump, the flight must stay exactly as it was, spin included, even though the job is still
  // cancelled.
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
  // A finished job must leave the world unchanged, including the controls set here that cancelling
  // an active job would clear.
  for (ResourceJobPhase phase : {ResourceJobPhase::completed, ResourceJobPhase::blocked, ResourceJobPhase::cancelled}) {
    World world = job_world(phase);
    world.pilots.at("wrk").controls = ControlInput{};
    const World before = world;
    resource_jobs::cancel(world, "wrk", 9000, "Pilot disconnected");
    // When == fails, first_difference of the two JSON forms shows where the worlds part.
    EXPECT_TRUE(world == before) << brevane_testing::first_difference(write_world_json(world), write_world_json(before));
  }
  World world = job_world();
  const World before = world;
  // Jobs are keyed by worker, and boss is only a controller.
  resource_jobs::cancel(world, "boss", 9000, "Pilot disconnected");  // has no job of its own
  EXPECT_TRUE(world == before) << brevane_testing::first_difference(write_world_json(world), write_world_json(before));
}

TEST(ResourceJobsCancel, MarksTheJobOfAMissingWorkerWithoutCatchingUp) {
  World world = job_world();
  // With the worker gone there is no cargo to catch up from, so mined_units stays at 12 while the
  // phase still changes.
  world.pilots.erase("wrk");
  world.resource_jobs.at("wrk").view.mined_units = 12;
  resource_jobs::cancel(world, "wrk", 9000, "Server restarted");
  const Job& job = world.resource_jobs.at("wrk");
  EXPECT_EQ(job.view.phase, ResourceJobPhase::cancelled);
  EXPECT_EQ(job.view.message, "Server restarted");
  EXPECT_EQ(job.view.mined_units, 12u);
}

TEST(ResourceJobsCancelAll, CancelsEveryActiveJobOnly) {
  // wrk (depositing) and zed (undocking) are active; done, already completed, must still equal a
  // freshly made job exactly.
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
  EXPECT_TRUE(resource_jobs::validate(World{}).ok());
  EXPECT_TRUE(resource_jobs::validate(job_world()).ok());

  // A finished job may outlive the permission and the delivery limit it ran under.
  World finished = job_world(ResourceJobPhase::completed);
  // The grant is removed and the target of 2000000 is over the limit, yet a completed job still
  // passes.
  finished.fleet_links.clear();
  finished.resource_jobs.at("wrk").view.target_units = 2000000;
  EXPECT_TRUE(resource_jobs::validate(finished).ok());

  // Bounds that are allowed exactly, and sums that would not fit 64 bits.
  World edges = job_world();
  Job& job = edges.resource_jobs.at("wrk");
  // 5 launches and a target of 1000000 are the largest values accepted; 6 and 1000001 are refused
  // below. The U64_MAX amounts make initial + mined overflow, and that must not be read as storing
  // more than was gathered.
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
  auto job = [](World& w) -> Job& { return w.resource_jobs.at("wrk"); };
  // The fleet-link rows cover a link to oneself, to a missing pilot and from a missing pilot. A
  // cancelled job with target 0 is still refused, so that identity rule holds in every phase. The
  // completed row stores 1 unit when make_job gathered 0 (initial and mined both 0).
  const std::vector<Case> cases = {
      {"invalid fleet permission", [](World& w) { w.fleet_links["boss"] = "boss"; }},
      {"invalid fleet permission", [](World& w) { w.fleet_links["boss"] = "nobody"; }},
      {"invalid fleet permission", [](World& w) { w.fleet_links["nobody"] = "boss"; }},
      {"invalid resource job identity", [&](World& w) { job(w).view.pilot = "boss"; }},
      {"invalid resource job identity",
       [&](World& w) {
         // A copy of wrk's job, keyed to a pilot the world does not hold.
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
         job(w).view.phase = ResourceJobPhase::cancelled;
         job(w).view.target_units = 0;
       }},
      {"worker has not granted fleet control", [](World& w) { w.fleet_links.clear(); }},
      {"active job target exceeds delivery limit", [&](World& w) { job(w).view.target_units = 1000001; }},
      {"job stored more than gathered",
       [&](World& w) {
         job(w).initial_cargo = 50;
         job(w).view.mined_units = 100;
         // Gathered is 50 + 100 = 150, one unit below the 151 stored.
         job(w).view.stored_units = 151;
       }},
      {"job stored more than gathered",
       [&](World& w) {
         job(w).view.phase = ResourceJobPhase::completed;
         job(w).view.stored_units = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    World world = job_world();
    c.breaks(world);
    EXPECT_EQ(message_of(resource_jobs::validate(world)), c.message);
  }
}

}  // namespace
}  // namespace brevane_server
