// Store::save: rotation, the covered segments, counters, failures, and saves racing with writers.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/os.hpp"
#include "core/persist/threads.hpp"
#include "persist_fixture.hpp"
#include "save_race_fixture.hpp"

namespace tolvex {
namespace {

using namespace tolvex::testing;

uint64_t snapshot_wal_seq(const std::string& dir) {
    const std::string s = read_file(dir + "/snapshot.zvs");
    EXPECT_GE(s.size(), 33u);
    return s.size() < 20 ? ~0ull : persist::load_u64_le(reinterpret_cast<const unsigned char*>(s.data()) + 12);
}

TEST(SaveTest, WithoutPersistenceFailsAndChangesNothing) {
    StoreConfig cfg;
    cfg.sweep_interval_ms = 0;
    auto s = Store::new_store(cfg);
    auto r = s->save();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "persistence is not enabled for this store");
    EXPECT_FALSE(s->persist_stats().has_value());
}

TEST(SaveTest, RotatesRemovesCoveredSegmentsAndUpdatesCounters) {
    TempDir tmp;
    write_file(wal_segment_path(tmp.path(), 4), set_record("a", "1"));
    write_file(wal_segment_path(tmp.path(), 5), set_record("b", "2") + "\x01");  // torn: sets last_error
    auto s = open_ok(quiet_config(tmp.path()));
    ASSERT_TRUE(s->persist_stats()->last_error.has_value());
    const uint64_t t0 = os::realtime_ms();
    ASSERT_TRUE(s->save().has_value());
    const uint64_t t1 = os::realtime_ms();

    EXPECT_EQ(segments_in(tmp.path()), std::vector<uint64_t>{6});
    EXPECT_EQ(fs::file_size(wal_segment_path(tmp.path(), 6)), 0u);
    EXPECT_EQ(snapshot_wal_seq(tmp.path()), 6u);
    EXPECT_FALSE(fs::exists(tmp.path() + "/snapshot.tmp"));
    auto st = s->persist_stats();
    EXPECT_EQ(st->wal_bytes, 0u);
    EXPECT_EQ(st->snapshot_bytes, fs::file_size(tmp.path() + "/snapshot.zvs"));
    EXPECT_GE(st->last_save_ms, t0);
    EXPECT_LE(st->last_save_ms, t1);
    EXPECT_FALSE(st->last_error.has_value());

    // New records go to the new segment.
    ASSERT_TRUE(s->set("c", "3", std::nullopt, false, false).has_value());
    EXPECT_EQ(read_file(wal_segment_path(tmp.path(), 6)), set_record("c", "3"));
    EXPECT_EQ(s->persist_stats()->wal_bytes, set_record("c", "3").size());
}

TEST(SaveTest, SecondSaveWithoutChangesRotatesAgain) {
    TempDir tmp;
    auto s = open_ok(quiet_config(tmp.path()));
    ASSERT_TRUE(s->set("k", "v", std::nullopt, false, false).has_value());
    ASSERT_TRUE(s->save().has_value());
    const std::string first = read_file(tmp.path() + "/snapshot.zvs");
    EXPECT_EQ(segments_in(tmp.path()), std::vector<uint64_t>{1});
    ASSERT_TRUE(s->save().has_value());
    EXPECT_EQ(segments_in(tmp.path()), std::vector<uint64_t>{2});
    EXPECT_EQ(snapshot_wal_seq(tmp.path()), 2u);
    EXPECT_EQ(s->persist_stats()->wal_bytes, 0u);
    // Same records, only wal_seq (and with it the checksum) differs.
    const std::string second = read_file(tmp.path() + "/snapshot.zvs");
    ASSERT_EQ(first.size(), second.size());
    EXPECT_EQ(first.substr(20, first.size() - 24), second.substr(20, second.size() - 24));
}

// "snapshot.tmp" cannot be created: the WAL has moved on all the same, the old snapshot is untouched,
// and a reopen restores everything from the old snapshot and both segments.
TEST(SaveTest, FailingSnapshotCreationKeepsEverythingRecoverable) {
    TempDir tmp;
    std::map<std::string, std::string> expected;
    {
        auto s = open_ok(quiet_config(tmp.path()));
        ASSERT_TRUE(s->set("a", "1", std::nullopt, false, false).has_value());
        ASSERT_TRUE(s->save().has_value());  // snapshot with wal_seq 1
        const std::string old_snapshot = read_file(tmp.path() + "/snapshot.zvs");
        const uint64_t old_save = s->persist_stats()->last_save_ms;
        const uint64_t old_bytes = s->persist_stats()->snapshot_bytes;
        ASSERT_TRUE(s->set("b", "2", std::nullopt, false, false).has_value());
        fs::create_directory(tmp.path() + "/snapshot.tmp");

        auto r = s->save();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "snapshot.tmp is a directory, not a regular file");
        auto st = s->persist_stats();
        EXPECT_EQ(st->last_error, "save failed: snapshot.tmp is a directory, not a regular file");
        EXPECT_EQ(st->last_save_ms, old_save);
        EXPECT_EQ(st->snapshot_bytes, old_bytes);
        EXPECT_EQ(st->wal_bytes, 0u);  // the rotation happened before the failure
        EXPECT_EQ(read_file(tmp.path() + "/snapshot.zvs"), old_snapshot);
        EXPECT_EQ(segments_in(tmp.path()), (std::vector<uint64_t>{1, 2}));
        ASSERT_TRUE(s->set("c", "3", std::nullopt, false, false).has_value());
        EXPECT_EQ(read_file(wal_segment_path(tmp.path(), 2)), set_record("c", "3"));
        expected = dump(*s);
    }
    // The directory named "snapshot.tmp" survives the open's removal attempt, which is ignored.
    auto s = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(dump(*s), expected);
    EXPECT_EQ(expected.size(), 3u);
}

