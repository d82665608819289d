// Key-frame point-cloud alignment: known offsets recovered on seeded scenes,
// degenerate scenes refused, cloud assembly against Eigen compositions of the
// links, the cache, and the refusals and warnings of the edge cases.

#include "slam/pipeline/icp.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/pipeline/configuration_check.hpp"
#include "slam/support/icp_scenes.hpp"
#include "support/log_capture.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_icp {

namespace {

using slam::registration::DataPoints;
using velmora_test::poseFrom;

constexpr double kDegree = M_PI / 180.0;

// The angle is in radians and does not depend on the sign of either quaternion. Translations play
// no part, so callers check them separately.
double angleBetween(const util::SE3 &a, const util::SE3 &b) { return a.q.angularDistance(b.q); }

// The cloud is copied into a new shared object, so a later change to the key frame's cloud leaves
// the caller's cloud as it was. Copies of the key frame itself still share that object.
slam::KeyFrame makeKeyFrame(int id, const util::SE3 &pose, const util::PointCloud &cloud) {
    slam::KeyFrame keyFrame;
    keyFrame.id = id;
    keyFrame.pose = pose;
    keyFrame.pointCloud = std::make_shared<util::PointCloud>(cloud);
    return keyFrame;
}

// The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
int countOf(const std::string &text, const std::string &part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Key frame A at its true pose, B at its map pose (off by the scene's error).
struct TwoViews {
    util::SE3 poseA;
    util::SE3 trueB;
    slam::KeyFrame a;
    slam::KeyFrame b;
};

// The error multiplies the true pose from the left, so it acts in map coordinates. A perfect
// alignment therefore amounts to the inverse of mapError there, which the 4-DoF test relies on
// when it inspects the correction.
TwoViews viewsOf(const velmora_test::AlignmentScene &scene) {
    TwoViews views;
    views.poseA = scene.trueA;
    views.trueB = scene.trueB;
    views.a = makeKeyFrame(1, scene.trueA, scene.cloudA);
    views.b = makeKeyFrame(2, scene.mapError * scene.trueB, scene.cloudB);
    return views;
}

TwoViews cornerViews(const util::SE3 &mapError) { return viewsOf(velmora_test::cornerScene("corner", mapError)); }

TEST(ICP, RecoversKnownOffsetsOnARoomCorner) {
    struct Case {
        const char *name;
        Eigen::Vector3d rotation;
        Eigen::Vector3d translation;
        bool fourDof;
    };
    // The tilt of 1.5 degrees is about a horizontal axis and runs with six degrees of freedom, as
    // the 4-DoF estimate leaves roll and pitch alone. The same yaw error runs in both modes, so
    // they can be compared directly.
    const Case cases[] = {
        {"translation", Eigen::Vector3d::Zero(), Eigen::Vector3d(0.06, -0.04, 0.03), false},
        {"tilted", Eigen::Vector3d(1.0, 1.0, 0.0).normalized() * 1.5 * kDegree, Eigen::Vector3d(-0.05, 0.02, 0.04), false},
        {"yaw 6-DoF", Eigen::Vector3d(0, 0, 2.5 * kDegree), Eigen::Vector3d(0.04, 0.05, -0.02), false},
        {"yaw 4-DoF", Eigen::Vector3d(0, 0, 2.5 * kDegree), Eigen::Vector3d(0.04, 0.05, -0.02), true},
    };
    const odometry::Parameters parameters;
    for (const Case &c : cases) {
        const TwoViews views = cornerViews(poseFrom(c.rotation, c.translation));
        auto icp = slam::ICP::create(parameters, nullptr);
        slam::LinkUncertainty uncertainty;
        // Each entry gets its own value, so the comparison below would notice a zeroed, reordered
        // or partly copied array.
        for (std::size_t i = 0; i < uncertainty.size(); ++i) uncertainty[i] = static_cast<float>(i);
        const slam::ICP::Result result = icp->compute(views.a, views.b, uncertainty, 0.3f, 0.25f, c.fourDof);
        ASSERT_TRUE(result.success) << c.name;
        // The relative pose takes points from B's coordinates into A's, hence the inverse of A on
        // the left. The prior below has the same form, but with B's erroneous map pose.
        const util::SE3 truth = views.poseA.inverse() * views.trueB;
        EXPECT_LT((result.relativePose.t - truth.t).norm(), 0.005) << c.name;
        EXPECT_LT(angleBetween(result.relativePose, truth), 0.2 * kDegree) << c.name;
        // The prior comes from the map poses as they were.
        const util::SE3 prior = views.a.pose.inverse() * views.b.pose;
        // The tight limit holds because the prior is a plain composition of two double-precision
        // poses and owes nothing to the estimate.
        EXPECT_LT((result.priorRelativePose.t - prior.t).norm(), 1e-12) << c.name;
        EXPECT_EQ(result.uncertainty, uncertainty) << c.name;
        EXPECT_FALSE(result.cloudA || result.cloudB);
    }
}

// The renderer's room through the estimated-normal chain: rendered surface
// points of two camera poses, no normals in the clouds.
TEST(ICP, RecoversKnownOffsetsOnRenderedDepth) {
    odometry::Parameters parameters;
    parameters.slam.icpComputeNormals = true;
    // Run to convergence: the defaults stop at 1 mm steps.
    parameters.slam.icpMinDiffTranslation = 1e-5f;
    // Both step limits are lowered together, and the iteration cap is raised with them, since
    // finer steps take more rounds to fall below the limits.
    parameters.slam.icpMinDiffRotation = 1e-5f;
    parameters.slam.icpMaxIterations = 100;
    // The rendered surfaces lie 2 to 6 m away, points 2 to 5 cm apart.
    parameters.slam.icpNormalsMaxDistance = 0.3f;
    // At 5 cm spacing ten neighbours on a flat surface fill a disc of about 9 cm radius, well
    // inside the 0.3 m limit, so the count and not the distance normally bounds the neighbourhood.
    parameters.slam.icpNormalsKnn = 10;
    const velmora_test::AlignmentScene scene = velmora_test::renderedScene(
        "rendered", poseFrom(Eigen::Vector3d(0.3, -0.2, 0.4).normalized() * 0.5 * kDegree, Eigen::Vector3d(0.04, -0.03, 0.02)));
    const TwoViews views = viewsOf(scene);
    auto icp = slam::ICP::create(parameters, nullptr);
    // The camera sees mostly one wall and the floor: conditioning is the
    // corner's and the corridor's test, not this one's.
    const slam::ICP::Result result = icp->compute(views.a, views.b, {}, 0.3f, 0.0f, false);
    // A fatal assertion stops here on failure, so the accuracy checks below do not judge a pose
    // from a refused alignment.
    ASSERT_TRUE(result.success);
    const util::SE3 truth = views.poseA.inverse() * views.trueB;
    EXPECT_LT((result.relativePose.t - truth.t).norm(), 0.005) << (result.relativePose.t - truth.t).transpose();
    EXPECT_LT(angleBetween(result.relativePose, truth), 0.2 * kDegree) << angleBetween(result.relativePose, truth) / kDegree;
}

// Each source of normals (the cloud's own, estimated in the chain, the
// spectral decomposition) serves the point-to-plane alignment; a point
// without a finite position is left out, not fatal.
TEST(ICP, EveryNormalSourceAligns) {
    struct Case {
        const char *name;
        bool cloudNormals;
        bool computeNormals;
        bool spectral;
    };
    // Exactly one source is switched on in each case, so no other source can stand in for one that
    // fails to deliver normals.
    for (const Case c : {Case{"cloud", true, false, false}, Case{"computed", false, true, false},
             Case{"spectral", false, false, true}}) {
        odometry::Parameters parameters;
        parameters.slam.icpComputeNormals = c.computeNormals;
        parameters.slam.icpSpectralDecomposition = c.spectral;
        velmora_test::SampleOptions options;
        // Only the "cloud" case samples normals with the points; the other two must derive them
        // from positions.
        options.withNormals = c.cloudNormals;
        velmora_test::AlignmentScene scene = velmora_test::cornerScene(
            c.name, poseFrom(Eigen::Vector3d(0, 0, 1.5 * kDegree), Eigen::Vector3d(0.04, 0.03, -0.02)), options);
        // This has to come before viewsOf, which copies the clouds into the key frames; a change
        // to the scene afterwards would not reach the alignment.
        scene.cloudB.positions.front().x() = std::numeric_limits<float>::quiet_NaN();
        const TwoViews views = viewsOf(scene);
        auto icp = slam::ICP::create(parameters, nullptr);
        const slam::ICP::Result result = icp->compute(views.a, views.b, {}, 0.3f, 0.25f, false);
        ASSERT_TRUE(result.success) << c.name;
        const util::SE3 truth = views.poseA.inverse() * views.trueB;
        EXPECT_LT((result.relativePose.t - truth.t).norm(), 0.005) << c.name;
        EXPECT_LT(angleBetween(result.relativePose, truth), 0.2 * kDegree) << c.name;
    }
}

TEST(ICP, StatisticsWrittenAtDestruction) {
    odometry::Parameters parameters;
    parameters.slam.icpDumpStats = true;
    const TwoViews views = cornerViews(poseFrom(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.02, 0, 0)));
    // The ICP object is created inside the captured lambda so that it is also destroyed there.
    // Held outside, it would write its statistics after the capture had ended and the text would
    // be missing.
    const auto output = velmora_test::captureOutput([&] {
        auto icp = slam::ICP::create(parameters, nullptr);
        icp->compute(views.a, views.b, {}, 0.3f, 0.25f, false);
        icp->compute(views.a, views.b, {}, 0.3f, 0.25f, false);
    });
    EXPECT_NE(output.err.find("ICP statistics: 2 alignments (0 failed)"), std::string::npos) << output.err;
}

TEST(ICP, FourDofLeavesRollAndPitch) {
    // The map error holds a roll the 4-DoF estimate must not touch.
    const TwoViews views = cornerViews(
        poseFrom(Eigen::Vector3d(0.8 * kDegree, 0, 2 * kDegree), Eigen::Vector3d(0.03, -0.02, 0.01)));
    const odometry::Parameters parameters;
    auto icp = slam::ICP::create(parameters, nullptr);
    // The zero limits ask for no minimum overlap and no minimum eigenvalue ratio, so the roll that
    // stays in the result cannot fail the call through them.
    const slam::ICP::Result result = icp->compute(views.a, views.b, {}, 0.0f, 0.0f, true);
    ASSERT_TRUE(result.success);
    // The correction in map coordinates: B's placed cloud onto A's.
    const Eigen::Matrix3d correction = (views.a.pose * result.relativePose * views.b.pose.inverse()).rotationMatrix();
    // A pure rotation about z has (0, 0, 1) as its third row and third column, so these four
    // entries must vanish. Correcting the 0.8 degree roll would leave about 0.014 in the (1, 2)
    // entry, over a thousand times the limit.
    EXPECT_LT(std::abs(correction(2, 0)), 1e-5);
    EXPECT_LT(std::abs(correction(2, 1)), 1e-5);
    EXPECT_LT(std::abs(correction(0, 2)), 1e-5);
    EXPECT_LT(std::abs(correction(1, 2)), 1e-5);
    // The yaw is corrected: what is left of the error is the roll.
    const util::SE3 truth = views.poseA.inverse() * views.trueB;
    // Had the 2 degree yaw been left as well, the remaining angle would be about 2.15 degrees, far
    // outside the tolerance of 0.2 around 0.8.
    EXPECT_NEAR(angleBetween(result.relativePose, truth), 0.8 * kDegree, 0.2 * kDegree);
}

// A corridor leaves the position along it free: the translation covariance
// has one huge eigenvalue, so any positive minimum ratio refuses it, with
// full overlap; the corner is well conditioned.
TEST(ICP, ConditioningOfTheTranslation) {
    struct Case {
        const char *name;
        std::vector<velmora_test::PlanePatch> scene;
        float minEigenRatio;
        bool success;
    };
    const util::SE3 sideView = poseFrom(Eigen::Vector3d(0, 0.3, 0), Eigen::Vector3d(2.0, 0.2, 0.8));
    // The corridor at ratio 0 is the control: the same views pass there, so the refusals at 0.01
    // and 0.25 come from the conditioning and not from the overlap or the scene.
    const Case cases[] = {
        {"corner 0.25", velmora_test::roomCorner(), 0.25f, true},
        {"corridor 0", velmora_test::corridor(), 0.0f, true},
        {"corridor 0.01", velmora_test::corridor(), 0.01f, false},
        {"corridor 0.25", velmora_test::corridor(), 0.25f, false},
    };
    const odometry::Parameters parameters;
    for (const Case &c : cases) {
        // Searching backwards from position 0 makes this a prefix test. The case name thus picks
        // how the views are built, and renaming a case can move it to the other branch.
        const bool isCorner = std::string(c.name).rfind("corner", 0) == 0;
        const TwoViews views = isCorner
            ? cornerViews(poseFrom(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.02, 0.03, -0.02)))
            : viewsOf(velmora_test::patchScene(c.name, c.scene, sideView,
                  poseFrom(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.2, 0.0, 0.0)),
                  poseFrom(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.03, -0.02))));
        auto icp = slam::ICP::create(parameters, nullptr);
        // Full overlap is demanded up to the trimmed share.
        EXPECT_EQ(icp->compute(views.a, views.b, {}, 0.8f, c.minEigenRatio, false).success, c.success) << c.name;
    }
}

