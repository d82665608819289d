// Reprojection search: precision and recall on a synthetic map seen from a
// rendered pose (known correspondences, noisy features with flipped bits,
// clutter, and decoys that share a descriptor far away), and the search's
// rules on small fixtures (ray angle, scale, viewing direction, runs,
// uniqueness, filter).

#include "slam/features/reprojection_search.hpp"

#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"

#include "codegen/parameters.hpp"
#include "support/scene_renderer.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace test_reprojection_search {

namespace {

using slam::DescriptorObservationImpl;
using slam::KeyPointWithDescriptorObservation;
using Descriptor = std::array<std::uint8_t, 32>;

// Together with the principal point set in SearchFixture these describe the image. One pixel near
// the centre spans about 1/458 rad, or 0.125 degrees, which relates the pixel offsets in these
// tests to the angular limit of the search.
constexpr int kWidth = 752;
constexpr int kHeight = 480;
constexpr double kFocal = 458.0;
constexpr double kDegree = M_PI / 180.0;

const auto acceptAll = [](const slam::MapPoint &) { return true; };

// Two independent draws differ in about 128 of 256 bits on average, far above the 51 bits that
// DescriptorPairRules still accepts, so unrelated descriptors practically never match by chance.
Descriptor randomDescriptor(std::mt19937 &random) {
    Descriptor d;
    for (auto &byte : d) byte = static_cast<std::uint8_t>(random() & 0xff);
    return d;
}

// Bit positions are drawn with replacement, so a bit hit twice is restored. The result is at most
// `bits` away from the input, which is why callers compare with an upper bound and not an exact
// distance.
Descriptor flipped(Descriptor d, int bits, std::mt19937 &random) {
    for (int i = 0; i < bits; ++i) {
        const unsigned bit = random() % 256;
        d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    return d;
}

// The expected values follow u = (x / (1 + z) + 1) / 2, and the same for v with y. The ray (0, 0,
// 1) gives 0.5, and (-1, 0, 0) gives 0. The ray (1, 0, 0) would give exactly 1 and is refused, so
// the square includes its lower edge but not its upper one. Straight back, 1 + z is zero, and
// close to it the quotient lies far outside the square.
TEST(SphereToSquare, Cases) {
    struct Case {
        Eigen::Vector3d ray;
        bool mapped;
        Eigen::Vector2d uv;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1}, true, {0.5, 0.5}},
        {{0, 0, -1}, false, {}},
        {Eigen::Vector3d(1e-4, 0, -1).normalized(), false, {}},
        {{1, 0, 0}, false, {}},
        {{-1, 0, 0}, true, {0.0, 0.5}},
        {{0, -1, 0}, true, {0.5, 0.0}},
        {Eigen::Vector3d(1, 1, 1).normalized(), true,
            {(1 / std::sqrt(3.0) / (1 + 1 / std::sqrt(3.0)) + 1) / 2, (1 / std::sqrt(3.0) / (1 + 1 / std::sqrt(3.0)) + 1) / 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ray.transpose());
        // The start value lies outside the unit square, so the refused cases can also check that
        // the output argument was left untouched.
        Eigen::Vector2d uv(-5, -5);
        EXPECT_EQ(slam::sphereToSquare(c.ray, uv), c.mapped);
        if (c.mapped) {
            EXPECT_LT((uv - c.uv).norm(), 1e-12);
        } else {
            EXPECT_EQ(uv, Eigen::Vector2d(-5, -5));
        }
    }
}

// A map with one key frame and a pinhole camera whose model pixels are image
// pixels, with features kept in stable storage.
struct SearchFixture {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::Camera camera;
    // Entries hold raw pointers to these descriptors. A deque's push_back leaves references to
    // earlier elements valid, whereas a vector would move them when it grows and leave the
    // pointers dangling.
    std::deque<DescriptorObservationImpl<32>> featureDescriptors;
    std::vector<KeyPointWithDescriptorObservation> entries;
    std::unique_ptr<slam::ReprojectionSearch> search;

    // Neither the key-frame pose nor keyFrameToCamera is set here. The small tests leave both
    // alone and place points directly in camera terms, so (0, 0, 4) is straight ahead and projects
    // to the principal point (375.5, 239.5).
    SearchFixture() {
        const double intrinsics[4] = {kFocal, kFocal, 0.5 * (kWidth - 1), 0.5 * (kHeight - 1)};
        camera.id = 0;
        camera.model = slam::Camera::Model::create(1, intrinsics, 4);
        map->addKeyFrame(1);
        search = slam::ReprojectionSearch::create(parameters.slam);
    }

