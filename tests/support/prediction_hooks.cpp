/*
 * Builds a prediction callback that carries points from one camera to another by assuming one
 * fixed depth for the whole picture.
 */
#include "support/prediction_hooks.hpp"

#include <Eigen/LU>

#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"

namespace velmora_test {

tracker::FeaturePredictionHook nominalDepthPredictionHook(double depth) {
    // The depth is captured by value, so the hook may outlive this call.
    return [depth](const std::vector<tracker::Feature::Point> &source, const std::vector<int> &,
               const tracker::Frame &sourceFrame, const tracker::Frame &targetFrame, int sourceAge, int targetAge,
               std::vector<tracker::Feature::Point> &predicted) {
        // Copying first gives each point a fallback: the early return and both continues leave it
        // at its source pixel.
        predicted = source;
        if (sourceAge != 0 || targetAge != 0 || &sourceFrame == &targetFrame) return;
        // Goes from the source camera back to the IMU, then into the target camera.
        const Eigen::Matrix4d sourceToTarget = targetFrame.getImuToCamera() * sourceFrame.getImuToCamera().inverse();
        for (std::size_t i = 0; i < source.size(); ++i) {
            Eigen::Vector3d ray;
            if (!sourceFrame.camera->pixelToRay(Eigen::Vector2d(source[i].x, source[i].y), ray)) continue;
            const Eigen::Vector3d point =
                sourceToTarget.topLeftCorner<3, 3>() * (depth * ray) + sourceToTarget.block<3, 1>(0, 3);
            Eigen::Vector2d pixel;
            if (!targetFrame.camera->rayToPixel(point, pixel)) continue;
            predicted[i] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        }
    };
}

} // namespace velmora_test