// Assembly of several key frames' clouds through the map's links, against
// the same composition written with Eigen.
class CloudAssembly : public testing::Test {
protected:
    void SetUp() override {
        // With point-to-plane and the angle limit both off, clouds without normals are accepted,
        // which is all this fixture supplies.
        parameters.slam.icpPointToPlane = false;
        parameters.slam.icpMaxCorrespondenceAngle = 0;
        parameters.slam.icpVoxelSize = 0.0009f; // no subsampling: points stay comparable
        // The fixed seed makes the generator's sequence repeatable. Dividing by 2^32 and
        // subtracting 0.5 maps its 32-bit output onto [-0.5, 0.5). Which draw lands in which
        // coordinate may vary with argument evaluation order, but the expectations read the stored
        // poses and clouds, so they follow along.
        std::mt19937 random(4);
        auto draw = [&random]() { return static_cast<double>(random()) / 4294967296.0 - 0.5; };
        for (int id = 1; id <= 6; ++id) {
            // Map poses and link poses disagree: assembly must use the links.
            mapPoses[id] = poseFrom(Eigen::Vector3d(draw(), draw(), draw()), Eigen::Vector3d(id, draw(), draw()));
            linkPoses[id] = poseFrom(Eigen::Vector3d(draw(), draw(), draw()), Eigen::Vector3d(id, draw(), draw()));
            util::PointCloud cloud;
            // The depth grows with the id, so the points of key frame 1 lie at z = 3 and those of
            // key frame 6 at z = 8. A cloud taken from the wrong key frame cannot match by chance.
            for (int k = 0; k < 3; ++k) cloud.positions.emplace_back(draw(), draw(), 2.0f + id);
            clouds[id] = cloud;
            slam::KeyFrame &keyFrame = map->addKeyFrame(id);
            keyFrame.pose = mapPoses[id];
            keyFrame.pointCloud = std::make_shared<util::PointCloud>(cloud);
            // Key frame 1 has no predecessor and starts the chain; each later one is tied to the
            // one before, both as its previous key frame and by a link.
            if (id > 1) {
                map->setPreviousKeyFrame(id, id - 1);
                slam::KeyFrameLink &link = map->getOrAddKeyFrameLink(id - 1, id);
                link.type = 1;
                // The link from id - 1 to id takes points of the earlier key frame into the later
                // one's coordinates. Walking back from 4 to 3 uses the link as it stands, while
                // walking forward from 3 to 4 needs its inverse.
                link.pose = linkPoses[id].inverse() * linkPoses[id - 1];
            }
        }
    }

