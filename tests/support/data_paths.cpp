#include "support/data_paths.hpp"
#include "support/render_cache.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace velmora_test {

namespace {
fs::path sharedData() {
    return fs::path(VELMORA_SOURCE_DIR) / ".." / "shared" / "data";
}
} // namespace

std::string sourceDir() {
    return VELMORA_SOURCE_DIR;
}

std::string renderCacheFolder() {
#ifdef VELMORA_RENDER_CACHE_DIR
    return VELMORA_RENDER_CACHE_DIR;
#else
    return "";
#endif
}

std::string eurocDataPath() {
    const fs::path clip = sharedData() / "euroc-v1-01-start" / "mav0";
    std::error_code error;
    if (!fs::is_directory(clip / "cam0" / "data", error)) return "";
    return fs::weakly_canonical(clip, error).string();
}

std::string orbPatternPath() {
    const fs::path table = sharedData() / "orb-pattern-31" / "pairs.csv";
    std::error_code error;
    if (!fs::is_regular_file(table, error)) return "";
    return fs::weakly_canonical(table, error).string();
}

} // namespace velmora_test
