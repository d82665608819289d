// Makes engine objects for the Python tests. Everything is built the way the
// engine's API layer builds it, from plain numbers the tests choose. Also
// gives the tests the configuration text that velmora.Replay builds from a
// dictionary, and the one the depth-camera plugin builds from its record.

#include <velmora/bitmap.hpp>
#include <velmora/camera.hpp>
#include <velmora/frame.hpp>
#include <velmora/vio_output.hpp>

#include "api/output.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/gnss_converter.hpp"
#include "odometry/enu_vio_output.hpp"

#include "configuration.hpp"
#include "configuration_yaml.hpp"

#include <Eigen/Core>

#include <opencv2/core.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace {

using Vector3 = std::array<double, 3>;
using Quaternion4 = std::array<double, 4>; // x, y, z, w
// (time, position, orientation)
using PoseTuple = std::tuple<double, Vector3, Quaternion4>;
// (intrinsic matrix, width, height, camera-to-output matrix)
using CameraTuple = std::tuple<velmora::Matrix3d, int, int, velmora::Matrix4d>;
// (origin latitude/longitude/altitude, ENU position, ENU velocity,
//  ENU position covariance, velocity covariance)
using GnssTuple = std::tuple<Vector3, Vector3, Vector3, velmora::Matrix3d, velmora::Matrix3d>;

velmora::Pose toPose(const PoseTuple &pose) {
    const auto &[time, position, orientation] = pose;
    velmora::Pose result;
    result.time = time;
    result.position = {position[0], position[1], position[2]};
    result.orientation = {orientation[0], orientation[1], orientation[2], orientation[3]};
    return result;
}

Eigen::Matrix3d toEigen(const velmora::Matrix3d &m) {
    Eigen::Matrix3d result;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) result(r, c) = m[r][c];
    return result;
}

std::shared_ptr<velmora::VioOutput> makeOutput(int status, const PoseTuple &pose, const Vector3 &velocity,
    const Vector3 &angularVelocity, const velmora::Matrix3d &positionCovariance,
    const velmora::Matrix3d &velocityCovariance, const std::vector<PoseTuple> &poseTrail, int tag,
    const std::vector<CameraTuple> &cameras, const std::optional<GnssTuple> &gnss) {
    auto output = std::make_shared<api::InternalAPI::Output>();
    output->status = static_cast<velmora::TrackingStatus>(status);
    output->pose = toPose(pose);
    output->velocity = {velocity[0], velocity[1], velocity[2]};
    output->angularVelocity = {angularVelocity[0], angularVelocity[1], angularVelocity[2]};
    output->positionCovariance = positionCovariance;
    output->velocityCovariance = velocityCovariance;
    for (const PoseTuple &trailPose : poseTrail) output->poseTrail.push_back(toPose(trailPose));
    output->tag = tag;
    for (const auto &[intrinsics, width, height, cameraToOutput] : cameras) {
        output->cameras.push_back(velmora::Camera::buildPinhole(intrinsics, width, height));
        output->cameraToOutput.push_back(cameraToOutput);
    }
    if (gnss) {
        const auto &[origin, enuPosition, enuVelocity, enuPositionCovariance, enuVelocityCovariance] = *gnss;
        // The first fix anchors the converter's ENU frame.
        std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::create();
        converter->toLocal({origin[0], origin[1], origin[2]}, 1.0, -1);
        odometry::EnuVioOutput enu;
        enu.position = Eigen::Vector3d(enuPosition[0], enuPosition[1], enuPosition[2]);
        enu.velocity = Eigen::Vector3d(enuVelocity[0], enuVelocity[1], enuVelocity[2]);
        enu.positionCovariance = toEigen(enuPositionCovariance);
        enu.velocityCovariance = toEigen(enuVelocityCovariance);
        velmora::Pose enuPose = output->pose;
        enuPose.position = {enuPosition[0], enuPosition[1], enuPosition[2]};
        output->globalPose = velmora::GnssVioOutput::create(output, enuPose, enu, *converter);
    }
    return output;
}

