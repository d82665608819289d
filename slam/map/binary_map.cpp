#include "slam/map/binary_map.hpp"

#include "core/util/file_utils.hpp"
#include "core/util/logging.hpp"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace slam {

const char *const BINARY_MAP_VERSION = "1.23.1";

namespace {

// Values are copied byte for byte from and to host memory, which is then
// the file's order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the map file is little-endian; this host needs byte swaps");

// Assertion codes of the writer's broken map invariants.
constexpr int CAMERA_WITHOUT_MODEL = 267;
constexpr int OBSERVED_MAP_POINT_MISSING = 303;
constexpr int NORMAL_COUNT_MISMATCH = 325;
constexpr int COLOR_COUNT_MISMATCH = 334;

// Descriptor bytes a dictionary entry keeps.
constexpr std::size_t FILE_DESCRIPTOR_BYTES = 32;
// Camera ids below this load raised by it.
constexpr int LOADED_CAMERA_ID_OFFSET = 1000000;
// Camera ids the writer warns about: they too would be raised on load.
constexpr int LARGE_CAMERA_ID = 500000;
constexpr int MAX_INTRINSICS = 99;
// Marks the camera calibration section that may follow the key frames: the
// cameras' pixel calibrations (id, fx, fy, cx, cy), which the model section
// holds only for plain pinhole and BAL models. Readers of the five sections
// alone never look past the key frames, so files with it load there too.
constexpr std::int32_t CALIBRATION_SECTION = 0x4c414343;  // "CCAL"
constexpr std::size_t CALIBRATION_BYTES = 4 + 4 * 8;

// Bytes of the fixed-size parts, for checking counts against what is left.
constexpr std::size_t POSE_BYTES = 16 * 8;
constexpr std::size_t UNCERTAINTY_BYTES = 18 * 4;
constexpr std::size_t DICTIONARY_ENTRY_BYTES = 4 + FILE_DESCRIPTOR_BYTES + 3 * 4 + 4;
constexpr std::size_t MIN_MAP_POINT_BYTES = 4 + 3 * 8 + 4;
constexpr std::size_t MIN_CAMERA_BYTES = 4 + POSE_BYTES + 4 + 4;
// id, time, two poses, hasVioPrior, previousId, linkFlag, five counts and
// the prior flag.
constexpr std::size_t MIN_KEY_FRAME_BYTES = 4 + 8 + 2 * POSE_BYTES + 1 + 4 + 4 + 5 * 4 + 1;
constexpr std::size_t MIN_OBSERVATION_BYTES = 4 + 1 + 4 + 4;
constexpr std::size_t KEY_POINT_BYTES = 4 + 4 + 4;
constexpr std::size_t LOOP_CLOSURE_LINK_BYTES = 4 + 4 + POSE_BYTES + UNCERTAINTY_BYTES;
constexpr std::size_t PRIOR_BYTES = 8 + 3 * 8 + 9 * 8 + 1 + 4 * 8 + 9 * 8 + 16 * 4;
static_assert(PRIOR_BYTES == 273, "prior payload layout");

// The writer hands its buffer to the stream in pieces of about this size.
constexpr std::size_t WRITE_CHUNK_BYTES = 1 << 16;

// The intrinsic count of each camera model type; -1 for types no model has.
int intrinsicCountOfType(int type) {
    switch (type) {
    case 0: return 0;
    case 1: return 4;
    case 2: return 3;
    default: return -1;
    }
}

bool isFinite(const util::SE3 &pose) { return pose.t.allFinite() && pose.q.coeffs().allFinite(); }

class Writer {
public:
    explicit Writer(std::ostream &out) : out(out) { buffer.reserve(2 * WRITE_CHUNK_BYTES); }

    template <class T>
    void put(T value) {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        buffer.append(bytes, sizeof(T));
    }
    void putInt(int value) { put<std::int32_t>(value); }
    void putBool(bool value) { put<std::uint8_t>(value ? 1 : 0); }
    void putBytes(const void *data, std::size_t size) {
        if (size > 0) buffer.append(static_cast<const char *>(data), size);
    }

    // The homogeneous matrix column by column. toMatrix normalises the
    // quaternion (an all-zero one stays so) and writes 0, 0, 0, 1 below.
    void putPose(const util::SE3 &pose) {
        const Eigen::Matrix4d matrix = pose.toMatrix();
        for (int i = 0; i < 16; ++i) put<double>(matrix.data()[i]);
    }

