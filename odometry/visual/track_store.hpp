#ifndef VELMORA_ODOMETRY_VISUAL_TRACK_STORE_HPP
#define VELMORA_ODOMETRY_VISUAL_TRACK_STORE_HPP

// The window of recent camera frames with every feature-track observation the
// visual update may still use. The window mirrors the filter's pose trail:
// entry 0 is the newest frame (the filter's current pose), entry i the frame
// of trail pose i - 1, and the window holds at most cameraTrailLength + 1
// entries. When it is full, adding a frame removes one by a decimation rule
// that keeps a few old frames at exponentially growing spacing; frames that
// SLAM still needs are kept.
//
// Per camera frame the session overwrites entry 0's id and time with the
// frame's, fills entry 0 (observation intake, which ends with
// pruneObservations), lets the visual update select and flag observations,
// and calls addFrame with the same id and time: the processed frame becomes
// entry 1 and a fresh entry 0 waits for the next frame.
//
// Also holds the slot table that ties tracks to the filter's extra 3-vectors.
//
// Used on the back end's thread only. Window indices outside the window, and
// parallel lists that do not match, throw std::out_of_range ("invalid vector
// subscript"); a track that a scanned entry must hold but does not is the
// hash map's std::out_of_range.

#include "odometry/visual/camera_pose.hpp"
#include "tracker/feature.hpp"

#include <absl/container/flat_hash_map.h>
#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace odometry {

struct Parameters;

// One track seen in one frame: up to two cameras (slot 0 and slot 1 of a
// stereo pair).
struct TrackObservation {
    struct CameraMeasurement {
        // Pixel (u, v); -1, -1 for an empty slot.
        Eigen::Vector2d pixel = Eigen::Vector2d(-1, -1);
        // Normalized coordinates (x/z, y/z) referred to the middle of the
        // rolling-shutter readout: the visual update's measurement.
        Eigen::Vector2d normalized = Eigen::Vector2d(-1, -1);
        // Rate of change of the normalized coordinates, 1/s.
        Eigen::Vector2d normalizedVelocity = Eigen::Vector2d::Zero();
        // As measured, before the rolling-shutter correction.
        Eigen::Vector2d rawNormalized = Eigen::Vector2d(-1, -1);
        // Position along the readout: row / height, or column / width for
        // a camera that reads out by columns.
        double rollingShutterFraction = 0;
    };

    std::array<CameraMeasurement, 2> camera;
    // Tracking-frame index of each slot; -1 for an empty slot.
    std::array<int, 2> cameraIndex = {-1, -1};
    // Inverse-depth form (x/z, y/z, 1/z) in slot 0's camera; rho = z(2) <= 0
    // means no point. From the intake's stereo triangulation or written back
    // by the visual update.
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    // d stereoPoint / d (slot 0 x, y, slot 1 x, y normalized); meaningful
    // with hasStereoPoint, as is the covariance.
    Eigen::Matrix<double, 3, 4> stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
    bool usedInUpdate = false;
    bool hasStereoPoint = false;
};

// Slot i holds the id of the track whose point is the filter's extra 3-vector
// i, or -1 when free.
class TrackSlotTable {
public:
    explicit TrackSlotTable(int slotCount);

    void clear();
    // Stores the id in the lowest free slot and returns the slot; -1 when none
    // is free. Does not check whether the track already has a slot.
    int assign(int trackId);
    // Track id -> slot for every slot; free slots map -1 to the highest free
    // slot.
    void slotMap(std::map<int, int> &out) const;

    int size() const { return static_cast<int>(slots.size()); }
    // The track id of a slot (-1 free); a slot outside the table throws
    // std::out_of_range.
    int operator[](int slot) const;

private:
    friend class TrackStore;
    std::vector<int> slots;
};

class TrackStore {
public:
    struct Frame {
        int id = 0;
        double time = 0;
        absl::flat_hash_map<int, TrackObservation> observations;
    };

    // Frame-selection modes (trackFrameSelection).
    static constexpr int SELECT_UNUSED_AND_OLDEST = 0;
    static constexpr int SELECT_ALL = 1;
    static constexpr int SELECT_RANDOM = 2;

    // The parameters are referenced and must outlive the store. The window
    // starts empty; the session adds entry (0, 0.0). Decimation settings that
    // would name entry 0 or entries outside a full window throw
    // std::invalid_argument.
    explicit TrackStore(const Parameters &parameters);

    // --- Window upkeep.
    // When the window holds more than cameraTrailLength entries, removes one
    // (chooseFrameToRemove) and returns its index (counted before the
    // insertion), else returns cameraTrailLength; then inserts (id, time) as
    // the new entry 0. The session drops trail pose (result - 1).
    int addFrame(int id, double time);
    // Erases entry 0 and empties the new entry 0, which the current frame then
    // reuses.
    void dropNewestFrame();
    // Erases entry i unless SLAM keeps it (kept ids; protected ids under the
    // SLAM feedback switches and modes 1, 2, 5, 6).
    bool removeFrameIfFree(int i);
    // Removes one entry of a full window and returns its index: an empty
    // entry first (unless keepEmptyTrailFrames), else by a binary counter
    // over the oldest trailDecimationLevels positions, else (all kept) entry
    // cameraTrailLength - margin - levels regardless.
    int chooseFrameToRemove();
    // Frees the slots of tracks entry 0 does not observe and erases every
    // older observation of such tracks; after an entry that becomes empty,
    // every older entry is emptied.
    void pruneObservations();

