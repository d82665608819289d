// The texture renderer: the page layout and its growth, tile placement
// against a Z order built here by recursive quadrant splitting, tile reuse,
// texture coordinates, colour patches and the blending of faces, with
// references computed in the tests (barycentric mapping here, bilinear sampling
// from the test support).

#include "reconstruction/texture_renderer.hpp"
#include "support/image_sampling.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_texture_renderer {

namespace {

using reconstruction::TextureRenderer;
using reconstruction::UVMapper;

// A bitmap of the engine over the matrix (red first for 3 and 4 channels).
std::unique_ptr<velmora::Bitmap> bitmapOf(cv::Mat image) {
    return velmora::Bitmap::createReference(image);
}

cv::Mat uniformRgb(int width, int height, const cv::Vec3b &rgb) {
    return cv::Mat(height, width, CV_8UC3, cv::Scalar(rgb[0], rgb[1], rgb[2]));
}

// A smooth RGB pattern (a few pixels per period at most), different per seed.
cv::Mat smoothRgb(int width, int height, int seed) {
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double a = 0.05 * x + 0.3 * seed;
            const double b = 0.07 * y - 0.2 * seed;
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<std::uint8_t>(128 + 100 * std::sin(a + b)),
                static_cast<std::uint8_t>(128 + 100 * std::cos(a - 0.5 * b)),
                static_cast<std::uint8_t>(128 + 90 * std::sin(0.7 * a + 1.3 * b + seed)));
        }
    }
    return image;
}

struct Renderer {
    odometry::SlamParameters parameters;
    std::unique_ptr<TextureRenderer> renderer;

    explicit Renderer(unsigned pageSize = 8192) {
        parameters.meshTextureMaxSize = pageSize;
        renderer = TextureRenderer::create(parameters);
    }
    TextureRenderer *operator->() { return renderer.get(); }
    void add(int id, cv::Mat image) { renderer->addKeyFrame(id, *bitmapOf(std::move(image))); }
    // Column and row of the key frame's tile, and N, from the coordinates of
    // its image's corners.
    std::array<int, 3> tileOf(int id) const {
        const TextureRenderer::TexCoord low = renderer->mapPoint(id, {0.0f, 0.0f});
        const TextureRenderer::TexCoord high = renderer->mapPoint(id, {1.0f, 1.0f});
        const int n = static_cast<int>(std::lround(1.0 / (high[0] - low[0])));
        return {static_cast<int>(std::lround(low[0] * n)), static_cast<int>(std::lround((1.0 - high[1]) * n)), n};
    }
};

struct LayoutCase {
    int width;
    int height;
    unsigned pageSize;
    int tilesPerSide;
};

TEST(TextureRenderer, FirstImageLaysOutThePage) {
    const std::vector<LayoutCase> cases = {
        {640, 480, 8192, 12}, {480, 640, 8192, 12}, {100, 10, 999, 9}, {10, 8, 40, 4}, {10, 8, 11, 1}};
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", page " + std::to_string(c.pageSize));
        Renderer renderer(c.pageSize);
        EXPECT_TRUE(renderer->getTexture().empty());
        renderer.add(3, uniformRgb(c.width, c.height, {1, 2, 3}));
        const cv::Mat &page = renderer->getTexture();
        EXPECT_EQ(page.cols, c.tilesPerSide * c.width);
        EXPECT_EQ(page.rows, c.tilesPerSide * c.height);
        EXPECT_EQ(page.type(), CV_8UC3);
        // (0, 0) of the image is the tile's bottom-left, (1, 1) its top-right.
        const float n = static_cast<float>(c.tilesPerSide);
        const TextureRenderer::TexCoord low = renderer->mapPoint(3, {0.0f, 0.0f});
        const TextureRenderer::TexCoord high = renderer->mapPoint(3, {1.0f, 1.0f});
        EXPECT_FLOAT_EQ(low[0], 0.0f);
        EXPECT_FLOAT_EQ(low[1], 1.0f - 1.0f / n);
        EXPECT_FLOAT_EQ(high[0], 1.0f / n);
        EXPECT_FLOAT_EQ(high[1], 1.0f);
        EXPECT_EQ(renderer->mapPoint(0, {0.7f, 0.2f}), (TextureRenderer::TexCoord{0.0f, 0.0f}));
    }
}

TEST(TextureRenderer, ImagesTheLayoutCannotTakeAreRefusedAndChangeNothing) {
    Renderer renderer(640);
    cv::Mat twoChannels(48, 64, CV_8UC2, cv::Scalar::all(9));
    cv::Mat sixteenBit(48, 64, CV_16UC1, cv::Scalar::all(9));
    cv::Mat tooLarge(480, 640, CV_8UC3, cv::Scalar::all(9));
    for (cv::Mat *image : {&twoChannels, &sixteenBit, &tooLarge}) {
        EXPECT_THROW(renderer.add(1, *image), std::invalid_argument);
    }
    EXPECT_TRUE(renderer->getTexture().empty());
    EXPECT_THROW(renderer->mapPoint(1, {0.0f, 0.0f}), std::out_of_range);
    // The first accepted image lays out the page and takes tile 0.
    renderer.add(2, uniformRgb(64, 48, {1, 2, 3}));
    EXPECT_EQ(renderer->getTexture().size(), cv::Size(640, 480));
    EXPECT_EQ(renderer.tileOf(2), (std::array<int, 3>{0, 0, 10}));
    // Later images are not held to the page size.
    renderer.add(3, uniformRgb(700, 10, {1, 2, 3}));
    EXPECT_EQ(renderer.tileOf(3), (std::array<int, 3>{1, 0, 10}));
}

