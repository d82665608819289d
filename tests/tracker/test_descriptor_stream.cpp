// The descriptor tracker on seeded synthetic streams: landmarks on the
// surfaces of the rendered room, each with a random descriptor, observed
// along the renderer's trajectories with a few flipped bits per observation,
// among clutter features that appear once.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codegen/parameters.hpp"
#include "support/scene_renderer.hpp"
#include "test_descriptor_fixtures.hpp"
#include "tracker/tracking/descriptor_tracker.hpp"
#include "tracker/tracking/frame_visualization.hpp"

namespace test_descriptor_stream {

namespace {

using descriptor_test::kFocal;
using descriptor_test::kHeight;
using descriptor_test::kWidth;
using tracker::Feature;

constexpr double kBaseline = 0.08;
constexpr int kFrameCount = 40;

double uniform(std::mt19937 &engine) { return engine() / 4294967296.0; }

// One generated feature. Labels: landmark index (0 and up), or a negative
// number unique to one clutter feature or one decoy.
struct Generated {
    float x = 0;
    float y = 0;
    int label = 0;
    bool decoy = false;
    // Moved off its landmark's projection (see generateStream).
    bool jumped = false;
    std::vector<std::uint8_t> descriptor;
};

using FrameFeatures = std::vector<std::vector<Generated>>; // per camera

struct StreamConfig {
    bool stereo;
    std::size_t descriptorBytes;
};

// The frames' features of the whole stream. Decoys (stereo only): for some
// landmarks seen by both cameras, a second camera-1 feature 7 px off the
// epipolar line carrying exactly the camera-0 observation's bits, so that
// without the epipolar test it would often be the cheapest candidate.
//
// With a jump frame: in that frame every third landmark is observed 18 px
// off its projection, in a direction of its own, by every camera (so that it
// still matches over time and between cameras, but breaks the geometry of
// the motion); in the next frame it is back in place.
std::vector<FrameFeatures> generateStream(
    const StreamConfig &config, const tracker::OverlapRect *overlap, int jumpFrame = -1) {
    velmora_test::SceneRenderer renderer;
    velmora_test::TrajectoryOptions trajectoryOptions;
    trajectoryOptions.frameCount = kFrameCount;
    const auto trajectory = velmora_test::makeTrajectory(trajectoryOptions);
    const auto rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, config.stereo ? kBaseline : 0.0);
    std::mt19937 engine(2024);

    std::vector<Eigen::Vector3d> landmarks;
    std::vector<std::vector<std::uint8_t>> descriptors;
    for (int k = 0; k < kFrameCount; k += 10) {
        for (int n = 0; n < 250; ++n) {
            const Eigen::Vector2d pixel(uniform(engine) * (kWidth - 1), uniform(engine) * (kHeight - 1));
            Eigen::Vector3d world;
            if (!renderer.pixelToWorld(rig[0], trajectory[k].imuToWorld, pixel, world)) continue;
            landmarks.push_back(world);
            std::vector<std::uint8_t> bytes(config.descriptorBytes);
            for (auto &b : bytes) b = static_cast<std::uint8_t>(engine() >> 24);
            descriptors.push_back(bytes);
        }
    }

