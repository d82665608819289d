// Face texturing: which key frames become a face's texture entries (a table
// of views of one triangle over a plane of samples), the blending weights,
// the face loop's texture coordinates and patches, the registration of
// colour images that the page cannot take, and the key frame ids of the
// samples. Projections and expected corners are computed here with Eigen.

#include "reconstruction/face_texturing.hpp"
#include "reconstruction/key_frame_samples.hpp"
#include "reconstruction/support/key_frames.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_face_texturing {

namespace {

using reconstruction::FaceTexture;
using reconstruction::FaceTexturing;
using reconstruction::KeyFrameTransforms;
using reconstruction::Mesh;
using reconstruction::Sample;
using reconstruction::SampleOctree;
using reconstruction::Samples;
using reconstruction::VertexAttributes;
using reconstruction::VertexAttributesList;
using Surface = isoOctree::Octree<float>::Surface;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 400;

std::shared_ptr<const velmora::Camera> pinhole(double cx = 0.5 * (kWidth - 1), double cy = 0.5 * (kHeight - 1)) {
    return velmora::Camera::buildPinhole({{{kFocal, 0, cx}, {0, kFocal, cy}, {0, 0, 1}}}, kWidth, kHeight);
}

// A camera looking straight down (-z) from `position`: its x axis is world
// +y, its y axis world +x.
Eigen::Matrix4d lookingDown(const Eigen::Vector3d &position) {
    return velmora_test::lookAt(position, position - Eigen::Vector3d::UnitZ());
}

// A view of the test: its id, pose, camera and whether its image is usable.
struct View {
    std::int32_t id;
    Eigen::Matrix4d cameraToWorld;
    std::shared_ptr<const velmora::Camera> camera = pinhole();
};

std::shared_ptr<velmora::mapping::Frame> colourFrame(const View &view, cv::Mat image) {
    auto frame = std::make_shared<velmora::mapping::Frame>();
    velmora::Matrix4d matrix;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) matrix[r][c] = view.cameraToWorld(r, c);
    }
    frame->cameraPose.pose = velmora::Pose::fromMatrix(0.0, matrix);
    frame->cameraPose.camera = view.camera;
    frame->image = velmora::Bitmap::createReference(image);
    return frame;
}

cv::Mat greyImage(std::uint8_t level) {
    return cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar::all(level));
}

// Samples on the plane z = 0 over [-1, 1]^2 every 2 cm, seen from above;
// sample k carries ids[k mod n] where `carries` (when given) accepts its
// position, 0 elsewhere.
Samples planeSamples(const std::vector<std::int32_t> &ids,
    const std::function<bool(float, float)> &carries = [](float, float) { return true; }) {
    Samples samples;
    for (int j = 0; j <= 100; ++j) {
        for (int i = 0; i <= 100; ++i) {
            Sample sample;
            sample.position = Eigen::Vector3f(-1.0f + 0.02f * static_cast<float>(i), -1.0f + 0.02f * static_cast<float>(j), 0.0f);
            sample.normal = Eigen::Vector3f(0, 0, -1);
            sample.rayDirection = Eigen::Vector3f(0, 0, -1);
            sample.color = Eigen::Vector3f::Constant(0.5f);
            sample.distance = 1.5f;
            if (!ids.empty() && (!carries || carries(sample.position.x(), sample.position.y()))) {
                sample.keyFrameId = ids[samples.size() % ids.size()];
            }
            samples.push_back(sample);
        }
    }
    return samples;
}

// Vertices in order with their outward normal and colour.
VertexAttributesList attributesOf(const Surface &surface, const Eigen::Vector3f &normal) {
    VertexAttributesList attributes;
    for (std::size_t v = 0; v < surface.vertices.size(); ++v) {
        VertexAttributes a;
        a.normal = normal;
        a.quality = 1;
        a.color = {static_cast<std::uint8_t>(10 + v), static_cast<std::uint8_t>(100 + v), static_cast<std::uint8_t>(200 + v)};
        attributes.push_back(a);
    }
    return attributes;
}

Surface centralTriangle() {
    Surface surface;
    // Centroid (0, 0, 0), exactly.
    surface.vertices = {{-0.05f, -0.05f, 0.0f}, {0.05f, -0.05f, 0.0f}, {0.0f, 0.1f, 0.0f}};
    surface.triangles = {{0, 1, 2}};
    return surface;
}

