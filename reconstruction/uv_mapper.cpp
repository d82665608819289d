#include "reconstruction/uv_mapper.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <utility>

namespace reconstruction {
namespace {

using VertexKey = std::int32_t;
using Candidates = std::vector<UVMapper::Candidate>;
using Triangles = std::vector<std::array<std::int64_t, 3>>;

// Only the low 32 bits of a vertex index identify the vertex.
VertexKey vertexKey(std::int64_t index) {
    return static_cast<VertexKey>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(index)));
}

[[noreturn]] void missingKey() {
    throw std::out_of_range("invalid map<K, T> key");
}

// Membership of vertices in a set that is emptied by a new stamp, without
// touching its storage.
class StampedSet {
public:
    void resize(std::size_t size) {
        stamps.assign(size, 0);
        current = 0;
    }
    void clear() {
        if (++current == 0) {
            std::fill(stamps.begin(), stamps.end(), 0);
            current = 1;
        }
    }
    bool contains(std::size_t v) const { return stamps[v] == current; }
    // False when it was already in.
    bool insert(std::size_t v) {
        if (stamps[v] == current) return false;
        stamps[v] = current;
        return true;
    }

private:
    std::vector<std::uint32_t> stamps;
    std::uint32_t current = 0;
};

// Positions of key frames by id. Ids are small and close together (a map's
// key frames count up from 1), so for a span of ids not much wider than the
// number of candidates they index an array; other spans fall back to a hash
// map.
class KeyFramePositions {
public:
    // Empties the table for ids in [lowest, highest], given how many
    // lookups will follow.
    void reset(std::int32_t lowest, std::int32_t highest, std::size_t lookups) {
        byHash.clear();
        const auto span = static_cast<std::uint64_t>(static_cast<std::int64_t>(highest) - lowest) + 1;
        dense = lowest <= highest && span <= 4 * static_cast<std::uint64_t>(lookups) + 1024;
        first = lowest;
        if (dense) {
            byOffset.assign(static_cast<std::size_t>(span), kNone);
        } else {
            byOffset.clear();
        }
    }
    // The position stored for the id, storing `position` first when it has
    // none; true when it was stored now.
    std::pair<std::size_t, bool> tryEmplace(std::int32_t id, std::size_t position) {
        if (!dense) {
            const auto entry = byHash.try_emplace(id, position);
            return {entry.first->second, entry.second};
        }
        std::size_t &stored = byOffset[offset(id)];
        if (stored != kNone) return {stored, false};
        stored = position;
        return {position, true};
    }
    // Throws std::out_of_range for an id without a position.
    std::size_t at(std::int32_t id) const {
        if (!dense) return byHash.at(id);
        const std::size_t stored = byOffset[offset(id)];
        if (stored == kNone) missingKey();
        return stored;
    }

private:
    static constexpr std::size_t kNone = ~std::size_t(0);
    std::size_t offset(std::int32_t id) const {
        const std::int64_t offset = static_cast<std::int64_t>(id) - first;
        if (offset < 0 || static_cast<std::uint64_t>(offset) >= byOffset.size()) missingKey();
        return static_cast<std::size_t>(offset);
    }
    bool dense = false;
    std::int32_t first = 0;
    std::vector<std::size_t> byOffset;
    absl::flat_hash_map<std::int32_t, std::size_t> byHash;
};

// The vertex keys of a surface are the positions of its vertices, so the
// sets and maps over vertices are arrays over the range of keys the
// triangles use (the neighbour map in compressed rows).
class UVMapperImpl : public UVMapper {
public:
    void clear() override {
        if (++pass == 0) {
            std::fill(listPass.begin(), listPass.end(), 0);
            pass = 1;
        }
        otherLists.clear();
        facesByKeyFrame.clear();
        candidateCount = 0;
        lowestId = 0;
        highestId = -1;
    }

    void addCandidate(int faceIndex, const Candidate &candidate) override {
        if (candidateCount++ == 0) lowestId = highestId = candidate.keyFrameId;
        lowestId = std::min(lowestId, candidate.keyFrameId);
        highestId = std::max(highestId, candidate.keyFrameId);
        const auto face = static_cast<std::size_t>(faceIndex);
        // Faces come numbered from 0 upwards; an index far beyond those seen
        // (or negative) is kept aside rather than stretching the array.
        if (faceIndex < 0 || face >= std::max<std::size_t>(2 * denseLists.size(), kDenseFacesAtFirst)) {
            otherLists[faceIndex].push_back(candidate);
            return;
        }
        if (face >= denseLists.size()) {
            denseLists.resize(face + 1);
            listPass.resize(face + 1, 0);
        }
        if (listPass[face] != pass) {
            listPass[face] = pass;
            denseLists[face].clear();
        }
        denseLists[face].push_back(candidate);
    }