    void putUncertainty(const LinkUncertainty &uncertainty) {
        for (float value : uncertainty) put<float>(value);
    }

    // Passes full chunks on; false once the stream has failed.
    bool check() {
        if (buffer.size() >= WRITE_CHUNK_BYTES) flush();
        return out.good();
    }

    bool finish() {
        flush();
        out.flush();
        return out.good();
    }

private:
    void flush() {
        if (!buffer.empty() && out.good()) out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        buffer.clear();
    }

    std::ostream &out;
    std::string buffer;
};

void writeKeyFrame(const Map &map, const KeyFrame &keyFrame, bool includePointClouds, Writer &writer) {
    writer.putInt(keyFrame.id);
    writer.put<double>(keyFrame.time);
    writer.putPose(keyFrame.pose);
    writer.putPose(keyFrame.vioPose);
    writer.putBool(keyFrame.hasVioPrior);

    const KeyFrame *previous = keyFrame.previous;
    writer.putInt(previous ? previous->id : 0);
    const KeyFrameLink *link = previous ? map.findKeyFrameLink(previous->id, keyFrame.id) : nullptr;
    writer.putInt(link ? 1 : 0);
    if (link) {
        writer.putPose(link->pose);
        writer.putUncertainty(link->uncertainty);
    }

    const std::vector<int> &mapPointIds = map.getMapPointIdsOfKeyFrame(keyFrame.id);
    writer.putInt(static_cast<int>(mapPointIds.size()));
    for (int mapPointId : mapPointIds) {
        const KeyFrameObservation &observation = map.getObservation(keyFrame.id, mapPointId);
        writer.put<float>(observation.depth);
        writer.putBool(observation.useDepth);
        if (!map.hasMapPoint(observation.mapPointId, true)) util::fatal("x:%d", OBSERVED_MAP_POINT_MISSING);
        writer.putInt(observation.mapPointId);
        writer.putInt(static_cast<int>(observation.keyPoints.size()));
        for (const KeyFrameObservation::KeyPoint &keyPoint : observation.keyPoints) {
            writer.putInt(keyPoint.cameraId);
            writer.put<float>(keyPoint.x);
            writer.put<float>(keyPoint.y);
        }
    }

    const auto links = map.getLoopClosureLinks(keyFrame.id);
    writer.putInt(static_cast<int>(std::distance(links.begin(), links.end())));
    for (const auto &[otherId, loopClosure] : links) {
        // The table's keys rather than the record's ids: a link made by a
        // lookup of a missing pair keeps ids 0 in its record, which would name
        // no key frame of the map on load.
        writer.putInt(keyFrame.id);
        writer.putInt(otherId);
        writer.putPose(loopClosure.pose);
        writer.putUncertainty(loopClosure.uncertainty);
    }

    const util::PointCloud *cloud = includePointClouds ? keyFrame.pointCloud.get() : nullptr;
    if (cloud) {
        const std::size_t count = cloud->positions.size();
        writer.putInt(static_cast<int>(count));
        for (const Eigen::Vector3f &position : cloud->positions) writer.putBytes(position.data(), 3 * sizeof(float));
        if (!cloud->normals.empty()) {
            if (cloud->normals.size() != count) util::fatal("x:%d", NORMAL_COUNT_MISMATCH);
            writer.putInt(static_cast<int>(count));
            for (const Eigen::Vector3f &normal : cloud->normals) writer.putBytes(normal.data(), 3 * sizeof(float));
        } else {
            writer.putInt(0);
        }
        if (!cloud->colors.empty()) {
            if (cloud->colors.size() != count) util::fatal("x:%d", COLOR_COUNT_MISMATCH);
            writer.putInt(static_cast<int>(count));
            std::uint8_t rgb[3];
            for (std::size_t i = 0; i < count; ++i) writer.putBytes(cloud->colors.getRgb(rgb, i), 3);
        } else {
            writer.putInt(0);
        }
    } else {
        for (int i = 0; i < 3; ++i) writer.putInt(0);
    }

    const KeyFramePrior *prior = map.findKeyFramePrior(keyFrame.id, 1);
    writer.putBool(prior != nullptr);
    if (prior) {
        const odometry::ExternalPoseConstraint &payload = prior->payload;
        writer.put<double>(payload.time);
        writer.putBytes(payload.position.data(), 3 * sizeof(double));
        writer.putBytes(payload.positionCovariance.data(), 9 * sizeof(double));
        writer.putBool(payload.hasOrientation);
        writer.putBytes(payload.orientation.coeffs().data(), 4 * sizeof(double));
        writer.putBytes(payload.orientationCovariance.data(), 9 * sizeof(double));
        writer.putBytes(payload.transform.data(), 16 * sizeof(float));
    }
}

// A damaged file; the reason is for developers (written as a debug note).
class DamagedFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void damaged(const char *format, ...) __attribute__((format(printf, 1, 2)));
void damaged(const char *format, ...) {
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    throw DamagedFile(message);
}

class Reader {
public:
    Reader(const std::uint8_t *data, std::size_t size) : begin(data), at(data), end(data + size) {}

