#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/point_cloud.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/visual/track_store.hpp"
#include "support/cloud_recorder.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/image.hpp"
#include "tracker/image/rgbd_image.hpp"
#include "tracker/undistort/image_factory.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace test_point_cloud_handler {

namespace {

using tracker::Feature;

constexpr int kWidth = 320, kHeight = 240;
constexpr double kFocal = 250, kBaseline = 0.1;

using velmora_test::CloudRecorder;

// A rectified stereo pair (second camera kBaseline to the right) in the
// rendered room, at the room centre facing +z.
struct StereoRoom {
    StereoRoom() : rig(velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline)) {
        for (const auto &camera : rig) images.push_back(renderer.render(camera, imuToWorld));
    }

    // Metres from camera 0's centre to the surface seen at the pixel.
    double distanceAt(const Feature::Point &pixel) const {
        Eigen::Vector3d X;
        if (!renderer.pixelToWorld(rig[0], imuToWorld, Eigen::Vector2d(pixel.x, pixel.y), X)) return -1;
        return (X - imuToWorld.block<3, 1>(0, 3)).norm();
    }

    velmora_test::SceneRenderer renderer;
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    std::vector<velmora_test::RigCamera> rig;
    std::vector<cv::Mat> images;
};

// Features on a grid: every fifth has no observation in this frame set,
// every seventh was lost in it; both carry the depth 7.5, which must stay.
std::vector<Feature> gridFeatures() {
    std::vector<Feature> features;
    for (int y = 40; y <= kHeight - 40; y += 20) {
        for (int x = 60; x <= kWidth - 40; x += 20) {
            Feature f;
            f.id = static_cast<int>(features.size());
            f.cameraIndex = {0, -1};
            f.point[0] = {static_cast<float>(x), static_cast<float>(y)};
            f.status[0] = tracker::TRACK_VALID;
            if (f.id % 5 == 0) f.status[0] = tracker::TRACK_NO_OBSERVATION;
            if (f.id % 7 == 0) f.status[0] = tracker::TRACK_LOST;
            f.depth = f.isAlive() ? -1.0f : 7.5f;
            features.push_back(f);
        }
    }
    return features;
}

// Checks the depths the handler wrote against the rendered room.
void expectRoomDepths(const StereoRoom &room, const std::vector<Feature> &features) {
    int good = 0, tracked = 0;
    for (const Feature &f : features) {
        if (!f.isAlive()) {
            EXPECT_EQ(f.depth, 7.5f) << "feature " << f.id;
            continue;
        }
        ++tracked;
        const double expected = room.distanceAt(f.point[0]);
        if (expected > 0 && std::fabs(f.depth - expected) < 0.03 * expected) ++good;
    }
    // Block matching misses a few pixels (occlusion edges, plain texture).
    EXPECT_GT(good, 0.85 * tracked) << good << " of " << tracked;
}

enum class Source { IMAGES, FRAMES };

struct Depths {
    Depths(Source source, int cameras) : source(source) {
        parameters.tracker.useStereo = cameras > 1;
        frameSets = std::make_unique<velmora_test::RigFrameSets>(
            std::vector<velmora_test::RigCamera>(room.rig.begin(), room.rig.begin() + cameras), parameters);
    }

    std::shared_ptr<tracker::FrameSet> frameSet() {
        const std::size_t cameras = frameSets->rig().size();
        if (source == Source::FRAMES) {
            auto set = frameSets->make(std::vector<cv::Mat>(room.images.begin(), room.images.begin() + cameras), 0.0, 0);
            // The disparity-to-depth matrix a rectifier gives a pair with
            // parallel axes, principal points at the image centre.
            Eigen::Matrix4d &q = set->frames[0]->disparityToDepth;
            q.setZero();
            q(0, 0) = q(1, 1) = 1;
            q(0, 3) = -0.5 * (kWidth - 1);
            q(1, 3) = -0.5 * (kHeight - 1);
            q(2, 3) = kFocal;
            q(3, 2) = 1 / kBaseline;
            return set;
        }
        imageFactory = tracker::Image::Factory::create(parameters);
        std::vector<std::shared_ptr<tracker::Image>> images;
        std::vector<std::unique_ptr<util::Bitmap>> bitmaps;
        for (std::size_t i = 0; i < cameras; ++i) {
            bitmaps.push_back(util::Bitmap::createReferenceToData(kWidth, kHeight, 1, util::DataType::UINT8,
                room.images[i].data, static_cast<int>(room.images[i].step[0])));
        }
        if (cameras == 2) {
            auto pair = imageFactory->createStereoImages(
                *bitmaps[0], *bitmaps[1], room.rig[0].camera, room.rig[1].camera, frameSets->imuToCameras());
            images = {std::move(pair.first), std::move(pair.second)};
        } else {
            images = {imageFactory->createImage(*bitmaps[0], room.rig[0].camera, 0, frameSets->imuToCameras())};
        }
        return frameSets->makeFromImages(images, 0.0, 0);
    }

