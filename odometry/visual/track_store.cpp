#include "odometry/visual/track_store.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "odometry/visual/checked_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace odometry {
namespace {

bool contains(const std::vector<int> &ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool hasBothCameras(const TrackObservation &o) {
    return o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0;
}

void checkSelectionMode(int mode) {
    if (mode != TrackStore::SELECT_UNUSED_AND_OLDEST && mode != TrackStore::SELECT_ALL &&
        mode != TrackStore::SELECT_RANDOM) {
        util::fatal("Invalid track frame selection mode %d", mode);
    }
}

// Keeps `kept` entries of a longer run of unused observations, spread evenly
// from its newest to its oldest entry. The tracker's error along one track
// drifts rather than starting afresh every frame, so neighbouring
// observations repeat much of one error: counted as independent, a long run
// would make the filter far more certain than the track is. The run's ends
// carry its parallax and are always kept; the observations left out are
// consumed with the run (the update flags all of the track's observations).
void thinUnusedRun(std::vector<int> &run, std::size_t kept) {
    if (kept < 2 || run.size() <= kept) return;
    const std::size_t last = run.size() - 1;
    for (std::size_t j = 0; j < kept; ++j) {
        run[j] = run[(j * last + (kept - 1) / 2) / (kept - 1)];
    }
    run.resize(kept);
}

} // namespace

TrackSlotTable::TrackSlotTable(int slotCount) : slots(static_cast<std::size_t>(std::max(0, slotCount)), -1) {}

void TrackSlotTable::clear() {
    std::fill(slots.begin(), slots.end(), -1);
}

int TrackSlotTable::assign(int trackId) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] == -1) {
            slots[i] = trackId;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void TrackSlotTable::slotMap(std::map<int, int> &out) const {
    out.clear();
    for (std::size_t i = 0; i < slots.size(); ++i) out[slots[i]] = static_cast<int>(i);
}

int TrackSlotTable::operator[](int slot) const {
    return checkedAt(slots, slot);
}

TrackStore::TrackStore(const Parameters &parameters)
    : parameters(parameters), slots(parameters.odometry.extraStateVectorCount) {
    const VioParameters &p = parameters.odometry;
    // The decimation rule names window positions from cameraTrailLength -
    // margin - levels up to cameraTrailLength. They must lie in a full window
    // (else the first removal fails) and leave entry 0 alone: it is the frame
    // whose pose is the filter's current one, not a trail pose to drop.
    if (p.trailDecimationLevels < 0 || p.trailDecimationMargin < 0 ||
        p.trailDecimationLevels + p.trailDecimationMargin >= p.cameraTrailLength) {
        throw std::invalid_argument("odometry.trailDecimationLevels (" + std::to_string(p.trailDecimationLevels) +
            ") and odometry.trailDecimationMargin (" + std::to_string(p.trailDecimationMargin) +
            ") must not be negative, and their sum must be less than odometry.cameraTrailLength (" +
            std::to_string(p.cameraTrailLength) + ")");
    }
    const std::size_t capacity = static_cast<std::size_t>(std::max(0, p.cameraTrailLength)) + 2;
    frames.reserve(capacity);
    selection.reserve(capacity);
    candidates.reserve(capacity);
}

TrackStore::Frame &TrackStore::frame(std::size_t i) {
    return checkedAt(frames, static_cast<std::int64_t>(i));
}

const TrackStore::Frame &TrackStore::frame(std::size_t i) const {
    return checkedAt(frames, static_cast<std::int64_t>(i));
}

const TrackObservation *TrackStore::find(std::size_t entry, int trackId) const {
    const auto &observations = frames[entry].observations;
    const auto it = observations.find(trackId);
    return it == observations.end() ? nullptr : &it->second;
}

TrackObservation *TrackStore::find(std::size_t entry, int trackId) {
    auto &observations = frames[entry].observations;
    const auto it = observations.find(trackId);
    return it == observations.end() ? nullptr : &it->second;
}

double TrackStore::randomFraction() const {
    // Fractions above 1 would ask for more draws than there are candidates.
    return std::min(parameters.odometry.randomFrameFraction, 1.0);
}

void TrackStore::eraseFrame(std::size_t i) {
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(i));
}

