/*
 * Tests for the surface module, which keeps pilots' props resting on the planet below the origin
 * of system 1. Each test builds a small World by hand and applies one change per table case. It
 * then checks what surface::validate, geometry, update, placement or execute return. Placement
 * projects a requested point along the planet's radius onto the ground, at the height set for that
 * prop kind. Execute only builds from a ship that has surface state within 100 m of the ground, so
 * the command tests run surface::update before building. Every refused command must leave the
 * whole World equal to a copy taken before the call.
 */
#include "sim/surface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "geometry.hpp"
#include "request.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::FlightState;
using brevane_protocol::Location;
using brevane_protocol::Request;
using brevane_protocol::ShipClass;
using brevane_protocol::SurfaceProp;
using brevane_protocol::SurfacePropKind;
using brevane_protocol::Vec3;

// Y of the planet centre. The placement checks measure directions from here. A ship at this point
// has altitude −6,000,000 m, so the ground lies 6,000,000 m from the centre, which puts the ground
// under the origin at Y −120,000.
constexpr double PLANET_Y = -6120000.0;
// The ground straight below the origin of system 1.
constexpr double GROUND_Y = -120000.0;
// A pioneer with the identity orientation reaches this far along +Y (its half width).
constexpr double PIONEER_HALF_Y = 19.0;
// Quaternions here are written {x, y, z, w}, since {0, 0, 0, 1} is the default identity. {H, 0, 0,
// H} is therefore the quarter turn about X used below.
constexpr double H = 0.70710678118654757;  // sqrt(0.5)

// A prop of "alice" resting on the ground straight below the origin.
SurfaceProp prop(std::uint64_t id, SurfacePropKind kind = SurfacePropKind::crate) {
  // The prop is built field by field, so each validate case can break exactly one field.
  SurfaceProp p;
  p.id = id;
  p.owner = "alice";
  p.system_id = 1;
  p.kind = kind;
  // Y is the ground plus this kind's resting height, the exact position validate expects. A prop
  // whose kind changes without moving is therefore at the wrong height.
  p.position = {0.0, -120000.0 + brevane_protocol::surface_prop_height_m(kind), 0.0};
  return p;
}

// Only alice and bob are known pilots, so a prop with any other owner fails the ownership check.
// next_prop_id of 1000 marks every identifier below it as already handed out, so ids 1 and 2 are
// valid.
World world_with(std::vector<SurfaceProp> props) {
  World world;
  world.pilots.emplace("alice", fixtures::docked_pilot("alice"));
  world.pilots.emplace("bob", fixtures::docked_pilot("bob"));
  world.surface_props = std::move(props);
  world.next_prop_id = 1000;
  return world;
}

// Gives identifiers 1 to count, all with one owner. That owner must be a pilot of the world, or
// validate refuses the props on ownership.
std::vector<SurfaceProp> many(std::uint64_t count, const std::string& owner) {
  std::vector<SurfaceProp> props;
  for (std::uint64_t id = 1; id <= count; ++id) {
    props.push_back(prop(id));
    props.back().owner = owner;
  }
  return props;
}

