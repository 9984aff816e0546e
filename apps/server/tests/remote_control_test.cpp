/*
 * Tests remote_control::validate on a small world of four docked pilots. One world passes as built
 * and with a second lease added. Each failing case rebuilds that world, breaks it one way, and
 * must be refused with one exact message.
 */
#include "remote_control.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace brevane_server {
namespace {

// "ann" flies "wil"'s ship; "bea" may also drive "wil" but holds no lease.
World lease_world() {
  World world;
  // fleet_links maps a worker to the pilot it lets drive it, and remote_controls maps a controller
  // to the worker it leases: wil grants ann, xan grants bea, and only ann holds a lease.
  for (const char* name : {"ann", "bea", "wil", "xan"}) world.pilots[name] = fixtures::docked_pilot(name);
  world.fleet_links["wil"] = "ann";
  world.fleet_links["xan"] = "bea";
  world.remote_controls["ann"] = "wil";
  return world;
}

TEST(RemoteControlValidate, AcceptsLeasesOfPermittedWorkers) {
  EXPECT_TRUE(remote_control::validate(World{}).ok());
  World world = lease_world();
  // bea now leases xan, which granted it, so two controllers on two different workers pass
  // together.
  world.remote_controls["bea"] = "xan";
  EXPECT_TRUE(remote_control::validate(world).ok());
}

TEST(RemoteControlValidate, RefusesEachBrokenLease) {
  struct Case {
    const char* name;
    const char* message;
    std::function<void(World&)> breaks;
  };
  // "permission moved" leaves ann leasing wil while wil now grants bea, so ann's lease lacks its
  // grant.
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

}  // namespace
}  // namespace brevane_server
