// The flight clip: its trajectory's derivatives and limits, its place in the
// room, its textureless stretches, and the drone IMU simulated along it
// (exact readings under the biases and vibration, bias ranges, the
// vibration's level and spectrum).

#include "synthetic/flight_clip.hpp"
#include "synthetic/imu_simulator.hpp"
#include "synthetic/scene_renderer.hpp"
#include "tools/trajectory_derivative_check.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_flight_clip {

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using velmora_test::FlightClip;
using velmora_test::FlightClipOptions;
using velmora_test::ImuSample;
using velmora_test::ImuSimulator;
using velmora_test::ImuSimulatorOptions;
using velmora_test::TexturelessWindow;
using velmora_test::Trajectory;
using velmora_test::TrajectoryState;

FlightClip clipOf(std::uint32_t seed) {
    FlightClipOptions options;
    options.seed = seed;
    return velmora_test::makeFlightClip(options);
}

// Flights are built once per seed: the speed and rate limits are met by a
// search over the whole flight.
const Trajectory &flightOf(std::uint32_t seed) {
    // The map owns each flight through a pointer, so returned references stay valid as further
    // seeds are added. There is no lock, so calls must come from one thread. The key is the seed
    // alone: a flight with other changed options must be built separately.
    static std::map<std::uint32_t, std::unique_ptr<Trajectory>> flights;
    std::unique_ptr<Trajectory> &flight = flights[seed];
    if (!flight) flight = std::make_unique<Trajectory>(clipOf(seed).trajectory);
    return *flight;
}

// Since y points down, a height is this value minus y: a position with y = 1.5 is 1.0 m above the
// floor.
const double kFloor = 2.5; // the room's floor, y down

TEST(FlightTrajectory, DerivativesMatchCentralDifferencesOfThePoses) {
    // At rest, through the take-off, in flight and near the end.
    const double times[] = {1.3, 2.05, 3.7, 5.95, 17.4, 41.2, 79.6};
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const Trajectory &flight = flightOf(seed);
        for (double t : times) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " at " + std::to_string(t));
            velmora_test::expectDerivativesMatchCentralDifferences(flight, t);
        }
    }
}

