/*
 * Runs the on-foot avatar of a docked pilot. execute checks that the pilot is docked and hands
 * each request alternative to its apply overload, which either refuses with an Error before
 * touching state or updates the avatar and, for several commands, drops pending walk input.
 * advance then brings each walker to the current time: first the jump height, then any walk input,
 * integrated in short steps against a Floor built from the hangar or interior bounds, its
 * obstacles and the ship's footprint. updated_at_ms marks how far walking has been applied, so
 * walking never integrates the same span twice. migrate moves avatars found inside obstacles, and
 * validate checks the pose rules.
 */
#include "sim/station.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <variant>
#include <vector>

#include "pioneer_interior.hpp"
#include "saturating.hpp"
#include "station_geometry.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server::station {

using brevane_protocol::Error;
using brevane_protocol::Location;
using brevane_protocol::ObstacleBox;
using brevane_protocol::ok_status;
using brevane_protocol::Request;
using brevane_protocol::ShipClass;
using brevane_protocol::StationAvatar;
using brevane_protocol::Status;
using brevane_protocol::Vec3;

namespace {

// How close a walker must stand to use the boarding marker or the airlock, the sofa, the lift.
constexpr double MARKER_REACH_M = 3.0;
constexpr double SOFA_REACH_M = 2.0;
constexpr double LIFT_REACH_M = 1.2;
constexpr double WALK_SPEED_M_S = 4.0;
constexpr double TURN_RATE_RAD_S = 2.0;
// Walking is integrated in steps no longer than this.
constexpr std::uint64_t WALK_STEP_MS = 25;
// A walking input moves the walker for this long after it was accepted, and no longer.
constexpr std::uint64_t WALK_INPUT_LIFETIME_MS = 500;
// A jump leaves the floor at 4.5 m/s against 9.81 m/s² and lands after 4.5 / 4.905 s.
constexpr double JUMP_SPEED_M_S = 4.5;
// Height after t seconds is JUMP_SPEED_M_S·t − HALF_GRAVITY_M_S2·t², which is zero again at
// JUMP_LANDING_S and peaks at 4.5²/(4·4.905) ≈ 1.032 m, the JUMP_APEX_M the header allows.
constexpr double HALF_GRAVITY_M_S2 = 4.905;
constexpr double JUMP_LANDING_S = 0.9174311926605504;
constexpr double FULL_TURN = 2.0 * std::numbers::pi;
// The heading of a walker on the sofa and of one stepping in through the airlock.
constexpr double QUARTER_TURN = std::numbers::pi / 2.0;

// The obstacles of the floor the avatar stands on; heights play no part.
std::vector<ObstacleBox> obstacles_for(const StationAvatar& avatar, ShipClass ship_class) {
  // Interior obstacles do not depend on the ship class; hangar obstacles do.
  return avatar.onboard_interior ? brevane_protocol::pioneer_interior_obstacles()
                                 : brevane_protocol::station_obstacles(ship_class);
}

// Each box is grown by OBSTACLE_MARGIN_M in x and z and tested with strict comparisons, so a point
// exactly on the grown edge is outside. For a box spanning 1 to 2 in x, x = 0.7 is outside and x =
// 0.71 is inside if z also falls in range.
bool inside_obstacle(const std::vector<ObstacleBox>& obstacles, double x, double z) {
  for (const ObstacleBox& box : obstacles) {
    if (x > box.min[0] - OBSTACLE_MARGIN_M && x < box.max[0] + OBSTACLE_MARGIN_M &&
        z > box.min[2] - OBSTACLE_MARGIN_M && z < box.max[2] + OBSTACLE_MARGIN_M) {
      return true;
    }
  }
  return false;
}

bool finite_pose(const StationAvatar& avatar) {
  return std::isfinite(avatar.heading) && std::isfinite(avatar.position[0]) && std::isfinite(avatar.position[1]) &&
         std::isfinite(avatar.position[2]);
}

// Checks run in order: docked with a finite pose, height between 0 and JUMP_APEX_M, above the
// floor only while jumping and never seated mid-jump, within the hangar half extents (applied to
// interior positions as well), the interior-only rules, and finally clear of the obstacles of the
// avatar's own floor.
bool valid_avatar(const StationAvatar& avatar, const brevane_protocol::PilotView& view) {
  if (!view.location.is<Location::Docked>() || !finite_pose(avatar)) return false;
  const double x = avatar.position[0];
  const double y = avatar.position[1];
  const double z = avatar.position[2];
  const bool jumping = avatar.jump_started_ms.has_value();
  if (y < 0.0 || y > JUMP_APEX_M) return false;
  // The exact comparison with 0.0 holds because standing, landing and migrate all set the height
  // to exactly 0.0.
  if ((y != 0.0 && !jumping) || (avatar.seated && jumping)) return false;
  const auto hangar = brevane_protocol::hangar_layout(view.ship_class);
  if (std::abs(x) > hangar.half_length || std::abs(z) > hangar.half_width) return false;
  if (avatar.onboard_interior) {
    if (view.ship_class != ShipClass::pioneer) return false;
    if (avatar.interior_deck != 1 && avatar.interior_deck != 2) return false;
    if (x < INTERIOR_MIN_X || x > INTERIOR_MAX_X || z < INTERIOR_MIN_Z || z > INTERIOR_MAX_Z) return false;
  }
  return !inside_obstacle(obstacles_for(avatar, view.ship_class), x, z);
}

// ---- Commands ---------------------------------------------------------------------------------

Vec3 boarding_marker(const Pilot& pilot) {
  return brevane_protocol::hangar_layout(pilot.view.ship_class).boarding_marker;
}

// Written so that a NaN distance is never within reach.
bool within(const Vec3& a, const Vec3& b, double reach) { return brevane_protocol::vec3_distance(a, b) <= reach; }

// A walker standing still on the floor at `position`, on deck 1 of the interior or in the hangar.
StationAvatar standing(const Vec3& position, double heading, bool interior, std::uint64_t now_ms) {
  StationAvatar avatar;
  avatar.onboard_interior = interior;
  // Deck 1 holds the interior airlock, and ExitInterior accepts only walkers on deck 1.
  avatar.interior_deck = 1;
  avatar.position = position;
  avatar.heading = heading;
  avatar.updated_at_ms = now_ms;
  return avatar;
}

// NaN and infinities fail isfinite before the range test.
bool valid_walk_value(double value) { return std::isfinite(value) && value >= -1.0 && value <= 1.0; }

// Catches every request alternative without its own overload; the non-template overloads below win
// overload resolution for station commands.
template <class Command>
Status apply(Pilot&, const Command&, std::uint64_t) {
  return Error("unsupported station command");
}

// Standing up needs no reach check; sitting also snaps the walker onto the sofa and turns it to
// QUARTER_TURN.
Status apply(Pilot& pilot, const Request::StationSit& command, std::uint64_t now_ms) {
  auto& avatar = pilot.view.station_avatar;
  if (!avatar) return Error("disembark before using quarters seating");
  if (avatar->onboard_interior) return Error("interior seats are not operational");
  if (avatar->jump_started_ms) return Error("land before using seating");
  if (command.seated) {
    const Vec3 sofa = brevane_protocol::quarters_layout(pilot.view.ship_class).sofa_seat;
    if (!within(avatar->position, sofa, SOFA_REACH_M)) return Error("walk closer to the quarters sofa first");
    avatar->position = sofa;
    avatar->heading = QUARTER_TURN;
  }
  avatar->seated = command.seated;
  avatar->moving = false;
  // Taking the max keeps updated_at_ms from moving backward, since walk integrates from that time
  // onward.
  avatar->updated_at_ms = std::max(avatar->updated_at_ms, now_ms);
  // step ignores seated, so a pending walk input would otherwise carry the walker off the sofa on
  // the next advance.
  pilot.walk_input.reset();
  return ok_status();
}

// A pilot aboard has no avatar; disembarking clears the ship's controls and puts the walker at the
// hangar's boarding marker, heading 0.
Status apply(Pilot& pilot, const Request::DisembarkShip&, std::uint64_t now_ms) {
  auto& avatar = pilot.view.station_avatar;
  if (avatar) return Error("already on foot");
  pilot.controls.reset();
  avatar = standing(boarding_marker(pilot), 0.0, false, now_ms);
  return ok_status();
}

Status apply(Pilot& pilot, const Request::EnterShip&, std::uint64_t) {
  auto& avatar = pilot.view.station_avatar;
  // An empty avatar means the pilot is already aboard.
  if (!avatar) return Error("already aboard");
  if (avatar->onboard_interior) return Error("leave the interior through its airlock before boarding");
  if (avatar->jump_started_ms) return Error("land before boarding your ship");
  if (!within(avatar->position, boarding_marker(pilot), MARKER_REACH_M)) {
    return Error("walk to your ship boarding point first");
  }
  // Clearing the avatar is what puts the pilot back aboard.
  avatar.reset();
  pilot.walk_input.reset();
  return ok_status();
}

// Straight from aboard, or on foot from the boarding marker.
Status apply(Pilot& pilot, const Request::EnterInterior&, std::uint64_t now_ms) {
  auto& avatar = pilot.view.station_avatar;
  if (pilot.view.ship_class != ShipClass::pioneer) return Error("only Pioneer interiors are walkable");
  // A pilot aboard (no avatar) skips these checks; one on foot must be landed, on the hangar floor
  // and within MARKER_REACH_M of the marker.
  if (avatar && (avatar->jump_started_ms || avatar->onboard_interior ||
                 !within(avatar->position, boarding_marker(pilot), MARKER_REACH_M))) {
    return Error("return to the boarding marker before entering the interior");
  }
  // The whole avatar is replaced, so seated, moving and any jump state start fresh.
  avatar = standing(INTERIOR_AIRLOCK, QUARTER_TURN, true, now_ms);
  pilot.walk_input.reset();
  return ok_status();
}

Status apply(Pilot& pilot, const Request::ExitInterior&, std::uint64_t now_ms) {
  auto& avatar = pilot.view.station_avatar;
  if (!avatar) return Error("not inside the ship");
  // Leaving is allowed only from deck 1, landed, within MARKER_REACH_M of the airlock.
  if (!avatar->onboard_interior || avatar->interior_deck != 1 || avatar->jump_started_ms ||
      !within(avatar->position, INTERIOR_AIRLOCK, MARKER_REACH_M)) {
    return Error("return to the interior airlock before leaving");
  }
  avatar = standing(boarding_marker(pilot), 0.0, false, now_ms);
  pilot.walk_input.reset();
  return ok_status();
}

Status apply(Pilot& pilot, const Request::InteriorLift& command, std::uint64_t now_ms) {
  auto& avatar = pilot.view.station_avatar;
  if (!avatar) return Error("enter the interior before using its lift");
  if (pilot.view.ship_class != ShipClass::pioneer || !avatar->onboard_interior) {
    return Error("the lift belongs to the Pioneer interior");
  }
  // The deck must be 1 or 2 and differ from the current one; a walker on deck 1 asking for deck 1
  // is refused.
  if ((command.deck != 1 && command.deck != 2) || command.deck == avatar->interior_deck) {
    return Error("choose the other interior deck");
  }
  // The walker must stand within LIFT_REACH_M of the landing; the same landing point serves both
  // decks.
  if (avatar->jump_started_ms || avatar->seated || !within(avatar->position, INTERIOR_LIFT_LANDING, LIFT_REACH_M)) {
    return Error("stand on the marked access-core lift landing first");
  }
  avatar->interior_deck = command.deck;
  avatar->position = INTERIOR_LIFT_LANDING;
  avatar->moving = false;
  avatar->updated_at_ms = now_ms;
  pilot.walk_input.reset();
  return ok_status();
}

Status apply(Pilot& pilot, const Request::StationJump&, std::uint64_t now_ms) {
  auto& avatar = pilot.view.station_avatar;
  if (!avatar) return Error("disembark before jumping");
  if (avatar->seated) return Error("stand up before jumping");
  if (avatar->jump_started_ms) return Error("already airborne");
  // Only the start time is stored; advance_jump derives the height from it. Walking continues
  // while airborne.
  avatar->jump_started_ms = now_ms;
  avatar->updated_at_ms = std::max(avatar->updated_at_ms, now_ms);
  return ok_status();
}

Status apply(Pilot& pilot, const Request::StationWalk& command, std::uint64_t now_ms) {
  // Inputs are validated before the avatar check, so malformed input is refused even from a pilot
  // aboard.
  if (!valid_walk_value(command.forward) || !valid_walk_value(command.strafe) || !valid_walk_value(command.turn)) {
    return Error("walk inputs must be finite within -1 through 1");
  }
  auto& avatar = pilot.view.station_avatar;
  if (!avatar) return Error("disembark before walking");
  // An all-zero input is accepted and simply stops the walker; any nonzero axis stands a seated
  // walker up.
  const bool any = command.forward != 0.0 || command.strafe != 0.0 || command.turn != 0.0;
  if (any) avatar->seated = false;
  avatar->moving = any;
  avatar->updated_at_ms = std::max(avatar->updated_at_ms, now_ms);
  // Replacing the input restarts its WALK_INPUT_LIFETIME_MS window from now_ms.
  pilot.walk_input = WalkInput{command.forward, command.strafe, command.turn, now_ms};
  return ok_status();
}

// ---- Walking ----------------------------------------------------------------------------------

// Where a walker may set foot: a rectangle kept off the walls, the obstacles in it and, in the
// hangar, the docked ship's footprint.
struct Floor {
  double min_x = 0.0;
  double max_x = 0.0;
  double min_z = 0.0;
  double max_z = 0.0;
  std::vector<ObstacleBox> obstacles;
  std::optional<std::array<double, 2>> footprint;  // half sizes bounding |z| and |x|
};

// Interior bounds already include the wall margin; hangar bounds are the half extents less
// OBSTACLE_MARGIN_M, symmetric about the origin, and only the hangar has the ship footprint.
Floor floor_of(const StationAvatar& avatar, ShipClass ship_class) {
  Floor floor;
  floor.obstacles = obstacles_for(avatar, ship_class);
  if (avatar.onboard_interior) {
    floor.min_x = INTERIOR_MIN_X;
    floor.max_x = INTERIOR_MAX_X;
    floor.min_z = INTERIOR_MIN_Z;
    floor.max_z = INTERIOR_MAX_Z;
    return floor;
  }
  const auto hangar = brevane_protocol::hangar_layout(ship_class);
  floor.max_x = hangar.half_length - OBSTACLE_MARGIN_M;
  floor.min_x = -floor.max_x;
  floor.max_z = hangar.half_width - OBSTACLE_MARGIN_M;
  floor.min_z = -floor.max_z;
  floor.footprint = HULL_HANGAR_FOOTPRINT[brevane_protocol::ship_class_index(ship_class)];
  return floor;
}

// The footprint is centred on the floor's origin and compared with strict inequalities on absolute
// x and z.
bool blocked(const Floor& floor, double x, double z) {
  if (inside_obstacle(floor.obstacles, x, z)) return true;
  return floor.footprint && std::abs(x) < (*floor.footprint)[1] && std::abs(z) < (*floor.footprint)[0];
}

// Into [0, 2π); a remainder just below 0 would round up to 2π itself, which is the same as 0.
double wrap_heading(double heading) {
  double wrapped = std::fmod(heading, FULL_TURN);
  if (wrapped < 0.0) wrapped += FULL_TURN;
  // wrap_heading(−π/2): fmod gives −π/2, adding 2π gives 3π/2.
  return wrapped >= FULL_TURN ? 0.0 : wrapped;
}

// One integration step of `seconds`. Each axis is moved and tested on its own, so a walker
// that runs into a wall at an angle slides along it instead of stopping.
void step(StationAvatar& avatar, const WalkInput& input, double scale, const Floor& floor, double seconds) {
  // The turn is applied before moving, so this step already walks along the new heading.
  avatar.heading = wrap_heading(avatar.heading + TURN_RATE_RAD_S * input.turn * seconds);
  const double c = std::cos(avatar.heading);
  const double s = std::sin(avatar.heading);
  double& x = avatar.position[0];
  double& z = avatar.position[2];
  // (forward, strafe) rotated by the heading. At heading 0 with forward = 1 over 25 ms: along_x =
  // 1·1/1·4·0.025 = 0.1 m and along_z = 0; at heading π/2 the same input gives along_z = 0.1 m.
  const double along_x = (input.forward * c - input.strafe * s) / scale * WALK_SPEED_M_S * seconds;
  const double next_x = std::clamp(x + along_x, floor.min_x, floor.max_x);
  if (!blocked(floor, next_x, z)) x = next_x;
  const double along_z = (input.strafe * c + input.forward * s) / scale * WALK_SPEED_M_S * seconds;
  const double next_z = std::clamp(z + along_z, floor.min_z, floor.max_z);
  // The z move is tested at the already updated x, so blocking on one axis does not cancel the
  // other.
  if (!blocked(floor, x, next_z)) z = next_z;
}

void advance_jump(StationAvatar& avatar, std::uint64_t now_ms) {
  if (!avatar.jump_started_ms) return;
  // Saturating subtraction gives t = 0 if now_ms precedes the jump start.
  const double t = static_cast<double>(brevane_protocol::saturating_sub(now_ms, *avatar.jump_started_ms)) / 1000.0;
  if (t >= JUMP_LANDING_S) {
    // Landing sets the height to exactly 0.0 and clears the jump, which keeps valid_avatar's floor
    // rule.
    avatar.jump_started_ms.reset();
    avatar.position[1] = 0.0;
  } else {
    avatar.position[1] = JUMP_SPEED_M_S * t - HALF_GRAVITY_M_S2 * t * t;
  }
}

// Applies the walking input over the part of its lifetime not yet walked, then drops it once
// it has expired.
void walk(StationAvatar& avatar, Pilot& pilot, std::uint64_t now_ms) {
  // Precondition: walk_input is set, as advance_walker checks.
  const WalkInput input = *pilot.walk_input;
  const std::uint64_t end = brevane_protocol::saturating_add(input.accepted_ms, WALK_INPUT_LIFETIME_MS);
  // Only the span from updated_at_ms to the input's end (or now) is walked. Input accepted at 1000
  // with updated_at_ms 1000 and now 1300: end 1500, 300 ms remain, so 12 steps of 25 ms. At now
  // 1600: min(1500, 1600) − 1300 = 200 ms, then the input is dropped.
  std::uint64_t remaining_ms =
      std::min(brevane_protocol::saturating_sub(std::min(end, now_ms), avatar.updated_at_ms), WALK_INPUT_LIFETIME_MS);
  const Floor floor = floor_of(avatar, pilot.view.ship_class);
  // Diagonal input walks no faster than straight input.
  const double scale = std::max(std::sqrt(input.forward * input.forward + input.strafe * input.strafe), 1.0);
  while (remaining_ms > 0) {
    // The last step takes whatever is left, so 60 ms becomes 25 + 25 + 10.
    const std::uint64_t step_ms = std::min(remaining_ms, WALK_STEP_MS);
    step(avatar, input, scale, floor, static_cast<double>(step_ms) / 1000.0);
    remaining_ms -= step_ms;
  }
  // Moving to now even past the input's end means the time after expiry is never walked later.
  avatar.updated_at_ms = std::max(avatar.updated_at_ms, now_ms);
  if (now_ms < end) {
    avatar.moving = input.forward != 0.0 || input.strafe != 0.0 || input.turn != 0.0;
  } else {
    avatar.moving = false;
    pilot.walk_input.reset();
  }
}

void advance_walker(Pilot& pilot, std::uint64_t now_ms) {
  auto& avatar = pilot.view.station_avatar;
  if (!avatar) return;
  // Once the ship is no longer docked, the walker is put back aboard.
  if (!pilot.view.location.is<Location::Docked>()) {
    avatar.reset();
    pilot.walk_input.reset();
    return;
  }
  // The jump is advanced before walking, so walking uses the current jump state.
  advance_jump(*avatar, now_ms);
  if (pilot.walk_input) {
    walk(*avatar, pilot, now_ms);
  } else {
    avatar->moving = false;
    // Time still advances with no input, so a later input cannot walk the idle span before it.
    avatar->updated_at_ms = std::max(avatar->updated_at_ms, now_ms);
  }
}

}  // namespace

