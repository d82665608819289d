#include "theia/pose_candidates.hpp"

#include <cmath>
#include <complex>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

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

// The heap matrices of one solve, kept per thread: allocating and freeing
// the 115 KB Macaulay matrix on every call makes the C library return the
// memory to the system and fetch it again each time, which costs more than
// the solve. Results do not depend on what an earlier call left here.
struct PoseCandidateWorkspace {
    Eigen::MatrixXd macaulay;
    Eigen::MatrixXd schur;
    Eigen::EigenSolver<Eigen::MatrixXd> eigen{kNumBasisMonomials};
    std::vector<Eigen::Matrix3d> projections;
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

void findPoseCandidates(const std::vector<Eigen::Vector2d> &imagePoints, const std::vector<Eigen::Vector3d> &worldPoints,
    const Eigen::Vector4d &randomVector, std::vector<Eigen::Quaterniond> &quaternions,
    std::vector<Eigen::Vector3d> &translations) {
    const std::size_t numPoints = std::min(imagePoints.size(), worldPoints.size());
    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();

    // V_i projects onto the ray of point i.
    PoseCandidateWorkspace &work = poseCandidateWorkspace();
    std::vector<Eigen::Matrix3d> &projections = work.projections;
    projections.resize(numPoints);
    Eigen::Matrix3d H = static_cast<double>(numPoints) * identity;
    for (std::size_t i = 0; i < numPoints; ++i) {
        const Eigen::Vector3d v = Eigen::Vector3d(imagePoints[i].x(), imagePoints[i].y(), 1.0).normalized();
        projections[i] = v * v.transpose();
        H -= projections[i];
    }
    // Closed-form cofactor inverse; a singular H yields non-finite values that
    // the root test below rejects.
    const Eigen::Matrix3d Hinverse = H.inverse();

    Eigen::Matrix<double, 3, 9> sum = Eigen::Matrix<double, 3, 9>::Zero();
    for (std::size_t i = 0; i < numPoints; ++i) {
        sum += (projections[i] - identity) * pointCoefficientMatrix(worldPoints[i]);
    }
    // Least-squares translation for any rotation: t = T r.
    const Eigen::Matrix<double, 3, 9> T = Hinverse * sum;

    // r^T M r is the sum of squared distances of the points from their rays.
    Eigen::Matrix<double, 9, 9> M = Eigen::Matrix<double, 9, 9>::Zero();
    for (std::size_t i = 0; i < numPoints; ++i) {
        const Eigen::Matrix<double, 3, 9> AT = pointCoefficientMatrix(worldPoints[i]) + T;
        M += ((identity - projections[i]) * AT).transpose() * AT;
    }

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

        // The unnormalized Cayley rotation of s is that of the quaternion
        // (-s, 1), the inverse of (s, 1).
        const Eigen::Quaterniond q =
            Eigen::Quaterniond(1.0, s1.real(), s2.real(), s3.real()).normalized().inverse();
        const Eigen::Matrix3d R = q.toRotationMatrix();
        Eigen::Matrix<double, 9, 1> r;
        r << R.row(0).transpose(), R.row(1).transpose(), R.row(2).transpose();
        const Eigen::Vector3d t = T * r;

        if (!noPointBehindCamera(q, t, worldPoints)) continue;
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
