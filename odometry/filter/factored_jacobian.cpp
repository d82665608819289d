/*
 * Builds, stacks, trims and expands a Jacobian held as direct rows plus one low-rank product per
 * group. reset fixes the shape and drops the groups; addGroup then claims rows and hands out the
 * next three derivative rows, and copyRows relies on it to stack one Jacobian into another. The
 * length of the group list, not the height of the derivative matrix, says which derivative rows
 * count, so storage can outlive the groups.
 */
#include "odometry/filter/factored_jacobian.hpp"

#include "core/util/logging.hpp"

namespace odometry {

namespace {

void resizeZero(Eigen::MatrixXd &m, Eigen::Index rows, Eigen::Index cols) {
    if (m.rows() != rows || m.cols() != cols) m.resize(rows, cols);
    m.setZero();
}

} // namespace

void FactoredJacobian::reset(Eigen::Index m, Eigen::Index width) {
    resizeZero(direct, m, width);
    resizeZero(pointRows, m, 3);
    // Derivative rows are taken as groups are added; storage of the same
    // width is kept.
    if (pointDerivatives.cols() != width) pointDerivatives.resize(0, width);
    groups.clear();
}

int FactoredJacobian::addGroup(Eigen::Index firstRow, Eigen::Index rowCount) {
    VELMORA_ASSERT(firstRow >= 0 && rowCount >= 0 && firstRow + rowCount <= rows());
    for (const Group &g : groups) {
        // Two row ranges are disjoint when one ends no later than the other starts: rows 0..3 and
        // 4..5 pass because 0 + 4 <= 4.
        VELMORA_ASSERT(firstRow + rowCount <= g.firstRow || g.firstRow + g.rows <= firstRow);
    }
    const Eigen::Index g = Eigen::Index(groups.size());
    // The conservative resize keeps the derivatives of earlier groups; a third group needs 9 rows.
    if (pointDerivatives.rows() < 3 * (g + 1)) pointDerivatives.conservativeResize(3 * (g + 1), cols());
    // Rows kept from before a reset may still hold old values.
    pointDerivatives.middleRows<3>(3 * g).setZero();
    groups.push_back({firstRow, rowCount});
    return int(g);
}

void FactoredJacobian::copyRows(const FactoredJacobian &other, Eigen::Index firstRow) {
    VELMORA_ASSERT(other.cols() == cols() && firstRow >= 0 && firstRow + other.rows() <= rows());
    direct.middleRows(firstRow, other.rows()) = other.direct;
    pointRows.middleRows(firstRow, other.rows()) = other.pointRows;
    for (std::size_t g = 0; g < other.groups.size(); ++g) {
        const Group &from = other.groups[g];
        const int to = addGroup(firstRow + from.firstRow, from.rows);
        // Groups may already exist here, so the new index can differ from g.
        pointDerivatives.middleRows<3>(3 * Eigen::Index(to)) =
            other.pointDerivatives.middleRows<3>(3 * Eigen::Index(g));
    }
}

void FactoredJacobian::copyTopRows(Eigen::Index m, FactoredJacobian &out) const {
    VELMORA_ASSERT(m >= 0 && m <= rows());
    out.direct = direct.topRows(m);
    out.pointRows = pointRows.topRows(m);
    out.groups.clear();
    for (const Group &g : groups) {
        // A group that crosses row m is left out whole, not shortened: with m = 5, one over rows
        // 4..6 goes.
        if (g.firstRow + g.rows <= m) out.groups.push_back(g);
    }
    if (out.pointDerivatives.rows() < 3 * Eigen::Index(out.groups.size()) || out.pointDerivatives.cols() != cols()) {
        out.pointDerivatives.resize(3 * Eigen::Index(out.groups.size()), cols());
    }
    Eigen::Index next = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // The same test as above, so next numbers the kept groups just as out.groups does.
        if (groups[g].firstRow + groups[g].rows > m) continue;
        out.pointDerivatives.middleRows<3>(3 * next) = pointDerivatives.middleRows<3>(3 * Eigen::Index(g));
        ++next;
    }
}

void FactoredJacobian::toDense(Eigen::MatrixXd &H) const {
    H = direct;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const Group &group = groups[g];
        H.middleRows(group.firstRow, group.rows).noalias() +=
            pointRows.middleRows(group.firstRow, group.rows) * pointDerivatives.middleRows<3>(3 * Eigen::Index(g));
    }
}

} // namespace odometry
