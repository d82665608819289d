/*
 * Turns engine inputs into EngineCall entries and appends them to a log that outlives the engine.
 * An override starts from one of the static builders (named, sample, picture, rgbd), adds the
 * fields particular to it and ends in add(), or for frame inputs in frame(), which also runs the
 * test's onFrame hook. Through that hook a test can answer a frame at once with the callbacks
 * stored in the same log. To read the log after the engine is gone, a test has to copy the `log`
 * pointer while it still has the engine.
 */
#ifndef VELMORA_TESTS_REPLAY_SUPPORT_RECORDING_ENGINE_HPP
#define VELMORA_TESTS_REPLAY_SUPPORT_RECORDING_ENGINE_HPP

// An engine for the replay that records every call it gets (what the
// replay fed, in order), and can answer frame inputs with outputs through
// the callbacks the replay installed.

#include "replay/replay_engine.hpp"

#include "core/util/lidar_sample.hpp"
#include "tracker/frame/frame_set.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora_test {

// One flat record serves all the inputs. Fields that a call does not set keep their defaults, so a
// 0 or NONE can mean either that value or that the input has no such argument; `name` tells which
// fields apply.
struct EngineCall {
    std::string name;
    double time = 0;
    int tag = 0;
    int width = 0;
    int height = 0;
    int depthWidth = 0;
    int depthHeight = 0;
    velmora::ColorFormat format = velmora::ColorFormat::NONE;
    velmora::ColorFormat depthFormat = velmora::ColorFormat::NONE;
    double depthScale = 0;
    std::size_t featureCount = 0;
    // First pixel byte of each picture passed (image, then depth or right).
    std::vector<int> firstBytes;
    // The addresses as they were passed, not owned. They serve for comparing identity; the pixels
    // behind them may be gone once the call has returned.
    std::vector<const std::uint8_t *> pointers;
    // Side samples.
    velmora::Vector3d vector;
    float altitude = 0;
    std::size_t matchCount = 0;
    velmora::WgsCoordinates coordinates;
    velmora::Matrix3d covariance{};
    velmora::Pose pose;
    double orientationVariance = 0;
    // Frame sets: per frame its size, picture pointer (null for none),
    // depth flag and feature count; FREAK records of input frame sets are
    // copied.
    struct SetFrame {
        int width = 0;
        int height = 0;
        // Untyped because it has two sources: the pixel data of an input frame, or the Bitmap
        // object of a tracker frame.
        const void *picture = nullptr;
        bool depth = false;
        std::size_t features = 0;
        std::size_t freakFeatures = 0;
        velmora::ColorFormat format = velmora::ColorFormat::NONE;
        // Filled for input frame sets only; for tracker frame sets `freakFeatures` gives the count
        // while this stays empty.
        std::vector<velmora::InputFreakFeature> freak;
    };
    std::vector<SetFrame> frames;
};

// What a RecordingEngine saw; shared, so that a test reads it after the
// replay has released the engine.
struct EngineLog {
    // Called after every frame input with its call, on the feeding thread.
    std::function<void(const EngineCall &)> onFrame;
    // The callbacks, the hook and the debug counter are not covered by the mutex, which guards the
    // recorded calls alone.
    velmora::Vio::OutputCallback outputCallback;
    ReplayEngine::FrameSetCallback frameSetCallback;
    int debugConnections = 0;
    // Set by the engine's destructor; atomic, so a test may poll it from another thread.
    std::atomic<bool> released{false};

    // Returns a copy made under the lock, so the caller can walk through it while further calls
    // are being added.
    std::vector<EngineCall> calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // calls() takes and releases the lock itself. Holding it here as well would deadlock, as
        // std::mutex is not recursive.
        for (const EngineCall &call : calls()) out.push_back(call.name);
        return out;
    }
    void add(const EngineCall &call) {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(call);
    }

private:
    // Mutable so that the const calls() can lock it.
    mutable std::mutex mutex;
    std::vector<EngineCall> recorded;
};

class RecordingEngine : public ReplayEngine {
public:
    std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();

    // Only marks the release; the log lives on as long as another shared pointer to it exists.
    ~RecordingEngine() override { log->released = true; }

    std::vector<EngineCall> calls() const { return log->calls(); }
    std::vector<std::string> names() const { return log->names(); }

