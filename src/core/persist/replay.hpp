// WAL replay: reading one segment into a store that is being loaded, with torn-tail repair.
//
// A segment is read up to the size it had when it was opened, in large sequential reads; each record
// is checked and decoded where it lies in the read buffer. A record that cannot be complete (fewer
// than 8 header bytes left, a length reaching past that size, the file ending early) or whose
// checksum does not match, and a zero-length record with a non-zero checksum, is a torn tail: the
// segment is cut at that record's start (set length, fsync) and the rest of it is lost. A record that
// passes its checksum but does not decode (a zero-length record with checksum 0 among them, so runs
// of zero bytes are never taken for a torn tail) fails the open with "WAL record malformed: {}".
//
// Records are applied as the store's own operations would have made them, with logging off (the
// store has no persistence yet) and a clock that reads 0, so nothing expires and nothing is evicted.
// They go through the Loader (loader.hpp), which applies them by shard, possibly on other threads;
// every decision above is taken here, in file order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tolvex {

class Loader;

// Replays segment n of the directory open at dir_fd through loader. On a torn tail the file is cut (after
// everything before the tear has been applied) and `torn` receives the notice "truncated torn WAL tail in
// wal-{n}.log at byte {offset}". A read error other than the end of the file fails the replay without
// cutting anything.
IoResult<void> replay_wal_segment(Loader& loader, int dir_fd, uint64_t n, std::optional<std::string>& torn);

}  // namespace tolvex
