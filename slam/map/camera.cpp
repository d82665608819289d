#include "slam/map/camera.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "tracker/camera/camera.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace slam {
namespace {

// Assertion code of an intrinsic count that does not match the model.
constexpr int INTRINSIC_COUNT_ASSERTION = 29;

// BAL inversion: Newton steps on the distorted radius.
constexpr int BAL_MAX_ITERATIONS = 20;
constexpr double BAL_RESIDUAL_TOLERANCE = 1e-4;
// Below this a focal length or derivative counts as zero.
constexpr double NEAR_ZERO = 1e-6;

template <int count, int type>
class ModelBase : public Camera::Model {
public:
    int getType() const final { return type; }
    int getIntrinsicCount() const final { return count; }
    double *getIntrinsics() final { return count == 0 ? nullptr : intrinsics.data(); }

    // Normalized and wrapped kinds: normalized coordinates are the model's
    // pixels, so one pixel is one normalized unit.
    Eigen::Matrix2f getFocalLengthScale(const Eigen::Vector2f &) const override {
        return Eigen::Matrix2f::Identity();
    }
    // A plain normalized model knows no image; its subclasses replace these.
    bool modelToImagePixel(const Eigen::Vector2f &, Eigen::Vector2f &) const override {
        util::fatal("not implemented");
    }
    bool imageToModelPixel(const Eigen::Vector2f &, Eigen::Vector2f &) const override {
        util::fatal("not implemented");
    }

