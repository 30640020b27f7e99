/*
 * Tests the hash operations of Store (hset, hget, hdel, hlen and hgetall) by checking three things
 * together: the values read back, the byte accounting in used_memory and per-key content bytes,
 * and the log records a LoggedStore captures. After the main scenarios, used_memory is compared
 * with accounted_total so that the charges and the tally stay equal. Further cases cover the
 * admission check under a memory limit and every operation on a key of another kind. They also
 * cover keys whose expiry has passed, empty hashes loaded through restore_collection, and the
 * order in which hgetall lists pairs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collection_fixture.hpp"
#include "core/store.hpp"

namespace tolvex {
namespace {

using testing::accounted_total;
using testing::content_bytes_of;
using testing::entry_of;
using testing::error_of;
using testing::Kind;
using testing::LoggedStore;
using testing::make_collection_store;
using testing::make_kind;
using testing::ManualClock;
using testing::set_expires_at;
using testing::set_limit;

TEST(HashOps, HsetOnMissingKeyChargesEntryPairAndFirstTable) {
    auto s = make_collection_store();
    // true means the field was new; false, as in later tests, means an existing field's value was
    // replaced.
    auto r = s->hset("h", "f", "v");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    // 80 + 16 for the entry, 56 + 16 + 16 for the pair, 192 for a shard table of room 3.
    EXPECT_EQ(content_bytes_of(*s, "h"), 88u);
    // 96 for the entry, 88 for the pair counted as content, and 192 for the first table.
    EXPECT_EQ(s->used_memory(), 96u + 88u + 192u);
    EXPECT_EQ(s->used_memory(), accounted_total(*s));
    EXPECT_EQ(s->hget("h", "f").value(), "v");
    EXPECT_EQ(s->hlen("h").value(), 1u);
    EXPECT_EQ(entry_of(*s, "h")->expires_at, 0u);
}

TEST(HashOps, ReplacingAValueChargesTheRoundedDifference) {
    auto s = make_collection_store();
    ASSERT_TRUE(s->hset("h", "f", "12345").value());
    const uint64_t base = s->used_memory();
    const uint64_t content = content_bytes_of(*s, "h");

    // 5 -> 20 bytes: round16 goes from 16 to 32.
    auto r = s->hset("h", "f", std::string(20, 'x'));
    // false: the field already existed, so this call is a replacement.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(s->used_memory(), base + 16);
    EXPECT_EQ(content_bytes_of(*s, "h"), content + 16);
    EXPECT_EQ(s->hget("h", "f").value(), std::string(20, 'x'));

    // 20 -> 10 bytes: back down by 16; 10 -> 0 bytes: down by 16 more.
    EXPECT_FALSE(s->hset("h", "f", "0123456789").value());
    EXPECT_EQ(s->used_memory(), base);
    EXPECT_FALSE(s->hset("h", "f", "").value());
    // round16 of 0 is 0, so an empty value is charged nothing, which ends 16 below base.
    EXPECT_EQ(s->used_memory(), base - 16);
    EXPECT_EQ(s->hget("h", "f").value(), "");
    EXPECT_EQ(s->hlen("h").value(), 1u);
    EXPECT_EQ(s->used_memory(), accounted_total(*s));
}

TEST(HashOps, AdmissionNeedIsANewHashWithANewPairPlusTableGrowth) {
    auto clock = std::make_shared<ManualClock>();
    // On an empty store the need is 136 + 16 (key) + 16 (field) + 16 (value) + 192 (first table):
    // exactly what the hash then costs.
    {
        auto s = make_collection_store(1, 375, EvictionPolicy::NoEviction, clock);
        // One byte short of 376: the call is refused before any change, so nothing is charged and
        // no entry is created.
        EXPECT_EQ(error_of(s->hset("h", "f", "v")), StoreError::OutOfMemory);
        EXPECT_EQ(s->used_memory(), 0u);
        EXPECT_EQ(entry_of(*s, "h"), nullptr);
        set_limit(*s, clock, 376);
        EXPECT_TRUE(s->hset("h", "f", "v").value());
        // 96 + 88 + 192 = 376, so the admitted figure is exactly what was charged.
        EXPECT_EQ(s->used_memory(), 376u);
    }
    // Replacing a value by a shorter one still needs the full figure (the key is present: no growth).
    auto s = make_collection_store(1, 0, EvictionPolicy::NoEviction, clock);
    ASSERT_TRUE(s->hset("hk", "f", std::string(20, 'x')).value());
    const uint64_t used = s->used_memory();
    // 184 is the new-hash-with-new-pair part without the 192 of table growth, since the key
    // already exists.
    const uint64_t need = 136 + 16 + 16 + 16;
    set_limit(*s, clock, used + need - 1);
    // Admission asks for the full figure and not the actual change, so even a shrinking replace is
    // refused, and the 20-byte value stays.
    EXPECT_EQ(error_of(s->hset("hk", "f", "short")), StoreError::OutOfMemory);
    EXPECT_EQ(s->used_memory(), used);
    EXPECT_EQ(s->hget("hk", "f").value(), std::string(20, 'x'));
    set_limit(*s, clock, used + need);
    EXPECT_FALSE(s->hset("hk", "f", "short").value());
    // 20 bytes cost 32 and 5 bytes cost 16, so the replace frees 16.
    EXPECT_EQ(s->used_memory(), used - 16);
}

TEST(HashOps, HdelOfTheLastFieldRemovesTheKeyAndLogsHdelThenDel) {
    LoggedStore ls;
    Store& s = *ls.store;
    ASSERT_TRUE(s.hset("h", "f", "v").value());
    ASSERT_TRUE(s.hset("h", "g", "w").value());
    const std::string_view first[] = {"f", "f", "nope"};
    EXPECT_EQ(s.hdel("h", first).value(), 1u);  // a field named twice counts once
    EXPECT_EQ(s.hlen("h").value(), 1u);
    const std::string_view second[] = {"g"};
    EXPECT_EQ(s.hdel("h", second).value(), 1u);
    // Removing the last field removes the key, and the entry, pair and table charges go with it,
    // leaving 0.
    EXPECT_EQ(entry_of(s, "h"), nullptr);
    EXPECT_EQ(s.used_memory(), 0u);

    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].type, WalRecordType::HSet);
    EXPECT_EQ(recs[0].key, "h");
    EXPECT_EQ(recs[0].field, "f");
    EXPECT_EQ(recs[0].value, "v");
    EXPECT_EQ(recs[1].type, WalRecordType::HSet);
    EXPECT_EQ(recs[2].type, WalRecordType::HDel);
    // The HDel record keeps the fields exactly as named, duplicates and absent ones included.
    EXPECT_EQ(recs[2].items, (std::vector<std::string>{"f", "f", "nope"}));
    EXPECT_EQ(recs[3].type, WalRecordType::HDel);
    EXPECT_EQ(recs[3].items, std::vector<std::string>{"g"});
    // Emptying the hash adds a Del after the HDel.
    EXPECT_EQ(recs[4].type, WalRecordType::Del);
    EXPECT_EQ(recs[4].key, "h");
}

TEST(HashOps, HdelLogsNamedFieldsEvenWhenNoneExistButNothingForAMissingKey) {
    LoggedStore ls;
    Store& s = *ls.store;
    const std::string_view fields[] = {"x", "y"};
    // A missing key writes no record at all.
    EXPECT_EQ(s.hdel("missing", fields).value(), 0u);
    EXPECT_TRUE(ls.records().empty());

    ASSERT_TRUE(s.hset("h", "f", "v").value());
    // The key exists, so an HDel is logged even though no field matched; recs[0] is the HSet.
    EXPECT_EQ(s.hdel("h", fields).value(), 0u);
    // An empty field list also logs an HDel, with no items, and the one field stays in place.
    EXPECT_EQ(s.hdel("h", {}).value(), 0u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].type, WalRecordType::HDel);
    EXPECT_EQ(recs[1].items, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(recs[2].type, WalRecordType::HDel);
    EXPECT_TRUE(recs[2].items.empty());
    EXPECT_EQ(s.hlen("h").value(), 1u);
}

TEST(HashOps, EveryOperationOnAnotherKindIsWrongTypeLogsNothingAndStillStamps) {
    // Each op is paired with its name for the trace, and each one must fail with WrongType on a
    // key of another kind.
    const std::pair<const char*, std::function<std::optional<StoreError>(Store&)>> ops[] = {
        {"hset", [](Store& s) { return error_of(s.hset("k", "f", "v")); }},
        {"hget", [](Store& s) { return error_of(s.hget("k", "f")); }},
        {"hdel", [](Store& s) {
             const std::string_view f[] = {"f"};
             return error_of(s.hdel("k", f));
         }},
        {"hlen", [](Store& s) { return error_of(s.hlen("k")); }},
        {"hgetall", [](Store& s) { return error_of(s.hgetall("k")); }},
    };
    for (Kind kind : {Kind::String, Kind::List, Kind::Set}) {
        for (const auto& [name, op] : ops) {
            SCOPED_TRACE(std::string(name) + " on a " + testing::kind_name(kind));
            // A fresh store for each kind and op, so each check starts from the one key that
            // make_kind creates.
            LoggedStore ls(1, uint64_t{1} << 30);
            Store& s = *ls.store;
            make_kind(s, "k", kind);
            const size_t records = ls.records().size();
            const uint64_t used = s.used_memory();
            const uint32_t stamp = entry_of(s, "k")->load_lru();
            EXPECT_EQ(op(s), StoreError::WrongType);
            EXPECT_EQ(ls.records().size(), records);
            EXPECT_EQ(s.used_memory(), used);
            ASSERT_NE(entry_of(s, "k"), nullptr);
            // The failed call still refreshes the key's LRU stamp, so the stamp must end strictly
            // above its earlier value.
            EXPECT_GT(entry_of(s, "k")->load_lru(), stamp);
        }
    }
}

TEST(HashOps, ReadersOnAnExpiredHashAnswerEmptyAndRemoveItWithDel) {
    // Each reader returns true when it saw the hash as empty.
    const std::pair<const char*, std::function<bool(Store&)>> readers[] = {
        {"hget", [](Store& s) { return !s.hget("h", "f").value().has_value(); }},
        {"hlen", [](Store& s) { return s.hlen("h").value() == 0; }},
        {"hgetall", [](Store& s) { return s.hgetall("h").value().empty(); }},
    };
    for (const auto& [name, read_is_empty] : readers) {
        SCOPED_TRACE(name);
        LoggedStore ls;
        Store& s = *ls.store;
        ASSERT_TRUE(s.hset("h", "f", "v").value());
        set_expires_at(s, "h", ls.clock->now_ms() + 10);
        // expires_at equal to the clock already counts as expired.
        ls.clock->advance(10);
        EXPECT_TRUE(read_is_empty(s));
        EXPECT_EQ(entry_of(s, "h"), nullptr);
        EXPECT_EQ(s.used_memory(), 0u);
        auto recs = ls.records();
        // recs[0] is the HSet; the reader's removal of the expired hash is logged as a Del.
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[1].type, WalRecordType::Del);
        EXPECT_EQ(recs[1].key, "h");
    }
}

TEST(HashOps, HsetOnAnExpiredHashStartsAFreshHashWithoutExpiry) {
    LoggedStore ls;
    Store& s = *ls.store;
    ASSERT_TRUE(s.hset("h", "old", "v").value());
    set_expires_at(s, "h", ls.clock->now_ms() + 5);
    ls.clock->advance(5);
    // true: the expired hash is dropped and logged as Del, and a new one is made, so the call
    // reports a new field.
    EXPECT_TRUE(s.hset("h", "new", "w").value());
    auto all = s.hgetall("h").value();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"new", "w"}));
    // 0: the new hash does not inherit the old expiry.
    EXPECT_EQ(entry_of(s, "h")->expires_at, 0u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].type, WalRecordType::Del);
    EXPECT_EQ(recs[2].type, WalRecordType::HSet);
    EXPECT_EQ(s.used_memory(), accounted_total(s));
}

TEST(HashOps, AnEmptyHashFromASnapshotReadsAsEmptyAndHdelRemovesIt) {
    LoggedStore ls;
    Store& s = *ls.store;
    // restore_collection loads an empty hash, a key that no hash operation in these tests leaves
    // behind, and writes no record.
    s.restore_collection("h", Collection{ByteHash{}}, 0, 0);
    EXPECT_EQ(s.hlen("h").value(), 0u);
    EXPECT_TRUE(s.hgetall("h").value().empty());
    EXPECT_FALSE(s.hget("h", "f").value().has_value());
    EXPECT_NE(entry_of(s, "h"), nullptr);  // readers leave it
    EXPECT_TRUE(ls.records().empty());

    // hdel with no fields still finds the hash empty and removes it, logging HDel then Del, and
    // used memory returns to 0.
    EXPECT_EQ(s.hdel("h", {}).value(), 0u);
    EXPECT_EQ(entry_of(s, "h"), nullptr);
    EXPECT_EQ(s.used_memory(), 0u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, WalRecordType::HDel);
    EXPECT_EQ(recs[1].type, WalRecordType::Del);

    s.restore_collection("h", Collection{ByteHash{}}, 0, 0);
    // hset accepts a restored empty hash as an existing key and keeps the accounting exact.
    EXPECT_TRUE(s.hset("h", "f", "v").value());
    EXPECT_EQ(s.hlen("h").value(), 1u);
    EXPECT_EQ(s.used_memory(), accounted_total(s));
}

TEST(HashOps, HgetallListsEveryPairOnceInAnOrderOfItsOwn) {
    auto s = make_collection_store();
    // The field order of each hash's hgetall result, compared at the end.
    std::vector<std::string> orders[2];
    const char* keys[2] = {"h1", "h2"};
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < 64; ++i)
            ASSERT_TRUE(s->hset(keys[k], "field" + std::to_string(i), "value" + std::to_string(i)).value());
        auto all = s->hgetall(keys[k]).value();
        ASSERT_EQ(all.size(), 64u);
        std::set<std::string> seen;
        for (const auto& [f, v] : all) {
            // substr(5) strips "field", so field7 must map to value7.
            EXPECT_EQ(v, "value" + f.substr(5));
            seen.insert(f);
            orders[k].push_back(f);
        }
        EXPECT_EQ(seen.size(), 64u);
    }
    // Each hash hashes its fields with keys of its own: the same insertions give another slot order.
    EXPECT_NE(orders[0], orders[1]);
    EXPECT_EQ(s->used_memory(), accounted_total(*s));
}

}  // namespace
}  // namespace tolvex
