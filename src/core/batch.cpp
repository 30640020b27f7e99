// Batched string reads and writes: mget and mset over many keys at once.
//
// A lookup is a chain of dependent cache misses (the control bytes and the slot, then the buffer the
// slot points to), and a loop of single calls waits for each chain in turn. A batch instead walks its
// keys in rounds of up to kRound, through a software pipeline: for the key `kGroupAhead` places ahead
// it prefetches the probed group (control bytes and slots), for the key `kBufferAhead` places ahead
// the buffers its matching slots point to; so several keys' misses are in flight while the current
// key is answered from cache.
//
// Locking. A round visits its keys in ascending shard order (a stable counting sort; keys of one
// shard keep their order, so a key given twice is written twice in the given order) and takes each
// shard's lock at its first key's prefetch: several shard locks at once, always taken in ascending
// order, as flush and save take them. A round never waits for a lock while it holds one of a higher
// shard, so it cannot deadlock with them or with single-key operations. Reads let each shard go after
// its last key's answer; writes hold every lock of the round until the round is stored (see set_many).
// Rounds are large because each shard visited costs a lock and an unlock: 100 keys over 64 shards
// touch about 51 of them in one round, against about 68 in rounds of 64. A round holds its locks for
// a few microseconds.
//
// Each key's answer is the one get_with (or set) gives: its own clock reading when its entry carries
// an expiry, its own LRU stamp, WrongType answered as absent, and an expired entry removed under the
// shard's exclusive lock (taken after the round has let go of its shared locks).
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/store.hpp"

namespace tolvex {

namespace {

constexpr size_t kRound = 128;
// Pipeline distances, in keys, from the key being answered.
constexpr size_t kBufferAhead = 6;
constexpr size_t kGroupAhead = 16;

// The keys of one round in ascending shard order.
struct Round {
    size_t n = 0;
    std::array<uint64_t, kRound> hash;
    std::array<uint32_t, kRound> shard;
    std::array<uint8_t, kRound> order;  // positions into the round's keys, sorted by shard
    static_assert(kRound <= 255);

