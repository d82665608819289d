/*
 * Runs util::FindPose on synthetic scenes with known poses and checks the pose, the inliers and
 * the flags that tell which stage produced them. A call first searches for a pose by sample
 * consensus; then a candidate stage or an alignment stage may replace that pose, depending on two
 * switches in the odometry parameters. Most tests set the switches, create an object, call find
 * with the correspondences, the camera points and a prior pose, and compare the result with the
 * scene's truth or with a reference computed in the test. The pose choice among candidates is also
 * tested directly, without a search. Tolerances follow the data: tight for exact input, loose
 * where noise or single precision limits the match.
 */
#include "theia/find_pose.hpp"
#include "theia/pose_candidates.hpp"
#include "codegen/parameters.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include "support/synthetic_pose.hpp"

namespace test_find_pose {

namespace {

using velmora_test::AbsolutePoseScene;
using velmora_test::correspondences;
using velmora_test::inlierIndices;
using velmora_test::makeAbsolutePoseScene;

// Poses here are world-to-camera, so a world point X maps to R * X + t. Comparisons in the tests
// rely on that direction; the result's float matrices hold the inverse and are compared with the
// inverse of this matrix.
Eigen::Matrix4d truePose(const AbsolutePoseScene &scene) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = scene.worldToCameraRotation;
    pose.topRightCorner<3, 1>() = scene.worldToCameraTranslation;
    return pose;
}

// GoogleTest builds a fresh fixture for each test, so a changed switch does not leak into the next
// one. Within a test the result is reused between calls, which lets a test see what a failing call
// leaves behind.
class FindPoseTest : public testing::Test {
protected:
    // Both refinement stages are on by default: tests that leave the switches alone expect the
    // candidate stage to supply the pose, and turning that one off is enough to get the alignment.
    odometry::Parameters parameters;
    util::FindPose::Result result;
    // Serves as the prior where its choice should not matter, and as the expected pose of a result
    // that has been reset.
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
};

TEST_F(FindPoseTest, CandidateStageRecoversThePose) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(41, 80, 0.3);
    const auto data = correspondences(scene);
    for (theia::SamplingMethod method : {theia::kSamplingRansac, theia::kSamplingProsac}) {
        SCOPED_TRACE(method);
        // The last argument is derived from the same loop variable that find receives, so the
        // object is set up for the sampling method it is then asked to use.
        auto findPose = util::FindPose::create(parameters, 10, method == theia::kSamplingProsac);
        // A fatal assertion, because the checks below would read a result that was not filled in.
        ASSERT_TRUE(findPose->find(data, scene.cameraPoints, identity, result, method));
        EXPECT_TRUE(result.fromCandidates);
        EXPECT_FALSE(result.fromAlignment);
        EXPECT_EQ(result.inliers, inlierIndices(scene.isInlier));
        EXPECT_LT((result.pose - truePose(scene)).cwiseAbs().maxCoeff(), 1e-6);
        // The inverse is stored in single precision, which carries about seven significant digits,
        // hence a wider tolerance than for the double pose above.
        EXPECT_LT((result.ransacPoseInverse - truePose(scene).inverse().cast<float>()).cwiseAbs().maxCoeff(), 1e-5);
        // Exact equality works here because the alignment stage did not supply the pose, and the
        // matrix keeps its reset value.
        EXPECT_EQ(result.alignedPoseInverse, Eigen::Matrix4f::Identity());
    }
}