    std::size_t left() const { return static_cast<std::size_t>(end - at); }
    std::size_t offset() const { return static_cast<std::size_t>(at - begin); }

    void need(std::size_t bytes) const {
        if (left() < bytes) damaged("the file ends early");
    }

    template <class T>
    T get() {
        need(sizeof(T));
        T value;
        std::memcpy(&value, at, sizeof(T));
        at += sizeof(T);
        return value;
    }
    int getInt() { return get<std::int32_t>(); }
    // Any non-zero byte is true.
    bool getBool() { return get<std::uint8_t>() != 0; }
    void getBytes(void *out, std::size_t size) {
        if (size == 0) return;
        need(size);
        std::memcpy(out, at, size);
        at += size;
    }

    // A count of elements of at least unitBytes each; zero for a count that
    // is not positive. Refused when the rest of the file cannot hold that
    // many, before anything is reserved for them.
    std::size_t getCount(std::size_t unitBytes, const char *what) {
        const int count = getInt();
        if (count <= 0) return 0;
        if (static_cast<std::size_t>(count) > left() / unitBytes) {
            damaged("%d %s do not fit in the %zu bytes left", count, what, left());
        }
        return static_cast<std::size_t>(count);
    }

    util::SE3 getPose(const char *what) {
        Eigen::Matrix4d matrix;
        getBytes(matrix.data(), POSE_BYTES);
        // The last row is not read; a non-finite number elsewhere, or one so
        // large that the rotation overflows, leaves a pose no one can use.
        const util::SE3 pose = util::SE3::fromMatrix(matrix);
        if (!isFinite(pose)) damaged("%s is not finite", what);
        return pose;
    }

    void getUncertainty(LinkUncertainty &uncertainty) { getBytes(uncertainty.data(), UNCERTAINTY_BYTES); }

private:
    const std::uint8_t *begin;
    const std::uint8_t *at;
    const std::uint8_t *end;
};

// The low byte of each int32 is a character. Reading stops where the data
// does; the text shown in the message is cut to a readable length.
std::string readVersion(Reader &reader) {
    constexpr std::size_t SHOWN_CHARACTERS = 64;
    std::string version;
    const auto length = reader.left() >= 4 ? static_cast<std::uint32_t>(reader.getInt()) : 0u;
    for (std::uint32_t i = 0; i < length && reader.left() >= 4 && version.size() < SHOWN_CHARACTERS; ++i) {
        version.push_back(static_cast<char>(reader.getInt() & 0xff));
    }
    if (length != std::strlen(BINARY_MAP_VERSION) || version != BINARY_MAP_VERSION) {
        char message[256];
        std::snprintf(message, sizeof(message), "Binary map version (%s) must be the same as the SDK version (%s)",
            version.c_str(), BINARY_MAP_VERSION);
        throw std::runtime_error(message);
    }
    return version;
}

using Dictionary = absl::flat_hash_map<int, DescriptorObservationImpl<FILE_DESCRIPTOR_BYTES>>;

void readDictionary(Reader &reader, Dictionary &dictionary) {
    const std::size_t count = reader.getCount(DICTIONARY_ENTRY_BYTES, "dictionary entries");
    dictionary.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int id = reader.getInt();
        DescriptorObservationImpl<FILE_DESCRIPTOR_BYTES> descriptor;
        reader.getBytes(descriptor.descriptor.data(), FILE_DESCRIPTOR_BYTES);
        reader.getBytes(descriptor.viewDirection.data(), 3 * sizeof(float));
        descriptor.logDistance = reader.get<float>();
        // The file has no scale.
        descriptor.scale = 0.0f;
        if (!dictionary.emplace(id, descriptor).second) damaged("dictionary id %d appears twice", id);
    }
}

