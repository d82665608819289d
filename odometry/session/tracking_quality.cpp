#include "odometry/session/tracking_quality.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "odometry/tracking_label.hpp"

#include <cstddef>
#include <vector>

namespace odometry {

int visualUpdateFrameInterval(const Parameters &parameters) {
    const int interval = parameters.odometry.visualUpdateFrameInterval;
    return interval > 0 ? interval : 1;
}

int visualUpdateTrackTarget(const Parameters &parameters) {
    // The engine's standard update size. A frame whose update used about
    // that many tracks is well constrained, however many more a raised
    // limit (or none) lets an update take: a frame that offers 30 tracks,
    // all of them passing the gate, is no lost frame because the limit
    // allows 50.
    static const int standard = VioParameters().maxSuccessfulVisualUpdates;
    const VioParameters &p = parameters.odometry;
    int target = standard;
    for (const int limit : {p.maxSuccessfulVisualUpdates, p.maxTriangulationsPerUpdate}) {
        if (limit >= 1 && limit < target) target = limit;
    }
    return target;
}

namespace {

// The newest `capacity` verdicts (1 good, 0 bad).
class QualityWindow {
public:
    explicit QualityWindow(std::size_t capacity) : values(capacity, 0.0f) {
        VELMORA_ASSERT(capacity > 0);
    }

    void push(float value) {
        values[next] = value;
        next = (next + 1) % values.size();
        if (count < values.size()) ++count;
    }

    // Single precision throughout, like the thresholds it is compared with:
    // 48 of 60 is then exactly 0.8f and not below it.
    float mean() const {
        if (count == 0) return 0.0f;
        float sum = 0.0f;
        for (std::size_t i = 0; i < count; ++i) sum += values[i];
        return sum / static_cast<float>(count);
    }

    std::size_t size() const { return count; }
    std::size_t capacity() const { return values.size(); }

private:
    std::vector<float> values;
    std::size_t next = 0;
    std::size_t count = 0;
};

// Frames of the visual-update rate in `seconds`, at least one.
std::size_t windowCapacity(const Parameters &parameters, float seconds) {
    const double targetRate = parameters.tracker.targetFrameRate;
    const double rate = targetRate > 0 ? targetRate : 30.0;
    const double frames = rate / visualUpdateFrameInterval(parameters) * seconds;
    const std::size_t capacity = frames > 0 ? static_cast<std::size_t>(frames) : 0;
    return capacity > 0 ? capacity : 1;
}

class TrackingQualityEstimatorImpl : public TrackingQualityEstimator {
public:
    explicit TrackingQualityEstimatorImpl(const Parameters &parameters)
        : parameters(parameters), longWindow(windowCapacity(parameters, parameters.odometry.qualityLongWindow)),
          shortWindow(windowCapacity(parameters, parameters.odometry.qualityShortWindow)) {}

    TrackingLabel getStatus() const override {
        switch (state) {
        case STATE_INIT: return TRACKING_LABEL_INITIALIZING;
        case STATE_GOOD:
        case STATE_DEGRADED: return TRACKING_LABEL_TRACKING;
        case STATE_LOST: return TRACKING_LABEL_LOST;
        default: util::fatal("invalid state %d", state);
        }
    }

    bool isGood() const override { return state == STATE_GOOD; }

    std::string getStatusText() const override {
        switch (state) {
        case STATE_INIT: return "INIT";
        case STATE_GOOD: return "";
        case STATE_DEGRADED: return "DEGRADED";
        case STATE_LOST: return "LOST";
        default: util::fatal("invalid state %d", state);
        }
    }

    void update(bool stationary, int attempted, int succeeded, double t) override {
        const VioParameters &p = parameters.odometry;
        const bool good = stationary ||
            (static_cast<float>(succeeded) >=
                    static_cast<float>(visualUpdateTrackTarget(parameters)) * p.qualityMinSuccessFraction &&
                static_cast<float>(attempted) * p.qualityMaxFailureFraction > static_cast<float>(attempted - succeeded));
        if (!started) {
            started = true;
            startTime = p.qualityWarmupTime + t;
        }
        const float verdict = good ? 1.0f : 0.0f;
        longWindow.push(verdict);
        shortWindow.push(verdict);

        const int before = state;
        if (before != STATE_GOOD) {
            const float threshold = before == STATE_INIT ? p.qualityInitThreshold : p.qualityRecoverThreshold;
            const bool shortWindowFull = static_cast<float>(shortWindow.size()) >=
                static_cast<float>(shortWindow.capacity()) * p.qualityShortWindowFill;
            if (shortWindowFull && shortWindow.mean() >= threshold && t > startTime) {
                state = STATE_GOOD;
            } else if (before == STATE_INIT || before == STATE_LOST) {
                return;
            }
        }

        // The rating starts from the state before this call: one that was
        // only just raised to good falls back to INIT or LOST when the long
        // window is between the two thresholds.
        if (static_cast<double>(longWindow.size()) > static_cast<double>(longWindow.capacity()) * 0.5) {
            const float m = longWindow.mean();
            if (m < p.qualityLostThreshold) {
                state = STATE_LOST;
            } else if (m < p.qualityDegradedThreshold) {
                state = (before == STATE_GOOD || before == STATE_DEGRADED) ? STATE_DEGRADED : before;
            } else {
                state = STATE_GOOD;
            }
        }
    }

private:
    const Parameters &parameters;
    QualityWindow longWindow;
    QualityWindow shortWindow;
    int state = STATE_INIT;
    bool started = false;
    double startTime = 0;
};

} // namespace

TrackingQualityEstimator::~TrackingQualityEstimator() = default;

std::unique_ptr<TrackingQualityEstimator> TrackingQualityEstimator::create(const Parameters &parameters) {
    return std::make_unique<TrackingQualityEstimatorImpl>(parameters);
}

} // namespace odometry
