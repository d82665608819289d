/*
 * Prepares a point cloud for registration by thinning it, fitting normals, turning them towards
 * the sensor and dropping points that got none. Apart from the octree filter, the filter classes
 * only hold settings and call the free functions estimateNormals, addObservationDirections and
 * orientNormals, which the spectral filter chains in one call. With the separate filters the order
 * matters: orientation needs both normals and observation directions and silently does nothing
 * when either is absent. A zero normal is the mark handed from step to step for a point without a
 * fitted plane, and removePointsWithoutNormals looks for that mark.
 */
#include "slam/registration/data_point_filters.hpp"

#include "core/util/logging.hpp"
#include "core/util/morton_code.hpp"
#include "slam/registration/kd_tree_matcher.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace slam {
namespace registration {

DataPointsFilter::~DataPointsFilter() = default;

namespace {

// Works by sorting instead of building nodes: each point gets a cell key, equal keys end up
// adjacent, and each run of equal keys becomes one output point. Memory therefore grows with the
// number of points, not with the number of cells.
class OctreeGridFilter : public DataPointsFilter {
public:
    explicit OctreeGridFilter(float maxSizeByNode) : maxSizeByNode(maxSizeByNode) {}

    // Splitting a node with one point changes nothing, so the leaves are
    // the non-empty cells of the uniform grid at the depth where the edge
    // first reaches maxSizeByNode; the tree is walked as that grid.
    void inPlaceFilter(DataPoints &cloud) const override {
        const Eigen::Index n = cloud.size();
        if (n == 0) return;
        const Eigen::Vector3d lower = cloud.features.topRows<3>().rowwise().minCoeff().cast<double>();
        const Eigen::Vector3d upper = cloud.features.topRows<3>().rowwise().maxCoeff().cast<double>();
        // A non-finite coordinate has no place in the tree (an internal
        // cloud never holds one).
        VELMORA_ASSERT(lower.allFinite() && upper.allFinite());
        // The longest extent serves all three axes, so the cells are cubes; along a shorter axis
        // the upper cells simply stay empty.
        const double rootSize = (upper - lower).maxCoeff();
        constexpr int kMaxDepth = 21; // 21 bits per axis in a 64-bit code
        int depth = 0;
        double edge = rootSize;
        // With an extent of 1 m and a maxSizeByNode of 0.3 the edge goes 1, 0.5, 0.25, giving
        // depth 2 and 4 cells per axis. The depth cap ends the loop even for a size of zero.
        while (edge > maxSizeByNode && depth < kMaxDepth) {
            edge *= 0.5;
            ++depth;
        }
        const std::uint32_t cellsPerAxis = 1u << depth;
        std::vector<std::pair<std::uint64_t, Eigen::Index>> keyed(static_cast<std::size_t>(n));
        for (Eigen::Index i = 0; i < n; ++i) {
            std::uint32_t cell[3] = {0, 0, 0};
            // At depth 0 all points share cell 0 and the division is skipped, which matters when
            // they coincide and edge is 0.
            if (depth > 0) {
                for (int a = 0; a < 3; ++a) {
                    const double offset = (static_cast<double>(cloud.features(a, i)) - lower(a)) / edge;
                    const double index = std::floor(offset);
                    // A point on the upper face lands one past the last cell: with 4 cells of 0.25
                    // m, an offset of 1 m gives index 4, which is clamped to 3.
                    cell[a] = static_cast<std::uint32_t>(std::min<double>(std::max(index, 0.0), cellsPerAxis - 1));
                }
            }
            // Sorting by the Morton code groups the points of each octree node
            // together at every level.
            keyed[static_cast<std::size_t>(i)] = {util::mortonCode(cell[0], cell[1], cell[2]), i};
        }
        // Equal codes fall back to the point index, so each cell's sums are formed in the same
        // order on every run.
        std::sort(keyed.begin(), keyed.end());

        std::size_t leafCount = 0;
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            if (i == 0 || keyed[i].first != keyed[i - 1].first) ++leafCount;
        }
        DataPoints out = DataPoints::withSize(static_cast<Eigen::Index>(leafCount), cloud.hasNormals);
        out.hasObservationDirections = cloud.hasObservationDirections;
        // withSize prepares only positions and normals, so this descriptor must be sized here
        // before the loop writes its columns.
        if (cloud.hasObservationDirections) out.observationDirections.resize(3, static_cast<Eigen::Index>(leafCount));
        Eigen::Index leaf = 0;
        for (std::size_t begin = 0; begin < keyed.size();) {
            std::size_t end = begin;
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            Eigen::Vector3d normal = Eigen::Vector3d::Zero();
            Eigen::Vector3d direction = Eigen::Vector3d::Zero();
            for (; end < keyed.size() && keyed[end].first == keyed[begin].first; ++end) {
                const Eigen::Index i = keyed[end].second;
                position += cloud.features.col(i).head<3>().cast<double>();
                if (cloud.hasNormals) normal += cloud.normals.col(i).cast<double>();
                if (cloud.hasObservationDirections) direction += cloud.observationDirections.col(i).cast<double>();
            }
            const double count = static_cast<double>(end - begin);
            out.features.col(leaf).head<3>() = (position / count).cast<float>();
            if (cloud.hasNormals) {
                // Opposed normals can cancel out. Dividing by a zero norm would give NaN, which
                // removePointsWithoutNormals keeps, while a zero vector still reads as "no
                // normal".
                const double norm = normal.norm();
                out.normals.col(leaf) = (norm > 0 ? Eigen::Vector3d(normal / norm) : normal).cast<float>();
            }
            if (cloud.hasObservationDirections) out.observationDirections.col(leaf) = (direction / count).cast<float>();
            ++leaf;
            begin = end;
        }
        cloud = std::move(out);
    }

private:
    float maxSizeByNode;
};

// PCA normals; shared by the surface-normal and spectral filters.
void estimateNormals(DataPoints &cloud, int knn, float maxDist) {
    const Eigen::Index n = cloud.size();
    // The early returns and the skipped points below rely on this fill: whatever is not fitted
    // stays zero.
    cloud.normals.setZero(3, n);
    cloud.hasNormals = true;
    if (n == 0) return;
    if (knn < 3) return; // a plane needs three points
    const int k = static_cast<int>(std::min<Eigen::Index>(knn, n));
    // Squared because the tree reports squared distances: a maxDist of 0.5 m becomes a limit of
    // 0.25.
    const float maxSquared = std::isinf(maxDist) ? std::numeric_limits<float>::infinity() : maxDist * maxDist;
    PointKdTree tree(cloud.features);
    std::vector<std::size_t> ids(static_cast<std::size_t>(k));
    std::vector<float> squared(static_cast<std::size_t>(k));
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Vector3f query = cloud.features.col(i).head<3>();
        const int found = tree.knn(query.data(), k, ids.data(), squared.data());
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        int used = 0;
        for (int j = 0; j < found; ++j) {
            if (squared[static_cast<std::size_t>(j)] > maxSquared) break; // nearest first
            mean += cloud.features.col(static_cast<Eigen::Index>(ids[static_cast<std::size_t>(j)])).head<3>().cast<double>();
            ++used;
        }
        if (used < 3) continue;
        mean /= used;
        // The sum is left undivided by the point count, since scaling the matrix changes its
        // eigenvalues but not its eigenvectors.
        Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
        for (int j = 0; j < used; ++j) {
            const Eigen::Vector3d d = cloud.features.col(static_cast<Eigen::Index>(ids[static_cast<std::size_t>(j)])).head<3>().cast<double>() - mean;
            scatter.noalias() += d * d.transpose();
        }
        // Eigenvalues ascend: the first eigenvector is the least spread.
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
        cloud.normals.col(i) = solver.eigenvectors().col(0).cast<float>();
    }
}

