// RESP2 wire format: the request parser over a connection reader, and the reply encoder into a
// connection writer.
//
// Requests, one per call, chosen by the first byte:
//
//   multibulk  "*" count LF-line, then count times:  "$" length LF-line, payload[length], CR LF
//   inline     one LF-line, split into words (blanks separate, "..." and '...' quote)
//
// An LF-line ends at the first LF; one CR directly before it is dropped too. A line holds at most
// kMaxLineBytes bytes including its terminator. Payloads are taken by length alone, so they may hold
// any bytes, but must be followed by exactly CR LF.
//
// Replies:  +text CR LF | -text CR LF | :int CR LF | $len CR LF bytes CR LF | $-1 CR LF | *n CR LF items
//
// Neither the reader nor the writer is thread-safe: each belongs to one connection thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/os.hpp"

namespace tolvex::server {

inline constexpr size_t kReaderCapacity = 8192;
inline constexpr size_t kWriterCapacity = 8192;
// 65536 bytes of line plus CR LF; a line ended by a bare LF may thus hold 65537 bytes.
inline constexpr size_t kMaxLineBytes = 65538;
inline constexpr int64_t kMaxMultibulkCount = 1048576;
inline constexpr uint64_t kMaxBulkLength = 536870912;
// What a declared count or length may reserve before its data arrives.
inline constexpr size_t kMaxReservedArgs = 1024;
inline constexpr size_t kMaxReservedPayload = 65536;

// ---------------------------------------------------------------------------------------------
// Transport

// Where the connection reader's bytes come from. One call is one receive: 0 bytes means the end of
// the stream; an interruption by a signal is an error whose os_errno is EINTR.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual IoResult<size_t> receive_some(char* data, size_t len) = 0;
};

// Where the connection writer's bytes go. One call is one send and may take fewer bytes than
// offered; an interruption by a signal is an error whose os_errno is EINTR.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual IoResult<size_t> send_some(const char* data, size_t len) = 0;
};

// ---------------------------------------------------------------------------------------------
// Request parser

using Args = std::vector<std::string>;

// Frees a string's buffer, leaving it empty. A large one (room for os::kLargeBlockBytes or more) first
// gives its pages back to the system: freed on a connection thread, a block that the C allocator did
// not map on its own stays resident in that thread's heap, which its trim does not reach, so every
// thread that once held a large payload or reply would keep about that much after it is gone.
// A connection frees its large buffers this way: a payload's outgrown ones, a request's arguments
// (between requests and when the connection ends) and its replies' bytes.
void drop_large_buffer(std::string& s);
inline void drop_buffer(std::string& s) {
    if (s.capacity() >= os::kLargeBlockBytes) drop_large_buffer(s);
}
// Empties `args`, each argument freed as drop_buffer does.
inline void drop_args(Args& args) {
    for (std::string& a : args) drop_buffer(a);
    args.clear();
}

enum class ProtocolError : uint8_t {
    TooBigLine,
    InvalidMultibulkLength,
    ExpectedBulkHeader,
    InvalidBulkLength,
    BulkNotTerminated,
    UnbalancedQuotes,
};

// The reason sent after "ERR Protocol error: ".
std::string_view protocol_error_text(ProtocolError e);

struct ParsedRequest {
    enum class Kind : uint8_t { Args, Closed, Protocol };
    Kind kind = Kind::Closed;
    Args args;                                 // Kind::Args only; may be empty
    ProtocolError reason = ProtocolError::TooBigLine;  // Kind::Protocol only

    ParsedRequest() = default;
    ParsedRequest(const ParsedRequest&) = default;
    ParsedRequest(ParsedRequest&&) = default;
    ParsedRequest& operator=(const ParsedRequest&) = default;
    ParsedRequest& operator=(ParsedRequest&&) = default;
    // Its large arguments give their pages back (drop_args), as they do between requests.
    ~ParsedRequest() { drop_args(args); }
};

enum class PeekResult : uint8_t { Complete, Malformed, Incomplete };

enum class LineStatus : uint8_t { Line, End, TooBig };

// A line without its terminator. `bytes` points into the reader (or the cursor's memory) and stays
// valid until the next call on that reader.
struct RequestLine {
    LineStatus status = LineStatus::End;
    std::string_view bytes;
};

// The 8192-byte read buffer of one connection over a ByteSource, which must outlive it.
// Bytes [pos, fill) are unread; a refill happens only once they are all consumed and receives
// into the buffer from its start.
class ConnReader {
public:
    explicit ConnReader(ByteSource& source);
    ConnReader(const ConnReader&) = delete;
    ConnReader& operator=(const ConnReader&) = delete;

    std::string_view unread() const { return {buf_.get() + pos_, fill_ - pos_}; }
    bool has_unread() const { return pos_ < fill_; }
    // Marks `n` unread bytes, which the caller has parsed in place, as consumed.
    void consume(size_t n) {
        if (n > fill_ - pos_) invariant_failed("consume past the buffered bytes");
        pos_ += n;
    }

