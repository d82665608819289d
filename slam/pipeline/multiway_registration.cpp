#include "slam/pipeline/multiway_registration.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/point_cloud.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/pipeline/icp.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace slam {

MultiwayRegistration::~MultiwayRegistration() = default;

namespace {

// Consecutive key frames (ascending id) and their clouds merged in the
// coordinates of the first one.
struct Segment {
    std::vector<const KeyFrame *> keyFrames;
    std::shared_ptr<util::PointCloud> cloud;
};

// A loop-closure link from the later segment's first key frame to the
// earlier one's.
struct NewLink {
    int laterId = 0;
    int earlierId = 0;
    // Later key frame into the earlier one.
    util::SE3 pose;
    LinkUncertainty uncertainty = {};
    double weight = 1.0;
};

// Link poses enter the merge in single precision, as they are kept for the
// optimiser; the accumulation itself stays in double.
util::SE3 throughSinglePrecision(const util::SE3 &pose) {
    return util::SE3(pose.t.cast<float>().cast<double>(), pose.q.cast<float>().cast<double>());
}

class MultiwayRegistrationImpl final : public MultiwayRegistration {
public:
    explicit MultiwayRegistrationImpl(const odometry::Parameters &parameters)
        : record(parameters), parameters(&parameters.slam), optimizer(MapOptimizer::create(parameters, 0)),
          mapSearch(MapSearch::create()), workingMap(Map::create()), builder(MapSlice::Builder::create()) {}

    bool run(Map &map) override {
        // The ICP caches a converted cloud under the key-frame id it is
        // given, here a segment's first key frame; the segment's members
        // change between runs (the growing last segment, culled key frames),
        // so each run starts with an empty cache. Within a run each
        // segment's cloud is converted once.
        icp = ICP::create(record, mapSearch.get());
        segment(map);
        if (segments.size() < 2) return false;

        newLinks.clear();
        std::size_t withoutUncertainty = 0;
        for (std::size_t k = 0; k < segments.size(); ++k) {
            for (std::size_t m = k + 2; m < segments.size(); ++m) align(map, segments[k], segments[m], withoutUncertainty);
        }
        if (withoutUncertainty > 0) {
            util::logWarn("no multiway uncertainty available: %zu segment pair(s) not aligned", withoutUncertainty);
        }
        if (newLinks.empty()) return false;
        return optimize(map);
    }

private:
    void segment(const Map &map) {
        segments.clear();
        const std::size_t length = parameters->multiwayGroupSize;
        const std::size_t count = map.keyFrameCount();
        std::size_t index = 0;
        for (const auto &entry : map.keyFrames()) {
            // A new segment only when the last one is full and a full one
            // still fits: the last segment takes the remainder.
            const bool opens = segments.empty() ||
                               (segments.back().keyFrames.size() >= length && count >= index + length);
            if (opens) segments.emplace_back();
            segments.back().keyFrames.push_back(&entry.second);
            ++index;
        }
        for (Segment &s : segments) s.cloud = mergedCloud(map, s);
    }

    static std::shared_ptr<util::PointCloud> mergedCloud(const Map &map, const Segment &s) {
        auto cloud = std::make_shared<util::PointCloud>();
        // Normals are all or nothing in a cloud: kept only when every
        // contributing key frame has them.
        bool normals = true;
        for (const KeyFrame *keyFrame : s.keyFrames) {
            if (keyFrame->pointCloud && !keyFrame->pointCloud->positions.empty() &&
                keyFrame->pointCloud->normals.size() != keyFrame->pointCloud->positions.size()) {
                normals = false;
            }
        }
        // Key frame into the segment's first key frame.
        util::SE3 toFirst;
        for (std::size_t i = 0; i < s.keyFrames.size(); ++i) {
            const KeyFrame &keyFrame = *s.keyFrames[i];
            if (i > 0 && keyFrame.previous) {
                // The link maps the previous key frame into this one.
                if (const KeyFrameLink *link = map.findKeyFrameLink(keyFrame.previous->id, keyFrame.id)) {
                    toFirst = toFirst * throughSinglePrecision(link->pose.inverse());
                }
            }
            if (!keyFrame.pointCloud) continue;
            const util::PointCloud &own = *keyFrame.pointCloud;
            const Eigen::Matrix3f rotation = toFirst.rotationMatrix().cast<float>();
            for (const Eigen::Vector3f &p : own.positions) cloud->positions.push_back(toFirst.transformPoint(p).cast<float>());
            if (normals) {
                for (const Eigen::Vector3f &n : own.normals) cloud->normals.push_back(rotation * n);
            }
        }
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3f &p : cloud->positions) sum += p.cast<double>();
        if (!cloud->positions.empty()) cloud->centroid = (sum / double(cloud->positions.size())).cast<float>();
        return cloud;
    }