TEST(SaveTest, AfterCloseFailsWithStoreIsClosed) {
    TempDir tmp;
    auto s = open_ok(quiet_config(tmp.path()));
    s->close();
    auto r = s->save();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::Other);
    EXPECT_EQ(r.error().message, "store is closed");
    EXPECT_EQ(s->persist_stats()->last_error, "save failed: store is closed");
}

// The active segment carries the largest number there is: a rotation has nowhere to go. The save
// fails and leaves the WAL where it is, so the newer records stay behind the older ones, in the one
// segment a reopen replays last; wrapping to segment 0 would replay them first.
TEST(SaveTest, RotationPastTheLargestSegmentNumberRefuses) {
    TempDir tmp;
    constexpr uint64_t kLast = UINT64_MAX;
    write_file(wal_segment_path(tmp.path(), kLast), "");
    {
        auto s = open_ok(quiet_config(tmp.path()));
        ASSERT_TRUE(s->set("a", "old", std::nullopt, false, false).has_value());
        auto r = s->save();
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_EQ(r.error().message, "no WAL segment number after wal-18446744073709551615.log");
        }
        auto st = s->persist_stats();
        EXPECT_EQ(st->last_error, "save failed: no WAL segment number after wal-18446744073709551615.log");
        EXPECT_EQ(st->wal_bytes, set_record("a", "old").size());
        EXPECT_EQ(st->last_save_ms, 0u);
        ASSERT_TRUE(s->set("a", "new", std::nullopt, false, false).has_value());
        s->close();  // its final save refuses as well
        EXPECT_EQ(s->persist_stats()->last_error,
                  "final save failed: no WAL segment number after wal-18446744073709551615.log");
    }
    EXPECT_EQ(segments_in(tmp.path()), std::vector<uint64_t>{kLast});
    EXPECT_FALSE(fs::exists(tmp.path() + "/snapshot.zvs"));
    EXPECT_EQ(read_file(wal_segment_path(tmp.path(), kLast)), set_record("a", "old") + set_record("a", "new"));
    auto s = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(value_of(*s, "a"), "new");
}

// A save syncs the active segment once ahead of the rotation (with no lock held) when the segment may
// hold unsynced records, and the rotation syncs it again under the locks; when every record is known
// to be synced, the rotation's sync is the only one. Either way the save rotates and clears dirty.
TEST(SaveTest, SyncsTheSegmentAheadOnlyWhenItMayHoldUnsyncedRecords) {
    struct Case {
        const char* name;
        FsyncPolicy policy;
        bool append;
        bool periodic_sync;  // the fsync job runs between the append and the save
        uint64_t syncs;      // data syncs during the save
    };
    const Case cases[] = {
        {"AlwaysSyncedEveryAppend", FsyncPolicy::Always, true, false, 1},
        {"EverySecDirty", FsyncPolicy::EverySec, true, false, 2},
        {"EverySecSyncedByTheJob", FsyncPolicy::EverySec, true, true, 1},
        {"NeverWithRecords", FsyncPolicy::Never, true, false, 2},
        {"NeverEmptySegment", FsyncPolicy::Never, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggedStore ls(1, 0, EvictionPolicy::NoEviction, c.policy);
        if (c.append) {
            ASSERT_TRUE(ls.store->set("k", "v", std::nullopt, false, false).value());
        }
        if (c.periodic_sync) fsync_job(*ls.store);
        const bool dirty_before = ls.persistence().wal.dirty;
        EXPECT_EQ(dirty_before, c.policy == FsyncPolicy::EverySec && !c.periodic_sync);

        os::arm_fault({.op = os::FaultOp::Fdatasync, .err = EIO, .skip = 0, .times = 0});
        auto saved = ls.store->save();
        const uint64_t syncs = os::fault_calls(os::FaultOp::Fdatasync);
        os::disarm_faults();
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
        EXPECT_EQ(syncs, c.syncs);
        EXPECT_FALSE(ls.persistence().wal.dirty);
        EXPECT_EQ(ls.persistence().wal.segment, 1u);
        EXPECT_EQ(segments_in(ls.dir.path()), std::vector<uint64_t>{1});
    }
}

// Writers on every shard while saves run back to back (see save_race_fixture.hpp). After a drop
// without close the reopened store must equal the model, whichever snapshot and segments it recovers
// from.
TEST(SaveTest, SavesRacingWritersLoseAndDoubleNothing) {
    TempDir tmp;
    const SaveRace race{.writers = 6, .rounds = 3000, .keys = 37, .sets_and_strings = true};
    const auto model = save_race_model(race);
    {
        auto s = open_ok(quiet_config(tmp.path(), 16));
        int saves = 0;
        ASSERT_NO_FATAL_FAILURE(race_saves_against_writers(*s, race, &saves));
        EXPECT_GE(saves, 3);
        EXPECT_EQ(dump(*s), model);
    }
    auto s = open_ok(quiet_config(tmp.path(), 16));
    EXPECT_EQ(dump(*s), model);
}

}  // namespace
}  // namespace tolvex
