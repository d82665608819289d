/*
 * Measures the relative pose of two key frames by aligning their point clouds with ICP. The public
 * operations follow one pattern: build cloud A and cloud B in map coordinates from one or several
 * key frames, let alignAndValidate find the correction bToA that moves B onto A, and turn it into
 * a relative pose as inverse(A) * bToA * B. Key-frame clouds pass through toDataPoints, which
 * drops unusable points and supplies normals where the settings need them, and may be cached in
 * that form. The operations share one ICP chain, whose error minimizer is switched per alignment
 * and whose matcher is reused for the overlap check, so calls on one object must not overlap in
 * time.
 */
#include "slam/pipeline/icp.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/registration/data_point_filters.hpp"
#include "slam/registration/error_minimizers.hpp"
#include "slam/registration/icp_chain.hpp"
#include "slam/registration/outlier_filters.hpp"
#include "slam/registration/transformation_checkers.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace slam {

ICP::~ICP() = default;

namespace {

using registration::DataPoints;

// Voxel sizes below this turn octree thinning off altogether: with icpVoxelSize 0.0005 no filter
// is created and octreePrefilter leaves clouds as they are.
constexpr double kMinOctreeNodeSize = 0.001;

const char *const kPointToPlaneNeedsNormals = "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled";
const char *const kAngleNeedsNormals = "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled";

// Within 1e-12 of the identity, entry by entry (the diagonal relative to
// its size): such a pose is not applied at all.
bool isIdentity(const util::SE3 &pose) {
    const Eigen::Matrix4d m = pose.toMatrix();
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const double e = m(r, c);
            if (r == c) {
                // Written as a negated "within tolerance" so that a NaN entry, for which every
                // comparison is false, counts as not identity. A diagonal of 1 + 5e-13 still
                // passes, 1 + 5e-12 does not.
                if (!(std::abs(e - 1.0) <= 1e-12 * std::min(std::abs(e), 1.0))) return false;
            } else if (!(std::abs(e) <= 1e-12)) {
                return false;
            }
        }
    }
    return true;
}

class ICPImpl : public ICP {
public:
    // Keeps a pointer to the SLAM settings, not a copy, so the parameters must outlive this
    // object. The filters, matcher and checkers take their values here once, while the methods
    // read thresholds from the settings at each call.
    ICPImpl(const odometry::Parameters &parameters, MapSearch *mapSearch)
        : parameters(&parameters.slam), mapSearch(mapSearch) {
        const odometry::SlamParameters &p = parameters.slam;
        if (static_cast<double>(p.icpVoxelSize) >= kMinOctreeNodeSize) {
            octreeFilter = registration::createOctreeGridFilter(p.icpVoxelSize);
        }
        if (p.icpSpectralDecomposition) spectralFilter = registration::createSpectralDecompositionFilter();
        chain.matcher = std::make_unique<registration::KDTreeMatcher>(p.icpMaxDistance);
        chain.outlierFilters.push_back(registration::createTrimmedDistOutlierFilter(p.icpTrimRatio));
        // This filter and the point-to-plane minimizer are what makes normals necessary;
        // needsNormals repeats the same two conditions and has to change along with them.
        if (p.icpMaxCorrespondenceAngle > 0) {
            chain.outlierFilters.push_back(registration::createSurfaceNormalOutlierFilter(p.icpMaxCorrespondenceAngle));
        }
        // The 4 DoF minimizer exists for point-to-plane alone. With point-to-point it stays null,
        // and alignAndValidate falls back to 6 DoF rather than select it.
        if (p.icpPointToPlane) {
            minimizer4Dof = registration::createPointToPlaneWithCovErrorMinimizer(true);
            minimizer6Dof = registration::createPointToPlaneWithCovErrorMinimizer(false);
        } else {
            minimizer6Dof = registration::createPointToPointWithCovErrorMinimizer();
        }
        chain.transformationCheckers.push_back(registration::createCounterTransformationChecker(p.icpMaxIterations));
        chain.transformationCheckers.push_back(
            registration::createDifferentialTransformationChecker(p.icpMinDiffRotation, p.icpMinDiffTranslation));
        chain.transformationCheckers.push_back(
            registration::createBoundTransformationChecker(p.icpMaxRotation, p.icpMaxTranslation));
        if (p.icpDumpStats) chain.inspector = std::make_unique<registration::PerformanceInspector>();
        // Created under the same setting that toDataPoints tests before using them; otherwise the
        // three pointers stay null.
        if (p.icpComputeNormals) {
            surfaceNormalFilter = registration::createSurfaceNormalFilter(p.icpNormalsKnn, p.icpNormalsMaxDistance);
            observationDirectionFilter = registration::createObservationDirectionFilter();
            orientNormalsFilter = registration::createOrientNormalsFilter();
        }
    }

