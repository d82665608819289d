#include "consistency.hpp"

#include "core/util/rotation.hpp"
#include "evaluation/trajectory_error.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/session/control.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "odometry/odometry_output.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

namespace velmora_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegrees = 180.0 / M_PI;

// Rotation vector of a rotation matrix.
Eigen::Vector3d rotationVector(const Eigen::Matrix3d &R) {
    const Eigen::AngleAxisd angleAxis(R);
    return angleAxis.angle() * angleAxis.axis();
}

// The filter's orientation (world-to-IMU, w first) as IMU-to-world.
Eigen::Matrix3d imuToWorld(const Eigen::Vector4d &q) {
    return util::quaternionToRotationMatrix(q.normalized()).transpose();
}

// Derivative of the world-frame rotation error log(R(q)^T R(qEstimate))
// with respect to the four quaternion components at qEstimate, by central
// differences (the map normalises q first, as the filter does).
Eigen::Matrix<double, 3, 4> orientationErrorJacobian(const Eigen::Vector4d &qEstimate) {
    const Eigen::Matrix3d estimateT = imuToWorld(qEstimate).transpose();
    Eigen::Matrix<double, 3, 4> J;
    const double h = 1e-7;
    for (int j = 0; j < 4; ++j) {
        Eigen::Vector4d plus = qEstimate, minus = qEstimate;
        plus(j) += h;
        minus(j) -= h;
        J.col(j) = (rotationVector(imuToWorld(plus) * estimateT) - rotationVector(imuToWorld(minus) * estimateT)) /
            (2.0 * h);
    }
    return J;
}

double mahalanobis(const Eigen::VectorXd &error, const Eigen::MatrixXd &covariance) {
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(covariance);
    if (ldlt.info() != Eigen::Success) return kNaN;
    return error.dot(ldlt.solve(error));
}

