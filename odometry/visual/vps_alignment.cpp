#include "odometry/visual/vps_alignment.hpp"

#include "codegen/parameters.hpp"
#include "core/util/constant_tables.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/innovation_gate.hpp"
#include "odometry/filter/world_frame_uncertainty.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_update.hpp"
#include "theia/absolute_pose.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace odometry {

VpsAlignment::~VpsAlignment() = default;

namespace {

// Far enough in time that the fusion refuses the sample itself.
constexpr double kMaxFrameDistance = 0.2;
// The fewest agreeing matches that fix a pose with a residual left over to
// measure their noise by (six unknowns, two rows each).
constexpr std::size_t kMinimumMatches = 4;
// Fixed, so that a replay repeats itself.
constexpr std::uint32_t kRansacSeed = 7;
// Enough for half the matches to be outliers at 99 % confidence many times
// over (three-point samples: about 35 iterations).
constexpr std::int32_t kRansacMaxIterations = 1000;
// Rayleigh: the median length of a 2-D residual of deviation sigma per axis
// is sigma sqrt(2 ln 2).
const double kRayleighMedian = std::sqrt(2.0 * std::log(2.0));
// Residuals within 99 % of a 2-D Gaussian count as agreeing: r^2 / sigma^2
// <= -2 ln(0.01).
const double kAgreeBound = -2.0 * std::log(0.01);

Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

// A camera pose in the map: x_camera = rotation (x_world - centre).
struct CameraPose {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
};

struct Correspondence {
    Eigen::Vector2d feature;
    Eigen::Vector3d point;
    std::size_t match;
};

// Reprojection residual (normalized units) and its Jacobian by the
// perturbation (phi, dc): rotation exp([phi]x) R, centre c + dc. False for a
// point not in front of the camera.
bool residual(const CameraPose &pose, const Correspondence &c, Eigen::Vector2d &r, Eigen::Matrix<double, 2, 6> *J) {
    const Eigen::Vector3d x = pose.rotation * (c.point - pose.centre);
    if (!(x.z() > 1e-9)) return false;
    r = c.feature - x.head<2>() / x.z();
    if (J) {
        Eigen::Matrix<double, 2, 3> projection;
        projection << 1 / x.z(), 0, -x.x() / (x.z() * x.z()), 0, 1 / x.z(), -x.y() / (x.z() * x.z());
        J->leftCols<3>() = projection * -skew(x);
        J->rightCols<3>() = projection * -pose.rotation;
    }
    return true;
}

// Gauss-Newton over the listed correspondences; the normal matrix J^T J of
// the final pose into `information`. False when it does not hold together.
bool refine(CameraPose &pose, const std::vector<Correspondence> &all, const std::vector<std::size_t> &use,
    Eigen::Matrix<double, 6, 6> &information) {
    if (use.size() < kMinimumMatches) return false;
    for (int iteration = 0; iteration < 10; ++iteration) {
        Eigen::Matrix<double, 6, 6> H = Eigen::Matrix<double, 6, 6>::Zero();
        Eigen::Matrix<double, 6, 1> g = Eigen::Matrix<double, 6, 1>::Zero();
        for (std::size_t i : use) {
            Eigen::Vector2d r;
            Eigen::Matrix<double, 2, 6> J;
            if (!residual(pose, all[i], r, &J)) return false;
            H += J.transpose() * J;
            g += J.transpose() * r;
        }
        const Eigen::LDLT<Eigen::Matrix<double, 6, 6>> factor(H);
        if (factor.info() != Eigen::Success) return false;
        const Eigen::Matrix<double, 6, 1> step = factor.solve(g);
        if (!step.allFinite()) return false;
        const Eigen::Vector3d phi = step.head<3>();
        if (phi.norm() > 0) pose.rotation = Eigen::AngleAxisd(phi.norm(), phi.normalized()).toRotationMatrix() * pose.rotation;
        pose.centre += step.tail<3>();
        information = H;
        if (step.norm() < 1e-12) break;
    }
    // The information of the pose the loop ended at.
    information.setZero();
    for (std::size_t i : use) {
        Eigen::Vector2d r;
        Eigen::Matrix<double, 2, 6> J;
        if (!residual(pose, all[i], r, &J)) return false;
        information += J.transpose() * J;
    }
    return information.allFinite();
}

// The angle between two world-from-IMU rotations' views of the vertical:
// their difference in tilt, whatever their headings.
double tiltAngle(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    const Eigen::Vector3d upA = a.transpose() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d upB = b.transpose() * Eigen::Vector3d::UnitZ();
    return std::atan2(upA.cross(upB).norm(), upA.dot(upB));
}

double rotationAngle(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    return Eigen::AngleAxisd(a * b.transpose()).angle();
}

class VpsAlignmentImplementation : public VpsAlignment {
public:
    explicit VpsAlignmentImplementation(const Parameters &parameters) : parameters(parameters), gate("VPS sample") {}