// ---------------------------------------------------------------- window

int TrackStore::addFrame(int id, double time) {
    int removed = parameters.odometry.cameraTrailLength;
    if (static_cast<int>(frames.size()) > parameters.odometry.cameraTrailLength) removed = chooseFrameToRemove();
    Frame entry;
    entry.id = id;
    entry.time = time;
    frames.insert(frames.begin(), std::move(entry));
    return removed;
}

void TrackStore::dropNewestFrame() {
    if (frames.empty()) util::throwInvalidSubscript();
    eraseFrame(0);
    if (!frames.empty()) frames[0].observations.clear();
}

bool TrackStore::removeFrameIfFree(int i) {
    const Frame &entry = checkedAt(frames, i);
    if (contains(keptFrameIds, entry.id)) return false;
    const SlamParameters &slam = parameters.slam;
    const int mode = slam.slamFeedbackMode;
    const bool protectedModes = mode == 1 || mode == 2 || mode == 5 || mode == 6;
    if ((slam.slamFeedback || slam.fixedMap) && protectedModes && contains(protectedFrameIds, entry.id)) {
        return false;
    }
    eraseFrame(static_cast<std::size_t>(i));
    return true;
}

int TrackStore::chooseFrameToRemove() {
    const VioParameters &p = parameters.odometry;
    const int L = p.cameraTrailLength;
    const int levels = p.trailDecimationLevels;
    const int margin = p.trailDecimationMargin;
    // A period of 0 or less would be a modulo by zero.
    const int period = margin > 0 ? std::max(1, p.trailDecimationPeriod) : 1;
    const int dense = L - margin - levels;

    if (!p.keepEmptyTrailFrames) {
        for (std::size_t i = 1; i < frames.size(); ++i) {
            if (!frames[i].observations.empty()) continue;
            for (int j = L; j >= static_cast<int>(i); --j) {
                if (removeFrameIfFree(j)) return j;
            }
            break;
        }
    }

    const std::size_t attempts = frames.size();
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
        const int k = ++removalCounter;
        if (levels == 0 || k % period != 0) {
            for (int j = dense; j >= 2; --j) {
                if (removeFrameIfFree(j)) return j;
            }
        } else {
            // The lowest set bit b of k / period among the lowest `levels`
            // bits picks position L - levels + b: position L - levels every
            // second pass, the next one every fourth, and so on.
            const int bits = k / period;
            int candidate = L;
            for (int b = 0; b < levels && b < 31; ++b) {
                if (bits & (1 << b)) {
                    candidate = L - levels + b;
                    break;
                }
            }
            if (removeFrameIfFree(candidate)) return candidate;
        }
    }
    // Everything SLAM keeps or protects: drop the boundary entry anyway.
    checkedAt(frames, dense);
    eraseFrame(static_cast<std::size_t>(dense));
    return dense;
}

