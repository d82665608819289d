/*
 * Checks what an engine output reports: its exact JSON text, the camera pose composed from the
 * output pose and a camera's transform, and the global pose derived from it through a GNSS
 * converter. Most tests start from one fixed tracking output, change a few fields and compare the
 * result with a literal or a hand-worked value. The global pose tests share a fixture that must
 * set the converter's origin before it creates the global pose. Failures are covered too, as
 * exceptions for bad camera indices and released owners, and as process death for broken
 * invariants.
 */
#include "api/output.hpp"
#include "api/conversions.hpp"
#include "core/util/gnss_converter.hpp"
#include "odometry/enu_vio_output.hpp"
#include "tracker/camera/camera_impl.hpp"

#include "fake_tracker_camera.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace test_output {

namespace {

using Output = api::InternalAPI::Output;

// Keys are in alphabetical order, there is no white space, and whole doubles keep their ".0". The
// global pose test also uses this text as a template and splices a member in before "orientation".
const char *const kTrackingJson =
    R"({"acceleration":{"x":0.0,"y":0.0,"z":0.0},"angularVelocity":{"x":0.0,"y":0.0,"z":0.0},)"
    R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":2.0,"z":3.0},)"
    R"("status":"TRACKING","time":12.5,"velocity":{"x":0.0,"y":0.0,"z":0.0}})";

// Quaternions are listed x, y, z, w, so {0, 0, 0, 1} is the identity. Velocity, acceleration and
// angular velocity are left at their defaults, which the expected JSON shows as zeros.
std::shared_ptr<Output> trackingOutput() {
    auto output = std::make_shared<Output>();
    output->status = velmora::TrackingStatus::TRACKING;
    output->pose.time = 12.5;
    output->pose.position = {1, 2, 3};
    output->pose.orientation = {0, 0, 0, 1};
    return output;
}

// Lets a test fill in the global pose fields by hand, without a converter or an owning output.
class FixedGlobalPose : public velmora::GnssVioOutput {
public:
    velmora::CameraPose getEnuCameraPose(int, const velmora::WgsCoordinates &) const override { return {}; }
};

// The turn about a tilted axis does not commute with the turn about z in the fixture's pose, so a
// product taken in the wrong order shows up. AngleAxisd needs a unit axis, hence normalized(). The
// translation is repeated as a literal in the ENU camera pose test, so change both together.
velmora::Matrix4d cameraToOutputSample() {
    Eigen::Matrix4d E = Eigen::Matrix4d::Identity();
    E.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-1.2, Eigen::Vector3d(0.3, 1, 0.2).normalized()).toRotationMatrix();
    E.topRightCorner<3, 1>() << 0.05, -0.01, 0.02;
    return api::matrixToArray4(E);
}

std::shared_ptr<const velmora::Camera> sampleCamera() {
    return std::make_shared<api::InternalAPI::CameraImpl>(
        std::make_shared<FakeTrackerCamera>(400, 400, 320, 240, 640, 480));
}

} // namespace

TEST(VioOutputJson, TrackingOutputIsByteExact) {
    EXPECT_EQ(trackingOutput()->asJson(), kTrackingJson);
}

// Bare overrides only the camera pose, so the text comes from the base class's own asJson.
TEST(VioOutputJson, BaseClassGivesEmptyText) {
    struct Bare : velmora::VioOutput {
        velmora::CameraPose getCameraPose(int) const override { return {}; }
    } bare;
    EXPECT_EQ(bare.asJson(), "");
}

TEST(VioOutputJson, GlobalPoseIsSortedInAmongTheMembers) {
    auto output = trackingOutput();
    auto global = std::make_shared<FixedGlobalPose>();
    global->coordinates = {60.5, 24.25, 10};
    global->orientation = {0, 0, 0, 1};
    output->globalPose = global;
    const std::string globalJson =
        R"("globalPose":{"coordinates":{"altitude":10.0,"latitude":60.5,"longitude":24.25},)"
        R"("enuPositionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],)"
        R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"velocity":{"x":0.0,"y":0.0,"z":0.0},)"
        R"("velocityCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]},)";
    std::string expected = kTrackingJson;
    // The search runs before the insertion, so it finds the top-level "orientation" and not the
    // one nested in globalJson. That is the sorted place: "globalPose" falls between
    // "angularVelocity" and "orientation". The trailing comma of globalJson joins the two.
    expected.insert(expected.find(R"("orientation")"), globalJson);
    EXPECT_EQ(output->asJson(), expected);

    // Covariances are written row by row.
    global->enuPositionCovariance[0][1] = 0.5;
    global->velocityCovariance[2][0] = -3;
    // The output points to the same global pose object, so the two edits show up without assigning
    // it again.
    const std::string json = output->asJson();
    EXPECT_NE(json.find(R"("enuPositionCovariance":[[0.0,0.5,0.0],)"), std::string::npos);
    EXPECT_NE(json.find(R"("velocityCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[-3.0,0.0,0.0]])"), std::string::npos);
}

