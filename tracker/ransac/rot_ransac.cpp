/*
 * Turns pixels into viewing rays, searches random pairs for the rotation that aligns the most
 * rays, then refits it on the inliers and writes the final mask. The ray lists are members filled
 * at the start of estimate, and the helper methods read them, so they are valid only after that
 * step. The random engine belongs to the caller and its state carries on between calls.
 */
#include "tracker/ransac/rot_ransac.hpp"

#include <cmath>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "core/util/logging.hpp"
#include "tracker/camera/camera.hpp"

namespace tracker {
namespace {

class RotRansacImpl : public RotRansac {
public:
    // Turns the angle limit from degrees into a cosine once, so the inlier test needs no inverse
    // cosine. A limit of 60 degrees gives 0.5, and a larger angle means a smaller dot product.
    explicit RotRansacImpl(const odometry::Parameters &parameters)
        : cosineThreshold(std::cos(static_cast<float>(
              static_cast<double>(parameters.tracker.rotationRansacThreshold) * M_PI / 180.0))),
          iterations(parameters.tracker.rotationRansacIterations) {}

    void estimate(const std::vector<Feature::Point> &previousPoints, const std::vector<Feature::Point> &currentPoints,
        const Camera &previousCamera, const Camera &currentCamera, std::vector<std::int32_t> &mask,
        std::size_t &inlierCount, std::mt19937 &engine) final {
        const std::size_t n = previousPoints.size();
        VELMORA_ASSERT(n >= 2 && currentPoints.size() == n && mask.size() == n);

        previousRays.resize(n);
        currentRays.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The validity result is deliberately ignored: a pixel that does not
            // unproject keeps whatever ray the model wrote and normally ends up
            // an outlier.
            Eigen::Vector3d ray = Eigen::Vector3d::Zero();
            previousCamera.pixelToRay(Eigen::Vector2d(previousPoints[i].x, previousPoints[i].y), ray);
            previousRays[i] = ray.cast<float>();
            ray.setZero();
            currentCamera.pixelToRay(Eigen::Vector2d(currentPoints[i].x, currentPoints[i].y), ray);
            currentRays[i] = ray.cast<float>();
        }

        // A fallback for when no draw finds an inlier or every draw repeats an index; it is valid
        // because n is at least 2.
        bestSample.assign({0, 1});
        inlierCount = 0;
        for (std::int64_t iteration = 0; iteration < iterations; ++iteration) {
            // Plain modulo of the 32-bit outputs, no rejection: reproducible
            // with any standard library.
            const std::size_t a = static_cast<std::uint32_t>(engine()) % n;
            // Drawn before the equality test, so a skipped iteration also uses up two outputs.
            const std::size_t b = static_cast<std::uint32_t>(engine()) % n;
            // One ray alone leaves the turn around that ray undetermined, so a repeated index
            // cannot define a rotation.
            if (a == b) continue;
            currentSample.assign({a, b});
            const Eigen::Matrix3f rotation = fitRotation(currentSample);
            const std::size_t count = countInliers(rotation);
            // The strict comparison keeps the earliest of equally good samples, which makes the
            // outcome depend only on the draw order.
            if (count > inlierCount) {
                inlierCount = count;
                bestSample = currentSample;
            }
            // No later sample can beat a full count. Stopping here also means the engine advances
            // less than the iteration limit would suggest.
            if (count == n) break;
        }

        Eigen::Matrix3f rotation = fitRotation(bestSample);
        inlierIndices.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (isInlier(rotation, i)) inlierIndices.push_back(i);
        }
        // Averages the error over all inliers of the best pair; with fewer than two, the rotation
        // from the pair is kept.
        if (inlierIndices.size() >= 2) rotation = fitRotation(inlierIndices);

        // The refitted rotation can gain or lose inliers, so the count is taken again together
        // with the mask and may differ from the best count of the search.
        inlierCount = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (isInlier(rotation, i)) {
                mask[i] = 1;
                ++inlierCount;
            } else {
                mask[i] = 4;
            }
        }
    }

private:
    // NaN compares false, so a ray that could not be formed is an outlier.
    bool isInlier(const Eigen::Matrix3f &rotation, std::size_t i) const {
        // The dot product equals the cosine of the angle only for rays of unit length.
        return (rotation * previousRays[i]).dot(currentRays[i]) >= cosineThreshold;
    }

    std::size_t countInliers(const Eigen::Matrix3f &rotation) const {
        std::size_t count = 0;
        for (std::size_t i = 0; i < previousRays.size(); ++i) {
            if (isInlier(rotation, i)) ++count;
        }
        return count;
    }

    // Kabsch: the rotation maximising sum (R p_i) . c_i over the listed rays.
    Eigen::Matrix3f fitRotation(const std::vector<std::size_t> &indices) const {
        Eigen::Matrix3f h = Eigen::Matrix3f::Zero();
        // With two rays this sum has rank at most two, so the smallest singular value is zero and
        // the sign flip below costs no alignment.
        for (std::size_t i : indices) h += previousRays[i] * currentRays[i].transpose();
        const Eigen::JacobiSVD<Eigen::Matrix3f> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
        const Eigen::Matrix3f &u = svd.matrixU();
        const Eigen::Matrix3f &v = svd.matrixV();
        Eigen::Matrix3f rotation = v * u.transpose();
        if (rotation.determinant() < 0) {
            // Reflection: flip the direction of the smallest singular value.
            rotation = v * Eigen::Vector3f(1, 1, -1).asDiagonal() * u.transpose();
        }
        return rotation;
    }

    const float cosineThreshold;
    const std::int64_t iterations;
    std::vector<Eigen::Vector3f> previousRays;
    std::vector<Eigen::Vector3f> currentRays;
    std::vector<std::size_t> inlierIndices;
    std::vector<std::size_t> currentSample;
    std::vector<std::size_t> bestSample;
};

} // namespace

std::unique_ptr<RotRansac> RotRansac::create(const odometry::Parameters &parameters) {
    return std::make_unique<RotRansacImpl>(parameters);
}

} // namespace tracker
