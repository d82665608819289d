// Arbitrary bytes as a lidar sweep file: the first byte picks the lidar model
// (any value; only 0 to 4 exist), the rest are the file's records. Models that
// do not exist and rings beyond the sensor are RecordingFormatErrors; any
// crash, sanitizer report or broken invariant of the sweep is a finding.

#include "replay/lidar_records.hpp"
#include "replay/recording_json.hpp"

#include <cmath>
#include <cstdint>

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr std::size_t kRecordSizes[] = {19, 48, 48, 32, 23};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    util::LidarSample sample;
    sample.kind = static_cast<std::int8_t>(data[0]);
    sample.time = 12.5;
    try {
        readLidarRecords(data + 1, size - 1, -0.5, sample);
    } catch (const RecordingFormatError &) {
        return 0;
    }
    check(sample.kind >= 0 && sample.kind <= 4);
    const std::size_t records = (size - 1) / kRecordSizes[sample.kind];
    // Skipped records give fewer points; only the ring filling adds more, at
    // most 31 placeholders before each record.
    check(sample.points.size() <= records * (sample.kind == 2 ? 32 : 1));
    for (const util::LidarPoint &p : sample.points) {
        check(p.valid == 0 || p.valid == 1);
        if (!std::isnan(p.time) && !std::isnan(sample.endTime)) check(p.time <= sample.endTime);
    }
    return 0;
}
