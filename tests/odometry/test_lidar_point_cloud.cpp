// Lidar point clouds: a simulated Hesai scan taken while the device moves,
// compensated along a filter trail at the true poses and compared with the
// true surface points; the scan filters, stale scans and pose bins as a
// table; normals; the publications; the refusals.
#include "codegen/parameters.hpp"
#include "core/util/lidar_model.hpp"
#include "core/util/lidar_sample.hpp"
#include "core/util/point_cloud.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/visual/track_store.hpp"
#include "support/cloud_recorder.hpp"
#include "support/imu_simulator.hpp"
#include "support/lidar_scan.hpp"
#include "support/log_capture.hpp"
#include "support/scene_renderer.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_lidar_point_cloud {

namespace {

using Eigen::Matrix4d;
using Eigen::Vector3d;
using Eigen::Vector3f;

constexpr int kHesai = static_cast<int>(util::LidarModel::HESAI_PANDAR_XT_32);
constexpr int kLivox = static_cast<int>(util::LidarModel::LIVOX_MID_70);
constexpr double kPi = 3.14159265358979323846;

Matrix4d transform(const Eigen::Matrix3d &R, const Vector3d &t) {
    Matrix4d T = Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.block<3, 1>(0, 3) = t;
    return T;
}

// The lidar on the device: its x axis along the IMU's z (forward), its z
// axis up (the IMU's -y), a few centimetres off the IMU.
Matrix4d mountImuToLidar() {
    Eigen::Matrix3d R;
    R << 0, 0, 1,
        -1, 0, 0,
        0, -1, 0;
    return transform(R, Vector3d(0.04, -0.12, 0.03));
}

using velmora_test::CloudRecorder;

// A filter whose trail holds frames at given times and poses, its window,
// and the EKF's VIO adapter over both.
struct Trail {
    using PoseAt = std::function<Matrix4d(double t)>;

    Trail() {
        parameters.odometry.cameraTrailLength = 8;
        parameters.lidars = {{kHesai, mountImuToLidar()}, {kLivox, mountImuToLidar()}};
    }

    // Frames at frameTimes (oldest first, at most the trail length), then
    // the current pose at `now`; imuToWorld gives every pose.
    void fill(const std::vector<double> &frameTimes, double now, const PoseAt &imuToWorld) {
        ekf = odometry::EKF::create(parameters);
        store = std::make_unique<odometry::TrackStore>(parameters);
        store->addFrame(0, 0.0);
        int id = 1;
        for (double t : frameTimes) {
            setCurrent(t, imuToWorld(t));
            store->frame(0).id = id;
            store->frame(0).time = t;
            ekf->removeTrailPose(store->addFrame(id, t) - 1);
            ++id;
        }
        setCurrent(now, imuToWorld(now));
        adapter = odometry::EKFVioAdapter::create(*ekf, *store, parameters);
    }

    void setCurrent(double t, const Matrix4d &imuToWorld) {
        const odometry::EkfStateLayout layout(parameters);
        Eigen::VectorXd x = ekf->getState();
        x.segment<3>(layout.index(odometry::EkfVariable::POS)) = imuToWorld.block<3, 1>(0, 3);
        x.segment<4>(layout.index(odometry::EkfVariable::ORI)) =
            velmora_test::worldToImuQuaternion(imuToWorld.topLeftCorner<3, 3>());
        ekf->setState(x);
        ekf->setTime(t);
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
};

util::LidarPoint lidarPoint(const Vector3d &p, double time, float intensity = 0, bool valid = true) {
    util::LidarPoint point;
    point.x = static_cast<float>(p.x());
    point.y = static_cast<float>(p.y());
    point.z = static_cast<float>(p.z());
    point.time = time;
    point.intensity = intensity;
    point.valid = valid ? 1 : 0;
    return point;
}

Vector3d position(const util::LidarPoint &p) {
    return Vector3d(p.x, p.y, p.z);
}

// What the handler should keep of a Hesai scan with the default filters:
// every fourth column, valid points between 0.2 and 20 m.
bool keptByDefault(std::size_t index, const util::LidarPoint &p) {
    const double d = position(p).norm();
    return (index / 32) % 4 == 0 && p.valid && d >= 0.2 && d <= 20.0;
}

// The device moving on the IMU simulator's trajectory through the rendered
// room; the trail holds frames every 50 ms at the true poses.
struct MovingDevice {
    MovingDevice() : simulator(velmora_test::Trajectory(velmora_test::TrajectoryOptions())) {}

