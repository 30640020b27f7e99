// The periodic threads of a persistent store: "tolvex-fsync" (syncs a dirty WAL once a second) and
// "tolvex-snapshot" (saves every snapshot_interval seconds when the active segment holds records).
//
// Both run the same loop on 10 ms ticks. Each tick turns the StoreJob's weak_ptr into a counted
// handle only for the instant of its check (and the job, when due), so a thread never keeps its store
// alive for longer than one tick; when the other handles went meanwhile, the store is destroyed on
// this thread. A thread ends at the first tick that finds the store gone or closed. Elapsed time is
// counted in ticks, not measured: the time spent working is not added.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "core/expiry.hpp"
#include "core/thread.hpp"

namespace tolvex {

inline constexpr const char* kFsyncThreadName = "tolvex-fsync";
inline constexpr const char* kSnapshotThreadName = "tolvex-snapshot";
inline constexpr uint64_t kPersistTickNs = 10'000'000;

void fsync_loop(StoreJob job);
void snapshot_loop(StoreJob job);

// The jobs themselves, one run each.
void fsync_job(Store& store);
void snapshot_job(Store& store);

// Starts "tolvex-fsync" or "tolvex-snapshot" (joinable, 2 MiB stack). The error of the thread
// creation on failure.
IoResult<Thread> spawn_fsync_thread(std::weak_ptr<Store> store);
IoResult<Thread> spawn_snapshot_thread(std::weak_ptr<Store> store, uint64_t interval_secs);

}  // namespace tolvex
