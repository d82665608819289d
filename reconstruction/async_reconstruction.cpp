#include "reconstruction/async_reconstruction.hpp"

#include "core/util/allocator.hpp"
#include "core/util/logging.hpp"

#include <opencv2/core.hpp>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace reconstruction {

Reconstruction::~Reconstruction() = default;

namespace {

using velmora::mapping::Frame;
using velmora::mapping::KeyFrame;

class AsyncReconstruction final : public Reconstruction {
public:
    AsyncReconstruction(const odometry::SlamParameters &parameters, std::unique_ptr<SyncReconstruction> meshing)
        : parameters(parameters), meshing(std::move(meshing)),
          meshPool([] { return std::make_unique<Mesh>(); }, "Mesh allocator") {
        // Callers may keep the meshes of mapping outputs for as long as they
        // like: that must not end the process.
        meshPool.setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
        // A mesh waiting in the pool would otherwise keep its arrays and its
        // texture page (a hundred megabytes and more), which also keeps the
        // texturing from filling that page again.
        meshPool.setRelease([](Mesh &mesh) { mesh.clear(); });
        worker = std::thread([this] { run(); });
    }

    ~AsyncReconstruction() override {
        // With a path the final map, handed over just before, is what the
        // file must show: let the worker finish it. A failed pass empties
        // the pending list too, so this ends.
        if (!parameters.meshOutputPath.empty()) waitUntilDone();
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        workArrived.notify_one();
        worker.join();
        if (parameters.meshOutputPath.empty() || !published) return;
        try {
            published->writeObj(parameters.meshOutputPath);
        } catch (const std::exception &error) {
            // The engine is going: nobody is left to throw to.
            util::logWarn("Dense reconstruction: the final mesh was not written: %s", error.what());
        }
    }

    void update(std::shared_ptr<velmora::mapping::MapperOutput> output) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop) return;
        // The worker reads the pending list without the lock while busy.
        VELMORA_ASSERT(pending.empty());
        std::int64_t largestId = 0;
        if (output && output->map) {
            for (const auto &[id, keyFrame] : output->map->keyFrames) {
                if (!keyFrame) continue;
                const auto stored = colorFrames.find(keyFrame->id);
                if (stored != colorFrames.end()) {
                    if (keyFrame->frameSet) keyFrame->frameSet->rgbFrame = stored->second;
                    colorFrames.erase(stored);
                }
                largestId = std::max(largestId, keyFrame->id);
                pending.push_back(*keyFrame);
            }
        }
        // Frames of key frames the map no longer holds go; those of key
        // frames newer than the map's (not committed yet) wait for a later
        // update.
        colorFrames.erase(colorFrames.begin(), colorFrames.upper_bound(largestId));
        // The worker waits for this instead of looking every so often: the
        // pass starts at once, which keeps the mesh's lag behind the map to
        // the passes themselves.
        if (!pending.empty()) workArrived.notify_one();
    }

    void addKeyFrame(const KeyFrame &keyFrame) override {
        const std::shared_ptr<Frame> frame = keyFrame.frameSet ? keyFrame.frameSet->rgbFrame : nullptr;
        if (!frame) {
            if (!warnedWithoutColorFrame) {
                warnedWithoutColorFrame = true;
                util::logWarn("Dense reconstruction: key frame %lld has no colour frame; key frames without one "
                              "give the mesh textures no colour",
                    static_cast<long long>(keyFrame.id));
            }
            return;
        }
        if (!frame->image) return;
        const velmora::Bitmap &source = *frame->image;
        const PictureShape shape{source.getWidth(), source.getHeight(), source.getColorFormat()};
        std::unique_ptr<velmora::Bitmap> picture;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop || colorFrames.count(keyFrame.id)) return;
            if (!(shape == preparedShape)) {
                preparedShape = shape;
                preparedPictures.clear();
            }
            if (!preparedPictures.empty()) {
                picture = std::move(preparedPictures.back());
                preparedPictures.pop_back();
            }
            ++picturesTaken;
        }
        // The worker prepares the next ones while it has no pass to run.
        workArrived.notify_one();
        // Only the first picture of a size is made here: a new buffer's first
        // writes fault its pages in, which costs the SLAM thread several
        // times the copy itself.
        if (!picture) picture = velmora::Bitmap::create(shape.width, shape.height, shape.format);
        // The picture may be a pooled buffer that the tracker reuses before
        // the worker gets to it: the copy is taken now, while the key frame
        // is the newest. Through matrix headers, which carry each side's row
        // stride (a referenced source may have padded rows). asOpenCV
        // without conversion only makes a header; the source is not written.
        cv::Mat target = picture->asOpenCV(false);
        const_cast<velmora::Bitmap &>(source).asOpenCV(false).copyTo(target);
        auto copy = std::make_shared<Frame>();
        copy->cameraPose = frame->cameraPose;
        copy->depthScale = frame->depthScale;
        copy->image = std::move(picture);
        // Only this thread changes the stored frames (update, addKeyFrame),
        // so the id is still free.
        std::lock_guard<std::mutex> lock(mutex);
        colorFrames.emplace(keyFrame.id, std::move(copy));
    }

    std::shared_ptr<const Mesh> getMesh() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return published;
    }

    bool isBusy() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return !pending.empty();
    }

    void waitUntilDone() override {
        std::unique_lock<std::mutex> lock(mutex);
        workFinished.wait(lock, [this] { return pending.empty(); });
    }