    // Aligns the two key frames' own clouds, with no neighbours added, since there is no map here
    // to supply the links. The uncertainty is handed through unchanged from the caller, and
    // relativePose is written on success alone.
    Result compute(const KeyFrame &keyFrameA, const KeyFrame &keyFrameB, const LinkUncertainty &uncertainty,
        float minOverlap, float minEigenRatio, bool fourDof) override {
        const DataPoints cloudA = trailCloudWithoutMap(keyFrameA, keyFrameA.pose);
        const DataPoints cloudB = trailCloudWithoutMap(keyFrameB, keyFrameB.pose);
        Result result;
        result.priorRelativePose = keyFrameA.pose.inverse() * keyFrameB.pose;
        result.uncertainty = uncertainty;
        util::SE3 bToA;
        result.success = alignAndValidate(cloudA, cloudB, minOverlap, minEigenRatio, fourDof, "compute", bToA);
        // Both clouds were aligned in map coordinates, so the correction sits between the two
        // poses. With A at x = 10, B at x = 11 and a correction of 0.2 (no rotation), the result
        // is -10 + 0.2 + 11 = 1.2, against a prior of 1.0.
        if (result.success) result.relativePose = (keyFrameA.pose.inverse() * bToA * keyFrameB.pose).normalized();
        return result;
    }

    // Refines the odometry step from A to B. A is widened with the key frames before it to give B
    // more surface to match, while B stays a single cloud.
    Result refineVioTransform(const Map &map, const KeyFrame &keyFrameA, const KeyFrame &keyFrameB) override {
        Result result;
        result.priorRelativePose = keyFrameA.pose.inverse() * keyFrameB.pose;
        const KeyFrameLink *link = map.findKeyFrameLink(keyFrameA.id, keyFrameB.id);
        // The uncertainty comes from the link, so without one no alignment is tried and the result
        // carries just the prior pose.
        if (!link) return result;
        result.uncertainty = link->uncertainty;
        const DataPoints cloudA = trailCloud(keyFrameA, keyFrameA.pose, parameters->icpVioKeyFrames, map);
        const DataPoints cloudB = keyFrameCloud(keyFrameB, keyFrameB.pose);
        util::SE3 bToA;
        result.success = alignAndValidate(cloudA, cloudB, parameters->icpVioMinOverlap,
            parameters->icpVioMinEigenRatio, parameters->icpVioFourDof, "refineVioTransform", bToA);
        if (result.success) result.relativePose = (keyFrameA.pose.inverse() * bToA * keyFrameB.pose).normalized();
        return result;
    }