    Source source;
    StereoRoom room;
    odometry::Parameters parameters;
    std::unique_ptr<velmora_test::RigFrameSets> frameSets;
    std::unique_ptr<tracker::Image::Factory> imageFactory;
};

TEST(PointCloudHandler, FeatureDepthsFromTheStereoDepthMap) {
    const struct {
        const char *name;
        bool stereoDepthForTracks;
        bool useRectification;
        bool inputsRectified;
        int cameras;
        bool written;
    } cases[] = {
        {"switched on, inputs rectified", true, false, true, 2, true},
        {"switch off", false, false, true, 2, false},
        {"images not rectified", true, false, false, 2, false},
        {"one tracking frame", true, false, true, 1, false},
    };
    for (Source source : {Source::IMAGES, Source::FRAMES}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (source == Source::IMAGES ? ", whole-set images" : ", frames"));
            Depths depths(source, c.cameras);
            depths.parameters.tracker.stereoDepthForTracks = c.stereoDepthForTracks;
            depths.parameters.tracker.useRectification = c.useRectification;
            depths.parameters.tracker.inputsRectified = c.inputsRectified;
            auto set = depths.frameSet();
            std::vector<tracker::Frame *> frames;
            set->getTrackingFrames(frames);
            ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.cameras));
            auto handler = odometry::PointCloudHandler::create(depths.parameters);
            const std::vector<Feature> before = gridFeatures();
            std::vector<Feature> features = before;
            handler->computeFeatureDepths(*set, frames, features);
            if (c.written) {
                expectRoomDepths(depths.room, features);
            } else {
                for (std::size_t i = 0; i < features.size(); ++i) EXPECT_EQ(features[i].depth, before[i].depth);
            }
        }
    }
}

// A track store whose entry 0 holds observations of known pixels; the
// feature-point seam answers from a table.
struct PointFeatures {
    PointFeatures() : store(parameters) {
        store.addFrame(0, 0.0);
        // World-to-IMU: the IMU at (0.2, -0.1, 0.3), turned 0.1 rad about y.
        imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
        imuToWorld.block<3, 1>(0, 3) = Eigen::Vector3d(0.2, -0.1, 0.3);
        worldToCamera = imuToWorld.inverse(); // the IMU frame is camera 0's
    }

    // A track seen by `camera` at the pixel of the world point X.
    void observe(int track, int camera, const Eigen::Vector3d &X, bool hasPoint = true) {
        const Eigen::Vector3d P = (worldToCamera * X.homogeneous()).head<3>();
        odometry::TrackObservation o;
        o.cameraIndex = {camera, -1};
        o.camera[0].pixel = Eigen::Vector2d(kFocal * P.x() / P.z() + 0.5 * (kWidth - 1),
            kFocal * P.y() / P.z() + 0.5 * (kHeight - 1));
        store.frame(0).observations[track] = o;
        if (hasPoint) points[track] = X;
    }

    Eigen::Vector3d world(const Eigen::Vector3d &inCamera) const {
        return (imuToWorld * inCamera.homogeneous()).head<3>();
    }

    std::vector<odometry::PointFeature> run(odometry::PointCloudHandler &handler, const tracker::FrameSet &set,
        const tracker::Camera *camera = nullptr) {
        std::vector<tracker::Frame *> frames;
        set.getTrackingFrames(frames);
        if (!camera) camera = frames.at(0)->camera.get();
        std::vector<odometry::PointFeature> out(3); // stale entries go
        handler.computePointFeatures(
            worldToCamera,
            [this](int id, Eigen::Vector3d &X) {
                const auto it = points.find(id);
                if (it == points.end()) return false;
                X = it->second;
                return true;
            },
            store, *camera, frames, set, out);
        return out;
    }

    odometry::Parameters parameters;
    odometry::TrackStore store;
    Eigen::Matrix4d imuToWorld;
    Eigen::Matrix4d worldToCamera;
    std::map<int, Eigen::Vector3d> points;
};