    bool check(EKF &filter, const TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const SampleSync::VpsSample &sample, bool alignedElsewhere, VpsFusionOptions &options) override;

    const AbsoluteInputCount &getCounts() const override { return gate.count(); }

private:
    // The sample's own view of the camera: false when its matches do not
    // make one.
    bool solve(const std::vector<Correspondence> &all, double gateStd, double floorStd);
    void align(EKF &filter, int trailIndex);
    // The IMU pose the solved camera pose implies, with its uncertainty.
    void placeImu(const Eigen::Matrix4d &imuToCamera, const std::vector<Correspondence> &all);
    // Whether the solved pose may reach the filter at trail pose
    // `trailIndex`: it aligns an unanchored filter to the map when their
    // tilts agree; an anchored one's gate tests its position, and realigns
    // when that is due.
    bool admit(EKF &filter, const SampleSync::VpsSample &sample, int trailIndex, bool anchored);

    const Parameters &parameters;
    InnovationGate gate;
    bool aligned = false;
    bool warnedTilt = false;
    // The noise of the last sample whose matches made a pose (normalized);
    // until there is one, the gate value.
    double lastNoiseStd = -1;
    std::shared_ptr<theia::RandomNumberGenerator> random;
    theia::RobustEstimationOptions ransacOptions;
    std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> estimator;

    // Results of solve: the camera pose, the agreeing correspondences, their
    // noise and the IMU pose they imply with its uncertainty (world frame).
    CameraPose camera;
    std::vector<std::size_t> inliers;
    double noiseStd = 0;
    Eigen::Vector3d imuPosition = Eigen::Vector3d::Zero();
    Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double yawVariance = 0;
};

bool VpsAlignmentImplementation::solve(const std::vector<Correspondence> &all, double gateStd, double floorStd) {
    if (all.size() < kMinimumMatches) return false;
    // The consensus admits what the fusion's own gate would: vpsNoiseStd at
    // the 95 % bound of two rows. The driver takes the threshold when it is
    // made.
    const double threshold = util::chiSquareQuantile95(2) * gateStd * gateStd;
    if (!estimator || threshold != ransacOptions.errorThreshold) {
        // Made at the first sample: a seeded generator reseeds the calling
        // thread's, which runs without VPS are not to notice.
        if (!random) random = std::make_shared<theia::RandomNumberGenerator>(kRansacSeed);
        ransacOptions.rng = random;
        // A sample's matches are few; without a cap a sample of no
        // consistent matches would be sampled for ever.
        ransacOptions.maxIterations = kRansacMaxIterations;
        ransacOptions.errorThreshold = threshold;
        estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(ransacOptions, theia::kSamplingRansac);
    }
    std::vector<theia::FeatureCorrespondence2D3D> data(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        data[i].feature = all[i].feature;
        data[i].worldPoint = all[i].point;
    }
    theia::CalibratedAbsolutePose found;
    theia::RobustEstimationSummary summary;
    if (!estimator->estimate(data, found, summary)) return false;
    camera.rotation = found.rotation;
    camera.centre = found.position;
    inliers.assign(summary.inliers.begin(), summary.inliers.end());
    Eigen::Matrix<double, 6, 6> information;
    if (!refine(camera, all, inliers, information)) return false;

    // The noise from the residuals' median (robust to the outliers the
    // consensus still let in), then the matches within its 99 % bound, the
    // pose again, and the noise as the residuals' mean square over their
    // degrees of freedom.
    for (int round = 0; round < 2; ++round) {
        std::vector<double> lengths;
        lengths.reserve(all.size());
        std::vector<double> squared(all.size(), -1);
        for (std::size_t i = 0; i < all.size(); ++i) {
            Eigen::Vector2d r;
            if (!residual(camera, all[i], r, nullptr)) continue;
            squared[i] = r.squaredNorm();
        }
        for (std::size_t i : inliers) {
            if (squared[i] >= 0) lengths.push_back(std::sqrt(squared[i]));
        }
        if (lengths.size() < kMinimumMatches) return false;
        std::nth_element(lengths.begin(), lengths.begin() + long(lengths.size() / 2), lengths.end());
        const double sigma = std::max(lengths[lengths.size() / 2] / kRayleighMedian, floorStd);
        inliers.clear();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (squared[i] >= 0 && squared[i] <= kAgreeBound * sigma * sigma) inliers.push_back(i);
        }
        if (!refine(camera, all, inliers, information)) return false;
    }
    double sum = 0;
    for (std::size_t i : inliers) {
        Eigen::Vector2d r;
        if (!residual(camera, all[i], r, nullptr)) return false;
        sum += r.squaredNorm();
    }
    const double degrees = 2.0 * double(inliers.size()) - 6.0;
    noiseStd = std::max(floorStd, std::sqrt(sum / degrees));
    return std::isfinite(noiseStd);
}

