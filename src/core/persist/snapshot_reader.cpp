#include <algorithm>
#include <fcntl.h>
#include <utility>

#include "core/os.hpp"
#include "core/persist/format.hpp"
#include "core/persist/snapshot.hpp"
#include "core/store.hpp"

namespace tolvex {

namespace {
constexpr size_t kChecksumChunk = 64 * 1024;
}  // namespace

#define TOLVEX_TRY(expr)                                               \
    do {                                                               \
        if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
    } while (0)

// ---- SnapshotReader

SnapshotReader::SnapshotReader(int fd, uint64_t limit)
    : fd_(fd), limit_left_(limit), buf_(std::make_unique_for_overwrite<unsigned char[]>(kBufferSize)),
      pos_(buf_.get()), end_(buf_.get()) {}

IoResult<void> SnapshotReader::fill() {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, limit_left_));
    if (want == 0) return std::unexpected(snapshot_short_read_error());
    auto n = os::read_some(fd_, buf_.get(), want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(snapshot_short_read_error());
    limit_left_ -= *n;
    pos_ = buf_.get();
    end_ = buf_.get() + *n;
    return {};
}

IoResult<void> SnapshotReader::read_exact(void* out, size_t len) {
    auto* dst = static_cast<unsigned char*>(out);
    for (;;) {
        const size_t have = static_cast<size_t>(end_ - pos_);
        if (len <= have) {
            if (len != 0) std::memcpy(dst, pos_, len);
            pos_ += len;
            return {};
        }
        if (have != 0) std::memcpy(dst, pos_, have);
        pos_ = end_;
        dst += have;
        len -= have;
        if (len >= kBufferSize) {
            // Large fields bypass the buffer.
            if (len > limit_left_) return std::unexpected(snapshot_short_read_error());
            auto n = os::read_full(fd_, dst, len);
            if (!n) return std::unexpected(n.error());
            limit_left_ -= *n;
            if (*n < len) return std::unexpected(snapshot_short_read_error());
            return {};
        }
        TOLVEX_TRY(fill());
    }
}

IoResult<uint32_t> SnapshotReader::read_u32_le() {
    unsigned char b[4];
    TOLVEX_TRY(read_exact(b, 4));
    return persist::load_u32_le(b);
}

IoResult<uint64_t> SnapshotReader::read_u64_le() {
    unsigned char b[8];
    TOLVEX_TRY(read_exact(b, 8));
    return persist::load_u64_le(b);
}

IoResult<uint64_t> SnapshotReader::read_varint() {
    // Fast path: a short varint wholly in the buffer (the usual case for lengths and counts).
    if (end_ - pos_ >= 3) {
        if ((pos_[0] & 0x80) == 0) return *pos_++;
        if ((pos_[1] & 0x80) == 0) {
            const uint64_t v = (pos_[0] & 0x7fu) | uint64_t{pos_[1]} << 7;
            pos_ += 2;
            return v;
        }
        if ((pos_[2] & 0x80) == 0) {
            const uint64_t v = (pos_[0] & 0x7fu) | uint64_t{pos_[1] & 0x7fu} << 7 | uint64_t{pos_[2]} << 14;
            pos_ += 3;
            return v;
        }
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < 9; ++i) {
        auto b = read_u8();
        if (!b) return std::unexpected(b.error());
        v |= static_cast<uint64_t>(*b & 0x7f) << (7 * i);
        if ((*b & 0x80) == 0) return v;
    }
    // The tenth byte holds only bit 63; its other value bits are dropped.
    auto b = read_u8();
    if (!b) return std::unexpected(b.error());
    v |= static_cast<uint64_t>(*b & 1) << 63;
    if ((*b & 0x80) == 0) return v;
    // A continuation bit on the tenth byte: the byte after it is consumed before failing.
    TOLVEX_TRY(read_u8());
    return std::unexpected(snapshot_format_error("varint overflow"));
}

