// The sample's device capture: an IMU mounted off the moving body, the
// colour render, the device rig and its calibration in device units, and
// the recording with its colour and true-depth pictures.

#include "sample/device_capture.hpp"
#include "sample/sample_recording.hpp"

#include "synthetic/imu_simulator.hpp"
#include "synthetic/scene_renderer.hpp"
#include "tracker/camera/camera.hpp"

#include "replay/png_frame.hpp"

#include "support/test_data.hpp"
#include "support/video_tools.hpp"
#include "trajectory_derivative_check.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_device_capture {

namespace {

namespace fs = std::filesystem;

// Both calls in the mounting test share this seed and rest time, so the two trajectories differ
// only in the mounting and can be compared instant by instant.
velmora_test::TrajectoryOptions roomOptions(const Eigen::Matrix4d &imuToBody) {
    velmora_test::TrajectoryOptions options;
    options.seed = 4;
    options.startAtRest = true;
    options.restDuration = 0.5;
    options.imuToBody = imuToBody;
    return options;
}

// The result starts as the identity and is overwritten only where the JSON has entries. A 3x3
// input therefore fills the upper left corner and keeps a zero last column and a (0, 0, 0, 1) last
// row. The input must be at most 4 by 4, because its own row lengths drive the writes.
Eigen::Matrix4d matrixFromJson(const nlohmann::json &rows) {
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        for (int c = 0; c < static_cast<int>(rows[r].size()); ++c) matrix(r, c) = rows[r][c].get<double>();
    }
    return matrix;
}

// A mounted IMU moves with the body: its pose is the body's times the
// mounting, and its velocities, accelerations and rates are the derivatives
// of its own poses (lever arm included).
TEST(DeviceCapture, AMountedImuMovesRigidlyWithTheBody) {
    // The mounting is the device's own IMU to left camera transform, so the moving body in this
    // test stands for the left camera.
    const Eigen::Matrix4d mounting = sample::deviceImuToLeftCamera();
    const velmora_test::Trajectory body(roomOptions(Eigen::Matrix4d::Identity()));
    const velmora_test::Trajectory mounted(roomOptions(mounting));
    // The first instant lies inside the 0.5 s rest, the other three after it, so both still and
    // moving states are compared.
    for (double t : {0.2, 1.1, 2.7, 4.3}) {
        SCOPED_TRACE(t);
        velmora_test::expectDerivativesMatchCentralDifferences(mounted, t);
        // The order matters: the mounting takes IMU coordinates to the body, then the body's pose
        // takes them to the world. The bound is a few rounding errors, since the pose should be
        // this very product.
        EXPECT_LT((mounted.pose(t).imuToWorld - body.pose(t).imuToWorld * mounting).norm(), 1e-14);
    }
    // The lever arm is felt: a turning body gives the mounted IMU an
    // acceleration its centre does not have.
    const velmora_test::TrajectoryState bodyState = body.state(2.7);
    const velmora_test::TrajectoryState imuState = mounted.state(2.7);
    // For a rigid body the two accelerations differ by the terms of angular acceleration and
    // squared rate acting on the lever arm. If the mounting's translation were dropped, the
    // difference would be zero and this line would fail.
    EXPECT_GT((imuState.acceleration - bodyState.acceleration).norm(), 1e-3);

    // The IMU simulator reads the mounted IMU's motion in its own frame.
    const velmora_test::ImuSimulator imu(mounted);
    Eigen::Vector3d gyroscope, accelerometer;
    imu.idealReading(2.7, gyroscope, accelerometer);
    // A rigid body has one angular velocity at all its points, so the lever arm does not enter
    // here. The transposed mounting rotation only re-expresses the body's rate in the IMU's axes.
    EXPECT_LT((gyroscope - mounting.topLeftCorner<3, 3>().transpose() * bodyState.angularVelocity).norm(), 1e-12);
    // An accelerometer feels acceleration minus gravity, seen in its own axes. At rest the
    // acceleration is zero and what remains is the reaction to gravity, pointing up.
    const Eigen::Vector3d force = imuState.imuToWorld.transpose() * (imuState.acceleration - imu.roomGravity());
    EXPECT_LT((accelerometer - force).norm(), 1e-12);
}

