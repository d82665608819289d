// Track triangulation and the visual Jacobian, per track, on a synthetic
// trail of 20 poses looking at a point 4 m ahead, with 0.5 px noise (focal
// length 400 px). The visual update triangulates up to ten tracks per frame,
// so a quarter of the 2 ms back-end budget leaves 50 us per track for
// Gauss-Newton with derivatives at 20 observations.
#include "codegen/parameters.hpp"
#include "core/util/rotation.hpp"
#include "odometry/visual/camera_pose.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "odometry/visual/visual_jacobian.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int kTrail = 20;

// Records of window entries 0 .. entries - 1 in one camera (mono) or in a
// stereo pair 11 cm wide, listed first camera first; observations of X with
// 0.5 px noise.
struct Track {
    Track(int entries, bool stereo) {
        parameters.odometry.cameraTrailLength = kTrail;
        const Eigen::Vector3d X(0.4, -0.3, 4.0);
        const Eigen::Vector3d baselines[2] = {Eigen::Vector3d(0.05, 0.0, 0.01), Eigen::Vector3d(-0.06, 0.0, 0.01)};
        std::mt19937 random(4);
        std::normal_distribution<double> noise(0.0, 0.5 / 400.0);
        for (int c = 0; c < (stereo ? 2 : 1); ++c) {
            for (int e = 0; e < entries; ++e) {
                const double s = 0.08 * e;
                const Eigen::Quaterniond q(Eigen::AngleAxisd(0.2 * s, Eigen::Vector3d::UnitY()));
                std::array<Eigen::Matrix3d, 4> dR;
                const Eigen::Matrix3d R =
                    util::quaternionToRotationMatrixWithJacobian(util::fromEigenQuaternion(q), dR);
                odometry::CameraPoseRecord r;
                r.worldToCamera = R;
                for (int k = 0; k < 4; ++k) r.worldToCameraDerivatives[k] = dR[k];
                r.imuToCameraTranslation = baselines[c];
                r.cameraCentre = Eigen::Vector3d(s, 0.2 * std::sin(s), -0.3 * s) - R.transpose() * baselines[c];
                const Eigen::Vector3d P = R * (X - r.cameraCentre);
                pairs.push_back({e, c});
                z.emplace_back(P.x() / P.z() + noise(random), P.y() / P.z() + noise(random));
                v.emplace_back(0.01, -0.02);
                records.push_back(r);
            }
        }
        if (stereo) {
            // The stereo point of each entry (exact; a typical covariance).
            Eigen::Matrix<double, 3, 4> J;
            J << 1.0, 0.0, -0.5, 0.0, 0.0, 1.0, 0.0, -0.5, 0.2, 0.0, -0.2, 0.01;
            for (int e = 0; e < entries; ++e) {
                for (int k : {e, e + entries}) {
                    const Eigen::Vector3d P = records[e].worldToCamera * (X - records[e].cameraCentre);
                    records[k].hasStereoPoint = true;
                    records[k].stereoPoint = Eigen::Vector3d(P.x() / P.z(), P.y() / P.z(), 1.0 / P.z());
                    records[k].stereoPointJacobian = J;
                    records[k].stereoPointCovariance = 1e-6 * J * J.transpose();
                }
            }
        }
    }
    odometry::TriangulationInput input(bool stereo) const {
        return odometry::TriangulationInput{pairs, z, v, records, stereo ? 1 : 2, stereo, true, true};
    }

    odometry::Parameters parameters;
    std::vector<odometry::ObservationPair> pairs;
    std::vector<Eigen::Vector2d> z, v;
    std::vector<odometry::CameraPoseRecord> records;
};

// Counts the Gauss-Newton iterations (one intermediate point per iteration
// after the initial guess).
struct IterationCounter : odometry::DebugObserver {
    void publishIntermediatePoint(const Eigen::Vector3f &) override { ++points; }
    int points = 0;
};

void BM_GaussNewtonWithDerivatives(benchmark::State &state) {
    const Track track(int(state.range(0)), false);
    odometry::TriangulationWorkspace workspace(track.parameters);
    odometry::TriangulationResult result;
    const odometry::TriangulationInput input = track.input(false);
    IterationCounter counter;
    if (odometry::triangulateTrackGaussNewton(workspace, input, result, &counter) != 0) {
        state.SkipWithError("the track does not triangulate");
        return;
    }
    state.counters["iterations"] = counter.points - 1;
    for (auto _ : state) {
        const int status = odometry::triangulateTrackGaussNewton(workspace, input, result, nullptr);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(result.point);
    }
    state.counters["observations"] = double(track.pairs.size());
}
BENCHMARK(BM_GaussNewtonWithDerivatives)->Arg(8)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_StereoFusion(benchmark::State &state) {
    // range(0) entries, two observations each.
    const Track track(int(state.range(0)), true);
    odometry::TriangulationWorkspace workspace(track.parameters);
    odometry::TriangulationResult result;
    const odometry::TriangulationInput input = track.input(true);
    for (auto _ : state) {
        const int status = odometry::triangulateTrackStereo(workspace, input, result, nullptr);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(result.point);
    }
    state.counters["observations"] = double(track.pairs.size());
}
BENCHMARK(BM_StereoFusion)->Arg(4)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_LinearWithDerivatives(benchmark::State &state) {
    const Track track(int(state.range(0)), false);
    odometry::TriangulationResult result;
    const odometry::TriangulationInput input = track.input(false);
    for (auto _ : state) {
        const int status = odometry::triangulateTrackLinear(input, result);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(result.point);
    }
}
BENCHMARK(BM_LinearWithDerivatives)->Arg(8)->Arg(20)->Unit(benchmark::kMicrosecond);

// 20 pairs (ten entries in both cameras) with the point's derivatives, as the
// visual update builds one track's rows; compact or full state width.
void BM_VisualJacobian(benchmark::State &state) {
    const Track track(10, true);
    odometry::TriangulationWorkspace workspace(track.parameters);
    odometry::TriangulationResult result;
    if (odometry::triangulateTrackGaussNewton(workspace, track.input(false), result, nullptr) != 0) {
        state.SkipWithError("the track does not triangulate");
        return;
    }
    odometry::Parameters parameters = track.parameters;
    const odometry::EkfStateLayout layout(parameters);
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    const odometry::VisualJacobianInput input{
        result, track.v, track.records, track.pairs, int(layout.size()), 1, state.range(0) != 0, -1, true};
    for (auto _ : state) {
        const int status = odometry::visualJacobian(input, H, predicted, layout);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(H.data());
    }
    state.counters["columns"] = double(H.cols());
}
BENCHMARK(BM_VisualJacobian)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
