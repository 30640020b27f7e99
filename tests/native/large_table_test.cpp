// A growth or rehash of a shard table that moves kLargeTableMove entries or more (an insert with no
// growth budget left, a delete that shrinks the table) is announced to the thread's blocking hook
// before the entries move, so that a caller holding something it must not keep through long work
// (the Python binding's interpreter lock) lets go of it; a move of fewer entries is not announced.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection_fixture.hpp"
#include "core/store.hpp"
#include "hook_fixture.hpp"

namespace tolvex {
namespace {

using testing::accounted_total;
using testing::hook_calls;
using testing::make_collection_store;

std::string key(uint64_t i) { return "k" + std::to_string(i); }

// n keys k0, k1, ... in a store of one shard.
std::shared_ptr<Store> filled(uint64_t n) {
    auto s = make_collection_store(1);
    for (uint64_t i = 0; i < n; ++i) EXPECT_TRUE(s->set(key(i), "v", std::nullopt, false, false).value());
    return s;
}

const OpenTable<Entry>& table_of(Store& s) { return s.shard(0).table; }

// Every write that can store a new key, each storing one.
struct InsertOp {
    const char* name;
    std::function<void(Store&, const std::string&)> run;
};
const InsertOp kInsertOps[] = {
    {"set", [](Store& s, const std::string& k) { ASSERT_TRUE(s.set(k, "v", std::nullopt, false, false).value()); }},
    {"set with nx",
     [](Store& s, const std::string& k) { ASSERT_TRUE(s.set(k, "v", std::nullopt, true, false).value()); }},
    {"batched mset",
     [](Store& s, const std::string& k) {
         const std::pair<std::string_view, std::string_view> pairs[] = {{k, "v"}};
         ASSERT_TRUE(s.mset(pairs).has_value());
     }},
    {"append", [](Store& s, const std::string& k) { ASSERT_EQ(s.append(k, "v").value(), 1u); }},
    {"incr", [](Store& s, const std::string& k) { ASSERT_EQ(s.incr_by(k, 1).value(), 1); }},
    {"hset", [](Store& s, const std::string& k) { ASSERT_TRUE(s.hset(k, "f", "v").value()); }},
    {"push", [](Store& s, const std::string& k) { ASSERT_EQ(s.push(k, {"x"}, ListSide::Right).value(), 1u); }},
    {"sadd", [](Store& s, const std::string& k) { ASSERT_EQ(s.sadd(k, {"m"}).value(), 1u); }},
    {"a loaded string", [](Store& s, const std::string& k) { s.restore_string(k, "v", 0); }},
};

TEST(LargeTable, GrowingALargeTableTellsTheHookFirst) {
    // The table of one shard fills up at 112 keys (128 slots) and at 224 (256 slots).
    struct State {
        const char* name;
        uint64_t keys;
        bool full;
        int told;
    };
    const State states[] = {
        {"a large table at its growth point", 224, true, 1},
        {"a small table at its growth point", 112, true, 0},
        {"a large table with room", 225, false, 0},
    };
    for (const State& st : states) {
        for (const InsertOp& op : kInsertOps) {
            SCOPED_TRACE(std::string(st.name) + ", " + op.name);
            auto s = filled(st.keys);
            ASSERT_EQ(table_of(*s).growth_left() == 0, st.full);
            const uint64_t buckets = table_of(*s).bucket_count();
            uint64_t buckets_when_told = 0;
            EXPECT_EQ(hook_calls([&] { op.run(*s, "new"); }, [&] { buckets_when_told = table_of(*s).bucket_count(); }),
                      st.told);
            if (st.told != 0) {
                EXPECT_EQ(buckets_when_told, buckets) << "told after the table grew";
            }
            EXPECT_EQ(table_of(*s).bucket_count() != buckets, st.full);
            EXPECT_EQ(s->len(), st.keys + 1);
            EXPECT_EQ(accounted_total(*s), s->used_memory());
        }
    }
}

// n keys whose first probed group is group 0 of any table of up to 32 groups: they fill the groups of
// one probe sequence one after the other, so a table of 512 slots holding 448 of them has 28 groups
// without an EMPTY byte, and every delete in them leaves an erase mark.
std::vector<std::string> keys_of_group_zero(uint64_t n) {
    std::vector<std::string> out;
    for (uint64_t i = 0; out.size() < n; ++i) {
        std::string k = "g" + std::to_string(i);
        if (((Store::key_hash(k) >> 7) & 31) == 0) out.push_back(std::move(k));
    }
    return out;
}

TEST(LargeTable, RehashingALargeTableInPlaceTellsTheHookFirst) {
    // After the deletes the growth budget is used up by erase marks while the table is at most half
    // full, so the next insert rehashes the entries in place (512 slots stay 512).
    struct Case {
        const char* name;
        uint64_t deleted;
        int told;
    };
    const Case cases[] = {
        {"148 entries left", 300, 1},
        {"100 entries left", 348, 0},
    };
    const std::vector<std::string> keys = keys_of_group_zero(448);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make_collection_store(1);
        for (const std::string& k : keys) ASSERT_TRUE(s->set(k, "v", std::nullopt, false, false).value());
        ASSERT_EQ(table_of(*s).bucket_count(), 512u);
        ASSERT_EQ(table_of(*s).growth_left(), 0u);
        for (uint64_t i = 0; i < c.deleted; ++i) {
            const std::string_view one[] = {keys[i]};
            ASSERT_EQ(s->del(one), 1u);
        }
        const uint64_t left = keys.size() - c.deleted;
        ASSERT_EQ(table_of(*s).size(), left);
        ASSERT_EQ(table_of(*s).growth_left(), 0u) << "a delete gave its slot back to the budget";
        uint64_t budget_when_told = 1;
        EXPECT_EQ(hook_calls([&] { ASSERT_TRUE(s->set("new", "v", std::nullopt, false, false).value()); },
                             [&] { budget_when_told = table_of(*s).growth_left(); }),
                  c.told);
        if (c.told != 0) {
            EXPECT_EQ(budget_when_told, 0u) << "told after the rehash";
        }
        EXPECT_EQ(table_of(*s).bucket_count(), 512u);
        EXPECT_EQ(table_of(*s).growth_left(), 448 - (left + 1));
        EXPECT_EQ(accounted_total(*s), s->used_memory());
    }
}

TEST(LargeTable, ShrinkingALargeTableTellsTheHookFirst) {
    // Deleting every key one by one: each delete that shrinks the table (moving what is left into
    // fewer slots) is told exactly when 128 or more entries move. From 2000 keys the first shrink
    // moves about 900; from 300 keys (512 slots) a shrink moves fewer than 112.
    struct Case {
        const char* name;
        uint64_t keys;
        bool large;  // the kind of shrink the deletes must come across
    };
    const Case cases[] = {
        {"from 2000 keys", 2000, true},
        {"from 300 keys", 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = filled(c.keys);
        bool large_seen = false, small_seen = false;
        for (uint64_t i = 0; i < c.keys; ++i) {
            const uint64_t buckets = table_of(*s).bucket_count();
            uint64_t buckets_when_told = 0;
            const std::string k = key(i);
            const std::string_view one[] = {k};
            const int told = hook_calls([&] { ASSERT_EQ(s->del(one), 1u); },
                                        [&] { buckets_when_told = table_of(*s).bucket_count(); });
            const uint64_t left = table_of(*s).size();
            // The last delete frees the emptied table: nothing moves.
            const bool shrunk = left != 0 && table_of(*s).bucket_count() != buckets;
            ASSERT_EQ(told, shrunk && left >= kLargeTableMove ? 1 : 0) << "delete of " << k << ", " << left << " left";
            if (told != 0) {
                ASSERT_EQ(buckets_when_told, buckets) << "told after the table shrank";
            }
            if (shrunk) (left >= kLargeTableMove ? large_seen : small_seen) = true;
        }
        EXPECT_TRUE(c.large ? large_seen : small_seen);
        EXPECT_EQ(s->used_memory(), 0u);
    }
}

}  // namespace
}  // namespace tolvex