Eigen::Matrix3d yawRotation(double yaw) {
    return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// Heading of R about the world's vertical: the yaw of the rotation that best
// maps b onto a.
double relativeYaw(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    const Eigen::Matrix3d M = a * b.transpose();
    return std::atan2(M(1, 0) - M(0, 1), M(0, 0) + M(1, 1));
}

// The clip frame nearest to time t, -1 when no frame is near.
int nearestFrame(const SyntheticClip &clip, double t) {
    const double period = 1.0 / clip.options().frameRate;
    int k = static_cast<int>(std::lround((t - clip.frameTime(0)) / period));
    k = std::clamp(k, 0, clip.frameCount() - 1);
    return std::abs(clip.frameTime(k) - t) < 0.25 * period ? k : -1;
}

// Adds the tracker's errors along the tracks in one output's visual-update
// diagnostics (tracks whose point and Jacobian were made) to the moments.
void addTrackErrors(const SyntheticClip &clip, const odometry::Output &out, TrackErrorMoments &moments) {
    if (!out.frameVisualization || !out.poseTrail) return;
    // The output's trail lists the window's frames from the newest on. Only
    // the densely kept entries, one frame apart, are used: where the window
    // thins out, the trail can be a step off the window the diagnostics were
    // made with.
    std::vector<int> frameOfEntry;
    for (const auto &pose : *out.poseTrail) {
        const int k = nearestFrame(clip, pose.time);
        if (k < 0 || (!frameOfEntry.empty() && k != frameOfEntry.front() - int(frameOfEntry.size()))) break;
        frameOfEntry.push_back(k);
    }
    if (frameOfEntry.empty()) return;
    const auto poseOf = [&](int e) {
        return clip.trajectory().pose(clip.frameTime(frameOfEntry[static_cast<std::size_t>(e)])).imuToWorld;
    };
    std::array<std::vector<double>, 2> errors;
    // Per (camera, axis, entry): the sum and the sum of squares of the
    // errors of all tracks there.
    struct Cell {
        double sum = 0;
        double squares = 0;
        long count = 0;
    };
    std::map<std::tuple<int, int, int>, Cell> shared;
    for (const odometry::VisualUpdateTrack &track : out.frameVisualization->visualUpdateTracks) {
        if (track.result != 0 || track.stage != 0) continue;
        for (std::size_t slot = 0; slot < 2; ++slot) {
            const int camera = track.region[slot];
            if (camera < 0 || camera >= static_cast<int>(clip.rig().size())) continue;
            const std::vector<double> &history = track.history[slot];
            const int entries = std::min(static_cast<int>(history.size() / 2), static_cast<int>(frameOfEntry.size()));
            const auto observedAt = [&](int e) {
                return Eigen::Vector2d(
                    history[static_cast<std::size_t>(2 * e)], history[static_cast<std::size_t>(2 * e + 1)]);
            };
            // The newest observation names the surface point.
            int anchor = 0;
            while (anchor < entries && observedAt(anchor).isZero()) ++anchor;
            if (anchor >= entries) continue;
            const RigCamera &rigCamera = clip.rig()[static_cast<std::size_t>(camera)];
            Eigen::Vector3d point;
            if (!clip.scene().pixelToWorld(rigCamera, poseOf(anchor), observedAt(anchor), point)) continue;
            errors[0].clear();
            errors[1].clear();
            for (int e = anchor + 1; e < entries; ++e) {
                if (observedAt(e).isZero()) continue;
                Eigen::Vector2d truePixel;
                if (!clip.scene().projectVisible(rigCamera, poseOf(e), point, truePixel)) continue;
                const Eigen::Vector2d error = observedAt(e) - truePixel;
                // A wrong match or a point seen past an edge is not the
                // tracker's small-error regime.
                if (error.norm() > 5.0) continue;
                errors[0].push_back(error.x());
                errors[1].push_back(error.y());
                const Eigen::Vector2d motion = truePixel - observedAt(anchor);
                moments.errorTimesMotion += error.dot(motion);
                moments.motionSquares += motion.squaredNorm();
                for (int axis = 0; axis < 2; ++axis) {
                    Cell &cell = shared[{camera, axis, e}];
                    cell.sum += error(axis);
                    cell.squares += error(axis) * error(axis);
                    ++cell.count;
                }
                moments.lagSeconds += 2.0 * (clip.frameTime(frameOfEntry[static_cast<std::size_t>(anchor)]) -
                                                clip.frameTime(frameOfEntry[static_cast<std::size_t>(e)]));
            }
            for (const std::vector<double> &axis : errors) {
                double sum = 0, squares = 0;
                for (double v : axis) {
                    sum += v;
                    squares += v * v;
                }
                const long n = static_cast<long>(axis.size());
                moments.squares += squares;
                moments.squareCount += n;
                moments.products += sum * sum - squares;
                moments.productCount += n * (n - 1);
            }
        }
    }
    // A track appears once per cell, so the cell's pairs are of two tracks.
    for (const auto &entry : shared) {
        const Cell &cell = entry.second;
        moments.crossProducts += cell.sum * cell.sum - cell.squares;
        moments.crossCount += cell.count * (cell.count - 1);
    }
}

struct Captured {
    odometry::Output output;
    bool pending = false;
};

} // namespace

double chiSquareQuantile(double p, double k) {
    // Inverse of the standard normal by Acklam's rational approximation.
    const auto normalQuantile = [](double q) {
        static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
            1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
        static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
            6.680131188771972e+01, -1.328068155288572e+01};
        static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
            -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00};
        static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
            3.754408661907416e+00};
        const double low = 0.02425;
        if (q < low) {
            const double r = std::sqrt(-2 * std::log(q));
            return (((((c[0] * r + c[1]) * r + c[2]) * r + c[3]) * r + c[4]) * r + c[5]) /
                ((((d[0] * r + d[1]) * r + d[2]) * r + d[3]) * r + 1);
        }
        if (q > 1 - low) {
            const double r = std::sqrt(-2 * std::log(1 - q));
            return -(((((c[0] * r + c[1]) * r + c[2]) * r + c[3]) * r + c[4]) * r + c[5]) /
                ((((d[0] * r + d[1]) * r + d[2]) * r + d[3]) * r + 1);
        }
        const double r = q - 0.5, s = r * r;
        return (((((a[0] * s + a[1]) * s + a[2]) * s + a[3]) * s + a[4]) * s + a[5]) * r /
            (((((b[0] * s + b[1]) * s + b[2]) * s + b[3]) * s + b[4]) * s + 1);
    };
    const double z = normalQuantile(p);
    const double v = 2.0 / (9.0 * k);
    const double t = 1.0 - v + z * std::sqrt(v);
    return k * t * t * t;
}

