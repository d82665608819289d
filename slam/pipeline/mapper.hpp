#ifndef VELMORA_SLAM_PIPELINE_MAPPER_HPP
#define VELMORA_SLAM_PIPELINE_MAPPER_HPP

// The public view of the SLAM map and its delivery: one mapping key frame per
// key frame the pipeline commits (its camera frames, posed from the map, and
// its point cloud), kept in line with the map as SLAM moves and removes key
// frames, and handed out after every key-frame candidate as a fresh
// velmora::mapping::MapperOutput, first to the pipeline's own mapping
// callback (dense reconstruction) and then to the caller's mapper callback
// through the output sink. At SLAM shutdown a last output flagged final is
// delivered and waited for.
//
// What is handed out is never written again: every output has map, key-frame
// and frame-set objects of its own; frames are shared between outputs only
// while a key frame neither moves nor loses its images. A key frame that
// moves gets new frame objects (sharing the images) and the pictures of a
// key frame travel in the first output that holds it only: the mapper's own
// frames then become copies without images, so later outputs carry none,
// and a first output dropped by a full queue frees its pictures with it.
// Consumers may therefore read kept outputs on any thread without a lock.
//
// Every operation except waitForCallback runs on the thread that runs the
// SLAM pipeline.

#include <velmora/mapping.hpp>

#include <functional>
#include <memory>

namespace reconstruction {
struct Mesh;
}

namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
class MapperOutputSink;
struct KeyFrame;

class Mapper {
public:
    // The pipeline's own receiver of every output, called on the pipeline's
    // thread before the caller's callback; it may change the output.
    using MappingCallback = std::function<void(std::shared_ptr<velmora::mapping::MapperOutput>)>;

    virtual ~Mapper();

    // A key frame just committed to the map and the tracker frame set of
    // the candidate it came from; an earlier key frame with its id is
    // replaced. Its frames take the key frame's map pose.
    virtual void addKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) = 0;
    // Follows the map by id: a kept key frame the map no longer holds is
    // removed, one whose map pose differs in any bit gets new frames at the
    // new pose; both count as updated. Key frames the map holds but that
    // were never added (those of a loaded map) are left out.
    virtual void updateMap(const Map &map) = 0;
    // The newest mesh of dense reconstruction: null keeps the current mesh,
    // the mesh already wrapped keeps its wrapper.
    virtual void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) = 0;
    // Builds one output and delivers it: to the mapping callback, then to
    // the sink when it has a mapper callback. Clears the updated ids.
    virtual void triggerCallback(bool finalMap) = 0;
    // Blocks until the final output has been delivered, or dropped
    // undelivered by the sink (whose queue was closed first); returns at
    // once afterwards. Call only after triggerCallback(true).
    virtual void waitForCallback() = 0;

    // The sink (may be null) is not owned and must outlive every delivery;
    // the mapping callback may be empty. The first candidate's tracking
    // frames fix the transforms between the rig's cameras.
    static std::unique_ptr<Mapper> create(
        MapperOutputSink *outputSink, MappingCallback mappingCallback, const tracker::FrameSet &firstFrameSet);
};

} // namespace slam

#endif
