#ifndef VELMORA_API_VISUALIZATION_COVARIANCE_VIEW_HPP
#define VELMORA_API_VISUALIZATION_COVARIANCE_VIEW_HPP

// Pictures of the filter covariance, one 10 x 10 pixel cell per state:
// magnitudes on a logarithmic scale (1e-12 and below white, 0.1 and above
// black) or 1 - |correlation| (uncorrelated white, fully correlated black),
// with black lines at the starts of the state's blocks.

#include <Eigen/Core>

namespace cv {
class Mat;
}
namespace odometry {
struct Parameters;
}

namespace api_visualization_helpers {

// Pixels per state in both directions.
constexpr int kCovarianceCellSize = 10;
// States shown before the extra vectors.
constexpr int kCovarianceLeadingStates = 47;
// Extra three-vectors shown at most.
constexpr int kCovarianceExtraVectors = 3;

// Shows the leading 47 states and then up to three extra three-vectors (the
// states from `extraStart` on); a state too small for that selection is
// shown whole, each state once. `target` becomes a one-channel float picture
// of 10 m x 10 m pixels for m shown states. The block lines follow the
// state layout of `parameters`; without parameters there are none. States
// of zero variance are drawn uncorrelated with everything but themselves.
void renderCovariance(cv::Mat &target, const Eigen::MatrixXd &covariance, int extraStart, bool correlation,
    const odometry::Parameters *parameters);

} // namespace api_visualization_helpers

#endif
