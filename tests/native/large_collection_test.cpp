// Long work on a large collection (moving its elements into a grown table or ring, freeing them, also
// when a write replaces it) is announced to the thread's blocking hook before it starts, so that a
// caller holding something it must not keep through long work (the Python binding's interpreter lock)
// lets go of it; the same work on a small collection is not announced.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collection_fixture.hpp"
#include "core/store.hpp"
#include "hook_fixture.hpp"

namespace tolvex {
namespace {

using testing::accounted_total;
using testing::entry_of;
using testing::error_of;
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

// A collection of `kind` under key holding a first element of `len` bytes and a small one ("small"; a
// hash's fields are "first" and "small"). A list holds the first element at its left end.
void make_with_element(Store& s, const std::string& key, CollectionTag kind, uint64_t len) {
    switch (kind) {
        case CollectionTag::List:
            ASSERT_EQ(s.push(key, {std::string(len, 'x'), "small"}, ListSide::Right).value(), 2u);
            break;
        case CollectionTag::Hash:
            ASSERT_TRUE(s.hset(key, "first", std::string(len, 'x')).value());
            ASSERT_TRUE(s.hset(key, "small", "v").value());
            break;
        case CollectionTag::Set: ASSERT_EQ(s.sadd(key, {std::string(len, 'x'), "small"}).value(), 2u); break;
    }
}

// Freeing one element of more than kLargeString bytes, or a collection holding one, is long work
// however few elements there are: the hook is told first, while the element is still in place. An
// element of kLargeString bytes, or small elements removed beside a large one that stays, are freed
// without telling it.
TEST(LargeCollection, FreeingALargeElementTellsTheHookFirst) {
    enum class Op { Delete, ExpiredRead, Set, RestoreString, Hdel, HdelSmall, HsetShort, HsetOverSmall, Srem,
                    SremSmall, Pop };
    struct ElementCase {
        const char* name;
        Op op;
        CollectionTag kind;
        uint64_t len;  // of the first element
        int told;
    };
    constexpr uint64_t kLarge = kLargeString + 1;
    const ElementCase cases[] = {
        {"delete of a hash holding a large value", Op::Delete, CollectionTag::Hash, kLarge, 1},
        {"delete of a hash holding a 1 KiB value", Op::Delete, CollectionTag::Hash, 1024, 0},
        {"delete of a set holding a large member", Op::Delete, CollectionTag::Set, kLarge, 1},
        {"delete of a list holding a large element", Op::Delete, CollectionTag::List, kLarge, 1},
        {"delete of a list holding a 1 KiB element", Op::Delete, CollectionTag::List, 1024, 0},
        {"read of an expired hash holding a large value", Op::ExpiredRead, CollectionTag::Hash, kLarge, 1},
        {"read of an expired set holding a 1 KiB member", Op::ExpiredRead, CollectionTag::Set, 1024, 0},
        {"set over a hash holding a large value", Op::Set, CollectionTag::Hash, kLarge, 1},
        {"set over a set holding a large member", Op::Set, CollectionTag::Set, kLarge, 1},
        {"set over a set holding a 1 KiB member", Op::Set, CollectionTag::Set, 1024, 0},
        {"a loaded string over a hash holding a large value", Op::RestoreString, CollectionTag::Hash, kLarge, 1},
        {"hdel of a large field value", Op::Hdel, CollectionTag::Hash, kLarge, 1},
        {"hdel of a small field beside a large one", Op::HdelSmall, CollectionTag::Hash, kLarge, 0},
        {"hset of a short value over a large one", Op::HsetShort, CollectionTag::Hash, kLarge, 1},
        {"hset of a short value over one of kLargeString - 16 bytes", Op::HsetShort, CollectionTag::Hash,
         kLargeString - 16, 0},
        {"hset of a large value over a small one", Op::HsetOverSmall, CollectionTag::Hash, 4, 0},
        {"srem of a large member", Op::Srem, CollectionTag::Set, kLarge, 1},
        {"srem of a member of kLargeString bytes", Op::Srem, CollectionTag::Set, kLargeString, 0},
        {"srem of a small member beside a large one", Op::SremSmall, CollectionTag::Set, kLarge, 0},
        // The element is handed to the caller, not freed: the caller frees it (the binding without the
        // interpreter lock when it is large).
        {"pop of a large element", Op::Pop, CollectionTag::List, kLarge, 0},
    };
    for (const ElementCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        auto s = make_collection_store(1, 0, EvictionPolicy::NoEviction, clock);
        make_with_element(*s, "c", c.kind, c.len);
        const std::string first(c.len, 'x');
        if (c.op == Op::ExpiredRead) {
            set_expires_at(*s, "c", clock->now_ms() + 1);
            clock->advance(2);
        }
        const std::string_view keys[] = {"c"};
        const std::string_view first_name[] = {c.kind == CollectionTag::Hash ? std::string_view("first") : first};
        const std::string_view small_name[] = {"small"};
        std::optional<std::string> popped;
        const char* popped_from = nullptr;
        if (c.op == Op::Pop) popped_from = collection_of(*s, "c").list()->at(0).data();
        // What the hook sees: whether the first element is still in place (in its collection, in the
        // table or in the entry being dropped).
        bool whole_when_told = false;
        const int told = hook_calls(
            [&] {
                switch (c.op) {
                    case Op::Delete: EXPECT_EQ(s->del(keys), 1u); break;
                    case Op::ExpiredRead: EXPECT_EQ(s->scard("c").value(), 0u); break;
                    case Op::Set: EXPECT_TRUE(s->set("c", "v", std::nullopt, false, false).value()); break;
                    case Op::RestoreString: s->restore_string("c", "v", 0); break;
                    case Op::Hdel: EXPECT_EQ(s->hdel("c", first_name).value(), 1u); break;
                    case Op::HdelSmall: EXPECT_EQ(s->hdel("c", small_name).value(), 1u); break;
                    case Op::HsetShort: EXPECT_FALSE(s->hset("c", "first", "short").value()); break;
                    case Op::HsetOverSmall:
                        EXPECT_FALSE(s->hset("c", "first", std::string(kLarge, 'y')).value());
                        break;
                    case Op::Srem: EXPECT_EQ(s->srem("c", first_name).value(), 1u); break;
                    case Op::SremSmall: EXPECT_EQ(s->srem("c", small_name).value(), 1u); break;
                    case Op::Pop: popped = s->pop("c", ListSide::Left).value(); break;
                }
            },
            [&] {
                const Entry* e = entry_of(*s, "c");
                if (e == nullptr || !e->is_collection()) {
                    whole_when_told = true;  // the entry left the table whole and is dropped after this
                    return;
                }
                const Collection& coll = e->coll()->collection;
                if (const ByteHash* h = coll.hash()) {
                    const HashPair* p = h->find("first");
                    // hset has put the short value in and frees the old one's buffer after this.
                    whole_when_told =
                        p != nullptr && (c.op == Op::HsetShort ? p->value == "short" : p->value == first);
                } else if (const ByteSet* set = coll.set()) {
                    whole_when_told = set->contains(first);
                }
            });
        EXPECT_EQ(told, c.told);
        if (told != 0) {
            EXPECT_TRUE(whole_when_told);
        }
        if (c.op == Op::Pop) {
            ASSERT_TRUE(popped.has_value());
            EXPECT_EQ(*popped, first);
            EXPECT_EQ(popped->data(), popped_from);  // moved out of the list, not copied
        }
        EXPECT_EQ(accounted_total(*s), s->used_memory());
    }
}

// A key counts toward the large rule as a value does: a call on a key of more than kLargeString bytes
// tells the hook before it hashes the key (and so before it copies or compares it), and freeing a
// collection whose key and elements hold more than kLargeString bytes together tells it too, while the
// entry is still in the table.
TEST(LargeCollection, ALargeKeyTellsTheHookFirst) {
    enum class Op { Get, Set, Hset, Sadd, Push, Hgetall, Del };
    struct KeyCase {
        const char* name;
        Op op;
        uint64_t key_len;
        bool present;  // the key holds a hash with one pair, "f" -> "v" (88 accounted bytes)
        int told;
    };
    constexpr uint64_t kLargeKey = kLargeString + 1;
    constexpr uint64_t kPair = 88;
    const KeyCase cases[] = {
        {"get of a missing large key", Op::Get, kLargeKey, false, 1},
        {"get of a missing key of kLargeString bytes", Op::Get, kLargeString, false, 0},
        {"set under a large key", Op::Set, kLargeKey, false, 1},
        {"hset making a hash under a large key", Op::Hset, kLargeKey, false, 1},
        {"hset making a hash under a key of kLargeString bytes", Op::Hset, kLargeString, false, 0},
        {"sadd making a set under a large key", Op::Sadd, kLargeKey, false, 1},
        {"push making a list under a large key", Op::Push, kLargeKey, false, 1},
        {"hgetall of a hash under a large key", Op::Hgetall, kLargeKey, true, 1},
        {"delete of a hash under a large key", Op::Del, kLargeKey, true, 1},
        {"delete of a hash whose key and pair hold kLargeString + 1 bytes", Op::Del, kLargeString - kPair + 1, true,
         1},
        {"delete of a hash whose key and pair hold kLargeString bytes", Op::Del, kLargeString - kPair, true, 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make_collection_store();
        const std::string key(c.key_len, 'k');
        if (c.present) {
            ASSERT_TRUE(s->hset(key, "f", "v").value());
            ASSERT_EQ(entry_of(*s, key)->cost(), kCollectionEntryOverhead + round16(c.key_len) + kPair);
        }
        const std::string_view keys[] = {key};
        // What the hook sees: whether the key has its entry yet (or still).
        bool present_when_told = false;
        const int told = hook_calls(
            [&] {
                switch (c.op) {
                    case Op::Get: EXPECT_FALSE(s->get(key).value().has_value()); break;
                    case Op::Set: EXPECT_TRUE(s->set(key, "v", std::nullopt, false, false).value()); break;
                    case Op::Hset: EXPECT_TRUE(s->hset(key, "f", "v").value()); break;
                    case Op::Sadd: EXPECT_EQ(s->sadd(key, {"m"}).value(), 1u); break;
                    case Op::Push: EXPECT_EQ(s->push(key, {"e"}, ListSide::Left).value(), 1u); break;
                    case Op::Hgetall: EXPECT_EQ(s->hgetall(key).value().size(), 1u); break;
                    case Op::Del: EXPECT_EQ(s->del(keys), 1u); break;
                }
            },
            [&] { present_when_told = entry_of(*s, key) != nullptr; });
        EXPECT_EQ(told, c.told);
        // Told before the key is hashed: nothing made or removed yet. (The free of a hash under a shorter
        // key is told once its entry has left the table, before the entry is freed.)
        if (told != 0 && c.key_len > kLargeString) {
            EXPECT_EQ(present_when_told, c.present);
        }
        EXPECT_EQ(entry_of(*s, key) != nullptr, c.op != Op::Del && c.op != Op::Get);
        EXPECT_EQ(accounted_total(*s), s->used_memory());
    }
}

// A value that hset writes over a field's value holds its own buffer only: a short one (held in the
// string itself) leaves nothing of the old buffer behind, whatever the old value's size, so the pair
// holds no more memory than the accounting counts for it; a long one keeps the buffer it came in, not
// a copy. The same for a repeated field of a loaded hash (ByteHash::set).
TEST(LargeCollection, AValueWrittenOverAFieldHoldsOnlyItsOwnBuffer) {
    const uint64_t kLarge = 1u << 20;
    struct ValueCase {
        const char* name;
        uint64_t old_len;
        uint64_t new_len;
    };
    const ValueCase cases[] = {
        {"a short value over a large one", kLarge, 5},
        {"an empty value over a large one", kLarge, 0},
        {"a 100-byte value over a large one", kLarge, 100},
        {"a short value over a 100-byte one", 100, 5},
        {"a large value over a short one", 5, kLarge},
    };
    // The pair's value: its bytes, and no more room than what they are charged (round16 of their
    // length, or the room inside the string itself).
    auto expect_holds_only = [](const std::string& held, uint64_t len) {
        EXPECT_EQ(held, std::string(len, 'n'));
        EXPECT_LE(held.capacity(), std::max<uint64_t>(std::string().capacity(), round16(len)));
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make_collection_store();
        ASSERT_TRUE(s->hset("h", "f", std::string(c.old_len, 'o')).value());
        const uint64_t used = s->used_memory();
        std::string value(c.new_len, 'n');
        const char* given = value.data();
        EXPECT_FALSE(s->hset("h", "f", std::move(value)).value());
        const HashPair* p = collection_of(*s, "h").hash()->find("f");
        ASSERT_NE(p, nullptr);
        expect_holds_only(p->value, c.new_len);
        if (c.new_len > std::string().capacity()) {
            EXPECT_EQ(p->value.data(), given);
        }
        EXPECT_EQ(s->used_memory(), used - round16(c.old_len) + round16(c.new_len));
        EXPECT_EQ(accounted_total(*s), s->used_memory());

        ByteHash loaded;
        EXPECT_TRUE(loaded.set("f", std::string(c.old_len, 'o')));
        EXPECT_FALSE(loaded.set("f", std::string(c.new_len, 'n')));
        expect_holds_only(loaded.find("f")->value, c.new_len);
    }
}


// On a thread that gives the pages of large elements back as it frees them (a server's connection
// thread), only the bytes of what is freed go: every element a collection keeps, or that a pop hands
// out, stays whole (a page given back too early reads as zeros). The writers free a replaced value, a
// repeated member and every element of a refused call; removals and growth go on beside large
// elements that stay.
TEST(LargeCollection, ElementsKeptOnAThreadThatGivesPagesBackStayWhole) {
    const auto big = [](char c) { return std::string(2 * os::kLargeBlockBytes + 100, c); };
    std::thread([&] {
        t_release_large_frees = true;
        auto s = make_collection_store();

        ASSERT_TRUE(s->hset("h", "f", big('a')).value());
        EXPECT_FALSE(s->hset("h", "f", big('b')).value());
        ASSERT_TRUE(s->hset("h", big('c'), big('d')).value());
        const std::string_view field[] = {"f"};
        EXPECT_EQ(s->hdel("h", field).value(), 1u);
        for (uint64_t i = 0; i < kLargeCollection; ++i) ASSERT_TRUE(s->hset("h", item(i), "v").value());
        EXPECT_TRUE(s->hget("h", big('c')).value() == big('d'));

        EXPECT_EQ(s->sadd("s", {big('e'), big('e'), big('f')}).value(), 2u);
        EXPECT_EQ(s->sadd("s", {big('e')}).value(), 0u);
        const std::string f = big('f');
        const std::string_view member[] = {f};
        EXPECT_EQ(s->srem("s", member).value(), 1u);
        for (uint64_t i = 0; i < kLargeCollection; ++i) ASSERT_EQ(s->sadd("s", {item(i)}).value(), 1u);
        const auto members = s->smembers("s").value();
        EXPECT_EQ(std::count(members.begin(), members.end(), big('e')), 1);

        ASSERT_EQ(s->push("l", {big('g'), big('h')}, ListSide::Right).value(), 2u);
        EXPECT_TRUE(s->pop("l", ListSide::Left).value() == big('g'));
        EXPECT_TRUE(s->lrange("l", 0, -1).value() == std::vector<std::string>{big('h')});

        ASSERT_TRUE(s->set("str", big('i'), std::nullopt, false, false).value());
        EXPECT_EQ(error_of(s->hset("str", "f", big('j'))), StoreError::WrongType);
        EXPECT_EQ(error_of(s->push("str", {big('j')}, ListSide::Left)), StoreError::WrongType);
        EXPECT_EQ(error_of(s->sadd("str", {big('j')})), StoreError::WrongType);
        EXPECT_TRUE(s->get("str").value() == big('i'));
    }).join();
}

}  // namespace
}  // namespace tolvex
