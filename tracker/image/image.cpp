/*
 * Supplies the defaults of the image interface and the part of the class tree that carries depth.
 * The base answers some optional queries with empty values and ends the process on others. A
 * depth-map image takes a pooled depth frame when it is constructed, gives it cameras and poses,
 * and then forwards depth and camera queries to it. Reprojection combines the two sources of
 * geometry: the frame lifts a pixel to a 3D point, and the shared transform carries that point
 * into the second camera.
 */
#include "tracker/image/image.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <opencv2/core.hpp>

#include <cstdlib>

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/depth_frame.hpp"

namespace tracker {

Image::~Image() = default;

// Does nothing by default, so it can be called on image kinds that compute no stereo depth.
void Image::computeStereoDepth(Image &) {}

bool Image::hasDepthBitmap() const {
    return false;
}

// A reference cannot be empty, so there is no neutral value to return here.
util::PointCloud &Image::getPointCloud() {
    VELMORA_ASSERT(false);
    std::abort();
}

std::shared_ptr<util::Bitmap> Image::getSharedBitmap() {
    util::fatal("This image type doesn't support bitmap!");
}

std::shared_ptr<util::Bitmap> Image::getSharedRgbBitmap() const {
    return rgbBitmap;
}

void Image::setRgbBitmap(std::shared_ptr<util::Bitmap> bitmap) {
    rgbBitmap = std::move(bitmap);
}

std::shared_ptr<util::Bitmap> Image::getSharedDepthBitmap() const {
    return {};
}

double Image::getDepthScale() const {
    util::fatal("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

std::shared_ptr<const Camera> Image::getSecondCamera() const {
    return {};
}

ImageWithDepthMap::SharedDataBase::SharedDataBase(const odometry::Parameters &parameters,
    const std::vector<Eigen::Matrix4d> &cameraMatrices)
    : parameters(parameters),
      cameraMatrices(cameraMatrices),
      secondFromFirst(cameraMatrices.size() >= 2
              ? Eigen::Matrix4d(cameraMatrices[1] * cameraMatrices[0].inverse())
              : Eigen::Matrix4d::Identity()),
      firstFromSecond(secondFromFirst.inverse()),
      depthFramePool([&parameters] { return DepthFrame::create(parameters); }, "depth frame") {
    // Images, and the depth frames and copies they hold, may be kept by a
    // caller through a kept output's frame visualisation.
    depthFramePool.setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
}

ImageWithDepthMap::SharedDataBase::~SharedDataBase() = default;

std::shared_ptr<util::Bitmap> ImageWithDepthMap::SharedDataBase::copyDepthImage(const util::Bitmap &depth) {
    if (!depthImagePool) {
        // The format is captured by value because the pool may create bitmaps long after this
        // depth image is gone.
        const int w = depth.getWidth(), h = depth.getHeight();
        const int channels = depth.getChannelCount();
        const util::DataType type = depth.getDataType();
        depthImagePool = std::make_unique<util::Allocator<util::Bitmap>>(
            [w, h, channels, type] { return util::Bitmap::create(w, h, channels, type); }, "depth image");
        depthImagePool->setOverCapacity(util::PoolOverCapacity::WARN_ONCE); // kept with the images
    }
    std::shared_ptr<util::Bitmap> copy = depthImagePool->next();
    // Reallocates when a later depth image has another format.
    depth.getMat().copyTo(copy->getMat());
    return copy;
}

ImageWithDepthMap::ImageWithDepthMap(int width, int height, int cameraIndex,
    std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera,
    double depthScale, bool aligned, SharedDataBase &sharedData)
    : sharedData(&sharedData)
{
    this->width = width;
    this->height = height;
    this->cameraIndex = cameraIndex;
    depthFrame = sharedData.depthFramePool.next();
    const std::vector<Eigen::Matrix4d> &matrices = sharedData.cameraMatrices;
    // At least one camera matrix is required: at() throws on an empty list. Both pose pointers
    // refer to the shared data's own vector, not to a copy.
    const Eigen::Matrix4d *pose = &matrices.at(0);
    const Eigen::Matrix4d *secondPose = matrices.size() >= 2 ? &matrices[1] : nullptr;
    // Has to run before the call below moves camera away. Without a second camera, both roles
    // share the same object.
    std::shared_ptr<const Camera> depthCamera = secondCamera ? std::move(secondCamera) : camera;
    depthFrame->setDepth(width, height, depthScale, aligned, std::move(camera), std::move(depthCamera),
        pose, secondPose);
}

bool ImageWithDepthMap::hasDepthBitmap() const {
    return depthFrame->hasDepthBitmap();
}

util::PointCloud &ImageWithDepthMap::getPointCloud() {
    return depthFrame->getPointCloud();
}

float ImageWithDepthMap::getDistanceAt(const Eigen::Vector2f &pixel) const {
    return depthFrame->getDistanceAt(pixel);
}

std::shared_ptr<util::Bitmap> ImageWithDepthMap::getSharedDepthBitmap() const {
    return depthFrame->getSharedDepthBitmap();
}

double ImageWithDepthMap::getDepthScale() const {
    return depthFrame->getDepthScale();
}

std::shared_ptr<const Camera> ImageWithDepthMap::getFrameCamera() const {
    return depthFrame->getCamera();
}

std::shared_ptr<const Camera> ImageWithDepthMap::getSecondCamera() const {
    return depthFrame->getSecondCamera();
}

std::shared_ptr<DepthFrame> ImageWithDepthMap::getDepthFrame() const {
    return depthFrame;
}

float ImageWithDepthMap::unprojectPixel(int x, int y, Eigen::Vector3f &point) const {
    return depthFrame->unprojectPixel(x, y, point);
}

float ImageWithDepthMap::getDepthAt(int x, int y, Eigen::Vector3f &point) const {
    return depthFrame->getDepthAt(x, y, point);
}

void ImageWithDepthMap::reprojectToSecondCamera(const std::vector<Feature::Point> &points,
    std::vector<Feature::Point> &output, std::vector<int> &status) const
{
    // Both outputs are cleared before the points are read, so neither output may be the same
    // vector as the input.
    output.clear();
    status.clear();
    const std::shared_ptr<const Camera> second = depthFrame->getSecondCamera();
    for (const Feature::Point &p : points) {
        Feature::Point result = p;
        int code = TRACK_LOST;
        Eigen::Vector3d point;
        // Without a second camera, or with a depth that is zero or negative, the defaults above
        // stand: the input pixel and a lost status.
        if (second && depthFrame->unprojectAt(Eigen::Vector2f(p.x, p.y), point) > 0) {
            const Eigen::Vector4d h = sharedData->secondFromFirst * point.homogeneous();
            Eigen::Vector2d projected;
            // Dividing by w turns the homogeneous point back into a 3D one. When the camera cannot
            // project it, result and code stay untouched, so outputs and inputs keep matching by
            // index.
            if (second->rayToPixel(h.head<3>() / h.w(), projected)) {
                result = {static_cast<float>(projected.x()), static_cast<float>(projected.y())};
                code = TRACK_VALID;
            }
        }
        output.push_back(result);
        status.push_back(code);
    }
}

} // namespace tracker
