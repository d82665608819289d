// The SLAM pipeline's three ICP operations on maps built by hand: the link
// of a new key frame to its predecessor and a loop closure's proposed pose
// refined on rendered depth clouds against the true poses, the clouds each
// operation takes (a key frame whose cloud is moved changes the result
// exactly when it is among them), and the gates of proximity detection.

#include "slam/pipeline/icp.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/support/icp_scenes.hpp"
#include "slam/support/loop_circuit.hpp"
#include "support/log_capture.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_icp_refinement {

namespace {

using velmora_test::poseFrom;

constexpr double kDegree = M_PI / 180.0;

// A map of key frames linked in id order by their relative poses.
struct ChainMap {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::create();

    // Linked: the key frame id - 1 is its previous one, with a link.
    slam::KeyFrame &add(int id, double time, const util::SE3 &pose, const util::PointCloud *cloud, bool linked) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = time;
        keyFrame.pose = pose;
        keyFrame.vioPose = pose;
        if (cloud) keyFrame.pointCloud = std::make_shared<util::PointCloud>(*cloud);
        if (linked) {
            map->setPreviousKeyFrame(id, id - 1);
            slam::KeyFrameLink &link = map->getOrAddKeyFrameLink(id - 1, id);
            link.type = slam::RELATIVE_POSE_LINK;
            link.pose = pose.inverse() * map->getKeyFrame(id - 1, false).pose;
            for (std::size_t i = 0; i < link.uncertainty.size(); ++i) link.uncertainty[i] = 1e-4f * float(i + 1);
        }
        return keyFrame;
    }
    slam::KeyFrame &at(int id) { return map->getKeyFrame(id, false); }
    // The key frame's cloud replaced by a copy moved by a few centimetres:
    // a result that reads it changes.
    void moveCloud(int id) {
        auto moved = std::make_shared<util::PointCloud>(*at(id).pointCloud);
        for (Eigen::Vector3f &p : moved->positions) p += Eigen::Vector3f(0.04f, -0.02f, 0.01f);
        at(id).pointCloud = moved;
    }
};

double angleBetween(const util::SE3 &a, const util::SE3 &b) { return a.q.angularDistance(b.q); }

bool samePose(const util::SE3 &a, const util::SE3 &b) { return a.t == b.t && a.q.coeffs() == b.q.coeffs(); }

// Alignments an ICP object ran, from the statistics it writes when it is
// destroyed (icpDumpStats).
int alignmentsRun(const std::function<void(slam::ICP &)> &use, odometry::Parameters parameters) {
    parameters.slam.icpDumpStats = true;
    const auto output = velmora_test::captureOutput([&] {
        auto search = slam::MapSearch::create();
        auto icp = slam::ICP::create(parameters, search.get());
        use(*icp);
    });
    const std::string marker = "ICP statistics: ";
    const std::size_t at = output.err.find(marker);
    if (at == std::string::npos) return -1;
    return std::stoi(output.err.substr(at + marker.size()));
}

// ---- The link to the previous key frame.

// Twelve key frames of the rendered circuit (0.4 s, 0.2 m apart) seen by a
// depth camera; the last (B, id 12) is the new one, A (11) the one before.
constexpr int kVioKeyFrames = 12;
constexpr int kFirstVioCircuitKeyFrame = 20;

struct View {
    double time = 0;
    util::SE3 pose;
    util::PointCloud cloud;
};

const std::vector<View> &circuitViews() {
    static const std::vector<View> views = [] {
        std::vector<View> out;
        for (int i = 0; i < kVioKeyFrames; ++i) {
            velmora_test::CircuitDepthView view = velmora_test::circuitDepthView(kFirstVioCircuitKeyFrame + i);
            out.push_back({view.time, util::SE3::fromMatrix(view.trueCameraToWorld), std::move(view.cloud)});
        }
        return out;
    }();
    return views;
}