    void getCandidates(int faceIndex, std::vector<Candidate> &out) const override {
        out.clear();
        if (const Candidates *list = listOf(faceIndex)) out = *list;
    }

    void refineWeights(const Triangles &triangles) override;
    void pruneKeyFrames(int maximum, std::vector<int> &removed) override;

private:
    // The vertex's position in the arrays.
    std::size_t slot(std::int64_t index) const {
        return static_cast<std::size_t>(static_cast<std::int64_t>(vertexKey(index)) - lowestKey);
    }
    const std::array<std::int64_t, 3> &triangle(const Triangles &triangles, int face) const {
        if (face < 0 || static_cast<std::size_t>(face) >= triangles.size()) missingKey();
        return triangles[static_cast<std::size_t>(face)];
    }
    // The face's list; null when it has none in this pass.
    const Candidates *listOf(int face) const {
        const auto index = static_cast<std::size_t>(face);
        if (face >= 0 && index < denseLists.size() && listPass[index] == pass) return &denseLists[index];
        const auto entry = otherLists.find(face);
        return entry == otherLists.end() ? nullptr : &entry->second;
    }
    Candidates &candidatesOf(int face) {
        const Candidates *list = listOf(face);
        if (!list) missingKey();
        return *const_cast<Candidates *>(list);
    }
    void buildNeighbours(const Triangles &triangles);
    // The vertices of the faces into the region (emptied first).
    void collectRegion(const std::vector<int> &faces);
    // Rings outwards from the frontier inside the region: ring r gets
    // ringWeight(r) for r below `rings`; the frontier is consumed.
    template <class RingWeight>
    void spreadRings(int rings, RingWeight ringWeight);
    // Every region vertex without a weight gets `rest`; then K's candidates
    // (the k-th key frame's) are multiplied by the mean weight of their
    // face's vertices.
    void applyVertexWeights(std::size_t k, float rest);
    void sortCandidates(Candidates &list);
    // Sorts every list, notes each face's best key frame, and locates the
    // candidates again.
    void sortAndLocateCandidates();
    // Sorts every list and drops the candidates left without weight.
    void sortAndTrimCandidates();

    // Candidate lists by face index: in an array for faces numbered from 0
    // (the lists keep their storage from pass to pass; a list belongs to
    // the pass whose number it carries), in a hash map for other indices.
    static constexpr std::size_t kDenseFacesAtFirst = 1 << 16;
    std::vector<Candidates> denseLists;
    std::vector<std::uint32_t> listPass;
    std::uint32_t pass = 1;
    absl::flat_hash_map<int, Candidates> otherLists;
    // Ascending id order decides the order of the passes and of pruning; the
    // faces of each key frame are ascending and distinct.
    std::map<std::int32_t, std::vector<int>> facesByKeyFrame;
    // Each face's list, by face index (after refineWeights).
    std::vector<Candidates *> faceLists;
    struct CandidateRef {
        std::uint32_t face;
        // The candidate's weight, inside its face's list.
        float *weight;
    };
    // Where each key frame's candidates stand in the faces' lists, in the
    // order of facesByKeyFrame; valid until the lists are sorted.
    std::vector<std::vector<CandidateRef>> candidatesByKeyFrame;
    // The same by first appearance, while the key frames are gathered.
    std::vector<std::vector<CandidateRef>> gatheredRefs;
    KeyFramePositions keyFrameIndex;
    // Candidates offered since the last clear, and the span of their key
    // frames' ids (a bound: pruning can only narrow it).
    std::size_t candidateCount = 0;
    std::int32_t lowestId = 0;
    std::int32_t highestId = -1;
    // The id of each face's best candidate (0 for a face without any), so
    // that the walk over a key frame's faces reads one array rather than
    // every face's list.
    std::vector<std::int32_t> bestIdOfFace;

