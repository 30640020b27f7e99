// Loader: applies what recovery decodes to the store being loaded, in parallel by shard.
//
// One thread, the decoder (the thread running Store::open), reads the snapshot and the WAL segments,
// checks every checksum and decides every error and every torn tail; it hands each checked record to
// the loader with the key's hash. The loader applies records on worker threads, each of which owns a
// fixed set of shards (shard s belongs to worker s mod workers) and applies what it is handed in the
// order it was handed over. So the records of one shard are applied in file order, while different
// shards move on independently. That gives the end state of the plain sequential replay because
// every record but Flush changes one key, operations on different shards commute, and the shared
// counters are sums (a worker settles used_memory and a shard's footprint once per run of records,
// see Store::restore_string_locked). Flush, the one record over all shards, is a barrier: the decoder
// waits for every worker to be idle and flushes on its own thread.
//
// Zero copy. Files are read into ReadChunks, and a record is applied from the chunk it was read into:
// a handed-over record is a LoadItem (hash, where its bytes lie, what it is), and each batch holds a
// reference to the one chunk its records lie in. A reader never writes into a chunk again once it has
// handed out records from it: when a chunk is full it moves on to another (copying the unread tail).
// Chunks come from the loader, which recycles them and bounds how many exist at once (kMaxChunks; the
// decoder waits for workers to let go of one), so memory stays at a few chunks whatever the file size.
//
// Small loads are applied on the decoder's thread, each record as it comes, exactly like the plain
// replay; the workers start once kParallelBytes of records have been seen, and only when the process
// may use more than one CPU. A worker that cannot be started leaves the rest on the decoder's thread.
//
// Failures: the loader itself never fails. An exception on a worker (a violated invariant, a failed
// allocation) stops that worker; the decoder rethrows it at its next hand-over or barrier, the same
// exception the plain replay would have thrown, and callers place a barrier before every change to the
// directory and before returning an error, so that nothing happens that the plain replay would not
// have reached.
//
// Lifetime: the loader holds a reference to the store and must be destroyed first; destruction stops
// and joins the workers and drops whatever was not yet applied (the store is being discarded then).
// Readers give their chunks back before the loader goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "core/os.hpp"
#include "core/sync.hpp"
#include "core/thread.hpp"

namespace tolvex {

class Store;

// A buffer that file data is read into and records are applied from. Reference counted: the reader
// filling it holds one reference, every batch with records in it another.
struct ReadChunk {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
    std::atomic<uint32_t> refs{0};
};

// What a handed-over record is; its bytes lie in the batch's chunk.
enum class LoadKind : uint8_t {
    SnapshotRecord,  // a whole snapshot record (type byte to the end of its payload), checked
    WalRecord,       // a checksum-valid WAL payload that decodes, other than Flush
};

struct LoadItem {
    uint64_t hash = 0;  // Store::key_hash of the record's key
    const char* data = nullptr;
    uint64_t len = 0;
    LoadKind kind{};
};

// Records for one worker, all in one chunk, in file order.
struct LoadBatch {
    unsigned worker = 0;
    ReadChunk* chunk = nullptr;  // one reference held while the batch has records
    std::vector<LoadItem> items;
    uint64_t bytes = 0;  // record bytes
    // Set for a task batch instead of records: run task(s) for every shard s the worker owns.
    FunctionRef<void(uint64_t)>* task = nullptr;
};

// Applies one checked record to store as the plain replay does (the shard locks are taken here).
void apply_load_item(Store& store, const LoadItem& item);

// Applies one checksum-valid WAL payload to store as the plain replay does. Results of the replayed
// operations are ignored (a record that meets a key of another kind changes nothing); only a payload
// that does not decode fails, with the invalid-data "WAL record malformed: {}" error.
IoResult<void> apply_wal_record(Store& store, std::string_view payload);

class Loader {
public:
    static constexpr size_t kChunkBytes = 4 << 20;
    static constexpr unsigned kMaxChunks = 12;
    static constexpr uint64_t kBatchItems = 2048;
    static constexpr uint64_t kParallelBytes = 4 << 20;
    static constexpr unsigned kMaxWorkers = 8;

