// The engine's inputs against a logging recorder and odometry: what each
// input records and hands over, in which order, and what its gates drop.

#include "engine_input_fakes.hpp"

#include "core/util/bitmap.hpp"
#include "support/log_capture.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/image.hpp"

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_engine_inputs {

namespace {

using velmora::ColorFormat;
using velmora_test::InputCallLog;
using velmora_test::LoggingEngine;
using velmora_test::LoggingEngineOptions;
using Calls = std::vector<std::string>;

// The expected error texts further down spell these sizes out as "64 x 48" and, doubled, as "128 x
// 96", so a change here must be made in those strings too. One grey image takes 64 * 48 = 3072
// bytes.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

using velmora_test::kRig;

// Grey texture with some structure, `channels` bytes per pixel.
std::vector<std::uint8_t> pixels(int channels, int seed = 0, int width = kWidth, int height = kHeight) {
    // The rows are packed without padding. Byte i is (i * 37 + seed * 11) % 251, so seed 0 starts
    // 0, 37, 74 and seed 1 starts 11, 48, 85. The two seeds differ at every byte, which lets a
    // swapped left and right image show up in a comparison.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(width * height * channels));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 37 + seed * 11) % 251);
    return data;
}

// The defaults give an engine that both processes and records its inputs. The two flags are
// independent: recordingOnly turns processing off, while recordInputs = false keeps processing on.
// Settings go in as YAML-like lines, so each one in the configuration string needs its own "\n".
LoggingEngineOptions options(const std::string &configuration, bool recordingOnly = false, bool recordInputs = true) {
    LoggingEngineOptions o;
    o.calibration = kRig;
    o.configuration = configuration;
    o.recordingOnly = recordingOnly;
    o.recordInputs = recordInputs;
    return o;
}

// Symmetric, with different values on the diagonal and a non-zero off-diagonal pair, so that a
// dropped or misplaced element is noticed. The tests read back element (1, 0) as 1 and (1, 1) as
// 9, and derive the horizontal accuracy from the upper left 2 x 2 block.
const velmora::Matrix3d kCovariance = {{{4, 1, 0}, {1, 9, 0}, {0, 0, 25}}};

// Each input once, with what the log must show when the engine processes,
// when it only records, and when it processes without recording inputs.
TEST(EngineInputs, EachInputRecordsFirstThenPassesItsGatesToTheOdometry) {
    const std::vector<std::uint8_t> gray = pixels(1);
    const std::vector<std::uint8_t> gray2 = pixels(1, 1);
    const std::vector<std::uint16_t> depth(kWidth * kHeight, 1000);
    // The inputs take depth as bytes; ColorFormat::GRAY16 says that two of them make one value.
    // With the scale 0.001 the stored 1000 stands for 1 m.
    const auto *depthBytes = reinterpret_cast<const std::uint8_t *>(depth.data());
    const std::vector<velmora::MonocularFeature> mono = {{1, {10, 10}}, {2, {20, 30}}};
    const std::vector<velmora::StereoFeature> stereo = {{1, {10, 10}, {8, 10}}};
    velmora::InputFrame frame;
    frame.data = gray.data();
    frame.width = kWidth;
    frame.height = kHeight;
    frame.colorFormat = ColorFormat::GRAY;
    velmora::InputFrameSet frameSet;
    frameSet.frames = &frame;
    frameSet.count = 1;
    frameSet.time = 1.0;
    util::LidarSample lidar;
    lidar.points.resize(3);

    // The three lists belong to three separate engines and are compared as whole vectors, so an
    // extra call or a changed order fails as much as a missing one. Several of the calls capture
    // the buffers above by reference and can only run while this test's locals exist.
    struct Case {
        const char *name;
        std::string configuration;
        std::function<void(api::InternalAPI &)> call;
        Calls processing;
        Calls recordingOnly;
        Calls withoutInputRecording;
    };
    // Stereo is on unless it is switched off, and a monocular input on a stereo engine ends the
    // process, so the mono cases need this line to reach the recorder at all.
    const std::string monoSetting = "useStereo: false\n";
    // The frame and feature inputs end in the same two steps whatever they were built from: one
    // frame set goes to the odometry, and only then are outputs polled.
    const Calls frameHandOver = {"addFrameSet", "pollOutputs"};
    // The first list is taken by value and extended, so frameHandOver stays as it is for the next
    // case. For example, {"recordMonoFrame"} becomes {"recordMonoFrame", "addFrameSet",
    // "pollOutputs"}.
    const auto with = [](Calls a, const Calls &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The last list is not simply the first one without its record call. GNSS fixes, absolute
    // poses and triggers are recorded even with input recording off, and lidar samples make no
    // record call in any mode. Outputs are polled after IMU samples, triggers and frames, but not
    // after altitude, GNSS, VPS, pose or lidar inputs. Some log names differ from the input's:
    // addMonoFeatures appears as recordMonoFeaturesWithDepth.
    const Case cases[] = {
        {"addAcc", "", [](api::InternalAPI &e) { e.addAcc(1.0, {0, 0, 9.8}); },
            {"recordAcc", "addAcc", "pollOutputs"}, {"recordAcc"}, {"addAcc", "pollOutputs"}},
        {"addGyro", "", [](api::InternalAPI &e) { e.addGyro(1.0, {0, 0, 1}); },
            {"recordGyro", "addGyro", "pollOutputs"}, {"recordGyro"}, {"addGyro", "pollOutputs"}},
        {"addAltitude", "useAltitude: true\n", [](api::InternalAPI &e) { e.addAltitude(1.0, 3.5f); },
            {"recordAltitude", "addAltitude"}, {"recordAltitude"}, {"addAltitude"}},
        {"addAltitude, switched off", "", [](api::InternalAPI &e) { e.addAltitude(1.0, 3.5f); },
            {"recordAltitude"}, {"recordAltitude"}, {}},
        {"addGnss", "", [](api::InternalAPI &e) { e.addGnss(1.0, {60, 25, 10}, kCovariance); },
            {"recordGnss", "addGnss"}, {"recordGnss"}, {"recordGnss", "addGnss"}},
        {"addGnss, fusion off", "useGnssFusion: false\n",
            [](api::InternalAPI &e) { e.addGnss(1.0, {60, 25, 10}, kCovariance); }, {"recordGnss"}, {"recordGnss"},
            {"recordGnss"}},
        {"addVps", "useVps: true\n", [](api::InternalAPI &e) { e.addVps(1.0, {}); }, {"recordVps", "addVps"},
            {"recordVps"}, {"addVps"}},
        {"addAbsolutePose", "", [](api::InternalAPI &e) { e.addAbsolutePose(velmora::Pose(), kCovariance, 0.1); },
            {"recordExternalPose", "addAbsolutePose"}, {"recordExternalPose"},
            {"recordExternalPose", "addAbsolutePose"}},
        {"addAbsolutePose, fusion off", "useExternalPoseFusion: false\n",
            [](api::InternalAPI &e) { e.addAbsolutePose(velmora::Pose(), kCovariance, 0.1); },
            {"recordExternalPose"}, {"recordExternalPose"}, {"recordExternalPose"}},
        {"addTrigger", "", [](api::InternalAPI &e) { e.addTrigger(1.0, 3); },
            {"recordJson", "addTrigger", "pollOutputs"}, {"recordJson"}, {"recordJson", "addTrigger", "pollOutputs"}},
        {"addLidar", "useLidar: true\n", [&](api::InternalAPI &e) { e.addLidar(lidar); }, {"addLidar"}, {},
            {"addLidar"}},
        {"addLidar, switched off", "", [&](api::InternalAPI &e) { e.addLidar(lidar); }, {}, {}, {}},
        {"addMonoFrame", monoSetting,
            [&](api::InternalAPI &e) { e.addMonoFrame(1.0, kWidth, kHeight, gray.data(), ColorFormat::GRAY, 0); },
            with({"recordMonoFrame"}, frameHandOver), {"recordMonoFrame"}, frameHandOver},
        {"addStereoFrames", "",
            [&](api::InternalAPI &e) {
                e.addStereoFrames(1.0, kWidth, kHeight, gray.data(), gray2.data(), ColorFormat::GRAY, 0);
            },
            with({"recordStereoFrame"}, frameHandOver), {"recordStereoFrame"}, frameHandOver},
        {"addRGBDFrame", "",
            [&](api::InternalAPI &e) {
                e.addRGBDFrame(1.0, kWidth, kHeight, kWidth, kHeight, gray.data(), depthBytes, ColorFormat::GRAY,
                    ColorFormat::GRAY16, 0.001, 0);
            },
            with({"recordRGBDFrame"}, frameHandOver), {"recordRGBDFrame"}, frameHandOver},
        {"addMonoFeatures", monoSetting,
            [&](api::InternalAPI &e) { e.addMonoFeatures(1.0, kWidth, kHeight, mono.data(), mono.size(), 0); },
            with({"recordMonoFeaturesWithDepth"}, frameHandOver), {"recordMonoFeaturesWithDepth"}, frameHandOver},
        {"addMonoFeaturesWithUnalignedDepth", "",
            [&](api::InternalAPI &e) {
                e.addMonoFeaturesWithUnalignedDepth(1.0, kWidth, kHeight, mono.data(), mono.size(), kWidth, kHeight,
                    depthBytes, ColorFormat::GRAY16, 0.001, nullptr, ColorFormat::NONE, 0);
            },
            with({"recordUnalignedStereoDepth"}, frameHandOver), {"recordUnalignedStereoDepth"}, frameHandOver},
        {"addStereoFeaturesWithImages", "",
            [&](api::InternalAPI &e) {
                e.addStereoFeaturesWithImages(1.0, kWidth, kHeight, stereo.data(), stereo.size(), gray.data(),
                    gray2.data(), ColorFormat::GRAY, 0);
            },
            with({"recordStereoFeatures"}, frameHandOver), {"recordStereoFeatures"}, frameHandOver},
        {"addFrameSet", "", [&](api::InternalAPI &e) { e.addFrameSet(&frameSet); },
            with({"recordFrameSet"}, frameHandOver), {"recordFrameSet"}, frameHandOver},
    };
    // Each mode gets a new engine, so its log starts empty and no time stamps or settings carry
    // over from the run before.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            LoggingEngine engine(options(c.configuration));
            c.call(*engine);
            EXPECT_EQ(engine.log.calls, c.processing);
        }
        {
            // A switched-off sensor and a recording-only engine give the same list here: the gates
            // sit after the recorder, so the input is still written down.
            LoggingEngine engine(options(c.configuration, true));
            c.call(*engine);
            EXPECT_EQ(engine.log.calls, c.recordingOnly);
        }
        {
            // The third argument turns input recording off while processing stays on. Whatever
            // record calls are left in the list are those that do not depend on that setting.
            LoggingEngine engine(options(c.configuration, false, false));
            c.call(*engine);
            EXPECT_EQ(engine.log.calls, c.withoutInputRecording);
        }
    }
}

// With skipFirstFrames N, the first N - 1 counted frames are recorded only.
TEST(EngineInputs, SkipFirstFramesDropsTheFirstCountedFrames) {
    // The values 0 and 1 must behave alike, since the first N - 1 frames are dropped and both
    // leave nothing to drop. Only 3 shows the gate at work.
    for (const unsigned skip : {0u, 1u, 3u}) {
        SCOPED_TRACE(skip);
        LoggingEngine engine(options("useStereo: false\nskipFirstFrames: " + std::to_string(skip) + "\n"));
        const std::vector<std::uint8_t> gray = pixels(1);
        for (int k = 0; k < 5; ++k) engine->addMonoFrame(k * 0.1, kWidth, kHeight, gray.data(), ColorFormat::GRAY, k);
        // The test for zero is needed because skip is unsigned: 0 - 1 would wrap to a huge count.
        // With skip = 3, dropped is 2, so three of the five frames are left.
        const std::size_t dropped = skip > 0 ? skip - 1 : 0;
        ASSERT_EQ(engine.log.frameSets.size(), 5 - dropped);
        // The frame number given to addMonoFrame comes out as the frame set's index, so the index
        // tells which frame got through first. With two dropped it is frame 2, counting from 0.
        EXPECT_EQ(engine.log.frameSets.front()->index, static_cast<int>(dropped));
    }
}

// Until the exposure settles, frames are recorded but neither counted nor
// processed; once settled, the skip count starts from there.
TEST(EngineInputs, FramesWaitForTheAutoExposureToSettle) {
    // With a target of 127 and a tolerance of 10, the grey level 20 is far off and 127 is exactly
    // right. The minimum interval of 0 keeps the closely spaced frames from being held back by
    // time, and skipFirstFrames: 2 lets one counted frame be dropped after settling.
    LoggingEngine engine(options(
        "useStereo: false\naeEnabled: true\naeTargetBrightness: 127\naeTolerance: 10\naeMinInterval: 0\n"
        "skipFirstFrames: 2\n"));
    const std::vector<std::uint8_t> dark(kWidth * kHeight, 20);
    const std::vector<std::uint8_t> right(kWidth * kHeight, 127);
    double t = 0;
    int number = 0;
    // The first frame only starts the exposure clock.
    for (int k = 0; k < 3; ++k) engine->addMonoFrame(t += 0.1, kWidth, kHeight, dark.data(), ColorFormat::GRAY, number++);
    // All three dark frames, numbers 0 to 2, are held back. Had they been counted, the skip would
    // have been used up here and the first index expected below would be 3.
    EXPECT_TRUE(engine.log.frameSets.empty());
    for (int k = 0; k < 3; ++k) engine->addMonoFrame(t += 0.1, kWidth, kHeight, right.data(), ColorFormat::GRAY, number++);
    // Frames 3 to 5 are bright. Frame 3 is the first to be counted and is dropped by the skip
    // setting, which leaves 4 and 5: two frame sets, the first with index 4.
    ASSERT_EQ(engine.log.frameSets.size(), 2u);
    EXPECT_EQ(engine.log.frameSets.front()->index, 4);
    // The comparison adds 0 or 1 per logged call. The total is six because recording comes before
    // both the exposure gate and the skip gate.
    int recorded = 0;
    for (const std::string &call : engine.log.calls) recorded += call == "recordMonoFrame";
    EXPECT_EQ(recorded, 6);

    // With aeWaitForSettle off, the very first frame passes although it is as dark as those held
    // back above. No skipFirstFrames is set, so nothing else can drop it.
    LoggingEngine noWait(options("useStereo: false\naeEnabled: true\naeWaitForSettle: false\naeMinInterval: 0\n"));
    noWait->addMonoFrame(0.1, kWidth, kHeight, dark.data(), ColorFormat::GRAY, 0);
    EXPECT_EQ(noWait.log.frameSets.size(), 1u);
}

// A sample older than its stream's previous one, or not finite, is recorded
// and refused; equal times pass, and the other stream is not affected.
TEST(EngineInputs, ImuSamplesGoingBackInTimeAreRefusedAfterRecording) {
    LoggingEngine engine(options(""));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Of the six gyroscope samples, 1.0, the repeated 1.0 and 1.2 pass. The one at 0.5 is older,
    // another has no valid time, and the one at 1.1 has a NaN in its values. The accelerometer
    // sample at 0.2 is older than all of them but is the first of its own stream, so it passes.
    const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] {
        engine->addGyro(1.0, {0, 0, 1});
        engine->addGyro(0.5, {0, 0, 2});
        engine->addGyro(1.0, {0, 0, 3});
        engine->addGyro(nan, {0, 0, 4});
        engine->addGyro(1.1, {0, nan, 5});
        engine->addAcc(0.2, {0, 0, 9});
        engine->addGyro(1.2, {0, 0, 6});
    });
    std::vector<double> gyroscopeTimes;
    for (const auto &sample : engine.log.gyroscope) gyroscopeTimes.push_back(sample.first);
    EXPECT_EQ(gyroscopeTimes, (std::vector<double>{1.0, 1.0, 1.2}));
    ASSERT_EQ(engine.log.accelerometer.size(), 1u);
    int recorded = 0;
    for (const std::string &call : engine.log.calls) recorded += call == "recordGyro";
    // Refusal happens after recording, so the three refused samples are in the recording as well.
    EXPECT_EQ(recorded, 6);
    // The search text stops inside the bracket, so only the count of 1 is checked and the rest of
    // the sentence may change freely.
    EXPECT_NE(output.err.find("Ignoring gyroscope sample at 0.500000 s: older than the previous one (1 such"),
        std::string::npos)
        << output.err;

    // Warned at the first refusal and at every hundredth after it. The old
    // stamps jump about, so they never agree on a new time line.
    LoggingEngine many(options(""));
    const velmora_test::CapturedOutput warnings = velmora_test::captureOutput([&] {
        many->addAcc(10.0, {0, 0, 9.8});
        // Both 1.0 and 5.0 lie before the accepted 10.0, so all 250 samples are refused.
        // Alternating them matters: a steady run of new times could be taken as a clock that has
        // jumped, as the next test shows, and samples would then start to pass.
        for (int k = 0; k < 250; ++k) many->addAcc(k % 2 ? 5.0 : 1.0, {0, 0, 9.8});
    });
    std::size_t lines = 0;
    // Starting again one character after the last hit counts each warning once and ends when find
    // returns npos. The 250 refusals give three lines, the first one and two of the later
    // hundredths.
    for (std::size_t at = warnings.err.find("Ignoring accelerometer"); at != std::string::npos;
         at = warnings.err.find("Ignoring accelerometer", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(many.log.accelerometer.size(), 1u);
}

// One gyroscope sample stamped 1e9 s is recorded and refused; the samples
// after it pass as before (it does not become the stream's "previous" time).
// A whole clock that jumps ahead is taken after a run of refusals, with one
// warning.
TEST(EngineInputs, FarAheadImuStampsAreRefusedAndTheStreamsGoOn) {
    LoggingEngine engine(options("useStereo: false\n"));
    const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] {
        // The gyroscope sample comes before the accelerometer's in each round. That order is what
        // lets the accelerometer follow a jump in the very round in which the gyroscope's new
        // times are accepted.
        for (int i = 0; i < 100; ++i) {
            const double t = 0.01 * i;
            engine->addGyro(i == 50 ? 1e9 : t, {0, 0, 1});
            engine->addAcc(t, {0, 0, 9.8});
        }
        // The temporary pixel buffer lives until the end of this statement, so it covers the call
        // and no longer.
        engine->addMonoFrame(0.995, kWidth, kHeight, pixels(1).data(), ColorFormat::GRAY, 0);
        // The rig's clock moves on by an hour.
        for (int i = 0; i < 100; ++i) {
            engine->addGyro(3600.0 + 0.01 * i, {0, 0, 1});
            engine->addAcc(3600.0 + 0.01 * i, {0, 0, 9.8});
        }
    });
    // 99 of the first hundred samples pass, all but the one at 1e9. After the jump the first 49 (i
    // = 0 to 48) are refused and the 50th is taken, so i = 49 to 99 adds 51 more.
    ASSERT_EQ(engine.log.gyroscope.size(), 99u + 51u);
    // The largest good stamp is 3600.99, so this bound fails if the 1e9 sample got through at any
    // place in the list.
    for (const auto &sample : engine.log.gyroscope) EXPECT_LT(sample.first, 3601.0);
    // Sample 50 was the refused one, so position 50 holds the sample for i = 51, which is 0.51. It
    // also shows that the stream went on at once, with no run of refusals after the outlier.
    EXPECT_EQ(engine.log.gyroscope[50].first, 0.51);
    // Positions 0 to 98 are the samples before the jump, so 99 is the first one accepted after it,
    // at 3600 + 0.01 * 49. The warning checked below names the same time.
    EXPECT_EQ(engine.log.gyroscope[99].first, 3600.49);
    // The accelerometer follows the gyroscope's new times.
    EXPECT_EQ(engine.log.accelerometer.size(), 100u + 51u);
    int recorded = 0;
    for (const std::string &call : engine.log.calls) recorded += call == "recordGyro";
    EXPECT_EQ(recorded, 200);
    EXPECT_NE(output.err.find("Ignoring gyroscope sample at 1000000000.000000 s: too far ahead of the other inputs"),
        std::string::npos)
        << output.err;
    EXPECT_NE(output.err.find("The gyroscope stream's times jumped (to 3600.490000 s)"), std::string::npos)
        << output.err;
}