IoResult<void> SnapshotReader::read_bytes(std::string& out) {
    auto len = read_varint();
    if (!len) return std::unexpected(len.error());
    // A declared length beyond the limit can only end in a short read: fail before allocating.
    if (*len > remaining()) return std::unexpected(snapshot_short_read_error());
    const auto n = static_cast<size_t>(*len);
    if (n <= static_cast<size_t>(end_ - pos_)) {
        out.assign(reinterpret_cast<const char*>(pos_), n);
        pos_ += n;
        return {};
    }
    out.resize(n);
    return read_exact(out.data(), n);
}

IoResult<std::vector<std::string>> SnapshotReader::read_bytes_list() {
    auto n = read_varint();
    if (!n) return std::unexpected(n.error());
    // The count only bounds the loop; each element costs at least one byte of the file, so a false
    // count runs into the limit after at most `remaining()` elements.
    std::vector<std::string> items;
    for (uint64_t i = 0; i < *n; ++i) {
        std::string s;
        TOLVEX_TRY(read_bytes(s));
        items.push_back(std::move(s));
    }
    return items;
}

// ---- the reading procedure

namespace {

// Pass 1: CRC-32 of the first size - 4 bytes against the stored checksum.
IoResult<void> check_checksum(int fd, uint64_t size) {
    auto buf = std::make_unique_for_overwrite<unsigned char[]>(kChecksumChunk);
    uint32_t crc = persist::kCrcInit;
    for (uint64_t left = size - 4; left > 0;) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kChecksumChunk, left));
        auto n = os::read_full(fd, buf.get(), chunk);
        if (!n) return std::unexpected(n.error());
        if (*n < chunk) return std::unexpected(snapshot_format_error("file truncated"));
        crc = persist::crc32_update(crc, buf.get(), chunk);
        left -= chunk;
    }
    unsigned char stored[4];
    auto n = os::read_full(fd, stored, 4);
    if (!n) return std::unexpected(n.error());
    if (*n < 4) return std::unexpected(snapshot_short_read_error());
    if (persist::load_u32_le(stored) != persist::crc32_finish(crc))
        return std::unexpected(snapshot_format_error("checksum mismatch"));
    return {};
}

// Decodes the rest of a record whose type byte was read into rec. rec is reused from record to
// record so that its buffers keep their capacity (a sink may move parts out; they are rebuilt).
IoResult<void> read_record(SnapshotReader& r, uint8_t type, SnapshotRecord& rec) {
    TOLVEX_TRY(r.read_bytes(rec.key));
    auto expires_at = r.read_u64_le();
    if (!expires_at) return std::unexpected(expires_at.error());
    rec.expires_at = *expires_at;
    // The type is judged only once key and expiry are read, so a key running past the end reports the
    // short read rather than the type.
    if (type < 1 || type > 4) return std::unexpected(snapshot_format_error("unknown record type"));
    rec.kind = type - 1;
    switch (static_cast<SnapshotRecordType>(type)) {
        case SnapshotRecordType::String: {
            auto* v = std::get_if<std::string>(&rec.value);
            if (v == nullptr) v = &rec.value.emplace<std::string>();
            return r.read_bytes(*v);
        }
        case SnapshotRecordType::List:
        case SnapshotRecordType::Set: {
            auto items = r.read_bytes_list();
            if (!items) return std::unexpected(items.error());
            rec.value = std::move(*items);
            return {};
        }
        case SnapshotRecordType::Hash: {
            auto n = r.read_varint();
            if (!n) return std::unexpected(n.error());
            std::vector<HashPair> pairs;
            for (uint64_t i = 0; i < *n; ++i) {
                HashPair p;
                TOLVEX_TRY(r.read_bytes(p.field));
                TOLVEX_TRY(r.read_bytes(p.value));
                pairs.push_back(std::move(p));
            }
            rec.value = std::move(pairs);
            return {};
        }
    }
    return {};
}

