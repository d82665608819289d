// Makes engine objects for the Python tests. Everything is built the way the
// engine's API layer builds it, from plain numbers the tests choose. Also
// gives the tests the configuration text that velmora.Replay builds from a
// dictionary, and the configuration and calibration texts the depth-camera
// plugin builds from its record and a device, and the back end's IMU rest
// handling (imu_rest.hpp). Mapping output (maps, key frames, frame sets, point
// clouds, meshes) is made from the same classes the mapper hands out, without
// running SLAM.

#include <velmora/bitmap.hpp>
#include <velmora/camera.hpp>
#include <velmora/frame.hpp>
#include <velmora/mapping.hpp>
#include <velmora/vio_output.hpp>

#include "api/output.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/gnss_converter.hpp"
#include "odometry/enu_vio_output.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/mapping/frame_set_wrapper.hpp"
#include "slam/mapping/mesh_wrapper.hpp"
#include "slam/mapping/point_cloud_wrapper.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/camera_impl.hpp"
#include "tracker/frame/frame_set.hpp"

#include "configuration.hpp"
#include "configuration_yaml.hpp"
#include "device_calibration.hpp"
#include "imu_rest.hpp"

#include <Eigen/Core>

#include <opencv2/core.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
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

// Mapping output.

using Triple = std::array<double, 3>;
using IndexTriple = std::array<std::uint32_t, 3>;
using ByteTriple = std::array<std::uint8_t, 3>;

// A public camera over a tracker camera: "pinhole" without distortion, or
// "brown-conrady" with OpenCV's eight rational-model coefficients (k1, k2,
// p1, p2, k3, k4, k5, k6).
std::shared_ptr<velmora::Camera> makeCamera(double fx, double fy, double cx, double cy, int width, int height,
    const std::string &model, const std::vector<double> &coefficients) {
    tracker::CameraModelParameters parameters;
    parameters.focalLengthX = fx;
    parameters.focalLengthY = fy;
    parameters.principalPointX = cx;
    parameters.principalPointY = cy;
    if (model == "pinhole") {
        if (!coefficients.empty()) throw std::invalid_argument("a pinhole camera takes no coefficients");
        parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    } else if (model == "brown-conrady") {
        if (coefficients.size() != 8) throw std::invalid_argument("a brown-conrady camera takes 8 coefficients");
        parameters.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
        parameters.distortionCoefficients = coefficients;
    } else {
        throw std::invalid_argument("unknown camera model " + model);
    }
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(parameters, width, height);
    return std::make_shared<tracker::CameraImpl>(std::move(camera));
}

// A key-frame camera frame with a camera-to-world pose.
std::shared_ptr<velmora::mapping::Frame> makeMappingFrame(const std::shared_ptr<velmora::Camera> &camera,
    const std::shared_ptr<velmora::Bitmap> &image, const velmora::Matrix4d &cameraToWorld, double depthScale,
    double time) {
    auto frame = std::make_shared<velmora::mapping::Frame>();
    frame->cameraPose.camera = camera;
    frame->cameraPose.pose = velmora::Pose::fromMatrix(time, cameraToWorld);
    frame->image = image;
    frame->depthScale = depthScale;
    return frame;
}

// The mapper's frame set with the given frames and fresh caches. With
// `depthAlignedToPrimary` the depth frame is taken to use the primary
// frame's camera, as the mapper marks a registered depth map.
std::shared_ptr<velmora::mapping::FrameSet> makeFrameSet(const std::shared_ptr<velmora::mapping::Frame> &primary,
    const std::shared_ptr<velmora::mapping::Frame> &secondary, const std::shared_ptr<velmora::mapping::Frame> &rgb,
    const std::shared_ptr<velmora::mapping::Frame> &depth, bool depthAlignedToPrimary) {
    tracker::FrameSet noImages;
    slam::MappingCameras cameras;
    std::shared_ptr<slam::FrameSetWrapper> frameSet = slam::FrameSetWrapper::create(noImages, cameras,
        std::make_shared<slam::AlignerCache>(), std::make_shared<slam::UndistorterCache>());
    frameSet->primaryFrame = primary;
    frameSet->secondaryFrame = secondary;
    frameSet->rgbFrame = rgb;
    frameSet->depthFrame = depth;
    frameSet->depthAlignedToPrimary = depthAlignedToPrimary;
    return frameSet;
}

