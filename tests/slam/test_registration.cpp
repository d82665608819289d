// The registration module's parts against independent references: brute-
// force nearest neighbours and leaf grouping, analytic normals of planes and
// spheres, Eigen's umeyama, the polar decomposition of a rigid transform.

#include "slam/registration/data_point_filters.hpp"
#include "slam/registration/data_points.hpp"
#include "slam/registration/error_minimizers.hpp"
#include "slam/registration/kd_tree_matcher.hpp"
#include "slam/registration/outlier_filters.hpp"
#include "slam/registration/rigid_transformation.hpp"

#include "core/util/eigen_decompositions.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace test_registration {

namespace {

using slam::registration::DataPoints;

// Divides a raw 32-bit draw by 2^32, so the result lies in [0, 1) and never reaches 1. The
// standard fixes the output sequence of std::mt19937 but not that of its distributions, so a seed
// gives the same draws with any standard library.
double uniform(std::mt19937 &random) { return static_cast<double>(random()) / 4294967296.0; }

// Rounds the points to float and writes only the first three rows; the fourth stays as withSize
// made it. The transform test at the end of the file counts on a 1 there. Normals are not part of
// the result, so a test that needs them adds them itself.
DataPoints cloudOf(const std::vector<Eigen::Vector3d> &points) {
    DataPoints cloud = DataPoints::withSize(static_cast<Eigen::Index>(points.size()), false);
    for (std::size_t i = 0; i < points.size(); ++i) {
        cloud.features.col(static_cast<Eigen::Index>(i)).head<3>() = points[i].cast<float>();
    }
    return cloud;
}

std::vector<Eigen::Vector3d> randomPoints(int n, double extent, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < n; ++i) points.emplace_back(extent * uniform(random), extent * uniform(random), extent * uniform(random));
    return points;
}

// The reading fills a cube of side 1.2 and the reference one of side 1.0, so some reading points
// lie outside the reference and have no neighbour within the small radii. This way both outcomes,
// an id and -1, are compared.
TEST(KDTreeMatcher, NearestWithinMaxDistAsBruteForce) {
    const DataPoints reference = cloudOf(randomPoints(500, 1.0, 3));
    const DataPoints reading = cloudOf(randomPoints(400, 1.2, 4));
    for (const float maxDist : {0.02f, 0.05f, 1.0f}) {
        slam::registration::KDTreeMatcher matcher(maxDist);
        matcher.init(reference);
        const auto matches = matcher.findClosests(reading);
        int matched = 0;
        for (Eigen::Index i = 0; i < reading.size(); ++i) {
            double best = std::numeric_limits<double>::infinity();
            int bestId = -1;
            for (Eigen::Index j = 0; j < reference.size(); ++j) {
                // The reference distances start from the same float coordinates the matcher is
                // given, and only the norm is taken in double. Measuring from the original double
                // points could pick another neighbour when two are almost equally near.
                const double d = (reading.features.col(i).head<3>() - reference.features.col(j).head<3>()).cast<double>().norm();
                if (d < best) best = d, bestId = static_cast<int>(j);
            }
            const int expected = best <= maxDist ? bestId : -1;
            EXPECT_EQ(matches.ids[static_cast<std::size_t>(i)], expected) << "maxDist " << maxDist << " point " << i;
            matched += expected >= 0;
        }
        // No reading point is further than 0.2 * sqrt(3), about 0.35, from the reference cube, so
        // with radius 1 each must have a match. This guards the brute-force side: a loop that only
        // ever yielded -1 would be noticed here.
        if (maxDist == 1.0f) {
            EXPECT_EQ(matched, reading.size());
        }
    }
}

