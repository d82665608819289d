/*
 * Produces test pictures of tags and the matching true geometry from the same TagPlacement and
 * intrinsics, so that a detector's output can be compared with exact values. drawTags and
 * drawTagPlaneDepth make the grey and depth images; the corner functions build on each other, from
 * tag to camera to pixel coordinates; tagInFront makes poses for the placements.
 */
#include "slam/support/tag_images.hpp"

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagStandard41h12.h>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace velmora_test {

namespace {

// Supersampling factor of the drawn images.
constexpr int kFine = 4;

// The tag's picture, one pixel per cell, and the cells its corner square
// spans.
cv::Mat tagPicture(const TagPlacement &tag, int &cellsAtBorder) {
    // Creator and destroyer are chosen together because each family must be released by its own
    // function; an unknown name throws before either family is created.
    apriltag_family_t *family = nullptr;
    void (*destroy)(apriltag_family_t *) = nullptr;
    if (tag.family == "tag36h11") {
        family = tag36h11_create();
        destroy = tag36h11_destroy;
    } else if (tag.family == "tagStandard41h12") {
        family = tagStandard41h12_create();
        destroy = tagStandard41h12_destroy;
    } else {
        throw std::invalid_argument("no picture of the tag family " + tag.family);
    }
    image_u8_t *image = apriltag_to_image(family, tag.id);
    cv::Mat picture(image->height, image->width, CV_8UC1);
    for (int r = 0; r < image->height; ++r) {
        // Rows of the library's image are `stride` bytes apart, which can exceed the width, so the
        // padding has to be skipped.
        for (int c = 0; c < image->width; ++c) picture.at<std::uint8_t>(r, c) = image->buf[r * image->stride + c];
    }
    cellsAtBorder = family->width_at_border;
    image_u8_destroy(image);
    destroy(family);
    return picture;
}

Eigen::Matrix3d intrinsicMatrix(const PinholeIntrinsics &camera) {
    Eigen::Matrix3d k;
    k << camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1;
    return k;
}

} // namespace

cv::Mat drawTags(const std::vector<TagPlacement> &tags, int width, int height, const PinholeIntrinsics &camera,
    int backgroundGrey) {
    cv::Mat fine(height * kFine, width * kFine, CV_8UC1, cv::Scalar(backgroundGrey));
    // Image coordinates into fine-image coordinates (pixel centres at
    // integers in both): x_fine = F (x + 1/2) - 1/2.
    Eigen::Matrix3d toFine = Eigen::Matrix3d::Identity();
    toFine(0, 0) = toFine(1, 1) = kFine;
    // With a factor of 4 this is 1.5, the middle of the fine pixels 0 to 3 that make up image
    // pixel 0.
    toFine(0, 2) = toFine(1, 2) = 0.5 * (kFine - 1);
    for (const TagPlacement &tag : tags) {
        int cellsAtBorder = 0;
        const cv::Mat picture = tagPicture(tag, cellsAtBorder);
        // `size` spans the border square, not the whole picture. A tag36h11 picture is 10 cells
        // wide with 8 at the border, so size 0.16 gives cells of 0.02 and a picture 0.2 wide.
        const double cell = tag.size / cellsAtBorder;
        const double half = 0.5 * picture.cols;
        // Picture coordinates (pixel centres at integers) into the tag
        // plane: cell c spans [c, c + 1) cells from the picture's corner.
        Eigen::Matrix3d pictureToPlane;
        pictureToPlane << cell, 0, (0.5 - half) * cell, 0, cell, (0.5 - half) * cell, 0, 0, 1;
        // The plane z = 0 into the image: K [r1 r2 t].
        Eigen::Matrix3d planeToImage;
        planeToImage.col(0) = tag.tagToCamera.block<3, 1>(0, 0);
        planeToImage.col(1) = tag.tagToCamera.block<3, 1>(0, 1);
        planeToImage.col(2) = tag.tagToCamera.block<3, 1>(0, 3);
        const Eigen::Matrix3d homography = toFine * intrinsicMatrix(camera) * planeToImage * pictureToPlane;
        cv::Mat h(3, 3, CV_64F);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) h.at<double>(r, c) = homography(r, c);
        }
        // The transparent border leaves pixels outside the picture alone, which keeps the
        // background and earlier tags. Nearest-neighbour sampling keeps the cells' own values;
        // intermediate greys come from the averaging below.
        cv::warpPerspective(picture, fine, h, fine.size(), cv::INTER_NEAREST, cv::BORDER_TRANSPARENT);
    }
    cv::Mat image;
    cv::resize(fine, image, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return image;
}

cv::Mat drawTagPlaneDepth(const TagPlacement &tag, int width, int height, const PinholeIntrinsics &camera,
    double metresPerUnit) {
    const Eigen::Vector3d normal = tag.tagToCamera.block<3, 1>(0, 2);
    const Eigen::Vector3d origin = tag.tagToCamera.block<3, 1>(0, 3);
    cv::Mat depth(height, width, CV_16UC1, cv::Scalar(0));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Eigen::Vector3d ray((x - camera.cx) / camera.fx, (y - camera.cy) / camera.fy, 1.0);
            const double denominator = normal.dot(ray);
            // A ray parallel to the plane has no single meeting point with it; the pixel keeps 0.
            if (std::abs(denominator) < 1e-12) continue;
            // z of the plane's point on the ray (ray has z = 1).
            const double z = normal.dot(origin) / denominator;
            const double units = std::round(z / metresPerUnit);
            // Drops points behind the camera and those beyond 16 bits: with units of 0.001 the
            // limit is 65.535.
            if (units > 0 && units <= 65535) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(units);
        }
    }
    return depth;
}

Eigen::Vector3d tagCornerInTag(const TagPlacement &tag, int i) {
    const double h = 0.5 * tag.size;
    const double corners[4][2] = {{-h, h}, {h, h}, {h, -h}, {-h, -h}};
    return Eigen::Vector3d(corners[i][0], corners[i][1], 0.0);
}

Eigen::Vector3d tagCornerInCamera(const TagPlacement &tag, int i) {
    return (tag.tagToCamera * tagCornerInTag(tag, i).homogeneous()).head<3>();
}

Eigen::Vector2d tagCornerPixel(const TagPlacement &tag, int i, const PinholeIntrinsics &camera) {
    const Eigen::Vector3d p = tagCornerInCamera(tag, i);
    // The result is not clipped, so a corner out of view gets a pixel beyond the image's edges; z
    // must not be 0. With fx 450 and cx 319.5, x = 0.1 at z = 1 gives 364.5.
    return Eigen::Vector2d(camera.fx * p.x() / p.z() + camera.cx, camera.fy * p.y() / p.z() + camera.cy);
}

Eigen::Matrix4d tagInFront(double distance, const Eigen::Vector3d &axis, double tiltDegrees, double offsetX,
    double offsetY) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // The rotation acts before the translation, so the tag turns about its own centre. `axis` may
    // have any length but zero.
    pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(tiltDegrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
    pose.block<3, 1>(0, 3) = Eigen::Vector3d(offsetX, offsetY, distance);
    return pose;
}

} // namespace velmora_test
