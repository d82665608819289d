#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velmora_test {

std::string scratchFolder() {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    fs::path dir = fs::temp_directory_path() / ("velmora-test-" + std::to_string(::getpid())) / name;
    fs::create_directories(dir);
    return dir.string();
}

bool testDataRequired() {
    const char *value = std::getenv("VELMORA_REQUIRE_DATA");
    return value && std::strcmp(value, "1") == 0;
}

} // namespace velmora_test
