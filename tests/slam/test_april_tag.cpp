// AprilTag landmarks on drawn tags of known pose: detection accuracy in one
// camera, with two cameras and with a depth image; the pose refinement and
// the re-projection check on exact corners; the landmark records that
// sequences of key frames leave; and the refusals of bad settings and marker
// files.

#include "slam/april_tag/april_tag.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/support/tag_images.hpp"
#include "support/log_capture.hpp"
#include "support/plain_tracker_image.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "support/test_data.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/depth_frame.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_april_tag {

namespace {

using velmora_test::PinholeIntrinsics;
using velmora_test::TagPlacement;
using velmora_test::tagInFront;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 450.0;
constexpr double kBaseline = 0.1;
constexpr double kDepthUnit = 0.001;

const PinholeIntrinsics kIntrinsics{kFocal, kFocal, 0.5 * (kWidth - 1), 0.5 * (kHeight - 1)};

// A camera image of the frame set: grey pixels, or (without pixels) the
// depth image of an RGB-D pair.
class TagImage : public velmora_test::PlainTrackerImage {
public:
    bool hasBitmap() const override { return pixels; }
    std::shared_ptr<const tracker::Camera> getFrameCamera() const override { return camera; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depth; }

    bool pixels = true;
    std::shared_ptr<const tracker::Camera> camera;
    std::shared_ptr<tracker::DepthFrame> depth;
};

double angleDegrees(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / M_PI;
}

Eigen::Matrix4d poseMatrix(const Eigen::Vector3d &axis, double degrees, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
    pose.block<3, 1>(0, 3) = translation;
    return pose;
}

// The camera (camera 0, whose frame is the key frame's) in a z-up world, as
// odometry gives key-frame poses: level, looking along world y turned by a
// yaw, somewhere in the room. The marker worlds below are z-up too, as
// odometry's gravity and the optimiser's gravity prior expect: tags placed
// in front of this camera get their world poses through it.
Eigen::Matrix4d cameraToWorld() {
    Eigen::Matrix4d level = Eigen::Matrix4d::Identity();
    level.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    return poseMatrix(Eigen::Vector3d::UnitZ(), 35.0, Eigen::Vector3d(1.5, -0.7, 1.2)) * level;
}

// Tag into world of a tag placed in front of that camera.
Eigen::Matrix4d markerWorld(const Eigen::Matrix4d &tagToCamera) {
    return cameraToWorld() * tagToCamera;
}

nlohmann::json marker(int id, double size, const std::string &family, const Eigen::Matrix4d &tagToWorld) {
    nlohmann::json rows = nlohmann::json::array();
    for (int r = 0; r < 4; ++r) {
        rows.push_back({tagToWorld(r, 0), tagToWorld(r, 1), tagToWorld(r, 2), tagToWorld(r, 3)});
    }
    return {{"id", id}, {"size", size}, {"family", family}, {"tagToWorld", rows}};
}

std::string writeFile(const std::string &name, const std::string &text) {
    const std::string path = velmora_test::scratchFolder() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// The parameters, the stereo rig, and a map holding its cameras and a
// pending key frame at the identity, as key-frame creation leaves them.
struct Scene {
    explicit Scene(const std::function<void(odometry::Parameters &)> &configure = {}) {
        parameters.slam.useSlam = true;
        parameters.slam.aprilTagEnabled = true;
        parameters.slam.useLandmarks = true;
        parameters.tracker.useStereo = true;
        // As the april-tags parameter set has it: landmarks replace the prior.
        parameters.slam.useVioAbsolutePrior = false;
        if (configure) configure(parameters);
        rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
        for (int i = 0; i < 2; ++i) {
            slam::Camera &camera = map->addCamera(i);
            camera.model = slam::Camera::Model::wrapTrackerCamera(parameters.slam, rig[i].camera);
            camera.keyFrameToCamera = util::SE3::fromMatrix(rig[i].imuToCamera * rig[0].imuToCamera.inverse());
        }
        sets = std::make_unique<velmora_test::RigFrameSets>(rig, parameters);
        beginKeyFrame();
    }

    // Commits the pending key frame (when there is one) and starts the next,
    // where odometry put the camera.
    void beginKeyFrame() {
        if (map->getPendingKeyFrame()) map->commitPendingKeyFrame();
        slam::KeyFrame &keyFrame = map->beginKeyFrame(nextKeyFrameId++);
        keyFrame.pose = keyFrame.vioPose = util::SE3::fromMatrix(cameraToWorld());
    }
    int pendingId() const { return map->getPendingKeyFrame()->id; }

    // Camera 0 coordinates into camera 1's.
    Eigen::Matrix4d firstToSecond() const { return rig[1].imuToCamera * rig[0].imuToCamera.inverse(); }

    std::shared_ptr<TagImage> image(const cv::Mat &pixels, int camera) const {
        auto image = std::make_shared<TagImage>();
        image->matrix = pixels;
        image->camera = rig[camera].camera;
        image->cameraIndex = camera;
        image->width = pixels.cols;
        image->height = pixels.rows;
        return image;
    }

    std::shared_ptr<tracker::FrameSet> mono(const cv::Mat &pixels) {
        return sets->makeFromImages({image(pixels, 0)}, 1.0, 1);
    }
    std::shared_ptr<tracker::FrameSet> stereo(const cv::Mat &first, const cv::Mat &second) {
        return sets->makeFromImages({image(first, 0), image(second, 1)}, 1.0, 1);
    }
    // Camera 0's picture with its registered depth, as an RGB-D pair.
    std::shared_ptr<tracker::FrameSet> withDepth(const cv::Mat &pixels, const cv::Mat &depth) {
        auto primary = image(pixels, 0);
        primary->depth = tracker::DepthFrame::create(parameters);
        const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
        primary->depth->setDepth(kWidth, kHeight, kDepthUnit, true, rig[0].camera, rig[0].camera, &identity, nullptr);
        std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::create(kWidth, kHeight, 1, util::DataType::UINT16);
        depth.copyTo(bitmap->getMat());
        primary->depth->setDepthBitmap(bitmap, nullptr);
        auto secondary = image(pixels, 1);
        secondary->pixels = false;
        secondary->depth = primary->depth;
        return sets->makeFromImages({primary, secondary}, 1.0, 1);
    }

    odometry::Parameters parameters;
    std::vector<velmora_test::RigCamera> rig;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<velmora_test::RigFrameSets> sets;
    int nextKeyFrameId = 0;
};

// The observation's pose and corners against the drawn truth, in the
// observing camera.
void expectObservationOf(const slam::Map &map, int keyFrameId, const TagPlacement &truth, int camera) {
    ASSERT_TRUE(map.hasLandmarkObservation(keyFrameId, truth.id));
    const slam::LandmarkObservation &observation = map.getLandmarkObservation(keyFrameId, truth.id);
    EXPECT_EQ(observation.cameraId, camera);
    // Camera coordinates into tag coordinates.
    const Eigen::Matrix4d expected = truth.tagToCamera.inverse();
    const Eigen::Matrix4d found = observation.pose.toMatrix();
    EXPECT_LT((found.block<3, 1>(0, 3) - expected.block<3, 1>(0, 3)).norm(), 0.01);
    EXPECT_LT(angleDegrees(found.topLeftCorner<3, 3>(), expected.topLeftCorner<3, 3>()), 1.0);
    ASSERT_EQ(observation.corners.size(), 4u);
    const slam::Camera::Model &model = *map.getCamera(camera).model;
    for (int i = 0; i < 4; ++i) {
        Eigen::Vector2f pixel;
        ASSERT_TRUE(model.modelToImagePixel(observation.corners[i], pixel));
        EXPECT_LT((pixel.cast<double>() - velmora_test::tagCornerPixel(truth, i, kIntrinsics)).norm(), 0.5)
            << "corner " << i << " off " << (pixel.cast<double>() - velmora_test::tagCornerPixel(truth, i, kIntrinsics)).transpose();
    }
}

struct DetectionCase {
    const char *name;
    const char *family;
    int id;
    double size;
    double distance;
    Eigen::Vector3d axis;
    double tiltDegrees;
};

// One camera: pose within 1 cm and 1 degree, corners within half a pixel,
// the landmark where the marker file puts it, and no depths.
TEST(AprilTagDetection, MonoPoseAndCornersOfDrawnTags) {
    const DetectionCase cases[] = {
        {"36h11 near, facing", "tag36h11", 0, 0.1, 0.5, Eigen::Vector3d::UnitY(), 0.0},
        {"36h11 at 1 m, turned 45 degrees", "tag36h11", 5, 0.16, 1.0, Eigen::Vector3d::UnitY(), 45.0},
        {"36h11 at 3 m, tipped 30 degrees", "tag36h11", 23, 0.4, 3.0, Eigen::Vector3d::UnitX(), 30.0},
        {"41h12 near, turned 60 degrees", "tagStandard41h12", 2, 0.1, 0.5, Eigen::Vector3d::UnitY(), -60.0},
        {"41h12 at 2 m, oblique 20 degrees", "tagStandard41h12", 11, 0.3, 2.0, Eigen::Vector3d(1, 1, 0), 20.0},
        {"41h12 at 3 m, tipped 60 degrees", "tagStandard41h12", 7, 0.6, 3.0, Eigen::Vector3d::UnitX(), 60.0},
    };
    for (const DetectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        const TagPlacement tag{c.family, c.id, c.size, tagInFront(c.distance, c.axis, c.tiltDegrees)};
        const Eigen::Matrix4d tagToWorld = markerWorld(tag.tagToCamera);
        const std::string path = writeFile("markers.json",
            nlohmann::json::array({marker(c.id, c.size, c.family, tagToWorld)}).dump());
        Scene scene([&](odometry::Parameters &p) {
            p.slam.aprilTagPath = path;
            p.tracker.useStereo = false;
        });
        auto detector = slam::AprilTag::create(scene.parameters, nullptr);
        detector->detect(*scene.mono(velmora_test::drawTags({tag}, kWidth, kHeight, kIntrinsics)), *scene.map);

        expectObservationOf(*scene.map, scene.pendingId(), tag, 0);
        const slam::LandmarkObservation &observation = scene.map->getLandmarkObservation(scene.pendingId(), c.id);
        EXPECT_FALSE(observation.hasDepths);
        EXPECT_TRUE(observation.depths.empty());
        ASSERT_TRUE(scene.map->hasLandmark(c.id));
        const slam::Landmark &landmark = scene.map->getLandmark(c.id);
        EXPECT_TRUE(landmark.pose.toMatrix().isApprox(tagToWorld, 1e-9));
        ASSERT_EQ(landmark.points.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            const Eigen::Vector3d expected = (tagToWorld * velmora_test::tagCornerInTag(tag, i).homogeneous()).head<3>();
            EXPECT_LT((landmark.points[i] - expected).norm(), 1e-6);
        }
    }
}

// Two cameras: a tag both see gets its corner depths by triangulation; a
// tag only the second camera sees is still observed, by camera 1 and
// without depths.
TEST(AprilTagDetection, TwoCamerasTriangulateSharedTagsAndKeepTheSecondCamerasOwn) {
    Scene scene;
    const Eigen::Matrix4d firstToSecond = scene.firstToSecond();
    // Seen by both, in camera 0's frame.
    const TagPlacement shared{"tag36h11", 1, 0.12, tagInFront(1.0, Eigen::Vector3d::UnitY(), 25.0, -0.15)};
    // At the right edge of camera 1's view, beyond camera 0's, in camera 1's
    // frame.
    const TagPlacement ownSecond{"tag36h11", 2, 0.08, tagInFront(0.6, Eigen::Vector3d::UnitY(), 10.0, 0.3)};
    TagPlacement sharedInSecond = shared;
    sharedInSecond.tagToCamera = firstToSecond * shared.tagToCamera;
    TagPlacement ownInFirst = ownSecond;
    ownInFirst.tagToCamera = firstToSecond.inverse() * ownSecond.tagToCamera;
    // The second tag really is cut off in camera 0.
    ASSERT_GT(velmora_test::tagCornerPixel(ownInFirst, 1, kIntrinsics).x(), kWidth);
    scene.parameters.slam.aprilTagPath = writeFile("markers.json",
        nlohmann::json::array({marker(1, 0.12, "tag36h11", markerWorld(shared.tagToCamera)),
                                  marker(2, 0.08, "tag36h11", markerWorld(ownInFirst.tagToCamera))})
            .dump());

    const cv::Mat first = velmora_test::drawTags({shared, ownInFirst}, kWidth, kHeight, kIntrinsics);
    const cv::Mat second = velmora_test::drawTags({sharedInSecond, ownSecond}, kWidth, kHeight, kIntrinsics);
    auto detector = slam::AprilTag::create(scene.parameters, nullptr);
    detector->detect(*scene.stereo(first, second), *scene.map);

    expectObservationOf(*scene.map, scene.pendingId(), shared, 0);
    const slam::LandmarkObservation &both = scene.map->getLandmarkObservation(scene.pendingId(), 1);
    ASSERT_TRUE(both.hasDepths);
    ASSERT_EQ(both.depths.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const double truth = velmora_test::tagCornerInCamera(shared, i).norm();
        EXPECT_NEAR(both.depths[i], truth, 0.01 * truth) << "corner " << i;
    }
    expectObservationOf(*scene.map, scene.pendingId(), ownSecond, 1);
    const slam::LandmarkObservation &secondOnly = scene.map->getLandmarkObservation(scene.pendingId(), 2);
    EXPECT_FALSE(secondOnly.hasDepths);
    EXPECT_TRUE(secondOnly.depths.empty());
}

// A depth image as the second image: the corner depths are read from it.
TEST(AprilTagDetection, DepthImageGivesCornerDepths) {
    const TagPlacement tag{"tag36h11", 9, 0.15, tagInFront(1.2, Eigen::Vector3d(1, -2, 0), 30.0, 0.1, -0.05)};
    const std::string path = writeFile("markers.json",
        nlohmann::json::array({marker(9, 0.15, "tag36h11", markerWorld(tag.tagToCamera))}).dump());
    Scene scene([&](odometry::Parameters &p) { p.slam.aprilTagPath = path; });
    const cv::Mat pixels = velmora_test::drawTags({tag}, kWidth, kHeight, kIntrinsics);
    const cv::Mat depth = velmora_test::drawTagPlaneDepth(tag, kWidth, kHeight, kIntrinsics, kDepthUnit);
    auto detector = slam::AprilTag::create(scene.parameters, nullptr);
    detector->detect(*scene.withDepth(pixels, depth), *scene.map);

    expectObservationOf(*scene.map, scene.pendingId(), tag, 0);
    const slam::LandmarkObservation &observation = scene.map->getLandmarkObservation(scene.pendingId(), 9);
    ASSERT_TRUE(observation.hasDepths);
    ASSERT_EQ(observation.depths.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const double truth = velmora_test::tagCornerInCamera(tag, i).norm();
        EXPECT_NEAR(observation.depths[i], truth, 0.01 * truth) << "corner " << i;
    }
}

// Exact corners of a tag seen by one camera of the stereo rig, as model
// pixels of that camera.
slam::TagDetection exactDetection(const slam::Map &map, const TagPlacement &tag, int camera) {
    slam::TagDetection detection;
    detection.id = tag.id;
    detection.camera = camera;
    detection.pose = util::SE3::fromMatrix(tag.tagToCamera.inverse());
    for (int i = 0; i < 4; ++i) {
        const Eigen::Vector3d corner = velmora_test::tagCornerInCamera(tag, i);
        EXPECT_TRUE(map.getCamera(camera).model->projectToPixel(corner, detection.corners[i]));
        detection.depths[i] = static_cast<float>(corner.norm());
    }
    return detection;
}

// The refinement fits the pose to the corners with the tag held where its
// definition puts it: exact corners leave an exact pose where it is, and
// bring a displaced one back; in either camera, with or without depths.
TEST(AprilTagRefinement, ExactCornersGiveTheTruePose) {
    Scene scene([](odometry::Parameters &p) { p.slam.aprilTagSize = 0.2; });
    auto optimizer = slam::MapOptimizer::create(scene.parameters, slam::MapOptimizer::PARAMETER_BACKEND);
    auto scratch = slam::Map::create();
    const TagPlacement tag{"tag36h11", 4, 0.2, tagInFront(1.5, Eigen::Vector3d(0, 1, 1), 40.0, 0.2, 0.1)};
    slam::TagDefinition definition;
    definition.id = 4;
    definition.size = 0.2f;
    definition.tagToWorld = util::SE3::fromMatrix(markerWorld(tag.tagToCamera));
    const util::SE3 displacement = util::SE3::fromMatrix(poseMatrix(Eigen::Vector3d(1, 2, 3), 2.0, Eigen::Vector3d(0.02, -0.01, 0.015)));
    struct Case {
        const char *name;
        int camera;
        bool depths;
        bool displaced;
    };
    const Case cases[] = {
        {"camera 0, in place", 0, false, false},
        {"camera 0, in place, with depths", 0, true, false},
        {"camera 0, displaced", 0, false, true},
        {"camera 1, in place", 1, false, false},
        {"camera 1, displaced, with depths", 1, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        slam::TagDetection detection = exactDetection(*scene.map, tag, c.camera);
        detection.depthsValid = c.depths;
        const util::SE3 truth = detection.pose;
        if (c.displaced) detection.pose = displacement * detection.pose;
        ASSERT_TRUE(slam::refineTagPose(
            *optimizer, *scratch, *scene.map, *scene.map->getPendingKeyFrame(), definition, detection));
        // Depths are stored in single precision.
        EXPECT_LT((detection.pose.t - truth.t).norm(), 1e-6);
        EXPECT_LT(detection.pose.q.angularDistance(truth.q), 1e-6);
    }
}

// The re-projection check: a corner 0.02 off in normalised coordinates is
// rejected with the default tolerance of 0.01; 0.005 off is accepted.
TEST(AprilTagRefinement, ReprojectionCheckRejectsAMovedCorner) {
    Scene scene([](odometry::Parameters &p) { p.slam.aprilTagSize = 0.2; });
    slam::TagDefinition definition;
    definition.id = 4;
    definition.size = 0.2f;
    const TagPlacement tag{"tag36h11", 4, 0.2, tagInFront(1.5, Eigen::Vector3d(0, 1, 1), 40.0, 0.2, 0.1)};
    const slam::Camera &camera = scene.map->getCamera(0);
    const double tolerance = scene.parameters.slam.aprilTagCornerStd;
    ASSERT_EQ(tolerance, 0.01);
    struct Case {
        int corner;
        Eigen::Vector2d offset; // normalised image coordinates
        bool accepted;
    };
    const Case cases[] = {
        {0, Eigen::Vector2d(0, 0), true},
        {1, Eigen::Vector2d(0.005, 0), true},
        {2, Eigen::Vector2d(0, -0.005), true},
        {1, Eigen::Vector2d(0.02, 0), false},
        {3, Eigen::Vector2d(0, 0.02), false},
        {2, Eigen::Vector2d(-0.0142, 0.0142), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "corner " << c.corner << " moved " << c.offset.transpose());
        slam::TagDetection detection = exactDetection(*scene.map, tag, 0);
        // The model's pixel of the moved normalised point.
        const Eigen::Vector3d corner = velmora_test::tagCornerInCamera(tag, c.corner);
        const Eigen::Vector2d moved = corner.head<2>() / corner.z() + c.offset;
        ASSERT_TRUE(camera.model->projectToPixel(moved.homogeneous(), detection.corners[c.corner]));
        EXPECT_EQ(slam::tagReprojectionAccepted(detection, definition, camera, tolerance), c.accepted);
    }
}

// What a sequence of key frames leaves in the map. Without a marker file
// the first tag defines the only one (at the origin, upright) and others
// are ignored; an id seen twice in one image is warned about once and
// observed once; without useLandmarks the map is not changed; a later key
// frame adds only its observation.
struct SequenceCase {
    const char *name;
    bool markerFile;
    int aprilTagId;
    bool useLandmarks;
    // The tags each key frame's image shows.
    std::vector<std::vector<TagPlacement>> keyFrames;
    std::set<int> landmarks;
    // Per key frame, the landmark ids it observes.
    std::vector<std::set<int>> observed;
    int warnings;
};

TEST(AprilTagLandmarks, SequencesOfKeyFrames) {
    const TagPlacement left3{"tag36h11", 3, 0.15, tagInFront(1.0, Eigen::Vector3d::UnitY(), 10.0, -0.25)};
    const TagPlacement right8{"tag36h11", 8, 0.15, tagInFront(1.0, Eigen::Vector3d::UnitY(), -10.0, 0.25)};
    const TagPlacement right3{"tag36h11", 3, 0.15, tagInFront(1.2, Eigen::Vector3d::UnitY(), 15.0, 0.25)};
    const TagPlacement left8{"tag36h11", 8, 0.15, tagInFront(0.9, Eigen::Vector3d::UnitY(), -20.0, -0.2)};
    const TagPlacement centre3{"tag36h11", 3, 0.15, tagInFront(0.8, Eigen::Vector3d::UnitY(), 0.0)};
    const SequenceCase cases[] = {
        {"no file: the first tag alone, others ignored", false, -1, true, {{left3}, {right8}, {right3, left8}}, {3},
            {{3}, {}, {3}}, 0},
        {"no file: the configured id", false, 8, true, {{left3, right8}, {right3}}, {8}, {{8}, {}}, 0},
        {"marker file: every tag it defines", true, -1, true, {{left3, right8}, {right8}}, {3, 8}, {{3, 8}, {8}}, 0},
        {"one id twice in an image", true, -1, true, {{left3, right3}}, {3}, {{3}}, 1},
        {"without landmarks nothing changes", true, -1, false, {{left3, right8}, {centre3}}, {}, {{}, {}}, 0},
    };
    // Upright tags (turned about the vertical only), as on a wall: their
    // world poses agree with the key frames' level odometry poses.
    const Eigen::Matrix4d world3 = markerWorld(left3.tagToCamera);
    const std::string path = writeFile("markers.json",
        nlohmann::json::array(
            {marker(3, 0.15, "tag36h11", world3), marker(8, 0.15, "tag36h11", markerWorld(right8.tagToCamera))})
            .dump());
    const std::string warning = "Velmora WARN: Detected AprilTag with id=3 multiple times in the same image!\n";
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene([&](odometry::Parameters &p) {
            p.tracker.useStereo = false;
            p.slam.useLandmarks = c.useLandmarks;
            p.slam.aprilTagFamily = "tag36h11";
            p.slam.aprilTagId = c.aprilTagId;
            if (c.markerFile) {
                p.slam.aprilTagPath = path;
            } else {
                p.slam.aprilTagSize = 0.15f;
            }
        });
        auto detector = slam::AprilTag::create(scene.parameters, nullptr);
        std::string errors;
        std::vector<int> keyFrameIds;
        for (std::size_t k = 0; k < c.keyFrames.size(); ++k) {
            if (k > 0) scene.beginKeyFrame();
            const util::SE3 before = scene.map->getPendingKeyFrame()->pose;
            keyFrameIds.push_back(scene.pendingId());
            const auto frameSet = scene.mono(velmora_test::drawTags(c.keyFrames[k], kWidth, kHeight, kIntrinsics));
            errors += velmora_test::captureOutput([&] { detector->detect(*frameSet, *scene.map); }).err;
            EXPECT_EQ(scene.map->getPendingKeyFrame()->pose.t, before.t);
            if (k == 0 && !c.landmarks.empty()) {
                // What a later key frame must not overwrite.
                ASSERT_TRUE(scene.map->hasLandmark(*c.landmarks.begin()));
                slam::Landmark &landmark = scene.map->getLandmark(*c.landmarks.begin());
                landmark.pose.t += Eigen::Vector3d(0.5, 0.0, 0.0);
                for (Eigen::Vector3d &point : landmark.points) point += Eigen::Vector3d(0.5, 0.0, 0.0);
            }
        }
        scene.map->commitPendingKeyFrame();

        std::set<int> landmarks;
        for (const auto &[id, landmark] : scene.map->landmarks()) landmarks.insert(id);
        EXPECT_EQ(landmarks, c.landmarks);
        for (std::size_t k = 0; k < keyFrameIds.size(); ++k) {
            const std::vector<int> &ids = scene.map->getLandmarkIdsOfKeyFrame(keyFrameIds[k]);
            EXPECT_EQ(std::set<int>(ids.begin(), ids.end()), c.observed[k]) << "key frame " << k;
            EXPECT_EQ(ids.size(), c.observed[k].size()) << "key frame " << k;
        }
        std::size_t warnings = 0;
        for (std::size_t at = errors.find(warning); at != std::string::npos; at = errors.find(warning, at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, static_cast<std::size_t>(c.warnings)) << errors;
        if (c.landmarks.empty()) continue;
        const slam::Landmark &first = scene.map->getLandmark(*c.landmarks.begin());
        // The world of a marker file, or without one the first tag upright
        // at the origin; moved by hand after the first key frame, and left
        // so by the later ones.
        Eigen::Matrix4d tagToWorld = world3;
        if (!c.markerFile) {
            tagToWorld.setIdentity();
            tagToWorld.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, 1, 0, -1, 0;
        }
        tagToWorld(0, 3) += 0.5;
        EXPECT_TRUE(first.pose.toMatrix().isApprox(tagToWorld, 1e-9)) << first.pose.toMatrix();
        for (int i = 0; i < 4; ++i) {
            const Eigen::Vector3d expected =
                (tagToWorld * velmora_test::tagCornerInTag(left3, i).homogeneous()).head<3>();
            EXPECT_LT((first.points[i] - expected).norm(), 1e-6) << "corner " << i;
        }
    }
}

// Settings and marker files that could never detect anything are refused
// when the detector is made, each with its text.
TEST(AprilTagSetup, RefusesBadSettingsAndMarkerFiles) {
    const std::string tag = marker(1, 0.1, "tag36h11", Eigen::Matrix4d::Identity()).dump();
    const std::string other = marker(2, 0.1, "tagStandard41h12", Eigen::Matrix4d::Identity()).dump();
    struct Case {
        const char *name;
        // The marker file's text; null for no file.
        const char *file;
        std::string text;
        std::function<void(odometry::SlamParameters &)> configure;
        const char *error;
    };
    const Case cases[] = {
        {"no file, no size", nullptr, "", {}, "Invalid aprilTagSize: -1.000000"},
        {"no file, size 0", nullptr, "", [](auto &s) { s.aprilTagSize = 0.0f; }, "Invalid aprilTagSize: 0.000000"},
        {"no file, unknown family", nullptr, "",
            [](auto &s) {
                s.aprilTagSize = 0.1f;
                s.aprilTagFamily = "tag36h10";
            },
            "Unrecognized tag family name: tag36h10."},
        {"empty file", "empty.json", "[]", {}, "AprilTag: 0 markers defined in "},
        {"two families", "mixed.json", "[" + tag + "," + other + "]", {}, "All AprilTags must have the same family!"},
        {"unknown family in the file", "unknown.json",
            "[" + marker(1, 0.1, "tagSquare", Eigen::Matrix4d::Identity()).dump() + "]", {},
            "Unrecognized tag family name: tagSquare."},
        {"unreadable file", "absent.json", "", {}, "Cannot open file: "},
        {"not JSON", "broken.json", "[{", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.slam.aprilTagEnabled = true;
        if (c.file) {
            parameters.slam.aprilTagPath = velmora_test::scratchFolder() + "/" + c.file;
            if (std::string(c.name) != "unreadable file") writeFile(c.file, c.text);
        }
        if (c.configure) c.configure(parameters.slam);
        try {
            slam::AprilTag::create(parameters, nullptr);
            ADD_FAILURE() << "not refused";
        } catch (const std::exception &error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
        EXPECT_THROW(slam::readAprilTagSetup(parameters.slam), std::exception);
    }
    // Without aprilTagEnabled nothing is read.
    odometry::Parameters off;
    off.slam.aprilTagPath = velmora_test::scratchFolder() + "/absent.json";
    EXPECT_NE(slam::AprilTag::create(off, nullptr), nullptr);
}

TEST(AprilTagDeathTest, CornerIndexBeyondFourIsFatal) {
    EXPECT_EQ(slam::tagCorner(0.2f, 2), Eigen::Vector3d(0.1f, -0.1f, 0.0));
    EXPECT_DEATH(slam::tagCorner(0.2f, 4), "AprilTag: invalid corner id: 4");
}

} // namespace

} // namespace test_april_tag