TEST_F(FindPoseTest, AlignmentStageMatchesUmeyamaOverTheKeptInliers) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(42, 80, 0.3);
    const auto data = correspondences(scene);
    // Camera points with a little noise, so that the fit is a real
    // least-squares problem; one an order of magnitude further out.
    velmora_test::SceneRandom random(7);
    std::vector<Eigen::Vector3d> cameraPoints = scene.cameraPoints;
    for (auto &p : cameraPoints) p += 0.01 * Eigen::Vector3d(random.uniform(-1, 1), random.uniform(-1, 1), random.uniform(-1, 1));

    // With the candidate stage off, the alignment gets to supply the pose.
    parameters.odometry.findPoseDlsRefinement = false;
    auto findPose = util::FindPose::create(parameters, 10, false);
    ASSERT_TRUE(findPose->find(data, cameraPoints, identity, result, theia::kSamplingRansac));
    EXPECT_TRUE(result.fromAlignment);
    EXPECT_FALSE(result.fromCandidates);
    EXPECT_EQ(result.inliers, inlierIndices(scene.isInlier));

    // Twice the harmonic mean of all world point distances limits the points.
    double inverseSum = 0;
    // The floor of 0.001 keeps a world point at the origin from causing a division by zero.
    for (const auto &d : data) inverseSum += 1.0 / std::max(d.worldPoint.norm(), 0.001);
    // The harmonic mean is n / sum(1/d), so near points dominate it. For distances 1 and 4 it is 2
    // / 1.25 = 1.6, the limit becomes 3.2, and the point at 4 is dropped.
    const double limit = 2.0 * data.size() / inverseSum;
    std::vector<Eigen::Vector3d> kept, keptCamera;
    for (std::int32_t i : result.inliers) {
        // The larger of the two distances decides, so a pair is dropped when either its world
        // point or its camera point lies too far out. A distance equal to the limit is kept.
        if (std::max(data[i].worldPoint.norm(), cameraPoints[i].norm()) <= limit) {
            kept.push_back(data[i].worldPoint);
            keptCamera.push_back(cameraPoints[i]);
        }
    }
    // If nothing were dropped, the comparison below would also pass for an alignment that ignores
    // the limit.
    ASSERT_LT(kept.size(), result.inliers.size()) << "the scene should exercise the distance limit";
    Eigen::Matrix3Xd src(3, kept.size()), dst(3, kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        src.col(i) = kept[i];
        dst.col(i) = keptCamera[i];
    }
    // Passing false turns scale estimation off, so the fit is a rotation and a translation. Source
    // is world and destination is camera, which gives the world-to-camera direction of the result.
    const Eigen::Matrix4d expected = Eigen::umeyama(src, dst, false);
    // Both sides solve the same least-squares problem over the same points, so they must agree
    // almost to rounding. Against the true pose the next check allows 0.05, since the camera
    // points carry up to 0.01 of noise per axis.
    EXPECT_LT((result.pose - expected).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((result.pose - truePose(scene)).cwiseAbs().maxCoeff(), 0.05);
    EXPECT_LT((result.alignedPoseInverse - expected.inverse().cast<float>()).cwiseAbs().maxCoeff(), 1e-5);
}

// Mirrored points cannot be matched by a rotation, and an unconstrained orthogonal fit would
// answer with a reflection of determinant -1. The alignment must return the best proper rotation
// instead, the same one Eigen's umeyama finds.
TEST_F(FindPoseTest, AlignmentOfReflectedPointsGivesTheProperRotation) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(43, 30);
    const auto data = correspondences(scene);
    std::vector<Eigen::Vector3d> mirrored;
    // Negating z keeps the length of every point, so a world point and its mirrored partner are
    // equally far from the origin.
    for (const auto &d : data) mirrored.push_back(Eigen::Vector3d(d.worldPoint.x(), d.worldPoint.y(), -d.worldPoint.z()));
    parameters.odometry.findPoseDlsRefinement = false;
    auto findPose = util::FindPose::create(parameters, 10, false);
    ASSERT_TRUE(findPose->find(data, mirrored, identity, result, theia::kSamplingRansac));
    const Eigen::Matrix3d rotation = result.pose.topLeftCorner<3, 3>();
    // A reflection would also be orthogonal; the sign of the determinant is what tells the two
    // apart.
    EXPECT_NEAR(rotation.determinant(), 1.0, 1e-12);

    double inverseSum = 0;
    for (const auto &d : data) inverseSum += 1.0 / std::max(d.worldPoint.norm(), 0.001);
    const double limit = 2.0 * data.size() / inverseSum;
    std::vector<int> kept;
    for (std::int32_t i : result.inliers) {
        // Checking the world distance alone is enough, because the mirrored point has the same
        // norm.
        if (data[i].worldPoint.norm() <= limit) kept.push_back(i);
    }
    Eigen::Matrix3Xd src(3, kept.size()), dst(3, kept.size());
    for (size_t k = 0; k < kept.size(); ++k) {
        src.col(k) = data[kept[k]].worldPoint;
        dst.col(k) = mirrored[kept[k]];
    }
    EXPECT_LT((result.pose - Eigen::umeyama(src, dst, false)).cwiseAbs().maxCoeff(), 1e-12);
}

