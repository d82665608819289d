/*
 * Sets up camera rigs and filter states with known geometry, and supplies the reference values
 * that analytic results are checked against. A CameraRig turns camera specs into configured
 * tracking frames, while a TrailFilter holds an EKF whose poses are written straight into its
 * state. entryCamera and project derive the expected image point from that state. stateDerivative
 * perturbs the same state to get a numeric Jacobian, and worstColumnError reduces its difference
 * from an analytic one to a single number.
 */
#include "visual_geometry.hpp"

#include "../test_ekf_support.hpp"

#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace geometry_test {

// The order matters: each frame gets its camera and bitmap before configure sees the frame set,
// and the tracking frames are collected only after that. Transforms and shutters are pushed in the
// order of the specs, so index i means the same camera throughout.
CameraRig::CameraRig(const std::vector<RigCameraSpec> &cameras, const odometry::Parameters &parameters)
    : specs(cameras), config(tracker::FrameSetConfig::create()), frameSet(std::make_shared<tracker::FrameSet>()) {
    frameSet->reset(0.0, 0, config);
    frameSet->resizeFrames(specs.size());
    std::vector<Eigen::Matrix4d> imuToCameras;
    std::vector<tracker::RollingShutter> shutters;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const RigCameraSpec &s = specs[i];
        tracker::CameraModelParameters model;
        model.focalLengthX = s.focalLength;
        model.focalLengthY = s.focalLength;
        // With pixel centres at whole coordinates, a 640-pixel row runs from 0 to 639 and its
        // middle is 319.5.
        model.principalPointX = 0.5 * (s.width - 1);
        model.principalPointY = 0.5 * (s.height - 1);
        model.model = static_cast<int>(tracker::CameraModel::PINHOLE);
        if (s.fieldOfView > 0) {
            model.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
            // Eight zero coefficients leave the distortion model without effect, so inside the
            // field of view the projection equals the pinhole's.
            model.distortionCoefficients.assign(8, 0.0);
            model.fieldOfView = s.fieldOfView;
        }
        frameSet->frames[i]->camera = tracker::Camera::create(model, s.width, s.height);
        // Camera frames are the frames with an image.
        frameSet->frames[i]->bitmap = util::Bitmap::create(s.width, s.height, 1, util::DataType::UINT8);
        imuToCameras.push_back(s.imuToCamera);
        shutters.push_back(s.rollingShutter);
    }
    config->configure(*frameSet, imuToCameras, shutters, parameters);
    frameSet->getTrackingFrames(tracking);
    // camera(i) indexes the tracking frames and spec(i) the specs, so a frame left out would pair
    // a camera with the wrong spec. The pointers refer to frames of frameSet, which the rig keeps
    // alive.
    if (tracking.size() != specs.size()) throw std::logic_error("rig: every camera must be a tracking frame");
}

CameraRig::~CameraRig() = default;

const tracker::Camera &CameraRig::camera(std::size_t i) const {
    return *tracking.at(i)->camera;
}

Eigen::Matrix4d transform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.block<3, 1>(0, 3) = t;
    return T;
}

// The axis may have any length except zero, since it is normalised here.
Eigen::Matrix3d axisAngle(const Eigen::Vector3d &axis, double angle) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// Written out by hand with w first, the order in the filter state; Eigen's own coefficient order
// puts w last. A quarter turn about z gives (0.7071, 0, 0, 0.7071).
Eigen::Vector4d quaternion(const Eigen::Vector3d &axis, double angle) {
    const Eigen::Vector3d u = axis.normalized();
    return Eigen::Vector4d(std::cos(angle / 2), std::sin(angle / 2) * u.x(), std::sin(angle / 2) * u.y(),
        std::sin(angle / 2) * u.z());
}

// The filter is created from this parameter record, so the three fields have to be set first.
TrailFilter::TrailFilter(int trailLength, bool timeShift, int extraVectors) {
    parameters.odometry.cameraTrailLength = trailLength;
    parameters.odometry.estimateTimeShift = timeShift;
    parameters.odometry.extraStateVectorCount = extraVectors;
    ekf = odometry::EKF::create(parameters);
}

// Changes a copy of the state and writes it back whole, leaving the other entries as they were.
// The quaternion is stored as given, so callers pass a unit one.
void TrailFilter::setPose(int trailIndex, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
    const odometry::EkfStateLayout &layout = ekf->getStateLayout();
    Eigen::VectorXd x = ekf->getState();
    x.segment<3>(layout.trailPositionIndex(trailIndex)) = position;
    x.segment<4>(layout.trailOrientationIndex(trailIndex)) = orientation;
    ekf->setState(x);
}

