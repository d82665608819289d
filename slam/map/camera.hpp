#ifndef VELMORA_SLAM_MAP_CAMERA_HPP
#define VELMORA_SLAM_MAP_CAMERA_HPP

// A camera as the SLAM map keeps it: its placement in the key frame and the
// projection model between the map's key-point coordinates and viewing rays.
//
// Coordinates used by the model operations:
//  - model pixel: the two floats key points are stored in. Image pixels for
//    the pinhole and BAL models made by Model::create; the tracker camera's
//    normalized image coordinates for every model made by wrapTrackerCamera.
//  - image pixel: a pixel of the tracker camera's image.
//  - normalized point: (x/z, y/z) of a camera-frame point, doubles.
//  - ray: unit camera-frame direction (z forward), doubles.
//
// Geometric failures (a focal length below 1e-6, a BAL inversion that does
// not converge, a point behind the camera, a pixel the tracker camera
// refuses) are false results; callers skip the key point concerned.
// Models are used on the one SLAM thread that owns the map: the focal-length
// cache is written on first use without a lock.

#include "core/util/se3.hpp"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace odometry {
struct SlamParameters;
}

namespace tracker {
class Camera;
}

namespace slam {

struct Camera {
    // Abstract projection model. Type ids: 0 normalized (no intrinsics),
    // 1 pinhole (fx, fy, cx, cy), 2 BAL (f, k1, k2). A model wrapped around a
    // tracker camera reports the same type and intrinsics as the plain model
    // of its kind; nothing in this interface tells the two apart.
    struct Model {
        virtual int getType() const = 0;
        // 0, 4 or 3.
        virtual int getIntrinsicCount() const = 0;
        // The model's own array of getIntrinsicCount() doubles (null when the
        // count is 0). It lives as long as the model; optimisers treat it as a
        // parameter block and write it in place.
        virtual double *getIntrinsics() = 0;
        // Conversions between model and image pixels: through the tracker
        // camera for wrapped models, the identity for the pinhole and BAL
        // models; a plain normalized model ends the process ("not
        // implemented").
        virtual bool modelToImagePixel(const Eigen::Vector2f &modelPixel, Eigen::Vector2f &imagePixel) const = 0;
        virtual bool imageToModelPixel(const Eigen::Vector2f &imagePixel, Eigen::Vector2f &modelPixel) const = 0;
        // The model pixel of a normalized point, in double precision. The
        // optional Jacobians are column-major: d pixel / d normalized (2x2)
        // and d pixel / d intrinsics (2 rows, getIntrinsicCount() columns in
        // the intrinsics' order); each is written only when given.
        virtual bool normalizedToPixel(const Eigen::Vector2d &normalized, Eigen::Vector2d &pixel,
            Eigen::Matrix2d *pointJacobian = nullptr, double *intrinsicJacobian = nullptr) const = 0;
        virtual bool pixelToNormalized(const Eigen::Vector2f &modelPixel, Eigen::Vector2d &normalized) const = 0;
        // Pixels per unit of normalized coordinates, s times the identity:
        // 1 for the normalized and wrapped models; for the pinhole and BAL
        // models the first intrinsic (fx or f) as it was at the first call,
        // so that reprojection weights stay fixed while an optimiser changes
        // the intrinsics. The pixel is not used by any model.
        virtual Eigen::Matrix2f getFocalLengthScale(const Eigen::Vector2f &modelPixel) const = 0;
        virtual ~Model() = default;

        const double *getIntrinsics() const { return const_cast<Model *>(this)->getIntrinsics(); }

        // The unit ray through a model pixel; false (ray untouched) when
        // pixelToNormalized fails.
        bool pixelToRay(const Eigen::Vector2f &modelPixel, Eigen::Vector3d &ray) const;
        // Model pixel of a camera-frame point; false when point.z < 1e-6 or
        // the model refuses; the pixel is written only on success.
        bool projectToPixel(const Eigen::Vector3d &point, Eigen::Vector2f &modelPixel) const;

        // A plain model of the type (0, 1 or 2; others end the process with
        // "not implemented") holding a copy of the count intrinsics, which
        // must be the type's count (else the assertion "x:29"). Used to
        // rebuild models from map files and when cameras are copied.
        static std::unique_ptr<Model> create(int type, const double *intrinsics, int count);
        // A model over the tracker camera's normalized coordinates of the
        // kind `slamCameraModel` names: 0 normalized, 1 pinhole with
        // (1, 1, 0, 0), 2 BAL with (1, 0, 0); other values end the process
        // with "not supported". The model shares ownership of the camera,
        // which must not be null.
        static std::unique_ptr<Model> wrapTrackerCamera(
            const odometry::SlamParameters &parameters, std::shared_ptr<const tracker::Camera> camera);
    };

    // The frame set's camera index while the system runs; cameras of a loaded
    // map are shifted by 1000000.
    int id = 0;
    // Key-frame coordinates (those of the key frame's first camera) into this
    // camera's coordinates; the identity for the first camera.
    util::SE3 keyFrameToCamera;
    // Null until the camera's creator assigns one.
    std::unique_ptr<Model> model;

    // The pixel calibration of the tracker camera this camera was made from.
    // The models of a running system see normalized coordinates only, so
    // this is what tells a map's rig apart from another one (map files keep
    // it); absent for cameras made otherwise.
    struct Calibration {
        double focalLengthX = 0;
        double focalLengthY = 0;
        double principalPointX = 0;
        double principalPointY = 0;
    };
    std::optional<Calibration> calibration;

    // Sets the destination's id, placement and calibration to this camera's
    // and gives it a plain model rebuilt from this model's type and
    // intrinsics (a wrapped model loses its tracker camera; the focal-length
    // cache starts empty).
    // This camera must have a model.
    void copyTo(Camera &destination) const;
};

} // namespace slam

#endif
