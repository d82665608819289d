#include "odometry/filter/measurement_models.hpp"

#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/filter/ekf_variable.hpp"

#include <algorithm>
#include <array>

namespace odometry {
namespace {

using Eigen::Index;
using Eigen::Matrix3d;
using Eigen::Vector3d;

// Below this horizontal speed (m/s) its direction, and so the Jacobian, is
// undefined.
constexpr double MIN_HORIZONTAL_SPEED = 1e-7;

// An index past the trail would address the extra vectors (or memory past
// the state) as if they were a pose.
void checkTrailIndex(const EKF &filter, int i) {
    if (!filter.getStateLayout().isTrailIndex(i)) util::throwInvalidSubscript();
}

// R = variance I.
void setIsotropic(MatrixMap &R, double variance) {
    R.diagonal().setConstant(variance);
}

// The three state entries from start measured as value, with noise R set by
// the caller in rows.R.
void directUpdate(EKF &filter, MeasurementRows &rows, int start, const Vector3d &value) {
    rows.H.block<3, 3>(0, start).setIdentity();
    rows.z = value;
    filter.kalmanUpdate(rows.z, rows.H, rows.R, KalmanUpdateForm());
}

void directUpdate(EKF &filter, int start, const Vector3d &value, double variance) {
    MeasurementRows rows = filter.measurementRows(3, start + 3);
    setIsotropic(rows.R, variance);
    directUpdate(filter, rows, start, value);
}

// Compact width of a Jacobian over the listed poses: up to the last column
// any entry touches.
Index trailPoseColumns(const EKF &filter, const std::vector<TrailPoseMeasurement> &poses, bool useOrientation) {
    const EkfStateLayout &layout = filter.getStateLayout();
    Index k = 0;
    for (const TrailPoseMeasurement &pose : poses) {
        checkTrailIndex(filter, pose.trailIndex);
        k = std::max<Index>(k, layout.trailPositionIndex(pose.trailIndex) + 3);
        if (useOrientation) k = std::max<Index>(k, layout.trailOrientationIndex(pose.trailIndex) + 4);
    }
    return k;
}

// The trail poses' update from their rows, R = variance I, with the
// selection products. The covariance comes out of the step and the
// renormalisations exactly symmetric, so the symmetrising pass would change
// nothing and is left out. ORI is renormalised by the step and then with the
// trail, as updateOrientation does: the gathers replace products only, and
// the results stay those of the general step (the stereo initialisation's
// relative poses come this way too).
void trailPoseUpdate(EKF &filter, MeasurementRows &rows, double variance) {
    setIsotropic(rows.R, variance);
    KalmanUpdateForm form;
    form.selection = true;
    filter.kalmanUpdate(rows.z, rows.H, rows.R, form);
    filter.normalizeOrientations(false);
}

} // namespace

void updateVelocity(EKF &filter, const Vector3d &v, double variance) {
    directUpdate(filter, filter.getStateLayout().index(EkfVariable::VEL), v, variance);
}

void updateZeroVelocity(EKF &filter, double variance) {
    filter.endStartupVelocityPrior();
    updateVelocity(filter, Vector3d::Zero(), variance);
}

void updateGyroscopeBias(EKF &filter, const Vector3d &mean, double variance) {
    directUpdate(filter, filter.getStateLayout().index(EkfVariable::BGA), mean, variance);
}

void updateHorizontalSpeed(EKF &filter, double value, double variance) {
    const int vel = filter.getStateLayout().index(EkfVariable::VEL);
    const double c = filter.getHorizontalSpeed();
    if (c <= MIN_HORIZONTAL_SPEED) return;
    const Eigen::VectorXd &state = filter.getState();
    MeasurementRows rows = filter.measurementRows(1, vel + 2);
    rows.H(0, vel) = state(vel) / c;
    rows.H(0, vel + 1) = state(vel + 1) / c;
    setIsotropic(rows.R, variance);
    // The model is not linear: the innovation is value - |(vx, vy)|.
    rows.z(0) = value - c;
    KalmanUpdateForm form;
    form.innovationGiven = true;
    form.standardForm = true;
    filter.kalmanUpdate(rows.z, rows.H, rows.R, form);
}

void updatePosition(EKF &filter, const Vector3d &p, const Matrix3d &covariance, int i) {
    checkTrailIndex(filter, i);
    const int start = filter.getStateLayout().trailPositionIndex(i);
    MeasurementRows rows = filter.measurementRows(3, start + 3);
    rows.R = covariance;
    // The update leaves the covariance exactly symmetric (mirrored lower
    // triangle, symmetric renormalisation): no symmetrising pass is needed.
    directUpdate(filter, rows, start, p);
}

void updatePositionWithStd(EKF &filter, const Vector3d &p, double variance, int i) {
    updatePosition(filter, p, variance * Matrix3d::Identity(), i);
}

void updateAltitude(EKF &filter, float altitude, double std, int i) {
    checkTrailIndex(filter, i);
    const int start = filter.getStateLayout().trailPositionIndex(i) + 2;
    MeasurementRows rows = filter.measurementRows(1, start + 1);
    rows.H(0, start) = 1.0;
    rows.z(0) = double(altitude);
    setIsotropic(rows.R, std * std);
    filter.kalmanUpdate(rows.z, rows.H, rows.R, KalmanUpdateForm());
    filter.symmetrizeCovariance();
}

void updateOrientation(EKF &filter, const Eigen::Vector4d &q, double variance) {
    const int ori = filter.getStateLayout().index(EkfVariable::ORI);
    MeasurementRows rows = filter.measurementRows(4, ori + 4);
    rows.H.block<4, 4>(0, ori).setIdentity();
    rows.z = util::nearerSign(q, filter.getOrientation());
    setIsotropic(rows.R, variance);
    filter.kalmanUpdate(rows.z, rows.H, rows.R, KalmanUpdateForm());
    filter.normalizeOrientations(false);
    filter.symmetrizeCovariance();
}

void updateTrailPose(
    EKF &filter, const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation) {
    if (poses.empty()) return;
    const EkfStateLayout &layout = filter.getStateLayout();
    const Index m = 7 * Index(poses.size());
    MeasurementRows rows = filter.measurementRows(m, trailPoseColumns(filter, poses, useOrientation));
    for (std::size_t h = 0; h < poses.size(); ++h) {
        const TrailPoseMeasurement &pose = poses[h];
        const Index row = 7 * Index(h);
        rows.H.block<3, 3>(row, layout.trailPositionIndex(pose.trailIndex)).setIdentity();
        rows.z.segment<3>(row) = pose.position;
        if (useOrientation) {
            rows.H.block<4, 4>(row + 3, layout.trailOrientationIndex(pose.trailIndex)).setIdentity();
            rows.z.segment<4>(row + 3) =
                util::nearerSign(pose.orientation, filter.getTrailOrientation(pose.trailIndex));
        }
    }
    trailPoseUpdate(filter, rows, variance);
}

void updateTrailPoseWithCovariance(
    EKF &filter, const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation) {
    if (poses.size() < 2) return;
    const EkfStateLayout &layout = filter.getStateLayout();
    const Index m = 7 * Index(poses.size() - 1);
    MeasurementRows rows = filter.measurementRows(m, trailPoseColumns(filter, poses, useOrientation));
    for (std::size_t e = 1; e < poses.size(); ++e) {
        const TrailPoseMeasurement &a = poses[e - 1];
        const TrailPoseMeasurement &b = poses[e];
        const Index row = 7 * Index(e - 1);
        // Written A first, then B: for two entries of the same pose B's
        // blocks win.
        rows.H.block<3, 3>(row, layout.trailPositionIndex(a.trailIndex)) = -Matrix3d::Identity();
        rows.H.block<3, 3>(row, layout.trailPositionIndex(b.trailIndex)) = Matrix3d::Identity();
        rows.z.segment<3>(row) = b.position - a.position;
        if (useOrientation) {
            rows.H.block<4, 4>(row + 3, layout.trailOrientationIndex(a.trailIndex)) = -Eigen::Matrix4d::Identity();
            rows.H.block<4, 4>(row + 3, layout.trailOrientationIndex(b.trailIndex)) = Eigen::Matrix4d::Identity();
            rows.z.segment<4>(row + 3) = util::nearerSign(b.orientation, filter.getTrailOrientation(b.trailIndex)) -
                util::nearerSign(a.orientation, filter.getTrailOrientation(a.trailIndex));
        }
    }
    trailPoseUpdate(filter, rows, variance);
}

void gravityAlignmentUpdate(EKF &filter, const Vector3d &meanAcc, double gravity, double variance) {
    const EkfStateLayout &layout = filter.getStateLayout();
    MeasurementRows rows = filter.measurementRows(3, gravityAlignmentColumns(layout));
    const Vector3d h = gravityAlignmentModel(filter.getState(), layout, meanAcc, gravity, rows.H);
    setIsotropic(rows.R, variance);
    // The measurement is zero: the innovation is -h.
    rows.z = -h;
    KalmanUpdateForm form;
    form.innovationGiven = true;
    form.standardForm = true;
    form.renormalize = false;
    filter.kalmanUpdate(rows.z, rows.H, rows.R, form);
}

void EKF::updateTrailPose(const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation) {
    odometry::updateTrailPose(*this, poses, variance, useOrientation);
}

void EKF::updateTrailPoseWithCovariance(
    const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation) {
    odometry::updateTrailPoseWithCovariance(*this, poses, variance, useOrientation);
}

int gravityAlignmentColumns(const EkfStateLayout &layout) {
    const int bat = layout.index(EkfVariable::BAT);
    return bat >= 0 ? bat + 3 : layout.index(EkfVariable::BAA) + 3;
}

Vector3d gravityAlignmentModel(const Eigen::VectorXd &x, const EkfStateLayout &layout, const Vector3d &meanAcc,
    double gravity, Eigen::Ref<Eigen::MatrixXd> jacobian) {
    const int ori = layout.index(EkfVariable::ORI);
    const int baa = layout.index(EkfVariable::BAA);
    const int bat = layout.index(EkfVariable::BAT);
    VELMORA_ASSERT(jacobian.rows() == 3 && jacobian.cols() == gravityAlignmentColumns(layout));
    std::array<Eigen::Matrix3d, 4> dR;
    const Eigen::Matrix3d R = util::quaternionToRotationMatrixWithJacobian(x.segment<4>(ori), dR);
    Vector3d a = meanAcc;
    if (bat >= 0) a = a.cwiseProduct(x.segment<3>(bat));
    jacobian.setZero();
    jacobian.block<3, 3>(0, baa).setIdentity();
    if (bat >= 0) jacobian.block<3, 3>(0, bat) = -meanAcc.asDiagonal().toDenseMatrix();
    for (int j = 0; j < 4; ++j) jacobian.col(ori + j) = gravity * dR[std::size_t(j)].col(2);
    return x.segment<3>(baa) - a + gravity * R.col(2);
}

} // namespace odometry
