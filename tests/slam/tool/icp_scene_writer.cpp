// Writes the alignment scenes of the tests for a comparison with another
// ICP implementation (tests/python/test_icp_open3d.py): per scene the two
// prepared clouds in map coordinates and the correction this library finds.
//
//   velmora-icp-scenes <folder>
//
// <name>_a.txt, <name>_b.txt: one point a line, "x y z nx ny nz" (metres;
// unit normals). <name>_ours.txt: the 4x4 transform (row by row, one row a
// line) that maps cloud B onto cloud A, and on a last line the matcher's
// maximum distance in metres.

#include "codegen/parameters.hpp"
#include "slam/pipeline/icp.hpp"
#include "slam/support/icp_scenes.hpp"

#include <Eigen/Geometry>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <string>

namespace {

using velmora_test::poseFrom;

bool writeCloud(const std::string &path, const slam::registration::DataPoints &cloud) {
    std::ofstream out(path);
    out << std::setprecision(9);
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
        out << cloud.features(0, i) << ' ' << cloud.features(1, i) << ' ' << cloud.features(2, i) << ' '
            << cloud.normals(0, i) << ' ' << cloud.normals(1, i) << ' ' << cloud.normals(2, i) << '\n';
    }
    return static_cast<bool>(out);
}

bool writeScene(const std::string &folder, const velmora_test::AlignmentScene &scene,
    const odometry::Parameters &parameters) {
    auto icp = slam::ICP::create(parameters, nullptr);
    slam::KeyFrame a;
    a.id = 1;
    a.pose = scene.trueA;
    a.pointCloud = std::make_shared<util::PointCloud>(scene.cloudA);
    slam::KeyFrame b;
    b.id = 2;
    b.pose = scene.mapError * scene.trueB;
    b.pointCloud = std::make_shared<util::PointCloud>(scene.cloudB);
    const slam::registration::DataPoints cloudA = icp->keyFrameCloud(a, a.pose);
    const slam::registration::DataPoints cloudB = icp->keyFrameCloud(b, b.pose);
    util::SE3 bToA;
    if (!icp->alignAndValidate(cloudA, cloudB, 0.0f, 0.0f, false, "compare", bToA)) {
        std::fprintf(stderr, "%s: the alignment failed\n", scene.name);
        return false;
    }
    const std::string stem = folder + "/" + scene.name;
    if (!writeCloud(stem + "_a.txt", cloudA) || !writeCloud(stem + "_b.txt", cloudB)) return false;
    std::ofstream out(stem + "_ours.txt");
    out << std::setprecision(17);
    const Eigen::Matrix4d transform = bToA.toMatrix();
    for (int r = 0; r < 4; ++r) out << transform(r, 0) << ' ' << transform(r, 1) << ' ' << transform(r, 2) << ' ' << transform(r, 3) << '\n';
    out << parameters.slam.icpMaxDistance << '\n';
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    constexpr double degree = M_PI / 180.0;
    // Converged tightly, so that both implementations reach their minimum.
    odometry::Parameters parameters;
    parameters.slam.icpMinDiffTranslation = 1e-6f;
    parameters.slam.icpMinDiffRotation = 1e-6f;
    parameters.slam.icpMaxIterations = 100;
    bool ok = writeScene(folder,
        velmora_test::cornerScene("corner_translation", poseFrom(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.06, -0.04, 0.03))),
        parameters);
    ok = writeScene(folder,
             velmora_test::cornerScene("corner_tilted",
                 poseFrom(Eigen::Vector3d(1.0, 1.0, 0.0).normalized() * 1.5 * degree, Eigen::Vector3d(-0.05, 0.02, 0.04))),
             parameters) && ok;
    // Estimated normals on the rendered room, as in the tests.
    parameters.slam.icpComputeNormals = true;
    parameters.slam.icpNormalsMaxDistance = 0.3f;
    parameters.slam.icpNormalsKnn = 10;
    ok = writeScene(folder,
             velmora_test::renderedScene("rendered",
                 poseFrom(Eigen::Vector3d(0.3, -0.2, 0.4).normalized() * 0.5 * degree, Eigen::Vector3d(0.04, -0.03, 0.02))),
             parameters) && ok;
    return ok ? 0 : 1;
}
