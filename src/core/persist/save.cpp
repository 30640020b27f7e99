// Store::save: one snapshot and one WAL rotation, cut at a single point of the change history.
//
// The cut. With every shard's lock held shared, no change can be in flight (every change and its WAL
// append happen under the shard's exclusive lock), so rotating the WAL to segment m = segment + 1
// right then splits the history exactly: every change logged below m is in the memory the save is
// about to write, and every later change goes to segment m. Each shard is released as soon as its last
// record has been handed to the writer, so a writer waits at most until its own shard is written, and
// one that proceeds logs into segment m. The WAL mutex is held only across the rotation (one data
// sync, one open, one directory sync), never while the snapshot is written.
//
// The sync ahead. The rotation's data sync runs with every shard held, so every writer waits for it;
// under "never" it would sync everything appended since the last rotation. So the save first syncs
// the active segment with no lock held, through a duplicate of its descriptor, and the rotation's
// sync then finds only the records appended meanwhile. The rotation's sync still comes first in the
// durability order below; the one ahead only does most of its work early.
//
// The WAL-loss mark (persistence.hpp). A failed sync of the old segment, ahead or in the rotation,
// fails the save and marks the store: after it, a sync that succeeds proves nothing. The rotation
// captures how many WAL failures and recorded errors there were at the cut; a successful save covers
// exactly those, so a failure recorded after the cut (an append into segment m, a periodic sync
// finishing late) keeps the mark and last_error until a later save.
//
// A failed save removes the "snapshot.tmp" it created: on a full disk the partial file would hold the
// space the WAL needs. A "snapshot.tmp" this save did not create (it failed to create it) is not its to
// remove.
//
// Durability order: old segment synced -> new segment created and the directory synced -> snapshot
// written to "snapshot.tmp" and fsynced -> renamed over "snapshot.zvs" -> directory synced -> covered
// segments removed -> directory synced. A failure at any point leaves a directory that a later open
// recovers completely: before the rename the old snapshot still names the older wal_seq and every
// segment from there on is present; after it, covered segments that survived are removed by the open.
// A covered segment of another user that the sticky bit of the directory keeps is not a failure: it
// stays, never read again, until its owner removes it.
#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <memory>

#include "core/os.hpp"
#include "core/persist/persistence.hpp"
#include "core/persist/segments.hpp"
#include "core/persist/snapshot.hpp"
#include "core/persist/snapshot_encoders.hpp"
#include "core/store.hpp"

namespace tolvex {

namespace {

// Every shard's lock held shared, taken in ascending order; each released once its records are
// handed to the writer (possibly by a helper thread, see snapshot_encoders.hpp), the rest on
// destruction. release(s) is called at most once per shard, from any thread; release_all only when no
// other thread releases any more.
class ShardHold {
public:
    explicit ShardHold(Store& store)
        : store_(store), count_(store.shard_count()), released_(new std::atomic<bool>[count_]) {
        for (uint64_t i = 0; i < count_; ++i) {
            released_[i].store(false, std::memory_order_relaxed);
            store_.shard(i).lock.lock_shared();
        }
    }
    ShardHold(const ShardHold&) = delete;
    ShardHold& operator=(const ShardHold&) = delete;
    ~ShardHold() { release_all(); }

