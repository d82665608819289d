// The map optimizer's judgement of residuals after a problem is built:
// reprojection and landmark outliers, pose-graph consistency, records whose
// observation is gone, and its construction (back end, warning).

#include "slam/optimization/map_optimizer.hpp"

#include "codegen/parameters.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace test_map_optimizer {

namespace {

// Noise level in normalized image units that the tests assume for one measurement. An offset of
// sqrt(2c) * NOISE whitens to sqrt(2c), which gives the cost c = ½|r|² chosen in a case table. The
// expectations hold only while the default parameters lead to this same value.
constexpr double NOISE = 0.012;
// Also the length that turns an inverse depth error into normalized image units in the depth cases
// below.
constexpr double BASELINE = 0.1;

// Takes the squared norm, not the norm, and leaves out the factor ½, which the caller applies. The
// branches meet at squaredNorm = scale²: both give scale². With scale 2, a squared norm of 10
// becomes 4 * 3.162 - 4 = 8.65.
double huber(double squaredNorm, double scale) {
    return squaredNorm <= scale * scale ? squaredNorm : 2 * scale * std::sqrt(squaredNorm) - scale * scale;
}

// Nothing but the terms a test adds: no odometry priors, no gravity prior.
odometry::Parameters bareParameters() {
    odometry::Parameters parameters;
    // The tests compare the optimizer's total with a cost worked out by hand, so any prior left in
    // the problem would add to the sum.
    parameters.slam.gravityPriorStd = 0;
    return parameters;
}

// A stereo pair of normalized cameras, one key frame at the origin and one
// map point 4 m ahead of it.
std::unique_ptr<slam::Map> makeOnePointMap() {
    auto map = slam::Map::create();
    for (int c = 0; c < 2; ++c) map->addCamera(c).model = slam::Camera::Model::create(0, nullptr, 0);
    // The point therefore lies at x = -0.1 in camera 1, while camera 0 sees it at (0, 0) in the
    // image.
    map->getCamera(1).keyFrameToCamera.t = Eigen::Vector3d(-BASELINE, 0, 0);
    map->addKeyFrame(0);
    map->addMapPoint(0).position = Eigen::Vector3d(0, 0, 4);
    return map;
}

// The costs lie on both sides of the limit: without depth 5.0 gives 10 / 2 = 5 and 3.9 gives 3.9;
// with depth 5.0 gives 10 / 3 = 3.33 and 6.1 gives 12.2 / 3 = 4.07. Cost 5.0 changes its verdict
// with the dimension alone.
struct ReprojectionCase {
    bool useDepth;
    // ½|r|² of the whitened residual.
    double cost;
    bool outlier;
};

TEST(MapOptimizerVisits, ReprojectionOutliersPerResidualDimension) {
    // Threshold 2: an outlier has 2c / d > 4, d = 2 without depth, 3 with.
    for (const ReprojectionCase &c : {ReprojectionCase{false, 5.0, true}, ReprojectionCase{true, 5.0, false},
             ReprojectionCase{false, 3.9, false}, ReprojectionCase{true, 6.1, true}}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.useDepth << " cost " << c.cost);
        auto map = makeOnePointMap();
        slam::KeyFrameObservation &observation = map->addObservation(0, 0);
        const double error = std::sqrt(2 * c.cost) * NOISE;
        if (c.useDepth) {
            // On the ray; the inverse depth is off by the whole error, weighed
            // by the baseline.
            observation.keyPoints.push_back({0, 0.0f, 0.0f});
            observation.useDepth = true;
            // The true inverse depth is 1 / 4 = 0.25. For cost 6.1 the error is 3.493 * 0.012 =
            // 0.0419, so the inverse depth becomes 0.669 and the depth about 1.49 m.
            observation.depth = float(1 / (0.25 + error / BASELINE));
        } else {
            observation.keyPoints.push_back({0, float(error), 0.0f});
        }
        const odometry::Parameters parameters = bareParameters();
        auto optimizer = slam::MapOptimizer::create(parameters, 0);
        // This call builds the problem that the visit below judges, so it has to come first.
        const double total = optimizer->computeInformation(*map, nullptr, nullptr, nullptr, nullptr, nullptr);
        // The total has the robust loss applied, while the cost in the table is the raw one before
        // it. The tolerance leaves room for the measurements being stored as float.
        EXPECT_NEAR(total, 0.5 * huber(2 * c.cost, parameters.slam.huberLossScale), 1e-4);

        std::vector<bool> reported;
        optimizer->visitReprojectionResiduals(*map, [&](int k, int m, int camera, bool outlier) {
            EXPECT_EQ(k, 0);
            EXPECT_EQ(m, 0);
            EXPECT_EQ(camera, 0);
            reported.push_back(outlier);
        });
        // Comparing whole vectors also checks that the callback ran exactly once.
        EXPECT_EQ(reported, std::vector<bool>{c.outlier});

        // Once the observation is gone its record is not reported.
        map->addKeyFrame(1);
        // The map point stays observed from key frame 1, so only the pair (0, 0) disappears. This
        // new observation came after the problem was built and must not be reported either.
        map->addObservation(1, 0).keyPoints.push_back({0, 0.0f, 0.0f});
        map->removeObservation(0, 0);
        reported.clear();
        optimizer->visitReprojectionResiduals(*map, [&](int, int, int, bool outlier) { reported.push_back(outlier); });
        EXPECT_TRUE(reported.empty());
    }
}

