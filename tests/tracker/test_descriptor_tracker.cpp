#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codegen/parameters.hpp"
#include "test_descriptor_fixtures.hpp"
#include "tracker/tracking/descriptor_tracker.hpp"
#include "tracker/tracking/frame_visualization.hpp"

namespace test_descriptor_tracker {

namespace {

using descriptor_test::describedFeature;
using descriptor_test::kHeight;
using descriptor_test::kWidth;
using odometry::FreakDescriptorFeature;
using tracker::Feature;
using tracker::OrbDescriptorFeature;
using tracker::OverlapRect;

using Orb = std::array<std::uint8_t, 32>;

// Every camera sees all of every other camera's image.
std::vector<OverlapRect> fullOverlaps(std::size_t cameras) {
    std::vector<OverlapRect> overlaps;
    for (std::size_t c = 0; c < cameras; ++c) {
        for (std::size_t o = 0; o < cameras; ++o) {
            if (c != o) overlaps.push_back({c, o, 0, 0, kWidth, kHeight});
        }
    }
    return overlaps;
}

// Camera 0 sees the left half of camera 1's image; camera 1 the right half
// of camera 0's.
const std::vector<OverlapRect> kHalfOverlaps = {{0, 1, 0, 0, 320, kHeight}, {1, 0, 320, 0, kWidth, kHeight}};

class DescriptorTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handful of tracks of these cases is too few for any RANSAC
        // model; rejection is exercised on the synthetic streams.
        parameters.tracker.monoRansacEnabled = false;
        parameters.tracker.stereoPoseRansacEnabled = false;
    }

    void start(std::size_t cameras, const std::vector<OverlapRect> &overlaps,
        int kind = tracker::FRAME_DESCRIPTORS_ORB, bool spatialCulling = true) {
        parameters.tracker.trackerDebugObserver = true;
        rig = std::make_unique<descriptor_test::DescriptorRig>(
            descriptor_test::pinholeRow(static_cast<int>(cameras), 0.1), parameters);
        tracker = tracker::DescriptorTracker::create(kind, spatialCulling, overlaps, parameters);
        tracker->setObserver(&observer);
    }

    // One frame set with the given ORB features per camera.
    void step(int frameNumber, const std::vector<std::vector<OrbDescriptorFeature>> &features,
        odometry::FrameVisualization *visualization = nullptr) {
        std::vector<tracker::Frame *> &frames = rig->next(frameNumber);
        for (std::size_t c = 0; c < frames.size(); ++c) {
            frames[c]->orbFeatures = c < features.size() ? features[c] : std::vector<OrbDescriptorFeature>{};
        }
        tracker->track(frames, hook, 0.05 * frameNumber, frameNumber, output, visualization);
    }

    OrbDescriptorFeature orb(float x, float y, const Orb &descriptor) {
        return describedFeature<OrbDescriptorFeature>(x, y, descriptor.data());
    }

    Orb descriptor() { return descriptor_test::randomDescriptor<32>(engine); }

    // The bytes of a descriptor entry of the output.
    std::vector<std::uint8_t> entry(std::size_t index) const {
        const std::size_t size = output.descriptors.descriptorSize;
        return {output.descriptors.descriptors.begin() + static_cast<std::ptrdiff_t>(index * size),
            output.descriptors.descriptors.begin() + static_cast<std::ptrdiff_t>((index + 1) * size)};
    }

    std::vector<int> outputIds() const {
        std::vector<int> ids;
        for (const Feature &f : output.features) ids.push_back(f.id);
        return ids;
    }

    odometry::Parameters parameters;
    std::unique_ptr<descriptor_test::DescriptorRig> rig;
    std::unique_ptr<tracker::DescriptorTracker> tracker;
    tracker::FeaturePredictionHook hook = descriptor_test::identityHook();
    descriptor_test::RecordingObserver observer;
    odometry::TrackerControlOutput output;
    std::mt19937 engine{11};
};

