// Store::open: directory setup, snapshot and segment combinations, replay, torn-tail repair,
// malformed records, the purge and what a failed open undoes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/os.hpp"
#include "core/persist/replay.hpp"
#include "core/persist/snapshot.hpp"
#include "persist_fixture.hpp"

namespace tolvex {
namespace {

using namespace tolvex::testing;

// Writes dir/"snapshot.zvs" holding the given strings, with the given wal_seq.
void write_snapshot(const std::string& dir, uint64_t wal_seq, const std::vector<std::pair<std::string, std::string>>& kv) {
    StoreConfig cfg;
    cfg.sweep_interval_ms = 0;
    auto mem = Store::new_store(cfg);
    for (auto& [k, v] : kv) ASSERT_TRUE(mem->set(k, v, std::nullopt, false, false).has_value());
    auto fd = os::open_file(dir + "/snapshot.zvs", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(write_store_snapshot(*mem, fd->get(), wal_seq).has_value());
}

std::string persist_error(Store& s) {
    auto st = s.persist_stats();
    return st && st->last_error ? *st->last_error : "<none>";
}

TEST(OpenTest, NewNestedDirectoryGetsLockAndEmptySegmentZero) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/a/b/c";
    auto s = open_ok(quiet_config(dir));
    EXPECT_EQ(read_file(dir + "/LOCK"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(segments_in(dir), std::vector<uint64_t>{0});
    EXPECT_EQ(fs::file_size(dir + "/wal-0.log"), 0u);
    auto st = s->persist_stats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->loaded_keys, 0u);
    EXPECT_EQ(st->snapshot_bytes, 0u);
    EXPECT_EQ(st->wal_bytes, 0u);
    EXPECT_EQ(st->last_save_ms, 0u);
    EXPECT_FALSE(st->last_error.has_value());
    EXPECT_EQ(s->len(), 0u);
    s->close();
    EXPECT_FALSE(fs::exists(dir + "/LOCK"));
}

// Each directory level the open creates is synced into its parent before the next goes in, so that a
// power cut cannot take a new cache directory away with everything in it. `missing` levels are made;
// with the persistence directory's own sync after its segment file is created, the open syncs
// `missing` + 1 directories, and the failure of any of them fails the open with that error.
class NewDirectoryLevels : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override { os::disarm_faults(); }
};

TEST_P(NewDirectoryLevels, EachIsSyncedIntoItsParent) {
    const int missing = GetParam();
    TempDir tmp;
    std::string dir = tmp.path();
    for (int i = 0; i < missing; ++i) dir += "/n" + std::to_string(i);

    os::arm_fault(os::Fault{.op = os::FaultOp::Fsync, .err = EIO, .times = 0});  // counts only
    {
        auto s = open_ok(quiet_config(dir));
        EXPECT_EQ(os::fault_calls(os::FaultOp::Fsync), static_cast<uint64_t>(missing) + 1);
    }
    if (missing == 0) return;

    // Failing the k-th sync: k < missing is the parent of a level just made.
    for (int k = 0; k < missing; ++k) {
        SCOPED_TRACE(k);
        fs::remove_all(tmp.path() + "/n0");
        os::arm_fault(os::Fault{.op = os::FaultOp::Fsync, .err = EIO, .skip = static_cast<uint64_t>(k), .times = 1});
        auto s = Store::open(quiet_config(dir));
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, IoErrorKind::Other);
        EXPECT_EQ(s.error().message, "Input/output error (os error 5)");
        EXPECT_EQ(os::fault_hits(os::FaultOp::Fsync), 1u);
        EXPECT_FALSE(fs::exists(dir + "/LOCK")) << "the open failed before it took the lock";
        // The levels made before the failed sync stay, and a later open goes on from them.
        os::disarm_faults();
        EXPECT_TRUE(fs::is_directory(tmp.path() + "/n0"));
        EXPECT_TRUE(Store::open(quiet_config(dir)).has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(OpenTest, NewDirectoryLevels, ::testing::Values(0, 1, 3));

// A parent we may write and search but not read (a drop box, mode 0333) cannot be opened to sync the
// level made in it. The first open must still succeed, and every other level must still be synced: of
// "box/a/b", a goes unsynced into box, b is synced into a, and the directory itself after its segment
// file, so two syncs. As root every directory can be read, so the open runs in a child that drops to
// an unprivileged user.
TEST(OpenTest, FirstOpenUnderADropBoxSucceeds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec);
    const std::string box = tmp.path() + "/box";
    fs::create_directory(box);
    fs::permissions(box, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                             fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
    const std::string dir = box + "/a/b";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        os::arm_fault(os::Fault{.op = os::FaultOp::Fsync, .err = EIO, .times = 0});  // counts only
        auto s = Store::open(quiet_config(dir));
        const uint64_t syncs = os::fault_calls(os::FaultOp::Fsync);
        if (!s) {
            (void)!write(report[1], s.error().message.data(), s.error().message.size());
            _exit(1);
        }
        if (!(*s)->set("k", "v", std::nullopt, false, false)) _exit(2);
        (*s)->close();
        _exit(syncs == 2 ? 0 : 4);
    }
    close(report[1]);
    std::string why(256, '\0');
    const ssize_t n = read(report[0], why.data(), why.size());
    why.resize(n > 0 ? static_cast<size_t>(n) : 0);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the open failed (" << why << "), 2: the write failed, "
                                      << "3: could not drop privileges, 4: not every other level was synced";
    auto s = open_ok(quiet_config(dir));
    EXPECT_EQ(value_of(*s, "k"), "v");
}

// Only "not found" means there is no snapshot. Any other failure to read the snapshot's attributes
// fails the open with that error and changes nothing in the directory: an open that went on would
// serve an empty store, and its close would save that over the real snapshot.
TEST(OpenTest, UnreadableSnapshotAttributesFailTheOpenAndTouchNothing) {
    TempDir tmp;
    {
        auto s = open_ok(quiet_config(tmp.path()));
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(s->set("key" + std::to_string(i), "v" + std::to_string(i), std::nullopt, false, false));
        s->close();
    }
    auto files = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path())) out[e.path().filename().string()] = read_file(e.path());
        return out;
    };
    const auto before = files();
    ASSERT_EQ(before.count("snapshot.zvs"), 1u);