// Entry 0 is the current pose, trail index -1; entry 3 is trail index 2.
Eigen::Vector3d TrailFilter::position(int entry) const {
    return ekf->getState().segment<3>(ekf->getStateLayout().trailPositionIndex(entry - 1));
}

Eigen::Vector4d TrailFilter::orientation(int entry) const {
    return ekf->getState().segment<4>(ekf->getStateLayout().trailOrientationIndex(entry - 1));
}

// A world point X lies at M (X - p) + t in the camera frame. Rewriting this as M (X - c) gives the
// centre c = p - M^T t: with no rotation, p = 0 and t = (0.1, 0, 0), the centre is at (-0.1, 0,
// 0).
EntryCamera entryCamera(const TrailFilter &trail, int entry, const Eigen::Matrix4d &imuToCamera) {
    EntryCamera camera;
    camera.M = imuToCamera.topLeftCorner<3, 3>() * ekf_test::rotation(trail.orientation(entry));
    camera.c = trail.position(entry) - camera.M.transpose() * imuToCamera.block<3, 1>(0, 3);
    return camera;
}

// Gives normalised image coordinates, not pixels: (1, 2, 4) seen from the origin without rotation
// maps to (0.25, 0.5). Depth is not checked, so X must not lie in the camera's z = 0 plane.
Eigen::Vector2d project(const EntryCamera &camera, const Eigen::Vector3d &X) {
    const Eigen::Vector3d P = camera.M * (X - camera.c);
    return P.head<2>() / P.z();
}

void fillLookingTrail(TrailFilter &trail, double spacing) {
    const int L = trail.ekf->getCameraTrailLength();
    // Runs through L inclusive because the window holds the current pose plus L trail poses. At
    // the default spacing entry 5 has s = 0.6, which puts it at x = 0.54 with a yaw of 0.10 rad.
    for (int e = 0; e <= L; ++e) {
        const double s = spacing * e;
        const Eigen::Vector3d p(0.9 * s, 0.25 * std::sin(3.0 * s), -0.3 * s + 0.05 * std::cos(2.0 * s));
        // World-to-IMU: small turns about every axis.
        const Eigen::Vector4d yaw = quaternion(Eigen::Vector3d::UnitY(), 0.25 * s - 0.05);
        const Eigen::Vector4d roll = quaternion(Eigen::Vector3d(1, 0, 0.4), 0.08 * std::sin(2.0 * s));
        const Eigen::Quaterniond a(yaw(0), yaw(1), yaw(2), yaw(3));
        const Eigen::Quaterniond b(roll(0), roll(1), roll(2), roll(3));
        const Eigen::Quaterniond q = a * b;
        trail.setPose(e - 1, p, Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
    }
}

// f must return the same number of rows on every call, as the first call sizes the matrix.
// Quaternion components are shifted one by one without renormalising here, so a matching analytic
// Jacobian treats them as four free numbers.
Eigen::MatrixXd stateDerivative(TrailFilter &trail, const std::function<Eigen::VectorXd()> &f, double step) {
    const Eigen::VectorXd x0 = trail.ekf->getState();
    Eigen::MatrixXd D(f().size(), x0.size());
    for (Eigen::Index j = 0; j < x0.size(); ++j) {
        Eigen::VectorXd x = x0;
        x(j) += step;
        trail.ekf->setState(x);
        const Eigen::VectorXd plus = f();
        x(j) = x0(j) - step;
        trail.ekf->setState(x);
        // This second f() sees the state shifted down, set on the line above. For x squared at 3
        // with step 0.1 the quotient is (9.61 - 8.41) / 0.2 = 6.
        D.col(j) = (plus - f()) / (2 * step);
    }
    trail.ekf->setState(x0);
    return D;
}

double worstColumnError(const Eigen::MatrixXd &analytic, const Eigen::MatrixXd &numeric) {
    // The floor keeps near-zero columns from turning rounding noise into a huge ratio. With a
    // matrix norm of 100 it is 0.1, so a stray 0.01 in a zero column counts as 0.1.
    const double floor = 1e-3 * numeric.norm();
    double worst = 0;
    for (Eigen::Index j = 0; j < numeric.cols(); ++j) {
        const double scale = std::max(numeric.col(j).norm(), floor);
        worst = std::max(worst, (analytic.col(j) - numeric.col(j)).norm() / scale);
    }
    return worst;
}

} // namespace geometry_test
