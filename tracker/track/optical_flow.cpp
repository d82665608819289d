#include "tracker/track/optical_flow.hpp"

#include <opencv2/video/tracking.hpp>

#include "core/util/logging.hpp"
#include "tracker/image/image_pyramid.hpp"

namespace tracker {

OpticalFlow::~OpticalFlow() = default;

namespace {

static_assert(sizeof(Feature::Point) == sizeof(cv::Point2f), "Feature::Point must be layout-compatible with cv::Point2f");

class OpenCvOpticalFlow : public OpticalFlow {
public:
    explicit OpenCvOpticalFlow(const odometry::TrackerParameters &parameters)
        : parameters(parameters), overrideParameters(parameters) {}

    void compute(
        const ImagePyramid &source,
        const ImagePyramid &target,
        const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &targetPoints,
        std::vector<int> &status,
        bool initialFlow,
        int iterationOverride) final
    {
        const odometry::TrackerParameters *p = &parameters;
        if (iterationOverride >= 1) {
            overrideParameters.opticalFlowMaxIterations = iterationOverride;
            p = &overrideParameters;
        }
        const std::vector<cv::Mat> &targetLevels = target.getLevels();
        VELMORA_ASSERT(!targetLevels.empty());
        const int width = targetLevels[0].cols;
        const int height = targetLevels[0].rows;

        const size_t n = sourcePoints.size();
        status.assign(n, TRACK_LOST);
        success.assign(n, 0);
        if (n == 0) {
            targetPoints.clear();
            return;
        }
        // Without an initial estimate the previous content is meaningless;
        // with one, a list of the wrong length would make OpenCV read past it.
        if (initialFlow) VELMORA_ASSERT(targetPoints.size() == n);
        else targetPoints.resize(n);

        // Feature::Point is two packed floats, so both lists are viewed as
        // cv::Point2f without copying.
        const cv::Mat sourceMat(static_cast<int>(n), 1, CV_32FC2,
            const_cast<Feature::Point *>(sourcePoints.data()));
        cv::Mat targetMat(static_cast<int>(n), 1, CV_32FC2, targetPoints.data());
        const int window = p->opticalFlowWindowSize;
        // Nothing reads the per-point matching error; without an output for
        // it OpenCV skips computing it, and the points and success flags
        // come out the same.
        cv::calcOpticalFlowPyrLK(source.getLevels(), targetLevels, sourceMat, targetMat, success, cv::noArray(),
            cv::Size(window, window), p->opticalFlowPyramidLevels,
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                p->opticalFlowMaxIterations, p->opticalFlowEpsilon),
            initialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0,
            p->opticalFlowMinEigenThreshold);
        VELMORA_ASSERT(targetMat.data == reinterpret_cast<uchar *>(targetPoints.data()));

        for (size_t i = 0; i < n; ++i) {
            status[i] = success[i] ? TRACK_VALID : TRACK_LOST;
            const Feature::Point &q = targetPoints[i];
            // Written so that NaN also counts as outside.
            if (!(q.x >= 0 && q.x < width && q.y >= 0 && q.y < height)) status[i] = TRACK_OUT_OF_IMAGE;
        }
    }

private:
    const odometry::TrackerParameters &parameters;
    odometry::TrackerParameters overrideParameters;
    std::vector<unsigned char> success;
};

} // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::create(const odometry::TrackerParameters &parameters) {
    return std::make_unique<OpenCvOpticalFlow>(parameters);
}

} // namespace tracker
