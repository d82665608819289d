#include "core/util/bucket_grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace test_bucket_grid {

namespace {

using util::BucketGrid;
using Items = std::vector<std::uint64_t>;

// Column and row counts, read back through add(): the last column of the top
// row and the first column of the last row.
struct Counts {
    int columns, rows;
};
Counts countsOf(int width, int height, float fraction) {
    BucketGrid grid;
    grid.reset(width, height, fraction);
    const int columns = grid.add(float(width) - 0.5f, 0.0f, 0) + 1;
    const int rows = grid.add(0.0f, float(height) - 0.5f, 0) / columns + 1;
    EXPECT_EQ(grid.cellCount(), std::size_t(columns) * std::size_t(rows));
    return {columns, rows};
}

TEST(BucketGrid, CellCountsFromImageSizeAndFraction) {
    struct Case {
        int width, height;
        float fraction;
        int columns, rows;
    };
    const Case cases[] = {
        {640, 480, 0.1f, 14, 11},
        {1280, 720, 0.1f, 18, 11},
        {752, 480, 0.05f, 20, 20},  // counts stop at 20
        {640, 480, 0.001f, 20, 20},
        {640, 480, 1.0f, 2, 2},
        {480, 640, 0.25f, 5, 6},
        {100, 100, 2.0f, 1, 1},
    };
    for (const Case &c : cases) {
        const Counts n = countsOf(c.width, c.height, c.fraction);
        EXPECT_EQ(n.columns, c.columns) << c.width << "x" << c.height << " " << c.fraction;
        EXPECT_EQ(n.rows, c.rows) << c.width << "x" << c.height << " " << c.fraction;
    }
}

TEST(BucketGrid, CornerTableCoversEveryGridCorner) {
    // 640 x 480 at 0.1: 14 x 11 cells, 15 x 12 = 180 corners. Put each cell's
    // index in the cell and query every corner: the last corner row and column
    // must exist and see only the cells that touch them.
    BucketGrid grid;
    grid.reset(640, 480, 0.1f);
    ASSERT_EQ(grid.cellCount(), 154u);
    const float cw = 640.0f / 14, ch = 480.0f / 11;
    for (int r = 0; r < 11; ++r) {
        for (int c = 0; c < 14; ++c) ASSERT_EQ(grid.add((c + 0.5f) * cw, (r + 0.5f) * ch, r * 14 + c), r * 14 + c);
    }
    grid.compact();
    Items items;
    int corners = 0;
    for (int i = 0; i <= 11; ++i) {
        for (int j = 0; j <= 14; ++j) {
            grid.getNearby(j * cw, i * ch, items);
            Items expected;
            for (int dc : {-1, 0}) {
                for (int dr : {-1, 0}) {
                    const int r = i + dr, c = j + dc;
                    if (r >= 0 && r < 11 && c >= 0 && c < 14) expected.push_back(std::uint64_t(r * 14 + c));
                }
            }
            EXPECT_EQ(items, expected) << "corner " << i << "," << j;
            ++corners;
        }
    }
    EXPECT_EQ(corners, 180);
}

TEST(BucketGrid, QueryOrderAndCornerRounding) {
    BucketGrid grid;
    grid.reset(400, 400, 0.25f);  // 5 x 5 cells of 80 pixels
    // Two items per cell of the block around corner (1, 1), added out of order.
    grid.add(100, 100, 41);  // cell (1, 1): below-right
    grid.add(10, 10, 1);     // cell (0, 0): above-left
    grid.add(100, 10, 31);   // cell (0, 1): above-right
    grid.add(10, 100, 21);   // cell (1, 0): below-left
    grid.add(11, 11, 2);
    grid.add(101, 101, 42);
    grid.add(300, 300, 99);  // far away
    grid.compact();
    EXPECT_EQ(grid.itemCount(), 7u);

    Items items;
    grid.getNearby(80, 80, items);
    EXPECT_EQ(items, (Items{1, 2, 21, 31, 41, 42}));

    // The exact middle of cell (0, 0) rounds to the corner below-right of it.
    grid.getNearby(40, 40, items);
    EXPECT_EQ(items, (Items{1, 2, 21, 31, 41, 42}));
    // Just before the middle rounds to corner (0, 0): only cell 0 exists there.
    grid.getNearby(39.9f, 39.9f, items);
    EXPECT_EQ(items, (Items{1, 2}));
    grid.getNearby(0, 0, items);
    EXPECT_EQ(items, (Items{1, 2}));
}

TEST(BucketGrid, OutsidePositionsClampToBorderCells) {
    BucketGrid grid;
    grid.reset(640, 480, 0.1f);  // 14 x 11
    struct Case {
        float x, y;
        int cell;
    };
    const Case cases[] = {
        {640.0f, 0.0f, 13},          // past the right edge: still row 0, not row 1's first cell
        {1000.0f, 100.0f, 2 * 14 + 13},
        {-5.0f, 100.0f, 2 * 14},
        {100.0f, -1.0f, 2},
        {100.0f, 480.0f, 10 * 14 + 2},  // past the bottom: last row, no out-of-range
        {1e30f, 1e30f, 153},
        {-1e30f, -1e30f, 0},
        {NAN, NAN, 0},
        {639.9999f, 479.9999f, 153},
    };
    std::uint64_t item = 0;
    for (const Case &c : cases) EXPECT_EQ(grid.add(c.x, c.y, item++), c.cell) << c.x << "," << c.y;
    grid.compact();
    Items items;
    grid.getNearby(5000.0f, 5000.0f, items);  // clamped to the bottom-right corner
    EXPECT_EQ(items, (Items{5, 8}));
    grid.getNearby(-5000.0f, -5000.0f, items);
    EXPECT_EQ(items, (Items{6, 7}));
}

TEST(BucketGrid, QueriesSeeOnlyCompactedItems) {
    BucketGrid grid;
    grid.reset(200, 100, 0.5f);
    grid.add(10, 10, 1);
    grid.compact();
    grid.add(12, 12, 2);  // not yet compacted
    Items items;
    grid.getNearby(10, 10, items);
    EXPECT_EQ(items, (Items{1}));
    EXPECT_EQ(grid.itemCount(), 1u);
    grid.compact();
    grid.getNearby(10, 10, items);
    EXPECT_EQ(items, (Items{1, 2}));

    // A reset with the same geometry empties the cells; one with another
    // geometry too, and a query before the next compact sees nothing.
    grid.reset(200, 100, 0.5f);
    grid.compact();
    grid.getNearby(10, 10, items);
    EXPECT_TRUE(items.empty());
    grid.add(10, 10, 3);
    grid.compact();
    grid.reset(640, 480, 0.05f);
    grid.getNearby(10, 10, items);
    EXPECT_TRUE(items.empty());
    grid.add(10, 10, 4);
    grid.compact();
    grid.getNearby(10, 10, items);
    EXPECT_EQ(items, (Items{4}));
}

TEST(BucketGrid, DegenerateGeometryStaysUsable) {
    for (float fraction : {0.0f, -1.0f, NAN}) {
        BucketGrid grid;
        grid.reset(640, 480, fraction);
        EXPECT_GE(grid.cellCount(), 1u);
        EXPECT_LE(grid.cellCount(), 400u);
        grid.add(10, 10, 1);
        grid.compact();
        Items items;
        grid.getNearby(10, 10, items);
        EXPECT_EQ(items, (Items{1})) << fraction;
    }
    BucketGrid empty;
    empty.reset(0, 0, 0.1f);
    EXPECT_GE(empty.cellCount(), 1u);
    EXPECT_GE(empty.add(0, 0, 1), 0);
}

TEST(BucketGrid, AddBeforeResetThrows) {
    BucketGrid grid;
    EXPECT_THROW(grid.add(1, 1, 1), std::out_of_range);
    Items items{5};
    grid.getNearby(1, 1, items);
    EXPECT_TRUE(items.empty());
}

// Random points against a brute-force search: every item within half a cell
// of the query (each direction) is returned, nothing further than one cell is,
// and the result is exactly the items whose cells touch the nearest corner.
// A query reads the cells getNearbyCells names, in that order; each cell
// holds the items add() put there, in insertion order.
TEST(BucketGrid, NearbyCellsAndTheirItems) {
    using Cells = std::array<std::int32_t, 4>;
    BucketGrid grid;
    EXPECT_EQ(grid.getNearbyCells(10, 10), (Cells{-1, -1, -1, -1}));
    grid.reset(400, 400, 0.25f);  // 5 x 5 cells of 80 pixels
    std::mt19937 rng(7);
    std::vector<Items> added(grid.cellCount());
    for (std::uint64_t item = 0; item < 300; ++item) {
        const float x = float(rng() % 4000) / 10.0f, y = float(rng() % 4000) / 10.0f;
        added.at(std::size_t(grid.add(x, y, item))).push_back(item);
    }
    grid.compact();
    for (std::size_t cell = 0; cell < grid.cellCount(); ++cell) {
        const auto [begin, end] = grid.getCellItems(cell);
        EXPECT_EQ(Items(begin, end), added[cell]) << "cell " << cell;
    }
    EXPECT_THROW(grid.getCellItems(grid.cellCount()), std::out_of_range);

    // Above-left, below-left, above-right, below-right of the nearest corner.
    EXPECT_EQ(grid.getNearbyCells(80, 80), (Cells{0, 5, 1, 6}));
    EXPECT_EQ(grid.getNearbyCells(0, 0), (Cells{-1, -1, -1, 0}));
    EXPECT_EQ(grid.getNearbyCells(399, 10), (Cells{-1, 4, -1, -1}));
    Items items;
    for (int q = 0; q < 100; ++q) {
        const float x = float(rng() % 4400) / 10.0f - 20.0f, y = float(rng() % 4400) / 10.0f - 20.0f;
        Items expected;
        for (const std::int32_t cell : grid.getNearbyCells(x, y)) {
            if (cell >= 0) expected.insert(expected.end(), added[std::size_t(cell)].begin(), added[std::size_t(cell)].end());
        }
        grid.getNearby(x, y, items);
        EXPECT_EQ(items, expected) << x << ", " << y;
    }
}

TEST(BucketGrid, MatchesBruteForceOnRandomPoints) {
    struct Geometry {
        int width, height;
        float fraction;
    };
    const Geometry geometries[] = {{640, 480, 0.1f}, {1280, 720, 0.1f}, {752, 480, 0.03f}, {320, 240, 0.5f}};
    std::mt19937 rng(12345);
    BucketGrid grid;  // reused across geometries, as its owners do
    for (const Geometry &g : geometries) {
        grid.reset(g.width, g.height, g.fraction);
        const Counts n = countsOf(g.width, g.height, g.fraction);
        const double cw = double(g.width) / n.columns, ch = double(g.height) / n.rows;
        std::uniform_real_distribution<float> ux(0.0f, float(g.width)), uy(0.0f, float(g.height));
        std::vector<float> xs(2000), ys(2000);
        for (std::size_t i = 0; i < xs.size(); ++i) {
            xs[i] = ux(rng);
            ys[i] = uy(rng);
            grid.add(xs[i], ys[i], i);
        }
        grid.compact();
        ASSERT_EQ(grid.itemCount(), xs.size());
        Items items;
        for (int q = 0; q < 300; ++q) {
            const float qx = ux(rng), qy = uy(rng);
            grid.getNearby(qx, qy, items);
            Items sorted = items;
            std::sort(sorted.begin(), sorted.end());
            ASSERT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << "duplicates";

            const int cornerRow = int(std::floor(qy / ch + 0.5)), cornerColumn = int(std::floor(qx / cw + 0.5));
            Items expected;
            for (std::size_t i = 0; i < xs.size(); ++i) {
                const int row = int(ys[i] / ch), column = int(xs[i] / cw);
                const bool inBlock = (row == cornerRow - 1 || row == cornerRow)
                    && (column == cornerColumn - 1 || column == cornerColumn);
                // The block reaches at least half a cell and at most 1.5 cells
                // from the query in each direction (margins for float cell edges).
                const double dx = std::abs(double(xs[i]) - qx), dy = std::abs(double(ys[i]) - qy);
                const bool near = dx < 0.5 * cw - 1e-3 && dy < 0.5 * ch - 1e-3;
                const bool far = dx > 1.5 * cw + 1e-3 || dy > 1.5 * ch + 1e-3;
                const bool found = std::binary_search(sorted.begin(), sorted.end(), i);
                if (near) {
                    EXPECT_TRUE(found) << "item " << i << " near the query is missing";
                }
                if (far) {
                    EXPECT_FALSE(found) << "item " << i << " far from the query is returned";
                }
                if (inBlock) expected.push_back(i);
            }
            EXPECT_EQ(sorted, expected);
        }
    }
}

} // namespace

} // namespace test_bucket_grid
