// The connection writer and the RESP2 reply encoder.
#include <cerrno>
#include <charconv>
#include <cstring>

#include "server/resp.hpp"

namespace tolvex::server {

ConnWriter::ConnWriter(ByteSink& sink) : sink_(sink), buf_(new char[kWriterCapacity]) {}

// Sends whatever is still buffered; an I/O error from the flush is dropped, and only an
// InvariantViolation thrown inside send_all is caught.
ConnWriter::~ConnWriter() {
    try {
        (void)flush();
    } catch (const InvariantViolation&) {
        // Already printed; a destructor must not throw.
    }
}

// Repeats partial sends until all len bytes are out, retrying EINTR; sent reports progress even on
// failure, so that flush can keep only the unsent tail.
IoResult<void> ConnWriter::send_all(const char* data, size_t len, size_t& sent) {
    sent = 0;
    while (sent < len) {
        auto n = sink_.send_some(data + sent, len - sent);
        if (!n) {
            if (n.error().os_errno == EINTR) continue;
            return std::unexpected(std::move(n.error()));
        }
        // A sink that accepts zero bytes would make this loop spin forever, so zero is reported as
        // WriteZero.
        if (*n == 0) return std::unexpected(IoError::own(IoErrorKind::WriteZero, "failed to write whole buffer"));
        if (*n > len - sent) invariant_failed("send reported more bytes than offered");
        sent += *n;
    }
    return {};
}

IoResult<void> ConnWriter::flush() {
    size_t sent = 0;
    auto r = send_all(buf_.get(), len_, sent);
    // After a partial failure the unsent bytes move to the front: with len_ 100 and sent 60, the
    // 40 remaining bytes are kept for the next flush.
    if (sent > 0) {
        std::memmove(buf_.get(), buf_.get() + sent, len_ - sent);
        len_ -= sent;
    }
    return r;
}

IoResult<void> ConnWriter::write(std::string_view piece) {
    // Flushing first keeps the bytes in order; if the flush fails, the piece is neither buffered
    // nor sent.
    if (piece.size() > kWriterCapacity - len_) {
        if (auto f = flush(); !f) return f;
    }
    // A piece equal to the free room still fits, unless it is a whole buffer's worth: then it goes
    // out directly, like every larger piece.
    if (piece.size() < kWriterCapacity) {
        std::memcpy(buf_.get() + len_, piece.data(), piece.size());
        len_ += piece.size();
        return {};
    }
    // Reached only with a piece of kWriterCapacity or more, when the buffer has just been emptied,
    // so the piece follows everything written before it.
    size_t sent = 0;
    return send_all(piece.data(), piece.size(), sent);
}

// CR and LF become spaces, so that simple-string and error text cannot end its line early and
// start another reply.
std::string single_line_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

namespace {

constexpr std::string_view kCrlf = "\r\n";

// Marker, decimal digits and CR LF, handed over as three pieces.
IoResult<void> write_header(ConnWriter& w, std::string_view marker, int64_t value) {
    char digits[20];
    // Twenty chars hold any int64, the longest being the 20-character minimum, so ec is never an
    // error.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    static_assert(sizeof digits >= 20, "the smallest int64 takes 20 characters");
    (void)ec;
    if (auto r = w.write(marker); !r) return r;
    if (auto r = w.write(std::string_view(digits, static_cast<size_t>(end - digits))); !r) return r;
    return w.write(kCrlf);
}

IoResult<void> write_line(ConnWriter& w, std::string_view marker, std::string_view text) {
    if (auto r = w.write(marker); !r) return r;
    if (auto r = w.write(single_line_text(text)); !r) return r;
    return w.write(kCrlf);
}

struct Encoder {
    ConnWriter& w;

    IoResult<void> operator()(const Reply::Simple& s) const { return write_line(w, "+", s.text); }
    IoResult<void> operator()(const Reply::Error& e) const { return write_line(w, "-", e.text); }
    IoResult<void> operator()(const Reply::Integer& i) const { return write_header(w, ":", i.value); }
    IoResult<void> operator()(const Reply::Bulk& b) const {
        // The length counts raw bytes, which are sent unchanged and may hold CR LF: "ab" becomes
        // "$2\r\nab\r\n".
        if (auto r = write_header(w, "$", static_cast<int64_t>(b.bytes.size())); !r) return r;
        if (auto r = w.write(b.bytes); !r) return r;
        return w.write(kCrlf);
    }
    IoResult<void> operator()(const Reply::Null&) const { return w.write("$-1\r\n"); }
    IoResult<void> operator()(const Reply::Array& a) const {
        if (auto r = write_header(w, "*", static_cast<int64_t>(a.items.size())); !r) return r;
        for (const Reply& item : a.items) {
            // Nested items are encoded recursively; the first failure stops the array, and
            // whatever was already written stays behind in the writer.
            if (auto r = write_reply(w, item); !r) return r;
        }
        return {};
    }
};

}  // namespace

IoResult<void> write_reply(ConnWriter& writer, const Reply& reply) { return std::visit(Encoder{writer}, reply.value); }

}  // namespace tolvex::server