void TrackStore::pruneObservations() {
    if (frames.empty()) return;
    const auto &newest = frames[0].observations;
    // Every older observation is looked up in entry 0, a few thousand
    // lookups per frame. Track ids are handed out in order, so the ids entry
    // 0 holds span a range not much wider than their count: a flag per id of
    // that range answers without hashing. Ids spread too far apart for that
    // are looked up in the map.
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();
    for (const auto &entry : newest) {
        lowest = std::min<std::int64_t>(lowest, entry.first);
        highest = std::max<std::int64_t>(highest, entry.first);
    }
    const bool flagged = !newest.empty() && highest - lowest < 64 * std::int64_t(newest.size()) + 4096;
    const std::int64_t span = flagged ? highest - lowest + 1 : 0;
    if (flagged) {
        newestIds.assign(std::size_t(span), 0);
        for (const auto &entry : newest) newestIds[std::size_t(entry.first - lowest)] = 1;
    }
    const auto observed = [&](int trackId) {
        if (!flagged) return newest.contains(trackId);
        const std::int64_t offset = std::int64_t(trackId) - lowest;
        return offset >= 0 && offset < span && newestIds[std::size_t(offset)] != 0;
    };
    for (int &slot : slots.slots) {
        if (slot != -1 && !observed(slot)) slot = -1;
    }
    for (std::size_t i = 1; i < frames.size(); ++i) {
        auto &observations = frames[i].observations;
        absl::erase_if(observations, [&](const auto &entry) { return !observed(entry.first); });
        if (observations.empty()) {
            for (std::size_t j = i + 1; j < frames.size(); ++j) frames[j].observations.clear();
            break;
        }
    }
}

// ---------------------------------------------------------------- SLAM

void TrackStore::keepFrame(int id) {
    keptFrameIds.push_back(id);
}

void TrackStore::releaseKeptFramesBefore(int id) {
    const auto end = std::find_if(keptFrameIds.begin(), keptFrameIds.end(), [id](int kept) { return kept >= id; });
    keptFrameIds.erase(keptFrameIds.begin(), end);
}

void TrackStore::setProtectedFrames(const std::vector<int> &ids) {
    protectedFrameIds = ids;
}

int TrackStore::getFrameId(int i) const {
    return checkedAt(frames, i).id;
}

double TrackStore::getFrameTime(int i) const {
    return checkedAt(frames, i).time;
}

// ---------------------------------------------------------------- lookups

int TrackStore::findFrameIndex(int id) const {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

int TrackStore::nearestFrameIndex(double t) const {
    int best = 0;
    double bestDistance = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double distance = std::abs(frames[i].time - t);
        if (i == 0 || distance < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = distance;
        }
    }
    return best;
}

int TrackStore::trackAge(int trackId) const {
    for (std::size_t i = frames.size(); i-- > 0;) {
        if (frames[i].observations.contains(trackId)) return static_cast<int>(i);
    }
    return static_cast<int>(frames.size());
}

float TrackStore::trackDepth(int trackId) const {
    if (frames.empty()) util::throwInvalidSubscript();
    const TrackObservation *o = find(0, trackId);
    if (!o || o->stereoPoint(2) <= 0) return -1.0f;
    return static_cast<float>(1.0 / o->stereoPoint(2));
}

bool TrackStore::findStoredPoint(int trackId, std::size_t &index, int &camera, Eigen::Vector3d &point,
    std::size_t start, std::size_t end) const {
    if (end == 0) end = frames.size();
    end = std::min(end, frames.size());
    for (std::size_t e = start; e < end; ++e) {
        index = e;
        const TrackObservation *o = find(e, trackId);
        if (!o) {
            if (e == 0) continue;
            return false;
        }
        const Eigen::Vector3d &s = o->stereoPoint;
        if (s(2) > 0) {
            point = Eigen::Vector3d(s(0) / s(2), s(1) / s(2), 1.0 / s(2));
            camera = o->cameraIndex[0];
            return true;
        }
    }
    return false;
}

bool TrackStore::findRecentObservation(int trackId, Eigen::Vector2f &pixel, std::size_t &index, int &camera) const {
    for (std::size_t e = 0; e < std::min<std::size_t>(2, frames.size()); ++e) {
        const TrackObservation *o = find(e, trackId);
        if (o && o->cameraIndex[0] >= 0) {
            pixel = o->camera[0].pixel.cast<float>();
            index = e;
            camera = o->cameraIndex[0];
            return true;
        }
    }
    return false;
}

