#include "sim/drones.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "geometry.hpp"
#include "saturating.hpp"
#include "sim/flight.hpp"
#include "sim/power.hpp"
#include "sim/universe.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server::drones {

namespace {

using brevane_protocol::Asteroid;
using brevane_protocol::DroneClass;
using brevane_protocol::DroneMiningCycle;
using brevane_protocol::DroneMode;
using brevane_protocol::DroneView;
using brevane_protocol::EconomicEvent;
using brevane_protocol::Error;
using brevane_protocol::NavigationTarget;
using brevane_protocol::PilotView;
using brevane_protocol::Request;
using brevane_protocol::Result;
using brevane_protocol::Status;
using brevane_protocol::Vec3;
using brevane_protocol::vec3_add;
using brevane_protocol::vec3_distance;
using brevane_protocol::vec3_length;
using brevane_protocol::vec3_scale;
using brevane_protocol::vec3_sub;

constexpr Vec3 ZERO = {0.0, 0.0, 0.0};
constexpr Vec3 PLUS_X = {1.0, 0.0, 0.0};

// Motion.
constexpr double STEP_LIMIT_S = 10.0;         // the longest a drone moves in one advance
constexpr double MIN_STEP_S = 1e-6;           // shorter windows move nothing
constexpr double ORBIT_SUB_STEP_S = 0.05;
constexpr double ORBIT_GAIN_PER_S = 1.2;      // radial speed per metre off the orbit
constexpr double TANGENTIAL_FACTOR = 0.7;     // of the top speed, along the orbit
constexpr double TANGENTIAL_BAND_M = 200.0;   // circling only this close to the orbit
constexpr double IN_RANGE_BAND_M = 100.0;
constexpr double ARRIVAL_TOLERANCE_M = 0.001; // also the shortest distance that gives a direction
constexpr double RETRIEVAL_STANDOFF_M = 100.0;
constexpr double RETRIEVAL_DISTANCE_M = 100.001;

// Fighting.
constexpr double ATTACK_ORBIT_RADIUS_M = 600.0;
constexpr double ATTACK_RANGE_M = 1000.0;
constexpr std::uint64_t ATTACK_INTERVAL_MS = 1000;
constexpr std::uint32_t HIT_DAMAGE = 10;
constexpr std::uint64_t ATTACK_ENERGY_J = 2000;

// Mining.
constexpr std::uint64_t MINING_CYCLE_MS = 8000;  // also how late a cycle may be and still be paid
constexpr std::uint64_t MINING_ENERGY_J = 1500;
constexpr std::uint64_t MINING_YIELD = 10;

// Launching.
constexpr std::uint32_t LAUNCH_HIT_POINTS = 100;
constexpr std::size_t FORMATION_SLOTS = MAX_DRONES_PER_PILOT;
constexpr std::size_t FORMATION_ROW = 5;
constexpr double FORMATION_SPACING_M = 24.0;
constexpr double FORMATION_CLEARANCE_M = 10.0;  // a slot this close to a drone is taken
// Where each slot of a row sits across the row, in spacings: the middle first, then outward.
constexpr std::array<double, FORMATION_ROW> FORMATION_LANES = {0.0, 1.0, -1.0, 2.0, -2.0};

bool finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

Vec3 divided(const Vec3& v, double k) { return {v[0] / k, v[1] / k, v[2] / k}; }

double max_speed(DroneClass drone_class) { return DRONE_MAX_SPEED[static_cast<std::size_t>(drone_class)]; }

std::uint64_t cargo_capacity(const PilotView& pilot) {
  return HULL_CARGO_CAPACITY[brevane_protocol::ship_class_index(pilot.ship_class)];
}

bool locked(const PilotView& pilot, std::uint64_t asteroid_id) {
  return std::find(pilot.locked_asteroids.begin(), pilot.locked_asteroids.end(), asteroid_id) !=
         pilot.locked_asteroids.end();
}

DroneView* find_drone(PilotView& pilot, std::uint64_t id) {
  for (DroneView& drone : pilot.drones) {
    if (drone.id == id) return &drone;
  }
  return nullptr;
}

const Vec3& ship_position(const PilotView& pilot) { return pilot.flight->position; }

// Seconds since the drone was last moved, never negative and at most the step limit.
double step_seconds(const DroneView& drone, std::uint64_t now_ms) {
  const double elapsed = static_cast<double>(brevane_protocol::saturating_sub(now_ms, drone.updated_at_ms));
  return std::min(elapsed / 1000.0, STEP_LIMIT_S);
}

// ---- Mode changes ---------------------------------------------------------------------------

void to_hold(DroneView& drone) {
  drone.mode = DroneMode::Hold{};
  drone.velocity = ZERO;
  drone.mining_cycle.reset();
  drone.attack_ready_at_ms.reset();
}

void to_returning(DroneView& drone) {
  drone.mode = DroneMode::Returning{};
  drone.mining_cycle.reset();
  drone.attack_ready_at_ms.reset();
}

// The link to the ship, measured afresh; a drone out of contact heads home on its own.
void refresh_signal(DroneView& drone, const Vec3& ship) {
  drone.signal_strength = brevane_protocol::drone_signal_strength(drone.position, ship);
  if (drone.signal_strength <= 0.0) to_returning(drone);
}

// A command's new mode; asking for the mode a drone already has leaves it untouched, so a
// repeated command neither restarts a mining cycle nor resets an attack timer.
void set_mode(DroneView& drone, DroneMode mode, std::uint64_t now_ms) {
  if (mode == drone.mode) return;
  drone.mode = std::move(mode);
  drone.mining_cycle.reset();
  drone.attack_ready_at_ms.reset();
  drone.velocity = ZERO;
  drone.updated_at_ms = now_ms;
}

// ---- Drones in space ------------------------------------------------------------------------

OrbitCentre asteroid_centre(const Asteroid& asteroid) {
  return {asteroid.position, asteroid.system_id, asteroid.radius + ORBIT_CLEARANCE_M};
}

// A ship can be circled only in normal space, where it has a position.
std::optional<OrbitCentre> ship_centre(const PilotView& pilot) {
  if (!pilot.location.in_normal_space() || !pilot.flight) return std::nullopt;
  return OrbitCentre{pilot.flight->position, pilot.system_id,
                     brevane_protocol::hull_radius_m(pilot.ship_class) + ORBIT_CLEARANCE_M};
}

// What drones look up while they act: the drones in normal space as they stood before anything
// moved (attack drones circle where their target was and check that it is still there), found
// by owner and id, and the ships they may circle. One run of entries per pilot in the world's
// order of pilots, so that building it sorts nothing; the pilot found last is remembered, as a
// fleet's drones mostly look for the same one.
class Scene {
 public:
  struct Entry {
    std::uint64_t id = 0;
    PilotView* owner = nullptr;
    std::uint32_t system_id = 0;
    Vec3 position{};
  };

