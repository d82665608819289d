#ifndef VELMORA_ODOMETRY_ABSOLUTE_INPUT_COUNTS_HPP
#define VELMORA_ODOMETRY_ABSOLUTE_INPUT_COUNTS_HPP

// What became of the absolute inputs (external poses, GNSS fixes, VPS
// samples) a back end has been given so far, per kind: applied to the
// filter, refused by the innovation test (the input disagreed with the
// estimate beyond what both uncertainties allow), and how often a run of
// refused inputs made the back end align afresh to the input's frame.
// Inputs that were merely stored (before an alignment, or with the filter
// updates switched off) count in none of them.

namespace odometry {

struct AbsoluteInputCount {
    int accepted = 0;
    int rejected = 0;
    int realigned = 0;
};

struct AbsoluteInputCounts {
    AbsoluteInputCount externalPose;
    AbsoluteInputCount gnss;
    AbsoluteInputCount vps;
};

} // namespace odometry

#endif
