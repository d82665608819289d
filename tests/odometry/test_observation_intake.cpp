/*
 * Checks how storeFrameObservations turns tracker features into the observations of a TrackStore,
 * using a synthetic stereo rig whose pixels are projected from known 3D points. The Intake fixture
 * owns the parameters, rig, store and outputs; its run stamps entry 0, calls the intake and then
 * advances the trail, so the frame just stored is read at entry 1 and the one before it at entry
 * 2. Features go in by reference and come back changed, since the intake fills in depths and can
 * turn a stereo feature into a one-camera one. The cases set switches in the fixture's parameters
 * before run and compare the stored rays, points, velocities and covariances with values worked
 * out by hand.
 */
#include "codegen/parameters.hpp"
#include "odometry/visual/observation_intake.hpp"
#include "odometry/visual/track_store.hpp"
#include "support/visual_geometry.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <stdexcept>

namespace test_observation_intake {

namespace {

using geometry_test::CameraRig;
using geometry_test::RigCameraSpec;
using odometry::TrackCandidate;
using odometry::TrackObservation;
using tracker::Feature;

constexpr double kFocal = 400;
constexpr int kWidth = 640, kHeight = 480;
constexpr double kBaseline = 0.11;

// The form stereoPoint is stored in: normalized image coordinates followed by 1 / z. The point
// (0.4, -0.3, 3) becomes about (0.133, -0.1, 0.333); z must not be zero.
Eigen::Vector3d inverseDepth(const Eigen::Vector3d &P) {
    return Eigen::Vector3d(P.x() / P.z(), P.y() / P.z(), 1.0 / P.z());
}

// A stereo pair (second camera kBaseline to the right) with optional
// rolling shutters; the IMU frame is the first camera's.
struct Intake {
    explicit Intake(double readout0 = 0, double readout1 = 0) {
        RigCameraSpec first, second;
        first.focalLength = second.focalLength = kFocal;
        // Pixels beyond 60 degrees off the axis are refused.
        first.fieldOfView = second.fieldOfView = 120.0f;
        // Maps first-camera coordinates to the second camera. A camera standing to the right sees
        // points shifted to the left, hence the negative x; the small turn and vertical offset
        // keep the pair from being perfectly aligned.
        second.imuToCamera = geometry_test::transform(geometry_test::axisAngle({0, 1, 0}, 0.01),
            Eigen::Vector3d(-kBaseline, 0.002, 0.0));
        first.rollingShutter.rollTime = readout0;
        second.rollingShutter.rollTime = readout1;
        rig = std::make_unique<CameraRig>(std::vector<RigCameraSpec>{first, second}, parameters);
        store = std::make_unique<odometry::TrackStore>(parameters);
        // run writes to entry 0 before anything else, so one has to exist from the start.
        store->addFrame(0, 0.0);
    }

    // Next frame: the session's order (entry 0 takes the frame's id and
    // time, intake, then the trail advances).
    void run(std::vector<Feature> &features, int id, double time, odometry::FrameVisualization *vis = nullptr) {
        // The intake gets no time argument of its own, so the entry must carry the frame's time
        // before the call; the velocities depend on the difference between entries.
        store->frame(0).id = id;
        store->frame(0).time = time;
        odometry::storeFrameObservations(*store, features, focalLength, candidates, rig->frames(), parameters, vis);
        // Moves the stored frame to entry 1 and frees entry 0 for the next run. If the intake
        // throws, this line is not reached and the trail does not advance.
        store->addFrame(id, time);
    }
    // Entry 1 after run (the frame just stored).
    const TrackObservation &stored(int track) const { return store->frame(1).observations.at(track); }

