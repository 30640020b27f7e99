/*
 * Tests the store's set commands (sadd, srem, scard, smembers, sismember): the counts they return,
 * the log records each call appends through LoggedStore, and the bytes charged per member against
 * used_memory. It also covers admission under a memory limit, rejection on keys of other kinds,
 * expiry on read, and empty sets installed by restore_collection. Each test builds its own store
 * from the fixture helpers, so no state carries from one test to the next.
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
using testing::strings;

// smembers returns members in an order of the set's own, so sorting gives a list that can be
// compared with a sorted literal; .value() expects the key to hold a set or be missing.
std::vector<std::string> sorted_members(Store& s, std::string_view key) {
    auto m = s.smembers(key).value();
    std::sort(m.begin(), m.end());
    return m;
}

TEST(SetOps, SaddCountsNewMembersAndLogsEveryMemberGiven) {
    LoggedStore ls;
    Store& s = *ls.store;
    // "a" given twice is counted once, so two new members are reported from three items.
    EXPECT_EQ(s.sadd("s", strings({"a", "b", "a"})).value(), 2u);
    EXPECT_EQ(s.scard("s").value(), 2u);
    EXPECT_EQ(s.sadd("s", strings({"b"})).value(), 0u);
    EXPECT_EQ(sorted_members(s, "s"), strings({"a", "b"}));
    EXPECT_TRUE(s.sismember("s", "a").value());
    EXPECT_FALSE(s.sismember("s", "c").value());
    // Each sadd call is logged once with its items exactly as given, duplicates included, and the
    // second call is logged even though it added nothing.
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, WalRecordType::SAdd);
    EXPECT_EQ(recs[0].key, "s");
    EXPECT_EQ(recs[0].items, strings({"a", "b", "a"}));
    EXPECT_EQ(recs[1].type, WalRecordType::SAdd);
    EXPECT_EQ(recs[1].items, strings({"b"}));
    // Two members of 56 + 16 each; a repeat is not charged.
    EXPECT_EQ(content_bytes_of(s, "s"), 144u);
    // used_memory must equal the fixture's own sum over entries, so the set's charge is kept in
    // step with the store-wide counter.
    EXPECT_EQ(s.used_memory(), accounted_total(s));
}

TEST(SetOps, AMemberOfSixteenBytesCosts72) {
    auto s = make_collection_store();
    // The first member creates the entry; measuring after it leaves only the per-member cost in
    // the deltas below.
    ASSERT_EQ(s->sadd("s", strings({"x"})).value(), 1u);
    const uint64_t used = s->used_memory();
    const uint64_t content = content_bytes_of(*s, "s");
    const std::string m(16, 'm');
    // A 16-byte member is charged 56 + 16 = 72 bytes, both in the set's content bytes and in
    // used_memory.
    EXPECT_EQ(s->sadd("s", {m}).value(), 1u);
    EXPECT_EQ(content_bytes_of(*s, "s"), content + 72);
    EXPECT_EQ(s->used_memory(), used + 72);
    // srem takes its members as a sequence of string_views, hence the array.
    const std::string_view rm[] = {m};
    // Removing the member gives back exactly the 72 bytes charged, in both counters.
    EXPECT_EQ(s->srem("s", rm).value(), 1u);
    EXPECT_EQ(content_bytes_of(*s, "s"), content);
    EXPECT_EQ(s->used_memory(), used);
}

TEST(SetOps, AdmissionNeedCountsPresentMembersAndANewSetEntry) {
    auto clock = std::make_shared<ManualClock>();
    auto s = make_collection_store(1, 0, EvictionPolicy::NoEviction, clock);
    ASSERT_EQ(s->sadd("key", strings({"a"})).value(), 1u);
    const uint64_t used = s->used_memory();
    // "a" twice (already present) at 72 each, plus 80 + 16 for a new entry of key "key".
    const uint64_t need = 2 * 72 + 96;
    // With NoEviction, one byte short of the need is refused as OutOfMemory even though every
    // member given is already present.
    set_limit(*s, clock, used + need - 1);
    EXPECT_EQ(error_of(s->sadd("key", strings({"a", "a"}))), StoreError::OutOfMemory);
    // At exactly the need the call passes, adds nothing and leaves used memory unchanged, so the
    // need is only checked, never charged.
    set_limit(*s, clock, used + need);
    EXPECT_EQ(s->sadd("key", strings({"a", "a"})).value(), 0u);
    EXPECT_EQ(s->used_memory(), used);
}

TEST(SetOps, SaddOfNothingOntoAMissingKeyLogsAnEmptySaddThenDel) {
    LoggedStore ls;
    Store& s = *ls.store;
    // No members means nothing is added: 0 is returned, and the key is left missing with nothing
    // charged.
    EXPECT_EQ(s.sadd("s", {}).value(), 0u);
    EXPECT_EQ(entry_of(s, "s"), nullptr);
    EXPECT_EQ(s.used_memory(), 0u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, WalRecordType::SAdd);
    EXPECT_TRUE(recs[0].items.empty());
    // The empty SAdd is followed by a Del of the key, so replaying the log cannot leave an empty
    // set behind.
    EXPECT_EQ(recs[1].type, WalRecordType::Del);
    EXPECT_EQ(recs[1].key, "s");
}

TEST(SetOps, SremLogsWhenTheKeyHoldsASetAndRemovesAnEmptiedSet) {
    LoggedStore ls;
    Store& s = *ls.store;
    const std::string_view absent[] = {"x", "y"};
    EXPECT_EQ(s.srem("s", absent).value(), 0u);
    EXPECT_TRUE(ls.records().empty());  // missing key: nothing logged

    ASSERT_EQ(s.sadd("s", strings({"a", "b"})).value(), 2u);
    // Once the key holds a set, srem is logged even when none of the given members are present.
    EXPECT_EQ(s.srem("s", absent).value(), 0u);
    const std::string_view twice[] = {"a", "a"};
    // A member named twice is removed once, so the count is 1.
    EXPECT_EQ(s.srem("s", twice).value(), 1u);
    EXPECT_EQ(sorted_members(s, "s"), strings({"b"}));
    const std::string_view last[] = {"b"};
    // Removing the last member deletes the key and returns its memory.
    EXPECT_EQ(s.srem("s", last).value(), 1u);
    EXPECT_EQ(entry_of(s, "s"), nullptr);
    EXPECT_EQ(s.used_memory(), 0u);

    auto recs = ls.records();
    // Five records: the SAdd, three SRems (the srem on the missing key logged nothing) and the Del
    // from emptying the set.
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[1].type, WalRecordType::SRem);
    EXPECT_EQ(recs[1].items, strings({"x", "y"}));
    EXPECT_EQ(recs[2].type, WalRecordType::SRem);
    EXPECT_EQ(recs[2].items, strings({"a", "a"}));
    EXPECT_EQ(recs[3].type, WalRecordType::SRem);
    EXPECT_EQ(recs[3].items, strings({"b"}));
    EXPECT_EQ(recs[4].type, WalRecordType::Del);
    EXPECT_EQ(recs[4].key, "s");
}

TEST(SetOps, EveryOperationOnAnotherKindIsWrongTypeLogsNothingAndStillStamps) {
    // Each operation is wrapped to yield only its error, so one loop runs all five against every
    // other kind.
    const std::pair<const char*, std::function<std::optional<StoreError>(Store&)>> ops[] = {
        {"sadd", [](Store& s) { return error_of(s.sadd("k", strings({"x"}))); }},
        {"srem", [](Store& s) {
             const std::string_view m[] = {"v"};
             return error_of(s.srem("k", m));
         }},
        {"scard", [](Store& s) { return error_of(s.scard("k")); }},
        {"smembers", [](Store& s) { return error_of(s.smembers("k")); }},
        {"sismember", [](Store& s) { return error_of(s.sismember("k", "v")); }},
    };
    for (Kind kind : {Kind::String, Kind::List, Kind::Hash}) {
        for (const auto& [name, op] : ops) {
            SCOPED_TRACE(std::string(name) + " on a " + testing::kind_name(kind));
            LoggedStore ls(1, uint64_t{1} << 30);
            Store& s = *ls.store;
            make_kind(s, "k", kind);
            const size_t records = ls.records().size();
            const uint64_t used = s.used_memory();
            // The entry's access stamp before the rejected call; the check after it requires a
            // strictly later stamp.
            const uint32_t stamp = entry_of(s, "k")->load_lru();
            // A rejected call must leave no log record and no change in memory, yet still touch
            // the entry's stamp.
            EXPECT_EQ(op(s), StoreError::WrongType);
            EXPECT_EQ(ls.records().size(), records);
            EXPECT_EQ(s.used_memory(), used);
            ASSERT_NE(entry_of(s, "k"), nullptr);
            EXPECT_GT(entry_of(s, "k")->load_lru(), stamp);
        }
    }
}

TEST(SetOps, AnExpiredSetReadsAsMissingAndIsRemovedWithDel) {
    const std::pair<const char*, std::function<bool(Store&)>> readers[] = {
        {"sismember", [](Store& s) { return !s.sismember("s", "a").value(); }},
        {"scard", [](Store& s) { return s.scard("s").value() == 0; }},
        {"smembers", [](Store& s) { return s.smembers("s").value().empty(); }},
    };
    for (const auto& [name, read_is_empty] : readers) {
        SCOPED_TRACE(name);
        LoggedStore ls;
        Store& s = *ls.store;
        ASSERT_EQ(s.sadd("s", strings({"a"})).value(), 1u);
        // Expiry one millisecond ahead, then the clock advances one millisecond, so now equals
        // expires_at, which counts as expired.
        set_expires_at(s, "s", ls.clock->now_ms() + 1);
        ls.clock->advance(1);
        // The read itself finds the set expired, deletes it and logs a Del after the SAdd.
        EXPECT_TRUE(read_is_empty(s));
        EXPECT_EQ(entry_of(s, "s"), nullptr);
        auto recs = ls.records();
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[1].type, WalRecordType::Del);
        EXPECT_EQ(s.used_memory(), 0u);
    }
}

TEST(SetOps, AnEmptySetFromASnapshotReadsAsEmptyAndSremRemovesIt) {
    LoggedStore ls;
    Store& s = *ls.store;
    // restore_collection can install an empty set, which the commands themselves never leave
    // behind.
    s.restore_collection("s", Collection{ByteSet{}}, 0, 0);
    // Reads treat the empty set as empty, but the entry stays until a write touches it.
    EXPECT_EQ(s.scard("s").value(), 0u);
    EXPECT_FALSE(s.sismember("s", "a").value());
    EXPECT_TRUE(s.smembers("s").value().empty());
    EXPECT_NE(entry_of(s, "s"), nullptr);
    // srem with no members logs an SRem, then finds the set empty and deletes it with a Del.
    EXPECT_EQ(s.srem("s", {}).value(), 0u);
    EXPECT_EQ(entry_of(s, "s"), nullptr);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, WalRecordType::SRem);
    EXPECT_EQ(recs[1].type, WalRecordType::Del);

    // An empty restored set also accepts new members normally, with accounting kept in step.
    s.restore_collection("s", Collection{ByteSet{}}, 0, 0);
    EXPECT_EQ(s.sadd("s", strings({"a"})).value(), 1u);
    EXPECT_EQ(s.scard("s").value(), 1u);
    EXPECT_EQ(s.used_memory(), accounted_total(s));
}

TEST(SetOps, SmembersListsEachMemberOnceInAnOrderOfItsOwn) {
    auto s = make_collection_store();
    std::vector<std::string> members;
    // 64 distinct members, enough that two sets are very unlikely to list them in the same order.
    for (int i = 0; i < 64; ++i) members.push_back("member" + std::to_string(i));
    ASSERT_EQ(s->sadd("s1", members).value(), 64u);
    ASSERT_EQ(s->sadd("s2", members).value(), 64u);
    auto a = s->smembers("s1").value();
    auto b = s->smembers("s2").value();
    // The deduplicated size and the plain size both being 64 shows no member is listed twice.
    EXPECT_EQ(std::set<std::string>(a.begin(), a.end()).size(), 64u);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);  // each set hashes with keys of its own
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(s->used_memory(), accounted_total(*s));
}

}  // namespace
}  // namespace tolvex
