// The binary map file: files written here byte by byte from the layout (not
// by the writer) load as the layout says, the writer reproduces those bytes,
// save and load round trips, what the file drops or changes on the way, and
// damaged files, which must give an exception and an empty map, never a
// crash or a map that breaks its own invariants.

#include "slam/map/binary_map.hpp"

#include "slam/support/map_comparison.hpp"
#include "slam/support/random_slam_map.hpp"
#include "support/log_capture.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_binary_map {

namespace {

using slam::Map;

// Little-endian bytes appended field by field.
class Bytes {
public:
    // Copies the value's memory in the host's byte order, so the result matches the little-endian
    // layout on a little-endian machine. The size of T alone decides how many bytes are written,
    // which is why the callers go through the named methods: i32('1') widens the character to four
    // bytes, where put('1') would append just one.
    template <class T>
    Bytes &put(T value) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            std::uint8_t byte;
            std::memcpy(&byte, reinterpret_cast<const char *>(&value) + i, 1);
            text.push_back(static_cast<char>(byte));
        }
        // Returning the object lets a record be chained in file order, as in
        // i32(id).f64(x).f64(y). The calls in a chain append from left to right.
        return *this;
    }
    Bytes &i32(std::int32_t value) { return put(value); }
    Bytes &f32(float value) { return put(value); }
    Bytes &f64(double value) { return put(value); }
    Bytes &b8(std::uint8_t value) { return put(value); }
    // The 4x4 matrix column by column.
    Bytes &pose(const Eigen::Matrix4d &matrix) {
        // Indexing by row and column fixes the order in the file whatever the matrix's storage
        // order is. The translation therefore comes out as the 13th to 15th of the 16 numbers, and
        // the whole pose takes 128 bytes.
        for (int column = 0; column < 4; ++column) {
            for (int row = 0; row < 4; ++row) f64(matrix(row, column));
        }
        return *this;
    }
    const std::string &str() const { return text; }

private:
    std::string text;
};

Eigen::Matrix4d matrix(const Eigen::Quaterniond &rotation, const Eigen::Vector3d &translation) {
    // Starting from the identity leaves the bottom row at 0 0 0 1, which the two block assignments
    // below do not touch.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotation.toRotationMatrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
}

// A map file described field by field as the layout lists them; counts are
// the sizes of the lists.
struct FileSpec {
    // Takes 52 bytes in the file: 4 for the id, 32 descriptor bytes, 12 for the direction and 4
    // for the distance. The offsets in the damage cases are built on this size.
    struct Descriptor {
        int id;
        // The 32 descriptor bytes count up from here, so 30 stands for 30 to 61. One number is
        // then enough to recognise a descriptor after loading, and the last byte must be the first
        // plus 31.
        std::uint8_t firstByte;
        std::array<float, 3> viewDirection;
        float logDistance;
    };
    struct MapPoint {
        int id;
        Eigen::Vector3d position;
        // Ids into the descriptor list above, not positions in it. Their order matters, as the
        // loaded map point lists its descriptors in this order. Id 0 and ids not in the list make
        // the file invalid.
        std::vector<int> descriptorIds;
    };
    struct Camera {
        int id;
        Eigen::Matrix4d pose;
        // The type fixes how many intrinsics are valid: the tests use type 1 with four, type 2
        // with three and type 0 with none.
        int type;
        std::vector<double> intrinsics;
    };
    struct KeyPoint {
        int cameraId;
        float x, y;
    };
    struct Observation {
        float depth;
        // Kept as a raw byte rather than a bool, so that a spec can decide exactly what is
        // written.
        std::uint8_t useDepth;
        // An observation with id 0 is skipped on load without an error, while any other id that is
        // missing from the map points makes the file invalid.
        int mapPointId;
        std::vector<KeyPoint> keyPoints;
    };
    // Stored within one key frame's record but carrying both ids. The key frame named may come
    // later in the file, as with the link from 4 to 9 in smallFile().
    struct LoopClosure {
        int first, second;
        Eigen::Matrix4d pose;
        // First of 18 floats that rise by one: with 0.5 the last is 17.5. Distinct values show up
        // a reader that shifts or swaps entries.
        float uncertaintyStart;
    };
    // The defaults tell the storage orders apart. The second covariance value, 2, must load at row
    // 0, column 1, so covariances go row by row. The 0.5 at index 12 of the transform must load at
    // row 0, column 3, so that matrix goes column by column. The orientation is stored as x, y, z,
    // w, here with w = 0.8.
    struct Prior {
        double time = 12.5;
        Eigen::Vector3d position = Eigen::Vector3d(1, -2, 3);
        std::array<double, 9> positionCovariance = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        std::uint8_t hasOrientation = 1;
        std::array<double, 4> orientation = {0, 0, 0.6, 0.8};
        std::array<double, 9> orientationCovariance = {9, 8, 7, 6, 5, 4, 3, 2, 1};
        std::array<float, 16> transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1};
    };
    struct KeyFrame {
        // The fields without a default hold no defined value until they are set, so a new key
        // frame has to fill in each of them before serialize() reads it.
        int id;
        double time;
        Eigen::Matrix4d pose;
        Eigen::Matrix4d vioPose;
        std::uint8_t hasVioPrior;
        // 0 stands for no previous key frame. Any other value must name a key frame that was
        // already read, which also rules out the frame's own id.
        int previousId;
        // Only the value 1 makes serialize() write the link's pose and its 18 floats, 200 bytes in
        // all. With 0 the two link fields below are ignored.
        int linkFlag;
        Eigen::Matrix4d linkPose = Eigen::Matrix4d::Identity();
        float linkUncertaintyStart = 0.0f;
        std::vector<Observation> observations;
        std::vector<LoopClosure> loopClosures;
        // Normals and colours must each be empty or as many as the points. Three empty lists load
        // as no point cloud at all, not as an empty one.
        std::vector<Eigen::Vector3f> points;
        std::vector<Eigen::Vector3f> normals;
        std::vector<std::array<std::uint8_t, 3>> colors;
        std::optional<Prior> prior;
    };

    // The reader accepts exactly this text. With its length it takes 4 + 6 x 4 = 28 bytes, the
    // number from which the offsets in the damage cases start.
    std::string version = "1.23.1";
    std::vector<Descriptor> descriptors;
    std::vector<MapPoint> mapPoints;
    std::vector<Camera> cameras;
    std::vector<KeyFrame> keyFrames;

    // The counts come from the list sizes, so a spec cannot express a count that disagrees with
    // its data. Tests that need one overwrite the finished bytes instead.
    std::string serialize() const {
        Bytes out;
        out.i32(static_cast<int>(version.size()));
        // Each character of the version takes four bytes, as i32 widens it.
        for (char c : version) out.i32(c);
        out.i32(static_cast<int>(descriptors.size()));
        for (const Descriptor &d : descriptors) {
            out.i32(d.id);
            for (int i = 0; i < 32; ++i) out.b8(static_cast<std::uint8_t>(d.firstByte + i));
            for (float v : d.viewDirection) out.f32(v);
            out.f32(d.logDistance);
        }
        out.i32(static_cast<int>(mapPoints.size()));
        for (const MapPoint &p : mapPoints) {
            out.i32(p.id).f64(p.position.x()).f64(p.position.y()).f64(p.position.z());
            out.i32(static_cast<int>(p.descriptorIds.size()));
            for (int id : p.descriptorIds) out.i32(id);
        }
        out.i32(static_cast<int>(cameras.size()));
        for (const Camera &c : cameras) {
            out.i32(c.id).pose(c.pose).i32(c.type).i32(static_cast<int>(c.intrinsics.size()));
            for (double v : c.intrinsics) out.f64(v);
        }
        out.i32(static_cast<int>(keyFrames.size()));
        for (const KeyFrame &k : keyFrames) {
            out.i32(k.id).f64(k.time).pose(k.pose).pose(k.vioPose).b8(k.hasVioPrior).i32(k.previousId).i32(k.linkFlag);
            // The flag decides whether the link's 200 bytes are present at all. A flag of 1 set on
            // a frame without a previous one still gives a file that is complete byte for byte, so
            // that case tests the reader's rule and not a short read.
            if (k.linkFlag == 1) {
                out.pose(k.linkPose);
                for (int i = 0; i < 18; ++i) out.f32(k.linkUncertaintyStart + i);
            }
            out.i32(static_cast<int>(k.observations.size()));
            for (const Observation &o : k.observations) {
                out.f32(o.depth).b8(o.useDepth).i32(o.mapPointId).i32(static_cast<int>(o.keyPoints.size()));
                for (const KeyPoint &p : o.keyPoints) out.i32(p.cameraId).f32(p.x).f32(p.y);
            }
            out.i32(static_cast<int>(k.loopClosures.size()));
            for (const LoopClosure &l : k.loopClosures) {
                out.i32(l.first).i32(l.second).pose(l.pose);
                for (int i = 0; i < 18; ++i) out.f32(l.uncertaintyStart + i);
            }
            out.i32(static_cast<int>(k.points.size()));
            for (const Eigen::Vector3f &p : k.points) out.f32(p.x()).f32(p.y()).f32(p.z());
            out.i32(static_cast<int>(k.normals.size()));
            for (const Eigen::Vector3f &n : k.normals) out.f32(n.x()).f32(n.y()).f32(n.z());
            out.i32(static_cast<int>(k.colors.size()));
            for (const auto &c : k.colors) out.b8(c[0]).b8(c[1]).b8(c[2]);
            // One byte says whether the 273 bytes of the prior follow. Nothing stands in for them
            // when it is 0.
            out.b8(k.prior ? 1 : 0);
            if (k.prior) {
                const Prior &p = *k.prior;
                out.f64(p.time).f64(p.position.x()).f64(p.position.y()).f64(p.position.z());
                for (double v : p.positionCovariance) out.f64(v);
                out.b8(p.hasOrientation);
                for (double v : p.orientation) out.f64(v);
                for (double v : p.orientationCovariance) out.f64(v);
                for (float v : p.transform) out.f32(v);
            }
        }
        return out.str();
    }
};

