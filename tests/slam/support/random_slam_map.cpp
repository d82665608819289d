/*
 * Builds a SLAM map from one seeded random stream: the two cameras, then the chain of key frames,
 * then map points projected into a key frame and its followers, and last the loop closures. Later
 * stages read the poses and placements stored by earlier ones, so those must be final by then. The
 * helpers share one Draw by reference; each draw moves the stream on, so adding, dropping or
 * reordering one changes what the same seed gives afterwards.
 */
#include "slam/support/random_slam_map.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace velmora_test {
namespace {

// Values are formed from raw mt19937 outputs, whose sequence the standard fixes; the standard's
// distribution classes may differ between libraries.
class Draw {
public:
    explicit Draw(std::uint32_t seed) : random(seed) {}
    // Uniform in [low, high).
    double uniform(double low, double high) { return low + (high - low) * (random() / 4294967296.0); }
    // Yields 0 to count - 1, so integer(4) gives 0, 1, 2 or 3. count must be positive: a remainder
    // by zero is undefined.
    int integer(int count) { return static_cast<int>(random() % static_cast<std::uint32_t>(count)); }
    bool chance(double probability) { return uniform(0.0, 1.0) < probability; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(random() & 0xff); }

    // maxAngle is in radians and applies only when exact is false; an exact rotation may be a half
    // turn whatever limit the caller gives.
    Eigen::Quaterniond rotation(double maxAngle, bool exact) {
        if (exact) {
            // Components 0 and 1, or all one half: the rotation matrix holds
            // only 0 and +-1 and gives the quaternion back exactly.
            static const std::array<Eigen::Quaterniond, 6> exactRotations = {
                Eigen::Quaterniond(1, 0, 0, 0), Eigen::Quaterniond(0, 1, 0, 0), Eigen::Quaterniond(0, 0, 1, 0),
                Eigen::Quaterniond(0, 0, 0, 1), Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5),
                Eigen::Quaterniond(0.5, -0.5, 0.5, -0.5)};
            return exactRotations[integer(static_cast<int>(exactRotations.size()))];
        }
        const Eigen::Vector3d axis = Eigen::Vector3d(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)).normalized();
        return Eigen::Quaterniond(Eigen::AngleAxisd(uniform(-maxAngle, maxAngle), axis));
    }

    util::SE3 pose(double maxAngle, double maxTranslation, bool exact) {
        const Eigen::Vector3d t(uniform(-maxTranslation, maxTranslation), uniform(-maxTranslation, maxTranslation),
            uniform(-maxTranslation, maxTranslation));
        return util::SE3(t, rotation(maxAngle, exact));
    }

    slam::LinkUncertainty uncertainty() {
        slam::LinkUncertainty out;
        for (float &value : out) value = static_cast<float>(uniform(0.0, 0.01));
        return out;
    }

private:
    std::mt19937 random;
};

// Pixel of a camera-frame point; false behind the camera or off the image.
bool project(const Eigen::Vector4d &intrinsics, const Eigen::Vector3d &point, Eigen::Vector2f &pixel) {
    // Keeps the divisions below away from zero; pixel stays untouched on this path.
    if (point.z() < 0.1) return false;
    pixel = Eigen::Vector2f(float(intrinsics[0] * point.x() / point.z() + intrinsics[2]),
        float(intrinsics[1] * point.y() / point.z() + intrinsics[3]));
    // With camera 0, point (0.5, 0, 2) gives x = 400 * 0.5 / 2 + 320 = 420 and y = 240, inside;
    // (2, 0, 2) gives x = 720, outside, with pixel already written.
    return pixel.x() >= 0 && pixel.x() < 640 && pixel.y() >= 0 && pixel.y() < 480;
}

void addDescriptors(slam::Map &map, int mapPointId, const RandomSlamMapOptions &options, Draw &draw) {
    const int count = draw.integer(options.maxDescriptorsPerPoint + 1);
    slam::DescriptorObservationImpl<64> bytes;
    for (int i = 0; i < count; ++i) {
        // Fills the whole buffer whatever descriptorBytes says, so that option does not shift the
        // random stream.
        for (std::uint8_t &byte : bytes.descriptor) byte = draw.byte();
        const Eigen::Vector3f direction =
            Eigen::Vector3f(float(draw.uniform(-1, 1)), float(draw.uniform(-1, 1)), 1.0f).normalized();
        bytes.viewDirection = {direction.x(), direction.y(), direction.z()};
        bytes.scale = static_cast<float>(draw.uniform(1.0, 3.0));
        bytes.logDistance = static_cast<float>(draw.uniform(-2.0, 2.0));
        map.addDescriptor(mapPointId, bytes, static_cast<std::size_t>(options.descriptorBytes));
    }
}

