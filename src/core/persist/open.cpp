// Store::open: from a persistence directory to a running persistent store.
//
// States, none visible to another thread before the last: locked (directory created, DirLock held)
// -> loading (a store nobody else can reach, with a clock that reads 0, no memory limit and no
// persistence, so the ordinary operations replay the log without expiring, evicting or logging
// anything) -> installed (real clock, limit, policy and Persistence in place, active segment open;
// from here every change is logged, the purge's Del records first) -> running (loaded_keys set,
// threads started).
//
// Loading goes through a Loader (loader.hpp), whose worker threads, if it starts any, see only the
// load-time store and are joined before the store can be shared; the opening thread still takes every
// decision in file order, and waits for what was handed over before it changes a file.
//
// Every file of the directory is opened without following a symbolic link, to read as to write: the
// store never makes one there, so a link at the snapshot's or a segment's name fails the open with a
// text that names it.
//
// The open writes (cuts a torn tail, appends) only into a file of its own: a regular file with that
// one name, owned by the effective user. Every segment the snapshot does not cover is replayed,
// whoever owns it; a torn tail is cut only in a file of the store's own, and stays in any other,
// which is read up to the tear on every open. The newest segment is appended to when it is the
// store's own and still the file the replay read. Anything else there (another user's file, as a
// crashed store of a group sharing the directory leaves, or one planted; a hard link, whose other name
// leads to a file someone else reads) is left as it is: the records go into the next segment, which
// the open creates as a rotation does (an empty file of its own that a failed rotation left is taken
// back), and a save that covers the foreign one removes its name. A name that leads to another file
// than the one replayed by the time it is opened for appending fails the open.
//
// A covered segment that the sticky bit of the directory keeps (another user's file, in a directory
// that others may write) stays where it is: it is never read again.
//
// A failure before the install discards the load-time store and the DirLock ("LOCK" removed, registry
// entry gone). A failure to start a thread drops the store, which is then destroyed as any store
// dropped without close. Changes already made to the directory stay: directories created, a stale
// "LOCK" replaced, "snapshot.tmp" removed, covered segments deleted, torn tails cut, the active segment
// created, the purge's Del records.
#include <fcntl.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expiry.hpp"
#include "core/os.hpp"
#include "core/persist/loader.hpp"
#include "core/persist/lock.hpp"
#include "core/persist/persistence.hpp"
#include "core/persist/replay.hpp"
#include "core/persist/segments.hpp"
#include "core/persist/snapshot.hpp"
#include "core/persist/threads.hpp"
#include "core/store.hpp"

