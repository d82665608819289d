// The public mapping records built from tracker frame sets, point clouds
// and meshes: which frames a key frame gets, with which cameras and images,
// and the index checks and data arrays of clouds and meshes.
#include "slam/mapping/frame_set_wrapper.hpp"
#include "slam/mapping/mesh_wrapper.hpp"
#include "slam/mapping/point_cloud_wrapper.hpp"

#include "codegen/parameters.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "slam/support/mapping_frames.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/rgbd_image.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_mapping_output_types {

namespace {

using velmora_test::HandMadeImage;
using velmora_test::modelOf;

// Builds small tracker frame sets, point clouds and meshes by hand, wraps them in the public
// mapping types and checks what comes out. Rig supplies the cameras and pictures;
// FrameSetWrapper::create turns a frame set into up to four frames and records the chosen cameras
// in a MappingCameras that the caller passes from one key frame to the next. Most frame checks
// compare pointers, so they prove that bitmaps and camera objects are shared and not merely equal.
// The cloud and mesh tests read the same values through the indexed getters and the flat arrays.
constexpr int kWidth = 32;
constexpr int kHeight = 24;
constexpr double kDepthScale = 0.001;

// A two-camera rig, a depth camera of its own, and the pictures of a key
// frame: grey images of both cameras, a colour copy and a depth map.
struct Rig {
    // Stereo is switched on before any frame set exists, because fromImages and fromBitmaps hand
    // these parameters on. The depth camera is kept out of `cameras`, so it does not count as a
    // camera of the rig.
    Rig() {
        parameters.tracker.useStereo = true;
        cameras = velmora_test::makePinholeRig(kWidth, kHeight, 30, 0.1);
        depthCamera = velmora_test::trackerCamera(0, 25, 25, 16, 12, kWidth, kHeight);
        grey0 = velmora_test::bitmapOf(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(10)));
        grey1 = velmora_test::bitmapOf(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(20)));
        colour = velmora_test::bitmapOf(cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(1, 2, 3)));
        depth = velmora_test::bitmapOf(cv::Mat(kHeight, kWidth, CV_16UC1, cv::Scalar(1500)));
    }

    // Each call returns a new image, so a test can attach a colour copy or a depth frame without
    // affecting other images. The bitmap itself is shared with the rig, which is what lets the
    // tests compare pointers. `camera` indexes the two-camera rig without a check and must be 0 or
    // 1.
    std::shared_ptr<HandMadeImage> image(std::shared_ptr<util::Bitmap> bitmap, int camera) const {
        auto image = std::make_shared<HandMadeImage>();
        image->bitmap = std::move(bitmap);
        image->camera = cameras[camera].camera;
        image->width = kWidth;
        image->height = kHeight;
        return image;
    }

    // A raw depth map seen by `secondCamera` (the frame's own camera for a
    // registered one).
    std::shared_ptr<tracker::DepthFrame> depthFrame(std::shared_ptr<const tracker::Camera> secondCamera) const {
        std::shared_ptr<tracker::DepthFrame> frame = tracker::DepthFrame::create(parameters);
        const Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        // Registration is decided by object identity: only the very camera object of rig camera 0
        // counts, not another with equal parameters. A registered map passes no second pose.
        const bool aligned = secondCamera == cameras[0].camera;
        frame->setDepth(kWidth, kHeight, kDepthScale, aligned, cameras[0].camera, secondCamera, &pose,
            aligned ? nullptr : &pose);
        // The rig's depth bitmap goes in as it is, so tests can expect this same object as the
        // image of the resulting depth frame.
        frame->setDepthBitmap(depth, nullptr);
        return frame;
    }

    // A configuration of its own per frame set: one configuration serves
    // one number of frames.
    std::shared_ptr<tracker::FrameSet> fromImages(const std::vector<std::shared_ptr<tracker::Image>> &images) {
        velmora_test::RigFrameSets sets(cameras, parameters);
        return sets.makeFromImages(images, 1.0, 1);
    }
    std::shared_ptr<tracker::FrameSet> fromBitmaps(const std::vector<cv::Mat> &pictures) {
        velmora_test::RigFrameSets sets(cameras, parameters);
        return sets.make(pictures, 1.0, 1);
    }

    odometry::Parameters parameters;
    std::vector<velmora_test::RigCamera> cameras;
    std::shared_ptr<const tracker::Camera> depthCamera;
    std::shared_ptr<util::Bitmap> grey0, grey1, colour, depth;
};

