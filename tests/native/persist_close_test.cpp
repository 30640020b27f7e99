// Store::close, the drop of the last handle, the fsync and snapshot threads and their counters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/persist/threads.hpp"
#include "persist_fixture.hpp"

namespace tolvex {
namespace {

using namespace tolvex::testing;

bool wal_dirty(Store& s) {
    MutexGuard g(s.persistence()->wal_mutex);
    return s.persistence()->wal.dirty;
}

// Swaps the WAL descriptor for the write end of a pipe, on which fdatasync fails with EINVAL; returns
// the real descriptor.
int swap_in_unsyncable_wal(Store& s, int pipe_fds[2]) {
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    MutexGuard g(s.persistence()->wal_mutex);
    const int real = s.persistence()->wal.file;
    s.persistence()->wal.file = pipe_fds[1];
    s.persistence()->wal.dirty = true;
    return real;
}

TEST(CloseTest, SecondCloseDoesNothingAndTheStoreStaysUsable) {
    TempDir tmp;
    auto s = open_ok(quiet_config(tmp.path()));
    ASSERT_TRUE(s->set("k", "v", std::nullopt, false, false).has_value());
    s->close();
    EXPECT_FALSE(fs::exists(tmp.path() + "/LOCK"));
    EXPECT_EQ(segments_in(tmp.path()), std::vector<uint64_t>{1});
    EXPECT_EQ(snapshot_bytes_on_disk(tmp.path()), s->persist_stats()->snapshot_bytes);
    const auto snapshot = read_file(tmp.path() + "/snapshot.zvs");
    s->close();
    EXPECT_EQ(read_file(tmp.path() + "/snapshot.zvs"), snapshot);

    // In memory only from now on: nothing reaches the WAL.
    ASSERT_TRUE(s->set("k2", "v2", std::nullopt, false, false).has_value());
    EXPECT_EQ(value_of(*s, "k2"), "v2");
    EXPECT_EQ(fs::file_size(wal_segment_path(tmp.path(), 1)), 0u);
    auto st = s->persist_stats();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->last_error.has_value());
    EXPECT_GT(st->last_save_ms, 0u);
    EXPECT_EQ(st->wal_bytes, 0u);

    // The directory is free at once.
    auto again = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(dump(*again), (std::map<std::string, std::string>{{"k", "s:v@0"}}));
}

TEST(CloseTest, WithoutPersistenceOnlySetsTheFlag) {
    StoreConfig cfg;
    cfg.sweep_interval_ms = 0;
    auto s = Store::new_store(cfg);
    EXPECT_FALSE(s->closed());
    s->close();
    EXPECT_TRUE(s->closed());
    ASSERT_TRUE(s->set("k", "v", std::nullopt, false, false).has_value());
    EXPECT_EQ(value_of(*s, "k"), "v");
}

TEST(CloseTest, FailingFinalSaveIsRecordedAndTheLockStillGoes) {
    TempDir tmp;
    auto s = open_ok(quiet_config(tmp.path()));
    ASSERT_TRUE(s->set("k", "v", std::nullopt, false, false).has_value());
    fs::create_directory(tmp.path() + "/snapshot.tmp");
    s->close();
    EXPECT_EQ(s->persist_stats()->last_error, "final save failed: snapshot.tmp is a directory, not a regular file");
    EXPECT_FALSE(fs::exists(tmp.path() + "/LOCK"));
    EXPECT_FALSE(fs::exists(tmp.path() + "/snapshot.zvs"));
    auto again = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(value_of(*again, "k"), "v");
}

// The WAL's last sync fails: the descriptor is closed all the same, dirty stays set, and the lock goes.
TEST(CloseTest, FailingLastSyncIsRecordedAsWalCloseFailed) {
    TempDir tmp;
    auto s = open_ok(quiet_config(tmp.path()));
    int fds[2];
    const int real = swap_in_unsyncable_wal(*s, fds);
    s->close();
    EXPECT_EQ(s->persist_stats()->last_error, "WAL close failed: Invalid argument (os error 22)");
    {
        MutexGuard g(s->persistence()->wal_mutex);
        EXPECT_EQ(s->persistence()->wal.file, -1);
        EXPECT_TRUE(s->persistence()->wal.dirty);
    }
    EXPECT_FALSE(fs::exists(tmp.path() + "/LOCK"));
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1) << "the pipe end was closed as the WAL";
    ::close(fds[0]);
    ::close(real);
}

