// Key-frame creation: a candidate with a known odometry trail becomes the
// pending key frame whose poses, link, cameras, observations and tracked map
// points equal an independent construction with Eigen and the renderer's
// surface; the special cases of the trail and the track table as a table; the
// odometry-to-map correction against yaw angles built by hand.

#include "slam/pipeline/key_frame_creator.hpp"

#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"

#include "codegen/parameters.hpp"
#include "support/log_capture.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/tracker.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_key_frame_creator {

namespace {

using slam::Slam;

// Drives slam::KeyFrameCreator and checks the key frames, links, observations and map points it
// leaves in a slam::Map. One half feeds hand-written odometry trails and features through Harness;
// the other tracks a rendered stereo clip and compares the result with the renderer's true poses
// and surface. In both, an input goes to createKeyFrame, which leaves a pending key frame in the
// map, and commitPendingKeyFrame followed by finishKeyFrame completes it before the next one can
// link to it. The creator numbers new map points through a pointer to a counter owned by the test,
// so the expected ids follow from the counter's start value and the order of the features.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 500.0;
// Pixel centres lie at whole coordinates, so the middle of 640 columns is halfway between 0 and
// 639, at 319.5, and the middle row is 239.5. The expected key points below depend on this half
// pixel.
constexpr double kCentreX = 0.5 * (kWidth - 1);
constexpr double kCentreY = 0.5 * (kHeight - 1);
// Compared with the whole captured error output, so an additional message or a changed line end
// fails the test as well.
const std::string kMissingTrailWarning =
    "Velmora WARN: missing key frame in pose trail, skipping VIO constraint\n";

// The IMU sits away from the first camera, so that key-frame coordinates
// (the first camera's) and IMU coordinates differ.
std::vector<velmora_test::RigCamera> stereoRig() {
    std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, 0.25);
    Eigen::Matrix4d imuToFirst = Eigen::Matrix4d::Identity();
    imuToFirst.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.03, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
    imuToFirst.topRightCorner<3, 1>() = Eigen::Vector3d(0.04, -0.02, 0.01);
    // The same transform is multiplied on the right of both cameras' placements, so it cancels in
    // camera 1 times the inverse of camera 0. The IMU moves, while the placement of the cameras
    // relative to one another stays as the rig was made.
    for (velmora_test::RigCamera &camera : rig) camera.imuToCamera = camera.imuToCamera * imuToFirst;
    return rig;
}

// Motion uncertainty of a trail entry: distinct values per entry and element.
Eigen::Matrix<double, 3, 6> uncertaintyOf(int frameId) {
    Eigen::Matrix<double, 3, 6> u;
    // Elements of one entry spread over at most 17 * 1.7e-5 = 2.89e-4, less than the 1e-3 between
    // neighbouring frames, so no two frame and element pairs share a value. Frame 10 runs from
    // about 0.011 to 0.011289. A sum over the wrong entries or with swapped elements therefore
    // shows. The + 1 keeps frame 0 apart from the zero matrix of the oldest entry.
    for (int n = 0; n < 18; ++n) u.data()[n] = 1e-3 * (frameId + 1) + 1.7e-5 * n + 1e-9 / 3.0;
    return u;
}

// The float sums of the given trail entries' uncertainties, element by
// element.
std::array<float, 18> summed(const std::vector<int> &frameIds) {
    std::array<float, 18> sum = {};
    for (int id : frameIds) {
        const Eigen::Matrix<double, 3, 6> u = uncertaintyOf(id);
        // Converted to float before adding, not after, because the tests compare the sums for
        // exact equality. From three entries on, the order of a float sum can change its last bit,
        // so callers list the ids newest first, as the trail does.
        for (int n = 0; n < 18; ++n) sum[n] += static_cast<float>(u.data()[n]);
    }
    return sum;
}

// Returns an evaluated matrix from Eigen's general 4x4 inverse, so the expected values don't lean
// on util::SE3's own inverse.
Eigen::Matrix4d inverse(const Eigen::Matrix4d &m) { return m.inverse(); }

void expectNear(const Eigen::Matrix4d &actual, const Eigen::Matrix4d &expected, double tolerance, const char *what) {
    // The largest single element difference counts, so one tolerance covers both the rotation
    // entries and the translation in metres.
    EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), tolerance) << what << "\n" << actual << "\n vs \n" << expected;
}

// --- Hand-built candidates over a synthetic odometry trail.

struct Harness {
    // Members are destroyed in reverse order, so the creator, declared last, goes before the
    // counter it was given a pointer to. A Harness should stay where it was built for the same
    // reason: moving it would leave that pointer aimed at the old object's counter.
    odometry::Parameters parameters;
    std::vector<velmora_test::RigCamera> rig = stereoRig();
    std::unique_ptr<velmora_test::RigFrameSets> frameSets;
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    // The first new map point gets id 100 and leaves the counter at 101; the ids 100, 101 and 102
    // in the cases below come from here.
    unsigned int counter = 100;
    std::unique_ptr<slam::KeyFrameCreator> creator;

