// The expiry sweeper: the scan, one sweep step, and the thread's lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/expiry.hpp"
#include "core/store.hpp"
#include "wal_fixture.hpp"

namespace tolvex {
namespace {

using testing::LoggedStore;
using testing::ManualClock;

StoreConfig config(uint64_t shards) {
    StoreConfig cfg;
    cfg.shards = shards;
    cfg.sweep_interval_ms = 0;
    return cfg;
}

// The keys of a shard's table in slot order.
std::vector<std::string> slot_order(Store& s, uint64_t shard) {
    SharedGuard g(s.shard(shard).lock);
    std::vector<std::string> out;
    const auto& t = s.shard(shard).table;
    for (uint64_t i = 0; i < t.bucket_count(); ++i)
        if (t.is_full(i)) out.emplace_back(t.slot_at(i).key());
    return out;
}

uint64_t table_size(Store& s, uint64_t shard) {
    SharedGuard g(s.shard(shard).lock);
    return s.shard(shard).table.size();
}

// Thread ids of this process's threads named like the sweeper. Other suites' stores may have sweepers
// of their own, so the tests follow the one thread they started rather than counting.
std::set<int> sweeper_tids() {
    std::set<int> out;
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream f(d.path() / "comm");
        std::string name;
        if (std::getline(f, name) && name == kSweeperThreadName) out.insert(std::stoi(d.path().filename()));
    }
    return out;
}

bool thread_gone(int tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    return !std::getline(f, name) || name != kSweeperThreadName;
}

// Polls until pred holds; the deadline only keeps a broken build from hanging the suite.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits for a sweeper thread that is not in `before`; -1 when none appears.
int started_sweeper(const std::set<int>& before) {
    int tid = -1;
    eventually([&] {
        for (int t : sweeper_tids())
            if (!before.contains(t)) tid = t;
        return tid != -1;
    });
    return tid;
}

TEST(ExpiredKeyScan, ExaminesTwentyFromStartWrappingInSlotOrder) {
    auto clock = std::make_shared<ManualClock>();
    auto store = Store::build(config(1), clock);
    const uint64_t now = clock->now_ms();
    for (int i = 0; i < 30; ++i) store->restore_string("k" + std::to_string(i), "v", 0);
    const auto order = slot_order(*store, 0);
    ASSERT_EQ(order.size(), 30u);
    // Expire every other key in slot order.
    for (size_t i = 0; i < order.size(); i += 2) ASSERT_TRUE(store->pexpire(order[i], 0));

    for (uint64_t start : {0u, 10u, 25u, 29u}) {
        std::vector<std::string> want;
        for (uint64_t n = 0; n < 20; ++n) {
            const uint64_t pos = (start + n) % 30;
            if (pos % 2 == 0) want.push_back(order[pos]);
        }
        SharedGuard g(store->shard(0).lock);
        ExpiredKeyScan scan(store->shard(0).table, now, start);
        std::vector<std::string> got;
        while (auto k = scan.next()) got.push_back(*k);
        EXPECT_EQ(got, want) << "start " << start;
    }
}

TEST(ExpiredKeyScan, SmallTableHasEveryEntryExaminedOnce) {
    auto clock = std::make_shared<ManualClock>();
    auto store = Store::build(config(1), clock);
    for (int i = 0; i < 5; ++i) store->restore_string("k" + std::to_string(i), "v", clock->now_ms());
    const auto order = slot_order(*store, 0);
    SharedGuard g(store->shard(0).lock);
    ExpiredKeyScan scan(store->shard(0).table, clock->now_ms(), 3);
    std::vector<std::string> got;
    while (auto k = scan.next()) got.push_back(*k);
    EXPECT_EQ(got, (std::vector<std::string>{order[3], order[4], order[0], order[1], order[2]}));
}

TEST(SweepOnce, ShardOfThousandExpiredKeysLoses320PerSweep) {
    LoggedStore ls(1);
    Store& s = *ls.store;
    const uint64_t now = ls.clock->now_ms();
    for (int i = 0; i < 1000; ++i) s.restore_string("key" + std::to_string(i), "value", now - 1);

    std::vector<uint64_t> removed;
    for (int sweep = 0; sweep < 5; ++sweep) removed.push_back(sweep_once(s));
    EXPECT_EQ(removed, (std::vector<uint64_t>{320, 320, 320, 40, 0}));
    EXPECT_EQ(table_size(s, 0), 0u);
    EXPECT_EQ(s.used_memory(), 0u);
    EXPECT_EQ(s.table_bytes(0), 0u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 1000u);
    for (const auto& r : recs) EXPECT_EQ(r.type, WalRecordType::Del);
}

TEST(SweepOnce, EachShardIsBoundedSeparatelyAndLiveKeysStay) {
    auto clock = std::make_shared<ManualClock>();
    auto store = Store::build(config(4), clock);
    const uint64_t now = clock->now_ms();
    for (int i = 0; i < 2400; ++i) store->restore_string("e" + std::to_string(i), "v", now);
    std::vector<uint64_t> before;
    for (uint64_t sh = 0; sh < 4; ++sh) before.push_back(table_size(*store, sh));

    sweep_once(*store);
    for (uint64_t sh = 0; sh < 4; ++sh) {
        ASSERT_GT(before[sh], 330u) << "shard " << sh << " too small for the test";
        EXPECT_EQ(before[sh] - table_size(*store, sh), 320u) << "shard " << sh;
    }
    // With fewer than 20 live keys per shard every sample holds an expired key while any is left.
    for (int i = 0; i < 10; ++i) store->restore_string("live" + std::to_string(i), "v", now + 1);
    while (sweep_once(*store) != 0) {
    }
    EXPECT_EQ(store->len(), 10u);
    uint64_t left = 0;
    for (uint64_t sh = 0; sh < 4; ++sh) left += table_size(*store, sh);
    EXPECT_EQ(left, 10u);
}

// The sweep's only draw decides where the first pass looks. A twin store (same initial generator state)
// tells the test that draw, so the expired keys can be placed outside the first sample.
TEST(SweepOnce, ShardWhoseSampleHasNothingExpiredIsLeftAtOnce) {
    auto clock = std::make_shared<ManualClock>();
    auto store = Store::build(config(1), clock);
    auto twin = Store::build(config(1), clock);
    for (int i = 0; i < 100; ++i) store->restore_string("k" + std::to_string(i), "v", 0);
    const auto order = slot_order(*store, 0);
    const uint64_t start = twin->next_random() % 100;
    for (uint64_t pos = 0; pos < 100; ++pos) {
        const bool sampled = (pos + 100 - start) % 100 < 20;
        if (!sampled) {
            ASSERT_TRUE(store->pexpire(order[pos], 0));
        }
    }

    EXPECT_EQ(sweep_once(*store), 0u);
    EXPECT_EQ(table_size(*store, 0), 100u);  // the 80 expired keys elsewhere are still there
    // Exactly one pass ran: the generator advanced by one draw.
    EXPECT_EQ(store->next_random(), twin->next_random());
}

TEST(SweeperThread, NotStartedWithZeroInterval) {
    std::set<int> before = sweeper_tids();
    StoreConfig cfg = config(4);
    auto store = Store::new_store(cfg);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int t : sweeper_tids()) EXPECT_TRUE(before.contains(t)) << "a sweeper was started";

