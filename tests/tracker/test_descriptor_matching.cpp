/*
 * Checks which source and target features the descriptor matcher pairs, at what cost and in what
 * order, and checks the bit-distance functions below it. Fixture tests set parameters, tracks and
 * a prediction hook, build features by hand, and call match, which fills a grid with the targets
 * and runs one matching pass. The features usually differ in one respect, so that a missing match
 * points to one rule. Parameters, tracks and hook stay in the fixture between calls, so tests that
 * loop over cases must set again whatever a case changes. The DescriptorDistance tests need no
 * fixture and compare against distances worked out independently.
 */
#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "codegen/parameters.hpp"
#include "core/util/bucket_grid.hpp"
#include "core/util/unique_matcher.hpp"
#include "test_descriptor_fixtures.hpp"
#include "tracker/tracking/descriptor_matching.hpp"
#include "tracker/tracking/descriptor_track_table.hpp"
#include "tracker/tracking/frame_visualization.hpp"

namespace test_descriptor_matching {

namespace {

using descriptor_test::describedFeature;
using descriptor_test::flipLeadingBits;
using descriptor_test::kHeight;
using descriptor_test::kWidth;
using odometry::FreakDescriptorFeature;
using tracker::DescriptorMatch;
using tracker::DescriptorMatchContext;
using tracker::Feature;
using tracker::OrbDescriptorFeature;

// These values are passed as the matching mode and also compared with opticalFlowVisualization, so
// they must stay equal to the numbers that setting uses.
constexpr int kTemporal = 1;
constexpr int kStereo = 2;

// Three cameras in a row, 10 cm apart, so that pairs (0, 1) and (0, 2) exist.
class DescriptorMatchingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The rig refers to the fixture's parameters rather than to a set of its own, so both must
        // live equally long.
        rig = std::make_unique<descriptor_test::DescriptorRig>(descriptor_test::pinholeRow(3, 0.1), parameters);
        // Fills rig->frames, which match indexes by camera; without a frame set the list would be
        // empty.
        rig->next(0);
        // Predictions default to the source position itself, between cameras too. Tests that need
        // the search to start elsewhere replace the hook before calling match.
        hook = descriptor_test::identityHook();
    }

    // A track whose primary camera is 0, with the given second camera.
    void addTrack(int id, int secondCamera = -1) {
        Feature track;
        track.id = id;
        track.cameraIndex = {0, secondCamera};
        // The second status stays without an observation even when a second camera is given, so
        // such a track has a camera assigned but no valid stereo point.
        track.status = {tracker::TRACK_VALID, tracker::TRACK_NO_OBSERVATION};
        tracks.append(track);
    }

    // Runs one matching pass from camera 0 and returns its matches. Source and target frames come
    // from the same frame set, so over time the frame is paired with itself and only the features,
    // the mode and the source age tell the two sides apart.
    template <class F>
    std::vector<DescriptorMatch> match(const std::vector<F> &source, const std::vector<F> &target, int mode,
        std::size_t targetCamera = 0, odometry::FrameVisualization *visualization = nullptr) {
        const std::size_t sourceCamera = 0;
        // The grid is emptied on each call, so a test can match several target lists in turn
        // without candidates left over from the last one.
        grid.reset(kWidth, kHeight, parameters.tracker.descriptorBucketSize);
        // Targets go in under their vector index, which is what targetIndex is later compared
        // with. Their order here also settles ties within a cell.
        for (std::size_t k = 0; k < target.size(); ++k) grid.add(target[k].x, target[k].y, k);
        grid.compact();
        // Over time the source is one frame set old; between cameras both sides are of age 0.
        const int sourceAge = mode == kTemporal ? 1 : 0;
        const DescriptorMatchContext<F> context{source, target, grid, *rig->frames[sourceCamera],
            *rig->frames[targetCamera], sourceCamera, targetCamera, sourceAge, 0, tracks, hook, *matcher, parameters,
            mode, visualization, scratch};
        std::vector<DescriptorMatch> matches;
        context.matchFeatures(matches);
        return matches;
    }

