#ifndef VELMORA_TESTS_SLAM_SUPPORT_TAG_IMAGES_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_TAG_IMAGES_HPP

// AprilTags drawn into pinhole camera images at known poses: the library's
// own picture of a tag (apriltag_to_image) warped by the homography of its
// plane, four times finer than the image and then averaged, so that edges
// fall between pixels as a camera sees them; and the depth of the tags'
// planes. Free of GoogleTest (the benchmark uses it too).
//
// Tag frame: x to the right and y down as the tag is printed, z into the
// tag; `size` is the side of the square between the tag's black border and
// its white surround (for tagStandard41h12, the square inside its data
// ring), whose corners the detector reports. Image pixels have their centres
// at integer coordinates.

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include <string>
#include <vector>

namespace velmora_test {

struct PinholeIntrinsics {
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
};

struct TagPlacement {
    // "tag36h11" or "tagStandard41h12".
    std::string family;
    int id = 0;
    double size = 0.1;
    // Tag coordinates into camera coordinates.
    Eigen::Matrix4d tagToCamera = Eigen::Matrix4d::Identity();
};

// The tags, later ones over earlier ones, on a background of `backgroundGrey`
// (CV_8UC1).
cv::Mat drawTags(const std::vector<TagPlacement> &tags, int width, int height, const PinholeIntrinsics &camera,
    int backgroundGrey = 128);

// 16-bit depth (camera z in units of metresPerUnit, rounded) of the plane of
// the first tag wherever the plane lies in front of the camera; 0 elsewhere.
cv::Mat drawTagPlaneDepth(const TagPlacement &tag, int width, int height, const PinholeIntrinsics &camera,
    double metresPerUnit);

// Corner i (0 to 3) in tag coordinates: (-s/2, s/2), (s/2, s/2), (s/2, -s/2),
// (-s/2, -s/2), the order the detector reports them in.
Eigen::Vector3d tagCornerInTag(const TagPlacement &tag, int i);
// The same corner in camera coordinates and in the image.
Eigen::Vector3d tagCornerInCamera(const TagPlacement &tag, int i);
Eigen::Vector2d tagCornerPixel(const TagPlacement &tag, int i, const PinholeIntrinsics &camera);

// A tag facing the camera (tag axes along the camera's), its centre at
// (offsetX, offsetY, distance) in camera coordinates, turned by
// `tiltDegrees` about the camera-frame `axis` through its centre.
Eigen::Matrix4d tagInFront(double distance, const Eigen::Vector3d &axis, double tiltDegrees, double offsetX = 0.0,
    double offsetY = 0.0);

} // namespace velmora_test

#endif
