#include "slam/features/triangulator.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/unique_matcher.hpp"
#include "slam/map/map.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/image.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/track/optical_flow.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace slam {

bool triangulateTwoRays(const Eigen::Vector3d &f1, const Eigen::Vector3d &f0, const Eigen::Matrix4d &T,
    Eigen::Vector3d &out, double minDistance, double maxDistance) {
    const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = T.topRightCorner<3, 1>();
    const Eigen::Vector3d p = R * f0;
    const double a = p.cross(f1).norm();
    const double b = p.cross(t).norm();
    const double c = f1.cross(t).norm();
    // Depth along p and along f1. Parallel rays (a = 0) give infinite or
    // 0/0 coefficients; nothing built from them may reach the map.
    const double lambda0 = c / a;
    const double lambda1 = b / a;
    if (!std::isfinite(lambda0) || !std::isfinite(lambda1)) return false;

    // Of the four sign combinations of the two depths, the rays must meet
    // best with both positive.
    const Eigen::Vector3d u = t + lambda0 * p;
    const Eigen::Vector3d w = lambda1 * f1;
    const Eigen::Vector3d back = t - lambda0 * p;
    const double positive = (u - w).squaredNorm();
    if (positive > std::min({(u + w).squaredNorm(), (back - w).squaredNorm(), (back + w).squaredNorm()})) {
        return false;
    }
    // Inverse-depth-weighted midpoint of t + lambda0 p and lambda1 f1.
    const Eigen::Vector3d X = (b / (b + c)) * (t + lambda0 * p + lambda0 * f1);
    if (!X.allFinite()) return false;
    const double squaredNorm = X.squaredNorm();
    if (squaredNorm <= minDistance * minDistance || squaredNorm > maxDistance * maxDistance) return false;
    out = X;
    return true;
}

Triangulator::~Triangulator() = default;

namespace {

struct OverlapRectangle {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool contains(const Eigen::Vector2f &p) const { return x0 <= p.x() && p.x() < x1 && y0 <= p.y() && p.y() < y1; }
};

// Squared distance, in normalized image coordinates, between where a ray
// and a point (both in the same camera's coordinates) meet the image plane.
double normalizedError(const Eigen::Vector3d &ray, const Eigen::Vector3d &point) {
    return (ray.head<2>() / ray.z() - point.head<2>() / point.z()).squaredNorm();
}

// The frames triangulation works on: camera frames when the layout has them,
// else image frames.
void gatherFrames(const tracker::FrameSet &frameSet, std::vector<tracker::Frame *> &frames) {
    if (frameSet.hasCameraFrames()) frameSet.getCameraFrames(frames);
    else frameSet.getImageFrames(frames);
}

class TriangulatorImpl : public Triangulator {
public:
    TriangulatorImpl(const tracker::FrameSet &frameSet, unsigned int *nextMapPointId,
        const odometry::Parameters &parameters)
        : parameters(&parameters),
          nextMapPointId(nextMapPointId),
          pyramidFactory(tracker::ImagePyramid::Factory::create(parameters.tracker)),
          opticalFlow(tracker::OpticalFlow::create(parameters.tracker)) {
        VELMORA_ASSERT(nextMapPointId != nullptr);
        gatherFrames(frameSet, frames);
        std::vector<tracker::FrameOverlap> pairs;
        frameSet.getOverlappingFramePairs(frames, pairs);
        for (const tracker::FrameOverlap &pair : pairs) {
            if (pair.frameListIndex == 1 && pair.otherListIndex == 0) {
                overlap = OverlapRectangle{pair.xMin, pair.yMin, pair.xMax, pair.yMax};
                break;
            }
        }
    }

