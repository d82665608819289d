// Built against the installed package only: the public headers must compile
// without Eigen or OpenCV and the exported symbols must link.

#include <velmora/bitmap.hpp>
#include <velmora/camera.hpp>
#include <velmora/frame.hpp>
#include <velmora/types.hpp>
#include <velmora/vio.hpp>
#include <velmora/vio_output.hpp>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

int failures = 0;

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
    pose.orientation = {0, 0, std::sin(0.25), std::cos(0.25)};
    const velmora::Matrix4d m = pose.asMatrix();
    check(m[0][3] == 1 && m[1][3] == 2 && m[2][3] == 3 && m[3][3] == 1, "Pose::asMatrix translation");
    const velmora::Pose back = velmora::Pose::fromMatrix(pose.time, m);
    check(std::abs(back.orientation.z - pose.orientation.z) < 1e-12, "Pose::fromMatrix orientation");

    const velmora::Matrix3d K = {{{400, 0, 320}, {0, 400, 240}, {0, 0, 1}}};
    velmora::CameraPose cameraPose{pose, velmora::Camera::buildPinhole(K, 640, 480)};
    velmora::PixelCoordinates pixel;
    const velmora::Vector3d ahead = {m[0][2] * 4 + 1, m[1][2] * 4 + 2, m[2][2] * 4 + 3};
    check(cameraPose.worldToPixel(ahead, pixel), "CameraPose::worldToPixel");
    check(std::abs(pixel.x - 320) < 1e-3 && std::abs(pixel.y - 240) < 1e-3, "principal point on the optical axis");
    const velmora::Matrix4d projection = cameraPose.camera->getProjectionMatrixOpenGL(0.1, 100);
    check(projection[3][2] == 1 && std::abs(projection[0][0] - 1.25) < 1e-12, "Camera::getProjectionMatrixOpenGL");

    const velmora::Matrix4d worldToCamera = cameraPose.getWorldToCameraMatrix();
    double sum = 0;
    for (int c = 0; c < 4; ++c) sum += worldToCamera[0][c] * m[c][0];
    check(std::abs(sum - 1) < 1e-12, "CameraPose::getWorldToCameraMatrix");

    std::unique_ptr<velmora::Bitmap> bitmap = velmora::Bitmap::create(64, 48, velmora::ColorFormat::BGR);
    check(bitmap->getWidth() == 64 && bitmap->getHeight() == 48, "Bitmap::create size");
    check(bitmap->getColorFormat() == velmora::ColorFormat::RGB, "Bitmap colour format");
    bitmap->getDataReadWrite()[0] = 7;

    velmora::Frame frame;
    frame.cameraPose = cameraPose;
    frame.image = std::move(bitmap);
    check(frame.image->getDataReadOnly()[0] == 7, "Frame image");

    const velmora::Vio::Builder builder = velmora::Vio::builder();
    builder.setCalibrationJSON("{}").setConfigurationYAML("maxTracks: 100\n").setRecordingOnly(false);
    check(builder.getData() != nullptr, "Vio::builder");

    if (failures == 0) std::printf("consumer linked against velmora: ok\n");
    return failures == 0 ? 0 : 1;
}