TEST_F(FindPoseTest, BothStagesOffKeepsTheSampleConsensusPose) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(44, 40, 0.2);
    parameters.odometry.findPoseDlsRefinement = false;
    parameters.odometry.findPoseAlignmentRefinement = false;
    auto findPose = util::FindPose::create(parameters, 10, false);
    // An empty camera point list is accepted here, since sample consensus works from the
    // correspondences and the alignment that would read the list is off.
    ASSERT_TRUE(findPose->find(correspondences(scene), {}, identity, result, theia::kSamplingRansac));
    EXPECT_FALSE(result.fromCandidates);
    EXPECT_FALSE(result.fromAlignment);
    EXPECT_LT((result.pose - truePose(scene)).cwiseAbs().maxCoeff(), 1e-9);
}

// One object is called twice with the switch changed in between, so it has to look at the caller's
// parameters at each call and not at a copy taken when it was created. The sampling options behave
// the other way, as OptionsComeFromTheTrackerPartWhenCreated shows.
TEST_F(FindPoseTest, SwitchesAreReadAtEveryCall) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(45, 40);
    auto findPose = util::FindPose::create(parameters, 10, false);
    ASSERT_TRUE(findPose->find(correspondences(scene), scene.cameraPoints, identity, result, theia::kSamplingRansac));
    EXPECT_TRUE(result.fromCandidates);
    parameters.odometry.findPoseDlsRefinement = false;
    ASSERT_TRUE(findPose->find(correspondences(scene), scene.cameraPoints, identity, result, theia::kSamplingRansac));
    EXPECT_TRUE(result.fromAlignment);
    EXPECT_FALSE(result.fromCandidates);
}

TEST_F(FindPoseTest, TooFewCorrespondences) {
    const auto data = correspondences(makeAbsolutePoseScene(46, 2));
    // Marker values that this input could not produce: with two correspondences no inlier can have
    // index 7. They show whether a failing call touched the result.
    result.inliers = {7};
    result.fromCandidates = true;

    // Below the minimum inlier count: the earlier result stays.
    auto strict = util::FindPose::create(parameters, 10, false);
    EXPECT_FALSE(strict->find(data, {}, identity, result, theia::kSamplingRansac));
    EXPECT_EQ(result.inliers, std::vector<std::int32_t>{7});
    EXPECT_TRUE(result.fromCandidates);

    // A minimum of 2 lets the call reset the result before failing.
    auto lenient = util::FindPose::create(parameters, 2, false);
    EXPECT_FALSE(lenient->find(data, {}, identity, result, theia::kSamplingRansac));
    EXPECT_TRUE(result.inliers.empty());
    EXPECT_FALSE(result.fromCandidates);
    EXPECT_EQ(result.pose, Eigen::Matrix4d::Identity());
}

