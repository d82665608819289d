// The least-squares adapter on Ceres: solutions against a Gauss-Newton
// solve written here with Eigen, the linearisation against numerical
// tangent-space Jacobians, the solver settings, the outcome of a solve and
// the life cycle of a problem.

#include "slam/optimization/ceres_problem_adapter.hpp"
#include "slam/optimization/inertial_residuals.hpp"
#include "slam/optimization/noise_parameters.hpp"
#include "slam/optimization/pose_residuals.hpp"
#include "slam/optimization/problem_adapter.hpp"
#include "slam/optimization/reprojection_residuals.hpp"

#include "codegen/parameters.hpp"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

namespace test_problem_adapter {

namespace {

using Adapter = slam::ProblemAdapter;
using Block = Adapter::ResidualBlock;

// Reprojection residuals are formed in normalized image coordinates, where one pixel is 1/460,
// about 0.00217. Weighting by FOCAL_LENGTH / PIXEL_NOISE = 460 turns them back into pixels, the
// unit in which the outlier size and the loss scale are compared.
constexpr double FOCAL_LENGTH = 460;
// Pixels; the reprojection weight is the focal length over this.
constexpr double PIXEL_NOISE = 1.0;

// The scale is the standard deviation of a single component, not of the length. Callers pass
// positive constants and multiply by their noise factor outside, so a noiseless problem consumes
// as many random numbers as a noisy one.
Eigen::Vector3d randomVector(std::mt19937 &rng, double scale) {
    std::normal_distribution<double> normal(0.0, scale);
    return Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
}

// The rotation angle is the length of the scaled random vector, in radians: a scale of 0.05 gives
// angles around 0.09, roughly 5 degrees. The draws come before the zero check, so a scale of zero
// still advances the generator and later values for the same seed do not shift.
Eigen::Quaterniond smallRotation(std::mt19937 &rng, double scale) {
    const Eigen::Vector3d v = randomVector(rng, 1.0) * scale;
    // A zero vector has no axis to normalise, so the identity is returned directly.
    if (scale == 0) return Eigen::Quaterniond::Identity();
    return Eigen::Quaterniond(Eigen::AngleAxisd(v.norm(), v.normalized()));
}

// Blocks store a quaternion as x, y, z, w, the order of Eigen's coeffs(), while the Eigen
// constructor takes w first. The block (0, 0, 0, 1) is therefore the identity. Mixing the two
// orders would silently give a different rotation.
Eigen::Quaterniond quaternionAt(const double *q) { return Eigen::Quaterniond(q[3], q[0], q[1], q[2]); }

// A block as the solver's tangent space sees it: a quaternion moves by
// Ceres's update q <- [sin|δ| δ/|δ|, cos|δ|] ⊗ q, any other block by adding
// δ to its first tangentSize values (2 for a position of fixed height).
struct Variable {
    // Points into the arrays of a TestProblem and is not owned. A step taken through this pointer
    // is seen at once by the adapter and by the residual closures, which hold the same addresses.
    double *values;
    int tangentSize;
    bool quaternion;

    // The number of values to save and restore, which can exceed the tangent size: a position of
    // fixed height moves in 2 directions but still occupies 3 values, and a quaternion moves in 3
    // and occupies 4.
    int storedSize() const { return quaternion ? 4 : 3; }

    // The quaternion step has cosine cos|δ| rather than cos(|δ|/2), so it turns by twice the
    // length of δ: δ = (0.01, 0, 0) rotates by 0.02 radians about x. The step multiplies from the
    // left. Jacobian columns match the solver's only while both the factor and the side agree with
    // its update.
    void plus(const double *delta) const {
        if (!quaternion) {
            for (int k = 0; k < tangentSize; ++k) values[k] += delta[k];
            return;
        }
        const Eigen::Map<const Eigen::Vector3d> d(delta);
        const double n = d.norm();
        // Keeps sin(n) / n from becoming 0 / 0; a zero step leaves the block as it is.
        if (n == 0) return;
        const Eigen::Vector3d v = std::sin(n) / n * d;
        const Eigen::Quaterniond step(std::cos(n), v.x(), v.y(), v.z());
        const Eigen::Vector4d moved = (step * quaternionAt(values)).coeffs();
        std::copy(moved.data(), moved.data() + 4, values);
    }
};

// One residual: how to add it to an adapter and its raw residuals at the
// current block values.
struct Term {
    // Holds its own copy of the description, whose block pointers still refer to the TestProblem.
    // Adding the same term to several adapters is fine, as long as the TestProblem outlives them.
    std::function<Adapter::ResidualBlockId(Adapter &)> add;
    std::function<Eigen::VectorXd()> residuals;
    // Marks the terms for which solveByGaussNewton applies the Huber weight. It has to agree with
    // the kinds to which the adapter attaches its loss, otherwise the reference minimises a
    // different cost.
    bool huber;
};

// The closure copies the description and the list of pointers but not the block values, so each
// call evaluates at whatever the blocks hold then. The numerical Jacobian depends on this: it
// moves a block and calls again. The null argument asks for no Jacobians, and a refused evaluation
// is recorded as a test failure.
template <class Description>
std::function<Eigen::VectorXd()> rawResiduals(const Description &description, std::vector<const double *> blocks) {
    return [description, blocks] {
        Eigen::VectorXd r(Description::residualCount);
        EXPECT_TRUE(description.evaluate(blocks.data(), r.data(), nullptr));
        return r;
    };
}

// Three key frames of a stereo camera looking at a dozen points, chained by
// pose-graph links, the first held by a pose prior. Key-frame poses and
// points are variable; the camera placements and intrinsics are constant.
// The start is perturbed from the truth, far enough for the Huber loss to
// act on most reprojection residuals. Without noise every measurement is
// consistent with the truth (also the heights, which a fixed height keeps);
// with noise the measurements get 0.5 pixel noise, three of them a 15 pixel
// outlier, and the links and the prior small errors. Deterministic for a
// seed. Blocks live in this object, which therefore neither moves nor
// copies.
struct TestProblem {
    static constexpr int KEY_FRAMES = 3;
    static constexpr int POINTS = 12;

    // Fixed-size arrays keep the block addresses constant for the life of the object. Variables,
    // terms and adapters all store raw pointers into them.
    std::array<Eigen::Vector3d, KEY_FRAMES> keyFramePositions;
    std::array<Eigen::Vector4d, KEY_FRAMES> keyFrameOrientations;
    // A camera placement maps key-frame coordinates to camera coordinates, p = q * x + t. The
    // position is thus the translation of that map, not the camera's centre in the key frame.
    std::array<Eigen::Vector3d, 2> cameraPositions;
    std::array<Eigen::Vector4d, 2> cameraOrientations;
    std::array<Eigen::Vector3d, POINTS> points;
    // In the order the adapter registers them; constants left out.
    std::vector<Variable> variables;
    // One pose prior, then two links, then 3 * 2 * 12 = 72 reprojection terms, 75 in all. addTo
    // returns its ids in this order, so ids[i] belongs to terms[i], and stackedResiduals lays out
    // its rows the same way.
    std::vector<Term> terms;
    bool fixedHeight;