  explicit Scene(World& world) {
    fleets_.reserve(world.pilots.size());
    for (auto& [name, pilot] : world.pilots) {
      if (!pilot.view.location.in_normal_space()) continue;
      const std::size_t begin = entries_.size();
      for (const DroneView& drone : pilot.view.drones) {
        if (drone.hit_points > 0) entries_.push_back({drone.id, &pilot.view, pilot.view.system_id, drone.position});
      }
      fleets_.push_back({&name, &pilot.view, begin, entries_.size()});
    }
  }

  const Entry* drone(std::string_view owner, std::uint64_t id) const {
    const Fleet* fleet = find(owner);
    if (fleet == nullptr) return nullptr;
    for (std::size_t i = fleet->begin; i < fleet->end; ++i) {
      if (entries_[i].id == id) return &entries_[i];
    }
    return nullptr;
  }

  // The same centres as orbit_target, with ships found here instead of in the world.
  std::optional<OrbitCentre> orbit_centre(const World& world, const NavigationTarget& target) const {
    if (const auto* ship = target.get_if<NavigationTarget::Pilot>()) {
      const Fleet* fleet = find(ship->pilot);
      return fleet != nullptr ? ship_centre(*fleet->pilot) : std::nullopt;
    }
    return orbit_target(world, target);
  }

 private:
  struct Fleet {
    const std::string* owner;
    const PilotView* pilot;
    std::size_t begin;
    std::size_t end;
  };

  const Fleet* find(std::string_view owner) const {
    if (last_ != nullptr && *last_->owner == owner) return last_;
    const auto fleet = std::lower_bound(fleets_.begin(), fleets_.end(), owner,
                                        [](const Fleet& f, std::string_view name) { return *f.owner < name; });
    if (fleet == fleets_.end() || *fleet->owner != owner) return nullptr;
    last_ = &*fleet;
    return last_;
  }