    template <class KeyOf>
    void plan(const Store& store, size_t count, KeyOf key_of) {
        n = count;
        for (size_t i = 0; i < n; ++i) {
            hash[i] = Store::key_hash(key_of(i));
            shard[i] = static_cast<uint32_t>(store.shard_of(hash[i]));
        }
        if (store.shard_count() <= 256) {
            std::array<uint8_t, 257> start{};
            for (size_t i = 0; i < n; ++i) ++start[shard[i] + 1];
            for (size_t s = 1; s <= store.shard_count(); ++s) start[s] += start[s - 1];
            for (size_t i = 0; i < n; ++i) order[start[shard[i]]++] = static_cast<uint8_t>(i);
        } else {
            for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint8_t>(i);
            std::stable_sort(order.begin(), order.begin() + n,
                             [&](uint8_t a, uint8_t b) { return shard[a] < shard[b]; });
        }
    }
    uint32_t shard_at(size_t pos) const { return shard[order[pos]]; }
    bool first_of_shard(size_t pos) const { return pos == 0 || shard_at(pos) != shard_at(pos - 1); }
    bool last_of_shard(size_t pos) const { return pos + 1 == n || shard_at(pos) != shard_at(pos + 1); }
};

// The shard locks a round holds: those of positions [released_, locked_), one per shard. Releases
// whatever is still held when the round ends early (an exception from a sink or an allocation).
template <bool Exclusive>
class RoundLocks {
public:
    RoundLocks(Store& store, const Round& round) : store_(store), round_(round) {}
    RoundLocks(const RoundLocks&) = delete;
    RoundLocks& operator=(const RoundLocks&) = delete;
    ~RoundLocks() {
        for (size_t p = released_; p < locked_; ++p)
            if (round_.last_of_shard(p) || p + 1 == locked_) unlock(round_.shard_at(p));
    }
    // Called for positions 0, 1, ... in turn: takes the lock at the first key of each shard.
    void lock_at(size_t pos) {
        if (round_.first_of_shard(pos)) {
            RwLock& l = store_.shard(round_.shard_at(pos)).lock;
            if (!(Exclusive ? l.try_lock() : l.try_lock_shared())) {
                about_to_wait();
                Exclusive ? l.lock() : l.lock_shared();
            }
        }
        locked_ = pos + 1;
    }
    // Called for positions 0, 1, ... in turn once a key is done with: lets go after a shard's last key.
    void done_at(size_t pos) {
        released_ = pos + 1;
        if (round_.last_of_shard(pos)) unlock(round_.shard_at(pos));
    }

private:
    void unlock(uint32_t s) {
        RwLock& l = store_.shard(s).lock;
        Exclusive ? l.unlock() : l.unlock_shared();
    }
    Store& store_;
    const Round& round_;
    size_t locked_ = 0;
    size_t released_ = 0;
};

// Runs the pipeline over one planned round: visit(position) for positions 0, 1, ... (the round's keys
// in shard order), with the prefetches of the keys ahead, each shard's lock taken before its first
// key's prefetch and, when Release, let go after its last key's visit.
template <bool Release, bool Exclusive, class Visit>
void run_round(Store& store, const Round& r, RoundLocks<Exclusive>& locks, Visit visit) {
    auto table_at = [&](size_t pos) -> const OpenTable<Entry>& { return store.shard(r.shard_at(pos)).table; };
    constexpr size_t kLag = kGroupAhead - kBufferAhead;
    for (size_t j = 0; j < r.n + kGroupAhead; ++j) {
        if (j < r.n) {
            locks.lock_at(j);
            table_at(j).prefetch_group(r.hash[r.order[j]]);
        }
        if (j >= kLag && j - kLag < r.n) {
            const size_t p = j - kLag;
            table_at(p).for_first_matches(r.hash[r.order[p]], [](const Entry& e) { e.prefetch_value(); });
        }
        if (j >= kGroupAhead) {
            const size_t p = j - kGroupAhead;
            visit(p);
            if constexpr (Release) locks.done_at(p);
        }
    }
}

}  // namespace

void Store::get_many(std::span<const std::string_view> keys, FunctionRef<void(size_t, std::string_view)> sink) {
    struct Expired {
        size_t i;
        uint64_t now;
    };
    std::array<Expired, kRound> expired;
    for (size_t base = 0; base < keys.size(); base += kRound) {
        const size_t count = std::min(kRound, keys.size() - base);
        auto key_of = [&](size_t i) { return keys[base + i]; };
        Round r;
        r.plan(*this, count, key_of);
        size_t n_expired = 0;
        {
            RoundLocks<false> locks(*this, r);
            run_round<true>(*this, r, locks, [&](size_t p) {
                const size_t i = r.order[p];
                const Entry* e = find_entry(r.shard[i], r.hash[i], keys[base + i]);
                if (e == nullptr) return;
                if (e->has_expiry()) {
                    const uint64_t now = clock_->now_ms();
                    if (!e->live_at(now)) {
                        expired[n_expired++] = {i, now};
                        return;
                    }
                }
                stamp(*e);
                if (e->is_string()) sink(base + i, e->str_value());
            });
        }
        for (size_t x = 0; x < n_expired; ++x) {
            const size_t i = expired[x].i;
            ExclusiveGuard g(shards_[r.shard[i]].lock);
            expire_if_due(r.shard[i], r.hash[i], keys[base + i], expired[x].now);
        }
    }
}

// The pairs stored as set(key, value) without options would store them. Only for a store that needs
// no admission test and logs nothing (the caller checks): then storing the pairs of different keys
// in shard order rather than in the given order is invisible, as long as no pair can fail halfway.
// The one failure left is a buffer sized by the caller's data that cannot be had (std::bad_alloc),
// so a round first looks every key up and builds every new buffer it needs, and only then stores,
// all under the round's shard locks: a failed allocation leaves the round unchanged. The rounds
// before it stay stored, which keeps the stored pairs a prefix of the given ones, as a loop of single
// sets leaves them.
void Store::set_many(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    for (size_t base = 0; base < pairs.size(); base += kRound) {
        const size_t count = std::min(kRound, pairs.size() - base);
        auto key_of = [&](size_t i) { return pairs[base + i].first; };
        Round r;
        r.plan(*this, count, key_of);
        // By the key's index in the round: the entry stored over in place (its buffer already has the
        // exact size), or else the new entry the pair is stored as; and the clock reading an old
        // entry's expiry was judged by.
        std::array<Entry*, kRound> in_place;
        std::array<Entry, kRound> fresh;
        std::array<uint64_t, kRound> now;
        RoundLocks<true> locks(*this, r);
        size_t group_start = 0;  // the first position of the current shard's keys
        run_round<false>(*this, r, locks, [&](size_t pos) {
            const size_t i = r.order[pos];
            const uint64_t h = r.hash[i];
            const auto [key, value] = pairs[base + i];
            check_string_key(key);
            Entry* e = find_entry(r.shard[i], h, key);
            if (e != nullptr && e->has_expiry()) {
                now[i] = clock_->now_ms();
                if (!e->live_at(now[i])) e = nullptr;
            }
            // A key given earlier in this round is stored over before this pair is, so what the
            // table holds now says nothing about the buffer it will have then: it gets a new one.
            if (r.first_of_shard(pos)) group_start = pos;
            bool repeated = false;
            for (size_t q = group_start; q < pos && !repeated; ++q)
                repeated = r.hash[r.order[q]] == h && pairs[base + r.order[q]].first == key;
            if (!repeated && e != nullptr && e->is_string() && e->capacity() == key.size() + value.size()) {
                in_place[i] = e;
            } else {
                in_place[i] = nullptr;
                fresh[i] = Entry::new_string(key, value, 0, 0);
            }
        });
        // Nothing can fail from here on. The overwrites in place come first, while the slots found
        // above are where they were (the inserts below may move them); a key given twice is never
        // stored in place the second time, so its pairs still land in the given order.
        for (size_t i = 0; i < r.n; ++i) {
            if (Entry* e = in_place[i]) {
                e->overwrite_value(pairs[base + i].second);
                if (e->has_expiry()) e->expires_at = 0;
            }
        }
        for (size_t p = 0; p < r.n; ++p) {
            const size_t i = r.order[p];
            if (in_place[i] != nullptr) continue;
            const uint64_t h = r.hash[i];
            const uint32_t s = r.shard[i];
            const std::string_view key = pairs[base + i].first;
            Entry* e = find_entry(s, h, key);
            if (e != nullptr && e->has_expiry() && !e->live_at(now[i])) {
                remove_entry(s, h, key);
                e = nullptr;
            }
            put_entry(s, h, e, std::move(fresh[i]));
        }
    }
}

}  // namespace tolvex
