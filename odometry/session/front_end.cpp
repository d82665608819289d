#include "odometry/session/front_end.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/sync/imu_sample_sync.hpp"
#include "odometry/odometry_output.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <unsupported/Eigen/MatrixFunctions>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

namespace odometry {

FrontEnd::~FrontEnd() = default;

namespace {

// Times no input reaches: "nothing yet".
constexpr double kNoTime = -1e100;

// One dead-reckoned state. Orientation w, x, y, z as in the filter (R(q)
// maps world vectors into the IMU frame); angular velocity and acceleration
// in the world frame, gravity removed from the acceleration. A state whose
// orientation is all zero is invalid: no prediction.
struct PredictedState {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();

    bool valid() const { return !orientation.isZero(0); }
};

Eigen::Vector4d hamilton(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    // Eigen's product, not util::quaternionProduct: its rounding is the one
    // the stored outputs were made with.
    return util::fromEigenQuaternion(util::toEigenQuaternion(a) * util::toEigenQuaternion(b));
}

// Dead reckoning from the newest applied back-end output over the IMU samples
// received since. Samples are integrated once, in arrival order, when a
// prediction needs them; a newly applied output restarts the integration
// from its own state and integrates again the samples already used after
// its time.
class ImuPropagator {
public:
    explicit ImuPropagator(double gravityMagnitude) : gravity(0, 0, -gravityMagnitude) {
        state.orientation = Eigen::Vector4d(1, 0, 0, 0);
    }

    void append(const ImuPair &sample) { samples.push_back(sample); }

    // The state at the last buffered sample strictly earlier than x, or the
    // applied output's own state when none was integrated; invalid when that
    // cannot be known yet (no sample at or after x has arrived, or x lies
    // before the state).
    PredictedState predict(double x) {
        if (!initialised) return PredictedState();
        std::size_t i = next;
        const std::size_t n = samples.size();
        if (i == n) return PredictedState();
        if (samples[i].time >= x) {
            const PredictedState s = smoothed();
            if (i > 0 && x > samples[i - 1].time) return s;
            if (s.valid() && x >= s.time) return s;
            return PredictedState();
        }
        while (i < n && x > samples[i].time) {
            next = i + 1;
            integrate(samples[i]);
            ++i;
        }
        return smoothed();
    }

    // Restarts from back-end output o. With a smoothing duration d > 0 the
    // jump from the old to the new dead reckoning is blended out over d
    // seconds, unless the position jumps by maxJump metres or more.
    void restart(const Output &o, double d, double maxJump) {
        // The old dead reckoning first consumes every sample older than o.
        std::size_t m = 0;
        while (m < samples.size() && samples[m].time < o.time) {
            if (initialised && m == next) {
                next = m + 1;
                integrate(samples[m]);
            }
            ++m;
        }
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(m));
        if (next >= m) {
            next -= m;
            const PredictedState old = smoothed();
            reset(o);
            for (std::size_t i = 0; i < next; ++i) integrate(samples[i]);
            if (d > 0) {
                const PredictedState renewed = smoothed();
                offset.position = old.position - renewed.position;
                offset.velocity = old.velocity - renewed.velocity;
                offset.orientation = hamilton(renewed.orientation, util::quaternionConjugate(old.orientation)).normalized();
                if (offset.position.norm() < maxJump) {
                    smoothingDuration = d;
                    smoothingRemaining = d;
                } else {
                    offset.orientation.setZero();
                }
            }
        } else {
            // Only before the first output: nothing was integrated.
            next = 0;
            reset(o);
        }
        initialised = true;
    }

private:
    bool smoothing() const { return offset.valid(); }

    void reset(const Output &o) {
        state.time = o.time;
        state.position = o.position;
        state.orientation = o.orientation;
        state.velocity = o.velocity;
        state.angularVelocity = o.angularVelocity.cast<double>();
        state.acceleration = o.acceleration.cast<double>();
        accelerometerBias = o.accelerometerAdditiveBias;
        gyroscopeBias = o.gyroscopeAdditiveBias;
        offset.orientation.setZero();
    }