TEST(FlightTrajectory, RestsOnTheFloorThenTakesOffAndStaysClearOfTheRoom) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const FlightClip clip = clipOf(seed);
        const Trajectory &flight = flightOf(seed);
        // The bounds below come from the clip's own options, so they follow when the defaults
        // change.
        const velmora_test::FlightOptions &o = clip.trajectory.flight;

        // Still and level on the floor for the first 2 s, rotors' vibration
        // aside.
        const TrajectoryState start = flight.state(0.0);
        EXPECT_NEAR(kFloor - start.position.y(), o.restHeight, 1e-12);
        EXPECT_LT((start.imuToWorld.col(1) - Vector3d::UnitY()).norm(), 1e-12) << "level: the IMU's y is down";
        for (double t : {0.0, 0.7, 1.4, 2.0}) {
            const TrajectoryState s = flight.state(t);
            // These comparisons are exact on purpose: at rest the trajectory must return one
            // constant state, not a nearly still one. The vibration belongs to the IMU simulator
            // and does not appear in the trajectory.
            EXPECT_EQ(s.position, start.position);
            EXPECT_EQ(s.imuToWorld, start.imuToWorld);
            EXPECT_EQ(s.velocity, Vector3d::Zero());
            EXPECT_EQ(s.acceleration, Vector3d::Zero());
            EXPECT_EQ(s.angularVelocity, Vector3d::Zero());
            EXPECT_EQ(flight.motionEnvelope(t), 0.0);
        }
        EXPECT_GT(flight.state(2.5).velocity.norm(), 1e-3) << "taking off";
        EXPECT_EQ(flight.motionEnvelope(6.0), 1.0) << "in flight after the 4 s take-off";

        // Inside the flight band and never near a surface of the clip's own
        // room: rays in 26 directions from the IMU meet the nearest surface
        // at least half a metre away once airborne.
        const velmora_test::SceneRenderer room(clip.scene);
        // The minima start at a huge value and the maxima at zero, so the first sample replaces
        // them.
        double lowest = 1e9, highest = 0, widest = 0, nearest = 1e9;
        for (double t = 0; t <= 80.0; t += 0.05) {
            const Vector3d p = flight.state(t).position;
            const double height = kFloor - p.y();
            // The horizontal distance is taken from the vertical line through the origin, which is
            // the centre flightRadius is measured from.
            widest = std::max(widest, std::hypot(p.x(), p.z()));
            // Heights count toward the flight band only once the take-off is over, at 2 s of rest
            // plus 4 s, because the climb passes through everything below the band.
            if (t >= 6.0) {
                lowest = std::min(lowest, height);
                highest = std::max(highest, height);
            }
            EXPECT_GE(height, o.restHeight - 1e-12);
            // The ray casts are thinned to samples at, or up to 0.01 s after, a multiple of half a
            // second, as 26 rays at each 0.05 s step would be far more work.
            if (t < 6.0 || std::fmod(t, 0.5) > 0.01) continue;
            for (int dx = -1; dx <= 1; ++dx) {
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dz = -1; dz <= 1; ++dz) {
                        // The zero step has no direction to normalise. Leaving it out of the 3 x 3
                        // x 3 steps gives the 26 directions.
                        if (dx == 0 && dy == 0 && dz == 0) continue;
                        double distance = 0;
                        // A closed room is hit by a ray in any direction. The assertion stops the
                        // test on a miss, before a distance of 0 could be taken for a touching
                        // wall.
                        ASSERT_TRUE(room.intersect(p, Vector3d(dx, dy, dz).normalized(), distance));
                        nearest = std::min(nearest, distance);
                    }
                }
            }
        }
        EXPECT_LE(widest, o.flightRadius + 1e-9);
        // Together with the upper bound this rules out a flight that keeps its limits by hardly
        // moving.
        EXPECT_GT(widest, 0.7 * o.flightRadius) << "the flight uses its room";
        EXPECT_GE(lowest, o.minFlightHeight - 1e-9);
        EXPECT_LE(highest, o.maxFlightHeight + 1e-9);
        EXPECT_GT(highest - lowest, 0.5) << "it climbs and descends";
        EXPECT_GT(nearest, 0.5);
    }
}

TEST(FlightTrajectory, SpeedAndRateReachTheirMaximaAndNoMore) {
    // The defaults, and other limits the options give.
    struct Case {
        std::uint32_t seed;
        double maxSpeed;
        double maxAngularRate;
    };
    // The third case uses limits unlike the other two, which shows that the options are obeyed and
    // not just the default values.
    const Case cases[] = {{1, 1.5, 1.5}, {2, 1.5, 1.5}, {5, 1.0, 0.8}};
    for (const Case &c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        velmora_test::TrajectoryOptions options = clipOf(c.seed).trajectory;
        options.flight.maxSpeed = c.maxSpeed;
        options.flight.maxAngularRate = c.maxAngularRate;
        // The flight is built here and not taken from flightOf, whose cache knows only the seed
        // and would return a flight with the default limits.
        const Trajectory flight(options);
        // Sampled on a grid of its own, finer than the search's.
        double speed = 0, rate = 0;
        // An integer counter gives 80001 instants one millisecond apart without the rounding that
        // adding up a step would gather.
        for (int k = 0; k <= 80 * 1000; ++k) {
            const TrajectoryState s = flight.state(k * 1e-3);
            speed = std::max(speed, s.velocity.norm());
            rate = std::max(rate, s.angularVelocity.norm());
        }
        EXPECT_LE(speed, c.maxSpeed + 1e-6);
        // The lower bound is looser than the upper one because a sampled maximum can fall just
        // short of the true peak. For a limit of 1.5 the accepted range is 1.4999 to 1.500001.
        EXPECT_GE(speed, c.maxSpeed - 1e-4);
        EXPECT_LE(rate, c.maxAngularRate + 1e-6);
        EXPECT_GE(rate, c.maxAngularRate - 1e-4);
    }
}