// A grid of 0.1 m cells over [-0.5, 0.5]^2 on z = 0, faces facing +z.
Surface gridSurface() {
    Surface surface;
    for (int j = 0; j <= 10; ++j) {
        for (int i = 0; i <= 10; ++i) surface.vertices.push_back({-0.5f + 0.1f * i, -0.5f + 0.1f * j, 0.0f});
    }
    const auto v = [](int i, int j) { return static_cast<std::int64_t>(j * 11 + i); };
    for (int j = 0; j < 10; ++j) {
        for (int i = 0; i < 10; ++i) {
            surface.triangles.push_back({v(i, j), v(i + 1, j), v(i + 1, j + 1)});
            surface.triangles.push_back({v(i, j), v(i + 1, j + 1), v(i, j + 1)});
        }
    }
    return surface;
}

// The face texturing with the views registered, over an octree of samples.
struct Scene {
    odometry::SlamParameters parameters;
    std::unique_ptr<FaceTexturing> texturing;
    std::unique_ptr<SampleOctree> octree;
    Samples samples;
    KeyFrameTransforms transforms;
    std::vector<View> views;

    Scene(const std::vector<View> &registered, bool fallback = false, bool blend = true) : views(registered) {
        parameters.meshTextures = true;
        // A page of 3 x 3 images keeps the page copies small.
        parameters.meshTextureMaxSize = 2000;
        parameters.meshLimitCellSize = fallback;
        parameters.blendTextures = blend;
        texturing = FaceTexturing::create(parameters);
        for (const View &view : views) {
            const auto frame = colourFrame(view, greyImage(static_cast<std::uint8_t>(40 * view.id)));
            texturing->registerColorFrame(view.id, frame.get());
            transforms[view.id] = view.cameraToWorld.cast<float>().inverse();
        }
        octree = std::make_unique<SampleOctree>(parameters);
    }
    const std::vector<FaceTexture> &prepare(Samples planeOfSamples, const Surface &surface, const VertexAttributesList &attributes) {
        samples = std::move(planeOfSamples);
        octree->rebuild(samples);
        texturing->prepareFaces(*octree, surface, attributes, transforms);
        return texturing->faceTextures();
    }
};

// Corner of a world point in a view's image as (x / width, 1 - y / height).
std::array<float, 2> expectedCorner(const View &view, const Eigen::Vector3f &world, double cx, double cy) {
    const Eigen::Matrix3d rotation = view.cameraToWorld.topLeftCorner<3, 3>();
    const Eigen::Vector3d p = rotation.transpose() * (world.cast<double>() - view.cameraToWorld.block<3, 1>(0, 3));
    const double x = kFocal * p.x() / p.z() + cx;
    const double y = kFocal * p.y() / p.z() + cy;
    return {static_cast<float>(x / kWidth), static_cast<float>(1.0 - y / kHeight)};
}

struct SelectionCase {
    std::string name;
    std::vector<View> views;
    // Key frame ids the samples carry (a key frame of id 0 among them).
    std::vector<std::int32_t> sampleIds;
    bool fallback = false;
    Eigen::Vector3f normal = Eigen::Vector3f(0, 0, 1);
    // Samples carry ids only where this holds.
    std::function<bool(float, float)> carries = [](float, float) { return true; };
    // The face's entries: key frame ids (0 for the colour patch).
    std::vector<std::int32_t> expected;
};

