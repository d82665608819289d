/*
 * Runs a synthetic clip through the engine with dense reconstruction on, and moves a resulting
 * mesh into the clip's own room. The run collects mapper outputs through a callback that appends
 * to the result being built. The alignment pairs the estimated camera pose of each key frame with
 * the true one at the same time, averages the differences into one rigid motion and applies it to
 * the mesh vertices.
 */
#include "api/support/dense_mesh_run.hpp"


#include <Eigen/Geometry>

#include <mutex>

namespace velmora_test {

SyntheticClipOptions denseMeshClipOptions() {
    SyntheticClipOptions options;
    options.duration = 6.0;
    options.restDuration = 1.0;
    return options;
}

DenseMeshRun runDenseMesh(const SyntheticClip &clip, const std::string &meshPath) {
    DenseMeshRun run;
    std::mutex mutex;
    VioRunOptions options;
    options.route = VioInputRoute::REGISTERED_RGBD;
    options.extraConfiguration = "slamThread: true\ndenseReconstruction: true\nmeshMaxDistance: 8\nmeshOutputPath: " + meshPath + "\n";
    options.mapperCallback = [&](std::shared_ptr<const velmora::mapping::MapperOutput> output) {
        // SLAM has a thread of its own here, so appends take the lock. The return below needs
        // none, because runThroughVio destroys the engine before it returns.
        std::lock_guard<std::mutex> lock(mutex);
        run.outputs.push_back(std::move(output));
    };
    run.vio = runThroughVio(clip, options);
    return run;
}

std::vector<Eigen::Vector3d> meshInRoom(const SyntheticClip &clip, const velmora::mapping::MapperOutput &output) {
    // Rotation: the mean of the per-key-frame rotations from the estimated
    // camera orientation to the true one (as quaternions on one hemisphere,
    // normalised); translation: the mean remaining offset of the centres.
    Eigen::Vector4d quaternionSum = Eigen::Vector4d::Zero();
    std::vector<Eigen::Matrix4d> estimated, truth;
    for (const auto &[id, keyFrame] : output.map->keyFrames) {
        const velmora::Pose &pose = keyFrame->frameSet->primaryFrame->cameraPose.pose;
        const velmora::Matrix4d m = pose.asMatrix();
        Eigen::Matrix4d cameraToMap;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) cameraToMap(r, c) = m[r][c];
        }
        estimated.push_back(cameraToMap);
        truth.push_back(cameraToWorld(clip.rig()[0], clip.trajectory().pose(pose.time).imuToWorld));
        const Eigen::Quaterniond q(
            Eigen::Matrix3d(truth.back().topLeftCorner<3, 3>() * cameraToMap.topLeftCorner<3, 3>().transpose()));
        Eigen::Vector4d v = q.coeffs();
        // q and -q are the same rotation. Without the flip, (0, 0, 0, 1) and (0, 0, 0, -1) would
        // cancel to a zero sum instead of reinforcing each other.
        if (quaternionSum.dot(v) < 0) v = -v;
        quaternionSum += v;
    }
    // Without key frames there is no motion to estimate, and the mean translation would divide by
    // zero.
    if (estimated.empty()) return {};
    const Eigen::Matrix3d rotation = Eigen::Quaterniond(quaternionSum.normalized()).toRotationMatrix();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < estimated.size(); ++i) {
        translation += truth[i].topRightCorner<3, 1>() - rotation * estimated[i].topRightCorner<3, 1>();
    }
    translation /= static_cast<double>(estimated.size());
    std::vector<Eigen::Vector3d> vertices;
    const velmora::mapping::Mesh &mesh = *output.mesh;
    const float *positions = mesh.getPositionData();
    for (std::size_t i = 0; i < mesh.vertexCount(); ++i) {
        vertices.push_back(
            rotation * Eigen::Vector3d(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]) + translation);
    }
    return vertices;
}

} // namespace velmora_test
