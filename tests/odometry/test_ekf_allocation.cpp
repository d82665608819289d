// Repeated updates and trail moves of one shape must not touch the heap.
//
// The test binary counts calls of malloc (which Eigen and operator new use)
// on the calling thread while a flag is set. Sanitizer builds bring their own
// allocator, so the count is only taken in plain builds.
#include "test_ekf_support.hpp"

#include "odometry/filter/ekf_linear_algebra.hpp"
#include "odometry/filter/measurement_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>

namespace test_ekf_allocation {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EKF_TEST_COUNTS_ALLOCATIONS 0
#else
#define EKF_TEST_COUNTS_ALLOCATIONS 1
#endif

#if EKF_TEST_COUNTS_ALLOCATIONS
namespace {
thread_local bool countingAllocations = false;
thread_local long allocationCount = 0;
} // namespace

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);

void *malloc(std::size_t size) {
    if (countingAllocations) ++allocationCount;
    return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) {
    if (countingAllocations) ++allocationCount;
    return __libc_calloc(count, size);
}
void *realloc(void *pointer, std::size_t size) {
    if (countingAllocations) ++allocationCount;
    return __libc_realloc(pointer, size);
}
}
#else
namespace {
bool countingAllocations = false;
long allocationCount = 0;
} // namespace
#endif