    explicit Loader(Store& store);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // A chunk of at least min_cap bytes, with one reference for the caller. May wait (handing over
    // everything pending first) while kMaxChunks exist; rethrows a worker's exception.
    ReadChunk* acquire_chunk(size_t min_cap);
    // Drops one reference; the last one recycles the chunk. Safe from any thread.
    void release_chunk(ReadChunk* chunk);

    // Hand-over of one checked record lying in chunk (which the caller holds).
    void add(ReadChunk* chunk, LoadKind kind, uint64_t hash, std::string_view record);
    // A Flush record: everything before it is applied, then the store is flushed.
    void flush();

    // Waits until everything handed over is applied; rethrows a worker's exception. Every error the
    // decoder finds comes after the records it handed over, so it passes a barrier before it returns
    // one: a failure in applying an earlier record wins, as it would in a plain replay.
    void barrier();
    // While on, a failure in applying a record is kept instead of rethrown (records after it are not
    // applied): for a snapshot read in one pass, whose checksum, judged only at its end, must win over
    // anything its records did. The next barrier after turning it off rethrows what was kept.
    void defer_failures(bool on) { defer_failures_ = on; }
    // Runs fn(s) once for every shard s, on the shard's worker (or here), and waits for all of them;
    // fn must touch nothing but shard s and what the caller set aside for it. Implies a barrier.
    void for_each_shard(FunctionRef<void(uint64_t)> fn);

    unsigned workers() const { return static_cast<unsigned>(workers_.size()); }
    // Whether this load may run on workers: then a snapshot of kParallelBytes or more is also read
    // (and checksummed) ahead on a helper (read_ahead.hpp). Segments are not: their checksums are per
    // record and decide what the decoder does next, so a helper would only take over the copies.
    bool reads_ahead(uint64_t file_bytes) const { return want_workers_ > 0 && file_bytes >= kParallelBytes; }

private:
    struct Worker;

    void start_workers();
    void stop_workers();
    std::unique_ptr<LoadBatch> fresh_batch(unsigned worker);
    void hand_over(std::unique_ptr<LoadBatch> batch);
    void hand_over_all_pending();
    void finish_batch(std::unique_ptr<LoadBatch> batch);
    void rethrow_if_failed();
    void wait_until(FunctionRef<bool()> ready);
    void worker_loop(Worker& w);

    Store& store_;
    const uint64_t shard_count_;
    // How many workers to start once the load is large enough (0: stay on this thread); constant
    // while workers run.
    unsigned want_workers_ = 0;
    bool started_ = false;
    bool defer_failures_ = false;
    uint64_t seen_bytes_ = 0;

    std::vector<std::unique_ptr<LoadBatch>> pending_;  // per worker; decoder only
    std::vector<std::unique_ptr<Worker>> workers_;     // decoder only

    // Shared with the workers.
    std::atomic<uint64_t> in_flight_{0};  // batches handed over and not yet applied
    std::atomic<uint32_t> live_chunks_{0};
    std::atomic<bool> failed_{false};
    Mutex free_mutex_;
    std::vector<std::unique_ptr<LoadBatch>> free_batches_;  // guarded by free_mutex_
    std::vector<ReadChunk*> free_chunks_;                   // guarded by free_mutex_; owned
    Mutex failure_mutex_;
    std::exception_ptr failure_;  // guarded by failure_mutex_
    detail::Parker progress_;     // woken whenever a worker finishes a batch or a chunk is recycled
};

// Test hook: -1 (the default) chooses by size and CPUs as above; 0 applies every record on the
// opening thread as it is decoded, exactly the plain sequential replay; n > 0 starts n workers at the
// first record, whatever the size.
void set_load_workers_for_testing(int workers);

}  // namespace tolvex