// Eigen takes w first, so this is w = 0 and z = 1. The next one is a turn of 120 degrees about the
// axis (1, 1, 1), whose matrix just permutes the axes. All matrix entries are 0, 1 or -1, so
// converting to a matrix and back loses nothing and whole files can be compared byte by byte.
const Eigen::Quaterniond HALF_TURN_Z(0, 0, 0, 1);
const Eigen::Quaterniond THIRD_TURN(0.5, 0.5, 0.5, 0.5);

// Two descriptors (dictionary ids 7 and 3, out of order), two map points,
// camera 0 (pinhole) and camera 1000003 (BAL), key frames 4 and 9: 4 with a
// coloured cloud of 10 points without normals, a prior, an observation of map
// point 0 (dropped on load) and a loop-closure link to 9; 9 following 4 with
// a link. Rotations are exact in both matrix and quaternion form.
FileSpec smallFile() {
    FileSpec spec;
    // The dictionary order (7, 3) differs on purpose from the order in which map point 20 lists
    // its descriptors (3, 7). A reader that followed the dictionary's order would return the first
    // bytes 100, 30 instead of 30, 100.
    spec.descriptors = {{7, 100, {0.0f, 0.6f, 0.8f}, 1.25f}, {3, 30, {1.0f, 0.0f, 0.0f}, -0.5f}};
    spec.mapPoints = {{20, {1, 2, 3}, {3, 7}}, {21, {4, 5, 6}, {}}};
    spec.cameras = {{0, Eigen::Matrix4d::Identity(), 1, {500, 500, 320, 240}},
        {1000003, matrix(THIRD_TURN, {-0.1, 0, 0}), 2, {600, 0.01, -0.002}}};
    FileSpec::KeyFrame first;
    first.id = 4;
    first.time = 1.5;
    first.pose = matrix(HALF_TURN_Z, {1, 2, 3});
    first.vioPose = matrix(Eigen::Quaterniond::Identity(), {1.5, 2, 3});
    first.hasVioPrior = 7;  // any non-zero byte is true
    first.previousId = 0;
    first.linkFlag = 0;
    // The second observation names map point 0, which is not among the map points. It must be
    // dropped and not refused, and the key frame keeps just the observation of point 20.
    first.observations = {{2.5f, 1, 20, {{0, 100.5f, 200.25f}, {1000003, 90.0f, 200.0f}}}, {-1.0f, 0, 0, {{0, 1.0f, 1.0f}}}};
    first.loopClosures = {{4, 9, matrix(THIRD_TURN, {0, 0, 1}), 0.5f}};
    // Simple ramps make the loaded cloud easy to check: the x values 0 to 9 average 4.5, the y
    // values average 9, and the last point's green is 90.
    for (int i = 0; i < 10; ++i) {
        first.points.emplace_back(float(i), float(2 * i), 1.0f);
        first.colors.push_back({std::uint8_t(i), std::uint8_t(10 * i), 255});
    }
    first.prior = FileSpec::Prior();
    FileSpec::KeyFrame second;
    second.id = 9;
    second.time = 2.0;
    second.pose = matrix(THIRD_TURN, {2, 2, 3});
    second.vioPose = matrix(THIRD_TURN, {2, 2, 3.5});
    second.hasVioPrior = 0;
    second.previousId = 4;
    second.linkFlag = 1;
    second.linkPose = matrix(HALF_TURN_Z, {0.25, 0, 0});
    second.linkUncertaintyStart = 0.125f;
    second.observations = {{3.0f, 0, 21, {{0, 10.0f, 20.0f}}}, {4.0f, 0, 20, {{0, 11.0f, 21.0f}}}};
    spec.keyFrames = {first, second};
    return spec;
}