// Pass 2: header, records, end marker and count, through a reader limited to size - 4.
IoResult<uint64_t> parse(int fd, uint64_t size, FunctionRef<void(SnapshotRecord&&)> sink) {
    SnapshotReader r(fd, size - 4);
    char magic[8];
    TOLVEX_TRY(r.read_exact(magic, sizeof magic));
    if (std::string_view(magic, sizeof magic) != kSnapshotMagic)
        return std::unexpected(snapshot_format_error("bad magic"));
    auto version = r.read_u32_le();
    if (!version) return std::unexpected(version.error());
    if (*version != kSnapshotVersion) return std::unexpected(snapshot_format_error("unsupported version"));
    auto wal_seq = r.read_u64_le();
    if (!wal_seq) return std::unexpected(wal_seq.error());

    uint64_t counter = 0;
    SnapshotRecord rec;
    for (;;) {
        auto type = r.read_u8();
        if (!type) return std::unexpected(type.error());
        if (*type == kSnapshotEndMarker) {
            auto count = r.read_u64_le();
            if (!count) return std::unexpected(count.error());
            if (*count != counter) return std::unexpected(snapshot_format_error("record count mismatch"));
            // Bytes between the count and the checksum are covered by the checksum and never read.
            return *wal_seq;
        }
        TOLVEX_TRY(read_record(r, *type, rec));
        sink(std::move(rec));
        ++counter;
    }
}

}  // namespace

IoResult<SnapshotInfo> read_snapshot_file(std::string_view path, FunctionRef<void(SnapshotRecord&&)> sink) {
    // Unreadable metadata, for whatever reason, means there is no snapshot.
    if (!os::path_file_size(path)) return SnapshotInfo{};
    auto meta_size = os::path_file_size(path);
    if (!meta_size) return std::unexpected(meta_size.error());

    auto check_fd = os::open_file(path, O_RDONLY);
    if (!check_fd) return std::unexpected(check_fd.error());
    auto size = os::file_size(check_fd->get());
    if (!size) return std::unexpected(size.error());
    if (*size < kSnapshotMinSize) return std::unexpected(snapshot_format_error("file truncated"));
    TOLVEX_TRY(check_checksum(check_fd->get(), *size));

    auto parse_fd = os::open_file(path, O_RDONLY);
    if (!parse_fd) return std::unexpected(parse_fd.error());
    auto wal_seq = parse(parse_fd->get(), *size, sink);
    if (!wal_seq) return std::unexpected(wal_seq.error());
    return SnapshotInfo{*wal_seq, *meta_size};
}

void restore_value(Store& store, SnapshotRecord&& record) {
    switch (record.kind) {
        case 0:
            store.restore_string(record.key, std::get<std::string>(record.value), record.expires_at);
            return;
        case 1: {
            ByteList list;
            uint64_t content = 0;
            for (std::string& s : std::get<std::vector<std::string>>(record.value)) {
                content += element_cost(s.size());
                list.push_back(std::move(s));
            }
            store.restore_collection(record.key, Collection{std::move(list)}, content, record.expires_at);
            return;
        }
        case 2: {
            // A repeated field keeps the later value, but every pair of the record is counted.
            ByteHash hash;
            auto& pairs = std::get<std::vector<HashPair>>(record.value);
            hash.reserve(pairs.size());
            uint64_t content = 0;
            for (HashPair& p : pairs) {
                content += pair_cost(p.field.size(), p.value.size());
                hash.set(p.field, std::move(p.value));
            }
            store.restore_collection(record.key, Collection{std::move(hash)}, content, record.expires_at);
            return;
        }
        case 3: {
            // A repeated member is stored once, but counted each time.
            ByteSet set;
            auto& members = std::get<std::vector<std::string>>(record.value);
            set.reserve(members.size());
            uint64_t content = 0;
            for (std::string& s : members) {
                content += element_cost(s.size());
                set.insert(std::move(s));
            }
            store.restore_collection(record.key, Collection{std::move(set)}, content, record.expires_at);
            return;
        }
        default:
            invariant_failed("snapshot record of unknown kind");
    }
}

IoResult<SnapshotInfo> load_snapshot(Store& store, std::string_view dir) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += kSnapshotFileName;
    return read_snapshot_file(path, [&store](SnapshotRecord&& rec) { restore_value(store, std::move(rec)); });
}

#undef TOLVEX_TRY

}  // namespace tolvex
