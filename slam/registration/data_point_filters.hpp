#ifndef VELMORA_SLAM_REGISTRATION_DATA_POINT_FILTERS_HPP
#define VELMORA_SLAM_REGISTRATION_DATA_POINT_FILTERS_HPP

// Filters that prepare a cloud before registration: subsampling and the
// estimation and orientation of surface normals. Every filter replaces the
// cloud it is given; all are deterministic and single-threaded.

#include "slam/registration/data_points.hpp"

#include <memory>

namespace slam {
namespace registration {

class DataPointsFilter {
public:
    virtual ~DataPointsFilter();
    virtual void inPlaceFilter(DataPoints &cloud) const = 0;
};

// Octree subsampling. The root is the cube of the cloud's largest bounding-
// box extent (placed at the box's minimum corner); a node is split into
// eight while its edge is longer than maxSizeByNode (metres) and it holds
// more than one point. Each non-empty leaf becomes one point at the centroid
// of its points, with their normals averaged and renormalised (a zero sum
// stays zero) and their observation directions averaged. Points come out in
// the order of their leaves' Morton codes.
std::shared_ptr<const DataPointsFilter> createOctreeGridFilter(float maxSizeByNode);

// A normal for every point from principal component analysis of up to knn
// nearest points (the point itself included) within maxDist metres: the
// direction of least spread. Fewer than three such points give a zero
// normal. The sign is arbitrary until the normals are oriented.
std::shared_ptr<const DataPointsFilter> createSurfaceNormalFilter(int knn, float maxDist);

// Observation directions from each point to a sensor at the origin of the
// cloud's coordinates (key-frame coordinates: the key frame's camera).
std::shared_ptr<const DataPointsFilter> createObservationDirectionFilter();

// Flips each normal that points away from its observation direction, so
// that normals face the sensor. Without observation directions the cloud is
// left as it is.
std::shared_ptr<const DataPointsFilter> createOrientNormalsFilter();

// Normals from the local spectral decomposition of the point's
// neighbourhood (the PCA normals of the surface-normal filter over the 10
// nearest points, unbounded in distance), oriented towards the sensor at the
// origin; the normal source used when neither the cloud nor the
// surface-normal filter provides one.
std::shared_ptr<const DataPointsFilter> createSpectralDecompositionFilter();

// Keeps, in order, the points whose normal has a component other than zero
// (NaN counts as other than zero). A cloud without normals is a broken
// invariant (fatal).
void removePointsWithoutNormals(DataPoints &cloud);

} // namespace registration
} // namespace slam

#endif
