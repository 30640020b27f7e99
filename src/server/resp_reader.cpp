// The connection reader and the RESP2 request parser.
//
// One request procedure (`parse_request`) runs over two inputs: the connection reader, which
// receives more bytes as needed and builds the arguments, and a cursor over bytes in memory, whose
// end stands for the end of the stream and which only checks the grammar (peek_request). Keeping a
// single procedure is what makes peek_request agree with read_request on every byte sequence.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/os.hpp"
#include "server/resp.hpp"

namespace tolvex::server {

void drop_large_buffer(std::string& s) {
    // The block holds the capacity and the terminating NUL.
    os::discard_pages(s.data(), s.capacity() + 1);
    std::string().swap(s);
}

std::string_view protocol_error_text(ProtocolError e) {
    switch (e) {
        case ProtocolError::TooBigLine: return "too big line in request";
        case ProtocolError::InvalidMultibulkLength: return "invalid multibulk length";
        case ProtocolError::ExpectedBulkHeader: return "expected '$' bulk string header";
        case ProtocolError::InvalidBulkLength: return "invalid bulk length";
        case ProtocolError::BulkNotTerminated: return "bulk string not terminated by CRLF";
        case ProtocolError::UnbalancedQuotes: return "unbalanced quotes in request";
    }
    invariant_failed("unknown protocol error");
}

// ---------------------------------------------------------------------------------------------
// Connection reader

ConnReader::ConnReader(ByteSource& source) : source_(source), buf_(new char[kReaderCapacity]) {}

IoResult<size_t> ConnReader::receive_retrying(char* data, size_t len) {
    for (;;) {
        auto n = source_.receive_some(data, len);
        if (!n) {
            if (n.error().os_errno == EINTR) continue;
            return n;
        }
        if (*n > len) invariant_failed("receive reported more bytes than asked for");
        return n;
    }
}

IoResult<size_t> ConnReader::receive_once() {
    if (has_unread()) invariant_failed("receive_once called with unread bytes buffered");
    pos_ = fill_ = 0;
    auto n = source_.receive_some(buf_.get(), kReaderCapacity);
    if (!n) return n;
    if (*n > kReaderCapacity) invariant_failed("receive reported more bytes than asked for");
    fill_ = *n;
    return n;
}

IoResult<bool> ConnReader::refill() {
    pos_ = fill_ = 0;
    auto n = receive_retrying(buf_.get(), kReaderCapacity);
    if (!n) return std::unexpected(std::move(n.error()));
    fill_ = *n;
    return *n > 0;
}

IoResult<bool> ConnReader::ensure_byte() {
    if (has_unread()) return true;
    return refill();
}

IoResult<RequestLine> ConnReader::read_line() {
    // A line that once spanned refills may have grown the scratch to 64 KiB; do not keep that
    // for the connection's whole life. (The previous line's bytes may live there: they are no
    // longer valid once this is called.)
    if (line_.capacity() > 2 * kReaderCapacity) std::string().swap(line_);
    // Fast path: the whole line is buffered. The buffer is far shorter than the line limit.
    static_assert(kReaderCapacity < kMaxLineBytes);
    const char* start = buf_.get() + pos_;
    if (const void* lf = std::memchr(start, '\n', fill_ - pos_)) {
        size_t n = static_cast<size_t>(static_cast<const char*>(lf) - start);
        pos_ += n + 1;
        if (n > 0 && start[n - 1] == '\r') --n;
        return RequestLine{LineStatus::Line, {start, n}};
    }
    return read_line_slow();
}

IoResult<RequestLine> ConnReader::read_line_slow() {
    line_.clear();
    bool spanning = false;
    for (;;) {
        if (pos_ == fill_) {
            auto got = refill();
            if (!got) return std::unexpected(std::move(got.error()));
            if (!*got) return RequestLine{LineStatus::End, {}};
        }
        const char* start = buf_.get() + pos_;
        size_t scan = std::min(fill_ - pos_, kMaxLineBytes - line_.size());
        if (const void* lf = std::memchr(start, '\n', scan)) {
            size_t n = static_cast<size_t>(static_cast<const char*>(lf) - start);
            pos_ += n + 1;
            std::string_view line{start, n};
            if (spanning) {
                line_.append(start, n);
                line = line_;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            return RequestLine{LineStatus::Line, line};
        }
        line_.append(start, scan);
        pos_ += scan;
        spanning = true;
        if (line_.size() == kMaxLineBytes) return RequestLine{LineStatus::TooBig, {}};
    }
}

IoResult<bool> ConnReader::read_payload(size_t len, std::string& out) {
    if (len <= fill_ - pos_) {
        out.append(buf_.get() + pos_, len);
        pos_ += len;
        return true;
    }
    return read_payload_slow(len, out);
}

namespace {

// Gives `s` room for at least `room` bytes, about doubling as reserve does, and frees the outgrown
// buffer as drop_buffer does: a payload that grows through a row of large buffers would otherwise
// leave them in this thread's heap.
void grow_payload(std::string& s, size_t room) {
    if (s.capacity() < os::kLargeBlockBytes) {
        s.reserve(room);
        return;
    }
    std::string bigger;
    bigger.reserve(std::max(room, 2 * s.capacity()));
    bigger.append(s);
    drop_large_buffer(s);
    s.swap(bigger);
}

}  // namespace

IoResult<bool> ConnReader::read_payload_slow(size_t len, std::string& out) {
    out.reserve(out.size() + std::min(len, kMaxReservedPayload));
    size_t remaining = len;
    while (remaining > 0) {
        if (has_unread()) {
            size_t n = std::min(remaining, fill_ - pos_);
            if (out.capacity() - out.size() < n) grow_payload(out, out.size() + n);
            out.append(buf_.get() + pos_, n);
            pos_ += n;
            remaining -= n;
            continue;
        }
        if (remaining < kReaderCapacity) {
            auto got = refill();
            if (!got) return std::unexpected(std::move(got.error()));
            if (!*got) return false;
            continue;
        }
        // Large remainder and an empty buffer: receive straight into the payload. Room grows with
        // what has arrived (about doubling), never with what was announced.
        if (out.capacity() - out.size() < kReaderCapacity) {
            grow_payload(out, out.size() + std::min(remaining, std::max(out.size(), kReaderCapacity)));
        }
        size_t ask = std::min(remaining, out.capacity() - out.size());
        size_t old = out.size();
        IoResult<size_t> got = 0;
        out.resize_and_overwrite(old + ask, [&](char* p, size_t) {
            got = receive_retrying(p + old, ask);
            return old + (got ? *got : 0);
        });
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) return false;
        remaining -= *got;
    }
    return true;
}

IoResult<bool> ConnReader::read_exact(char* out, size_t len) {
    if (len <= fill_ - pos_) {
        std::memcpy(out, buf_.get() + pos_, len);
        pos_ += len;
        return true;
    }
    return read_exact_slow(out, len);
}

IoResult<bool> ConnReader::read_exact_slow(char* out, size_t len) {
    while (len > 0) {
        if (!has_unread()) {
            auto got = refill();
            if (!got) return std::unexpected(std::move(got.error()));
            if (!*got) return false;
        }
        size_t n = std::min(len, fill_ - pos_);
        std::memcpy(out, buf_.get() + pos_, n);
        pos_ += n;
        out += n;
        len -= n;
    }
    return true;
}

IoResult<RequestLine> read_request_line(ConnReader& reader) { return reader.read_line(); }

RequestLine probe_request_line(ByteCursor& cursor) {
    const char* start = cursor.bytes.data() + cursor.pos;
    size_t scan = std::min(cursor.bytes.size() - cursor.pos, kMaxLineBytes);
    if (const void* lf = std::memchr(start, '\n', scan)) {
        size_t n = static_cast<size_t>(static_cast<const char*>(lf) - start);
        cursor.pos += n + 1;
        std::string_view line{start, n};
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return RequestLine{LineStatus::Line, line};
    }
    cursor.pos += scan;
    return RequestLine{scan == kMaxLineBytes ? LineStatus::TooBig : LineStatus::End, {}};
}

// ---------------------------------------------------------------------------------------------
// Numbers and inline words

std::optional<int64_t> parse_i64_bytes(std::string_view s) {
    // Only a sign and ASCII digits are accepted, so any byte that could make the text invalid
    // UTF-8 is refused by the digit test already.
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == s.size()) return std::nullopt;
    if (s.size() - i <= 18) {
        // At most 18 digits cannot overflow: the common case skips the per-digit bound.
        int64_t v = 0;
        for (; i < s.size(); ++i) {
            unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
            if (d > 9) return std::nullopt;
            v = v * 10 + static_cast<int64_t>(d);
        }
        return negative ? -v : v;
    }
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
        if (d > 9) return std::nullopt;
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Calls on_word(bytes) for each word of `line`; `word` is scratch for quoted words. Returns false
// when a quote is left open.
template <class OnWord>
bool split_words(std::string_view line, std::string& word, OnWord&& on_word) {
    const size_t n = line.size();
    size_t i = 0;
    for (;;) {
        while (i < n && is_separator(line[i])) ++i;
        if (i == n) return true;
        const char open = line[i];
        if (open != '"' && open != '\'') {
            size_t start = i;
            while (i < n && !is_separator(line[i])) ++i;
            on_word(line.substr(start, i - start));
            continue;
        }
        ++i;
        word.clear();
        for (;;) {
            if (i == n) return false;
            char c = line[i];
            if (c == open) {
                ++i;
                break;
            }
            if (c == '\\' && i + 1 < n) {
                char next = line[i + 1];
                if (open == '"') {
                    word.push_back(next == 't' ? '\t' : next == 'r' ? '\r' : next == 'n' ? '\n' : next);
                    i += 2;
                    continue;
                }
                if (next == '\'') {
                    word.push_back('\'');
                    i += 2;
                    continue;
                }
            }
            word.push_back(c);
            ++i;
        }
        on_word(std::string_view(word));
    }
}

}  // namespace