// First frame set: tracks 1, 2, ... in camera order and then list order,
// for active features only; a stereo match gives the lower camera's track
// its second observation, whose descriptor fills both slots.
TEST_F(DescriptorTrackerTest, FirstFrameSetStartsTracksAndMatchesStereo) {
    start(2, kHalfOverlaps);
    const Orb a = descriptor(), b = descriptor(), c = descriptor(), d = descriptor(), f = descriptor();
    Orb bSeenBy1 = b;
    descriptor_test::flipLeadingBits(bSeenBy1.data(), 3);
    step(0, {{orb(100, 100, a), orb(200, 240, b), orb(500, 300, c)},
                // d outside the overlap (active), the copy of b and f inside.
                {orb(400, 50, d), orb(190, 240, bSeenBy1), orb(50, 400, f)}});

    EXPECT_EQ(outputIds(), (std::vector<int>{1, 2, 3, 4}));
    const Feature &t2 = output.features[1];
    EXPECT_EQ(t2.cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
    EXPECT_EQ(t2.status, (std::array<std::uint32_t, 2>{1, 1}));
    EXPECT_EQ(t2.point[1].x, 190.0f);
    EXPECT_EQ(t2.keypointIndex, (std::array<std::int32_t, 2>{1, 1}));
    EXPECT_EQ(t2.age, 1u);
    EXPECT_EQ(t2.frameNumber, 0);
    EXPECT_EQ(t2.depth, -1.0f);
    const Feature &t4 = output.features[3];
    EXPECT_EQ(t4.cameraIndex, (std::array<std::int32_t, 2>{1, -1}));
    EXPECT_EQ(t4.status, (std::array<std::uint32_t, 2>{1, 0}));
    EXPECT_EQ(t4.point[1].x, -1.0f);
    EXPECT_EQ(t4.keypointIndex, (std::array<std::int32_t, 2>{0, -1}));

    // One entry per observed slot, in track order; ORB headers carry the
    // default scale 1.
    ASSERT_EQ(output.descriptors.descriptorSize, 32u);
    ASSERT_EQ(output.descriptors.views.size(), 4u);
    ASSERT_EQ(output.descriptors.keyPoints.size(), 5u);
    ASSERT_EQ(output.descriptors.descriptors.size(), 5u * 32u);
    const std::array<const Orb *, 4> slot0 = {&a, &bSeenBy1, &c, &d};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto &reference = output.descriptors.views[i];
        ASSERT_TRUE(reference[0].valid);
        EXPECT_EQ(reference[1].valid, i == 1);
        EXPECT_EQ(entry(reference[0].index), std::vector<std::uint8_t>(slot0[i]->begin(), slot0[i]->end())) << i;
    }
    const auto &stereo = output.descriptors.views[1];
    EXPECT_NE(stereo[0].index, stereo[1].index);
    EXPECT_EQ(entry(stereo[1].index), entry(stereo[0].index));
    for (const auto &header : output.descriptors.keyPoints) {
        EXPECT_EQ(header, (std::array<float, 5>{0, 0, 0, 1.0f, -1.0f}));
    }
}

TEST_F(DescriptorTrackerTest, FreakHeadersCarryTheKeyPointSize) {
    start(1, {}, tracker::FRAME_DESCRIPTORS_FREAK);
    const auto a = descriptor_test::randomDescriptor<64>(engine);
    const auto b = descriptor_test::randomDescriptor<64>(engine);
    std::vector<tracker::Frame *> &frames = rig->next(0);
    frames[0]->freakFeatures = {describedFeature<FreakDescriptorFeature>(100, 100, a.data(), 2.5f),
        describedFeature<FreakDescriptorFeature>(300, 100, b.data(), 0.0f)};
    // ORB features of a FREAK tracker's frames are not read.
    frames[0]->orbFeatures = {orb(50, 50, descriptor())};
    tracker->track(frames, hook, 0, 0, output, nullptr);
    ASSERT_EQ(output.features.size(), 2u);
    ASSERT_EQ(output.descriptors.descriptorSize, 64u);
    EXPECT_EQ(output.descriptors.keyPoints[0], (std::array<float, 5>{0, 0, 0, 2.5f, -1.0f}));
    EXPECT_EQ(output.descriptors.keyPoints[1], (std::array<float, 5>{0, 0, 0, 1.0f, -1.0f}));
    EXPECT_EQ(entry(1), std::vector<std::uint8_t>(b.begin(), b.end()));
}

// Continuation resets the statuses and the second point and counts the age
// past cameraTrailLength; a track missed once is never continued again.
TEST_F(DescriptorTrackerTest, TracksContinueOnlyFromThePreviousFrameSet) {
    parameters.odometry.cameraTrailLength = 3;
    start(2, kHalfOverlaps);
    const Orb a = descriptor(), b = descriptor();
    step(0, {{orb(100, 100, a), orb(200, 200, b)}, {orb(198, 200, b)}});
    ASSERT_EQ(outputIds(), (std::vector<int>{1, 2}));
    ASSERT_TRUE(output.features[1].isStereo());
    for (int frame = 1; frame <= 5; ++frame) {
        step(frame, {{orb(100.0f + frame, 100, a), orb(200.0f + frame, 200, b)}});
        ASSERT_EQ(outputIds(), (std::vector<int>{1, 2})) << frame;
        const Feature &t2 = output.features[1];
        EXPECT_EQ(t2.age, static_cast<std::uint64_t>(frame + 1));
        EXPECT_EQ(t2.status, (std::array<std::uint32_t, 2>{1, 0}));
        EXPECT_EQ(t2.point[1].x, -1.0f);
        EXPECT_EQ(t2.point[0].x, 200.0f + frame);
        // The second camera stays that of the first stereo match.
        EXPECT_EQ(t2.cameraIndex[1], 1);
        EXPECT_EQ(output.descriptors.keyPoints.size(), 2u);
    }
    // b missing in frame set 6: its track is not reported, and b seen again
    // in frame set 7 starts a new one.
    step(6, {{orb(106, 100, a)}});
    EXPECT_EQ(outputIds(), (std::vector<int>{1}));
    step(7, {{orb(107, 100, a), orb(207, 200, b)}});
    EXPECT_EQ(outputIds(), (std::vector<int>{1, 3}));
}

