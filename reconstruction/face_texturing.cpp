#include "reconstruction/face_texturing.hpp"

#include "core/util/logging.hpp"
#include "reconstruction/texture_renderer.hpp"

#include <absl/container/flat_hash_map.h>

#include <Eigen/Geometry>

#include <opencv2/core.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace reconstruction {
namespace {

[[noreturn]] void missingKey() {
    throw std::out_of_range("invalid map<K, T> key");
}

Eigen::Vector3f vertexOf(const isoOctree::Octree<float>::Surface &surface, std::int64_t index) {
    const std::array<float, 3> &v = surface.vertices.at(static_cast<std::size_t>(index));
    return Eigen::Vector3f(v[0], v[1], v[2]);
}

class FaceTexturingImpl : public FaceTexturing {
public:
    explicit FaceTexturingImpl(const odometry::SlamParameters &parameters)
        : parameters(parameters), textureRenderer(TextureRenderer::create(parameters)), uvMapper(UVMapper::create()) {}

    ~FaceTexturingImpl() override {
        // The UV mapper goes first, then the renderer.
        uvMapper.reset();
        textureRenderer.reset();
    }

    void registerColorFrame(std::int32_t keyFrameId, const velmora::mapping::Frame *rgbFrame) override;
    const velmora::Camera *registeredCamera(std::int32_t keyFrameId) const override {
        const auto entry = keyFrameCameras.find(keyFrameId);
        return entry == keyFrameCameras.end() ? nullptr : entry->second.get();
    }
    std::array<int, 2> colorImageSize() const override { return imageSize; }
    bool hasColorData() const override { return !keyFrameCameras.empty(); }

    void prepareFaces(const SampleOctree &octree, const isoOctree::Octree<float>::Surface &surface,
        const VertexAttributesList &attributes, const KeyFrameTransforms &transforms) override;
    const std::vector<FaceTexture> &faceTextures() const override { return textures; }
    bool textureFace(std::uint64_t faceIndex, bool retained, Mesh &mesh) override;
    void appendTexturePages(Mesh &mesh) override;
    void retireKeyFrames(const std::set<std::int32_t> &currentIds, std::size_t keyFrameCount) override;

private:
    // A key frame that samples name, by its position in `views`.
    struct View {
        std::int32_t id;
        const Eigen::Matrix4f *worldToCamera;
        // Null when its image is not registered.
        const velmora::Camera *camera;
    };
    // Where a cell's views lie in cellViewList.
    struct CellViews {
        std::uint32_t first;
        std::uint32_t count;
    };
    // The views (ascending positions, so ascending ids) of the key frames
    // that the samples of an octree cell name (0 names none).
    CellViews cellKeyFrames(const SampleOctree &octree, const CellKey &cell);
    // The view of the key frame; kNoView for a key frame without a
    // transform.
    std::uint32_t viewOf(std::int32_t keyFrameId) const {
        if (viewByOffset.empty()) {
            const auto view = viewOfKeyFrame.find(keyFrameId);
            return view == viewOfKeyFrame.end() ? kNoView : view->second;
        }
        const std::int64_t offset = static_cast<std::int64_t>(keyFrameId) - firstViewId;
        if (offset < 0 || static_cast<std::uint64_t>(offset) >= viewByOffset.size()) return kNoView;
        return viewByOffset[static_cast<std::size_t>(offset)];
    }
    void selectTextureCandidates(const SampleOctree &octree, const isoOctree::Octree<float>::Surface &surface,
        const VertexAttributesList &attributes, const KeyFrameTransforms &transforms);
    // The views of the key frames that the samples of the cells around the
    // corner at the level name, ascending.
    void collectCornerViews(
        const SampleOctree &octree, std::uint64_t corner, std::int32_t level, std::vector<std::uint32_t> &found);
    // The candidate of the view's key frame for the face, when it sees the
    // face from the front with all three corners inside its image.
    bool makeCandidate(std::uint32_t viewIndex, const std::array<std::int64_t, 3> &triangle,
        const std::array<Eigen::Vector3f, 3> &corners, const Eigen::Vector3f &centroid, const Eigen::Vector3f &normal,
        UVMapper::Candidate &candidate);
    // The vertex's place in the view's colour image as a texture corner;
    // false when it falls outside the image or the camera cannot see it.
    bool projectCorner(std::uint32_t viewIndex, std::int64_t vertex, const Eigen::Vector3f &position,
        std::array<float, 2> &corner);