namespace {

using ekf_test::Filter;
using odometry::EKF;

constexpr double S = 500.0 * 500.0;

// Heap allocations made by the second of two calls.
long allocationsOfRepeat(const std::function<void()> &call) {
    call();
    allocationCount = 0;
    countingAllocations = true;
    call();
    countingAllocations = false;
    return allocationCount;
}

class EkfAllocationTest : public testing::Test {
protected:
    void SetUp() override {
        if (!EKF_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
    }
};

TEST_F(EkfAllocationTest, CountingSeesAllocations) {
    EXPECT_GT(allocationsOfRepeat([] {
        Eigen::MatrixXd m(50, 50);
        m.setZero();
    }),
        0);
}

TEST_F(EkfAllocationTest, UpdatesOfOneShapeDoNotAllocate) {
    for (bool joseph : {false, true}) {
        SCOPED_TRACE(joseph ? "Joseph" : "standard");
        // Default state size 157.
        Filter f([=](odometry::VioParameters &p) {
            p.useJosephForm = joseph;
            p.extraStateVectorCount = 2;
        });
        EKF &ekf = *f;
        const int n = ekf.getStateSize();
        std::mt19937 rng(5);
        ekf.setCovariance(ekf_test::randomCovariance(n, rng, S));
        ekf.setTime(1.0);

        std::normal_distribution<double> normal;
        auto jacobian = [&](int rows, int width, int firstColumn) {
            Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, width);
            for (int j = firstColumn; j < width; ++j) {
                for (int i = 0; i < rows; ++i) H(i, j) = normal(rng);
            }
            return H;
        };
        // Sparse compact width, the full width dense, and long tracks over
        // part of the trail and over the whole state (where a plain Eigen
        // product would take its packing space from the heap).
        const Eigen::MatrixXd compact = jacobian(16, 17 + 28, 17);
        const Eigen::MatrixXd dense = jacobian(16, n, 0);
        const Eigen::MatrixXd tall = jacobian(84, n, 100);
        const Eigen::MatrixXd tallDense = jacobian(84, n, 0);
        for (const Eigen::MatrixXd *H : {&compact, &dense, &tall, &tallDense}) {
            const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(H->rows());
            const Eigen::VectorXd observed = Eigen::VectorXd::Constant(H->rows(), 1e-3);
            EXPECT_EQ(allocationsOfRepeat([&] { ekf.computeVisualUpdate(*H, predicted, observed, 0.1, 1.0); }), 0)
                << H->rows() << " x " << H->cols();
            EXPECT_EQ(allocationsOfRepeat([&] { ekf.applyVisualUpdate(*H, predicted, observed, 0.1); }), 0)
                << H->rows() << " x " << H->cols();
        }
        // A long track in factored form: four rows per trail pose and the
        // point term over all of them; gated and applied after its gate, and
        // applied on its own.
        odometry::FactoredJacobian factored;
        factored.reset(84, n);
        const int group = factored.addGroup(0, 84);
        for (int r = 0; r < 84; ++r) {
            const int pose = 17 + 7 * ((r / 4) % 20);
            for (int j = 0; j < 7; ++j) factored.direct(r, pose + j) = normal(rng);
            for (int j = 0; j < 3; ++j) factored.pointRows(r, j) = normal(rng);
        }
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < 3; ++i) factored.pointDerivatives(3 * group + i, j) = normal(rng);
        }
        {
            const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(84);
            const Eigen::VectorXd observed = Eigen::VectorXd::Constant(84, 1e-3);
            EXPECT_EQ(allocationsOfRepeat([&] {
                ekf.computeVisualUpdate(factored, predicted, observed, 0.1, 1.0, true);
                ekf.applyGatedVisualUpdate(0.1);
            }),
                0);
            EXPECT_EQ(allocationsOfRepeat([&] { ekf.applyVisualUpdate(factored, predicted, observed, 0.1); }), 0);
        }
        {
            // An update sequence of two-row measurements on one pose and on
            // every pose in turn (past the columns it keeps products over).
            const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(2);
            const Eigen::VectorXd observed = Eigen::VectorXd::Constant(2, 1e-3);
            std::vector<Eigen::MatrixXd> run;
            for (int k = 0; k < 12; ++k) run.push_back(jacobian(2, 17 + 7 * (k % 8 + 1), 17 + 7 * (k % 8)));
            EXPECT_EQ(allocationsOfRepeat([&] {
                ekf.beginUpdateSequence();
                for (const Eigen::MatrixXd &H : run) {
                    if (ekf.computeVisualUpdate(H, predicted, observed, 0.1, -1.0) == 0) {
                        ekf.applyGatedVisualUpdate(0.1);
                    }
                }
                ekf.endUpdateSequence();
            }),
                0);
        }
        const std::vector<odometry::TrailPoseMeasurement> poses(3);
        const std::pair<const char *, std::function<void()>> calls[] = {
            {"velocity", [&] { odometry::updateVelocity(ekf, Eigen::Vector3d(0.1, 0, 0), 1e-2); }},
            {"gyroscope bias", [&] { odometry::updateGyroscopeBias(ekf, Eigen::Vector3d(0.1, 0, 0), 1e-2); }},
            {"position", [&] { odometry::updatePositionWithStd(ekf, Eigen::Vector3d(0.1, 0, 0), 1e-2, 3); }},
            {"altitude", [&] { odometry::updateAltitude(ekf, 1.0f, 0.1, 5); }},
            {"orientation", [&] { odometry::updateOrientation(ekf, Eigen::Vector4d(1, 0, 0, 0), 1e-2); }},
            {"horizontal speed", [&] { odometry::updateHorizontalSpeed(ekf, 1.0, 1e-2); }},
            {"trail poses", [&] { odometry::updateTrailPose(ekf, poses, 1e-2, true); }},
            {"relative trail poses", [&] { odometry::updateTrailPoseWithCovariance(ekf, poses, 1e-2, true); }},
            {"gravity alignment",
                [&] {
                    odometry::gravityAlignmentUpdate(
                        ekf, Eigen::Vector3d(0, 0, 9.8), f.parameters.odometry.gravityMagnitude, 1e-3);
                }},
            {"remove trail pose", [&] { ekf.removeTrailPose(-1); }},
            {"symmetrize", [&] { ekf.symmetrizeCovariance(); }},
            {"normalize", [&] { ekf.normalizeOrientations(false); }},
        };
        Eigen::VectorXd x = ekf.getState();
        x(3) = 0.5;
        ekf.setState(x);
        for (const auto &[name, call] : calls) EXPECT_EQ(allocationsOfRepeat(call), 0) << name;

        // A full trail for the moves that need one; each pair of calls leaves
        // it full again.
        ekf_test::fillTrail(ekf);
        EXPECT_EQ(allocationsOfRepeat([&] {
            ekf.removeNewestTrailPose();
            ekf.removeTrailPose(-1);
        }),
            0);
        EXPECT_EQ(allocationsOfRepeat([&] {
            ekf.conditionOnLastPose();
            ekf.removeTrailPose(-1);
        }),
            0);
    }
}