    Matrix4d imuToWorld(double t) const { return simulator.trajectory().pose(t).imuToWorld; }

    velmora_test::ImuSimulator simulator;
    velmora_test::SceneRenderer room;
};

TEST(LidarPointCloud, MotionCompensationPlacesAMovingScanOnTheTrueSurfaces) {
    MovingDevice device;
    Trail trail;
    const Trail::PoseAt truth = [&](double t) { return device.imuToWorld(t); };
    trail.fill({1.00, 1.05, 1.10, 1.15, 1.20, 1.25}, 1.30, truth);
    const Matrix4d lidarToImu = mountImuToLidar().inverse();
    const velmora_test::SimulatedLidarScan scan = velmora_test::simulateHesaiScan(device.room, truth, lidarToImu, 1.05, 0.1);
    // The cloud comes out in the current camera's frame (the IMU frame is
    // the camera's).
    const Matrix4d worldToCamera = device.imuToWorld(1.30).inverse();

    auto handler = odometry::PointCloudHandler::create(trail.parameters);
    CloudRecorder recorder;
    handler->setDebugAPI(&recorder);
    odometry::PointCloudHandler::LidarSamples samples = {std::make_shared<util::LidarSample>(scan.sample)};
    util::PointCloud out;
    handler->computeLidarPointCloud(*trail.adapter, samples, out, 41, scan.sample.endTime, worldToCamera);
    EXPECT_TRUE(samples.empty());

    // Points in time order, which is index order in this scan.
    std::vector<Vector3d> expected;
    for (std::size_t i = 0; i < scan.sample.points.size(); ++i) {
        if (keptByDefault(i, scan.sample.points[i])) expected.push_back((worldToCamera * scan.world[i].homogeneous()).head<3>());
    }
    ASSERT_GT(expected.size(), 10000u);
    ASSERT_EQ(out.positions.size(), expected.size());
    EXPECT_TRUE(out.normals.empty());
    EXPECT_TRUE(out.colors.empty());
    double worst = 0;
    Vector3d sum = Vector3d::Zero();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, (out.positions[i].cast<double>() - expected[i]).norm());
        sum += out.positions[i].cast<double>();
    }
    EXPECT_LT(worst, 0.002);
    RecordProperty("worstCompensatedErrorMetres", std::to_string(worst));
    EXPECT_LT((out.centroid.cast<double>() - sum / double(expected.size())).norm(), 1e-5);

    // Published: the cloud, then the raw scan placed with the one trail pose
    // nearest to the given time, all points kept. That is the scan without
    // compensation, centimetres off.
    ASSERT_EQ(recorder.kinds, (std::vector<int>{0, 1}));
    EXPECT_EQ(recorder.frameNumbers, (std::vector<int>{41, 41}));
    EXPECT_EQ(recorder.clouds[0].positions, out.positions);
    const util::PointCloud &raw = recorder.clouds[1];
    ASSERT_EQ(raw.positions.size(), scan.sample.points.size());
    const Matrix4d single = worldToCamera * device.imuToWorld(1.15) * lidarToImu;
    double rawWorst = 0;
    for (std::size_t i = 0; i < raw.positions.size(); ++i) {
        const Vector3d placed = (single * position(scan.sample.points[i]).homogeneous()).head<3>();
        EXPECT_LT((raw.positions[i].cast<double>() - placed).norm(), 1e-4) << i;
        if (!keptByDefault(i, scan.sample.points[i])) continue;
        rawWorst = std::max(rawWorst, (raw.positions[i].cast<double>() - (worldToCamera * scan.world[i].homogeneous()).head<3>()).norm());
    }
    EXPECT_GT(rawWorst, 0.02);
    RecordProperty("worstUncompensatedErrorMetres", std::to_string(rawWorst));
}