TEST(PointCloudHandler, PointFeaturesOfTracksWithWorldPoints) {
    PointFeatures scene;
    scene.observe(9, 0, scene.world({0.3, 0.2, 2.0}));
    scene.observe(4, 0, scene.world({-0.5, 0.1, 3.0}));
    scene.observe(7, 0, scene.world({0.1, -0.3, 1.5}));
    scene.observe(5, 1, scene.world({0.0, 0.0, 2.5}));                // second camera only
    scene.observe(6, 0, scene.world({0.2, 0.2, 2.0}), false);         // no world point
    scene.observe(8, 0, scene.world({0.2, -0.2, 2.0}));
    scene.points[8] = scene.world({0, 0, 0});                         // at the camera centre
    scene.observe(3, 0, scene.world({0.4, 0.0, 2.0}));
    // Beyond the 60 degrees off the axis that the camera model accepts.
    scene.store.frame(0).observations[3].camera[0].pixel = {-1e4, 5};
    tracker::CameraModelParameters model;
    model.focalLengthX = model.focalLengthY = kFocal;
    model.principalPointX = 0.5 * (kWidth - 1);
    model.principalPointY = 0.5 * (kHeight - 1);
    model.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
    model.distortionCoefficients.assign(8, 0.0);
    model.fieldOfView = 120;
    const std::unique_ptr<tracker::Camera> camera = tracker::Camera::create(model, kWidth, kHeight);

    StereoRoom room;
    velmora_test::RigFrameSets frameSets({room.rig[0]}, scene.parameters);
    auto set = frameSets.make({room.images[0]}, 0.0, 17);
    auto handler = odometry::PointCloudHandler::create(scene.parameters);
    const std::vector<odometry::PointFeature> out = scene.run(*handler, *set, camera.get());
    ASSERT_EQ(out.size(), 3u);
    const int ids[] = {4, 7, 9};
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].id, ids[i]);
        EXPECT_EQ(out[i].status, 1);
        const odometry::TrackObservation &o = scene.store.frame(0).observations.at(ids[i]);
        EXPECT_EQ(out[i].u, static_cast<float>(o.camera[0].pixel.x()));
        EXPECT_EQ(out[i].v, static_cast<float>(o.camera[0].pixel.y()));
        EXPECT_EQ(out[i].position, scene.points.at(ids[i]));
    }
}

