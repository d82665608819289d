#ifndef VELMORA_ODOMETRY_FILTER_FACTORED_JACOBIAN_HPP
#define VELMORA_ODOMETRY_FILTER_FACTORED_JACOBIAN_HPP

// A measurement Jacobian kept as a row-sparse part plus low-rank terms,
//
//   H = A + sum_g E_g B_g D_g,
//
// the shape a visual track's Jacobian has: each observation's prediction
// depends directly on its own camera pose (and on the time shift or an extra
// state vector), which A holds, a few columns per row; and through the
// track's world point X on every pose the point was triangulated from, which
// is dh/dX (B_g, rows x 3) times dX/dstate (D_g, 3 x width). Group g covers
// the rows [firstRow, firstRow + rows) (E_g places them there); tracks
// stacked into one measurement are one group each, rows of no group have no
// low-rank term. Written out, H is dense over every pose the track touches;
// kept factored, the filter's products with the covariance cost a few columns
// per row and three per group.

#include <Eigen/Core>

#include <vector>

namespace odometry {

struct FactoredJacobian {
    struct Group {
        Eigen::Index firstRow = 0;
        Eigen::Index rows = 0;
    };

    // A: m x width.
    Eigen::MatrixXd direct;
    // The B_g in their groups' rows: m x 3 (rows of no group are not read).
    Eigen::MatrixXd pointRows;
    // The D_g, group g in rows 3 g .. 3 g + 2: at least 3 G x width (rows
    // beyond 3 G are spare storage, not read).
    Eigen::MatrixXd pointDerivatives;
    std::vector<Group> groups;

    Eigen::Index rows() const { return direct.rows(); }
    Eigen::Index cols() const { return direct.cols(); }

    // m x width of zeros without groups. Storage is kept when the shape
    // stays.
    void reset(Eigen::Index m, Eigen::Index width);
    // A group over rows [firstRow, firstRow + rows) with zero D rows (its B
    // rows are left as they are); returns its index. The rows must lie
    // within the shape and outside the other groups (fatal otherwise).
    int addGroup(Eigen::Index firstRow, Eigen::Index rows);
    // Copies the rows of other (of the same width) into rows from firstRow
    // on, with its groups moved along. The rows must fit (fatal otherwise).
    void copyRows(const FactoredJacobian &other, Eigen::Index firstRow);
    // The first m rows and the groups within them, into out.
    void copyTopRows(Eigen::Index m, FactoredJacobian &out) const;
    // H written out: A plus every group's B_g D_g.
    void toDense(Eigen::MatrixXd &H) const;
};

} // namespace odometry

#endif