// Orientation norms within 0.001 of one pass; all are recorded first.
TEST(EngineInputs, AbsolutePosesWithoutAUnitOrientationAreIgnored) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The scale multiplies a unit quaternion, so it is also the norm that the engine sees. The
    // cases lie 0.0005 and 0.002 from one, on both sides of the tolerance and of one itself. NaN
    // is listed because it makes ordinary comparisons false, so a check written the wrong way
    // round would let it pass.
    struct Case {
        double scale; // of the unit quaternion
        bool passes;
    };
    const Case cases[] = {{1.0005, true}, {0.9995, true}, {1.002, false}, {0.998, false}, {nan, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scale);
        LoggingEngine engine(options(""));
        velmora::Pose pose;
        pose.time = 2.0;
        pose.position = {1, 2, 3};
        // Eigen's constructor takes w first, so this is w = 0.9, x = 0.1, y = -0.3, z = 0.2 before
        // normalising. The pose below is filled in the order x, y, z, w instead.
        const Eigen::Quaterniond unit = Eigen::Quaterniond(0.9, 0.1, -0.3, 0.2).normalized();
        pose.orientation = {unit.x() * c.scale, unit.y() * c.scale, unit.z() * c.scale, unit.w() * c.scale};
        engine->addAbsolutePose(pose, kCovariance, 0.01);
        // The pose is recorded in the refused cases too; only the hand-over to the odometry
        // depends on the norm.
        ASSERT_EQ(engine.log.recordedPoses.size(), 1u);
        ASSERT_EQ(engine.log.poses.size(), c.passes ? 1u : 0u);
        // A refused pose leaves engine.log.poses empty, so the element access below must not be
        // reached.
        if (!c.passes) continue;
        // The comparisons are exact, and the orientation is checked against the scaled values. An
        // accepted quaternion with the norm 1.0005 is therefore passed on as given and not
        // normalised on the way.
        const odometry::SampleSync::PoseSample &sample = engine.log.poses[0];
        EXPECT_EQ(sample.time, 2.0);
        EXPECT_EQ(sample.position, Eigen::Vector3d(1, 2, 3));
        // w first, the rotation unchanged.
        EXPECT_EQ(sample.orientation, Eigen::Vector4d(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                                          pose.orientation.z));
        // An off-diagonal element shows that the full matrix arrives, not just its diagonal. The
        // separate orientation variance is the last argument of addAbsolutePose.
        EXPECT_EQ(sample.positionCovariance(1, 0), 1.0);
        EXPECT_EQ(sample.orientationVariance, 0.01);
    }
}

