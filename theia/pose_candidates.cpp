#include "theia/pose_candidates.hpp"

#include <cmath>
#include <complex>
#include <limits>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "core/util/eigen_decompositions.hpp"

namespace theia {

namespace {

constexpr int kMaxDegree = 7;
constexpr int kNumMonomials = 120;
constexpr int kNumBasisMonomials = 27;
constexpr int kNumEliminated = kNumMonomials - kNumBasisMonomials;

// Exponents (s1, s2, s3) of the coefficients of a PoseCubicPolynomial.
constexpr int kCubicExponents[20][3] = {{0, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 0},
    {1, 0, 2}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 2}, {2, 0, 0}, {0, 0, 2}, {0, 2, 0}, {0, 0, 3}, {1, 1, 1},
    {1, 2, 0}, {2, 0, 1}, {3, 0, 0}};

// A polynomial in s1, s2, s3 of degree at most 4, dense over exponents.
struct Polynomial {
    double c[5][5][5] = {};

    Polynomial &operator+=(const Polynomial &other) {
        for (int a = 0; a < 5; ++a)
            for (int b = 0; b < 5; ++b)
                for (int d = 0; d < 5; ++d) c[a][b][d] += other.c[a][b][d];
        return *this;
    }
};

Polynomial term(double coefficient, int a, int b, int d) {
    Polynomial p;
    p.c[a][b][d] = coefficient;
    return p;
}

Polynomial multiply(const Polynomial &x, const Polynomial &y, double scale) {
    Polynomial product;
    for (int a1 = 0; a1 < 5; ++a1)
        for (int b1 = 0; b1 + a1 < 5; ++b1)
            for (int d1 = 0; d1 + b1 + a1 < 5; ++d1) {
                const double cx = x.c[a1][b1][d1];
                if (cx == 0.0) continue;
                for (int a2 = 0; a1 + a2 < 5; ++a2)
                    for (int b2 = 0; b1 + b2 < 5 && a1 + a2 + b1 + b2 < 5; ++b2)
                        for (int d2 = 0; a1 + a2 + b1 + b2 + d1 + d2 < 5; ++d2) {
                            const double cy = y.c[a2][b2][d2];
                            if (cy != 0.0) product.c[a1 + a2][b1 + b2][d1 + d2] += scale * cx * cy;
                        }
            }
    return product;
}

// The row-order entries of the unnormalized Cayley rotation
// (1 - s^T s) I - 2 [s]x + 2 s s^T, quadratics in s.
std::array<Polynomial, 9> cayleyRotationEntries() {
    std::array<Polynomial, 9> r;
    r[0] = term(1, 0, 0, 0); r[0] += term(1, 2, 0, 0); r[0] += term(-1, 0, 2, 0); r[0] += term(-1, 0, 0, 2);
    r[1] = term(2, 0, 0, 1); r[1] += term(2, 1, 1, 0);
    r[2] = term(-2, 0, 1, 0); r[2] += term(2, 1, 0, 1);
    r[3] = term(-2, 0, 0, 1); r[3] += term(2, 1, 1, 0);
    r[4] = term(1, 0, 0, 0); r[4] += term(-1, 2, 0, 0); r[4] += term(1, 0, 2, 0); r[4] += term(-1, 0, 0, 2);
    r[5] = term(2, 1, 0, 0); r[5] += term(2, 0, 1, 1);
    r[6] = term(2, 0, 1, 0); r[6] += term(2, 1, 0, 1);
    r[7] = term(-2, 1, 0, 0); r[7] += term(2, 0, 1, 1);
    r[8] = term(1, 0, 0, 0); r[8] += term(-1, 2, 0, 0); r[8] += term(-1, 0, 2, 0); r[8] += term(1, 0, 0, 2);
    return r;
}

// Column of every monomial of degree at most 7, and the exponents of each
// column. The 27 monomials with every exponent below 3 come first.
struct MonomialLayout {
    int column[kMaxDegree + 1][kMaxDegree + 1][kMaxDegree + 1];
    int exponents[kNumMonomials][3];

