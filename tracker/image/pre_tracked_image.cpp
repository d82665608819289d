/*
 * Answers detection and flow from features that a caller has already tracked, without looking at
 * pixels. A primary image indexes its features by id and by first-camera position. Flow between
 * frames looks up the id at a source position in the previous primary, then that id's position in
 * the new one, and removes it from what detection offers, so flow must run before detection.
 * Stereo secondaries borrow the primary's tables, and depth secondaries have the source reproject
 * its points. Images point to data the factory owns, so the factory must outlive them.
 */
#include "tracker/image/pre_tracked_image.hpp"

#include <absl/container/flat_hash_map.h>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/tracking/shuffle.hpp"
#include "tracker/undistort/image_factory.hpp"

namespace tracker {
namespace {

using Position = std::array<float, 2>;

// Positions are looked up by exact float equality. +0 and -0 compare equal,
// so both hash alike.
struct FloatHash {
    std::size_t operator()(const Position &position) const {
        std::uint32_t bits[2];
        for (int k = 0; k < 2; ++k) {
            // Adding +0 turns -0 into +0 and leaves other numbers unchanged. Without it two equal
            // keys could hash differently, and the map would miss an entry it holds.
            const float value = position[k] + 0.0f;
            std::memcpy(&bits[k], &value, sizeof(float));
        }
        return absl::HashOf(bits[0], bits[1]);
    }
};

using PositionMap = absl::flat_hash_map<Position, std::int32_t, FloatHash>;
// Per id: the positions in the first and the second camera.
using IdMap = absl::flat_hash_map<std::int32_t, std::array<Feature::Point, 2>>;

Position positionOf(const Feature::Point &point) { return {point.x, point.y}; }

// Per source point: the position in camera `slot` of the feature that
// `positions` places exactly there, with status 1, or else the point itself
// with status 3. Each found id goes to onFound.
template <class OnFound>
void answerByPosition(const PositionMap &positions, const IdMap &ids, int slot,
    const std::vector<Feature::Point> &sourcePoints, std::vector<Feature::Point> &targetPoints,
    std::vector<int> &status, OnFound onFound) {
    // Cleared before the source points are read, so the outputs must be separate vectors from the
    // input.
    targetPoints.clear();
    status.clear();
    for (const Feature::Point &point : sourcePoints) {
        // The match is exact: a position that was rounded or shifted after it was handed out is
        // not found.
        const auto id = positions.find(positionOf(point));
        // The two tables may belong to different frames. If `positions` has id 7 at (10, 20) and
        // `ids` has it at (12, 21), the source point (10, 20) is answered with (12, 21). An
        // unknown position and an id that is gone from `ids` both end up as ids.end(), so one test
        // covers both.
        const auto feature = id == positions.end() ? ids.end() : ids.find(id->second);
        if (feature == ids.end()) {
            targetPoints.push_back(point);
            status.push_back(TRACK_LOST);
            continue;
        }
        targetPoints.push_back(feature->second[slot]);
        status.push_back(TRACK_VALID);
        onFound(feature->first);
    }
}

// Made by the first creation call; its blank image fixes the size of every
// image of the factory.
class PreTrackedSharedData : public ImageWithDepthMap::SharedDataBase {
public:
    PreTrackedSharedData(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &cameraMatrices,
        int width, int height)
        : SharedDataBase(parameters, cameraMatrices),
          blankBitmap(util::Bitmap::createZeroed(width, height, 1, util::DataType::UINT8)),
          blankImage(blankBitmap->getMat()) {}

    // Must stay declared before blankImage, whose initialiser reads this pointer.
    std::shared_ptr<util::Bitmap> blankBitmap;
    // A view of blankBitmap's pixels.
    cv::Mat blankImage;
};

class PreTrackedBase : public ImageWithDepthMap {
public:
    PreTrackedBase(int imageNumber, PreTrackedSharedData &shared, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> secondCamera, double depthScale, bool aligned,
        std::shared_ptr<util::Bitmap> bitmap)
        : ImageWithDepthMap(shared.blankImage.cols, shared.blankImage.rows, 0, std::move(camera),
              std::move(secondCamera), depthScale, aligned, shared),
          imageNumber(imageNumber), preTrackedData(&shared), imageBitmap(std::move(bitmap)) {
        // Copying a cv::Mat copies only its header, so this shares the bitmap's pixels.
        if (imageBitmap) imageMatrix = imageBitmap->getMat();
    }