    void addGyro(double time, const velmora::Vector3d &v) override { add(sample("addGyro", time, v)); }
    void addAcc(double time, const velmora::Vector3d &v) override { add(sample("addAcc", time, v)); }
    void addAltitude(double time, float altitude) override {
        EngineCall call = named("addAltitude", time);
        call.altitude = altitude;
        add(call);
    }
    // Only the number of matches is kept, not their contents.
    void addVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) override {
        EngineCall call = named("addVps", time);
        call.matchCount = matches.size();
        add(call);
    }
    void addGnss(double time, const velmora::WgsCoordinates &coordinates, const velmora::Matrix3d &covariance) override {
        EngineCall call = named("addGnss", time);
        call.coordinates = coordinates;
        call.covariance = covariance;
        add(call);
    }
    // Only the time of the sample is recorded.
    void addLidar(const util::LidarSample &sample) override { add(named("addLidar", sample.time)); }
    void addAbsolutePose(const velmora::Pose &pose, const velmora::Matrix3d &covariance, double variance) override {
        EngineCall call = named("addAbsolutePose", pose.time);
        call.pose = pose;
        call.covariance = covariance;
        call.orientationVariance = variance;
        add(call);
    }
    void addTrigger(double time, int tag) override {
        EngineCall call = named("addTrigger", time);
        call.tag = tag;
        add(call);
    }
    void addMonoFrame(double time, int width, int height, const std::uint8_t *data, velmora::ColorFormat format,
        int tag) override {
        frame(picture("addMonoFrame", time, width, height, format, tag, {data}));
    }
    // A null right picture is recorded too: `pointers` keeps two entries and the second first byte
    // is -1.
    void addStereoFrames(double time, int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        velmora::ColorFormat format, int tag) override {
        frame(picture("addStereoFrames", time, width, height, format, tag, {left, right}));
    }
    void addRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight, const std::uint8_t *image,
        const std::uint8_t *depth, velmora::ColorFormat imageFormat, velmora::ColorFormat depthFormat,
        double depthScale, int tag) override {
        frame(rgbd("addRGBDFrame", time, width, height, depthWidth, depthHeight, image, depth, imageFormat,
            depthFormat, depthScale, tag));
    }
    void addUnalignedRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *image, const std::uint8_t *depth, velmora::ColorFormat imageFormat,
        velmora::ColorFormat depthFormat, double depthScale, int tag) override {
        frame(rgbd("addUnalignedRGBDFrame", time, width, height, depthWidth, depthHeight, image, depth, imageFormat,
            depthFormat, depthScale, tag));
    }
    // The features themselves are dropped and only their count kept. No picture is passed, so
    // `pointers` and `firstBytes` stay empty.
    void addMonoFeatures(double time, int width, int height, const velmora::MonocularFeature *, std::size_t count,
        int tag) override {
        EngineCall call = picture("addMonoFeatures", time, width, height, velmora::ColorFormat::NONE, tag, {});
        call.featureCount = count;
        frame(call);
    }
    void addMonoFeaturesWithDepth(double time, int width, int height, const velmora::MonocularFeature *,
        std::size_t count, const std::uint8_t *depth, velmora::ColorFormat depthFormat, const std::uint8_t *image,
        const std::uint8_t *secondImage, velmora::ColorFormat imageFormat, double depthScale, int tag) override {
        // Depth comes before the image here, the reverse of the RGBD calls, so index 0 of
        // `pointers` and `firstBytes` is the depth picture.
        EngineCall call = picture("addMonoFeaturesWithDepth", time, width, height, imageFormat, tag, {depth, image});
        call.featureCount = count;
        call.depthFormat = depthFormat;
        call.depthScale = depthScale;
        // Added to `pointers` alone: this call ends with three pointers but two first bytes.
        call.pointers.push_back(secondImage);
        frame(call);
    }
    void addMonoFeaturesWithUnalignedDepth(double time, int width, int height, const velmora::MonocularFeature *,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depth,
        velmora::ColorFormat depthFormat, double depthScale, const std::uint8_t *image,
        velmora::ColorFormat imageFormat, int tag) override {
        // The same order as the aligned variant, depth then image, but with the depth size
        // recorded and no second image.
        EngineCall call =
            picture("addMonoFeaturesWithUnalignedDepth", time, width, height, imageFormat, tag, {depth, image});
        call.featureCount = count;
        call.depthWidth = depthWidth;
        call.depthHeight = depthHeight;
        call.depthFormat = depthFormat;
        call.depthScale = depthScale;
        frame(call);
    }
    void addFrameSet(const velmora::InputFrameSet &set) override {
        EngineCall call = named("addFrameSet", set.time);
        // The set's number takes the place of the tag that the other frame inputs carry.
        call.tag = set.number;
        for (std::size_t i = 0; i < set.count; ++i) {
            const velmora::InputFrame &f = set.frames[i];
            std::vector<velmora::InputFreakFeature> freak;
            // extraData is cast according to its type tag, so the cast holds only for FREAK data;
            // a null pointer leaves the list empty.
            if (f.extraDataType == velmora::INPUT_EXTRA_DATA_FREAK && f.extraData) {
                const auto &records = *static_cast<const velmora::InputFreakFeatures *>(f.extraData);
                // Copied, because the array belongs to the caller and may not last beyond this
                // call.
                freak.assign(records.features, records.features + records.count);
            }
            // Taken before the vector is moved away, after which its size could not be relied on.
            const std::size_t freakCount = freak.size();
            // The values follow the declaration order of SetFrame; reordering its members would
            // put them in the wrong fields.
            call.frames.push_back(
                {f.width, f.height, f.data, f.depth, f.featureCount, freakCount, f.colorFormat, std::move(freak)});
        }
        frame(call);
    }
    void addTrackerFrameSet(const tracker::FrameSet &set) override {
        EngineCall call = named("addTrackerFrameSet", set.time);
        call.tag = set.index;
        for (const auto &f : set.frames) {
            // Depth wins when a frame has both bitmaps, and the image is then not recorded. With
            // neither, the picture is null and the size comes from the frame's input size.
            const util::Bitmap *bitmap = f->depthBitmap ? f->depthBitmap.get() : f->bitmap.get();
            EngineCall::SetFrame entry;
            entry.width = bitmap ? bitmap->getWidth() : f->getInputWidth();
            entry.height = bitmap ? bitmap->getHeight() : f->getInputHeight();
            // The address of the Bitmap object, not of its pixels; `format` is left at NONE for
            // these entries.
            entry.picture = bitmap;
            entry.depth = static_cast<bool>(f->depthBitmap);
            entry.features = f->inputFeatures.size();
            entry.freakFeatures = f->freakFeatures.size();
            call.frames.push_back(entry);
        }
        frame(call);
    }

    void setOutputCallback(const velmora::Vio::OutputCallback &callback) override { log->outputCallback = callback; }
    void setFrameSetCallback(const FrameSetCallback &callback) override { log->frameSetCallback = callback; }
    void connectDebugAPI(odometry::DebugAPI &) override { ++log->debugConnections; }
    // Nothing is queued here: outputs a test makes go through the callback
    // on the spot (a threaded double delivers what it queued when it goes).
    bool waitForOutputs(std::chrono::milliseconds) override { return true; }
    // No real Vio stands behind this engine, so callers get null.
    velmora::Vio *getVio() override { return nullptr; }