    for (const int err : {EIO, EACCES}) {
        SCOPED_TRACE(err);
        os::arm_fault(os::Fault{.op = os::FaultOp::Stat, .err = err, .times = 1});
        auto failed = Store::open(quiet_config(tmp.path()));
        EXPECT_EQ(os::fault_hits(os::FaultOp::Stat), 1u);
        os::disarm_faults();
        ASSERT_FALSE(failed.has_value()) << "opened with " << (*failed)->len() << " keys";
        EXPECT_EQ(failed.error().os_errno, err);
        EXPECT_NE(failed.error().kind, IoErrorKind::InvalidData);
        EXPECT_NE(failed.error().kind, IoErrorKind::WouldBlock);
        EXPECT_EQ(files(), before) << "the snapshot and the segments stay as they were, and LOCK is gone";
    }

    auto s = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(s->len(), 1000u);
    EXPECT_EQ(s->persist_stats()->loaded_keys, 1000u);
    EXPECT_EQ(value_of(*s, "key999"), "v999");
}

TEST(OpenTest, WithoutDirectoryIsInMemory) {
    StoreConfig cfg;
    cfg.sweep_interval_ms = 0;
    auto s = Store::open(cfg);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->persistence(), nullptr);
    EXPECT_FALSE((*s)->persist_stats().has_value());
}

