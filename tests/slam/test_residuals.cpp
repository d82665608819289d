// The SLAM residual terms: every kind's analytic Jacobians against central
// differences of its own evaluation at random states, then the zero and
// known cases of each kind against values composed here with Eigen's
// quaternion type.

#include "slam/optimization/inertial_residuals.hpp"
#include "slam/optimization/noise_parameters.hpp"
#include "slam/optimization/pose_residuals.hpp"
#include "slam/optimization/reprojection_residuals.hpp"

#include "codegen/parameters.hpp"
#include "core/util/eigen_decompositions.hpp"
#include "slam/map/camera.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace test_residuals {

namespace {

using Block = slam::ProblemAdapter::ResidualBlock;
using NoiseParameters = slam::ProblemAdapter::NoiseParameters;
using Evaluate = std::function<bool(const double *const *, double *, double **)>;
using Vector15 = Eigen::Matrix<double, 15, 1>;

// Copies into storage of its own, so a block can later be perturbed in place without touching the
// vector it came from. Fixed-size vectors convert to the argument type.
std::vector<double> values(const Eigen::VectorXd &v) { return std::vector<double>(v.data(), v.data() + v.size()); }

Eigen::Vector3d randomVector(std::mt19937 &rng, double scale = 1.0) {
    std::normal_distribution<double> normal(0.0, scale);
    return Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
}

double uniform(std::mt19937 &rng, double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng);
}

// Four independent normal values scaled to unit length are uniformly distributed over all
// rotations. The scalar part comes out negative about as often as positive, so both quaternion
// signs occur in the tests.
Eigen::Quaterniond randomRotation(std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    return Eigen::Quaterniond(normal(rng), normal(rng), normal(rng), normal(rng)).normalized();
}

// Stored order x, y, z, w.
Eigen::Vector4d stored(const Eigen::Quaterniond &q) { return q.coeffs(); }

// Fills every coefficient independently, with no symmetry or triangular shape. A residual that
// silently assumed such a structure in its weight matrix would disagree with the checks.
template <class Matrix>
Matrix randomMatrix(std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    Matrix m;
    for (int i = 0; i < m.size(); ++i) m.data()[i] = static_cast<typename Matrix::Scalar>(normal(rng));
    return m;
}

NoiseParameters defaultNoise() { return NoiseParameters::fromParameters(odometry::Parameters()); }

// One residual kind at one random state: the block values and the
// evaluation (which keeps alive whatever the description points to).
struct State {
    // One vector per parameter block, in the order in which the description reads its parameters.
    // The lengths also give the column counts of the Jacobians.
    std::vector<std::vector<double>> blocks;
    Evaluate evaluate;
};

struct ResidualKind {
    std::string name;
    // Sizes the residual and Jacobian buffers in the parameterised test, so it has to equal the
    // number of rows the description writes. A smaller value would let the evaluation write past
    // the end.
    int residualCount;
    std::function<State(std::mt19937 &)> draw;
};

// GoogleTest finds this by argument-dependent lookup and prints the kind's name for a failing
// parameter, instead of a dump of the object's bytes.
void PrintTo(const ResidualKind &kind, std::ostream *out) { *out << kind.name; }

template <class Description>
Evaluate plain(const Description &description) {
    // The description is captured by value because the returned function outlives the draw that
    // filled it. Anything the description only points to has to be kept alive separately, as
    // variableCamera does.
    return [description](const double *const *p, double *r, double **j) { return description.evaluate(p, r, j); };
}

// For the kinds whose evaluate takes the noise parameters first, here the gauge constraint and the
// IMU factor. The wrapper hides the extra argument so that all kinds can share one test.
template <class Description>
Evaluate withNoise(const Description &description) {
    const NoiseParameters noise = defaultNoise();
    return [description, noise](const double *const *p, double *r, double **j) {
        return description.evaluate(noise, p, r, j);
    };
}

// A camera-frame point in front of the camera, carried into the map through
// the camera placement and the key-frame pose.
struct ReprojectionGeometry {
    Eigen::Vector3d t, tc, X, cameraPoint;
    Eigen::Quaterniond q, qc;

    // Members are initialised in declaration order, not in the order written here. The random
    // draws therefore depend on that order, and moving a member changes the state drawn for a
    // given seed.
    explicit ReprojectionGeometry(std::mt19937 &rng)
        : t(randomVector(rng, 2)), tc(randomVector(rng, 0.2)), q(randomRotation(rng)), qc(randomRotation(rng)) {
        // Normalized coordinates stay within 0.8 and 0.6 and the depth lies between 1 and 6, so
        // the point is always clearly in front of the camera and the division by depth is well
        // conditioned.
        cameraPoint = Eigen::Vector3d(uniform(rng, -0.8, 0.8), uniform(rng, -0.6, 0.6), 1) * uniform(rng, 1, 6);
        // Inverts the chain p = qc * (q⁻¹ * (X - t)) + tc, so projecting X through these blocks
        // returns cameraPoint. Code that replaces cameraPoint has to recompute X the same way.
        X = q * (qc.conjugate() * (cameraPoint - tc)) + t;
    }

    // The order is position, orientation, point, camera translation, camera rotation. The
    // variable-camera kind appends its intrinsics as a sixth block, and the depth kind takes only
    // the first three.
    std::vector<std::vector<double>> blocks() const {
        return {values(t), values(stored(q)), values(X), values(tc), values(stored(qc))};
    }
    Eigen::Vector2d normalized() const { return cameraPoint.head<2>() / cameraPoint.z(); }
};

// Projection through a SLAM camera model with the intrinsics lent to it for
// the call, as an optimiser with variable intrinsics does.
std::shared_ptr<slam::optimization::ProjectionFunction> lendingProjection(std::shared_ptr<slam::Camera::Model> model) {
    return std::make_shared<slam::optimization::ProjectionFunction>(
        [model](const Eigen::Vector2d &normalized, const double *intrinsics, Eigen::Vector2d &pixel,
            Eigen::Matrix2d *pointJacobian, double *intrinsicJacobian) {
            const int count = model->getIntrinsicCount();
            // Points into the model's own storage, so the copy below changes the model itself for
            // the length of the call. Two calls that share one model must not overlap.
            double *own = model->getIntrinsics();
            const std::vector<double> saved(own, own + count);
            std::copy(intrinsics, intrinsics + count, own);
            const bool ok = model->normalizedToPixel(normalized, pixel, pointJacobian, intrinsicJacobian);
            // The saved values go back whether or not the projection succeeded, so a refused pixel
            // leaves the model as it was. The variable-camera test checks that the model's
            // intrinsics are unchanged afterwards.
            std::copy(saved.begin(), saved.end(), own);
            return ok;
        });
}