private:
    void run() {
        // Thread labels are cut to 15 characters.
        pthread_setname_np(pthread_self(), "dense reconstru");
        for (;;) {
            bool meshing = false;
            {
                // Woken by an update that brought key frames, by a colour
                // copy that took a prepared picture, or by the destructor.
                std::unique_lock<std::mutex> lock(mutex);
                workArrived.wait(lock, [this] { return stop || !pending.empty() || picturesWanted() > 0; });
                if (stop) return;
                meshing = !pending.empty();
            }
            // First, so that the key frames that arrive during the pass find
            // their pictures ready; it takes milliseconds.
            preparePictures();
            if (meshing) pass();
        }
    }

    // Pictures to prepare: enough for the copies taken between two
    // preparations, with one to spare. Called with the lock held.
    std::size_t picturesWanted() const {
        if (preparedShape.width <= 0 || preparedShape.height <= 0) return 0;
        return preparedPictures.size() < picturesTarget ? picturesTarget - preparedPictures.size() : 0;
    }

    // Makes and touches the pictures of the shape of the last colour copy,
    // without the lock; a failure leaves the copies to make their own.
    void preparePictures() {
        PictureShape shape;
        std::size_t wanted = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Passes that outlast several key frames need more.
            picturesTarget = std::min(kMostPreparedPictures, std::max(picturesTarget, picturesTaken + 1));
            picturesTaken = 0;
            shape = preparedShape;
            wanted = picturesWanted();
        }
        if (wanted == 0) return;
        std::vector<std::unique_ptr<velmora::Bitmap>> made;
        bool failed = false;
        try {
            for (std::size_t i = 0; i < wanted; ++i) {
                std::unique_ptr<velmora::Bitmap> picture = velmora::Bitmap::create(shape.width, shape.height, shape.format);
                // The writes that fault the pages in, here rather than in
                // the copy on the SLAM thread.
                picture->asOpenCV(false).setTo(cv::Scalar::all(0));
                made.push_back(std::move(picture));
            }
        } catch (const std::exception &error) {
            failed = true;
            if (!warnedPreparation) {
                warnedPreparation = true;
                util::logWarn("Dense reconstruction: colour buffers were not prepared: %s", error.what());
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (!(shape == preparedShape)) return;
        for (std::unique_ptr<velmora::Bitmap> &picture : made) {
            if (preparedPictures.size() < kMostPreparedPictures) preparedPictures.push_back(std::move(picture));
        }
        // No retry before the next copy takes one: the worker would
        // otherwise wake again at once.
        if (failed) picturesTarget = preparedPictures.size();
    }

    // One mesh from the pending key frames, published; a failure keeps the
    // previous mesh. Either way the pending list is emptied, which ends the
    // busy state.
    void pass() {
        try {
            // Released first, so that the pool can hand the same mesh out
            // again when nobody else holds it.
            working.reset();
            working = meshPool.next();
            working->clear();
            meshing->process(pending, *working);
            {
                std::lock_guard<std::mutex> lock(mutex);
                published = working;
                pending.clear();
            }
            workFinished.notify_all();
            return;
        } catch (const std::exception &error) {
            util::logWarn("Dense reconstruction: a mesh pass failed and was dropped (the previous mesh stays): %s",
                error.what());
        } catch (...) {
            util::logWarn("Dense reconstruction: a mesh pass failed and was dropped (the previous mesh stays)");
        }
        working.reset();
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending.clear();
        }
        workFinished.notify_all();
    }

    // Width, height and format of a colour picture.
    struct PictureShape {
        int width = 0;
        int height = 0;
        velmora::ColorFormat format = velmora::ColorFormat::NONE;
        bool operator==(const PictureShape &other) const {
            return width == other.width && height == other.height && format == other.format;
        }
    };
    // A bound on the pictures kept ready, a few megabytes at camera sizes.
    static constexpr std::size_t kMostPreparedPictures = 8;

    const odometry::SlamParameters &parameters;
    // Used by the worker alone (and destroyed after it is joined).
    std::unique_ptr<SyncReconstruction> meshing;
    util::Allocator<Mesh> meshPool;
    // The mesh the worker fills (or filled last); the worker's alone.
    std::shared_ptr<Mesh> working;
    // The caller's thread alone.
    bool warnedWithoutColorFrame = false;
    // The worker's alone.
    bool warnedPreparation = false;

    // Guards everything below.
    mutable std::mutex mutex;
    // Key frames became pending, or stop was set (the worker waits on it).
    std::condition_variable workArrived;
    // The pending list became empty (waitUntilDone waits on it).
    std::condition_variable workFinished;
    bool stop = false;
    // Shallow copies (id, shared frame set and cloud), ascending id.
    std::vector<KeyFrame> pending;
    // Own copies of colour frames by key-frame id.
    std::map<std::int64_t, std::shared_ptr<Frame>> colorFrames;
    std::shared_ptr<const Mesh> published;
    // Pictures for colour copies, made and touched by the worker, of the
    // shape of the latest copy; how many copies were taken since the worker
    // last prepared, and how many it keeps ready.
    PictureShape preparedShape;
    std::vector<std::unique_ptr<velmora::Bitmap>> preparedPictures;
    std::size_t picturesTaken = 0;
    std::size_t picturesTarget = 2;

    // Last: started once everything it uses exists.
    std::thread worker;
};

} // namespace