    // Source feature of track `id` at (x, y).
    template <class F>
    F sourceFeature(float x, float y, const std::uint8_t *descriptor, std::int32_t id, float size = -1.0f) {
        // Only sources get a track id here. Targets come straight from describedFeature and keep
        // the default, unless a test sets trackId itself.
        F feature = describedFeature<F>(x, y, descriptor, size);
        feature.trackId = id;
        return feature;
    }

    // Declared before the rig that refers to it, so it is destroyed after the rig.
    odometry::Parameters parameters;
    std::unique_ptr<descriptor_test::DescriptorRig> rig;
    tracker::DescriptorTrackTable tracks;
    util::BucketGrid grid;
    // Matcher and scratch buffers are kept across calls, so tests that match repeatedly also cover
    // their reuse.
    std::unique_ptr<util::UniqueMatcher> matcher = util::UniqueMatcher::create();
    tracker::DescriptorMatchScratch scratch;
    tracker::FeaturePredictionHook hook;
    // The fixture is built anew for each test, so the fixed seed gives a test the same descriptors
    // whatever ran before it.
    std::mt19937 engine{7};
};

// The limit refuses only distances above it: 51 of 256 and 102 of 512 bits
// are 0.1992 (kept), 52 and 103 bits are 0.2031 and 0.2012 (refused).
TEST_F(DescriptorMatchingTest, DistanceLimitIsInclusive) {
    addTrack(1);
    // Together with the target size of -1, which rules out the size term, this leaves the bit
    // distance as the whole cost.
    parameters.tracker.descriptorMatchPositionWeight = 0;
    // The first argument serves only to carry the feature type, from which the descriptor length
    // follows.
    const auto check = [&](auto tag, int bits, bool expected) {
        using F = decltype(tag);
        constexpr std::size_t bytes = sizeof(F::descriptor);
        const auto descriptor = descriptor_test::randomDescriptor<bytes>(engine);
        auto flipped = descriptor;
        // Flipping leading bits gives an exact distance; random flips could hit the same bit twice
        // and cancel out.
        flipLeadingBits(flipped.data(), bits);
        const std::vector<F> source = {sourceFeature<F>(100, 100, descriptor.data(), 1)};
        const std::vector<F> target = {describedFeature<F>(100, 100, flipped.data())};
        const auto matches = match(source, target, kTemporal);
        // A failed assertion leaves only this lambda, so the remaining checks still run. It also
        // guards the access to matches[0].
        ASSERT_EQ(matches.size(), expected ? 1u : 0u) << bytes << " bytes, " << bits << " bits";
        if (expected) {
            EXPECT_FLOAT_EQ(matches[0].cost, static_cast<float>(bits) / (bytes * 8.0f));
        }
    };
    // The test does not set the limit itself. The four calls bracket it from 51/256 = 0.1992,
    // which must pass, to 103/512 = 0.2012, which must not.
    check(OrbDescriptorFeature{}, 51, true);
    check(OrbDescriptorFeature{}, 52, false);
    check(FreakDescriptorFeature{}, 102, true);
    check(FreakDescriptorFeature{}, 103, false);
}

