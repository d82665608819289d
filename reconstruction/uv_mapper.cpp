#include "reconstruction/uv_mapper.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

namespace reconstruction {
namespace {

using VertexKey = std::int32_t;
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

// Candidates in offer order, in blocks that never move: a pass with more
// candidates than any before only adds blocks, rather than copying all of
// them to fresh memory, whose pages are slow to fault in. The blocks are kept
// from pass to pass.
class CandidateStore {
public:
    std::size_t size() const { return count; }
    void clear() { count = 0; }
    void push_back(const UVMapper::Candidate &candidate) {
        if ((count >> kBlockBits) == blocks.size()) blocks.push_back(std::make_unique<UVMapper::Candidate[]>(kBlockSize));
        (*this)[count++] = candidate;
    }
    UVMapper::Candidate &operator[](std::size_t i) { return blocks[i >> kBlockBits][i & (kBlockSize - 1)]; }
    const UVMapper::Candidate &operator[](std::size_t i) const { return blocks[i >> kBlockBits][i & (kBlockSize - 1)]; }

private:
    static constexpr std::size_t kBlockBits = 12;
    static constexpr std::size_t kBlockSize = std::size_t(1) << kBlockBits;
    std::vector<std::unique_ptr<UVMapper::Candidate[]>> blocks;
    std::size_t count = 0;
};

// The candidates of all faces live in one store in the order they were
// offered; a face's list is a range of an index array into it, so that the
// lists are reordered, trimmed and pruned by moving 32-bit indices. The
// faces, key frames and weights of the candidates, which refining and
// pruning walk, sit in arrays of their own. The vertex
// keys of a surface are the positions of its vertices, so the sets and maps
// over vertices are arrays over the range of keys the triangles use (the
// neighbour map in compressed rows).
class UVMapperImpl : public UVMapper {
public:
    void clear() override {
        offers.clear();
        offerFaces.clear();
        offerIds.clear();
        weights.clear();
        facesAscending = true;
        organized = false;
        faceIds.clear();
        listBegin.clear();
        listEnd.clear();
        keyFrameIds.clear();
        lowestId = 0;
        highestId = -1;
    }

    void addCandidate(int faceIndex, const Candidate &candidate) override {
        // Offered after the lists were formed (outside the usual calling
        // order): the lists as they stand become the offers again, so that
        // the candidate is appended to what the face's list holds now.
        if (organized) flattenLists();
        if (offerIds.empty()) lowestId = highestId = candidate.keyFrameId;
        lowestId = std::min(lowestId, candidate.keyFrameId);
        highestId = std::max(highestId, candidate.keyFrameId);
        if (!offerFaces.empty() && faceIndex < offerFaces.back()) facesAscending = false;
        offers.push_back(candidate);
        offerFaces.push_back(faceIndex);
        offerIds.push_back(candidate.keyFrameId);
        weights.push_back(candidate.weight);
    }

    void getCandidates(int faceIndex, std::vector<Candidate> &out) const override {
        out.clear();
        // The lists are formed on first use, which only reshapes what the
        // mapper holds; create() hands out a mapper that is not const.
        const_cast<UVMapperImpl *>(this)->organize();
        const std::size_t p = positionOf(faceIndex);
        if (p == kNoPosition) return;
        out.reserve(listEnd[p] - listBegin[p]);
        for (std::uint32_t k = listBegin[p]; k < listEnd[p]; ++k) {
            out.push_back(offers[order[k]]);
            out.back().weight = weights[order[k]];
        }
    }

    void refineWeights(const Triangles &triangles) override;
    void pruneKeyFrames(int maximum, std::vector<int> &removed) override;

private:
    static constexpr std::size_t kNoPosition = ~std::size_t(0);