    MonomialLayout() {
        for (auto &plane : column)
            for (auto &line : plane)
                for (int &entry : line) entry = -1;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int d = 0; d < 3; ++d) assign(9 * a + 3 * b + d, a, b, d);
        int next = kNumBasisMonomials;
        for (int a = 0; a <= kMaxDegree; ++a)
            for (int b = 0; a + b <= kMaxDegree; ++b)
                for (int d = 0; a + b + d <= kMaxDegree; ++d) {
                    if (column[a][b][d] < 0) assign(next++, a, b, d);
                }
    }

    void assign(int index, int a, int b, int d) {
        column[a][b][d] = index;
        exponents[index][0] = a;
        exponents[index][1] = b;
        exponents[index][2] = d;
    }
};

const MonomialLayout &monomialLayout() {
    static const MonomialLayout layout;
    return layout;
}

// Adds the row (monomial s1^a s2^b s3^c) * f to W.
void addPolynomialRow(Eigen::MatrixXd &W, int row, const PoseCubicPolynomial &f, int a, int b, int d) {
    const MonomialLayout &layout = monomialLayout();
    for (int k = 0; k < 20; ++k) {
        W(row, layout.column[a + kCubicExponents[k][0]][b + kCubicExponents[k][1]][d + kCubicExponents[k][2]]) += f(k);
    }
}

} // namespace

Eigen::Matrix<double, 3, 9> pointCoefficientMatrix(const Eigen::Vector3d &point) {
    Eigen::Matrix<double, 3, 9> A = Eigen::Matrix<double, 3, 9>::Zero();
    A.block<1, 3>(0, 0) = point.transpose();
    A.block<1, 3>(1, 3) = point.transpose();
    A.block<1, 3>(2, 6) = point.transpose();
    return A;
}

std::array<PoseCubicPolynomial, 3> poseCostGradientPolynomials(const Eigen::Matrix<double, 9, 9> &costMatrix) {
    const std::array<Polynomial, 9> r = cayleyRotationEntries();
    // The quartic cost uses both triangles of M as given.
    Polynomial cost;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) {
            if (costMatrix(i, j) != 0.0) cost += multiply(r[i], r[j], costMatrix(i, j));
        }
    std::array<PoseCubicPolynomial, 3> gradient;
    for (int k = 0; k < 20; ++k) {
        const int a = kCubicExponents[k][0], b = kCubicExponents[k][1], d = kCubicExponents[k][2];
        gradient[0](k) = (a + 1) * cost.c[a + 1][b][d];
        gradient[1](k) = (b + 1) * cost.c[a][b + 1][d];
        gradient[2](k) = (d + 1) * cost.c[a][b][d + 1];
    }
    return gradient;
}

