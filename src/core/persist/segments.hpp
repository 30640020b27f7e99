// Names and listing of the files of a persistence directory.
//
// A store reaches every file of its directory by name through the descriptor of the directory that
// it opened once, at open (persistence.hpp); the path forms below serve tools and tests. WAL segments
// are "wal-{n}.log" with n an unsigned 64-bit number written in decimal without leading zeros. The
// listing also accepts names with leading zeros (they list under their number), but every file is
// always opened through the name without them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tolvex {

inline constexpr std::string_view kSnapshotTmpName = "snapshot.tmp";

// dir joined with name: one separator between them unless dir is empty or already ends with one.
std::string join_path(std::string_view dir, std::string_view name);

// "wal-{n}.log", n in decimal without leading zeros.
std::string wal_segment_name(uint64_t n);

// dir joined with "wal-{n}.log".
std::string wal_segment_path(std::string_view dir, uint64_t n);

// The segment number a directory entry names, or absent: the name must be "wal-" followed by one or
// more ASCII digits whose value fits 64 bits, then ".log" and nothing after it.
std::optional<uint64_t> parse_wal_segment_name(std::string_view name);

// Removes the name of segment n of the directory open at dir_fd, a segment that the snapshot covers.
// A name already gone is fine, and so is one that the sticky bit of the directory keeps from this
// user (another user's file, in a directory that others may write): covered, the segment is never
// read again, and the name stays until its owner removes it. Any other failure is returned: a
// directory at the name, for one (its text the OS's, "Is a directory").
IoResult<void> remove_covered_segment(int dir_fd, uint64_t n);

// The numbers of the WAL segments in dir, ascending. Entries of every type count; other names are
// skipped. A number spelled twice (with and without leading zeros) is listed once per spelling.
IoResult<std::vector<uint64_t>> list_wal_segments(std::string_view dir);
// The same for the directory open at dir_fd.
IoResult<std::vector<uint64_t>> list_wal_segments_at(int dir_fd);

}  // namespace tolvex