    // The number of random draws does not depend on either flag, so problems with the same seed
    // share the same truth. Repeating a constructor call with the same arguments gives the same
    // start, which lets a test solve one problem several ways and compare the results.
    TestProblem(unsigned seed, bool fixedHeight, bool noisy) : fixedHeight(fixedHeight) {
        std::mt19937 rng(seed);
        const double noise = noisy ? 1.0 : 0.0;
        std::array<Eigen::Vector3d, KEY_FRAMES> truePositions;
        std::array<Eigen::Quaterniond, KEY_FRAMES> trueOrientations;
        std::array<Eigen::Vector3d, POINTS> truePoints;
        for (int k = 0; k < KEY_FRAMES; ++k) {
            truePositions[k] = Eigen::Vector3d(0.3 * k, 0.05 * k, 0) + randomVector(rng, 0.02);
            trueOrientations[k] = smallRotation(rng, 0.05);
            Eigen::Vector3d offset = randomVector(rng, 0.03);
            // A fixed height cannot be corrected by the solver. Leaving an offset in z would keep
            // the noiseless minimum above zero cost, since the measurements below are made from
            // the true height.
            if (fixedHeight && !noisy) offset.z() = 0;
            keyFramePositions[k] = truePositions[k] + offset;
            keyFrameOrientations[k] = (smallRotation(rng, 0.01) * trueOrientations[k]).coeffs();
        }
        std::uniform_real_distribution<double> lateral(-1.5, 1.5), depth(3, 6);
        for (int i = 0; i < POINTS; ++i) {
            truePoints[i] = Eigen::Vector3d(lateral(rng), lateral(rng), depth(rng));
            points[i] = truePoints[i] + randomVector(rng, 0.05);
        }
        // The second camera is shifted by 0.1 along x and turned slightly. For a point at depth 4
        // the shift amounts to 0.1 / 4 * 460 = 11.5 pixels of disparity, which ties the depth of
        // the points to the measurements.
        cameraPositions = {Eigen::Vector3d::Zero(), Eigen::Vector3d(-0.1, 0, 0)};
        cameraOrientations = {Eigen::Vector4d(0, 0, 0, 1), smallRotation(rng, 0.02).coeffs()};

        for (int k = 0; k < KEY_FRAMES; ++k) {
            // Position before orientation, key frame by key frame, then the points: this is the
            // column order of the Jacobian. With a fixed height the position contributes x and y,
            // its first two values, and z gets no column.
            variables.push_back({keyFramePositions[k].data(), fixedHeight ? 2 : 3, false});
            variables.push_back({keyFrameOrientations[k].data(), 3, true});
        }
        for (auto &point : points) variables.push_back({point.data(), 3, false});

        // Pose prior on the first key frame.
        Block::PosePrior prior;
        // Links and reprojection terms depend on relative poses alone, so without this prior the
        // whole scene could be moved rigidly at no cost. The normal matrix of solveByGaussNewton,
        // which has no damping, would then be singular.
        prior.position = truePositions[0] + noise * randomVector(rng, 0.01);
        prior.orientation = trueOrientations[0];
        // The square root of the information is the inverse standard deviation: 100 stands for
        // 0.01, the same size as the noise put on the prior's position.
        prior.sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity() * 100.f;
        prior.keyFramePosition = keyFramePositions[0].data();
        prior.keyFrameOrientation = keyFrameOrientations[0].data();
        terms.push_back({[prior](Adapter &a) { return a.addPosePrior(prior); },
            rawResiduals(prior, {prior.keyFramePosition, prior.keyFrameOrientation}), false});

        // Links: the pose of a in the frame of b, slightly off.
        for (int k = 0; k + 1 < KEY_FRAMES; ++k) {
            Block::PoseGraphConstraint link;
            const Eigen::Quaterniond qa = trueOrientations[k], qb = trueOrientations[k + 1];
            // Key frame a expressed in the frame of b: its offset from b is rotated by the inverse
            // of b's orientation. For the first link, with a near the origin and b near (0.3,
            // 0.05, 0), this is about (-0.3, -0.05, 0). Exchanging a and b would need the inverse
            // pose.
            link.relativePosition =
                qb.conjugate() * (truePositions[k] - truePositions[k + 1]) + noise * randomVector(rng, 0.01);
            link.relativeOrientation = smallRotation(rng, noise * 0.005) * qb.conjugate() * qa;
            link.sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity() * 50.f;
            link.positionA = keyFramePositions[k].data();
            link.orientationA = keyFrameOrientations[k].data();
            link.positionB = keyFramePositions[k + 1].data();
            link.orientationB = keyFrameOrientations[k + 1].data();
            terms.push_back({[link](Adapter &a) { return a.addPoseGraphConstraint(link); },
                rawResiduals(link, {link.positionA, link.orientationA, link.positionB, link.orientationB}), false});
        }

        // Every point in both cameras of every key frame.
        std::normal_distribution<double> pixelNoise(0.0, 0.5 * PIXEL_NOISE / FOCAL_LENGTH);
        // The outliers go to the first points with i % 5 == 1, that is 1, 6 and 11. All three are
        // used up in the first camera of the first key frame, so the remaining views of those
        // points stay consistent.
        int outliersLeft = noisy ? 3 : 0;
        for (int k = 0; k < KEY_FRAMES; ++k) {
            for (int c = 0; c < 2; ++c) {
                const Eigen::Quaterniond qc = quaternionAt(cameraOrientations[c].data());
                for (int i = 0; i < POINTS; ++i) {
                    // World to key frame first, with the inverse of the key-frame pose, then key
                    // frame to camera with the camera placement. The residual has to use the same
                    // chain for the noiseless truth to reach zero cost.
                    const Eigen::Vector3d keyFramePoint =
                        trueOrientations[k].conjugate() * (truePoints[i] - truePositions[k]);
                    const Eigen::Vector3d p = qc * keyFramePoint + cameraPositions[c];
                    // Depths start between 3 and 6 and the key frames stay near z = 0 with small
                    // rotations, so the division by z is well away from zero. The two noise values
                    // are drawn even when their factor is 0.
                    Eigen::Vector2d n =
                        p.head<2>() / p.z() + noise * Eigen::Vector2d(pixelNoise(rng), pixelNoise(rng));
                    if (outliersLeft > 0 && i % 5 == 1) {
                        // 15 / 460 is about 0.033 in normalized coordinates and comes back as 15
                        // once the weight of 460 is applied.
                        n.x() += 15 / FOCAL_LENGTH;
                        --outliersLeft;
                    }
                    Block::ReprojectionError error;
                    // Rounding to float moves a measurement by a few 1e-8, some 1e-5 pixels after
                    // weighting. Even the noiseless problem therefore has a tiny cost left at its
                    // minimum instead of exactly zero.
                    error.measurement = n.cast<float>();
                    error.weight = Eigen::Matrix2f::Identity() * static_cast<float>(FOCAL_LENGTH / PIXEL_NOISE);
                    error.keyFramePosition = keyFramePositions[k].data();
                    error.keyFrameOrientation = keyFrameOrientations[k].data();
                    error.point = points[i].data();
                    error.cameraPosition = cameraPositions[c].data();
                    error.cameraOrientation = cameraOrientations[c].data();
                    terms.push_back({[error](Adapter &a) { return a.addReprojectionError(error); },
                        rawResiduals(error, {error.keyFramePosition, error.keyFrameOrientation, error.point,
                                                error.cameraPosition, error.cameraOrientation}),
                        true});
                }
            }
        }
    }
    TestProblem(const TestProblem &) = delete;
    TestProblem &operator=(const TestProblem &) = delete;

    // `constantPoints` holds the points (then `variables` does not match).
    std::vector<Adapter::ResidualBlockId> addTo(Adapter &adapter, bool constantPoints = false) {
        // Blocks are registered before the residuals that refer to them, in the order of
        // `variables`, because that order decides the adapter's columns. A fixed height is not
        // passed here: it comes from the parameters the adapter was created with, which must carry
        // the same flag as this problem.
        for (int k = 0; k < KEY_FRAMES; ++k) {
            adapter.addPose({keyFramePositions[k].data(), keyFrameOrientations[k].data(), false, false});
        }
        for (int c = 0; c < 2; ++c) {
            Adapter::PoseWithIntrinsics camera;
            camera.position = cameraPositions[c].data();
            camera.orientation = cameraOrientations[c].data();
            // Constant cameras get no columns, which is why `variables` has no entry for them
            // although they are registered between the poses and the points.
            camera.constantPosition = camera.constantOrientation = camera.constantIntrinsics = true;
            adapter.addPoseWithIntrinsics(camera);
        }
        for (auto &point : points) adapter.addPointBlock({point.data(), constantPoints});
        std::vector<Adapter::ResidualBlockId> ids;
        for (const Term &term : terms) ids.push_back(term.add(adapter));
        return ids;
    }

    // 3 * 6 + 12 * 3 = 54 directions in total, or 3 * 5 + 12 * 3 = 51 with a fixed height.
    int tangentSize() const {
        int size = 0;
        for (const Variable &v : variables) size += v.tangentSize;
        return size;
    }

    // Raw residuals, without the Huber loss, stacked in the order of `terms`. The pieces are
    // evaluated first because the total row count is known after the last of them; the adapter's
    // residual vector is compared with this one row by row.
    Eigen::VectorXd stackedResiduals() const {
        std::vector<Eigen::VectorXd> parts;
        Eigen::Index rows = 0;
        for (const Term &term : terms) {
            parts.push_back(term.residuals());
            rows += parts.back().size();
        }
        Eigen::VectorXd r(rows);
        Eigen::Index row = 0;
        for (const auto &part : parts) {
            r.segment(row, part.size()) = part;
            row += part.size();
        }
        return r;
    }

    // Central differences of `residuals` along every tangent direction.
    Eigen::MatrixXd numericalJacobian(const std::function<Eigen::VectorXd()> &residuals) const {
        // A central difference has an error that shrinks with h², while rounding in the residuals
        // grows as 1 / h. The step is small against the 0.05 spread of the points and still leaves
        // enough digits for the 1e-6 relative comparison made with the adapter.
        const double h = 1e-7;
        std::vector<Eigen::VectorXd> columns;
        for (const Variable &v : variables) {
            for (int k = 0; k < v.tangentSize; ++k) {
                // The block is put back from this copy after each of the two evaluations instead
                // of being stepped back. Rounding would otherwise accumulate over the columns, and
                // a quaternion would drift from its start.
                const std::vector<double> saved(v.values, v.values + v.storedSize());
                double delta[3] = {0, 0, 0};
                delta[k] = h;
                v.plus(delta);
                const Eigen::VectorXd plus = residuals();
                std::copy(saved.begin(), saved.end(), v.values);
                delta[k] = -h;
                v.plus(delta);
                const Eigen::VectorXd minus = residuals();
                std::copy(saved.begin(), saved.end(), v.values);
                columns.push_back((plus - minus) / (2 * h));
            }
        }
        // Reads the row count from the first column, so at least one variable block is required.
        Eigen::MatrixXd J(columns.front().size(), static_cast<Eigen::Index>(columns.size()));
        for (size_t c = 0; c < columns.size(); ++c) J.col(static_cast<Eigen::Index>(c)) = columns[c];
        return J;
    }