    std::size_t triangulateMatches(Map &map, const Camera &camera, float focalLength,
        std::vector<cv::DMatch> &matches, const std::vector<MultiLevelKeyPoint> &previous,
        const std::vector<MultiLevelKeyPoint> &current, const util::SE3 &relativePose,
        const KeyFrame &keyFrame) final {
        VELMORA_ASSERT(camera.model != nullptr);
        const Camera::Model &model = *camera.model;
        // Previous camera coordinates into the new camera's.
        const util::SE3 previousToCurrent =
            camera.keyFrameToCamera * relativePose * camera.keyFrameToCamera.inverse();
        const Eigen::Matrix4d T = previousToCurrent.toMatrix();
        const util::SE3 currentToPrevious = previousToCurrent.inverse();
        const double maxError = parameters->slam.triangulationMaxError;

        // Every index is checked before the first map point is made, so that
        // a bad list leaves the map and the list as they were.
        for (const cv::DMatch &match : matches) {
            if (match.trainIdx < 0 || static_cast<std::size_t>(match.trainIdx) >= previous.size()
                || match.queryIdx < 0 || static_cast<std::size_t>(match.queryIdx) >= current.size()) {
                util::throwInvalidSubscript();
            }
        }
        std::size_t accepted = 0;
        for (const cv::DMatch &match : matches) {
            const MultiLevelKeyPoint &previousKeyPoint = previous[static_cast<std::size_t>(match.trainIdx)];
            const MultiLevelKeyPoint &currentKeyPoint = current[static_cast<std::size_t>(match.queryIdx)];
            Eigen::Vector2f previousPixel, currentPixel;
            Eigen::Vector3d previousRay, currentRay;
            if (!model.imageToModelPixel(previousKeyPoint.pt, previousPixel)
                || !model.imageToModelPixel(currentKeyPoint.pt, currentPixel)
                || !model.pixelToRay(previousPixel, previousRay) || !model.pixelToRay(currentPixel, currentRay)) {
                continue;
            }
            Eigen::Vector3d X;
            if (!triangulateTwoRays(currentRay, previousRay, T, X, 0.0, 1e100)) continue;
            const Eigen::Vector3d previousX = currentToPrevious.transformPoint(X);
            if (!projectsToImage(model, previousX) || !projectsToImage(model, X)) continue;
            const double error =
                std::max(normalizedError(previousRay, previousX), normalizedError(currentRay, X));
            // Written so that a NaN error is refused too.
            if (!(error <= maxError * maxError)) continue;
            // The same point infinitely far along the current ray, seen from
            // the previous camera. When it passes the same error test, the
            // two rays cannot tell the point from one at infinity: its depth
            // is not measured, and a map point placed at it would hold a
            // position that is arbitrarily wrong along the ray.
            const Eigen::Vector3d atInfinity = currentToPrevious.rotationMatrix() * currentRay;
            if (atInfinity.z() > 0 && normalizedError(previousRay, atInfinity) <= maxError * maxError) continue;

            KeyFrameObservation &observation =
                createMapPoint(map, keyFrame, camera, focalLength, currentKeyPoint, X, currentPixel);
            observation.useDepth = false;

            cv::DMatch &kept = matches[accepted++];
            kept = match;
            kept.distance = static_cast<float>(error);
        }
        matches.resize(accepted);

        // By error, one match per key point on each side (the smaller error
        // wins, the earlier match on a tie).
        reduction->clear();
        for (const cv::DMatch &match : matches) reduction->add(match);
        const std::vector<cv::DMatch> &reduced = reduction->getUniqueMatches();
        matches.assign(reduced.begin(), reduced.end());
        return accepted;
    }

    std::size_t triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &first,
        const Camera &second, float focalLength, std::vector<MultiLevelKeyPoint> &keyPoints,
        std::vector<MultiLevelKeyPoint> &nonStereo, std::vector<int> &mapPointIds, const KeyFrame &keyFrame) final {
        VELMORA_ASSERT(first.model != nullptr && second.model != nullptr);
        const odometry::SlamParameters &slam = parameters->slam;
        const double minDistance = parameters->odometry.minTriangulationDistance;
        const double maxDistance = parameters->odometry.maxTriangulationDistance;
        const double maxError = slam.triangulationMaxError;
        // First-camera coordinates into second-camera coordinates, and back.
        const util::SE3 firstToSecondPose = second.keyFrameToCamera * first.keyFrameToCamera.inverse();
        const Eigen::Matrix4d firstToSecond = firstToSecondPose.toMatrix();
        const Eigen::Matrix4d secondToFirst = firstToSecond.inverse();

        // The frame set of this call, not the one of construction: frame sets
        // are pooled and refilled.
        gatherFrames(frameSet, frames);
        std::shared_ptr<tracker::DepthFrame> depth;
        if (!slam.useSecondCamera) depth = firstFrameDepth(frameSet);
        const bool depthMode = depth != nullptr;
        const bool predict = !depthMode && slam.stereoFlowPrediction;

        nonStereo.clear();
        mapPointIds.clear();
        firstPixels.clear();
        secondPixels.clear();
        tracked.clear();
        keyPointIndices.clear();
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const MultiLevelKeyPoint &keyPoint = keyPoints[i];
            if (slam.matchNonStereoKeyPoints && !depthMode && overlap && !overlap->contains(keyPoint.pt)) {
                nonStereo.push_back(keyPoint);
                continue;
            }
            if (predict) {
                Eigen::Vector2f modelPixel, predictedModelPixel, predictedPixel;
                Eigen::Vector3d ray;
                if (!first.model->imageToModelPixel(keyPoint.pt, modelPixel)
                    || !first.model->pixelToRay(modelPixel, ray)) {
                    continue;
                }
                const Eigen::Vector4d predicted =
                    firstToSecond * (parameters->tracker.predictionDepth * ray).homogeneous();
                if (!second.model->projectToPixel(predicted.head<3>(), predictedModelPixel)
                    || !second.model->modelToImagePixel(predictedModelPixel, predictedPixel)) {
                    continue;
                }
                secondPixels.push_back({predictedPixel.x(), predictedPixel.y()});
            }
            firstPixels.push_back({keyPoint.pt.x(), keyPoint.pt.y()});
            tracked.push_back(depthMode);
            keyPointIndices.push_back(i);
        }