void addPriors(slam::Map &map, int keyFrameId, Draw &draw, bool exact) {
    // The two chances are independent: a key frame gets no prior, one of either type, or both (0.3
    // * 0.5 = 0.15). The type-2 prior keeps its default payload.
    if (draw.chance(0.3)) map.addKeyFramePrior(keyFrameId).type = 2;
    if (!draw.chance(0.5)) return;
    slam::KeyFramePrior &prior = map.addKeyFramePrior(keyFrameId);
    prior.type = 1;
    odometry::ExternalPoseConstraint &payload = prior.payload;
    payload.valid = true;
    payload.time = draw.uniform(0, 100);
    payload.position = Eigen::Vector3d(draw.uniform(-5, 5), draw.uniform(-5, 5), draw.uniform(-5, 5));
    // Entries are drawn one by one, so the covariances are in general not symmetric: fit for
    // storing and comparing, not for a solver.
    for (int i = 0; i < 9; ++i) payload.positionCovariance.data()[i] = draw.uniform(0, 1);
    payload.hasOrientation = draw.chance(0.5);
    // Drawn even when hasOrientation is false, so the stream advances equally in both cases.
    payload.orientation = draw.rotation(1.0, exact);
    for (int i = 0; i < 9; ++i) payload.orientationCovariance.data()[i] = draw.uniform(0, 1);
    for (int i = 0; i < 16; ++i) payload.transform.data()[i] = static_cast<float>(draw.uniform(-1, 1));
}

std::shared_ptr<util::PointCloud> randomCloud(Draw &draw) {
    auto cloud = std::make_shared<util::PointCloud>();
    const int count = 1 + draw.integer(12);
    // Decided once per cloud, so colours and normals are either empty or run parallel to
    // positions.
    const bool colors = draw.chance(0.6);
    const bool normals = draw.chance(0.5);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (int i = 0; i < count; ++i) {
        cloud->positions.emplace_back(float(draw.uniform(-2, 2)), float(draw.uniform(-2, 2)), float(draw.uniform(1, 6)));
        sum += cloud->positions.back().cast<double>();
        if (colors) cloud->colors.pushRgb(draw.byte(), draw.byte(), draw.byte());
        if (normals) {
            cloud->normals.push_back(
                Eigen::Vector3f(float(draw.uniform(-1, 1)), float(draw.uniform(-1, 1)), -1.0f).normalized());
        }
    }
    cloud->centroid = (sum / count).cast<float>();
    return cloud;
}

} // namespace

Eigen::Vector4d randomSlamMapIntrinsics(int cameraId) {
    return cameraId == 0 ? Eigen::Vector4d(400, 410, 320, 240) : Eigen::Vector4d(390, 395, 318, 244);
}

Eigen::Isometry3d toIsometry(const util::SE3 &pose) {
    Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
    // An isometry's inverse() transposes the linear part, which undoes it only for a true
    // rotation, hence the unit quaternion.
    out.linear() = pose.q.normalized().toRotationMatrix();
    out.translation() = pose.t;
    return out;
}

