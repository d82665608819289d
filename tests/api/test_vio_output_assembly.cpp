// Output assembly fed hand-made odometry outputs: the output frame, lever-arm
// motion, travelled distance, the extended output text, global poses,
// cameras, recording and delivery.
//
// Expected poses are composed here directly from the definition
// output-to-world = IMU-to-world * A^-1 with Eigen's own quaternion and
// transform types.

#include "api/vio_output_assembly.hpp"

#include "api/conversions.hpp"
#include "api/output.hpp"
#include "core/util/gnss_converter.hpp"
#include "odometry/enu_vio_output.hpp"
#include "tracker/camera/camera_impl.hpp"

#include "fake_tracker_camera.hpp"
#include "support/sync_gate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_vio_output_assembly {

namespace {

using api::VioOutputAssembly;
using OutputPtr = std::shared_ptr<const velmora::VioOutput>;

// Keeps every output handed over, in order, on the calling thread.
class CollectingProcessor : public api::OutputProcessor {
public:
    // The log entry is written while the output is being handed over, so a recorder that writes to
    // the same log shows whether it ran before or after this call. The log line is skipped while
    // no log is set.
    void addVioOutput(OutputPtr output) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (log) log->push_back("queued");
        outputs.push_back(std::move(output));
    }
    void addMapperOutput(std::shared_ptr<api::MapperOutputTask>) override {}
    void setVioOutputCallback(VioOutputCallback) override {}
    void setMapperOutputCallback(MapperOutputCallback) override {}
    bool hasMapperOutputCallback() const override { return false; }
    bool isOutputThread() const override { return false; }
    // Does nothing, so an output assembled after closing would still be stored here. When the
    // closing test finds no second output, that is the assembly's doing and not the collector's.
    void closeVioOutputs() override {}

    // Gives the i-th output as its internal type. An index past the end throws std::out_of_range
    // and an output of another type throws std::bad_cast. The reference stays valid while later
    // outputs arrive, because the vector may move its shared pointers but not the objects they
    // own.
    const api::InternalAPI::Output &at(size_t i) const {
        return dynamic_cast<const api::InternalAPI::Output &>(*outputs.at(i));
    }

    std::mutex mutex;
    std::vector<OutputPtr> outputs;
    // Null until a test points it at its own vector; that vector must outlive the last output
    // added.
    std::vector<std::string> *log = nullptr;
};

// One assembly wired to a collecting processor and its own GNSS converter. The processor, the
// converter and the parameters are declared before the assembly, so they are destroyed after it.
// Keep that order, since create is given all three.
struct Engine {
    explicit Engine(const Eigen::Matrix4d &imuToOutput = Eigen::Matrix4d::Identity(), bool extras = false,
        bool trail = false) {
        // The parameters must be filled in before create is called, because that call is where the
        // assembly receives them. The two switches are separate: one turns on the extended text,
        // the other lets the pose trail into it.
        parameters.imuToOutput = imuToOutput;
        parameters.odometry.outputJsonExtras = extras;
        parameters.odometry.outputJsonPoseTrail = trail;
        assembly = VioOutputAssembly::create(parameters, processor, *gnss);
    }

    // Assembles one output and returns the newest collected one, which works because the collector
    // is filled on the calling thread before assemble returns. If a call delivers nothing, this
    // would return the previous output, or throw from at() when there is none, since size() - 1
    // wraps around.
    const api::InternalAPI::Output &assemble(const odometry::Output &output) {
        assembly->assemble(output);
        return processor.at(processor.outputs.size() - 1);
    }

    odometry::Parameters parameters;
    CollectingProcessor processor;
    std::unique_ptr<util::GnssConverter> gnss = util::GnssConverter::create();
    std::unique_ptr<VioOutputAssembly> assembly;
};