    // Checks a proposed loop closure by aligning B, placed at the proposed pose, with the
    // surroundings of A. A takes key frames from both sides, B just those before it.
    Result refineLoopClosureTransform(const Map &map, const KeyFrame &keyFrameA, const KeyFrame &keyFrameB,
        const util::SE3 &proposedPoseB) override {
        const int count = parameters->icpLoopClosureKeyFrames;
        const DataPoints cloudA = neighbourhoodCloud(keyFrameA, keyFrameA.pose, map, count);
        const DataPoints cloudB = trailCloud(keyFrameB, proposedPoseB, count, map);
        Result result;
        // The prior uses B's present pose, whereas the alignment starts from the proposal. With A
        // at x = 0, B at 3, a proposal of 1 and a correction of 0.1 (no rotation), the prior is 3
        // and the refined relative pose 1.1.
        result.priorRelativePose = keyFrameA.pose.inverse() * keyFrameB.pose;
        util::SE3 bToA;
        result.success = alignAndValidate(cloudA, cloudB, parameters->icpLoopClosureMinOverlap,
            parameters->icpLoopClosureMinEigenRatio, false, "refineLoopClosureTransform", bToA);
        if (result.success) result.relativePose = (keyFrameA.pose.inverse() * bToA * proposedPoseB).normalized();
        return result;
    }

    // Looks for a key frame near B outside its recent trail and aligns B's trail with that key
    // frame's surroundings. The chosen key frame is returned through `candidate` even when the
    // alignment then fails, so callers have to check the result's success.
    Result proximityDetection(const Map &map, const KeyFrame *&candidate, const KeyFrame &keyFrameB) override {
        Result result;
        // Measured in key-frame time since the last success. With an interval of 5 and a success
        // at 20, a key frame at 23 is skipped and one at 25 is tried. This return leaves
        // `candidate` as the caller passed it.
        if (static_cast<double>(parameters->icpProximityInterval) > keyFrameB.time - lastProximityTime) return result;
        // Everything but B's own recent trail: aligning with that would
        // only repeat the odometry links.
        std::set<int> remaining;
        for (const auto &entry : map.keyFrames()) remaining.insert(entry.first);
        int excluded = 0;
        // icpProximityMaxCandidates limits how many predecessors are excluded, not how many key
        // frames are searched. With a value of 3 and an unbroken trail 7, 8, 9 before key frame
        // 10, those three are removed and 6 remains eligible.
        for (const KeyFrame *earlier = keyFrameB.previous;
             earlier && excluded < parameters->icpProximityMaxCandidates; earlier = earlier->previous, ++excluded) {
            remaining.erase(earlier->id);
        }
        candidateIds.assign(remaining.begin(), remaining.end());
        VELMORA_ASSERT(mapSearch);
        candidate = mapSearch->findNearestKeyFrame(map, candidateIds, keyFrameB, parameters->icpProximityRadius);
        if (!candidate) return result;

        const int count = parameters->icpProximityKeyFrames;
        const DataPoints cloudA = neighbourhoodCloud(*candidate, candidate->pose, map, count);
        const DataPoints cloudB = trailCloud(keyFrameB, keyFrameB.pose, count, map);
        result.priorRelativePose = candidate->pose.inverse() * keyFrameB.pose;
        util::SE3 bToA;
        result.success = alignAndValidate(cloudA, cloudB, parameters->icpProximityMinOverlap,
            parameters->icpProximityMinEigenRatio, false, "proximityDetection", bToA);
        if (result.success) {
            result.relativePose = (candidate->pose.inverse() * bToA * keyFrameB.pose).normalized();
            // Moved on success alone, so a failed attempt does not start a new waiting interval
            // and the next key frame may try again.
            lastProximityTime = keyFrameB.time;
        }
        return result;
    }