TEST(FaceTexturing, SelectsTheKeyFramesThatSeeAFace) {
    const Eigen::Vector3d above(0, 0, 1.5);
    const View fromAbove{1, lookingDown(above)};
    const View behind{1, velmora_test::lookAt(Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, 2))};
    // Optical axis along +y through (-1, 0, 0): the centroid's depth is 0.
    const View inPlane{1, velmora_test::lookAt(Eigen::Vector3d(-1, 0, 0), Eigen::Vector3d(-1, 1, 0))};
    const View fromBelow{1, velmora_test::lookAt(Eigen::Vector3d(0, 0, -1.5), Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0))};
    // Principal point 10 pixels above the bottom row: vertex 1 (x = 0.05,
    // image row 470 + 13.3) falls below the image, the other two are inside.
    const View edge{1, lookingDown(above), pinhole(0.5 * (kWidth - 1), 470)};
    const View nearer{2, lookingDown(Eigen::Vector3d(0, 0, 1.0))};
    const View farther{3, lookingDown(Eigen::Vector3d(0, 0, 3.0))};
    const View oblique{4, velmora_test::lookAt(Eigen::Vector3d(1.0, 0, 1.2), Eigen::Vector3d(0, 0, 0))};
    const auto faraway = [](float x, float) { return std::abs(x) > 0.6f; };

    std::vector<SelectionCase> cases = {
        {"seen from above", {fromAbove}, {1}, false, {0, 0, 1}, {}, {1}},
        {"centroid behind the camera", {behind}, {1}, false, {0, 0, 1}, {}, {}},
        {"centroid in the camera's plane (depth 0 passes, visibility 0 does not)", {inPlane}, {1}, false, {0, 0, 1}, {}, {}},
        {"seen from the back", {fromBelow}, {1}, false, {0, 0, 1}, {}, {}},
        {"one vertex outside the image", {edge}, {1}, false, {0, 0, 1}, {}, {}},
        {"samples of key frame 0 name no key frame", {fromAbove}, {0}, false, {0, 0, 1}, {}, {}},
        {"a refused view leaves the other", {fromBelow, {2, lookingDown(above)}}, {1, 2}, false, {0, 0, 1}, {}, {2}},
        {"the nearer of two views is best", {farther, nearer}, {2, 3}, false, {0, 0, 1}, {}, {2}},
        {"the more frontal of two views is best", {oblique, {5, lookingDown(above)}}, {4, 5}, false, {0, 0, 1}, {}, {5}},
        {"face against its vertex normal, no fallback", {fromAbove}, {1}, false, {0, 0, -1}, {}, {}},
        {"face against its vertex normal, painted", {fromAbove}, {1}, true, {0, 0, -1}, {}, {0}},
        {"no view: painted with vertex colours", {fromAbove}, {0}, true, {0, 0, 1}, {}, {0}},
        {"views only in cells of 1 m: found", {fromAbove}, {1}, false, {0, 0, 1}, faraway, {1}},
        {"views only in cells of 1 m: the search stops above 0.4 m", {fromAbove}, {1}, true, {0, 0, 1}, faraway, {0}},
        {"views in fine cells with the fallback on", {fromAbove}, {1}, true, {0, 0, 1}, {}, {1}},
    };
    for (const SelectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(c.views, c.fallback, false);
        const Surface surface = centralTriangle();
        const VertexAttributesList attributes = attributesOf(surface, c.normal);
        const std::vector<FaceTexture> &entries = scene.prepare(planeSamples(c.sampleIds, c.carries), surface, attributes);
        std::vector<std::int32_t> ids;
        for (const FaceTexture &entry : entries) {
            EXPECT_EQ(entry.faceIndex, 0u);
            EXPECT_EQ(entry.candidate.weight, 1.0f);
            EXPECT_EQ(entry.candidate.useVertexColors, entry.candidate.keyFrameId == 0);
            ids.push_back(entry.candidate.keyFrameId);
        }
        EXPECT_EQ(ids, c.expected);
        if (ids.size() != 1) continue;
        const reconstruction::UVMapper::Candidate &candidate = entries[0].candidate;
        if (candidate.useVertexColors) {
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(candidate.colors[k], attributes[k].color);
            continue;
        }
        const View &view = *std::find_if(c.views.begin(), c.views.end(), [&](const View &v) { return v.id == candidate.keyFrameId; });
        for (std::size_t k = 0; k < 3; ++k) {
            const Eigen::Vector3f vertex(surface.vertices[k][0], surface.vertices[k][1], surface.vertices[k][2]);
            const std::array<float, 2> expected = expectedCorner(view, vertex, 0.5 * (kWidth - 1), 0.5 * (kHeight - 1));
            EXPECT_NEAR(candidate.corners[k][0], expected[0], 1e-5f);
            EXPECT_NEAR(candidate.corners[k][1], expected[1], 1e-5f);
        }
    }
}