    const odometry::SlamParameters &parameters;
    std::unique_ptr<TextureRenderer> textureRenderer;
    std::unique_ptr<UVMapper> uvMapper;

    // Width and height of the latest usable colour image.
    std::array<int, 2> imageSize{{-1, -1}};
    // An id is here exactly when its image is registered with the renderer.
    std::map<std::int32_t, std::shared_ptr<const velmora::Camera>> keyFrameCameras;
    bool warnedFormat = false;
    bool warnedSize = false;

    // Filled on demand: a face looks only at the cells around its centroid,
    // from the finest level up until some key frame qualifies.
    // The views of all cells looked at share one list.
    absl::flat_hash_map<CellKey, CellViews, CellKeyHash> keyFramesOfCell;
    std::vector<std::uint32_t> cellViewList;
    // The key frames with transforms, ascending id.
    std::vector<View> views;
    // The view of a key frame by its id's offset from the first: ids count
    // up from 1 without wide gaps; other spans fall back to a hash map.
    static constexpr std::uint32_t kNoView = ~std::uint32_t(0);
    std::int32_t firstViewId = 0;
    std::vector<std::uint32_t> viewByOffset;
    absl::flat_hash_map<std::int32_t, std::uint32_t> viewOfKeyFrame;
    // The view of each sample's key frame, in the octree's sample order
    // (kNoKeyFrame for a sample that names none): cells overlap across
    // levels, so each sample is read several times, from a list a
    // fourteenth of the samples' size.
    static constexpr std::uint32_t kNoKeyFrame = kNoView - 1;
    std::vector<std::uint32_t> sampleViews;
    // Which views the current face's key-frame set holds: a stamp per view.
    std::vector<std::uint32_t> viewStamps;
    std::uint32_t viewStamp = 0;
    // Which views the current cell's samples named so far.
    std::vector<std::uint32_t> cellStamps;
    std::uint32_t cellStamp = 0;
    std::vector<FaceTexture> textures;
    std::vector<UVMapper::Candidate> candidates;
    // The last corner looked up at each level and its views: neighbouring
    // faces, which come one after another, mostly share it.
    struct CornerViews {
        bool valid = false;
        std::uint64_t corner = 0;
        // Whether a cell of the level has the corner.
        bool present = false;
        std::vector<std::uint32_t> views;
    };
    std::vector<CornerViews> cornerViews;
    std::vector<int> droppedIds;

    // A vertex belongs to about six faces, and neighbouring faces (which
    // come close together in the triangle list) are mostly offered the same
    // key frames: each view remembers its last projections, by the low bits
    // of the vertex index, so that a vertex is mostly projected once per
    // view rather than once per face.
    struct ProjectedCorner {
        std::uint32_t vertex = 0;
        // 0: nothing stored; 1: inside the image at `corner`; 2: outside.
        std::uint32_t state = 0;
        std::array<float, 2> corner{};
    };
    static constexpr std::size_t kProjectionSlots = 1024;
    std::vector<ProjectedCorner> projections;