void readMapPoints(Reader &reader, const Dictionary &dictionary, Map &map) {
    const std::size_t count = reader.getCount(MIN_MAP_POINT_BYTES, "map points");
    std::vector<int> withoutDescriptors;
    for (std::size_t i = 0; i < count; ++i) {
        const int id = reader.getInt();
        if (map.hasMapPoint(id, false)) damaged("map point %d appears twice", id);
        MapPoint &mapPoint = map.addMapPoint(id);
        reader.getBytes(mapPoint.position.data(), 3 * sizeof(double));
        if (!mapPoint.position.allFinite()) damaged("map point %d has a position that is not finite", id);
        map.clearDescriptors(id);
        const std::size_t descriptorCount = reader.getCount(4, "descriptor ids");
        if (descriptorCount == 0) withoutDescriptors.push_back(id);
        for (std::size_t j = 0; j < descriptorCount; ++j) {
            const int descriptorId = reader.getInt();
            if (descriptorId == 0) damaged("map point %d names descriptor 0", id);
            auto descriptor = dictionary.find(descriptorId);
            if (descriptor == dictionary.end()) damaged("map point %d names descriptor %d, which is not in the file", id, descriptorId);
            map.addDescriptor(id, descriptor->second, FILE_DESCRIPTOR_BYTES);
        }
    }
    // A map that held 64-byte descriptors before it was cleared gave the map
    // points read before the first descriptor only a 64-byte list; give them
    // the (empty) list of the width the map has now.
    if (map.getDescriptorSize() == FILE_DESCRIPTOR_BYTES) {
        for (int id : withoutDescriptors) map.clearDescriptors(id);
    }
}

int loadedCameraId(int id) { return id < LOADED_CAMERA_ID_OFFSET ? id + LOADED_CAMERA_ID_OFFSET : id; }

void readCameras(Reader &reader, Map &map) {
    const std::size_t count = reader.getCount(MIN_CAMERA_BYTES, "cameras");
    std::vector<double> intrinsics;
    for (std::size_t i = 0; i < count; ++i) {
        const int storedId = reader.getInt();
        // Camera ids are frame-set indices, or loaded ones raised above them;
        // a negative one would stay among the ids a running system adds.
        if (storedId < 0) damaged("camera id %d", storedId);
        const util::SE3 keyFrameToCamera = reader.getPose("a camera pose");
        const int type = reader.getInt();
        const int intrinsicCount = reader.getInt();
        if (intrinsicCount < 0 || intrinsicCount > MAX_INTRINSICS) {
            damaged("camera %d has %d intrinsics", storedId, intrinsicCount);
        }
        intrinsics.resize(static_cast<std::size_t>(intrinsicCount));
        reader.getBytes(intrinsics.data(), intrinsics.size() * sizeof(double));
        if (intrinsicCountOfType(type) != intrinsicCount) {
            damaged("camera %d has model type %d with %d intrinsics", storedId, type, intrinsicCount);
        }
        Camera &camera = map.addCamera(loadedCameraId(storedId));
        camera.keyFrameToCamera = keyFrameToCamera;
        camera.model = Camera::Model::create(type, intrinsics.data(), intrinsicCount);
    }
}

// The optional section after the key frames; anything else there is left
// unread, as a reader of the five sections would.
void readCalibrations(Reader &reader, Map &map) {
    if (reader.left() < 4) return;
    if (reader.getInt() != CALIBRATION_SECTION) return;
    const std::size_t count = reader.getCount(CALIBRATION_BYTES, "camera calibrations");
    for (std::size_t i = 0; i < count; ++i) {
        const int id = loadedCameraId(reader.getInt());
        Camera::Calibration c;
        for (double *value : {&c.focalLengthX, &c.focalLengthY, &c.principalPointX, &c.principalPointY}) {
            *value = reader.get<double>();
        }
        if (!std::isfinite(c.focalLengthX) || !std::isfinite(c.focalLengthY) || !std::isfinite(c.principalPointX) ||
            !std::isfinite(c.principalPointY)) {
            damaged("camera %d has a calibration that is not finite", id);
        }
        if (!map.hasCamera(id)) damaged("a calibration names camera %d, which is not in the file", id);
        map.getCamera(id).calibration = c;
    }
}