    void release(uint64_t s) {
        if (!released_[s].exchange(true, std::memory_order_acq_rel)) store_.shard(s).lock.unlock_shared();
    }
    void release_all() {
        for (uint64_t i = 0; i < count_; ++i) release(i);
    }

private:
    Store& store_;
    uint64_t count_;
    std::unique_ptr<std::atomic<bool>[]> released_;
};

// Replaced snapshots at least this large are let go of by a detached helper.
constexpr uint64_t kRetireInBackgroundBytes = 16 << 20;

void* close_replaced(void* arg) {
    os::set_thread_name("tolvex-save");
    os::Fd(static_cast<int>(reinterpret_cast<intptr_t>(arg))).reset();
    return nullptr;
}

// Closes the last descriptor of a replaced snapshot, on a detached helper when the file is large (the
// close frees its blocks); here when it is small or no helper can be started.
void retire_replaced_snapshot(os::Fd fd) {
    if (!fd.valid()) return;
    auto size = os::file_size(fd.get());
    if (!size || *size < kRetireInBackgroundBytes) return;
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(fd.get()));
    if (os::spawn_detached_thread(64 << 10, &close_replaced, arg)) (void)fd.release();
}

// Whether the active segment may hold records that have not reached the disk. Under "always" every
// append has been synced or has recorded its failed sync, so a sync ahead would find nothing to do;
// under "everysec" dirty says it; under "never" anything written may be unsynced.
bool may_hold_unsynced(const WalState& w, FsyncPolicy policy) {
    switch (policy) {
        case FsyncPolicy::Always:
            return false;
        case FsyncPolicy::EverySec:
            return w.dirty;
        case FsyncPolicy::Never:
            break;
    }
    return w.segment_bytes > 0;
}

// Syncs the active segment ahead of the rotation, holding neither the shard locks nor the WAL mutex,
// which appends need: the mutex covers only taking a duplicate of the descriptor, which then stays
// valid whatever happens to the original (a close by Store::close, say). The segment cannot change in
// between: only a save rotates, and saves are serialised by the save mutex, held by the caller.
//
// dirty is left alone: records appended during this sync are not covered by it, and the rotation's
// sync clears dirty anyway. A failed sync fails the save, exactly as a failed rotation sync would: the
// duplicate shares the original's write-error state, so the error has been reported once and a later
// sync of the same file may succeed although the records it covered never reached the disk; rotating
// after that would let a crash lose them from under segment m. Without a duplicate (descriptors
// exhausted) nothing is synced ahead, and the rotation's sync does all of it, as it would here.
// A failure marks the store (under the WAL mutex, see mark_wal_loss).
IoResult<void> sync_segment_ahead(Persistence& p) {
    os::Fd segment;
    {
        MutexGuard wal_guard(p.wal_mutex);
        const WalState& w = p.wal;
        if (w.file == -1 || !may_hold_unsynced(w, p.fsync)) return {};
        auto dup = os::dup_fd(w.file);
        if (!dup) return {};
        segment = std::move(*dup);
    }
    auto synced = os::fdatasync_fd(segment.get());
    if (!synced) {
        MutexGuard wal_guard(p.wal_mutex);
        p.mark_wal_loss();
    }
    return synced;
}

IoError segment_numbers_exhausted() {
    return IoError::own(IoErrorKind::Other, "no WAL segment number after " + wal_segment_name(UINT64_MAX));
}

// What a save's rotation found: the WAL failures and the recorded errors up to its cut.
struct Cut {
    uint64_t wal_failures = 0;
    uint64_t errors = 0;
};

// The "snapshot.tmp" a save created, removed unless keep() was called (after the rename). Removing
// it is best effort: an error is ignored, and the next open removes a leftover file.
class CreatedTmp {
public:
    explicit CreatedTmp(int dir_fd) : dir_fd_(dir_fd) {}
    CreatedTmp(const CreatedTmp&) = delete;
    CreatedTmp& operator=(const CreatedTmp&) = delete;
    ~CreatedTmp() {
        if (!kept_) (void)os::remove_file_at(dir_fd_, kSnapshotTmpName);
    }
    void keep() { kept_ = true; }

private:
    int dir_fd_;
    bool kept_ = false;
};

// Steps from the shard locks to the last directory sync; returns the size of the new snapshot, and
// fills *cut at the rotation. Every path out releases the WAL mutex before the shard locks still held,
// and both before a partial "snapshot.tmp" is removed.
IoResult<uint64_t> write_snapshot_and_rotate(Store& store, Persistence& p, Cut* cut) {
    ShardHold shards(store);
    const int dir = p.dir_fd.get();

    uint64_t m;
    {
        MutexGuard wal_guard(p.wal_mutex);
        WalState& w = p.wal;
        if (w.file == -1) return std::unexpected(IoError::own(IoErrorKind::Other, "store is closed"));
        // Segment numbers only grow: the open replays segments in ascending order, so a segment
        // numbered below the active one would be replayed before the older records. Past the largest
        // number there is no next segment, and the save refuses before anything changes; the WAL
        // goes on in the active segment, which keeps every record.
        if (w.segment == UINT64_MAX) return std::unexpected(segment_numbers_exhausted());
        if (auto r = os::fdatasync_fd(w.file); !r) {
            p.mark_wal_loss();
            return std::unexpected(r.error());
        }
        w.dirty = false;
        m = w.segment + 1;
        // The records go into a segment of the store's own only: one it creates now, or the empty one
        // a failed rotation of this store left. Whatever else is found under the name (a link, a FIFO,
        // a hard link to some other file, another user's file) fails the rotation, and stays as it is;
        // the WAL goes on in the active segment, and the next save tries again.
        auto next = os::create_own_file_at(dir, wal_segment_name(m), O_WRONLY | O_APPEND, 0666);
        if (!next) return std::unexpected(next.error());
        // The new segment must be reachable before any record goes into it. On failure it stays in
        // the directory, empty, and the WAL stays where it was; the next rotation takes it back.
        if (auto r = os::fsync_fd(dir); !r) return std::unexpected(r.error());
        os::Fd(w.file).reset();
        w.file = next->release();
        w.segment = m;
        w.segment_bytes = 0;
        w.uncut = false;  // leftover bytes stay at the end of the old segment, where a torn tail is cut
        // Every append failure counted so far happened with its shard lock held, before this save
        // took that shard: its change is in memory and goes into this snapshot. One counted later
        // may not be in it, so this save does not cover it.
        cut->wal_failures = p.wal_failures.load(std::memory_order_relaxed);
        cut->errors = p.errors_recorded.load(std::memory_order_relaxed);
    }

    // "snapshot.tmp" is the store's own scratch name: whatever is found there (a leftover, or a link
    // someone planted to have the snapshot written into another file) goes, name only, and the save
    // writes into a file it has just created. Something there that cannot be removed fails the save
    // (a directory with a text that names it), and so does a name that reappears in between.
    if (auto r = os::remove_own_file_at(dir, kSnapshotTmpName); !r && r.error().kind != IoErrorKind::NotFound)
        return std::unexpected(r.error());
    auto tmp = os::open_own_file_at(dir, kSnapshotTmpName, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!tmp) return std::unexpected(tmp.error());
    // Destroyed before `tmp`: on a failure the name goes first, then the descriptor.
    CreatedTmp created(dir);
    {
        SnapshotWriter writer(tmp->get());
        // On a failure the shards go first; the writer then writes out what it buffered (ignored)
        // into the partial "snapshot.tmp", which `created` then removes.
        auto fail = [&](IoError e) -> IoResult<uint64_t> {
            shards.release_all();
            return std::unexpected(std::move(e));
        };
        if (auto r = writer.write_header(m); !r) return fail(r.error());
        const uint64_t now = store.now();
        auto wrote = write_snapshot_shards(store, writer, now, snapshot_encoders_for(store),
                                           [&shards](uint64_t s) { shards.release(s); });
        if (!wrote) return fail(wrote.error());
        if (auto r = writer.finish(); !r) return fail(r.error());
    }
    if (auto r = os::fsync_fd(tmp->get()); !r) return std::unexpected(r.error());
    auto size = os::file_size(tmp->get());
    if (!size) return std::unexpected(size.error());
    tmp->reset();

    // The snapshot being replaced stays open across the rename, so that the rename only drops its name:
    // freeing the blocks of a large file takes tens of milliseconds, which a helper then spends. What
    // the store cannot open as a regular file there without following a link (a link, a FIFO, a
    // socket, a directory, a file it may not read) is not a snapshot of its own, which it writes and
    // reads back itself: the save fails rather than drop that name, as the next open would fail on
    // it. Only a missing one is no snapshot yet.
    os::Fd replaced;
    if (auto f = os::open_stored_file_at(dir, kSnapshotFileName)) {
        replaced = std::move(*f);
    } else if (f.error().kind != IoErrorKind::NotFound) {
        return std::unexpected(f.error());
    }
    if (auto r = os::rename_file_at(dir, kSnapshotTmpName, kSnapshotFileName); !r) return std::unexpected(r.error());
    created.keep();
    retire_replaced_snapshot(std::move(replaced));
    if (auto r = os::fsync_fd(dir); !r) return std::unexpected(r.error());

    auto segments = list_wal_segments_at(dir);
    if (!segments) return std::unexpected(segments.error());
    for (uint64_t k : *segments) {
        if (k >= m) break;
        // Another user's segment that the sticky bit keeps stays (segments.hpp): covered, it is never
        // read again, and failing here would keep every later name as well, save after save.
        if (auto r = remove_covered_segment(dir, k); !r) return std::unexpected(r.error());
    }
    if (auto r = os::fsync_fd(dir); !r) return std::unexpected(r.error());
    return *size;
}

}  // namespace

