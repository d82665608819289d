#ifndef VELMORA_ODOMETRY_SESSION_SESSION_HPP
#define VELMORA_ODOMETRY_SESSION_SESSION_HPP

// The filter back end. Every paired IMU sample propagates the filter; a
// sample that carries a frame set also runs the frame pipeline: duplicate
// check, feature tracking, stereo initialisation or the visual update,
// tracking quality, the window of past frames with the filter's camera-pose
// trail, the SLAM hand-over and the output (in the coordinate transformer's
// output frame, with the pose trail and point features).
//
// A frame number that is a multiple of visualUpdateFrameInterval (or any
// frame while the window holds fewer than two entries) is a key-frame
// candidate; other frames replace the newest window entry instead of adding
// one, unless SLAM asks for the frame. Outputs carry the tracking quality as
// their label.
//
// GNSS fixes go to GNSS fusion (useGnssFusion), which updates the filter
// once it has tied the odometry world to east-north-up, and outputs carry
// the ENU pose from then on. External poses (useExternalPoseFusion) align
// the filter to the first and then update its position; VPS samples
// attached to a frame correct its pose through reprojection updates after
// the frame entered the trail.

#include "core/util/allocator.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/odometry_output.hpp"
#include "odometry/slam_records.hpp"

#include <memory>
#include <vector>

namespace odometry {

class CoordinateTransformer;
class PointCloudHandler;
class SlamFactory;
class SlamHandler;

// What lives on across resets of the back end.
struct SessionResources {
    explicit SessionResources(const Parameters &parameters, SlamFactory *slamFactory = nullptr);
    ~SessionResources();

    const Parameters &parameters;
    // Makes the SLAM stage when useSlam is set; not owned (the engine's).
    SlamFactory *slamFactory;
    // Control's debug handle, once connected.
    DebugAPI *debugSlot = nullptr;
    // The outputs' point-feature lists.
    util::Allocator<std::vector<PointFeature>> pointCloudPool;
    // Key-frame candidates on their way to SLAM (at most 100; the hand-over
    // keeps fewer in flight).
    util::Allocator<slam::Slam::Input> slamInputPool;
    // One warning per kind of dropped side sample for the engine's life.
    bool warnedNoTrackingFrame = false;
    // Made by the first session. The SLAM map and the alignment of the
    // outputs to it outlive a reset of the back end: a successor that keeps
    // the pose goes on in its predecessor's odometry world, so the map, its
    // alignment and its results stay valid, while a new SLAM stage would
    // start an empty map and throw the alignment away (the outputs would
    // jump from the map's frame back to the odometry's, and the map saved at
    // the end would hold only what followed the last reset). Last, so that
    // the hand-over goes before the pools and the parts it refers to.
    std::unique_ptr<CoordinateTransformer> coordinateTransformer;
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    std::unique_ptr<SlamHandler> slamHandler;
};

// A session over the resources (the filter back end of createBackEnd). With
// useImuStationarityTest, a stationarityWindowSize below 3 throws
// std::invalid_argument.
std::unique_ptr<BackEnd> createSession(std::unique_ptr<SessionResources> resources);

} // namespace odometry

#endif
