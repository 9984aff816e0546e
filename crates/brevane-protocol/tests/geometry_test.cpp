/*
 * Checks the hull geometry helpers against fixed numbers: class indices, bounding-sphere radii,
 * target lock times, distances measured from a hull's surface, drone signal fade and altitude over
 * the planet. Expected values are compared with exact equality, so any change in the order of
 * floating-point steps inside the helpers shows up here. ALL_CLASSES lists the seven ship classes
 * in declaration order and drives the per-class loops.
 */
#include "geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "catalog.hpp"

namespace brevane_protocol {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

constexpr std::array<ShipClass, SHIP_CLASS_COUNT> ALL_CLASSES = {
    ShipClass::pioneer,  ShipClass::prospector, ShipClass::hauler,  ShipClass::vanguard,
    ShipClass::borealis, ShipClass::stratum,    ShipClass::monolith};

TEST(ShipClassTest, IndicesFollowDeclarationOrder) {
  for (std::size_t i = 0; i < ALL_CLASSES.size(); ++i) {
    // The index is the declaration position, 0 to 6, and the enum occupies a single byte.
    EXPECT_EQ(ship_class_index(ALL_CLASSES[i]), i);
  }
  EXPECT_EQ(sizeof(ShipClass), 1u);
}

TEST(HullGeometryTest, HullRadiusIsHalfTheBoxDiagonal) {
  // Each radius is half the diagonal of the class's box. The monolith's 2908.6 is half of
  // sqrt(1400² + 2200² + 5200²), the same expression the surface test spells out.
  constexpr std::array<double, SHIP_CLASS_COUNT> expected = {
      41.689327171351664, 106.01886624558857, 238.9560629069704,  596.2382074305538,
      356.9313659514949,  1013.7060717979349, 2908.6079144497976};
  for (std::size_t i = 0; i < ALL_CLASSES.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hull_radius_m(ALL_CLASSES[i]), expected[i]);
    // Height < width < length for every hull.
    EXPECT_LT(HULL_EXTENT_X[i], HULL_EXTENT_Y[i]);
    EXPECT_LT(HULL_EXTENT_Y[i], HULL_EXTENT_Z[i]);
  }
}

TEST(HullGeometryTest, LockTimesOfTheCatalogRadii) {
  constexpr std::array<double, 5> radii = {80, 105, 130, 155, 180};
  // Rows follow radii and columns follow ALL_CLASSES; within each column the time falls as the
  // radius grows. The pioneer values for belt asteroids 0, 1 and 4 in the next test equal the rows
  // for 80, 105 and 180.
  constexpr std::array<std::array<std::uint64_t, SHIP_CLASS_COUNT>, 5> expected = {{
      {4473, 3578, 6261, 7156, 4025, 4696, 5591},
      {3904, 3123, 5466, 6246, 3514, 4099, 4880},
      {3509, 2807, 4912, 5614, 3158, 3684, 4386},
      {3213, 2571, 4499, 5141, 2892, 3374, 4017},
      {2982, 2386, 4174, 4771, 2684, 3131, 3727},
  }};
  for (std::size_t r = 0; r < radii.size(); ++r) {
    for (std::size_t c = 0; c < ALL_CLASSES.size(); ++c) {
      EXPECT_EQ(lock_duration_ms(ALL_CLASSES[c], radii[r]), expected[r][c])
          << "radius " << radii[r] << " class " << c;
    }
  }
}

TEST(HullGeometryTest, PioneerLocksOnCatalogAsteroids) {
  const std::vector<Asteroid> belt = asteroid_catalog(100000);
  EXPECT_EQ(lock_duration_ms(ShipClass::pioneer, belt[0].radius), 4473u);
  EXPECT_EQ(lock_duration_ms(ShipClass::pioneer, belt[1].radius), 3904u);
  EXPECT_EQ(lock_duration_ms(ShipClass::pioneer, belt[4].radius), 2982u);
  // A radius of 100 gives the pioneer exactly 4000 ms.
  EXPECT_EQ(lock_duration_ms(ShipClass::pioneer, 100.0), 4000u);
}

