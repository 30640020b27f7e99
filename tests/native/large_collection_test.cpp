// Long work on a large collection (moving its elements into a grown table or ring, freeing them, also
// when a write replaces it) is announced to the thread's blocking hook before it starts, so that a
// caller holding something it must not keep through long work (the Python binding's interpreter lock)
// lets go of it; the same work on a small collection is not announced.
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
using testing::entry_of;
using testing::hook_calls;
using testing::make_collection_store;
using testing::ManualClock;
using testing::set_expires_at;

const Collection& collection_of(Store& s, const std::string& key) {
    Entry* e = entry_of(s, key);
    EXPECT_TRUE(e != nullptr && e->is_collection()) << key;
    return e->coll()->collection;
}

std::string item(uint64_t i) { return "item:" + std::to_string(i); }

// Fills key with a collection of `kind` holding at least min elements, and then more until the next
// new element would grow it (`full`) or would not.
void fill(Store& s, const std::string& key, CollectionTag kind, uint64_t min, bool full) {
    for (uint64_t i = 0;; ++i) {
        if (i >= min) {
            const Collection& c = collection_of(s, key);
            uint64_t room = 0;
            if (kind == CollectionTag::List) room = c.list()->capacity() - c.list()->size();
            if (kind == CollectionTag::Hash) room = c.hash()->table().growth_left();
            if (kind == CollectionTag::Set) room = c.set()->table().growth_left();
            if ((room == 0) == full) return;
        }
        switch (kind) {
            case CollectionTag::List: ASSERT_TRUE(s.push(key, {item(i)}, ListSide::Right).has_value()); break;
            case CollectionTag::Hash: ASSERT_TRUE(s.hset(key, item(i), "v").has_value()); break;
            case CollectionTag::Set: ASSERT_TRUE(s.sadd(key, {item(i)}).has_value()); break;
        }
    }
}

// One new element into the collection.
void add_one(Store& s, const std::string& key, CollectionTag kind) {
    switch (kind) {
        case CollectionTag::List: ASSERT_TRUE(s.push(key, {"new"}, ListSide::Left).has_value()); break;
        case CollectionTag::Hash: ASSERT_TRUE(s.hset(key, "new", "v").value()); break;
        case CollectionTag::Set: ASSERT_EQ(s.sadd(key, {"new"}).value(), 1u); break;
    }
}

struct Case {
    const char* name;
    CollectionTag kind;
    uint64_t min;
    bool full;
    int told;
};