// With two dimensions per corner, 2c / d is simply c, so the limit is a cost of 4 for a single
// corner. The first case sums to 7.4 and still passes, which shows that corners are judged one by
// one. One bad corner marks the whole landmark, which is reported once.
TEST(MapOptimizerVisits, LandmarkOutlierWhenOneCornerCostExceedsTheSquaredThreshold) {
    struct Case {
        std::vector<double> cornerCosts;
        bool outlier;
    };
    for (const Case &c : {Case{{1.0, 3.9, 2.0, 0.5}, false}, Case{{1.0, 4.1, 2.0, 0.5}, true}}) {
        auto map = makeOnePointMap();
        slam::Landmark &landmark = map->addLandmark(7);
        slam::LandmarkObservation &observation = map->addLandmarkObservation(0, 7);
        observation.cameraId = 0;
        for (std::size_t i = 0; i < c.cornerCosts.size(); ++i) {
            // Bit 0 of i picks the side in x and bit 1 the side in y, giving the four corners of a
            // 0.2 m square 3 m ahead.
            const Eigen::Vector3d corner((i % 2 ? 0.1 : -0.1), (i / 2 ? 0.1 : -0.1), 3.0);
            landmark.points.push_back(corner);
            const double error = std::sqrt(2 * c.cornerCosts[i]) * NOISE;
            // Dividing by the depth of 3 projects the corner, and the error is put on x alone so
            // that each corner gets exactly its listed cost.
            observation.corners.emplace_back(float(corner.x() / 3.0 + error), float(corner.y() / 3.0));
        }
        odometry::Parameters parameters = bareParameters();
        parameters.slam.useLandmarks = true;
        parameters.slam.useVioAbsolutePrior = false;
        auto optimizer = slam::MapOptimizer::create(parameters, 0);
        optimizer->computeInformation(*map, nullptr, nullptr, nullptr, nullptr, nullptr);
        std::vector<bool> reported;
        optimizer->visitLandmarkResiduals(*map, [&](int k, int id, bool outlier) {
            EXPECT_EQ(k, 0);
            EXPECT_EQ(id, 7);
            reported.push_back(outlier);
        });
        EXPECT_EQ(reported, std::vector<bool>{c.outlier});
    }
}

TEST(MapOptimizerVisits, PoseGraphResidualAtTheThresholdIsConsistent) {
    // Position covariance 0.0625 I over the position scale 0.25 squared: the
    // identity, so a 0.5 m error gives 2c = 0.25 exactly.
    struct Case {
        float threshold;
        // The opposite sense of the flag in the other two visits: true means the link is accepted.
        bool consistent;
    };
    // 0.25 is exact in float, so the first case sits right on the limit and requires an inclusive
    // comparison. The second lies just below it.
    for (const Case &c : {Case{0.25f, true}, Case{0.2499f, false}}) {
        auto map = makeOnePointMap();
        map->addKeyFrame(1).pose.t = Eigen::Vector3d(0.5, 0, 0);
        map->setPreviousKeyFrame(1, 0);
        slam::KeyFrameLink &link = map->getOrAddKeyFrameLink(0, 1);
        link.type = 1;
        // The key frames are 0.5 m apart and the link claims 1 m in the same direction, which
        // leaves the 0.5 m error.
        link.pose.t = Eigen::Vector3d(-1.0, 0, 0);
        Eigen::Map<Eigen::Matrix3f>(link.uncertainty.data()) = Eigen::Matrix3f::Identity() * 1e-4f;
        // The position block follows the nine floats of the first block. That first block adds
        // nothing to the expected total: ½ * 0.5² = 0.125 comes from position alone.
        Eigen::Map<Eigen::Matrix3f>(link.uncertainty.data() + 9) = Eigen::Matrix3f::Identity() * 0.0625f;
        odometry::Parameters parameters = bareParameters();
        parameters.slam.poseGraphOutlierThreshold = c.threshold;
        auto optimizer = slam::MapOptimizer::create(parameters, 0);
        EXPECT_DOUBLE_EQ(optimizer->computeInformation(*map, nullptr, nullptr, nullptr, nullptr, nullptr), 0.125);
        std::vector<bool> reported;
        optimizer->visitPoseGraphResiduals(*map, [&](int from, int to, bool consistent) {
            EXPECT_EQ(from, 0);
            EXPECT_EQ(to, 1);
            reported.push_back(consistent);
        });
        EXPECT_EQ(reported, std::vector<bool>{c.consistent});
    }
}

