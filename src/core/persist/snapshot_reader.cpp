#include <algorithm>
#include <fcntl.h>
#include <utility>

#include "core/os.hpp"
#include "core/persist/format.hpp"
#include "core/persist/loader.hpp"
#include "core/persist/read_ahead.hpp"
#include "core/persist/segments.hpp"
#include "core/persist/snapshot.hpp"
#include "core/store.hpp"

namespace tolvex {

namespace {
constexpr size_t kChecksumChunk = 1 << 20;

// Whether the snapshot file is there at all. Only "not found" means no snapshot: any other failure to
// read its attributes (an I/O error, a refused permission) fails the load, because an open that went
// on without the snapshot would serve an empty store, and its next save would replace the real
// snapshot with that. A symbolic link counts as there, even one that leads nowhere: the open that
// follows refuses it, so the load fails and names it.
IoResult<bool> snapshot_present(int dir_fd, std::string_view path) {
    auto size = os::file_size_at(dir_fd, path);
    if (size) return true;
    if (size.error().kind == IoErrorKind::NotFound) return false;
    return std::unexpected(size.error());
}
}  // namespace

#define TOLVEX_TRY(expr)                                               \
    do {                                                               \
        if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
    } while (0)

// ---- SnapshotReader

SnapshotReader::SnapshotReader(int fd, uint64_t limit)
    : fd_(fd), limit_left_(limit), buf_(std::make_unique_for_overwrite<unsigned char[]>(kBufferSize)),
      base_(buf_.get()), cap_(kBufferSize), pos_(buf_.get()), end_(buf_.get()) {}

SnapshotReader::SnapshotReader(int fd, uint64_t limit, Loader& loader, ReadAhead* source)
    : fd_(fd), limit_left_(limit), loader_(&loader), source_(source), chunk_(loader.acquire_chunk(Loader::kChunkBytes)),
      base_(reinterpret_cast<unsigned char*>(chunk_->data.get())), cap_(chunk_->cap), pos_(base_), end_(base_) {}

IoResult<size_t> SnapshotReader::read_file(void* dst, size_t len) {
    if (source_ != nullptr) return source_->read(dst, len);
    return os::read_some(fd_, dst, len);
}

uint32_t SnapshotReader::checksum() const { return source_ != nullptr ? source_->checksum_state() : crc_; }

SnapshotReader::~SnapshotReader() {
    if (chunk_ != nullptr) loader_->release_chunk(chunk_);
}

IoResult<void> SnapshotReader::fill(uint64_t at_least) {
    if (limit_left_ == 0) return std::unexpected(snapshot_short_read_error());
    // Bytes of an open record window stay; everything before them has been consumed.
    const size_t keep = record_ != nullptr ? static_cast<size_t>(end_ - record_) : 0;
    const uint64_t more = std::min<uint64_t>(std::max<uint64_t>(at_least, 1), limit_left_);
    if (loader_ != nullptr && (chunk_->refs.load(std::memory_order_acquire) != 1 || keep + more > cap_)) {
        // Records handed over from this chunk are still read where they lie: the window moves to a
        // chunk of its own instead of overwriting them.
        const uint64_t need = std::max<uint64_t>(keep + more, keep == 0 ? 0 : 2 * keep);
        ReadChunk* next = loader_->acquire_chunk(static_cast<size_t>(need));
        if (keep != 0) std::memcpy(next->data.get(), record_, keep);
        loader_->release_chunk(chunk_);
        chunk_ = next;
        base_ = reinterpret_cast<unsigned char*>(next->data.get());
        cap_ = next->cap;
    } else if (keep != 0) {
        std::memmove(base_, record_, keep);
    }
    if (record_ != nullptr) record_ = base_;
    unsigned char* fill_at = base_ + keep;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(cap_ - keep, limit_left_));
    auto n = read_file(fill_at, want);
    if (!n) {
        note_read_failure(n.error());
        return std::unexpected(n.error());
    }
    if (*n == 0) {
        note_early_end();
        return std::unexpected(snapshot_short_read_error());
    }
    checksum_read(fill_at, *n);
    limit_left_ -= *n;
    pos_ = fill_at;
    end_ = fill_at + *n;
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
        if (len >= kBufferSize && record_ == nullptr && source_ == nullptr) {
            // Large fields bypass the buffer.
            if (len > limit_left_) return std::unexpected(snapshot_short_read_error());
            auto n = os::read_full(fd_, dst, len);
            if (!n) {
                note_read_failure(n.error());
                return std::unexpected(n.error());
            }
            checksum_read(dst, *n);
            limit_left_ -= *n;
            if (*n < len) {
                note_early_end();
                return std::unexpected(snapshot_short_read_error());
            }
            return {};
        }
        TOLVEX_TRY(fill(len));
    }
}

