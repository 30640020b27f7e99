// The snapshot file "snapshot.zvs": every live key of one store at one instant.
//
// Layout (integers little-endian, no padding anywhere):
//
//   offset      size  field
//   0           8     magic "ZVSNAP01"
//   8           4     version, u32 = 1
//   12          8     wal_seq, u64: first WAL segment "wal-{n}.log" the snapshot does not cover
//   20          ..    records, back to back
//   size - 13   1     end marker 0xFF
//   size - 12   8     record count, u64
//   size - 4    4     CRC-32 of bytes [0, size - 4)
//
// One record: type byte (1 string, 2 list, 3 hash, 4 set), key (varint length + bytes), expires_at
// (u64; 0 = none), then the payload: string: varint length + bytes; list and set: varint count, then
// that many (varint length + bytes), a list from front to back; hash: varint count, then that many
// pairs of field and value, each varint length + bytes.
//
// The writer emits shortest varints; the reader accepts up to ten bytes (the tenth contributes only
// bit 63). A snapshot of an empty store is the 33-byte header plus trailer.
//
// Reading is two passes: the whole-file checksum first (1 MiB reads), so that a damaged file restores
// nothing, then the parse through a buffered reader that stops at size - 4. A length declared in the
// file that exceeds what is left before that limit fails as a short read before anything is allocated
// for it; counts are never used to reserve room, so memory grows only with data actually read. For
// Store::open the parse checks each record and hands it, where it lies in the read buffer, to the
// loader (loader.hpp), which applies it possibly on another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "core/persist/format.hpp"
#include "core/value.hpp"

namespace tolvex {

class Store;
class Loader;
class ReadAhead;
struct ReadChunk;

inline constexpr std::string_view kSnapshotMagic = "ZVSNAP01";
inline constexpr uint32_t kSnapshotVersion = 1;
inline constexpr uint8_t kSnapshotEndMarker = 0xff;
inline constexpr size_t kSnapshotHeaderSize = 8 + 4 + 8;
inline constexpr size_t kSnapshotTrailerSize = 1 + 8 + 4;
inline constexpr size_t kSnapshotMinSize = kSnapshotHeaderSize + kSnapshotTrailerSize;
static_assert(kSnapshotMagic.size() == 8);
static_assert(kSnapshotMinSize == 33);

inline constexpr std::string_view kSnapshotFileName = "snapshot.zvs";

enum class SnapshotRecordType : uint8_t { String = 1, List = 2, Hash = 3, Set = 4 };

// invalid-data "snapshot: {reason}". Reasons: "file truncated", "checksum mismatch", "bad magic",
// "unsupported version", "unknown record type", "varint overflow", "record count mismatch".
IoError snapshot_format_error(std::string_view reason);
// unexpected-end-of-file "failed to fill whole buffer": data ended inside a field.
IoError snapshot_short_read_error();

// Writes one snapshot through a 64 KiB buffer, computing the CRC-32 on the way so that the file is
// written in one pass and never read back. The CRC of buffered bytes is folded in when the buffer goes
// out to the file; a write of 64 KiB or more bypasses the buffer (after it is emptied). The checksum
// itself goes out in the buffer's last write, with the bytes before it.
//
// Usage: write_header, then write_entry for every entry (shard by shard, each under that shard's
// lock; `now` read once from the store's clock after the header), then finish. The descriptor is
// borrowed and must stay open while the writer lives. Dropping a writer before finish writes out
// what it has buffered, ignoring errors (the partial file is garbage either way).
class SnapshotWriter {
public:
    static constexpr size_t kBufferSize = 64 * 1024;
    // The file's pages are handed to writeback every this many bytes, so that the fsync after the
    // last record waits only for the tail instead of the whole file.
    static constexpr uint64_t kWritebackBytes = 8 << 20;
    static constexpr size_t kChecksumBytes = 4;
    static_assert(kChecksumBytes == kSnapshotTrailerSize - 1 - 8);

    explicit SnapshotWriter(int fd);
    ~SnapshotWriter();
    SnapshotWriter(const SnapshotWriter&) = delete;
    SnapshotWriter& operator=(const SnapshotWriter&) = delete;

    // The primitive writes: each hands its bytes to the buffer (and so to the CRC).
    IoResult<void> write_u8(uint8_t v) { return put(&v, 1); }
    IoResult<void> write_u32_le(uint32_t v);
    IoResult<void> write_u64_le(uint64_t v);
    IoResult<void> write_varint(uint64_t v);
    IoResult<void> write_raw(std::string_view bytes) { return put(bytes.data(), bytes.size()); }
    // A byte string: varint length, then the bytes.
    IoResult<void> write_bytes(std::string_view bytes);