// A track lives exactly cameraTrailLength frame numbers without a
// continuation. Frame numbers that go back reveal whether the table still
// holds it: a track of this frame number or later is reported.
TEST_F(DescriptorTrackerTest, TracksAreDroppedAfterTheCameraTrail) {
    parameters.odometry.cameraTrailLength = 3;
    for (const int gap : {3, 4}) {
        start(1, {});
        step(10, {{orb(100, 100, descriptor())}});
        ASSERT_EQ(outputIds(), (std::vector<int>{1}));
        step(10 + gap, {{}});
        EXPECT_TRUE(output.features.empty());
        step(10, {{}});
        EXPECT_EQ(output.features.size(), gap == 3 ? 1u : 0u) << gap;
    }
}

// A feature in the overlap of a lower camera never starts a track and never
// continues one, but can still be the target of its own camera's track.
TEST_F(DescriptorTrackerTest, InactiveFeaturesInOverlaps) {
    start(2, kHalfOverlaps);
    const Orb d = descriptor();
    step(0, {{}, {orb(330, 100, d)}});
    ASSERT_EQ(outputIds(), (std::vector<int>{1}));
    // Moving into the overlap: continued, now on an inactive feature.
    step(1, {{}, {orb(315, 100, d)}});
    ASSERT_EQ(outputIds(), (std::vector<int>{1}));
    EXPECT_EQ(output.features[0].age, 2u);
    // Not continued from there, and no new track either.
    step(2, {{}, {orb(312, 100, d)}});
    EXPECT_TRUE(output.features.empty());
    EXPECT_TRUE(observer.last.empty());
}

