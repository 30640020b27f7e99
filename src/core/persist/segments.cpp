/*
 * Builds and parses WAL segment names and lists or removes segments in a directory. Both listing
 * functions pass a directory listing through segments_among, which keeps only names
 * parse_wal_segment_name accepts and returns their numbers sorted.
 */
#include "core/persist/segments.hpp"

#include <algorithm>
#include <cerrno>

#include "core/os.hpp"

namespace tolvex {

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // A separator is added only after a non-empty dir lacking one: "d" and "d/" both give
    // "d/wal-3.log", while "" gives "wal-3.log".
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string wal_segment_name(uint64_t n) { return "wal-" + std::to_string(n) + ".log"; }

std::string wal_segment_path(std::string_view dir, uint64_t n) { return join_path(dir, wal_segment_name(n)); }

std::optional<uint64_t> parse_wal_segment_name(std::string_view name) {
    constexpr std::string_view kPrefix = "wal-";
    constexpr std::string_view kSuffix = ".log";
    if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
        return std::nullopt;
    const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Rejects a value past UINT64_MAX before multiplying: with v = 1844674407370955161, d = 6
        // exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160 and fails, while d = 5 passes.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

IoResult<void> remove_covered_segment(int dir_fd, uint64_t n) {
    const std::string name = wal_segment_name(n);
    auto r = os::remove_file_at(dir_fd, name);
    if (r || r.error().kind == IoErrorKind::NotFound) return {};
    // EPERM alone still fails; it is accepted only when the sticky bit is what keeps the name.
    if (r.error().os_errno == EPERM && os::kept_by_sticky_bit(dir_fd, name)) return {};
    return r;
}

namespace {
IoResult<std::vector<uint64_t>> segments_among(IoResult<std::vector<std::string>> names) {
    // A name that passes the test above is plain ASCII, so it is valid UTF-8 as well.
    if (!names) return std::unexpected(names.error());
    std::vector<uint64_t> out;
    for (const std::string& name : *names)
        if (auto n = parse_wal_segment_name(name)) out.push_back(*n);
    // Duplicates are kept, so a number spelled with leading zeros appears once per spelling.
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

IoResult<std::vector<uint64_t>> list_wal_segments(std::string_view dir) { return segments_among(os::list_dir(dir)); }

IoResult<std::vector<uint64_t>> list_wal_segments_at(int dir_fd) { return segments_among(os::list_dir_at(dir_fd)); }

}  // namespace tolvex