// The colour render's luma is the grey render, with colour in it.
TEST(DeviceCapture, ColourRenderHasTheGreyRenderAsLuma) {
    const velmora_test::SceneRenderer renderer;
    const velmora_test::RigCamera camera = velmora_test::makePinholeRig(160, 100, 95.0)[0];
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 1>(0, 3) = Eigen::Vector3d(0.3, -0.2, 0.5);
    for (double contrast : {1.0, 0.3}) {
        SCOPED_TRACE(contrast);
        const cv::Mat grey = renderer.render(camera, pose, contrast);
        const cv::Mat colour = renderer.renderColor(camera, pose, contrast);
        ASSERT_EQ(colour.type(), CV_8UC3);
        int compared = 0;
        double chroma = 0;
        for (int y = 0; y < grey.rows; ++y) {
            for (int x = 0; x < grey.cols; ++x) {
                const cv::Vec3b rgb = colour.at<cv::Vec3b>(y, x);
                // A channel at 0 or 255 may have been clipped, and then the weighted sum of the
                // three no longer equals the grey value.
                if (*std::max_element(rgb.val, rgb.val + 3) == 255 || *std::min_element(rgb.val, rgb.val + 3) == 0) {
                    continue; // saturated: the luma is not kept
                }
                // The weights add up to 1, so a neutral (100, 100, 100) has luma 100. Rounding
                // each channel shifts the luma by up to 0.5 and rounding the grey picture adds up
                // to 0.5 more, which is the tolerance of 1.0 below.
                const double luma = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
                EXPECT_NEAR(luma, grey.at<std::uint8_t>(y, x), 1.0) << x << ", " << y;
                // Red minus blue is zero for a neutral pixel, so its mean size measures how much
                // colour the picture carries.
                chroma += std::abs(rgb[0] - rgb[2]);
                ++compared;
            }
        }
        // Of 160 x 100 = 16000 pixels more than 14400 must have been compared. Otherwise a mostly
        // saturated picture could pass with hardly a pixel looked at.
        EXPECT_GT(compared, grey.rows * grey.cols * 9 / 10);
        // The required mean is above 10 grey levels at full contrast and above 3 at contrast 0.3.
        EXPECT_GT(chroma / compared, contrast * 10) << "coloured, less so when faded";
    }
}

// A view rendered again (a still start) is an equal picture of its own.
TEST(DeviceCapture, RepeatedViewsAreEqualCopies) {
    const velmora_test::SceneRenderer renderer;
    const sample::DeviceRig rig = sample::makeDeviceRig("400p");
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    cv::Mat first = renderer.render(rig.left, pose);
    // The clone is needed because a copied cv::Mat shares its pixels: without it, clearing the
    // first picture would clear the reference too.
    const cv::Mat kept = first.clone();
    // Writing into the returned picture shows whether the renderer still holds the same memory. If
    // it did, the next render of this view would come back black.
    first.setTo(0);
    EXPECT_EQ(cv::norm(renderer.render(rig.left, pose), kept, cv::NORM_INF), 0.0);
    // Another camera, pose, contrast or kind is another view.
    EXPECT_GT(cv::norm(renderer.render(rig.right, pose), kept, cv::NORM_L1), 0.0);
    EXPECT_GT(cv::norm(renderer.render(rig.left, pose, 0.5), kept, cv::NORM_L1), 0.0);
    const cv::Mat depth = renderer.renderDepth(rig.left, pose, 0.001);
    // Halving a picture that is already rounded differs from rounding at the coarser unit. A depth
    // of 1234.6 fine units is stored as 1235 and halves to 617.5, rounded to 618, while 617.3
    // coarse units round to 617.
    EXPECT_GT(cv::norm(renderer.renderDepth(rig.left, pose, 0.002), depth / 2, cv::NORM_INF), 0.0) << "rounded anew";
    pose(0, 3) = 0.01;
    EXPECT_GT(cv::norm(renderer.render(rig.left, pose), kept, cv::NORM_L1), 0.0);
}

