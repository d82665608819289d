// The next-generation back end's adapter against hand-made outputs: its
// poses, trail lookups, nearest trail entry and feature points, with the pose
// matrices worked out here with Eigen's quaternions.
#include "codegen/parameters.hpp"
#include "odometry/session/next_gen_vio_adapter.hpp"
#include "odometry/odometry_output.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace test_next_gen_vio_adapter {

namespace {

using Eigen::Matrix4d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using odometry::NextGenVioAdapter;
using odometry::Output;
using odometry::PointFeature;

// Returns the components as (w, x, y, z), the order Output stores its orientations in. AngleAxisd
// expects a unit axis, so the axis is normalized here and callers may pass one of any length, such
// as (0.1, 0.2, 1).
Vector4d unitQuaternion(double angle, const Vector3d &axis) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
    return Vector4d(q.w(), q.x(), q.y(), q.z());
}

// [R(q) | -R(q) p] for a world-to-IMU quaternion (w, x, y, z).
Matrix4d worldToImu(const Vector3d &p, const Vector4d &q) {
    // Eigen's four-number constructor also takes w first, so the components go in unswapped.
    // toRotationMatrix does not normalize, so q must already have unit length, as unitQuaternion
    // guarantees.
    const Eigen::Matrix3d R = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
    Matrix4d T = Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    // With this translation the point p itself maps to R * p - R * p = 0, the origin of the IMU
    // frame.
    T.topRightCorner<3, 1>() = -R * p;
    return T;
}

// Rotation and translation are both far from identity, so a product taken in the wrong order or
// with a missing extrinsic gives a visibly different matrix.
Matrix4d imuToCamera() {
    Matrix4d T = Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Vector3d(1, 2, 0.5).normalized()).toRotationMatrix();
    T.topRightCorner<3, 1>() = Vector3d(0.05, -0.02, 0.1);
    return T;
}

Output::PoseTrailPose trailPose(double t, int frameId, const Vector3d &p, const Vector4d &q) {
    Output::PoseTrailPose pose;
    pose.time = t;
    pose.frameId = frameId;
    pose.position = p;
    pose.orientation = q;
    return pose;
}

// Sets just what the adapter checks need; the remaining fields keep their defaults.
PointFeature feature(int id, const Vector3d &position) {
    PointFeature f;
    f.id = id;
    f.status = 1;
    f.position = position;
    return f;
}

// Tracking at t = 5.25 with a trail at 5.0, 4.5 and 4.0 (ties at 4.75 and
// 4.25 are exact in binary) and point features, one with a negative id and
// one id twice.
Output trackingOutput() {
    Output out;
    // Label 2 is the one the adapter reports as tracking; the cases below switch to 1 or 3 to get
    // an output that is not tracking.
    out.label = 2;
    out.time = 5.25;
    // Kept different from time on purpose of the checks: the current entry answers with time
    // (5.25), while a pose pushed into the trail by setPredictedPose carries poseTime (5.2).
    out.poseTime = 5.2;
    out.frameId = 12;
    out.position = Vector3d(1, 2, 3);
    out.orientation = unitQuaternion(0.4, Vector3d(0.1, 0.2, 1));
    // Newest first: index 0 is the latest past pose, and the trail camera poses are built from it.
    // Each call makes its own list, so a case may alter its output without touching another's.
    out.poseTrail = std::make_shared<Output::PoseTrail>(Output::PoseTrail{
        trailPose(5.0, 11, Vector3d(0.9, 1.9, 3), unitQuaternion(0.35, Vector3d(0.1, 0.2, 1))),
        trailPose(4.5, 10, Vector3d(0.5, 1.5, 3), unitQuaternion(0.2, Vector3d(0, 1, 1))),
        trailPose(4.0, 9, Vector3d(0.1, 1.1, 2.9), unitQuaternion(0.1, Vector3d(1, 0, 1)))});
    // Id 3 comes first at (1, 1, 1) and last at (4, 4, 4), which shows which duplicate a lookup by
    // id returns.
    out.pointFeatures = std::make_shared<Output::PointFeatures>(Output::PointFeatures{
        feature(3, Vector3d(1, 1, 1)), feature(-1, Vector3d(9, 9, 9)), feature(7, Vector3d(2, 0, 5)),
        feature(3, Vector3d(4, 4, 4))});
    return out;
}