    slam::KeyFrame &keyFrame() { return map->getKeyFrame(1, false); }

    Eigen::Vector3d cameraCentre() { return (keyFrame().pose * camera.keyFrameToCamera.inverse()).t; }

    // An empty descriptor list adds a map point that has a position but nothing to compare, which
    // CandidatesAndFilter relies on. The 32 is the descriptor length in bytes.
    void addPoint(int id, const Eigen::Vector3d &position, const std::vector<DescriptorObservationImpl<32>> &descriptors) {
        map->addMapPoint(id).position = position;
        for (const auto &d : descriptors) map->addDescriptor(id, d, 32);
    }

    // The defaults mean unknown: a log distance of -1 and a zero direction switch off the scale
    // and viewing-direction checks for the pair, so a test that doesn't care about them can pass
    // only the bytes.
    static DescriptorObservationImpl<32> descriptor(
        const Descriptor &bytes, float logDistance = -1.0f, const Eigen::Vector3f &direction = Eigen::Vector3f::Zero()) {
        DescriptorObservationImpl<32> out;
        out.descriptor = bytes;
        out.logDistance = logDistance;
        out.viewDirection = {direction.x(), direction.y(), direction.z()};
        return out;
    }

    // Appends a run for one feature: the first descriptor gives the pixel.
    void addFeature(const Eigen::Vector2d &pixel, int groupId, const std::vector<DescriptorObservationImpl<32>> &descriptors,
        bool firstWithoutObservation = false) {
        // All entries of a run share the pixel and the group id and lie next to each other.
        // Matches name a feature by an index into entries, so the order of the addFeature calls
        // fixes the expected queryIdx values.
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            featureDescriptors.push_back(descriptors[i]);
            // Only the first entry loses its observation pointer. The later entries of such a run
            // still carry valid descriptors that would match if they were looked at.
            const bool none = firstWithoutObservation && i == 0;
            entries.push_back({pixel.cast<float>(), groupId, none ? nullptr : &featureDescriptors.back()});
        }
    }

    // The result is handed on by reference from the search object. A test that needs it after
    // another search takes a copy first, as UniqueKeepsTheCloserOfTwoFeatures does with its sorted
    // list.
    const std::vector<cv::DMatch> &run(const std::vector<int> &ids, bool unique = true,
        const std::function<bool(const slam::MapPoint &)> &filter = acceptAll) {
        return search->searchByReprojection(*map, keyFrame(), camera, ids, entries, filter, unique);
    }
};

