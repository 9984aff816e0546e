// Mining modules and drones run through the server's frame on a stored world: the command
// rows and their replies, refusals that store nothing, the income of due cycles booked in the
// ledger before a command's own event, what docking and unlocking end, and a long run in which
// two ships and their drones strip one asteroid while the economy stays whole and verifiable.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "fixtures.hpp"
#include "json_writer.hpp"
#include "line_world.hpp"
#include "seeded_server.hpp"
#include "economy/assets.hpp"
#include "sim/flight.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::DroneMode;
using brevane_protocol::EconomicEvent;
using brevane_protocol::Location;
using brevane_protocol::OreMined;
using brevane_protocol::Vec3;
using testing::pilot_in;
using testing::SeededServer;

const std::string kPilot = "ace";
constexpr std::uint64_t kCycle = 6000;

// Asteroid 1 sits at (belt x + 500, -400, 0) with radius 80; `gap` metres above its surface.
Vec3 above_asteroid_one(const World& world, double gap) {
  const auto& rock = world.asteroids[0];
  return {rock.position[0], rock.position[1] + rock.radius + gap, rock.position[2]};
}

// `name` rests `gap` metres above asteroid 1 with a confirmed lock on it.
Pilot miner(const World& world, const std::string& name, double gap) {
  Pilot pilot = fixtures::belt_pilot(name, above_asteroid_one(world, gap));
  pilot.view.locked_asteroids = {1};
  return pilot;
}

World mining_world() {
  World world = default_world();
  world.pilots[kPilot] = miner(world, kPilot, 300.0);
  return world;
}

std::string mined(const std::vector<brevane_protocol::LedgerEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    const auto* ore = std::get_if<OreMined>(&entry.event);
    text += ore != nullptr ? ore->pilot + " " + std::to_string(ore->units) + ";" : "other;";
  }
  return text;
}

class MiningDronesServerTest : public ::testing::Test {
 protected:
  const std::uint64_t now_ = now_ms() + 1000;
};

TEST_F(MiningDronesServerTest, AStartedModuleIsPaidByTheTickThatFindsItDue) {
  SeededServer seeded(mining_world());
  auto reply = seeded.run(kPilot, R"({"command":"start_mining","module_id":0,"target_id":1})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Mining cycle started");
  EXPECT_EQ(pilot_in(reply, kPilot)->mining_modules[0].cycle_completes_at_ms, now_ + kCycle);

  ASSERT_TRUE(seeded.server().tick_at(now_ + kCycle - 1).ok());
  EXPECT_TRUE(seeded.ledger().empty());
  ASSERT_TRUE(seeded.server().tick_at(now_ + kCycle).ok());
  EXPECT_EQ(mined(seeded.ledger()), "ace 25;");
  World stored = seeded.world();
  EXPECT_EQ(stored.pilots[kPilot].view.ore, 25u);
  EXPECT_EQ(stored.belt_ore, WORLD_ORE_TOTAL - 25);
  // The tick that paid it is not paid again by the next one.
  ASSERT_TRUE(seeded.server().tick_at(now_ + kCycle + 100).ok());
  EXPECT_EQ(seeded.ledger().size(), 1u);

  reply = seeded.run(kPilot, R"({"command":"stop_mining","module_id":0})", now_ + kCycle + 200);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Mining module stopped");
  EXPECT_EQ(pilot_in(reply, kPilot)->mining_modules[0].stop_reason, "Stopped by pilot");
}

TEST_F(MiningDronesServerTest, MiningIncomeIsBookedBeforeTheCommandsOwnEvent) {
  World world = mining_world();
  Pilot trader = fixtures::docked_pilot("trader");
  trader.view.ore = 50;
  testing::take_from_belt(world, 50);
  world.pilots["trader"] = trader;
  SeededServer seeded(world);
  ASSERT_TRUE(seeded.run(kPilot, R"({"command":"start_mining","module_id":1,"target_id":1})", now_).ok);

  // The sale comes after the cycle fell due and before any tick booked it.
  const auto reply = seeded.run("trader", R"({"command":"place_sell","units":5,"unit_price":3})", now_ + kCycle);
  ASSERT_TRUE(reply.ok) << reply.message;
  const auto ledger = seeded.ledger();
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(mined(ledger), "ace 25;other;");
  EXPECT_TRUE(std::holds_alternative<brevane_protocol::SellPlaced>(ledger[1].event));
}

