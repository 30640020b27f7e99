/*
 * Checks the byte format of the WAL and what store operations append to it. The CRC-32 tests
 * compare the library's result with a bit-at-a-time reference, and the varint tests check the
 * limits of a ten-byte value. The append tests run real operations on a LoggedStore and read the
 * file back through raw() or records(). A write that fails or is refused leaves the change in
 * memory and sets last_error, and segment_bytes still equals the bytes in the file.
 * set_wal_payload_limit_for_testing is process-wide, so each test that lowers it raises it back to
 * 0xffffffff before it checks results.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>

#include "core/persist/format.hpp"
#include "core/persist/wal.hpp"
#include "hook_fixture.hpp"
#include "wal_fixture.hpp"

namespace tolvex {
namespace {

using testing::LoggedStore;

// Writes each byte as two lowercase hex digits, high nibble first, separated by spaces: "ab"
// becomes "61 62".
std::string hex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

TEST(WalFormat, Crc32KnownValues) {
    EXPECT_EQ(persist::crc32("", 0), 0u);
    // This is the standard check value of reflected CRC-32 over the nine ASCII digits.
    EXPECT_EQ(persist::crc32("123456789"), 0xcbf43926u);
    // Split computation equals whole computation (slicing path and byte path).
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    // The running state starts from kCrcInit and only crc32_finish turns it into the value; a
    // split at 13 bytes must match the result of one call over the whole buffer.
    uint32_t st = persist::kCrcInit;
    st = persist::crc32_update(st, data.data(), 13);
    st = persist::crc32_update(st, data.data() + 13, data.size() - 13);
    EXPECT_EQ(persist::crc32_finish(st), persist::crc32(data));
}

TEST(WalFormat, Crc32MatchesBitwiseReferenceAtEveryLengthClass) {
    // The reference takes one bit per step with the reflected polynomial 0xedb88320, starting from
    // all ones and inverting at the end.
    auto bitwise = [](const std::string& d) {
        uint32_t c = 0xffffffffu;
        for (unsigned char b : d) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        }
        return c ^ 0xffffffffu;
    };
    std::string data;
    uint64_t x = 12345;
    // The lengths sit on both sides of 8, 64 and 128 and include zero and large sizes, so every
    // mix of whole blocks and leftover bytes is covered.
    for (size_t len : {0u, 1u, 7u, 8u, 15u, 63u, 64u, 65u, 79u, 127u, 128u, 200u, 4096u, 65537u}) {
        data.resize(len);
        for (auto& ch : data) {
            // A 64-bit linear congruential step with its top byte taken gives the same bytes on
            // every run, so a failure can be repeated.
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            ch = static_cast<char>(x >> 56);
        }
        EXPECT_EQ(persist::crc32(data), bitwise(data)) << len;
        // Continuing a running CRC across an odd split gives the same value.
        uint32_t st = persist::crc32_update(persist::kCrcInit, data.data(), len / 3);
        st = persist::crc32_update(st, data.data() + len / 3, len - len / 3);
        EXPECT_EQ(persist::crc32_finish(st), bitwise(data)) << len;
    }
}

TEST(WalFormat, ByteExamples) {
    LoggedStore ls;
    ls.store->set("ab", "v", std::nullopt, false, false);
    const std::string_view k[] = {"ab"};
    {
        // The entry is removed directly under the shard's exclusive lock; the file then holds a
        // 12-byte frame for it between the Set and the flush record.
        const uint64_t h = Store::key_hash("ab");
        ExclusiveGuard g(ls.store->shard(0).lock);
        ls.store->remove_entry(0, h, "ab");
    }
    // wal_append frames whatever the callback encodes into the sink; here that is a one-byte flush
    // payload, a 9-byte frame.
    wal_append(*ls.store, [](WalSink& buf) { encode_flush_record(buf); });
    std::string raw = ls.raw();
    // Frame 8, type 1, expiry 8, key length 1, the key "ab" 2 and the value "v" 1 come to 21
    // bytes; the value has no length byte.
    const size_t set_len = 8 + 1 + 8 + 1 + 2 + 1;
    // 21 for the Set, 12 for the removal (8 + type + key length + two key bytes) and 9 for the
    // flush give 42 bytes.
    ASSERT_EQ(raw.size(), set_len + 12 + 9);
    EXPECT_EQ(hex(raw.substr(set_len, 12)), "04 00 00 00 6b 99 93 57 02 02 61 62");
    EXPECT_EQ(hex(raw.substr(set_len + 12)), "01 00 00 00 a6 a3 b4 db 0c");
    // The segment's byte count must match the file size, so any frame that was written but not
    // counted, or counted but not written, shows up here.
    EXPECT_EQ(ls.persistence().wal.segment_bytes, raw.size());
    (void)k;
}

TEST(WalFormat, StringOperationsLogWhatTheyDid) {
    LoggedStore ls;
    auto& s = *ls.store;
    ls.clock->set(5000);
    // With the clock at 5000 ms, a TTL of 250 is logged as the absolute expiry 5250.
    s.set("k", "v", 250, false, false);
    // The append is logged as a Set of the whole new value "vw", and the key's expiry carries
    // over.
    s.append("k", "w");
    // The increment is logged as a Set of the resulting decimal text with expiry 0, because the
    // key did not exist before.
    s.incr_by("n", 12);
    const std::pair<std::string_view, std::string_view> pairs[] = {{"x", "1"}, {"y", ""}};
    // mset logs one Set record per pair, in order, and an empty value is kept as a record.
    s.mset(pairs);
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 5u);
    for (auto& r : recs) EXPECT_EQ(r.type, WalRecordType::Set);
    EXPECT_EQ(recs[0].key, "k");
    EXPECT_EQ(recs[0].value, "v");
    EXPECT_EQ(recs[0].expires_at, 5250u);
    EXPECT_EQ(recs[1].value, "vw");
    EXPECT_EQ(recs[1].expires_at, 5250u);
    EXPECT_EQ(recs[2].key, "n");
    EXPECT_EQ(recs[2].value, "12");
    EXPECT_EQ(recs[2].expires_at, 0u);
    EXPECT_EQ(recs[3].key, "x");
    EXPECT_EQ(recs[4].key, "y");
    EXPECT_EQ(recs[4].value, "");
}

TEST(WalFormat, EmptySetRecordIsTenBytes) {
    std::string buf;
    // Type 1, expiry 8 and key length 1 make 10 bytes; the empty key and the empty value add
    // nothing.
    encode_set_record(buf, "", 0, "");
    EXPECT_EQ(buf.size(), 10u);
    auto r = decode_wal_record(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "");
    EXPECT_EQ(r->value, "");
}

TEST(WalFormat, DecodingFailures) {
    struct Case {
        std::string payload;
        const char* error;  // nullptr = decodes
    };
    // A type byte of 1 followed by eight zero bytes ends before the key length, so the record is
    // truncated.
    std::string nine(9, '\0');
    nine[0] = 1;
    std::string del_extra = std::string("\x02\x01z", 3) + "trailing";
    std::string expire_extra = std::string("\x03", 1) + std::string(8, '\0') + std::string("\x01k", 2) + "xx";
    std::string flush_extra = "\x0c" "abc";
    std::string pop_extra = std::string("\x08\x01k", 3) + "x";
    // The record declares three items but carries only two, so it runs out of bytes.
    std::string list_short = std::string("\x0a\x01k\x03\x01" "a\x01" "b", 8);
    // The key length is 5 but only two key bytes follow.
    std::string key_short = std::string("\x02\x05" "ab", 4);
    const Case cases[] = {
        {"", "WAL record malformed: truncated"},
        {std::string(1, '\0'), "WAL record malformed: unknown operation"},
        {std::string(1, '\x0d'), "WAL record malformed: unknown operation"},
        {nine, "WAL record malformed: truncated"},
        {std::string("\x01", 1) + std::string(7, '\0'), "WAL record malformed: truncated"},
        {list_short, "WAL record malformed: truncated"},
        {key_short, "WAL record malformed: truncated"},
        {del_extra, nullptr},
        {expire_extra, nullptr},
        {flush_extra, nullptr},
        {pop_extra, nullptr},
    };
    for (const Case& c : cases) {
        auto r = decode_wal_record(c.payload);
        // The extra cases show that bytes left over after a complete record are accepted and not
        // treated as an error.
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << hex(c.payload);
        } else {
            ASSERT_FALSE(r.has_value()) << hex(c.payload);
            EXPECT_EQ(r.error().message, c.error) << hex(c.payload);
            EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
        }
    }
}

TEST(WalFormat, VarintTenthByteRules) {
    auto decode = [](std::string bytes) {
        WalCursor c{reinterpret_cast<const unsigned char*>(bytes.data()),
                    reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size())};
        return decode_varint(c);
    };
    std::string nine_ff(9, '\xff');
    // Nine 0xff bytes give 63 one-bits at 7 bits per byte; the tenth byte's low bit supplies bit
    // 63.
    auto a = decode(nine_ff + '\x01');
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, ~uint64_t{0});
    auto b = decode(nine_ff + '\x7f');  // only the lowest bit of the tenth byte counts
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, *a);
    // A tenth byte with its continuation bit set would run past 64 bits, so it is refused.
    EXPECT_FALSE(decode(nine_ff + '\x80'));
    EXPECT_FALSE(decode(nine_ff));  // ends before the last byte
    // 0xac gives 0x2c (44) with its continuation bit, and 0x02 adds 2 × 128, so the value is 300.
    auto small = decode(std::string("\xac\x02", 2));
    ASSERT_TRUE(small);
    EXPECT_EQ(*small, 300u);
    std::string out;
    persist::append_varint(out, ~uint64_t{0});
    // The largest value needs all ten bytes, and the encoder writes its last one as 0x01.
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(out[9]), 0x01);
}

TEST(WalAppend, OversizedPayloadIsRefusedAndOperationSucceeds) {
    LoggedStore ls;
    // With a limit of 64 the 71-byte payload is refused, while the payload for "j" is 1 + 8 + 1 +
    // 1 + 10 = 21 bytes and is written.
    set_wal_payload_limit_for_testing(64);
    EXPECT_TRUE(ls.store->set("k", std::string(60, 'x'), std::nullopt, false, false).value());  // 8+1+1+1+60 = 71
    EXPECT_TRUE(ls.store->set("j", std::string(10, 'x'), std::nullopt, false, false).value());
    set_wal_payload_limit_for_testing(0xffffffffull);
    EXPECT_EQ(ls.store->get("k").value(), std::string(60, 'x'));
    EXPECT_EQ(ls.persistence().status.last_error, "WAL append failed: WAL record over 4 GiB");
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].key, "j");
    // The refused record writes no bytes and is not counted in segment_bytes.
    EXPECT_EQ(ls.persistence().wal.segment_bytes, ls.raw().size());
}

TEST(WalAppend, WriteFailureIsRecordedAndOperationSucceeds) {
    LoggedStore ls;
    // Swap in a read-only descriptor: every write fails with EBADF.
    int ro = ::open(ls.wal_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    int rw = ls.persistence().wal.file;
    ls.persistence().wal.file = ro;
    EXPECT_TRUE(ls.store->set("k", "v", std::nullopt, false, false).value());
    EXPECT_EQ(ls.store->get("k").value(), "v");
    ASSERT_TRUE(ls.persistence().status.last_error.has_value());
    EXPECT_EQ(*ls.persistence().status.last_error, "WAL append failed: Bad file descriptor (os error 9)");
    // A failed write adds nothing to segment_bytes.
    EXPECT_EQ(ls.persistence().wal.segment_bytes, 0u);
    ls.persistence().wal.file = rw;
    ::close(ro);
    // The next append works again and the file holds only complete records.
    ls.store->set("j", "w", std::nullopt, false, false);
    EXPECT_EQ(ls.records().size(), 1u);
}

TEST(WalAppend, PoliciesAndClosedLog) {
    for (FsyncPolicy p : {FsyncPolicy::Always, FsyncPolicy::EverySec, FsyncPolicy::Never}) {
        LoggedStore ls(1, 0, EvictionPolicy::NoEviction, p);
        ls.store->set("k", "v", std::nullopt, false, false);
        // Frame 8 plus a payload of 12: type 1, expiry 8, key length 1, key 1 and value 1.
        EXPECT_EQ(ls.persistence().wal.segment_bytes, 8u + 12u);  // type, expiry, key length, key, value
        // Only EverySec leaves the log dirty after an append, for the periodic sync to clear.
        EXPECT_EQ(ls.persistence().wal.dirty, p == FsyncPolicy::EverySec);
        EXPECT_FALSE(ls.persistence().status.last_error.has_value());
    }
    LoggedStore ls;
    ::close(ls.persistence().wal.file);
    // A descriptor of -1 means no log: the append is skipped without writing anything and without
    // setting an error.
    ls.persistence().wal.file = -1;
    ls.store->set("k", "v", std::nullopt, false, false);
    EXPECT_EQ(ls.raw().size(), 0u);
    EXPECT_FALSE(ls.persistence().status.last_error.has_value());
}

// The framing buffer after one Set record of `record` bytes (frame included), written or refused.
struct BufferCase {
    // Used as the test's suffix by the instantiation's name generator.
    const char* name;
    // The size includes the 8-byte frame, so the value written is this size minus
    // kSetRecordOverhead.
    size_t record;
    // When true, the payload limit is dropped to 64 so the record is refused.
    bool refused;
    bool whole;      // the record is framed whole in the buffer, which keeps that capacity
    int hook_calls;  // the blocking hook is told before a write, and when a record turns large
};
// Makes gtest print a parameter by its name instead of dumping its bytes.
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class WalBufferTest : public ::testing::TestWithParam<BufferCase> {};

// A Set record of key "k" is 19 bytes and its value: frame 8, type 1, expires_at 8, key length 1, key 1.
constexpr size_t kSetRecordOverhead = 19;

TEST_P(WalBufferTest, NoRecordLeavesALargeBufferBehind) {
    const BufferCase& c = GetParam();
    LoggedStore ls;
    // For a 120-byte record this is a value of 101 bytes.
    const std::string value(c.record - kSetRecordOverhead, 'x');
    if (c.refused) set_wal_payload_limit_for_testing(64);
    // Counts the blocking-hook calls made while the set runs: one for a write, one when a record
    // turns large, and none when a small record is refused before any write.
    const int calls = testing::hook_calls([&] { ASSERT_TRUE(ls.store->set("k", value, std::nullopt, false, false)); });
    set_wal_payload_limit_for_testing(0xffffffffull);
    EXPECT_EQ(calls, c.hook_calls);
    const std::string& buf = ls.persistence().wal.buf;
    // A large record stages only its short fields in the buffer: whatever its size, the buffer stays
    // below twice the kept record, as after the largest record framed whole.
    EXPECT_LT(buf.capacity(), 2 * kWalKeptRecord);
    // A record framed whole makes the buffer grow to at least its size, and the buffer keeps that
    // capacity after the write.
    if (c.whole) {
        EXPECT_GE(buf.capacity(), c.record);
    }
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), c.refused ? 0u : 1u);
    if (!c.refused) {
        EXPECT_EQ(recs[0].value, value);
    }
    // A written record adds exactly its frame size to segment_bytes; a refused one adds nothing.
    EXPECT_EQ(ls.persistence().wal.segment_bytes, c.refused ? 0u : c.record);

    // The next small record is framed as before, in a buffer that it keeps.
    ASSERT_TRUE(ls.store->set("k", "short", std::nullopt, false, false));
    recs = ls.records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().value, "short");
    // "short" needs 19 + 5 = 24 bytes, so the buffer must still be able to hold it after the large
    // record.
    EXPECT_GE(buf.capacity(), kSetRecordOverhead + 5);
    EXPECT_LT(buf.capacity(), 2 * kWalKeptRecord);
}

// The cases sit below, at and just past kWalKeptRecord, along with one 4 MiB record and a refused
// record on each side of the limit.
INSTANTIATE_TEST_SUITE_P(
    WalAppend, WalBufferTest,
    ::testing::Values(BufferCase{"Small", 120, false, true, 1},
                      BufferCase{"AtTheLimit", kWalKeptRecord, false, true, 1},
                      BufferCase{"PastTheLimit", kWalKeptRecord + 1, false, false, 1},
                      BufferCase{"Large", 4u << 20, false, false, 1},
                      BufferCase{"RefusedSmall", 120, true, true, 0},
                      BufferCase{"RefusedLarge", kWalKeptRecord + 1, true, false, 1}),
    [](const ::testing::TestParamInfo<BufferCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvex
