#ifndef VELMORA_THEIA_POSE_CANDIDATES_HPP
#define VELMORA_THEIA_POSE_CANDIDATES_HPP

// Direct least-squares pose of a calibrated camera from four or more 2-D to
// 3-D correspondences, without a starting pose. The translation is eliminated
// in closed form (t = T r), leaving the cost r^T M r in the nine rotation
// entries r. With the unnormalized Cayley rotation the three partial
// derivatives of the cost are cubics in s = (s1, s2, s3); their common roots
// are the eigenvectors of the Schur complement of a Macaulay matrix.

#include <array>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace theia {

// Coefficients in the order 1, s1^2 s2, s1 s2, s1 s3, s2 s3, s2^2 s3, s2^3,
// s1 s3^2, s1, s3, s2, s2 s3^2, s1^2, s3^2, s2^2, s3^3, s1 s2 s3, s1 s2^2,
// s1^2 s3, s1^3.
using PoseCubicPolynomial = Eigen::Matrix<double, 20, 1>;

// Appends, for each local minimum of the object-space cost (the sum of
// squared distances of the world points from their image rays) that the
// solver reaches, under which no world point lies behind the camera, a unit
// quaternion (stored x, y, z, w, with w >= 0) and a translation such that
// R(q) X + t is world point X in the camera frame.
//
// The roots of the cost's gradient are found as above, in a world frame
// chosen so that the sought rotation is far from half a turn, where its
// Cayley parameters grow without bound and roots lose their digits or are
// lost: the caller's frame or one turned by half a turn about x, y or z. The
// first frame is the one that suits a linear estimate of the rotation (the
// null direction of the cost matrix, with six or more points not in a plane),
// else the caller's; the solve is repeated in the frame that suits the
// lowest-cost root found, when that is another, and in all four when none
// was found. Each root is taken from the frame where its parameters are
// smallest. The roots are stationary points of the cost times (1 + s^T s)^2
// rather than of the cost, so each is then refined on the cost itself
// (Levenberg-Marquardt over rotation and translation, never raising the
// cost); candidates that refine to one pose are given once.
// randomVector (entries in [-1, 1)) sets the linear form whose values become
// the eigenvalues; any choice gives the same solutions. Degenerate input gives
// no candidate. Calls may run on several threads at once; each thread keeps
// its scratch matrices from one call to the next.
void findPoseCandidates(const std::vector<Eigen::Vector2d> &imagePoints, const std::vector<Eigen::Vector3d> &worldPoints,
    const Eigen::Vector4d &randomVector, std::vector<Eigen::Quaterniond> &quaternions,
    std::vector<Eigen::Vector3d> &translations);

// The object-space cost of a pose: the sum over the correspondences of the
// squared distance of R(q) X + t from the ray through the image point.
double objectSpaceCost(const std::vector<Eigen::Vector2d> &imagePoints, const std::vector<Eigen::Vector3d> &worldPoints,
    const Eigen::Quaterniond &rotation, const Eigen::Vector3d &translation);

// The depth test of the candidates: false when some world point has a
// negative depth (z of R(q) X + t); a depth of exactly 0 passes.
bool noPointBehindCamera(const Eigen::Quaterniond &rotation, const Eigen::Vector3d &translation,
    const std::vector<Eigen::Vector3d> &worldPoints);

// A(X) with R X = A(X) r for the row-order rotation entries r.
Eigen::Matrix<double, 3, 9> pointCoefficientMatrix(const Eigen::Vector3d &point);

// f_k = d/ds_k (rbar(s)^T M rbar(s)) for k = 1, 2, 3, with rbar(s) the
// row-order entries of (1 - s^T s) I - 2 [s]x + 2 s s^T.
std::array<PoseCubicPolynomial, 3> poseCostGradientPolynomials(const Eigen::Matrix<double, 9, 9> &costMatrix);

// The 120 x 120 Macaulay matrix over the monomials of degree at most 7.
// Columns 0-26 are s1^a s2^b s3^c with a, b, c in {0, 1, 2} at 9a + 3b + c.
// Rows 0-26 are the linear form u0 + u1 s1 + u2 s2 + u3 s3 times the
// monomial of the same column; the other rows are f1, f2 and f3 times the
// monomials of degree at most four (with the exponents of s2 and s3 below 3
// for f1, of s3 below 3 for f2).
Eigen::MatrixXd buildPoseMacaulayMatrix(const PoseCubicPolynomial &f1, const PoseCubicPolynomial &f2,
    const PoseCubicPolynomial &f3, const Eigen::Vector4d &linearForm);

} // namespace theia

#endif
