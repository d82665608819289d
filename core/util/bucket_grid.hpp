#ifndef VELMORA_CORE_UTIL_BUCKET_GRID_HPP
#define VELMORA_CORE_UTIL_BUCKET_GRID_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace util {

// A coarse grid (at most 20 x 20 cells) over an image that lists the items
// (feature or map-point indices) near a position without scanning them all.
// Reused frame after frame: reset, add every item, compact, then query.
//
// A query returns the items of the 2 x 2 cells around the grid corner nearest
// to the position, so every item within half a cell of it (in each
// direction) is among them. Positions outside the image are clamped to the
// border cells.
class BucketGrid {
public:
    // Cells are about `fraction` x min(width, height) pixels square; the image
    // is then divided evenly, so actual cells are width / columns by
    // height / rows. Empties every cell (storage kept) and the compacted list.
    void reset(int width, int height, float fraction);

    // Appends the item to the cell of (x, y), in pixels; returns the cell index
    // (row x columns + column).
    int add(float x, float y, std::uint64_t item);

    // Freezes the added items into the flat list read by getNearby. Items
    // added later are not seen by queries until the next compact.
    void compact();

    // Empties `items` and fills it with the items of the four cells around the
    // grid corner nearest to (x, y): above-left, below-left, above-right,
    // below-right, each in insertion order.
    void getNearby(float x, float y, std::vector<std::uint64_t> &items) const;

    // The cells getNearby reads for (x, y), in its order; -1 where the block
    // of four leaves the grid (all -1 before the first reset).
    std::array<std::int32_t, 4> getNearbyCells(float x, float y) const;

    // The items of one cell frozen by the last compact, in insertion order,
    // as [first, second); valid until the next reset or compact.
    std::pair<const std::uint64_t *, const std::uint64_t *> getCellItems(std::size_t cell) const;

    std::size_t cellCount() const { return cells.size(); }
    // Items frozen by the last compact.
    std::size_t itemCount() const { return flat.size(); }

private:
    int cellIndex(float x, float y) const;
    int cornerIndex(float x, float y) const;

    // Per cell, where its items start in `flat`.
    std::vector<std::uint64_t> cellStarts;
    std::vector<std::uint64_t> flat;
    int width = 0;
    int height = 0;
    int columns = 0;
    int rows = 0;
    // Per grid corner ((rows + 1) x (columns + 1), row-major): the cells
    // above-left, below-left, above-right and below-right of it, -1 outside.
    std::vector<std::array<std::int32_t, 4>> cornerCells;
    std::vector<std::vector<std::uint64_t>> cells;
};

} // namespace util

#endif