// One row of the frame-set table. All members are functions of the Rig because every case gets a
// new one: `build` and the expectations must run on the same Rig, or the pointers they return
// could not match.
struct FrameSetCase {
    const char *name;
    std::function<std::shared_ptr<tracker::FrameSet>(Rig &)> build;
    // Expected images (null: the frame must be absent, or have no image for
    // the primary frame); the depth camera's model (null: the primary).
    std::function<std::shared_ptr<util::Bitmap>(Rig &)> primary, secondary, rgb, depth;
    std::function<std::shared_ptr<const tracker::Camera>(Rig &)> depthModel;
};

// Fills the expectation columns for frames that must be absent. In the primary column it means
// something else: the frame exists but carries no image.
std::shared_ptr<util::Bitmap> none(Rig &) {
    return nullptr;
}

TEST(MappingFrameSet, FramesOfATrackerFrameSet) {
    const auto grey0 = [](Rig &r) { return r.grey0; };
    const auto grey1 = [](Rig &r) { return r.grey1; };
    const auto colour = [](Rig &r) { return r.colour; };
    const auto depth = [](Rig &r) { return r.depth; };
    // Cases without depth also carry this in their last column, where it has no effect: depthModel
    // is only called once a depth frame is present.
    const auto onPrimary = [](Rig &) { return std::shared_ptr<const tracker::Camera>(); };
    const auto ownCamera = [](Rig &r) { return r.depthCamera; };
    // After the name and the builder, the columns are primary, secondary, colour, depth and the
    // depth camera's model. Two rows pass two images: with separate bitmaps the second becomes the
    // secondary frame, while a second image with the first one's bitmap yields none.
    const FrameSetCase cases[] = {
        {"mono", [](Rig &r) { return r.fromImages({r.image(r.grey0, 0)}); }, grey0, none, none, none, onPrimary},
        {"stereo",
            [](Rig &r) { return r.fromImages({r.image(r.grey0, 0), r.image(r.grey1, 1)}); },
            grey0, grey1, none, none, onPrimary},
        {"a second image sharing the first one's bitmap",
            [](Rig &r) { return r.fromImages({r.image(r.grey0, 0), r.image(r.grey0, 1)}); },
            grey0, none, none, none, onPrimary},
        {"colour copy",
            [](Rig &r) {
                auto image = r.image(r.grey0, 0);
                image->setRgbBitmap(r.colour);
                return r.fromImages({image});
            },
            grey0, none, colour, none, onPrimary},
        {"RGB-D registered to the colour camera",
            [](Rig &r) {
                auto image = r.image(r.grey0, 0);
                image->setRgbBitmap(r.colour);
                // Passing the camera of image 0 makes the map registered, so the depth frame is
                // expected on the primary camera object with depthAlignedToPrimary set.
                image->depth = r.depthFrame(r.cameras[0].camera);
                return r.fromImages({image});
            },
            grey0, none, colour, depth, onPrimary},
        {"RGB-D with a depth camera of its own, no colour copy",
            [](Rig &r) {
                auto image = r.image(r.grey0, 0);
                image->depth = r.depthFrame(r.depthCamera);
                return r.fromImages({image});
            },
            grey0, none, none, depth, ownCamera},
        {"no images: the first tracking frame's bitmap and depth",
            [](Rig &r) {
                // Built from pictures instead of images, this set has its colour and depth
                // attached straight to the first tracking frame. The wrapper is then expected to
                // take both from there and to leave the primary frame without an image. The second
                // picture yields no secondary frame either.
                auto set = r.fromBitmaps({r.grey0->getMat(), r.grey1->getMat()});
                set->frames[0]->bitmap = r.colour;
                set->frames[0]->depthFrame = r.depthFrame(r.depthCamera);
                return set;
            },
            none, none, colour, depth, ownCamera},
    };
    for (const FrameSetCase &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const std::shared_ptr<tracker::FrameSet> frameSet = c.build(rig);
        // Starts empty for every case, so create() has to settle the cameras from this frame set
        // alone. It is filled in by the call, and the check on primaryCamera below reads it back.
        slam::MappingCameras cameras;
        const auto wrapper = slam::FrameSetWrapper::create(*frameSet, cameras,
            std::make_shared<slam::AlignerCache>(), std::make_shared<slam::UndistorterCache>());

        // Dereferenced without a null check because a primary frame is expected in every case,
        // even the one where its image is null.
        const velmora::mapping::Frame &primary = *wrapper->primaryFrame;
        EXPECT_EQ(primary.cameraPose.camera, cameras.primaryCamera);
        // modelOf leads from the public camera back to the tracker camera behind it, so this
        // checks that the rig's own camera object is wrapped and not a copy.
        EXPECT_EQ(modelOf(primary.cameraPose.camera), rig.cameras[0].camera.get());
        EXPECT_EQ(primary.image, c.primary(rig));
        // Frames that are not depth maps carry -1 as their scale; only the depth frame has a real
        // one, here 0.001.
        EXPECT_EQ(primary.depthScale, -1.0);

        // Presence is asserted first and contents only when the frame exists. A failed ASSERT
        // leaves the whole test function, so the remaining cases are not run.
        ASSERT_EQ(wrapper->secondaryFrame != nullptr, c.secondary(rig) != nullptr);
        if (wrapper->secondaryFrame) {
            EXPECT_EQ(wrapper->secondaryFrame->image, c.secondary(rig));
            EXPECT_EQ(modelOf(wrapper->secondaryFrame->cameraPose.camera), rig.cameras[1].camera.get());
            EXPECT_EQ(wrapper->secondaryFrame->depthScale, -1.0);
        }

        ASSERT_EQ(wrapper->rgbFrame != nullptr, c.rgb(rig) != nullptr);
        if (wrapper->rgbFrame) {
            EXPECT_EQ(wrapper->rgbFrame->image, c.rgb(rig));
            // The same camera object as the primary frame.
            EXPECT_EQ(wrapper->rgbFrame->cameraPose.camera, primary.cameraPose.camera);
            EXPECT_EQ(wrapper->rgbFrame->depthScale, -1.0);
        }

        ASSERT_EQ(wrapper->depthFrame != nullptr, c.depth(rig) != nullptr);
        if (wrapper->depthFrame) {
            EXPECT_EQ(wrapper->depthFrame->image, c.depth(rig));
            EXPECT_EQ(wrapper->depthFrame->depthScale, kDepthScale);
            const auto model = c.depthModel(rig);
            if (model) {
                // A depth camera of its own needs a public camera object distinct from the
                // primary's, with the depth camera as its model. If the two were one object,
                // pixels of the depth map would be read with the wrong intrinsics.
                EXPECT_NE(wrapper->depthFrame->cameraPose.camera, primary.cameraPose.camera);
                EXPECT_EQ(modelOf(wrapper->depthFrame->cameraPose.camera), model.get());
            } else {
                EXPECT_EQ(wrapper->depthFrame->cameraPose.camera, primary.cameraPose.camera);
            }
            EXPECT_EQ(wrapper->depthAlignedToPrimary, !model);
        } else {
            EXPECT_FALSE(wrapper->depthAlignedToPrimary);
        }
    }
}

