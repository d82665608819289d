/*
 * Finds shared test data beside the checkout and decides where generated data is kept. The shared
 * paths start from the compiled-in VELMORA_SOURCE_DIR and are returned only when the target exists
 * on disk. The cache rule reads variables through a function argument, and renderCacheFolder
 * passes std::getenv to it.
 */
#include "support/data_paths.hpp"
#include "support/render_cache.hpp"

#include <cstdlib>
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

std::string testCacheFolder(const std::function<const char *(const char *)> &environment,
    const std::string &buildTreeFolder) {
    // Only null counts as unset here: a set but empty variable picks the build tree at once, and
    // the rules below are not reached.
    if (const char *chosen = environment("VELMORA_TEST_CACHE_DIR")) {
        return *chosen != '\0' ? std::string(chosen) : buildTreeFolder;
    }
    if (environment("CCACHE_DISABLE") != nullptr) return buildTreeFolder;
    const char *xdg = environment("XDG_CACHE_HOME");
    if (xdg != nullptr && *xdg != '\0') return (fs::path(xdg) / "velmora-tests").string();
    const char *home = environment("HOME");
    // Without a home folder there is no per-user place: the build tree's.
    if (home == nullptr || *home == '\0') return buildTreeFolder;
    return (fs::path(home) / ".cache" / "velmora-tests").string();
}

std::string renderCacheFolder() {
#ifdef VELMORA_TEST_CACHE_BUILD_DIR
    // Computed on the first call and kept, so later changes to the environment do not move the
    // folder within a run.
    static const std::string folder =
        (fs::path(testCacheFolder([](const char *name) { return std::getenv(name); }, VELMORA_TEST_CACHE_BUILD_DIR)) /
            "render-cache")
            .string();
    return folder;
#else
    return "";
#endif
}

std::string eurocDataPath() {
    const fs::path clip = sharedData() / "euroc-v1-01-start" / "mav0";
    // With an error code, a missing folder yields false instead of an exception.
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