  std::vector<Entry> entries_;
  std::vector<Fleet> fleets_;  // in ascending owner order, as the world keeps its pilots
  mutable const Fleet* last_ = nullptr;
};

// A shot recorded while drones move, applied once all have moved.
struct Hit {
  PilotView* attacker = nullptr;
  PilotView* target = nullptr;
  std::uint64_t attacker_drone = 0;
  std::uint64_t target_drone = 0;
  std::uint32_t damage = 0;
};

// Whether the drone's target still allows what it is doing; hold, fly_to and returning need none.
bool target_holds(const World& world, const PilotView& pilot, const DroneView& drone, const Scene& scene) {
  if (const auto* attacking = drone.mode.get_if<DroneMode::Attacking>()) {
    const auto* target = scene.drone(attacking->target_pilot, attacking->target_drone_id);
    return target != nullptr && target->system_id == pilot.system_id;
  }
  if (const auto* mining = drone.mode.get_if<DroneMode::Mining>()) {
    const Asteroid* asteroid = universe::find_asteroid(world, mining->target_id);
    return locked(pilot, mining->target_id) && pilot.ore < cargo_capacity(pilot) && asteroid != nullptr &&
           asteroid->system_id == pilot.system_id && asteroid->ore > 0;
  }
  if (const auto* orbiting = drone.mode.get_if<DroneMode::Orbit>()) {
    const auto centre = scene.orbit_centre(world, orbiting->target);
    return centre && centre->system_id == pilot.system_id;
  }
  return true;
}

void invalidate_with(World& world, const Scene& scene) {
  for (auto& [name, pilot] : world.pilots) {
    PilotView& view = pilot.view;
    if (!view.location.in_normal_space() || !view.flight) {
      clear(view);
      continue;
    }
    for (DroneView& drone : view.drones) {
      refresh_signal(drone, ship_position(view));
      if (!target_holds(world, view, drone, scene)) to_hold(drone);
    }
    sync(view);
  }
}

// ---- One drone's step -----------------------------------------------------------------------

enum class Outcome {
  kMoved,      // back into the fleet after its link is measured again
  kPutBack,    // back into the fleet as it is
  kRetrieved,  // taken aboard
};

void fly_to(DroneView& drone, const Vec3& destination, std::uint64_t now_ms) {
  const double speed = max_speed(drone.drone_class);
  const double distance = vec3_distance(drone.position, destination);
  if (distance > ARRIVAL_TOLERANCE_M) {
    const Vec3 direction = divided(vec3_sub(destination, drone.position), distance);
    const double travel = std::min(step_seconds(drone, now_ms) * speed, distance);
    drone.position = vec3_add(drone.position, vec3_scale(direction, travel));
    drone.heading = direction;
    drone.velocity = distance - travel > ARRIVAL_TOLERANCE_M ? vec3_scale(direction, speed) : ZERO;
  } else {
    drone.velocity = ZERO;
  }
  drone.updated_at_ms = now_ms;
  // Arrival does not snap the drone onto the point.
  if (vec3_distance(drone.position, destination) <= ARRIVAL_TOLERANCE_M) to_hold(drone);
}

// Flies toward the ship, stopping short of its hull; true once close enough to be taken aboard.
bool return_home(DroneView& drone, const Vec3& ship, std::uint64_t now_ms) {
  const double speed = max_speed(drone.drone_class);
  const double distance = vec3_distance(drone.position, ship);
  if (distance > ARRIVAL_TOLERANCE_M) {
    const Vec3 direction = divided(vec3_sub(ship, drone.position), distance);
    const double travel =
        std::min(step_seconds(drone, now_ms) * speed, std::max(distance - RETRIEVAL_STANDOFF_M, 0.0));
    drone.position = vec3_add(drone.position, vec3_scale(direction, travel));
    drone.heading = direction;
    drone.velocity = distance - travel > RETRIEVAL_DISTANCE_M ? vec3_scale(direction, speed) : ZERO;
  } else {
    drone.velocity = ZERO;
  }
  drone.updated_at_ms = now_ms;
  return vec3_distance(drone.position, ship) <= RETRIEVAL_DISTANCE_M;
}

void start_mining_cycle(DroneView& drone, std::uint64_t now_ms) {
  const auto completes = brevane_protocol::checked_add(now_ms, MINING_CYCLE_MS);
  drone.mining_cycle.reset();
  if (completes) drone.mining_cycle = DroneMiningCycle{now_ms, *completes};
}

// Circles the asteroid and, once there, runs cycles that each draw energy from the owner's ship
// and move ore into its hold. A cycle found a whole cycle late is not paid.
Outcome mine(World& world, PilotView& pilot, DroneView& drone, std::uint64_t asteroid_id, std::uint64_t now_ms,
             std::vector<EconomicEvent>& events) {
  Asteroid* asteroid = universe::find_asteroid(world, asteroid_id);
  if (asteroid == nullptr || asteroid->ore == 0) {
    to_hold(drone);
    return Outcome::kPutBack;
  }
  if (pilot.ore >= cargo_capacity(pilot)) {
    to_hold(drone);
    return Outcome::kMoved;
  }
  if (!orbit(drone, asteroid->position, now_ms, asteroid->radius + ORBIT_CLEARANCE_M)) {
    drone.mining_cycle.reset();
    return Outcome::kMoved;
  }
  if (brevane_protocol::drone_signal_strength(drone.position, ship_position(pilot)) <= 0.0) {
    to_returning(drone);
    return Outcome::kMoved;
  }
  if (!drone.mining_cycle) {
    start_mining_cycle(drone, now_ms);
    return Outcome::kMoved;
  }
  const std::uint64_t due = drone.mining_cycle->completes_at_ms;
  if (now_ms < due) return Outcome::kMoved;
  if (brevane_protocol::saturating_sub(now_ms, due) >= MINING_CYCLE_MS ||
      !power::draw(pilot.power, MINING_ENERGY_J, now_ms)) {
    to_hold(drone);
    return Outcome::kMoved;
  }
  const std::uint64_t units = universe::extract_ore(world, *asteroid, pilot, MINING_YIELD);
  events.emplace_back(brevane_protocol::OreMined{pilot.name, units});
  const auto next = brevane_protocol::checked_add(now_ms, MINING_CYCLE_MS);
  if (asteroid->ore == 0 || pilot.ore >= cargo_capacity(pilot) || !next) {
    to_hold(drone);
  } else {
    drone.mining_cycle = DroneMiningCycle{now_ms, *next};
  }
  return Outcome::kMoved;
}

// Circles the target drone where it was before this advance and, within range and in contact,
// records a shot every interval; the first comes one interval after it got within range.
void attack(PilotView& pilot, DroneView& drone, const Scene& scene, std::uint64_t now_ms,
            std::vector<Hit>& hits) {
  const auto& order = *drone.mode.get_if<DroneMode::Attacking>();
  const Scene::Entry* target = scene.drone(order.target_pilot, order.target_drone_id);
  if (target == nullptr) return to_hold(drone);
  orbit(drone, target->position, now_ms, ATTACK_ORBIT_RADIUS_M);
  if (vec3_distance(drone.position, target->position) > ATTACK_RANGE_M ||
      brevane_protocol::drone_signal_strength(drone.position, ship_position(pilot)) <= 0.0) {
    drone.attack_ready_at_ms.reset();
    return;
  }
  if (!drone.attack_ready_at_ms) {
    drone.attack_ready_at_ms = brevane_protocol::checked_add(now_ms, ATTACK_INTERVAL_MS);
    return;
  }
  if (now_ms < *drone.attack_ready_at_ms) return;
  hits.push_back({&pilot, target->owner, drone.id, target->id, HIT_DAMAGE});
  drone.attack_ready_at_ms = brevane_protocol::checked_add(now_ms, ATTACK_INTERVAL_MS);
}

Outcome step(World& world, PilotView& pilot, DroneView& drone, const Scene& scene, std::uint64_t now_ms,
             std::vector<EconomicEvent>& events, std::vector<Hit>& hits) {
  if (drone.mode.is<DroneMode::Hold>()) return Outcome::kMoved;
  if (const auto* flying = drone.mode.get_if<DroneMode::FlyTo>()) {
    const Vec3 destination = flying->position;
    fly_to(drone, destination, now_ms);
    return Outcome::kMoved;
  }
  if (drone.mode.is<DroneMode::Returning>()) {
    return return_home(drone, ship_position(pilot), now_ms) ? Outcome::kRetrieved : Outcome::kMoved;
  }
  if (const auto* orbiting = drone.mode.get_if<DroneMode::Orbit>()) {
    const auto centre = scene.orbit_centre(world, orbiting->target);
    if (!centre || centre->system_id != pilot.system_id) {
      to_hold(drone);
    } else {
      orbit(drone, centre->position, now_ms, centre->radius);
    }
    return Outcome::kMoved;
  }
  if (const auto* mining = drone.mode.get_if<DroneMode::Mining>()) {
    return mine(world, pilot, drone, mining->target_id, now_ms, events);
  }
  attack(pilot, drone, scene, now_ms, hits);
  return Outcome::kMoved;
}

// Every drone of one ship in fleet order; retrieved drones leave the fleet, the others keep
// their places.
void advance_fleet(World& world, PilotView& pilot, const Scene& scene, std::uint64_t now_ms,
                   std::vector<EconomicEvent>& events, std::vector<Hit>& hits) {
  std::vector<DroneView>& fleet = pilot.drones;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    const Outcome outcome = step(world, pilot, fleet[i], scene, now_ms, events, hits);
    if (outcome == Outcome::kRetrieved) continue;
    if (outcome == Outcome::kMoved) refresh_signal(fleet[i], ship_position(pilot));
    if (kept != i) fleet[kept] = std::move(fleet[i]);
    ++kept;
  }
  fleet.erase(fleet.begin() + static_cast<std::ptrdiff_t>(kept), fleet.end());
  sync(pilot);
}

