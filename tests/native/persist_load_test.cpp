// Recovery on loader workers against recovery on the opening thread alone: the same directory, opened
// both ways, must give the same store to the slot (keys, values, expiries, table layouts and rooms,
// used_memory and footprints), the same counters and notice, and leave the same files behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>

#include "core/persist/loader.hpp"
#include "core/persist/read_ahead.hpp"
#include "core/persist/replay.hpp"
#include "core/persist/snapshot.hpp"
#include "persist_fixture.hpp"

namespace tolvex {
namespace {

using namespace tolvex::testing;

// Sets the loader's worker count for one scope.
class ForcedWorkers {
public:
    explicit ForcedWorkers(int n) { set_load_workers_for_testing(n); }
    ~ForcedWorkers() { set_load_workers_for_testing(-1); }
};

// Everything about a store that recovery decides.
struct Loaded {
    std::map<std::string, std::string> contents;
    std::vector<std::vector<std::string>> slot_order;  // per shard, keys in table slot order
    std::vector<uint64_t> rooms, footprints;
    uint64_t used_memory = 0;
    uint64_t loaded_keys = 0, snapshot_bytes = 0, wal_bytes = 0;
    std::optional<std::string> last_error;
    std::map<std::string, std::string> files;  // every file left in the directory but LOCK