// Unknown and undocked pilots are refused before dispatch; std::visit picks the apply overload for
// the request's alternative.
Status execute(World& world, const std::string& pilot_name, const Request& request, std::uint64_t now_ms) {
  const auto found = world.pilots.find(pilot_name);
  if (found == world.pilots.end()) return Error("pilot missing");
  Pilot& pilot = found->second;
  if (!pilot.view.location.is<Location::Docked>()) return Error("station walking requires docking");
  return std::visit([&](const auto& command) { return apply(pilot, command, now_ms); }, request.value);
}

void advance(World& world, std::uint64_t now_ms) {
  for (auto& [name, pilot] : world.pilots) advance_walker(pilot, now_ms);
}

// Only obstacle overlap is checked. The deck and the bounds are left as they are, and the height
// is forced to 0 because the marker or airlock position replaces the whole vector.
void migrate(World& world) {
  for (auto& [name, pilot] : world.pilots) {
    auto& avatar = pilot.view.station_avatar;
    if (!avatar) continue;
    if (!inside_obstacle(obstacles_for(*avatar, pilot.view.ship_class), avatar->position[0], avatar->position[2])) {
      continue;
    }
    avatar->position = avatar->onboard_interior
                           ? INTERIOR_AIRLOCK
                           : brevane_protocol::hangar_layout(pilot.view.ship_class).boarding_marker;
    avatar->position[1] = 0.0;
    avatar->seated = false;
    avatar->moving = false;
    avatar->jump_started_ms.reset();
    pilot.walk_input.reset();
  }
}

// Returns on the first bad avatar; pilots aboard, with no avatar, pass.
Status validate(const World& world) {
  for (const auto& [name, pilot] : world.pilots) {
    const auto& avatar = pilot.view.station_avatar;
    if (avatar && !valid_avatar(*avatar, pilot.view)) return Error("invalid station avatar");
  }
  return ok_status();
}

}  // namespace brevane_server::station
