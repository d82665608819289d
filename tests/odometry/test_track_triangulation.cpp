#include "odometry/visual/camera_pose.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "odometry/visual/two_view_triangulation.hpp"
#include "support/visual_geometry.hpp"
#include "tracker/geometry/triangulation.hpp"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace test_track_triangulation {

namespace {

using geometry_test::CameraRig;
using geometry_test::RigCameraSpec;
using geometry_test::TrailFilter;
using odometry::CameraPoseRecord;
using odometry::ObservationPair;
using odometry::TriangulationResult;

constexpr int kTrail = 8;
constexpr double kFocal = 400;
constexpr double kStep = 1e-5;

enum class Method { STEREO, GAUSS_NEWTON, LINEAR };

const char *methodName(Method m) {
    return m == Method::STEREO ? "stereo" : m == Method::GAUSS_NEWTON ? "gaussNewton" : "linear";
}

// A trail of looking poses and a two-camera rig: with translation a stereo
// pair 11 cm apart; without, two cameras at the IMU turned differently.
struct Scene {
    explicit Scene(bool withTranslation) : trail(kTrail, true), rig(makeRig(withTranslation), trail.parameters) {
        geometry_test::fillLookingTrail(trail);
    }
    static std::vector<RigCameraSpec> makeRig(bool withTranslation) {
        RigCameraSpec first, second;
        first.focalLength = second.focalLength = kFocal;
        const Eigen::Vector3d t0 = withTranslation ? Eigen::Vector3d(0.02, -0.01, 0.03) : Eigen::Vector3d::Zero();
        const Eigen::Vector3d t1 = withTranslation ? Eigen::Vector3d(-0.09, -0.01, 0.03) : Eigen::Vector3d::Zero();
        first.imuToCamera = geometry_test::transform(geometry_test::axisAngle({0.1, 1, 0}, 0.02), t0);
        second.imuToCamera = geometry_test::transform(
            geometry_test::axisAngle({0.1, 1, 0}, withTranslation ? 0.02 : 0.06), t1);
        return {first, second};
    }
    Eigen::Matrix4d imuToCamera(std::int64_t camera) const { return rig.spec(std::size_t(camera)).imuToCamera; }
    const odometry::EkfStateLayout &layout() const { return trail.ekf->getStateLayout(); }

    TrailFilter trail;
    CameraRig rig;
};

// One track: observations, measurements and the stereo data of its entries
// (which do not depend on the filter state).
struct Track {
    std::vector<ObservationPair> pairs;
    std::vector<Eigen::Vector2d> z;
    std::vector<Eigen::Vector2d> v;
    int selection = 2;
    std::vector<bool> hasStereo;
    std::vector<Eigen::Vector3d> stereoPoint;
    std::vector<Eigen::Matrix<double, 3, 4>> stereoJacobian;
    std::vector<Eigen::Matrix3d> stereoCovariance;
};

Track makeTrack(const Scene &scene, const Eigen::Vector3d &X, const std::vector<int> &entries, bool stereo) {
    Track track;
    const int cameras = stereo ? 2 : 1;
    for (int c = 0; c < cameras; ++c) {
        for (int e : entries) track.pairs.push_back({e, c});
    }
    track.selection = stereo ? 1 : 2;
    for (std::size_t k = 0; k < track.pairs.size(); ++k) {
        const ObservationPair &p = track.pairs[k];
        track.z.push_back(geometry_test::project(
            geometry_test::entryCamera(scene.trail, int(p.frame), scene.imuToCamera(p.camera)), X));
        track.v.emplace_back(0.04 * std::cos(0.7 * k), -0.03 * std::sin(1.3 * k + 0.2));
    }
    track.hasStereo.assign(track.pairs.size(), false);
    track.stereoPoint.assign(track.pairs.size(), Eigen::Vector3d::Zero());
    track.stereoJacobian.assign(track.pairs.size(), Eigen::Matrix<double, 3, 4>::Zero());
    track.stereoCovariance.assign(track.pairs.size(), Eigen::Matrix3d::Zero());
    return track;
}

void addNoise(Track &track, double stdNormalized, std::mt19937 &random) {
    std::normal_distribution<double> normal(0.0, stdNormalized);
    for (Eigen::Vector2d &z : track.z) z += Eigen::Vector2d(normal(random), normal(random));
}

// Stereo data of every entry observed in both cameras, on both observations
// of the entry. Real: the stereo triangulation of the pair's coordinates;
// otherwise the inverse-depth point of X in the first camera with a fixed
// full-rank Jacobian and its J J^T covariance (for rigs without baseline).
void attachStereo(Track &track, const Scene &scene, const Eigen::Vector3d &X, bool real) {
    const std::size_t n = track.pairs.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (track.pairs[j].frame != track.pairs[i].frame) continue;
            Eigen::Vector3d s;
            Eigen::Matrix<double, 3, 4> J;
            Eigen::Matrix3d C;
            if (real) {
                const Eigen::Matrix4d secondToFirst = scene.imuToCamera(0) * scene.imuToCamera(1).inverse();
                if (!odometry::triangulateStereoPoint(track.z[i], track.z[j], secondToFirst, s, &C, &J)) continue;
            } else {
                const auto camera = geometry_test::entryCamera(scene.trail, int(track.pairs[i].frame), scene.imuToCamera(0));
                const Eigen::Vector3d P = camera.M * (X - camera.c);
                s = Eigen::Vector3d(P.x() / P.z(), P.y() / P.z(), 1.0 / P.z());
                J << 1.0, 0.1, -0.9, 0.05, 0.2, 1.1, 0.1, -0.8, 0.3 + 0.1 * i, 0.02, -0.35, 0.01;
                C = J * J.transpose();
            }
            for (std::size_t k : {i, j}) {
                track.hasStereo[k] = true;
                track.stereoPoint[k] = s;
                track.stereoJacobian[k] = J;
                track.stereoCovariance[k] = C;
            }
        }
    }
}