bool TrackStore::findTriangulationPair(int trackId, std::size_t &first, std::size_t &last, int &camera,
    Eigen::Vector2d &normalizedFirst, Eigen::Vector2d &normalizedLast) const {
    if (frames.size() < 2) return false;
    bool haveFirst = false;
    for (std::size_t e = 0; e < frames.size(); ++e) {
        const TrackObservation *o = find(e, trackId);
        if (o && o->cameraIndex[0] >= 0) {
            first = e;
            camera = o->cameraIndex[0];
            normalizedFirst = o->camera[0].normalized;
            haveFirst = true;
            break;
        }
    }
    if (!haveFirst) return false;
    for (std::size_t e = frames.size(); e-- > 0;) {
        const TrackObservation *o = find(e, trackId);
        if (o && o->cameraIndex[0] >= 0) {
            last = e;
            normalizedLast = o->camera[0].normalized;
            return last != first;
        }
    }
    return false;
}

void TrackStore::allFramesForCamera(std::vector<ObservationPair> &out, int camera) const {
    out.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) out.push_back({static_cast<std::int64_t>(i), camera});
}

// ---------------------------------------------------------------- visual update

int TrackStore::selectTrackFrames(int trackId, std::vector<ObservationPair> &out, int mode, std::mt19937 &random,
    bool stereo, std::size_t &count) {
    checkSelectionMode(mode);
    const bool gaps = parameters.tracker.allowLateStereoMatch;
    count = 0;
    out.clear();
    gatherSelection(trackId, mode, gaps);
    if (mode == SELECT_RANDOM) drawSelection(random);

    // As many observations as a track needs at least: fewer would make
    // the track too short to use.
    if (mode == SELECT_UNUSED_AND_OLDEST) {
        thinUnusedRun(selection, static_cast<std::size_t>(std::max(0, parameters.odometry.minTrackFrames)));
    }

    if (selection.empty()) {
        // Observed now, but every observation already served an update:
        // nothing is left to measure.
        if (mode == SELECT_UNUSED_AND_OLDEST && find(0, trackId)) return -1;
        util::throwInvalidSubscript();
    }
    return listSelection(trackId, out, stereo, gaps, count);
}

void TrackStore::gatherSelection(int trackId, int mode, bool gaps) {
    selection.clear();
    candidates.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const TrackObservation *o = find(i, trackId);
        if (!o) {
            if (gaps) continue;
            break;
        }
        const int entry = static_cast<int>(i);
        if (mode == SELECT_ALL) {
            selection.push_back(entry);
        } else if (mode == SELECT_UNUSED_AND_OLDEST) {
            // Every observation serves one update only: one taken again (the
            // track's oldest, as the anchor of each later update) would count
            // its pixel noise twice, and the filter would grow more certain
            // than its measurements allow. The oldest observation anchors the
            // track's first update, as it is unused then.
            if (!o->usedInUpdate) selection.push_back(entry);
        } else if (!o->usedInUpdate) {
            candidates.push_back(entry);
        }
    }
}

void TrackStore::drawSelection(std::mt19937 &random) {
    // Draws without replacement; the last candidate fills the drawn one's
    // place. At least one draw when there is a candidate, so that a small
    // fraction cannot leave the selection empty.
    const std::size_t available = candidates.size();
    std::size_t draws = static_cast<std::size_t>(std::max(0.0, std::round(randomFraction() * double(available))));
    draws = std::min(available, std::max<std::size_t>(draws, available > 0 ? 1 : 0));
    for (std::size_t d = 0; d < draws; ++d) {
        const std::uint32_t r = static_cast<std::uint32_t>(random());
        const std::size_t pick = r % candidates.size();
        selection.push_back(candidates[pick]);
        candidates[pick] = candidates.back();
        candidates.pop_back();
    }
    if (!selection.empty() && !contains(selection, 0)) selection[0] = 0;
    std::sort(selection.begin(), selection.end());
}

