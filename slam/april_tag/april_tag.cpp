/*
 * Finds AprilTag markers in the images of a frame set and turns them into camera poses relative to
 * the tag and, where landmarks are in use, into landmark observations on the map's pending key
 * frame. Setup fixes one tag family and the known tags, either from a marker file or from the
 * first tag seen. A detection then passes through three stages: a pose estimate from the library,
 * a small optimization against the tag's known corners in a scratch map, and a re-projection test
 * that decides whether it reaches the map. Corner depths are added on the way when a second camera
 * or a depth frame can supply them. The working containers are members reused between calls, so
 * the helpers rely on detect having filled the tracking frames first.
 */
#include "slam/april_tag/april_tag.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "slam/features/frame_image.hpp"
#include "slam/features/triangulator.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/image.hpp"

#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>

#include <Eigen/Geometry>
#include <opencv2/core/mat.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

namespace slam {

AprilTag::~AprilTag() = default;

namespace {

// Number of wrong bits the decoder may repair. The decoder table grows quickly with it: a 36-bit
// code has 1 + 36 + 630 = 667 patterns within two flipped bits, which is why adding a large family
// can run out of memory.
constexpr int MAX_CORRECTED_BITS = 2;

// The detector places pixel centres at half-integer coordinates (a pixel
// covers [i, i + 1)); the camera models, at integers.
constexpr double DETECTOR_PIXEL_OFFSET = 0.5;

// Ties a family's name to its matching pair of library functions; a family must be released by the
// destroy function of the same entry that created it.
struct Family {
    const char *name;
    apriltag_family_t *(*create)();
    void (*destroy)(apriltag_family_t *);
};

// The families the detector is built for, by name.
constexpr Family FAMILIES[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

// The match is exact and case-sensitive. The result points into the constant table, so it stays
// valid for the whole run; nullptr means the name is unknown.
const Family *findFamily(const std::string &name) {
    for (const Family &family : FAMILIES) {
        if (name == family.name) return &family;
    }
    return nullptr;
}

// The format must take exactly one floating-point value. Results longer than 63 characters are
// cut, not overrun.
std::string formatted(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// Without a marker file the first tag seen becomes the world's origin, its
// face upright: world x along the tag's x, world z along the tag's -y (up
// the face), world y into the tag.
util::SE3 firstTagToWorld() {
    Eigen::Matrix3d rotation;
    // Row by row: the tag's y axis (0, 1, 0) becomes (0, 0, -1) and its z axis becomes (0, 1, 0).
    // For a 0.2 wide tag, corner 0 at (-0.1, 0.1, 0) thus lands at (-0.1, 0, -0.1) in the world.
    rotation << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    return util::SE3(Eigen::Vector3d::Zero(), Eigen::Quaterniond(rotation));
}

// Pinhole intrinsics for the library's pose estimate.
struct Intrinsics {
    double fx = 0.0;
    double fy = 0.0;
    // The principal point is kept in the camera models' pixel convention; the half-pixel shift is
    // added where the library is called.
    double cx = 0.0;
    double cy = 0.0;
};

using Detections = std::map<int, TagDetection>;

class AprilTagImpl final : public AprilTag {
public:
    // With tags disabled the constructor stops early and leaves the detector null, so detect must
    // not be called on such an object. Both parameter objects are held by reference and must
    // outlive this one.
    AprilTagImpl(const odometry::Parameters &parameters, DebugPublisher *publisher)
        : parameters(parameters), slam(parameters.slam), useStereo(parameters.tracker.useStereo),
          optimizer(MapOptimizer::create(parameters, MapOptimizer::PARAMETER_BACKEND)), publisher(publisher) {
        if (!slam.aprilTagEnabled) return;
        scratch = Map::create();
        // This may throw on bad settings. It runs before the library objects are created, so
        // nothing has to be released by hand in that case.
        AprilTagSetup setup = readAprilTagSetup(slam);
        familyName = setup.family;
        // Of equal ids the first one wins (the reader refuses repeats anyway).
        for (TagDefinition &definition : setup.definitions) definitions.emplace(definition.id, std::move(definition));

        // Cannot be null here, since readAprilTagSetup has already refused names that findFamily
        // does not know.
        family = findFamily(familyName);
        VELMORA_ASSERT(family != nullptr);
        tagFamily = family->create();
        detector = apriltag_detector_create();
        // The library reports an allocation failure of the decoder table only
        // through errno, leaving the family without a decoder.
        errno = 0;
        apriltag_detector_add_family_bits(detector, tagFamily, MAX_CORRECTED_BITS);
        if (!tagFamily->impl || errno == ENOMEM) {
            // A constructor that throws does not get its destructor run, so the raw library
            // objects must be released here first.
            releaseDetector();
            throw std::runtime_error("April tag: Unable to add family to detector due to insufficient memory to "
                                     "allocate the tag-family decoder with the default maximum hamming value of 2. "
                                     "Try choosing an alternative tag family.");
        }
        // The library's version here reports no failure to start its worker
        // threads; with one thread it starts none.
        detector->nthreads = 1;
        detector->refine_edges = true;
        detector->debug = false;
    }

    ~AprilTagImpl() override { releaseDetector(); }

    // The object owns raw library pointers; a copy would release them a second time.
    AprilTagImpl(const AprilTagImpl &) = delete;
    AprilTagImpl &operator=(const AprilTagImpl &) = delete;

    // Needs tags enabled and a pending key frame in the map. The three detection paths all leave
    // their result in merged, one entry per tag id, so that refinement and landmark recording need
    // not know where a detection or its depths came from.
    void detect(const tracker::FrameSet &frameSet, Map &map) override {
        VELMORA_ASSERT(detector != nullptr);
        merged.clear();
        // Must come before the detection helpers, which index this list by camera number.
        frameSet.getTrackingFrames(trackingFrames);
        const tracker::Image *primary = frameSet.images[0].get();
        const tracker::Image *secondary = frameSet.images[1].get();
        // Camera 0 alone serves when stereo is off, when there is no second image, or when the
        // second image has a bitmap but the first has none to pair with it. A second image without
        // a bitmap beside an existing first one leads to the depth path below.
        if (!useStereo || !secondary || (secondary->hasBitmap() && !(primary && primary->hasBitmap()))) {
            detectInImage(frameSet, map, 0, merged);
        } else if (!primary || (primary->hasBitmap() && secondary->hasBitmap())) {
            detectWithTwoCameras(frameSet, map);
        } else {
            detectWithDepthFrame(frameSet, map);
        }

        const KeyFrame *keyFrame = map.getPendingKeyFrame();
        VELMORA_ASSERT(keyFrame != nullptr);
        for (auto &[id, detection] : merged) {
            // The lookup cannot miss: detectInImage drops tags without a definition before they
            // reach merged.
            const TagDefinition &definition = definitions.at(id);
            // The result is not needed here. If the solve fails, the pose keeps the library's
            // estimate, and the test below judges that one instead.
            refineTagPose(*optimizer, *scratch, map, *keyFrame, definition, detection);
            // aprilTagCornerStd is the re-projection tolerance (normalised
            // image coordinates).
            detection.accepted = tagReprojectionAccepted(
                detection, definition, map.getCamera(detection.camera), slam.aprilTagCornerStd);
        }
        if (!slam.useLandmarks) return;
        for (const auto &[id, detection] : merged) {
            if (!detection.accepted) continue;
            const TagDefinition &definition = definitions.at(id);
            // A landmark's pose and corners are written once, when its tag is first accepted;
            // later key frames just add observations to it. The corners are stored in world
            // coordinates, in tagCorner order, matching the order of the observed corners.
            if (!map.hasLandmark(id)) {
                Landmark &landmark = map.addLandmark(id);
                landmark.pose = definition.tagToWorld;
                landmark.points.clear();
                for (int i = 0; i < 4; ++i) {
                    landmark.points.push_back(definition.tagToWorld.transformPoint(tagCorner(definition.size, i)));
                }
            }
            LandmarkObservation &observation = map.addLandmarkObservation(keyFrame->id, id);
            observation.pose = detection.pose;
            observation.cameraId = detection.camera;
            // Without valid depths the depth list stays empty, so this flag has to be checked
            // before indexing it.
            observation.hasDepths = detection.depthsValid;
            observation.corners.assign(detection.corners.begin(), detection.corners.end());
            observation.depths.clear();
            if (detection.depthsValid) observation.depths.assign(detection.depths.begin(), detection.depths.end());
        }
    }

private:
    // The detector goes first because it still refers to the family. Clearing both pointers makes
    // a repeated call harmless.
    void releaseDetector() {
        if (detector) apriltag_detector_destroy(detector);
        if (tagFamily) family->destroy(tagFamily);
        detector = nullptr;
        tagFamily = nullptr;
    }

    // The tags of camera `k`'s image that have (or now get) a definition, by
    // id; the first sighting of an id wins.
    void detectInImage(const tracker::FrameSet &frameSet, const Map &map, int k, Detections &out) {
        // Cleared before any early return, so a missing or unsuitable image gives an empty result,
        // not the tags of the previous frame.
        out.clear();
        if (static_cast<std::size_t>(k) >= trackingFrames.size()) util::throwInvalidSubscript();
        const cv::Mat *image = frameImageAt(frameSet, static_cast<std::size_t>(k), trackingFrames);
        // The view below describes one byte per pixel, so other image types are skipped without an
        // error.
        if (!image || image->empty() || image->type() != CV_8UC1) return;
        const Camera &camera = map.getCamera(k);
        const tracker::Camera &trackerCamera = *trackingFrames[static_cast<std::size_t>(k)]->camera;
        // Intrinsics are taken from the first usable frame of a camera and reused under that
        // camera's id afterwards.
        auto cached = intrinsics.find(camera.id);
        if (cached == intrinsics.end()) {
            const tracker::CameraModelParameters given = trackerCamera.getParameters();
            cached = intrinsics
                         .emplace(camera.id, Intrinsics{given.focalLengthX, given.focalLengthY, given.principalPointX,
                                                 given.principalPointY})
                         .first;
        }
        // The tracker's pinhole frame into the camera's own.
        const util::SE3 rectification(
            Eigen::Vector3d::Zero(), Eigen::Quaterniond(Eigen::Matrix3d(trackerCamera.getRectification().transpose())));

        // Wraps the existing pixels without copying. The stride is the row step in bytes, which
        // may exceed the width when rows are padded.
        image_u8_t view = {image->cols, image->rows, static_cast<std::int32_t>(image->step[0]), image->data};
        zarray_t *found = apriltag_detector_detect(detector, &view);
        for (int n = 0; n < zarray_size(found); ++n) {
            apriltag_detection_t *raw = nullptr;
            zarray_get(found, n, &raw);
            // Happens without a marker file, until one definition exists; a file with no markers
            // was refused at setup. From then on that single definition stays for the object's
            // lifetime, and it fixes the world's origin.
            if (definitions.empty()) {
                // readAprilTagSetup refused a size that is not positive.
                VELMORA_ASSERT(slam.aprilTagSize > 0.0f);
                TagDefinition definition;
                // A value of -1 adopts whichever tag is seen first. With a fixed id of 7 and tag 3
                // in view, the definition is made for 7, and the lookup below then skips tag 3.
                definition.id = slam.aprilTagId == -1 ? raw->id : slam.aprilTagId;
                definition.size = slam.aprilTagSize;
                definition.tagToWorld = firstTagToWorld();
                definitions.emplace(definition.id, definition);
            }
            const auto definition = definitions.find(raw->id);
            if (definition == definitions.end()) continue;
            // Counts sightings already stored. One dropped for invalid corners does not block a
            // later sighting of the same id.
            if (out.count(raw->id)) {
                util::logWarn("Detected AprilTag with id=%d multiple times in the same image!", raw->id);
                continue;
            }
            apriltag_detection_info_t info;
            info.det = raw;
            // The tag's size sets the scale: the estimated translation comes out in the same unit.
            info.tagsize = definition->second.size;
            info.fx = cached->second.fx;
            info.fy = cached->second.fy;
            // Moves the principal point into the detector's convention, to agree with the
            // unshifted corners in raw: 320 becomes 320.5.
            info.cx = cached->second.cx + DETECTOR_PIXEL_OFFSET;
            info.cy = cached->second.cy + DETECTOR_PIXEL_OFFSET;
            apriltag_pose_t estimate;
            estimate_tag_pose(&info, &estimate);
            Eigen::Matrix3d rotation;
            Eigen::Vector3d translation;
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) rotation(r, c) = MATD_EL(estimate.R, r, c);
                translation(r) = MATD_EL(estimate.t, r, 0);
            }
            // Each matrix is one allocation (matd.h's flexible array member);
            // the library does not export matd_destroy, which only frees it.
            std::free(estimate.R);
            // Both matrices have been copied into Eigen types by now, and freeing them before the
            // corner check keeps its early continue from leaking them.
            std::free(estimate.t);

            TagDetection detection;
            bool cornersValid = true;
            for (int i = 0; i < 4 && cornersValid; ++i) {
                // Back to the camera models' convention: a corner the detector puts at (100.5,
                // 40.5) becomes (100, 40).
                const Eigen::Vector2f pixel(static_cast<float>(raw->p[i][0] - DETECTOR_PIXEL_OFFSET),
                    static_cast<float>(raw->p[i][1] - DETECTOR_PIXEL_OFFSET));
                cornersValid = camera.model->imageToModelPixel(pixel, detection.corners[static_cast<std::size_t>(i)]);
            }
            // One corner that the camera model cannot map discards the whole tag, since later
            // steps need all four.
            if (!cornersValid) continue;
            detection.id = raw->id;
            detection.camera = k;
            // The estimate places the tag in the tracker's frame.
            const util::SE3 tagToCamera(translation, Eigen::Quaterniond(rotation).normalized());
            detection.pose = tagToCamera.inverse() * rectification;
            out.emplace(detection.id, detection);
        }
        // The raw detections belong to this list, so they must not be used after it; what is
        // needed has been copied into out.
        apriltag_detections_destroy(found);
    }

    // Merges both cameras by tag id. A tag seen by both keeps camera 0's corners and pose and
    // gains triangulated depths; a tag seen by one camera keeps that camera's detection, without
    // depths from here.
    void detectWithTwoCameras(const tracker::FrameSet &frameSet, const Map &map) {
        detectInImage(frameSet, map, 0, first);
        detectInImage(frameSet, map, 1, second);
        const Camera &camera0 = map.getCamera(0);
        const Camera &camera1 = map.getCamera(1);
        // Camera 1 coordinates into camera 0's, so that the triangulated
        // corner comes out in camera 0's.
        const Eigen::Matrix4d secondToFirst = (camera0.keyFrameToCamera * camera1.keyFrameToCamera.inverse()).toMatrix();
        for (auto &[id, detection] : first) {
            const auto other = second.find(id);
            if (other != second.end()) {
                // Assumed valid until a corner fails. A single failure invalidates the set, so
                // depths already written for earlier corners must then be ignored.
                detection.depthsValid = true;
                for (std::size_t i = 0; i < 4; ++i) {
                    Eigen::Vector3d firstRay;
                    Eigen::Vector3d secondRay;
                    Eigen::Vector3d point;
                    if (!camera0.model->pixelToRay(detection.corners[i], firstRay) ||
                        !camera1.model->pixelToRay(other->second.corners[i], secondRay) ||
                        !triangulateTwoRays(firstRay, secondRay, secondToFirst, point, 0.0, 1e100)) {
                        detection.depthsValid = false;
                        break;
                    }
                    // The depth is the distance from camera 0's centre, not the z coordinate: a
                    // corner at (0, 3, 4) has depth 5.
                    detection.depths[i] = static_cast<float>(point.norm());
                }
            }
            merged.emplace(id, detection);
        }
        for (const auto &[id, detection] : second) {
            if (!first.count(id)) merged.emplace(id, detection);
        }
    }

    // Camera 0 supplies the tags, and the depth frame is sampled at their corners. Depths count as
    // valid when all four corners have one; without a depth frame the tags are kept, just without
    // depths.
    void detectWithDepthFrame(const tracker::FrameSet &frameSet, const Map &map) {
        detectInImage(frameSet, map, 0, merged);
        const std::shared_ptr<tracker::DepthFrame> depth = frameSet.getDepthFrame(trackingFrames);
        const Camera &camera = map.getCamera(0);
        for (auto &[id, detection] : merged) {
            detection.depthsValid = depth != nullptr;
            for (std::size_t i = 0; i < 4 && detection.depthsValid; ++i) {
                Eigen::Vector2f pixel;
                // Corners are stored in model pixels, while the depth lookup takes image pixels,
                // so they are mapped back first.
                const bool mapped = camera.model->modelToImagePixel(detection.corners[i], pixel);
                // A corner that cannot be mapped gets -1, which the test below handles like a
                // missing measurement and which ends the loop.
                const float distance = mapped ? depth->getDistanceAt(pixel) : -1.0f;
                detection.depthsValid = distance > 0.0f;
                detection.depths[i] = distance;
            }
        }
    }

    const odometry::Parameters &parameters;
    const odometry::SlamParameters &slam;
    bool useStereo;
    std::unique_ptr<MapOptimizer> optimizer;
    DebugPublisher *publisher;
    // Points into the constant table and is not owned; tagFamily and detector are owned and
    // released by releaseDetector.
    const Family *family = nullptr;
    apriltag_family_t *tagFamily = nullptr;
    apriltag_detector_t *detector = nullptr;
    std::string familyName;
    // Known tags by id, from the marker file or seeded by the first sighting. Tags missing here
    // are ignored.
    std::map<int, TagDefinition> definitions;
    std::map<int, Intrinsics> intrinsics;
    // Per-call results for camera 0, camera 1 and the combination of them. They are members so
    // that the helpers can share them, and are cleared before being filled.
    Detections first;
    Detections second;
    Detections merged;
    std::vector<tracker::Frame *> trackingFrames;
    // Holds the one-key-frame problem of refineTagPose, keeping it out of the real map; null when
    // tags are disabled.
    std::unique_ptr<Map> scratch;
};

} // namespace

// A marker file takes precedence, and the size parameter is then not checked because each tag
// brings its own. Bad settings are reported as std::invalid_argument.
AprilTagSetup readAprilTagSetup(const odometry::SlamParameters &parameters) {
    AprilTagSetup setup;
    if (!parameters.aprilTagPath.empty()) {
        setup.definitions = readAprilTagFile(parameters.aprilTagPath);
        if (setup.definitions.empty()) {
            throw std::invalid_argument("AprilTag: 0 markers defined in " + parameters.aprilTagPath + "!");
        }
        // The detector is given a single family, so the first marker sets it and the others must
        // agree.
        setup.family = setup.definitions.front().family;
        for (const TagDefinition &definition : setup.definitions) {
            if (definition.family != setup.family) {
                throw std::invalid_argument("All AprilTags must have the same family!");
            }
        }
    } else if (!(parameters.aprilTagSize > 0.0f)) {
        throw std::invalid_argument(formatted("Invalid aprilTagSize: %f", parameters.aprilTagSize));
    }
    // Reached with no family when there is no marker file, or when the file's markers name none;
    // the parameter then decides.
    if (setup.family.empty()) setup.family = parameters.aprilTagFamily;
    if (!findFamily(setup.family)) {
        throw std::invalid_argument("Unrecognized tag family name: " + setup.family + ".");
    }
    return setup;
}

// Corners in the tag's own frame, centred on the tag with z = 0. The order must match the
// detector's corner order, because corners are paired by index throughout. A size of 0.2 puts
// corner 1 at (0.1, 0.1, 0).
Eigen::Vector3d tagCorner(float size, int index) {
    const double half = 0.5 * static_cast<double>(size);
    switch (index) {
    case 0: return Eigen::Vector3d(-half, half, 0.0);
    case 1: return Eigen::Vector3d(half, half, 0.0);
    case 2: return Eigen::Vector3d(half, -half, 0.0);
    case 3: return Eigen::Vector3d(-half, -half, 0.0);
    default: util::fatal("AprilTag: invalid corner id: %d", index);
    }
}

// Improves the detection's pose by solving for one key frame against the tag's four fixed corners.
// The scratch map is wiped at the start, so it must not be the real map. Returns false if the
// solve fails, leaving the detection as it was.
bool refineTagPose(MapOptimizer &optimizer, Map &scratch, const Map &map, const KeyFrame &keyFrame,
    const TagDefinition &definition, TagDetection &detection) {
    scratch.clear();
    for (const auto &[id, camera] : map.cameras()) camera.copyTo(scratch.addCamera(id));
    // Key frame into the detecting camera.
    const util::SE3 &keyFrameToCamera = map.getCamera(detection.camera).keyFrameToCamera;
    const util::SE3 &tagToWorld = definition.tagToWorld;

    KeyFrame &seeded = scratch.addKeyFrame(0);
    // Read from right to left: key frame to camera, camera to tag, tag to world. The solve
    // therefore starts from the library's estimate.
    seeded.pose = tagToWorld * detection.pose * keyFrameToCamera;
    seeded.hasVioPrior = true;
    // The prior comes from the real key frame, so the solve has its motion estimate as well as the
    // four corners.
    seeded.vioPose = keyFrame.vioPose;
    for (int i = 0; i < 4; ++i) {
        // Point ids run from 1 to 4 for corners 0 to 3.
        const int pointId = i + 1;
        scratch.addMapPoint(pointId).position = tagToWorld.transformPoint(tagCorner(definition.size, i));
        KeyFrameObservation &observation = scratch.addObservation(0, pointId);
        const Eigen::Vector2f &corner = detection.corners[static_cast<std::size_t>(i)];
        observation.keyPoints.push_back({detection.camera, corner.x(), corner.y()});
        // -1 marks a missing depth, and useDepth is off with it.
        observation.depth = detection.depthsValid ? detection.depths[static_cast<std::size_t>(i)] : -1.0f;
        observation.useDepth = detection.depthsValid;
    }
    MapSlice slice;
    slice.initializeFrom(scratch, nullptr);
    // The tag's corners are where the definition says; the camera models are
    // calibrated, four corners could not say more about them.
    for (const MapSlice::Entry &entry : slice.entries) {
        // Leaves the key frame as the one free entry of the solve.
        if (entry.kind != MapSlice::Entry::KEY_FRAME) slice.constantEntries.insert(entry);
    }
    if (optimizer.optimize(scratch, &slice) == SOLVE_FAILED) return false;
    const util::SE3 &optimized = scratch.getKeyFrame(0, false).pose;
    // Undoes the seeding chain: world to tag, after key frame to world, after camera to key frame,
    // gives camera to tag again. Normalizing removes the rounding drift of the multiplied
    // rotations.
    detection.pose = (tagToWorld.inverse() * optimized * keyFrameToCamera.inverse()).normalized();
    return true;
}

// Projects the tag's corners through the pose and compares them with the observed ones. One corner
// beyond the tolerance, or one that cannot be normalized, rejects the tag.
bool tagReprojectionAccepted(const TagDetection &detection, const TagDefinition &definition, const Camera &camera,
    double tolerance) {
    const util::SE3 tagToCamera = detection.pose.inverse();
    // Comparing squares avoids a root. The tolerance is in normalized coordinates: 0.01 gives a
    // limit of 0.0001, about 5 pixels at a focal length of 500.
    const float squaredTolerance = static_cast<float>(tolerance * tolerance);
    for (int i = 0; i < 4; ++i) {
        const Eigen::Vector3d point = tagToCamera.transformPoint(tagCorner(definition.size, i));
        Eigen::Vector2d normalized;
        if (!camera.model->pixelToNormalized(detection.corners[static_cast<std::size_t>(i)], normalized)) return false;
        const Eigen::Vector2f difference = (point.head<2>() / point.z() - normalized).cast<float>();
        if (difference.squaredNorm() > squaredTolerance) return false;
    }
    return true;
}

std::unique_ptr<AprilTag> AprilTag::create(const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<AprilTagImpl>(parameters, publisher);
}

} // namespace slam