    // The listed key frames' points in the coordinates of `in`, then placed
    // by `pose`, in the order listed.
    std::vector<Eigen::Vector3d> expected(const std::vector<int> &ids, int in, const util::SE3 &pose) {
        std::vector<Eigen::Vector3d> points;
        for (const int id : ids) {
            // Going through the absolute link poses equals chaining the links, as the middle poses
            // cancel: from 2 into 4 it is (4⁻¹ · 3)(3⁻¹ · 2) = 4⁻¹ · 2. For the key frame `in`
            // itself it is the identity.
            const util::SE3 toIn = linkPoses[in].inverse() * linkPoses[id];
            for (const auto &p : clouds[id].positions) points.push_back(pose.transformPoint(toIn.transformPoint(p)));
        }
        return points;
    }

    static void expectPoints(const DataPoints &cloud, const std::vector<Eigen::Vector3d> &points, const char *name) {
        // The size check must stop the comparison, or the loop could read columns the cloud does
        // not have. It leaves only this helper, so the calling test goes on to its next check.
        ASSERT_EQ(cloud.size(), static_cast<Eigen::Index>(points.size())) << name;
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Points are compared index by index, so the order of assembly is tested too. The
            // limit allows for single-precision features, whose step is below 1e-6 for coordinates
            // under 16 m.
            EXPECT_LT((cloud.features.col(static_cast<Eigen::Index>(i)).head<3>().cast<double>() - points[i]).norm(), 1e-5)
                << name << " point " << i;
        }
    }

    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::create();
    // These arrays are indexed directly by key-frame id. Ids run from 1 to 6, so slot 0 is never
    // filled and a seventh key frame would need larger arrays.
    util::SE3 mapPoses[7];
    util::SE3 linkPoses[7];
    util::PointCloud clouds[7];
};

