#ifndef VELMORA_TESTS_API_FAKE_TRACKER_CAMERA_HPP
#define VELMORA_TESTS_API_FAKE_TRACKER_CAMERA_HPP

#include "tracker/camera/camera.hpp"

// A pinhole projection model with a skew-free K that, like some real models,
// leaves its outputs untouched when it fails: rays with z <= 0 do not
// project and pixels left of x = 0 do not unproject.
class FakeTrackerCamera : public tracker::Camera {
public:
    FakeTrackerCamera(double fx, double fy, double ppx, double ppy, int width, int height)
        : fx(fx), fy(fy), ppx(ppx), ppy(ppy), width(width), height(height) {}

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        if (pixel.x() < 0) return false;
        ray = Eigen::Vector3d((pixel.x() - ppx) / fx, (pixel.y() - ppy) / fy, 1).normalized();
        return true;
    }
    bool isValidPixel(const Eigen::Vector2d &pixel) const override { return pixel.x() >= 0; }
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> * = nullptr) const override {
        if (ray.z() <= 0) return false;
        pixel = Eigen::Vector2d(fx * ray.x() / ray.z() + ppx, fy * ray.y() / ray.z() + ppy);
        return true;
    }
    double getFocalLength() const override { return (fx + fy) / 2; }
    void getImageSize(int &w, int &h) const override {
        w = width;
        h = height;
    }
    tracker::CameraModelParameters getParameters() const override {
        tracker::CameraModelParameters p;
        p.focalLengthX = fx;
        p.focalLengthY = fy;
        p.principalPointX = ppx;
        p.principalPointY = ppy;
        return p;
    }
    Eigen::Matrix3d getRectification() const override { return Eigen::Matrix3d::Identity(); }

private:
    double fx, fy, ppx, ppy;
    int width, height;
};

#endif