// With an observer connected the points are published in the camera frame,
// coloured from the frame set's first image with red and blue exchanged.
TEST(PointCloudHandler, PointFeaturesArePublishedWithColours) {
    PointFeatures scene;
    scene.parameters.tracker.useStereo = false;
    // Two points inside the image, one (with a world point) whose pixel
    // falls outside it.
    const Eigen::Vector3d inCamera[] = {{0.3, 0.2, 2.0}, {-0.5, 0.1, 3.0}, {3.0, 0.0, 2.0}};
    for (int i = 0; i < 3; ++i) scene.observe(i, 0, scene.world(inCamera[i]));
    // The camera model maps pixels outside the image too, so the third
    // track is kept; its colour is looked up outside the picture.
    StereoRoom room;
    velmora_test::RigFrameSets frameSets({room.rig[0]}, scene.parameters);
    auto imageFactory = tracker::Image::Factory::create(scene.parameters);
    auto grey = util::Bitmap::createReferenceToData(kWidth, kHeight, 1, util::DataType::UINT8, room.images[0].data,
        static_cast<int>(room.images[0].step[0]));
    std::shared_ptr<tracker::Image> image =
        imageFactory->createImage(*grey, room.rig[0].camera, 0, frameSets.imuToCameras());
    // Colour picture: channel c of pixel (x, y) holds (x + 3 y + 50 c) mod 256.
    std::shared_ptr<util::Bitmap> colour = util::Bitmap::create(kWidth, kHeight, 3, util::DataType::UINT8);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c) colour->getMat().ptr<std::uint8_t>(y)[3 * x + c] = (x + 3 * y + 50 * c) % 256;
        }
    }
    image->setRgbBitmap(colour);
    auto set = frameSets.makeFromImages({image}, 0.0, 23);

    auto handler = odometry::PointCloudHandler::create(scene.parameters);
    CloudRecorder recorder;
    // Nothing is published before an observer is connected.
    scene.run(*handler, *set);
    EXPECT_TRUE(recorder.clouds.empty());
    handler->setDebugAPI(&recorder);
    ASSERT_EQ(scene.run(*handler, *set).size(), 3u);
    ASSERT_EQ(recorder.clouds.size(), 1u);
    EXPECT_EQ(recorder.frameNumbers[0], 23);
    EXPECT_EQ(recorder.kinds[0], 0);
    EXPECT_TRUE(recorder.hadColors[0]);
    const util::PointCloud &cloud = recorder.clouds[0];
    ASSERT_EQ(cloud.positions.size(), 3u);
    ASSERT_EQ(cloud.colors.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT((cloud.positions[i].cast<double>() - inCamera[i]).norm(), 1e-5) << i;
        const int x = static_cast<int>(kFocal * inCamera[i].x() / inCamera[i].z() + 0.5 * (kWidth - 1));
        const int y = static_cast<int>(kFocal * inCamera[i].y() / inCamera[i].z() + 0.5 * (kHeight - 1));
        std::uint8_t rgb[3];
        cloud.colors.getRgb(rgb, i);
        if (x >= kWidth) {
            EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 0) << i;
            continue;
        }
        // Stored bytes b0 b1 b2 come out as b2 b1 b0.
        EXPECT_EQ(rgb[0], (x + 3 * y + 100) % 256) << i;
        EXPECT_EQ(rgb[1], (x + 3 * y + 50) % 256) << i;
        EXPECT_EQ(rgb[2], (x + 3 * y) % 256) << i;
    }

    // Without a colour frame the grey picture gives one byte per point.
    image->setRgbBitmap(nullptr);
    scene.run(*handler, *set);
    ASSERT_EQ(recorder.clouds.size(), 2u);
    std::uint8_t rgb[3];
    recorder.clouds[1].colors.getRgb(rgb, 0);
    const int x0 = static_cast<int>(kFocal * 0.3 / 2.0 + 0.5 * (kWidth - 1));
    const int y0 = static_cast<int>(kFocal * 0.2 / 2.0 + 0.5 * (kHeight - 1));
    const std::uint8_t expectedGrey = room.images[0].at<std::uint8_t>(y0, x0);
    EXPECT_EQ(rgb[0], expectedGrey);
    EXPECT_EQ(rgb[1], expectedGrey);
    EXPECT_EQ(rgb[2], expectedGrey);

    // A two-channel colour picture has no colour rule. (The image library
    // has started worker threads by now.)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    image->setRgbBitmap(std::shared_ptr<util::Bitmap>(util::Bitmap::create(kWidth, kHeight, 2, util::DataType::UINT8)));
    EXPECT_DEATH(scene.run(*handler, *set), "Velmora ERROR: invalid number of channels");
}

// A colour camera (rig camera 0 of the room) and a depth camera beside it,
// turned 25 degrees to the right, so that part of what the depth camera sees
// lies outside the colour picture.
struct DepthRig {
    DepthRig() {
        colourRig = {room.rig[0]};
        depthCamera = room.rig[0];
        depthCamera.imuToCamera.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(-0.44, Eigen::Vector3d::UnitY()).toRotationMatrix();
        depthCamera.imuToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(-0.05, 0, 0);
        const cv::Mat depth = room.renderer.renderDepth(depthCamera, room.imuToWorld, kMetresPerUnit);
        depthBitmap = util::Bitmap::create(kWidth, kHeight, 1, util::DataType::UINT16);
        depth.copyTo(depthBitmap->getMat());
    }

    // Channel c of pixel (x, y) holds (x + 3 y + 50 c) mod 256.
    static std::shared_ptr<util::Bitmap> colourPicture(int channels) {
        std::shared_ptr<util::Bitmap> picture = util::Bitmap::create(kWidth, kHeight, channels, util::DataType::UINT8);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                for (int c = 0; c < channels; ++c) {
                    picture->getMat().ptr<std::uint8_t>(y)[channels * x + c] = (x + 3 * y + 50 * c) % 256;
                }
            }
        }
        return picture;
    }

    // The colour of a camera-frame point by the pinhole formula: the
    // picture's first three channels (grey repeated) at the truncated pixel,
    // black behind the camera or outside the picture.
    static std::array<int, 3> expectedColour(const Eigen::Vector3f &p, int channels, bool &inside) {
        inside = false;
        if (p.z() <= 0) return {0, 0, 0};
        const int x = static_cast<int>(kFocal * p.x() / p.z() + 0.5 * (kWidth - 1));
        const int y = static_cast<int>(kFocal * p.y() / p.z() + 0.5 * (kHeight - 1));
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return {0, 0, 0};
        inside = true;
        if (channels == 1) {
            const int grey = (x + 3 * y) % 256;
            return {grey, grey, grey};
        }
        return {(x + 3 * y) % 256, (x + 3 * y + 50) % 256, (x + 3 * y + 100) % 256};
    }

    static constexpr double kMetresPerUnit = 0.001;
    StereoRoom room;
    std::vector<velmora_test::RigCamera> colourRig;
    velmora_test::RigCamera depthCamera;
    std::shared_ptr<util::Bitmap> depthBitmap;
};