TEST(HullGeometryTest, LockTimesAreClampedToTwoToEightSeconds) {
  for (ShipClass ship_class : ALL_CLASSES) {
    SCOPED_TRACE(ship_class_index(ship_class));
    // Each of these radii, including zero, the negatives, both infinities and NaN, expects the
    // 8000 ms ceiling, while the very large finite radii below expect the 2000 ms floor.
    for (double radius : {1.0, 0.5, 0.0, -0.0, -5.0, -INF, INF, NaN}) {
      EXPECT_EQ(lock_duration_ms(ship_class, radius), 8000u) << radius;
    }
    EXPECT_EQ(lock_duration_ms(ship_class, 1000000.0), 2000u);
    EXPECT_EQ(lock_duration_ms(ship_class, std::numeric_limits<double>::max()), 2000u);
  }
}

struct SurfaceCase {
  Vec3 a;
  Vec3 b;
  double expected;
};

TEST(HullGeometryTest, SurfaceDistanceIsMeasuredFromTheBoundingSphere) {
  const Vec3 dock = {-4500.0, 0.0, 0.0};
  // The first point sits at the pioneer's hull radius, 41.689..., plus 1800 from the dock, so the
  // surface distance is exactly 1800 in either argument order. Points inside the sphere (41 along
  // y, or exactly the radius along z) floor at zero, as do the NaN and infinite cases.
  const SurfaceCase cases[] = {
      // The docking limit, exactly.
      {{-4500.0 + 1841.6893271713516, 0.0, 0.0}, dock, 1800.0},
      {dock, {-4500.0 + 1841.6893271713516, 0.0, 0.0}, 1800.0},
      {dock, dock, 0.0},
      {{0.0, 0.0, 0.0}, {0.0, 41.0, 0.0}, 0.0},
      {{0.0, 0.0, 0.0}, {0.0, 0.0, 41.689327171351664}, 0.0},
      {{NaN, 0.0, 0.0}, dock, 0.0},
      {{INF, 0.0, 0.0}, {INF, 0.0, 0.0}, 0.0},
  };
  for (const SurfaceCase& c : cases) {
    EXPECT_EQ(hull_surface_distance(ShipClass::pioneer, c.a, c.b), c.expected)
        << c.a[0] << " " << c.b[0];
  }
  // Bigger hulls reach further.
  EXPECT_EQ(hull_surface_distance(ShipClass::monolith, {0.0, 0.0, 0.0}, {3000.0, 0.0, 0.0}),
            (-0.5 * std::sqrt(1400.0 * 1400.0 + (2200.0 * 2200.0 + 5200.0 * 5200.0))) + 3000.0);
}

TEST(HullGeometryTest, DroneSignalFadesOverTenKilometres) {
  const Vec3 ship = {100.0, -200.0, 300.0};
  // The signal is 1 at the ship, 0.5 at 5000 m and 0 from 10000 m on, in any direction. An
  // infinite coordinate also gives 0, while a NaN coordinate gives NaN.
  const std::pair<Vec3, double> cases[] = {
      {ship, 1.0},
      {{5100.0, -200.0, 300.0}, 0.5},
      {{100.0, -200.0, -9700.0}, 0.0},
      {{100.0, 20000.0, 300.0}, 0.0},
      {{INF, 0.0, 0.0}, 0.0},
  };
  for (const auto& [drone, expected] : cases) {
    EXPECT_EQ(drone_signal_strength(drone, ship), expected) << drone[0];
  }
  EXPECT_TRUE(std::isnan(drone_signal_strength({NaN, 0.0, 0.0}, ship)));
}

TEST(HullGeometryTest, PlanetAltitude) {
  // The cases fit a sphere of radius 6000000 centred at (0, -6120000, 0). The origin is 6120000
  // from that centre and so 120000 above the surface, and the centre itself lies 6000000 below it.
  const std::pair<Vec3, double> cases[] = {
      {{0.0, 0.0, 0.0}, 120000.0},
      {{0.0, -120000.0, 0.0}, 0.0},
      {{0.0, -6120000.0, 0.0}, -6000000.0},
      {{6000000.0, -6120000.0, 0.0}, 0.0},
      {{0.0, -6120000.0, -6000500.0}, 500.0},
  };
  for (const auto& [point, expected] : cases) {
    EXPECT_EQ(planet_altitude(point), expected) << point[0] << " " << point[1];
  }
}

}  // namespace
}  // namespace brevane_protocol