TEST(FaceTexturing, EveryCornerIsItsOwnVertexSeenByItsOwnKeyFrame) {
    // A fine grid of 60 x 60 cells over [-0.5, 0.5]^2 (3721 vertices) seen
    // by two key frames: many faces share each vertex, and vertex indices
    // far apart meet where projections are remembered. Every corner of
    // every entry is its own vertex in its own key frame's image.
    constexpr int kCells = 60;
    Surface surface;
    for (int j = 0; j <= kCells; ++j) {
        for (int i = 0; i <= kCells; ++i) {
            surface.vertices.push_back(
                {-0.5f + static_cast<float>(i) / kCells, -0.5f + static_cast<float>(j) / kCells, 0.0f});
        }
    }
    const auto v = [](int i, int j) { return static_cast<std::int64_t>(j * (kCells + 1) + i); };
    for (int j = 0; j < kCells; ++j) {
        for (int i = 0; i < kCells; ++i) {
            surface.triangles.push_back({v(i, j), v(i + 1, j), v(i + 1, j + 1)});
            surface.triangles.push_back({v(i, j), v(i + 1, j + 1), v(i, j + 1)});
        }
    }
    const std::vector<View> views = {{2, lookingDown(Eigen::Vector3d(0.1, 0, 1.0))}, {3, lookingDown(Eigen::Vector3d(-0.2, 0.1, 2.0))}};
    Scene scene(views);
    const std::vector<FaceTexture> &entries = scene.prepare(planeSamples({2, 3}), surface, attributesOf(surface, {0, 0, 1}));
    std::set<std::int32_t> seenIds;
    for (const FaceTexture &entry : entries) {
        const View &view =
            *std::find_if(views.begin(), views.end(), [&](const View &w) { return w.id == entry.candidate.keyFrameId; });
        seenIds.insert(view.id);
        for (std::size_t k = 0; k < 3; ++k) {
            const std::array<float, 3> &vertex = surface.vertices[static_cast<std::size_t>(surface.triangles[entry.faceIndex][k])];
            const std::array<float, 2> expected = expectedCorner(
                view, Eigen::Vector3f(vertex[0], vertex[1], vertex[2]), 0.5 * (kWidth - 1), 0.5 * (kHeight - 1));
            ASSERT_NEAR(entry.candidate.corners[k][0], expected[0], 1e-5f) << "face " << entry.faceIndex << " corner " << k;
            ASSERT_NEAR(entry.candidate.corners[k][1], expected[1], 1e-5f) << "face " << entry.faceIndex << " corner " << k;
        }
    }
    // Blended: inside both views most faces keep both key frames.
    EXPECT_GT(entries.size(), surface.triangles.size());
    EXPECT_EQ(seenIds, (std::set<std::int32_t>{2, 3}));
}

TEST(FaceTexturing, BlendedWeightsSumToOneAndUnblendedFacesKeepOne) {
    // Two views above the left and the right half of a grid: each is the
    // best view of its half; along the middle both stay.
    const std::vector<View> views = {{1, lookingDown(Eigen::Vector3d(-0.6, 0, 1.5))}, {2, lookingDown(Eigen::Vector3d(0.6, 0, 1.5))}};
    const Surface surface = gridSurface();
    const VertexAttributesList attributes = attributesOf(surface, Eigen::Vector3f(0, 0, 1));
    for (const bool blend : {true, false}) {
        SCOPED_TRACE(blend ? "blended" : "not blended");
        Scene scene(views, false, blend);
        const std::vector<FaceTexture> &entries = scene.prepare(planeSamples({1, 2}), surface, attributes);
        std::map<std::uint64_t, std::vector<reconstruction::UVMapper::Candidate>> byFace;
        std::uint64_t previous = 0;
        for (const FaceTexture &entry : entries) {
            EXPECT_GE(entry.faceIndex, previous);
            previous = entry.faceIndex;
            byFace[entry.faceIndex].push_back(entry.candidate);
        }
        EXPECT_EQ(byFace.size(), surface.triangles.size());
        std::size_t shared = 0;
        for (const auto &[face, candidates] : byFace) {
            float sum = 0;
            for (const auto &candidate : candidates) sum += candidate.weight;
            EXPECT_NEAR(sum, 1.0f, 1e-6f) << "face " << face;
            if (!blend) {
                EXPECT_EQ(candidates.size(), 1u);
                EXPECT_EQ(candidates[0].weight, 1.0f);
            }
            if (candidates.size() == 2) ++shared;
            // Best first; the best view is the one above the face's side.
            const auto &corners = surface.triangles[face];
            const float x = (surface.vertices[corners[0]][0] + surface.vertices[corners[1]][0] + surface.vertices[corners[2]][0]) / 3;
            if (std::abs(x) > 0.05f) {
                EXPECT_EQ(candidates[0].keyFrameId, x < 0 ? 1 : 2) << "face " << face;
            }
        }
        if (blend) {
            EXPECT_GT(shared, 0u);
            EXPECT_LT(shared, surface.triangles.size() / 2);
        }
    }
}

