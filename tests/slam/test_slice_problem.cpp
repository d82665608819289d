// Problem construction from map slices: the initial cost against one
// computed here term by term from the map with Eigen, the cases that add or
// leave out terms, the weight and geometry helpers, and the fatal paths.

#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/noise_parameters.hpp"
#include "slam/optimization/slice_problem.hpp"

#include "codegen/parameters.hpp"
#include "core/util/eigen_decompositions.hpp"
#include "slam/support/random_slam_map.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace test_slice_problem {

namespace {

using Entry = slam::MapSlice::Entry;
using velmora_test::toIsometry;
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

constexpr int KEY_FRAMES = 3;
constexpr int MAP_POINTS = 12;
constexpr int LOOP_FROM = 2;
constexpr int LOOP_TO = 0;
constexpr double LOOP_WEIGHT = 0.7;

// The rotation vector's length is the angle in radians and its direction is the axis. A zero
// vector has no direction, so the identity is chosen for it explicitly.
util::SE3 makePose(const Eigen::Vector3d &t, const Eigen::Vector3d &rotationVector) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(rotationVector.norm(), rotationVector.normalized()));
    return util::SE3(t, rotationVector.norm() > 0 ? q : Eigen::Quaterniond::Identity());
}

// The orientation covariance fills the first nine floats and the position covariance starts at
// offset 9. Both blocks are symmetric, so row or column order makes no difference. The scale
// multiplies covariances, so a larger value means a weaker link.
slam::LinkUncertainty linkUncertainty(double scale) {
    Eigen::Matrix3f orientation, position;
    orientation << 4e-4f, 1e-5f, 0, 1e-5f, 3e-4f, 2e-5f, 0, 2e-5f, 5e-4f;
    position << 2e-3f, 3e-4f, 1e-4f, 3e-4f, 1e-3f, 0, 1e-4f, 0, 3e-3f;
    slam::LinkUncertainty out;
    Eigen::Map<Eigen::Matrix3f>(out.data()) = orientation * float(scale);
    Eigen::Map<Eigen::Matrix3f>(out.data() + 9) = position * float(scale);
    return out;
}