std::string writeMap(const Map &map, bool includePointClouds = true) {
    std::ostringstream out;
    // A failed write is reported here, but the bytes written so far are still returned, so the
    // calling test goes on with them.
    EXPECT_TRUE(slam::writeBinaryMap(map, out, includePointClouds));
    return out.str();
}

// Reads bytes; the exception's text, or empty.
std::string readMap(Map &map, const std::string &bytes) {
    std::istringstream in(bytes);
    try {
        // The reader fails in two ways, by returning false or by throwing. Both become text here,
        // so that one comparison with the empty string tells success, and tests can still tell a
        // version error (its message) from damaged content ("failed").
        return slam::readBinaryMap(map, in) ? "" : "failed";
    } catch (const std::exception &error) {
        return error.what();
    }
}

std::unique_ptr<Map> loaded(const std::string &bytes) {
    auto map = Map::create();
    const std::string problem = readMap(*map, bytes);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros need a function that returns void.
    // After a failure the caller still gets the map, in whatever state the reader left it.
    EXPECT_EQ(problem, "");
    return map;
}

// Writes bytes into the test's scratch folder; returns the path.
std::string writeScratchFile(const std::string &name, const std::string &bytes) {
    const std::string path = velmora_test::scratchFolder() + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // path is returned. Binary mode keeps line-feed bytes from being translated on platforms that
    // do so. An existing file of that name is replaced, which lets a loop of cases reuse one name.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(BinaryMap, EmptyMapIsTheVersionAndFourZeroCounts) {
    const auto map = Map::create();
    const std::string bytes = writeMap(*map);
    // 28 bytes of version and four counts of 4 bytes: descriptors, map points, cameras and key
    // frames.
    EXPECT_EQ(bytes.size(), 44u);
    EXPECT_EQ(bytes, FileSpec().serialize());
    // Starting from a filled map shows that reading replaces the contents instead of adding to
    // them: even a valid file with nothing in it must leave nothing behind.
    const auto filled = velmora_test::makeRandomSlamMap(1);
    EXPECT_EQ(readMap(*filled, bytes), "");
    EXPECT_EQ(filled->keyFrameCount(), 0u);
    EXPECT_EQ(filled->mapPointCount(), 0u);
    EXPECT_EQ(filled->cameraCount(), 0u);
}

// Cameras that know the pixel calibration they were made with carry it in
// the section after the key frames (byte layout written here), which loads
// back onto the cameras (ids raised as in the camera section); without any
// the file ends with the key frames, and bytes after them that are not the
// section are left unread.
TEST(BinaryMap, CameraCalibrationsFollowTheKeyFrames) {
    // The writer's bytes of a loaded file (its dictionary numbered anew).
    const std::string plain = writeMap(*loaded(smallFile().serialize()));
    const auto map = loaded(plain);
    // One load and save has already raised the camera ids and renumbered the dictionary, so from
    // here on the bytes are stable. The test can then describe the section as plain text appended
    // to these bytes.
    EXPECT_EQ(writeMap(*map), plain);
    EXPECT_FALSE(map->getCamera(1000000).calibration);

    // Four different values, so that a swap of the focal lengths or of the principal point's
    // coordinates would be noticed.
    map->getCamera(1000003).calibration = slam::Camera::Calibration{380.5, 381.0, 319.5, 199.25};
    const std::string withSection = writeMap(*map);
    const std::string expected = plain + Bytes()
                                             .i32(0x4c414343)
                                             .i32(1)
                                             .i32(1000003)
                                             .f64(380.5)
                                             .f64(381.0)
                                             .f64(319.5)
                                             .f64(199.25)
                                             .str();
    EXPECT_EQ(withSection, expected);
    const auto back = loaded(withSection);
    ASSERT_TRUE(back->getCamera(1000003).calibration);
    const slam::Camera::Calibration &c = *back->getCamera(1000003).calibration;
    EXPECT_EQ(std::vector<double>({c.focalLengthX, c.focalLengthY, c.principalPointX, c.principalPointY}),
        (std::vector<double>{380.5, 381.0, 319.5, 199.25}));
    EXPECT_FALSE(back->getCamera(1000000).calibration);

    // Stored camera 0 loads as camera 1000000, its calibration with it.
    const std::string zero = plain + Bytes().i32(0x4c414343).i32(1).i32(0).f64(1).f64(2).f64(3).f64(4).str();
    // The section goes through the same change of ids as the camera records: the stored 0 must
    // find the camera that loaded as 1000000.
    EXPECT_TRUE(loaded(zero)->getCamera(1000000).calibration);
    // Other trailing bytes are not this build's to read.
    EXPECT_FALSE(loaded(plain + Bytes().i32(12345).i32(7).str())->getCamera(1000000).calibration);
    // A damaged section is a damaged file.
    for (const std::string &bad : {plain + Bytes().i32(0x4c414343).i32(1).i32(5).f64(1).f64(2).f64(3).f64(4).str(),
             plain + Bytes().i32(0x4c414343).i32(2).i32(0).f64(1).f64(2).f64(3).f64(4).str(),
             plain + Bytes().i32(0x4c414343).i32(1).i32(0).f64(std::nan("")).f64(2).f64(3).f64(4).str()}) {
        // The three endings are damaged in different ways: camera 5, which would load as 1000005
        // and does not exist, a count of 2 with one entry present, and a focal length that is not
        // a number. By then the main part has been read, so the zero camera count shows that the
        // reader also discards what was already loaded.
        auto target = Map::create();
        EXPECT_EQ(readMap(*target, bad), "failed");
        EXPECT_EQ(target->cameraCount(), 0u);
    }
}