void SnapshotReader::note_early_end() {
    // The file ended before the size it had when it was opened: the checksum pass's "file truncated".
    if (checksumming_ && !read_failure_) read_failure_ = snapshot_format_error("file truncated");
}

IoResult<void> SnapshotReader::read_rest() {
    record_ = nullptr;
    while (limit_left_ > 0) {
        pos_ = end_;
        TOLVEX_TRY(fill(1));
    }
    pos_ = end_;
    return {};
}

IoResult<uint64_t> SnapshotReader::skip_bytes(uint64_t* len) {
    auto n = read_varint();
    if (!n) return std::unexpected(n.error());
    // As read_bytes: a declared length beyond the limit fails before anything is read for it.
    if (*n > remaining()) return std::unexpected(snapshot_short_read_error());
    *len = *n;
    uint64_t left = *n;
    while (left > static_cast<uint64_t>(end_ - pos_)) {
        left -= static_cast<uint64_t>(end_ - pos_);
        pos_ = end_;
        TOLVEX_TRY(fill(left));
    }
    pos_ += left;
    return static_cast<uint64_t>(pos_ - record_) - *n;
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

// Hands every record, decoded whole, to a sink.
struct SinkHandler {
    FunctionRef<void(SnapshotRecord&&)> sink;
    SnapshotRecord rec;

    IoResult<uint64_t> parse(int fd, uint64_t limit);
    void begin(SnapshotReader&) {}
    IoResult<void> record(SnapshotReader& r, uint8_t type) {
        TOLVEX_TRY(read_record(r, type, rec));
        sink(std::move(rec));
        return {};
    }
};

// Checks each record in the reader's window, reading exactly what read_record reads (so every error
// is the same) without copying anything, and hands the whole record to the loader where it lies.
struct LoaderHandler {
    Loader& loader;

    IoResult<uint64_t> parse(int fd, uint64_t limit);
    void begin(SnapshotReader& r) { r.begin_record(); }
    IoResult<void> record(SnapshotReader& r, uint8_t type) {
        uint64_t key_len = 0;
        auto key_at = r.skip_bytes(&key_len);
        if (!key_at) return std::unexpected(key_at.error());
        TOLVEX_TRY(r.read_u64_le());
        if (type < 1 || type > 4) return std::unexpected(snapshot_format_error("unknown record type"));
        uint64_t len = 0;
        switch (static_cast<SnapshotRecordType>(type)) {
            case SnapshotRecordType::String:
                TOLVEX_TRY(r.skip_bytes(&len));
                break;
            case SnapshotRecordType::List:
            case SnapshotRecordType::Set: {
                auto n = r.read_varint();
                if (!n) return std::unexpected(n.error());
                for (uint64_t i = 0; i < *n; ++i) TOLVEX_TRY(r.skip_bytes(&len));
                break;
            }
            case SnapshotRecordType::Hash: {
                auto n = r.read_varint();
                if (!n) return std::unexpected(n.error());
                for (uint64_t i = 0; i < *n; ++i) {
                    TOLVEX_TRY(r.skip_bytes(&len));
                    TOLVEX_TRY(r.skip_bytes(&len));
                }
                break;
            }
        }
        const std::string_view bytes = r.record_bytes();
        const uint64_t hash = Store::key_hash(bytes.substr(static_cast<size_t>(*key_at), static_cast<size_t>(key_len)));
        loader.add(r.chunk(), LoadKind::SnapshotRecord, hash, bytes);
        r.end_record();
        return {};
    }
};

// Pass 2: header, records, end marker and count, through a reader limited to size - 4.
template <class Handler>
IoResult<uint64_t> parse(SnapshotReader& r, Handler& handler) {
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
    for (;;) {
        handler.begin(r);
        auto type = r.read_u8();
        if (!type) return std::unexpected(type.error());
        if (*type == kSnapshotEndMarker) {
            auto count = r.read_u64_le();
            if (!count) return std::unexpected(count.error());
            if (*count != counter) return std::unexpected(snapshot_format_error("record count mismatch"));
            // Bytes between the count and the checksum are covered by the checksum and never read.
            return *wal_seq;
        }
        TOLVEX_TRY(handler.record(r, *type));
        ++counter;
    }
}

IoResult<uint64_t> SinkHandler::parse(int fd, uint64_t limit) {
    SnapshotReader r(fd, limit);
    return tolvex::parse(r, *this);
}

IoResult<uint64_t> LoaderHandler::parse(int fd, uint64_t limit) {
    SnapshotReader r(fd, limit, loader);
    return tolvex::parse(r, *this);
}

// The file at path, relative to the directory open at dir_fd (AT_FDCWD: the working directory).
template <class Handler>
IoResult<SnapshotInfo> read_snapshot(int dir_fd, std::string_view path, Handler& handler) {
    auto present = snapshot_present(dir_fd, path);
    if (!present) return std::unexpected(present.error());
    if (!*present) return SnapshotInfo{};
    auto meta_size = os::file_size_at(dir_fd, path);
    if (!meta_size) return std::unexpected(meta_size.error());

    auto check_fd = os::open_stored_file_at(dir_fd, path);
    if (!check_fd) return std::unexpected(check_fd.error());
    auto size = os::file_size(check_fd->get());
    if (!size) return std::unexpected(size.error());
    if (*size < kSnapshotMinSize) return std::unexpected(snapshot_format_error("file truncated"));
    TOLVEX_TRY(check_checksum(check_fd->get(), *size));

    auto parse_fd = os::open_stored_file_at(dir_fd, path);
    if (!parse_fd) return std::unexpected(parse_fd.error());
    auto wal_seq = handler.parse(parse_fd->get(), *size - 4);
    if (!wal_seq) return std::unexpected(wal_seq.error());
    return SnapshotInfo{*wal_seq, *meta_size};
}

}  // namespace