TEST(ReprojectionSearch, SyntheticMapPrecisionAndRecall) {
    SearchFixture f;
    // The fixed seed makes the scene and the measured precision and recall repeatable. Adding or
    // removing a draw shifts all the later ones and gives a different scene.
    std::mt19937 random(41);
    std::normal_distribution<double> pixelNoise(0.0, 0.5);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // The key frame at a pose of the rendered room trajectory, seen by a
    // camera placed off the key frame's origin.
    f.keyFrame().pose = util::SE3::fromMatrix(velmora_test::makeTrajectory()[7].imuToWorld);
    // The camera centre ends up about 0.11 from the key frame's origin. For a point at depth 1
    // that is roughly 6 degrees of parallax, so a search that measured rays from the key frame's
    // origin would lose the nearer points.
    f.camera.keyFrameToCamera = util::SE3(
        Eigen::Vector3d(-0.11, 0.01, 0.0), Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY())));
    // The pose carries key-frame coordinates into the map, so multiplying by the inverse placement
    // gives camera to map, and its translation is the camera centre.
    const util::SE3 cameraToMap = f.keyFrame().pose * f.camera.keyFrameToCamera.inverse();
    const Eigen::Vector3d centre = cameraToMap.t;

    // 3000 map points: most in front of the camera within its view, the rest
    // anywhere around it (behind it included).
    constexpr int kPoints = 3000;
    std::vector<int> ids;
    std::vector<Descriptor> first(kPoints);
    std::vector<Eigen::Vector2d> pixels(kPoints);
    std::vector<bool> visible(kPoints, false);
    std::vector<float> logDistances(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        Eigen::Vector3d inCamera;
        // Four of five points, 2400 in all, fall inside the view. The rest fill a cube of side 8
        // centred on the camera. The points that repeat a descriptor (9, 19, ...) also have i % 5
        // == 4, so they come from the cube, while the point each one copies comes from the view.
        if (i % 5 != 4) {
            const double depth = 1.0 + 7.0 * uniform(random);
            // Draws a pixel uniformly over the image and back-projects it: (pixel - principal
            // point) / focal length * depth. This spreads the points evenly over the image at
            // every depth.
            inCamera = Eigen::Vector3d(((kWidth - 1) * uniform(random) - 0.5 * (kWidth - 1)) / kFocal * depth,
                ((kHeight - 1) * uniform(random) - 0.5 * (kHeight - 1)) / kFocal * depth, depth);
        } else {
            inCamera = 8.0 * Eigen::Vector3d(uniform(random) - 0.5, uniform(random) - 0.5, uniform(random) - 0.5);
        }
        const Eigen::Vector3d position = cameraToMap.transformPoint(inCamera);
        const double distance = (position - centre).norm();
        const Eigen::Vector3f direction = ((position - centre) / distance).cast<float>();
        // Every tenth point repeats the descriptor of the point before it:
        // a decoy somewhere else in the view.
        first[i] = (i % 10 == 9) ? first[i - 1] : randomDescriptor(random);
        const int level = static_cast<int>(random() % 4);
        // The farthest point in view is about 11.2 away. At level 3 that gives ln(1.728 * 11.2 /
        // 458), about -3.2, so no stored value can equal the -1 that marks an unknown scale.
        logDistances[i] = static_cast<float>(std::log(std::pow(1.2, level) * distance / kFocal));
        std::vector<DescriptorObservationImpl<32>> descriptors = {
            SearchFixture::descriptor(first[i], logDistances[i], direction)};
        // About half the points carry a second, unrelated descriptor, so the matching one is not
        // the only one to compare against.
        if (random() % 2) descriptors.push_back(SearchFixture::descriptor(randomDescriptor(random), logDistances[i], direction));
        f.addPoint(1000 + i, position, descriptors);
        ids.push_back(1000 + i);
        // Points behind the camera or closer than 0.1 keep visible at false and are never
        // projected. Dividing by a negative depth would otherwise put them at plausible pixels.
        if (inCamera.z() > 0.1) {
            pixels[i] = Eigen::Vector2d(kFocal * inCamera.x() / inCamera.z() + 0.5 * (kWidth - 1),
                kFocal * inCamera.y() / inCamera.z() + 0.5 * (kHeight - 1));
            visible[i] = pixels[i].x() >= 0 && pixels[i].x() < kWidth && pixels[i].y() >= 0 && pixels[i].y() < kHeight;
        }
    }

    // Features: noisy projections of most visible points with a few flipped
    // bits, some with a second (unrelated) level and known scale and
    // direction, and clutter with random descriptors.
    std::map<int, int> truth; // run start -> map-point id
    int group = 0;
    for (int i = 0; i < kPoints; ++i) {
        // The random draw happens only for visible points. About 70 percent of them get a feature;
        // the others stay in the map as points the camera missed.
        if (!visible[i] || uniform(random) > 0.7) continue;
        const Eigen::Vector2d pixel = pixels[i] + Eigen::Vector2d(pixelNoise(random), pixelNoise(random));
        const bool known = random() % 2;
        const Eigen::Vector3d direction = (f.map->getMapPoint(1000 + i, false).position - centre).normalized();
        // The disturbances stay well inside the limits of the search. At most 12 bits flip against
        // 51 allowed, the log distance moves by at most 0.15 against ln 2.4, about 0.875, and half
        // a pixel of noise is about 0.06 degrees.
        std::vector<DescriptorObservationImpl<32>> descriptors = {SearchFixture::descriptor(
            flipped(first[i], static_cast<int>(random() % 13), random),
            known ? logDistances[i] + 0.3f * static_cast<float>(uniform(random) - 0.5) : -1.0f,
            known ? Eigen::Vector3f(direction.cast<float>()) : Eigen::Vector3f::Zero())};
        if (random() % 3 == 0) descriptors.push_back(SearchFixture::descriptor(randomDescriptor(random)));
        // Must come before addFeature, because the current size of entries is the index at which
        // the new run will start.
        truth[static_cast<int>(f.entries.size())] = 1000 + i;
        f.addFeature(pixel, group++, descriptors);
    }
    // Clutter runs are not entered in truth, so a match to any of them lowers the precision.
    for (int i = 0; i < 300; ++i) {
        f.addFeature(Eigen::Vector2d(kWidth * uniform(random), kHeight * uniform(random)), group++,
            {SearchFixture::descriptor(randomDescriptor(random))});
    }
    // At least 2400 points are visible and 70 percent are kept, so about 1700 are expected. The
    // bound keeps the ratios below from resting on a handful of features.
    ASSERT_GT(truth.size(), 1200u);

    const std::vector<cv::DMatch> &matches = f.run(ids);
    std::size_t correct = 0;
    for (const cv::DMatch &match : matches) {
        const auto found = truth.find(match.queryIdx);
        if (found != truth.end() && found->second == match.trainIdx) ++correct;
    }
    // With no matches at all this is 0 / 0, a NaN, and the comparison below then fails as it
    // should.
    const double precision = static_cast<double>(correct) / static_cast<double>(matches.size());
    const double recall = static_cast<double>(correct) / static_cast<double>(truth.size());
    RecordProperty("precision", std::to_string(precision));
    RecordProperty("recall", std::to_string(recall));
    EXPECT_GE(precision, 0.99);
    EXPECT_GE(recall, 0.95);
}

