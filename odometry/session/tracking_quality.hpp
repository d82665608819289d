#ifndef VELMORA_ODOMETRY_SESSION_TRACKING_QUALITY_HPP
#define VELMORA_ODOMETRY_SESSION_TRACKING_QUALITY_HPP

// Turns the per-frame outcome of the visual update into a tracking state:
// INIT until tracking has been good for a while, then good, DEGRADED or
// LOST. A frame is good when the IMU says the device stands still, or when
// enough of the tracks the update tried passed its gate. Two rings of the
// recent good/bad verdicts decide: the short one lets tracking start (from
// INIT) or recover (from DEGRADED and LOST), the long one rates it once more
// than half full. LOST is reached only from a rated state, so a run that
// never tracks stays in INIT.
//
// Window lengths are given in seconds (qualityShortWindow,
// qualityLongWindow) and turned into frames of targetFrameRate (30 Hz when
// unset) divided by the visual-update frame interval, since the estimator is
// updated on visual-update frames only.
//
// Used on the back end's thread only.

#include "odometry/tracking_label.hpp"

#include <memory>
#include <string>

namespace odometry {

struct Parameters;

// visualUpdateFrameInterval, read as 1 when it is 0 or less (every frame is
// a visual-update frame then), so that it can divide frame numbers and rates.
int visualUpdateFrameInterval(const Parameters &parameters);

// The count of used tracks a frame's quality is judged against: the
// smallest of the update's two limits (maxSuccessfulVisualUpdates,
// maxTriangulationsPerUpdate, those that are set) and the default of
// maxSuccessfulVisualUpdates. A limit below the success limit lowers it, as
// every frame would fall short of a count the update cannot reach and
// tracking be declared lost while it is fine. A limit above the default does
// not raise it: where the frames offer fewer tracks than the limit (slow
// motion, a small scene), every frame would again fall short, tracking be
// lost for good with every track passing the gate, and no output follow.
int visualUpdateTrackTarget(const Parameters &parameters);

class TrackingQualityEstimator {
public:
    // Internal states; getStatus reports them as output labels.
    static constexpr int STATE_INIT = 0;
    static constexpr int STATE_GOOD = 1;
    static constexpr int STATE_DEGRADED = 2;
    static constexpr int STATE_LOST = 3;

    virtual ~TrackingQualityEstimator();

    // The output label: initialising, tracking while good or degraded, or
    // lost (never awaiting a map).
    virtual TrackingLabel getStatus() const = 0;
    virtual bool isGood() const = 0;
    // One visual-update frame at time t (seconds): whether the IMU reported
    // the device stationary, and how many tracks the visual update tried
    // (reached its Jacobian stage) and how many passed its gate.
    virtual void update(bool stationary, int attempted, int succeeded, double t) = 0;
    // "INIT", "DEGRADED", "LOST", or empty while good, so a status line
    // shows nothing while tracking is fine.
    virtual std::string getStatusText() const = 0;

    // The parameters are referenced and must outlive the estimator.
    static std::unique_ptr<TrackingQualityEstimator> create(const Parameters &parameters);
};

} // namespace odometry

#endif