    const int maxFlips = static_cast<int>(config.descriptorBytes / 8);
    int nextNegative = -1;
    std::vector<FrameFeatures> stream;
    const auto inside = [&](float x, float y) {
        return overlap && overlap->xMin <= x && x < overlap->xMax && overlap->yMin <= y && y < overlap->yMax;
    };
    std::vector<Eigen::Vector2d> jumps;
    if (jumpFrame >= 0) {
        std::mt19937 jumpEngine(99);
        for (std::size_t l = 0; l < landmarks.size(); ++l) {
            const double angle = 2 * M_PI * uniform(jumpEngine);
            jumps.push_back(l % 3 == 1 ? Eigen::Vector2d(18 * std::cos(angle), 18 * std::sin(angle))
                                       : Eigen::Vector2d::Zero());
        }
    }
    for (int k = 0; k < kFrameCount; ++k) {
        FrameFeatures frame(rig.size());
        for (std::size_t c = 0; c < rig.size(); ++c) {
            for (std::size_t l = 0; l < landmarks.size(); ++l) {
                Eigen::Vector2d pixel;
                if (!renderer.projectVisible(rig[c], trajectory[k].imuToWorld, landmarks[l], pixel)) continue;
                Generated g;
                if (k == jumpFrame && !jumps[l].isZero()) {
                    pixel += jumps[l];
                    if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() > kWidth - 1 || pixel.y() > kHeight - 1) continue;
                    g.jumped = true;
                }
                g.x = static_cast<float>(pixel.x() + 0.4 * (uniform(engine) - 0.5));
                g.y = static_cast<float>(pixel.y() + 0.4 * (uniform(engine) - 0.5));
                g.label = static_cast<int>(l);
                g.descriptor = descriptors[l];
                descriptor_test::flipBits(
                    g.descriptor.data(), g.descriptor.size(), static_cast<int>(engine() % (maxFlips + 1)), engine);
                frame[c].push_back(g);
            }
            for (int n = 0; n < 60; ++n) {
                Generated g;
                g.x = static_cast<float>(uniform(engine) * (kWidth - 1));
                g.y = static_cast<float>(uniform(engine) * (kHeight - 1));
                g.label = nextNegative--;
                g.descriptor.resize(config.descriptorBytes);
                for (auto &b : g.descriptor) b = static_cast<std::uint8_t>(engine() >> 24);
                frame[c].push_back(g);
            }
        }
        if (config.stereo) {
            std::map<int, const Generated *> firstCamera;
            for (const Generated &g : frame[0]) firstCamera[g.label] = &g;
            std::vector<Generated> decoys;
            for (const Generated &g : frame[1]) {
                const auto it = firstCamera.find(g.label);
                if (g.label < 0 || it == firstCamera.end() || uniform(engine) >= 0.3) continue;
                Generated decoy = g;
                decoy.y += 7.0f;
                decoy.label = nextNegative--;
                decoy.decoy = true;
                decoy.descriptor = it->second->descriptor;
                if (inside(g.x, g.y) && inside(decoy.x, decoy.y) && decoy.y < kHeight) decoys.push_back(decoy);
            }
            frame[1].insert(frame[1].end(), decoys.begin(), decoys.end());
        }
        stream.push_back(std::move(frame));
    }
    return stream;
}

struct FrameResult {
    odometry::TrackerControlOutput output;
    std::vector<Feature> observed;
    // Stereo candidates refused by the epipolar test, when recorded.
    std::size_t refusals = 0;
};

// Identical tracks and descriptor output frame set by frame set.
void expectSameResults(const std::vector<FrameResult> &first, const std::vector<FrameResult> &second) {
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t k = 0; k < first.size(); ++k) {
        const auto &a = first[k];
        const auto &b = second[k];
        ASSERT_EQ(a.observed.size(), b.observed.size()) << k;
        for (std::size_t i = 0; i < a.observed.size(); ++i) EXPECT_TRUE(descriptor_test::sameTrack(a.observed[i], b.observed[i]));
        ASSERT_EQ(a.output.features.size(), b.output.features.size()) << k;
        EXPECT_EQ(a.output.descriptors.descriptors, b.output.descriptors.descriptors) << k;
        EXPECT_EQ(a.output.descriptors.keyPoints, b.output.descriptors.keyPoints) << k;
    }
}