TEST(LidarPointCloud, AStillDeviceGivesOneRigidTransform) {
    MovingDevice device;
    Trail trail;
    const Matrix4d still = device.imuToWorld(0.7);
    const Trail::PoseAt pose = [&](double) { return still; };
    trail.fill({1.00, 1.05, 1.10, 1.15, 1.20, 1.25}, 1.30, pose);
    const Matrix4d lidarToImu = mountImuToLidar().inverse();
    const velmora_test::SimulatedLidarScan scan = velmora_test::simulateHesaiScan(device.room, pose, lidarToImu, 1.05, 0.1);
    // Any target: a camera looking somewhere else.
    const Matrix4d target =
        transform(Eigen::AngleAxisd(0.4, Vector3d(0.2, 1, -0.3).normalized()).toRotationMatrix(), Vector3d(-1, 0.5, 2));

    auto handler = odometry::PointCloudHandler::create(trail.parameters);
    odometry::PointCloudHandler::LidarSamples samples = {std::make_shared<util::LidarSample>(scan.sample)};
    util::PointCloud out;
    handler->computeLidarPointCloud(*trail.adapter, samples, out, 0, -1.0, target);
    const Matrix4d rigid = target * still * lidarToImu;
    std::size_t n = 0;
    for (std::size_t i = 0; i < scan.sample.points.size(); ++i) {
        if (!keptByDefault(i, scan.sample.points[i])) continue;
        ASSERT_LT(n, out.positions.size());
        const Vector3d expected = (rigid * position(scan.sample.points[i]).homogeneous()).head<3>();
        EXPECT_LT((out.positions[n].cast<double>() - expected).norm(), 5e-5) << i;
        ++n;
    }
    EXPECT_EQ(out.positions.size(), n);
}

// A still device at a known pose with trail frames from 1.0 to 1.25 s and
// the current pose at 1.3 s: each kept point is at target * P * lidarToImu *
// point, so the table needs only the indices of the points kept.
struct ScanCase {
    std::string name;
    std::function<void(odometry::Parameters &)> configure;
    // Scans given, oldest first.
    std::vector<util::LidarSample> scans;
    double time;
    // The scan whose points come out, and the indices of its points kept.
    std::size_t scanUsed;
    std::vector<std::size_t> kept;
    std::size_t scansLeft;
    bool warns;
    std::vector<int> grays; // with lidarIntensityColors
};

util::LidarSample scanOf(int kind, double endTime, std::vector<util::LidarPoint> points) {
    util::LidarSample s;
    s.kind = kind;
    s.time = endTime - 0.1;
    s.endTime = endTime;
    s.points = std::move(points);
    return s;
}

// Points along the lidar's x axis at the given distances, 1 ms apart from
// 1.1 s.
util::LidarSample rangeScan(int kind, double endTime, const std::vector<double> &distances) {
    std::vector<util::LidarPoint> points;
    for (std::size_t i = 0; i < distances.size(); ++i) {
        points.push_back(lidarPoint(Vector3d(distances[i], 0, 0), 1.1 + 0.001 * double(i)));
    }
    return scanOf(kind, endTime, points);
}

// A 3 x 3 patch of a wall 3 m ahead on rings 5 to 7 and the processed
// columns 0, 4, 8 of a Hesai scan (every other point invalid).
util::LidarSample hesaiPatch() {
    std::vector<util::LidarPoint> points(9 * 32, lidarPoint(Vector3d::Zero(), 1.1, 0, false));
    for (int column : {0, 4, 8}) {
        for (int ring = 5; ring <= 7; ++ring) {
            const Vector3d p(3.0, 0.02 * column, 0.05 * (ring - 6));
            points[static_cast<std::size_t>(column * 32 + ring)] = lidarPoint(p, 1.1 + 0.0001 * column);
        }
    }
    return scanOf(kHesai, 1.2, points);
}