    // Depth for these images comes from an attached depth map, not from matching two images.
    void computeStereoDepth(Image &) override {}
    bool hasBitmap() const override { return imageBitmap != nullptr; }
    bool isPreTracked() const override { return true; }
    bool supportsEpipolarCheck(float) const override { return false; }
    // Two frame sets of tracks are never duplicates of each other.
    bool differsFrom(Image &) override { return true; }
    // Falls back to the blank bitmap when no image was given, whereas getSharedBitmap then returns
    // an empty pointer. Use hasBitmap to tell a real image from the blank one.
    util::Bitmap *getBitmap() override {
        return imageBitmap ? imageBitmap.get() : preTrackedData->blankBitmap.get();
    }
    std::shared_ptr<util::Bitmap> getSharedBitmap() override { return imageBitmap; }
    const cv::Mat &getImageMatrix() const override {
        return imageMatrix.empty() ? preTrackedData->blankImage : imageMatrix;
    }
    // There is nothing of the tracker's own to draw.
    void renderVisualization(cv::Mat &, int) override {
        VELMORA_ASSERT(false);
        std::abort();
    }

    // Secondary images carry their primary's number.
    const int imageNumber;

protected:
    // The same object as the base class's sharedData, kept under its derived type so that the
    // blank image can be reached without a cast.
    PreTrackedSharedData *preTrackedData;
    cv::Mat imageMatrix;
    std::shared_ptr<util::Bitmap> imageBitmap;
};

class PreTrackedPrimary : public PreTrackedBase {
public:
    PreTrackedPrimary(int imageNumber, PreTrackedSharedData &shared, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera, double depthScale,
        bool aligned, std::shared_ptr<util::Bitmap> bitmap, std::uint32_t seed)
        : PreTrackedBase(imageNumber, shared, std::move(camera), std::move(secondCamera), depthScale, aligned,
              std::move(bitmap)),
          positionMap(std::make_shared<PositionMap>()), idMap(std::make_shared<IdMap>()), engine(seed) {
        positionMap->reserve(features.size());
        idMap->reserve(features.size());
        // If an id occurs twice, the later feature replaces its positions, while the earlier
        // first-camera position still leads to that id. If two ids share a first-camera position,
        // the later one takes it. The earlier one is still offered by detection but can no longer
        // be found by position.
        for (const Feature &feature : features) {
            idSet.insert(feature.id);
            (*idMap)[feature.id] = feature.point;
            (*positionMap)[positionOf(feature.point[0])] = feature.id;
        }
    }

    // The constructor sets only the frame's geometry. The pixels have to be attached before any
    // point is reprojected through this image.
    void attachDepth(std::shared_ptr<util::Bitmap> depth) { depthFrame->setDepthBitmap(std::move(depth), nullptr); }

    // The ids that flow into this image has not matched, in a seeded order;
    // the exclusion points and spacing do not apply to a caller's tracks.
    void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &output,
        odometry::FrameVisualization *) override {
        output.clear();
        // Every id in the set was also put into the map by the constructor, and nothing is removed
        // from the map, so at() finds it. The set yields ids in ascending order, which makes the
        // list before the shuffle independent of the hash map's layout. Ids stay in the set, so a
        // second call offers the same features again.
        for (std::int32_t id : idSet) output.push_back(idMap->at(id)[0]);
        shuffleWithEngine(output, engine);
    }

    // Called on the newer image with the older one as source. If the older one has ids 1, 2 and 3
    // and this one has 2, 3 and 4, the points of 2 and 3 come back valid and that of 1 is lost.
    // Detection on this image then offers only 4. Initial guesses in targetPoints are discarded.
    void computeOpticalFlow(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &targetPoints, std::vector<int> &status, bool, int) override {
        // Secondary images fail this cast too, as they do not derive from the primary class.
        const PreTrackedPrimary *previous = dynamic_cast<const PreTrackedPrimary *>(&source);
        if (!previous) util::fatal("Pre-tracked optical flow needs a pre-tracked primary image as its source");
        // A matched id is not offered again as a new feature.
        answerByPosition(*previous->positionMap, *idMap, 0, sourcePoints, targetPoints, status,
            [this](std::int32_t id) { idSet.erase(id); });
    }

