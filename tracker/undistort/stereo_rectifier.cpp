#include "tracker/undistort/stereo_rectifier.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>

namespace tracker {
namespace {

class RectifierImplementation : public StereoRectifier {
public:
    RectifierImplementation(int width, int height, const std::array<CameraModelParameters, 2> &input,
        const std::vector<Eigen::Matrix4d> &imuToCameras, const odometry::Parameters &allParameters) {
        const odometry::TrackerParameters &parameters = allParameters.tracker;
        // Without the stereo switch the second camera matrix would stay all
        // zero, and stereo rectification would then produce NaN cameras.
        if (!parameters.useStereo) {
            util::fatal("Stereo rectification needs useStereo: a camera pair cannot be rectified without it.");
        }
        const double focalScale = parameters.rectifiedFocalLengthScale;
        std::array<cv::Matx33d, 2> cameraMatrix;
        for (int i = 0; i < 2; ++i) {
            const CameraModelParameters &p = input[i];
            cameraMatrix[i] = cv::Matx33d(
                p.focalLengthX * focalScale, 0, p.principalPointX,
                0, p.focalLengthY * focalScale, p.principalPointY,
                0, 0, 1);
        }

        // Carries points from the first camera's frame into the second's.
        const Eigen::Matrix4d firstToSecond = imuToCameras.at(1) * imuToCameras.at(0).inverse();
        const Eigen::Matrix3d R = firstToSecond.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = firstToSecond.topRightCorner<3, 1>();
        // Identical matrices leave rounding residue of the inverse (around
        // 1e-17 m) rather than an exact zero, and non-finite input must not
        // reach OpenCV either; no real rig has a baseline under a nanometre.
        if (!(t.norm() > 1e-9)) util::fatal("Stereo rectifier requires non-zero translation between cameras.");

        cv::Mat rotation, translation;
        cv::eigen2cv(R, rotation);
        cv::eigen2cv(t, translation);
        const cv::Mat noDistortion = cv::Mat::zeros(1, 5, CV_64F);
        cv::Mat R0, R1, P0, P1, Q;
        cv::stereoRectify(cv::Mat(cameraMatrix[0]), noDistortion, cv::Mat(cameraMatrix[1]), noDistortion,
            cv::Size(width, height), rotation, translation, R0, R1, P0, P1, Q,
            cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));

        float scale = 1.0f;
        int outputWidth = width;
        int outputHeight = height;
        if (parameters.rectifiedImageWidth > 0) {
            outputWidth = parameters.rectifiedImageWidth;
            scale = float(outputWidth) / float(width);
            outputHeight = int(double(float(height) * scale) + 0.5);
        }

        const std::array<const cv::Mat *, 2> projection = {&P0, &P1};
        const std::array<const cv::Mat *, 2> rectification = {&R0, &R1};
        std::array<CameraModelParameters, 2> output;
        for (int i = 0; i < 2; ++i) {
            const cv::Mat &P = *projection[i];
            CameraModelParameters &o = output[i];
            o.focalLengthX = scale * P.at<double>(0, 0);
            o.focalLengthY = scale * P.at<double>(1, 1);
            // The shift moves the principal points apart symmetrically,
            // which widens the disparity range the pair can represent.
            const double side = i == 0 ? 1.0 : -1.0;
            o.principalPointX = side * parameters.rectifiedPrincipalPointOffsetX * o.focalLengthX
                + scale * P.at<double>(0, 2);
            o.principalPointY = parameters.rectifiedPrincipalPointOffsetY * o.focalLengthY
                + scale * P.at<double>(1, 2);
            o.model = int(parameters.rectifyToCylindrical ? CameraModel::CYLINDRICAL : CameraModel::PINHOLE);
            Eigen::Matrix3d physicalToRectified;
            cv::cv2eigen(*rectification[i], physicalToRectified);
            const Eigen::Matrix3d rectifiedToPhysical = physicalToRectified.transpose();
            cameras[i] = Camera::create(o, outputWidth, outputHeight, &rectifiedToPhysical);
        }

        // Rebuilt from the output cameras so that scaling and principal point
        // shifts are accounted for; q = -1 / (rectified baseline) does not
        // depend on either.
        const double q = Q.at<double>(3, 2);
        const double ppx0 = output[0].principalPointX;
        const double ppy0 = output[0].principalPointY;
        const double ppx1 = output[1].principalPointX;
        const double fx0 = output[0].focalLengthX;
        Eigen::Matrix4d rectifiedQ;
        rectifiedQ << 1, 0, 0, -ppx0,
            0, 1, 0, -ppy0,
            0, 0, 0, fx0,
            0, 0, q, (double(float(ppx0)) - ppx1) * -q;
        Eigen::Matrix3d physicalToRectified;
        cv::cv2eigen(R0, physicalToRectified);
        Eigen::Matrix4d toPhysical = Eigen::Matrix4d::Identity();
        toPhysical.topLeftCorner<3, 3>() = physicalToRectified.transpose();
        disparityToDepth = toPhysical * rectifiedQ;
    }

    std::array<std::shared_ptr<const Camera>, 2> getCameras() const override {
        return cameras;
    }

    Eigen::Matrix4d getDisparityToDepth() const override {
        return disparityToDepth;
    }

private:
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Identity();
    std::array<std::shared_ptr<const Camera>, 2> cameras;
};

} // namespace

std::unique_ptr<StereoRectifier> StereoRectifier::create(int width, int height,
    const std::array<CameraModelParameters, 2> &cameraParameters,
    const std::vector<Eigen::Matrix4d> &imuToCameras, const odometry::Parameters &parameters) {
    return std::make_unique<RectifierImplementation>(width, height, cameraParameters, imuToCameras, parameters);
}

} // namespace tracker