    // The face loop's walk over `textures`.
    std::size_t cursor = 0;
    std::vector<UVMapper::Candidate> chart;
};

void FaceTexturingImpl::registerColorFrame(std::int32_t keyFrameId, const velmora::mapping::Frame *rgbFrame) {
    if (!rgbFrame || !rgbFrame->image) return;
    const velmora::Bitmap &image = *rgbFrame->image;
    std::string problem;
    TextureRenderer::ImageProblem kind = textureRenderer->checkImage(image, problem);
    if (kind == TextureRenderer::ImageProblem::NONE && !rgbFrame->cameraPose.camera) {
        kind = TextureRenderer::ImageProblem::FORMAT;
        problem = "no camera";
    }
    if (kind != TextureRenderer::ImageProblem::NONE) {
        bool &warned = kind == TextureRenderer::ImageProblem::SIZE ? warnedSize : warnedFormat;
        if (!warned) {
            util::logWarn("colour image of key frame %d: %s; key frames with such images are not used for texturing",
                static_cast<int>(keyFrameId), problem.c_str());
            warned = true;
        }
        return;
    }
    imageSize = {image.getWidth(), image.getHeight()};
    if (keyFrameCameras.count(keyFrameId)) return;
    textureRenderer->addKeyFrame(keyFrameId, image);
    keyFrameCameras[keyFrameId] = rgbFrame->cameraPose.camera;
}

FaceTexturingImpl::CellViews FaceTexturingImpl::cellKeyFrames(const SampleOctree &octree, const CellKey &cell) {
    const auto known = keyFramesOfCell.find(cell);
    if (known != keyFramesOfCell.end()) return known->second;
    const auto first = static_cast<std::uint32_t>(cellViewList.size());
    const auto record = octree.cells().find(cell);
    if (record != octree.cells().end()) {
        // A cell holds many samples of few key frames: each view is taken
        // once, by its stamp, and only the distinct ones are sorted.
        if (++cellStamp == 0) {
            std::fill(cellStamps.begin(), cellStamps.end(), 0);
            cellStamp = 1;
        }
        std::uint32_t previous = kNoKeyFrame;
        for (std::size_t i = record->second.first; i < record->second.last; ++i) {
            const std::uint32_t view = sampleViews[i];
            // Neighbouring samples mostly come from one key frame.
            if (view == kNoKeyFrame || view == previous) continue;
            previous = view;
            // Every key frame that a sample names has a transform.
            if (view == kNoView) missingKey();
            if (cellStamps[view] == cellStamp) continue;
            cellStamps[view] = cellStamp;
            cellViewList.push_back(view);
        }
        std::sort(cellViewList.begin() + first, cellViewList.end());
    }
    const CellViews found{first, static_cast<std::uint32_t>(cellViewList.size() - first)};
    keyFramesOfCell.emplace(cell, found);
    return found;
}

void FaceTexturingImpl::collectCornerViews(
    const SampleOctree &octree, std::uint64_t corner, std::int32_t level, std::vector<std::uint32_t> &found) {
    found.clear();
    ++viewStamp;
    std::uint32_t lowest = static_cast<std::uint32_t>(views.size());
    std::uint32_t highest = 0;
    for (const CellKey &cell : cellsAtCorner(corner, level)) {
        const CellViews ofCell = cellKeyFrames(octree, cell);
        if (ofCell.count == 0) continue;
        const std::uint32_t *first = cellViewList.data() + ofCell.first;
        const std::uint32_t *last = first + ofCell.count;
        lowest = std::min(lowest, *first);
        highest = std::max(highest, *(last - 1));
        for (const std::uint32_t *view = first; view != last; ++view) viewStamps[*view] = viewStamp;
    }
    // Ascending id: the order in which candidates are offered.
    for (std::uint32_t view = lowest; view <= highest && view < views.size(); ++view) {
        if (viewStamps[view] == viewStamp) found.push_back(view);
    }
}

bool FaceTexturingImpl::projectCorner(std::uint32_t viewIndex, std::int64_t vertex, const Eigen::Vector3f &position,
    std::array<float, 2> &corner) {
    const auto tag = static_cast<std::uint32_t>(static_cast<std::uint64_t>(vertex));
    ProjectedCorner &stored = projections[viewIndex * kProjectionSlots + (tag & (kProjectionSlots - 1))];
    // The surface's vertices number far below 2^32: the tag is the index.
    if (stored.state != 0 && stored.vertex == tag) {
        corner = stored.corner;
        return stored.state == 1;
    }
    const View &view = views[viewIndex];
    const Eigen::Matrix4f &worldToCamera = *view.worldToCamera;
    const auto width = static_cast<float>(imageSize[0]);
    const auto height = static_cast<float>(imageSize[1]);
    const Eigen::Vector4f p = worldToCamera * position.homogeneous();
    const Eigen::Vector3d q = (p.head<3>() / p.w()).cast<double>();
    velmora::PixelCoordinates pixel;
    stored.vertex = tag;
    stored.state = 2;
    if (!view.camera->rayToPixel({q.x(), q.y(), q.z()}, pixel)) return false;
    if (!(pixel.x >= 0.0f && pixel.x < width && pixel.y >= 0.0f && pixel.y < height)) return false;
    corner = {pixel.x / width, static_cast<float>(1.0 - static_cast<double>(pixel.y) / static_cast<double>(height))};
    stored.corner = corner;
    stored.state = 1;
    return true;
}

bool FaceTexturingImpl::makeCandidate(std::uint32_t viewIndex, const std::array<std::int64_t, 3> &triangle,
    const std::array<Eigen::Vector3f, 3> &corners, const Eigen::Vector3f &centroid, const Eigen::Vector3f &normal,
    UVMapper::Candidate &candidate) {
    const View &view = views[viewIndex];
    const Eigen::Matrix4f &worldToCamera = *view.worldToCamera;
    const Eigen::Vector4f h = worldToCamera * centroid.homogeneous();
    const Eigen::Vector3f pc = h.head<3>() / h.w();
    // A centroid exactly in the camera's plane passes here; its visibility
    // below is 0.
    if (pc.z() < 0.0f) return false;
    const float distance = pc.norm();
    const Eigen::Vector3f d = pc / distance;
    const Eigen::Vector3f nc = worldToCamera.topLeftCorner<3, 3>() * normal;
    // The cosine between the outward normal and the direction to the camera,
    // times the cosine of the ray's angle to the optical axis.
    const float visibility = -nc.dot(d) * d.z();
    if (!(visibility > 0.0f)) return false;
    if (!view.camera) missingKey();
    candidate = UVMapper::Candidate();
    candidate.keyFrameId = view.id;
    candidate.useVertexColors = false;
    // Nearer key frames are preferred.
    candidate.weight = static_cast<float>(1.0 / (static_cast<double>(distance) + 1.0)) * visibility;
    for (std::size_t k = 0; k < 3; ++k) {
        if (!projectCorner(viewIndex, triangle[k], corners[k], candidate.corners[k])) return false;
    }
    return true;
}

void FaceTexturingImpl::selectTextureCandidates(const SampleOctree &octree, const isoOctree::Octree<float>::Surface &surface,
    const VertexAttributesList &attributes, const KeyFrameTransforms &transforms) {
    uvMapper->clear();
    // About as many cells as last time: the table is sized once.
    const std::size_t cellsBefore = keyFramesOfCell.size();
    keyFramesOfCell.clear();
    keyFramesOfCell.reserve(cellsBefore);
    cellViewList.clear();
    views.clear();
    viewOfKeyFrame.clear();
    viewByOffset.clear();
    for (const auto &entry : transforms) {
        views.push_back({entry.first, &entry.second, registeredCamera(entry.first)});
    }
    if (!transforms.empty()) {
        firstViewId = transforms.begin()->first;
        const auto span = static_cast<std::uint64_t>(static_cast<std::int64_t>(transforms.rbegin()->first) - firstViewId) + 1;
        if (span <= 4 * static_cast<std::uint64_t>(views.size()) + 1024) viewByOffset.assign(static_cast<std::size_t>(span), kNoView);
    }
    for (std::size_t v = 0; v < views.size(); ++v) {
        if (viewByOffset.empty()) {
            viewOfKeyFrame.emplace(views[v].id, static_cast<std::uint32_t>(v));
        } else {
            viewByOffset[static_cast<std::size_t>(views[v].id - firstViewId)] = static_cast<std::uint32_t>(v);
        }
    }
    const Samples &samples = octree.orderedSampleList();
    sampleViews.resize(samples.size());
    std::int32_t previousId = 0;
    std::uint32_t previousView = kNoKeyFrame;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::int32_t id = samples[i].keyFrameId;
        if (id != previousId) {
            previousId = id;
            previousView = id == 0 ? kNoKeyFrame : viewOf(id);
        }
        sampleViews[i] = previousView;
    }
    viewStamps.assign(views.size(), 0);
    viewStamp = 0;
    cellStamps.assign(views.size(), 0);
    cellStamp = 0;
    projections.assign(views.size() * kProjectionSlots, ProjectedCorner());
    const Cube &root = octree.rootCube();
    cornerViews.assign(static_cast<std::size_t>(std::max(octree.maxLevel(), 0)) + 1, CornerViews());
    const bool fallback = parameters.meshLimitCellSize;
    const float largestCell = parameters.meshMaxCellSizeFactor * parameters.meshVoxelSize;
    for (std::size_t t = 0; t < surface.triangles.size(); ++t) {
        const std::array<std::int64_t, 3> &triangle = surface.triangles[t];
        const std::array<Eigen::Vector3f, 3> corners = {
            vertexOf(surface, triangle[0]), vertexOf(surface, triangle[1]), vertexOf(surface, triangle[2])};
        const Eigen::Vector3f f = faceNormal(corners[0], corners[1], corners[2]);
        Eigen::Vector3f g;
        for (int axis = 0; axis < 3; ++axis) {
            g[axis] = (corners[0][axis] + corners[1][axis] + corners[2][axis]) / 3.0f;
        }
        const Eigen::Vector3f &n0 = attributes.at(static_cast<std::size_t>(triangle[0])).normal;
        // A face turned against its first vertex's normal gets no candidates.
        if (f.dot(n0) < 0.0f) continue;
        candidates.clear();
        for (std::int32_t level = octree.maxLevel(); level >= 0; --level) {
            const std::uint64_t corner = cornerKeyAt(root, g, level);
            CornerViews &memo = cornerViews[static_cast<std::size_t>(level)];
            if (!memo.valid || memo.corner != corner) {
                memo.valid = true;
                memo.corner = corner;
                const auto stored = octree.cornerLevels().find(corner);
                memo.present = stored != octree.cornerLevels().end() && stored->second >= level;
                if (memo.present) collectCornerViews(octree, corner, level, memo.views);
            }
            if (!memo.present) continue;
            const std::vector<std::uint32_t> &keyFrameSet = memo.views;
            // Beyond cells this large the face is better painted with its
            // vertex colours.
            if (fallback && octree.cellSize(level) > largestCell) break;
            for (const std::uint32_t view : keyFrameSet) {
                // Made in place; dropped again when the view does not qualify.
                candidates.emplace_back();
                if (!makeCandidate(view, triangle, corners, g, n0, candidates.back())) candidates.pop_back();
            }
            if (!candidates.empty()) break;
        }
        for (const UVMapper::Candidate &candidate : candidates) uvMapper->addCandidate(static_cast<int>(t), candidate);
    }
    uvMapper->refineWeights(surface.triangles);