TEST_F(CloudAssembly, TrailAndNeighbourhoodFollowTheLinks) {
    auto icp = slam::ICP::create(parameters, search.get());
    // This pose is neither key frame's map pose nor its link pose, so a cloud placed by a stored
    // pose instead of the one passed in would fail.
    const util::SE3 place = poseFrom(Eigen::Vector3d(0.2, 0.1, -0.3), Eigen::Vector3d(1, 2, 3));
    const slam::KeyFrame &four = map->getKeyFrame(4, false);
    const slam::KeyFrame &three = map->getKeyFrame(3, false);
    // The length counts the starting key frame itself: 3 gives 4, 3 and 2. Zero still gives the
    // starting one, and 10 simply ends where the chain does.
    expectPoints(icp->trailCloud(four, place, 0, *map), expected({4}, 4, place), "trail 0");
    expectPoints(icp->trailCloud(four, place, 3, *map), expected({4, 3, 2}, 4, place), "trail 3");
    expectPoints(icp->trailCloud(four, place, 10, *map), expected({4, 3, 2, 1}, 4, place), "trail 10");
    // ceil(4 / 2) = 2 before and 2 after; 3 gives 2 as well.
    expectPoints(icp->neighbourhoodCloud(three, place, *map, 4), expected({3, 2, 1, 4, 5}, 3, place), "around 4");
    // The order is the centre, then the earlier key frames walking back, then the later ones
    // walking forward. A size of 1, checked next, means the centre alone, although rounding up 1 /
    // 2 would allow one on each side.
    expectPoints(icp->neighbourhoodCloud(three, place, *map, 3), expected({3, 2, 1, 4, 5}, 3, place), "around 3");
    expectPoints(icp->neighbourhoodCloud(three, place, *map, 1), expected({3}, 3, place), "around 1");

    // A missing link ends the walk on its side.
    map->removeKeyFrameLink(1, 2);
    map->removeKeyFrameLink(4, 5);
    // A length of 10 would reach key frame 1, but the walk stops at 2 because the link between
    // them is gone. Around 3, the cuts leave one key frame on each side.
    expectPoints(icp->trailCloud(four, place, 10, *map), expected({4, 3, 2}, 4, place), "trail cut");
    expectPoints(icp->neighbourhoodCloud(three, place, *map, 4), expected({3, 2, 4}, 3, place), "around cut");
}

