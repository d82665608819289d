#include "slam/pipeline/mapper.hpp"

#include "core/util/logging.hpp"
#include "core/util/se3.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/mapping/aligner.hpp"
#include "slam/mapping/frame_set_wrapper.hpp"
#include "slam/mapping/mesh_wrapper.hpp"
#include "slam/mapping/point_cloud_wrapper.hpp"
#include "slam/mapping/undistorter.hpp"
#include "slam/pipeline/mapper_output_sink.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace slam {

Mapper::~Mapper() = default;

namespace {

using velmora::mapping::Frame;

// The completion of the final delivery. Shared with the output's task, so
// that a completion running after the mapper is gone touches nothing freed.
struct FinalDelivery {
    std::mutex mutex;
    std::condition_variable condition;
    bool finalDelivered = false;

    void signal() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finalDelivered = true;
        }
        condition.notify_all();
    }
};

// Signals the final delivery when its completion runs, and also when the
// sink drops the task undelivered (the last copy of the completion goes):
// the pipeline's wait then ends instead of hanging on an output that can no
// longer arrive.
class FinalSignal {
public:
    explicit FinalSignal(std::shared_ptr<FinalDelivery> delivery) : delivery(std::move(delivery)) {}
    ~FinalSignal() { delivery->signal(); }
    FinalSignal(const FinalSignal &) = delete;
    FinalSignal &operator=(const FinalSignal &) = delete;

    void fire() const { delivery->signal(); }

private:
    std::shared_ptr<FinalDelivery> delivery;
};

// A camera-to-world transform as a public pose at `time`.
velmora::Pose publicPose(double time, const util::SE3 &cameraToWorld) {
    const Eigen::Matrix4d m = cameraToWorld.toMatrix();
    velmora::Matrix4d rows;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) rows[r][c] = m(r, c);
    }
    return velmora::Pose::fromMatrix(time, rows);
}

// A new frame object: frames that may have been handed out are never
// written again.
std::shared_ptr<Frame> withPose(const std::shared_ptr<Frame> &frame, const velmora::Pose &pose) {
    if (!frame) return nullptr;
    auto copy = std::make_shared<Frame>(*frame);
    copy->cameraPose.pose = pose;
    return copy;
}

std::shared_ptr<Frame> withoutImage(const std::shared_ptr<Frame> &frame) {
    if (!frame || !frame->image) return frame;
    auto copy = std::make_shared<Frame>(*frame);
    copy->image.reset();
    return copy;
}

// Exact comparison of all seven components: any change, however small,
// re-poses the key frame's frames.
bool samePose(const util::SE3 &a, const util::SE3 &b) {
    return a.t.x() == b.t.x() && a.t.y() == b.t.y() && a.t.z() == b.t.z() && a.q.x() == b.q.x() &&
           a.q.y() == b.q.y() && a.q.z() == b.q.z() && a.q.w() == b.q.w();
}

class MapperImpl final : public Mapper {
public:
    MapperImpl(MapperOutputSink *outputSink, MappingCallback mappingCallback, const tracker::FrameSet &firstFrameSet)
        : outputProcessor(outputSink), mappingCallback(std::move(mappingCallback)),
          alignerCache(std::make_shared<AlignerCache>()), undistorterCache(std::make_shared<UndistorterCache>()),
          finalDelivery(std::make_shared<FinalDelivery>()) {
        std::vector<tracker::Frame *> tracking;
        firstFrameSet.getTrackingFrames(tracking);
        // Entry i maps coordinates of tracking camera i into those of camera
        // 0, the key frame's own coordinates.
        cameraTransforms.emplace_back();
        for (std::size_t i = 1; i < tracking.size(); ++i) {
            cameraTransforms.push_back(
                util::SE3::fromMatrix(tracking[0]->getImuToCamera() * tracking[i]->getImuToCamera().inverse()));
        }
    }

