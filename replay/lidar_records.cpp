/*
 * Turns the raw bytes of one lidar sweep into points with times. The model first fixes the record
 * size, then each whole record is decoded by that model's layout and appended through one helper
 * that also tracks the latest time. Two models need a last pass over all points, because their
 * time base is known only once the records have been read.
 */
#include "replay/lidar_records.hpp"

#include "core/util/lidar_model.hpp"
#include "replay/recording_files.hpp"
#include "replay/recording_json.hpp"

#include <algorithm>
#include <string>

namespace {

// Covers what the layouts share, the three coordinates at offsets 0, 4 and 8. Time, reflectivity
// and intensity differ by model, so the caller supplies them.
util::LidarPoint point(const std::uint8_t *record, double time, float reflectivity, float intensity) {
    util::LidarPoint p;
    p.x = recordField<float>(record, 0);
    p.y = recordField<float>(record, 4);
    p.z = recordField<float>(record, 8);
    p.time = time;
    p.reflectivity = reflectivity;
    p.intensity = intensity;
    p.valid = 1;
    return p;
}

constexpr int kHesaiRings = 32;

} // namespace

void readLidarRecords(const std::uint8_t *bytes, std::size_t size, double lidarTimeOffset,
    util::LidarSample &sample) {
    using util::LidarModel;
    sample.points.clear();
    sample.endTime = 0;
    std::size_t recordSize = 0;
    // Unknown models are refused here, so the division below has a nonzero size and the switch in
    // the loop needs no default.
    switch (static_cast<LidarModel>(sample.kind)) {
    case LidarModel::LIVOX_MID_70: recordSize = 19; break;
    case LidarModel::OUSTER_OS0_64: recordSize = 48; break;
    case LidarModel::HESAI_PANDAR_XT_32: recordSize = 48; break;
    case LidarModel::ROBOSENSE_M1: recordSize = 32; break;
    case LidarModel::ROBOSENSE_M1_XYZIRT: recordSize = 23; break;
    default: throw RecordingFormatError("unknown lidar model " + std::to_string(sample.kind));
    }
    // Integer division drops a partial record: 100 bytes of 48-byte records give 2, and the last 4
    // bytes are not read.
    const std::size_t count = size / recordSize;
    sample.points.reserve(count);

    int expectedRing = 0;
    // Fillers placed before the first record have no previous point and take the sweep's line
    // time.
    double previousTime = sample.time;
    double earliest = 0;
    auto add = [&sample](const util::LidarPoint &p) {
        sample.points.push_back(p);
        sample.endTime = std::max(sample.endTime, p.time);
    };

    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t *record = bytes + i * recordSize;
        switch (static_cast<LidarModel>(sample.kind)) {
        case LidarModel::LIVOX_MID_70: {
            // The record holds nanoseconds after the sweep's time: 500000000 adds 0.5 s.
            const double time = sample.time + recordField<std::uint32_t>(record, 12) / 1e9;
            add(point(record, time, recordField<std::uint8_t>(record, 16), 0.0f));
            break;
        }
        case LidarModel::OUSTER_OS0_64: {
            // This break leaves the switch only; the loop goes on with the next record.
            if (recordField<float>(record, 0) == 0 && recordField<float>(record, 4) == 0 && recordField<float>(record, 8) == 0) break;
            const double time = sample.time + recordField<std::uint32_t>(record, 20) / 1e9;
            add(point(record, time, recordField<std::uint16_t>(record, 24), recordField<float>(record, 16)));
            break;
        }
        case LidarModel::HESAI_PANDAR_XT_32: {
            const int ring = recordField<std::uint16_t>(record, 32);
            // Must come before the fill loop: expectedRing stays within 0 to 31, so a larger ring
            // would never be met and the loop would not end.
            if (ring >= kHesaiRings) {
                throw RecordingFormatError("lidar record " + std::to_string(i) + " has ring " +
                    std::to_string(ring) + ", beyond the sensor's " + std::to_string(kHesaiRings));
            }
            // Expecting 5 and reading 8 adds fillers for 5, 6 and 7. Expecting 30 and reading 1
            // wraps round: 30, 31, 0. A repeated ring gets 31 fillers, which moves it to the next
            // column.
            while (expectedRing != ring) {
                util::LidarPoint missing;
                missing.time = previousTime;
                missing.valid = 0;
                add(missing);
                expectedRing = (expectedRing + 1) % kHesaiRings;
            }
            const double time = recordField<double>(record, 24);
            add(point(record, time, 0.0f, recordField<float>(record, 16)));
            expectedRing = (expectedRing + 1) % kHesaiRings;
            previousTime = time;
            break;
        }
        case LidarModel::ROBOSENSE_M1: {
            const float intensity = recordField<float>(record, 16);
            if (intensity == 0) break;
            add(point(record, recordField<double>(record, 24), 0.0f, intensity));
            break;
        }
        case LidarModel::ROBOSENSE_M1_XYZIRT: {
            const std::uint8_t intensity = recordField<std::uint8_t>(record, 12);
            if (intensity == 0) break;
            const double time = recordField<double>(record, 15);
            // An empty list means no time has been taken yet, so this test has to run before add.
            if (sample.points.empty() || time < earliest) earliest = time;
            add(point(record, time, 0.0f, intensity));
            break;
        }
        }
    }

    // Nothing was kept: endTime stays 0, sample.time keeps the line time, and front() below would
    // have no element.
    if (sample.points.empty()) return;
    if (static_cast<LidarModel>(sample.kind) == LidarModel::ROBOSENSE_M1) {
        // A sweep at 100 s whose first point says 7 s gives a shift of 93, so a point at 7.1 s
        // moves to 100.1 s.
        const double shift = sample.time - sample.points.front().time;
        for (util::LidarPoint &p : sample.points) p.time += shift;
        sample.endTime += shift;
    } else if (static_cast<LidarModel>(sample.kind) == LidarModel::ROBOSENSE_M1_XYZIRT) {
        // Replaces the line time. With points from 50 s to 50.1 s and an offset of -0.02, the
        // sweep runs from 49.98 s to 50.08 s.
        sample.time = earliest;
        if (lidarTimeOffset != 0) {
            sample.time += lidarTimeOffset;
            sample.endTime += lidarTimeOffset;
            for (util::LidarPoint &p : sample.points) p.time += lidarTimeOffset;
        }
    }
}