// The device calibration, read in the device's units, gives back the rig:
// intrinsics scaled to the picture size, camera-to-camera extrinsics in
// centimetres that compose to the rig's imuToCamera.
TEST(DeviceCapture, DeviceCalibrationGivesBackTheRig) {
    for (const char *resolution : {"400p", "800p"}) {
        SCOPED_TRACE(resolution);
        const sample::DeviceRig rig = sample::makeDeviceRig(resolution);
        const nlohmann::json calibration = nlohmann::json::parse(sample::deviceCalibrationJson(rig));
        EXPECT_EQ(calibration["boardName"], "OAK-D-S2");
        // The map holds pointers into the rig, so the rig has to outlive it. Lookups go through
        // at(), which throws on an unknown socket and so fails the test.
        const std::map<std::string, const velmora_test::RigCamera *> bySocket = {
            {"CAM_A", &rig.color}, {"CAM_B", &rig.left}, {"CAM_C", &rig.right}};
        std::set<std::string> sockets;
        for (const nlohmann::json &entry : calibration["cameras"]) {
            const std::string socket = entry["socket"];
            sockets.insert(socket);
            const velmora_test::RigCamera &camera = *bySocket.at(socket);
            const tracker::CameraModelParameters p = camera.camera->getParameters();
            // The calibration may be stated for another picture size than the rig renders. With a
            // stated width of 1280 and a rendered width of 640, sx is 0.5 and a focal length of
            // 800 becomes 400.
            const double sx = camera.width / entry["width"].get<double>();
            const double sy = camera.height / entry["height"].get<double>();
            const Eigen::Matrix4d intrinsics = matrixFromJson(entry["intrinsics"]);
            EXPECT_NEAR(intrinsics(0, 0) * sx, p.focalLengthX, 1e-9);
            EXPECT_NEAR(intrinsics(1, 1) * sy, p.focalLengthY, 1e-9);
            // The principal point is scaled by the plain factor, with no half pixel shift, so both
            // sides must share that pixel convention.
            EXPECT_NEAR(intrinsics(0, 2) * sx, p.principalPointX, 1e-9);
            EXPECT_NEAR(intrinsics(1, 2) * sy, p.principalPointY, 1e-9);
            std::vector<double> coefficients = entry["distortionCoefficients"];
            // This must stop the test on failure, since the iterators below reach eight entries
            // into the vector.
            ASSERT_EQ(coefficients.size(), 14u);
            EXPECT_EQ(std::vector<double>(coefficients.begin(), coefficients.begin() + 8), p.distortionCoefficients);
            EXPECT_EQ(std::vector<double>(coefficients.begin() + 8, coefficients.end()), std::vector<double>(6, 0.0));
            // A camera without extrinsics has no further camera to refer to, so only its
            // intrinsics are compared.
            if (!entry.contains("extrinsics")) continue;
            Eigen::Matrix4d cameraToCamera = Eigen::Matrix4d::Identity();
            cameraToCamera.topLeftCorner<3, 3>() = matrixFromJson(entry["extrinsics"]["rotation"]).topLeftCorner<3, 3>();
            // The device states centimetres and the rig metres: a translation of 7.5 becomes
            // 0.075.
            for (int i = 0; i < 3; ++i) cameraToCamera(i, 3) = entry["extrinsics"]["translation"][i].get<double>() / 100.0;
            const velmora_test::RigCamera &to = *bySocket.at(entry["extrinsics"]["toSocket"]);
            // Going from the IMU to this camera and on to the linked one must equal the linked
            // camera's own imuToCamera, which fixes the direction of the extrinsics as well as
            // their values.
            EXPECT_LT((cameraToCamera * camera.imuToCamera - to.imuToCamera).norm(), 1e-12);
        }
        // The loop visits just the entries that are present, so a missing camera is noticed only
        // here.
        EXPECT_EQ(sockets, (std::set<std::string>{"CAM_A", "CAM_B", "CAM_C"}));
        EXPECT_EQ(rig.left.imuToCamera, sample::deviceImuToLeftCamera());
        // The right camera sits 7.5 cm to the left camera's right.
        const Eigen::Matrix4d leftToRight = rig.right.imuToCamera * rig.left.imuToCamera.inverse();
        // The inverse's translation is the right camera's centre in the left camera's coordinates,
        // where x points right. One millimetre is allowed for small offsets between the mounted
        // cameras.
        EXPECT_NEAR((leftToRight.inverse().block<3, 1>(0, 3) - Eigen::Vector3d(0.075, 0, 0)).norm(), 0, 1e-3);
    }
    EXPECT_EQ(sample::makeDeviceRig("800p").left.width, 1280);
    EXPECT_EQ(sample::makeDeviceRig("800p").color.height, 720);
    EXPECT_THROW(sample::makeDeviceRig("720p"), std::invalid_argument);
}