// Three key frames in a chain with odometry links, a loop-closure link from
// the newest to the oldest, two pinhole cameras of a stereo pair with
// intrinsics near those of the wrapped tracker models (model pixels close to
// normalized coordinates), and map points seen by every key frame: even ids
// by both cameras (depth observations when withDepth), odd ids by the first.
// Key points, links and odometry poses are the truth moved by a few noise
// units, so that every term contributes.
std::unique_ptr<slam::Map> makeProblemMap(bool withDepth) {
    // The fixed seed makes the noise repeatable. The draws come in sequence from one generator, so
    // adding or moving one changes the values after it.
    std::mt19937 rng(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    // The written return type forces the product to be computed. Left to deduction, the lambda
    // would return an Eigen expression that refers to the temporary vector, which is gone after
    // the return.
    const auto jitter = [&](double scale) -> Eigen::Vector3d { return Eigen::Vector3d(normal(rng), normal(rng), normal(rng)) * scale; };

    auto map = slam::Map::create();
    const double intrinsics[2][4] = {{1.02, 0.98, 0.01, -0.02}, {0.99, 1.01, -0.01, 0.015}};
    for (int c = 0; c < 2; ++c) {
        slam::Camera &camera = map->addCamera(c);
        camera.model = slam::Camera::Model::create(1, intrinsics[c], 4);
    }
    // Puts camera 1 about 0.12 away from camera 0, which gives the depth terms their baseline.
    map->getCamera(1).keyFrameToCamera = makePose(Eigen::Vector3d(-0.12, 0.005, 0.002), Eigen::Vector3d(0.01, -0.02, 0.005));

    std::vector<util::SE3> truth;
    for (int k = 0; k < KEY_FRAMES; ++k) {
        truth.push_back(makePose(Eigen::Vector3d(0.3 * k, 0.05 * k, 0.02 * k), Eigen::Vector3d(0.02 * k, -0.03 * k, 0.01)));
        slam::KeyFrame &keyFrame = map->addKeyFrame(k);
        // The rotation noise is multiplied on the right, so it acts in the key frame's own axes,
        // and the product is normalised again. The pose and vioPose get separate noise, so they
        // disagree and the terms comparing them are not zero.
        keyFrame.pose = util::SE3(truth[k].t + jitter(0.01), (truth[k].q * makePose(Eigen::Vector3d::Zero(), jitter(0.005)).q).normalized());
        keyFrame.vioPose = util::SE3(truth[k].t + jitter(0.01), (truth[k].q * makePose(Eigen::Vector3d::Zero(), jitter(0.004)).q).normalized());
        keyFrame.hasVioPrior = true;
        if (k > 0) {
            map->setPreviousKeyFrame(k, k - 1);
            slam::KeyFrameLink &link = map->getOrAddKeyFrameLink(k - 1, k);
            link.type = 1;
            // The odometry link holds the older key frame's pose in the frame of the newer one.
            // The loop link below is the other way round: the newer key frame's pose in the frame
            // of the older.
            const util::SE3 relative = truth[k].inverse() * truth[k - 1];
            link.pose = util::SE3(relative.t + jitter(0.02), (relative.q * makePose(Eigen::Vector3d::Zero(), jitter(0.01)).q).normalized());
            // The factors 2 and 3 here and 0.5 for the loop link keep the links apart, so using
            // the wrong link's uncertainty would change the cost.
            link.uncertainty = linkUncertainty(1.0 + k);
        }
    }
    slam::LoopClosureLink &loop = map->addLoopClosureLink(LOOP_FROM, LOOP_TO);
    const util::SE3 loopRelative = truth[LOOP_TO].inverse() * truth[LOOP_FROM];
    loop.pose = util::SE3(loopRelative.t + jitter(0.03), (loopRelative.q * makePose(Eigen::Vector3d::Zero(), jitter(0.01)).q).normalized());
    loop.uncertainty = linkUncertainty(0.5);
    // A weight below 1 keeps both parts of the loop term alive: the error is multiplied by 0.7,
    // and the weight's own prior sees 1 - 0.7 = 0.3.
    loop.weight = LOOP_WEIGHT;

    slam::KeyFramePrior &prior = map->addKeyFramePrior(1);
    prior.type = 1;
    prior.payload.valid = true;
    prior.payload.position = truth[1].t + jitter(0.05);
    prior.payload.orientation = (truth[1].q * makePose(Eigen::Vector3d::Zero(), jitter(0.01)).q).normalized();
    prior.payload.positionCovariance << 4e-3, 1e-4, 0, 1e-4, 3e-3, 2e-4, 0, 2e-4, 9e-3;
    prior.payload.orientationCovariance = Eigen::Matrix3d::Identity() * 1e-4;
    map->addKeyFramePrior(2).type = 2;

    for (int i = 0; i < MAP_POINTS; ++i) {
        // The points form four columns and three rows, with i / 4 an integer division. Point 5 is
        // at x = 0.4 * 1 - 0.6 = -0.2, y = 0.3 * 1 - 0.3 = 0 and z = 4.0 + 1.0 = 5.0.
        const Eigen::Vector3d position(0.4 * (i % 4) - 0.6, 0.3 * (i / 4) - 0.3, 4.0 + 0.2 * i);
        slam::MapPoint &point = map->addMapPoint(i);
        point.position = position + jitter(0.02);
        for (int k = 0; k < KEY_FRAMES; ++k) {
            slam::KeyFrameObservation &observation = map->addObservation(k, i);
            // Pixels are projected from the true pose and position, while the map stores the
            // jittered ones. That gap is what the reprojection terms measure.
            const Eigen::Vector3d inKeyFrame = toIsometry(truth[k]).inverse() * position;
            for (int c = 0; c < (i % 2 == 0 ? 2 : 1); ++c) {
                const slam::Camera &camera = map->getCamera(c);
                const Eigen::Vector3d p = toIsometry(camera.keyFrameToCamera) * inKeyFrame;
                Eigen::Vector2f pixel;
                EXPECT_TRUE(camera.model->projectToPixel(p, pixel));
                pixel += Eigen::Vector2f(float(0.004 * normal(rng)), float(0.004 * normal(rng)));
                observation.keyPoints.push_back({c, pixel.x(), pixel.y()});
            }
            if (i % 2 == 0 && withDepth) {
                observation.useDepth = true;
                // The depth is the distance from the key frame's origin to the point, not its z
                // coordinate. This fits the reference, which turns the ray onto the z axis before
                // it compares depths.
                observation.depth = float(inKeyFrame.norm() + 0.05 * normal(rng));
            }
        }
    }
    return map;
}

// The whole map as a slice with its cameras constant, and an anchor.
slam::MapSlice sliceOf(const slam::Map &map, const std::set<int> &keyFrames, int anchor) {
    slam::MapSlice slice;
    for (const auto &camera : map.cameras()) {
        slice.entries.push_back({Entry::CAMERA, camera.first});
        // A camera is listed both as an entry and as constant, so a caller can make it variable by
        // clearing the constant set alone.
        slice.constantEntries.insert({Entry::CAMERA, camera.first});
    }
    for (int k : keyFrames) slice.entries.push_back({Entry::KEY_FRAME, k});
    for (const auto &point : map.mapPoints()) slice.entries.push_back({Entry::MAP_POINT, point.first});
    slice.anchorKeyFrameId = anchor;
    return slice;
}

// ---- The reference: every term from its definition, with Eigen.

double huber(double squaredNorm, double scale) {
    // Takes squared norms and is quadratic up to the scale, then linear, with both pieces giving
    // scale squared where they meet. With scale 2, a squared norm of 9 gives 2 * 2 * 3 - 4 = 8.
    // The factor one half is left to the caller.
    return squaredNorm <= scale * scale ? squaredNorm : 2 * scale * std::sqrt(squaredNorm) - scale * scale;
}

// The information of the covariance diag(B / a², (|A|_F / b²) I), position
// first.
Matrix6d linkInformation(const Eigen::Matrix3d &orientation, const Eigen::Matrix3d &position, double a, double b) {
    Matrix6d C = Matrix6d::Zero();
    C.topLeftCorner<3, 3>() = position / (a * a);
    // For a matrix, norm() is the Frobenius norm, so the orientation covariance shrinks to one
    // number shared by the three axes, about 7.1e-4 for linkUncertainty(1).
    C.bottomRightCorner<3, 3>() = orientation.norm() / (b * b) * Eigen::Matrix3d::Identity();
    return C.inverse();
}

// Translation and twice the rotation's vector part of T_ref⁻¹ T.
Vector6d relativeError(const Eigen::Isometry3d &reference, const Eigen::Isometry3d &pose) {
    // The error is zero when the poses agree. For small angles, twice the quaternion's vector part
    // is close to the rotation vector: 0.01 rad about x gives 2 * sin(0.005), about 0.01.
    const Eigen::Isometry3d error = reference.inverse() * pose;
    Vector6d e;
    e.head<3>() = error.translation();
    e.tail<3>() = 2 * Eigen::Quaterniond(error.rotation()).vec();
    return e;
}

struct ReferenceProblem {
    std::set<int> keyFrames;
    int anchor = -1;
    bool variableCameras = false;
};

// Sums the cost straight from the map without the optimizer; just the anchor's weight is borrowed,
// from NoiseParameters. Observations and links that reach a key frame outside the problem are
// skipped. startIntrinsics must hold the values from before any edit, indexed by camera id,
// because measurements and weights are based on them.
double referenceCost(const slam::Map &map, const odometry::Parameters &parameters, const ReferenceProblem &problem,
    const std::vector<Eigen::Vector4d> &startIntrinsics) {
    const odometry::SlamParameters &P = parameters.slam;
    const double sigma = P.slamVisualNoise;
    double cost = 0;

    // The length of the step from camera 0 to camera 1, which scales the inverse-depth weight.
    // Both cameras must therefore be in the map.
    const double baseline =
        (toIsometry(map.getCamera(1).keyFrameToCamera) * toIsometry(map.getCamera(0).keyFrameToCamera).inverse())
            .translation()
            .norm();
    for (const auto &[id, point] : map.mapPoints()) {
        for (int k : map.listObservingKeyFrames(id)) {
            if (!problem.keyFrames.count(k)) continue;
            const slam::KeyFrameObservation &observation = map.getObservation(k, id);
            const Eigen::Vector3d inKeyFrame = toIsometry(map.getKeyFrame(k, false).pose).inverse() * point.position;
            for (const auto &keyPoint : observation.keyPoints) {
                const slam::Camera &camera = map.getCamera(keyPoint.cameraId);
                const Eigen::Vector4d &K = startIntrinsics[keyPoint.cameraId];
                const Eigen::Vector3d p = toIsometry(camera.keyFrameToCamera) * inKeyFrame;
                const Eigen::Vector2d measured((keyPoint.x - K[2]) / K[0], (keyPoint.y - K[3]) / K[1]);
                double squaredNorm = 0;
                if (observation.useDepth) {
                    const Eigen::Vector3d ray = measured.homogeneous().normalized();
                    // With the measured ray turned onto the z axis, the first two components are
                    // the sideways miss and the third is the inverse distance along the ray. The
                    // measured depth is raised to at least 0.001, so zero or a negative value
                    // gives 1000 instead of a division by zero.
                    const Eigen::Vector3d pr = Eigen::Quaterniond::FromTwoVectors(ray, Eigen::Vector3d::UnitZ()) * p;
                    const Eigen::Vector3d e(pr.x() / pr.z(), pr.y() / pr.z(),
                        1 / pr.z() - 1 / std::max<double>(observation.depth, 0.001f));
                    const Eigen::Vector3d w(1 / sigma, 1 / sigma, baseline / P.stereoBaselineScale / sigma);
                    squaredNorm = w.cwiseProduct(e).squaredNorm();
                } else if (problem.variableCameras) {
                    const Eigen::Vector4d current = Eigen::Map<const Eigen::Vector4d>(camera.model->getIntrinsics());
                    const Eigen::Vector2d predicted(
                        current[0] * p.x() / p.z() + current[2], current[1] * p.y() / p.z() + current[3]);
                    // With variable cameras the current intrinsics make the prediction and the
                    // comparison is in pixels, but the weight keeps the starting focal length.
                    // Both axes use the x focal length, here and in the branch for constant
                    // cameras.
                    squaredNorm = ((predicted - Eigen::Vector2d(keyPoint.x, keyPoint.y)) * K[0] / sigma).squaredNorm();
                } else {
                    squaredNorm = ((p.head<2>() / p.z() - measured) * K[0] / sigma).squaredNorm();
                }
                cost += 0.5 * huber(squaredNorm, P.huberLossScale);
            }
        }
    }

    const auto poseOf = [&](int k) { return toIsometry(map.getKeyFrame(k, false).pose); };
    // A fixed map cuts this scale to a fifth. The covariance is divided by its square, so the
    // position covariance grows 1 / 0.04 = 25 times and the links hold positions more loosely.
    const double positionScale = P.poseGraphPositionScale * (P.fixedMap ? 0.2 : 1.0);
    const auto uncertaintyBlocks = [](const slam::LinkUncertainty &u, double scale) {
        const Eigen::Matrix3d orientation = Eigen::Map<const Eigen::Matrix3f>(u.data()).cast<double>() * scale;
        const Eigen::Matrix3d position = Eigen::Map<const Eigen::Matrix3f>(u.data() + 9).cast<double>() * scale;
        return std::make_pair(orientation, position);
    };
    for (int k : problem.keyFrames) {
        const slam::KeyFrame &keyFrame = map.getKeyFrame(k, false);
        // The link counts when both of its key frames are in the problem. Leaving out the older
        // one drops this term but keeps the newer key frame's own priors.
        if (!P.disableOdometryConstraints && keyFrame.previous && problem.keyFrames.count(keyFrame.previous->id)) {
            const int previous = keyFrame.previous->id;
            const slam::KeyFrameLink &link = map.getKeyFrameLink(previous, k);
            const auto [A, B] = uncertaintyBlocks(link.uncertainty, P.odometryLinkScale);
            // The measured pose of the previous key frame in this one's frame.
            const Vector6d e = relativeError(poseOf(k) * toIsometry(link.pose), poseOf(previous));
            cost += 0.5 * e.dot(linkInformation(A, B, positionScale, P.poseGraphOrientationScale) * e);
        }
        for (const auto &[other, link] : map.getLoopClosureLinks(k)) {
            if (!problem.keyFrames.count(other)) continue;
            const auto [A, B] = uncertaintyBlocks(link.uncertainty, P.loopClosureLinkScale);
            const Vector6d e = relativeError(poseOf(other) * toIsometry(link.pose), poseOf(k));
            const double s = link.weight;
            const double switchWeight = 1 / std::sqrt(double(P.robustWeightPriorVariance));
            // The error is scaled by s, hence s squared in the cost, and the second part pulls s
            // towards 1. At s = 0.7 the error counts 0.49 times. Without the pull, s = 0 would
            // remove the link at no cost.
            cost += 0.5 * (s * s * e.dot(linkInformation(A, B, positionScale, P.poseGraphOrientationScale) * e) +
                              std::pow((1 - s) * switchWeight, 2));
        }
        for (const slam::KeyFramePrior &prior : map.getKeyFramePriors(k)) {
            if (prior.type != 1 || !P.useAbsolutePosePrior) continue;
            const Eigen::Isometry3d reference = toIsometry(util::SE3(prior.payload.position, prior.payload.orientation));
            const Vector6d e = relativeError(reference, poseOf(k));
            const Matrix6d information = linkInformation(
                prior.payload.orientationCovariance * P.absolutePosePriorOrientationScale,
                prior.payload.positionCovariance * P.absolutePosePriorPositionScale, 1, 1);
            cost += 0.5 * e.dot(information * e);
        }
        // The odometry pose acts as an absolute reference when the external prior and the
        // landmarks are both switched off and odometry constraints are on.
        if (P.useVioAbsolutePrior && !P.useAbsolutePosePrior && !P.useLandmarks && keyFrame.hasVioPrior &&
            !P.disableOdometryConstraints) {
            const Vector6d e = relativeError(toIsometry(keyFrame.vioPose), poseOf(k));
            cost += 0.5 * (e.head<3>().squaredNorm() / std::pow(P.vioAbsolutePriorPositionStd, 2) +
                              e.tail<3>().squaredNorm() / std::pow(P.vioAbsolutePriorOrientationStd, 2));
        }
        if (P.gravityPriorStd > 0 && !P.disableOdometryConstraints) {
            // Only the component of the key frame's up direction across the
            // odometry's up direction counts.
            const Eigen::Vector3d v = keyFrame.pose.q.conjugate() * Eigen::Vector3d::UnitZ();
            // Both vectors have length 1, so the difference below is the squared sine of the angle
            // between them. Turning the pose about the map's vertical leaves v unchanged, so
            // heading costs nothing here; the anchor's yaw term covers it for one key frame.
            const Eigen::Vector3d u = keyFrame.vioPose.q.conjugate() * Eigen::Vector3d::UnitZ();
            cost += 0.5 * (v.squaredNorm() - std::pow(u.dot(v), 2)) / std::pow(P.gravityPriorStd, 2);
        }
        if (k == problem.anchor) {
            const double weight = slam::ProblemAdapter::NoiseParameters::fromParameters(parameters).orientationWeight;
            // For poses close together, the z part of the relative quaternion is about half the
            // yaw between them, so the weight applies to that half angle.
            const double yaw = (keyFrame.pose.q * keyFrame.vioPose.q.conjugate()).z();
            cost += 0.5 * std::pow(weight * yaw, 2);
        }
    }
    return cost;
}

// Copies the values, so later edits to the models do not reach them. Callers index the result by
// camera id, which needs the cameras to be visited in id order from 0.
std::vector<Eigen::Vector4d> intrinsicsOf(const slam::Map &map) {
    std::vector<Eigen::Vector4d> out;
    for (const auto &camera : map.cameras()) {
        out.push_back(Eigen::Map<const Eigen::Vector4d>(camera.second.model->getIntrinsics()));
    }
    return out;
}

struct CostCase {
    const char *name;
    bool withDepth;
    bool absolutePosePriors;
    bool variableCameras;
    std::set<int> keyFrames;
    int anchor;
};

class InitialCost : public testing::TestWithParam<CostCase> {};

TEST_P(InitialCost, EqualsTheSumOfWhitenedErrors) {
    const CostCase &c = GetParam();
    auto map = makeProblemMap(c.withDepth);
    odometry::Parameters parameters;
    parameters.slam.useAbsolutePosePrior = c.absolutePosePriors;
    parameters.slam.optimizeCameraIntrinsics = c.variableCameras;
    // Scales that differ from 1 and from each other make a missing or swapped factor visible in
    // the cost.
    parameters.slam.odometryLinkScale = 1.5f;
    parameters.slam.loopClosureLinkScale = 2.0f;
    // Has to be read before the edits below, since the reference takes its measurements and
    // weights at the unedited values.
    const std::vector<Eigen::Vector4d> startIntrinsics = intrinsicsOf(*map);
    if (c.variableCameras) {
        // Optimised intrinsics away from the values the weights were taken at.
        for (auto &camera : map->cameras()) camera.second.model->getFocalLengthScale({0, 0});
        map->getCamera(0).model->getIntrinsics()[0] += 0.01;
        map->getCamera(1).model->getIntrinsics()[3] -= 0.005;
    }

    slam::MapSlice slice = sliceOf(*map, c.keyFrames, c.anchor);
    // The cameras stay listed in the slice, so with no constant entries they become variables.
    if (c.variableCameras) slice.constantEntries.clear();
    auto optimizer = slam::MapOptimizer::create(parameters, 0);
    const double cost = optimizer->computeInformation(*map, &slice, nullptr, nullptr, nullptr, nullptr);
    const double expected = referenceCost(*map, parameters, {c.keyFrames, c.anchor, c.variableCameras}, startIntrinsics);
    // Keeps the relative tolerance below meaningful, which it would not be with an expected cost
    // near zero.
    ASSERT_GT(expected, 1.0);
    EXPECT_NEAR(cost, expected, 2e-5 * expected);
}

// After the name come depth, absolute priors, variable cameras, key frames and anchor. The
// variable cameras go without depth, because that pair is a fatal error. Leaving out key frame 0
// also drops the odometry link 0 to 1 and the loop link 2 to 0.
INSTANTIATE_TEST_SUITE_P(ProblemMap, InitialCost,
    testing::Values(CostCase{"DepthLinksOdometryPriorsGravityGauge", true, false, false, {0, 1, 2}, 1},
        CostCase{"AbsolutePosePriors", true, true, false, {0, 1, 2}, -1},
        CostCase{"VariableCameras", false, false, true, {0, 1, 2}, 0},
        CostCase{"KeyFrameOutsideTheSlice", true, false, false, {1, 2}, -1}),
    [](const testing::TestParamInfo<CostCase> &info) { return std::string(info.param.name); });

// ---- Cases that add or leave out terms.

struct ProblemShape {
    Eigen::VectorXd residuals;
    Eigen::MatrixXd jacobian;
    double cost = 0;
    std::vector<std::pair<int, int>> poseGraph;
    std::vector<std::tuple<int, int, int>> reprojection;
};

// computeInformation has to run first, because the two visits list the residuals of the problem it
// set up. A null slice takes the whole map.
ProblemShape shapeOf(slam::Map &map, const odometry::Parameters &parameters, const slam::MapSlice *slice) {
    auto optimizer = slam::MapOptimizer::create(parameters, 0);
    ProblemShape shape;
    shape.cost = optimizer->computeInformation(map, slice, &shape.jacobian, &shape.residuals, nullptr, nullptr);
    optimizer->visitPoseGraphResiduals(map, [&](int from, int to, bool) { shape.poseGraph.emplace_back(from, to); });
    optimizer->visitReprojectionResiduals(
        map, [&](int k, int m, int c, bool) { shape.reprojection.emplace_back(k, m, c); });
    return shape;
}

TEST(ProblemConstruction, AnchorFixesPositionAndAddsTheGauge) {
    auto map = makeProblemMap(true);
    const odometry::Parameters parameters;
    const slam::MapSlice anchored = sliceOf(*map, {0, 1, 2}, 1);
    const slam::MapSlice free = sliceOf(*map, {0, 1, 2}, -1);
    const ProblemShape withAnchor = shapeOf(*map, parameters, &anchored);
    const ProblemShape without = shapeOf(*map, parameters, &free);
    // The extra row is the yaw gauge. The three columns missing are the anchor's x, y and z, which
    // are held fixed while its orientation stays free.
    EXPECT_EQ(withAnchor.residuals.size(), without.residuals.size() + 1);
    EXPECT_EQ(withAnchor.jacobian.cols(), without.jacobian.cols() - 3);
}

TEST(ProblemConstruction, OnlyOdometryLinksInsideTheProblemAreRecorded) {
    auto map = makeProblemMap(true);
    const odometry::Parameters parameters;
    const ProblemShape whole = shapeOf(*map, parameters, nullptr);
    // The loop-closure link 2 -> 0 is in the problem but never listed.
    EXPECT_EQ(whole.poseGraph, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}}));
    const slam::MapSlice withoutFirst = sliceOf(*map, {1, 2}, -1);
    const ProblemShape part = shapeOf(*map, parameters, &withoutFirst);
    // Key frame 0 is outside the slice, so link 0 to 1 goes with it, and so do its observations.
    EXPECT_EQ(part.poseGraph, (std::vector<std::pair<int, int>>{{1, 2}}));
    for (const auto &[k, m, c] : part.reprojection) EXPECT_NE(k, 0);
}