TEST(FaceTexturing, FaceLoopWritesCoordinatesPatchesAndDropsFacesWithoutEntries) {
    // The grid's left part seen from above; faces the view does not see get
    // no entry and are dropped, unless the fallback paints them.
    const View view{1, lookingDown(Eigen::Vector3d(-0.5, 0, 1.0))};
    const Surface surface = gridSurface();
    const VertexAttributesList attributes = attributesOf(surface, Eigen::Vector3f(0, 0, 1));
    // Samples name the view only left of x = 0, and the view's image ends
    // near x = 0.3: faces further right have no candidate.
    const auto left = [](float x, float) { return x < 0.0f; };
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "with fallback" : "without fallback");
        Scene scene({view}, fallback, true);
        const std::vector<FaceTexture> &entries = scene.prepare(planeSamples({1}, left), surface, attributes);
        std::set<std::uint64_t> withEntries;
        std::set<std::uint64_t> patched;
        for (const FaceTexture &entry : entries) {
            withEntries.insert(entry.faceIndex);
            if (entry.candidate.useVertexColors) patched.insert(entry.faceIndex);
        }
        ASSERT_FALSE(withEntries.empty());
        EXPECT_EQ(!patched.empty(), fallback);
        Mesh mesh;
        mesh.textures.emplace_back();
        mesh.textures.push_back(cv::Mat());
        Mesh probe;
        scene.texturing->appendTexturePages(probe);
        const cv::Mat before = probe.textures[1].clone();
        for (const auto &v : surface.vertices) mesh.vertices.push_back({v[0], v[1], v[2]});
        std::vector<std::uint64_t> kept;
        for (std::uint64_t face = 0; face < surface.triangles.size(); ++face) {
            // Every other face is below the score threshold.
            const bool retained = face % 2 == 0;
            if (scene.texturing->textureFace(face, retained, mesh)) kept.push_back(face);
        }
        std::vector<std::uint64_t> expectedKept;
        for (const std::uint64_t face : withEntries) {
            if (face % 2 == 0) expectedKept.push_back(face);
        }
        EXPECT_EQ(kept, expectedKept);
        ASSERT_EQ(mesh.texCoordIndices.size(), kept.size());
        EXPECT_EQ(mesh.textureIds, std::vector<std::int32_t>(kept.size(), 1));
        EXPECT_EQ(mesh.texCoords.size(), 3 * kept.size());
        Mesh pages;
        scene.texturing->appendTexturePages(pages);
        ASSERT_EQ(pages.textures.size(), 2u);
        EXPECT_TRUE(pages.textures[0].empty());
        const cv::Mat &page = pages.textures[1];
        // A patched face's coordinates are the centres of its patch pixels,
        // which hold its vertex colours (blue, green, red).
        cv::Mat changed;
        cv::absdiff(page, before, changed);
        cv::Mat painted = cv::Mat::zeros(page.size(), CV_8UC1);
        for (std::size_t k = 0; k < kept.size(); ++k) {
            if (!patched.count(kept[k])) continue;
            for (std::size_t c = 0; c < 3; ++c) {
                const auto &uv = mesh.texCoords[mesh.texCoordIndices[k][c]];
                const int x = static_cast<int>(uv[0] * page.cols);
                const int y = static_cast<int>((1.0f - uv[1]) * page.rows);
                const auto &rgb = attributes[static_cast<std::size_t>(surface.triangles[kept[k]][c])].color;
                EXPECT_EQ(page.at<cv::Vec3b>(y, x), cv::Vec3b(rgb[2], rgb[1], rgb[0]));
                painted.at<std::uint8_t>(y, x) = 1;
                if (c == 0) painted.at<std::uint8_t>(y + 1, x + 1) = 1;
            }
        }
        // The patches are never blended: right of the view's tile (tile 0,
        // where its faces are blended) only the patch pixels changed.
        const int tileWidth = page.cols / (page.cols / kWidth);
        cv::Mat rightOfTile = changed(cv::Rect(tileWidth, 0, page.cols - tileWidth, page.rows)).clone();
        cv::Mat paintedRight = painted(cv::Rect(tileWidth, 0, page.cols - tileWidth, page.rows));
        rightOfTile.setTo(cv::Scalar::all(0), paintedRight);
        EXPECT_EQ(cv::norm(rightOfTile, cv::NORM_INF), 0.0);
    }
}

