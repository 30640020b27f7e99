/*
 * Tests the store's string commands: set with NX, XX and a TTL, get, mget, append, incr_by, mset,
 * restore_string and del. Most tests build a LoggedStore, which gives a store, a manual clock and
 * the records the store logs. After each write they check the returned value, the key's buffer
 * capacity, used_memory and those records. The hook test wraps each write in hook_calls, whose
 * second callable reads the key's buffer at the moment the hook is told, so it can show the hook
 * ran before the old buffer was replaced or freed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "collection_fixture.hpp"
#include "core/store.hpp"
#include "hook_fixture.hpp"
#include "wal_fixture.hpp"

namespace tolvex {
namespace {

using testing::accounted_total;
using testing::entry_of;
using testing::hook_calls;
using testing::LoggedStore;
using testing::make_collection_store;
using testing::ManualClock;
using testing::set_expires_at;

// Passed as the TTL argument, nullopt stores the key with no expiry: expires_at is 0, as the
// collection-replacing test checks.
constexpr auto kNoTtl = std::nullopt;

TEST(StringOps, SetNxXxAgainstLiveMissingAndExpiredKeys) {
    LoggedStore ls;
    auto& s = *ls.store;
    // The two flags are NX then XX, and the result is true only when the value was stored. With
    // both flags set, NX needs the key missing and XX needs it present, so no key can pass.
    EXPECT_FALSE(s.set("k", "v", kNoTtl, false, true).value());  // XX on missing
    EXPECT_TRUE(s.set("k", "v1", kNoTtl, true, false).value());  // NX on missing
    EXPECT_FALSE(s.set("k", "v2", kNoTtl, true, false).value());  // NX on live
    EXPECT_TRUE(s.set("k", "v3", kNoTtl, false, true).value());  // XX on live
    EXPECT_FALSE(s.set("k", "v4", kNoTtl, true, true).value());  // both: never stores
    EXPECT_FALSE(s.set("gone", "v4", kNoTtl, true, true).value());
    EXPECT_EQ(s.get("k").value(), "v3");
    // A TTL of 5 and an advance of 5 leave expires_at equal to now, which counts as expired. NX
    // therefore treats the key as missing and stores over it.
    s.set("e", "old", 5, false, false);
    ls.clock->advance(5);
    EXPECT_TRUE(s.set("e", "new", kNoTtl, true, false).value());  // NX on expired: removed first
    EXPECT_EQ(s.get("e").value(), "new");
}

TEST(StringOps, SetTtlArithmetic) {
    LoggedStore ls;
    auto& s = *ls.store;
    ls.clock->set(1000);
    s.set("a", "v", 1, false, false);
    s.set("b", "v", ~uint64_t{0}, false, false);  // saturates
    ls.clock->set(0);
    s.set("c", "v", 0, false, false);  // 0 + 0 gives 1, not "no expiry"
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 3u);
    // expires_at is now plus the TTL: 1000 + 1 = 1001. 1000 + ~0 would wrap past zero, so it is
    // held at ~0 instead.
    EXPECT_EQ(recs[0].expires_at, 1001u);
    EXPECT_EQ(recs[1].expires_at, ~uint64_t{0});
    EXPECT_EQ(recs[2].expires_at, 1u);
}

TEST(StringOps, SetOverCollectionReplacesItAndDropsExpiry) {
    LoggedStore ls;
    auto& s = *ls.store;
    Collection c{ByteHash()};
    c.hash()->set("f", "v");
    s.restore_collection("k", std::move(c), pair_cost(1, 1), 5'000'000);
    EXPECT_TRUE(s.set("k", "str", kNoTtl, false, false).value());
    EXPECT_EQ(s.get("k").value(), "str");
    // Only the first table (192) and the new string's charge of 16 remain: the collection's charge
    // has gone with it, and so has its expiry.
    EXPECT_EQ(s.used_memory(), 192 + 16u);
    const Entry* e = s.find_entry(0, Store::key_hash("k"), "k");
    EXPECT_EQ(e->expires_at, 0u);
}

TEST(StringOps, GetOnCollectionIsWrongTypeButStamps) {
    auto clock = std::make_shared<testing::ManualClock>();
    StoreConfig cfg;
    cfg.shards = 1;
    // A memory limit is set so that reads stamp entries. With no limit, the other tests show the
    // stamp stays 0.
    cfg.max_memory = 1 << 20;
    cfg.sweep_interval_ms = 0;
    auto s = Store::build(cfg, clock);
    s->set("a", "1", kNoTtl, false, false);  // stamp 0
    Collection c{ByteSet()};
    s->restore_collection("k", std::move(c), 0, 0);  // never stamped
    EXPECT_EQ(s->get("k").error(), StoreError::WrongType);
    // The get stamps the entry before it refuses the collection. mget gives nullopt for both the
    // collection and the missing key, not an error.
    EXPECT_EQ(s->find_entry(0, Store::key_hash("k"), "k")->load_lru(), 1u);
    EXPECT_EQ(s->mget(std::vector<std::string_view>{"a", "k", "zz"}),
              (std::vector<std::optional<std::string>>{"1", std::nullopt, std::nullopt}));
}

TEST(StringOps, AppendGrowthAndAccounting) {
    LoggedStore ls;
    auto& s = *ls.store;
    // Key "k" plus 15 bytes fill the 16-byte buffer exactly. One more byte doubles the capacity to
    // 32, and used_memory rises by the 16-byte difference. append returns the new value length.
    s.set("k", std::string(15, 'x'), kNoTtl, false, false);  // capacity 16, cost 16
    const uint64_t before = s.used_memory();
    EXPECT_EQ(s.append("k", "y").value(), 16u);  // grows to 32
    EXPECT_EQ(s.used_memory(), before + 16);
    EXPECT_EQ(s.find_entry(0, Store::key_hash("k"), "k")->capacity(), 32u);

    // "j" plus "1" is 2 bytes yet is charged 16. Growing it to capacity 8 stays within that
    // charge, so used_memory does not move.
    s.set("j", "1", kNoTtl, false, false);  // capacity 2
    const uint64_t before2 = s.used_memory();
    EXPECT_EQ(s.append("j", "2").value(), 2u);
    EXPECT_EQ(s.find_entry(0, Store::key_hash("j"), "j")->capacity(), 8u);
    EXPECT_EQ(s.used_memory(), before2);  // still 16

    EXPECT_EQ(s.append("new", "abc").value(), 3u);
    EXPECT_EQ(s.append("new", "").value(), 3u);  // still logs a Set
    EXPECT_EQ(s.get("new").value(), "abc");
    // There are six records, one Set per set and per append. Each append logs the whole new value,
    // not the appended bytes.
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(recs[1].value, std::string(15, 'x') + "y");
    EXPECT_EQ(recs[3].value, "12");
    EXPECT_EQ(recs[4].value, "abc");
    EXPECT_EQ(recs[5].value, "abc");
}

// A buffer given spare room by append keeps its capacity in front of the key; growing it again,
// overwriting it at its exact capacity, stamping it and replacing it must all see the same key,
// value and charge as an entry built whole.
TEST(StringOps, AppendedBufferKeepsKeyValueStampAndCharge) {
    // The limit is set only so that gets stamp the entry, which the stamp check needs.
    LoggedStore ls(1, 1 << 20, EvictionPolicy::AllKeysLru);
    auto& s = *ls.store;
    const uint64_t h = Store::key_hash("key");
    auto entry = [&] { return s.find_entry(0, h, "key"); };
    ASSERT_TRUE(s.set("key", "abcde", kNoTtl, false, false).value());  // capacity 8: built whole
    // base is all usage except this key's charge. The 8-byte buffer ("key" plus "abcde") is
    // charged 16.
    const uint64_t base = s.used_memory() - 16;
    EXPECT_EQ(s.append("key", "f").value(), 6u);  // spare form, capacity 16
    EXPECT_EQ(entry()->capacity(), 16u);
    // 3 key bytes plus 26 value bytes is 29, more than 16, so the buffer doubles to 32 and the
    // charge follows it.
    EXPECT_EQ(s.append("key", std::string(20, 'g')).value(), 26u);  // regrown in the spare form: 32
    EXPECT_EQ(entry()->capacity(), 32u);
    EXPECT_EQ(s.used_memory(), base + 32);
    EXPECT_EQ(s.get("key").value(), "abcdef" + std::string(20, 'g'));
    // A later get must raise the stamp, just as it would for an entry built whole.
    const uint32_t stamp = entry()->load_lru();
    EXPECT_EQ(s.get("key").value()->size(), 26u);
    EXPECT_GT(entry()->load_lru(), stamp);
    // key + value == capacity: overwritten in place, the charge stays.
    ASSERT_TRUE(s.set("key", std::string(29, 'h'), kNoTtl, false, false).value());
    EXPECT_EQ(s.get("key").value(), std::string(29, 'h'));
    EXPECT_EQ(entry()->capacity(), 32u);
    EXPECT_EQ(entry()->key(), "key");
    EXPECT_EQ(s.used_memory(), base + 32);
    ASSERT_TRUE(s.set("key", "z", kNoTtl, false, false).value());  // a new buffer built whole
    // The one-byte value is built whole at capacity 4 (3 + 1) and charged the 16 minimum, not the
    // 32 of the buffer it replaces.
    EXPECT_EQ(entry()->capacity(), 4u);
    EXPECT_EQ(s.used_memory(), base + 16);
    // Appending to a missing key creates it. The empty key holding an empty value has length 0.
    EXPECT_EQ(s.append("", "").value(), 0u);  // the empty key with an empty value
    EXPECT_EQ(s.get("").value(), "");
}

// A value of the same size goes into the existing buffer: new bytes replace the old, equal bytes
// leave it as it is; both log their Set record and keep the charge.
TEST(StringOps, SameSizeOverwriteReplacesBytesAndLogs) {
    LoggedStore ls;
    auto& s = *ls.store;
    ASSERT_TRUE(s.set("k", "abcdef", 5000, false, false).value());
    const uint64_t used = s.used_memory();
    ASSERT_TRUE(s.set("k", "abcdeg", kNoTtl, false, false).value());
    EXPECT_EQ(s.get("k").value(), "abcdeg");
    // The overwrite gave no TTL, so the earlier expiry of 5000 is dropped, even though the buffer
    // is reused.
    EXPECT_EQ(s.pttl("k"), -1);
    ASSERT_TRUE(s.set("k", "abcdeg", 7000, false, false).value());
    EXPECT_EQ(s.get("k").value(), "abcdeg");
    // The bytes are unchanged, but the new TTL still applies, and this write logs its own record
    // carrying that expiry.
    EXPECT_EQ(s.pttl("k"), 7000);
    ASSERT_TRUE(s.set("k", "zbcdeg", kNoTtl, false, false).value());
    EXPECT_EQ(s.get("k").value(), "zbcdeg");
    EXPECT_EQ(s.used_memory(), used);
    const auto recs = ls.records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[2].value, "abcdeg");
    EXPECT_NE(recs[2].expires_at, 0u);
    EXPECT_EQ(recs[3].value, "zbcdeg");
}

TEST(StringOps, AppendAdmitsWhatTheGrownBufferCharges) {
    // 600,000 bytes doubled is 1,200,000: the need is that growth, not the one appended byte.
    for (auto policy : {EvictionPolicy::NoEviction, EvictionPolicy::AllKeysLru}) {
        // With a 1,000,000 limit the store accepts 600,000 bytes, but doubling that buffer would
        // charge 1,200,000, which can never fit.
        LoggedStore ls(1, 1'000'000, policy);
        auto& s = *ls.store;
        const std::string big(600'000, 'x');
        ASSERT_TRUE(s.set("k", big, kNoTtl, false, false).value());
        const uint64_t used = s.used_memory();
        auto r = s.append("k", "y");
        EXPECT_LE(s.used_memory(), 1'000'000u);
        if (policy == EvictionPolicy::NoEviction) {
            EXPECT_EQ(r.error(), StoreError::OutOfMemory);
            EXPECT_EQ(s.used_memory(), used);
            // Under NoEviction the append fails with OutOfMemory and leaves both the value and the
            // charge untouched.
            EXPECT_TRUE(s.get("k").value() == big);  // (not EXPECT_EQ: 600 kB in a failure message)
        } else {
            // The key itself was the one to evict; the append then made a new one-byte value.
            EXPECT_EQ(r.value(), 1u);
            EXPECT_EQ(s.get("k").value(), "y");
        }
    }
    // Within the spare capacity the append charges nothing and needs nothing.
    LoggedStore ls(1, 260, EvictionPolicy::NoEviction);
    auto& s = *ls.store;
    s.set("k", std::string(15, 'x'), kNoTtl, false, false);
    ASSERT_EQ(s.append("k", "y").value(), 16u);  // capacity 32 now, 16 spare
    ASSERT_TRUE(s.set("fill", std::string(24, 'f'), kNoTtl, false, false).value());
    const uint64_t used = s.used_memory();
    // k's buffer (capacity 32) and fill's buffer (4 + 24 rounded to 32) plus the table make 256,
    // leaving 4 bytes of limit.
    ASSERT_EQ(used, 256u);  // 32 + 32 + the table's 192: 15 more bytes would not fit
    // 1 key byte plus 16 plus 15 is exactly 32, the spare capacity. The need is therefore zero,
    // and the append passes with only 4 bytes left under the limit.
    EXPECT_EQ(s.append("k", std::string(15, 'z')).value(), 31u);
    EXPECT_EQ(s.used_memory(), used);
}

// Regrowing or freeing a string buffer of more than kLargeString bytes is long work: the thread's hook
// is told first, while the key still holds the old buffer. A buffer of kLargeString bytes is regrown
// and freed without telling it, and a write that neither regrows nor frees a buffer tells nothing.
TEST(StringOps, RegrowingOrFreeingALargeStringTellsTheHookFirst) {
    enum class Op { Append, AppendIntoRoom, Set, SameSizeSet, MsetBatched, MsetUnderLimit, IncrBy, Restore, Delete,
                    ExpiredGet };
    struct Case {
        const char* name;
        Op op;
        uint64_t buffer;  // key and value bytes of the string the write meets
        int told;
        char fill = 'x';  // the value's bytes
    };
    // kLarge is one byte over the threshold and kSmall sits exactly at it, so each pair of cases
    // probes both sides of the boundary.
    constexpr uint64_t kLarge = kLargeString + 1;
    constexpr uint64_t kSmall = kLargeString;
    const Case cases[] = {
        {"append that regrows a large string", Op::Append, kLarge, 1},
        {"append that regrows a small string", Op::Append, kSmall, 0},
        {"append into a large string's spare room", Op::AppendIntoRoom, kLarge, 0},
        {"set over a large string", Op::Set, kLarge, 1},
        {"set over a small string", Op::Set, kSmall, 0},
        {"same-size set over a large string (rewritten in place)", Op::SameSizeSet, kLarge, 0},
        {"batched mset over a large string", Op::MsetBatched, kLarge, 1},
        {"batched mset over a small string", Op::MsetBatched, kSmall, 0},
        {"mset under a memory limit over a large string", Op::MsetUnderLimit, kLarge, 1},
        {"incr over a large string (NotInteger, nothing freed)", Op::IncrBy, kLarge, 0},
        {"incr over a large number (leading zeros)", Op::IncrBy, kLarge, 1, '0'},
        {"a loaded string over a large string", Op::Restore, kLarge, 1},
        {"delete of a large string", Op::Delete, kLarge, 1},
        {"delete of a small string", Op::Delete, kSmall, 0},
        {"read of an expired large string", Op::ExpiredGet, kLarge, 1},
        {"read of an expired small string", Op::ExpiredGet, kSmall, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        // Only the MsetUnderLimit case sets a memory limit (1 GiB). Every other case runs with
        // limit 0, meaning no limit.
        auto s = make_collection_store(1, c.op == Op::MsetUnderLimit ? uint64_t{1} << 30 : 0,
                                       EvictionPolicy::NoEviction, clock);
        // The value is buffer - 1 bytes, so with the one-byte key the string holds exactly
        // c.buffer bytes.
        ASSERT_TRUE(s->set("k", std::string(c.buffer - 1, c.fill), kNoTtl, false, false).value());
        if (c.op == Op::AppendIntoRoom) {
            // After this append the capacity has doubled, so the "z" appended later fits the spare
            // room and nothing is regrown.
            ASSERT_EQ(s->append("k", "y").value(), c.buffer);  // doubles the buffer
        }
        const uint64_t capacity = entry_of(*s, "k")->capacity();
        if (c.op == Op::ExpiredGet) {
            // Setting expiry to now + 1 and advancing 2 puts it in the past, so the get finds the
            // key expired and removes it.
            set_expires_at(*s, "k", clock->now_ms() + 1);
            clock->advance(2);
        }
        const std::pair<std::string_view, std::string_view> pairs[] = {{"k", "v"}};
        const std::string_view keys[] = {"k"};
        // What the hook sees: the key's buffer when told (0 once the entry has left the table).
        uint64_t capacity_when_told = 0;
        // hook_calls runs the first callable and returns how many times the hook was told. The
        // second callable runs at each telling and records the key's capacity then.
        const int told = hook_calls(
            [&] {
                switch (c.op) {
                    case Op::Append:
                    case Op::AppendIntoRoom: EXPECT_TRUE(s->append("k", "z").has_value()); break;
                    case Op::Set: EXPECT_TRUE(s->set("k", "v", kNoTtl, false, false).value()); break;
                    case Op::SameSizeSet:
                        EXPECT_TRUE(s->set("k", std::string(c.buffer - 1, 'w'), kNoTtl, false, false).value());
                        break;
                    case Op::MsetBatched:
                    case Op::MsetUnderLimit: EXPECT_TRUE(s->mset(pairs).has_value()); break;
                    case Op::IncrBy:
                        if (c.fill == '0')
                            EXPECT_EQ(s->incr_by("k", 1).value(), 1);
                        else
                            EXPECT_EQ(s->incr_by("k", 1).error(), StoreError::NotInteger);
                        break;
                    case Op::Restore: s->restore_string("k", "v", 0); break;
                    case Op::Delete: EXPECT_EQ(s->del(keys), 1u); break;
                    case Op::ExpiredGet: EXPECT_FALSE(s->get("k").value().has_value()); break;
                }
            },
            [&] {
                const Entry* e = entry_of(*s, "k");
                if (e != nullptr && e->is_string()) capacity_when_told = e->capacity();
            });
        EXPECT_EQ(told, c.told);
        const bool key_stays = c.op != Op::Delete && c.op != Op::ExpiredGet;
        // If the hook was told and the key stays, its buffer at that moment must still be the old
        // one. That is the capacity captured before the write.
        if (told != 0 && key_stays) {
            EXPECT_EQ(capacity_when_told, capacity);
        }
        EXPECT_EQ(entry_of(*s, "k") != nullptr, key_stays);
        // Every case must end with the per-entry charges summing to used_memory.
        EXPECT_EQ(accounted_total(*s), s->used_memory());
    }
}

TEST(StringOps, AppendAndIncrKeepExpiryAndRefuseCollections) {
    LoggedStore ls;
    auto& s = *ls.store;
    s.set("a", "x", 500, false, false);
    s.set("n", "41", 700, false, false);
    s.append("a", "y");
    EXPECT_EQ(s.incr_by("n", 1).value(), 42);
    const uint64_t now = ls.clock->now_ms();
    // The clock has not moved, so the TTLs set earlier (500 and 700) must still be in place after
    // the append and the increment.
    EXPECT_EQ(s.find_entry(0, Store::key_hash("a"), "a")->expires_at, now + 500);
    EXPECT_EQ(s.find_entry(0, Store::key_hash("n"), "n")->expires_at, now + 700);
    s.restore_collection("c", Collection{ByteList()}, 0, 0);
    EXPECT_EQ(s.append("c", "x").error(), StoreError::WrongType);
    EXPECT_EQ(s.incr_by("c", 1).error(), StoreError::WrongType);
    auto recs = ls.records();
    // The last record is the increment's Set, which carries the kept expiry rather than none.
    EXPECT_EQ(recs.back().value, "42");
    EXPECT_EQ(recs.back().expires_at, ls.clock->now_ms() + 700);
}

TEST(StringOps, IncrParsingAndOverflow) {
    struct Case {
        const char* stored;
        int64_t delta;
        std::optional<int64_t> result;
        std::optional<StoreError> error;
    };
    const Case cases[] = {
        {"007", 1, 8, {}},
        {"-0", 5, 5, {}},
        {"9223372036854775807", 1, {}, StoreError::Overflow},
        {"-9223372036854775808", -1, {}, StoreError::Overflow},
        {"-9223372036854775808", 0, INT64_MIN, {}},
        {"9223372036854775808", 0, {}, StoreError::NotInteger},
        {"-9223372036854775809", 0, {}, StoreError::NotInteger},
        {" 1", 1, {}, StoreError::NotInteger},
        {"+1", 1, {}, StoreError::NotInteger},
        {"1.5", 1, {}, StoreError::NotInteger},
        {"", 1, {}, StoreError::NotInteger},
        {"-", 1, {}, StoreError::NotInteger},
        {"1 ", 1, {}, StoreError::NotInteger},
    };
    for (const Case& c : cases) {
        LoggedStore ls;
        auto& s = *ls.store;
        s.set("k", c.stored, kNoTtl, false, false);
        auto r = s.incr_by("k", c.delta);
        if (c.result) {
            ASSERT_TRUE(r.has_value()) << c.stored;
            EXPECT_EQ(*r, *c.result) << c.stored;
            EXPECT_EQ(s.get("k").value(), std::to_string(*c.result)) << c.stored;
        } else {
            ASSERT_FALSE(r.has_value()) << c.stored;
            EXPECT_EQ(r.error(), *c.error) << c.stored;
            // A failed increment leaves the stored text as it was, and logs nothing beyond the
            // initial set.
            EXPECT_EQ(s.get("k").value(), c.stored) << "value unchanged";
            EXPECT_EQ(ls.records().size(), 1u) << "no record for a failure";
        }
    }
}

TEST(StringOps, IncrOnMissingKeyStoresDelta) {
    LoggedStore ls;
    EXPECT_EQ(ls.store->incr_by("k", -17).value(), -17);
    EXPECT_EQ(ls.store->get("k").value(), "-17");
    // The missing key is created holding the delta as decimal text: the first table (192) plus the
    // 16 minimum charge for "k" and "-17".
    EXPECT_EQ(ls.store->used_memory(), 192 + 16u);
}

TEST(StringOps, MsetStopsAtFirstFailure) {
    // The limit is 224. "a" brings usage to 208, so "b" with its 40-byte value cannot fit.
    LoggedStore ls(1, 208 + 16);
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"a", "1"}, {"b", std::string_view("0123456789012345678901234567890123456789")}, {"c", "3"}};
    EXPECT_EQ(ls.store->mset(pairs).error(), StoreError::OutOfMemory);
    // mset stops at "b" and does not undo "a". "c" is never tried, so only a's Set is logged.
    EXPECT_EQ(ls.store->get("a").value(), "1");
    EXPECT_EQ(ls.store->get("b").value(), std::nullopt);
    EXPECT_EQ(ls.store->get("c").value(), std::nullopt);
    EXPECT_EQ(ls.records().size(), 1u);
}

TEST(StringOps, EmptyKeysAndValuesAreOrdinary) {
    LoggedStore ls;
    auto& s = *ls.store;
    EXPECT_TRUE(s.set("", "", kNoTtl, false, false).value());
    EXPECT_EQ(s.get("").value(), "");
    // Only the first table is charged: an empty key with an empty value has a zero-byte buffer.
    EXPECT_EQ(s.used_memory(), 192u);  // an empty buffer costs 0
    EXPECT_EQ(s.append("", "ab").value(), 2u);
    EXPECT_EQ(s.get("").value(), "ab");
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].key, "");
}

}  // namespace
}  // namespace tolvex