    explicit Harness(std::function<void(odometry::Parameters &)> configure = {},
        std::function<void(std::vector<velmora_test::RigCamera> &)> adjustRig = {}) {
        // The map-point creator stays idle: these cases concern the key frame.
        parameters.slam.orbFeatureCount = 0;
        // Runs after the ORB count is set to 0, so a case can still override it, and before the
        // frame sets and the creator are built from the parameters. The rig hook has to come
        // before them too, or they would be built with the unadjusted cameras.
        if (configure) configure(parameters);
        if (adjustRig) adjustRig(rig);
        frameSets = std::make_unique<velmora_test::RigFrameSets>(rig, parameters);
        // The images can be blank because the features and the trail are handed in by the test;
        // one image serves for both cameras.
        const cv::Mat blank(kHeight, kWidth, CV_8UC1, cv::Scalar(0));
        frameSet = frameSets->make({blank, blank}, 0.0, 0);
        creator = slam::KeyFrameCreator::create(&counter, *frameSet, parameters, nullptr);
    }

    // Camera into odometry world at a frame: moving and turning about z
    // with some tilt, 1.5 m up.
    static Eigen::Matrix4d cameraToWorld(int frameId) {
        // Rotation and position both change with the frame id, so a pose taken from the wrong
        // trail entry is noticed. Frame 10 has 0.5 rad of yaw, a turn of 1.6 rad about x and the
        // position (1.0, 0.2, 1.6).
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = (Eigen::AngleAxisd(0.05 * frameId, Eigen::Vector3d::UnitZ()) *
                                   Eigen::AngleAxisd(1.4 + 0.02 * frameId, Eigen::Vector3d::UnitX()))
                                      .toRotationMatrix();
        m.topRightCorner<3, 1>() = Eigen::Vector3d(0.1 * frameId, 0.02 * frameId, 1.5 + 0.01 * frameId);
        return m;
    }

    // Trail entries for the frame ids, newest first; the last is the oldest
    // and carries no uncertainty.
    std::shared_ptr<Slam::Input> input(const std::vector<int> &trail, std::vector<tracker::Feature> features = {}) const {
        auto in = std::make_shared<Slam::Input>();
        in->frameSet = frameSet;
        // The trail must not be empty: its first id becomes the input's frame number. The shared
        // frame set was made with time 0 and number 0, so a key frame time of 0.5 for frame 10 can
        // only come from the trail entry, 0.05 * 10.
        in->frameNumber = trail.front();
        in->features = std::move(features);
        for (std::size_t j = 0; j < trail.size(); ++j) {
            Slam::Input::TrailPose pose;
            pose.worldToCamera = inverse(cameraToWorld(trail[j]));
            // An entry's uncertainty belongs to the motion from the next older entry to itself.
            // The oldest entry has no such neighbour in the trail, hence the zero matrix.
            pose.motionUncertainty = j + 1 == trail.size() ? Eigen::Matrix<double, 3, 6>::Zero() : uncertaintyOf(trail[j]);
            pose.time = 0.05 * trail[j];
            pose.frameId = trail[j];
            in->poseTrail.push_back(pose);
        }
        return in;
    }

    slam::KeyFrame &create(const Slam::Input &in, bool lost = false) {
        // The pending key frame is dereferenced unchecked, so this relies on createKeyFrame having
        // left one in the map.
        creator->createKeyFrame(*map, in, lost);
        return *map->getPendingKeyFrame();
    }

    // As the pipeline does after every input.
    slam::KeyFrame &commit() {
        // The key frame enters the map before the creator is told that it is finished. A test that
        // wants a link between two key frames has to call this between its two create() calls,
        // since the later one links to a committed key frame.
        slam::KeyFrame &keyFrame = map->commitPendingKeyFrame();
        creator->finishKeyFrame();
        return keyFrame;
    }
};

// A feature seen in the first camera (and the second when stereo) at the
// given first-camera pixel, with a measured distance.
tracker::Feature feature(int trackId, float x, float y, float distance, bool stereo = true) {
    tracker::Feature f;
    f.id = trackId;
    f.cameraIndex = {0, stereo ? 1 : -1};
    f.status = {tracker::TRACK_VALID, stereo ? tracker::TRACK_VALID : tracker::TRACK_NO_OBSERVATION};
    f.point[0] = {x, y};
    // The shift is 40 pixels at any distance, so the two pixels need not triangulate to the given
    // depth. Expected positions therefore come from the depth value and the first camera's ray,
    // not from the disparity.
    if (stereo) f.point[1] = {x - 40.0f, y};
    // A distance along the viewing ray, not a z coordinate. Tests pass -1 for a track without a
    // measurement.
    f.depth = distance;
    return f;
}

// The map point the first camera sees at a pixel and distance, for a key
// frame placed at cameraToMap.
Eigen::Vector3d pointAt(const Eigen::Matrix4d &cameraToMap, float x, float y, float distance) {
    // The ray is normalized because the distance runs along it. Pixel (104, 120) gives (-0.431,
    // -0.239, 1) with length 1.115, so a distance of 2 m lies only about 1.79 m deep along z.
    const Eigen::Vector3d ray = Eigen::Vector3d((x - kCentreX) / kFocal, (y - kCentreY) / kFocal, 1).normalized();
    return (cameraToMap * (ray * static_cast<double>(distance)).homogeneous()).head<3>();
}

