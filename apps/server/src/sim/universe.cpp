/*
 * Keeps the asteroid belt present and each pilot's asteroid locks in step with the world. Locks
 * live in two lists: pending `target_locks` and confirmed `locked_asteroids`. Each function here
 * that edits a list ends with refresh_lock_mirrors, so the single-valued fields copy the list
 * heads afterwards. ensure_asteroids moves legacy single values into the lists; advance_locks
 * drops locks through lock_holds and promotes pending ones that are due; validate_locks checks
 * each pilot's lists.
 */
#include "sim/universe.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "saturating.hpp"
#include "vec3.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server::universe {

namespace {

using brevane_protocol::Asteroid;
using brevane_protocol::Error;
using brevane_protocol::PilotView;
using brevane_protocol::Result;
using brevane_protocol::Status;
using brevane_protocol::TargetLock;

// A lock needs normal space, the asteroid present in the pilot's system with ore left, and
// its surface within range. Without a flight state there is nothing to measure from, so the
// lock cannot hold.
bool lock_holds(const World& world, const PilotView& pilot, std::uint64_t asteroid_id) {
  if (!pilot.location.in_normal_space()) return false;
  const Asteroid* asteroid = find_asteroid(world, asteroid_id);
  // A missing asteroid, one in another system or one mined down to zero ore all drop the lock.
  if (asteroid == nullptr || asteroid->system_id != pilot.system_id || asteroid->ore == 0) return false;
  const Result<double> distance = surface(pilot, *asteroid);
  return distance.ok() && *distance <= LOCK_RANGE_M;  // NaN never holds
}

void take_legacy_locks(PilotView& pilot) {
  // A legacy value is copied only into an empty list, so an existing list wins. Both legacy fields
  // are then cleared, to be refilled from the list heads by the caller's refresh.
  if (pilot.target_locks.empty() && pilot.target_lock.has_value()) {
    pilot.target_locks.push_back(*pilot.target_lock);
  }
  if (pilot.locked_asteroids.empty() && pilot.locked_asteroid.has_value()) {
    pilot.locked_asteroids.push_back(*pilot.locked_asteroid);
  }
  pilot.target_lock.reset();
  pilot.locked_asteroid.reset();
}

Status validate_pilot_locks(const PilotView& pilot) {
  // One set spans both lists, so an asteroid that is both pending and confirmed also counts as a
  // duplicate. After that check the set's size is the total lock count: 3 confirmed plus 3 pending
  // gives 6, over the limit.
  std::set<std::uint64_t> ids;
  for (std::uint64_t id : pilot.locked_asteroids) {
    if (!ids.insert(id).second) return Error("duplicate target lock");
  }
  for (const TargetLock& lock : pilot.target_locks) {
    if (!ids.insert(lock.asteroid_id).second) return Error("duplicate target lock");
  }
  if (ids.size() > MAX_TARGET_LOCKS) return Error("target lock limit exceeded");
  for (const TargetLock& lock : pilot.target_locks) {
    if (lock.completes_at_ms < lock.started_at_ms) return Error("invalid acquisition interval");
  }
  return brevane_protocol::ok_status();
}

}  // namespace

const Asteroid* find_asteroid(const World& world, std::uint64_t id) {
  const std::vector<Asteroid>& asteroids = world.asteroids;
  // The catalog numbers its asteroids 1, 2, 3, ... in order; a belt laid out otherwise is
  // still searched in full.
  if (id >= 1 && id <= asteroids.size() && asteroids[id - 1].id == id) return &asteroids[id - 1];
  // Fallback scan when slot id−1 is out of range or holds another id. The `id >= 1` guard keeps
  // `id - 1` from wrapping for id 0.
  for (const Asteroid& asteroid : asteroids) {
    if (asteroid.id == id) return &asteroid;
  }
  return nullptr;
}

Asteroid* find_asteroid(World& world, std::uint64_t id) {
  return const_cast<Asteroid*>(find_asteroid(std::as_const(world), id));
}