    std::int64_t lowestKey = 0;
    // Each triangle's vertices as positions in the arrays.
    std::vector<std::array<std::uint32_t, 3>> faceSlots;
    std::vector<std::size_t> neighbourBegin;
    std::vector<std::uint32_t> neighbourSlots;
    std::vector<std::uint32_t> region;
    StampedSet inRegion;
    std::vector<std::uint32_t> frontier;
    std::vector<std::uint32_t> nextFrontier;
    StampedSet inFrontier;
    StampedSet inNextFrontier;
    std::vector<float> vertexWeights;
    StampedSet hasWeight;
    std::vector<std::pair<float, std::uint32_t>> order;
    Candidates sortedList;
};

void UVMapperImpl::buildNeighbours(const Triangles &triangles) {
    std::int64_t highest = 0;
    lowestKey = 0;
    if (!triangles.empty()) {
        lowestKey = vertexKey(triangles[0][0]);
        highest = lowestKey;
    }
    for (const auto &corners : triangles) {
        for (const std::int64_t index : corners) {
            lowestKey = std::min<std::int64_t>(lowestKey, vertexKey(index));
            highest = std::max<std::int64_t>(highest, vertexKey(index));
        }
    }
    const std::size_t count = triangles.empty() ? 0 : static_cast<std::size_t>(highest - lowestKey + 1);
    // Every vertex is its own neighbour: the pairs (a, b) of a triangle
    // include (a, a).
    neighbourBegin.assign(count + 1, 0);
    for (const auto &corners : triangles) {
        for (const std::int64_t a : corners) neighbourBegin[slot(a) + 1] += 3;
    }
    for (std::size_t v = 0; v < count; ++v) neighbourBegin[v + 1] += neighbourBegin[v];
    neighbourSlots.resize(neighbourBegin[count]);
    std::vector<std::size_t> fill(neighbourBegin.begin(), neighbourBegin.end() - 1);
    for (const auto &corners : triangles) {
        for (const std::int64_t a : corners) {
            for (const std::int64_t b : corners) neighbourSlots[fill[slot(a)]++] = static_cast<std::uint32_t>(slot(b));
        }
    }
    // Distinct neighbours, packed.
    std::size_t packed = 0;
    for (std::size_t v = 0; v < count; ++v) {
        const auto first = neighbourSlots.begin() + static_cast<std::ptrdiff_t>(neighbourBegin[v]);
        const auto last = neighbourSlots.begin() + static_cast<std::ptrdiff_t>(neighbourBegin[v + 1]);
        std::sort(first, last);
        const auto end = std::unique(first, last);
        neighbourBegin[v] = packed;
        packed = static_cast<std::size_t>(std::copy(first, end, neighbourSlots.begin() + static_cast<std::ptrdiff_t>(packed)) -
                                          neighbourSlots.begin());
    }
    neighbourBegin[count] = packed;
    faceSlots.resize(triangles.size());
    for (std::size_t face = 0; face < triangles.size(); ++face) {
        for (std::size_t k = 0; k < 3; ++k) faceSlots[face][k] = static_cast<std::uint32_t>(slot(triangles[face][k]));
    }
    for (StampedSet *set : {&inRegion, &inFrontier, &inNextFrontier, &hasWeight}) set->resize(count);
    vertexWeights.assign(count, 0.0f);
}

void UVMapperImpl::collectRegion(const std::vector<int> &faces) {
    region.clear();
    inRegion.clear();
    // The faces were checked against the triangles when they were gathered.
    for (const int face : faces) {
        for (const std::uint32_t v : faceSlots[static_cast<std::size_t>(face)]) {
            if (inRegion.insert(v)) region.push_back(v);
        }
    }
}

template <class RingWeight>
void UVMapperImpl::spreadRings(int rings, RingWeight ringWeight) {
    for (int r = 0; r < rings && !frontier.empty(); ++r) {
        nextFrontier.clear();
        inNextFrontier.clear();
        for (const std::uint32_t v : frontier) {
            vertexWeights[v] = ringWeight(r);
            hasWeight.insert(v);
            for (std::size_t k = neighbourBegin[v]; k < neighbourBegin[v + 1]; ++k) {
                const std::uint32_t u = neighbourSlots[k];
                if (hasWeight.contains(u) || inFrontier.contains(u) || !inRegion.contains(u)) continue;
                if (inNextFrontier.insert(u)) nextFrontier.push_back(u);
            }
        }
        std::swap(frontier, nextFrontier);
        std::swap(inFrontier, inNextFrontier);
    }
}