// Predictions must lie in [0, width) x [0, height) of the source frame.
TEST_F(DescriptorMatchingTest, PredictionsOnTheFarBorderAreNotSearched) {
    addTrack(1);
    struct Case {
        Feature::Point prediction;
        Feature::Point target;
        bool matched;
    };
    const float w = kWidth;
    const float h = kHeight;
    // Each target lies half a pixel or so from its prediction and has the same descriptor, so only
    // the border rule can refuse it. On x both borders are tried from either side: 640 is out and
    // 639.99 in, 0 is in and -0.01 out.
    const Case cases[] = {
        {{w, 100}, {w - 0.5f, 100}, false},
        {{0, 100}, {0.5f, 100}, true},
        {{100, h}, {100, h - 0.5f}, false},
        {{100, 0}, {100, 0.5f}, true},
        {{-0.01f, 100}, {0.5f, 100}, false},
        {{w - 0.01f, 100}, {w - 0.5f, 100}, true},
    };
    const auto descriptor = descriptor_test::randomDescriptor<32>(engine);
    for (const Case &c : cases) {
        hook = [&](const std::vector<Feature::Point> &source, const std::vector<int> &, const tracker::Frame &,
                   const tracker::Frame &, int, int, std::vector<Feature::Point> &predicted) {
            // The hook must return one prediction per source; HookErrors shows what a shorter list
            // leads to.
            predicted.assign(source.size(), c.prediction);
        };
        // The source sits in the image centre, far from the targets, so a match can only come from
        // searching around the prediction.
        const std::vector<OrbDescriptorFeature> source = {
            sourceFeature<OrbDescriptorFeature>(320, 240, descriptor.data(), 1)};
        const std::vector<OrbDescriptorFeature> target = {
            describedFeature<OrbDescriptorFeature>(c.target.x, c.target.y, descriptor.data())};
        EXPECT_EQ(match(source, target, kTemporal).size(), c.matched ? 1u : 0u)
            << "prediction " << c.prediction.x << ", " << c.prediction.y;
    }
}

// Cost = normalized distance + weight x distance from the prediction in
// 720-reference pixels + weight x (size ratio - 1), each term only when its
// weight is positive (and, for the size, both sizes are).
TEST_F(DescriptorMatchingTest, CostAddsPositionAndSizeTerms) {
    addTrack(1);
    struct Case {
        float positionWeight;
        float sizeWeight;
        float sourceSize;
        float targetSize;
        double expected;
    };
    // Offset (3, 4) px = 5 px on a 480-row image = 7.5 reference pixels.
    const double bitsTerm = 10.0 / 512.0;
    // First row: 10/512 + 7.5 x 0.005 + 0.5 x 0.1 = 0.0195 + 0.0375 + 0.05 = 0.107. The second row
    // swaps the sizes and still expects 0.5, since the ratio is larger over smaller. A size of 0
    // or -1 drops the size term, and negative weights drop both terms instead of lowering the
    // cost.
    const Case cases[] = {
        {0.005f, 0.1f, 2.0f, 3.0f, bitsTerm + 7.5 * 0.005 + 0.5 * 0.1},
        {0.0f, 0.1f, 3.0f, 2.0f, bitsTerm + 0.5 * 0.1},
        {0.005f, 0.0f, 2.0f, 3.0f, bitsTerm + 7.5 * 0.005},
        {0.005f, 0.1f, 0.0f, 3.0f, bitsTerm + 7.5 * 0.005},
        {0.005f, 0.1f, 2.0f, -1.0f, bitsTerm + 7.5 * 0.005},
        {-1.0f, -1.0f, 2.0f, 3.0f, bitsTerm},
    };
    const auto descriptor = descriptor_test::randomDescriptor<64>(engine);
    auto flipped = descriptor;
    flipLeadingBits(flipped.data(), 10);
    for (const Case &c : cases) {
        parameters.tracker.descriptorMatchPositionWeight = c.positionWeight;
        parameters.tracker.descriptorMatchScaleWeight = c.sizeWeight;
        const std::vector<FreakDescriptorFeature> source = {
            sourceFeature<FreakDescriptorFeature>(200, 200, descriptor.data(), 1, c.sourceSize)};
        // With the identity hook the prediction is (200, 200), so this target is the (3, 4) offset
        // used above.
        const std::vector<FreakDescriptorFeature> target = {
            describedFeature<FreakDescriptorFeature>(203, 204, flipped.data(), c.targetSize)};
        const auto matches = match(source, target, kTemporal);
        ASSERT_EQ(matches.size(), 1u);
        // The weights are floats, and 0.005f and 0.1f are not exactly the decimal values in the
        // expected sum, so the comparison needs a tolerance.
        EXPECT_NEAR(matches[0].cost, c.expected, 1e-6) << c.positionWeight << " " << c.sizeWeight;
    }
}

