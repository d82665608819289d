// Map exports: golden CSV, PLY and PCD texts in cloud and map-point mode,
// the choice of format by file name, failures, and the key-frame trajectory
// against an independent composition of the transforms.

#include "slam/map/map_export.hpp"

#include "slam/map/binary_map.hpp"
#include "slam/support/random_slam_map.hpp"
#include "support/log_capture.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <Eigen/Geometry>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_map_export {

namespace {

using slam::Map;

// Map points 3, 1, 2 (added out of order) and four key frames:
//   2: at (10, 0, 0), a cloud of two points with normals and no colours;
//   5: turned half round z and moved to (1, 2, 3), two coloured points;
//   7: an empty cloud; 8: no cloud.
std::unique_ptr<Map> exportMap() {
    // Ids go in as 3, 1, 2, yet the golden texts list the points as 1, 2, 3, so the writers must
    // follow the id order. The odd coordinates exercise number formatting: 1234567.5 appears as
    // 1.23457e+06 and 0.000123456789 as 0.000123457.
    auto map = Map::create();
    map->addMapPoint(3).position = Eigen::Vector3d(1.5, -2, 0.000123456789);
    map->addMapPoint(1).position = Eigen::Vector3d(1234567.5, 1e-5, -0.25);
    map->addMapPoint(2).position = Eigen::Vector3d(100, 200, 300);

    auto withNormals = std::make_shared<util::PointCloud>();
    withNormals->positions = {{1, 2, 3}, {0.5f, -0.25f, 4}};
    withNormals->normals = {{0, 0, 1}, {1, 0, 0}};
    // Only the translation is set, so this cloud is shifted and not turned: (1, 2, 3) is exported
    // as (11, 2, 3) and (0.5, -0.25, 4) as (10.5, -0.25, 4).
    map->addKeyFrame(2).pose.t = Eigen::Vector3d(10, 0, 0);
    map->getKeyFrame(2, false).pointCloud = withNormals;

    auto withColors = std::make_shared<util::PointCloud>();
    withColors->positions = {{1, 0, 0}, {0, 1, 2}};
    withColors->colors.pushRgb(255, 0, 0);
    withColors->colors.pushRgb(10, 20, 30);
    slam::KeyFrame &turned = map->addKeyFrame(5);
    // Eigen's constructor takes w first, so (0, 0, 0, 1) is z = 1, a half turn. Point (1, 0, 0)
    // becomes (-1, 0, 0) and then (0, 2, 3); point (0, 1, 2) becomes (0, -1, 2) and then (1, 1,
    // 5).
    turned.pose = util::SE3(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0, 0, 0, 1));
    turned.pointCloud = withColors;

    // A cloud that exists but holds no points, and below it a key frame whose cloud pointer stays
    // null: two different ways to add no rows, and the writers have to cope with both.
    map->addKeyFrame(7).pointCloud = std::make_shared<util::PointCloud>();
    map->addKeyFrame(8);
    return map;
}

using Writer = std::function<bool(const Map &, bool, std::ostream &)>;

// Runs one writer into memory and returns its text. A false result is recorded as a failure
// without stopping, so the caller's comparison still shows what was written.
std::string written(const Writer &writer, const Map &map, bool sparse) {
    std::ostringstream out;
    EXPECT_TRUE(writer(map, sparse, out));
    return out.str();
}

// The PCD header parts that do not depend on the mode. The FIELDS to WIDTH lines go between these
// two strings and the POINTS line follows the second, because that order is part of the header.
const std::string PCD_HEADER_START = "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\n";
const std::string PCD_VIEW = "HEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n";