    // Gauss-Newton on ½ Σ ρ(|rᵢ|²), ρ the Huber loss of scale a on the
    // reprojection terms, by iteratively reweighted least squares: its
    // fixed point is a stationary point of the robust cost.
    void solveByGaussNewton(double a) {
        for (int iteration = 0; iteration < 500; ++iteration) {
            const Eigen::VectorXd r = stackedResiduals();
            Eigen::VectorXd sqrtWeights(r.size());
            Eigen::Index row = 0;
            for (const Term &term : terms) {
                const Eigen::VectorXd part = term.residuals();
                const double s = part.squaredNorm();
                // Beyond the scale the loss is ρ(s) = 2a√s - a² with slope a / √s, and that slope
                // is the weight. With a = 2 and a residual of length 4, the weight is 0.5. One
                // weight covers all rows of a term, since the loss acts on the squared norm of the
                // whole term.
                const double weight = term.huber && s > a * a ? a / std::sqrt(s) : 1.0;
                sqrtWeights.segment(row, part.size()).setConstant(std::sqrt(weight));
                row += part.size();
            }
            // Both the Jacobian and the residuals are scaled by the square root of the weight, so
            // the normal equations contain the weight itself once.
            const Eigen::MatrixXd J =
                sqrtWeights.asDiagonal() * numericalJacobian([this] { return stackedResiduals(); });
            // A plain Gauss-Newton step with neither damping nor a check that the cost fell. It
            // relies on a start close to the minimum and on the pose prior for full rank.
            const Eigen::VectorXd delta =
                -(J.transpose() * J).ldlt().solve(J.transpose() * (sqrtWeights.asDiagonal() * r));
            Eigen::Index column = 0;
            for (const Variable &v : variables) {
                // Steps are consumed in the order in which numericalJacobian produced its columns;
                // the running column index keeps the two aligned when a position has two
                // directions instead of three.
                v.plus(delta.data() + column);
                column += v.tangentSize;
            }
            // The numerical Jacobian leaves steps of about 1e-8 at the
            // minimum.
            if (delta.lpNorm<Eigen::Infinity>() < 1e-7) return;
        }
        // Reached after 500 iterations without a small enough step. The failure is not fatal, so
        // the calling test goes on with the last values and may report further mismatches that
        // stem from this one.
        ADD_FAILURE() << "Gauss-Newton did not converge";
    }