// The vectors keep their full length, the distance to the origin; orientNormals uses only the sign
// of a dot product, so they need no normalising.
void addObservationDirections(DataPoints &cloud) {
    cloud.observationDirections = -cloud.features.topRows<3>();
    cloud.hasObservationDirections = true;
}

// For a point at (0, 0, 5) the direction is (0, 0, -5); a normal of (0, 0, 1) gives a dot product
// of -5 and becomes (0, 0, -1). A product of exactly zero, as with a zero normal, changes nothing.
void orientNormals(DataPoints &cloud) {
    if (!cloud.hasNormals || !cloud.hasObservationDirections) return;
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
        if (cloud.normals.col(i).dot(cloud.observationDirections.col(i)) < 0) cloud.normals.col(i) *= -1.0f;
    }
}

class SurfaceNormalFilter : public DataPointsFilter {
public:
    SurfaceNormalFilter(int knn, float maxDist) : knn(knn), maxDist(maxDist) {}
    void inPlaceFilter(DataPoints &cloud) const override { estimateNormals(cloud, knn, maxDist); }

private:
    int knn;
    float maxDist;
};

class ObservationDirectionFilter : public DataPointsFilter {
public:
    void inPlaceFilter(DataPoints &cloud) const override { addObservationDirections(cloud); }
};

