#ifndef VELMORA_RECONSTRUCTION_ISO_OCTREE_MEMORY_HPP
#define VELMORA_RECONSTRUCTION_ISO_OCTREE_MEMORY_HPP

// Memory for the octree's large structures (node blocks, the corner-value
// table, the root map). An extraction at depth 10 fills several hundred
// megabytes that live for one call; with 4 KiB pages the first touch of each
// page (a fault, and in virtual machines an exit to the host) costs more than
// the work done on it. Allocations of at least kLargeRegionBytes are
// therefore mapped directly, aligned to 2 MiB and marked for transparent huge
// pages, so that a megabyte costs one fault instead of 256; smaller ones go
// to the ordinary heap. Where the system has no huge pages the advice is
// ignored and the mapping behaves like any other.
//
// Released large regions are kept for the next extraction, up to
// kRetainedRegionBytes in all, rather than returned to the system: the
// kernel clears every fresh page before handing it out, which at depth 10
// took about as long as the extraction's own work. A kept region is marked
// free for the kernel to take back when memory runs short (it then comes back
// cleared on its next use), and is otherwise reused as it is, without a fault.

#include <cstddef>
#include <memory>
#include <new>

namespace isoOctree {

constexpr std::size_t kLargeRegionBytes = std::size_t{1} << 21;

// Released regions kept for reuse, at most this many bytes in all; beyond
// it the oldest go back to the system.
constexpr std::size_t kRetainedRegionBytes = std::size_t{768} << 20;

// A mapping of at least `bytes`, aligned to 2 MiB, with unspecified contents
// (a kept region of the same size class, or a fresh one). Throws
// std::bad_alloc when the system refuses it.
void *mapLargeRegion(std::size_t bytes);
// Releases a region of mapLargeRegion(bytes): kept for reuse (see above), or
// unmapped.
void unmapLargeRegion(void *region, std::size_t bytes);
// Returns every kept region to the system.
void releaseRetainedRegions();
// Bytes of the regions kept for reuse.
std::size_t retainedRegionBytes();

// Storage for the pools of one tree: large regions from kLargeRegionBytes
// up, the ordinary heap below. Not initialised.
void *allocateChunk(std::size_t bytes);
void releaseChunk(void *chunk, std::size_t bytes);

// Chunk size for the pools of a tree of the given depth: a surface at depth
// d passes on the order of 4^d leaves, so small trees get small chunks (and
// touch no 2 MiB page for a handful of nodes) and deep ones large chunks.
std::size_t chunkBytesForDepth(int maxDepth);

// Asks for huge pages on the whole 2 MiB blocks inside [data, data + bytes),
// memory obtained elsewhere (the output lists, which must use the standard
// allocator). Advice only: contents and ownership stay as they are. Does
// nothing for less than kLargeRegionBytes.
void adviseLargePages(const void *data, std::size_t bytes);

// Lists and tables of the allocator below take regions from this size up:
// below a quarter of a huge page, the ordinary heap; above, the heap would
// map fresh pages for each of them anyway (as for the steps of a table that
// grows), while a kept region comes back without faults. Only the part in
// use is touched.
constexpr std::size_t kRegionAllocationBytes = std::size_t{1} << 19;

// Standard allocator interface over mapLargeRegion for requests of at least
// kRegionAllocationBytes.
template <class T>
class LargeRegionAllocator {
public:
    using value_type = T;

    LargeRegionAllocator() = default;
    template <class U>
    LargeRegionAllocator(const LargeRegionAllocator<U> &) {}

    T *allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kRegionAllocationBytes) return std::allocator<T>().allocate(n);
        return static_cast<T *>(mapLargeRegion(bytes));
    }

    void deallocate(T *p, std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kRegionAllocationBytes) {
            std::allocator<T>().deallocate(p, n);
        } else {
            unmapLargeRegion(p, bytes);
        }
    }

    template <class U>
    bool operator==(const LargeRegionAllocator<U> &) const {
        return true;
    }
    template <class U>
    bool operator!=(const LargeRegionAllocator<U> &) const {
        return false;
    }
};

} // namespace isoOctree

#endif
