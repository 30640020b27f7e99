// Disk faults under the WAL append: a full disk (a real, small tmpfs where the test may mount one, and
// injected ENOSPC) and failing writes and syncs (injected through the os layer's test hooks). The
// store must keep serving, record what failed in last_error, and leave only complete records in the
// segment.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "core/os.hpp"
#include "core/persist/persistence.hpp"
#include "core/persist/threads.hpp"
#include "wal_fixture.hpp"

namespace tolvex {
namespace {

using testing::LoggedStore;
namespace fs = std::filesystem;

constexpr const char* kEnospc = "WAL append failed: No space left on device (os error 28)";
constexpr const char* kEio = "WAL append failed: Input/output error (os error 5)";

class DiskFaults : public ::testing::Test {
protected:
    void TearDown() override { os::disarm_faults(); }
};

std::optional<std::string> last_error(LoggedStore& ls) {
    MutexGuard g(ls.persistence().status_mutex);
    return ls.persistence().status.last_error;
}

struct AppendFaultCase {
    const char* name;
    os::Fault fault;
    FsyncPolicy policy;
    const char* error;
    bool record_kept;  // the failed record stays in the file (a failed sync cuts nothing)
};

void PrintTo(const AppendFaultCase& c, std::ostream* os) { *os << c.name; }

class AppendFault : public DiskFaults, public ::testing::WithParamInterface<AppendFaultCase> {};

TEST_P(AppendFault, OperationSucceedsErrorIsRecordedAndFileHoldsCompleteRecords) {
    const AppendFaultCase& c = GetParam();
    LoggedStore ls(1, 0, EvictionPolicy::NoEviction, c.policy);
    ASSERT_TRUE(ls.store->set("before", "1", std::nullopt, false, false).value());
    const uint64_t size_before = ls.raw().size();

    os::arm_fault(c.fault);
    ASSERT_TRUE(ls.store->set("during", std::string(100, 'v'), std::nullopt, false, false).value());
    EXPECT_EQ(os::fault_hits(c.fault.op), 1u);
    os::disarm_faults();

    EXPECT_EQ(ls.store->get("during").value(), std::string(100, 'v')) << "the change stays in memory";
    EXPECT_EQ(last_error(ls), c.error);
    const uint64_t during_bytes = c.record_kept ? 8 + 1 + 8 + 1 + 6 + 100 : 0;
    EXPECT_EQ(ls.raw().size(), size_before + during_bytes) << "a failed write is cut back";
    EXPECT_EQ(ls.persistence().wal.segment_bytes, ls.raw().size());

    // Appends go on after the fault, behind complete records only.
    ASSERT_TRUE(ls.store->set("after", "2", std::nullopt, false, false).value());
    auto recs = ls.records();
    ASSERT_EQ(recs.size(), c.record_kept ? 3u : 2u);
    EXPECT_EQ(recs.front().key, "before");
    EXPECT_EQ(recs.back().key, "after");
    EXPECT_EQ(ls.persistence().wal.segment_bytes, ls.raw().size());
}

INSTANTIATE_TEST_SUITE_P(
    DiskFaults, AppendFault,
    ::testing::Values(
        AppendFaultCase{"FullDiskMidRecord", {os::FaultOp::Write, ENOSPC, 0, 1, 13}, FsyncPolicy::Never, kEnospc, false},
        AppendFaultCase{"FullDiskAtRecordStart", {os::FaultOp::Write, ENOSPC, 0, 1, 0}, FsyncPolicy::Always, kEnospc,
                        false},
        AppendFaultCase{"WriteIoError", {os::FaultOp::Write, EIO, 0, 1, 40}, FsyncPolicy::EverySec, kEio, false},
        AppendFaultCase{"SyncIoErrorUnderAlways", {os::FaultOp::Fdatasync, EIO, 0, 1, 0}, FsyncPolicy::Always, kEio,
                        true}),
    [](const ::testing::TestParamInfo<AppendFaultCase>& i) { return std::string(i.param.name); });

// A real full disk: a 256 KiB tmpfs holds the segment. Writes run into ENOSPC partway through a
// record; every operation still succeeds, the segment keeps only whole records, and once space is
// freed appends resume.
TEST_F(DiskFaults, RealFullDiskKeepsSegmentWholeAndRecovers) {
    std::string mnt = (fs::temp_directory_path() / "tolvex-tmpfs-XXXXXX").string();
    ASSERT_NE(mkdtemp(mnt.data()), nullptr);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
        fs::remove(mnt);
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string at;
        ~Unmount() {
            umount2(at.c_str(), MNT_DETACH);
            fs::remove(at);
        }
    } unmount{mnt};

