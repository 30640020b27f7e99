// Long work on a large collection (moving its elements into a grown table or ring, freeing them) is
// announced to the thread's blocking hook before it starts, so that a caller holding something it
// must not keep through long work (the Python binding's interpreter lock) lets go of it; the same
// work on a small collection is not announced.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection_fixture.hpp"
#include "core/store.hpp"

namespace tolvex {
namespace {

using testing::entry_of;
using testing::make_collection_store;
using testing::ManualClock;
using testing::set_expires_at;

struct CountingHook : BlockingHook {
    int calls = 0;
    CountingHook() {
        before_wait = [](BlockingHook* h) { static_cast<CountingHook*>(h)->calls++; };
    }
};

// How often op told the hook (at most once: the hook is cleared when it runs).
int hook_calls(const std::function<void()>& op) {
    CountingHook hook;
    t_blocking_hook = &hook;
    op();
    t_blocking_hook = nullptr;
    return hook.calls;
}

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

}  // namespace
}  // namespace tolvex
