#ifndef VELMORA_TESTS_RECONSTRUCTION_SUPPORT_MESH_CHECKS_HPP
#define VELMORA_TESTS_RECONSTRUCTION_SUPPORT_MESH_CHECKS_HPP

// Checks on extracted iso-surfaces that do not rely on the extractor: edge
// use, Euler characteristic, enclosed volume and where the vertices lie.

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/support/field_traverser.hpp"

#include <gtest/gtest.h>

namespace velmora_test {

using IsoSurface = isoOctree::Octree<float>::Surface;

// Every undirected edge is used by exactly two triangles, once in each
// direction; with `openAtCubeBoundary`, an edge may instead be used once when
// both its ends lie on the boundary of the traverser's cube. Also refuses
// indices out of range, degenerate index triples and unused vertices.
testing::AssertionResult isClosedAndConsistentlyOriented(const IsoSurface &surface, const FieldTraverser *openAtCubeBoundary = nullptr);

// V - E + F over the undirected edges.
long eulerCharacteristic(const IsoSurface &surface);

// Sum of the signed tetrahedra from the origin: positive when the triangles
// face outwards.
double signedVolume(const IsoSurface &surface);

// Each vertex lies on an axis-aligned lattice edge of some depth up to
// maxDepth whose end values (the traverser's field, taken as float) straddle
// 0, at the linear zero crossing within `tolerance` (world units). Needs a
// cube whose lattice points are exact in float.
testing::AssertionResult verticesOnLinearCrossings(const IsoSurface &surface, const FieldTraverser &traverser,
                                                   double tolerance);

} // namespace velmora_test

#endif
