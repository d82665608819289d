/*
 * Checks the path and file helpers against a real file system: creating folders, telling files
 * from folders, reading files, joining and stripping paths, and searching parent folders for a
 * file. Tests that touch the disk share a fixture that enters a new temporary folder and
 * afterwards returns and deletes it, so relative paths resolve there. The join and strip tests
 * work on strings alone and need no fixture. Together they pin '/' as the one separator and the
 * empty string as the answer for "nothing found".
 */
#include "core/util/file_utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace test_file_utils {

namespace {

// Each test works in a fresh temporary folder, which is also the working
// directory while the test runs (relative paths are part of the behaviour).
class FileUtils : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string that ends in
        // them; root_ is set only once the final name is known.
        std::string pattern = testing::TempDir() + "velmora_file_utils_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
        previousDirectory_ = cwd;
        ASSERT_EQ(::chdir(root_.c_str()), 0);
    }

    void TearDown() override {
        // The process leaves the folder before deleting it, and a failed chdir stops the function
        // before the removal.
        ASSERT_EQ(::chdir(previousDirectory_.c_str()), 0);
        std::error_code error;
        std::filesystem::remove_all(root_, error);
        EXPECT_FALSE(error) << error.message();
    }

    static void write(const std::string &path, const std::string &content) {
        // Binary mode stores the bytes unchanged, and the stream closes on return, so a test can
        // read the file at once.
        std::ofstream out(path, std::ios::binary);
        out << content;
    }

    std::string root_;
    std::string previousDirectory_;
};

TEST_F(FileUtils, CreateDirectoriesMakesMissingParents) {
    ASSERT_TRUE(util::createDirectories("out"));
    EXPECT_TRUE(util::createDirectories("out/a/b"));
    EXPECT_TRUE(util::isDirectory("out/a"));
    EXPECT_TRUE(util::isDirectory("out/a/b"));
    EXPECT_TRUE(util::createDirectories("out/a/b")); // exists already
    EXPECT_TRUE(util::createDirectories(root_ + "/abs/x/y"));
    EXPECT_TRUE(util::isDirectory(root_ + "/abs/x/y"));
}

TEST_F(FileUtils, CreateDirectoriesWithTrailingSeparatorReportsSuccess) {
    // With the last '/' as separator, "deep/er" is already the whole parent and the name after it
    // is empty. Finding the folder in place must still count as success.
    EXPECT_TRUE(util::createDirectories("deep/er/"));
    EXPECT_TRUE(util::isDirectory("deep/er"));
}

TEST_F(FileUtils, CreateDirectoriesRefusesWhatItCannotCreate) {
    write("file", "x");
    // A plain file blocks creation both as the target and as a parent; an existing path is a
    // success only when it is a folder.
    EXPECT_FALSE(util::createDirectories("file"));
    EXPECT_FALSE(util::createDirectories("file/sub"));
    EXPECT_FALSE(util::createDirectories(""));
}

TEST_F(FileUtils, CreateDirectoriesTakesLastSlashAsParentSeparator) {
    // 'a' is the parent (the last '/'). On Linux a backslash is an ordinary
    // character, so the second step creates one folder named 'b\c' in 'a'.
    EXPECT_TRUE(util::createDirectories("a/b\\c"));
    EXPECT_TRUE(util::isDirectory("a"));
    EXPECT_TRUE(util::isDirectory("a/b\\c"));
    EXPECT_FALSE(util::isDirectory("a/b"));
    // Without a '/' there is no parent to create, so this makes a single folder whose name
    // contains the backslash.
    EXPECT_TRUE(util::createDirectories("x\\y"));
    EXPECT_FALSE(util::isDirectory("x"));
}

TEST_F(FileUtils, IsDirectoryAndFileExistsTellKindsApart) {
    write("f.txt", "x");
    ASSERT_TRUE(util::createDirectories("d"));
    EXPECT_TRUE(util::isDirectory("d"));
    EXPECT_FALSE(util::isDirectory("f.txt"));
    EXPECT_FALSE(util::isDirectory("missing"));
    EXPECT_TRUE(util::fileExists("f.txt"));
    EXPECT_FALSE(util::fileExists("d"));
    EXPECT_FALSE(util::fileExists("missing"));
    EXPECT_FALSE(util::fileExists(""));
}