TEST(FlightTrajectory, TheSeedDecidesAndShortClipsStartTheLongOne) {
    const Trajectory &flight = flightOf(1);
    FlightClipOptions shortClip;
    // The seed keeps its default, which has to be 1 for the comparison with flightOf(1) to hold.
    shortClip.duration = 6.0;
    const Trajectory again(velmora_test::makeFlightClip(shortClip).trajectory);
    // 6 s at 20 frames per second is 120 intervals, so 121 frames with both ends.
    EXPECT_EQ(again.options().frameCount, 121);
    for (double t : {0.0, 3.1, 5.9}) {
        // Equality is exact, so the clip's length must not influence the path: a search confined
        // to the first 6 s could scale the flight differently.
        EXPECT_EQ(again.state(t).position, flight.state(t).position);
        EXPECT_EQ(again.state(t).imuToWorld, flight.state(t).imuToWorld);
    }
    EXPECT_GT((flightOf(2).state(20.0).position - flight.state(20.0).position).norm(), 0.1);
    // Copies share the flight.
    const Trajectory copy = flight;
    // Equal flight paths mean that copying a trajectory does not repeat the costly search. A
    // default trajectory is no flight and has none.
    EXPECT_EQ(copy.flightPath(), flight.flightPath());
    EXPECT_EQ(Trajectory().flightPath(), nullptr);
}

TEST(FlightTrajectory, TexturelessStretchesAreSeededWindowsOfTheFlight) {
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Trajectory &flight = flightOf(seed);
        const std::vector<TexturelessWindow> &windows = flight.texturelessWindows();
        ASSERT_EQ(windows.size(), 3u);
        double previousEnd = 0;
        for (const TexturelessWindow &w : windows) {
            EXPECT_GE(w.end - w.start, 2.0);
            EXPECT_LE(w.end - w.start, 4.0);
            // The contrast fades for a quarter second on either side of a window. A gap above 0.5
            // s therefore keeps the fade out of one window from running into the fade in of the
            // next.
            EXPECT_GT(w.start, previousEnd + 0.5) << "in flight, apart from each other";
            EXPECT_GT(w.start, 6.0);
            EXPECT_LT(w.end, 80.0);
            previousEnd = w.end;
            for (double t : {w.start, 0.5 * (w.start + w.end), w.end}) EXPECT_EQ(flight.textureContrast(t), 0.02);
            // Faded within a quarter second outside.
            EXPECT_EQ(flight.textureContrast(w.start - 0.26), 1.0);
            // 0.26 s is just past the quarter second of fading, so full contrast must be back
            // exactly, while 0.1 s after the end is partway through the fade.
            EXPECT_EQ(flight.textureContrast(w.end + 0.26), 1.0);
            const double fading = flight.textureContrast(w.end + 0.1);
            EXPECT_GT(fading, 0.02);
            EXPECT_LT(fading, 1.0);
            // The pose carries the contrast as well, and that is how it reaches the renderer when
            // a sequence of poses is rendered.
            EXPECT_EQ(flight.pose(w.start + 0.1).textureContrast, 0.02);
        }
    }
    EXPECT_NE(flightOf(1).texturelessWindows()[0].start, flightOf(2).texturelessWindows()[0].start);
    EXPECT_TRUE(Trajectory().texturelessWindows().empty());
    EXPECT_EQ(Trajectory().pose(1.0).textureContrast, 1.0);
}

