// velmora-consistency: the odometry filter's consistency on a synthetic clip.
// Runs the same clip (scene and motion) with N sensor-noise seeds through
// odometry control and writes, per frame, the NEES averaged over the runs,
// with the 95 % band a consistent filter stays in; tools/plot_consistency.py
// draws the file. Engine parameters go after the options as -KEY=VALUE.
//
//   velmora-consistency [--runs=N] [--duration=S] [--mono] [--flight] [--seed=N]
//                       [--first-noise-seed=N] [--projected-tracks[=PX]]
//                       [--csv=PATH] [--innovations=PATH] [--trace=PATH]
//                       [--accelerometer-bias-walk=D] [-KEY=VALUE ...]
//
// --flight runs the sample tool's flight clip (a drone with rotor vibration,
// large IMU biases and textureless stretches; 80 s unless --duration says
// otherwise) instead of the hand-held sway. --trace writes every output of
// every run: the error vectors against the truth (also while not TRACKING),
// whether the picture showed no motion (the still-view test), the filter's
// standard deviations, and the estimated and true biases;
// tools/consistency/bias_consistency.py summarises and draws the
// accelerometer bias from it.
//
// --accelerometer-bias-walk sets the random-walk density of the simulated
// accelerometer bias (m/s^3/sqrt(Hz); 0: constant biases) in place of the
// clip's own.
//
// --projected-tracks replaces the rendered pictures by tracks of the scene's
// points at their true projections plus white noise of PX pixels (default:
// the filter's own visualUpdateNoiseStd), which the filter's measurement
// model describes exactly.
//
// It also measures the tracker's pixel errors along the tracks the visual
// update used (older observations of a track against the true projection of
// the point its newest one shows): their RMS, their correlation between two
// observations of a track (0.5 for white errors) and the deviation after one
// second that a random walk of that size would have; their correlation
// between two tracks in one frame (errors all tracks share, which more
// tracks would not average out) and their least-squares scale on the true
// image motion (a tracker that under- or overestimates motion). The
// velocity NEES of the first second of motion after the clip's rest is
// printed apart from the rest, and the NEES and the tracks' NIS over spans
// of time that widen after the motion's start.
//
// For a clip with textureless stretches it prints, per run, the ATE floor
// those stretches set: the ATE of an odometry exact wherever it sees texture
// that coasts through each stretch on the IMU alone from the truth (each
// stretch's drift then stays for the rest of the run). Runs whose ATE is
// near that floor lose their accuracy to the clip, not to the filter.

#include "evaluation/trajectory_error.hpp"
#include "support/coasting.hpp"
#include "support/consistency.hpp"
#include "support/tool_options.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

double mean(const std::vector<double> &values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0.0 : sum / double(values.size());
}

// The mean of a run-averaged per-frame series over the frames in [from, to),
// and how many frames that was.
struct SpanMean {
    double mean = 0;
    int frames = 0;
};

SpanMean spanMean(const velmora_test::AverageConsistency &average, const std::vector<double> &values, double from,
    double to) {
    SpanMean span;
    double sum = 0;
    for (std::size_t k = 0; k < average.time.size(); ++k) {
        if (average.time[k] < from || average.time[k] >= to) continue;
        sum += values[k];
        ++span.frames;
    }
    if (span.frames > 0) span.mean = sum / double(span.frames);
    return span;
}

// The accepted tracks of all runs that `selects` picks, pooled: their NIS
// summed over their degrees of freedom, and their spans.
struct PooledInnovations {
    double statistic = 0, seconds = 0;
    long degrees = 0, tracks = 0, timed = 0;
    double perDegree() const { return degrees > 0 ? statistic / double(degrees) : 0.0; }
    double meanSpan() const { return timed > 0 ? seconds / double(timed) : 0.0; }
};

template <class Select>
PooledInnovations poolInnovations(const std::vector<velmora_test::ConsistencyRun> &results, Select selects) {
    PooledInnovations pooled;
    for (const auto &run : results) {
        for (const velmora_test::TrackInnovation &innovation : run.innovations) {
            if (!selects(innovation)) continue;
            pooled.statistic += innovation.statistic;
            pooled.degrees += innovation.degrees;
            ++pooled.tracks;
            if (innovation.span >= 0) {
                pooled.seconds += innovation.span;
                ++pooled.timed;
            }
        }
    }
    return pooled;
}

