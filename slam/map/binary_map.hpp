#ifndef VELMORA_SLAM_MAP_BINARY_MAP_HPP
#define VELMORA_SLAM_MAP_BINARY_MAP_HPP

// The binary map file: the persistent form of a whole SLAM map. A raw
// sequence of little-endian values written field by field, without padding,
// delimiters or checksum, in five sections: the version text, a dictionary of
// 32-byte descriptors, the map points (each naming its descriptors by
// dictionary id), the cameras and the key frames with their observations,
// links, point clouds and first external pose prior.
//
// After the key frames a sixth section may follow: the pixel calibration
// (focal lengths, principal point) of each camera that has one, marked by
// the int32 0x4c414343 and a count, each entry the stored camera id and four
// doubles. It lets a loaded map be checked against the running rig (the
// models of a running system see normalized coordinates only, so the model
// section holds no intrinsics for them). A reader of the five sections stops
// before it; this reader reads it when it is there and leaves any other
// trailing bytes unread.
//
// What the file does not carry: key-frame frame numbers (loaded as 0),
// descriptor scales (0), loop-closure weights (1), key-frame link types (1),
// priors other than the first of type 1, landmarks, the pending key frame and
// its map points, and the last 32 bytes of 64-byte descriptors. Camera ids
// below 1000000, in the camera table and in key points alike, load raised by
// 1000000, so that a loaded map's cameras stay apart from the 0, 1, ... that
// a running system adds.
//
// Map files come from outside: the reader checks every count against the
// bytes left before it reserves anything, refuses what the map could not hold
// consistently, and never ends the process over a file.

#include "slam/map/map.hpp"

#include <iosfwd>
#include <string>

namespace slam {

// The version text a file must carry exactly.
extern const char *const BINARY_MAP_VERSION;

// Writes the map; point clouds only with includePointClouds (else three zero
// counts per key frame). False when the stream failed. A map whose
// descriptors are 64 bytes wide is written with the first 32 bytes of each
// and one warning. Broken map invariants (a camera without a model, an
// observation of a map point the map lacks, normals or colours not one per
// point) end the process.
bool writeBinaryMap(const Map &map, std::ostream &out, bool includePointClouds);

// Empties the map and reads the rest of the stream into it. False, with the
// map left empty, when the stream fails or ends early, or the content is
// damaged: a count the remaining bytes cannot hold, a repeated dictionary or
// map-point id, a descriptor id 0 or not in the dictionary, a negative camera
// id, a camera model type or intrinsic count no model has, a key-frame id 0
// or not above the one before, a `previous` not read before, an observation
// of a map point not in the file, without key points, repeated in its key
// frame, or with a key point on a camera not in the file, a loop-closure link
// naming a key frame not in the file, normals or colours not one per point, a
// pose or position that is not finite. Throws std::runtime_error "Binary map
// version (%s) must be the same as the SDK version (%s)" for any other
// version text.
bool readBinaryMap(Map &map, std::istream &in);

// Opens the file and reads it with readBinaryMap. Throws std::runtime_error:
// "failed to open %s for reading" (the map untouched), the version message,
// or "failed to read map from %s" (the map empty).
void loadMap(Map &map, const std::string &path);

} // namespace slam

#endif