TEST_F(MiningDronesServerTest, AFailedCommandDiscardsTheCyclesThatFellDueMeanwhile) {
  SeededServer seeded(mining_world());
  ASSERT_TRUE(seeded.run(kPilot, R"({"command":"start_mining","module_id":0,"target_id":1})", now_).ok);
  const std::string before = seeded.world_text();
  const auto reply = seeded.run(kPilot, R"({"command":"start_mining","module_id":1,"target_id":2})", now_ + kCycle);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "Target lock lost");
  EXPECT_TRUE(seeded.world_text() == before);
  EXPECT_TRUE(seeded.ledger().empty());
  // The next tick books it.
  ASSERT_TRUE(seeded.server().tick_at(now_ + kCycle + 1).ok());
  EXPECT_EQ(mined(seeded.ledger()), "ace 25;");
}

TEST_F(MiningDronesServerTest, UnlockingTheTargetStopsItsModuleInTheSameCommand) {
  SeededServer seeded(mining_world());
  ASSERT_TRUE(seeded.run(kPilot, R"({"command":"start_mining","module_id":0,"target_id":1})", now_).ok);
  const auto reply = seeded.run(kPilot, R"({"command":"unlock_asteroid","id":1})", now_ + 10);
  ASSERT_TRUE(reply.ok) << reply.message;
  const auto& module = pilot_in(reply, kPilot)->mining_modules[0];
  EXPECT_FALSE(module.target_id.has_value());
  EXPECT_EQ(module.stop_reason, "Target lock lost");
}

TEST_F(MiningDronesServerTest, DroneCommandsAreAcceptedAndDockingTakesTheFleetAboard) {
  World world = default_world();
  Pilot pilot = fixtures::belt_pilot(kPilot, flight::berth(kPilot, brevane_protocol::Destination::Station{},
                                                             brevane_protocol::ShipClass::pioneer));
  pilot.view.location = Location::Station{};
  world.pilots[kPilot] = pilot;
  SeededServer seeded(world);

  auto reply = seeded.run(kPilot, R"({"command":"launch_drone"})", now_);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_EQ(reply.message, "Drone command accepted");
  reply = seeded.run(kPilot, R"({"command":"launch_drone_class","class":"attack"})", now_ + 1);
  ASSERT_TRUE(reply.ok) << reply.message;
  reply = seeded.run(kPilot, R"({"command":"drone_hold"})", now_ + 2);
  ASSERT_TRUE(reply.ok) << reply.message;
  ASSERT_EQ(pilot_in(reply, kPilot)->drones.size(), 2u);
  EXPECT_EQ(seeded.world().next_drone_id, 3u);

  reply = seeded.run(kPilot, R"({"command":"dock"})", now_ + 3);
  ASSERT_TRUE(reply.ok) << reply.message;
  EXPECT_TRUE(pilot_in(reply, kPilot)->drones.empty());
  EXPECT_FALSE(pilot_in(reply, kPilot)->drone.has_value());
  EXPECT_TRUE(seeded.world().pilots[kPilot].view.drones.empty());

  reply = seeded.run(kPilot, R"({"command":"recall_drone"})", now_ + 4);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.message, "drone operations require undocked normal space");
  reply = seeded.run(std::nullopt, R"({"command":"launch_drone"})", now_ + 4);
  EXPECT_EQ(reply.message, "connect before issuing commands");
}

// ---- The economy over a long run ------------------------------------------------------------

// Ore where the economy keeps it: the belt, the holds, the order book and station storage.
std::uint64_t ore_everywhere(const World& world) {
  OreSum total = world.belt_ore;
  for (const auto& [name, pilot] : world.pilots) total += pilot.view.ore;
  for (const auto& [id, order] : world.orders) total += order.units;
  total += assets::stored_ore(world);
  return static_cast<std::uint64_t>(total);
}

std::uint64_t asteroid_ore(const World& world) {
  std::uint64_t total = 0;
  for (const auto& rock : world.asteroids) total += rock.ore;
  return total;
}

