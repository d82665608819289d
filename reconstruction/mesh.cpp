/*
 * Gives read access to an indexed triangle mesh and writes it out as OBJ, MTL and PNG files. Faces
 * are walked lazily: an index iterator steps over faces its filter rejects, and a mapped iterator
 * turns page numbers into groups of such ranges, from which writeObj emits one section per group.
 * The ranges point into the mesh, so it must outlive them and stay unchanged during a walk. Text
 * goes through a buffered writer that needs an explicit close.
 */
#include "reconstruction/mesh.hpp"

#include "core/util/file_utils.hpp"
#include "core/util/logging.hpp"

#include <Eigen/Geometry>
#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace reconstruction {
namespace {

// A per-face array must be empty or cover every face.
void requireFaceArray(std::size_t length, std::size_t faceCount) {
    // Longer arrays pass: with 6 faces, lengths 0, 6 and 7 are accepted and 5 throws. After this
    // check a valid face index can subscript a non-empty array directly.
    if (length != 0 && length < faceCount) util::throwInvalidSubscript();
}

Eigen::Vector3f toEigen(const velmora::Vector3f &v) {
    return Eigen::Vector3f(v.x, v.y, v.z);
}

template <class T>
const T &element(const std::vector<T> &array, std::size_t index) {
    if (index >= array.size()) util::throwInvalidSubscript();
    return array[index];
}

// Keep in step with the cases of savePage: writeObj uses this to refuse a page before it creates
// files, and a type listed here without a case there would fail only once output has begun.
bool isSupportedPage(const cv::Mat &page) {
    const int type = page.type();
    return type == CV_8UC1 || type == CV_8UC3 || type == CV_8UC4 || type == CV_16UC1;
}

// A text file written through a large buffer; every failure (opening,
// writing, closing) is an exception naming the file.
class TextFile {
public:
    explicit TextFile(const std::string &path) : path(path), file(std::fopen(path.c_str(), "wb")) {
        if (!file) fail();
        buffer.reserve(kFlushSize + 256);
    }
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;
    // Only releases the stream, for example during an exception: buffered text is not flushed and
    // a failing fclose goes unnoticed. Finishing a file takes a call to close().
    ~TextFile() {
        if (file) std::fclose(file);
    }

    TextFile &operator<<(const char *text) {
        buffer.append(text);
        return *this;
    }
    TextFile &operator<<(const std::string &text) {
        buffer.append(text);
        return *this;
    }
    TextFile &operator<<(char c) {
        buffer.push_back(c);
        return *this;
    }
    TextFile &operator<<(std::uint64_t value) {
        char digits[24];
        const std::to_chars_result result = std::to_chars(digits, digits + sizeof(digits), value);
        buffer.append(digits, result.ptr);
        return *this;
    }
    // A standard stream's default float format: %g, precision 6.
    TextFile &operator<<(float value) {
        char digits[32];
        const std::to_chars_result result =
            std::to_chars(digits, digits + sizeof(digits), static_cast<double>(value), std::chars_format::general, 6);
        buffer.append(digits, result.ptr);
        return *this;
    }

    // Ends a line; writes the buffer out once it is large.
    void endLine() {
        buffer.push_back('\n');
        if (buffer.size() >= kFlushSize) flush();
    }

    void close() {
        flush();
        // The member is cleared before fclose because the stream is gone even when closing fails;
        // otherwise the destructor could close it a second time.
        std::FILE *closing = file;
        file = nullptr;
        if (std::fclose(closing) != 0) fail();
    }

private:
    static constexpr std::size_t kFlushSize = 1 << 20;

    void flush() {
        if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) fail();
        buffer.clear();
    }

    [[noreturn]] void fail() {
        // Read errno before building the message, since the string allocations may overwrite it.
        const int error = errno;
        throw std::runtime_error("Could not write " + path + (error ? std::string(": ") + std::strerror(error) : ""));
    }

    std::string path;
    std::FILE *file;
    std::string buffer;
};

