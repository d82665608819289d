#ifndef VELMORA_ODOMETRY_POINT_FEATURE_HPP
#define VELMORA_ODOMETRY_POINT_FEATURE_HPP

#include <Eigen/Core>

namespace odometry {

// A feature track's point as the odometry hands it out with an output.
struct PointFeature {
    // The track id.
    int id = -1;
    // What the point is: 1 a triangulated track, 2 a state track (an extra
    // vector of the filter), 3 a SLAM map point; 4 when the visual update's
    // gate rejected the track.
    int status = 0;
    // Pixel of the track's newest first-camera observation; -1 when none.
    float u = -1.0f;
    float v = -1.0f;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

} // namespace odometry

#endif