std::optional<Args> split_inline_command(std::string_view line) {
    Args words;
    std::string scratch;
    if (!split_words(line, scratch, [&](std::string_view w) { words.emplace_back(w); })) return std::nullopt;
    return words;
}

// ---------------------------------------------------------------------------------------------
// The request procedure

namespace {

// Over the connection reader: receives as needed and builds the arguments. A failed receive
// counts as the end of the stream.
class StreamInput {
public:
    static constexpr bool kBuild = true;
    explicit StreamInput(ConnReader& r) : r_(r) {}

    bool first(char& c) {
        auto ok = r_.ensure_byte();
        if (!ok || !*ok) return false;
        c = r_.unread().front();
        return true;
    }
    RequestLine line() {
        auto l = r_.read_line();
        return l ? *l : RequestLine{LineStatus::End, {}};
    }
    bool payload(size_t len, std::string& out) {
        auto ok = r_.read_payload(len, out);
        return ok && *ok;
    }
    bool exact(char* out, size_t len) {
        auto ok = r_.read_exact(out, len);
        return ok && *ok;
    }

private:
    ConnReader& r_;
};

// Over bytes in memory: checks the grammar without building arguments.
class MemoryInput {
public:
    static constexpr bool kBuild = false;
    explicit MemoryInput(ByteCursor& c) : c_(c) {}

