/*
 * Exercises a pool that hands out shared_ptr objects and takes them back once the last user drops
 * them. next() goes round the objects in creation order from where it last stopped, skips the ones
 * in use, and creates five more when none is free. Items numbered by a counting factory make that
 * order and the growth visible, while the death tests check the capacity limit and bad factories.
 * Further tests cover the release function, objects that outlive their pool, and reuse across
 * threads.
 */
#include "core/util/allocator.hpp"
#include "core/util/thread_pool.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <memory>
#include <string>
#include <vector>

namespace test_allocator {

namespace {

using util::Allocator;

// Objects carry the index at which their pool created them, so hand-out
// order is visible from outside.
struct Item {
    int index = -1;
    int value = 0;
};

struct CountingFactory {
    std::shared_ptr<int> created = std::make_shared<int>(0);
    Allocator<Item>::Factory make() const {
        // The lambda holds the shared counter and not `this`, so a pool may be built from a
        // temporary CountingFactory, as the death tests do.
        auto counter = created;
        return [counter] {
            auto item = std::make_unique<Item>();
            item->index = (*counter)++;
            return item;
        };
    }
};

std::vector<int> indices(const std::vector<std::shared_ptr<Item>> &items) {
    std::vector<int> out;
    for (const auto &item : items) out.push_back(item->index);
    return out;
}

TEST(Allocator, FirstRequestCreatesFiveAndHandsOutInRotationFromIndexOne) {
    CountingFactory factory;
    Allocator<Item> pool(factory.make(), "frames");
    EXPECT_EQ(*factory.created, 0);

    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.next());
    EXPECT_EQ(*factory.created, 5);
    EXPECT_EQ(indices(held), (std::vector<int>{1, 2, 3, 4, 0}));

    // All five in use: one growth step, and the search goes on after index 0.
    held.push_back(pool.next());
    EXPECT_EQ(*factory.created, 10);
    // From index 0 the search passes the held 1 to 4 and stops at 5, the first of the new objects.
    EXPECT_EQ(held.back()->index, 5);
}

TEST(Allocator, SearchSkipsHeldObjectsAndReturnsDroppedOnesInTurn) {
    CountingFactory factory;
    Allocator<Item> pool(factory.make(), "frames");
    std::shared_ptr<Item> held = pool.next();
    ASSERT_EQ(held->index, 1);
    // This result is dropped at the end of the statement, so index 2 is free again, but the search
    // has moved past it.
    EXPECT_EQ(pool.next()->index, 2);
    held.reset();
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) order.push_back(pool.next()->index);
    // Index 1 was released before these requests and still comes last: the search goes on from 2
    // and reaches 3, 4 and 0 first.
    EXPECT_EQ(order, (std::vector<int>{3, 4, 0, 1}));
    EXPECT_EQ(*factory.created, 5);
}

TEST(Allocator, InitialFillThenGrowsByFive) {
    CountingFactory factory;
    Allocator<Item> pool(factory.make(), "frames", 7);
    EXPECT_EQ(*factory.created, 7);
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 7; ++i) held.push_back(pool.next());
    EXPECT_EQ(*factory.created, 7);
    EXPECT_EQ(indices(held), (std::vector<int>{1, 2, 3, 4, 5, 6, 0}));
    held.push_back(pool.next());
    // 7 + 5 = 12: growth adds a fixed five and does not repeat the initial count.
    EXPECT_EQ(*factory.created, 12);
    EXPECT_EQ(held.back()->index, 7);
}

TEST(Allocator, ObjectsKeepTheStateTheirLastUserLeft) {
    Allocator<std::vector<int>> pool("point lists");
    auto first = pool.next();
    EXPECT_TRUE(first->empty()); // value-initialised
    first->assign({4, 5, 6});
    const std::vector<int> *address = first.get();
    first.reset();
    std::shared_ptr<std::vector<int>> again;
    // The first request took index 1 of five, so the next five visit 2, 3, 4, 0 and then 1 again.
    for (int i = 0; i < 5; ++i) again = pool.next();
    ASSERT_EQ(again.get(), address);
    EXPECT_EQ(*again, (std::vector<int>{4, 5, 6}));
}