// LodePNG's file encoder with its default settings; pages are stored
// blue-green-red(-alpha) and 16-bit samples in the machine's byte order, PNG
// wants red first and big-endian samples.
void savePage(const cv::Mat &page, const std::string &path) {
    cv::Mat pixels;
    LodePNGColorType colorType = LCT_GREY;
    unsigned bitDepth = 8;
    switch (page.type()) {
    case CV_8UC1:
        // The encoder gets one pointer and expects rows to follow each other without gaps. A page
        // that is a view into a wider image has gaps and is cloned; otherwise the pixels are
        // shared without a copy.
        pixels = page.isContinuous() ? page : page.clone();
        break;
    case CV_16UC1:
        pixels.create(page.size(), CV_16UC1);
        for (int row = 0; row < page.rows; ++row) {
            const std::uint16_t *in = page.ptr<std::uint16_t>(row);
            std::uint8_t *out = pixels.ptr<std::uint8_t>(row);
            for (int column = 0; column < page.cols; ++column) {
                // Shifting the value instead of copying its bytes puts the high byte first on any
                // machine: 0x1234 is stored as 0x12, 0x34.
                out[2 * column] = static_cast<std::uint8_t>(in[column] >> 8);
                out[2 * column + 1] = static_cast<std::uint8_t>(in[column] & 0xff);
            }
        }
        bitDepth = 16;
        break;
    case CV_8UC3:
        cv::cvtColor(page, pixels, cv::COLOR_BGR2RGB);
        colorType = LCT_RGB;
        break;
    case CV_8UC4:
        cv::cvtColor(page, pixels, cv::COLOR_BGRA2RGBA);
        colorType = LCT_RGBA;
        break;
    default:
        util::fatal("unsupported image type");
    }
    const unsigned error = lodepng::encode(path, pixels.ptr<unsigned char>(), static_cast<unsigned>(page.cols),
        static_cast<unsigned>(page.rows), colorType, bitDepth);
    if (error) {
        throw std::runtime_error("Failed to save image " + path + ". (" + lodepng_error_text(error) + ")");
    }
}

} // namespace

Mesh::IndexIterator::IndexIterator(std::size_t index, std::size_t end, const Mesh *mesh, Filter filter)
    : index(index), end(end), mesh(mesh), filter(std::move(filter)) {
    // Moves to the first selected index at once, so a new iterator can be dereferenced, or already
    // equals the end when nothing matches.
    skipUnselected();
}

Mesh::IndexIterator &Mesh::IndexIterator::operator++() {
    ++index;
    skipUnselected();
    return *this;
}

Mesh::IndexIterator Mesh::IndexIterator::operator++(int) {
    IndexIterator previous = *this;
    ++*this;
    return previous;
}

void Mesh::IndexIterator::skipUnselected() {
    // With a filter, the search stops at `end` without testing it. Comparison looks at the index
    // alone, so a filtered iterator that runs out still meets an end iterator built without a
    // filter.
    if (!filter) return;
    while (index < end && !filter(*mesh, index)) ++index;
}

void Mesh::clear() {
    vertices.clear();
    normals.clear();
    texCoords.clear();
    colors.clear();
    faces.clear();
    normalIndices.clear();
    colorIndices.clear();
    texCoordIndices.clear();
    faceScores.clear();
    textureIds.clear();
    textures.clear();
}

bool Mesh::empty() const {
    return vertices.empty();
}

Mesh::Triangle Mesh::getTriangle(std::uint64_t faceIndex, bool flatNormals) const {
    if (faceIndex >= faces.size()) util::throwInvalidSubscript();
    // All lengths are checked up front so that the subscripts by face below need no test of their
    // own; a short array throws even if this face lies within it.
    for (std::size_t length : {normalIndices.size(), colorIndices.size(), texCoordIndices.size(), faceScores.size(),
             textureIds.size()}) {
        requireFaceArray(length, faces.size());
    }
    const std::size_t face = static_cast<std::size_t>(faceIndex);
    Triangle triangle;
    for (int corner = 0; corner < 3; ++corner) {
        triangle.positions[corner] = toEigen(element(vertices, faces[face][corner]));
        triangle.normals[corner] = normalIndices.empty()
            ? Eigen::Vector3f::Zero()
            : toEigen(element(normals, normalIndices[face][corner]));
        triangle.colors[corner] = colorIndices.empty()
            ? Eigen::Vector3f::Zero()
            : colors.getRgbFloat(colorIndices[face][corner]);
        if (texCoordIndices.empty()) {
            triangle.texCoords[corner] = Eigen::Vector2f::Zero();
        } else {
            const TexCoord &uv = element(texCoords, texCoordIndices[face][corner]);
            triangle.texCoords[corner] = Eigen::Vector2f(uv[0], uv[1]);
        }
    }
    // Overwrites the normals gathered above, so their indices must be valid even for flat shading.
    // Corners (0, 0, 0), (2, 0, 0), (0, 3, 0) give the cross product (0, 0, 6), then (0, 0, 1);
    // swapping two corners flips the sign.
    if (flatNormals && !normalIndices.empty()) {
        Eigen::Vector3f normal =
            (triangle.positions[1] - triangle.positions[0]).cross(triangle.positions[2] - triangle.positions[0]);
        // A degenerate face keeps its zero cross product.
        if (normal.squaredNorm() > 0) normal /= normal.norm();
        triangle.normals = {normal, normal, normal};
    }
    triangle.score = faceScores.empty() ? 1.0f : faceScores[face];
    triangle.textureId = textureIds.empty() ? -1 : textureIds[face];
    return triangle;
}