// A bitmap of the given format whose packed pixel bytes are `pixels`.
std::shared_ptr<velmora::Bitmap> makeBitmap(int width, int height, int colorFormat, const py::bytes &pixels) {
    const auto format = static_cast<velmora::ColorFormat>(colorFormat);
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::create(width, height,
        util::colorFormatChannels(format), util::colorFormatDataType(format));
    const std::string bytes = pixels;
    const size_t size = size_t(width) * size_t(height) * size_t(bitmap->getChannelCount())
        * size_t(bitmap->getBytesPerChannel());
    if (bytes.size() != size) {
        throw std::invalid_argument("expected " + std::to_string(size) + " pixel bytes, got " + std::to_string(bytes.size()));
    }
    std::memcpy(bitmap->getDataReadWrite(), bytes.data(), size);
    return bitmap;
}

std::shared_ptr<velmora::Frame> makeFrame(const std::shared_ptr<velmora::VioOutput> &output, int cameraIndex,
    const std::shared_ptr<velmora::Bitmap> &image) {
    auto frame = std::make_shared<velmora::Frame>();
    frame->index = cameraIndex;
    frame->cameraPose = output->getCameraPose(cameraIndex);
    frame->image = image;
    return frame;
}

} // namespace

PYBIND11_MODULE(velmora_test_objects, module) {
    // The classes of the returned objects are registered by velmora.
    py::module_::import("velmora");
    const velmora::Matrix3d zero{};
    module.def("output", &makeOutput, py::kw_only(), py::arg("status") = 1,
        py::arg("pose") = PoseTuple{0.0, {0, 0, 0}, {0, 0, 0, 1}}, py::arg("velocity") = Vector3{0, 0, 0},
        py::arg("angularVelocity") = Vector3{0, 0, 0}, py::arg("positionCovariance") = zero,
        py::arg("velocityCovariance") = zero, py::arg("poseTrail") = std::vector<PoseTuple>{},
        py::arg("tag") = 0, py::arg("cameras") = std::vector<CameraTuple>{}, py::arg("gnss") = py::none());
    module.def("bitmap", &makeBitmap, py::arg("width"), py::arg("height"), py::arg("colorFormat"),
        py::arg("pixels"));
    // Writes `value` into every element of every pixel in place, as the
    // engine would.
    module.def("fillBitmap", [](velmora::Bitmap &bitmap, int value) {
        auto &pixels = dynamic_cast<util::Bitmap &>(bitmap);
        pixels.getMat().setTo(cv::Scalar::all(value));
    });
    module.def("emptyBitmap", []() -> std::shared_ptr<velmora::Bitmap> { return util::Bitmap::createEmpty(); });
    module.def("frame", &makeFrame, py::arg("output"), py::arg("cameraIndex"), py::arg("image") = py::none());
    // The configuration text velmora.Replay hands to the engine builder.
    module.def("configurationYaml", &python_bindings::configurationYaml, py::arg("configuration"));
    // The depth-camera plugin's configuration text of a record with these
    // fields (the rest at their defaults).
    module.def(
        "pluginConfigurationYaml",
        [](bool useStereo, bool useSlam, bool useFeatureTracker, const std::string &mapSavePath,
            const std::string &inputResolution) {
            velmora::daiPlugin::Configuration configuration;
            configuration.useStereo = useStereo;
            configuration.useSlam = useSlam;
            configuration.useFeatureTracker = useFeatureTracker;
            configuration.mapSavePath = mapSavePath;
            configuration.inputResolution = inputResolution;
            return configuration.generateVioConfigurationYaml();
        },
        py::kw_only(), py::arg("useStereo") = true, py::arg("useSlam") = false, py::arg("useFeatureTracker") = true,
        py::arg("mapSavePath") = "", py::arg("inputResolution") = "400p");
}
