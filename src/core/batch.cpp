// Batched string reads and writes: mget and mset over many keys at once.
//
// A lookup is a chain of dependent cache misses (the control bytes, then the slot, then the buffer
// the slot points to), and a loop of single calls waits for each chain in turn. A batch instead walks
// its keys in rounds of up to kRound, through a software pipeline: for the key `kBuffer` places ahead
// it prefetches the buffers its matching slots point to, for the key `kSlots` places ahead the
// matching slots, for the key `kControl` places ahead the control bytes; so several keys' misses are
// in flight while the current key is answered from cache.
//
// Locking. A round visits its keys in ascending shard order (a stable counting sort; keys of one
// shard keep their order, so a key given twice is written twice in the given order) and holds each
// shard's lock from its first key's prefetch to its last key's answer: several shard locks at once,
// always taken in ascending order, as flush and save take them. A round never waits for a lock while
// it holds one of a higher shard, so it cannot deadlock with them or with single-key operations.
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

constexpr size_t kRound = 64;
// Pipeline distances, in keys, from the key being answered.
constexpr size_t kBuffer = 6;
constexpr size_t kSlots = 12;
constexpr size_t kControl = 16;

// The keys of one round in ascending shard order.
struct Round {
    size_t n = 0;
    std::array<uint64_t, kRound> hash;
    std::array<uint32_t, kRound> shard;
    std::array<uint8_t, kRound> order;  // positions into the round's keys, sorted by shard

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
    // Called for positions 0, 1, ... in turn once a key is answered: lets go after a shard's last key.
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

// Runs the pipeline over one planned round: answer(key index, hash, shard) for every key in shard order, with the
// prefetches of the keys ahead and the locks taken and released around it.
template <bool Exclusive, class Answer>
void run_round(Store& store, const Round& r, Answer answer) {
    RoundLocks<Exclusive> locks(store, r);
    auto table_at = [&](size_t pos) -> const OpenTable<Entry>& { return store.shard(r.shard_at(pos)).table; };
    for (size_t j = 0; j < r.n + kControl; ++j) {
        if (j < r.n) {
            locks.lock_at(j);
            table_at(j).prefetch_control(r.hash[r.order[j]]);
        }
        if (j >= kControl - kSlots && j - (kControl - kSlots) < r.n) {
            const size_t p = j - (kControl - kSlots);
            table_at(p).prefetch_matches(r.hash[r.order[p]]);
        }
        if (j >= kControl - kBuffer && j - (kControl - kBuffer) < r.n) {
            const size_t p = j - (kControl - kBuffer);
            table_at(p).for_first_matches(r.hash[r.order[p]], [](const Entry& e) { e.prefetch_value(); });
        }
        if (j >= kControl) {
            const size_t p = j - kControl;
            answer(r.order[p], r.hash[r.order[p]], r.shard_at(p));
            locks.done_at(p);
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
        run_round<false>(*this, r, [&](size_t i, uint64_t h, uint32_t s) {
            const Entry* e = find_entry(s, h, keys[base + i]);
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
        for (size_t x = 0; x < n_expired; ++x) {
            const size_t i = expired[x].i;
            ExclusiveGuard g(shards_[r.shard[i]].lock);
            expire_if_due(r.shard[i], r.hash[i], keys[base + i], expired[x].now);
        }
    }
}

// The pairs stored as set(key, value) without options would store them. Only for a store that needs
// no admission test and logs nothing (the caller checks): then no pair can fail, and storing the
// pairs of different keys in shard order rather than in the given order is invisible.
void Store::set_many(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    for (size_t base = 0; base < pairs.size(); base += kRound) {
        const size_t count = std::min(kRound, pairs.size() - base);
        auto key_of = [&](size_t i) { return pairs[base + i].first; };
        Round r;
        r.plan(*this, count, key_of);
        run_round<true>(*this, r, [&](size_t i, uint64_t h, uint32_t s) {
            const auto [key, value] = pairs[base + i];
            Entry* e = find_entry(s, h, key);
            if (e != nullptr && e->has_expiry() && !e->live_at(clock_->now_ms())) {
                remove_entry(s, h, key);
                e = nullptr;
            }
            check_string_key(key);
            if (e != nullptr && e->is_string() && e->capacity() == key.size() + value.size()) {
                e->overwrite_value(value);
                if (e->has_expiry()) e->expires_at = 0;
            } else {
                put_entry(s, h, key, e, Entry::new_string(key, value, 0, 0));
            }
        });
    }
}

}  // namespace tolvex