TEST(BinaryMap, FileWrittenFromTheLayoutLoadsAsDescribed) {
    const auto map = loaded(smallFile().serialize());

    ASSERT_EQ(map->cameraCount(), 2u);
    // Stored as camera 0. Ids below 1000000 are raised by 1000000 on load, and 1000003 stays as it
    // is. The camera ids in key points change in the same way, or they would no longer find their
    // camera.
    const slam::Camera &pinhole = map->getCamera(1000000);
    EXPECT_EQ(pinhole.model->getType(), 1);
    EXPECT_EQ(std::vector<double>(pinhole.model->getIntrinsics(), pinhole.model->getIntrinsics() + 4),
        (std::vector<double>{500, 500, 320, 240}));
    const slam::Camera &bal = map->getCamera(1000003);
    EXPECT_EQ(bal.model->getType(), 2);
    EXPECT_EQ(bal.model->getIntrinsics()[2], -0.002);
    EXPECT_EQ(bal.keyFrameToCamera.t, Eigen::Vector3d(-0.1, 0, 0));
    EXPECT_TRUE(bal.keyFrameToCamera.q.isApprox(THIRD_TURN, 1e-15));

    ASSERT_EQ(map->mapPointCount(), 2u);
    EXPECT_EQ(map->getMapPoint(20, false).position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(map->getDescriptorSize(), 32u);
    std::vector<int> firstBytes;
    for (const slam::DescriptorObservation &descriptor : map->getDescriptors(20)) {
        firstBytes.push_back(descriptor.data()[0]);
        EXPECT_EQ(descriptor.data()[31], descriptor.data()[0] + 31);
        // The file has no field for the scale, so it loads as 0. The same goes for the frame
        // number further down and for a loop closure's weight, which loads as 1.
        EXPECT_EQ(descriptor.scale, 0.0f);
    }
    EXPECT_EQ(firstBytes, (std::vector<int>{30, 100}));
    // The first listed descriptor is dictionary entry 3, whose log distance is -0.5. The ids are
    // resolved by value, not by position.
    EXPECT_EQ(map->getDescriptors(20).begin()->logDistance, -0.5f);
    // Map point 21 was stored with an empty list. Asking for its descriptors must give a plain no.
    EXPECT_FALSE(map->hasDescriptors(21));

    ASSERT_EQ(map->keyFrameCount(), 2u);
    const slam::KeyFrame &first = map->getKeyFrame(4, false);
    EXPECT_EQ(first.frameNumber, 0);
    EXPECT_EQ(first.time, 1.5);
    EXPECT_EQ(first.pose.t, Eigen::Vector3d(1, 2, 3));
    EXPECT_TRUE(first.pose.q.isApprox(HALF_TURN_Z, 1e-15));
    EXPECT_TRUE(first.hasVioPrior);
    EXPECT_EQ(first.previous, nullptr);
    // Map point 0's observation is dropped.
    EXPECT_EQ(map->getMapPointIdsOfKeyFrame(4), (std::vector<int>{20}));
    const slam::KeyFrameObservation &observation = map->getObservation(4, 20);
    EXPECT_EQ(observation.depth, 2.5f);
    EXPECT_TRUE(observation.useDepth);
    ASSERT_EQ(observation.keyPoints.size(), 2u);
    EXPECT_EQ(observation.keyPoints[0].cameraId, 1000000);
    EXPECT_EQ(observation.keyPoints[0].y, 200.25f);
    EXPECT_EQ(observation.keyPoints[1].cameraId, 1000003);
    ASSERT_TRUE(map->hasLoopClosureLink(4, 9));
    const slam::LoopClosureLink &loop = map->getLoopClosureLink(4, 9);
    EXPECT_EQ(loop.keyFrameId, 4);
    EXPECT_EQ(loop.otherKeyFrameId, 9);
    // Not stored in the file: each loaded link gets weight 1.
    EXPECT_EQ(loop.weight, 1.0);
    EXPECT_EQ(loop.uncertainty[17], 17.5f);
    ASSERT_TRUE(first.pointCloud);
    EXPECT_EQ(first.pointCloud->positions.size(), 10u);
    EXPECT_TRUE(first.pointCloud->normals.empty());
    EXPECT_EQ(first.pointCloud->colors.size(), 10u);
    std::uint8_t rgb[3];
    // Colour 9 was written as (9, 90, 255), so the middle channel must be 90.
    first.pointCloud->colors.getRgb(rgb, 9);
    EXPECT_EQ(rgb[1], 90);
    // The centroid is not in the file either. It is the mean of the ten loaded points.
    EXPECT_EQ(first.pointCloud->centroid, Eigen::Vector3f(4.5f, 9.0f, 1.0f));
    const auto priors = map->getKeyFramePriors(4);
    ASSERT_EQ(priors.size(), 1u);
    EXPECT_EQ(priors[0].type, 1);
    EXPECT_EQ(priors[0].payload.time, 12.5);
    EXPECT_EQ(priors[0].payload.positionCovariance(0, 1), 2.0);
    EXPECT_EQ(priors[0].payload.orientation.coeffs(), Eigen::Vector4d(0, 0, 0.6, 0.8));
    EXPECT_EQ(priors[0].payload.transform(0, 3), 0.5f);

    const slam::KeyFrame &second = map->getKeyFrame(9, false);
    // Compared by address: previous has to point at the key frame held by this same map, not at a
    // copy with the same id.
    EXPECT_EQ(second.previous, &first);
    EXPECT_FALSE(second.hasVioPrior);
    EXPECT_EQ(second.pointCloud, nullptr);
    EXPECT_TRUE(map->getKeyFramePriors(9).empty());
    const slam::KeyFrameLink &link = map->getKeyFrameLink(4, 9);
    EXPECT_EQ(link.type, 1);
    EXPECT_EQ(link.pose.t, Eigen::Vector3d(0.25, 0, 0));
    EXPECT_EQ(link.uncertainty[0], 0.125f);
    // The ids come in the order of the file, 21 before 20, and not sorted.
    EXPECT_EQ(map->getMapPointIdsOfKeyFrame(9), (std::vector<int>{21, 20}));
    EXPECT_EQ(map->getObservingKeyFrames(20).size(), 2u);
}

TEST(BinaryMap, WriterProducesTheLayoutBytes) {
    const auto map = loaded(smallFile().serialize());
    // What the file holds after a save of the loaded map: dictionary ids in
    // visiting order, camera 0 as loaded, the dropped observation gone,
    // booleans as 0 or 1.
    FileSpec expected = smallFile();
    // The writer numbers descriptors from 1 as it meets them in the map points. Point 20 lists the
    // one starting with 30 first, so old id 3 becomes 1 and old id 7 becomes 2. The point's own
    // list turns into 1, 2 to match.
    expected.descriptors = {{1, 30, {1.0f, 0.0f, 0.0f}, -0.5f}, {2, 100, {0.0f, 0.6f, 0.8f}, 1.25f}};
    expected.mapPoints[0].descriptorIds = {1, 2};
    expected.cameras[0].id = 1000000;
    FileSpec::KeyFrame &first = expected.keyFrames[0];
    first.hasVioPrior = 1;
    first.observations = {{2.5f, 1, 20, {{1000000, 100.5f, 200.25f}, {1000003, 90.0f, 200.0f}}}};
    for (FileSpec::Observation &observation : expected.keyFrames[1].observations) observation.keyPoints[0].cameraId = 1000000;
    EXPECT_EQ(writeMap(*map), expected.serialize());

    // A camera record: id, pose, type, count and the intrinsics.
    FileSpec cameraOnly;
    cameraOnly.cameras = {{0, Eigen::Matrix4d::Identity(), 1, {500, 500, 320, 240}}};
    // 172 = 4 (id) + 128 (pose) + 4 (type) + 4 (count) + 4 x 8 (intrinsics), on top of the 44
    // bytes of an empty map.
    EXPECT_EQ(cameraOnly.serialize().size(), 44u + 172u);
    const auto withCamera = Map::create();
    const double intrinsics[4] = {500, 500, 320, 240};
    // The map holds camera 0 and the writer stores it as 0. The raising of ids is the reader's
    // work alone, so a map that was never loaded keeps its small ids in the file.
    withCamera->addCamera(0).model = slam::Camera::Model::create(1, intrinsics, 4);
    EXPECT_EQ(writeMap(*withCamera), cameraOnly.serialize());

    // Without point clouds: three zero counts.
    for (FileSpec::KeyFrame &keyFrame : expected.keyFrames) {
        keyFrame.points.clear();
        keyFrame.colors.clear();
    }
    // The same map as above is saved again, so leaving out the clouds must change nothing else in
    // the file. The normals need no clearing, as smallFile() has none.
    EXPECT_EQ(writeMap(*map, false), expected.serialize());
    EXPECT_EQ(loaded(writeMap(*map, false))->getKeyFrame(4, false).pointCloud, nullptr);
}

TEST(BinaryMap, WhatTheFileDropsOrChanges) {
    auto map = Map::create();
    const double intrinsics[4] = {500, 500, 320, 240};
    map->addCamera(0).model = slam::Camera::Model::create(1, intrinsics, 4);
    // Three cameras cover the cases of the id rule: 0 becomes 1000000, 600000 becomes 1600000 and
    // 1000001 stays. Saving the three must give the large-id warning once.
    map->addCamera(600000).model = slam::Camera::Model::create(1, intrinsics, 4);
    map->addCamera(1000001).model = slam::Camera::Model::create(0, nullptr, 0);
    map->addMapPoint(1).position = Eigen::Vector3d(0, 0, 5);
    slam::DescriptorObservationImpl<32> descriptor;
    descriptor.scale = 1.2f;
    map->addDescriptor(1, descriptor, 32);
    slam::KeyFrame &keyFrame = map->addKeyFrame(1);
    keyFrame.frameNumber = 77;
    slam::KeyFrameObservation &observation = map->addObservation(1, 1);
    observation.keyPoints = {{0, 1, 2}, {600000, 3, 4}, {1000001, 5, 6}};
    // Of the two priors on this key frame only the one of type 1 is saved, so the loaded frame has
    // a single prior, recognised by its time of 4.
    map->addKeyFramePrior(1).type = 2;
    slam::KeyFramePrior &prior = map->addKeyFramePrior(1);
    prior.type = 1;
    prior.payload.time = 4.0;
    map->addKeyFrame(2);  // no previous: no link either
    // The weight of 0.3 is lost, as the file does not store it: it loads as 1.
    map->addLoopClosureLink(2, 1).weight = 0.3;
    // Made by a lookup of a missing pair: its record keeps ids 0.
    map->getLoopClosureLink(1, 2).weight = 0.5;
    // From here on a pending key frame is built, with a pending map point and an observation of
    // it. None of this is saved: the loaded map has two key frames, one map point and no pending
    // frame.
    map->beginKeyFrame(3);
    map->addPendingMapPoint(2);
    map->addObservation(3, 2).keyPoints.push_back({0, 1, 1});

    std::string bytes;
    const auto output = velmora_test::captureOutput([&] { bytes = writeMap(*map); });
    EXPECT_EQ(output.err, "Velmora WARN: Large camera ID detected. This is likely break in map load\n");
    const auto first = loaded(bytes);
    EXPECT_EQ(first->keyFrameCount(), 2u);
    EXPECT_EQ(first->mapPointCount(), 1u);
    EXPECT_EQ(first->getPendingKeyFrame(), nullptr);
    EXPECT_EQ(first->getKeyFrame(1, false).frameNumber, 0);
    EXPECT_EQ(first->getDescriptors(1).begin()->scale, 0.0f);
    EXPECT_EQ(first->getLoopClosureLink(2, 1).weight, 1.0);
    ASSERT_TRUE(first->hasLoopClosureLink(1, 2));
    EXPECT_EQ(first->getLoopClosureLink(1, 2).keyFrameId, 1);
    // The record in the original map had ids 0 and 0, yet the file holds 1 and 2. The writer has
    // to take the ids from where the link is kept, not from the record, or the link would name key
    // frames that do not exist.
    EXPECT_EQ(first->getLoopClosureLink(1, 2).otherKeyFrameId, 2);
    const auto priors = first->getKeyFramePriors(1);
    ASSERT_EQ(priors.size(), 1u);
    EXPECT_EQ(priors[0].type, 1);
    EXPECT_EQ(priors[0].payload.time, 4.0);
    EXPECT_EQ(first->getKeyFrame(2, false).previous, nullptr);
    EXPECT_FALSE(first->hasKeyFrameLink(1, 2));
    std::vector<int> cameraIds;
    for (const auto &camera : first->cameras()) cameraIds.push_back(camera.first);
    // The loaded cameras are listed by ascending id, so the order here differs from the order of
    // the key points below, which keep theirs from before the save: 0, 600000, 1000001.
    EXPECT_EQ(cameraIds, (std::vector<int>{1000000, 1000001, 1600000}));
    std::vector<int> keyPointCameras;
    for (const auto &keyPoint : first->getObservation(1, 1).keyPoints) keyPointCameras.push_back(keyPoint.cameraId);
    EXPECT_EQ(keyPointCameras, (std::vector<int>{1000000, 1600000, 1000001}));

    // Ids of 1000000 and above stay: a second round changes nothing.
    const std::string again = writeMap(*first);
    velmora_test::expectSameMaps(*first, *loaded(again));
    EXPECT_EQ(writeMap(*loaded(again)), again);
}

TEST(BinaryMap, WideDescriptorsKeepTheirFirst32Bytes) {
    auto map = Map::create();
    slam::DescriptorObservationImpl<64> wide;
    // Bytes 1 to 64 are all different, so keeping the wrong half or shifting the cut would show.
    for (int i = 0; i < 64; ++i) wide.descriptor[i] = static_cast<std::uint8_t>(i + 1);
    for (int id : {1, 2}) {
        map->addMapPoint(id);
        map->addDescriptor(id, wide, 64);
    }
    std::string bytes;
    // Two map points carry wide descriptors, but the expected output has the warning once, for the
    // map and not for each descriptor.
    const auto output = velmora_test::captureOutput([&] { bytes = writeMap(*map); });
    EXPECT_EQ(output.err,
        "Velmora WARN: the map's descriptors are 64 bytes wide; the map file keeps the first 32 bytes of each\n");
    const auto loadedMap = loaded(bytes);
    EXPECT_EQ(loadedMap->getDescriptorSize(), 32u);
    const slam::DescriptorObservation &descriptor = *loadedMap->getDescriptors(2).begin();
    EXPECT_EQ(std::vector<std::uint8_t>(descriptor.data(), descriptor.data() + 32), std::vector<std::uint8_t>(wide.descriptor.begin(), wide.descriptor.begin() + 32));
}

TEST(BinaryMap, LoadedMapPointsWithoutDescriptorsGetTheLoadedWidth) {
    // A map that held 64-byte descriptors, reused for a load.
    auto map = Map::create();
    // The map now has a descriptor width of 64 from its old contents. The load must replace it
    // with 32 even though map point 5, which comes first in the file, has no descriptor to take a
    // width from.
    map->addMapPoint(1);
    slam::DescriptorObservationImpl<64> wide;
    map->addDescriptor(1, wide, 64);
    FileSpec spec;
    spec.descriptors = {{1, 0, {0, 0, 1}, 0}};
    spec.mapPoints = {{5, {0, 0, 1}, {}}, {6, {0, 0, 2}, {1}}};
    EXPECT_EQ(readMap(*map, spec.serialize()), "");
    EXPECT_EQ(map->getDescriptorSize(), 32u);
    EXPECT_FALSE(map->hasDescriptors(5));
    EXPECT_TRUE(map->hasDescriptors(6));
}

TEST(BinaryMap, SaveLoadSaveGivesTheSameBytesAfterTheFirstLoad) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        velmora_test::RandomSlamMapOptions options;
        options.pointClouds = true;
        // Without exact rotations, the step from quaternion to matrix and back could change the
        // last bits, and the byte comparison below would fail for reasons that have nothing to do
        // with the format.
        options.exactRotations = true;
        const auto original = velmora_test::makeRandomSlamMap(seed, options);
        const std::string saved = writeMap(*original);
        const auto once = loaded(saved);
        // The comparison starts from the first load and not from the original, since that load
        // raises the camera ids. After it another round has nothing left to change.
        const std::string first = writeMap(*once);
        const std::string second = writeMap(*loaded(first));
        EXPECT_EQ(first, second);
        // The first save already holds everything but the camera ids.
        EXPECT_EQ(first.size(), saved.size());
    }
}

