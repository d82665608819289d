#ifndef VELMORA_SLAM_REGISTRATION_TRANSFORMATION_CHECKERS_HPP
#define VELMORA_SLAM_REGISTRATION_TRANSFORMATION_CHECKERS_HPP

// Decide after every iteration of an alignment whether to go on. A checker
// that ends the iterations normally returns false; one that finds the
// estimate has left its bounds throws ConvergenceError.

#include <Eigen/Core>

#include <memory>
#include <stdexcept>
#include <string>

namespace slam {
namespace registration {

// The alignment did not converge (estimate out of bounds, nothing left to
// match). Not an error of the data: the alignment simply fails.
class ConvergenceError : public std::runtime_error {
public:
    explicit ConvergenceError(const std::string &what) : std::runtime_error(what) {}
};

class TransformationChecker {
public:
    virtual ~TransformationChecker();
    // Called before the first iteration.
    virtual void init() {}
    // `total` is the estimate so far (reading into reference), `step` the
    // change of the iteration just made. True: iterate again.
    virtual bool check(const Eigen::Matrix4f &total, const Eigen::Matrix4f &step) = 0;
};

// Ends the iterations after maxIterationCount of them.
std::unique_ptr<TransformationChecker> createCounterTransformationChecker(int maxIterationCount);

// Ends the iterations once one step turns by less than minDiffRotErr
// (radians) and moves by less than minDiffTransErr (metres).
std::unique_ptr<TransformationChecker> createDifferentialTransformationChecker(
    float minDiffRotErr, float minDiffTransErr);

// Throws ConvergenceError once the estimate turns by more than
// maxRotationNorm (radians) or moves by more than maxTranslationNorm
// (metres) from the start.
std::unique_ptr<TransformationChecker> createBoundTransformationChecker(float maxRotationNorm, float maxTranslationNorm);

// The rotation angle of a transform's rotation block, radians in [0, pi].
float rotationAngle(const Eigen::Matrix4f &transform);

} // namespace registration
} // namespace slam

#endif