TEST(SurfaceValidate, RefusesBrokenProps) {
  struct Case {
    std::string name;
    std::function<void(World&)> change;  // on a world with alice's crate 1 and bob's pylon 2
    std::string error;                   // empty: valid
  };
  // The cases also fix the order of checks. Identity errors win over ownership errors, and
  // ownership errors win over position errors. The allowed height error lies between 0.005 m and
  // 0.02 m. The far-side platform sits 6,000,001 m below the centre, so validity follows the
  // distance from the centre, not Y. The 257 props all belong to alice, which breaks both caps,
  // yet the total cap of 256 is reported.
  const std::vector<Case> cases = {
      {"crate and pylon on the ground", [](World&) {}, ""},
      {"no props", [](World& w) { w.surface_props.clear(); }, ""},
      {"platform on the far side",
       [](World& w) { w.surface_props[0] = prop(1, SurfacePropKind::platform); w.surface_props[0].position = {0, -12120001, 0}; },
       ""},
      {"height off by 0.005 m", [](World& w) { w.surface_props[0].position[1] += 0.005; }, ""},
      {"height off by 0.02 m", [](World& w) { w.surface_props[0].position[1] += 0.02; }, "invalid ground prop position"},
      {"resting at the wrong kind's height", [](World& w) { w.surface_props[1].kind = SurfacePropKind::crate; },
       "invalid ground prop position"},
      {"position not a number", [](World& w) { w.surface_props[1].position[0] = std::nan(""); },
       "invalid ground prop position"},
      {"identifier 0", [](World& w) { w.surface_props[1].id = 0; }, "invalid prop identity"},
      {"identifier not yet handed out", [](World& w) { w.next_prop_id = 2; }, "invalid prop identity"},
      {"identifier twice", [](World& w) { w.surface_props[1].id = 1; }, "invalid prop identity"},
      {"owner unknown", [](World& w) { w.surface_props[1].owner = "carol"; }, "invalid prop ownership or system"},
      {"another system", [](World& w) { w.surface_props[0].system_id = 2; }, "invalid prop ownership or system"},
      {"identity before ownership",
       [](World& w) { w.surface_props[0].owner = "carol"; w.surface_props[0].id = 0; }, "invalid prop identity"},
      {"ownership before position",
       [](World& w) { w.surface_props[0].owner = "carol"; w.surface_props[0].position[1] = 0; },
       "invalid prop ownership or system"},
      {"no pilots at all", [](World& w) { w.pilots.clear(); }, "invalid prop ownership or system"},
      {"no pilots and a bad identifier",
       [](World& w) { w.pilots.clear(); w.surface_props[0].id = 0; }, "invalid prop identity"},
      {"32 props of one owner", [](World& w) { w.surface_props = many(32, "bob"); }, ""},
      {"33 props of one owner", [](World& w) { w.surface_props = many(33, "bob"); }, "too many owned props"},
      {"256 props", [](World& w) {
         // Each prop's owner is replaced by i % 8, giving p0 to p7 exactly 32 props each. This
         // meets both the per-owner cap and the total cap exactly.
         w.surface_props = many(256, "");
         for (std::size_t i = 0; i < 256; ++i) w.surface_props[i].owner = "p" + std::to_string(i % 8);
         // The eight owners are registered as pilots, because props of an unknown owner fail the
         // ownership check.
         for (int i = 0; i < 8; ++i) w.pilots.emplace("p" + std::to_string(i), fixtures::docked_pilot("p" + std::to_string(i)));
       }, ""},
      {"257 props", [](World& w) { w.surface_props = many(257, "alice"); }, "too many surface props"},
  };
  // Each case starts from a fresh world: alice's crate 1 and bob's pylon 2, both resting on the
  // ground.
  for (const Case& c : cases) {
    SurfaceProp pylon = prop(2, SurfacePropKind::pylon);
    pylon.owner = "bob";
    World world = world_with({prop(1), pylon});
    c.change(world);
    auto status = surface::validate(world);
    fixtures::expect_validation(status, c.error, c.name);
  }
}

// ---- geometry and surface state -----------------------------------------------------------

FlightState flight_at(const Vec3& position, const brevane_protocol::Quat& orientation = {0, 0, 0, 1}) {
  // Only position and orientation are set. The orientation defaults to identity, so the ship's own
  // axes match the world axes.
  FlightState flight;
  flight.position = position;
  flight.orientation = orientation;
  return flight;
}