TEST_F(EkfAllocationTest, PropagationStepsDoNotAllocate) {
    struct Shape {
        int trail;
        bool transform;
    };
    // N = 17 at state sizes 157 and 297, N = 20 at 160.
    for (const Shape shape : {Shape{20, false}, Shape{40, false}, Shape{20, true}}) {
        Filter f([=](odometry::VioParameters &p) {
            p.cameraTrailLength = shape.trail;
            p.initialAccelerometerTransformStd = shape.transform ? 1e-3 : 0.0;
        });
        EKF &ekf = *f;
        SCOPED_TRACE(ekf.getStateSize());
        double t = 0.0;
        const auto step = [&](bool stationary) {
            t += 0.005;
            ekf.setStatus(stationary);
            ekf.predict(t, Eigen::Vector3d(0.1, -0.2, 0.3), Eigen::Vector3d(0.2, 0.1, 9.8));
            ekf.normalizeOrientations(true);
        };
        // Moving, entering a stationary period, staying, leaving it: every
        // path of a step, the stationarity updates included.
        const auto cycle = [&] {
            for (int k = 0; k < 3; ++k) step(false);
            for (int k = 0; k < 3; ++k) step(true);
            step(false);
        };
        step(false);
        EXPECT_EQ(allocationsOfRepeat(cycle), 0);
        EXPECT_EQ(allocationsOfRepeat([&] { step(false); }), 0);
    }
}

TEST(EkfLinearAlgebraTest, TiledProductsMatchThePlainProduct) {
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    auto random = [&](int rows, int cols) {
        Eigen::MatrixXd m(rows, cols);
        for (int j = 0; j < cols; ++j) {
            for (int i = 0; i < rows; ++i) m(i, j) = normal(rng);
        }
        return m;
    };
    // Shapes below, at and above the tile sizes, with a depth beyond one
    // depth tile.
    const int shapes[][3] = {{3, 6, 157}, {16, 157, 157}, {157, 16, 157}, {300, 600, 70}, {1, 1, 1}, {5, 0, 7}};
    for (const auto &s : shapes) {
        const Eigen::MatrixXd A = random(s[0], s[1]);
        const Eigen::MatrixXd B = random(s[1], s[2]);
        const Eigen::MatrixXd C = random(s[0], s[2]);
        const Eigen::MatrixXd expected = A * B;
        Eigen::MatrixXd out = C;
        odometry::multiplyInto(out, A, B, odometry::ProductMode::ASSIGN);
        EXPECT_TRUE(out.isApprox(expected, 1e-12) || expected.isZero()) << s[0] << " " << s[1] << " " << s[2];
        out = C;
        odometry::multiplyInto(out, A, B, odometry::ProductMode::ADD);
        EXPECT_TRUE(out.isApprox(C + expected, 1e-12));
        out = C;
        odometry::multiplyInto(out, A.transpose().transpose(), B, odometry::ProductMode::SUBTRACT);
        EXPECT_TRUE(out.isApprox(C - expected, 1e-12));
    }
    // Lower triangles of square results, the upper triangle untouched.
    const int squares[][2] = {{157, 16}, {157, 84}, {300, 300}, {9, 1}};
    for (const auto &s : squares) {
        const Eigen::MatrixXd A = random(s[0], s[1]);
        const Eigen::MatrixXd B = random(s[1], s[0]);
        const Eigen::MatrixXd C = random(s[0], s[0]);
        for (auto mode : {odometry::ProductMode::ASSIGN, odometry::ProductMode::ADD, odometry::ProductMode::SUBTRACT}) {
            Eigen::MatrixXd expected = mode == odometry::ProductMode::ASSIGN ? Eigen::MatrixXd(A * B)
                : mode == odometry::ProductMode::ADD                       ? Eigen::MatrixXd(C + A * B)
                                                                           : Eigen::MatrixXd(C - A * B);
            expected.triangularView<Eigen::StrictlyUpper>() = C;
            Eigen::MatrixXd out = C;
            odometry::multiplyIntoLowerTriangle(out, A, B, mode);
            EXPECT_TRUE(out.isApprox(expected, 1e-12)) << s[0] << " " << s[1];
        }
        Eigen::MatrixXd mirrored = C;
        odometry::mirrorLowerTriangle(mirrored);
        Eigen::MatrixXd expected = C;
        expected.triangularView<Eigen::StrictlyUpper>() = C.transpose();
        EXPECT_EQ(mirrored, expected);
        Eigen::MatrixXd symmetric = C;
        odometry::symmetrize(symmetric);
        EXPECT_EQ(symmetric, Eigen::MatrixXd(symmetric.transpose()));
        EXPECT_TRUE(symmetric.isApprox(0.5 * (C + C.transpose()), 1e-15));
    }
}