TEST(BinaryMap, GeneralRotationsSurviveRoundTripsToRounding) {
    // The file keeps rotation matrices and the map quaternions: converting
    // one into the other need not give the same bits back, so rotations of
    // a generic map agree to rounding only, and everything else exactly.
    velmora_test::RandomSlamMapOptions options;
    options.pointClouds = true;
    // The file keeps 32 bytes of each descriptor, so with this width nothing is cut off on the
    // way.
    options.descriptorBytes = 32;
    const auto original = velmora_test::makeRandomSlamMap(5, options);
    const auto once = loaded(writeMap(*original));
    const auto twice = loaded(writeMap(*once));
    // Two loaded maps are compared, not the original with a loaded one, because the first load
    // changes camera ids and drops the fields that the file does not store.
    velmora_test::expectSameMaps(*once, *twice, 1e-15);
}

TEST(BinaryMap, OtherVersionsAreRefusedWithTheirText) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string shown;
    };
    FileSpec older;
    older.version = "1.23.0";
    FileSpec longer;
    longer.version = "1.23.10";
    const std::string valid = FileSpec().serialize();
    std::string lengthSeven = valid;
    // Changes the lowest byte of the length from 6 to 7. The text is then followed by the first
    // bytes of the descriptor count, which is 0. The message shows the right version, yet the file
    // must still be refused.
    lengthSeven[0] = 7;
    const std::vector<Case> cases = {
        {"1.23.0", older.serialize(), "1.23.0"},
        {"1.23.10", longer.serialize(), "1.23.10"},
        {"no bytes", "", ""},
        {"cut in the version", valid.substr(0, 14), "1."},
        {"length 7 with the right text", lengthSeven, "1.23.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = velmora_test::makeRandomSlamMap(2);
        EXPECT_EQ(readMap(*map, c.bytes), "Binary map version (" + c.shown + ") must be the same as the SDK version (1.23.1)");
        // A version error also clears the target: the random map's contents are gone even though
        // nothing of the new file was accepted.
        EXPECT_EQ(map->keyFrameCount(), 0u);
    }
}