// Spelled out by component because Eigen stores quaternion coefficients as x, y, z, w, while
// odometry outputs keep w first.
Eigen::Vector4d wxyz(const Eigen::Quaterniond &q) {
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Inverse of wxyz(). Eigen's four-scalar constructor takes w first, so the order of the arguments
// matches the vector.
Eigen::Quaterniond fromWxyz(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

// An odometry output whose IMU has local-to-world rotation `imuToWorld`.
odometry::Output odometryOutput(double time, const Eigen::Vector3d &position, const Eigen::Quaterniond &imuToWorld) {
    // Label 2 is the value that the identity test expects to come out as TRACKING. The orientation
    // is stored as the conjugate because odometry outputs hold the world-to-IMU rotation, while
    // the tests think in IMU-to-world. Trail, point features and GNSS output are left for each
    // test to set.
    odometry::Output output;
    output.time = time;
    output.label = 2;
    output.position = position;
    output.orientation = wxyz(imuToWorld.conjugate());
    return output;
}

// Rigid 4x4 transform that rotates first and then translates; the bottom row stays 0, 0, 0, 1 from
// the identity.
Eigen::Matrix4d transform(const Eigen::Quaterniond &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = rotation.toRotationMatrix();
    T.topRightCorner<3, 1>() = translation;
    return T;
}

// The inverse is applied on the right, so it acts in the IMU frame before the IMU pose does. With
// no rotation, a translation of (0.1, 0, 0) in imuToOutput puts the output origin at -0.1 along x:
// an IMU at (-4, 0.5, 1) gives (-4.1, 0.5, 1).
Eigen::Matrix4d expectedOutputToWorld(const Eigen::Vector3d &position, const Eigen::Quaterniond &imuToWorld,
    const Eigen::Matrix4d &imuToOutput) {
    return transform(imuToWorld, position) * imuToOutput.inverse();
}

Eigen::Vector3d vec(const velmora::Vector3d &v) {
    return Eigen::Vector3d(v.x, v.y, v.z);
}

// Rotations are compared as matrices because q and -q are the same rotation, so comparing
// components could fail on a correct pose. The norm is checked separately, since
// toRotationMatrix() presumes a unit quaternion. Time must match exactly.
void expectPose(const velmora::Pose &pose, double time, const Eigen::Matrix4d &expected) {
    EXPECT_EQ(pose.time, time);
    EXPECT_LT((vec(pose.position) - expected.topRightCorner<3, 1>()).norm(), 1e-12);
    const Eigen::Quaterniond q(pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
    EXPECT_NEAR(q.norm(), 1.0, 1e-12);
    EXPECT_LT((q.toRotationMatrix() - expected.topLeftCorner<3, 3>()).norm(), 1e-12);
}

// Eigen's AngleAxis needs a unit axis, so it is normalized here and callers may pass an axis of
// any length except zero.
Eigen::Quaterniond axisAngle(double angle, const Eigen::Vector3d &axis) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

// With an identity transform nothing needs rounding, so the checks use exact equality. Even the
// float inputs compare exactly, because widening a float to double loses nothing.
TEST(VioOutputAssembly, IdentityTransformPassesThePoseThrough) {
    Engine engine;
    odometry::Output in = odometryOutput(2.5, Eigen::Vector3d(1, -2, 3), axisAngle(0.7, Eigen::Vector3d(1, 2, 3)));
    in.velocity = Eigen::Vector3d(0.5, 0.25, -1);
    in.angularVelocity = Eigen::Vector3f(0.1f, -0.2f, 0.3f);
    in.acceleration = Eigen::Vector3f(0, 0, 9.5f);
    in.tag = 12;
    const api::InternalAPI::Output &out = engine.assemble(in);
    EXPECT_EQ(out.pose.time, 2.5);
    EXPECT_EQ(vec(out.pose.position), Eigen::Vector3d(1, -2, 3));
    // Exactly the conjugate of the filter's world-to-IMU quaternion.
    EXPECT_EQ(out.pose.orientation.w, in.orientation(0));
    // Conjugation flips the sign of the vector part and leaves w alone, hence the minus on x, y
    // and z.
    EXPECT_EQ(out.pose.orientation.x, -in.orientation(1));
    EXPECT_EQ(out.pose.orientation.y, -in.orientation(2));
    EXPECT_EQ(out.pose.orientation.z, -in.orientation(3));
    EXPECT_EQ(vec(out.velocity), Eigen::Vector3d(0.5, 0.25, -1));
    EXPECT_EQ(vec(out.angularVelocity), in.angularVelocity.cast<double>());
    EXPECT_EQ(vec(out.acceleration), Eigen::Vector3d(0, 0, 9.5));
    EXPECT_EQ(out.status, velmora::TrackingStatus::TRACKING);
    EXPECT_EQ(out.tag, 12);
    // The extended text stays empty because the engine was built without extras, and there is no
    // global pose because the input carries no GNSS output.
    EXPECT_TRUE(out.extendedJson.empty());
    EXPECT_FALSE(out.globalPose);
}

// Checks the current pose and a two-entry trail against the definition for three transforms:
// rotation alone, translation alone and both together. A mistake in the order or direction of the
// inverse can cancel out in the first two but not in the mixed one.
TEST(VioOutputAssembly, PosesAndTrailsFollowTheOutputFrame) {
    const struct {
        const char *name;
        Eigen::Matrix4d imuToOutput;
        Eigen::Vector3d position;
        Eigen::Quaterniond imuToWorld;
    } cases[] = {
        {"pure rotation", transform(axisAngle(M_PI / 2, Eigen::Vector3d::UnitZ()), Eigen::Vector3d::Zero()),
            Eigen::Vector3d(1, 2, 3), axisAngle(0.3, Eigen::Vector3d(0, 1, 1))},
        {"translation only", transform(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1, 0, 0)),
            Eigen::Vector3d(-4, 0.5, 1), Eigen::Quaterniond::Identity()},
        {"camera-like", transform(axisAngle(-2.1, Eigen::Vector3d(0.2, -1, 0.4)), Eigen::Vector3d(0.05, -0.02, 0.11)),
            Eigen::Vector3d(10, -3, 0.25), axisAngle(2.9, Eigen::Vector3d(-1, 0.3, 0.8))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(c.imuToOutput);
        odometry::Output in = odometryOutput(7.0, c.position, c.imuToWorld);
        in.poseTrail = std::make_shared<odometry::Output::PoseTrail>(2);
        // The trail entries have rotations and positions unlike the current pose, so an entry
        // converted with the current rotation would not match.
        const Eigen::Quaterniond trailRotation[2] = {axisAngle(0.1, Eigen::Vector3d::UnitX()), axisAngle(-1.3, Eigen::Vector3d(1, 1, 0))};
        const Eigen::Vector3d trailPosition[2] = {Eigen::Vector3d(0.5, 0, 0), Eigen::Vector3d(-1, 2, -3)};
        for (int i = 0; i < 2; ++i) {
            (*in.poseTrail)[i].time = 6.9 - 0.1 * i;
            (*in.poseTrail)[i].position = trailPosition[i];
            (*in.poseTrail)[i].orientation = wxyz(trailRotation[i].conjugate());
        }
        // The same transform must be applied to each trail entry with that entry's own rotation
        // and time, here 6.9 and 6.8, while the current pose keeps 7.0.
        const api::InternalAPI::Output &out = engine.assemble(in);
        expectPose(out.pose, 7.0, expectedOutputToWorld(c.position, c.imuToWorld, c.imuToOutput));
        ASSERT_EQ(out.poseTrail.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            expectPose(out.poseTrail[i], 6.9 - 0.1 * i,
                expectedOutputToWorld(trailPosition[i], trailRotation[i], c.imuToOutput));
        }
    }
}

// When the transform has no translation, the output origin coincides with the IMU origin. The
// lever arm is then zero, so even this large angular velocity may add nothing to velocity or
// acceleration, which are compared exactly.
TEST(VioOutputAssembly, PureRotationLeavesPositionAndVelocity) {
    Engine engine(transform(axisAngle(0.8, Eigen::Vector3d(1, -1, 2)), Eigen::Vector3d::Zero()));
    odometry::Output in = odometryOutput(1.0, Eigen::Vector3d(1, 2, 3), axisAngle(1.1, Eigen::Vector3d(0, 0, 1)));
    in.velocity = Eigen::Vector3d(0.3, -0.4, 0.5);
    in.angularVelocity = Eigen::Vector3f(0.5f, 1.0f, -2.0f);
    in.acceleration = Eigen::Vector3f(1, 2, 3);
    const api::InternalAPI::Output &out = engine.assemble(in);
    EXPECT_LT((vec(out.pose.position) - Eigen::Vector3d(1, 2, 3)).norm(), 1e-12);
    EXPECT_EQ(vec(out.velocity), Eigen::Vector3d(0.3, -0.4, 0.5));
    EXPECT_EQ(vec(out.acceleration), Eigen::Vector3d(1, 2, 3));
}

// Traces the lever arm by hand. The inverse of the transform puts the output origin at r = (-0.1,
// 0, 0) from the IMU. With w = (0, 0, 1), w x r is (0, -0.1, 0), which takes y velocity from 2 to
// 1.9, and w x (w x r) is (0.1, 0, 0), which takes x acceleration from 0.5 to 0.6.
TEST(VioOutputAssembly, LeverArmOfAnOutputFrameAheadOfTheImu) {
    Engine engine(transform(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1, 0, 0)));
    odometry::Output in = odometryOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
    in.velocity = Eigen::Vector3d(1, 2, 3);
    // These values are exact in single precision, which is what allows a tolerance of 1e-15 below.
    in.acceleration = Eigen::Vector3f(0.5f, 0.25f, 9.75f);
    in.angularVelocity = Eigen::Vector3f(0, 0, 1);
    const api::InternalAPI::Output &out = engine.assemble(in);
    EXPECT_LT((vec(out.velocity) - Eigen::Vector3d(1, 2 - 0.1, 3)).norm(), 1e-15);
    EXPECT_LT((vec(out.acceleration) - Eigen::Vector3d(0.5 + 0.1, 0.25, 9.75)).norm(), 1e-15);
}

// An IMU moving along a smooth path while turning at a constant world-frame
// rate about an axis that is not perpendicular to the lever arm: the output
// frame's velocity and acceleration match finite differences of its
// composed position.
TEST(VioOutputAssembly, OutputFrameMotionMatchesFiniteDifferences) {
    const Eigen::Matrix4d imuToOutput =
        transform(axisAngle(0.9, Eigen::Vector3d(0.3, 1, -0.5)), Eigen::Vector3d(0.12, -0.07, 0.2));
    // A constant rate means there is no angular acceleration, so the centripetal term is the only
    // rotational part of the expected acceleration.
    const Eigen::Vector3d omega(0.4, -0.3, 1.1);
    const Eigen::Quaterniond start = axisAngle(0.6, Eigen::Vector3d(1, 0.2, 0.1));
    // The turn multiplies the start rotation from the left, which makes omega a world-frame rate.
    // On the right it would be a body-frame rate and the angular velocity passed in below would
    // not fit the motion.
    auto rotationAt = [&](double t) { return axisAngle(omega.norm() * t, omega) * start; };
    // The next two functions are the first and second derivatives of this path and must be changed
    // along with it; cos(2t), for example, gives -2 sin(2t) and then -4 cos(2t).
    auto positionAt = [](double t) { return Eigen::Vector3d(std::sin(t), std::cos(2 * t), 0.3 * t * t); };
    auto velocityAt = [](double t) { return Eigen::Vector3d(std::cos(t), -2 * std::sin(2 * t), 0.6 * t); };
    auto accelerationAt = [](double t) { return Eigen::Vector3d(-std::sin(t), -4 * std::cos(2 * t), 0.6); };
    // The explicit return type matters: topRightCorner gives a view into the temporary matrix, and
    // without the copy into a Vector3d the caller would read it after it is gone.
    auto originAt = [&](double t) -> Eigen::Vector3d {
        return expectedOutputToWorld(positionAt(t), rotationAt(t), imuToOutput).topRightCorner<3, 1>();
    };

    Engine engine(imuToOutput);
    for (double t : {0.3, 1.7, 4.2}) {
        SCOPED_TRACE(t);
        odometry::Output in = odometryOutput(t, positionAt(t), rotationAt(t));
        in.velocity = velocityAt(t);
        in.acceleration = accelerationAt(t).cast<float>();
        in.angularVelocity = omega.cast<float>();
        const api::InternalAPI::Output &out = engine.assemble(in);

        const Eigen::Vector3d leverArm = originAt(t) - positionAt(t);
        // Guards the test's own setup. If the lever arm were perpendicular to omega, w x (w x r)
        // would equal -|w|^2 r, and a formula that ignores the part of r along the axis would pass
        // unnoticed.
        ASSERT_GT(std::abs(leverArm.normalized().dot(omega.normalized())), 0.1);
        // The step balances two errors. Central differences are off by roughly h squared, about
        // 1e-8, while the second difference divides rounding noise by h squared, so a much smaller
        // step would make the acceleration estimate noisy.
        const double h = 1e-4;
        const Eigen::Vector3d velocity = (originAt(t + h) - originAt(t - h)) / (2 * h);
        const Eigen::Vector3d acceleration = (originAt(t + h) - 2 * originAt(t) + originAt(t - h)) / (h * h);
        // The float inputs limit the agreement to single precision.
        EXPECT_LT((vec(out.velocity) - velocity).norm(), 1e-6);
        // Looser than the velocity bound because the acceleration estimate divides by h squared,
        // which magnifies rounding.
        EXPECT_LT((vec(out.acceleration) - acceleration).norm(), 2e-5);
    }
}

// The steps run in order on one engine, since the distance is a running sum and each row depends
// on the sample accepted before it. Extras are on because the distances are read from the extended
// text.
TEST(VioOutputAssembly, TravelledDistanceCountsSamplesMoreThanHalfASecondApart) {
    Engine engine(Eigen::Matrix4d::Identity(), true);
    // A gap of exactly 0.5 s does not count; it must be larger. The jump back to the origin at 0.9
    // s is skipped altogether, so the next leg runs from (3, 4, 12) to (3, 4, 0): 12 more in
    // space, 13 to 25, and nothing more in the XY plane.
    const struct {
        double time;
        Eigen::Vector3d position;
        double distance, distanceXY;
    } steps[] = {
        {0.5, Eigen::Vector3d(3, 4, 12), 0, 0},       // 0.5 s after the start at time 0
        {0.51, Eigen::Vector3d(3, 4, 12), 13, 5},     // from (0, 0, 0)
        {0.9, Eigen::Vector3d(0, 0, 0), 13, 5},       // 0.39 s after the last accepted sample
        {1.02, Eigen::Vector3d(3, 4, 0), 25, 5},      // from (3, 4, 12) at 0.51 s
        {1.53, Eigen::Vector3d(6, 8, 0), 30, 10},
    };
    for (const auto &step : steps) {
        const api::InternalAPI::Output &out =
            engine.assemble(odometryOutput(step.time, step.position, Eigen::Quaterniond::Identity()));
        const nlohmann::json json = nlohmann::json::parse(out.extendedJson);
        // Exact comparison works because each leg has a whole-number length, such as 5 from (3, 4)
        // or 13 from (3, 4, 12).
        EXPECT_EQ(json.at("travelledDistance").get<double>(), step.distance) << "time " << step.time;
        EXPECT_EQ(json.at("travelledDistanceXY").get<double>(), step.distanceXY) << "time " << step.time;
    }
}

// Shared input for the text tests. At 1.0 s the sample is more than half a second after the start
// at time 0, so its position yields distances of 13 and 5 in the expected texts.
odometry::Output extendedSample() {
    odometry::Output in = odometryOutput(1.0, Eigen::Vector3d(3, 4, 12), Eigen::Quaterniond::Identity());
    in.positionCovariance << 1, 0.5, 0, 0.5, 2, 0, 0, 0, 3;
    in.velocityCovariance << 0.25, 0, 0, 0, 0.25, 0, 0, 0, 0.125;
    // Not exact as a float. The text shows the float widened to double, 458.65399169921875, so
    // this value also pins down that no rounding to fewer digits takes place.
    in.focalLength = 458.654f;
    in.gyroscopeAdditiveBias = Eigen::Vector3d(0.001, -0.002, 0.003);
    in.accelerometerAdditiveBias = Eigen::Vector3d(0.1, 0.2, -0.3);
    in.accelerometerTransform = Eigen::Vector3d(1, 1, 1);
    in.gyroscopeAdditiveBiasVariance = Eigen::Vector3d(1e-6, 2e-6, 3e-6);
    in.accelerometerAdditiveBiasVariance = Eigen::Vector3d(0.0001, 0.0002, 0.0003);
    in.accelerometerTransformVariance = Eigen::Vector3d::Zero();
    in.stationaryImu = true;
    return in;
}

// Bias objects and covariances shared by the golden texts below.
const std::string kBiasMembers =
    R"("biasCovarianceDiagonal":{"accelerometerAdditive":{"x":0.0001,"y":0.0002,"z":0.0003},)"
    R"("accelerometerTransform":{"x":0.0,"y":0.0,"z":0.0},"gyroscopeAdditive":{"x":1e-06,"y":2e-06,"z":3e-06}},)"
    R"("biasMean":{"accelerometerAdditive":{"x":0.1,"y":0.2,"z":-0.3},)"
    R"("accelerometerTransform":{"x":1.0,"y":1.0,"z":1.0},"gyroscopeAdditive":{"x":0.001,"y":-0.002,"z":0.003}},)";
// Ends with a comma because another member follows it in the texts. The velocity fragment has
// none, as it comes last in the alphabetical order of the keys.
const std::string kPositionCovariance = R"("positionCovariance":[[1.0,0.5,0.0],[0.5,2.0,0.0],[0.0,0.0,3.0]],)";
const std::string kVelocityCovariance = R"("velocityCovariance":[[0.25,0.0,0.0],[0.0,0.25,0.0],[0.0,0.0,0.125]])";

// Compares whole strings, so a change in key order, number format or spacing fails here, not just
// a changed value. The second half assembles again on the same engine to show what changes between
// outputs and what does not.
TEST(ExtendedOutputJson, TextIsByteExact) {
    Engine engine(Eigen::Matrix4d::Identity(), true, false);
    odometry::Output in = extendedSample();
    // Without the pose-trail switch the trail stays out of the text.
    in.poseTrail = std::make_shared<odometry::Output::PoseTrail>(1);
    EXPECT_EQ(engine.assemble(in).extendedJson,
        "{" + kBiasMembers + R"("focalLength":458.65399169921875,"poseTrail":[],)" + kPositionCovariance
            + R"("stationary":false,"stationaryImu":true,"stationaryVisual":false,)"
            + R"("travelledDistance":13.0,"travelledDistanceXY":5.0,)" + kVelocityCovariance + "}");

    // Members keep the last value written; stationary stays false.
    in.time = 1.2;
    // A negative focal length is written as it is, not left out or clamped.
    in.focalLength = -1.0f;
    in.stationaryImu = false;
    in.stationaryVisual = true;
    // JSON has no NaN, so the library writes null in its place and the rest of the matrix is
    // unaffected.
    in.positionCovariance(0, 0) = std::numeric_limits<double>::quiet_NaN();
    // The distances stay at 13 and 5: this output comes just 0.2 s after the last accepted sample,
    // and the position has not moved.
    const std::string second = engine.assemble(in).extendedJson;
    EXPECT_EQ(second,
        "{" + kBiasMembers + R"("focalLength":-1.0,"poseTrail":[],)"
            + R"("positionCovariance":[[null,0.5,0.0],[0.5,2.0,0.0],[0.0,0.0,3.0]],)"
            + R"("stationary":false,"stationaryImu":false,"stationaryVisual":true,)"
            + R"("travelledDistance":13.0,"travelledDistanceXY":5.0,)" + kVelocityCovariance + "}");
}

// With both switches on, the trail appears in the text in output form: orientations are
// conjugated, so the stored (0.5, 0.5, 0.5, 0.5) is written with x, y and z at -0.5. Entries keep
// the order of the input trail.
TEST(ExtendedOutputJson, PoseTrailIsTheOutputsOwnTrail) {
    Engine engine(Eigen::Matrix4d::Identity(), true, true);
    odometry::Output in = extendedSample();
    in.poseTrail = std::make_shared<odometry::Output::PoseTrail>(2);
    (*in.poseTrail)[0].time = 0.9;
    (*in.poseTrail)[0].position = Eigen::Vector3d(1, 2, 3);
    (*in.poseTrail)[0].orientation = Eigen::Vector4d(0.5, 0.5, 0.5, 0.5);
    (*in.poseTrail)[1].time = 0.8;
    (*in.poseTrail)[1].position = Eigen::Vector3d(0, 0, 0.5);
    (*in.poseTrail)[1].orientation = Eigen::Vector4d(0.5, -0.5, 0.5, -0.5);
    const std::string common = R"("stationary":false,"stationaryImu":true,"stationaryVisual":false,)"
                               R"("travelledDistance":13.0,"travelledDistanceXY":5.0,)" + kVelocityCovariance + "}";
    EXPECT_EQ(engine.assemble(in).extendedJson,
        "{" + kBiasMembers + R"("focalLength":458.65399169921875,"poseTrail":[)"
            + R"({"orientation":{"w":0.5,"x":-0.5,"y":-0.5,"z":-0.5},"position":{"x":1.0,"y":2.0,"z":3.0},"time":0.9},)"
            + R"({"orientation":{"w":0.5,"x":0.5,"y":-0.5,"z":0.5},"position":{"x":0.0,"y":0.0,"z":0.5},"time":0.8}],)"
            + kPositionCovariance + common);

    // The next output has no trail: an empty list, not the previous one.
    in.poseTrail.reset();
    // The input still has time 1.0, so no time has passed since the last accepted sample and the
    // distances are unchanged.
    EXPECT_EQ(engine.assemble(in).extendedJson,
        "{" + kBiasMembers + R"("focalLength":458.65399169921875,"poseTrail":[],)" + kPositionCovariance + common);
}

// The full output line holds the extended members and the ordinary ones in a single object, sorted
// together by key: acceleration comes before the bias members and status falls between
// stationaryVisual and time.
TEST(ExtendedOutputJson, OutputLineStartsFromTheExtendedText) {
    Engine engine(Eigen::Matrix4d::Identity(), true, false);
    odometry::Output in = extendedSample();
    // Less than half a second after the start, so the distances in the line are still zero.
    in.time = 0.25;
    in.position = Eigen::Vector3d(0, 0, 0);
    const std::string line = engine.assemble(in).asJson();
    EXPECT_EQ(line,
        R"({"acceleration":{"x":0.0,"y":0.0,"z":0.0},"angularVelocity":{"x":0.0,"y":0.0,"z":0.0},)" + kBiasMembers
            + R"("focalLength":458.65399169921875,"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
            + R"("poseTrail":[],"position":{"x":0.0,"y":0.0,"z":0.0},)" + kPositionCovariance
            + R"("stationary":false,"stationaryImu":true,"stationaryVisual":false,"status":"TRACKING","time":0.25,)"
            + R"("travelledDistance":0.0,"travelledDistanceXY":0.0,"velocity":{"x":0.0,"y":0.0,"z":0.0},)"
            + kVelocityCovariance + "}");
}

// The global pose must come from the GNSS output's own position and rotation, moved to the output
// frame with the same definition as the local pose. The local and ENU poses differ widely here, so
// mixing them up would fail.
TEST(VioOutputAssembly, GlobalPoseOnlyWithAGnssOutput) {
    Engine engine(transform(axisAngle(0.4, Eigen::Vector3d::UnitY()), Eigen::Vector3d(0, 0, 0.3)));
    velmora::WgsCoordinates origin;
    origin.latitude = 60.17;
    origin.longitude = 24.94;
    origin.altitude = 10;
    // The result is dropped; the call matters for what it leaves in the converter before the
    // assembly uses it. It must come before the first assemble with a GNSS output.
    engine.gnss->toLocal(origin, 1.0, -1.0);

    odometry::Output in = odometryOutput(3.0, Eigen::Vector3d(1, 2, 3), axisAngle(0.2, Eigen::Vector3d::UnitZ()));
    auto enu = std::make_shared<odometry::EnuVioOutput>();
    const Eigen::Quaterniond enuRotation = axisAngle(-0.5, Eigen::Vector3d(0.1, 0.2, 1));
    enu->position = Eigen::Vector3d(100, -50, 2);
    enu->orientation = wxyz(enuRotation.conjugate());
    enu->velocity = Eigen::Vector3d(1, 0, 0);
    in.gnssOutput = enu;
    const api::InternalAPI::Output &withGnss = engine.assemble(in);
    ASSERT_TRUE(withGnss.globalPose);
    const Eigen::Matrix4d enuOutputToWorld = expectedOutputToWorld(enu->position, enuRotation, engine.parameters.imuToOutput);
    const velmora::Quaternion &q = withGnss.globalPose->orientation;
    EXPECT_LT((Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix() - enuOutputToWorld.topLeftCorner<3, 3>()).norm(), 1e-12);
    // Converts the coordinates back to local metres so they can be compared with the composed
    // translation. The bound of 1e-6 is looser than for the rotation because the position makes a
    // round trip through latitude and longitude.
    const velmora::Vector3d local = engine.gnss->toLocal(withGnss.globalPose->coordinates, 1.0, -1.0);
    EXPECT_LT((vec(local) - enuOutputToWorld.topRightCorner<3, 1>()).norm(), 1e-6);

    // The global pose must vanish along with its input, not linger from the previous output.
    in.gnssOutput.reset();
    EXPECT_FALSE(engine.assemble(in).globalPose);
}

// The input's status arrives as the output's kind. The values differ between the two features, so
// swapped or repeated entries would show.
TEST(VioOutputAssembly, PointFeaturesAreCopied) {
    Engine engine;
    odometry::Output in = odometryOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
    in.pointFeatures = std::make_shared<odometry::Output::PointFeatures>(2);
    (*in.pointFeatures)[0].id = 7;
    (*in.pointFeatures)[0].status = 3;
    (*in.pointFeatures)[0].position = Eigen::Vector3d(1, 2, 3);
    (*in.pointFeatures)[1].id = 9;
    (*in.pointFeatures)[1].status = 1;
    const api::InternalAPI::Output &out = engine.assemble(in);
    // The back end reuses its lists: the output must not see later changes.
    (*in.pointFeatures)[0].id = 100;
    ASSERT_EQ(out.pointFeatures.size(), 2u);
    EXPECT_EQ(out.pointFeatures[0].id, 7);
    EXPECT_EQ(out.pointFeatures[0].kind, 3);
    EXPECT_EQ(vec(out.pointFeatures[0].position), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(out.pointFeatures[1].id, 9);
    EXPECT_EQ(out.pointFeatures[1].kind, 1);
}

// The engine has no extras, so the means must be filled in whether or not the extended text is
// written. Each vector has its own values, so exchanged fields would fail.
TEST(VioOutputAssembly, BiasMeansAreCopiedForThePoseView) {
    Engine engine;
    odometry::Output in = odometryOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
    in.gyroscopeAdditiveBias = Eigen::Vector3d(0.001, -0.002, 0.003);
    in.accelerometerAdditiveBias = Eigen::Vector3d(0.04, 0.05, -0.06);
    in.accelerometerTransform = Eigen::Vector3d(1.01, 0.99, 1.0);
    const api::InternalAPI::Output &out = engine.assemble(in);
    EXPECT_EQ(vec(out.biasMeans.gyroscopeAdditive), Eigen::Vector3d(0.001, -0.002, 0.003));
    EXPECT_EQ(vec(out.biasMeans.accelerometerAdditive), Eigen::Vector3d(0.04, 0.05, -0.06));
    EXPECT_EQ(vec(out.biasMeans.accelerometerTransform), Eigen::Vector3d(1.01, 0.99, 1.0));
}

TEST(VioOutputAssembly, CamerasComeFromTheLatestTables) {
    Engine engine;
    auto entry = std::make_shared<api::InternalAPI::CameraImpl>(std::make_shared<FakeTrackerCamera>(400, 400, 320, 240, 640, 480));
    auto rectified = std::make_shared<api::InternalAPI::CameraImpl>(std::make_shared<FakeTrackerCamera>(300, 300, 320, 240, 640, 480));
    const Eigen::Matrix4d cameraToOutput = transform(axisAngle(1.0, Eigen::Vector3d(1, 0, 1)), Eigen::Vector3d(0.1, 0.2, 0.3));
    const odometry::Output in = odometryOutput(1.0, Eigen::Vector3d(5, 6, 7), axisAngle(0.5, Eigen::Vector3d::UnitX()));

    // Before the first setCameras call an output simply has no cameras; that is not an error.
    EXPECT_TRUE(engine.assemble(in).cameras.empty());
    // With an empty second list, the cameras of the first list are used. The third list gives each
    // camera's camera-to-output transform.
    engine.assembly->setCameras({entry}, {}, {api::matrixToArray4(cameraToOutput)});
    const api::InternalAPI::Output &withEntry = engine.assemble(in);
    ASSERT_EQ(withEntry.cameras.size(), 1u);
    EXPECT_EQ(withEntry.cameras[0], entry);
    const velmora::CameraPose cameraPose = withEntry.getCameraPose(0);
    // The input stores world-to-IMU, so it is conjugated back first. The camera transform goes on
    // the right: a point passes from camera to output and then from output to world.
    const Eigen::Matrix4d expected = expectedOutputToWorld(in.position, fromWxyz(in.orientation).conjugate(),
        Eigen::Matrix4d::Identity()) * cameraToOutput;
    expectPose(cameraPose.pose, 1.0, expected);

    // Once the second list has a camera, it takes the place of the first list's camera in later
    // outputs. The pointer comparison shows that the very same camera object is passed on.
    engine.assembly->setCameras({entry}, {rectified}, {api::matrixToArray4(cameraToOutput)});
    EXPECT_EQ(engine.assemble(in).cameras[0], rectified);
}

// Recorder and collector append to one log, so the log shows their relative order.
TEST(VioOutputAssembly, RecorderSeesEachOutputBeforeItIsQueued) {
    Engine engine;
    std::vector<std::string> log;
    engine.processor.log = &log;
    std::vector<OutputPtr> recorded;
    engine.assembly->setRecorder([&](OutputPtr output) {
        log.push_back("recorded");
        recorded.push_back(output);
    });
    engine.assemble(odometryOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()));
    // A null recorder switches recording off, and delivery goes on: the second output leaves just
    // a "queued" entry.
    engine.assembly->setRecorder(nullptr);
    engine.assemble(odometryOutput(2.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()));
    EXPECT_EQ(log, (std::vector<std::string>{"recorded", "queued", "queued"}));
    ASSERT_EQ(recorded.size(), 1u);
    // Compares pointers: the recorder and the processor share one output object, not two equal
    // copies.
    EXPECT_EQ(recorded[0], engine.processor.outputs[0]);
}

TEST(VioOutputAssembly, NothingIsAssembledAfterClosing) {
    Engine engine;
    int recorded = 0;
    engine.assembly->setRecorder([&](OutputPtr) { ++recorded; });
    engine.assemble(odometryOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()));
    engine.assembly->close();
    // Calls the assembly directly, because the engine's helper would go on to return the first
    // output as if it were a new one. After close the call must return quietly and reach neither
    // the recorder nor the processor.
    engine.assembly->assemble(odometryOutput(2.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()));
    EXPECT_EQ(engine.processor.outputs.size(), 1u);
    EXPECT_EQ(recorded, 1);
}

// A caller keeps every output, through real output threads with a callback
// that sometimes throws: nothing ends and every kept output stays as it was.
TEST(VioOutputAssembly, CallersMayKeepAThousandOutputs) {
    odometry::Parameters parameters;
    auto gnss = util::GnssConverter::create();
    auto processor = api::OutputProcessor::create(30, 4, false, false);
    auto assembly = VioOutputAssembly::create(parameters, *processor, *gnss);
    std::mutex mutex;
    std::vector<OutputPtr> kept;
    velmora_test::Gate all;
    // The output is stored before the throw, so those that end in an exception, every hundredth,
    // still count towards the thousand. The lock guard releases the mutex while the exception
    // unwinds.
    processor->setVioOutputCallback([&](OutputPtr output) {
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(output);
        // The gate has to open before the next line, since the thousandth callback throws as well
        // and would otherwise leave the test waiting for ever.
        if (kept.size() == 1000) all.open();
        if (kept.size() % 100 == 0) throw std::runtime_error("a caller's mistake");
    });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; ++i) {
        odometry::Output in = odometryOutput(i * 0.01, Eigen::Vector3d(i, 0, 0), Eigen::Quaterniond::Identity());
        in.poseTrail = std::make_shared<odometry::Output::PoseTrail>(1);
        (*in.poseTrail)[0].position = Eigen::Vector3d(i, i, i);
        (*in.poseTrail)[0].orientation = Eigen::Vector4d(1, 0, 0, 0);
        // The tag numbers the outputs so that the loop at the end can check both their order and
        // that none was lost or delivered twice.
        in.tag = i;
        assembly->assemble(in);
    }
    all.pass();
    // The gate opens before the last callback throws, so passing it does not mean the last warning
    // is written. The processor is destroyed first, and the captured text and the kept list are
    // read after that.
    processor.reset();
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("a caller's mistake"), std::string::npos);
    ASSERT_EQ(kept.size(), 1000u);
    // Every kept output must still hold the values from its own turn, including its trail,
    // although a thousand have been made since the first.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(kept[i]->tag, i);
        EXPECT_EQ(kept[i]->pose.position.x, i);
        ASSERT_EQ(kept[i]->poseTrail.size(), 1u);
        EXPECT_EQ(kept[i]->poseTrail[0].position.y, i);
    }
}

// GoogleTest runs suites whose names end in DeathTest before the others, which matters because
// death tests start child processes and those mix badly with running threads. The process that
// dies is the child, so this one goes on to the second check.
TEST(VioOutputAssemblyDeathTest, BrokenInvariantsAreFatal) {
    Engine identity;
    odometry::Output badLabel = odometryOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
    badLabel.label = 7;
    // Anchored at both ends: the message must be all that is written to the error stream. The
    // pattern for the NaN pose has no end anchor and so allows more text after it.
    EXPECT_DEATH(identity.assembly->assemble(badLabel), "^Velmora ERROR: invalid label\n$");

    Engine shifted(transform(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 0.1)));
    odometry::Output nanPose = odometryOutput(1.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
    // A single NaN coordinate is enough to be fatal. The time in the message has nine decimals, so
    // 1.0 appears as 1.000000000.
    nanPose.position.x() = std::numeric_limits<double>::quiet_NaN();
    EXPECT_DEATH(shifted.assembly->assemble(nanPose), "^Velmora ERROR: Output pose at time 1.000000000 is NaN");
}

} // namespace

} // namespace test_vio_output_assembly
