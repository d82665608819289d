// The AprilTag marker file: accepted definitions, the rigidity test of
// "tagToWorld", and every fault of the file as an exception naming it.

#include "slam/april_tag/april_tag_file.hpp"

#include "support/test_data.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <Eigen/Geometry>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_april_tag_file {

namespace {

// JSON text rather than a matrix, because it is pasted into marker documents as it stands. The
// rows are written outermost, so a translation would sit in the fourth entry of the first three
// rows.
const std::string IDENTITY = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// Both id and matrix go into the text unquoted, so a case can pass any JSON value, such as 7.9, a
// quoted string or an object. A non-empty extra must begin with its own comma, since it follows
// the matrix directly.
std::string marker(const std::string &id, const std::string &matrix = IDENTITY, const std::string &extra = "") {
    return R"({"id":)" + id + R"(,"size":0.16,"family":"tag36h11","tagToWorld":)" + matrix + extra + "}";
}

class MarkerFile : public ::testing::Test {
protected:
    MarkerFile() : folder(velmora_test::scratchFolder()), path(folder + "/tags.json") {}

    std::vector<slam::AprilTagDefinition> read(const std::string &text) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the reader opens it. Opening also truncates, so a test may call this
        // repeatedly and each text replaces the last.
        std::ofstream(path) << text;
        return slam::readAprilTagFile(path);
    }

    // Must stay declared above path: members are initialised in declaration order, and path is
    // built from folder.
    std::string folder;
    std::string path;
};

TEST_F(MarkerFile, AcceptedDefinitions) {
    const auto single = read("[" + marker("3") + "]");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].id, 3);
    // The float literal matters, as the double 0.16 is a slightly different value and this
    // comparison is exact.
    EXPECT_EQ(single[0].size, 0.16f);
    EXPECT_EQ(single[0].family, "tag36h11");
    EXPECT_EQ(single[0].tagToWorld.t, Eigen::Vector3d::Zero());
    EXPECT_EQ(single[0].tagToWorld.q.coeffs(), Eigen::Quaterniond::Identity().coeffs());

    // An array without markers is a valid file that gives an empty list, unlike a file with no
    // text, which is refused below.
    EXPECT_TRUE(read("[]").empty());

    // A quarter turn about z, moved far away; file order kept; other members
    // ignored; ids and sizes from fractions and booleans.
    const std::string turned = "[[0,-1,0,100],[1,0,0,-2.5],[0,0,1,1e6],[0,0,0,1]]";
    const auto several = read("[" + marker("7.9", turned, R"(,"note":"wall")") + "," + marker("-7.9") + ","
        + R"({"id":true,"size":true,"family":"tagStandard41h12","tagToWorld":)" + IDENTITY + "}," + R"({"id":2,"size":3,"family":"x","tagToWorld":)" + IDENTITY + "}]");
    ASSERT_EQ(several.size(), 4u);
    EXPECT_EQ(several[0].id, 7);
    EXPECT_EQ(several[0].tagToWorld.t, Eigen::Vector3d(100, -2.5, 1e6));
    // isApprox compares coefficients, so the sign of the quaternion counts too: q and -q are the
    // same rotation but would not match here.
    EXPECT_TRUE(several[0].tagToWorld.q.isApprox(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())), 1e-15));
    // Fractions are cut towards zero: 7.9 gives 7 and -7.9 gives -7, where rounding down would
    // give -8.
    EXPECT_EQ(several[1].id, -7);
    EXPECT_EQ(several[2].id, 1);
    EXPECT_EQ(several[2].size, 1.0f);
    EXPECT_EQ(several[2].family, "tagStandard41h12");
    EXPECT_EQ(several[3].size, 3.0f);

    // Orthonormal to within 1e-5.
    const auto nearly = read("[" + marker("4", "[[1.00001,0,0,0],[0,0.99999,0,0],[0,0,1,0],[0,0,0,1]]") + "]");
    ASSERT_EQ(nearly.size(), 1u);
    // The first two columns have squared lengths of about 1.00002 and 0.99998, which the rigidity
    // test still accepts. The diagonal sums to 3, so w is sqrt(3 + 1) / 2 = 1 and the result has
    // unit length up to rounding.
    EXPECT_NEAR(nearly[0].tagToWorld.q.norm(), 1.0, 1e-15);
}

