#include "sync_test_support.hpp"

#include "support/euroc_imu.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace test_sample_sync_euroc {

namespace {

struct Emitted {
    double time;
    double accelerometerTime;
    Eigen::Vector3d gyroscope;
    Eigen::Vector3d accelerometer;
    int frameNumber; // -1 without a frame
};

// The clip's IMU as two separate streams, with the 95 camera frames merged
// in at their times, through pairing and synchronisation as control wires
// them (no thread, so the run is reproducible).
TEST(SampleSyncEurocTest, FramesRideTheirNearestPairAndPairsKeepTheirOwnAccelerometerSample) {
    VELMORA_REQUIRE_EUROC(mav0);
    const std::vector<velmora_test::EurocImuRow> rows = velmora_test::loadEurocImu(mav0);
    const std::vector<std::int64_t> frameStamps = velmora_test::loadEurocFrameTimestamps(mav0, 0);
    ASSERT_EQ(frameStamps.size(), 95u);
    ASSERT_GT(rows.size(), 1000u);
    const std::int64_t origin = std::min(rows.front().timestampNs, frameStamps.front());
    auto seconds = [origin](std::int64_t ns) { return static_cast<double>(ns - origin) * 1e-9; };

    odometry::Parameters parameters = sync_test::parametersWithoutThread();
    auto imuSync = odometry::ImuSampleSync::create(parameters);
    std::vector<Emitted> emitted;
    auto sync = odometry::SampleSync::create(parameters, [&](odometry::SyncedSample &s, const auto &, const auto &) {
        emitted.push_back({s.imu.time, s.imu.accelerometerTime, s.imu.gyroscope, s.imu.accelerometer,
            s.frameSet ? s.frameSet->frameNumber : -1});
        return true;
    });

    const std::int64_t end = frameStamps.back() + 500'000'000; // half a second past the last frame
    std::size_t nextFrame = 0;
    std::size_t fed = 0;
    for (const auto &row : rows) {
        if (row.timestampNs > end) break;
        while (nextFrame < frameStamps.size() && frameStamps[nextFrame] <= row.timestampNs) {
            sync->addFrame(sync_test::frameAt(seconds(frameStamps[nextFrame++])));
        }
        imuSync->addLeader(seconds(row.timestampNs), row.gyroscope);
        imuSync->addFollower(seconds(row.timestampNs), row.accelerometer);
        odometry::ImuPair pair;
        while (imuSync->popSynced(pair)) sync->addImu(pair);
        ++fed;
    }
    ASSERT_EQ(nextFrame, frameStamps.size());

    // Every row's accelerometer sample, by time, independently of the code.
    std::map<double, Eigen::Vector3d> accelerometerAt;
    std::vector<double> rowTimes;
    for (std::size_t i = 0; i < fed; ++i) {
        accelerometerAt[seconds(rows[i].timestampNs)] = rows[i].accelerometer;
        rowTimes.push_back(seconds(rows[i].timestampNs));
    }

    // Pairs leave in row order without gaps; only the newest rows are
    // still queued (pairing holds 15, synchronisation waits for frames).
    ASSERT_GT(emitted.size(), fed - 200);
    std::vector<int> framesSeen(frameStamps.size(), 0);
    for (std::size_t k = 0; k < emitted.size(); ++k) {
        const Emitted &e = emitted[k];
        ASSERT_EQ(e.time, rowTimes[k]) << "step " << k;
        EXPECT_EQ(e.accelerometerTime, e.time) << "step " << k;
        EXPECT_EQ(e.accelerometer, accelerometerAt.at(e.time)) << "step " << k;
        EXPECT_EQ(e.gyroscope, rows[k].gyroscope) << "step " << k;
        if (e.frameNumber >= 0) {
            ASSERT_LT(static_cast<std::size_t>(e.frameNumber), framesSeen.size());
            ++framesSeen[static_cast<std::size_t>(e.frameNumber)];
            // The nearest row to the frame's time, ties to the later row.
            const double frameTime = seconds(frameStamps[static_cast<std::size_t>(e.frameNumber)]);
            auto later = std::lower_bound(rowTimes.begin(), rowTimes.end(), frameTime);
            double nearest = *later;
            if (later != rowTimes.begin() && std::abs(frameTime - *(later - 1)) < std::abs(*later - frameTime)) {
                nearest = *(later - 1);
            }
            EXPECT_EQ(e.time, nearest) << "frame " << e.frameNumber;
        }
    }
    for (std::size_t f = 0; f < framesSeen.size(); ++f) EXPECT_EQ(framesSeen[f], 1) << "frame " << f;
}

} // namespace

} // namespace test_sample_sync_euroc
