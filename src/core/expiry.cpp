#include "core/expiry.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/os.hpp"
#include "core/sync.hpp"

namespace tolvex {

ExpiredKeyScan::ExpiredKeyScan(const OpenTable<Entry>& table, uint64_t now, uint64_t start)
    : table_(table), now_(now), left_(std::min(kSweepScanBudget, table.size())) {
    if (left_ == 0) return;
    if (start >= table.size()) invariant_failed("expired-key scan started past the table's entries");
    slot_ = table.nth_full_index(start);
    if (slot_ >= table.bucket_count()) invariant_failed("shard table holds fewer entries than it reports");
}

uint64_t ExpiredKeyScan::next_full(uint64_t after) const {
    const uint64_t n = table_.bucket_count();
    uint64_t i = after + 1 == n ? 0 : after + 1;
    // The table holds at least one entry (the one at `after`), so this ends within one turn.
    while (!table_.is_full(i)) i = i + 1 == n ? 0 : i + 1;
    return i;
}

std::optional<std::string> ExpiredKeyScan::next() {
    while (left_ > 0) {
        const Entry& e = table_.slot_at(slot_);
        --left_;
        if (left_ > 0) slot_ = next_full(slot_);
        if (!e.live_at(now_)) return std::string(e.key());
    }
    return std::nullopt;
}

uint64_t sweep_once(Store& store) {
    const uint64_t now = store.now();
    uint64_t removed = 0;
    std::vector<std::string> expired;
    expired.reserve(kSweepScanBudget);
    for (uint64_t s = 0; s < store.shard_count(); ++s) {
        Shard& shard = store.shard(s);
        ExclusiveGuard guard(shard.lock);
        for (uint64_t pass = 0; pass < kSweepPassesPerShard; ++pass) {
            const uint64_t items = shard.table.size();
            if (items == 0) break;
            const uint64_t start = store.next_random() % items;
            // Collect first, remove after: removal may shrink and rehash the table under the scan.
            ExpiredKeyScan scan(shard.table, now, start);
            while (auto key = scan.next()) expired.push_back(std::move(*key));
            if (expired.empty()) break;
            for (const std::string& key : expired)
                if (store.remove_entry(s, Store::key_hash(key), key)) ++removed;
            expired.clear();
        }
    }
    return removed;
}

namespace {

// Sleeps the whole period on the monotonic clock, in pieces short enough for a 64-bit nanosecond count.
void sleep_period(const Period& p) {
    constexpr uint64_t kMaxSecsPerSleep = 1'000'000'000;
    for (uint64_t secs = p.secs; secs > 0;) {
        const uint64_t chunk = std::min(secs, kMaxSecsPerSleep);
        os::sleep_for_ns(chunk * 1'000'000'000ull);
        secs -= chunk;
    }
    if (p.nanos != 0) os::sleep_for_ns(p.nanos);
}

void* sweeper_entry(void* arg) {
    std::unique_ptr<StoreJob> job(static_cast<StoreJob*>(arg));
    os::set_thread_name(kSweeperThreadName);
    try {
        sweeper_loop(std::move(*job));
    } catch (const InvariantViolation&) {
        // Already printed; a violated invariant ends this thread only and the store goes on without it.
    }
    return nullptr;
}

}  // namespace

void sweeper_loop(StoreJob job) {
    for (;;) {
        sleep_period(job.period);
        StoreHandle store = job.store.lock();
        if (!store || store->closed()) return;
        sweep_once(*store);
        // `store` is released here, before the next sleep; when it was the last owner, the store is
        // destroyed on this thread.
    }
}

void spawn_sweeper(std::weak_ptr<Store> store, Period period) {
    auto job = std::make_unique<StoreJob>(StoreJob{std::move(store), period});
    if (os::spawn_detached_thread(kSweeperStackBytes, &sweeper_entry, job.get())) job.release();
}

}  // namespace tolvex