TEST(Allocator, HeldObjectOutlivesItsPool) {
    auto pool = std::make_unique<Allocator<std::vector<int>>>("point lists");
    auto held = pool->next();
    held->assign(1000, 7);
    pool.reset();
    EXPECT_EQ(held->size(), 1000u);
    // The pool's own reference went with the pool, leaving the test as sole owner.
    EXPECT_EQ(held.use_count(), 1);
}

TEST(Allocator, CapacityZeroMeansUnbounded) {
    CountingFactory factory;
    Allocator<Item> pool(factory.make(), "unbounded", 0, 0);
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 503; ++i) held.push_back(pool.next());
    // 503 objects in steps of five take 101 steps, 505 objects, well past the limit of 100 that
    // the death tests meet.
    EXPECT_EQ(*factory.created, 505);
}

TEST(Allocator, KeptObjectsGrowThePoolPastItsCapacityWithOneWarning) {
    CountingFactory factory;
    Allocator<Item> pool(factory.make(), "image frame buffer", 0, 20);
    pool.setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
    std::vector<std::shared_ptr<Item>> held;
    const std::string warnings = velmora_test::captureOutput([&] {
        for (int i = 0; i < 60; ++i) held.push_back(pool.next());
    }).err;
    // Going from 20 to 60 objects takes eight growth steps past the capacity, yet the warning may
    // appear only once.
    EXPECT_EQ(warnings, "Velmora WARN: Allocator `image frame buffer` grows past its max capacity 20: objects "
                        "handed out are being kept.\n");
    EXPECT_EQ(*factory.created, 60);
    // Dropped objects are handed out again, also beyond the capacity.
    held.resize(10);
    for (int i = 0; i < 50; ++i) held.push_back(pool.next());
    EXPECT_EQ(*factory.created, 60);
}

TEST(Allocator, ReleaseRunsWhenTheLastUserDropsAnObjectBeforeItIsFreeAgain) {
    CountingFactory factory;
    Allocator<Item> pool(factory.make(), "meshes");
    auto released = std::make_shared<std::vector<int>>();
    pool.setRelease([released](Item &item) {
        released->push_back(item.index);
        item.value = 0;
    });
    std::shared_ptr<Item> first = pool.next();
    first->value = 7;
    std::shared_ptr<Item> copy = first;
    std::weak_ptr<Item> watcher = first;
    first.reset();
    EXPECT_TRUE(released->empty());
    // Still held through the copy: the search passes it by.
    std::vector<std::shared_ptr<Item>> others;
    for (int i = 0; i < 4; ++i) others.push_back(pool.next());
    EXPECT_EQ(indices(others), (std::vector<int>{2, 3, 4, 0}));
    EXPECT_TRUE(released->empty());
    copy.reset();
    // A weak reference left over keeps neither the object nor the pool's
    // hold on it.
    EXPECT_EQ(*released, (std::vector<int>{1}));
    // The other four are still held, so index 1 is the only free object; had the drop not returned
    // it, the pool would have grown to ten.
    const std::shared_ptr<Item> again = pool.next();
    EXPECT_EQ(again->index, 1);
    EXPECT_EQ(again->value, 0);
    EXPECT_EQ(*factory.created, 5);
    // The object behind index 1 is in use again, but the weak pointer belongs to the earlier
    // hand-out, whose ownership count ended at zero.
    EXPECT_TRUE(watcher.expired());
}

TEST(Allocator, ReleaseStillRunsForAnObjectThatOutlivesItsPool) {
    auto count = std::make_shared<int>(0);
    auto pool = std::make_unique<Allocator<std::vector<int>>>("point lists");
    pool->setRelease([count](std::vector<int> &list) {
        ++*count;
        list.clear();
    });
    auto held = pool->next();
    held->assign(1000, 7);
    pool.reset();
    // Destroying the pool must not run the release function on an object still in use: the list
    // keeps its contents until held is dropped.
    EXPECT_EQ(held->size(), 1000u);
    held.reset();
    EXPECT_EQ(*count, 1);
}

