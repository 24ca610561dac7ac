// How a pool thread waits for the next request on the connection it kept:
// the last thread out of the shared set must wait where another
// connection's request reaches it at once, never in the bounded read.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "os/unique_fd.h"
#include "runtime/thread_pool.h"

namespace hwsched::runtime::testing {
namespace {

using Take = ThreadPool::Take;

// What the pool's threads touch. Pool threads live as long as the process,
// so it is never freed.
struct Recorder {
    os::UniqueFd served_end;
    os::UniqueFd caller_end;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Take> takes;
    int frames = 0;
    ThreadPool* pool = nullptr;

    // A frame is one byte; serving reads what has come, without waiting.
    ThreadPool::Served serve(Take take) {
        uint8_t byte = 0;
        const bool read = ::recv(served_end.get(), &byte, 1, MSG_DONTWAIT) == 1;
        std::lock_guard<std::mutex> lock(mutex);
        takes.push_back(take);
        if (read) ++frames;
        changed.notify_all();
        return {served_end.get(), read, false};
    }

    bool awaitFrames(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return frames >= count; });
    }
};

TEST(ThreadPoolWait, AnOnlyThreadNeverWaitsForItsKeptConnectionInTheBoundedRead) {
    auto* recorder = new Recorder();
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    recorder->served_end.reset(ends[0]);
    recorder->caller_end.reset(ends[1]);
    recorder->pool = new ThreadPool([recorder](void*, Take take) { return recorder->serve(take); },
                                    [recorder](void* connection) {
                                        (void)recorder->pool->arm(recorder->served_end.get(),
                                                                  connection, false);
                                    });
    ASSERT_TRUE(recorder->pool->setMaxThreads(1));
    recorder->pool->start();
    ASSERT_TRUE(recorder->pool->arm(recorder->served_end.get(), recorder, true));

    constexpr int kCalls = 4;
    for (int i = 1; i <= kCalls; ++i) {
        const uint8_t byte = 1;
        ASSERT_EQ(::write(recorder->caller_end.get(), &byte, 1), 1);
        ASSERT_TRUE(recorder->awaitFrames(i)) << "request " << i << " was not served";
    }
    std::lock_guard<std::mutex> lock(recorder->mutex);
    ASSERT_FALSE(recorder->takes.empty());
    EXPECT_EQ(recorder->takes.front(), Take::kFromSharedSet);
    for (size_t i = 0; i < recorder->takes.size(); ++i) {
        EXPECT_NE(recorder->takes[i], Take::kAwaitNext) << "take " << i;
    }
}

}  // namespace
}  // namespace hwsched::runtime::testing