    void addKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) override {
        const std::shared_ptr<FrameSetWrapper> wrapper =
            FrameSetWrapper::create(frameSet, cameras, alignerCache, undistorterCache);
        pose(*wrapper, keyFrame.time, keyFrame.pose);
        Kept &kept = keyFrames[keyFrame.id];
        kept.frameSet = wrapper;
        kept.pointCloud = keyFrame.pointCloud ? std::make_shared<PointCloudWrapper>(keyFrame.pointCloud) : nullptr;
        kept.posedAt = keyFrame.pose;
        newKeyFrameIds.insert(keyFrame.id);
        updatedKeyFrameIds.insert(keyFrame.id);
    }

    void updateMap(const Map &map) override {
        // Both tables ascend by id: one merge walk matches them. Map key
        // frames never added here (a loaded map's) are stepped over.
        const Map::Range<Map::KeyFrameTable::const_iterator> mapKeyFrames = map.keyFrames();
        auto mapEntry = mapKeyFrames.begin();
        for (auto kept = keyFrames.begin(); kept != keyFrames.end();) {
            const std::int64_t id = kept->first;
            while (mapEntry != mapKeyFrames.end() && mapEntry->first < id) ++mapEntry;
            if (mapEntry == mapKeyFrames.end() || mapEntry->first != id) {
                updatedKeyFrameIds.insert(id);
                newKeyFrameIds.erase(id);
                kept = keyFrames.erase(kept);
                continue;
            }
            const KeyFrame &keyFrame = mapEntry->second;
            Kept &entry = kept->second;
            if (!samePose(entry.posedAt, keyFrame.pose)) {
                updatedKeyFrameIds.insert(id);
                entry.posedAt = keyFrame.pose;
                pose(*entry.frameSet, keyFrame.time, keyFrame.pose);
            }
            ++kept;
            ++mapEntry;
        }
    }

    void setMesh(std::shared_ptr<const reconstruction::Mesh> newMesh) override {
        if (!newMesh || (mesh && mesh->mesh == newMesh)) return;
        mesh = std::make_shared<MeshWrapper>(std::move(newMesh));
    }

    void triggerCallback(bool finalMap) override {
        auto output = std::make_shared<velmora::mapping::MapperOutput>();
        output->finalMap = finalMap;
        output->map = std::make_shared<velmora::mapping::Map>();
        std::map<std::int64_t, std::shared_ptr<velmora::mapping::KeyFrame>> &outputKeyFrames = output->map->keyFrames;
        for (const auto &[id, kept] : keyFrames) {
            auto keyFrame = std::make_shared<velmora::mapping::KeyFrame>();
            keyFrame->id = id;
            keyFrame->pointCloud = kept.pointCloud;
            // A frame set object of this output's own, sharing the frames.
            keyFrame->frameSet = std::make_shared<FrameSetWrapper>(*kept.frameSet);
            outputKeyFrames.emplace_hint(outputKeyFrames.end(), id, std::move(keyFrame));
        }
        output->mesh = mesh;
        output->updatedKeyFrames.assign(updatedKeyFrameIds.rbegin(), updatedKeyFrameIds.rend());
        // The pictures of the new key frames travel with this output only.
        for (const std::int64_t id : newKeyFrameIds) {
            const auto kept = keyFrames.find(id);
            if (kept != keyFrames.end()) releaseImages(*kept->second.frameSet);
        }
        newKeyFrameIds.clear();
        updatedKeyFrameIds.clear();

        std::function<void()> completion;
        if (finalMap) completion = [signal = std::make_shared<FinalSignal>(finalDelivery)] { signal->fire(); };
        if (mappingCallback) mappingCallback(output);
        if (outputProcessor && outputProcessor->hasMapperOutputCallback()) {
            outputProcessor->deliverMapperOutput(std::move(output), std::move(completion));
        } else if (completion) {
            completion();
        }
    }

    void waitForCallback() override {
        std::unique_lock<std::mutex> lock(finalDelivery->mutex);
        finalDelivery->condition.wait(lock, [this] { return finalDelivery->finalDelivered; });
    }

private:
    // What the mapper keeps of a key frame it added.
    struct Kept {
        // The mapper's own, never handed out: outputs get copies.
        std::shared_ptr<FrameSetWrapper> frameSet;
        // Empty when the key frame has no point cloud.
        std::shared_ptr<PointCloudWrapper> pointCloud;
        // The map pose the frames were last posed at.
        util::SE3 posedAt;
    };

    // Tracking camera i into camera 0. A rig with one tracking camera has
    // no second camera to place a secondary or unregistered depth frame at:
    // such frames take the primary camera's pose.
    const util::SE3 &cameraTransform(std::size_t i) {
        if (i < cameraTransforms.size()) return cameraTransforms[i];
        if (!warnedSingleCamera) {
            warnedSingleCamera = true;
            util::logWarn("Mapping output: the rig has one tracking camera; frames of a second camera (secondary "
                          "image or unregistered depth map) are placed at the first camera.");
        }
        return cameraTransforms[0];
    }

    // New frames at the map pose (primary camera to world) of a key frame.
    void pose(FrameSetWrapper &frameSet, double time, const util::SE3 &mapPose) {
        const velmora::Pose primary = publicPose(time, mapPose);
        frameSet.primaryFrame = withPose(frameSet.primaryFrame, primary);
        frameSet.rgbFrame = withPose(frameSet.rgbFrame, primary);
        if (frameSet.depthFrame) {
            const util::SE3 &toPrimary = frameSet.depthAlignedToPrimary ? cameraTransforms[0] : cameraTransform(1);
            frameSet.depthFrame = withPose(frameSet.depthFrame, publicPose(time, mapPose * toPrimary));
        }
        if (frameSet.secondaryFrame) {
            frameSet.secondaryFrame = withPose(frameSet.secondaryFrame, publicPose(time, mapPose * cameraTransform(1)));
        }
    }

    static void releaseImages(FrameSetWrapper &frameSet) {
        frameSet.primaryFrame = withoutImage(frameSet.primaryFrame);
        frameSet.secondaryFrame = withoutImage(frameSet.secondaryFrame);
        frameSet.rgbFrame = withoutImage(frameSet.rgbFrame);
        frameSet.depthFrame = withoutImage(frameSet.depthFrame);
    }

    // Not owned; may be null.
    MapperOutputSink *outputProcessor;
    MappingCallback mappingCallback;
    // The key frames kept for output, ascending id.
    std::map<std::int64_t, Kept> keyFrames;
    std::shared_ptr<MeshWrapper> mesh;
    // Added, moved or removed since the last delivery.
    std::set<std::int64_t> updatedKeyFrameIds;
    // Added since the last delivery: their frames still hold images.
    std::set<std::int64_t> newKeyFrameIds;
    MappingCameras cameras;
    std::shared_ptr<AlignerCache> alignerCache;
    std::shared_ptr<UndistorterCache> undistorterCache;
    // One per tracking camera of the first frame set; entry 0 the identity.
    std::vector<util::SE3> cameraTransforms;
    bool warnedSingleCamera = false;
    std::shared_ptr<FinalDelivery> finalDelivery;
};

} // namespace

std::unique_ptr<Mapper> Mapper::create(
    MapperOutputSink *outputSink, MappingCallback mappingCallback, const tracker::FrameSet &firstFrameSet) {
    return std::make_unique<MapperImpl>(outputSink, std::move(mappingCallback), firstFrameSet);
}

} // namespace slam