// Mean squared horizontal and vertical differences of neighbouring pixels.
double gradientEnergy(const cv::Mat &image) {
    double sum = 0;
    long count = 0;
    // The last row and column are left out because they have no neighbour below or to the right. A
    // pixel of 10 with 13 to its right and 14 below adds 9 + 16 = 25. The image must be 8 bit grey
    // and at least 2 by 2, otherwise the mean is 0 / 0.
    for (int y = 0; y + 1 < image.rows; ++y) {
        for (int x = 0; x + 1 < image.cols; ++x) {
            const double v = image.at<std::uint8_t>(y, x);
            const double dx = image.at<std::uint8_t>(y, x + 1) - v;
            const double dy = image.at<std::uint8_t>(y + 1, x) - v;
            sum += dx * dx + dy * dy;
            ++count;
        }
    }
    return sum / double(count);
}

TEST(FlightTrajectory, TexturelessStretchesRenderAlmostNoGradient) {
    const FlightClip clip = clipOf(1);
    const Trajectory &flight = flightOf(1);
    const velmora_test::SceneRenderer renderer(clip.scene);
    const std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(160, 100, 95.0, 0.11);
    // The middle one of the three windows is used, so there is flight on both sides for the
    // comparison frames.
    const TexturelessWindow &w = flight.texturelessWindows()[1];
    // Frames inside the window against frames a few seconds before and after.
    std::vector<velmora_test::TrajectoryPose> blank, normal;
    for (double t = w.start; t <= w.end; t += 0.5) blank.push_back(flight.pose(t));
    // Even the nearest of these is 1.5 s from the window, well beyond the quarter second of
    // fading.
    for (double t : {w.start - 3.0, w.start - 1.5, w.end + 1.5, w.end + 3.0}) normal.push_back(flight.pose(t));
    const auto energies = [&](const std::vector<velmora_test::TrajectoryPose> &poses, double noise) {
        std::vector<double> values;
        // The generator restarts from the same seed in each call, so the noise repeats from run to
        // run.
        std::mt19937 random(7);
        for (const velmora_test::RenderedFrameSet &set : renderer.renderSequence(rig, poses)) {
            // Taking the image by value gives a header that may be written through, while the
            // pixels stay shared with the rendered set. The noise therefore goes into that set,
            // which is discarded after the loop.
            for (cv::Mat image : set.images) {
                velmora_test::addSensorNoise(image, noise, random);
                values.push_back(gradientEnergy(image));
            }
        }
        return values;
    };
    const std::vector<double> blankClean = energies(blank, 0.0);
    const std::vector<double> normalClean = energies(normal, 0.0);
    const double weakestNormal = *std::min_element(normalClean.begin(), normalClean.end());
    // This gives the relative bounds below a firm base. It would also catch a comparison frame
    // that fell into another textureless window.
    EXPECT_GT(weakestNormal, 1000.0);
    // The contrast's square, 4e-4, of a textured frame's.
    for (double e : blankClean) EXPECT_LT(e, 1e-3 * weakestNormal);
    // With the sample's sensor noise (2 grey levels) what is left is mostly
    // the noise's own 2 * 2 * 2^2 = 16.
    const std::vector<double> blankNoisy = energies(blank, 2.0);
    // The bound is relative: the noise's 16 fits under one percent only when the weakest textured
    // frame exceeds 1600, so a fainter scene could pass the check for 1000 and still fail here.
    for (double e : blankNoisy) EXPECT_LT(e, 0.01 * weakestNormal);
}