IoResult<void> Store::save() {
    Persistence* p = persistence_.get();
    if (p == nullptr)
        return std::unexpected(IoError::own(IoErrorKind::InvalidInput, "persistence is not enabled for this store"));
    if (p->inherited) {
        // A forked child must not rotate the parent's WAL or replace its snapshot. Checked before the
        // save mutex, which a save in the parent may have held at the fork.
        IoError e = IoError::own(IoErrorKind::Other, kInheritedMessage);
        p->record_error("save failed: " + e.message);
        return std::unexpected(std::move(e));
    }
    MutexGuard save_guard(p->save_lock);
    IoResult<uint64_t> size;
    Cut cut;
    if (auto ahead = sync_segment_ahead(*p); !ahead) {
        size = std::unexpected(std::move(ahead.error()));
    } else {
        size = write_snapshot_and_rotate(*this, *p, &cut);
    }
    if (!size) {
        // The mark stays as it is: a failed save covers nothing.
        p->record_error("save failed: " + size.error().message);
        return std::unexpected(std::move(size.error()));
    }
    // Saves are serialised and the count only grows, so what this one covers is never less than
    // what the one before it covered.
    p->wal_failures_covered.store(cut.wal_failures, std::memory_order_relaxed);
    {
        MutexGuard g(p->status_mutex);
        p->status.last_save_ms = os::realtime_ms();
        p->status.snapshot_bytes = *size;
        // A failure recorded after the cut may concern a change that is in neither this snapshot nor
        // the WAL: its text stays until a later save covers it.
        if (p->errors_recorded.load(std::memory_order_relaxed) == cut.errors) p->status.last_error.reset();
    }
    return {};
}

}  // namespace tolvex