TEST(BinaryMap, DamagedFilesLeaveAnEmptyMap) {
    struct Case {
        std::string name;
        std::function<void(FileSpec &)> damage;
        // Applied to the serialised bytes, when given.
        std::function<void(std::string &)> patch;
    };
    // Makes a patch that overwrites four bytes at an offset. Offset and value are captured by
    // copy, because the patch runs long after this call has returned. The offsets hold only for an
    // unchanged smallFile(), so the cases that use this give no other damage.
    const auto setInt = [](std::size_t offset, std::int32_t value) {
        return [offset, value](std::string &bytes) { std::memcpy(&bytes[offset], &value, 4); };
    };
    // Offset of the map-point count: version (28 bytes), D, two entries.
    const std::size_t mapPointCountOffset = 28 + 4 + 2 * 52;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"a repeated dictionary id", [](FileSpec &s) { s.descriptors[1].id = 7; }, nullptr},
        {"a repeated map point", [](FileSpec &s) { s.mapPoints[1].id = 20; }, nullptr},
        {"descriptor id 0", [](FileSpec &s) { s.mapPoints[0].descriptorIds[0] = 0; }, nullptr},
        {"a descriptor id not in the dictionary", [](FileSpec &s) { s.mapPoints[1].descriptorIds = {8}; }, nullptr},
        {"a map point count beyond the file", nullptr, setInt(mapPointCountOffset, 0x7fffffff)},
        {"a descriptor count beyond the file", nullptr, setInt(mapPointCountOffset + 4 + 4 + 24, 1 << 28)},
        {"a negative camera id", [](FileSpec &s) { s.cameras[1].id = -5; }, nullptr},
        {"100 intrinsics", [](FileSpec &s) { s.cameras[0].intrinsics.assign(100, 1.0); }, nullptr},
        {"a negative intrinsic count", nullptr, setInt(28 + 4 + 2 * 52 + 4 + 2 * 36 + 4 + 4 + 128 + 4, -1)},
        {"an unknown model type", [](FileSpec &s) { s.cameras[0].type = 5; }, nullptr},
        {"a pinhole model with three intrinsics", [](FileSpec &s) { s.cameras[0].intrinsics.resize(3); }, nullptr},
        {"a BAL model with four intrinsics", [](FileSpec &s) { s.cameras[1].intrinsics.push_back(0.0); }, nullptr},
        {"key-frame id 0", [](FileSpec &s) { s.keyFrames[0].id = 0; }, nullptr},
        {"key-frame ids not ascending", [](FileSpec &s) { s.keyFrames[1].id = 4; }, nullptr},
        {"key-frame ids descending",
            [](FileSpec &s) {
                // Moving the second frame to id 3 would also break its previous id, its link and
                // the loop closure. Those are adjusted as well, so that the descending order is
                // the one thing wrong with this file.
                s.keyFrames[1].id = 3;
                s.keyFrames[1].previousId = 0;
                s.keyFrames[1].linkFlag = 0;
                s.keyFrames[0].loopClosures[0].second = 3;
            },
            nullptr},
        {"a previous key frame not read before", [](FileSpec &s) { s.keyFrames[1].previousId = 12; }, nullptr},
        {"a key frame that is its own previous", [](FileSpec &s) { s.keyFrames[1].previousId = 9; }, nullptr},
        {"a link without a previous key frame", [](FileSpec &s) { s.keyFrames[0].linkFlag = 1; }, nullptr},
        {"an observation of a map point not in the file", [](FileSpec &s) { s.keyFrames[1].observations[0].mapPointId = 22; }, nullptr},
        {"an observation without key points", [](FileSpec &s) { s.keyFrames[1].observations[0].keyPoints.clear(); }, nullptr},
        {"a map point observed twice by one key frame", [](FileSpec &s) { s.keyFrames[1].observations[0].mapPointId = 20; }, nullptr},
        {"a key point on a camera not in the file", [](FileSpec &s) { s.keyFrames[1].observations[0].keyPoints[0].cameraId = 5; }, nullptr},
        {"a loop-closure link to a key frame not in the file", [](FileSpec &s) { s.keyFrames[0].loopClosures[0].second = 8; }, nullptr},
        {"a loop-closure link from a key frame not in the file", [](FileSpec &s) { s.keyFrames[0].loopClosures[0].first = 3; }, nullptr},
        {"fewer normals than points", [](FileSpec &s) { s.keyFrames[0].normals.assign(9, Eigen::Vector3f(0, 0, 1)); }, nullptr},
        {"more colours than points", [](FileSpec &s) { s.keyFrames[0].colors.push_back({1, 2, 3}); }, nullptr},
        {"normals without points", [](FileSpec &s) { s.keyFrames[1].normals.assign(2, Eigen::Vector3f(0, 0, 1)); }, nullptr},
        {"a position that is not a number", [nan](FileSpec &s) { s.mapPoints[0].position.x() = nan; }, nullptr},
        {"a pose that is not a number", [nan](FileSpec &s) { s.keyFrames[1].pose(0, 3) = nan; }, nullptr},
        {"a rotation that overflows",
            [](FileSpec &s) {
                // Each number alone is finite, as the largest double is about 1.8e308, but their
                // sum of 3.4e308 is not. A check of the stored numbers would let this pass. The
                // overflow appears once the diagonal is added up to make a quaternion.
                s.keyFrames[1].vioPose(0, 0) = 1.7e308;
                s.keyFrames[1].vioPose(1, 1) = 1.7e308;
            },
            nullptr},
        {"a camera pose that is infinite", [](FileSpec &s) { s.cameras[1].pose(1, 1) = std::numeric_limits<double>::infinity(); }, nullptr},
        {"a cut in the middle of a key frame", nullptr, [](std::string &bytes) { bytes.resize(bytes.size() - 40); }},
        {"a cut before the prior's end", nullptr,
            [](std::string &bytes) {
                // Key frame 9 takes the last 298 + 200 (link) + 2 x 25
                // (observations) = 548 bytes; key frame 4's prior ends
                // before them.
                bytes.resize(bytes.size() - 548 - 100);
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileSpec spec = smallFile();
        // The two kinds of damage apply at different stages: the first edits the description
        // before it is serialised, the second the finished bytes. Either may be empty.
        if (c.damage) c.damage(spec);
        std::string bytes = spec.serialize();
        if (c.patch) c.patch(bytes);
        const std::string path = writeScratchFile("damaged.bin", bytes);
        // The target starts out filled, so the zero counts below show that a failed load clears
        // the old contents along with whatever was read before the damage.
        auto map = velmora_test::makeRandomSlamMap(3);
        try {
            slam::loadMap(*map, path);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error &error) {
            // Every kind of damage gives the same message with the path, and no detail about the
            // cause.
            EXPECT_EQ(std::string(error.what()), "failed to read map from " + path);
        }
        EXPECT_EQ(map->keyFrameCount(), 0u);
        EXPECT_EQ(map->mapPointCount(), 0u);
        EXPECT_EQ(map->cameraCount(), 0u);
    }
}