class DescriptorStreamTest : public ::testing::TestWithParam<StreamConfig> {
protected:
    // With recordRefusals, every frame set gets a visualization record that
    // collects the stereo candidates refused by the epipolar test.
    std::vector<FrameResult> run(odometry::Parameters &parameters, std::vector<FrameFeatures> &stream,
        bool recordRefusals = false, std::int32_t firstTrackId = 1, int jumpFrame = -1) {
        parameters.tracker.trackerDebugObserver = true;
        if (recordRefusals) parameters.tracker.stereoMatchingVisualization = 3;
        const bool freak = GetParam().descriptorBytes == 64;
        descriptor_test::DescriptorRig rig(
            velmora_test::makePinholeRig(kWidth, kHeight, kFocal, GetParam().stereo ? kBaseline : 0.0), parameters);
        rig.next(0);
        if (stream.empty()) {
            const tracker::OverlapRect *overlap = nullptr;
            for (const auto &o : rig.overlaps()) {
                if (o.camera == 0 && o.otherCamera == 1) overlap = &o;
            }
            if (GetParam().stereo) {
                EXPECT_NE(overlap, nullptr);
            }
            stream = generateStream(GetParam(), overlap, jumpFrame);
        }
        auto tracker = tracker::DescriptorTracker::create(
            freak ? tracker::FRAME_DESCRIPTORS_FREAK : tracker::FRAME_DESCRIPTORS_ORB, true, rig.overlaps(),
            parameters, firstTrackId);
        descriptor_test::RecordingObserver observer;
        tracker->setObserver(&observer);
        std::vector<FrameResult> results;
        for (int k = 0; k < kFrameCount; ++k) {
            std::vector<tracker::Frame *> &frames = rig.next(k);
            for (std::size_t c = 0; c < frames.size(); ++c) {
                frames[c]->orbFeatures.clear();
                frames[c]->freakFeatures.clear();
                for (const Generated &g : stream[k][c]) {
                    if (freak) {
                        frames[c]->freakFeatures.push_back(
                            descriptor_test::describedFeature<odometry::FreakDescriptorFeature>(
                                g.x, g.y, g.descriptor.data(), 0.0f));
                    } else {
                        frames[c]->orbFeatures.push_back(
                            descriptor_test::describedFeature<tracker::OrbDescriptorFeature>(
                                g.x, g.y, g.descriptor.data()));
                    }
                }
            }
            FrameResult result;
            odometry::FrameVisualization visualization;
            tracker->track(frames, rig.predictionHook(), 0.05 * k, k, result.output,
                recordRefusals ? &visualization : nullptr);
            result.refusals = visualization.epipolarSources.size();
            result.observed = observer.last;
            results.push_back(std::move(result));
        }
        return results;
    }

    // The generated feature at exactly this pixel.
    static const Generated *at(const FrameFeatures &frame, int camera, const Feature::Point &p) {
        for (const Generated &g : frame.at(static_cast<std::size_t>(camera))) {
            if (g.x == p.x && g.y == p.y) return &g;
        }
        return nullptr;
    }
};

TEST_P(DescriptorStreamTest, KeepsLandmarksInTheirTracks) {
    odometry::Parameters parameters;
    std::vector<FrameFeatures> stream;
    const std::vector<FrameResult> results = run(parameters, stream);

    // Continuity: a landmark reported in a track in one frame set and seen by
    // the same camera in the next is continued by that track there.
    int continuable = 0;
    int continued = 0;
    for (int k = 1; k < kFrameCount; ++k) {
        for (const Feature &before : results[k - 1].output.features) {
            const Generated *g = at(stream[k - 1], before.cameraIndex[0], before.point[0]);
            ASSERT_NE(g, nullptr);
            if (g->label < 0) continue;
            const auto &next = stream[k][static_cast<std::size_t>(before.cameraIndex[0])];
            const auto seen = [&](const Generated &n) { return n.label == g->label; };
            if (std::none_of(next.begin(), next.end(), seen)) continue;
            ++continuable;
            for (const Feature &now : results[k].observed) {
                if (now.id != before.id || now.frameNumber != k) continue;
                const Generated *h = at(stream[k], now.cameraIndex[0], now.point[0]);
                if (h && h->label == g->label) ++continued;
            }
        }
    }
    const double rate = static_cast<double>(continued) / continuable;
    std::printf("%s %s: %d of %d continuable observations kept their track (%.2f %%)\n",
        GetParam().stereo ? "stereo" : "mono", GetParam().descriptorBytes == 64 ? "FREAK" : "ORB", continued,
        continuable, 100.0 * rate);
    EXPECT_GT(continuable, 1000);
    EXPECT_GE(rate, 0.95);

    // No track ever holds two landmarks (clutter and decoys count as their
    // own landmarks); stereo pairs lie within the epipolar tolerance.
    const float tolerance = kHeight * parameters.tracker.stereoEpipolarMaxDistance / 720.0f;
    const float maxDisparity = static_cast<float>(kFocal * kBaseline / parameters.odometry.minTriangulationDistance);
    std::map<int, int> labelOfTrack;
    int stereoPairs = 0;
    for (int k = 0; k < kFrameCount; ++k) {
        for (const Feature &track : results[k].observed) {
            if (track.frameNumber != k) continue;
            for (int slot = 0; slot < 2; ++slot) {
                if (track.cameraIndex[slot] < 0 || track.point[slot].x < 0) continue;
                const Generated *g = at(stream[k], track.cameraIndex[slot], track.point[slot]);
                ASSERT_NE(g, nullptr);
                const auto inserted = labelOfTrack.emplace(track.id, g->label);
                EXPECT_EQ(inserted.first->second, g->label) << "track " << track.id << " frame " << k;
            }
        }
        for (const Feature &track : results[k].output.features) {
            if (!track.isStereo()) continue;
            ++stereoPairs;
            const Feature::Point &p0 = track.point[0];
            const Feature::Point &p1 = track.point[1];
            EXPECT_LT(std::abs(p1.y - p0.y), tolerance);
            EXPECT_GT(p1.x, p0.x - maxDisparity - tolerance);
            EXPECT_LT(p1.x, p0.x + tolerance);
        }
    }
    if (GetParam().stereo) {
        EXPECT_GT(stereoPairs, 1000);
    }
}