namespace tolvex {

namespace {

// Removes every key whose expiry has passed at one reading of the clock, shard by shard in index
// order; each removal logs its Del record. The keys of all shards are collected first (in parallel,
// each shard by its loader worker) and removed afterwards, so no table is changed while it is walked
// and the Del records come in the order of a walk that removes each shard's keys in turn.
void purge_expired(Store& store, Loader& loader) {
    const uint64_t now = store.now();
    std::vector<std::vector<std::string>> expired(store.shard_count());
    loader.for_each_shard([&](uint64_t s) {
        Shard& shard = store.shard(s);
        SharedGuard g(shard.lock);
        shard.table.for_each([&](const Entry& e) {
            if (!e.live_at(now)) expired[s].emplace_back(e.key());
        });
    });
    for (uint64_t s = 0; s < store.shard_count(); ++s) {
        if (expired[s].empty()) continue;
        ExclusiveGuard g(store.shard(s).lock);
        for (const std::string& key : expired[s]) store.remove_entry(s, Store::key_hash(key), key);
        std::vector<std::string>().swap(expired[s]);
    }
}

// Store::len, counted in parallel: the live entries at one reading of the clock.
uint64_t count_live(Store& store, Loader& loader) {
    const uint64_t now = store.now();
    std::vector<uint64_t> live(store.shard_count());
    loader.for_each_shard([&](uint64_t s) {
        const Shard& shard = store.shard(s);
        SharedGuard g(const_cast<RwLock&>(shard.lock));
        uint64_t n = 0;
        shard.table.for_each([&](const Entry& e) { n += e.live_at(now) ? 1 : 0; });
        live[s] = n;
    });
    uint64_t total = 0;
    for (uint64_t n : live) total += n;
    return total;
}

// The newest segment the open replayed: its number and the file it read.
struct Replayed {
    uint64_t n = 0;
    os::FileId file;
};

// Opens the segment the records go to for appending and sets *active to its number: the newest
// segment when it is the store's own and the file the replay read, otherwise a new one after it (or
// first_uncovered when no segment was replayed), created as a rotation creates one.
IoResult<os::Fd> open_active_segment(int dir_fd, const std::optional<Replayed>& newest, uint64_t first_uncovered,
                                     uint64_t* active) {
    if (newest && os::why_not_own(newest->file).empty()) {
        const std::string name = wal_segment_name(newest->n);
        // Never through a link, and judged on the descriptor the records go through.
        auto file = os::open_own_file_at(dir_fd, name, O_WRONLY | O_APPEND, 0);
        if (!file) {
            if (file.error().kind == IoErrorKind::NotFound) return std::unexpected(segment_replaced_error(name));
            return file;
        }
        auto id = os::fd_file_id(file->get());
        if (!id) return std::unexpected(id.error());
        if (!id->same_file(newest->file)) return std::unexpected(segment_replaced_error(name));
        if (os::why_not_own(*id).empty()) {
            *active = newest->n;
            return file;
        }
        // Given a second name since the replay read it: left as it is, like any file not the store's own.
    }
    uint64_t next = first_uncovered;
    if (newest) {
        // Segment numbers only grow (see save.cpp): past the largest there is no segment to start.
        if (newest->n == UINT64_MAX)
            return std::unexpected(IoError::own(
                IoErrorKind::Other, wal_segment_name(newest->n) + " " + os::why_not_own(newest->file) +
                                        ", and no WAL segment number follows it"));
        next = newest->n + 1;
    }
    auto file = os::create_own_file_at(dir_fd, wal_segment_name(next), O_WRONLY | O_APPEND, 0666);
    if (file) *active = next;
    return file;
}

}  // namespace

IoResult<std::shared_ptr<Store>> Store::open(StoreConfig config) {
    if (!config.persist_dir) return new_store(config);
    const std::string dir = *config.persist_dir;

    if (auto r = os::create_dir_all(dir); !r) return std::unexpected(r.error());
    // The directory is resolved once, here: the lock and every file, "LOCK" included, are reached
    // through this descriptor from now on, never through the caller's spelling again, so a path that
    // changes meanwhile (a re-pointed link, a chdir) cannot put the lock in one directory and the
    // files in another.
    auto dir_fd = os::open_dir(dir);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    const int at = dir_fd->get();
    auto lock = DirLock::acquire_at(at);
    if (!lock) return std::unexpected(lock.error());
    // From here on, returning destroys `lock` (and with it "LOCK" and the registry entry) until it is
    // moved into the Persistence record.

    StoreConfig load = config;
    load.persist_dir.reset();
    load.max_memory = 0;
    load.sweep_interval_ms = 0;
    load.policy = EvictionPolicy::NoEviction;
    std::shared_ptr<Store> store = build(load, std::make_shared<ZeroClock>());

    (void)os::remove_file_at(at, kSnapshotTmpName);

    // Applies the snapshot and the segments, possibly on worker threads; destroyed (workers joined)
    // before the store on every path.
    std::optional<Loader> loader(std::in_place, *store);

    auto snapshot = load_snapshot_at(*loader, at);
    if (!snapshot) return std::unexpected(snapshot.error());

    auto segments = list_wal_segments_at(at);
    if (!segments) {
        // What applying the snapshot threw comes first.
        loader->barrier();
        return std::unexpected(segments.error());
    }
    std::optional<Replayed> newest;
    std::optional<std::string> torn;
    for (size_t i = 0; i < segments->size(); ++i) {
        const uint64_t n = (*segments)[i];
        // A number listed twice (the same number spelled with leading zeros) names one file, the one
        // without zeros: it is handled once.
        if (i > 0 && (*segments)[i - 1] == n) continue;
        if (n < snapshot->wal_seq) {
            // The snapshot is wholly applied before a file goes.
            loader->barrier();
            if (auto r = remove_covered_segment(at, n); !r) return std::unexpected(r.error());
            continue;
        }
        auto replayed = replay_wal_segment(*loader, at, n, torn);
        if (!replayed) return std::unexpected(replayed.error());
        newest = Replayed{n, *replayed};
    }
    loader->barrier();

    // The descriptor kept blocks again (os.hpp).
    uint64_t active = 0;
    auto file = open_active_segment(at, newest, snapshot->wal_seq, &active);
    if (!file) return std::unexpected(file.error());
    if (auto r = os::fsync_fd(at); !r) return std::unexpected(r.error());
    auto active_size = os::file_size(file->get());
    if (!active_size) return std::unexpected(active_size.error());

    auto p = std::make_unique<Persistence>();
    p->dir = dir;
    p->dir_fd = std::move(*dir_fd);
    p->wal.segment = active;
    p->wal.segment_bytes = *active_size;
    p->wal.file = file->release();
    p->status.last_error = std::move(torn);
    p->status.snapshot_bytes = snapshot->size;
    p->dir_lock.emplace(std::move(*lock));
    p->fsync = config.fsync;
    // The install writes without locks: it relies on being the only holder of the store.
    if (store.use_count() != 1) invariant_failed("store is not shared yet");
    Persistence& persistence = *p;
    store->install(std::make_shared<SystemClock>(), config.max_memory, config.policy, std::move(p));

    purge_expired(*store, *loader);

    const uint64_t live = count_live(*store, *loader);
    {
        MutexGuard g(persistence.status_mutex);
        persistence.status.loaded_keys = live;
    }
    loader.reset();

    if (config.sweep_interval_ms != 0) spawn_sweeper(store, Period::from_ms(config.sweep_interval_ms));
    std::vector<Thread> threads;
    if (config.fsync == FsyncPolicy::EverySec) {
        auto t = spawn_fsync_thread(store);
        // `threads` detaches what was started; dropping `store` destroys it as a store dropped
        // without close. Threads already running hold only weak handles and end at their next tick.
        if (!t) return std::unexpected(t.error());
        threads.push_back(std::move(*t));
    }
    if (config.snapshot_interval != 0) {
        auto t = spawn_snapshot_thread(store, config.snapshot_interval);
        if (!t) return std::unexpected(t.error());
        threads.push_back(std::move(*t));
    }
    {
        MutexGuard g(persistence.threads_mutex);
        for (Thread& t : threads) persistence.threads.push_back(std::move(t));
    }
    return store;
}

}  // namespace tolvex