bool VpsAlignmentImplementation::check(EKF &filter, const TrackStore &store,
    const std::vector<tracker::Frame *> &trackingFrames, const SampleSync::VpsSample &sample, bool alignedElsewhere,
    VpsFusionOptions &options) {
    const VioParameters &o = parameters.odometry;
    const int cameraIndex = o.vpsCameraIndex;
    if (cameraIndex < 0 || cameraIndex >= static_cast<int>(trackingFrames.size())) return false;
    if (sample.matches.empty()) return false;
    const int entry = store.nearestFrameIndex(sample.time);
    if (std::abs(sample.time - store.getFrameTime(entry)) > kMaxFrameDistance) return false;

    const double focalLength = trackingFrames[0]->camera->getFocalLength();
    const double gateStd = o.vpsNoiseStd / focalLength;
    const double floorStd = o.vpsUpdateNoiseStd / focalLength;
    if (lastNoiseStd < 0) lastNoiseStd = gateStd;
    options.use.assign(sample.matches.size(), 0);
    options.noiseStd = lastNoiseStd;

    std::vector<Correspondence> all;
    all.reserve(sample.matches.size());
    for (std::size_t m = 0; m < sample.matches.size(); ++m) {
        const velmora::CameraRayTo3DMatch &match = sample.matches[m];
        if (!(match.ray.z > 0)) continue;
        all.push_back({Eigen::Vector2d(match.ray.x / match.ray.z, match.ray.y / match.ray.z),
            Eigen::Vector3d(match.point.x, match.point.y, match.point.z), m});
    }
    const bool anchored = aligned || alignedElsewhere;
    if (!solve(all, gateStd, floorStd)) {
        // Too few matches to tell anything by themselves: once the filter
        // sits in the map, the fusion's own gate (at the last noise seen)
        // judges them; before, nothing can place it there.
        if (all.size() < kMinimumMatches && anchored) {
            for (const Correspondence &c : all) options.use[c.match] = 1;
            gate.countAccepted();
        } else if (anchored) {
            gate.refuse(sample.time);
        }
        return true;
    }

    const Eigen::Matrix4d imuToCamera = trackingFrames[static_cast<std::size_t>(cameraIndex)]->getImuToCamera();
    placeImu(imuToCamera, all);
    lastNoiseStd = noiseStd;
    options.noiseStd = noiseStd;

    if (!admit(filter, sample, entry - 1, anchored)) return true;
    for (std::size_t i : inliers) options.use[all[i].match] = 1;
    return true;
}

