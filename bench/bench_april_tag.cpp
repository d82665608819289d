// AprilTag landmarks on a 640 x 480 mono key frame showing three drawn tags
// (tag36h11, 1 to 2.5 m away, turned): `detect` with landmarks on (the
// library's detection on one thread, the pose estimates, one refinement and
// re-projection check per tag, the landmark records), and one pose
// refinement alone. Run it on one core (taskset -c N).
//
// Targets: detect under 15 ms; one refinement under 2 ms.

#include "slam/april_tag/april_tag.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/support/tag_images.hpp"
#include "support/plain_tracker_image.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/frame/frame_set.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 450.0;

class PixelImage : public velmora_test::PlainTrackerImage {
public:
    bool hasBitmap() const override { return true; }
};

struct Scene {
    Scene() {
        parameters.slam.useSlam = true;
        parameters.slam.aprilTagEnabled = true;
        parameters.slam.useLandmarks = true;
        parameters.slam.useVioAbsolutePrior = false;
        parameters.tracker.useStereo = false;
        rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal);
        const velmora_test::PinholeIntrinsics intrinsics{kFocal, kFocal, 0.5 * (kWidth - 1), 0.5 * (kHeight - 1)};
        tags = {
            {"tag36h11", 0, 0.2, velmora_test::tagInFront(1.0, Eigen::Vector3d::UnitY(), 30.0, -0.35, -0.1)},
            {"tag36h11", 1, 0.2, velmora_test::tagInFront(1.8, Eigen::Vector3d::UnitX(), -20.0, 0.1, 0.2)},
            {"tag36h11", 2, 0.2, velmora_test::tagInFront(2.5, Eigen::Vector3d(1, 1, 0), 40.0, 0.8, -0.3)},
        };
        // The camera level in a z-up world, looking along world y, as
        // odometry places key frames; the tags' world poses through it.
        Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
        cameraToWorld.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, 1, 0, -1, 0;
        // Without a marker file every tag but the first seen is ignored: a
        // file makes all three landmarks.
        markerPath = (std::filesystem::temp_directory_path() /
                         ("velmora-bench-april-tags-" + std::to_string(::getpid()) + ".json"))
                         .string();
        std::ofstream file(markerPath);
        file.precision(17);
        file << "[";
        for (const velmora_test::TagPlacement &tag : tags) {
            const Eigen::Matrix4d tagToWorld = cameraToWorld * tag.tagToCamera;
            file << (tag.id ? "," : "") << R"({"id":)" << tag.id << R"(,"size":)" << tag.size
                 << R"(,"family":"tag36h11","tagToWorld":[)";
            for (int r = 0; r < 4; ++r) {
                file << (r ? ",[" : "[") << tagToWorld(r, 0) << "," << tagToWorld(r, 1) << "," << tagToWorld(r, 2)
                     << "," << tagToWorld(r, 3) << "]";
            }
            file << "]}";
        }
        file << "]";
        file.close();
        parameters.slam.aprilTagPath = markerPath;
        keyFramePose = util::SE3::fromMatrix(cameraToWorld);
        auto image = std::make_shared<PixelImage>();
        image->matrix = velmora_test::drawTags(tags, kWidth, kHeight, intrinsics);
        image->width = kWidth;
        image->height = kHeight;
        frameSet = velmora_test::RigFrameSets(rig, parameters).makeFromImages({image}, 1.0, 1);

        slam::Camera &camera = map->addCamera(0);
        camera.model = slam::Camera::Model::wrapTrackerCamera(parameters.slam, rig[0].camera);
        beginKeyFrame();
    }
    ~Scene() { std::remove(markerPath.c_str()); }

    odometry::Parameters parameters;
    std::string markerPath;
    std::vector<velmora_test::RigCamera> rig;
    std::vector<velmora_test::TagPlacement> tags;
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    util::SE3 keyFramePose;

    // A fresh pending key frame where odometry put the camera, as every
    // candidate brings.
    void beginKeyFrame() {
        slam::KeyFrame &keyFrame = map->beginKeyFrame(0);
        keyFrame.pose = keyFrame.vioPose = keyFramePose;
    }
};

void BM_DetectThreeTags(benchmark::State &state) {
    Scene scene;
    auto detector = slam::AprilTag::create(scene.parameters, nullptr);
    for (auto _ : state) {
        scene.beginKeyFrame();
        detector->detect(*scene.frameSet, *scene.map);
    }
    const std::size_t observed = scene.map->getLandmarkIdsOfKeyFrame(0).size();
    state.counters["tags"] = static_cast<double>(observed);
    if (observed != scene.tags.size()) state.SkipWithError("not every tag was observed");
}
BENCHMARK(BM_DetectThreeTags)->Unit(benchmark::kMillisecond);

void BM_RefineOneTagPose(benchmark::State &state) {
    Scene scene;
    auto optimizer = slam::MapOptimizer::create(scene.parameters, slam::MapOptimizer::PARAMETER_BACKEND);
    auto scratch = slam::Map::create();
    const velmora_test::TagPlacement &tag = scene.tags[1];
    slam::TagDefinition definition;
    definition.id = tag.id;
    definition.size = static_cast<float>(tag.size);
    definition.tagToWorld = scene.keyFramePose * util::SE3::fromMatrix(tag.tagToCamera);
    slam::TagDetection seed;
    seed.id = tag.id;
    // A pose a little off the corners, as the library's estimate is.
    const util::SE3 truth = util::SE3::fromMatrix(tag.tagToCamera.inverse());
    seed.pose = util::SE3(Eigen::Vector3d(0.01, -0.005, 0.02),
                    Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d(1, 2, 3).normalized()))) *
                truth;
    for (int i = 0; i < 4; ++i) {
        scene.map->getCamera(0).model->projectToPixel(velmora_test::tagCornerInCamera(tag, i), seed.corners[i]);
    }
    const slam::KeyFrame &keyFrame = *scene.map->getPendingKeyFrame();
    for (auto _ : state) {
        slam::TagDetection detection = seed;
        benchmark::DoNotOptimize(slam::refineTagPose(*optimizer, *scratch, *scene.map, keyFrame, definition, detection));
    }
}
BENCHMARK(BM_RefineOneTagPose)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
