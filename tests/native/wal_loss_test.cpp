// The WAL-loss mark: a failed sync or append of the WAL is made good only by a save, which the
// periodic threads make as soon as they can (backing off while saves fail); a save covers only the
// failures before its cut. And the periodic sync, which runs without the WAL mutex.
//
// A failure injected through the os layer loses nothing for real: the pages are still in the page
// cache and reach the file. The crash tests therefore damage, before reopening, what a failed sync
// covered (the segment cut back to what the last good sync covered), as the kernel may have dropped
// those pages after reporting the error once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "core/os.hpp"
#include "core/persist/threads.hpp"
#include "persist_fixture.hpp"
#include "save_race_fixture.hpp"

namespace tolvex {
namespace {

using namespace tolvex::testing;
using std::chrono::steady_clock;

constexpr const char* kEioText = "Input/output error (os error 5)";

class WalLoss : public ::testing::Test {
protected:
    void TearDown() override { os::disarm_faults(); }
};

StoreConfig config(const std::string& dir, FsyncPolicy fsync, uint64_t snapshot_interval) {
    StoreConfig c = quiet_config(dir, 1);
    c.fsync = fsync;
    c.snapshot_interval = snapshot_interval;
    return c;
}

bool wal_dirty(Store& s) {
    MutexGuard g(s.persistence()->wal_mutex);
    return s.persistence()->wal.dirty;
}

std::optional<std::string> last_error(Store& s) { return s.persist_stats()->last_error; }

void put(Store& s, const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(s.set(prefix + std::to_string(i), "v", std::nullopt, false, false).value());
}

// The keys prefix0 .. prefix{n-1} of every prefix, each "v"; fails once, naming the keys lost.
void expect_all(Store& s, const std::vector<std::string>& prefixes, int n) {
    std::string lost;
    for (const std::string& prefix : prefixes)
        for (int i = 0; i < n; ++i)
            if (value_of(s, prefix + std::to_string(i)) != "v") lost += " " + prefix + std::to_string(i);
    EXPECT_EQ(lost, "") << "keys lost";
}

// Drops the last handle, as a crash leaves the directory, and waits for a periodic thread that held
// the store for the instant of a tick to let it go.
void crash(std::shared_ptr<Store>& s, const std::string& dir) {
    s.reset();
    ASSERT_TRUE(eventually([&] { return !fs::exists(dir + "/LOCK"); }));
}

// A data sync of the WAL fails once and every later one works: the fsync thread's periodic sync
// under "everysec", the per-append sync under "always" (with a snapshot thread, whose period is far
// off, so only the mark can make it save). A save must follow; then the records the failed sync
// covered are lost from the segment and the reopened store still has every record.
TEST_F(WalLoss, AFailedSyncIsMadeGoodByASaveBeforeACrash) {
    struct Case {
        const char* name;
        FsyncPolicy fsync;
        uint64_t snapshot_interval;
    };
    const Case cases[] = {
        {"EverysecFsyncThread", FsyncPolicy::EverySec, 0},
        {"AlwaysSnapshotThread", FsyncPolicy::Always, 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const StoreConfig cfg = config(tmp.path(), c.fsync, c.snapshot_interval);
        const std::string segment0 = wal_segment_path(tmp.path(), 0);
        auto s = open_ok(cfg);
        put(*s, "a", 10);
        ASSERT_TRUE(eventually([&] { return !wal_dirty(*s); }));
        const uint64_t synced_bytes = fs::file_size(segment0);

        os::arm_fault({.op = os::FaultOp::Fdatasync, .err = EIO, .skip = 0, .times = 1});
        put(*s, "b", 10);
        ASSERT_TRUE(eventually([&] { return os::fault_hits(os::FaultOp::Fdatasync) == 1; }));
        EXPECT_TRUE(eventually([&] { return s->persist_stats()->last_save_ms != 0; }))
            << "no save followed the failed sync";
        put(*s, "c", 10);
        ASSERT_TRUE(eventually([&] { return !wal_dirty(*s); })) << "later syncs work";
        ASSERT_NO_FATAL_FAILURE(crash(s, tmp.path()));

        if (fs::exists(segment0)) fs::resize_file(segment0, synced_bytes);
        auto again = open_ok(config(tmp.path(), FsyncPolicy::Never, 0));
        expect_all(*again, {"a", "b", "c"}, 10);
    }
}

// Saves fail while the store is marked: each failed attempt records itself and keeps the mark, and
// the next waits longer (1 s, then 2 s); once saves work again, one comes by itself. The fsync thread
// runs in both cases; the automatic saves are the snapshot thread's, or, without one, those of the
// fsync thread's own saver, which lives on through the waits. Every attempt fails at the rotation's
// directory sync, one fsync each, so the fsync calls count the attempts.
TEST_F(WalLoss, FailedAutomaticSavesBackOffAndKeepTheMark) {
    struct Case {
        const char* name;
        uint64_t snapshot_interval;
    };
    const Case cases[] = {
        {"SnapshotThread", 3600},
        {"OwnSaver", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto s = open_ok(config(tmp.path(), FsyncPolicy::EverySec, c.snapshot_interval));
        os::arm_fault({.op = os::FaultOp::Fsync, .err = EIO, .skip = 0, .times = UINT64_MAX});
        const auto t0 = steady_clock::now();
        os::arm_fault({.op = os::FaultOp::Write, .err = EIO, .skip = 0, .times = 1});
        ASSERT_TRUE(s->set("x", "v", std::nullopt, false, false).value());  // its append fails: marked

        ASSERT_TRUE(eventually([] { return os::fault_calls(os::FaultOp::Fsync) >= 2; })) << "no automatic save";
        EXPECT_GE(steady_clock::now() - t0, std::chrono::seconds(1)) << "the second attempt did not wait";
        EXPECT_EQ(last_error(*s), std::string("save failed: ") + kEioText);
        EXPECT_TRUE(s->persistence()->wal_loss_marked());

        os::disarm_faults();
        ASSERT_TRUE(eventually([&] { return !last_error(*s).has_value(); })) << "no save once saves work";
        EXPECT_GE(steady_clock::now() - t0, std::chrono::seconds(3)) << "the waits did not double";
        EXPECT_FALSE(s->persistence()->wal_loss_marked());
        ASSERT_NO_FATAL_FAILURE(crash(s, tmp.path()));
        auto again = open_ok(config(tmp.path(), FsyncPolicy::Never, 0));
        EXPECT_EQ(value_of(*again, "x"), "v");
    }
}

// How many of this process's threads carry `name`.
int threads_named(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string got;
        if (std::getline(comm, got) && got == name) ++n;
    }
    return n;
}

// A marked store whose automatic save is held inside Store::save (the test holds the save lock, as a
// save of a large keyspace holds it for seconds): the fsync thread goes on syncing the records
// appended meanwhile, period after period, while that one save is still running. Without a snapshot
// thread a "tolvex-autosave" thread of its own makes the save and ends once the mark is gone; with
// one, the snapshot thread makes it and no other thread is started. Close joins all of them.
TEST_F(WalLoss, PeriodicSyncsGoOnWhileAnAutomaticSaveRuns) {
    struct Case {
        const char* name;
        uint64_t snapshot_interval;
        int own_savers;  // "tolvex-autosave" threads while the save runs
    };
    const Case cases[] = {
        {"OwnSaver", 0, 1},
        {"SnapshotThread", 3600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto s = open_ok(config(tmp.path(), FsyncPolicy::EverySec, c.snapshot_interval));
        Persistence& p = *s->persistence();
        p.save_lock.lock();
        struct Unlock {
            Mutex* m;
            ~Unlock() {
                if (m != nullptr) m->unlock();
            }
        } held{&p.save_lock};

        os::arm_fault({.op = os::FaultOp::Write, .err = EIO, .skip = 0, .times = 1});
        ASSERT_TRUE(s->set("x", "v", std::nullopt, false, false).value());  // its append fails: marked
        ASSERT_TRUE(p.wal_loss_marked());
        ASSERT_TRUE(eventually([&] { return p.auto_save.running.load(); })) << "no automatic save started";

        os::arm_fault({.op = os::FaultOp::Fdatasync, .err = EIO, .skip = 0, .times = 0});  // counts only
        for (int period = 1; period <= 3; ++period) {
            SCOPED_TRACE(period);
            put(*s, "p" + std::to_string(period) + "-", 3);
            ASSERT_TRUE(eventually([&] { return os::fault_calls(os::FaultOp::Fdatasync) >= uint64_t(period); }))
                << "no periodic sync while the save runs";
            EXPECT_TRUE(eventually([&] { return !wal_dirty(*s); }));
        }
        EXPECT_TRUE(p.auto_save.running.load()) << "the save ended before the syncs were counted";
        EXPECT_EQ(threads_named(kAutoSaveThreadName), c.own_savers);

        held.m = nullptr;
        p.save_lock.unlock();
        ASSERT_TRUE(eventually([&] { return !p.wal_loss_marked(); })) << "the held save did not cover the mark";
        EXPECT_NE(s->persist_stats()->last_save_ms, 0u);
        EXPECT_TRUE(eventually([] { return threads_named(kAutoSaveThreadName) == 0; }))
            << "the saver outlived the mark";

        // A second mark while the store is open is saved again.
        os::arm_fault({.op = os::FaultOp::Write, .err = EIO, .skip = 0, .times = 1});
        ASSERT_TRUE(s->set("y", "v", std::nullopt, false, false).value());
        ASSERT_TRUE(p.wal_loss_marked());
        EXPECT_TRUE(eventually([&] { return !p.wal_loss_marked(); })) << "the second mark was never saved";

        s->close();
        EXPECT_TRUE(eventually([] {
            return threads_named(kAutoSaveThreadName) == 0 && threads_named(kFsyncThreadName) == 0 &&
                   threads_named(kSnapshotThreadName) == 0;
        })) << "close left a thread running";
        s.reset();
        auto again = open_ok(config(tmp.path(), FsyncPolicy::Never, 0));
        EXPECT_EQ(value_of(*again, "x"), "v");
        EXPECT_EQ(value_of(*again, "y"), "v");
    }
}

std::atomic<uint64_t> g_fake_now{0};
uint64_t fake_clock() { return g_fake_now.load(); }

// The waits between failed automatic saves, exactly: 1, 2, 4, ... seconds, at most a minute. A save
// that succeeds ends the back-off, whichever thread made it: the next mark is saved at once.
TEST_F(WalLoss, BackOffDoublesUpToAMinuteAndEndsWithASuccessfulSave) {
    LoggedStore ls;
    Persistence& p = ls.persistence();
    auto mark = [&] {
        os::arm_fault({.op = os::FaultOp::Write, .err = EIO, .skip = 0, .times = 1});
        ASSERT_TRUE(ls.store->set("k", "v", std::nullopt, false, false).value());
        ASSERT_TRUE(p.wal_loss_marked());
    };
    auto attempt_at = [&](uint64_t t) {
        g_fake_now.store(t);
        return auto_save_if_marked(*ls.store, p, fake_clock);
    };
    EXPECT_FALSE(attempt_at(0)) << "no mark, no save";

    ASSERT_NO_FATAL_FAILURE(mark());
    os::arm_fault({.op = os::FaultOp::Fsync, .err = EIO, .skip = 0, .times = UINT64_MAX});
    constexpr uint64_t kSec = 1'000'000'000;
    const uint64_t waits[] = {1, 2, 4, 8, 16, 32, 60, 60};
    uint64_t t = 5 * kSec;
    for (uint64_t w : waits) {
        SCOPED_TRACE(w);
        EXPECT_TRUE(attempt_at(t));
        EXPECT_FALSE(attempt_at(t + w * kSec - 1));
        t += w * kSec;
    }
    EXPECT_EQ(os::fault_calls(os::FaultOp::Fsync), std::size(waits));
    EXPECT_TRUE(p.wal_loss_marked());
    const uint64_t waiting = t - 1;  // still within the last wait

    // Saves work again; one that a caller asks for covers the mark, and a new one is saved at once.
    os::disarm_faults();
    ASSERT_TRUE(ls.store->save().has_value());
    EXPECT_FALSE(p.wal_loss_marked());
    EXPECT_FALSE(attempt_at(waiting)) << "no mark, no save";
    ASSERT_NO_FATAL_FAILURE(mark());
    EXPECT_TRUE(attempt_at(waiting));
    EXPECT_FALSE(p.wal_loss_marked());
    EXPECT_FALSE(ls.store->persist_stats()->last_error.has_value());
}

// Without a failure the periodic threads save nothing beyond the snapshot thread's own rule: two
// periods of successful syncs, and hundreds of snapshot ticks, leave the store unsaved.
TEST_F(WalLoss, WithoutAFailureNoExtraSave) {
    TempDir tmp;
    auto s = open_ok(config(tmp.path(), FsyncPolicy::EverySec, 3600));
    os::arm_fault({.op = os::FaultOp::Fdatasync, .err = EIO, .skip = 0, .times = 0});  // counts only
    put(*s, "a", 3);
    ASSERT_TRUE(eventually([] { return os::fault_calls(os::FaultOp::Fdatasync) >= 1; }));
    put(*s, "b", 3);
    ASSERT_TRUE(eventually([] { return os::fault_calls(os::FaultOp::Fdatasync) >= 2; }));
    EXPECT_EQ(s->persist_stats()->last_save_ms, 0u);
    EXPECT_EQ(segments_in(tmp.path()), std::vector<uint64_t>{0});
    EXPECT_FALSE(s->persistence()->wal_loss_marked());
}

// Appends fail on a full disk right after a rotation, so the active segment holds no record, and
// the store then stays idle: the changes are only in memory, and a save must still come.
TEST_F(WalLoss, AnIdleStoreSavesChangesWhoseAppendsFailed) {
    TempDir tmp;
    auto s = open_ok(config(tmp.path(), FsyncPolicy::Always, 1));
    put(*s, "a", 1);
    ASSERT_TRUE(s->save().has_value());
    os::arm_fault({.op = os::FaultOp::Write, .err = ENOSPC, .skip = 0, .times = UINT64_MAX});  // disk full
    put(*s, "b", 20);
    EXPECT_EQ(s->persist_stats()->wal_bytes, 0u);
    os::disarm_faults();  // space again
    EXPECT_TRUE(eventually([&] { return !last_error(*s).has_value(); })) << "the idle store was never saved";
    ASSERT_NO_FATAL_FAILURE(crash(s, tmp.path()));
    auto again = open_ok(config(tmp.path(), FsyncPolicy::Never, 0));
    expect_all(*again, {"a"}, 1);
    expect_all(*again, {"b"}, 20);
}

// An append fails after a save's cut, while the save finishes (its snapshot written, its status not
// yet updated): the change is in neither the snapshot nor the WAL, so the save that succeeds keeps
// last_error and the mark; the next save covers it.
//
// The save runs here with a blocking hook installed, and another thread holds the status mutex, so
// the hook runs when the save reaches it, at its very end; the hook lets the mutex go and makes the
// failing append on the saving thread (which by then holds no shard lock and no WAL mutex).
TEST_F(WalLoss, AFailureAfterTheCutOutlivesTheSave) {
    TempDir tmp;
    auto s = open_ok(config(tmp.path(), FsyncPolicy::Always, 0));
    Persistence& p = *s->persistence();
    put(*s, "a", 3);

    std::atomic<int> phase{0};  // 1: status held, 2: let it go, 3: let go
    std::thread holder([&] {
        p.status_mutex.lock();
        phase.store(1);
        while (phase.load() != 2) std::this_thread::yield();
        p.status_mutex.unlock();
        phase.store(3);
    });
    while (phase.load() != 1) std::this_thread::yield();

    struct Hook : BlockingHook {
        Store* store;
        std::atomic<int>* phase;
        std::string dir;
        bool after_cut = false;
    } hook;
    hook.store = s.get();
    hook.phase = &phase;
    hook.dir = tmp.path();
    hook.before_wait = [](BlockingHook* b) {
        auto* h = static_cast<Hook*>(b);
        h->after_cut = fs::exists(h->dir + "/snapshot.zvs") && fs::exists(wal_segment_path(h->dir, 1));
        h->phase->store(2);
        while (h->phase->load() != 3) std::this_thread::yield();
        os::arm_fault({.op = os::FaultOp::Write, .err = EIO, .skip = 0, .times = 1});
        (void)h->store->set("late", "v", std::nullopt, false, false);
        os::disarm_faults();
    };
    t_blocking_hook = &hook;
    auto saved = s->save();
    t_blocking_hook = nullptr;
    holder.join();
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    ASSERT_EQ(phase.load(), 3) << "the save never waited for the status mutex";
    ASSERT_TRUE(hook.after_cut) << "the append did not come after the cut";

    EXPECT_EQ(last_error(*s), std::string("WAL append failed: ") + kEioText) << "the save cleared it";
    EXPECT_TRUE(p.wal_loss_marked());
    ASSERT_TRUE(s->save().has_value());
    EXPECT_FALSE(last_error(*s).has_value());
    EXPECT_FALSE(p.wal_loss_marked());
    ASSERT_NO_FATAL_FAILURE(crash(s, tmp.path()));
    auto again = open_ok(config(tmp.path(), FsyncPolicy::Never, 0));
    EXPECT_EQ(value_of(*again, "late"), "v");
    expect_all(*again, {"a"}, 3);
}

// With no descriptor to spare for a duplicate, the periodic sync still syncs: on the original, under
// the WAL mutex.
TEST_F(WalLoss, PeriodicSyncWithoutASpareDescriptorSyncsAllTheSame) {
    LoggedStore ls(1, 0, EvictionPolicy::NoEviction, FsyncPolicy::EverySec);
    ASSERT_TRUE(ls.store->set("k", "v", std::nullopt, false, false).value());
    ASSERT_TRUE(ls.persistence().wal.dirty);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    auto lowest_free = os::dup_fd(0);
    ASSERT_TRUE(lowest_free.has_value());
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest_free->get());  // every descriptor below is taken
    lowest_free->reset();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool dup_refused = !os::dup_fd(ls.persistence().wal.file).has_value();
    os::arm_fault({.op = os::FaultOp::Fdatasync, .err = EIO, .skip = 0, .times = 0});  // counts only
    fsync_job(*ls.store);
    const uint64_t syncs = os::fault_calls(os::FaultOp::Fdatasync);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_TRUE(dup_refused);
    EXPECT_EQ(syncs, 1u);
    EXPECT_FALSE(ls.persistence().wal.dirty);
    EXPECT_FALSE(ls.persistence().wal_loss_marked());
    EXPECT_FALSE(ls.store->persist_stats()->last_error.has_value());
}

// Periodic syncs back to back, racing saves that rotate the segment away under them and writers on
// every shard: the reopened store equals the model, and nothing was recorded as failed.
TEST_F(WalLoss, PeriodicSyncsRacingSavesAndWritersLoseNothing) {
    TempDir tmp;
    const SaveRace race{.writers = 4, .rounds = 2000, .keys = 23};
    const auto model = save_race_model(race);
    {
        StoreConfig cfg = quiet_config(tmp.path(), 8);
        cfg.fsync = FsyncPolicy::EverySec;
        auto s = open_ok(cfg);
        struct Syncer {
            std::atomic<bool> stop{false};
            std::thread thread;
            ~Syncer() {
                stop.store(true);
                thread.join();
            }
        } syncer;
        syncer.thread = std::thread([&] {
            while (!syncer.stop.load()) fsync_job(*s);
        });
        int saves = 0;
        ASSERT_NO_FATAL_FAILURE(race_saves_against_writers(*s, race, &saves));
        EXPECT_FALSE(last_error(*s).has_value());
        EXPECT_EQ(dump(*s), model);
    }
    auto s = open_ok(quiet_config(tmp.path(), 8));
    EXPECT_EQ(dump(*s), model);
}

}  // namespace
}  // namespace tolvex
