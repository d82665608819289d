#include "reconstruction/sync_reconstruction.hpp"

#include "core/util/logging.hpp"
#include "core/util/timing_stats.hpp"
#include "reconstruction/face_texturing.hpp"
#include "reconstruction/iso_octree.hpp"
#include "reconstruction/key_frame_samples.hpp"
#include "reconstruction/sample_octree.hpp"
#include "reconstruction/surface_smoothing.hpp"
#include "reconstruction/vertex_attributes.hpp"
#include "theia/random.hpp"

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/StdVector>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>

namespace reconstruction {
namespace {

class SyncReconstructionImpl : public SyncReconstruction, public isoOctree::Octree<float>::Traverser {
public:
    explicit SyncReconstructionImpl(const odometry::SlamParameters &parameters)
        : parameters(parameters), generator(0), octree(parameters) {
        if (parameters.meshTextures) texturing = FaceTexturing::create(parameters);
    }

    void process(const std::vector<velmora::mapping::KeyFrame> &keyFrames, Mesh &mesh) override;

    const isoOctree::Octree<float>::Settings &getSettings() override { return octree.geometry(); }
    bool shouldRefine(const isoOctree::NodeCoordinates &node, const isoOctree::Octree<float>::CornerValues &) override {
        return octree.refineNode(node);
    }
    float getValue(const std::array<float, 3> &position) override { return octree.valueAt(position); }

private:
    void gatherSamples(const velmora::mapping::KeyFrame &keyFrame);
    void integrateSamples();
    // The i-th of `count` spacings in (0, 1]: even, or the generator's next
    // uniform variate with randomSampleSpacing.
    float spacing(std::uint32_t i, std::uint32_t count);
    void buildMesh(Mesh &mesh);
    void retireKeyFrames(const std::vector<velmora::mapping::KeyFrame> &keyFrames);

    const odometry::SlamParameters &parameters;
    // Never reseeded: with randomSampleSpacing every call continues the
    // sequence.
    std::mt19937 generator;
    SampleOctree octree;
    Samples samples;

    // The world-to-camera transform of every key frame of the last call, kept
    // for the texturing.
    KeyFrameTransforms keyFrameTransforms;
    // With meshTextures; holds the registered colour images between calls.
    std::unique_ptr<FaceTexturing> texturing;

    isoOctree::Octree<float>::Surface surface;
    SurfaceSmoother smoother;
    SurfaceEstimates surfaceEstimates;
    VertexAttributesList vertexAttributes;
    std::vector<SampleOctree::IntegrationCursor> cursors;
    // An observation whose cell is found, waiting to be folded in.
    struct Observation {
        Cell *cell;
        std::int32_t level;
        float a;
        float b;
    };
    std::vector<Observation> observations;
    std::vector<double> freeSpaceSquares;
    std::vector<double> insideSquares;
    std::set<std::int32_t> currentIds;
    bool warnedWithoutPointCloud = false;
};

void SyncReconstructionImpl::process(const std::vector<velmora::mapping::KeyFrame> &keyFrames, Mesh &mesh) {
    if (const std::shared_ptr<util::TimingStats> timing = util::sharedTimingStats(util::SharedTimingStats::Reconstruction)) {
        timing->beginIteration();
    }
    mesh.clear();
    if (keyFrames.empty()) return;
    samples.clear();
    for (const velmora::mapping::KeyFrame &keyFrame : keyFrames) gatherSamples(keyFrame);
    if (texturing && !texturing->hasColorData()) {
        // Nothing to texture with: the mesh stays empty and the key-frame
        // state as it was.
        util::logWarn("no color data for texturization");
        return;
    }
    octree.rebuild(samples);
    integrateSamples();
    buildMesh(mesh);
    retireKeyFrames(keyFrames);
}

void SyncReconstructionImpl::gatherSamples(const velmora::mapping::KeyFrame &keyFrame) {
    const auto id = static_cast<std::int32_t>(keyFrame.id);
    VELMORA_ASSERT(keyFrame.frameSet && keyFrame.frameSet->primaryFrame);
    const velmora::CameraPose &pose = keyFrame.frameSet->primaryFrame->cameraPose;
    const velmora::Vector3d position = pose.getPosition();
    const Eigen::Vector3f camera(static_cast<float>(position.x), static_cast<float>(position.y),
        static_cast<float>(position.z));
    const velmora::Matrix4d matrix = pose.pose.asMatrix();
    Eigen::Matrix4f cameraToWorld;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) cameraToWorld(r, c) = static_cast<float>(matrix[r][c]);
    }
    keyFrameTransforms[id] = cameraToWorld.inverse();
    SampleColorView colorView;
    if (texturing) {
        texturing->registerColorFrame(id, keyFrame.frameSet->rgbFrame.get());
        colorView.keyFrameId = id;
        colorView.camera = texturing->registeredCamera(id);
        colorView.width = texturing->colorImageSize()[0];
        colorView.height = texturing->colorImageSize()[1];
    }

