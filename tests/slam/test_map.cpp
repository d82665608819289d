// The SLAM map's bookkeeping at its edges: repeated and last observations,
// the pending key frame, the records that outlive their relations, removal
// cascades, depth unprojection, failed lookups and the fatal misuses.

#include "slam/map/map.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_map {

namespace {

using slam::Map;

// Returns the list by value, so the EXPECT_EQ calls that use it compare two std::vector<int>
// values with the braced vectors beside them.
std::vector<int> ids(const std::vector<int> &list) { return list; }

// Builds a recognisable descriptor: byte i holds firstByte + i, cut to 8 bits, so
// descriptor<32>(10) carries 10, 11, ... 41 and its first byte alone tells which call made it.
template <std::size_t N>
slam::DescriptorObservationImpl<N> descriptor(std::uint8_t firstByte, float scale = 1.5f) {
    slam::DescriptorObservationImpl<N> observation;
    for (std::size_t i = 0; i < N; ++i) observation.descriptor[i] = std::uint8_t(firstByte + i);
    // Already of unit length: 0.36 + 0.64 = 1.
    observation.viewDirection = {0.0f, 0.6f, 0.8f};
    observation.scale = scale;
    observation.logDistance = 2.25f;
    return observation;
}

// A descriptor observation that refers to bytes held elsewhere.
class DescriptorView final : public slam::DescriptorObservation {
public:
    // Keeps only the pointer, so the array passed in has to outlive the view and has to hold as
    // many bytes as the width later given to addDescriptor.
    explicit DescriptorView(const std::uint8_t *bytes) : bytes(bytes) {}
    const std::uint8_t *data() const override { return bytes; }

private:
    const std::uint8_t *bytes;
};

// Stored key frames first .. last chained through `previous`.
void addChain(Map &map, int first, int last) {
    // Ids must be consecutive, because the predecessor is taken as id - 1. The first key frame
    // gets no predecessor: addChain(map, 1, 4) links 2 to 1, 3 to 2 and 4 to 3, with `time` equal
    // to the id.
    for (int id = first; id <= last; ++id) {
        map.addKeyFrame(id).time = id;
        if (id > first) map.setPreviousKeyFrame(id, id - 1);
    }
}

// Key frame 1 observing map point 5, and key frame 2 pending after it.
void storedAndPending(Map &map) {
    // A one-element chain: key frame 1 is stored with time 1 and has no previous.
    addChain(map, 1, 1);
    map.addMapPoint(5);
    map.addObservation(1, 5);
    map.beginKeyFrame(2);
    map.setPreviousKeyFrame(2, 1);
}

// Gives a rigid transform whose rotation is not about a coordinate axis, so a swapped order or a
// missing inverse shows up in the result. The axis is normalised because AngleAxisd expects a unit
// vector.
util::SE3 somePose(double angle, const Eigen::Vector3d &translation) {
    const Eigen::Vector3d axis = Eigen::Vector3d(1, -2, 0.5).normalized();
    return util::SE3(translation, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis)));
}

// Rebuilds the pose from its quaternion and translation as a plain Eigen transform, p -> R p + t.
// Expected values composed from these do not depend on any arithmetic of util::SE3 itself.
Eigen::Isometry3d isometry(const util::SE3 &pose) {
    Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
    out.linear() = pose.q.toRotationMatrix();
    out.translation() = pose.t;
    return out;
}

// One named scenario that runs against an empty map. The name becomes the suffix of the gtest
// name, so it has to be unique and made of letters, digits or underscores.
struct EdgeCase {
    std::string name;
    std::function<void(Map &)> run;
};

// Test names print the case, not its bytes.
void PrintTo(const EdgeCase &value, std::ostream *out) { *out << value.name; }