std::unique_ptr<slam::Map> makeRandomSlamMap(std::uint32_t seed, const RandomSlamMapOptions &options) {
    Draw draw(seed);
    const bool exact = options.exactRotations;
    std::unique_ptr<slam::Map> map = slam::Map::create();

    for (int cameraId : {0, 1}) {
        slam::Camera &camera = map->addCamera(cameraId);
        const Eigen::Vector4d intrinsics = randomSlamMapIntrinsics(cameraId);
        camera.model = slam::Camera::Model::create(1, intrinsics.data(), 4);
        if (cameraId == 1) {
            // Exact mode takes the identity, not the table: a half turn about x would make camera
            // 1 look backwards.
            camera.keyFrameToCamera =
                util::SE3(Eigen::Vector3d(-0.1, 0.002, 0.001), exact ? Eigen::Quaterniond::Identity() : draw.rotation(0.02, false));
        }
    }

    // Key-frame ids with gaps, as culling leaves them.
    std::vector<int> keyFrameIds;
    util::SE3 pose;
    for (int i = 0; i < options.keyFrames; ++i) {
        // Gives 1, 3, 5, 8, 10, 12 and so on; the step from the third to the fourth is 3.
        const int id = 1 + 2 * i + (i > 2 ? 1 : 0);
        keyFrameIds.push_back(id);
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.frameNumber = 10 * id;
        keyFrame.time = 0.25 * id;
        // Multiplied on the right, the step is taken in the previous key frame's own axes.
        if (i > 0) pose = pose * draw.pose(0.05, 0.2, exact);
        // Replaces the composed rotation with one from the table, for the first key frame too; the
        // translation stays.
        if (exact) pose.q = draw.rotation(0.0, true);
        keyFrame.pose = pose;
        keyFrame.vioPose = pose * draw.pose(0.01, 0.02, exact);
        keyFrame.hasVioPrior = draw.chance(0.5);
        if (i > 0) {
            const int previousId = keyFrameIds[i - 1];
            map->setPreviousKeyFrame(id, previousId);
            slam::KeyFrameLink &link = map->getOrAddKeyFrameLink(previousId, id);
            link.type = 1;
            // Takes the previous key frame's coordinates into this one's: unrotated, with the
            // previous at x = 0 and this one at x = 0.2, the link's translation is -0.2.
            link.pose = pose.inverse() * map->getKeyFrame(previousId, false).pose;
            link.uncertainty = draw.uncertainty();
        }
        if (options.priors) addPriors(*map, id, draw, exact);
        if (options.pointClouds && i % 2 == 0) keyFrame.pointCloud = randomCloud(draw);
    }

    // Without key frames, integer(0) below would be a remainder by zero, hence the second
    // condition.
    for (int j = 0; j < options.mapPoints && !keyFrameIds.empty(); ++j) {
        const int mapPointId = 5 + 3 * j;
        const int home = draw.integer(static_cast<int>(keyFrameIds.size()));
        const slam::KeyFrame &homeKeyFrame = map->getKeyFrame(keyFrameIds[home], false);
        // A point in front of the home key frame's first camera.
        const Eigen::Vector3d inCamera(draw.uniform(-1.5, 1.5), draw.uniform(-1.0, 1.0), draw.uniform(2.0, 8.0));
        slam::MapPoint &mapPoint = map->addMapPoint(mapPointId);
        // The pose takes key-frame coordinates to map coordinates. Even the extreme point (1.5, 1,
        // 2) projects with camera 0's intrinsics to (620, 445), still inside the image.
        mapPoint.position = toIsometry(homeKeyFrame.pose) * inCamera;
        if (options.maxDescriptorsPerPoint > 0) addDescriptors(*map, mapPointId, options, draw);

        // One to three followers, cut off at the newest: home 2 with a draw of 1 covers indices 2
        // to 4, while home 6 of 8 ends at 7.
        const int last = std::min(home + 1 + draw.integer(3), static_cast<int>(keyFrameIds.size()) - 1);
        bool observed = false;
        for (int k = home; k <= last; ++k) {
            const int keyFrameId = keyFrameIds[k];
            const Eigen::Isometry3d mapToKeyFrame = toIsometry(map->getKeyFrame(keyFrameId, false).pose).inverse();
            slam::KeyFrameObservation observation;
            observation.mapPointId = mapPointId;
            float depth = -1.0f;
            for (int cameraId : {0, 1}) {
                const Eigen::Vector3d point = toIsometry(map->getCamera(cameraId).keyFrameToCamera) * (mapToKeyFrame * mapPoint.position);
                Eigen::Vector2f pixel;
                if (!project(randomSlamMapIntrinsics(cameraId), point, pixel)) continue;
                // Must run before the push below: only the first camera that sees the point sets
                // the depth, so camera 1's distance counts only if camera 0 missed it.
                if (observation.keyPoints.empty()) depth = static_cast<float>(point.norm());
                observation.keyPoints.push_back({cameraId, pixel.x(), pixel.y()});
            }
            if (observation.keyPoints.empty()) continue;
            if (draw.chance(0.8)) {
                observation.depth = depth;
                observation.useDepth = draw.chance(0.5);
            }
            map->addObservation(keyFrameId, mapPointId) = observation;
            observed = true;
        }
        // A point no key frame sees would not stay in a real map.
        if (!observed) map->removeMapPoint(mapPointId, true);
    }

    // keyFrameIds[2] needs three key frames. With the default 8, the links join 16 to 1 and 5 to
    // 1.
    if (options.loopClosures && keyFrameIds.size() >= 3) {
        const std::array<std::pair<int, int>, 2> pairs = {
            std::pair<int, int>{keyFrameIds.back(), keyFrameIds.front()}, {keyFrameIds[2], keyFrameIds[0]}};
        for (const auto &[a, b] : pairs) {
            slam::LoopClosureLink &link = map->addLoopClosureLink(a, b);
            // Same direction as the chain links: from the first id's coordinates into the
            // second's.
            link.pose = map->getKeyFrame(b, false).pose.inverse() * map->getKeyFrame(a, false).pose;
            link.uncertainty = draw.uncertainty();
            link.weight = draw.uniform(0.05, 0.95);
        }
    }
    return map;
}

} // namespace velmora_test
