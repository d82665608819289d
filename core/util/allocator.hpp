#ifndef VELMORA_CORE_UTIL_ALLOCATOR_HPP
#define VELMORA_CORE_UTIL_ALLOCATOR_HPP

// A named pool of reusable objects of one type.
//
// `next` hands out a shared reference to an object nobody else holds (the
// pool's own reference is its only one) and creates `kGrowthStep` new objects
// when all are in use. Objects are not reset between users: whoever takes one
// initialises what it needs, and buffers inside it keep their memory.
//
// The pool takes no lock: `next` and `grow` must be called by one thread at a
// time. Users on other threads may drop their references at any moment; the
// reference count is atomic, and copying the pool's reference when handing an
// object out is an acquire on that count, so the next user sees everything
// the previous one wrote.
//
// A pool with a release function (`setRelease`) hands out references of
// their own, whose last drop runs the function on the object before the
// object counts as free: for objects that must not keep what their last user
// left in them while they wait in the pool (a mesh's texture pages of a
// hundred megabytes).

#include "core/util/logging.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace util {

// What a pool does when it grows past its maximum capacity.
enum class PoolOverCapacity {
    // End the process: the engine's own users hold more objects than it ever
    // needs, a leak.
    FATAL,
    // Warn once, then grow without limit: for pools whose objects a caller
    // may keep through what the engine hands out (a kept output's frame
    // visualisation holds its tracker images).
    WARN_ONCE,
};

template <class T>
class Allocator {
public:
    using Factory = std::function<std::unique_ptr<T>()>;
    // Must not throw: it runs when a reference is destroyed.
    using Release = std::function<void(T &)>;

    static constexpr size_t kGrowthStep = 5;
    static constexpr size_t kDefaultMaxCapacity = 100;

    // Fills the pool with `initialCount` objects; that first fill may exceed
    // the maximum capacity. A maximum capacity of 0 means no limit (the
    // engine's pools all use the default).
    Allocator(Factory factory, const std::string &name, size_t initialCount = 0,
        size_t maxCapacity = kDefaultMaxCapacity)
        : factory(std::move(factory)), name(name), maxCapacity(maxCapacity) {
        if (!this->factory) std::abort();
        objects.reserve(initialCount);
        for (size_t i = 0; i < initialCount; ++i) objects.emplace_back(create());
    }

    // Objects are value-initialised T.
    explicit Allocator(const std::string &name)
        : Allocator([] { return std::make_unique<T>(); }, name, 0) {}

    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;

    // Searches in rotation, starting after the object handed out last.
    std::shared_ptr<T> next() {
        if (objects.empty()) grow();
        for (size_t i = 0; i < objects.size(); ++i) {
            position = (position + 1) % objects.size();
            if (objects[position].use_count() == 1) return handOut(objects[position]);
        }
        grow();
        // The objects just created are free, so this search succeeds.
        return next();
    }

    void grow() {
        for (size_t i = 0; i < kGrowthStep; ++i) objects.emplace_back(create());
        if (maxCapacity == 0 || objects.size() <= maxCapacity) return;
        if (overCapacity == PoolOverCapacity::FATAL) {
            fatal("Allocator `%s` reached max capacity: %zu.", name.c_str(), maxCapacity);
        }
        if (!warnedOverCapacity) {
            warnedOverCapacity = true;
            logWarn("Allocator `%s` grows past its max capacity %zu: objects handed out are being kept.",
                name.c_str(), maxCapacity);
        }
    }

    void setOverCapacity(PoolOverCapacity policy) { overCapacity = policy; }

    // Runs on the thread that drops the last reference to a handed-out
    // object, which may be any user's, and may outlive the pool. Set it
    // before the first `next`.
    void setRelease(Release function) { release = std::move(function); }

private:
    std::shared_ptr<T> handOut(const std::shared_ptr<T> &object) const {
        if (!release) return object;
        // The users share a count of their own; its deleter holds the pool's
        // second reference, which it drops only once the function has run,
        // so the pool sees the object in use until then. Dropped in the call
        // itself: the deleter object lives on while weak references do.
        return std::shared_ptr<T>(object.get(), [held = object, function = release](T *item) mutable {
            function(*item);
            held.reset();
        });
    }

    // An empty object would never count as free and could not be handed out.
    std::shared_ptr<T> create() {
        std::unique_ptr<T> object = factory();
        VELMORA_ASSERT(object != nullptr);
        return std::shared_ptr<T>(std::move(object));
    }

    Factory factory;
    Release release;
    std::vector<std::shared_ptr<T>> objects;
    size_t position = 0;
    std::string name;
    size_t maxCapacity;
    PoolOverCapacity overCapacity = PoolOverCapacity::FATAL;
    bool warnedOverCapacity = false;
};

} // namespace util

#endif