std::vector<ScanCase> scanCases() {
    const auto none = [](odometry::Parameters &) {};
    std::vector<ScanCase> cases;
    cases.push_back({"two stale scans: the first goes, the second is used", none,
        {rangeScan(kLivox, 1.12, {1.0}), rangeScan(kLivox, 1.15, {2.0, 3.0})}, 1.2, 1, {0, 1}, 0, false, {}});
    cases.push_back({"a negative time uses the newest scan", none,
        {rangeScan(kLivox, 1.12, {1.0}), rangeScan(kLivox, 1.3, {2.0}), rangeScan(kLivox, 1.25, {3.0, 4.0})}, -1.0,
        2, {0, 1}, 0, false, {}});
    cases.push_back({"a scan that is not stale yet is used, the next waits", none,
        {rangeScan(kLivox, 1.15, {1.0}), rangeScan(kLivox, 1.25, {2.0})}, 1.1, 0, {0}, 1, false, {}});
    cases.push_back({"distance limits: 20 m kept, 20.01 m and 0.19 m dropped", none,
        {rangeScan(kLivox, 1.2, {20.0, 20.01, 0.19, 0.2, 5.0})}, 1.25, 0, {0, 3, 4}, 0, false, {}});
    cases.push_back({"limits at 0 are off",
        [](odometry::Parameters &p) {
            p.tracker.stereoPointCloudMinDepth = 0;
            p.tracker.stereoPointCloudMaxDepth = 0;
        },
        {rangeScan(kLivox, 1.2, {20.0, 20.01, 0.19})}, 1.25, 0, {0, 1, 2}, 0, false, {}});
    {
        // Sector 350 to 10 degrees within 2 m: (1, 0.1, 0) is 5.7 degrees
        // off the x axis and 1 m away; the same direction at 3 m is beyond
        // the radius; (1, 0.2, 0) is 11.3 degrees off.
        const auto sector = [](odometry::Parameters &p) { p.odometry.lidarExcludedSector = {350, 10, 2}; };
        const util::LidarSample s = scanOf(kLivox, 1.2,
            {lidarPoint({1, 0.1, 0}, 1.1), lidarPoint({3, 0.3, 0}, 1.101), lidarPoint({1, 0.2, 0}, 1.102),
                lidarPoint({-1, 0.1, 0}, 1.103), lidarPoint({1, -0.1, 0.5}, 1.104)});
        cases.push_back({"excluded sector (350, 10, 2)", sector, {s}, 1.25, 0, {1, 2, 3}, 0, false, {}});
        const auto twoValues = [](odometry::Parameters &p) { p.odometry.lidarExcludedSector = {350, 10}; };
        cases.push_back({"two sector values define no sector", twoValues, {s}, 1.25, 0, {0, 1, 2, 3, 4}, 0, false, {}});
    }
    {
        // Invalid points are skipped; a stride of 2 takes every other point
        // of a one-ring scan.
        util::LidarSample s = rangeScan(kLivox, 1.2, {1, 2, 3, 4, 5, 6});
        s.points[2].valid = 0;
        cases.push_back({"stride 2 and an invalid point",
            [](odometry::Parameters &p) { p.odometry.lidarStride = 2; }, {s}, 1.25, 0, {0, 4}, 0, false, {}});
        cases.push_back({"stride 0 is taken as 1",
            [](odometry::Parameters &p) { p.odometry.lidarStride = 0; }, {s}, 1.25, 0, {0, 1, 3, 4, 5}, 0, false, {}});
    }
    {
        // Times before the oldest trail pose (1.0 s) are dropped silently;
        // past the current time (1.3 s) the scan is cut with one warning.
        const util::LidarSample s = scanOf(kLivox, 1.34,
            {lidarPoint({1, 0, 0}, 0.95), lidarPoint({2, 0, 0}, 1.2), lidarPoint({3, 0, 0}, 1.299),
                lidarPoint({4, 0, 0}, 1.31), lidarPoint({5, 0, 0}, 1.32), lidarPoint({6, 0, 0}, 1.33)});
        cases.push_back({"points before the trail and past the current time", none, {s}, 1.35, 0, {1, 2}, 0, true, {}});
    }
    {
        // Points out of time order come out sorted by time.
        const util::LidarSample s = scanOf(kLivox, 1.2,
            {lidarPoint({1, 0, 0}, 1.15), lidarPoint({2, 0, 0}, 1.11), lidarPoint({3, 0, 0}, 1.13)});
        cases.push_back({"points sorted by time", none, {s}, 1.25, 0, {1, 2, 0}, 0, false, {}});
    }
    {
        // A damaged recording: a time that is not a number cannot be sorted
        // or placed.
        const util::LidarSample s = scanOf(kLivox, 1.2,
            {lidarPoint({1, 0, 0}, std::nan("")), lidarPoint({2, 0, 0}, 1.11), lidarPoint({3, 0, 0}, 1.12)});
        cases.push_back({"a point without a valid time is skipped", none, {s}, 1.25, 0, {1, 2}, 0, false, {}});
    }
    {
        const util::LidarSample s = scanOf(kLivox, 1.2,
            {lidarPoint({1, 0, 0}, 1.11, 300.7f), lidarPoint({2, 0, 0}, 1.12, 12.9f), lidarPoint({3, 0, 0}, 1.13, -1.5f)});
        cases.push_back({"intensity greys", [](odometry::Parameters &p) { p.odometry.lidarIntensityColors = true; },
            {s}, 1.25, 0, {0, 1, 2}, 0, false, {44, 12, 255}});
    }
    {
        // Only the centre of the patch has four valid neighbours within
        // 0.1 m; the edges have three or two.
        const auto normals = [](odometry::Parameters &p) {
            p.odometry.lidarStride = 4;
            p.tracker.pointCloudNormalsEnabled = true;
        };
        cases.push_back({"a Hesai point with too few neighbours is dropped", normals, {hesaiPatch()}, 1.25, 0,
            {4 * 32 + 6}, 0, false, {}});
        const auto noNormals = [](odometry::Parameters &p) { p.odometry.lidarStride = 4; };
        // Without normals: rings first, then columns in time order.
        std::vector<std::size_t> byTime = {0 * 32 + 5, 0 * 32 + 6, 0 * 32 + 7, 4 * 32 + 5, 4 * 32 + 6, 4 * 32 + 7,
            8 * 32 + 5, 8 * 32 + 6, 8 * 32 + 7};
        cases.push_back({"the same patch without normals", noNormals, {hesaiPatch()}, 1.25, 0, byTime, 0, false, {}});
    }
    {
        // A scan without points waits (it is not consumed).
        cases.push_back({"a scan without points stays queued", none, {scanOf(kLivox, 1.2, {})}, 1.25, 0, {}, 1,
            false, {}});
    }
    return cases;
}

