#include "codegen/parameters.hpp"
#include "odometry/sync/imu_sample_sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_imu_sample_sync {

namespace {

using odometry::ImuPair;
using odometry::ImuSampleSync;

Eigen::Vector3d tagged(double value) { return Eigen::Vector3d(value, -value, 2 * value); }

// Accelerometer values carry their own time so that the chosen sample can
// be recognised from the pair's vector too.
void addAccelerometer(ImuSampleSync &sync, double t) { sync.addFollower(t, tagged(t)); }

TEST(ImuSampleSyncTest, FirstPairWaitsForTheFifteenthGyroscopeSample) {
    odometry::Parameters parameters;
    ASSERT_EQ(parameters.odometry.imuSyncQueueSize, 15u);
    auto sync = ImuSampleSync::create(parameters);
    for (int i = 0; i < 40; ++i) addAccelerometer(*sync, 0.005 * i);
    ImuPair pair;
    for (int i = 0; i < 14; ++i) {
        sync->addLeader(0.001 + 0.005 * i, Eigen::Vector3d::Constant(i));
        EXPECT_FALSE(sync->popSynced(pair)) << "after gyroscope sample " << i + 1;
    }
    sync->addLeader(0.001 + 0.005 * 14, Eigen::Vector3d::Constant(14));
    ASSERT_TRUE(sync->popSynced(pair));
    EXPECT_DOUBLE_EQ(pair.time, 0.001);
    EXPECT_EQ(pair.gyroscope, Eigen::Vector3d::Constant(0));
    EXPECT_DOUBLE_EQ(pair.accelerometerTime, 0.0);
    // One pair per gyroscope sample beyond the queue size.
    EXPECT_FALSE(sync->popSynced(pair));
}

struct PairingCase {
    const char *name;
    std::vector<double> accelerometerTimes;
    // Gyroscope times, each added and then asked for one pair.
    std::vector<double> gyroscopeTimes;
    // Accelerometer time chosen for each, or -1 when no pair may be formed.
    std::vector<double> chosen;
};

TEST(ImuSampleSyncTest, PairsTheNearestAccelerometerSample) {
    const std::vector<PairingCase> cases = {
        // 0.00 is discarded, 0.01 and 0.02 compared; both stay queued, which
        // the next two gyroscope samples show (0.001 no longer finds 0.00).
        {"nearer later sample", {0.00, 0.01, 0.02, 0.03}, {0.016, 0.001, 0.012}, {0.02, 0.01, 0.01}},
        {"halfway tie keeps the earlier", {0.00, 0.02}, {0.01}, {0.00}},
        {"exact time", {0.00, 0.01, 0.02}, {0.01}, {0.01}},
        {"only later samples", {0.02, 0.03}, {0.01}, {0.02}},
        // The walk reaches the newest accelerometer sample, which is kept.
        {"walk to the newest sample", {0.00, 0.01, 0.02}, {0.019, 0.0199}, {0.02, 0.02}},
        {"a single accelerometer sample is not enough", {0.02}, {0.01}, {-1}},
        {"gyroscope later than every accelerometer sample", {0.00, 0.01}, {0.02}, {-1}},
    };
    for (const PairingCase &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.imuSyncQueueSize = 1;
        auto sync = ImuSampleSync::create(parameters);
        for (double t : c.accelerometerTimes) addAccelerometer(*sync, t);
        for (size_t i = 0; i < c.gyroscopeTimes.size(); ++i) {
            sync->addLeader(c.gyroscopeTimes[i], Eigen::Vector3d::Constant(c.gyroscopeTimes[i]));
            ImuPair pair;
            const bool formed = sync->popSynced(pair);
            ASSERT_EQ(formed, c.chosen[i] >= 0) << "gyroscope sample " << i;
            if (!formed) continue;
            EXPECT_DOUBLE_EQ(pair.time, c.gyroscopeTimes[i]);
            EXPECT_EQ(pair.gyroscope, Eigen::Vector3d::Constant(c.gyroscopeTimes[i]));
            EXPECT_DOUBLE_EQ(pair.accelerometerTime, c.chosen[i]) << "gyroscope sample " << i;
            EXPECT_EQ(pair.accelerometer, tagged(c.chosen[i]));
        }
    }
}

TEST(ImuSampleSyncTest, WaitingGyroscopeSamplePairsOnceALaterAccelerometerSampleArrives) {
    odometry::Parameters parameters;
    parameters.odometry.imuSyncQueueSize = 1;
    auto sync = ImuSampleSync::create(parameters);
    addAccelerometer(*sync, 0.00);
    addAccelerometer(*sync, 0.01);
    sync->addLeader(0.02, Eigen::Vector3d::Zero());
    ImuPair pair;
    EXPECT_FALSE(sync->popSynced(pair));
    addAccelerometer(*sync, 0.024);
    ASSERT_TRUE(sync->popSynced(pair));
    EXPECT_DOUBLE_EQ(pair.time, 0.02);
    EXPECT_DOUBLE_EQ(pair.accelerometerTime, 0.024);
}

TEST(ImuSampleSyncTest, OutOfOrderArrivalOnBothStreams) {
    odometry::Parameters parameters;
    parameters.odometry.imuSyncQueueSize = 1;
    auto sync = ImuSampleSync::create(parameters);
    for (double t : {0.03, 0.00, 0.02, 0.01}) addAccelerometer(*sync, t);
    for (double t : {0.024, 0.007, 0.013}) sync->addLeader(t, Eigen::Vector3d::Constant(t));
    // Pairs leave in gyroscope time order; each takes the nearest sample
    // among those not yet discarded.
    const std::vector<std::pair<double, double>> expected = {{0.007, 0.01}, {0.013, 0.01}, {0.024, 0.02}};
    for (const auto &[gyroscopeTime, accelerometerTime] : expected) {
        ImuPair pair;
        ASSERT_TRUE(sync->popSynced(pair));
        EXPECT_DOUBLE_EQ(pair.time, gyroscopeTime);
        EXPECT_EQ(pair.gyroscope, Eigen::Vector3d::Constant(gyroscopeTime));
        EXPECT_DOUBLE_EQ(pair.accelerometerTime, accelerometerTime);
        EXPECT_EQ(pair.accelerometer, tagged(accelerometerTime));
    }
    ImuPair pair;
    EXPECT_FALSE(sync->popSynced(pair));
    // A gyroscope sample older than the last pair still pairs with what is
    // left: 0.00 and 0.01 were discarded on the way.
    sync->addLeader(0.005, Eigen::Vector3d::Zero());
    ASSERT_TRUE(sync->popSynced(pair));
    EXPECT_DOUBLE_EQ(pair.accelerometerTime, 0.02);
}

TEST(ImuSampleSyncTest, LongQueueWarnsFromThe531stSampleOnEveryPush) {
    struct Stream {
        const char *name;
        bool leader;
        const char *message;
    };
    for (const Stream &stream : {Stream{"gyroscope", true, "Long sample sync leader queue"},
             Stream{"accelerometer", false, "Long sample sync follower queue"}}) {
        SCOPED_TRACE(stream.name);
        odometry::Parameters parameters;
        auto sync = ImuSampleSync::create(parameters);
        auto add = [&](int i) {
            if (stream.leader) {
                sync->addLeader(0.005 * i, Eigen::Vector3d::Zero());
            } else {
                sync->addFollower(0.005 * i, Eigen::Vector3d::Zero());
            }
        };
        testing::internal::CaptureStderr();
        for (int i = 0; i < 530; ++i) add(i);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        testing::internal::CaptureStderr();
        add(530);
        add(531);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Velmora WARN: ") + stream.message +
                                                              " 531\nVelmora WARN: " + stream.message + " 532\n");
    }
}

} // namespace