    textures.clear();
    for (std::size_t t = 0; t < surface.triangles.size(); ++t) {
        uvMapper->getCandidates(static_cast<int>(t), candidates);
        if (candidates.empty()) {
            if (!fallback) continue;
            FaceTexture entry;
            entry.faceIndex = t;
            entry.candidate.keyFrameId = 0;
            for (std::size_t k = 0; k < 3; ++k) {
                entry.candidate.colors[k] = attributes.at(static_cast<std::size_t>(surface.triangles[t][k])).color;
            }
            entry.candidate.useVertexColors = true;
            entry.candidate.weight = 1.0f;
            textures.push_back(entry);
            continue;
        }
        if (!parameters.blendTextures || candidates.front().useVertexColors) {
            FaceTexture entry{t, candidates.front()};
            entry.candidate.weight = 1.0f;
            textures.push_back(entry);
            continue;
        }
        float sum = 0;
        for (const UVMapper::Candidate &candidate : candidates) sum += candidate.weight;
        const float divisor = std::max(1e-10f, sum);
        for (UVMapper::Candidate &candidate : candidates) {
            candidate.weight /= divisor;
            textures.push_back({t, candidate});
        }
    }
}

void FaceTexturingImpl::prepareFaces(const SampleOctree &octree, const isoOctree::Octree<float>::Surface &surface,
    const VertexAttributesList &attributes, const KeyFrameTransforms &transforms) {
    selectTextureCandidates(octree, surface, attributes, transforms);
    const auto patches = std::count_if(
        textures.begin(), textures.end(), [](const FaceTexture &entry) { return entry.candidate.useVertexColors; });
    textureRenderer->reserveColorPatches(static_cast<int>(patches));
    textureRenderer->beginRender();
    cursor = 0;
}