TEST(MapOptimizerVisits, NothingIsReportedBeforeAProblemIsBuilt) {
    auto map = makeOnePointMap();
    // An observation with a clear error is in the map, but computeInformation is never called, so
    // the visits have no records to go through.
    map->addObservation(0, 0).keyPoints.push_back({0, 0.1f, 0.0f});
    const odometry::Parameters parameters;
    auto optimizer = slam::MapOptimizer::create(parameters, 0);
    int calls = 0;
    optimizer->visitReprojectionResiduals(*map, [&](int, int, int, bool) { ++calls; });
    optimizer->visitPoseGraphResiduals(*map, [&](int, int, bool) { ++calls; });
    optimizer->visitLandmarkResiduals(*map, [&](int, int, bool) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(MapOptimizerConstruction, WarnsOncePerOptimizerWhenTheOdometryPriorIsLeftOut) {
    struct Case {
        bool absolutePosePrior;
        bool landmarks;
        bool warns;
    };
    // Either option alone is enough to trigger the warning, and its text names both whichever one
    // is set.
    for (const Case &c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
        odometry::Parameters parameters;
        parameters.slam.useAbsolutePosePrior = c.absolutePosePrior;
        parameters.slam.useLandmarks = c.landmarks;
        auto map = makeOnePointMap();
        const auto captured = velmora_test::captureOutput([&] {
            auto optimizer = slam::MapOptimizer::create(parameters, 0);
            optimizer->computeInformation(*map, nullptr, nullptr, nullptr, nullptr, nullptr);
            // The second run on the same optimizer must stay silent. The exact comparison below
            // would fail on a repeated warning, or on any other text in the error output.
            optimizer->computeInformation(*map, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
        const std::string warning =
            "Velmora WARN: Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks\n";
        EXPECT_EQ(captured.err, c.warns ? warning : std::string());
    }
}

TEST(MapOptimizerConstruction, OptimizesInPlace) {
    auto map = makeOnePointMap();
    map->addKeyFrame(1).pose.t = Eigen::Vector3d(0.5, 0, 0);
    // Seen from both key frames at its true place; start it 20 cm off.
    map->addObservation(0, 0).keyPoints.push_back({0, 0.0f, 0.0f});
    // Key frame 1 is 0.5 m to the side, so the point projects to (0 - 0.5) / 4 = -0.125.
    map->addObservation(1, 0).keyPoints.push_back({0, -0.125f, 0.0f});
    map->getMapPoint(0, false).position = Eigen::Vector3d(0.1, -0.1, 4.1);
    slam::MapSlice slice;
    slice.entries = {{slam::MapSlice::Entry::CAMERA, 0}, {slam::MapSlice::Entry::CAMERA, 1},
        {slam::MapSlice::Entry::KEY_FRAME, 0}, {slam::MapSlice::Entry::KEY_FRAME, 1}, {slam::MapSlice::Entry::MAP_POINT, 0}};
    for (const auto &entry : slice.entries) {
        // Cameras and key frames are held fixed, so the point is the only unknown. Both
        // measurements are exact, so the minimum is at (0, 0, 4) with zero residual, which is why
        // the tolerance can be tight.
        if (entry.kind != slam::MapSlice::Entry::MAP_POINT) slice.constantEntries.insert(entry);
    }
    const odometry::Parameters parameters = bareParameters();
    auto optimizer = slam::MapOptimizer::create(parameters, 0);
    // Kind 0 leaves the choice to the parameters, which by default lead to Ceres.
    EXPECT_EQ(optimizer->getBackend(), slam::MapOptimizer::CERES_BACKEND);
    EXPECT_EQ(optimizer->optimize(*map, &slice), 0);
    EXPECT_LT((map->getMapPoint(0, false).position - Eigen::Vector3d(0, 0, 4)).norm(), 1e-6);
}

TEST(MapOptimizerConstructionDeathTest, TheAlternativeBackEndIsNotBuilt) {
    // In this style the child process starts the test binary anew and runs this test from its
    // beginning, instead of continuing from a bare fork, which is unreliable once threads exist.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    odometry::Parameters parameters;
    parameters.slam.useAlternativeOptimizer = true;
    // Asked for by kind, Ceres still serves.
    EXPECT_EQ(slam::MapOptimizer::create(parameters, slam::MapOptimizer::CERES_BACKEND)->getBackend(),
        slam::MapOptimizer::CERES_BACKEND);
    // With kind 0 the parameter decides, and creation itself must end the process. The pattern is
    // matched against the child's error output.
    EXPECT_DEATH(slam::MapOptimizer::create(parameters, 0), "Velmora ERROR: built without support 2");
}

} // namespace

} // namespace test_map_optimizer
