// The renderer's point-to-surface distance against closed forms in an empty
// room and against ray casting among its panels.

#include "synthetic/scene_random.hpp"
#include "synthetic/scene_renderer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace test_scene_renderer_distance {

namespace {

TEST(SceneRendererDistance, EmptyRoomClosedForms) {
    velmora_test::SceneOptions options;
    options.panelCount = 0;
    const velmora_test::SceneRenderer renderer(options);
    struct Case {
        Eigen::Vector3d point;
        double distance;
        Eigen::Vector3d nearest;
    };
    // The room spans |x| <= 5, |y| <= 2.5, |z| <= 6.
    const Case cases[] = {
        {{1, 0.5, 2}, 2.0, {1, 2.5, 2}},                 // nearest: the floor y = 2.5
        {{-4.2, -1, 0}, 0.8, {-5, -1, 0}},               // the wall x = -5
        {{0, 0, 6}, 0.0, {0, 0, 6}},                     // on a wall
        {{7, 0, 8}, std::sqrt(8.0), {5, 0, 6}},          // outside, beyond the edge x = 5, z = 6
        {{6, 3.5, -7}, std::sqrt(3.0), {5, 2.5, -6}},    // outside, beyond a corner
        {{0, 0, -9}, 3.0, {0, 0, -6}},                   // outside, in front of a wall
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(renderer.surfaceDistance(c.point), c.distance, 1e-12) << c.point.transpose();
        EXPECT_LT((renderer.nearestSurfacePoint(c.point) - c.nearest).norm(), 1e-12) << c.point.transpose();
    }
}

TEST(SceneRendererDistance, NoSurfaceIsNearerAndRaysFindOneAsNear) {
    const velmora_test::SceneRenderer renderer{velmora_test::SceneOptions()};
    velmora_test::SceneRandom random(5);
    // Directions spread evenly over the sphere (a Fibonacci lattice).
    std::vector<Eigen::Vector3d> directions;
    const int count = 20000;
    for (int i = 0; i < count; ++i) {
        const double z = 1 - (2 * i + 1.0) / count;
        const double phi = i * M_PI * (3 - std::sqrt(5.0));
        directions.emplace_back(std::sqrt(1 - z * z) * std::cos(phi), std::sqrt(1 - z * z) * std::sin(phi), z);
    }
    for (int k = 0; k < 40; ++k) {
        const Eigen::Vector3d point(random.uniform(-4.5, 4.5), random.uniform(-2.2, 2.2), random.uniform(-5.5, 5.5));
        const double distance = renderer.surfaceDistance(point);
        double nearestHit = std::numeric_limits<double>::infinity();
        for (const Eigen::Vector3d &direction : directions) {
            double hit;
            if (renderer.intersect(point, direction, hit)) nearestHit = std::min(nearestHit, hit);
        }
        // Every hit is a point of a surface, so none is nearer than the
        // distance; the nearest point is found by a ray to within the
        // lattice's angular spacing (about 0.025 rad), less near a
        // panel's edge, which rays pass on either side.
        EXPECT_LE(distance, nearestHit + 1e-9);
        EXPECT_LE(nearestHit, distance * 1.02 + 0.02);
    }
}

} // namespace

} // namespace test_scene_renderer_distance
