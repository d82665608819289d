// SLAM results fed back into the filter (VisualUpdate::updateStateTracks):
// map points as reprojection measurements (modes 1 and 2), SLAM's key-frame
// poses as trail-pose measurements (modes 5 and 6), and what each does with
// a result that does not fit.
//
// The window: a filter whose trail poses are the truth moved by random
// errors drawn from the filter's own covariance, and a SLAM result made from
// the truth (key-frame poses exact, key points with 0.5 px of noise). The
// references are written out here: the camera model and its Jacobian from
// the test's own rotation formula, the dense textbook Kalman update of the
// filter tests.
#include "codegen/parameters.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/session/slam_handler.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_update.hpp"
#include "support/visual_geometry.hpp"
#include "test_ekf_support.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_slam_feedback {

namespace {

using ekf_test::Estimate;
using geometry_test::RigCameraSpec;
using geometry_test::TrailFilter;
using odometry::SlamFrameMatch;
using slam::Slam;

constexpr int kTrailLength = 8;
constexpr double kFocal = 400;
// Errors of the filter's trail poses: position (m) and rotation (rad).
constexpr double kPositionStd = 0.05;
constexpr double kAngleStd = 0.01;
// Noise of SLAM's key points, pixels.
constexpr double kKeyPointStd = 0.5;

// The camera sits off the IMU, turned, so that every conversion between
// camera and IMU poses shows.
RigCameraSpec offsetCamera() {
    RigCameraSpec spec;
    spec.focalLength = kFocal;
    spec.imuToCamera = geometry_test::transform(
        geometry_test::axisAngle(Eigen::Vector3d(0.3, -1.0, 0.2), 0.1), Eigen::Vector3d(0.05, -0.02, 0.03));
    return spec;
}

// [R t] of world-to-IMU q at p: the IMU-to-world transform.
Eigen::Matrix4d imuToWorld(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    return geometry_test::transform(ekf_test::rotation(q).transpose(), p);
}

// World-to-IMU (w, x, y, z) of an IMU-to-world transform, w >= 0.
Eigen::Vector4d orientationOf(const Eigen::Matrix4d &imuToWorldTransform) {
    const Eigen::Quaterniond q(Eigen::Matrix3d(imuToWorldTransform.topLeftCorner<3, 3>().transpose()));
    Eigen::Vector4d v(q.w(), q.x(), q.y(), q.z());
    return v(0) < 0 ? Eigen::Vector4d(-v) : v;
}

// q or -q, whichever is nearer `estimate`.
Eigen::Vector4d signedLike(const Eigen::Vector4d &q, const Eigen::Vector4d &estimate) {
    return (q + estimate).squaredNorm() > (estimate - q).squaredNorm() ? q : Eigen::Vector4d(-q);
}

// dR/dq_k of the quadratic rotation formula, k = w, x, y, z.
std::array<Eigen::Matrix3d, 4> rotationDerivatives(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    std::array<Eigen::Matrix3d, 4> d;
    d[0] << w, -z, y, z, w, -x, -y, x, w;
    d[1] << x, y, z, y, -x, -w, z, w, -x;
    d[2] << -y, x, w, x, y, z, -w, z, -y;
    d[3] << -z, -w, x, w, -z, y, x, y, z;
    for (Eigen::Matrix3d &m : d) m *= 2.0;
    return d;
}

// Rotation angle between two unit quaternions (either sign).
double angleBetween(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return 2.0 * std::acos(std::min(1.0, std::abs(a.dot(b))));
}

// Window entries that are SLAM key frames, newest first.
const std::vector<int> kKeyFrameEntries = {1, 2, 4, 6, 8};

struct FeedbackWindow {
    explicit FeedbackWindow(unsigned seed, const std::function<void(odometry::Parameters &)> &configure = {},
        int extraVectors = 0)
        : trail(kTrailLength, false, extraVectors), rng(seed) {
        if (configure) configure(trail.parameters);
        rig = std::make_unique<geometry_test::CameraRig>(std::vector<RigCameraSpec>{offsetCamera()}, trail.parameters);
        store = std::make_unique<odometry::TrackStore>(trail.parameters);
        for (int k = 0; k <= kTrailLength; ++k) store->addFrame(k, 0.1 * k);
        geometry_test::fillLookingTrail(trail);
        for (int e = 0; e <= kTrailLength; ++e) {
            truePositions.push_back(trail.position(e));
            trueOrientations.push_back(trail.orientation(e));
        }
        makeResult();
        perturb();
    }