TEST(FaceTexturing, KeyFrameNamedBySamplesWithoutTransformIsOutOfRange) {
    Scene scene({{1, lookingDown(Eigen::Vector3d(0, 0, 1.5))}});
    scene.transforms.clear();
    const Surface surface = centralTriangle();
    EXPECT_THROW(scene.prepare(planeSamples({1}), surface, attributesOf(surface, Eigen::Vector3f(0, 0, 1))), std::out_of_range);
}

TEST(FaceTexturing, ImagesThePageCannotTakeAreWarnedOnceAndNotRegistered) {
    odometry::SlamParameters parameters;
    parameters.meshTextures = true;
    parameters.meshTextureMaxSize = 1000;
    const auto texturing = FaceTexturing::create(parameters);
    const View view{1, lookingDown(Eigen::Vector3d(0, 0, 1.5))};
    const auto tooLarge = colourFrame(view, cv::Mat(1000, 400, CV_8UC3, cv::Scalar::all(1)));
    const auto twoChannels = colourFrame(view, cv::Mat(kHeight, kWidth, CV_8UC2, cv::Scalar::all(1)));
    const auto sixteenBit = colourFrame(view, cv::Mat(kHeight, kWidth, CV_16UC1, cv::Scalar::all(1)));
    const auto good = colourFrame(view, greyImage(90));
    const velmora_test::CapturedOutput first = velmora_test::captureOutput([&] {
        texturing->registerColorFrame(1, tooLarge.get());
        texturing->registerColorFrame(2, twoChannels.get());
        texturing->registerColorFrame(3, sixteenBit.get());
        texturing->registerColorFrame(4, nullptr);
    });
    EXPECT_EQ(velmora_test::countOccurrences(first.err, "Velmora WARN: "), 2u) << first.err;
    EXPECT_NE(first.err.find("400 x 1000"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("2 channel(s) of 8-bit"), std::string::npos) << first.err;
    EXPECT_FALSE(texturing->hasColorData());
    EXPECT_EQ(texturing->colorImageSize(), (std::array<int, 2>{-1, -1}));
    const velmora_test::CapturedOutput second = velmora_test::captureOutput([&] {
        texturing->registerColorFrame(5, sixteenBit.get());
        texturing->registerColorFrame(6, good.get());
        texturing->registerColorFrame(7, tooLarge.get());
    });
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(texturing->hasColorData());
    EXPECT_EQ(texturing->registeredCamera(6), view.camera.get());
    // Once the page is laid out, larger images are taken (shrunk or left).
    EXPECT_NE(texturing->registeredCamera(7), nullptr);
    for (const std::int32_t id : {1, 2, 3, 4, 5}) EXPECT_EQ(texturing->registeredCamera(id), nullptr) << id;
}

TEST(FaceTexturing, ProcessTexturesFromTheUsableImagesAlone) {
    // A corner of two planes seen by four key frames with coloured clouds;
    // the first three bring images the page cannot take, the fourth a good
    // one. Nothing is lost: faces take the fourth key frame or, where it
    // does not see them, are dropped.
    const velmora_test::AnalyticScene scene = velmora_test::cornerScene(1.0, 1.5);
    velmora_test::ScanOptions options;
    options.withColors = true;
    odometry::SlamParameters parameters;
    parameters.meshTextures = true;
    parameters.meshTextureMaxSize = 2000;
    std::vector<velmora::mapping::KeyFrame> keyFrames;
    const std::vector<cv::Mat> images = {cv::Mat(2000, 10, CV_8UC3, cv::Scalar::all(1)),
        cv::Mat(kHeight, kWidth, CV_16UC1, cv::Scalar::all(1)), cv::Mat(kHeight, kWidth, CV_8UC2, cv::Scalar::all(1)),
        greyImage(120)};
    for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix4d pose = velmora_test::lookAt(
            Eigen::Vector3d(1.4 + 0.1 * k, 0.2 * (k - 1.5), 1.4), Eigen::Vector3d(0.3, 0, 0.3));
        options.seed = static_cast<std::uint32_t>(10 + k);
        velmora::mapping::KeyFrame keyFrame = velmora_test::makeKeyFrame(k + 1, pose, velmora_test::scanScene(scene, pose, options));
        View view{k + 1, pose, keyFrame.frameSet->primaryFrame->cameraPose.camera};
        keyFrame.frameSet->rgbFrame = colourFrame(view, images[static_cast<std::size_t>(k)]);
        keyFrames.push_back(keyFrame);
    }
    const auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    Mesh mesh;
    const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] { reconstruction->process(keyFrames, mesh); });
    EXPECT_EQ(velmora_test::countOccurrences(output.err, "Velmora WARN: colour image of key frame"), 2u) << output.err;
    ASSERT_GT(mesh.faces.size(), 100u);
    ASSERT_EQ(mesh.textures.size(), 2u);
    EXPECT_EQ(mesh.textureIds, std::vector<std::int32_t>(mesh.faces.size(), 1));
    ASSERT_EQ(mesh.texCoordIndices.size(), mesh.faces.size());
    // Key frame 4's image took tile 0 of 3 x 3, the page's top-left.
    const float n = static_cast<float>(mesh.textures[1].cols / kWidth);
    for (const auto &uv : mesh.texCoords) {
        EXPECT_LE(uv[0], 1.0f / n + 1e-6f);
        EXPECT_GE(uv[1], 1.0f - 1.0f / n - 1e-6f);
    }
    // Again: no more warnings.
    const velmora_test::CapturedOutput again = velmora_test::captureOutput([&] { reconstruction->process(keyFrames, mesh); });
    EXPECT_EQ(velmora_test::countOccurrences(again.err, "Velmora WARN: colour image"), 0u) << again.err;
}