    cfg.sweep_interval_ms = 5;
    auto swept = Store::new_store(cfg);
    const int tid = started_sweeper(before);
    ASSERT_NE(tid, -1);
    swept.reset();
    EXPECT_TRUE(eventually([&] { return thread_gone(tid); }));
}

TEST(SweeperThread, RemovesExpiredKeyAndLogsItsDel) {
    LoggedStore ls(2);
    Store& s = *ls.store;
    s.restore_string("short", "lived", ls.clock->now_ms() + 50);
    ASSERT_GT(s.used_memory(), 0u);
    const std::set<int> before = sweeper_tids();
    spawn_sweeper(ls.store, Period::from_ms(2));
    const int tid = started_sweeper(before);
    ASSERT_NE(tid, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.len(), 1u);  // not yet expired: the sweeps so far left it alone
    ls.clock->advance(50);
    EXPECT_TRUE(eventually([&] { return s.used_memory() == 0; }));
    EXPECT_EQ(table_size(s, 0) + table_size(s, 1), 0u);
    // Closing ends the thread at its next wake although the store lives on.
    EXPECT_TRUE(s.mark_closed());
    EXPECT_TRUE(eventually([&] { return thread_gone(tid); }));
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, WalRecordType::Del);
    EXPECT_EQ(recs[0].key, "short");
}