struct CapacityCase {
    size_t initialCount;
    size_t holdable; // objects that may be held at once before the next request is fatal
};

class AllocatorCapacityDeathTest : public testing::TestWithParam<CapacityCase> {};

TEST_P(AllocatorCapacityDeathTest, FatalWhenGrowingPastMaximum) {
    const CapacityCase c = GetParam();
    auto holdAll = [&c](Allocator<Item> &pool, std::vector<std::shared_ptr<Item>> &held) {
        for (size_t i = 0; i < c.holdable; ++i) held.push_back(pool.next());
    };
    {
        // EXPECT_DEATH passes wherever its statement dies, so this run first shows that `holdable`
        // requests succeed and the fatal one is the next.
        Allocator<Item> pool(CountingFactory().make(), "FrameSet", c.initialCount);
        std::vector<std::shared_ptr<Item>> held;
        holdAll(pool, held);
        EXPECT_EQ(held.size(), c.holdable);
    }
    EXPECT_DEATH(
        {
            Allocator<Item> pool(CountingFactory().make(), "FrameSet", c.initialCount);
            std::vector<std::shared_ptr<Item>> held;
            holdAll(pool, held);
            pool.next();
        },
        "^Velmora ERROR: Allocator `FrameSet` reached max capacity: 100\\.\n$");
}

// The limit is 100 and growth adds five: from 0 the pool reaches exactly 100, from 7 it stops at
// 97 because 102 would exceed the limit. An initial count of 150 is accepted as it is, but cannot
// grow.
INSTANTIATE_TEST_SUITE_P(Pools, AllocatorCapacityDeathTest,
    testing::Values(CapacityCase{0, 100}, CapacityCase{7, 97}, CapacityCase{150, 150}));

TEST(AllocatorDeathTest, EmptyFactoryStopsWithoutMessage) {
    EXPECT_DEATH(Allocator<Item>(Allocator<Item>::Factory(), "frames"), "^$");
}

TEST(AllocatorDeathTest, FactoryReturningNothingIsFatal) {
    // The factory first runs inside next(), as there is no initial fill, and its null result ends
    // the process.
    EXPECT_DEATH(
        {
            Allocator<Item> pool([] { return std::unique_ptr<Item>(); }, "frames");
            pool.next();
        },
        "^Velmora ERROR: x:[0-9]+\n$");
}

// Users on other threads drop what the owner's thread handed out; the owner
// rewrites reused objects at once. Sound only if handing out synchronises
// with the last user's drop.
class AllocatorStress : public testing::TestWithParam<bool> {};

TEST_P(AllocatorStress, ObjectsDroppedOnOtherThreadsAreReusedSafely) {
    Allocator<Item> pool("frames");
    // The release function writes on the dropping thread: the owner must see
    // that too before it writes again.
    if (GetParam()) pool.setRelease([](Item &item) { item.value = -2; });
    auto users = util::Processor::create(3);
    std::vector<util::Future> futures;
    for (int i = 0; i < 3000; ++i) {
        std::shared_ptr<Item> item = pool.next();
        item->value = i;
        futures.push_back(users->enqueue([item, i] {
            // A second hand-out of an object still queued could overwrite value before its first
            // user compares it.
            if (item->value != i) throw std::logic_error("object handed out twice");
            item->value = -1;
        }));
        // Keep some pressure on the pool without letting it reach its limit.
        if (futures.size() >= 40) {
            for (auto &future : futures) future.wait();
            futures.clear();
        }
    }
    for (auto &future : futures) future.wait();
}

INSTANTIATE_TEST_SUITE_P(Release, AllocatorStress, testing::Bool());

} // namespace

} // namespace test_allocator