// Runs the table with a fresh Harness per entry, so key frame ids start again at 1 and map point
// ids at 100, and no case depends on an earlier one. An empty configure leaves the parameters at
// the Harness defaults.
TEST(KeyFrameCreator, TrailAndTrackCases) {
    struct Case {
        const char *name;
        std::function<void(odometry::Parameters &)> configure;
        std::function<void(Harness &)> run;
    };
    const std::vector<Case> cases = {
        {"the first key frame of an empty map", {},
            [](Harness &h) {
                // Creation runs inside the capture so that the empty error output can be checked:
                // without a previous key frame there is nothing to look up in the trail, and the
                // missing-trail warning must stay away.
                std::string err = velmora_test::captureOutput([&] { h.create(*h.input({10, 9, 8})); }).err;
                const slam::KeyFrame &k = *h.map->getPendingKeyFrame();
                EXPECT_EQ(err, "");
                EXPECT_EQ(k.id, 1);
                EXPECT_EQ(k.frameNumber, 10);
                EXPECT_DOUBLE_EQ(k.time, 0.5);
                EXPECT_EQ(k.previous, nullptr);
                EXPECT_TRUE(k.hasVioPrior);
                expectNear(k.vioPose.toMatrix(), Harness::cameraToWorld(10), 1e-12, "vioPose");
                expectNear(k.pose.toMatrix(), Harness::cameraToWorld(10), 1e-12, "pose");
                EXPECT_EQ(h.map->getMapPointIdsOfKeyFrame(1).size(), 0u);
            }},
        {"lost: the link is computed and chained but not stored", {},
            [](Harness &h) {
                h.create(*h.input({10, 9}));
                h.commit();
                // Frame 12 becomes key frame 2, marked lost. It gets no previous key frame and no
                // stored link, and its pose is the plain odometry pose, but the creator still has
                // to remember the motion from frame 10 to 12 for the next input.
                slam::KeyFrame &lost = h.create(*h.input({12, 11, 10}), true);
                EXPECT_EQ(lost.previous, nullptr);
                expectNear(lost.pose.toMatrix(), Harness::cameraToWorld(12), 1e-12, "a lost key frame's pose");
                EXPECT_FALSE(h.map->hasKeyFrameLink(1, 2));
                // The pipeline drops the lost key frame; the next input links
                // key frame 1 through both motions.
                h.map->discardPendingKeyFrame();
                slam::KeyFrame &next = h.create(*h.input({14, 13, 12, 11, 10}));
                ASSERT_NE(next.previous, nullptr);
                EXPECT_EQ(next.previous->id, 1);
                // The discarded key frame's id 2 is not given out again, so the new one is 3. Its
                // link covers frame 10 to 14, put together from 10 to 12 and 12 to 14, while the
                // summed uncertainty leaves out entries 12 and 11.
                const slam::KeyFrameLink &link = h.map->getKeyFrameLink(1, 3);
                EXPECT_EQ(link.type, 1);
                expectNear(link.pose.toMatrix(), inverse(Harness::cameraToWorld(14)) * Harness::cameraToWorld(10),
                    1e-12, "chained link");
                expectNear(next.pose.toMatrix(), Harness::cameraToWorld(14), 1e-12, "pose through the chain");
                // The uncertainty is the newest link's only: entries 14 and 13.
                EXPECT_EQ(link.uncertainty, summed({14, 13}));
            }},
        {"the previous frame is trail entry 0", {},
            [](Harness &h) {
                h.create(*h.input({10, 9}));
                h.commit();
                slam::KeyFrame &k = h.create(*h.input({10, 9}));
                const slam::KeyFrameLink &link = h.map->getKeyFrameLink(1, 2);
                expectNear(link.pose.toMatrix(), Eigen::Matrix4d::Identity(), 1e-12, "identity link");
                // The same frame twice means no motion, yet the uncertainty is that of entry 10
                // and not zero: at least one entry is summed. With the previous frame at entry 1,
                // as in the next case, the sum also holds just one entry.
                EXPECT_EQ(link.uncertainty, summed({10}));
                expectNear(k.pose.toMatrix(), Harness::cameraToWorld(10), 1e-12, "pose");
            }},
        {"the previous frame is trail entry 1", {},
            [](Harness &h) {
                h.create(*h.input({10, 9}));
                h.commit();
                h.create(*h.input({11, 10, 9}));
                EXPECT_EQ(h.map->getKeyFrameLink(1, 2).uncertainty, summed({11}));
            }},
        {"the previous key frame's frame missing from the trail", {},
            [](Harness &h) {
                h.create(*h.input({10, 9}));
                h.commit();
                std::string err = velmora_test::captureOutput([&] { h.create(*h.input({20, 19, 18})); }).err;
                const slam::KeyFrame &k = *h.map->getPendingKeyFrame();
                EXPECT_EQ(err, kMissingTrailWarning);
                // The previous key frame is set even though no link could be made, so a non-null
                // previous does not imply that a link exists in the map.
                ASSERT_NE(k.previous, nullptr);
                EXPECT_FALSE(h.map->hasKeyFrameLink(1, 2));
                expectNear(k.pose.toMatrix(), k.vioPose.toMatrix(), 1e-15, "pose is the odometry pose");
            }},
        {"fixKeyFrameHeight", [](odometry::Parameters &p) { p.slam.fixKeyFrameHeight = true; },
            [](Harness &h) {
                const slam::KeyFrame &k = h.create(*h.input({10, 9}));
                // Only the map pose is flattened to height 0; the odometry pose keeps its 1.5 +
                // 0.01 * 10 = 1.6 m, and x and y are untouched.
                EXPECT_EQ(k.pose.t.z(), 0.0);
                EXPECT_DOUBLE_EQ(k.vioPose.t.z(), 1.6);
                EXPECT_EQ(k.pose.t.head<2>(), k.vioPose.t.head<2>());
            }},
        {"fixedMap clears the odometry prior flag", [](odometry::Parameters &p) { p.slam.fixedMap = true; },
            [](Harness &h) { EXPECT_FALSE(h.create(*h.input({10, 9})).hasVioPrior); }},
        {"two features on one map point", {},
            [](Harness &h) {
                const slam::KeyFrame &k =
                    h.create(*h.input({10, 9}, {feature(7, 100, 120, 2.0f), feature(7, 300, 220, 3.0f)}));
                const std::vector<int> &ids = h.map->getMapPointIdsOfKeyFrame(k.id);
                // Both features carry track id 7 and so lead to the same map point. The first one
                // wins: the stored key point is (100 - 319.5) / 500 = -0.439 with depth 2, the
                // second feature is dropped, and only one id is taken from the counter.
                ASSERT_EQ(ids, std::vector<int>{100});
                EXPECT_EQ(h.counter, 101u);
                const slam::KeyFrameObservation &o = h.map->getObservation(k.id, 100);
                EXPECT_FLOAT_EQ(o.keyPoints[0].x, static_cast<float>((100 - kCentreX) / kFocal));
                EXPECT_FLOAT_EQ(o.depth, 2.0f);
                EXPECT_EQ(h.creator->getTrackOfMapPoint(100), 7);
            }},
        {"a deleted map point is renewed from the counter", {},
            [](Harness &h) {
                h.create(*h.input({10, 9}, {feature(7, 100, 120, 2.0f), feature(8, 200, 120, 2.0f)}));
                h.commit();
                h.map->removeMapPoint(100, false);
                const slam::KeyFrame &k =
                    h.create(*h.input({11, 10}, {feature(7, 104, 120, 2.0f), feature(8, 204, 120, 2.0f)}));
                // Tracks 7 and 8 received ids 100 and 101 in the first key frame. With 100
                // removed, track 7 takes the next free id, 102, while track 8 keeps 101. The list
                // follows the order of the features, not that of the ids.
                EXPECT_EQ(h.map->getMapPointIdsOfKeyFrame(k.id), (std::vector<int>{102, 101}));
                EXPECT_EQ(h.creator->getTrackOfMapPoint(102), 7);
                EXPECT_EQ(h.creator->getTrackOfMapPoint(100), -1);
                EXPECT_EQ(h.creator->getTrackOfMapPoint(101), 8);
                // The renewed point is placed from this key frame's measurement.
                EXPECT_LT((h.map->getMapPoint(102, true).position -
                              pointAt(k.pose.toMatrix(), 104, 120, 2.0f)).norm(), 1e-6);
            }},
        {"a track without a measured distance only observes existing map points", {},
            [](Harness &h) {
                h.create(*h.input({10, 9}, {feature(7, 100, 120, 2.0f)}));
                h.commit();
                const slam::KeyFrame &k =
                    h.create(*h.input({11, 10}, {feature(7, 101, 120, -1.0f), feature(9, 300, 200, -1.0f)}));
                // Track 7 still observes point 100, which exists already, but without a depth
                // constraint. Track 9 has neither a map point nor a distance to place one, so it
                // adds nothing and id 101 belongs to no track.
                EXPECT_EQ(h.map->getMapPointIdsOfKeyFrame(k.id), std::vector<int>{100});
                EXPECT_FALSE(h.map->getObservation(k.id, 100).useDepth);
                EXPECT_EQ(h.creator->getTrackOfMapPoint(101), -1);
            }},
        {"stereo tracks: a depth constraint, or the second key point with useSecondCamera", {},
            [](Harness &h) {
                const slam::KeyFrame &k =
                    h.create(*h.input({10, 9}, {feature(7, 100, 120, 2.0f), feature(8, 300, 220, 3.0f, false)}));
                const slam::KeyFrameObservation &stereo = h.map->getObservation(k.id, 100);
                const slam::KeyFrameObservation &mono = h.map->getObservation(k.id, 101);
                EXPECT_TRUE(stereo.useDepth);
                EXPECT_EQ(stereo.keyPoints.size(), 1u);
                // The mono track has a distance too, and that is enough to place map point 101,
                // but only a track seen by both cameras turns its distance into a constraint.
                EXPECT_FALSE(mono.useDepth);
            }},
        {"useSecondCamera stores both key points and no depth constraint",
            [](odometry::Parameters &p) { p.slam.useSecondCamera = true; },
            [](Harness &h) {
                const slam::KeyFrame &k = h.create(*h.input({10, 9}, {feature(7, 100, 120, 2.0f)}));
                const slam::KeyFrameObservation &o = h.map->getObservation(k.id, 100);
                EXPECT_FALSE(o.useDepth);
                ASSERT_EQ(o.keyPoints.size(), 2u);
                EXPECT_EQ(o.keyPoints[1].cameraId, 1);
                // The second view's pixel is 100 - 40 = 60, which gives (60 - 319.5) / 500 =
                // -0.519.
                EXPECT_FLOAT_EQ(o.keyPoints[1].x, static_cast<float>((60 - kCentreX) / kFocal));
            }},
        {"the tracker's descriptors take the map point's geometry", {},
            [](Harness &h) {
                auto in = h.input({10, 9}, {feature(7, 100, 120, 2.0f), feature(8, 300, 220, 3.0f)});
                std::vector<std::uint8_t> bytes(32, 0xab);
                slam::StereoTrackDescriptorStore &store = in->descriptors;
                store.addKeyPoint({9, 9, 9, 2.0f, 9}, bytes.data(), 32);
                // The buffer is overwritten after the first key point was added, so finding 0xab
                // in the first view's descriptor below also requires the store to have kept its
                // own copy.
                bytes.assign(32, 0xcd);
                store.addKeyPoint({9, 9, 9, 0.5f, 9}, bytes.data(), 32);
                // Feature 7: both views described; feature 8: none.
                store.views = {{{{true, 0}, {true, 1}}}, {{{false, 0}, {false, 0}}}};
                const slam::KeyFrame &k = h.create(*in);
                const Eigen::Vector3d point = h.map->getMapPoint(100, true).position;
                std::vector<const slam::DescriptorObservation *> stored;
                for (const slam::DescriptorObservation &d : h.map->getDescriptors(100)) stored.push_back(&d);
                ASSERT_EQ(stored.size(), 2u);
                EXPECT_FALSE(h.map->hasDescriptors(101));
                // The second camera's pose in the map is the key frame's pose times
                // second-to-first camera, the inverse of the rig's first-to-second placement.
                const Eigen::Matrix4d cameraToMap[2] = {k.pose.toMatrix(),
                    k.pose.toMatrix() * inverse(h.rig[1].imuToCamera * inverse(h.rig[0].imuToCamera))};
                const float scales[2] = {2.0f, 0.5f};
                for (int v = 0; v < 2; ++v) {
                    const Eigen::Vector3d d = point - cameraToMap[v].topRightCorner<3, 1>();
                    EXPECT_EQ(stored[v]->data()[0], v == 0 ? 0xab : 0xcd);
                    EXPECT_EQ(stored[v]->scale, scales[v]);
                    // The distance is divided by the focal length times the key point's scale. In
                    // the first view the point is 2 m away, so the value is log(2 / (500 * 2)),
                    // about -6.21; the second view divides by 250 instead of 1000.
                    EXPECT_NEAR(stored[v]->logDistance, std::log(d.norm() / (kFocal * scales[v])), 1e-5);
                    for (int i = 0; i < 3; ++i) EXPECT_NEAR(stored[v]->viewDirection[i], d.normalized()[i], 1e-6);
                }
            }},
        {"visualKeyFrameStage off: poses, cameras, links and priors only",
            [](odometry::Parameters &p) {
                p.slam.visualKeyFrameStage = false;
                p.slam.useAbsolutePosePrior = true;
            },
            [](Harness &h) {
                h.create(*h.input({10, 9}, {feature(7, 100, 120, 2.0f)}));
                h.commit();
                auto in = h.input({11, 10}, {feature(7, 104, 120, 2.0f)});
                in->externalPoseConstraint.valid = true;
                in->externalPoseConstraint.position = Eigen::Vector3d(1, 2, 3);
                const slam::KeyFrame &k = h.create(*in);
                EXPECT_EQ(h.map->getMapPointIdsOfKeyFrame(k.id).size(), 0u);
                EXPECT_EQ(h.map->mapPointCount(), 0u);
                // The measured tracks would have taken an id with the stage on; the untouched
                // counter shows that they were not processed at all.
                EXPECT_EQ(h.counter, 100u);
                EXPECT_TRUE(h.map->hasKeyFrameLink(1, 2));
                EXPECT_EQ(h.map->cameraCount(), 2u);
                ASSERT_EQ(h.map->getKeyFramePriors(k.id).size(), 1u);
                EXPECT_EQ(h.map->getKeyFramePriors(k.id)[0].type, 1);
                EXPECT_EQ(h.map->getKeyFramePriors(k.id)[0].payload.position, Eigen::Vector3d(1, 2, 3));
            }},
        {"useAbsolutePosePrior with an invalid constraint adds no prior",
            [](odometry::Parameters &p) { p.slam.useAbsolutePosePrior = true; },
            [](Harness &h) {
                const slam::KeyFrame &k = h.create(*h.input({10, 9}));
                EXPECT_TRUE(h.map->getKeyFramePriors(k.id).empty());
            }},
        {"a valid constraint without useAbsolutePosePrior adds no prior", {},
            [](Harness &h) {
                auto in = h.input({10, 9});
                in->externalPoseConstraint.valid = true;
                // Together with the case before it this shows that both are needed, the parameter
                // and a valid constraint.
                EXPECT_TRUE(h.map->getKeyFramePriors(h.create(*in).id).empty());
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(c.configure);
        // An ASSERT that fails inside a case returns from its lambda only, so the remaining cases
        // still run.
        c.run(harness);
    }
}

// A first-view pixel the camera refuses gives no observation at all, even
// when the second view's pixel is good: an observation's first key point is
// the one its depth is measured along.
TEST(KeyFrameCreator, ARefusedFirstViewMakesNoObservation) {
    Harness h([](odometry::Parameters &p) { p.slam.useSecondCamera = true; },
        [](std::vector<velmora_test::RigCamera> &rig) {
            tracker::CameraModelParameters fisheye;
            fisheye.focalLengthX = fisheye.focalLengthY = kFocal;
            fisheye.principalPointX = kCentreX;
            fisheye.principalPointY = kCentreY;
            fisheye.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
            for (velmora_test::RigCamera &camera : rig) camera.camera = tracker::Camera::create(fisheye, kWidth, kHeight);
        });
    // Gives track 7 its map point 100 first. The second key frame could then observe an existing
    // point, so an empty result there comes from the refused pixel and not from a missing point.
    h.create(*h.input({10, 9}, {feature(7, 100, 120, 2.0f)}));
    h.commit();
    // At x = 1e5 the pixel lies about 199 focal lengths from the centre, far outside what the
    // fisheye model can map to a ray. The helper would place the second pixel at 99960, just as
    // far out, so that one is overwritten with a good value.
    tracker::Feature refused = feature(7, 1e5f, 120, 2.0f);
    refused.point[1] = {60, 120};
    const slam::KeyFrame &k = h.create(*h.input({11, 10}, {refused}));
    EXPECT_TRUE(h.map->getMapPointIdsOfKeyFrame(k.id).empty());
    EXPECT_EQ(h.map->getObservationCount(100), 1u);
}

TEST(KeyFrameCreator, NextKeyFrameIdOnlyGrows) {
    Harness h;
    h.creator->setNextKeyFrameId(40);
    EXPECT_EQ(h.create(*h.input({10, 9})).id, 40);
    h.commit();
    EXPECT_EQ(h.create(*h.input({11, 10})).id, 41);
    EXPECT_DEATH(h.creator->setNextKeyFrameId(0), "^Velmora ERROR: x:109\n$");
    EXPECT_DEATH(h.creator->setNextKeyFrameId(-3), "^Velmora ERROR: x:109\n$");
    // Ids 40 and 41 are used up by now, so 41 is positive but no longer free, which ends in a
    // different error from zero and negative ids. EXPECT_DEATH runs the call in a child process,
    // leaving this creator as it was.
    EXPECT_DEATH(h.creator->setNextKeyFrameId(41), "^Velmora ERROR: x:110\n$");
}

// --- The correction from the odometry frame into the map frame.

Eigen::Matrix3d yawMatrix(double angle) { return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }

// The yaw of a rotation that turns only about z.
double yawOf(const Eigen::Matrix3d &r) {
    EXPECT_LT((r.col(2) - Eigen::Vector3d::UnitZ()).norm(), 1e-12) << "turns about z only";
    // For a turn about z the first column is (cos, sin, 0), so atan2 gives the signed angle.
    return std::atan2(r(1, 0), r(0, 0));
}

TEST(KeyFrameCreator, CorrectionTurnsAboutZAndBlends) {
    Harness h;
    // The committed pose differs from the odometry pose of frame 10 by a yaw
    // of 0.3 rad, a tilt of 0.05 rad that the correction must not take, and
    // a shift.
    const Eigen::Matrix4d odometry = Harness::cameraToWorld(10);
    auto committed = [&](double yaw, const Eigen::Vector3d &shift) {
        Eigen::Matrix4d difference = Eigen::Matrix4d::Identity();
        // With the yaw on the left of the tilt, the first column of the product is (cos yaw, sin
        // yaw, 0), so the yaw is exactly the given angle. In the opposite order the tilt would mix
        // into it and the 1e-12 tolerances below could not hold.
        difference.topLeftCorner<3, 3>() = yawMatrix(yaw) * Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX()).toRotationMatrix();
        difference.topRightCorner<3, 1>() = shift;
        return util::SE3::fromMatrix(difference * odometry);
    };
    h.create(*h.input({10, 9}));
    h.commit();

    const util::SE3 first = committed(0.3, Eigen::Vector3d(0.5, -0.2, 0.1));
    h.creator->updateCorrection(first, true);
    // Same odometry pose again: the corrected pose lands on the committed
    // position, turned by the yaw alone.
    const slam::KeyFrame &k = h.create(*h.input({10, 9}));
    EXPECT_LT((k.vioPose.t - first.t).norm(), 1e-12);
    // Multiplying by the transposed odometry rotation leaves the correction alone. yawOf also
    // checks that it turns about z only, that is, that the 0.05 rad of tilt was left out.
    const Eigen::Matrix3d turn = k.vioPose.rotationMatrix() * odometry.topLeftCorner<3, 3>().transpose();
    EXPECT_NEAR(yawOf(turn), 0.3, 1e-12);
    h.commit();

    // Without a changed key frame the correction moves 1 % of the way (the
    // blend is a single-precision parameter).
    const double a = static_cast<double>(0.01f);
    const util::SE3 second = committed(-0.2, Eigen::Vector3d(1.0, 0.4, -0.3));
    h.creator->updateCorrection(second, false);
    const slam::KeyFrame &blended = h.create(*h.input({10, 9}));
    const Eigen::Matrix3d blendedTurn = blended.vioPose.rotationMatrix() * odometry.topLeftCorner<3, 3>().transpose();
    // One percent of the way from 0.3 to -0.2 is 0.295. The weight has to be the float 0.01f
    // widened to double: a double 0.01 would move the result by about 1.1e-10, well above the
    // tolerance.
    EXPECT_NEAR(yawOf(blendedTurn), 0.3 + a * (-0.2 - 0.3), 1e-12);
    // Translations of the two corrections, blended alike.
    const Eigen::Vector3d p = odometry.topRightCorner<3, 1>();
    // A correction maps p to yaw * p + shift, so its shift is the committed position minus the
    // turned odometry position. These shifts are blended, not the corrected positions, and the
    // blended yaw is then applied to p.
    const Eigen::Vector3d firstShift = first.t - yawMatrix(0.3) * p;
    const Eigen::Vector3d secondShift = second.t - yawMatrix(-0.2) * p;
    const Eigen::Vector3d shift = (1 - a) * firstShift + a * secondShift;
    EXPECT_LT((blended.vioPose.t - (yawMatrix(0.3 - a * 0.5) * p + shift)).norm(), 1e-12);
}

// --- Against the renderer: tracked features of a stereo clip and the true
// camera trail.

TEST(KeyFrameCreator, RenderedClipMatchesAnIndependentConstruction) {
    odometry::Parameters parameters;
    const std::vector<velmora_test::RigCamera> rig = stereoRig();
    const velmora_test::SceneRenderer renderer;
    const std::vector<velmora_test::TrajectoryPose> trajectory = velmora_test::makeTrajectory();
    velmora_test::RigFrameSets frameSets(rig, parameters);
    std::unique_ptr<tracker::Tracker> tracker = tracker::Tracker::create(parameters);
    auto cameraToWorld = [&](int frame) { return velmora_test::cameraToWorld(rig[0], trajectory.at(frame).imuToWorld); };

    auto map = slam::Map::create();
    unsigned int counter = 1000;
    std::unique_ptr<slam::KeyFrameCreator> creator;
    const std::vector<int> keyFrameFrames = {3, 6, 9};
    int previousFrame = -1;
    Eigen::Matrix4d previousPose = Eigen::Matrix4d::Identity();
    for (int frame = 0; frame <= keyFrameFrames.back(); ++frame) {
        const auto frameSet = frameSets.make(
            {renderer.render(rig[0], trajectory[frame].imuToWorld), renderer.render(rig[1], trajectory[frame].imuToWorld)},
            trajectory[frame].time, frame);
        odometry::TrackerControlOutput output;
        tracker->track(frameSets.input(frameSet), output);
        // The tracker sees frames 0 to 9 without gaps because it follows features from one image
        // to the next; only frames 3, 6 and 9 go on to become key frames.
        if (std::find(keyFrameFrames.begin(), keyFrameFrames.end(), frame) == keyFrameFrames.end()) continue;
        // Made at the first key frame because create() needs a frame set. The parameters keep
        // their defaults, so unlike in Harness the ORB map points are made as well.
        if (!creator) creator = slam::KeyFrameCreator::create(&counter, *frameSet, parameters, nullptr);

        auto input = std::make_shared<Slam::Input>();
        input->frameSet = frameSet;
        input->frameNumber = frame;
        // Distances of the surface points the features see.
        std::vector<Eigen::Vector3d> surface(output.features.size(), Eigen::Vector3d::Constant(NAN));
        for (std::size_t n = 0; n < output.features.size(); ++n) {
            tracker::Feature f = output.features[n];
            Eigen::Vector3d world;
            if (f.isAlive() && renderer.pixelToWorld(rig[0], trajectory[frame].imuToWorld,
                                   Eigen::Vector2d(f.point[0].x, f.point[0].y), world)) {
                // Replaces the tracker's own distance by the true one from the first camera's
                // centre to the rendered surface, so the placed map points can be compared with
                // that surface. Features that are lost or miss the surface get -1 and keep NaN in
                // `surface`.
                f.depth = static_cast<float>((world - cameraToWorld(frame).topRightCorner<3, 1>()).norm());
                surface[n] = world;
            } else {
                f.depth = -1.0f;
            }
            input->features.push_back(f);
        }
        std::vector<int> trailFrames;
        // Newest first, at most six frames back and never below 0: frame 3 gives 3 to 0, frame 9
        // gives 9 to 3. Key frames further apart than six frames would drop the previous one from
        // the trail, and the link checked below would not exist.
        for (int j = frame; j >= std::max(0, frame - 6); --j) trailFrames.push_back(j);
        for (std::size_t j = 0; j < trailFrames.size(); ++j) {
            Slam::Input::TrailPose pose;
            const int id = trailFrames[j];
            pose.worldToCamera = rig[0].imuToCamera * inverse(trajectory[id].imuToWorld);
            pose.motionUncertainty = j + 1 == trailFrames.size() ? Eigen::Matrix<double, 3, 6>::Zero() : uncertaintyOf(id);
            pose.time = trajectory[id].time;
            pose.frameId = id;
            input->poseTrail.push_back(pose);
        }
        // Map points with this id or a higher one are made by the call below; lower ids come from
        // earlier key frames.
        const unsigned int firstNewId = counter;
        creator->createKeyFrame(*map, *input, false);
        const slam::KeyFrame &keyFrame = *map->getPendingKeyFrame();
        SCOPED_TRACE("key frame at frame " + std::to_string(frame));

        expectNear(keyFrame.vioPose.toMatrix(), cameraToWorld(frame), 1e-9, "vioPose");
        if (previousFrame < 0) {
            EXPECT_EQ(keyFrame.previous, nullptr);
            expectNear(keyFrame.pose.toMatrix(), cameraToWorld(frame), 1e-9, "pose");
        } else {
            // Takes the previous camera's coordinates to the new camera's: back to the world
            // through the previous pose, then into the new view. The new pose is therefore the
            // previous pose times the inverse of this link.
            const Eigen::Matrix4d link = rig[0].imuToCamera * inverse(trajectory[frame].imuToWorld) *
                inverse(rig[0].imuToCamera * inverse(trajectory[previousFrame].imuToWorld));
            const slam::KeyFrameLink &stored = map->getKeyFrameLink(keyFrame.id - 1, keyFrame.id);
            expectNear(stored.pose.toMatrix(), link, 1e-9, "link pose");
            std::vector<int> spanned;
            // From frame 3 to 6 these are 6, 5 and 4; the previous key frame's own entry describes
            // motion before it and stays out. The descending order matters for the exact
            // comparison of the float sums.
            for (int id = frame; id > previousFrame; --id) spanned.push_back(id);
            EXPECT_EQ(stored.uncertainty, summed(spanned));
            expectNear(keyFrame.pose.toMatrix(), previousPose * inverse(link), 1e-9, "pose");
        }
        const Eigen::Matrix4d expectedPlacement = rig[1].imuToCamera * inverse(rig[0].imuToCamera);
        expectNear(map->getCamera(1).keyFrameToCamera.toMatrix(), expectedPlacement, 1e-12, "second camera");
        expectNear(map->getCamera(0).keyFrameToCamera.toMatrix(), Eigen::Matrix4d::Identity(), 1e-12, "first camera");

        std::size_t observed = 0, placed = 0;
        for (std::size_t n = 0; n < input->features.size(); ++n) {
            const tracker::Feature &f = input->features[n];
            if (!f.isAlive()) continue;
            int mapPoint = -1;
            for (int id : map->getMapPointIdsOfKeyFrame(keyFrame.id)) {
                // The creator is asked for the track of a map point, so the map point of a track
                // is found by going through those of the key frame.
                if (creator->getTrackOfMapPoint(id) == f.id) mapPoint = id;
            }
            if (mapPoint < 0) {
                EXPECT_LE(f.depth, 0.0f) << "a measured track has a map point";
                continue;
            }
            ++observed;
            const slam::KeyFrameObservation &o = map->getObservation(keyFrame.id, mapPoint);
            ASSERT_FALSE(o.keyPoints.empty());
            EXPECT_EQ(o.keyPoints[0].cameraId, 0);
            EXPECT_NEAR(o.keyPoints[0].x, (f.point[0].x - kCentreX) / kFocal, 1e-6);
            EXPECT_NEAR(o.keyPoints[0].y, (f.point[0].y - kCentreY) / kFocal, 1e-6);
            EXPECT_EQ(o.depth, f.depth);
            EXPECT_EQ(o.useDepth, f.isStereo());
            // Points made here from the tracked distance (older ones were
            // placed by earlier key frames' measurements).
            if (static_cast<unsigned int>(mapPoint) >= firstNewId && !std::isnan(surface[n].x())) {
                EXPECT_LT((map->getMapPoint(mapPoint, true).position - surface[n]).norm(), 0.01) << f.id;
                ++placed;
            }
        }
        // The loop above skips features without a map point, so without these lower bounds it
        // could pass having checked next to nothing.
        EXPECT_GT(observed, 50u);
        EXPECT_GT(placed, 10u);
        // ORB map points come on top of the tracked ones.
        EXPECT_GT(map->getMapPointIdsOfKeyFrame(keyFrame.id).size(), observed + 100);

        // The committed pose is the base for the next expected pose. updateCorrection is not
        // called in this test, so the odometry poses are expected to stay equal to the true camera
        // poses throughout.
        previousPose = map->commitPendingKeyFrame().pose.toMatrix();
        creator->finishKeyFrame();
        previousFrame = frame;
    }
}

} // namespace

} // namespace test_key_frame_creator