TEST(ReprojectionSearch, RayAngleDecidesWhatIsCompared) {
    // Straight ahead of the camera, at the principal point, and the same
    // descriptor on map points 1.0, 1.9, 2.1 and 3.0 degrees off the ray.
    struct Case {
        double degrees;
        bool matched;
    };
    const std::vector<Case> cases = {{0.0, true}, {1.0, true}, {1.9, true}, {2.1, false}, {3.0, false}};
    std::mt19937 random(2);
    const Descriptor d = randomDescriptor(random);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.degrees);
        SearchFixture f;
        const double angle = c.degrees * kDegree;
        // (0.6, 0.8) has unit length, so the point lies exactly the given angle off the axis,
        // split over x and y. At 2.1 degrees the parts are about 1.26 and 1.68, so a limit applied
        // to each axis separately would wrongly accept it.
        f.addPoint(7, 4.0 * Eigen::Vector3d(std::sin(angle) * 0.6, std::sin(angle) * 0.8, std::cos(angle)),
            {SearchFixture::descriptor(d)});
        f.addFeature(Eigen::Vector2d(0.5 * (kWidth - 1), 0.5 * (kHeight - 1)), 0, {SearchFixture::descriptor(d)});
        const auto &matches = f.run({7});
        ASSERT_EQ(matches.size(), c.matched ? 1u : 0u);
        if (c.matched) {
            EXPECT_EQ(matches[0].queryIdx, 0);
            EXPECT_EQ(matches[0].trainIdx, 7);
            EXPECT_EQ(matches[0].imgIdx, -1);
            EXPECT_EQ(matches[0].distance, 0.0f);
        }
    }
}

