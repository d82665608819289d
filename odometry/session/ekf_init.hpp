#ifndef VELMORA_ODOMETRY_SESSION_EKF_INIT_HPP
#define VELMORA_ODOMETRY_SESSION_EKF_INIT_HPP

// Anchors the filter during its first frames with a stereo camera. While it
// has not finished, the back end calls it instead of the visual update: it
// captures a reference set of at least 20 stereo-triangulated feature points
// in world coordinates (from the filter's pose at that frame), then for the
// following frames solves the camera pose against those points and feeds it
// to the filter as strong position and orientation measurements. The solved
// pose is taken relative to the reference camera and re-anchored on the
// filter's present estimate of the reference frame's trail pose, so drift of
// the filter between the two frames does not enter the measurement.
//
// States: capturing -> measuring -> finished after cameraTrailLength / 2
// successful measurements, or at once when no two tracking cameras overlap.
// Fewer than 3 correspondences return to capturing and restart the count;
// losing the reference frame from the window returns to capturing and keeps
// the count; a failed pose search only skips the frame.
//
// Used on the back end's thread only.

#include <memory>
#include <vector>

namespace tracker {
class Camera;
class Frame;
class FrameSet;
struct Feature;
} // namespace tracker

namespace odometry {

class DebugObserver;
class EKF;
class TrackStore;
struct Parameters;

class EkfInit {
public:
    virtual ~EkfInit();

    // Null disconnects; the observer must outlive its connection.
    virtual void setDebugAPI(DebugObserver *debug) = 0;
    virtual bool isInitialized() const = 0;

    // One frame, after its observations entered the track store's entry 0.
    // `camera` is tracking frame 0's camera, `features` the tracker's output
    // for the frame set, `trackingFrames` its tracking frames (at least one).
    // True when this call fed a pose measurement to the filter, or found that
    // no cameras overlap.
    virtual bool initialize(EKF &filter, const TrackStore &trackStore, const tracker::Camera &camera,
        const std::vector<tracker::Feature> &features, const std::vector<tracker::Frame *> &trackingFrames,
        const tracker::FrameSet &frameSet) = 0;

    // None unless useStereoTriangulation is set. Without useStereo the
    // construction is fatal ("EkfInit requires -useStereo."). The parameters
    // are referenced and must outlive the object.
    static std::unique_ptr<EkfInit> create(const Parameters &parameters);
};

} // namespace odometry

#endif