TEST(KDTreeMatcher, MaxDistBoundary) {
    const float maxDist = 0.15f;
    const DataPoints reference = cloudOf({Eigen::Vector3d(0, 0, 0)});
    struct Case {
        double distance;
        bool matched;
    };
    // The distances 0.14985 and 0.15015 bracket the radius closely without testing equality, which
    // float rounding could tip either way. The last case, at 0.3, also tells distance from squared
    // distance: 0.09 would pass as below 0.15.
    for (const Case c : {Case{0.5 * maxDist, true}, Case{0.999 * maxDist, true}, Case{1.001 * maxDist, false},
             Case{2.0 * maxDist, false}}) {
        slam::registration::KDTreeMatcher matcher(maxDist);
        matcher.init(reference);
        const auto matches = matcher.findClosests(cloudOf({Eigen::Vector3d(0, c.distance, 0)}));
        EXPECT_EQ(matches.ids[0] == 0, c.matched) << c.distance;
    }
    // An empty reference matches nothing.
    slam::registration::KDTreeMatcher matcher(maxDist);
    // Even without a reference, findClosests must return one id for each reading point, so ids[0]
    // exists and is -1.
    matcher.init(DataPoints());
    EXPECT_EQ(matcher.findClosests(reference).ids[0], -1);
}

// Points of a surface as a key frame sees it: the sensor at the origin.
DataPoints estimateOrientedNormals(const std::vector<Eigen::Vector3d> &points) {
    DataPoints cloud = cloudOf(points);
    // Orienting comes last, as it can only turn normals that are already there, and judges them by
    // the observation directions. A step moved behind it would leave the signs of the normals
    // unsettled.
    slam::registration::createObservationDirectionFilter()->inPlaceFilter(cloud);
    slam::registration::createSurfaceNormalFilter(7, 0.1f)->inPlaceFilter(cloud);
    slam::registration::createOrientNormalsFilter()->inPlaceFilter(cloud);
    return cloud;
}

TEST(NormalFilters, AnalyticNormalsFacingTheSensor) {
    std::mt19937 random(11);
    // A tilted plane 2 m in front of the sensor, and a sphere of radius 0.5 m
    // around (0, 0, 3), seen from inside its bounding range (the near cap).
    const Eigen::Vector3d planeNormal = Eigen::Vector3d(0.2, -0.3, 1.0).normalized();
    const Eigen::Vector3d planePoint(0, 0, 2);
    // u and v are perpendicular unit vectors that span the plane. With offsets of up to 0.5 along
    // each, the points fill a 1 m square and stay on the plane, so planeNormal is the exact answer
    // at every point.
    const Eigen::Vector3d u = planeNormal.unitOrthogonal();
    const Eigen::Vector3d v = planeNormal.cross(u);
    std::vector<Eigen::Vector3d> plane;
    for (int i = 0; i < 1500; ++i) plane.push_back(planePoint + (uniform(random) - 0.5) * u + (uniform(random) - 0.5) * v);
    const Eigen::Vector3d centre(0, 0, 3);
    std::vector<Eigen::Vector3d> sphere;
    // The near cap (within 60 degrees of -z) on a Fibonacci lattice: even
    // spacing, so that every neighbourhood is balanced.
    for (int i = 0; i < 4000; ++i) {
        // Equal steps in the cosine cover equal areas of a sphere. The argument runs from just
        // under 1 down to just over 0.5, so the polar angle goes from near 0 to near 60 degrees.
        const double polar = std::acos(1.0 - 0.5 * (i + 0.5) / 4000);
        // Turning by the golden angle, about 137.5 degrees, from one point to the next keeps
        // successive points from lining up in spokes.
        const double azimuth = i * M_PI * (3.0 - std::sqrt(5.0));
        sphere.push_back(centre + 0.5 * Eigen::Vector3d(std::sin(polar) * std::cos(azimuth),
                                            std::sin(polar) * std::sin(azimuth), -std::cos(polar)));
    }
    struct Case {
        const char *name;
        const std::vector<Eigen::Vector3d> *points;
        double maxAngleDegrees;
    };
    // The plane's limit only has to absorb float rounding. The sphere's is wider because a plane
    // fitted to a curved neighbourhood is an approximation of the tangent plane.
    for (const Case c : {Case{"plane", &plane, 0.05}, Case{"sphere", &sphere, 3.0}}) {
        const DataPoints cloud = estimateOrientedNormals(*c.points);
        ASSERT_TRUE(cloud.hasNormals);
        for (Eigen::Index i = 0; i < cloud.size(); ++i) {
            const Eigen::Vector3d p = (*c.points)[static_cast<std::size_t>(i)];
            // The plane's normal points away from the sensor and is flipped below. The sphere's
            // outward normal already faces it on the whole cap: at the 60 degree rim its product
            // with -p is 1.5 - 0.5 = 1.
            Eigen::Vector3d expected = c.points == &plane ? planeNormal : Eigen::Vector3d((p - centre).normalized());
            // Facing the sensor at the origin.
            if (expected.dot(-p) < 0) expected = -expected;
            const Eigen::Vector3d normal = cloud.normals.col(i).cast<double>();
            ASSERT_NEAR(normal.norm(), 1.0, 1e-5) << c.name;
            // Rounding can push the product of two unit vectors slightly above 1, where acos gives
            // NaN and the comparison would fail. A normal with the wrong sign shows up as an angle
            // near 180 degrees, so this checks the orientation too.
            EXPECT_LT(std::acos(std::min(1.0, normal.dot(expected))) * 180 / M_PI, c.maxAngleDegrees) << c.name << " " << i;
        }
    }
}

