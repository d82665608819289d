#ifndef VELMORA_REPLAY_REFERENCE_TRACKS_HPP
#define VELMORA_REPLAY_REFERENCE_TRACKS_HPP

// The reference tracks of a recording's data.jsonl, for a pose view to draw
// beside the replayed output. Lines that contain "gyro", "acce" or "frames"
// anywhere are skipped unread (they are most of the file and hold no track).
//
// Pose tracks, by the first of these keys a line has (the track is created
// at its first line even when that pose is not usable): "groundTruth" 1,
// "ARKit" 5, "arengine" 12, "arcore" 13, "realsense" 14, "zed" 18, "output" 6,
// "robotArm" 17, "externalPose" 11, "varjo" 15, "vive" 16, "quest" and
// "unknownPose" 19. Besides: 8, the "gnssEnu" "mean" positions; 9, altitude
// readings placed on the latest ground-truth pose; 10, visual-positioning
// poses ("vps" "pose").
//
// GNSS tracks: 7 "gps", 8 "rtkgps", 9 altitude readings placed on the latest
// GNSS sample.
//
// A file that cannot be opened gives no tracks. Content that cannot be read
// is a RecordingFormatError "<path> line <N>: <problem>"; lines that are not
// valid JSON (a NaN, a line cut short) are passed over, and readPoseTracks
// names them in one warning at the end (readGnssTracks, which a replay calls
// beside it, does not name them again); lines of blanks only hold nothing.

#include "odometry/input_record.hpp"

#include <string>

odometry::PoseTracks readPoseTracks(const std::string &dataPath);
odometry::GnssTracks readGnssTracks(const std::string &dataPath);

#endif