    void integrate(const ImuPair &sample) {
        const double dt = sample.time - state.time;
        state.time = sample.time;
        if (dt <= 0) return;
        const Eigen::Vector3d w = sample.gyroscope - gyroscopeBias;
        // Left multiplication by the pure quaternion (0, w) on (w, x, y, z).
        Eigen::Matrix4d L;
        L << 0, -w.x(), -w.y(), -w.z(),
            w.x(), 0, -w.z(), w.y(),
            w.y(), w.z(), 0, -w.x(),
            w.z(), -w.y(), w.x(), 0;
        const Eigen::Matrix4d rotation = (-0.5 * dt * L).exp();
        // Not renormalised: the exponential of a skew-symmetric matrix keeps
        // the norm up to rounding.
        state.orientation = rotation * state.orientation;
        state.position += dt * state.velocity;
        // R(q)^T takes IMU-frame vectors into the world frame.
        const Eigen::Matrix3d imuToWorld = util::quaternionToRotationMatrix(state.orientation).transpose();
        state.acceleration = imuToWorld * (sample.accelerometer - accelerometerBias) + gravity;
        state.velocity += dt * state.acceleration;
        state.angularVelocity = imuToWorld * w;
        if (smoothingRemaining > 0) {
            smoothingRemaining -= dt;
            if (smoothingRemaining <= 0) {
                smoothingRemaining = 0;
                offset.orientation.setZero();
            }
        }
    }

    // The state with the remaining share c of the last jump added back.
    PredictedState smoothed() const {
        if (!smoothing()) return state;
        const double c = smoothingRemaining / smoothingDuration;
        PredictedState s = state;
        s.position = state.position + c * offset.position;
        s.velocity = state.velocity + c * offset.velocity;
        // dq slerped towards the identity by 1 - c, with the weights of
        // Eigen's Quaternion::slerp (dq.slerp(1 - c, identity)) written out;
        // the sum is left unnormalised, as there.
        const Eigen::Vector4d &dq = offset.orientation;
        const double d = dq(0);
        const double absD = std::abs(d);
        double dqWeight = c;
        double identityWeight = 1 - c;
        if (absD < 1 - std::numeric_limits<double>::epsilon()) {
            const double theta = std::acos(absD);
            const double sinTheta = std::sin(theta);
            dqWeight = std::sin(c * theta) / sinTheta;
            identityWeight = std::sin((1 - c) * theta) / sinTheta;
        }
        if (d < 0) identityWeight = -identityWeight;
        const Eigen::Vector4d S = dqWeight * dq + identityWeight * Eigen::Vector4d(1, 0, 0, 0);
        s.orientation = hamilton(util::quaternionConjugate(S), state.orientation).normalized();
        // World rates of the blended attitude: into the IMU frame with the
        // state's attitude, back out with the blended one.
        s.angularVelocity = util::quaternionToRotationMatrix(s.orientation).transpose()
            * (util::quaternionToRotationMatrix(state.orientation) * state.angularVelocity);
        return s;
    }

    std::deque<ImuPair> samples;
    std::size_t next = 0;
    PredictedState state;
    // Old minus new dead reckoning at the last restart: position, velocity
    // and the rotation q_new q_old*; smoothing is on while its orientation is
    // not all zero.
    PredictedState offset;
    double smoothingDuration = 1.0;
    double smoothingRemaining = 0;
    Eigen::Vector3d gravity;
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    bool initialised = false;
};

struct Request {
    double time = 0;
    int tag = 0;
    // Arrival order: equal times are answered in the order they came.
    std::uint64_t sequence = 0;
};

struct LaterRequest {
    bool operator()(const Request &a, const Request &b) const {
        if (a.time != b.time) return a.time > b.time;
        return a.sequence > b.sequence;
    }
};

class FrontEndImpl : public FrontEnd {
public:
    explicit FrontEndImpl(const Parameters &parameters)
        : parameters(parameters), propagator(parameters.odometry.gravityMagnitude) {}

    void addImu(const ImuPair &sample) override {
        std::lock_guard<std::mutex> lock(inputMutex);
        newestImuTime = std::max(newestImuTime, sample.time);
        propagator.append(sample);
        emissionStep();
    }

    void addOutput(const Output &output, bool publish) override {
        std::lock_guard<std::mutex> lock(inputMutex);
        pendingOutputs.emplace_back(output, publish);
        emissionStep();
    }

    void setTimeShift(double seconds) override { timeShift.store(seconds); }

    void addFrame(double frameTime, int frameSetIndex, Visualization visualization) override {
        // Shifted once: the same time goes on the heap and with the record.
        addRequest(frameTime - timeShift.load(), frameSetIndex, std::move(visualization));
    }

    void addTrigger(double time, int tag) override { addRequest(time, tag, Visualization(nullptr, noDelete)); }

    bool pollOutput(Output &out) override {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (emitted.empty()) return false;
        out = std::move(emitted.front());
        emitted.pop_front();
        return true;
    }

private:
    static void noDelete(FrameVisualization *) {}