void UVMapperImpl::applyVertexWeights(std::size_t k, float rest) {
    for (const std::uint32_t v : region) {
        if (hasWeight.insert(v)) vertexWeights[v] = rest;
    }
    for (const CandidateRef &ref : candidatesByKeyFrame[k]) {
        float sum = 0;
        for (const std::uint32_t v : faceSlots[ref.face]) sum += vertexWeights[v];
        *ref.weight *= sum / 3.0f;
    }
}

void UVMapperImpl::sortCandidates(Candidates &list) {
    // Stable, so that equal weights keep the order in which the candidates
    // were offered: an insertion sort, since the lists are short (the views
    // of one face) and it needs no memory.
    // The order is found on the weights alone, then the candidates are moved
    // once.
    order.resize(list.size());
    bool sorted = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
        order[i] = {list[i].weight, static_cast<std::uint32_t>(i)};
        if (i > 0 && list[i].weight > list[i - 1].weight) sorted = false;
    }
    if (sorted) return;
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::pair<float, std::uint32_t> moved = order[i];
        std::size_t j = i;
        for (; j > 0 && moved.first > order[j - 1].first; --j) order[j] = order[j - 1];
        order[j] = moved;
    }
    sortedList.clear();
    for (const auto &item : order) sortedList.push_back(list[item.second]);
    list.swap(sortedList);
}

void UVMapperImpl::sortAndLocateCandidates() {
    // One walk over the lists while each is at hand, instead of one walk
    // per step.
    for (std::vector<CandidateRef> &refs : candidatesByKeyFrame) refs.clear();
    bestIdOfFace.assign(faceLists.size(), 0);
    for (std::size_t face = 0; face < faceLists.size(); ++face) {
        if (!faceLists[face]) continue;
        Candidates &list = *faceLists[face];
        sortCandidates(list);
        if (!list.empty()) bestIdOfFace[face] = list.front().keyFrameId;
        for (std::size_t position = 0; position < list.size(); ++position) {
            candidatesByKeyFrame[keyFrameIndex.at(list[position].keyFrameId)].push_back(
                {static_cast<std::uint32_t>(face), &list[position].weight});
        }
    }
}

void UVMapperImpl::sortAndTrimCandidates() {
    for (Candidates *face : faceLists) {
        if (!face) continue;
        sortCandidates(*face);
        while (!face->empty() && !(face->back().weight > 0.0f)) face->pop_back();
    }
}

