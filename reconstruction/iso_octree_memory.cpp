#include "reconstruction/iso_octree_memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace isoOctree {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;

std::size_t roundUp(std::size_t bytes) {
    return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

} // namespace

void *mapLargeRegion(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
    const std::size_t size = roundUp(bytes);
    // Mapped with room to slide to a 2 MiB boundary; the slack on both sides
    // is returned at once.
    const std::size_t mapped = size + kHugePageBytes;
    void *raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~static_cast<std::uintptr_t>(kHugePageBytes - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t end = start + mapped;
    if (end > aligned + size) munmap(reinterpret_cast<void *>(aligned + size), end - (aligned + size));
    void *region = reinterpret_cast<void *>(aligned);
    // Advice only: without transparent huge pages the region stays usable.
    madvise(region, size, MADV_HUGEPAGE);
    return region;
}

void adviseLargePages(const void *data, std::size_t bytes) {
    if (!data || bytes < kLargeRegionBytes) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kHugePageBytes - 1) & ~static_cast<std::uintptr_t>(kHugePageBytes - 1);
    const std::uintptr_t last = (start + bytes) & ~static_cast<std::uintptr_t>(kHugePageBytes - 1);
    if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

void *allocateChunk(std::size_t bytes) {
    if (bytes >= kLargeRegionBytes) return mapLargeRegion(bytes);
    return ::operator new(bytes);
}

void releaseChunk(void *chunk, std::size_t bytes) {
    if (bytes >= kLargeRegionBytes) {
        unmapLargeRegion(chunk, bytes);
    } else {
        ::operator delete(chunk);
    }
}

std::size_t chunkBytesForDepth(int maxDepth) {
    constexpr std::size_t kSmallest = std::size_t{1} << 16;
    constexpr std::size_t kLargest = std::size_t{1} << 22;
    if (maxDepth >= 8) return kLargest;
    const std::size_t bytes = std::size_t{64} << (2 * (maxDepth < 0 ? 0 : maxDepth));
    return bytes < kSmallest ? kSmallest : bytes;
}

void unmapLargeRegion(void *region, std::size_t bytes) {
    if (region) munmap(region, roundUp(bytes));
}

} // namespace isoOctree
