// Store::close and Store::persist_stats.
//
// Close runs once (the closed flag is exchanged): periodic threads stopped and joined (each notices the
// flag within a tick, or first finishes the job it is running, a save included), a final snapshot, the
// WAL synced when it holds unsynced records and closed (its framing buffer freed with it), and the
// directory lock released last, so that the directory is free for another store only once everything has
// reached it. The directory's descriptor is given back too, so a closed store holds nothing open on its
// volume. Failures of the final save and of the last sync land in last_error and the remaining steps
// still run. The threads are joined before anything else, so no periodic sync or automatic save overlaps
// the rest; "WAL close failed: {}" is recorded with the WAL mutex held (status is below wal in the lock
// order).
#include <string>
#include <utility>
#include <vector>

#include "core/os.hpp"
#include "core/persist/persistence.hpp"
#include "core/store.hpp"

namespace tolvex {

void Store::close() {
    if (!mark_closed()) return;
    Persistence* p = persistence_.get();
    if (p == nullptr) return;  // in memory, the flag is all: the sweeper ends at its next wake

    if (p->inherited) {
        // A forked child: the threads, the files and the lock are the parent's. Only the child's copy
        // of the WAL descriptor goes, and its copy of the lock (which leaves "LOCK" alone).
        {
            MutexGuard g(p->wal_mutex);
            if (p->wal.file != -1) os::Fd(p->wal.file).reset();
            p->wal.file = -1;
        }
        // No save of the child reaches the directory descriptor (it is refused before the save
        // mutex, which the parent may have held at the fork), so the copy goes without that mutex.
        p->dir_fd.reset();
        MutexGuard g(p->dir_lock_mutex);
        p->dir_lock.reset();
        return;
    }

    std::vector<Thread> threads;
    {
        MutexGuard g(p->threads_mutex);
        threads = std::exchange(p->threads, {});
    }
    // The threads never need the interpreter lock, and callers run close with it released.
    for (Thread& t : threads) t.join();

    if (auto saved = save(); !saved) p->record_error("final save failed: " + saved.error().message);

    {
        // No record is framed after the WAL is closed: its buffer goes too, freed after the mutex.
        std::string buf;
        MutexGuard g(p->wal_mutex);
        WalState& w = p->wal;
        buf.swap(w.buf);
        bool sync_failed = false;
        if (w.dirty && w.file != -1) {
            if (auto r = os::fdatasync_fd(w.file); !r) {
                // The descriptor goes all the same; dirty stays set and the store is marked: the
                // tail may not be on disk, and nothing after close can make it good any more.
                sync_failed = true;
                p->mark_wal_loss();
                os::Fd(w.file).reset();
                w.file = -1;
                p->record_error("WAL close failed: " + r.error().message);
            }
        }
        if (!sync_failed) {
            w.dirty = false;
            if (w.file != -1) os::Fd(w.file).reset();
            w.file = -1;
        }
    }

    {
        // The directory's descriptor goes with the files: a closed store keeps nothing of its volume
        // open. A save after this finds the WAL closed and refuses before it would use it.
        MutexGuard g(p->save_lock);
        p->dir_fd.reset();
    }
    MutexGuard g(p->dir_lock_mutex);
    p->dir_lock.reset();
}

std::optional<PersistStats> Store::persist_stats() const {
    Persistence* p = persistence_.get();
    if (p == nullptr) return std::nullopt;
    // The two mutexes one after the other, never together: not one atomic picture of both.
    PersistStats out;
    {
        MutexGuard g(p->wal_mutex);
        out.wal_bytes = p->wal.segment_bytes;
    }
    {
        MutexGuard g(p->status_mutex);
        out.last_error = p->status.last_error;
        out.last_save_ms = p->status.last_save_ms;
        out.snapshot_bytes = p->status.snapshot_bytes;
        out.loaded_keys = p->status.loaded_keys;
    }
    return out;
}

}  // namespace tolvex
