#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/sync.hpp"

namespace tolvex {
namespace {

// Writers must exclude everyone; readers only writers. A writer checks that nobody else is inside;
// readers check that no writer is. Enough threads to force parking on a loaded machine.
TEST(RwLock, ExcludesWritersFromEveryoneUnderContention) {
    RwLock lock;
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> violated{false};
    uint64_t plain_counter = 0;  // only touched under the exclusive lock
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % 4 == 0) {
                    ExclusiveGuard g(lock);
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) violated = true;
                    ++plain_counter;
                    writers.fetch_sub(1);
                } else {
                    SharedGuard g(lock);
                    readers.fetch_add(1);
                    if (writers.load() != 0) violated = true;
                    readers.fetch_sub(1);
                }
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_FALSE(violated.load());
    EXPECT_EQ(plain_counter, uint64_t{kThreads} * kRounds / 4);
}

TEST(RwLock, WriterIsNotStarvedByAStreamOfReaders) {
    RwLock lock;
    std::atomic<bool> stop{false}, wrote{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) SharedGuard g(lock);
        });
    std::thread writer([&] {
        ExclusiveGuard g(lock);
        wrote = true;
    });
    writer.join();  // would hang if readers could overtake a waiting writer forever
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_TRUE(wrote.load());
}

TEST(Mutex, CountsExactlyUnderContention) {
    Mutex m;
    uint64_t counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                MutexGuard g(m);
                ++counter;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 400000u);
}

TEST(Guards, ReleaseOnUnwindingSoTheLockStaysUsable) {
    RwLock lock;
    Mutex m;
    EXPECT_THROW(
        {
            ExclusiveGuard g(lock);
            MutexGuard gm(m);
            throw std::runtime_error("holder failed");
        },
        std::runtime_error);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    ExclusiveGuard again(lock);
    SUCCEED();
}

}  // namespace
}  // namespace tolvex