    // Plain pinhole projection without distortion, with the image centre at (319.5, 239.5): the
    // point (0, 0, 8) lands exactly there in camera 0. Neither the sign of z nor the image bounds
    // are checked.
    Eigen::Vector2d pixel(int camera, const Eigen::Vector3d &P0) const {
        const Eigen::Matrix4d toCamera = rig->spec(camera).imuToCamera;
        const Eigen::Vector3d P = toCamera.topLeftCorner<3, 3>() * P0 + toCamera.block<3, 1>(0, 3);
        return Eigen::Vector2d(kFocal * P.x() / P.z() + 0.5 * (kWidth - 1), kFocal * P.y() / P.z() + 0.5 * (kHeight - 1));
    }
    // A feature seeing P0 (first-camera coordinates) in one or both cameras.
    Feature feature(int id, const Eigen::Vector3d &P0, bool stereo, float depth = -1.0f) const {
        Feature f;
        f.id = id;
        f.cameraIndex = {0, 1};
        // A one-camera feature still has a second camera index and a second pixel; only the status
        // of slot 1 tells the two kinds apart.
        f.status = {tracker::TRACK_VALID, stereo ? tracker::TRACK_VALID : tracker::TRACK_LOST};
        const Eigen::Vector2d p0 = pixel(0, P0), p1 = pixel(1, P0);
        f.point[0] = {float(p0.x()), float(p0.y())};
        f.point[1] = {float(p1.x()), float(p1.y())};
        // A negative depth, the default, stands for a tracker that supplied none, and the intake
        // may then fill it in.
        f.depth = depth;
        return f;
    }
    // Undoes the last step of pixel. Starting from the stored float pixel, not the 3D point, it
    // contains the same rounding as the intake's input and allows tight tolerances.
    static Eigen::Vector2d normalizedOf(const Feature::Point &p) {
        return Eigen::Vector2d((p.x - 0.5 * (kWidth - 1)) / kFocal, (p.y - 0.5 * (kHeight - 1)) / kFocal);
    }