namespace {

// Fills W (resized to 120 x 120) with the Macaulay matrix.
void fillPoseMacaulayMatrix(const PoseCubicPolynomial &f1, const PoseCubicPolynomial &f2,
    const PoseCubicPolynomial &f3, const Eigen::Vector4d &linearForm, Eigen::MatrixXd &W) {
    const MonomialLayout &layout = monomialLayout();
    W.setZero(kNumMonomials, kNumMonomials);
    for (int i = 0; i < kNumBasisMonomials; ++i) {
        const int a = layout.exponents[i][0], b = layout.exponents[i][1], d = layout.exponents[i][2];
        W(i, layout.column[a][b][d]) += linearForm(0);
        W(i, layout.column[a + 1][b][d]) += linearForm(1);
        W(i, layout.column[a][b + 1][d]) += linearForm(2);
        W(i, layout.column[a][b][d + 1]) += linearForm(3);
    }
    int row = kNumBasisMonomials;
    for (int a = 0; a <= 4; ++a)
        for (int b = 0; a + b <= 4; ++b)
            for (int d = 0; a + b + d <= 4; ++d) {
                if (b < 3 && d < 3) addPolynomialRow(W, row++, f1, a, b, d);
            }
    for (int a = 0; a <= 4; ++a)
        for (int b = 0; a + b <= 4; ++b)
            for (int d = 0; a + b + d <= 4; ++d) {
                if (d < 3) addPolynomialRow(W, row++, f2, a, b, d);
            }
    for (int a = 0; a <= 4; ++a)
        for (int b = 0; a + b <= 4; ++b)
            for (int d = 0; a + b + d <= 4; ++d) addPolynomialRow(W, row++, f3, a, b, d);
}

// A real root of the cost's gradient.
struct Root {
    Eigen::Quaterniond rotation; // world to camera, in the caller's world frame
    double parameterSize;        // |s| in the frame it was found in
};

// The heap matrices of one solve, kept per thread: allocating and freeing
// the 115 KB Macaulay matrix on every call makes the C library return the
// memory to the system and fetch it again each time, which costs more than
// the solve. Results do not depend on what an earlier call left here.
struct PoseCandidateWorkspace {
    Eigen::MatrixXd macaulay;
    Eigen::MatrixXd schur;
    Eigen::EigenSolver<Eigen::MatrixXd> eigen{kNumBasisMonomials};
    std::vector<Eigen::Matrix3d> projections;
    std::vector<Eigen::Vector3d> bearings;
    std::vector<Eigen::Vector3d> points;
    std::vector<Eigen::Vector3d> turnedPoints;
    std::vector<Root> roots;
    std::vector<Eigen::Quaterniond> keptRoots;
};

PoseCandidateWorkspace &poseCandidateWorkspace() {
    thread_local PoseCandidateWorkspace workspace;
    return workspace;
}

} // namespace

Eigen::MatrixXd buildPoseMacaulayMatrix(const PoseCubicPolynomial &f1, const PoseCubicPolynomial &f2,
    const PoseCubicPolynomial &f3, const Eigen::Vector4d &linearForm) {
    Eigen::MatrixXd W;
    fillPoseMacaulayMatrix(f1, f2, f3, linearForm, W);
    return W;
}