TEST(ReprojectionSearch, DescriptorPairRules) {
    // One map point straight ahead with one descriptor, one feature there;
    // the pair's scales, directions and distance decide.
    std::mt19937 random(3);
    const Descriptor d = randomDescriptor(random);
    const Eigen::Vector3f ahead(0, 0, 1);
    const auto at = [](double degrees) {
        return Eigen::Vector3f(static_cast<float>(std::sin(degrees * kDegree)), 0.0f,
            static_cast<float>(std::cos(degrees * kDegree)));
    };
    struct Case {
        const char *name;
        float storedLog, featureLog;
        Eigen::Vector3f storedDirection, featureDirection;
        int flippedBits;
        bool matched;
    };
    // Since ln 2.4 is about 0.875, the differences 0.8 and 0.9 bracket the scale limit. Directions
    // fail at 70 degrees but pass at 90 and beyond. The perpendicular case is written out because
    // at(90) would leave a tiny positive cosine instead of an exact zero.
    const std::vector<Case> cases = {
        {"unknown stored scale", -1.0f, 5.0f, ahead, ahead, 0, true},
        {"unknown feature scale", 5.0f, -1.0f, ahead, ahead, 0, true},
        {"scales within ln 2.4", 0.0f, 0.8f, ahead, ahead, 0, true},
        {"scales beyond ln 2.4", 0.0f, 0.9f, ahead, ahead, 0, false},
        {"scales beyond ln 2.4 below", 0.0f, -0.9f, ahead, ahead, 0, false},
        {"directions 50 degrees apart", -1, -1, ahead, at(50), 0, true},
        {"directions 70 degrees apart", -1, -1, ahead, at(70), 0, false},
        {"perpendicular directions", -1, -1, ahead, Eigen::Vector3f(1, 0, 0), 0, true},
        {"directions 95 degrees apart", -1, -1, ahead, at(95), 0, true},
        {"opposite directions", -1, -1, ahead, at(150), 0, true},
        {"unknown feature direction", -1, -1, ahead, Eigen::Vector3f::Zero(), 0, true},
        {"51 differing bits", -1, -1, ahead, ahead, 51, true},
        {"52 differing bits", -1, -1, ahead, ahead, 52, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SearchFixture f;
        f.addPoint(3, Eigen::Vector3d(0, 0, 6), {SearchFixture::descriptor(d, c.storedLog, c.storedDirection)});
        Descriptor near = d;
        // Flips the first bits in order, each once, so the distance is exact, unlike with flipped.
        // For 52 bits that is bytes 0 to 5 and the low four bits of byte 6.
        for (int i = 0; i < c.flippedBits; ++i) near[static_cast<std::size_t>(i / 8)] ^= static_cast<std::uint8_t>(1u << (i % 8));
        f.addFeature(Eigen::Vector2d(0.5 * (kWidth - 1), 0.5 * (kHeight - 1)), 0,
            {SearchFixture::descriptor(near, c.featureLog, c.featureDirection)});
        const auto &matches = f.run({3});
        ASSERT_EQ(matches.size(), c.matched ? 1u : 0u);
        if (c.matched) {
            EXPECT_EQ(matches[0].distance, static_cast<float>(c.flippedBits));
        }
    }
}

TEST(ReprojectionSearch, RunsGiveOneMatchPerMapPointAtTheirBestPair) {
    SearchFixture f;
    std::mt19937 random(4);
    const Descriptor a = randomDescriptor(random), b = randomDescriptor(random);
    // Map point 5 has two descriptors; the run's three entries are 20, 7 and
    // 30 bits from the nearest of them.
    f.addPoint(5, Eigen::Vector3d(0.1, 0, 5), {SearchFixture::descriptor(a), SearchFixture::descriptor(b)});
    // Sits only about 0.11 degrees from map point 5 as seen by the camera, so the same feature
    // reaches both points and only the descriptors tell them apart.
    f.addPoint(6, Eigen::Vector3d(0.1, 0.01, 5), {SearchFixture::descriptor(a)});
    // An unrelated feature takes entry 0, so the run under test starts at entry 1. The matches
    // below must report that start even though the best pair uses entry 2.
    f.addFeature(Eigen::Vector2d(400, 20), 9, {SearchFixture::descriptor(randomDescriptor(random))});
    const Eigen::Vector2d pixel(kFocal * 0.02 + 0.5 * (kWidth - 1), 0.5 * (kHeight - 1));
    f.addFeature(pixel, 4, {SearchFixture::descriptor(flipped(a, 20, random)), SearchFixture::descriptor(flipped(b, 7, random)),
        SearchFixture::descriptor(flipped(b, 30, random))});
    // A run whose first entry has no observation is not searched.
    f.addFeature(pixel, 8, {SearchFixture::descriptor(a), SearchFixture::descriptor(a)}, true);

    const auto &matches = f.run({5, 6}, false);
    ASSERT_EQ(matches.size(), 2u);
    // Sorted by distance: map point 5 through entry 2 (7 bits), then map
    // point 6, which shares only descriptor a (about 20 bits).
    EXPECT_EQ(matches[0].queryIdx, 1);
    EXPECT_EQ(matches[0].trainIdx, 5);
    // An upper bound, because flipped may restore a bit and leave fewer than 7 differences.
    EXPECT_LE(matches[0].distance, 7.0f);
    EXPECT_EQ(matches[1].queryIdx, 1);
    EXPECT_EQ(matches[1].trainIdx, 6);
    EXPECT_GT(matches[1].distance, matches[0].distance);
    // Unique: one match per feature.
    ASSERT_EQ(f.run({5, 6}, true).size(), 1u);
}

TEST(ReprojectionSearch, UniqueKeepsTheCloserOfTwoFeatures) {
    std::mt19937 random(5);
    const Descriptor d = randomDescriptor(random);
    struct Case {
        int firstBits, secondBits;
        int keptQuery;
    };
    // Features 0 and 1 (entries 0 and 1) both see map point 2; a tie keeps
    // the earlier feature.
    for (const Case &c : std::vector<Case>{{5, 3, 1}, {3, 5, 0}, {4, 4, 0}}) {
        SCOPED_TRACE(c.firstBits * 10 + c.secondBits);
        SearchFixture f;
        f.addPoint(2, Eigen::Vector3d(0, 0, 3), {SearchFixture::descriptor(d)});
        Descriptor one = d, two = d;
        // Each feature flips bits in its own byte, so the counts are exact as long as they stay at
        // 8 or below.
        for (int i = 0; i < c.firstBits; ++i) one[0] ^= static_cast<std::uint8_t>(1u << i);
        for (int i = 0; i < c.secondBits; ++i) two[1] ^= static_cast<std::uint8_t>(1u << i);
        const Eigen::Vector2d centre(0.5 * (kWidth - 1), 0.5 * (kHeight - 1));
        f.addFeature(centre, 0, {SearchFixture::descriptor(one)});
        // The offset of (2, 1) pixels is about 0.28 degrees, so both features still see the map
        // point.
        f.addFeature(centre + Eigen::Vector2d(2, 1), 1, {SearchFixture::descriptor(two)});
        const std::vector<cv::DMatch> sorted = f.run({2}, false);
        ASSERT_EQ(sorted.size(), 2u);
        EXPECT_LE(sorted[0].distance, sorted[1].distance);
        EXPECT_EQ(sorted[0].queryIdx, c.keptQuery);
        const auto &unique = f.run({2}, true);
        ASSERT_EQ(unique.size(), 1u);
        EXPECT_EQ(unique[0].queryIdx, c.keptQuery);
        EXPECT_EQ(unique[0].distance, static_cast<float>(std::min(c.firstBits, c.secondBits)));
    }
}

TEST(ReprojectionSearch, CandidatesAndFilter) {
    SearchFixture f;
    std::mt19937 random(6);
    const Descriptor d = randomDescriptor(random);
    f.addPoint(1, Eigen::Vector3d(0, 0, 4), {SearchFixture::descriptor(d)});
    // Without descriptors a map point is never a candidate.
    f.addPoint(2, Eigen::Vector3d(0, 0, 4.5), {});
    // Behind the camera, exactly opposite the feature's ray.
    f.addPoint(3, Eigen::Vector3d(0, 0, -4), {SearchFixture::descriptor(d)});
    f.addFeature(Eigen::Vector2d(0.5 * (kWidth - 1), 0.5 * (kHeight - 1)), 0, {SearchFixture::descriptor(d)});

    EXPECT_TRUE(f.run({}).empty());
    // Point 3 lies on the line of the feature's ray but on the far side, so a test that ignored
    // the sign of the ray would accept it.
    EXPECT_TRUE(f.run({2, 3}).empty());
    EXPECT_EQ(f.run({1, 2, 3}).size(), 1u);
    EXPECT_TRUE(f.run({1}, true, [](const slam::MapPoint &p) { return p.id != 1; }).empty());
    // An empty std::function throws when it is called, so this shows that the filter is invoked
    // without a check for null.
    EXPECT_THROW(f.run({1}, true, nullptr), std::bad_function_call);

    // A pending key frame's pending map points are candidates as well.
    f.map->beginKeyFrame(2);
    f.map->addPendingMapPoint(20).position = Eigen::Vector3d(0.001, 0, 4);
    f.map->addDescriptor(20, SearchFixture::descriptor(d), 32);
    const auto &matches = f.run({20, 1});
    ASSERT_EQ(matches.size(), 1u);
    // Both points carry the same descriptor and match with zero differing bits. The first id in
    // the list is the one expected to keep the feature.
    EXPECT_EQ(matches[0].trainIdx, 20);
    EXPECT_EQ(f.run({20, 1}, false).size(), 2u);

    EXPECT_FALSE(f.search->reservedCheck(*f.map, f.keyFrame(), f.camera));
    const cv::Mat image(4, 5, CV_8UC1, cv::Scalar(9));
    const cv::Mat copy = f.search->renderReprojection(image);
    // The returned image must have its own buffer with equal pixels, so drawing on it would not
    // change the input.
    EXPECT_NE(copy.data, image.data);
    EXPECT_EQ(cv::norm(copy, image, cv::NORM_INF), 0.0);
}

} // namespace

} // namespace test_reprojection_search
