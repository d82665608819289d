#ifndef VELMORA_CORE_UTIL_MORTON_CODE_HPP
#define VELMORA_CORE_UTIL_MORTON_CODE_HPP

#include <cstdint>

namespace util {

// The 21 low bits of v moved to every third bit (bit j to bit 3j): three
// spread cell indices shifted by 0, 1 and 2 and or-ed give the Morton code,
// which orders cells so that every octree node's cells are contiguous.
inline std::uint64_t spreadBits(std::uint64_t v) {
    v &= 0x1fffff;
    v = (v | v << 32) & 0x1f00000000ffffULL;
    v = (v | v << 16) & 0x1f0000ff0000ffULL;
    v = (v | v << 8) & 0x100f00f00f00f00fULL;
    v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
    v = (v | v << 2) & 0x1249249249249249ULL;
    return v;
}

// The Morton code of a lattice point: the low 21 bits of x, y and z
// interleaved, x in the lowest bit.
inline std::uint64_t mortonCode(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return spreadBits(x) | spreadBits(y) << 1 | spreadBits(z) << 2;
}

} // namespace util

#endif