TEST(VioOutputJson, ExtendedMembersComeFirstButStandardOnesWin) {
    auto output = trackingOutput();
    // "time" and "status" collide with standard members and must lose; "zeta" and "biases" are
    // extra and must be kept, sorted in by key.
    output->extendedJson = R"({"time":99,"zeta":[1,2],"biases":{"b":1.5},"status":0})";
    const std::string json = output->asJson();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(json.rfind(R"({"acceleration":)", 0), 0u);
    EXPECT_NE(json.find(R"("biases":{"b":1.5},"orientation")"), std::string::npos);
    EXPECT_NE(json.find(R"("status":"TRACKING","time":12.5,"velocity":)"), std::string::npos);
    // The first brace closes "velocity" and the last one closes the whole object, so "zeta" is the
    // final member.
    EXPECT_NE(json.find(R"(},"zeta":[1,2]})"), std::string::npos);
    EXPECT_EQ(json.find("99"), std::string::npos);
}

// JSON has no notation for NaN or infinity. Only the affected component turns to null; its
// neighbours keep their numbers.
TEST(VioOutputJson, NonFiniteNumbersBecomeNullAndStatusesHaveNames) {
    auto output = trackingOutput();
    output->velocity.y = std::numeric_limits<double>::quiet_NaN();
    output->acceleration.z = std::numeric_limits<double>::infinity();
    output->status = velmora::TrackingStatus::LOST_TRACKING;
    const std::string json = output->asJson();
    EXPECT_NE(json.find(R"("velocity":{"x":0.0,"y":null,"z":0.0})"), std::string::npos);
    EXPECT_NE(json.find(R"("acceleration":{"x":0.0,"y":0.0,"z":null})"), std::string::npos);
    EXPECT_NE(json.find(R"("status":"LOST_TRACKING")"), std::string::npos);
    output->status = velmora::TrackingStatus::INIT;
    EXPECT_NE(output->asJson().find(R"("status":"INIT")"), std::string::npos);
}

// A death test runs its statement in a child process, so the abort does not end the test run. The
// pattern is matched against the child's stderr and is anchored at both ends, so extra output
// fails it as well.
TEST(VioOutputJsonDeathTest, InvalidStatusIsFatal) {
    auto output = trackingOutput();
    output->status = static_cast<velmora::TrackingStatus>(3);
    EXPECT_DEATH(output->asJson(), "^Velmora ERROR: invalid tracking status\n$");
}

TEST(VioOutputJsonDeathTest, ExtendedTextThatIsNotAnObjectIsFatal) {
    // The API layer writes the extended text itself, so anything but a JSON
    // object is a broken invariant.
    for (const char *text : {"[1,2]", "12", "\"text\"", "{\"open\":", "null"}) {
        // Four of the texts are valid JSON of another type and one is cut short; both kinds must
        // end in the same message. Even "null" does not count as having no extended members.
        auto output = trackingOutput();
        output->extendedJson = text;
        EXPECT_DEATH(output->asJson(), "^Velmora ERROR: invalid extended output JSON\n$") << text;
    }
}

