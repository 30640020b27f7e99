// Key and keyspace operations: del, exists, pttl, pexpire, persist, keys, flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/store.hpp"
#include "wal_fixture.hpp"

namespace tolvex {
namespace {

using testing::LoggedRecord;
using testing::LoggedStore;
using testing::ManualClock;

// kMaxU64 is the farthest expiry instant; kMaxI64 is what pttl reports for it.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// The stored entry of key (lookup without expiry test), or nullptr.
const Entry* stored(Store& s, std::string_view key) {
    // Picks the shard from the key hash and reads the entry under that shard's shared lock with no
    // expiry test, so tests see entries that the readers treat as gone.
    const uint64_t h = Store::key_hash(key);
    const uint64_t shard = s.shard_of(h);
    SharedGuard g(s.shard(shard).lock);
    return s.find_entry(shard, h, key);
}

// Sums table sizes shard by shard, each under its own lock; expired entries that are still stored
// are counted.
uint64_t stored_count(Store& s) {
    uint64_t n = 0;
    for (uint64_t i = 0; i < s.shard_count(); ++i) {
        SharedGuard g(s.shard(i).lock);
        n += s.shard(i).table.size();
    }
    return n;
}

void expect_record(const LoggedRecord& r, WalRecordType type, std::string_view key, uint64_t expires_at = 0) {
    EXPECT_EQ(r.type, type);
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.expires_at, expires_at);
}

// A collection of the given kind holding one one-byte element; returns its content bytes too.
std::pair<Collection, uint64_t> one_element(CollectionTag tag) {
    // The returned content bytes come from element_cost or pair_cost for one-byte items. Set is
    // handled after the switch, so every path returns.
    switch (tag) {
        case CollectionTag::List: {
            ByteList l;
            l.push_back("x");
            return {Collection{std::move(l)}, element_cost(1)};
        }
        case CollectionTag::Hash: {
            ByteHash h;
            h.set("f", "v");
            return {Collection{std::move(h)}, pair_cost(1, 1)};
        }
        case CollectionTag::Set:
            break;
    }
    ByteSet s;
    s.insert("m");
    return {Collection{std::move(s)}, element_cost(1)};
}

TEST(StoreDel, CountsLiveKeysOnceAndLogsEveryRemoval) {
    LoggedStore ls(4);
    Store& s = *ls.store;
    const uint64_t now = ls.clock->now_ms();
    s.restore_string("live", "v", 0);
    s.restore_string("gone", "v", now);  // expired at exactly now
    auto [coll, content] = one_element(CollectionTag::Hash);
    s.restore_collection("hash", std::move(coll), content, now + 10);

    // An empty key list removes nothing and writes no record.
    EXPECT_EQ(s.del({}), 0u);
    EXPECT_TRUE(ls.records().empty());

    std::vector<std::string_view> keys{"live", "live", "gone", "absent", "hash"};
    // 2: the first "live" and "hash", which expires at now + 10. The second "live" finds nothing,
    // "gone" is removed but not counted, and "absent" is ignored.
    EXPECT_EQ(s.del(keys), 2u);
    auto recs = ls.records();
    // Three Del records: the repeated and absent keys log nothing.
    ASSERT_EQ(recs.size(), 3u);
    expect_record(recs[0], WalRecordType::Del, "live");
    expect_record(recs[1], WalRecordType::Del, "gone");  // expired: not counted, but its removal is logged
    expect_record(recs[2], WalRecordType::Del, "hash");
    EXPECT_EQ(stored_count(s), 0u);
    EXPECT_EQ(s.used_memory(), 0u);
}

// A fixed instant that counts how often it is read.
class CountingClock final : public Clock {
public:
    // The atomic members keep the count exact if the clock is read from several threads; reads_ is
    // mutable because now_ms is const.
    explicit CountingClock(uint64_t ms) : ms_(ms) {}
    uint64_t now_ms() const override {
        reads_.fetch_add(1);
        return ms_.load();
    }
    void set(uint64_t ms) { ms_.store(ms); }
    uint64_t reads() const { return reads_.load(); }

private:
    std::atomic<uint64_t> ms_;
    mutable std::atomic<uint64_t> reads_{0};
};

TEST(StoreExists, ReadsTheClockOnlyForAnEntryWithExpiry) {
    constexpr uint64_t kNow = 1'000'000;
    StoreConfig cfg;
    cfg.sweep_interval_ms = 0;
    cfg.max_memory = 1u << 20;  // so that a stamp would show
    auto clock = std::make_shared<CountingClock>(kNow);
    auto store = Store::build(cfg, clock);
    Store& s = *store;
    s.restore_string("forever", "v", 0);
    s.restore_string("timed", "v", kNow + 10);
    auto [list, content] = one_element(CollectionTag::List);
    s.restore_collection("list", std::move(list), content, 0);
    // The LRU stamp of an entry without expiry, to show that exists does not refresh it.
    const uint32_t stamp = stored(s, "forever")->load_lru();
    const uint64_t used = s.used_memory();

    const uint64_t before = clock->reads();
    EXPECT_TRUE(s.exists("forever"));
    EXPECT_TRUE(s.exists("list"));
    EXPECT_FALSE(s.exists("absent"));
    // No clock read for entries without expiry, nor for an absent key.
    EXPECT_EQ(clock->reads(), before);
    EXPECT_TRUE(s.exists("timed"));
    // Exactly one read, for the entry that has an expiry.
    EXPECT_EQ(clock->reads(), before + 1);

    // Expired at its instant; left in place, unstamped, for a writer or the sweeper.
    clock->set(kNow + 10);
    // expires_at equal to the clock counts as expired.
    EXPECT_FALSE(s.exists("timed"));
    EXPECT_NE(stored(s, "timed"), nullptr);
    // No exists call above stamped "forever".
    EXPECT_EQ(stored(s, "forever")->load_lru(), stamp);
    EXPECT_EQ(s.used_memory(), used);
}

TEST(StorePttl, EdgeValues) {
    LoggedStore ls;
    Store& s = *ls.store;
    const uint64_t now = ls.clock->now_ms();
    s.restore_string("one", "v", now + 1);
    s.restore_string("forever", "v", 0);
    s.restore_string("expired", "v", now);
    s.restore_string("far", "v", kMaxU64);
    const uint64_t used = s.used_memory();

    // "one" expires at now + 1, so 1 ms is left.
    EXPECT_EQ(s.pttl("one"), 1);
    EXPECT_EQ(s.pttl("forever"), -1);
    EXPECT_EQ(s.pttl("absent"), -2);
    EXPECT_EQ(s.pttl("far"), kMaxI64);  // capped at the largest signed value
    // Expired at exactly now, so it is reported like an absent key.
    EXPECT_EQ(s.pttl("expired"), -2);
    // The expired entry is neither removed nor logged by pttl.
    EXPECT_NE(stored(s, "expired"), nullptr);
    EXPECT_EQ(s.used_memory(), used);
    EXPECT_TRUE(ls.records().empty());
}

TEST(StorePexpire, SetsSaturatingInstantAndLogsIt) {
    LoggedStore ls;
    Store& s = *ls.store;
    const uint64_t now = ls.clock->now_ms();
    s.restore_string("k", "value", 0);
    const uint64_t used = s.used_memory();
    const uint64_t footprint = s.table_bytes(0);

    // now plus kMaxU64 milliseconds overflows; the instant saturates at kMaxU64 instead of
    // wrapping.
    EXPECT_TRUE(s.pexpire("k", kMaxU64));
    EXPECT_EQ(stored(s, "k")->expires_at, kMaxU64);
    EXPECT_EQ(s.pttl("k"), kMaxI64);
    EXPECT_TRUE(s.pexpire("k", kMaxU64 - now + 1));  // now + ms overflows by one
    EXPECT_EQ(stored(s, "k")->expires_at, kMaxU64);
    // An ordinary count: expires_at is now + 1500, and pttl gives back 1500.
    EXPECT_TRUE(s.pexpire("k", 1500));
    EXPECT_EQ(stored(s, "k")->expires_at, now + 1500);
    EXPECT_EQ(s.pttl("k"), 1500);
    // An absent key returns false and logs nothing, hence three records.
    EXPECT_FALSE(s.pexpire("absent", 10));
    // Only expires_at changed: cost and footprint are as before.
    EXPECT_EQ(s.used_memory(), used);
    EXPECT_EQ(s.table_bytes(0), footprint);

    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 3u);
    expect_record(recs[0], WalRecordType::ExpireAt, "k", kMaxU64);
    expect_record(recs[1], WalRecordType::ExpireAt, "k", kMaxU64);
    expect_record(recs[2], WalRecordType::ExpireAt, "k", now + 1500);
}