TEST(MapExport, GoldenTexts) {
    const auto map = exportMap();
    struct Case {
        std::string name;
        Writer writer;
        bool sparse;
        std::string expected;
    };
    // Cloud rows in PLY and PCD use four decimals, while map-point rows use six significant
    // digits. In CSV the normals of key frame 2 fix the columns, so key frame 5 gets zero normals
    // and loses its colours. PCD stores the bits of 0xRRGGBB as a float: (255, 0, 0) is 16711680,
    // which times 2^-149 reads as 2.3418e-38, and (10, 20, 30) is 660510, which reads as
    // 9.2557e-40.
    const std::vector<Case> cases = {
        {"CSV, cloud mode: the first cloud decides the columns", slam::writeMapCsv, false,
            "x,y,z,nx,ny,nz\n"
            "11,2,3,0,0,1\n"
            "10.5,-0.25,4,1,0,0\n"
            "0,2,3,0,0,0\n"
            "1,1,5,0,0,0\n"},
        {"CSV, map points", slam::writeMapCsv, true,
            "x,y,z\n"
            "1.23457e+06,1e-05,-0.25\n"
            "100,200,300\n"
            "1.5,-2,0.000123457\n"},
        {"PLY, cloud mode: any cloud adds colours and normals", slam::writeMapPly, false,
            "ply\nformat ascii 1.0\nelement vertex 4\n"
            "property float x\nproperty float y\nproperty float z\n"
            "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n"
            "property float nx\nproperty float ny\nproperty float nz\n"
            "end_header\n"
            "11.0000 2.0000 3.0000 0 0 0 0.0000 0.0000 1.0000 \n"
            "10.5000 -0.2500 4.0000 0 0 0 1.0000 0.0000 0.0000 \n"
            "0.0000 2.0000 3.0000 255 0 0 0.0000 0.0000 0.0000 \n"
            "1.0000 1.0000 5.0000 10 20 30 0.0000 0.0000 0.0000 \n"},
        {"PLY, map points", slam::writeMapPly, true,
            "ply\nformat ascii 1.0\nelement vertex 3\n"
            "property float x\nproperty float y\nproperty float z\n"
            "end_header\n"
            "1.23457e+06 1e-05 -0.25\n"
            "100 200 300\n"
            "1.5 -2 0.000123457\n"},
        {"PCD, cloud mode: colours packed into a float", slam::writeMapPcd, false,
            PCD_HEADER_START + "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH 4\n" + PCD_VIEW
                + "POINTS 4\nDATA ascii\n"
                  "11.0000 2.0000 3.0000 0.000000000000000000e+00\n"
                  "10.5000 -0.2500 4.0000 0.000000000000000000e+00\n"
                  "0.0000 2.0000 3.0000 2.341805152028775895e-38\n"
                  "1.0000 1.0000 5.0000 9.255716486711849235e-40\n"},
        {"PCD, map points", slam::writeMapPcd, true,
            PCD_HEADER_START + "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 3\n" + PCD_VIEW
                + "POINTS 3\nDATA ascii\n"
                  "1.23457e+06 1e-05 -0.25\n"
                  "100 200 300\n"
                  "1.5 -2 0.000123457\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.writer, *map, c.sparse), c.expected);
    }
}

TEST(MapExport, CloudModeNeedsACloudWithPoints) {
    auto map = exportMap();
    // Takes away the two clouds that have points. What is left is one empty cloud and one null
    // pointer, neither of which may count as a reason to write clouds.
    for (int id : {2, 5}) map->getKeyFrame(id, false).pointCloud.reset();
    // Key frame 7's cloud is empty: the map points are written.
    EXPECT_EQ(written(slam::writeMapCsv, *map, false), written(slam::writeMapCsv, *map, true));
    // The PLY writer must fall back in the same way: the vertex count is that of the three map
    // points, and the row has the map-point number format instead of four decimals.
    const std::string ply = written(slam::writeMapPly, *map, false);
    EXPECT_NE(ply.find("element vertex 3\n"), std::string::npos);
    EXPECT_NE(ply.find("\n1.5 -2 0.000123457\n"), std::string::npos);

    // A later cloud's colours do not add CSV columns.
    auto coloured = std::make_shared<util::PointCloud>();
    // Key frame 8 has the colours, but key frame 2 comes first in id order and its new cloud is
    // plain, so the CSV keeps three columns. The poses still apply: (0, 0, 2) moves to (10, 0, 2),
    // and (0, 0, 1) stays.
    coloured->positions = {{0, 0, 1}};
    coloured->colors.pushRgb(1, 2, 3);
    map->getKeyFrame(8, false).pointCloud = coloured;
    auto plain = std::make_shared<util::PointCloud>();
    plain->positions = {{0, 0, 2}};
    map->getKeyFrame(2, false).pointCloud = plain;
    EXPECT_EQ(written(slam::writeMapCsv, *map, false), "x,y,z\n10,0,2\n0,0,1\n");

    // A map without anything in it still gives a valid CSV with its header line.
    EXPECT_EQ(written(slam::writeMapCsv, *Map::create(), false), "x,y,z\n");
}

TEST(MapExport, WritersReportAFailedStream) {
    const auto map = exportMap();
    for (const Writer &writer : {Writer(slam::writeMapCsv), Writer(slam::writeMapPly), Writer(slam::writeMapPcd)}) {
        for (bool sparse : {false, true}) {
            std::ostringstream out;
            // With badbit set beforehand no insertion reaches the buffer, so a writer can return
            // false only by looking at the state of the stream. Both modes are tried because they
            // write their rows differently.
            out.setstate(std::ios::badbit);
            EXPECT_FALSE(writer(*map, sparse, out));
        }
    }
}

// Reads in binary mode so that the bytes are compared as they are on disk. A file that cannot be
// opened gives an empty string, which then fails the comparison with an expected non-empty text.
std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MapExport, TheFileNameChoosesTheFormat) {
    const auto map = exportMap();
    // The expected texts come from the writers themselves, whose output the golden test pins. What
    // is tested here is therefore only which writer, and which mode, a file name selects.
    std::ostringstream csvCloud, csvSparse, plyCloud, plySparse, pcdCloud, pcdSparse;
    slam::writeMapCsv(*map, false, csvCloud);
    slam::writeMapCsv(*map, true, csvSparse);
    slam::writeMapPly(*map, false, plyCloud);
    slam::writeMapPly(*map, true, plySparse);
    slam::writeMapPcd(*map, false, pcdCloud);
    slam::writeMapPcd(*map, true, pcdSparse);
    struct Case {
        std::string name;
        std::string expected;  // text, or empty for a binary map with clouds
    };
    // Only the last extension decides, and "sparse" counts only directly before it:
    // a.sparse.csv.csv is written in cloud mode. An unknown or absent extension gives the binary
    // format, and there "sparse" does not drop the clouds.
    const std::vector<Case> cases = {
        {"out.csv", csvCloud.str()},
        {"out.ply", plyCloud.str()},
        {"out.pcd", pcdCloud.str()},
        {"out.sparse.csv", csvSparse.str()},
        {"out.sparse.ply", plySparse.str()},
        {"out.sparse.pcd", pcdSparse.str()},
        {"a.csv.csv", csvCloud.str()},
        {"a.sparse.csv.csv", csvCloud.str()},
        {"out.bin", ""},
        {"out", ""},
        {"out.csv.txt", ""},
        {"a.csv.bin", ""},
        {"m.sparse.bin", ""},
    };
    const std::string folder = velmora_test::scratchFolder();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/" + c.name;
        slam::saveMap(*map, path);
        if (!c.expected.empty()) {
            EXPECT_EQ(readText(path), c.expected);
        } else {
            // A binary map has no text to compare, so it is loaded back. The two colours of key
            // frame 5 show that its cloud was saved along with the map points.
            auto loaded = Map::create();
            slam::loadMap(*loaded, path);
            EXPECT_EQ(loaded->mapPointCount(), 3u);
            ASSERT_TRUE(loaded->getKeyFrame(5, false).pointCloud);
            EXPECT_EQ(loaded->getKeyFrame(5, false).pointCloud->colors.size(), 2u);
        }
    }

    // "._": a PCD text beside a binary map without clouds.
    slam::saveMap(*map, folder + "/both._");
    // The "._" ending is replaced, once by .pcd and once by .bin. The text half carries the
    // clouds, the binary half leaves them out, and no file with the literal name may remain.
    EXPECT_EQ(readText(folder + "/both.pcd"), pcdCloud.str());
    auto loaded = Map::create();
    slam::loadMap(*loaded, folder + "/both.bin");
    EXPECT_EQ(loaded->mapPointCount(), 3u);
    EXPECT_EQ(loaded->getKeyFrame(5, false).pointCloud, nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder + "/both._"));

    // A file is replaced, not appended to.
    slam::saveMap(*map, folder + "/out.csv");
    // The loop above already wrote out.csv, so appending would leave the text in the file twice.
    EXPECT_EQ(readText(folder + "/out.csv"), csvCloud.str());
}

