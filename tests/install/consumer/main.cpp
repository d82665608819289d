// Built against the installed package only: the public headers must compile
// without Eigen or OpenCV and the exported symbols must link.

#include <velmora/bitmap.hpp>
#include <velmora/camera.hpp>
#include <velmora/frame.hpp>
#include <velmora/mapping.hpp>
#include <velmora/types.hpp>
#include <velmora/vio.hpp>
#include <velmora/vio_output.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// check adds to this instead of stopping, so one run can report several failures; main turns it
// into the exit status.
int failures = 0;

// A caller's own frame set: its destructor runs the library's exported one.
class PassThroughFrameSet : public velmora::mapping::FrameSet {
public:
    std::shared_ptr<velmora::mapping::Frame> getAlignedDepthFrame(
        const std::shared_ptr<velmora::mapping::Frame> &) const override {
        return depthFrame;
    }
    std::shared_ptr<velmora::mapping::Frame> getUndistortedFrame(
        const std::shared_ptr<velmora::mapping::Frame> &frame) const override {
        // Hands back the very same pointer, which main relies on when it compares the result with
        // primaryFrame.
        return frame;
    }
};

void check(bool condition, const char *what) {
    if (!condition) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

} // namespace

int main() {
    velmora::Pose pose;
    pose.time = 2.0;
    pose.position = {1, 2, 3};
    // A rotation by 0.5 rad about z: a unit quaternion holds the sine and cosine of half the
    // angle.
    pose.orientation = {0, 0, std::sin(0.25), std::cos(0.25)};
    const velmora::Matrix4d m = pose.asMatrix();
    check(m[0][3] == 1 && m[1][3] == 2 && m[2][3] == 3 && m[3][3] == 1, "Pose::asMatrix translation");
    const velmora::Pose back = velmora::Pose::fromMatrix(pose.time, m);
    // Comparing z directly also requires the quaternion's sign to survive the round trip, although
    // q and -q are the same rotation.
    check(std::abs(back.orientation.z - pose.orientation.z) < 1e-12, "Pose::fromMatrix orientation");

    const velmora::Matrix3d K = {{{400, 0, 320}, {0, 400, 240}, {0, 0, 1}}};
    velmora::CameraPose cameraPose{pose, velmora::Camera::buildPinhole(K, 640, 480)};
    velmora::PixelCoordinates pixel;
    // The third column of m is the camera's z axis in world coordinates and 1, 2, 3 is its
    // position, so this point lies 4 units straight ahead and must project to the principal point
    // (320, 240).
    const velmora::Vector3d ahead = {m[0][2] * 4 + 1, m[1][2] * 4 + 2, m[2][2] * 4 + 3};
    check(cameraPose.worldToPixel(ahead, pixel), "CameraPose::worldToPixel");
    check(std::abs(pixel.x - 320) < 1e-3 && std::abs(pixel.y - 240) < 1e-3, "principal point on the optical axis");
    const velmora::Matrix4d projection = cameraPose.camera->getProjectionMatrixOpenGL(0.1, 100);
    // 1.25 is 2 * 400 / 640, the focal length scaled to a clip range two units wide. The 1 in the
    // last row makes w equal to +z, as for a camera that looks along positive z.
    check(projection[3][2] == 1 && std::abs(projection[0][0] - 1.25) < 1e-12, "Camera::getProjectionMatrixOpenGL");

    const velmora::Matrix4d worldToCamera = cameraPose.getWorldToCameraMatrix();
    double sum = 0;
    // Row 0 of the world-to-camera matrix times column 0 of the pose matrix: the two are inverses,
    // so this diagonal entry of their product must be 1.
    for (int c = 0; c < 4; ++c) sum += worldToCamera[0][c] * m[c][0];
    check(std::abs(sum - 1) < 1e-12, "CameraPose::getWorldToCameraMatrix");

    std::unique_ptr<velmora::Bitmap> bitmap = velmora::Bitmap::create(64, 48, velmora::ColorFormat::BGR);
    check(bitmap->getWidth() == 64 && bitmap->getHeight() == 48, "Bitmap::create size");
    // The bitmap was requested as BGR and must still report RGB, so the format asked for is not
    // the one to read pixels by.
    check(bitmap->getColorFormat() == velmora::ColorFormat::RGB, "Bitmap colour format");
    bitmap->getDataReadWrite()[0] = 7;

    velmora::Frame frame;
    frame.cameraPose = cameraPose;
    // Ownership moves to the frame and bitmap is null from here on; the byte written above is read
    // back through frame.image.
    frame.image = std::move(bitmap);
    check(frame.image->getDataReadOnly()[0] == 7, "Frame image");

    // The mapping records, as a mapper callback receives them.
    auto mapperOutput = std::make_shared<velmora::mapping::MapperOutput>();
    mapperOutput->map = std::make_shared<velmora::mapping::Map>();
    auto keyFrame = std::make_shared<velmora::mapping::KeyFrame>();
    keyFrame->id = 3;
    auto frameSet = std::make_shared<PassThroughFrameSet>();
    frameSet->primaryFrame = std::make_shared<velmora::mapping::Frame>();
    frameSet->primaryFrame->cameraPose = cameraPose;
    keyFrame->frameSet = frameSet;
    mapperOutput->map->keyFrames[keyFrame->id] = keyFrame;
    check(mapperOutput->map->keyFrames.at(3)->frameSet->getUndistortedFrame(frameSet->primaryFrame) ==
            frameSet->primaryFrame,
        "mapping::FrameSet");
    check(frameSet->primaryFrame->depthScale == 0 && !mapperOutput->finalMap, "mapping record defaults");
    // Releases the record and its map; the key frame and the frame set live on in the local
    // pointers until main ends.
    mapperOutput.reset();

    // An engine: IMU-only odometry, so that triggers give outputs without
    // camera frames.
    const std::string calibration = R"({"cameras":[{"model":"pinhole",
        "imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
        "focalLengthX":400,"focalLengthY":400,"principalPointX":320,"principalPointY":240}]})";
    const velmora::Vio::Builder builder = velmora::Vio::builder();
    // The setters run on a const builder and the result of the chain is dropped, so the settings
    // must reach build through builder itself.
    builder.setCalibrationJSON(calibration).setConfigurationYAML("useVisualUpdate: false\n");
    std::unique_ptr<velmora::Vio> vio = builder.build();
    std::mutex mutex;
    std::condition_variable delivered;
    std::vector<int> tags;
    // The lock and the condition variable let the callback run on another thread than the one that
    // waits below.
    vio->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        tags.push_back(output->tag);
        delivered.notify_all();
    });
    // One second of samples at 100 Hz from a device at rest: no rotation, and gravity alone on z.
    // The trigger with tag 7 falls at 0.5 s, so samples follow it up to 0.99 s.
    for (int i = 0; i < 100; ++i) {
        vio->addGyro(i * 0.01, {0, 0, 0});
        vio->addAcc(i * 0.01, {0, 0, 9.81});
        if (i == 50) vio->addTrigger(i * 0.01, 7);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers an output that came before the wait began. After 30 s without
        // one, tags is still empty and the check fails instead of the program hanging.
        delivered.wait_for(lock, std::chrono::seconds(30), [&] { return !tags.empty(); });
        check(tags == std::vector<int>{7}, "Vio output at the trigger");
    }
    // The callback refers to mutex, delivered and tags, which are declared after vio and would be
    // destroyed before it at the end of main. Resetting vio here ends the engine while they still
    // exist.
    vio.reset();

    // The library records: the folder holds its calibration copy at once.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("velmora_consumer_" + std::to_string(::getpid()));
    // The engine is built and dropped at once without a single sample, so the calibration copy
    // cannot depend on input. The process id in the folder name keeps runs at the same time apart.
    velmora::Vio::builder().setCalibrationJSON(calibration).setRecordingFolder(folder.string()).build().reset();
    check(std::filesystem::exists(folder / "calibration.json"), "recording folder with calibration.json");
    std::filesystem::remove_all(folder);

    // Errors in the texts are exceptions the caller can catch.
    bool refused = false;
    // The text breaks off inside the cameras array. The setter and build are both inside the try,
    // so either may be the one that throws.
    try {
        velmora::Vio::builder().setCalibrationJSON("{\"cameras\":[").build();
    } catch (const std::exception &) {
        refused = true;
    }
    check(refused, "malformed calibration refused with an exception");

    if (failures == 0) std::printf("consumer linked against velmora: ok\n");
    return failures == 0 ? 0 : 1;
}