    odometry::EKF &ekf() { return *trail.ekf; }
    odometry::Parameters &parameters() { return trail.parameters; }
    const Eigen::Matrix4d &imuToCamera() const { return rig->spec(0).imuToCamera; }

    // World-to-camera of entry e at the pose (p, q).
    Eigen::Matrix4d worldToCamera(const Eigen::Vector3d &p, const Eigen::Vector4d &q) const {
        return imuToCamera() * imuToWorld(p, q).inverse();
    }

    // SLAM's map is the true world; its key frames the true poses.
    void makeResult() {
        result.state = true;
        for (std::size_t k = 0; k < kKeyFrameEntries.size(); ++k) {
            const int e = kKeyFrameEntries[k];
            Slam::Result::KeyFrame keyFrame;
            keyFrame.frameId = kTrailLength - e;
            keyFrame.pose = worldToCamera(truePositions[std::size_t(e)], trueOrientations[std::size_t(e)]);
            result.keyFrames.push_back(keyFrame);
            matches.push_back({e, k, keyFrame.frameId});
        }
        // Points 3 to 6 m ahead of the newest camera, each seen in every key
        // frame where it falls in the picture.
        std::uniform_real_distribution<double> depth(3.0, 6.0), side(-0.4, 0.4);
        std::normal_distribution<double> pixelNoise(0.0, kKeyPointStd / kFocal);
        const Eigen::Matrix4d cameraToWorld = worldToCamera(truePositions[0], trueOrientations[0]).inverse();
        while (result.mapPoints.size() < 40) {
            const Eigen::Vector3d ray = Eigen::Vector3d(side(rng), side(rng), 1.0).normalized();
            const Eigen::Vector3d X = (cameraToWorld * (depth(rng) * ray).homogeneous()).head<3>();
            Slam::Result::MapPoint point;
            point.id = int(result.mapPoints.size());
            point.trackId = -1;
            point.position = X;
            for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
                Slam::Result::KeyFrame &keyFrame = result.keyFrames[k];
                const Eigen::Vector3d inCamera = (keyFrame.pose * X.homogeneous()).head<3>();
                const Eigen::Vector2d n = inCamera.head<2>() / inCamera.z();
                if (inCamera.z() <= 0 || n.cwiseAbs().maxCoeff() > 0.7) continue;
                point.observations.emplace_back(k, keyFrame.observations.size());
                keyFrame.observations.push_back({result.mapPoints.size(), float(n.x() + pixelNoise(rng)),
                    float(n.y() + pixelNoise(rng))});
            }
            result.mapPoints.push_back(point);
        }
    }

    // Trail poses moved by errors drawn from the covariance given to the
    // filter: position std kPositionStd, rotation std kAngleStd (half that
    // on each quaternion component); the rest of the state is left alone.
    void perturb() {
        const double s = parameters().odometry.covarianceScale * parameters().odometry.covarianceScale;
        const odometry::EkfStateLayout &layout = ekf().getStateLayout();
        const int n = ekf().getStateSize();
        Eigen::MatrixXd P = 1e-4 * s * Eigen::MatrixXd::Identity(n, n);
        std::normal_distribution<double> normal;
        for (int e = 0; e <= kTrailLength; ++e) {
            const int i = e - 1;
            const Eigen::Vector3d dp(normal(rng), normal(rng), normal(rng));
            const Eigen::Vector3d turnNoise(normal(rng), normal(rng), normal(rng));
            const Eigen::Vector3d rotationVector = kAngleStd * turnNoise;
            const Eigen::Quaterniond turn(Eigen::AngleAxisd(rotationVector.norm(), rotationVector.normalized()));
            const Eigen::Vector4d delta(turn.w(), turn.x(), turn.y(), turn.z());
            trail.setPose(i, truePositions[std::size_t(e)] + kPositionStd * dp,
                ekf_test::hamilton(trueOrientations[std::size_t(e)], delta));
            P.block<3, 3>(layout.trailPositionIndex(i), layout.trailPositionIndex(i)) =
                kPositionStd * kPositionStd * s * Eigen::Matrix3d::Identity();
            P.block<4, 4>(layout.trailOrientationIndex(i), layout.trailOrientationIndex(i)) =
                0.25 * kAngleStd * kAngleStd * s * Eigen::Matrix4d::Identity();
        }
        ekf().setCovariance(P);
    }