// up is the unit direction from the planet centre to the ship. altitude is the ship's distance
// from the centre minus 6,000,000 m. reach is the hull's half extent measured along up. The four
// pioneer cases show half extents of 9, 19 and 36 m along its own X, Y and Z.
TEST(SurfaceGeometry, ReachIsTheHullHalfHeightAlongUp) {
  struct Case {
    std::string name;
    FlightState flight;
    ShipClass ship_class;
    Vec3 up;
    double altitude;
    double reach;
  };
  const std::vector<Case> cases = {
      {"pioneer level above the pole", flight_at({0, GROUND_Y + 500, 0}), ShipClass::pioneer, {0, 1, 0}, 500, 19},
      {"monolith level above the pole", flight_at({0, GROUND_Y + 500, 0}), ShipClass::monolith, {0, 1, 0}, 500, 1100},
      // A quarter turn about X stands the ship's length (own Z) upright.
      {"pioneer standing on its tail", flight_at({0, GROUND_Y, 0}, {H, 0, 0, H}), ShipClass::pioneer, {0, 1, 0}, 0, 36},
      // A quarter turn about Z points the nose (own X) up.
      {"pioneer nose up", flight_at({0, GROUND_Y, 0}, {0, 0, H, H}), ShipClass::pioneer, {0, 1, 0}, 0, 9},
      {"pioneer level over the equator", flight_at({6000100, PLANET_Y, 0}), ShipClass::pioneer, {1, 0, 0}, 100, 9},
      {"at the centre up is +Y", flight_at({0, PLANET_Y, 0}), ShipClass::pioneer, {0, 1, 0}, -6000000, 19},
  };
  // The last case puts the ship at the centre, where no direction exists. up then falls back to
  // +Y, and altitude is the full −6,000,000 m.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const surface::Geometry g = surface::geometry(c.flight, c.ship_class);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(g.up[i], c.up[i], 1e-12);
    EXPECT_NEAR(g.altitude_m, c.altitude, 1e-9);
    EXPECT_NEAR(g.reach_m, c.reach, 1e-9);
  }
}

// A pilot of system 1 in open space whose ship rests at `position`.
Pilot flying_pilot(const std::string& name, const Vec3& position, ShipClass ship_class = ShipClass::pioneer) {
  // belt_pilot supplies a flight at position. The location is then switched to Station, which
  // update treats as open space just as it treats the belt.
  Pilot pilot = fixtures::belt_pilot(name, position, ship_class);
  pilot.view.location = Location::Station{};
  return pilot;
}

// A ship of "alice" hovering with this clearance over the ground below the origin.
Vec3 hovering(double clearance) { return {0, GROUND_Y + PIONEER_HALF_Y + clearance, 0}; }