// A device clock that restarts 2 s back while both streams run at 200 Hz:
// the samples still queued from before must neither be paired with the new
// clock's samples nor come out among them once the new clock reaches their
// stamps. Readings carry the true time so that each pair shows what it mixes.
TEST(ImuSampleSyncTest, ClockThatStepsBackDropsTheEarlierClocksQueuedSamples) {
    odometry::Parameters parameters;
    ASSERT_LT(parameters.odometry.maxImuGap, 2.0);
    auto sync = ImuSampleSync::create(parameters);
    const double jumpAt = 5.0;
    const double jump = -2.0;
    std::vector<ImuPair> pairs;
    bool clockRestarted = false;
    for (int i = 0; i < 2000; ++i) {
        const double trueTime = 0.005 * i;
        const double stamp = trueTime + (trueTime >= jumpAt ? jump : 0.0);
        sync->addLeader(stamp, Eigen::Vector3d::Constant(trueTime));
        sync->addFollower(stamp, Eigen::Vector3d::Constant(trueTime));
        ImuPair pair;
        while (sync->popSynced(pair)) pairs.push_back(pair);
    }
    double previousTime = -1;
    int after = 0;
    for (const ImuPair &pair : pairs) {
        const double gyroscopeTrueTime = pair.gyroscope.x();
        const double accelerometerTrueTime = pair.accelerometer.x();
        // Readings of one moment: never an earlier clock's sample beside a
        // later one's.
        EXPECT_NEAR(gyroscopeTrueTime, accelerometerTrueTime, 0.0051) << "pair at " << pair.time;
        if (gyroscopeTrueTime >= jumpAt) {
            ++after;
            clockRestarted = true;
        } else {
            // Nothing of the earlier clock after the new one began.
            EXPECT_FALSE(clockRestarted) << "earlier clock's sample at " << gyroscopeTrueTime << " came out late";
        }
        // Pairs come out in time order except at the restart itself.
        if (!(gyroscopeTrueTime >= jumpAt && gyroscopeTrueTime < jumpAt + 0.001)) {
            EXPECT_GT(pair.time, previousTime) << "at true time " << gyroscopeTrueTime;
        }
        previousTime = pair.time;
    }
    // The new clock's samples are all paired but for the queued last few.
    EXPECT_GE(after, 1000 - 16);
}

} // namespace test_imu_sample_sync