State variableCamera(std::mt19937 &rng, int type, std::vector<double> intrinsics) {
    const ReprojectionGeometry g(rng);
    auto model = std::shared_ptr<slam::Camera::Model>(
        slam::Camera::Model::create(type, intrinsics.data(), static_cast<int>(intrinsics.size())));
    auto projection = lendingProjection(model);
    Block::ReprojectionErrorWithVariableCamera description;
    description.measurement = randomMatrix<Eigen::Vector2f>(rng) * 100.f;
    description.weight = randomMatrix<Eigen::Matrix2f>(rng);
    description.intrinsicCount = static_cast<int>(intrinsics.size());
    // The description keeps only a raw pointer. The returned lambda therefore captures the shared
    // projection as well, and the projection in turn holds the model, so both live as long as the
    // evaluation.
    description.projection = projection.get();
    // The block differs from the model's stored intrinsics, so a projection
    // that ignored the block would show.
    for (double &value : intrinsics) value *= 1.1;
    std::vector<std::vector<double>> blocks = g.blocks();
    blocks.push_back(intrinsics);
    return {blocks, [description, projection](const double *const *p, double *r, double **j) {
                return description.evaluate(p, r, j);
            }};
}

struct InertialState {
    Eigen::Vector3d pI, pJ;
    Eigen::Quaterniond qI, qJ;
    Eigen::Matrix<double, 9, 1> vbI, vbJ;

    explicit InertialState(std::mt19937 &rng) : pI(randomVector(rng)), pJ(randomVector(rng)),
        qI(randomRotation(rng)), qJ(randomRotation(rng)) {
        // The nine values are velocity, gyroscope bias and accelerometer bias, three each. The
        // smaller scales keep the biases small next to the velocity.
        vbI << randomVector(rng), randomVector(rng, 0.01), randomVector(rng, 0.1);
        vbJ << randomVector(rng), randomVector(rng, 0.01), randomVector(rng, 0.1);
    }

    // Blocks 0 to 2 belong to the first state and 3 to 5 to the second. Tests that reach into the
    // list depend on this order; index 4, for example, is the second orientation.
    std::vector<std::vector<double>> blocks() const {
        return {values(pI), values(stored(qI)), values(vbI), values(pJ), values(stored(qJ)), values(vbJ)};
    }
};

// Each entry pairs a name and a row count with a function that draws one random state. A new kind
// added here is picked up by the Jacobian test with no further change.
std::vector<ResidualKind> residualKinds() {
    return {
        {"absolutePositionPrior", 3, [](std::mt19937 &rng) {
             Block::AbsolutePositionPrior d;
             d.position = randomVector(rng);
             // A nonzero lever arm makes the residual depend on the orientation, so the
             // orientation Jacobian has something to verify. The case without one is tested
             // separately.
             d.leverArm = randomVector(rng).cast<float>();
             d.sqrtInformation = randomMatrix<Eigen::Matrix3f>(rng);
             return State{{values(randomVector(rng)), values(stored(randomRotation(rng)))}, plain(d)};
         }},
        {"gravityPrior", 2, [](std::mt19937 &rng) {
             Block::GravityPrior d;
             // The basis is random and not orthonormal. The comparison with differences holds for
             // any matrix here, and unequal columns reveal swapped or transposed terms.
             d.tangentBasis = randomMatrix<Eigen::Matrix<float, 3, 2>>(rng);
             d.direction = randomVector(rng).cast<float>();
             d.sqrtInformation = randomMatrix<Eigen::Matrix2f>(rng);
             return State{{values(stored(randomRotation(rng)))}, plain(d)};
         }},
        {"gaugeFixConstraint", 1, [](std::mt19937 &rng) {
             Block::GaugeFixConstraint d;
             d.referenceOrientation = stored(randomRotation(rng)).cast<float>();
             return State{{values(stored(randomRotation(rng)))}, withNoise(d)};
         }},
        {"posePrior", 6, [](std::mt19937 &rng) {
             Block::PosePrior d;
             d.position = randomVector(rng);
             d.orientation = stored(randomRotation(rng));
             d.sqrtInformation = randomMatrix<Eigen::Matrix<float, 6, 6>>(rng);
             return State{{values(randomVector(rng)), values(stored(randomRotation(rng)))}, plain(d)};
         }},
        {"poseGraphConstraint", 6, [](std::mt19937 &rng) {
             Block::PoseGraphConstraint d;
             d.relativePosition = randomVector(rng);
             d.relativeOrientation = stored(randomRotation(rng));
             d.sqrtInformation = randomMatrix<Eigen::Matrix<float, 6, 6>>(rng);
             return State{{values(randomVector(rng)), values(stored(randomRotation(rng))), values(randomVector(rng)),
                              values(stored(randomRotation(rng)))},
                 plain(d)};
         }},
        {"robustPoseGraphConstraint", 7, [](std::mt19937 &rng) {
             Block::RobustPoseGraphConstraint d;
             d.relativePosition = randomVector(rng);
             d.relativeOrientation = stored(randomRotation(rng));
             d.sqrtInformation = randomMatrix<Eigen::Matrix<float, 6, 6>>(rng);
             d.switchPriorWeight = 31.6f;
             // The inner braces form a fifth block with one value, the switch. It is drawn between
             // 0.1 and 0.9, away from the end points that switchWeightScalesTheLink covers.
             return State{{values(randomVector(rng)), values(stored(randomRotation(rng))), values(randomVector(rng)),
                              values(stored(randomRotation(rng))), {uniform(rng, 0.1, 0.9)}},
                 plain(d)};
         }},
        {"reprojectionError", 2, [](std::mt19937 &rng) {
             const ReprojectionGeometry g(rng);
             Block::ReprojectionError d;
             d.measurement = (g.normalized() + randomVector(rng, 0.01).head<2>()).cast<float>();
             d.weight = randomMatrix<Eigen::Matrix2f>(rng) * 100.f;
             return State{g.blocks(), plain(d)};
         }},
        {"reprojectionErrorWithDepth", 3, [](std::mt19937 &rng) {
             const ReprojectionGeometry g(rng);
             Block::ReprojectionErrorWithDepth d;
             // A ray near the point's, turned onto the optical axis.
             const Eigen::Vector3d ray = g.cameraPoint.normalized() + randomVector(rng, 0.02);
             // The rotation takes a ray close to the point's own onto the z axis, so in the ray
             // frame the point has a depth near its distance, at least 1. That is far above the
             // floor depth, below which residual and Jacobians no longer belong together and
             // differences could not agree.
             d.rayRotation = Eigen::Quaterniond::FromTwoVectors(ray, Eigen::Vector3d::UnitZ())
                                 .toRotationMatrix()
                                 .cast<float>();
             d.inverseDepth = static_cast<float>(1 / (g.cameraPoint.norm() * uniform(rng, 0.9, 1.1)));
             d.weight = randomMatrix<Eigen::Matrix3f>(rng) * 100.f;
             // The camera placement is part of the description here and not a variable, so the
             // last two geometry blocks are dropped from the state.
             d.keyFrameToCamera = util::SE3(g.tc, g.qc);
             const auto blocks = g.blocks();
             return State{{blocks[0], blocks[1], blocks[2]}, plain(d)};
         }},
        {"reprojectionErrorWithVariableCamera<4>", 2,
            [](std::mt19937 &rng) { return variableCamera(rng, 1, {460, 455, 370, 245}); }},
        {"reprojectionErrorWithVariableCamera<3>", 2,
            [](std::mt19937 &rng) { return variableCamera(rng, 2, {460, -0.2, 0.05}); }},
        {"imuFactor", 15, [](std::mt19937 &rng) {
             const InertialState s(rng);
             Block::ImuFactor d;
             d.deltaTime = static_cast<float>(uniform(rng, 0.05, 0.5));
             d.gyroscope = randomVector(rng).cast<float>();
             // The mean of 9.8 upwards is what an accelerometer reads when level and at rest, so
             // the drawn states lie around ordinary readings.
             d.accelerometer = (randomVector(rng) + Eigen::Vector3d(0, 0, 9.8)).cast<float>();
             return State{s.blocks(), withNoise(d)};
         }},
        {"imuBlock", 15, [](std::mt19937 &rng) {
             const InertialState s(rng);
             nextGen::NonLinearRecoveredImuFactor factor;
             factor.referenceRotation = stored(randomRotation(rng));
             factor.gravityBasis = randomMatrix<Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>(rng);
             // The 23 columns stand for tilt (2), half rotation, position and velocity terms (3
             // each) and four bias vectors (12), in the order spelled out in
             // imuBlockRowPicksOneQuantity.
             factor.sqrtInformation = randomMatrix<Eigen::Matrix<double, 15, 23>>(rng);
             factor.offset = randomMatrix<Vector15>(rng);
             factor.deltaTime = static_cast<float>(uniform(rng, 0.05, 0.5));
             using ImuBlock = slam::optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor>;
             return State{s.blocks(), plain(ImuBlock(factor))};
         }},
        {"vioFactor", 26, [](std::mt19937 &rng) {
             const InertialState s(rng);
             Block::VioFactor d;
             d.referenceRotation = stored(randomRotation(rng));
             d.gravityBasis = randomMatrix<Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>(rng);
             // The 26 columns are the 23 kinds of value the IMU block uses plus the first
             // velocity, which this factor carries as three entries of its own.
             d.sqrtInformation = randomMatrix<Eigen::Matrix<double, 26, 26>>(rng);
             d.offset = randomMatrix<Eigen::Matrix<double, 26, 1>>(rng);
             return State{s.blocks(), plain(d)};
         }},
    };
}