TEST(DroneImu, ReadingsMinusBiasesAndVibrationAreTheExactMotion) {
    const FlightClip clip = clipOf(3);
    const Trajectory &flight = flightOf(3);
    ImuSimulatorOptions quiet = clip.imu;
    quiet.noise = velmora_test::ImuNoiseDensities();
    // This copy has to be taken before the next line switches the vibration off, so that the two
    // option sets differ in the vibration alone.
    ImuSimulatorOptions vibrating = quiet;
    quiet.vibration.enabled = false;
    const std::vector<ImuSample> still = ImuSimulator(flight, quiet).generate(30.0);
    const std::vector<ImuSample> shaken = ImuSimulator(flight, vibrating).generate(30.0);
    // 30 s at 200 Hz is 6000 intervals, so 6001 samples with both ends.
    ASSERT_EQ(still.size(), 6001u);
    ASSERT_EQ(shaken.size(), still.size());
    const Vector3d gravity(0, 9.81, 0); // room world, y down
    // Every seventh sample is compared, 858 of the 6001, spread over rest, take-off and flight.
    for (size_t k = 0; k < still.size(); k += 7) {
        SCOPED_TRACE("sample " + std::to_string(k));
        const TrajectoryState truth = flight.state(still[k].time);
        // The expected accelerometer reading is acceleration minus gravity in the IMU's axes.
        // Level and at rest it is (0, -9.81, 0), which points up because y is down.
        const Vector3d force = truth.imuToWorld.transpose() * (truth.acceleration - gravity);
        // Constant biases without a walk.
        EXPECT_EQ(still[k].gyroscopeBias, clip.imu.gyroscopeBias);
        EXPECT_EQ(still[k].accelerometerBias, clip.imu.accelerometerBias);
        EXPECT_EQ(still[k].gyroscopeVibration, Vector3d::Zero());
        EXPECT_LT((still[k].gyroscope - still[k].gyroscopeBias - truth.angularVelocity).norm(), 1e-12);
        EXPECT_LT((still[k].accelerometer - still[k].accelerometerBias - force).norm(), 1e-12);
        const ImuSample &s = shaken[k];
        // The vibration must be present, on the floor too. With it missing, the two subtractions
        // below would only repeat the quiet case.
        EXPECT_GT(s.accelerometerVibration.norm(), 0.0);
        // Reading minus bias minus vibration must leave the true motion, so each sample has to
        // report exactly the bias and vibration that were added to it.
        EXPECT_LT((s.gyroscope - s.gyroscopeBias - s.gyroscopeVibration - truth.angularVelocity).norm(), 1e-12);
        EXPECT_LT((s.accelerometer - s.accelerometerBias - s.accelerometerVibration - force).norm(), 1e-12);
    }
    // With the clip's noise the biases walk away from their start.
    const std::vector<ImuSample> noisy = ImuSimulator(flight, clip.imu).generate(30.0);
    // The walk starts at the drawn bias, so the first sample carries it unchanged. The bound of
    // 0.1 below keeps the drift over 30 s small.
    EXPECT_EQ(noisy.front().accelerometerBias, clip.imu.accelerometerBias);
    EXPECT_NE(noisy.back().accelerometerBias, clip.imu.accelerometerBias);
    EXPECT_LT((noisy.back().accelerometerBias - clip.imu.accelerometerBias).norm(), 0.1);
}

TEST(DroneImu, BiasesAreDrawnPerSeedInTheirRanges) {
    int negative = 0, positive = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        ImuSimulatorOptions options;
        options.seed = seed;
        velmora_test::drawImuBiases(options);
        // The ranges apply to the size of each component and the sign is separate, so no component
        // can come out near zero.
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(std::abs(options.gyroscopeBias(i)), 0.02);
            EXPECT_LE(std::abs(options.gyroscopeBias(i)), 0.08);
            EXPECT_GE(std::abs(options.accelerometerBias(i)), 0.05);
            EXPECT_LE(std::abs(options.accelerometerBias(i)), 0.2);
            (options.gyroscopeBias(i) < 0 ? negative : positive) += 1;
            (options.accelerometerBias(i) < 0 ? negative : positive) += 1;
        }
        ImuSimulatorOptions again;
        again.seed = seed;
        velmora_test::drawImuBiases(again);
        EXPECT_EQ(again.gyroscopeBias, options.gyroscopeBias);
        EXPECT_EQ(again.accelerometerBias, options.accelerometerBias);
    }
    // 240 signs: both kinds, near half each.
    EXPECT_GT(negative, 90);
    // 40 seeds times 6 components give 240 signs, about 120 of each kind expected. The limit of 90
    // is nearly four standard deviations (about 7.7) below that, and the fixed seeds make the
    // count the same in each run.
    EXPECT_GT(positive, 90);
    EXPECT_EQ(clipOf(4).imu.gyroscopeBias, clipOf(4).imu.gyroscopeBias);
    EXPECT_NE(clipOf(4).imu.gyroscopeBias, clipOf(5).imu.gyroscopeBias);
}

