#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "core/store.hpp"
#include "wal_fixture.hpp"

namespace tolvex {
namespace {

using testing::LoggedStore;
using testing::ManualClock;

std::shared_ptr<Store> make_store(uint64_t shards = 1, uint64_t max_memory = 0,
                                  EvictionPolicy policy = EvictionPolicy::NoEviction,
                                  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>()) {
    StoreConfig cfg;
    cfg.shards = shards;
    cfg.max_memory = max_memory;
    cfg.policy = policy;
    cfg.sweep_interval_ms = 0;
    return Store::build(cfg, clock);
}

uint64_t sum_of_costs(Store& s) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < s.shard_count(); ++i) {
        s.shard(i).table.for_each([&](const Entry& e) { total += e.cost(); });
        total += s.table_bytes(i);
    }
    return total;
}

TEST(StoreCore, ShardCountRoundsUpToPowerOfTwo) {
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {64, 64}, {65, 128}, {65536, 65536}};
    for (auto [asked, got] : cases) {
        auto s = make_store(asked);
        EXPECT_EQ(s->shard_count(), got) << asked;
        EXPECT_EQ(s->shard_mask(), got - 1) << asked;
    }
}

TEST(StoreCore, NextRandomIsSplitMix64FromTheFixedSeed) {
    auto s = make_store();
    // Reference SplitMix64 written out independently.
    uint64_t state = 0x853c49e6748fea9bull;
    for (int i = 0; i < 4; ++i) {
        state += 0x9e3779b97f4a7c15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        EXPECT_EQ(s->next_random(), z);
    }
}

TEST(StoreCore, MemoryFiguresOfFirstKeysInAShard) {
    auto s = make_store(1);
    EXPECT_EQ(s->used_memory(), 0u);
    ASSERT_TRUE(s->set("a", "1", std::nullopt, false, false).value());
    EXPECT_EQ(s->used_memory(), 208u);  // 16 for the entry, 192 for a table of room 3
    ASSERT_TRUE(s->set("b", "1", std::nullopt, false, false).value());
    ASSERT_TRUE(s->set("c", "1", std::nullopt, false, false).value());
    EXPECT_EQ(s->used_memory(), 3 * 16 + 192u);
    ASSERT_TRUE(s->set("d", "1", std::nullopt, false, false).value());
    EXPECT_EQ(s->table_bytes(0), 352u);  // room 7
    EXPECT_EQ(s->used_memory(), 4 * 16 + 352u);
    for (const char* k : {"a", "b", "c", "d"}) {
        ExclusiveGuard g(s->shard(0).lock);
        EXPECT_TRUE(s->remove_entry(0, Store::key_hash(k), k));
    }
    EXPECT_EQ(s->table_bytes(0), 0u);
    EXPECT_EQ(s->used_memory(), 0u);
    EXPECT_FALSE(s->shard(0).table.has_storage());
}

TEST(StoreCore, GrowthCostByRoom) {
    auto s = make_store(1);
    const uint64_t ha = Store::key_hash("a");
    EXPECT_EQ(s->growth_cost(0, ha, "a"), 192u);  // no storage yet
    s->set("a", "1", std::nullopt, false, false);
    EXPECT_EQ(s->growth_cost(0, ha, "a"), 0u);  // present
    EXPECT_EQ(s->growth_cost(0, Store::key_hash("z"), "z"), 0u);  // budget left
    s->set("b", "1", std::nullopt, false, false);
    s->set("c", "1", std::nullopt, false, false);
    EXPECT_EQ(s->growth_cost(0, Store::key_hash("z"), "z"), 160u);  // full, room 3
    for (const char* k : {"d", "e", "f", "g"}) s->set(k, "1", std::nullopt, false, false);
    EXPECT_EQ(s->growth_cost(0, Store::key_hash("z"), "z"), 320u);  // full, room 7: 672 - 352
}

TEST(StoreCore, GrowthCostIsZeroForAnExpiredKeyStillInTheTable) {
    auto clock = std::make_shared<ManualClock>(1000);
    auto s = make_store(1, 0, EvictionPolicy::NoEviction, clock);
    for (const char* k : {"a", "b", "c"}) s->set(k, "1", 5, false, false);
    clock->advance(10);
    EXPECT_EQ(s->growth_cost(0, Store::key_hash("a"), "a"), 0u);
    EXPECT_EQ(s->live_cost(0, Store::key_hash("a"), "a", clock->now_ms()), std::make_pair(false, uint64_t{0}));
}

