#include "reconstruction/texture_renderer.hpp"

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace reconstruction {
namespace {

// A matrix header over the image's pixels (no copy), or an empty one with a
// text that says why the image cannot be used. Internal bitmaps are read
// through their matrix: asking a bitmap of an unusual type for its colour
// format ends the process. Three- and four-channel internal bitmaps hold red
// first (their channel order is not recorded, and images enter the engine
// as RGB).
cv::Mat viewOf(const velmora::Bitmap &image, bool &redFirst, std::string &problem) {
    cv::Mat view;
    redFirst = true;
    if (const auto *internal = dynamic_cast<const util::Bitmap *>(&image)) {
        view = internal->getMat();
    } else {
        const velmora::ColorFormat format = image.getColorFormat();
        int type = -1;
        switch (format) {
        case velmora::ColorFormat::GRAY: type = CV_8UC1; break;
        case velmora::ColorFormat::RGB: type = CV_8UC3; break;
        case velmora::ColorFormat::RGBA: type = CV_8UC4; break;
        case velmora::ColorFormat::BGR: type = CV_8UC3; redFirst = false; break;
        case velmora::ColorFormat::BGRA: type = CV_8UC4; redFirst = false; break;
        default: break;
        }
        if (type < 0) {
            problem = "colour format " + std::to_string(static_cast<int>(format)) + " (8-bit grey, RGB or RGBA expected)";
            return cv::Mat();
        }
        if (image.getWidth() > 0 && image.getHeight() > 0) {
            view = cv::Mat(image.getHeight(), image.getWidth(), type, const_cast<std::uint8_t *>(image.getDataReadOnly()));
        }
    }
    if (view.empty()) {
        problem = "an empty image";
        return cv::Mat();
    }
    if (view.depth() != CV_8U || (view.channels() != 1 && view.channels() != 3 && view.channels() != 4)) {
        problem = std::to_string(view.channels()) + " channel(s) of " + std::to_string(view.elemSize1() * 8) +
                  "-bit data (8-bit grey, RGB or RGBA expected)";
        return cv::Mat();
    }
    return view;
}

// The view as 8-bit blue-green-red, into `bgr` (written in place when it
// already has the view's size and that type).
void toBgr(const cv::Mat &view, bool redFirst, cv::Mat &bgr) {
    switch (view.channels()) {
    case 1: cv::cvtColor(view, bgr, cv::COLOR_GRAY2BGR); break;
    case 3:
        if (redFirst) {
            cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
        } else {
            view.copyTo(bgr);
        }
        break;
    default: cv::cvtColor(view, bgr, redFirst ? cv::COLOR_RGBA2BGR : cv::COLOR_BGRA2BGR); break;
    }
}

// One 2 x 2 colour cell: corners 0, 1, 2 at (x, y), (x + 1, y), (x, y + 1)
// in blue-green-red; the fourth pixel is half of each of its two neighbours,
// each half rounded (ties to even, as OpenCV's saturating conversion does)
// and the sum limited to 255.
void writeColorCell(cv::Mat &image, int x, int y, const UVMapper::Candidate &candidate) {
    const std::array<cv::Point, 3> at = {cv::Point(x, y), cv::Point(x + 1, y), cv::Point(x, y + 1)};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::array<std::uint8_t, 3> &rgb = candidate.colors[k];
        image.at<cv::Vec3b>(at[k]) = cv::Vec3b(rgb[2], rgb[1], rgb[0]);
    }
    const cv::Vec3b right = image.at<cv::Vec3b>(y, x + 1);
    const cv::Vec3b below = image.at<cv::Vec3b>(y + 1, x);
    cv::Vec3b &fourth = image.at<cv::Vec3b>(y + 1, x + 1);
    for (int c = 0; c < 3; ++c) {
        const int sum = cv::saturate_cast<std::uint8_t>(right[c] * 0.5) + cv::saturate_cast<std::uint8_t>(below[c] * 0.5);
        fourth[c] = static_cast<std::uint8_t>(std::min(sum, 255));
    }
}

// The integer rectangle from the floor of the smallest to the floor of the
// largest coordinate, both included.
cv::Rect boundingRectangle(const std::array<cv::Point2f, 3> &points) {
    float minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
    for (const cv::Point2f &p : points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const int x0 = static_cast<int>(std::floor(minX));
    const int y0 = static_cast<int>(std::floor(minY));
    return cv::Rect(x0, y0, static_cast<int>(std::floor(maxX)) - x0 + 1, static_cast<int>(std::floor(maxY)) - y0 + 1);
}

class TextureRendererImpl : public TextureRenderer {
public:
    explicit TextureRendererImpl(const odometry::SlamParameters &parameters) : parameters(parameters) {}

    ImageProblem checkImage(const velmora::Bitmap &image, std::string &description) const override;
    void addKeyFrame(int keyFrameId, const velmora::Bitmap &image) override;
    void removeKeyFrame(int keyFrameId) override;
    TexCoord mapPoint(int keyFrameId, const std::array<float, 2> &point) const override;
    void beginRender() override;
    void reserveColorPatches(int count) override;
    void renderFace(const UVMapper::Candidate &target, const std::vector<UVMapper::Candidate> &sources) override;
    std::array<TexCoord, 3> addColorPatch(const UVMapper::Candidate &candidate) override;
    const cv::Mat &getTexture() const override { return outputPage; }

private:
    int tileWidth() const { return atlas.cols / tilesPerSide; }
    int tileHeight() const { return atlas.rows / tilesPerSide; }
    // Column and row of a tile in the grid.
    cv::Point tilePosition(int tile) const;
    cv::Rect tileRectangle(int tile) const;
    // The tile of a key frame; throws std::out_of_range for an id without one.
    int tileOf(int keyFrameId) const;
    // The page coordinate of a point of the image in the tile at `position`.
    TexCoord texCoordIn(const cv::Point &position, const std::array<float, 2> &point) const;
    // Doubles the grid, shrinking the atlas into its top-left quadrant.
    void grow();
    // The page pixel of a texture coordinate, clamped to the page (NaN and
    // negative values give 0).
    cv::Point2f pagePixel(const TexCoord &coordinate) const;
    std::array<cv::Point2f, 3> pageTriangle(const UVMapper::Candidate &candidate) const;
    // Top-left pixel of the next colour cell.
    cv::Point nextColorCell();
    // Makes the output page one that nobody outside holds before it is
    // written, keeping its pixels when asked: a spare page that came free,
    // else a new one.
    void ownOutputPage(bool keepPixels);
    // Notes a rectangle of the output page that now differs from the atlas.
    void noteWritten(const cv::Rect &rectangle);

    const odometry::SlamParameters &parameters;
    // Tiles per side divided by the tiles per side of the first layout.
    int scale = 1;
    // N; 0 until the first key-frame image arrives.
    int tilesPerSide = 0;
    // Tiles handed out so far, free ones included.
    int tilesAllocated = 0;
    absl::flat_hash_map<int, int> tileOfKeyFrame;
    // Reused last in, first out.
    std::vector<int> freeTiles;
    cv::Mat atlas;
    // Handed out by reference (getTexture), never copied: a page that
    // anybody else holds is never written again.
    cv::Mat outputPage;
    // Output pages of earlier passes, oldest first, kept to be written again
    // once their holders let go: the first writes into a new page (a hundred
    // megabytes and more) cost many times a copy. Two cover a mesh being
    // published while the previous one is still held; older pages are left
    // to their holders, which bounds what the renderer keeps.
    static constexpr std::size_t kSparePages = 2;
    std::vector<cv::Mat> sparePages;
    // How a page differs from the atlas, so that a pass restores only what
    // changed instead of copying the whole atlas: the page was a copy of the
    // atlas of some layout (growth count) with its first `atlasChanges`
    // changes, and has since been written inside `written`.
    struct PageState {
        bool copyOfAtlas = false;
        int layout = 0;
        std::size_t atlasChanges = 0;
        std::vector<cv::Rect> written;
    };
    PageState outputState;
    // Parallel to sparePages.
    std::vector<PageState> spareStates;
    // Growths so far, and the rectangles of the atlas written since the last.
    int layout = 0;
    std::vector<cv::Rect> atlasChanges;
    static constexpr std::size_t kMostAtlasChanges = 4096;
    int patchTileCursor = 0;
    int patchCellCounter = 0;

    cv::Mat patchImage;
    cv::Mat warpBuffer;
    cv::Mat accumulatorBuffer;
    cv::Mat maskBuffer;
};

cv::Point TextureRendererImpl::tilePosition(int tile) const {
    const int base = tilesPerSide / scale;
    const int blockTiles = base * base;
    const int block = tile / blockTiles;
    const int inBlock = tile % blockTiles;
    // Z order of the blocks: even bits of the block number give the block
    // column, odd bits its row.
    int blockColumn = 0;
    int blockRow = 0;
    for (int bit = 0; bit < 16 && (block >> (2 * bit)) != 0; ++bit) {
        blockColumn |= ((block >> (2 * bit)) & 1) << bit;
        blockRow |= ((block >> (2 * bit + 1)) & 1) << bit;
    }
    return cv::Point(base * blockColumn + inBlock % base, base * blockRow + inBlock / base);
}

cv::Rect TextureRendererImpl::tileRectangle(int tile) const {
    const cv::Point position = tilePosition(tile);
    return cv::Rect(position.x * tileWidth(), position.y * tileHeight(), tileWidth(), tileHeight());
}

void TextureRendererImpl::grow() {
    scale *= 2;
    tilesPerSide *= 2;
    // The output page serves as the new atlas's buffer.
    ownOutputPage(false);
    outputPage.setTo(cv::Scalar::all(0));
    cv::Mat quadrant = outputPage(cv::Rect(0, 0, atlas.cols / 2, atlas.rows / 2));
    cv::resize(atlas, quadrant, quadrant.size(), 0, 0, cv::INTER_LINEAR);
    std::swap(atlas, outputPage);
    // Every page is a whole copy away from the new atlas.
    ++layout;
    atlasChanges.clear();
    outputState = PageState();
    if (outputPage.size() != atlas.size()) {
        outputPage = atlas.clone();
        outputState.copyOfAtlas = true;
        outputState.layout = layout;
    }
}

TextureRenderer::ImageProblem TextureRendererImpl::checkImage(const velmora::Bitmap &image, std::string &description) const {
    bool redFirst = true;
    const cv::Mat view = viewOf(image, redFirst, description);
    if (view.empty()) return ImageProblem::FORMAT;
    const long long pageSize = parameters.meshTextureMaxSize;
    if (tilesPerSide == 0 && std::max(view.cols, view.rows) >= pageSize) {
        description = std::to_string(view.cols) + " x " + std::to_string(view.rows) +
                      " pixels, whose longer side is not below meshTextureMaxSize (" + std::to_string(pageSize) + ")";
        return ImageProblem::SIZE;
    }
    return ImageProblem::NONE;
}

void TextureRendererImpl::addKeyFrame(int keyFrameId, const velmora::Bitmap &image) {
    std::string problem;
    if (checkImage(image, problem) != ImageProblem::NONE) {
        throw std::invalid_argument("colour image of key frame " + std::to_string(keyFrameId) + ": " + problem);
    }
    bool redFirst = true;
    const cv::Mat view = viewOf(image, redFirst, problem);
    if (tilesPerSide == 0) {
        // The page is laid out for N x N images of the first one's size.
        tilesPerSide = static_cast<int>(static_cast<long long>(parameters.meshTextureMaxSize) / std::max(view.cols, view.rows));
        atlas = cv::Mat::zeros(tilesPerSide * view.rows, tilesPerSide * view.cols, CV_8UC3);
        outputPage = atlas.clone();
        outputState = PageState();
        outputState.copyOfAtlas = true;
        outputState.layout = layout;
    }
    int tile;
    if (freeTiles.empty()) {
        if (tilesAllocated >= tilesPerSide * tilesPerSide) grow();
        tile = tilesAllocated++;
    } else {
        tile = freeTiles.back();
        freeTiles.pop_back();
    }
    tileOfKeyFrame[keyFrameId] = tile;
    const cv::Rect rectangle = tileRectangle(tile);
    // A change list this long costs more than a whole copy: pages start over
    // from a whole copy.
    if (atlasChanges.size() >= kMostAtlasChanges) {
        ++layout;
        atlasChanges.clear();
    }
    atlasChanges.push_back(rectangle);
    cv::Mat target = atlas(rectangle);
    if (scale == 1) {
        // The tiles are the first image's size; an image of another size
        // leaves its tile as it was. Key frames come back after pruning, so
        // this runs every pass: converted straight into the tile.
        if (view.size() == rectangle.size()) toBgr(view, redFirst, target);
    } else {
        cv::Mat bgr;
        toBgr(view, redFirst, bgr);
        cv::resize(bgr, target, rectangle.size(), 0, 0, cv::INTER_LINEAR);
    }
}

void TextureRendererImpl::removeKeyFrame(int keyFrameId) {
    const auto entry = tileOfKeyFrame.find(keyFrameId);
    if (entry == tileOfKeyFrame.end()) return;
    // The tile's pixels stay until it is reused: nothing live refers to them.
    freeTiles.push_back(entry->second);
    tileOfKeyFrame.erase(entry);
}

TextureRenderer::TexCoord TextureRendererImpl::mapPoint(int keyFrameId, const std::array<float, 2> &point) const {
    if (keyFrameId == 0) return {0.0f, 0.0f};
    return texCoordIn(tilePosition(tileOf(keyFrameId)), point);
}

int TextureRendererImpl::tileOf(int keyFrameId) const {
    const auto entry = tileOfKeyFrame.find(keyFrameId);
    if (entry == tileOfKeyFrame.end()) throw std::out_of_range("invalid map<K, T> key");
    return entry->second;
}

TextureRenderer::TexCoord TextureRendererImpl::texCoordIn(
    const cv::Point &position, const std::array<float, 2> &point) const {
    const auto n = static_cast<float>(tilesPerSide);
    return {(static_cast<float>(position.x) + point[0]) / n, 1.0f - (static_cast<float>(position.y) + 1.0f - point[1]) / n};
}

cv::Point2f TextureRendererImpl::pagePixel(const TexCoord &coordinate) const {
    const auto clamp = [](float value, int size) {
        if (!(value > 0.0f)) return 0.0f;
        return std::min(value, static_cast<float>(size - 1));
    };
    return cv::Point2f(clamp(static_cast<float>(outputPage.cols) * coordinate[0], outputPage.cols),
        clamp((1.0f - coordinate[1]) * static_cast<float>(outputPage.rows) - 1.0f, outputPage.rows));
}

std::array<cv::Point2f, 3> TextureRendererImpl::pageTriangle(const UVMapper::Candidate &candidate) const {
    std::array<cv::Point2f, 3> triangle;
    if (candidate.keyFrameId == 0) {
        triangle.fill(pagePixel({0.0f, 0.0f}));
        return triangle;
    }
    // One look-up of the tile for the three corners.
    const cv::Point position = tilePosition(tileOf(candidate.keyFrameId));
    for (std::size_t k = 0; k < 3; ++k) triangle[k] = pagePixel(texCoordIn(position, candidate.corners[k]));
    return triangle;
}

void TextureRendererImpl::beginRender() {
    patchTileCursor = 0;
    patchCellCounter = 0;
    if (tilesPerSide == 0) return;
    ownOutputPage(false);
    if (outputState.copyOfAtlas && outputState.layout == layout) {
        // The page is the atlas but where this page or the atlas was written
        // since: byte for byte what a whole copy gives.
        for (const cv::Rect &rectangle : outputState.written) atlas(rectangle).copyTo(outputPage(rectangle));
        for (std::size_t i = outputState.atlasChanges; i < atlasChanges.size(); ++i) {
            atlas(atlasChanges[i]).copyTo(outputPage(atlasChanges[i]));
        }
    } else {
        atlas.copyTo(outputPage);
    }
    outputState.copyOfAtlas = true;
    outputState.layout = layout;
    outputState.atlasChanges = atlasChanges.size();
    outputState.written.clear();
}

void TextureRendererImpl::noteWritten(const cv::Rect &rectangle) {
    if (!outputState.copyOfAtlas) return;
    // Beyond a page's worth of rectangles a whole copy is cheaper.
    if (outputState.written.size() >= static_cast<std::size_t>(outputPage.total() / 64)) {
        outputState.copyOfAtlas = false;
        outputState.written.clear();
        return;
    }
    outputState.written.push_back(rectangle & cv::Rect(0, 0, outputPage.cols, outputPage.rows));
}

void TextureRendererImpl::ownOutputPage(bool keepPixels) {
    // The count grows only through a holder of the page: at 1 the renderer
    // is its last, and nobody else can take it any more. The atomic read
    // orders the last holder's reads before the writes that follow.
    const auto heldElsewhere = [](const cv::Mat &page) { return page.u && CV_XADD(&page.u->refcount, 0) > 1; };
    if (!heldElsewhere(outputPage)) return;
    cv::Mat page;
    PageState state;
    for (std::size_t i = 0; i < sparePages.size(); ++i) {
        const cv::Mat &spare = sparePages[i];
        if (!heldElsewhere(spare) && spare.size() == outputPage.size() && spare.type() == outputPage.type()) {
            page = std::move(sparePages[i]);
            state = std::move(spareStates[i]);
            sparePages.erase(sparePages.begin() + static_cast<std::ptrdiff_t>(i));
            spareStates.erase(spareStates.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (page.empty()) page.create(outputPage.size(), outputPage.type());
    if (keepPixels) {
        outputPage.copyTo(page);
        state = outputState;
    }
    sparePages.push_back(std::move(outputPage));
    spareStates.push_back(std::move(outputState));
    if (sparePages.size() > kSparePages) {
        sparePages.erase(sparePages.begin());
        spareStates.erase(spareStates.begin());
    }
    outputPage = std::move(page);
    outputState = std::move(state);
}

void TextureRendererImpl::reserveColorPatches(int count) {
    if (count == 0 || tilesPerSide == 0) return;
    // Cells per tile counted from the tile width alone, also for tiles that
    // are not square.
    const long long cell = tileWidth() / 2;
    const long long unused = static_cast<long long>(tilesPerSide) * tilesPerSide +
                             static_cast<long long>(freeTiles.size()) - tilesAllocated;
    if (cell * cell * unused < count) grow();
}

cv::Point TextureRendererImpl::nextColorCell() {
    const int width = tileWidth();
    const int height = tileHeight();
    const int cellsPerRow = width / 2;
    const int cellsPerTile = cellsPerRow * (height / 2);
    // The first cell of the first tile is never used.
    if (patchCellCounter + 1 == cellsPerTile) {
        ++patchTileCursor;
        patchCellCounter = 0;
    } else {
        ++patchCellCounter;
    }
    const auto freeCount = static_cast<int>(freeTiles.size());
    const int tile = patchTileCursor < freeCount ? freeTiles[static_cast<std::size_t>(patchTileCursor)]
                                                 : patchTileCursor + tilesAllocated - freeCount;
    if (tile >= tilesPerSide * tilesPerSide || cellsPerRow == 0) return cv::Point(0, 0);
    const cv::Point position = tilePosition(tile);
    return cv::Point(position.x * width + (patchCellCounter % cellsPerRow) * 2,
        position.y * height + (patchCellCounter / cellsPerRow) * 2);
}

std::array<TextureRenderer::TexCoord, 3> TextureRendererImpl::addColorPatch(const UVMapper::Candidate &candidate) {
    ownOutputPage(true);
    const cv::Point cell = nextColorCell();
    writeColorCell(outputPage, cell.x, cell.y, candidate);
    noteWritten(cv::Rect(cell.x, cell.y, 2, 2));
    const std::array<cv::Point, 3> pixels = {cell, cell + cv::Point(1, 0), cell + cv::Point(0, 1)};
    std::array<TexCoord, 3> coordinates;
    for (std::size_t k = 0; k < 3; ++k) {
        coordinates[k] = {(static_cast<float>(pixels[k].x) + 0.5f) / static_cast<float>(outputPage.cols),
            1.0f - (static_cast<float>(pixels[k].y) + 0.5f) / static_cast<float>(outputPage.rows)};
    }
    return coordinates;
}

void TextureRendererImpl::renderFace(const UVMapper::Candidate &target, const std::vector<UVMapper::Candidate> &sources) {
    if (tilesPerSide == 0 || outputPage.empty()) return;
    if (patchImage.empty()) patchImage = cv::Mat::zeros(2, 2, CV_8UC3);
    std::array<cv::Point2f, 3> targetTriangle = pageTriangle(target);
    const cv::Rect targetRectangle = boundingRectangle(targetTriangle);
    if (targetRectangle.width <= 0 || targetRectangle.height <= 0) return;

    // The buffers only grow, and are reused from face to face.
    if (warpBuffer.empty() || warpBuffer.cols < targetRectangle.width || warpBuffer.rows < targetRectangle.height) {
        const int columns = std::max(warpBuffer.empty() ? 1 : warpBuffer.cols, targetRectangle.width);
        const int rows = std::max(warpBuffer.empty() ? 1 : warpBuffer.rows, targetRectangle.height);
        warpBuffer.create(rows, columns, CV_8UC3);
        accumulatorBuffer.create(rows, columns, CV_8UC3);
        // One channel: the triangle covers all three of a pixel or none.
        maskBuffer.create(rows, columns, CV_8UC1);
    }
    // Headers over the buffers' pixels: no reference counts to keep, and a
    // destination of the warp's size and type, which it never reallocates.
    const cv::Rect part(0, 0, targetRectangle.width, targetRectangle.height);
    cv::Mat warped(part.size(), CV_8UC3, warpBuffer.data, warpBuffer.step);
    cv::Mat accumulator(part.size(), CV_8UC3, accumulatorBuffer.data, accumulatorBuffer.step);
    cv::Mat mask(part.size(), CV_8UC1, maskBuffer.data, maskBuffer.step);
    for (int y = 0; y < part.height; ++y) std::fill_n(mask.ptr<std::uint8_t>(y), part.width, std::uint8_t{0});

    std::array<cv::Point, 3> maskCorners;
    for (std::size_t k = 0; k < 3; ++k) {
        targetTriangle[k] -= cv::Point2f(targetRectangle.tl());
        maskCorners[k] = cv::Point(static_cast<int>(targetTriangle[k].x), static_cast<int>(targetTriangle[k].y));
    }
    cv::fillConvexPoly(mask, maskCorners.data(), 3, cv::Scalar::all(1), cv::LINE_8);

    // Only the pixels under the mask reach the page, so only they are
    // weighted and summed.
    const std::array<cv::Point2f, 3> patchTriangle = {cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(0, 1)};
    bool first = true;
    for (const UVMapper::Candidate &source : sources) {
        if (source.useVertexColors) writeColorCell(patchImage, 0, 0, source);
        std::array<cv::Point2f, 3> sourceTriangle = pageTriangle(source);
        const cv::Rect sourceRectangle = boundingRectangle(sourceTriangle);
        if (sourceRectangle.width <= 0 || sourceRectangle.height <= 0) {
            util::logWarn("empty src rect");
            return;
        }
        for (cv::Point2f &corner : sourceTriangle) corner -= cv::Point2f(sourceRectangle.tl());
        // Always the atlas: the output page already holds other faces.
        const cv::Rect within = sourceRectangle & cv::Rect(0, 0, atlas.cols, atlas.rows);
        const cv::Mat sourceImage = source.useVertexColors
                                        ? cv::Mat(patchImage.size(), CV_8UC3, patchImage.data, patchImage.step)
                                        : cv::Mat(within.size(), CV_8UC3, atlas.ptr(within.y, within.x), atlas.step);
        if (source.useVertexColors) sourceTriangle = patchTriangle;
        const cv::Mat transform = cv::getAffineTransform(sourceTriangle.data(), targetTriangle.data());
        cv::warpAffine(sourceImage, warped, transform, part.size(), cv::INTER_LINEAR,
            cv::BORDER_REFLECT_101, cv::Scalar::all(0));
        // Each warped pixel is scaled by the weight in single precision and
        // rounded (as cv::Mat::convertTo does), then added with saturation
        // (as cv::add does); the first source's scaled pixel is the sum
        // itself.
        const float weight = source.weight;
        for (int y = 0; y < part.height; ++y) {
            const std::uint8_t *inside = mask.ptr<std::uint8_t>(y);
            const auto *samples = warped.ptr<cv::Vec3b>(y);
            auto *sums = accumulator.ptr<cv::Vec3b>(y);
            for (int x = 0; x < part.width; ++x) {
                if (!inside[x]) continue;
                for (int c = 0; c < 3; ++c) {
                    const std::uint8_t sample = samples[x][c];
                    const std::uint8_t weighted =
                        weight == 1.0f ? sample : cv::saturate_cast<std::uint8_t>(static_cast<float>(sample) * weight);
                    sums[x][c] = first ? weighted : cv::saturate_cast<std::uint8_t>(sums[x][c] + weighted);
                }
            }
        }
        first = false;
    }
    ownOutputPage(true);
    noteWritten(targetRectangle);
    for (int y = 0; y < part.height; ++y) {
        const std::uint8_t *inside = mask.ptr<std::uint8_t>(y);
        const auto *sums = accumulator.ptr<cv::Vec3b>(y);
        auto *pixels = outputPage.ptr<cv::Vec3b>(targetRectangle.y + y) + targetRectangle.x;
        for (int x = 0; x < part.width; ++x) {
            if (inside[x]) pixels[x] = first ? cv::Vec3b::all(0) : sums[x];
        }
    }
}

} // namespace

TextureRenderer::~TextureRenderer() = default;

std::unique_ptr<TextureRenderer> TextureRenderer::create(const odometry::SlamParameters &parameters) {
    return std::make_unique<TextureRendererImpl>(parameters);
}

} // namespace reconstruction