    // The connection loop's wait for a request: one receive into the (empty) buffer, not repeated
    // when interrupted. Returns the number of bytes received; 0 is the end of the stream.
    IoResult<size_t> receive_once();

    // The parser's primitives. Receives made by them are repeated when interrupted.
    // Makes sure one unread byte is buffered; false at the end of the stream.
    IoResult<bool> ensure_byte();
    IoResult<RequestLine> read_line();
    // Appends exactly `len` payload bytes to `out` (false: the stream ended first). At most
    // kMaxReservedPayload bytes are reserved before data arrives, then room grows with what has
    // arrived (about doubling; each outgrown buffer is freed as drop_buffer does); large remainders
    // are received straight into `out` when the buffer is empty.
    IoResult<bool> read_payload(size_t len, std::string& out);
    // Copies exactly `len` bytes to `out` (false: the stream ended first).
    IoResult<bool> read_exact(char* out, size_t len);

private:
    // The general cases: data that spans refills, and the payload reservation rules.
    IoResult<RequestLine> read_line_slow();
    IoResult<bool> read_payload_slow(size_t len, std::string& out);
    IoResult<bool> read_exact_slow(char* out, size_t len);
    // Receives into the empty buffer, repeating interrupted receives; false at the end.
    IoResult<bool> refill();
    // One receive into `data`, repeated while interrupted.
    IoResult<size_t> receive_retrying(char* data, size_t len);

    ByteSource& source_;
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0;
    size_t fill_ = 0;
    // Assembles a line that spans refills.
    std::string line_;
};

// A position in bytes held in memory; its end plays the part of the end of the stream.
struct ByteCursor {
    std::string_view bytes;
    size_t pos = 0;
};

// Reads one request. The loop calls it with at least one unread byte buffered; it never sends.
ParsedRequest read_request(ConnReader& reader);
// The same into `out`, whose argument list's room is reused: a connection that keeps one
// ParsedRequest across requests saves one allocation per request.
void read_request(ConnReader& reader, ParsedRequest& out);
IoResult<RequestLine> read_request_line(ConnReader& reader);
RequestLine probe_request_line(ByteCursor& cursor);
// The words of an inline line; none when a quote is left open.
std::optional<Args> split_inline_command(std::string_view line);
std::optional<int64_t> parse_i64_bytes(std::string_view bytes);
// Whether `unread` (the reader's unread bytes) begins with a whole request. Consumes nothing.
PeekResult peek_request(std::string_view unread);

// ---------------------------------------------------------------------------------------------
// Replies

// A reply value; it owns its payload, array elements included. The variant index is the tag.
struct Reply {
    struct Simple {
        std::string text;
    };
    struct Error {
        std::string text;
    };
    struct Integer {
        int64_t value;
    };
    struct Bulk {
        std::string bytes;
    };
    struct Null {};
    struct Array {
        std::vector<Reply> items;
    };
    using Value = std::variant<Simple, Error, Integer, Bulk, Null, Array>;

    Value value;

    static Reply simple(std::string text) { return Reply{Simple{std::move(text)}}; }
    static Reply error(std::string text) { return Reply{Error{std::move(text)}}; }
    static Reply integer(int64_t v) { return Reply{Integer{v}}; }
    static Reply bulk(std::string bytes) { return Reply{Bulk{std::move(bytes)}}; }
    static Reply null() { return Reply{Null{}}; }
    static Reply array(std::vector<Reply> items) { return Reply{Array{std::move(items)}}; }
};

// The 8192-byte send buffer of one connection over a ByteSink, which must outlive it.
//
// A piece shorter than the free room is copied in. Otherwise a piece longer than the free room
// first flushes the buffer; then a piece shorter than the capacity is copied in and a piece of the
// capacity or more is sent straight from the caller's memory. Bytes reach the sink in write order.
class ConnWriter {
public:
    explicit ConnWriter(ByteSink& sink);
    // Makes one more attempt to flush; its failure is ignored.
    ~ConnWriter();
    ConnWriter(const ConnWriter&) = delete;
    ConnWriter& operator=(const ConnWriter&) = delete;

    IoResult<void> write(std::string_view piece);
    // Sends every buffered byte. Whatever reached the sink leaves the buffer, even on failure.
    IoResult<void> flush();
    size_t buffered() const { return len_; }

private:
    IoResult<void> send_all(const char* data, size_t len, size_t& sent);

    ByteSink& sink_;
    std::unique_ptr<char[]> buf_;
    size_t len_ = 0;
};

// Appends the encoding of `reply`; stops at the first failed send and returns its error.
IoResult<void> write_reply(ConnWriter& writer, const Reply& reply);
// `text` with every CR and LF replaced by a space; the length does not change.
std::string single_line_text(std::string_view text);

}  // namespace tolvex::server