TEST(StorePexpire, ZeroCountAtClockZeroGivesInstantOne) {
    LoggedStore ls;
    Store& s = *ls.store;
    // With the clock at 0, now + 0 would be 0.
    ls.clock->set(0);
    s.restore_string("k", "v", 0);
    EXPECT_TRUE(s.pexpire("k", 0));
    // 0 would mean "no expiry"; 1 is the earliest real instant.
    EXPECT_EQ(stored(s, "k")->expires_at, 1u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 1u);
    expect_record(recs[0], WalRecordType::ExpireAt, "k", 1);
}

TEST(StorePexpire, ZeroCountExpiresKeyAtOnce) {
    LoggedStore ls;
    Store& s = *ls.store;
    s.restore_string("k", "v", 0);
    // At a nonzero clock, a count of 0 sets expires_at to now, which is already expired.
    EXPECT_TRUE(s.pexpire("k", 0));
    EXPECT_EQ(s.pttl("k"), -2);
    EXPECT_TRUE(s.keys("*").empty());
    // This call removes the expired key and logs it as Del, then reports it absent.
    EXPECT_FALSE(s.pexpire("k", 100));  // removed first, then absent
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 2u);
    expect_record(recs[0], WalRecordType::ExpireAt, "k", ls.clock->now_ms());
    expect_record(recs[1], WalRecordType::Del, "k");
}