TEST(OpenTest, PathErrors) {
    TempDir tmp;
    write_file(tmp.path() + "/file", "x");
    struct Case {
        std::string dir;
        IoErrorKind kind;
        std::string message;
    } cases[] = {
        {"", IoErrorKind::NotFound, "No such file or directory (os error 2)"},
        {tmp.path() + "/file", IoErrorKind::AlreadyExists, "File exists (os error 17)"},
        {tmp.path() + "/file/sub", IoErrorKind::Other, "Not a directory (os error 20)"},
        {tmp.path() + std::string("/nul\0x", 6), IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"},
    };
    for (const Case& c : cases) {
        auto s = Store::open(quiet_config(c.dir));
        ASSERT_FALSE(s.has_value()) << c.dir;
        EXPECT_EQ(s.error().kind, c.kind) << c.dir;
        EXPECT_EQ(s.error().message, c.message) << c.dir;
    }
}

// Every kind of change, logged and then replayed: the reopened store holds exactly what was written.
TEST(OpenTest, RecoversEveryValueKindAfterCloseAndAfterDrop) {
    for (bool close_first : {true, false}) {
        TempDir tmp;
        std::map<std::string, std::string> before;
        {
            auto s = open_ok(quiet_config(tmp.path()));
            const uint64_t later = os::realtime_ms() + 3'600'000;
            ASSERT_TRUE(s->set("str", "v1", std::nullopt, false, false).has_value());
            ASSERT_TRUE(s->set("ttl", "v2", 3'600'000, false, false).has_value());
            ASSERT_TRUE(s->append("str", "+more").has_value());
            ASSERT_TRUE(s->incr_by("n", 41).has_value());
            ASSERT_TRUE(s->incr_by("n", 1).has_value());
            ASSERT_TRUE(s->push("l", {"a", "b", "c"}, ListSide::Right).has_value());
            ASSERT_TRUE(s->push("l", {"z"}, ListSide::Left).has_value());
            ASSERT_TRUE(s->pop("l", ListSide::Right).has_value());
            ASSERT_TRUE(s->hset("h", "f1", "x").has_value());
            ASSERT_TRUE(s->hset("h", "f2", "y").has_value());
            std::string_view f1[] = {"f1"};
            ASSERT_TRUE(s->hdel("h", f1).has_value());
            ASSERT_TRUE(s->sadd("z", {"m1", "m2", "m3"}).has_value());
            std::string_view m2[] = {"m2"};
            ASSERT_TRUE(s->srem("z", m2).has_value());
            ASSERT_TRUE(s->set("gone", "x", std::nullopt, false, false).has_value());
            std::string_view gone[] = {"gone"};
            EXPECT_EQ(s->del(gone), 1u);
            ASSERT_TRUE(s->push("emptied", {"only"}, ListSide::Left).has_value());
            ASSERT_TRUE(s->pop("emptied", ListSide::Left).has_value());
            EXPECT_TRUE(s->pexpire("l", 7'200'000));
            ASSERT_TRUE(s->set("persisted", "p", 1'000'000, false, false).has_value());
            EXPECT_TRUE(s->persist("persisted"));
            before = dump(*s);
            EXPECT_EQ(before.size(), 7u);
            EXPECT_GE(std::stoull(before["ttl"].substr(before["ttl"].find('@') + 1)), later - 1000);
            if (close_first) s->close();
        }
        EXPECT_FALSE(fs::exists(tmp.path() + "/LOCK"));
        EXPECT_EQ(fs::exists(tmp.path() + "/snapshot.zvs"), close_first) << "only close writes a snapshot";
        auto s = open_ok(quiet_config(tmp.path()));
        EXPECT_EQ(dump(*s), before) << "close_first=" << close_first;
        EXPECT_EQ(s->persist_stats()->loaded_keys, 7u);
    }
}

struct SegmentCase {
    const char* name;
    std::optional<uint64_t> wal_seq;   // snapshot present with this wal_seq
    std::vector<uint64_t> segments;    // each holds one Set record "k{n}" = "v{n}"
    std::vector<uint64_t> left;        // segments present after the open
    uint64_t active;                   // the segment new records go to
    std::vector<std::string> keys;     // keys loaded from the segments
};

class SnapshotAndSegments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SnapshotAndSegments, CoveredAreDeletedTheOthersReplayed) {
    const SegmentCase& c = GetParam();
    TempDir tmp;
    if (c.wal_seq) write_snapshot(tmp.path(), *c.wal_seq, {{"snap", "s"}});
    for (uint64_t n : c.segments)
        write_file(wal_segment_path(tmp.path(), n), set_record("k" + std::to_string(n), "v" + std::to_string(n)));
    auto s = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(segments_in(tmp.path()), c.left);
    std::vector<std::string> keys;
    for (auto& [k, v] : dump(*s))
        if (k != "snap") keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(value_of(*s, "snap"), c.wal_seq ? "s" : "<absent>");
    EXPECT_EQ(s->persist_stats()->snapshot_bytes, c.wal_seq ? fs::file_size(tmp.path() + "/snapshot.zvs") : 0u);

    const auto size_before = fs::file_size(wal_segment_path(tmp.path(), c.active));
    EXPECT_EQ(s->persist_stats()->wal_bytes, size_before);
    ASSERT_TRUE(s->set("new", "x", std::nullopt, false, false).has_value());
    EXPECT_GT(fs::file_size(wal_segment_path(tmp.path(), c.active)), size_before);
}