// Three inliers satisfy the minimum of 3 and are enough for the sample-consensus pose, but not for
// the candidate stage. With the alignment off nothing else can supply the pose, so the call
// reports failure even though the result holds a pose; callers must check the return value.
TEST_F(FindPoseTest, ThreeInliersWithOnlyTheCandidateStageFail) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(47, 3);
    parameters.odometry.findPoseAlignmentRefinement = false;
    auto findPose = util::FindPose::create(parameters, 3, false);
    EXPECT_FALSE(findPose->find(correspondences(scene), {}, identity, result, theia::kSamplingRansac));
    // The sample-consensus pose was still filled in.
    EXPECT_EQ(result.inliers.size(), 3u);
    // Identity is what a reset result contains, so a different matrix proves that the
    // sample-consensus pose was written.
    EXPECT_NE(result.pose, Eigen::Matrix4d::Identity());
    EXPECT_NE(result.ransacPoseInverse, Eigen::Matrix4f::Identity());
}

TEST_F(FindPoseTest, DegenerateCorrespondencesFail) {
    // World points on one line: no minimal sample yields a pose.
    auto scene = makeAbsolutePoseScene(48, 20);
    auto data = correspondences(scene);
    // The points follow (0, 0, 5) + i * (0.1, 0.2, 0.3), so i = 10 gives (1, 2, 8). The image
    // features keep their old values, and any three of these points are collinear.
    for (size_t i = 0; i < data.size(); ++i) data[i].worldPoint = Eigen::Vector3d(0.1 * i, 0.2 * i, 5.0 + 0.3 * i);
    auto findPose = util::FindPose::create(parameters, 10, false);
    EXPECT_FALSE(findPose->find(data, scene.cameraPoints, identity, result, theia::kSamplingRansac));
    EXPECT_TRUE(result.inliers.empty());
    EXPECT_EQ(result.pose, Eigen::Matrix4d::Identity());
}

TEST_F(FindPoseTest, ShortCameraPointListThrowsOutOfRange) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(49, 30);
    parameters.odometry.findPoseDlsRefinement = false;
    auto findPose = util::FindPose::create(parameters, 10, false);
    // Five camera points cover the indices 0 to 4. The call needs at least ten inliers, so at
    // least five of them have a higher index, and the alignment must report that by throwing. The
    // candidate stage is off so that the alignment is reached.
    std::vector<Eigen::Vector3d> tooShort(scene.cameraPoints.begin(), scene.cameraPoints.begin() + 5);
    EXPECT_THROW(findPose->find(correspondences(scene), tooShort, identity, result, theia::kSamplingRansac),
        std::out_of_range);
}

TEST_F(FindPoseTest, OptionsComeFromTheTrackerPartWhenCreated) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(51, 40);
    // No iteration allowed: no pose.
    parameters.tracker.stereoPoseRansacMaxIterations = 0;
    auto starved = util::FindPose::create(parameters, 10, false);
    EXPECT_FALSE(starved->find(correspondences(scene), scene.cameraPoints, identity, result, theia::kSamplingRansac));
    // Read once: a later change does not reach an existing object.
    parameters.tracker.stereoPoseRansacMaxIterations = 500;
    // The parameters now allow 500 iterations, yet this object still fails; the one created below
    // from the same parameters succeeds.
    EXPECT_FALSE(starved->find(correspondences(scene), scene.cameraPoints, identity, result, theia::kSamplingRansac));
    auto fed = util::FindPose::create(parameters, 10, false);
    EXPECT_TRUE(fed->find(correspondences(scene), scene.cameraPoints, identity, result, theia::kSamplingRansac));
}

// A world-to-camera pose [R | -R c] of a camera at c.
Eigen::Matrix4d cameraAt(const Eigen::Vector3d &centre, const Eigen::Matrix3d &rotation = Eigen::Matrix3d::Identity()) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = rotation;
    // The camera centre must map to the origin: R * c - R * c = 0. With a rotation the translation
    // therefore differs from the negated centre; a quarter turn about z at c = (2.1, 0, 0) gives
    // the translation (0, -2.1, 0).
    pose.topRightCorner<3, 1>() = -rotation * centre;
    return pose;
}