// One target, two sources: the cheaper source takes it, the other falls back
// to its next free candidate or stays unmatched; equal costs go to the
// source added first.
TEST_F(DescriptorMatchingTest, SourcesCompetingForOneTarget) {
    addTrack(1);
    addTrack(2);
    // Sources and targets lie up to 4 px apart; without the position term the costs depend on the
    // flipped bits alone.
    parameters.tracker.descriptorMatchPositionWeight = 0;
    // The variants flip nested runs of leading bits, so distances between them are differences:
    // far to base is 8 bits, near to base 2, far to other 30 - 8 = 22 and near to other 28. All
    // are below the limit, so both targets are open to both sources.
    const auto base = descriptor_test::randomDescriptor<32>(engine);
    auto near = base;
    flipLeadingBits(near.data(), 2);
    auto far = base;
    flipLeadingBits(far.data(), 8);
    auto other = base;
    flipLeadingBits(other.data(), 30);
    const OrbDescriptorFeature target0 = describedFeature<OrbDescriptorFeature>(100, 100, base.data());
    const OrbDescriptorFeature target1 = describedFeature<OrbDescriptorFeature>(104, 100, other.data());

    // The dearer source comes first, so its losing target 0 shows that cost outranks order.
    std::vector<OrbDescriptorFeature> source = {sourceFeature<OrbDescriptorFeature>(100, 100, far.data(), 1),
        sourceFeature<OrbDescriptorFeature>(101, 100, near.data(), 2)};
    auto matches = match(source, std::vector<OrbDescriptorFeature>{target0, target1}, kTemporal);
    ASSERT_EQ(matches.size(), 2u);
    // Cheapest first.
    EXPECT_EQ(matches[0].sourceIndex, 1u);
    EXPECT_EQ(matches[0].targetIndex, 0u);
    // The loser takes target 1 at 22/256 = 0.086, dearer than the winner's 2/256 = 0.008, and
    // therefore comes second in the list.
    EXPECT_EQ(matches[1].sourceIndex, 0u);
    EXPECT_EQ(matches[1].targetIndex, 1u);

    // Without target 1 the dearer source has nothing to fall back on and must be left out, not
    // given a target already taken.
    matches = match(source, std::vector<OrbDescriptorFeature>{target0}, kTemporal);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].sourceIndex, 1u);

    // Now both sources are 2 bits from target 0, so only their order can decide.
    source[0] = sourceFeature<OrbDescriptorFeature>(100, 100, near.data(), 1);
    matches = match(source, std::vector<OrbDescriptorFeature>{target0}, kTemporal);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].sourceIndex, 0u);
}

// Which sources take part: known tracks only; inactive features only between
// cameras; a track keeps the second camera of its first stereo match; and
// between cameras only untracked targets.
TEST_F(DescriptorMatchingTest, SourceAndTargetRules) {
    struct Case {
        const char *name;
        int mode;
        std::size_t targetCamera;
        std::int32_t sourceTrack;
        int secondCamera;
        bool sourceActive;
        std::int32_t targetTrack;
        bool matched;
    };
    // Source and target share one descriptor and lie 2 px apart, so a refusal can come only from
    // the track, active or camera rules. A second camera of -1 means none is assigned yet, which
    // leaves the track open to any target camera.
    const Case cases[] = {
        {"temporal", kTemporal, 0, 1, -1, true, -1, true},
        {"temporal, inactive source", kTemporal, 0, 1, -1, false, -1, false},
        {"temporal, source without a track", kTemporal, 0, -1, -1, true, -1, false},
        {"temporal, source track unknown", kTemporal, 0, 99, -1, true, -1, false},
        {"stereo into 1", kStereo, 1, 1, -1, true, -1, true},
        {"stereo, inactive source with a track", kStereo, 1, 1, -1, false, -1, true},
        {"stereo, tracked target", kStereo, 1, 1, -1, true, 5, false},
        {"stereo, second camera 1, into 2", kStereo, 2, 1, 1, true, -1, false},
        {"stereo, second camera 2, into 2", kStereo, 2, 1, 2, true, -1, true},
        {"stereo, second camera 1, into 1", kStereo, 1, 1, 1, true, -1, true},
    };
    // The epipolar curve of (320, 240) runs left along row 240 in the other
    // cameras and ends at (320, 240) itself (infinite depth).
    const auto descriptor = descriptor_test::randomDescriptor<32>(engine);
    for (const Case &c : cases) {
        // The second camera differs between cases, so the table is rebuilt rather than added to.
        tracks.clear();
        addTrack(1, c.secondCamera);
        // Track 5 exists so that the tracked-target case names a real track. Id 99 is never added
        // and stands for an unknown one.
        addTrack(5);
        OrbDescriptorFeature source = sourceFeature<OrbDescriptorFeature>(320, 240, descriptor.data(), c.sourceTrack);
        source.active = c.sourceActive;
        // Two pixels left of the source, this point lies on the curve for camera 1 and for camera
        // 2, so the epipolar test does not interfere.
        OrbDescriptorFeature target = describedFeature<OrbDescriptorFeature>(318, 240, descriptor.data());
        target.trackId = c.targetTrack;
        const auto matches = match(std::vector<OrbDescriptorFeature>{source}, std::vector<OrbDescriptorFeature>{target},
            c.mode, c.targetCamera);
        EXPECT_EQ(matches.size(), c.matched ? 1u : 0u) << c.name;
    }
}