    void setIntrinsics(const double *values, int valueCount) {
        if (valueCount != count) util::fatal("x:%d", INTRINSIC_COUNT_ASSERTION);
        std::copy(values, values + count, intrinsics.begin());
    }

protected:
    std::array<double, count> intrinsics{};
};

class NormalizedModel : public ModelBase<0, 0> {
public:
    bool normalizedToPixel(const Eigen::Vector2d &normalized, Eigen::Vector2d &pixel,
        Eigen::Matrix2d *pointJacobian, double *) const override {
        pixel = normalized;
        if (pointJacobian) pointJacobian->setIdentity();
        return true;
    }
    bool pixelToNormalized(const Eigen::Vector2f &modelPixel, Eigen::Vector2d &normalized) const override {
        normalized = modelPixel.cast<double>();
        return true;
    }
};

// Intrinsics fx, fy, cx, cy.
class NormalizedPinholeModel : public ModelBase<4, 1> {
public:
    bool normalizedToPixel(const Eigen::Vector2d &normalized, Eigen::Vector2d &pixel,
        Eigen::Matrix2d *pointJacobian, double *intrinsicJacobian) const override {
        const double fx = intrinsics[0], fy = intrinsics[1], cx = intrinsics[2], cy = intrinsics[3];
        pixel = Eigen::Vector2d(fx * normalized.x() + cx, fy * normalized.y() + cy);
        if (pointJacobian) *pointJacobian << fx, 0, 0, fy;
        if (intrinsicJacobian) {
            Eigen::Map<Eigen::Matrix<double, 2, 4>> jacobian(intrinsicJacobian);
            jacobian << normalized.x(), 0, 1, 0,
                0, normalized.y(), 0, 1;
        }
        return true;
    }
    // The closed form of solving K q = (u, v, 1).
    bool pixelToNormalized(const Eigen::Vector2f &modelPixel, Eigen::Vector2d &normalized) const override {
        const double fx = intrinsics[0], fy = intrinsics[1], cx = intrinsics[2], cy = intrinsics[3];
        if (std::min(std::abs(fx), std::abs(fy)) < NEAR_ZERO) return false;
        normalized = Eigen::Vector2d((double(modelPixel.x()) - cx) / fx, (double(modelPixel.y()) - cy) / fy);
        return true;
    }
};

// Intrinsics f, k1, k2: pixel = f D(r^2) (x, y), D = 1 + k1 r^2 + k2 r^4.
class NormalizedBALModel : public ModelBase<3, 2> {
public:
    bool normalizedToPixel(const Eigen::Vector2d &normalized, Eigen::Vector2d &pixel,
        Eigen::Matrix2d *pointJacobian, double *intrinsicJacobian) const override {
        const double f = intrinsics[0], k1 = intrinsics[1], k2 = intrinsics[2];
        const double x = normalized.x(), y = normalized.y();
        const double r2 = x * x + y * y;
        const double distortion = 1 + k1 * r2 + k2 * r2 * r2;
        pixel = f * distortion * normalized;
        if (pointJacobian) {
            const double dDdx = 2 * x * (k1 + 2 * k2 * r2);
            const double dDdy = 2 * y * (k1 + 2 * k2 * r2);
            *pointJacobian << f * (x * dDdx + distortion), f * x * dDdy,
                f * y * dDdx, f * (y * dDdy + distortion);
        }
        if (intrinsicJacobian) {
            Eigen::Map<Eigen::Matrix<double, 2, 3>> jacobian(intrinsicJacobian);
            jacobian.col(0) = distortion * normalized;
            jacobian.col(1) = f * r2 * normalized;
            jacobian.col(2) = f * r2 * r2 * normalized;
        }
        return true;
    }
    bool pixelToNormalized(const Eigen::Vector2f &modelPixel, Eigen::Vector2d &normalized) const override {
        const double f = intrinsics[0];
        if (std::abs(f) < NEAR_ZERO) return false;
        return invertRadialDistortion(modelPixel.cast<double>() / f, normalized);
    }

private:
    // Newton's method on r (1 + k1 r^2 + k2 r^4) = |distorted|. The output is
    // written after a finished loop whether or not it converged; the result
    // says whether it did.
    bool invertRadialDistortion(const Eigen::Vector2d &distorted, Eigen::Vector2d &undistorted) const {
        const double k1 = intrinsics[1], k2 = intrinsics[2];
        const double distortedRadius = std::hypot(distorted.x(), distorted.y());
        double r = distortedRadius;
        bool converged = false;
        for (int iteration = 0; iteration < BAL_MAX_ITERATIONS; ++iteration) {
            const double s = r * r;
            const double derivative = 1 + 3 * k1 * s + 5 * k2 * s * s;
            if (std::abs(derivative) < NEAR_ZERO) return false;
            const double residual = r * (1 + k1 * s + k2 * s * s) - distortedRadius;
            r -= residual / derivative;
            // Tested on the residual before this step's update, which is
            // kept.
            if (std::abs(residual) < BAL_RESIDUAL_TOLERANCE) {
                converged = true;
                break;
            }
        }
        // At the centre the direction is the zero vector itself.
        const Eigen::Vector2d direction =
            distortedRadius == 0 ? distorted : Eigen::Vector2d(distorted / distortedRadius);
        undistorted = r * direction;
        return converged;
    }
};

// Keeps the first intrinsic as it was when the scale was first asked for.
template <class T>
class StoreInitialFocalLengthHack : public T {
public:
    Eigen::Matrix2f getFocalLengthScale(const Eigen::Vector2f &modelPixel) const final {
        if (!focalLengthStored) {
            focalLengthStored = true;
            initialFocalLength = static_cast<float>(this->intrinsics[0]);
        }
        return focalLengthScaleOf(modelPixel, initialFocalLength);
    }
    virtual Eigen::Matrix2f focalLengthScaleOf(const Eigen::Vector2f &modelPixel, float focalLength) const = 0;

private:
    mutable bool focalLengthStored = false;
    mutable float initialFocalLength = -1.0f;
};

// Model pixels are image pixels.
template <class T>
class PixelCoordinateModel : public StoreInitialFocalLengthHack<T> {
public:
    bool modelToImagePixel(const Eigen::Vector2f &modelPixel, Eigen::Vector2f &imagePixel) const final {
        imagePixel = modelPixel;
        return true;
    }
    bool imageToModelPixel(const Eigen::Vector2f &imagePixel, Eigen::Vector2f &modelPixel) const final {
        modelPixel = imagePixel;
        return true;
    }
    // Written as a product with the identity so that a non-finite focal
    // length also spoils the off-diagonal entries.
    Eigen::Matrix2f focalLengthScaleOf(const Eigen::Vector2f &, float focalLength) const final {
        return focalLength * Eigen::Matrix2f::Identity();
    }
};

class PinholeModel final : public PixelCoordinateModel<NormalizedPinholeModel> {};
class BALModel final : public PixelCoordinateModel<NormalizedBALModel> {};

// Model pixels are the tracker camera's normalized coordinates, whatever the
// model's own intrinsics are.
template <class T>
class WrappedModel final : public T {
public:
    explicit WrappedModel(std::shared_ptr<const tracker::Camera> camera) : camera(std::move(camera)) {}

