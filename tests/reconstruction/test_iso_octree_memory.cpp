// The large regions behind the octree's pools: released regions are kept and
// handed out again, within a bound, and an extraction over reused (dirty)
// memory, or into a surface that held another, gives the same surface as one
// over fresh memory into an empty surface.

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/iso_octree_memory.hpp"
#include "reconstruction/support/field_traverser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace test_iso_octree_memory {

namespace {

using isoOctree::kRetainedRegionBytes;
using isoOctree::mapLargeRegion;
using isoOctree::releaseRetainedRegions;
using isoOctree::retainedRegionBytes;
using isoOctree::unmapLargeRegion;

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool alignedTo2MiB(const void *p) {
    return reinterpret_cast<std::uintptr_t>(p) % (2 * kMiB) == 0;
}

TEST(IsoOctreeMemory, ReleasedRegionsAreReusedBySizeWithinTheBound) {
    releaseRetainedRegions();
    ASSERT_EQ(retainedRegionBytes(), 0u);

    // 3 MiB rounds up to 4 MiB: a later request of 4 MiB gets the same
    // region, one of 6 MiB does not.
    char *first = static_cast<char *>(mapLargeRegion(3 * kMiB));
    ASSERT_TRUE(alignedTo2MiB(first));
    std::memset(first, 0x5A, 3 * kMiB);
    unmapLargeRegion(first, 3 * kMiB);
    EXPECT_EQ(retainedRegionBytes(), 4 * kMiB);
    void *other = mapLargeRegion(6 * kMiB);
    EXPECT_NE(other, first);
    EXPECT_EQ(retainedRegionBytes(), 4 * kMiB);
    void *again = mapLargeRegion(4 * kMiB);
    EXPECT_EQ(again, first);
    EXPECT_EQ(retainedRegionBytes(), 0u);
    // Still writable all through.
    std::memset(again, 0x33, 4 * kMiB);
    unmapLargeRegion(again, 4 * kMiB);
    unmapLargeRegion(other, 6 * kMiB);
    EXPECT_EQ(retainedRegionBytes(), 10 * kMiB);

    // Of the same size, the newest comes back first.
    void *newer = mapLargeRegion(4 * kMiB);
    EXPECT_EQ(newer, first);
    unmapLargeRegion(newer, 4 * kMiB);
    // Sizes go by classes (2^k and 3 2^(k - 1) times 2 MiB): a list a little
    // shorter than last time finds its region again.
    void *shorter = mapLargeRegion(5 * kMiB);
    EXPECT_EQ(shorter, other);
    unmapLargeRegion(shorter, 5 * kMiB);
    EXPECT_EQ(retainedRegionBytes(), 10 * kMiB);

    // Beyond the bound the oldest go: fill it with 2 MiB regions released
    // after the two above, which then are gone while the rest stays.
    std::vector<void *> small;
    for (std::size_t n = 0; n < kRetainedRegionBytes / (2 * kMiB); ++n) small.push_back(mapLargeRegion(2 * kMiB));
    for (void *region : small) unmapLargeRegion(region, 2 * kMiB);
    EXPECT_EQ(retainedRegionBytes(), kRetainedRegionBytes);
    void *fresh6 = mapLargeRegion(6 * kMiB);
    void *fresh4 = mapLargeRegion(4 * kMiB);
    EXPECT_EQ(retainedRegionBytes(), kRetainedRegionBytes);
    EXPECT_EQ(mapLargeRegion(2 * kMiB), small.back());
    unmapLargeRegion(small.back(), 2 * kMiB);
    unmapLargeRegion(fresh6, 6 * kMiB);
    unmapLargeRegion(fresh4, 4 * kMiB);
    EXPECT_LE(retainedRegionBytes(), kRetainedRegionBytes);

    // A region larger than the bound is never kept.
    releaseRetainedRegions();
    void *huge = mapLargeRegion(kRetainedRegionBytes + 2 * kMiB);
    ASSERT_TRUE(alignedTo2MiB(huge));
    unmapLargeRegion(huge, kRetainedRegionBytes + 2 * kMiB);
    EXPECT_EQ(retainedRegionBytes(), 0u);

    releaseRetainedRegions();
    EXPECT_EQ(retainedRegionBytes(), 0u);
}

TEST(IsoOctreeMemory, ReusedRegionsAndSurfacesGiveTheSameSurface) {
    using velmora_test::FieldTraverser;
    using Octree = isoOctree::Octree<float>;
    FieldTraverser::Settings settings;
    settings.size = 2;
    // Deep enough for the pools to take large regions.
    settings.maxDepth = 8;
    FieldTraverser sphere(velmora_test::sphereField({0.02, -0.04, 0.03}, 0.45), settings, velmora_test::refineNearSurface);
    FieldTraverser otherSphere(velmora_test::sphereField({-0.1, 0.1, 0.0}, 0.7), settings, velmora_test::refineNearSurface);

    releaseRetainedRegions();
    Octree::Surface fresh;
    Octree::extractSurface(sphere, fresh);
    ASSERT_FALSE(fresh.triangles.empty());

    // The other surface leaves its nodes, values and keys in the kept
    // regions, which the next extraction gets back as they are.
    Octree::Surface scratch;
    Octree::extractSurface(otherSphere, scratch);
    ASSERT_GT(retainedRegionBytes(), 0u);
    Octree::Surface reused;
    Octree::extractSurface(sphere, reused);
    EXPECT_EQ(reused.vertices, fresh.vertices);
    EXPECT_EQ(reused.triangles, fresh.triangles);

    // Into a surface that holds a larger one (its lists are refilled in
    // place) and into one that holds a smaller one (they are replaced):
    // nothing of the old surface stays.
    ASSERT_GT(scratch.triangles.size(), fresh.triangles.size());
    Octree::extractSurface(sphere, scratch);
    EXPECT_EQ(scratch.vertices, fresh.vertices);
    EXPECT_EQ(scratch.triangles, fresh.triangles);
    Octree::Surface small;
    FieldTraverser::Settings coarse = settings;
    coarse.maxDepth = 3;
    FieldTraverser coarseSphere(velmora_test::sphereField({0.02, -0.04, 0.03}, 0.45), coarse, velmora_test::refineNearSurface);
    Octree::extractSurface(coarseSphere, small);
    ASSERT_FALSE(small.triangles.empty());
    Octree::extractSurface(sphere, small);
    EXPECT_EQ(small.vertices, fresh.vertices);
    EXPECT_EQ(small.triangles, fresh.triangles);
}

} // namespace

} // namespace test_iso_octree_memory