    void align(const Map &map, const Segment &earlier, const Segment &later, std::size_t &withoutUncertainty) {
        if (earlier.cloud->positions.empty() || later.cloud->positions.empty()) return;
        const KeyFrame &first = *earlier.keyFrames.front();
        const KeyFrame &second = *later.keyFrames.front();
        const double distance = static_cast<double>(parameters->multiwayMaxDistance);
        const Eigen::Vector3d centroidA = first.pose.transformPoint(earlier.cloud->centroid);
        const Eigen::Vector3d centroidB = second.pose.transformPoint(later.cloud->centroid);
        if ((centroidA - centroidB).squaredNorm() > distance * distance) return;

        const KeyFrameLink *uncertaintyLink = nullptr;
        if (second.previous) uncertaintyLink = map.findKeyFrameLink(second.previous->id, second.id);
        if (!uncertaintyLink && first.previous) uncertaintyLink = map.findKeyFrameLink(first.previous->id, first.id);
        if (!uncertaintyLink) {
            ++withoutUncertainty;
            return;
        }

        KeyFrame a;
        a.id = first.id;
        a.pose = first.pose;
        a.pointCloud = earlier.cloud;
        KeyFrame b;
        b.id = second.id;
        b.pose = second.pose;
        b.pointCloud = later.cloud;
        const ICP::Result result = icp->compute(a, b, uncertaintyLink->uncertainty, parameters->multiwayMinOverlap,
            parameters->multiwayMinEigenRatio, false);
        if (!result.success) return;
        NewLink &link = newLinks.emplace_back();
        link.laterId = second.id;
        link.earlierId = first.id;
        link.pose = result.relativePose;
        link.uncertainty = uncertaintyLink->uncertainty;
        for (float &value : link.uncertainty) value *= parameters->linkInformationScale;
    }

    bool optimize(Map &map) {
        builder.reset(map).addConstantCameras().addAllKeyFrames(true);
        if (!parameters->useAbsolutePosePrior && map.keyFrameCount() > 0) {
            builder.setKeyFrameConstant(map.keyFrames().begin()->first, true);
        }
        builder.build(slice);
        copyMapSlice(slice, map, *workingMap);
        // Only the links (odometry and the new ones) shape the result: no
        // key frame is pulled back to its odometry pose.
        for (auto &entry : workingMap->keyFrames()) entry.second.hasVioPrior = false;
        if (KeyFrame *pending = workingMap->getPendingKeyFrame()) pending->hasVioPrior = false;
        for (const NewLink &link : newLinks) writeLink(*workingMap, link);

        if (optimizer->optimize(*workingMap, &slice) == SolveStatus::SOLVE_FAILED) return false;
        OptimizedSliceUpdate update;
        update.optimizedMap = workingMap.get();
        update.map = &map;
        // Points ride with the first key frame that sees them: the pose
        // graph moves key frames as rigid bodies.
        update.moveMapPointsRigidly = true;
        applyOptimizedSlice(slice, update);
        // The write-back adds the new links to the map but gives links that
        // were there already only their new weight: they take the alignment
        // just made, as the optimisation did.
        for (const NewLink &newLink : newLinks) {
            LoopClosureLink &link = map.getLoopClosureLink(newLink.laterId, newLink.earlierId);
            link.pose = newLink.pose;
            link.uncertainty = newLink.uncertainty;
        }
        return true;
    }

    static void writeLink(Map &map, const NewLink &newLink) {
        LoopClosureLink &link = map.addLoopClosureLink(newLink.laterId, newLink.earlierId);
        link.pose = newLink.pose;
        link.uncertainty = newLink.uncertainty;
        link.weight = newLink.weight;
    }

    const odometry::Parameters &record;
    const odometry::SlamParameters *parameters;
    std::unique_ptr<MapOptimizer> optimizer;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<ICP> icp;
    std::unique_ptr<Map> workingMap;
    MapSlice slice;
    std::vector<NewLink> newLinks;
    MapSlice::Builder builder;
    std::vector<Segment> segments;
};

} // namespace

std::unique_ptr<MultiwayRegistration> MultiwayRegistration::create(const odometry::Parameters &parameters) {
    return std::make_unique<MultiwayRegistrationImpl>(parameters);
}

} // namespace slam
