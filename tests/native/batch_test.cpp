// mget and mset over many keys: every key's answer must be the one a single get or set gives, across
// rounds, shards, duplicates, expired entries and collections, and batches must not deadlock with
// each other or with flush.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "collection_fixture.hpp"
#include "core/store.hpp"
#include "wal_fixture.hpp"

namespace tolvex {
namespace {

using testing::accounted_total;
using testing::LoggedStore;
using testing::ManualClock;

constexpr auto kNoTtl = std::nullopt;

std::string key_of(int i) { return "key:" + std::to_string(i); }
std::string value_of(int i, int version) { return "v" + std::to_string(version) + ":" + std::to_string(i * 7919); }

// 300 keys over several rounds and 8 shards: present strings, missing keys, expired keys (removed,
// with their Del record), collections (stamped, answered as absent) and keys asked for twice.
TEST(Batch, MgetAnswersAsGetPerKeyAndRemovesExpired) {
    LoggedStore ls(8, uint64_t{1} << 30, EvictionPolicy::NoEviction);
    Store& s = *ls.store;
    std::vector<std::string> keys;
    std::vector<std::optional<std::string>> expected;
    for (int i = 0; i < 300; ++i) {
        keys.push_back(key_of(i));
        switch (i % 5) {
            case 0:  // missing
                expected.push_back(std::nullopt);
                break;
            case 1:  // expires before the read
                ASSERT_TRUE(s.set(keys.back(), "old", 10, false, false).value());
                expected.push_back(std::nullopt);
                break;
            case 2:  // a list
                ASSERT_TRUE(s.push(keys.back(), {"x"}, ListSide::Left).has_value());
                expected.push_back(std::nullopt);
                break;
            default:  // live strings, with and without an expiry
                ASSERT_TRUE(s.set(keys.back(), value_of(i, 1), i % 5 == 3 ? std::optional<uint64_t>(100000) : kNoTtl,
                                  false, false)
                                .value());
                expected.push_back(value_of(i, 1));
        }
    }
    keys.push_back(key_of(4));  // asked for twice, in different rounds
    expected.push_back(value_of(4, 1));
    ls.clock->advance(50);
    const size_t records_before = ls.records().size();
    const uint64_t len_before = s.len();
    const uint32_t stamp_before = testing::entry_of(s, key_of(2))->load_lru();

    std::vector<std::string_view> views(keys.begin(), keys.end());
    EXPECT_EQ(s.mget(views), expected);

    EXPECT_GT(testing::entry_of(s, key_of(2))->load_lru(), stamp_before);  // the list was stamped
    for (int i = 1; i < 300; i += 5) EXPECT_EQ(testing::entry_of(s, key_of(i)), nullptr) << key_of(i);
    EXPECT_EQ(s.len(), len_before);  // expired keys were not counted before either
    const auto recs = ls.records();
    ASSERT_EQ(recs.size(), records_before + 60);
    for (size_t r = records_before; r < recs.size(); ++r) EXPECT_EQ(recs[r].type, WalRecordType::Del);
    EXPECT_EQ(s.used_memory(), accounted_total(s));
}

// Rounds of in-memory mset: new keys, same-size overwrites, size changes, a key given twice (the
// later value stays), a collection and an expired entry replaced; the accounting must add up.
TEST(Batch, MsetStoresAsSetPerPairInGivenOrder) {
    StoreConfig cfg;
    cfg.shards = 4;
    cfg.sweep_interval_ms = 0;
    auto clock = std::make_shared<ManualClock>();
    auto s = Store::build(cfg, clock);
    ASSERT_TRUE(s->set(key_of(7), "gone soon", 5, false, false).value());
    ASSERT_TRUE(s->sadd(key_of(8), {"m"}).has_value());
    for (int i = 0; i < 100; i += 2) ASSERT_TRUE(s->set(key_of(i), value_of(i, 0), kNoTtl, false, false).value());
    clock->advance(10);

    std::vector<std::string> ks, vs;
    for (int i = 0; i < 200; ++i) {
        ks.push_back(key_of(i));
        vs.push_back(i % 3 == 0 ? value_of(i, 1) + "longer" : value_of(i, 1));
    }
    ks.push_back(key_of(3));  // again, in a later round
    vs.push_back("last");
    ks.insert(ks.begin() + 10, key_of(5));  // again, in the same round: stored after the first
    vs.insert(vs.begin() + 10, "same round");
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (size_t i = 0; i < ks.size(); ++i) pairs.emplace_back(ks[i], vs[i]);
    ASSERT_TRUE(s->mset(pairs).has_value());

    for (int i = 0; i < 200; ++i) {
        const std::string want = i == 3 ? "last" : i == 5 ? "same round" : vs[i < 10 ? i : i + 1];
        EXPECT_EQ(s->get(key_of(i)).value(), want) << key_of(i);
        EXPECT_EQ(s->pttl(key_of(i)), -1) << key_of(i);
    }
    EXPECT_EQ(s->len(), 200u);
    EXPECT_EQ(s->used_memory(), accounted_total(*s));
}

// A value whose buffer cannot be allocated fails the batched mset with std::bad_alloc (the binding
// raises MemoryError): the pairs of its round, stored in shard order, must all stay unstored, and the
// pairs stored by earlier rounds must be a prefix of the given ones, as a loop of sets would leave.
TEST(Batch, MsetWhoseBufferCannotBeHadStoresOnlyAPrefix) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators end the process on a request this large";
#else
    StoreConfig cfg;
    cfg.shards = 4;
    cfg.sweep_interval_ms = 0;
    auto s = Store::build(cfg, std::make_shared<ManualClock>());
    ASSERT_TRUE(s->set("b", "old", kNoTtl, false, false).value());
    const std::string_view huge("", size_t{1} << 62);  // never read: its buffer cannot be had
    const uint64_t used = s->used_memory();

