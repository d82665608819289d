#include "reconstruction/uv_mapper.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace reconstruction {
namespace {

using VertexKey = std::int32_t;
using VertexSet = absl::flat_hash_set<VertexKey>;
using Candidates = std::vector<UVMapper::Candidate>;

// Only the low 32 bits of a vertex index identify the vertex.
VertexKey vertexKey(std::int64_t index) {
    return static_cast<VertexKey>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(index)));
}

[[noreturn]] void missingKey() {
    throw std::out_of_range("invalid map<K, T> key");
}

class UVMapperImpl : public UVMapper {
public:
    void clear() override {
        candidatesByFace.clear();
        facesByKeyFrame.clear();
    }

    void addCandidate(int faceIndex, const Candidate &candidate) override {
        candidatesByFace[faceIndex].push_back(candidate);
    }

    void getCandidates(int faceIndex, std::vector<Candidate> &out) const override {
        out.clear();
        const auto entry = candidatesByFace.find(faceIndex);
        if (entry != candidatesByFace.end()) out = entry->second;
    }

    void refineWeights(const std::vector<std::array<std::int64_t, 3>> &triangles) override;
    void pruneKeyFrames(int maximum, std::vector<int> &removed) override;

private:
    const std::array<std::int64_t, 3> &triangle(const std::vector<std::array<std::int64_t, 3>> &triangles, int face) const {
        if (face < 0 || static_cast<std::size_t>(face) >= triangles.size()) missingKey();
        return triangles[static_cast<std::size_t>(face)];
    }
    Candidates &candidatesOf(int face) {
        const auto entry = candidatesByFace.find(face);
        if (entry == candidatesByFace.end()) missingKey();
        return entry->second;
    }
    // The vertices of the faces, into `region` (emptied first).
    void collectRegion(const std::vector<std::array<std::int64_t, 3>> &triangles, const absl::flat_hash_set<int> &faces,
        VertexSet &region);
    // Rings outwards from `frontier` inside `region`: ring r gets ringWeight(r)
    // for r below `rings`; the frontier is consumed.
    template <class RingWeight>
    void spreadRings(const VertexSet &region, int rings, RingWeight ringWeight);
    // Multiplies K's candidates of each face of the set by the mean weight
    // of the face's vertices.
    void applyVertexWeights(const std::vector<std::array<std::int64_t, 3>> &triangles, std::int32_t keyFrameId,
        const absl::flat_hash_set<int> &faces);
    void sortCandidates();

    absl::flat_hash_map<int, Candidates> candidatesByFace;
    // Ascending id order decides the order of the passes and of pruning.
    std::map<std::int32_t, absl::flat_hash_set<int>> facesByKeyFrame;

    absl::flat_hash_map<VertexKey, std::vector<VertexKey>> neighbours;
    VertexSet region;
    VertexSet frontier;
    VertexSet nextFrontier;
    absl::flat_hash_map<VertexKey, float> vertexWeights;
};

void UVMapperImpl::collectRegion(
    const std::vector<std::array<std::int64_t, 3>> &triangles, const absl::flat_hash_set<int> &faces, VertexSet &out) {
    out.clear();
    for (const int face : faces) {
        for (const std::int64_t index : triangle(triangles, face)) out.insert(vertexKey(index));
    }
}

template <class RingWeight>
void UVMapperImpl::spreadRings(const VertexSet &regionVertices, int rings, RingWeight ringWeight) {
    for (int r = 0; r < rings && !frontier.empty(); ++r) {
        nextFrontier.clear();
        for (const VertexKey v : frontier) {
            vertexWeights[v] = ringWeight(r);
            const auto around = neighbours.find(v);
            if (around == neighbours.end()) continue;
            for (const VertexKey u : around->second) {
                if (vertexWeights.contains(u) || frontier.contains(u) || !regionVertices.contains(u)) continue;
                nextFrontier.insert(u);
            }
        }
        std::swap(frontier, nextFrontier);
    }
}

