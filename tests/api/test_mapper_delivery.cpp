// Mapping outputs from the mapper through the engine's output processor to
// a caller's mapper callback: a callback that throws, a slow one behind a
// one-entry queue that drops its oldest entry (the dropped outputs take
// their pictures with them) or makes the mapper wait, and a caller thread
// that reads kept outputs while the mapper goes on (for the
// ThreadSanitizer build).

#include "api/output_processor.hpp"
#include "slam/pipeline/mapper.hpp"

#include "slam/support/mapper_scene.hpp"
#include "support/log_capture.hpp"
#include "support/sync_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_mapper_delivery {

namespace {

using velmora::mapping::MapperOutput;
using velmora_test::MapperRig;

// The mapper of a stereo rig with hand-built key frames, delivering through
// a real output processor. Declared in the order they must be destroyed in
// reverse: the processor outlives nothing the mapper hands it.
struct Delivery {
    Delivery(int queueSize, bool dropOldest, api::OutputProcessor::MapperOutputCallback callback) {
        processor = api::OutputProcessor::create(4, queueSize, dropOldest, false);
        processor->setMapperOutputCallback(std::move(callback));
        mapper = slam::Mapper::create(processor.get(), {}, *rig.frameSet(rig.pictures(1), true, true, false));
    }

    // Adds key frame `id` with fresh pictures (watched through `pictures`)
    // and a small point cloud, moves every earlier key frame a little, and
    // delivers one output.
    void step(int id) {
        const MapperRig::Pictures p = rig.pictures(id);
        for (const auto &bitmap : {p.grey0, p.grey1, p.colour, p.depth}) pictures.push_back(bitmap);
        for (auto &[existing, keyFrame] : map->keyFrames()) keyFrame.pose.t.z() += 0.01;
        slam::KeyFrame &keyFrame = velmora_test::putKeyFrame(*map, id);
        auto cloud = std::make_shared<util::PointCloud>();
        cloud->positions = {Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(float(id), 0, 1)};
        keyFrame.pointCloud = cloud;
        mapper->addKeyFrame(keyFrame, *rig.frameSet(p, true, true, false));
        mapper->updateMap(*map);
        mapper->triggerCallback(false);
    }

    void finish() {
        mapper->updateMap(*map);
        mapper->triggerCallback(true);
        mapper->waitForCallback();
    }

    int livePictures() const {
        int count = 0;
        for (const auto &picture : pictures) count += !picture.expired();
        return count;
    }

    MapperRig rig;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<api::OutputProcessor> processor;
    std::unique_ptr<slam::Mapper> mapper;
    std::vector<std::weak_ptr<util::Bitmap>> pictures;
};

// What a callback saw, taken under a lock (it runs on the output thread).
struct Seen {
    std::mutex mutex;
    std::vector<std::shared_ptr<const MapperOutput>> outputs;
    void add(std::shared_ptr<const MapperOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back(std::move(output));
    }
    std::vector<std::shared_ptr<const MapperOutput>> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return outputs;
    }
};

TEST(MapperDelivery, AThrowingCallbackIsLoggedAndDeliveryGoesOn) {
    Seen seen;
    std::string log;
    {
        Delivery delivery(4, false, [&](std::shared_ptr<const MapperOutput> output) {
            seen.add(output);
            throw std::runtime_error("the caller's mapping failure");
        });
        log = velmora_test::captureOutput([&] {
            for (int id = 1; id <= 3; ++id) delivery.step(id);
            delivery.finish();
        }).err;
    }
    const auto outputs = seen.taken();
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_TRUE(outputs.back()->finalMap);
    EXPECT_NE(log.find("the caller's mapping failure"), std::string::npos) << log;
}