bool FaceTexturingImpl::textureFace(std::uint64_t faceIndex, bool retained, Mesh &mesh) {
    if (faceIndex == 0 && cursor == 0 && !textures.empty()) {
        // The mesh's lists grow by a face at a time: room for every face
        // that has an entry, counted once per pass (at its first face; the
        // cursor alone stays at 0 while faces have no entries).
        std::size_t faces = 0;
        for (std::size_t i = 0; i < textures.size(); ++i) {
            if (i == 0 || textures[i].faceIndex != textures[i - 1].faceIndex) ++faces;
        }
        mesh.texCoords.reserve(mesh.texCoords.size() + 3 * faces);
        mesh.texCoordIndices.reserve(mesh.texCoordIndices.size() + faces);
        mesh.textureIds.reserve(mesh.textureIds.size() + faces);
    }
    if (cursor >= textures.size() || textures[cursor].faceIndex != faceIndex) return false;
    UVMapper::Candidate source;
    if (retained) {
        const UVMapper::Candidate &first = textures[cursor].candidate;
        Mesh::IndexTriple indices;
        if (first.useVertexColors) {
            const std::array<TextureRenderer::TexCoord, 3> patch = textureRenderer->addColorPatch(first);
            for (std::size_t k = 0; k < 3; ++k) {
                indices[k] = static_cast<std::uint32_t>(mesh.texCoords.size());
                mesh.texCoords.push_back(patch[k]);
            }
        } else {
            for (std::size_t k = 0; k < 3; ++k) {
                indices[k] = static_cast<std::uint32_t>(mesh.texCoords.size());
                mesh.texCoords.push_back(textureRenderer->mapPoint(first.keyFrameId, first.corners[k]));
            }
            source.keyFrameId = first.keyFrameId;
            source.corners = first.corners;
        }
        mesh.texCoordIndices.push_back(indices);
        mesh.textureIds.push_back(1);
    }
    chart.clear();
    for (; cursor < textures.size() && textures[cursor].faceIndex == faceIndex; ++cursor) {
        if (retained) chart.push_back(textures[cursor].candidate);
    }
    if (retained && parameters.blendTextures && source.keyFrameId != 0) textureRenderer->renderFace(source, chart);
    return retained;
}

