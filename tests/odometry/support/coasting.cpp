/*
 * Measures how position error grows over each textureless window by dead reckoning on the clip's
 * IMU samples. For a window it picks two outputs from the run, one before the fade-out and one
 * after the fade-in, and turns the times into sample indices. The same integrator then runs three
 * times from the onset sample: from the truth, from the truth with vibration removed, and from the
 * filter's estimate. All end positions are compared in the filter's world, so the truth first goes
 * through the alignment stored with the onset output. The samples must be in time order.
 */
#include "coasting.hpp"

#include "core/util/rotation.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora_test {
namespace {

// Position and velocity are in world axes; integrate() advances the state in place, so each run
// needs its own copy of the start.
struct Strapdown {
    Eigen::Vector3d position;
    Eigen::Vector3d velocity;
    Eigen::Matrix3d imuToWorld;
};

Eigen::Matrix3d rotationExp(const Eigen::Vector3d &w) {
    const double angle = w.norm();
    // Without this exit a zero rotation would divide by zero, and the NaN axis would spread into
    // every later position.
    if (angle == 0.0) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

// Integrates the samples from the one at `first` up to the last one at or
// before `end`, gravity along -z of the world. With `biases` the readings are
// corrected by those (gyroscope, accelerometer) throughout; without, each by
// the true biases inside it. Without the vibration, the rotor vibration
// inside each reading is taken out too.
void integrate(Strapdown &state, const std::vector<ImuSample> &imu, std::size_t first, double end, double gravity,
    const std::pair<Eigen::Vector3d, Eigen::Vector3d> *biases, bool withVibration = true) {
    const Eigen::Vector3d g(0, 0, -gravity);
    const auto corrected = [&](const ImuSample &sample, Eigen::Vector3d &rate, Eigen::Vector3d &force) {
        rate = sample.gyroscope - (biases ? biases->first : sample.gyroscopeBias);
        force = sample.accelerometer - (biases ? biases->second : sample.accelerometerBias);
        if (withVibration) return;
        rate -= sample.gyroscopeVibration;
        force -= sample.accelerometerVibration;
    };
    // The sample at `first` only opens the first step, so the state stays unchanged if no later
    // sample lies within `end`.
    for (std::size_t i = first + 1; i < imu.size() && imu[i].time <= end + 1e-9; ++i) {
        Eigen::Vector3d rate0, force0, rate1, force1;
        corrected(imu[i - 1], rate0, force0);
        corrected(imu[i], rate1, force1);
        const double dt = imu[i].time - imu[i - 1].time;
        // The rate is measured in the IMU frame, so the increment multiplies on the right. The new
        // orientation is needed before the acceleration, because the second reading is rotated
        // with it.
        const Eigen::Matrix3d next = state.imuToWorld * rotationExp(0.5 * (rate0 + rate1) * dt);
        const Eigen::Vector3d acceleration = 0.5 * (state.imuToWorld * force0 + next * force1) + g;
        // Position must be advanced before velocity, as it uses the step's starting velocity. With
        // dt 0.01, velocity 1 and acceleration 2, position gains 0.0101 and velocity becomes 1.02.
        state.position += dt * state.velocity + 0.5 * dt * dt * acceleration;
        state.velocity += dt * acceleration;
        state.imuToWorld = next;
    }
}

// Index of the first sample at or after t, or of the last sample when t lies beyond them all. The
// list must not be empty.
std::size_t sampleAt(const std::vector<ImuSample> &imu, double t) {
    const auto it = std::lower_bound(
        imu.begin(), imu.end(), t - 1e-9, [](const ImuSample &s, double value) { return s.time < value; });
    return static_cast<std::size_t>(std::min<std::ptrdiff_t>(it - imu.begin(), std::ptrdiff_t(imu.size()) - 1));
}

} // namespace

std::vector<CoastingStretch> analyseCoasting(const SyntheticClip &clip, const ConsistencyRun &run) {
    std::vector<CoastingStretch> stretches;
    const FlightPath *flight = clip.trajectory().flightPath();
    if (!flight) return stretches;
    const double fade = flight->options().textureFadeDuration;
    const double gravity = 9.81;
    const std::vector<ImuSample> &imu = clip.imu();
    const std::vector<TexturelessWindow> &windows = flight->texturelessWindows();
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const double fadeStart = windows[w].start - fade;
        const double end = windows[w].end + fade;
        // The last window has no successor, so its closing output may come at any later time.
        const double nextStart = w + 1 < windows.size() ? windows[w + 1].start - fade : 1e300;
        const FrameConsistency *onset = nullptr;
        const FrameConsistency *closing = nullptr;
        for (const FrameConsistency &f : run.frames) {
            if (!f.hasErrors) continue;
            // The onset is overwritten by each later match, while the closing output keeps its
            // first. With a window from 10 to 14 s and a fade of 0.5 s, the onset is the last
            // tracking output up to 9.5 s and the closing one the first from 14.5 s.
            if (f.time <= fadeStart + 1e-9 && f.tracking) onset = &f;
            if (!closing && f.time >= end - 1e-6 && f.time < nextStart) closing = &f;
        }
        // A missing closing output doesn't drop the window; only the filter's own figures are then
        // left out.
        if (!onset || end > clip.options().duration) continue;

        CoastingStretch s;
        const std::size_t first = sampleAt(imu, onset->time);
        // The integration ends on the last sample at or before the end.
        std::size_t last = sampleAt(imu, end);
        // sampleAt() rounds up: for an end of 14.5 s and samples at 14.498 and 14.503 s it gives
        // the later one, so step back.
        if (last > first && imu[last].time > end + 1e-9) --last;
        const ImuSample &sample = imu[first];
        s.onset = sample.time;
        s.end = imu[last].time;
        const TrajectoryState truth0 = clip.truth(sample.time);
        const TrajectoryState truth1 = clip.truth(s.end);
        const Eigen::Matrix3d &A = onset->alignRotation;
        const Eigen::Vector3d &b = onset->alignTranslation;
        const Eigen::Matrix3d estimateRotation =
            util::quaternionToRotationMatrix(onset->orientation.normalized()).transpose();

        s.velocityError = onset->velocityErrorVector;
        s.orientationError = onset->orientationErrorVector;
        s.accelerometerBiasError = onset->accelerometerBias - sample.accelerometerBias;
        s.gyroscopeBiasError = onset->gyroscopeBias - sample.gyroscopeBias;
        s.velocityStd = onset->velocityStd;
        s.orientationStd = onset->orientationStd;
        s.accelerometerBiasStd = onset->accelerometerBiasStd;
        s.gyroscopeBiasStd = onset->gyroscopeBiasStd;
        s.onsetPositionStd = onset->positionStd;

        const double T = truth1.time - truth0.time;
        // An error of 0.02 m/s over 5 s gives 0.1 m. The gyroscope bias error has no term here; it
        // acts only through the integration from the estimate.
        s.velocityTerm = s.velocityError * T;
        // Truth minus estimate of the acceleration: the estimate removes
        // the bias it believes in, so a bias estimated too high leaves the
        // estimate's acceleration low by R (b_est - b_true).
        s.biasTerm = 0.5 * T * T * (estimateRotation * s.accelerometerBiasError);
        // R_true = exp(e) R_est turns the specific force (about +g up) by e.
        s.tiltTerm = 0.5 * T * T * s.orientationError.cross(Eigen::Vector3d(0, 0, gravity));

        // The truth's own start, in the filter's world.
        const Strapdown truthStart{
            A * truth0.position + b, A * truth0.velocity, A * truth0.imuToWorld.topLeftCorner<3, 3>()};
        const Eigen::Vector3d trueEnd = A * truth1.position + b;
        Strapdown fromTruth = truthStart;
        integrate(fromTruth, imu, first, s.end, gravity, nullptr);
        Strapdown withoutVibration = truthStart;
        integrate(withoutVibration, imu, first, s.end, gravity, nullptr, false);
        Strapdown fromEstimate{onset->position, onset->velocity, estimateRotation};
        // Gyroscope first, as integrate() reads the pair; both halves have the same type, so a
        // swap would still compile.
        const std::pair<Eigen::Vector3d, Eigen::Vector3d> estimatedBiases(
            onset->gyroscopeBias, onset->accelerometerBias);
        integrate(fromEstimate, imu, first, s.end, gravity, &estimatedBiases);
        const Eigen::Vector3d onsetError = onset->positionErrorVector;
        s.truthStartGrowth = trueEnd - fromTruth.position;
        s.truthStartGrowthWithoutVibration = trueEnd - withoutVibration.position;
        // The estimate already starts off by the onset error, so that is subtracted to leave
        // growth alone; the runs from the truth start at zero error.
        s.estimateStartGrowth = (trueEnd - fromEstimate.position) - onsetError;
        if (closing) {
            s.hasFilter = true;
            s.filterGrowth = closing->positionErrorVector - onsetError;
            s.endPositionStd = closing->positionStd;
        }
        stretches.push_back(s);
    }
    return stretches;
}

} // namespace velmora_test