TEST_F(CloudAssembly, CacheKeepsTheFirstConversionUpToMaxKeyFrames) {
    struct Case {
        const char *name;
        bool cache;
        unsigned maxKeyFrames;
        bool firstEvicted;
    };
    // The 201 key frames below exceed the cap by one, so only id 0 is expected to have left the
    // cache. A cap of 0 means unlimited, and with the cache off each request converts anew.
    for (const Case c : {Case{"cap 200", true, 200, true}, Case{"no cap", true, 0, false},
             Case{"no cache", false, 200, true}}) {
        parameters.slam.icpCachePointClouds = c.cache;
        parameters.slam.maxKeyFrames = c.maxKeyFrames;
        // A new object for each case starts with an empty cache, so conversions from the previous
        // case cannot be returned.
        auto icp = slam::ICP::create(parameters, search.get());
        std::vector<slam::KeyFrame> keyFrames;
        for (int id = 0; id <= 200; ++id) {
            util::PointCloud cloud;
            cloud.positions.emplace_back(static_cast<float>(id), 0.0f, 1.0f);
            keyFrames.push_back(makeKeyFrame(id, util::SE3(), cloud));
        }
        // This pass converts in id order while y is still 0. The clouds are then changed in place
        // through the shared pointers, so a later y of 0 proves a cached conversion and 5 a fresh
        // one.
        for (const auto &keyFrame : keyFrames) icp->keyFrameCloud(keyFrame, util::SE3());
        // The key frames' own clouds change after their conversion.
        for (auto &keyFrame : keyFrames) keyFrame.pointCloud->positions[0].y() = 5.0f;
        const float first = icp->keyFrameCloud(keyFrames[0], util::SE3()).features(1, 0);
        // This read comes after key frame 0 was converted again. With the cap at 200 it still
        // expects the old value, so that second conversion must not push key frame 1 out.
        const float second = icp->keyFrameCloud(keyFrames[1], util::SE3()).features(1, 0);
        EXPECT_EQ(first, c.firstEvicted ? 5.0f : 0.0f) << c.name;
        EXPECT_EQ(second, c.cache ? 0.0f : 5.0f) << c.name;
    }
    // A key frame without a cloud gives an empty one.
    auto icp = slam::ICP::create(parameters, search.get());
    // The parameters still hold the last case's values here, so this request runs with the cache
    // off.
    slam::KeyFrame bare;
    EXPECT_TRUE(icp->keyFrameCloud(bare, util::SE3()).empty());
}