// Table of scenarios for MapEdgeCaseTest. The lambdas capture nothing and get their map as an
// argument, so no state passes from one case to the next. An ASSERT_ macro inside a lambda leaves
// only that lambda.
std::vector<EdgeCase> edgeCases() {
    return {
        {"repeatedAddObservationKeepsOneRecordButListsTwice", [](Map &map) {
             map.addKeyFrame(1);
             map.addMapPoint(7);
             slam::KeyFrameObservation &first = map.addObservation(1, 7);
             // Fill the record before repeating the call, to see which fields the second call
             // resets and which it keeps.
             first.depth = 2.5f;
             first.useDepth = true;
             first.keyPoints.push_back({0, 1.0f, 2.0f});
             // The repeat hands back the same record. Depth and useDepth survive, but the key
             // points are emptied, so a caller has to push them again after each addObservation.
             slam::KeyFrameObservation &second = map.addObservation(1, 7);
             EXPECT_EQ(&first, &second);
             EXPECT_EQ(second.depth, 2.5f);
             EXPECT_TRUE(second.useDepth);
             EXPECT_TRUE(second.keyPoints.empty());
             // The two sides of the relation differ here: the map point counts key frame 1 once as
             // an observer, while the key frame's own list has gained a second 7.
             EXPECT_EQ(map.getObservationCount(7), 1u);
             EXPECT_EQ(ids(map.getMapPointIdsOfKeyFrame(1)), (std::vector<int>{7, 7}));
         }},
        {"lastObservationRemovesTheMapPoint", [](Map &map) {
             addChain(map, 1, 2);
             map.addMapPoint(7);
             map.addObservation(1, 7);
             map.addObservation(2, 7);
             // Gives the point a descriptor list, so that its disappearance can be checked
             // together with the point.
             map.addDescriptor(7, descriptor<32>(1), 32);
             map.removeObservation(1, 7);
             EXPECT_TRUE(map.hasMapPoint(7, false));
             EXPECT_EQ(map.getObservationCount(7), 1u);
             // Key frame 2 was the last observer, so the point goes, and its observer set and
             // descriptor list with it: both queries below throw instead of answering 0 or false.
             // The key frame's list stays and is merely empty.
             map.removeObservation(2, 7);
             EXPECT_FALSE(map.hasMapPoint(7, true));
             EXPECT_THROW(map.getObservationCount(7), std::out_of_range);
             EXPECT_THROW(map.hasDescriptors(7), std::out_of_range);
             EXPECT_TRUE(map.getMapPointIdsOfKeyFrame(2).empty());
         }},
        {"commitDropsPendingMapPointsItsListDoesNotName", [](Map &map) {
             addChain(map, 1, 1);
             map.beginKeyFrame(2).time = 2;
             map.setPreviousKeyFrame(2, 1);
             // The reference is held across the commit on purpose; its address is compared with
             // the stored point afterwards.
             slam::MapPoint &point = map.addPendingMapPoint(10);
             point.position = Eigen::Vector3d(1, 2, 3);
             map.addPendingMapPoint(11);
             // Only point 10 enters the pending key frame's list. Point 11 has no observation,
             // which is what decides its fate at the commit.
             map.addObservation(2, 10);
             EXPECT_TRUE(map.hasMapPoint(11, true));
             // Committing turns key frame 2 into a stored one and moves the points its list names
             // into the stored set. Point 10 is kept, point 11 is dropped.
             slam::KeyFrame &stored = map.commitPendingKeyFrame();
             EXPECT_EQ(&stored, &map.getKeyFrame(2, false));
             EXPECT_EQ(map.getPendingKeyFrame(), nullptr);
             // The record itself moved: a reference taken while pending holds.
             EXPECT_EQ(&map.getMapPoint(10, false), &point);
             EXPECT_EQ(point.position, Eigen::Vector3d(1, 2, 3));
             EXPECT_FALSE(map.hasMapPoint(11, true));
             // Its observer set stays behind.
             EXPECT_EQ(map.getObservationCount(11), 0u);
         }},
        {"removedLandmarkObservationKeepsItsRecord", [](Map &map) {
             addChain(map, 1, 2);
             map.addLandmark(5).points.assign(4, Eigen::Vector3d(1, 1, 1));
             // A distinctive value in the record, used below to show that the same record is still
             // there after the relation is removed.
             map.addLandmarkObservation(1, 5).cameraId = 3;
             map.addLandmarkObservation(2, 5);
             // Removes the relation only: the id leaves the key frame's list and the landmark's
             // count falls from 2 to 1. The record under (1, 5) remains readable, so
             // hasLandmarkObservation does not tell whether the key frame still observes the
             // landmark.
             map.removeLandmarkObservation(1, 5);
             EXPECT_TRUE(map.hasLandmarkObservation(1, 5));
             EXPECT_EQ(map.getLandmarkObservation(1, 5).cameraId, 3);
             EXPECT_TRUE(map.getLandmarkIdsOfKeyFrame(1).empty());
             EXPECT_EQ(map.getLandmarkObservationCount(5), 1u);
             EXPECT_TRUE(map.hasLandmark(5));
             // The last observer takes the landmark and its observer set away, yet the record for
             // (2, 5) still stays.
             map.removeLandmarkObservation(2, 5);
             EXPECT_FALSE(map.hasLandmark(5));
             EXPECT_THROW(map.getLandmarkObservationCount(5), std::out_of_range);
             EXPECT_TRUE(map.hasLandmarkObservation(2, 5));
             // Clearing the map does drop the leftover observation records.
             map.clear();
             EXPECT_FALSE(map.hasLandmarkObservation(1, 5));
         }},
        {"getLoopClosureLinkCreatesAnAnonymousEntry", [](Map &map) {
             EXPECT_FALSE(map.hasLoopClosureLink(3, 4));
             EXPECT_TRUE(map.getLoopClosureLinks(3).empty());
             // Despite its name this call inserts when the link is missing, whereas
             // hasLoopClosureLink and getLoopClosureLinks just before left the map as it was. The
             // new entry has weight 1 and both ids 0, not 3 and 4.
             slam::LoopClosureLink &link = map.getLoopClosureLink(3, 4);
             EXPECT_EQ(link.keyFrameId, 0);
             EXPECT_EQ(link.otherKeyFrameId, 0);
             EXPECT_EQ(link.weight, 1.0);
             EXPECT_EQ(link.pose.t, Eigen::Vector3d::Zero());
             // The default quaternion is all zeros, not the identity (w = 1), so the pose stands
             // for no rotation until a caller assigns one.
             EXPECT_EQ(link.pose.q.coeffs(), Eigen::Vector4d::Zero());
             EXPECT_EQ(link.uncertainty, slam::LinkUncertainty{});
             EXPECT_TRUE(map.hasLoopClosureLink(3, 4));
             // Links are directed: the entry for 3 to 4 does not answer for 4 to 3.
             EXPECT_FALSE(map.hasLoopClosureLink(4, 3));
             link.weight = 0.5;
             // Adding over the existing entry fills in the two ids but keeps the weight of 0.5 set
             // before, so it is no reset to defaults.
             slam::LoopClosureLink &named = map.addLoopClosureLink(3, 4);
             EXPECT_EQ(&named, &link);
             EXPECT_EQ(named.keyFrameId, 3);
             EXPECT_EQ(named.otherKeyFrameId, 4);
             EXPECT_EQ(named.weight, 0.5);
         }},
        {"clearKeepsTheDescriptorWidth", [](Map &map) {
             addChain(map, 1, 2);
             map.addMapPoint(1);
             // The first descriptor sets the map's width to 64.
             map.addDescriptor(1, descriptor<64>(9), 64);
             map.beginKeyFrame(3);
             map.clear();
             // Key frames, map points and the pending key frame are gone, but the width stays at
             // 64 and still decides which descriptor table is read afterwards.
             EXPECT_EQ(map.getDescriptorSize(), 64u);
             EXPECT_EQ(map.keyFrameCount(), 0u);
             EXPECT_EQ(map.mapPointCount(), 0u);
             EXPECT_EQ(map.getPendingKeyFrame(), nullptr);
         }},
        {"pendingKeyFrameIsHiddenWithoutIncludePending", [](Map &map) {
             addChain(map, 1, 1);
             slam::KeyFrame &pending = map.beginKeyFrame(2);
             EXPECT_EQ(map.getPendingKeyFrame(), &pending);
             EXPECT_EQ(map.keyFrameCount(), 1u);
             // For a key frame that exists only as pending, getKeyFrame throws while findKeyFrame
             // returns null. With the flag set to true the same id resolves.
             EXPECT_THROW(map.getKeyFrame(2, false), std::out_of_range);
             EXPECT_EQ(map.findKeyFrame(2, false), nullptr);
             EXPECT_EQ(&map.getKeyFrame(2, true), &pending);
             EXPECT_EQ(map.keyFrames().begin()->first, 1);
             // Iteration over keyFrames() yields only key frame 1, in line with keyFrameCount().
             EXPECT_EQ(std::next(map.keyFrames().begin()), map.keyFrames().end());
             map.addPendingMapPoint(20);
             EXPECT_FALSE(map.hasMapPoint(20, false));
             EXPECT_TRUE(map.hasMapPoint(20, true));
             EXPECT_EQ(map.mapPointCount(), 0u);
             // Point 20 was observed by nobody; discarding the pending key frame removes it all
             // the same.
             map.discardPendingKeyFrame();
             EXPECT_FALSE(map.hasMapPoint(20, true));
         }},
        {"discardRemovesWhatHangsOnThePendingKeyFrame", [](Map &map) {
             storedAndPending(map);
             map.getOrAddKeyFrameLink(1, 2).type = 1;
             // Point 6 is pending and seen only by key frame 2, while stored point 5 is also seen
             // by key frame 1. The removal has to treat the two differently.
             map.addPendingMapPoint(6);
             map.addObservation(2, 5);
             map.addObservation(2, 6);
             map.addLandmark(8);
             map.addLandmarkObservation(2, 8);
             map.addLoopClosureLink(1, 2);
             map.addLoopClosureLink(2, 1);
             map.addKeyFramePrior(2).type = 1;
             // With the flag set, the id of the pending key frame is accepted and it is discarded
             // with its links, priors, observations and loop closures in both directions.
             map.removeKeyFrame(2, true);
             EXPECT_EQ(map.getPendingKeyFrame(), nullptr);
             EXPECT_FALSE(map.hasKeyFrameLink(1, 2));
             // Point 5 keeps its observer 1 and therefore survives. Point 6 and landmark 8 lose
             // their only observer and vanish.
             EXPECT_EQ(map.listObservingKeyFrames(5).size(), 1u);
             EXPECT_FALSE(map.hasMapPoint(6, true));
             EXPECT_THROW(map.getObservationCount(6), std::out_of_range);
             EXPECT_FALSE(map.hasLandmark(8));
             EXPECT_FALSE(map.hasLoopClosureLink(1, 2));
             EXPECT_FALSE(map.hasLoopClosureLink(2, 1));
             EXPECT_TRUE(map.getKeyFramePriors(2).empty());
             // The id list itself is gone, so the lookup throws; an empty list would mean a key
             // frame that exists but observes nothing.
             EXPECT_THROW(map.getMapPointIdsOfKeyFrame(2), std::out_of_range);
         }},
        {"removingAKeyFrameRelinksItsSuccessor", [](Map &map) {
             addChain(map, 1, 4);
             map.getOrAddKeyFrameLink(2, 3).type = 1;
             map.getOrAddKeyFrameLink(1, 3).type = 1;
             // Key frame 3 takes over 1 as its previous. The link 2-3 goes with the removed key
             // frame, while 1-3, which already joins the new neighbours, is left alone.
             map.removeKeyFrame(2, false);
             EXPECT_FALSE(map.hasKeyFrameLink(2, 3));
             EXPECT_TRUE(map.hasKeyFrameLink(1, 3));
             EXPECT_EQ(map.getKeyFrame(3, false).previous, &map.getKeyFrame(1, false));
             // Only the link from the previous key frame: erased too.
             map.getOrAddKeyFrameLink(1, 3).type = 1;
             map.beginKeyFrame(5);
             map.setPreviousKeyFrame(5, 4);
             // Key frame 3 has a link towards its previous, 1, and none towards its successor, 4.
             // The link is erased, no link 1-4 is needed, and 4 now points at 1.
             map.removeKeyFrame(3, false);
             EXPECT_FALSE(map.hasKeyFrameLink(1, 3));
             EXPECT_EQ(map.getKeyFrame(4, false).previous, &map.getKeyFrame(1, false));
             // The pending key frame is the newest key frame's successor.
             map.getOrAddKeyFrameLink(4, 5).type = 1;
             // Here the link lies on the other side, 4-5, and the successor is the pending key
             // frame. Its `previous` must move from 4 to 1 as well, or it would point at a removed
             // record.
             map.removeKeyFrame(4, false);
             EXPECT_EQ(map.getPendingKeyFrame()->previous, &map.getKeyFrame(1, false));
             EXPECT_FALSE(map.hasKeyFrameLink(4, 5));
         }},
        {"unprojectWithDepthMatchesAnEigenComposition", [](Map &map) {
             slam::Camera &camera = map.addCamera(1);
             // Focal lengths 500 and 480, then the principal point (320, 240), as the ray computed
             // below uses them.
             const double intrinsics[] = {500, 480, 320, 240};
             camera.model = slam::Camera::Model::create(1, intrinsics, 4);
             camera.keyFrameToCamera = somePose(0.4, Eigen::Vector3d(0.1, -0.05, 0.02));
             const util::SE3 keyFramePose = somePose(-1.1, Eigen::Vector3d(3, 4, -1));

             slam::KeyFrameObservation observation;
             observation.keyPoints.push_back({1, 400.0f, 200.0f});
             // Pixel (400, 200) gives (0.16, -0.0833, 1) before normalising. Since the ray has
             // unit length, depth is the distance along it and not the z coordinate: depth 3 puts
             // the point at z of about 2.95 in the camera frame.
             const Eigen::Vector3d ray = Eigen::Vector3d((400 - 320) / 500.0, (200 - 240) / 480.0, 1).normalized();
             for (float depth : {3.0f, 0.0f}) {
                 observation.depth = depth;
                 Eigen::Vector3d out;
                 ASSERT_TRUE(observation.unprojectWithDepth(keyFramePose, map, out));
                 // The point starts in camera coordinates, goes to the key frame through the
                 // inverse of keyFrameToCamera, and then through the key frame's pose.
                 const Eigen::Vector3d expected =
                     isometry(keyFramePose) * isometry(camera.keyFrameToCamera).inverse() * (double(depth) * ray);
                 EXPECT_LT((out - expected).norm(), 1e-12) << depth;
             }
             // Depth 0 is the camera centre.
             Eigen::Vector3d centre;
             // The loop ended with depth 0, so this call still uses that value. Zero is a valid
             // depth; only negative ones are refused.
             ASSERT_TRUE(observation.unprojectWithDepth(keyFramePose, map, centre));
             EXPECT_LT((centre - (isometry(keyFramePose) * isometry(camera.keyFrameToCamera).inverse()).translation())
                           .norm(),
                 1e-12);

             // Prefilled output, so that the final comparison proves the failing calls below leave
             // `out` untouched.
             const Eigen::Vector3d sentinel(7, 8, 9);
             Eigen::Vector3d out = sentinel;
             // A default observation has depth -1 and no key points. It yields false, so the depth
             // is tested before the key points; with a valid depth and no key points the same call
             // is fatal, as the death test shows.
             EXPECT_FALSE(slam::KeyFrameObservation().unprojectWithDepth(keyFramePose, map, out));
             observation.depth = -0.5f;
             EXPECT_FALSE(observation.unprojectWithDepth(keyFramePose, map, out));
             // A focal length of 0 gives a model that cannot unproject the pixel, which is
             // reported as false and not as an exception.
             const double flat[] = {0, 480, 320, 240};
             camera.model = slam::Camera::Model::create(1, flat, 4);
             observation.depth = 1.0f;
             EXPECT_FALSE(observation.unprojectWithDepth(keyFramePose, map, out));
             EXPECT_EQ(out, sentinel);
             // Camera 2 was never added. Unlike the refusals above, a missing camera surfaces as
             // an exception from the lookup.
             observation.keyPoints[0].cameraId = 2;
             EXPECT_THROW(observation.unprojectWithDepth(keyFramePose, map, out), std::out_of_range);
         }},
        {"listObservingKeyFramesIsSortedScratch", [](Map &map) {
             for (int id : {9, 2, 5, 4}) map.addKeyFrame(id);
             map.addMapPoint(1);
             map.addMapPoint(2);
             // Observers are added out of order, 9, 2, 5, so the sorted result below cannot come
             // from insertion order.
             for (int id : {9, 2, 5}) map.addObservation(id, 1);
             map.addObservation(4, 2);
             const absl::Span<const int> first = map.listObservingKeyFrames(1);
             EXPECT_EQ(std::vector<int>(first.begin(), first.end()), (std::vector<int>{2, 5, 9}));
             const absl::Span<const int> second = map.listObservingKeyFrames(2);
             EXPECT_EQ(std::vector<int>(second.begin(), second.end()), (std::vector<int>{4}));
             // Both calls return the same memory, so a span is valid only until the next call. The
             // first one held {2, 5, 9} and now begins with 4, the answer for map point 2; copy
             // the ids to keep them.
             EXPECT_EQ(first.data(), second.data());
             EXPECT_EQ(first[0], 4);
         }},
        {"descriptorFromAViewIsCopied", [](Map &map) {
             map.addMapPoint(3);
             std::array<std::uint8_t, 32> bytes;
             // Bytes run 200, 199, ... 169, none of them zero, so they cannot be confused with the
             // cleared array below.
             for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(200 - i);
             DescriptorView view(bytes.data());
             view.scale = 0.0f;
             view.logDistance = 1.75f;
             view.viewDirection = {1.0f, 0.0f, 0.0f};
             map.addDescriptor(3, view, 32);
             // Save the expected bytes, then wipe the source. Had the map kept the view or its
             // pointer, the stored descriptor would now read as zeros.
             const std::array<std::uint8_t, 32> original = bytes;
             bytes.fill(0);
             auto range = map.getDescriptors(3);
             ASSERT_FALSE(range.empty());
             const slam::DescriptorObservation &stored = *range.begin();
             EXPECT_EQ(std::vector<std::uint8_t>(stored.data(), stored.data() + 32),
                 std::vector<std::uint8_t>(original.begin(), original.end()));
             EXPECT_EQ(stored.logDistance, 1.75f);
             EXPECT_EQ(stored.viewDirection, view.viewDirection);
             EXPECT_EQ(std::next(range.begin()), range.end());
         }},
        {"descriptorTablesFollowTheWidth", [](Map &map) {
             // Added at width 0: a list in both tables.
             map.addMapPoint(1);
             map.addMapPoint(2);
             // Sets the width to 64. Point 1 has a 64-byte list from its creation at width 0, so
             // the query below answers false instead of throwing.
             map.addDescriptor(2, descriptor<64>(1), 64);
             EXPECT_FALSE(map.hasDescriptors(1));
             EXPECT_TRUE(map.getDescriptors(1).empty());
             map.addDescriptor(1, descriptor<64>(2), 64);
             EXPECT_TRUE(map.hasDescriptors(1));
             // Added at width 32: only a 32-byte list.
             map.addDescriptor(2, descriptor<32>(3), 32);
             map.addMapPoint(3);
             // Switches the width back to 64. Point 3 was added while it was 32 and has no list in
             // the 64-byte table, so asking about it throws.
             map.addDescriptor(1, descriptor<64>(4), 64);
             EXPECT_THROW(map.hasDescriptors(3), std::out_of_range);
             // A width other than 32 or 64 is recorded, stores nothing and
             // reads the 32-byte table.
             map.addDescriptor(1, descriptor<64>(5), 48);
             EXPECT_EQ(map.getDescriptorSize(), 48u);
             // Reading the 32-byte table at width 48, point 2 has the descriptor added at width
             // 32, while point 1 has only the empty list from its creation.
             EXPECT_TRUE(map.hasDescriptors(2));
             EXPECT_FALSE(map.hasDescriptors(1));
         }},
        {"copyDescriptorsReplacesTheOtherMapsList", [](Map &map) {
             auto other = Map::create();
             map.addMapPoint(4);
             map.addDescriptor(4, descriptor<32>(10), 32);
             map.addDescriptor(4, descriptor<32>(20, 2.0f), 32);
             // The target already holds three descriptors for the same id, more than the source
             // has, so both appending and partial overwriting would show in the result.
             other->addDescriptor(4, descriptor<32>(99), 32);
             other->addDescriptor(4, descriptor<32>(98), 32);
             other->addDescriptor(4, descriptor<32>(97), 32);
             // The target list becomes exactly the source list in its order, {10, 20}; 99, 98 and
             // 97 are gone. A source id without a list throws, as the last line checks.
             map.copyDescriptorsTo(4, *other);
             EXPECT_EQ(other->getDescriptorSize(), 32u);
             std::vector<int> firstBytes;
             for (const slam::DescriptorObservation &copy : other->getDescriptors(4)) {
                 firstBytes.push_back(copy.data()[0]);
             }
             EXPECT_EQ(firstBytes, (std::vector<int>{10, 20}));
             EXPECT_THROW(map.copyDescriptorsTo(5, *other), std::out_of_range);
         }},
        {"recordDefaultsAndCopies", [](Map &map) {
             const slam::KeyFrameObservation observation;
             // Negative depth marks an observation without one, which is why unprojectWithDepth
             // refuses a default record.
             EXPECT_EQ(observation.depth, -1.0f);
             EXPECT_FALSE(observation.useDepth);
             EXPECT_TRUE(observation.keyPoints.empty());
             const slam::LandmarkObservation landmarkObservation;
             EXPECT_EQ(landmarkObservation.landmarkId, -1);
             EXPECT_TRUE(landmarkObservation.corners.empty());
             EXPECT_TRUE(landmarkObservation.depths.empty());
             EXPECT_FALSE(landmarkObservation.hasDepths);
             // Neither key frame 1 nor landmark 2 was added to this map, and the call still
             // creates a record, with its landmarkId set from the argument in place of -1.
             EXPECT_EQ(map.addLandmarkObservation(1, 2).landmarkId, 2);

             slam::DescriptorObservationImpl<32> narrow;
             slam::DescriptorObservationImpl<64> wide;
             EXPECT_EQ(narrow.descriptor.size(), 32u);
             EXPECT_EQ(wide.descriptor.size(), 64u);
             // data() points into the object's own array, so the pointer lives no longer than the
             // observation.
             EXPECT_EQ(narrow.data(), &narrow.descriptor[0]);
             EXPECT_EQ(wide.data(), &wide.descriptor[0]);

             const slam::KeyFramePrior &prior = map.addKeyFramePrior(1);
             EXPECT_FALSE(prior.data()->hasOrientation);
             EXPECT_EQ(prior.data()->transform, Eigen::Matrix4f::Identity());
             // One prior exists by now, but its type is not 2, so the search by type finds
             // nothing.
             EXPECT_EQ(map.findKeyFramePrior(1, 2), nullptr);
             map.addKeyFramePrior(1).type = 2;
             map.addKeyFramePrior(1).type = 2;
             // Key frame 1 now has three priors and the last two have type 2. The search returns
             // the first match, at index 1.
             EXPECT_EQ(map.findKeyFramePrior(1, 2), &map.getKeyFramePriors(1)[1]);

             auto first = std::make_unique<slam::KeyFrame>();
             first->pointCloud = std::make_shared<util::PointCloud>();
             first->pointCloud->positions.push_back(Eigen::Vector3f(1, 2, 3));
             const std::weak_ptr<util::PointCloud> cloud = first->pointCloud;
             // Copying a key frame shares its point cloud and does not duplicate it. Once the
             // original is destroyed, the copy alone keeps the cloud alive, which the weak pointer
             // observes without owning it.
             const slam::KeyFrame second = *first;
             EXPECT_EQ(second.pointCloud, first->pointCloud);
             first.reset();
             ASSERT_FALSE(cloud.expired());
             EXPECT_EQ(second.pointCloud->positions.size(), 1u);
         }},
        {"indexIteratorsLookUpWhenDereferenced", [](Map &map) {
             map.addKeyFrame(1);
             for (int id = 10; id < 13; ++id) {
                 map.addMapPoint(id);
                 map.addObservation(1, id).depth = float(id);
             }
             // The range fixes its extent at three positions here but stores no observations; an
             // id is read and its record found only on dereference.
             auto range = map.getObservationsOfKeyFrame(1);
             std::vector<float> depths;
             for (const slam::KeyFrameObservation &observation : range) depths.push_back(observation.depth);
             EXPECT_EQ(depths, (std::vector<float>{10, 11, 12}));
             // The list shrinks to {11, 12} under the existing range, so position 0 now yields 11
             // and position 1 yields 12.
             map.removeObservation(1, 10);
             auto it = range.begin();
             EXPECT_EQ(it->mapPointId, 11);
             ++it;
             EXPECT_EQ(it->mapPointId, 12);
             ++it;
             // The end still belongs to the former length of three. Position 2 is therefore not
             // the end, yet nothing is left to read there and dereferencing throws. Take a new
             // range after removing observations.
             EXPECT_NE(it, range.end());
             EXPECT_THROW(*it, std::out_of_range);
         }},
        {"removeMapPointsWithoutPendingLeavesPendingDataAlone", [](Map &map) {
             storedAndPending(map);
             map.addPendingMapPoint(6);
             // Pending point 6 is observed from both sides, by stored key frame 1 and by pending
             // key frame 2, so the removal below has to split its observers.
             map.addObservation(1, 6);
             map.addObservation(2, 6);
             map.addPendingMapPoint(7);
             // Without pending data, stored point 5 is removed entirely. Point 6 loses only the
             // observation from key frame 1 and stays with a count of 1, and point 7 is left as it
             // was.
             map.removeMapPoints({5, 6, 7}, false);
             EXPECT_FALSE(map.hasMapPoint(5, true));
             EXPECT_THROW(map.getObservationCount(5), std::out_of_range);
             EXPECT_TRUE(map.hasMapPoint(6, true));
             EXPECT_TRUE(map.hasMapPoint(7, true));
             EXPECT_EQ(ids(map.getMapPointIdsOfKeyFrame(2)), (std::vector<int>{6}));
             EXPECT_TRUE(map.hasObservation(2, 6));
             EXPECT_FALSE(map.hasObservation(1, 6));
             EXPECT_EQ(map.getObservationCount(6), 1u);
             EXPECT_EQ(map.getObservationCount(7), 0u);
             EXPECT_TRUE(map.getMapPointIdsOfKeyFrame(1).empty());
             // With the flag set, the pending point and the pending key frame's list entry go too.
             map.removeMapPoints({6}, true);
             EXPECT_FALSE(map.hasMapPoint(6, true));
             EXPECT_TRUE(map.getMapPointIdsOfKeyFrame(2).empty());
         }},
        {"removalsThatThrowChangeNothing", [](Map &map) {
             addChain(map, 1, 1);
             map.addMapPoint(5);
             map.addObservation(1, 5);
             // Id 5 is valid and comes first, yet it is untouched after the throw: the unknown id
             // 6 is detected before anything is removed.
             EXPECT_THROW(map.removeMapPoints({5, 6}, true), std::out_of_range);
             EXPECT_TRUE(map.hasObservation(1, 5));
             EXPECT_EQ(ids(map.getMapPointIdsOfKeyFrame(1)), (std::vector<int>{5}));
             // An unknown key frame and, further down, an unknown map point both throw before
             // either side of the relation changes.
             EXPECT_THROW(map.removeObservation(2, 5), std::out_of_range);
             EXPECT_EQ(map.getObservationCount(5), 1u);
             EXPECT_THROW(map.removeObservation(1, 6), std::out_of_range);
             EXPECT_TRUE(map.hasObservation(1, 5));
         }},
    };
}

