/*
 * Runs each ship's mining modules. start and stop set or clear a module's target and cycle times.
 * advance pays each due cycle by drawing capacitor energy and extracting ore, then starts the next
 * cycle from now. One set of target tests in target_failure decides whether a module may start,
 * keep running and be paid, so a refused start and a stopped module give the same reason texts.
 * advance invalidates every pilot's modules both before and after paying. validate checks the
 * invariants the rest relies on: two modules with ids 0 and 1, and an active module whose two
 * cycle times are set and in order.
 */
#include "sim/mining.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "saturating.hpp"
#include "sim/power.hpp"
#include "sim/universe.hpp"
#include "world/hull_tables.hpp"

namespace brevane_server::mining {

namespace {

using brevane_protocol::Asteroid;
using brevane_protocol::EconomicEvent;
using brevane_protocol::Error;
using brevane_protocol::MiningModule;
using brevane_protocol::PilotView;
using brevane_protocol::Status;

// Stop reasons written into a module's stop_reason. target_failure also returns DEPLETED and
// CARGO_FULL, so a module stopped after a payment and a start refused for the same cause carry the
// same text.
constexpr std::string_view STOPPED_BY_PILOT = "Stopped by pilot";
constexpr std::string_view INVALID_CYCLE_STATE = "Invalid cycle state";
constexpr std::string_view CYCLE_EXPIRED = "Cycle expired";
constexpr std::string_view INSUFFICIENT_ENERGY = "Insufficient capacitor energy";
constexpr std::string_view CLOCK_LIMIT = "Clock limit reached";
constexpr std::string_view DEPLETED = "Asteroid depleted";
constexpr std::string_view CARGO_FULL = "Cargo full";

// Index into the HULL_* tables for the pilot's ship class; every per-hull cycle time, energy,
// yield and capacity below is read through it.
std::size_t hull(const PilotView& pilot) { return brevane_protocol::ship_class_index(pilot.ship_class); }

// Only asteroids already in locked_asteroids count as locked.
bool locked(const PilotView& pilot, std::uint64_t asteroid_id) {
  return std::find(pilot.locked_asteroids.begin(), pilot.locked_asteroids.end(), asteroid_id) !=
         pilot.locked_asteroids.end();
}

// The same tests, in the same order, decide whether a module may start, keep going and be
// paid; the first that fails names why. None: the asteroid can be mined.
std::optional<std::string_view> target_failure(const World& world, const PilotView& pilot, std::uint64_t asteroid_id) {
  if (!pilot.location.in_normal_space()) return "Ship left normal space";
  const Asteroid* asteroid = universe::find_asteroid(world, asteroid_id);
  if (asteroid == nullptr) return "Target missing";
  if (asteroid->system_id != pilot.system_id) return "Target in another system";
  // Depletion is tested before the lock, so an empty asteroid reports "Asteroid depleted" even if
  // its lock is gone too.
  if (asteroid->ore == 0) return DEPLETED;
  if (!locked(pilot, asteroid_id)) return "Target lock lost";
  // Without a flight state there is nothing to measure from; a NaN distance is never in range.
  const auto distance = universe::surface(pilot, *asteroid);
  if (!distance.ok() || !(*distance <= MINING_RANGE_M)) return "Target outside mining range";
  // A hold exactly at capacity already fails, so no cycle starts or is paid once the hold is full.
  if (pilot.ore >= HULL_CARGO_CAPACITY[hull(pilot)]) return CARGO_FULL;
  return std::nullopt;
}

// Stops every active module of one pilot that fails the target tests.
void invalidate_pilot(const World& world, PilotView& pilot) {
  // Idle modules have no target to test and are skipped, so their old stop_reason stays as it was.
  for (MiningModule& module : pilot.mining_modules) {
    if (!module.target_id) continue;
    if (const auto failure = target_failure(world, pilot, *module.target_id)) stop_module(module, *failure);
  }
}

// The next cycle counts from now, not from the old due time: a module that is not advanced for
// a whole cycle after its due time loses that cycle instead of being paid for it later.
void start_next_cycle(MiningModule& module, const PilotView& pilot, std::uint64_t now_ms) {
  // checked_add yields nothing on overflow; the module then stops with CLOCK_LIMIT instead of
  // getting a wrapped due time.
  const auto completes = brevane_protocol::checked_add(now_ms, HULL_CYCLE_MS[hull(pilot)]);
  if (!completes) return stop_module(module, CLOCK_LIMIT);
  module.cycle_started_at_ms = now_ms;
  module.cycle_completes_at_ms = *completes;
}

// One module at `now_ms`: nothing before its due time, else one cycle paid or a stop.
void advance_module(World& world, PilotView& pilot, MiningModule& module, std::uint64_t now_ms,
                    std::vector<EconomicEvent>& events) {
  // The caller passes only modules with a target, which is dereferenced here. The target tests run
  // on every call, even before the due time, so a module stops as soon as its target becomes
  // unusable.
  if (const auto failure = target_failure(world, pilot, *module.target_id)) return stop_module(module, *failure);
  // A target with no due time breaks the active-module invariant, so the module stops instead of
  // inventing a time.
  if (!module.cycle_completes_at_ms) return stop_module(module, INVALID_CYCLE_STATE);
  const std::uint64_t due = *module.cycle_completes_at_ms;
  if (now_ms < due) return;
  // With a cycle of C ms due at D, a call at D + C or later stops the module unpaid. For example,
  // C = 10000 and D = 50000: now = 60000 gives a gap of 10000 and CYCLE_EXPIRED, while now = 59999
  // is still paid.
  if (brevane_protocol::saturating_sub(now_ms, due) >= HULL_CYCLE_MS[hull(pilot)]) {
    return stop_module(module, CYCLE_EXPIRED);
  }
  // Energy is drawn only after the timing checks, so a cycle that is not yet due or has expired
  // costs nothing. A failed draw leaves the capacitor unchanged.
  if (!power::draw(pilot.power, HULL_MINING_ENERGY_J[hull(pilot)], now_ms)) {
    return stop_module(module, INSUFFICIENT_ENERGY);
  }
  // The target tests passed, so the asteroid exists and holds ore, and the hold has room.
  Asteroid& asteroid = *universe::find_asteroid(world, *module.target_id);
  // The hull's per-cycle amount is passed as the request. The event records the units extract_ore
  // returns, not the requested amount.
  const std::uint64_t units = universe::extract_ore(world, asteroid, pilot, HULL_ORE_PER_CYCLE[hull(pilot)]);
  events.emplace_back(brevane_protocol::OreMined{pilot.name, units});
  // These checks come after the payment: the cycle that empties the asteroid or fills the hold is
  // paid, and then the module stops instead of starting another cycle.
  if (asteroid.ore == 0) return stop_module(module, DEPLETED);
  if (pilot.ore >= HULL_CARGO_CAPACITY[hull(pilot)]) return stop_module(module, CARGO_FULL);
  start_next_cycle(module, pilot, now_ms);
}

// Looks modules up by module_id rather than by position, because validate_pilot accepts the two
// ids stored in either order.
MiningModule* find_module(PilotView& pilot, std::uint8_t module_id) {
  for (MiningModule& module : pilot.mining_modules) {
    if (module.module_id == module_id) return &module;
  }
  return nullptr;
}

// An active module has a target and a cycle with started < completes; an idle one neither time.
Status validate_module(const MiningModule& module) {
  const bool started = module.cycle_started_at_ms.has_value();
  const bool completes = module.cycle_completes_at_ms.has_value();
  if (module.target_id.has_value()) {
    if (!started || !completes) return Error("incomplete mining module state");
    // Equal start and completion times are refused as well, so a cycle lasts at least 1 ms.
    if (*module.cycle_started_at_ms >= *module.cycle_completes_at_ms) return Error("invalid mining cycle interval");
  } else if (started || completes) {
    return Error("incomplete mining module state");
  }
  return brevane_protocol::ok_status();
}

Status validate_pilot(const PilotView& pilot) {
  // The count is checked first, which makes the indexing of [0] and [1] below valid.
  if (pilot.mining_modules.size() != MODULE_COUNT) return Error("invalid mining module count");
  const std::uint8_t first = pilot.mining_modules[0].module_id;
  const std::uint8_t second = pilot.mining_modules[1].module_id;
  // Ids 0 and 1 in either order, which rules out a duplicate id and any id of MODULE_COUNT or
  // more.
  if (!((first == 0 && second == 1) || (first == 1 && second == 0))) {
    return Error("invalid mining module identity");
  }
  for (const MiningModule& module : pilot.mining_modules) BREVANE_TRY(validate_module(module));
  return brevane_protocol::ok_status();
}

}  // namespace

// A pilot holding any modules at all is skipped, even with the wrong count; validate reports that
// case.
void ensure_modules(World& world) {
  for (auto& [name, pilot] : world.pilots) {
    std::vector<MiningModule>& modules = pilot.view.mining_modules;
    if (!modules.empty()) continue;
    for (std::size_t id = 0; id < MODULE_COUNT; ++id) {
      MiningModule module;
      module.module_id = static_cast<std::uint8_t>(id);
      modules.push_back(std::move(module));
    }
  }
}

Status start(World& world, const std::string& pilot, std::uint8_t module_id, std::uint64_t asteroid_id,
             std::uint64_t now_ms) {
  // Valid ids run from 0 to MODULE_COUNT - 1. This is checked before the pilot lookup, so an
  // unknown id fails first even for a missing pilot.
  if (module_id >= MODULE_COUNT) return Error("unknown mining module");
  const auto found = world.pilots.find(pilot);
  if (found == world.pilots.end()) return Error("pilot missing");
  PilotView& view = found->second.view;
  // The failing target test's text becomes the error message.
  if (const auto failure = target_failure(world, view, asteroid_id)) return Error(std::string(*failure));
  MiningModule* module = find_module(view, module_id);
  if (module == nullptr) return Error("module missing");
  // A repeated start on the same target succeeds without touching the running cycle, so repeating
  // the request does not push back the payment. The target tests above still ran first.
  if (module->target_id == asteroid_id) return brevane_protocol::ok_status();
  // An idle module, or one on another asteroid, begins a fresh cycle one hull cycle from now. A
  // cycle running on the old target is dropped unpaid.
  const auto completes = brevane_protocol::checked_add(now_ms, HULL_CYCLE_MS[hull(view)]);
  if (!completes) return Error("clock overflow");
  module->target_id = asteroid_id;
  module->cycle_started_at_ms = now_ms;
  module->cycle_completes_at_ms = *completes;
  // Clearing the old reason marks the module as running again for anything that reads stop_reason.
  module->stop_reason.reset();
  return brevane_protocol::ok_status();
}

Status stop(World& world, const std::string& pilot, std::uint8_t module_id) {
  const auto found = world.pilots.find(pilot);
  if (found == world.pilots.end()) return Error("pilot missing");
  MiningModule* module = find_module(found->second.view, module_id);
  if (module == nullptr) return Error("unknown mining module");
  stop_module(*module, STOPPED_BY_PILOT);
  return brevane_protocol::ok_status();
}

// The three optional fields are cleared together, which is the idle form validate_module accepts.
void stop_module(MiningModule& module, std::string_view reason) {
  module.target_id.reset();
  module.cycle_started_at_ms.reset();
  module.cycle_completes_at_ms.reset();
  module.stop_reason = std::string(reason);
}

void stop_all(PilotView& pilot, std::string_view reason) {
  for (MiningModule& module : pilot.mining_modules) {
    if (module.target_id.has_value()) stop_module(module, reason);
  }
}

void invalidate(World& world) {
  for (auto& [name, pilot] : world.pilots) invalidate_pilot(world, pilot.view);
}

void advance(World& world, std::uint64_t now_ms, std::vector<EconomicEvent>& events) {
  // First pass: modules whose target became unusable since the last advance stop here even if they
  // are not due.
  invalidate(world);
  for (auto& [name, pilot] : world.pilots) {
    for (MiningModule& module : pilot.view.mining_modules) {
      // Pilots are visited in the map's key order, which gives the event order by pilot name and
      // then by module storage order.
      if (module.target_id) advance_module(world, pilot.view, module, now_ms, events);
    }
  }
  // Second pass: a later pilot's payment can empty an asteroid that an earlier pilot's module also
  // targets. That module is stopped now instead of at the next advance.
  invalidate(world);
}

Status validate(const World& world) {
  for (const auto& [name, pilot] : world.pilots) BREVANE_TRY(validate_pilot(pilot.view));
  return brevane_protocol::ok_status();
}

}  // namespace brevane_server::mining