void readObservations(Reader &reader, int keyFrameId, Map &map) {
    const std::size_t count = reader.getCount(MIN_OBSERVATION_BYTES, "observations");
    for (std::size_t i = 0; i < count; ++i) {
        KeyFrameObservation read;
        read.depth = reader.get<float>();
        read.useDepth = reader.getBool();
        read.mapPointId = reader.getInt();
        const std::size_t keyPointCount = reader.getCount(KEY_POINT_BYTES, "key points");
        read.keyPoints.resize(keyPointCount);
        for (KeyFrameObservation::KeyPoint &keyPoint : read.keyPoints) {
            keyPoint.cameraId = loadedCameraId(reader.getInt());
            keyPoint.x = reader.get<float>();
            keyPoint.y = reader.get<float>();
        }
        // Observations of map point 0 are dropped.
        if (read.mapPointId == 0) continue;
        const int mapPointId = read.mapPointId;
        if (!map.hasMapPoint(mapPointId, false)) damaged("key frame %d observes map point %d, which is not in the file", keyFrameId, mapPointId);
        if (map.hasObservation(keyFrameId, mapPointId)) damaged("key frame %d observes map point %d twice", keyFrameId, mapPointId);
        // Depth unprojection and reprojection read the first key point.
        if (read.keyPoints.empty()) damaged("key frame %d observes map point %d without key points", keyFrameId, mapPointId);
        for (const KeyFrameObservation::KeyPoint &keyPoint : read.keyPoints) {
            if (!map.hasCamera(keyPoint.cameraId)) damaged("key frame %d has a key point on camera %d, which is not in the file", keyFrameId, keyPoint.cameraId);
        }
        map.addObservation(keyFrameId, mapPointId) = std::move(read);
    }
}

void readPointCloud(Reader &reader, KeyFrame &keyFrame) {
    const std::size_t count = reader.getCount(3 * sizeof(float), "points");
    std::shared_ptr<util::PointCloud> cloud;
    if (count > 0) {
        cloud = std::make_shared<util::PointCloud>();
        cloud->positions.resize(count);
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (Eigen::Vector3f &position : cloud->positions) {
            reader.getBytes(position.data(), 3 * sizeof(float));
            sum += position.cast<double>();
        }
        cloud->centroid = (sum / static_cast<double>(count)).cast<float>();
    }
    const int normalCount = reader.getInt();
    if (normalCount > 0) {
        if (static_cast<std::size_t>(normalCount) != count) damaged("key frame %d has %d normals for %zu points", keyFrame.id, normalCount, count);
        reader.need(count * 3 * sizeof(float));
        cloud->normals.resize(count);
        for (Eigen::Vector3f &normal : cloud->normals) reader.getBytes(normal.data(), 3 * sizeof(float));
    }
    const int colorCount = reader.getInt();
    if (colorCount > 0) {
        if (static_cast<std::size_t>(colorCount) != count) damaged("key frame %d has %d colours for %zu points", keyFrame.id, colorCount, count);
        reader.need(count * 3);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t rgb[3];
            reader.getBytes(rgb, 3);
            cloud->colors.pushRgb(rgb[0], rgb[1], rgb[2]);
        }
    }
    keyFrame.pointCloud = std::move(cloud);
}

void readPrior(Reader &reader, int keyFrameId, Map &map) {
    reader.need(PRIOR_BYTES);
    KeyFramePrior &prior = map.addKeyFramePrior(keyFrameId);
    prior.type = 1;
    odometry::ExternalPoseConstraint &payload = prior.payload;
    // Only made constraints become priors; the file has no flag for it.
    payload.valid = true;
    payload.time = reader.get<double>();
    reader.getBytes(payload.position.data(), 3 * sizeof(double));
    reader.getBytes(payload.positionCovariance.data(), 9 * sizeof(double));
    payload.hasOrientation = reader.getBool();
    reader.getBytes(payload.orientation.coeffs().data(), 4 * sizeof(double));
    reader.getBytes(payload.orientationCovariance.data(), 9 * sizeof(double));
    reader.getBytes(payload.transform.data(), 16 * sizeof(float));
}