// Every key frame at its true pose; B and its link carry the odometry's
// error, applied in map coordinates.
ChainMap vioChain(const util::SE3 &error) {
    ChainMap chain;
    const auto &views = circuitViews();
    for (int i = 0; i < kVioKeyFrames; ++i) {
        const bool last = i + 1 == kVioKeyFrames;
        chain.add(i + 1, views[i].time, last ? error * views[i].pose : views[i].pose, &views[i].cloud, i > 0);
    }
    return chain;
}

TEST(IcpRefinement, VioLinkRecoversTheTruePose) {
    struct Case {
        const char *name;
        Eigen::Vector3d rotation;
        Eigen::Vector3d translation;
        bool fourDof;
    };
    // 5 cm and 2 degrees of yaw.
    const Eigen::Vector3d yaw(0, 0, 2 * kDegree);
    const Eigen::Vector3d offset(0.03, -0.04, 0.0);
    for (const Case &c : {Case{"4-DoF", yaw, offset, true}, Case{"6-DoF", yaw, offset, false}}) {
        odometry::Parameters parameters;
        parameters.slam.icpVioFourDof = c.fourDof;
        ChainMap chain = vioChain(poseFrom(c.rotation, c.translation));
        auto icp = slam::ICP::create(parameters, chain.search.get());
        const slam::KeyFrame &a = chain.at(kVioKeyFrames - 1);
        const slam::KeyFrame &b = chain.at(kVioKeyFrames);
        const slam::ICP::Result result = icp->refineVioTransform(*chain.map, a, b);
        ASSERT_TRUE(result.success) << c.name;
        const util::SE3 truth = circuitViews()[kVioKeyFrames - 2].pose.inverse() * circuitViews()[kVioKeyFrames - 1].pose;
        EXPECT_LT((result.relativePose.t - truth.t).norm(), 0.01) << c.name << " " << (result.relativePose.t - truth.t).transpose();
        EXPECT_LT(angleBetween(result.relativePose, truth), 0.3 * kDegree) << c.name;
        // The prior is the map poses' and the uncertainty the link's.
        const util::SE3 prior = a.pose.inverse() * b.pose;
        EXPECT_LT((result.priorRelativePose.t - prior.t).norm(), 1e-12) << c.name;
        EXPECT_EQ(result.uncertainty, chain.map->getKeyFrameLink(a.id, b.id).uncertainty) << c.name;
    }
}

TEST(IcpRefinement, FourDofVioLinkKeepsRollAndPitch) {
    // The error holds a roll that a yaw-and-translation estimate cannot
    // remove.
    ChainMap chain = vioChain(poseFrom(Eigen::Vector3d(0.8 * kDegree, 0, 2 * kDegree), Eigen::Vector3d(0.03, -0.04, 0)));
    const odometry::Parameters parameters;
    auto icp = slam::ICP::create(parameters, chain.search.get());
    const slam::KeyFrame &a = chain.at(kVioKeyFrames - 1);
    const slam::KeyFrame &b = chain.at(kVioKeyFrames);
    const slam::ICP::Result result = icp->refineVioTransform(*chain.map, a, b);
    ASSERT_TRUE(result.success);
    // The correction of B's pose in map coordinates turns about z only.
    const Eigen::Matrix3d correction = (a.pose * result.relativePose * b.pose.inverse()).rotationMatrix();
    EXPECT_NEAR(correction(2, 2), 1.0, 1e-9);
    EXPECT_LT(correction.row(2).head<2>().norm(), 1e-5);
    EXPECT_LT(correction.col(2).head<2>().norm(), 1e-5);
    const util::SE3 truth = circuitViews()[kVioKeyFrames - 2].pose.inverse() * circuitViews()[kVioKeyFrames - 1].pose;
    EXPECT_NEAR(angleBetween(result.relativePose, truth), 0.8 * kDegree, 0.2 * kDegree);
}