TEST(FindPoseCandidateChoice, NearestToThePriorCameraAmongThoseSeeingEveryPoint) {
    // For an unrotated camera these points have depths 5 and 6 minus the camera's z, so both are
    // seen up to z = 5.
    const std::vector<Eigen::Vector3d> points = {{0, 0, 5}, {0.5, 1, 6}};
    // Turned a quarter about z: the prior's translation is not its centre.
    const Eigen::Matrix3d quarter = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // A quarter about y, seeing along world -x: camera z of X is 1 - X.x
    // for a camera at (1, 0, 0).
    const Eigen::Matrix3d sideways = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // The expected value is an index into the candidates, or -1 when none may be chosen.
    struct Case {
        const char *what;
        std::vector<Eigen::Matrix4d> candidates;
        Eigen::Matrix4d prior;
        int expected;
    };
    // Visibility comes before distance: in the z = 0 case the camera at 5.5 is 0.5 from the prior
    // and the one at 5 is 1 away, but the first sees (0, 0, 5) at depth -0.5 and is ruled out.
    // Ties go to the lower index, so a later candidate has to be strictly nearer to win.
    const Case cases[] = {
        {"nearest centre", {cameraAt({3, 0, 0}), cameraAt({1, 0, 0}), cameraAt({2, 0, 0})}, cameraAt({0, 0, 0}), 1},
        {"the prior's centre, not its translation",
            {cameraAt({3, 0, 0}), cameraAt({1, 0, 0}), cameraAt({2, 0, 0})}, cameraAt({2.1, 0, 0}, quarter), 2},
        {"a candidate's centre, not its translation", {cameraAt({0.5, 0, 0}), cameraAt({1, 0, 0}, sideways)},
            cameraAt({1, 0, 0}), 1},
        // (0, 0, 5) lies in the plane of a camera at z = 5, behind one at
        // z = 5.5, which would be nearer the prior.
        {"a point at z = 0 is seen, z < 0 is not", {cameraAt({0, 0, 5}), cameraAt({0, 0, 5.5})}, cameraAt({0, 0, 6}),
            0},
        {"first of two equally near", {cameraAt({1, 0, 0}), cameraAt({-1, 0, 0})}, cameraAt({0, 0, 0}), 0},
        {"first of two equally near, other order", {cameraAt({4, 0, 0}), cameraAt({-1, 0, 0}), cameraAt({1, 0, 0})},
            cameraAt({0, 0, 0}), 1},
        {"every candidate sees a point behind it", {cameraAt({0, 0, 5.5}), cameraAt({0, 0, 7})}, cameraAt({0, 0, 0}),
            -1},
        {"no candidates", {}, cameraAt({0, 0, 0}), -1},
    };
    for (const Case &c : cases) EXPECT_EQ(util::choosePoseCandidate(c.candidates, points, c.prior), c.expected) << c.what;
}

TEST_F(FindPoseTest, CandidateStageWithAPriorAwayFromTheOrigin) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(52, 60, 0.2);
    // The prior is about 0.37 from the true camera, the root of 0.09 + 0.04 + 0.01, and turned by
    // 0.4 rad. The result must still match the truth to 1e-6: the prior helps to choose a
    // candidate but must not pull the pose towards itself.
    const Eigen::Matrix4d prior = cameraAt(scene.cameraCentre() + Eigen::Vector3d(0.3, -0.2, 0.1),
        Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix());
    auto findPose = util::FindPose::create(parameters, 10, false);
    ASSERT_TRUE(findPose->find(correspondences(scene), scene.cameraPoints, prior, result, theia::kSamplingRansac));
    EXPECT_TRUE(result.fromCandidates);
    EXPECT_LT((result.pose - truePose(scene)).cwiseAbs().maxCoeff(), 1e-6);
}

