// One visual update on a full default window: the trail of 20 poses, a
// stereo rig (400 px focal length, 10 cm baseline) and 200 tracked features
// per frame, each seen for 10 to 40 frames, with 0.3 px noise. The window is
// filled the way the back end fills it (intake, visual update, window and
// trail moving on, the filter at the true poses) until it is in its steady
// state; then the update of one frame is timed with the window and filter
// restored before every call. The update's share of the 2 ms back-end budget
// is 1.25 ms without stacking. Most of it goes to the filter's Kalman update
// of the five applied tracks (about 50 rows each over the 157-entry state:
// the covariance's rank-50 update and the gain's triangular solve); the
// counters show how many tracks and rows that was.
#include "codegen/parameters.hpp"
#include "core/util/rotation.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/visual/observation_intake.hpp"
#include "odometry/support/visual_geometry.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_update.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int kFeatures = 200;
constexpr int kWarmUpFrames = 80;
constexpr double kFrameInterval = 1.0 / 30.0;
constexpr double kNoisePixels = 0.3;

// Counts the rows of the tracks applied one by one.
struct RowCounter : odometry::DebugObserver {
    void publishAcceptedTrack(const odometry::VioAdapter &, const std::vector<odometry::ObservationPair> &pairs,
        const std::vector<Eigen::Vector2d> &) override {
        rows += 2 * double(pairs.size());
        ++tracks;
    }
    double rows = 0;
    double tracks = 0;
};

struct Landmark {
    int id = 0;
    Eigen::Vector3d position;
    int lastFrame = 0;
};

class SteadyWindow {
public:
    explicit SteadyWindow(bool stacking)
        : rig(rigSpecs(), parameters()), random(7), noise(0.0, kNoisePixels) {
        params.odometry.stackVisualUpdates = stacking;
        ekf = odometry::EKF::create(params);
        store = std::make_unique<odometry::TrackStore>(params);
        store->addFrame(0, 0.0);
        adapter = odometry::EKFVioAdapter::create(*ekf, *store, params);
        update = odometry::VisualUpdate::create(params);
        for (int k = 0; k < kWarmUpFrames; ++k) frame(k, true);
        frame(kWarmUpFrames, false);
        state = ekf->getState();
        covariance = ekf->getCovariance();
        for (std::size_t e = 0; e < store->size(); ++e) observations.push_back(store->frame(e).observations);
        savedCandidates = candidates;
    }

    // Restores the window and the filter as they were before the update.
    void restore() {
        ekf->setState(state);
        ekf->setCovariance(covariance);
        for (std::size_t e = 0; e < store->size(); ++e) store->frame(e).observations = observations[e];
        candidates = savedCandidates;
    }

    void runUpdate() {
        const odometry::VisualUpdateInput input{
            *ekf, *store, *adapter, rig.frames(), features, noMapPoints, noIndex, true, false, nullptr};
        update->update(input, candidates, points, stats);
    }

    void setObserver(odometry::DebugObserver *observer) { update->setDebugAPI(observer); }

    odometry::VisualUpdateStats stats;

private:
    static std::vector<geometry_test::RigCameraSpec> rigSpecs() {
        geometry_test::RigCameraSpec first, second;
        second.imuToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(-0.1, 0.0, 0.0);
        return {first, second};
    }

    const odometry::Parameters &parameters() const { return params; }

    // IMU pose of frame k: forward along z at 0.5 m/s, weaving sideways and
    // turning slowly; world-to-IMU orientation.
    void pose(int k, Eigen::Vector3d &p, Eigen::Vector4d &q) const {
        const double t = k * kFrameInterval;
        p = Eigen::Vector3d(0.3 * std::sin(0.8 * t), 0.1 * std::sin(1.3 * t), 0.5 * t);
        const Eigen::Quaterniond imuToWorld(Eigen::AngleAxisd(0.15 * std::sin(0.6 * t), Eigen::Vector3d::UnitY()));
        const Eigen::Quaterniond worldToImu = imuToWorld.conjugate();
        q = util::fromEigenQuaternion(worldToImu);
    }

    bool project(const Eigen::Vector3d &p, const Eigen::Vector4d &q, int camera, const Eigen::Vector3d &X,
        Eigen::Vector2d &pixel) const {
        const Eigen::Matrix3d R = util::toEigenQuaternion(q).toRotationMatrix();
        const Eigen::Matrix4d &imuToCamera = rig.spec(std::size_t(camera)).imuToCamera;
        const Eigen::Vector3d P =
            imuToCamera.topLeftCorner<3, 3>() * (R * (X - p)) + imuToCamera.block<3, 1>(0, 3);
        if (P.z() < 0.5) return false;
        pixel = Eigen::Vector2d(400.0 * P.x() / P.z() + 319.5, 400.0 * P.y() / P.z() + 239.5);
        return pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < 640 && pixel.y() < 480;
    }