// A trail of icpVioKeyFrames = 10 takes A and at most 9 key frames before
// it, and stops at the first missing link.
TEST(IcpRefinement, VioTrailTakesNineEarlierKeyFramesUpToAMissingLink) {
    struct Case {
        const char *name;
        // Link removed before the run (its later key frame's id), 0: none.
        int cut;
        int moved;
        bool changes;
    };
    const util::SE3 error = poseFrom(Eigen::Vector3d(0, 0, 2 * kDegree), Eigen::Vector3d(0.03, -0.04, 0));
    const odometry::Parameters parameters;
    auto refine = [&](int cut, int moved) {
        ChainMap chain = vioChain(error);
        if (cut > 0) chain.map->removeKeyFrameLink(cut - 1, cut);
        if (moved > 0) chain.moveCloud(moved);
        auto icp = slam::ICP::create(parameters, chain.search.get());
        return icp->refineVioTransform(*chain.map, chain.at(kVioKeyFrames - 1), chain.at(kVioKeyFrames));
    };
    for (const Case &c : {Case{"tenth before B", 0, 1, false}, Case{"ninth before A", 0, 2, true},
             Case{"behind a missing link", 5, 4, false}, Case{"before a missing link", 5, 5, true}}) {
        const slam::ICP::Result baseline = refine(c.cut, 0);
        ASSERT_TRUE(baseline.success) << c.name;
        const slam::ICP::Result result = refine(c.cut, c.moved);
        ASSERT_TRUE(result.success) << c.name;
        EXPECT_EQ(!samePose(result.relativePose, baseline.relativePose), c.changes) << c.name;
    }
}

TEST(IcpRefinement, VioLinkWithoutAMapLinkFailsWithoutAligning) {
    ChainMap chain = vioChain(util::SE3());
    chain.map->removeKeyFrameLink(kVioKeyFrames - 1, kVioKeyFrames);
    slam::ICP::Result result;
    result.success = true;
    const int alignments = alignmentsRun(
        [&](slam::ICP &icp) { result = icp.refineVioTransform(*chain.map, chain.at(kVioKeyFrames - 1), chain.at(kVioKeyFrames)); },
        odometry::Parameters());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(alignments, 0);
    EXPECT_EQ(result.uncertainty, slam::LinkUncertainty{});
}

// ---- Loop closures, on the rendered circuit: the newest key frame of the
// second lap against the nearest key frame of the first.

struct CircuitLoop {
    ChainMap chain;
    int a = 0;
    int b = 0;
    util::SE3 trueA;
    util::SE3 trueB;
};

constexpr int kLastCircuitKeyFrame = 80;

// The first lap's key frames around the one nearest to the last key frame
// (ids = circuit index + 1, a chain from 6 before it to 6 after it), then
// the last key frame with the 10 before it as a chain of its own. Map poses
// are the truth; B's may be replaced by the caller.
CircuitLoop circuitLoop() {
    CircuitLoop loop;
    const Eigen::Matrix4d last = velmora_test::circuitDepthView(kLastCircuitKeyFrame, 16).trueCameraToWorld;
    int nearest = 0;
    double best = 1e9;
    for (int k = 6; k < 50; ++k) {
        const double d = (velmora_test::circuitDepthView(k, 64).trueCameraToWorld.topRightCorner<3, 1>() -
                          last.topRightCorner<3, 1>()).norm();
        if (d < best) {
            best = d;
            nearest = k;
        }
    }
    const auto add = [&](int k, bool linked) {
        const velmora_test::CircuitDepthView view = velmora_test::circuitDepthView(k);
        loop.chain.add(k + 1, view.time, util::SE3::fromMatrix(view.trueCameraToWorld), &view.cloud, linked);
    };
    for (int k = nearest - 6; k <= nearest + 6; ++k) add(k, k > nearest - 6);
    for (int k = kLastCircuitKeyFrame - 10; k <= kLastCircuitKeyFrame; ++k) add(k, k > kLastCircuitKeyFrame - 10);
    loop.a = nearest + 1;
    loop.b = kLastCircuitKeyFrame + 1;
    loop.trueA = loop.chain.at(loop.a).pose;
    loop.trueB = loop.chain.at(loop.b).pose;
    return loop;
}