// Every reported observation's descriptor entry holds the bytes of the
// feature at that position; a stereo match puts the second camera's bytes
// in both slots.
TEST_P(DescriptorStreamTest, DescriptorEntriesMatchTheObservedFeatures) {
    odometry::Parameters parameters;
    std::vector<FrameFeatures> stream;
    const std::vector<FrameResult> results = run(parameters, stream);
    const std::size_t size = GetParam().descriptorBytes;
    for (int k = 0; k < kFrameCount; ++k) {
        const odometry::TrackerControlOutput &output = results[k].output;
        ASSERT_EQ(output.descriptors.views.size(), output.features.size());
        ASSERT_EQ(output.descriptors.descriptorSize, output.features.empty() ? 0u : size);
        ASSERT_EQ(output.descriptors.descriptors.size(), output.descriptors.keyPoints.size() * output.descriptors.descriptorSize);
        for (std::size_t i = 0; i < output.features.size(); ++i) {
            const Feature &track = output.features[i];
            const auto &reference = output.descriptors.views[i];
            const bool stereo = track.isStereo();
            ASSERT_TRUE(reference[0].valid);
            ASSERT_EQ(reference[1].valid, stereo);
            const Generated *g = stereo ? at(stream[k], track.cameraIndex[1], track.point[1])
                                        : at(stream[k], track.cameraIndex[0], track.point[0]);
            ASSERT_NE(g, nullptr);
            for (int slot = 0; slot < (stereo ? 2 : 1); ++slot) {
                ASSERT_LT(reference[slot].index, output.descriptors.keyPoints.size());
                EXPECT_EQ(0, std::memcmp(output.descriptors.descriptors.data() + reference[slot].index * size,
                                 g->descriptor.data(), size));
            }
        }
    }
}

// Observations that jump off their landmark in one frame set are matched
// over time but break the motion's geometry: RANSAC rejects their tracks,
// which are reported to the observer with status 4, not in the output, and
// never continued (the landmark starts a new track in the next frame set).
TEST_P(DescriptorStreamTest, TracksRejectedByRansacEndThere) {
    constexpr int kJump = 20;
    odometry::Parameters parameters;
    std::vector<FrameFeatures> stream;
    const std::vector<FrameResult> results = run(parameters, stream, false, 1, kJump);
    int continued = 0;
    int rejected = 0;
    for (const Feature &track : results[kJump].observed) {
        if (track.frameNumber != kJump || track.age < 2) continue;
        const Generated *g = at(stream[kJump], track.cameraIndex[0], track.point[0]);
        ASSERT_NE(g, nullptr);
        if (!g->jumped) continue;
        ++continued;
        if (track.status[0] != tracker::TRACK_RANSAC_OUTLIER) continue;
        ++rejected;
        for (const Feature &reported : results[kJump].output.features) EXPECT_NE(reported.id, track.id);
        for (const Feature &next : results[kJump + 1].observed) {
            EXPECT_FALSE(next.id == track.id && next.frameNumber == kJump + 1) << "track " << track.id << " continued";
        }
    }
    // A jump along its point's epipolar line keeps the geometry of a single
    // camera's motion and cannot be told apart.
    std::printf("%d of %d continued jumps rejected\n", rejected, continued);
    EXPECT_GT(continued, 20);
    EXPECT_GE(rejected, 0.7 * continued);
}