class ResidualJacobians : public testing::TestWithParam<ResidualKind> {};

// Block by block, the analytic Jacobian equals central differences of the
// residual to 1e-6 of the largest derivative in its row, and asking for
// fewer Jacobians changes neither the residuals nor the others.
TEST_P(ResidualJacobians, equalCentralDifferences) {
    const ResidualKind &kind = GetParam();
    const int m = kind.residualCount;
    // Five fixed seeds give five different states per kind, and the seed is printed on failure so
    // that one state can be reproduced alone.
    for (unsigned seed = 1; seed <= 5; ++seed) {
        std::mt19937 rng(seed);
        State state = kind.draw(rng);
        const int blockCount = static_cast<int>(state.blocks.size());
        std::vector<const double *> parameters;
        // These pointers refer into state.blocks, so the in-place changes below reach the
        // evaluation without rebuilding the list. The blocks must not be resized while the
        // pointers are in use.
        for (const auto &block : state.blocks) parameters.push_back(block.data());

        std::vector<double> residuals(m);
        std::vector<std::vector<double>> analytic(blockCount);
        std::vector<double *> jacobians;
        for (int b = 0; b < blockCount; ++b) {
            // Starting from NaN makes an entry the evaluation forgot to write fail the comparison,
            // where a zero could pass unnoticed. Each buffer is a row-major matrix with one row
            // per residual.
            analytic[b].assign(m * state.blocks[b].size(), std::nan(""));
            jacobians.push_back(analytic[b].data());
        }
        ASSERT_TRUE(state.evaluate(parameters.data(), residuals.data(), jacobians.data()));

        std::vector<std::vector<double>> numeric(blockCount);
        // Starting at 1 keeps the tolerance at 1e-6 or above in rows whose derivatives are all
        // small, where the rounding error of the differences would otherwise dominate.
        std::vector<double> rowScale(m, 1.0);
        for (int b = 0; b < blockCount; ++b) {
            const int n = static_cast<int>(state.blocks[b].size());
            numeric[b].resize(m * n);
            for (int c = 0; c < n; ++c) {
                // The truncation error of central differences shrinks with h squared, about 1e-12
                // here, while rounding grows as 1 / h. This step leaves both well below the
                // tolerance for values of ordinary size.
                const double h = 1e-6;
                std::vector<double> plus(m), minus(m);
                const double original = state.blocks[b][c];
                // Quaternion components are changed one at a time without renormalising. The
                // Jacobians under test are therefore with respect to the four stored numbers, not
                // to a three-parameter rotation update.
                state.blocks[b][c] = original + h;
                ASSERT_TRUE(state.evaluate(parameters.data(), plus.data(), nullptr));
                state.blocks[b][c] = original - h;
                ASSERT_TRUE(state.evaluate(parameters.data(), minus.data(), nullptr));
                // Puts the saved value back instead of adding h again, which could differ in the
                // last bit and spoil the exact comparisons further down.
                state.blocks[b][c] = original;
                for (int r = 0; r < m; ++r) {
                    numeric[b][r * n + c] = (plus[r] - minus[r]) / (2 * h);
                    rowScale[r] = std::max(rowScale[r], std::abs(numeric[b][r * n + c]));
                }
            }
        }
        for (int b = 0; b < blockCount; ++b) {
            const int n = static_cast<int>(state.blocks[b].size());
            for (int r = 0; r < m; ++r) {
                for (int c = 0; c < n; ++c) {
                    EXPECT_NEAR(analytic[b][r * n + c], numeric[b][r * n + c], 1e-6 * rowScale[r])
                        << "seed " << seed << " block " << b << " row " << r << " column " << c;
                }
            }
        }

        // Each block's Jacobian alone, then none.
        for (int b = 0; b < blockCount; ++b) {
            // A null entry means that block's Jacobian isn't wanted. Each block in turn is
            // requested alone, so code that computes one Jacobian from the buffer of another would
            // be caught.
            std::vector<double *> only(blockCount, nullptr);
            std::vector<double> single(analytic[b].size());
            only[b] = single.data();
            std::vector<double> again(m);
            ASSERT_TRUE(state.evaluate(parameters.data(), again.data(), only.data()));
            // Exact equality is intended: asking for fewer Jacobians may skip work but must not
            // change how the remaining numbers are computed.
            EXPECT_EQ(again, residuals);
            EXPECT_EQ(single, analytic[b]) << "block " << b;
        }
        // Here the array of Jacobian pointers is itself null, which is a different case from an
        // array of null pointers.
        std::vector<double> bare(m);
        ASSERT_TRUE(state.evaluate(parameters.data(), bare.data(), nullptr));
        EXPECT_EQ(bare, residuals);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ResidualJacobians, testing::ValuesIn(residualKinds()),
    [](const testing::TestParamInfo<ResidualKind> &info) {
        std::string name = info.param.name;
        // Test names may hold only letters, digits and underscores, and have to be unique.
        // Dropping the brackets turns the two variable-camera kinds into names ending in 4 and 3,
        // which stay distinct.
        name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }), name.end());
        return name;
    });