    IoResult<void> write_header(uint64_t wal_seq);
    // One record for e, unless e has expired at now (1 <= expires_at <= now): then nothing is written
    // and the result is false. Requires the entry's shard lock (shared is enough) for the duration.
    IoResult<bool> write_entry(const Entry& e, uint64_t now);
    // write_entry for every entry of one shard table in the table's slot order; returns the number of
    // records written. Requires the shard's lock (shared is enough) for the duration.
    IoResult<uint64_t> write_table(const OpenTable<Entry>& table, uint64_t now);
    // End marker, record count, checksum; then the buffer goes out. The writer is done afterwards.
    IoResult<void> finish();

    // Writes out the buffered bytes.
    IoResult<void> flush();

    uint64_t records() const { return records_; }
    // Counts records whose bytes were encoded elsewhere and handed over with write_raw.
    void add_records(uint64_t n) { records_ += n; }

private:
    IoResult<void> put(const void* data, size_t len) {
        if (len <= kBufferSize - used_) {
            if (len != 0) std::memcpy(buf_.get() + used_, data, len);
            used_ += len;
            return {};
        }
        return put_slow(data, len);
    }
    IoResult<void> put_slow(const void* data, size_t len);

    // Writes out the buffered bytes, which the caller has folded into the CRC.
    IoResult<void> send_buffer();
    // Hands what went to the file since the last call to writeback, once that is kWritebackBytes.
    void pace_writeback();

    int fd_;
    std::unique_ptr<unsigned char[]> buf_;
    size_t used_ = 0;
    uint32_t crc_;  // un-inverted running state over every byte already sent to the file
    uint64_t written_ = 0;         // bytes sent to the file
    uint64_t writeback_from_ = 0;  // where the next writeback starts
    uint64_t records_ = 0;
    bool finished_ = false;
};

// Writes a whole snapshot of store to fd: takes every shard's lock shared in ascending order, then
// writes the shards in that order, releasing each right after its last record. Returns the number of
// records written.
IoResult<uint64_t> write_store_snapshot(Store& store, int fd, uint64_t wal_seq);

// One decoded record. kind is the type byte minus one: 0 string, 1 list, 2 hash, 3 set; value holds
// the string (kind 0), the elements in file order (kinds 1 and 3) or the pairs in file order (kind 2).
struct SnapshotRecord {
    uint64_t kind = 0;
    uint64_t expires_at = 0;
    std::string key;
    std::variant<std::string, std::vector<std::string>, std::vector<HashPair>> value;
};

// The parse reader: a buffered reader over fd (1 MiB reads) that never reads past `limit` bytes from
// the current position; reading beyond it (or beyond the end of the file) is the short-read error.
//
// With a Loader it reads into the loader's chunks and can hold a record window: from begin_record on,
// every byte read stays in the buffer (a refill moves the window to a new chunk rather than
// overwriting it), so that the whole record can be handed over where it lies once it is complete.
class SnapshotReader {
public:
    static constexpr size_t kBufferSize = 1 << 20;

    SnapshotReader(int fd, uint64_t limit);
    // With a loader, and optionally a ReadAhead of the same file and limit that does the reading (and,
    // made with a checksum, the checksumming).
    SnapshotReader(int fd, uint64_t limit, Loader& loader, ReadAhead* source = nullptr);
    ~SnapshotReader();
    SnapshotReader(const SnapshotReader&) = delete;
    SnapshotReader& operator=(const SnapshotReader&) = delete;

    IoResult<uint8_t> read_u8() {
        if (pos_ == end_) {
            if (auto f = fill(1); !f) return std::unexpected(f.error());
        }
        return *pos_++;
    }
    IoResult<uint32_t> read_u32_le();
    IoResult<uint64_t> read_u64_le();
    // Up to ten bytes; a tenth byte with its high bit set fails with "varint overflow" after one more
    // byte has been read (the short-read error when that byte is missing).
    IoResult<uint64_t> read_varint();
    // Varint length, then exactly that many bytes. A length beyond the remaining limit fails as a
    // short read without allocating.
    IoResult<void> read_bytes(std::string& out);
    IoResult<std::string> read_bytes() {
        std::string s;
        if (auto r = read_bytes(s); !r) return std::unexpected(r.error());
        return s;
    }
    // Varint count, then that many byte strings; grows one element at a time.
    IoResult<std::vector<std::string>> read_bytes_list();
    IoResult<void> read_exact(void* out, size_t len);

