/*
 * Keeps each pilot's mining modules in a consistent shape. ensure_modules fills empty module lists
 * with idle modules, and stop_module and stop_all clear a module's target and both cycle times
 * while recording a reason. validate walks every pilot and reports the first module list that
 * breaks the count, identity or active/idle rules. Because stopping removes the target and both
 * times together, a stopped module always passes validate_module.
 */
#include "mining.hpp"

#include <string>
#include <utility>
#include <vector>

namespace brevane_server::mining {

namespace {

using brevane_protocol::Error;
using brevane_protocol::MiningModule;
using brevane_protocol::PilotView;
using brevane_protocol::Status;

// An active module has a target and a cycle with started < completes; an idle one neither time.
Status validate_module(const MiningModule& module) {
  const bool started = module.cycle_started_at_ms.has_value();
  const bool completes = module.cycle_completes_at_ms.has_value();
  if (module.target_id.has_value()) {
    if (!started || !completes) return Error("incomplete mining module state");
    // Equal times fail too, so a cycle spans at least one millisecond: started 1000 with completes
    // 1000 is rejected.
    if (*module.cycle_started_at_ms >= *module.cycle_completes_at_ms) return Error("invalid mining cycle interval");
  } else if (started || completes) {
    return Error("incomplete mining module state");
  }
  return brevane_protocol::ok_status();
}

Status validate_pilot(const PilotView& pilot) {
  // The count check comes first, so indexing [0] and [1] below stays in bounds; a list that
  // ensure_modules never filled has size 0 and fails here.
  if (pilot.mining_modules.size() != MODULE_COUNT) return Error("invalid mining module count");
  const std::uint8_t first = pilot.mining_modules[0].module_id;
  const std::uint8_t second = pilot.mining_modules[1].module_id;
  // The ids must be exactly 0 and 1 in either order; duplicates such as 1, 1 or an id of 2 fail.
  if (!((first == 0 && second == 1) || (first == 1 && second == 0))) {
    return Error("invalid mining module identity");
  }
  // Per-module checks run only once the count and the ids have passed.
  for (const MiningModule& module : pilot.mining_modules) BREVANE_TRY(validate_module(module));
  return brevane_protocol::ok_status();
}

}  // namespace

void ensure_modules(World& world) {
  for (auto& [name, pilot] : world.pilots) {
    std::vector<MiningModule>& modules = pilot.view.mining_modules;
    // A non-empty list is left as it is even when its size or ids are wrong; validate reports
    // those cases.
    if (!modules.empty()) continue;
    for (std::size_t id = 0; id < MODULE_COUNT; ++id) {
      MiningModule module;
      module.module_id = static_cast<std::uint8_t>(id);
      modules.push_back(std::move(module));
    }
  }
}

void stop_module(MiningModule& module, std::string_view reason) {
  module.target_id.reset();
  module.cycle_started_at_ms.reset();
  module.cycle_completes_at_ms.reset();
  module.stop_reason = std::string(reason);
}

void stop_all(PilotView& pilot, std::string_view reason) {
  for (MiningModule& module : pilot.mining_modules) {
    // Idle modules are skipped, so they keep the reason from when they last stopped.
    if (module.target_id.has_value()) stop_module(module, reason);
  }
}

Status validate(const World& world) {
  for (const auto& [name, pilot] : world.pilots) BREVANE_TRY(validate_pilot(pilot.view));
  return brevane_protocol::ok_status();
}

}  // namespace brevane_server::mining