// Root mean square of the vectors' lengths over [from, to).
double rms(const std::vector<ImuSample> &samples, double from, double to, bool accelerometer) {
    double sum = 0;
    long count = 0;
    for (const ImuSample &s : samples) {
        // The interval is half open, so ranges that meet share no sample. A range without samples
        // gives 0 / 0, so callers must choose one that is covered.
        if (s.time < from || s.time >= to) continue;
        // The three axes are added before the mean, so the result is the level of the whole
        // vector. With equal axes, a level of 1.0 is about 0.58 on each.
        sum += (accelerometer ? s.accelerometerVibration : s.gyroscopeVibration).squaredNorm();
        ++count;
    }
    return std::sqrt(sum / double(count));
}

TEST(DroneImu, VibrationLevelsAtRestAndInFlight) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<ImuSample> samples = ImuSimulator(flightOf(seed), clipOf(seed).imu).generate(80.0);
        // On the floor with rotors running, then in flight.
        EXPECT_NEAR(rms(samples, 0.0, 2.0, true), 0.4, 0.06);
        // The seconds from 2 to 6 are left out because the level changes during the take-off. The
        // flight covers about 14800 samples against 400 at rest, so its tolerance is 5 percent and
        // not 15.
        EXPECT_NEAR(rms(samples, 6.0, 80.0, true), 1.0, 0.05);
        EXPECT_NEAR(rms(samples, 0.0, 2.0, false), 0.02, 0.003);
        EXPECT_NEAR(rms(samples, 6.0, 80.0, false), 0.05, 0.0025);
    }
}

// Power spectrum (Hann window) of one axis-summed signal: bin i at i * rate / n Hz.
std::vector<double> powerSpectrum(const std::vector<ImuSample> &samples, size_t first, size_t n) {
    // The signal is real, so the upper half of its transform mirrors the lower and n / 2 + 1 bins
    // hold it all. The powers are not normalised and are fit only for ratios such as those share
    // computes. The caller must make sure that first + n stays within the samples.
    std::vector<double> spectrum(n / 2 + 1, 0.0);
    for (int axis = 0; axis < 3; ++axis) {
        cv::Mat signal(1, static_cast<int>(n), CV_64F);
        for (size_t i = 0; i < n; ++i) {
            // The window falls to zero at the ends, so a tone that does not complete whole periods
            // in the stretch leaks little power into distant bins.
            const double window = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
            signal.at<double>(0, static_cast<int>(i)) = window * samples[first + i].accelerometerVibration(axis);
        }
        cv::Mat transform;
        cv::dft(signal, transform, cv::DFT_COMPLEX_OUTPUT);
        for (size_t i = 0; i <= n / 2; ++i) {
            const cv::Vec2d c = transform.at<cv::Vec2d>(0, static_cast<int>(i));
            // Powers are added over the axes, not amplitudes, so opposite phases on two axes
            // cannot cancel.
            spectrum[i] += c[0] * c[0] + c[1] * c[1];
        }
    }
    return spectrum;
}

// The result is the part of the total power in bins whose frequency lies in at least one band,
// ends included. An all-zero spectrum would give 0 / 0.
double share(const std::vector<double> &spectrum, double binHz, const std::vector<std::pair<double, double>> &bands) {
    double inside = 0, total = 0;
    for (size_t i = 0; i < spectrum.size(); ++i) {
        total += spectrum[i];
        for (const auto &band : bands) {
            if (i * binHz >= band.first && i * binHz <= band.second) {
                inside += spectrum[i];
                // Bands may overlap, as 118 to 122 Hz and 120 to 124 Hz do for tones at 120 and
                // 122 Hz. Leaving at the first match counts such a bin once.
                break;
            }
        }
    }
    return inside / total;
}