TEST(StorePersist, LogsOnlyWhenItClearsAnExpiry) {
    LoggedStore ls;
    Store& s = *ls.store;
    const uint64_t now = ls.clock->now_ms();
    s.restore_string("plain", "v", 0);
    s.restore_string("ttl", "v", now + 100);
    // This key expired 1 ms before now.
    s.restore_string("expired", "v", now - 1);

    EXPECT_FALSE(s.persist("plain"));
    EXPECT_TRUE(ls.records().empty());
    EXPECT_TRUE(s.persist("ttl"));
    EXPECT_EQ(s.pttl("ttl"), -1);
    EXPECT_FALSE(s.persist("ttl"));
    // The expired key is not persisted; it is removed and logged as Del.
    EXPECT_FALSE(s.persist("expired"));
    EXPECT_FALSE(s.persist("absent"));
    // persist removed the entry, unlike pttl and exists.
    EXPECT_EQ(stored(s, "expired"), nullptr);

    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 2u);
    expect_record(recs[0], WalRecordType::ExpireAt, "ttl", 0);
    expect_record(recs[1], WalRecordType::Del, "expired");
}

class KeyOpsOnEveryKind : public ::testing::TestWithParam<CollectionTag> {};

TEST_P(KeyOpsOnEveryKind, ExpireAndPersistActOnTheEntry) {
    LoggedStore ls;
    Store& s = *ls.store;
    auto [coll, content] = one_element(GetParam());
    // The expiry lives on the entry, so each kind behaves alike; the parameter picks which one.
    s.restore_collection("c", std::move(coll), content, 0);
    const uint64_t used = s.used_memory();
    EXPECT_EQ(s.pttl("c"), -1);
    EXPECT_TRUE(s.pexpire("c", 250));
    EXPECT_EQ(s.pttl("c"), 250);
    EXPECT_TRUE(s.persist("c"));
    EXPECT_EQ(s.pttl("c"), -1);
    // Changing the expiry does not change the cost.
    EXPECT_EQ(s.used_memory(), used);
    // '?' matches the one-byte key.
    EXPECT_EQ(s.keys("?"), std::vector<std::string>{"c"});
    EXPECT_TRUE(s.pexpire("c", 1));
    // The key expires at now + 1 and the clock moves by 1, so it is expired at exactly its
    // instant.
    ls.clock->advance(1);
    EXPECT_EQ(s.pttl("c"), -2);
    // 0: an expired key is not counted, yet it is removed, logged as Del and its memory freed.
    EXPECT_EQ(s.del(std::vector<std::string_view>{"c"}), 0u);
    EXPECT_EQ(s.used_memory(), 0u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 4u);
    // The clock has since advanced by 1, hence now - 1 + 250.
    expect_record(recs[0], WalRecordType::ExpireAt, "c", ls.clock->now_ms() - 1 + 250);
    expect_record(recs[1], WalRecordType::ExpireAt, "c", 0);
    // The current clock equals the instant set by pexpire with 1.
    expect_record(recs[2], WalRecordType::ExpireAt, "c", ls.clock->now_ms());
    expect_record(recs[3], WalRecordType::Del, "c");
}