// Evaluates a description at the given blocks; residuals only.
template <class Description>
Eigen::VectorXd residualsOf(const Description &description, const std::vector<std::vector<double>> &blocks) {
    std::vector<const double *> parameters;
    for (const auto &block : blocks) parameters.push_back(block.data());
    Eigen::VectorXd r(Description::residualCount);
    // A fatal assertion can't be used in a function that returns a value, so a refused evaluation
    // is recorded as a failure and the vector is returned anyway.
    EXPECT_TRUE(description.evaluate(parameters.data(), r.data(), nullptr));
    return r;
}

// The overload for descriptions that need the noise parameters. They come first, as in evaluate
// itself.
template <class Description>
Eigen::VectorXd residualsOf(const NoiseParameters &noise, const Description &description,
    const std::vector<std::vector<double>> &blocks) {
    std::vector<const double *> parameters;
    for (const auto &block : blocks) parameters.push_back(block.data());
    Eigen::VectorXd r(Description::residualCount);
    EXPECT_TRUE(description.evaluate(noise, parameters.data(), r.data(), nullptr));
    return r;
}

// The axis is normalised here, so callers can pass a direction such as (1, 1, 0) without scaling
// it.
Eigen::Quaterniond about(const Eigen::Vector3d &axis, double angle) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

TEST(PoseResiduals, posePriorVanishesAtItsMeanWithEitherSign) {
    std::mt19937 rng(21);
    Block::PosePrior prior;
    prior.position = randomVector(rng);
    prior.orientation = stored(randomRotation(rng));
    prior.sqrtInformation = randomMatrix<Eigen::Matrix<float, 6, 6>>(rng);
    const std::vector<double> position = values(prior.position);
    // The weight is a full random matrix, so a vanishing product means that all six unweighted
    // errors vanish and not just some of them.
    EXPECT_LT(residualsOf(prior, {position, values(prior.orientation.coeffs())}).norm(), 1e-12);
    // q and -q are the same rotation, so the prior must be zero for both; the optimiser is free to
    // arrive at either.
    EXPECT_LT(residualsOf(prior, {position, values(-prior.orientation.coeffs())}).norm(), 1e-12);
}

TEST(PoseResiduals, poseGraphKnownCases) {
    Block::PoseGraphConstraint link;
    link.relativePosition = Eigen::Vector3d(1, 0, 0);
    const std::vector<double> identity = {0, 0, 0, 1};
    const std::vector<double> origin = {0, 0, 0};
    // Pose b is the origin and pose a sits at (1, 0, 0), which is exactly the relative position of
    // the link, so nothing is left over. Orientations are stored as x, y, z, w, hence the trailing
    // 1.
    EXPECT_LT(residualsOf(link, {{1, 0, 0}, identity, origin, identity}).norm(), 1e-15);

    Eigen::VectorXd expected = Eigen::VectorXd::Zero(6);
    expected(0) = 0.1;
    EXPECT_LT((residualsOf(link, {{1.1, 0, 0}, identity, origin, identity}) - expected).norm(), 1e-15);

    // q_a turned by α about z: e_q = (0, 0, 2 sin(α/2)).
    for (double alpha : {0.001, 0.3, 2.0, -1.2}) {
        expected.setZero();
        // The error is twice the vector part of the relative quaternion and not the angle itself.
        // For 0.3 that is 2 sin(0.15), about 0.2989, and for 2.0 it is about 1.683, clearly short
        // of the angle.
        expected(5) = 2 * std::sin(alpha / 2);
        const auto qa = values(stored(about(Eigen::Vector3d::UnitZ(), alpha)));
        EXPECT_LT((residualsOf(link, {{1, 0, 0}, qa, origin, identity}) - expected).norm(), 1e-15) << alpha;
    }

    // The error transform T_ρ⁻¹ T_b⁻¹ T_a composed with Eigen, for a weight W.
    std::mt19937 rng(23);
    link.relativePosition = randomVector(rng);
    link.relativeOrientation = stored(randomRotation(rng));
    link.sqrtInformation = randomMatrix<Eigen::Matrix<float, 6, 6>>(rng);
    const Eigen::Vector3d pa = randomVector(rng), pb = randomVector(rng);
    const Eigen::Quaterniond qa = randomRotation(rng), qb = randomRotation(rng);
    const Eigen::Quaterniond rho(link.relativeOrientation);
    // With random poses and a random link, this settles the order of the factors and which pose is
    // inverted. The simple cases above can't show that, because there most of the transforms are
    // the identity.
    const Eigen::Isometry3d error = (Eigen::Translation3d(link.relativePosition) * rho).inverse() *
                                    (Eigen::Translation3d(pb) * qb).inverse() * (Eigen::Translation3d(pa) * qa);
    Eigen::Matrix<double, 6, 1> raw;
    // The quaternion product repeats the rotation part of the composed transform, factor by
    // factor, so both halves of the error describe the same relative pose.
    raw << error.translation(), 2 * (rho.conjugate() * qb.conjugate() * qa).vec();
    EXPECT_LT((residualsOf(link, {values(pa), values(stored(qa)), values(pb), values(stored(qb))}) -
                  link.sqrtInformation.cast<double>() * raw)
                  .norm(),
        1e-12);
}

