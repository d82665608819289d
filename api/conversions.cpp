/*
 * Copies poses, quaternions, matrices and tracked features between the public types and the
 * internal ones, without normalising or validating values. The two quaternion conventions differ
 * in element order, and poses also in direction of rotation, so the choice of function matters.
 * The matrix and feature functions are thin wrappers over shared templates.
 */
#include "api/conversions.hpp"

namespace api {

// Element 0 of the internal vector is w, so the identity (1, 0, 0, 0) becomes {0, 0, 0, 1}.
velmora::Quaternion toApiQuaternion(const Eigen::Vector4d &q) {
    return {q(1), q(2), q(3), q(0)};
}

Eigen::Vector4d fromApiQuaternion(const velmora::Quaternion &q) {
    return Eigen::Vector4d(q.w, q.x, q.y, q.z);
}

// Negating x, y and z inverts the rotation only for a unit quaternion, so q must be normalised
// beforehand. The position is copied as it is, not rotated.
velmora::Pose poseFromInverseRotation(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &q) {
    velmora::Pose pose;
    pose.time = time;
    pose.position = {position(0), position(1), position(2)};
    pose.orientation = {-q(1), -q(2), -q(3), q(0)};
    return pose;
}

Eigen::Matrix4d poseToMatrix(const velmora::Pose &pose) {
    return arrayToMatrix4(pose.asMatrix());
}

namespace {

template <int N>
std::array<std::array<double, N>, N> toArray(const Eigen::Matrix<double, N, N> &m) {
    std::array<std::array<double, N>, N> out;
    for (int r = 0; r < N; ++r) {
        // The array stores rows one after another and Eigen columns, so a raw memory copy would
        // transpose the matrix.
        for (int c = 0; c < N; ++c) out[r][c] = m(r, c);
    }
    return out;
}

template <int N>
Eigen::Matrix<double, N, N> toMatrix(const std::array<std::array<double, N>, N> &m) {
    Eigen::Matrix<double, N, N> out;
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) out(r, c) = m[r][c];
    }
    return out;
}

} // namespace

velmora::Matrix3d matrixToArray3(const Eigen::Matrix3d &m) { return toArray<3>(m); }
velmora::Matrix4d matrixToArray4(const Eigen::Matrix4d &m) { return toArray<4>(m); }
Eigen::Matrix3d arrayToMatrix3(const velmora::Matrix3d &m) { return toMatrix<3>(m); }
Eigen::Matrix4d arrayToMatrix4(const velmora::Matrix4d &m) { return toMatrix<4>(m); }

namespace {

// Shared loop of the monocular and stereo converters; setPoints fills the
// per-camera points of one feature from one input record.
template <class Input, class SetPoints>
void toPointFeatures(const Input *input, int count, std::vector<tracker::Feature> &features,
    SetPoints setPoints) {
    // Clearing comes before the count check, so a call without features leaves an empty list, not
    // the previous frame's. A negative count must not reach reserve, where it would convert to a
    // huge size.
    features.clear();
    if (count <= 0) return;
    features.reserve(count);
    for (int i = 0; i < count; ++i) {
        tracker::Feature feature;
        feature.id = input[i].id;
        setPoints(input[i], feature);
        features.push_back(feature);
    }
}

} // namespace

void monocularToPointFeatures(const velmora::MonocularFeature *input, int count,
    std::vector<tracker::Feature> &features) {
    toPointFeatures(input, count, features, [](const velmora::MonocularFeature &in, tracker::Feature &out) {
        out.point[0] = {in.point.x, in.point.y};
    });
}

void stereoToPointFeatures(const velmora::StereoFeature *input, int count,
    std::vector<tracker::Feature> &features) {
    toPointFeatures(input, count, features, [](const velmora::StereoFeature &in, tracker::Feature &out) {
        out.point[0] = {in.leftPoint.x, in.leftPoint.y};
        out.point[1] = {in.rightPoint.x, in.rightPoint.y};
    });
}

} // namespace api
