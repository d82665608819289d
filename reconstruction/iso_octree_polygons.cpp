/*
 * Turns a refined Tree into vertices and triangles, leaf by leaf. The vertex pass resolves the
 * crossings on a leaf's edges to the finest segments there and enters them by key in rootMap,
 * whose value is the place in vertexList. The polygon pass gathers rings of crossings, reads their
 * vertices from the same map and triangulates each ring as it closes, so the vertices of
 * neighbouring leaves must exist by then. For a coarse leaf, segments, keyPairs and endTable are
 * refilled and used in a fixed order: collect, balance, close, join. The tree is held by reference
 * and must outlive the extractor.
 */
#include "reconstruction/iso_octree_polygons.hpp"

#include "reconstruction/iso_octree_case_tables.hpp"

#include <cstdio>

namespace isoOctree {
namespace {

// The two axes across an edge, in increasing order.
std::array<int, 2> transverseAxes(int edge) {
    switch (edgeAxis(edge)) {
    case 0: return {1, 2};
    case 1: return {0, 2};
    default: return {0, 1};
    }
}

NodeIndex parentIndex(const NodeIndex &index) {
    // Holds from depth 1 up; getRootPair asks for it only after finding that the node has a
    // parent.
    return {index.depth - 1, index.x >> 1, index.y >> 1, index.z >> 1};
}

// The index of the sibling in octant `k`.
NodeIndex siblingIndex(const NodeIndex &index, int k) {
    return parentIndex(index).child(k);
}

} // namespace

std::int64_t rootKey(int edge, const NodeIndex &node, int maxDepth) {
    const int axis = edgeAxis(edge);
    const std::array<int, 2> across = transverseAxes(edge);
    const int shift = maxDepth - node.depth + 1;
    // On the common lattice a corner has one coordinate whatever the depth of the node it is taken
    // from: with maxDepth 3, offset 1 at depth 2 gives 1 << 2 = 4, and offset 2 at depth 3 gives 2
    // << 1 = 4.
    const std::int64_t t1 = static_cast<std::int64_t>(node.offset(across[0]) + (edge & 1)) << shift;
    const std::int64_t t2 = static_cast<std::int64_t>(node.offset(across[1]) + ((edge >> 1) & 1)) << shift;
    // Depths 0, 1 and 2 use the numbers 0, 1 to 2 and 3 to 6, so a segment and its halves do not
    // collide. A node at depth 2 with offset 1 along the axis gets 3 + 1 = 4.
    const std::int64_t segment = (std::int64_t{1} << node.depth) - 1 + node.offset(axis);
    return axis | (t1 << 5) | (t2 << 25) | (segment << 45);
}

std::size_t RootKeyHash::operator()(std::int64_t key) const {
    const auto k = static_cast<std::uint64_t>(key);
    const int axis = static_cast<int>(k & 31);
    const std::uint64_t first = (k >> 5) & 0xFFFFF;
    const std::uint64_t second = (k >> 25) & 0xFFFFF;
    // Segment 2^d - 1 + offset of its line, halved d times.
    const std::uint64_t segment = (k >> 45) + 1;
    // The added 1 makes the number 2^d + offset with the offset below 2^d, so its top bit gives
    // the depth: 4 + 1 = 5 is binary 101, hence depth 2 and offset 1. It also keeps zero away from
    // the builtin, whose result is undefined there.
    const int depth = 63 - __builtin_clzll(segment);
    const std::uint64_t offset = segment - (std::uint64_t{1} << depth);
    const int shift = maxDepth - depth;
    // A segment is 2^(shift + 1) lattice units long. Depth 2, offset 1 and maxDepth 3 give 4 + 2 =
    // 6, halfway between 4 and 8. This holds only if maxDepth is the one the key was made with.
    const std::uint64_t middle = (offset << (shift + 1)) + (std::uint64_t{1} << shift);
    // Halved, the coordinates lose a bit that is the same for all edges of
    // one axis (the transverse lattice coordinates are even, the finest
    // midpoints odd), which would leave most probe positions unused; the
    // axis goes below the code instead, keeping the three edges of a cell
    // side by side.
    const std::uint64_t morton = axis == 0   ? mortonCode(middle >> 1, first >> 1, second >> 1)
                                 : axis == 1 ? mortonCode(first >> 1, middle >> 1, second >> 1)
                                             : mortonCode(first >> 1, second >> 1, middle >> 1);
    return latticeHash((morton << 2) | static_cast<std::uint64_t>(axis), k);
}

// The hash needs the tree's depth to decode keys, so the map is built with a hasher carrying it
// rather than a default one.
PolygonExtractor::PolygonExtractor(const Tree &tree)
    : tree(tree), tables(caseTables()), maxDepth(tree.maxDepth()), neighbourCache(tree.maxDepth()), rootMap(0, RootKeyHash{tree.maxDepth()}) {}

void PolygonExtractor::reserve(std::size_t vertexCount, std::size_t triangleCount) {
    rootMap.reserve(vertexCount);
    vertexList.reserve(vertexCount);
    triangleList.reserve(triangleCount);
}

void PolygonExtractor::closePolygon() {
    // The polygon holds indices into vertexList, so the positions they refer to must have been
    // appended before this call.
    triangulator.appendTriangles(vertexList, polygon.data(), polygon.size(), triangleList);
    polygon.clear();
}

// Works by recursion: a leaf first hands over to a subdivided neighbour on the same edge, then a
// subdivided node hands over to the child holding the crossing, where the search starts again.
// Node, index and edge describe one place together and must change together; index is a copy for
// that reason.
bool PolygonExtractor::getRootIndex(const OctNode *node, NodeIndex index, int edge, EdgeRoot &root) const {
    // This also works for interior nodes, since settleLeaf passes the corner signs up to them.
    if (!hasEdgeRoot(node->caseIndex, edge)) return false;
    // Refinement stops at maxDepth, so no neighbour can be finer and the search is skipped.
    if (index.depth == maxDepth) {
        root = {node, edge, rootKey(edge, index, maxDepth), index};
        return true;
    }
    if (node->isLeaf()) {
        // A finer crossing may lie on a subdivided neighbour that shares the
        // edge: across either face of the edge, then across the edge itself.
        bool replaced = false;
        for (int face : facesOfEdge(edge)) {
            const OctNode *across = Tree::findFaceNeighbour(node, face);
            if (across && !across->isLeaf()) {
                node = across;
                edge = reflectEdge(edge, face);
                // A subdivided neighbour has this node's own depth, because the neighbour search
                // stops early only at a leaf; one step in the index therefore reaches it. Face 3,
                // for example, is the upper one on axis 1 and adds 1 to y.
                index.shift(face >> 1, (face & 1) ? 1 : -1);
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            const OctNode *across = Tree::findEdgeNeighbour(node, edge);
            if (across && !across->isLeaf()) {
                const std::array<int, 2> axes = transverseAxes(edge);
                index.shift(axes[0], (edge & 1) ? 1 : -1);
                index.shift(axes[1], ((edge >> 1) & 1) ? 1 : -1);
                node = across;
                // Renumbered last, because both shifts above read the bits of the old edge.
                edge = oppositeEdge(edge);
            }
        }
    }
    if (!node->isLeaf()) {
        // The crossing lies on one of the edge's halves, in the child at
        // the edge's lower or upper corner.
        for (int corner : {edgeLowerCorner(edge), edgeUpperCorner(edge)}) {
            if (getRootIndex(&node->children[corner], index.child(corner), edge, root)) return true;
        }
        std::fprintf(stderr, "IsoOctree ERROR: Failed to find root index\n");
        return false;
    }
    // No finer leaf was found around the edge, so the key carries this leaf's depth, and leaves of
    // the same depth around the edge arrive at the same key.
    root = {node, edge, rootKey(edge, index, maxDepth), index};
    return true;
}

Position PolygonExtractor::getRootPosition(const EdgeRoot &root) const {
    const int lower = edgeLowerCorner(root.edge);
    const int upper = edgeUpperCorner(root.edge);
    const float lowerValue = tree.cornerValue(cornerKey(root.index, lower, maxDepth));
    const float upperValue = tree.cornerValue(cornerKey(root.index, upper, maxDepth));
    // The ends lie on different sides of 0, so the divisor is not zero. Values -1 and 3 give -1 /
    // -4 = 0.25, a quarter of the way from the lower corner.
    const float t = (lowerValue - 0.0f) / (lowerValue - upperValue);
    Position position;
    // Across the edge both corners have the same coordinate, so only the one along its axis
    // depends on t.
    for (int axis = 0; axis < 3; ++axis) {
        const float lowerCoordinate = unitCornerCoordinate(root.index.offset(axis), root.index.depth, (lower >> axis) & 1);
        const float upperCoordinate = unitCornerCoordinate(root.index.offset(axis), root.index.depth, (upper >> axis) & 1);
        position[axis] = upperCoordinate * t + lowerCoordinate * (1.0f - t);
    }
    return position;
}

// Climbs from the crossing's leaf while the node stays at an end of the parent's edge, until that
// edge has equal signs at its ends. With both ends inside and the midpoint outside, each half
// crosses 0 and the crossing in the sibling is the partner. With unequal ends only one half
// crosses, so the search goes a level higher.
bool PolygonExtractor::getRootPair(const EdgeRoot &root, EdgeRoot &pair) const {
    const int lower = edgeLowerCorner(root.edge);
    const int upper = edgeUpperCorner(root.edge);
    const OctNode *node = root.node;
    NodeIndex index = root.index;
    while (const OctNode *parent = node->parent()) {
        const int k = node->childIndex();
        // A child at neither end does not touch the parent's edge, so there is no half to pair
        // with.
        if (k != lower && k != upper) return false;
        // Without a sign change on the parent's edge the crossings on its
        // two halves pair up.
        if (((parent->caseIndex >> lower) & 1) == ((parent->caseIndex >> upper) & 1)) {
            const int other = k == lower ? upper : lower;
            // The sibling's half has the same edge number, and getRootIndex may resolve it
            // further, to a finer leaf beside it.
            return getRootIndex(&parent->children[other], siblingIndex(index, other), root.edge, pair);
        }
        node = parent;
        // The index climbs with the node; siblingIndex relies on the two being at the same depth.
        index = parentIndex(index);
    }
    return false;
}

void PolygonExtractor::collectRoots(const OctNode &leaf, const NodeIndex &index) {
    // The mask drops the face bits above bit 7; a leaf with all corners inside has 0x3FFF and must
    // count as 0xFF here.
    const int corners = leaf.caseIndex & 0xFF;
    if (corners == 0 || corners == 0xFF) return;
    for (int edge = 0; edge < kCubeEdges; ++edge) {
        if (!hasEdgeRoot(leaf.caseIndex, edge)) continue;
        EdgeRoot root;
        if (!getRootIndex(&leaf, index, edge, root)) {
            std::fprintf(stderr, "IsoOctree ERROR: Failed to get root index\n");
            continue;
        }
        // The current list size is the index the new vertex is about to get, so entry and push
        // must stay together. For a key already present the size is ignored and the earlier vertex
        // is shared.
        const auto [entry, inserted] = rootMap.try_emplace(root.rootKey, static_cast<std::int32_t>(vertexList.size()));
        if (inserted) vertexList.push_back(getRootPosition(root));
    }
}

std::array<std::int32_t, kCubeEdges> PolygonExtractor::collectFinestRoots(const OctNode &leaf, const NodeIndex &index) {
    std::array<std::int32_t, kCubeEdges> vertexOfEdge;
    vertexOfEdge.fill(-1);
    const int corners = leaf.caseIndex & 0xFF;
    if (corners == 0 || corners == 0xFF) return vertexOfEdge;
    for (int edge = 0; edge < kCubeEdges; ++edge) {
        if (!hasEdgeRoot(leaf.caseIndex, edge)) continue;
        // At maxDepth the crossing is the leaf's own (see getRootIndex).
        const EdgeRoot root{&leaf, edge, rootKey(edge, index, maxDepth), index};
        const auto [entry, inserted] = rootMap.try_emplace(root.rootKey, static_cast<std::int32_t>(vertexList.size()));
        if (inserted) vertexList.push_back(getRootPosition(root));
        // Read before the next insertion, which may move the map's entries.
        vertexOfEdge[static_cast<std::size_t>(edge)] = entry->second;
    }
    return vertexOfEdge;
}

// After true the leaf is finished, and passing it to extractPolygons as well would append the
// triangles of a leaf at maxDepth twice. After false its vertices exist but its polygons are still
// owed.
bool PolygonExtractor::extractLeafInOnePass(const OctNode &leaf, const NodeIndex &index) {
    if (index.depth != maxDepth) {
        collectRoots(leaf, index);
        // Without segments on its faces a coarse leaf has no polygons, so there is nothing left to
        // extract.
        return !hasFaceSegments(leaf, index);
    }
    const std::array<std::int32_t, kCubeEdges> vertexOfEdge = collectFinestRoots(leaf, index);
    extractTablePolygons(leaf, index, &vertexOfEdge);
    return true;
}

bool PolygonExtractor::hasFaceSegments(const OctNode &leaf, const NodeIndex &index) {
    // The faces extractFacePolygons reads (see faceSources), without taking
    // their crossings or building the sources: this runs for every coarse
    // leaf, and nearly all of them have none.
    const FaceNeighbourCache::FaceNeighbours &neighbours = neighbourCache.setNeighbours(&leaf, index.depth);
    for (int face = 0; face < kCubeFaces; ++face) {
        const OctNode *across = neighbours[static_cast<std::size_t>(face)];
        const bool finer = across && !across->isLeaf();
        // The finer side's face is the opposite one seen from there.
        if (finer ? hasSegmentsOnFace(across, face ^ 1) : hasSegmentsOnFace(&leaf, face)) return true;
    }
    return false;
}

bool PolygonExtractor::hasSegmentsOnFace(const OctNode *node, int face) const {
    // settleLeaf also sets these bits on the ancestors whose face the leaf touches, so one test
    // answers for a whole subtree.
    return (node->segmentFaces >> face) & 1;
}

void PolygonExtractor::extractPolygons(const OctNode &leaf, const NodeIndex &index) {
    if (index.depth == maxDepth) {
        // The indices found in the vertex pass were not kept, so each crossing is looked up again
        // by key.
        extractTablePolygons(leaf, index, nullptr);
    } else {
        extractFacePolygons(leaf, index);
    }
}

void PolygonExtractor::extractTablePolygons(const OctNode &leaf, const NodeIndex &index,
                                            const std::array<std::int32_t, kCubeEdges> *vertexOfEdge) {
    // The full case index is used, face bits included, since they settle how crossings connect on
    // a face with more than one way to do so.
    const LoopList &loops = tables.loops(leaf.caseIndex);
    for (int l = 0; l < loops.count; ++l) {
        const EdgeLoop &loop = loops.loops[l];
        for (int k = 0; k < loop.size; ++k) {
            const int edge = loop.edges[k];
            if (vertexOfEdge && (*vertexOfEdge)[static_cast<std::size_t>(edge)] >= 0) {
                polygon.push_back((*vertexOfEdge)[static_cast<std::size_t>(edge)]);
                continue;
            }
            EdgeRoot root;
            if (getRootIndex(&leaf, index, edge, root)) {
                polygon.push_back(vertexOf(root.rootKey));
            } else {
                // No key was determined: -1 stands for it.
                std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld\n\n", -1LL);
                polygon.push_back(0);
            }
        }
        closePolygon();
    }
}

std::array<PolygonExtractor::FaceSource, kCubeFaces> PolygonExtractor::faceSources(const OctNode &leaf,
                                                                                   const NodeIndex &index) {
    const int depth = index.depth;
    const FaceNeighbourCache::FaceNeighbours &neighbours = neighbourCache.setNeighbours(&leaf, depth);
    std::array<FaceSource, kCubeFaces> sources;
    for (int face = 0; face < kCubeFaces; ++face) {
        const int axis = face >> 1;
        const int side = face & 1;
        const OctNode *across = neighbours[static_cast<std::size_t>(face)];
        if (across && !across->isLeaf()) {
            // The finer side decides the shape of the shared face; its
            // segments run the other way round as seen from this leaf.
            NodeIndex acrossIndex = index;
            acrossIndex.shift(axis, side ? 1 : -1);
            sources[static_cast<std::size_t>(face)] = {across, acrossIndex, 2 * axis + (1 - side), true};
        } else {
            // Also taken when the cache gives null, at the cube's boundary or beside a coarser
            // leaf: then this leaf is the finer side or the only one.
            sources[static_cast<std::size_t>(face)] = {&leaf, index, face, false};
        }
    }
    return sources;
}

void PolygonExtractor::extractFacePolygons(const OctNode &leaf, const NodeIndex &index) {
    segments.clear();
    for (const FaceSource &source : faceSources(leaf, index)) {
        collectFaceSegments(source.node, source.index, source.face, source.flip);
    }

    // Balance: +1 where a segment starts, -1 where one ends. A crossing that
    // is not balanced is an open end, left where a crossing on one half of a
    // coarser edge has its partner on the other half.
    keyPairs.clear();
    endTable.clear();
    for (const Segment &segment : segments) {
        // Joining needs only the keys; the full crossings go into endTable, where getRootPair can
        // climb from their nodes.
        keyPairs.emplace_back(segment.first.rootKey, segment.second.rootKey);
        // The entry starts at 0 when new and is reused otherwise. Segments A to B and B to C leave
        // A at +1, B at 0 and C at -1, so A and C are open.
        endTable.try_emplace(segment.first.rootKey, OpenEnd{segment.first, 0}).first->second.count += 1;
        endTable.try_emplace(segment.second.rootKey, OpenEnd{segment.second, 0}).first->second.count -= 1;
    }
    // Must come before joining, which expects rings and empties keyPairs.
    closeOpenEnds();
    joinEdgeLoops();
}

void PolygonExtractor::collectFaceSegments(const OctNode *node, const NodeIndex &index, int face, bool flip) {
    if (!hasSegmentsOnFace(node, face)) return;
    const int axis = face >> 1;
    const int side = face & 1;
    if (!node->isLeaf()) {
        for (int k = 0; k < 8; ++k) {
            // Only the four children touching the face are entered; for face 1, axis 0 and side 1,
            // these are 1, 3, 5 and 7.
            if (((k >> axis) & 1) == side) collectFaceSegments(&node->children[k], index.child(k), face, flip);
        }
        return;
    }
    const LoopList &loops = tables.loops(node->caseIndex);
    for (int l = 0; l < loops.count; ++l) {
        const EdgeLoop &loop = loops.loops[l];
        for (int k = 0; k < loop.size; ++k) {
            const int from = loop.edges[k];
            // The remainder joins the last edge of the loop back to the first.
            const int to = loop.edges[(k + 1) % loop.size];
            if (sharedFace(from, to) != face) continue;
            EdgeRoot fromRoot;
            EdgeRoot toRoot;
            // Resolving both ends to the finest segment gives the keys the neighbouring leaves
            // use, which lets segments from different faces meet at equal keys.
            const bool foundFrom = getRootIndex(node, index, from, fromRoot);
            const bool foundTo = getRootIndex(node, index, to, toRoot);
            if (!foundFrom || !foundTo) {
                // A key that was not determined prints as -1.
                std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld %lld\n\n",
                             static_cast<long long>(foundFrom ? fromRoot.rootKey : -1),
                             static_cast<long long>(foundTo ? toRoot.rootKey : -1));
                continue;
            }
            if (flip) {
                segments.emplace_back(toRoot, fromRoot);
            } else {
                segments.emplace_back(fromRoot, toRoot);
            }
        }
    }
}

void PolygonExtractor::closeOpenEnds() {
    // The two ends of a pair get the same treatment but for the direction
    // of the closing pair and the wording of the messages.
    static const OpenEndMessages startMessages = {"IsoOctree WARNING: Failed to get root pair 1: %lld %d\n",
                                                  "IsoOctree ERROR: Vertex pair not in list\n"};
    static const OpenEndMessages endMessages = {"IsoOctree ERROR: Failed to get root pair 2: %lld %d\n\n",
                                                "IsoOctree WARNING: Vertex pair not in list\n"};
    // Pairs appended here are walked too.
    for (std::size_t n = 0; n < keyPairs.size(); ++n) {
        // Copied out, because closing an end may append to keyPairs and move its elements; the
        // loop counts by index for the same reason.
        const std::int64_t start = keyPairs[n].first;
        const std::int64_t end = keyPairs[n].second;
        closeOpenEnd(start, true, startMessages);
        closeOpenEnd(end, false, endMessages);
    }
}

void PolygonExtractor::closeOpenEnd(std::int64_t key, bool isStart, const OpenEndMessages &messages) {
    const auto found = endTable.find(key);
    if (found == endTable.end()) {
        std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", static_cast<long long>(key));
        return;
    }
    // Already balanced, perhaps by the call for its partner a moment ago, so a gap is closed once
    // and not from both sides.
    if (found->second.count == 0) return;
    EdgeRoot pair;
    if (!getRootPair(found->second.root, pair)) {
        // No partner: the end stays open.
        std::fprintf(stderr, messages.noPair, static_cast<long long>(key), found->second.count);
        return;
    }
    // A lookup rather than an insertion, which could invalidate the iterator held in found.
    const auto partner = endTable.find(pair.rootKey);
    if (partner == endTable.end()) {
        std::fprintf(stderr, "%s", messages.partnerMissing);
        return;
    }
    // A start without a way in gets one from its partner, an end without a
    // way out one to it.
    const auto &[from, to] = isStart ? std::make_pair(partner, found) : std::make_pair(found, partner);
    keyPairs.emplace_back(from->first, to->first);
    from->second.count += 1;
    to->second.count -= 1;
}

// Takes one pair and extends it at either end until no remaining pair touches it, then emits the
// ring and starts on the next. From A-B, B-C and C-A it starts with A-B, appends B and moves the
// tail to C, appends C and moves the tail to A, and emits A, B, C.
void PolygonExtractor::joinEdgeLoops() {
    std::vector<KeyPair> &pairs = keyPairs;
    std::vector<std::int64_t> front;
    std::vector<std::int64_t> back;
    while (!pairs.empty()) {
        const KeyPair first = pairs.front();
        // The last pair fills the gap, which makes removal cheap but changes the order of the
        // rest, and with it the vertex a ring starts from.
        pairs.front() = pairs.back();
        pairs.pop_back();
        std::int64_t head = first.first;
        std::int64_t tail = first.second;
        front.clear();
        back.clear();
        bool used = true;
        while (used) {
            used = false;
            for (int k = static_cast<int>(pairs.size()) - 1; k >= 0; --k) {
                const auto [f, g] = pairs[static_cast<std::size_t>(k)];
                if (f == tail) {
                    // The old tail is stored, not the new one, so when the ring returns to its
                    // head that vertex is not emitted twice.
                    back.push_back(f);
                    tail = g;
                } else if (g == tail) {
                    back.push_back(g);
                    tail = f;
                } else if (g == head) {
                    front.push_back(f);
                    // Here the new head is stored, since the first pair's own start is emitted
                    // separately between front and back.
                    head = f;
                } else if (f == head) {
                    front.push_back(g);
                    head = g;
                } else {
                    continue;
                }
                pairs[static_cast<std::size_t>(k)] = pairs.back();
                pairs.pop_back();
                used = true;
                // The removal has changed the list, so the scan starts afresh with the new head or
                // tail.
                break;
            }
        }
        // Front was gathered outwards from the first pair, so it is read backwards to run from
        // head to tail.
        for (auto key = front.rbegin(); key != front.rend(); ++key) polygon.push_back(vertexOf(*key));
        polygon.push_back(vertexOf(first.first));
        for (std::int64_t key : back) polygon.push_back(vertexOf(key));
        closePolygon();
    }
}

} // namespace isoOctree