TEST(DroneImu, VibrationTonesLieAt100To200HzAndFoldAt200Hz) {
    const FlightClip clip = clipOf(2);
    const Trajectory &flight = flightOf(2);
    ImuSimulatorOptions fast = clip.imu;
    // At 2000 Hz, frequencies up to 1000 Hz can be told apart, so tones below 200 Hz appear
    // unfolded.
    fast.rate = 2000.0;
    const ImuSimulator fastSimulator(flight, fast);
    const std::vector<velmora_test::VibrationTone> &tones = fastSimulator.vibrationTones();
    ASSERT_EQ(tones.size(), 4u);
    std::vector<std::pair<double, double>> toneBands, aliasBands;
    for (const velmora_test::VibrationTone &tone : tones) {
        EXPECT_GE(tone.frequency, 100.0);
        EXPECT_LE(tone.frequency, 190.0);
        // The wander stays within a hertz.
        EXPECT_LE(tone.wanderIndex * tone.wanderRate, 1.0 + 1e-12);
        // Two hertz on either side leave room for the wander of up to one hertz and for the spread
        // of the window.
        toneBands.emplace_back(tone.frequency - 2.0, tone.frequency + 2.0);
        // Sampled at 200 Hz, a tone at f cannot be told from one at 200 Hz - f: 150 Hz shows up at
        // 50 Hz, with a band from 48 to 52 Hz.
        aliasBands.emplace_back(200.0 - tone.frequency - 2.0, 200.0 - tone.frequency + 2.0);
    }
    // The same clip sampled at 2 kHz shows the tones where they are; a
    // quarter of the power is broadband, spread evenly up to 1 kHz.
    const std::vector<ImuSample> fastSamples = fastSimulator.generate(30.0);
    const size_t n = 16384;
    const struct {
        double from;
        double level;
    } windows[] = {{0.0, 0.4}, {12.0, 1.0}};
    for (const auto &w : windows) {
        SCOPED_TRACE("from " + std::to_string(w.from) + " s");
        const size_t first = static_cast<size_t>(w.from * 2000.0);
        // The stretch at rest must end before the take-off changes the level, so it takes 2 s x
        // 2000 Hz = 4000 samples with bins of 0.5 Hz. The stretch in flight has bins of about 0.12
        // Hz.
        const size_t length = w.from == 0.0 ? 4000 : n; // the rest lasts 2 s
        const std::vector<double> spectrum = powerSpectrum(fastSamples, first, length);
        const double binHz = 2000.0 / double(length);
        const double inBand = share(spectrum, binHz, {{100.0 - 2.0, 200.0}});
        // The tones hold 0.75 of the power. The broadband quarter, even up to 1000 Hz, adds 0.25 x
        // 102 / 1000, about 0.026, so a share near 0.78 is expected.
        EXPECT_GT(inBand, 0.75);
        EXPECT_LT(inBand, 0.85);
        EXPECT_GT(share(spectrum, binHz, toneBands), 0.72);
        // The level is measured over the same samples as the spectrum, with 12 percent allowed:
        // 0.048 at rest and 0.12 in flight.
        EXPECT_NEAR(rms(fastSamples, w.from, w.from + length / 2000.0, true), w.level, 0.12 * w.level);
    }
    // At the clip's 200 Hz the tones fold to 200 Hz - f.
    const std::vector<ImuSample> samples = ImuSimulator(flight, clip.imu).generate(30.0);
    // The start is again at 12 s, now 2400 samples in. The 2048 samples last about 10 s and end
    // well inside the 30 s generated.
    const std::vector<double> folded = powerSpectrum(samples, 12 * 200, 2048);
    EXPECT_GT(share(folded, 200.0 / 2048.0, aliasBands), 0.7);
    // The highest allowed tone, 190 Hz, folds to 10 Hz, and its band begins at 8 Hz. Below that
    // only broadband power should remain.
    EXPECT_LT(share(folded, 200.0 / 2048.0, {{0.0, 8.0}}), 0.1) << "nothing folds near zero";
}

} // namespace

} // namespace test_flight_clip