    // Squared errors of the key frames' poses: position, and rotation at a
    // lever of 4 m (the depth of the scene).
    double poseError() const {
        double sum = 0;
        for (int e : kKeyFrameEntries) {
            sum += (trail.position(e) - truePositions[std::size_t(e)]).squaredNorm();
            const double angle = angleBetween(trail.orientation(e), trueOrientations[std::size_t(e)]);
            sum += 16.0 * angle * angle;
        }
        return sum;
    }

    // SLAM's map in a frame of its own: the world moved by d (as a loaded
    // map can be), the key points unchanged.
    void moveMap(const Eigen::Vector3d &d) {
        mapOffset += d;
        for (Slam::Result::MapPoint &point : result.mapPoints) point.position += d;
        for (Slam::Result::KeyFrame &keyFrame : result.keyFrames) {
            keyFrame.pose = keyFrame.pose * geometry_test::transform(Eigen::Matrix3d::Identity(), -d);
        }
    }

    odometry::VisualUpdate &update() {
        if (!visualUpdate) visualUpdate = odometry::VisualUpdate::create(parameters());
        return *visualUpdate;
    }

    void feed() { update().updateStateTracks(ekf(), *store, rig->frames(), result, matches); }

    Estimate estimate() { return {ekf().getState(), ekf().getCovariance()}; }

    TrailFilter trail;
    std::mt19937 rng;
    std::unique_ptr<geometry_test::CameraRig> rig;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    std::vector<Eigen::Vector3d> truePositions;
    std::vector<Eigen::Vector4d> trueOrientations;
    Slam::Result result;
    std::vector<SlamFrameMatch> matches;
    Eigen::Vector3d mapOffset = Eigen::Vector3d::Zero();
};

void feedbackMode(odometry::Parameters &p, int mode) {
    p.slam.slamFeedback = true;
    p.slam.slamFeedbackMode = mode;
}

// Every orientation renormalised with its covariance carried along, as the
// filter does after an update.
void normalizeAll(Estimate &e, const odometry::EkfStateLayout &layout) {
    for (int i = -1; i < int(layout.trailLength()); ++i) ekf_test::normalizeAt(e.x, e.P, layout.trailOrientationIndex(i));
}

// ---------------------------------------------------------------- map points

// Rows of one known point X measured in window entries `entries` (camera 0)
// at the filter's present state: predicted normalized coordinates and the
// full-width Jacobian by the pose columns, of the model
// y = M (X - c), M = Ric R(q), c = p - M^T t.
void pointRows(FeedbackWindow &w, const Eigen::Vector3d &X, const std::vector<int> &entries, Eigen::VectorXd &h,
    Eigen::MatrixXd &H) {
    const odometry::EkfStateLayout &layout = w.ekf().getStateLayout();
    const Eigen::Matrix3d Ric = w.imuToCamera().topLeftCorner<3, 3>();
    const Eigen::Vector3d t = w.imuToCamera().block<3, 1>(0, 3);
    h.resize(2 * Eigen::Index(entries.size()));
    H = Eigen::MatrixXd::Zero(h.size(), w.ekf().getStateSize());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const int e = entries[k];
        const Eigen::Vector3d p = w.trail.position(e);
        const Eigen::Vector4d q = w.trail.orientation(e);
        const Eigen::Matrix3d M = Ric * ekf_test::rotation(q);
        const Eigen::Vector3d c = p - M.transpose() * t;
        const Eigen::Vector3d y = M * (X - c);
        Eigen::Matrix<double, 2, 3> J;
        J << 1 / y.z(), 0, -y.x() / (y.z() * y.z()), 0, 1 / y.z(), -y.y() / (y.z() * y.z());
        const Eigen::Index row = 2 * Eigen::Index(k);
        h.segment<2>(row) = y.head<2>() / y.z();
        H.block<2, 3>(row, layout.trailPositionIndex(e - 1)) = -J * M;
        const std::array<Eigen::Matrix3d, 4> dR = rotationDerivatives(q);
        for (int j = 0; j < 4; ++j) {
            const Eigen::Matrix3d dM = Ric * dR[std::size_t(j)];
            // Through M and through the centre's M^T t.
            H.block<2, 1>(row, layout.trailOrientationIndex(e - 1) + j) =
                J * (dM * (X - c) + M * dM.transpose() * t);
        }
    }
}

