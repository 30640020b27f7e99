// Fuzzes the request parser over arbitrary bytes, delivered in receives of varying size with
// injected interruptions, the way a connection thread drives it. Besides crashes and leaks it
// checks three properties on every input:
//   - peek_request predicts read_request: Complete means a request is read without any receive,
//     Malformed means a protocol error without any receive, Incomplete means a receive is needed;
//   - every request read survives a round trip through the reply encoder (as an array of bulks)
//     and the parser unchanged;
//   - parse_i64_bytes agrees with a plain reference on the same bytes.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "server/resp.hpp"

using namespace tolvex;
using namespace tolvex::server;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

class FuzzSource final : public ByteSource {
public:
    FuzzSource(std::string_view data, size_t chunk, unsigned eintr_every)
        : data_(data), chunk_(chunk), eintr_every_(eintr_every) {}

    IoResult<size_t> receive_some(char* out, size_t len) override {
        ++calls;
        if (eintr_every_ != 0 && calls % eintr_every_ == 0) return std::unexpected(IoError::from_errno(EINTR));
        size_t n = std::min({len, chunk_, data_.size() - pos_});
        std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

    uint64_t calls = 0;

private:
    std::string_view data_;
    size_t pos_ = 0;
    size_t chunk_;
    unsigned eintr_every_;
};

class StringSink final : public ByteSink {
public:
    IoResult<size_t> send_some(const char* data, size_t len) override {
        out.append(data, len);
        return len;
    }
    std::string out;
};

void check_round_trip(const Args& args) {
    StringSink sink;
    {
        ConnWriter w(sink);
        Reply::Array arr;
        for (const auto& a : args) arr.items.push_back(Reply::bulk(a));
        if (!write_reply(w, Reply{std::move(arr)}) || !w.flush()) fail("encoding into memory failed");
    }
    // An empty array encodes as "*0", which parses back as the empty request as well.
    FuzzSource src(sink.out, SIZE_MAX, 0);
    ConnReader reader(src);
    ParsedRequest again = read_request(reader);
    if (again.kind != ParsedRequest::Kind::Args || again.args != args) fail("round trip changed the request");
    if (reader.has_unread()) fail("round trip left bytes behind");
}

void check_simple_is_one_line(std::string_view text) {
    StringSink sink;
    {
        ConnWriter w(sink);
        if (!write_reply(w, Reply::error(std::string(text)))) fail("encoding into memory failed");
    }
    std::string_view body = std::string_view(sink.out).substr(1, sink.out.size() - 3);
    if (body.size() != text.size() || body.find_first_of("\r\n") != std::string_view::npos) {
        fail("error text not flattened to one line");
    }
}

void check_parse_i64(std::string_view s) {
    std::optional<int64_t> got = parse_i64_bytes(s);
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool shape = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    std::optional<int64_t> want;
    if (shape) {
        std::string text(s.substr(s[0] == '+' ? 1 : 0));
        int64_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && end == text.data() + text.size()) want = v;
    }
    if (got != want) fail("parse_i64_bytes disagrees with the reference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Byte 0 picks the receive size (small sizes split lines and payloads everywhere, large ones
    // exercise the direct receives), byte 1 how often a receive is interrupted.
    size_t chunk = data[0] < 128 ? 1 + data[0] % 16 : 1 + static_cast<size_t>(data[0] - 128) * 613;
    unsigned eintr_every = data[1] % 8 == 0 ? 0 : 2 + data[1] % 5;  // 1 would interrupt every receive
    std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

    check_parse_i64(stream.substr(0, 24));
    check_simple_is_one_line(stream.substr(0, 64));

    FuzzSource src(stream, chunk, eintr_every);
    ConnReader reader(src);
    ParsedRequest r;  // kept across requests, as a connection may
    for (;;) {
        while (!reader.has_unread()) {
            auto n = reader.receive_once();
            if (n && *n == 0) return 0;  // end of stream between requests
        }
        PeekResult peek = peek_request(reader.unread());
        uint64_t calls_before = src.calls;
        read_request(reader, r);
        bool received = src.calls != calls_before;
        switch (peek) {
            case PeekResult::Complete:
                if (r.kind != ParsedRequest::Kind::Args || received) fail("Complete but not read from the buffer");
                break;
            case PeekResult::Malformed:
                if (r.kind != ParsedRequest::Kind::Protocol || received) fail("Malformed but no protocol error");
                break;
            case PeekResult::Incomplete:
                if (!received) fail("Incomplete but read without a receive");
                break;
        }
        if (r.kind != ParsedRequest::Kind::Args) return 0;  // the connection would close here
        check_round_trip(r.args);
    }
}
