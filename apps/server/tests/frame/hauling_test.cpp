// The hauling-job driver: what one pass decides for a job in each phase and world state, how
// it chooses its asteroid, what its write may change, and passes run by the server's tick on a
// stored world, where the worker's commands go through the frame like any other.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fixtures.hpp"
#include "json_writer.hpp"
#include "line_world.hpp"
#include "seeded_server.hpp"
#include "economy/assets.hpp"
#include "frame/job_driver.hpp"
#include "sim/flight.hpp"
#include "sim/resource_jobs.hpp"
#include "sim/universe.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Destination;
using brevane_protocol::DroneClass;
using brevane_protocol::DroneMode;
using brevane_protocol::DroneView;
using brevane_protocol::FlightState;
using brevane_protocol::Location;
using brevane_protocol::MiningModule;
using brevane_protocol::NavigationMode;
using brevane_protocol::NavigationTarget;
using brevane_protocol::PilotView;
using brevane_protocol::PowerState;
using brevane_protocol::Request;
using brevane_protocol::ResourceJobPhase;
using brevane_protocol::TargetLock;
using brevane_protocol::Vec3;
using testing::SeededServer;

// A fixed clock in milliseconds for the passes called directly. Rows build ages by subtracting
// from it: kNow - 300001 is one millisecond older than the oldest stage the StalledExactlyTheLimit
// row still lets advance.
constexpr std::uint64_t kNow = 50000000;
// Plain 64-character session tokens. The worker's is stored only as its token_hash, and
// HaulingDriver::connect presents the same plain strings to sign each pilot in.
const std::string kBossToken(64, 'b');
const std::string kWrkToken(64, 'w');

// `gap` metres above the surface of the asteroid with this identifier.
Vec3 above(const World& world, std::uint64_t asteroid_id, double gap) {
  // The point lies straight up the y axis from the rock's centre, so its distance to the surface
  // is exactly `gap`. For example, gap 4401 on a rock of radius r gives y = centre + r + 4401.
  const auto* rock = universe::find_asteroid(world, asteroid_id);
  return {rock->position[0], rock->position[1] + rock->radius + gap, rock->position[2]};
}

PowerState full_capacitor(std::uint64_t stamp) {
  // Charge and capacity both equal HULL_CAPACITOR_J[0], so a pass starts with a full capacitor.
  // Rows that need a shortfall lower charge_j afterwards instead of building another PowerState.
  return PowerState{HULL_CAPACITOR_J[0], HULL_CAPACITOR_J[0], HULL_REGEN_W[0], stamp, 0};
}

DroneView mining_drone(std::uint64_t id, DroneMode mode) {
  // Only id, class, hit points and mode are set. The step rows tell drones apart by id and by
  // whether their mode is Mining on the job's target, Returning or something else.
  DroneView drone;
  drone.id = id;
  drone.drone_class = DroneClass::mining;
  drone.hit_points = 100;
  drone.mode = std::move(mode);
  return drone;
}