// The engine's own RGB-D images: the pair's second image is the depth,
// which shares the colour image's bitmap, so there is no secondary frame.
TEST(MappingFrameSet, EngineRgbdPair) {
    Rig rig;
    const std::vector<Eigen::Matrix4d> matrices = {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
    auto factory = tracker::Image::RGBDFactory::create(rig.parameters, matrices);
    // Only rig camera 0 is passed, so the engine's depth belongs to the same view as the grey
    // image. That is why the depth frame is expected on the primary camera further down.
    auto images = factory->createImages(rig.cameras[0].camera, *rig.grey0, nullptr, *rig.depth, kDepthScale, matrices);
    std::shared_ptr<tracker::Image> first = std::move(images.first), second = std::move(images.second);
    // The colour copy is attached to the first image only, which is where the wrapper's colour
    // frame comes from.
    first->setRgbBitmap(rig.colour);
    const auto frameSet = rig.fromImages({first, second});

    slam::MappingCameras cameras;
    const auto wrapper = slam::FrameSetWrapper::create(*frameSet, cameras, std::make_shared<slam::AlignerCache>(),
        std::make_shared<slam::UndistorterCache>());
    EXPECT_EQ(wrapper->secondaryFrame, nullptr);
    ASSERT_NE(wrapper->rgbFrame, nullptr);
    ASSERT_NE(wrapper->depthFrame, nullptr);
    EXPECT_TRUE(wrapper->depthAlignedToPrimary);
    EXPECT_EQ(wrapper->depthFrame->cameraPose.camera, wrapper->primaryFrame->cameraPose.camera);
    // The depth is the engine's pooled copy of the caller's map.
    const auto depthImage = std::dynamic_pointer_cast<const util::Bitmap>(wrapper->depthFrame->image);
    ASSERT_NE(depthImage, nullptr);
    EXPECT_EQ(cv::norm(depthImage->getMat(), rig.depth->getMat(), cv::NORM_INF), 0.0);
}

// Cameras are settled once per mapper: the primary from the first frame set,
// the secondary from the first with a second image of its own; a depth
// camera of its own is new for every frame set, and a depth map once found
// on the primary camera marks every later frame set.
TEST(MappingFrameSet, CamerasAcrossKeyFrames) {
    Rig rig;
    slam::MappingCameras cameras;
    auto alignerCache = std::make_shared<slam::AlignerCache>();
    auto undistorterCache = std::make_shared<slam::UndistorterCache>();
    // Every call shares the same `cameras` and caches by reference, so each result depends on the
    // calls before it. Reordering the builds below changes what they should return.
    const auto build = [&](std::vector<std::shared_ptr<tracker::Image>> images) {
        return slam::FrameSetWrapper::create(*rig.fromImages(images), cameras, alignerCache, undistorterCache);
    };

    // Settles the primary camera only. With no second image, the secondary stays null until the
    // first stereo set further down.
    auto mono = build({rig.image(rig.grey0, 0)});
    EXPECT_EQ(cameras.secondaryCamera, nullptr);
    auto withOwnDepth = rig.image(rig.grey0, 0);
    withOwnDepth->depth = rig.depthFrame(rig.depthCamera);
    auto stereo1 = build({withOwnDepth, rig.image(rig.grey1, 1)});
    auto stereo2 = build({withOwnDepth, rig.image(rig.grey1, 1)});
    EXPECT_EQ(stereo1->primaryFrame->cameraPose.camera, mono->primaryFrame->cameraPose.camera);
    EXPECT_EQ(stereo1->secondaryFrame->cameraPose.camera, stereo2->secondaryFrame->cameraPose.camera);
    // Both sets use the same image and the same tracker depth camera, yet the public camera
    // objects differ, because this one is not kept between frame sets.
    EXPECT_NE(stereo1->depthFrame->cameraPose.camera, stereo2->depthFrame->cameraPose.camera);
    EXPECT_FALSE(stereo2->depthAlignedToPrimary);

    auto registered = rig.image(rig.grey0, 0);
    registered->depth = rig.depthFrame(rig.cameras[0].camera);
    EXPECT_TRUE(build({registered})->depthAlignedToPrimary);
    // The very image that gave false in the stereo sets gives true now, because the registered map
    // came in between. The stereo checks therefore have to stay ahead of the registered build.
    EXPECT_TRUE(build({withOwnDepth})->depthAlignedToPrimary);
    // Each wrapper stores its own flag when it is created, so a later registered map does not
    // change key frames already handed out.
    EXPECT_FALSE(stereo2->depthAlignedToPrimary);

    // A copy is a frame set of its own over the same frames and caches.
    const auto copy = std::make_shared<slam::FrameSetWrapper>(*stereo1);
    EXPECT_NE(copy.get(), stereo1.get());
    EXPECT_EQ(copy->primaryFrame, stereo1->primaryFrame);
    EXPECT_EQ(copy->secondaryFrame, stereo1->secondaryFrame);
    EXPECT_EQ(copy->depthFrame, stereo1->depthFrame);
    EXPECT_EQ(copy->alignerCache, alignerCache);
    EXPECT_EQ(copy->undistorterCache, undistorterCache);
}

// Three points with distinct coordinates, so a mixed-up index or axis shows. With 0 channels no
// colours are stored; 1 gives the greys 7, 47 and 87; 3 gives (0, 100, 200), (1, 101, 201) and (2,
// 102, 202).
std::shared_ptr<util::PointCloud> cloud(int colourChannels, bool normals) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = {{1, 2, 3}, {-1, 0.5f, 4}, {0, 0, 2}};
    if (normals) cloud->normals = {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}};
    for (std::uint8_t i = 0; i < 3; ++i) {
        if (colourChannels == 1) cloud->colors.pushGray(40 * i + 7);
        if (colourChannels == 3) cloud->colors.pushRgb(i, 100 + i, 200 + i);
    }
    return cloud;
}