std::unique_ptr<Reconstruction> Reconstruction::create(const odometry::SlamParameters &parameters) {
    if (!parameters.denseReconstruction) return nullptr;
    return create(parameters, SyncReconstruction::create(parameters));
}

std::unique_ptr<Reconstruction> Reconstruction::create(
    const odometry::SlamParameters &parameters, std::unique_ptr<SyncReconstruction> meshing) {
    if (!parameters.denseReconstruction) return nullptr;
    VELMORA_ASSERT(meshing != nullptr);
    return std::make_unique<AsyncReconstruction>(parameters, std::move(meshing));
}

void submitMapperOutput(Reconstruction &reconstruction, const odometry::SlamParameters &parameters,
    std::shared_ptr<velmora::mapping::MapperOutput> output) {
    if (!output) return;
    if (parameters.meshTextures && output->map && !output->map->keyFrames.empty()) {
        const std::shared_ptr<KeyFrame> &newest = output->map->keyFrames.rbegin()->second;
        if (newest) reconstruction.addKeyFrame(*newest);
    }
    if (reconstruction.isBusy()) {
        if (!output->finalMap || parameters.meshOutputPath.empty()) return;
        reconstruction.waitUntilDone();
    }
    reconstruction.update(std::move(output));
}

} // namespace reconstruction