void UVMapperImpl::refineWeights(const Triangles &triangles) {
    facesByKeyFrame.clear();
    faceLists.assign(triangles.size(), nullptr);
    for (std::size_t face = 0; face < denseLists.size(); ++face) {
        if (listPass[face] != pass) continue;
        triangle(triangles, static_cast<int>(face));
        faceLists[face] = &denseLists[face];
    }
    for (auto &entry : otherLists) {
        triangle(triangles, entry.first);
        faceLists[static_cast<std::size_t>(entry.first)] = &entry.second;
    }
    // Faces gathered per key frame by first appearance (one lookup per
    // candidate), then moved into the ordered map; the candidates are
    // located in the same walk. Walked in face order, the faces of each key
    // frame come ascending: a face repeats only next to itself.
    keyFrameIndex.reset(lowestId, highestId, candidateCount);
    std::vector<std::pair<std::int32_t, std::vector<int>>> gathered;
    for (std::size_t face = 0; face < faceLists.size(); ++face) {
        if (!faceLists[face]) continue;
        Candidates &list = *faceLists[face];
        for (std::size_t position = 0; position < list.size(); ++position) {
            const auto index = keyFrameIndex.tryEmplace(list[position].keyFrameId, gathered.size());
            if (index.second) {
                gathered.emplace_back(list[position].keyFrameId, std::vector<int>());
                if (gatheredRefs.size() < gathered.size()) gatheredRefs.emplace_back();
                gatheredRefs[index.first].clear();
            }
            std::vector<int> &faces = gathered[index.first].second;
            if (faces.empty() || faces.back() != static_cast<int>(face)) faces.push_back(static_cast<int>(face));
            gatheredRefs[index.first].push_back({static_cast<std::uint32_t>(face), &list[position].weight});
        }
    }
    for (auto &entry : gathered) facesByKeyFrame.emplace(entry.first, std::move(entry.second));
    // Positions in the ordered map from here on.
    keyFrameIndex.reset(lowestId, highestId, candidateCount);
    std::size_t position = 0;
    for (const auto &entry : facesByKeyFrame) keyFrameIndex.tryEmplace(entry.first, position++);
    candidatesByKeyFrame.resize(facesByKeyFrame.size());
    // Swapped, so that both sets of lists keep their storage for the next
    // pass.
    for (std::size_t g = 0; g < gathered.size(); ++g) {
        candidatesByKeyFrame[keyFrameIndex.at(gathered[g].first)].swap(gatheredRefs[g]);
    }
    buildNeighbours(triangles);

    // Border feathering: five rings of 0, 0.2, ..., 0.8 from the edge of what
    // the key frame sees, 1 inside.
    for (const auto &entry : facesByKeyFrame) {
        collectRegion(entry.second);
        frontier.clear();
        inFrontier.clear();
        for (const std::uint32_t v : region) {
            for (std::size_t k = neighbourBegin[v]; k < neighbourBegin[v + 1]; ++k) {
                if (!inRegion.contains(neighbourSlots[k])) {
                    if (inFrontier.insert(v)) frontier.push_back(v);
                    break;
                }
            }
        }
        hasWeight.clear();
        spreadRings(5, [](int r) { return static_cast<float>(r) / 5.0f; });
        applyVertexWeights(keyFrameIndex.at(entry.first), 1.0f);
    }
    sortAndLocateCandidates();

    // Best-view support: full weight where the key frame is the best view,
    // half in one ring of vertices around, none elsewhere.
    for (const auto &entry : facesByKeyFrame) {
        collectRegion(entry.second);
        frontier.clear();
        inFrontier.clear();
        for (const int face : entry.second) {
            const Candidates &list = *faceLists[static_cast<std::size_t>(face)];
            if (list.empty() || bestIdOfFace[static_cast<std::size_t>(face)] != entry.first) continue;
            for (const std::uint32_t v : faceSlots[static_cast<std::size_t>(face)]) {
                if (inFrontier.insert(v)) frontier.push_back(v);
            }
        }
        hasWeight.clear();
        spreadRings(2, [](int r) { return 1.0f - 0.5f * static_cast<float>(r); });
        applyVertexWeights(keyFrameIndex.at(entry.first), 0.0f);
    }
    sortAndTrimCandidates();
}

void UVMapperImpl::pruneKeyFrames(int maximum, std::vector<int> &removed) {
    removed.clear();
    if (static_cast<std::int64_t>(facesByKeyFrame.size()) <= maximum) return;
    // Faces of which each key frame is the best view, kept up to date as key
    // frames go: a face that loses its best view passes it to its next.
    absl::flat_hash_map<std::int32_t, std::size_t> bestOf;
    for (const auto &entry : facesByKeyFrame) {
        std::size_t count = 0;
        for (const int face : entry.second) {
            const Candidates &list = candidatesOf(face);
            if (!list.empty() && list.front().keyFrameId == entry.first) ++count;
        }
        bestOf[entry.first] = count;
    }
    while (static_cast<std::int64_t>(facesByKeyFrame.size()) > maximum) {
        auto weakest = facesByKeyFrame.end();
        std::size_t weakestCount = 0;
        for (auto entry = facesByKeyFrame.begin(); entry != facesByKeyFrame.end(); ++entry) {
            const std::size_t count = bestOf[entry->first];
            // Strictly fewer: among equal counts the smaller id stays chosen.
            if (weakest == facesByKeyFrame.end() || count < weakestCount) {
                weakest = entry;
                weakestCount = count;
            }
        }
        // The first and the last key frame are never removed.
        if (weakest == facesByKeyFrame.begin() || std::next(weakest) == facesByKeyFrame.end()) break;
        const std::int32_t id = weakest->first;
        for (const int face : weakest->second) {
            Candidates &list = candidatesOf(face);
            const bool wasBest = !list.empty() && list.front().keyFrameId == id;
            list.erase(std::remove_if(list.begin(), list.end(), [id](const Candidate &c) { return c.keyFrameId == id; }),
                list.end());
            if (wasBest && !list.empty()) ++bestOf[list.front().keyFrameId];
        }
        facesByKeyFrame.erase(weakest);
        removed.push_back(id);
    }
}

} // namespace

UVMapper::~UVMapper() = default;

std::unique_ptr<UVMapper> UVMapper::create() {
    return std::make_unique<UVMapperImpl>();
}

} // namespace reconstruction
