// The real EuRoC clip recorded as a user records a run (an engine that only
// records, its stereo frames, IMU and the ground truth as "groundTruth"
// lines), then played back through the public replay at full speed. The
// drone stands on the ground in this part (its ground truth moves less than
// 3 mm), so the replayed estimate must track and stay within 3 cm of where it
// started.

#include "api/internal_api.hpp"
#include "evaluation/trajectory_error.hpp"
#include "replay/internal_replay.hpp"

#include "support/euroc_imu.hpp"
#include "support/euroc_rig.hpp"
#include "support/image_euroc.hpp"
#include "support/test_data.hpp"
#include "synthetic/rig_calibration.hpp"
#include "support/video_tools.hpp"

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace test_replay_euroc {

namespace {

// Records the clip into `folder` the way a user's program would.
void recordClip(const std::string &mav0, const std::string &folder) {
    const std::vector<std::string> left = velmora_test::eurocImagePaths(mav0, 0);
    const std::vector<std::string> right = velmora_test::eurocImagePaths(mav0, 1);
    const std::vector<std::int64_t> frameTimes = velmora_test::loadEurocFrameTimestamps(mav0, 0);
    const std::vector<velmora_test::EurocImuRow> imu = velmora_test::loadEurocImu(mav0);
    const std::vector<velmora_test::EurocGroundTruthRow> truth = velmora_test::loadEurocGroundTruth(mav0);
    // A failed ASSERT only returns from this helper, so the caller has to test HasFatalFailure()
    // before it uses the folder. The size checks make left[k], right[k] and frameTimes[k] valid
    // for each k of the frame loop, and the check on imu covers imu.front().
    ASSERT_EQ(left.size(), 95u);
    ASSERT_EQ(right.size(), left.size());
    ASSERT_EQ(frameTimes.size(), left.size());
    ASSERT_FALSE(imu.empty());
    ASSERT_FALSE(truth.empty());

    // The engine belongs to this function and is destroyed when it returns, so the caller opens
    // the folder only after the recording engine has gone.
    std::unique_ptr<velmora::Vio> vio = velmora::Vio::builder()
                                            .setCalibrationJSON(velmora_test::rigCalibrationJson(velmora_test::loadEurocRig(mav0)))
                                            .setConfigurationYAML("useStereo: true\ntargetFrameRate: 20\n")
                                            .setRecordingFolder(folder)
                                            .setRecordingOnly(true)
                                            .build();
    // The ground truth lines go through recordJson(), which is reached here through the internal
    // interface. The pointer form of the cast gives null for another type, which the assertion
    // catches; vio keeps the ownership.
    api::InternalAPI *engine = dynamic_cast<api::InternalAPI *>(vio.get());
    ASSERT_NE(engine, nullptr);

    // Seconds from the first IMU row keep the doubles exact enough.
    const std::int64_t origin = imu.front().timestampNs;
    // The subtraction is done in 64-bit integers and only the difference becomes a double: a stamp
    // 50,000,000 ns after the origin gives 0.05. Every time written to the recording must go
    // through this function, or frames, IMU and ground truth would lose their common clock.
    const auto seconds = [origin](std::int64_t ns) { return 1e-9 * double(ns - origin); };
    // The 0.1 s lets IMU and ground truth rows continue past the last frame, as far as the data
    // set has them.
    const double end = seconds(frameTimes.back()) + 0.1;
    size_t nextImu = 0;
    size_t nextTruth = 0;
    // Both cursors live outside the lambda, so each row is written once over all the calls. After
    // a call with t = 0.05, a call with t = 0.10 starts at the first row later than 0.05. A row
    // stamped exactly t is included, and a call with a smaller t writes nothing.
    const auto recordUpTo = [&](double t) {
        for (; nextImu < imu.size() && seconds(imu[nextImu].timestampNs) <= t; ++nextImu) {
            const velmora_test::EurocImuRow &row = imu[nextImu];
            vio->addGyro(seconds(row.timestampNs), {row.gyroscope.x(), row.gyroscope.y(), row.gyroscope.z()});
            vio->addAcc(seconds(row.timestampNs), {row.accelerometer.x(), row.accelerometer.y(), row.accelerometer.z()});
        }
        for (; nextTruth < truth.size() && seconds(truth[nextTruth].timestampNs) <= t; ++nextTruth) {
            const velmora_test::EurocGroundTruthRow &row = truth[nextTruth];
            const Eigen::Vector4d &q = row.orientation; // w, x, y, z
            engine->recordJson({{"time", seconds(row.timestampNs)},
                {"groundTruth",
                    {{"position", {{"x", row.position.x()}, {"y", row.position.y()}, {"z", row.position.z()}}},
                        {"orientation", {{"w", q[0]}, {"x", q[1]}, {"y", q[2]}, {"z", q[3]}}}}}});
        }
    };
    // The samples up to a frame's time are added before the frame itself, so the recording holds
    // the IMU data leading up to a frame ahead of it.
    for (size_t k = 0; k < left.size(); ++k) {
        const double t = seconds(frameTimes[k]);
        recordUpTo(t);
        const cv::Mat l = velmora_test::loadGreyPng(left[k]);
        const cv::Mat r = velmora_test::loadGreyPng(right[k]);
        ASSERT_FALSE(l.empty());
        // One width and height describe both pictures in addStereoFrames(), so the right one must
        // match the left.
        ASSERT_EQ(l.size(), r.size());
        vio->addStereoFrames(t, l.cols, l.rows, l.data, r.data, velmora::ColorFormat::GRAY, int(k));
    }
    // The loop stops at the last frame's time; this call writes the remaining rows up to end.
    recordUpTo(end);
}

// The first macro supplies mav0, the clip's folder. Two measures judge the replay: the distance
// from the first tracked position, which needs no ground truth, and the error against the ground
// truth that was recorded and read back.
TEST(ReplayEuroc, RecordedClipReplaysAndStaysAtTheStart) {
    VELMORA_REQUIRE_EUROC(mav0);
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder() + "/euroc-recording";
    recordClip(mav0, folder);
    // A fatal assertion inside recordClip() does not leave this test, so it has to stop here
    // before replaying an incomplete recording.
    if (HasFatalFailure()) return;

    // The callback fills tracked and outputs under this lock. The reads further down take no lock
    // and rely on runReplay() returning only after the last output was delivered.
    std::mutex mutex;
    std::vector<evaluation::TimedPosition> tracked;
    int outputs = 0;
    std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(folder, velmora::Vio::builder()).build();
    replay->setPlaybackSpeed(-1.0);
    replay->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        ++outputs;
        // The count above includes this output whatever its status, but only tracking ones are
        // kept. The drift is therefore measured from the first tracking output, not from the first
        // output of the clip.
        if (output->status != velmora::TrackingStatus::TRACKING) return;
        const velmora::Vector3d &p = output->pose.position;
        tracked.push_back({output->pose.time, Eigen::Vector3d(p.x, p.y, p.z)});
    });
    replay->runReplay();
    // The reference form of the cast throws std::bad_cast on another type, so no null check is
    // needed.
    const InternalReplay::ReferenceTracks tracks = dynamic_cast<InternalReplay &>(*replay).readReferenceTracks();

    // The drift loop and its tracked.front() need at least one sample.
    ASSERT_FALSE(tracked.empty());
    double drift = 0;
    // The straight distance in three dimensions counts: an offset of 1, 2 and 2 cm along the axes
    // is 3 cm, and the limit below demands less than that.
    for (const evaluation::TimedPosition &sample : tracked)
        drift = std::max(drift, (sample.position - tracked.front().position).norm());
    // The recorded ground truth is expected under key 1; without it, at(1) below would throw
    // instead of failing with a clear message.
    ASSERT_EQ(tracks.poses.count(1), 1u);
    const evaluation::TrajectoryError error = evaluation::trajectoryError(tracked, tracks.poses.at(1));
    std::cout << "EuRoC recorded and replayed: " << tracked.size() << " of " << outputs
              << " outputs tracking, largest distance from the start " << drift * 100 << " cm, ATE "
              << error.positionAndYaw.rms * 100 << " cm (position and yaw) over " << error.pairs << " outputs"
              << std::endl;
    RecordProperty("driftCentimetres", std::to_string(drift * 100));
    // With 95 recorded frames and one output for each, up to 35 outputs may lack tracking.
    EXPECT_GE(tracked.size(), 60u);
    EXPECT_EQ(error.pairs, int(tracked.size())) << "the ground truth covers every output";
    EXPECT_LT(drift, 0.03);
    EXPECT_LT(error.positionAndYaw.rms, 0.03);
}

} // namespace

} // namespace test_replay_euroc