TEST(MapExport, SaveFailuresAreExceptions) {
    const auto map = exportMap();
    const std::string folder = velmora_test::scratchFolder();
    const std::string missing = folder + "/no/such/folder/";
    struct Case {
        std::string path;
        std::string message;
    };
    // A directory under the name of the binary half makes opening that file for writing fail
    // whatever permissions the test runs with.
    std::filesystem::create_directory(folder + "/taken.bin");
    // A file that cannot be opened is named in the message; for "m._" that is m.pcd, so the text
    // half is opened first. /dev/full is a Linux device that opens normally and then refuses the
    // data, which reaches the error after opening.
    const std::vector<Case> cases = {
        {missing + "m.csv", "failed to open " + missing + "m.csv for writing"},
        {missing + "m.sparse.ply", "failed to open " + missing + "m.sparse.ply for writing"},
        {missing + "m.bin", "failed to open " + missing + "m.bin for writing"},
        {missing + "m._", "failed to open " + missing + "m.pcd for writing"},
        // The text half is written; the binary half cannot be opened.
        {folder + "/taken._", "failed to write map"},
        {"/dev/full", "failed to write map"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        try {
            slam::saveMap(*map, c.path);
            // Reached only when saveMap returned normally, which is a failure for each of these
            // paths.
            ADD_FAILURE() << "saved";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // The two halves are not written as one unit: the PCD file stays on disk although the call
    // ended in an exception.
    EXPECT_TRUE(std::filesystem::exists(folder + "/taken.pcd"));
}

TEST(MapExportDeathTest, InternalMisuseIsFatal) {
    const auto map = exportMap();
    // The statement runs in a child process, so ending that process does not end the test run. The
    // anchors ^ and $ require the message to be all that appears on the error output.
    EXPECT_DEATH(slam::saveMap(*map, ""), "^Velmora ERROR: x:811\n$");
    const std::string folder = velmora_test::scratchFolder();
    EXPECT_DEATH(slam::saveMapAsText(*map, folder + "/m.txt", 3, false), "^Velmora ERROR: Unkown text format!\n$");
}

std::vector<nlohmann::json> trajectoryLines(const std::string &path) {
    std::vector<nlohmann::json> lines;
    std::istringstream text(readText(path));
    // Each line has to be a complete JSON document, since parse throws on anything else and the
    // test then fails. The order of the lines is kept for the comparison with the key frames.
    for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

Eigen::Matrix4d randomRigid(std::uint32_t seed) {
    std::mt19937 random(seed);
    // Scales a 32-bit draw to the range from -1 up to but not including 1; a draw of 2147483648
    // gives 0. The order in which the arguments below are evaluated is unspecified, so compilers
    // may build different matrices from one seed. Any rigid transform serves, as the expected
    // poses use the same matrix.
    const auto uniform = [&random]() { return random() / 4294967296.0 * 2.0 - 1.0; };
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(3.0 * uniform(), Eigen::Vector3d(uniform(), uniform(), uniform()).normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(uniform(), uniform(), uniform());
    return m;
}

TEST(KeyFrameTrajectory, PosesAreTheOutputFrameInTheMap) {
    const auto map = velmora_test::makeRandomSlamMap(21);
    const std::string folder = velmora_test::scratchFolder();
    const std::string path = folder + "/trajectory.jsonl";
    for (bool identity : {true, false}) {
        SCOPED_TRACE(identity ? "identity transforms" : "random transforms");
        const Eigen::Matrix4d imuToOutput = identity ? Eigen::Matrix4d::Identity() : randomRigid(1);
        const Eigen::Matrix4d imuToCamera = identity ? Eigen::Matrix4d::Identity() : randomRigid(2);
        ASSERT_TRUE(slam::saveKeyFrameTrajectory(*map, imuToOutput, imuToCamera, path));
        const std::vector<nlohmann::json> lines = trajectoryLines(path);
        ASSERT_EQ(lines.size(), map->keyFrameCount());
        // Lines and key frames are walked in step, which requires the file to follow the map's id
        // order. The size check above keeps this iterator from running past the end.
        auto keyFrame = map->keyFrames().begin();
        for (const nlohmann::json &line : lines) {
            const slam::KeyFrame &k = keyFrame->second;
            EXPECT_EQ(line["id"], k.id);
            EXPECT_EQ(line["time"], k.time);
            // Output -> IMU -> camera (key frame) -> map, as matrices.
            const Eigen::Matrix4d expected = velmora_test::toIsometry(k.pose).matrix() * imuToCamera * imuToOutput.inverse();
            const Eigen::Vector3d position(line["position"]["x"], line["position"]["y"], line["position"]["z"]);
            // Eigen's constructor takes w first, although coeffs() returns x, y, z, w.
            const Eigen::Quaterniond orientation(
                line["orientation"]["w"], line["orientation"]["x"], line["orientation"]["y"], line["orientation"]["z"]);
            EXPECT_LT((position - expected.topRightCorner<3, 1>()).norm(), 1e-12);
            // Rotation matrices are compared because q and -q describe the same rotation, so
            // comparing the coefficients could fail on a sign alone.
            EXPECT_LT((orientation.toRotationMatrix() - expected.topLeftCorner<3, 3>()).norm(), 1e-12);
            // With identity transforms the pose has to survive exactly, bit for bit, through the
            // composition and through the JSON text, hence no tolerance.
            if (identity) {
                EXPECT_EQ(position, k.pose.t);
                EXPECT_EQ(orientation.coeffs(), k.pose.q.coeffs());
            }
            ++keyFrame;
        }
    }
}

TEST(KeyFrameTrajectory, LinesListLoopClosuresWithTheirColours) {
    auto map = Map::create();
    map->addKeyFrame(1).time = 0.5;
    map->addKeyFrame(2).time = 1.0;
    slam::KeyFrame &third = map->addKeyFrame(3);
    third.time = 1.5;
    third.pose.t = Eigen::Vector3d(1, 0, 0);
    // The weight blends from red to green: 0 gives #ff0000, 1 gives #00ff00, and 0.5 gives 127.5
    // per channel, cut to 127, so #7f7f00. Link 3-2 is added before 3-1, but the line lists the
    // ids in ascending order.
    map->addLoopClosureLink(3, 2).weight = 0.5;
    map->addLoopClosureLink(3, 1).weight = 0.0;
    map->addLoopClosureLink(2, 1).weight = 1.0;
    const std::string folder = velmora_test::scratchFolder();
    const std::string path = folder + "/trajectory.jsonl";
    ASSERT_TRUE(slam::saveKeyFrameTrajectory(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), path));
    // A link appears only on the line of its first key frame, and key frame 1, which starts none,
    // has no loop-closure fields at all instead of empty arrays.
    EXPECT_EQ(readText(path),
        R"({"id":1,"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":0.0,"y":0.0,"z":0.0},"time":0.5})"
        "\n"
        R"({"id":2,"loopClosureIds":[1],"loopClosureLinkColors":["#00ff00"],"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":0.0,"y":0.0,"z":0.0},"time":1.0})"
        "\n"
        R"({"id":3,"loopClosureIds":[1,2],"loopClosureLinkColors":["#ff0000","#7f7f00"],"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":0.0,"z":0.0},"time":1.5})"
        "\n");
}

TEST(KeyFrameTrajectory, AFileThatCannotBeOpenedIsReported) {
    const auto map = velmora_test::makeRandomSlamMap(3);
    // Starts as true so that the false expected below can only come from the call.
    bool saved = true;
    const auto output = velmora_test::captureOutput([&] {
        saved = slam::saveKeyFrameTrajectory(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), "/no/such/folder/t.jsonl");
    });
    EXPECT_FALSE(saved);
    // Unlike saveMap, which throws, this function reports an unopenable file through its return
    // value and one warning.
    EXPECT_EQ(output.err, "Velmora WARN: failed to open /no/such/folder/t.jsonl for writing; the key-frame trajectory is not saved\n");
}

TEST(MapExport, HexColor) {
    EXPECT_EQ(slam::hexColor(0, 255, 0), "#00ff00");
    EXPECT_EQ(slam::hexColor(255, 0, 0), "#ff0000");
    EXPECT_EQ(slam::hexColor(127, 127, 0), "#7f7f00");
    // Channels below 16 need a leading zero, as in 1 giving 01, and the digits are lower case: 171
    // gives ab.
    EXPECT_EQ(slam::hexColor(1, 2, 171), "#0102ab");
}

} // namespace

} // namespace test_map_export
