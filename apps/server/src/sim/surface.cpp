/*
 * Works out where each pilot's ship stands relative to the planet and lets pilots near the ground
 * place, move and remove ground props. geometry measures the ship's altitude and the hull's reach
 * along the local up; update stores the result as each pilot's surface state, which builder reads
 * to decide whether the pilot may build at all. execute then dispatches to spawn, move or remove,
 * each of which runs every check before changing world.surface_props, while placement projects
 * requested points onto the ground. validate rechecks the stored props against the same limits.
 */
#include "sim/surface.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "geometry.hpp"
#include "saturating.hpp"
#include "vec3.hpp"
#include "sim/flight.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server::surface {

namespace {

using brevane_protocol::Error;
using brevane_protocol::FlightState;
using brevane_protocol::PilotView;
using brevane_protocol::Request;
using brevane_protocol::Result;
using brevane_protocol::ShipClass;
using brevane_protocol::Status;
using brevane_protocol::SurfaceProp;
using brevane_protocol::SurfacePropKind;
using brevane_protocol::SurfaceState;
using brevane_protocol::Vec3;
using brevane_protocol::vec3_add;
using brevane_protocol::vec3_dot;
using brevane_protocol::vec3_scale;

// Below this distance from the centre there is no radial direction to speak of.
constexpr double TINY_RADIUS_M = 1.0;


// A stored prop must sit where placement leaves it: its altitude less its kind's height must be
// within PROP_HEIGHT_TOLERANCE_M of zero.
bool rests_on_ground(const SurfaceProp& prop) {
  for (double c : prop.position) {
    if (!std::isfinite(c)) return false;
  }
  const double offset = brevane_protocol::planet_altitude(prop.position) - brevane_protocol::surface_prop_height_m(prop.kind);
  return std::fabs(offset) < PROP_HEIGHT_TOLERANCE_M;
}

bool finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The distance is measured from the hull for this ship class, not from the ship's centre.
bool within_edit_range(ShipClass ship_class, const Vec3& point, const Vec3& ship_position) {
  return brevane_protocol::hull_surface_distance(ship_class, point, ship_position) <= EDIT_RANGE_M;
}

std::optional<SurfaceState> state_of(const PilotView& pilot) {
  if (pilot.system_id != PLANET_SYSTEM_ID || !pilot.location.in_normal_space() || !pilot.flight) return std::nullopt;
  const Geometry g = geometry(*pilot.flight, pilot.ship_class);
  // Written as a negation so that a NaN altitude also yields no state.
  if (!(g.altitude_m <= SURFACE_CEILING_M)) return std::nullopt;
  // Clearance is measured from the hull's lowest point: altitude 50 m with reach 20 m gives 30 m,
  // not grounded. The stored value is clamped at 0, but the grounded test uses the unclamped one.
  const double clearance = g.altitude_m - g.reach_m;
  return SurfaceState{PLANET_ID, g.altitude_m, std::max(clearance, 0.0), clearance <= GROUNDED_CLEARANCE_M};
}

// The builder and its ship, once the pilot may build at all.
struct Builder {
  // Points at the key of the pilot's entry in world.pilots, so it is valid only while that entry
  // exists.
  const std::string* name;
  Vec3 ship_position;
  ShipClass ship_class;
};

Result<Builder> builder(const World& world, std::string_view pilot_name) {
  const auto it = world.pilots.find(std::string(pilot_name));
  if (it == world.pilots.end()) return Error("pilot missing");
  const PilotView& pilot = it->second.view;
  // No surface state means the ship is too high, in another system or not flying; the negated
  // comparison also refuses a NaN clearance.
  if (!pilot.surface || !(pilot.surface->ground_clearance_m <= BUILD_CLEARANCE_M)) {
    return Error("surface building requires ship within 100 metres of ground");
  }
  if (!pilot.flight) return Error("flight unavailable");
  return Builder{&it->first, pilot.flight->position, pilot.ship_class};
}

std::size_t owned_by(const World& world, const std::string& owner) {
  return static_cast<std::size_t>(std::count_if(world.surface_props.begin(), world.surface_props.end(),
                                                [&](const SurfaceProp& prop) { return prop.owner == owner; }));
}

// Linear search returning the first match; validate keeps ids unique.
SurfaceProp* find_prop(World& world, std::uint64_t id) {
  for (SurfaceProp& prop : world.surface_props) {
    if (prop.id == id) return &prop;
  }
  return nullptr;
}

Status spawn(World& world, const Builder& who, const Request::SpawnSurfaceProp& command) {
  // Both limits are checked before the position is computed.
  if (world.surface_props.size() >= MAX_PROPS || owned_by(world, *who.name) >= MAX_PROPS_PER_OWNER) {
    return Error("surface prop limit reached");
  }
  BREVANE_ASSIGN_OR_RETURN(const Vec3 position,
                           placement(command.position, command.kind, who.ship_position, who.ship_class));
  if (world.next_prop_id == brevane_protocol::U64_MAX) return Error("prop ID exhausted");
  // The max turns a next_prop_id of 0 into id 1; refusing U64_MAX keeps id + 1 from overflowing.
  // With next_prop_id 0, the prop gets id 1 and next_prop_id becomes 2.
  const std::uint64_t id = std::max<std::uint64_t>(world.next_prop_id, 1);
  world.next_prop_id = id + 1;
  // The stored position is the resting point, not the requested one.
  world.surface_props.push_back(SurfaceProp{id, *who.name, PLANET_SYSTEM_ID, command.kind, position});
  return brevane_protocol::ok_status();
}

// The prop the builder may edit: its own, within reach of the hull.
Result<SurfaceProp*> editable(World& world, const Builder& who, std::uint64_t id, const char* owner_refusal) {
  SurfaceProp* prop = find_prop(world, id);
  if (prop == nullptr) return Error("prop not found");
  // The caller supplies the refusal text so move and remove report their own action.
  if (prop->owner != *who.name) return Error(owner_refusal);
  if (!within_edit_range(who.ship_class, prop->position, who.ship_position)) {
    return Error("existing prop outside edit range");
  }
  return prop;
}

Status move(World& world, const Builder& who, const Request::MoveSurfaceProp& command) {
  // The prop's current position must be in range, and both the new requested point and its resting
  // point must be too; the kind is kept.
  BREVANE_ASSIGN_OR_RETURN(SurfaceProp* prop, editable(world, who, command.id, "only owner may edit prop"));
  BREVANE_ASSIGN_OR_RETURN(const Vec3 position,
                           placement(command.position, prop->kind, who.ship_position, who.ship_class));
  prop->position = position;
  return brevane_protocol::ok_status();
}

Status remove(World& world, const Builder& who, const Request::RemoveSurfaceProp& command) {
  BREVANE_TRY(editable(world, who, command.id, "only owner may remove prop"));
  // Erases by id; with unique ids this removes exactly the prop checked above.
  std::erase_if(world.surface_props, [&](const SurfaceProp& prop) { return prop.id == command.id; });
  return brevane_protocol::ok_status();
}

}  // namespace