double insideShare(const std::vector<double> &values, double lower, double upper) {
    int inside = 0;
    for (double v : values) inside += (v >= lower && v <= upper) ? 1 : 0;
    return values.empty() ? 0.0 : double(inside) / double(values.size());
}

} // namespace

int main(int argc, char **argv) {
    int runs = 20;
    // Run r draws its noise from seed firstNoiseSeed + r.
    std::uint32_t firstNoiseSeed = 100;
    velmora_test::SyntheticClipOptions clipOptions;
    std::string csvPath;
    std::string innovationsPath;
    std::string tracePath;
    bool durationGiven = false;
    bool projectedTracks = false;
    double trackNoise = -1;
    std::vector<char *> engineArguments{argv[0]};
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            std::string value;
            if (velmora_test::takeOption(argument, "runs", value)) {
                runs = std::stoi(value);
            } else if (velmora_test::takeOption(argument, "duration", value)) {
                clipOptions.duration = std::stod(value);
                durationGiven = true;
            } else if (velmora_test::takeOption(argument, "seed", value)) {
                clipOptions.seed = static_cast<std::uint32_t>(std::stoul(value));
            } else if (velmora_test::takeOption(argument, "first-noise-seed", value)) {
                firstNoiseSeed = static_cast<std::uint32_t>(std::stoul(value));
            } else if (velmora_test::takeOption(argument, "csv", value)) {
                csvPath = value;
            } else if (velmora_test::takeOption(argument, "innovations", value)) {
                innovationsPath = value;
            } else if (argument == "--projected-tracks") {
                projectedTracks = true;
            } else if (velmora_test::takeOption(argument, "projected-tracks", value)) {
                projectedTracks = true;
                trackNoise = std::stod(value);
            } else if (velmora_test::takeOption(argument, "trace", value)) {
                tracePath = value;
            } else if (velmora_test::takeOption(argument, "accelerometer-bias-walk", value)) {
                clipOptions.accelerometerBiasWalk = std::stod(value);
            } else if (argument == "--flight") {
                clipOptions.trajectory = velmora_test::TrajectoryKind::FLIGHT;
                clipOptions.restDuration = 2.0;
            } else if (argument == "--mono") {
                clipOptions.stereo = false;
            } else if (argument.rfind("--", 0) == 0) {
                std::cerr << "velmora-consistency: unknown option " << argument << "\n";
                return 2;
            } else {
                engineArguments.push_back(argv[i]);
            }
        }
        if (runs < 1) throw std::invalid_argument("--runs must be at least 1");
        if (clipOptions.trajectory == velmora_test::TrajectoryKind::FLIGHT && !durationGiven) {
            clipOptions.duration = 80.0;
        }
    } catch (const std::exception &e) {
        std::cerr << "velmora-consistency: " << e.what() << "\n";
        return 2;
    }

    velmora_test::SyntheticClip clip(clipOptions);
    odometry::Parameters parameters;
    if (!velmora_test::clipParameters(clip, engineArguments, "velmora-consistency", parameters)) return 2;
    velmora_test::ProjectedTrackOptions trackOptions;
    trackOptions.noiseStd = trackNoise >= 0 ? trackNoise : parameters.odometry.visualUpdateNoiseStd;
    if (!projectedTracks) clip.renderAll(4);

    std::vector<velmora_test::ConsistencyRun> results;
    double floorAteSum = 0;
    std::cout << std::fixed << std::setprecision(3);
    for (int r = 0; r < runs; ++r) {
        const std::uint32_t noiseSeed = firstNoiseSeed + static_cast<std::uint32_t>(r);
        clip.reseedNoise(noiseSeed);
        trackOptions.seed = noiseSeed;
        results.push_back(
            velmora_test::measureConsistency(clip, parameters, projectedTracks ? &trackOptions : nullptr));
        const velmora_test::ConsistencyRun &run = results.back();
        // Projected tracks do not fade with the texture: the filter never
        // coasts there, and an output missing after a stretch's onset is no
        // part of it.
        const std::vector<velmora_test::CoastingStretch> stretches =
            projectedTracks ? std::vector<velmora_test::CoastingStretch>{} : velmora_test::analyseCoasting(clip, run);
        for (const velmora_test::CoastingStretch &c : stretches) {
            const auto cm = [](const Eigen::Vector3d &v) { return v.norm() * 100; };
            std::cout << "  textureless " << c.onset << " .. " << c.end << " s: position growth " << cm(c.filterGrowth)
                      << " cm (filter" << (c.hasFilter ? "" : ", no output after it") << "), "
                      << cm(c.estimateStartGrowth) << " cm (IMU alone from the estimate), "
                      << cm(c.truthStartGrowth) << " cm (IMU alone from the truth; "
                      << cm(c.truthStartGrowthWithoutVibration) << " cm without the vibration); first order: velocity "
                      << cm(c.velocityTerm) << ", bias " << cm(c.biasTerm) << ", tilt " << cm(c.tiltTerm)
                      << " cm\n    at onset: velocity error " << c.velocityError.transpose() << " (std "
                      << c.velocityStd.transpose() << ") m/s, orientation error " << c.orientationError.transpose() * 1e3
                      << " (std " << c.orientationStd.transpose() * 1e3 << ") mrad\n    accelerometer bias error "
                      << c.accelerometerBiasError.transpose() << " (std " << c.accelerometerBiasStd.transpose()
                      << ") m/s^2, gyroscope bias error " << c.gyroscopeBiasError.transpose() * 1e3 << " (std "
                      << c.gyroscopeBiasStd.transpose() * 1e3 << ") mrad/s\n    position std "
                      << c.onsetPositionStd.norm() * 100 << " -> " << c.endPositionStd.norm() * 100 << " cm\n";
        }
        if (std::getenv("CONSISTENCY_TRACE")) {
            for (const auto &f : run.frames) {
                std::cout << "  t " << f.time << " ori " << f.orientationError << " yaw " << f.yawError << " ystd "
                          << f.yawStd << " pstd " << f.positionStd.transpose() << " pos " << f.positionError << " vel " << f.velocityError << " nees " << f.poseNees << " o "
                          << f.orientationNees << " p " << f.positionNees << " v " << f.velocityNees << " bg "
                          << f.gyroscopeBias.transpose() << " / " << f.trueGyroscopeBias.transpose() << " ba "
                          << f.accelerometerBias.transpose() << " / " << f.trueAccelerometerBias.transpose() << "\n";
            }
        }
        // The floor the stretches set: an odometry exact wherever it sees
        // texture that coasts through each stretch on the IMU alone from the
        // truth keeps each stretch's drift for the rest of the run, as no
        // odometry can take it back once the view it had is gone.
        if (!stretches.empty()) {
            std::vector<Eigen::Vector3d> floorEstimate, truth;
            for (const auto &f : run.frames) {
                if (!f.tracking) continue;
                Eigen::Vector3d drift = Eigen::Vector3d::Zero();
                for (const velmora_test::CoastingStretch &c : stretches) {
                    if (c.end <= f.time) drift += c.truthStartGrowth;
                }
                truth.push_back(clip.truth(f.time).position);
                floorEstimate.push_back(truth.back() - drift);
            }
            const double floorAte = evaluation::alignPositionAndYaw(floorEstimate, truth).rms;
            floorAteSum += floorAte;
            std::cout << "  ATE floor of the textureless stretches " << floorAte * 100
                      << " cm (exact while textured, IMU alone from the truth through each stretch)\n";
        }
        // The run's own mean pose NEES: one diverging run shows here, where
        // the average over the runs only grows.
        std::vector<double> runNees;
        for (const auto &f : run.frames) {
            if (!std::isnan(f.poseNees)) runNees.push_back(f.poseNees);
        }
        // Frames from the first output on that gave none: outputs withheld
        // while the status is not TRACKING, which the tracking share (of the
        // outputs given) cannot show.
        int silentFrames = 0;
        double lastOutput = -1;
        if (!run.frames.empty()) {
            std::vector<bool> answered(static_cast<std::size_t>(clip.frameCount()), false);
            for (const auto &f : run.frames) {
                if (f.frame >= 0 && f.frame < clip.frameCount()) answered[static_cast<std::size_t>(f.frame)] = true;
            }
            for (int k = run.frames.front().frame; k >= 0 && k < clip.frameCount(); ++k) {
                silentFrames += answered[static_cast<std::size_t>(k)] ? 0 : 1;
            }
            lastOutput = run.frames.back().time;
        }
        std::cout << "run " << r << ": pose NEES " << mean(runNees) << ", ATE " << run.accuracy.ate * 100
                  << " cm (SE(3) " << run.seSe3Ate * 100 << " cm), orientation RMS " << run.orientationRms
                  << " deg, tracking " << run.trackingOutputs << "/" << run.outputs << ", frames without output "
                  << silentFrames << " (last output at " << lastOutput << " s of "
                  << clip.frameTime(clip.frameCount() - 1) << " s)" << std::endl;
    }
    const velmora_test::AverageConsistency average = velmora_test::averageConsistency(results);
    {
        // Where the error lies: heading and tilt, horizontal and vertical.
        double yaw = 0, tilt = 0, horizontal = 0, vertical = 0;
        int count = 0;
        for (const auto &run : results) {
            for (const auto &f : run.frames) {
                if (std::isnan(f.poseNees)) continue;
                yaw += f.yawNees;
                tilt += f.tiltNees;
                horizontal += f.horizontalNees;
                vertical += f.verticalNees;
                ++count;
            }
        }
        if (count > 0) {
            std::cout << "mean NEES: heading " << yaw / count << " (1 dof), tilt " << tilt / count
                      << " (2), horizontal position " << horizontal / count << " (2), vertical "
                      << vertical / count << " (1)\n";
        }
    }
    double ate = 0, orientation = 0;
    for (const auto &run : results) {
        ate += run.accuracy.ate;
        orientation += run.orientationRms;
    }
    std::cout << "mean ATE " << ate / runs * 100 << " cm, mean orientation RMS " << orientation / runs << " deg";
    if (floorAteSum > 0) std::cout << ", mean ATE floor of the textureless stretches " << floorAteSum / runs * 100 << " cm";
    std::cout << "\n"
              << "frames tracked in every run: " << average.time.size() << "\n"
              << "average pose NEES " << mean(average.poseNees) << " (band " << average.poseLower << " .. "
              << average.poseUpper << ", inside " << 100 * insideShare(average.poseNees, average.poseLower,
                                                                               average.poseUpper)
              << " % of frames)\n"
              << "average orientation NEES " << mean(average.orientationNees) << ", position NEES "
              << mean(average.positionNees) << ", velocity NEES " << mean(average.velocityNees) << " (band "
              << average.threeLower << " .. " << average.threeUpper << ")\n";
    {
        // The start of the motion apart: a few frames there can outweigh
        // all the others in the mean.
        const double onset = clipOptions.restDuration;
        const SpanMean starting = spanMean(average, average.velocityNees, onset, onset + 1.0);
        const SpanMean moving =
            spanMean(average, average.velocityNees, onset + 1.0, std::numeric_limits<double>::infinity());
        std::cout << "velocity NEES in the first second of motion (from " << onset << " s) " << starting.mean
                  << " over " << starting.frames << " frames, after it " << moving.mean << " over " << moving.frames
                  << " frames\n";

        // Over time, on spans that widen after the start of the motion: the
        // whole-run means hide where an over-confidence sits. The pose NEES
        // beside its two parts tells a wrong correlation between orientation
        // and position from an error in either; the accepted tracks' NIS
        // tells whether the visual update's innovations grew there too.
        std::vector<double> edges{0.0};
        for (double step : {0.0, 0.5, 1.0, 2.0, 3.0, 5.0, 10.0, 20.0, 40.0, 80.0, 160.0}) {
            if (onset + step > edges.back()) edges.push_back(onset + step);
        }
        const double end = average.time.empty() ? 0.0 : average.time.back() + 1e-9;
        while (edges.back() < end) edges.push_back(2.0 * edges.back());
        std::cout << "over time: pose NEES (orientation, position, velocity NEES); accepted tracks' NIS / dof\n";
        for (std::size_t e = 0; e + 1 < edges.size() && edges[e] < end; ++e) {
            const double from = edges[e], to = edges[e + 1];
            const SpanMean pose = spanMean(average, average.poseNees, from, to);
            const PooledInnovations tracks = poolInnovations(results, [from, to](const auto &innovation) {
                return innovation.time >= from && innovation.time < to;
            });
            std::cout << "  " << from << " .. " << std::min(to, end) << " s: ";
            if (pose.frames == 0) {
                std::cout << "no frame tracked in every run";
            } else {
                std::cout << pose.mean << " (" << spanMean(average, average.orientationNees, from, to).mean << ", "
                          << spanMean(average, average.positionNees, from, to).mean << ", "
                          << spanMean(average, average.velocityNees, from, to).mean << ")";
            }
            std::cout << "; " << tracks.perDegree() << " over " << tracks.tracks << " tracks\n";
        }
    }

    {
        velmora_test::TrackErrorMoments trackErrors;
        for (const auto &run : results) trackErrors.add(run.trackErrors);
        std::cout << "tracker errors against the truth (older observations of a track against its newest): RMS "
                  << trackErrors.rms() << " px over " << trackErrors.squareCount
                  << " coordinates, correlation between two of them " << trackErrors.correlation()
                  << ", as a random walk " << trackErrors.drift() << " px after 1 s; correlation between two tracks "
                     "in one frame "
                  << trackErrors.crossCorrelation() << " (0 when each errs on its own), flow scale error "
                  << trackErrors.flowScale() << "\n";
    }
    {
        // Whether the biases converge to the simulator's: per axis, the share
        // of outputs (all runs, from 10 s on, TRACKING or not) whose estimate
        // lies within 20 % of the true bias inside the nearest sample, and
        // the RMS of the error.
        const double settled = 10.0;
        for (const bool gyroscope : {false, true}) {
            Eigen::Vector3d inside = Eigen::Vector3d::Zero(), squares = Eigen::Vector3d::Zero();
            // The filter's own claim: the mean of error^2 / sigma^2 per axis
            // (1 for a consistent bias block) and the RMS of its sigma.
            Eigen::Vector3d normalized = Eigen::Vector3d::Zero(), variances = Eigen::Vector3d::Zero();
            int count = 0;
            for (const auto &run : results) {
                for (const auto &f : run.frames) {
                    if (!f.hasErrors || f.time < settled) continue;
                    const Eigen::Vector3d &estimate = gyroscope ? f.gyroscopeBias : f.accelerometerBias;
                    const Eigen::Vector3d &truth = gyroscope ? f.trueGyroscopeBias : f.trueAccelerometerBias;
                    const Eigen::Vector3d error = estimate - truth;
                    for (int i = 0; i < 3; ++i) inside(i) += std::abs(error(i)) <= 0.2 * std::abs(truth(i)) ? 1 : 0;
                    squares += error.cwiseAbs2();
                    const Eigen::Vector3d &sigma = gyroscope ? f.gyroscopeBiasStd : f.accelerometerBiasStd;
                    normalized += error.cwiseAbs2().cwiseQuotient(sigma.cwiseAbs2());
                    variances += sigma.cwiseAbs2();
                    ++count;
                }
            }
            if (count == 0) continue;
            std::cout << (gyroscope ? "gyroscope" : "accelerometer") << " bias from " << settled
                      << " s: within 20 % of the truth (x y z) " << (100.0 * inside / count).transpose()
                      << " % of outputs, RMS error " << (squares / count).cwiseSqrt().transpose()
                      << (gyroscope ? " rad/s" : " m/s^2") << ", the filter's sigma (RMS) "
                      << (variances / count).cwiseSqrt().transpose() << ", error^2 / sigma^2 (mean) "
                      << (normalized / count).transpose() << "\n";
        }
        // A bias that walks with density q, seen through readings with white
        // noise of density n, cannot be known better than sqrt(q n) however
        // long the run (the steady state of its Kalman filter when the
        // motion is known exactly), and it gets there in about n / (2 q)
        // seconds. A share within 20 % is thus out of reach for an axis
        // whose true bias is below about five times this.
        const odometry::VioParameters &o = parameters.odometry;
        if (o.accelerometerBiasRandomWalk > 0) {
            std::cout << "accelerometer bias floor of the filter's model: sqrt(walk x noise density) "
                      << std::sqrt(o.accelerometerBiasRandomWalk * o.accelerometerNoiseStd) << " m/s^2, reached in about "
                      << o.accelerometerNoiseStd / (2 * o.accelerometerBiasRandomWalk) << " s\n";
        }
    }
    const velmora_test::InnovationSummary innovations = velmora_test::summarizeInnovations(results);
    std::cout << "accepted tracks " << innovations.tracks << ": mean NIS / dof " << innovations.meanNormalized
              << ", above the 95 % quantile " << 100 * innovations.shareAbove95 << " %\n";
    {
        // By the length of the observation run a track's update used: errors
        // that drift along a track, which a white measurement model does not
        // describe, show as a NIS / dof that grows with the run.
        constexpr int open = std::numeric_limits<int>::max();
        const std::vector<std::pair<int, int>> lengths{{1, 4}, {5, 7}, {8, 11}, {12, 15}, {16, open}};
        std::cout << "accepted tracks by frames used:";
        for (const auto &[lowest, highest] : lengths) {
            const PooledInnovations tracks = poolInnovations(results, [lowest = lowest, highest = highest](
                                                                          const auto &innovation) {
                return innovation.frames >= lowest && innovation.frames <= highest;
            });
            if (tracks.tracks == 0) continue;
            std::cout << " " << lowest << (highest == open ? "+" : "-" + std::to_string(highest)) << ": "
                      << tracks.tracks << " (span " << tracks.meanSpan() << " s, NIS / dof " << tracks.perDegree()
                      << ")";
        }
        std::cout << "\n";
    }

    if (!csvPath.empty()) {
        std::ofstream csv(csvPath);
        if (!csv) {
            std::cerr << "velmora-consistency: cannot write " << csvPath << "\n";
            return 1;
        }
        csv << "time,pose_nees,orientation_nees,position_nees,velocity_nees,pose_lower,pose_upper,three_lower,"
               "three_upper,runs\n";
        csv << std::setprecision(9);
        for (std::size_t k = 0; k < average.time.size(); ++k) {
            csv << average.time[k] << "," << average.poseNees[k] << "," << average.orientationNees[k] << ","
                << average.positionNees[k] << "," << average.velocityNees[k] << "," << average.poseLower << ","
                << average.poseUpper << "," << average.threeLower << "," << average.threeUpper << "," << runs
                << "\n";
        }
    }
    if (!tracePath.empty()) {
        std::ofstream csv(tracePath);
        if (!csv) {
            std::cerr << "velmora-consistency: cannot write " << tracePath << "\n";
            return 1;
        }
        const auto columns = [&csv](const char *name) {
            for (const char *axis : {"x", "y", "z"}) csv << "," << name << "_" << axis;
        };
        csv << "run,time,tracking,still_view,contrast";
        for (const char *name : {"position_error", "orientation_error", "velocity_error", "position_std",
                 "orientation_std", "velocity_std", "gyroscope_bias", "true_gyroscope_bias", "gyroscope_bias_std",
                 "accelerometer_bias", "true_accelerometer_bias", "accelerometer_bias_std"}) {
            columns(name);
        }
        csv << "\n" << std::setprecision(9);
        for (std::size_t r = 0; r < results.size(); ++r) {
            for (const velmora_test::FrameConsistency &f : results[r].frames) {
                if (!f.hasErrors) continue;
                csv << r << "," << f.time << "," << (f.tracking ? 1 : 0) << "," << (f.stillView ? 1 : 0) << ","
                    << clip.trajectory().textureContrast(f.time);
                for (const Eigen::Vector3d *v : {&f.positionErrorVector, &f.orientationErrorVector,
                         &f.velocityErrorVector, &f.positionStd, &f.orientationStd, &f.velocityStd,
                         &f.gyroscopeBias, &f.trueGyroscopeBias, &f.gyroscopeBiasStd, &f.accelerometerBias,
                         &f.trueAccelerometerBias, &f.accelerometerBiasStd}) {
                    csv << "," << v->x() << "," << v->y() << "," << v->z();
                }
                csv << "\n";
            }
        }
    }
    if (!innovationsPath.empty()) {
        // Every accepted track of every run: its time, normalized innovation
        // squared and degrees of freedom, the number of frames whose
        // observations it used and their span in seconds (-1: unknown).
        std::ofstream csv(innovationsPath);
        if (!csv) {
            std::cerr << "velmora-consistency: cannot write " << innovationsPath << "\n";
            return 1;
        }
        csv << "run,time,nis,dof,frames,span\n" << std::setprecision(9);
        for (std::size_t r = 0; r < results.size(); ++r) {
            for (const velmora_test::TrackInnovation &i : results[r].innovations) {
                csv << r << "," << i.time << "," << i.statistic << "," << i.degrees << "," << i.frames << ","
                    << i.span << "\n";
            }
        }
    }
    return 0;
}