    const velmora::mapping::PointCloud *cloud = keyFrame.pointCloud.get();
    if (!cloud) {
        // Monocular SLAM without depth makes such key frames: their poses
        // are kept, they just add no surface.
        if (!warnedWithoutPointCloud) {
            util::logWarn("key frame %lld has no point cloud: key frames without one add nothing to the mesh",
                static_cast<long long>(keyFrame.id));
            warnedWithoutPointCloud = true;
        }
        return;
    }
    appendKeyFrameSamples(*cloud, cameraToWorld, camera, parameters, samples, texturing ? &colorView : nullptr);
}

float SyncReconstructionImpl::spacing(std::uint32_t i, std::uint32_t count) {
    if (parameters.randomSampleSpacing) return static_cast<float>(theia::canonicalDouble(generator));
    return static_cast<float>(i) / static_cast<float>(count);
}

void SyncReconstructionImpl::integrateSamples() {
    const std::uint32_t freeSpaceCount = parameters.freeSpaceSampleCount;
    const std::uint32_t insideCount = parameters.insideSampleCount;
    const double freeSpaceReach = 1.0 - static_cast<double>(parameters.freeSpaceFraction);
    // f^2 of the even spacings, the same for every sample; random spacings
    // are drawn for each observation, in its order.
    const bool randomSpacing = parameters.randomSampleSpacing;
    const auto evenSquares = [&](std::uint32_t count, std::vector<double> &squares) {
        squares.clear();
        if (randomSpacing) return;
        for (std::uint32_t i = 1; i <= count; ++i) squares.push_back(std::pow(static_cast<double>(spacing(i, count)), 2.0));
    };
    evenSquares(freeSpaceCount, freeSpaceSquares);
    evenSquares(insideCount, insideSquares);
    const auto squaredSpacing = [&](std::uint32_t i, std::uint32_t count, const std::vector<double> &squares) {
        return randomSpacing ? std::pow(static_cast<double>(spacing(i, count)), 2.0) : squares[i - 1];
    };
    // Consecutive samples come from neighbouring pixels: the i-th
    // observation of a sample mostly falls into the cell of the i-th
    // observation of the sample before. One cursor per kind of observation.
    const std::size_t kinds = 1 + static_cast<std::size_t>(freeSpaceCount) + insideCount;
    cursors.assign(kinds, SampleOctree::IntegrationCursor());
    SampleOctree::IntegrationCursor *const freeSpaceCursors = cursors.data() + 1;
    SampleOctree::IntegrationCursor *const insideCursors = freeSpaceCursors + freeSpaceCount;
    // The cells lie scattered over a map far larger than the caches: the
    // cells of a batch of samples' observations are found (and their
    // memory asked for) first, then the observations are folded in, in
    // their order. Finding a cell changes no cell.
    constexpr std::size_t kBatchSamples = 32;
    observations.resize(kBatchSamples * kinds);
    std::size_t count = 0;
    const auto observe = [&](const Eigen::Vector3f &x, float a, float b, SampleOctree::IntegrationCursor &cursor) {
        const std::int32_t level = octree.locate(x, cursor);
        if (level < 0) return level;
        __builtin_prefetch(&cursor.cell->value, 1);
        Observation &observation = observations[count++];
        observation.cell = cursor.cell;
        observation.level = level;
        observation.a = a;
        observation.b = b;
        return level;
    };
    for (std::size_t first = 0; first < samples.size(); first += kBatchSamples) {
        count = 0;
        const std::size_t last = std::min(samples.size(), first + kBatchSamples);
        for (std::size_t s = first; s < last; ++s) {
            const Sample &sample = samples[s];
            // Nearer samples weigh more: depth noise grows with distance.
            const float weight = static_cast<float>(1.0 / static_cast<double>(sample.distance));
            // The extra observations are made only for samples in a cell
            // below the root.
            const std::int32_t level = observe(sample.position, 0.0f, weight, cursors[0]);
            if (level <= 0) continue;
            const double freeSpaceDistance = freeSpaceReach * static_cast<double>(sample.distance);
            const float freeSpaceWeight = weight / static_cast<float>(freeSpaceCount);
            for (std::uint32_t i = 1; i <= freeSpaceCount; ++i) {
                const auto u = static_cast<float>(freeSpaceDistance * squaredSpacing(i, freeSpaceCount, freeSpaceSquares));
                observe(sample.position - u * sample.rayDirection, u, freeSpaceWeight, freeSpaceCursors[i - 1]);
            }
            const float reach = octree.cellSize(level) * parameters.truncationFactor;
            const float insideWeight = weight / static_cast<float>(insideCount);
            for (std::uint32_t i = 1; i <= insideCount; ++i) {
                const auto u = static_cast<float>(static_cast<double>(reach) * squaredSpacing(i, insideCount, insideSquares));
                observe(sample.position + u * sample.normal, -u, insideWeight, insideCursors[i - 1]);
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            const Observation &observation = observations[k];
            octree.fold(*observation.cell, observation.level, observation.a, observation.b);
        }
    }
}

void SyncReconstructionImpl::buildMesh(Mesh &mesh) {
    isoOctree::Octree<float>::extractSurface(*this, surface);
    // Before the smoothing, so that neither the shell behind the surface nor
    // the surface's run past the last samples pulls at the surface's own
    // vertices or leaves vertices in the mesh.
    removeBackFaces(octree, surface, &surfaceEstimates);
    removeUnsupportedFaces(octree, parameters.meshVoxelSize, surface, &surfaceEstimates);
    smoother.smooth(octree, surface, &surfaceEstimates);
    mesh.clear();
    vertexAttributes.clear();
    vertexAttributes.reserve(surface.vertices.size());
    mesh.vertices.reserve(surface.vertices.size());
    const float colorCellSize = parameters.meshVoxelSize;
    for (const std::array<float, 3> &vertex : surface.vertices) {
        mesh.vertices.push_back({vertex[0], vertex[1], vertex[2]});
        vertexAttributes.push_back(
            computeVertexAttributes(octree, Eigen::Vector3f(vertex[0], vertex[1], vertex[2]), colorCellSize));
        const std::array<std::uint8_t, 3> &color = vertexAttributes.back().color;
        mesh.colors.pushRgb(color[0], color[1], color[2]);
    }
    if (!texturing) {
        appendFaces(surface.triangles, vertexAttributes, parameters.minFaceScore, mesh);
        return;
    }
    texturing->prepareFaces(octree, surface, vertexAttributes, keyFrameTransforms);
    appendFaces(surface.triangles, vertexAttributes, parameters.minFaceScore, mesh,
        [this](std::uint64_t faceIndex, bool retained, Mesh &target) {
            return texturing->textureFace(faceIndex, retained, target);
        });
    texturing->appendTexturePages(mesh);
}

void SyncReconstructionImpl::retireKeyFrames(const std::vector<velmora::mapping::KeyFrame> &keyFrames) {
    currentIds.clear();
    for (const velmora::mapping::KeyFrame &keyFrame : keyFrames) currentIds.insert(static_cast<std::int32_t>(keyFrame.id));
    if (texturing) texturing->retireKeyFrames(currentIds, keyFrames.size());
    for (auto entry = keyFrameTransforms.begin(); entry != keyFrameTransforms.end();) {
        entry = currentIds.count(entry->first) ? std::next(entry) : keyFrameTransforms.erase(entry);
    }
}

} // namespace

SyncReconstruction::~SyncReconstruction() = default;

std::unique_ptr<SyncReconstruction> SyncReconstruction::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<SyncReconstructionImpl>(parameters);
}

} // namespace reconstruction