TEST(PoseResiduals, switchWeightScalesTheLink) {
    std::mt19937 rng(25);
    Block::RobustPoseGraphConstraint robust;
    Block::PoseGraphConstraint link;
    // Both descriptions receive the same random link, so any difference between their first six
    // rows comes from the switch alone.
    link.relativePosition = robust.relativePosition = randomVector(rng);
    link.relativeOrientation = robust.relativeOrientation = stored(randomRotation(rng));
    link.sqrtInformation = robust.sqrtInformation = randomMatrix<Eigen::Matrix<float, 6, 6>>(rng);
    robust.switchPriorWeight = 31.5f;
    const std::vector<std::vector<double>> pose = {
        values(randomVector(rng)), values(stored(randomRotation(rng))), values(randomVector(rng)),
        values(stored(randomRotation(rng)))};
    const Eigen::VectorXd plain = residualsOf(link, pose);

    auto withSwitch = [&](double s) {
        auto blocks = pose;
        blocks.push_back({s});
        return residualsOf(robust, blocks);
    };
    const Eigen::VectorXd on = withSwitch(1.0);
    // At a switch of 1 the link must come through unchanged to the last bit, and the seventh row,
    // which pulls the switch towards 1, must be zero.
    EXPECT_EQ(on.head<6>(), plain);
    EXPECT_EQ(on(6), 0.0);
    const Eigen::VectorXd off = withSwitch(0.0);
    EXPECT_EQ(off.head<6>(), Eigen::VectorXd::Zero(6));
    // At a switch of 0 the link disappears and the whole prior weight remains. The value 31.5 is
    // exact in single precision, so it can be compared without a tolerance.
    EXPECT_EQ(off(6), 31.5);
}

TEST(PoseResiduals, gaugeFixSeesOnlyYaw) {
    const NoiseParameters noise = defaultNoise();
    std::mt19937 rng(27);
    const Eigen::Quaterniond reference = randomRotation(rng);
    Block::GaugeFixConstraint gauge;
    gauge.referenceOrientation = stored(reference).cast<float>();
    // The single-precision reference, as the residual sees it (unit length
    // to float precision).
    const Eigen::Quaterniond q0(gauge.referenceOrientation.cast<double>());
    auto residualAt = [&](const Eigen::Quaterniond &q) { return residualsOf(noise, gauge, {values(stored(q))})(0); };

    EXPECT_NEAR(residualAt(q0), 0, 1e-15);
    // Both axes have no z component. Multiplying the turn on the left applies it in the map frame,
    // so it changes tilt only, and the gauge constraint must leave tilt free for the gravity terms
    // to settle.
    for (const Eigen::Vector3d &axis : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.6, -0.8, 0)}) {
        // Turned about a horizontal map-frame axis: a pure tilt.
        EXPECT_NEAR(residualAt(about(axis, 0.7) * q0), 0, 1e-14);
    }
    for (double alpha : {0.2, -1.0, 3.0}) {
        // A yaw of alpha gives the weight times sin(alpha / 2); for 3.0 the sine is about 0.997.
        // The tolerance scales with the weight because the reference is only of unit length to
        // float precision.
        EXPECT_NEAR(residualAt(about(Eigen::Vector3d::UnitZ(), alpha) * q0),
            noise.orientationWeight * std::sin(alpha / 2), 1e-7 * noise.orientationWeight)
            << alpha;
    }
}

TEST(PoseResiduals, gravityPriorGrowsWithTilt) {
    // Measured direction up; the basis spans its orthogonal plane.
    Block::GravityPrior prior;
    // Filled row by row, the 3 by 2 matrix has the x and y axes as its columns, the plane
    // perpendicular to the measured direction.
    prior.tangentBasis << 1, 0, 0, 1, 0, 0;
    prior.direction = Eigen::Vector3f(0, 0, 1);
    for (double beta : {0.0, 0.05, 0.4, 1.2}) {
        // The yaw of 0.8 acts first and leaves the vertical alone, so only beta tilts it. A unit
        // vector tilted by beta has a component of length sin(beta) in the plane, about 0.389 for
        // 0.4, whatever the heading.
        const auto q = values(stored(about(Eigen::Vector3d(1, 1, 0), beta) * about(Eigen::Vector3d::UnitZ(), 0.8)));
        EXPECT_NEAR(residualsOf(prior, {q}).norm(), std::sin(beta), 1e-15) << beta;
    }
}

TEST(PoseResiduals, absolutePositionPriorWithoutLeverArm) {
    std::mt19937 rng(29);
    Block::AbsolutePositionPrior prior;
    prior.position = randomVector(rng);
    prior.sqrtInformation = randomMatrix<Eigen::Matrix3f>(rng);
    const Eigen::Vector3d p = randomVector(rng);
    const auto q = values(stored(randomRotation(rng)));
    const double *parameters[] = {p.data(), q.data()};
    Eigen::Vector3d r;
    Eigen::Matrix<double, 3, 4, Eigen::RowMajor> byOrientation;
    // Only the orientation Jacobian is requested. The buffer is row-major, which is the layout
    // every evaluation writes.
    double *jacobians[] = {nullptr, byOrientation.data()};
    ASSERT_TRUE(prior.evaluate(parameters, r.data(), jacobians));
    EXPECT_LT((r - prior.sqrtInformation.cast<double>() * (p - prior.position)).norm(), 1e-14);
    // With no lever arm the orientation has no influence on the measured position, so the Jacobian
    // is zero exactly and not merely small.
    EXPECT_EQ(byOrientation, (Eigen::Matrix<double, 3, 4>::Zero()));
}

