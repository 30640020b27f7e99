/*
 * Tests the RESP request parser and reply writer against scripted byte sources and sinks, and once
 * over a real socket pair. ScriptedSource feeds a ConnReader in chunks of a chosen size with
 * injected EINTR failures. A table of single requests checks that read_request and peek_request
 * agree under three ways of splitting the stream. Seeded random pipelined streams check that
 * exactly one request is consumed per read. RecordingSink logs each ConnWriter send and can script
 * interruptions, partial takes, zero-byte sends and failures, so the tests can check buffering,
 * direct sends and the bytes left after a failure.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <malloc.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "server/resp.hpp"
#include "server/socket_io.hpp"

namespace tolvex::server {
namespace {

using namespace std::string_literals;
using Kind = ParsedRequest::Kind;

// Hands out `data` in receives of at most `chunk` bytes (and at most what was asked for), then the
// end of the stream. Every `eintr_every`-th receive is interrupted instead.
class ScriptedSource final : public ByteSource {
public:
    // A chunk of SIZE_MAX puts no cap on a receive beyond the caller's length, and an eintr_every
    // of 0 turns interruption off.
    explicit ScriptedSource(std::string d, size_t chunk = SIZE_MAX, int eintr_every = 0)
        : data(std::move(d)), chunk_(chunk), eintr_every_(eintr_every) {}

    IoResult<size_t> receive_some(char* out, size_t len) override {
        // The length is logged before any injected failure, so `asked` also counts interrupted
        // calls; ReceiveOnceIsNotRepeatedWhenInterrupted relies on this.
        asked.push_back(len);
        // calls_ only advances when interruption is enabled; with eintr_every 3, calls 3, 6, 9 and
        // so on fail with EINTR and deliver nothing.
        if (eintr_every_ > 0 && ++calls_ % eintr_every_ == 0) return std::unexpected(IoError::from_errno(EINTR));
        // The hook runs on every receive that finds the data used up, while the parser is still
        // inside its request, so a test can sample state at that moment.
        if (pos == data.size() && at_end) at_end();
        // For data "abcdef", chunk 4 and len 100, successive calls return 4, 2, then 0; the 0 is
        // how the end of the stream is signalled.
        size_t n = std::min({len, chunk_, data.size() - pos});
        std::memcpy(out, data.data() + pos, n);
        pos += n;
        return n;
    }

    std::string data;
    // Together with the reader's unread bytes this gives how far the parser has consumed: pos
    // minus unread().size().
    size_t pos = 0;  // bytes delivered so far
    std::vector<size_t> asked;
    std::function<void()> at_end;  // called when a receive finds no more data

private:
    size_t chunk_;
    int eintr_every_;
    int calls_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Parser: one table of single requests

struct Expect {
    // One expected outcome: the kind, the arguments when the kind is Args, and the error reason
    // when it is Protocol.
    Kind kind;
    Args args;
    // The default is never compared, because the reason is only checked for Protocol results.
    ProtocolError reason = ProtocolError::TooBigLine;
};
Expect args(Args a) { return Expect{Kind::Args, std::move(a)}; }
// Closed is expected wherever the stream ends before a request is complete or an error is found.
const Expect kClosed{Kind::Closed, {}};
Expect error(ProtocolError e) { return Expect{Kind::Protocol, {}, e}; }

struct ParseCase {
    const char* name;
    std::string input;
    Expect expect;
};

// Lets GoogleTest print a parameter by its name instead of its input, which can run to 70000
// bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

std::string repeat(size_t n, char c = 'x') { return std::string(n, c); }

// The limits implied by these cases are as follows. A count may be at most 1048576 and a bulk
// length at most 536870912. A line may take 65538 bytes with its terminator: 65536 bytes plus CR
// LF passes, 65537 plus CR LF fails, 65537 plus a bare LF passes, and 65538 plus a bare LF fails.
// A line with no end yet fails once it passes the limit (70000 bytes) but reads as Closed below it
// (65537 bytes).
const ParseCase kParseCases[] = {
    // Multibulk counts.
    {"CountZero", "*0\r\n", args({})},
    {"CountMinusOne", "*-1\r\n", args({})},
    {"CountAboveLimit", "*1048577\r\n", error(ProtocolError::InvalidMultibulkLength)},
    {"CountAtLimitWaitsForElements", "*1048576\r\n", kClosed},
    {"CountWithPlus", "*+3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n", args({"a", "b", "c"})},
    {"CountWithLeadingZeros", "*002\r\n$1\r\na\r\n$1\r\nb\r\n", args({"a", "b"})},
    {"StarAlone", "*\r\n", error(ProtocolError::InvalidMultibulkLength)},
    {"BlankAfterStar", "* 1\r\n", error(ProtocolError::InvalidMultibulkLength)},
    {"DigitThenLetter", "*1x\r\n", error(ProtocolError::InvalidMultibulkLength)},
    {"CountOverflowsI64", "*99999999999999999999\r\n", error(ProtocolError::InvalidMultibulkLength)},
    // Bulk headers.
    {"BulkLengthAtLimitWaitsForPayload", "*1\r\n$536870912\r\n", kClosed},
    {"BulkLengthAboveLimit", "*1\r\n$536870913\r\n", error(ProtocolError::InvalidBulkLength)},
    {"BulkLengthMinusOne", "*1\r\n$-1\r\n", error(ProtocolError::InvalidBulkLength)},
    {"BulkLengthMinI64", "*1\r\n$-9223372036854775808\r\n", error(ProtocolError::InvalidBulkLength)},
    {"BulkLengthNotANumber", "*1\r\n$abc\r\n", error(ProtocolError::InvalidBulkLength)},
    {"BulkDollarAlone", "*1\r\n$\r\n", error(ProtocolError::InvalidBulkLength)},
    {"BulkLengthZero", "*1\r\n$0\r\n\r\n", args({""})},
    {"BulkLengthTenDigitsWithZeros", "*1\r\n$0000000003\r\nabc\r\n", args({"abc"})},
    {"BulkLengthWithPlus", "*1\r\n$+3\r\nabc\r\n", args({"abc"})},
    {"CountLineWithCrBeforeCrLf", "*1\r\r\n$1\r\na\r\n", error(ProtocolError::InvalidMultibulkLength)},
    {"HeaderWithoutDollar", "*1\r\n3\r\nabc\r\n", error(ProtocolError::ExpectedBulkHeader)},
    {"EmptyHeaderLine", "*1\r\n\r\n", error(ProtocolError::ExpectedBulkHeader)},
    {"InlineStyleHeader", "*1\r\n+OK\r\n", error(ProtocolError::ExpectedBulkHeader)},
    // What follows a payload.
    {"PayloadNotFollowedByCrLf", "*1\r\n$3\r\nabcXY", error(ProtocolError::BulkNotTerminated)},
    {"PayloadFollowedByLfAndNextRequest", "*1\r\n$3\r\nabc\n*1\r\n$1\r\na\r\n",
     error(ProtocolError::BulkNotTerminated)},
    {"PayloadFollowedByLfCr", "*1\r\n$3\r\nabc\n\r", error(ProtocolError::BulkNotTerminated)},
    {"StreamEndsAfterPayload", "*1\r\n$3\r\nabc", kClosed},
    {"StreamEndsAfterPayloadCr", "*1\r\n$3\r\nabc\r", kClosed},
    {"StreamEndsInsidePayload", "*1\r\n$3\r\nab", kClosed},
    {"StreamEndsBeforeSecondElement", "*2\r\n$1\r\na\r\n", kClosed},
    {"StreamEndsInsideCountLine", "*2", kClosed},
    {"PayloadHoldsCrLfAndBinary", "*2\r\n$4\r\na\r\nb\r\n$3\r\n\0\xff\n\r\n"s, args({"a\r\nb", "\0\xff\n"s})},
    {"BareLfEndsCountAndHeaderLines", "*2\n$3\nabc\r\n$1\r\nd\r\n", args({"abc", "d"})},
    {"CrInsideHeaderIsKept", "*1\r\n$3\r\r\nabc\r\n", error(ProtocolError::InvalidBulkLength)},
    // Line length limits: 65538 bytes with the terminator.
    {"InlineLine65536WithCrLf", repeat(65536) + "\r\n", args({repeat(65536)})},
    {"InlineLine65537WithCrLf", repeat(65537) + "\r\n", error(ProtocolError::TooBigLine)},
    {"InlineLine65537WithBareLf", repeat(65537) + "\n", args({repeat(65537)})},
    {"InlineLine65538WithBareLf", repeat(65538) + "\n", error(ProtocolError::TooBigLine)},
    {"InlineLineNeverEnds", repeat(70000), error(ProtocolError::TooBigLine)},
    {"InlineLineEndsBeforeLimit", repeat(65537), kClosed},
    {"CountLine65536WithCrLf", "*" + repeat(65534, '0') + "1\r\n$1\r\nz\r\n", args({"z"})},
    {"HeaderLine65537WithCrLf", "*1\r\n$" + repeat(65535, '0') + "1\r\nz\r\n", error(ProtocolError::TooBigLine)},
    // Inline splitting.
    {"InlineWords", "set k\tv\n", args({"set", "k", "v"})},
    {"InlineLeadingBlanks", "  GET k\r\n", args({"GET", "k"})},
    {"InlineDollarIsInline", "$3\r\n", args({"$3"})},
    {"InlineDoubleQuotedBlank", "echo \"x y\"\r\n", args({"echo", "x y"})},
    {"InlineSingleQuoteEscape", "'a\\'b'\r\n", args({"a'b"})},
    {"InlineSingleQuoteOtherBackslash", "'a\\nb'\r\n", args({"a\\nb"})},
    {"InlineQuotedThenWord", "\"a\"b\r\n", args({"a", "b"})},
    {"InlineTwoQuotedWithoutBlank", "\"a\"\"b\"\r\n", args({"a", "b"})},
    {"InlineWordThenQuoted", "a\"b\"\r\n", args({"a\"b\""})},
    {"InlineEmptyDoubleQuotes", "\"\"\r\n", args({""})},
    {"InlineEmptySingleQuotes", "x ''\r\n", args({"x", ""})},
    {"InlineEscapes", "\"\\x\\\\\\t\\r\\n\\\"\"\r\n", args({"x\\\t\r\n\""})},
    {"InlineUnbalancedDouble", "get \"abc\r\n", error(ProtocolError::UnbalancedQuotes)},
    {"InlineUnbalancedSingle", "get 'abc\r\n", error(ProtocolError::UnbalancedQuotes)},
    {"InlineBackslashLastLeavesQuoteOpen", "\"ab\\\r\n", error(ProtocolError::UnbalancedQuotes)},
    {"InlineBlankLine", " \t \r\n", args({})},
    {"InlineEmptyLine", "\r\n", args({})},
    {"InlineVerticalTabJoins", "a\vb\r\n", args({"a\vb"})},
    {"InlineFormFeedSeparates", "a\fb\r\n", args({"a", "b"})},
    {"InlineInnerCrSeparates", "a\rb\r\n", args({"a", "b"})},
    {"InlineHighBytes", "\xff\x80 x\r\n", args({"\xff\x80", "x"})},
    {"InlineStreamEndsInsideLine", "get k", kClosed},
    {"EmptyStream", "", kClosed},
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

// A request that parses to Args must peek as Complete, a protocol error as Malformed, and a stream
// that closes early as Incomplete.
TEST_P(ParseTable, ResultAndPeekAgree) {
    const ParseCase& c = GetParam();
    PeekResult want_peek = c.expect.kind == Kind::Args       ? PeekResult::Complete
                           : c.expect.kind == Kind::Protocol ? PeekResult::Malformed
                                                             : PeekResult::Incomplete;
    EXPECT_EQ(peek_request(c.input), want_peek);
    // Whole, byte by byte, and in odd pieces with interruptions: the result must not depend on
    // where the receives split the stream.
    const std::pair<size_t, int> modes[] = {{SIZE_MAX, 0}, {1, 0}, {7, 3}};
    for (auto [chunk, eintr] : modes) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        ScriptedSource src(c.input, chunk, eintr);
        ConnReader reader(src);
        ParsedRequest r = read_request(reader);
        ASSERT_EQ(r.kind, c.expect.kind);
        if (r.kind == Kind::Args) {
            EXPECT_EQ(r.args, c.expect.args);
        } else {
            // Closed and Protocol results must never carry leftover arguments.
            EXPECT_TRUE(r.args.empty());
        }
        if (r.kind == Kind::Protocol) {
            EXPECT_EQ(r.reason, c.expect.reason);
        }
    }
}

// The name generator turns each case's name into the test name, so every name in the table has to
// be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Resp, ParseTable, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

TEST(RespParser, ProtocolErrorReasons) {
    EXPECT_EQ(protocol_error_text(ProtocolError::TooBigLine), "too big line in request");
    EXPECT_EQ(protocol_error_text(ProtocolError::InvalidMultibulkLength), "invalid multibulk length");
    EXPECT_EQ(protocol_error_text(ProtocolError::ExpectedBulkHeader), "expected '$' bulk string header");
    EXPECT_EQ(protocol_error_text(ProtocolError::InvalidBulkLength), "invalid bulk length");
    EXPECT_EQ(protocol_error_text(ProtocolError::BulkNotTerminated), "bulk string not terminated by CRLF");
    EXPECT_EQ(protocol_error_text(ProtocolError::UnbalancedQuotes), "unbalanced quotes in request");
}

// Shown by these cases: an optional sign and leading zeros are accepted, and "-0" is 0. An empty
// string, a sign alone, doubled signs, blanks, trailing junk, non-ASCII digits and any value
// outside int64 in either direction all give nullopt.
TEST(RespParser, ParseI64Bytes) {
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"0", 0},
        {"007", 7},
        {"-0", 0},
        {"+5", 5},
        {"-12", -12},
        {"000000000000000000000000000042", 42},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1x", std::nullopt},
        {"\xef\xbc\x91", std::nullopt},  // a full-width digit one
    };
    // The text is streamed into the failure message, so a failing case names its input.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_i64_bytes(text), want) << text;
}

TEST(RespParser, SplitInlineCommandDirect) {
    // Called directly, the splitter also treats LF as a separator. A closing quote ends a word, so
    // "'it''s'" gives two arguments. A lone quote followed by a backslash is unbalanced.
    EXPECT_EQ(split_inline_command(""), Args{});
    EXPECT_EQ(split_inline_command("a\nb"), (Args{"a", "b"}));
    EXPECT_EQ(split_inline_command("'it''s'"), (Args{"it", "s"}));
    EXPECT_EQ(split_inline_command("\"\\"), std::nullopt);
}

TEST(RespParser, ReadRequestLineKeepsInnerCrAndDropsOneBeforeLf) {
    // Only the single CR just before an LF is dropped. "a\rb\r\r\n" keeps its inner CR and one
    // trailing CR, the bare "\n" that follows yields an empty line, and "rest" ends the stream
    // without an LF.
    ScriptedSource src("a\rb\r\r\n\nrest");
    ConnReader reader(src);
    auto l1 = read_request_line(reader);
    ASSERT_TRUE(l1);
    EXPECT_EQ(l1->status, LineStatus::Line);
    EXPECT_EQ(l1->bytes, "a\rb\r");
    auto l2 = read_request_line(reader);
    EXPECT_EQ(l2->status, LineStatus::Line);
    EXPECT_EQ(l2->bytes, "");
    auto l3 = read_request_line(reader);
    EXPECT_EQ(l3->status, LineStatus::End);  // "rest" never got its LF

    // probe_request_line works on a ByteCursor with no source behind it. After "x" is taken, the
    // "y" has no terminator, so the probe reports End.
    ByteCursor cur{"x\r\ny"};
    RequestLine p = probe_request_line(cur);
    EXPECT_EQ(p.status, LineStatus::Line);
    EXPECT_EQ(p.bytes, "x");
    EXPECT_EQ(probe_request_line(cur).status, LineStatus::End);
}

// A receive that fails (other than by interruption) inside a request closes it; the failure
// itself is visible to read_request_line.
TEST(RespParser, ReceiveFailureInsideRequest) {
    // The first receive delivers "*1\r\n$3", a count line plus a header with no terminator yet;
    // every later receive fails with ECONNRESET.
    struct FailingSource final : ByteSource {
        int calls = 0;
        IoResult<size_t> receive_some(char* out, size_t) override {
            if (calls++ == 0) {
                std::memcpy(out, "*1\r\n$3", 6);
                return 6;
            }
            return std::unexpected(IoError::from_errno(ECONNRESET));
        }
    };
    FailingSource src;
    ConnReader reader(src);
    // Through read_request the failure only shows up as a closed request.
    EXPECT_EQ(read_request(reader).kind, Kind::Closed);

    FailingSource src2;
    ConnReader reader2(src2);
    // The first receive buffers both lines. "*1" is then read from the buffer, and the next line
    // needs another receive, whose failure and errno are returned unchanged.
    ASSERT_TRUE(reader2.receive_once());
    ASSERT_TRUE(read_request_line(reader2));  // "*1"
    auto line = read_request_line(reader2);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().os_errno, ECONNRESET);
}

TEST(RespParser, ReceiveOnceIsNotRepeatedWhenInterrupted) {
    // With eintr_every 1 every receive is interrupted, so a single entry in `asked` proves
    // receive_once made exactly one attempt.
    ScriptedSource src("PING\r\n", SIZE_MAX, 1);
    ConnReader reader(src);
    auto n = reader.receive_once();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().os_errno, EINTR);
    EXPECT_EQ(src.asked.size(), 1u);
}

// One ParsedRequest kept across requests: each read starts from an empty list, and the room
// left behind by a very long request is given back.
TEST(RespParser, ReusedParsedRequestStartsClean) {
    std::string many = "*2000\r\n";
    for (int i = 0; i < 2000; ++i) many += "$1\r\nm\r\n";
    // The tail "*1\r\n$1\r\nfX" has only one byte after the payload. The stream ends before the
    // two-byte terminator can be judged, so the last read is Closed, not BulkNotTerminated
    // (compare PayloadNotFollowedByCrLf).
    ScriptedSource src("*2\r\n$1\r\na\r\n$1\r\nb\r\nc d\r\n" + many + "*1\r\n$1\r\ne\r\n*1\r\n$1\r\nfX");
    ConnReader reader(src);
    ParsedRequest r;
    read_request(reader, r);
    EXPECT_EQ(r.args, (Args{"a", "b"}));
    read_request(reader, r);
    // The inline "c d" that follows a multibulk request must not inherit "a" and "b".
    EXPECT_EQ(r.args, (Args{"c", "d"}));
    read_request(reader, r);
    EXPECT_EQ(r.args.size(), 2000u);
    read_request(reader, r);
    EXPECT_EQ(r.args, Args{"e"});
    // After the 2000-argument request, the next read must shrink the list's capacity back to
    // kMaxReservedArgs or less.
    EXPECT_LE(r.args.capacity(), kMaxReservedArgs);
    read_request(reader, r);
    EXPECT_EQ(r.kind, Kind::Closed);
    EXPECT_TRUE(r.args.empty());
}

TEST(RespParser, PeekRequestCases) {
    EXPECT_EQ(peek_request(""), PeekResult::Incomplete);
    EXPECT_EQ(peek_request("*2\r\n$1\r\na\r\n"), PeekResult::Incomplete);
    EXPECT_EQ(peek_request("*2\r\n$1\r\na\r\n$1\r\nb\r"), PeekResult::Incomplete);
    EXPECT_EQ(peek_request("*2\r\n$1\r\na\r\n$1\r\nb\r\n"), PeekResult::Complete);
    EXPECT_EQ(peek_request("*x\r\n"), PeekResult::Malformed);
    // An empty line is a complete inline request with no arguments. Only the first request counts,
    // so "*0\r\n" followed by a partial "GET" is Complete.
    EXPECT_EQ(peek_request("\r\n"), PeekResult::Complete);
    EXPECT_EQ(peek_request("*0\r\nGET"), PeekResult::Complete);
    EXPECT_EQ(peek_request("GET k"), PeekResult::Incomplete);
    EXPECT_EQ(peek_request("GET \"k\r\n"), PeekResult::Malformed);
}

// Large payloads bypass the 8192-byte buffer; their bytes must still come out intact and in
// order, including when they straddle a buffered prefix.
TEST(RespParser, LargePayloadIsReceivedDirectly) {
    std::string payload(100000, '\0');
    // The byte pattern depends on position, so bytes that are dropped, repeated or out of order
    // change the payload.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
    std::string input = "*2\r\n$100000\r\n" + payload + "\r\n$2\r\nok\r\n";
    // Receives of 20000 bytes make the 100000-byte payload arrive both through the buffered prefix
    // and in direct receives.
    ScriptedSource src(input, 20000);
    ConnReader reader(src);
    ParsedRequest r = read_request(reader);
    ASSERT_EQ(r.kind, Kind::Args);
    ASSERT_EQ(r.args.size(), 2u);
    EXPECT_TRUE(r.args[0] == payload);
    EXPECT_EQ(r.args[1], "ok");
    size_t largest = 0;
    for (size_t a : src.asked) largest = std::max(largest, a);
    // A request for more than kReaderCapacity bytes can only come from a receive aimed straight at
    // the payload.
    EXPECT_GT(largest, kReaderCapacity);  // some receive went straight into the payload
}

// A payload that outgrows buffers of os::kLargeBlockBytes or more moves into each larger buffer by a
// copy of its own (the old one gives its pages back before it is freed). Its bytes must come out
// intact: with whole receives, the last 100 bytes arrive through the reader's buffer and find the
// payload's room full, so the room also grows on that path.
TEST(RespParser, PayloadGrownPastLargeBuffersIsIntact) {
    // Two large blocks plus 100 bytes, so the payload's room must grow past os::kLargeBlockBytes
    // at least once.
    const size_t len = 2 * os::kLargeBlockBytes + 100;
    std::string payload(len, '\0');
    // The term i / 4093 keeps the pattern from repeating every 256 bytes, so a block copied to a
    // shifted offset would still differ.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + i / 4093);
    const std::string input = "*2\r\n$" + std::to_string(len) + "\r\n" + payload + "\r\n$2\r\nok\r\n";
    // SIZE_MAX delivers the whole input in one receive, and 20000 splits it into many.
    for (size_t chunk : {SIZE_MAX, size_t{20000}}) {
        ScriptedSource src(input, chunk);
        ConnReader reader(src);
        ParsedRequest r = read_request(reader);
        ASSERT_EQ(r.kind, Kind::Args) << "chunk " << chunk;
        ASSERT_EQ(r.args.size(), 2u);
        EXPECT_TRUE(r.args[0] == payload) << "chunk " << chunk;
        EXPECT_EQ(r.args[1], "ok");
    }
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator replaces malloc's, and mallinfo2 reads zeros under it.
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    // mallinfo2's uordblks counts bytes allocated from the arena and hblkhd counts bytes in
    // separately mapped blocks; their sum is the live heap.
    return mi.uordblks + mi.hblkhd;
#endif
}

// A client that announces a huge request and then sends (almost) nothing costs only the bounded
// reservations: 1024 argument slots and 65536 payload bytes.
TEST(RespParser, AnnouncedSizesReserveBoundedMemory) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's allocator gives no exact count of live heap bytes";
#endif
    struct Case {
        std::string input;
        size_t reserved;
    };
    // The first case announces a 536870912-byte bulk but sends only "abc", so only
    // kMaxReservedPayload may be held. The second also announces 1048576 arguments, which may add
    // at most kMaxReservedArgs string slots.
    const Case cases[] = {
        {"*1\r\n$536870912\r\nabc", kMaxReservedPayload},
        {"*1048576\r\n$536870912\r\nabc", kMaxReservedArgs * sizeof(std::string) + kMaxReservedPayload},
    };
    for (const Case& c : cases) {
        ScriptedSource src(c.input);
        ConnReader reader(src);
        size_t before = heap_in_use();
        size_t during = 0;
        // Sampled from the end-of-data hook, while the parser is still waiting inside the request
        // and holding its reservations.
        src.at_end = [&] { during = heap_in_use(); };
        EXPECT_EQ(read_request(reader).kind, Kind::Closed);
        // A zero would mean the hook never ran and the comparison below would prove nothing.
        ASSERT_GT(during, 0u);
        EXPECT_GE(during - before, c.reserved);
        // Less than 4096 bytes beyond the bounded reservations is allowed for the read's other
        // allocations.
        EXPECT_LT(during - before, c.reserved + 4096);
    }
}

// ---------------------------------------------------------------------------------------------
// Parser: random pipelined streams split at random points

struct Stream {
    std::string bytes;
    // ends[k] is the offset just past request k, where the reader must stand after the k-th read.
    std::vector<size_t> ends;  // offset just past each request
    std::vector<Args> requests;
};

// Builds 1 to 40 requests. About two thirds are multibulk with 0 to 5 random-byte payloads,
// sometimes written with a "*+" count or a "$00"-padded length, and one terminator in four is a
// bare LF. The rest are inline lines of up to 3 plain, double-quoted or single-quoted words.
Stream random_stream(std::mt19937_64& rng) {
    auto pick = [&](uint64_t n) { return static_cast<size_t>(rng() % n); };
    auto term = [&] { return pick(4) == 0 ? "\n"s : "\r\n"s; };
    Stream s;
    size_t count = 1 + pick(40);
    for (size_t k = 0; k < count; ++k) {
        Args a;
        if (pick(3) != 0) {
            size_t n = pick(6);
            s.bytes += (pick(5) == 0 ? "*+" : "*") + std::to_string(n) + term();
            for (size_t i = 0; i < n; ++i) {
                // One length in ten is 8000 to 37999 bytes, so the payload can be larger than the
                // reader's buffer. Of the rest, one in ten is 100 to 399 bytes, and the others are
                // 0 to 19 bytes.
                size_t len = pick(10) == 0 ? 8000 + pick(30000) : pick(10) == 0 ? 100 + pick(300) : pick(20);
                std::string v(len, '\0');
                for (char& ch : v) ch = static_cast<char>(pick(256));
                // A padded header such as "$0012" still announces 12 bytes. Payloads always end in
                // CR LF, while headers may end in a bare LF.
                s.bytes += (pick(5) == 0 ? "$00" : "$") + std::to_string(len) + term() + v + "\r\n";
                a.push_back(std::move(v));
            }
        } else {
            size_t n = pick(4);
            std::string line = pick(3) == 0 ? " " : "";
            for (size_t i = 0; i < n; ++i) {
                if (i > 0) line += pick(2) ? " " : "\t ";
                std::string w;
                for (size_t j = 0, l = 1 + pick(8); j < l; ++j) w += "abcxyz0189"[pick(10)];
                switch (pick(3)) {
                    case 0: line += w; a.push_back(w); break;
                    // For word "ab" the line gets "ab \n\"" in double quotes with escapes, and the
                    // expected argument is "ab" followed by a blank, an LF and a double quote.
                    case 1: line += "\"" + w + " \\n\\\"\""; a.push_back(w + " \n\""); break;
                    // The quoted form 'ab\'' becomes the argument ab' because the escaped single
                    // quote is kept.
                    default: line += "'" + w + "\\'" + "'"; a.push_back(w + "'"); break;
                }
            }
            // With no words the line is empty or a single blank, which parses to an empty argument
            // list.
            s.bytes += line + term();
        }
        s.ends.push_back(s.bytes.size());
        s.requests.push_back(std::move(a));
    }
    return s;
}

// Mirrors the connection loop: wait for bytes, read a request, and test the buffer as the flush
// rule does. Complete must be reported exactly when the next request lies wholly in the buffer.
TEST(RespParser, RandomPipelinedStreamsSplitAnywhere) {
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        Stream s = random_stream(rng);
        // Every third seed uses small chunks of 1 to 40 bytes and the rest use chunks of up to
        // 20000, so both split-heavy and buffer-sized deliveries are covered.
        size_t chunk = 1 + static_cast<size_t>(rng() % (seed % 3 == 0 ? 40 : 20000));
        // seed % 4 * 2 gives 0, 2, 4 or 6, so a quarter of the seeds run without interruption.
        ScriptedSource src(s.bytes, chunk, static_cast<int>(seed % 4) * 2);
        ConnReader reader(src);
        for (size_t k = 0; k < s.requests.size(); ++k) {
            while (!reader.has_unread()) {
                // Unlike the loop, retry interruptions here so that they can be injected anywhere.
                auto n = reader.receive_once();
                ASSERT_TRUE(n || n.error().os_errno == EINTR);
                // Requests are still pending, so the source is not exhausted and a successful
                // receive must bring at least one byte.
                ASSERT_TRUE(!n || *n > 0);
            }
            // Delivered bytes minus unread bytes gives what the parser has consumed, which must be
            // exactly the end of the previous request.
            size_t consumed = src.pos - reader.unread().size();
            ASSERT_EQ(consumed, k == 0 ? 0 : s.ends[k - 1]);
            bool whole = s.ends[k] <= src.pos;
            // Complete must be reported exactly when the whole next request is already in the
            // buffer, and Incomplete otherwise.
            ASSERT_EQ(peek_request(reader.unread()), whole ? PeekResult::Complete : PeekResult::Incomplete);
            ParsedRequest r = read_request(reader);
            ASSERT_EQ(r.kind, Kind::Args) << "request " << k;
            ASSERT_TRUE(r.args == s.requests[k]) << "request " << k;
        }
        EXPECT_EQ(src.pos - reader.unread().size(), s.bytes.size());
        // Once everything is consumed the unread view is empty, and an empty buffer peeks as
        // Incomplete.
        EXPECT_EQ(peek_request(reader.unread()), PeekResult::Incomplete);
    }
}

// ---------------------------------------------------------------------------------------------
// Reply encoding

struct SendCall {
    // The sender's pointer, kept so a test can tell a direct send from the caller's storage from a
    // copy out of the writer's buffer.
    const char* data;
    std::string bytes;
};

// Records every send. Each call consumes the next scripted action; with none left it takes up to
// `max_per_call` bytes.
class RecordingSink final : public ByteSink {
public:
    enum class Act { Take, Interrupt, Zero, Fail };
    struct Step {
        Act act;
        // For Fail, n holds the errno to report; Interrupt, Zero and Fail record nothing in
        // `sends`.
        size_t n = SIZE_MAX;  // Take: at most n bytes; Fail: errno
    };

    IoResult<size_t> send_some(const char* data, size_t len) override {
        // Once the script is empty, each call takes up to max_per_call bytes.
        Step st{Act::Take, max_per_call};
        if (!script.empty()) {
            st = script.front();
            script.pop_front();
        }
        switch (st.act) {
            case Act::Interrupt: return std::unexpected(IoError::from_errno(EINTR));
            case Act::Zero: return 0;
            case Act::Fail: return std::unexpected(IoError::from_errno(static_cast<int>(st.n)));
            case Act::Take: break;
        }
        size_t n = std::min(len, st.n);
        sends.push_back({data, std::string(data, n)});
        return n;
    }
    std::string all() const {
        std::string out;
        for (const auto& s : sends) out += s.bytes;
        return out;
    }

    std::vector<SendCall> sends;
    std::deque<Step> script;
    size_t max_per_call = SIZE_MAX;
};

// The writer's scope ends before the sends are joined, so its destruction runs first. Every reply
// encoded here must be small enough to stay buffered until the explicit flush.
std::string encode(const Reply& r) {
    RecordingSink sink;
    {
        ConnWriter w(sink);
        EXPECT_TRUE(write_reply(w, r));
        EXPECT_TRUE(sink.sends.empty());  // small replies wait for a flush
        EXPECT_TRUE(w.flush());
    }
    return sink.all();
}

TEST(RespWriter, EncodesEveryVariant) {
    std::vector<Reply> nested;
    nested.push_back(Reply::integer(1));
    std::vector<Reply> inner;
    inner.push_back(Reply::bulk("x"));
    inner.push_back(Reply::null());
    nested.push_back(Reply::array(std::move(inner)));
    nested.push_back(Reply::simple("s"));
    nested.push_back(Reply::array({}));

    // Simple and error texts have CR and LF replaced by blanks, while bulk strings keep CR LF and
    // binary bytes. A null reply is "$-1", and nested arrays are written depth-first after their
    // counts.
    const std::pair<Reply, std::string> cases[] = {
        {Reply::simple("OK"), "+OK\r\n"},
        {Reply::simple("a\r\nb"), "+a  b\r\n"},
        {Reply::error("\n"), "- \r\n"},
        {Reply::error("ERR unknown command 'a\rb\nc'"), "-ERR unknown command 'a b c'\r\n"},
        {Reply::error(""), "-\r\n"},
        {Reply::integer(0), ":0\r\n"},
        {Reply::integer(-1), ":-1\r\n"},
        {Reply::integer(std::numeric_limits<int64_t>::min()), ":-9223372036854775808\r\n"},
        {Reply::integer(std::numeric_limits<int64_t>::max()), ":9223372036854775807\r\n"},
        {Reply::bulk("a\r\nb"), "$4\r\na\r\nb\r\n"},
        {Reply::bulk("\0\xff"s), "$2\r\n\0\xff\r\n"s},
        {Reply::bulk(""), "$0\r\n\r\n"},
        {Reply::null(), "$-1\r\n"},
        {Reply::array({}), "*0\r\n"},
        {Reply::array(std::move(nested)), "*4\r\n:1\r\n*2\r\n$1\r\nx\r\n$-1\r\n+s\r\n*0\r\n"},
    };
    for (const auto& [reply, want] : cases) EXPECT_EQ(encode(reply), want);
    // Checks the variant's layout: Simple is alternative 0 and Array is alternative 5.
    EXPECT_EQ(Reply::simple("").value.index(), 0u);
    EXPECT_EQ(Reply::array({}).value.index(), 5u);
}

TEST(RespWriter, SingleLineTextFlattensOnlyCrAndLf) {
    // Only CR and LF are replaced, one blank each. Tabs, vertical tabs and multi-byte UTF-8 text
    // pass through unchanged.
    EXPECT_EQ(single_line_text("a\r\nb"), "a  b");
    EXPECT_EQ(single_line_text("\n"), " ");
    EXPECT_EQ(single_line_text("t\tv\vé€"), "t\tv\vé€");
    Reply r = Reply::simple("x\ry");
    encode(r);
    // Flattening happens on the way out, so the stored text keeps its CR.
    EXPECT_EQ(std::get<Reply::Simple>(r.value).text, "x\ry");  // the reply keeps its text
}

TEST(RespWriter, LargeBulkAfterSmallRepliesGoesOutInOrder) {
    RecordingSink sink;
    sink.max_per_call = 30000;
    ConnWriter w(sink);
    ASSERT_TRUE(write_reply(w, Reply::simple("OK")));
    ASSERT_TRUE(write_reply(w, Reply::integer(7)));
    ASSERT_TRUE(write_reply(w, Reply::bulk("abc")));
    EXPECT_TRUE(sink.sends.empty());
    Reply big = Reply::bulk(std::string(100000, 'p'));
    const std::string& payload = std::get<Reply::Bulk>(big.value).bytes;
    ASSERT_TRUE(write_reply(w, big));

    // The worked count is one flush of 30 buffered bytes
    // ("+OK\r\n:7\r\n$3\r\nabc\r\n$100000\r\n"), then the payload at 30000 bytes per call: 30000,
    // 30000, 30000 and 10000, making 5 sends in all.
    ASSERT_EQ(sink.sends.size(), 5u);  // one flush, then 100000 bytes in sends of 30000 at most
    EXPECT_EQ(sink.sends[0].bytes, "+OK\r\n:7\r\n$3\r\nabc\r\n$100000\r\n");
    EXPECT_EQ(sink.sends[1].data, payload.data());  // straight from the reply, not copied
    std::string direct;
    for (size_t i = 1; i < sink.sends.size(); ++i) direct += sink.sends[i].bytes;
    EXPECT_TRUE(direct == payload);
    // The payload's closing CR LF is not sent with it; it stays buffered until the next flush.
    EXPECT_EQ(w.buffered(), 2u);  // the closing CR LF waits in the buffer
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(sink.sends.back().bytes, "\r\n");
}

TEST(RespWriter, PieceSizesAgainstFreeRoom) {
    struct Case {
        size_t prefill, piece;
        std::vector<size_t> sends;  // sizes sent by the piece's write
        size_t buffered_after;
    };
    // This table shows the buffer holds 8192 bytes. A piece that fits in the free room is copied,
    // even when it fills the buffer exactly. A longer piece first flushes what is buffered. A
    // piece of 8192 bytes or more then goes out directly, so 10 + 8192 gives sends of 10 and 8192
    // and leaves nothing buffered.
    const Case cases[] = {
        {8190, 1, {}, 8191},
        {8190, 2, {}, 8192},       // exactly the free room: still copied
        {8190, 3, {8190}, 3},      // longer: flush, then copy
        {0, 8191, {}, 8191},
        {0, 8192, {8192}, 0},      // a whole buffer's worth goes out directly
        {10, 8192, {10, 8192}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.prefill) + " + " + std::to_string(c.piece));
        RecordingSink sink;
        ConnWriter w(sink);
        std::string pre(c.prefill, 'a'), piece(c.piece, 'b');
        ASSERT_TRUE(w.write(pre));
        ASSERT_TRUE(w.write(piece));
        std::vector<size_t> sizes;
        for (const auto& s : sink.sends) sizes.push_back(s.bytes.size());
        EXPECT_EQ(sizes, c.sends);
        EXPECT_EQ(w.buffered(), c.buffered_after);
        ASSERT_TRUE(w.flush());
        // Whatever path each piece took, the bytes must arrive in write order.
        EXPECT_TRUE(sink.all() == pre + piece);
    }
}

TEST(RespWriter, SendsRetryInterruptionsAndContinuePartialSends) {
    using A = RecordingSink::Act;
    RecordingSink sink;
    // "+hello\r\n" is 8 bytes. The script takes 3, then 2, and the default takes the last 3, so
    // three sends are recorded and both interruptions are retried inside flush.
    sink.script = {{A::Interrupt}, {A::Take, 3}, {A::Interrupt}, {A::Take, 2}};
    ConnWriter w(sink);
    ASSERT_TRUE(write_reply(w, Reply::simple("hello")));
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(sink.all(), "+hello\r\n");
    EXPECT_EQ(sink.sends.size(), 3u);
    EXPECT_EQ(w.buffered(), 0u);
}

TEST(RespWriter, FailedFlushKeepsOnlyUnsentBytes) {
    using A = RecordingSink::Act;
    RecordingSink sink;
    // Two bytes are taken, then the send fails with EPIPE, so the 4 unsent bytes "cdef" must stay
    // buffered for a later flush.
    sink.script = {{A::Take, 2}, {A::Fail, EPIPE}};
    ConnWriter w(sink);
    ASSERT_TRUE(w.write("abcdef"));
    auto r = w.flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno, EPIPE);
    EXPECT_EQ(w.buffered(), 4u);
    // A send that accepts zero bytes is an error of its own kind, WriteZero, not an endless retry.
    sink.script = {{A::Zero}};
    auto z = w.flush();
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().kind, IoErrorKind::WriteZero);
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(sink.all(), "abcdef");
}

TEST(RespWriter, ArrayStopsAtFirstFailedPiece) {
    using A = RecordingSink::Act;
    RecordingSink sink;
    // The 12-byte header "*2\r\n$10000\r\n" fits in the buffer. The 10000-byte payload is too
    // large to copy, so the buffer is flushed first, and that single failed send ends the whole
    // reply before the second element is tried.
    sink.script = {{A::Fail, ECONNRESET}};
    ConnWriter w(sink);
    std::vector<Reply> items;
    items.push_back(Reply::bulk(std::string(10000, 'a')));
    items.push_back(Reply::bulk(std::string(10000, 'b')));
    auto r = write_reply(w, Reply::array(std::move(items)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno, ECONNRESET);
    EXPECT_TRUE(sink.sends.empty());
    EXPECT_TRUE(sink.script.empty());  // exactly one send was tried
    EXPECT_EQ(w.buffered(), "*2\r\n$10000\r\n"s.size());
}

TEST(RespWriter, DestructionFlushes) {
    RecordingSink sink;
    {
        // No explicit flush: the null reply can only reach the sink through the writer's
        // destructor.
        ConnWriter w(sink);
        ASSERT_TRUE(write_reply(w, Reply::null()));
    }
    EXPECT_EQ(sink.all(), "$-1\r\n");
}

// ---------------------------------------------------------------------------------------------
// Over real sockets

TEST(RespSocket, RoundTripAndSendToClosedPeerFailsWithoutSignal) {
    int sv[2];
    // sv[0] is the client's sending end and sv[1] the server's receiving end.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    SocketSink client_out(os::Fd{sv[0]});
    SocketSource server_in(os::Fd{sv[1]});
    {
        ConnWriter w(client_out);
        std::vector<Reply> req;
        req.push_back(Reply::bulk("SET"));
        req.push_back(Reply::bulk("k"));
        req.push_back(Reply::bulk(std::string(20000, 'v')));
        // A request on the wire has the same form as an array of bulk strings, so the writer can
        // encode one for the parser to read.
        ASSERT_TRUE(write_reply(w, Reply::array(std::move(req))));  // a request is an array of bulks
        ASSERT_TRUE(w.flush());
    }
    ConnReader reader(server_in);
    ParsedRequest r = read_request(reader);
    ASSERT_EQ(r.kind, Kind::Args);
    EXPECT_EQ(r.args, (Args{"SET", "k", std::string(20000, 'v')}));

    ::shutdown(server_in.fd(), SHUT_RDWR);
    // The peer has gone: the send must fail with EPIPE, not kill the process with the signal.
    ConnWriter w(client_out);
    // A 10000-byte bulk is larger than the writer's buffer, so write_reply sends it at once, and
    // that send meets the shut-down peer.
    auto sent = write_reply(w, Reply::bulk(std::string(10000, 'x')));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().os_errno, EPIPE);
}

}  // namespace
}  // namespace tolvex::server
