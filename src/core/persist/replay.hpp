// WAL replay: reading one segment into a store that is being loaded, with torn-tail repair.
//
// A segment is read up to the size it had when it was opened, in large sequential reads; each record
// is checked and decoded where it lies in the read buffer. A record that cannot be complete (fewer
// than 8 header bytes left, a length reaching past that size, the file ending early) or whose
// checksum does not match, and a zero-length record with a non-zero checksum, is a torn tail: the
// segment is cut at that record's start (set length, fsync) and the rest of it is lost. Only a file of
// the store's own is cut; in any other the tail stays and is not read (see replay_wal_segment). A
// record that passes its checksum but does not decode (a zero-length record with checksum 0 among
// them, so runs of zero bytes are never taken for a torn tail) fails the open with "WAL record
// malformed: {}".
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
#include "core/os.hpp"

namespace tolvex {

class Loader;

// Replays segment n of the directory open at dir_fd through loader and returns which file it read (its
// descriptor's attributes, so the caller can tell whether the name still leads to it and whether it is
// the store's own). The segment is opened without following a link: a link at its name fails the
// replay with a text that names it. On a torn tail, a file of the store's own (os::why_not_own) is cut
// (after everything before the tear has been applied) and `torn` receives the notice "truncated torn
// WAL tail in wal-{n}.log at byte {offset}"; any other file is left as it is, the rest of it is not
// read, and the notice is "torn WAL tail in wal-{n}.log at byte {offset} left in place: wal-{n}.log
// {why}". The cut is made only into the file that was read: another file at the name by then fails
// the replay ("wal-{n}.log was replaced while the store read it"). A read error other than the end of
// the file fails the replay without cutting anything.
IoResult<os::FileId> replay_wal_segment(Loader& loader, int dir_fd, uint64_t n, std::optional<std::string>& torn);

// Other "{name} was replaced while the store read it": the segment at `name` is no longer the file
// that was read (or gone), so what was read says nothing about what would be written.
IoError segment_replaced_error(std::string_view name);

}  // namespace tolvex
