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
    for (;;) {
        if (saturating_add(used_memory(), need) <= max_memory_) return {};
        switch (policy_) {
            case EvictionPolicy::NoEviction:
                return std::unexpected(StoreError::OutOfMemory);
            case EvictionPolicy::AllKeysLru:
                if (!evict_one(false)) return std::unexpected(StoreError::OutOfMemory);
                break;
            case EvictionPolicy::VolatileLru:
                if (!evict_one(true)) return std::unexpected(StoreError::OutOfMemory);
                break;
        }
    }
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
                if (!volatile_only || e.expires_at != 0) {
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