    // A new landmark 2 to 12 m in front of the pose, in view.
    Landmark spawn(const Eigen::Vector3d &p, const Eigen::Vector4d &q, int k) {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        const Eigen::Matrix3d R = util::toEigenQuaternion(q).toRotationMatrix();
        Landmark l;
        l.id = nextId++;
        const double depth = 7.0 + 5.0 * u(random);
        l.position = p + R.transpose() * (depth * Eigen::Vector3d(0.7 * u(random), 0.5 * u(random), 1.0));
        l.lastFrame = k + 10 + static_cast<int>(15.0 * (1.0 + u(random)));
        return l;
    }

    // The back end's frame step, with the filter at the true pose.
    void frame(int k, bool finish) {
        Eigen::Vector3d p;
        Eigen::Vector4d q;
        pose(k, p, q);
        const double t = k * kFrameInterval;
        Eigen::VectorXd x = ekf->getState();
        x.segment<3>(0) = p;
        x.segment<4>(6) = q;
        ekf->setState(x);
        ekf->setTime(t);
        // Without propagation the current pose would stay a copy of trail
        // pose 0 (fully correlated): a nominal uncorrelated covariance stands
        // in for the propagated one.
        const double s = params.odometry.covarianceScale * params.odometry.covarianceScale;
        const Eigen::Index n = ekf->getStateSize();
        ekf->setCovariance(1e-6 * s * Eigen::MatrixXd::Identity(n, n));
        store->frame(0).id = k;
        store->frame(0).time = t;

        features.clear();
        for (Landmark &l : landmarks) {
            Eigen::Vector2d first, second;
            while (l.lastFrame < k || !project(p, q, 0, l.position, first)) {
                l = spawn(p, q, k);
            }
            tracker::Feature f;
            f.id = l.id;
            f.cameraIndex = {0, -1};
            f.status = {tracker::TRACK_VALID, tracker::TRACK_NO_OBSERVATION};
            f.point[0] = {float(first.x() + noise(random)), float(first.y() + noise(random))};
            if (project(p, q, 1, l.position, second)) {
                f.cameraIndex[1] = 1;
                f.status[1] = tracker::TRACK_VALID;
                f.point[1] = {float(second.x() + noise(random)), float(second.y() + noise(random))};
            }
            features.push_back(f);
        }
        while (landmarks.size() < kFeatures) landmarks.push_back(spawn(p, q, k));

        double focalLength = 0;
        odometry::storeFrameObservations(*store, features, focalLength, candidates, rig.frames(), params, nullptr);
        if (!finish) return;
        runUpdate();
        const int removed = store->addFrame(k, t);
        ekf->removeTrailPose(removed - 1);
    }

    odometry::Parameters params;
    geometry_test::CameraRig rig;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
    std::unique_ptr<odometry::VisualUpdate> update;
    std::mt19937 random;
    std::normal_distribution<double> noise;
    std::vector<Landmark> landmarks;
    int nextId = 1;
    std::vector<tracker::Feature> features;
    std::vector<odometry::TrackCandidate> candidates;
    std::vector<odometry::PointFeature> points;
    // No SLAM map.
    const std::vector<slam::Slam::Result::MapPoint> noMapPoints;
    const odometry::MapPointIndex noIndex;

    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    std::vector<absl::flat_hash_map<int, odometry::TrackObservation>> observations;
    std::vector<odometry::TrackCandidate> savedCandidates;
};

void BM_VisualUpdate(benchmark::State &state) {
    SteadyWindow window(state.range(0) != 0);
    RowCounter counter;
    window.setObserver(&counter);
    double attempted = 0, succeeded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        window.restore();
        state.ResumeTiming();
        window.runUpdate();
        attempted += window.stats.attempted;
        succeeded += window.stats.succeeded;
    }
    const double iterations = double(state.iterations());
    state.counters["tracks attempted"] = attempted / iterations;
    state.counters["tracks applied"] = succeeded / iterations;
    if (counter.tracks > 0) state.counters["rows per applied track"] = counter.rows / counter.tracks;
}
BENCHMARK(BM_VisualUpdate)->ArgName("stacked")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