// Carries the scenario as its parameter and holds no state; the map is created in the test body.
class MapEdgeCaseTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(MapEdgeCaseTest, Holds) {
    auto map = Map::create();
    GetParam().run(*map);
}

// The last argument names a test after its scenario; gtest would otherwise number them.
INSTANTIATE_TEST_SUITE_P(Map, MapEdgeCaseTest, ::testing::ValuesIn(edgeCases()),
    [](const testing::TestParamInfo<EdgeCase> &info) { return info.param.name; });

TEST(Map, MissedLookupsThrowOutOfRange) {
    auto map = Map::create();
    auto other = Map::create();
    // Key frame 1 exists, so the calls that pair it with 9 fail because of the map point or
    // landmark and not because of the key frame.
    map->addKeyFrame(1);
    // Calling through a const reference shows that these lookups are available on a const map and
    // cannot rely on inserting the missing entry.
    const Map &constant = *map;
    const std::vector<std::pair<const char *, std::function<void()>>> lookups = {
        {"getKeyFrame", [&] { constant.getKeyFrame(9, true); }},
        {"setPreviousKeyFrame", [&] { map->setPreviousKeyFrame(9, 1); }},
        {"getCamera", [&] { constant.getCamera(9); }},
        {"getKeyFrameLink", [&] { constant.getKeyFrameLink(1, 2); }},
        {"getObservation", [&] { constant.getObservation(1, 2); }},
        {"getObservationCount", [&] { constant.getObservationCount(9); }},
        {"listObservingKeyFrames", [&] { constant.listObservingKeyFrames(9); }},
        {"getObservingKeyFrames", [&] { constant.getObservingKeyFrames(9); }},
        {"getMapPointIdsOfKeyFrame", [&] { constant.getMapPointIdsOfKeyFrame(9); }},
        {"getObservationsOfKeyFrame", [&] { constant.getObservationsOfKeyFrame(9); }},
        {"getLandmarkObservation", [&] { constant.getLandmarkObservation(1, 2); }},
        {"getLandmarkObservationCount", [&] { constant.getLandmarkObservationCount(9); }},
        {"getLandmarkIdsOfKeyFrame", [&] { constant.getLandmarkIdsOfKeyFrame(9); }},
        {"getLandmarkObservationsOfKeyFrame", [&] { constant.getLandmarkObservationsOfKeyFrame(9); }},
        {"hasDescriptors", [&] { constant.hasDescriptors(9); }},
        {"getDescriptors", [&] { constant.getDescriptors(9); }},
        {"copyDescriptorsTo", [&] { constant.copyDescriptorsTo(9, *other); }},
        {"removeObservation", [&] { map->removeObservation(1, 9); }},
        {"removeMapPoint", [&] { map->removeMapPoint(9, true); }},
        {"removeObservationsOfKeyFrame", [&] { map->removeObservationsOfKeyFrame(9); }},
        {"removeLandmark", [&] { map->removeLandmark(9); }},
        {"removeLandmarkObservation", [&] { map->removeLandmarkObservation(1, 9); }},
    };
    // The name is streamed into the failure message, since the loop would otherwise not show which
    // lookup misbehaved.
    for (const auto &[name, lookup] : lookups) EXPECT_THROW(lookup(), std::out_of_range) << name;
}