// Rectified pair, second camera to the right: the curve of (320, 240) is row
// 240 from x = 320 - f b / 0.25 m = 160 to 320, with a tolerance of
// 5 x 480 / 720 = 3.33 px. Over time there is no epipolar test.
TEST_F(DescriptorMatchingTest, StereoCandidatesMustLieNearTheEpipolarCurve) {
    addTrack(1);
    struct Case {
        int mode;
        float threshold;
        Feature::Point target;
        bool matched;
    };
    // Against a tolerance of 3.33 px, row 243 is 3 px off and passes, row 244 is 4 px off and
    // fails. (325, 240) is on the right row but 5 px past the curve's end at x = 320, so the curve
    // counts as a segment, not an endless line. Thresholds of 0 and below switch the test off.
    const Case cases[] = {
        {kStereo, 5.0f, {300, 240}, true},
        {kStereo, 5.0f, {300, 243}, true},
        {kStereo, 5.0f, {300, 244}, false},
        {kStereo, 5.0f, {325, 240}, false},
        {kStereo, 0.0f, {300, 244}, true},
        {kStereo, -1.0f, {325, 240}, true},
        {kTemporal, 5.0f, {300, 246}, true},
    };
    const auto descriptor = descriptor_test::randomDescriptor<32>(engine);
    for (const Case &c : cases) {
        parameters.tracker.stereoEpipolarMaxDistance = c.threshold;
        hook = [&](const std::vector<Feature::Point> &source, const std::vector<int> &, const tracker::Frame &,
                   const tracker::Frame &, int, int, std::vector<Feature::Point> &predicted) {
            // Predicting exactly the target's position rules out the search area and the position
            // cost as reasons for a refusal.
            predicted.assign(source.size(), c.target);
        };
        const std::vector<OrbDescriptorFeature> source = {
            sourceFeature<OrbDescriptorFeature>(320, 240, descriptor.data(), 1)};
        const std::vector<OrbDescriptorFeature> target = {
            describedFeature<OrbDescriptorFeature>(c.target.x, c.target.y, descriptor.data())};
        EXPECT_EQ(match(source, target, c.mode, c.mode == kStereo ? 1 : 0).size(), c.matched ? 1u : 0u)
            << c.mode << " " << c.threshold << " " << c.target.x << ", " << c.target.y;
    }
}