    // The vertex's position in the arrays.
    std::size_t slot(std::int64_t index) const {
        return static_cast<std::size_t>(static_cast<std::int64_t>(vertexKey(index)) - lowestKey);
    }
    // Forms the faces' lists from the offers: each face's candidates in the
    // order they were offered, the faces ascending.
    void organize();
    // The offers become the lists as they stand (weights included).
    void flattenLists();
    // The face's place among the faces with lists; kNoPosition for none.
    std::size_t positionOf(int face) const {
        if (!positionByFace.empty() || faceIds.empty()) {
            if (face < 0 || static_cast<std::size_t>(face) >= positionByFace.size()) return kNoPosition;
            const std::uint32_t p = positionByFace[static_cast<std::size_t>(face)];
            return p == kNoFace ? kNoPosition : p;
        }
        const auto found = std::lower_bound(faceIds.begin(), faceIds.end(), face);
        return found == faceIds.end() || *found != face ? kNoPosition : static_cast<std::size_t>(found - faceIds.begin());
    }
    // The candidate indices of the list at the face's position.
    std::uint32_t *listFirst(std::size_t p) { return order.data() + listBegin[p]; }
    std::uint32_t *listLast(std::size_t p) { return order.data() + listEnd[p]; }
    // The key frames in ascending id and their faces and candidates.
    void gatherKeyFrames();
    void buildNeighbours(const Triangles &triangles);
    // The vertices of the k-th key frame's faces into the region (emptied
    // first).
    void collectRegion(std::size_t k);
    // Rings outwards from the frontier inside the region: ring r gets
    // ringWeight(r) for r below `rings`; the frontier is consumed.
    template <class RingWeight>
    void spreadRings(int rings, RingWeight ringWeight);
    // Every region vertex without a weight gets `rest`; then the k-th key
    // frame's candidates are multiplied by the mean weight of their face's
    // vertices.
    void applyVertexWeights(std::size_t k, float rest);
    // Orders the face's list by weight, best first, keeping the order of
    // equal weights.
    void sortCandidates(std::size_t p);

    // Every candidate offered since the last clear, in offer order (their
    // weights as offered), and its face, key frame id and weight (refined
    // once refineWeights is done).
    CandidateStore offers;
    std::vector<int> offerFaces;
    std::vector<std::int32_t> offerIds;
    std::vector<float> weights;
    bool facesAscending = true;
    // Whether the lists below hold the offers.
    bool organized = false;
    // The faces with lists, ascending; the list at position p is
    // order[listBegin[p], listEnd[p]) (the end moves in as candidates go).
    std::vector<int> faceIds;
    std::vector<std::uint32_t> listBegin;
    std::vector<std::uint32_t> listEnd;
    std::vector<std::uint32_t> order;
    // Face index to position, for faces numbered from 0 without wide gaps
    // (empty otherwise: the positions are then searched).
    static constexpr std::uint32_t kNoFace = ~std::uint32_t(0);
    std::vector<std::uint32_t> positionByFace;