// EXPECT_DEATH runs its statement in a child process, so the map here is unchanged by the fatal
// calls and is built up further between them.
TEST(MapDeathTest, BrokenInvariantsAreFatal) {
    auto map = Map::create();
    addChain(*map, 1, 3);
    map->getOrAddKeyFrameLink(1, 2).type = 1;
    map->getOrAddKeyFrameLink(2, 3).type = 1;
    // Key frame 2 is linked on both sides, 1-2 and 2-3, and no link joins 1 to 3. Removing it is
    // fatal, whereas a link on one side only is simply erased. The anchors require this message to
    // be the entire error output.
    EXPECT_DEATH(map->removeKeyFrame(2, false), "^Velmora ERROR: x:347\n$");

    slam::KeyFrameObservation withoutKeyPoints;
    // A depth of 1 passes the depth check, so the call goes on to the missing key points and dies
    // there instead of returning false.
    withoutKeyPoints.depth = 1.0f;
    Eigen::Vector3d out;
    EXPECT_DEATH(withoutKeyPoints.unprojectWithDepth(util::SE3(), *map, out), "^Velmora ERROR: x:17\n$");

    // Unchecked operations on what does not exist.
    const char *assertion = "^Velmora ERROR: x:[0-9]+\n$";
    EXPECT_DEATH(map->getMapPoint(9, true), assertion);
    EXPECT_DEATH(map->getLandmark(9), assertion);
    EXPECT_DEATH(map->removeKeyFrame(9, true), assertion);
    // The unknown id is the previous one here, which is fatal; an unknown key frame as first
    // argument throws std::out_of_range instead.
    EXPECT_DEATH(map->setPreviousKeyFrame(1, 9), assertion);
    // No key frame has been begun yet at this point, so there is nothing to commit or discard.
    EXPECT_DEATH(map->commitPendingKeyFrame(), assertion);
    EXPECT_DEATH(map->discardPendingKeyFrame(), assertion);

    // Removing a stored map point the pending key frame still observes,
    // while sparing pending data.
    map->addMapPoint(5);
    map->addObservation(3, 5);
    map->beginKeyFrame(4);
    map->setPreviousKeyFrame(4, 3);
    // Makes the difference from the table's removal without pending data: there the pending key
    // frame did not observe stored point 5, here key frame 4 does.
    map->addObservation(4, 5);
    EXPECT_DEATH(map->removeMapPoints({5}, false), assertion);

    // A key frame other than the successor naming the removed one as its
    // previous would be left with a dangling pointer.
    map->setPreviousKeyFrame(3, 1);
    // Both 2 and 3 now name 1 as their previous. Removal relinks only the successor, 2, so key
    // frame 3 makes it fatal.
    EXPECT_DEATH(map->removeKeyFrame(1, false), assertion);
}

} // namespace

} // namespace test_map
