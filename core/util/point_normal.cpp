/*
 * Fits a plane to a neighbourhood by decomposing its scatter matrix and returns the plane's unit
 * normal.
 */
#include "core/util/point_normal.hpp"

#include <Eigen/SVD>

namespace util {

bool estimatePointNormal(
    const std::vector<Eigen::Vector3f> &neighbourhood, const Eigen::Vector3f &point, Eigen::Vector3f &normal) {
    if (neighbourhood.size() < 5) return false;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const Eigen::Vector3f &q : neighbourhood) mean += q;
    mean /= static_cast<float>(neighbourhood.size());
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const Eigen::Vector3f &q : neighbourhood) scatter += (q - mean) * (q - mean).transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
    // Eigen sorts singular values in decreasing order, so the last column belongs to the smallest.
    Eigen::Vector3f n = svd.matrixU().col(2);
    if (n.dot(point) > 0) n = -n;
    // Guards against dividing a zero vector by its length.
    if (n.squaredNorm() > 0) n.normalize();
    normal = n;
    return true;
}

} // namespace util
