// The expiry sweeper: one detached background thread per store that removes expired keys nobody
// touches any more.
//
// Lifetime. The thread owns a StoreJob holding only a weak_ptr to the store. It sleeps one period,
// locks the weak_ptr for the duration of one sweep, and releases it before sleeping again, so it never
// keeps a store alive between sweeps. It ends at its first wake after the store is gone or closed();
// nobody joins it. When every other owner lets go during a sweep, the sweeper's release is the last one
// and the store is destroyed on the sweeper thread.
//
// One sweep. Every shard in ascending order, each under its exclusive lock held for the whole of the
// shard's turn: up to 16 passes, each examining up to 20 occupied slots from a random start (in the
// table's slot order, wrapping) and removing the expired ones through Store::remove_entry (which writes
// their Del records). A pass that finds nothing expired ends the shard's turn, so a shard without
// expired keys in its sample costs one pass; a shard full of expired keys loses at most 320 per sweep.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/store.hpp"
#include "core/table.hpp"
#include "core/value.hpp"

namespace tolvex {

// A duration as whole seconds and the remaining nanoseconds (below 1,000,000,000).
struct Period {
    uint64_t secs = 0;
    uint32_t nanos = 0;

    static Period from_ms(uint64_t ms) {
        return Period{ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
    }
};

// What a periodic store thread owns, moved into it at its start.
struct StoreJob {
    std::weak_ptr<Store> store;  // non-owning: does not keep the store alive
    Period period;
};

inline constexpr uint64_t kSweepScanBudget = 20;      // entries examined per pass
inline constexpr uint64_t kSweepPassesPerShard = 16;  // passes per shard per sweep, at most
inline constexpr size_t kSweeperStackBytes = 2u << 20;
inline constexpr const char* kSweeperThreadName = "tolvex-sweeper";

// One sampling pass over a shard table: examines min(20, entries) occupied slots in slot order, starting
// at the occupied slot numbered `start` (counting from 0; requires start < table.size()) and wrapping
// from the last occupied slot to the first, so that no entry is examined twice. Each step yields a copy
// of the next examined key whose entry is expired at now.
// Requires the shard's lock (shared suffices) for the scan's whole life; the table must not change
// while the scan runs.
class ExpiredKeyScan {
public:
    ExpiredKeyScan(const OpenTable<Entry>& table, uint64_t now, uint64_t start);
    std::optional<std::string> next();

private:
    uint64_t next_full(uint64_t after) const;

    const OpenTable<Entry>& table_;
    uint64_t now_;
    uint64_t slot_ = 0;  // the next slot to examine (full)
    uint64_t left_;      // examinations remaining
};

// Starts the detached "tolvex-sweeper" thread running sweeper_loop. A failure to start it is ignored:
// the job is dropped and the store works without a sweeper.
void spawn_sweeper(std::weak_ptr<Store> store, Period period);

// The sweeper thread's body; returns when the store is gone or closed.
void sweeper_loop(StoreJob job);

// One sweep of every shard, judged against one reading of the store's clock. Returns the number of
// entries removed. Takes each shard's lock itself; the caller holds none.
uint64_t sweep_once(Store& store);

}  // namespace tolvex