TEST(SlamFeedback, OneMapPointUpdateIsTheTextbookUpdateOfItsProjections) {
    struct Case {
        const char *name;
        int mode;
    };
    for (const Case &c : {Case{"mode 1: projected by the key-frame poses", 1},
             Case{"mode 2: the observing key points", 2}}) {
        SCOPED_TRACE(c.name);
        FeedbackWindow w(11, [&](odometry::Parameters &p) {
            feedbackMode(p, c.mode);
            p.slam.slamFeedbackIterations = 1;
            // A gate that every point passes: the shuffle's first point is
            // the one applied.
            p.slam.slamFeedbackPixelStd = 1e6f;
        });
        // The shuffle is the tracks' one over the points; the test draws the
        // first of it with its own generator of the same seed.
        std::mt19937 generator(static_cast<std::uint32_t>(w.parameters().odometry.randomSeed));
        std::vector<std::size_t> order(w.result.mapPoints.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        for (std::size_t m = order.size(); m >= 2; --m) std::swap(order[m - 1], order[generator() % m]);
        const Slam::Result::MapPoint &point = w.result.mapPoints[order.front()];

        std::vector<int> entries;
        Eigen::VectorXd z;
        if (c.mode == 1) {
            for (std::size_t k = 0; k < kKeyFrameEntries.size(); ++k) {
                entries.push_back(kKeyFrameEntries[k]);
                const Eigen::Vector3d y = (w.result.keyFrames[k].pose * point.position.homogeneous()).head<3>();
                z.conservativeResize(z.size() + 2);
                z.tail<2>() = y.head<2>() / y.z();
            }
        } else {
            for (const auto &[keyFrame, keyPoint] : point.observations) {
                entries.push_back(kKeyFrameEntries[keyFrame]);
                const auto &o = w.result.keyFrames[keyFrame].observations[keyPoint];
                z.conservativeResize(z.size() + 2);
                z.tail<2>() = Eigen::Vector2d(o.x, o.y);
            }
        }
        ASSERT_GE(entries.size(), 2u);
        Eigen::VectorXd h;
        Eigen::MatrixXd H;
        pointRows(w, point.position, entries, h, H);
        const double s = w.parameters().odometry.covarianceScale * w.parameters().odometry.covarianceScale;
        const double noiseStd = w.parameters().slam.slamFeedbackPixelLimit / kFocal;
        Estimate expected = ekf_test::textbookUpdate(w.estimate(), z - h, H,
            noiseStd * noiseStd * s * Eigen::MatrixXd::Identity(h.size(), h.size()), false);
        normalizeAll(expected, w.ekf().getStateLayout());

        w.feed();
        EXPECT_LT(ekf_test::relativeError(w.ekf().getState(), expected.x), 1e-9);
        EXPECT_LT(ekf_test::relativeError(w.ekf().getCovariance(), expected.P), 1e-9);
    }
}

TEST(SlamFeedback, MapPointsFromObservingKeyPointsLowerThePoseError) {
    int lowered = 0;
    for (unsigned seed = 1; seed <= 50; ++seed) {
        FeedbackWindow w(seed, [](odometry::Parameters &p) { feedbackMode(p, 2); });
        const double before = w.poseError();
        w.feed();
        if (w.poseError() < before) ++lowered;
    }
    EXPECT_GE(lowered, 45);
}

TEST(SlamFeedback, PointsOfOdometryTracksAreLeftToTheTracksInMode2) {
    FeedbackWindow w(3, [](odometry::Parameters &p) { feedbackMode(p, 2); });
    for (Slam::Result::MapPoint &point : w.result.mapPoints) point.trackId = 5;
    const Eigen::VectorXd before = w.ekf().getState();
    // No point is used, so the filter is re-anchored on the first match: its
    // pose becomes SLAM's, the rest of the trail moves rigidly with it.
    w.feed();
    EXPECT_LT((w.trail.position(1) - w.truePositions[1]).norm(), 1e-9);
    EXPECT_NE(w.ekf().getState(), before);
}

// ---------------------------------------------------------------- poses

struct PoseCase {
    const char *name;
    bool relativePoses;
    bool absoluteUpdate;
};

// SLAM's key-frame poses as IMU poses, oldest first: the truth, or with
// relative poses the filter's pose of the oldest followed by the true motion.
std::vector<odometry::TrailPoseMeasurement> expectedMeasurements(FeedbackWindow &w, bool relative,
    const std::vector<int> &entries) {
    std::vector<odometry::TrailPoseMeasurement> out;
    Eigen::Matrix4d previousTruth = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    for (std::size_t k = entries.size(); k-- > 0;) {
        const int e = entries[k];
        const Eigen::Matrix4d truth = imuToWorld(w.truePositions[std::size_t(e)], w.trueOrientations[std::size_t(e)]);
        if (!relative) {
            pose = truth;
        } else if (k + 1 == entries.size()) {
            pose = imuToWorld(w.trail.position(e), w.trail.orientation(e));
        } else {
            pose = pose * previousTruth.inverse() * truth;
        }
        previousTruth = truth;
        odometry::TrailPoseMeasurement m;
        m.position = pose.block<3, 1>(0, 3);
        m.orientation = signedLike(orientationOf(pose), w.trail.orientation(e));
        m.trailIndex = e - 1;
        out.push_back(m);
    }
    return out;
}

TEST(SlamFeedback, KeyFramePosesAreTheTextbookUpdateOfTheTrailPoses) {
    const PoseCase cases[] = {
        {"absolute poses, absolute update", false, true},
        {"absolute poses, differences", false, false},
        {"relative poses, absolute update", true, true},
        {"relative poses, differences", true, false},
    };
    for (const PoseCase &c : cases) {
        SCOPED_TRACE(c.name);
        FeedbackWindow w(21, [&](odometry::Parameters &p) {
            feedbackMode(p, 5);
            p.slam.slamRelativePoses = c.relativePoses;
            p.slam.slamAbsolutePoseUpdate = c.absoluteUpdate;
        });
        const odometry::EkfStateLayout &layout = w.ekf().getStateLayout();
        const std::vector<odometry::TrailPoseMeasurement> measured =
            expectedMeasurements(w, c.relativePoses, kKeyFrameEntries);
        const int n = w.ekf().getStateSize();
        const int poses = int(measured.size());
        const int rows = 7 * (c.absoluteUpdate ? poses : poses - 1);
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, n);
        Eigen::VectorXd z(rows);
        for (int k = 0; k < (c.absoluteUpdate ? poses : poses - 1); ++k) {
            const odometry::TrailPoseMeasurement &b = measured[std::size_t(c.absoluteUpdate ? k : k + 1)];
            H.block<3, 3>(7 * k, layout.trailPositionIndex(b.trailIndex)) = Eigen::Matrix3d::Identity();
            H.block<4, 4>(7 * k + 3, layout.trailOrientationIndex(b.trailIndex)) = Eigen::Matrix4d::Identity();
            z.segment<3>(7 * k) = b.position;
            z.segment<4>(7 * k + 3) = b.orientation;
            if (!c.absoluteUpdate) {
                const odometry::TrailPoseMeasurement &a = measured[std::size_t(k)];
                H.block<3, 3>(7 * k, layout.trailPositionIndex(a.trailIndex)) = -Eigen::Matrix3d::Identity();
                H.block<4, 4>(7 * k + 3, layout.trailOrientationIndex(a.trailIndex)) = -Eigen::Matrix4d::Identity();
                z.segment<3>(7 * k) -= a.position;
                z.segment<4>(7 * k + 3) -= a.orientation;
            }
        }
        const double s = w.parameters().odometry.covarianceScale * w.parameters().odometry.covarianceScale;
        const double variance = w.parameters().slam.slamFeedbackPoseNoise;
        const Estimate prior = w.estimate();
        Estimate expected = ekf_test::textbookUpdate(
            prior, z - H * prior.x, H, variance * s * Eigen::MatrixXd::Identity(rows, rows), false);
        normalizeAll(expected, layout);

        const double before = w.poseError();
        w.feed();
        EXPECT_LT(ekf_test::relativeError(w.ekf().getState(), expected.x), 1e-9);
        EXPECT_LT(ekf_test::relativeError(w.ekf().getCovariance(), expected.P), 1e-9);

        // Toward SLAM's poses, within a few standard deviations of the
        // measurement: absolute poses land on them, differences on SLAM's
        // motion between consecutive key frames.
        const double tolerance = 4.0 * std::sqrt(2.0 * variance);
        for (std::size_t k = 0; k < measured.size(); ++k) {
            const odometry::TrailPoseMeasurement &m = measured[k];
            if (c.absoluteUpdate) {
                EXPECT_LT((w.ekf().getTrailPosition(m.trailIndex) - m.position).norm(), tolerance) << k;
            } else if (k > 0) {
                const odometry::TrailPoseMeasurement &a = measured[k - 1];
                const Eigen::Vector3d moved =
                    w.ekf().getTrailPosition(m.trailIndex) - w.ekf().getTrailPosition(a.trailIndex);
                EXPECT_LT((moved - (m.position - a.position)).norm(), tolerance) << k;
            }
        }
        // The positions land on the truth; the orientations come most of the
        // way (their prior is about as tight as the measurement).
        if (!c.relativePoses && c.absoluteUpdate) {
            EXPECT_LT(w.poseError(), 0.25 * before);
        }
    }
}