// A pose of the output frame becomes the IMU's: with a translation-only
// IMU-to-output transform t, the IMU sits at p + R t.
TEST(EngineInputs, AbsolutePosesAreTurnedFromTheOutputFrameToTheImu) {
    LoggingEngineOptions o = options("");
    // The matrices are lists of rows, so the translation (0.2, -0.1, 0.05) stands in the last
    // column. The upper 3 x 3 part is the identity, which is why the orientation must come through
    // unchanged while the position moves.
    o.calibration = R"({"cameras":[{"model":"pinhole","focalLengthX":50,"focalLengthY":50,
        "imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}],
        "imuToOutput":[[1,0,0,0.2],[0,1,0,-0.1],[0,0,1,0.05],[0,0,0,1]]})";
    LoggingEngine engine(std::move(o));
    const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized()));
    velmora::Pose pose;
    pose.time = 3.0;
    pose.position = {4, 5, 6};
    pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    engine->addAbsolutePose(pose, kCovariance, 0.0);
    ASSERT_EQ(engine.log.poses.size(), 1u);
    // The offset is turned by the pose's rotation before it is added. The 0.7 rad rotation about a
    // slanted axis makes this differ from plainly adding (0.2, -0.1, 0.05), so a missing rotation
    // would be caught.
    const Eigen::Vector3d expected = Eigen::Vector3d(4, 5, 6) + q * Eigen::Vector3d(0.2, -0.1, 0.05);
    EXPECT_LT((engine.log.poses[0].position - expected).norm(), 1e-12);
    // The sample stores w first, which matches the order of Eigen's constructor. The angular
    // distance is used rather than the four numbers because q and -q are the same rotation.
    const Eigen::Vector4d &o4 = engine.log.poses[0].orientation;
    EXPECT_LT(Eigen::Quaterniond(o4(0), o4(1), o4(2), o4(3)).angularDistance(q), 1e-9);
}

