#ifndef VELMORA_SLAM_PIPELINE_ICP_ODOMETRY_CHECK_HPP
#define VELMORA_SLAM_PIPELINE_ICP_ODOMETRY_CHECK_HPP

// Whether an ICP alignment to the previous key frame may take the place of
// the odometry's link. The pipeline gives the link ICP's relative pose and
// keeps the odometry's uncertainty, which is sound only while ICP knows the
// motion at least as well as the odometry does. ICP's own checks (overlap,
// conditioning) and its covariance say nothing of that: on stereo depth it
// claims about a millimetre and misses by one to two centimetres, mostly
// sideways (a yaw error of a tenth of a degree times the distance to the
// scene), ten times the odometry's error.
//
// Under that premise the difference between the two translations has at
// most twice the odometry's covariance, so one alignment agrees when the
// difference passes the 95 % chi-square test on that covariance, and at most
// 5 % of the alignments disagree. One alignment cannot tell an accurate ICP
// from one that happened to land near the odometry; the run's record can.
// Once more alignments have disagreed than a 5 % rate explains (a binomial
// tail below 1 %), the premise is refuted and no alignment is used, however
// well it agrees: an alignment that lands inside the odometry's bounds while
// ICP's error is ten times larger replaces a good link by a worse one. The
// record keeps counting, so a run whose early alignments failed (a start
// without structure) is trusted again once its alignments agree as they
// should.
//
// Translations are compared in map coordinates, where the odometry's
// position uncertainty is given.

#include "slam/map/map_records.hpp"

#include <cstddef>

namespace slam {

class IcpOdometryCheck {
public:
    // Records the alignment (`refined`: the new key frame in the coordinates
    // of `previous`) against the odometry link from `previous` to it, and
    // returns whether it is used. An odometry link without a usable position
    // uncertainty claims nothing to compare with: such an alignment is used
    // while ICP is trusted and does not enter the record.
    bool accept(const util::SE3 &refined, const KeyFrame &previous, const KeyFrameLink &link);

    // Chi-square statistic of the translation difference on twice the
    // odometry's position covariance; negative when that covariance is not
    // positive definite.
    static double disagreement(const util::SE3 &refined, const KeyFrame &previous, const KeyFrameLink &link);
    // Probability that `alignments` alignments of an ICP as accurate as the
    // odometry give at least `disagreements` disagreeing ones.
    static double disagreementTail(std::size_t alignments, std::size_t disagreements);
    // Whether that many disagreements leave the premise standing.
    static bool trusted(std::size_t alignments, std::size_t disagreements);

    std::size_t alignments() const { return alignmentCount; }
    std::size_t disagreements() const { return disagreementCount; }

private:
    std::size_t alignmentCount = 0;
    std::size_t disagreementCount = 0;
};

} // namespace slam

#endif