// The sweeper removing keys while writers keep adding and deleting them on the same shards: once the
// writers stop and everything has expired, the running sweeper alone must bring the accounting to zero.
TEST(SweeperThread, SweepsAlongsideWritersAndLeavesExactAccounting) {
    auto clock = std::make_shared<ManualClock>();
    auto store = Store::build(config(4), clock);
    const std::set<int> before = sweeper_tids();
    spawn_sweeper(store, Period::from_ms(1));
    const int tid = started_sweeper(before);
    ASSERT_NE(tid, -1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&, t] {
            for (uint64_t i = 0; !stop.load(); ++i) {
                const std::string k = "w" + std::to_string(t) + ":" + std::to_string(i % 2000);
                if (i % 5 == 4) {
                    std::string_view kv = k;
                    store->del(std::span<const std::string_view>(&kv, 1));
                } else {
                    (void)store->set(k, std::string(i % 50, 'v'), 1 + i % 3, false, false);
                }
                if (i % 100 == 0) clock->advance(1);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    for (auto& w : writers) w.join();
    clock->advance(10);  // every key written had a time to live of at most 3 ms
    EXPECT_TRUE(eventually([&] { return store->used_memory() == 0; }));
    for (uint64_t sh = 0; sh < 4; ++sh) EXPECT_EQ(table_size(*store, sh), 0u);
    EXPECT_TRUE(store->mark_closed());
    EXPECT_TRUE(eventually([&] { return thread_gone(tid); }));
}

// A clock that can hold the sweeper inside a sweep, and that reports on which thread it was destroyed
// (it dies with its store).
struct ClockProbe {
    std::atomic<bool> hold{true};
    std::atomic<bool> entered{false};
    std::atomic<bool> destroyed{false};
    std::thread::id destroyer;
};

class ProbeClock final : public Clock {
public:
    explicit ProbeClock(std::shared_ptr<ClockProbe> p) : probe_(std::move(p)) {}
    ~ProbeClock() override {
        probe_->destroyer = std::this_thread::get_id();
        probe_->destroyed.store(true);
    }
    uint64_t now_ms() const override {
        probe_->entered.store(true);
        while (probe_->hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1'000'000;
    }

private:
    std::shared_ptr<ClockProbe> probe_;
};

TEST(SweeperThread, StoreDroppedMidSweepIsDestroyedOnSweeperThread) {
    auto probe = std::make_shared<ClockProbe>();
    auto store = Store::build(config(2), std::make_shared<ProbeClock>(probe));
    store->restore_string("k", "v", 1);  // expired by the probe's clock
    std::weak_ptr<Store> weak = store;
    const std::set<int> before = sweeper_tids();
    spawn_sweeper(store, Period::from_ms(1));
    const int tid = started_sweeper(before);
    ASSERT_NE(tid, -1);
    ASSERT_TRUE(eventually([&] { return probe->entered.load(); }));
    store.reset();
    // The sweeper's own counted handle keeps the store alive until its sweep is done...
    EXPECT_FALSE(probe->destroyed.load());
    EXPECT_FALSE(weak.expired());
    probe->hold.store(false);
    // ...and its release is the last one.
    ASSERT_TRUE(eventually([&] { return probe->destroyed.load(); }));
    EXPECT_NE(probe->destroyer, std::this_thread::get_id());
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(eventually([&] { return thread_gone(tid); }));
}

TEST(SweeperThread, StoreDroppedWhileSweeperSleepsIsDestroyedAtOnce) {
    auto probe = std::make_shared<ClockProbe>();
    probe->hold.store(false);
    auto store = Store::build(config(2), std::make_shared<ProbeClock>(probe));
    std::weak_ptr<Store> weak = store;
    // A period long enough that the sweeper is asleep when the store goes; short enough to end soon.
    const std::set<int> before = sweeper_tids();
    spawn_sweeper(store, Period::from_ms(300));
    const int tid = started_sweeper(before);
    ASSERT_NE(tid, -1);
    store.reset();
    EXPECT_TRUE(probe->destroyed.load());
    EXPECT_EQ(probe->destroyer, std::this_thread::get_id());
    EXPECT_FALSE(probe->entered.load());  // no sweep ran
    EXPECT_TRUE(eventually([&] { return thread_gone(tid); }));
}

}  // namespace
}  // namespace tolvex