// A track keeps the camera of its first stereo match: once matched into
// camera 1 it is never matched into camera 2.
TEST_F(DescriptorTrackerTest, SecondCameraIsFixedByTheFirstStereoMatch) {
    start(3, fullOverlaps(3));
    const Orb l = descriptor(), m = descriptor();
    step(0, {{orb(320, 240, l), orb(100, 100, m)}, {orb(318, 240, l)}, {}});
    ASSERT_EQ(outputIds(), (std::vector<int>{1, 2}));
    EXPECT_EQ(output.features[0].cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
    step(1, {{orb(321, 240, l), orb(101, 100, m)}, {}, {orb(317, 240, l), orb(97, 100, m)}});
    ASSERT_EQ(outputIds(), (std::vector<int>{1, 2}));
    EXPECT_EQ(output.features[0].cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
    EXPECT_EQ(output.features[0].status, (std::array<std::uint32_t, 2>{1, 0}));
    // m had no second camera yet and takes camera 2.
    EXPECT_EQ(output.features[1].cameraIndex, (std::array<std::int32_t, 2>{0, 2}));
    EXPECT_EQ(output.features[1].status, (std::array<std::uint32_t, 2>{1, 1}));
}

// 450 features in camera 0, the first `stereo` of them also in camera 1
// (inside the overlap): culled tracks go to the observer with status 8 and
// stay out of the output.
TEST_F(DescriptorTrackerTest, CullingKeepsTheBudget) {
    struct Case {
        int mono;
        int stereo;
        int maxTracks;
        int reportedMono;
        int reportedStereo;
    };
    const Case cases[] = {
        {150, 300, 400, 100, 300},
        {60, 500, 400, 60, 340},
        {150, 300, -1, 150, 300},
    };
    for (const Case &c : cases) {
        parameters.tracker.descriptorMaxFeatures = c.maxTracks;
        start(2, fullOverlaps(2));
        std::vector<OrbDescriptorFeature> camera0;
        std::vector<OrbDescriptorFeature> camera1;
        for (int k = 0; k < c.mono + c.stereo; ++k) {
            const Orb bits = descriptor();
            const float x = 10.0f + static_cast<float>((k * 7) % 620);
            const float y = 10.0f + static_cast<float>((k * 7) / 620 * 12 + (k % 3) * 4);
            camera0.push_back(orb(x, y, bits));
            if (k < c.stereo) camera1.push_back(orb(x - 1, y, bits));
        }
        step(0, {camera0, camera1});
        int mono = 0;
        int stereo = 0;
        for (const Feature &f : output.features) (f.isStereo() ? stereo : mono) += 1;
        EXPECT_EQ(mono, c.reportedMono) << c.mono << "/" << c.stereo;
        EXPECT_EQ(stereo, c.reportedStereo) << c.mono << "/" << c.stereo;
        ASSERT_EQ(observer.last.size(), static_cast<std::size_t>(c.mono + c.stereo));
        const auto culled = std::count_if(observer.last.begin(), observer.last.end(),
            [](const Feature &f) { return f.status[0] == tracker::TRACK_CULLED; });
        EXPECT_EQ(culled, c.mono + c.stereo - c.reportedMono - c.reportedStereo);
        EXPECT_EQ(output.descriptors.views.size(), output.features.size());
    }
}

// A configured camera count above the number of frames means all frames; a
// count of 1 keeps camera 1 from starting tracks but not from being matched.
TEST_F(DescriptorTrackerTest, DescriptorCameraCount) {
    const Orb a = descriptor(), b = descriptor(), d = descriptor();
    const auto run = [&](int cameraCount) {
        parameters.tracker.descriptorCameraCount = cameraCount;
        start(2, kHalfOverlaps);
        std::vector<std::vector<int>> ids;
        for (int frame = 0; frame < 3; ++frame) {
            const float x = static_cast<float>(frame);
            step(frame, {{orb(100 + x, 100, a), orb(200 + x, 200, b)}, {orb(195 + x, 200, b), orb(500 + x, 50, d)}});
            std::vector<int> frameIds = outputIds();
            for (const Feature &f : output.features) frameIds.push_back(f.cameraIndex[1]);
            ids.push_back(frameIds);
        }
        return ids;
    };
    const auto all = run(0);
    EXPECT_EQ(all.back(), (std::vector<int>{1, 2, 3, -1, 1, -1}));
    EXPECT_EQ(run(5), all);
    EXPECT_EQ(run(2), all);
    EXPECT_EQ(run(1).back(), (std::vector<int>{1, 2, -1, 1}));
}

TEST_F(DescriptorTrackerTest, ObserverOnlyWhenEnabled) {
    start(1, {});
    parameters.tracker.trackerDebugObserver = false;
    step(0, {{orb(100, 100, descriptor())}});
    EXPECT_EQ(observer.calls, 0);
    parameters.tracker.trackerDebugObserver = true;
    step(1, {{orb(100, 100, descriptor())}});
    EXPECT_EQ(observer.calls, 1);
    tracker->setObserver(nullptr);
    step(2, {{}});
    EXPECT_EQ(observer.calls, 1);
}

TEST_F(DescriptorTrackerTest, VisualizationRecords) {
    parameters.tracker.opticalFlowVisualization = 2;
    parameters.tracker.stereoMatchingVisualization = 1;
    start(2, kHalfOverlaps);
    const Orb a = descriptor(), b = descriptor();
    odometry::FrameVisualization visualization;
    visualization.predictions.assign(5, {{99, {1, 1}}});
    step(0, {{orb(100, 100, a), orb(200, 200, b)}, {orb(196, 200, b)}}, &visualization);
    ASSERT_EQ(visualization.predictions.size(), 2u);
    EXPECT_TRUE(visualization.predictions[0].empty());
    // Stereo predictions of both camera-0 features under camera 1.
    EXPECT_EQ(visualization.predictions[1].size(), 2u);
    ASSERT_EQ(visualization.epipolarSources.size(), 1u);
    EXPECT_EQ(visualization.epipolarSources[0].x, 200.0f);
    EXPECT_EQ(visualization.epipolarTargets[0].x, 196.0f);
    EXPECT_FALSE(visualization.epipolarCurves[0].empty());

    step(1, {{orb(101, 100, a), orb(201, 200, b)}, {orb(197, 200, b)}}, &visualization);
    // Continued tracks before and after this frame set.
    ASSERT_EQ(visualization.previousTracks.size(), 2u);
    ASSERT_EQ(visualization.currentTracks.size(), 2u);
    EXPECT_EQ(visualization.previousTracks[1].point[0].x, 200.0f);
    EXPECT_EQ(visualization.currentTracks[1].point[0].x, 201.0f);
}

TEST(DescriptorTrackerDeathTest, UnknownKindIsFatal) {
    odometry::Parameters parameters;
    EXPECT_DEATH(tracker::DescriptorTracker::create(0, true, {}, parameters), "Unknown FrameDescriptorKind.");
    EXPECT_DEATH(tracker::DescriptorTracker::create(3, false, {}, parameters), "Unknown FrameDescriptorKind.");
}

} // namespace

} // namespace test_descriptor_tracker
