/*
 * Saves a map as PCD, CSV or PLY text or as a binary file, and writes the key-frame trajectory as
 * one JSON object per line. The path's ending selects the map format. Each text writer first
 * summarises the key frames' clouds, because the header needs the row count and columns before any
 * row exists, and then writes either cloud points or, when there are none or sparse output is
 * asked for, the stored map points. Rows are built in a reusable text buffer that bypasses the
 * locale. Failed opens and writes throw for map files, while the trajectory writer logs a warning
 * and returns false.
 */
#include "slam/map/map_export.hpp"

#include "core/util/logging.hpp"
#include "slam/map/binary_map.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <system_error>

namespace slam {
namespace {

// Assertion code of saving to an empty path.
constexpr int EMPTY_SAVE_PATH = 811;

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix. A text equal to the suffix matches.
bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Number text as printf writes it in the "C" locale; std::to_chars never
// consults the process's locale, which a host may have set to one with
// decimal commas.
class Line {
public:
    // %g with 6 significant digits.
    Line &general(double value) { return number(value, std::chars_format::general, 6); }
    // %.4f.
    Line &fixed4(double value) { return number(value, std::chars_format::fixed, 4); }
    // %.18e.
    Line &scientific18(double value) { return number(value, std::chars_format::scientific, 18); }
    // Sixteen characters hold any 32-bit value, the longest being the 11 of -2147483648.
    // std::to_chars adds no terminator, so the text is appended by its end pointer.
    Line &integer(int value) {
        char digits[16];
        const auto result = std::to_chars(digits, digits + sizeof(digits), value);
        text.append(digits, result.ptr);
        return *this;
    }
    Line &put(char c) {
        text.push_back(c);
        return *this;
    }
    Line &put(const char *literal) {
        text.append(literal);
        return *this;
    }

    // Hands the text to the stream and starts over.
    void writeTo(std::ostream &out) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        text.clear();
    }

private:
    // A value that does not fit the buffer appends nothing, since std::to_chars reports an error
    // instead of writing past the end.
    Line &number(double value, std::chars_format format, int precision) {
        // Enough for %.18e of any double and %.4f of numbers up to 1e300.
        char digits[400];
        const auto result = std::to_chars(digits, digits + sizeof(digits), value, format, precision);
        if (result.ec == std::errc()) text.append(digits, result.ptr);
        return *this;
    }