    // Sharing ownership of the tables lets a stereo secondary go on answering after its primary
    // has been destroyed.
    std::shared_ptr<const PositionMap> sharedPositionMap() const { return positionMap; }
    std::shared_ptr<const IdMap> sharedIdMap() const { return idMap; }

private:
    // Ids not yet matched by flow. Only this set shrinks; the two maps stay complete, because flow
    // into the next frame looks up positions in them.
    std::set<std::int32_t> idSet;
    std::shared_ptr<PositionMap> positionMap;
    std::shared_ptr<IdMap> idMap;
    // Each primary starts from the same configured seed, so its order does not depend on how many
    // images were made before it.
    std::mt19937 engine;
};

class PreTrackedSecondary : public PreTrackedBase {
public:
    using PreTrackedBase::PreTrackedBase;

    // Features come only from the primary.
    void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
        odometry::FrameVisualization *) override {
        VELMORA_ASSERT(false);
        std::abort();
    }
};

class PreTrackedStereo : public PreTrackedSecondary {
public:
    // Passing no second camera makes the depth frame use this image's own camera in both roles. No
    // depth bitmap is attached, so the scale and alignment given here are placeholders.
    PreTrackedStereo(const PreTrackedPrimary &primary, PreTrackedSharedData &shared,
        std::shared_ptr<const Camera> camera, std::shared_ptr<util::Bitmap> bitmap)
        : PreTrackedSecondary(primary.imageNumber, shared, std::move(camera), nullptr, 1.0, true, std::move(bitmap)),
          positionMap(primary.sharedPositionMap()), idMap(primary.sharedIdMap()) {}

    // The second-camera position of the feature at each source point; the
    // source image is not needed.
    void computeOpticalFlow(Image &, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &targetPoints, std::vector<int> &status, bool, int) override {
        VELMORA_ASSERT(positionMap && idMap);
        // Slot 1 selects the second camera: a feature at (10, 20) in the first image and (4, 20)
        // in the second turns (10, 20) into (4, 20). The source points must be first-camera
        // positions of the same frame set. Nothing is crossed off, since this image offers no
        // detections.
        answerByPosition(*positionMap, *idMap, 1, sourcePoints, targetPoints, status, [](std::int32_t) {});
    }

private:
    std::shared_ptr<const PositionMap> positionMap;
    std::shared_ptr<const IdMap> idMap;
};

class PreTrackedDepth : public PreTrackedSecondary {
public:
    PreTrackedDepth(const PreTrackedPrimary &primary, PreTrackedSharedData &shared,
        std::shared_ptr<const Camera> camera, std::shared_ptr<util::Bitmap> bitmap)
        : PreTrackedSecondary(primary.imageNumber, shared, std::move(camera), nullptr, 1.0, true, std::move(bitmap)) {}

    // The source (the primary) lifts its points with its depth map.
    void computeOpticalFlow(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &targetPoints, std::vector<int> &status, bool, int) override {
        // Any image with a depth map will do as the source, not just a pre-tracked primary. The
        // second camera used is the one stored in the source's depth frame.
        const ImageWithDepthMap *withDepth = dynamic_cast<const ImageWithDepthMap *>(&source);
        if (!withDepth) util::fatal("Depth reprojection needs an image with a depth map as its source");
        withDepth->reprojectToSecondCamera(sourcePoints, targetPoints, status);
    }
};

class PreTrackedFactoryImplementation : public Image::PreTrackedFactory {
public:
    explicit PreTrackedFactoryImplementation(const odometry::Parameters &parameters)
        : parameters(parameters), baseFactory(Image::Factory::create(parameters)) {}

    std::unique_ptr<Image> createImage(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, const std::vector<Eigen::Matrix4d> &cameraMatrices) override {
        // Has to come first in every creation call, because the steps after it dereference
        // sharedData.
        prepareSharedData(width, height, cameraMatrices);
        return makePrimary(features, camera, camera, 0.0, true, nullptr);
    }

