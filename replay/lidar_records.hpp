#ifndef VELMORA_REPLAY_LIDAR_RECORDS_HPP
#define VELMORA_REPLAY_LIDAR_RECORDS_HPP

// Lidar sweeps stored beside a recording: one binary file per sweep, fixed-size
// little-endian records whose layout depends on the lidar model (offsets in
// bytes; bytes that no field uses are ignored):
//
//   model                      size  fields
//   0 "Livox MID-70"            19   float x, y, z (0, 4, 8); uint32 time
//                                    offset in ns (12); uint8 reflectivity (16)
//   1 "Ouster OS0-64"           48   float x, y, z; float intensity (16);
//                                    uint32 ns (20); uint16 reflectivity (24);
//                                    points at the origin are skipped
//   2 "Hesai PandarXT-32"       48   float x, y, z; float intensity (16);
//                                    double time in s (24); uint16 ring (32)
//   3 "RoboSense M1"            32   float x, y, z; float intensity (16);
//                                    double time (24); zero intensity skipped
//   4 "RoboSense M1 XYZIRT"     23   float x, y, z; uint8 intensity (12);
//                                    double time (15); zero intensity skipped
//
// Only whole records are read: a partial record at the end is ignored.
//
// Model 2 keeps a fixed column layout of 32 rings: missing rings before a
// record are filled with invalid points at the previous point's time, so each
// column holds its rings in order. A ring number of 32 or more cannot be
// placed and is a RecordingFormatError.
// Model 3 shifts every point time so that the first point carries the
// sweep's time. Model 4 takes the sweep's time from its earliest point and
// then adds the configured lidar time offset to every time.

#include "core/util/lidar_sample.hpp"

#include <cstddef>
#include <cstdint>

// Fills sample.points and sample.endTime (the latest point time, at least 0)
// from the records in bytes; sample.kind and sample.time must be set (the
// sweep's line time). Models outside 0 to 4 are a RecordingFormatError.
void readLidarRecords(const std::uint8_t *bytes, std::size_t size, double lidarTimeOffset,
    util::LidarSample &sample);

#endif
