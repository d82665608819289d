// Corner values of the sample octree and the extractor's two questions
// (refinement and value), on samples of an exactly known plane.

#include "reconstruction/sample_octree.hpp"
#include "reconstruction/support/plane_samples.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace test_corner_values {

namespace {

using reconstruction::CellKey;
using reconstruction::SampleOctree;

TEST(CornerValues, PlaneDistanceWhereWellSampledElseValueOverWeight) {
    odometry::SlamParameters parameters;
    SampleOctree octree(parameters);
    const velmora_test::PlaneSamples plane =
        velmora_test::makePlaneSamples(Eigen::Vector3d(0.1, -0.2, 0.3), Eigen::Vector3d(0.2, -0.1, 1.0), 101, 0.01);
    octree.rebuild(plane.samples);
    // Some integration, so that the values are not just the initial ones.
    for (std::size_t i = 0; i < plane.samples.size(); i += 7) {
        const reconstruction::Sample &s = plane.samples[i];
        octree.integrate(s.position, 0, 1);
        octree.integrate(s.position - 0.03f * s.normal, 0.03f, 0.5f);
        octree.integrate(s.position + 0.02f * s.normal, -0.02f, 0.5f);
    }
    int planar = 0;
    int single = 0;
    int none = 0;
    for (const auto &[corner, level] : octree.cornerLevels()) {
        int wellSampled = 0;
        double values = 0;
        double weights = 0;
        for (const CellKey &key : reconstruction::cellsAtCorner(corner, level)) {
            const auto cell = octree.cells().find(key);
            if (cell == octree.cells().end()) continue;
            values += cell->second.value;
            weights += cell->second.weight;
            if (!cell->second.sparse) ++wellSampled;
        }
        const float value = octree.cornerValue(corner, level);
        const Eigen::Vector3d p = reconstruction::cornerPosition(octree.rootCube(), corner).cast<double>();
        if (wellSampled >= 2) {
            ++planar;
            EXPECT_NEAR(value, plane.signedDistance(p), 1e-5);
        } else {
            ++(wellSampled == 1 ? single : none);
            EXPECT_NEAR(value, values / weights, 1e-5 * std::abs(values / weights) + 1e-6);
        }
        // The extractor's question at the corner's position gives the same.
        EXPECT_EQ(octree.valueAt({static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())}), value);
    }
    EXPECT_GT(planar, 100);
    EXPECT_GT(single, 0);
    EXPECT_GT(none, 0);

    // Without any cell around the corner at that level: half the unit edge.
    const std::uint64_t someCorner = octree.cornerLevels().begin()->first;
    EXPECT_EQ(octree.cornerValue(someCorner, octree.maxLevel() + 3), 0.5f);
}

TEST(CornerValues, LoneEmptyRootIsFarInFront) {
    odometry::SlamParameters parameters;
    SampleOctree octree(parameters);
    octree.rebuild(reconstruction::Samples());
    // One empty cell: half the root's edge over the initial weight.
    EXPECT_NEAR(octree.cornerValue(reconstruction::mortonKey(0, 0, 0), 0), 0.5f / 1e-6f, 1.0f);
    EXPECT_FALSE(octree.refineNode({0, 0, 0, 0}));
}

TEST(CornerValues, ExtractorQuestionsAnswerCellsAndWarnOtherwise) {
    odometry::SlamParameters parameters;
    SampleOctree octree(parameters);
    const velmora_test::PlaneSamples plane =
        velmora_test::makePlaneSamples(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 1), 101, 0.01);
    octree.rebuild(plane.samples);

    // Every cell answers its split flag, those split by the balancing alone
    // (too few samples of their own) included.
    int splitByBalancing = 0;
    for (const auto &[key, cell] : octree.cells()) {
        const reconstruction::LatticePoint p = reconstruction::mortonCoordinates(key.key);
        const int shift = 20 - key.level;
        const isoOctree::NodeCoordinates node{p[0] >> shift, p[1] >> shift, p[2] >> shift, key.level};
        EXPECT_EQ(octree.refineNode(node), cell.split);
        if (cell.split && cell.sampleCount() < parameters.splitCellSamples) ++splitByBalancing;
    }
    EXPECT_GT(splitByBalancing, 0);

    // A node below the tree and a position off the corner lattice.
    const std::int64_t n = std::int64_t(1) << (octree.maxLevel() + 1);
    const velmora_test::CapturedOutput refine = velmora_test::captureOutput([&] {
        EXPECT_FALSE(octree.refineNode({n / 2, n / 2, n / 2, octree.maxLevel() + 1}));
    });
    EXPECT_EQ(refine.err, "Velmora WARN: should not happen\n");
    const reconstruction::Cube &cube = octree.rootCube();
    const float quarter = cube.size / std::ldexp(1.0f, octree.maxLevel() + 2);
    const Eigen::Vector3f offLattice = cube.center + Eigen::Vector3f::Constant(quarter);
    const velmora_test::CapturedOutput value = velmora_test::captureOutput([&] {
        EXPECT_EQ(octree.valueAt({offLattice.x(), offLattice.y(), offLattice.z()}), 1.0f);
    });
    EXPECT_EQ(value.err, "Velmora WARN: should not happen (vertex not found)\n");
}

} // namespace

} // namespace test_corner_values
