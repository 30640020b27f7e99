/*
 * Tests the snapshot format by comparing the writer's bytes with an encoder written here (Enc,
 * reference_crc32, snapshot_file), so a fault shared by the writer and its own reader still shows.
 * Write tests cover empty and mixed-kind stores, varint lengths, write counts at each buffer fill,
 * and reported write errors. Read tests cover varints at their ten-byte limit, the reader's length
 * limit, and a table of corrupt files run through both load_snapshot and Store::open. Further
 * tests cap memory for huge declared sizes and check the rules for accepted files. Each store has
 * a fixed ManualClock, so whether an entry has expired depends on one known instant.
 */
#include "core/persist/snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/clock.hpp"
#include "core/os.hpp"
#include "core/persist/loader.hpp"
#include "core/store.hpp"
#include "address_space_fixture.hpp"

namespace tolvex {
namespace {

namespace fs = std::filesystem;

// ---- an encoding of the format written independently of the code under test

uint32_t reference_crc32(std::string_view data) {
    // The checksum starts from all ones, folds each byte in bit by bit from the low bit, and is
    // inverted at the end; the loader must compute the same value over the same bytes.
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    return crc ^ 0xffffffffu;
}

// Builds bytes the way the format lays them out: fixed-width integers lowest byte first, and
// varints of seven bits per byte, low group first. Each method returns *this so a whole record can
// be written in one chained expression.
struct Enc {
    std::string out;
    Enc& u8(uint8_t v) {
        out.push_back(static_cast<char>(v));
        return *this;
    }
    Enc& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Enc& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Enc& varint(uint64_t v) {
        // The do-while writes one byte even for 0. For example, 300 becomes 0xac (low seven bits
        // 0x2c with the continuation bit) and then 0x02.
        do {
            uint8_t b = v & 0x7f;
            v >>= 7;
            u8(v != 0 ? b | 0x80 : b);
        } while (v != 0);
        return *this;
    }
    Enc& raw(std::string_view s) {
        out.append(s);
        return *this;
    }
    // A string is its length as a varint followed by its raw bytes, with no terminator, so
    // embedded zero bytes survive.
    Enc& str(std::string_view s) { return varint(s.size()).raw(s); }
};

// Eight magic bytes, a u32 version and the u64 log sequence: 20 bytes. The defaults give a valid
// header, and the arguments let tests make bad ones.
std::string header(uint64_t wal_seq, uint32_t version = 1, std::string_view magic = "ZVSNAP01") {
    return Enc{}.raw(magic).u32(version).u64(wal_seq).out;
}

// Appends the checksum of everything before it.
std::string seal(std::string body) {
    // The checksum is appended as a little-endian u32 and covers every byte before it, header
    // included.
    return body + Enc{}.u32(reference_crc32(body)).out;
}

// A whole file: header, records, end marker, count, any extra bytes, checksum.
std::string snapshot_file(uint64_t wal_seq, std::string_view records, uint64_t count, std::string_view extra = "") {
    // With no records and no extra bytes this is 20 + 1 + 8 + 4 = 33 bytes, the size the
    // empty-store test expects.
    return seal(header(wal_seq) + std::string(records) + Enc{}.u8(0xff).u64(count).raw(extra).out);
}

std::string string_record(std::string_view key, uint64_t expires_at, std::string_view value) {
    // Record type 1 holds a key, a u64 expiry (0 in these tests means none) and a value.
    return Enc{}.u8(1).str(key).u64(expires_at).str(value).out;
}

// ---- test support

class ManualClock final : public Clock {
public:
    explicit ManualClock(uint64_t ms) : ms_(ms) {}
    // The time is fixed at construction and nothing here changes it, so every expiry decision in a
    // test uses the same instant.
    uint64_t now_ms() const override { return ms_.load(); }

private:
    std::atomic<uint64_t> ms_;
};

std::shared_ptr<Store> make_store(uint64_t now = 0, uint64_t shards = 4) {
    StoreConfig cfg;
    cfg.shards = shards;
    cfg.sweep_interval_ms = 0;
    // Every store in this file gets its own ManualClock reading `now`, so writer, reference and
    // loader all agree on what has expired.
    return Store::build(cfg, std::make_shared<ManualClock>(now));
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::path(::testing::TempDir()) / "tolvex-snap-XXXXXX").string();
        // mkdtemp fills in the X's and creates the directory; without it no test can run, so
        // failure aborts.
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string str() const { return path_.string(); }
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Saves the store into dir/snapshot.zvs; returns the record count.
uint64_t save(Store& store, const TempDir& dir, uint64_t wal_seq) {
    // O_TRUNC clears an earlier file so no old bytes remain past the new end; a failed write
    // yields 0 records.
    auto fd = os::open_file(dir.file("snapshot.zvs"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    EXPECT_TRUE(fd.has_value());
    auto n = write_store_snapshot(store, fd->get(), wal_seq);
    EXPECT_TRUE(n.has_value()) << n.error().message;
    return n.value_or(0);
}

Entry* entry_of(Store& s, std::string_view key) {
    // One hash picks both the shard and the slot, the same way the store looks a key up.
    const uint64_t h = Store::key_hash(key);
    return s.find_entry(s.shard_of(h), h, key);
}

// Every record the store should produce, in the writer's visiting order (shards ascending, then each
// table's slot order; hash pairs and set members in their table's order), skipping entries expired at
// now.
std::string expected_records(Store& s, uint64_t now, uint64_t* count) {
    Enc e;
    *count = 0;
    // Shards are visited in ascending order and each table in its for_each order, which the writer
    // must follow for the bytes to match.
    for (uint64_t i = 0; i < s.shard_count(); ++i) {
        s.shard(i).table.for_each([&](const Entry& en) {
            // An entry whose expiry equals `now` counts as expired and is left out, as are earlier
            // ones; 0 means no expiry.
            if (en.expires_at != 0 && en.expires_at <= now) return;
            ++*count;
            if (en.is_string()) {
                e.u8(1).str(en.key()).u64(en.expires_at).str(en.str_value());
                return;
            }
            const Collection& c = en.coll()->collection;
            if (const ByteList* l = c.list()) {
                // Collections use types 2 (list), 3 (hash) and 4 (set), each with a varint element
                // count after the expiry.
                e.u8(2).str(en.key()).u64(en.expires_at).varint(l->size());
                // List elements go out in index order; a hash writes field then value for each
                // pair.
                for (uint64_t k = 0; k < l->size(); ++k) e.str(l->at(k));
            } else if (const ByteHash* h = c.hash()) {
                e.u8(3).str(en.key()).u64(en.expires_at).varint(h->size());
                h->for_each([&](const HashPair& p) { e.str(p.field).str(p.value); });
            } else if (const ByteSet* st = c.set()) {
                e.u8(4).str(en.key()).u64(en.expires_at).varint(st->size());
                st->for_each([&](const std::string& m) { e.str(m); });
            }
        });
    }
    return e.out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---- writing

TEST(SnapshotTest, EmptyStoreIsThirtyThreeBytes) {
    TempDir dir;
    auto store = make_store();
    EXPECT_EQ(save(*store, dir, 7), 0u);
    const std::string bytes = read_file(dir.file("snapshot.zvs"));
    // Magic, version 1, log sequence 7, the 0xff end marker and a zero count: 29 bytes, plus the
    // 4-byte checksum.
    const std::string body = std::string("ZVSNAP01\x01\x00\x00\x00", 12) + std::string("\x07\0\0\0\0\0\0\0", 8) +
                             std::string("\xff\0\0\0\0\0\0\0\0", 9);
    ASSERT_EQ(bytes.size(), 33u);
    EXPECT_EQ(bytes, body + Enc{}.u32(reference_crc32(body)).out);

    auto loaded = make_store();
    // Loading reports the log sequence from the header and the size of the whole file.
    auto info = load_snapshot(*loaded, dir.str());
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->wal_seq, 7u);
    EXPECT_EQ(info->size, 33u);
    EXPECT_EQ(loaded->len(), 0u);
}

// Every kind, expiry at the save instant and around it, empty and multi-byte-length strings, a value
// larger than the writer's buffer, and enough keys to cross the buffer boundary many times.
TEST(SnapshotTest, RoundTripOfEveryKindMatchesIndependentEncoding) {
    constexpr uint64_t kNow = 1'000'000;
    TempDir dir;
    auto store = make_store(kNow);
    for (int i = 0; i < 3000; ++i)
        store->restore_string("key:" + std::to_string(i), std::string(static_cast<size_t>(i % 300), 'a' + i % 26), 0);
    // An empty key with an empty value must still round-trip as a record.
    store->restore_string("", "", 0);
    store->restore_string(std::string(200, 'k'), std::string(200'000, 'v'), 0);
    store->restore_string("expires-now", "x", kNow);        // not written: expires_at == now
    store->restore_string("expired", "x", kNow - 1);        // not written
    store->restore_string("expires-next", "y", kNow + 1);   // written with that instant
    store->restore_string(std::string("bin\0\xff", 5), std::string("\0\x01\x80", 3), 0);
    ASSERT_TRUE(store->push("list", {"a", "", std::string(130, 'b')}, ListSide::Right).has_value());
    ASSERT_TRUE(store->push("list", {"front"}, ListSide::Left).has_value());
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(store->hset("hash", "f" + std::to_string(i), std::string(static_cast<size_t>(i), 'h')).has_value());
    ASSERT_TRUE(store->sadd("set", {"m1", "m2", "", std::string(1000, 'm')}).has_value());
    ASSERT_TRUE(store->push("list-expiring", {"z"}, ListSide::Right).has_value());
    ASSERT_TRUE(store->pexpire("list-expiring", 5000));
    ASSERT_TRUE(store->sadd("set-expired", {"gone"}).has_value());
    // The expiry is set directly on the entry to exactly the save instant, so it is skipped just
    // like "expires-now".
    entry_of(*store, "set-expired")->expires_at = kNow;

    const uint64_t written = save(*store, dir, 42);
    uint64_t count = 0;
    // The reference walks the saved store itself, so its record order matches the writer's.
    const std::string records = expected_records(*store, kNow, &count);
    EXPECT_EQ(written, count);
    EXPECT_EQ(count, store->len());  // the store's clock reads kNow: exactly the live keys
    const std::string file = read_file(dir.file("snapshot.zvs"));
    // The sizes are compared first so a mismatch gives a short message before the full byte
    // comparison.
    ASSERT_EQ(file.size(), snapshot_file(42, records, count).size());
    EXPECT_TRUE(file == snapshot_file(42, records, count)) << "snapshot bytes differ from the reference encoding";

    auto loaded = make_store(kNow);
    auto info = load_snapshot(*loaded, dir.str());
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->wal_seq, 42u);
    EXPECT_EQ(info->size, file.size());
    EXPECT_EQ(loaded->len(), count);
    EXPECT_EQ(entry_of(*loaded, "expires-now"), nullptr);
    EXPECT_EQ(entry_of(*loaded, "expired"), nullptr);
    EXPECT_EQ(entry_of(*loaded, "set-expired"), nullptr);

    // Every written entry comes back with its kind, expiry, contents and accounted cost.
    for (uint64_t i = 0; i < store->shard_count(); ++i) {
        store->shard(i).table.for_each([&](const Entry& orig) {
            if (orig.expires_at != 0 && orig.expires_at <= kNow) return;
            const std::string key(orig.key());
            SCOPED_TRACE(key.substr(0, 40));
            const Entry* got = entry_of(*loaded, key);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->expires_at, orig.expires_at);
            // The accounted cost is rebuilt on load and must equal what the live entry was
            // charged.
            EXPECT_EQ(got->cost(), orig.cost());
            ASSERT_EQ(got->is_string(), orig.is_string());
            if (orig.is_string()) {
                EXPECT_EQ(got->str_value(), orig.str_value());
                return;
            }
            EXPECT_EQ(got->coll()->collection.tag(), orig.coll()->collection.tag());
            EXPECT_EQ(got->coll()->collection.element_count(), orig.coll()->collection.element_count());
        });
    }
    EXPECT_EQ(loaded->get("expires-next").value(), "y");
    // The file holds kNow + 1 and the loading store's clock reads kNow, so one millisecond
    // remains.
    EXPECT_EQ(loaded->pttl("expires-next"), 1);
    EXPECT_EQ(loaded->get(std::string("bin\0\xff", 5)).value(), std::string("\0\x01\x80", 3));
    EXPECT_EQ(loaded->lrange("list", 0, -1).value(),
              (std::vector<std::string>{"front", "a", "", std::string(130, 'b')}));
    EXPECT_EQ(loaded->pttl("list-expiring"), 5000);
    auto pairs = loaded->hgetall("hash").value();
    auto orig_pairs = store->hgetall("hash").value();
    // Two stores may hold hash pairs in different orders, so both lists are sorted before
    // comparing.
    std::sort(pairs.begin(), pairs.end());
    std::sort(orig_pairs.begin(), orig_pairs.end());
    EXPECT_EQ(pairs, orig_pairs);
    EXPECT_EQ(sorted(loaded->smembers("set").value()), sorted({"m1", "m2", "", std::string(1000, 'm')}));
}

TEST(SnapshotTest, WriterUsesShortestVarints) {
    TempDir dir;
    const std::string path = dir.file("v");
    const uint64_t values[] = {0, 1, 127, 128, 16383, 16384, (1ull << 63) - 1, 1ull << 63, ~0ull};
    {
        auto fd = os::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_TRUE(fd.has_value());
        SnapshotWriter w(fd->get());
        for (uint64_t v : values) ASSERT_TRUE(w.write_varint(v).has_value());
        ASSERT_TRUE(w.flush().has_value());
    }
    Enc ref;
    for (uint64_t v : values) ref.varint(v);
    EXPECT_EQ(read_file(path), ref.out);
    // 0, 1 and 127 fit in one byte; 128 and 16383 take two; 16384 takes three; 2^63 - 1 needs 63
    // bits, so nine bytes; 2^63 and ~0 need 64 bits, so ten.
    EXPECT_EQ(ref.out.size(), 1 + 1 + 1 + 2 + 2 + 3 + 9 + 10 + 10u);
}

TEST(SnapshotTest, WriteFailureIsReported) {
    TempDir dir;
    write_file(dir.file("ro"), "");
    auto fd = os::open_file(dir.file("ro"), O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    SnapshotWriter w(fd->get());
    // The descriptor is read-only, so the header write only succeeds because it is buffered.
    ASSERT_TRUE(w.write_header(1).has_value());  // only buffered
    // finish flushes the buffer, and the failed write(2) comes back as the OS error text with its
    // number.
    auto r = w.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Bad file descriptor (os error 9)");
}

// Counts the write(2)s that go through the os layer while it lives (a fault that lets every call
// through).
class WriteCounter {
public:
    // A fault that may fire zero times never fails a call but still counts each one.
    WriteCounter() { os::arm_fault({.op = os::FaultOp::Write, .err = EIO, .skip = 0, .times = 0}); }
    ~WriteCounter() { os::disarm_faults(); }
    uint64_t writes() const { return os::fault_calls(os::FaultOp::Write); }
};

TEST(SnapshotTest, SmallSnapshotIsOneWrite) {
    TempDir dir;
    auto store = make_store();
    for (int i = 0; i < 100; ++i) store->restore_string("key:" + std::to_string(i), std::string(50, 'v'), 0);
    uint64_t writes;
    {
        WriteCounter counter;
        EXPECT_EQ(save(*store, dir, 3), 100u);
        writes = counter.writes();
    }
    // The whole file fits in the writer's buffer, so it goes out in a single write(2).
    EXPECT_EQ(writes, 1u);
    auto loaded = make_store();
    auto info = load_snapshot(*loaded, dir.str());
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(loaded->len(), 100u);
}

// The trailer leaves `room` bytes free in the buffer before the checksum: with four or more the
// checksum goes out in the same write as the rest, with fewer the buffer goes out first. Either way
// the checksum covers exactly the bytes before it.
TEST(SnapshotTest, ChecksumFollowsTheBytesItCoversAtEveryBufferFill) {
    struct Case {
        size_t room;
        uint64_t writes;
    };
    const Case cases[] = {{0, 2}, {1, 2}, {3, 2}, {4, 1}, {5, 1}, {1000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("room " + std::to_string(c.room));
        TempDir dir;
        const std::string path = dir.file("snapshot.zvs");
        // The filler is sized so that after the header, the filler and the 9-byte end marker and
        // count, exactly `room` bytes of the buffer are left for the 4-byte checksum.
        const std::string filler(SnapshotWriter::kBufferSize - kSnapshotHeaderSize - 9 - c.room, 'r');
        uint64_t writes;
        {
            auto fd = os::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ASSERT_TRUE(fd.has_value());
            WriteCounter counter;
            SnapshotWriter w(fd->get());
            ASSERT_TRUE(w.write_header(9).has_value());
            ASSERT_TRUE(w.write_raw(filler).has_value());
            ASSERT_TRUE(w.finish().has_value());
            writes = counter.writes();
        }
        EXPECT_EQ(writes, c.writes);
        const std::string file = read_file(path);
        // For room 0 the file is kBufferSize + 4 bytes; each extra byte of room makes it one byte
        // shorter.
        ASSERT_EQ(file.size(), SnapshotWriter::kBufferSize - c.room + 4);
        // The filler stands where records would be, with a count of 0, so the reference built with
        // the same bytes must match exactly.
        EXPECT_TRUE(file == snapshot_file(9, filler, 0)) << "bytes or checksum differ from the reference";
    }
}

// ---- reading: varints

class ReaderOverBytes {
public:
    // SnapshotReader reads from a descriptor up to a byte limit, so the bytes are first written to
    // a real file; the limit is set to their length.
    explicit ReaderOverBytes(std::string_view bytes) {
        write_file(dir_.file("r"), bytes);
        fd_ = std::move(os::open_file(dir_.file("r"), O_RDONLY).value());
        reader_ = std::make_unique<SnapshotReader>(fd_.get(), bytes.size());
    }
    SnapshotReader& operator*() { return *reader_; }
    SnapshotReader* operator->() { return reader_.get(); }

private:
    TempDir dir_;
    os::Fd fd_;
    std::unique_ptr<SnapshotReader> reader_;
};

// Nine bytes with the continuation bit set give 63 bits of payload, so the tenth byte of a varint
// is the last allowed.
std::string nine_continuations(uint8_t first = 0x80) {
    return std::string(1, static_cast<char>(first)) + std::string(8, '\x80');
}

TEST(SnapshotTest, VarintTenthByteContributesOnlyBit63) {
    {
        ReaderOverBytes r(nine_continuations(0x85) + "\x01");
        // 0x85 gives 5, the eight 0x80 bytes give zeros, and the tenth byte's low bit lands at bit
        // 63.
        EXPECT_EQ(r->read_varint().value(), (1ull << 63) | 5);
    }
    {
        ReaderOverBytes r(nine_continuations(0x85) + "\x7f");
        // All of 0x7f except its low bit is dropped, so the value is the same as with 0x01.
        EXPECT_EQ(r->read_varint().value(), (1ull << 63) | 5);
    }
    {
        // Bits 1 to 6 of the tenth byte are dropped: a ten-byte encoding of 5.
        ReaderOverBytes r(nine_continuations(0x85) + "\x7e" + "z");
        EXPECT_EQ(r->read_varint().value(), 5u);
        // The next byte is 'z', so exactly ten bytes were consumed.
        EXPECT_EQ(r->read_u8().value(), 'z');
    }
    for (uint64_t v : {uint64_t{0}, uint64_t{300}, ~uint64_t{0}}) {
        ReaderOverBytes r(Enc{}.varint(v).out);
        EXPECT_EQ(r->read_varint().value(), v);
        EXPECT_EQ(r->remaining(), 0u);
    }
}

TEST(SnapshotTest, VarintTenthByteWithContinuationOverflows) {
    {
        // The byte after the tenth is consumed, whatever it holds, before the failure.
        ReaderOverBytes r(nine_continuations() + "\x80" + std::string(1, '\0') + "tail");
        auto v = r->read_varint();
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(v.error().message, "snapshot: varint overflow");
        // The four bytes of "tail" remain, so eleven were read before the overflow was reported.
        EXPECT_EQ(r->remaining(), 4u);
    }
    {
        ReaderOverBytes r(nine_continuations() + "\x80");
        // With no byte after the continued tenth byte, the short read is reported instead of the
        // overflow.
        auto v = r->read_varint();
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().kind, IoErrorKind::UnexpectedEof);
        EXPECT_EQ(v.error().message, "failed to fill whole buffer");
    }
    {
        ReaderOverBytes r("\x80\x80");
        auto v = r->read_varint();
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().kind, IoErrorKind::UnexpectedEof);
    }
}

TEST(SnapshotTest, ReaderStopsAtItsLimit) {
    TempDir dir;
    write_file(dir.file("r"), std::string("\x03" "abcdef", 7));
    auto fd = os::open_file(dir.file("r"), O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    // The limit of 4 covers the length byte and "abc"; the next read fails as short even though
    // the file holds more.
    SnapshotReader r(fd->get(), 4);  // the file holds more, the limit does not
    EXPECT_EQ(r.read_bytes().value(), "abc");
    auto next = r.read_u8();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message, "failed to fill whole buffer");
}

// ---- reading: the failure table

struct FailCase {
    const char* name;
    std::function<std::string()> file;
    IoErrorKind kind;
    std::string message;
    bool restores_nothing = false;  // rejected by the checksum pass
};

// gtest prints each case by its name instead of dumping the struct's bytes.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

const std::string kShort = "failed to fill whole buffer";

std::string flip_byte(std::string f, size_t at) {
    // Flipping the lowest bit of one byte is enough for the checksum to differ.
    f[at] = static_cast<char>(f[at] ^ 0x01);
    return f;
}

class SnapshotFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(SnapshotFailure, LoadFailsWithReason) {
    const FailCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("snapshot.zvs"), c.file());
    auto store = make_store();
    auto r = load_snapshot(*store, dir.str());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    // Only checksum failures are known to restore nothing; for the other cases the test does not
    // check what was restored before the error.
    if (c.restores_nothing) {
        EXPECT_EQ(store->len(), 0u);
    }
}

// The same files through Store::open, which reads the snapshot in one pass, judging the checksum at
// the end, and applies the records as they are parsed, on the opening thread or on loader workers:
// the same error, and the directory released.
TEST_P(SnapshotFailure, OpenFailsWithTheSameReason) {
    const FailCase& c = GetParam();
    for (int workers : {0, 3}) {
        TempDir dir;
        write_file(dir.file("snapshot.zvs"), c.file());
        StoreConfig cfg;
        cfg.persist_dir = dir.str();
        cfg.sweep_interval_ms = 0;
        cfg.snapshot_interval = 0;
        cfg.fsync = FsyncPolicy::Never;
        // The worker count goes back to -1 before any assertion can return early, so later tests
        // do not inherit it.
        set_load_workers_for_testing(workers);
        auto s = Store::open(cfg);
        set_load_workers_for_testing(-1);
        ASSERT_FALSE(s.has_value()) << workers << " workers";
        EXPECT_EQ(s.error().kind, c.kind) << workers << " workers";
        EXPECT_EQ(s.error().message, c.message) << workers << " workers";
        // No LOCK file left behind means the failed open released the directory.
        EXPECT_FALSE(fs::exists(dir.file("LOCK")));
    }
}

// 13 bytes: type, key "k", zero expiry and value "v"; in a file it sits right after the 20-byte
// header.
const std::string kOneRecord = string_record("k", 0, "v");

// Each file is built with the reference encoder. Files under 33 bytes are too short to be a
// snapshot at all. The checksum cases flip one bit and are the only ones rejected before any
// record is parsed. Every other case carries a valid checksum, so the parser itself must find the
// fault. In DuplicateKeyStillCounts, two records of one key still count as two against the
// declared one.
INSTANTIATE_TEST_SUITE_P(
    SnapshotTest, SnapshotFailure,
    ::testing::Values(
        FailCase{"Empty", [] { return std::string(); }, IoErrorKind::InvalidData, "snapshot: file truncated", true},
        FailCase{"ThirtyTwoBytes", [] { return snapshot_file(0, "", 0).substr(0, 32); }, IoErrorKind::InvalidData,
                 "snapshot: file truncated", true},
        FailCase{"ChecksumOfCountByte", [] { return flip_byte(snapshot_file(0, kOneRecord, 1), 33); },
                 IoErrorKind::InvalidData, "snapshot: checksum mismatch", true},
        FailCase{"ChecksumOfFirstByte", [] { return flip_byte(snapshot_file(0, kOneRecord, 1), 0); },
                 IoErrorKind::InvalidData, "snapshot: checksum mismatch", true},
        FailCase{"ChecksumOfLastDataByte",
                 [] {
                     std::string f = snapshot_file(0, kOneRecord, 1);
                     // Five bytes from the end is the last byte before the 4-byte checksum.
                     return flip_byte(f, f.size() - 5);
                 },
                 IoErrorKind::InvalidData, "snapshot: checksum mismatch", true},
        FailCase{"BadMagic",
                 [] { return seal(header(0, 1, "ZVSNAP02") + std::string(1, '\xff') + Enc{}.u64(0).out); },
                 IoErrorKind::InvalidData, "snapshot: bad magic"},
        FailCase{"VersionTwo", [] { return seal(header(0, 2) + std::string(1, '\xff') + Enc{}.u64(0).out); },
                 IoErrorKind::InvalidData, "snapshot: unsupported version"},
        FailCase{"TypeZero", [] { return snapshot_file(0, Enc{}.u8(0).str("k").u64(0).str("v").out, 1); },
                 IoErrorKind::InvalidData, "snapshot: unknown record type"},
        FailCase{"TypeFiveAfterGoodRecord",
                 [] { return snapshot_file(0, kOneRecord + Enc{}.u8(5).str("k").u64(0).out, 2); },
                 IoErrorKind::InvalidData, "snapshot: unknown record type"},
        FailCase{"TypeFiveKeyRunsPastEnd",
                 [] { return seal(header(0) + Enc{}.u8(5).varint(100).raw(std::string(20, 'k')).out); },
                 IoErrorKind::UnexpectedEof, kShort},
        FailCase{"VarintOverflowInKeyLength",
                 [] { return snapshot_file(0, Enc{}.u8(1).raw(nine_continuations() + "\x80").u8(0).out, 1); },
                 IoErrorKind::InvalidData, "snapshot: varint overflow"},
        FailCase{"CountMismatch", [] { return snapshot_file(0, kOneRecord + string_record("j", 0, "w"), 3); },
                 IoErrorKind::InvalidData, "snapshot: record count mismatch"},
        FailCase{"DuplicateKeyStillCounts", [] { return snapshot_file(0, kOneRecord + kOneRecord, 1); },
                 IoErrorKind::InvalidData, "snapshot: record count mismatch"},
        FailCase{"NoEndMarker", [] { return seal(header(0) + kOneRecord + string_record("j", 0, "w")); },
                 IoErrorKind::UnexpectedEof, kShort},
        FailCase{"CountCutShort", [] { return seal(header(0) + kOneRecord + "\xff" + "\x01\x00\x00"); },
                 IoErrorKind::UnexpectedEof, kShort},
        FailCase{"ValueCutShort", [] { return seal(header(0) + Enc{}.u8(1).str("k").u64(0).varint(50).raw("ab").out); },
                 IoErrorKind::UnexpectedEof, kShort},
        // Declared lengths and counts far beyond the file: the short read, without allocating for them.
        FailCase{"HugeValueLength",
                 [] { return snapshot_file(0, Enc{}.u8(1).str("k").u64(0).varint(1ull << 32).out, 1); },
                 IoErrorKind::UnexpectedEof, kShort},
        FailCase{"KeyLengthWithBit63",
                 [] { return snapshot_file(0, Enc{}.u8(1).raw(nine_continuations() + "\x01").out, 1); },
                 IoErrorKind::UnexpectedEof, kShort},
        FailCase{"HugeListCount",
                 [] { return snapshot_file(0, Enc{}.u8(2).str("k").u64(0).varint(1ull << 60).str("a").out, 1); },
                 IoErrorKind::UnexpectedEof, kShort},
        FailCase{"HugeHashCount",
                 [] { return snapshot_file(0, Enc{}.u8(3).str("k").u64(0).varint(~0ull).str("f").str("v").out, 1); },
                 IoErrorKind::UnexpectedEof, kShort},
        FailCase{"HugeSetElementLength",
                 [] { return snapshot_file(0, Enc{}.u8(4).str("k").u64(0).varint(2).str("a").varint(1ull << 40).out, 1); },
                 IoErrorKind::UnexpectedEof, kShort}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// The huge-declaration files again, in a child whose address space is capped far below what any of
// the declared sizes would need: an allocation for them would abort the child.
TEST(SnapshotTest, HugeDeclarationsAllocateNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Address-space caps cannot be applied under these sanitizers, so the test is skipped there.
    GTEST_SKIP() << "sanitizers reserve address space beyond the cap";
#else
    const std::string files[] = {
        snapshot_file(0, Enc{}.u8(1).str("k").u64(0).varint(1ull << 32).out, 1),
        snapshot_file(0, Enc{}.u8(2).str("k").u64(0).varint(1ull << 60).str("a").out, 1),
        snapshot_file(0, Enc{}.u8(3).str("k").u64(0).varint(1ull << 50).str("f").varint(3ull << 30).out, 1),
    };
    for (const std::string& f : files) {
        TempDir dir;
        write_file(dir.file("snapshot.zvs"), f);
        // Each file is loaded in a forked child so the address-space cap applies only to that
        // child and the test process keeps its own limits.
        pid_t pid = fork();
        if (pid == 0) {
            // Room for what the process already maps plus 512 MiB; the declared sizes are 1 GiB to 4 GiB.
            if (!testing::cap_address_space(512ull << 20)) _exit(3);
            try {
                auto store = make_store();
                auto r = load_snapshot(*store, dir.str());
                // The child exits 0 only when the load fails with a short read, showing it gave up
                // on the declared size without trying to allocate for it.
                _exit(!r.has_value() && r.error().kind == IoErrorKind::UnexpectedEof ? 0 : 1);
            } catch (...) {
                // An exception such as a failed allocation under the cap ends the child with code
                // 2.
                _exit(2);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result, 2: allocation failed, 3: setrlimit";
    }
#endif
}

// ---- reading: accepted files and restore rules

TEST(SnapshotTest, MissingFileIsNoSnapshot) {
    TempDir dir;
    auto store = make_store();
    auto r = load_snapshot(*store, dir.str());
    ASSERT_TRUE(r.has_value());
    // A directory with no snapshot file loads successfully as no snapshot, reporting sequence 0
    // and size 0.
    EXPECT_EQ(r->wal_seq, 0u);
    EXPECT_EQ(r->size, 0u);
}

TEST(SnapshotTest, ExtraBytesBeforeChecksumAreIgnored) {
    TempDir dir;
    // Bytes between the count and the checksum are covered by the checksum but never parsed, so
    // the file still loads.
    const std::string f = snapshot_file(9, kOneRecord, 1, "junk that only the checksum covers");
    write_file(dir.file("snapshot.zvs"), f);
    auto store = make_store();
    auto r = load_snapshot(*store, dir.str());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->wal_seq, 9u);
    EXPECT_EQ(r->size, f.size());
    EXPECT_EQ(store->get("k").value(), "v");
}

TEST(SnapshotTest, LaterRecordOfAKeyWins) {
    TempDir dir;
    // "k" is written as a string, then as a list expiring at 77; "s" is written twice as a string,
    // the second time expiring at 5.
    const std::string records = string_record("k", 0, "first") + Enc{}.u8(2).str("k").u64(77).varint(1).str("x").out +
                                string_record("s", 0, "one") + string_record("s", 5, "two");
    write_file(dir.file("snapshot.zvs"), snapshot_file(0, records, 4));
    auto store = make_store();
    ASSERT_TRUE(load_snapshot(*store, dir.str()).has_value());
    // The later record replaces the earlier one whole, kind and expiry included.
    EXPECT_EQ(store->lrange("k", 0, -1).value(), std::vector<std::string>{"x"});
    EXPECT_EQ(entry_of(*store, "k")->expires_at, 77u);
    EXPECT_EQ(entry_of(*store, "s")->str_value(), "two");
    EXPECT_EQ(entry_of(*store, "s")->expires_at, 5u);  // restored even though it has passed
    EXPECT_EQ(store->len(), 2u);                         // the clock reads 0: nothing counts as expired
}

TEST(SnapshotTest, RepeatedFieldsAndMembersCountEveryOccurrence) {
    TempDir dir;
    const std::string hash = Enc{}.u8(3).str("h").u64(0).varint(3).str("f").str("old").str("g").str("1").str("f").str(
                                     std::string(20, 'n'))
                                 .out;
    const std::string set = Enc{}.u8(4).str("s").u64(0).varint(3).str("m").str("m").str(std::string(17, 'x')).out;
    const std::string list = Enc{}.u8(2).str("l").u64(0).varint(2).str("").str(std::string(16, 'y')).out;
    write_file(dir.file("snapshot.zvs"), snapshot_file(0, hash + set + list, 3));
    auto store = make_store();
    ASSERT_TRUE(load_snapshot(*store, dir.str()).has_value());

    // The second "f" replaces the first value, so the hash holds two fields even though three
    // pairs were read.
    EXPECT_EQ(store->hget("h", "f").value(), std::string(20, 'n'));
    EXPECT_EQ(store->hlen("h").value(), 2u);
    // Every pair read is charged 56 plus its field and value: 16 each for f, old, g and 1, and 32
    // for the 20-byte value, so the replaced pair stays charged.
    EXPECT_EQ(entry_of(*store, "h")->coll()->content_bytes, (56 + 16 + 16) + (56 + 16 + 16) + (56 + 16 + 32));
    EXPECT_EQ(store->scard("s").value(), 2u);
    // Both "m" occurrences are charged 56 + 16 though scard is 2; the 17-byte member is charged 56
    // + 32.
    EXPECT_EQ(entry_of(*store, "s")->coll()->content_bytes, (56 + 16) * 2 + (56 + 32));
    EXPECT_EQ(entry_of(*store, "l")->coll()->content_bytes, (56 + 0) + (56 + 16));
    // The entry cost is 80 + 16 for an entry of the one-byte key "l", plus its 128 content bytes.
    EXPECT_EQ(entry_of(*store, "l")->cost(), 80 + 16 + 56 + 72);
}

}  // namespace
}  // namespace tolvex
