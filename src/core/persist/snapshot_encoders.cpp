/*
 * Writes every shard's snapshot records through a SnapshotWriter in shard order, either on the
 * calling thread or with helper threads that encode shards into fixed-size memory pieces. A
 * Pipeline is shared by the helpers and the saving thread. Helpers claim shards through an atomic
 * counter, fill pieces through a PieceEncoder, and publish them into per-shard queues guarded by
 * one mutex. The saving thread drains those queues in shard order and recycles each written piece
 * into a free list. Two parkers wake the other side, and an abort flag plus the first stored
 * exception carry failures between the threads.
 */
#include "core/persist/snapshot_encoders.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <vector>

#include "core/expiry.hpp"
#include "core/os.hpp"
#include "core/persist/format.hpp"
#include "core/persist/snapshot.hpp"
#include "core/persist/snapshot_encoding.hpp"
#include "core/store.hpp"
#include "core/sync.hpp"
#include "core/thread.hpp"

namespace tolvex {

namespace {

// A negative value means the helper count is chosen from store size and CPUs;
// set_snapshot_encoders_for_testing overrides it.
std::atomic<int> g_encoders_for_testing{-1};

struct Piece {
    char* data = nullptr;
    size_t used = 0;
};

// What the helpers and the writer share for one snapshot.
class Pipeline {
public:
    Pipeline(Store& store, uint64_t now, FunctionRef<void(uint64_t)> release)
        : store_(store), now_(now), release_(release), shards_(store.shard_count()), outs_(shards_) {}
    ~Pipeline() {
        // Frees only the pieces from head onward, because the writer has already recycled those
        // before head into free_, which the next loop frees.
        for (Out& o : outs_)
            for (size_t i = o.head; i < o.pieces.size(); ++i) free_allocated(o.pieces[i].data, 64);
        for (char* p : free_) free_allocated(p, 64);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // A helper thread's body.
    void run_encoder() {
        Pipeline* p = this;
        try {
            p->encode_shards();
        } catch (...) {
            // Already printed if it was a violated invariant; the saving thread rethrows it.
            {
                MutexGuard g(p->mutex_);
                // Only the first failure is kept; later helpers that fail still set abort and wake
                // both sides.
                if (!p->failure_) p->failure_ = std::current_exception();
            }
            p->abort_.store(true, std::memory_order_release);
            p->encoder_wake_.wake_all();
            p->writer_wake_.wake_all();
        }
    }

    // The writer's side: every shard's pieces in shard order. On a failed write the helpers are
    // stopped (they release what they took); the caller joins them.
    IoResult<void> write(SnapshotWriter& writer) {
        for (uint64_t s = 0; s < shards_; ++s) {
            writing_.store(s, std::memory_order_release);
            encoder_wake_.wake_all();
            for (;;) {
                Piece piece;
                bool have = false, done = false, failed = false;
                uint64_t records = 0;
                {
                    MutexGuard g(mutex_);
                    Out& o = outs_[s];
                    // Queued pieces are drained before done or failure_ is looked at, so a shard's
                    // last piece, published by finish before mark_done, is always written before
                    // its record count is added.
                    if (o.head < o.pieces.size()) {
                        piece = o.pieces[o.head++];
                        have = true;
                    } else if (o.done) {
                        done = true;
                        records = o.records;
                        // Drops the shard's queue storage once it is fully drained, since each
                        // shard is visited only once.
                        std::vector<Piece>().swap(o.pieces);
                    } else if (failure_) {
                        // A helper failure is noticed only when this shard has nothing queued and
                        // is not done, so finished shards keep being written until the writer
                        // reaches a missing one.
                        failed = true;
                    }
                }
                if (have) {
                    auto r = writer.write_raw(std::string_view(piece.data, piece.used));
                    recycle(piece.data);
                    if (!r) {
                        // Pieces still queued in outs_ are freed by the destructor; stop makes
                        // encoders fail their next take_piece.
                        stop();
                        return r;
                    }
                    continue;
                }
                if (done) {
                    writer.add_records(records);
                    break;
                }
                if (failed) return {};  // rethrown by the caller
                writer_wake_.park_until([&] {
                    MutexGuard g(mutex_);
                    const Out& o = outs_[s];
                    return o.head < o.pieces.size() || o.done || static_cast<bool>(failure_);
                });
            }
        }
        return {};
    }

    void stop() {
        abort_.store(true, std::memory_order_release);
        encoder_wake_.wake_all();
    }

    std::exception_ptr failure() {
        MutexGuard g(mutex_);
        return failure_;
    }

    // After the helpers are joined: the shards none of them took (only when a helper failed).
    void release_untaken() {
        // Each helper's final fetch_add pushes next_ past shards_, so it is clamped. With 8 shards
        // and 2 helpers that ran to the end, next_ is 10 and nothing is released here.
        for (uint64_t s = std::min(next_.load(std::memory_order_acquire), shards_); s < shards_; ++s) release_(s);
    }

private:
    struct Out {
        std::vector<Piece> pieces;
        // Index of the next piece for the writer; pieces before it are written and already
        // recycled.
        size_t head = 0;
        bool done = false;
        uint64_t records = 0;
    };

    // Encodes one shard into pieces; the writer's output interface for encode_snapshot_table.
    class PieceEncoder {
    public:
        PieceEncoder(Pipeline& p, uint64_t shard) : p_(p), shard_(shard) {}
        PieceEncoder(const PieceEncoder&) = delete;
        PieceEncoder& operator=(const PieceEncoder&) = delete;
        ~PieceEncoder() {
            if (cur_.data != nullptr) p_.recycle(cur_.data);
        }

        IoResult<void> write_u8(uint8_t v) { return put(&v, 1); }
        IoResult<void> write_u64_le(uint64_t v) {
            unsigned char b[8];
            for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
            return put(b, 8);
        }
        IoResult<void> write_varint(uint64_t v) {
            uint8_t scratch[persist::kMaxVarintLen];
            return put(scratch, persist::encode_varint_to(scratch, v));
        }
        IoResult<void> write_bytes(std::string_view bytes) {
            if (auto r = write_varint(bytes.size()); !r) return r;
            return put(bytes.data(), bytes.size());
        }
        // The last piece goes to the writer with the shard's record count.
        void finish(uint64_t records) {
            // A partly filled last piece is published before the shard is marked done, so the
            // writer sees all bytes before the record count.
            if (cur_.data != nullptr) {
                p_.publish(shard_, cur_);
                cur_ = Piece{};
            }
            p_.mark_done(shard_, records);
        }

    private:
        IoResult<void> put(const void* data, size_t len) {
            const auto* src = static_cast<const char*>(data);
            while (len != 0) {
                if (cur_.data == nullptr) {
                    cur_.data = p_.take_piece(shard_);
                    cur_.used = 0;
                    // take_piece returns nullptr only after abort, so this error ends the shard's
                    // encoding; the writer reports its own error or the helper's failure.
                    if (cur_.data == nullptr) return std::unexpected(IoError::own(IoErrorKind::Other, "save stopped"));
                }
                // Splits input across pieces. With 3 bytes left in the current piece, an 8-byte
                // write fills those 3, publishes the full piece, then puts 5 bytes into a new one.
                const size_t n = std::min<size_t>(len, kPieceBytes - cur_.used);
                std::memcpy(cur_.data + cur_.used, src, n);
                cur_.used += n;
                src += n;
                len -= n;
                if (cur_.used == kPieceBytes) {
                    p_.publish(shard_, cur_);
                    cur_ = Piece{};
                }
            }
            return {};
        }

        Pipeline& p_;
        uint64_t shard_;
        Piece cur_;
    };

    // A helper's loop: the next shard nobody took, until none is left. A shard taken is released
    // whatever happens, also after a stop.
    void encode_shards() {
        for (;;) {
            // Every call claims a distinct shard index, even past the end, so each shard is taken
            // by at most one helper.
            const uint64_t s = next_.fetch_add(1, std::memory_order_acq_rel);
            if (s >= shards_) return;
            struct Release {
                Pipeline& p;
                uint64_t s;
                // Runs on every exit from the iteration, including the continue paths and a thrown
                // exception, which is what guarantees each taken shard is released exactly once.
                ~Release() { p.release_(s); }
            } release{*this, s};
            // After a stop, claimed shards are still released but not encoded.
            if (abort_.load(std::memory_order_acquire)) continue;
            PieceEncoder enc(*this, s);
            auto n = encode_snapshot_table(enc, store_.shard(s).table, now_);
            // enc's destructor recycles any partly filled piece before Release runs, since enc is
            // destroyed first.
            if (!n) continue;  // stopped: the writer has its own error
            enc.finish(*n);
        }
    }

    // A piece to fill, or nullptr once stopped. Waits while kMaxPieces exist, unless the shard is the
    // one the writer is waiting for.
    char* take_piece(uint64_t shard) {
        auto available = [&] {
            return abort_.load(std::memory_order_acquire) || !free_.empty() || alive_ < kMaxPieces ||
                   writing_.load(std::memory_order_acquire) == shard;
        };
        for (;;) {
            {
                MutexGuard g(mutex_);
                if (abort_.load(std::memory_order_acquire)) return nullptr;
                if (!free_.empty()) {
                    char* p = free_.back();
                    free_.pop_back();
                    return p;
                }
                // The exception for the writer's shard prevents a deadlock: if later shards held
                // every allocated piece, the shard the writer waits for could otherwise never get
                // one, and no piece would ever be recycled.
                if (alive_ < kMaxPieces || writing_.load(std::memory_order_acquire) == shard) {
                    ++alive_;
                    // alive_ is never decremented; pieces return through free_ instead, so at most
                    // kMaxPieces exist apart from those allocated for the writer's shard.
                    return static_cast<char*>(allocate_or_abort(kPieceBytes, 64));
                }
            }
            encoder_wake_.park_until([&] {
                MutexGuard g(mutex_);
                return available();
            });
        }
    }

    void recycle(char* data) {
        {
            MutexGuard g(mutex_);
            free_.push_back(data);
        }
        // Wakes encoders waiting in take_piece for a free piece.
        encoder_wake_.wake_all();
    }

    void publish(uint64_t shard, Piece piece) {
        {
            MutexGuard g(mutex_);
            outs_[shard].pieces.push_back(piece);
        }
        writer_wake_.wake_all();
    }

    void mark_done(uint64_t shard, uint64_t records) {
        {
            MutexGuard g(mutex_);
            outs_[shard].done = true;
            outs_[shard].records = records;
        }
        writer_wake_.wake_all();
    }

    Store& store_;
    const uint64_t now_;
    FunctionRef<void(uint64_t)> release_;
    const uint64_t shards_;
    std::atomic<uint64_t> next_{0};     // the next shard for a helper to take
    // Set by write before it waits on shard s; take_piece compares it to let that shard's encoder
    // allocate past the limit.
    std::atomic<uint64_t> writing_{0};  // the shard the writer waits for
    std::atomic<bool> abort_{false};
    Mutex mutex_;
    std::vector<Out> outs_;        // guarded by mutex_
    std::vector<char*> free_;      // guarded by mutex_
    uint64_t alive_ = 0;           // pieces allocated; guarded by mutex_
    std::exception_ptr failure_;   // guarded by mutex_
    detail::Parker writer_wake_;   // pieces published, a shard done, a helper failed
    detail::Parker encoder_wake_;  // a piece recycled, the writer moved on, stop
};

IoResult<void> write_in_turn(Store& store, SnapshotWriter& writer, uint64_t now,
                             FunctionRef<void(uint64_t)> release) {
    const uint64_t n = store.shard_count();
    // Each shard is released right after its write, whether it succeeded or not; on failure the
    // remaining shards are released before returning, so every shard is released once.
    for (uint64_t s = 0; s < n; ++s) {
        auto r = writer.write_table(store.shard(s).table, now);
        release(s);
        if (!r) {
            for (uint64_t t = s + 1; t < n; ++t) release(t);
            return std::unexpected(r.error());
        }
    }
    return {};
}

}  // namespace

void set_snapshot_encoders_for_testing(int encoders) {
    g_encoders_for_testing.store(encoders, std::memory_order_relaxed);
}

unsigned snapshot_encoders_for(const Store& store) {
    const int forced = g_encoders_for_testing.load(std::memory_order_relaxed);
    // A forced value is used even when it is 0, which selects write_in_turn.
    if (forced >= 0) return static_cast<unsigned>(forced);
    if (store.used_memory() < kParallelSaveBytes || store.shard_count() < 2) return 0;
    const unsigned cpus = os::available_cpus();
    if (cpus <= 1) return 0;
    // One CPU is left for the saving thread. With 8 CPUs and 16 shards this gives min(7, 4, 16) =
    // 4; with 3 CPUs it gives 2.
    return std::min<unsigned>({cpus - 1, kMaxEncoders, static_cast<unsigned>(std::min<uint64_t>(store.shard_count(), 64))});
}

IoResult<void> write_snapshot_shards(Store& store, SnapshotWriter& writer, uint64_t now, unsigned encoders,
                                     FunctionRef<void(uint64_t)> release) {
    if (encoders == 0) return write_in_turn(store, writer, now, release);
    Pipeline pipeline(store, now, release);
    std::vector<Thread> helpers;
    for (unsigned i = 0; i < encoders; ++i) {
        auto t = Thread::spawn("tolvex-save", [&pipeline] { pipeline.run_encoder(); });
        // Stops spawning at the first failure; the helpers already started are enough.
        if (!t) break;
        helpers.push_back(std::move(*t));
    }
    // Nothing has been claimed yet when no helper started, so the plain walk can still release
    // every shard.
    if (helpers.empty()) return write_in_turn(store, writer, now, release);
    auto written = pipeline.write(writer);
    // Joining before release_untaken ensures no helper is still claiming or releasing shards.
    for (Thread& t : helpers) t.join();
    pipeline.release_untaken();
    // A helper's exception is rethrown even when the write itself succeeded, and it takes
    // precedence over a write error.
    if (std::exception_ptr e = pipeline.failure()) std::rethrow_exception(e);
    return written;
}

}  // namespace tolvex