TEST(VioOutputCameraPose, CombinesPoseWithCameraToOutputTransform) {
    // Output: at (1, 2, 3), turned a quarter about z. Camera to output: a
    // quarter about x, then (0.1, 0.2, 0.3). The product turns a third of a
    // full turn about (1, 1, 1): x -> y -> z -> x, and places the camera at
    // (1, 2, 3) + Rz (0.1, 0.2, 0.3) = (0.8, 2.1, 3.3).
    auto output = trackingOutput();
    // The sine and cosine of 45 degrees, half of the quarter turn, as a quaternion needs.
    const double h = std::sqrt(0.5);
    output->pose.orientation = {0, 0, h, h};
    const velmora::Matrix4d cameraToOutput = {{
        {{1, 0, 0, 0.1}},
        {{0, 0, -1, 0.2}},
        {{0, 1, 0, 0.3}},
        {{0, 0, 0, 1}},
    }};
    const auto camera = sampleCamera();
    // The two lists run in parallel: entry i of each describes camera i.
    output->cameraToOutput = {cameraToOutput};
    output->cameras = {camera};
    const velmora::CameraPose cameraPose = output->getCameraPose(0);
    EXPECT_EQ(cameraPose.camera, camera);
    EXPECT_EQ(cameraPose.pose.time, 12.5);
    EXPECT_NEAR(cameraPose.pose.position.x, 0.8, 1e-12);
    EXPECT_NEAR(cameraPose.pose.position.y, 2.1, 1e-12);
    EXPECT_NEAR(cameraPose.pose.position.z, 3.3, 1e-12);
    const velmora::Quaternion &q = cameraPose.pose.orientation;
    // q and -q are the same rotation, so the sign is fixed through w before comparing. This is
    // stable here because w is expected to be 0.5, far from zero.
    const double sign = q.w < 0 ? -1 : 1;
    EXPECT_NEAR(sign * q.x, 0.5, 1e-12);
    EXPECT_NEAR(sign * q.y, 0.5, 1e-12);
    EXPECT_NEAR(sign * q.z, 0.5, 1e-12);
    EXPECT_NEAR(sign * q.w, 0.5, 1e-12);

    // With the identity the camera pose is the output pose (up to sign).
    output->cameraToOutput = {{{{{1, 0, 0, 0}}, {{0, 1, 0, 0}}, {{0, 0, 1, 0}}, {{0, 0, 0, 1}}}}};
    const velmora::Pose same = output->getCameraPose(0).pose;
    EXPECT_NEAR(same.position.x, 1, 1e-15);
    EXPECT_NEAR(same.position.y, 2, 1e-15);
    EXPECT_NEAR(same.position.z, 3, 1e-15);
    const double sameSign = same.orientation.w < 0 ? -1 : 1;
    EXPECT_NEAR(sameSign * same.orientation.z, h, 1e-15);
    EXPECT_NEAR(sameSign * same.orientation.w, h, 1e-15);
}

TEST(VioOutputCameraPose, IndexWithoutCameraThrowsOutOfRange) {
    auto output = trackingOutput();
    output->cameraToOutput = {cameraToOutputSample(), cameraToOutputSample()};
    output->cameras = {sampleCamera()};
    // Index 1 has a transform but no camera; -1 and 2 have neither.
    for (int index : {1, -1, 2, 5}) {
        // Stays in place if no exception comes, so the comparison below fails with a readable
        // text.
        std::string message = "nothing thrown";
        try {
            output->getCameraPose(index);
        } catch (const std::out_of_range &error) {
            message = error.what();
        }
        EXPECT_EQ(message, "invalid vector subscript") << index;
    }
    EXPECT_NO_THROW(output->getCameraPose(0));
}

class GlobalPoseTest : public testing::Test {
protected:
    void SetUp() override {
        converter = util::GnssConverter::create();
        // Called for its effect on the converter: this first position becomes the origin that the
        // ENU metres below are measured from, so it must come before create.
        converter->toLocal({60.0, 25.0, 10.0}, 0.5, -1);
        output = trackingOutput();
        output->cameraToOutput = {cameraToOutputSample()};
        output->cameras = {sampleCamera()};
        enuPose.time = 12.5;
        enuPose.position = {111.319, 111.133, 2.0};
        // Half angles again: a turn of 0.5 rad about the up axis.
        enuPose.orientation = {0, 0, std::sin(0.25), std::cos(0.25)};
        enu.velocity = Eigen::Vector3d(1, 2, 3);
        enu.positionCovariance = Eigen::Matrix3d::Identity() * 0.25;
        // Only one of the two mirrored entries is set, so a transposed copy would be noticed.
        enu.velocityCovariance(1, 2) = 0.125;
        output->globalPose = velmora::GnssVioOutput::create(output, enuPose, enu, *converter);
    }