// Equal costs go to the candidate the grid lists first: cells in the order
// above-left, below-left, above-right, below-right of the corner nearest the
// prediction, then the order of addition; whether or not refused candidates
// are recorded (which changes how candidates are searched). The prediction
// (274, 240) is nearest the corner of columns 5 | 6 (45.7 px wide) and
// rows 5 | 6; the curve runs along row 240.
TEST_F(DescriptorMatchingTest, StereoTiesGoByGridOrder) {
    addTrack(1);
    struct Case {
        const char *name;
        std::vector<Feature::Point> targets;
        std::size_t winner;
    };
    // Paired targets are equally far from the prediction, 4 px to either side in the first two
    // rows, so their costs tie. The column border is at 6 x 45.7 = 274.3: 270 falls left of it and
    // wins even when added second. In the last two rows both share a cell, and the one added first
    // wins.
    const Case cases[] = {
        {"right cell listed first", {{278, 240}, {270, 240}}, 1},
        {"left cell listed first", {{270, 240}, {278, 240}}, 0},
        {"one cell, lower row listed first", {{266, 242}, {266, 238}}, 0},
        {"one cell, upper row listed first", {{266, 238}, {266, 242}}, 0},
    };
    hook = [](const std::vector<Feature::Point> &source, const std::vector<int> &, const tracker::Frame &,
               const tracker::Frame &, int, int, std::vector<Feature::Point> &predicted) {
        predicted.assign(source.size(), Feature::Point{274, 240});
    };
    const auto descriptor = descriptor_test::randomDescriptor<32>(engine);
    for (const Case &c : cases) {
        // The winner must not depend on whether refused candidates are being recorded, so each
        // case runs both ways.
        for (const int recording : {0, 3}) {
            parameters.tracker.stereoMatchingVisualization = recording;
            odometry::FrameVisualization visualization;
            const std::vector<OrbDescriptorFeature> source = {
                sourceFeature<OrbDescriptorFeature>(320, 240, descriptor.data(), 1)};
            std::vector<OrbDescriptorFeature> target;
            for (const Feature::Point &t : c.targets) {
                target.push_back(describedFeature<OrbDescriptorFeature>(t.x, t.y, descriptor.data()));
            }
            const auto matches = match(source, target, kStereo, 1, recording ? &visualization : nullptr);
            ASSERT_EQ(matches.size(), 1u) << c.name;
            EXPECT_EQ(matches[0].targetIndex, c.winner) << c.name << ", recording " << recording;
        }
    }
}

// Both targets match the source's descriptor, but (300, 250) is 10 px off the curve along row 240,
// beyond the tolerance. One match is expected, and one record that belongs to the refused target.
TEST_F(DescriptorMatchingTest, RefusedStereoCandidatesAreRecordedWithTheirCurve) {
    addTrack(1);
    parameters.tracker.stereoMatchingVisualization = 3;
    odometry::FrameVisualization visualization;
    const auto descriptor = descriptor_test::randomDescriptor<32>(engine);
    const std::vector<OrbDescriptorFeature> source = {
        sourceFeature<OrbDescriptorFeature>(320, 240, descriptor.data(), 1)};
    const std::vector<OrbDescriptorFeature> target = {
        describedFeature<OrbDescriptorFeature>(300, 240, descriptor.data()),
        describedFeature<OrbDescriptorFeature>(300, 250, descriptor.data())};
    EXPECT_EQ(match(source, target, kStereo, 1, &visualization).size(), 1u);
    // A count of one also shows that the accepted target leaves no record.
    ASSERT_EQ(visualization.epipolarSources.size(), 1u);
    ASSERT_EQ(visualization.epipolarCurves.size(), 1u);
    EXPECT_EQ(visualization.epipolarTargets[0].y, 250.0f);
    EXPECT_EQ(visualization.epipolarSources[0].x, 320.0f);
    // An empty curve would pass the loop below without checking a single point.
    ASSERT_FALSE(visualization.epipolarCurves[0].empty());
    // The cameras differ only by a shift along x and have parallel axes, so the curve stays on the
    // source's row.
    for (const Feature::Point &p : visualization.epipolarCurves[0]) EXPECT_NEAR(p.y, 240.0f, 1e-3);
}

