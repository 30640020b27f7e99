/*
 * Writes a store snapshot to a file descriptor through a fixed-size buffer, keeping a running CRC
 * over every byte that goes out. Small writes fill the buffer; put_slow flushes it and then either
 * copies the data in or writes it straight through. After each send, writeback is started once
 * enough new bytes have built up. write_store_snapshot takes every shard's shared lock, writes the
 * header, passes the shards to write_snapshot_shards, then calls finish to append the end marker,
 * record count and CRC. The destructor flushes only if finish was never reached.
 */
#include <utility>

#include "core/os.hpp"
#include "core/persist/format.hpp"
#include "core/persist/snapshot.hpp"
#include "core/persist/snapshot_encoders.hpp"
#include "core/persist/snapshot_encoding.hpp"
#include "core/store.hpp"

namespace tolvex {

// Prefixes the reason with "snapshot: " and reports it as invalid data.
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

// Folds the buffered bytes into the CRC before sending them, so the checksum follows file order;
// an empty buffer is a no-op.
IoResult<void> SnapshotWriter::flush() {
    if (used_ == 0) return {};
    crc_ = persist::crc32_update(crc_, buf_.get(), used_);
    return send_buffer();
}

IoResult<void> SnapshotWriter::send_buffer() {
    // used_ is zeroed before the write, so the buffer counts as empty even when the write fails.
    const size_t n = std::exchange(used_, 0);
    if (auto w = os::write_all(fd_, buf_.get(), n); !w) return w;
    written_ += n;
    pace_writeback();
    return {};
}

// After the flush, data shorter than the buffer is copied into it. Longer data skips the buffer
// and is checksummed and written directly, which keeps CRC order because nothing is left buffered
// ahead of it.
IoResult<void> SnapshotWriter::put_slow(const void* data, size_t len) {
    if (auto f = flush(); !f) return f;
    if (len < kBufferSize) {
        std::memcpy(buf_.get(), data, len);
        used_ = len;
        return {};
    }
    crc_ = persist::crc32_update(crc_, data, len);
    if (auto w = os::write_all(fd_, data, len); !w) return w;
    written_ += len;
    pace_writeback();
    return {};
}

void SnapshotWriter::pace_writeback() {
    // Writeback is started only once kWritebackBytes have accumulated since the last start, and it
    // covers exactly that range.
    if (written_ - writeback_from_ < kWritebackBytes) return;
    os::start_writeback(fd_, writeback_from_, written_ - writeback_from_);
    writeback_from_ = written_;
}

IoResult<void> SnapshotWriter::write_u32_le(uint32_t v) {
    unsigned char b[4];
    // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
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
    // encode_varint_to returns the encoded length, which is at most kMaxVarintLen.
    return put(scratch, persist::encode_varint_to(scratch, v));
}

IoResult<void> SnapshotWriter::write_bytes(std::string_view bytes) {
    // A length prefix as a varint, followed by the raw bytes.
    if (auto r = write_varint(bytes.size()); !r) return r;
    return put(bytes.data(), bytes.size());
}

IoResult<void> SnapshotWriter::write_header(uint64_t wal_seq) {
    // Magic, then the version as u32, then the WAL sequence as u64, all little-endian.
    if (auto r = write_raw(kSnapshotMagic); !r) return r;
    if (auto r = write_u32_le(kSnapshotVersion); !r) return r;
    return write_u64_le(wal_seq);
}

#define TOLVEX_TRY(expr)                                  \
    do {                                                  \
        if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
    } while (0)

IoResult<bool> SnapshotWriter::write_entry(const Entry& e, uint64_t now) {
    auto wrote = encode_snapshot_entry(*this, e, now);
    // A record is counted only when the encoder reports true; false or an error leaves records_
    // unchanged.
    if (wrote && *wrote) ++records_;
    return wrote;
}

IoResult<uint64_t> SnapshotWriter::write_table(const OpenTable<Entry>& table, uint64_t now) {
    auto n = encode_snapshot_table(*this, table, now);
    if (n) records_ += *n;
    return n;
}

IoResult<void> SnapshotWriter::finish() {
    TOLVEX_TRY(write_u8(kSnapshotEndMarker));
    TOLVEX_TRY(write_u64_le(records_));
    // The checksum joins the buffer behind the bytes it covers, which are folded in without being
    // sent, so that the buffer goes out once more at most (a small snapshot is a single write). Only
    // when fewer than four bytes of room are left does the buffer go out first.
    if (kBufferSize - used_ < kChecksumBytes) TOLVEX_TRY(flush());
    crc_ = persist::crc32_update(crc_, buf_.get(), used_);
    persist::store_u32_le(reinterpret_cast<char*>(buf_.get() + used_), persist::crc32_finish(crc_));
    used_ += kChecksumBytes;
    // Set before sending, so the destructor never flushes again, even if this send fails.
    finished_ = true;
    return send_buffer();
}

IoResult<uint64_t> write_store_snapshot(Store& store, int fd, uint64_t wal_seq) {
    const uint64_t n = store.shard_count();
    // Each shard is released once, by write_snapshot_shards, or here when the header fails.
    for (uint64_t i = 0; i < n; ++i) store.shard(i).lock.lock_shared();
    SnapshotWriter w(fd);
    if (auto r = w.write_header(wal_seq); !r) {
        // The header failed before any shard was handed over, so every lock taken above is
        // released here.
        for (uint64_t i = 0; i < n; ++i) store.shard(i).lock.unlock_shared();
        return std::unexpected(r.error());
    }
    const uint64_t now = store.now();
    // The callback releases each shard's shared lock as write_snapshot_shards finishes with it.
    TOLVEX_TRY(write_snapshot_shards(store, w, now, snapshot_encoders_for(store),
                                     [&store](uint64_t s) { store.shard(s).lock.unlock_shared(); }));
    TOLVEX_TRY(w.finish());
    // The count covers single entries and table rows alike.
    return w.records();
}

#undef TOLVEX_TRY

}  // namespace tolvex