    std::string text;
};

// What the text writers need to know about the key frames' clouds.
struct CloudSummary {
    // Points of every non-empty cloud; 0 selects map-point mode.
    std::size_t pointCount = 0;
    // True as soon as one non-empty cloud has colours. PCD and PLY then give every row the colour
    // columns, and points without a colour get 0 0 0.
    bool anyColors = false;
    bool anyNormals = false;
    // The first non-empty cloud (lowest key-frame id): it sets the CSV header.
    const util::PointCloud *first = nullptr;
};

// The row count goes into the header, so this must skip exactly the clouds that writeCloudRows
// skips. Clouds of 100, 0 and 50 points give a count of 150, with the 100-point cloud as the
// first. Sparse output returns the empty summary, which selects map-point mode even when clouds
// exist.
CloudSummary summarizeClouds(const Map &map, bool sparse) {
    CloudSummary summary;
    if (sparse) return summary;
    for (const auto &keyFrame : map.keyFrames()) {
        const util::PointCloud *cloud = keyFrame.second.pointCloud.get();
        if (!cloud || cloud->positions.empty()) continue;
        if (!summary.first) summary.first = cloud;
        summary.pointCount += cloud->positions.size();
        summary.anyColors = summary.anyColors || !cloud->colors.empty();
        summary.anyNormals = summary.anyNormals || !cloud->normals.empty();
    }
    return summary;
}

// One cloud point in map coordinates.
struct CloudPoint {
    Eigen::Vector3d position;
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    int rgb[3] = {0, 0, 0};
};

// Writes one row per point of every non-empty cloud, in map coordinates;
// `formatRow` appends a point's row to the line. The rows of each key frame
// go to the stream together; false as soon as the stream has failed after
// them.
template <class RowFormatter>
bool writeCloudRows(const Map &map, std::ostream &out, RowFormatter &&formatRow) {
    Line line;
    // Reused for every row; position, normal and colour are all assigned again per point, so
    // nothing carries over from the row before.
    CloudPoint point;
    for (const auto &keyFrame : map.keyFrames()) {
        const util::PointCloud *cloud = keyFrame.second.pointCloud.get();
        if (!cloud || cloud->positions.empty()) continue;
        const util::SE3 &pose = keyFrame.second.pose;
        const Eigen::Quaternionf rotation = pose.q.cast<float>();
        const std::size_t colorCount = cloud->colors.size();
        for (std::size_t i = 0; i < cloud->positions.size(); ++i) {
            // The pose takes cloud coordinates to map coordinates, computed in double although the
            // cloud's positions are cast up to it.
            point.position = pose.q * cloud->positions[i].cast<double>() + pose.t;
            // A normal is a direction, so it is rotated but not translated. The index test gives
            // points beyond the end of a missing or shorter normal list a zero normal, which keeps
            // the number of columns constant.
            point.normal = i < cloud->normals.size() ? Eigen::Vector3f(rotation * cloud->normals[i]) : Eigen::Vector3f::Zero();
            std::uint8_t rgb[3] = {0, 0, 0};
            if (i < colorCount) cloud->colors.getRgb(rgb, i);
            for (int c = 0; c < 3; ++c) point.rgb[c] = rgb[c];
            formatRow(point, line);
        }
        line.writeTo(out);
        if (out.fail()) return false;
    }
    // The writers come here only with at least one non-empty cloud, so the stream has been tested
    // after the last rows; as the failure state sticks, that also covers the header.
    return true;
}

// Map-point rows: "x<separator>y<separator>z\n", %g each.
bool writeMapPointRows(const Map &map, char separator, std::ostream &out) {
    Line line;
    for (const auto &mapPoint : map.mapPoints()) {
        const Eigen::Vector3d &position = mapPoint.second.position;
        line.general(position.x()).put(separator).general(position.y()).put(separator).general(position.z()).put('\n');
        line.writeTo(out);
    }
    // One test after the loop is enough, because a stream that failed at the header or an earlier
    // row stays failed.
    return out.good();
}

[[noreturn]] void failToOpen(const std::string &path) { throw std::runtime_error("failed to open " + path + " for writing"); }
[[noreturn]] void failToWrite() { throw std::runtime_error("failed to write map"); }

void saveBinaryMap(const Map &map, const std::string &path, bool includePointClouds, bool openFailureIsWriteFailure) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open() && !openFailureIsWriteFailure) failToOpen(path);
    if (!out.is_open() || !writeBinaryMap(map, out, includePointClouds)) failToWrite();
    // Closing flushes what is still buffered, so a full disk may show up only here; the state has
    // to be tested after it.
    out.close();
    if (out.fail()) failToWrite();
}

// Drops the fraction and clamps to 0..255: 127.5 gives 127, 300 gives 255, and NaN gives 0 because
// the negated comparison catches it.
int colorByte(double value) {
    // Weights outside [0, 1] (or NaN) must not reach an undefined cast.
    if (!(value > 0.0)) return 0;
    return static_cast<int>(std::min(std::trunc(value), 255.0));
}

} // namespace

bool writeMapPcd(const Map &map, bool sparse, std::ostream &out) {
    const CloudSummary clouds = summarizeClouds(map, sparse);
    const bool cloudMode = clouds.pointCount > 0;
    const bool colors = cloudMode && clouds.anyColors;
    // Must equal the number of rows written below, in either mode.
    const std::size_t count = cloudMode ? clouds.pointCount : map.mapPointCount();
    out << "# .PCD v.7 - Point Cloud Data file format\n"
        << "VERSION .7\n";
    if (colors) {
        out << "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n";
    } else {
        out << "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
    }
    // Counts through to_string: a stream would group digits under some
    // locales.
    out << "WIDTH " + std::to_string(count) + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(count)
            + "\nDATA ascii\n";
    if (!cloudMode) return writeMapPointRows(map, ' ', out);

    return writeCloudRows(map, out, [&](const CloudPoint &point, Line &line) {
        line.fixed4(point.position.x()).put(' ').fixed4(point.position.y()).put(' ').fixed4(point.position.z());
        if (colors) {
            // The colour packed into a float's bits, as PCD viewers read it.
            const std::uint32_t packed = std::uint32_t(point.rgb[0]) << 16 | std::uint32_t(point.rgb[1]) << 8
                | std::uint32_t(point.rgb[2]);
            // For (1, 2, 3) the packed value is 0x010203. The top byte is zero, so the float is
            // always finite but tiny; fixed4 would print it as 0.0000, whereas 19 significant
            // digits let a reader recover the exact bits.
            float asFloat;
            std::memcpy(&asFloat, &packed, sizeof(asFloat));
            line.put(' ').scientific18(asFloat);
        }
        line.put('\n');
    });
}

