// Python surface of the public value types and output interfaces.

#include "bindings.hpp"
#include "matrix_conversion.hpp"

#include <velmora/bitmap.hpp>
#include <velmora/camera.hpp>
#include <velmora/types.hpp>
#include <velmora/vio_output.hpp>

#include <pybind11/stl.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace python_bindings {
namespace {

using velmora::Camera;
using velmora::CameraPose;
using velmora::ColorFormat;
using velmora::GnssVioOutput;
using velmora::Pose;
using velmora::Quaternion;
using velmora::TrackingStatus;
using velmora::Vector3d;
using velmora::Vector3f;
using velmora::VioOutput;
using velmora::WgsCoordinates;

// Python's own shortest text of a float, the one its repr gives.
std::string number(double value) {
    // Builds temporary Python objects, so each repr that comes through here needs the interpreter
    // lock held. A single-precision component is widened to double first: 0.1 stored as float
    // prints as 0.10000000149011612, while a double 0.1 prints as 0.1.
    return py::repr(py::float_(value)).cast<std::string>();
}

// Only the bracketed values, without a type name, because the callers put their own label in
// front: x=1, y=2, z=3 gives "(1.0, 2.0, 3.0)".
std::string components(const Vector3d &v) {
    return "(" + number(v.x) + ", " + number(v.y) + ", " + number(v.z) + ")";
}

// The brackets belong to this text, so the Quaternion repr only puts its type name in front, while
// the pose and GNSS reprs put "orientation=" there. The real part comes first and each component
// is labelled, which leaves no doubt about the order.
std::string components(const Quaternion &q) {
    return "(w=" + number(q.w) + ", x=" + number(q.x) + ", y=" + number(q.y) + ", z=" + number(q.z) + ")";
}

// Left without brackets on purpose: the WgsCoordinates repr closes the bracket straight after it,
// while the GnssVioOutput repr goes on with orientation and velocity inside the same pair.
std::string coordinates(const WgsCoordinates &c) {
    return "latitude=" + number(c.latitude) + ", longitude=" + number(c.longitude) + ", altitude=" +
           number(c.altitude);
}

// Returns string literals, so the pointer stays valid and nobody has to free it. The texts repeat
// the names given to Python in registerEnumerations; a state added or renamed there has to be
// changed here as well.
const char *statusName(TrackingStatus status) {
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when a state is added.
    switch (status) {
    case TrackingStatus::INIT: return "TrackingStatus.INIT";
    case TrackingStatus::TRACKING: return "TrackingStatus.TRACKING";
    case TrackingStatus::LOST_TRACKING: return "TrackingStatus.LOST_TRACKING";
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer; the
    // repr then still yields a text instead of running off the end of the function.
    return "TrackingStatus.?";
}

// Takes the intrinsics from the matrix, indexed row first: the focal lengths sit on the diagonal
// at [0][0] and [1][1], the principal point in the third column at [0][2] and [1][2]. Also used by
// reprCameraPose for its camera part.
std::string reprCamera(const Camera &camera) {
    const velmora::Matrix3d k = camera.getIntrinsicMatrix();
    return "Camera(fx=" + number(k[0][0]) + ", fy=" + number(k[1][1]) + ", ppx=" + number(k[0][2]) +
           ", ppy=" + number(k[1][2]) + ")";
}

void registerEnumerations(py::module_ &module) {
    // The values are not exported into the module, so Python reaches them through the type, as in
    // TrackingStatus.TRACKING, which is the form statusName prints.
    py::enum_<TrackingStatus>(module, "TrackingStatus",
        "Tracking state of an output: INIT while the filter starts, TRACKING once it tracks, LOST_TRACKING "
        "after tracking was lost (the engine then starts again).")
        .value("INIT", TrackingStatus::INIT)
        .value("TRACKING", TrackingStatus::TRACKING)
        .value("LOST_TRACKING", TrackingStatus::LOST_TRACKING);
    // The native BGR, BGRA and float values have no Python names: a bitmap
    // never reports BGR or BGRA, and a float one reaches Python only to be
    // refused by Bitmap.toArray.
    py::enum_<ColorFormat>(module, "ColorFormat",
        "Channels and element type of a bitmap: GRAY one uint8 channel, RGB three and RGBA four (red first), "
        "GRAY16 one uint16 channel.")
        .value("NONE", ColorFormat::NONE)
        .value("GRAY", ColorFormat::GRAY)
        .value("RGB", ColorFormat::RGB)
        .value("RGBA", ColorFormat::RGBA)
        .value("GRAY16", ColorFormat::GRAY16);
}

// Scalar has to be the component type of Vector: the braces in the three-argument constructor
// refuse narrowing, so pairing Vector3f with double would not compile. The lambda of the repr
// keeps the pointer `name`, not a copy of its text, so the caller must pass a string that lives as
// long as the module, such as a literal. The shared_ptr holder lets native code share ownership of
// a vector made in Python.
template <typename Vector, typename Scalar>
void registerVector(py::module_ &module, const char *name, const char *doc) {
    // Components are taken in the vector's own precision: a Vector3f rounds
    // to single precision on construction and assignment.
    py::class_<Vector, std::shared_ptr<Vector>>(module, name, doc)
        .def(py::init<>(), "A zero vector.")
        .def(py::init([](Scalar x, Scalar y, Scalar z) { return Vector{x, y, z}; }), "A vector of x, y and z.")
        .def_readwrite("x", &Vector::x, "``float`` x component")
        .def_readwrite("y", &Vector::y, "``float`` y component")
        .def_readwrite("z", &Vector::z, "``float`` z component")
        .def("__repr__",
            [name](const Vector &v) {
                // The name is turned into a std::string first because two C strings cannot be
                // joined with +. The components go through number(), which widens those of a
                // Vector3f to double.
                return std::string(name) + "(x=" + number(v.x) + ", y=" + number(v.y) + ", z=" + number(v.z) + ")";
            },
            "Vector3d(x=1.0, y=2.0, z=3.0)");
}

// Parts are registered before the types that contain them: pybind11 writes a signature when a
// member is defined, and a type not yet known at that moment would appear under its native C++
// name. Vector3d and Quaternion therefore precede Pose.
void registerPoseTypes(py::module_ &module) {
    registerVector<Vector3d, double>(module, "Vector3d",
        "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. Each property is a ``float``.");
    registerVector<Vector3f, float>(module, "Vector3f", "Vector in R^3. Single precision.");

    // No constructor is defined here, so Python code gets a Quaternion from a pose or an output
    // and edits it there. The components are plain fields: assigning one does not normalise the
    // others, so keeping unit length is up to the caller.
    py::class_<Quaternion>(module, "Quaternion",
        "Quaternion representation of a rotation. Hamilton convention. Each property is a ``float``.")
        .def_readwrite("w", &Quaternion::w, "``float`` real part")
        .def_readwrite("x", &Quaternion::x, "``float`` i component")
        .def_readwrite("y", &Quaternion::y, "``float`` j component")
        .def_readwrite("z", &Quaternion::z, "``float`` k component")
        .def("__repr__", [](const Quaternion &q) { return "Quaternion" + components(q); },
            "Quaternion(w=1.0, x=0.0, y=0.0, z=0.0)");

    // position and orientation are returned by reference into the pose: a
    // Pose the user holds stays writable in place.
    py::class_<Pose>(module, "Pose",
        "Represents the pose (position & orientation) of a device at a given time. This typically corresponds "
        "the pose of the IMU (configurable). See :class:`.CameraPose` for exact poses of the cameras. ")
        .def_readwrite("time", &Pose::time,
            "``float`` timestamp in seconds, synchronized with device monotonic time (not host)")
        .def_readwrite("position", &Pose::position, ":class:`.Vector3d` position of the IMU / camera")
        .def_readwrite("orientation", &Pose::orientation,
            ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
        .def("asMatrix", [](const Pose &pose) { return matrixToArray(pose.asMatrix()); },
            "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates")
        .def_static("fromMatrix", &Pose::fromMatrix, "Create a pose from a timestamp and 4x4 local-to-world matrix")
        .def("__repr__", &reprPose,
            "Pose(time=..., position=(x, y, z), orientation=(w=..., x=..., y=..., z=...)); the orientation is "
            "local-to-world");

    // Unlike Quaternion and Pose it has a constructor, since callers need to make one themselves
    // to pass as the origin of GnssVioOutput.getEnuCameraPose. They start from zeros and set the
    // fields.
    py::class_<WgsCoordinates>(module, "WgsCoordinates",
        "WGS84 coordinates: latitude and longitude in degrees, altitude in metres.")
        .def(py::init<>(), "Coordinates 0, 0, 0.")
        .def_readwrite("latitude", &WgsCoordinates::latitude, "``float`` latitude in degrees")
        .def_readwrite("longitude", &WgsCoordinates::longitude, "``float`` longitude in degrees")
        .def_readwrite("altitude", &WgsCoordinates::altitude, "``float`` altitude in metres")
        .def("__repr__", [](const WgsCoordinates &c) { return "WgsCoordinates(" + coordinates(c) + ")"; },
            "WgsCoordinates(latitude=..., longitude=..., altitude=...)");
}

// Relies on registerPoseTypes having run, as the members below use its vectors, quaternion, pose
// and coordinates. Value properties written as lambdas return by value, so changing what Python
// receives leaves the output itself alone.
void registerOutputTypes(py::module_ &module) {
    // Registered before CameraPose: the signature of getEnuCameraPose names
    // the result by its native type.
    py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>(module, "GnssVioOutput", "GNSS-VIO output")
        .def_property_readonly("coordinates", [](const GnssVioOutput &global) { return global.coordinates; },
            "current :class:`.WgsCoordinates`")
        .def_property_readonly("orientation", [](const GnssVioOutput &global) { return global.orientation; },
            "current :class:`.Quaternion`")
        .def_property_readonly("velocity", [](const GnssVioOutput &global) { return global.velocity; },
            "current :class:`.Vector3d`")
        .def_readonly("enuPositionCovariance", &GnssVioOutput::enuPositionCovariance,
            "enu position uncertainty, 3x3 covariance matrix")
        .def_readonly("velocityCovariance", &GnssVioOutput::velocityCovariance,
            "velocity uncertainty, 3x3 covariance matrix")
        .def("getEnuCameraPose",
            [](const GnssVioOutput &global, int cameraIndex, WgsCoordinates origin) {
                // The result is a CameraPose, whose class is registered further down. That works
                // because pybind11 looks up the type of a returned value at the call, when the
                // whole module has been set up.
                return global.getEnuCameraPose(cameraIndex, origin);
            },
            "Get the global pose of a particular camera. The \"world\" coordinate system of the camera pose is an "
            "East-North-Up system, whose origin is at the given WGS84 coordinates.")
        .def("__repr__",
            [](const GnssVioOutput &global) {
                // coordinates() supplies the first three fields without brackets, so the outer
                // pair opened here also encloses orientation and velocity.
                return "GnssVioOutput(" + coordinates(global.coordinates) + ", orientation=" +
                       components(global.orientation) + ", velocity=" + components(global.velocity) + ")";
            },
            "GnssVioOutput(latitude=..., longitude=..., altitude=..., orientation=(w=..., ...), velocity=(...))");

    // Held by shared_ptr because CameraPose keeps its camera through a pointer that may be shared
    // or null; registered before CameraPose so that the type is known when that class is defined.
    py::class_<Camera, std::shared_ptr<Camera>>(module, "Camera",
        "Represents the intrinsic parameters of a particular camera. If the input image is distorted, the camera "
        "and projection matrices correspond to the undistorted / rectified image. ")
        .def("getIntrinsicMatrix", [](const Camera &camera) { return matrixToArray(camera.getIntrinsicMatrix()); },
            "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
        // The clipping distances are taken in single precision.
        .def("getProjectionMatrixOpenGL",
            [](const Camera &camera, float nearPlane, float farPlane) {
                return matrixToArray(camera.getProjectionMatrixOpenGL(nearPlane, farPlane));
            },
            "4x4 projection matrix for OpenGL (undistorted)")
        .def("__repr__", &reprCamera, "Camera(fx=..., fy=..., ppx=..., ppy=...): the intrinsics in pixels");

    // `pose` is read-only as an attribute, but pybind11 returns it by reference into the
    // CameraPose and keeps that object alive with it. Assigning a new pose fails, while writing a
    // field of the returned pose changes this CameraPose.
    py::class_<CameraPose>(module, "CameraPose",
        "Represents the pose (position & orientation) and other parameters of a particular camera.")
        .def_readonly("pose", &CameraPose::pose, "latest :class:`.Pose`")
        .def_property_readonly("camera", [](const CameraPose &cameraPose) { return shareConst(cameraPose.camera); },
            ":class:`.Camera`: camera parameteres")
        .def("getWorldToCameraMatrix",
            [](const CameraPose &cameraPose) { return matrixToArray(cameraPose.getWorldToCameraMatrix()); },
            "4x4 homogeneous world-to-camera matrix")
        .def("getCameraToWorldMatrix",
            [](const CameraPose &cameraPose) { return matrixToArray(cameraPose.getCameraToWorldMatrix()); },
            "4x4 homogeneous camera-to-world matrix")
        .def("getPosition", &CameraPose::getPosition, ":class:`.Vector3d` position of the camera")
        .def("__repr__", &reprCameraPose, "CameraPose(pose=Pose(...), camera=Camera(...)); the pose is camera-to-world");

    // Every property returns a copy: the output is shared with other
    // callbacks and the recorder, which read it on other threads.
    py::class_<VioOutput, std::shared_ptr<VioOutput>>(module, "VioOutput", "Main output structure")
        .def_property_readonly("status", [](const VioOutput &output) { return output.status; },
            "current :class:`.TrackingStatus`")
        .def_property_readonly("pose", [](const VioOutput &output) { return output.pose; }, "latest :class:`.Pose`")
        .def_property_readonly("positionCovariance",
            [](const VioOutput &output) { return matrixToArray(output.positionCovariance); },
            "position uncertainty, 3x3 covariance matrix")
        .def_property_readonly("velocityCovariance",
            [](const VioOutput &output) { return matrixToArray(output.velocityCovariance); },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly("velocity", [](const VioOutput &output) { return output.velocity; },
            "current velocity (:class:`.Vector3d`)")
        .def_property_readonly("angularVelocity", [](const VioOutput &output) { return output.angularVelocity; },
            "angular velocity vector in SI units (:class:`.Vector3d`)")
        .def_property_readonly("poseTrail", [](const VioOutput &output) { return output.poseTrail; },
            "trail of smoothed historical poses (list of :class:`.Pose` objects)")
        .def_readonly("tag", &VioOutput::tag, "input tag from ``addTrigger``. Set to 0 for other outputs.")
        .def_property_readonly("globalPose", [](const VioOutput &output) { return shareConst(output.globalPose); },
            "Global pose, only returned if GNSS information is provided via :class:`.Session`.addGnss(...)")
        .def("getCameraPose", [](const VioOutput &output, int cameraIndex) { return output.getCameraPose(cameraIndex); },
            ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. Index 0 "
            "corresponds to the *primary* camera and index 1 the *secondary* camera. ")
        .def("asJson", &VioOutput::asJson, "a JSON representation of this object")
        .def("__repr__",
            [](const VioOutput &output) {
                // The leading std::string makes the chain of + work, since both the literal and
                // the status name are C strings. Only status, tag and pose are shown; covariances,
                // velocities and the trail are left out.
                return std::string("VioOutput(status=") + statusName(output.status) +
                       ", tag=" + std::to_string(output.tag) + ", pose=" + reprPose(output.pose) + ")";
            },
            "VioOutput(status=TrackingStatus..., tag=..., pose=Pose(...))");
}

} // namespace

std::string reprPose(const Pose &pose) {
    return "Pose(time=" + number(pose.time) + ", position=" + components(pose.position) +
           ", orientation=" + components(pose.orientation) + ")";
}

std::string reprCameraPose(const CameraPose &cameraPose) {
    // The camera pointer is tested before it is followed: a pose without a camera prints
    // "camera=None", as Python would write it.
    return "CameraPose(pose=" + reprPose(cameraPose.pose) +
           ", camera=" + (cameraPose.camera ? reprCamera(*cameraPose.camera) : std::string("None")) + ")";
}

// The order of the three calls matters for the generated signatures: the output types name the
// enumerations and pose types, so these have to be registered first.
void registerValueTypes(py::module_ &module) {
    registerEnumerations(module);
    registerPoseTypes(module);
    registerOutputTypes(module);
}

} // namespace python_bindings