// The failed sync leaves the WAL dirty, records itself and marks the store; the job itself saves
// nothing (the automatic save is another thread's). A later save on a good descriptor clears both.
TEST(CloseTest, FsyncJobFailureLeavesDirtyAndASaveClearsTheError) {
    TempDir tmp;
    auto s = open_ok(quiet_config(tmp.path()));
    int fds[2];
    const int real = swap_in_unsyncable_wal(*s, fds);
    fsync_job(*s);
    EXPECT_TRUE(wal_dirty(*s));
    EXPECT_EQ(s->persist_stats()->last_error, "fsync failed: Invalid argument (os error 22)");
    EXPECT_TRUE(s->persistence()->wal_loss_marked());
    EXPECT_EQ(s->persistence()->wal.segment, 0u);
    {
        MutexGuard g(s->persistence()->wal_mutex);
        s->persistence()->wal.file = real;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(s->save().has_value());
    EXPECT_FALSE(wal_dirty(*s));
    EXPECT_FALSE(s->persist_stats()->last_error.has_value());
    EXPECT_FALSE(s->persistence()->wal_loss_marked());
}

TEST(CloseTest, FsyncThreadSyncsADirtyWal) {
    TempDir tmp;
    StoreConfig c = quiet_config(tmp.path());
    c.fsync = FsyncPolicy::EverySec;
    auto s = open_ok(c);
    ASSERT_TRUE(s->set("k", "v", std::nullopt, false, false).has_value());
    EXPECT_TRUE(wal_dirty(*s)) << "an append under everysec marks the WAL";
    EXPECT_TRUE(eventually([&] { return !wal_dirty(*s); })) << "the fsync thread syncs within its period";
    {
        MutexGuard g(s->persistence()->threads_mutex);
        EXPECT_EQ(s->persistence()->threads.size(), 1u);
    }
    s->close();
    MutexGuard g(s->persistence()->threads_mutex);
    EXPECT_TRUE(s->persistence()->threads.empty());
}

// With an interval of one second the snapshot thread saves only when the active segment holds
// records, so an idle store is saved at most once after its last change.
TEST(CloseTest, SnapshotThreadSavesOnlyAfterChanges) {
    TempDir tmp;
    StoreConfig c = quiet_config(tmp.path());
    c.snapshot_interval = 1;
    auto s = open_ok(c);
    auto saved_at = [&] { return s->persist_stats()->last_save_ms; };
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(saved_at(), 0u) << "nothing logged, nothing saved";
    ASSERT_TRUE(s->set("k", "v", std::nullopt, false, false).has_value());
    ASSERT_TRUE(eventually([&] { return saved_at() != 0; }));
    const uint64_t first = saved_at();
    EXPECT_EQ(s->persist_stats()->wal_bytes, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(saved_at(), first) << "no change since the save";
    s->close();
}

// A store reopened after a replay has records in its active segment: the snapshot thread saves once.
TEST(CloseTest, SnapshotThreadSavesReplayedSegmentOnce) {
    TempDir tmp;
    write_file(wal_segment_path(tmp.path(), 0), set_record("k", "v"));
    StoreConfig c = quiet_config(tmp.path());
    c.snapshot_interval = 1;
    auto s = open_ok(c);
    ASSERT_TRUE(eventually([&] { return s->persist_stats()->last_save_ms != 0; }));
    EXPECT_EQ(segments_in(tmp.path()), std::vector<uint64_t>{1});
    s->close();
}

// Dropping the last handle without close: no snapshot, the lock released, and the periodic threads end
// on their own (they hold only weak handles), so the directory can be opened again.
TEST(CloseTest, DropWithoutCloseReleasesTheDirectoryAndWritesNoSnapshot) {
    TempDir tmp;
    StoreConfig c = quiet_config(tmp.path());
    c.fsync = FsyncPolicy::EverySec;
    c.snapshot_interval = 1;
    c.sweep_interval_ms = 100;
    {
        auto s = open_ok(c);
        ASSERT_TRUE(s->set("k", "v", std::nullopt, false, false).has_value());
    }
    // A periodic thread may hold the store for the instant of one tick; the last release then happens
    // there.
    EXPECT_TRUE(eventually([&] { return !fs::exists(tmp.path() + "/LOCK"); }));
    EXPECT_FALSE(fs::exists(tmp.path() + "/snapshot.zvs"));
    auto s = open_ok(c);
    EXPECT_EQ(value_of(*s, "k"), "v");
    s->close();
}

// A thread that holds something it must not keep while waiting (the binding's interpreter lock) is
// told before a WAL write, and only when a record is written.
TEST(CloseTest, WalAppendCallsTheBlockingHookBeforeWriting) {
    TempDir tmp;
    auto s = open_ok(quiet_config(tmp.path()));
    struct Hook : BlockingHook {
        int calls = 0;
    } hook;
    hook.before_wait = [](BlockingHook* h) { static_cast<Hook*>(h)->calls++; };
    t_blocking_hook = &hook;
    ASSERT_TRUE(s->set("k", "v", std::nullopt, false, false).has_value());
    EXPECT_EQ(hook.calls, 1);
    EXPECT_EQ(t_blocking_hook, nullptr);
    EXPECT_EQ(fs::file_size(wal_segment_path(tmp.path(), 0)), set_record("k", "v").size());
    t_blocking_hook = &hook;
    EXPECT_TRUE(s->get("k").has_value());  // a read logs nothing and is not told
    EXPECT_EQ(hook.calls, 1);
    t_blocking_hook = nullptr;
}

// A closed WAL frames no more records: close frees the buffer that small appends keep.
TEST(CloseTest, CloseFreesTheWalBuffer) {
    TempDir tmp;
    auto s = open_ok(quiet_config(tmp.path()));
    ASSERT_TRUE(s->set("k", std::string(1000, 'x'), std::nullopt, false, false).has_value());
    const std::string& buf = s->persistence()->wal.buf;
    EXPECT_GE(buf.capacity(), 1000u);
    s->close();
    EXPECT_EQ(buf.capacity(), std::string().capacity());
    ASSERT_TRUE(s->set("k", std::string(1000, 'y'), std::nullopt, false, false).has_value());
    EXPECT_EQ(buf.capacity(), std::string().capacity());  // skipped, not framed
}

// In the child of a fork the files and the lock stay the parent's: the child's save is refused, its
// close returns at once without joining the parent's threads, and neither touches "LOCK" or the WAL.
TEST(CloseTest, ForkedChildLeavesTheParentsFilesAlone) {
    TempDir tmp;
    StoreConfig c = quiet_config(tmp.path());
    c.fsync = FsyncPolicy::EverySec;
    c.snapshot_interval = 1;
    auto s = open_ok(c);
    ASSERT_TRUE(s->set("k", "v", std::nullopt, false, false).has_value());
    const std::string wal_before = read_file(wal_segment_path(tmp.path(), 0));
    pid_t child = fork();
    if (child == 0) {
        int code = 0;
        auto r = s->save();
        if (r || r.error().message != "persistence belongs to the process this one was forked from") code |= 1;
        (void)s->set("child", "x", std::nullopt, false, false);
        s->close();
        s.reset();
        _exit(code);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(tmp.path() + "/LOCK"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(read_file(wal_segment_path(tmp.path(), 0)), wal_before);
    EXPECT_FALSE(fs::exists(tmp.path() + "/snapshot.zvs"));
    s->close();
    auto again = open_ok(quiet_config(tmp.path()));
    EXPECT_EQ(dump(*again), (std::map<std::string, std::string>{{"k", "s:v@0"}}));
}

}  // namespace
}  // namespace tolvex
