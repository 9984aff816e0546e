/*
 * Tests surface::validate on worlds of ground props. A prop must rest at its kind's height above
 * the ground, within a small tolerance. It must carry a nonzero, unique id below next_prop_id,
 * belong to a known pilot, and sit in the expected system. The count of props per owner and in
 * total is also bounded. Paired cases fix which refusal is reported first when one prop breaks two
 * rules: identity, then ownership or system, then position.
 */
#include "surface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::SurfaceProp;
using brevane_protocol::SurfacePropKind;

// A prop of "alice" resting on the ground straight below the origin.
SurfaceProp prop(std::uint64_t id, SurfacePropKind kind = SurfacePropKind::crate) {
  SurfaceProp p;
  p.id = id;
  p.owner = "alice";
  p.system_id = 1;
  p.kind = kind;
  // The prop's height is added on top of the ground level -120000, so each kind sits at its own
  // height; a different kind at the same spot is refused.
  p.position = {0.0, -120000.0 + brevane_protocol::surface_prop_height_m(kind), 0.0};
  return p;
}

// Pilots alice and bob both exist. next_prop_id 1000 stays above every id that many hands out (at
// most 257), so only the cases that change it fail on identity.
World world_with(std::vector<SurfaceProp> props) {
  World world;
  world.pilots.emplace("alice", fixtures::docked_pilot("alice"));
  world.pilots.emplace("bob", fixtures::docked_pilot("bob"));
  world.surface_props = std::move(props);
  world.next_prop_id = 1000;
  return world;
}

// Builds count props with ids 1..count, all belonging to one owner.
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
  // The tolerance on height sits between 0.005 m (accepted) and 0.02 m (refused). The limits are
  // 32 props per owner and 256 in all. Clearing every pilot makes each prop's owner unknown, yet a
  // bad id is still reported ahead of that.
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
         // The 256 props are spread over eight new pilots, 32 each, so the per-owner limit is met
         // exactly and only the total limit is tested at its edge.
         w.surface_props = many(256, "");
         for (std::size_t i = 0; i < 256; ++i) w.surface_props[i].owner = "p" + std::to_string(i % 8);
         for (int i = 0; i < 8; ++i) w.pilots.emplace("p" + std::to_string(i), fixtures::docked_pilot("p" + std::to_string(i)));
       }, ""},
      {"257 props", [](World& w) { w.surface_props = many(257, "alice"); }, "too many surface props"},
  };
  // Each case starts from alice's crate 1 and bob's pylon 2, both at their kind's height.
  for (const Case& c : cases) {
    SurfaceProp pylon = prop(2, SurfacePropKind::pylon);
    pylon.owner = "bob";
    World world = world_with({prop(1), pylon});
    c.change(world);
    auto status = surface::validate(world);
    fixtures::expect_validation(status, c.error, c.name);
  }
}

}  // namespace
}  // namespace brevane_server