    bool operator==(const Loaded&) const = default;
};

Loaded open_and_describe(const std::string& dir, uint64_t shards) {
    Loaded l;
    {
        auto s = open_ok(quiet_config(dir, shards));
        l.contents = dump(*s);
        for (uint64_t i = 0; i < s->shard_count(); ++i) {
            std::vector<std::string> keys;
            s->shard(i).table.for_each([&](const Entry& e) { keys.emplace_back(e.key()); });
            l.slot_order.push_back(std::move(keys));
            l.rooms.push_back(s->shard(i).table.room());
            l.footprints.push_back(s->table_bytes(i));
        }
        l.used_memory = s->used_memory();
        auto st = s->persist_stats();
        l.loaded_keys = st->loaded_keys;
        l.snapshot_bytes = st->snapshot_bytes;
        l.wal_bytes = st->wal_bytes;
        l.last_error = st->last_error;
        // Dropped without close: nothing more is written.
    }
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "LOCK") l.files[e.path().filename().string()] = read_file(e.path());
    return l;
}

std::string copy_of(const std::string& from, const std::string& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    return to;
}

// Opens two copies of `base` (made under `scratch`) with 8 shards, one on the opening thread alone and
// one on four loader workers: both must fail with the invalid-data `message` and release the
// directory; `also` then checks each copy.
void expect_open_fails_both_ways(const std::string& base, const std::string& scratch, const std::string& message,
                                 const std::function<void(const std::string& dir)>& also = {}) {
    for (int workers : {0, 4}) {
        ForcedWorkers f(workers);
        const std::string dir = copy_of(base, scratch + "/w" + std::to_string(workers));
        auto s = Store::open(quiet_config(dir, 8));
        ASSERT_FALSE(s.has_value()) << workers;
        EXPECT_EQ(s.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(s.error().message, message);
        EXPECT_FALSE(fs::exists(dir + "/LOCK"));
        if (also) also(dir);
    }
}

// A directory with a snapshot of every value kind, a record in it over a chunk long, and after it a
// segment holding every kind of record (with a Flush in the middle when asked), expired keys for the
// purge and a torn tail; several chunks of records in all.
void build_history(const std::string& dir, uint64_t shards, bool with_flush) {
    {
        auto s = open_ok(quiet_config(dir, shards));
        for (int i = 0; i < 12000; ++i) {
            const std::string k = "k" + std::to_string(i);
            ASSERT_TRUE(s->set(k, std::string(static_cast<size_t>(i % 300), 'a' + i % 26),
                               i % 7 == 0 ? std::optional<uint64_t>(3'600'000) : std::nullopt, false, false));
            if (i % 5 == 0) {
                ASSERT_TRUE(s->push("l" + std::to_string(i % 50), {k, "x"}, ListSide::Right));
            }
            if (i % 3 == 0) {
                ASSERT_TRUE(s->hset("h" + std::to_string(i % 40), k, "v" + std::to_string(i)));
            }
            if (i % 4 == 0) {
                ASSERT_TRUE(s->sadd("z" + std::to_string(i % 30), {k, "m"}));
            }
        }
        ASSERT_TRUE(s->save().has_value());
        // Segment after the snapshot: overwrites, deletions and every collection record.
        for (int i = 0; i < 20000; ++i) {
            const std::string k = "k" + std::to_string(i % 6000);
            switch (i % 11) {
                case 0: {
                    std::string_view d[] = {k};
                    s->del(d);
                    break;
                }
                case 1:
                    s->pexpire(k, 7'200'000);
                    break;
                case 2:
                    (void)s->hset("h" + std::to_string(i % 45), k, std::string(static_cast<size_t>(i % 90), 'h'));
                    break;
                case 3: {
                    std::string_view f[] = {k, "nope"};
                    (void)s->hdel("h" + std::to_string(i % 45), f);
                    break;
                }
                case 4:
                    (void)s->push("l" + std::to_string(i % 55), {k}, i % 2 ? ListSide::Left : ListSide::Right);
                    break;
                case 5:
                    (void)s->pop("l" + std::to_string(i % 55), i % 2 ? ListSide::Left : ListSide::Right);
                    break;
                case 6:
                    (void)s->sadd("z" + std::to_string(i % 33), {k, "n" + std::to_string(i % 7)});
                    break;
                case 7: {
                    std::string_view m[] = {k, "m"};
                    (void)s->srem("z" + std::to_string(i % 33), m);
                    break;
                }
                case 8:
                    // A string where a collection was, and the other way round below.
                    (void)s->set("h" + std::to_string(i % 45), "now a string", std::nullopt, false, false);
                    break;
                default:
                    (void)s->set(k, std::string(static_cast<size_t>(100 + i % 400), 'b'), std::nullopt, false, false);
                    break;
            }
        }
        // One value longer than a read chunk.
        ASSERT_TRUE(s->set("big", std::string(Loader::kChunkBytes + 12345, 'B'), std::nullopt, false, false));
        ASSERT_TRUE(s->save().has_value());
        // The segment replayed after the snapshot.
        for (int i = 0; i < 30000; ++i) {
            (void)s->set("w" + std::to_string(i % 9000), std::string(static_cast<size_t>(150 + i % 200), 'c'),
                         std::nullopt, false, false);
            const std::string k = "k" + std::to_string(i % 7000);
            if (i % 3 == 0) {
                std::string_view d[] = {k};
                s->del(d);
            }
            if (i % 5 == 0) (void)s->hset("h" + std::to_string(i % 45), k, "late");
            if (i % 7 == 0) (void)s->pop("l" + std::to_string(i % 55), ListSide::Left);
            if (i % 11 == 0) (void)s->sadd("z" + std::to_string(i % 33), {k});
            if (i % 13 == 0) s->pexpire(k, 9'000'000);
            if (with_flush && i == 15000) s->flush();
        }
    }
    // Keys whose expiry has passed (the purge removes them with Del records), then a torn record.
    const auto segs = segments_in(dir);
    ASSERT_FALSE(segs.empty());
    const std::string last = wal_segment_path(dir, segs.back());
    for (int i = 0; i < 500; ++i) append_file(last, set_record("gone" + std::to_string(i), "v", 5));
    const std::string torn = set_record("torn", "never");
    append_file(last, torn.substr(0, torn.size() - 3));
}

TEST(LoadTest, WorkersGiveTheSequentialResultToTheSlot) {
    constexpr uint64_t kShards = 16;
    for (bool with_flush : {false, true}) {
    TempDir tmp;
    const std::string base = tmp.path() + "/history";
    build_history(base, kShards, with_flush);
    ASSERT_GT(fs::file_size(base + "/snapshot.zvs"), Loader::kChunkBytes + (1 << 20));

    Loaded sequential;
    {
        ForcedWorkers f(0);
        sequential = open_and_describe(copy_of(base, tmp.path() + "/seq"), kShards);
    }
    ASSERT_TRUE(sequential.last_error.has_value());
    EXPECT_NE(sequential.last_error->find("truncated torn WAL tail"), std::string::npos);
    EXPECT_EQ(sequential.contents.count("gone0"), 0u);
    EXPECT_EQ(sequential.contents.count("torn"), 0u);
    EXPECT_EQ(sequential.contents.count("big"), with_flush ? 0u : 1u);
    for (int workers : {1, 3, 16}) {
        ForcedWorkers f(workers);
        const Loaded parallel =
            open_and_describe(copy_of(base, tmp.path() + "/w" + std::to_string(workers)), kShards);
        EXPECT_TRUE(parallel == sequential) << workers << " workers";
        EXPECT_EQ(parallel.contents, sequential.contents) << workers << " workers";
        EXPECT_EQ(parallel.used_memory, sequential.used_memory) << workers << " workers";
    }
    // Chosen by size: this history is large enough for workers where the machine has CPUs for them.
    const Loaded chosen = open_and_describe(copy_of(base, tmp.path() + "/auto"), kShards);
    EXPECT_TRUE(chosen == sequential);
    }
}

// A record that passes its checksum and does not decode fails the open the same way on workers, after
// thousands of records were handed over, and the directory is released.
TEST(LoadTest, MalformedRecordFailsTheSameWayOnWorkers) {
    TempDir tmp;
    const std::string base = tmp.path() + "/base";
    fs::create_directories(base);
    std::string segment;
    for (int i = 0; i < 50000; ++i) segment += set_record("key" + std::to_string(i), std::string(100, 'v'));
    segment += frame(std::string(1, '\x0d'));  // type 13
    segment += set_record("after", "x");
    write_file(base + "/wal-0.log", segment);
    expect_open_fails_both_ways(base, tmp.path(), "WAL record malformed: unknown operation",
                                [&](const std::string& dir) {
                                    EXPECT_EQ(read_file(dir + "/wal-0.log"), segment) << "nothing is cut";
                                });
}

// The decoder's check of a payload agrees with the decoding the workers do later, for every kind of
// record and every way one can be malformed: the same error, or success with the same type and key.
TEST(LoadTest, CheckAgreesWithDecode) {
    auto enc = [](auto&& fill) {
        std::string p;
        fill(p);
        return p;
    };
    const std::vector<std::string> lists = {"a", "", std::string(300, 'b')};
    const std::string_view views[] = {"a", "", "zz"};
    std::vector<std::string> payloads = {
        "",
        std::string(1, '\0'),
        std::string(1, '\x0d'),
        std::string(1, '\xff'),
        std::string("\x01" "12345678", 9),
        enc([](std::string& p) { encode_set_record(p, "key", 77, "value"); }),
        enc([](std::string& p) { encode_set_record(p, "", 0, ""); }),
        enc([](std::string& p) { encode_key_record(p, WalRecordType::Del, "key"); }),
        enc([](std::string& p) { encode_expireat_record(p, "key", 5); }),
        enc([](std::string& p) { encode_hset_record(p, "h", "f", "v"); }),
        enc([&](std::string& p) { encode_remove_elements_record(p, WalRecordType::HDel, "h", views); }),
        enc([&](std::string& p) { encode_add_elements_record(p, WalRecordType::LPush, "l", lists); }),
        enc([&](std::string& p) { encode_add_elements_record(p, WalRecordType::RPush, "l", lists); }),
        enc([](std::string& p) { encode_key_record(p, WalRecordType::LPop, "l"); }),
        enc([](std::string& p) { encode_key_record(p, WalRecordType::RPop, "l"); }),
        enc([&](std::string& p) { encode_add_elements_record(p, WalRecordType::SAdd, "s", lists); }),
        enc([&](std::string& p) { encode_remove_elements_record(p, WalRecordType::SRem, "s", views); }),
        enc([](std::string& p) { encode_flush_record(p); }),
        std::string("\x0c" "trailing", 9),
        std::string("\x02\x03" "ke", 4),                                    // key runs past the end
        std::string("\x02\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 12),  // key length over ten bytes
        std::string("\x03\x01\x02\x03\x04\x05\x06\x07\x08", 9),         // ExpireAt without a key
        std::string("\x04\x01h\x05" "ab", 6),                               // HSet field past the end
        std::string("\x05\x01h\x03\x01" "a", 6),                           // HDel: three fields, one there
        std::string("\x06\x01l\xff\xff\xff\xff\x0f", 8),                 // a huge count
        std::string("\x0a\x01s\x01\x09" "abc", 8),                          // member past the end
        std::string("\x07\x01l", 3),                                          // no count at all
    };
    for (const std::string& p : payloads) {
        auto check = check_wal_record(p);
        auto decode = decode_wal_record(p);
        ASSERT_EQ(check.has_value(), decode.has_value()) << "payload of " << p.size() << " bytes";
        if (!check) {
            EXPECT_EQ(check.error().message, decode.error().message);
            EXPECT_EQ(check.error().kind, decode.error().kind);
            continue;
        }
        EXPECT_EQ(check->type, decode->type);
        EXPECT_EQ(check->key, decode->key);
    }
}

// Reading ahead gives what reading the file gives: the same bytes in the same order whatever the
// sizes asked for, nothing past the limit, then 0 for good; and the CRC-32 of exactly those bytes.
TEST(LoadTest, ReadAheadReadsWhatTheFileHolds) {
    TempDir tmp;
    std::string bytes;
    for (size_t i = 0; bytes.size() < 3 * ReadAhead::kBlocks * ReadAhead::kBlockBytes / 2; ++i)
        bytes += std::to_string(i * 2654435761u) + ",";
    write_file(tmp.path() + "/f", bytes);
    for (uint64_t limit : {uint64_t{0}, uint64_t{1000}, uint64_t{ReadAhead::kBlockBytes}, uint64_t{bytes.size() - 7},
                           uint64_t{bytes.size()}, uint64_t{bytes.size() + 100}}) {
        auto fd = os::open_file(tmp.path() + "/f", O_RDONLY);
        ASSERT_TRUE(fd.has_value());
        ReadAhead ahead(fd->get(), limit, true);
        std::string got;
        std::vector<char> buf(3 * ReadAhead::kBlockBytes);
        for (size_t ask = 1;; ask = ask * 7 % (3 * ReadAhead::kBlockBytes) + 1) {
            auto n = ahead.read(buf.data(), ask);
            ASSERT_TRUE(n.has_value());
            ASSERT_LE(*n, ask);
            if (*n == 0) break;
            got.append(buf.data(), *n);
        }
        const std::string want = bytes.substr(0, std::min<uint64_t>(limit, bytes.size()));
        EXPECT_TRUE(got == want) << "limit " << limit << ": " << got.size() << " bytes, want " << want.size();
        EXPECT_EQ(ahead.read(buf.data(), 10).value(), 0u);
        EXPECT_EQ(persist::crc32_finish(ahead.checksum_state()), persist::crc32(want)) << "limit " << limit;
    }
}

// A snapshot of several chunks with one byte changed in its middle: read in one pass, its records are
// applied before the checksum is judged, and the open fails on the checksum all the same.
TEST(LoadTest, DamagedLargeSnapshotFailsOnItsChecksum) {
    TempDir tmp;
    const std::string base = tmp.path() + "/base";
    {
        auto s = open_ok(quiet_config(base, 8));
        for (int i = 0; i < 60000; ++i)
            ASSERT_TRUE(s->set("key" + std::to_string(i), std::string(200, 'v'), std::nullopt, false, false));
        ASSERT_TRUE(s->save().has_value());
    }
    fs::remove(base + "/LOCK");
    std::string snap = read_file(base + "/snapshot.zvs");
    ASSERT_GT(snap.size(), 2 * Loader::kChunkBytes);
    snap[snap.size() / 2] ^= 0x20;
    write_file(base + "/snapshot.zvs", snap);
    expect_open_fails_both_ways(base, tmp.path(), "snapshot: checksum mismatch");
}

}  // namespace
}  // namespace tolvex
