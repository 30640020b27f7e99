// Where the bytes of one WAL payload go as its encoder hands them over, and how a large record is
// written from where its data lies.
//
// An encoder (wal.hpp) hands a payload over field by field, in payload order: short fields (the type
// byte, expires_at, the varint lengths and counts) and data (keys, hash fields, values, elements).
// A sink over a string (the public constructor) appends every byte to it.
//
// The append's sink (WalRecordSink) frames one record in the WAL's buffer, the frame's 8 bytes
// reserved in front. While the record (frame included) has at most `limit` bytes it is framed whole
// there, and written with one write(2). A larger record is never copied into a buffer of its size:
//
//   batch     up to kMaxIovecs byte ranges in record order: runs of the buffer, which holds short
//             fields and data below kWalInPlaceData bytes (never more than `limit` bytes in all),
//             and data of at least kWalInPlaceData bytes in place, where the caller keeps it
//   one pass  the record turns large with the batch still open: after the encoder, the CRC is taken
//             over the batch's payload bytes, the frame filled in, and the batch written with one
//             writev(2) (more only after a short write): the common case of a few large parts
//   two passes the batch filled up first (more ranges, or more short bytes, than it holds): the
//             first pass takes the CRC batch by batch and the payload's length; the second runs the
//             encoder again, the filled-in frame first in the buffer, and writes each batch as it
//             fills, so the record goes out in as few writev(2) calls as its ranges need
//
// The file receives exactly the bytes a record framed whole would have: the same frame, payload and
// CRC (continued from range to range). The buffer keeps its capacity, at most about twice `limit`,
// for the next record; nothing else is allocated but the batch's ranges (kMaxIovecs entries, 16 KiB,
// freed with the sink). The bytes handed over must stay unchanged until the append returns (the
// caller holds the shard lock over them), and an encoder called twice must hand over the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/uio.h>

#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "core/persist/format.hpp"

namespace tolvex {

inline constexpr size_t kWalFrameHeader = 8;

// Data of at least this many bytes in a large record is written from where it lies: below it, copying
// it into the buffer costs less than a range of its own (each range is a share of a writev call).
inline constexpr size_t kWalInPlaceData = 1024;

class WalSink {
public:
    // Appends every byte to out, unbounded: for payloads built outside an append.
    explicit WalSink(std::string& out) : buf_(&out) {}
    WalSink(const WalSink&) = delete;
    WalSink& operator=(const WalSink&) = delete;

    void byte(uint8_t b) { put_short(&b, 1); }
    void u64_le(uint64_t v) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        put_short(b, 8);
    }
    void varint(uint64_t v) {
        uint8_t b[persist::kMaxVarintLen];
        put_short(b, persist::encode_varint_to(b, v));
    }
    void data(std::string_view d) {
        if (d.size() < in_place_ && d.size() <= limit_ - buf_->size()) [[likely]] {
            buf_->append(d);
            return;
        }
        put_data_slow(d);
    }
    // A bytes field: its length as a varint, then its bytes.
    void bytes_field(std::string_view d) {
        varint(d.size());
        data(d);
    }

protected:
    enum class Mode : uint8_t {
        Plain,     // into the caller's string, unbounded
        Small,     // first pass, the record still small: framed whole in the buffer
        Collect,   // first pass, the record large: the batch still open
        Checksum,  // first pass after the batch filled up: each full batch goes into the CRC
        Write,     // second pass: each full batch is written
        Failed,    // second pass after a failed write: the rest is dropped
    };

    WalSink(std::string& buf, size_t limit) : buf_(&buf), limit_(limit), mode_(Mode::Small) {}

    void put_short(const void* p, size_t n) {
        if (n <= limit_ - buf_->size()) [[likely]] {
            buf_->append(static_cast<const char*>(p), n);
            return;
        }
        put_short_slow(p, n);
    }
    void put_short_slow(const void* p, size_t n);
    void put_data_slow(std::string_view d);
    // Turns the record large: from here on the buffer holds at most limit_ bytes and never moves.
    void become_large();
    // Ends the run of buffer bytes that the last range left off at, as a range of its own.
    void close_run();
    // Hands the batch on as the mode says, and starts an empty one.
    void pass_batch();
    // The CRC of the batch's bytes (after the first skip_), continued from crc_.
    void checksum_batch();

    std::string* buf_;
    size_t limit_ = SIZE_MAX;     // the buffer never holds more bytes than this
    size_t in_place_ = SIZE_MAX;  // data of this many bytes or more goes in place
    Mode mode_ = Mode::Plain;
    std::unique_ptr<iovec[]> iov_;  // the batch's ranges, kMaxIovecs of them; allocated when large
    size_t ranges_ = 0;             // ranges in the batch
    size_t run_ = 0;                // offset in the buffer where bytes not yet in a range begin
    size_t skip_ = 0;               // bytes at the front of the batch outside the payload (the frame)
    uint32_t crc_ = persist::kCrcInit;
    uint64_t passed_ = 0;  // payload bytes of the batches already handed on
    int fd_ = -1;          // Write: the segment
    IoError error_;        // Failed: why
};

// The append's sink over the WAL's framing buffer (see the top of this file). Requires the WAL mutex.
class WalRecordSink : public WalSink {
public:
    // Empties buf and reserves the frame in it. buf is the WAL's buffer, kept between appends.
    WalRecordSink(std::string& buf, size_t limit);

    // After the encoder's first pass: the payload's length.
    uint64_t finish_first_pass();
    // Whether the record turned large: told so, the caller's blocking hook has been told too.
    bool large() const { return mode_ != Mode::Small; }
    // Writes the framed record to fd, after finish_first_pass: a small record with one write_all, a
    // large one with writev_all calls, the encoder run a second time when the record needs more
    // than one batch. On failure, part of the record may have reached the file.
    IoResult<void> write(int fd, FunctionRef<void(WalSink&)> encode);

private:
    uint64_t payload_ = 0;
};

}  // namespace tolvex
