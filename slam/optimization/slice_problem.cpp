/*
 * Turns a slice of the map into a nonlinear least-squares problem held by the adapter. setProblem
 * first clears what the last build left, then registers parameter blocks for the slice's entries,
 * and only then adds the terms of key frames and map points, which look up the registered entries
 * to decide whether a neighbour takes part. Blocks and residuals hold pointers into the map's own
 * poses, points and link weights, so those objects must stay where they are while the adapter uses
 * them. Terms whose weight or pixel is unusable are left out, and records keep the ids of
 * residuals that were added.
 */
#include "slam/optimization/slice_problem.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "slam/optimization/pose_residuals.hpp"

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace slam {
namespace optimization {
namespace {

using Entry = MapSlice::Entry;
using Description = ProblemAdapter::ResidualBlock;

// A depth observation on a camera whose intrinsics are variable: no residual
// kind exists for it.
constexpr int DEPTH_WITH_VARIABLE_INTRINSICS_ASSERTION = 110;
// An odometry link that is not a relative-pose link.
constexpr int ODOMETRY_LINK_TYPE_ASSERTION = 355;
// addPriors passes over this type without a word, whereas other types it does not support end the
// program.
constexpr int RESERVED_PRIOR = 2;
// Metres; the floor of an observed depth.
constexpr float MIN_OBSERVED_DEPTH = 0.001f;
// Radians; below this the ray is taken as the optical axis.
constexpr float MIN_RAY_ANGLE = 0.001f;
// The pose-graph position scale while the map is loaded and held fixed.
constexpr float FIXED_MAP_POSITION_FACTOR = 0.2f;

// Erases the range instead of calling clear(), which in some hash containers also gives up the
// bucket array; these sets are refilled at each setProblem.
template <class Set>
void emptyKeepingStorage(Set &set) {
    set.erase(set.begin(), set.end());
}

// The matrix form of the cross product: skew(v) x = v × x.
Eigen::Matrix3f skew(const Eigen::Vector3f &v) {
    Eigen::Matrix3f m;
    m << 0, -v.z(), v.y(),
        v.z(), 0, -v.x(),
        -v.y(), v.x(), 0;
    return m;
}

template <class Matrix>
bool allFinite(const Matrix &m) {
    return m.allFinite();
}

} // namespace

bool squareRootInformationFromUncertainty(const Eigen::Matrix3f &orientationCovariance,
    const Eigen::Matrix3f &positionCovariance, float positionScale, float orientationScale,
    Eigen::Matrix<float, 6, 6> &out) {
    using Matrix6f = Eigen::Matrix<float, 6, 6>;
    // Only the size of the orientation block is trusted: its Frobenius norm
    // becomes an isotropic variance.
    const float orientationNorm = orientationCovariance.norm();
    Matrix6f C = Matrix6f::Zero();
    // Dividing the covariance by the squared scale multiplies the weight by the scale: 0.04 at
    // scale 2 becomes 0.01, and the weight rises from 5 to 10. A zero scale gives infinite or NaN
    // entries, which the test below turns into a failure.
    C.topLeftCorner<3, 3>() = positionCovariance / (positionScale * positionScale);
    C.bottomRightCorner<3, 3>() =
        (orientationNorm / (orientationScale * orientationScale)) * Eigen::Matrix3f::Identity();
    if (!allFinite(C)) return false;
    // A singular C gives infinite or NaN entries here (an exactly zero
    // pivot); a nearly singular one a matrix that is not positive definite.
    const Matrix6f information = Eigen::PartialPivLU<Matrix6f>(C).inverse();
    if (!allFinite(information)) return false;
    // The factorisation reads just the lower triangle, so a slight asymmetry left by the inversion
    // does not matter.
    const Eigen::LLT<Matrix6f> cholesky(information);
    if (cholesky.info() != Eigen::Success) return false;
    out = cholesky.matrixU();
    // out has been written by now even if this returns false, so a caller may use it only after
    // true.
    return allFinite(out);
}

// Finds the rotation that takes the observed ray to (0, 0, 1), and the inverse of the floored
// depth. For the point (1, 0) the unit ray is (0.707, 0, 0.707) and the axis (0, 0.707, 0), of
// length sin 45°; turning by -45° about y brings the ray to (0, 0, 1).
void rayRotationAndInverseDepth(const Eigen::Vector2f &normalizedPoint, float depth, float minimumDepth,
    Eigen::Matrix3f &rayRotation, float &inverseDepth) {
    Eigen::Vector3f ray(normalizedPoint.x(), normalizedPoint.y(), 1.0f);
    if (ray.squaredNorm() > 0) ray.normalize();
    // e_z × ray: the axis about which the optical axis turns onto the ray.
    Eigen::Vector3f axis(-ray.y(), ray.x(), 0.0f);
    // The ray's z is positive, so its angle to the optical axis is below 90° and the arcsine of
    // the cross product's length determines it without ambiguity.
    const float angle = std::asin(axis.norm());
    rayRotation.setIdentity();
    // Near the optical axis the cross product is almost zero and its direction poorly determined,
    // so the identity is kept, at a cost of at most 0.001 rad.
    if (std::abs(angle) > MIN_RAY_ANGLE) {
        if (axis.squaredNorm() > 0) axis.normalize();
        // Turning back by the angle takes the ray onto the axis.
        const float turn = -angle;
        const float cosine = std::cos(turn);
        // Rodrigues' formula for a unit axis, which is why the axis is normalised first.
        rayRotation = cosine * Eigen::Matrix3f::Identity() + (1.0f - cosine) * axis * axis.transpose() +
                      std::sin(turn) * skew(axis);
    }
    // A depth of 2 m gives 0.5; a zero or negative depth is raised to the minimum, so 0.001 gives
    // 1000 instead of an infinite or negative value.
    inverseDepth = 1.0f / std::max(depth, minimumDepth);
}

// Completes a unit u with two unit vectors perpendicular to it and to each other. For u = (0, 0,
// 1) the x axis is crossed with it, giving first = (0, 1, 0) and second = (-1, 0, 0).
void makeTangentBasis(const Eigen::Vector3f &u, Eigen::Vector3f &first, Eigen::Vector3f &second) {
    const float ax = std::abs(u.x()), ay = std::abs(u.y()), az = std::abs(u.z());
    // The axis of the smallest component is the farthest from parallel.
    Eigen::Vector3f axis;
    // On a tie x is preferred, then y, so the result depends on u alone and is repeatable.
    if (ay >= ax && ax <= az) {
        axis = Eigen::Vector3f::UnitX();
    } else if (ay <= ax && ay <= az) {
        axis = Eigen::Vector3f::UnitY();
    } else {
        axis = Eigen::Vector3f::UnitZ();
    }
    first = u.cross(axis);
    // A zero u leaves first, and with it second, at zero.
    if (first.squaredNorm() > 0) first.normalize();
    // Needs no normalisation: u and first are perpendicular, so the product is as long as u.
    second = u.cross(first);
}

SliceProblem::SliceProblem(const odometry::SlamParameters &parameters, ProblemAdapter &adapter)
    : parameters(parameters), adapter(adapter) {}

// Rebuilds the whole problem from the map. problemSlice must be filled first because the steps
// below read it, and firstCameraId must be set before the camera blocks are added.
void SliceProblem::setProblem(Map &map, const MapSlice *slice) {
    problemSlice.initializeFrom(map, slice);
    // The old residuals go before cameraProjections is emptied, because those with variable
    // intrinsics hold pointers to the functions stored there. The records below refer to the old
    // residuals and are dropped with them.
    adapter.reset();
    emptyKeepingStorage(problemEntries);
    reprojectionRecords.clear();
    landmarkRecords.clear();
    poseGraphRecords.clear();
    cameraProjections.clear();
    emptyKeepingStorage(registeredCameras);

    // The first two cameras in id order make the stereo pair whose baseline
    // weighs the depth row of depth observations.
    firstCameraId = -1;
    stereoWeight.setZero();
    const Camera *firstCamera = nullptr;
    for (const auto &entry : map.cameras()) {
        if (!firstCamera) {
            firstCamera = &entry.second;
            firstCameraId = entry.first;
            continue;
        }
        // The second camera's placement times the inverse of the first's maps between the two
        // camera frames, and the length of its translation is the distance between their centres.
        // A noise of 0.01 and a scaled baseline of 0.5 give the diagonal 100, 100, 50.
        const double baseline = (entry.second.keyFrameToCamera * firstCamera->keyFrameToCamera.inverse()).t.norm();
        const float noise = parameters.slamVisualNoise;
        stereoWeight.diagonal() << 1.0f / noise, 1.0f / noise,
            static_cast<float>(baseline / parameters.stereoBaselineScale) / noise;
        break;
    }

    // The complete set of entries must be known before any term is added: a key frame may link to
    // one that comes later in the slice.
    addEntryBlocks(map);
    for (const Entry &entry : problemSlice.entries) {
        if (entry.kind == Entry::KEY_FRAME) addKeyFrameTerms(map, map.getKeyFrame(entry.id, true));
    }
    for (const Entry &entry : problemSlice.entries) {
        if (entry.kind == Entry::MAP_POINT) addMapPointTerms(map, map.getMapPoint(entry.id, true));
    }
    adapter.onProblemBuilt();
}

// Registers the map's own doubles as parameter blocks, without copying, and fills problemEntries,
// the set that later decides which observers and links take part.
void SliceProblem::addEntryBlocks(Map &map) {
    for (const Entry &entry : problemSlice.entries) {
        const bool constant = problemSlice.constantEntries.contains(entry);
        problemEntries.insert(entry);
        switch (entry.kind) {
        case Entry::KEY_FRAME: {
            KeyFrame &keyFrame = map.getKeyFrame(entry.id, true);
            ProblemAdapter::Pose pose;
            pose.position = keyFrame.pose.t.data();
            pose.orientation = keyFrame.pose.q.coeffs().data();
            // The anchor keeps its position; its yaw is held by the gauge
            // constraint, its tilt by the gravity prior.
            pose.constantPosition = constant || entry.id == problemSlice.anchorKeyFrameId;
            pose.constantOrientation = constant;
            adapter.addPose(pose);
            break;
        }
        case Entry::MAP_POINT: {
            ProblemAdapter::ParameterBlock block;
            block.values = map.getMapPoint(entry.id, true).position.data();
            block.constant = constant;
            adapter.addPointBlock(block);
            break;
        }
        case Entry::CAMERA: addCameraBlocks(map.getCamera(entry.id), constant); break;
        default: util::fatal("unknown slice entry kind %d", entry.kind);
        }
    }
    if (parameters.useLandmarks) {
        for (auto &entry : map.landmarks()) {
            // The landmarks of the whole map are registered, not just those seen from the slice.
            // Their points are held constant, so corner observations act on the poses and cameras
            // but leave the landmarks in place.
            for (Eigen::Vector3d &point : entry.second.points) adapter.addPointBlock({point.data(), true});
        }
    }
}

// Position, orientation and intrinsics are freed independently, each by its own parameter, and
// `constant` overrides all three.
void SliceProblem::addCameraBlocks(Camera &camera, bool constant) {
    VELMORA_ASSERT(camera.model != nullptr);
    Camera::Model &model = *camera.model;
    const bool variableIntrinsics = parameters.optimizeCameraIntrinsics && !constant && model.getIntrinsicCount() > 0;
    // The first camera's placement is always held. Moving all key frames one way and all camera
    // placements the opposite way leaves the images unchanged, and one fixed placement removes
    // that freedom. Its intrinsics may still vary.
    const bool placementMayMove = !constant && camera.id != firstCameraId;
    ProblemAdapter::PoseWithIntrinsics pose;
    pose.position = camera.keyFrameToCamera.t.data();
    pose.orientation = camera.keyFrameToCamera.q.coeffs().data();
    pose.intrinsics = variableIntrinsics ? model.getIntrinsics() : nullptr;
    pose.intrinsicCount = variableIntrinsics ? model.getIntrinsicCount() : 0;
    pose.constantPosition = !(parameters.optimizeCameraPositions && placementMayMove);
    pose.constantOrientation = !(parameters.optimizeCameraOrientations && placementMayMove);
    pose.constantIntrinsics = !variableIntrinsics;
    adapter.addPoseWithIntrinsics(pose);
    registeredCameras.insert(camera.id);
    if (!variableIntrinsics) return;

    // The residual passes candidate intrinsics; the model projects with its
    // own array, so the candidates are lent to it for the one call.
    Camera *lent = &camera;
    // Called whenever the solver evaluates a residual of this camera. It writes to the model's own
    // array and to the shared scratch vector, so calls must not overlap, and it must not be used
    // after this object or the camera is gone.
    cameraProjections[camera.id] = [this, lent](const Eigen::Vector2d &normalized, const double *intrinsics,
                                       Eigen::Vector2d &pixel, Eigen::Matrix2d *pointJacobian,
                                       double *intrinsicJacobian) {
        Camera::Model &model = *lent->model;
        const int count = model.getIntrinsicCount();
        double *own = model.getIntrinsics();
        // When the solver evaluates at the block itself, the candidates already are the model's
        // array and there is nothing to swap.
        if (intrinsics == own) return model.normalizedToPixel(normalized, pixel, pointJacobian, intrinsicJacobian);
        intrinsicsScratch.assign(own, own + count);
        std::copy(intrinsics, intrinsics + count, own);
        const bool projected = model.normalizedToPixel(normalized, pixel, pointJacobian, intrinsicJacobian);
        // Restored before the result is returned, so a failed projection also leaves the model
        // with its own values.
        std::copy(intrinsicsScratch.begin(), intrinsicsScratch.end(), own);
        return projected;
    };
}

// Covers cameras that observe something but are not in the slice: they get constant blocks on
// first use. As constant cameras they add nothing to cameraProjections, so the function addresses
// already handed to residuals stay valid.
void SliceProblem::requireCameraBlocks(Map &map, int cameraId) {
    if (registeredCameras.contains(cameraId)) return;
    addCameraBlocks(map.getCamera(cameraId), true);
}

// The return value and the projection are two answers. Only true together with a non-null
// projection leads addReprojectionResidual to the kind with variable intrinsics; true with null
// still gives the plain kind.
bool SliceProblem::variableCamera(int cameraId, const ProjectionFunction *&projection) const {
    projection = nullptr;
    if (!parameters.optimizeCameraIntrinsics || problemSlice.isConstant(Entry::CAMERA, cameraId)) return false;
    // Cameras outside the slice, or whose model has no intrinsics, have no
    // function: their residuals are the plain kind.
    const auto found = cameraProjections.find(cameraId);
    if (found != cameraProjections.end()) projection = &found->second;
    return true;
}

// Adds what hangs on one key frame: landmark corners, the odometry link to its predecessor, loop
// closures and priors. An odometry link is added from its later key frame, so it enters once.
void SliceProblem::addKeyFrameTerms(Map &map, KeyFrame &keyFrame) {
    if (parameters.useLandmarks) {
        for (const LandmarkObservation &observation : map.getLandmarkObservationsOfKeyFrame(keyFrame.id)) {
            Landmark &landmark = map.getLandmark(observation.landmarkId);
            LandmarkResidualRecord record;
            record.keyFrameId = keyFrame.id;
            record.landmarkId = landmark.id;
            record.cameraId = observation.cameraId;
            const ProjectionFunction *projection = nullptr;
            const bool variable = variableCamera(observation.cameraId, projection);
            // Corner i pairs with point i and depth i; records that do not
            // agree in length use the common part.
            std::size_t count = std::min(observation.corners.size(), landmark.points.size());
            // Four corners and four points with three depths give three residuals.
            if (observation.hasDepths) count = std::min(count, observation.depths.size());
            for (std::size_t i = 0; i < count; ++i) {
                // The -1 is a filler that is not read, since depth is used only when hasDepths is
                // passed as true.
                const float depth = observation.hasDepths ? observation.depths[i] : -1.0f;
                const ResidualBlockId residual = addReprojectionResidual(map, keyFrame, landmark.points[i].data(),
                    observation.cameraId, observation.corners[i], observation.hasDepths, depth, variable, projection);
                // A corner whose pixel cannot be normalised gives no residual, so positions in
                // this list need not match corner numbers.
                if (residual) record.residuals.push_back(residual);
            }
            // Stored even if no corner gave a residual, unlike the reprojection records, which
            // exist only for added residuals.
            landmarkRecords.push_back(std::move(record));
        }
    }

    if (!parameters.disableOdometryConstraints && keyFrame.previous) {
        const int previousId = keyFrame.previous->id;
        const KeyFrameLink *link = map.findKeyFrameLink(previousId, keyFrame.id);
        // A predecessor outside the problem has no pose block registered here, so the link to it
        // is left out.
        if (link && problemEntries.contains(Entry{Entry::KEY_FRAME, previousId})) {
            addOdometryLinkResidual(map, keyFrame, *link);
        }
    }

    for (auto &entry : map.getLoopClosureLinks(keyFrame.id)) {
        LoopClosureLink &link = entry.second;
        if (!problemEntries.contains(Entry{Entry::KEY_FRAME, link.otherKeyFrameId})) continue;
        // Passing the address of the link's weight selects the robust kind, with that weight as a
        // further variable. The returned id is not kept: poseGraphRecords lists odometry links
        // only.
        addPoseGraphResidual(keyFrame, map.getKeyFrame(link.otherKeyFrameId, true), link.pose, link.uncertainty,
            parameters.loopClosureLinkScale, &link.weight);
    }

    addPriors(map, keyFrame);
}

// Adds the terms that tie a single key frame to the world: external poses, the odometry's own
// pose, the gravity direction and, for the anchor, the gauge constraint.
void SliceProblem::addPriors(Map &map, KeyFrame &keyFrame) {
    double *position = keyFrame.pose.t.data();
    double *orientation = keyFrame.pose.q.coeffs().data();

    for (const KeyFramePrior &prior : map.getKeyFramePriors(keyFrame.id)) {
        if (prior.type == RESERVED_PRIOR) continue;
        if (prior.type != EXTERNAL_POSE_PRIOR) util::fatal("unsupported %d", prior.type);
        if (!parameters.useAbsolutePosePrior) continue;
        const odometry::ExternalPoseConstraint &payload = prior.payload;
        // The factor acts on the covariance, so the weight changes by its inverse square root: a
        // factor of 4 halves the weight. The scales passed on are therefore 1.
        const Eigen::Matrix3f A =
            payload.orientationCovariance.cast<float>() * parameters.absolutePosePriorOrientationScale;
        const Eigen::Matrix3f B = payload.positionCovariance.cast<float>() * parameters.absolutePosePriorPositionScale;
        Description::PosePrior term;
        if (!squareRootInformationFromUncertainty(A, B, 1.0f, 1.0f, term.sqrtInformation)) {
            usableWeight(false);
            // Drops just this prior; the key frame's remaining priors are still added.
            continue;
        }
        // The third residual row is the position error along the world's
        // vertical (z) axis.
        if (parameters.absolutePosePriorIgnoreAltitude) term.sqrtInformation.row(2).setZero();
        term.position = payload.position;
        // Used whatever hasOrientation says.
        term.orientation = payload.orientation;
        term.keyFramePosition = position;
        term.keyFrameOrientation = orientation;
        adapter.addPosePrior(term);
    }

    // The odometry pose serves as an absolute reference only if neither external priors nor
    // landmarks are enabled. The parameters decide this, not whether this key frame has such a
    // prior or observation.
    if (parameters.useVioAbsolutePrior && !parameters.useAbsolutePosePrior && !parameters.useLandmarks &&
        keyFrame.hasVioPrior && !parameters.disableOdometryConstraints) {
        Description::PosePrior term;
        const double positionWeight = 1.0 / double(parameters.vioAbsolutePriorPositionStd);
        const double orientationWeight = 1.0 / double(parameters.vioAbsolutePriorOrientationStd);
        term.sqrtInformation.setZero();
        // Weights are inverse standard deviations: 0.5 gives 2. A zero deviation gives infinity,
        // and the finiteness test below then leaves the term out.
        term.sqrtInformation.diagonal() << float(positionWeight), float(positionWeight), float(positionWeight),
            float(orientationWeight), float(orientationWeight), float(orientationWeight);
        term.position = keyFrame.vioPose.t;
        term.orientation = keyFrame.vioPose.q;
        term.keyFramePosition = position;
        term.keyFrameOrientation = orientation;
        if (usableWeight(allFinite(term.sqrtInformation))) adapter.addPosePrior(term);
    }

    // Zero, negative and NaN all switch the gravity term off.
    if (parameters.gravityPriorStd > 0 && !parameters.disableOdometryConstraints) {
        // Up as the odometry saw it in the key frame.
        const Eigen::Vector3f up = keyFrame.vioPose.inverseRotate(Eigen::Vector3f::UnitZ());
        Eigen::Vector3f first, second;
        // The two tangents span the plane perpendicular to up, so the term has two rows for tilt
        // and none for a turn about the vertical.
        makeTangentBasis(up, first, second);
        Description::GravityPrior term;
        term.tangentBasis.col(0) = first;
        term.tangentBasis.col(1) = second;
        term.direction = Eigen::Vector3f::UnitZ();
        term.sqrtInformation = float(1.0 / double(parameters.gravityPriorStd)) * Eigen::Matrix2f::Identity();
        term.keyFrameOrientation = orientation;
        // A deviation of 0.02 gives a weight of 50; one so small that its inverse overflows a
        // float gives infinity and is rejected here.
        if (usableWeight(allFinite(term.sqrtInformation))) adapter.addGravityPrior(term);
    }

    // Gravity leaves the heading open, so the anchor's is tied to the odometry orientation, unless
    // the map already has a fixed gauge.
    if (keyFrame.id == problemSlice.anchorKeyFrameId && !map.hasFixedGauge()) {
        Description::GaugeFixConstraint term;
        term.referenceOrientation = keyFrame.vioPose.q.cast<float>();
        term.keyFrameOrientation = orientation;
        adapter.addGaugeFixConstraint(term);
    }
}

// Adds one residual for each usable key point of this map point, over the observing key frames
// that are in the problem. A point seen by two cameras of one key frame thus gives two residuals
// and two records.
void SliceProblem::addMapPointTerms(Map &map, MapPoint &mapPoint) {
    // The map's list is scratch storage that the lookups below may reuse.
    const absl::Span<const int> observers = map.listObservingKeyFrames(mapPoint.id);
    observingKeyFrames.assign(observers.begin(), observers.end());
    for (const int keyFrameId : observingKeyFrames) {
        if (!problemEntries.contains(Entry{Entry::KEY_FRAME, keyFrameId})) continue;
        const KeyFrameObservation &observation = map.getObservation(keyFrameId, mapPoint.id);
        KeyFrame &keyFrame = map.getKeyFrame(keyFrameId, true);
        // Every key point of an observation shares its one depth.
        for (const KeyFrameObservation::KeyPoint &keyPoint : observation.keyPoints) {
            const ProjectionFunction *projection = nullptr;
            const bool variable = variableCamera(keyPoint.cameraId, projection);
            const ResidualBlockId residual = addReprojectionResidual(map, keyFrame, mapPoint.position.data(),
                keyPoint.cameraId, Eigen::Vector2f(keyPoint.x, keyPoint.y), observation.useDepth, observation.depth,
                variable, projection);
            if (residual) {
                reprojectionRecords.push_back({keyFrameId, mapPoint.id, keyPoint.cameraId, observation.useDepth, residual});
            }
        }
    }
}

// Chooses one of three residual kinds: with depth, with variable intrinsics, or plain. Returns
// null, which callers must test, when the pixel has no normalized point.
SliceProblem::ResidualBlockId SliceProblem::addReprojectionResidual(Map &map, KeyFrame &keyFrame, double *point,
    int cameraId, const Eigen::Vector2f &pixel, bool useDepth, float depth, bool variable,
    const ProjectionFunction *projection) {
    Camera &camera = map.getCamera(cameraId);
    VELMORA_ASSERT(camera.model != nullptr);
    Camera::Model &model = *camera.model;
    const bool variableIntrinsics = variable && model.getIntrinsicCount() > 0;

    Eigen::Vector2d normalized;
    if (!model.pixelToNormalized(pixel, normalized)) return nullptr;
    // Comes after the test above, so a camera outside the slice gets blocks only once one of its
    // pixels is usable.
    requireCameraBlocks(map, cameraId);

    if (useDepth) {
        // Only a camera whose intrinsics are blocks of this problem matters:
        // elsewhere the model stays as it is and the depth residual holds.
        if (variableIntrinsics && projection) util::fatal("x:%d", DEPTH_WITH_VARIABLE_INTRINSICS_ASSERTION);
        Description::ReprojectionErrorWithDepth error;
        rayRotationAndInverseDepth(normalized.cast<float>(), depth, MIN_OBSERVED_DEPTH, error.rayRotation,
            error.inverseDepth);
        error.weight = stereoWeight;
        // The placement is copied rather than referenced, so depth observations act on the key
        // frame and the point but never move the camera.
        error.keyFrameToCamera = camera.keyFrameToCamera;
        error.keyFramePosition = keyFrame.pose.t.data();
        error.keyFrameOrientation = keyFrame.pose.q.coeffs().data();
        error.point = point;
        return adapter.addReprojectionErrorWithDepth(error);
    }

    const Eigen::Matrix2f weight = model.getFocalLengthScale(pixel) / parameters.slamVisualNoise;
    if (variableIntrinsics && projection) {
        Description::ReprojectionErrorWithVariableCamera error;
        // Kept in pixels, because the projection with candidate intrinsics returns a pixel. The
        // plain kind below compares normalized coordinates, which is valid only while the
        // intrinsics stay fixed.
        error.measurement = pixel;
        error.weight = weight;
        error.intrinsicCount = model.getIntrinsicCount();
        error.projection = projection;
        error.keyFramePosition = keyFrame.pose.t.data();
        error.keyFrameOrientation = keyFrame.pose.q.coeffs().data();
        error.point = point;
        error.cameraPosition = camera.keyFrameToCamera.t.data();
        error.cameraOrientation = camera.keyFrameToCamera.q.coeffs().data();
        error.intrinsics = model.getIntrinsics();
        return adapter.addReprojectionErrorWithVariableCamera(error);
    }
    Description::ReprojectionError error;
    error.measurement = normalized.cast<float>();
    // With a focal-length scale of 500 and a noise of 2 the weight is 250, and a normalized error
    // of 0.002 becomes a residual of 0.5.
    error.weight = weight;
    error.keyFramePosition = keyFrame.pose.t.data();
    error.keyFrameOrientation = keyFrame.pose.q.coeffs().data();
    error.point = point;
    error.cameraPosition = camera.keyFrameToCamera.t.data();
    error.cameraOrientation = camera.keyFrameToCamera.q.coeffs().data();
    return adapter.addReprojectionError(error);
}

// Relies on the caller having checked that keyFrame.previous is set and in the problem. The
// predecessor is end A and keyFrame end B, the order in which the link was looked up.
void SliceProblem::addOdometryLinkResidual(Map &map, KeyFrame &keyFrame, const KeyFrameLink &link) {
    if (link.type != RELATIVE_POSE_LINK) util::fatal("x:%d", ODOMETRY_LINK_TYPE_ASSERTION);
    KeyFrame &previous = map.getKeyFrame(keyFrame.previous->id, true);
    const ResidualBlockId residual = addPoseGraphResidual(
        previous, keyFrame, link.pose, link.uncertainty, parameters.odometryLinkScale, nullptr);
    if (residual) poseGraphRecords.push_back({previous.id, keyFrame.id, residual});
}

SliceProblem::ResidualBlockId SliceProblem::addPoseGraphResidual(KeyFrame &a, KeyFrame &b,
    const util::SE3 &relativePose, const LinkUncertainty &uncertainty, float uncertaintyScale, double *weight) {
    float positionScale = parameters.poseGraphPositionScale;
    // Position weights grow in proportion to this scale, so a fixed map divides them by five: a
    // variance of 0.04 at scale 1 weighs 5, and 1 with the factor.
    if (parameters.fixedMap) positionScale *= FIXED_MAP_POSITION_FACTOR;
    // Column by column: nine orientation values, then nine position values.
    const Eigen::Matrix3f orientationUncertainty = Eigen::Map<const Eigen::Matrix3f>(uncertainty.data()) * uncertaintyScale;
    const Eigen::Matrix3f positionUncertainty = Eigen::Map<const Eigen::Matrix3f>(uncertainty.data() + 9) * uncertaintyScale;
    Eigen::Matrix<float, 6, 6> W;
    if (!squareRootInformationFromUncertainty(orientationUncertainty, positionUncertainty, positionScale,
            parameters.poseGraphOrientationScale, W)) {
        // Called only for its one-time warning; the null return tells the caller that no residual
        // exists.
        usableWeight(false);
        return nullptr;
    }
    // Both link kinds share the measured relative pose, its weight and the
    // two key frames' pose blocks.
    const auto fillLink = [&](auto &term) {
        term.relativePosition = relativePose.t;
        term.relativeOrientation = relativePose.q;
        term.sqrtInformation = W;
        term.positionA = a.pose.t.data();
        term.orientationA = a.pose.q.coeffs().data();
        term.positionB = b.pose.t.data();
        term.orientationB = b.pose.q.coeffs().data();
    };
    // A null weight means a plain link, as for odometry; loop closures pass one and take the
    // robust path below.
    if (!weight) {
        Description::PoseGraphConstraint term;
        fillLink(term);
        return adapter.addPoseGraphConstraint(term);
    }
    Description::RobustPoseGraphConstraint term;
    // A variance of 0.25 gives a weight of 2. A zero variance gives infinity and a negative one
    // NaN; either way the link is left out.
    term.switchPriorWeight = float(1.0 / double(std::sqrt(parameters.robustWeightPriorVariance)));
    if (!usableWeight(std::isfinite(term.switchPriorWeight))) return nullptr;
    fillLink(term);
    term.switchWeight = weight;
    return adapter.addRobustPoseGraphConstraint(term);
}

// Hands its argument back so that it can wrap a condition. setProblem does not reset the flag, so
// the warning appears once in the life of this object, not once per problem.
bool SliceProblem::usableWeight(bool usable) {
    if (!usable && !warnedUnusableWeight) {
        warnedUnusableWeight = true;
        util::logWarn("a link or prior whose uncertainty gives no usable weight (singular, not positive "
                      "definite or not finite) is left out of the SLAM optimisation; later ones are left out "
                      "without this warning");
    }
    return usable;
}

} // namespace optimization
} // namespace slam
