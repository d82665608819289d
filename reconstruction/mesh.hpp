#ifndef VELMORA_RECONSTRUCTION_MESH_HPP
#define VELMORA_RECONSTRUCTION_MESH_HPP

// The result of dense reconstruction: an indexed triangle mesh with optional
// normals, vertex colours, texture coordinates, per-face scores and texture
// ids, and the texture pages, with the writer of its files (Wavefront OBJ,
// an MTL material file and one PNG per texture page).
//
// A mesh is filled by one thread and then only read: once published nobody
// changes it, so readers need no lock and writeObj may run on any thread.
//
// Invariants: each per-face array is empty or as long as `faces`, and every
// index refers into its array. The operations check the lengths (a short
// array is a std::out_of_range), not the index values.

#include <velmora/types.hpp>

#include "core/util/colors.hpp"

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace reconstruction {

struct Mesh {
    // Three indices of one face, in corner order.
    using IndexTriple = std::array<std::uint32_t, 3>;
    // (u, v) in [0, 1]; v counts upwards from the bottom row of the page, as
    // OBJ files expect.
    using TexCoord = std::array<float, 2>;

    // One face with its attributes gathered (getTriangle).
    struct Triangle {
        std::array<Eigen::Vector3f, 3> positions;
        std::array<Eigen::Vector3f, 3> normals;
        // Red, green, blue in [0, 1].
        std::array<Eigen::Vector3f, 3> colors;
        std::array<Eigen::Vector2f, 3> texCoords;
        float score = 1;
        std::int32_t textureId = -1;
    };

    // Selects face indices; an empty filter selects all.
    using Filter = std::function<bool(const Mesh &, std::size_t)>;

    // Walks face indices from a start to an end, visiting those the filter
    // selects. Iterators compare by their index.
    class IndexIterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::size_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::size_t *;
        using reference = std::size_t;

        IndexIterator(std::size_t index, std::size_t end, const Mesh *mesh, Filter filter = Filter());
        std::size_t operator*() const { return index; }
        IndexIterator &operator++();
        IndexIterator operator++(int);
        bool operator==(const IndexIterator &other) const { return index == other.index; }
        bool operator!=(const IndexIterator &other) const { return index != other.index; }

    private:
        void skipUnselected();

        std::size_t index;
        std::size_t end;
        const Mesh *mesh;
        Filter filter;
    };

    // An index iterator whose value is a mapping of its index.
    template <class Value>
    class MappedIterator {
    public:
        using Mapping = std::function<Value(const Mesh &, std::size_t)>;
        using iterator_category = std::input_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = const Value *;
        using reference = Value;

        MappedIterator(IndexIterator iterator, const Mesh *mesh, Mapping mapping)
            : iterator(std::move(iterator)), mesh(mesh), mapping(std::move(mapping)) {}
        Value operator*() const { return mapping(*mesh, *iterator); }
        MappedIterator &operator++() {
            ++iterator;
            return *this;
        }
        MappedIterator operator++(int) {
            MappedIterator previous = *this;
            ++iterator;
            return previous;
        }
        bool operator==(const MappedIterator &other) const { return iterator == other.iterator; }
        bool operator!=(const MappedIterator &other) const { return iterator != other.iterator; }

    private:
        IndexIterator iterator;
        const Mesh *mesh;
        Mapping mapping;
    };

    template <class Iterator>
    class Range {
    public:
        Range(Iterator first, Iterator last) : first(std::move(first)), last(std::move(last)) {}
        Iterator begin() const { return first; }
        Iterator end() const { return last; }

    private:
        Iterator first;
        Iterator last;
    };

    using FaceRange = Range<IndexIterator>;
    // A texture id with the range of its faces.
    using TextureGroup = std::pair<int, FaceRange>;
    using TextureGroupRange = Range<MappedIterator<TextureGroup>>;

    // Vertex positions in the world frame, metres.
    std::vector<velmora::Vector3f> vertices;
    // Addressed by normalIndices.
    std::vector<velmora::Vector3f> normals;
    // Addressed by texCoordIndices.
    std::vector<TexCoord> texCoords;
    // Vertex colours, addressed by colorIndices.
    util::Colors colors;
    // Vertex indices of each triangle.
    std::vector<IndexTriple> faces;
    // Per face, one entry per corner; empty when the mesh has none.
    std::vector<IndexTriple> normalIndices;
    std::vector<IndexTriple> colorIndices;
    std::vector<IndexTriple> texCoordIndices;
    // Per face; may be empty.
    std::vector<float> faceScores;
    // Per face, the index of its texture page; empty when untextured.
    std::vector<std::int32_t> textureIds;
    // Texture pages: 8-bit with 1, 3 (blue, green, red) or 4 (blue, green,
    // red, alpha) channels, or 16-bit with 1 channel.
    std::vector<cv::Mat> textures;

    // Empties every array, the texture pages included.
    void clear();
    // No vertices.
    bool empty() const;

    // The face's corners with their attributes: normals, colours and texture
    // coordinates are zero where the mesh has none; the score is 1 and the
    // texture id -1 without per-face arrays. With flatNormals and normals in
    // the mesh every corner gets the face normal, (corner 1 - corner 0) x
    // (corner 2 - corner 0), normalised unless it is zero. A face index at or
    // past the number of faces, or a per-face array shorter than `faces`,
    // throws std::out_of_range.
    Triangle getTriangle(std::uint64_t faceIndex, bool flatNormals) const;

    // One group per texture page (one group for all faces without pages), in
    // increasing id, each with its faces in increasing index. Reading a group
    // throws std::out_of_range when textureIds is shorter than `faces`.
    TextureGroupRange getFacesGroupedByTextureId() const;

    // Writes the OBJ file at `path` (the name as given) and, with texture
    // pages, stem + ".mtl" beside it and stem + "_" + page + ".png" for every
    // non-empty page, where the stem is the file name up to its last ".".
    // Missing directories are created; a path without "/" writes into the
    // working directory. Floats are written as %g. Throws std::runtime_error
    // naming the path when a directory cannot be made or a file cannot be
    // written, and std::out_of_range (before writing anything) when a
    // per-face array is shorter than `faces`. A page of another element type
    // is fatal ("unsupported image type"): pages are made by the engine.
    void writeObj(const std::string &path) const;
};

} // namespace reconstruction

#endif