struct Solver {
    explicit Solver(const Scene &scene) : workspace(scene.trail.parameters) {}

    // Triangulates at the filter's current state with every observation
    // moved by `shift` seconds of time shift.
    int solve(Method method, const Scene &scene, const Track &track, double shift, bool derivatives,
        bool timeShift = true, odometry::DebugObserver *debug = nullptr) {
        z = track.z;
        for (std::size_t k = 0; k < z.size(); ++k) z[k] += shift * track.v[k];
        odometry::computeCameraPoses(*scene.trail.ekf, scene.rig.frames(), track.pairs, records);
        for (std::size_t k = 0; k < records.size(); ++k) {
            if (!track.hasStereo[k]) continue;
            // The pair's stereo point moves with both of its observations.
            std::size_t partner = k;
            for (std::size_t j = 0; j < records.size(); ++j) {
                if (j != k && track.pairs[j].frame == track.pairs[k].frame) partner = j;
            }
            const std::size_t first = std::min(k, partner), second = std::max(k, partner);
            Eigen::Vector4d rates;
            rates << track.v[first], track.v[second];
            records[k].hasStereoPoint = true;
            records[k].stereoPoint = track.stereoPoint[k] + shift * track.stereoJacobian[k] * rates;
            records[k].stereoPointJacobian = track.stereoJacobian[k];
            records[k].stereoPointCovariance = track.stereoCovariance[k];
        }
        odometry::TriangulationInput input{
            track.pairs, z, track.v, records, track.selection, method == Method::STEREO, derivatives, timeShift};
        switch (method) {
        case Method::STEREO: return odometry::triangulateTrackStereo(workspace, input, result, debug);
        case Method::GAUSS_NEWTON: return odometry::triangulateTrackGaussNewton(workspace, input, result, debug);
        case Method::LINEAR: return odometry::triangulateTrackLinear(input, result);
        }
        return -1;
    }

    odometry::TriangulationWorkspace workspace;
    std::vector<Eigen::Vector2d> z;
    std::vector<CameraPoseRecord> records;
    TriangulationResult result;
};

// The result's derivative lists laid out over the state columns of each
// observation's entry (observations of one entry add up), plus the time
// shift in a last column.
Eigen::MatrixXd derivativesOverState(const Scene &scene, const Track &track, const TriangulationResult &result) {
    const odometry::EkfStateLayout &layout = scene.layout();
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(3, layout.size() + 1);
    for (std::size_t i = 0; i < track.pairs.size(); ++i) {
        const int trail = int(track.pairs[i].frame) - 1;
        D.middleCols<3>(layout.trailPositionIndex(trail)) += result.positionDerivatives.at(i);
        D.middleCols<4>(layout.trailOrientationIndex(trail)) += result.orientationDerivatives.at(i);
    }
    D.col(layout.size()) = result.timeShiftDerivative;
    return D;
}

// ------------------------------------------------------------------ accuracy

const Eigen::Vector3d kPoint(0.45, -0.25, 4.3);