bool writeMapCsv(const Map &map, bool sparse, std::ostream &out) {
    const CloudSummary clouds = summarizeClouds(map, sparse);
    // Past this branch there is a non-empty cloud, so `first` is not null.
    if (clouds.pointCount == 0) {
        out << "x,y,z\n";
        return writeMapPointRows(map, ',', out);
    }
    // The first cloud alone decides the columns.
    const bool colors = !clouds.first->colors.empty();
    // Rows follow these two flags whatever their own cloud holds: a later cloud without normals
    // gets 0,0,0 in those columns, and one with normals loses them when the first cloud has none.
    const bool normals = !clouds.first->normals.empty();
    out << "x,y,z" << (colors ? ",r,g,b" : "") << (normals ? ",nx,ny,nz" : "") << '\n';

    return writeCloudRows(map, out, [&](const CloudPoint &point, Line &line) {
        // Six significant digits, unlike the four decimals of PCD and PLY: 1234.5678 becomes
        // 1234.57 here and 1234.5678 there.
        line.general(point.position.x()).put(',').general(point.position.y()).put(',').general(point.position.z());
        if (colors) line.put(',').integer(point.rgb[0]).put(',').integer(point.rgb[1]).put(',').integer(point.rgb[2]);
        if (normals) {
            line.put(',').general(point.normal.x()).put(',').general(point.normal.y()).put(',').general(point.normal.z());
        }
        line.put('\n');
    });
}

bool writeMapPly(const Map &map, bool sparse, std::ostream &out) {
    const CloudSummary clouds = summarizeClouds(map, sparse);
    const bool cloudMode = clouds.pointCount > 0;
    const bool colors = cloudMode && clouds.anyColors;
    const bool normals = cloudMode && clouds.anyNormals;
    out << "ply\nformat ascii 1.0\nelement vertex " + std::to_string(cloudMode ? clouds.pointCount : map.mapPointCount())
            + "\n"
        << "property float x\nproperty float y\nproperty float z\n";
    if (colors) out << "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n";
    if (normals) out << "property float nx\nproperty float ny\nproperty float nz\n";
    out << "end_header\n";
    if (!cloudMode) return writeMapPointRows(map, ' ', out);

    // The order of position, colour and normal must match the property lines of the header, since
    // ASCII PLY identifies values only by their place.
    return writeCloudRows(map, out, [&](const CloudPoint &point, Line &line) {
        // Every value is followed by a blank, the last one too.
        for (int i = 0; i < 3; ++i) line.fixed4(point.position[i]).put(' ');
        if (colors) {
            for (int i = 0; i < 3; ++i) line.integer(point.rgb[i]).put(' ');
        }
        if (normals) {
            for (int i = 0; i < 3; ++i) line.fixed4(point.normal[i]).put(' ');
        }
        line.put('\n');
    });
}

void saveMapAsText(const Map &map, const std::string &path, int kind, bool sparse) {
    // Truncation happens at opening, so an existing file's content is gone even if writing fails
    // later.
    std::ofstream out(path, std::ios::trunc);
    if (!out.is_open()) failToOpen(path);
    bool written = false;
    switch (kind) {
    case TEXT_MAP_PCD: written = writeMapPcd(map, sparse, out); break;
    case TEXT_MAP_CSV: written = writeMapCsv(map, sparse, out); break;
    case TEXT_MAP_PLY: written = writeMapPly(map, sparse, out); break;
    default: util::fatal("Unkown text format!");
    }
    out.close();
    if (!written || out.fail()) failToWrite();
}