// Point-to-point settings without normals.
odometry::Parameters pointToPoint(float voxelSize = 0.0009f) {
    odometry::Parameters parameters;
    parameters.slam.icpPointToPlane = false;
    parameters.slam.icpMaxCorrespondenceAngle = 0;
    // The default of 0.9 mm lies just under the 1 mm from which the octree merges points, so
    // clouds keep their exact point counts unless a test asks for more.
    parameters.slam.icpVoxelSize = voxelSize;
    return parameters;
}

// Points fill a cube with edge `extent` whose z starts at 1, so none lies at the origin. Equal
// arguments give equal clouds, and a smaller n gives the first points of a larger cloud with the
// same seed and extent.
util::PointCloud randomCloud(int n, std::uint32_t seed, double extent = 1.0) {
    std::mt19937 random(seed);
    util::PointCloud cloud;
    for (int i = 0; i < n; ++i) {
        cloud.positions.emplace_back(extent * random() / 4294967296.0, extent * random() / 4294967296.0,
            1.0 + extent * random() / 4294967296.0);
    }
    return cloud;
}

TEST(ICP, MinimumPointsAndOctreeThreshold) {
    struct Case {
        const char *name;
        int points;
        float voxelSize;
        bool success;
    };
    // Points 0.4 mm apart along a line: the 1 mm octree merges them.
    util::PointCloud line;
    // The line is about 12 cm long. A 1 mm cell covers two or three neighbouring points, so the
    // 300 should shrink to roughly 120, under the limit of 150 checked below.
    for (int i = 0; i < 300; ++i) line.positions.emplace_back(0.0004f * i, 0.0f, 1.0f);
    for (const Case c : {Case{"99 points", 99, 0.0009f, false}, Case{"100 points", 100, 0.0009f, true}}) {
        const odometry::Parameters parameters = pointToPoint(c.voxelSize);
        auto icp = slam::ICP::create(parameters, nullptr);
        // Both key frames get this same cloud at the same pose, so the alignment starts out
        // perfect and only the number of points can decide the outcome.
        const util::PointCloud cloud = randomCloud(c.points, 3);
        const slam::ICP::Result result =
            icp->compute(makeKeyFrame(1, util::SE3(), cloud), makeKeyFrame(2, util::SE3(), cloud), {}, 0.0f, 0.0f, false);
        EXPECT_EQ(result.success, c.success) << c.name;
    }
    for (const float voxelSize : {0.0009f, 0.001f}) {
        const odometry::Parameters parameters = pointToPoint(voxelSize);
        auto icp = slam::ICP::create(parameters, nullptr);
        const auto size = icp->keyFrameCloud(makeKeyFrame(1, util::SE3(), line), util::SE3()).size();
        if (voxelSize < 0.001f) {
            EXPECT_EQ(size, 300);
        } else {
            EXPECT_LT(size, 150);
        }
    }
}