void FaceTexturingImpl::appendTexturePages(Mesh &mesh) {
    // The renderer's page itself: the renderer never writes a page that a
    // mesh holds, so the mesh's stays as it is now.
    mesh.textures.emplace_back();
    mesh.textures.push_back(textureRenderer->getTexture());
}

void FaceTexturingImpl::retireKeyFrames(const std::set<std::int32_t> &currentIds, std::size_t keyFrameCount) {
    // A fraction of the key frames, not of the faces.
    const auto kept = static_cast<std::int32_t>(static_cast<float>(keyFrameCount) * parameters.meshChartScale);
    uvMapper->pruneKeyFrames(kept, droppedIds);
    for (auto entry = keyFrameCameras.begin(); entry != keyFrameCameras.end();) {
        const bool dropped = std::find(droppedIds.begin(), droppedIds.end(), entry->first) != droppedIds.end();
        if (!currentIds.count(entry->first) || dropped) {
            textureRenderer->removeKeyFrame(entry->first);
            entry = keyFrameCameras.erase(entry);
        } else {
            ++entry;
        }
    }
}

} // namespace

FaceTexturing::~FaceTexturing() = default;

std::unique_ptr<FaceTexturing> FaceTexturing::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<FaceTexturingImpl>(parameters);
}

} // namespace reconstruction