        if (depthMode) {
            secondPixels = firstPixels;
        } else {
            trackIntoSecondImage(frameSet, predict);
        }

        std::size_t created = 0;
        for (std::size_t n = 0; n < firstPixels.size(); ++n) {
            if (!tracked[n]) continue;
            const std::size_t index = keyPointIndices[n];
            const Eigen::Vector2f firstPixel(firstPixels[n].x, firstPixels[n].y);
            const Eigen::Vector2f secondPixel(secondPixels[n].x, secondPixels[n].y);
            Eigen::Vector2f firstModelPixel, secondModelPixel;
            Eigen::Vector3d firstRay, secondRay;
            if (!first.model->imageToModelPixel(firstPixel, firstModelPixel)
                || !first.model->pixelToRay(firstModelPixel, firstRay)) {
                continue;
            }
            Eigen::Vector3d X;
            if (depthMode) {
                const double distance = depth->getDistanceAt(firstPixel);
                if (!(distance > minDistance && distance <= maxDistance)) continue;
                X = distance * firstRay;
            } else {
                if (!second.model->imageToModelPixel(secondPixel, secondModelPixel)
                    || !second.model->pixelToRay(secondModelPixel, secondRay)) {
                    continue;
                }
                if (!triangulateTwoRays(firstRay, secondRay, secondToFirst, X, minDistance, maxDistance)) continue;
                const Eigen::Vector3d inSecond = (firstToSecond * X.homogeneous()).head<3>();
                const double error =
                    std::max((inSecond.normalized() - secondRay).squaredNorm(), (X.normalized() - firstRay).squaredNorm());
                if (!(error <= maxError * maxError)) continue;
            }

            KeyFrameObservation &observation =
                createMapPoint(map, keyFrame, first, focalLength, keyPoints[index], X, firstModelPixel);
            if (depthMode || !slam.useSecondCamera) {
                observation.useDepth = true;
            } else {
                observation.useDepth = false;
                observation.keyPoints.push_back({second.id, secondModelPixel.x(), secondModelPixel.y()});
            }
            // Entries run in key-point order, so every key point before this
            // one has been used or dropped: swapping keeps the accepted ones
            // in order at the front.
            if (created != index) std::swap(keyPoints[created], keyPoints[index]);
            ++created;
            mapPointIds.push_back(lastMapPointId);
        }
        keyPoints.resize(created);
        return created;
    }

    cv::Mat renderTriangulation(const cv::Mat &first, const cv::Mat &) final { return first.clone(); }

