/*
 * Finds the nearest reference point for each reading point with a nanoflann tree. The matcher
 * keeps its own copy of the reference matrix, and the tree reads coordinates from that copy
 * through a pointer, so the two must be replaced together. Calling init first is required for
 * matches: without a tree, findClosests reports all points as unmatched.
 */
#include "slam/registration/kd_tree_matcher.hpp"

#include "core/util/logging.hpp"

#include <nanoflann.hpp>

#include <limits>

namespace slam {
namespace registration {

namespace {

// nanoflann's view of the columns of a 4xN feature matrix; the pad row is
// never read.
struct ColumnAdaptor {
    const Eigen::Matrix<float, 4, Eigen::Dynamic> *points;

    std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(points->cols()); }
    float kdtree_get_pt(std::size_t index, std::size_t dim) const {
        return (*points)(static_cast<Eigen::Index>(dim), static_cast<Eigen::Index>(index));
    }
    template <class BoundingBox>
    bool kdtree_get_bbox(BoundingBox &) const {
        // False tells nanoflann to work out the bounding box itself from the points.
        return false;
    }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, ColumnAdaptor>, ColumnAdaptor, 3,
    std::size_t>;

} // namespace

struct PointKdTree::Index {
    // Declared before tree because members are built in declaration order and the tree keeps a
    // reference to this adaptor.
    ColumnAdaptor adaptor;
    Tree tree;

    explicit Index(const Eigen::Matrix<float, 4, Eigen::Dynamic> &points)
        : adaptor{&points}, tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {
        tree.buildIndex();
    }
};

PointKdTree::PointKdTree(const Eigen::Matrix<float, 4, Eigen::Dynamic> &points)
    : index(std::make_unique<Index>(points)) {}

// Defined here, where Index is complete, since unique_ptr needs the full type to delete it.
PointKdTree::~PointKdTree() = default;

int PointKdTree::knn(const float *query, int k, std::size_t *ids, float *squaredDistances) const {
    VELMORA_ASSERT(k > 0);
    return static_cast<int>(index->tree.knnSearch(query, static_cast<std::size_t>(k), ids, squaredDistances));
}

KDTreeMatcher::KDTreeMatcher(float maxDist) : maxDist(maxDist) {}

KDTreeMatcher::~KDTreeMatcher() = default;

void KDTreeMatcher::init(const DataPoints &reference) {
    // The old tree points into referencePoints, so it goes before the matrix is overwritten. An
    // empty reference leaves it null.
    tree.reset();
    referencePoints = reference.features;
    if (referencePoints.cols() > 0) tree = std::make_unique<PointKdTree>(referencePoints);
}

Matches KDTreeMatcher::findClosests(const DataPoints &reading) const {
    const Eigen::Index n = reading.size();
    Matches matches;
    matches.ids.assign(static_cast<std::size_t>(n), -1);
    matches.squaredDistances.assign(static_cast<std::size_t>(n), std::numeric_limits<float>::infinity());
    if (!tree) return matches;
    // Squared in float, as the tree measures; a non-finite query never matches.
    const float maxSquared = maxDist * maxDist;
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Vector3f query = reading.features.col(i).head<3>();
        if (!query.allFinite()) continue;
        std::size_t id = 0;
        float squared = 0;
        // Both sides are squared: with maxDist 0.5 the limit is 0.25, so a neighbour at squared
        // distance 0.25 matches and one at 0.26 keeps the -1 and infinity set above.
        if (tree->knn(query.data(), 1, &id, &squared) == 1 && squared <= maxSquared) {
            matches.ids[static_cast<std::size_t>(i)] = static_cast<int>(id);
            matches.squaredDistances[static_cast<std::size_t>(i)] = squared;
        }
    }
    return matches;
}

} // namespace registration
} // namespace slam
