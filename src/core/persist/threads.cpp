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

void auto_save_loop(StoreJob job) {
    for (;;) {
        os::sleep_for_ns(kPersistTickNs);  // job.period is this one tick
        StoreHandle store = job.store.lock();
        if (!store || store->closed()) return;
        Persistence* p = store->persistence();
        if (p == nullptr || p->inherited) return;
        // Made good (by this thread or by any other save): nothing left to do until the next mark,
        // for which the fsync thread starts a new one.
        if (!p->wal_loss_marked()) return;
        (void)auto_save_if_marked(*store, *p);
        // `store` goes here, before the next sleep; when it is the last handle, the store is
        // destroyed on this thread.
    }
}

AutoSaver::~AutoSaver() {
    if (thread_.joinable()) thread_.join();
}

void AutoSaver::tick(Store& store, const std::weak_ptr<Store>& weak) {
    if (wait_ticks_ > 0) {
        --wait_ticks_;
        return;
    }
    Persistence* p = store.persistence();
    if (p == nullptr || p->inherited || !p->wal_loss_marked()) return;
    if (p->auto_save.by_snapshot_thread.load(std::memory_order_acquire)) return;
    if (thread_.joinable()) {
        // A saver that has seen the mark cleared may not have returned yet; the next tick looks again.
        if (!thread_.finished()) return;
        thread_.join();
    }
    // Its period is one tick: the loop attempts on every one.
    const Period tick{0, static_cast<uint32_t>(kPersistTickNs)};
    auto t = Thread::spawn(kAutoSaveThreadName,
                           [job = StoreJob{weak, tick}]() mutable { auto_save_loop(std::move(job)); });
    if (t) {
        thread_ = std::move(*t);
    } else {
        wait_ticks_ = 1'000'000'000 / kPersistTickNs;
    }
}

void fsync_loop(StoreJob job) {
    WritebackCursor cursor;
    // Declared before the loop runs, so it is destroyed (its thread joined) after the loop has let go
    // of its last handle and before this thread ends.
    AutoSaver saver;
    const std::weak_ptr<Store> weak = job.store;
    periodic_loop(
        std::move(job),
        [&](Store& s) {
            fsync_job(s);
            saver.tick(s, weak);
        },
        [&](Store& s) {
            fsync_tick(s, cursor);
            saver.tick(s, weak);
        });
}
void snapshot_loop(StoreJob job) { periodic_loop(std::move(job), snapshot_job, snapshot_tick); }

IoResult<Thread> spawn_fsync_thread(std::weak_ptr<Store> store) {
    return Thread::spawn(kFsyncThreadName,
                         [job = StoreJob{std::move(store), Period{1, 0}}]() mutable { fsync_loop(std::move(job)); });
}

IoResult<Thread> spawn_snapshot_thread(std::weak_ptr<Store> store, uint64_t interval_secs) {
    // Before the thread exists, so that the fsync thread (already running) leaves the marked store to
    // it. Should the start fail, the store is dropped by its opener anyway.
    if (StoreHandle s = store.lock()) {
        if (Persistence* p = s->persistence()) p->auto_save.by_snapshot_thread.store(true, std::memory_order_release);
    }
    return Thread::spawn(kSnapshotThreadName, [job = StoreJob{std::move(store), Period{interval_secs, 0}}]() mutable {
        snapshot_loop(std::move(job));
    });
}

}  // namespace tolvex
