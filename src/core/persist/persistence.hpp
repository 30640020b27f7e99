// Persistence: the optional durability state of a Store (absent for an in-memory store).
//
// Lock order inside: `save_lock` first (it is taken before any shard lock), then `wal`, then `status`.
// The append, the save and the periodic sync never hold `wal` and `status` together: each releases
// `wal` before it records a failure. Only close writes its failure text with `wal` still held (status
// is below wal in the order, so that is safe). `threads_mutex` and `dir_lock_mutex` are each taken
// alone; while `dir_lock_mutex` is held, destroying the DirLock takes the process-wide registry mutex
// inside it.
//
// The WAL-loss mark. A failed data sync of a segment proves nothing about the records it covered, and
// neither does a later sync that succeeds: the kernel reports a writeback error once and may already
// have let the pages go. A failed append leaves a change in memory that no segment holds. Either way
// only a snapshot, written from memory, makes those changes durable again. So every such failure bumps
// `wal_failures` (under `wal_mutex`), each save captures it at its rotation (under `wal_mutex` as well),
// and a successful save publishes what it captured in `wal_failures_covered`: the store is marked while
// the first is ahead of the second. An append failure is bumped with its shard lock held, and a save
// holds every shard until its rotation is done, so "failed before the rotation" means exactly "in the
// snapshot". The same holds for last_error: `errors_recorded` counts every record_error, and a save
// clears last_error only when nothing was recorded since its rotation.
//
// Built whole by Store::open and installed before the store is shared. Dropped with the store when
// its last handle goes: the WAL is closed without a data sync, no snapshot is written, the periodic
// threads are detached (they end at their next tick, the store being unreachable) and the directory
// lock is released last, after the WAL descriptor is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/os.hpp"
#include "core/persist/lock.hpp"
#include "core/store.hpp"
#include "core/sync.hpp"
#include "core/thread.hpp"

namespace tolvex {

struct WalState {
    std::string buf;           // framing buffer, kept between small appends (kWalKeptRecord); freed by close
    uint64_t segment = 0;      // number of the active segment "wal-{n}.log"
    uint64_t segment_bytes = 0;  // bytes of complete records in the active segment
    int file = -1;             // the active segment, open for appending; -1 once closed
    bool dirty = false;        // appended under everysec and not yet synced
    // A failed write could not be cut back: the file may hold part of a record past segment_bytes,
    // which must go before the next record is written behind it.
    bool uncut = false;
};

struct PersistStatus {
    std::optional<std::string> last_error;
    uint64_t last_save_ms = 0;
    uint64_t snapshot_bytes = 0;
    uint64_t loaded_keys = 0;
};

// Why an inherited store's WAL append and save are refused.
inline constexpr const char* kInheritedMessage = "persistence belongs to the process this one was forked from";

// The automatic saves that make the WAL-loss mark good (core/persist/threads.cpp): made by the
// snapshot thread, or by "tolvex-autosave" when there is none, never by the fsync thread. `running`
// lets one attempt run at a time whoever tries, and the fields below it are read and written only by
// the thread that holds `running`, so they need no lock of their own (and nothing here is left held
// in the child of a fork).
struct AutoSaveState {
    // Set before "tolvex-snapshot" starts, never cleared: that thread makes the automatic saves.
    std::atomic<bool> by_snapshot_thread{false};
    std::atomic<bool> running{false};
    uint64_t not_before_ns = 0;  // monotonic: no automatic attempt before this
    uint64_t delay_ns = 0;       // the wait after the next failed attempt; 0 = the first
    uint64_t covered = 0;        // wal_failures_covered when not_before_ns was set
};

struct PersistStats {
    std::optional<std::string> last_error;
    uint64_t last_save_ms = 0;
    uint64_t snapshot_bytes = 0;
    uint64_t wal_bytes = 0;
    uint64_t loaded_keys = 0;
};

struct Persistence {
    // Constant after construction: `dir`, the directory as the caller spelled it, kept for texts only.
    // Every file of the store (segments, snapshot, "snapshot.tmp") and every directory sync go
    // through `dir_fd`, the directory resolved once at open: a later chdir, a re-pointed symbolic link
    // or a renamed directory cannot send a save, a removal or a sync into another directory. `dir_fd`
    // is set at open and closed by Store::close under `save_lock`, after which no save uses it (a save
    // finds the WAL closed first); only saves read it.
    std::string dir;
    os::Fd dir_fd;

    Mutex wal_mutex;
    WalState wal;  // guarded by wal_mutex

    Mutex status_mutex;
    PersistStatus status;  // guarded by status_mutex

    Mutex threads_mutex;
    // Guarded by threads_mutex: "tolvex-fsync", then "tolvex-snapshot". "tolvex-autosave" is not
    // here: the fsync thread owns and joins it (threads.hpp).
    std::vector<Thread> threads;

    Mutex dir_lock_mutex;
    std::optional<DirLock> dir_lock;  // guarded by dir_lock_mutex; taken out and destroyed by close

    FsyncPolicy fsync = FsyncPolicy::EverySec;
    Mutex save_lock;  // serialises saves; guards dir_fd's close

    // Set in the child of a fork (core/fork.hpp), where the WAL, the snapshot and the directory lock
    // are the parent's: nothing is appended, synced, saved or removed there any more, and the thread
    // handles name threads that exist only in the parent.
    bool inherited = false;

    // The WAL-loss mark (see the top of this file). Atomic so that the periodic threads test it on
    // every tick without a lock.
    std::atomic<uint64_t> wal_failures{0};          // bumped under wal_mutex, see mark_wal_loss
    std::atomic<uint64_t> wal_failures_covered{0};  // written by a successful save, under save_lock
    std::atomic<uint64_t> errors_recorded{0};       // bumped by record_error, under status_mutex
    AutoSaveState auto_save;

    Persistence() = default;
    Persistence(const Persistence&) = delete;
    Persistence& operator=(const Persistence&) = delete;
    ~Persistence() {
        // In a forked child this closes only the child's copy of the descriptor.
        if (wal.file >= 0) os::Fd(wal.file).reset();
        wal.file = -1;
        if (inherited) {
            for (Thread& t : threads) t.forget();
        }
        threads.clear();   // each handle detaches
        dir_lock.reset();  // "LOCK" removed (by the process that took it), registry entry gone
    }

    // Replaces last_error. Requires status_mutex not held by the caller.
    void record_error(std::string text) {
        MutexGuard g(status_mutex);
        status.last_error = std::move(text);
        errors_recorded.fetch_add(1, std::memory_order_relaxed);
    }

    // Records that records since the last good sync may be lost. Requires wal_mutex held, so that it
    // is ordered exactly against a save's rotation (the child of a fork, which never rotates, calls it
    // without).
    void mark_wal_loss() { wal_failures.fetch_add(1, std::memory_order_relaxed); }
    // Whether a failure is recorded that no successful save has covered yet.
    bool wal_loss_marked() const {
        return wal_failures.load(std::memory_order_relaxed) != wal_failures_covered.load(std::memory_order_relaxed);
    }
};

}  // namespace tolvex