// A shot lands only if both drones are still there, the attacker is in contact and within range
// of its target, and its ship can pay for it; otherwise the attacker holds.
void apply_hit(const Hit& hit, std::uint64_t now_ms) {
  DroneView* attacker = find_drone(*hit.attacker, hit.attacker_drone);
  DroneView* target = find_drone(*hit.target, hit.target_drone);
  if (attacker == nullptr || target == nullptr || attacker->signal_strength <= 0.0 ||
      vec3_distance(attacker->position, target->position) > ATTACK_RANGE_M) {
    return;
  }
  if (!power::draw(hit.attacker->power, ATTACK_ENERGY_J, now_ms)) return to_hold(*attacker);
  target->hit_points -= std::min(target->hit_points, hit.damage);
}

// ---- Commands -------------------------------------------------------------------------------

// Slot i of the launch formation in the ship's own frame: rows of five along the ship's Y axis,
// each row spreading outward from the middle along Z.
Vec3 formation_offset(brevane_protocol::ShipClass ship_class, std::size_t slot) {
  const std::size_t hull = brevane_protocol::ship_class_index(ship_class);
  const double row = static_cast<double>(slot / FORMATION_ROW);
  return {DRONE_FORMATION_X[hull], DRONE_FORMATION_Y[hull] + FORMATION_SPACING_M * row,
          FORMATION_SPACING_M * FORMATION_LANES[slot % FORMATION_ROW]};
}

