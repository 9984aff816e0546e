/*
 * Tests remote control leases. fleet_links maps a worker to the one pilot it lets drive it, and
 * remote_controls maps a controller to the worker it is driving. validate checks every lease
 * against these. begin grants or moves a lease, while release_controller and release_worker end
 * leases and hand the ship back to its own flight. A table gives each change a setup, a command,
 * and either a refusal message (the world must stay unchanged) or a check of the result.
 */
#include "sim/remote_control.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace brevane_server {
namespace {

// "ann" flies "wil"'s ship; "bea" may also drive "wil" but holds no lease.
World lease_world() {
  World world;
  for (const char* name : {"ann", "bea", "wil", "xan"}) world.pilots[name] = fixtures::docked_pilot(name);
  // Worker to permitted controller: "wil" lets "ann" drive, "xan" lets "bea".
  world.fleet_links["wil"] = "ann";
  world.fleet_links["xan"] = "bea";
  // Controller to worker: the one lease "ann" holds.
  world.remote_controls["ann"] = "wil";
  return world;
}

TEST(RemoteControlValidate, AcceptsLeasesOfPermittedWorkers) {
  // A world with no leases at all is valid.
  EXPECT_TRUE(remote_control::validate(World{}).ok());
  World world = lease_world();
  world.remote_controls["bea"] = "xan";
  EXPECT_TRUE(remote_control::validate(world).ok());
}

TEST(RemoteControlValidate, RefusesEachBrokenLease) {
  struct Case {
    const char* name;
    const char* message;
    std::function<void(World&)> breaks;
  };
  const std::vector<Case> cases = {
      {"own ship", "invalid remote control lease", [](World& w) { w.remote_controls["bea"] = "bea"; }},
      {"second controller of one worker", "invalid remote control lease",
       // Refused as a lease before its missing permission is looked at.
       [](World& w) { w.remote_controls["bea"] = "wil"; }},
      {"worker gone", "worker pilot not found", [](World& w) { w.pilots.erase("wil"); }},
      {"permission withdrawn", "worker has not granted fleet control", [](World& w) { w.fleet_links.clear(); }},
      {"permission moved to another pilot", "worker has not granted fleet control",
       [](World& w) { w.fleet_links["wil"] = "bea"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world = lease_world();
    c.breaks(world);
    const auto status = remote_control::validate(world);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.message);
  }
}


// ---- Granting and ending leases -------------------------------------------------------------

using brevane_protocol::NavigationMode;
using brevane_protocol::NavigationTarget;
using brevane_protocol::ResourceJobPhase;
using brevane_protocol::Status;
using brevane_protocol::Vec3;

constexpr Vec3 kSpin = {0.1, 0.2, 0.3};
constexpr Vec3 kDrift = {5.0, 0.0, 0.0};

// A ship out at the station, turning and drifting under `mode`, with manual input held.
void flying(Pilot& pilot, brevane_protocol::NavigationMode mode) {
  pilot.view.location = brevane_protocol::Location::Station{};
  pilot.view.flight = brevane_protocol::FlightState{};
  pilot.view.flight->mode = std::move(mode);
  pilot.view.flight->angular_velocity = kSpin;
  pilot.view.flight->velocity = kDrift;
  pilot.controls = ControlInput{{1, 0, 0}, {0, 1, 0}, 5000};
}

// A hauling job for worker under controller, in its travel phase.
Job running_job(const std::string& worker, const std::string& controller) {
  Job job;
  job.view.controller = controller;
  job.view.id = 1;
  job.view.pilot = worker;
  job.view.target_units = 100;
  job.view.phase = ResourceJobPhase::travel_to_belt;
  job.view.message = "Travelling";
  job.home_system_id = 1;
  return job;
}

// "ann" flies "wil" by hand; "yve" also lets "ann" drive it and runs a hauling job for "bea"
// under its own flight; "xan" lets "bea" drive it.
World lending_world() {
  World world = lease_world();
  world.pilots["yve"] = fixtures::docked_pilot("yve");
  // "yve" also grants control to "ann", so "ann" may move its lease to "yve".
  world.fleet_links["yve"] = "ann";
  flying(world.pilots.at("wil"), NavigationMode::Manual{});
  flying(world.pilots.at("yve"), NavigationMode::Manual{});
  // Jobs are keyed by the worker's name; this one is controlled by "bea".
  world.resource_jobs["yve"] = running_job("yve", "bea");
  // One past the id 1 used by running_job.
  world.next_job_id = 2;
  return world;
}

// The ship flies on by itself: no input, no spin, manual flight stopped, the drift kept.
void expect_released(const World& world, const std::string& name) {
  const Pilot& pilot = world.pilots.at(name);
  EXPECT_FALSE(pilot.controls.has_value()) << name;
  EXPECT_EQ(pilot.view.flight->angular_velocity, (Vec3{0, 0, 0})) << name;
  // A manual mode ends as Stop; an autopilot mode is kept, as shown below.
  EXPECT_TRUE(pilot.view.flight->mode.is<NavigationMode::Stop>()) << name;
  EXPECT_EQ(pilot.view.flight->velocity, kDrift) << name;
}

struct LeaseChange {
  const char* name;
  std::function<void(World&)> setup;
  std::function<Status(World&)> change;
  const char* refusal;  // empty when the change succeeds
  // What a successful change leaves behind; a refused one leaves the world as it was.
  std::function<void(const World& before, const World& after)> expect;
};

void PrintTo(const LeaseChange& row, std::ostream* out) { *out << row.name; }

// Every begin runs at time 7000, the time the cancelled job is stamped with.
std::function<Status(World&)> begin(const char* controller, const char* worker) {
  return [=](World& w) { return remote_control::begin(w, controller, worker, 7000); };
}
// release_controller and release_worker return nothing, so they report ok_status to fit the
// table's Status column.
std::function<Status(World&)> release_controller(const char* controller) {
  return [=](World& w) {
    remote_control::release_controller(w, controller);
    return brevane_protocol::ok_status();
  };
}
std::function<Status(World&)> release_worker(const char* worker) {
  return [=](World& w) {
    remote_control::release_worker(w, worker);
    return brevane_protocol::ok_status();
  };
}

void unchanged(const World& before, const World& after) { EXPECT_TRUE(after == before); }
void no_setup(World&) {}

// begin checks in this order: same pilot, worker present, worker's grant, another controller's
// lease. A repeated begin on the worker already held changes nothing, not even a job on it. Moving
// a lease releases the old worker and takes over the new one.
const LeaseChange kLeaseChanges[] = {
    {"BeginOnOwnShip", no_setup, begin("ann", "ann"), "remote control requires another pilot", nullptr},
    {"BeginOnAMissingWorker", no_setup, begin("ann", "zed"), "worker pilot not found", nullptr},
    // "wil" is also leased, but the missing grant is found first.
    {"BeginWithoutTheWorkersGrant", no_setup, begin("bea", "wil"), "worker has not granted fleet control", nullptr},
    {"BeginOnAWorkerAnotherControllerHolds", [](World& w) { w.fleet_links["wil"] = "bea"; }, begin("bea", "wil"),
     "worker already has an active controller", nullptr},
    {"BeginAgainOnTheSameWorkerChangesNothing", [](World& w) { w.resource_jobs["wil"] = running_job("wil", "ann"); },
     begin("ann", "wil"), "", unchanged},
    {"BeginOnAFreeWorkerReleasesItsShipAndCancelsItsJob", [](World& w) { w.remote_controls.clear(); },
     begin("ann", "yve"), "",
     [](const World&, const World& after) {
       // "ann" now drives "yve" only, and the job "bea" ran on "yve" is cancelled and stamped at
       // 7000.
       EXPECT_EQ(after.remote_controls, (std::map<std::string, std::string>{{"ann", "yve"}}));
       expect_released(after, "yve");
       const auto& job = after.resource_jobs.at("yve").view;
       EXPECT_EQ(job.phase, ResourceJobPhase::cancelled);
       EXPECT_EQ(job.message, "Remote manual controller took over");
       EXPECT_EQ(job.updated_at_ms, 7000u);
     }},
    {"BeginOnAnotherWorkerMovesTheLease", no_setup, begin("ann", "yve"), "",
     [](const World&, const World& after) {
       EXPECT_EQ(after.remote_controls, (std::map<std::string, std::string>{{"ann", "yve"}}));
       // The worker left behind and the new one both lose their held input and spin.
       expect_released(after, "wil");
       expect_released(after, "yve");
       EXPECT_EQ(after.resource_jobs.at("yve").view.phase, ResourceJobPhase::cancelled);
     }},
    {"ReleaseAControllerWithoutALease", no_setup, release_controller("bea"), "", unchanged},
    {"ReleaseAControllerFreesItsWorker", no_setup, release_controller("ann"), "",
     [](const World&, const World& after) {
       // Ending the only lease empties the map and releases "wil".
       EXPECT_TRUE(after.remote_controls.empty());
       expect_released(after, "wil");
     }},
    {"ReleaseKeepsAnAutopilotMode",
     [](World& w) { w.pilots.at("wil").view.flight->mode = NavigationMode::Approach{NavigationTarget::Station{}}; },
     release_controller("ann"), "",
     [](const World&, const World& after) {
       // Release clears the input and spin but keeps an autopilot mode.
       const auto& flight = *after.pilots.at("wil").view.flight;
       EXPECT_TRUE(flight.mode.is<NavigationMode::Approach>());
       EXPECT_EQ(flight.angular_velocity, (Vec3{0, 0, 0}));
       EXPECT_FALSE(after.pilots.at("wil").controls.has_value());
     }},
    {"ReleaseALeaseOnAVanishedWorker", [](World& w) { w.pilots.erase("wil"); }, release_controller("ann"), "",
     [](const World&, const World& after) { EXPECT_TRUE(after.remote_controls.empty()); }},
    {"ReleaseAWorkerEndsEveryLeaseOnItOnly",
     [](World& w) {
       // Two leases on "wil" and one on "xan", so the test can show only those on "wil" end.
       w.remote_controls["bea"] = "wil";
       w.remote_controls["yve"] = "xan";
     },
     release_worker("wil"), "",
     [](const World&, const World& after) {
       // Only the lease on "xan" survives.
       EXPECT_EQ(after.remote_controls, (std::map<std::string, std::string>{{"yve", "xan"}}));
       expect_released(after, "wil");
     }},
    {"ReleaseAWorkerNobodyDrives", no_setup, release_worker("xan"), "", unchanged},
};

class RemoteControlLeases : public ::testing::TestWithParam<LeaseChange> {};

TEST_P(RemoteControlLeases, GrantOrEndAsExpected) {
  const LeaseChange& row = GetParam();
  World world = lending_world();
  row.setup(world);
  const World before = world;
  const Status status = row.change(world);
  // An empty refusal string marks a change expected to succeed.
  if (*row.refusal != '\0') {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), row.refusal);
    EXPECT_TRUE(world == before) << "the refusal changed the world";
    return;
  }
  ASSERT_TRUE(status.ok()) << status.error().message();
  // Each successful row supplies its own check of the result.
  row.expect(before, world);
}

INSTANTIATE_TEST_SUITE_P(Table, RemoteControlLeases, ::testing::ValuesIn(kLeaseChanges),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace brevane_server