TEST(TextureRenderer, ColourImagesLandInBlueGreenRedOrder) {
    Renderer renderer(40);
    renderer.add(1, uniformRgb(10, 8, {200, 100, 50}));
    cv::Mat grey(8, 10, CV_8UC1, cv::Scalar(77));
    renderer.add(2, grey);
    cv::Mat rgba(8, 10, CV_8UC4, cv::Scalar(10, 20, 30, 40));
    renderer.add(3, rgba);
    renderer->beginRender();
    const cv::Mat &page = renderer->getTexture();
    EXPECT_EQ(page.at<cv::Vec3b>(3, 4), cv::Vec3b(50, 100, 200));
    EXPECT_EQ(page.at<cv::Vec3b>(3, 14), cv::Vec3b(77, 77, 77));
    EXPECT_EQ(page.at<cv::Vec3b>(3, 24), cv::Vec3b(30, 20, 10));
    // Tiles not yet used are black.
    EXPECT_EQ(page.at<cv::Vec3b>(3, 34), cv::Vec3b(0, 0, 0));
}

// The block of each position of a 2^k x 2^k grid of blocks in Z order, made
// by splitting the grid into quadrants (top-left, top-right, bottom-left,
// bottom-right) recursively.
void zOrder(int column, int row, int size, std::vector<std::array<int, 2>> &order) {
    if (size == 1) {
        order.push_back({column, row});
        return;
    }
    const int half = size / 2;
    zOrder(column, row, half, order);
    zOrder(column + half, row, half, order);
    zOrder(column, row + half, half, order);
    zOrder(column + half, row + half, half, order);
}

TEST(TextureRenderer, TilesFollowTheZOrderOfBlocksThroughTwoGrowths) {
    // 10 x 8 images on a 40-pixel page: 4 x 4 tiles, then 8 x 8 and 16 x 16
    // with blocks of 4 x 4 tiles.
    Renderer renderer(40);
    constexpr int kBase = 4;
    const cv::Size pageSize(40, 32);
    for (int id = 1; id <= 256; ++id) {
        renderer.add(id, uniformRgb(10, 8, {static_cast<std::uint8_t>(id), 0, 0}));
        EXPECT_EQ(renderer->getTexture().size(), pageSize);
    }
    std::vector<std::array<int, 2>> blocks;
    zOrder(0, 0, 4, blocks);
    for (int id = 1; id <= 256; ++id) {
        const int tile = id - 1;
        const std::array<int, 2> &block = blocks[static_cast<std::size_t>(tile / (kBase * kBase))];
        const int inBlock = tile % (kBase * kBase);
        const std::array<int, 3> expected = {
            block[0] * kBase + inBlock % kBase, block[1] * kBase + inBlock / kBase, 16};
        EXPECT_EQ(renderer.tileOf(id), expected) << "tile " << tile;
    }
    // The 257th image finds no tile: the grid grows to 32 per side, and the
    // new tile is the first of block 16, whose Z-order bit 4 is a column bit
    // (block column 4: tile column 16, row 0).
    renderer.add(257, uniformRgb(10, 8, {1, 1, 1}));
    EXPECT_EQ(renderer.tileOf(257), (std::array<int, 3>{16, 0, 32}));
    EXPECT_EQ(renderer.tileOf(1), (std::array<int, 3>{0, 0, 32}));
}

TEST(TextureRenderer, FreedTilesAreReusedLastInFirstOut) {
    Renderer renderer(40);
    for (int id = 1; id <= 5; ++id) renderer.add(id, uniformRgb(10, 8, {9, 9, 9}));
    const std::array<int, 3> tileOf2 = renderer.tileOf(2);
    const std::array<int, 3> tileOf4 = renderer.tileOf(4);
    renderer->removeKeyFrame(2);
    renderer->removeKeyFrame(4);
    renderer->removeKeyFrame(99);
    EXPECT_THROW(renderer->mapPoint(2, {0.5f, 0.5f}), std::out_of_range);
    renderer.add(6, uniformRgb(10, 8, {9, 9, 9}));
    renderer.add(7, uniformRgb(10, 8, {9, 9, 9}));
    renderer.add(8, uniformRgb(10, 8, {9, 9, 9}));
    EXPECT_EQ(renderer.tileOf(6), tileOf4);
    EXPECT_EQ(renderer.tileOf(7), tileOf2);
    // Tile 5 (column 1, row 1) is the next new one.
    EXPECT_EQ(renderer.tileOf(8), (std::array<int, 3>{1, 1, 4}));
}