    // --- SLAM hand-over.
    void keepFrame(int id);
    void releaseKeptFramesBefore(int id);
    void setProtectedFrames(const std::vector<int> &ids);
    int getFrameId(int i) const;
    double getFrameTime(int i) const;

    // --- Lookups.
    int findFrameIndex(int id) const;
    // Nearest in time; ties go to the newer entry; 0 for an empty window.
    int nearestFrameIndex(double t) const;
    // Index of the oldest entry observing the track; the window size when
    // none does.
    int trackAge(int trackId) const;
    // 1/rho of the track's point in entry 0, -1 without one.
    float trackDepth(int trackId) const;
    // First entry from start (towards older ones, up to end - 1; end 0 = the
    // window size) with a point: the Cartesian point in its slot-0 camera.
    // A missing entry 0 is skipped; any other entry without the track ends
    // the scan. index holds the last entry examined.
    bool findStoredPoint(int trackId, std::size_t &index, int &camera, Eigen::Vector3d &point, std::size_t start = 0,
        std::size_t end = 0) const;
    // Slot-0 pixel of the track in entry 0 or else entry 1.
    bool findRecentObservation(int trackId, Eigen::Vector2f &pixel, std::size_t &index, int &camera) const;
    // Newest and oldest entries with a slot-0 observation of the track, when
    // they differ.
    bool findTriangulationPair(int trackId, std::size_t &first, std::size_t &last, int &camera,
        Eigen::Vector2d &normalizedFirst, Eigen::Vector2d &normalizedLast) const;
    // (i, camera) for every entry, newest first.
    void allFramesForCamera(std::vector<ObservationPair> &out, int camera) const;

    // --- Visual update.
    // The track's observations the update uses, as (entry, camera) pairs in
    // out; count = selected entries. Returns 1 for a stereo listing (every
    // selected entry's slot-0 observations, then all slot-1 ones), 2
    // otherwise, 0 for the per-slot listing with stereo and
    // allowLateStereoMatch (count then counts stereo entries), -1 when the
    // unused-observation mode finds every observation used (out empty, count
    // 0). The track must be observed in entry 0: otherwise an empty selection
    // throws std::out_of_range.
    int selectTrackFrames(int trackId, std::vector<ObservationPair> &out, int mode, std::mt19937 &random, bool stereo,
        std::size_t &count);
    // Normalized coordinates and velocities of the pairs, and the
    // measurement vector (2 rows per pair).
    void collectTrackMeasurements(int trackId, const std::vector<ObservationPair> &pairs,
        std::vector<Eigen::Vector2d> &normalized, std::vector<Eigen::Vector2d> &velocities,
        Eigen::VectorXd &measurement) const;
    // Copies the stereo fields of every pair's observation that has a stereo
    // point into the matching record; true when all had one.
    bool attachStereoPoints(int trackId, const std::vector<ObservationPair> &pairs,
        std::vector<CameraPoseRecord> &records) const;
    // Mode 0: every observation of the track; mode 2: those of the pairs;
    // mode 1: none.
    void flagObservationsUsed(int trackId, const std::vector<ObservationPair> &pairs, int mode);
    // Pixel motion between the first two evaluated observations of one
    // camera (weighted for one-camera observations with
    // allowLateStereoMatch); in mode 2 the number of entries a random
    // selection would take.
    float trackMotionScore(int trackId, float oneCameraWeight, int mode) const;

    // --- Observation intake.
    // Normalized velocities of the track in entries 0 and 1 and, with
    // rollingShutterCorrection and a positive readout time (seconds), their
    // corrected normalized coordinates.
    void updateObservationVelocities(int trackId, double readoutTime);
    // Track id -> slot-0 pixels over the window, newest first, for every
    // track of entry 0 (the map is emptied first).
    void collectTrackHistories(std::map<std::int32_t, std::vector<tracker::Feature::Point>> &out) const;

    // --- Access.
    std::size_t size() const { return frames.size(); }
    bool empty() const { return frames.empty(); }
    // Entry i; out of the window throws std::out_of_range.
    Frame &frame(std::size_t i);
    const Frame &frame(std::size_t i) const;
    TrackSlotTable &slotTable() { return slots; }
    const TrackSlotTable &slotTable() const { return slots; }
    int getRemovalCounter() const { return removalCounter; }

private:
    void eraseFrame(std::size_t i);
    const TrackObservation *find(std::size_t entry, int trackId) const;
    TrackObservation *find(std::size_t entry, int trackId);
    double randomFraction() const;
    // The steps of selectTrackFrames: the track's entries by mode into
    // `selection` (SELECT_RANDOM: the unused ones into `candidates`), the
    // random draw from the candidates, and the listing of the selection as
    // observation pairs (its return value).
    void gatherSelection(int trackId, int mode, bool gaps);
    void drawSelection(std::mt19937 &random);
    int listSelection(int trackId, std::vector<ObservationPair> &out, bool stereo, bool gaps, std::size_t &count) const;

    const Parameters &parameters;
    std::vector<Frame> frames;
    int removalCounter = 0;
    TrackSlotTable slots;
    std::vector<int> protectedFrameIds;
    std::vector<int> keptFrameIds;
    // Scratch of selectTrackFrames.
    std::vector<int> selection;
    std::vector<int> candidates;
    // Scratch of pruneObservations: entry 0's track ids as one flag per id
    // from the smallest on.
    std::vector<unsigned char> newestIds;
};

} // namespace odometry

#endif
