#ifndef VELMORA_TOOLS_SYNTHETIC_SCENE_RANDOM_HPP
#define VELMORA_TOOLS_SYNTHETIC_SCENE_RANDOM_HPP

// The seeded draws of the synthetic scenes, trajectories and IMU samples.
// Draws are made by hand from an MT19937 so that a seed gives the same values
// with every standard library.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace velmora_test {

class SceneRandom {
public:
    explicit SceneRandom(std::uint32_t seed) : engine_(seed) {}
    // Uniform in [lower, upper).
    double uniform(double lower, double upper) {
        return lower + (upper - lower) * (static_cast<double>(engine_()) / 4294967296.0);
    }
    // Standard normal, by the Box-Muller method from two uniform draws.
    double gaussian() {
        const double u1 = std::max(uniform(0, 1), 1e-12);
        const double u2 = uniform(0, 1);
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    }
    Eigen::Vector3d unitVector() {
        Eigen::Vector3d v;
        do {
            v = Eigen::Vector3d(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
        } while (v.squaredNorm() < 1e-4 || v.squaredNorm() > 1.0);
        return v.normalized();
    }
    Eigen::Matrix3d rotation(double maxAngle = M_PI) {
        return Eigen::AngleAxisd(uniform(0, maxAngle), unitVector()).toRotationMatrix();
    }

private:
    std::mt19937 engine_;
};

} // namespace velmora_test

#endif