// A slow callback behind a one-entry queue that drops its oldest entry: the
// mapper never waits, each dropped output frees the pictures that were new
// in it at once, and the final output still arrives.
TEST(MapperDelivery, ASlowCallbackLosesOutputsNotMemory) {
    // What the callback saw; it keeps no output, as a caller that is done
    // with each one.
    struct Summary {
        std::size_t keyFrames;
        std::vector<std::int64_t> updated;
        bool finalMap;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Summary> seen;
    velmora_test::Gate started, release;
    std::atomic<bool> first{true};
    Delivery delivery(1, true, [&](std::shared_ptr<const MapperOutput> output) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({output->map->keyFrames.size(), output->updatedKeyFrames, output->finalMap});
            changed.notify_all();
        }
        if (first.exchange(false)) {
            started.open();
            release.pass();
        }
    });
    delivery.step(1);
    started.pass();
    // Output 1 is in the callback; each of outputs 2 to 6 replaces the one
    // queued before it.
    const std::string log = velmora_test::captureOutput([&] {
        for (int id = 2; id <= 6; ++id) delivery.step(id);
    }).err;
    EXPECT_NE(log.find("Discarding mapper output"), std::string::npos) << log;
    // Alive: the pictures of key frame 1 (in the callback) and of key frame
    // 6 (queued); those of 2 to 5 went with their dropped outputs.
    EXPECT_EQ(delivery.livePictures(), 8);
    for (std::size_t i = 0; i < delivery.pictures.size(); ++i) {
        const bool kept = i < 4 || i >= 20;
        EXPECT_EQ(delivery.pictures[i].expired(), !kept) << i;
    }
    release.open();
    {
        // Output 6 taken before the final one is queued, which would
        // otherwise replace it.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return seen.size() == 2; });
    }
    delivery.finish();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[1].keyFrames, 6u);
        // Key frame 6 new, every other one moved by it.
        EXPECT_EQ(seen[1].updated, (std::vector<std::int64_t>{6, 5, 4, 3, 2, 1}));
        EXPECT_TRUE(seen[2].finalMap);
    }
    // With every output delivered or dropped and the processor gone, no
    // picture is held any more: the mapper keeps none of its own.
    delivery.processor.reset();
    EXPECT_EQ(delivery.livePictures(), 0);
}

TEST(MapperDelivery, BlockingModeDeliversEveryOutput) {
    Seen seen;
    {
        Delivery delivery(1, false, [&](std::shared_ptr<const MapperOutput> output) {
            seen.add(output);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
        for (int id = 1; id <= 8; ++id) delivery.step(id);
        delivery.finish();
    }
    const auto outputs = seen.taken();
    ASSERT_EQ(outputs.size(), 9u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(outputs[i]->map->keyFrames.size(), i + 1);
        EXPECT_EQ(outputs[i]->updatedKeyFrames.front(), std::int64_t(i + 1));
        EXPECT_FALSE(outputs[i]->finalMap);
    }
    EXPECT_TRUE(outputs[8]->finalMap);
}

// A caller that keeps every output and reads it on a thread of its own while
// the mapper moves every key frame on each step: kept outputs never change
// under the reader (each key frame's frames stay at one rigid rig pose), and
// the ThreadSanitizer build sees no race.
TEST(MapperDelivery, KeptOutputsCanBeReadWhileTheMapperGoesOn) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<const MapperOutput>> kept;
    bool done = false;
    Delivery delivery(2, false, [&](std::shared_ptr<const MapperOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(std::move(output));
        changed.notify_all();
    });
    const Eigen::Matrix4d camera1ToCamera0 =
        delivery.rig.cameras[0].imuToCamera * delivery.rig.cameras[1].imuToCamera.inverse();

    std::atomic<int> readings{0};
    std::atomic<double> worst{0.0};
    std::thread reader([&] {
        std::size_t read = 0;
        for (;;) {
            std::vector<std::shared_ptr<const MapperOutput>> outputs;
            bool last;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return done || kept.size() > read; });
                outputs = kept;
                read = kept.size();
                last = done;
            }
            // Every kept output again, each time a new one arrives.
            double largest = 0;
            for (const auto &output : outputs) {
                for (const auto &[id, keyFrame] : output->map->keyFrames) {
                    const velmora::mapping::FrameSet &frames = *keyFrame->frameSet;
                    const Eigen::Matrix4d primary = velmora_test::matrixOf(frames.primaryFrame->cameraPose.pose);
                    const Eigen::Matrix4d secondary = velmora_test::matrixOf(frames.secondaryFrame->cameraPose.pose);
                    largest = std::max(largest, (primary * camera1ToCamera0 - secondary).cwiseAbs().maxCoeff());
                    if (frames.primaryFrame->image) {
                        const auto undistorted = frames.getUndistortedFrame(frames.primaryFrame);
                        if (undistorted->image->getWidth() != delivery.rig.width) largest = 1;
                    }
                    if (keyFrame->pointCloud && keyFrame->pointCloud->getPositionData()[0] != 1.0f) largest = 1;
                }
                ++readings;
            }
            worst = std::max(worst.load(), largest);
            if (last) return;
        }
    });
    for (int id = 1; id <= 40; ++id) delivery.step(id);
    delivery.finish();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    reader.join();
    EXPECT_GT(readings.load(), 0);
    EXPECT_LT(worst.load(), 1e-9);
}

} // namespace

} // namespace test_mapper_delivery
