// Test support for the hash, list and set tests: in-memory stores on a manual clock, the accounting
// check, and small readers of entry state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.hpp"
#include "wal_fixture.hpp"

namespace tolvex::testing {

inline std::shared_ptr<Store> make_collection_store(uint64_t shards = 1, uint64_t max_memory = 0,
                                                    EvictionPolicy policy = EvictionPolicy::NoEviction,
                                                    std::shared_ptr<ManualClock> clock = nullptr) {
    StoreConfig cfg;
    cfg.shards = shards;
    cfg.max_memory = max_memory;
    cfg.policy = policy;
    cfg.sweep_interval_ms = 0;
    if (!clock) clock = std::make_shared<ManualClock>();
    return Store::build(cfg, std::move(clock));
}

// The sum that used_memory must equal: every entry's cost plus every shard table's footprint, and each
// footprint must be that of its table's room. Takes each shard's lock shared.
// The error of a store result, or nothing when it succeeded (for tables of operations).
template <class T>
std::optional<StoreError> error_of(const StoreResult<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

inline uint64_t accounted_total(Store& s) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < s.shard_count(); ++i) {
        SharedGuard g(s.shard(i).lock);
        s.shard(i).table.for_each([&](const Entry& e) { total += e.cost(); });
        EXPECT_EQ(s.table_bytes(i), table_footprint(s.shard(i).table.room())) << "shard " << i;
        total += s.table_bytes(i);
    }
    return total;
}

// The key's entry (live or not), or nullptr. Single-threaded tests only.
inline Entry* entry_of(Store& s, std::string_view key) {
    const uint64_t h = Store::key_hash(key);
    return s.find_entry(s.shard_of(h), h, key);
}

inline uint64_t content_bytes_of(Store& s, std::string_view key) {
    Entry* e = entry_of(s, key);
    EXPECT_NE(e, nullptr) << key;
    EXPECT_TRUE(e != nullptr && e->is_collection()) << key;
    return e != nullptr && e->is_collection() ? e->coll()->content_bytes : 0;
}

// Gives a present key an expiry instant directly, so that the collection tests do not depend on the
// key operations.
inline void set_expires_at(Store& s, std::string_view key, uint64_t at) {
    Entry* e = entry_of(s, key);
    ASSERT_NE(e, nullptr) << key;
    e->expires_at = at;
}

// Replaces the memory limit and policy of a store not yet shared with other threads, keeping its
// clock; drops any persistence.
inline void set_limit(Store& s, std::shared_ptr<ManualClock> clock, uint64_t max_memory,
                      EvictionPolicy policy = EvictionPolicy::NoEviction) {
    s.install(std::move(clock), max_memory, policy, nullptr);
}

inline std::vector<std::string> strings(std::initializer_list<const char*> items) {
    return std::vector<std::string>(items.begin(), items.end());
}

// The kinds of value a key can hold, for tables of cross-kind cases.
enum class Kind { String, List, Hash, Set };

inline const char* kind_name(Kind k) {
    switch (k) {
        case Kind::String: return "string";
        case Kind::List: return "list";
        case Kind::Hash: return "hash";
        case Kind::Set: return "set";
    }
    return "?";
}

// Makes key hold a one-element value of kind k.
inline void make_kind(Store& s, std::string_view key, Kind k) {
    switch (k) {
        case Kind::String: ASSERT_TRUE(s.set(key, "v", std::nullopt, false, false).has_value()); break;
        case Kind::List: ASSERT_TRUE(s.push(key, strings({"v"}), ListSide::Right).has_value()); break;
        case Kind::Hash: ASSERT_TRUE(s.hset(key, "f", "v").has_value()); break;
        case Kind::Set: ASSERT_TRUE(s.sadd(key, strings({"v"})).has_value()); break;
    }
}

}  // namespace tolvex::testing