TEST(ReprojectionResiduals, plainAndVariableCameraMeasureTheProjection) {
    std::mt19937 rng(31);
    const ReprojectionGeometry g(rng);
    Block::ReprojectionError error;
    error.measurement = g.normalized().cast<float>();
    // A key point exactly at the projection: zero up to the float measurement.
    EXPECT_LT(residualsOf(error, g.blocks()).norm(), 1e-7);

    // With the identity weight the residual is n - measurement.
    error.measurement = Eigen::Vector2f(0.1f, -0.2f);
    // The expected value repeats the float literals 0.1f and -0.2f, so their rounding is the same
    // on both sides and a tight tolerance is possible.
    EXPECT_LT((residualsOf(error, g.blocks()) - (g.normalized() - Eigen::Vector2d(0.1f, -0.2f))).norm(), 1e-14);

    // Behind the camera: finite, through the negative depth.
    ReprojectionGeometry behind = g;
    // Dividing by the depth of -2 gives (-0.15, -0.1). The residual doesn't refuse such a point,
    // so this fixes that the evaluation still succeeds with a finite value.
    behind.cameraPoint = Eigen::Vector3d(0.3, 0.2, -2.0);
    behind.X = behind.q * (behind.qc.conjugate() * (behind.cameraPoint - behind.tc)) + behind.t;
    EXPECT_LT((residualsOf(error, behind.blocks()) - (Eigen::Vector2d(-0.15, -0.1) - Eigen::Vector2d(0.1f, -0.2f)))
                  .norm(),
        1e-14);

    // Variable pinhole camera: the pixel of the block's intrinsics.
    const std::vector<double> intrinsics = {460, 455, 370, 245};
    auto model = std::shared_ptr<slam::Camera::Model>(slam::Camera::Model::create(1, intrinsics.data(), 4));
    const auto projection = lendingProjection(model);
    Block::ReprojectionErrorWithVariableCamera variable;
    variable.intrinsicCount = 4;
    variable.projection = projection.get();
    const Eigen::Vector2d n = g.normalized();
    variable.measurement = Eigen::Vector2f(400.f, 200.f);
    auto blocks = g.blocks();
    // These intrinsics differ from the ones the model was created with, so the expected pixel
    // below is reached only if the block's values are used.
    blocks.push_back({500, 490, 300, 250});
    const Eigen::Vector2d expected(500 * n.x() + 300 - 400, 490 * n.y() + 250 - 200);
    EXPECT_LT((residualsOf(variable, blocks) - expected).norm(), 1e-11);
    // The model got its own intrinsics back after the evaluation, although the projection was
    // computed with the block's.
    EXPECT_EQ(std::vector<double>(model->getIntrinsics(), model->getIntrinsics() + 4), intrinsics);

    // A projection that cannot compute the pixel fails the evaluation.
    const slam::optimization::ProjectionFunction refusing = [](const Eigen::Vector2d &, const double *,
                                                                Eigen::Vector2d &, Eigen::Matrix2d *, double *) {
        return false;
    };
    variable.projection = &refusing;
    // Evaluated directly because residualsOf treats a refused evaluation as a test failure, and
    // here the refusal is the expected outcome.
    std::vector<const double *> parameters;
    for (const auto &block : blocks) parameters.push_back(block.data());
    Eigen::Vector2d r;
    EXPECT_FALSE(variable.evaluate(parameters.data(), r.data(), nullptr));
}

// The depth residual written out with Eigen, without the clamp.
Eigen::Vector3d unclampedDepthResidual(const Block::ReprojectionErrorWithDepth &error, const Eigen::Vector3d &t,
    const Eigen::Quaterniond &q, const Eigen::Vector3d &X) {
    // The transforms run from map to key frame, then to the camera, and the ray rotation last. The
    // order matters, since the clamp that this function leaves out applies to the depth in the ray
    // frame.
    const Eigen::Vector3d p = error.keyFrameToCamera.transformPoint(Eigen::Vector3d(q.conjugate() * (X - t)));
    const Eigen::Vector3d pr = error.rayRotation.cast<double>() * p;
    return error.weight.cast<double>() *
           Eigen::Vector3d(pr.x() / pr.z(), pr.y() / pr.z(), 1 / pr.z() - error.inverseDepth);
}

TEST(ReprojectionResiduals, depthResidualOnTheRayAndAtTheClamp) {
    std::mt19937 rng(33);
    const ReprojectionGeometry g(rng);
    Block::ReprojectionErrorWithDepth error;
    error.keyFrameToCamera = util::SE3(g.tc, g.qc);
    // The rotation carries the point's own ray onto the z axis, so in the ray frame the point is
    // (0, 0, distance) and the first two rows vanish.
    error.rayRotation =
        Eigen::Quaterniond::FromTwoVectors(g.cameraPoint, Eigen::Vector3d::UnitZ()).toRotationMatrix().cast<float>();
    error.weight = randomMatrix<Eigen::Matrix3f>(rng);
    const auto blocks = g.blocks();
    const std::vector<std::vector<double>> depthBlocks = {blocks[0], blocks[1], blocks[2]};

    // On the observed ray at distance 1 / inverseDepth: zero (up to the
    // float ray rotation and inverse depth).
    error.inverseDepth = static_cast<float>(1 / g.cameraPoint.norm());
    EXPECT_LT(residualsOf(error, depthBlocks).norm(), 1e-6);
    // Twice as far as observed: only the inverse-depth row.
    error.inverseDepth *= 0.5f;
    // If the point is 2 away, the stored inverse depth drops from 0.5 to 0.25 and the error is 0.5
    // - 0.25 = 0.25, the new stored value itself. That is why it can serve as the expected third
    // entry.
    EXPECT_LT((residualsOf(error, depthBlocks) -
                  error.weight.cast<double>() * Eigen::Vector3d(0, 0, error.inverseDepth))
                  .norm(),
        1e-6);

    // A point at or behind the camera centre's plane in the ray frame: the
    // residual is taken at the floor depth, the Jacobians at the true one.
    error.rayRotation.setIdentity();
    error.weight.setIdentity();
    // One depth is positive but under the floor, the other is behind the plane. Both must be
    // treated alike.
    for (double depth : {0.0005, -0.4}) {
        ReprojectionGeometry near = g;
        near.cameraPoint = Eigen::Vector3d(0.02, -0.01, depth);
        near.X = near.q * (near.qc.conjugate() * (near.cameraPoint - near.tc)) + near.t;
        const auto b = near.blocks();
        // The floor as the float nearest to 0.001, widened to double. Using 0.001 directly would
        // differ by more than the tolerance allows.
        const double floor = static_cast<double>(0.001f);
        // With identity rotation and weight, the rows are about 20, -10 and 1000 less the inverse
        // depth, the same for both depths because the true depth no longer enters.
        const Eigen::Vector3d expected(0.02 / floor, -0.01 / floor, 1 / floor - error.inverseDepth);
        const double *parameters[] = {b[0].data(), b[1].data(), b[2].data()};
        Eigen::Vector3d r;
        Eigen::Matrix<double, 3, 3, Eigen::RowMajor> byPosition, byPoint;
        Eigen::Matrix<double, 3, 4, Eigen::RowMajor> byOrientation;
        double *jacobians[] = {byPosition.data(), byOrientation.data(), byPoint.data()};
        ASSERT_TRUE(error.evaluate(parameters, r.data(), jacobians));
        EXPECT_LT((r - expected).norm(), 1e-9 * expected.norm()) << depth;

        // Central differences of the unclamped residual by the point.
        Eigen::Matrix3d numeric;
        for (int c = 0; c < 3; ++c) {
            // A smaller step than in the general test, because at a depth of 0.0005 the residual
            // curves strongly. The step is still only two millionths of that depth.
            const double h = 1e-9;
            Eigen::Vector3d plus = near.X, minus = near.X;
            plus(c) += h;
            minus(c) -= h;
            numeric.col(c) = (unclampedDepthResidual(error, near.t, near.q, plus) -
                                 unclampedDepthResidual(error, near.t, near.q, minus)) /
                             (2 * h);
        }
        EXPECT_LT((byPoint - numeric).norm(), 1e-5 * numeric.norm()) << depth;
        // Position and point enter only through X - t, so the two Jacobians are negatives of each
        // other and one numeric matrix checks both.
        EXPECT_LT((byPosition + numeric).norm(), 1e-5 * numeric.norm()) << depth;
    }
}