int TrackStore::listSelection(
    int trackId, std::vector<ObservationPair> &out, bool stereo, bool gaps, std::size_t &count) const {
    if (!(stereo && gaps)) {
        count = selection.size();
        int result = 2;
        if (stereo) {
            result = 1;
            for (int e : selection) {
                if (!hasBothCameras(*find(static_cast<std::size_t>(e), trackId))) {
                    result = 2;
                    break;
                }
            }
        }
        const TrackObservation &newest = *find(static_cast<std::size_t>(selection[0]), trackId);
        const int c0 = newest.cameraIndex[0];
        const int c1 = newest.cameraIndex[1];
        for (int e : selection) out.push_back({e, c0});
        if (result == 1) {
            for (int e : selection) out.push_back({e, c1});
        }
        return result;
    }

    // Per-slot listing: the pair's camera is the slot itself.
    for (int s = 0; s < 2; ++s) {
        for (int e : selection) {
            const TrackObservation &o = *find(static_cast<std::size_t>(e), trackId);
            if (o.cameraIndex[static_cast<std::size_t>(s)] < 0) continue;
            out.push_back({e, s});
            if (s == 0 && hasBothCameras(o)) ++count;
        }
    }
    return 0;
}

void TrackStore::collectTrackMeasurements(int trackId, const std::vector<ObservationPair> &pairs,
    std::vector<Eigen::Vector2d> &normalized, std::vector<Eigen::Vector2d> &velocities,
    Eigen::VectorXd &measurement) const {
    normalized.clear();
    velocities.clear();
    measurement.resize(2 * static_cast<Eigen::Index>(pairs.size()));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const TrackObservation &o = checkedAt(frames, pairs[k].frame).observations.at(trackId);
        const std::size_t slot = pairs[k].camera == o.cameraIndex[0] ? 0 : 1;
        const TrackObservation::CameraMeasurement &m = o.camera[slot];
        measurement.segment<2>(2 * static_cast<Eigen::Index>(k)) = m.normalized;
        normalized.push_back(m.normalized);
        velocities.push_back(m.normalizedVelocity);
    }
}

bool TrackStore::attachStereoPoints(int trackId, const std::vector<ObservationPair> &pairs,
    std::vector<CameraPoseRecord> &records) const {
    bool all = true;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const TrackObservation &o = checkedAt(frames, pairs[k].frame).observations.at(trackId);
        CameraPoseRecord &record = checkedAt(records, static_cast<std::int64_t>(k));
        if (!o.hasStereoPoint) {
            all = false;
            continue;
        }
        record.hasStereoPoint = true;
        record.stereoPoint = o.stereoPoint;
        record.stereoPointJacobian = o.stereoPointJacobian;
        record.stereoPointCovariance = o.stereoPointCovariance;
    }
    return all;
}

void TrackStore::flagObservationsUsed(int trackId, const std::vector<ObservationPair> &pairs, int mode) {
    if (mode == SELECT_UNUSED_AND_OLDEST) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (TrackObservation *o = find(i, trackId)) o->usedInUpdate = true;
        }
    } else if (mode == SELECT_RANDOM) {
        for (const ObservationPair &pair : pairs) {
            checkedAt(frames, pair.frame).observations.at(trackId).usedInUpdate = true;
        }
    }
}

float TrackStore::trackMotionScore(int trackId, float oneCameraWeight, int mode) const {
    checkSelectionMode(mode);
    const bool gaps = parameters.tracker.allowLateStereoMatch;
    const int age = mode == SELECT_UNUSED_AND_OLDEST ? trackAge(trackId) : -1;
    const TrackObservation *previous = nullptr;
    int evaluated = 0;
    float score = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const TrackObservation *o = find(i, trackId);
        if (!o) {
            if (gaps) continue;
            break;
        }
        const bool skip = (mode == SELECT_UNUSED_AND_OLDEST && o->usedInUpdate && !(int(i) == age && !gaps)) ||
            (mode == SELECT_RANDOM && o->usedInUpdate);
        if (skip) {
            previous = o;
            continue;
        }
        ++evaluated;
        const bool oneCamera = (o->cameraIndex[0] >= 0) != (o->cameraIndex[1] >= 0);
        const double weight = gaps && oneCamera ? oneCameraWeight : 1.0;
        if (previous && o->cameraIndex[0] >= 0 && o->cameraIndex[0] == previous->cameraIndex[0]) {
            const Eigen::Vector2d delta = o->camera[0].pixel - previous->camera[0].pixel;
            score = static_cast<float>(weight * (std::abs(delta.x()) + std::abs(delta.y())));
            break;
        }
        previous = o;
    }
    if (mode == SELECT_RANDOM) return static_cast<float>(std::round(randomFraction() * evaluated));
    return score;
}