    // The largest difference of any block to the other problem's (a
    // quaternion up to its sign).
    double differenceTo(const TestProblem &other) const {
        double largest = 0;
        // Takes the largest coordinate difference over an array of vectors. Camera placements are
        // left out of the comparison because they are constant in these problems.
        auto compare = [&](const auto &a, const auto &b) {
            for (size_t i = 0; i < a.size(); ++i) {
                largest = std::max(largest, (a[i] - b[i]).template lpNorm<Eigen::Infinity>());
            }
        };
        compare(keyFramePositions, other.keyFramePositions);
        compare(points, other.points);
        for (int k = 0; k < KEY_FRAMES; ++k) {
            // q and -q describe the same rotation and two solvers may end on either, so the
            // smaller of the two distances counts.
            const Eigen::Vector4d &a = keyFrameOrientations[k], &b = other.keyFrameOrientations[k];
            largest = std::max(largest, std::min((a - b).lpNorm<Eigen::Infinity>(), (a + b).lpNorm<Eigen::Infinity>()));
        }
        return largest;
    }
};

odometry::Parameters parametersWithFixedHeight(bool fixedHeight) {
    odometry::Parameters parameters;
    parameters.slam.fixKeyFrameHeight = fixedHeight;
    return parameters;
}

struct SolveCase {
    unsigned seed;
    bool fixedHeight;
    bool noisy;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SolveCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SolveCase &c, std::ostream *out) {
    *out << "seed " << c.seed << (c.fixedHeight ? ", fixed height" : "") << (c.noisy ? ", noisy" : "");
}

class AdapterAgainstGaussNewton : public testing::TestWithParam<SolveCase> {};

// Both linear solvers reach the minimum of the reference: the Schur-
// complement one while only points and poses vary, the sparse one once a
// velocity-bias block varies too; the two agree with each other, and the
// heights stay where they were. Without noise the minimum has (next to)
// zero cost and the solution equals the reference to 1e-6. With noise the
// solver stops, by its function tolerance, once a step would change the
// cost by less than 1e-6 of it, without taking that step: the solution is
// then the reference's up to that last step (and the damping of the steps
// before), so it is the cost that agrees, to a few times 1e-6.
TEST_P(AdapterAgainstGaussNewton, reachTheSameMinimum) {
    const SolveCase c = GetParam();
    const odometry::Parameters parameters = parametersWithFixedHeight(c.fixedHeight);

    TestProblem reference(c.seed, c.fixedHeight, c.noisy);
    std::array<double, TestProblem::KEY_FRAMES> heights;
    // Taken before the reference is solved. The problems built below use the same seed and flags,
    // so these are their starting heights too, and a fixed height must come through the solve
    // exactly equal.
    for (int k = 0; k < TestProblem::KEY_FRAMES; ++k) heights[k] = reference.keyFramePositions[k].z();
    // The reference must use the loss scale of the adapter's parameters, since the scale shapes
    // the minimum as soon as a residual exceeds it.
    reference.solveByGaussNewton(parameters.slam.huberLossScale);
    auto referenceAdapter = Adapter::create(parameters);
    reference.addTo(*referenceAdapter);
    // Passing four null outputs asks for the cost alone. Evaluated at the reference's solution and
    // with the loss applied, it can be compared directly with the final cost the solver reports.
    const double minimum = referenceAdapter->computeInformation(nullptr, nullptr, nullptr, nullptr);

    std::vector<std::unique_ptr<TestProblem>> solved;
    for (bool sparse : {false, true}) {
        solved.push_back(std::make_unique<TestProblem>(c.seed, c.fixedHeight, c.noisy));
        TestProblem &problem = *solved.back();
        auto adapter = Adapter::create(parameters);
        problem.addTo(*adapter);
        std::array<double, 9> velocityBias = {};
        // This test attaches no residual to the block, so the minimum is unchanged; its presence
        // as a variable block is what switches the linear solver.
        if (sparse) adapter->addVelocityBiasBlock({velocityBias.data(), false});
        adapter->onProblemBuilt();
        EXPECT_EQ(adapter->solve(100, -1), 0);
        const ceres::Solver::Summary &summary = slam::optimization::lastSolveSummary(*adapter);
        EXPECT_EQ(summary.linear_solver_type_used, sparse ? ceres::SPARSE_NORMAL_CHOLESKY : ceres::DENSE_SCHUR);
        EXPECT_EQ(summary.termination_type, ceres::CONVERGENCE);
        if (c.noisy) {
            // The reference sits at the minimum, and a solver that stops one step early can only
            // end above it. The allowed gap is therefore one-sided, up to 3e-6 of the cost.
            EXPECT_GE(summary.final_cost, minimum);
            EXPECT_NEAR(summary.final_cost, minimum, 3e-6 * minimum) << (sparse ? "sparse" : "dense Schur");
        } else {
            EXPECT_LT(problem.differenceTo(reference), 1e-6) << (sparse ? "sparse" : "dense Schur");
        }
        for (int k = 0; k < TestProblem::KEY_FRAMES && c.fixedHeight; ++k) {
            EXPECT_EQ(problem.keyFramePositions[k].z(), heights[k]);
        }
        // The solve rescales the orientations before it returns, so they are unit length to
        // rounding and not merely close to it.
        for (const auto &q : problem.keyFrameOrientations) EXPECT_NEAR(q.norm(), 1.0, 1e-15);
    }
    // A much tighter bound than the one against the reference. Both linear solvers are given the
    // same damped steps to compute, so they follow the same path and stop at the same place, even
    // where noise makes that place differ from the reference.
    EXPECT_LT(solved[0]->differenceTo(*solved[1]), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(SmallProblems, AdapterAgainstGaussNewton,
    testing::Values(SolveCase{1, false, false}, SolveCase{2, true, false}, SolveCase{3, false, true},
        SolveCase{4, true, true}));

// The linearisation of the problem: J against central differences
// of the residual vector along the solver's tangent directions, JᵀJ and
// -Jᵀr against J and r, the cost against the residual costs.
TEST(ProblemAdapter, computeInformationIsTheTangentLinearisation) {
    for (bool fixedHeight : {false, true}) {
        // A loss scale no residual reaches: the solver's residuals are then
        // the raw ones (the loss itself is the next test's).
        TestProblem problem(7, fixedHeight, false);
        // With the scale this large the loss stays in its quadratic part. That is what allows the
        // total cost to be compared with the plain sum of evaluateCost, and the adapter's
        // residuals with the raw ones.
        odometry::Parameters parameters = parametersWithFixedHeight(fixedHeight);
        parameters.slam.huberLossScale = 1e6f;
        auto adapter = Adapter::create(parameters);
        const auto ids = problem.addTo(*adapter);
        // A block registered again keeps its one set of columns.
        adapter->addPose({problem.keyFramePositions[1].data(), problem.keyFrameOrientations[1].data(), false, false});

        Eigen::MatrixXd J, information;
        Eigen::VectorXd r, informationVector;
        const double cost = adapter->computeInformation(&J, &r, &information, &informationVector);
        ASSERT_EQ(J.cols(), problem.tangentSize());
        // 3 * 6 + 36 = 54 columns, or 3 * 5 + 36 = 51 with a fixed height. The pose registered a
        // second time above would show up here as extra columns.
        EXPECT_EQ(J.cols(), TestProblem::KEY_FRAMES * (fixedHeight ? 5 : 6) + TestProblem::POINTS * 3);
        ASSERT_EQ(J.rows(), r.size());

        // The differences are taken through the adapter itself, which reads the blocks moved by
        // numericalJacobian through its stored pointers. Jacobian and residuals thus come from the
        // same wiring, while the check against stackedResiduals ties them to the descriptions.
        const Eigen::MatrixXd numeric = problem.numericalJacobian([&] {
            Eigen::VectorXd residuals;
            adapter->computeInformation(nullptr, &residuals, nullptr, nullptr);
            return residuals;
        });
        EXPECT_LT((J - numeric).lpNorm<Eigen::Infinity>(), 1e-6 * numeric.lpNorm<Eigen::Infinity>());
        EXPECT_LT((r - problem.stackedResiduals()).lpNorm<Eigen::Infinity>(), 1e-12);

        // Exact equality: the information matrix has to be symmetric bit for bit, not just up to
        // rounding.
        EXPECT_EQ(information, information.transpose());
        const Eigen::MatrixXd JtJ = J.transpose() * J;
        EXPECT_LT((information - JtJ).lpNorm<Eigen::Infinity>(), 1e-12 * JtJ.lpNorm<Eigen::Infinity>());
        // The information vector carries the minus sign, so solving information * δ =
        // informationVector yields the Gauss-Newton step directly.
        const Eigen::VectorXd negatedGradient = -J.transpose() * r;
        EXPECT_LT((informationVector - negatedGradient).lpNorm<Eigen::Infinity>(),
            1e-12 * negatedGradient.lpNorm<Eigen::Infinity>());

        double sum = 0;
        for (auto id : ids) sum += adapter->evaluateCost(id);
        EXPECT_NEAR(cost, sum, 1e-12 * sum);
        EXPECT_NEAR(adapter->computeInformation(nullptr, nullptr, nullptr, nullptr), cost, 1e-12 * cost);
    }
}

TEST(ProblemAdapter, evaluateCostLeavesOutTheHuberLoss) {
    TestProblem problem(9, false, true);
    auto adapter = Adapter::create(odometry::Parameters());
    const auto ids = problem.addTo(*adapter);
    const double a = odometry::Parameters().slam.huberLossScale;
    double robust = 0;
    int beyondScale = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        const Eigen::VectorXd r = problem.terms[i].residuals();
        const double s = r.squaredNorm();
        EXPECT_NEAR(adapter->evaluateCost(ids[i]), 0.5 * s, 1e-12 * s);
        const bool linear = problem.terms[i].huber && s > a * a;
        // Counts the terms in the linear part of the loss. If there were none, the robust and
        // plain costs would be equal and the last comparison would show nothing about the loss.
        beyondScale += linear;
        // Half the Huber value. With a = 1 and s = 9 the linear branch gives 0.5 * (2 * 3 - 1) =
        // 2.5, where the plain cost would be 4.5. The two branches meet at s = a².
        robust += 0.5 * (linear ? 2 * a * std::sqrt(s) - a * a : s);
    }
    // The perturbed start puts some residuals beyond the loss's scale.
    EXPECT_GT(beyondScale, 3);
    EXPECT_NEAR(adapter->computeInformation(nullptr, nullptr, nullptr, nullptr), robust, 1e-12 * robust);
}

TEST(ProblemAdapter, computeInformationWithoutVariableBlocks) {
    auto adapter = Adapter::create(odometry::Parameters());
    Eigen::MatrixXd J, information;
    Eigen::VectorXd r, informationVector;
    // With no blocks registered the cost is exactly zero and all four outputs come back empty.
    EXPECT_EQ(adapter->computeInformation(&J, &r, &information, &informationVector), 0.0);
    EXPECT_EQ(J.size() + r.size() + information.size() + informationVector.size(), 0);

    // A constant position under a prior: one row, no columns.
    Eigen::Vector3d position(1, 2, 3);
    Eigen::Vector4d orientation(0, 0, 0, 1);
    adapter->addPose({position.data(), orientation.data(), true, true});
    Adapter::PositionPrior prior;
    prior.position = position.data();
    adapter->addPositionPrior(prior);
    // The prior's mean and weight are left at their defaults, and the expected residual is the
    // position itself, so the cost is 0.5 * (1 + 4 + 9) = 7. The block has three rows even though
    // nothing can move.
    EXPECT_EQ(adapter->computeInformation(&J, &r, &information, &informationVector), 0.5 * position.squaredNorm());
    EXPECT_EQ(J.rows(), 3);
    EXPECT_EQ(J.cols(), 0);
    EXPECT_EQ(r, position);
    EXPECT_EQ(information.size() + informationVector.size(), 0);
}

// The raw residuals of a description at the given blocks (the noise record
// first for the kinds that read it).
template <class Description, class... Noise>
Eigen::VectorXd evaluated(const Description &description, std::vector<const double *> blocks, const Noise &...noise) {
    Eigen::VectorXd r(Description::residualCount);
    EXPECT_TRUE(description.evaluate(noise..., blocks.data(), r.data(), nullptr));
    return r;
}

// Every add operation hands the solver its description, its blocks in the
// order the description reads them, the noise record and the right loss:
// the adapter's cost of the residual is ½|r|² of the description evaluated
// here, the problem's cost applies the Huber loss to the reprojection kinds
// alone, and the linearisation has a column for every tangent direction of
// the registered variable blocks.
TEST(ProblemAdapter, everyAddOperationWiresItsResidual) {
    std::mt19937 rng(17);
    const odometry::Parameters parameters;
    // Made from the same parameters as the adapters below, so the descriptions evaluated here with
    // the noise record see the values the adapter uses.
    const Adapter::NoiseParameters noise = Adapter::NoiseParameters::fromParameters(parameters);
    const double a = parameters.slam.huberLossScale;
    auto unitQuaternion = [&rng] {
        std::normal_distribution<double> normal;
        return Eigen::Vector4d(normal(rng), normal(rng), normal(rng), normal(rng)).normalized();
    };
    Eigen::Vector3d pI = randomVector(rng, 1), pJ = randomVector(rng, 1), tc = randomVector(rng, 0.1);
    Eigen::Vector4d qI = unitQuaternion(), qJ = unitQuaternion();
    const Eigen::Vector4d qc = smallRotation(rng, 0.05).coeffs();
    // A point 4 m in front of camera i.
    const Eigen::Vector3d cameraPoint(0.3, -0.2, 4);
    // Runs the observation chain backwards: camera to key frame, then key frame to world.
    // Projecting X through pose i and the camera returns (0.3, -0.2, 4), or (0.075, -0.05) in
    // normalized coordinates.
    Eigen::Vector3d X = quaternionAt(qI.data()) * (quaternionAt(qc.data()).conjugate() * (cameraPoint - tc)) + pI;
    Eigen::Matrix<double, 9, 1> vbI, vbJ;
    vbI << randomVector(rng, 1), randomVector(rng, 0.01), randomVector(rng, 0.1);
    vbJ << randomVector(rng, 1), randomVector(rng, 0.01), randomVector(rng, 0.1);
    std::array<double, 4> pinhole = {460, 455, 370, 245};
    std::array<double, 3> radial = {460, -0.2, 0.05};
    double s = 0.7;

    // One add operation per entry: `build` registers the blocks it needs and adds the residual,
    // and `residuals` evaluates the same description without the adapter. The closures capture the
    // test's locals by reference, so the table must not outlive them.
    struct Wiring {
        const char *name;
        std::function<Adapter::ResidualBlockId(Adapter &)> build;
        std::function<Eigen::VectorXd()> residuals;
        bool huber;
        Eigen::Index columns;
    };
    auto poseI = [&](Adapter &adapter) { adapter.addPose({pI.data(), qI.data(), false, false}); };
    auto poseJ = [&](Adapter &adapter) { adapter.addPose({pJ.data(), qJ.data(), false, false}); };
    auto velocityBiases = [&](Adapter &adapter) {
        adapter.addVelocityBiasBlock({vbI.data(), false});
        adapter.addVelocityBiasBlock({vbJ.data(), false});
    };
    // Key frame i, the camera (with variable intrinsics when given) and the
    // point.
    auto observation = [&](Adapter &adapter, double *intrinsics, int count) {
        poseI(adapter);
        // Null intrinsics are registered as constant with a count of 0, which leaves the camera 6
        // columns; otherwise the intrinsics add `count` more. The cast is needed because the
        // record takes a mutable pointer; this test evaluates and does not solve.
        adapter.addPoseWithIntrinsics(
            {tc.data(), const_cast<double *>(qc.data()), intrinsics, count, false, false, intrinsics == nullptr});
        adapter.addPointBlock({X.data(), false});
    };
    // A generic lambda, because the IMU factor, the IMU block and the VIO factor are unrelated
    // types that share these six pointer names.
    auto pointAtInertialBlocks = [&](auto &record) {
        record.positionI = pI.data();
        record.orientationI = qI.data();
        record.velocityBiasI = vbI.data();
        record.positionJ = pJ.data();
        record.orientationJ = qJ.data();
        record.velocityBiasJ = vbJ.data();
    };
    const std::vector<const double *> inertialBlocks = {pI.data(), qI.data(), vbI.data(), pJ.data(), qJ.data(),
        vbJ.data()};
    // The order in which the description reads its blocks, with the point before the camera. It
    // differs from the column order, which follows registration and puts the point last.
    const std::vector<const double *> reprojectionBlocks = {pI.data(), qI.data(), X.data(), tc.data(), qc.data()};

    Block::AbsolutePositionPrior absolute;
    absolute.position = randomVector(rng, 1);
    absolute.leverArm = randomVector(rng, 0.5).cast<float>();
    absolute.sqrtInformation = Eigen::Matrix3f::Identity() * 3.f;
    absolute.keyFramePosition = pI.data();
    absolute.keyFrameOrientation = qI.data();

    Block::GravityPrior gravity;
    gravity.tangentBasis << 1, 0, 0, 1, 0, 0;
    gravity.direction = Eigen::Vector3f(0, 0, 1);
    gravity.keyFrameOrientation = qI.data();

    Block::GaugeFixConstraint gauge;
    gauge.referenceOrientation = unitQuaternion().cast<float>();
    gauge.keyFrameOrientation = qI.data();

    Block::PosePrior posePrior;
    posePrior.position = randomVector(rng, 1);
    posePrior.orientation = unitQuaternion();
    posePrior.keyFramePosition = pI.data();
    posePrior.keyFrameOrientation = qI.data();

    Block::PoseGraphConstraint link;
    link.relativePosition = randomVector(rng, 1);
    link.relativeOrientation = unitQuaternion();
    link.positionA = pI.data();
    link.orientationA = qI.data();
    link.positionB = pJ.data();
    link.orientationB = qJ.data();

    Block::RobustPoseGraphConstraint robust;
    robust.relativePosition = link.relativePosition;
    robust.relativeOrientation = link.relativeOrientation;
    robust.switchPriorWeight = 3.f;
    robust.positionA = pI.data();
    robust.orientationA = qI.data();
    robust.positionB = pJ.data();
    robust.orientationB = qJ.data();
    // The build step of this case registers just the two poses, yet 13 columns are expected. The
    // thirteenth is the switch weight, which the add operation brings in as a variable block of
    // its own.
    robust.switchWeight = &s;

    // Key points 0.01 off in normalized coordinates, 4.6 pixels at the
    // weight: beyond the loss's scale.
    Block::ReprojectionError reprojection;
    reprojection.measurement = (cameraPoint.head<2>() / cameraPoint.z() + Eigen::Vector2d(0.01, 0)).cast<float>();
    reprojection.weight = Eigen::Matrix2f::Identity() * 460.f;
    reprojection.keyFramePosition = pI.data();
    reprojection.keyFrameOrientation = qI.data();
    reprojection.point = X.data();
    reprojection.cameraPosition = tc.data();
    reprojection.cameraOrientation = const_cast<double *>(qc.data());

    Block::ReprojectionErrorWithDepth depth;
    depth.inverseDepth = 0.2f;
    depth.weight = Eigen::Matrix3f::Identity() * 40.f;
    // The camera placement is carried inside the record instead of in blocks, so this kind has
    // columns for the pose and the point alone: 6 + 3 = 9.
    depth.keyFrameToCamera = util::SE3(tc, quaternionAt(qc.data()));
    depth.keyFramePosition = pI.data();
    depth.keyFrameOrientation = qI.data();
    depth.point = X.data();

    // Pinhole (fx, fy, cx, cy) and a radial model (f, k1, k2).
    const slam::optimization::ProjectionFunction pinholeProjection =
        [](const Eigen::Vector2d &n, const double *k, Eigen::Vector2d &pixel, Eigen::Matrix2d *, double *) {
            // Only the pixel is filled in, because this test checks the size of J and not its
            // entries. The point lands at (460 * 0.075 + 370, 455 * -0.05 + 245) = (404.5,
            // 222.25), over 100 pixels from the measurement (300, 200) and far beyond the loss
            // scale.
            pixel = Eigen::Vector2d(k[0] * n.x() + k[2], k[1] * n.y() + k[3]);
            return true;
        };
    const slam::optimization::ProjectionFunction radialProjection =
        [](const Eigen::Vector2d &n, const double *k, Eigen::Vector2d &pixel, Eigen::Matrix2d *, double *) {
            const double r2 = n.squaredNorm();
            pixel = k[0] * (1 + k[1] * r2 + k[2] * r2 * r2) * n;
            return true;
        };
    auto variableCamera = [&](int count, const slam::optimization::ProjectionFunction &projection,
                              double *intrinsics) {
        Block::ReprojectionErrorWithVariableCamera error;
        error.measurement = Eigen::Vector2f(300.f, 200.f);
        error.weight = Eigen::Matrix2f::Identity();
        error.intrinsicCount = count;
        // Stores the address of the caller's function object, so it must be a named
        // ProjectionFunction that outlives the error. Passing a lambda directly would create a
        // temporary and leave a dangling pointer.
        error.projection = &projection;
        error.keyFramePosition = pI.data();
        error.keyFrameOrientation = qI.data();
        error.point = X.data();
        error.cameraPosition = tc.data();
        error.cameraOrientation = const_cast<double *>(qc.data());
        error.intrinsics = intrinsics;
        return error;
    };
    const auto pinholeError = variableCamera(4, pinholeProjection, pinhole.data());
    const auto radialError = variableCamera(3, radialProjection, radial.data());
    // The intrinsics are the last block the description reads. The list is taken by value, so the
    // shared reprojectionBlocks stays unchanged.
    auto withIntrinsics = [&](std::vector<const double *> blocks, const double *intrinsics) {
        blocks.push_back(intrinsics);
        return blocks;
    };

    Block::ImuFactor imuFactor;
    imuFactor.deltaTime = 0.2f;
    imuFactor.gyroscope = Eigen::Vector3f(0.1f, 0.2f, -0.1f);
    imuFactor.accelerometer = Eigen::Vector3f(0.3f, -0.2f, 9.7f);
    pointAtInertialBlocks(imuFactor);

    nextGen::NonLinearRecoveredImuFactor factor;
    factor.referenceRotation = unitQuaternion();
    factor.gravityBasis << 1, 0, 0, 0, 1, 0;
    for (int i = 0; i < factor.sqrtInformation.size(); ++i) factor.sqrtInformation.data()[i] = 0.01 * (i % 7);
    factor.offset.setConstant(0.5);
    factor.deltaTime = 0.2f;
    slam::optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor> imuBlock(factor);
    pointAtInertialBlocks(imuBlock);

    Block::VioFactor vioFactor;
    vioFactor.referenceRotation = factor.referenceRotation;
    vioFactor.gravityBasis = factor.gravityBasis;
    vioFactor.sqrtInformation.setIdentity();
    vioFactor.offset.setConstant(-0.25);
    pointAtInertialBlocks(vioFactor);

    Adapter::PositionPrior positionPrior;
    positionPrior.mean = randomVector(rng, 1);
    // The matrix is filled row by row and is not symmetric: the first residual is 2 dx + 0.5 dy. A
    // transposed matrix would change the cost and fail the comparison.
    positionPrior.sqrtInformation << 2, 0.5f, 0, 0, 3, 0, 1, 0, 4;
    positionPrior.position = pI.data();
    Adapter::OrientationPrior orientationPrior;
    orientationPrior.mean = unitQuaternion();
    orientationPrior.sqrtInformation = Eigen::Matrix4f::Identity() * 5.f;
    orientationPrior.sqrtInformation(0, 3) = 1.f;
    orientationPrior.orientation = qI.data();

    // The last number of an entry counts tangent directions of registered variable blocks, not of
    // the blocks the residual reads. A gravity prior reads the orientation alone but still has the
    // 6 of the whole pose. Two poses give 12, two velocity-bias blocks 18, both together 30.
    // Variable intrinsics add their own count to 15: 19 for four, 18 for three.
    const Wiring cases[] = {
        {"absolute position prior", [&](Adapter &ad) { poseI(ad); return ad.addAbsolutePositionPrior(absolute); },
            [&] { return evaluated(absolute, {pI.data(), qI.data()}); }, false, 6},
        {"gravity prior", [&](Adapter &ad) { poseI(ad); return ad.addGravityPrior(gravity); },
            [&] { return evaluated(gravity, {qI.data()}); }, false, 6},
        {"gauge fix", [&](Adapter &ad) { poseI(ad); return ad.addGaugeFixConstraint(gauge); },
            [&] { return evaluated(gauge, {qI.data()}, noise); }, false, 6},
        {"pose prior", [&](Adapter &ad) { poseI(ad); return ad.addPosePrior(posePrior); },
            [&] { return evaluated(posePrior, {pI.data(), qI.data()}); }, false, 6},
        {"pose graph", [&](Adapter &ad) { poseI(ad); poseJ(ad); return ad.addPoseGraphConstraint(link); },
            [&] { return evaluated(link, {pI.data(), qI.data(), pJ.data(), qJ.data()}); }, false, 12},
        {"robust pose graph",
            [&](Adapter &ad) { poseI(ad); poseJ(ad); return ad.addRobustPoseGraphConstraint(robust); },
            [&] { return evaluated(robust, {pI.data(), qI.data(), pJ.data(), qJ.data(), &s}); }, false, 13},
        {"reprojection",
            [&](Adapter &ad) { observation(ad, nullptr, 0); return ad.addReprojectionError(reprojection); },
            [&] { return evaluated(reprojection, reprojectionBlocks); }, true, 15},
        {"reprojection on a constant camera",
            [&](Adapter &ad) {
                poseI(ad);
                // The three flags hold position, orientation and intrinsics, so the camera loses
                // its columns and 9 remain, while the cost must equal that of the variable camera.
                ad.addPoseWithIntrinsics({tc.data(), const_cast<double *>(qc.data()), nullptr, 0, true, true, true});
                ad.addPointBlock({X.data(), false});
                return ad.addReprojectionError(reprojection);
            },
            [&] { return evaluated(reprojection, reprojectionBlocks); }, true, 9},
        {"reprojection with depth",
            [&](Adapter &ad) {
                poseI(ad);
                ad.addPointBlock({X.data(), false});
                return ad.addReprojectionErrorWithDepth(depth);
            },
            [&] { return evaluated(depth, {pI.data(), qI.data(), X.data()}); }, true, 9},
        {"variable pinhole camera",
            [&](Adapter &ad) {
                observation(ad, pinhole.data(), 4);
                return ad.addReprojectionErrorWithVariableCamera(pinholeError);
            },
            [&] { return evaluated(pinholeError, withIntrinsics(reprojectionBlocks, pinhole.data())); }, true, 19},
        {"variable radial camera",
            [&](Adapter &ad) {
                observation(ad, radial.data(), 3);
                return ad.addReprojectionErrorWithVariableCamera(radialError);
            },
            [&] { return evaluated(radialError, withIntrinsics(reprojectionBlocks, radial.data())); }, true, 18},
        {"IMU factor",
            [&](Adapter &ad) { poseI(ad); velocityBiases(ad); poseJ(ad); return ad.addImuFactor(imuFactor); },
            [&] { return evaluated(imuFactor, inertialBlocks, noise); }, false, 30},
        {"IMU block",
            [&](Adapter &ad) { poseI(ad); velocityBiases(ad); poseJ(ad); return ad.addImuBlock(imuBlock); },
            [&] { return evaluated(imuBlock, inertialBlocks); }, false, 30},
        {"VIO factor",
            [&](Adapter &ad) { poseI(ad); velocityBiases(ad); poseJ(ad); return ad.addVioFactor(vioFactor); },
            [&] { return evaluated(vioFactor, inertialBlocks); }, false, 30},
        {"position prior", [&](Adapter &ad) { poseI(ad); return ad.addPositionPrior(positionPrior); },
            [&] {
                return Eigen::VectorXd(positionPrior.sqrtInformation.cast<double>() * (pI - positionPrior.mean));
            },
            false, 6},
        {"orientation prior", [&](Adapter &ad) { poseI(ad); return ad.addOrientationPrior(orientationPrior); },
            [&] {
                // The expected residual is the plain difference of the four coefficients, so it
                // has four rows and depends on the sign of the quaternion, unlike a comparison of
                // rotations.
                return Eigen::VectorXd(orientationPrior.sqrtInformation.cast<double>() * (qI - orientationPrior.mean.coeffs()));
            },
            false, 6},
        {"velocity-bias prior",
            [&](Adapter &ad) { velocityBiases(ad); return ad.addNormalPrior({0, vbI.data()}); },
            [] { return Eigen::VectorXd(Eigen::VectorXd::Zero(9)); }, false, 18},
    };
    for (const Wiring &c : cases) {
        auto adapter = Adapter::create(parameters);
        const Adapter::ResidualBlockId id = c.build(*adapter);
        const Eigen::VectorXd r = c.residuals();
        const double squared = r.squaredNorm();
        // The tolerance is relative for large residuals and absolute below 1. The velocity-bias
        // prior needs the absolute part, as its residual is zero.
        EXPECT_NEAR(adapter->evaluateCost(id), 0.5 * squared, 1e-12 * std::max(1.0, squared)) << c.name;
        const double loss = c.huber && squared > a * a ? 2 * a * std::sqrt(squared) - a * a : squared;
        if (c.huber) {
            // Requires the robust kinds to lie in the linear part of the loss. A residual inside
            // the scale would give the same cost with or without the loss, and a missing loss
            // would go unnoticed.
            EXPECT_GT(squared, a * a) << c.name;
        }
        Eigen::MatrixXd J;
        Eigen::VectorXd residuals;
        EXPECT_NEAR(adapter->computeInformation(&J, &residuals, nullptr, nullptr), 0.5 * loss,
            1e-12 * std::max(1.0, loss))
            << c.name;
        EXPECT_EQ(J.cols(), c.columns) << c.name;
        EXPECT_EQ(J.rows(), r.size()) << c.name;
    }
}

// Whether the camera blocks are constant or variable, a reprojection
// residual linearises the same way in the key frame's and the point's
// directions; a camera block held only by its position or only by its
// orientation still gets the columns of the other.
TEST(ProblemAdapter, reprojectionOnConstantCameraKeepsItsLinearisation) {
    std::mt19937 rng(23);
    Eigen::Vector3d p = randomVector(rng, 1), tc = randomVector(rng, 0.1);
    Eigen::Vector4d q = smallRotation(rng, 0.3).coeffs(), qc = smallRotation(rng, 0.05).coeffs();
    const Eigen::Vector3d cameraPoint(0.4, -0.3, 3);
    Eigen::Vector3d X = quaternionAt(q.data()) * (quaternionAt(qc.data()).conjugate() * (cameraPoint - tc)) + p;
    Block::ReprojectionError error;
    // 2.3 pixels off at the weight: inside the loss's quadratic part.
    error.measurement = (cameraPoint.head<2>() / cameraPoint.z() + Eigen::Vector2d(0.005, -0.002)).cast<float>();
    error.weight = Eigen::Matrix2f::Identity() * 460.f;
    error.keyFramePosition = p.data();
    error.keyFrameOrientation = q.data();
    error.point = X.data();
    error.cameraPosition = tc.data();
    error.cameraOrientation = qc.data();

    struct Linearisation {
        double cost;
        Eigen::MatrixXd J;
        Eigen::VectorXd r;
    };
    // Builds a fresh adapter over the same blocks for each combination of flags. Nothing is
    // solved, so the blocks keep their values and the results can be compared with each other.
    auto linearise = [&](bool constantPosition, bool constantOrientation) {
        auto adapter = Adapter::create(odometry::Parameters());
        adapter->addPose({p.data(), q.data(), false, false});
        adapter->addPoseWithIntrinsics({tc.data(), qc.data(), nullptr, 0, constantPosition, constantOrientation, true});
        adapter->addPointBlock({X.data(), false});
        adapter->addReprojectionError(error);
        Linearisation l;
        l.cost = adapter->computeInformation(&l.J, &l.r, nullptr, nullptr);
        return l;
    };
    const Linearisation variable = linearise(false, false);
    ASSERT_EQ(variable.J.cols(), 15);
    // Columns of the variable problem: key-frame position and orientation,
    // camera position and orientation, point.
    Eigen::MatrixXd ownColumns(2, 9);
    // Joins the key-frame columns 0 to 5 with the point's last three and skips the camera's 6 to
    // 11. The result has the layout expected when the camera is constant.
    ownColumns << variable.J.leftCols(6), variable.J.rightCols(3);
    // The comparison below is relative to the size of these columns, so it would mean nothing if
    // they were all close to zero.
    ASSERT_GT(ownColumns.norm(), 1.0);

    const Linearisation constant = linearise(true, true);
    EXPECT_EQ(constant.cost, variable.cost);
    EXPECT_EQ(constant.r, variable.r);
    ASSERT_EQ(constant.J.cols(), 9);
    EXPECT_LE((constant.J - ownColumns).cwiseAbs().maxCoeff(), 1e-12 * ownColumns.cwiseAbs().maxCoeff());

    struct Half {
        bool constantPosition, constantOrientation;
        // Where the half that stays variable begins in the fully variable problem: 6 for the
        // position, 9 for the orientation. In the half-constant problem its three columns start at
        // 6 in both cases, because the held half has none.
        Eigen::Index cameraColumn;
    };
    for (const Half &h : {Half{true, false, 9}, Half{false, true, 6}}) {
        const Linearisation half = linearise(h.constantPosition, h.constantOrientation);
        ASSERT_EQ(half.J.cols(), 12);
        EXPECT_EQ(half.cost, variable.cost);
        EXPECT_LE((half.J.middleCols(6, 3) - variable.J.middleCols(h.cameraColumn, 3)).cwiseAbs().maxCoeff(),
            1e-12 * variable.J.cwiseAbs().maxCoeff())
            << h.constantPosition;
    }
}

TEST(SolverOptions, followTheBlocksAndTheDamping) {
    struct Case {
        bool points, velocityBiases;
        ceres::LinearSolverType expected;
    };
    // Dense Schur is expected only when points are present and velocity biases are not. The other
    // three combinations fall back to the sparse solver.
    for (const Case &c : {Case{true, false, ceres::DENSE_SCHUR}, Case{true, true, ceres::SPARSE_NORMAL_CHOLESKY},
             Case{false, false, ceres::SPARSE_NORMAL_CHOLESKY}, Case{false, true, ceres::SPARSE_NORMAL_CHOLESKY}}) {
        const ceres::Solver::Options options = slam::optimization::solverOptions(7, -1, c.points, c.velocityBiases);
        EXPECT_EQ(options.linear_solver_type, c.expected);
        EXPECT_EQ(options.sparse_linear_algebra_library_type, ceres::EIGEN_SPARSE);
        EXPECT_EQ(options.dense_linear_algebra_library_type, ceres::EIGEN);
        EXPECT_EQ(options.num_threads, 1);
        EXPECT_EQ(options.max_num_iterations, 7);
    }
    const ceres::Solver::Options defaults;
    struct Radius {
        double damping, radius;
    };
    // The initial radius is the reciprocal of the damping: 0.01 gives 100 and 2 gives 0.5. It is
    // capped at 1e16, which covers both 0 and 1e-20. A negative or NaN damping leaves the
    // library's default of 1e4.
    for (const Radius &c : {Radius{0.01, 100}, Radius{0, 1e16}, Radius{-1, 1e4}, Radius{2, 0.5},
             Radius{std::numeric_limits<double>::quiet_NaN(), 1e4}, Radius{1e-20, 1e16}}) {
        const ceres::Solver::Options options = slam::optimization::solverOptions(7, c.damping, true, false);
        EXPECT_EQ(options.initial_trust_region_radius, c.radius) << c.damping;
        // Everything else at the library's defaults.
        EXPECT_EQ(options.minimizer_type, defaults.minimizer_type);
        EXPECT_EQ(options.trust_region_strategy_type, defaults.trust_region_strategy_type);
        EXPECT_EQ(options.function_tolerance, defaults.function_tolerance);
        EXPECT_EQ(options.jacobi_scaling, defaults.jacobi_scaling);
    }
}

TEST(SolveStatus, readsTheSummaryAndRenormalises) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        ceres::TerminationType termination;
        double initialCost, finalCost;
        int expected;
    };
    // Expected results: 0 for a lower cost, 1 for a cost that did not fall, 2 for a failure.
    // Running out of iterations still counts as 0 if the cost fell, while ending by a user
    // callback's success gives 2. The final cost may be at most 1e10, so 2e10 to 1e10 passes and
    // 2e10 to 1.5e10 does not; the starting cost has to be finite but may exceed the limit.
    const Case cases[] = {
        {ceres::CONVERGENCE, 5, 3, 0},
        {ceres::NO_CONVERGENCE, 5, 3, 0},
        {ceres::CONVERGENCE, 3, 3, 1},
        {ceres::CONVERGENCE, 3, 4, 1},
        {ceres::FAILURE, 5, 3, 2},
        {ceres::USER_FAILURE, 5, 3, 2},
        {ceres::USER_SUCCESS, 5, 3, 2},
        {ceres::CONVERGENCE, nan, 3, 2},
        {ceres::CONVERGENCE, 5, nan, 2},
        {ceres::CONVERGENCE, inf, 3, 2},
        {ceres::CONVERGENCE, 5, -inf, 2},
        {ceres::CONVERGENCE, 2e10, 1.5e10, 2},
        {ceres::CONVERGENCE, 2e10, 1e10, 0},
    };
    for (const Case &c : cases) {
        ceres::Solver::Summary summary;
        summary.termination_type = c.termination;
        summary.initial_cost = c.initialCost;
        summary.final_cost = c.finalCost;
        EXPECT_EQ(slam::optimization::solveStatus(summary, {}), c.expected)
            << c.termination << " " << c.initialCost << " " << c.finalCost;
    }