// The inertial quantities written out with Eigen's quaternions.
struct InertialReference {
    Eigen::Vector2d tilt;
    Eigen::Vector3d halfRotation;

    InertialReference(const InertialState &s, const Eigen::Quaterniond &reference,
        const Eigen::Matrix<double, 2, 3, Eigen::RowMajor> &basis) {
        // Takes the map's downward direction into the body frame of the first state and projects
        // it onto the two basis rows. Turning the body about the vertical leaves it unchanged.
        tilt = basis * (s.qI.conjugate() * Eigen::Vector3d(0, 0, -1));
        // Eigen's conversion to an angle and axis takes the shorter way round for either
        // quaternion sign, so the angle stays between 0 and pi.
        const Eigen::AngleAxisd relative(reference.conjugate() * s.qI.conjugate() * s.qJ);
        halfRotation = 0.5 * relative.angle() * relative.axis();
    }
};

TEST(InertialResiduals, imuFactorVanishesAtRestAndUnderConstantAcceleration) {
    const NoiseParameters noise = defaultNoise();
    Block::ImuFactor factor;
    factor.deltaTime = 0.25f;
    // At rest the sensor reads gravity pointing up, which cancels the gravity term exactly.
    // Together with the exactly representable interval, this allows a comparison with zero without
    // a tolerance.
    factor.accelerometer = Eigen::Vector3f(0, 0, noise.gravity);
    const std::vector<double> zero9(9, 0.0), origin = {1, 2, 3}, level = {0, 0, 0, 1};
    EXPECT_EQ(residualsOf(noise, factor, {origin, level, zero9, origin, level, zero9}), Eigen::VectorXd::Zero(15));

    // p_j = p_i + dt v_i, v_j = v_i + dt a_w, q_j = q_i, ω = b_g,i, equal
    // biases: zero whatever the weights.
    std::mt19937 rng(41);
    for (int trial = 0; trial < 5; ++trial) {
        NoiseParameters weights = noise;
        weights.positionWeight = static_cast<float>(uniform(rng, 1, 1e5));
        weights.accelerometerWeight = static_cast<float>(uniform(rng, 1, 100));
        weights.gyroscopeWeight = static_cast<float>(uniform(rng, 1, 100));
        InertialState s(rng);
        s.qJ = s.qI;
        s.vbJ.tail<6>() = s.vbI.tail<6>();
        factor.deltaTime = static_cast<float>(uniform(rng, 0.05, 0.5));
        // The measured rate equals the bias, so the corrected rate is zero and the orientation
        // must not change over the interval.
        factor.gyroscope = s.vbI.segment<3>(3).cast<float>();
        factor.accelerometer = randomVector(rng, 3).cast<float>();
        // Read back from the factor, so the prediction uses the same rounded interval as the
        // residual.
        const double dt = factor.deltaTime;
        const Eigen::Vector3d worldAcceleration =
            s.qJ * (factor.accelerometer.cast<double>() - s.vbI.tail<3>()) -
            Eigen::Vector3d(0, 0, weights.gravity);
        // The factor's position prediction is first order: it uses the starting velocity only, so
        // no term with half the acceleration times dt squared belongs here.
        s.pJ = s.pI + dt * s.vbI.head<3>();
        // The velocity changes by the bias-corrected acceleration turned into the map frame by the
        // second orientation, less gravity. Since both orientations are equal here, this test
        // doesn't tell which of them the factor uses.
        s.vbJ.head<3>() = s.vbI.head<3>() + dt * worldAcceleration;
        // Relative to the position weight over dt, the largest factor.
        EXPECT_LT(residualsOf(weights, factor, s.blocks()).norm(), 1e-9 * weights.positionWeight / dt)
            << "trial " << trial;
    }
}

TEST(InertialResiduals, rotationRowsIgnoreTheQuaternionSign) {
    const NoiseParameters noise = defaultNoise();
    std::mt19937 rng(43);
    const InertialState s(rng);
    Block::ImuFactor factor;
    factor.deltaTime = 0.2f;
    factor.gyroscope = Eigen::Vector3f(0.1f, -0.3f, 0.2f);
    auto flipped = s.blocks();
    // Block 4 is the second orientation. Negating all four numbers leaves the rotation the same
    // but turns the relative quaternion's sign, which must not appear as a turn of almost a full
    // circle.
    for (double &value : flipped[4]) value = -value;
    const Eigen::VectorXd a = residualsOf(noise, factor, s.blocks());
    const Eigen::VectorXd b = residualsOf(noise, factor, flipped);
    // Rows 6 to 8 hold the rotation error; only they are compared.
    EXPECT_LT((a.segment<3>(6) - b.segment<3>(6)).norm(), 1e-9 * a.segment<3>(6).norm());
}

TEST(InertialResiduals, vioFactorWithIdentityInformationIsItsDescription) {
    std::mt19937 rng(45);
    for (int trial = 0; trial < 3; ++trial) {
        const InertialState s(rng);
        Block::VioFactor factor;
        factor.referenceRotation = stored(randomRotation(rng));
        factor.gravityBasis = randomMatrix<Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>(rng);
        // With the identity as weight, each residual row shows one quantity directly, so the
        // comparison checks both their values and their order.
        factor.sqrtInformation.setIdentity();
        const InertialReference reference(s, Eigen::Quaterniond(factor.referenceRotation), factor.gravityBasis);
        const Eigen::Matrix3d RiT = s.qI.conjugate().toRotationMatrix();
        const Eigen::Vector3d vI = s.vbI.head<3>(), vJ = s.vbJ.head<3>();
        Eigen::Matrix<double, 26, 1> x;
        // The rows are tilt (0-1), position difference (2-4), velocity difference (5-7), first
        // velocity (8-10), half rotation (11-13), then the gyroscope and accelerometer biases of
        // the first state and of the second. The position difference is taken as it is, without
        // removing dt times the velocity.
        x << reference.tilt, RiT * (s.pJ - s.pI), RiT * (vJ - vI), RiT * vI, reference.halfRotation,
            s.vbI.segment<3>(3), s.vbI.tail<3>(), s.vbJ.segment<3>(3), s.vbJ.tail<3>();
        EXPECT_LT((residualsOf(factor, s.blocks()) - x).norm(), 1e-12) << trial;
    }
}