ConsistencyRun measureConsistency(
    const SyntheticClip &clip, const odometry::Parameters &parameters, const ProjectedTrackOptions *tracks) {
    odometry::Parameters runParameters = parameters;
    runParameters.odometry.vioThread = false;
    const odometry::EkfStateLayout layout(runParameters);
    const int pos = layout.index(odometry::EkfVariable::POS);
    const int vel = layout.index(odometry::EkfVariable::VEL);
    const int ori = layout.index(odometry::EkfVariable::ORI);
    const int bga = layout.index(odometry::EkfVariable::BGA);
    const int baa = layout.index(odometry::EkfVariable::BAA);
    const double s = runParameters.odometry.covarianceScale * runParameters.odometry.covarianceScale;

    ConsistencyRun run;
    Captured captured;
    bool aligned = false;
    Eigen::Matrix3d alignRotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d alignTranslation = Eigen::Vector3d::Zero();
    const std::vector<ImuSample> &imu = clip.imu();

    ControlRunHooks hooks;
    std::unique_ptr<ProjectedTracks> projected;
    if (tracks) {
        projected = std::make_unique<ProjectedTracks>(clip, runParameters, *tracks);
        hooks.makeFrameSet = [&projected](int k, RigFrameSets &frameSets) {
            return projected->makeFrameSet(k, frameSets);
        };
    }
    // An empty visualisation record per frame set collects the visual
    // update's per-track diagnostics, the innovations among them.
    hooks.makeVisualization = [](int, const tracker::FrameSet &) {
        return tracker::FrameVisualizationPtr(
            new odometry::FrameVisualization(), [](odometry::FrameVisualization *v) { delete v; });
    };
    hooks.onOutput = [&](const odometry::Output &out) {
        captured.output = out;
        captured.pending = true;
        if (!out.frameVisualization) return;
        for (const odometry::VisualUpdateTrack &track : out.frameVisualization->visualUpdateTracks) {
            if (!track.accepted || track.innovationDegrees <= 0) continue;
            TrackInnovation innovation{out.time, track.innovationStatistic, track.innovationDegrees};
            const std::vector<double> &history = track.history[0];
            int newest = -1, oldest = -1;
            for (std::size_t e = 0; 2 * e + 1 < history.size(); ++e) {
                if (history[2 * e] == 0 && history[2 * e + 1] == 0) continue;
                if (newest < 0) newest = static_cast<int>(e);
                oldest = static_cast<int>(e);
                ++innovation.frames;
            }
            if (newest >= 0 && out.poseTrail && oldest < static_cast<int>(out.poseTrail->size())) {
                innovation.span = (*out.poseTrail)[static_cast<std::size_t>(newest)].time -
                    (*out.poseTrail)[static_cast<std::size_t>(oldest)].time;
            }
            run.innovations.push_back(innovation);
        }
        addTrackErrors(clip, out, run.trackErrors);
    };
    // The back end whose start the truth is aligned with.
    const odometry::BackEnd *started = nullptr;
    // The time of the last sample of the back end a reset replaced: its
    // successor starts at the next sample, from its start position.
    double resetTime = -1;
    hooks.beforeReset = [&resetTime](const odometry::BackEnd &previous) {
        if (!previous.getTime(resetTime)) resetTime = -1;
    };
    hooks.afterImuSample = [&](odometry::Control &control) {
        control.enqueueAndWaitVisualizationHelper([&](const odometry::BackEnd &backEnd) {
            double t = 0;
            if (&backEnd == started || !backEnd.getTime(t)) return;
            // A filter starts with its heading and origin known exactly:
            // they are its world's own choice. The truth is put into that
            // world at the start, where the filter's error in them is zero;
            // aligned later, the error the filter has already made (and
            // its covariance tells of) would be taken for none.
            started = &backEnd;
            const TrajectoryState truth = clip.truth(t);
            alignRotation = yawRotation(
                relativeYaw(imuToWorld(backEnd.getOrientation()), truth.imuToWorld.topLeftCorner<3, 3>()));
            // Until it tracks, the last good position is the one it started
            // from; steps run in batches, so the back end may already have
            // moved on from it when it is first seen here. The truth's
            // position pairs with it at the start: the first sample after
            // the reset (the clip's first sample for the first back end).
            double startTime = imu.front().time;
            if (resetTime >= 0) {
                const auto first = std::upper_bound(imu.begin(), imu.end(), resetTime,
                    [](double value, const ImuSample &sample) { return value < sample.time; });
                if (first != imu.end()) startTime = first->time;
            }
            alignTranslation = backEnd.getLastGoodPosition() - alignRotation * clip.truth(startTime).position;
            aligned = true;
        });
        if (!captured.pending) return;
        captured.pending = false;
        const odometry::Output &out = captured.output;
        Eigen::MatrixXd P;
        control.enqueueAndWaitVisualizationHelper(
            [&P](const odometry::BackEnd &backEnd) { P = backEnd.copyCovariance(); });

        FrameConsistency f;
        f.frame = out.tag;
        f.time = out.time;
        f.tracking = out.label == 2;
        f.stillView = out.stationaryVisual;
        f.gyroscopeBias = out.gyroscopeAdditiveBias;
        f.accelerometerBias = out.accelerometerAdditiveBias;
        // The true biases inside the sample nearest to the output.
        std::size_t nearest = 0;
        for (std::size_t i = 0; i < imu.size(); ++i) {
            if (std::abs(imu[i].time - out.time) < std::abs(imu[nearest].time - out.time)) nearest = i;
            if (imu[i].time > out.time + 1.0) break;
        }
        if (!imu.empty()) {
            f.trueGyroscopeBias = imu[nearest].gyroscopeBias;
            f.trueAccelerometerBias = imu[nearest].accelerometerBias;
        }
        ++run.outputs;
        const TrajectoryState truth = clip.truth(out.time);
        const Eigen::Matrix3d estimateRotation = imuToWorld(out.orientation);
        f.poseNees = f.orientationNees = f.positionNees = f.velocityNees = kNaN;
        f.yawNees = f.tiltNees = f.horizontalNees = f.verticalNees = kNaN;
        f.positionError = f.orientationError = f.velocityError = f.yawError = kNaN;
        if (!aligned || P.rows() < std::max(ori + 4, baa + 3)) {
            run.frames.push_back(f);
            return;
        }
        const Eigen::Matrix3d trueRotation = alignRotation * truth.imuToWorld.topLeftCorner<3, 3>();
        const Eigen::Vector3d truePosition = alignRotation * truth.position + alignTranslation;
        const Eigen::Vector3d trueVelocity = alignRotation * truth.velocity;
        const Eigen::Vector3d orientationError = rotationVector(trueRotation * estimateRotation.transpose());
        const Eigen::Vector3d positionError = truePosition - out.position;
        const Eigen::Vector3d velocityError = trueVelocity - out.velocity;

        // [orientation; position] covariance, in physical units.
        const Eigen::Matrix<double, 3, 4> J = orientationErrorJacobian(out.orientation);
        Eigen::Matrix<double, 6, 6> poseCovariance;
        const Eigen::Matrix4d Pqq = P.block<4, 4>(ori, ori);
        const Eigen::Matrix<double, 4, 3> Pqp = P.block<4, 3>(ori, pos);
        poseCovariance.topLeftCorner<3, 3>() = J * Pqq * J.transpose();
        poseCovariance.topRightCorner<3, 3>() = J * Pqp;
        poseCovariance.bottomLeftCorner<3, 3>() = poseCovariance.topRightCorner<3, 3>().transpose();
        poseCovariance.bottomRightCorner<3, 3>() = P.block<3, 3>(pos, pos);
        poseCovariance /= s;
        Eigen::Matrix<double, 6, 1> poseError;
        poseError << orientationError, positionError;

        f.hasErrors = true;
        f.position = out.position;
        f.velocity = out.velocity;
        f.orientation = out.orientation;
        f.alignRotation = alignRotation;
        f.alignTranslation = alignTranslation;
        f.positionErrorVector = positionError;
        f.orientationErrorVector = orientationError;
        f.velocityErrorVector = velocityError;
        f.orientationStd = poseCovariance.diagonal().head<3>().cwiseSqrt();
        f.positionStd = poseCovariance.diagonal().tail<3>().cwiseSqrt();
        f.yawStd = std::sqrt(poseCovariance(2, 2)) * kDegrees;
        f.velocityStd = (P.block<3, 3>(vel, vel).diagonal() / s).cwiseSqrt();
        f.gyroscopeBiasStd = (P.block<3, 3>(bga, bga).diagonal() / s).cwiseSqrt();
        f.accelerometerBiasStd = (P.block<3, 3>(baa, baa).diagonal() / s).cwiseSqrt();
        if (!f.tracking) {
            run.frames.push_back(f);
            return;
        }
        ++run.trackingOutputs;

        f.poseNees = mahalanobis(poseError, poseCovariance);
        f.orientationNees = mahalanobis(orientationError, poseCovariance.topLeftCorner<3, 3>());
        f.positionNees = mahalanobis(positionError, poseCovariance.bottomRightCorner<3, 3>());
        f.velocityNees = mahalanobis(velocityError, Eigen::Matrix3d(P.block<3, 3>(vel, vel) / s));
        f.yawNees = orientationError.z() * orientationError.z() / poseCovariance(2, 2);
        f.tiltNees = mahalanobis(orientationError.head<2>(), poseCovariance.topLeftCorner<2, 2>());
        f.horizontalNees = mahalanobis(positionError.head<2>(), poseCovariance.block<2, 2>(3, 3));
        f.verticalNees = positionError.z() * positionError.z() / poseCovariance(5, 5);
        f.positionError = positionError.norm();
        f.orientationError = orientationError.norm() * kDegrees;
        f.velocityError = velocityError.norm();
        f.yawError = relativeYaw(trueRotation, estimateRotation) * kDegrees;
        run.frames.push_back(f);
    };
    const std::vector<DeliveredPose> delivered = runThroughControl(clip, runParameters, hooks);

    run.accuracy = alignedAccuracy(clip, delivered);
    std::vector<Eigen::Vector3d> estimate, truth;
    double orientationSum = 0;
    for (const FrameConsistency &f : run.frames) {
        if (!std::isnan(f.orientationError)) orientationSum += f.orientationError * f.orientationError;
    }
    for (const DeliveredPose &pose : delivered) {
        if (pose.label != 2) continue;
        estimate.push_back(pose.position);
        truth.push_back(clip.truth(pose.time).position);
    }
    if (run.trackingOutputs > 0) run.orientationRms = std::sqrt(orientationSum / run.trackingOutputs);
    if (estimate.size() >= 3) run.seSe3Ate = evaluation::alignSE3(estimate, truth).rms;
    return run;
}