TEST(ProblemConstruction, OneCameraGivesDepthResidualsNoWeight) {
    for (const bool secondCamera : {false, true}) {
        SCOPED_TRACE(secondCamera);
        auto map = slam::Map::create();
        map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
        if (secondCamera) {
            slam::Camera &camera = map->addCamera(1);
            camera.model = slam::Camera::Model::create(0, nullptr, 0);
            camera.keyFrameToCamera.t = Eigen::Vector3d(-0.1, 0, 0);
        }
        map->addKeyFrame(0);
        map->addMapPoint(0).position = Eigen::Vector3d(0.2, 0.1, 3.0);
        slam::KeyFrameObservation &observation = map->addObservation(0, 0);
        observation.keyPoints.push_back({0, 0.05f, 0.04f});
        observation.useDepth = true;
        observation.depth = 2.5f;
        odometry::Parameters parameters;
        // With gravity switched off, the single observation is what remains, so the residual has
        // exactly its three rows.
        parameters.slam.gravityPriorStd = 0;
        const ProblemShape shape = shapeOf(*map, parameters, nullptr);
        ASSERT_EQ(shape.residuals.size(), 3);
        // One camera gives no baseline, and the whole residual then weighs nothing, the two
        // sideways rows included. The observation is the same in both runs, so the second camera
        // 0.1 away is what makes it count.
        EXPECT_EQ(shape.residuals.isZero(0.0), !secondCamera);
    }
}