// The one-lookup estimate of a write gives what growth_cost and live_cost give one by one, in
// every state a key can be in: absent from a table with or without budget left, live, expired.
TEST(StoreCore, WriteEstimateAgreesWithGrowthAndLiveCost) {
    auto clock = std::make_shared<ManualClock>(1000);
    auto s = make_store(1, 0, EvictionPolicy::NoEviction, clock);
    auto check = [&](const char* key, uint64_t growth, bool live) {
        SCOPED_TRACE(key);
        const uint64_t h = Store::key_hash(key);
        const uint64_t now = clock->now_ms();
        const auto est = s->write_estimate(0, h, key, now);
        EXPECT_EQ(est.growth, s->growth_cost(0, h, key));
        EXPECT_EQ(std::make_pair(est.live, est.cost), s->live_cost(0, h, key, now));
        EXPECT_EQ(est.growth, growth);
        EXPECT_EQ(est.live, live);
    };
    check("z", 192, false);  // no storage yet
    s->set("live", std::string(40, 'v'), std::nullopt, false, false);
    s->set("short", "v", 5, false, false);
    check("z", 0, false);  // budget left
    check("live", 0, true);
    EXPECT_EQ(s->write_estimate(0, Store::key_hash("live"), "live", clock->now_ms()).cost, 48u);
    s->set("third", "v", std::nullopt, false, false);
    clock->advance(10);
    check("z", 160, false);  // full, room 3
    check("short", 0, false);  // expired but still in the table
}

TEST(StoreCore, LenCountsLiveKeysWithoutRemovingExpired) {
    auto clock = std::make_shared<ManualClock>(1000);
    auto s = make_store(4, 0, EvictionPolicy::NoEviction, clock);
    s->set("live", "v", std::nullopt, false, false);
    s->set("short", "v", 10, false, false);
    EXPECT_EQ(s->len(), 2u);
    clock->advance(10);  // expires_at == now: expired
    EXPECT_EQ(s->len(), 1u);
    const uint64_t used = s->used_memory();
    EXPECT_EQ(s->len(), 1u);
    EXPECT_EQ(s->used_memory(), used);  // nothing removed
}

TEST(StoreCore, ZeroClockNeverExpires) {
    StoreConfig cfg;
    cfg.sweep_interval_ms = 0;
    auto s = Store::build(cfg, std::make_shared<ZeroClock>());
    s->restore_string("k", "v", 5);  // already in the past for a real clock
    EXPECT_EQ(s->get("k").value(), "v");
    EXPECT_EQ(s->len(), 1u);
}

TEST(StoreCore, LoadPathReplacesAnyKindAndKeepsAccounting) {
    auto s = make_store(1);
    s->restore_string("k", "value", 0);
    Collection c{ByteSet()};
    c.set()->insert("m");
    s->restore_collection("k", std::move(c), element_cost(1), 5'000'000);
    EXPECT_EQ(s->get("k").error(), StoreError::WrongType);
    EXPECT_EQ(s->shard(0).table.size(), 1u);
    EXPECT_EQ(s->used_memory(), sum_of_costs(*s));
    EXPECT_EQ(s->used_memory(), 192 + 80 + 16 + 57 + 15u);  // table, entry + key, one 1-byte member
    s->restore_string("k", "x", 0);
    EXPECT_EQ(s->get("k").value(), "x");
    EXPECT_EQ(s->used_memory(), 192 + 16u);
}

TEST(StoreCore, LazyExpiryOnReadRemovesWithDelRecord) {
    LoggedStore ls;
    auto& s = *ls.store;
    s.set("k", "v", 100, false, false);
    ls.clock->advance(100);
    EXPECT_EQ(s.get("k").value(), std::nullopt);
    EXPECT_EQ(s.used_memory(), 0u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, WalRecordType::Set);
    EXPECT_EQ(recs[0].expires_at, 1'000'100u);
    EXPECT_EQ(recs[1].type, WalRecordType::Del);
    EXPECT_EQ(recs[1].key, "k");
}

TEST(StoreCore, StringKeyOf4GiBIsAnInvariantViolation) {
    // 4 GiB of untouched anonymous memory: reading it maps the zero page, nothing is allocated.
    auto s = make_store();
    const size_t len = size_t{1} << 32;
    void* mem = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    std::string_view huge(static_cast<const char*>(mem), len);
    EXPECT_THROW(s->restore_string(huge, "", 0), InvariantViolation);
    EXPECT_THROW((void)s->set(huge, "v", std::nullopt, false, false), InvariantViolation);
    munmap(mem, len);
    // The shard lock was released by the guard: the store stays usable.
    EXPECT_TRUE(s->set("k", "v", std::nullopt, false, false).value());
}