TEST(ICP, FourDofWithPointToPointWarnsOnEveryCall) {
    const odometry::Parameters parameters = pointToPoint();
    auto icp = slam::ICP::create(parameters, nullptr);
    const util::PointCloud cloud = randomCloud(200, 5);
    const auto a = makeKeyFrame(1, util::SE3(), cloud);
    const auto b = makeKeyFrame(2, poseFrom(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.01, 0, 0)), cloud);
    // The second call shows that the warning is repeated each time, unlike the missing-normals
    // text, which one ICP object gives once.
    for (int call = 0; call < 2; ++call) {
        bool success = false;
        const auto output = velmora_test::captureOutput([&] { success = icp->compute(a, b, {}, 0.0f, 0.0f, true).success; });
        EXPECT_EQ(countOf(output.err, "Velmora WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n"), 1);
        // The 6-DoF minimiser did the work.
        EXPECT_TRUE(success);
    }
}

TEST(ICP, MissingNormalsRefusedAtBuildAndFailedAtRunTime) {
    struct Case {
        const char *name;
        bool pointToPlane;
        float angle;
        bool cloudNormals, computeNormals, spectral;
        const char *refusal;
    };
    // In the "plane" case both conditions that need normals hold, as the angle is also above 0.
    // The point-to-plane text is the one expected, so that condition takes precedence.
    const char *planeText = "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled";
    const char *angleText = "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled";
    for (const Case &c : {Case{"plane", true, 0.78f, false, false, false, planeText},
             Case{"angle", false, 0.78f, false, false, false, angleText},
             Case{"point to point, angle 0", false, 0.0f, false, false, false, nullptr},
             Case{"cloud normals", true, 0.78f, true, false, false, nullptr},
             Case{"computed normals", true, 0.78f, false, true, false, nullptr},
             Case{"spectral", true, 0.78f, false, false, true, nullptr}}) {
        odometry::Parameters parameters;
        parameters.slam.useSlam = true;
        parameters.slam.icpEnabled = true;
        parameters.slam.icpPointToPlane = c.pointToPlane;
        parameters.slam.icpMaxCorrespondenceAngle = c.angle;
        parameters.tracker.pointCloudNormalsEnabled = c.cloudNormals;
        parameters.slam.icpComputeNormals = c.computeNormals;
        parameters.slam.icpSpectralDecomposition = c.spectral;
        // A null refusal marks a configuration that must be accepted. The run-time half below
        // applies only to refused ones, so the loop moves on.
        if (!c.refusal) {
            EXPECT_NO_THROW(slam::checkSlamConfiguration(parameters)) << c.name;
            continue;
        }
        try {
            slam::checkSlamConfiguration(parameters);
            // This records the failure without leaving the test, so the run-time half is still
            // exercised for the case.
            ADD_FAILURE() << c.name << ": not refused";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(std::string(error.what()), c.refusal) << c.name;
        }
        // A cloud without normals that still arrives fails its alignment,
        // with the text once.
        auto icp = slam::ICP::create(parameters, nullptr);
        const util::PointCloud cloud = randomCloud(300, 6);
        std::string warnings;
        // Output from both calls is gathered before counting, so a warning repeated by the second
        // call would give 2 and fail.
        for (int call = 0; call < 2; ++call) {
            const auto output = velmora_test::captureOutput([&] {
                EXPECT_FALSE(icp->compute(makeKeyFrame(1, util::SE3(), cloud), makeKeyFrame(2, util::SE3(), cloud), {},
                    0.0f, 0.0f, false).success);
            });
            warnings += output.err;
        }
        EXPECT_EQ(countOf(warnings, std::string("Velmora WARN: ") + c.refusal + "\n"), 1) << c.name << warnings;
    }
}