void readKeyFrames(Reader &reader, Map &map) {
    const std::size_t count = reader.getCount(MIN_KEY_FRAME_BYTES, "key frames");
    // Loop-closure links may name key frames further on in the file.
    std::vector<std::pair<int, int>> loopClosures;
    int lastId = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int id = reader.getInt();
        if (id == 0) damaged("key frame id 0");
        if (i > 0 && id <= lastId) damaged("key frame %d follows key frame %d", id, lastId);
        lastId = id;
        KeyFrame &keyFrame = map.addKeyFrame(id);
        keyFrame.time = reader.get<double>();
        keyFrame.pose = reader.getPose("a key-frame pose");
        keyFrame.vioPose = reader.getPose("a key-frame odometry pose");
        keyFrame.hasVioPrior = reader.getBool();

        const int previousId = reader.getInt();
        if (previousId != 0) {
            // Key frames come in ascending id order: one read before has a
            // smaller id (this key frame itself is in the map already).
            if (previousId >= id || !map.findKeyFrame(previousId, false)) {
                damaged("key frame %d follows key frame %d, which is not before it in the file", id, previousId);
            }
            map.setPreviousKeyFrame(id, previousId);
        }
        if (reader.getInt() == 1) {
            if (previousId == 0) damaged("key frame %d has a link but no previous key frame", id);
            KeyFrameLink &link = map.getOrAddKeyFrameLink(previousId, id);
            link.type = 1;
            link.pose = reader.getPose("a key-frame link");
            reader.getUncertainty(link.uncertainty);
        }

        readObservations(reader, id, map);

        const std::size_t linkCount = reader.getCount(LOOP_CLOSURE_LINK_BYTES, "loop-closure links");
        for (std::size_t j = 0; j < linkCount; ++j) {
            const int first = reader.getInt();
            const int second = reader.getInt();
            LoopClosureLink &link = map.addLoopClosureLink(first, second);
            link.pose = reader.getPose("a loop-closure link");
            reader.getUncertainty(link.uncertainty);
            link.weight = 1.0;
            loopClosures.emplace_back(first, second);
        }

        readPointCloud(reader, keyFrame);
        if (reader.getBool()) readPrior(reader, id, map);
    }
    for (const auto &[first, second] : loopClosures) {
        if (!map.findKeyFrame(first, false) || !map.findKeyFrame(second, false)) {
            damaged("a loop-closure link (%d, %d) names a key frame that is not in the file", first, second);
        }
    }
}

// Reads what is left of the stream. A stream that knows its size (a file)
// is read in one piece into a buffer of that size; others, and whatever a
// file gained since its size was taken, in chunks. False on a read error.
bool readRest(std::istream &in, std::vector<std::uint8_t> &bytes) {
    const std::istream::pos_type start = in.good() ? in.tellg() : std::istream::pos_type(-1);
    if (start != std::istream::pos_type(-1)) {
        in.seekg(0, std::ios::end);
        const std::istream::pos_type end = in.good() ? in.tellg() : std::istream::pos_type(-1);
        // Back to where reading starts; a stream that cannot seek stays
        // where it was and is read in chunks.
        in.clear();
        if (!in.seekg(start)) return false;
        if (end != std::istream::pos_type(-1) && end > start) bytes.resize(static_cast<std::size_t>(end - start));
    }
    if (!bytes.empty()) {
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    std::array<char, WRITE_CHUNK_BYTES> chunk;
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + in.gcount());
    }
    return !in.bad();
}

} // namespace

