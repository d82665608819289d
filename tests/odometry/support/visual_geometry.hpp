#ifndef VELMORA_TESTS_ODOMETRY_SUPPORT_VISUAL_GEOMETRY_HPP
#define VELMORA_TESTS_ODOMETRY_SUPPORT_VISUAL_GEOMETRY_HPP

// Fixtures of the visual-geometry tests: pinhole camera rigs as configured
// tracking frames, a filter whose trail holds known poses, and the camera
// geometry of a window entry written out independently of the library (the
// test's own rotation formula).

#include "codegen/parameters.hpp"
#include "odometry/visual/camera_pose.hpp"
#include "odometry/filter/ekf.hpp"
#include "tracker/frame/frame_info.hpp"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace tracker {
class Camera;
class Frame;
class FrameSet;
class FrameSetConfig;
} // namespace tracker

namespace geometry_test {

struct RigCameraSpec {
    double focalLength = 400;
    int width = 640;
    int height = 480;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    tracker::RollingShutter rollingShutter;
    // Above 0: a distortion-free Brown-Conrady camera that refuses pixels
    // beyond this opening angle (degrees) instead of the pinhole, which maps
    // every pixel.
    float fieldOfView = 0;
};

// A frame set of cameras (principal point at the image centre),
// configured so that its frames answer getImuToCamera, getRollingShutter and
// the size like the engine's tracking frames.
class CameraRig {
public:
    CameraRig(const std::vector<RigCameraSpec> &cameras, const odometry::Parameters &parameters);
    ~CameraRig();

    const std::vector<tracker::Frame *> &frames() const { return tracking; }
    const tracker::Camera &camera(std::size_t i) const;
    const RigCameraSpec &spec(std::size_t i) const { return specs.at(i); }

private:
    std::vector<RigCameraSpec> specs;
    std::shared_ptr<tracker::FrameSetConfig> config;
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::vector<tracker::Frame *> tracking;
};

// [R t; 0 0 0 1].
Eigen::Matrix4d transform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t);
// A rotation about a unit axis.
Eigen::Matrix3d axisAngle(const Eigen::Vector3d &axis, double angle);
// w, x, y, z of a rotation about an axis (world-to-IMU when used as a pose).
Eigen::Vector4d quaternion(const Eigen::Vector3d &axis, double angle);

// A filter with its own parameter record.
struct TrailFilter {
    explicit TrailFilter(int trailLength, bool timeShift = true, int extraVectors = 0);
    TrailFilter(const TrailFilter &) = delete;
    TrailFilter &operator=(const TrailFilter &) = delete;

    // Writes the pose of trail index i (-1 the current pose) into the state.
    void setPose(int trailIndex, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation);
    // The pose of window entry e (trail index e - 1).
    Eigen::Vector3d position(int entry) const;
    Eigen::Vector4d orientation(int entry) const;

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
};

// Independent camera geometry of window entry e seen by the rig camera with
// imuToCamera [Ric t]: M = Ric R(q), c = p - M^T t.
struct EntryCamera {
    Eigen::Matrix3d M;
    Eigen::Vector3d c;
};
EntryCamera entryCamera(const TrailFilter &trail, int entry, const Eigen::Matrix4d &imuToCamera);

// (x/z, y/z) of M (X - c).
Eigen::Vector2d project(const EntryCamera &camera, const Eigen::Vector3d &X);

// Poses that look at points a few metres ahead (+z of the IMU frame) while
// moving sideways and turning a little: entry e at a smooth offset. Writes
// entries 0 .. trailLength.
void fillLookingTrail(TrailFilter &trail, double spacing = 0.12);

// Central differences of f() over every entry of the filter state (f reads
// the filter), the state restored afterwards.
Eigen::MatrixXd stateDerivative(TrailFilter &trail, const std::function<Eigen::VectorXd()> &f, double step);

// Per column: |a - b| / max(|b|, floor) with floor = 1e-3 |B|_F (so that
// columns that should be zero are compared with the matrix's scale).
double worstColumnError(const Eigen::MatrixXd &analytic, const Eigen::MatrixXd &numeric);

} // namespace geometry_test

#endif