TEST(TextureRenderer, GrowthShrinksTheOldImagesIntoTheTopLeftQuadrant) {
    // 144 images of 640 x 480 fill the default page (12 x 12 tiles of
    // 7680 x 5760); the 145th doubles the grid.
    Renderer renderer;
    const cv::Mat base = smoothRgb(640, 480, 0);
    for (int id = 1; id <= 144; ++id) {
        cv::Mat image;
        cv::add(base, cv::Scalar(id % 50, (3 * id) % 50, (7 * id) % 50), image);
        renderer.add(id, image);
    }
    EXPECT_EQ(renderer.tileOf(144), (std::array<int, 3>{11, 11, 12}));
    renderer->beginRender();
    cv::Mat expected = cv::Mat::zeros(5760, 7680, CV_8UC3);
    cv::resize(renderer->getTexture(), expected(cv::Rect(0, 0, 3840, 2880)), cv::Size(3840, 2880), 0, 0, cv::INTER_LINEAR);

    const cv::Mat newImage = smoothRgb(640, 480, 145);
    renderer.add(145, newImage);
    renderer->beginRender();
    const cv::Mat &page = renderer->getTexture();
    ASSERT_EQ(page.size(), cv::Size(7680, 5760));
    cv::Mat newBgr;
    cv::cvtColor(newImage, newBgr, cv::COLOR_RGB2BGR);
    cv::resize(newBgr, expected(cv::Rect(3840, 0, 320, 240)), cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(page, expected, cv::NORM_INF), 0.0);
    // Tile 144 is the first of the second block; the old tiles keep column
    // and row in the grid of 24.
    EXPECT_EQ(renderer.tileOf(145), (std::array<int, 3>{12, 0, 24}));
    EXPECT_EQ(renderer.tileOf(144), (std::array<int, 3>{11, 11, 24}));
}

TEST(TextureRenderer, BeginRenderRestoresTheAtlas) {
    Renderer renderer(40);
    renderer.add(1, smoothRgb(10, 8, 1));
    renderer->beginRender();
    const cv::Mat first = renderer->getTexture().clone();
    renderer->beginRender();
    EXPECT_EQ(cv::norm(first, renderer->getTexture(), cv::NORM_INF), 0.0);
    UVMapper::Candidate patch;
    patch.colors = {{{255, 255, 255}, {255, 255, 255}, {255, 255, 255}}};
    renderer->addColorPatch(patch);
    EXPECT_GT(cv::norm(first, renderer->getTexture(), cv::NORM_INF), 0.0);
    renderer->beginRender();
    EXPECT_EQ(cv::norm(first, renderer->getTexture(), cv::NORM_INF), 0.0);
}