void UVMapperImpl::applyVertexWeights(
    const std::vector<std::array<std::int64_t, 3>> &triangles, std::int32_t keyFrameId, const absl::flat_hash_set<int> &faces) {
    for (const int face : faces) {
        const std::array<std::int64_t, 3> &corners = triangle(triangles, face);
        float sum = 0;
        for (const std::int64_t index : corners) {
            const auto weight = vertexWeights.find(vertexKey(index));
            if (weight == vertexWeights.end()) missingKey();
            sum += weight->second;
        }
        const float mean = sum / 3.0f;
        for (Candidate &candidate : candidatesOf(face)) {
            if (candidate.keyFrameId == keyFrameId) candidate.weight *= mean;
        }
    }
}

void UVMapperImpl::sortCandidates() {
    // Stable, so that equal weights keep the order in which the candidates
    // were offered.
    for (auto &entry : candidatesByFace) {
        std::stable_sort(entry.second.begin(), entry.second.end(),
            [](const Candidate &a, const Candidate &b) { return a.weight > b.weight; });
    }
}

void UVMapperImpl::refineWeights(const std::vector<std::array<std::int64_t, 3>> &triangles) {
    facesByKeyFrame.clear();
    neighbours.clear();
    // Every vertex is its own neighbour: the pairs include (a, a).
    for (const auto &corners : triangles) {
        for (const std::int64_t a : corners) {
            std::vector<VertexKey> &list = neighbours[vertexKey(a)];
            for (const std::int64_t b : corners) list.push_back(vertexKey(b));
        }
    }
    for (auto &entry : neighbours) {
        std::vector<VertexKey> &list = entry.second;
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    for (const auto &entry : candidatesByFace) {
        for (const Candidate &candidate : entry.second) facesByKeyFrame[candidate.keyFrameId].insert(entry.first);
    }

    // Border feathering: five rings of 0, 0.2, ..., 0.8 from the edge of what
    // the key frame sees, 1 inside.
    for (const auto &entry : facesByKeyFrame) {
        collectRegion(triangles, entry.second, region);
        frontier.clear();
        for (const VertexKey v : region) {
            const auto around = neighbours.find(v);
            if (around == neighbours.end()) continue;
            for (const VertexKey u : around->second) {
                if (!region.contains(u)) {
                    frontier.insert(v);
                    break;
                }
            }
        }
        vertexWeights.clear();
        spreadRings(region, 5, [](int r) { return static_cast<float>(r) / 5.0f; });
        for (const VertexKey v : region) vertexWeights.try_emplace(v, 1.0f);
        applyVertexWeights(triangles, entry.first, entry.second);
    }
    sortCandidates();

    // Best-view support: full weight where the key frame is the best view,
    // half in one ring of vertices around, none elsewhere.
    for (const auto &entry : facesByKeyFrame) {
        collectRegion(triangles, entry.second, region);
        frontier.clear();
        for (const int face : entry.second) {
            const Candidates &list = candidatesOf(face);
            if (list.empty() || list.front().keyFrameId != entry.first) continue;
            for (const std::int64_t index : triangle(triangles, face)) frontier.insert(vertexKey(index));
        }
        vertexWeights.clear();
        spreadRings(region, 2, [](int r) { return 1.0f - 0.5f * static_cast<float>(r); });
        for (const VertexKey v : region) vertexWeights.try_emplace(v, 0.0f);
        applyVertexWeights(triangles, entry.first, entry.second);
    }
    sortCandidates();
    for (auto &entry : candidatesByFace) {
        Candidates &list = entry.second;
        while (!list.empty() && !(list.back().weight > 0.0f)) list.pop_back();
    }
}

void UVMapperImpl::pruneKeyFrames(int maximum, std::vector<int> &removed) {
    removed.clear();
    while (static_cast<std::int64_t>(facesByKeyFrame.size()) > maximum) {
        auto weakest = facesByKeyFrame.end();
        std::size_t weakestCount = 0;
        for (auto entry = facesByKeyFrame.begin(); entry != facesByKeyFrame.end(); ++entry) {
            std::size_t count = 0;
            for (const int face : entry->second) {
                const Candidates &list = candidatesOf(face);
                if (!list.empty() && list.front().keyFrameId == entry->first) ++count;
            }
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
            list.erase(std::remove_if(list.begin(), list.end(), [id](const Candidate &c) { return c.keyFrameId == id; }),
                list.end());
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