TEST(TrackTriangulationTest, NoiseFreeTracksGiveThePointWithStatusZero) {
    for (const Method method : {Method::STEREO, Method::GAUSS_NEWTON, Method::LINEAR}) {
        for (const bool translation : {false, true}) {
            for (const bool stereoListing : {false, true}) {
                if (method == Method::STEREO && (!stereoListing || !translation)) continue;
                Scene scene(translation);
                Track track = makeTrack(scene, kPoint, {0, 1, 2, 4, 6, 8}, stereoListing);
                if (method == Method::STEREO) attachStereo(track, scene, kPoint, true);
                Solver solver(scene);
                const int status = solver.solve(method, scene, track, 0.0, true);
                SCOPED_TRACE(std::string(methodName(method)) + (translation ? " translated" : "") +
                    (stereoListing ? " stereo listing" : ""));
                EXPECT_EQ(status, odometry::TRIANGULATION_SUCCESS);
                EXPECT_LT((solver.result.point - kPoint).norm(), 1e-9);
            }
        }
    }
}

// Errors of each method on many tracks with 0.5 px noise, for the record.
TEST(TrackTriangulationTest, HalfPixelNoiseErrors) {
    Scene scene(true);
    Solver solver(scene);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> lateral(-1.5, 1.5), depth(2.0, 8.0);
    std::vector<double> errors[3], absolute[3];
    int failures[3] = {0, 0, 0};
    for (int t = 0; t < 300; ++t) {
        const Eigen::Vector3d X(lateral(random), 0.5 * lateral(random), depth(random));
        Track track = makeTrack(scene, X, {0, 1, 2, 3, 4, 5, 6, 7}, true);
        addNoise(track, 0.5 / kFocal, random);
        attachStereo(track, scene, X, true);
        const Method methods[3] = {Method::STEREO, Method::GAUSS_NEWTON, Method::LINEAR};
        for (int m = 0; m < 3; ++m) {
            if (solver.solve(methods[m], scene, track, 0.0, true) != 0) {
                ++failures[m];
                continue;
            }
            errors[m].push_back((solver.result.point - X).norm() / X.z());
            absolute[m].push_back((solver.result.point - X).norm());
        }
    }
    for (int m = 0; m < 3; ++m) {
        std::vector<double> &e = errors[m];
        std::sort(e.begin(), e.end());
        const double median = e[e.size() / 2], p90 = e[e.size() * 9 / 10];
        std::sort(absolute[m].begin(), absolute[m].end());
        const std::string name = methodName(Method(m));
        RecordProperty(name + "MedianErrorMetres", std::to_string(absolute[m][absolute[m].size() / 2]));
        RecordProperty(name + "MedianRelativeError", std::to_string(median));
        RecordProperty(name + "P90RelativeError", std::to_string(p90));
        RecordProperty(name + "Failures", std::to_string(failures[m]));
        // Eight frames over a metre of motion: well under 5 % of the depth.
        EXPECT_LT(median, 0.02) << name;
        EXPECT_LE(failures[m], 3) << name;
    }
}

// ------------------------------------------------------------------ derivatives

struct DerivativeCase {
    const char *name;
    Method method;
    // With an IMU-to-camera translation the orientation columns are
    // compared after adding the centre motion the methods leave out.
    bool translation;
    bool stereoListing;
    double noisePixels;
};

class TrackDerivativeTest : public ::testing::TestWithParam<DerivativeCase> {};

