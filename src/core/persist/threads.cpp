#include "core/persist/threads.hpp"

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

template <void (*Job)(Store&)>
void periodic_loop(StoreJob job) {
    Period elapsed{};
    for (;;) {
        os::sleep_for_ns(kPersistTickNs);
        add_tick(elapsed);
        StoreHandle store = job.store.lock();
        if (!store || store->closed()) return;
        if (!reached(elapsed, job.period)) continue;
        Job(*store);
        elapsed = Period{};
        // `store` goes at the end of this iteration, before the next sleep; when it is the last
        // handle, the store is destroyed here, on this thread.
    }
}

}  // namespace

void fsync_job(Store& store) {
    Persistence* p = store.persistence();
    if (p == nullptr || p->inherited) return;
    MutexGuard g(p->wal_mutex);
    WalState& w = p->wal;
    if (!w.dirty) return;
    if (w.file == -1) {
        w.dirty = false;
        return;
    }
    if (auto r = os::fdatasync_fd(w.file); !r) {
        // Left dirty so that the next period tries again. status is below wal in the lock order.
        p->record_error("fsync failed: " + r.error().message);
        return;
    }
    w.dirty = false;
}

void snapshot_job(Store& store) {
    Persistence* p = store.persistence();
    if (p == nullptr) return;
    uint64_t pending;
    {
        MutexGuard g(p->wal_mutex);
        pending = p->wal.segment_bytes;
    }
    // An idle store is saved at most once after its last change. A failed save has recorded itself.
    if (pending > 0) (void)store.save();
}

void fsync_loop(StoreJob job) { periodic_loop<fsync_job>(std::move(job)); }
void snapshot_loop(StoreJob job) { periodic_loop<snapshot_job>(std::move(job)); }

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