// Binary mode keeps the PNG bytes free of newline translation. A file that cannot be opened yields
// an empty vector, which the decoders' error codes then report.
std::vector<std::uint8_t> fileBytes(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(DeviceCapture, RecordingCarriesColourDepthAndCalibrations) {
    VELMORA_REQUIRE_FFMPEG();
    sample::SampleOptions options;
    options.device = true;
    options.truth = true;
    options.png = true;
    options.duration = 0.15;
    options.renderThreads = 2;
    const fs::path folder = fs::path(velmora_test::scratchFolder()) / "device";
    ASSERT_TRUE(sample::writeSampleRecording(folder.string(), options));

    const std::set<std::string> files = {"calibration.json", "color", "data.jsonl", "depth", "device_calibration.json",
        "frames1", "frames2", "truth_calibration.json", "vio_config.yaml"};
    std::set<std::string> found;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
    // Comparing whole sets makes an unexpected extra entry fail as well as a missing one.
    EXPECT_EQ(found, files);

    // 0.15 s at 20 fps: four frames, each with a colour picture and a depth
    // picture; 400 Hz IMU.
    const sample::DeviceRig rig = sample::makeDeviceRig("400p");
    int gyroscopeLines = 0;
    std::ifstream data(folder / "data.jsonl");
    for (std::string line; std::getline(data, line);) gyroscopeLines += line.find("\"gyroscope\"") != std::string::npos;
    // 0.15 s at 400 Hz is 60 intervals, and with both ends included 61 samples.
    EXPECT_EQ(gyroscopeLines, 61);
    for (int k = 0; k < 4; ++k) {
        char name[16];
        std::snprintf(name, sizeof(name), "%08d.png", k);
        std::vector<unsigned char> rgb;
        unsigned width = 0, height = 0;
        ASSERT_EQ(lodepng::decode(rgb, width, height, fileBytes(folder / "color" / name), LCT_RGB, 8), 0u);
        EXPECT_EQ(width, 640u);
        EXPECT_EQ(height, 360u);
        cv::Mat depth;
        ASSERT_EQ(decodePngPicture(fileBytes(folder / "depth" / name), 16, depth, &width, &height), 0u);
        // At rest, the true depth is the left camera's render at the start pose.
        const velmora_test::SceneRenderer renderer;
        // The expected pose is rebuilt from the seed, rest time and mounting instead of being read
        // from the recording, so an error in the recorded poses cannot hide itself.
        velmora_test::TrajectoryOptions trajectory;
        trajectory.seed = options.seed;
        trajectory.startAtRest = true;
        trajectory.restDuration = options.restDuration;
        trajectory.imuToBody = sample::deviceImuToLeftCamera();
        const Eigen::Matrix4d pose = velmora_test::Trajectory(trajectory).pose(k / 20.0).imuToWorld;
        const cv::Mat expected = renderer.renderDepth(rig.left, pose, 0.001);
        // PNG is lossless and the unit of 0.001 is the same on both sides, so the pictures must
        // agree to the last count.
        EXPECT_EQ(cv::norm(depth, expected, cv::NORM_INF), 0.0) << k;
        // Two empty depth pictures would also agree, so more than half of the pixels must hold a
        // depth.
        EXPECT_GT(cv::countNonZero(depth), depth.total() / 2);
    }
    EXPECT_FALSE(fs::exists(folder / "color" / "00000004.png"));

    // The engine's calibration is the distorted mono pair; the truth file
    // adds the colour camera.
    const nlohmann::json calibration = nlohmann::json::parse(std::ifstream(folder / "calibration.json"));
    ASSERT_EQ(calibration["cameras"].size(), 2u);
    EXPECT_EQ(calibration["cameras"][0]["model"], "brown-conrady");
    EXPECT_EQ(matrixFromJson(calibration["cameras"][1]["imuToCamera"]), rig.right.imuToCamera);
    const nlohmann::json truth = nlohmann::json::parse(std::ifstream(folder / "truth_calibration.json"));
    ASSERT_EQ(truth["cameras"].size(), 3u);
    EXPECT_EQ(matrixFromJson(truth["cameras"][2]["imuToCamera"]), rig.color.imuToCamera);
    // Parsed values are compared, not text, so indentation and key order in the file do not
    // matter.
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(folder / "device_calibration.json")),
        nlohmann::json::parse(sample::deviceCalibrationJson(rig)));
}

// Each case turns on the device and then sets one thing it refuses: no stereo, a flight, or an
// unknown resolution. The options have to be checked before the output folder is created, or the
// second expectation fails.
TEST(DeviceCapture, RefusedKindsLeaveNothing) {
    const fs::path parent = fs::path(velmora_test::scratchFolder()) / "refused";
    sample::SampleOptions mono;
    mono.device = true;
    mono.stereo = false;
    sample::SampleOptions flight;
    flight.device = true;
    flight.flight = true;
    sample::SampleOptions resolution;
    resolution.device = true;
    resolution.deviceResolution = "720p";
    for (const sample::SampleOptions &options : {mono, flight, resolution}) {
        EXPECT_THROW(sample::writeSampleRecording((parent / "sample").string(), options), std::invalid_argument);
        EXPECT_FALSE(fs::exists(parent / "sample"));
    }
}

} // namespace

} // namespace test_device_capture
