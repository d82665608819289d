// Arbitrary bytes as an AprilTag marker file. The reader must refuse the
// file with std::runtime_error or std::out_of_range, or return definitions
// with distinct ids, rigid unit-quaternion transforms and the families given.
// Any crash, sanitizer report, other exception or broken promise is a
// finding.

#include "slam/april_tag/april_tag_file.hpp"

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// One scratch file per fuzzing process: the reader takes a path.
const std::string &scratchPath() {
    static const std::string path = "/tmp/velmora-fuzz-april-tag-" + std::to_string(getpid()) + ".json";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string &path = scratchPath();
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    try {
        std::set<int> ids;
        for (const slam::AprilTagDefinition &definition : slam::readAprilTagFile(path)) {
            check(ids.insert(definition.id).second);
            check(definition.tagToWorld.t.allFinite());
            check(std::abs(definition.tagToWorld.q.norm() - 1.0) < 1e-9);
        }
    } catch (const std::out_of_range &) {
        // A missing member.
    } catch (const std::runtime_error &) {
        // Refused files.
    }
    std::remove(path.c_str());
    return 0;
}