    bool first(char& c) {
        if (c_.pos == c_.bytes.size()) return false;
        c = c_.bytes[c_.pos];
        return true;
    }
    RequestLine line() { return probe_request_line(c_); }
    bool payload(size_t len, std::string&) { return skip(len); }
    bool exact(char* out, size_t len) {
        if (c_.bytes.size() - c_.pos < len) return false;
        std::memcpy(out, c_.bytes.data() + c_.pos, len);
        c_.pos += len;
        return true;
    }

private:
    bool skip(size_t len) {
        if (c_.bytes.size() - c_.pos < len) return false;
        c_.pos += len;
        return true;
    }
    ByteCursor& c_;
};

struct Outcome {
    ParsedRequest::Kind kind;
    ProtocolError reason = ProtocolError::TooBigLine;
};

constexpr Outcome kArgs{ParsedRequest::Kind::Args};
constexpr Outcome kClosed{ParsedRequest::Kind::Closed};
constexpr Outcome protocol(ProtocolError e) { return Outcome{ParsedRequest::Kind::Protocol, e}; }

template <class In>
Outcome parse_request(In& in, Args& args) {
    char first;
    if (!in.first(first)) return kClosed;
    RequestLine line = in.line();
    if (line.status == LineStatus::End) return kClosed;
    if (line.status == LineStatus::TooBig) return protocol(ProtocolError::TooBigLine);

    if (first != '*') {
        std::string scratch;
        bool balanced;
        if constexpr (In::kBuild) {
            balanced = split_words(line.bytes, scratch, [&](std::string_view w) { args.emplace_back(w); });
        } else {
            balanced = split_words(line.bytes, scratch, [](std::string_view) {});
        }
        return balanced ? kArgs : protocol(ProtocolError::UnbalancedQuotes);
    }

    auto count = parse_i64_bytes(line.bytes.substr(std::min<size_t>(1, line.bytes.size())));
    if (!count || *count > kMaxMultibulkCount) return protocol(ProtocolError::InvalidMultibulkLength);
    if (*count <= 0) return kArgs;
    if constexpr (In::kBuild) args.reserve(std::min(static_cast<size_t>(*count), kMaxReservedArgs));

    for (int64_t i = 0; i < *count; ++i) {
        RequestLine header = in.line();
        if (header.status == LineStatus::End) return kClosed;
        if (header.status == LineStatus::TooBig) return protocol(ProtocolError::TooBigLine);
        if (header.bytes.empty() || header.bytes.front() != '$') return protocol(ProtocolError::ExpectedBulkHeader);
        auto len = parse_i64_bytes(header.bytes.substr(1));
        // Read as unsigned, every negative length is above the limit too.
        if (!len || static_cast<uint64_t>(*len) > kMaxBulkLength) return protocol(ProtocolError::InvalidBulkLength);

        // The payload is read into its final slot; should the request fail, all of args is
        // dropped anyway.
        std::string unused;
        std::string& payload = In::kBuild ? args.emplace_back() : unused;
        if (!in.payload(static_cast<size_t>(*len), payload)) return kClosed;
        char end[2];
        if (!in.exact(end, 2)) return kClosed;
        if (end[0] != '\r' || end[1] != '\n') return protocol(ProtocolError::BulkNotTerminated);
    }
    return kArgs;
}

// Fast path for the common shape of a multibulk request lying wholly in memory: "*" count and
// "$" length lines of 1 to 9 plain digits ended by CR LF, every payload followed by CR LF.
// Returns the position just past the request, or null for anything else (other spellings of
// the numbers, bare LF, errors, a request running past `end`); the general procedure then starts
// over from the same bytes, so whatever this accepts it must read exactly as that procedure does.
[[gnu::always_inline]] inline const char* number_crlf(const char* p, const char* end, uint32_t& v) {
    const char* start = p;
    v = 0;
    while (p < end && static_cast<unsigned char>(*p - '0') <= 9) {
        if (p - start == 9) return nullptr;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    if (p == start || end - p < 2 || p[0] != '\r' || p[1] != '\n') return nullptr;
    return p + 2;
}

template <bool kBuild>
const char* fast_multibulk(const char* p, const char* end, Args& args) {
    uint32_t count;
    p = number_crlf(p + 1, end, count);
    if (p == nullptr || count == 0 || count > kMaxMultibulkCount) return nullptr;
    if constexpr (kBuild) args.reserve(std::min(size_t{count}, kMaxReservedArgs));
    for (uint32_t i = 0; i < count; ++i) {
        if (p == end || *p != '$') return nullptr;
        uint32_t len;
        p = number_crlf(p + 1, end, len);
        if (p == nullptr || len > kMaxBulkLength || static_cast<size_t>(end - p) < size_t{len} + 2) return nullptr;
        if (p[len] != '\r' || p[len + 1] != '\n') return nullptr;
        if constexpr (kBuild) args.emplace_back(p, len);
        p += size_t{len} + 2;
    }
    return p;
}

}  // namespace

void read_request(ConnReader& reader, ParsedRequest& out) {
    // Keep the argument list's room from the previous request, unless an unusually long request
    // made it larger than what a declared count may reserve.
    drop_args(out.args);
    if (out.args.capacity() > kMaxReservedArgs) Args().swap(out.args);
    std::string_view buffered = reader.unread();
    if (!buffered.empty() && buffered.front() == '*') {
        const char* begin = buffered.data();
        if (const char* done = fast_multibulk<true>(begin, begin + buffered.size(), out.args)) {
            reader.consume(static_cast<size_t>(done - begin));
            out.kind = ParsedRequest::Kind::Args;
            return;
        }
        out.args.clear();
    }
    StreamInput in(reader);
    Outcome o = parse_request(in, out.args);
    out.kind = o.kind;
    out.reason = o.reason;
    if (o.kind != ParsedRequest::Kind::Args) {
        drop_args(out.args);
        Args().swap(out.args);
    }
}

ParsedRequest read_request(ConnReader& reader) {
    ParsedRequest out;
    read_request(reader, out);
    return out;
}

PeekResult peek_request(std::string_view unread) {
    if (unread.empty()) return PeekResult::Incomplete;
    if (unread.front() == '*') {
        Args none;
        if (fast_multibulk<false>(unread.data(), unread.data() + unread.size(), none)) return PeekResult::Complete;
    }
    ByteCursor cursor{unread};
    MemoryInput in(cursor);
    Args unused;
    switch (parse_request(in, unused).kind) {
        case ParsedRequest::Kind::Args: return PeekResult::Complete;
        case ParsedRequest::Kind::Protocol: return PeekResult::Malformed;
        case ParsedRequest::Kind::Closed: return PeekResult::Incomplete;
    }
    return PeekResult::Incomplete;
}

}  // namespace tolvex::server