// The thin symmetric update against the plain product: sizes below, at and
// across the 32-entry tiles, every depth it takes; the lower triangle holds
// C - L R^T's, the upper its mirror image.
TEST(EkfLinearAlgebraTest, SymmetricLowRankUpdateMatchesThePlainProduct) {
    std::mt19937 rng(9);
    std::normal_distribution<double> normal;
    for (const int n : {1, 7, 32, 33, 157}) {
        for (int depth = 0; depth <= int(odometry::LOW_RANK_MAX_DEPTH); ++depth) {
            SCOPED_TRACE(testing::Message() << n << " x " << depth);
            Eigen::MatrixXd L(n, depth), C(n, n);
            for (int j = 0; j < depth; ++j) {
                for (int i = 0; i < n; ++i) L(i, j) = normal(rng);
            }
            for (int j = 0; j < n; ++j) {
                for (int i = 0; i < n; ++i) C(i, j) = normal(rng);
            }
            const Eigen::VectorXd d = Eigen::VectorXd::LinSpaced(depth, 0.5, 2.0);
            const Eigen::MatrixXd R = L * d.asDiagonal();
            Eigen::MatrixXd expected = C - L * R.transpose();
            expected.triangularView<Eigen::StrictlyUpper>() = expected.transpose();
            Eigen::MatrixXd out = C;
            odometry::subtractSymmetricLowRank(out, L, R);
            EXPECT_LT((out - expected).cwiseAbs().maxCoeff(), 1e-12);
            EXPECT_EQ(out, Eigen::MatrixXd(out.transpose()));
        }
    }
}

// The renormalisation's column product against Eigen's own evaluation of
// columns * J^T into the same aligned storage, to the bit: odd and even
// heights (columns starting inside and on a 16-byte unit), every column
// offset of a small covariance, entries over many orders of magnitude so
// that any other summation order shows.
TEST(EkfLinearAlgebraTest, RenormalisationColumnProductRoundsAsThePlainProduct) {
    std::mt19937 rng(11);
    std::normal_distribution<double> normal;
    for (const int n : {4, 5, 16, 17, 20, 157, 158}) {
        Eigen::MatrixXd P(n, n);
        for (int i = 0; i < n * n; ++i) P.data()[i] = normal(rng) * std::pow(10.0, 3.0 * normal(rng));
        Eigen::VectorXd expectedStorage(4 * n), outStorage(4 * n);
        for (int start = 0; start + 4 <= n; ++start) {
            const Eigen::Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
            const Eigen::Vector4d u = q.normalized();
            const Eigen::Matrix4d J = (Eigen::Matrix4d::Identity() - u * u.transpose()) / q.norm();
            Eigen::Map<Eigen::MatrixXd> expected(expectedStorage.data(), n, 4);
            expected.noalias() = P.middleCols<4>(start) * J.transpose();
            odometry::multiplyColumnsByTransposed4(P.col(start).data(), n, P.outerStride(), J, outStorage.data());
            ASSERT_EQ(std::memcmp(outStorage.data(), expectedStorage.data(), sizeof(double) * std::size_t(4 * n)), 0)
                << n << " rows, columns from " << start;
        }
    }
}

// The thin product against multiplyInto's general product, to the bit: every
// depth it takes, heights odd and even, a destination and factors that are
// blocks inside larger matrices, entries over many orders of magnitude.
TEST(EkfLinearAlgebraTest, ThinProductRoundsAsTheGeneralProduct) {
    std::mt19937 rng(12);
    std::normal_distribution<double> normal;
    const auto fill = [&](Eigen::MatrixXd &m) {
        for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = normal(rng) * std::pow(10.0, 2.0 * normal(rng));
    };
    for (const int n : {1, 17, 48, 157, 158}) {
        for (const int cols : {1, 2, 5, 24, 47}) {
            for (int depth = 1; depth <= int(odometry::THIN_PRODUCT_MAX_DEPTH); ++depth) {
                SCOPED_TRACE(testing::Message() << n << " x " << cols << ", depth " << depth);
                Eigen::MatrixXd start(n, cols + 6), lhsHost(n + 3, depth + 2), rhsHost(cols + 4, depth + 1);
                fill(start);
                fill(lhsHost);
                fill(rhsHost);
                const auto lhs = lhsHost.block(2, 1, n, depth);
                const auto rhs = rhsHost.block(3, 0, cols, depth);
                Eigen::MatrixXd expected = start;
                odometry::multiplyInto(expected.middleCols(4, cols), lhs, rhs.transpose(), odometry::ProductMode::ADD);
                Eigen::MatrixXd out = start;
                odometry::addThinProduct(out.middleCols(4, cols), lhs, rhs);
                ASSERT_EQ(std::memcmp(out.data(), expected.data(), sizeof(double) * std::size_t(out.size())), 0);
            }
        }
    }
}

} // namespace

} // namespace test_ekf_allocation