TEST(ProblemConstruction, IgnoringAltitudeZeroesTheVerticalPriorRow) {
    for (const bool ignoreAltitude : {false, true}) {
        SCOPED_TRACE(ignoreAltitude);
        auto map = slam::Map::create();
        map->addKeyFrame(0).pose.t = Eigen::Vector3d(0.1, 0.2, 0.3);
        slam::KeyFramePrior &prior = map->addKeyFramePrior(0);
        prior.type = 1;
        prior.payload.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
        prior.payload.orientationCovariance = Eigen::Matrix3d::Identity() * 0.001;
        map->addKeyFramePrior(0).type = 2;
        odometry::Parameters parameters;
        parameters.slam.gravityPriorStd = 0;
        parameters.slam.useAbsolutePosePrior = true;
        parameters.slam.absolutePosePriorIgnoreAltitude = ignoreAltitude;
        const ProblemShape shape = shapeOf(*map, parameters, nullptr);
        // One prior: the type-2 one adds nothing.
        ASSERT_EQ(shape.residuals.size(), 6);
        // An error of 0.1 against a variance of 0.01 gives 0.1 / 0.1 = 1. The vertical row would
        // be 0.3 / 0.1 = 3, and must be exactly zero when altitude is ignored.
        EXPECT_NEAR(shape.residuals[0], 1.0, 1e-6);
        EXPECT_EQ(shape.residuals[2] == 0.0, ignoreAltitude);
        // Columns: position x, y, z, then the orientation's three.
        EXPECT_EQ(shape.jacobian.col(2).isZero(0.0), ignoreAltitude);
    }
}

