// Writing the shards of a snapshot, in shard order, with the encoding spread over helper threads.
//
// Store::save holds every shard's read lock from the cut and releases each once its records have been
// handed to the writer, so a writer to shard s waits until s is handed over, and the last shard waits
// for the whole walk. Encoding is what that walk costs (a cache miss per entry, the varints, the
// copies); the writes to the file only take the bytes. So helper threads ("tolvex-save") take the
// shards in ascending order, one at a time, encode each into memory pieces and release it at once;
// the saving thread writes the pieces through the SnapshotWriter in shard order, so the file holds
// exactly the bytes the plain walk writes (and the writer folds them into the CRC as always).
//
// Memory is bounded: at most kMaxPieces pieces of kPieceBytes exist; an encoder that needs one more
// waits, unless it is encoding the shard the writer is waiting for (whose pieces the writer takes as
// they come), so the walk always makes progress.
//
// Failures: a failed write stops the encoders at their next piece; every shard is released exactly
// once on every path (by the encoder that took it, or by the writer for shards no encoder took) before
// this returns. Small stores, single-CPU processes and a helper that cannot be started write every
// shard on the saving thread, as the plain walk does.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/function_ref.hpp"

namespace tolvex {

class Store;
class SnapshotWriter;

inline constexpr uint64_t kPieceBytes = 1 << 20;
inline constexpr uint64_t kMaxPieces = 64;
// Stores accounting for less than this are written by the saving thread alone.
inline constexpr uint64_t kParallelSaveBytes = 32 << 20;
inline constexpr unsigned kMaxEncoders = 4;

// How many helper threads encode the shards of a snapshot of store now.
unsigned snapshot_encoders_for(const Store& store);

// Writes the records of every shard table of store in shard order through writer (whose header is
// written), counting them in writer. The caller holds every shard's read lock; release(s) is called
// exactly once for every shard s, as soon as its records are encoded (or, on failure, before this
// returns), possibly on a helper thread. With 0 encoders each shard is written and then released
// in turn on this thread.
IoResult<void> write_snapshot_shards(Store& store, SnapshotWriter& writer, uint64_t now, unsigned encoders,
                                     FunctionRef<void(uint64_t)> release);

// Test hook: -1 (the default) chooses by size and CPUs; n >= 0 uses n helper threads for every save.
void set_snapshot_encoders_for_testing(int encoders);

}  // namespace tolvex