TEST(LidarPointCloud, ScanSelectionAndPointFilters) {
    const Matrix4d still = transform(Eigen::AngleAxisd(0.3, Vector3d::UnitY()).toRotationMatrix(), Vector3d(1, 2, 3));
    const Matrix4d target =
        transform(Eigen::AngleAxisd(-0.2, Vector3d(1, 0, 1).normalized()).toRotationMatrix(), Vector3d(0.5, 0, -1));
    for (const ScanCase &c : scanCases()) {
        SCOPED_TRACE(c.name);
        Trail trail;
        // Every point of the one-ring scans unless a case says otherwise.
        trail.parameters.odometry.lidarStride = 1;
        c.configure(trail.parameters);
        trail.fill({1.00, 1.05, 1.10, 1.15, 1.20, 1.25}, 1.30, [&](double) { return still; });
        auto handler = odometry::PointCloudHandler::create(trail.parameters);
        odometry::PointCloudHandler::LidarSamples samples;
        for (const util::LidarSample &s : c.scans) samples.push_back(std::make_shared<util::LidarSample>(s));
        const auto used = samples[c.scanUsed];
        util::PointCloud out;
        // Stale contents go.
        out.positions.assign(3, Vector3f::Ones());
        out.colors.pushGray(1);
        const velmora_test::CapturedOutput log = velmora_test::captureOutput(
            [&] { handler->computeLidarPointCloud(*trail.adapter, samples, out, 5, c.time, target); });

        const Matrix4d M = target * still * mountImuToLidar().inverse();
        ASSERT_EQ(out.positions.size(), c.kept.size());
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            const Vector3d expected = (M * position(used->points[c.kept[i]]).homogeneous()).head<3>();
            EXPECT_LT((out.positions[i].cast<double>() - expected).norm(), 2e-5) << i;
        }
        if (c.kept.empty()) {
            EXPECT_EQ(out.centroid, Vector3f::Zero());
        }
        // What is left is the tail of the queue.
        ASSERT_EQ(samples.size(), c.scansLeft);
        for (std::size_t i = 0; i < c.scansLeft; ++i) {
            EXPECT_EQ(samples[i]->endTime, c.scans[c.scans.size() - c.scansLeft + i].endTime) << i;
        }
        const std::string warning = "Velmora WARN: Lidar times past current pose time\n";
        EXPECT_EQ(log.err, c.warns ? warning : "");
        ASSERT_EQ(out.colors.size(), c.grays.size());
        for (std::size_t i = 0; i < c.grays.size(); ++i) {
            std::uint8_t rgb[3];
            out.colors.getRgb(rgb, i);
            EXPECT_EQ(rgb[0], c.grays[i]) << i;
        }
    }
}

