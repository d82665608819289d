#ifndef VELMORA_ODOMETRY_FILTER_EKF_VARIABLE_HPP
#define VELMORA_ODOMETRY_FILTER_EKF_VARIABLE_HPP

namespace odometry {

// The filter's state blocks, in the order their names are dumped.
enum class EkfVariable : int {
    POS = 0, // position
    VEL = 1, // velocity
    ORI = 2, // orientation
    BGA = 3, // gyroscope bias
    BAA = 4, // accelerometer bias
    BAT = 5, // accelerometer transform
    SFT = 6, // camera-IMU time shift
    CAM = 7, // camera poses
};

} // namespace odometry

#endif
