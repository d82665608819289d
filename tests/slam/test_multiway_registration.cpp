// Multi-way registration on maps built by hand: which segments it cuts and
// aligns (counted from the statistics of its own ICP), the links it adds and
// what the optimisation does with them; a pair without an odometry link to
// take the uncertainty from; segment clouds merged afresh when a segment
// grows; and a drifted circuit of the rendered room, seen by a depth camera,
// tightened against the truth.

#include "slam/pipeline/multiway_registration.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/support/icp_scenes.hpp"
#include "slam/support/loop_circuit.hpp"
#include "support/log_capture.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace test_multiway_registration {

namespace {

using velmora_test::poseFrom;

constexpr double kDegree = M_PI / 180.0;

// Key frames 1..n, each linked to the one before by the relative pose of
// their map poses.
void addKeyFrame(slam::Map &map, int id, const util::SE3 &pose, std::shared_ptr<util::PointCloud> cloud,
    const slam::LinkUncertainty &uncertainty) {
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = 0.5 * id;
    keyFrame.pose = pose;
    keyFrame.vioPose = pose;
    keyFrame.pointCloud = std::move(cloud);
    if (id == 1) return;
    map.setPreviousKeyFrame(id, id - 1);
    slam::KeyFrameLink &link = map.getOrAddKeyFrameLink(id - 1, id);
    link.type = slam::RELATIVE_POSE_LINK;
    link.pose = pose.inverse() * map.getKeyFrame(id - 1, false).pose;
    link.uncertainty = uncertainty;
}

slam::LinkUncertainty stepUncertainty() {
    // 1 cm and about 0.1 degree per step.
    slam::LinkUncertainty uncertainty = {};
    for (int i = 0; i < 3; ++i) {
        uncertainty[static_cast<std::size_t>(4 * i)] = 1e-5f;
        uncertainty[static_cast<std::size_t>(9 + 4 * i)] = 1e-4f;
    }
    return uncertainty;
}

// The room corner seen by key frames 1..n along a short arc; from key frame
// `offFrom` on the map poses (and so the link into it) are off by `error`
// in map coordinates. Key frames with ids in `bare` have no cloud.
struct CornerMap {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::vector<util::SE3> truth;
};

util::SE3 cornerPose(int id) {
    return poseFrom(Eigen::Vector3d(0.1, -0.2, 2.4 + 0.004 * id), Eigen::Vector3d(2.6 + 0.01 * id, 2.4 - 0.008 * id, 1.7));
}

void addCornerKeyFrames(CornerMap &m, int from, int to, const util::SE3 &error, int offFrom, const std::set<int> &bare) {
    velmora_test::SampleOptions options;
    options.spacing = 0.08;
    for (int id = from; id <= to; ++id) {
        const util::SE3 truth = cornerPose(id);
        m.truth.resize(static_cast<std::size_t>(id) + 1);
        m.truth[static_cast<std::size_t>(id)] = truth;
        options.seed = static_cast<std::uint32_t>(id);
        std::shared_ptr<util::PointCloud> cloud;
        if (!bare.count(id)) cloud = std::make_shared<util::PointCloud>(velmora_test::samplePatches(velmora_test::roomCorner(), truth, options));
        addKeyFrame(*m.map, id, id >= offFrom ? error * truth : truth, cloud, stepUncertainty());
    }
}

const util::SE3 kSegmentError = poseFrom(Eigen::Vector3d(0, 0, 1.0 * kDegree), Eigen::Vector3d(0.04, -0.03, 0.0));

// A cloud whose mean is exactly its key frame's origin: a grid of dyadic
// coordinates and its point reflection (every sum exact in float and
// double).
std::shared_ptr<util::PointCloud> symmetricCloud() {
    auto cloud = std::make_shared<util::PointCloud>();
    for (int i = 1; i <= 8; ++i) {
        for (int j = 1; j <= 8; ++j) {
            const Eigen::Vector3f p(0.25f * float(i), 0.25f * float(j), 0.25f);
            for (const float sign : {1.0f, -1.0f}) {
                cloud->positions.push_back(sign * p);
                cloud->normals.emplace_back(0.0f, 0.0f, sign);
            }
        }
    }
    return cloud;
}

// 30 key frames at the identity orientation, 0.25 m apart along y; only the
// first of segments 0 and 2 carry (symmetric) clouds, the second one placed
// `x` metres along x from the first.
std::unique_ptr<slam::Map> centroidMap(double x) {
    auto map = slam::Map::create();
    for (int id = 1; id <= 30; ++id) {
        const Eigen::Vector3d position = id == 21 ? Eigen::Vector3d(x, 0.0, 0.0) : Eigen::Vector3d(0.0, 0.25 * (id - 1), 0.0);
        addKeyFrame(*map, id, util::SE3(position, Eigen::Quaterniond::Identity()),
            id == 1 || id == 21 ? symmetricCloud() : nullptr, stepUncertainty());
    }
    return map;
}

struct RunOutcome {
    bool changed = false;
    int alignments = -1;
    std::string warnings;
};

// Runs a fresh registration once over the map; the alignments its ICP ran
// come from the statistics it writes when destroyed.
RunOutcome runOnce(slam::Map &map, odometry::Parameters parameters) {
    parameters.slam.icpDumpStats = true;
    RunOutcome outcome;
    const auto output = velmora_test::captureOutput([&] {
        auto registration = slam::MultiwayRegistration::create(parameters);
        outcome.changed = registration->run(map);
    });
    outcome.warnings = output.err;
    const std::string marker = "ICP statistics: ";
    const std::size_t at = output.err.find(marker);
    if (at != std::string::npos) outcome.alignments = std::stoi(output.err.substr(at + marker.size()));
    return outcome;
}

// (from, to) of every loop-closure link.
std::set<std::pair<int, int>> loopClosureLinks(const slam::Map &map) {
    std::set<std::pair<int, int>> links;
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        for (const auto &[other, link] : map.getLoopClosureLinks(id)) links.emplace(id, other);
    }
    return links;
}