// The horizontal accuracy is the square root of the Frobenius norm of the
// horizontal block; the first fix is the local origin.
TEST(EngineInputs, GnssFixesCarryTheirHorizontalAccuracyAndLocalPosition) {
    LoggingEngine engine(options(""));
    engine->addGnss(1.0, {60.0, 25.0, 10.0}, kCovariance);
    // An all-zero covariance is not a reason to refuse a fix: its recorded accuracy is 0 and it is
    // still handed to the odometry.
    engine->addGnss(2.0, {60.001, 25.0, 12.0}, velmora::Matrix3d{});
    ASSERT_EQ(engine.log.recordedAccuracies.size(), 2u);
    // The horizontal block is {4, 1; 1, 9}, so the squares add up to 16 + 1 + 1 + 81 = 99 and the
    // accuracy is the fourth root of 99, about 3.154. The vertical variance of 25 has no part in
    // it.
    EXPECT_DOUBLE_EQ(engine.log.recordedAccuracies[0], std::sqrt(std::sqrt(16.0 + 1.0 + 1.0 + 81.0)));
    EXPECT_EQ(engine.log.recordedAccuracies[1], 0.0);
    ASSERT_EQ(engine.log.gnss.size(), 2u);
    // The zero is exact because the first fix is measured against itself. Later fixes depend on
    // it: the second one's height of 12 m becomes 2 m.
    EXPECT_EQ(engine.log.gnss[0].position, Eigen::Vector3d::Zero());
    EXPECT_EQ(engine.log.gnss[0].covariance(1, 1), 9.0);
    // 0.001 degrees of latitude to the north, 2 m up.
    EXPECT_NEAR(engine.log.gnss[1].position.x(), 0.0, 1e-6);
    // The local axes are x east, y north and z up. The longitude is the same in both fixes, so x
    // stays near 0, and the expected y amounts to about 111133 m for a full degree of latitude.
    EXPECT_NEAR(engine.log.gnss[1].position.y(), 111.13295277777778, 1e-6);
    EXPECT_NEAR(engine.log.gnss[1].position.z(), 2.0, 1e-9);
}