// Holders of a page share it with the renderer: what they hold must never
// change, and what they let go of is written again.
TEST(TextureRenderer, PagesHeldOutsideAreNeverWrittenAndFreedOnesAreReused) {
    Renderer renderer(40);
    renderer.add(1, smoothRgb(10, 8, 1));
    const auto holders = [](const cv::Mat &page) { return CV_XADD(&page.u->refcount, 0); };
    // Pass k paints one colour patch of grey level 40 k.
    const auto pass = [&renderer](int k) {
        renderer->beginRender();
        UVMapper::Candidate patch;
        const auto level = static_cast<std::uint8_t>(40 * k);
        patch.colors = {{{level, level, level}, {level, level, level}, {level, level, level}}};
        renderer->addColorPatch(patch);
        return renderer->getTexture();
    };
    std::vector<cv::Mat> held;
    std::vector<cv::Mat> snapshots;
    for (int k = 1; k <= 4; ++k) {
        held.push_back(pass(k));
        snapshots.push_back(held.back().clone());
        EXPECT_EQ(held.back().at<cv::Vec3b>(0, 12), cv::Vec3b::all(static_cast<std::uint8_t>(40 * k)));
    }
    // Every pass went on in a page of its own; the renderer keeps the newest
    // three (its own and two spare) and has let go of the first.
    for (std::size_t k = 1; k < held.size(); ++k) EXPECT_NE(held[k].data, held[k - 1].data) << k;
    EXPECT_EQ(holders(held[0]), 1);
    for (std::size_t k = 1; k < held.size(); ++k) EXPECT_EQ(holders(held[k]), 2) << k;

    // A page taken in the middle of a pass keeps what it had; the pass goes
    // on with those pixels.
    renderer->beginRender();
    cv::Mat middle = renderer->getTexture();
    const cv::Mat middleSnapshot = middle.clone();
    UVMapper::Candidate white;
    white.colors = {{{255, 255, 255}, {255, 255, 255}, {255, 255, 255}}};
    renderer->addColorPatch(white);
    EXPECT_EQ(cv::norm(middle, middleSnapshot, cv::NORM_INF), 0.0);
    cv::Mat changed;
    cv::absdiff(renderer->getTexture(), middleSnapshot, changed);
    EXPECT_EQ(cv::countNonZero(changed.reshape(1)), 4 * 3);

    // Growth neither writes a held page.
    const cv::Mat beforeGrowth = renderer->getTexture();
    const cv::Mat beforeGrowthSnapshot = beforeGrowth.clone();
    renderer->reserveColorPatches(100000);
    EXPECT_EQ(renderer.tileOf(1)[2], 8);
    EXPECT_EQ(cv::norm(beforeGrowth, beforeGrowthSnapshot, cv::NORM_INF), 0.0);
    for (std::size_t k = 0; k < held.size(); ++k) {
        EXPECT_EQ(cv::norm(held[k], snapshots[k], cv::NORM_INF), 0.0) << k;
    }

    // A spare page that its holder let go of is written again, the same as
    // a new one, while the current page is held.
    Renderer fresh(40);
    fresh.add(1, smoothRgb(10, 8, 1));
    fresh->reserveColorPatches(100000);
    fresh->beginRender();
    fresh->addColorPatch(white);
    const cv::Mat freshPage = fresh->getTexture().clone();
    const cv::Mat current = renderer->getTexture();
    const cv::Mat currentSnapshot = current.clone();
    const std::uint8_t *const released = middle.data;
    middle.release();
    renderer->beginRender();
    renderer->addColorPatch(white);
    EXPECT_EQ(renderer->getTexture().data, released);
    EXPECT_EQ(cv::norm(renderer->getTexture(), freshPage, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(current, currentSnapshot, cv::NORM_INF), 0.0);
}

TEST(TextureRenderer, ColourPatchesFillUnusedTilesCellByCell) {
    // 10 x 8 tiles hold 5 x 4 cells of 2 x 2 pixels.
    Renderer renderer(40);
    renderer.add(1, uniformRgb(10, 8, {9, 9, 9}));
    renderer->beginRender();
    UVMapper::Candidate patch;
    patch.colors = {{{5, 10, 255}, {5, 255, 3}, {7, 255, 1}}};
    const std::array<TextureRenderer::TexCoord, 3> coordinates = renderer->addColorPatch(patch);
    // The first cell of the first unused tile (tile 1, column 1) is skipped:
    // the patch lands at (12, 0).
    const cv::Mat &page = renderer->getTexture();
    EXPECT_EQ(page.at<cv::Vec3b>(0, 12), cv::Vec3b(255, 10, 5));
    EXPECT_EQ(page.at<cv::Vec3b>(0, 13), cv::Vec3b(3, 255, 5));
    EXPECT_EQ(page.at<cv::Vec3b>(1, 12), cv::Vec3b(1, 255, 7));
    // Halves rounded to even at .5: blue 1.5 -> 2 plus 0.5 -> 0; green 128 +
    // 128 limited to 255; red 2.5 -> 2 plus 3.5 -> 4.
    EXPECT_EQ(page.at<cv::Vec3b>(1, 13), cv::Vec3b(2, 255, 6));
    const std::array<std::array<float, 2>, 3> pixels = {{{12, 0}, {13, 0}, {12, 1}}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(coordinates[k][0], (pixels[k][0] + 0.5f) / 40.0f);
        EXPECT_FLOAT_EQ(coordinates[k][1], 1.0f - (pixels[k][1] + 0.5f) / 32.0f);
    }
    // Cells 2 to 19 of tile 1, then the first cell of tile 2.
    std::array<TextureRenderer::TexCoord, 3> last{};
    for (int k = 2; k <= 19; ++k) last = renderer->addColorPatch(patch);
    EXPECT_FLOAT_EQ(last[0][0], (18 + 0.5f) / 40.0f);
    EXPECT_FLOAT_EQ(last[0][1], 1.0f - (6 + 0.5f) / 32.0f);
    last = renderer->addColorPatch(patch);
    EXPECT_FLOAT_EQ(last[0][0], (20 + 0.5f) / 40.0f);
    EXPECT_FLOAT_EQ(last[0][1], 1.0f - 0.5f / 32.0f);

    // Freed tiles come first.
    renderer.add(2, uniformRgb(10, 8, {9, 9, 9}));
    renderer.add(3, uniformRgb(10, 8, {9, 9, 9}));
    renderer->removeKeyFrame(3);
    renderer->beginRender();
    last = renderer->addColorPatch(patch);
    EXPECT_FLOAT_EQ(last[0][0], (20 + 2 + 0.5f) / 40.0f);
}

TEST(TextureRenderer, PatchesBeyondTheCellsShareTheFirstPixel) {
    // One tile per page: no unused tile holds patches.
    Renderer renderer(11);
    renderer.add(1, uniformRgb(10, 8, {9, 9, 9}));
    renderer->beginRender();
    UVMapper::Candidate patch;
    const std::array<TextureRenderer::TexCoord, 3> coordinates = renderer->addColorPatch(patch);
    EXPECT_FLOAT_EQ(coordinates[0][0], 0.5f / 10.0f);
    EXPECT_FLOAT_EQ(coordinates[0][1], 1.0f - 0.5f / 8.0f);
}

TEST(TextureRenderer, ReservingMorePatchesThanCellsGrowsOnce) {
    // 4 x 4 tiles, one used: 15 unused tiles of 5 x 5 cells (counted from
    // the tile width) hold 375 patches.
    Renderer renderer(40);
    renderer.add(1, uniformRgb(10, 8, {9, 9, 9}));
    renderer->reserveColorPatches(375);
    EXPECT_EQ(renderer.tileOf(1)[2], 4);
    renderer->reserveColorPatches(376);
    EXPECT_EQ(renderer.tileOf(1)[2], 8);
    renderer->reserveColorPatches(100000);
    EXPECT_EQ(renderer.tileOf(1)[2], 16);
}

// A face of key frame `id` with corners given in the image's pixels.
UVMapper::Candidate face(int id, const std::array<cv::Point2f, 3> &pixels, const cv::Size &image, float weight) {
    UVMapper::Candidate candidate;
    candidate.keyFrameId = id;
    candidate.weight = weight;
    for (std::size_t k = 0; k < 3; ++k) {
        candidate.corners[k] = {pixels[k].x / static_cast<float>(image.width), 1.0f - pixels[k].y / static_cast<float>(image.height)};
    }
    return candidate;
}

// Passes restore only what changed since a page was last the atlas: every
// pass must still start from exactly the key frames' images in their tiles,
// whichever page it gets and whatever changed in the atlas meanwhile.
TEST(TextureRenderer, EveryPassStartsFromTheAtlasOnWhicheverPage) {
    Renderer renderer(480);
    std::map<int, cv::Mat> live;
    const auto add = [&](int id) {
        const cv::Mat image = smoothRgb(160, 120, id);
        renderer.add(id, image);
        cv::cvtColor(image, live[id], cv::COLOR_RGB2BGR);
    };
    for (int id = 1; id <= 3; ++id) add(id);
    const auto atlasOfLiveImages = [&] {
        cv::Mat page = cv::Mat::zeros(360, 480, CV_8UC3);
        for (const auto &[id, bgr] : live) {
            const std::array<int, 3> tile = renderer.tileOf(id);
            bgr.copyTo(page(cv::Rect(tile[0] * 160, tile[1] * 120, 160, 120)));
        }
        return page;
    };
    const cv::Size imageSize(160, 120);
    const UVMapper::Candidate target =
        face(1, {cv::Point2f(20, 30), cv::Point2f(140, 40), cv::Point2f(60, 110)}, imageSize, 1);
    UVMapper::Candidate patch;
    patch.colors = {{{250, 5, 5}, {5, 250, 5}, {5, 5, 250}}};
    std::vector<cv::Mat> held(8);
    for (int pass = 0; pass < 8; ++pass) {
        SCOPED_TRACE(pass);
        // The atlas changes between passes: a new tile, then a reused one.
        if (pass == 2) add(4);
        if (pass == 5) {
            renderer->removeKeyFrame(2);
            live.erase(2);
            add(5);
        }
        renderer->beginRender();
        const cv::Mat expected = atlasOfLiveImages();
        EXPECT_EQ(cv::norm(renderer->getTexture(), expected, cv::NORM_INF), 0.0);
        const UVMapper::Candidate source =
            face(pass < 5 ? 2 : 3, {cv::Point2f(100, 10), cv::Point2f(150, 90), cv::Point2f(10, 60)}, imageSize, 1);
        renderer->renderFace(target, {source});
        for (int k = 0; k <= pass; ++k) renderer->addColorPatch(patch);
        EXPECT_GT(cv::norm(renderer->getTexture(), expected, cv::NORM_INF), 0.0);
        // Pages of odd passes are held over the next two, so that passes
        // take spare pages of different ages.
        if (pass % 2 == 1) held[static_cast<std::size_t>(pass)] = renderer->getTexture();
        if (pass >= 2) held[static_cast<std::size_t>(pass - 2)].release();
    }
}

// Page pixel (column, row) of a texture coordinate.
Eigen::Vector2d pagePixelOf(const TextureRenderer::TexCoord &uv, const cv::Size &page) {
    return Eigen::Vector2d(page.width * uv[0], (1.0 - uv[1]) * page.height - 1.0);
}

// The target's triangle on the page filled, pixel by pixel, from the
// sources (BGR images of the key frames) through the affine map between the
// page triangles, weighted. Also the mask of the target triangle eroded by
// one pixel, in page coordinates.
struct Reference {
    cv::Mat expected;
    cv::Mat mask;
};

Reference referenceRender(const TextureRenderer &renderer, const cv::Size &page, const UVMapper::Candidate &target,
    const std::vector<std::pair<UVMapper::Candidate, cv::Mat>> &sources) {
    Reference reference{cv::Mat::zeros(page, CV_64FC3), cv::Mat::zeros(page, CV_8UC1)};
    std::array<Eigen::Vector2d, 3> t;
    for (std::size_t k = 0; k < 3; ++k) t[k] = pagePixelOf(renderer.mapPoint(target.keyFrameId, target.corners[k]), page);
    std::array<cv::Point, 3> corners;
    for (std::size_t k = 0; k < 3; ++k) corners[k] = cv::Point(static_cast<int>(t[k].x()), static_cast<int>(t[k].y()));
    cv::fillConvexPoly(reference.mask, corners.data(), 3, cv::Scalar(255));
    cv::erode(reference.mask, reference.mask, cv::Mat::ones(3, 3, CV_8UC1));
    Eigen::Matrix2d edges;
    edges << t[1] - t[0], t[2] - t[0];
    const Eigen::Matrix2d inverse = edges.inverse();
    for (int y = 0; y < page.height; ++y) {
        for (int x = 0; x < page.width; ++x) {
            if (!reference.mask.at<std::uint8_t>(y, x)) continue;
            const Eigen::Vector2d ab = inverse * (Eigen::Vector2d(x, y) - t[0]);
            cv::Vec3d sum(0, 0, 0);
            for (const auto &[source, image] : sources) {
                // The source's corners as points of its image, the way the page
                // places them: page pixel minus the tile's top-left pixel.
                const TextureRenderer::TexCoord topLeft = renderer.mapPoint(source.keyFrameId, {0.0f, 1.0f});
                const Eigen::Vector2d tileOrigin(page.width * topLeft[0], (1.0 - topLeft[1]) * page.height);
                std::array<Eigen::Vector2d, 3> s;
                for (std::size_t k = 0; k < 3; ++k) {
                    s[k] = pagePixelOf(renderer.mapPoint(source.keyFrameId, source.corners[k]), page) - tileOrigin;
                }
                const Eigen::Vector2d p = s[0] + ab.x() * (s[1] - s[0]) + ab.y() * (s[2] - s[0]);
                sum += source.weight * velmora_test::bilinearAt(image, p.x(), p.y());
            }
            reference.expected.at<cv::Vec3d>(y, x) = sum;
        }
    }
    return reference;
}

double maskedPsnr(const cv::Mat &page, const Reference &reference) {
    double squared = 0;
    int count = 0;
    for (int y = 0; y < page.rows; ++y) {
        for (int x = 0; x < page.cols; ++x) {
            if (!reference.mask.at<std::uint8_t>(y, x)) continue;
            const cv::Vec3d d = cv::Vec3d(page.at<cv::Vec3b>(y, x)) - reference.expected.at<cv::Vec3d>(y, x);
            squared += d.dot(d) / 3;
            ++count;
        }
    }
    EXPECT_GT(count, 100);
    return squared == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / (squared / count));
}

