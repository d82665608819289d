// Absolute measurements on a filter of the default size (a trail of the
// default length, its extra vectors, the default time-shift block):
//  - one VPS sample of 50 matches (rays with 1 px of noise to points 2 to 8 m
//    ahead of the second camera of a stereo rig) fused into the newest trail
//    pose; budget 0.5 ms;
//  - one external pose after the alignment: storing it and the position
//    update of the nearest trail pose; budget 0.05 ms.
// The filter is restored before every call, outside the timing.
#include "codegen/parameters.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/session/external_pose_state.hpp"
#include "odometry/support/visual_geometry.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_update.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <random>
#include <vector>

namespace {

odometry::Parameters defaults() {
    return odometry::Parameters();
}

// The default filter with a looking trail, a full window at 0.05 s steps and
// a moderate covariance.
struct DefaultFilter {
    DefaultFilter()
        : trail(defaults().odometry.cameraTrailLength, defaults().odometry.estimateTimeShift,
              defaults().odometry.extraStateVectorCount),
          store(trail.parameters) {
        geometry_test::fillLookingTrail(trail);
        for (int k = 0; k <= trail.ekf->getCameraTrailLength(); ++k) store.addFrame(k, 0.05 * k);
        const odometry::VioParameters &o = trail.parameters.odometry;
        const double s = o.covarianceScale * o.covarianceScale;
        const Eigen::Index n = trail.ekf->getStateSize();
        Eigen::MatrixXd P = Eigen::MatrixXd::Identity(n, n) * (1e-4 * s);
        // Some correlation, as a running filter has.
        for (Eigen::Index i = 0; i + 1 < n; ++i) P(i, i + 1) = P(i + 1, i) = 0.3e-4 * s;
        trail.ekf->setCovariance(P);
        state = trail.ekf->getState();
        covariance = trail.ekf->getCovariance();
    }
    void restore() {
        trail.ekf->setState(state);
        trail.ekf->setCovariance(covariance);
    }
    double newestTime() const { return 0.05 * trail.ekf->getCameraTrailLength(); }

    geometry_test::TrailFilter trail;
    odometry::TrackStore store;
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
};

void BM_FuseVps50Matches(benchmark::State &state) {
    DefaultFilter filter;
    geometry_test::RigCameraSpec first;
    geometry_test::RigCameraSpec second;
    second.imuToCamera = geometry_test::transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0));
    const geometry_test::CameraRig rig({first, second}, filter.trail.parameters);
    filter.trail.parameters.odometry.vpsCameraIndex = 1;
    const std::unique_ptr<odometry::VisualUpdate> update = odometry::VisualUpdate::create(filter.trail.parameters);

    const int entry = 1;
    const geometry_test::EntryCamera camera = geometry_test::entryCamera(filter.trail, entry, second.imuToCamera);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::normal_distribution<double> pixelNoise(0.0, 1.0 / first.focalLength);
    odometry::SampleSync::VpsSample sample;
    sample.time = filter.newestTime() - 0.05 * entry;
    for (int i = 0; i < 50; ++i) {
        const double depth = 5.0 + 3.0 * uniform(rng);
        const Eigen::Vector3d X =
            camera.c + camera.M.transpose() * (depth * Eigen::Vector3d(0.6 * uniform(rng), 0.4 * uniform(rng), 1.0));
        const Eigen::Vector2d n = geometry_test::project(camera, X);
        sample.matches.push_back(
            {{n.x() + pixelNoise(rng), n.y() + pixelNoise(rng), 1.0}, {X.x(), X.y(), X.z()}});
    }

    int applied = 0;
    for (auto _ : state) {
        state.PauseTiming();
        filter.restore();
        state.ResumeTiming();
        applied += update->fuseVps(*filter.trail.ekf, filter.store, rig.frames(), sample, nullptr) == 0;
    }
    state.counters["stateSize"] = filter.trail.ekf->getStateSize();
    state.counters["appliedCalls"] = benchmark::Counter(applied, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FuseVps50Matches)->Unit(benchmark::kMicrosecond);

void BM_ExternalPosePositionUpdate(benchmark::State &state) {
    DefaultFilter filter;
    const std::unique_ptr<odometry::ExternalPoseState> external =
        odometry::ExternalPoseState::create(filter.trail.parameters);
    odometry::SampleSync::PoseSample sample;
    sample.time = filter.newestTime() - 0.1;
    sample.position = filter.trail.ekf->getTrailPosition(1) + Eigen::Vector3d(0.01, -0.02, 0.01);
    sample.positionCovariance = 0.02 * 0.02 * Eigen::Matrix3d::Identity();
    sample.orientationVariance = 1e-4;
    external->addSample(sample, filter.trail.ekf.get(), filter.store);
    filter.state = filter.trail.ekf->getState();
    filter.covariance = filter.trail.ekf->getCovariance();
    if (!external->isAligned()) state.SkipWithError("the first sample did not align");

    for (auto _ : state) {
        state.PauseTiming();
        filter.restore();
        state.ResumeTiming();
        external->addSample(sample, filter.trail.ekf.get(), filter.store);
    }
    state.counters["stateSize"] = filter.trail.ekf->getStateSize();
}
BENCHMARK(BM_ExternalPosePositionUpdate)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
