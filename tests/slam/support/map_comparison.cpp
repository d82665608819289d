/*
 * Walks the expected map's cameras, map points and key frames in turn and looks up each
 * counterpart in the actual map by id. Sizes are compared before elements: with equal counts,
 * finding every expected id also rules out extra ones. A failed ASSERT leaves the comparison at
 * once, where going on would dereference a null pointer or run past an end; EXPECT failures are
 * collected and the walk continues. The calling test itself keeps running after either kind.
 */
#include "slam/support/map_comparison.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace velmora_test {
namespace {

// Uses EXPECT only, so a mismatch never cuts short the caller's walk. The rotation is judged by
// the largest absolute entry of the matrix difference because q and -q are the same rotation:
// their coefficients differ, their matrices do not.
void expectSamePose(const util::SE3 &expected, const util::SE3 &actual, double tolerance, const std::string &what) {
    // Translations must match exactly; the tolerance below cannot loosen this, even though the
    // matrices hold the translation too.
    EXPECT_EQ(expected.t, actual.t) << what;
    const double difference = (expected.toMatrix() - actual.toMatrix()).cwiseAbs().maxCoeff();
    EXPECT_LE(difference, tolerance) << what;
}

template <class Range>
std::size_t count(const Range &range) {
    // Works from begin() and end() alone, so it asks no size() of the map's ranges; iterators
    // without random access are walked step by step.
    return static_cast<std::size_t>(std::distance(range.begin(), range.end()));
}

} // namespace