// ---------------------------------------------------------------- intake

void TrackStore::updateObservationVelocities(int trackId, double readoutTime) {
    if (frames.size() < 2 || !(frames[1].time < frames[0].time)) return;
    TrackObservation *newest = find(0, trackId);
    TrackObservation *previous = find(1, trackId);
    if (!newest || !previous) return;
    const bool correct = parameters.odometry.rollingShutterCorrection && readoutTime > 0;
    const TrackObservation *older = frames.size() > 2 ? find(2, trackId) : nullptr;

    // Velocity of slot s between a newer observation a and an older b, over
    // the time between their readouts. A zero or negative interval ends the
    // update (it would give an infinite or reversed rate).
    const auto velocity = [&](const TrackObservation &a, double ta, const TrackObservation &b, double tb,
                              std::size_t s, Eigen::Vector2d &out) {
        double dt = ta - tb;
        if (correct) dt += (a.camera[s].rollingShutterFraction - b.camera[s].rollingShutterFraction) * readoutTime;
        if (!(dt > 0)) return false;
        out = (a.camera[s].rawNormalized - b.camera[s].rawNormalized) / dt;
        return true;
    };

    // A slot compares only with the same camera's observation: one that
    // gains or loses its second camera (index -1, the empty marker) has no
    // rate there, and a made-up one would move its coordinates.
    const auto sameCamera = [](const TrackObservation &a, const TrackObservation &b, std::size_t s) {
        return a.cameraIndex[s] >= 0 && a.cameraIndex[s] == b.cameraIndex[s];
    };
    for (std::size_t s = 0; s < 2; ++s) {
        if (!sameCamera(*newest, *previous, s)) {
            newest->camera[s].normalizedVelocity.setZero();
            previous->camera[s].normalizedVelocity.setZero();
            continue;
        }
        if (!velocity(*newest, frames[0].time, *previous, frames[1].time, s, newest->camera[s].normalizedVelocity)) {
            return;
        }
        const TrackObservation *third = older && sameCamera(*newest, *older, s) ? older : nullptr;
        if (third) {
            if (!(frames[2].time < frames[0].time)) return;
            if (!velocity(*newest, frames[0].time, *third, frames[2].time, s, previous->camera[s].normalizedVelocity)) {
                return;
            }
        } else {
            previous->camera[s].normalizedVelocity = newest->camera[s].normalizedVelocity;
        }
    }

    if (!correct) return;
    // Refer every observation to the middle of the readout.
    for (TrackObservation *o : {newest, previous}) {
        for (TrackObservation::CameraMeasurement &m : o->camera) {
            m.normalized = m.rawNormalized - (m.rollingShutterFraction - 0.5) * readoutTime * m.normalizedVelocity;
        }
    }
}

void TrackStore::collectTrackHistories(std::map<std::int32_t, std::vector<tracker::Feature::Point>> &out) const {
    out.clear();
    if (frames.empty()) return;
    for (const auto &entry : frames[0].observations) {
        std::vector<tracker::Feature::Point> &history = out[entry.first];
        for (const Frame &f : frames) {
            const auto it = f.observations.find(entry.first);
            if (it == f.observations.end()) continue;
            const Eigen::Vector2d &pixel = it->second.camera[0].pixel;
            history.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
        }
    }
}

} // namespace odometry