class RenderFace : public testing::Test {
protected:
    // Three key frames of 160 x 120 on a 480-pixel page (3 x 3 tiles).
    void SetUp() override {
        for (int id = 1; id <= 3; ++id) {
            images.push_back(smoothRgb(160, 120, id));
            renderer.add(id, images.back());
            cv::Mat bgr;
            cv::cvtColor(images.back(), bgr, cv::COLOR_RGB2BGR);
            bgrImages.push_back(bgr);
        }
        renderer->beginRender();
        atlas = renderer->getTexture().clone();
    }

    Renderer renderer{480};
    std::vector<cv::Mat> images;
    std::vector<cv::Mat> bgrImages;
    cv::Mat atlas;
    const cv::Size imageSize{160, 120};
    // The target is key frame 1's triangle; the sources see it elsewhere,
    // scaled and turned.
    UVMapper::Candidate target = face(1, {cv::Point2f(20, 30), cv::Point2f(140, 40), cv::Point2f(60, 110)}, imageSize, 1);
    UVMapper::Candidate sourceA = face(2, {cv::Point2f(100, 10), cv::Point2f(150, 90), cv::Point2f(10, 60)}, imageSize, 1);
    UVMapper::Candidate sourceB = face(3, {cv::Point2f(30, 100), cv::Point2f(10, 5), cv::Point2f(155, 50)}, imageSize, 1);
};

