/*
 * Applies recovered records to a Store, either inline on the decoder's thread or on worker threads
 * that each own the shards whose index is congruent to theirs modulo the worker count. The decoder
 * calls add with a record lying in a ReadChunk; the record is batched per worker, and a batch goes
 * to its worker's queue when it fills or its chunk changes. Workers pop batches in order and apply
 * each through apply_item under a ShardSession, then recycle the batch and drop its chunk
 * reference. in_flight_ and the progress_ parker let barrier, flush and acquire_chunk wait for the
 * workers, and failed_/failure_ carry the first worker exception back to the decoder.
 */
#include "core/persist/loader.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "core/expiry.hpp"
#include "core/persist/format.hpp"
#include "core/persist/snapshot.hpp"
#include "core/persist/wal.hpp"
#include "core/store.hpp"

namespace tolvex {

namespace {

// -1 means choose by size and CPUs; read once, in each Loader's constructor.
std::atomic<int> g_workers_for_testing{-1};

// The views point into items, which must outlive the returned vector.
std::vector<std::string_view> views_of(const std::vector<std::string>& items) {
    return std::vector<std::string_view>(items.begin(), items.end());
}

// Shard locks as a run of records uses them: a shard's lock is held across consecutive load-path
// inserts into it, whose accounting is gathered, and let go around the ordinary operations, which take
// the lock themselves. Letting go of a shard refreshes its footprint (when its table's room changed);
// the gathered cost changes go into used_memory at the end, in one addition. Whatever path leaves,
// locks are released and the accounting settled.
class ShardSession {
public:
    explicit ShardSession(Store& store) : store_(store) {}
    ShardSession(const ShardSession&) = delete;
    ShardSession& operator=(const ShardSession&) = delete;
    // Release runs first so a changed table's footprint is refreshed under its lock, then the
    // gathered cost is added to used_memory in one call.
    ~ShardSession() {
        release();
        store_.add_used(delta_);
    }