    // Returns the key frame's cloud moved by `pose`, as a copy the caller may change. It is empty
    // when the key frame has no cloud, when needed normals are missing, or when the transformation
    // fails; appending an empty cloud adds no points.
    DataPoints keyFrameCloud(const KeyFrame &keyFrame, const util::SE3 &pose) override {
        if (!keyFrame.pointCloud) return DataPoints();
        DataPoints cloud;
        if (parameters->icpCachePointClouds) {
            const auto found = cache.find(keyFrame.id);
            if (found != cache.end()) {
                // Entries are stored in the key frame's own coordinates, before any pose is
                // applied, so they stay valid when the map moves the key frame.
                cloud = found->second;
            } else {
                bool converted = false;
                cloud = toDataPoints(*keyFrame.pointCloud, converted);
                if (converted) {
                    // A refused conversion is not stored, as an empty entry would pass for the key
                    // frame's real cloud later.
                    cache.emplace(keyFrame.id, cloud);
                    const unsigned maxKeyFrames = parameters->maxKeyFrames;
                    // The map is ordered by id, so begin() is the lowest id. With a limit of 3 and
                    // 4, 5, 6 cached, adding 7 drops 4. Adding 2 would drop 2 itself, which does
                    // no harm because `cloud` is a separate copy. A limit of 0 means unbounded.
                    if (maxKeyFrames != 0 && cache.size() > maxKeyFrames) cache.erase(cache.begin());
                }
            }
        } else {
            bool converted = false;
            cloud = toDataPoints(*keyFrame.pointCloud, converted);
        }
        if (isIdentity(pose)) return cloud;
        if (!applyTransformation(cloud, pose)) return DataPoints();
        return cloud;
    }

    // Merges the key frame with those before it in the key frame's own coordinates and moves the
    // whole to `pose` at the end, so a proposed pose carries the trail along rigidly. `count`
    // includes the key frame itself: 3 means two earlier ones, and 0 or 1 means its cloud alone.
    DataPoints trailCloud(const KeyFrame &keyFrame, const util::SE3 &pose, int count, const Map &map) override {
        DataPoints cloud = keyFrameCloud(keyFrame, util::SE3());
        if (count > 1) {
            appendEarlier(cloud, keyFrame, count - 1, map);
            // The merged clouds were thinned one by one at most, and where they overlap the
            // density adds up again, so the sum is thinned once more.
            octreePrefilter(cloud);
        }
        applyTransformation(cloud, pose);
        return cloud;
    }

    DataPoints neighbourhoodCloud(const KeyFrame &keyFrame, const util::SE3 &pose, const Map &map,
        int count) override {
        DataPoints cloud = keyFrameCloud(keyFrame, util::SE3());
        if (count > 1) {
            // Taken on each side in addition to the key frame itself: a count of 4 gives up to 2
            // earlier and 2 later ones, five clouds in all.
            const int half = (count + 1) / 2;
            appendEarlier(cloud, keyFrame, half, map);
            // Later key frame into this one: the product of inverted links.
            util::SE3 laterToKeyFrame;
            for (const KeyFrame *later :
                mapSearch->findNextKeyFrames(map, keyFrame, static_cast<std::size_t>(half))) {
                // Each later pose builds on the one before it, so a missing predecessor or link
                // ends the walk: nothing beyond the gap can be placed. This relies on the search
                // returning consecutive key frames, nearest first.
                if (!later->previous) break;
                const KeyFrameLink *link = map.findKeyFrameLink(later->previous->id, later->id);
                if (!link) break;
                laterToKeyFrame = laterToKeyFrame * link->getPose().inverse();
                cloud.append(keyFrameCloud(*later, laterToKeyFrame));
            }
            octreePrefilter(cloud);
        }
        applyTransformation(cloud, pose);
        return cloud;
    }

