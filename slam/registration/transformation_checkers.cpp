/*
 * Decides after each step whether an alignment goes on. A checker returns true to continue and
 * false to stop, or throws when the estimate is unacceptable. The counter keeps state between
 * calls and needs init before each run, while the other two judge the matrices they are handed.
 */
#include "slam/registration/transformation_checkers.hpp"

#include <algorithm>
#include <cmath>

namespace slam {
namespace registration {

TransformationChecker::~TransformationChecker() = default;

// The trace of a rotation is 1 + 2 cos(angle): a quarter turn about z has trace 1, so the cosine
// is 0 and the result pi/2. The angle is unsigned, from 0 to pi.
float rotationAngle(const Eigen::Matrix4f &transform) {
    // From the trace, clamped against rounding just outside [-1, 1].
    const double cosine = (static_cast<double>(transform.topLeftCorner<3, 3>().trace()) - 1.0) / 2.0;
    return static_cast<float>(std::acos(std::clamp(cosine, -1.0, 1.0)));
}

namespace {

class CounterChecker : public TransformationChecker {
public:
    explicit CounterChecker(int maxIterationCount) : maxIterationCount(maxIterationCount) {}
    void init() override { iterations = 0; }
    // The increment comes before the comparison, so a limit of 3 gives true, true, false and
    // allows three steps. A limit of 1 or less still lets the first step happen.
    bool check(const Eigen::Matrix4f &, const Eigen::Matrix4f &) override { return ++iterations < maxIterationCount; }

private:
    int maxIterationCount;
    int iterations = 0;
};

class DifferentialChecker : public TransformationChecker {
public:
    DifferentialChecker(float minDiffRotErr, float minDiffTransErr)
        : minDiffRotErr(minDiffRotErr), minDiffTransErr(minDiffTransErr) {}
    bool check(const Eigen::Matrix4f &, const Eigen::Matrix4f &step) override {
        // Rotation and translation must both be under their limits in the same step. The
        // comparisons are strict, so a limit of 0 is never met, and a NaN step does not count as
        // settled.
        const bool settled =
            rotationAngle(step) < minDiffRotErr && step.topRightCorner<3, 1>().norm() < minDiffTransErr;
        return !settled;
    }

private:
    float minDiffRotErr;
    float minDiffTransErr;
};

class BoundChecker : public TransformationChecker {
public:
    BoundChecker(float maxRotationNorm, float maxTranslationNorm)
        : maxRotationNorm(maxRotationNorm), maxTranslationNorm(maxTranslationNorm) {}
    // Judges the accumulated estimate rather than the last step. It never returns false, so ending
    // a good alignment is left to another checker in the list.
    bool check(const Eigen::Matrix4f &total, const Eigen::Matrix4f &) override {
        // Written so that a NaN estimate is out of bounds too.
        const float angle = rotationAngle(total);
        const float distance = total.topRightCorner<3, 1>().norm();
        if (!(angle <= maxRotationNorm) || !(distance <= maxTranslationNorm)) {
            throw ConvergenceError("BoundTransformationChecker: the estimate left its bounds");
        }
        return true;
    }

private:
    float maxRotationNorm;
    float maxTranslationNorm;
};

} // namespace

std::unique_ptr<TransformationChecker> createCounterTransformationChecker(int maxIterationCount) {
    return std::make_unique<CounterChecker>(maxIterationCount);
}

std::unique_ptr<TransformationChecker> createDifferentialTransformationChecker(
    float minDiffRotErr, float minDiffTransErr) {
    return std::make_unique<DifferentialChecker>(minDiffRotErr, minDiffTransErr);
}

std::unique_ptr<TransformationChecker> createBoundTransformationChecker(float maxRotationNorm, float maxTranslationNorm) {
    return std::make_unique<BoundChecker>(maxRotationNorm, maxTranslationNorm);
}

} // namespace registration
} // namespace slam