TEST_P(TrackDerivativeTest, DerivativesMatchCentralDifferencesOfRetriangulation) {
    const DerivativeCase &c = GetParam();
    Scene scene(c.translation);
    Track track = makeTrack(scene, kPoint, {0, 1, 3, 4, 6, 7}, c.stereoListing);
    std::mt19937 random(5);
    if (c.noisePixels > 0) addNoise(track, c.noisePixels / kFocal, random);
    if (c.method == Method::STEREO) {
        attachStereo(track, scene, kPoint, false);
        // Noisy stereo points, so that the fused point is a compromise.
        for (std::size_t k = 0; k < track.pairs.size(); ++k) {
            track.stereoPoint[k] += 0.01 * Eigen::Vector3d(std::sin(1.0 * track.pairs[k].frame),
                std::cos(2.0 * track.pairs[k].frame), 0.1 * std::sin(3.0 * track.pairs[k].frame));
        }
    }
    Solver solver(scene);
    ASSERT_EQ(solver.solve(c.method, scene, track, 0.0, true), 0);
    TriangulationResult &r = solver.result;
    if (c.translation) {
        // The methods hold camera centres c = p - M^T t fixed under
        // orientation changes where the filter moves them by -dM^T t. The
        // stereo and linear methods do so throughout, so the missing part
        // is the position derivative times that motion; Gauss-Newton only in
        // its final anchor-to-world step, where X moves with c_0 one to one.
        for (std::size_t i = 0; i < track.pairs.size(); ++i) {
            if (c.method == Method::GAUSS_NEWTON && i != 0) continue;
            const CameraPoseRecord &record = solver.records[i];
            const Eigen::Matrix3d dXdc =
                c.method == Method::GAUSS_NEWTON ? Eigen::Matrix3d::Identity() : r.positionDerivatives[i];
            for (int k = 0; k < 4; ++k) {
                r.orientationDerivatives[i].col(k) -=
                    dXdc * (record.worldToCameraDerivatives[k].transpose() * record.imuToCameraTranslation);
            }
        }
    }
    const Eigen::MatrixXd analytic = derivativesOverState(scene, track, r);

    const auto pointAt = [&](double shift) -> Eigen::VectorXd {
        EXPECT_EQ(solver.solve(c.method, scene, track, shift, false), 0);
        return solver.result.point;
    };
    const Eigen::MatrixXd overState = geometry_test::stateDerivative(scene.trail, [&] { return pointAt(0.0); }, kStep);
    Eigen::MatrixXd numeric(3, overState.cols() + 1);
    numeric << overState, (pointAt(kStep) - pointAt(-kStep)) / (2 * kStep);
    EXPECT_LT(geometry_test::worstColumnError(analytic, numeric), 1e-6);
    // The derivatives are not trivially zero.
    EXPECT_GT(numeric.rightCols<1>().norm(), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackDerivativeTest,
    ::testing::Values(DerivativeCase{"stereo", Method::STEREO, false, true, 0.0},
        DerivativeCase{"stereoTranslated", Method::STEREO, true, true, 0.0},
        DerivativeCase{"gaussNewtonExact", Method::GAUSS_NEWTON, false, false, 0.0},
        DerivativeCase{"gaussNewtonNoisy", Method::GAUSS_NEWTON, false, false, 0.5},
        DerivativeCase{"gaussNewtonStereoListing", Method::GAUSS_NEWTON, false, true, 0.5},
        // Exact observations: one iteration makes the derivative exact even
        // though the initial guess holds centres fixed.
        DerivativeCase{"gaussNewtonTranslated", Method::GAUSS_NEWTON, true, true, 0.0},
        DerivativeCase{"linearExact", Method::LINEAR, false, false, 0.0},
        DerivativeCase{"linearNoisy", Method::LINEAR, false, true, 0.5},
        DerivativeCase{"linearTranslated", Method::LINEAR, true, true, 0.5}),
    [](const ::testing::TestParamInfo<DerivativeCase> &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ Gauss-Newton

// Records what the triangulation reports.
struct Recorder : odometry::DebugObserver {
    void publishIntermediatePoint(const Eigen::Vector3f &p) override { intermediate.push_back(p); }
    void publishTriangulatedPoint(const Eigen::Vector3f &p) override { triangulated.push_back(p); }
    std::vector<Eigen::Vector3f> intermediate;
    std::vector<Eigen::Vector3f> triangulated;
};

TEST(GaussNewtonTriangulationTest, IterationLimits) {
    Scene scene(true);
    Solver solver(scene);
    Track track = makeTrack(scene, kPoint, {0, 2, 4, 6}, false);
    odometry::VioParameters &p = scene.trail.parameters.odometry;

    // No iterations: not converged, the point is the two-view point in the
    // anchor camera.
    p.triangulationMaxIterations = 0;
    EXPECT_EQ(solver.solve(Method::GAUSS_NEWTON, scene, track, 0.0, true), odometry::TRIANGULATION_NOT_CONVERGED);
    const Eigen::Vector3d anchorPoint =
        solver.records[0].worldToCamera * (kPoint - solver.records[0].cameraCentre);
    EXPECT_LT((solver.result.point - anchorPoint).norm(), 1e-9);

    // One iteration: a noisy track has no previous cost to compare with.
    std::mt19937 random(3);
    Track noisy = track;
    addNoise(noisy, 0.5 / kFocal, random);
    p.triangulationMaxIterations = 1;
    EXPECT_EQ(solver.solve(Method::GAUSS_NEWTON, scene, noisy, 0.0, true), odometry::TRIANGULATION_NOT_CONVERGED);
    // A noise-free one has converged once its cost is at rounding level.
    EXPECT_EQ(solver.solve(Method::GAUSS_NEWTON, scene, track, 0.0, true), odometry::TRIANGULATION_SUCCESS);
    p.triangulationMaxIterations = 10;
    EXPECT_EQ(solver.solve(Method::GAUSS_NEWTON, scene, noisy, 0.0, true), odometry::TRIANGULATION_SUCCESS);
    EXPECT_LT((solver.result.point - kPoint).norm(), 0.1);
}

TEST(GaussNewtonTriangulationTest, StartsFromTheLastFirstCameraViewAndReportsIterates) {
    Scene scene(true);
    Solver solver(scene);
    std::mt19937 random(8);
    // Stereo listing of three entries: observations 0, 1, 2 in the first
    // camera, 3, 4, 5 in the second; the second view is observation 2.
    Track track = makeTrack(scene, kPoint, {0, 3, 6}, true);
    addNoise(track, 1.0 / kFocal, random);
    Recorder recorder;
    ASSERT_EQ(solver.solve(Method::GAUSS_NEWTON, scene, track, 0.0, false, false, &recorder), 0);
    odometry::TwoViewInput twoView;
    twoView.first = &solver.records[0];
    twoView.second = &solver.records[2];
    twoView.firstNormalized = &track.z[0];
    twoView.secondNormalized = &track.z[2];
    const Eigen::Vector3d P = odometry::triangulateTwoView(twoView);
    const Eigen::Vector3d initial = solver.records[0].cameraCentre + solver.records[0].worldToCamera.transpose() * P;
    ASSERT_GE(recorder.intermediate.size(), 3u); // the guess and at least two iterations
    EXPECT_LT((recorder.intermediate[0].cast<double>() - initial).norm(), 1e-5);
    ASSERT_EQ(recorder.triangulated.size(), 1u);
    EXPECT_LT((recorder.triangulated[0].cast<double>() - solver.result.point).norm(), 1e-5);
    EXPECT_LT((recorder.intermediate.back().cast<double>() - solver.result.point).norm(), 1e-5);

    // Derivatives off: the lists keep what they held; on without the time
    // shift: a zero time-shift derivative.
    solver.result.positionDerivatives.assign(1, Eigen::Matrix3d::Constant(7));
    ASSERT_EQ(solver.solve(Method::GAUSS_NEWTON, scene, track, 0.0, false), 0);
    EXPECT_EQ(solver.result.positionDerivatives.size(), 1u);
    ASSERT_EQ(solver.solve(Method::GAUSS_NEWTON, scene, track, 0.0, true, false), 0);
    EXPECT_EQ(solver.result.positionDerivatives.size(), track.pairs.size());
    EXPECT_EQ(solver.result.timeShiftDerivative, Eigen::Vector3d::Zero());
}

TEST(GaussNewtonTriangulationTest, PointBehindTheCamerasIsReportedWithItsDerivatives) {
    Scene scene(true);
    Solver solver(scene);
    // Observations of a point behind every camera: the rays' intersection
    // lies behind, where Gauss-Newton converges to.
    const Eigen::Vector3d behind(0.3, -0.2, -4.0);
    Track track = makeTrack(scene, behind, {0, 2, 4, 6, 8}, false);
    const int status = solver.solve(Method::GAUSS_NEWTON, scene, track, 0.0, true);
    EXPECT_EQ(status, odometry::TRIANGULATION_BEHIND_CAMERA);
    EXPECT_LT((solver.result.point - behind).norm(), 1e-6);
    EXPECT_EQ(solver.result.positionDerivatives.size(), track.pairs.size());
}

// ------------------------------------------------------------------ stereo fusion

TEST(StereoTriangulationTest, PairingAndSkippedPairs) {
    Scene scene(true);
    Solver solver(scene);
    Track track = makeTrack(scene, kPoint, {0, 2, 5}, true);
    attachStereo(track, scene, kPoint, true);
    // Reorder: entry 2's observations apart, entry 0's split by others.
    // Listing: (0,0) (2,0) (5,0) (0,1) (2,1) (5,1) -> pairs (0,3) (1,4) (2,5).
    Recorder recorder;
    ASSERT_EQ(solver.solve(Method::STEREO, scene, track, 0.0, true, true, &recorder), 0);
    EXPECT_EQ(solver.workspace.stereoPairs, (std::vector<std::pair<int, int>>{{0, 3}, {1, 4}, {2, 5}}));
    EXPECT_EQ(recorder.intermediate.size(), 3u);
    EXPECT_EQ(recorder.triangulated.size(), 1u);
    // Second observations carry no derivative of their own.
    for (std::size_t i = 3; i < 6; ++i) {
        EXPECT_EQ(solver.result.positionDerivatives[i], Eigen::Matrix3d::Zero());
        EXPECT_EQ(solver.result.orientationDerivatives[i], (Eigen::Matrix<double, 3, 4>::Zero()));
    }

    // A third observation of entry 0 stays unpaired; a pair without a stereo
    // point or with one nearer than about 3 mm contributes nothing.
    Track three = track;
    three.pairs.push_back({0, 1});
    three.z.push_back(track.z[3]);
    three.v.push_back(track.v[3]);
    three.hasStereo.push_back(true);
    three.stereoPoint.push_back(track.stereoPoint[3]);
    three.stereoJacobian.push_back(track.stereoJacobian[3]);
    three.stereoCovariance.push_back(track.stereoCovariance[3]);
    ASSERT_EQ(solver.solve(Method::STEREO, scene, three, 0.0, true), 0);
    EXPECT_EQ(solver.workspace.stereoPairs.size(), 3u);
    EXPECT_EQ(solver.result.positionDerivatives.size(), 7u);
    EXPECT_EQ(solver.result.positionDerivatives[6], Eigen::Matrix3d::Zero());

    // Only the pair of entry 5 left: its stereo point, exactly, in the world.
    Track single = track;
    single.hasStereo[0] = single.hasStereo[3] = false;
    single.stereoPoint[1] = single.stereoPoint[4] = Eigen::Vector3d(0.0, 0.0, 400.0); // 2.5 mm away
    ASSERT_EQ(solver.solve(Method::STEREO, scene, single, 0.0, true), 0);
    const Eigen::Vector3d s = track.stereoPoint[2];
    const Eigen::Vector3d expected = solver.records[2].cameraCentre +
        solver.records[2].worldToCamera.transpose() * Eigen::Vector3d(s.x() / s.z(), s.y() / s.z(), 1.0 / s.z());
    EXPECT_LT((solver.result.point - expected).norm(), 1e-12);

    // Nothing contributes: no information, result untouched.
    single.hasStereo[2] = single.hasStereo[5] = false;
    solver.result.point = Eigen::Vector3d(1, 2, 3);
    EXPECT_EQ(solver.solve(Method::STEREO, scene, single, 0.0, true), odometry::TRIANGULATION_NO_INFORMATION);
    EXPECT_EQ(solver.result.point, Eigen::Vector3d(1, 2, 3));
    // No two observations share an entry.
    Track mono = makeTrack(scene, kPoint, {0, 2, 5}, false);
    EXPECT_EQ(solver.solve(Method::STEREO, scene, mono, 0.0, true), odometry::TRIANGULATION_NO_INFORMATION);
}

TEST(StereoTriangulationTest, TimeShiftFollowsTheFilterSwitchAndBehindIsReported) {
    Scene scene(true);
    Solver solver(scene);
    Track track = makeTrack(scene, kPoint, {0, 3}, true);
    attachStereo(track, scene, kPoint, true);
    ASSERT_EQ(solver.solve(Method::STEREO, scene, track, 0.0, true), 0);
    EXPECT_GT(solver.result.timeShiftDerivative.norm(), 1e-3);
    // The input's flags are not consulted; estimateTimeShift is.
    ASSERT_EQ(solver.solve(Method::STEREO, scene, track, 0.0, false, false), 0);
    EXPECT_GT(solver.result.timeShiftDerivative.norm(), 1e-3);
    scene.trail.parameters.odometry.estimateTimeShift = false;
    ASSERT_EQ(solver.solve(Method::STEREO, scene, track, 0.0, true, true), 0);
    EXPECT_EQ(solver.result.timeShiftDerivative, Eigen::Vector3d::Zero());

    // Stereo points of a point behind the cameras: status 2, derivative
    // lists as they were.
    const Eigen::Vector3d behind(0.3, -0.2, -4.0);
    track = makeTrack(scene, behind, {0, 3}, true);
    attachStereo(track, scene, behind, false);
    solver.result.positionDerivatives.assign(2, Eigen::Matrix3d::Constant(5));
    EXPECT_EQ(solver.solve(Method::STEREO, scene, track, 0.0, true), odometry::TRIANGULATION_BEHIND_CAMERA);
    EXPECT_EQ(solver.result.positionDerivatives.size(), 2u);
}

// ------------------------------------------------------------------ linear

TEST(LinearTriangulationTest, IntersectionsAndCheirality) {
    Scene scene(true);
    Solver solver(scene);
    Track track = makeTrack(scene, kPoint, {1, 5}, false);
    ASSERT_EQ(solver.solve(Method::LINEAR, scene, track, 0.0, true), 0);
    EXPECT_LT((solver.result.point - kPoint).norm(), 1e-9);

    // A third, noisy pair of rays moves the point; an extra ray through the
    // point does not.
    std::mt19937 random(2);
    Track noisy = makeTrack(scene, kPoint, {1, 5, 8}, false);
    addNoise(noisy, 2.0 / kFocal, random);
    ASSERT_EQ(solver.solve(Method::LINEAR, scene, noisy, 0.0, false), 0);
    const Eigen::Vector3d before = solver.result.point;
    Track extra = noisy;
    extra.pairs.push_back({3, 1});
    extra.z.push_back(geometry_test::project(
        geometry_test::entryCamera(scene.trail, 3, scene.imuToCamera(1)), before));
    extra.v.emplace_back(0, 0);
    extra.hasStereo.push_back(false);
    extra.stereoPoint.emplace_back();
    extra.stereoJacobian.emplace_back();
    extra.stereoCovariance.emplace_back();
    ASSERT_EQ(solver.solve(Method::LINEAR, scene, extra, 0.0, false), 0);
    EXPECT_LT((solver.result.point - before).norm(), 1e-9);

    // Behind: status 2 with the point and derivatives filled.
    const Eigen::Vector3d behind(0.2, 0.1, -3.0);
    Track back = makeTrack(scene, behind, {0, 4, 8}, false);
    EXPECT_EQ(solver.solve(Method::LINEAR, scene, back, 0.0, true), odometry::TRIANGULATION_BEHIND_CAMERA);
    EXPECT_LT((solver.result.point - behind).norm(), 1e-9);
    EXPECT_EQ(solver.result.orientationDerivatives.size(), 3u);
    EXPECT_TRUE(solver.result.orientationDerivatives[2].allFinite());
}

// ------------------------------------------------------------------ dispatch and shared rules

TEST(TrackTriangulationTest, DispatchFollowsTheConfiguration) {
    Scene scene(true);
    Solver solver(scene);
    Track track = makeTrack(scene, kPoint, {0, 3, 6}, true);
    attachStereo(track, scene, kPoint, true);
    odometry::VioParameters &p = scene.trail.parameters.odometry;
    std::vector<CameraPoseRecord> records;
    odometry::computeCameraPoses(*scene.trail.ekf, scene.rig.frames(), track.pairs, records);
    for (std::size_t k = 0; k < records.size(); ++k) {
        records[k].hasStereoPoint = true;
        records[k].stereoPoint = track.stereoPoint[k];
        records[k].stereoPointCovariance = track.stereoCovariance[k];
    }
    const auto run = [&](bool stereo, Recorder &recorder) {
        odometry::TriangulationInput input{track.pairs, track.z, track.v, records, 1, stereo, true, true};
        return odometry::triangulateTrack(solver.workspace, input, solver.result, &recorder);
    };
    struct Case {
        bool stereoFlag, useStereo, useLinear;
        // What ran: intermediate points per stereo pair (3), per
        // Gauss-Newton guess and iteration (at least 2), none for linear.
        const char *method;
    };
    const Case cases[] = {
        {true, true, false, "stereo"}, {true, true, true, "stereo"}, {true, false, false, "gaussNewton"},
        {true, false, true, "linear"}, {false, true, false, "gaussNewton"}, {false, true, true, "linear"},
    };
    for (const Case &c : cases) {
        p.useStereoTriangulation = c.useStereo;
        p.useLinearTriangulation = c.useLinear;
        Recorder recorder;
        EXPECT_EQ(run(c.stereoFlag, recorder), 0);
        const std::string method = c.method;
        if (method == "stereo") {
            EXPECT_EQ(recorder.intermediate.size(), 3u);
        } else if (method == "linear") {
            EXPECT_TRUE(recorder.intermediate.empty());
        } else {
            EXPECT_GE(recorder.intermediate.size(), 2u);
        }
        EXPECT_EQ(recorder.triangulated.size(), 1u);
    }

    // The dispatcher reports the linear method's point whatever the status.
    const Eigen::Vector3d behind(0.2, 0.1, -3.0);
    track = makeTrack(scene, behind, {0, 4, 8}, false);
    odometry::computeCameraPoses(*scene.trail.ekf, scene.rig.frames(), track.pairs, records);
    Recorder recorder;
    EXPECT_EQ(run(false, recorder), odometry::TRIANGULATION_BEHIND_CAMERA);
    ASSERT_EQ(recorder.triangulated.size(), 1u);
    EXPECT_LT((recorder.triangulated[0].cast<double>() - behind).norm(), 1e-5);
}

TEST(TrackTriangulationTest, CheiralityAndInverseDepth) {
    CameraPoseRecord a, b;
    b.worldToCamera = geometry_test::axisAngle({0, 1, 0}, 0.5);
    b.cameraCentre = Eigen::Vector3d(1, 0, 0);
    const std::vector<CameraPoseRecord> records = {a, b};
    EXPECT_FALSE(odometry::isBehindAnyCamera(Eigen::Vector3d(0, 0, 1), {}));
    EXPECT_FALSE(odometry::isBehindAnyCamera(Eigen::Vector3d(0.5, 0, 2), records));
    // Depth exactly zero in the first camera, positive in the second.
    EXPECT_FALSE(odometry::isBehindAnyCamera(Eigen::Vector3d(-2, 0, 0), records));
    EXPECT_TRUE(odometry::isBehindAnyCamera(Eigen::Vector3d(-2, 0, -1e-12), records));
    EXPECT_TRUE(odometry::isBehindAnyCamera(Eigen::Vector3d(5, 0, 0.5), records));

    const Eigen::Vector3d X = odometry::inverseDepthToWorld(Eigen::Vector3d(0.1, -0.2, 0.25), b);
    EXPECT_TRUE((b.worldToCamera * (X - b.cameraCentre)).isApprox(Eigen::Vector3d(0.4, -0.8, 4.0)));
}

// Degenerate tracks never give success with a point or derivative that is
// not finite; the ones with no information at all give status 3.
TEST(TrackTriangulationTest, DegenerateInputs) {
    Scene scene(true);
    Solver solver(scene);
    const auto check = [&](Method method, const Track &track, const char *what, bool expectNoInformation) {
        for (const bool derivatives : {false, true}) {
            solver.result = TriangulationResult();
            const int status = solver.solve(method, scene, track, 0.0, derivatives);
            SCOPED_TRACE(std::string(methodName(method)) + " " + what);
            if (expectNoInformation) {
                EXPECT_EQ(status, odometry::TRIANGULATION_NO_INFORMATION);
            } else {
                EXPECT_NE(status, odometry::TRIANGULATION_SUCCESS);
            }
            if (status == 0) {
                EXPECT_TRUE(solver.result.point.allFinite());
                for (const auto &d : solver.result.positionDerivatives) EXPECT_TRUE(d.allFinite());
                for (const auto &d : solver.result.orientationDerivatives) EXPECT_TRUE(d.allFinite());
                EXPECT_TRUE(solver.result.timeShiftDerivative.allFinite());
            }
        }
    };

    // One observation, and lists of different lengths.
    Track single = makeTrack(scene, kPoint, {2}, false);
    Track uneven = makeTrack(scene, kPoint, {0, 2, 4}, false);
    uneven.v.pop_back();
    for (const Method m : {Method::STEREO, Method::GAUSS_NEWTON, Method::LINEAR}) {
        check(m, single, "single observation", true);
        check(m, uneven, "uneven lists", true);
    }

    // Every ray parallel: observations of a point at infinity along one
    // direction from different centres.
    Track parallel = makeTrack(scene, kPoint, {0, 2, 4, 6}, false);
    odometry::computeCameraPoses(*scene.trail.ekf, scene.rig.frames(), parallel.pairs, solver.records);
    const Eigen::Vector3d direction = Eigen::Vector3d(0.1, -0.05, 1.0).normalized();
    for (std::size_t k = 0; k < parallel.pairs.size(); ++k) {
        const Eigen::Vector3d d = solver.records[k].worldToCamera * direction;
        parallel.z[k] = d.head<2>() / d.z();
    }
    check(Method::LINEAR, parallel, "parallel rays", true);
    check(Method::GAUSS_NEWTON, parallel, "parallel rays", false);

    // Every view from one centre: a trail that stood still.
    Scene still(false);
    for (int e = 0; e <= kTrail; ++e) {
        still.trail.setPose(e - 1, Eigen::Vector3d(0.1, 0.2, 0.3), geometry_test::quaternion({0, 1, 0}, 0.05 * e));
    }
    Solver stillSolver(still);
    Track rotation = makeTrack(still, kPoint, {0, 3, 6}, false);
    for (const Method m : {Method::GAUSS_NEWTON, Method::LINEAR}) {
        for (const bool derivatives : {false, true}) {
            const int status = stillSolver.solve(m, still, rotation, 0.0, derivatives);
            SCOPED_TRACE(methodName(m));
            EXPECT_NE(status, odometry::TRIANGULATION_SUCCESS);
        }
    }

    // A singular stereo covariance.
    Track stereo = makeTrack(scene, kPoint, {0, 3}, true);
    attachStereo(stereo, scene, kPoint, true);
    for (Eigen::Matrix3d &C : stereo.stereoCovariance) {
        C = Eigen::Vector3d(1e-3, 2e-3, 1e-4) * Eigen::Vector3d(1e-3, 2e-3, 1e-4).transpose();
    }
    check(Method::STEREO, stereo, "singular covariance", true);
}

} // namespace

} // namespace test_track_triangulation
