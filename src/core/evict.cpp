// The admission test and sampled-LRU eviction.
//
// Eviction walks shards from a random one, takes up to 5 samples per shard (shared lock) starting at a
// random occupied slot, keeps the most idle sample of each shard, and stops once 5 shards gave a
// candidate. The overall most idle candidate's key is copied, and then removed under the exclusive lock
// of its shard; it may have changed in between, which is accepted (whatever now holds the key goes).
#include <string>

#include "core/store.hpp"

namespace tolvex {

namespace {
constexpr int kSamplesPerShard = 5;
constexpr uint64_t kShardsWithCandidate = 5;

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? ~uint64_t{0} : r;
}
}  // namespace

StoreResult<void> Store::admit(uint64_t need) {
    if (need == 0 || max_memory_ == 0) return {};
    // A write whose need alone exceeds the limit can never fit: refuse it before evicting anything.
    if (need > max_memory_) return std::unexpected(StoreError::OutOfMemory);
    if (saturating_add(used_memory(), need) <= max_memory_) return {};
    if (policy_ == EvictionPolicy::NoEviction) return std::unexpected(StoreError::OutOfMemory);
    const bool volatile_only = policy_ == EvictionPolicy::VolatileLru;
    // Eviction walks shards and may wait for their locks: never with the interpreter lock held.
    about_to_wait();
    for (;;) {
        if (!evict_one(volatile_only)) {
            // The walk visits one shard at a time, so while other writers insert into shards it has
            // passed and evict from those ahead, it can find nothing although keys remain and memory
            // was freed. Before refusing, settle the question with every shard held still.
            switch (settle_admission(volatile_only, need)) {
                case Settled::Fits: return {};
                case Settled::CandidateLeft: break;
                case Settled::Refused: return std::unexpected(StoreError::OutOfMemory);
            }
        }
        if (saturating_add(used_memory(), need) <= max_memory_) return {};
    }
}

Store::Settled Store::settle_admission(bool volatile_only, uint64_t need) {
    // Every shard's shared lock, in ascending order. used_memory changes only under an exclusive shard
    // lock, so with all of them held both the keyspace and the counter stand still.
    struct AllShared {
        std::vector<Shard>& shards;
        explicit AllShared(std::vector<Shard>& s) : shards(s) {
            for (Shard& sh : shards) sh.lock.lock_shared();
        }
        ~AllShared() {
            for (Shard& sh : shards) sh.lock.unlock_shared();
        }
    } held(shards_);
    if (saturating_add(used_memory(), need) <= max_memory_) return Settled::Fits;
    for (const Shard& s : shards_) {
        if (s.table.empty()) continue;
        if (!volatile_only) return Settled::CandidateLeft;
        bool found = false;
        s.table.for_each([&](const Entry& e) { found = found || e.has_expiry(); });
        if (found) return Settled::CandidateLeft;
    }
    return Settled::Refused;
}

bool Store::evict_one(bool volatile_only) {
    const uint32_t now_lru = lru_clock_.load(std::memory_order_relaxed);
    const uint64_t r = next_random();
    const uint64_t n = shards_.size();
    uint64_t count = 0;
    bool have_best = false;
    std::string best_key;
    uint64_t best_shard = 0;
    uint32_t best_idle = 0;

    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t s = (r + i) & shard_mask_;
        SharedGuard g(shards_[s].lock);
        const uint64_t u = next_random();
        const auto& table = shards_[s].table;
        const uint64_t items = table.size();
        if (items == 0) continue;

        // The sample sequence: full slots in slot order from the start-th, then all again from the first.
        const uint64_t buckets = table.bucket_count();
        uint64_t pos = table.nth_full_index(u % items);
        uint64_t seen = 0;
        const uint64_t sequence_len = (items - u % items) + items;
        int samples = 0;
        const Entry* cand = nullptr;
        uint32_t cand_idle = 0;
        while (seen < sequence_len && samples < kSamplesPerShard) {
            if (table.is_full(pos)) {
                ++seen;
                const Entry& e = table.slot_at(pos);
                if (!volatile_only || e.has_expiry()) {
                    const uint32_t idle = now_lru - e.load_lru();
                    if (cand == nullptr || idle > cand_idle) {
                        cand = &e;
                        cand_idle = idle;
                    }
                    ++samples;
                }
            }
            if (++pos == buckets) pos = 0;
        }
        if (cand == nullptr) continue;
        std::string key(cand->key());
        g.unlock();
        ++count;
        if (!have_best || cand_idle > best_idle) {
            have_best = true;
            best_key = std::move(key);
            best_shard = s;
            best_idle = cand_idle;
        }
        if (count == kShardsWithCandidate) break;
    }
    if (!have_best) return false;

    ExclusiveGuard g(shards_[best_shard].lock);
    remove_entry(best_shard, key_hash(best_key), best_key);
    return true;
}

}  // namespace tolvex