// Gives readable test names; Set is handled after the switch so every path returns.
INSTANTIATE_TEST_SUITE_P(Kinds, KeyOpsOnEveryKind,
                         ::testing::Values(CollectionTag::List, CollectionTag::Hash, CollectionTag::Set),
                         [](const auto& info) {
                             switch (info.param) {
                                 case CollectionTag::List:
                                     return std::string("List");
                                 case CollectionTag::Hash:
                                     return std::string("Hash");
                                 case CollectionTag::Set:
                                     break;
                             }
                             return std::string("Set");
                         });

TEST(StoreKeys, FiltersLiveKeysOfEveryKindAcrossShards) {
    LoggedStore ls(64);
    Store& s = *ls.store;
    const uint64_t now = ls.clock->now_ms();
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {
        std::string k = "user:" + std::to_string(i);
        // i % 3 == 0 makes 100 keys expired, which leaves 200 live plus user:set.
        s.restore_string(k, "v", i % 3 == 0 ? now : 0);  // every third one expired
        if (i % 3 != 0) want.push_back(k);
    }
    auto [coll, content] = one_element(CollectionTag::Set);
    s.restore_collection("user:set", std::move(coll), content, 0);
    want.push_back("user:set");
    s.restore_string("other", "v", 0);
    const uint64_t used = s.used_memory();

    auto got = s.keys("user:*");
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The 201 user keys plus "other".
    EXPECT_EQ(s.keys("*").size(), want.size() + 1);
    // [1-2] matches one byte, so user:10 and user:21 are excluded.
    auto few = s.keys("user:[1-2]");
    std::sort(few.begin(), few.end());
    EXPECT_EQ(few, (std::vector<std::string>{"user:1", "user:2"}));
    EXPECT_TRUE(s.keys("nothing*").empty());
    // keys never removes what it skips.
    EXPECT_EQ(stored_count(s), 302u);
    EXPECT_EQ(s.used_memory(), used);
    EXPECT_TRUE(ls.records().empty());
}

TEST(StoreKeys, OnlyExpiredKeysGiveEmptyListAndStayStored) {
    LoggedStore ls(4);
    Store& s = *ls.store;
    const uint64_t now = ls.clock->now_ms();
    // Expiry at now - i: each key has expired, the first at exactly now.
    for (int i = 0; i < 20; ++i) s.restore_string("k" + std::to_string(i), "v", now - i);
    EXPECT_TRUE(s.keys("*").empty());
    EXPECT_EQ(stored_count(s), 20u);
    EXPECT_TRUE(ls.records().empty());
}

