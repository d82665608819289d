#include "support/data_paths.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace velmora_test {

std::string eurocDataPath() {
    const fs::path clip = fs::path(VELMORA_SOURCE_DIR) / ".." / "shared" / "data" / "euroc-v1-01-start" / "mav0";
    std::error_code error;
    if (!fs::is_directory(clip / "cam0" / "data", error)) return "";
    return fs::weakly_canonical(clip, error).string();
}

} // namespace velmora_test