TEST(NormalFilters, TooFewNeighboursGiveZeroNormalsThatAreRemoved) {
    // Two close points and a far one: no point has three within 0.1 m except
    // in the cluster of four.
    DataPoints cloud = estimateOrientedNormals({Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0.01, 0, 1),
        Eigen::Vector3d(5, 0, 1), Eigen::Vector3d(2, 2, 1), Eigen::Vector3d(2.01, 2, 1), Eigen::Vector3d(2, 2.01, 1),
        Eigen::Vector3d(2.01, 2.01, 1.001)});
    // The first two points have only themselves and each other within the radius, and the third is
    // alone. All three keep a zero normal instead of one fitted to too few points.
    EXPECT_TRUE(cloud.normals.leftCols<3>().isZero());
    EXPECT_FALSE(cloud.normals.rightCols<4>().col(0).isZero());
    cloud.normals(0, 0) = std::numeric_limits<float>::quiet_NaN(); // NaN counts as a normal
    slam::registration::removePointsWithoutNormals(cloud);
    // Columns 1 and 2 go; column 0 stays because of its NaN, and so do the four of the cluster.
    // The survivors keep their order, so x reads 0 and then 2, the first point of the cluster.
    ASSERT_EQ(cloud.size(), 5);
    EXPECT_FLOAT_EQ(cloud.features(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(cloud.features(0, 1), 2.0f);
}

TEST(NormalFiltersDeathTest, RemovingWithoutNormalsIsABrokenInvariant) {
    DataPoints cloud = cloudOf({Eigen::Vector3d(1, 2, 3)});
    EXPECT_DEATH(slam::registration::removePointsWithoutNormals(cloud),
        "RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
}

// Points generated cell by cell on a grid of 2^depth cells per axis whose
// cube the corner points (0, 0, 0) and (L, L, L) fix as the octree's root:
// every leaf holds exactly the points generated in its cell.
TEST(OctreeGridFilter, LeavesAsBruteForceGrouping) {
    struct Case {
        double rootSize;
        float maxSizeByNode;
        int cellsPerAxis;
    };
    // The root is halved until a node is no larger than the limit: 1.6 takes four halvings to
    // reach 0.1, so 16 cells; 1.0 goes through 0.5 to 0.25, so 4; 0.5 already fits under 0.6, so
    // 1.
    for (const Case c : {Case{1.6, 0.1f, 16}, Case{1.0, 0.3f, 4}, Case{0.5, 0.6f, 1}}) {
        std::mt19937 random(5);
        const double cell = c.rootSize / c.cellsPerAxis;
        std::vector<Eigen::Vector3d> points = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(c.rootSize)};
        std::vector<Eigen::Vector3d> normals = {Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitX()};
        for (int i = 0; i < 600; ++i) {
            Eigen::Vector3d p;
            for (int a = 0; a < 3; ++a) {
                const int index = static_cast<int>(random() % static_cast<unsigned>(c.cellsPerAxis));
                // Points keep to the middle 80 percent of their cell, so rounding to float cannot
                // carry one over a border. With cells of 0.25, index 2 gives coordinates from
                // 0.525 to 0.725.
                p(a) = (index + 0.1 + 0.8 * uniform(random)) * cell;
            }
            points.push_back(p);
            normals.push_back(Eigen::Vector3d(uniform(random) - 0.5, uniform(random) - 0.5, 1.0).normalized());
        }
        DataPoints cloud = cloudOf(points);
        cloud.hasNormals = true;
        cloud.normals.resize(3, cloud.size());
        for (std::size_t i = 0; i < normals.size(); ++i) cloud.normals.col(static_cast<Eigen::Index>(i)) = normals[i].cast<float>();
        slam::registration::createOctreeGridFilter(c.maxSizeByNode)->inPlaceFilter(cloud);

        // Brute force: group by cell, centroid and renormalised mean normal.
        std::map<std::array<int, 3>, std::pair<Eigen::Vector3d, Eigen::Vector3d>> sums;
        std::map<std::array<int, 3>, int> counts;
        for (std::size_t i = 0; i < points.size(); ++i) {
            std::array<int, 3> key;
            // The far corner lies on the outer border and would get an index one too high: 1.0 /
            // 0.25 = 4, where the last cell is 3. The clamp puts it in the last cell.
            for (int a = 0; a < 3; ++a) key[a] = std::min(c.cellsPerAxis - 1, static_cast<int>(points[i](a) / cell));
            auto &sum = sums[key];
            // Eigen vectors made by the map are not zeroed, so the first point of a cell has to
            // clear both sums before anything is added.
            if (counts[key]++ == 0) sum = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
            sum.first += points[i];
            sum.second += normals[i];
        }
        ASSERT_EQ(cloud.size(), static_cast<Eigen::Index>(sums.size())) << c.rootSize;
        int found = 0;
        for (const auto &[key, sum] : sums) {
            const Eigen::Vector3d centroid = sum.first / counts[key];
            for (Eigen::Index j = 0; j < cloud.size(); ++j) {
                // No order of the leaves is assumed, so each group searches the whole cloud for
                // its centroid. The tolerance covers the filter working on float points while the
                // sums use the double ones.
                if ((cloud.features.col(j).head<3>().cast<double>() - centroid).norm() > 1e-5) continue;
                ++found;
                EXPECT_LT((cloud.normals.col(j).cast<double>() - sum.second.normalized()).norm(), 1e-5);
            }
        }
        EXPECT_EQ(found, static_cast<int>(sums.size())) << c.rootSize;
    }
}

TEST(PointToPointMinimizer, MatchesUmeyamaOnKnownCorrespondences) {
    const std::vector<Eigen::Vector3d> reading = randomPoints(200, 2.0, 8);
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const Eigen::Vector3d translation(0.3, -0.2, 0.5);
    std::mt19937 random(9);
    std::vector<Eigen::Vector3d> reference;
    for (const auto &p : reading) {
        // The offsets of 0 to 0.01 per axis mean that no rigid transform fits all pairs exactly.
        // The minimiser therefore has to find the least-squares answer, not merely recover the
        // rotation and translation above.
        reference.push_back(rotation * p + translation + 0.01 * Eigen::Vector3d(uniform(random), uniform(random), uniform(random)));
    }
    const DataPoints readingCloud = cloudOf(reading);
    const DataPoints referenceCloud = cloudOf(reference);
    slam::registration::Matches matches;
    slam::registration::Weights weights;
    // Three of every four of the 200 pairs are used, which makes 150 columns. Changing the number
    // of points or the share left out means changing this size as well.
    Eigen::Matrix3Xd from(3, 150), to(3, 150);
    int used = 0;
    for (int i = 0; i < 200; ++i) {
        // Every fourth pair is left out through its weight.
        const bool use = i % 4 != 3;
        matches.ids.push_back(i);
        matches.squaredDistances.push_back(0);
        weights.push_back(use ? 1.0f : 0.0f);
        if (use) {
            // The pairs are read back from the clouds so that umeyama sees the same float-rounded
            // coordinates as the minimiser. With the original doubles the two results would differ
            // by more than the 1e-9 allowed.
            from.col(used) = readingCloud.features.col(i).head<3>().cast<double>();
            to.col(used) = referenceCloud.features.col(i).head<3>().cast<double>();
            ++used;
        }
    }
    // The last argument turns scale estimation off, so the reference is a pure rotation and
    // translation.
    const Eigen::Matrix4d expected = Eigen::umeyama(from, to, false);
    auto minimizer = slam::registration::createPointToPointWithCovErrorMinimizer();
    const Eigen::Matrix4d step = minimizer->compute(readingCloud, referenceCloud, matches, weights);
    EXPECT_LT((step - expected).cwiseAbs().maxCoeff(), 1e-9) << step << "\n" << expected;
    // The covariance is symmetric and positive definite for a 3-D spread.
    const auto &covariance = minimizer->getCovariance();
    // Symmetry needs a check of its own, because the self-adjoint solver below reads only one
    // triangle of the matrix and would not notice a difference in the other.
    EXPECT_LT((covariance - covariance.transpose()).cwiseAbs().maxCoeff(), 1e-15);
    // The library's dynamic-size solver: a 6x6 one of its own would cost this
    // file seconds of compile time for one check.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> spectrum{Eigen::MatrixXd(covariance)};
    EXPECT_GT(spectrum.eigenvalues().minCoeff(), 0);
}

TEST(TrimmedDistOutlierFilter, KeepsTheNearestShareOfTheMatchedPoints) {
    slam::registration::Matches matches;
    // 10 points, 8 matched with distinct distances, 2 unmatched.
    for (int i = 0; i < 10; ++i) {
        const bool matched = i != 2 && i != 7;
        matches.ids.push_back(matched ? 0 : -1);
        // Since 7 and 10 share no factor, the values differ for all ten indices; the matched ones
        // get 0, 7, 1, 8, 5, 2, 6 and 3. They are out of order, so keeping the first few entries
        // would not pass.
        matches.squaredDistances.push_back(matched ? static_cast<float>((i * 7) % 10) : std::numeric_limits<float>::infinity());
    }
    struct Case {
        float ratio;
        int kept;
    };
    // The share is taken of the 8 matched points, not of all 10, and rounded down: 0.85 * 8 = 6.8
    // keeps 6, and 0.1 * 8 = 0.8 keeps none.
    for (const Case c : {Case{0.85f, 6}, Case{0.5f, 4}, Case{1.0f, 8}, Case{0.1f, 0}}) {
        const auto weights =
            slam::registration::createTrimmedDistOutlierFilter(c.ratio)->compute(DataPoints(), DataPoints(), matches);
        int kept = 0;
        // The start values let the final comparison hold when one side is empty: with nothing kept
        // -1 is below every distance, and with nothing dropped every kept distance is below
        // infinity.
        float largestKept = -1, smallestDropped = std::numeric_limits<float>::infinity();
        for (int i = 0; i < 10; ++i) {
            if (weights[static_cast<std::size_t>(i)] > 0) {
                ++kept;
                EXPECT_GE(matches.ids[static_cast<std::size_t>(i)], 0);
                largestKept = std::max(largestKept, matches.squaredDistances[static_cast<std::size_t>(i)]);
            } else if (matches.ids[static_cast<std::size_t>(i)] >= 0) {
                smallestDropped = std::min(smallestDropped, matches.squaredDistances[static_cast<std::size_t>(i)]);
            }
        }
        EXPECT_EQ(kept, c.kept) << c.ratio;
        EXPECT_LE(kept, c.ratio * 10);
        EXPECT_LT(largestKept, smallestDropped) << c.ratio;
    }
}

TEST(RigidTransformation, ValidityAndProjectionOntoTheNearestRotation) {
    const slam::registration::RigidTransformation rigid;
    Eigen::Matrix4f rotation = Eigen::Matrix4f::Identity();
    rotation.topLeftCorner<3, 3>() = Eigen::AngleAxisf(0.7f, Eigen::Vector3f(0, 1, 1).normalized()).toRotationMatrix();
    rotation.topRightCorner<3, 1>() = Eigen::Vector3f(1, 2, 3);
    struct Case {
        const char *name;
        Eigen::Matrix4f transform;
        bool valid;
    };
    Eigen::Matrix4f slightlyOff = rotation;
    slightlyOff(0, 1) += 2e-7f;
    Eigen::Matrix4f off = rotation;
    off(0, 1) += 1e-4f;
    Eigen::Matrix4f reflection = rotation;
    // Negating one column leaves the columns orthonormal but makes the determinant -1, so a check
    // of orthogonality alone would accept this matrix.
    reflection.col(2) *= -1.0f;
    Eigen::Matrix4f notANumber = rotation;
    // Comparisons with NaN are false, so a check that only looks for an error above a limit would
    // let this one through.
    notANumber(1, 1) = std::numeric_limits<float>::quiet_NaN();
    Eigen::Matrix4f bottom = rotation;
    bottom(3, 0) = 0.1f;
    for (const Case &c : {Case{"rotation", rotation, true}, Case{"within 1e-6", slightlyOff, true},
             Case{"off by 1e-4", off, false}, Case{"reflection", reflection, false}, Case{"NaN", notANumber, false},
             Case{"bottom row", bottom, false}}) {
        EXPECT_EQ(rigid.checkParameters(c.transform), c.valid) << c.name;
        if (!c.valid) {
            // The cloud is empty, so the exception has to come from the check of the transform and
            // not from work on points.
            EXPECT_THROW(rigid.compute(DataPoints(), c.transform), slam::registration::TransformationError) << c.name;
        }
    }
    // The polar decomposition R S (S symmetric positive definite) has R as
    // its nearest rotation.
    Eigen::Matrix3f stretch;
    stretch << 1.05f, 0.02f, 0.0f, 0.02f, 0.97f, 0.01f, 0.0f, 0.01f, 1.01f;
    Eigen::Matrix4f stretched = rotation;
    stretched.topLeftCorner<3, 3>() = rotation.topLeftCorner<3, 3>() * stretch;
    const Eigen::Matrix4f corrected = rigid.correctParameters(stretched);
    EXPECT_TRUE(rigid.checkParameters(corrected));
    // The difference covers the whole 4x4 matrix, so the correction must also leave the
    // translation and the bottom row as they were.
    EXPECT_LT((corrected - rotation).cwiseAbs().maxCoeff(), 1e-6f);

    // Positions move by the whole transform, normals turn with it.
    DataPoints cloud = cloudOf({Eigen::Vector3d(1, 0, 0)});
    cloud.hasNormals = true;
    cloud.normals.setZero(3, 1);
    cloud.normals(2, 0) = 1.0f;
    const DataPoints moved = rigid.compute(cloud, rotation);
    // The fourth coordinate of 1 brings the translation into the product. The normal below is
    // multiplied by the 3x3 block alone, so a normal that was also shifted would fail.
    EXPECT_LT((moved.features.col(0) - rotation * Eigen::Vector4f(1, 0, 0, 1)).norm(), 1e-6f);
    EXPECT_LT((moved.normals.col(0) - rotation.topLeftCorner<3, 3>() * Eigen::Vector3f(0, 0, 1)).norm(), 1e-6f);
}

} // namespace

} // namespace test_registration
