#include "core/util/bucket_grid.hpp"

#include "core/util/logging.hpp"

#include <algorithm>

namespace util {
namespace {

constexpr int MAX_CELLS_PER_SIDE = 20;

// trunc(size / cellSize) + 1, limited to [1, 20]. Compared in float before
// the cast so that a zero or negative cell size (inf, NaN, negative quotients)
// still gives a usable count.
int cellsAlong(int size, float cellSize) {
    const float q = float(size) / cellSize;
    if (!(q >= 0.0f)) return 1;
    if (q >= float(MAX_CELLS_PER_SIDE - 1)) return MAX_CELLS_PER_SIDE;
    return int(q) + 1;
}

// Converts a float grid coordinate to an index in [0, last]. NaN goes to 0.
int clampIndex(float v, int last) {
    if (!(v >= 0.0f)) return 0;
    if (v >= float(last)) return last;
    return int(v);
}

} // namespace

void BucketGrid::reset(int newWidth, int newHeight, float fraction) {
    const float cellSize = float(std::min(newWidth, newHeight)) * fraction;
    const int newColumns = cellsAlong(newWidth, cellSize);
    const int newRows = cellsAlong(newHeight, cellSize);

    const std::size_t count = std::size_t(newColumns) * std::size_t(newRows);
    cells.resize(count);
    for (auto &cell : cells) cell.clear();
    // The frozen items belong to the old cells; without this a query before
    // the next compact would read ranges of another geometry.
    flat.clear();
    cellStarts.assign(count, 0);

    if (newWidth == width && newHeight == height && newColumns == columns && newRows == rows) return;
    width = newWidth;
    height = newHeight;
    columns = newColumns;
    rows = newRows;
    cornerCells.clear();
    auto cellAt = [this](int row, int column) -> std::int32_t {
        if (row < 0 || row >= rows || column < 0 || column >= columns) return -1;
        return row * columns + column;
    };
    for (int i = 0; i <= rows; ++i) {
        for (int j = 0; j <= columns; ++j) {
            cornerCells.push_back({cellAt(i - 1, j - 1), cellAt(i, j - 1), cellAt(i - 1, j), cellAt(i, j)});
        }
    }
}

int BucketGrid::cellIndex(float x, float y) const {
    // Outside the image a position would otherwise land in a cell of the
    // next row (or past the last cell); it belongs to the border cell.
    const int row = clampIndex(y / float(height) * float(rows), rows - 1);
    const int column = clampIndex(x / float(width) * float(columns), columns - 1);
    return row * columns + column;
}

int BucketGrid::cornerIndex(float x, float y) const {
    // Nearest corner: halves round up.
    const int row = clampIndex(y / float(height) * float(rows) + 0.5f, rows);
    const int column = clampIndex(x / float(width) * float(columns) + 0.5f, columns);
    return row * (columns + 1) + column;
}

int BucketGrid::add(float x, float y, std::uint64_t item) {
    // A grid that was never reset has no cells.
    if (cells.empty()) throwInvalidSubscript();
    const int cell = cellIndex(x, y);
    cells[std::size_t(cell)].push_back(item);
    return cell;
}

void BucketGrid::compact() {
    flat.clear();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        cellStarts[i] = flat.size();
        flat.insert(flat.end(), cells[i].begin(), cells[i].end());
    }
}

void BucketGrid::getNearby(float x, float y, std::vector<std::uint64_t> &items) const {
    items.clear();
    for (const std::int32_t cell : getNearbyCells(x, y)) {
        if (cell < 0) continue;
        const auto [begin, end] = getCellItems(std::size_t(cell));
        items.insert(items.end(), begin, end);
    }
}

std::array<std::int32_t, 4> BucketGrid::getNearbyCells(float x, float y) const {
    if (cornerCells.empty()) return {-1, -1, -1, -1};
    return cornerCells[std::size_t(cornerIndex(x, y))];
}

std::pair<const std::uint64_t *, const std::uint64_t *> BucketGrid::getCellItems(std::size_t cell) const {
    const std::size_t begin = cellStarts.at(cell);
    const std::size_t end = cell + 1 < cellStarts.size() ? cellStarts[cell + 1] : flat.size();
    return {flat.data() + begin, flat.data() + end};
}

} // namespace util