// The mapper's point cloud. Colours are RGB triples or grey values, not both;
// normals and colours, when given, hold one entry per point.
std::shared_ptr<velmora::mapping::PointCloud> makePointCloud(const std::vector<Triple> &positions,
    const std::vector<Triple> &normals, const std::vector<ByteTriple> &colors, const std::vector<std::uint8_t> &grays) {
    if (!normals.empty() && normals.size() != positions.size()) {
        throw std::invalid_argument("normals must hold one entry per point");
    }
    if (!colors.empty() && !grays.empty()) throw std::invalid_argument("give colors or grays, not both");
    const std::size_t colourCount = colors.empty() ? grays.size() : colors.size();
    if (colourCount != 0 && colourCount != positions.size()) {
        throw std::invalid_argument("colors must hold one entry per point");
    }
    auto cloud = std::make_shared<util::PointCloud>();
    const auto toEigen = [](const Triple &t) {
        return Eigen::Vector3f(static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2]));
    };
    for (const Triple &p : positions) cloud->positions.push_back(toEigen(p));
    for (const Triple &n : normals) cloud->normals.push_back(toEigen(n));
    for (const ByteTriple &c : colors) cloud->colors.pushRgb(c[0], c[1], c[2]);
    for (std::uint8_t g : grays) cloud->colors.pushGray(g);
    return std::make_shared<slam::PointCloudWrapper>(std::move(cloud));
}

// A point cloud of `count` points (i, 2 i, 3 i) / count, made without a
// Python list per point, for large clouds.
std::shared_ptr<velmora::mapping::PointCloud> makeRampPointCloud(std::size_t count) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions.resize(count);
    const float n = static_cast<float>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i) / n;
        cloud->positions[i] = Eigen::Vector3f(t, 2 * t, 3 * t);
    }
    return std::make_shared<slam::PointCloudWrapper>(std::move(cloud));
}

// A point cloud that counts every call of its operations, to show that
// arguments Python cannot convert never reach native code.
class CountingPointCloud : public velmora::mapping::PointCloud {
public:
    explicit CountingPointCloud(std::shared_ptr<velmora::mapping::PointCloud> inner) : inner(std::move(inner)) {}
    std::size_t size() const override {
        count();
        return inner->size();
    }
    bool empty() const override {
        count();
        return inner->empty();
    }
    bool hasNormals() const override {
        count();
        return inner->hasNormals();
    }
    bool hasColors() const override {
        count();
        return inner->hasColors();
    }
    velmora::Vector3f getPosition(std::size_t index) const override {
        count();
        return inner->getPosition(index);
    }
    velmora::Vector3f getNormal(std::size_t index) const override {
        count();
        return inner->getNormal(index);
    }
    std::array<std::uint8_t, 3> getRGB24(std::size_t index) const override {
        count();
        return inner->getRGB24(index);
    }
    const float *getPositionData() const override {
        count();
        return inner->getPositionData();
    }
    const float *getNormalData() const override {
        count();
        return inner->getNormalData();
    }
    const std::uint8_t *getRGB24Data() const override {
        count();
        return inner->getRGB24Data();
    }

    int calls() const { return callCount.load(); }

private:
    void count() const { ++callCount; }

    std::shared_ptr<velmora::mapping::PointCloud> inner;
    mutable std::atomic<int> callCount{0};
};

// The reconstruction's mesh behind the mapper's wrapper. Normals, when
// given, come with one normal index triple per face.
std::shared_ptr<velmora::mapping::Mesh> makeMesh(const std::vector<Triple> &vertices,
    const std::vector<IndexTriple> &faces, const std::vector<Triple> &normals,
    const std::vector<IndexTriple> &normalIndices) {
    if (normalIndices.size() != (normals.empty() ? 0 : faces.size())) {
        throw std::invalid_argument("normal indices must hold one triple per face when there are normals");
    }
    const auto check = [](const std::vector<IndexTriple> &triples, std::size_t size, const char *what) {
        for (const IndexTriple &t : triples) {
            for (std::uint32_t index : t) {
                if (index >= size) throw std::invalid_argument(std::string(what) + " index out of range");
            }
        }
    };
    check(faces, vertices.size(), "vertex");
    check(normalIndices, normals.size(), "normal");
    auto mesh = std::make_shared<reconstruction::Mesh>();
    const auto toVector = [](const Triple &t) {
        return velmora::Vector3f{static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2])};
    };
    for (const Triple &v : vertices) mesh->vertices.push_back(toVector(v));
    for (const Triple &n : normals) mesh->normals.push_back(toVector(n));
    mesh->faces = faces;
    mesh->normalIndices = normalIndices;
    return std::make_shared<slam::MeshWrapper>(std::move(mesh));
}

std::shared_ptr<velmora::mapping::KeyFrame> makeKeyFrame(std::int64_t id,
    const std::shared_ptr<velmora::mapping::FrameSet> &frameSet,
    const std::shared_ptr<velmora::mapping::PointCloud> &pointCloud) {
    auto keyFrame = std::make_shared<velmora::mapping::KeyFrame>();
    keyFrame->id = id;
    keyFrame->frameSet = frameSet;
    keyFrame->pointCloud = pointCloud;
    return keyFrame;
}

// A map of the key frames, keyed by their ids.
std::shared_ptr<velmora::mapping::Map> makeMap(const std::vector<std::shared_ptr<velmora::mapping::KeyFrame>> &keyFrames) {
    auto map = std::make_shared<velmora::mapping::Map>();
    for (const auto &keyFrame : keyFrames) {
        if (!keyFrame) throw std::invalid_argument("a map holds no None key frames");
        map->keyFrames[keyFrame->id] = keyFrame;
    }
    return map;
}