// Checks a coloured cloud against the pinhole projection into the picture.
void expectProjectedColours(const util::PointCloud &cloud, int channels) {
    ASSERT_FALSE(cloud.positions.empty());
    ASSERT_EQ(cloud.colors.size(), cloud.positions.size());
    int inside = 0, outside = 0;
    for (std::size_t i = 0; i < cloud.positions.size(); ++i) {
        bool in = false;
        const std::array<int, 3> expected = DepthRig::expectedColour(cloud.positions[i], channels, in);
        (in ? inside : outside)++;
        std::uint8_t rgb[3];
        cloud.colors.getRgb(rgb, i);
        ASSERT_EQ(rgb[0], expected[0]) << i;
        ASSERT_EQ(rgb[1], expected[1]) << i;
        ASSERT_EQ(rgb[2], expected[2]) << i;
    }
    // The depth camera sees both inside and beside the colour picture.
    EXPECT_GT(inside, 100);
    EXPECT_GT(outside, 100);
}

// The depth of tracking frame 0 (no whole-set image): its depth frame's
// cloud is coloured from the frame's own picture, stored colours in their
// stored order (no red-blue exchange), one grey byte for a grey picture.
TEST(PointCloudHandler, DepthCloudColoursOfAFramesDepth) {
    for (int channels : {1, 3, 4}) {
        SCOPED_TRACE(channels);
        DepthRig rig;
        odometry::Parameters parameters;
        parameters.tracker.computeStereoPointCloud = true;
        velmora_test::RigFrameSets frameSets(rig.colourRig, parameters);
        auto set = frameSets.make({rig.room.images[0]}, 0.0, 17);
        tracker::Frame &frame = *set->frames[0];
        frame.bitmap = DepthRig::colourPicture(channels);
        std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
        const Eigen::Matrix4d colourPose = rig.colourRig[0].imuToCamera;
        const Eigen::Matrix4d depthPose = rig.depthCamera.imuToCamera;
        depth->setDepth(kWidth, kHeight, DepthRig::kMetresPerUnit, false, rig.colourRig[0].camera,
            rig.depthCamera.camera, &colourPose, &depthPose);
        depth->setDepthBitmap(rig.depthBitmap, nullptr);
        frame.depthFrame = depth;
        std::vector<tracker::Frame *> frames;
        set->getTrackingFrames(frames);

        auto handler = odometry::PointCloudHandler::create(parameters);
        // Without an observer the depth frame's own cloud is coloured.
        handler->computeDepthPointCloud(*set, frames);
        expectProjectedColours(depth->getPointCloud(), channels);

        CloudRecorder recorder;
        handler->setDebugAPI(&recorder);
        handler->computeDepthPointCloud(*set, frames);
        ASSERT_EQ(recorder.clouds.size(), 1u);
        EXPECT_EQ(recorder.frameNumbers[0], 17);
        EXPECT_EQ(recorder.kinds[0], 0);
        EXPECT_TRUE(recorder.hadColors[0]);
        EXPECT_EQ(recorder.clouds[0].positions, depth->getPointCloud().positions);
        expectProjectedColours(recorder.clouds[0], channels);
    }
}

