// The periodic threads of a persistent store: "tolvex-fsync" (syncs a dirty WAL once a second) and
// "tolvex-snapshot" (saves every snapshot_interval seconds when the active segment holds records), and
// "tolvex-autosave", which the fsync thread starts while the store is marked and no snapshot thread
// exists.
//
// All run the same kind of loop on 10 ms ticks. Each tick turns the StoreJob's weak_ptr into a counted
// handle only for the instant of its check (and the job, when due), so a thread never keeps its store
// alive for longer than one tick; when the other handles went meanwhile, the store is destroyed on
// this thread. A thread ends at the first tick that finds the store gone or closed. Elapsed time is
// counted in ticks, not measured: the time spent working is not added.
//
// While the store carries the WAL-loss mark (persistence.hpp), it is saved as soon as possible, but
// never on the fsync thread: a save of a large keyspace takes seconds, and the records appended after
// its cut must still be synced once a second, the more so when the disk has just failed. With a
// snapshot thread, that thread makes the automatic saves, on every tick. Without one, the fsync thread
// starts "tolvex-autosave" at the first tick that finds the store marked; it attempts a save on every
// tick and ends at the first tick that finds the mark cleared (or the store gone or closed), and the
// fsync thread starts a new one at the next mark. One automatic attempt runs at a time; after a failed
// one the next waits 1 s, doubling up to 60 s, and a successful save resets that. After a successful
// save that left the mark set (a failure after its cut), the next attempt waits 1 s, so that a stream
// of failing appends cannot keep the disk busy with snapshots.
//
// Ownership: the "tolvex-autosave" handle belongs to the fsync thread, not to the store's thread list,
// and the fsync thread joins it before it ends. Close joins the fsync thread, so it has joined the
// automatic saver too (whose running save completes first) before it saves or touches the WAL.
//
// Locks: the periodic sync takes the WAL mutex only to take a duplicate of the active segment's
// descriptor and clear dirty, and again after a failed sync to mark the store and set dirty; it syncs
// with no lock held and records "fsync failed: {}" after releasing the WAL mutex. Only when no
// duplicate can be had (descriptors exhausted) does it sync under the WAL mutex. Between its periods,
// on every tick, the fsync thread takes the WAL mutex only to read the active segment's number and
// size and take a duplicate of its descriptor, and starts the writeback of what was appended with no
// lock held (with no duplicate it skips that tick). The time a tick spends there is not counted, so
// a slow disk stretches the period a little. Starting and joining "tolvex-autosave" happens with no
// lock held. The automatic saves hold nothing when they call Store::save, and no thread waits for
// another while it holds a lock, so the order of the save itself (save_lock, shards, wal, status)
// is the only one involved.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.hpp"
#include "core/expiry.hpp"
#include "core/os.hpp"
#include "core/thread.hpp"

namespace tolvex {

struct Persistence;

inline constexpr const char* kFsyncThreadName = "tolvex-fsync";
inline constexpr const char* kSnapshotThreadName = "tolvex-snapshot";
inline constexpr const char* kAutoSaveThreadName = "tolvex-autosave";
inline constexpr uint64_t kPersistTickNs = 10'000'000;
// The waits between automatic saves of a marked store after a failed one: the first, and the most.
inline constexpr uint64_t kAutoSaveFirstDelayNs = 1'000'000'000;
inline constexpr uint64_t kAutoSaveMaxDelayNs = 60'000'000'000;

void fsync_loop(StoreJob job);
void snapshot_loop(StoreJob job);
// The body of "tolvex-autosave": an automatic save attempt on every tick while the store is marked.
void auto_save_loop(StoreJob job);

// The jobs themselves, one run each. fsync_job: the periodic sync, nothing else. snapshot_job: the
// periodic save (an automatic one when the store is marked).
void fsync_job(Store& store);
void snapshot_job(Store& store);
// What the snapshot thread does on each tick between its periods: an automatic save when marked.
void snapshot_tick(Store& store);

// Where the fsync thread's writeback of the active segment has got to: it has been started for
// [0, started) of segment `segment`. Owned by the fsync thread alone.
struct WritebackCursor {
    uint64_t segment = UINT64_MAX;
    uint64_t started = 0;
};
// The unit of that writeback: the page of most systems. Where pages are larger, the part-filled last
// one may be written back early and dirtied again by the next append: more I/O, nothing wrong.
inline constexpr uint64_t kWritebackPage = 4096;
// What the fsync thread does on each tick between its periods: starts the writeback of the whole
// pages appended to the active segment since the cursor, on a duplicate of its descriptor and with no
// lock held, without waiting for it. The period's data sync then finds little left to allocate and
// write, so the writers that need the inode meanwhile are held for less.
void fsync_tick(Store& store, WritebackCursor& cursor);

// One automatic save when the store is marked, no other attempt is running and the back-off allows
// it; true when it called Store::save. `clock` reads monotonic nanoseconds (a test passes its own).
bool auto_save_if_marked(Store& store, Persistence& p, uint64_t (*clock)() = os::monotonic_ns);

// The fsync thread's "tolvex-autosave": started when the store is marked and the snapshot thread does
// not make the automatic saves, joined once it has finished, and joined on destruction. Owned by the
// fsync thread alone.
class AutoSaver {
public:
    AutoSaver() = default;
    AutoSaver(const AutoSaver&) = delete;
    AutoSaver& operator=(const AutoSaver&) = delete;
    ~AutoSaver();

    // On each tick of the fsync thread, with no lock held: starts "tolvex-autosave" for `weak` (which
    // names `store`) when it is needed and none is running. After a failed start the next try waits
    // one fsync period; the mark stays meanwhile, as it does while saves fail.
    void tick(Store& store, const std::weak_ptr<Store>& weak);

private:
    Thread thread_;
    uint64_t wait_ticks_ = 0;  // ticks to let pass before the next start after a failed one
};

// Starts "tolvex-fsync" or "tolvex-snapshot" (joinable, 2 MiB stack). The error of the thread
// creation on failure. The snapshot thread's start first tells the store that it makes the automatic
// saves, so that the fsync thread starts no "tolvex-autosave" for it.
IoResult<Thread> spawn_fsync_thread(std::weak_ptr<Store> store);
IoResult<Thread> spawn_snapshot_thread(std::weak_ptr<Store> store, uint64_t interval_secs);

}  // namespace tolvex