// ---------------------------------------------------------------- cases

struct Observer : odometry::DebugObserver {
    void beginSlamPoses() override { calls.push_back("begin"); }
    void publishSlamPose(const std::array<float, 16> &m) override {
        calls.push_back("pose");
        poses.push_back(m);
    }
    std::vector<std::string> calls;
    std::vector<std::array<float, 16>> poses;
};

TEST(SlamFeedback, TheObserverSeesEachFedPoseAsACameraPose) {
    FeedbackWindow w(5, [](odometry::Parameters &p) {
        feedbackMode(p, 5);
        p.slam.slamRelativePoses = false;
    });
    Observer observer;
    w.update().setDebugAPI(&observer);
    w.feed();
    ASSERT_EQ(observer.calls, (std::vector<std::string>{"begin", "pose", "pose", "pose", "pose", "pose"}));
    // Oldest first; each the camera-to-world matrix, row-major.
    for (std::size_t k = 0; k < kKeyFrameEntries.size(); ++k) {
        const int e = kKeyFrameEntries[kKeyFrameEntries.size() - 1 - k];
        const Eigen::Matrix4d expected =
            w.worldToCamera(w.truePositions[std::size_t(e)], w.trueOrientations[std::size_t(e)]).inverse();
        for (int r = 0; r < 4; ++r) {
            for (int col = 0; col < 4; ++col) EXPECT_NEAR(observer.poses[k][std::size_t(4 * r + col)], expected(r, col), 1e-5);
        }
    }
}