    // Runs ICP and accepts the outcome if enough points overlap and the translation is constrained
    // in all directions. bToA is written before those last two checks, so after a false return it
    // may hold a rejected transform and must not be used.
    bool alignAndValidate(const DataPoints &cloudA, const DataPoints &cloudB, float minOverlap, float minEigenRatio,
        bool fourDof, const std::string &operationName, util::SE3 &bToA) override {
        // The chain is shared, so the minimizer is set anew for each alignment; otherwise the
        // previous call's choice would remain in force.
        if (fourDof && parameters->icpPointToPlane) {
            chain.errorMinimizer = minimizer4Dof;
        } else {
            if (fourDof) util::logWarn("4 DoF is not available for point to point point ICP, using 6DoF.");
            chain.errorMinimizer = minimizer6Dof;
        }
        // Checked ahead of the normals, so a cloud left empty by a failed conversion ends here
        // whenever icpMinPoints is above zero.
        if (cloudA.size() < static_cast<Eigen::Index>(parameters->icpMinPoints) ||
            cloudB.size() < static_cast<Eigen::Index>(parameters->icpMinPoints)) {
            return false;
        }
        if (!normalsPresentWhereNeeded(cloudA) || !normalsPresentWhereNeeded(cloudB)) return false;
        try {
            // B is the moving cloud and A the fixed one; swapping the arguments would yield the
            // inverse correction.
            const Eigen::Matrix4f transform = chain.align(cloudB, cloudA);
            bToA = util::SE3::fromMatrix(transform.cast<double>());
        } catch (const registration::ConvergenceError &) {
            // A failure to converge is reported through the return value alone, while an invalid
            // transformation is also logged.
            return false;
        } catch (const registration::TransformationError &error) {
            util::logWarn("ICP %s failed. PM::ICP invalid transformation: %s", operationName.c_str(), error.what());
            return false;
        }
        // A ratio equal to the minimum passes.
        if (minOverlap > overlapRatio(cloudA, cloudB, bToA)) return false;

        // Comes from the minimizer that the alignment just used, so it has to be read before
        // another alignment runs. The overlap check above uses the matcher and the filters, not
        // the minimizer.
        const Eigen::Matrix3d translationCovariance = chain.errorMinimizer->getCovariance().bottomRightCorner<3, 3>();
        const Eigen::EigenSolver<Eigen::Matrix3d> solver(translationCovariance, false);
        const Eigen::Vector3d values = solver.eigenvalues().real();
        // Compares the best and the worst constrained direction. Eigenvalues 0.01, 0.02 and 0.04
        // give 0.25, while 0.001, 0.001 and 0.1, as when sliding along a corridor is hardly
        // restrained, give 0.01 and fail a minimum of 0.1.
        double ratio = values.minCoeff() / values.maxCoeff();
        // 0 / 0 (no spread at all) or a non-finite covariance tells nothing
        // about the conditioning: refused like a degenerate scene.
        if (!std::isfinite(ratio)) ratio = 0;
        // With a minimum of 0, a ratio of 0 still passes, including the one set for a non-finite
        // quotient.
        return !(static_cast<double>(minEigenRatio) > ratio);
    }

    // Moves the cloud in place. A pose that is not rigid enough after the cast to float is
    // corrected first. On a false return the cloud is unchanged, because the assignment happens
    // after the computation has succeeded.
    bool applyTransformation(DataPoints &cloud, const util::SE3 &pose) override {
        Eigen::Matrix4f transform = pose.toMatrix().cast<float>();
        if (!chain.transformation.checkParameters(transform)) {
            util::logWarn("ICP::applyTransformation(): transformation is not a valid rigid transformation! "
                          "Projecting onto an orthogonal basis.");
            transform = chain.transformation.correctParameters(transform);
        }
        try {
            cloud = chain.transformation.compute(cloud, transform);
        } catch (const registration::TransformationError &error) {
            util::logWarn("ICP::applyTransformation() failed! Invalid transformation: %s", error.what());
            return false;
        }
        return true;
    }

private:
    // The trail of a count of 0 or 1 reads no map.
    DataPoints trailCloudWithoutMap(const KeyFrame &keyFrame, const util::SE3 &pose) {
        DataPoints cloud = keyFrameCloud(keyFrame, util::SE3());
        applyTransformation(cloud, pose);
        return cloud;
    }