TEST_F(RenderFace, OneSourceOfWeightOneReproducesItsTriangle) {
    renderer->renderFace(target, {sourceA});
    const cv::Mat &page = renderer->getTexture();
    const Reference reference = referenceRender(*renderer.renderer, page.size(), target, {{sourceA, bgrImages[1]}});
    EXPECT_GT(maskedPsnr(page, reference), 40.0);
    // Outside the target's triangle the page is the atlas: away from the
    // triangle's rim nothing changed.
    cv::Mat grown;
    cv::dilate(reference.mask, grown, cv::Mat::ones(7, 7, CV_8UC1));
    cv::Mat difference;
    cv::absdiff(page, atlas, difference);
    difference.setTo(cv::Scalar::all(0), grown);
    EXPECT_EQ(cv::norm(difference, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(page, atlas, cv::NORM_INF), 0.0);
}

TEST_F(RenderFace, TwoSourcesOfHalfWeightAverage) {
    sourceA.weight = 0.5f;
    sourceB.weight = 0.5f;
    renderer->renderFace(target, {sourceA, sourceB});
    const Reference reference =
        referenceRender(*renderer.renderer, atlas.size(), target, {{sourceA, bgrImages[1]}, {sourceB, bgrImages[2]}});
    // Each half is rounded before the sum: up to one level off.
    EXPECT_GT(maskedPsnr(renderer->getTexture(), reference), 38.0);
}

TEST_F(RenderFace, SourceOfWeightZeroAddsNothing) {
    renderer->renderFace(target, {sourceA});
    const cv::Mat alone = renderer->getTexture().clone();
    renderer->beginRender();
    sourceB.weight = 0.0f;
    renderer->renderFace(target, {sourceA, sourceB});
    EXPECT_EQ(cv::norm(alone, renderer->getTexture(), cv::NORM_INF), 0.0);
}

TEST_F(RenderFace, VertexColoursPaintTheTriangle) {
    UVMapper::Candidate painted;
    painted.useVertexColors = true;
    painted.weight = 1.0f;
    painted.colors = {{{200, 40, 40}, {200, 40, 40}, {200, 40, 40}}};
    renderer->renderFace(target, {painted});
    const Reference reference = referenceRender(*renderer.renderer, atlas.size(), target, {});
    const cv::Mat &page = renderer->getTexture();
    int inside = 0;
    for (int y = 0; y < page.rows; ++y) {
        for (int x = 0; x < page.cols; ++x) {
            if (!reference.mask.at<std::uint8_t>(y, x)) continue;
            ++inside;
            ASSERT_EQ(page.at<cv::Vec3b>(y, x), cv::Vec3b(40, 40, 200)) << x << ", " << y;
        }
    }
    EXPECT_GT(inside, 1000);
}

// The page pixel of a texture coordinate, in single precision and clamped
// to the page, as the renderer places corners.
cv::Point2f clampedPagePixel(const TextureRenderer::TexCoord &uv, const cv::Size &page) {
    const auto clamp = [](float value, int size) {
        return value > 0.0f ? std::min(value, static_cast<float>(size - 1)) : 0.0f;
    };
    return cv::Point2f(clamp(static_cast<float>(page.width) * uv[0], page.width),
        clamp((1.0f - uv[1]) * static_cast<float>(page.height) - 1.0f, page.height));
}

std::array<cv::Point2f, 3> pageTriangleOf(
    const TextureRenderer &renderer, const UVMapper::Candidate &candidate, const cv::Size &page) {
    std::array<cv::Point2f, 3> triangle;
    for (std::size_t k = 0; k < 3; ++k) {
        triangle[k] = clampedPagePixel(renderer.mapPoint(candidate.keyFrameId, candidate.corners[k]), page);
    }
    return triangle;
}

// From the floor of the smallest to the floor of the largest coordinate.
cv::Rect boundsOf(const std::array<cv::Point2f, 3> &points) {
    return cv::boundingRect(std::vector<cv::Point2f>(points.begin(), points.end()));
}

// The face blended onto `page` with OpenCV's own calls (affine transform,
// warp with bilinear interpolation and mirrored borders, scaling, saturating
// sums, masked copy): the plain computation the renderer must match byte
// for byte.
void openCvRender(const TextureRenderer &renderer, const cv::Mat &atlas, const UVMapper::Candidate &target,
    const std::vector<UVMapper::Candidate> &sources, cv::Mat &page) {
    std::array<cv::Point2f, 3> targetTriangle = pageTriangleOf(renderer, target, page.size());
    const cv::Rect targetRectangle = boundsOf(targetTriangle);
    cv::Mat accumulator = cv::Mat::zeros(targetRectangle.size(), CV_8UC3);
    cv::Mat mask = cv::Mat::zeros(targetRectangle.size(), CV_8UC1);
    std::array<cv::Point, 3> maskCorners;
    for (std::size_t k = 0; k < 3; ++k) {
        targetTriangle[k] -= cv::Point2f(targetRectangle.tl());
        maskCorners[k] = cv::Point(static_cast<int>(targetTriangle[k].x), static_cast<int>(targetTriangle[k].y));
    }
    cv::fillConvexPoly(mask, maskCorners.data(), 3, cv::Scalar::all(1), cv::LINE_8);
    for (const UVMapper::Candidate &source : sources) {
        std::array<cv::Point2f, 3> sourceTriangle = pageTriangleOf(renderer, source, page.size());
        const cv::Rect sourceRectangle = boundsOf(sourceTriangle);
        for (cv::Point2f &corner : sourceTriangle) corner -= cv::Point2f(sourceRectangle.tl());
        cv::Mat image = atlas(sourceRectangle);
        if (source.useVertexColors) {
            image = cv::Mat(2, 2, CV_8UC3);
            for (std::size_t k = 0; k < 3; ++k) {
                const auto &rgb = source.colors[k];
                image.at<cv::Vec3b>(static_cast<int>(k / 2), static_cast<int>(k % 2)) = cv::Vec3b(rgb[2], rgb[1], rgb[0]);
            }
            cv::Mat fourth = image.row(0).col(1) * 0.5;
            cv::Mat half = image.row(1).col(0) * 0.5;
            cv::add(fourth, half, image.row(1).col(1));
            sourceTriangle = {cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(0, 1)};
        }
        const cv::Mat transform = cv::getAffineTransform(sourceTriangle.data(), targetTriangle.data());
        cv::Mat warped;
        cv::warpAffine(image, warped, transform, targetRectangle.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
        warped.convertTo(warped, CV_8UC3, static_cast<double>(source.weight));
        cv::add(accumulator, warped, accumulator);
    }
    accumulator.copyTo(page(targetRectangle), mask);
}

struct ExactCase {
    const char *name;
    UVMapper::Candidate target;
    std::vector<UVMapper::Candidate> sources;
};

UVMapper::Candidate painted(const std::array<std::array<std::uint8_t, 3>, 3> &colors, float weight) {
    UVMapper::Candidate candidate;
    candidate.useVertexColors = true;
    candidate.weight = weight;
    candidate.colors = colors;
    return candidate;
}

// The renderer weights and sums the warped pixels itself, only under the
// face's mask, and sets up the affine map without OpenCV's matrices: every
// page pixel must be what OpenCV's plain calls give, also on tile and page
// borders, for slivers, degenerate triangles and saturating weights.
TEST_F(RenderFace, BlendsExactlyAsOpenCvWarpsAndSums) {
    const cv::Size im = imageSize;
    const auto tri = [&](int id, cv::Point2f a, cv::Point2f b, cv::Point2f c, float weight) {
        return face(id, {a, b, c}, im, weight);
    };
    // Key frames 2 and 3 seeing the target, at a weight.
    const auto seenBy2 = [&](float weight) { return tri(2, {100, 10}, {150, 90}, {10, 60}, weight); };
    const auto seenBy3 = [&](float weight) { return tri(3, {30, 100}, {10, 5}, {155, 50}, weight); };
    std::vector<ExactCase> cases = {
        {"one source of weight 1", target, {sourceA}},
        {"two halves (ties round to even)", target, {seenBy2(0.5f), seenBy3(0.5f)}},
        {"three uneven weights", target, {seenBy2(0.2f), seenBy3(0.3f), tri(1, {5, 5}, {90, 8}, {40, 70}, 0.5f)}},
        {"saturating weights", target, {seenBy2(1.5f), seenBy3(2.0f)}},
        {"weight 1 after another", target, {seenBy2(0.25f), seenBy3(1.0f)}},
        {"weight 0 first", target, {seenBy2(0.0f), seenBy3(0.7f)}},
        {"no sources", target, {}},
        {"source on the image's rim", target, {tri(2, {0, 0}, {159.9f, 0}, {0, 119.9f}, 1.0f)}},
        {"source of one pixel", target, {tri(3, {40.2f, 50.3f}, {40.7f, 50.4f}, {40.4f, 50.9f}, 1.0f)}},
        {"collinear source", target, {tri(2, {10, 10}, {50, 50}, {90, 90}, 1.0f)}},
        {"sliver source", target, {tri(2, {10, 10}, {150, 10.2f}, {80, 10.1f}, 0.6f)}},
        {"one-pixel target", tri(1, {70.1f, 60.1f}, {70.6f, 60.2f}, {70.3f, 60.8f}, 1), {sourceA, sourceB}},
        {"sliver target", tri(1, {5, 60}, {155, 60.3f}, {80, 60.1f}, 1), {sourceA}},
        {"collinear target", tri(1, {5, 5}, {80, 60}, {155, 115}, 1), {sourceB}},
        {"target at the page's corner", tri(3, {159.99f, 119.99f}, {100, 119.99f}, {159.99f, 60}, 1), {sourceA}},
        {"target and source in the first tile's corner", tri(1, {0, 0}, {30, 0}, {0, 25}, 1),
            {tri(1, {0, 0}, {0, 25}, {30, 0}, 1)}},
        {"vertex colours", target, {painted({{{200, 40, 40}, {10, 220, 30}, {90, 90, 255}}}, 1.0f)}},
        {"vertex colours and an image", target,
            {seenBy2(0.45f), painted({{{255, 255, 255}, {1, 3, 5}, {128, 64, 33}}}, 0.55f)}},
    };
    // Random triangles of every size, seeded; raw generator words only, so
    // that every standard library draws the same.
    std::mt19937 words(7);
    const auto coordinate = [&](float size) { return static_cast<float>(words() % 100000u) / 100000.0f * size; };
    for (int i = 0; i < 150; ++i) {
        const float span = i % 3 == 0 ? 160.0f : (i % 3 == 1 ? 20.0f : 4.0f);
        const auto randomFace = [&](int id, float weight) {
            // One draw per statement: the order of arguments is unspecified.
            const float originX = coordinate(im.width - 1.0f);
            const float originY = coordinate(im.height - 1.0f);
            std::array<cv::Point2f, 3> corners;
            for (cv::Point2f &corner : corners) {
                corner.x = std::min(originX + coordinate(span), im.width - 0.01f);
                corner.y = std::min(originY + coordinate(span), im.height - 0.01f);
            }
            return face(id, corners, im, weight);
        };
        const float first = static_cast<float>(words() % 1001u) / 1000.0f;
        const auto id = [&] { return static_cast<int>(1 + words() % 3u); };
        UVMapper::Candidate randomTarget = randomFace(id(), 1);
        UVMapper::Candidate one = randomFace(id(), first);
        cases.push_back({"random", randomTarget, {one, randomFace(id(), 1.0f - first)}});
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ExactCase &item = cases[i];
        renderer->beginRender();
        renderer->renderFace(item.target, item.sources);
        cv::Mat expected = atlas.clone();
        openCvRender(*renderer.renderer, atlas, item.target, item.sources, expected);
        EXPECT_EQ(cv::norm(renderer->getTexture(), expected, cv::NORM_INF), 0.0) << item.name << " (case " << i << ")";
    }
}

} // namespace

} // namespace test_texture_renderer
