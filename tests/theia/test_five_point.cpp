/*
 * Checks the five-point relative pose solver from its building blocks up: polynomial products,
 * then the constraint matrix built from them, then the complete solver. The solver returns a list
 * of essential matrices, whose scale and sign are arbitrary, so the helpers normalise before
 * comparing and look for the closest entry in the list. Expected values come from synthetic scenes
 * with a known essential matrix and from OpenCV's solver.
 */
#include "theia/five_point.hpp"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <cmath>
#include <vector>

#include "support/synthetic_pose.hpp"

namespace test_five_point {

namespace {

using velmora_test::makeRelativePoseScene;

// Distance between two essential matrices up to scale and sign.
double projectiveDistance(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    // Dividing by the Frobenius norm removes the scale; the minimum of difference and sum removes
    // the sign. For b = -2a the sum of the normalised matrices is zero, so the distance is 0.
    const Eigen::Matrix3d an = a / a.norm();
    const Eigen::Matrix3d bn = b / b.norm();
    return std::min((an - bn).norm(), (an + bn).norm());
}

double nearest(const std::vector<Eigen::Matrix3d> &candidates, const Eigen::Matrix3d &target) {
    // An empty list yields infinity, so a solver that finds nothing fails the upper bounds in the
    // tests.
    double best = std::numeric_limits<double>::infinity();
    for (const auto &e : candidates) best = std::min(best, projectiveDistance(e, target));
    return best;
}

TEST(PolynomialProducts, ExpandCoefficientByCoefficient) {
    // (x + 2y - z + 3)(2x - y + 4z - 1), checked at sample points.
    const theia::LinearPolynomial a(1, 2, -1, 3), b(2, -1, 4, -1), c(0.5, 0, -2, 1);
    // Coefficients are ordered x, y, z, 1.
    const theia::QuadraticPolynomial ab = theia::multiplyLinearPolynomials(a, b);
    const theia::CubicPolynomial abc = theia::multiplyQuadraticByLinear(ab, c);
    // Here 1 * -1 + 2 * 2 = 3. Small integers are exact in double precision, so strict equality is
    // fine.
    EXPECT_EQ(ab(1), a(0) * b(1) + a(1) * b(0));  // xy
    for (const Eigen::Vector3d &p : {Eigen::Vector3d(0.3, -1.2, 2.0), Eigen::Vector3d(-2, 0.5, 0.25)}) {
        const double x = p.x(), y = p.y(), z = p.z();
        const Eigen::Vector4d linear(x, y, z, 1);
        Eigen::Matrix<double, 10, 1> quadratic;
        // This order is the coefficient layout the product must follow; a swapped pair of terms
        // would make the dot products below disagree.
        quadratic << x * x, x * y, y * y, x * z, y * z, z * z, x, y, z, 1;
        Eigen::Matrix<double, 20, 1> cubic;
        // The ten cubic terms come first and the ten quadratic monomials follow in their own
        // order. That puts x^2 at index 10, x at 16 and the constant at 19, the positions the
        // constraint test below sets.
        cubic << x * x * x, x * x * y, x * y * y, y * y * y, x * x * z, x * y * z, y * y * z, x * z * z, y * z * z,
            z * z * z, quadratic;
        const double va = a.dot(linear), vb = b.dot(linear), vc = c.dot(linear);
        EXPECT_NEAR(ab.dot(quadratic), va * vb, 1e-12);
        EXPECT_NEAR(abc.dot(cubic), va * vb * vc, 1e-12);
    }
}

TEST(FivePointConstraints, VanishForATrueEssentialMatrix) {
    const auto scene = makeRelativePoseScene(5, 5);
    const Eigen::Matrix3d E = scene.essentialMatrix();
    // A basis whose point (x, y, z) = (1, 0, 0) is E.
    theia::LinearPolynomialMatrix basis;
    const Eigen::Matrix3d Y = Eigen::Matrix3d::Random(), Z = Eigen::Matrix3d::Random(), W = Eigen::Matrix3d::Random();
    for (int r = 0; r < 3; ++r) {
        // The x coefficient is E - W and the constant is W, so x = 1 with y = z = 0 gives E - W +
        // W = E, whatever the random matrices are.
        for (int c = 0; c < 3; ++c) basis[r][c] = theia::LinearPolynomial(E(r, c) - W(r, c), Y(r, c), Z(r, c), W(r, c));
    }
    const Eigen::Matrix<double, 10, 20> constraints = theia::buildFivePointConstraintMatrix(basis);
    Eigen::Matrix<double, 20, 1> monomials = Eigen::Matrix<double, 20, 1>::Zero();
    monomials(0) = 1;   // x^3
    monomials(10) = 1;  // x^2
    monomials(16) = 1;  // x
    monomials(19) = 1;  // 1
    EXPECT_LT((constraints * monomials).cwiseAbs().maxCoeff(), 1e-12);
    // A matrix that is not essential violates them.
    Eigen::Matrix<double, 20, 1> other = Eigen::Matrix<double, 20, 1>::Zero();
    other(19) = 1;  // x = y = z = 0 gives W
    // Guards against a constraint matrix that is zero everywhere, which would pass the check
    // above.
    EXPECT_GT((constraints * other).cwiseAbs().maxCoeff(), 1e-3);
}

TEST(FivePointRelativePose, AgreesWithOpenCvFindEssentialMat) {
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        const auto scene = makeRelativePoseScene(seed, 5);
        std::vector<Eigen::Matrix3d> ours;
        ASSERT_TRUE(theia::solveFivePointRelativePose(scene.features1, scene.features2, ours));
        // The constraints reduce to a polynomial of degree ten, so there can be at most ten real
        // solutions.
        EXPECT_LE(ours.size(), 10u);
        EXPECT_LT(nearest(ours, scene.essentialMatrix()), 1e-9);
        for (const auto &E : ours) {
            for (int i = 0; i < 5; ++i) {
                // The epipolar constraint: x2 * E * x1 is zero for a matching pair. It holds for
                // every solution, not just the true one, and dividing by the norm makes the bound
                // independent of scale.
                const double residual = scene.features2[i].homogeneous().dot(E * scene.features1[i].homogeneous());
                EXPECT_LT(std::abs(residual) / E.norm(), 1e-9);
            }
        }

        // With exactly five points OpenCV returns every solution, stacked.
        std::vector<cv::Point2d> p1, p2;
        for (int i = 0; i < 5; ++i) {
            p1.emplace_back(scene.features1[i].x(), scene.features1[i].y());
            p2.emplace_back(scene.features2[i].x(), scene.features2[i].y());
        }
        // The identity camera matrix tells OpenCV that the points are already in normalised image
        // coordinates.
        const cv::Mat stacked = cv::findEssentialMat(p1, p2, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC, 0.999, 1e-3);
        ASSERT_EQ(stacked.cols, 3);
        ASSERT_EQ(stacked.rows % 3, 0);
        for (int k = 0; k < stacked.rows / 3; ++k) {
            Eigen::Matrix3d theirs;
            cv::cv2eigen(cv::Mat(stacked.rowRange(3 * k, 3 * k + 3)), theirs);
            // Checks one direction: each OpenCV solution must appear in our list. The bound is
            // looser than the one against the true matrix because both solvers contribute error.
            EXPECT_LT(nearest(ours, theirs), 1e-6) << "OpenCV solution " << k;
        }
    }
}

TEST(FivePointRelativePose, LeastSquaresPathWithMorePoints) {
    const auto scene = makeRelativePoseScene(7, 12);
    std::vector<Eigen::Matrix3d> ours;
    // Twelve correspondences overdetermine the problem, and the true matrix must still be among
    // the solutions.
    ASSERT_TRUE(theia::solveFivePointRelativePose(scene.features1, scene.features2, ours));
    EXPECT_LT(nearest(ours, scene.essentialMatrix()), 1e-8);
}

TEST(FivePointRelativePose, DegenerateInputAppendsNothing) {
    const auto scene = makeRelativePoseScene(8, 5);
    struct Case {
        const char *name;
        std::vector<Eigen::Vector2d> points1, points2;
    };
    auto duplicated1 = scene.features1, duplicated2 = scene.features2;
    // Repeating a correspondence in both images leaves four independent equations, one fewer than
    // the solver needs.
    duplicated1[4] = duplicated1[1];
    duplicated2[4] = duplicated2[1];
    auto short1 = scene.features1, short2 = scene.features2;
    short1.pop_back();
    short2.pop_back();
    auto mismatched = scene.features2;
    mismatched.push_back(mismatched[0]);
    const std::vector<Case> cases = {
        {"two identical correspondences", duplicated1, duplicated2},
        {"four correspondences", short1, short2},
        {"lists of different length", scene.features1, mismatched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with one entry so that the size check catches both a stray append and a cleared
        // list.
        std::vector<Eigen::Matrix3d> out(1, Eigen::Matrix3d::Identity());
        EXPECT_FALSE(theia::solveFivePointRelativePose(c.points1, c.points2, out));
        EXPECT_EQ(out.size(), 1u);
    }
}

} // namespace

} // namespace test_five_point