    ImagePair createStereoImages(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera,
        const util::Bitmap *firstImage, const util::Bitmap *secondImage,
        const std::vector<Eigen::Matrix4d> &cameraMatrices) override {
        prepareSharedData(width, height, cameraMatrices);
        // Starts with no pixels and the caller's camera, which is what remains when no image is
        // given. Otherwise the base factory's result replaces both, so that pixels and camera keep
        // belonging together. The feature positions are used as given either way.
        Prepared first{nullptr, std::move(camera)};
        Prepared second{nullptr, std::move(secondCamera)};
        if (firstImage) first = baseFactory->createImageForCamera(*firstImage, first.second, 0, cameraMatrices);
        if (secondImage) second = baseFactory->createImageForCamera(*secondImage, second.second, 1, cameraMatrices);
        auto primary = makePrimary(features, first.second, first.second, 0.0, true, std::move(first.first));
        // Built while primary still owns its image, because the constructor copies the primary's
        // number and table pointers. The return below moves primary away.
        auto secondary = std::make_unique<PreTrackedStereo>(*primary, *sharedData, std::move(second.second),
            std::move(second.first));
        return {std::move(primary), std::move(secondary)};
    }

    ImagePair createDepthImages(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera, const util::Bitmap &depth,
        double depthScale, bool aligned, const std::vector<Eigen::Matrix4d> &cameraMatrices) override {
        prepareSharedData(width, height, cameraMatrices);
        return makeDepthPair(features, std::move(camera), std::move(secondCamera), depth, depthScale, aligned,
            nullptr, nullptr);
    }

    ImagePair createDepthImagesWithBitmaps(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera, const util::Bitmap &depth,
        const util::Bitmap &firstImage, const util::Bitmap *secondImage, double depthScale, bool aligned,
        const std::vector<Eigen::Matrix4d> &cameraMatrices) override {
        prepareSharedData(width, height, cameraMatrices);
        // Only the pixels are kept: the cameras stay the ones given.
        std::shared_ptr<util::Bitmap> first = baseFactory->createImageForCamera(firstImage, camera, 0, cameraMatrices).first;
        std::shared_ptr<util::Bitmap> second;
        if (secondImage) second = baseFactory->createImageForCamera(*secondImage, camera, 1, cameraMatrices).first;
        return makeDepthPair(features, std::move(camera), std::move(secondCamera), depth, depthScale, aligned,
            std::move(first), std::move(second));
    }

private:
    using Prepared = std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>>;

    void prepareSharedData(int width, int height, const std::vector<Eigen::Matrix4d> &cameraMatrices) {
        // Later calls keep the existing data whatever size or matrices they pass, so one factory
        // serves one image size and one set of camera matrices.
        if (!sharedData) sharedData = std::make_unique<PreTrackedSharedData>(parameters, cameraMatrices, width, height);
    }

    std::unique_ptr<PreTrackedPrimary> makePrimary(const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera, double depthScale,
        bool aligned, std::shared_ptr<util::Bitmap> bitmap) {
        // The counter advances once per primary. A secondary copies the number, so both images of
        // a pair carry the same one.
        return std::make_unique<PreTrackedPrimary>(imageCounter++, *sharedData, features, std::move(camera),
            std::move(secondCamera), depthScale, aligned, std::move(bitmap),
            static_cast<std::uint32_t>(parameters.odometry.randomSeed));
    }

    ImagePair makeDepthPair(const std::vector<Feature> &features, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> secondCamera, const util::Bitmap &depth, double depthScale, bool aligned,
        std::shared_ptr<util::Bitmap> first, std::shared_ptr<util::Bitmap> second) {
        // secondCamera is copied rather than moved here, since the secondary image below needs it
        // too. The primary needs it as the target of reprojection.
        auto primary = makePrimary(features, std::move(camera), secondCamera, depthScale, aligned, std::move(first));
        // A copy: the caller may reuse its depth buffer at once.
        primary->attachDepth(sharedData->copyDepthImage(depth));
        auto secondary =
            std::make_unique<PreTrackedDepth>(*primary, *sharedData, std::move(secondCamera), std::move(second));
        return {std::move(primary), std::move(secondary)};
    }

    int imageCounter = 0;
    const odometry::Parameters &parameters;
    std::unique_ptr<PreTrackedSharedData> sharedData;
    // Prepares only the optional camera bitmaps; features and depth maps do not pass through it.
    std::unique_ptr<Image::Factory> baseFactory;
};

} // namespace

Image::PreTrackedFactory::~PreTrackedFactory() = default;

std::unique_ptr<Image::PreTrackedFactory> Image::PreTrackedFactory::create(const odometry::Parameters &parameters) {
    return std::make_unique<PreTrackedFactoryImplementation>(parameters);
}

} // namespace tracker