    Store& store() { return store_; }
    // Holding the same shard again is a no-op, so a run of inserts into one shard locks once;
    // room_ is sampled at lock time for release to compare against.
    void hold(uint64_t shard) {
        if (held_ && shard_ == shard) return;
        release();
        store_.shard(shard).lock.lock();
        shard_ = shard;
        room_ = store_.shard(shard).table.room();
        held_ = true;
    }
    void add(uint64_t delta) { delta_ += delta; }
    void release() {
        if (!held_) return;
        if (store_.shard(shard_).table.room() != room_) store_.refresh_footprint(shard_);
        store_.shard(shard_).lock.unlock();
        held_ = false;
    }

private:
    Store& store_;
    uint64_t shard_ = 0;
    uint64_t room_ = 0;
    bool held_ = false;
    uint64_t delta_ = 0;
};

// Applies one decoded WAL record other than Flush.
void apply_wal(ShardSession& session, uint64_t hash, WalRecord& r) {
    Store& store = session.store();
    const uint64_t s = store.shard_of(hash);
    switch (r.type) {
        case WalRecordType::Set:
            session.hold(s);
            session.add(store.restore_string_locked(s, hash, r.key, r.value, r.expires_at));
            return;
        case WalRecordType::Del:
            session.hold(s);
            store.remove_entry(s, hash, r.key);
            return;
        case WalRecordType::ExpireAt:
            session.hold(s);
            // An ExpireAt for a key that is absent changes nothing.
            if (Entry* e = store.find_entry(s, hash, r.key)) e->expires_at = r.expires_at;
            return;
        case WalRecordType::Flush:
            // Flush touches every shard, so callers handle it themselves: apply_wal_record flushes
            // the store directly, and the decoder uses Loader::flush.
            invariant_failed("a Flush record was handed to one shard");
        default:
            break;
    }
    // The ordinary operations take the shard lock themselves. Their results are ignored: a record that
    // meets a key of another kind changes nothing.
    session.release();
    switch (r.type) {
        case WalRecordType::HSet:
            (void)store.hset(r.key, r.field, std::string(r.value));
            break;
        case WalRecordType::HDel:
            (void)store.hdel(r.key, views_of(r.items));
            break;
        case WalRecordType::LPush:
            (void)store.push(r.key, std::move(r.items), ListSide::Left);
            break;
        case WalRecordType::RPush:
            (void)store.push(r.key, std::move(r.items), ListSide::Right);
            break;
        case WalRecordType::LPop:
            (void)store.pop(r.key, ListSide::Left);
            break;
        case WalRecordType::RPop:
            (void)store.pop(r.key, ListSide::Right);
            break;
        case WalRecordType::SAdd:
            (void)store.sadd(r.key, std::move(r.items));
            break;
        case WalRecordType::SRem:
            (void)store.srem(r.key, views_of(r.items));
            break;
        default:
            break;
    }
}

void apply_item(ShardSession& session, const LoadItem& it, SnapshotRecord& scratch) {
    Store& store = session.store();
    const std::string_view bytes(it.data, it.len);
    if (it.kind == LoadKind::WalRecord) {
        // Set, by far the most common record, is read in place: expiry, key, and the value is the rest.
        const auto* p = reinterpret_cast<const unsigned char*>(it.data);
        uint64_t key_len;
        size_t used;
        // Fast path layout: byte 0 is the type, bytes 1 to 8 the little-endian expiry, then a
        // varint key length, the key, and the value to the end. E.g. len 20 with a one-byte key
        // length 3: key at bytes 10 to 12, value 20-9-1-3 = 7 bytes. The length check keeps the
        // key inside the record.
        if (it.len >= 9 && p[0] == static_cast<uint8_t>(WalRecordType::Set) &&
            persist::decode_varint_bytes(p + 9, p + it.len, &key_len, &used) == persist::VarintStatus::Ok &&
            key_len <= it.len - 9 - used) {
            const std::string_view key(it.data + 9 + used, static_cast<size_t>(key_len));
            const std::string_view value(key.data() + key.size(), it.len - 9 - used - key.size());
            const uint64_t s = store.shard_of(it.hash);
            session.hold(s);
            session.add(store.restore_string_locked(s, it.hash, key, value, persist::load_u64_le(p + 1)));
            return;
        }
        // Every other type, and any Set that failed the fast-path checks, goes through the full
        // decoder; the record was checked before hand-over, so a failure here is an invariant
        // violation.
        auto decoded = decode_wal_record(bytes);
        if (!decoded) invariant_failed("a WAL record that was checked no longer decodes");
        apply_wal(session, it.hash, *decoded);
        return;
    }
    const uint64_t s = store.shard_of(it.hash);
    CheckedString str;
    // A string record fills str; otherwise scratch holds the decoded collection record, whose key
    // and expiry are read below.
    if (decode_checked_snapshot_record(bytes, scratch, &str)) {
        session.hold(s);
        session.add(store.restore_string_locked(s, it.hash, str.key, str.value, str.expires_at));
        return;
    }
    uint64_t content = 0;
    Collection c = restored_collection(scratch, &content);
    session.hold(s);
    session.add(store.restore_collection_locked(s, it.hash, scratch.key, std::move(c), content, scratch.expires_at));
}

}  // namespace

// Relaxed is enough: the value is only read when a Loader is constructed.
void set_load_workers_for_testing(int workers) { g_workers_for_testing.store(workers, std::memory_order_relaxed); }

IoResult<void> apply_wal_record(Store& store, std::string_view payload) {
    auto decoded = decode_wal_record(payload);
    if (!decoded) return std::unexpected(decoded.error());
    // Flush clears the whole store directly, with no ShardSession or shard lock held here.
    if (decoded->type == WalRecordType::Flush) {
        store.flush();
        return {};
    }
    ShardSession session(store);
    apply_wal(session, Store::key_hash(decoded->key), *decoded);
    return {};
}

void apply_load_item(Store& store, const LoadItem& item) {
    // A fresh session per item, so its locks are released and its accounting is settled before
    // returning.
    ShardSession session(store);
    SnapshotRecord scratch;
    apply_item(session, item, scratch);
}

// ---- the loader

struct Loader::Worker {
    unsigned index = 0;
    Mutex mutex;
    std::deque<std::unique_ptr<LoadBatch>> queue;  // guarded by mutex
    bool stop = false;                             // guarded by mutex
    detail::Parker parker;                         // woken when the queue or stop changes
    Thread thread;
};

Loader::Loader(Store& store) : store_(store), shard_count_(store.shard_count()) {
    const int forced = g_workers_for_testing.load(std::memory_order_relaxed);
    if (forced >= 0) {
        // Capped at the shard count so every worker owns at least one shard; e.g. forced 16 with 4
        // shards gives 4 workers. started_ stops add from checking the size threshold.
        want_workers_ = static_cast<unsigned>(std::min<uint64_t>(static_cast<uint64_t>(forced), shard_count_));
        started_ = true;
        if (want_workers_ > 0) start_workers();
    } else {
        // E.g. 4 CPUs, kMaxWorkers 8 and 64 shards give min(3, 8, 64) = 3 workers; one CPU gives
        // 0, so everything stays inline.
        const unsigned cpus = os::available_cpus();
        want_workers_ = cpus <= 1 ? 0
                                  : static_cast<unsigned>(std::min<uint64_t>({cpus - 1, kMaxWorkers, shard_count_}));
    }
}

// Workers are stopped first, so nothing still touches pending_ or the chunks; pending batches then
// give back their chunk references, and the free chunks are owned here and deleted.
Loader::~Loader() {
    stop_workers();
    for (auto& b : pending_)
        if (b && b->chunk != nullptr) release_chunk(b->chunk);
    for (ReadChunk* c : free_chunks_) delete c;
}

void Loader::start_workers() {
    const unsigned n = want_workers_;
    // One pending slot per planned worker, indexed by worker number.
    pending_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
        auto w = std::make_unique<Worker>();
        w->index = i;
        auto t = Thread::spawn("tolvex-load", [this, worker = w.get()] { worker_loop(*worker); });
        // A failed spawn stops the loop; the size check below then undoes the partial start.
        if (!t) break;
        w->thread = std::move(*t);
        workers_.push_back(std::move(w));
    }
    if (workers_.size() == n) return;
    // Shard ownership depends on the number of workers: with fewer than planned, none are used.
    stop_workers();
    // With workers_ and pending_ empty, add applies every later record inline.
    pending_.clear();
}