TEST_F(MarkerFile, FaultsAreExceptionsNamingTheFile) {
    // std::out_of_range derives from std::logic_error, not std::runtime_error, so callers need to
    // catch both. A missing id, size or family gives the former, a missing tagToWorld the latter.
    enum Kind { RUNTIME, OUT_OF_RANGE };
    struct Case {
        std::string name;
        std::string text;
        Kind kind;
        // A fragment to be found anywhere in the message, not the whole of it.
        std::string message;
    };
    // Matched character for character, the repeated word included.
    const std::string invalid = "AprilTag with id=3 has invalid invalid tagToWorld transformation matrix!";
    // Some cases isolate one check. The reflection has orthonormal columns and fails only by its
    // determinant of -1. Id 5.5 is cut to 5 and so collides with the marker before it. 3000000000
    // exceeds the int32 maximum of 2147483647, while 1e400 already fails in the parser and is
    // reported as a bad document, not a bad id.
    const std::vector<Case> cases = {
        {"a reflection", "[" + marker("3", "[[1,0,0,0],[0,1,0,0],[0,0,-1,0],[0,0,0,1]]") + "]", RUNTIME, invalid},
        {"a scaled rotation", "[" + marker("3", "[[1.01,0,0,0],[0,1.01,0,0],[0,0,1.01,0],[0,0,0,1]]") + "]", RUNTIME, invalid},
        {"a sheared rotation", "[" + marker("3", "[[1,0.01,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]", RUNTIME, invalid},
        {"a last row of 0, 0, 0, 0.999", "[" + marker("3", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,0.999]]") + "]", RUNTIME, invalid},
        {"a last row starting 0.001", "[" + marker("3", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0.001,0,0,1]]") + "]", RUNTIME, invalid},
        {"a repeated id", "[" + marker("5") + "," + marker("5.5") + "]", RUNTIME, "AprilTag with id=5 is defined multiple times in "},
        // The repetition is found after the matrix is read, before it is checked.
        {"a repeated id with a bad matrix", "[" + marker("5") + "," + marker("5", "[[2,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
            RUNTIME, "AprilTag with id=5 is defined multiple times in "},
        {"a repeated id without a matrix", "[" + marker("5") + R"(,{"id":5,"size":1,"family":"f"}])", RUNTIME,
            "Json has no key: tagToWorld"},
        {"three rows", "[" + marker("3", "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]") + "]", RUNTIME, "(x:792)"},
        {"a row of three", "[" + marker("3", "[[1,0,0,0],[0,1,0],[0,0,1,0],[0,0,0,1]]") + "]", RUNTIME, "(x:797)"},
        {"rows that are not arrays", "[" + marker("3", "[1,2,3,4]") + "]", RUNTIME, "(x:797)"},
        {"an object of four members", "[" + marker("3", R"({"a":1,"b":2,"c":3,"d":4})") + "]", RUNTIME, "(x:792)"},
        {"a boolean entry", "[" + marker("3", "[[true,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]", RUNTIME,
            "\"tagToWorld\" must be an array of 4 rows of 4 numbers; found true"},
        {"a text entry", "[" + marker("3", R"([["1",0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]])") + "]", RUNTIME, "found \"1\""},
        {"no tagToWorld", R"([{"id":3,"size":1,"family":"f"}])", RUNTIME, "Json has no key: tagToWorld"},
        {"no id", R"([{"size":1,"family":"f","tagToWorld":)" + IDENTITY + "}]", OUT_OF_RANGE, "Json has no key: id"},
        {"no size", R"([{"id":3,"family":"f","tagToWorld":)" + IDENTITY + "}]", OUT_OF_RANGE, "Json has no key: size"},
        {"no family", R"([{"id":3,"size":1,"tagToWorld":)" + IDENTITY + "}]", OUT_OF_RANGE, "Json has no key: family"},
        {"an id that is text", "[" + marker("\"3\"") + "]", RUNTIME, "\"id\" must be an integer"},
        {"an id beyond int32", "[" + marker("3000000000") + "]", RUNTIME, "\"id\" must be an integer"},
        {"an id far beyond int32", "[" + marker("-1e300") + "]", RUNTIME, "\"id\" must be an integer"},
        {"a size that is text", R"([{"id":3,"size":"big","family":"f","tagToWorld":)" + IDENTITY + "}]", RUNTIME,
            "AprilTag with id=3: \"size\" must be a number"},
        {"a family that is a number", R"([{"id":3,"size":1,"family":36,"tagToWorld":)" + IDENTITY + "}]", RUNTIME,
            "AprilTag with id=3: \"family\" must be a string"},
        {"an element that is not an object", "[3]", RUNTIME, "every marker must be a JSON object"},
        {"an object at the top", marker("3"), RUNTIME, "the markers must be a JSON array"},
        {"text that is not JSON", "[" + marker("3"), RUNTIME, "not a valid JSON document"},
        {"a number too large for a double", "[" + marker("1e400") + "]", RUNTIME, "not a valid JSON document"},
        {"a long wrong value", "[" + marker(R"([[")" + std::string(200, 'a') + R"(",0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]])") + "]",
            RUNTIME, "aaa..."},
        {"a comment", "// tags\n[]", RUNTIME, "not a valid JSON document"},
        {"an empty file", "", RUNTIME, "not a valid JSON document"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        bool outOfRange = false;
        try {
            read(c.text);
            ADD_FAILURE() << "accepted";
            // Without an exception there is no message to check, so the loop goes on to the next
            // case.
            continue;
        } catch (const std::out_of_range &error) {
            outOfRange = true;
            message = error.what();
        } catch (const std::runtime_error &error) {
            message = error.what();
        }
        // Any exception outside the two caught types would leave the loop and end the test, with
        // the remaining cases not run.
        EXPECT_EQ(outOfRange, c.kind == OUT_OF_RANGE);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // Required of every case, including faults found by the JSON parser or in a single key.
        EXPECT_NE(message.find(path), std::string::npos) << message;
    }
}

TEST_F(MarkerFile, FilesThatCannotBeOpened) {
    // The second entry is the directory itself. On Linux, opening a directory for reading can
    // succeed at system level, yet it must be reported just like a missing file.
    for (const std::string &missing : {folder + "/missing.json", folder}) {
        try {
            slam::readAprilTagFile(missing);
            ADD_FAILURE() << missing;
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), "Cannot open file: " + missing);
        }
    }
}

TEST(ReadJsonMatrix4, RowsIntoRows) {
    const nlohmann::json object = nlohmann::json::parse(R"({"m":[[1,2,3,4],[5,6,7,8],[9,10,11,12],[13,14,15,16.5]]})");
    Eigen::Matrix4d expected;
    // Eigen's comma initialiser fills row by row whatever the storage order. As all sixteen values
    // differ, a transposed read would show: entry (0,1) must be 2, not 5.
    expected << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16.5;
    EXPECT_EQ(slam::readJsonMatrix4(object, "m"), expected);
    // An array and a bare number have no keys at all, and must give the same error as an object
    // lacking the key, not a type error from the JSON library.
    for (const char *text : {R"({"n":[]})", "[1,2]", "3"}) {
        try {
            slam::readJsonMatrix4(nlohmann::json::parse(text), "m");
            ADD_FAILURE() << text;
        } catch (const std::runtime_error &error) {
            // Compared whole: called directly, the function has only the JSON value and the key,
            // so no file path appears in the message.
            EXPECT_EQ(std::string(error.what()), "Json has no key: m");
        }
    }
}

} // namespace

} // namespace test_april_tag_file