TEST(SlamFeedback, EdgeCases) {
    struct Case {
        const char *name;
        std::function<void(odometry::Parameters &)> configure;
        // Changes the window before feeding.
        std::function<void(FeedbackWindow &)> prepare;
        // Checks after feeding; the state before is given.
        std::function<void(FeedbackWindow &, const Eigen::VectorXd &)> check;
    };
    const auto unchanged = [](FeedbackWindow &w, const Eigen::VectorXd &before) {
        EXPECT_EQ(w.ekf().getState(), before);
    };
    // SLAM's map far off the odometry world: every point fails the gate.
    const auto moveMapFarAway = [](FeedbackWindow &w) { w.moveMap(Eigen::Vector3d(1.5, 0.4, -0.3)); };
    // Entry 1's filter orientation held with the other sign.
    const auto flipEntry1 = [](FeedbackWindow &w) { w.trail.setPose(0, w.trail.position(1), -w.trail.orientation(1)); };
    const auto anchoredOnFirstMatch = [](FeedbackWindow &w, const Eigen::VectorXd &before) {
        // SLAM's pose of entry 1 (in its map), with the sign the filter held.
        EXPECT_LT((w.trail.position(1) - (w.truePositions[1] + w.mapOffset)).norm(), 1e-9);
        const Eigen::Vector4d q = w.trail.orientation(1);
        EXPECT_LT((q + w.trueOrientations[1]).norm(), 1e-9) << q.transpose();
        // The rest of the trail moved with it, rigidly.
        const odometry::EkfStateLayout &layout = w.ekf().getStateLayout();
        const Eigen::Vector3d a0 = before.segment<3>(layout.trailPositionIndex(0));
        const Eigen::Vector3d b0 = before.segment<3>(layout.trailPositionIndex(4));
        EXPECT_NEAR((w.trail.position(5) - w.trail.position(1)).norm(), (b0 - a0).norm(), 1e-9);
    };
    const std::vector<Case> cases = {
        {"state false: nothing in any mode", [](odometry::Parameters &p) { feedbackMode(p, 2); },
            [](FeedbackWindow &w) { w.result.state = false; }, unchanged},
        {"state false, mode 5", [](odometry::Parameters &p) { feedbackMode(p, 5); },
            [](FeedbackWindow &w) { w.result.state = false; }, unchanged},
        {"mode 0", [](odometry::Parameters &p) { feedbackMode(p, 0); }, {}, unchanged},
        {"mode 3 works inside the visual update", [](odometry::Parameters &p) { feedbackMode(p, 3); }, {}, unchanged},
        {"mode 1, every point fails: anchored on the first match",
            [](odometry::Parameters &p) { feedbackMode(p, 1); },
            [&](FeedbackWindow &w) {
                moveMapFarAway(w);
                flipEntry1(w);
            },
            anchoredOnFirstMatch},
        {"mode 2, every point fails: anchored on the first match",
            [](odometry::Parameters &p) { feedbackMode(p, 2); },
            [&](FeedbackWindow &w) {
                moveMapFarAway(w);
                flipEntry1(w);
            },
            anchoredOnFirstMatch},
        {"mode 2, no map points: anchored on the first match", [](odometry::Parameters &p) { feedbackMode(p, 2); },
            [&](FeedbackWindow &w) {
                w.result.mapPoints.clear();
                for (Slam::Result::KeyFrame &keyFrame : w.result.keyFrames) keyFrame.observations.clear();
                flipEntry1(w);
            },
            anchoredOnFirstMatch},
        {"mode 1, a point behind a key frame is no measurement",
            [](odometry::Parameters &p) { feedbackMode(p, 1); },
            [&](FeedbackWindow &w) {
                // Behind the oldest key frame (and in front of the newest),
                // the only point: so nothing is applied and the filter is
                // anchored.
                Slam::Result::MapPoint point = w.result.mapPoints[0];
                const Eigen::Matrix4d cameraToWorld = w.result.keyFrames.back().pose.inverse();
                point.position = (cameraToWorld * Eigen::Vector4d(0, 0, -0.2, 1)).head<3>();
                w.result.mapPoints = {point};
                flipEntry1(w);
            },
            anchoredOnFirstMatch},
        {"mode 2, no matches: nothing to anchor on", [](odometry::Parameters &p) { feedbackMode(p, 2); },
            [&](FeedbackWindow &w) {
                moveMapFarAway(w);
                w.matches.clear();
            },
            unchanged},
        {"mode 5, one match: no pose pair", [](odometry::Parameters &p) { feedbackMode(p, 5); },
            [](FeedbackWindow &w) { w.matches.resize(1); }, unchanged},
        {"mode 6 without slamPairFeedback", [](odometry::Parameters &p) { feedbackMode(p, 6); },
            [](FeedbackWindow &w) { w.result.icpUpdated = true; }, unchanged},
        {"mode 6 without an ICP correction",
            [](odometry::Parameters &p) {
                feedbackMode(p, 6);
                p.slam.slamPairFeedback = true;
            },
            {}, unchanged},
        {"mode 6, a match out of place cancels",
            [](odometry::Parameters &p) {
                feedbackMode(p, 6);
                p.slam.slamPairFeedback = true;
            },
            [](FeedbackWindow &w) {
                w.result.icpUpdated = true;
                // Key frame 1 is not in the window: the second match is
                // key frame 2.
                w.matches.erase(w.matches.begin() + 1);
            },
            unchanged},
        {"mode 6 uses the first two of three matches",
            [](odometry::Parameters &p) {
                feedbackMode(p, 6);
                p.slam.slamPairFeedback = true;
                p.slam.slamRelativePoses = false;
                p.slam.slamAbsolutePoseUpdate = true;
            },
            [](FeedbackWindow &w) {
                w.result.icpUpdated = true;
                w.matches.resize(3);
            },
            [](FeedbackWindow &w, const Eigen::VectorXd &before) {
                const odometry::EkfStateLayout &layout = w.ekf().getStateLayout();
                // Entries 1 and 2 land on SLAM's poses; entry 4 (the third
                // match) is untouched, as the covariance has no cross terms.
                for (int e : {1, 2}) {
                    EXPECT_LT((w.trail.position(e) - w.truePositions[std::size_t(e)]).norm(), 0.02) << e;
                }
                EXPECT_EQ(w.trail.position(4), Eigen::Vector3d(before.segment<3>(layout.trailPositionIndex(3))));
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FeedbackWindow w(9, c.configure);
        if (c.prepare) c.prepare(w);
        const Eigen::VectorXd before = w.ekf().getState();
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(w.feed());
        testing::internal::GetCapturedStderr();
        c.check(w, before);
    }
}

TEST(SlamFeedback, MapPointsAsStateTracks) {
    struct Case {
        const char *name;
        int extraVectors;
        // Track ids of the map points, in order.
        std::vector<int> trackIds;
        // Per slot afterwards: its track, and the map point whose position
        // its extra vector holds (-1: free).
        std::vector<int> slots;
        std::vector<int> points;
    };
    const Case cases[] = {
        {"no extra vectors: nothing set", 0, {3, 4}, {}, {}},
        {"points without a track are skipped", 3, {-1, 3, -1, 4}, {3, 4, -1}, {1, 3, -1}},
        // The slot table does not look for a track that holds a slot.
        {"a track fed twice takes two slots", 3, {3, 3}, {3, 3, -1}, {0, 1, -1}},
        {"stops when no slot is free", 2, {3, 4, 5}, {3, 4}, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FeedbackWindow w(4, [](odometry::Parameters &p) { feedbackMode(p, 4); }, c.extraVectors);
        w.result.mapPoints.clear();
        for (std::size_t k = 0; k < c.trackIds.size(); ++k) {
            w.result.mapPoints.push_back({int(k), c.trackIds[k], Eigen::Vector3d(1.0 + double(k), 2.0, 3.0), {}});
        }
        const Eigen::VectorXd before = w.ekf().getState();
        w.feed();
        const odometry::TrackSlotTable &table = w.store->slotTable();
        ASSERT_EQ(table.size(), c.extraVectors);
        for (int j = 0; j < table.size(); ++j) {
            EXPECT_EQ(table[j], c.slots[std::size_t(j)]) << j;
            const int point = c.points[std::size_t(j)];
            if (point >= 0) {
                EXPECT_EQ(w.ekf().getExtraVector(j), w.result.mapPoints[std::size_t(point)].position) << j;
            }
        }
        if (c.extraVectors == 0) {
            EXPECT_EQ(w.ekf().getState(), before);
        }
    }
}

TEST(SlamFeedback, FeedbackWithoutMapPointUpdatesIsRefusedBeforeAnythingChanges) {
    for (const int mode : {1, 2, 4, 5}) {
        SCOPED_TRACE(mode);
        FeedbackWindow w(2, [&](odometry::Parameters &p) {
            feedbackMode(p, mode);
            p.slam.slamFeedbackIterations = 0;
        });
        const Eigen::VectorXd before = w.ekf().getState();
        try {
            w.feed();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "slamFeedbackIterations must be at least 1 (it is 0)");
        }
        EXPECT_EQ(w.ekf().getState(), before);
    }
}

} // namespace

} // namespace test_slam_feedback
