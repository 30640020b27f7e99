// The steps that the hash, list and set operations share: the read path for a collection of one kind,
// the lookup under the exclusive lock that removes an expired entry first, the creation of a missing
// collection, the admission need of the three adding writers and the pages of what they leave over.
//
// Internal to hash_ops.cpp, list_ops.cpp and set_ops.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/store.hpp"

namespace tolvex::collection_ops {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? ~uint64_t{0} : r;
}

// The collection of kind T held by e, or nullptr when e holds a string or another kind.
template <class T>
T* collection_of(const Entry& e) {
    return e.is_collection() ? std::get_if<T>(&e.coll()->collection.value) : nullptr;
}

// The admission need's share for the entry itself: what a new collection entry under key costs
// (80 + round16(key length)) plus what its insertion may cost the shard table. The adding writers
// always count it, also when the key already holds a collection of their kind.
inline uint64_t new_entry_need(Store& store, uint64_t shard, uint64_t hash, std::string_view key) {
    // Without a limit the admission test admits everything; skip the shared-lock estimate.
    if (store.max_memory() == 0) return 0;
    return saturating_add(kCollectionEntryOverhead + round16(key.size()), store.growth_cost(shard, hash, key));
}

// Gives back, when an adding writer returns, the pages of the large buffers (give_back_pages) left in
// the strings it took over: all of them after a refusal (OutOfMemory, WrongType), the value an hset
// replaced and the members an sadd found present; a stored string has been moved out and is empty. Declared before the shard lock is taken,
// so that it runs after the lock is let go, and before the writer's parameters are freed.
class LeftoverPages {
public:
    // The strings stay where they are until then: the writers take their bytes, never add or erase any.
    explicit LeftoverPages(std::span<std::string> taken) : taken_(taken) {}
    LeftoverPages(const LeftoverPages&) = delete;
    LeftoverPages& operator=(const LeftoverPages&) = delete;
    ~LeftoverPages() {
        for (std::string& s : taken_) give_back_pages(s);
    }

private:
    std::span<std::string> taken_;
};

// Requires the shard's exclusive lock. Removes each named element of c (hash fields or set members),
// taking cost_of(element) off the entry's content bytes and, in one subtraction, off used_memory.
// A name missing from c, or named earlier in the same call, is skipped. Returns the number removed.
// A large element (large_element) is freed only after the thread's blocking hook is told.
template <class C, class CostOf>
uint64_t remove_named(Store& store, CollectionEntry& ce, C& c, std::span<const std::string_view> names,
                      CostOf cost_of) {
    uint64_t removed = 0;
    uint64_t freed = 0;
    for (std::string_view name : names) {
        auto* element = c.find(name);
        if (element == nullptr) continue;
        const uint64_t cost = cost_of(*element);
        if (large_element(*element)) about_to_wait();
        c.erase(element);
        ce.sub_content(cost);
        freed += cost;
        ++removed;
    }
    if (freed != 0) store.sub_used(freed);
    return removed;
}

// Requires the shard's exclusive lock. The live entry for key, or nullptr; an expired entry is removed
// first (with its Del record), so the caller sees the key as absent.
inline Entry* find_live(Store& store, uint64_t shard, uint64_t hash, std::string_view key, uint64_t now) {
    Entry* e = store.find_entry(shard, hash, key);
    if (e != nullptr && !e->live_at(now)) {
        store.expire_if_due(shard, hash, key, now);
        return nullptr;
    }
    return e;
}

// Requires the shard's exclusive lock. The live entry for key, or a new entry holding an empty T with
// no expiry when the key is missing or expired (insert_entry charges its cost and refreshes the
// footprint). The entry may hold another kind; the caller tests that after stamping.
template <class T>
Entry* find_or_create(Store& store, uint64_t shard, uint64_t hash, std::string_view key, uint64_t now) {
    if (Entry* e = find_live(store, shard, hash, key, now)) return e;
    return store.insert_entry(shard, hash, Entry::new_collection(key, Collection{T{}}));
}

// The items of a read copied into strings, for the readers that return them (lrange, smembers).
struct CopiedItems final : ItemSink {
    std::vector<std::string> out;
    void count(uint64_t n) override { out.reserve(n); }
    void item(std::string_view v) override { out.emplace_back(v); }
};

// The read path for the readers of collections of kind T. read(const T&) builds the answer as copies
// under the shared lock (or hands it to a sink there, for Answer void); a missing or expired key
// answers a value-initialized Answer (absent, 0, empty, false).
//
// The clock is read only when the entry found carries an expiry, as in get_with: an entry without
// one is live at any instant, so the answer is the one a reading taken up front would give, and most
// reads skip the call.
template <class T, class Answer, class Read>
StoreResult<Answer> read_collection(Store& store, std::string_view key, Read&& read) {
    const uint64_t hash = Store::key_hash(key);
    const uint64_t shard = store.shard_of(hash);
    RwLock& lock = store.shard(shard).lock;
    uint64_t now = 0;
    {
        SharedGuard g(lock);
        const Entry* e = store.find_entry(shard, hash, key);
        if (e == nullptr) return StoreResult<Answer>{};
        if (!e->has_expiry() || e->live_at(now = store.now())) {
            // The stamp comes before the kind test: a WrongType read still counts as an access.
            store.stamp(*e);
            const T* c = collection_of<T>(*e);
            if (c == nullptr) return std::unexpected(StoreError::WrongType);
            if constexpr (std::is_void_v<Answer>) {
                read(*c);
                return {};
            } else {
                return read(*c);
            }
        }
    }
    // Found expired. The shared lock is dropped before the exclusive one is taken; in between another
    // writer may have removed or replaced the key, so expire_if_due looks again and removes only an
    // entry that is still expired. Either way this read answers as for a missing key.
    ExclusiveGuard g(lock);
    store.expire_if_due(shard, hash, key, now);
    return StoreResult<Answer>{};
}

}  // namespace tolvex::collection_ops