    void addRequest(double time, int tag, Visualization visualization) {
        // A time that orders with nothing (NaN) or that no sample reaches
        // would break the heap's order or block every request behind it.
        if (!std::isfinite(time)) return;
        std::lock_guard<std::mutex> lock(inputMutex);
        if (visualization) {
            const auto deleter = visualization.get_deleter();
            visualizations.emplace_back(
                time, std::shared_ptr<FrameVisualization>(visualization.release(), deleter));
        }
        newestRequestTime = std::max(newestRequestTime, time);
        requests.push({time, tag, nextSequence++});
        emissionStep();
    }

    void emissionStep() {
        const double delay = parameters.odometry.frontendOutputDelay;
        while (!pendingOutputs.empty() && newestImuTime - delay > pendingOutputs.front().first.time) {
            applyOutput(pendingOutputs.front().first, pendingOutputs.front().second);
            pendingOutputs.pop_front();
        }
        if (!hasOutput) return;
        if (!requests.empty()) {
            // A request that cannot be answered yet stays on the heap.
            emitEarliest();
        } else {
            // Integrates the samples older than every request so far, so
            // that answering the next one costs little.
            propagator.predict(newestRequestTime);
        }
    }

    void applyOutput(const Output &o, bool publish) {
        const bool hadEmitted = lastEmittedTime >= 0;
        const double referenceTime = hasOutput ? lastApplied.time : o.time;
        while (!requests.empty() && requests.top().time < referenceTime) requests.pop();
        // Requests older than o are answered from the previous output's dead
        // reckoning before o replaces it.
        while (!requests.empty() && requests.top().time < o.time) {
            const Request request = requests.top();
            if (lastEmittedTime > request.time) {
                util::logWarn("unexpected trigger time, discarding");
                requests.pop();
            } else if (!emitEarliest()) {
                util::logWarn("discarding trigger %g", request.time);
                requests.pop();
            }
        }
        const VioParameters &p = parameters.odometry;
        double duration = 0;
        if (p.frontendSmoothing && hadEmitted) duration = (o.time - lastApplied.time) / p.frontendSmoothingFactor;
        propagator.restart(o, duration, p.frontendSmoothingMaxJump);
        lastApplied = o;
        lastAppliedPublish = publish;
        hasOutput = true;
        // Answers carry no pixels: they are not at a frame's time. The list
        // belongs to this output alone from here on (the back end hands each
        // output a list of its own), so it is marked once, before any answer
        // shares it.
        if (lastApplied.pointFeatures) {
            for (PointFeature &feature : *lastApplied.pointFeatures) {
                feature.u = -1.0f;
                feature.v = -1.0f;
            }
        }
    }

    bool emitEarliest() {
        const Request request = requests.top();
        const double x = request.time;
        const PredictedState s = propagator.predict(x);
        if (!s.valid() || x > newestImuTime) return false;
        Output out = lastApplied;
        const bool publish = lastAppliedPublish;
        lastEmittedTime = x;
        out.time = x;
        out.tag = request.tag;
        out.position = s.position;
        out.orientation = s.orientation;
        out.velocity = s.velocity;
        out.angularVelocity = s.angularVelocity.cast<float>();
        out.acceleration = s.acceleration.cast<float>();
        out.gnssOutput.reset();
        out.frameVisualization.reset();
        while (!visualizations.empty() && visualizations.front().first <= x) {
            if (visualizations.front().first == x) out.frameVisualization = std::move(visualizations.front().second);
            visualizations.pop_front();
        }
        requests.pop();
        if (publish || previousPublish) {
            std::lock_guard<std::mutex> lock(outputMutex);
            emitted.push_back(std::move(out));
        }
        // One more answer goes out after the back end stops publishing.
        previousPublish = publish;
        return true;
    }

    const Parameters parameters;
    std::mutex inputMutex;
    // Input mutex from here on.
    ImuPropagator propagator;
    std::priority_queue<Request, std::vector<Request>, LaterRequest> requests;
    std::uint64_t nextSequence = 0;
    std::deque<std::pair<double, std::shared_ptr<FrameVisualization>>> visualizations;
    double newestImuTime = kNoTime;
    double newestRequestTime = kNoTime;
    double lastEmittedTime = kNoTime;
    bool previousPublish = false;
    Output lastApplied;
    bool lastAppliedPublish = false;
    bool hasOutput = false;
    std::deque<std::pair<Output, bool>> pendingOutputs;
    // Written by the back end's thread, read by frame input.
    std::atomic<double> timeShift{0.0};
    std::mutex outputMutex;
    // Output mutex.
    std::deque<Output> emitted;
};

} // namespace

std::unique_ptr<FrontEnd> FrontEnd::create(const Parameters &parameters) {
    return std::make_unique<FrontEndImpl>(parameters);
}

} // namespace odometry