class OrientNormalsFilter : public DataPointsFilter {
public:
    void inPlaceFilter(DataPoints &cloud) const override { orientNormals(cloud); }
};

// Replaces any normals the cloud had. The directions towards the origin are only a tool for the
// orientation step, so the cloud leaves with the observation directions and flag it came with.
class SpectralDecompositionFilter : public DataPointsFilter {
public:
    void inPlaceFilter(DataPoints &cloud) const override {
        constexpr int kNeighbours = 10;
        estimateNormals(cloud, kNeighbours, std::numeric_limits<float>::infinity());
        const bool hadDirections = cloud.hasObservationDirections;
        // This has to be a copy, because addObservationDirections overwrites the matrix that is
        // put back at the end.
        const Eigen::Matrix<float, 3, Eigen::Dynamic> directions = cloud.observationDirections;
        addObservationDirections(cloud);
        orientNormals(cloud);
        cloud.hasObservationDirections = hadDirections;
        cloud.observationDirections = directions;
    }
};

} // namespace

std::shared_ptr<const DataPointsFilter> createOctreeGridFilter(float maxSizeByNode) {
    return std::make_shared<OctreeGridFilter>(maxSizeByNode);
}

std::shared_ptr<const DataPointsFilter> createSurfaceNormalFilter(int knn, float maxDist) {
    return std::make_shared<SurfaceNormalFilter>(knn, maxDist);
}

std::shared_ptr<const DataPointsFilter> createObservationDirectionFilter() {
    return std::make_shared<ObservationDirectionFilter>();
}

std::shared_ptr<const DataPointsFilter> createOrientNormalsFilter() { return std::make_shared<OrientNormalsFilter>(); }

std::shared_ptr<const DataPointsFilter> createSpectralDecompositionFilter() {
    return std::make_shared<SpectralDecompositionFilter>();
}

void removePointsWithoutNormals(DataPoints &cloud) {
    if (!cloud.hasNormals) util::fatal("RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    std::vector<Eigen::Index> kept;
    kept.reserve(static_cast<std::size_t>(cloud.size()));
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
        const Eigen::Vector3f normal = cloud.normals.col(i);
        // != is true for NaN, so a NaN normal is kept, as "not zero".
        if (normal.x() != 0 || normal.y() != 0 || normal.z() != 0) kept.push_back(i);
    }
    // With nothing to drop, the cloud is left untouched and the copy is avoided.
    if (static_cast<Eigen::Index>(kept.size()) == cloud.size()) return;
    cloud = cloud.selectColumns(kept);
}

} // namespace registration
} // namespace slam