TEST(MultiwayRegistration, SegmentsAndPairs) {
    enum Scene { CORNER, CENTROIDS };
    struct Case {
        const char *name;
        Scene scene;
        int keyFrames;
        double centroidDistance;
        std::set<int> bare;
        bool changed;
        int alignments;
        std::set<std::pair<int, int>> links;
    };
    std::set<int> segmentOneBare;
    for (int id = 11; id <= 20; ++id) segmentOneBare.insert(id);
    const Case cases[] = {
        {"19 key frames: one segment", CORNER, 19, 0, {}, false, 0, {}},
        {"20 key frames: two neighbours", CORNER, 20, 0, {}, false, 0, {}},
        {"30 key frames: segments 0 and 2", CORNER, 30, 0, {}, true, 1, {{21, 1}}},
        {"a segment without clouds", CORNER, 40, 0, segmentOneBare, true, 2, {{21, 1}, {31, 1}}},
        {"centroids 3.0 m apart", CENTROIDS, 30, 3.0, {}, false, 1, {}},
        {"centroids 3.01 m apart", CENTROIDS, 30, 3.01, {}, false, 0, {}},
    };
    const odometry::Parameters parameters;
    for (const Case &c : cases) {
        std::unique_ptr<slam::Map> map;
        CornerMap corner;
        if (c.scene == CORNER) {
            addCornerKeyFrames(corner, 1, c.keyFrames, kSegmentError, 21, c.bare);
            map = std::move(corner.map);
        } else {
            map = centroidMap(c.centroidDistance);
        }
        const util::SE3 firstBefore = map->getKeyFrame(1, false).pose;
        const RunOutcome outcome = runOnce(*map, parameters);
        EXPECT_EQ(outcome.changed, c.changed) << c.name;
        EXPECT_EQ(outcome.alignments, c.alignments) << c.name << ": " << outcome.warnings;
        EXPECT_EQ(loopClosureLinks(*map), c.links) << c.name;
        if (c.scene != CORNER || !c.changed) continue;
        // Without absolute priors the first key frame is held; the later
        // segments come back towards the truth.
        const util::SE3 &first = map->getKeyFrame(1, false).pose;
        EXPECT_LT((first.t - firstBefore.t).norm(), 1e-12) << c.name;
        EXPECT_LT(first.q.angularDistance(firstBefore.q), 1e-12) << c.name;
        const double before = ((kSegmentError * corner.truth[21]).t - corner.truth[21].t).norm();
        const double after = (map->getKeyFrame(21, false).pose.t - corner.truth[21].t).norm();
        EXPECT_LT(after, 0.5 * before) << c.name << ": " << before << " -> " << after;
    }
}