TEST(LargeCollection, GrowingALargeCollectionTellsTheHookFirst) {
    // The sizes where the next element grows the collection: a table's capacity (..., 56, 112, 224)
    // and a ring's (..., 64, 128, 256).
    const Case cases[] = {
        {"a large set that grows", CollectionTag::Set, kLargeCollection, true, 1},
        {"a small set that grows", CollectionTag::Set, 100, true, 0},
        {"a large set with room", CollectionTag::Set, kLargeCollection, false, 0},
        {"a large hash that grows", CollectionTag::Hash, kLargeCollection, true, 1},
        {"a small hash that grows", CollectionTag::Hash, 100, true, 0},
        {"a large hash with room", CollectionTag::Hash, kLargeCollection, false, 0},
        {"a large list that grows", CollectionTag::List, kLargeCollection, true, 1},
        {"a small list that grows", CollectionTag::List, 64, true, 0},
        {"a large list with room", CollectionTag::List, kLargeCollection + 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make_collection_store();
        fill(*s, "c", c.kind, c.min, c.full);
        const uint64_t before = collection_of(*s, "c").element_count();
        EXPECT_EQ(hook_calls([&] { add_one(*s, "c", c.kind); }), c.told);
        EXPECT_EQ(collection_of(*s, "c").element_count(), before + 1);
    }
}

TEST(LargeCollection, FreeingALargeCollectionTellsTheHookFirst) {
    struct FreeCase {
        const char* name;
        uint64_t elements;
        bool expired;  // removed as expired by a read, not deleted
        int told;
    };
    const FreeCase cases[] = {
        {"delete of a large set", kLargeCollection, false, 1},
        {"delete of a small set", kLargeCollection - 1, false, 0},
        {"read of an expired large set", kLargeCollection, true, 1},
        {"read of an expired small set", kLargeCollection - 1, true, 0},
    };
    for (const FreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        auto s = make_collection_store(1, 0, EvictionPolicy::NoEviction, clock);
        std::vector<std::string> members;
        for (uint64_t i = 0; i < c.elements; ++i) members.push_back(item(i));
        ASSERT_EQ(s->sadd("s", std::move(members)).value(), c.elements);
        uint64_t answer = 0;
        if (c.expired) {
            set_expires_at(*s, "s", clock->now_ms() + 1);
            clock->advance(2);
            EXPECT_EQ(hook_calls([&] { answer = s->scard("s").value(); }), c.told);
            EXPECT_EQ(answer, 0u);
        } else {
            const std::string_view keys[] = {"s"};
            EXPECT_EQ(hook_calls([&] { answer = s->del(keys); }), c.told);
            EXPECT_EQ(answer, 1u);
        }
        EXPECT_EQ(entry_of(*s, "s"), nullptr);
    }
}

// A collection of exactly n elements under key.
void make_collection(Store& s, const std::string& key, CollectionTag kind, uint64_t n) {
    std::vector<std::string> items;
    for (uint64_t i = 0; i < n; ++i) items.push_back(item(i));
    switch (kind) {
        case CollectionTag::List: ASSERT_EQ(s.push(key, std::move(items), ListSide::Right).value(), n); break;
        case CollectionTag::Hash:
            for (const std::string& f : items) ASSERT_TRUE(s.hset(key, f, "v").value());
            break;
        case CollectionTag::Set: ASSERT_EQ(s.sadd(key, std::move(items)).value(), n); break;
    }
}

TEST(LargeCollection, ReplacingALargeCollectionTellsTheHookFirst) {
    enum class Op { Set, MsetBatched, MsetUnderLimit, RestoreString, RestoreCollection, IncrBy };
    struct ReplaceCase {
        const char* name;
        Op op;
        CollectionTag kind;
        uint64_t elements;
        int told;
    };
    const ReplaceCase cases[] = {
        {"set over a large set", Op::Set, CollectionTag::Set, kLargeCollection, 1},
        {"set over a small set", Op::Set, CollectionTag::Set, kLargeCollection - 1, 0},
        {"set over a large hash", Op::Set, CollectionTag::Hash, kLargeCollection, 1},
        {"set over a large list", Op::Set, CollectionTag::List, kLargeCollection, 1},
        {"batched mset over a large set", Op::MsetBatched, CollectionTag::Set, kLargeCollection, 1},
        {"batched mset over a small set", Op::MsetBatched, CollectionTag::Set, kLargeCollection - 1, 0},
        {"mset under a memory limit over a large hash", Op::MsetUnderLimit, CollectionTag::Hash, kLargeCollection, 1},
        {"mset under a memory limit over a small hash", Op::MsetUnderLimit, CollectionTag::Hash,
         kLargeCollection - 1, 0},
        {"a loaded string over a large list", Op::RestoreString, CollectionTag::List, kLargeCollection, 1},
        {"a loaded string over a small list", Op::RestoreString, CollectionTag::List, kLargeCollection - 1, 0},
        {"a loaded set over a large set", Op::RestoreCollection, CollectionTag::Set, kLargeCollection, 1},
        {"a loaded set over a small set", Op::RestoreCollection, CollectionTag::Set, kLargeCollection - 1, 0},
        // Refused with WrongType: nothing is freed, nothing told.
        {"incr over a large set", Op::IncrBy, CollectionTag::Set, kLargeCollection, 0},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        auto s = make_collection_store(1, c.op == Op::MsetUnderLimit ? uint64_t{1} << 30 : 0,
                                       EvictionPolicy::NoEviction, clock);
        make_collection(*s, "c", c.kind, c.elements);
        const std::pair<std::string_view, std::string_view> pairs[] = {{"c", "v"}};
        // What the hook sees: the collection still whole, before its free starts.
        uint64_t elements_when_told = 0;
        const int told = hook_calls(
            [&] {
                switch (c.op) {
                    case Op::Set: ASSERT_TRUE(s->set("c", "v", std::nullopt, false, false).value()); break;
                    case Op::MsetBatched:
                    case Op::MsetUnderLimit: ASSERT_TRUE(s->mset(pairs).has_value()); break;
                    case Op::RestoreString: s->restore_string("c", "v", 0); break;
                    case Op::RestoreCollection: {
                        ByteSet set;
                        set.insert("m");
                        s->restore_collection("c", Collection{std::move(set)}, 1, 0);
                        break;
                    }
                    case Op::IncrBy: EXPECT_EQ(s->incr_by("c", 1).error(), StoreError::WrongType); break;
                }
            },
            [&] {
                const Entry* e = entry_of(*s, "c");
                if (e != nullptr && e->is_collection()) elements_when_told = e->coll()->collection.element_count();
            });
        EXPECT_EQ(told, c.told);
        if (told != 0) {
            EXPECT_EQ(elements_when_told, c.elements);
        }
        Entry* e = entry_of(*s, "c");
        ASSERT_NE(e, nullptr);
        switch (c.op) {
            case Op::IncrBy: EXPECT_EQ(collection_of(*s, "c").element_count(), c.elements); break;
            case Op::RestoreCollection:
                ASSERT_TRUE(e->is_collection());
                EXPECT_EQ(e->coll()->collection.element_count(), 1u);
                break;
            default: ASSERT_TRUE(e->is_string()); EXPECT_EQ(e->str_value(), "v");
        }
        EXPECT_EQ(accounted_total(*s), s->used_memory());
    }
}

}  // namespace
}  // namespace tolvex