std::uint64_t extract_ore(World& world, Asteroid& asteroid, PilotView& pilot, std::uint64_t most) {
  const std::uint64_t capacity = HULL_CARGO_CAPACITY[brevane_protocol::ship_class_index(pilot.ship_class)];
  // Saturates to 0 when the hold is already at or over capacity, so no ore moves then.
  const std::uint64_t room = brevane_protocol::saturating_sub(capacity, pilot.ore);
  // E.g. asteroid ore 500, most 25, capacity 1000 and hold 990: room is 10, so 10 units move.
  // Units never exceed asteroid.ore, so the subtraction below cannot wrap.
  const std::uint64_t units = std::min({asteroid.ore, most, room});
  asteroid.ore -= units;
  // A belt total out of step with its asteroids is refused by validation; it must not wrap.
  world.belt_ore = brevane_protocol::saturating_sub(world.belt_ore, units);
  pilot.ore += units;
  return units;
}

void ensure_asteroids(World& world) {
  for (auto& [name, pilot] : world.pilots) {
    take_legacy_locks(pilot.view);
    refresh_lock_mirrors(pilot.view);
  }
  if (world.asteroids.empty()) world.asteroids = brevane_protocol::asteroid_catalog(world.belt_ore);
}

Result<brevane_protocol::Stargate> gate(std::uint64_t gate_id) {
  for (brevane_protocol::Stargate& candidate : brevane_protocol::gates()) {
    if (candidate.id == gate_id) return std::move(candidate);
  }
  return Error("gate not found");
}

Result<double> surface(const PilotView& pilot, const Asteroid& asteroid) {
  if (!pilot.flight.has_value()) return Error("pilot " + pilot.name + " has no flight state");
  // Centre distance minus radius; a ship inside the sphere gets a negative value, clamped below.
  // E.g. centres 11000 m apart with radius 500 give 10500 m.
  const double distance = brevane_protocol::vec3_distance(pilot.flight->position, asteroid.position) - asteroid.radius;
  // Written so that a NaN distance stays NaN instead of becoming 0.
  return distance < 0.0 ? 0.0 : distance;
}

void advance_locks(World& world, std::uint64_t now_ms) {
  for (auto& [name, pilot] : world.pilots) {
    PilotView& view = pilot.view;
    std::vector<std::uint64_t> locked;
    for (std::uint64_t id : view.locked_asteroids) {
      if (lock_holds(world, view, id)) locked.push_back(id);
    }
    std::vector<TargetLock> pending;
    for (const TargetLock& lock : view.target_locks) {
      // A pending lock whose conditions fail is dropped outright rather than kept waiting.
      if (!lock_holds(world, view, lock.asteroid_id)) continue;
      // Due at or after completes_at_ms: with completes_at_ms 5000, now_ms 5000 confirms. Newly
      // confirmed ids follow the surviving confirmed ones, in pending-list order.
      if (now_ms >= lock.completes_at_ms) {
        locked.push_back(lock.asteroid_id);
      } else {
        pending.push_back(lock);
      }
    }
    view.locked_asteroids = std::move(locked);
    view.target_locks = std::move(pending);
    refresh_lock_mirrors(view);
  }
}

Status validate_locks(const World& world) {
  for (const auto& [name, pilot] : world.pilots) {
    BREVANE_TRY(validate_pilot_locks(pilot.view));
  }
  return brevane_protocol::ok_status();
}

void refresh_lock_mirrors(PilotView& pilot) {
  pilot.target_lock.reset();
  if (!pilot.target_locks.empty()) pilot.target_lock = pilot.target_locks.front();
  pilot.locked_asteroid.reset();
  if (!pilot.locked_asteroids.empty()) pilot.locked_asteroid = pilot.locked_asteroids.front();
}

void clear_locks(PilotView& pilot) {
  pilot.target_locks.clear();
  pilot.locked_asteroids.clear();
  refresh_lock_mirrors(pilot);
}

void unlock_asteroid(PilotView& pilot, std::uint64_t asteroid_id) {
  // Removes every pending and confirmed entry for this id; an id with no lock leaves both lists as
  // they were.
  std::erase_if(pilot.target_locks, [&](const TargetLock& lock) { return lock.asteroid_id == asteroid_id; });
  std::erase(pilot.locked_asteroids, asteroid_id);
  refresh_lock_mirrors(pilot);
}

}  // namespace brevane_server::universe