TEST_F(MiningDronesServerTest, TwoShipsAndTheirDronesStripOneAsteroidWithoutLosingOre) {
  SeededServer seeded(default_world());
  // Created through the server, so that the ledger knows them.
  for (const std::string name : {"ann", "bea"}) {
    const auto created = seeded.run(std::nullopt, testing::connect_line(name), now_);
    ASSERT_TRUE(created.ok) << created.message;
  }
  World world = seeded.world();
  // Asteroid 1 keeps 400 units; the rest of its ore waits on asteroid 2.
  world.asteroids[1].ore += world.asteroids[0].ore - 400;
  world.asteroids[0].ore = 400;
  for (const auto& [name, gap] : {std::pair<std::string, double>{"ann", 300.0}, {"bea", 600.0}}) {
    Pilot& pilot = world.pilots[name];
    pilot.view.location = Location::Belt{};
    pilot.view.flight->position = above_asteroid_one(world, gap);
    pilot.view.locked_asteroids = {1};
  }
  seeded.store(world);

  std::uint64_t now = now_ + 10;
  for (const std::string name : {"ann", "bea"}) {
    for (const char* line : {R"({"command":"start_mining","module_id":0,"target_id":1})",
                             R"({"command":"start_mining","module_id":1,"target_id":1})",
                             R"({"command":"launch_drone_class","class":"mining"})",
                             R"({"command":"launch_drone_class","class":"mining"})"}) {
      const auto reply = seeded.run(name, line, now);
      ASSERT_TRUE(reply.ok) << name << " " << line << ": " << reply.message;
    }
    const World launched = seeded.world();
    for (const auto& drone : launched.pilots.at(name).view.drones) {
      const std::string assign =
          R"({"command":"assign_mining_drone","id":)" + std::to_string(drone.id) + R"(,"target_id":1})";
      const auto reply = seeded.run(name, assign, now);
      ASSERT_TRUE(reply.ok) << assign << ": " << reply.message;
    }
  }

  // Ticks every 700 ms until the asteroid is empty, checking the economy at each.
  int ticks = 0;
  for (; ticks < 1000 && seeded.world().asteroids[0].ore > 0; ++ticks) {
    now += 700;
    const auto ticked = seeded.server().tick_at(now);
    ASSERT_TRUE(ticked.ok()) << ticked.error().message();
    const World stored = seeded.world();
    ASSERT_EQ(ore_everywhere(stored), WORLD_ORE_TOTAL) << "tick " << ticks;
    ASSERT_EQ(asteroid_ore(stored), stored.belt_ore) << "tick " << ticks;
  }
  const World stored = seeded.world();
  ASSERT_EQ(stored.asteroids[0].ore, 0u) << "still ore left after " << ticks << " ticks";
  EXPECT_EQ(stored.pilots.at("ann").view.ore + stored.pilots.at("bea").view.ore, 400u);

  // Every unit is in the ledger, and modules (25 a cycle) and drones (10) both took part:
  // only the one payment that emptied the asteroid can be short.
  std::uint64_t booked = 0;
  int module_cycles = 0;
  int drone_cycles = 0;
  for (const auto& entry : seeded.ledger()) {
    if (const auto* ore = std::get_if<OreMined>(&entry.event)) {
      booked += ore->units;
      module_cycles += ore->units == 25 ? 1 : 0;
      drone_cycles += ore->units == 10 ? 1 : 0;
    }
  }
  EXPECT_EQ(booked, 400u);
  EXPECT_GE(module_cycles, 1);
  EXPECT_GE(drone_cycles, 2);
  for (const std::string name : {"ann", "bea"}) {
    for (const auto& module : stored.pilots.at(name).view.mining_modules) {
      EXPECT_FALSE(module.target_id.has_value()) << name;
    }
    for (const auto& drone : stored.pilots.at(name).view.drones) {
      EXPECT_TRUE(drone.mode.is<DroneMode::Hold>()) << name << " drone " << drone.id;
    }
  }

  // The export passes the real verifier.
  const auto exported = seeded.run("ann", R"({"command":"export_ledger"})", now + 1);
  ASSERT_TRUE(exported.ok && exported.ledger) << exported.message;
  std::string text;
  brevane_protocol::JsonWriter writer(text);
  brevane_protocol::write_json(writer, *exported.ledger);
  brevane_testing::TempDir dir;
  const auto file = dir.path() / "export.json";
  std::ofstream(file) << text;
  brevane_testing::Process verifier(BREVANE_VERIFIER_BINARY, {"--file", file.string()}, dir.path(), "verifier");
  const auto result = verifier.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace brevane_server