    std::unique_ptr<util::GnssConverter> converter;
    std::shared_ptr<Output> output;
    velmora::Pose enuPose;
    odometry::EnuVioOutput enu;
};

TEST_F(GlobalPoseTest, CreateConvertsThePoseAndCopiesTheRecord) {
    const velmora::GnssVioOutput &global = *output->globalPose;
    // At 60 degrees north a degree of longitude is about half as long as at the equator, so
    // 111.319 m east is 0.002 degrees while 111.133 m north is 0.001. The tolerance of 1e-8
    // degrees is about a millimetre.
    EXPECT_NEAR(global.coordinates.latitude, 60.001, 1e-8);
    EXPECT_NEAR(global.coordinates.longitude, 25.002, 1e-8);
    EXPECT_DOUBLE_EQ(global.coordinates.altitude, 12.0);
    EXPECT_EQ(global.orientation.z, std::sin(0.25));
    EXPECT_EQ(global.velocity.y, 2);
    EXPECT_EQ(global.enuPositionCovariance[1][1], 0.25);
    EXPECT_EQ(global.velocityCovariance[1][2], 0.125);
    EXPECT_EQ(global.velocityCovariance[2][1], 0);
}

TEST_F(GlobalPoseTest, EnuCameraPoseAroundTheOutputsOwnCoordinates) {
    const velmora::GnssVioOutput &global = *output->globalPose;
    const velmora::CameraPose atOwn = global.getEnuCameraPose(0, global.coordinates);
    velmora::Pose atOrigin = enuPose;
    atOrigin.position = {0, 0, 0};
    // The camera transform applies first and the output's ENU pose second. With the output at the
    // origin, what remains of the position is the camera's offset turned by the output's
    // orientation.
    const Eigen::Matrix4d expected = api::arrayToMatrix4(atOrigin.asMatrix()) * api::arrayToMatrix4(cameraToOutputSample());
    EXPECT_TRUE(api::arrayToMatrix4(atOwn.pose.asMatrix()).isApprox(expected, 1e-12));
    EXPECT_EQ(atOwn.pose.time, 12.5);
    EXPECT_EQ(atOwn.camera, output->cameras[0]);

    // Around the converter's origin the ENU position is the fused one again.
    const velmora::CameraPose atFirstFix = global.getEnuCameraPose(0, {60.0, 25.0, 10.0});
    // The camera's centre in output coordinates, with a final 1 so that the translation applies.
    // East and north pass through degrees and back, hence their looser tolerance than height.
    const Eigen::Vector4d offset = api::arrayToMatrix4(enuPose.asMatrix()) * Eigen::Vector4d(0.05, -0.01, 0.02, 1);
    EXPECT_NEAR(atFirstFix.pose.position.x, offset.x(), 1e-6);
    EXPECT_NEAR(atFirstFix.pose.position.y, offset.y(), 1e-6);
    EXPECT_NEAR(atFirstFix.pose.position.z, offset.z(), 1e-9);
}

TEST_F(GlobalPoseTest, BadIndexAndReleasedOwnerThrow) {
    // This copy keeps the global pose alive once the output, which also holds it, is released
    // below.
    std::shared_ptr<const velmora::GnssVioOutput> global = output->globalPose;
    EXPECT_THROW(global->getEnuCameraPose(1, global->coordinates), std::out_of_range);
    EXPECT_THROW(global->getEnuCameraPose(-1, global->coordinates), std::out_of_range);
    // The global pose must not keep its owner alive: this drops the last reference to the output,
    // and the next call has to notice.
    output.reset(); // the caller kept only the global pose
    EXPECT_THROW(global->getEnuCameraPose(0, global->coordinates), std::runtime_error);

    // An owner that is not an engine output has no cameras to offer.
    struct Bare : velmora::VioOutput {
        velmora::CameraPose getCameraPose(int) const override { return {}; }
    };
    auto bare = std::make_shared<Bare>();
    // bare is still alive here, so the exception comes from the owner's type and not from its
    // release.
    auto orphan = velmora::GnssVioOutput::create(bare, enuPose, enu, *converter);
    EXPECT_THROW(orphan->getEnuCameraPose(0, orphan->coordinates), std::runtime_error);
}

} // namespace test_output