    bool modelToImagePixel(const Eigen::Vector2f &modelPixel, Eigen::Vector2f &imagePixel) const override {
        const Eigen::Vector3d ray = Eigen::Vector3d(modelPixel.x(), modelPixel.y(), 1.0).normalized();
        Eigen::Vector2d pixel;
        if (!camera->rayToPixel(ray, pixel, nullptr)) return false;
        imagePixel = pixel.cast<float>();
        return true;
    }
    bool imageToModelPixel(const Eigen::Vector2f &imagePixel, Eigen::Vector2f &modelPixel) const override {
        Eigen::Vector2d normalized;
        if (!camera->pixelToNormalized(imagePixel.cast<double>(), normalized)) return false;
        modelPixel = normalized.cast<float>();
        return true;
    }

private:
    std::shared_ptr<const tracker::Camera> camera;
};

template <class T, class... Arguments>
std::unique_ptr<Camera::Model> makeModel(const double *intrinsics, int count, Arguments &&...arguments) {
    auto model = std::make_unique<T>(std::forward<Arguments>(arguments)...);
    model->setIntrinsics(intrinsics, count);
    return model;
}

} // namespace

bool Camera::Model::pixelToRay(const Eigen::Vector2f &modelPixel, Eigen::Vector3d &ray) const {
    Eigen::Vector2d normalized;
    if (!pixelToNormalized(modelPixel, normalized)) return false;
    ray = Eigen::Vector3d(normalized.x(), normalized.y(), 1.0)
        / std::sqrt(normalized.x() * normalized.x() + normalized.y() * normalized.y() + 1.0);
    return true;
}

bool Camera::Model::projectToPixel(const Eigen::Vector3d &point, Eigen::Vector2f &modelPixel) const {
    if (point.z() < 1e-6) return false;
    Eigen::Vector2d pixel;
    if (!normalizedToPixel(Eigen::Vector2d(point.x() / point.z(), point.y() / point.z()), pixel)) return false;
    modelPixel = pixel.cast<float>();
    return true;
}

std::unique_ptr<Camera::Model> Camera::Model::create(int type, const double *intrinsics, int count) {
    switch (type) {
    case 0: return makeModel<NormalizedModel>(intrinsics, count);
    case 1: return makeModel<PinholeModel>(intrinsics, count);
    case 2: return makeModel<BALModel>(intrinsics, count);
    default: util::fatal("not implemented");
    }
}

std::unique_ptr<Camera::Model> Camera::Model::wrapTrackerCamera(
    const odometry::SlamParameters &parameters, std::shared_ptr<const tracker::Camera> camera) {
    VELMORA_ASSERT(camera != nullptr);
    // Unit focal lengths and a zero centre (or no distortion): the model adds
    // nothing to the tracker camera's normalized coordinates until an
    // optimiser refines it.
    static constexpr std::array<double, 4> PINHOLE_IDENTITY = {1.0, 1.0, 0.0, 0.0};
    static constexpr std::array<double, 3> BAL_IDENTITY = {1.0, 0.0, 0.0};
    switch (parameters.slamCameraModel) {
    case 0: return makeModel<WrappedModel<NormalizedModel>>(nullptr, 0, std::move(camera));
    case 1: return makeModel<WrappedModel<NormalizedPinholeModel>>(PINHOLE_IDENTITY.data(), 4, std::move(camera));
    case 2: return makeModel<WrappedModel<NormalizedBALModel>>(BAL_IDENTITY.data(), 3, std::move(camera));
    default: util::fatal("not supported");
    }
}

void Camera::copyTo(Camera &destination) const {
    VELMORA_ASSERT(model != nullptr);
    std::unique_ptr<Model> copy = Model::create(model->getType(), model->getIntrinsics(), model->getIntrinsicCount());
    destination.id = id;
    destination.keyFrameToCamera = keyFrameToCamera;
    destination.model = std::move(copy);
    destination.calibration = calibration;
}

} // namespace slam