private:
    static EngineCall named(const char *name, double time) {
        EngineCall call;
        call.name = name;
        call.time = time;
        return call;
    }
    static EngineCall sample(const char *name, double time, const velmora::Vector3d &v) {
        EngineCall call = named(name, time);
        call.vector = v;
        return call;
    }
    static EngineCall picture(const char *name, double time, int width, int height, velmora::ColorFormat format,
        int tag, std::vector<const std::uint8_t *> data) {
        EngineCall call = named(name, time);
        call.width = width;
        call.height = height;
        call.format = format;
        call.tag = tag;
        for (const std::uint8_t *p : data) {
            call.pointers.push_back(p);
            // -1 lies outside the byte range 0 to 255 and so marks a null picture unmistakably: a
            // left picture starting with 7 and no right one give {7, -1}. A pointer that is not
            // null needs at least one readable byte.
            call.firstBytes.push_back(p ? p[0] : -1);
        }
        return call;
    }
    static EngineCall rgbd(const char *name, double time, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *image, const std::uint8_t *depth, velmora::ColorFormat imageFormat,
        velmora::ColorFormat depthFormat, double depthScale, int tag) {
        EngineCall call = picture(name, time, width, height, imageFormat, tag, {image, depth});
        call.depthWidth = depthWidth;
        call.depthHeight = depthHeight;
        call.depthFormat = depthFormat;
        call.depthScale = depthScale;
        return call;
    }
    void add(const EngineCall &call) { log->add(call); }
    // The call is stored before the hook runs, so the hook finds it in the log. The lock is
    // already released by then, so the hook may call calls() or names() without deadlock. An empty
    // hook is skipped.
    void frame(const EngineCall &call) {
        add(call);
        if (log->onFrame) log->onFrame(call);
    }
};

} // namespace velmora_test

#endif