TEST(MappingPointCloud, ColoursNormalsAndData) {
    // Grey colours come out three times; RGB as stored.
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        const slam::PointCloudWrapper wrapper(cloud(channels, true));
        EXPECT_EQ(wrapper.size(), 3u);
        EXPECT_TRUE(wrapper.hasColors());
        EXPECT_TRUE(wrapper.hasNormals());
        // Three bytes per point without gaps, so point 1 occupies bytes 3 to 5. For a grey cloud
        // the array is still RGB: point 1 reads 47, 47, 47.
        const std::uint8_t *data = wrapper.getRGB24Data();
        ASSERT_NE(data, nullptr);
        for (std::size_t i = 0; i < 3; ++i) {
            const int k = static_cast<int>(i);
            const std::array<std::uint8_t, 3> expected = channels == 1
                ? std::array<std::uint8_t, 3>{std::uint8_t(40 * k + 7), std::uint8_t(40 * k + 7), std::uint8_t(40 * k + 7)}
                : std::array<std::uint8_t, 3>{std::uint8_t(k), std::uint8_t(100 + k), std::uint8_t(200 + k)};
            EXPECT_EQ(wrapper.getRGB24(i), expected) << i;
            EXPECT_EQ((std::array<std::uint8_t, 3>{data[3 * i], data[3 * i + 1], data[3 * i + 2]}), expected) << i;
        }
        const velmora::Vector3f p = wrapper.getPosition(1), n = wrapper.getNormal(2);
        EXPECT_EQ(p.x, -1.0f);
        EXPECT_EQ(p.y, 0.5f);
        EXPECT_EQ(n.x, 1.0f);
        // Flat index 5 is 3 * 1 + 2, the z of point 1, which is 4. In the next line, index 4 is 3
        // * 1 + 1, the y of normal 1.
        EXPECT_EQ(wrapper.getPositionData()[5], 4.0f);
        EXPECT_EQ(wrapper.getNormalData()[4], 1.0f);
    }
}