    ceres::Solver::Summary converged;
    converged.termination_type = ceres::CONVERGENCE;
    converged.initial_cost = 2;
    converged.final_cost = 1;
    struct Norm {
        double squaredNorm;
        int expected;
    };
    // The squared norm of an orientation has to lie between 1e-6 and 1e6 for it to be rescaled.
    // The values just outside, 1e-7 and 1.1e6, and NaN turn an otherwise successful solve into
    // status 2.
    for (const Norm &c : {Norm{2.0, 0}, Norm{1e-6, 0}, Norm{1e6, 0}, Norm{1e-7, 2}, Norm{1.1e6, 2}, Norm{nan, 2}}) {
        Eigen::Vector4d first = Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized() * std::sqrt(c.squaredNorm);
        Eigen::Vector4d second(0, 0, 0, 3);
        // Kept because solveStatus rescales the quaternions in place through the pointers it is
        // given.
        const Eigen::Vector4d firstBefore = first;
        EXPECT_EQ(slam::optimization::solveStatus(converged, {first.data(), second.data()}), c.expected)
            << c.squaredNorm;
        if (c.expected == 0) {
            EXPECT_NEAR(first.norm(), 1, 1e-15);
            EXPECT_EQ(second, Eigen::Vector4d(0, 0, 0, 1));
        } else {
            // Stops at the degenerate block: nothing is changed.
            EXPECT_TRUE(first.isApprox(firstBefore) || std::isnan(c.squaredNorm));
            EXPECT_EQ(second, Eigen::Vector4d(0, 0, 0, 3));
        }
    }
}

// A variable position pulled by a prior towards `target`.
struct PriorProblem {
    // The position and orientation are declared before the adapter, so they exist when it is
    // created and are destroyed after it. The adapter keeps pointers to them, so an object of this
    // type has to stay where it was built.
    Eigen::Vector3d position = Eigen::Vector3d(1, 2, 3);
    Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1);
    std::unique_ptr<Adapter> adapter = Adapter::create(odometry::Parameters());