    // Appends the clouds of up to `wanted` key frames before the key frame,
    // each carried into its coordinates by the chain of links.
    void appendEarlier(DataPoints &cloud, const KeyFrame &keyFrame, int wanted, const Map &map) {
        util::SE3 earlierToKeyFrame;
        const KeyFrame *next = &keyFrame;
        int taken = 0;
        // Key frames without a cloud count towards `wanted` too, so fewer clouds than that may be
        // added.
        for (const KeyFrame *earlier = keyFrame.previous; earlier && taken < wanted; earlier = earlier->previous) {
            const KeyFrameLink *link = map.findKeyFrameLink(earlier->id, next->id);
            // Without this link the poses of all earlier key frames are unknown relative to the
            // start, so the walk ends.
            if (!link) break;
            // A link's pose carries the earlier key frame's coordinates into the later one's, and
            // the new factor goes on the right because it is applied first. Two links that each
            // shift by -1 along x, without rotation, place the second key frame at -2.
            earlierToKeyFrame = earlierToKeyFrame * link->getPose();
            cloud.append(keyFrameCloud(*earlier, earlierToKeyFrame));
            next = earlier;
            ++taken;
        }
    }

    bool needsNormals() const { return parameters->icpPointToPlane || parameters->icpMaxCorrespondenceAngle > 0; }

    // A cloud assembled by the caller without normals cannot be aligned
    // when the minimiser or the angle filter reads them.
    bool normalsPresentWhereNeeded(const DataPoints &cloud) {
        // An empty cloud passes, as it has no points that could lack normals.
        if (!needsNormals() || cloud.hasNormals || cloud.empty()) return true;
        warnMissingNormals();
        return false;
    }

    void warnMissingNormals() {
        // Conversion is tried again for each use of such a cloud, so without this flag the warning
        // would repeat for every key frame.
        if (missingNormalsWarned) return;
        missingNormalsWarned = true;
        util::logWarn("%s", parameters->icpPointToPlane ? kPointToPlaneNeedsNormals : kAngleNeedsNormals);
    }

    void octreePrefilter(DataPoints &cloud) const {
        if (static_cast<double>(parameters->icpVoxelSize) < kMinOctreeNodeSize || cloud.empty()) return;
        if (octreeFilter) octreeFilter->inPlaceFilter(cloud);
    }