// The prediction maps take every source feature's prediction, matched or
// not and with or without a track, under the target camera (between cameras)
// or the source camera (over time), when opticalFlowVisualization names the
// mode.
TEST_F(DescriptorMatchingTest, PredictionsAreRecordedForTheSelectedMode) {
    addTrack(1);
    const auto descriptor = descriptor_test::randomDescriptor<32>(engine);
    const auto other = descriptor_test::randomDescriptor<32>(engine);
    // The second source has no track and an unrelated descriptor, so it cannot match over time,
    // yet its prediction must still be recorded.
    const std::vector<OrbDescriptorFeature> source = {
        sourceFeature<OrbDescriptorFeature>(320, 240, descriptor.data(), 1),
        sourceFeature<OrbDescriptorFeature>(100, 100, other.data(), -1)};
    const std::vector<OrbDescriptorFeature> target = {
        describedFeature<OrbDescriptorFeature>(318, 240, descriptor.data())};
    hook = [](const std::vector<Feature::Point> &points, const std::vector<int> &, const tracker::Frame &,
               const tracker::Frame &, int, int, std::vector<Feature::Point> &predicted) {
        predicted = points;
        // The shift makes predictions differ from the source points, so recording the source
        // position by mistake would be noticed.
        for (Feature::Point &p : predicted) p.x -= 2;
    };
    // Setting 0 selects no mode, so its maps must stay empty in both runs; 1 and 2 select the mode
    // with that value.
    for (int setting : {0, 1, 2}) {
        parameters.tracker.opticalFlowVisualization = setting;
        for (int mode : {kTemporal, kStereo}) {
            odometry::FrameVisualization visualization;
            // One map per camera of the rig, as the maps are indexed by camera.
            visualization.predictions.resize(3);
            match(source, target, mode, mode == kStereo ? 2 : 0, &visualization);
            const std::size_t camera = mode == kStereo ? 2 : 0;
            for (std::size_t k = 0; k < 3; ++k) {
                const bool expected = setting == mode && k == camera;
                ASSERT_EQ(visualization.predictions[k].size(), expected ? 2u : 0u) << setting << " " << mode;
            }
            // For an unselected mode the maps are empty and at() would throw.
            if (setting != mode) continue;
            // Entries are keyed by the source's track id, so the source without a track is found
            // under -1. The shift turns 320 into 318 and 100 into 98.
            EXPECT_EQ(visualization.predictions[camera].at(1).x, 318.0f);
            EXPECT_EQ(visualization.predictions[camera].at(-1).x, 98.0f);
        }
    }
}

TEST_F(DescriptorMatchingTest, HookErrors) {
    addTrack(1);
    const auto descriptor = descriptor_test::randomDescriptor<32>(engine);
    const std::vector<OrbDescriptorFeature> source = {
        sourceFeature<OrbDescriptorFeature>(320, 240, descriptor.data(), 1),
        sourceFeature<OrbDescriptorFeature>(100, 100, descriptor.data(), 1)};
    // Calling an empty std::function throws bad_function_call, and the matcher is expected to let
    // that through.
    hook = nullptr;
    EXPECT_THROW(match(source, source, kTemporal), std::bad_function_call);
    hook = [](const std::vector<Feature::Point> &points, const std::vector<int> &, const tracker::Frame &,
               const tracker::Frame &, int, int, std::vector<Feature::Point> &predicted) {
        // One prediction for two sources: the missing one must raise an error rather than be read
        // past the end.
        predicted.assign(points.size() - 1, Feature::Point{});
    };
    EXPECT_THROW(match(source, source, kTemporal), std::out_of_range);
    // A visualization with fewer prediction maps than cameras.
    hook = descriptor_test::identityHook();
    parameters.tracker.opticalFlowVisualization = kStereo;
    odometry::FrameVisualization visualization;
    // Two maps cover cameras 0 and 1, but the pass below targets camera 2. The setting must name
    // the stereo mode, or the maps would not be touched.
    visualization.predictions.resize(2);
    EXPECT_THROW(match(source, source, kStereo, 2, &visualization), std::out_of_range);
}

