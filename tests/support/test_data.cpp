#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velmora_test {

namespace {

// Removes this process's scratch root when the test program ends normally.
// A forked death-test child shares the object but not the ownership: only
// the process that made the root removes it.
class ScratchRoot {
public:
    ScratchRoot()
        : owner_(::getpid()),
          path_(fs::temp_directory_path() / ("velmora-test-" + std::to_string(owner_))) {}
    ~ScratchRoot() {
        if (::getpid() != owner_) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path &path() const { return path_; }

private:
    pid_t owner_;
    fs::path path_;
};

} // namespace

std::string scratchFolder() {
    static const ScratchRoot root;
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    fs::path dir = root.path() / name;
    fs::create_directories(dir);
    return dir.string();
}

bool testDataRequired() {
    const char *value = std::getenv("VELMORA_REQUIRE_DATA");
    return value && std::strcmp(value, "1") == 0;
}

} // namespace velmora_test