    // Each candidate's key frame: its place in first appearance while the
    // key frames are gathered, then its position in keyFrameIds.
    std::vector<std::uint32_t> keyFrameOf;
    KeyFramePositions keyFrameIndex;
    // The span of the offered key frames' ids (a bound: pruning can only
    // narrow it).
    std::int32_t lowestId = 0;
    std::int32_t highestId = -1;
    // Ascending id order decides the order of the passes and of pruning.
    // The k-th key frame's faces (ascending, distinct) are
    // keyFrameFaces[keyFrameBegin[k], keyFrameFacesEnd[k]) and its
    // candidates keyFrameCandidates[keyFrameBegin[k], keyFrameBegin[k + 1]),
    // as of the last refineWeights.
    std::vector<std::int32_t> keyFrameIds;
    std::vector<std::uint32_t> keyFrameBegin;
    std::vector<std::uint32_t> keyFrameFacesEnd;
    std::vector<int> keyFrameFaces;
    struct CandidateRef {
        std::uint32_t face;
        std::uint32_t index;
    };
    std::vector<CandidateRef> keyFrameCandidates;
    // Scratch of gatherKeyFrames.
    std::vector<std::int32_t> gatheredIds;
    std::vector<std::uint32_t> rankOfGathered;
    std::vector<std::uint32_t> fillCandidates;
    std::vector<int> lastFaceOf;
    // The position of each face's best key frame (kNoFace for a face
    // without candidates), by face index.
    std::vector<std::uint32_t> bestOfFace;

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
    std::vector<std::pair<float, std::uint32_t>> sortScratch;
    std::vector<std::size_t> fillScratch;
};

void UVMapperImpl::organize() {
    if (organized) return;
    organized = true;
    const std::size_t count = offers.size();
    order.resize(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
    if (!facesAscending) {
        // Stable: a face's candidates keep the order of their offers.
        std::stable_sort(order.begin(), order.end(),
            [this](std::uint32_t a, std::uint32_t b) { return offerFaces[a] < offerFaces[b]; });
    }
    faceIds.clear();
    listBegin.clear();
    listEnd.clear();
    for (std::size_t k = 0; k < count; ++k) {
        const int face = offerFaces[order[k]];
        if (faceIds.empty() || faceIds.back() != face) {
            if (!faceIds.empty()) listEnd.push_back(static_cast<std::uint32_t>(k));
            faceIds.push_back(face);
            listBegin.push_back(static_cast<std::uint32_t>(k));
        }
    }
    if (!faceIds.empty()) listEnd.push_back(static_cast<std::uint32_t>(count));
    positionByFace.clear();
    if (!faceIds.empty() && faceIds.front() >= 0 &&
        static_cast<std::size_t>(faceIds.back()) < 4 * faceIds.size() + (std::size_t(1) << 16)) {
        positionByFace.assign(static_cast<std::size_t>(faceIds.back()) + 1, kNoFace);
        for (std::size_t p = 0; p < faceIds.size(); ++p) {
            positionByFace[static_cast<std::size_t>(faceIds[p])] = static_cast<std::uint32_t>(p);
        }
    }
}

void UVMapperImpl::flattenLists() {
    std::vector<Candidate> lists;
    std::vector<int> faces;
    for (std::size_t p = 0; p < faceIds.size(); ++p) {
        for (std::uint32_t k = listBegin[p]; k < listEnd[p]; ++k) {
            lists.push_back(offers[order[k]]);
            lists.back().weight = weights[order[k]];
            faces.push_back(faceIds[p]);
        }
    }
    offers.clear();
    offerFaces.swap(faces);
    offerIds.clear();
    weights.clear();
    for (const Candidate &candidate : lists) {
        offers.push_back(candidate);
        offerIds.push_back(candidate.keyFrameId);
        weights.push_back(candidate.weight);
    }
    facesAscending = true;
    organized = false;
}

void UVMapperImpl::gatherKeyFrames() {
    const std::size_t count = offers.size();
    keyFrameOf.resize(count);
    // Key frames by first appearance (one lookup per candidate), then
    // ranked by id.
    keyFrameIndex.reset(lowestId, highestId, count);
    gatheredIds.clear();
    for (std::size_t p = 0; p < faceIds.size(); ++p) {
        for (std::uint32_t k = listBegin[p]; k < listEnd[p]; ++k) {
            const std::uint32_t i = order[k];
            const std::int32_t id = offerIds[i];
            const auto entry = keyFrameIndex.tryEmplace(id, gatheredIds.size());
            if (entry.second) gatheredIds.push_back(id);
            keyFrameOf[i] = static_cast<std::uint32_t>(entry.first);
        }
    }
    keyFrameIds = gatheredIds;
    std::sort(keyFrameIds.begin(), keyFrameIds.end());
    rankOfGathered.resize(gatheredIds.size());
    for (std::size_t g = 0; g < gatheredIds.size(); ++g) {
        rankOfGathered[g] = static_cast<std::uint32_t>(
            std::lower_bound(keyFrameIds.begin(), keyFrameIds.end(), gatheredIds[g]) - keyFrameIds.begin());
    }
    const std::size_t frames = keyFrameIds.size();
    keyFrameBegin.assign(frames + 1, 0);
    for (std::size_t p = 0; p < faceIds.size(); ++p) {
        for (std::uint32_t k = listBegin[p]; k < listEnd[p]; ++k) {
            const std::uint32_t i = order[k];
            keyFrameOf[i] = rankOfGathered[keyFrameOf[i]];
            ++keyFrameBegin[keyFrameOf[i] + 1];
        }
    }
    for (std::size_t k = 0; k < frames; ++k) keyFrameBegin[k + 1] += keyFrameBegin[k];
    // Walked in face order, the faces of each key frame come ascending: a
    // face repeats only next to itself.
    fillCandidates.assign(keyFrameBegin.begin(), keyFrameBegin.end() - 1);
    keyFrameFacesEnd.assign(keyFrameBegin.begin(), keyFrameBegin.end() - 1);
    lastFaceOf.assign(frames, -1);
    keyFrameCandidates.resize(keyFrameBegin[frames]);
    keyFrameFaces.resize(keyFrameBegin[frames]);
    for (std::size_t p = 0; p < faceIds.size(); ++p) {
        const int face = faceIds[p];
        for (std::uint32_t k = listBegin[p]; k < listEnd[p]; ++k) {
            const std::uint32_t i = order[k];
            const std::uint32_t frame = keyFrameOf[i];
            keyFrameCandidates[fillCandidates[frame]++] = {static_cast<std::uint32_t>(face), i};
            if (lastFaceOf[frame] != face) {
                lastFaceOf[frame] = face;
                keyFrameFaces[keyFrameFacesEnd[frame]++] = face;
            }
        }
    }
}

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
    std::vector<std::size_t> &fill = fillScratch;
    fill.assign(neighbourBegin.begin(), neighbourBegin.end() - 1);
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

void UVMapperImpl::collectRegion(std::size_t k) {
    region.clear();
    inRegion.clear();
    // The faces were checked against the triangles when they were gathered.
    for (std::uint32_t f = keyFrameBegin[k]; f < keyFrameFacesEnd[k]; ++f) {
        for (const std::uint32_t v : faceSlots[static_cast<std::size_t>(keyFrameFaces[f])]) {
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
    for (std::uint32_t c = keyFrameBegin[k]; c < keyFrameBegin[k + 1]; ++c) {
        const CandidateRef &ref = keyFrameCandidates[c];
        float sum = 0;
        for (const std::uint32_t v : faceSlots[ref.face]) sum += vertexWeights[v];
        weights[ref.index] *= sum / 3.0f;
    }
}

void UVMapperImpl::sortCandidates(std::size_t p) {
    // Stable, so that equal weights keep the order in which the candidates
    // were offered: an insertion sort, since the lists are short (the views
    // of one face) and it needs no memory.
    std::uint32_t *first = listFirst(p);
    const auto size = static_cast<std::size_t>(listLast(p) - first);
    bool sorted = true;
    for (std::size_t i = 1; i < size && sorted; ++i) sorted = !(weights[first[i]] > weights[first[i - 1]]);
    if (sorted) return;
    sortScratch.resize(size);
    for (std::size_t i = 0; i < size; ++i) sortScratch[i] = {weights[first[i]], first[i]};
    for (std::size_t i = 1; i < size; ++i) {
        const std::pair<float, std::uint32_t> moved = sortScratch[i];
        std::size_t j = i;
        for (; j > 0 && moved.first > sortScratch[j - 1].first; --j) sortScratch[j] = sortScratch[j - 1];
        sortScratch[j] = moved;
    }
    for (std::size_t i = 0; i < size; ++i) first[i] = sortScratch[i].second;
}

void UVMapperImpl::refineWeights(const Triangles &triangles) {
    organize();
    keyFrameIds.clear();
    if (!faceIds.empty() && (faceIds.front() < 0 || static_cast<std::size_t>(faceIds.back()) >= triangles.size())) {
        missingKey();
    }
    gatherKeyFrames();
    buildNeighbours(triangles);

    // Border feathering: five rings of 0, 0.2, ..., 0.8 from the edge of what
    // the key frame sees, 1 inside.
    for (std::size_t k = 0; k < keyFrameIds.size(); ++k) {
        collectRegion(k);
        frontier.clear();
        inFrontier.clear();
        for (const std::uint32_t v : region) {
            for (std::size_t n = neighbourBegin[v]; n < neighbourBegin[v + 1]; ++n) {
                if (!inRegion.contains(neighbourSlots[n])) {
                    if (inFrontier.insert(v)) frontier.push_back(v);
                    break;
                }
            }
        }
        hasWeight.clear();
        spreadRings(5, [](int r) { return static_cast<float>(r) / 5.0f; });
        applyVertexWeights(k, 1.0f);
    }
    bestOfFace.assign(triangles.size(), kNoFace);
    for (std::size_t p = 0; p < faceIds.size(); ++p) {
        sortCandidates(p);
        if (listEnd[p] > listBegin[p]) bestOfFace[static_cast<std::size_t>(faceIds[p])] = keyFrameOf[*listFirst(p)];
    }

    // Best-view support: full weight where the key frame is the best view,
    // half in one ring of vertices around, none elsewhere.
    for (std::size_t k = 0; k < keyFrameIds.size(); ++k) {
        collectRegion(k);
        frontier.clear();
        inFrontier.clear();
        for (std::uint32_t f = keyFrameBegin[k]; f < keyFrameFacesEnd[k]; ++f) {
            const auto face = static_cast<std::size_t>(keyFrameFaces[f]);
            if (bestOfFace[face] != k) continue;
            for (const std::uint32_t v : faceSlots[face]) {
                if (inFrontier.insert(v)) frontier.push_back(v);
            }
        }
        hasWeight.clear();
        spreadRings(2, [](int r) { return 1.0f - 0.5f * static_cast<float>(r); });
        applyVertexWeights(k, 0.0f);
    }
    for (std::size_t p = 0; p < faceIds.size(); ++p) {
        sortCandidates(p);
        while (listEnd[p] > listBegin[p] && !(weights[order[listEnd[p] - 1]] > 0.0f)) --listEnd[p];
    }
}

void UVMapperImpl::pruneKeyFrames(int maximum, std::vector<int> &removed) {
    removed.clear();
    if (static_cast<std::int64_t>(keyFrameIds.size()) <= maximum) return;
    organize();
    // The id of the first candidate of the face's list; 0 with `has` false
    // for a face whose list is empty.
    const auto bestIdOf = [this](int face, bool &has) {
        const std::size_t p = positionOf(face);
        has = p != kNoPosition && listEnd[p] > listBegin[p];
        return has ? offerIds[order[listBegin[p]]] : 0;
    };
    const auto frameOf = [this](std::int32_t id) {
        const auto found = std::lower_bound(keyFrameIds.begin(), keyFrameIds.end(), id);
        return found == keyFrameIds.end() || *found != id ? kNoPosition : static_cast<std::size_t>(found - keyFrameIds.begin());
    };
    // Faces of which each key frame is the best view, kept up to date as key
    // frames go: a face that loses its best view passes it to its next.
    const std::size_t frames = keyFrameIds.size();
    std::vector<std::size_t> bestCount(frames, 0);
    for (std::size_t k = 0; k < frames; ++k) {
        for (std::uint32_t f = keyFrameBegin[k]; f < keyFrameFacesEnd[k]; ++f) {
            bool has = false;
            if (bestIdOf(keyFrameFaces[f], has) == keyFrameIds[k] && has) ++bestCount[k];
        }
    }
    std::vector<bool> gone(frames, false);
    std::size_t remaining = frames;
    while (static_cast<std::int64_t>(remaining) > maximum) {
        std::size_t weakest = kNoPosition;
        std::size_t firstLive = kNoPosition;
        std::size_t lastLive = kNoPosition;
        for (std::size_t k = 0; k < frames; ++k) {
            if (gone[k]) continue;
            if (firstLive == kNoPosition) firstLive = k;
            lastLive = k;
            // Strictly fewer: among equal counts the smaller id stays chosen.
            if (weakest == kNoPosition || bestCount[k] < bestCount[weakest]) weakest = k;
        }
        // The first and the last key frame are never removed.
        if (weakest == kNoPosition || weakest == firstLive || weakest == lastLive) break;
        const std::int32_t id = keyFrameIds[weakest];
        for (std::uint32_t f = keyFrameBegin[weakest]; f < keyFrameFacesEnd[weakest]; ++f) {
            const std::size_t p = positionOf(keyFrameFaces[f]);
            if (p == kNoPosition) continue;
            std::uint32_t *first = listFirst(p);
            std::uint32_t *last = listLast(p);
            const bool wasBest = first != last && offerIds[*first] == id;
            last = std::remove_if(first, last, [this, id](std::uint32_t i) { return offerIds[i] == id; });
            listEnd[p] = static_cast<std::uint32_t>(last - order.data());
            if (wasBest && first != last) {
                const std::size_t next = frameOf(offerIds[*first]);
                if (next != kNoPosition) ++bestCount[next];
            }
        }
        gone[weakest] = true;
        --remaining;
        removed.push_back(id);
    }
    // What is left for a later call.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < frames; ++k) {
        if (gone[k]) continue;
        keyFrameIds[kept] = keyFrameIds[k];
        keyFrameBegin[kept] = keyFrameBegin[k];
        keyFrameFacesEnd[kept] = keyFrameFacesEnd[k];
        ++kept;
    }
    keyFrameIds.resize(kept);
    keyFrameFacesEnd.resize(kept);
    keyFrameBegin.resize(kept);
}

} // namespace

UVMapper::~UVMapper() = default;

std::unique_ptr<UVMapper> UVMapper::create() {
    return std::make_unique<UVMapperImpl>();
}

} // namespace reconstruction
