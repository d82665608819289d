#ifndef VELMORA_TESTS_RECONSTRUCTION_SUPPORT_FIELD_TRAVERSER_HPP
#define VELMORA_TESTS_RECONSTRUCTION_SUPPORT_FIELD_TRAVERSER_HPP

// A traverser over an analytic field for the octree extraction tests and
// benchmark: the field is a function of the world position (evaluated in
// double, handed over as float), the refinement a rule on the node. Counts
// the calls of all three operations. Free of GoogleTest.

#include "reconstruction/iso_octree.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

namespace velmora_test {

using Point3 = std::array<double, 3>;
using ScalarField = std::function<double(const Point3 &)>;

class FieldTraverser : public isoOctree::Octree<float>::Traverser {
public:
    using Settings = isoOctree::Octree<float>::Settings;
    using CornerValues = isoOctree::Octree<float>::CornerValues;
    using Rule = std::function<bool(const FieldTraverser &, const isoOctree::NodeCoordinates &, const CornerValues &)>;

    FieldTraverser(ScalarField field, Settings settings, Rule rule)
        : field(std::move(field)), settings(settings), rule(std::move(rule)) {}
    virtual ~FieldTraverser() = default;

    const Settings &getSettings() override {
        ++settingsCalls;
        return settings;
    }

    bool shouldRefine(const isoOctree::NodeCoordinates &node, const CornerValues &values) override {
        ++refineCalls;
        return rule(*this, node, values);
    }

    float getValue(const std::array<float, 3> &position) override {
        ++valueCalls;
        return static_cast<float>(field({position[0], position[1], position[2]}));
    }

    double value(const Point3 &p) const { return field(p); }

    double nodeSize(int depth) const { return settings.size / std::ldexp(1.0, depth); }

    Point3 nodeCentre(const isoOctree::NodeCoordinates &node) const {
        const double width = nodeSize(node.depth);
        const std::array<std::int64_t, 3> offsets = {node.x, node.y, node.z};
        Point3 centre;
        for (int axis = 0; axis < 3; ++axis) {
            centre[axis] = settings.center[axis] - settings.size / 2 + (static_cast<double>(offsets[axis]) + 0.5) * width;
        }
        return centre;
    }

    const Settings &geometry() const { return settings; }

    long settingsCalls = 0;
    long refineCalls = 0;
    long valueCalls = 0;

private:
    ScalarField field;
    Settings settings;
    Rule rule;
};

// Splits every node that the surface may pass: the field's magnitude at the
// node centre is below the node's diagonal (a distance field changes by at
// most the distance).
inline bool refineNearSurface(const FieldTraverser &traverser, const isoOctree::NodeCoordinates &node,
                              const FieldTraverser::CornerValues &) {
    return std::abs(traverser.value(traverser.nodeCentre(node))) < std::sqrt(3.0) * traverser.nodeSize(node.depth);
}

inline bool refineEverywhere(const FieldTraverser &, const isoOctree::NodeCoordinates &,
                             const FieldTraverser::CornerValues &) {
    return true;
}

inline ScalarField sphereField(Point3 centre, double radius) {
    return [centre, radius](const Point3 &p) {
        return std::sqrt((p[0] - centre[0]) * (p[0] - centre[0]) + (p[1] - centre[1]) * (p[1] - centre[1]) +
                         (p[2] - centre[2]) * (p[2] - centre[2])) -
               radius;
    };
}

} // namespace velmora_test

#endif