// The hull box's half extent along up is the sum over its axes of |axis·up| times that half
// extent; a level ship with up = +Y gets reach = HULL_HALF_EXTENT_Y. Altitude is the centre's
// distance from the planet centre less PLANET_RADIUS_M.
Geometry geometry(const FlightState& flight, ShipClass ship_class) {
  const Vec3 r = brevane_protocol::vec3_sub(flight.position, brevane_protocol::PLANET_CENTER);
  const double f = brevane_protocol::vec3_length(r);
  const Vec3 up = f > TINY_RADIUS_M ? Vec3{r[0] / f, r[1] / f, r[2] / f} : Vec3{0.0, 1.0, 0.0};
  const std::size_t i = brevane_protocol::ship_class_index(ship_class);
  const double reach = std::fabs(vec3_dot(flight::rotate(flight.orientation, {1.0, 0.0, 0.0}), up)) * HULL_HALF_EXTENT_X[i] +
                       std::fabs(vec3_dot(flight::rotate(flight.orientation, {0.0, 1.0, 0.0}), up)) * HULL_HALF_EXTENT_Y[i] +
                       std::fabs(vec3_dot(flight::rotate(flight.orientation, {0.0, 0.0, 1.0}), up)) * HULL_HALF_EXTENT_Z[i];
  return Geometry{up, f - brevane_protocol::PLANET_RADIUS_M, reach};
}

void update(World& world) {
  for (auto& [name, pilot] : world.pilots) pilot.view.surface = state_of(pilot.view);
}

// Both ends are range-checked because projection can move a point far: a point within range but
// high above the ground may land out of reach.
Result<Vec3> placement(const Vec3& requested, SurfacePropKind kind, const Vec3& ship_position, ShipClass ship_class) {
  if (!finite(requested)) return Error("prop position must be finite");
  if (!within_edit_range(ship_class, requested, ship_position)) return Error("surface edit range is 500 metres");
  const Vec3 r = brevane_protocol::vec3_sub(requested, brevane_protocol::PLANET_CENTER);
  const double f = brevane_protocol::vec3_length(r);
  // Negated so that NaN lengths fail too; points near the centre have no usable radial direction.
  if (!(f > TINY_RADIUS_M)) return Error("invalid surface point");
  const double rest_distance = brevane_protocol::PLANET_RADIUS_M + brevane_protocol::surface_prop_height_m(kind);
  Vec3 resting{};
  for (std::size_t i = 0; i < 3; ++i) resting[i] = brevane_protocol::PLANET_CENTER[i] + r[i] / f * rest_distance;
  if (!within_edit_range(ship_class, resting, ship_position)) return Error("projected prop is outside edit range");
  return resting;
}

Status execute(World& world, std::string_view pilot_name, const Request& request) {
  // The build check comes first, so a pilot who may not build gets that refusal even for a
  // non-prop request.
  BREVANE_ASSIGN_OR_RETURN(const Builder who, builder(world, pilot_name));
  if (const auto* spawn_command = request.get_if<Request::SpawnSurfaceProp>()) return spawn(world, who, *spawn_command);
  if (const auto* move_command = request.get_if<Request::MoveSurfaceProp>()) return move(world, who, *move_command);
  if (const auto* remove_command = request.get_if<Request::RemoveSurfaceProp>()) {
    return remove(world, who, *remove_command);
  }
  return Error("not a surface prop command: " + std::string(brevane_protocol::request_command_name(request)));
}

// Owner counts are tallied in a first pass; each prop's id must be nonzero, below next_prop_id and
// unique, and its owner must still be a pilot.
Status validate(const World& world) {
  if (world.surface_props.size() > MAX_PROPS) return Error("too many surface props");
  std::map<std::string, std::size_t> owned;
  for (const SurfaceProp& prop : world.surface_props) ++owned[prop.owner];
  std::set<std::uint64_t> seen_ids;
  for (const SurfaceProp& prop : world.surface_props) {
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