// Keys are compared with word loads of their ends; every length class (0, 1-3, 4-7, 8-16, 17-32,
// longer) must still tell apart keys that differ in any one byte, or in length only.
TEST(StoreCore, KeyComparisonSeesEveryByte) {
    for (size_t len = 0; len <= 40; ++len) {
        std::string key;
        for (size_t i = 0; i < len; ++i) key.push_back(static_cast<char>('a' + i % 26));
        const Entry str = Entry::new_string(key, "value", 0, 0);
        const Entry coll = Entry::new_collection(key, Collection{ByteSet()});
        for (const Entry* e : {&str, &coll}) {
            EXPECT_TRUE(e->key_equals(key)) << len;
            EXPECT_FALSE(e->key_equals(key + "a")) << len;
            if (len > 0) {
                EXPECT_FALSE(e->key_equals(std::string_view(key).substr(0, len - 1))) << len;
            }
            for (size_t pos = 0; pos < len; ++pos) {
                std::string other = key;
                other[pos] = static_cast<char>(other[pos] ^ 0x40);
                EXPECT_FALSE(e->key_equals(other)) << len << " " << pos;
            }
        }
    }
}

TEST(StoreCore, NewStoreWithPersistDirIsAnInvariantViolation) {
    StoreConfig cfg;
    cfg.persist_dir = "/tmp/x";
    EXPECT_THROW(Store::new_store(cfg), InvariantViolation);
}

// ---- admission and eviction

TEST(Admission, NoLimitMeansNoStampsAndNoTest) {
    auto s = make_store(1, 0);
    s->set("k", std::string(1000, 'x'), std::nullopt, false, false);
    const Entry* e = s->find_entry(0, Store::key_hash("k"), "k");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->load_lru(), 0u);
}

TEST(Admission, NoEvictionRefusesAndChangesNothing) {
    auto s = make_store(1, 300);
    ASSERT_TRUE(s->set("a", "1", std::nullopt, false, false).value());  // 208
    EXPECT_EQ(s->set("b", std::string(100, 'x'), std::nullopt, false, false).error(), StoreError::OutOfMemory);
    EXPECT_EQ(s->used_memory(), 208u);
    EXPECT_EQ(s->get("b").value(), std::nullopt);
    // NX failing answers false at once, even over the limit.
    EXPECT_FALSE(s->set("a", std::string(1000, 'x'), std::nullopt, true, false).value());
}

TEST(Admission, ShrinkingAValueHasNeedZeroAndIsAdmittedOverTheLimit) {
    auto s = make_store(1, 400);
    ASSERT_TRUE(s->set("k", std::string(100, 'x'), std::nullopt, false, false).value());
    ASSERT_TRUE(s->set("j", std::string(50, 'x'), std::nullopt, false, false).value());
    s->add_used(10000);  // pretend something else pushed usage over the limit
    EXPECT_TRUE(s->set("k", std::string(10, 'x'), std::nullopt, false, false).value());
    s->sub_used(10000);
}

TEST(Admission, OverflowingSumCountsAsOverTheLimit) {
    auto s = make_store(1, ~uint64_t{0} - 1);
    s->add_used(~uint64_t{0} - 100);
    EXPECT_EQ(s->set("k", std::string(200, 'x'), std::nullopt, false, false).error(), StoreError::OutOfMemory);
    s->sub_used(~uint64_t{0} - 100);
}

TEST(Admission, AllKeysLruEvictsLeastRecentlyUsedUntilItFits) {
    // a, b, c use 240; a fourth key needs 16 + 160, which fits once two keys are gone.
    auto s = make_store(1, 384, EvictionPolicy::AllKeysLru);
    ASSERT_TRUE(s->set("a", "1", std::nullopt, false, false).value());
    ASSERT_TRUE(s->set("b", "1", std::nullopt, false, false).value());
    ASSERT_TRUE(s->set("c", "1", std::nullopt, false, false).value());
    ASSERT_TRUE(s->get("a").value());  // a is now the most recent
    // Room 3 is full: a new key needs 16 + 160; two evictions make it fit.
    ASSERT_TRUE(s->set("d", "1", std::nullopt, false, false).value());
    EXPECT_TRUE(s->get("a").value().has_value());
    EXPECT_FALSE(s->get("b").value().has_value());
    EXPECT_FALSE(s->get("c").value().has_value());
    EXPECT_TRUE(s->get("d").value().has_value());
}