private:
    static bool projectsToImage(const Camera::Model &model, const Eigen::Vector3d &point) {
        Eigen::Vector2f modelPixel, imagePixel;
        return model.projectToPixel(point, modelPixel) && model.modelToImagePixel(modelPixel, imagePixel);
    }

    // The depth of the first frame of the frame set (an external image's or
    // the frame's own), or null.
    std::shared_ptr<tracker::DepthFrame> firstFrameDepth(const tracker::FrameSet &frameSet) const {
        std::shared_ptr<tracker::DepthFrame> depth;
        if (frameSet.images[0]) depth = frameSet.images[0]->getDepthFrame();
        if ((!depth || !depth->hasDepthBitmap()) && !frames.empty()) depth = frames[0]->depthFrame;
        if (depth && !depth->hasDepthBitmap()) depth.reset();
        return depth;
    }

    // The pyramid of one of the first two frames: the external image
    // source's pixels when the frame set has one, else the frame's own
    // pyramid or one built from its bitmap (never stored on the frame, which
    // other threads may read). Null when there are no pixels.
    std::shared_ptr<tracker::ImagePyramid> stereoPyramid(const tracker::FrameSet &frameSet, std::size_t index) {
        if (frameSet.images[0] && frameSet.images[1]) {
            const auto *image = dynamic_cast<const tracker::CpuImage *>(frameSet.images[index].get());
            if (!image) return nullptr;
            return pyramidFactory->createPyramid(image->getImageMatrix());
        }
        const tracker::Frame &frame = *frames[index];
        if (frame.pyramid) return frame.pyramid;
        if (!frame.bitmap) return nullptr;
        return pyramidFactory->createPyramidFromBitmap(*frame.bitmap);
    }

    // Marks every first-image pixel the flow tracks into the second image as
    // tracked; its position there replaces the entry of secondPixels.
    void trackIntoSecondImage(const tracker::FrameSet &frameSet, bool initialFlow) {
        if (frames.size() < 2) util::throwInvalidSubscript();
        if (firstPixels.empty()) return;
        const std::shared_ptr<tracker::ImagePyramid> firstPyramid = stereoPyramid(frameSet, 0);
        const std::shared_ptr<tracker::ImagePyramid> secondPyramid = stereoPyramid(frameSet, 1);
        if (!firstPyramid || !secondPyramid) return;
        opticalFlow->compute(*firstPyramid, *secondPyramid, firstPixels, secondPixels, flowStatus, initialFlow);
        for (std::size_t n = 0; n < flowStatus.size(); ++n) {
            tracked[n] = flowStatus[n] == tracker::TRACK_VALID;
        }
    }

    // A map point at pointInCamera (coordinates of `camera`) for the key
    // frame, with the key point's descriptors and the key frame's
    // observation at modelPixel; the caller completes the observation.
    KeyFrameObservation &createMapPoint(Map &map, const KeyFrame &keyFrame, const Camera &camera, float focalLength,
        const MultiLevelKeyPoint &keyPoint, const Eigen::Vector3d &pointInCamera, const Eigen::Vector2f &modelPixel) {
        const int id = static_cast<int>((*nextMapPointId)++);
        lastMapPointId = id;
        const bool pending = map.getPendingKeyFrame() == &keyFrame;
        MapPoint &mapPoint = pending ? map.addPendingMapPoint(id) : map.addMapPoint(id);
        const util::SE3 cameraToMap = keyFrame.pose * camera.keyFrameToCamera.inverse();
        mapPoint.position = cameraToMap.transformPoint(pointInCamera);

        const double distance = pointInCamera.norm();
        const Eigen::Vector3d offset = mapPoint.position - cameraToMap.t;
        const double offsetNorm = offset.norm();
        const Eigen::Vector3f direction =
            offsetNorm > 0 ? Eigen::Vector3f((offset / offsetNorm).cast<float>()) : Eigen::Vector3f::Zero();
        const double scaleFactor = static_cast<double>(parameters->slam.orbScaleFactor);
        for (const MultiLevelKeyPoint::Level &level : keyPoint.levels) {
            descriptor.viewDirection = {direction.x(), direction.y(), direction.z()};
            descriptor.scale = 0.0f;
            descriptor.logDistance =
                static_cast<float>(std::log(std::pow(scaleFactor, level.level) * distance / focalLength));
            descriptor.descriptor = level.descriptor;
            map.addDescriptor(id, descriptor, descriptor.descriptor.size());
        }

        KeyFrameObservation &observation = map.addObservation(keyFrame.id, id);
        observation.depth = static_cast<float>(distance);
        observation.keyPoints.clear();
        observation.keyPoints.push_back({camera.id, modelPixel.x(), modelPixel.y()});
        return observation;
    }

    const odometry::Parameters *parameters;
    unsigned int *nextMapPointId;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<tracker::OpticalFlow> opticalFlow;
    std::vector<tracker::Frame *> frames;
    // In pixels of the first camera's image; none without a stereo partner.
    std::optional<OverlapRectangle> overlap;
    std::vector<tracker::Feature::Point> firstPixels;
    std::vector<tracker::Feature::Point> secondPixels;
    // Per entry of firstPixels: whether secondPixels holds its position in
    // the second image.
    std::vector<bool> tracked;
    std::vector<int> flowStatus;
    std::vector<std::size_t> keyPointIndices;
    std::unique_ptr<util::UniqueMatcher> reduction = util::UniqueMatcher::create();
    DescriptorObservationImpl<32> descriptor;
    int lastMapPointId = -1;
};

} // namespace

std::unique_ptr<Triangulator> Triangulator::create(
    const tracker::FrameSet &frameSet, unsigned int *nextMapPointId, const odometry::Parameters &parameters) {
    return std::make_unique<TriangulatorImpl>(frameSet, nextMapPointId, parameters);
}

} // namespace slam
