/*
 * Feeds short sample sequences to the IMU anomaly filter and checks what comes out after each
 * input. Every table case runs on a fresh filter that is drained after each sample, so a late
 * release fails as well as a lost one.
 */
#include "odometry/sync/imu_anomaly_filter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace test_imu_anomaly_filter {

namespace {

struct FilterCase {
    const char *name;
    double threshold;
    // Suspects that may be held at once; one more releases them all. With 2, the third suspect
    // frees inputs 1, 2 and 3 together.
    int maxHeld;
    std::vector<Eigen::Vector3d> inputs;
    // Per input: the indices of the inputs released right after it.
    std::vector<std::vector<int>> released;
};

Eigen::Vector3d x(double value) { return Eigen::Vector3d(value, 0, 0); }

TEST(ImuAnomalyFilterTest, HoldsBackShortSpikes) {
    const std::vector<FilterCase> cases = {
        {"a single spike is removed", 0.5, 2, {x(0), x(0), x(5), x(0)}, {{0}, {1}, {}, {3}}},
        {"a third suspect releases all three", 0.5, 2, {x(0), x(5), x(5), x(5)}, {{0}, {}, {}, {1, 2, 3}}},
        {"two-sample spike is removed", 0.5, 2, {x(0), x(5), x(6), x(0.2)}, {{0}, {}, {}, {3}}},
        {"nothing held with maxHeld 0", 0.5, 0, {x(0), x(5), x(0), x(5)}, {{0}, {1}, {2}, {3}}},
        // Distance exactly at the threshold is normal (3-4-5 triangle).
        {"distance equal to the threshold", 5.0, 2, {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 3, 4)}, {{0}, {1}}},
        {"distance just above the threshold", 5.0, 2, {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 3, 4.001)}, {{0}, {}}},
        // After a real change the new level is the reference.
        {"reference follows a released change", 0.5, 1, {x(0), x(5), x(5), x(5.1), x(0)}, {{0}, {}, {1, 2}, {3}, {}}},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto filter = odometry::ImuAnomalyFilter::create(c.threshold, c.maxHeld);
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            // The timestamp carries the input's index, which the loop below recovers from the
            // popped time.
            filter->addSample(0.01 * static_cast<double>(i), c.inputs[i]);
            std::vector<int> released;
            double t = 0;
            Eigen::Vector3d value;
            while (filter->popSample(t, value)) {
                // Adding 0.5 before the truncating cast rounds to nearest, so a quotient of 2.9999
                // gives 3, not 2.
                const int index = static_cast<int>(t / 0.01 + 0.5);
                EXPECT_DOUBLE_EQ(t, 0.01 * index);
                EXPECT_EQ(value, c.inputs[static_cast<size_t>(index)]);
                released.push_back(index);
            }
            // Comparing whole lists also checks release order; a removed spike's index appears in
            // no list.
            EXPECT_EQ(released, c.released[i]) << "after input " << i;
        }
    }
}

} // namespace

} // namespace test_imu_anomaly_filter