    // Ballast to free later, as an operator would by removing other files.
    const std::string ballast = mnt + "/ballast";
    {
        std::ofstream out(ballast, std::ios::binary);
        out << std::string(64 * 1024, 'b');
    }

    StoreConfig cfg;
    cfg.shards = 1;
    cfg.sweep_interval_ms = 0;
    auto store = Store::build(cfg, std::make_shared<testing::ManualClock>());
    auto p = std::make_unique<Persistence>();
    p->dir = mnt;
    auto dir_fd = os::open_dir(mnt);
    ASSERT_TRUE(dir_fd.has_value());
    p->dir_fd = std::move(*dir_fd);
    p->fsync = FsyncPolicy::Always;
    const std::string wal_path = mnt + "/wal-0.log";
    p->wal.file = ::open(wal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(p->wal.file, 0);
    store->install(std::make_shared<testing::ManualClock>(), 0, EvictionPolicy::NoEviction, std::move(p));
    Persistence& pers = *store->persistence();

    // Keys of four bytes and 3000-byte values: every record is 8 + 1 + 8 + 1 + 4 + 3000 bytes, so the
    // disk fills partway through one.
    const std::string value(3000, 'x');
    constexpr uint64_t kRecord = 3022;
    auto key = [](int i) {
        char k[8];
        std::snprintf(k, sizeof k, "k%03d", i);
        return std::string(k);
    };
    int ops = 0;
    for (; ops < 200; ++ops) {
        ASSERT_TRUE(store->set(key(ops), value, std::nullopt, false, false).value());
        MutexGuard g(pers.status_mutex);
        if (pers.status.last_error) break;
    }
    ASSERT_LT(ops, 200) << "the tmpfs never filled";
    {
        MutexGuard g(pers.status_mutex);
        EXPECT_EQ(pers.status.last_error, kEnospc);
    }
    EXPECT_EQ(store->get(key(ops)).value(), value) << "the change stays in memory";
    const uint64_t whole = fs::file_size(wal_path);
    EXPECT_EQ(whole, pers.wal.segment_bytes);
    EXPECT_EQ(whole % kRecord, 0u) << "only whole records are left";
    EXPECT_EQ(whole / kRecord, static_cast<uint64_t>(ops));

    // More writes while full fail the same way; none leaves a partial record.
    for (int i = 0; i < 5; ++i) store->set(key(900 + i), value, std::nullopt, false, false);
    EXPECT_EQ(fs::file_size(wal_path), whole);

    // Once space is freed, appends work again behind the whole records.
    fs::remove(ballast);
    ASSERT_TRUE(store->set(key(999), value, std::nullopt, false, false).value());
    EXPECT_EQ(fs::file_size(wal_path), whole + kRecord);
    EXPECT_EQ(pers.wal.segment_bytes, whole + kRecord);
}

StoreConfig quiet_always(const std::string& dir) {
    StoreConfig cfg;
    cfg.persist_dir = dir;
    cfg.shards = 1;
    cfg.sweep_interval_ms = 0;
    cfg.snapshot_interval = 0;
    cfg.fsync = FsyncPolicy::Always;
    return cfg;
}

// The next write stops with ENOSPC 13 bytes into its record, and the next `failed_cuts` attempts to
// cut that partial record off fail with EIO.
void arm_failed_cut(uint64_t failed_cuts) {
    os::arm_fault({os::FaultOp::Write, ENOSPC, 0, 1, 13});
    os::arm_fault({os::FaultOp::Truncate, EIO, 0, failed_cuts, 0});
}

// Two faults in a row: a write fails partway through a record and cutting the partial record off
// fails too. Records appended after that must not land behind the leftover bytes, where the next
// open would take them for a torn tail and cut them off: an acknowledged, synced write would be lost.
TEST_F(DiskFaults, RecordsAfterAFailedCutSurviveTheNextOpen) {
    testing::TempDir dir;
    const StoreConfig cfg = quiet_always(dir.path());
    {
        auto store = Store::open(cfg);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        ASSERT_TRUE((*store)->set("a", "1", std::nullopt, false, false).value());

        arm_failed_cut(1);
        ASSERT_TRUE((*store)->set("b", "2", std::nullopt, false, false).value());
        EXPECT_EQ(os::fault_hits(os::FaultOp::Truncate), 1u);
        os::disarm_faults();
        EXPECT_EQ((*store)->persist_stats()->last_error, kEnospc);

        // Acknowledged under "always": written and synced.
        ASSERT_TRUE((*store)->set("c", "3", std::nullopt, false, false).value());
        EXPECT_EQ((*store)->persist_stats()->last_error, kEnospc) << "the append of c succeeded";
        // Dropped without close, as a crash would leave it.
    }
    auto again = Store::open(cfg);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ((*again)->get("a").value(), "1");
    EXPECT_EQ((*again)->get("c").value(), "3") << "a synced record after the failed cut was lost";
    EXPECT_FALSE((*again)->persist_stats()->last_error.has_value())
        << "no torn tail to repair: " << *(*again)->persist_stats()->last_error;
    (*again)->close();
}

// While the cut keeps failing, appends fail with its error and write nothing; the first append
// whose cut succeeds is written where the whole records end.
TEST_F(DiskFaults, AppendsWaitForTheCutToSucceed) {
    testing::TempDir dir;
    const StoreConfig cfg = quiet_always(dir.path());
    {
        auto store = Store::open(cfg);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        ASSERT_TRUE((*store)->set("a", "1", std::nullopt, false, false).value());
        arm_failed_cut(2);
        ASSERT_TRUE((*store)->set("b", "2", std::nullopt, false, false).value());
        ASSERT_TRUE((*store)->set("c", "3", std::nullopt, false, false).value());
        EXPECT_EQ(os::fault_hits(os::FaultOp::Truncate), 2u);
        EXPECT_EQ((*store)->persist_stats()->last_error, kEio) << "c was not logged: its cut failed";
        os::disarm_faults();
        ASSERT_TRUE((*store)->set("d", "4", std::nullopt, false, false).value());
        EXPECT_EQ((*store)->get("c").value(), "3") << "the change stays in memory";
        EXPECT_EQ((*store)->persist_stats()->wal_bytes, 2u * (8 + 1 + 8 + 1 + 1 + 1));
    }
    auto again = Store::open(cfg);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ((*again)->get("a").value(), "1");
    EXPECT_FALSE((*again)->get("c").value().has_value());
    EXPECT_EQ((*again)->get("d").value(), "4");
    EXPECT_FALSE((*again)->persist_stats()->last_error.has_value());
    (*again)->close();
}

// A caller that must not keep what it holds while the disk works (the Python binding's interpreter
// lock) is let go before the append retries the cut of a failed write, not only before the write.
TEST_F(DiskFaults, AppendLetsTheCallerGoBeforeItRetriesACut) {
    testing::TempDir dir;
    auto store = Store::open(quiet_always(dir.path()));
    ASSERT_TRUE(store.has_value()) << store.error().message;
    arm_failed_cut(2);
    ASSERT_TRUE((*store)->set("b", "2", std::nullopt, false, false).value());  // leaves a cut to retry
    ASSERT_EQ(os::fault_hits(os::FaultOp::Truncate), 1u);

    struct Probe : BlockingHook {
        uint64_t cuts_seen = UINT64_MAX;  // cuts tried when the caller was let go
    } probe;
    probe.before_wait = [](BlockingHook* h) {
        static_cast<Probe*>(h)->cuts_seen = os::fault_hits(os::FaultOp::Truncate);
    };
    t_blocking_hook = &probe;
    ASSERT_TRUE((*store)->set("c", "3", std::nullopt, false, false).value());
    t_blocking_hook = nullptr;
    EXPECT_EQ(os::fault_hits(os::FaultOp::Truncate), 2u) << "the cut was not retried";
    EXPECT_EQ(probe.cuts_seen, 1u) << "the caller was let go only after the retried cut, or never";
    os::disarm_faults();
    (*store)->close();
}

// A save that meets a full disk or a failing sync, wherever in the save it happens: the caller gets
// the error, last_error names it, the store goes on logging, and the directory opens with every key.
TEST_F(DiskFaults, FailedSavesLoseNothing) {
    struct Case {
        const char* name;
        os::Fault fault;
        const char* text;
        FsyncPolicy policy = FsyncPolicy::Always;
    };
    const Case cases[] = {
        {"SnapshotWriteFullDisk", {os::FaultOp::Write, ENOSPC, 0, 1, 100}, "No space left on device (os error 28)"},
        {"SegmentSyncFails", {os::FaultOp::Fdatasync, EIO, 0, 1, 0}, "Input/output error (os error 5)"},
        {"RotationDirectorySyncFails", {os::FaultOp::Fsync, EIO, 0, 1, 0}, "Input/output error (os error 5)"},
        {"SnapshotFileSyncFails", {os::FaultOp::Fsync, EIO, 1, 1, 0}, "Input/output error (os error 5)"},
        {"DirectorySyncAfterRenameFails", {os::FaultOp::Fsync, EIO, 2, 1, 0}, "Input/output error (os error 5)"},
        {"DirectorySyncAfterRemovalsFails", {os::FaultOp::Fsync, EIO, 3, 1, 0}, "Input/output error (os error 5)"},
        // Under "never" the segment is synced ahead of the rotation, then again by it.
        {"SegmentSyncAheadFails", {os::FaultOp::Fdatasync, EIO, 0, 1, 0}, "Input/output error (os error 5)",
         FsyncPolicy::Never},
        {"RotationSyncAfterTheSyncAheadFails", {os::FaultOp::Fdatasync, EIO, 1, 1, 0},
         "Input/output error (os error 5)", FsyncPolicy::Never},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        StoreConfig cfg = quiet_always(dir.path());
        cfg.fsync = c.policy;
        {
            auto store = Store::open(cfg);
            ASSERT_TRUE(store.has_value()) << store.error().message;
            for (int i = 0; i < 50; ++i)
                (*store)->set("k" + std::to_string(i), std::string(100, 'v'), std::nullopt, false, false);
            ASSERT_TRUE((*store)->save().has_value());
            (*store)->set("after-first-save", "1", std::nullopt, false, false);

            os::arm_fault(c.fault);
            auto saved = (*store)->save();
            const uint64_t hits = os::fault_hits(c.fault.op);
            os::disarm_faults();
            ASSERT_EQ(hits, 1u);
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error().message, c.text);
            EXPECT_EQ((*store)->persist_stats()->last_error, std::string("save failed: ") + c.text);
            // A partial snapshot would keep the space the WAL needs on a full disk.
            EXPECT_FALSE(fs::exists(dir.path() + "/snapshot.tmp")) << "the failed save left its partial snapshot";

            ASSERT_TRUE((*store)->set("after-failed-save", "2", std::nullopt, false, false).value());
            EXPECT_EQ((*store)->persist_stats()->last_error, std::string("save failed: ") + c.text)
                << "the store goes on logging";
        }
        auto again = Store::open(cfg);
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_EQ((*again)->len(), 52u);
        EXPECT_EQ((*again)->get("k49").value(), std::string(100, 'v'));
        EXPECT_EQ((*again)->get("after-first-save").value(), "1");
        EXPECT_EQ((*again)->get("after-failed-save").value(), "2");
        (*again)->close();
    }
}

// The old segment's sync fails, in the sync ahead of the rotation or in the rotation's own: either
// way the save fails with that error before anything moves, and the WAL is as it was, still dirty,
// so that the fsync thread syncs it later. (The sync ahead shares the descriptor's write-error state,
// so after its failure a retried sync may succeed without the records: going on would be wrong.)
TEST_F(DiskFaults, FailedSegmentSyncInASaveLeavesTheWalAsItWas) {
    struct Case {
        const char* name;
        uint64_t skip;  // data syncs let through first
    };
    const Case cases[] = {{"SyncAheadFails", 0}, {"RotationSyncFails", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggedStore ls(1, 0, EvictionPolicy::NoEviction, FsyncPolicy::EverySec);
        ASSERT_TRUE(ls.store->set("a", "1", std::nullopt, false, false).value());
        const uint64_t bytes = ls.persistence().wal.segment_bytes;
        ASSERT_TRUE(ls.persistence().wal.dirty);

        os::arm_fault({os::FaultOp::Fdatasync, EIO, c.skip, 1, 0});
        auto saved = ls.store->save();
        EXPECT_EQ(os::fault_hits(os::FaultOp::Fdatasync), 1u);
        os::disarm_faults();
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message, "Input/output error (os error 5)");
        EXPECT_EQ(last_error(ls), "save failed: Input/output error (os error 5)");
        {
            MutexGuard g(ls.persistence().wal_mutex);
            const WalState& w = ls.persistence().wal;
            EXPECT_TRUE(w.dirty) << "the records were never reported synced";
            EXPECT_EQ(w.segment, 0u);
            EXPECT_EQ(w.segment_bytes, bytes);
        }
        EXPECT_FALSE(fs::exists(ls.dir.path() + "/wal-1.log"));
        EXPECT_FALSE(fs::exists(ls.dir.path() + "/snapshot.zvs"));

        ASSERT_TRUE(ls.store->set("b", "2", std::nullopt, false, false).value());
        EXPECT_EQ(ls.records().size(), 2u) << "appends go on into the same segment";
        fsync_job(*ls.store);
        EXPECT_FALSE(ls.persistence().wal.dirty);
    }
}

// A rotation that fails after it created the next segment (here its directory sync) leaves that segment
// empty in the directory and the WAL where it was. The next save takes that segment back and rotates
// into it; the descriptor it appends through blocks, as the one the open made does.
TEST_F(DiskFaults, RotationThatFailedAfterCreatingItsSegmentSucceedsWhenRetried) {
    testing::TempDir dir;
    const StoreConfig cfg = quiet_always(dir.path());
    {
        auto store = Store::open(cfg);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        Persistence& p = *(*store)->persistence();
        EXPECT_EQ(::fcntl(p.wal.file, F_GETFL) & O_NONBLOCK, 0) << "the segment opened at open";
        ASSERT_TRUE((*store)->set("a", "1", std::nullopt, false, false).value());

        os::arm_fault({os::FaultOp::Fsync, EIO, 0, 1, 0});
        auto failed = (*store)->save();
        const uint64_t hits = os::fault_hits(os::FaultOp::Fsync);
        os::disarm_faults();
        ASSERT_EQ(hits, 1u);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(p.wal.segment, 0u);
        ASSERT_TRUE(fs::exists(dir.path() + "/wal-1.log"));
        EXPECT_EQ(fs::file_size(dir.path() + "/wal-1.log"), 0u);

        auto saved = (*store)->save();
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
        EXPECT_EQ(p.wal.segment, 1u);
        EXPECT_EQ(::fcntl(p.wal.file, F_GETFL) & O_NONBLOCK, 0) << "the segment taken back";
        ASSERT_TRUE((*store)->set("b", "2", std::nullopt, false, false).value());
        EXPECT_GT(fs::file_size(dir.path() + "/wal-1.log"), 0u);
        EXPECT_FALSE((*store)->persist_stats()->last_error.has_value());
    }
    auto again = Store::open(cfg);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ((*again)->get("a").value(), "1");
    EXPECT_EQ((*again)->get("b").value(), "2");
    (*again)->close();
}

}  // namespace
}  // namespace tolvex
