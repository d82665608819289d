#include "api/conversions.hpp"

#include "core/util/rotation.hpp"

namespace api {

velmora::Quaternion toApiQuaternion(const Eigen::Vector4d &q) {
    return {q(1), q(2), q(3), q(0)};
}

Eigen::Vector4d fromApiQuaternion(const velmora::Quaternion &q) {
    return Eigen::Vector4d(q.w, q.x, q.y, q.z);
}

velmora::Pose poseFromInverseRotation(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &q) {
    velmora::Pose pose;
    pose.time = time;
    pose.position = {position(0), position(1), position(2)};
    pose.orientation = {-q(1), -q(2), -q(3), q(0)};
    return pose;
}

Eigen::Matrix4d poseToMatrix(const velmora::Pose &pose) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(fromApiQuaternion(pose.orientation));
    m.topRightCorner<3, 1>() = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
    return m;
}

velmora::Matrix3d matrixToArray3(const Eigen::Matrix3d &m) {
    velmora::Matrix3d out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[r][c] = m(r, c);
    }
    return out;
}

velmora::Matrix4d matrixToArray4(const Eigen::Matrix4d &m) {
    velmora::Matrix4d out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out[r][c] = m(r, c);
    }
    return out;
}

Eigen::Matrix3d arrayToMatrix3(const velmora::Matrix3d &m) {
    Eigen::Matrix3d out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out(r, c) = m[r][c];
    }
    return out;
}

Eigen::Matrix4d arrayToMatrix4(const velmora::Matrix4d &m) {
    Eigen::Matrix4d out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out(r, c) = m[r][c];
    }
    return out;
}

Eigen::Matrix4d intrinsicsToOpenGlProjection(const Eigen::Matrix3d &K, int width, int height,
    double nearPlane, double farPlane) {
    const double W = width, H = height, n = nearPlane, f = farPlane;
    Eigen::Matrix4d pixelToDevice;
    pixelToDevice << 2 / W, 0, -1, 0,
        0, -2 / H, 1, 0,
        0, 0, (f + n) / (f - n), -2 * f * n / (f - n),
        0, 0, 1, 0;
    Eigen::Matrix4d K4 = Eigen::Matrix4d::Identity();
    K4.topLeftCorner<3, 3>() = K;
    return pixelToDevice * K4;
}

void monocularToPointFeatures(const velmora::MonocularFeature *input, int count,
    std::vector<tracker::Feature> &features) {
    features.clear();
    if (count <= 0) return;
    features.reserve(count);
    for (int i = 0; i < count; ++i) {
        tracker::Feature feature;
        feature.id = input[i].id;
        feature.point[0] = {input[i].point.x, input[i].point.y};
        features.push_back(feature);
    }
}

void stereoToPointFeatures(const velmora::StereoFeature *input, int count,
    std::vector<tracker::Feature> &features) {
    features.clear();
    if (count <= 0) return;
    features.reserve(count);
    for (int i = 0; i < count; ++i) {
        tracker::Feature feature;
        feature.id = input[i].id;
        feature.point[0] = {input[i].leftPoint.x, input[i].leftPoint.y};
        feature.point[1] = {input[i].rightPoint.x, input[i].rightPoint.y};
        features.push_back(feature);
    }
}

} // namespace api