// The first formation slot that no drone of the fleet sits on.
Result<Vec3> free_slot(const PilotView& pilot) {
  const auto& flight = *pilot.flight;
  for (std::size_t slot = 0; slot < FORMATION_SLOTS; ++slot) {
    const Vec3 point =
        vec3_add(flight.position, flight::rotate(flight.orientation, formation_offset(pilot.ship_class, slot)));
    const bool clear = std::all_of(pilot.drones.begin(), pilot.drones.end(), [&](const DroneView& drone) {
      return vec3_distance(drone.position, point) >= FORMATION_CLEARANCE_M;
    });
    if (clear) return point;
  }
  return Error("drone launch formation is occupied");
}

Status launch(World& world, PilotView& pilot, DroneClass drone_class, bool single, std::uint64_t now_ms) {
  const auto of_class = [&](DroneClass c) {
    return static_cast<std::size_t>(std::count_if(pilot.drones.begin(), pilot.drones.end(),
                                                  [&](const DroneView& drone) { return drone.drone_class == c; }));
  };
  if (single && of_class(DroneClass::recon) > 0) {
    return Error("recon drone already deployed; use fleet launch for additional drones");
  }
  if (pilot.drones.size() >= MAX_DRONES_PER_PILOT || of_class(drone_class) >= MAX_DRONES_PER_CLASS) {
    return Error("five drones per class maximum");
  }
  if (world.next_drone_id == brevane_protocol::U64_MAX) return Error("drone identity overflow");
  BREVANE_ASSIGN_OR_RETURN(const Vec3 slot, free_slot(pilot));
  DroneView drone;
  drone.id = world.next_drone_id++;
  drone.drone_class = drone_class;
  drone.hit_points = LAUNCH_HIT_POINTS;
  drone.signal_strength = brevane_protocol::drone_signal_strength(slot, ship_position(pilot));
  drone.position = slot;
  drone.velocity = ZERO;
  drone.heading = pilot.flight->heading;
  drone.mode = DroneMode::Hold{};
  drone.updated_at_ms = now_ms;
  pilot.drones.push_back(std::move(drone));
  sync(pilot);
  return brevane_protocol::ok_status();
}

