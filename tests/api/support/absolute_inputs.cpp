/*
 * Turns a clip's ground truth into noisy outside measurements. GNSS fixes are computed up front as
 * a list, while external poses and VPS samples come from returned callbacks that feed a Vio frame
 * by frame. Noise comes from a seeded generator, so the sequence of draws is part of the result:
 * adding or moving one changes the samples after it. The callbacks hold the clip by reference, so
 * it must outlive them.
 */
#include "absolute_inputs.hpp"

#include "synthetic/imu_simulator.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/Geometry>

#include <cmath>
#include <memory>

namespace velmora_test {

namespace {

constexpr double kMetresPerDegreeLatitude = 111132.95277777778;

// Shrinks with the cosine of the latitude: about 55.4 km at the default origin. Both conversions
// take it at the origin, so they invert each other up to rounding.
double metresPerDegreeLongitude(const velmora::WgsCoordinates &origin) {
    return std::cos(origin.latitude * M_PI / 180) * 40075017.0 / 360;
}

// x and y are drawn in statements of their own because the evaluation order of constructor
// arguments is unspecified.
Eigen::Vector3d gaussianVector(std::mt19937 &random, double std) {
    const double x = gaussian(random);
    const double y = gaussian(random);
    return std * Eigen::Vector3d(x, y, gaussian(random));
}

} // namespace

// The added 1 keeps u1 above zero, so the logarithm stays finite: a word of 0 gives the largest
// magnitude, about 6.7. The sine half of the pair is dropped, so each call uses exactly two words.
double gaussian(std::mt19937 &random) {
    const double u1 = (double(random()) + 1.0) / 4294967297.0;
    const double u2 = double(random()) / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

velmora::WgsCoordinates EnuFrame::toWgs(const Eigen::Vector3d &enu) const {
    return {origin.latitude + enu.y() / kMetresPerDegreeLatitude,
        origin.longitude + enu.x() / metresPerDegreeLongitude(origin), origin.altitude + enu.z()};
}

Eigen::Vector3d EnuFrame::toEnu(const velmora::WgsCoordinates &wgs) const {
    return Eigen::Vector3d((wgs.longitude - origin.longitude) * metresPerDegreeLongitude(origin),
        (wgs.latitude - origin.latitude) * kMetresPerDegreeLatitude, wgs.altitude - origin.altitude);
}

Eigen::Matrix3d EnuFrame::worldToEnu() const {
    return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// The point is turned by the IMU's attitude first; shift is added after the turn into ENU, so it
// is in ENU axes.
Eigen::Vector3d EnuFrame::truth(const SyntheticClip &clip, double t, const Eigen::Vector3d &imuPoint) const {
    const TrajectoryState s = clip.truth(t);
    return worldToEnu() * (s.position + s.imuToWorld * imuPoint) + shift;
}

std::vector<GnssFixInput> gnssFixesFromTruth(const SyntheticClip &clip, const EnuFrame &frame, const GnssFeed &feed) {
    std::vector<GnssFixInput> fixes;
    std::mt19937 random(feed.seed);
    for (int k = 0; k < clip.frameCount(); k += feed.frameStep) {
        const double t = clip.frameTime(k);
        Eigen::Vector3d enu = frame.truth(clip, t, feed.lever);
        // Drawn for outlier fixes too, so switching outliers on leaves the noise of every fix
        // unchanged.
        for (int axis = 0; axis < 3; ++axis) enu(axis) += feed.std * gaussian(random);
        // The default interval, -1 to -2, is empty, so no fix is moved.
        if (t >= feed.outlierFrom && t <= feed.outlierUntil) enu += feed.outlierOffset;
        GnssFixInput fix;
        fix.time = t;
        fix.coordinates = frame.toWgs(enu);
        for (int axis = 0; axis < 3; ++axis) fix.covariance[axis][axis] = feed.std * feed.std;
        fixes.push_back(fix);
    }
    return fixes;
}

std::function<void(velmora::Vio &, int)> externalPosesFromTruth(const SyntheticClip &clip, const ExternalPoseFeed &feed) {
    // Copies of the returned function share this generator and so continue a single stream.
    auto random = std::make_shared<std::mt19937>(feed.seed);
    return [&clip, feed, random](velmora::Vio &vio, int frame) {
        const double t = clip.frameTime(frame);
        if (frame % feed.frameStep != 0 || t < feed.firstTime) return;
        const TrajectoryState truth = clip.truth(t);
        const Eigen::Vector3d position = feed.truthToOutside * truth.position + gaussianVector(*random, feed.positionStd);
        const Eigen::Vector3d turn = gaussianVector(*random, feed.orientationStd);
        // A zero turn, as with orientationStd 0, has no direction; at angle 0 the choice of axis
        // makes no difference.
        const Eigen::Vector3d axis = turn.norm() > 0 ? turn.normalized() : Eigen::Vector3d::UnitZ();
        // The noise multiplies from the left, so it turns about the outside world's axes.
        const Eigen::Quaterniond q(
            Eigen::AngleAxisd(turn.norm(), axis) * feed.truthToOutside.linear() * truth.imuToWorld);
        velmora::Pose pose;
        pose.time = t;
        pose.position = {position.x(), position.y(), position.z()};
        pose.orientation = {q.x(), q.y(), q.z(), q.w()};
        const double v = feed.positionStd * feed.positionStd;
        const velmora::Matrix3d covariance = {{{v, 0, 0}, {0, v, 0}, {0, 0, v}}};
        vio.addAbsolutePose(pose, covariance, feed.orientationStd * feed.orientationStd);
    };
}

std::function<void(velmora::Vio &, int)> vpsSamplesFromTruth(const SyntheticClip &clip, const VpsFeed &feed) {
    auto random = std::make_shared<std::mt19937>(feed.seed);
    return [&clip, feed, random](velmora::Vio &vio, int frame) {
        const double t = clip.frameTime(frame);
        if (frame % feed.frameStep != 0 || t < feed.firstTime) return;
        const RigCamera &camera = clip.rig().front();
        // The renderer's room has y down; the map is in the truth's z-up world.
        const Eigen::Matrix4d imuToRoom = clip.trajectory().pose(t).imuToWorld;
        const Eigen::Matrix3d roomToWorld = roomToZUpWorld();
        // At the default of 30 matches at most 600 pixels are tried, so a sample can hold fewer,
        // even none, and is still sent.
        std::vector<velmora::CameraRayTo3DMatch> matches;
        // Pixels that see nothing (none in a closed room) or do not unproject
        // are drawn again, within a bound.
        for (int attempt = 0; attempt < 20 * feed.matches && int(matches.size()) < feed.matches; ++attempt) {
            const double u = 0.05 + 0.9 * double((*random)()) / 4294967296.0;
            const double v = 0.05 + 0.9 * double((*random)()) / 4294967296.0;
            const Eigen::Vector2d pixel(u * camera.width, v * camera.height);
            // The surface point comes from the exact pixel and the ray from this shifted one; the
            // gap between them is the measurement error.
            const Eigen::Vector2d seen(pixel.x() + feed.pixelStd * gaussian(*random),
                pixel.y() + feed.pixelStd * gaussian(*random));
            Eigen::Vector3d point;
            Eigen::Vector3d ray;
            if (!clip.scene().pixelToWorld(camera, imuToRoom, pixel, point)) continue;
            if (!camera.camera->pixelToRay(seen, ray)) continue;
            const Eigen::Vector3d mapPoint = feed.truthToMap * (roomToWorld * point);
            matches.push_back({{ray.x(), ray.y(), ray.z()}, {mapPoint.x(), mapPoint.y(), mapPoint.z()}});
        }
        vio.addVps(t, matches);
    };
}

} // namespace velmora_test