// The four lookups share one valid range, from -1 (the current output) to the trail size minus
// one. An index passed here must therefore be below -1 or at least the trail size.
void expectOutOfRange(const NextGenVioAdapter &adapter, int i) {
    SCOPED_TRACE("index " + std::to_string(i));
    EXPECT_THROW(adapter.getTrailPosition(i), std::out_of_range);
    EXPECT_THROW(adapter.getTrailOrientation(i), std::out_of_range);
    EXPECT_THROW(adapter.getTrailTime(i), std::out_of_range);
    EXPECT_THROW(adapter.getFrameId(i), std::out_of_range);
}

// Runs a table of cases, each on an adapter of its own. A case builds its output, the loop at the
// end hands it to updateFromOutput, and the check then compares the adapter's answers with that
// same output.
TEST(NextGenVioAdapterTest, AnswersFromTheNewestOutput) {
    const Matrix4d C = imuToCamera();
    struct Case {
        const char *name;
        // The output handed to updateFromOutput; none for a fresh adapter.
        std::function<std::unique_ptr<Output>()> output;
        // The second argument is the output the adapter was given, or null for the fresh adapter,
        // whose check must not read it.
        std::function<void(NextGenVioAdapter &, const Output *)> check;
    };
    const Case cases[] = {
        {"fresh adapter", [] { return std::unique_ptr<Output>(); },
            [&](NextGenVioAdapter &a, const Output *) {
                EXPECT_FALSE(a.isTracking());
                // The extrinsic C is not applied here: without tracking the answer is exactly the
                // identity, not C times an identity pose.
                EXPECT_EQ(a.getCurrentCameraPose(C), Matrix4d::Identity());
                EXPECT_EQ(a.getPastFrameCount(), 0);
                // Index 0 is returned even when there is no entry 0, as the out-of-range check
                // below shows, so a caller has to look at the trail size before using the result.
                EXPECT_EQ(a.findTrailIndex(3.0), 0);
                // Index -1 is readable without any update and gives the frame id of a default
                // output, which is -1.
                EXPECT_EQ(a.getFrameId(-1), -1);
                expectOutOfRange(a, 0);
                // Recognizable values show that a failed lookup leaves the caller's point as it
                // was.
                Vector3d point(7, 7, 7);
                EXPECT_FALSE(a.getFeaturePoint(3, true, 0, 0, 0, point));
                EXPECT_EQ(point, Vector3d(7, 7, 7));
            }},
        {"not tracking: identity poses, no past frames",
            [] {
                auto out = std::make_unique<Output>(trackingOutput());
                // Pose and trail stay filled in and only the label changes, so the identity
                // matrices and the zero frame count below follow from the label alone.
                out->label = 1;
                return out;
            },
            [&](NextGenVioAdapter &a, const Output *out) {
                EXPECT_FALSE(a.isTracking());
                EXPECT_EQ(a.getCurrentCameraPose(C), Matrix4d::Identity());
                EXPECT_EQ(a.getCurrentCameraMatrix(C), Matrix4d::Identity());
                EXPECT_EQ(a.getTrailCameraPose(C), Matrix4d::Identity());
                EXPECT_EQ(a.getTrailCameraMatrix(C), Matrix4d::Identity());
                EXPECT_EQ(a.getPastFrameCount(), 0);
                // The trail itself is still there to be read.
                EXPECT_EQ(a.getTrailPosition(1), out->getPoseTrailPosition(1));
            }},
        {"tracking: current and trail camera poses",
            [] { return std::make_unique<Output>(trackingOutput()); },
            [&](NextGenVioAdapter &a, const Output *out) {
                EXPECT_TRUE(a.isTracking());
                EXPECT_EQ(a.getPastFrameCount(), 3);
                // World to IMU first, then IMU to camera: the camera pose is the world-to-camera
                // transform. The camera matrix getters return its inverse, camera to world.
                const Matrix4d current = C * worldToImu(out->position, out->orientation);
                const Output::PoseTrailPose &newest = out->poseTrail->front();
                const Matrix4d trail = C * worldToImu(newest.position, newest.orientation);
                // Compared by the norm of the difference, since the adapter may round its products
                // differently from the ones worked out here.
                EXPECT_LT((a.getCurrentCameraPose(C) - current).norm(), 1e-14);
                EXPECT_LT((a.getCurrentCameraMatrix(C) - current.inverse()).norm(), 1e-14);
                EXPECT_LT((a.getTrailCameraPose(C) - trail).norm(), 1e-14);
                EXPECT_LT((a.getTrailCameraMatrix(C) - trail.inverse()).norm(), 1e-14);
            }},
        {"tracking without a trail list: the trail poses are the current one",
            [] {
                auto out = std::make_unique<Output>(trackingOutput());
                out->poseTrail.reset();
                return out;
            },
            [&](NextGenVioAdapter &a, const Output *out) {
                EXPECT_EQ(a.getPastFrameCount(), 0);
                // Exact equality holds because the trail getters fall back to the current pose
                // when there is no entry to use.
                EXPECT_EQ(a.getTrailCameraPose(C), a.getCurrentCameraPose(C));
                EXPECT_EQ(a.getTrailCameraMatrix(C), a.getCurrentCameraMatrix(C));
                // Index -1 reads the output's own pose and so works without a trail list, while
                // index 0 already throws.
                EXPECT_EQ(a.getTrailPosition(-1), out->position);
                expectOutOfRange(a, 0);
                EXPECT_EQ(a.findTrailIndex(4.5), 0);
            }},
        {"trail lookups and their range",
            [] { return std::make_unique<Output>(trackingOutput()); },
            [&](NextGenVioAdapter &a, const Output *out) {
                EXPECT_EQ(a.getTrailPosition(-1), out->position);
                EXPECT_EQ(a.getTrailOrientation(-1), out->orientation);
                // The current entry answers with the output's time, 5.25, and not with its
                // poseTime, 5.2.
                EXPECT_EQ(a.getTrailTime(-1), 5.25);
                EXPECT_EQ(a.getFrameId(-1), 12);
                for (int i = 0; i < 3; ++i) {
                    const Output::PoseTrailPose &pose = (*out->poseTrail)[std::size_t(i)];
                    EXPECT_EQ(a.getTrailPosition(i), pose.position);
                    EXPECT_EQ(a.getTrailOrientation(i), pose.orientation);
                    EXPECT_EQ(a.getTrailTime(i), pose.time);
                    EXPECT_EQ(a.getFrameId(i), pose.frameId);
                }
                // With three entries the valid indices are -1 to 2, so 3 and -2 are the nearest
                // ones outside at either end.
                expectOutOfRange(a, 3);
                expectOutOfRange(a, -2);
            }},
        {"nearest trail entry, the first of a tie",
            [] { return std::make_unique<Output>(trackingOutput()); },
            [&](NextGenVioAdapter &a, const Output *) {
                // The smallest time distance wins: 4.6 is 0.4 from entry 0 and 0.1 from entry 1,
                // giving 1. At 4.75 entries 0 and 1 are both 0.25 away and the lower index is
                // kept. Times beyond either end, 100 and -1, give the end entries.
                const std::pair<double, int> expected[] = {
                    {100.0, 0}, {5.0, 0}, {4.75, 0}, {4.6, 1}, {4.25, 1}, {4.2, 2}, {-1.0, 2}};
                for (const auto &[t, index] : expected) EXPECT_EQ(a.findTrailIndex(t), index) << t;
            }},
        {"an empty trail list",
            [] {
                auto out = std::make_unique<Output>(trackingOutput());
                // A list with no entries has to behave like a missing one, without front() being
                // read.
                out->poseTrail = std::make_shared<Output::PoseTrail>();
                return out;
            },
            [&](NextGenVioAdapter &a, const Output *) {
                EXPECT_EQ(a.findTrailIndex(4.5), 0);
                EXPECT_EQ(a.getPastFrameCount(), 0);
                EXPECT_EQ(a.getTrailCameraPose(C), a.getCurrentCameraPose(C));
                expectOutOfRange(a, 0);
            }},
        {"feature points by id, negative ids never stored",
            [] { return std::make_unique<Output>(trackingOutput()); },
            [&](NextGenVioAdapter &a, const Output *) {
                Vector3d point;
                // Triangulation and distance limits play no part.
                ASSERT_TRUE(a.getFeaturePoint(3, false, 1e9, 1e9, 1e-9, point));
                // Of the two features with id 3 the later one in the list is kept.
                EXPECT_EQ(point, Vector3d(4, 4, 4));
                ASSERT_TRUE(a.getFeaturePoint(7, true, 0, 0, 0, point));
                EXPECT_EQ(point, Vector3d(2, 0, 5));
                point = Vector3d(-5, -5, -5);
                // The output does contain a feature with id -1, at (9, 9, 9), yet looking it up
                // fails just as for id 8, which is not in the list.
                EXPECT_FALSE(a.getFeaturePoint(-1, true, 0, 0, 0, point));
                EXPECT_FALSE(a.getFeaturePoint(8, true, 0, 0, 0, point));
                EXPECT_EQ(point, Vector3d(-5, -5, -5));
            }},
        {"setPredictedPose: the former pose becomes the only trail entry",
            [] { return std::make_unique<Output>(trackingOutput()); },
            [&](NextGenVioAdapter &a, const Output *out) {
                const Vector3d predicted(1.5, 2.5, 3.1);
                const Vector4d predictedOrientation = unitQuaternion(0.45, Vector3d(0.1, 0.2, 1));
                // The prediction takes over index -1 and the pose it replaces moves to index 0;
                // the three trail entries of the output are no longer visible through the adapter.
                a.setPredictedPose(5.3, predicted, predictedOrientation);
                EXPECT_EQ(a.getTrailPosition(-1), predicted);
                EXPECT_EQ(a.getTrailOrientation(-1), predictedOrientation);
                EXPECT_EQ(a.getTrailTime(-1), 5.3);
                EXPECT_EQ(a.getPastFrameCount(), 1);
                EXPECT_EQ(a.getTrailPosition(0), out->position);
                EXPECT_EQ(a.getTrailOrientation(0), out->orientation);
                // The former pose is stamped with the output's poseTime, 5.2, although index -1
                // answered 5.25 for it before the prediction.
                EXPECT_EQ(a.getTrailTime(0), out->poseTime);
                EXPECT_EQ(a.getFrameId(0), out->frameId);
                expectOutOfRange(a, 1);
                // The trail camera pose now comes from the pose the output held as current, not
                // from its trail entry at 5.0.
                const Matrix4d former = C * worldToImu(out->position, out->orientation);
                EXPECT_LT((a.getTrailCameraPose(C) - former).norm(), 1e-14);
                // The output's own trail list, shared with its maker, is left
                // alone.
                EXPECT_EQ(out->poseTrail->size(), 3u);
                EXPECT_EQ(out->poseTrail->front().time, 5.0);
                // A second prediction keeps one entry: the first prediction.
                a.setPredictedPose(5.35, Vector3d(2, 3, 3.2), predictedOrientation);
                EXPECT_EQ(a.getPastFrameCount(), 1);
                EXPECT_EQ(a.getTrailPosition(0), predicted);
                // The position in the entry is now the first prediction's, but its time is still
                // the output's 5.2, not the 5.3 passed with that prediction.
                EXPECT_EQ(a.getTrailTime(0), out->poseTime);
            }},
        {"updateFromOutput replaces the output and the points",
            [] { return std::make_unique<Output>(trackingOutput()); },
            [&](NextGenVioAdapter &a, const Output *) {
                Output next;
                // Label 3 does not count as tracking either, so isTracking turns from true to
                // false with this update.
                next.label = 3;
                next.time = 6.0;
                next.position = Vector3d(-1, 0, 0);
                next.pointFeatures = std::make_shared<Output::PointFeatures>(
                    Output::PointFeatures{feature(9, Vector3d(0, 0, 9))});
                a.updateFromOutput(next);
                EXPECT_FALSE(a.isTracking());
                EXPECT_EQ(a.getTrailTime(-1), 6.0);
                EXPECT_EQ(a.getTrailPosition(-1), Vector3d(-1, 0, 0));
                Vector3d point;
                // The new list replaces the old points instead of being merged with them, so id 3
                // is gone although the new output never mentions it.
                EXPECT_FALSE(a.getFeaturePoint(3, true, 0, 0, 0, point));
                ASSERT_TRUE(a.getFeaturePoint(9, true, 0, 0, 0, point));
                EXPECT_EQ(point, Vector3d(0, 0, 9));
                // An output without a point list leaves no points.
                a.updateFromOutput(Output());
                EXPECT_FALSE(a.getFeaturePoint(9, true, 0, 0, 0, point));
            }},
    };
    const odometry::Parameters parameters;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new adapter for each case keeps predictions and points of one case out of the next;
        // parameters outlives them all.
        std::unique_ptr<NextGenVioAdapter> adapter = NextGenVioAdapter::create(parameters);
        const std::unique_ptr<Output> out = c.output();
        // A null output leaves the adapter untouched, which is the state the first case checks.
        if (out) adapter->updateFromOutput(*out);
        c.check(*adapter, out.get());
    }
}

} // namespace

} // namespace test_next_gen_vio_adapter