namespace {

// The unit quaternions 1, i, j and k (w, x, y, z): the identity and the half
// turns about x, y and z. A rotation by angle a has Cayley parameters of size
// tan(a / 2), which near a half turn grow without bound, and the roots found
// there lose their digits or are lost. The four quaternions form an
// orthonormal basis of R^4, so for every rotation q one of them f has
// |<q, f>| >= 1/2; in the world frame turned by f the sought rotation q f* is
// then at most 120 degrees and its parameters below tan 60 degrees.
const Eigen::Quaterniond kSolveFrames[] = {Eigen::Quaterniond(1, 0, 0, 0), Eigen::Quaterniond(0, 1, 0, 0),
    Eigen::Quaterniond(0, 0, 1, 0), Eigen::Quaterniond(0, 0, 0, 1)};

// Roots closer than this (radians) in two frames are one stationary point,
// kept from the frame where its parameters are smallest.
constexpr double kSameRootAngle = 1e-3;
// Refined candidates closer than this are one pose: in the flat valleys of
// nearly planar scenes the refinement settles on a minimum only to some 1e-8,
// while distinct minima lie tenths of a radian apart.
constexpr double kSamePoseTolerance = 1e-6;

// The cost matrices of one world frame: t = T r is the least-squares
// translation for the row-order rotation entries r, and r^T M r the cost.
void costMatrices(const std::vector<Eigen::Matrix3d> &projections, const std::vector<Eigen::Vector3d> &worldPoints,
    std::size_t numPoints, Eigen::Matrix<double, 3, 9> &T, Eigen::Matrix<double, 9, 9> &M) {
    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d H = static_cast<double>(numPoints) * identity;
    for (std::size_t i = 0; i < numPoints; ++i) H -= projections[i];
    // Closed-form cofactor inverse; a singular H yields non-finite values that
    // the root test rejects.
    const Eigen::Matrix3d Hinverse = H.inverse();
    Eigen::Matrix<double, 3, 9> sum = Eigen::Matrix<double, 3, 9>::Zero();
    for (std::size_t i = 0; i < numPoints; ++i) {
        sum += (projections[i] - identity) * pointCoefficientMatrix(worldPoints[i]);
    }
    T = Hinverse * sum;
    M.setZero();
    for (std::size_t i = 0; i < numPoints; ++i) {
        const Eigen::Matrix<double, 3, 9> AT = pointCoefficientMatrix(worldPoints[i]) + T;
        M += ((identity - projections[i]) * AT).transpose() * AT;
    }
}

// The real roots of the cost's gradient in one world frame, appended as
// rotations of that frame.
void solveCayleyRoots(const Eigen::Matrix<double, 9, 9> &M, const Eigen::Vector4d &randomVector,
    PoseCandidateWorkspace &work, std::vector<Root> &roots) {
    const std::array<PoseCubicPolynomial, 3> f = poseCostGradientPolynomials(M);
    Eigen::MatrixXd &W = work.macaulay;
    fillPoseMacaulayMatrix(f[0], f[1], f[2], 100.0 * randomVector, W);

    using Block22 = Eigen::Matrix<double, kNumEliminated, kNumEliminated>;
    using Block21 = Eigen::Matrix<double, kNumEliminated, kNumBasisMonomials>;
    const Block22 W22 = W.bottomRightCorner<kNumEliminated, kNumEliminated>();
    const Block21 W21 = W.bottomLeftCorner<kNumEliminated, kNumBasisMonomials>();
    const Block21 eliminated = Eigen::PartialPivLU<Block22>(W22).solve(W21);
    Eigen::MatrixXd &S = work.schur;
    S = W.topLeftCorner<kNumBasisMonomials, kNumBasisMonomials>();
    S.noalias() -= W.topRightCorner<kNumBasisMonomials, kNumEliminated>() * eliminated;

    // Each root's basis monomials form an eigenvector with the linear form's
    // value at the root as eigenvalue.
    Eigen::EigenSolver<Eigen::MatrixXd> &eigen = work.eigen;
    eigen.compute(S, true);
    if (eigen.info() != Eigen::Success) return;
    const Eigen::MatrixXcd &vectors = eigen.eigenvectors();
    for (int k = 0; k < kNumBasisMonomials; ++k) {
        // Components 0, 9, 3 and 1 hold 1, s1, s2 and s3.
        const std::complex<double> s1 = vectors(9, k) / vectors(0, k);
        const std::complex<double> s2 = vectors(3, k) / vectors(0, k);
        const std::complex<double> s3 = vectors(1, k) / vectors(0, k);
        if (!(std::abs(s1.imag()) < 1e-6 && std::abs(s2.imag()) < 1e-6 && std::abs(s3.imag()) < 1e-6)) continue;
        const Eigen::Vector3d s(s1.real(), s2.real(), s3.real());
        if (!s.allFinite()) continue;
        // The unnormalized Cayley rotation of s is that of the quaternion
        // (-s, 1), the inverse of (s, 1).
        roots.push_back({Eigen::Quaterniond(1.0, s.x(), s.y(), s.z()).normalized().inverse(), s.norm()});
    }
}

double rotationDistance(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
    return a.angularDistance(b);
}

// Squared distance of y from the ray along the unit bearing v.
double rayResidual(const Eigen::Vector3d &v, const Eigen::Vector3d &y, Eigen::Vector3d &residual) {
    residual = y - v * v.dot(y);
    return residual.squaredNorm();
}

double objectSpaceCost(const std::vector<Eigen::Vector3d> &bearings, const std::vector<Eigen::Vector3d> &worldPoints,
    const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    double cost = 0;
    Eigen::Vector3d residual;
    for (std::size_t i = 0; i < bearings.size(); ++i) cost += rayResidual(bearings[i], R * worldPoints[i] + t, residual);
    return cost;
}

// Levenberg-Marquardt on the object-space cost over rotation (turned on the
// left by exp of a rotation vector) and translation. The Cayley roots are
// stationary points of the cost times (1 + s^T s)^2, not of the cost: with
// noisy data they lie near, not at, its minima. Only steps that lower the cost
// are taken, so the result is never worse than the start.
void refinePose(const std::vector<Eigen::Vector3d> &bearings, const std::vector<Eigen::Vector3d> &worldPoints,
    Eigen::Matrix3d &R, Eigen::Vector3d &t) {
    constexpr int kMaxIterations = 50;
    double cost = objectSpaceCost(bearings, worldPoints, R, t);
    double damping = 0;
    for (int iteration = 0; iteration < kMaxIterations && cost > 0; ++iteration) {
        Eigen::Matrix<double, 6, 6> normal = Eigen::Matrix<double, 6, 6>::Zero();
        Eigen::Matrix<double, 6, 1> gradient = Eigen::Matrix<double, 6, 1>::Zero();
        Eigen::Vector3d residual;
        for (std::size_t i = 0; i < bearings.size(); ++i) {
            const Eigen::Vector3d &v = bearings[i];
            const Eigen::Vector3d y = R * worldPoints[i];
            rayResidual(v, y + t, residual);
            // d residual / d (omega, t) = P [-[y]x, I] with P = I - v v^T.
            const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - v * v.transpose();
            Eigen::Matrix3d skew;
            skew << 0, -y.z(), y.y(), y.z(), 0, -y.x(), -y.y(), y.x(), 0;
            Eigen::Matrix<double, 3, 6> J;
            J.leftCols<3>() = -P * skew;
            J.rightCols<3>() = P;
            normal.noalias() += J.transpose() * J;
            gradient.noalias() += J.transpose() * residual;
        }
        bool improved = false;
        while (!improved) {
            Eigen::Matrix<double, 6, 6> damped = normal;
            damped.diagonal() *= 1.0 + damping;
            const Eigen::Matrix<double, 6, 1> step = damped.ldlt().solve(-gradient);
            if (!step.allFinite()) return;
            const Eigen::Vector3d omega = step.head<3>();
            const double angle = omega.norm();
            const Eigen::Matrix3d turn = angle > 0
                ? Eigen::AngleAxisd(angle, omega / angle).toRotationMatrix()
                : Eigen::Matrix3d::Identity();
            const Eigen::Matrix3d nextR = turn * R;
            const Eigen::Vector3d nextT = t + step.tail<3>();
            const double nextCost = objectSpaceCost(bearings, worldPoints, nextR, nextT);
            if (nextCost < cost) {
                const double decrease = cost - nextCost;
                R = nextR;
                t = nextT;
                cost = nextCost;
                damping *= 0.1;
                improved = true;
                if (decrease <= 1e-15 * cost || step.norm() <= 1e-15 * (1.0 + t.norm())) return;
            } else {
                damping = damping == 0 ? 1e-9 : damping * 10;
                // No step along the gradient lowers the cost: a minimum to
                // the precision of the arithmetic.
                if (damping > 1e6) return;
            }
        }
    }
}

// The frame of kSolveFrames in which `rotation` turns least.
int bestSolveFrame(const Eigen::Quaterniond &rotation) {
    int best = 0;
    for (int index = 1; index < 4; ++index) {
        if (std::abs(rotation.dot(kSolveFrames[index])) > std::abs(rotation.dot(kSolveFrames[best]))) best = index;
    }
    return best;
}

// A rough rotation from the cost matrix alone: with exact data the true
// rotation entries r are a null vector of M (r^T M r is zero there), and with
// six or more points in general position the only one. Taking the smallest
// eigenvector and the nearest rotation to it is a linear (DLT-like) estimate.
// False when the smallest eigenvalue is not clearly apart from the next one
// (fewer points, points in a plane): the estimate then means nothing.
bool roughRotation(const Eigen::Matrix<double, 9, 9> &M, std::size_t numPoints, Eigen::Quaterniond &rotation) {
    if (numPoints < 6 || !M.allFinite()) return false;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>> eigen(0.5 * (M + M.transpose()));
    if (eigen.info() != Eigen::Success) return false;
    const Eigen::Matrix<double, 9, 1> &values = eigen.eigenvalues();
    if (!(values(1) > 0) || !(values(0) <= 0.01 * values(1))) return false;
    const Eigen::Matrix<double, 9, 1> r = eigen.eigenvectors().col(0);
    Eigen::Matrix3d R;
    R << r.segment<3>(0).transpose(), r.segment<3>(3).transpose(), r.segment<3>(6).transpose();
    // The null vector has no sign of its own; a rotation has determinant 1.
    if (R.determinant() < 0) R = -R;
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(R, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d U = svd.matrixU();
    if ((U * svd.matrixV().transpose()).determinant() < 0) U.col(2) *= -1.0;
    rotation = Eigen::Quaterniond(U * svd.matrixV().transpose());
    return true;
}

} // namespace

double objectSpaceCost(const std::vector<Eigen::Vector2d> &imagePoints, const std::vector<Eigen::Vector3d> &worldPoints,
    const Eigen::Quaterniond &rotation, const Eigen::Vector3d &translation) {
    const std::size_t numPoints = std::min(imagePoints.size(), worldPoints.size());
    const Eigen::Matrix3d R = rotation.toRotationMatrix();
    double cost = 0;
    Eigen::Vector3d residual;
    for (std::size_t i = 0; i < numPoints; ++i) {
        const Eigen::Vector3d v = imagePoints[i].homogeneous().normalized();
        cost += rayResidual(v, R * worldPoints[i] + translation, residual);
    }
    return cost;
}

void findPoseCandidates(const std::vector<Eigen::Vector2d> &imagePoints, const std::vector<Eigen::Vector3d> &worldPoints,
    const Eigen::Vector4d &randomVector, std::vector<Eigen::Quaterniond> &quaternions,
    std::vector<Eigen::Vector3d> &translations) {
    const std::size_t numPoints = std::min(imagePoints.size(), worldPoints.size());
    if (numPoints == 0) return;

    // V_i projects onto the ray of point i.
    PoseCandidateWorkspace &work = poseCandidateWorkspace();
    std::vector<Eigen::Matrix3d> &projections = work.projections;
    std::vector<Eigen::Vector3d> &bearings = work.bearings;
    std::vector<Eigen::Vector3d> &points = work.points;
    projections.resize(numPoints);
    bearings.resize(numPoints);
    points.assign(worldPoints.begin(), worldPoints.begin() + static_cast<std::ptrdiff_t>(numPoints));
    for (std::size_t i = 0; i < numPoints; ++i) {
        bearings[i] = Eigen::Vector3d(imagePoints[i].x(), imagePoints[i].y(), 1.0).normalized();
        projections[i] = bearings[i] * bearings[i].transpose();
    }

    Eigen::Matrix<double, 3, 9> T;
    Eigen::Matrix<double, 9, 9> M;
    costMatrices(projections, points, numPoints, T, M);

    // The roots found in a turned world frame, as rotations of the caller's
    // frame: X' = F X, so R = R' F.
    std::vector<Root> &roots = work.roots;
    roots.clear();
    std::vector<Eigen::Vector3d> &turned = work.turnedPoints;
    turned.resize(numPoints);
    bool solved[4] = {false, false, false, false};
    const auto solveInFrame = [&](int index) {
        if (solved[index]) return;
        solved[index] = true;
        const Eigen::Quaterniond &frame = kSolveFrames[index];
        const Eigen::Matrix3d F = frame.toRotationMatrix();
        for (std::size_t i = 0; i < numPoints; ++i) turned[i] = F * points[i];
        Eigen::Matrix<double, 3, 9> turnedT;
        Eigen::Matrix<double, 9, 9> turnedM;
        costMatrices(projections, turned, numPoints, turnedT, turnedM);
        const std::size_t first = roots.size();
        solveCayleyRoots(turnedM, randomVector, work, roots);
        for (std::size_t k = first; k < roots.size(); ++k) roots[k].rotation = roots[k].rotation * frame;
    };

    // Solving in all four frames costs four solves. Instead the first solve
    // is made in the frame that suits a rough rotation (when the data give
    // one), and a second one only where the best root found is better
    // conditioned, or in the other frames when nothing was found.
    Eigen::Quaterniond rough;
    const int firstFrame = roughRotation(M, numPoints, rough) ? bestSolveFrame(rough) : 0;
    solveInFrame(firstFrame);
    if (roots.empty()) {
        for (int index = 0; index < 4; ++index) solveInFrame(index);
    } else {
        const Root *best = nullptr;
        double bestCost = std::numeric_limits<double>::infinity();
        for (const Root &root : roots) {
            const Eigen::Matrix3d R = root.rotation.toRotationMatrix();
            Eigen::Matrix<double, 9, 1> r;
            r << R.row(0).transpose(), R.row(1).transpose(), R.row(2).transpose();
            const double cost = objectSpaceCost(bearings, points, R, T * r);
            if (cost < bestCost) {
                bestCost = cost;
                best = &root;
            }
        }
        if (best) solveInFrame(bestSolveFrame(best->rotation));
    }
    // One root per stationary point, from the frame that conditions it best.
    std::stable_sort(roots.begin(), roots.end(),
        [](const Root &a, const Root &b) { return a.parameterSize < b.parameterSize; });

    const std::size_t firstOutput = quaternions.size();
    std::vector<Eigen::Quaterniond> &kept = work.keptRoots;
    kept.clear();
    for (const Root &root : roots) {
        bool seen = false;
        for (const Eigen::Quaterniond &other : kept) seen = seen || rotationDistance(other, root.rotation) < kSameRootAngle;
        if (seen) continue;
        kept.push_back(root.rotation);

        Eigen::Matrix3d R = root.rotation.toRotationMatrix();
        Eigen::Matrix<double, 9, 1> r;
        r << R.row(0).transpose(), R.row(1).transpose(), R.row(2).transpose();
        Eigen::Vector3d t = T * r;
        if (!t.allFinite()) continue;
        refinePose(bearings, points, R, t);

        Eigen::Quaterniond q(R);
        q.normalize();
        if (q.w() < 0) q.coeffs() *= -1.0;
        if (!noPointBehindCamera(q, t, points)) continue;
        bool duplicate = false;
        for (std::size_t k = firstOutput; k < quaternions.size() && !duplicate; ++k) {
            duplicate = rotationDistance(quaternions[k], q) < kSamePoseTolerance
                && (translations[k] - t).norm() <= kSamePoseTolerance * (1.0 + t.norm());
            // Of two refinements of one minimum the lower is kept.
            if (duplicate && objectSpaceCost(bearings, points, R, t)
                    < objectSpaceCost(bearings, points, quaternions[k].toRotationMatrix(), translations[k])) {
                quaternions[k] = q;
                translations[k] = t;
            }
        }
        if (duplicate) continue;
        quaternions.push_back(q);
        translations.push_back(t);
    }
}

bool noPointBehindCamera(const Eigen::Quaterniond &rotation, const Eigen::Vector3d &translation,
    const std::vector<Eigen::Vector3d> &worldPoints) {
    for (const Eigen::Vector3d &point : worldPoints) {
        if ((rotation * point + translation).z() < 0.0) return false;
    }
    return true;
}

} // namespace theia