// The alignment keeps an inlier whose world or camera point lies exactly at
// twice the harmonic mean of the world points' distances, and drops one just
// beyond it. With the minimum inlier count equal to the number of inliers
// within the limit, dropping one more fails the call.
TEST_F(FindPoseTest, AlignmentKeepsAPointExactlyAtTheDistanceLimit) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(53, 20);
    const auto data = correspondences(scene);
    double inverseSum = 0;
    for (const auto &d : data) inverseSum += 1.0 / std::max(d.worldPoint.norm(), 0.001);
    // This has to come out as the very same double that the alignment computes, because the checks
    // below tell the limit from the next representable number.
    const double limit = 2.0 * static_cast<double>(data.size()) / inverseSum;
    std::vector<std::size_t> within;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Strictly less, so that each listed pair stays inside the limit by its world point, and
        // the boundary is set by a camera point alone.
        if (data[i].worldPoint.norm() < limit) within.push_back(i);
    }
    // Also makes sure that front() below has an element to return.
    ASSERT_GE(within.size(), 10u);
    const std::size_t boundary = within.front();

    parameters.odometry.findPoseDlsRefinement = false;
    auto findPose = util::FindPose::create(parameters, static_cast<std::uint32_t>(within.size()), false);
    // Camera points at the origin have norm 0, so the world distance alone decides which pairs
    // stay. The fitted transform means nothing here, and only the outcome and the flag are
    // checked.
    std::vector<Eigen::Vector3d> cameraPoints(data.size(), Eigen::Vector3d::Zero());
    cameraPoints[boundary] = Eigen::Vector3d(0, 0, limit);
    EXPECT_TRUE(findPose->find(data, cameraPoints, identity, result, theia::kSamplingRansac));
    EXPECT_TRUE(result.fromAlignment);
    // One representable step beyond the limit drops this pair, leaving one fewer than the minimum
    // inlier count.
    cameraPoints[boundary] = Eigen::Vector3d(0, 0, std::nextafter(limit, std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(findPose->find(data, cameraPoints, identity, result, theia::kSamplingRansac));
    EXPECT_FALSE(result.fromAlignment);
}

// With no minimum inlier count, an alignment left without points fails
// instead of fitting a transform to nothing.
TEST_F(FindPoseTest, AlignmentRefusesAnEmptyKeptList) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(54, 30);
    parameters.odometry.findPoseDlsRefinement = false;
    // A minimum of 0 cannot reject a count of 0, so the alignment needs its own check for an empty
    // list.
    auto findPose = util::FindPose::create(parameters, 0, false);
    // At a distance of 1e6 every camera point is beyond the limit, so no pair is kept.
    const std::vector<Eigen::Vector3d> farAway(scene.worldPoints.size(), Eigen::Vector3d(0, 0, 1e6));
    EXPECT_FALSE(findPose->find(correspondences(scene), farAway, identity, result, theia::kSamplingRansac));
    EXPECT_FALSE(result.fromAlignment);
    EXPECT_EQ(result.alignedPoseInverse, Eigen::Matrix4f::Identity());
    // The sample-consensus pose stays in the result.
    EXPECT_TRUE(result.pose.allFinite());
    EXPECT_LT((result.pose - truePose(scene)).cwiseAbs().maxCoeff(), 1e-6);
}

// Sum over the inliers of the squared distance of each world point, seen by
// the world-to-camera pose, from its image ray.
double inlierCost(const std::vector<theia::FeatureCorrespondence2D3D> &data, const std::vector<std::int32_t> &inliers,
    const Eigen::Matrix4d &pose) {
    double cost = 0;
    for (std::int32_t i : inliers) {
        // The feature (x, y) becomes the unit vector along (x, y, 1), as the projection below
        // needs a direction of length one.
        const Eigen::Vector3d v = data[i].feature.homogeneous().normalized();
        const Eigen::Vector3d p = pose.topLeftCorner<3, 3>() * data[i].worldPoint + pose.topRightCorner<3, 1>();
        // Removing the part of p along v leaves its offset from the ray. With v = (0, 0, 1) and p
        // = (0.3, 0.4, 5) that is (0.3, 0.4, 0), which adds 0.25.
        cost += (p - v * v.dot(p)).squaredNorm();
    }
    return cost;
}