TEST(StoreFlush, ClearsEverythingAndLogsOneRecord) {
    LoggedStore ls(8);
    Store& s = *ls.store;
    const uint64_t now = ls.clock->now_ms();
    // Values of 0 to 39 bytes; every fifth key is already expired, so flush must clear live and
    // expired entries alike.
    for (int i = 0; i < 1000; ++i)
        s.restore_string("k" + std::to_string(i), std::string(static_cast<size_t>(i % 40), 'x'),
                         i % 5 == 0 ? now : 0);
    for (CollectionTag tag : {CollectionTag::List, CollectionTag::Hash, CollectionTag::Set}) {
        auto [coll, content] = one_element(tag);
        s.restore_collection("c" + std::to_string(static_cast<int>(tag)), std::move(coll), content, 0);
    }
    ASSERT_GT(s.used_memory(), 0u);

    s.flush();
    EXPECT_EQ(s.used_memory(), 0u);
    EXPECT_EQ(s.len(), 0u);
    EXPECT_EQ(stored_count(s), 0u);
    for (uint64_t i = 0; i < s.shard_count(); ++i) {
        EXPECT_EQ(s.table_bytes(i), 0u) << "shard " << i;
        // The tables give back their storage, not only their entries.
        EXPECT_FALSE(s.shard(i).table.has_storage()) << "shard " << i;
    }
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 1u);  // no Del records: the Flush stands for all of them
    EXPECT_EQ(recs[0].type, WalRecordType::Flush);
    // The complete encoded Flush record, byte for byte, as it stands in the log.
    EXPECT_EQ(ls.raw(), std::string("\x01\x00\x00\x00\xa6\xa3\xb4\xdb\x0c", 9));

    // The next insert starts a fresh table: 16 for the entry, 192 for the first footprint.
    s.restore_string("a", "b", 0);
    EXPECT_EQ(s.used_memory(), 208u);
}

TEST(StoreFlush, EmptyStoreStillLogsFlush) {
    LoggedStore ls(4);
    // Flush writes a record on every call, even when it removes nothing.
    ls.store->flush();
    ls.store->flush();
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, WalRecordType::Flush);
    EXPECT_EQ(recs[1].type, WalRecordType::Flush);
    EXPECT_EQ(ls.store->used_memory(), 0u);
}

// Flushes racing with writers on every shard: whatever interleaving happened, a final flush with no
// writer left must bring the accounting back to exactly zero.
TEST(StoreFlush, AccountingStaysExactUnderConcurrentWriters) {
    StoreConfig cfg;
    cfg.shards = 8;
    cfg.sweep_interval_ms = 0;
    auto clock = std::make_shared<ManualClock>();
    auto store = Store::build(cfg, clock);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Three writers, each cycling over 500 keys of its own prefix; every fourth step deletes, and
    // the rest set values of 0 to 63 bytes.
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&, t] {
            for (uint64_t i = 0; !stop.load(); ++i) {
                std::string k = "w" + std::to_string(t) + ":" + std::to_string(i % 500);
                if (i % 4 == 3) {
                    std::string_view kv = k;
                    // del takes a span, so one key is passed as a span of length 1.
                    store->del(std::span<const std::string_view>(&kv, 1));
                } else {
                    (void)store->set(k, std::string(i % 64, 'v'), std::nullopt, false, false);
                }
            }
        });
    }
    // 200 flushes from this thread, each followed by a keys scan, while the writers run.
    for (int i = 0; i < 200; ++i) {
        store->flush();
        (void)store->keys("w1:*");
    }
    stop = true;
    for (auto& w : writers) w.join();
    // Only after every writer has joined, so nothing can be added after this flush.
    store->flush();
    EXPECT_EQ(store->used_memory(), 0u);
    // Table footprints must also reach zero, not only the entry charges.
    for (uint64_t i = 0; i < store->shard_count(); ++i) EXPECT_EQ(store->table_bytes(i), 0u);
}

}  // namespace
}  // namespace tolvex
