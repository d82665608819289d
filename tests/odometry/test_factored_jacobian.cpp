// The factored Jacobian's own bookkeeping: stacking rows with their groups,
// cutting a stack to its first rows, and writing H out.
#include "odometry/filter/factored_jacobian.hpp"

#include <gtest/gtest.h>

#include <random>

namespace test_factored_jacobian {

namespace {

using odometry::FactoredJacobian;

// rows x width of random A; one group over rows [first, first + count) with
// random B and D, or none for count 0.
FactoredJacobian randomJacobian(int rows, int width, int first, int count, std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    FactoredJacobian J;
    J.reset(rows, width);
    for (int j = 0; j < width; ++j) {
        for (int i = 0; i < rows; ++i) J.direct(i, j) = normal(rng);
    }
    if (count == 0) return J;
    const int g = J.addGroup(first, count);
    for (int i = first; i < first + count; ++i) {
        for (int j = 0; j < 3; ++j) J.pointRows(i, j) = normal(rng);
    }
    for (int j = 0; j < width; ++j) {
        for (int i = 0; i < 3; ++i) J.pointDerivatives(3 * g + i, j) = normal(rng);
    }
    return J;
}

// H = A + B D over the group's rows, by plain products.
Eigen::MatrixXd writtenOut(const FactoredJacobian &J) {
    Eigen::MatrixXd H = J.direct;
    for (std::size_t g = 0; g < J.groups.size(); ++g) {
        const auto &group = J.groups[g];
        const Eigen::MatrixXd B = J.pointRows.middleRows(group.firstRow, group.rows);
        const Eigen::MatrixXd D = J.pointDerivatives.middleRows(3 * Eigen::Index(g), 3);
        H.middleRows(group.firstRow, group.rows) += B * D;
    }
    return H;
}

TEST(FactoredJacobianTest, StackedRowsKeepTheirGroups) {
    std::mt19937 rng(3);
    // A track with a point term over all rows, one over part of its rows and
    // one without.
    const FactoredJacobian parts[] = {
        randomJacobian(6, 9, 0, 6, rng), randomJacobian(4, 9, 2, 2, rng), randomJacobian(2, 9, 0, 0, rng)};
    FactoredJacobian stack;
    stack.reset(16, 9);
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(16, 9);
    int row = 0;
    for (const FactoredJacobian &part : parts) {
        stack.copyRows(part, row);
        expected.middleRows(row, part.rows()) = writtenOut(part);
        row += int(part.rows());
    }
    ASSERT_EQ(stack.groups.size(), 2u);
    EXPECT_EQ(stack.groups[1].firstRow, 8);
    Eigen::MatrixXd H;
    stack.toDense(H);
    EXPECT_LT((H - expected).norm(), 1e-12 * expected.norm());

    // The first rows: groups within them stay, the others go.
    for (int rows : {12, 10, 9, 6, 0}) {
        SCOPED_TRACE(rows);
        FactoredJacobian top;
        stack.copyTopRows(rows, top);
        EXPECT_EQ(top.rows(), rows);
        EXPECT_EQ(top.groups.size(), rows >= 10 ? 2u : rows >= 6 ? 1u : 0u);
        // Rows of a group cut off at the edge lose their point term.
        Eigen::MatrixXd cut = expected.topRows(rows);
        if (rows == 9) cut.row(8) = stack.direct.row(8);
        top.toDense(H);
        EXPECT_LT((H - cut).norm(), 1e-12 * (1.0 + cut.norm()));
    }
}

TEST(FactoredJacobianDeathTest, GroupsMustFitAndNotOverlap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FactoredJacobian J;
    J.reset(6, 4);
    J.addGroup(2, 2);
    EXPECT_DEATH(J.addGroup(5, 2), "^Velmora ERROR: x:[0-9]+\n$");
    EXPECT_DEATH(J.addGroup(3, 2), "^Velmora ERROR: x:[0-9]+\n$");
    FactoredJacobian wide;
    wide.reset(2, 5);
    EXPECT_DEATH(J.copyRows(wide, 0), "^Velmora ERROR: x:[0-9]+\n$");
}

} // namespace

} // namespace test_factored_jacobian