TEST(InertialResiduals, imuBlockRowPicksOneQuantity) {
    std::mt19937 rng(47);
    const InertialState s(rng);
    nextGen::NonLinearRecoveredImuFactor factor;
    factor.referenceRotation = stored(randomRotation(rng));
    factor.gravityBasis = randomMatrix<Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>(rng);
    factor.deltaTime = 0.3f;
    const InertialReference reference(s, Eigen::Quaterniond(factor.referenceRotation), factor.gravityBasis);
    const Eigen::Matrix3d RiT = s.qI.conjugate().toRotationMatrix();
    const double dt = factor.deltaTime;
    Eigen::Matrix<double, 23, 1> y;
    // The order differs from the VIO factor: the half rotation follows the tilt directly, and the
    // first velocity has no entry of its own but is taken out of the position difference as dt *
    // v.
    y << reference.tilt, reference.halfRotation, RiT * (s.pJ - s.pI - dt * s.vbI.head<3>()),
        RiT * (s.vbJ.head<3>() - s.vbI.head<3>()), s.vbI.segment<3>(3), s.vbI.tail<3>(), s.vbJ.segment<3>(3),
        s.vbJ.tail<3>();
    // Every row k picks a different column l, covering all 23 over the table.
    const std::vector<std::pair<int, int>> ones = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 5}, {5, 7}, {6, 8}, {7, 10},
        {8, 11}, {9, 13}, {10, 14}, {11, 16}, {12, 17}, {13, 19}, {14, 20}, {0, 3}, {1, 6}, {2, 9}, {3, 12}, {4, 15},
        {5, 18}, {6, 21}, {7, 22}};
    for (const auto &[k, l] : ones) {
        factor.sqrtInformation.setZero();
        // A single 1 at (k, l) copies quantity l into row k and leaves the other rows at zero. The
        // pair (3, 4), for example, must show the third component of the half rotation in row 3.
        factor.sqrtInformation(k, l) = 1;
        const Eigen::VectorXd r =
            residualsOf(slam::optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor>(factor), s.blocks());
        Eigen::VectorXd expected = Eigen::VectorXd::Zero(15);
        expected(k) = y(l);
        EXPECT_LT((r - expected).norm(), 1e-12) << "row " << k << " column " << l;
    }
}

TEST(InertialResiduals, halfRotationErrorAgainstTheReference) {
    std::mt19937 rng(49);
    InertialState s(rng);
    Block::VioFactor factor;
    factor.referenceRotation = stored(randomRotation(rng));
    factor.sqrtInformation.setIdentity();
    const Eigen::Quaterniond m(factor.referenceRotation);
    // The second orientation is exactly the one the reference predicts, so the relative rotation
    // is the identity and the three rotation rows vanish.
    s.qJ = s.qI * m;
    EXPECT_LT(residualsOf(factor, s.blocks()).segment<3>(11).norm(), 1e-12);
    const Eigen::Vector3d axis = randomVector(rng).normalized();
    for (double alpha : {0.01, 0.5, 2.5}) {
        // The extra turn is multiplied on the right, so it remains as the whole relative rotation
        // about the same axis. The angles stay below pi, beyond which the shorter way round would
        // flip the axis.
        s.qJ = s.qI * m * about(axis, alpha);
        EXPECT_LT((residualsOf(factor, s.blocks()).segment<3>(11) - 0.5 * alpha * axis).norm(), 1e-12) << alpha;
    }
}

TEST(NoiseParameters, rescaleTheOdometryNoiseByTheVisualNoise) {
    // Expected values computed separately in single precision.
    struct Case {
        float slamVisualNoise;
        double visualUpdateNoiseStd, accelerometer, gyroscope, accelerometerWalk, gyroscopeWalk, orientation;
        float position, accelerometerWeight, gyroscopeWeight, accelerometerBias, gyroscopeBias, orientationWeight;
    };
    // In each row the weights share one factor: 3.03268 * 0.003 and 53.5179 * 1.7e-4 are both
    // about 0.009098. The bias noises are divided by it, 1e-4 / 0.009098 being about 0.01099, and
    // the position weight is ten thousand times the gyroscope weight.
    const Case cases[] = {
        {0.012f, 0.05, 0.003, 1.7e-4, 1e-4, 5e-7, 0.0316227766, 535178.875f, 3.0326805114746094f,
            53.51789093017578f, 0.01099137682467699f, 5.4956883104750887e-05f, 0.14385266602039337f},
        {0.005f, 0.01, 0.02, 0.001, 2e-3, 3e-6, 0.1, 43670.6015625f, 0.2183530032634735f, 4.36706018447876f,
            0.45797398686408997f, 0.000686960993334651f, 0.02183530107140541f},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.slam.slamVisualNoise = c.slamVisualNoise;
        // Set to a value of its own to show that the Huber scale is passed on as it is and takes
        // no part in the rescaling.
        parameters.slam.huberLossScale = 2.5f;
        parameters.odometry.visualUpdateNoiseStd = c.visualUpdateNoiseStd;
        parameters.odometry.accelerometerNoiseStd = c.accelerometer;
        parameters.odometry.gyroscopeNoiseStd = c.gyroscope;
        parameters.odometry.accelerometerBiasRandomWalk = c.accelerometerWalk;
        parameters.odometry.gyroscopeBiasRandomWalk = c.gyroscopeWalk;
        parameters.odometry.initialOrientationStd = c.orientation;
        parameters.odometry.gravityMagnitude = 9.81;
        const NoiseParameters noise = NoiseParameters::fromParameters(parameters);
        EXPECT_EQ(noise.huberScale, 2.5f);
        EXPECT_EQ(noise.gravity, 9.81f);
        // Compared exactly in single precision, so even a change in the order of the arithmetic
        // inside fromParameters can make these checks fail.
        EXPECT_EQ(noise.positionWeight, c.position);
        EXPECT_EQ(noise.accelerometerWeight, c.accelerometerWeight);
        EXPECT_EQ(noise.gyroscopeWeight, c.gyroscopeWeight);
        EXPECT_EQ(noise.accelerometerBiasNoise, c.accelerometerBias);
        EXPECT_EQ(noise.gyroscopeBiasNoise, c.gyroscopeBias);
        EXPECT_EQ(noise.orientationWeight, c.orientationWeight);
    }
}

} // namespace

} // namespace test_residuals