void Loader::stop_workers() {
    for (auto& w : workers_) {
        {
            MutexGuard g(w->mutex);
            // stop is set under the mutex so the worker's ready check, which takes the same mutex,
            // cannot miss it.
            w->stop = true;
        }
        w->parker.wake_all();
    }
    for (auto& w : workers_) {
        // Joined before the queue is walked, so no worker is still popping from it.
        w->thread.join();
        // What was never applied still holds its chunk.
        for (auto& b : w->queue)
            if (b->chunk != nullptr) release_chunk(b->chunk);
    }
    workers_.clear();
}

ReadChunk* Loader::acquire_chunk(size_t min_cap) {
    // Only batches held by workers pin chunks; inline mode never waits here.
    if (!workers_.empty() && live_chunks_.load(std::memory_order_acquire) >= kMaxChunks) {
        // Every chunk still alive is held by batches; those waiting here to be filled must go first.
        hand_over_all_pending();
        // Woken by release_chunk; a worker failure also ends the wait, so the decoder does not
        // wait forever.
        wait_until([&] {
            return live_chunks_.load(std::memory_order_acquire) < kMaxChunks || failed_.load(std::memory_order_acquire);
        });
        rethrow_if_failed();
    }
    ReadChunk* c = nullptr;
    {
        MutexGuard g(free_mutex_);
        // Searches from the most recently freed chunk for the first one large enough.
        for (size_t i = free_chunks_.size(); i-- > 0;) {
            if (free_chunks_[i]->cap >= min_cap) {
                c = free_chunks_[i];
                free_chunks_.erase(free_chunks_.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
    }
    if (c == nullptr) {
        c = new ReadChunk();
        // E.g. a 10 MiB request gets a 10 MiB chunk; a 1 KiB request gets kChunkBytes.
        c->cap = std::max(min_cap, kChunkBytes);
        c->data = std::make_unique_for_overwrite<char[]>(c->cap);
    }
    // The one reference belongs to the caller; each batch adds its own.
    c->refs.store(1, std::memory_order_relaxed);
    live_chunks_.fetch_add(1, std::memory_order_acq_rel);
    return c;
}

void Loader::release_chunk(ReadChunk* c) {
    // Only the last reference recycles the chunk.
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        MutexGuard g(free_mutex_);
        // A chunk grown for one large record is not kept for the small ones that follow.
        if (c->cap > kChunkBytes || free_chunks_.size() >= kMaxChunks) {
            delete c;
        } else {
            free_chunks_.push_back(c);
        }
    }
    live_chunks_.fetch_sub(1, std::memory_order_acq_rel);
    // Lets a decoder waiting in acquire_chunk recheck live_chunks_.
    progress_.wake_all();
}

std::unique_ptr<LoadBatch> Loader::fresh_batch(unsigned worker) {
    std::unique_ptr<LoadBatch> b;
    {
        MutexGuard g(free_mutex_);
        if (!free_batches_.empty()) {
            b = std::move(free_batches_.back());
            free_batches_.pop_back();
        }
    }
    if (!b) {
        b = std::make_unique<LoadBatch>();
        // Reserved to the hand-over size, so pushes never reallocate.
        b->items.reserve(kBatchItems);
    }
    b->worker = worker;
    return b;
}

void Loader::finish_batch(std::unique_ptr<LoadBatch> b) {
    if (b->chunk != nullptr) release_chunk(b->chunk);
    b->chunk = nullptr;
    b->items.clear();
    b->bytes = 0;
    // Cleared so a reused batch is never taken for a task batch.
    b->task = nullptr;
    MutexGuard g(free_mutex_);
    free_batches_.push_back(std::move(b));
}

void Loader::add(ReadChunk* chunk, LoadKind kind, uint64_t hash, std::string_view record) {
    LoadItem it;
    it.hash = hash;
    it.data = record.data();
    it.len = record.size();
    it.kind = kind;
    if (!started_) {
        seen_bytes_ += record.size();
        // E.g. with kParallelBytes = 4 MiB, workers start at the record that brings the bytes seen
        // to 4 MiB; later records are not counted.
        if (seen_bytes_ >= kParallelBytes) {
            started_ = true;
            if (want_workers_ > 0) start_workers();
        }
    }
    if (workers_.empty()) {
        // Applied at once, in file order; while failures are deferred, a failure is kept as a
        // worker's would be and the records after it are not applied.
        if (!defer_failures_) {
            apply_load_item(store_, it);
            return;
        }
        // After a deferred failure, later records are skipped, as a failed worker would skip them.
        if (failed_.load(std::memory_order_relaxed)) return;
        try {
            apply_load_item(store_, it);
        } catch (...) {
            MutexGuard g(failure_mutex_);
            failure_ = std::current_exception();
            failed_.store(true, std::memory_order_release);
        }
        return;
    }
    // Matches worker_loop's stride: when workers run, workers_.size() equals want_workers_.
    const unsigned w = static_cast<unsigned>(store_.shard_of(hash) % workers_.size());
    std::unique_ptr<LoadBatch>& b = pending_[w];
    // A batch references exactly one chunk, so a record in another chunk hands over the current
    // batch.
    if (b && b->chunk != chunk) hand_over(std::move(b));
    if (!b) {
        b = fresh_batch(w);
        b->chunk = chunk;
        // Relaxed is enough: the caller holds a reference, so the count cannot reach zero
        // meanwhile.
        chunk->refs.fetch_add(1, std::memory_order_relaxed);
    }
    b->items.push_back(it);
    b->bytes += record.size();
    if (b->items.size() >= kBatchItems) hand_over(std::move(b));
}

void Loader::flush() {
    // Every earlier record is applied before the store is flushed on this thread.
    barrier();
    store_.flush();
}

void Loader::hand_over(std::unique_ptr<LoadBatch> batch) {
    rethrow_if_failed();
    // Counted before the batch is queued, so the worker's decrement can never come first.
    in_flight_.fetch_add(1, std::memory_order_acq_rel);
    Worker& worker = *workers_[batch->worker];
    {
        MutexGuard g(worker.mutex);
        worker.queue.push_back(std::move(batch));
    }
    worker.parker.wake_all();
}

void Loader::hand_over_all_pending() {
    for (std::unique_ptr<LoadBatch>& b : pending_)
        if (b) hand_over(std::move(b));
}

void Loader::rethrow_if_failed() {
    if (defer_failures_ || !failed_.load(std::memory_order_acquire)) return;
    std::exception_ptr e;
    {
        MutexGuard g(failure_mutex_);
        e = failure_;
    }
    std::rethrow_exception(e);
}

void Loader::wait_until(FunctionRef<bool()> ready) {
    while (!ready()) progress_.park_until(ready);
}

void Loader::barrier() {
    if (!workers_.empty()) {
        // Batches still pending were never counted in in_flight_, so they must be handed over
        // before waiting for zero.
        hand_over_all_pending();
        wait_until([&] { return in_flight_.load(std::memory_order_acquire) == 0; });
    }
    // Also reached with no workers, where it rethrows a failure kept inline while failures were
    // deferred.
    rethrow_if_failed();
}

void Loader::for_each_shard(FunctionRef<void(uint64_t)> fn) {
    barrier();
    if (workers_.empty()) {
        for (uint64_t s = 0; s < shard_count_; ++s) fn(s);
        return;
    }
    for (unsigned w = 0; w < workers_.size(); ++w) {
        auto b = fresh_batch(w);
        // fn lives on this frame until the second barrier returns, after every worker has run the
        // task.
        b->task = &fn;
        hand_over(std::move(b));
    }
    barrier();
}

void Loader::worker_loop(Worker& w) {
    const uint64_t workers = want_workers_;
    SnapshotRecord scratch;
    for (;;) {
        std::unique_ptr<LoadBatch> b;
        auto ready = [&] {
            MutexGuard g(w.mutex);
            return !w.queue.empty() || w.stop;
        };
        // The queue is drained before stop is honoured: a worker returns only when its queue is
        // empty.
        w.parker.park_until(ready);
        {
            MutexGuard g(w.mutex);
            if (!w.queue.empty()) {
                b = std::move(w.queue.front());
                w.queue.pop_front();
            } else if (w.stop) {
                return;
            }
        }
        if (!b) continue;
        // After any failure, batches are still finished (chunk released, in_flight_ decremented)
        // but not applied.
        if (!failed_.load(std::memory_order_acquire)) {
            try {
                if (b->task != nullptr) {
                    for (uint64_t s = w.index; s < shard_count_; s += workers) (*b->task)(s);
                } else {
                    // One session per batch, so accounting is settled once per batch.
                    ShardSession session(store_);
                    // The records were read on another CPU: asking for them a few items ahead
                    // overlaps those transfers with the work on the current one.
                    constexpr size_t kAhead = 8;
                    const size_t n = b->items.size();
                    for (size_t i = 0; i < n; ++i) {
                        if (i + kAhead < n) {
                            const char* p = b->items[i + kAhead].data;
                            __builtin_prefetch(p);
                            __builtin_prefetch(p + 64);
                        }
                        apply_item(session, b->items[i], scratch);
                    }
                }
            } catch (...) {
                MutexGuard g(failure_mutex_);
                // Only the first failure is kept; later ones are dropped.
                if (!failure_) failure_ = std::current_exception();
                failed_.store(true, std::memory_order_release);
            }
        }
        finish_batch(std::move(b));
        // Decremented after finish_batch, so a barrier that returns sees the batch's chunk
        // reference released.
        in_flight_.fetch_sub(1, std::memory_order_acq_rel);
        progress_.wake_all();
    }
}

}  // namespace tolvex