TEST_F(FileUtils, ReadFileGivesWholeContentOrNothing) {
    // The explicit length of 22 keeps the bytes after the embedded zero; building from the literal
    // alone would stop after 14 characters.
    const std::string content("line 1\r\nline 2\0binary\xff", 22);
    write("data.bin", content);
    write("empty", "");
    ASSERT_TRUE(util::createDirectories("dir"));
    EXPECT_EQ(util::readFile("data.bin"), content);
    // An empty file, a missing one and a folder all give the same empty string, so a caller who
    // must tell them apart needs fileExists or isDirectory.
    EXPECT_EQ(util::readFile("empty"), "");
    EXPECT_EQ(util::readFile("missing"), "");
    EXPECT_EQ(util::readFile("dir"), "");
}

struct PathCase {
    std::string first, second, expected;
};

class JoinPath : public testing::TestWithParam<PathCase> {};

// One trailing '/' is dropped from the first part and one is then inserted, so "data//" keeps both
// of its slashes. An empty first part gives "/x.json", an absolute path, and a backslash is not
// treated as a separator.
TEST_P(JoinPath, StripsOneSeparatorOfFirstPart) {
    EXPECT_EQ(util::joinPath(GetParam().first, GetParam().second), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(FileUtils, JoinPath,
    testing::Values(PathCase{"data/", "x.json", "data/x.json"}, PathCase{"data//", "x.json", "data//x.json"},
        PathCase{"data", "x.json", "data/x.json"}, PathCase{"", "x.json", "/x.json"},
        PathCase{"/", "x", "/x"}, PathCase{"a", "", "a/"}, PathCase{"a\\", "b", "a\\/b"}));

TEST(FileUtilsStrip, RemovesOneTrailingSlash) {
    EXPECT_EQ(util::stripTrailingSeparators("data/"), "data");
    EXPECT_EQ(util::stripTrailingSeparators("data//"), "data/");
    EXPECT_EQ(util::stripTrailingSeparators("data"), "data");
    // The root path shrinks to an empty string; joining a name to it with a '/' gives the root
    // form again.
    EXPECT_EQ(util::stripTrailingSeparators("/"), "");
    EXPECT_EQ(util::stripTrailingSeparators(""), "");
    EXPECT_EQ(util::stripTrailingSeparators("data\\"), "data\\");
}

TEST_F(FileUtils, FindFileUpwardsLooksInFoldersAbove) {
    ASSERT_TRUE(util::createDirectories("rec/day1/run"));
    write("rec/calibration.json", "{}");
    write("rec/day1/vio_config.yaml", "");
    write("top.json", "{}");

    struct Case {
        std::string path;
        // The largest number of folders to climb, not an exact count: 0 tries just the given path,
        // and 100 simply stops when the folders run out.
        std::uint64_t levels;
        std::string expected;
    };
    // Each level removes the folder nearest the file name and keeps the name. For
    // "rec/day1/run/calibration.json", level 1 tries "rec/day1/calibration.json" and level 2 finds
    // "rec/calibration.json".
    const Case cases[] = {
        {"rec/day1/vio_config.yaml", 0, "rec/day1/vio_config.yaml"}, // found in place
        {"rec/day1/calibration.json", 1, "rec/calibration.json"},
        {"rec/day1/calibration.json", 0, ""},
        {"rec/day1/run/calibration.json", 1, ""},
        {"rec/day1/run/calibration.json", 2, "rec/calibration.json"},
        {"rec/day1/top.json", 1, ""},
        {"rec/day1/top.json", 2, "top.json"}, // folders run out: relative to the working directory
        {"rec/day1/top.json", 100, "top.json"},
        {"rec/missing.json", 5, ""},
        {"file.json", 3, ""},                 // no separator
        {"top.json", 0, "top.json"},
        {root_ + "/rec/day1/calibration.json", 1, root_ + "/rec/calibration.json"},
    };
    for (const Case &c : cases) {
        // Results are compared as text: a relative input must give a relative path, and an
        // absolute input an absolute one.
        EXPECT_EQ(util::findFileUpwards(c.path, c.levels), c.expected) << c.path << " levels " << c.levels;
    }
}

} // namespace

} // namespace test_file_utils
