// The write-ahead log: record frame, payload encoders and decoders, and the append.
//
// A segment "wal-{n}.log" holds records back to back, no header, no trailer. One record:
//
//   offset 0   4 bytes   payload length L (u32 LE), 1 <= L <= 2^32 - 1
//   offset 4   4 bytes   CRC-32 of the payload (u32 LE)
//   offset 8   L bytes   payload: type byte, then the fields of that type
//
// Payloads after the type byte (varint = LEB128; bytes = varint length + bytes; list = varint count +
// that many bytes fields; rest = every remaining byte):
//   1 Set       expires_at (u64 LE), key (bytes), value (rest)
//   2 Del       key (bytes)
//   3 ExpireAt  expires_at (u64 LE), key (bytes)
//   4 HSet      key (bytes), field (bytes), value (rest)
//   5 HDel      key (bytes), fields (list)
//   6 LPush / 7 RPush   key (bytes), values (list)
//   8 LPop / 9 RPop     key (bytes)
//   10 SAdd / 11 SRem   key (bytes), members (list)
//   12 Flush    nothing
//
// Writers call `wal_append` with the shard lock (flush: every shard lock) held exclusively, after or
// before their change as each operation documents. Lock order: shard locks -> WAL mutex -> status
// mutex; the append never holds the WAL and status mutexes together.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "core/persist/wal_sink.hpp"
#include "core/store.hpp"

namespace tolvex {

enum class WalRecordType : uint8_t {
    Set = 1,
    Del = 2,
    ExpireAt = 3,
    HSet = 4,
    HDel = 5,
    LPush = 6,
    RPush = 7,
    LPop = 8,
    RPop = 9,
    SAdd = 10,
    SRem = 11,
    Flush = 12,
};

// The framing buffer (WalState::buf) holds a record whole, frame included, while it has at most this
// many bytes, the store's measure of a large string: such a record is written with one write(2) and
// costs no allocation once the buffer has grown. A larger record is written with writev(2) from where
// its data lies, only its short fields and small data staged in the buffer (wal_sink.hpp), so that
// no record allocates a buffer of its own size, nor copies its value. Either way the buffer keeps its
// capacity for the next append, and that stays below twice this figure (the buffer grows by doubling).
inline constexpr size_t kWalKeptRecord = kLargeString;

// Payload encoders: each hands one payload (type byte first) over to the sink, field by field. The
// string forms append the payload to buf.
void encode_set_record(WalSink& out, std::string_view key, uint64_t expires_at, std::string_view value);
void encode_key_record(WalSink& out, WalRecordType type, std::string_view key);
void encode_expireat_record(WalSink& out, std::string_view key, uint64_t expires_at);
void encode_hset_record(WalSink& out, std::string_view key, std::string_view field, std::string_view value);
void encode_add_elements_record(WalSink& out, WalRecordType type, std::string_view key,
                                std::span<const std::string> items);
void encode_remove_elements_record(WalSink& out, WalRecordType type, std::string_view key,
                                   std::span<const std::string_view> items);
void encode_flush_record(WalSink& out);

inline void encode_set_record(std::string& buf, std::string_view key, uint64_t expires_at, std::string_view value) {
    WalSink out(buf);
    encode_set_record(out, key, expires_at, value);
}
inline void encode_key_record(std::string& buf, WalRecordType type, std::string_view key) {
    WalSink out(buf);
    encode_key_record(out, type, key);
}
inline void encode_expireat_record(std::string& buf, std::string_view key, uint64_t expires_at) {
    WalSink out(buf);
    encode_expireat_record(out, key, expires_at);
}
inline void encode_hset_record(std::string& buf, std::string_view key, std::string_view field,
                               std::string_view value) {
    WalSink out(buf);
    encode_hset_record(out, key, field, value);
}
inline void encode_add_elements_record(std::string& buf, WalRecordType type, std::string_view key,
                                       std::span<const std::string> items) {
    WalSink out(buf);
    encode_add_elements_record(out, type, key, items);
}
inline void encode_remove_elements_record(std::string& buf, WalRecordType type, std::string_view key,
                                          std::span<const std::string_view> items) {
    WalSink out(buf);
    encode_remove_elements_record(out, type, key, items);
}
inline void encode_flush_record(std::string& buf) {
    WalSink out(buf);
    encode_flush_record(out);
}

// Decoding, over a payload whose CRC was correct.
struct WalCursor {
    const unsigned char* p;
    const unsigned char* end;
    size_t remaining() const { return static_cast<size_t>(end - p); }
};
IoError wal_truncated_error();
IoError wal_unknown_operation_error();
IoResult<uint64_t> decode_varint(WalCursor& c);
IoResult<std::string_view> decode_bytes(WalCursor& c);
IoResult<std::vector<std::string>> decode_bytes_list(WalCursor& c);

// A decoded record, its views pointing into the payload.
struct WalRecord {
    WalRecordType type{};
    uint64_t expires_at = 0;
    std::string_view key;
    std::string_view field;         // HSet
    std::string_view value;         // Set, HSet
    std::vector<std::string> items;  // HDel, LPush, RPush, SAdd, SRem
};
IoResult<WalRecord> decode_wal_record(std::string_view payload);

// What recovery needs to know of a record before it is applied: its type and key (empty for Flush).
struct WalRecordHead {
    WalRecordType type{};
    std::string_view key;
};
// Checks a payload as decode_wal_record does, with the same result for every payload (the same error,
// or success), without building the record: nothing is copied or allocated.
IoResult<WalRecordHead> check_wal_record(std::string_view payload);

// Lowers the payload limit (2^32 - 1 by default) so tests can exercise the refusal without 4 GiB.
void set_wal_payload_limit_for_testing(uint64_t limit);

// Appends one record whose payload `encode` hands over. A large record may take two calls of encode,
// which must hand over the same bytes both times; they must stay unchanged until the append returns.
// Failures land in last_error; never returned.
void wal_append_to(Persistence& p, FunctionRef<void(WalSink&)> encode);

template <class Encode>
inline void wal_append(const Store& store, Encode&& encode) {
    if (Persistence* p = store.persistence()) wal_append_to(*p, FunctionRef<void(WalSink&)>(encode));
}

}  // namespace tolvex
