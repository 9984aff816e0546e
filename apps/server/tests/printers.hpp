// One-line forms of the records that the server's tests compare, so that a failed comparison
// names the values instead of dumping their bytes.
#pragma once

#include <ostream>

#include "drone_records.hpp"
#include "ledger.hpp"
#include "ship_state.hpp"

namespace brevane_protocol {

// Google Test looks up a PrintTo overload in the printed type's own namespace, so these sit in
// brevane_protocol beside the records, and a failed EXPECT_EQ shows a line such as "ore_mined{ann,
// 40}".
inline void PrintTo(const OreMined& event, std::ostream* out) {
  *out << "ore_mined{" << event.pilot << ", " << event.units << "}";
}

// Charge and capacity are in joules and the regeneration remainder in millijoules, e.g. "40 of 100
// J, stamped 5000 +250 mJ".
inline void PrintTo(const PowerState& power, std::ostream* out) {
  *out << power.charge_j << " of " << power.capacity_j << " J, stamped " << power.updated_at_ms << " +"
       << power.regen_remainder_mj << " mJ";
}

inline void PrintTo(const MiningModule& module, std::ostream* out) {
  *out << "module " << static_cast<int>(module.module_id);
  // A missing cycle start or end prints as 0 rather than being left out.
  if (module.target_id) {
    *out << " on " << *module.target_id << " [" << module.cycle_started_at_ms.value_or(0) << ", "
         << module.cycle_completes_at_ms.value_or(0) << "]";
  }
  if (module.stop_reason) *out << " stopped: " << *module.stop_reason;
}

// The mode's index() picks its tag from DRONE_MODE_TAGS, so only the kind of mode is printed, not
// the values it carries.
inline void PrintTo(const DroneMode& mode, std::ostream* out) { *out << DRONE_MODE_TAGS[mode.index()]; }

inline void PrintTo(const DroneMiningCycle& cycle, std::ostream* out) {
  *out << "[" << cycle.started_at_ms << ", " << cycle.completes_at_ms << "]";
}

inline void PrintTo(const DroneView& drone, std::ostream* out) {
  *out << drone_class_name(drone.drone_class) << " drone " << drone.id << " (" << drone.hit_points << " hp, "
       << DRONE_MODE_TAGS[drone.mode.index()] << ") at (" << drone.position[0] << ", " << drone.position[1] << ", "
       << drone.position[2] << ")";
}

}  // namespace brevane_protocol