TEST(LidarPointCloud, ScanOfAnUncalibratedKindIsRefusedAndDropped) {
    Trail trail;
    trail.fill({1.00, 1.05}, 1.1, [](double) { return Matrix4d::Identity(); });
    auto handler = odometry::PointCloudHandler::create(trail.parameters);
    odometry::PointCloudHandler::LidarSamples samples = {
        std::make_shared<util::LidarSample>(rangeScan(static_cast<int>(util::LidarModel::ROBOSENSE_M1), 1.06, {1.0})),
        std::make_shared<util::LidarSample>(rangeScan(kLivox, 1.08, {1.0}))};
    util::PointCloud out;
    try {
        handler->computeLidarPointCloud(*trail.adapter, samples, out, 0, 1.0, Matrix4d::Identity());
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Missing `imuToLidar` matrix (kind 3). Include it in `calibration.json`.");
    }
    // The refused scan is gone; the next call goes on with the one behind it.
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]->kind, kLivox);
}

// A trail moving at 1 m/s along x: points 0.3 ms apart share one pose (the
// first point's time + 0.25 ms), 0.6 ms apart they do not.
TEST(LidarPointCloud, PointsShareAPosePerHalfMillisecond) {
    const struct {
        double gap;
        bool shared;
    } cases[] = {{0.0003, true}, {0.0006, false}, {0.0004999, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gap);
        Trail trail;
        trail.parameters.odometry.lidarStride = 1;
        trail.fill({1.00, 1.05, 1.10, 1.15}, 1.2, [](double t) {
            return transform(Eigen::Matrix3d::Identity(), Vector3d(t, 0, 0));
        });
        auto handler = odometry::PointCloudHandler::create(trail.parameters);
        odometry::PointCloudHandler::LidarSamples samples = {std::make_shared<util::LidarSample>(scanOf(
            kLivox, 1.12, {lidarPoint({2, 0, 0}, 1.1), lidarPoint({2, 0, 0}, 1.1 + c.gap)}))};
        util::PointCloud out;
        handler->computeLidarPointCloud(*trail.adapter, samples, out, 0, 1.15, Matrix4d::Identity());
        ASSERT_EQ(out.positions.size(), 2u);
        // The first point is placed with the pose 0.25 ms after its time.
        const Matrix4d first = transform(Eigen::Matrix3d::Identity(), Vector3d(1.10025, 0, 0)) * mountImuToLidar().inverse();
        EXPECT_LT((out.positions[0].cast<double>() - (first * Vector3d(2, 0, 0).homogeneous()).head<3>()).norm(), 2e-6);
        if (c.shared) {
            EXPECT_EQ(out.positions[0], out.positions[1]);
        } else {
            EXPECT_NEAR(out.positions[1].x() - out.positions[0].x(), c.gap, 2e-6);
        }
    }
}

// Trail poses of one time leave the fraction at 0: the older pose.
TEST(LidarPointCloud, TrailPosesOfOneTimeGiveTheOlderPose) {
    Trail trail;
    int calls = 0;
    // Frames at 1.0 and 1.0 (x = 0 and 1), current at 1.2 (x = 2).
    trail.fill({1.0, 1.0}, 1.2, [&](double t) {
        const double x = t == 1.0 ? double(calls++) : 2.0;
        return transform(Eigen::Matrix3d::Identity(), Vector3d(x, 0, 0));
    });
    ASSERT_EQ(trail.adapter->getTrailTime(0), trail.adapter->getTrailTime(1));
    auto handler = odometry::PointCloudHandler::create(trail.parameters);
    // A point whose pose time (its time + 0.25 ms) is exactly 1.0 s, the
    // time of both trail poses.
    double t = 1.0 - 0.00025;
    while (t + 0.00025 < 1.0) t = std::nextafter(t, 2.0);
    while (t + 0.00025 > 1.0) t = std::nextafter(t, 0.0);
    ASSERT_EQ(t + 0.00025, 1.0);
    odometry::PointCloudHandler::LidarSamples samples = {
        std::make_shared<util::LidarSample>(scanOf(kLivox, 1.0, {lidarPoint({2, 0, 0}, t)}))};
    util::PointCloud out;
    handler->computeLidarPointCloud(*trail.adapter, samples, out, 0, -1, Matrix4d::Identity());
    ASSERT_EQ(out.positions.size(), 1u);
    const Vector3d expected = (mountImuToLidar().inverse() * Vector3d(2, 0, 0).homogeneous()).head<3>();
    EXPECT_TRUE(std::isfinite(out.positions[0].x()));
    EXPECT_LT((out.positions[0].cast<double>() - expected).norm(), 1e-5);
}