// The trigger is checked twice, as the line the recorder gets and as the pair the odometry gets.
// The lidar part needs useLidar: true, since the sample is dropped without it.
TEST(EngineInputs, TriggerLineAndLidarCopies) {
    LoggingEngine engine(options("useLidar: true\n"));
    engine->addTrigger(12.5, 3);
    ASSERT_EQ(engine.log.recordedJson.size(), 1u);
    // The dumped text is compared as a whole, so the key order, the nesting of the tag and the
    // number format are all fixed by this line.
    EXPECT_EQ(engine.log.recordedJson[0].dump(), R"({"time":12.5,"trigger":{"tag":3}})");
    ASSERT_EQ(engine.log.triggers.size(), 1u);
    EXPECT_EQ(engine.log.triggers[0], std::make_pair(12.5, 3));

    util::LidarSample sample;
    sample.kind = 2;
    sample.time = 4.0;
    sample.endTime = 4.1;
    sample.points.resize(2);
    sample.points[1].x = 7;
    sample.points[1].valid = 1;
    engine->addLidar(sample);
    sample.points[1].x = 8; // the engine holds its own copy
    ASSERT_EQ(engine.log.lidar.size(), 1u);
    // The log holds pointers to samples. If the engine had kept a reference to the caller's
    // sample, the x read here would be 8 and not 7.
    const util::LidarSample &copy = *engine.log.lidar[0];
    EXPECT_EQ(copy.kind, 2);
    EXPECT_EQ(copy.time, 4.0);
    EXPECT_EQ(copy.endTime, 4.1);
    ASSERT_EQ(copy.points.size(), 2u);
    EXPECT_EQ(copy.points[1].x, 7);
}

TEST(EngineInputs, FeatureFramesBecomePreTrackedFrameSets) {
    LoggingEngine mono(options("useStereo: false\n"));
    // A null array is allowed when the count is 0: a frame in which nothing was tracked still
    // becomes a frame set. A null array with a count of 3 ends the process instead, as the usage
    // error test shows.
    mono->addMonoFeatures(1.0, kWidth, kHeight, nullptr, 0, 0);
    ASSERT_EQ(mono.log.frameSets.size(), 1u);
    ASSERT_TRUE(mono.log.frameSets[0]->images[0]);
    EXPECT_TRUE(mono.log.frameSets[0]->images[0]->isPreTracked());
    // Without stereo the second image slot stays empty, so code that reads images[1] has to check
    // it first.
    EXPECT_FALSE(mono.log.frameSets[0]->images[1]);

    // Unaligned depth of another size: camera 1 is made for the depth size.
    LoggingEngine depth(options(""));
    // The depth map has half the width and height of the 640 x 480 frame, so a second camera
    // wrongly made for the frame's size would show in the checks below.
    const std::vector<std::uint16_t> depthMap(320 * 240, 1500);
    const std::vector<velmora::MonocularFeature> features = {{1, {100, 100}}};
    depth->addMonoFeaturesWithUnalignedDepth(1.0, 640, 480, features.data(), features.size(), 320, 240,
        reinterpret_cast<const std::uint8_t *>(depthMap.data()), ColorFormat::GRAY16, 0.001, nullptr,
        ColorFormat::NONE, 0);
    ASSERT_EQ(depth.log.frameSets.size(), 1u);
    const tracker::FrameSet &set = *depth.log.frameSets[0];
    ASSERT_TRUE(set.images[1]);
    const std::shared_ptr<const tracker::Camera> second = set.images[0]->getSecondCamera();
    ASSERT_TRUE(second);
    int width = 0, height = 0;
    second->getImageSize(width, height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    // The principal point is the middle of the depth image, 320 / 2 and 240 / 2. A value taken
    // from the colour frame's size would be 320 and 240.
    EXPECT_EQ(second->getParameters().principalPointX, 160);
    EXPECT_EQ(second->getParameters().principalPointY, 120);
}

// An RGB-D camera is usually calibrated alone: the depth image of an
// aligned pair is then placed at the colour camera.
TEST(EngineInputs, AlignedDepthNeedsNoSecondCalibratedCamera) {
    LoggingEngineOptions o = options("");
    // The camera is turned and shifted against the IMU, so the equality of the two frames'
    // transforms below cannot come from both being a default identity.
    o.calibration = R"({"cameras":[{"model":"pinhole","focalLengthX":50,"focalLengthY":50,
        "imuToCamera":[[0,-1,0,0.02],[1,0,0,0],[0,0,1,0],[0,0,0,1]]}]})";
    LoggingEngine engine(std::move(o));
    const std::vector<std::uint8_t> gray = pixels(1);
    // Here the depth comes as ColorFormat::GRAY, one byte per pixel, with a scale of 1.0, in
    // contrast to the 16-bit maps of the other tests.
    const std::vector<std::uint8_t> depth8(kWidth * kHeight, 3);
    engine->addRGBDFrameSameSize(1.0, kWidth, kHeight, gray.data(), depth8.data(), ColorFormat::GRAY,
        ColorFormat::GRAY, 1.0, 0);
    ASSERT_EQ(engine.log.frameSets.size(), 1u);
    const tracker::FrameSet &set = *engine.log.frameSets[0];
    // One calibrated camera still yields two frames: the colour image and the depth image that
    // borrows its pose.
    ASSERT_EQ(set.frames.size(), 2u);
    EXPECT_EQ(set.frames[1]->getImuToCamera(), set.frames[0]->getImuToCamera());
    // 8-bit depth keeps its values: 3 units of 1 m.
    ASSERT_TRUE(set.images[0]->getSharedDepthBitmap());
    EXPECT_EQ(set.images[0]->getSharedDepthBitmap()->getUint16AsFloat(5, 5, util::OUT_OF_BOUNDS_FATAL), 3.0f);
}

