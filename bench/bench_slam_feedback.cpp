// SLAM feedback into the filter (VisualUpdate::updateStateTracks) at the
// default state size (a trail of 20 poses), once per applied SLAM result:
//  - POINTS_STACKED (mode 2): 100 map points seen in the 5 key frames of the
//    result that are still in the window, each key point with 0.5 px of
//    noise; the default 10 map-point updates are applied (each up to 10
//    rows), one after the other. Target under 1 ms.
//  - POSES (mode 5): the 5 key-frame poses, chained relative to the oldest
//    and applied as differences of consecutive trail poses (the defaults):
//    one 28-row update. Target under 0.2 ms.
// The filter's trail poses are the truth moved by 5 cm and 0.6 degrees
// (drawn from the covariance it holds); state and covariance are restored
// before every call.
#include "codegen/parameters.hpp"
#include "core/util/rotation.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/session/slam_handler.hpp"
#include "odometry/support/visual_geometry.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_update.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

namespace {

using slam::Slam;

constexpr double kFocal = 400;
constexpr int kMapPoints = 100;
// Window entries of the result's key frames, newest first.
const int kKeyFrameEntries[] = {1, 5, 9, 13, 17};

class FeedbackWindow {
public:
    explicit FeedbackWindow(int mode) : rig({geometry_test::RigCameraSpec{}}, params), random(3) {
        params.slam.slamFeedback = true;
        params.slam.slamFeedbackMode = mode;
        ekf = odometry::EKF::create(params);
        store = std::make_unique<odometry::TrackStore>(params);
        const int L = ekf->getCameraTrailLength();
        for (int k = 0; k <= L; ++k) store->addFrame(k, 0.05 * k);
        update = odometry::VisualUpdate::create(params);

        const odometry::EkfStateLayout &layout = ekf->getStateLayout();
        const double s = params.odometry.covarianceScale * params.odometry.covarianceScale;
        const int n = ekf->getStateSize();
        Eigen::VectorXd x = ekf->getState();
        covariance = 1e-4 * s * Eigen::MatrixXd::Identity(n, n);
        std::normal_distribution<double> normal;
        std::vector<Eigen::Matrix4d> worldToCamera;
        for (int e = 0; e <= L; ++e) {
            // Sideways along x, looking along +z, turning slowly.
            const Eigen::Vector3d p(0.05 * e, 0.02 * std::sin(0.3 * e), 0.0);
            const Eigen::Quaterniond imuToWorld(Eigen::AngleAxisd(0.01 * e, Eigen::Vector3d::UnitY()));
            const Eigen::Matrix3d R = imuToWorld.toRotationMatrix().transpose();
            Eigen::Matrix4d W = Eigen::Matrix4d::Identity();
            W.topLeftCorner<3, 3>() = R;
            W.block<3, 1>(0, 3) = -R * p;
            worldToCamera.push_back(W);
            const Eigen::Quaterniond wrong =
                imuToWorld.conjugate() * Eigen::Quaterniond(Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitX()));
            x.segment<3>(layout.trailPositionIndex(e - 1)) = p + 0.05 * Eigen::Vector3d(normal(random), 0, 0);
            x.segment<4>(layout.trailOrientationIndex(e - 1)) = util::fromEigenQuaternion(wrong);
            covariance.block<3, 3>(layout.trailPositionIndex(e - 1), layout.trailPositionIndex(e - 1)) =
                0.0025 * s * Eigen::Matrix3d::Identity();
            covariance.block<4, 4>(layout.trailOrientationIndex(e - 1), layout.trailOrientationIndex(e - 1)) =
                2.5e-5 * s * Eigen::Matrix4d::Identity();
        }
        state = x;

        result.state = true;
        for (std::size_t k = 0; k < std::size(kKeyFrameEntries); ++k) {
            Slam::Result::KeyFrame keyFrame;
            keyFrame.frameId = L - kKeyFrameEntries[k];
            keyFrame.pose = worldToCamera[std::size_t(kKeyFrameEntries[k])];
            result.keyFrames.push_back(keyFrame);
            matches.push_back({kKeyFrameEntries[k], k, keyFrame.frameId});
        }
        std::uniform_real_distribution<double> side(-0.5, 0.5), depth(3.0, 8.0);
        std::normal_distribution<double> pixel(0.0, 0.5 / kFocal);
        for (int m = 0; m < kMapPoints; ++m) {
            Slam::Result::MapPoint point;
            point.id = m;
            point.trackId = -1;
            point.position = depth(random) * Eigen::Vector3d(side(random), side(random), 1.0);
            for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
                Slam::Result::KeyFrame &keyFrame = result.keyFrames[k];
                const Eigen::Vector3d y = (keyFrame.pose * point.position.homogeneous()).head<3>();
                point.observations.emplace_back(k, keyFrame.observations.size());
                keyFrame.observations.push_back(
                    {std::uint64_t(m), float(y.x() / y.z() + pixel(random)), float(y.y() / y.z() + pixel(random))});
            }
            result.mapPoints.push_back(point);
        }
        restore();
    }

    void restore() {
        ekf->setState(state);
        ekf->setCovariance(covariance);
    }

    void feed() { update->updateStateTracks(*ekf, *store, rig.frames(), result, matches); }

    int stateSize() const { return ekf->getStateSize(); }

private:
    odometry::Parameters params;
    geometry_test::CameraRig rig;
    std::mt19937 random;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::VisualUpdate> update;
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    Slam::Result result;
    std::vector<odometry::SlamFrameMatch> matches;
};

void BM_SlamFeedback(benchmark::State &state) {
    FeedbackWindow window(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        window.restore();
        state.ResumeTiming();
        window.feed();
    }
    state.counters["state size"] = window.stateSize();
}
// 2: map points at their key points; 5: key-frame poses.
BENCHMARK(BM_SlamFeedback)->ArgName("mode")->Arg(2)->Arg(5)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
