#ifndef VELMORA_TESTS_TRACKER_TEST_DESCRIPTOR_FIXTURES_HPP
#define VELMORA_TESTS_TRACKER_TEST_DESCRIPTOR_FIXTURES_HPP

// Small builders shared by the descriptor-tracker tests: configured frames of
// a pinhole rig (blank images: the descriptor tracker reads only the
// features), seeded descriptors with flipped bits, and prediction hooks.

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "codegen/parameters.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/descriptor_feature.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/track_observer.hpp"

namespace descriptor_test {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 400.0;

// Frame sets of a rig whose frames carry only descriptor features. The
// parameters are referenced: set them before the first frame set.
class DescriptorRig {
public:
    DescriptorRig(std::vector<velmora_test::RigCamera> cameras, const odometry::Parameters &parameters)
        : sets(std::move(cameras), parameters) {}

    // A new frame set; its tracking frames are in `frames` until the next call.
    std::vector<tracker::Frame *> &next(int frameNumber) {
        const std::vector<cv::Mat> blank(
            sets.rig().size(), cv::Mat(sets.rig()[0].height, sets.rig()[0].width, CV_8UC1, cv::Scalar(0)));
        frameSet = sets.make(blank, 0.05 * frameNumber, frameNumber);
        frameSet->getTrackingFrames(frames);
        return frames;
    }

    const std::vector<tracker::OverlapRect> &overlaps() const { return sets.overlaps(); }
    // The test stand-in for odometry's hook: over time each point is
    // predicted where it was, between cameras at a depth of 3 m.
    const tracker::FeaturePredictionHook &predictionHook() const { return *sets.input(frameSet).predictionHook; }
    const velmora_test::RigFrameSets &frameSets() const { return sets; }

    std::vector<tracker::Frame *> frames;

private:
    velmora_test::RigFrameSets sets;
    std::shared_ptr<tracker::FrameSet> frameSet;
};

// Pinhole cameras side by side along x, `spacing` metres apart, parallel axes.
inline std::vector<velmora_test::RigCamera> pinholeRow(int count, double spacing) {
    std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, 0.0);
    for (int i = 1; i < count; ++i) {
        velmora_test::RigCamera camera = rig[0];
        camera.imuToCamera(0, 3) = -spacing * i;
        rig.push_back(camera);
    }
    return rig;
}

template <std::size_t N>
std::array<std::uint8_t, N> randomDescriptor(std::mt19937 &engine) {
    std::array<std::uint8_t, N> bytes;
    for (auto &b : bytes) b = static_cast<std::uint8_t>(engine() >> 24);
    return bytes;
}

// Flips `count` distinct bits chosen by the engine.
inline void flipBits(std::uint8_t *bytes, std::size_t size, int count, std::mt19937 &engine) {
    std::vector<bool> flipped(size * 8, false);
    for (int done = 0; done < count;) {
        const std::size_t bit = engine() % (size * 8);
        if (flipped[bit]) continue;
        flipped[bit] = true;
        bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] ^ (1u << (bit % 8)));
        ++done;
    }
}

// The first `count` bits flipped, for exact distances.
inline void flipLeadingBits(std::uint8_t *bytes, int count) {
    for (int bit = 0; bit < count; ++bit) {
        bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] ^ (1u << (bit % 8)));
    }
}

template <class Feature>
Feature describedFeature(float x, float y, const std::uint8_t *descriptor, float size = -1.0f) {
    Feature feature;
    std::copy(descriptor, descriptor + sizeof(feature.descriptor), feature.descriptor);
    feature.x = x;
    feature.y = y;
    feature.size = size;
    return feature;
}

// Every field the descriptor tracker writes.
inline bool sameTrack(const tracker::Feature &a, const tracker::Feature &b) {
    return a.id == b.id && a.cameraIndex == b.cameraIndex && a.status == b.status && a.point[0].x == b.point[0].x &&
        a.point[0].y == b.point[0].y && a.point[1].x == b.point[1].x && a.point[1].y == b.point[1].y &&
        a.depth == b.depth && a.age == b.age && a.frameNumber == b.frameNumber &&
        a.keypointIndex == b.keypointIndex;
}

// Keeps the last track list handed over.
struct RecordingObserver : tracker::TrackObserver {
    void onFeatureTracks(const std::vector<tracker::Feature> &tracks) override {
        last = tracks;
        ++calls;
    }
    std::vector<tracker::Feature> last;
    int calls = 0;
};

// Predicts every point where it is.
inline tracker::FeaturePredictionHook identityHook() {
    return [](const std::vector<tracker::Feature::Point> &source, const std::vector<int> &, const tracker::Frame &,
               const tracker::Frame &, int, int, std::vector<tracker::Feature::Point> &predicted) {
        predicted = source;
    };
}

} // namespace descriptor_test

#endif