TEST(Admission, NeedOverTheLimitFailsWithoutEvicting) {
    // However much is evicted, 5000 bytes never fit under 1000: nothing may go for it.
    for (auto policy : {EvictionPolicy::AllKeysLru, EvictionPolicy::VolatileLru}) {
        auto s = make_store(4, 1000, policy);
        for (int i = 0; i < 5; ++i) s->set("k" + std::to_string(i), "v", 60'000, false, false);
        const uint64_t used = s->used_memory();
        EXPECT_EQ(s->set("big", std::string(5000, 'x'), std::nullopt, false, false).error(), StoreError::OutOfMemory);
        EXPECT_EQ(s->len(), 5u);
        EXPECT_EQ(s->used_memory(), used);
    }
}

TEST(Admission, AllKeysLruEvictsEveryKeyWhenOnlyAnEmptyStoreFits) {
    auto s = make_store(1, 1000, EvictionPolicy::AllKeysLru);
    for (int i = 0; i < 5; ++i) s->set("k" + std::to_string(i), "v", std::nullopt, false, false);
    // Five keys cost 5 * 16 + 352 (room 7); the need of 704 fits only once all of them are gone,
    // and then the new first table (192) brings used_memory to 896.
    ASSERT_TRUE(s->set("big", std::string(700, 'x'), std::nullopt, false, false).value());
    EXPECT_EQ(s->len(), 1u);
    EXPECT_EQ(s->used_memory(), 896u);
}

TEST(Admission, VolatileLruEvictsOnlyKeysWithExpiry) {
    auto s = make_store(1, 208 + 16 * 2, EvictionPolicy::VolatileLru);
    s->set("p1", "1", std::nullopt, false, false);
    s->set("p2", "1", std::nullopt, false, false);
    s->set("v", "1", 1'000'000, false, false);
    // The new key needs 16 + 160: evicting v is not enough and nothing else may go.
    EXPECT_EQ(s->set("x", "1", std::nullopt, false, false).error(), StoreError::OutOfMemory);
    EXPECT_TRUE(s->get("p1").value().has_value());
    EXPECT_TRUE(s->get("p2").value().has_value());
    EXPECT_FALSE(s->get("v").value().has_value());
}

TEST(Admission, VolatileLruWithoutVolatileKeysFailsWithoutRemoving) {
    auto s = make_store(2, 300, EvictionPolicy::VolatileLru);
    s->set("a", "1", std::nullopt, false, false);
    const uint64_t used = s->used_memory();
    EXPECT_FALSE(s->evict_one(true));
    EXPECT_EQ(s->set("b", std::string(500, 'x'), std::nullopt, false, false).error(), StoreError::OutOfMemory);
    EXPECT_EQ(s->used_memory(), used);
    EXPECT_EQ(s->len(), 1u);
}

TEST(Admission, EvictionWritesDelRecord) {
    LoggedStore ls(1, 240, EvictionPolicy::AllKeysLru);
    ls.store->set("a", "1", std::nullopt, false, false);
    ls.store->set("b", std::string(40, 'x'), std::nullopt, false, false);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].type, WalRecordType::Del);
    EXPECT_EQ(recs[1].key, "a");
    EXPECT_EQ(recs[2].key, "b");
}

TEST(StoreCore, ConcurrentWritersKeepAccountingExact) {
    auto s = make_store(8);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                std::string k = "k" + std::to_string((i * 7 + t) % 500);
                switch (i % 4) {
                    case 0: s->set(k, std::string(i % 50, 'v'), std::nullopt, false, false); break;
                    case 1: s->append(k, "xy"); break;
                    case 2: {
                        const uint64_t h = Store::key_hash(k);
                        ExclusiveGuard g(s->shard(s->shard_of(h)).lock);
                        s->remove_entry(s->shard_of(h), h, k);
                        break;
                    }
                    default: (void)s->get(k);
                }
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(s->used_memory(), sum_of_costs(*s));
}

TEST(Admission, ConcurrentEvictionNeverRefusesAValueThatFits) {
    // Each value is about half the limit, so every writer must evict for nearly every write while the
    // others do the same: a walk that finds the shards it visits empty must not be the last word.
    constexpr int kThreads = 16;
    constexpr int kWrites = 3000;
    auto s = make_store(64, 100'000, EvictionPolicy::AllKeysLru);
    const std::string value(45'000, 'v');
    std::atomic<int> refused{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                auto r = s->set("k" + std::to_string(t * kWrites + i), value, std::nullopt, false, false);
                if (!r) refused.fetch_add(1);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(s->used_memory(), sum_of_costs(*s));
}

TEST(Admission, VolatileLruRefusesOnlyWhenNoKeyWithExpiryIsLeft) {
    // One key without expiry fills most of the limit: once the volatile keys are gone the settle
    // step must see that and refuse, not loop.
    auto s = make_store(4, 100'000, EvictionPolicy::VolatileLru);
    ASSERT_TRUE(s->set("fixed", std::string(60'000, 'p'), std::nullopt, false, false).value());
    ASSERT_TRUE(s->set("v", std::string(30'000, 'v'), 60'000, false, false).value());
    EXPECT_EQ(s->set("w", std::string(45'000, 'w'), std::nullopt, false, false).error(), StoreError::OutOfMemory);
    EXPECT_FALSE(s->get("v").value().has_value());  // evicted trying
    EXPECT_TRUE(s->get("fixed").value().has_value());
}

}  // namespace
}  // namespace tolvex