// The drone a command acts on: the one it names, or the fleet's first for the commands that
// name none.
Result<DroneView*> chosen_drone(PilotView& pilot, const Request& request) {
  if (request.is<Request::RecallDrone>() || request.is<Request::DroneHold>() || request.is<Request::DroneNavigate>()) {
    if (pilot.drones.empty()) return Error("no deployed drone");
    return &pilot.drones.front();
  }
  const std::uint64_t id = std::visit(
      [](const auto& command) -> std::uint64_t {
        if constexpr (requires { command.id; }) {
          return command.id;
        } else {
          return 0;  // never a drone's identifier
        }
      },
      request.value);
  DroneView* drone = find_drone(pilot, id);
  if (drone == nullptr) return Error("drone is not owned by this pilot");
  return drone;
}

Result<DroneMode> fly_to_order(const PilotView& pilot, const Vec3& destination) {
  if (!flight::within_sector(destination)) return Error("invalid drone destination");
  if (!(vec3_distance(destination, ship_position(pilot)) <= CONTROL_RANGE_M)) {
    return Error("drone destination outside control range");
  }
  return DroneMode{DroneMode::FlyTo{destination}};
}

Result<DroneMode> mining_order(const World& world, const PilotView& pilot, const DroneView& drone,
                               std::uint64_t asteroid_id) {
  if (drone.drone_class != DroneClass::mining) return Error("only mining drones can extract ore");
  if (!locked(pilot, asteroid_id)) return Error("confirmed target lock required");
  const Asteroid* asteroid = universe::find_asteroid(world, asteroid_id);
  if (asteroid == nullptr) return Error("asteroid missing");
  if (asteroid->system_id != pilot.system_id || asteroid->ore == 0) return Error("asteroid unavailable");
  if (pilot.ore >= cargo_capacity(pilot)) return Error("cargo full");
  return DroneMode{DroneMode::Mining{asteroid_id}};
}

Result<DroneMode> attack_order(const World& world, const PilotView& pilot, const DroneView& drone,
                               const Request::AssignAttackDrone& command) {
  if (drone.drone_class != DroneClass::attack) return Error("only attack drones can engage");
  if (command.target_pilot == pilot.name) return Error("cannot attack own drone");
  const auto found = world.pilots.find(command.target_pilot);
  if (found == world.pilots.end()) return Error("target pilot missing");
  const PilotView& target = found->second.view;
  if (target.system_id != pilot.system_id || !target.location.in_normal_space()) {
    return Error("target not in this system's normal space");
  }
  const bool present = std::any_of(target.drones.begin(), target.drones.end(), [&](const DroneView& candidate) {
    return candidate.id == command.target_drone_id && candidate.hit_points > 0;
  });
  if (!present) return Error("target drone missing");
  return DroneMode{DroneMode::Attacking{command.target_pilot, command.target_drone_id}};
}

Result<DroneMode> orbit_order(const World& world, const PilotView& pilot, const NavigationTarget& target) {
  const auto centre = orbit_target(world, target);
  if (!centre) return Error("orbit requires an available asteroid or pilot");
  if (centre->system_id != pilot.system_id) return Error("orbit target is in another system");
  if (!(vec3_distance(centre->position, ship_position(pilot)) < CONTROL_RANGE_M)) {
    return Error("orbit target outside control range");
  }
  return DroneMode{DroneMode::Orbit{target}};
}