// State exists only for a pilot in system 1 with a flight, at the station or the belt, whose ship
// centre is no more than 60000 m up. Clearance is altitude minus reach, clamped at 0. grounded
// turns on between 0.125 m and 0.0625 m of clearance.
TEST(SurfaceUpdate, StateOnlyNearThePlanetInOpenSpace) {
  struct Case {
    std::string name;
    std::function<void(Pilot&)> change;  // of a pioneer in system 1 at the station
    bool present;
    double clearance;
    bool grounded;
  };
  const std::vector<Case> cases = {
      {"100 m clearance", [](Pilot& p) { p.view.flight->position = hovering(100); }, true, 100, false},
      {"0.125 m clearance", [](Pilot& p) { p.view.flight->position = hovering(0.125); }, true, 0.125, false},
      {"0.0625 m clearance", [](Pilot& p) { p.view.flight->position = hovering(0.0625); }, true, 0.0625, true},
      {"hull in the ground", [](Pilot& p) { p.view.flight->position = hovering(-5); }, true, 0, true},
      {"at the ceiling",
       [](Pilot& p) {
         // The ship centre sits at exactly 60000 m of altitude, and its state remains, with a
         // clearance of 60000 − 19 = 59981 m. The next case is one metre higher and loses its
         // state, so the ceiling is judged on the centre's altitude, not on clearance.
         p.view.flight->position = {0, GROUND_Y + 60000, 0};
       },
       true, 60000 - 19, false},
      {"above the ceiling",
       [](Pilot& p) {
         p.view.flight->position = {0, GROUND_Y + 60001, 0};
       },
       false, 0, false},
      {"at the belt", [](Pilot& p) { p.view.location = Location::Belt{}; }, true, 100, false},
      {"docked", [](Pilot& p) { p.view.location = Location::Docked{}; }, false, 0, false},
      {"warping",
       [](Pilot& p) {
         // Warping toward the belt is not open space, so update removes the state.
         p.view.location = Location::InTransit{brevane_protocol::Destination::Belt{}, 9};
       },
       false, 0, false},
      {"another system", [](Pilot& p) { p.view.system_id = 2; }, false, 0, false},
      {"no flight", [](Pilot& p) { p.view.flight.reset(); }, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    Pilot pilot = flying_pilot("alice", hovering(100));
    // Every field is set to a non-default value. The absent cases show that update clears it, and
    // the present cases show that update rewrites each field.
    pilot.view.surface = brevane_protocol::SurfaceState{1, 1, 1, true};  // stale
    c.change(pilot);
    world.pilots.emplace("alice", pilot);
    surface::update(world);
    // Read from the world: emplace stored a copy of the local pilot, so the local one is never
    // updated.
    const auto& state = world.pilots.at("alice").view.surface;
    ASSERT_EQ(state.has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(state->planet_id, 1u);
    EXPECT_DOUBLE_EQ(state->ground_clearance_m, c.clearance);
    EXPECT_EQ(state->grounded, c.grounded);
    // The stored altitude must equal planet_altitude of the ship's own position, not of the ground
    // under it.
    EXPECT_DOUBLE_EQ(state->altitude_m,
                     brevane_protocol::planet_altitude(world.pilots.at("alice").view.flight->position));
  }
}

// ---- placement -----------------------------------------------------------------------------

std::string message_of(const brevane_protocol::Status& status) {
  // Gives an empty string for an ok status, so an expected message can be compared in one
  // EXPECT_EQ.
  return status.ok() ? std::string() : status.error().message();
}

// Wherever the point is requested (above, below, on the ground, or off to the side), the result
// lies on the same radial line at the kind's resting height.
TEST(SurfacePlacement, PropsRestOnTheGroundAlongTheRadius) {
  struct Case {
    std::string name;
    Vec3 requested;
    SurfacePropKind kind;
  };
  // The ship is 50 m over the ground, and every requested point is within reach of its hull.
  const Vec3 ship = hovering(50);
  const std::vector<Case> cases = {
      {"crate straight below the ship", {0, GROUND_Y + 30, 0}, SurfacePropKind::crate},
      {"crate below the ground", {120, GROUND_Y - 200, -40}, SurfacePropKind::crate},
      {"crate exactly on the ground", {0, GROUND_Y, 0}, SurfacePropKind::crate},
      {"crate above the ship, off to the side", {300, GROUND_Y + 250, 200}, SurfacePropKind::crate},
      {"pylon", {-150, GROUND_Y + 3, 80}, SurfacePropKind::pylon},
      {"platform", {10, GROUND_Y + 90, 10}, SurfacePropKind::platform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placed = surface::placement(c.requested, c.kind, ship, ShipClass::pioneer);
    ASSERT_TRUE(placed.ok()) << placed.error().message();
    EXPECT_NEAR(brevane_protocol::planet_altitude(*placed), brevane_protocol::surface_prop_height_m(c.kind), 1e-6);
    // Same radial line: the two directions from the centre agree.
    const Vec3 from_centre = {c.requested[0], c.requested[1] - PLANET_Y, c.requested[2]};
    const Vec3 rest_from_centre = {(*placed)[0], (*placed)[1] - PLANET_Y, (*placed)[2]};
    const double a = brevane_protocol::vec3_length(from_centre);
    const double b = brevane_protocol::vec3_length(rest_from_centre);
    // Unit vectors from the centre agree, so the projection only moved the point along the radius.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(from_centre[i] / a, rest_from_centre[i] / b, 1e-12);
  }
}

TEST(SurfacePlacement, RefusesPointsOutOfReach) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    Vec3 requested;
    Vec3 ship;
    std::string error;
  };
  // The 500 m range is measured from the pioneer's hull sphere, whose radius is sqrt(9² + 19² +
  // 36²) ≈ 41.69 m. A point 542 m from the ship centre is therefore just out of reach. In the last
  // case the ship centre is 619 m above the ground, so the ground under it is about 619 − 41.69 ≈
  // 577 m from the hull, less the crate's height.
  const std::vector<Case> cases = {
      {"not a number", {nan, GROUND_Y, 0}, hovering(100), "prop position must be finite"},
      {"infinite", {0, GROUND_Y, -inf}, hovering(100), "prop position must be finite"},
      // 541.69 m from the centre is 500 m from the pioneer's hull sphere.
      {"just beyond the hull's reach", {542, hovering(100)[1], 0}, hovering(100), "surface edit range is 500 metres"},
      {"the planet's centre", {0, PLANET_Y, 0.5}, {0, PLANET_Y, 0}, "invalid surface point"},
      // In reach where requested (493 m), but its resting point is 505.5 m from the hull.
      {"projection out of reach", {535, hovering(100)[1], 0}, hovering(100), "projected prop is outside edit range"},
      // A ship 600 m up reaches the point beneath it, not the ground below that.
      {"ground too far below", hovering(600), hovering(600), "projected prop is outside edit range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placed = surface::placement(c.requested, SurfacePropKind::crate, c.ship, ShipClass::pioneer);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error().message(), c.error);
  }
}

// ---- commands ------------------------------------------------------------------------------

// "alice" hovering 100 m over the ground with surface state, and "bob" beside her; no props.
World building_world() {
  // alice's hull is exactly 100 m above the ground, the largest clearance building allows, and
  // bob's is 20 m. update gives both pilots the surface state that execute reads.
  World world;
  world.pilots.emplace("alice", flying_pilot("alice", hovering(100)));
  world.pilots.emplace("bob", flying_pilot("bob", hovering(20)));
  world.next_prop_id = 1;
  surface::update(world);
  return world;
}

Request spawn_crate(const Vec3& position) { return Request::SpawnSurfaceProp{SurfacePropKind::crate, position}; }

TEST(SurfaceExecute, SpawnHandsOutIdentifiersFromOne) {
  World world = building_world();
  // next_prop_id of 0 still hands out 1 first. Identifier 0 would fail validate's identity check.
  world.next_prop_id = 0;  // an older world that never handed one out
  ASSERT_TRUE(surface::execute(world, "alice", spawn_crate({0, GROUND_Y, 0})).ok());
  ASSERT_TRUE(
      surface::execute(world, "alice", Request::SpawnSurfaceProp{SurfacePropKind::pylon, {30, GROUND_Y, 0}}).ok());
  ASSERT_EQ(world.surface_props.size(), 2u);
  EXPECT_EQ(world.surface_props[0].id, 1u);
  EXPECT_EQ(world.surface_props[1].id, 2u);
  // Each spawn takes next_prop_id as its identifier and increments it: 1, then 2, leaving 3.
  EXPECT_EQ(world.next_prop_id, 3u);
  EXPECT_EQ(world.surface_props[1].owner, "alice");
  EXPECT_EQ(world.surface_props[1].system_id, 1u);
  EXPECT_EQ(world.surface_props[1].kind, SurfacePropKind::pylon);
  // The stored position is the placement seen from alice's ship at hovering(100), so spawns
  // project from the caller's current ship.
  EXPECT_EQ(world.surface_props[1].position,
            *surface::placement({30, GROUND_Y, 0}, SurfacePropKind::pylon, hovering(100), ShipClass::pioneer));
  EXPECT_TRUE(surface::validate(world).ok());
}

TEST(SurfaceExecute, BuildingNeedsTheShipNearTheGround) {
  struct Case {
    std::string name;
    std::function<void(World&)> change;  // of building_world(), before the surface update
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exactly 100 m", [](World&) {}, ""},
      {"100.001 m", [](World& w) { w.pilots.at("alice").view.flight->position = hovering(100.001); },
       "surface building requires ship within 100 metres of ground"},
      {"another system", [](World& w) { w.pilots.at("alice").view.system_id = 2; },
       "surface building requires ship within 100 metres of ground"},
      {"docked", [](World& w) { w.pilots.at("alice").view.location = Location::Docked{}; },
       "surface building requires ship within 100 metres of ground"},
      {"unknown pilot", [](World& w) { w.pilots.erase("alice"); }, "pilot missing"},
  };
  for (const Case& c : cases) {
    World world = building_world();
    c.change(world);
    // update runs again after each change, so the refusal comes from fresh surface state. A
    // clearance of 100.001 m, another system and docking all give the same message.
    surface::update(world);
    // A refused command must leave everything unchanged, next_prop_id included.
    const World before = world;
    const auto status = surface::execute(world, "alice", spawn_crate({0, GROUND_Y, 0}));
    fixtures::expect_validation(status, c.error, c.name);
    if (!c.error.empty()) {
      EXPECT_EQ(world, before) << c.name;
    }
  }
  // A surface state without a ship to build from (a stored world can hold one).
  World world = building_world();
  // The flight is dropped after update, so the surface state stays but there is no ship. Execute
  // then reports that the flight is unavailable, not the distance error.
  world.pilots.at("alice").view.flight.reset();
  const World before = world;
  EXPECT_EQ(message_of(surface::execute(world, "alice", spawn_crate({0, GROUND_Y, 0}))), "flight unavailable");
  EXPECT_EQ(world, before);
}

// `count` crates on the ground below the origin, owned in turn by `owners`, ids from 1.
std::vector<SurfaceProp> crates(std::size_t count, const std::vector<std::string>& owners) {
  std::vector<SurfaceProp> props;
  for (std::size_t i = 0; i < count; ++i) {
    props.push_back(prop(i + 1));
    // Owners take turns through i % owners.size(), so owners must not be empty.
    props.back().owner = owners[i % owners.size()];
  }
  return props;
}

TEST(SurfaceExecute, SpawnRefusals) {
  struct Case {
    std::string name;
    std::function<void(World&)> change;  // of building_world()
    Vec3 requested;
    std::string error;
  };
  const Vec3 below = {0, GROUND_Y, 0};
  const std::vector<std::string> eight = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
  const std::vector<Case> cases = {
      {"31 props of her own",
       [](World& w) {
         w.surface_props = crates(31, {"alice"});
         w.next_prop_id = 32;
       },
       below, ""},
      {"32 props of her own",
       [](World& w) {
         w.surface_props = crates(32, {"alice"});
         w.next_prop_id = 33;
       },
       below, "surface prop limit reached"},
      {"255 props in the world",
       [&](World& w) {
         // The 255 crates are spread over eight other owners: p0 to p6 get 32 each and p7 gets 31.
         // alice owns none, so only the world cap of 256 applies.
         w.surface_props = crates(255, eight);
         w.next_prop_id = 256;
       },
       below, ""},
      {"256 props in the world",
       [&](World& w) {
         // With 256 crates the world cap refuses alice's spawn, even though she owns no prop.
         w.surface_props = crates(256, eight);
         w.next_prop_id = 257;
       },
       below, "surface prop limit reached"},
      {"the last identifier", [](World& w) { w.next_prop_id = std::numeric_limits<std::uint64_t>::max() - 1; }, below,
       ""},
      {"identifiers exhausted", [](World& w) { w.next_prop_id = std::numeric_limits<std::uint64_t>::max(); }, below,
       "prop ID exhausted"},
      {"placement refused", [](World&) {}, {0, GROUND_Y, 600}, "surface edit range is 500 metres"},
      // The limit is tested before the placement.
      {"limit before placement",
       [](World& w) {
         w.surface_props = crates(32, {"alice"});
         w.next_prop_id = 33;
       },
       {0, GROUND_Y, 600},
       "surface prop limit reached"},
  };
  // Identifier max − 1 can still be handed out, but max is refused. In the placement case, 600 m
  // sideways from a ship 119 m up is beyond the 541.69 m reach.
  for (const Case& c : cases) {
    World world = building_world();
    c.change(world);
    const World before = world;
    const auto status = surface::execute(world, "alice", spawn_crate(c.requested));
    fixtures::expect_validation(status, c.error, c.name);
    if (c.error.empty()) {
      EXPECT_EQ(world.surface_props.size(), before.surface_props.size() + 1) << c.name;
      // The new prop takes the identifier held in next_prop_id before the call.
      EXPECT_EQ(world.surface_props.back().id, before.next_prop_id) << c.name;
    } else {
      EXPECT_EQ(world, before) << c.name;
    }
  }
}

TEST(SurfaceExecute, MoveAndRemoveOnlyOwnPropsInReach) {
  // Props: 1 alice's below her, 2 bob's below her, 3 alice's 2 km away.
  const auto setup = [] {
    World world = building_world();
    world.surface_props = crates(3, {"alice", "bob", "alice"});
    // Prop 3 is projected from a ship standing above it, so it rests at a valid height but lies 2
    // km from alice.
    world.surface_props[2].position =
        *surface::placement({2000, GROUND_Y, 0}, SurfacePropKind::crate, {2000, GROUND_Y + 50, 0}, ShipClass::pioneer);
    world.next_prop_id = 4;
    return world;
  };
  struct Case {
    std::string name;
    Request request;
    std::string error;
  };
  // Checks run in this order: existence, ownership, reach of the existing prop, then the new
  // point. Move and remove report ownership with different messages.
  const std::vector<Case> cases = {
      {"move unknown", Request::MoveSurfaceProp{9, {0, GROUND_Y, 0}}, "prop not found"},
      {"move bob's", Request::MoveSurfaceProp{2, {0, GROUND_Y, 0}}, "only owner may edit prop"},
      {"move one out of reach", Request::MoveSurfaceProp{3, {0, GROUND_Y, 0}}, "existing prop outside edit range"},
      {"move out of reach", Request::MoveSurfaceProp{1, {0, GROUND_Y, 700}}, "surface edit range is 500 metres"},
      {"move to no number", Request::MoveSurfaceProp{1, {0, std::nan(""), 0}}, "prop position must be finite"},
      {"remove unknown", Request::RemoveSurfaceProp{9}, "prop not found"},
      {"remove bob's", Request::RemoveSurfaceProp{2}, "only owner may remove prop"},
      {"remove one out of reach", Request::RemoveSurfaceProp{3}, "existing prop outside edit range"},
  };
  for (const Case& c : cases) {
    World world = setup();
    const World before = world;
    fixtures::expect_validation(surface::execute(world, "alice", c.request), c.error, c.name);
    // No refusal changes the world.
    EXPECT_EQ(world, before) << c.name;
  }

  World world = setup();
  // A move keeps the identifier and kind, and replaces only the position with the placement seen
  // from alice's ship.
  ASSERT_TRUE(surface::execute(world, "alice", Request::MoveSurfaceProp{1, {100, GROUND_Y + 40, -20}}).ok());
  EXPECT_EQ(world.surface_props[0].id, 1u);
  EXPECT_EQ(world.surface_props[0].kind, SurfacePropKind::crate);
  EXPECT_EQ(world.surface_props[0].position,
            *surface::placement({100, GROUND_Y + 40, -20}, SurfacePropKind::crate, hovering(100), ShipClass::pioneer));
  EXPECT_TRUE(surface::validate(world).ok());

  // Removing takes every prop with the identifier and keeps the others in order.
  world.surface_props.push_back(world.surface_props[0]);
  ASSERT_TRUE(surface::execute(world, "alice", Request::RemoveSurfaceProp{1}).ok());
  ASSERT_EQ(world.surface_props.size(), 2u);
  EXPECT_EQ(world.surface_props[0].id, 2u);
  EXPECT_EQ(world.surface_props[1].id, 3u);
  // next_prop_id is not lowered, so removed identifiers are never handed out again.
  EXPECT_EQ(world.next_prop_id, 4u);
}

}  // namespace
}  // namespace brevane_server