// Off by 10 cm and 3 degrees.
const util::SE3 kProposalError =
    poseFrom(Eigen::Vector3d(0.5, -0.4, 2.0).normalized() * 3 * kDegree, Eigen::Vector3d(0.06, 0.08, 0.0));

TEST(IcpRefinement, LoopClosureRefinesTheProposedPose) {
    CircuitLoop loop = circuitLoop();
    const odometry::Parameters parameters;
    auto icp = slam::ICP::create(parameters, loop.chain.search.get());
    const util::SE3 proposed = kProposalError * loop.trueB;
    const slam::ICP::Result result =
        icp->refineLoopClosureTransform(*loop.chain.map, loop.chain.at(loop.a), loop.chain.at(loop.b), proposed);
    ASSERT_TRUE(result.success);
    const util::SE3 truth = loop.trueA.inverse() * loop.trueB;
    EXPECT_LT((result.relativePose.t - truth.t).norm(), 0.01) << (result.relativePose.t - truth.t).transpose();
    EXPECT_LT(angleBetween(result.relativePose, truth), 0.3 * kDegree) << angleBetween(result.relativePose, truth) / kDegree;
}

// icpLoopClosureKeyFrames = 10: A with 5 key frames on each side, B with
// the 9 before it.
TEST(IcpRefinement, LoopClosureTakesFiveKeyFramesOnEachSide) {
    struct Case {
        const char *name;
        // Offset from A (or from B) of the key frame whose cloud moves.
        bool fromB;
        int offset;
        bool changes;
    };
    const odometry::Parameters parameters;
    CircuitLoop loop = circuitLoop();
    const util::SE3 proposed = kProposalError * loop.trueB;
    auto refine = [&](const CircuitLoop &l) {
        auto icp = slam::ICP::create(parameters, l.chain.search.get());
        return icp->refineLoopClosureTransform(*l.chain.map, l.chain.map->getKeyFrame(l.a, false),
            l.chain.map->getKeyFrame(l.b, false), proposed);
    };
    const slam::ICP::Result baseline = refine(loop);
    ASSERT_TRUE(baseline.success);
    for (const Case &c : {Case{"6 before A", false, -6, false}, Case{"5 before A", false, -5, true},
             Case{"5 after A", false, 5, true}, Case{"6 after A", false, 6, false}, Case{"9 before B", true, -9, true},
             Case{"10 before B", true, -10, false}}) {
        const int id = (c.fromB ? loop.b : loop.a) + c.offset;
        const std::shared_ptr<util::PointCloud> original = loop.chain.at(id).pointCloud;
        loop.chain.moveCloud(id);
        const slam::ICP::Result result = refine(loop);
        loop.chain.at(id).pointCloud = original;
        ASSERT_TRUE(result.success) << c.name;
        EXPECT_EQ(!samePose(result.relativePose, baseline.relativePose), c.changes) << c.name;
    }
}

// ---- Proximity detection on a room corner seen from two key frames: the
// candidate (id 1) with a chain of key frames without clouds after it, and
// B, the last of that chain.

struct ProximityMap {
    ChainMap chain;
    int candidate = 1;
    int b = 0;
};

// gap: key frames without clouds between the candidate and B.
ProximityMap proximityMap(int gap, double timeOfB) {
    const velmora_test::AlignmentScene scene = velmora_test::cornerScene(
        "proximity", poseFrom(Eigen::Vector3d(0, 0, 1.5 * kDegree), Eigen::Vector3d(0.04, 0.03, -0.02)));
    ProximityMap m;
    m.chain.add(1, 0.0, scene.trueA, &scene.cloudA, false);
    for (int i = 0; i < gap; ++i) m.chain.add(2 + i, 1.0 + i, scene.trueA, nullptr, true);
    m.b = gap + 2;
    m.chain.add(m.b, timeOfB, scene.mapError * scene.trueB, &scene.cloudB, true);
    return m;
}

// Stands for "not written".
const slam::KeyFrame kUntouched;