    const std::vector<std::pair<std::string_view, std::string_view>> few = {
        {"a", "1"}, {"b", "new"}, {"c", huge}, {"d", "4"}};
    EXPECT_THROW((void)s->mset(few), std::bad_alloc);
    EXPECT_EQ(s->get("b").value(), "old");
    for (const char* k : {"a", "c", "d"}) EXPECT_FALSE(s->get(k).value().has_value()) << k;
    EXPECT_EQ(s->used_memory(), used);

    std::vector<std::string> ks;
    for (int i = 0; i < 300; ++i) ks.push_back(key_of(i));
    std::vector<std::pair<std::string_view, std::string_view>> many;
    for (int i = 0; i < 300; ++i) many.emplace_back(ks[i], i == 200 ? huge : std::string_view(ks[i]));
    EXPECT_THROW((void)s->mset(many), std::bad_alloc);
    int stored = 0;
    while (stored < 300 && s->get(ks[stored]).value().has_value()) ++stored;
    EXPECT_LE(stored, 200);
    for (int i = stored; i < 300; ++i) EXPECT_FALSE(s->get(ks[i]).value().has_value()) << ks[i];
    EXPECT_EQ(s->used_memory(), accounted_total(*s));
#endif
}

// Threads running mget and mset over keys of every shard, single sets and a flush now and then: no
// deadlock (the test ends), and every value read belongs to its key.
TEST(Batch, ConcurrentBatchesSinglesAndFlushAgree) {
    StoreConfig cfg;
    cfg.shards = 8;
    cfg.sweep_interval_ms = 0;
    auto store = Store::new_store(cfg);
    constexpr int kKeys = 256;
    constexpr int kIterations = 400;
    std::vector<std::string> keys, values;
    for (int i = 0; i < kKeys; ++i) {
        keys.push_back(key_of(i));
        values.push_back(value_of(i, 2));
    }
    std::atomic<bool> bad{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&, t] {
            std::vector<std::string_view> ks;
            std::vector<std::pair<std::string_view, std::string_view>> ps;
            for (int it = 0; it < kIterations; ++it) {
                ks.clear();
                ps.clear();
                for (int j = 0; j < 100; ++j) {
                    const int i = (it * 37 + j * 13 + t * 101) % kKeys;
                    ks.push_back(keys[i]);
                    ps.emplace_back(keys[i], values[i]);
                }
                if ((it + t) % 2 == 0) {
                    if (!store->mset(ps).has_value()) bad = true;
                } else {
                    const auto got = store->mget(ks);
                    for (size_t j = 0; j < got.size(); ++j)
                        if (got[j] && *got[j] != values[(it * 37 + j * 13 + t * 101) % kKeys]) bad = true;
                }
                if (t == 0 && it % 50 == 0) store->flush();
                if (t == 1) (void)store->set(keys[it % kKeys], values[it % kKeys], kNoTtl, false, false);
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(store->used_memory(), accounted_total(*store));
}

}  // namespace
}  // namespace tolvex