TEST(FaceTexturing, EachMeshKeepsItsOwnPageWhileItHoldsIt) {
    // A corner of two planes; key frame 1 alone, then with key frame 2,
    // whose image lands on the page beside the first: the pages differ.
    const velmora_test::AnalyticScene scene = velmora_test::cornerScene(1.0, 1.5);
    velmora_test::ScanOptions options;
    options.withColors = true;
    std::vector<velmora::mapping::KeyFrame> keyFrames;
    for (int k = 0; k < 2; ++k) {
        const Eigen::Matrix4d pose =
            velmora_test::lookAt(Eigen::Vector3d(1.4, 0.3 * k, 1.4), Eigen::Vector3d(0.3, 0, 0.3));
        options.seed = static_cast<std::uint32_t>(20 + k);
        velmora::mapping::KeyFrame keyFrame =
            velmora_test::makeKeyFrame(k + 1, pose, velmora_test::scanScene(scene, pose, options));
        const View view{k + 1, pose, keyFrame.frameSet->primaryFrame->cameraPose.camera};
        keyFrame.frameSet->rgbFrame = colourFrame(view, greyImage(static_cast<std::uint8_t>(60 + 100 * k)));
        keyFrames.push_back(keyFrame);
    }
    odometry::SlamParameters parameters;
    parameters.meshTextures = true;
    const auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    const std::vector<velmora::mapping::KeyFrame> first(keyFrames.begin(), keyFrames.begin() + 1);

    Mesh kept;
    reconstruction->process(first, kept);
    ASSERT_EQ(kept.textures.size(), 2u);
    const cv::Mat keptPage = kept.textures[1].clone();
    Mesh later;
    reconstruction->process(keyFrames, later);
    ASSERT_EQ(later.textures.size(), 2u);
    // A mesh still held keeps its page as it was.
    EXPECT_NE(later.textures[1].data, kept.textures[1].data);
    EXPECT_EQ(cv::norm(kept.textures[1], keptPage, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(later.textures[1], keptPage, cv::NORM_INF), 0.0);

    // A page no mesh holds any more is filled again, with what a new page
    // would hold.
    const std::uint8_t *const released = kept.textures[1].data;
    kept.clear();
    Mesh again;
    reconstruction->process(keyFrames, again);
    ASSERT_EQ(again.textures.size(), 2u);
    EXPECT_EQ(again.textures[1].data, released);
    EXPECT_EQ(cv::norm(again.textures[1], later.textures[1], cv::NORM_INF), 0.0);
}

TEST(FaceTexturing, WithoutAnyColourImageTheMeshIsEmptyAndWarned) {
    const velmora_test::AnalyticScene scene = velmora_test::cornerScene(1.0, 1.5);
    velmora_test::ScanOptions options;
    options.withColors = true;
    const Eigen::Matrix4d pose = velmora_test::lookAt(Eigen::Vector3d(1.4, 0, 1.4), Eigen::Vector3d(0.3, 0, 0.3));
    const std::vector<velmora::mapping::KeyFrame> keyFrames = {
        velmora_test::makeKeyFrame(1, pose, velmora_test::scanScene(scene, pose, options))};
    odometry::SlamParameters parameters;
    parameters.meshTextures = true;
    const auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    Mesh mesh;
    for (int call = 0; call < 2; ++call) {
        const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] { reconstruction->process(keyFrames, mesh); });
        EXPECT_EQ(output.err, "Velmora WARN: no color data for texturization\n");
        EXPECT_TRUE(mesh.empty());
    }
}