TEST(MappingPointCloud, RgbArrayIsBuiltOnceForAllThreads) {
    const slam::PointCloudWrapper wrapper(cloud(3, false));
    std::vector<const std::uint8_t *> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // Each thread has its own slot in `seen`, sized beforehand, so the wrapper is the only
        // object the threads contend for. They call a const method, which makes const calls part
        // of what must work concurrently.
        threads.emplace_back([&wrapper, &seen, t] { seen[t] = wrapper.getRGB24Data(); });
    }
    for (std::thread &thread : threads) thread.join();
    // Equal pointers show that all threads were handed one array. The call after the loop checks
    // that it is also kept for later callers.
    for (const std::uint8_t *data : seen) EXPECT_EQ(data, seen[0]);
    EXPECT_EQ(wrapper.getRGB24Data(), seen[0]);
}

TEST(MappingPointCloud, NullArraysAndIndexChecks) {
    const slam::PointCloudWrapper bare(cloud(0, false));
    EXPECT_FALSE(bare.hasColors());
    EXPECT_FALSE(bare.hasNormals());
    EXPECT_EQ(bare.getNormalData(), nullptr);
    EXPECT_EQ(bare.getRGB24Data(), nullptr);
    // A valid index without colours gives black instead of throwing, while index 3 still throws.
    // Callers who need to tell black from missing must ask hasColors().
    EXPECT_EQ((bare.getRGB24(0)), (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_THROW(bare.getPosition(3), std::out_of_range);
    // Unlike colours, missing normals do throw: point 0 exists, but the cloud has no normal for
    // it.
    EXPECT_THROW(bare.getNormal(0), std::out_of_range);
    EXPECT_THROW(bare.getRGB24(3), std::out_of_range);

    const slam::PointCloudWrapper empty(std::make_shared<util::PointCloud>());
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.getPositionData(), nullptr);
    EXPECT_THROW(empty.getPosition(0), std::out_of_range);
}

// A 2 x 2 square in the z = 0 plane, cut along the diagonal from vertex 0 to vertex 2. The single
// stored normal has length 7 and all six corners refer to it, so a stored normal can be told from
// a unit one by its z value.
std::shared_ptr<reconstruction::Mesh> square(bool normals) {
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->vertices = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
    mesh->faces = {{0, 1, 2}, {0, 2, 3}};
    if (normals) {
        mesh->normals = {{0, 0, 7}};
        mesh->normalIndices = {{0, 0, 0}, {0, 0, 0}};
    }
    return mesh;
}

TEST(MappingMesh, TrianglesDataAndFiles) {
    const slam::MeshWrapper withNormals(square(true));
    EXPECT_EQ(withNormals.vertexCount(), 4u);
    EXPECT_EQ(withNormals.normalCount(), 1u);
    EXPECT_EQ(withNormals.faceCount(), 2u);
    // Flat unit normals: (2, 0, 0) x (2, 2, 0) is +z.
    const velmora::mapping::Mesh::Triangle t = withNormals.getTriangle(1);
    EXPECT_EQ(t.positions[2].y, 2.0f);
    for (const velmora::Vector3f &n : t.normals) EXPECT_EQ(n.z, 1.0f);
    EXPECT_THROW(withNormals.getTriangle(2), std::out_of_range);
    EXPECT_EQ(withNormals.getPositionData()[3], 2.0f);
    // The array returns normals as stored, length 7 included, whereas getTriangle gave 1 for the
    // same face. Code that reads the array has to normalise for itself.
    EXPECT_EQ(withNormals.getNormalData()[2], 7.0f);
    // Indices lie three to a face, so entry 5 is the last corner of face 1, vertex 3.
    EXPECT_EQ(withNormals.getFaceVertices()[5], 3u);
    EXPECT_EQ(withNormals.getFaceNormals()[5], 0u);

    const slam::MeshWrapper withoutNormals(square(false));
    EXPECT_FALSE(withoutNormals.hasNormals());
    EXPECT_EQ(withoutNormals.getNormalData(), nullptr);
    EXPECT_EQ(withoutNormals.getFaceNormals(), nullptr);
    // Without stored normals a triangle reports zeros and does not derive a normal from its
    // corners. A caller must check hasNormals() before using them for shading.
    EXPECT_EQ(withoutNormals.getTriangle(0).normals[0].z, 0.0f);

    const slam::MeshWrapper empty(std::make_shared<reconstruction::Mesh>());
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.getPositionData(), nullptr);
    EXPECT_EQ(empty.getFaceVertices(), nullptr);

    // An empty mesh writes nothing; another writes its OBJ file.
    const std::filesystem::path folder = testing::TempDir() + "velmora_mapping_mesh";
    // Clears what an earlier, aborted run may have left, as the check after the empty write
    // expects the folder itself to be missing.
    std::filesystem::remove_all(folder);
    empty.writeObj((folder / "empty.obj").string());
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The folder does not exist at this point, so writing a mesh with content must also create the
    // directory that holds the file.
    withNormals.writeObj((folder / "square.obj").string());
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "square.obj"));
    std::filesystem::remove_all(folder);
}

} // namespace

} // namespace test_mapping_output_types