// "boss" runs a job through "wrk", whose pioneer rests at the belt 100 m above asteroid 1, its
// capacitor full and both modules idle.
World haul_world(std::uint64_t stamp) {
  World world = default_world();
  world.pilots["boss"] = testing::seeded_pilot("boss", kBossToken);
  // 100 m above asteroid 1 is close enough that the acquiring rows need no approach command,
  // unlike the 4401 m rows.
  Pilot worker = fixtures::belt_pilot("wrk", above(world, 1, 100.0));
  worker.token_hash = token_hash(kWrkToken);
  worker.view.power = full_capacitor(stamp);
  // Both modules have an empty target_id, which is what the rows treat as idle; a row turns a
  // module on by giving it a target.
  worker.view.mining_modules = {MiningModule{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                MiningModule{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  world.pilots["wrk"] = std::move(worker);
  // The fleet link from the worker to "boss" is what lets boss start and cancel jobs on it. The
  // StartWithoutTheWorkersGrant row shows that the link does not work the other way round.
  world.fleet_links["wrk"] = "boss";
  // Job id 1 is taken by haul_job, so the next job a start command creates gets 2.
  world.next_job_id = 2;
  return world;
}

// A job of 100 units, started a second before `now`.
Job haul_job(ResourceJobPhase phase, std::uint64_t now) {
  Job job;
  job.view.controller = "boss";
  job.view.id = 1;
  job.view.pilot = "wrk";
  job.view.target_units = 100;
  job.view.phase = phase;
  // A row that expects "Earlier message" is checking that the pass kept the message, while any
  // other text means the pass wrote one.
  job.view.message = "Earlier message";
  // Both stamps lie a second before `now`, so a pass that stamps updated_at_ms shows up as a
  // change, and HaulingChoice can tell a restarted stage timer (kNow) from a kept one (kNow -
  // 1000).
  job.view.started_at_ms = now - 1000;
  job.view.updated_at_ms = now - 1000;
  job.home_system_id = 1;
  job.stage_started_ms = now - 1000;
  return job;
}

std::string text_of(const std::optional<Request>& command) {
  // Commands are compared as their JSON, so a mismatch prints two readable requests; an absent
  // command compares as the text "no command".
  return command ? brevane_protocol::to_json(*command) : std::string("no command");
}

// ---- One pass, phase by phase -------------------------------------------------------------------

struct StepCase {
  const char* name;
  ResourceJobPhase phase;
  // Applied after haul_world and haul_job build the defaults, so each row states only how its
  // world and job differ from the seeded ones.
  std::function<void(World&, Job&)> shape;
  ResourceJobPhase expected_phase;
  const char* expected_message;
  std::optional<Request> expected_command;
  // Defaults to true, so only the rows that check the offline and finished cases pass false.
  bool controller_online = true;
};

// gtest prints the row's name through this rather than a byte dump of the struct.
void PrintTo(const StepCase& row, std::ostream* out) { *out << row.name; }

Pilot& wrk(World& world) { return world.pilots.at("wrk"); }
// Dereferences the optional flight state without a check, so rows may call it only while the
// worker is undocked; NoFlightState resets the state and never calls this.
FlightState& flight_of(World& world) { return *wrk(world).view.flight; }

void as_seeded(World&, Job&) {}

// Ready to mine asteroid 1: locked, five drones launched and mining it, both modules on it.
void mining_everything(World& world, Job& job) {
  // drones_launched 5 matches the five drones 11 to 15 below. The mining rows create their cases
  // by breaking that balance: one drone fewer blocks the job, while fewer launched and fewer
  // present starts the next launch.
  job.view.target_id = 1;
  job.drones_launched = 5;
  PilotView& view = wrk(world).view;
  view.locked_asteroids = {1};
  for (std::uint64_t id = 11; id <= 15; ++id) view.drones.push_back(mining_drone(id, DroneMode::Mining{1}));
  for (auto& module : view.mining_modules) module.target_id = 1;
}

// A station location with the flight placed at the station berth. ReturnWithinDockingRange expects
// a Dock from here, and TravelWithoutWarpEnergy uses it as a point from which a warp is needed.
void far_from_the_belt(World& world, Job&) {
  wrk(world).view.location = Location::Station{};
  flight_of(world).position = flight::berth("wrk", Destination::Station{}, brevane_protocol::ShipClass::pioneer);
}

void empty_system_one(World& world, Job&) {
  // Every asteroid of system 1, the job's home_system_id, loses its ore, so the pass has nothing
  // left to choose at home.
  for (auto& asteroid : world.asteroids) {
    if (asteroid.system_id == 1) asteroid.ore = 0;
  }
}

Request navigate(NavigationMode mode) { return Request::Navigate{std::move(mode)}; }
// The approach command the acquiring rows expect when the ship is far from asteroid 1, or already
// flying.
const NavigationMode kApproachOne = NavigationMode::Approach{NavigationTarget::Asteroid{1}};

// Rows are grouped by the phase the job starts in. The first group checks conditions a pass tests
// before any phase's own work: controller presence, the finished state, the home system and the
// two time limits.
const StepCase kSteps[] = {
    // Before any phase: the controller, the home system and the time limits.
    {"ControllerOffline", ResourceJobPhase::mining, mining_everything, ResourceJobPhase::blocked,
     "Controller is offline", std::nullopt, false},
    {"FinishedJobIsLeftAlone", ResourceJobPhase::completed, as_seeded, ResourceJobPhase::completed, "Earlier message",
     std::nullopt, false},
    {"WorkerLeftTheHomeSystem", ResourceJobPhase::undocking, [](World& w, Job&) { wrk(w).view.system_id = 2; },
     ResourceJobPhase::blocked, "Worker left the assigned system", std::nullopt},
    {"StalledPastTheLimit", ResourceJobPhase::undocking, [](World&, Job& j) { j.stage_started_ms = kNow - 300001; },
     ResourceJobPhase::blocked, "Job timed out without progress; manual review required", std::nullopt},
    {"StalledExactlyTheLimit", ResourceJobPhase::undocking, [](World&, Job& j) { j.stage_started_ms = kNow - 300000; },
     ResourceJobPhase::travel_to_belt, "Departing station", Request::Undock{}},
    {"OlderThanTheJobLimitDespiteProgress", ResourceJobPhase::undocking,
     [](World& w, Job& j) {
       // Older than the job-wide limit by one millisecond. The 10 ore counts as progress, yet the
       // row still expects blocked, so gathering restarts only the stage timer and not the job's
       // age limit.
       j.view.started_at_ms = kNow - 7200001;
       wrk(w).view.ore = 10;
     },
     ResourceJobPhase::blocked, "Job timed out without progress; manual review required", std::nullopt},
    {"GatheredOreRestartsTheStallTimer", ResourceJobPhase::travel_to_belt,
     [](World& w, Job& j) {
       // 400000 ms exceeds the stage limit the stall rows check, but the 10 ore aboard is new
       // progress. The expected advance to acquiring shows that the pass restarts the stage timer
       // before testing the limit.
       j.stage_started_ms = kNow - 400000;
       wrk(w).view.ore = 10;
     },
     ResourceJobPhase::acquiring_target, "Selecting an asteroid", std::nullopt},
    {"NoFlightState", ResourceJobPhase::acquiring_target, [](World& w, Job&) { wrk(w).view.flight.reset(); },
     ResourceJobPhase::acquiring_target, "Earlier message", std::nullopt},

    {"Undocking", ResourceJobPhase::undocking, as_seeded, ResourceJobPhase::travel_to_belt, "Departing station",
     Request::Undock{}},

    {"TravelWhileDronesAreOut", ResourceJobPhase::travel_to_belt,
     [](World& w, Job&) { wrk(w).view.drones = {mining_drone(11, DroneMode::Returning{})}; },
     ResourceJobPhase::travel_to_belt, "Waiting for deployed drones to return before gathering", std::nullopt},
    {"TravelInTransit", ResourceJobPhase::travel_to_belt,
     [](World& w, Job&) { wrk(w).view.location = Location::InTransit{Destination::Belt{}, kNow + 5000}; },
     ResourceJobPhase::travel_to_belt, "Warping to local asteroid belt", std::nullopt},
    {"TravelJustInsideTheBelt", ResourceJobPhase::travel_to_belt,
     [](World& w, Job&) { flight_of(w).position = brevane_protocol::vec3_add(flight::BELT_CENTER, {9999.0, 0.0, 0.0}); },
     ResourceJobPhase::acquiring_target, "Selecting an asteroid", std::nullopt},
    {"TravelAtTheBeltsEdge", ResourceJobPhase::travel_to_belt,
     [](World& w, Job&) { flight_of(w).position = brevane_protocol::vec3_add(flight::BELT_CENTER, {10000.0, 0.0, 0.0}); },
     ResourceJobPhase::travel_to_belt, "Earlier message", Request::Warp{Destination::Belt{}}},
    {"TravelWithoutWarpEnergy", ResourceJobPhase::travel_to_belt,
     [](World& w, Job& j) {
       // At the station berth the belt needs a warp, so the capacitor check below is reached.
       far_from_the_belt(w, j);
       // One joule short of the warp reservation, so the pass waits instead of sending Warp. The
       // TakesOneStep test shows a warp takes exactly WARP_RESERVATION_J[0].
       wrk(w).view.power->charge_j = WARP_RESERVATION_J[0] - 1;
     },
     ResourceJobPhase::travel_to_belt, "Waiting for capacitor recharge", std::nullopt},

    {"AcquireWithTheHaulReady", ResourceJobPhase::acquiring_target, [](World& w, Job&) { wrk(w).view.ore = 100; },
     ResourceJobPhase::returning_to_station, "Haul ready; recovering mining drones", std::nullopt},
    {"AcquireWithNoOreLeftAtHome", ResourceJobPhase::acquiring_target, empty_system_one,
     ResourceJobPhase::returning_to_station, "No local ore remains; returning available haul", std::nullopt},
    {"AcquireFarFromTheAsteroid", ResourceJobPhase::acquiring_target,
     [](World& w, Job& j) {
       j.view.target_id = 1;
       // 4401 m from the surface counts as far, so the pass sends an approach. haul_world's 100 m
       // counts as close for the remaining acquiring rows.
       flight_of(w).position = above(w, 1, 4401.0);
     },
     ResourceJobPhase::acquiring_target, "Approaching selected asteroid", navigate(kApproachOne)},
    {"AcquireFarAndAlreadyApproachingIt", ResourceJobPhase::acquiring_target,
     [](World& w, Job& j) {
       j.view.target_id = 1;
       flight_of(w).position = above(w, 1, 4401.0);
       // Already approaching asteroid 1, so the pass only rewrites the message and sends no second
       // Navigate.
       flight_of(w).mode = kApproachOne;
     },
     ResourceJobPhase::acquiring_target, "Approaching selected asteroid", std::nullopt},
    {"AcquireCloseWhileApproachingFast", ResourceJobPhase::acquiring_target,
     [](World& w, Job&) {
       flight_of(w).mode = NavigationMode::Approach{NavigationTarget::Belt{}};
       // 10.5 m/s while close gets a braking message and no command. The next row's 10.0 m/s gets
       // a Stop, so speeds above 10 m/s are left to brake first.
       flight_of(w).velocity = {0.0, -10.5, 0.0};
     },
     ResourceJobPhase::acquiring_target, "Braking onto the mining approach", std::nullopt},
    {"AcquireCloseWhileApproachingSlowly", ResourceJobPhase::acquiring_target,
     [](World& w, Job&) {
       flight_of(w).mode = kApproachOne;
       // At 10 m/s, and not above it, the pass stops the ship outright and keeps the earlier
       // message.
       flight_of(w).velocity = {0.0, -10.0, 0.0};
     },
     ResourceJobPhase::acquiring_target, "Earlier message", navigate(NavigationMode::Stop{})},
    {"AcquireCloseAndStillDrifting", ResourceJobPhase::acquiring_target,
     [](World& w, Job&) { flight_of(w).velocity = {0.0, 0.011, 0.0}; }, ResourceJobPhase::acquiring_target,
     "Earlier message", navigate(NavigationMode::Stop{})},
    {"AcquireWithTheLockConfirmed", ResourceJobPhase::acquiring_target,
     [](World& w, Job&) {
       flight_of(w).velocity = {0.01, -0.01, 0.0};  // at rest within the threshold
       // At rest with asteroid 1 already in locked_asteroids, the job moves to mining with no
       // command. The drifting row before this one shows that 0.011 m/s along one axis is still
       // too fast and earns a Stop.
       wrk(w).view.locked_asteroids = {1};
     },
     ResourceJobPhase::mining, "Deploying mining fleet and cycling turrets", std::nullopt},
    {"AcquireWithTheLockPending", ResourceJobPhase::acquiring_target,
     [](World& w, Job&) { wrk(w).view.target_locks = {TargetLock{1, kNow - 10, kNow + 1000}}; },
     ResourceJobPhase::acquiring_target, "Acquiring confirmed asteroid lock", std::nullopt},
    {"AcquireWithoutALock", ResourceJobPhase::acquiring_target, as_seeded, ResourceJobPhase::acquiring_target,
     "Earlier message", Request::LockAsteroid{1}},
    {"AcquireWithFiveOtherLocks", ResourceJobPhase::acquiring_target,
     [](World& w, Job&) {
       // Three confirmed locks on other rocks.
       wrk(w).view.locked_asteroids = {2, 3, 4};
       // Two pending locks on two more rocks, five in all. At that count the pass frees a slot
       // with UnlockTarget instead of locking asteroid 1.
       wrk(w).view.target_locks = {TargetLock{5, kNow, kNow + 1000}, TargetLock{6, kNow, kNow + 1000}};
     },
     ResourceJobPhase::acquiring_target, "Earlier message", Request::UnlockTarget{}},

    {"MiningFleetLostADrone", ResourceJobPhase::mining,
     [](World& w, Job& j) {
       mining_everything(w, j);
       // Four drones remain while drones_launched still says 5, so the pass counts one as lost and
       // blocks the job for a person to inspect.
       wrk(w).view.drones.pop_back();
     },
     ResourceJobPhase::blocked, "Mining fleet lost a drone; inspect the fleet and restart the job", std::nullopt},
    {"MiningWithTheHaulReady", ResourceJobPhase::mining,
     [](World& w, Job& j) {
       mining_everything(w, j);
       // 100 ore aboard equals the job's target_units of 100, so the haul is ready and the drones
       // are called back.
       wrk(w).view.ore = 100;
     },
     ResourceJobPhase::returning_to_station, "Haul ready; recovering mining drones", std::nullopt},
    {"MiningWithoutATarget", ResourceJobPhase::mining,
     [](World& w, Job& j) {
       mining_everything(w, j);
       // The job lost its target but the lock and drones stay, so the pass goes back to acquiring
       // with the "replacement" wording.
       j.view.target_id.reset();
     },
     ResourceJobPhase::acquiring_target, "Selecting replacement asteroid", std::nullopt},
    {"MiningAfterTheLockWasLost", ResourceJobPhase::mining,
     [](World& w, Job& j) {
       mining_everything(w, j);
       // The only lock is on asteroid 2, so the target counts as unavailable, just as an empty one
       // does in the next row.
       wrk(w).view.locked_asteroids = {2};
     },
     ResourceJobPhase::acquiring_target, "Target depleted or unavailable; selecting another", std::nullopt},
    {"MiningADepletedTarget", ResourceJobPhase::mining,
     [](World& w, Job& j) {
       mining_everything(w, j);
       universe::find_asteroid(w, 1)->ore = 0;
     },
     ResourceJobPhase::acquiring_target, "Target depleted or unavailable; selecting another", std::nullopt},
    {"MiningLaunchesTheNextDrone", ResourceJobPhase::mining,
     [](World& w, Job& j) {
       mining_everything(w, j);
       j.drones_launched = 3;
       // resize(3) keeps drones 11 to 13. With 3 launched out of 5, the next action is a launch,
       // before any drone is assigned.
       wrk(w).view.drones.resize(3);
     },
     ResourceJobPhase::mining, "Earlier message", Request::LaunchDroneClass{DroneClass::mining}},
    {"MiningAssignsTheFirstIdleDrone", ResourceJobPhase::mining,
     [](World& w, Job& j) {
       mining_everything(w, j);
       // Drone 13 mines asteroid 7 and drone 14 holds. The expected assignment names 13, so any
       // drone not mining the target counts, and the first in list order wins.
       wrk(w).view.drones[2].mode = DroneMode::Mining{7};
       wrk(w).view.drones[3].mode = DroneMode::Hold{};
     },
     ResourceJobPhase::mining, "Earlier message", Request::AssignMiningDrone{13, 1}},
    {"MiningStartsTheFirstIdleModule", ResourceJobPhase::mining,
     [](World& w, Job& j) {
       mining_everything(w, j);
       // Module 1 mines asteroid 7, so the pass moves it onto the target with StartMining for
       // module 1 and asteroid 1.
       wrk(w).view.mining_modules[1].target_id = 7;
     },
     ResourceJobPhase::mining, "Earlier message", Request::StartMining{1, 1}},
    {"MiningWithoutModuleEnergy", ResourceJobPhase::mining,
     [](World& w, Job& j) {
       mining_everything(w, j);
       // Module 0 is idle, so the pass would start it, but the charge is one joule below one
       // mining cycle's energy, so it waits.
       wrk(w).view.mining_modules[0].target_id.reset();
       wrk(w).view.power->charge_j = HULL_MINING_ENERGY_J[0] - 1;
     },
     ResourceJobPhase::mining, "Waiting for capacitor recharge", std::nullopt},
    {"MiningWithEverythingOnTarget", ResourceJobPhase::mining, mining_everything, ResourceJobPhase::mining,
     "Mining with fixed-yield turrets and assigned drones", std::nullopt},

    {"ReturnStopsAModule", ResourceJobPhase::returning_to_station,
     [](World& w, Job&) { wrk(w).view.mining_modules[1].target_id = 1; }, ResourceJobPhase::returning_to_station,
     "Earlier message", Request::StopMining{1}},
    {"ReturnRecallsTheFirstDroneNotReturning", ResourceJobPhase::returning_to_station,
     [](World& w, Job&) {
       // Drone 11 is already returning and drone 12 is still mining, so only 12 is recalled, by
       // its id.
       wrk(w).view.drones = {mining_drone(11, DroneMode::Returning{}), mining_drone(12, DroneMode::Mining{1})};
     },
     ResourceJobPhase::returning_to_station, "Earlier message", Request::RecallDroneById{12}},
    {"ReturnWaitsForTheDrones", ResourceJobPhase::returning_to_station,
     [](World& w, Job&) { wrk(w).view.drones = {mining_drone(11, DroneMode::Returning{})}; },
     ResourceJobPhase::returning_to_station, "Waiting for all mining drones to return", std::nullopt},
    {"ReturnInTransit", ResourceJobPhase::returning_to_station,
     [](World& w, Job&) { wrk(w).view.location = Location::InTransit{Destination::Station{}, kNow + 5000}; },
     ResourceJobPhase::returning_to_station, "Warping back to starting station", std::nullopt},
    {"ReturnWithinDockingRange", ResourceJobPhase::returning_to_station, far_from_the_belt,
     ResourceJobPhase::docking, "Docking at starting station", Request::Dock{}},
    {"ReturnFromTheBelt", ResourceJobPhase::returning_to_station, as_seeded, ResourceJobPhase::returning_to_station,
     "Earlier message", Request::Warp{Destination::Station{}}},
    {"ReturnWithoutWarpEnergy", ResourceJobPhase::returning_to_station,
     [](World& w, Job&) { wrk(w).view.power.reset(); }, ResourceJobPhase::returning_to_station,
     "Waiting for capacitor recharge", std::nullopt},

    {"DockingCompleted", ResourceJobPhase::docking, [](World& w, Job&) { wrk(w).view.location = Location::Docked{}; },
     ResourceJobPhase::depositing, "Moving gathered ore into personal station storage", std::nullopt},
    {"DockingFailed", ResourceJobPhase::docking, as_seeded, ResourceJobPhase::blocked, "Docking did not complete",
     std::nullopt},

    {"DepositingAllTheCargo", ResourceJobPhase::depositing,
     [](World& w, Job& j) {
       j.view.stored_units = 0;
       wrk(w).view.location = Location::Docked{};
       // 500 aboard against a target of 100: the deposit asks for the whole hold, not the
       // remainder of the target.
       wrk(w).view.ore = 500;
     },
     ResourceJobPhase::depositing, "Earlier message", Request::DepositOre{500}},
    {"DepositingAnEmptyHold", ResourceJobPhase::depositing,
     [](World& w, Job&) { wrk(w).view.location = Location::Docked{}; }, ResourceJobPhase::blocked,
     "No ore was available to store", std::nullopt},
};

class HaulingStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(HaulingStep, ChangesTheJobAndChoosesTheWorkersCommand) {
  const StepCase& row = GetParam();
  World world = haul_world(kNow);
  Job job = haul_job(row.phase, kNow);
  row.shape(world, job);
  // The job is stored in the world and also passed by reference. The pass is expected to change
  // only the reference, which the assertions below read.
  world.resource_jobs["wrk"] = job;

  // Returns a status holding an optional command. A failed status stops the row before its phase,
  // message and command are compared.
  auto command = resource_jobs::step(world, job, row.controller_online, kNow);

  ASSERT_TRUE(command.ok()) << command.error().message();
  // Phases are compared by name so that a failure prints words instead of enum values.
  EXPECT_EQ(resource_job_phase_name(job.view.phase), resource_job_phase_name(row.expected_phase));
  EXPECT_EQ(job.view.message, row.expected_message);
  EXPECT_EQ(text_of(*command), text_of(row.expected_command));
}

INSTANTIATE_TEST_SUITE_P(Table, HaulingStep, ::testing::ValuesIn(kSteps),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HaulingStepProgress, RaisesGatheredOreAndStampsEveryPass) {
  World world = haul_world(kNow);
  Job job = haul_job(ResourceJobPhase::travel_to_belt, kNow);
  job.initial_cargo = 30;
  job.view.stored_units = 50;
  job.view.mined_units = 60;
  // Gathered ore is stored units plus the hold minus the cargo the job started with.
  wrk(world).view.ore = 45;  // 50 + 45 - 30 = 65 gathered
  // travel_to_belt at the belt's default position; the test reads only the counters, not the phase
  // the pass picks.
  ASSERT_TRUE(resource_jobs::step(world, job, true, kNow).ok());
  EXPECT_EQ(job.view.mined_units, 65u);
  EXPECT_EQ(job.view.updated_at_ms, kNow);

  // With 50 + 35 - 30 = 55, the count would fall; mined_units only rises, so a dip in the hold
  // never undoes earlier progress.
  wrk(world).view.ore = 35;  // less than before: mined stays
  ASSERT_TRUE(resource_jobs::step(world, job, true, kNow + 100).ok());
  EXPECT_EQ(job.view.mined_units, 65u);
  // updated_at_ms follows every pass even when nothing else changed.
  EXPECT_EQ(job.view.updated_at_ms, kNow + 100);
}

// ---- Choosing the asteroid -----------------------------------------------------------------------

struct Choice {
  const char* name;
  // The job's target before the pass; empty means it has none.
  std::optional<std::uint64_t> current;
  std::function<void(World&)> shape;
  // 0 stands for "not asteroid 1, but some rock of the home system": the row where the nearest
  // rock is empty has no single expected pick.
  std::uint64_t chosen;
  // Whether choosing should reset stage_started_ms. Keeping a target leaves it at kNow - 1000, and
  // a new choice sets it to kNow.
  bool restarts_stall_timer;
};

void PrintTo(const Choice& row, std::ostream* out) { *out << row.name; }

// A kept target must still hold ore and be known; otherwise the pass picks the nearest rock with
// ore from the worker's spot 100 m above asteroid 1. Moving asteroid 5 onto asteroid 1 shows that
// ties go to the first in the world's list.
const Choice kChoices[] = {
    {"NearestWithoutATarget", std::nullopt, [](World&) {}, 1, true},
    {"KeepsItsTargetWhileItHasOre", 7, [](World&) {}, 7, false},
    {"LeavesADepletedTarget", 7, [](World& w) { universe::find_asteroid(w, 7)->ore = 0; }, 1, true},
    {"LeavesATargetInAnotherSystem", 40, [](World&) {}, 1, true},
    {"LeavesAnUnknownTarget", 999, [](World&) {}, 1, true},
    {"SkipsTheNearestWhenItIsEmpty", std::nullopt, [](World& w) { universe::find_asteroid(w, 1)->ore = 0; }, 0, true},
    {"FirstInTheListAmongEquals", std::nullopt,
     [](World& w) { universe::find_asteroid(w, 5)->position = universe::find_asteroid(w, 1)->position; }, 1, true},
};

class HaulingChoice : public ::testing::TestWithParam<Choice> {};

TEST_P(HaulingChoice, PicksTheJobsAsteroid) {
  const Choice& row = GetParam();
  World world = haul_world(kNow);
  row.shape(world);
  Job job = haul_job(ResourceJobPhase::acquiring_target, kNow);
  // Set after shape, so a row's current target applies to the world as it was reshaped.
  job.view.target_id = row.current;
  ASSERT_TRUE(resource_jobs::step(world, job, true, kNow).ok());
  ASSERT_TRUE(job.view.target_id.has_value());
  if (row.chosen != 0) {
    EXPECT_EQ(*job.view.target_id, row.chosen);
  } else {
    // The nearest rock was emptied, so any other pick is accepted as long as it lies in system 1,
    // the job's home system.
    EXPECT_NE(*job.view.target_id, 1u);
    EXPECT_EQ(universe::find_asteroid(world, *job.view.target_id)->system_id, 1u);
  }
  // A new choice counts as progress and restarts the stage timer, while a kept target leaves the
  // timer alone.
  EXPECT_EQ(job.stage_started_ms, row.restarts_stall_timer ? kNow : kNow - 1000);
}

INSTANTIATE_TEST_SUITE_P(Table, HaulingChoice, ::testing::ValuesIn(kChoices),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Passes of the server's tick ---------------------------------------------------------------

class HaulingDriver : public ::testing::Test {
 protected:
  // The world with `job` stored, and "boss" online on `boss_` unless `online` is false.
  SeededServer& serve(World world, const std::optional<Job>& job, bool online = true) {
    // The job goes into the world before the server is seeded, so it is part of the first stored
    // state the ticks read.
    if (job) world.resource_jobs["wrk"] = *job;
    // emplace replaces any server from an earlier call, which lets a single test build one server
    // per case.
    seeded_.emplace(world);
    // Only after seeding can a session connect, since connect goes through seeded_'s server.
    if (online) connect(boss_, "boss", kBossToken);
    return *seeded_;
  }
  void connect(PilotSlot& session, const std::string& name, const std::string& token) {
    // The connect line is built by the shared helper and parsed like a client's request, then
    // handled at now_ on the given session slot.
    auto request = brevane_protocol::read_request_json(testing::connect_line(name, token));
    ASSERT_TRUE(request.ok());
    const auto reply = seeded_->server().handle_at(session, std::move(request).value(), now_);
    EXPECT_TRUE(reply.ok) << reply.message;
  }
  // The worker docked with 30 ore in its hold and 70 already stored here: a deposit's start.
  World docked_with_a_haul() const {
    World world = haul_world(now_ - 1000);
    // The 100 taken here match the 30 left aboard plus the 70 already stored, the same split that
    // HaulingEndedTick's history records as 100 mined and 70 deposited.
    testing::take_from_belt(world, 100);
    wrk(world).view.location = Location::Docked{};
    // Docked ships in these tests carry no flight state.
    wrk(world).view.flight.reset();
    wrk(world).view.ore = 30;
    // Accounts must exist before accounts.at is used below.
    assets::ensure_accounts(world);
    // Storage entry 1 is the one every deposit test reads back: 70 before the deposit and 100
    // after.
    world.accounts.at("wrk").storage[1] = 70;
    return world;
  }
  // Both readers copy the server's current world, so each call sees what the last tick or command
  // stored.
  Job stored_job() { return seeded_->world().resource_jobs.at("wrk"); }
  PilotView stored_worker() { return seeded_->world().pilots.at("wrk").view; }

  // Taken from the wall clock with a second added. Worlds are stamped at now_ - 1000, and every
  // tick_at or handle_at runs at now_ or later.
  const std::uint64_t now_ = now_ms() + 1000;
  std::optional<SeededServer> seeded_;
  PilotSlot boss_;
};

TEST_F(HaulingDriver, TakesOneStepPerTickThroughTheWorkersOwnCommands) {
  World world = haul_world(now_ - 1000);
  wrk(world).view.location = Location::Docked{};
  wrk(world).view.flight.reset();
  SeededServer& seeded = serve(world, haul_job(ResourceJobPhase::undocking, now_));

  // First tick: the undocking pass sends Undock through the frame, and the worker is at the
  // station with the phase advanced.
  ASSERT_TRUE(seeded.server().tick_at(now_).ok());
  EXPECT_TRUE(stored_worker().location.is<Location::Station>());
  EXPECT_EQ(stored_job().view.phase, ResourceJobPhase::travel_to_belt);
  EXPECT_EQ(stored_job().view.message, "Departing station");

  // Second tick: the warp leaves the charge lower by exactly the warp reservation. The message
  // stays, as the TravelAtTheBeltsEdge row expects of a pass that only warps.
  ASSERT_TRUE(seeded.server().tick_at(now_ + 100).ok());
  EXPECT_TRUE(stored_worker().location.is<Location::InTransit>());
  EXPECT_EQ(stored_worker().power->charge_j, HULL_CAPACITOR_J[0] - WARP_RESERVATION_J[0]);
  EXPECT_EQ(stored_job().view.message, "Departing station");

  // Third tick: in transit, the pass writes the warp message and stamps the tick's time.
  ASSERT_TRUE(seeded.server().tick_at(now_ + 200).ok());
  EXPECT_EQ(stored_job().view.message, "Warping to local asteroid belt");
  EXPECT_EQ(stored_job().view.updated_at_ms, now_ + 200);
}

TEST_F(HaulingDriver, ARefusedCommandBlocksTheJobAndStopsTheShip) {
  World world = haul_world(now_ - 1000);
  // 30 taken from the belt match the 30 in the hold, so the world's totals stay consistent.
  testing::take_from_belt(world, 30);
  wrk(world).view.ore = 30;
  wrk(world).view.locked_asteroids = {1};
  // Module 0 is mid-cycle on asteroid 1: started a second ago and due in five. The fields are
  // index, target, cycle start, due time and stop reason, as at the expected stop further below.
  wrk(world).view.mining_modules[0] = MiningModule{0, 1, now_ - 1000, now_ + 5000, std::nullopt};
  // Depositing while still at the belt: the frame refuses the DepositOre as it would any client's.
  SeededServer& seeded = serve(world, haul_job(ResourceJobPhase::depositing, now_));

  ASSERT_TRUE(seeded.server().tick_at(now_).ok());

  const Job job = stored_job();
  EXPECT_EQ(job.view.phase, ResourceJobPhase::blocked);
  // The refusal's text is carried into the job message after "Command rejected: ".
  EXPECT_EQ(job.view.message, "Command rejected: storage transfer requires docking");
  const PilotView worker = stored_worker();
  EXPECT_EQ(worker.ore, 30u);
  EXPECT_FALSE(worker.mining_modules[0].target_id.has_value());
  // The block runs the same stop as write_progress: the mining module loses its target and records
  // the reason.
  EXPECT_EQ(worker.mining_modules[0].stop_reason, "Resource job blocked");
  // The refused deposit wrote no ledger row.
  EXPECT_TRUE(seeded.ledger().empty());

  // A blocked job stays as it is.
  ASSERT_TRUE(seeded.server().tick_at(now_ + 100).ok());
  // Compared as a whole, so even updated_at_ms must not move on the second tick.
  EXPECT_EQ(stored_job(), job);
}

TEST_F(HaulingDriver, AnOfflineControllerBlocksTheJobAndEndsItsMining) {
  World world = haul_world(now_ - 1000);
  wrk(world).view.locked_asteroids = {1};
  wrk(world).view.mining_modules[0] = MiningModule{0, 1, now_ - 1000, now_ + 5000, std::nullopt};
  Job job = haul_job(ResourceJobPhase::mining, now_);
  job.view.target_id = 1;
  // Served with online false, so "boss" never connects before the tick.
  SeededServer& seeded = serve(world, job, false);

  ASSERT_TRUE(seeded.server().tick_at(now_).ok());

  EXPECT_EQ(stored_job().view.phase, ResourceJobPhase::blocked);
  EXPECT_EQ(stored_job().view.message, "Controller is offline");
  // The stop reason is the block's message, not the generic text the refused-command test shows.
  EXPECT_EQ(stored_worker().mining_modules[0].stop_reason, "Controller is offline");
}

TEST_F(HaulingDriver, ASuccessfulLaunchCountsTowardTheHaulsDrones) {
  World world = haul_world(now_ - 1000);
  wrk(world).view.locked_asteroids = {1};
  Job job = haul_job(ResourceJobPhase::mining, now_);
  job.view.target_id = 1;
  SeededServer& seeded = serve(world, job);

  // The mining pass with no drones out and a lock on its target sends one LaunchDroneClass.
  ASSERT_TRUE(seeded.server().tick_at(now_).ok());

  // Widened to int so that a failure prints a number, whatever the counter's own type.
  EXPECT_EQ(int{stored_job().drones_launched}, 1);
  ASSERT_EQ(stored_worker().drones.size(), 1u);
  EXPECT_EQ(stored_worker().drones[0].drone_class, DroneClass::mining);
}

struct Deposit {
  const char* name;
  // The job's delivery goal; against 70 stored plus 30 deposited, it decides whether the job
  // completes or goes out again.
  std::uint64_t target_units;
  std::uint64_t stored_before;
  ResourceJobPhase phase;
  const char* message;
};

void PrintTo(const Deposit& row, std::ostream* out) { *out << row.name; }

// 70 + 30 = 100 meets a target of 100 and completes the job; against 200 it falls 100 short, so
// the job undocks again.
const Deposit kDeposits[] = {
    {"ReachesTheTarget", 100, 70, ResourceJobPhase::completed,
     "Total delivery goal stored in personal station inventory"},
    {"FallsShortAndGoesBackOut", 200, 70, ResourceJobPhase::undocking,
     "Haul stored; departing for remaining delivery goal"},
};

class HaulingDeposit : public HaulingDriver, public ::testing::WithParamInterface<Deposit> {};

TEST_P(HaulingDeposit, IsBookedAsTheJobsDeliveryInTheSameTransaction) {
  const Deposit& row = GetParam();
  Job job = haul_job(ResourceJobPhase::depositing, now_);
  job.view.target_units = row.target_units;
  job.view.stored_units = row.stored_before;
  // Mined equals stored, which keeps the job valid, since write_progress refuses a job whose
  // stored_units exceed mined_units.
  job.view.mined_units = row.stored_before;
  job.drones_launched = 5;
  SeededServer& seeded = serve(docked_with_a_haul(), job);

  ASSERT_TRUE(seeded.server().tick_at(now_).ok());

  const Job after = stored_job();
  EXPECT_EQ(after.view.phase, row.phase);
  EXPECT_EQ(after.view.message, row.message);
  // Both counters grow by the 30 aboard. Storage, the hold and a single ledger row must agree with
  // that in the same tick.
  EXPECT_EQ(after.view.stored_units, row.stored_before + 30);
  EXPECT_EQ(after.view.mined_units, row.stored_before + 30);
  EXPECT_EQ(seeded.world().accounts.at("wrk").storage.at(1), 100u);
  EXPECT_EQ(stored_worker().ore, 0u);
  const auto ledger = seeded.ledger();
  // serve seeds no history, so the tick's deposit is the only row.
  ASSERT_EQ(ledger.size(), 1u);
  const auto* deposit = std::get_if<brevane_protocol::PersonalOreDeposited>(&ledger.back().event);
  ASSERT_NE(deposit, nullptr);
  EXPECT_EQ(deposit->pilot, "wrk");
  EXPECT_EQ(deposit->units, 30u);
}

INSTANTIATE_TEST_SUITE_P(Table, HaulingDeposit, ::testing::ValuesIn(kDeposits),
                         [](const auto& row) { return std::string(row.param.name); });

// Refuses the release of a nested command's savepoint, a fault that no client can cause.
int refuse_release(void*, int action, const char* operation, const char*, const char*, const char*) {
  // The authorizer sees savepoint actions with "BEGIN", "RELEASE" or "ROLLBACK" as the operation.
  // Only RELEASE is refused, so savepoints still open and still roll back.
  const bool release = action == SQLITE_SAVEPOINT && operation != nullptr && std::string_view(operation) == "RELEASE";
  return release ? SQLITE_DENY : SQLITE_OK;
}

// Committed, the tick would keep the deposit's ledger row while the world went back to before
// the deposit: the verifier would then find ore deposited that no hold ever gave up.
TEST_F(HaulingDriver, ADepositWhoseSavepointCannotBeReleasedRollsTheWholeTickBack) {
  Job job = haul_job(ResourceJobPhase::depositing, now_);
  job.view.target_units = 200;
  job.view.stored_units = 70;
  job.view.mined_units = 70;
  SeededServer& seeded = serve(docked_with_a_haul(), job);
  // The stored world's text before the failing tick, compared whole afterwards.
  const std::string before = seeded.world_text();

  sqlite3* db = seeded.server().database().handle();
  // The authorizer is installed just around this tick and removed before the assertions, so the
  // retry and the reads run without it.
  sqlite3_set_authorizer(db, refuse_release, nullptr);
  const auto ticked = seeded.server().tick_at(now_);
  sqlite3_set_authorizer(db, nullptr, nullptr);

  ASSERT_FALSE(ticked.ok());
  // "not authorized" is SQLite's text for a statement denied by an authorizer, passed up unchanged
  // as the tick's error.
  EXPECT_EQ(ticked.error().message(), "not authorized");
  EXPECT_TRUE(seeded.ledger().empty()) << "the deposit's row was committed";
  EXPECT_TRUE(seeded.world_text() == before) << "the tick stored a world";

  // The next tick, without the fault, books the deposit with its row.
  ASSERT_TRUE(seeded.server().tick_at(now_ + 100).ok());
  // The retry books the deposit once: 70 + 30 stored, storage 100, an empty hold and one ledger
  // row.
  EXPECT_EQ(stored_job().view.stored_units, 100u);
  EXPECT_EQ(seeded.world().accounts.at("wrk").storage.at(1), 100u);
  EXPECT_EQ(stored_worker().ore, 0u);
  ASSERT_EQ(seeded.ledger().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<brevane_protocol::PersonalOreDeposited>(seeded.ledger().back().event));
}

// Interrupts, from inside SQLite, the `nth` insert of a deposit's ledger row (a progress handler
// that stops the statement). An interrupted write rolls the whole transaction back, as an I/O
// error or a full disk may, before the tick or the job can know.
class DepositInterrupt {
 public:
  // The statement trace and the progress handler share this object as context, so it must outlive
  // the ticks run while they are set.
  DepositInterrupt(sqlite3* db, int nth) : db_(db), left_(nth) {
    // SQLITE_TRACE_STMT calls traced as each statement starts, before it steps, which is when the
    // countdown decides whether to arm.
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, traced, this);
    // A period of 1 has SQLite call progress at the smallest interval it offers, so an armed fault
    // fires inside the statement that armed it.
    sqlite3_progress_handler(db_, 1, progress, this);
  }
  DepositInterrupt(const DepositInterrupt&) = delete;
  DepositInterrupt& operator=(const DepositInterrupt&) = delete;
  // Unsets both hooks, so the fault's scope bounds the interruption and the next tick runs clean.
  ~DepositInterrupt() {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }

  int interrupted() const { return interrupted_; }

 private:
  // Counts down on each statement that inserts a deposit row into the ledger and arms only when
  // the count reaches zero. With nth 2, the first insert leaves 1 and stays unarmed, the second
  // reaches 0 and arms, and a third would go to -1 and disarm.
  static int traced(unsigned, void* self, void* statement, void*) {
    auto& fault = *static_cast<DepositInterrupt*>(self);
    // The expanded SQL is allocated by SQLite and freed below. A null result is read as empty text
    // and matches nothing.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    const std::string_view text = sql != nullptr ? sql : "";
    if (text.starts_with("INSERT INTO ledger") && text.find("personal_ore_deposited") != std::string_view::npos) {
      fault.armed_ = --fault.left_ == 0;
    }
    sqlite3_free(sql);
    return 0;
  }
  // Returning nonzero makes SQLite stop the running statement with SQLITE_INTERRUPT. Disarming
  // first limits the fault to that one statement.
  static int progress(void* self) {
    auto& fault = *static_cast<DepositInterrupt*>(self);
    if (!fault.armed_) return 0;
    fault.armed_ = false;
    ++fault.interrupted_;
    return 1;
  }

  sqlite3* db_;
  int left_;
  bool armed_ = false;
  // The test checks that this is exactly 1, so a tick that never reached the nth deposit fails
  // loudly instead of passing vacuously.
  int interrupted_ = 0;
};

struct EndedTick {
  const char* name;
  std::vector<std::string> workers;  // each docked with a haul of 30 to deposit
  bool miner;                        // "bob" is paid a mining cycle in the same tick
  int interrupted;                   // the deposit whose ledger insert SQLite interrupts
};

void PrintTo(const EndedTick& row, std::ostream* out) { *out << row.name; }

// Each row interrupts a deposit, alone or at different positions among the tick's other ledger
// writes, including a tick that also pays bob's mining cycle.
const EndedTick kEndedTicks[] = {
    {"ADepositInATickThatPaysAnotherPilotsMining", {"wrk"}, true, 1},
    {"TheSecondOfTwoDeposits", {"ada", "wrk"}, false, 2},
    {"TheFirstOfTwoDeposits", {"ada", "wrk"}, false, 1},
    {"ADepositAloneInItsTick", {"wrk"}, false, 1},
};

class HaulingEndedTick : public HaulingDriver, public ::testing::WithParamInterface<EndedTick> {
 protected:
  // "boss" runs a job for each worker: docked with 30 ore aboard, 70 stored before, 200 to
  // deliver; "bob" mines asteroid 1 with a cycle due at now + 50. The ledger holds the history
  // of it all, so that the verifier replays it.
  SeededServer& seed(const EndedTick& row) {
    // The world is built from scratch, not from haul_world, so every worker, storage entry and
    // mined unit can be matched by a ledger event below.
    World world = default_world();
    std::vector<brevane_protocol::EconomicEvent> history;
    world.pilots["boss"] = testing::seeded_pilot("boss", kBossToken);
    history.push_back(brevane_protocol::PilotCreated{"boss"});
    std::uint64_t id = 0;
    for (const std::string& name : row.workers) {
      // The third argument gives each worker the 30 aboard that the row's field describes.
      world.pilots[name] = testing::seeded_pilot(name, kWrkToken, 30);
      world.fleet_links[name] = "boss";
      // 100 per worker leave the belt: 70 already stored plus 30 aboard, the same amounts the
      // events below record.
      testing::take_from_belt(world, 100);
      assets::ensure_accounts(world);
      world.accounts.at(name).storage[1] = 70;
      Job job = haul_job(ResourceJobPhase::depositing, now_);
      // Ids run 1, 2 and so on in the order of the row's workers, and next_job_id follows the
      // last.
      job.view.id = ++id;
      job.view.pilot = name;
      job.view.target_units = 200;
      job.view.stored_units = 70;
      job.view.mined_units = 70;
      job.drones_launched = 5;
      world.resource_jobs[name] = job;
      history.push_back(brevane_protocol::PilotCreated{name});
      // Mined 100 and deposited 70 leave 30 aboard, so the verifier's replay of the seeded history
      // matches the seeded world.
      history.push_back(brevane_protocol::OreMined{name, 100});
      history.push_back(brevane_protocol::PersonalOreDeposited{name, 1, 70});
    }
    world.next_job_id = id + 1;
    if (row.miner) {
      Pilot bob = fixtures::belt_pilot("bob", above(world, 1, 100.0));
      bob.token_hash = token_hash(std::string(64, 'o'));
      bob.view.power = full_capacitor(now_ - 1000);
      bob.view.locked_asteroids = {1};
      // Module 0's cycle started one full cycle length before it is due at now_ + 50, so both the
      // tick at now_ + 100 and its retry fall after it.
      const std::uint64_t due = now_ + 50;
      bob.view.mining_modules = {MiningModule{0, 1, due - HULL_CYCLE_MS[0], due, std::nullopt},
                                 MiningModule{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
      world.pilots["bob"] = std::move(bob);
      history.push_back(brevane_protocol::PilotCreated{"bob"});
    }
    // The jobs are already in `world`, so no job is passed. "boss" connects only after the history
    // is written, below.
    SeededServer& seeded = serve(world, std::nullopt, false);
    Database& db = seeded.server().database();
    std::vector<brevane_protocol::LedgerEntry> entries;
    // The whole history is appended in one committed transaction, before any tick, with the events
    // in the order they were pushed.
    const auto appended = fixtures::committed(db, [&]() -> brevane_protocol::Status {
      for (auto& event : history) BREVANE_TRY(append_event(db, entries, std::move(event), 1));
      return brevane_protocol::ok_status();
    });
    EXPECT_TRUE(appended.ok()) << appended.error().joined();
    // Connecting now puts the controller online for the ticks; an offline one would block every
    // job instead of depositing.
    connect(boss_, "boss", kBossToken);
    return seeded;
  }

  // What the real verifier says of the ledger exported at `now`: empty when it verifies.
  std::string verifier_complaint(std::uint64_t now) {
    // The export goes through the controller's session like a client's request. A refusal or a
    // missing ledger is returned as the complaint.
    const auto exported = seeded_->server().handle_at(boss_, Request::ExportLedger{}, now);
    if (!exported.ok || !exported.ledger) return "export refused: " + exported.message;
    brevane_testing::TempDir dir;
    const auto file = dir.path() / "export.json";
    std::ofstream(file) << brevane_protocol::to_json(*exported.ledger);
    // The verifier runs on the exported file in a temporary directory; its exit code decides, and
    // its error text becomes the complaint.
    brevane_testing::Process verifier(BREVANE_VERIFIER_BINARY, {"--file", file.string()}, dir.path(), "verifier");
    const auto verified = verifier.wait();
    return verified.exit_code == 0 ? "" : verified.err;
  }
};

// SQLite rolls the tick's whole transaction back at a deposit's ledger insert: the tick fails
// and leaves no trace, neither the rows of its earlier steps nor a world written after, and the
// next tick books every deposit, so that the ledger and the world agree after every tick.
TEST_P(HaulingEndedTick, LeavesNoTraceAndTheNextTickBooksTheDeposits) {
  const EndedTick& row = GetParam();
  SeededServer& seeded = seed(row);
  // Snapshot of every stored row, read from the database file, compared whole after the failed
  // tick.
  const auto before = testing::read_stored_rows(seeded.path());
  // The seeded events number this many, and the later loop skips entries with a sequence up to
  // this count as history.
  const std::size_t history = before.ledger.size();

  {
    // Scoped so that the hooks are gone before the retry tick.
    DepositInterrupt fault(seeded.server().database().handle(), row.interrupted);
    const Status ticked = seeded.server().tick_at(now_ + 100);
    // Checked before the status, so a tick that failed for another reason is not counted as the
    // interruption.
    ASSERT_EQ(fault.interrupted(), 1) << "no deposit was interrupted";
    ASSERT_FALSE(ticked.ok());
    EXPECT_EQ(ticked.error().message(), "interrupted");
  }
  // No row of the tick's earlier steps, deposits or bob's payment, survives the rollback, and no
  // world was written after it.
  EXPECT_TRUE(testing::read_stored_rows(seeded.path()) == before) << "the failed tick left a trace";
  // The ledger as it stands after the failure still verifies against the stored world.
  EXPECT_EQ(verifier_complaint(now_ + 100), "");

  // The retry at now_ + 200 has to book every deposit and, in the miner row, bob's cycle.
  ASSERT_TRUE(seeded.server().tick_at(now_ + 200).ok());
  const World after = seeded.world();
  for (const std::string& name : row.workers) {
    SCOPED_TRACE(name);
    // 70 stored before plus the 30 aboard, for each worker.
    EXPECT_EQ(after.resource_jobs.at(name).view.stored_units, 100u);
    EXPECT_EQ(after.accounts.at(name).storage.at(1), 100u);
    EXPECT_EQ(after.pilots.at(name).view.ore, 0u);
  }
  std::size_t deposits = 0;
  std::uint64_t bob_mined = 0;
  for (const auto& entry : seeded.ledger()) {
    if (entry.sequence <= history) continue;
    if (std::holds_alternative<brevane_protocol::PersonalOreDeposited>(entry.event)) ++deposits;
    // Only bob mines after the seeded history, so every new OreMined row counts toward his total.
    if (const auto* mined = std::get_if<brevane_protocol::OreMined>(&entry.event)) bob_mined += mined->units;
  }
  EXPECT_EQ(deposits, row.workers.size());
  if (row.miner) {
    EXPECT_GT(bob_mined, 0u);
    // The new OreMined rows account for bob's hold exactly, so his payment was booked once.
    EXPECT_EQ(bob_mined, after.pilots.at("bob").view.ore);
  }
  // The ledger verifies again after the retry, so the ledger and the world agree once the deposits
  // are booked.
  EXPECT_EQ(verifier_complaint(now_ + 300), "");
}

INSTANTIATE_TEST_SUITE_P(Table, HaulingEndedTick, ::testing::ValuesIn(kEndedTicks),
                         [](const auto& row) { return std::string(row.param.name); });

// A job's deposit that the job cannot book must not move the ore either: the whole command
// rolls back, so storage, cargo and ledger never hold a delivery the job does not count.
TEST_F(HaulingDriver, ANestedDepositTheJobCannotBookStoresNothing) {
  struct Case {
    const char* name;
    std::optional<ResourceJobPhase> phase;
    const char* message;
  };
  // The two ways a job's deposit cannot be booked: the worker's job is in another phase, or it has
  // no job at all.
  const Case cases[] = {
      {"job docking", ResourceJobPhase::docking, "job is not depositing"},
      {"no job", std::nullopt, "delivery job missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world = haul_world(now_ - 1000);
    // 30 from the belt match the 30 in the hold, so only the refused deposit could break the
    // balance.
    testing::take_from_belt(world, 30);
    wrk(world).view.location = Location::Docked{};
    wrk(world).view.flight.reset();
    wrk(world).view.ore = 30;
    std::optional<Job> job;
    if (c.phase) job = haul_job(*c.phase, now_);
    // No session connects. The deposit is executed directly on the worker's slot.
    SeededServer& seeded = serve(world, job, false);
    const std::string before = seeded.world_text();

    PilotSlot worker = std::string("wrk");
    // The trailing true runs the deposit as the nested command a job pass issues. The worker is
    // docked, so the refusal can come only from the job check.
    const auto deposited = seeded.server().execute(worker, Request::DepositOre{30}, now_, true);

    ASSERT_FALSE(deposited.ok());
    EXPECT_EQ(deposited.error().message(), c.message);
    // The refusal rolled back the whole command: storage, hold and ledger are as they were.
    EXPECT_TRUE(seeded.world_text() == before) << "the refused deposit changed the stored world";
    EXPECT_TRUE(seeded.ledger().empty());
  }
}

// ---- What the driver's write may change ------------------------------------------------------

TEST(HaulingWriteProgress, WritesOnlyTheJobsProgressAndTheStopOfItsShip) {
  World world = haul_world(kNow - 1000);
  wrk(world).view.locked_asteroids = {1};
  wrk(world).view.mining_modules[0] = MiningModule{0, 1, kNow - 1000, kNow + 5000, std::nullopt};
  world.resource_jobs["wrk"] = haul_job(ResourceJobPhase::mining, kNow);
  // A full copy of the world, used to build the expected result field by field.
  const World before = world;

  Job driven = world.resource_jobs.at("wrk");
  // What a pass may change...
  driven.view.phase = ResourceJobPhase::blocked;
  driven.view.message = "Blocked for the test";
  driven.view.updated_at_ms = kNow + 10;
  driven.view.mined_units = 9;
  driven.view.target_id = 4;
  driven.stage_started_ms = kNow + 5;
  driven.drones_launched = 3;
  // ...and what it may not: none of this reaches the stored job.
  driven.view.controller = "wrk";
  driven.view.target_units = 1;
  driven.view.stored_units = 8;
  driven.view.started_at_ms = 1;
  driven.home_system_id = 3;
  driven.initial_cargo = 500;

  // The reason string becomes the stop reason of each module the write stops.
  ASSERT_TRUE(job_driver::write_progress(world, driven, std::string("Stopped for the test")).ok());

  World expected = before;
  Job& job = expected.resource_jobs.at("wrk");
  job.view.phase = ResourceJobPhase::blocked;
  job.view.message = "Blocked for the test";
  job.view.updated_at_ms = kNow + 10;
  job.view.mined_units = 9;
  job.view.target_id = 4;
  job.stage_started_ms = kNow + 5;
  job.drones_launched = 3;
  // The stop, spelled out: the module that mined stops with the reason, the autopilot holds.
  PilotView& ship = expected.pilots.at("wrk").view;
  ship.mining_modules[0] = MiningModule{0, std::nullopt, std::nullopt, std::nullopt, "Stopped for the test"};
  // The stop also sets the autopilot to Stop and zeroes the angular velocity, which the comparison
  // below requires.
  ship.flight->mode = NavigationMode::Stop{};
  ship.flight->angular_velocity = {0.0, 0.0, 0.0};
  // The job, then the pilot, then the whole world are compared, so a failure points to the
  // narrowest part that differs.
  EXPECT_EQ(world.resource_jobs.at("wrk"), job);
  EXPECT_EQ(world.pilots.at("wrk"), expected.pilots.at("wrk"));
  EXPECT_TRUE(world == expected) << "the write changed more than the job's progress and the stop";
}

TEST(HaulingWriteProgress, RefusesAJobItCannotWriteAndChangesNothing) {
  World world = haul_world(kNow - 1000);
  wrk(world).view.mining_modules[0] = MiningModule{0, 1, kNow - 1000, kNow + 5000, std::nullopt};
  Job stored = haul_job(ResourceJobPhase::mining, kNow);
  // 5 stored and 5 mined; the last case lowers mined_units to 4, below stored.
  stored.view.stored_units = 5;
  stored.view.mined_units = 5;
  world.resource_jobs["wrk"] = stored;
  const World before = world;
  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    const char* message;
  };
  // A job is found by worker and id: another id or another pilot finds nothing. More than the five
  // launches a haul takes, or fewer mined than stored units, is refused outright.
  const std::vector<Case> cases = {
      {"another job of the worker", [](Job& j) { j.view.id = 5; }, "job disappeared"},
      {"a pilot without a job", [](Job& j) { j.view.pilot = "boss"; }, "job disappeared"},
      {"too many drones", [](Job& j) { j.drones_launched = 6; }, "invalid resource job identity"},
      {"gathered less than stored", [](Job& j) { j.view.mined_units = 4; }, "job stored more than gathered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = stored;
    c.change(job);
    // The same world goes into every case, so a change left by one refusal would fail that case's
    // check and those after it.
    const auto status = job_driver::write_progress(world, job, std::string("Stopped"));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.message);
    // The check covers the mining module too: a refused write does not run the ship's stop.
    EXPECT_TRUE(world == before) << "a refused write left a change behind";
  }
}

// ---- Starting and cancelling jobs through the frame --------------------------------------------

struct JobCommand {
  const char* name;
  std::function<void(World&)> shape;
  // The pilot whose session sends the line; empty means no session at all.
  std::optional<std::string> session;
  // A raw JSON request, so the parser's handling of absent fields, such as "pilot", is part of
  // each row.
  const char* line;
  const char* message;
};

void PrintTo(const JobCommand& row, std::ostream* out) { *out << row.name; }

void stored_as_is(World&) {}

// Puts the pilot on foot inside the station: docked, no flight state, and an avatar standing at a
// set point.
void walking(World& world, const std::string& name) {
  brevane_protocol::StationAvatar avatar;
  avatar.position = {0.0, 0.0, 22.0};
  world.pilots.at(name).view.station_avatar = avatar;
  world.pilots.at(name).view.location = Location::Docked{};
  world.pilots.at(name).view.flight.reset();
}

void running(World& world) {
  // A job in the mining phase, stamped at the current wall clock, like the refusal tests that run
  // at now_ms().
  world.resource_jobs["wrk"] = haul_job(ResourceJobPhase::mining, now_ms());
}

// Each refusal names its cause. The grant is checked from the worker's fleet link, and a
// remote-control lease held or given by either side blocks a start, even a start on one's own
// ship.
const JobCommand kJobRefusals[] = {
    {"StartWithoutSession", stored_as_is, std::nullopt,
     R"({"command":"start_resource_job","target_units":10,"pilot":"wrk"})", "connect before issuing commands"},
    {"StartOnAnUnknownWorker", stored_as_is, "boss",
     R"({"command":"start_resource_job","target_units":10,"pilot":"zed"})", "worker pilot not found"},
    {"StartWithoutTheWorkersGrant", stored_as_is, "wrk",
     R"({"command":"start_resource_job","target_units":10,"pilot":"boss"})", "worker has not granted fleet control"},
    {"StartWhileHoldingALease", [](World& w) { w.remote_controls["boss"] = "wrk"; }, "boss",
     R"({"command":"start_resource_job","target_units":10,"pilot":"wrk"})",
     "end remote control before starting a resource job"},
    {"StartOnOwnShipWhileHoldingALease", [](World& w) { w.remote_controls["boss"] = "wrk"; }, "boss",
     R"({"command":"start_resource_job","target_units":10})", "end remote control before starting a resource job"},
    {"StartOnOwnShipWhileLeasedToAnother",
     [](World& w) {
       // "eve" holds a lease over "wrk", so the worker cannot start a job on its own ship while
       // leased out.
       w.pilots["eve"] = fixtures::docked_pilot("eve");
       w.fleet_links["wrk"] = "eve";
       w.remote_controls["eve"] = "wrk";
     },
     "wrk", R"({"command":"start_resource_job","target_units":10})",
     "end remote control before starting a resource job"},
    {"StartOnAWalkingWorker", [](World& w) { walking(w, "wrk"); }, "boss",
     R"({"command":"start_resource_job","target_units":10,"pilot":"wrk"})",
     "board your ship before starting a resource job"},
    {"StartWithTooLargeATarget", stored_as_is, "boss",
     R"({"command":"start_resource_job","target_units":1000001,"pilot":"wrk"})",
     "total delivery target must be 1 through 1,000,000 ore"},
    {"StartOverARunningJob", running, "boss", R"({"command":"start_resource_job","target_units":10,"pilot":"wrk"})",
     "pilot already has an active resource job"},
    {"CancelWithoutSession", running, std::nullopt, R"({"command":"cancel_resource_job","pilot":"wrk"})",
     "connect before issuing commands"},
    {"CancelAnotherPilotsJob", running, "wrk", R"({"command":"cancel_resource_job","pilot":"boss"})",
     "worker has not granted fleet control"},
    {"CancelWithoutAJob", stored_as_is, "boss", R"({"command":"cancel_resource_job","pilot":"wrk"})",
     "no active resource job"},
    {"CancelAFinishedJob",
     [](World& w) { w.resource_jobs["wrk"] = haul_job(ResourceJobPhase::completed, now_ms()); }, "wrk",
     R"({"command":"cancel_resource_job"})", "no active resource job"},
};

class HaulingJobRefusal : public ::testing::TestWithParam<JobCommand> {};

TEST_P(HaulingJobRefusal, IsRefusedWithItsMessageAndStoresNothing) {
  const JobCommand& row = GetParam();
  World world = haul_world(now_ms());
  row.shape(world);
  // Built per row, so no refusal can see another row's stored world.
  SeededServer seeded(world);
  const std::string before = seeded.world_text();
  // Sent a second after the world's stamps, the same margin that HaulingDriver::now_ keeps.
  const auto reply = seeded.run(row.session, row.line, now_ms() + 1000);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, row.message);
  // The stored world's text must match in full: a refusal stores nothing, not even a timestamp.
  EXPECT_TRUE(seeded.world_text() == before) << "the refused command changed the stored world";
}

INSTANTIATE_TEST_SUITE_P(Table, HaulingJobRefusal, ::testing::ValuesIn(kJobRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(HaulingDriver, AControllerStartsAJobOnTheWorkersShipAndEitherOfThemCancelsIt) {
  // A new server for each canceller, so the second run does not meet the first run's cancelled
  // job.
  for (const char* canceller : {"boss", "wrk"}) {
    SCOPED_TRACE(canceller);
    SeededServer seeded(haul_world(now_ - 1000));
    const auto started =
        seeded.run("boss", R"({"command":"start_resource_job","target_units":250,"pilot":"wrk"})", now_);
    ASSERT_TRUE(started.ok) << started.message;
    EXPECT_EQ(started.message, "Resource gathering job started");
    ASSERT_EQ(started.snapshot->resource_jobs.size(), 1u);
    const auto& job = started.snapshot->resource_jobs[0];
    EXPECT_EQ(job.controller, "boss");
    EXPECT_EQ(job.pilot, "wrk");
    EXPECT_EQ(job.target_units, 250u);
    // A started job begins in travel_to_belt, not undocking, since haul_world places the worker at
    // the belt.
    EXPECT_EQ(job.phase, ResourceJobPhase::travel_to_belt);
    EXPECT_EQ(job.message, "Preparing haul; existing cargo counts toward storage target");

    // Cancelling by "pilot" works for the controller and the worker alike; the job stays in the
    // snapshot with its phase set to cancelled.
    const auto cancelled = seeded.run(canceller, R"({"command":"cancel_resource_job","pilot":"wrk"})", now_ + 10);
    ASSERT_TRUE(cancelled.ok) << cancelled.message;
    EXPECT_EQ(cancelled.message, "Resource gathering job cancelled");
    const auto& ended = cancelled.snapshot->resource_jobs[0];
    EXPECT_EQ(ended.phase, ResourceJobPhase::cancelled);
    EXPECT_EQ(ended.message, "Cancelled by controller or pilot");
    EXPECT_EQ(ended.updated_at_ms, now_ + 10);
  }
}

TEST_F(HaulingDriver, TheWorkersOwnCommandTakesItsShipBackButANestedOneDoesNot) {
  World world = haul_world(now_ - 1000);
  SeededServer& seeded = serve(world, haul_job(ResourceJobPhase::acquiring_target, now_));
  PilotSlot worker = std::string("wrk");
  // Executed as a nested command, with the trailing true, the unlock leaves the job running.
  ASSERT_TRUE(seeded.server().execute(worker, Request::UnlockTarget{}, now_, true).ok());
  EXPECT_EQ(stored_job().view.phase, ResourceJobPhase::acquiring_target);

  // The same request sent over the worker's own session counts as a manual command and cancels the
  // job.
  const auto reply = seeded.run("wrk", R"({"command":"unlock_target"})", now_ + 10);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(stored_job().view.phase, ResourceJobPhase::cancelled);
  EXPECT_EQ(stored_job().view.message, "Manual command took control");
}

TEST_F(HaulingDriver, AWorkerFliesOnForItsOnlineControllerUntilThatOneLeaves) {
  // Nothing is stored as the job here: the job is started over the frame below, with boss online.
  SeededServer& seeded = serve(haul_world(now_ - 1000), std::nullopt);
  PilotSlot worker;
  connect(worker, "wrk", kWrkToken);
  const auto started = seeded.run("boss", R"({"command":"start_resource_job","target_units":10,"pilot":"wrk"})", now_);
  ASSERT_TRUE(started.ok) << started.message;

  // The worker's session ending leaves the job running, since the job is driven from the
  // controller's side.
  seeded.server().disconnect(worker);
  EXPECT_EQ(stored_job().view.phase, ResourceJobPhase::travel_to_belt);

  // The controller's end cancels the job.
  seeded.server().disconnect(boss_);
  EXPECT_EQ(stored_job().view.phase, ResourceJobPhase::cancelled);
  EXPECT_EQ(stored_job().view.message, "Controller disconnected");
}

// The operator's stop ends every session left in one transaction, one after another as their
// disconnects would: the controller's end cancels the job, the worker's brings its ship to rest.
// A connection's own disconnect afterwards finds nothing left to end, and stores nothing.
TEST_F(HaulingDriver, TheStopEndsEverySessionLeftAsTheirDisconnectsWould) {
  SeededServer& seeded = serve(haul_world(now_ - 1000), std::nullopt);
  PilotSlot worker;
  connect(worker, "wrk", kWrkToken);
  const auto started = seeded.run("boss", R"({"command":"start_resource_job","target_units":10,"pilot":"wrk"})", now_);
  ASSERT_TRUE(started.ok) << started.message;

  // Ends every session at one time, in one transaction. The stamps and the stop below are what the
  // separate disconnects would have written.
  ASSERT_TRUE(seeded.server().disconnect_all_at(now_ + 10).ok());
  // No pilot is left present once the stop returns.
  EXPECT_TRUE(seeded.server().presence().empty());
  EXPECT_EQ(stored_job().view.phase, ResourceJobPhase::cancelled);
  EXPECT_EQ(stored_job().view.message, "Controller disconnected");
  EXPECT_EQ(stored_job().view.updated_at_ms, now_ + 10);
  ASSERT_TRUE(stored_worker().flight.has_value());
  EXPECT_TRUE(stored_worker().flight->mode.is<NavigationMode::Stop>());

  const World ended = seeded.world();
  // Both sessions were already ended by the stop, so these calls find nothing to end and store
  // nothing.
  seeded.server().disconnect_at(worker, now_ + 20);
  seeded.server().disconnect_at(boss_, now_ + 20);
  EXPECT_EQ(write_world_json(seeded.world()), write_world_json(ended));
}

// A pilot that runs a job on its own ship is that job's worker before it is its controller: its
// last session's end stops the job and the ship as the pilot's own.
TEST_F(HaulingDriver, APilotsOwnJobEndsAsThePilotsOwnWhenItLeaves) {
  // Only the worker connects: the pilot is its own controller here.
  SeededServer& seeded = serve(haul_world(now_ - 1000), std::nullopt, false);
  PilotSlot worker;
  connect(worker, "wrk", kWrkToken);
  World world = seeded.world();
  wrk(world).view.locked_asteroids = {1};
  wrk(world).view.mining_modules[0] = MiningModule{0, 1, now_ - 1000, now_ + 5000, std::nullopt};
  Job job = haul_job(ResourceJobPhase::mining, now_);
  job.view.controller = "wrk";
  job.view.target_id = 1;
  world.resource_jobs["wrk"] = job;
  // The job and the mining state are stored over the world the server already holds, after the
  // worker has connected.
  seeded.store(world);

  // The pilot's last session ends, so the job ends with the pilot's wording rather than the
  // controller's, and its module stops with the same text.
  seeded.server().disconnect_at(worker, now_ + 10);

  EXPECT_EQ(stored_job().view.phase, ResourceJobPhase::cancelled);
  EXPECT_EQ(stored_job().view.message, "Pilot disconnected");
  EXPECT_EQ(stored_job().view.updated_at_ms, now_ + 10);
  EXPECT_EQ(stored_worker().mining_modules[0].stop_reason, "Pilot disconnected");
}

}  // namespace
}  // namespace brevane_server
