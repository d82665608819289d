// The textured mesh of the renderer's room at true poses: every retained
// face's texture shows what the key frames saw at the face.

#include "reconstruction/support/key_frames.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "support/scene_renderer.hpp"
#include "support/image_sampling.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test_textured_room {

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kKeyFrames = 12;

struct TexturedRoomMesh {
    std::unique_ptr<velmora_test::SceneRenderer> renderer;
    velmora_test::TexturedRoom room;
    reconstruction::Mesh mesh;
};

// Rendered and meshed once for the suite.
const TexturedRoomMesh &texturedRoom() {
    static const TexturedRoomMesh *const shared = [] {
        auto *made = new TexturedRoomMesh();
        velmora_test::SceneOptions options;
        options.seed = 1;
        made->renderer = std::make_unique<velmora_test::SceneRenderer>(options);
        // The path keeps 4 m or more from most walls: the reconstruction
        // reaches 8 m, as a user meshing this room would set it.
        made->room = velmora_test::texturedRoomKeyFrames(*made->renderer, kKeyFrames, kWidth, kHeight, 160, 120, 100.0);
        odometry::SlamParameters parameters;
        parameters.meshMaxDistance = 8;
        parameters.meshTextures = true;
        reconstruction::SyncReconstruction::create(parameters)->process(made->room.keyFrames, made->mesh);
        return made;
    }();
    return *shared;
}

TEST(TexturedRoom, FacesShowWhatTheKeyFramesSawThere) {
    const TexturedRoomMesh &textured = texturedRoom();
    const reconstruction::Mesh &mesh = textured.mesh;
    ASSERT_GT(mesh.faces.size(), 1000u);
    ASSERT_EQ(mesh.textures.size(), 2u);
    ASSERT_EQ(mesh.texCoordIndices.size(), mesh.faces.size());
    const cv::Mat &page = mesh.textures[1];
    // The first image lays out 12 x 12 tiles of 640 x 480; the twelve key
    // frames fill the first row in id order.
    constexpr int kTiles = 8192 / kWidth;
    ASSERT_EQ(page.size(), cv::Size(kTiles * kWidth, kTiles * kHeight));
    ASSERT_EQ(page.type(), CV_8UC3);

    std::size_t close = 0;
    std::size_t compared = 0;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
        Eigen::Vector2d uv = Eigen::Vector2d::Zero();
        for (std::size_t k = 0; k < 3; ++k) {
            const velmora::Vector3f &v = mesh.vertices[mesh.faces[f][k]];
            centroid += Eigen::Vector3d(v.x, v.y, v.z) / 3.0;
            const auto &t = mesh.texCoords[mesh.texCoordIndices[f][k]];
            uv += Eigen::Vector2d(t[0], t[1]) / 3.0;
        }
        // The tile holding the face's texture names its key frame.
        const int column = static_cast<int>(std::floor(uv.x() * kTiles));
        const int row = static_cast<int>(std::floor((1.0 - uv.y()) * kTiles));
        ASSERT_EQ(row, 0) << "face " << f;
        ASSERT_LT(column, kKeyFrames) << "face " << f;
        // Corners are (x / width, 1 - y / height) of image pixels whose
        // centres sit at integer x and y, so the page pixel of a coordinate
        // is (u columns, (1 - v) rows) in that convention.
        const double pageGrey = velmora_test::bilinearGrey(page, uv.x() * page.cols, (1.0 - uv.y()) * page.rows);

        // The true surface point on the ray from the key frame's camera
        // through the centroid, and where that key frame's noise-free view
        // shows it.
        const Eigen::Matrix4d &cameraToWorld = textured.room.cameraToWorld[static_cast<std::size_t>(column)];
        const Eigen::Vector3d origin = cameraToWorld.block<3, 1>(0, 3);
        const Eigen::Vector3d direction = (centroid - origin).normalized();
        double distance = 0;
        if (!textured.renderer->intersect(origin, direction, distance)) continue;
        const Eigen::Vector3d surfacePoint = origin + distance * direction;
        const Eigen::Vector3d p = cameraToWorld.topLeftCorner<3, 3>().transpose() * (surfacePoint - origin);
        if (!(p.z() > 0)) continue;
        const double x = 380.0 * p.x() / p.z() + 0.5 * (kWidth - 1);
        const double y = 380.0 * p.y() / p.z() + 0.5 * (kHeight - 1);
        const double trueGrey = velmora_test::bilinearGrey(textured.room.images[static_cast<std::size_t>(column)], x, y);
        ++compared;
        if (std::abs(pageGrey - trueGrey) <= 12.0) ++close;
    }
    ASSERT_GT(compared, mesh.faces.size() * 9 / 10);
    const double fraction = static_cast<double>(close) / static_cast<double>(mesh.faces.size());
    EXPECT_GE(fraction, 0.9) << close << " of " << mesh.faces.size() << " faces";
    RecordProperty("faces", static_cast<int>(mesh.faces.size()));
    RecordProperty("closeFraction", std::to_string(fraction));
}

} // namespace

} // namespace test_textured_room
