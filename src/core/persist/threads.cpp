#include "core/persist/threads.hpp"

#include <algorithm>

#include "core/persist/persistence.hpp"
#include "core/store.hpp"

namespace tolvex {

namespace {

// Elapsed ticks, compared against the period as seconds, then nanoseconds.
bool reached(const Period& elapsed, const Period& period) {
    return elapsed.secs != period.secs ? elapsed.secs > period.secs : elapsed.nanos >= period.nanos;
}

void add_tick(Period& elapsed) {
    elapsed.nanos += static_cast<uint32_t>(kPersistTickNs);
    if (elapsed.nanos >= 1'000'000'000u) {
        elapsed.nanos -= 1'000'000'000u;
        ++elapsed.secs;
    }
}

// run_job once a period; tick on every other tick.
template <class Job, class Tick>
void periodic_loop(StoreJob job, Job&& run_job, Tick&& tick) {
    Period elapsed{};
    for (;;) {
        os::sleep_for_ns(kPersistTickNs);
        add_tick(elapsed);
        StoreHandle store = job.store.lock();
        if (!store || store->closed()) return;
        if (!reached(elapsed, job.period)) {
            tick(*store);
            continue;
        }
        run_job(*store);
        elapsed = Period{};
        // `store` goes at the end of this iteration, before the next sleep; when it is the last
        // handle, the store is destroyed here, on this thread.
    }
}

// Syncs the active segment when it is dirty. Under the WAL mutex: take a duplicate of its descriptor
// and clear dirty; then sync the duplicate with no lock held, so that appends go on meanwhile (they
// set dirty again, for the next period). The duplicate stays valid whatever happens to the original:
// a save may rotate the segment away and close it during the sync, which then still covers the old
// segment's records (and that save's own rotation sync covers them too). Close joins this thread
// before it touches the WAL, so the two never overlap.
//
// A failed sync marks the store and, when the segment is still the active one, sets dirty again,
// both under the WAL mutex; "fsync failed: {}" is recorded after the mutex is released. A failure
// on a segment that a save has rotated away meanwhile is recorded after that save's cut, so the mark
// stays and one more save follows: a cautious extra save, never a lost record.
void sync_dirty_segment(Persistence& p) {
    os::Fd dup;
    uint64_t segment = 0;
    IoResult<void> synced;
    {
        MutexGuard g(p.wal_mutex);
        WalState& w = p.wal;
        if (!w.dirty) return;
        if (w.file == -1) {
            w.dirty = false;
            return;
        }
        if (auto d = os::dup_fd(w.file)) {
            dup = std::move(*d);
            segment = w.segment;
            w.dirty = false;
        } else {
            // No descriptor to spare: sync the original under the mutex, holding the writers for as
            // long, rather than not at all.
            synced = os::fdatasync_fd(w.file);
            if (synced) {
                w.dirty = false;
            } else {
                p.mark_wal_loss();  // left dirty, so that the next period tries again
            }
        }
    }
    if (dup.valid()) {
        synced = os::fdatasync_fd(dup.get());
        if (!synced) {
            MutexGuard g(p.wal_mutex);
            p.mark_wal_loss();
            if (p.wal.segment == segment && p.wal.file != -1) p.wal.dirty = true;
        }
    }
    if (!synced) p.record_error("fsync failed: " + synced.error().message);
}

}  // namespace

bool auto_save_if_marked(Store& store, Persistence& p, uint64_t (*clock)()) {
    if (!p.wal_loss_marked()) return false;
    AutoSaveState& a = p.auto_save;
    if (a.running.exchange(true, std::memory_order_acquire)) return false;  // the other thread's
    const uint64_t covered = p.wal_failures_covered.load(std::memory_order_relaxed);
    if (covered != a.covered) {
        // A save succeeded since the back-off was set (the other thread's, or one a caller asked
        // for): the mark now stands for later failures, which wait for nothing.
        a.not_before_ns = 0;
        a.delay_ns = 0;
        a.covered = covered;
    }
    bool attempted = false;
    if (clock() >= a.not_before_ns) {
        attempted = true;
        const bool ok = store.save().has_value();  // a failed save has recorded itself
        const uint64_t now = clock();
        if (ok) {
            a.delay_ns = 0;
            a.not_before_ns = p.wal_loss_marked() ? now + kAutoSaveFirstDelayNs : 0;
        } else {
            a.delay_ns = a.delay_ns == 0 ? kAutoSaveFirstDelayNs : std::min(2 * a.delay_ns, kAutoSaveMaxDelayNs);
            a.not_before_ns = now + a.delay_ns;
        }
        a.covered = p.wal_failures_covered.load(std::memory_order_relaxed);
    }
    a.running.store(false, std::memory_order_release);
    return attempted;
}

void fsync_job(Store& store) {
    Persistence* p = store.persistence();
    if (p == nullptr || p->inherited) return;
    sync_dirty_segment(*p);
    (void)auto_save_if_marked(store, *p);
}

void snapshot_tick(Store& store) {
    Persistence* p = store.persistence();
    if (p == nullptr || p->inherited) return;
    (void)auto_save_if_marked(store, *p);
}

void snapshot_job(Store& store) {
    Persistence* p = store.persistence();
    if (p == nullptr) return;
    // While marked, the automatic saves and their back-off decide, so that a failing disk is not
    // saved to once a period on top of them.
    if (p->wal_loss_marked()) {
        (void)auto_save_if_marked(store, *p);
        return;
    }
    uint64_t pending;
    {
        MutexGuard g(p->wal_mutex);
        pending = p->wal.segment_bytes;
    }
    // An idle store is saved at most once after its last change. A failed save has recorded itself.
    if (pending > 0) (void)store.save();
}

void fsync_tick(Store& store, WritebackCursor& cursor) {
    Persistence* p = store.persistence();
    if (p == nullptr || p->inherited) return;
    os::Fd dup;
    uint64_t from = 0;
    uint64_t to = 0;
    {
        MutexGuard g(p->wal_mutex);
        const WalState& w = p->wal;
        if (w.file == -1) return;
        if (w.segment != cursor.segment) {
            cursor.segment = w.segment;
            cursor.started = 0;
        }
        // Whole pages only: the page the next append goes on is left alone until it is full.
        to = w.segment_bytes & ~(kWritebackPage - 1);
        if (to <= cursor.started) return;
        auto d = os::dup_fd(w.file);
        if (!d) return;  // only a hint: the period's sync writes these pages anyway
        dup = std::move(*d);
        from = cursor.started;
    }
    os::start_writeback(dup.get(), from, to - from);
    cursor.started = to;
}

void fsync_loop(StoreJob job) {
    WritebackCursor cursor;
    periodic_loop(std::move(job), fsync_job, [&cursor](Store& s) { fsync_tick(s, cursor); });
}
void snapshot_loop(StoreJob job) { periodic_loop(std::move(job), snapshot_job, snapshot_tick); }

IoResult<Thread> spawn_fsync_thread(std::weak_ptr<Store> store) {
    return Thread::spawn(kFsyncThreadName,
                         [job = StoreJob{std::move(store), Period{1, 0}}]() mutable { fsync_loop(std::move(job)); });
}

IoResult<Thread> spawn_snapshot_thread(std::weak_ptr<Store> store, uint64_t interval_secs) {
    return Thread::spawn(kSnapshotThreadName, [job = StoreJob{std::move(store), Period{interval_secs, 0}}]() mutable {
        snapshot_loop(std::move(job));
    });
}

}  // namespace tolvex
