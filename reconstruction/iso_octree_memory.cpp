#include "reconstruction/iso_octree_memory.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace isoOctree {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;

// Regions come in sizes of 2^k and 3 2^(k - 1) times 2 MiB, so that lists
// that grow to a slightly different length from one extraction to the next
// still find the region of the last one. The part beyond the request is
// never touched and costs address space only.
std::size_t roundUp(std::size_t bytes) {
    const std::size_t pages = (bytes + kHugePageBytes - 1) / kHugePageBytes;
    if (pages <= 2) return (pages == 0 ? 1 : pages) * kHugePageBytes;
    const std::size_t power = std::size_t{1} << (63 - __builtin_clzll(static_cast<unsigned long long>(pages)));
    if (pages == power) return pages * kHugePageBytes;
    return (pages <= power + power / 2 ? power + power / 2 : 2 * power) * kHugePageBytes;
}

// The regions kept for reuse, oldest first. A fixed list, so that releasing
// never allocates: regions are at least 2 MiB, which bounds their number.
struct RetainedRegions {
    struct Region {
        void *start = nullptr;
        std::size_t size = 0;
    };
    std::mutex mutex;
    std::array<Region, kRetainedRegionBytes / kHugePageBytes> regions{};
    std::size_t count = 0;
    std::size_t bytes = 0;

    // The newest kept region of exactly `size` bytes, taken out of the list;
    // none when there is no such region.
    void *take(std::size_t size) {
        for (std::size_t n = count; n-- > 0;) {
            if (regions[n].size != size) continue;
            void *start = regions[n].start;
            for (std::size_t m = n + 1; m < count; ++m) regions[m - 1] = regions[m];
            --count;
            bytes -= size;
            return start;
        }
        return nullptr;
    }
};

RetainedRegions &retained() {
    static RetainedRegions list;
    return list;
}

} // namespace

void *mapLargeRegion(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
    const std::size_t size = roundUp(bytes);
    {
        RetainedRegions &list = retained();
        const std::lock_guard<std::mutex> lock(list.mutex);
        if (void *kept = list.take(size)) return kept;
    }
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
    if (!region) return;
    const std::size_t size = roundUp(bytes);
    // Free for the kernel to take back under memory pressure; where it
    // cannot be marked so, it goes back now.
    if (size > kRetainedRegionBytes || madvise(region, size, MADV_FREE) != 0) {
        munmap(region, size);
        return;
    }
    RetainedRegions &list = retained();
    const std::lock_guard<std::mutex> lock(list.mutex);
    while (list.count > 0 && list.bytes + size > kRetainedRegionBytes) {
        munmap(list.regions[0].start, list.regions[0].size);
        list.bytes -= list.regions[0].size;
        for (std::size_t m = 1; m < list.count; ++m) list.regions[m - 1] = list.regions[m];
        --list.count;
    }
    list.regions[list.count++] = {region, size};
    list.bytes += size;
}

void releaseRetainedRegions() {
    RetainedRegions &list = retained();
    const std::lock_guard<std::mutex> lock(list.mutex);
    for (std::size_t n = 0; n < list.count; ++n) munmap(list.regions[n].start, list.regions[n].size);
    list.count = 0;
    list.bytes = 0;
}

std::size_t retainedRegionBytes() {
    RetainedRegions &list = retained();
    const std::lock_guard<std::mutex> lock(list.mutex);
    return list.bytes;
}

} // namespace isoOctree