// The depth of a whole-set colour-and-depth image: coloured from the image's
// colour frame.
TEST(PointCloudHandler, DepthCloudColoursOfAnImagesDepth) {
    DepthRig rig;
    odometry::Parameters parameters;
    parameters.tracker.computeStereoPointCloud = true;
    velmora_test::RigFrameSets frameSets(rig.colourRig, parameters);
    const std::vector<Eigen::Matrix4d> matrices = {rig.colourRig[0].imuToCamera, rig.depthCamera.imuToCamera};
    auto factory = tracker::Image::RGBDFactory::create(parameters, matrices);
    auto grey = util::Bitmap::createReferenceToData(kWidth, kHeight, 1, util::DataType::UINT8,
        rig.room.images[0].data, static_cast<int>(rig.room.images[0].step[0]));
    auto images = factory->createImages(rig.colourRig[0].camera, *grey, rig.depthCamera.camera, *rig.depthBitmap,
        DepthRig::kMetresPerUnit, matrices);
    std::shared_ptr<tracker::Image> image = std::move(images.first);
    image->setRgbBitmap(DepthRig::colourPicture(3));
    auto set = frameSets.makeFromImages({image}, 0.0, 5);
    std::vector<tracker::Frame *> frames;
    set->getTrackingFrames(frames);

    auto handler = odometry::PointCloudHandler::create(parameters);
    CloudRecorder recorder;
    handler->setDebugAPI(&recorder);
    handler->computeDepthPointCloud(*set, frames);
    expectProjectedColours(image->getPointCloud(), 3);
    ASSERT_EQ(recorder.clouds.size(), 1u);
    EXPECT_EQ(recorder.frameNumbers[0], 5);
    expectProjectedColours(recorder.clouds[0], 3);
}

TEST(PointCloudHandler, DepthCloudWithoutDepthOrSwitchedOff) {
    DepthRig rig;
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        odometry::Parameters parameters;
        parameters.tracker.computeStereoPointCloud = enabled;
        velmora_test::RigFrameSets frameSets(rig.colourRig, parameters);
        auto set = frameSets.make({rig.room.images[0]}, 0.0, 9);
        std::vector<tracker::Frame *> frames;
        set->getTrackingFrames(frames);
        auto handler = odometry::PointCloudHandler::create(parameters);
        CloudRecorder recorder;
        handler->setDebugAPI(&recorder);
        // No depth frame: an empty cloud without colours is published.
        handler->computeDepthPointCloud(*set, frames);
        // A depth frame without a depth bitmap counts as none.
        set->frames[0]->depthFrame = tracker::DepthFrame::create(parameters);
        handler->computeDepthPointCloud(*set, frames);
        if (!enabled) {
            EXPECT_TRUE(recorder.clouds.empty());
            continue;
        }
        ASSERT_EQ(recorder.clouds.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(recorder.clouds[i].positions.empty());
            EXPECT_FALSE(recorder.hadColors[i]);
            EXPECT_EQ(recorder.kinds[i], 0);
            EXPECT_EQ(recorder.frameNumbers[i], 9);
        }
        EXPECT_THROW(handler->computeDepthPointCloud(*set, {}), std::out_of_range);
    }
}

TEST(PointCloudHandler, MapPointsProjectIntoEveryTrackingCamera) {
    odometry::Parameters parameters;
    StereoRoom room;
    velmora_test::RigFrameSets frameSets(room.rig, parameters);
    auto set = frameSets.make(room.images, 0.0, 0);
    std::vector<tracker::Frame *> frames;
    set->getTrackingFrames(frames);
    ASSERT_EQ(frames.size(), 2u);

    // The IMU (= camera 0) at (1, 0, 0.5), not turned.
    Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
    worldToImu.block<3, 1>(0, 3) = -Eigen::Vector3d(1, 0, 0.5);
    const std::vector<Eigen::Vector3d> mapPoints = {{1.2, 0.3, 3.5}, {0.5, -0.2, 2.5}, {1.0, 0.0, -1.0}};
    std::vector<std::vector<Feature::Point>> perFrame(3, std::vector<Feature::Point>(5));
    odometry::projectMapPoints(
        [&](const Eigen::Matrix4d &imuToCamera) -> Eigen::Matrix4d { return imuToCamera * worldToImu; }, frames,
        mapPoints, perFrame);
    ASSERT_EQ(perFrame.size(), 2u);
    for (int camera = 0; camera < 2; ++camera) {
        ASSERT_EQ(perFrame[camera].size(), 3u) << camera;
        // Camera 1 sits kBaseline to the right of camera 0.
        const Eigen::Vector3d centre(1 + camera * kBaseline, 0, 0.5);
        for (int i = 0; i < 2; ++i) {
            const Eigen::Vector3d P = mapPoints[i] - centre;
            EXPECT_NEAR(perFrame[camera][i].x, kFocal * P.x() / P.z() + 0.5 * (kWidth - 1), 1e-3);
            EXPECT_NEAR(perFrame[camera][i].y, kFocal * P.y() / P.z() + 0.5 * (kHeight - 1), 1e-3);
        }
        // Behind both cameras.
        EXPECT_EQ(perFrame[camera][2].x, -1.0f);
        EXPECT_EQ(perFrame[camera][2].y, -1.0f);
    }
}

} // namespace

} // namespace test_point_cloud_handler
