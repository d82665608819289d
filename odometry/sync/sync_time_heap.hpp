#ifndef VELMORA_ODOMETRY_SYNC_SYNC_TIME_HEAP_HPP
#define VELMORA_ODOMETRY_SYNC_SYNC_TIME_HEAP_HPP

// A min-heap of timed records for the synchronisation queues, whose inputs
// may arrive out of order. Records with equal times leave in arrival order,
// so the result never depends on how the heap happened to be laid out (the
// same input gives the same output with and without the processing thread).
// No lock: used under its owner's lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace odometry {

template <class T>
class TimeHeap {
public:
    void push(double time, T value) {
        entries.push_back(Entry{time, nextOrder++, std::move(value)});
        std::push_heap(entries.begin(), entries.end(), later);
    }

    // The earliest record; the heap must not be empty.
    const T &top() const { return entries.front().value; }
    double topTime() const { return entries.front().time; }

    // The record that would be on top after a pop; needs two records.
    const T &second() const { return entries[secondIndex()].value; }
    double secondTime() const { return entries[secondIndex()].time; }

    // Removes and returns the earliest record; the heap must not be empty.
    T pop() {
        std::pop_heap(entries.begin(), entries.end(), later);
        T value = std::move(entries.back().value);
        entries.pop_back();
        return value;
    }

    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    void clear() { entries.clear(); }

private:
    struct Entry {
        double time;
        std::uint64_t order;
        T value;
    };

    // "a comes after b": makes the standard max-heap algorithms keep the
    // earliest (then the first arrived) record on top.
    // The smaller child of the root.
    std::size_t secondIndex() const {
        if (entries.size() == 2 || later(entries[2], entries[1])) return 1;
        return 2;
    }

    static bool later(const Entry &a, const Entry &b) {
        if (a.time != b.time) return a.time > b.time;
        return a.order > b.order;
    }

    std::vector<Entry> entries;
    std::uint64_t nextOrder = 0;
};

} // namespace odometry

#endif