    // Bytes left before the limit (buffered ones included).
    uint64_t remaining() const { return static_cast<uint64_t>(end_ - pos_) + limit_left_; }

    // ---- the record window (with a Loader only)
    void begin_record() { record_ = pos_; }
    // read_bytes without copying: the bytes stay in the window; returns their offset in it.
    IoResult<uint64_t> skip_bytes(uint64_t* len);
    // The record so far, valid until the next refill or begin_record; and the chunk holding it.
    std::string_view record_bytes() const {
        return {reinterpret_cast<const char*>(record_), static_cast<size_t>(pos_ - record_)};
    }
    ReadChunk* chunk() const { return chunk_; }
    void end_record() { record_ = nullptr; }

    // ---- one pass (Store::open): every byte read from the file also goes into a running CRC-32, and
    // a read that fails or ends before the limit is kept as the checksum pass would report it (its
    // own error, or "file truncated"); the parse meanwhile sees it as it always does.
    void checksum_as_read() { checksumming_ = true; }
    // Reads (checksumming) whatever is left before the limit, after the parse stopped.
    IoResult<void> read_rest();
    uint32_t checksum() const;
    const std::optional<IoError>& read_failure() const { return read_failure_; }

private:
    // Folds the bytes just read into the CRC; keeps a failed or short read.
    void checksum_read(const unsigned char* p, size_t n) {
        if (checksumming_ && source_ == nullptr) crc_ = persist::crc32_update(crc_, p, n);
    }
    IoResult<size_t> read_file(void* dst, size_t len);
    void note_read_failure(const IoError& e) {
        if (checksumming_ && !read_failure_) read_failure_ = e;
    }
    void note_early_end();

    // Refills the empty buffer with at least `at_least` more bytes of room (a record window is kept);
    // the short-read error at the limit or at end of file.
    IoResult<void> fill(uint64_t at_least);

    int fd_;
    uint64_t limit_left_;  // bytes not yet pulled from the file
    std::unique_ptr<unsigned char[]> buf_;  // without a loader
    Loader* loader_ = nullptr;
    ReadAhead* source_ = nullptr;
    ReadChunk* chunk_ = nullptr;  // with a loader: the buffer, one reference held
    unsigned char* base_ = nullptr;
    size_t cap_ = 0;
    const unsigned char* pos_;
    const unsigned char* end_;
    const unsigned char* record_ = nullptr;
    bool checksumming_ = false;
    uint32_t crc_ = persist::kCrcInit;
    std::optional<IoError> read_failure_;
};

// A checked record decoded from its bytes (type byte first). A string record yields views into the
// bytes (true); a collection record is decoded into rec (key, expiry and the elements, copied) (false).
// The bytes must be a whole record the reader has checked.
struct CheckedString {
    std::string_view key;
    uint64_t expires_at = 0;
    std::string_view value;
};
bool decode_checked_snapshot_record(std::string_view bytes, SnapshotRecord& rec, CheckedString* str);

struct SnapshotInfo {
    uint64_t wal_seq = 0;  // 0 without a snapshot
    uint64_t size = 0;     // the file's size from its metadata; 0 without a snapshot
};

// The reading procedure on the snapshot file at path: checksum pass, then parse pass handing each
// record to sink as soon as it is decoded. A file that is not found is no snapshot; any other failure
// to read its attributes fails the read with that error, and so does anything there but a regular
// file (a FIFO, through a link or not, is refused without waiting for a writer; os.hpp).
IoResult<SnapshotInfo> read_snapshot_file(std::string_view path, FunctionRef<void(SnapshotRecord&&)> sink);

// Inserts one record into a store being loaded (restore inserts: no admission, no WAL record).
void restore_value(Store& store, SnapshotRecord&& record);
// The collection a list, hash or set record restores, with its content bytes; moves the elements out
// of record (its key and expiry stay).
Collection restored_collection(SnapshotRecord& record, uint64_t* content_bytes);

// Reads dir/"snapshot.zvs" into store. Records restored before a failure stay in the store.
IoResult<SnapshotInfo> load_snapshot(Store& store, std::string_view dir);
// The same reading procedure, handing the records to a loader (loader.hpp) instead.
IoResult<SnapshotInfo> load_snapshot(Loader& loader, std::string_view dir);
// The same for "snapshot.zvs" in the directory open at dir_fd.
IoResult<SnapshotInfo> load_snapshot_at(Loader& loader, int dir_fd);

}  // namespace tolvex