    // Declared ahead of the rig and the store built from it, so it is constructed before them and
    // destroyed after them. Changes made after construction still reach the intake, because run
    // passes it on each call.
    odometry::Parameters parameters;
    std::unique_ptr<CameraRig> rig;
    std::unique_ptr<odometry::TrackStore> store;
    double focalLength = 0;
    std::vector<TrackCandidate> candidates;
};

TEST(ObservationIntakeTest, StoresMonoAndStereoFeatures) {
    Intake intake;
    const Eigen::Vector3d P(0.4, -0.3, 3.0);
    std::vector<Feature> features = {
        intake.feature(1, P, true),
        intake.feature(2, Eigen::Vector3d(-0.5, 0.2, 2.0), false),
        intake.feature(3, Eigen::Vector3d(0.1, 0.1, 5.0), true, 4.5f),
    };
    // Slot 1 lost or failed: one-camera, whatever the secondary index.
    Feature lost = intake.feature(4, P, true);
    lost.status[1] = tracker::TRACK_LOST;
    Feature untracked = intake.feature(5, P, true);
    untracked.status[1] = tracker::TRACK_NO_OBSERVATION;
    features.push_back(lost);
    features.push_back(untracked);
    intake.run(features, 7, 1.0);

    EXPECT_EQ(intake.focalLength, kFocal);
    ASSERT_EQ(intake.candidates.size(), 5u);
    // Candidates follow the order of the feature list, and one-camera features are among them.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(intake.candidates[i].featureIndex, i);

    const TrackObservation &s = intake.stored(1);
    EXPECT_EQ(s.cameraIndex, (std::array<int, 2>{0, 1}));
    EXPECT_TRUE(s.hasStereoPoint);
    EXPECT_LT((s.stereoPoint - inverseDepth(P)).norm(), 1e-6); // pixels are floats
    EXPECT_TRUE(s.camera[0].normalized.isApprox(Intake::normalizedOf(features[0].point[0]), 1e-12));
    // Without a readout time there is nothing to correct, so the corrected and raw rays are
    // identical.
    EXPECT_EQ(s.camera[0].normalized, s.camera[0].rawNormalized);
    // The fraction is the pixel row divided by the image height, so 0 is the top of the image and
    // 0.5 the middle.
    EXPECT_NEAR(s.camera[0].rollingShutterFraction, double(features[0].point[0].y) / kHeight, 1e-12);
    EXPECT_EQ(s.camera[1].pixel, Eigen::Vector2d(features[0].point[1].x, features[0].point[1].y));
    EXPECT_TRUE(s.stereoPointCovariance.isApprox(s.stereoPointJacobian * s.stereoPointJacobian.transpose()));
    // No tracker depth: the stereo point's distance; a given depth stays.
    EXPECT_NEAR(features[0].depth, P.norm(), 1e-4);
    // Depth is the distance along the ray, not z: for P it is sqrt(9.25), about 3.041, where z is
    // 3. The feature that arrived with 4.5 keeps it although its point lies about 5 away.
    EXPECT_EQ(features[2].depth, 4.5f);

    for (int track : {2, 4, 5}) {
        const TrackObservation &m = intake.stored(track);
        // A one-camera observation is marked by index -1, a pixel of (-1, -1) and an inverse depth
        // of 0, so readers must check hasStereoPoint before dividing by it.
        EXPECT_EQ(m.cameraIndex[1], -1) << track;
        EXPECT_FALSE(m.hasStereoPoint);
        EXPECT_EQ(m.camera[1].pixel, Eigen::Vector2d(-1, -1));
        EXPECT_EQ(m.stereoPoint(2), 0.0);
    }
}

TEST(ObservationIntakeTest, DropsFeaturesThatCannotBeMappedOrTriangulated) {
    Intake intake;
    const Eigen::Vector3d P(0.2, 0.1, 3.0);
    Feature outside = intake.feature(1, P, false);
    // The normalized x is (-5000 - 319.5) / 400, about -13.3, a ray some 86 degrees off the axis
    // and so past the 60 degree limit.
    outside.point[0] = {-5000.0f, 20.0f};
    // Second-camera pixel to the right of the first one's: the rays meet
    // behind the cameras.
    Feature behind = intake.feature(2, P, true);
    // The 0.01 rad turn between the cameras moves a very distant point by only about 4 pixels, so
    // 30 pixels to the right cannot belong to a point in front of them.
    behind.point[1].x = behind.point[0].x + 30.0f;
    std::vector<Feature> features = {outside, behind, intake.feature(3, P, true)};
    intake.run(features, 1, 1.0);
    ASSERT_EQ(intake.candidates.size(), 1u);
    // featureIndex refers to the list as passed in: the surviving feature stays at position 2
    // because dropped ones are not removed from the list.
    EXPECT_EQ(intake.candidates[0].featureIndex, 2u);
    EXPECT_FALSE(intake.store->frame(1).observations.contains(1));
    EXPECT_FALSE(intake.store->frame(1).observations.contains(2));

    // A camera index without a tracking frame; no tracking frames at all.
    std::vector<Feature> bad = {intake.feature(4, P, false)};
    // The rig has cameras 0 and 1, so 2 is the first index without a frame.
    bad[0].cameraIndex[0] = 2;
    EXPECT_THROW(intake.run(bad, 2, 2.0), std::out_of_range);
    double focal = 0;
    EXPECT_THROW(odometry::storeFrameObservations(*intake.store, features, focal, intake.candidates, {},
                     intake.parameters, nullptr),
        std::out_of_range);
}

TEST(ObservationIntakeTest, FarStereoIsStoredAsMono) {
    Intake intake;
    intake.parameters.odometry.farStereoAsMono = true;
    // The two points lie about 25 and 8 away, on either side of the distance at which stereo is
    // given up.
    std::vector<Feature> features = {
        intake.feature(1, Eigen::Vector3d(1.0, 0.5, 25.0), true), intake.feature(2, Eigen::Vector3d(0, 0, 8), true)};
    intake.run(features, 1, 1.0);
    const TrackObservation &far = intake.stored(1);
    EXPECT_FALSE(far.hasStereoPoint);
    EXPECT_EQ(far.cameraIndex[1], -1);
    // The change is written back to the feature as well: second index, status and depth all read
    // as if the second camera had not seen it. Code that uses the list afterwards must expect
    // this.
    EXPECT_EQ(features[0].cameraIndex[1], -1);
    EXPECT_EQ(features[0].depth, -1.0f);
    EXPECT_EQ(features[0].status[1], tracker::TRACK_NO_OBSERVATION);
    EXPECT_TRUE(intake.stored(2).hasStereoPoint);
    EXPECT_EQ(features[1].cameraIndex[1], 1);
}

TEST(ObservationIntakeTest, LaterFeatureOfATrackReplacesTheEarlierOne) {
    Intake intake;
    std::vector<Feature> features = {
        intake.feature(6, Eigen::Vector3d(0.1, 0.2, 3.0), false), intake.feature(6, Eigen::Vector3d(-0.3, 0, 4), false)};
    intake.run(features, 1, 1.0);
    // Both features remain candidates although they share one observation, so the number of
    // candidates can exceed the number of observations.
    EXPECT_EQ(intake.candidates.size(), 2u);
    EXPECT_EQ(intake.store->frame(1).observations.size(), 1u);
    EXPECT_TRUE(intake.stored(6).camera[0].normalized.isApprox(Intake::normalizedOf(features[1].point[0])));
}

TEST(ObservationIntakeTest, RollingShutterCorrectionAndPruning) {
    // Runs the same two frames with the correction off and on. The velocity is estimated either
    // way; the switch decides whether row times enter it and whether the rays are moved.
    for (const bool correction : {false, true}) {
        const double readout = 0.02;
        // Rolling-shutter first camera, global-shutter second.
        Intake intake(readout, 0.0);
        intake.parameters.odometry.rollingShutterCorrection = correction;
        const Eigen::Vector3d A(0.3, -0.2, 3.0), B(-0.4, 0.3, 2.5);
        std::vector<Feature> first = {intake.feature(1, A, true), intake.feature(2, B, false)};
        intake.run(first, 1, 1.0);
        // The point moved relative to the cameras; track 2 is gone.
        const Eigen::Vector3d A2 = A + Eigen::Vector3d(0.05, 0.04, -0.1);
        std::vector<Feature> second = {intake.feature(1, A2, true), intake.feature(3, B, false)};
        odometry::FrameVisualization visualization;
        intake.run(second, 2, 1.05, &visualization);

        const TrackObservation &now = intake.stored(1);
        // Two runs have advanced the trail twice, so the first frame now sits at entry 2.
        const TrackObservation &before = intake.store->frame(2).observations.at(1);
        const Eigen::Vector2d raw0 = Intake::normalizedOf(first[0].point[0]);
        const Eigen::Vector2d raw1 = Intake::normalizedOf(second[0].point[0]);
        const double f0 = double(first[0].point[0].y) / kHeight, f1 = double(second[0].point[0].y) / kHeight;
        // A pixel is exposed at its row's share of the readout. Here f0 is about 0.443 and f1
        // about 0.453, so the corrected interval is 0.05 + 0.0096 * 0.02, about 0.05019.
        const double dt = 0.05 + (correction ? (f1 - f0) * readout : 0.0);
        const Eigen::Vector2d velocity = (raw1 - raw0) / dt;
        EXPECT_TRUE(now.camera[0].normalizedVelocity.isApprox(velocity, 1e-9));
        // The first frame had no predecessor to derive a velocity from, so the second run fills in
        // the older entry with the same value.
        EXPECT_TRUE(before.camera[0].normalizedVelocity.isApprox(velocity, 1e-9));
        EXPECT_EQ(now.camera[0].rawNormalized, raw1);
        if (correction) {
            // Rays are moved to the time of the middle row. With f1 near 0.453 the pixel was read
            // about 0.94 ms before it, so the ray is carried forward by that much velocity.
            EXPECT_TRUE(now.camera[0].normalized.isApprox(raw1 - (f1 - 0.5) * readout * velocity, 1e-12));
            EXPECT_TRUE(before.camera[0].normalized.isApprox(raw0 - (f0 - 0.5) * readout * velocity, 1e-12));
            // The global-shutter camera's coordinates follow the corrected
            // first ray at the feature's depth, and the point with them.
            const Eigen::Vector3d ray = now.camera[0].normalized.homogeneous().normalized();
            // The depth is a distance along the ray, so it multiplies the unit vector; multiplying
            // (x, y, 1) would put the point too far away.
            const Eigen::Vector3d expected = inverseDepth(double(second[0].depth) * ray);
            EXPECT_LT((now.stereoPoint - expected).norm(), 1e-9);
        } else {
            EXPECT_EQ(now.camera[0].normalized, raw1);
            EXPECT_EQ(before.camera[0].normalized, raw0);
        }
        // Pruned: track 2 left the older entry, and the histories list the
        // newest frame's tracks over the window.
        EXPECT_FALSE(intake.store->frame(2).observations.contains(2));
        // The histories are looked up by track id. Track 1 was seen in both frames and has two
        // points, track 3 only in the newest and has one; track 2 has no history.
        ASSERT_EQ(visualization.trackHistories.size(), 2u);
        EXPECT_EQ(visualization.trackHistories[1].size(), 2u);
        EXPECT_EQ(visualization.trackHistories[3].size(), 1u);
    }
}

TEST(ObservationIntakeTest, StereoAsDepthAndDepthErrorScale) {
    Intake plain;
    const Eigen::Vector3d P(0.5, -0.4, 4.0);
    std::vector<Feature> features = {plain.feature(1, P, true)};
    plain.run(features, 1, 1.0);
    const TrackObservation reference = plain.stored(1);

    Intake asDepth;
    asDepth.parameters.odometry.stereoAsDepth = true;
    // The given depth of 5 differs clearly from the true distance, about 4.05, so the checks can
    // tell which one placed the point.
    features = {asDepth.feature(1, P, true, 5.0f)};
    asDepth.run(features, 1, 1.0);
    const TrackObservation &d = asDepth.stored(1);
    // The second camera is dropped but the stereo point stays, now placed at the feature's depth
    // along the first camera's ray.
    EXPECT_EQ(d.cameraIndex[1], -1);
    EXPECT_TRUE(d.hasStereoPoint);
    const Eigen::Vector3d ray = d.camera[0].normalized.homogeneous().normalized();
    EXPECT_LT((d.stereoPoint - inverseDepth(5.0 * ray)).norm(), 1e-12);
    // Only the position follows the given depth; the covariance is still that of the ordinary
    // stereo run.
    EXPECT_EQ(d.stereoPointCovariance, reference.stereoPointCovariance);

    // Scaling along the ray: in Cartesian camera coordinates the variance
    // along the ray grows by k^2, across it nothing changes.
    const float k = 3.0f;
    Intake scaled;
    scaled.parameters.odometry.depthErrorScale = k;
    features = {scaled.feature(1, P, true)};
    scaled.run(features, 1, 1.0);
    const TrackObservation &s = scaled.stored(1);
    // The scale affects the uncertainty alone and leaves the point where it was.
    EXPECT_EQ(s.stereoPoint, reference.stereoPoint);
    const Eigen::Vector3d q = reference.stereoPoint;
    // d(Cartesian)/d(inverse depth) at q, written out.
    Eigen::Matrix3d toCartesian;
    // With q = (u, v, w) the point is (u / w, v / w, 1 / w). Differentiating by w gives the last
    // column, (-u, -v, -1) / w^2, and u and v each contribute 1 / w on the diagonal.
    toCartesian << 1 / q.z(), 0, -q.x() / (q.z() * q.z()), 0, 1 / q.z(), -q.y() / (q.z() * q.z()), 0, 0,
        -1 / (q.z() * q.z());
    const Eigen::Matrix3d before = toCartesian * reference.stereoPointCovariance * toCartesian.transpose();
    const Eigen::Matrix3d after = toCartesian * s.stereoPointCovariance * toCartesian.transpose();
    const Eigen::Vector3d r = reference.camera[0].normalized.homogeneous().normalized();
    // The ray points mostly along z, so its cross product with the x axis is far from zero and the
    // two directions across it are well defined.
    const Eigen::Vector3d across1 = r.cross(Eigen::Vector3d::UnitX()).normalized();
    const Eigen::Vector3d across2 = r.cross(across1);
    EXPECT_NEAR(r.dot(after * r), k * k * r.dot(before * r), 1e-9 * r.dot(after * r));
    EXPECT_NEAR(across1.dot(after * across1), across1.dot(before * across1), 1e-9 * across1.dot(before * across1));
    EXPECT_NEAR(across2.dot(after * across2), across2.dot(before * across2), 1e-9 * across2.dot(before * across2));
    // A covariance between the ray and a direction across it contains the scale once, so it grows
    // by 3 where the variance along the ray grows by 9. The tolerance uses that variance because
    // the mixed term itself may be close to zero.
    EXPECT_NEAR(r.dot(after * across1), k * r.dot(before * across1), 1e-9 * r.dot(after * r));
}

} // namespace

} // namespace test_observation_intake
