// A forked child must find every store lock free and, for a persistent store, must leave the parent's
// files alone. Each test forks a real child and judges it by its exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fork.hpp"
#include "core/persist/lock.hpp"
#include "core/persist/persistence.hpp"
#include "core/store.hpp"
#include "core/sync.hpp"
#include "lock_fixture.hpp"
#include "wal_fixture.hpp"

namespace tolvex {
namespace {

using testing::hold_directory_flock;
using testing::LoggedStore;
using testing::TempDir;

// Forks; the child runs body and exits with its result (0 = passed). Returns the child's exit code,
// or -1 when it had not ended after 30 s (it is killed then).
template <class Body>
int run_in_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Fork, ChildFindsShardLocksFreeThatAnotherThreadHeld) {
#if defined(__SANITIZE_THREAD__)
    // The sanitizer ends a child that inherited a copy of another thread with its own error status.
    GTEST_SKIP() << "forks while another thread runs";
#endif
    StoreConfig cfg;
    cfg.shards = 1;
    cfg.sweep_interval_ms = 0;
    auto s = Store::build(cfg, std::make_shared<testing::ManualClock>());
    s->set("k", "v", std::nullopt, false, false);
    std::atomic<bool> held{false};
    // Another thread holds the one shard lock across the fork, as the sweeper does during a sweep.
    std::thread holder([&] {
        ExclusiveGuard g(s->shard(0).lock);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    while (!held) std::this_thread::yield();
    const int code = run_in_child([&] {
        if (!s->set("c", "1", std::nullopt, false, false).value()) return 1;
        if (s->get("k").value() != "v") return 2;
        return s->len() == 2 ? 0 : 3;
    });
    holder.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(s->len(), 1u);  // the child's write stayed in the child
}

TEST(Fork, InheritedPersistentStoreLogsNothingAndSaysWhy) {
    LoggedStore ls;
    ls.store->set("a", "1", std::nullopt, false, false);
    const auto wal_size = std::filesystem::file_size(ls.wal_path);
    const int code = run_in_child([&] {
        if (!ls.store->set("b", "2", std::nullopt, false, false).value()) return 1;
        if (std::filesystem::file_size(ls.wal_path) != wal_size) return 2;
        const auto& err = ls.persistence().status.last_error;
        return err == std::string("WAL append failed: ") + kInheritedMessage ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::filesystem::file_size(ls.wal_path), wal_size);
    // The parent goes on logging as before.
    ls.store->set("c", "3", std::nullopt, false, false);
    EXPECT_GT(std::filesystem::file_size(ls.wal_path), wal_size);
    EXPECT_FALSE(ls.persistence().status.last_error.has_value());
    EXPECT_EQ(ls.records().size(), 2u);
}

// The tables store no hashes and are probed with the process's secret keys: a child must keep the
// parent's keys, or it would look for every inherited key in the wrong place.
TEST(Fork, ChildProbesInheritedTablesWithTheParentsKeys) {
    StoreConfig cfg;
    cfg.shards = 4;
    cfg.sweep_interval_ms = 0;
    auto s = Store::build(cfg, std::make_shared<testing::ManualClock>());
    for (int i = 0; i < 2000; ++i) s->set("key:" + std::to_string(i), std::to_string(i), std::nullopt, false, false);
    const HashKeys parent = process_hash_keys();
    const int code = run_in_child([&] {
        for (int i = 0; i < 4; ++i)
            if (process_hash_keys().k[i] != parent.k[i]) return 1;
        for (int i = 0; i < 2000; ++i)
            if (s->get("key:" + std::to_string(i)).value() != std::to_string(i)) return 2;
        return s->del(std::vector<std::string_view>{"key:7"}) == 1 && s->len() == 1999 ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

// Set by a prepare handler of this test's own, registered after the store's: prepare handlers run in
// the reverse order of registration, so it marks a fork that has begun and is about to take the
// registry of locked directories.
std::atomic<bool> g_fork_begun{false};

// An acquisition holds the registry of locked directories across its file protocol, and anything else
// may hold it for a moment. A fork meanwhile must wait until it is free, or the child finds it held for
// ever (its holder is a thread of the parent) and its own acquisitions, and the release of inherited
// locks, hang. Here a thread holds it across the start of a fork, letting go only well after the fork
// has begun: the child must find it free, with the holder's last write before the release in its
// memory, and take a directory of its own.
TEST(Fork, ForkWaitsForAHolderOfTheRegistryOfLockedDirectoriesAndTheChildTakesADirectory) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "forks while another thread runs";
#endif
    install_fork_handlers();
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork([] { g_fork_begun = true; }, nullptr, nullptr); });
    g_fork_begun = false;
    TempDir other;
    Mutex& registry = locked_dirs_mutex();
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::thread holder([&] {
        registry.lock();
        holding = true;
        while (!g_fork_begun) std::this_thread::yield();
        // A fork that did not wait for the registry has copied it held by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        released = true;
        registry.unlock();
    });
    while (!holding) std::this_thread::yield();
    const int code = run_in_child([&] {
        if (!released) return 2;
        if (!registry.try_lock()) return 3;
        registry.unlock();
        return DirLock::acquire(other.path()).has_value() ? 0 : 1;
    });
    holder.join();
    EXPECT_EQ(code, 0) << "1: the child could not take a directory; 2: the fork did not wait for the registry; "
                          "3: the child found the registry held; -1: the child hung";
}

// An acquisition polling for a directory flock that another description holds does so with the
// registry free, so a fork meanwhile does not wait for it. The child's copy of the polled descriptor
// is closed by the fork handler: once the parent has taken the flock through that descriptor and let
// it go again (at the end of its acquisition), no one holds it, although the child still lives.
TEST(Fork, ChildOfAForkDuringAPendingAcquisitionKeepsNoCopyOfItsFlock) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "forks while another thread runs";
#endif
    TempDir contended;
    TempDir other;
    const int holder = hold_directory_flock(contended.path());
    ASSERT_GE(holder, 0);
    std::atomic<bool> returned{false};
    std::optional<IoResult<DirLock>> taken;
    testing::FlockAttempts attempts;
    std::thread acquirer([&] {
        taken.emplace(DirLock::acquire(contended.path()));
        returned = true;
    });
    const bool polling = attempts.wait_for(2);  // its second attempt: in its poll, registry free
    attempts.stop();

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(holder);  // the test's own flock: only the parent's copy may keep it held
        close(go[1]);
        const int code = DirLock::acquire(other.path()).has_value() ? 0 : 1;
        char c;
        (void)!read(go[0], &c, 1);  // lives until the parent has looked
        _exit(code);
    }
    const bool forked_while_pending = !returned.load();
    close(go[0]);
    close(holder);  // once the child has closed its copy too, the acquisition takes the flock
    acquirer.join();
    const int probe = open(contended.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flock_free = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) == 0;
    if (probe >= 0) close(probe);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(polling) << "the acquisition never polled for the flock";
    EXPECT_TRUE(forked_while_pending) << "the fork waited for the acquisition";
    ASSERT_TRUE(taken && taken->has_value()) << (taken ? taken->error().message : "");
    EXPECT_TRUE(flock_free) << "the child kept the flock the parent took";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child could not take another directory";
}

TEST(Fork, ChildDroppingItsCopyOfTheDirectoryLockLeavesTheLockFile) {
    TempDir dir;
    auto lock = std::make_unique<DirLock>(DirLock::acquire(dir.path()).value());
    const auto lock_file = std::filesystem::path(dir.path()) / "LOCK";
    ASSERT_TRUE(std::filesystem::exists(lock_file));
    const int code = run_in_child([&] {
        lock.reset();
        return std::filesystem::exists(lock_file) ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(std::filesystem::exists(lock_file));
    lock.reset();
    EXPECT_FALSE(std::filesystem::exists(lock_file));
}

// The owner of a directory holds it through an advisory lock on "LOCK" that lives as long as some
// descriptor of that open file description does. A descendant must not keep it: a forked child closes
// its copy in the fork handler, an exec'd program never gets one (close-on-exec). The owner is killed,
// so that its "LOCK" stays behind naming a dead process while the descendant still runs; the next
// acquisition must then find the directory free.
TEST(Fork, DescendantsOfTheOwnerDoNotHoldTheDirectoryOnceTheOwnerIsGone) {
    for (const bool exec_child : {false, true}) {
        SCOPED_TRACE(exec_child ? "spawned program" : "forked child");
        TempDir dir;
        // The descendant is re-parented to this process when the owner dies, so it can be reaped.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t owner = fork();
        if (owner == 0) {
            close(report[0]);
            auto lock = DirLock::acquire(dir.path());
            pid_t descendant = -1;
            if (lock && exec_child) {
                // posix_spawn may return as soon as the new program's memory is in place, before the
                // exec has closed the close-on-exec descriptors; the program's first line comes after.
                int ran[2];
                posix_spawn_file_actions_t actions;
                if (pipe2(ran, O_CLOEXEC) == 0 && posix_spawn_file_actions_init(&actions) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, ran[1], STDOUT_FILENO) == 0) {
                    char arg0[] = "sh", arg1[] = "-c", arg2[] = "echo ran && exec sleep 60";
                    char* argv[] = {arg0, arg1, arg2, nullptr};
                    if (posix_spawnp(&descendant, "sh", &actions, nullptr, argv, environ) != 0) descendant = -1;
                    char c;
                    if (descendant > 0 && read(ran[0], &c, 1) != 1) descendant = -1;
                }
            } else if (lock) {
                descendant = fork();
                if (descendant == 0) {
                    // Reported from the child, once fork has returned here and its handlers have run.
                    descendant = getpid();
                    (void)!write(report[1], &descendant, sizeof descendant);
                    for (;;) pause();
                }
                if (descendant > 0) for (;;) pause();
            }
            (void)!write(report[1], &descendant, sizeof descendant);
            for (;;) pause();
        }
        close(report[1]);
        pid_t descendant = -1;
        ASSERT_EQ(read(report[0], &descendant, sizeof descendant), static_cast<ssize_t>(sizeof descendant));
        close(report[0]);
        ASSERT_GT(descendant, 0);

        // The owner lives: refused at once.
        auto refused = DirLock::acquire(dir.path());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, IoErrorKind::WouldBlock);

        kill(owner, SIGKILL);
        waitpid(owner, nullptr, 0);
        const auto lock_file = std::filesystem::path(dir.path()) / "LOCK";
        ASSERT_TRUE(std::filesystem::exists(lock_file)) << "a killed owner leaves its LOCK behind";
        ASSERT_EQ(kill(descendant, 0), 0) << "the descendant still runs";

        auto taken = DirLock::acquire(dir.path());
        EXPECT_TRUE(taken.has_value()) << (taken ? "" : taken.error().message);
        kill(descendant, SIGKILL);
        waitpid(descendant, nullptr, 0);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    }
}

}  // namespace
}  // namespace tolvex