// A level camera facing world -y is a half turn, whose Cayley parameters are
// infinite: the pose still comes out exact, there and near it.
TEST_F(FindPoseTest, HalfTurnCamerasGetTheExactPose) {
    // The rows give camera depth = -y, so world -y lies ahead. The trace is -1, and since the
    // trace equals 1 + 2 cos(angle), the angle is 180 degrees.
    const Eigen::Matrix3d facingMinusY = (Eigen::Matrix3d() << -1, 0, 0, 0, 0, -1, 0, -1, 0).finished();
    for (const double offset : {0.0, 1e-6, 1e-3}) {
        SCOPED_TRACE(offset);
        AbsolutePoseScene scene = makeAbsolutePoseScene(61, 40, 0.2);
        scene.worldToCameraRotation =
            facingMinusY * Eigen::AngleAxisd(offset, Eigen::Vector3d(1, 0, 1).normalized()).toRotationMatrix();
        for (std::size_t i = 0; i < scene.features.size(); ++i) {
            // Inverts x = R * X + t. The camera points and features stay as they were, so the
            // world points have to move to fit the replaced rotation.
            scene.worldPoints[i] =
                scene.worldToCameraRotation.transpose() * (scene.cameraPoints[i] - scene.worldToCameraTranslation);
        }
        auto findPose = util::FindPose::create(parameters, 10, false);
        ASSERT_TRUE(findPose->find(correspondences(scene), scene.cameraPoints, identity, result,
            theia::kSamplingRansac));
        EXPECT_LT((result.pose - truePose(scene)).cwiseAbs().maxCoeff(), 1e-8);
    }
}

// A planar target 4 to 8 m ahead of the camera, seen with noise: the scenes
// whose object-space cost has more than one minimum.
AbsolutePoseScene planarScene(std::uint32_t seed, int count) {
    velmora_test::SceneRandom random(seed);
    AbsolutePoseScene scene;
    scene.worldToCameraRotation = Eigen::AngleAxisd(random.uniform(0, 0.6), random.unitVector()).toRotationMatrix();
    scene.worldToCameraTranslation = Eigen::Vector3d(random.uniform(-0.2, 0.2), random.uniform(-0.2, 0.2),
        random.uniform(4, 8));
    for (int i = 0; i < count; ++i) {
        // All points lie in the plane z = 0, at most about 0.71 from its origin. With a
        // translation of at least 4 along the view, depths stay above 3 and the division below is
        // well defined.
        const Eigen::Vector3d world(random.uniform(-0.5, 0.5), random.uniform(-0.5, 0.5), 0);
        const Eigen::Vector3d camera = scene.worldToCameraRotation * world + scene.worldToCameraTranslation;
        scene.worldPoints.push_back(world);
        scene.cameraPoints.push_back(camera);
        scene.features.push_back(camera.head<2>() / camera.z()
            + 0.003 * Eigen::Vector2d(random.uniform(-1, 1), random.uniform(-1, 1)));
        // The image noise is at most 0.003 per axis, so every point counts as an inlier.
        scene.isInlier.push_back(true);
    }
    return scene;
}