TEST(MultiwayRegistration, PairWithoutUncertaintyIsSkippedWithAWarning) {
    CornerMap corner;
    addCornerKeyFrames(corner, 1, 40, kSegmentError, 21, {});
    // Neither segment 0's first key frame (the map's first) nor segment 2's
    // has an odometry link leading to it.
    corner.map->removeKeyFrameLink(20, 21);
    const RunOutcome outcome = runOnce(*corner.map, odometry::Parameters());
    EXPECT_TRUE(outcome.changed);
    const std::string warning = "Velmora WARN: no multiway uncertainty available";
    const std::size_t at = outcome.warnings.find(warning);
    EXPECT_NE(at, std::string::npos) << outcome.warnings;
    EXPECT_EQ(outcome.warnings.find(warning, at + 1), std::string::npos) << "warned more than once";
    // (0, 2) is skipped; (0, 3) and (1, 3) are aligned.
    EXPECT_EQ(outcome.alignments, 2);
    EXPECT_EQ(loopClosureLinks(*corner.map), (std::set<std::pair<int, int>>{{31, 1}, {31, 11}}));
}

// A registration run again after the last segment grew aligns the grown
// segment, as a new registration does.
TEST(MultiwayRegistration, SegmentCloudsAreMergedAfreshOnEveryRun) {
    const odometry::Parameters parameters;
    // Both maps alike: 30 key frames, a first run, 9 more key frames.
    auto grownMap = [&](slam::MultiwayRegistration &first, util::SE3 &firstLink) {
        CornerMap corner;
        addCornerKeyFrames(corner, 1, 30, kSegmentError, 21, {});
        EXPECT_TRUE(first.run(*corner.map));
        firstLink = corner.map->getLoopClosureLink(21, 1).pose;
        addCornerKeyFrames(corner, 31, 39, kSegmentError, 21, {});
        return std::move(corner.map);
    };
    auto reused = slam::MultiwayRegistration::create(parameters);
    util::SE3 firstLink;
    std::unique_ptr<slam::Map> again = grownMap(*reused, firstLink);
    ASSERT_TRUE(reused->run(*again));

    auto earlier = slam::MultiwayRegistration::create(parameters);
    util::SE3 unused;
    std::unique_ptr<slam::Map> fresh = grownMap(*earlier, unused);
    ASSERT_TRUE(slam::MultiwayRegistration::create(parameters)->run(*fresh));

    const util::SE3 &link = again->getLoopClosureLink(21, 1).pose;
    EXPECT_TRUE(link.t == fresh->getLoopClosureLink(21, 1).pose.t);
    // The grown segment gives another alignment than the first run's.
    EXPECT_FALSE(link.t == firstLink.t);
    for (const auto &[id, keyFrame] : again->keyFrames()) {
        EXPECT_TRUE(keyFrame.pose.t == fresh->getKeyFrame(id, false).pose.t) << "key frame " << id;
    }
}

// The rendered circuit with a depth camera: odometry that drifts by 1 % of
// the distance travelled; the registration at the end of the run must at
// least halve the largest key-frame position error against the truth.
TEST(MultiwayRegistration, TightensADriftedCircuit) {
    velmora_test::DriftingOdometry odometry(0.01, 0.0);
    const Eigen::Matrix<double, 3, 6> step = velmora_test::circuitStepUncertainty();
    slam::LinkUncertainty uncertainty;
    for (std::size_t i = 0; i < uncertainty.size(); ++i) uncertainty[i] = static_cast<float>(step.data()[i]);
    auto map = slam::Map::create();
    std::vector<Eigen::Vector3d> truth;
    const int count = static_cast<int>(velmora_test::circuitKeyFrameCount());
    for (int k = 0; k < count; ++k) {
        velmora_test::CircuitDepthView view = velmora_test::circuitDepthView(k);
        truth.push_back(view.trueCameraToWorld.topRightCorner<3, 1>());
        addKeyFrame(*map, k + 1, util::SE3::fromMatrix(odometry.next(view.trueCameraToWorld)),
            std::make_shared<util::PointCloud>(std::move(view.cloud)), uncertainty);
    }
    const auto largestError = [&] {
        double largest = 0;
        for (const auto &[id, keyFrame] : map->keyFrames()) {
            largest = std::max(largest, (keyFrame.pose.t - truth[static_cast<std::size_t>(id - 1)]).norm());
        }
        return largest;
    };
    const double before = largestError();
    const odometry::Parameters parameters;
    ASSERT_TRUE(slam::MultiwayRegistration::create(parameters)->run(*map));
    const double after = largestError();
    std::printf("largest key-frame position error %.4f m -> %.4f m; %zu links\n", before, after,
        loopClosureLinks(*map).size());
    EXPECT_GT(before, 0.1);
    EXPECT_LE(after, 0.5 * before);
}

} // namespace

} // namespace test_multiway_registration