struct SampleIdCase {
    std::string name;
    Eigen::Vector3f point;
    bool withColours;
    bool coloredPointsOnly;
    bool withCamera;
    // -1: the point is dropped.
    int keyFrameId;
    bool keepsColour;
};

TEST(FaceTexturing, SamplesCarryTheirKeyFrameWhereTheyProjectIntoItsImage) {
    // The image is 640 x 480 with the principal point at its centre and
    // focal length 400: x = 1.0 at depth 1 lands at column 719.5, outside.
    const std::vector<SampleIdCase> cases = {
        {"inside the image", {0.1f, 0.1f, 1.0f}, true, false, true, 7, true},
        {"outside the image", {1.0f, 0.0f, 1.0f}, true, false, true, 0, false},
        {"outside, coloured points only", {1.0f, 0.0f, 1.0f}, true, true, true, -1, false},
        {"no registered image", {0.1f, 0.1f, 1.0f}, true, false, false, 0, false},
        {"cloud without colours", {0.1f, 0.1f, 1.0f}, false, false, true, 0, false},
    };
    const std::shared_ptr<const velmora::Camera> camera = pinhole();
    for (const SampleIdCase &c : cases) {
        SCOPED_TRACE(c.name);
        velmora_test::PlainPointCloud cloud;
        cloud.positions = {c.point.x(), c.point.y(), c.point.z()};
        if (c.withColours) cloud.colors = {100, 150, 200};
        odometry::SlamParameters parameters;
        parameters.meshTextures = true;
        parameters.coloredPointsOnly = c.coloredPointsOnly;
        reconstruction::SampleColorView view;
        view.keyFrameId = 7;
        view.camera = c.withCamera ? camera.get() : nullptr;
        view.width = kWidth;
        view.height = kHeight;
        Samples samples;
        reconstruction::appendKeyFrameSamples(
            cloud, Eigen::Matrix4f::Identity(), Eigen::Vector3f::Zero(), parameters, samples, &view);
        if (c.keyFrameId < 0) {
            EXPECT_TRUE(samples.empty());
            continue;
        }
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].keyFrameId, c.keyFrameId);
        EXPECT_EQ(samples[0].color.squaredNorm() > 0.0f, c.keepsColour);
    }
}

} // namespace

} // namespace test_face_texturing