// The candidate nearest the prior replaces the sample-consensus pose only
// when it fits the inliers better: over noisy scenes and priors anywhere
// (among them, for planar targets, the camera of a worse minimum), the pose
// found never costs more than the sample-consensus pose of the same seed
// (the same search with both stages off).
TEST_F(FindPoseTest, NeverWorseThanItsSampleConsensusPose) {
    int kept = 0;
    int replaced = 0;
    for (std::uint32_t seed = 70; seed < 110; ++seed) {
        const bool planar = seed >= 100;
        // Seeds 70 to 99 give general scenes, with 12 points for odd seeds and 40 for even ones;
        // seeds 100 to 109 give planar ones. Few points under noise make it more likely that the
        // stages disagree.
        AbsolutePoseScene scene = planar ? planarScene(seed, 30) : makeAbsolutePoseScene(seed, seed % 2 ? 12 : 40, 0.2);
        velmora_test::SceneRandom random(seed);
        for (std::size_t i = 0; i < scene.features.size() && !planar; ++i) {
            // Noise goes to the inliers alone; planar scenes received theirs when they were built.
            if (scene.isInlier[i]) scene.features[i] += 0.002 * Eigen::Vector2d(random.uniform(-1, 1), random.uniform(-1, 1));
        }
        const auto data = correspondences(scene);
        std::vector<Eigen::Matrix4d> priors = {identity, truePose(scene),
            cameraAt(scene.cameraCentre() + Eigen::Vector3d(random.uniform(-5, 5), random.uniform(-5, 5),
                random.uniform(-5, 5)))};
        if (planar) {
            // Every minimum's own camera as a prior.
            std::vector<Eigen::Quaterniond> rotations;
            std::vector<Eigen::Vector3d> translations;
            theia::findPoseCandidates(scene.features, scene.worldPoints, Eigen::Vector4d(0.1, 0.2, 0.3, 0.4), rotations,
                translations);
            for (std::size_t k = 0; k < rotations.size(); ++k) {
                Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
                pose.topLeftCorner<3, 3>() = rotations[k].toRotationMatrix();
                pose.topRightCorner<3, 1>() = translations[k];
                priors.push_back(pose);
            }
        }
        for (const Eigen::Matrix4d &prior : priors) {
            // Works on a copy, so that the fixture's candidate switch stays on for the second
            // search.
            odometry::Parameters plain = parameters;
            plain.odometry.findPoseDlsRefinement = false;
            plain.odometry.findPoseAlignmentRefinement = false;
            util::FindPose::Result consensus;
            ASSERT_TRUE(util::FindPose::create(plain, 6, false)->find(data, scene.cameraPoints, prior, consensus,
                theia::kSamplingRansac));
            // With the alignment off, the result can be either the chosen candidate or the
            // sample-consensus pose, which is what the comparison below assumes.
            parameters.odometry.findPoseAlignmentRefinement = false;
            ASSERT_TRUE(util::FindPose::create(parameters, 6, false)->find(data, scene.cameraPoints, prior, result,
                theia::kSamplingRansac));
            // The two costs are comparable only if both searches ended with the same inliers,
            // which depends on the search being reproducible.
            ASSERT_EQ(result.inliers, consensus.inliers);
            const double found = inlierCost(data, result.inliers, result.pose);
            const double ransac = inlierCost(data, consensus.inliers, consensus.pose);
            EXPECT_LE(found, ransac) << "seed " << seed;
            if (result.fromCandidates) {
                ++replaced;
            } else {
                // Bitwise equality: a candidate that was turned down must leave no trace in the
                // pose.
                EXPECT_EQ(result.pose, consensus.pose);
                ++kept;
            }
        }
    }
    std::printf("candidate taken %d times, sample-consensus pose kept %d times\n", replaced, kept);
    // Both outcomes have to occur, or the loop would have tested just one side of the choice.
    EXPECT_GT(replaced, 0);
    EXPECT_GT(kept, 0);
}

TEST_F(FindPoseTest, SeededRunsAreReproducible) {
    const AbsolutePoseScene scene = makeAbsolutePoseScene(50, 60, 0.4);
    util::FindPose::Result results[2];
    for (auto &r : results) {
        // Each run gets its own object, and the outputs must be equal bit for bit.
        // NeverWorseThanItsSampleConsensusPose relies on this when it compares two separate
        // searches.
        auto findPose = util::FindPose::create(parameters, 10, false);
        ASSERT_TRUE(findPose->find(correspondences(scene), scene.cameraPoints, identity, r, theia::kSamplingRansac));
    }
    EXPECT_EQ(results[0].pose, results[1].pose);
    EXPECT_EQ(results[0].inliers, results[1].inliers);
}

} // namespace

} // namespace test_find_pose