// Ids go round after the largest 32-bit id without a stop: a run whose ids
// start just below it is the run from id 1, with every id moved along the
// cycle 1 ... 2^31 - 1.
TEST_P(DescriptorStreamTest, TrackIdsGoRoundAtTheEndOfTheirRange) {
    constexpr std::int64_t kCycle = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kFirst = std::numeric_limits<std::int32_t>::max() - 1500;
    odometry::Parameters parameters;
    std::vector<FrameFeatures> stream;
    const std::vector<FrameResult> reference = run(parameters, stream);
    const std::vector<FrameResult> shifted = run(parameters, stream, false, kFirst);
    const auto moved = [](std::int32_t id) {
        return static_cast<std::int32_t>((static_cast<std::int64_t>(id) - 1 + (kFirst - 1)) % kCycle + 1);
    };
    bool wrapped = false;
    ASSERT_EQ(reference.size(), shifted.size());
    for (std::size_t k = 0; k < reference.size(); ++k) {
        ASSERT_EQ(reference[k].observed.size(), shifted[k].observed.size()) << k;
        for (std::size_t i = 0; i < reference[k].observed.size(); ++i) {
            Feature expected = reference[k].observed[i];
            expected.id = moved(expected.id);
            EXPECT_TRUE(descriptor_test::sameTrack(expected, shifted[k].observed[i])) << k;
            wrapped = wrapped || shifted[k].observed[i].id < kFirst;
        }
        EXPECT_EQ(reference[k].output.descriptors.descriptors, shifted[k].output.descriptors.descriptors) << k;
    }
    EXPECT_TRUE(wrapped) << "the stream should use more than 1500 ids";
}

TEST_P(DescriptorStreamTest, RunsAreReproducible) {
    odometry::Parameters parameters;
    std::vector<FrameFeatures> stream;
    const std::vector<FrameResult> first = run(parameters, stream);
    const std::vector<FrameResult> second = run(parameters, stream);
    expectSameResults(first, second);
}

class DescriptorStereoStreamTest : public DescriptorStreamTest {};

// Decoys on the wrong row with the cheapest descriptors: never taken with
// the epipolar test, often without it.
TEST_P(DescriptorStereoStreamTest, EpipolarTestRefusesDecoys) {
    const auto decoyMatches = [&](float threshold, std::vector<FrameFeatures> &stream) {
        odometry::Parameters parameters;
        parameters.tracker.stereoEpipolarMaxDistance = threshold;
        const std::vector<FrameResult> results = run(parameters, stream);
        int count = 0;
        for (int k = 0; k < kFrameCount; ++k) {
            for (const Feature &track : results[k].output.features) {
                if (!track.isStereo()) continue;
                const Generated *g = at(stream[k], track.cameraIndex[1], track.point[1]);
                if (g && g->decoy) ++count;
            }
        }
        return count;
    };
    std::vector<FrameFeatures> stream;
    EXPECT_EQ(decoyMatches(5.0f, stream), 0);
    EXPECT_GT(decoyMatches(0.0f, stream), 100);
}

// Recording refused candidates makes the matching look at every candidate
// of the four cells; without it, candidates far from the curve are skipped
// unseen. The matches must be the same.
TEST_P(DescriptorStereoStreamTest, SkippingCandidatesFarFromTheCurveChangesNoMatch) {
    std::vector<FrameFeatures> stream;
    odometry::Parameters plain;
    const std::vector<FrameResult> skipping = run(plain, stream);
    odometry::Parameters recording;
    const std::vector<FrameResult> scanning = run(recording, stream, true);
    std::size_t refusals = 0;
    for (const FrameResult &result : scanning) refusals += result.refusals;
    EXPECT_GT(refusals, 1000u);
    expectSameResults(skipping, scanning);
}

std::string streamName(const ::testing::TestParamInfo<StreamConfig> &info) {
    return std::string(info.param.stereo ? "Stereo" : "Mono") + (info.param.descriptorBytes == 64 ? "Freak" : "Orb");
}

INSTANTIATE_TEST_SUITE_P(Streams, DescriptorStreamTest,
    ::testing::Values(StreamConfig{false, 32}, StreamConfig{true, 32}, StreamConfig{false, 64}, StreamConfig{true, 64}),
    streamName);
INSTANTIATE_TEST_SUITE_P(
    Streams, DescriptorStereoStreamTest, ::testing::Values(StreamConfig{true, 32}, StreamConfig{true, 64}), streamName);

} // namespace

} // namespace test_descriptor_stream