// The mode a command gives the drone. A recall needs no contact, so a drone out of reach can
// always be called home; every other order does.
Result<DroneMode> ordered_mode(const World& world, const PilotView& pilot, const DroneView& drone,
                               const Request& request) {
  if (request.is<Request::RecallDroneById>() || request.is<Request::RecallDrone>()) {
    return DroneMode{DroneMode::Returning{}};
  }
  if (brevane_protocol::drone_signal_strength(drone.position, ship_position(pilot)) <= 0.0) {
    return Error("drone control signal lost; autonomous return active");
  }
  if (request.is<Request::DroneHoldById>() || request.is<Request::DroneHold>()) return DroneMode{DroneMode::Hold{}};
  if (const auto* command = request.get_if<Request::DroneNavigateById>()) return fly_to_order(pilot, command->position);
  if (const auto* command = request.get_if<Request::DroneNavigate>()) return fly_to_order(pilot, command->position);
  if (const auto* command = request.get_if<Request::AssignMiningDrone>()) {
    return mining_order(world, pilot, drone, command->target_id);
  }
  if (const auto* command = request.get_if<Request::AssignAttackDrone>()) {
    return attack_order(world, pilot, drone, *command);
  }
  if (const auto* command = request.get_if<Request::OrbitDrone>()) return orbit_order(world, pilot, command->target);
  return Error("not a drone command");
}

// ---- Validation -----------------------------------------------------------------------------

Status validate_fleet_caps(const PilotView& pilot) {
  if (pilot.drones.size() > MAX_DRONES_PER_PILOT) return Error("drone fleet exceeds total cap");
  std::array<std::size_t, DRONE_MAX_SPEED.size()> per_class{};
  for (const DroneView& drone : pilot.drones) {
    if (++per_class[static_cast<std::size_t>(drone.drone_class)] > MAX_DRONES_PER_CLASS) {
      return Error("drone fleet exceeds class cap");
    }
  }
  return brevane_protocol::ok_status();
}

// Only a mining drone may have a cycle, and only a forward one; a drone flying to a point
// must aim inside the sector.
Status validate_mode(const DroneView& drone) {
  if (const auto* fly_to = drone.mode.get_if<DroneMode::FlyTo>()) {
    if (!flight::within_sector(fly_to->position)) return Error("invalid durable drone destination");
    if (drone.mining_cycle.has_value()) return Error("invalid drone mining phase");
    return brevane_protocol::ok_status();
  }
  if (drone.mining_cycle.has_value() &&
      (!drone.mode.is<DroneMode::Mining>() || drone.mining_cycle->started_at_ms >= drone.mining_cycle->completes_at_ms)) {
    return Error("invalid drone mining phase");
  }
  return brevane_protocol::ok_status();
}

Status validate_drone(const DroneView& drone, std::uint64_t next_drone_id, std::set<std::uint64_t>& seen_ids) {
  if (drone.id == 0 || drone.id >= next_drone_id || !seen_ids.insert(drone.id).second) {
    return Error("invalid drone identity");
  }
  if (drone.hit_points == 0 || drone.hit_points > 100) return Error("invalid drone hit points");
  if (!finite(drone.position) || !finite(drone.velocity) || !finite(drone.heading)) {
    return Error("nonfinite drone state");
  }
  if (!std::isfinite(drone.signal_strength) || drone.signal_strength < 0.0 || drone.signal_strength > 1.0) {
    return Error("invalid drone signal");
  }
  if (vec3_length(drone.velocity) > max_speed(drone.drone_class) + SPEED_TOLERANCE) {
    return Error("drone speed exceeds limit");
  }
  return validate_mode(drone);
}

}  // namespace

void sync(PilotView& pilot) {
  if (pilot.drones.empty()) {
    pilot.drone.reset();
  } else {
    pilot.drone = pilot.drones.front();
  }
}

void clear(PilotView& pilot) {
  pilot.drones.clear();
  sync(pilot);
}

Status ensure_fleets(World& world) {
  for (auto& [name, pilot] : world.pilots) {
    PilotView& view = pilot.view;
    if (view.drones.empty() && view.drone.has_value()) {
      if (view.drone->id == 0) {
        if (world.next_drone_id == std::numeric_limits<std::uint64_t>::max()) {
          return Error("drone identity overflow");
        }
        view.drone->id = world.next_drone_id++;
      }
      view.drones.push_back(std::move(*view.drone));
      view.drone.reset();
    }
    sync(view);
  }
  return brevane_protocol::ok_status();
}

std::optional<OrbitCentre> orbit_target(const World& world, const NavigationTarget& target) {
  if (const auto* rock = target.get_if<NavigationTarget::Asteroid>()) {
    const Asteroid* asteroid = universe::find_asteroid(world, rock->id);
    if (asteroid == nullptr) return std::nullopt;
    return asteroid_centre(*asteroid);
  }
  if (const auto* ship = target.get_if<NavigationTarget::Pilot>()) {
    const auto found = world.pilots.find(ship->pilot);
    if (found == world.pilots.end()) return std::nullopt;
    return ship_centre(found->second.view);
  }
  return std::nullopt;
}