void VpsAlignmentImplementation::placeImu(
    const Eigen::Matrix4d &imuToCamera, const std::vector<Correspondence> &all) {
    // The IMU pose the camera pose implies: x_camera = R_ci x_imu + t_ci, so
    // the IMU is at c + R^T t_ci with world-from-IMU R^T R_ci. Its
    // uncertainty through the derivatives by (phi, dc): the position moves
    // by R^T [t_ci]x phi + dc, the world-frame rotation by -R^T phi.
    const Eigen::Matrix3d Rci = imuToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d tci = imuToCamera.topRightCorner<3, 1>();
    imuPosition = camera.centre + camera.rotation.transpose() * tci;
    imuToWorld = camera.rotation.transpose() * Rci;
    Eigen::Matrix<double, 6, 6> information = Eigen::Matrix<double, 6, 6>::Zero();
    for (std::size_t i : inliers) {
        Eigen::Vector2d r;
        Eigen::Matrix<double, 2, 6> J;
        residual(camera, all[i], r, &J);
        information += J.transpose() * J;
    }
    // refine has just found this matrix regular.
    const Eigen::Matrix<double, 6, 6> covariance =
        noiseStd * noiseStd * information.ldlt().solve(Eigen::Matrix<double, 6, 6>::Identity());
    Eigen::Matrix<double, 3, 6> Jp;
    Jp.leftCols<3>() = camera.rotation.transpose() * skew(tci);
    Jp.rightCols<3>().setIdentity();
    positionCovariance = Jp * covariance * Jp.transpose();
    Eigen::Matrix<double, 1, 6> Jy = Eigen::Matrix<double, 1, 6>::Zero();
    Jy.leftCols<3>() = -(camera.rotation * Eigen::Vector3d::UnitZ()).transpose();
    yawVariance = (Jy * covariance * Jy.transpose())(0, 0);
}

bool VpsAlignmentImplementation::admit(
    EKF &filter, const SampleSync::VpsSample &sample, int trailIndex, bool anchored) {
    const VioParameters &o = parameters.odometry;
    const Eigen::Matrix3d filterImuToWorld =
        util::quaternionToRotationMatrix(filter.getTrailOrientation(trailIndex)).transpose();
    const double linearBound = std::sqrt(2.0 * noiseStd);
    if (!anchored) {
        const double tilt = tiltAngle(imuToWorld, filterImuToWorld);
        if (tilt > linearBound) {
            if (!warnedTilt) {
                warnedTilt = true;
                util::logWarn("VPS samples wait: the tilt of their camera and the estimate's differ by %.2f deg, "
                              "more than the %.2f deg their linearisation allows (warned once)",
                    tilt * 180 / M_PI, linearBound * 180 / M_PI);
            }
            return false;
        }
        align(filter, trailIndex);
        gate.countAccepted();
        return true;
    }
    const double s = o.covarianceScale * o.covarianceScale;
    const int at = filter.getStateLayout().trailPositionIndex(trailIndex);
    const Eigen::Matrix3d predicted = filter.getCovariance().block<3, 3>(at, at) / s;
    const bool linear = rotationAngle(imuToWorld, filterImuToWorld) <= linearBound;
    const Eigen::Vector3d innovation = imuPosition - filter.getTrailPosition(trailIndex);
    bool passed = false;
    if (linear) {
        passed = gate.test(sample.time, innovation, predicted + positionCovariance);
    } else {
        gate.refuse(sample.time);
    }
    if (!passed) {
        if (!gate.realignDue()) return false;
        if (tiltAngle(imuToWorld, filterImuToWorld) > linearBound) return false;
        align(filter, trailIndex);
        gate.realigned(sample.time);
    }
    return true;
}

void VpsAlignmentImplementation::align(EKF &filter, int trailIndex) {
    // As for an external pose: heading and position from the sample, roll
    // and pitch the filter's. m takes the filter's world into the map.
    const Eigen::Matrix3d filterWorldToImu = util::quaternionToRotationMatrix(filter.getTrailOrientation(trailIndex));
    const Eigen::Matrix3d m = imuToWorld * filterWorldToImu;
    const Eigen::Matrix3d yaw = util::yawRotation(m);
    filter.resetPose(imuPosition, util::rotationMatrixToQuaternion(filterWorldToImu * yaw.transpose()), trailIndex);
    addWorldFrameUncertainty(filter, parameters, imuPosition, positionCovariance, yawVariance);
    aligned = true;
}

} // namespace

std::unique_ptr<VpsAlignment> VpsAlignment::create(const Parameters &parameters) {
    return std::make_unique<VpsAlignmentImplementation>(parameters);
}

} // namespace odometry