TEST(BinaryMap, FilesThatCannotBeOpened) {
    const std::string folder = velmora_test::scratchFolder();
    // The second path is a folder. Some systems let a folder be opened and fail only on the first
    // read, but it has to be reported as a file that cannot be opened, before the map is touched.
    for (const std::string &path : {folder + "/missing.bin", folder + "/"}) {
        auto map = velmora_test::makeRandomSlamMap(4);
        try {
            slam::loadMap(*map, path);
            ADD_FAILURE() << path;
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), "failed to open " + path + " for reading");
        }
        // Nothing was read: the map keeps what it held.
        EXPECT_GT(map->keyFrameCount(), 0u);
    }
    auto map = Map::create();
    slam::loadMap(*map, writeScratchFile("good.bin", smallFile().serialize()));
    EXPECT_EQ(map->keyFrameCount(), 2u);
}

// The promises a loaded map keeps, beyond the file's own fields; any broken
// one is returned as text.
std::string brokenPromise(const Map &map) {
    // Starts below the ids that can occur, so that the first key frame has no predecessor to be
    // compared with.
    int last = std::numeric_limits<int>::min();
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        if (id == 0 || id <= last) return "key-frame order";
        // The previous frame must be the object that this map itself holds under that id, so a
        // pointer into another map or to a removed frame fails. It must also have a smaller id,
        // which rules out cycles.
        if (keyFrame.previous && (keyFrame.previous != map.findKeyFrame(keyFrame.previous->id, false) || keyFrame.previous->id >= id)) {
            return "previous";
        }
        if (!keyFrame.pose.t.allFinite() || !keyFrame.pose.q.coeffs().allFinite() || !keyFrame.vioPose.q.coeffs().allFinite()) return "pose";
        for (const slam::KeyFrameObservation &observation : map.getObservationsOfKeyFrame(id)) {
            if (!map.hasMapPoint(observation.mapPointId, false) || observation.keyPoints.empty()) return "observation";
            // Observations are recorded from both sides. A key frame that sees a point must also
            // be in the point's set of observers.
            if (!map.getObservingKeyFrames(observation.mapPointId).contains(id)) return "observer set";
            for (const auto &keyPoint : observation.keyPoints) {
                if (!map.hasCamera(keyPoint.cameraId)) return "key-point camera";
            }
        }
        // A copy, since it gets sorted: equal ids then stand next to each other, and adjacent_find
        // sees any repetition.
        std::vector<int> list = map.getMapPointIdsOfKeyFrame(id);
        std::sort(list.begin(), list.end());
        if (std::adjacent_find(list.begin(), list.end()) != list.end()) return "repeated observation";
        for (const auto &[otherId, link] : map.getLoopClosureLinks(id)) {
            if (!map.findKeyFrame(otherId, false)) return "loop closure";
        }
        if (keyFrame.pointCloud) {
            const util::PointCloud &cloud = *keyFrame.pointCloud;
            // A frame without points must have no cloud at all, so code that finds a cloud can
            // count on at least one point.
            if (cloud.positions.empty()) return "empty cloud";
            if (!cloud.normals.empty() && cloud.normals.size() != cloud.positions.size()) return "normals";
            if (!cloud.colors.empty() && cloud.colors.size() != cloud.positions.size()) return "colours";
        }
        last = id;
    }
    for (const auto &camera : map.cameras()) {
        // The lower bound of 1000000 holds for loaded maps only, because the reader raises smaller
        // ids. A map built by hand would fail here.
        if (!camera.second.model || camera.first < 1000000) return "camera";
    }
    for (const auto &mapPoint : map.mapPoints()) {
        if (!mapPoint.second.position.allFinite()) return "position";
        map.hasDescriptors(mapPoint.first);  // throws without a list
    }
    return "";
}