// Sizes and camera indices that the engine cannot serve are exceptions of
// the input call, before anything is recorded or handed over; the engine
// takes the next good input as if nothing had happened. An engine keeps the
// size of each camera's first frame, whatever input brings it.
TEST(EngineInputs, BadSizesAndCamerasAreExceptionsBeforeAnythingIsRecorded) {
    const std::string oneCamera = R"({"cameras":[{"model":"pinhole","focalLengthX":50,"focalLengthY":52,
        "imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})";
    const std::vector<std::uint8_t> gray = pixels(1);
    // The larger image really has 128 x 96 pixels, so the buffer fits the size that is claimed and
    // only the change of size can be at fault.
    const std::vector<std::uint8_t> big = pixels(1, 0, 2 * kWidth, 2 * kHeight);
    // Four times the pixel count covers a depth map of 128 x 96, and the 64 x 48 cases use the
    // beginning of the same buffer.
    const std::vector<std::uint16_t> depth(4 * kWidth * kHeight, 1000);
    const auto *depthBytes = reinterpret_cast<const std::uint8_t *>(depth.data());
    const std::vector<velmora::MonocularFeature> mono = {{1, {10, 10}}};
    const std::vector<velmora::StereoFeature> stereo = {{1, {10, 10}, {8, 10}}};
    // The frame set refers to the records in this vector and does not own them, so the vector has
    // to outlive the calls and must not grow after the set is made.
    std::vector<velmora::InputFrame> records;
    velmora::InputFrameSet twoFrames = velmora_test::greyFrameSet(records, {gray.data(), gray.data()}, kWidth, kHeight, 1);
    std::vector<velmora::InputFrame> zeroRecords;
    velmora::InputFrameSet zeroFrame =
        velmora_test::greyFrameSet(zeroRecords, {gray.data(), gray.data()}, kWidth, kHeight, 1);
    // Changing the record after the set was made still reaches the set. The data is null as well,
    // yet the expected message speaks of the size: the size is checked before missing pixels,
    // which would end the process.
    zeroRecords[1].width = 0;
    zeroRecords[1].height = 0;
    zeroRecords[1].data = nullptr;
    std::vector<velmora::InputFrame> threeRecords;
    velmora::InputFrameSet threeFrames =
        velmora_test::greyFrameSet(threeRecords, {gray.data(), gray.data(), gray.data()}, kWidth, kHeight, 1);
    velmora::InputFrameSet noFrames;

    using Call = std::function<void(api::InternalAPI &)>;
    // These good inputs are used before and after the refused one. They have the same time and
    // frame number on both occasions, so an engine must also accept a repeated frame time.
    const Call monoFrame = [&](api::InternalAPI &e) { e.addMonoFrame(1, kWidth, kHeight, gray.data(), ColorFormat::GRAY, 0); };
    const Call stereoFrames = [&](api::InternalAPI &e) {
        e.addStereoFrames(1, kWidth, kHeight, gray.data(), gray.data(), ColorFormat::GRAY, 0);
    };
    const Call alignedRgbd = [&](api::InternalAPI &e) {
        e.addRGBDFrameSameSize(1, kWidth, kHeight, gray.data(), depthBytes, ColorFormat::GRAY, ColorFormat::GRAY16, 0.001, 0);
    };
    // The two exception types are siblings under std::logic_error, so neither catch clause below
    // can take the other's exception. Sizes give invalid_argument and cameras without a
    // calibration give out_of_range.
    enum class Kind { INVALID_ARGUMENT, OUT_OF_RANGE };
    struct Case {
        const char *name;
        std::string calibration;
        std::string configuration;
        Call before; // a good input first; may be empty
        Call bad;
        Kind kind;
        // Only the beginning of the exception text has to match, so a case may leave out the
        // explanation at the end.
        std::string message;
        Call after; // a good input that must still pass
    };
    // The cases fall into three groups: sizes that are not positive, sizes that differ from a
    // camera's first frame, and cameras beyond the calibration. The middle group needs a good
    // input in `before`, since a new engine has no first size to disagree with. One of its cases
    // repeats the check with useDirectImageInput off, because both routes must refuse the frame.
    const Case cases[] = {
        {"mono image of width 0", kRig, "useStereo: false\n", nullptr,
            [&](api::InternalAPI &e) { e.addMonoFrame(1, 0, kHeight, gray.data(), ColorFormat::GRAY, 0); },
            Kind::INVALID_ARGUMENT, "addMonoFrame: the image size 0 x 48 is not positive.", monoFrame},
        {"negative height", kRig, "useStereo: false\n", nullptr,
            [&](api::InternalAPI &e) { e.addMonoFrame(1, kWidth, -3, gray.data(), ColorFormat::GRAY, 0); },
            Kind::INVALID_ARGUMENT, "addMonoFrame: the image size 64 x -3 is not positive.", monoFrame},
        {"stereo images of height 0", kRig, "", nullptr,
            [&](api::InternalAPI &e) { e.addStereoFrames(1, kWidth, 0, gray.data(), gray.data(), ColorFormat::GRAY, 0); },
            Kind::INVALID_ARGUMENT, "addStereoFrames: the left image size 64 x 0 is not positive.", stereoFrames},
        {"empty depth image", kRig, "", nullptr,
            [&](api::InternalAPI &e) {
                e.addRGBDFrame(1, kWidth, kHeight, 0, 0, gray.data(), depthBytes, ColorFormat::GRAY,
                    ColorFormat::GRAY16, 0.001, 0);
            },
            Kind::INVALID_ARGUMENT, "addRGBDFrame: the depth image size 0 x 0 is not positive.", alignedRgbd},
        {"features of an empty frame", kRig, "useStereo: false\n", nullptr,
            [&](api::InternalAPI &e) { e.addMonoFeatures(1, 0, 0, mono.data(), mono.size(), 0); },
            Kind::INVALID_ARGUMENT, "addMonoFeatures: the frame size 0 x 0 is not positive.", monoFrame},
        {"frame set with an empty frame", kRig, "", nullptr,
            [&](api::InternalAPI &e) { e.addFrameSet(&zeroFrame); }, Kind::INVALID_ARGUMENT,
            "addFrameSet: the frame 1 size 0 x 0 is not positive.",
            [&](api::InternalAPI &e) { e.addFrameSet(&twoFrames); }},
        {"frame set without frames", kRig, "", nullptr, [&](api::InternalAPI &e) { e.addFrameSet(&noFrames); },
            Kind::INVALID_ARGUMENT, "addFrameSet: the frame set has no frames.",
            [&](api::InternalAPI &e) { e.addFrameSet(&twoFrames); }},
        {"mono image of another size", kRig, "useStereo: false\n", monoFrame,
            [&](api::InternalAPI &e) { e.addMonoFrame(2, 2 * kWidth, 2 * kHeight, big.data(), ColorFormat::GRAY, 1); },
            Kind::INVALID_ARGUMENT,
            "addMonoFrame: a frame of camera 0 is 128 x 96, but the first was 64 x 48; an engine keeps the size of "
            "each camera's first frame (build a new engine for another size).",
            monoFrame},
        {"another size on the frame-set route", kRig, "useStereo: false\nuseDirectImageInput: false\n", monoFrame,
            [&](api::InternalAPI &e) { e.addMonoFrame(2, 2 * kWidth, 2 * kHeight, big.data(), ColorFormat::GRAY, 1); },
            Kind::INVALID_ARGUMENT, "addMonoFrame: a frame of camera 0 is 128 x 96", monoFrame},
        {"stereo features of another size than the stereo images", kRig, "", stereoFrames,
            [&](api::InternalAPI &e) { e.addStereoFeatures(2, 2 * kWidth, 2 * kHeight, stereo.data(), stereo.size(), 1); },
            Kind::INVALID_ARGUMENT, "addStereoFeatures: a frame of camera 0 is 128 x 96", stereoFrames},
        {"depth maps of another size", kRig, "", alignedRgbd,
            [&](api::InternalAPI &e) {
                // The colour image keeps its 64 x 48, so only the depth map can be refused. Its
                // size is tracked separately, as the depth map registered to camera 0.
                e.addRGBDFrame(2, kWidth, kHeight, 2 * kWidth, 2 * kHeight, gray.data(), depthBytes, ColorFormat::GRAY,
                    ColorFormat::GRAY16, 0.001, 1);
            },
            Kind::INVALID_ARGUMENT, "addRGBDFrame: a depth map registered to camera 0 is 128 x 96", alignedRgbd},
        {"stereo images with one calibrated camera", oneCamera, "", nullptr, stereoFrames, Kind::OUT_OF_RANGE,
            "addStereoFrames: camera 1 is not in calibration.json, which has 1 camera.", alignedRgbd},
        {"unaligned depth with one calibrated camera", oneCamera, "", nullptr,
            [&](api::InternalAPI &e) {
                // Unaligned depth needs a calibrated camera of its own, even when both images have
                // the same size. The aligned input that follows passes with the single camera.
                e.addUnalignedRGBDFrame(1, kWidth, kHeight, kWidth, kHeight, gray.data(), depthBytes, ColorFormat::GRAY,
                    ColorFormat::GRAY16, 0.001, 0);
            },
            Kind::OUT_OF_RANGE, "addUnalignedRGBDFrame: camera 1 is not in calibration.json, which has 1 camera.",
            alignedRgbd},
        {"three frames with two calibrated cameras", kRig, "", nullptr,
            [&](api::InternalAPI &e) { e.addFrameSet(&threeFrames); }, Kind::OUT_OF_RANGE,
            "addFrameSet: camera 2 is not in calibration.json, which has 2 cameras.",
            [&](api::InternalAPI &e) { e.addFrameSet(&twoFrames); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoggingEngineOptions o = options(c.configuration);
        o.calibration = c.calibration;
        LoggingEngine engine(o);
        // An empty std::function would throw if it were called, so cases without a first input are
        // skipped here.
        if (c.before) c.before(*engine);
        // The counts are taken after the first good input, so its calls are not mistaken for
        // traces of the bad one.
        const std::size_t calls = engine.log.calls.size();
        const std::size_t frameSets = engine.log.frameSets.size();
        try {
            c.bad(*engine);
            // This failure does not stop the test: the checks below still run and show whether the
            // input was also recorded.
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &e) {
            EXPECT_EQ(c.kind, Kind::OUT_OF_RANGE) << e.what();
            // Asking rfind to look no further than position 0 makes it a test for "starts with":
            // it returns 0 on a match at the front and npos otherwise.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(c.kind, Kind::INVALID_ARGUMENT) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_EQ(engine.log.calls.size(), calls) << "the refused input was recorded or handed over";
        c.after(*engine);
        // Exactly one more frame set shows that the refused call left neither a half-built frame
        // nor a wrong first size behind.
        EXPECT_EQ(engine.log.frameSets.size(), frameSets + 1);
    }

    // An engine that only records processes nothing: any size is recorded.
    LoggingEngine recordingOnly(options("useStereo: false\n", true));
    monoFrame(*recordingOnly);
    recordingOnly->addMonoFrame(2, 2 * kWidth, 2 * kHeight, big.data(), ColorFormat::GRAY, 1);
    EXPECT_EQ(recordingOnly.log.calls, (Calls{"recordMonoFrame", "recordMonoFrame"}));
}

// The methods do nothing because the test that uses this class expects the process to end over the
// image format, so no features are needed from it.
class GreyOnlyFrontend : public velmora::Frontend {
public:
    void detectFeatures(int, int, const std::uint8_t *, std::vector<velmora::PixelCoordinates> &) override {}
    void trackFeatures(int, int, const std::uint8_t *, const std::uint8_t *,
        const std::vector<velmora::PixelCoordinates> &, std::vector<velmora::PixelCoordinates> &, std::vector<bool> &,
        bool) override {}
};

TEST(EngineInputsDeathTest, AFrontEndTakesGreyImagesOnly) {
    // In the "threadsafe" style the child process runs the test binary anew up to the death
    // statement instead of going on from a fork, which matters when threads may exist. The lines
    // before EXPECT_DEATH therefore run in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::uint8_t> rgb = pixels(3);
    EXPECT_DEATH(
        {
            LoggingEngineOptions o = options("useStereo: false\n");
            o.makeFrontend = [] { return std::make_unique<GreyOnlyFrontend>(); };
            LoggingEngine engine(std::move(o));
            engine->addMonoFrame(1, kWidth, kHeight, rgb.data(), ColorFormat::RGB, 0);
        },
        "Frontend tracker requires single-channel images");
}

// A FREAK frame set without descriptors goes no further than preparation:
// it was counted and the frame-set callback saw it.
TEST(EngineInputs, FreakFrameSetsWithoutDescriptorsAreDropped) {
    LoggingEngine engine(options("useRecordedFreakFeatures: true\n"));
    int seen = 0;
    // The callback counts through a reference to `seen`, so it can tell frame sets that were
    // prepared from those in the log, which also reached the odometry.
    engine->setFrameSetCallback([&](std::shared_ptr<const tracker::FrameSet>) { ++seen; });
    const std::vector<std::uint8_t> gray = pixels(1);
    velmora::InputFrame frame;
    frame.data = gray.data();
    frame.width = kWidth;
    frame.height = kHeight;
    frame.colorFormat = ColorFormat::GRAY;
    velmora::InputFrameSet set;
    set.frames = &frame;
    set.count = 1;
    set.time = 1.0;
    // No extra data is attached to the frame yet, so this set is prepared, shown to the callback
    // and then dropped.
    engine->addFrameSet(&set);
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(engine.log.frameSets.empty());

    velmora::InputFreakFeature feature;
    feature.x = 10;
    feature.y = 12;
    // The set points to `frame`, which points to `descriptors`, which points to `feature`.
    // Attaching the data to `frame` is enough to change the set, and all of them must stay alive
    // during the call.
    velmora::InputFreakFeatures descriptors{&feature, 1};
    frame.extraData = &descriptors;
    frame.extraDataType = velmora::INPUT_EXTRA_DATA_FREAK;
    // The second set gets a later time, so that the descriptors are what makes the difference and
    // not a repeated time stamp.
    set.time = 2.0;
    engine->addFrameSet(&set);
    EXPECT_EQ(seen, 2);
    ASSERT_EQ(engine.log.frameSets.size(), 1u);
    EXPECT_EQ(engine.log.frameSets[0]->frames[0]->freakFeatures.size(), 1u);
}

// The frame-set inputs keep no caller memory, use the first frame only
// without stereo, and make multi-channel bitmaps grey.
TEST(EngineInputs, FrameSetsHoldGreyCopiesOfTheirFrames) {
    std::vector<std::uint8_t> left = pixels(1);
    std::vector<std::uint8_t> right = pixels(1, 1);
    std::vector<velmora::InputFrame> frames;
    // The same two-frame set goes to both engines: with stereo it gives two frames, and without
    // stereo the second one is left out and not refused.
    const velmora::InputFrameSet set =
        velmora_test::greyFrameSet(frames, {left.data(), right.data()}, kWidth, kHeight, 1.0);
    for (const bool stereo : {true, false}) {
        SCOPED_TRACE(stereo);
        LoggingEngine engine(options(stereo ? "" : "useStereo: false\n"));
        engine->addFrameSet(&set);
        ASSERT_EQ(engine.log.frameSets.size(), 1u);
        const tracker::FrameSet &out = *engine.log.frameSets[0];
        ASSERT_EQ(out.frames.size(), stereo ? 2u : 1u);
        for (std::size_t i = 0; i < out.frames.size(); ++i) {
            const util::Bitmap &bitmap = *out.frames[i]->bitmap;
            // A different address with the same bytes shows a copy: the caller may reuse its
            // buffers after the call. The memcmp over left.size() bytes relies on the bitmap's
            // rows having no padding.
            EXPECT_NE(bitmap.getDataReadOnly(), frames[i].data);
            EXPECT_EQ(std::memcmp(bitmap.getDataReadOnly(), frames[i].data, left.size()), 0);
            EXPECT_TRUE(out.frames[i]->camera);
        }
    }
}

TEST(EngineInputsDeathTest, UsageErrorsEndTheProcessWithTheirMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::uint8_t> gray = pixels(1);
    const std::vector<std::uint16_t> depth(kWidth * kHeight, 1000);
    velmora::InputFrame depthFrame;
    depthFrame.data = reinterpret_cast<const std::uint8_t *>(depth.data());
    depthFrame.width = kWidth;
    depthFrame.height = kHeight;
    depthFrame.colorFormat = ColorFormat::GRAY16;
    // The flag marks the frame as depth, apart from its GRAY16 format, and the same set is used
    // twice: a processing engine ends the process on it, while a recording-only engine takes it.
    depthFrame.depth = true;
    velmora::InputFrameSet depthSet;
    depthSet.frames = &depthFrame;
    depthSet.count = 1;
    struct Case {
        const char *name;
        std::string configuration;
        std::function<void(api::InternalAPI &)> call;
        // EXPECT_DEATH reads this as a regular expression, which is why the brackets of
        // addFrameSet() are escaped in the table.
        const char *message;
    };
    // Each case has one thing wrong and is otherwise usable; the feature cases with a wrong stereo
    // setting pass a null array with the count 0, which is allowed. The format messages contain
    // the number of the ColorFormat value, 2 for RGB and 7 for GRAY16, so renumbering that enum
    // changes the expected texts.
    const Case cases[] = {
        {"mono input with stereo", "",
            [&](api::InternalAPI &e) { e.addMonoFrame(1, kWidth, kHeight, gray.data(), ColorFormat::GRAY, 0); },
            "Must set parameter `useStereo: False` if using monocular input."},
        {"mono features with stereo", "",
            [&](api::InternalAPI &e) { e.addMonoFeatures(1, kWidth, kHeight, nullptr, 0, 0); },
            "Must set parameter `useStereo: False` if using monocular input."},
        {"stereo input without stereo", "useStereo: false\n",
            [&](api::InternalAPI &e) {
                e.addStereoFrames(1, kWidth, kHeight, gray.data(), gray.data(), ColorFormat::GRAY, 0);
            },
            "Must set parameter `useStereo: True` if using stereo input."},
        {"stereo features without stereo", "useStereo: false\n",
            [&](api::InternalAPI &e) { e.addStereoFeatures(1, kWidth, kHeight, nullptr, 0, 0); },
            "Must set parameter `useStereo: True` if using stereo input."},
        {"depth frame set", "", [&](api::InternalAPI &e) { e.addFrameSet(&depthSet); },
            "Depth inputs to VIO are currently not supported with `addFrameSet\\(\\)`"},
        {"no frame set", "", [](api::InternalAPI &e) { e.addFrameSet(nullptr); }, "the frame set is missing"},
        {"unsupported depth format", "",
            [&](api::InternalAPI &e) {
                e.addRGBDFrameSameSize(1, kWidth, kHeight, gray.data(), gray.data(), ColorFormat::GRAY,
                    ColorFormat::RGB, 0.001, 0);
            },
            "Unsupported depth format 2"},
        {"GRAY16 as an image", "useStereo: false\n",
            [&](api::InternalAPI &e) { e.addMonoFrame(1, kWidth, kHeight, gray.data(), ColorFormat::GRAY16, 0); },
            "Unsupported image format 7"},
        {"missing pixels", "useStereo: false\n",
            [](api::InternalAPI &e) { e.addMonoFrame(1, kWidth, kHeight, nullptr, ColorFormat::GRAY, 0); },
            "pixels are missing"},
        {"missing feature array", "useStereo: false\n",
            [](api::InternalAPI &e) { e.addMonoFeatures(1, kWidth, kHeight, nullptr, 3, 0); },
            "3 features given without a feature array"},
        {"negative frame number", "useStereo: false\n",
            [&](api::InternalAPI &e) { e.addMonoFrame(1, kWidth, kHeight, gray.data(), ColorFormat::GRAY, -1); },
            "negative frame number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The engine is built inside the statement, so it exists only in the child process that is
        // expected to end, and the parent goes on to the next case.
        EXPECT_DEATH(
            {
                LoggingEngine engine(options(c.configuration));
                c.call(*engine);
            },
            c.message);
    }
    // Recording-only engines record depth frame sets.
    LoggingEngine recordingOnly(options("", true));
    // The set that ended the process above is only written down here, since the limit on depth
    // belongs to processing and not to the recorder.
    recordingOnly->addFrameSet(&depthSet);
    EXPECT_EQ(recordingOnly.log.calls, Calls{"recordFrameSet"});
}

} // namespace

} // namespace test_engine_inputs