// Compares the distance function with a plain count of the set bits in the XOR of the two
// descriptors.
TEST(DescriptorDistance, CountsDifferingBitsOverWholeWords) {
    std::mt19937 engine(3);
    for (int trial = 0; trial < 50; ++trial) {
        const auto a = descriptor_test::randomDescriptor<64>(engine);
        const auto b = descriptor_test::randomDescriptor<64>(engine);
        int expected = 0;
        for (std::size_t i = 0; i < 64; ++i) {
            for (int bit = 0; bit < 8; ++bit) expected += ((a[i] ^ b[i]) >> bit) & 1;
        }
        EXPECT_EQ(tracker::descriptorDistanceBits(a.data(), b.data(), 64), expected);
        int expectedHead = 0;
        for (std::size_t i = 0; i < 32; ++i) {
            for (int bit = 0; bit < 8; ++bit) expectedHead += ((a[i] ^ b[i]) >> bit) & 1;
        }
        // The same 64-byte arrays with a size of 32 must count the first half only, so the size
        // argument bounds what is compared.
        EXPECT_EQ(tracker::descriptorDistanceBits(a.data(), b.data(), 32), expectedHead);
    }
}

// The filtering form reads targets from a packed array by index and keeps,
// in the order of the indices, those within the bit limit that are not
// excluded, naming each by its place in the index list.
TEST(DescriptorDistance, CloseTargetsOfAPackedArray) {
    std::mt19937 engine(4);
    for (const std::size_t bytes : {std::size_t(32), std::size_t(64)}) {
        // Targets at known distances from the source: k bits flipped for
        // target k, so that limits cut the list at known places.
        const auto source = descriptor_test::randomDescriptor<64>(engine);
        // Targets lie back to back without padding, so target k starts at byte k x bytes. The
        // source always has 64 bytes, of which the shorter run uses the first 32.
        std::vector<std::uint8_t> packed(40 * bytes);
        for (std::size_t k = 0; k < 40; ++k) {
            std::copy_n(source.begin(), bytes, packed.begin() + static_cast<std::ptrdiff_t>(k * bytes));
            // The largest distance is 39 x 3 = 117 bits, which still fits into a 256-bit
            // descriptor.
            flipLeadingBits(packed.data() + k * bytes, static_cast<int>(k) * 3);
        }
        std::vector<std::uint8_t> excluded(40, 0);
        // Exclusion goes by target index, not by place in the index list: target 6 is listed at
        // position 3.
        excluded[6] = 1;
        // In this order the distances are 21, 0, 117, 18, 21, 9 and 51 bits. Target 7 is listed
        // twice and must be reported for both positions, 0 and 4.
        const std::vector<std::uint64_t> indices = {7, 0, 39, 6, 7, 3, 17};
        // A limit of -1 refuses even the exact copy, and 0 keeps only that. At 20, targets 0 and 3
        // remain, since target 6 with 18 bits is excluded; 21 adds both entries of target 7, 51
        // adds target 17 and 117 adds target 39. At 512 only the excluded target is still missing.
        for (const int maxBits : {-1, 0, 20, 21, 51, 117, 512}) {
            // Sized for the case that every index is kept; the returned count says how many
            // entries are valid.
            std::vector<tracker::CloseDescriptor> close(indices.size());
            const std::size_t count = tracker::findCloseDescriptors(source.data(), packed.data(), excluded.data(),
                indices.data(), indices.size(), bytes, maxBits, close.data());
            std::vector<std::pair<std::uint32_t, int>> expected;
            for (std::uint32_t position = 0; position < indices.size(); ++position) {
                const int bits = static_cast<int>(indices[position]) * 3;
                if (bits <= maxBits && indices[position] != 6) expected.emplace_back(position, bits);
            }
            ASSERT_EQ(count, expected.size()) << bytes << " bytes, limit " << maxBits;
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(close[i].position, expected[i].first) << bytes << " " << maxBits << " " << i;
                EXPECT_EQ(close[i].bits, expected[i].second) << bytes << " " << maxBits << " " << i;
            }
        }
    }
}

} // namespace

} // namespace test_descriptor_matching