Status execute(World& world, const std::string& pilot, const Request& request, std::uint64_t now_ms) {
  const auto found = world.pilots.find(pilot);
  if (found == world.pilots.end()) return Error("pilot missing");
  PilotView& view = found->second.view;
  if (!view.location.in_normal_space()) return Error("drone operations require undocked normal space");
  if (!view.flight) return Error("ship position unavailable");
  if (request.is<Request::LaunchDrone>()) return launch(world, view, DroneClass::recon, true, now_ms);
  if (const auto* command = request.get_if<Request::LaunchDroneClass>()) {
    return launch(world, view, command->drone_class, false, now_ms);
  }
  BREVANE_ASSIGN_OR_RETURN(DroneView * drone, chosen_drone(view, request));
  BREVANE_ASSIGN_OR_RETURN(DroneMode mode, ordered_mode(world, view, *drone, request));
  set_mode(*drone, std::move(mode), now_ms);
  sync(view);
  return brevane_protocol::ok_status();
}

void invalidate(World& world) {
  const Scene scene(world);
  invalidate_with(world, scene);
}

void advance(World& world, std::uint64_t now_ms, std::vector<EconomicEvent>& events) {
  invalidate(world);
  const Scene scene(world);
  std::vector<Hit> hits;
  for (auto& [name, pilot] : world.pilots) {
    if (pilot.view.flight) advance_fleet(world, pilot.view, scene, now_ms, events, hits);
  }
  for (const Hit& hit : hits) apply_hit(hit, now_ms);
  for (auto& [name, pilot] : world.pilots) {
    const auto destroyed = [](const DroneView& drone) { return drone.hit_points == 0; };
    if (std::erase_if(pilot.view.drones, destroyed) > 0) sync(pilot.view);
  }
  invalidate(world);
}

bool orbit(DroneView& drone, const Vec3& centre, std::uint64_t now_ms, double radius) {
  const double speed = max_speed(drone.drone_class);
  double remaining = step_seconds(drone, now_ms);
  Vec3 velocity = drone.velocity;
  while (remaining > MIN_STEP_S) {
    const Vec3 offset = vec3_sub(drone.position, centre);
    const double distance = vec3_length(offset);
    const Vec3 radial = distance > ARRIVAL_TOLERANCE_M ? divided(offset, distance) : PLUS_X;
    // Circling runs in the x-z plane: a drone on the +x side of the centre moves toward +z.
    const double horizontal = std::sqrt(radial[0] * radial[0] + radial[2] * radial[2]);
    const Vec3 tangent =
        horizontal > ARRIVAL_TOLERANCE_M ? Vec3{-radial[2] / horizontal, 0.0, radial[0] / horizontal} : PLUS_X;
    const double radial_speed = std::clamp(ORBIT_GAIN_PER_S * (radius - distance), -speed, speed);
    const double tangential_speed = distance <= radius + TANGENTIAL_BAND_M ? TANGENTIAL_FACTOR * speed : 0.0;
    velocity = vec3_add(vec3_scale(radial, radial_speed), vec3_scale(tangent, tangential_speed));
    const double length = vec3_length(velocity);
    if (length > speed) velocity = vec3_scale(velocity, speed / length);
    const double capped = vec3_length(velocity);
    if (capped > ARRIVAL_TOLERANCE_M) drone.heading = divided(velocity, capped);
    const double step = std::min(remaining, ORBIT_SUB_STEP_S);
    drone.position = vec3_add(drone.position, vec3_scale(velocity, step));
    remaining -= step;
  }
  drone.velocity = velocity;
  drone.updated_at_ms = now_ms;
  return vec3_distance(drone.position, centre) <= radius + IN_RANGE_BAND_M;
}

Status validate(const World& world) {
  std::set<std::uint64_t> seen_ids;
  for (const auto& [name, pilot] : world.pilots) {
    BREVANE_TRY(validate_fleet_caps(pilot.view));
    for (const DroneView& drone : pilot.view.drones) {
      BREVANE_TRY(validate_drone(drone, world.next_drone_id, seen_ids));
    }
  }
  return brevane_protocol::ok_status();
}

}  // namespace brevane_server::drones