TEST(ProblemConstruction, AKeyPointTheModelRejectsLeavesNoRecord) {
    auto map = makeProblemMap(false);
    // A pinhole camera with a zero focal length converts no pixel.
    const double broken[4] = {0, 0, 0, 0};
    map->addCamera(2).model = slam::Camera::Model::create(1, broken, 4);
    // Point 3 has an odd id, so camera 0 alone saw it. Of its two key points the good one is still
    // recorded, hence the count of 1 below.
    map->getObservation(1, 3).keyPoints.push_back({2, 0.1f, 0.1f});
    const odometry::Parameters parameters;
    const ProblemShape shape = shapeOf(*map, parameters, nullptr);
    int recorded = 0;
    for (const auto &[k, m, c] : shape.reprojection) {
        EXPECT_NE(c, 2);
        recorded += k == 1 && m == 3;
    }
    EXPECT_EQ(recorded, 1);
}

// A link or prior whose uncertainty gives no weight is left out, with one
// warning per optimizer, and the problem stays finite.
TEST(ProblemConstruction, UnusableUncertaintiesAreLeftOutWithOneWarning) {
    struct Case {
        const char *name;
        std::function<void(odometry::Parameters &)> configure;
        std::function<void(slam::Map &, odometry::Parameters &)> spoil;
        // A link or a prior takes 6 rows with it. The loop link takes 7, because the row for its
        // weight goes too, and the odometry prior takes 6 for each of the three key frames.
        int missingRows;
    };
    const auto noChange = [](odometry::Parameters &) {};
    const std::vector<Case> cases = {
        {"zero odometry link", noChange,
            [](slam::Map &map, odometry::Parameters &) { map.getKeyFrameLink(0, 1).uncertainty = {}; }, 6},
        {"indefinite loop link", noChange,
            [](slam::Map &map, odometry::Parameters &) {
                Eigen::Map<Eigen::Matrix3f>(map.getLoopClosureLink(LOOP_FROM, LOOP_TO).uncertainty.data() + 9)(0, 0) = -1;
            },
            7},
        {"NaN prior covariance", [](odometry::Parameters &parameters) { parameters.slam.useAbsolutePosePrior = true; },
            [](slam::Map &map, odometry::Parameters &) {
                // Copied before the removal, which takes the original away, and then added back
                // with the NaN in place.
                slam::KeyFramePrior prior = map.getKeyFramePriors(1)[0];
                prior.payload.positionCovariance(1, 1) = NAN;
                map.removeKeyFramePriors(1);
                map.addKeyFramePrior(1) = prior;
            },
            6},
        {"zero odometry prior deviation", noChange,
            [](slam::Map &, odometry::Parameters &parameters) { parameters.slam.vioAbsolutePriorPositionStd = 0; },
            3 * 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        c.configure(parameters);
        auto map = makeProblemMap(true);
        Eigen::VectorXd before;
        // The starting row count is taken after configure and before spoil, so the difference
        // comes from the damage alone. It uses its own optimizer, because the warning is limited
        // per optimizer.
        slam::MapOptimizer::create(parameters, 0)->computeInformation(*map, nullptr, nullptr, &before, nullptr, nullptr);

        c.spoil(*map, parameters);
        auto optimizer = slam::MapOptimizer::create(parameters, 0);
        Eigen::VectorXd residuals;
        double cost = 0;
        const auto captured = velmora_test::captureOutput([&] {
            cost = optimizer->computeInformation(*map, nullptr, nullptr, &residuals, nullptr, nullptr);
            // A second run meets the same bad value and must stay silent, which the count of one
            // warning below checks.
            optimizer->computeInformation(*map, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
        EXPECT_TRUE(std::isfinite(cost));
        EXPECT_TRUE(residuals.allFinite());
        EXPECT_EQ(residuals.size(), before.size() - c.missingRows);
        std::size_t warnings = 0;
        for (std::size_t at = captured.err.find("Velmora WARN"); at != std::string::npos;
             at = captured.err.find("Velmora WARN", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, 1u) << captured.err;
    }
}

// ---- Helpers.

TEST(ProblemConstructionHelpers, SquareRootInformationInvertsTheCovariance) {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const auto &[a, b] : {std::pair<float, float>{1, 1}, {0.25f, 0.1f}, {2, 0.5f}}) {
        Eigen::Matrix3f M, N;
        for (int i = 0; i < 9; ++i) M(i) = normal(rng), N(i) = normal(rng);
        // M times its transpose has no negative eigenvalues, and the added 0.1 keeps it away from
        // singular, so B is a valid covariance. A can be arbitrary, because just its norm is used.
        const Eigen::Matrix3f B = 0.01f * (M * M.transpose() + 0.1f * Eigen::Matrix3f::Identity());
        const Eigen::Matrix3f A = 0.001f * N;
        Eigen::Matrix<float, 6, 6> U;
        ASSERT_TRUE(slam::optimization::squareRootInformationFromUncertainty(A, B, a, b, U));
        Matrix6d C = Matrix6d::Zero();
        C.topLeftCorner<3, 3>() = B.cast<double>() / (double(a) * a);
        C.bottomRightCorner<3, 3>() = double(A.norm()) / (double(b) * b) * Eigen::Matrix3d::Identity();
        const Matrix6d information = C.inverse();
        // Fixes the convention: U transposed times U gives the information, with U upper
        // triangular. The other order would be a different matrix.
        const Matrix6d product = U.cast<double>().transpose() * U.cast<double>();
        EXPECT_LT((product - information).norm(), 1e-4 * information.norm());
        EXPECT_TRUE(U.cast<double>().isUpperTriangular(0.0));
    }
    Eigen::Matrix<float, 6, 6> U;
    const Eigen::Matrix3f I = Eigen::Matrix3f::Identity();
    // Four inputs that have no usable inverse: an orientation block of norm zero, a singular
    // position block, a negative one and one of NaN. Each must be reported by the return value.
    EXPECT_FALSE(slam::optimization::squareRootInformationFromUncertainty(Eigen::Matrix3f::Zero(), I, 1, 1, U));
    EXPECT_FALSE(slam::optimization::squareRootInformationFromUncertainty(I, Eigen::Matrix3f::Zero(), 1, 1, U));
    EXPECT_FALSE(slam::optimization::squareRootInformationFromUncertainty(I, -I, 1, 1, U));
    EXPECT_FALSE(slam::optimization::squareRootInformationFromUncertainty(I, I * NAN, 1, 1, U));
}

TEST(ProblemConstructionHelpers, RayRotationTurnsTheRayOntoTheAxis) {
    // The second ray is about 2.2e-4 rad off the axis and so takes the identity branch. The error
    // left over is about the same 2.2e-4, which is why the check on the turned ray allows 1e-3.
    for (const Eigen::Vector2f &n : {Eigen::Vector2f(0, 0), Eigen::Vector2f(1e-4f, -2e-4f), Eigen::Vector2f(0.3f, -0.2f),
             Eigen::Vector2f(-1.5f, 2.0f)}) {
        SCOPED_TRACE(n.transpose());
        Eigen::Matrix3f R;
        float inverseDepth = 0;
        slam::optimization::rayRotationAndInverseDepth(n, 2.5f, 0.001f, R, inverseDepth);
        EXPECT_NEAR((R.transpose() * R - Eigen::Matrix3f::Identity()).norm(), 0, 1e-6);
        EXPECT_NEAR(R.determinant(), 1, 1e-6);
        const Eigen::Vector3f ray = Eigen::Vector3f(n.x(), n.y(), 1).normalized();
        // Below 0.001 rad the rotation is the identity.
        EXPECT_LT((R * ray - Eigen::Vector3f::UnitZ()).norm(), 1e-3);
        EXPECT_FLOAT_EQ(inverseDepth, 0.4f);
    }
    Eigen::Matrix3f R;
    float inverseDepth = 0;
    // A negative depth is raised to the minimum of 0.001, so the inverse is 1 / 0.001 = 1000.
    slam::optimization::rayRotationAndInverseDepth({0.1f, 0.1f}, -1.0f, 0.001f, R, inverseDepth);
    EXPECT_FLOAT_EQ(inverseDepth, 1000.0f);
}

TEST(ProblemConstructionHelpers, TangentBasisIsOrthonormal) {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // The coordinate axes are included because a basis built by crossing with a fixed axis breaks
    // down when the direction is parallel to it. The random directions cover the general case.
    std::vector<Eigen::Vector3f> directions = {Eigen::Vector3f::UnitX(), Eigen::Vector3f::UnitY(),
        Eigen::Vector3f::UnitZ(), -Eigen::Vector3f::UnitZ(), Eigen::Vector3f(1, 1, 1).normalized()};
    for (int i = 0; i < 20; ++i) directions.push_back(Eigen::Vector3f(normal(rng), normal(rng), normal(rng)).normalized());
    for (const Eigen::Vector3f &u : directions) {
        SCOPED_TRACE(u.transpose());
        Eigen::Vector3f first, second;
        slam::optimization::makeTangentBasis(u, first, second);
        Eigen::Matrix3f basis;
        // With the three vectors as columns, one product checks unit lengths and right angles
        // together. Handedness is not checked, so swapping first and second would pass too.
        basis << u, first, second;
        EXPECT_LT((basis.transpose() * basis - Eigen::Matrix3f::Identity()).norm(), 1e-5);
    }
}

// ---- Fatal paths: broken invariants of the map or settings the
// configuration check refuses.

TEST(ProblemConstructionDeathTest, BrokenInvariantsStop) {
    // In this style the child process starts the test program afresh and runs up to the death
    // statement, instead of continuing from a bare fork. The setup before each statement therefore
    // runs again in the child and must be repeatable.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    {
        auto map = makeProblemMap(false);
        // makeProblemMap gives the odometry links type 1; any key frame with a previous one in the
        // problem needs such a link.
        map->getKeyFrameLink(1, 2).type = 0;
        const odometry::Parameters parameters;
        auto optimizer = slam::MapOptimizer::create(parameters, 0);
        EXPECT_DEATH(optimizer->computeInformation(*map, nullptr, nullptr, nullptr, nullptr, nullptr),
            "Velmora ERROR: x:355");
    }
    {
        auto map = makeProblemMap(false);
        map->addKeyFramePrior(0).type = 3;
        const odometry::Parameters parameters;
        auto optimizer = slam::MapOptimizer::create(parameters, 0);
        EXPECT_DEATH(optimizer->computeInformation(*map, nullptr, nullptr, nullptr, nullptr, nullptr),
            "Velmora ERROR: unsupported 3");
    }
    {
        // A depth observation on a camera whose intrinsics are optimised.
        auto map = makeProblemMap(true);
        odometry::Parameters parameters;
        // With no slice nothing is held constant, so the cameras become variables while the points
        // with even ids carry depth.
        parameters.slam.optimizeCameraIntrinsics = true;
        auto optimizer = slam::MapOptimizer::create(parameters, 0);
        EXPECT_DEATH(optimizer->computeInformation(*map, nullptr, nullptr, nullptr, nullptr, nullptr),
            "Velmora ERROR: x:110");
    }
}

} // namespace

} // namespace test_slice_problem