void expectSameMaps(const slam::Map &expected, const slam::Map &actual, double rotationTolerance) {
    ASSERT_EQ(expected.cameraCount(), actual.cameraCount());
    for (const auto &[id, camera] : expected.cameras()) {
        ASSERT_TRUE(actual.hasCamera(id)) << "camera " << id;
        const slam::Camera &other = actual.getCamera(id);
        expectSamePose(camera.keyFrameToCamera, other.keyFrameToCamera, rotationTolerance, "camera " + std::to_string(id));
        // Two missing models fail as well: unlike `previous` or a point cloud, a model may not be
        // absent on both sides.
        ASSERT_TRUE(camera.model && other.model);
        EXPECT_EQ(camera.model->getType(), other.model->getType());
        // Bounds the loop below, which indexes both intrinsic arrays with the expected count.
        ASSERT_EQ(camera.model->getIntrinsicCount(), other.model->getIntrinsicCount());
        for (int i = 0; i < camera.model->getIntrinsicCount(); ++i) {
            EXPECT_EQ(camera.model->getIntrinsics()[i], other.model->getIntrinsics()[i]);
        }
    }

    ASSERT_EQ(expected.mapPointCount(), actual.mapPointCount());
    for (const auto &[id, mapPoint] : expected.mapPoints()) {
        ASSERT_TRUE(actual.hasMapPoint(id, false)) << "map point " << id;
        EXPECT_EQ(mapPoint.position, actual.getMapPoint(id, false).position) << "map point " << id;
        const auto descriptors = expected.getDescriptors(id);
        const auto otherDescriptors = actual.getDescriptors(id);
        // The loop advances both iterators together, so equal counts keep `other` short of its
        // end. Descriptors pair by position: the same ones in another order count as differences.
        ASSERT_EQ(count(descriptors), count(otherDescriptors)) << "map point " << id;
        auto other = otherDescriptors.begin();
        for (const slam::DescriptorObservation &descriptor : descriptors) {
            EXPECT_EQ(descriptor.viewDirection, other->viewDirection);
            EXPECT_EQ(descriptor.scale, other->scale);
            EXPECT_EQ(descriptor.logDistance, other->logDistance);
            EXPECT_EQ(0, std::memcmp(descriptor.data(), other->data(), 32)) << "map point " << id;
            ++other;
        }
    }

    ASSERT_EQ(expected.keyFrameCount(), actual.keyFrameCount());
    for (const auto &[id, keyFrame] : expected.keyFrames()) {
        const std::string what = "key frame " + std::to_string(id);
        const slam::KeyFrame *other = actual.findKeyFrame(id, false);
        ASSERT_TRUE(other) << what;
        EXPECT_EQ(keyFrame.time, other->time) << what;
        EXPECT_EQ(keyFrame.frameNumber, other->frameNumber) << what;
        expectSamePose(keyFrame.pose, other->pose, rotationTolerance, what);
        expectSamePose(keyFrame.vioPose, other->vioPose, rotationTolerance, what);
        EXPECT_EQ(keyFrame.hasVioPrior, other->hasVioPrior) << what;
        // Both null passes, as for the first key frame of a chain; one null and one set stops
        // here, before either is dereferenced.
        ASSERT_EQ(keyFrame.previous != nullptr, other->previous != nullptr) << what;
        if (keyFrame.previous) {
            EXPECT_EQ(keyFrame.previous->id, other->previous->id) << what;
            // Equal ids are not enough: `previous` must point at the actual map's own key frame,
            // not at a copy or at one of another map.
            EXPECT_EQ(other->previous, actual.findKeyFrame(other->previous->id, false)) << what;
            const slam::KeyFrameLink *link = expected.findKeyFrameLink(keyFrame.previous->id, id);
            const slam::KeyFrameLink *otherLink = actual.findKeyFrameLink(keyFrame.previous->id, id);
            // A missing link is accepted if it is missing in both maps.
            ASSERT_EQ(link != nullptr, otherLink != nullptr) << what;
            if (link) {
                EXPECT_EQ(link->type, otherLink->type) << what;
                expectSamePose(link->pose, otherLink->pose, rotationTolerance, what + " link");
                EXPECT_EQ(link->uncertainty, otherLink->uncertainty) << what;
            }
        }

        EXPECT_EQ(expected.getMapPointIdsOfKeyFrame(id), actual.getMapPointIdsOfKeyFrame(id)) << what;
        for (int mapPointId : expected.getMapPointIdsOfKeyFrame(id)) {
            // A differing id list above is only an EXPECT failure, so an id from the expected list
            // may have no observation here; the null check covers that.
            const slam::KeyFrameObservation *observation = actual.findObservation(id, mapPointId);
            ASSERT_TRUE(observation) << what << " map point " << mapPointId;
            const slam::KeyFrameObservation &original = expected.getObservation(id, mapPointId);
            EXPECT_EQ(original.mapPointId, observation->mapPointId);
            EXPECT_EQ(original.depth, observation->depth);
            EXPECT_EQ(original.useDepth, observation->useDepth);
            ASSERT_EQ(original.keyPoints.size(), observation->keyPoints.size());
            for (std::size_t i = 0; i < original.keyPoints.size(); ++i) {
                EXPECT_EQ(original.keyPoints[i].cameraId, observation->keyPoints[i].cameraId);
                EXPECT_EQ(original.keyPoints[i].x, observation->keyPoints[i].x);
                EXPECT_EQ(original.keyPoints[i].y, observation->keyPoints[i].y);
            }
        }

        const auto links = expected.getLoopClosureLinks(id);
        const auto otherLinks = actual.getLoopClosureLinks(id);
        // These links pair by position too, so the other key frame's id has to agree at each step.
        ASSERT_EQ(count(links), count(otherLinks)) << what;
        auto otherLink = otherLinks.begin();
        for (const auto &[otherId, link] : links) {
            EXPECT_EQ(otherId, otherLink->first);
            EXPECT_EQ(link.keyFrameId, otherLink->second.keyFrameId);
            EXPECT_EQ(link.otherKeyFrameId, otherLink->second.otherKeyFrameId);
            EXPECT_EQ(link.weight, otherLink->second.weight);
            EXPECT_EQ(link.uncertainty, otherLink->second.uncertainty);
            expectSamePose(link.pose, otherLink->second.pose, rotationTolerance, what + " loop closure");
            ++otherLink;
        }

        ASSERT_EQ(keyFrame.pointCloud != nullptr, other->pointCloud != nullptr) << what;
        if (keyFrame.pointCloud) {
            const util::PointCloud &cloud = *keyFrame.pointCloud;
            const util::PointCloud &otherCloud = *other->pointCloud;
            EXPECT_EQ(cloud.positions, otherCloud.positions) << what;
            EXPECT_EQ(cloud.normals, otherCloud.normals) << what;
            // Clouds without colours pass with size 0 on both sides and skip the loop.
            ASSERT_EQ(cloud.colors.size(), otherCloud.colors.size()) << what;
            for (std::size_t i = 0; i < cloud.colors.size(); ++i) {
                std::uint8_t rgb[3], otherRgb[3];
                cloud.colors.getRgb(rgb, i);
                otherCloud.colors.getRgb(otherRgb, i);
                EXPECT_EQ(0, std::memcmp(rgb, otherRgb, 3)) << what << " colour " << i;
            }
            // isApprox is relative to the smaller of the two norms: for centroids about 4 long it
            // allows a difference of about 4e-6.
            EXPECT_TRUE(cloud.centroid.isApprox(otherCloud.centroid, 1e-6f) || cloud.centroid.isZero()) << what;
        }

        const auto priors = expected.getKeyFramePriors(id);
        const auto otherPriors = actual.getKeyFramePriors(id);
        // Priors pair by index, and payloads are compared whatever the type.
        ASSERT_EQ(priors.size(), otherPriors.size()) << what;
        for (std::size_t i = 0; i < priors.size(); ++i) {
            const odometry::ExternalPoseConstraint &a = priors[i].payload;
            const odometry::ExternalPoseConstraint &b = otherPriors[i].payload;
            EXPECT_EQ(priors[i].type, otherPriors[i].type) << what;
            EXPECT_EQ(a.time, b.time);
            EXPECT_EQ(a.position, b.position);
            EXPECT_EQ(a.positionCovariance, b.positionCovariance);
            EXPECT_EQ(a.hasOrientation, b.hasOrientation);
            // Coefficients compare directly, so q against -q fails here and rotationTolerance has
            // no say, unlike in expectSamePose.
            EXPECT_EQ(a.orientation.coeffs(), b.orientation.coeffs());
            EXPECT_EQ(a.orientationCovariance, b.orientationCovariance);
            EXPECT_EQ(a.transform, b.transform);
        }
    }
}

} // namespace velmora_test