// A map of `count` key frames with ids 0 .. count - 1 sharing one frame set
// and no point clouds, for large maps.
std::shared_ptr<velmora::mapping::Map> makeLargeMap(std::size_t count,
    const std::shared_ptr<velmora::mapping::FrameSet> &frameSet) {
    auto map = std::make_shared<velmora::mapping::Map>();
    for (std::size_t i = 0; i < count; ++i) {
        map->keyFrames[static_cast<std::int64_t>(i)] = makeKeyFrame(static_cast<std::int64_t>(i), frameSet, nullptr);
    }
    return map;
}

// The output as the engine hands it to a mapper callback: shared as const.
std::shared_ptr<velmora::mapping::MapperOutput> makeMapperOutput(const std::shared_ptr<velmora::mapping::Map> &map,
    const std::vector<std::int64_t> &updatedKeyFrames, const std::shared_ptr<velmora::mapping::Mesh> &mesh,
    bool finalMap) {
    auto output = std::make_shared<velmora::mapping::MapperOutput>();
    output->map = map;
    output->updatedKeyFrames = updatedKeyFrames;
    output->mesh = mesh;
    output->finalMap = finalMap;
    return output;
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
    velmora_test_objects::addImuRestFunctions(module);
    // The calibration text the depth-camera plugin makes from a depthai
    // device's stored calibration for a record with these fields, without
    // imuToCameraLeft (the board table gives it).
    module.def(
        "pluginCalibrationJson",
        [](const py::object &device, bool useStereo, bool useFeatureTracker, bool useColor, bool forceRectified,
            bool forceUnrectified, const std::string &inputResolution) {
            velmora::daiPlugin::Configuration configuration;
            configuration.useStereo = useStereo;
            configuration.useFeatureTracker = useFeatureTracker;
            configuration.useColor = useColor;
            configuration.forceRectified = forceRectified;
            configuration.forceUnrectified = forceUnrectified;
            configuration.inputResolution = inputResolution;
            return velmora::daiPlugin::convertDeviceCalibration(configuration, velmora::Matrix4d{}, device)
                .calibrationJson;
        },
        py::arg("device"), py::kw_only(), py::arg("useStereo") = true, py::arg("useFeatureTracker") = true,
        py::arg("useColor") = false, py::arg("forceRectified") = false, py::arg("forceUnrectified") = false,
        py::arg("inputResolution") = "400p");

    // Mapping output.
    const velmora::Matrix4d identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    module.def("camera", &makeCamera, py::arg("fx"), py::arg("fy"), py::arg("cx"), py::arg("cy"), py::arg("width"),
        py::arg("height"), py::kw_only(), py::arg("model") = "pinhole",
        py::arg("coefficients") = std::vector<double>{});
    module.def("mappingFrame", &makeMappingFrame, py::arg("camera"), py::arg("image") = py::none(), py::kw_only(),
        py::arg("cameraToWorld") = identity, py::arg("depthScale") = -1.0, py::arg("time") = 0.0);
    module.def("frameSet", &makeFrameSet, py::arg("primary"), py::kw_only(), py::arg("secondary") = py::none(),
        py::arg("rgb") = py::none(), py::arg("depth") = py::none(), py::arg("depthAlignedToPrimary") = false);
    module.def("pointCloud", &makePointCloud, py::arg("positions"), py::kw_only(),
        py::arg("normals") = std::vector<Triple>{}, py::arg("colors") = std::vector<ByteTriple>{},
        py::arg("grays") = std::vector<std::uint8_t>{});
    module.def("rampPointCloud", &makeRampPointCloud, py::arg("count"));
    module.def("countingPointCloud",
        [](std::shared_ptr<velmora::mapping::PointCloud> inner) -> std::shared_ptr<velmora::mapping::PointCloud> {
            return std::make_shared<CountingPointCloud>(std::move(inner));
        },
        py::arg("inner"));
    module.def("nativeCalls", [](const std::shared_ptr<velmora::mapping::PointCloud> &cloud) {
        const auto *counting = dynamic_cast<const CountingPointCloud *>(cloud.get());
        if (!counting) throw std::invalid_argument("not a counting point cloud");
        return counting->calls();
    });
    module.def("mesh", &makeMesh, py::arg("vertices"), py::arg("faces"), py::kw_only(),
        py::arg("normals") = std::vector<Triple>{}, py::arg("normalIndices") = std::vector<IndexTriple>{});
    module.def("keyFrame", &makeKeyFrame, py::arg("id"), py::arg("frameSet") = py::none(),
        py::arg("pointCloud") = py::none());
    module.def("map", &makeMap, py::arg("keyFrames"));
    module.def("largeMap", &makeLargeMap, py::arg("count"), py::arg("frameSet") = py::none());
    module.def("mapperOutput", &makeMapperOutput, py::arg("map"), py::kw_only(),
        py::arg("updatedKeyFrames") = std::vector<std::int64_t>{}, py::arg("mesh") = py::none(),
        py::arg("finalMap") = false);
}