    // Key-frame cloud into registration form. `converted` is false (and the
    // result empty) when the cloud lacks the normals the settings need.
    DataPoints toDataPoints(const util::PointCloud &input, bool &converted) {
        converted = false;
        const std::size_t n = input.positions.size();
        // Normals are all or nothing in a cloud (see util::PointCloud).
        VELMORA_ASSERT(input.normals.empty() || input.normals.size() == n);
        const bool inputNormals = !input.normals.empty();
        const odometry::SlamParameters &p = *parameters;
        // None of the three sources of normals is available although the alignment reads them. The
        // caller sees `converted` false and does not cache the empty cloud.
        if (!p.icpComputeNormals && !p.icpSpectralDecomposition && !inputNormals && needsNormals()) {
            warnMissingNormals();
            return DataPoints();
        }
        // A point without a finite position (a bad depth reading) has no
        // place in the octree or the k-d tree; it is left out with its normal.
        std::vector<std::size_t> kept;
        // Original indices are kept so that the normals copied further down still belong to their
        // points after some have been dropped.
        kept.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (input.positions[i].allFinite()) kept.push_back(i);
        }
        DataPoints cloud = DataPoints::withSize(static_cast<Eigen::Index>(kept.size()), false);
        for (std::size_t k = 0; k < kept.size(); ++k) {
            cloud.features.col(static_cast<Eigen::Index>(k)).head<3>() = input.positions[kept[k]];
        }
        // Takes precedence over the other branches: normals in the input are not copied here, even
        // if present.
        if (p.icpSpectralDecomposition) {
            spectralFilter->inPlaceFilter(cloud);
        } else if (!needsNormals()) {
            octreePrefilter(cloud);
        } else if (p.icpComputeNormals && !inputNormals) {
            // The order matters: thinning first leaves fewer points to estimate normals for, the
            // observation directions have to exist before the normals are oriented by them, and
            // points whose normal could not be found are removed last.
            octreePrefilter(cloud);
            observationDirectionFilter->inPlaceFilter(cloud);
            surfaceNormalFilter->inPlaceFilter(cloud);
            orientNormalsFilter->inPlaceFilter(cloud);
            registration::removePointsWithoutNormals(cloud);
        } else {
            // Reached just when the input has normals, since the other cases returned or branched
            // off above. They are used even if icpComputeNormals is set.
            cloud.hasNormals = true;
            cloud.normals.resize(3, static_cast<Eigen::Index>(kept.size()));
            for (std::size_t k = 0; k < kept.size(); ++k) {
                cloud.normals.col(static_cast<Eigen::Index>(k)) = input.normals[kept[k]];
            }
            // Runs after the normals are attached, so that points and normals are thinned
            // together.
            octreePrefilter(cloud);
        }
        converted = true;
        return cloud;
    }

    // Share of the smaller cloud's points that keep a non-zero weight when
    // matched against the other cloud under bToA (A on ties).
    double overlapRatio(const DataPoints &cloudA, const DataPoints &cloudB, const util::SE3 &bToA) {
        if (cloudA.empty() || cloudB.empty()) return 0;
        DataPoints movedB = cloudB;
        if (!applyTransformation(movedB, bToA)) return 0;
        // Reading from the smaller cloud keeps a small scan inside a large one from scoring low.
        // If 450 of its 1000 points keep a weight, the ratio is 0.45, however large the other
        // cloud is.
        const bool readFromB = movedB.size() < cloudA.size();
        const DataPoints &reading = readFromB ? movedB : cloudA;
        const DataPoints &reference = readFromB ? cloudA : movedB;
        // Replaces the index held by the shared matcher, so matches from the preceding alignment
        // cannot be continued after this.
        chain.matcher->init(reference);
        const registration::Matches matches = chain.matcher->findClosests(reading);
        // Applies the chain's own outlier filters, so a point counts as overlapping by the same
        // rules the alignment used, trimming and angle limit included.
        const registration::Weights weights =
            registration::computeWeights(chain.outlierFilters, reading, reference, matches);
        const auto kept = std::count_if(weights.begin(), weights.end(), [](float w) { return w != 0; });
        return static_cast<double>(kept) / static_cast<double>(reading.size());
    }

    const odometry::SlamParameters *parameters;
    MapSearch *mapSearch;
    registration::IcpChain chain;
    // Converted clouds by key-frame id, in key-frame coordinates. Eviction depends on the ordering
    // by id, so an unordered container would not do.
    std::map<int, DataPoints> cache;
    std::shared_ptr<const registration::DataPointsFilter> octreeFilter;
    std::shared_ptr<const registration::DataPointsFilter> spectralFilter;
    // Null unless icpPointToPlane is set.
    std::shared_ptr<registration::ErrorMinimizer> minimizer4Dof;
    std::shared_ptr<registration::ErrorMinimizer> minimizer6Dof;
    std::shared_ptr<const registration::DataPointsFilter> surfaceNormalFilter;
    std::shared_ptr<const registration::DataPointsFilter> observationDirectionFilter;
    std::shared_ptr<const registration::DataPointsFilter> orientNormalsFilter;
    bool missingNormalsWarned = false;
    // Key-frame time (seconds) of the last successful proximity detection.
    double lastProximityTime = 0.0;
    // Scratch of proximityDetection.
    std::vector<int> candidateIds;
};

} // namespace

// Neither argument is copied or owned: the parameters and the map search have to outlive the
// returned object.
std::unique_ptr<ICP> ICP::create(const odometry::Parameters &parameters, MapSearch *mapSearch) {
    return std::make_unique<ICPImpl>(parameters, mapSearch);
}

} // namespace slam