void saveMap(const Map &map, const std::string &path) {
    if (path.empty()) util::fatal("x:%d", EMPTY_SAVE_PATH);
    // ".sparse." and exactly three more characters, as in map.sparse.ply.
    const std::string sparseMarker = ".sparse.";
    // For "map.sparse.ply", 14 characters long, the marker of 8 is compared at 14 - 8 - 3 = 3,
    // just after "map". The size test keeps that unsigned subtraction from wrapping.
    const bool sparse = path.size() >= sparseMarker.size() + 3
        && path.compare(path.size() - sparseMarker.size() - 3, sparseMarker.size(), sparseMarker) == 0;
    if (endsWith(path, ".csv")) {
        saveMapAsText(map, path, TEXT_MAP_CSV, sparse);
    } else if (endsWith(path, ".ply")) {
        saveMapAsText(map, path, TEXT_MAP_PLY, sparse);
    } else if (endsWith(path, ".pcd")) {
        saveMapAsText(map, path, TEXT_MAP_PCD, sparse);
    } else if (endsWith(path, "._")) {
        // "room._" yields room.pcd and then room.bin, the latter without point clouds. If the
        // first save throws, the second file is not written.
        const std::string base = path.substr(0, path.size() - 2);
        saveMapAsText(map, base + ".pcd", TEXT_MAP_PCD, sparse);
        saveBinaryMap(map, base + ".bin", false, true);
    } else {
        // Any other ending, or none, means the binary format with point clouds; the endings are
        // case-sensitive.
        saveBinaryMap(map, path, true, false);
    }
}

bool saveKeyFrameTrajectory(
    const Map &map, const Eigen::Matrix4d &imuToOutput, const Eigen::Matrix4d &imuToCamera, const std::string &path) {
    std::ofstream out(path, std::ios::trunc);
    if (!out.is_open()) {
        util::logWarn("failed to open %s for writing; the key-frame trajectory is not saved", path.c_str());
        return false;
    }
    const util::SE3 outputToImu = util::SE3::fromMatrix(imuToOutput).inverse();
    const util::SE3 cameraFromImu = util::SE3::fromMatrix(imuToCamera);
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        // Output frame -> IMU -> camera (key frame) -> map.
        const util::SE3 outputToMap = keyFrame.pose * cameraFromImu * outputToImu;
        // Built anew for each key frame, so the loop-closure fields of one never appear in the
        // line of the next.
        nlohmann::json line;
        line["id"] = id;
        line["time"] = keyFrame.time;
        line["position"] = {{"x", outputToMap.t.x()}, {"y", outputToMap.t.y()}, {"z", outputToMap.t.z()}};
        line["orientation"] = {
            {"w", outputToMap.q.w()}, {"x", outputToMap.q.x()}, {"y", outputToMap.q.y()}, {"z", outputToMap.q.z()}};
        // Holds only the links stored under this key frame as the first of the pair, so a link (a,
        // b) appears in a's line and not in b's.
        const auto links = map.getLoopClosureLinks(id);
        if (!links.empty()) {
            nlohmann::json ids = nlohmann::json::array();
            nlohmann::json colors = nlohmann::json::array();
            for (const auto &[otherId, link] : links) {
                ids.push_back(otherId);
                // Colours run parallel to the ids and fade from red at weight 0 to green at weight
                // 1. A weight of 0.25 gives 191.25 and 63.75, truncated to 191 and 63, hence
                // "#bf3f00".
                colors.push_back(hexColor(colorByte((1.0 - link.weight) * 255.0), colorByte(link.weight * 255.0), 0));
            }
            line["loopClosureIds"] = std::move(ids);
            line["loopClosureLinkColors"] = std::move(colors);
        }
        out << line.dump() << '\n';
        // Flushing per line hands each finished key frame over at once, and lets the test after
        // the loop see write errors without closing the stream first.
        out.flush();
    }
    if (out.fail()) {
        util::logWarn("failed to write the key-frame trajectory to %s", path.c_str());
        return false;
    }
    return true;
}

// Expects components in 0..255, which colorByte ensures for the trajectory. %02x sets only a
// minimum width, so a larger value would lengthen the text beyond seven characters, though three
// 8-digit values still fit the buffer.
std::string hexColor(int red, int green, int blue) {
    char text[32];
    std::snprintf(text, sizeof(text), "#%02x%02x%02x", red, green, blue);
    return text;
}

} // namespace slam