IoResult<SnapshotInfo> read_snapshot_file(std::string_view path, FunctionRef<void(SnapshotRecord&&)> sink) {
    SinkHandler handler{sink, {}};
    return read_snapshot(AT_FDCWD, path, handler);
}

namespace {
// Reading a record the reader has already checked: running out of bytes here is a broken invariant.
struct CheckedCursor {
    const unsigned char* p;
    const unsigned char* end;

    uint64_t varint() {
        uint64_t v;
        size_t used;
        if (persist::decode_varint_bytes(p, end, &v, &used) != persist::VarintStatus::Ok)
            invariant_failed("a checked snapshot record does not decode");
        p += used;
        return v;
    }
    std::string_view bytes() {
        const uint64_t n = varint();
        if (n > static_cast<uint64_t>(end - p)) invariant_failed("a checked snapshot record does not decode");
        std::string_view v(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        p += n;
        return v;
    }
    uint64_t u64() {
        if (end - p < 8) invariant_failed("a checked snapshot record does not decode");
        const uint64_t v = persist::load_u64_le(p);
        p += 8;
        return v;
    }
};
}  // namespace

bool decode_checked_snapshot_record(std::string_view bytes, SnapshotRecord& rec, CheckedString* str) {
    CheckedCursor c{reinterpret_cast<const unsigned char*>(bytes.data()),
                    reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
    if (c.p == c.end) invariant_failed("a checked snapshot record does not decode");
    const uint8_t type = *c.p++;
    const std::string_view key = c.bytes();
    const uint64_t expires_at = c.u64();
    if (type == static_cast<uint8_t>(SnapshotRecordType::String)) {
        str->key = key;
        str->expires_at = expires_at;
        str->value = c.bytes();
        return true;
    }
    rec.kind = type - 1u;
    rec.key.assign(key);
    rec.expires_at = expires_at;
    const uint64_t n = c.varint();
    if (type == static_cast<uint8_t>(SnapshotRecordType::Hash)) {
        std::vector<HashPair> pairs;
        for (uint64_t i = 0; i < n; ++i) {
            HashPair p;
            p.field.assign(c.bytes());
            p.value.assign(c.bytes());
            pairs.push_back(std::move(p));
        }
        rec.value = std::move(pairs);
    } else {
        std::vector<std::string> items;
        for (uint64_t i = 0; i < n; ++i) items.emplace_back(c.bytes());
        rec.value = std::move(items);
    }
    return false;
}

Collection restored_collection(SnapshotRecord& record, uint64_t* content_bytes) {
    uint64_t content = 0;
    switch (record.kind) {
        case 1: {
            ByteList list;
            for (std::string& s : std::get<std::vector<std::string>>(record.value)) {
                content += element_cost(s.size());
                list.push_back(std::move(s));
            }
            *content_bytes = content;
            return Collection{std::move(list)};
        }
        case 2: {
            // A repeated field keeps the later value, but every pair of the record is counted.
            ByteHash hash;
            auto& pairs = std::get<std::vector<HashPair>>(record.value);
            hash.reserve(pairs.size());
            for (HashPair& p : pairs) {
                content += pair_cost(p.field.size(), p.value.size());
                hash.set(p.field, std::move(p.value));
            }
            *content_bytes = content;
            return Collection{std::move(hash)};
        }
        case 3: {
            // A repeated member is stored once, but counted each time.
            ByteSet set;
            auto& members = std::get<std::vector<std::string>>(record.value);
            set.reserve(members.size());
            for (std::string& s : members) {
                content += element_cost(s.size());
                set.insert(std::move(s));
            }
            *content_bytes = content;
            return Collection{std::move(set)};
        }
        default:
            invariant_failed("snapshot record of unknown kind");
    }
}

void restore_value(Store& store, SnapshotRecord&& record) {
    if (record.kind == 0) {
        store.restore_string(record.key, std::get<std::string>(record.value), record.expires_at);
        return;
    }
    uint64_t content = 0;
    Collection c = restored_collection(record, &content);
    store.restore_collection(record.key, std::move(c), content, record.expires_at);
}

IoResult<SnapshotInfo> load_snapshot(Store& store, std::string_view dir) {
    return read_snapshot_file(join_path(dir, kSnapshotFileName),
                              [&store](SnapshotRecord&& rec) { restore_value(store, std::move(rec)); });
}

namespace {
IoResult<SnapshotInfo> load_snapshot_file(Loader& loader, int dir_fd, std::string_view path) {
    LoaderHandler handler{loader};
    auto present = snapshot_present(dir_fd, path);
    if (!present) return std::unexpected(present.error());
    if (!*present) return SnapshotInfo{};
    auto meta_size = os::file_size_at(dir_fd, path);
    if (!meta_size) return std::unexpected(meta_size.error());
    auto fd = os::open_stored_file_at(dir_fd, path);
    if (!fd) return std::unexpected(fd.error());
    auto size = os::file_size(fd->get());
    if (!size) return std::unexpected(size.error());
    if (*size < kSnapshotMinSize) return std::unexpected(snapshot_format_error("file truncated"));
    // A key of 4 GiB or more (a violated invariant when restored) fits only in a file that large: such a
    // file is checked whole before any record is applied, as in read_snapshot_file.
    if (*size >= (uint64_t{1} << 32)) {
        auto r = read_snapshot(dir_fd, path, handler);
        if (!r) loader.barrier();
        return r;
    }

    // One pass: the records are applied as they are parsed and the checksum is judged at the end. The
    // open discards the store when the load fails, so a damaged file still restores nothing; what the
    // two passes would report is reported: the checksum pass's failures first (a read that fails or
    // ends early, a missing or wrong checksum), then the parse's, then anything applying a record threw.
    loader.defer_failures(true);
    std::optional<ReadAhead> ahead;
    if (loader.reads_ahead(*size)) ahead.emplace(fd->get(), *size - 4, true);
    uint32_t crc;
    IoResult<uint64_t> wal_seq = 0;
    {
        SnapshotReader r(fd->get(), *size - 4, loader, ahead ? &*ahead : nullptr);
        r.checksum_as_read();
        wal_seq = parse(r, handler);
        if (!r.read_failure()) (void)r.read_rest();
        if (r.read_failure()) return std::unexpected(*r.read_failure());
        crc = r.checksum();
    }
    // The helper has read up to the checksum; it is gone before the descriptor is read here.
    ahead.reset();
    unsigned char stored[4];
    auto n = os::read_full(fd->get(), stored, 4);
    if (!n) return std::unexpected(n.error());
    if (*n < 4) return std::unexpected(snapshot_short_read_error());
    if (persist::load_u32_le(stored) != persist::crc32_finish(crc))
        return std::unexpected(snapshot_format_error("checksum mismatch"));
    loader.defer_failures(false);
    if (!wal_seq) {
        loader.barrier();
        return std::unexpected(wal_seq.error());
    }
    return SnapshotInfo{*wal_seq, *meta_size};
}
}  // namespace

IoResult<SnapshotInfo> load_snapshot(Loader& loader, std::string_view dir) {
    return load_snapshot_file(loader, AT_FDCWD, join_path(dir, kSnapshotFileName));
}

IoResult<SnapshotInfo> load_snapshot_at(Loader& loader, int dir_fd) {
    return load_snapshot_file(loader, dir_fd, kSnapshotFileName);
}

#undef TOLVEX_TRY

}  // namespace tolvex