TEST(ICP, OverlapCountsTheSmallerCloudAndATieReadsA) {
    // A: a 100-point cluster and 100 points far from it; B: points on the
    // cluster only. Matched from B, all of B overlaps; matched from A, half.
    const util::PointCloud cluster = randomCloud(100, 7, 0.2);
    DataPoints a = DataPoints::withSize(200, false);
    for (int i = 0; i < 100; ++i) {
        a.features.col(i).head<3>() = cluster.positions[static_cast<std::size_t>(i)];
        // The cluster is at most 0.2 m wide, so a shift of 5 m keeps this half of A far from every
        // point of B.
        a.features.col(100 + i).head<3>() = cluster.positions[static_cast<std::size_t>(i)] + Eigen::Vector3f(5, 0, 0);
    }
    struct Case {
        const char *name;
        int bPoints;
        float minOverlap;
        bool success;
    };
    odometry::Parameters parameters = pointToPoint();
    // Keeping the full share of matches lets the overlap reach 1. Trimming would cap it and fail
    // the case that demands 0.99.
    parameters.slam.icpTrimRatio = 1.0f;
    // With 200 points each, the overlap is read from A: 100 of 200 match, so 0.5 passes and 0.51
    // fails. With 199 points B is the smaller cloud, all of it matches, and even 0.99 passes.
    for (const Case c : {Case{"tie, half", 200, 0.5f, true}, Case{"tie, over half", 200, 0.51f, false},
             Case{"B smaller", 199, 0.99f, true}}) {
        DataPoints b = DataPoints::withSize(c.bPoints, false);
        // The modulo repeats the cluster's points, so B can grow to A's size without covering any
        // new area.
        for (int i = 0; i < c.bPoints; ++i) b.features.col(i).head<3>() = cluster.positions[static_cast<std::size_t>(i % 100)];
        auto icp = slam::ICP::create(parameters, nullptr);
        util::SE3 bToA;
        EXPECT_EQ(icp->alignAndValidate(a, b, c.minOverlap, 0.0f, false, "test", bToA), c.success) << c.name;
    }
}

TEST(ICP, InvalidTransformsWarnAndFail) {
    const odometry::Parameters parameters;
    auto icp = slam::ICP::create(parameters, nullptr);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    DataPoints cloud = DataPoints::withSize(1, false);
    cloud.features.col(0).head<3>() = Eigen::Vector3f(1, 2, 3);
    // Starting from true means that the false expected below can only have come from the call.
    bool applied = true;
    auto output = velmora_test::captureOutput(
        [&] { applied = icp->applyTransformation(cloud, util::SE3(Eigen::Vector3d(nan, 0, 0), Eigen::Quaterniond::Identity())); });
    EXPECT_FALSE(applied);
    EXPECT_NE(output.err.find("Velmora WARN: ICP::applyTransformation(): transformation is not a valid rigid "
                              "transformation! Projecting onto an orthogonal basis.\n"),
        std::string::npos);
    EXPECT_NE(output.err.find("Velmora WARN: ICP::applyTransformation() failed! Invalid transformation: "), std::string::npos);
    // A refused transformation must leave the cloud as it was, so the first coordinate is still 1
    // and not NaN.
    EXPECT_EQ(cloud.features(0, 0), 1.0f);

    // A reference whose normals went bad turns the estimate into NaN.
    const TwoViews views = cornerViews(util::SE3());
    // This is a copy that can be modified, taken with the key frame's own map pose so that both
    // clouds lie in map coordinates, as alignAndValidate gets no poses.
    DataPoints a = icp->keyFrameCloud(views.a, views.a.pose);
    const DataPoints b = icp->keyFrameCloud(views.b, views.b.pose);
    // Only the normals are spoiled. The positions stay finite, so points can still be matched and
    // the bad values enter through the point-to-plane estimate.
    a.normals.setConstant(std::numeric_limits<float>::quiet_NaN());
    util::SE3 bToA;
    output = velmora_test::captureOutput([&] { applied = icp->alignAndValidate(a, b, 0.0f, 0.0f, false, "compute", bToA); });
    EXPECT_FALSE(applied);
    // The word "compute" in the message is the label handed to alignAndValidate above, so changing
    // that argument changes the text expected here.
    EXPECT_NE(output.err.find("Velmora WARN: ICP compute failed. PM::ICP invalid transformation: "), std::string::npos)
        << output.err;
}

TEST(ICP, EstimateBeyondTheBoundsFailsSilently) {
    odometry::Parameters parameters;
    // Undoing the 5 cm map error needs a correction five times this bound of 1 cm, so a good
    // estimate is the very thing that gets refused.
    parameters.slam.icpMaxTranslation = 0.01f;
    const TwoViews views = cornerViews(
        poseFrom(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.05, 0.0, 0.0)));
    auto icp = slam::ICP::create(parameters, nullptr);
    bool success = true;
    const auto output = velmora_test::captureOutput([&] { success = icp->compute(views.a, views.b, {}, 0.0f, 0.0f, false).success; });
    EXPECT_FALSE(success);
    // The comparison covers the whole error output, so an unrelated message written during the
    // call would fail the test as well.
    EXPECT_EQ(output.err, "");
}

} // namespace

} // namespace test_icp