TEST(BinaryMap, MutatedAndCutFilesGiveAnErrorOrAValidMap) {
    velmora_test::RandomSlamMapOptions options;
    options.keyFrames = 4;
    options.mapPoints = 12;
    options.pointClouds = true;
    const std::string valid = writeMap(*velmora_test::makeRandomSlamMap(9, options));
    // The fixed seed makes each run try the same files. The numbers are reduced with % and not
    // with a standard distribution, whose results may differ between libraries.
    std::mt19937 random(2024);
    // The 100 cuts below can give at most 100 refusals, so asking for more than 100 at the end
    // proves that some mutations were refused too.
    int refused = 0;
    int accepted = 0;
    const auto tryBytes = [&](const std::string &bytes, const std::string &what) {
        auto map = Map::create();
        std::istringstream in(bytes);
        bool read = false;
        try {
            // Only the version error may leave the reader as an exception, and other damage has to
            // come back as false. Types such as std::bad_alloc or std::length_error are not caught
            // here, so a damaged count that led to a huge allocation would fail the test.
            read = slam::readBinaryMap(*map, in);
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find("Binary map version"), std::string::npos) << what;
        }
        if (!read) {
            ++refused;
            // A refusal must leave nothing behind, even when the damage lies late in the file and
            // much was read before it.
            EXPECT_EQ(map->keyFrameCount() + map->mapPointCount() + map->cameraCount(), 0u) << what;
            return;
        }
        ++accepted;
        EXPECT_EQ(brokenPromise(*map), "") << what;
        // A map that loaded saves and loads again.
        EXPECT_EQ(readMap(*Map::create(), writeMap(*map)), "") << what;
    };
    for (int i = 0; i < 1000; ++i) {
        std::string bytes = valid;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int j = 0; j < changes; ++j) {
            const std::size_t at = random() % bytes.size();
            // About a third of the changes write a whole four-byte value, when there is room for
            // one before the end. The rest replace a single byte. The position is arbitrary, so a
            // value may also land across two fields.
            if (random() % 3 == 0 && at + 4 <= bytes.size()) {
                // Counts and ids are where damage matters most.
                static const std::int32_t special[] = {0, -1, 1, 2, 0x7fffffff, std::numeric_limits<std::int32_t>::min(), 1000000, 99, 100};
                std::memcpy(&bytes[at], &special[random() % 9], 4);
            } else {
                bytes[at] = static_cast<char>(random() & 0xff);
            }
        }
        tryBytes(bytes, "mutation " + std::to_string(i));
    }
    // Cuts from 0 to 99 per cent of the length: the first is an empty file, and the complete file
    // is not among them.
    for (int i = 0; i < 100; ++i) tryBytes(valid.substr(0, valid.size() * i / 100), "cut " + std::to_string(i));
    // Both outcomes occur, so the mutations reach the checks and pass them.
    EXPECT_GT(refused, 100);
    // Accepted files are the ones that go through brokenPromise() and the second save and load.
    // With too few of them the test would show little beyond refusals.
    EXPECT_GT(accepted, 50);
}

TEST(BinaryMapDeathTest, BrokenMapInvariantsStopTheWriter) {
    struct Case {
        std::string name;
        std::function<void(Map &)> breakMap;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a camera without a model", [](Map &m) { m.addCamera(2); }, "x:267"},
        {"an observation of a missing map point",
            [](Map &m) {
                m.addKeyFrame(1);
                // The observation is filed under map point 5 while its record names 6, and neither
                // was added as a map point.
                m.addObservation(1, 5).mapPointId = 6;
            },
            "x:303"},
        {"normals not one per point",
            [](Map &m) {
                auto cloud = std::make_shared<util::PointCloud>();
                cloud->positions.resize(2);
                cloud->normals.resize(1);
                m.addKeyFrame(1).pointCloud = cloud;
            },
            "x:325"},
        {"colours not one per point",
            [](Map &m) {
                auto cloud = std::make_shared<util::PointCloud>();
                cloud->positions.resize(2);
                // One colour for two points. The normals case above breaks the same rule with one
                // normal for two points.
                cloud->colors.pushRgb(1, 2, 3);
                m.addKeyFrame(1).pointCloud = cloud;
            },
            "x:334"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = Map::create();
        c.breakMap(*map);
        std::ostringstream out;
        // GoogleTest runs the statement in a child process, so the abort does not end the test
        // program. The pattern is anchored at both ends: it asks for this exact line, not for a
        // text that merely contains it.
        EXPECT_DEATH(slam::writeBinaryMap(*map, out, true), "^Velmora ERROR: " + c.message + "\n$");
    }
}

TEST(BinaryMap, WriterReportsAFailedStream) {
    const auto map = velmora_test::makeRandomSlamMap(6);
    std::ostringstream out;
    // With the bad bit already set, each write to the stream fails. The writer has to look at the
    // stream's state to return false, since the stream does not throw unless it is told to.
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(slam::writeBinaryMap(*map, out, true));
}

} // namespace

} // namespace test_binary_map
