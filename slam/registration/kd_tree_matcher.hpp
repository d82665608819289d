#ifndef VELMORA_SLAM_REGISTRATION_KD_TREE_MATCHER_HPP
#define VELMORA_SLAM_REGISTRATION_KD_TREE_MATCHER_HPP

// Nearest-neighbour association of a reading cloud with a reference cloud
// through a k-d tree over the reference positions (nanoflann).

#include "slam/registration/data_points.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

namespace slam {
namespace registration {

// One entry per reading point: the index of its nearest reference point,
// or -1 when none lies within the matcher's maximum distance, and the
// squared distance to it (metres^2; infinity without a match).
struct Matches {
    std::vector<int> ids;
    std::vector<float> squaredDistances;
};

// A k-d tree over a set of 3-D points held by the caller, for k-nearest
// queries. The points must outlive the tree and stay unchanged.
class PointKdTree {
public:
    explicit PointKdTree(const Eigen::Matrix<float, 4, Eigen::Dynamic> &points);
    ~PointKdTree();
    PointKdTree(const PointKdTree &) = delete;
    PointKdTree &operator=(const PointKdTree &) = delete;

    // Up to k nearest points, nearest first; returns how many were found
    // (fewer only when the tree holds fewer than k points). The outputs hold
    // at least k entries each.
    int knn(const float *query, int k, std::size_t *ids, float *squaredDistances) const;

private:
    struct Index;
    std::unique_ptr<Index> index;
};

class KDTreeMatcher {
public:
    // maxDist in metres: a nearest neighbour farther than this is no match;
    // one at exactly this distance is.
    explicit KDTreeMatcher(float maxDist);
    ~KDTreeMatcher();

    float maxDistance() const { return maxDist; }

    // Builds the tree over a copy of the reference's positions.
    void init(const DataPoints &reference);
    // 1-NN of every reading point among the reference given to init.
    Matches findClosests(const DataPoints &reading) const;

private:
    float maxDist;
    Eigen::Matrix<float, 4, Eigen::Dynamic> referencePoints;
    std::unique_ptr<PointKdTree> tree;
};

} // namespace registration
} // namespace slam

#endif
