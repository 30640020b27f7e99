/*
 * Tests of the store's list operations: pushes and pops at both ends, lrange index clipping, the
 * memory one element costs, the admission check under a limit, and the log records each call
 * writes. They also cover pop_if refusals, wrong-type errors, expiry, an empty list restored from
 * a snapshot, and the ByteList ring buffer checked against a std::deque. Each test builds a fresh
 * store from the collection fixture, often a LoggedStore so that its records show what a call
 * wrote. After a change, used_memory is compared with accounted_total so the store's running total
 * matches a recount.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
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

TEST(ListOps, LeftPushesGoBeforeTheFrontAndRightPushesAfterTheBack) {
    auto s = make_collection_store();
    // A left push puts each item before the current front in turn, so x, y, z pushed together read
    // back as z, y, x.
    EXPECT_EQ(s->push("k", strings({"x", "y", "z"}), ListSide::Left).value(), 3u);
    EXPECT_EQ(s->lrange("k", 0, -1).value(), strings({"z", "y", "x"}));

    ASSERT_EQ(s->push("w", strings({"w"}), ListSide::Right).value(), 1u);
    EXPECT_EQ(s->push("w", strings({"a", "b"}), ListSide::Right).value(), 3u);
    EXPECT_EQ(s->lrange("w", 0, -1).value(), strings({"w", "a", "b"}));

    ASSERT_EQ(s->push("m", strings({"a", "b"}), ListSide::Right).value(), 2u);
    // The result is the new length, 2 + 3 = 5; p, q and r each go before the front, giving r, q, p
    // ahead of a, b.
    EXPECT_EQ(s->push("m", strings({"p", "q", "r"}), ListSide::Left).value(), 5u);
    EXPECT_EQ(s->lrange("m", 0, -1).value(), strings({"r", "q", "p", "a", "b"}));
    EXPECT_EQ(s->pop("m", ListSide::Left).value(), "r");
    EXPECT_EQ(s->pop("m", ListSide::Right).value(), "b");
    EXPECT_EQ(s->llen("m").value(), 3u);
    EXPECT_EQ(s->used_memory(), accounted_total(*s));
}

TEST(ListOps, LrangeSelectsByIndexesFromTheFront) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t start, stop;
        std::vector<std::string> want;
    };
    // A negative index counts from the back (-1 is index 4 of 5) and ends past the list are
    // clipped. For {0, -6}, stop is -6 + 5 = -1, before the front, so the range is empty, while -5
    // maps to index 0. The int64 extremes are clipped too: {kMin, kMin} stays empty because stop
    // lies before the front.
    const Case cases[] = {
        {0, -1, strings({"0", "1", "2", "3", "4"})},
        {-2, -1, strings({"3", "4"})},
        {1, 100, strings({"1", "2", "3", "4"})},
        {-100, 2, strings({"0", "1", "2"})},
        {3, 1, {}},
        {5, 10, {}},
        {0, -6, {}},
        {0, -5, strings({"0"})},
        {4, 4, strings({"4"})},
        {kMin, kMax, strings({"0", "1", "2", "3", "4"})},
        {kMax, kMax, {}},
        {kMin, kMin, {}},
        {kMin, -1, strings({"0", "1", "2", "3", "4"})},
        {0, kMin, {}},
    };
    auto s = make_collection_store();
    ASSERT_EQ(s->push("k", strings({"0", "1", "2", "3", "4"}), ListSide::Right).value(), 5u);
    for (const Case& c : cases) EXPECT_EQ(s->lrange("k", c.start, c.stop).value(), c.want) << c.start << ", " << c.stop;
    // A missing key reads as an empty range, not an error.
    EXPECT_TRUE(s->lrange("missing", 0, -1).value().empty());
}

TEST(ListOps, AnElementOfSeventeenBytesCosts88) {
    auto s = make_collection_store();
    ASSERT_EQ(s->push("k", strings({"a"}), ListSide::Right).value(), 1u);
    const uint64_t used = s->used_memory();
    const uint64_t content = content_bytes_of(*s, "k");
    // The 17-byte element goes to the left of the existing list. The cost it adds must show
    // equally in the key's content bytes and in the store's used memory, and popping it must give
    // back exactly that amount.
    EXPECT_EQ(s->push("k", {std::string(17, 'e')}, ListSide::Left).value(), 2u);
    EXPECT_EQ(content_bytes_of(*s, "k"), content + 88);
    EXPECT_EQ(s->used_memory(), used + 88);
    EXPECT_EQ(s->pop("k", ListSide::Left).value(), std::string(17, 'e'));
    EXPECT_EQ(content_bytes_of(*s, "k"), content);
    EXPECT_EQ(s->used_memory(), used);
    EXPECT_EQ(s->used_memory(), accounted_total(*s));
}

TEST(ListOps, AdmissionNeedAlwaysCountsANewListEntry) {
    auto clock = std::make_shared<ManualClock>();
    // Under NoEviction a write past the limit fails with OutOfMemory instead of evicting other
    // keys.
    auto s = make_collection_store(1, 0, EvictionPolicy::NoEviction, clock);
    ASSERT_EQ(s->push("key", strings({"a"}), ListSide::Right).value(), 1u);
    const uint64_t used = s->used_memory();
    // An existing list, room in the table: 56 + 16 for the value, 80 + 16 for a new entry of key "key".
    const uint64_t need = 72 + 96;
    // The limit is one byte short of need: the push is refused even though it grows an existing
    // list, because admission also counts the cost of a new entry.
    set_limit(*s, clock, used + need - 1);
    EXPECT_EQ(error_of(s->push("key", strings({"b"}), ListSide::Right)), StoreError::OutOfMemory);
    EXPECT_EQ(s->llen("key").value(), 1u);
    EXPECT_EQ(s->used_memory(), used);
    set_limit(*s, clock, used + need);
    EXPECT_EQ(s->push("key", strings({"b"}), ListSide::Right).value(), 2u);
    // Only the value's 72 bytes are actually used; the 96 for a new entry was needed only as
    // headroom at admission.
    EXPECT_EQ(s->used_memory(), used + 72);
}

TEST(ListOps, PushingNothingOntoAMissingKeyLogsAnEmptyPushThenDel) {
    LoggedStore ls;
    Store& s = *ls.store;
    // An empty push onto a missing key answers 0 and leaves no key and no memory, yet it logs an
    // LPush with no items followed by a Del.
    EXPECT_EQ(s.push("k", {}, ListSide::Left).value(), 0u);
    EXPECT_EQ(entry_of(s, "k"), nullptr);
    EXPECT_EQ(s.used_memory(), 0u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, WalRecordType::LPush);
    EXPECT_EQ(recs[0].key, "k");
    EXPECT_TRUE(recs[0].items.empty());
    EXPECT_EQ(recs[1].type, WalRecordType::Del);
    EXPECT_EQ(recs[1].key, "k");

    // On an existing list the answer is its length, and the empty record is still written.
    ASSERT_EQ(s.push("k", strings({"a", "b"}), ListSide::Right).value(), 2u);
    EXPECT_EQ(s.push("k", {}, ListSide::Right).value(), 2u);
    recs = ls.records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[2].type, WalRecordType::RPush);
    EXPECT_EQ(recs[2].items, strings({"a", "b"}));
    EXPECT_EQ(recs[3].type, WalRecordType::RPush);
    EXPECT_TRUE(recs[3].items.empty());
}

TEST(ListOps, PoppingTheLastElementRemovesTheKeyAfterThePopRecord) {
    LoggedStore ls;
    Store& s = *ls.store;
    // Popping a missing key answers absent and writes no record.
    EXPECT_FALSE(s.pop("k", ListSide::Left).value().has_value());
    EXPECT_TRUE(ls.records().empty());

    ASSERT_EQ(s.push("k", strings({"a", "b"}), ListSide::Right).value(), 2u);
    EXPECT_EQ(s.pop("k", ListSide::Right).value(), "b");
    EXPECT_EQ(s.pop("k", ListSide::Left).value(), "a");
    EXPECT_EQ(entry_of(s, "k"), nullptr);
    EXPECT_EQ(s.used_memory(), 0u);
    auto recs = ls.records();
    // recs[0] is the RPush. The last pop writes its LPop before the Del that removes the emptied
    // key.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[1].type, WalRecordType::RPop);
    EXPECT_EQ(recs[1].key, "k");
    EXPECT_EQ(recs[2].type, WalRecordType::LPop);
    EXPECT_EQ(recs[3].type, WalRecordType::Del);
    EXPECT_EQ(recs[3].key, "k");
}

// pop_if pops only an element its caller is ready for: shown the element at that end,
// a refusal leaves the list whole (its elements, cost and expiry; a last element stays too) and writes
// no record; an acceptance pops as pop does. A missing key asks nothing.
TEST(ListOps, PopIfTakesTheElementOnlyWhenTheCallerIsReady) {
    LoggedStore ls;
    Store& s = *ls.store;
    ASSERT_EQ(s.push("k", strings({"a", "bbb"}), ListSide::Right).value(), 2u);
    ASSERT_TRUE(s.pexpire("k", 100'000));
    const uint64_t expires_at = entry_of(s, "k")->expires_at;
    std::vector<std::string> offered;
    // Both callbacks keep each element they are shown, so the test can check which end was offered
    // and that a missing key is never asked.
    auto refuse = [&](std::string_view element) {
        offered.emplace_back(element);
        return false;
    };
    auto accept = [&](std::string_view element) {
        offered.emplace_back(element);
        return true;
    };
    // Checks the elements, the expiry kept from pexpire, the memory accounting, and that no new
    // record was written beyond the given count.
    auto unchanged = [&](std::vector<std::string> elements, size_t records) {
        EXPECT_EQ(s.lrange("k", 0, -1).value(), elements);
        ASSERT_NE(entry_of(s, "k"), nullptr);
        EXPECT_EQ(entry_of(s, "k")->expires_at, expires_at);
        EXPECT_EQ(accounted_total(s), s.used_memory());
        EXPECT_EQ(ls.records().size(), records);
    };
    const size_t records = ls.records().size();  // RPush, ExpireAt

    EXPECT_EQ(s.pop_if("k", ListSide::Left, refuse).value(), std::nullopt);
    EXPECT_EQ(s.pop_if("k", ListSide::Right, refuse).value(), std::nullopt);
    // Each refusal was shown the element at its own end: 'a' on the left, 'bbb' on the right.
    EXPECT_EQ(offered, strings({"a", "bbb"}));
    unchanged(strings({"a", "bbb"}), records);

    EXPECT_EQ(s.pop_if("k", ListSide::Right, accept).value(), "bbb");
    EXPECT_EQ(s.pop_if("k", ListSide::Left, refuse).value(), std::nullopt);
    // After 'bbb' is accepted, refusing the last element 'a' keeps the key alive. The only new
    // record is that RPop.
    unchanged(strings({"a"}), records + 1);
    EXPECT_EQ(s.pop_if("k", ListSide::Left, accept).value(), "a");
    // Offered so far: two refusals, the accepted 'bbb', the refused 'a', and the accepted 'a'.
    EXPECT_EQ(offered, strings({"a", "bbb", "bbb", "a", "a"}));
    EXPECT_EQ(entry_of(s, "k"), nullptr);
    EXPECT_EQ(s.used_memory(), 0u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), records + 3);
    EXPECT_EQ(recs[records].type, WalRecordType::RPop);
    EXPECT_EQ(recs[records + 1].type, WalRecordType::LPop);
    EXPECT_EQ(recs[records + 2].type, WalRecordType::Del);

    // The key is gone, so the callback is not called and offered stays at 5.
    EXPECT_EQ(s.pop_if("k", ListSide::Left, accept).value(), std::nullopt);
    EXPECT_EQ(offered.size(), 5u);
}

TEST(ListOps, EveryOperationOnAnotherKindIsWrongTypeLogsNothingAndStillStamps) {
    // Each list operation is paired with its name; error_of turns its result into the StoreError
    // it failed with, if any.
    const std::pair<const char*, std::function<std::optional<StoreError>(Store&)>> ops[] = {
        {"lpush", [](Store& s) { return error_of(s.push("k", strings({"x"}), ListSide::Left)); }},
        {"rpush", [](Store& s) { return error_of(s.push("k", strings({"x"}), ListSide::Right)); }},
        {"lpop", [](Store& s) { return error_of(s.pop("k", ListSide::Left)); }},
        {"rpop", [](Store& s) { return error_of(s.pop("k", ListSide::Right)); }},
        {"llen", [](Store& s) { return error_of(s.llen("k")); }},
        {"lrange", [](Store& s) { return error_of(s.lrange("k", 0, -1)); }},
    };
    for (Kind kind : {Kind::String, Kind::Hash, Kind::Set}) {
        for (const auto& [name, op] : ops) {
            SCOPED_TRACE(std::string(name) + " on a " + testing::kind_name(kind));
            LoggedStore ls(1, uint64_t{1} << 30);
            Store& s = *ls.store;
            make_kind(s, "k", kind);
            const size_t records = ls.records().size();
            const uint64_t used = s.used_memory();
            // The entry's access stamp before the failing call; it must have moved forward
            // afterwards even though nothing else changed.
            const uint32_t stamp = entry_of(s, "k")->load_lru();
            EXPECT_EQ(op(s), StoreError::WrongType);
            EXPECT_EQ(ls.records().size(), records);
            EXPECT_EQ(s.used_memory(), used);
            ASSERT_NE(entry_of(s, "k"), nullptr);
            EXPECT_GT(entry_of(s, "k")->load_lru(), stamp);
        }
    }
    // The string is left as it was.
    auto s = make_collection_store();
    // make_kind stored "v" as the string; the refused push must leave it readable as before.
    make_kind(*s, "k", Kind::String);
    EXPECT_EQ(error_of(s->push("k", strings({"x"}), ListSide::Left)), StoreError::WrongType);
    EXPECT_EQ(s->get("k").value(), "v");
}

TEST(ListOps, AnExpiredListReadsAsMissingAndIsRemovedWithDel) {
    const std::pair<const char*, std::function<bool(Store&)>> readers[] = {
        {"llen", [](Store& s) { return s.llen("k").value() == 0; }},
        {"lrange", [](Store& s) { return s.lrange("k", 0, -1).value().empty(); }},
        {"pop", [](Store& s) { return !s.pop("k", ListSide::Left).value().has_value(); }},
    };
    for (const auto& [name, read_is_empty] : readers) {
        SCOPED_TRACE(name);
        LoggedStore ls;
        Store& s = *ls.store;
        ASSERT_EQ(s.push("k", strings({"a"}), ListSide::Right).value(), 1u);
        // The expiry is one ms ahead, then the clock moves one ms, so the key is expired at
        // exactly expires_at.
        set_expires_at(s, "k", ls.clock->now_ms() + 1);
        ls.clock->advance(1);
        // Each read answers as for a missing key and removes the entry, logging a Del after the
        // RPush.
        EXPECT_TRUE(read_is_empty(s));
        EXPECT_EQ(entry_of(s, "k"), nullptr);
        auto recs = ls.records();
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[1].type, WalRecordType::Del);
        EXPECT_EQ(s.used_memory(), 0u);
    }
}

TEST(ListOps, PushOntoAnExpiredListStartsAFreshListWithoutExpiry) {
    LoggedStore ls;
    Store& s = *ls.store;
    ASSERT_EQ(s.push("k", strings({"old1", "old2"}), ListSide::Right).value(), 2u);
    set_expires_at(s, "k", ls.clock->now_ms() + 1);
    ls.clock->advance(1);
    // The answer is 1, not 3: the expired elements are dropped, a Del is logged before the RPush,
    // and the fresh list has no expiry (0).
    EXPECT_EQ(s.push("k", strings({"new"}), ListSide::Right).value(), 1u);
    EXPECT_EQ(s.lrange("k", 0, -1).value(), strings({"new"}));
    EXPECT_EQ(entry_of(s, "k")->expires_at, 0u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].type, WalRecordType::Del);
    EXPECT_EQ(recs[2].type, WalRecordType::RPush);
    EXPECT_EQ(s.used_memory(), accounted_total(s));
}

TEST(ListOps, AnEmptyListFromASnapshotPopsAbsentWithoutARecordAndIsRemoved) {
    LoggedStore ls;
    Store& s = *ls.store;
    // Restoring writes no record, so the only record at the end is the Del written by the pop.
    s.restore_collection("k", Collection{ByteList{}}, 0, 0);
    EXPECT_EQ(s.llen("k").value(), 0u);
    EXPECT_TRUE(s.lrange("k", 0, -1).value().empty());
    EXPECT_NE(entry_of(s, "k"), nullptr);
    // Reads leave the restored empty list in place; a pop answers absent, writes no pop record,
    // and removes the key with a Del.
    EXPECT_FALSE(s.pop("k", ListSide::Right).value().has_value());
    EXPECT_EQ(entry_of(s, "k"), nullptr);
    EXPECT_EQ(s.used_memory(), 0u);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, WalRecordType::Del);
    EXPECT_EQ(recs[0].key, "k");
}

// The ring buffer against a reference deque, through growth and wrap-around at both ends.
TEST(ListOps, RingBufferKeepsOrderThroughGrowthAndWrapAround) {
    ByteList list;
    std::deque<std::string> model;
    // A fixed seed makes the operation sequence the same on every run.
    uint64_t x = 12345;
    for (int step = 0; step < 5000; ++step) {
        // A 64-bit linear congruential step; the multiplication wraps modulo 2^64.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // The top three bits pick the operation: 0-2 push front, 3-4 push back, 5 pops front, 6-7
        // pop back. That is five pushes to three pops on average, so the list grows and its buffer
        // must grow while elements wrap at both ends.
        const unsigned op = static_cast<unsigned>(x >> 61);  // 0..7: pushes outnumber pops
        std::string v = std::to_string(step);
        if (op < 3) {
            list.push_front(v);
            model.push_front(v);
        } else if (op < 5) {
            list.push_back(v);
            model.push_back(v);
        } else if (!model.empty()) {
            if (op == 5) {
                ASSERT_EQ(list.pop_front(), model.front());
                model.pop_front();
            } else {
                ASSERT_EQ(list.pop_back(), model.back());
                model.pop_back();
            }
        }
        ASSERT_EQ(list.size(), model.size());
        // The size is compared at every step, but every element only every 97 steps, which keeps
        // the full comparison affordable.
        if (step % 97 == 0) {
            for (uint64_t i = 0; i < model.size(); ++i) ASSERT_EQ(list.at(i), model[i]) << step << " " << i;
        }
    }
    EXPECT_GE(list.capacity(), list.size());
    // x & (x - 1) is zero only for a power of two (or zero), so the capacity must stay a power of
    // two after all the growth.
    EXPECT_EQ(list.capacity() & (list.capacity() - 1), 0u);
}

}  // namespace
}  // namespace tolvex