INSTANTIATE_TEST_SUITE_P(
    OpenTest, SnapshotAndSegments,
    ::testing::Values(
        SegmentCase{"SnapshotCoversTwoOfFour", 5, {3, 4, 5, 6}, {5, 6}, 6, {"k5", "k6"}},
        SegmentCase{"SnapshotCoversAll", 5, {3, 4}, {5}, 5, {}},
        SegmentCase{"NoSnapshotReplaysAll", std::nullopt, {2, 7}, {2, 7}, 7, {"k2", "k7"}},
        SegmentCase{"SnapshotWithoutSegments", 9, {}, {9}, 9, {}},
        SegmentCase{"GapInSegments", 1, {0, 3, 8}, {3, 8}, 8, {"k3", "k8"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenTest, EmptyNewestSegmentStaysActive) {
    TempDir tmp;
    write_file(wal_segment_path(tmp.path(), 1), set_record("a", "1"));
    write_file(wal_segment_path(tmp.path(), 2), "");
    auto s = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(value_of(*s, "a"), "1");
    ASSERT_TRUE(s->set("b", "2", std::nullopt, false, false).has_value());
    EXPECT_EQ(read_file(wal_segment_path(tmp.path(), 2)), set_record("b", "2"));
}

TEST(OpenTest, SegmentNames) {
    struct Case {
        const char* name;
        std::optional<uint64_t> n;
    } cases[] = {
        {"wal-0.log", 0},
        {"wal-42.log", 42},
        {"wal-007.log", 7},
        {"wal-18446744073709551615.log", UINT64_MAX},
        {"wal-18446744073709551616.log", std::nullopt},
        {"wal-.log", std::nullopt},
        {"wal-1a.log", std::nullopt},
        {"wal--1.log", std::nullopt},
        {"wal-+1.log", std::nullopt},
        {"wal-1.log.bak", std::nullopt},
        {"wal-1.logx", std::nullopt},
        {"xwal-1.log", std::nullopt},
        {"wal-1.LOG", std::nullopt},
        {"wal-\xff.log", std::nullopt},
        {"snapshot.zvs", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_wal_segment_name(c.name), c.n) << c.name;

    TempDir tmp;
    for (const char* name : {"wal-3.log", "wal-x.log", "wal-1.log", "LOCKED", "wal-20.log"})
        write_file(tmp.path() + "/" + name, "");
    fs::create_directory(tmp.path() + "/wal-5.log");  // every entry type counts
    EXPECT_EQ(segments_in(tmp.path()), (std::vector<uint64_t>{1, 3, 5, 20}));
}

// A torn tail at the end of segment 0: the good records before it stay, the file is cut at the start of
// the bad record, and the notice names the segment and the offset.
struct TornCase {
    const char* name;
    std::string tail;       // bytes after the two good records
    std::string after_cut;  // a record following the bad one (lost with it)
};

class TornTail : public ::testing::TestWithParam<TornCase> {};

TEST_P(TornTail, SegmentIsCutAtLastCompleteRecord) {
    const TornCase& c = GetParam();
    TempDir tmp;
    const std::string good = set_record("a", "1") + set_record("b", "2");
    const std::string seg = wal_segment_path(tmp.path(), 0);
    write_file(seg, good + c.tail + c.after_cut);
    write_file(wal_segment_path(tmp.path(), 1), set_record("c", "3"));  // later segments still replay

    auto s = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(fs::file_size(seg), good.size());
    EXPECT_EQ(read_file(seg), good);
    EXPECT_EQ(value_of(*s, "a"), "1");
    EXPECT_EQ(value_of(*s, "b"), "2");
    EXPECT_EQ(value_of(*s, "c"), "3");
    EXPECT_EQ(value_of(*s, "lost"), "<absent>");
    EXPECT_EQ(persist_error(*s), "truncated torn WAL tail in wal-0.log at byte " + std::to_string(good.size()));
}

std::string bad_crc_record() {
    std::string r = set_record("lost", "x");
    r[4] ^= 1;
    return r;
}

std::string zero_length_nonzero_crc() {
    std::string r(8, '\0');
    r[4] = 1;
    return r;
}

std::string huge_length() {
    std::string r = set_record("lost", "x");
    persist::store_u32_le(r.data(), 0xfffffff0u);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    OpenTest, TornTail,
    ::testing::Values(TornCase{"PartialHeader", std::string("\x05\x00\x00", 3), ""},
                      TornCase{"SevenZeroBytes", std::string(7, '\0'), ""},
                      TornCase{"PartialPayload", set_record("lost", "xyz").substr(0, 13), ""},
                      TornCase{"BadChecksumLosesGoodRecordsAfterIt", bad_crc_record(), set_record("lost2", "y")},
                      TornCase{"ZeroLengthWithNonZeroChecksum", zero_length_nonzero_crc(), ""},
                      TornCase{"LengthPastEndOfFile", huge_length(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenTest, TornTailOfNewestSegmentIsWhereTheNextWriteGoes) {
    TempDir tmp;
    const std::string seg = wal_segment_path(tmp.path(), 0);
    write_file(seg, set_record("a", "1") + set_record("torn", "x").substr(0, 9));
    {
        auto s = open_ok(quiet_config(tmp.path()));
        EXPECT_EQ(s->persist_stats()->wal_bytes, set_record("a", "1").size());
        ASSERT_TRUE(s->set("b", "2", std::nullopt, false, false).has_value());
        s->close();
    }
    auto s = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(value_of(*s, "a"), "1");
    EXPECT_EQ(value_of(*s, "b"), "2");
    EXPECT_EQ(persist_error(*s), "<none>");
}

TEST(OpenTest, TwoTornSegmentsAreBothCutAndTheLaterIsReported) {
    TempDir tmp;
    write_file(wal_segment_path(tmp.path(), 3), set_record("a", "1") + "\x01");
    write_file(wal_segment_path(tmp.path(), 4), set_record("b", "2") + set_record("c", "3") + "\x01\x02");
    auto s = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(fs::file_size(wal_segment_path(tmp.path(), 3)), set_record("a", "1").size());
    EXPECT_EQ(persist_error(*s), "truncated torn WAL tail in wal-4.log at byte " +
                                     std::to_string(2 * set_record("b", "2").size()));
}

// A segment with a second name (a hard link to a file outside the directory) is read but never
// written: a torn tail in it stays, the rest of it is not read, and when it is the newest segment the
// records go into a new segment after it. A save that covers it removes its name only.
struct LinkedCase {
    const char* name;
    uint64_t linked;  // the segment that is a second name of the file outside
    uint64_t active;  // where the records go
};

class LinkedSegment : public ::testing::TestWithParam<LinkedCase> {};

TEST_P(LinkedSegment, IsReadToItsTearAndNeverWritten) {
    const LinkedCase& c = GetParam();
    TempDir tmp;
    const std::string outside = tmp.path() + "/outside";
    const std::string dir = tmp.path() + "/data";
    fs::create_directory(dir);
    const std::string kept = set_record("kept", "1");
    for (uint64_t n : {3, 4}) {
        const std::string seg = wal_segment_path(dir, n);
        if (n == c.linked) {
            write_file(outside, kept + bad_crc_record() + set_record("after", "x"));
            fs::create_hard_link(outside, seg);
        } else {
            write_file(seg, set_record("k" + std::to_string(n), "v"));
        }
    }
    const std::string before = read_file(outside);
    const std::string name = "wal-" + std::to_string(c.linked) + ".log";
    {
        auto s = open_ok(quiet_config(dir));
        EXPECT_EQ(persist_error(*s), "torn WAL tail in " + name + " at byte " + std::to_string(kept.size()) +
                                         " left in place: " + name + " has 2 names");
        EXPECT_EQ(value_of(*s, "kept"), "1");
        EXPECT_EQ(value_of(*s, "after"), "<absent>");
        EXPECT_EQ(s->len(), 2u);
        ASSERT_TRUE(s->set("new", "2", std::nullopt, false, false).has_value());
        EXPECT_TRUE(read_file(wal_segment_path(dir, c.active)).ends_with(set_record("new", "2")));
        EXPECT_EQ(read_file(outside), before);
    }
    {
        // Dropped without a save: the next open finds the same tear, and the same active segment.
        auto s = open_ok(quiet_config(dir));
        EXPECT_EQ(value_of(*s, "new"), "2");
        EXPECT_EQ(s->persist_stats()->wal_bytes, fs::file_size(wal_segment_path(dir, c.active)));
        ASSERT_TRUE(s->save().has_value());
        EXPECT_FALSE(fs::exists(wal_segment_path(dir, c.linked)));
    }
    EXPECT_EQ(read_file(outside), before);
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
}

INSTANTIATE_TEST_SUITE_P(OpenTest, LinkedSegment,
                         ::testing::Values(LinkedCase{"Older", 3, 4}, LinkedCase{"Newest", 4, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no segment number after a newest segment that is not the store's own, no segment can be
// started: the open fails and names it, and leaves it as it is.
TEST(OpenTest, NewestSegmentNotOwnAtTheLastNumberFailsTheOpen) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/data";
    fs::create_directory(dir);
    write_file(tmp.path() + "/outside", set_record("a", "1"));
    fs::create_hard_link(tmp.path() + "/outside", wal_segment_path(dir, UINT64_MAX));
    auto s = Store::open(quiet_config(dir));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "wal-18446744073709551615.log has 2 names, and no WAL segment number follows it");
    EXPECT_EQ(read_file(tmp.path() + "/outside"), set_record("a", "1"));
    EXPECT_EQ(segments_in(dir), std::vector<uint64_t>{UINT64_MAX});
    EXPECT_FALSE(fs::exists(dir + "/LOCK"));
}

// Records that pass their checksum but do not decode fail the open, and the failed open releases the
// directory.
TEST(OpenTest, MalformedRecordsFailTheOpen) {
    auto type_only = [](uint8_t t) { return frame(std::string(1, static_cast<char>(t))); };
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"eight zero bytes", std::string(8, '\0'), "WAL record malformed: truncated"},
        {"twenty zero bytes", std::string(20, '\0'), "WAL record malformed: truncated"},
        {"type 0", type_only(0), "WAL record malformed: unknown operation"},
        {"type 13", type_only(13), "WAL record malformed: unknown operation"},
        {"set of 8 payload bytes", frame(std::string("\x01\0\0\0\0\0\0\0", 8)), "WAL record malformed: truncated"},
        {"set without key length", frame(std::string("\x01\0\0\0\0\0\0\0\0", 9)), "WAL record malformed: truncated"},
        {"key past payload end", frame(std::string("\x02\x05" "ab", 4)), "WAL record malformed: truncated"},
        {"list count past payload end", frame(std::string("\x0a\x01k\x03\x01m", 6)), "WAL record malformed: truncated"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        write_file(wal_segment_path(tmp.path(), 0), set_record("a", "1") + c.bytes);
        auto s = Store::open(quiet_config(tmp.path()));
        ASSERT_FALSE(s.has_value()) << c.name;
        EXPECT_EQ(s.error().kind, IoErrorKind::InvalidData) << c.name;
        EXPECT_EQ(s.error().message, c.message) << c.name;
        EXPECT_FALSE(fs::exists(tmp.path() + "/LOCK")) << c.name;
        // Nothing was cut: a malformed record is not a torn tail.
        EXPECT_EQ(fs::file_size(wal_segment_path(tmp.path(), 0)), set_record("a", "1").size() + c.bytes.size());
    }
}

TEST(OpenTest, CorruptSnapshotFailsAndReleasesTheDirectory) {
    TempDir tmp;
    write_snapshot(tmp.path(), 0, {{"k", "v"}});
    std::string snap = read_file(tmp.path() + "/snapshot.zvs");
    snap[21] ^= 0x40;
    write_file(tmp.path() + "/snapshot.zvs", snap);
    auto s = Store::open(quiet_config(tmp.path()));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(s.error().message, "snapshot: checksum mismatch");
    EXPECT_FALSE(fs::exists(tmp.path() + "/LOCK"));
    // The directory is free again at once.
    fs::remove(tmp.path() + "/snapshot.zvs");
    EXPECT_TRUE(Store::open(quiet_config(tmp.path())).has_value());
}

TEST(OpenTest, LeftoverSnapshotTmpIsRemoved) {
    TempDir tmp;
    write_file(tmp.path() + "/snapshot.tmp", "partial");
    auto s = open_ok(quiet_config(tmp.path()));
    EXPECT_FALSE(fs::exists(tmp.path() + "/snapshot.tmp"));
}

// Replay goes through the ordinary operations: their rules apply, and records never fail the open.
TEST(OpenTest, ReplayedRecordsFollowTheOperationsRules) {
    TempDir tmp;
    auto payload = [](auto encode) {
        std::string p;
        encode(p);
        return frame(p);
    };
    std::string seg;
    seg += set_record("str", "v");
    seg += payload([](std::string& p) { encode_hset_record(p, "str", "f", "x"); });   // WrongType: ignored
    seg += payload([](std::string& p) { encode_expireat_record(p, "missing", 5); });  // missing: ignored
    seg += payload([](std::string& p) { encode_expireat_record(p, "str", 9'999'999'999'999); });
    seg += payload([](std::string& p) { encode_key_record(p, WalRecordType::LPop, "nolist"); });
    seg += del_record("never-there");
    write_snapshot(tmp.path(), 0, {{"from-snapshot", "s"}});
    write_file(wal_segment_path(tmp.path(), 0), seg);
    {
        auto s = open_ok(quiet_config(tmp.path()));
        auto d = dump(*s);
        EXPECT_EQ(d, (std::map<std::string, std::string>{{"from-snapshot", "s:s@0"}, {"str", "s:v@9999999999999"}}));
        s->close();
    }
    // A Flush record drops everything loaded before it, the snapshot's records included.
    TempDir tmp2;
    write_snapshot(tmp2.path(), 0, {{"from-snapshot", "s"}});
    std::string flush;
    encode_flush_record(flush);
    write_file(wal_segment_path(tmp2.path(), 0), set_record("a", "1") + frame(flush) + set_record("b", "2"));
    auto s = open_ok(quiet_config(tmp2.path()));
    EXPECT_EQ(dump(*s), (std::map<std::string, std::string>{{"b", "s:2@0"}}));
}

TEST(OpenTest, ExpiredKeysArePurgedWithDelRecords) {
    TempDir tmp;
    const uint64_t past = 1000;
    const uint64_t future = os::realtime_ms() + 3'600'000;
    write_file(wal_segment_path(tmp.path(), 0),
               set_record("old", "x", past) + set_record("fresh", "y", future) + set_record("plain", "z"));
    auto s = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(s->persist_stats()->loaded_keys, 2u);
    EXPECT_EQ(dump(*s).count("old"), 0u);
    const std::string seg = read_file(wal_segment_path(tmp.path(), 0));
    const std::string expected_tail = del_record("old");
    ASSERT_GE(seg.size(), expected_tail.size());
    EXPECT_EQ(seg.substr(seg.size() - expected_tail.size()), expected_tail);
    EXPECT_EQ(s->persist_stats()->wal_bytes, seg.size());
}

TEST(OpenTest, SmallerMemoryLimitStillOpens) {
    TempDir tmp;
    {
        auto s = open_ok(quiet_config(tmp.path()));
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(s->set("key" + std::to_string(i), std::string(100, 'v'), std::nullopt, false, false));
        s->close();
    }
    StoreConfig c = quiet_config(tmp.path());
    c.max_memory = 1000;
    auto s = open_ok(c);
    EXPECT_EQ(s->len(), 100u);
    EXPECT_GT(s->used_memory(), 1000u);
    EXPECT_EQ(s->max_memory(), 1000u);
}

TEST(OpenTest, SecondOpenInProcessWaitsThenFailsAndSucceedsAfterClose) {
    TempDir tmp;
    auto first = open_ok(quiet_config(tmp.path()));
    const auto t0 = std::chrono::steady_clock::now();
    auto second = Store::open(quiet_config(tmp.path() + "/"));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, IoErrorKind::WouldBlock);
    EXPECT_EQ(second.error().message, "data directory is locked by another live process");
    EXPECT_EQ(second.error().os_errno, 0);
    EXPECT_GE(waited, 1.9);
    EXPECT_TRUE(fs::exists(tmp.path() + "/LOCK")) << "a refused open leaves the holder's lock alone";
    first->close();
    EXPECT_TRUE(Store::open(quiet_config(tmp.path())).has_value());
}

TEST(OpenTest, StaleLockOfDeadProcessIsTakenOver) {
    TempDir tmp;
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    write_file(tmp.path() + "/LOCK", std::to_string(child) + "\n");
    auto s = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(read_file(tmp.path() + "/LOCK"), std::to_string(getpid()) + "\n");
}

}  // namespace
}  // namespace tolvex