    explicit PriorProblem(const Eigen::Vector3d &target, bool constantOrientation = true) {
        adapter->addPose({position.data(), orientation.data(), false, constantOrientation});
        Adapter::PositionPrior prior;
        prior.mean = target;
        prior.position = position.data();
        adapter->addPositionPrior(prior);
    }
};

TEST(ProblemAdapter, solveStatusOfWholeSolves) {
    // The cost falls from 0.5 * (1 + 4 + 9) = 7 to nearly 0, hence status 0.
    PriorProblem improves(Eigen::Vector3d(0, 0, 0));
    EXPECT_EQ(improves.adapter->solve(10, 0.01), 0);
    EXPECT_LT(improves.position.norm(), 1e-9);

    // The target equals the start, so the cost is already 0 and cannot fall, which gives status 1
    // and not a failure.
    PriorProblem atMinimum(Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(atMinimum.adapter->solve(10, 0.01), 1);

    // A constant orientation of squared norm 2 comes back unit length.
    PriorProblem scaled(Eigen::Vector3d(0, 0, 0));
    // Changed after registration, which works because the adapter reads the block through its
    // pointer. The orientation is constant to the solver, yet it is rescaled after the solve like
    // a variable one.
    scaled.orientation = Eigen::Vector4d(1, 0, 0, 1);
    EXPECT_EQ(scaled.adapter->solve(10, 0.01), 0);
    EXPECT_NEAR(scaled.orientation.norm(), 1, 1e-15);

    // A variable orientation of squared norm 1e-7 stays that small.
    PriorProblem degenerate(Eigen::Vector3d(0, 0, 0), false);
    degenerate.orientation = Eigen::Vector4d(0, 0, 0, std::sqrt(1e-7));
    Block::PosePrior prior;
    prior.keyFramePosition = degenerate.position.data();
    prior.keyFrameOrientation = degenerate.orientation.data();
    prior.orientation = Eigen::Vector4d(0.6, 0, 0, 0.8);
    // The prior gives the variable orientation a residual of its own. Solver updates multiply by
    // unit quaternions and so preserve the tiny norm, and the status check refuses the block
    // before any rescaling.
    degenerate.adapter->addPosePrior(prior);
    EXPECT_EQ(degenerate.adapter->solve(10, 0.01), 2);
    EXPECT_NEAR(degenerate.orientation.squaredNorm(), 1e-7, 1e-12);

    // A final cost above 1e10: a constant block far from a heavy prior.
    PriorProblem heavy(Eigen::Vector3d(0, 0, 0));
    Eigen::Vector3d fixed(1, 0, 0);
    heavy.adapter->addPointBlock({fixed.data(), true});
    Adapter::PositionPrior heavyPrior;
    // The held block contributes 0.5 * (1e6)² = 5e11 to the cost, above the limit of 1e10. The
    // result is status 2 even though the variable position still reaches its target and the total
    // cost falls.
    heavyPrior.sqrtInformation = Eigen::Matrix3f::Identity() * 1e6f;
    heavyPrior.position = fixed.data();
    heavy.adapter->addPositionPrior(heavyPrior);
    EXPECT_EQ(heavy.adapter->solve(10, 0.01), 2);

    // A non-finite value is refused by the solver.
    PriorProblem notFinite(Eigen::Vector3d(0, 0, 0));
    notFinite.position.x() = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(notFinite.adapter->solve(10, 0.01), 2);
}

TEST(ProblemAdapter, dampingSetsTheInitialRadius) {
    for (const auto &[damping, radius] : {std::pair{0.01, 100.0}, std::pair{0.0, 1e16}, std::pair{-1.0, 1e4}}) {
        PriorProblem problem(Eigen::Vector3d(0, 0, 0));
        problem.adapter->solve(10, damping);
        const ceres::Solver::Summary &summary = slam::optimization::lastSolveSummary(*problem.adapter);
        ASSERT_FALSE(summary.iterations.empty());
        // The first iteration record describes the starting point, so its radius is the initial
        // one, before any step has changed it.
        EXPECT_EQ(summary.iterations.front().trust_region_radius, radius) << damping;
    }
}

TEST(ProblemAdapter, linearSolverFollowsTheVariableBlocks) {
    struct Case {
        bool constantPoint;
        // 0 none, 1 constant, 2 variable.
        int velocityBias;
        ceres::LinearSolverType expected;
    };
    // What matters is whether a block varies, not whether it was registered: a constant velocity
    // bias leaves dense Schur in place, and points that are all constant rule it out.
    for (const Case &c : {Case{false, 0, ceres::DENSE_SCHUR}, Case{false, 1, ceres::DENSE_SCHUR},
             Case{false, 2, ceres::SPARSE_NORMAL_CHOLESKY}, Case{true, 0, ceres::SPARSE_NORMAL_CHOLESKY}}) {
        TestProblem problem(11, false, false);
        auto adapter = Adapter::create(odometry::Parameters());
        problem.addTo(*adapter, c.constantPoint);
        std::array<double, 9> velocityBias = {};
        if (c.velocityBias) adapter->addVelocityBiasBlock({velocityBias.data(), c.velocityBias == 1});
        adapter->solve(5, -1);
        EXPECT_EQ(slam::optimization::lastSolveSummary(*adapter).linear_solver_type_used, c.expected)
            << c.constantPoint << " " << c.velocityBias;
    }
}

TEST(ProblemAdapter, switchWeightSettlesInsideItsBounds) {
    // Constant poses two metres from what the link measures: the switch
    // weight goes to the closed-form minimum a² / (a² + |r|²) of
    // ½ s² |r|² + ½ (1 - s)² a².
    for (float a : {0.0f, 5.0f, 50.0f}) {
        Eigen::Vector3d pa(2, 0, 0), pb(0, 0, 0);
        Eigen::Vector4d qa(0, 0, 0, 1), qb(0, 0, 0, 1);
        double s = 1;
        auto adapter = Adapter::create(odometry::Parameters());
        // Both poses are constant, which leaves the switch weight as the sole unknown.
        adapter->addPose({pa.data(), qa.data(), true, true});
        adapter->addPose({pb.data(), qb.data(), true, true});
        Block::RobustPoseGraphConstraint link;
        link.sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity() * 10.f;
        link.switchPriorWeight = a;
        link.positionA = pa.data();
        link.orientationA = qa.data();
        link.positionB = pb.data();
        link.orientationB = qb.data();
        link.switchWeight = &s;
        adapter->addRobustPoseGraphConstraint(link);
        // Zero damping sets the largest trust region, so steps are practically undamped. The cost
        // is quadratic in the switch weight, so its minimum is reached quickly from the upper
        // bound of 1.
        adapter->solve(50, 0);
        // The poses are 2 apart where the link's default measurement expects no offset, and the
        // weight of 10 makes that 20. The expected switch weights are 0 for a = 0, 25 / 425 =
        // 0.059 for a = 5 and 2500 / 2900 = 0.862 for a = 50.
        const double r2 = 20.0 * 20.0;
        EXPECT_GE(s, 0.0);
        EXPECT_LE(s, 1.0);
        EXPECT_NEAR(s, a * a / (a * a + r2), 1e-6) << a;
    }
}

TEST(ProblemAdapter, resetForgetsBlocksResidualsAndFlags) {
    TestProblem problem(13, false, false);
    auto adapter = Adapter::create(odometry::Parameters());
    problem.addTo(*adapter);
    std::array<double, 9> velocityBias = {};
    adapter->addVelocityBiasBlock({velocityBias.data(), false});
    ASSERT_EQ(adapter->solve(20, -1), 0);
    // Remembered as a number because it is compared after the reset, to show that the summary was
    // neither cleared nor replaced.
    const int iterations = static_cast<int>(slam::optimization::lastSolveSummary(*adapter).iterations.size());

    adapter->reset();
    // The summary outlives the problem.
    EXPECT_EQ(static_cast<int>(slam::optimization::lastSolveSummary(*adapter).iterations.size()), iterations);
    Eigen::MatrixXd J;
    Eigen::VectorXd r;
    EXPECT_EQ(adapter->computeInformation(&J, &r, nullptr, nullptr), 0.0);
    EXPECT_EQ(J.size() + r.size(), 0);

    // A new problem of points only: the velocity-bias flag is gone.
    Eigen::Vector3d point(1, 1, 1);
    // Had the variable velocity bias from before the reset still counted, this solve would use the
    // sparse solver. The prior's default mean pulls the point from (1, 1, 1) to the origin, so the
    // cost falls and the status is 0.
    adapter->addPointBlock({point.data(), false});
    Adapter::PositionPrior prior;
    prior.position = point.data();
    adapter->addPositionPrior(prior);
    EXPECT_EQ(adapter->solve(10, -1), 0);
    EXPECT_EQ(slam::optimization::lastSolveSummary(*adapter).linear_solver_type_used, ceres::DENSE_SCHUR);
    adapter->computeInformation(&J, &r, nullptr, nullptr);
    // Three columns and three rows: the blocks and residuals of the earlier, much larger problem
    // contribute nothing.
    EXPECT_EQ(J.cols(), 3);
    EXPECT_EQ(r.size(), 3);
}

using ProblemAdapterDeathTest = testing::Test;

TEST_F(ProblemAdapterDeathTest, unsupportedOperationsAndIntrinsicCounts) {
    // The thread-safe style runs the death test in a freshly started process instead of continuing
    // in a forked copy, which matters when other threads may be running.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto adapter = Adapter::create(odometry::Parameters());
    // The pattern is anchored at both ends, so the message has to be the entire error output of
    // the dying process; an additional log line would fail the test.
    EXPECT_DEATH(adapter->addReservedBlock(), "^Velmora ERROR: x:323\n$");
    EXPECT_DEATH(adapter->reservedListOperation({nullptr, nullptr}), "^Velmora ERROR: x:383\n$");
    Block::ReprojectionErrorWithVariableCamera error;
    // Counts of 3 and 4 are the ones used with success in the tests above. Nothing but the count
    // is set here, so the refusal has to come from the count, before the unset blocks or
    // projection matter.
    error.intrinsicCount = 2;
    EXPECT_DEATH(adapter->addReprojectionErrorWithVariableCamera(error),
        "^Velmora ERROR: unsupported number of intrinsics 2\n$");
}

} // namespace

} // namespace test_problem_adapter
