#include <utility>

#include "core/os.hpp"
#include "core/persist/format.hpp"
#include "core/persist/snapshot.hpp"
#include "core/store.hpp"

namespace tolvex {

IoError snapshot_format_error(std::string_view reason) {
    std::string text = "snapshot: ";
    text += reason;
    return IoError::own(IoErrorKind::InvalidData, std::move(text));
}

IoError snapshot_short_read_error() { return IoError::own(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

SnapshotWriter::SnapshotWriter(int fd)
    : fd_(fd), buf_(std::make_unique_for_overwrite<unsigned char[]>(kBufferSize)), crc_(persist::kCrcInit) {}

SnapshotWriter::~SnapshotWriter() {
    if (!finished_) (void)flush();
}

IoResult<void> SnapshotWriter::flush() {
    if (used_ == 0) return {};
    const size_t n = std::exchange(used_, 0);
    crc_ = persist::crc32_update(crc_, buf_.get(), n);
    return os::write_all(fd_, buf_.get(), n);
}

IoResult<void> SnapshotWriter::put_slow(const void* data, size_t len) {
    if (auto f = flush(); !f) return f;
    if (len < kBufferSize) {
        std::memcpy(buf_.get(), data, len);
        used_ = len;
        return {};
    }
    crc_ = persist::crc32_update(crc_, data, len);
    return os::write_all(fd_, data, len);
}

IoResult<void> SnapshotWriter::write_u32_le(uint32_t v) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    return put(b, 4);
}

IoResult<void> SnapshotWriter::write_u64_le(uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    return put(b, 8);
}

IoResult<void> SnapshotWriter::write_varint(uint64_t v) {
    uint8_t scratch[persist::kMaxVarintLen];
    return put(scratch, persist::encode_varint_to(scratch, v));
}

IoResult<void> SnapshotWriter::write_bytes(std::string_view bytes) {
    if (auto r = write_varint(bytes.size()); !r) return r;
    return put(bytes.data(), bytes.size());
}

IoResult<void> SnapshotWriter::write_header(uint64_t wal_seq) {
    if (auto r = write_raw(kSnapshotMagic); !r) return r;
    if (auto r = write_u32_le(kSnapshotVersion); !r) return r;
    return write_u64_le(wal_seq);
}

#define TOLVEX_TRY(expr)                                  \
    do {                                                  \
        if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
    } while (0)

IoResult<bool> SnapshotWriter::write_entry(const Entry& e, uint64_t now) {
    if (e.expires_at != 0 && e.expires_at <= now) return false;
    if (e.is_string()) {
        TOLVEX_TRY(write_u8(static_cast<uint8_t>(SnapshotRecordType::String)));
        TOLVEX_TRY(write_bytes(e.key()));
        TOLVEX_TRY(write_u64_le(e.expires_at));
        TOLVEX_TRY(write_bytes(e.str_value()));
    } else {
        TOLVEX_TRY(write_collection(e));
    }
    ++records_;
    return true;
}

IoResult<uint64_t> SnapshotWriter::write_table(const OpenTable<Entry>& table, uint64_t now) {
    // Entries sit in the table in hash order while their buffers lie wherever they were allocated, so
    // a plain walk stalls on a cache miss per entry. Prefetching the buffer of the slot a few places
    // ahead overlaps those misses with the encoding of the current entry.
    constexpr uint64_t kAhead = 16;
    const uint64_t slots = table.bucket_count();
    const uint64_t before = records_;
    for (uint64_t i = 0; i < slots; ++i) {
        if (i + kAhead < slots && table.is_full(i + kAhead)) {
            const Entry& next = table.slot_at(i + kAhead);
            const char* p = next.is_string() ? next.key().data() : reinterpret_cast<const char*>(next.coll());
            __builtin_prefetch(p);
            __builtin_prefetch(p + 64);
        }
        if (table.is_full(i)) TOLVEX_TRY(write_entry(table.slot_at(i), now));
    }
    return records_ - before;
}

// A collection's type byte is its tag + 2; elements go in the order their container yields them.
IoResult<void> SnapshotWriter::write_collection(const Entry& e) {
    const Collection& c = e.coll()->collection;
    TOLVEX_TRY(write_u8(static_cast<uint8_t>(static_cast<uint64_t>(c.tag()) + 2)));
    TOLVEX_TRY(write_bytes(e.key()));
    TOLVEX_TRY(write_u64_le(e.expires_at));
    TOLVEX_TRY(write_varint(c.element_count()));
    if (const ByteList* list = c.list()) {
        for (uint64_t i = 0; i < list->size(); ++i) TOLVEX_TRY(write_bytes(list->at(i)));
    } else if (const ByteHash* hash = c.hash()) {
        const auto& t = hash->table();
        for (uint64_t i = 0; i < t.bucket_count(); ++i) {
            if (!t.is_full(i)) continue;
            const HashPair& p = t.slot_at(i);
            TOLVEX_TRY(write_bytes(p.field));
            TOLVEX_TRY(write_bytes(p.value));
        }
    } else if (const ByteSet* set = c.set()) {
        const auto& t = set->table();
        for (uint64_t i = 0; i < t.bucket_count(); ++i)
            if (t.is_full(i)) TOLVEX_TRY(write_bytes(t.slot_at(i)));
    }
    return {};
}

IoResult<void> SnapshotWriter::finish() {
    TOLVEX_TRY(write_u8(kSnapshotEndMarker));
    TOLVEX_TRY(write_u64_le(records_));
    // Everything before the checksum must be folded into the CRC first.
    TOLVEX_TRY(flush());
    TOLVEX_TRY(write_u32_le(persist::crc32_finish(crc_)));
    finished_ = true;
    return flush();
}

IoResult<uint64_t> write_store_snapshot(Store& store, int fd, uint64_t wal_seq) {
    const uint64_t n = store.shard_count();
    // Shards [next, n) are still held shared; released on every path.
    uint64_t next = 0;
    for (uint64_t i = 0; i < n; ++i) store.shard(i).lock.lock_shared();
    struct ReleaseRest {
        Store& store;
        const uint64_t& next;
        uint64_t n;
        ~ReleaseRest() {
            for (uint64_t i = next; i < n; ++i) store.shard(i).lock.unlock_shared();
        }
    } release{store, next, n};

    SnapshotWriter w(fd);
    TOLVEX_TRY(w.write_header(wal_seq));
    const uint64_t now = store.now();
    for (; next < n;) {
        TOLVEX_TRY(w.write_table(store.shard(next).table, now));
        store.shard(next).lock.unlock_shared();
        ++next;
    }
    TOLVEX_TRY(w.finish());
    return w.records();
}

#undef TOLVEX_TRY

}  // namespace tolvex
