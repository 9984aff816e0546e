#include "sim/traffic.hpp"

#include <array>
#include <cmath>
#include <numbers>

#include "catalog.hpp"

namespace brevane_server::traffic {

namespace {

using brevane_protocol::ShipClass;
using brevane_protocol::TrafficActor;
using brevane_protocol::TrafficPhase;
using brevane_protocol::TrafficRole;
using brevane_protocol::Vec3;

constexpr std::uint64_t LEG_MS = 180000;
constexpr std::uint64_t HOLD_MS = 30000;
constexpr std::uint64_t INBOUND_END_MS = LEG_MS;                     // 180000
constexpr std::uint64_t OUTBOUND_START_MS = LEG_MS + HOLD_MS;        // 210000
constexpr std::uint64_t OUTBOUND_END_MS = 2 * LEG_MS + HOLD_MS;      // 390000
constexpr double LEG_S = 180.0;
// Each system runs its loop this much later than the one before, so systems differ.
constexpr std::uint64_t SYSTEM_STAGGER_MS = 31000;

struct Lane {
  TrafficRole role;
  ShipClass ship_class;
  std::uint64_t offset_ms;
  Vec3 outer;  // A
  Vec3 inner;  // B
};

constexpr std::array<Lane, 3> LANES = {{
    {TrafficRole::station_shuttle, ShipClass::pioneer, 0, {12000, 0, 12500}, {-2000, -1800, 4500}},
    {TrafficRole::freight_tender, ShipClass::hauler, 117000, {13000, 1800, 14100}, {-1000, 0, 6100}},
    {TrafficRole::patrol, ShipClass::prospector, 234000, {14000, 3600, 15700}, {0, 1800, 7700}},
}};

// The unit direction of every inbound leg B - A, and the horizontal perpendicular the ships
// swing through while turning about; fixed so that every server shows the same headings.
constexpr Vec3 INBOUND = {-0.8628833611092508, -0.11094214642833225, -0.4930762063481433};
constexpr Vec3 SWING = {-0.4961389383568338, 0.0, 0.8682431421244592};

Vec3 negated(const Vec3& v) { return {-v[0], -v[1], -v[2]}; }

double smoothstep(double t) { return t * t * (3.0 - 2.0 * t); }

// An eased leg from `from` to `to` at fraction g of its time.
void fly_leg(const Vec3& from, const Vec3& to, double g, TrafficActor& actor) {
  const double e = smoothstep(g);
  const double speed_factor = 6.0 * g * (1.0 - g) / LEG_S;
  for (std::size_t i = 0; i < 3; ++i) {
    const double delta = to[i] - from[i];
    actor.position[i] = from[i] + e * delta;
    actor.velocity[i] = delta * speed_factor;
  }
}

// A half turn at rest from `facing` toward its opposite, swinging through `swing`.
void hold(const Vec3& at, const Vec3& facing, const Vec3& swing, double t, TrafficActor& actor) {
  const double angle = std::numbers::pi * smoothstep(t);
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  actor.position = at;
  actor.velocity = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < 3; ++i) actor.heading[i] = c * facing[i] + s * swing[i];
  actor.phase = TrafficPhase::holding;
}

void place(const Lane& lane, std::uint64_t c, TrafficActor& actor) {
  if (c < INBOUND_END_MS) {
    fly_leg(lane.outer, lane.inner, static_cast<double>(c) / static_cast<double>(LEG_MS), actor);
    actor.heading = INBOUND;
    actor.phase = TrafficPhase::arriving;
  } else if (c < OUTBOUND_START_MS) {
    hold(lane.inner, INBOUND, SWING,
         static_cast<double>(c - INBOUND_END_MS) / static_cast<double>(HOLD_MS), actor);
  } else if (c < OUTBOUND_END_MS) {
    fly_leg(lane.inner, lane.outer, static_cast<double>(c - OUTBOUND_START_MS) / static_cast<double>(LEG_MS),
            actor);
    actor.heading = negated(INBOUND);
    actor.phase = TrafficPhase::departing;
  } else {
    hold(lane.outer, negated(INBOUND), negated(SWING),
         static_cast<double>(c - OUTBOUND_END_MS) / static_cast<double>(HOLD_MS), actor);
  }
}

}  // namespace

std::vector<TrafficActor> actors(std::uint64_t now_ms) {
  const std::uint64_t m = now_ms % LOOP_MS;
  std::vector<TrafficActor> out;
  for (const auto& system : brevane_protocol::systems()) {
    for (std::size_t k = 0; k < LANES.size(); ++k) {
      const Lane& lane = LANES[k];
      // Every term is below LOOP_MS or a small multiple of a catalog id: no overflow.
      const std::uint64_t c = (m + lane.offset_ms + SYSTEM_STAGGER_MS * system.id) % LOOP_MS;
      TrafficActor actor;
      actor.id = static_cast<std::uint64_t>(system.id) * 100 + (k + 1);
      actor.system_id = system.id;
      actor.role = lane.role;
      actor.ship_class = lane.ship_class;
      place(lane, c, actor);
      out.push_back(actor);
    }
  }
  return out;
}

}  // namespace brevane_server::traffic