Mesh::TextureGroupRange Mesh::getFacesGroupedByTextureId() const {
    const std::size_t groupCount = textures.empty() ? 1 : textures.size();
    const bool paged = !textures.empty();
    // Captures by value because the mapping is stored in the returned iterators and runs after
    // this function has returned.
    const MappedIterator<TextureGroup>::Mapping group = [paged](const Mesh &mesh, std::size_t id) {
        const std::size_t faceCount = mesh.faces.size();
        Filter filter;
        if (paged) {
            const int textureId = static_cast<int>(id);
            // Evaluated during iteration. Each group tests every face, so a full walk costs pages
            // times faces. A face whose id matches no page, such as -1, falls in no group.
            filter = [textureId](const Mesh &m, std::size_t face) { return element(m.textureIds, face) == textureId; };
        }
        return TextureGroup(static_cast<int>(id),
            FaceRange(IndexIterator(0, faceCount, &mesh, filter), IndexIterator(faceCount, faceCount, &mesh)));
    };
    // These index iterators count groups, not faces: with 3 pages they run from 0 to 3, and each
    // dereference builds its group anew.
    return TextureGroupRange(MappedIterator<TextureGroup>(IndexIterator(0, groupCount, this), this, group),
        MappedIterator<TextureGroup>(IndexIterator(groupCount, groupCount, this), this, group));
}

void Mesh::writeObj(const std::string &path) const {
    // Only "/" separates directories; a backslash is part of a name.
    const std::size_t separator = path.rfind('/');
    const std::string directory = separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
    const std::string fileName = separator == std::string::npos ? path : path.substr(separator + 1);
    // The dot is searched in the file name alone, so one in a directory name cannot cut the stem:
    // "out.d/mesh.v2.obj" gives directory "out.d/" and stem "mesh.v2".
    const std::size_t dot = fileName.rfind('.');
    const std::string stem = dot == std::string::npos ? fileName : fileName.substr(0, dot);

    // Everything that could stop the writer half-way is checked before the
    // first file is touched.
    if (!textures.empty()) requireFaceArray(textureIds.size(), faces.size());
    requireFaceArray(texCoordIndices.size(), faces.size());
    requireFaceArray(normalIndices.size(), faces.size());
    for (const cv::Mat &page : textures) {
        if (!page.empty() && !isSupportedPage(page)) util::fatal("unsupported image type");
    }
    if (!directory.empty() && !util::isDirectory(directory) && !util::createDirectories(directory)) {
        throw std::runtime_error("Could not create directory: " + directory);
    }

    TextFile obj(path);
    if (!textures.empty()) {
        TextFile mtl(directory + stem + ".mtl");
        obj << "mtllib " << stem << ".mtl";
        obj.endLine();
        for (std::size_t page = 0; page < textures.size(); ++page) {
            // A skipped page keeps its number, so material and PNG names still match the ids in
            // textureIds: of three pages with the middle one empty, the files end in _0 and _2.
            if (textures[page].empty()) continue;
            const std::string pngName = stem + "_" + std::to_string(page) + ".png";
            mtl << "newmtl texture" << static_cast<std::uint64_t>(page);
            mtl.endLine();
            for (const char *line : {"Ka 1.000 1.000 1.000", "Kd 1.000000 1.000000 1.000000", "Tr 1.000000",
                     "illum 1", "Ns 0.000000"}) {
                mtl << line;
                mtl.endLine();
            }
            mtl << "map_Kd " << pngName;
            mtl.endLine();
            savePage(textures[page], directory + pngName);
        }
        // Without this call the buffered material text would be discarded by the destructor.
        mtl.close();
    }

    // Array order is the numbering the face lines refer to, so no element of these three lists may
    // be skipped or reordered.
    for (const velmora::Vector3f &v : vertices) {
        obj << "v " << v.x << ' ' << v.y << ' ' << v.z;
        obj.endLine();
    }
    for (const velmora::Vector3f &n : normals) {
        obj << "vn " << n.x << ' ' << n.y << ' ' << n.z;
        obj.endLine();
    }
    for (const TexCoord &uv : texCoords) {
        obj << "vt " << uv[0] << ' ' << uv[1];
        obj.endLine();
    }

    const bool withTexCoords = !texCoordIndices.empty();
    const bool withNormals = !normalIndices.empty();
    for (const TextureGroup &group : getFacesGroupedByTextureId()) {
        if (!textures.empty()) {
            obj << "usemtl texture" << static_cast<std::uint64_t>(group.first);
            obj.endLine();
        }
        for (std::size_t face : group.second) {
            obj << 'f';
            for (int corner = 0; corner < 3; ++corner) {
                // OBJ counts from 1, and the cast widens first so the addition cannot wrap at 32
                // bits. A corner whose indices are 0 reads 1 on its own, 1/1 with texture
                // coordinates, 1//1 with normals and 1/1/1 with both.
                obj << ' ' << std::uint64_t(faces[face][corner]) + 1;
                if (withTexCoords || withNormals) obj << '/';
                if (withTexCoords) obj << std::uint64_t(texCoordIndices[face][corner]) + 1;
                if (withNormals) obj << '/' << std::uint64_t(normalIndices[face][corner]) + 1;
            }
            obj.endLine();
        }
    }
    obj.close();
}

} // namespace reconstruction
