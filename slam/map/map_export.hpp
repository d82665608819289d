#ifndef VELMORA_SLAM_MAP_MAP_EXPORT_HPP
#define VELMORA_SLAM_MAP_MAP_EXPORT_HPP

// Saving a SLAM map by file name (the binary map file, or a sparse point
// cloud as CSV, PLY or PCD text) and writing the key-frame trajectory as
// JSON lines. Nothing here changes the map.
//
// The text writers work in one of two modes. Cloud mode, when not asked for
// the sparse form and some key frame has a point cloud with points: the
// points of every key frame's cloud (ascending key-frame id, stored order),
// carried into map coordinates with the key frame's pose, normals rotated by
// it, colours as bytes. Map-point mode otherwise: every map point's position,
// ascending id. Numbers are written as C's printf would in the "C" locale,
// whatever the process's locale: %g (6 significant digits) by default, %.4f
// in PLY and PCD cloud rows. A cloud lacking the colours or normals that the
// header announces gets zeros in those columns.

#include "slam/map/map.hpp"

#include <Eigen/Core>

#include <iosfwd>
#include <string>

namespace slam {

// Text kinds of saveMapAsText.
enum TextMapFormat : int { TEXT_MAP_PCD = 0, TEXT_MAP_CSV = 1, TEXT_MAP_PLY = 2 };

// By the end of the path: ".csv", ".ply" or ".pcd" save that text (the
// sparse, map-point form when the name ends with ".sparse." and three more
// characters, as in map.sparse.ply); "._" saves <base>.pcd and <base>.bin
// (a binary map without point clouds); any other name a binary map with point
// clouds. Throws std::runtime_error "failed to open %s for writing" or
// "failed to write map". An empty path is a broken invariant (fatal).
void saveMap(const Map &map, const std::string &path);

// Writes one text kind (TextMapFormat) to the path, replacing the file.
// Throws as saveMap. An unknown kind is a broken invariant (fatal).
void saveMapAsText(const Map &map, const std::string &path, int kind, bool sparse);

// The text writers; sparse forces map-point mode. False when the stream
// failed.
bool writeMapPcd(const Map &map, bool sparse, std::ostream &out);
bool writeMapCsv(const Map &map, bool sparse, std::ostream &out);
bool writeMapPly(const Map &map, bool sparse, std::ostream &out);

// One compact JSON object per line and key frame, ascending id: "id",
// "loopClosureIds" and "loopClosureLinkColors" (only with loop-closure
// links; green for weight 1 through red for weight 0), "orientation"
// {w, x, y, z}, "position" {x, y, z}, "time". The pose is that of the output
// frame in the map: pose * imuToCamera * inverse(imuToOutput), where each
// matrix is taken as a rigid transform (its rotation block as a normalised
// quaternion). False, with a warning, when the file cannot be opened or
// written.
bool saveKeyFrameTrajectory(
    const Map &map, const Eigen::Matrix4d &imuToOutput, const Eigen::Matrix4d &imuToCamera, const std::string &path);

// "#rrggbb" in lower-case hexadecimal.
std::string hexColor(int red, int green, int blue);

} // namespace slam

#endif
