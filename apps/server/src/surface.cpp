/*
 * Checks the world's surface props against their invariants and reports the first one broken.
 */
#include "surface.hpp"

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "geometry.hpp"

namespace brevane_server::surface {

namespace {

using brevane_protocol::Error;
using brevane_protocol::Status;
using brevane_protocol::SurfaceProp;

bool rests_on_ground(const SurfaceProp& prop) {
  for (double c : prop.position) {
    if (!std::isfinite(c)) return false;
  }
  // E.g. a kind whose height is 1.0 passes at altitude 1.005 (offset 0.005) and fails at 1.02.
  // Non-finite coordinates are refused above, before any altitude is computed.
  const double offset = brevane_protocol::planet_altitude(prop.position) - brevane_protocol::surface_prop_height_m(prop.kind);
  return std::fabs(offset) < PROP_HEIGHT_TOLERANCE_M;
}

}  // namespace

Status validate(const World& world) {
  if (world.surface_props.size() > MAX_PROPS) return Error("too many surface props");
  std::map<std::string, std::size_t> owned;
  // Owner counts are taken over all props first, so the per-owner limit fails at the first prop of
  // an over-limit owner.
  for (const SurfaceProp& prop : world.surface_props) ++owned[prop.owner];
  std::set<std::uint64_t> seen_ids;
  for (const SurfaceProp& prop : world.surface_props) {
    // Ids must be nonzero, below next_prop_id and unique.
    if (prop.id == 0 || prop.id >= world.next_prop_id || !seen_ids.insert(prop.id).second) {
      return Error("invalid prop identity");
    }
    if (!world.pilots.contains(prop.owner) || prop.system_id != PLANET_SYSTEM_ID) {
      return Error("invalid prop ownership or system");
    }
    if (!rests_on_ground(prop)) return Error("invalid ground prop position");
    if (owned[prop.owner] > MAX_PROPS_PER_OWNER) return Error("too many owned props");
  }
  return brevane_protocol::ok_status();
}

}  // namespace brevane_server::surface
