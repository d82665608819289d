// A task's exception handled after the waiter let go of its future: the worker
// may then free the exception, ordered only by libstdc++'s uninstrumented
// reference count. Run often enough to hit that order nearly every time, so
// that scripts/tsan-suppressions.txt is shown to cover it (this fails under
// ThreadSanitizer without that file).

#include "core/util/thread_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

namespace {

// A message too long for the short-string buffer, so freeing it is a heap
// access ThreadSanitizer tracks, also for an exception type of our own whose
// destructor it instruments.
const std::string kMessage(64, 'x');

struct OwnError : std::exception {
    explicit OwnError(std::string text) : text(std::move(text)) {}
    const char *what() const noexcept override { return text.c_str(); }
    std::string text;
};

template <typename Error> void throwAndHandleOften(util::Processor &pool, const Error &error) {
    size_t seen = 0;
    for (int i = 0; i < 2000; ++i) {
        try {
            // The temporary future is gone before the handler runs.
            pool.enqueue([&error] { throw error; }).wait();
        } catch (const std::exception &caught) {
            seen += std::string(caught.what()).size();
        }
    }
    EXPECT_EQ(seen, 2000 * std::string(error.what()).size());
}

TEST(ThreadSanitizerSetting, TaskExceptionsHandledAfterTheirFutureIsGone) {
    auto pool = util::Processor::create(1);
    throwAndHandleOften(*pool, std::runtime_error(kMessage));
    throwAndHandleOften(*pool, OwnError(kMessage));
    throwAndHandleOften(*pool, std::future_error(std::future_errc::no_state));
}

} // namespace
