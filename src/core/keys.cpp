// Key and keyspace operations: del, exists, pttl, pexpire, persist, keys and flush.
//
// None of them fails, admits, or stamps LRU; each works on a key of any kind alike. Each reads the clock
// once and judges every entry against that one instant; exists reads it only for an entry that carries
// an expiry, as get_with does. Writers append their WAL record under the shard lock after the change;
// flush appends its one record before clearing, with every shard locked.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/glob.hpp"
#include "core/persist/wal.hpp"
#include "core/store.hpp"
#include "core/sync.hpp"

namespace tolvex {

uint64_t Store::del(std::span<const std::string_view> keys) {
    const uint64_t now = this->now();
    uint64_t removed = 0;
    for (std::string_view key : keys) {
        const uint64_t h = key_hash(key);
        const uint64_t s = shard_of(h);
        ExclusiveGuard g(shards_[s].lock);
        // An expired entry goes first (with its Del record) so that it is not counted.
        expire_if_due(s, h, key, now);
        if (remove_entry(s, h, key)) ++removed;
    }
    return removed;
}

bool Store::exists(std::string_view key) {
    const uint64_t h = key_hash(key);
    const uint64_t s = shard_of(h);
    SharedGuard g(shards_[s].lock);
    const Entry* e = find_entry(s, h, key);
    // An entry without expiry is live at any instant: the answer is the one a reading taken up front gives.
    return e != nullptr && (!e->has_expiry() || e->live_at(clock_->now_ms()));
}

int64_t Store::pttl(std::string_view key) {
    const uint64_t now = this->now();
    const uint64_t h = key_hash(key);
    const uint64_t s = shard_of(h);
    SharedGuard g(shards_[s].lock);
    const Entry* e = find_entry(s, h, key);
    if (e == nullptr) return -2;
    if (e->expires_at == 0) return -1;
    // Expired but still stored: absent to the caller; left for the next writer or the sweeper.
    if (e->expires_at <= now) return -2;
    const uint64_t left = e->expires_at - now;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(left < kMax ? left : kMax);
}

bool Store::pexpire(std::string_view key, uint64_t ms) {
    const uint64_t now = this->now();
    const uint64_t h = key_hash(key);
    const uint64_t s = shard_of(h);
    ExclusiveGuard g(shards_[s].lock);
    expire_if_due(s, h, key, now);
    Entry* e = find_entry(s, h, key);
    if (e == nullptr) return false;
    uint64_t at;
    if (__builtin_add_overflow(now, ms, &at)) at = std::numeric_limits<uint64_t>::max();
    // 0 means "no expiry"; the clock reading 0 with a count of 0 still asks for an instant already past.
    if (at == 0) at = 1;
    e->expires_at = at;
    wal_append(*this, [&](WalSink& buf) { encode_expireat_record(buf, key, at); });
    // Neither the entry's cost nor the table changed: no footprint refresh.
    return true;
}

bool Store::persist(std::string_view key) {
    const uint64_t now = this->now();
    const uint64_t h = key_hash(key);
    const uint64_t s = shard_of(h);
    ExclusiveGuard g(shards_[s].lock);
    expire_if_due(s, h, key, now);
    Entry* e = find_entry(s, h, key);
    if (e == nullptr || e->expires_at == 0) return false;
    e->expires_at = 0;
    wal_append(*this, [&](WalSink& buf) { encode_expireat_record(buf, key, 0); });
    return true;
}

std::vector<std::string> Store::keys(std::string_view pattern) {
    const GlobPattern items = compile_glob(pattern);
    const uint64_t now = this->now();
    std::vector<std::string> out;
    // One shard at a time: the result is not a snapshot, but writers wait only for their own shard.
    for (Shard& shard : shards_) {
        SharedGuard g(shard.lock);
        const OpenTable<Entry>& t = shard.table;
        for (uint64_t i = 0, n = t.bucket_count(); i < n; ++i) {
            if (!t.is_full(i)) continue;
            const Entry& e = t.slot_at(i);
            if (!e.live_at(now)) continue;  // expired: skipped, neither removed nor logged
            const std::string_view k = e.key();
            if (glob_matches(items, k)) out.emplace_back(k);
        }
    }
    return out;
}

namespace {
// Holds the exclusive locks of every shard, taken in ascending order; releases them all at once.
class AllShardsExclusive {
public:
    explicit AllShardsExclusive(Store& store) : store_(store) {
        for (; held_ < store.shard_count(); ++held_) store.shard(held_).lock.lock();
    }
    AllShardsExclusive(const AllShardsExclusive&) = delete;
    AllShardsExclusive& operator=(const AllShardsExclusive&) = delete;
    ~AllShardsExclusive() {
        for (uint64_t i = 0; i < held_; ++i) store_.shard(i).lock.unlock();
    }

private:
    Store& store_;
    uint64_t held_ = 0;
};
}  // namespace

void Store::flush() {
    // Declared before the locks so that the old tables, and every entry in them, are freed only after
    // every shard lock has been released: freeing costs time proportional to the keys, clearing does not.
    std::vector<OpenTable<Entry>> old;
    old.reserve(shards_.size());
    {
        AllShardsExclusive all(*this);
        // The one Flush record stands for every removed key; it is logged before anything is cleared,
        // also for an empty store.
        wal_append(*this, [](WalSink& buf) { encode_flush_record(buf); });
        for (uint64_t s = 0; s < shards_.size(); ++s) {
            OpenTable<Entry>& t = shards_[s].table;
            uint64_t cost = 0;
            t.for_each([&](const Entry& e) { cost += e.cost(); });
            sub_used(cost);
            old.push_back(std::exchange(t, OpenTable<Entry>{}));
            // The empty table has room 0, so this swaps the slot to 0 and subtracts what it held.
            refresh_footprint(s);
        }
    }
}

}  // namespace tolvex