bool writeBinaryMap(const Map &map, std::ostream &out, bool includePointClouds) {
    Writer writer(out);

    const std::size_t versionLength = std::strlen(BINARY_MAP_VERSION);
    writer.putInt(static_cast<int>(versionLength));
    for (std::size_t i = 0; i < versionLength; ++i) writer.putInt(static_cast<signed char>(BINARY_MAP_VERSION[i]));

    // Dictionary ids 1, 2, ... in the order the map points (ascending) and
    // their descriptors (stored order) are visited; the map-point section
    // below visits them in the same order and so names the same ids.
    std::vector<const DescriptorObservation *> dictionary;
    for (const auto &mapPoint : map.mapPoints()) {
        for (const DescriptorObservation &descriptor : map.getDescriptors(mapPoint.first)) dictionary.push_back(&descriptor);
    }
    if (!dictionary.empty() && map.getDescriptorSize() != FILE_DESCRIPTOR_BYTES) {
        util::logWarn("the map's descriptors are %zu bytes wide; the map file keeps the first %zu bytes of each",
            map.getDescriptorSize(), FILE_DESCRIPTOR_BYTES);
    }
    writer.putInt(static_cast<int>(dictionary.size()));
    for (std::size_t i = 0; i < dictionary.size(); ++i) {
        const DescriptorObservation &descriptor = *dictionary[i];
        writer.putInt(static_cast<int>(i + 1));
        writer.putBytes(descriptor.data(), FILE_DESCRIPTOR_BYTES);
        writer.putBytes(descriptor.viewDirection.data(), 3 * sizeof(float));
        writer.put<float>(descriptor.logDistance);
        if (!writer.check()) return false;
    }

    writer.putInt(static_cast<int>(map.mapPointCount()));
    int nextDescriptorId = 1;
    for (const auto &[id, mapPoint] : map.mapPoints()) {
        writer.putInt(id);
        writer.putBytes(mapPoint.position.data(), 3 * sizeof(double));
        const auto descriptors = map.getDescriptors(id);
        const int descriptorCount = static_cast<int>(std::distance(descriptors.begin(), descriptors.end()));
        writer.putInt(descriptorCount);
        for (int i = 0; i < descriptorCount; ++i) writer.putInt(nextDescriptorId++);
        if (!writer.check()) return false;
    }

    writer.putInt(static_cast<int>(map.cameraCount()));
    for (const auto &[id, camera] : map.cameras()) {
        writer.putInt(id);
        if (id >= LARGE_CAMERA_ID && id < LOADED_CAMERA_ID_OFFSET) {
            util::logWarn("Large camera ID detected. This is likely break in map load");
        }
        writer.putPose(camera.keyFrameToCamera);
        if (!camera.model) util::fatal("x:%d", CAMERA_WITHOUT_MODEL);
        const int intrinsicCount = camera.model->getIntrinsicCount();
        writer.putInt(camera.model->getType());
        writer.putInt(intrinsicCount);
        writer.putBytes(camera.model->getIntrinsics(), static_cast<std::size_t>(intrinsicCount) * sizeof(double));
    }

    writer.putInt(static_cast<int>(map.keyFrameCount()));
    for (const auto &keyFrame : map.keyFrames()) {
        writeKeyFrame(map, keyFrame.second, includePointClouds, writer);
        if (!writer.check()) return false;
    }

    int calibrated = 0;
    for (const auto &entry : map.cameras()) calibrated += entry.second.calibration ? 1 : 0;
    if (calibrated > 0) {
        writer.putInt(CALIBRATION_SECTION);
        writer.putInt(calibrated);
        for (const auto &[id, camera] : map.cameras()) {
            if (!camera.calibration) continue;
            const Camera::Calibration &c = *camera.calibration;
            writer.putInt(id);
            for (const double value : {c.focalLengthX, c.focalLengthY, c.principalPointX, c.principalPointY}) {
                writer.put<double>(value);
            }
        }
    }
    return writer.finish();
}

bool readBinaryMap(Map &map, std::istream &in) {
    map.clear();
    std::vector<std::uint8_t> bytes;
    if (!readRest(in, bytes)) return false;

    Reader reader(bytes.data(), bytes.size());
    readVersion(reader);
    try {
        Dictionary dictionary;
        readDictionary(reader, dictionary);
        readMapPoints(reader, dictionary, map);
        readCameras(reader, map);
        readKeyFrames(reader, map);
        readCalibrations(reader, map);
    } catch (const DamagedFile &problem) {
        util::logDebug("map file damaged before byte %zu: %s", reader.offset(), problem.what());
        map.clear();
        return false;
    }
    return true;
}

void loadMap(Map &map, const std::string &path) {
    std::ifstream in;
    // fileExists refuses directories, which Linux would open as streams.
    if (util::fileExists(path)) in.open(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("failed to open " + path + " for reading");
    if (!readBinaryMap(map, in)) throw std::runtime_error("failed to read map from " + path);
}

} // namespace slam