AverageConsistency averageConsistency(const std::vector<ConsistencyRun> &runs) {
    AverageConsistency average;
    average.runs = static_cast<int>(runs.size());
    if (runs.empty()) return average;
    // Runs start tracking at different frames, so their outputs are matched
    // by frame, not by position in the list.
    std::vector<std::map<int, const FrameConsistency *>> byFrame(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (const FrameConsistency &f : runs[r].frames) {
            if (!std::isnan(f.poseNees) && !std::isnan(f.velocityNees)) byFrame[r][f.frame] = &f;
        }
    }
    for (const auto &[frame, first] : byFrame.front()) {
        double pose = 0, orientation = 0, position = 0, velocity = 0;
        bool all = true;
        for (const auto &frames : byFrame) {
            const auto found = frames.find(frame);
            if (found == frames.end()) {
                all = false;
                break;
            }
            const FrameConsistency &f = *found->second;
            pose += f.poseNees;
            orientation += f.orientationNees;
            position += f.positionNees;
            velocity += f.velocityNees;
        }
        if (!all) continue;
        const double n = static_cast<double>(runs.size());
        average.time.push_back(first->time);
        average.poseNees.push_back(pose / n);
        average.orientationNees.push_back(orientation / n);
        average.positionNees.push_back(position / n);
        average.velocityNees.push_back(velocity / n);
    }
    const double n = static_cast<double>(runs.size());
    average.poseLower = chiSquareQuantile(0.025, 6 * n) / n;
    average.poseUpper = chiSquareQuantile(0.975, 6 * n) / n;
    average.threeLower = chiSquareQuantile(0.025, 3 * n) / n;
    average.threeUpper = chiSquareQuantile(0.975, 3 * n) / n;
    return average;
}

InnovationSummary summarizeInnovations(const std::vector<ConsistencyRun> &runs) {
    InnovationSummary summary;
    double sum = 0;
    int above = 0;
    for (const ConsistencyRun &run : runs) {
        for (const TrackInnovation &t : run.innovations) {
            ++summary.tracks;
            sum += t.statistic / t.degrees;
            if (t.statistic > chiSquareQuantile(0.95, t.degrees)) ++above;
        }
    }
    if (summary.tracks > 0) {
        summary.meanNormalized = sum / summary.tracks;
        summary.shareAbove95 = double(above) / summary.tracks;
    }
    return summary;
}

} // namespace velmora_test
