/*
 * Tests an open-addressing table through a harness that pairs it with a hash of uint64 keys. The
 * tests check the growth rules (bucket count and room per item count), erase behaviour with erase
 * marks and in-place rehash, agreement with std::unordered_map under random operations, slot-order
 * indexing, and the byte hash's stability and spread. Every table operation gets its hash from the
 * harness, so find and insert always agree on where a key starts probing.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

#include "core/hash.hpp"
#include "core/table.hpp"

namespace tolvex {
namespace {

struct KV {
    uint64_t key;
    uint64_t value;
};

// A deliberately weak hash (few distinct tags and groups) so probing and erase marks are exercised.
uint64_t weak_hash(uint64_t k) { return (k % 13) | ((k % 7) << 7); }
// A fixed HashKeys makes this hash, and so the slot layout, the same on every run.
uint64_t good_hash(uint64_t k) { return hash_bytes(HashKeys{{1, 2, 3, 4}}, &k, sizeof k); }

template <class H>
struct Harness {
    OpenTable<KV> t;
    H h;
    // The table gets the hash plus an equality predicate; a miss comes back as null, which the
    // random test relies on.
    KV* find(uint64_t k) { return t.find(h(k), [k](const KV& s) { return s.key == k; }); }
    void insert(uint64_t k, uint64_t v) {
        // The callback lets the table recompute a stored entry's hash from its key. Callers here
        // only insert keys not yet present: the random test checks find first.
        t.insert_new(h(k), KV{k, v}, [this](const KV& s) { return h(s.key); });
    }
};

TEST(OpenTable, CapacityFollowsTheGrowthRules) {
    EXPECT_EQ(table_capacity_for(0), 0u);
    // Small tables keep one bucket free, so 4 buckets give 3 slots; from 16 buckets on, 7/8 is
    // usable: 16 gives 14, 1024 gives 896.
    EXPECT_EQ(table_capacity_for(4), 3u);
    EXPECT_EQ(table_capacity_for(8), 7u);
    EXPECT_EQ(table_capacity_for(16), 14u);
    EXPECT_EQ(table_capacity_for(1024), 896u);
    EXPECT_EQ(table_bucket_count_for(1), 4u);
    EXPECT_EQ(table_bucket_count_for(3), 4u);
    EXPECT_EQ(table_bucket_count_for(4), 8u);
    EXPECT_EQ(table_bucket_count_for(7), 8u);
    EXPECT_EQ(table_bucket_count_for(8), 16u);
    // The result is the smallest power of two, at least 4, whose capacity holds the items: 15
    // items exceed 16 buckets' 14 slots, so 32.
    EXPECT_EQ(table_bucket_count_for(15), 32u);

    Harness<uint64_t (*)(uint64_t)> t{{}, good_hash};
    // (items after insert, expected bucket count, expected room)
    struct Step {
        uint64_t items, buckets, room;
    };
    // The growth steps follow from the capacities above: the 15th insert moves the table from 16
    // to 32 buckets and the room to 28.
    const Step steps[] = {{1, 4, 3}, {3, 4, 3}, {4, 8, 7}, {7, 8, 7}, {8, 16, 14}, {14, 16, 14}, {15, 32, 28},
                          {29, 64, 56}};
    uint64_t next = 0;
    for (const Step& s : steps) {
        while (t.t.size() < s.items) t.insert(next, next), ++next;
        EXPECT_EQ(t.t.bucket_count(), s.buckets) << "items " << s.items;
        EXPECT_EQ(t.t.room(), s.room) << "items " << s.items;
    }
}

TEST(OpenTable, EraseInSmallTableReturnsSlotToBudget) {
    Harness<uint64_t (*)(uint64_t)> t{{}, good_hash};
    for (uint64_t k = 0; k < 5; ++k) t.insert(k, k);
    ASSERT_EQ(t.t.bucket_count(), 8u);
    t.t.erase(t.find(2));
    EXPECT_EQ(t.t.room(), 7u);
    // The numbers show room as size plus growth_left: 4 + 3 = 7. In a table this small, an erase
    // gives its slot back to the budget.
    EXPECT_EQ(t.t.growth_left(), 3u);
}

TEST(OpenTable, EraseMarksLeaveRoomUntilRehashInPlace) {
    // Every key starts probing at group 0: 28 keys in 32 slots fill group 0 and spill into group 1.
    Harness<uint64_t (*)(uint64_t)> t{{}, [](uint64_t k) { return k % 13; }};
    for (uint64_t k = 0; k < 28; ++k) t.insert(k, k);
    ASSERT_EQ(t.t.bucket_count(), 32u);
    ASSERT_EQ(t.t.growth_left(), 0u);
    // Erasing the whole full group leaves erase marks: lookups of spilled keys probe past them.
    for (uint64_t i = 0; i < 16; ++i) {
        ASSERT_TRUE(t.t.is_full(i));
        t.t.erase(&t.t.slot_at(i));
    }
    EXPECT_EQ(t.t.size(), 12u);
    // Here room is 12 + 0: erase marks do not return budget the way the small-table erase does.
    EXPECT_EQ(t.t.room(), 12u);
    // Each remaining key must still be found, so probing has to continue past the erase marks.
    t.t.for_each([&](const KV& kv) { EXPECT_EQ(t.find(kv.key), &kv); });
    // No budget and 12 + 1 <= 14: the next insert rehashes in place and the room returns to capacity.
    t.insert(1000, 1);
    EXPECT_EQ(t.t.bucket_count(), 32u);
    // 28 is the full capacity of 32 buckets: the in-place rehash dropped every erase mark.
    EXPECT_EQ(t.t.room(), 28u);
    EXPECT_EQ(t.t.size(), 13u);
}

TEST(OpenTable, RandomOperationsMatchReferenceMap) {
    for (auto hash : {weak_hash, good_hash}) {
        Harness<uint64_t (*)(uint64_t)> t{{}, hash};
        std::unordered_map<uint64_t, uint64_t> ref;
        // A fixed seed makes any failure reproducible. Keys below 3000 repeat often, so updates
        // and erases mostly hit existing keys.
        std::mt19937_64 rng(42);
        for (int i = 0; i < 200000; ++i) {
            uint64_t k = rng() % 3000;
            switch (rng() % 3) {
                case 0:
                    if (KV* s = t.find(k)) {
                        s->value = i;
                    } else {
                        t.insert(k, i);
                    }
                    ref[k] = i;
                    break;
                case 1:
                    if (KV* s = t.find(k)) t.t.erase(s);
                    ref.erase(k);
                    break;
                default: {
                    KV* s = t.find(k);
                    auto it = ref.find(k);
                    ASSERT_EQ(s != nullptr, it != ref.end());
                    if (s) {
                        ASSERT_EQ(s->value, it->second);
                    }
                }
            }
            ASSERT_EQ(t.t.size(), ref.size());
            ASSERT_LE(t.t.room(), t.t.capacity());
        }
        uint64_t seen = 0;
        t.t.for_each([&](const KV& s) {
            ++seen;
            EXPECT_EQ(ref.at(s.key), s.value);
        });
        EXPECT_EQ(seen, ref.size());
    }
}

TEST(OpenTable, NthFullIndexWalksSlotOrder) {
    Harness<uint64_t (*)(uint64_t)> t{{}, good_hash};
    for (uint64_t k = 0; k < 100; ++k) t.insert(k, k);
    uint64_t n = 0;
    for (uint64_t i = 0; i < t.t.bucket_count(); ++i) {
        if (!t.t.is_full(i)) continue;
        // nth_full_index counts full slots from zero in slot order.
        EXPECT_EQ(t.t.nth_full_index(n), i);
        ++n;
    }
    EXPECT_EQ(n, 100u);
}

TEST(KeyHash, IsStableAndSpreadsShortKeys) {
    const HashKeys k{{0x24826a8cce090eb7ull, 0xfe7aafc685543c64ull, 0x77d69664a2c8902bull, 0x83bf7e4c1143521aull}};
    // Same bytes, same hash; every length path (0, 1-3, 4-7, 8-16, over 16 in blocks) distinguishes one-bit
    // changes.
    for (size_t len : {0u, 1u, 3u, 4u, 7u, 8u, 16u, 17u, 48u, 49u, 200u}) {
        std::string s(len, 'a');
        EXPECT_EQ(hash_bytes(k, s), hash_bytes(k, std::string(s)));
        if (len > 0) {
            std::string t = s;
            t[len - 1] ^= 1;
            EXPECT_NE(hash_bytes(k, s), hash_bytes(k, t)) << len;
            t = s;
            t[0] ^= 0x40;
            EXPECT_NE(hash_bytes(k, s), hash_bytes(k, t)) << len;
        }
        // A trailing zero byte must change the hash, so the length itself feeds the result.
        EXPECT_NE(hash_bytes(k, s), hash_bytes(k, s + '\0')) << len;
    }
    // Upper 32 bits (the shard choice) spread evenly over 64 shards.
    int counts[64] = {};
    for (int i = 0; i < 64000; ++i) {
        std::string key = "key:" + std::to_string(i);
        counts[(hash_bytes(k, key) >> 32) & 63]++;
    }
    for (int c : counts) {
        // 64000 keys over 64 shards average 1000 each; the test accepts counts from 801 to 1199.
        EXPECT_GT(c, 800);
        EXPECT_LT(c, 1200);
    }
}

}  // namespace
}  // namespace tolvex