// A Hesai scan of a tilted wall: every normal is the wall's, turned towards
// the sensor, and mapped into the target frame like the points.
TEST(LidarPointCloud, NormalsOfAPlaneFaceTheSensor) {
    const Vector3d n = Vector3d(1, 0.3, -0.2).normalized();
    const double d = 3.0; // the wall n . x = d in the lidar frame
    util::LidarSample scan;
    scan.kind = kHesai;
    scan.points.resize(64000, lidarPoint(Vector3d::Zero(), 1.1, 0, false));
    for (int j = 0; j < 2000; ++j) {
        const double azimuth = 2 * kPi * j / 2000;
        for (int k = 0; k < 32; ++k) {
            const double elevation = (k - 16) * kPi / 180;
            const Vector3d ray(
                std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
            if (n.dot(ray) <= 0) continue;
            scan.points[static_cast<std::size_t>(j * 32 + k)] = lidarPoint(ray * (d / n.dot(ray)), 1.1 + 1e-6 * j);
        }
    }
    scan.time = 1.1;
    scan.endTime = 1.1 + 2e-3;

    Trail trail;
    trail.parameters.tracker.pointCloudNormalsEnabled = true;
    const Matrix4d still = transform(Eigen::AngleAxisd(1.0, Vector3d::UnitZ()).toRotationMatrix(), Vector3d(1, 2, 3));
    trail.fill({1.00, 1.05, 1.10, 1.15}, 1.2, [&](double) { return still; });
    auto handler = odometry::PointCloudHandler::create(trail.parameters);
    odometry::PointCloudHandler::LidarSamples samples = {std::make_shared<util::LidarSample>(scan)};
    util::PointCloud out;
    const Matrix4d target =
        transform(Eigen::AngleAxisd(0.5, Vector3d(1, 1, 0).normalized()).toRotationMatrix(), Vector3d(0, 0, 1));
    handler->computeLidarPointCloud(*trail.adapter, samples, out, 0, -1.0, target);
    ASSERT_GT(out.positions.size(), 1000u);
    ASSERT_EQ(out.normals.size(), out.positions.size());
    const Matrix4d M = target * still * mountImuToLidar().inverse();
    const Vector3d expected = M.topLeftCorner<3, 3>() * -n;
    for (std::size_t i = 0; i < out.normals.size(); ++i) {
        ASSERT_LT((out.normals[i].cast<double>() - expected).norm(), 1e-3) << i;
    }
}

TEST(LidarPointCloud, NormalsNeedTheHesaiGridWhenLidarInputIsOn) {
    const struct {
        const char *name;
        bool useLidar;
        bool normals;
        std::vector<int> calibrated;
        bool refused;
    } cases[] = {
        {"Livox with normals", true, true, {kHesai, kLivox}, true},
        {"Hesai only", true, true, {kHesai}, false},
        {"no lidar input", false, true, {kLivox}, false},
        {"normals off", true, false, {kLivox}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.useLidar = c.useLidar;
        parameters.tracker.pointCloudNormalsEnabled = c.normals;
        for (int kind : c.calibrated) parameters.lidars.push_back({kind, mountImuToLidar()});
        if (c.refused) {
            EXPECT_THROW(
                {
                    try {
                        odometry::PointCloudHandler::create(parameters);
                    } catch (const std::invalid_argument &e) {
                        EXPECT_STREQ(e.what(), "Point cloud normal computation only supported for HESAI lidar.");
                        throw;
                    }
                },
                std::invalid_argument);
        } else {
            EXPECT_NE(odometry::PointCloudHandler::create(parameters), nullptr);
        }
    }
}

// A scan of another kind reaching a handler with normals on (only possible
// without lidar input on) is a broken invariant.
TEST(LidarPointCloudDeathTest, NormalsOfANonHesaiScanAreFatal) {
    Trail trail;
    trail.parameters.tracker.pointCloudNormalsEnabled = true;
    trail.fill({1.00, 1.05}, 1.1, [](double) { return Matrix4d::Identity(); });
    auto handler = odometry::PointCloudHandler::create(trail.parameters);
    odometry::PointCloudHandler::LidarSamples samples = {
        std::make_shared<util::LidarSample>(rangeScan(kLivox, 1.08, {1.0}))};
    util::PointCloud out;
    EXPECT_DEATH(handler->computeLidarPointCloud(*trail.adapter, samples, out, 0, 1.0, Matrix4d::Identity()),
        "Velmora ERROR: Point cloud normal computation only supported for HESAI lidar.");
}

} // namespace

} // namespace test_lidar_point_cloud
