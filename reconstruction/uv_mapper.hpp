#ifndef VELMORA_RECONSTRUCTION_UV_MAPPER_HPP
#define VELMORA_RECONSTRUCTION_UV_MAPPER_HPP

// Per-face texture candidates of the reconstructed mesh: which key frames see
// a face, where its corners lie in their colour images and how much each view
// counts. The mapper knows nothing of images or poses; the face texturing
// offers the candidates, and the mapper reshapes their weights so that a key
// frame counts mostly where it is the best view, fading out towards the edge
// of what it sees, orders every face's candidates best first, and can drop
// whole key frames that are the best view of too few faces.
//
// Calling order in each pass: clear; addCandidate for every visible (face,
// key frame) pair; refineWeights once; getCandidates per face; then
// optionally pruneKeyFrames, which works on what the last refineWeights left.
//
// Not thread-safe: used by the thread that runs the reconstruction.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace reconstruction {

class UVMapper {
public:
    struct Candidate {
        // The key frame whose colour image textures the face; 0 for a
        // candidate that uses vertex colours only.
        std::int32_t keyFrameId = 0;
        // The face's corners in the key frame's colour image as
        // (x / width, 1 - y / height): v counts upwards.
        std::array<std::array<float, 2>, 3> corners{};
        // Red, green and blue of each corner's vertex colour.
        std::array<std::array<std::uint8_t, 3>, 3> colors{};
        // Paint the face with its vertex colours instead of a key-frame image.
        bool useVertexColors = false;
        // Blending weight; larger is better.
        float weight = 0;
    };

    virtual ~UVMapper();

    // Empties every face's candidate list and the faces of every key frame.
    virtual void clear() = 0;
    // Appends a copy of the candidate to the face's list.
    virtual void addCandidate(int faceIndex, const Candidate &candidate) = 0;
    // Replaces `out` by a copy of the face's list (empty when it has none).
    virtual void getCandidates(int faceIndex, std::vector<Candidate> &out) const = 0;
    // Rewrites the weights of every candidate and orders each face's list,
    // best first, dropping candidates whose weight ends at 0 or below. The
    // face index of a candidate selects its triangle; of each 64-bit vertex
    // index the low 32 bits identify the vertex. A face index without a
    // triangle throws std::out_of_range.
    //
    // Per key frame K, in ascending id, over the vertices of the faces K has
    // candidates for: (1) vertices on the edge of that region get 0, their
    // inner neighbours 0.2, then 0.4, 0.6, 0.8, and all deeper ones 1; (2)
    // the vertices of the faces whose best candidate (after (1)) is K get 1,
    // one ring of neighbours around them 0.5, the rest 0. Each time K's
    // candidates are multiplied by the mean of their face's three vertex
    // values.
    virtual void refineWeights(const std::vector<std::array<std::int64_t, 3>> &triangles) = 0;
    // While more than `maximum` key frames have faces: the key frame that is
    // the best candidate of the fewest faces (the smaller id among equals) is
    // removed from every face and appended to `removed`, unless it is the
    // first or the last key frame, which ends the pruning for this call.
    virtual void pruneKeyFrames(int maximum, std::vector<int> &removed) = 0;

    static std::unique_ptr<UVMapper> create();
};

} // namespace reconstruction

#endif