TEST(IcpRefinement, ProximityCandidates) {
    struct Case {
        const char *name;
        int gap;
        // Centroids placed by hand: B's at B's origin, the candidate's at
        // this distance from it along x, both key frames at the identity.
        double centroidDistance;
        float radius;
        bool bHasCloud;
        bool found;
    };
    const double aligned = -1;
    for (const Case &c : {Case{"31st before B", 30, aligned, 3.0f, true, true},
             Case{"30th before B", 29, aligned, 3.0f, true, false}, Case{"at 3.0 m", 30, 3.0, 3.0f, true, false},
             Case{"just below 3.0 m", 30, 2.999, 3.0f, true, true}, Case{"negative radius", 30, 0.0, -1.0f, true, false},
             Case{"B without a cloud", 30, aligned, 3.0f, false, false}}) {
        odometry::Parameters parameters;
        parameters.slam.icpProximityRadius = c.radius;
        ProximityMap m = proximityMap(c.gap, 100.0);
        if (c.centroidDistance >= 0) {
            m.chain.at(m.candidate).pose = util::SE3();
            m.chain.at(m.b).pose = util::SE3();
            m.chain.at(m.b).pointCloud->centroid.setZero();
            m.chain.at(m.candidate).pointCloud->centroid = Eigen::Vector3f(float(c.centroidDistance), 0, 0);
        }
        if (!c.bHasCloud) m.chain.at(m.b).pointCloud.reset();
        auto icp = slam::ICP::create(parameters, m.chain.search.get());
        const slam::KeyFrame *candidate = &kUntouched;
        const slam::ICP::Result result = icp->proximityDetection(*m.chain.map, candidate, m.chain.at(m.b));
        EXPECT_EQ(candidate, c.found ? &m.chain.at(m.candidate) : nullptr) << c.name;
        if (c.centroidDistance < 0 && c.found) {
            // The corner aligns: B's pose in the candidate's frame.
            ASSERT_TRUE(result.success) << c.name;
            const velmora_test::AlignmentScene scene = velmora_test::cornerScene("truth", util::SE3());
            const util::SE3 truth = scene.trueA.inverse() * scene.trueB;
            EXPECT_LT((result.relativePose.t - truth.t).norm(), 0.005) << c.name;
            EXPECT_LT(angleBetween(result.relativePose, truth), 0.2 * kDegree) << c.name;
        }
        if (!c.found) {
            EXPECT_FALSE(result.success) << c.name;
        }
    }
}

// After a success the next search waits icpProximityInterval (5 s) of key
// frame time; a failed alignment does not restart the wait.
TEST(IcpRefinement, ProximityIntervalCountsFromTheLastSuccess) {
    struct Step {
        const char *name;
        double time;
        // B moved 1 m in map coordinates: found, but the alignment fails.
        bool misplaced;
        bool searched;
        bool success;
    };
    const Step steps[] = {
        {"first", 100.0, false, true, true},
        {"4.9 s later", 104.9, false, false, false},
        {"5.0 s later", 105.0, true, true, false},
        {"6.0 s later", 106.0, false, true, true},
        {"4.9 s after that", 110.9, false, false, false},
    };
    const odometry::Parameters parameters;
    ProximityMap m = proximityMap(30, 0.0);
    auto icp = slam::ICP::create(parameters, m.chain.search.get());
    const util::SE3 placed = m.chain.at(m.b).pose;
    for (const Step &step : steps) {
        slam::KeyFrame &b = m.chain.at(m.b);
        b.time = step.time;
        b.pose = step.misplaced ? poseFrom(Eigen::Vector3d::Zero(), Eigen::Vector3d(1.0, 0, 0)) * placed : placed;
        const slam::KeyFrame *candidate = &kUntouched;
        const slam::ICP::Result result = icp->proximityDetection(*m.chain.map, candidate, b);
        EXPECT_EQ(candidate != &kUntouched, step.searched) << step.name;
        if (step.searched) {
            EXPECT_EQ(candidate, &m.chain.at(m.candidate)) << step.name;
        }
        EXPECT_EQ(result.success, step.success) << step.name;
    }
}

} // namespace

} // namespace test_icp_refinement
