// The coasting analysis of the consistency tool (support/coasting.hpp) on
// the flight clip: outputs made from the truth itself, disturbed in known
// ways, must come back as the growth figures those disturbances imply.

#include "support/coasting.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <string>
#include <vector>

namespace test_coasting_analysis {

namespace {

using velmora_test::CoastingStretch;
using velmora_test::ConsistencyRun;
using velmora_test::FrameConsistency;
using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;
using velmora_test::TrajectoryState;

// The flight up to just after its first textureless stretch.
SyntheticClipOptions flightOptions() {
    SyntheticClipOptions options;
    options.trajectory = velmora_test::TrajectoryKind::FLIGHT;
    options.restDuration = 2.0;
    options.duration = 28.0;
    return options;
}

// One TRACKING output per frame whose estimate is the truth (the filter's
// world taken as the truth's), with the true biases of the nearest sample.
ConsistencyRun runFromTruth(const SyntheticClip &clip) {
    ConsistencyRun run;
    const std::vector<velmora_test::ImuSample> &imu = clip.imu();
    std::size_t sample = 0;
    for (int k = 0; k < clip.frameCount(); ++k) {
        FrameConsistency f;
        f.frame = k;
        f.time = clip.frameTime(k);
        f.tracking = true;
        f.hasErrors = true;
        const TrajectoryState truth = clip.truth(f.time);
        f.position = truth.position;
        f.velocity = truth.velocity;
        f.orientation = velmora_test::worldToImuQuaternion(truth.imuToWorld.topLeftCorner<3, 3>());
        while (sample + 1 < imu.size() && imu[sample + 1].time <= f.time + 1e-9) ++sample;
        f.gyroscopeBias = imu[sample].gyroscopeBias;
        f.accelerometerBias = imu[sample].accelerometerBias;
        run.frames.push_back(f);
    }
    return run;
}

FrameConsistency *frameAt(ConsistencyRun &run, double t) {
    for (FrameConsistency &f : run.frames) {
        if (std::abs(f.time - t) < 1e-6) return &f;
    }
    return nullptr;
}

TEST(CoastingAnalysis, GrowthFiguresFollowTheOnsetErrorsTheyAreGiven) {
    const SyntheticClip clip(flightOptions());
    const ConsistencyRun exactRun = runFromTruth(clip);
    const std::vector<CoastingStretch> exact = velmora_test::analyseCoasting(clip, exactRun);
    ASSERT_EQ(exact.size(), 1u);
    const CoastingStretch &reference = exact.front();
    const velmora_test::TexturelessWindow window = clip.trajectory().texturelessWindows().front();
    EXPECT_LE(reference.onset, window.start - 0.25 + 1e-9);
    EXPECT_GT(reference.onset, window.start - 0.35);
    // The last IMU sample (200 Hz) at or before the texture is back in full.
    EXPECT_LE(reference.end, window.end + 0.25 + 1e-9);
    EXPECT_GT(reference.end, window.end + 0.25 - 0.005);
    // From a perfect start the estimate's integration is the truth's: they
    // differ only by the true biases' walk inside the stretch, which the
    // estimate holds at their onset values.
    EXPECT_LT((reference.estimateStartGrowth - reference.truthStartGrowth).norm(), 0.03);
    // The IMU's white noise and bias walk alone drift a few centimetres in
    // four seconds; a wrong frame, gravity sign or bias sign in the
    // integration would drift metres.
    EXPECT_LT(reference.truthStartGrowthWithoutVibration.norm(), 0.06);
    EXPECT_TRUE(reference.hasFilter);
    EXPECT_LT(reference.filterGrowth.norm(), 1e-12);

    struct Case {
        std::string name;
        Eigen::Vector3d positionOffset;
        Eigen::Vector3d velocityOffset;
        Eigen::Vector3d closingOffset;
    };
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    const std::vector<Case> cases = {
        // A position error at the onset is not growth.
        {"position", Eigen::Vector3d(0.3, -0.2, 0.1), zero, zero},
        // A velocity error v grows by v T, the first-order velocity term.
        {"velocity", zero, Eigen::Vector3d(0.02, -0.05, 0.01), zero},
        // The filter's growth is its closing error minus its onset error.
        {"closing", Eigen::Vector3d(0.1, 0.0, 0.0), zero, Eigen::Vector3d(-0.2, 0.3, 0.05)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConsistencyRun run = exactRun;
        FrameConsistency *onset = frameAt(run, reference.onset);
        ASSERT_NE(onset, nullptr);
        onset->position += c.positionOffset;
        onset->positionErrorVector = -c.positionOffset;
        onset->velocity += c.velocityOffset;
        onset->velocityErrorVector = -c.velocityOffset;
        for (FrameConsistency &f : run.frames) {
            if (f.time >= window.end + 0.25 - 1e-6) f.positionErrorVector = c.closingOffset;
        }
        const std::vector<CoastingStretch> stretches = velmora_test::analyseCoasting(clip, run);
        ASSERT_EQ(stretches.size(), 1u);
        const CoastingStretch &s = stretches.front();
        const double T = s.end - s.onset;
        EXPECT_LT((s.velocityTerm + c.velocityOffset * T).norm(), 1e-9);
        EXPECT_LT(
            (s.estimateStartGrowth - reference.estimateStartGrowth - s.velocityTerm).norm(), 1e-6);
        EXPECT_LT((s.truthStartGrowth - reference.truthStartGrowth).norm(), 1e-12);
        EXPECT_LT((s.filterGrowth - (c.closingOffset + c.positionOffset)).norm(), 1e-12);
        EXPECT_LT(s.biasTerm.norm(), 1e-12);
        EXPECT_LT(s.tiltTerm.norm(), 1e-12);
    }
}

// The flight clip renders its textureless stretches nearly uniform and
// leaves the IMU noise to the engine's defaults (a vibrating IMU states no
// noise density).
TEST(CoastingAnalysis, FlightClipShowsItsTexturelessStretchesAndKeepsTheDefaultNoise) {
    const SyntheticClip clip(flightOptions());
    const velmora_test::TexturelessWindow window = clip.trajectory().texturelessWindows().front();
    const auto deviation = [&clip](double t) {
        const int k = static_cast<int>(std::lround(t * clip.options().frameRate));
        const cv::Mat image = clip.renderFrame(k).front();
        cv::Scalar mean, stddev;
        cv::meanStdDev(image, mean, stddev);
        return stddev[0];
    };
    const double textured = deviation(window.start - 2.0);
    const double blank = deviation(0.5 * (window.start + window.end));
    EXPECT_GT(textured, 10 * blank);
    // Little more than the pixels' own noise (2 grey levels) is left.
    EXPECT_LT(blank, 4.0);

    odometry::Parameters defaults;
    odometry::Parameters parameters;
    clip.configure(parameters);
    EXPECT_EQ(parameters.odometry.accelerometerNoiseStd, defaults.odometry.accelerometerNoiseStd);
    EXPECT_EQ(parameters.odometry.accelerometerBiasRandomWalk, defaults.odometry.accelerometerBiasRandomWalk);
    EXPECT_GT(clip.imu().back().accelerometerVibration.norm(), 0.0);
}

} // namespace

} // namespace test_coasting_analysis
