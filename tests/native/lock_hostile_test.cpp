// The directory lock against things in place of "LOCK" that no store of ours ever writes: a
// directory, a FIFO, symbolic links, a file the caller may not read. Each must end in a clear error or
// a clean takeover, without hanging and without removing anything but the "LOCK" entry itself.
#include "core/persist/lock.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lock_fixture.hpp"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using namespace tolvex::testing;

// A scratch area holding the persistence directory "dir" and, beside it, "outside" for link targets.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (fs::path(::testing::TempDir()) / "tolvex-hostile-lock-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        root_ = tmpl;
        // Traversable by others: one test judges the lock as an unprivileged user.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directory(dir());
        fs::create_directory(outside());
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path dir() const { return root_ / "dir"; }
    fs::path outside() const { return root_ / "outside"; }
    fs::path lock() const { return dir() / "LOCK"; }

private:
    fs::path root_;
};

// Runs f in a child process that is killed after `seconds`; returns the child's exit code, or -1
// when it had to be killed (it hung) or died otherwise.
int run_in_child(int seconds, const std::function<int()>& f) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(static_cast<unsigned>(seconds));  // default action: terminate
        _exit(f());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A FIFO has no writer, so a plain read-only open of it waits forever, and the judging would hang
// with the registry mutex held: every other open of the process would hang behind it.
TEST(DirLockHostileFiles, FifoInPlaceOfLockIsJudgedWithoutHanging) {
    Scratch s;
    ASSERT_EQ(mkfifo(s.lock().c_str(), 0644), 0);
    const int code = run_in_child(10, [&] {
        auto lock = DirLock::acquire(s.dir().string());
        if (!lock) return 2;
        // Judged stale (it reads as empty) and replaced by our own file.
        return fs::is_regular_file(s.lock()) && read_file(s.lock()) == own_pid_line() ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << "-1: the acquisition hung or crashed; 2: it failed; 3: wrong LOCK afterwards";
}

// A link to a device is never followed: opening a device may have effects of its own, and one that
// never ends, read whole, would hang the acquisition with the registry mutex held. Only the link goes.
TEST(DirLockHostileFiles, EndlessFileInPlaceOfLockIsStaleAndOnlyTheLinkGoes) {
    Scratch s;
    fs::create_symlink("/dev/zero", s.lock());
    const int code = run_in_child(10, [&] {
        auto lock = DirLock::acquire(s.dir().string());
        if (!lock) return 2;
        return fs::is_regular_file(fs::symlink_status(s.lock())) && read_file(s.lock()) == own_pid_line() ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << "-1: the acquisition hung or crashed; 2: it failed; 3: wrong LOCK afterwards";
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

TEST(DirLockHostileFiles, DirectoryInPlaceOfLockFailsAndIsKept) {
    Scratch s;
    fs::create_directory(s.lock());
    write_file(s.lock() / "keep", "x");
    auto lock = DirLock::acquire(s.dir().string());
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().os_errno, EISDIR) << lock.error().message;
    EXPECT_EQ(lock.error().message, "Is a directory (os error 21)");
    EXPECT_EQ(read_file(s.lock() / "keep"), "x");
    // The refusal left no registry entry: once the directory is gone the lock is taken at once.
    fs::remove_all(s.lock());
    EXPECT_TRUE(DirLock::acquire(s.dir().string()).has_value());
}

// No store makes "LOCK" a symbolic link, and none follows one: whatever a link there leads to (a file
// naming a live process, one whose advisory lock a live process holds, a directory, a FIFO, nothing),
// the name is removed unopened, under the directory's flock, and replaced by our own file, with or
// without file locks. The target is never opened (so never locked, read or written), stays where it
// is, and no missing target is created.
TEST(DirLockHostileFiles, SymbolicLinksAreRemovedWithoutOpeningTheirTargets) {
    enum class Target { LivePid, Locked, Garbage, Missing, Directory, Fifo };
    struct Case {
        const char* name;
        Target target;
    };
    const Case cases[] = {
        {"ToFileNamingLiveProcess", Target::LivePid}, {"ToFileLockedByLiveProcess", Target::Locked},
        {"ToFileNamingNobody", Target::Garbage},      {"Dangling", Target::Missing},
        {"ToDirectory", Target::Directory},           {"ToFifo", Target::Fifo},
    };
    LiveChild child;
    for (const bool file_locks : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (file_locks ? "" : " without file locks"));
            Scratch s;
            const fs::path target = s.outside() / "target";
            const std::string content =
                c.target == Target::LivePid ? std::to_string(child.pid()) + "\n" : "not a pid\n";
            switch (c.target) {
                case Target::Directory:
                    fs::create_directory(target);
                    write_file(target / "keep", "x");
                    break;
                case Target::Fifo:
                    ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
                    break;
                case Target::Missing:
                    break;
                default:
                    write_file(target, content);
            }
            fs::create_symlink(target, s.lock());
            std::optional<AdvisoryHolder> holder;
            if (c.target == Target::Locked) {
                holder.emplace(target);
                ASSERT_TRUE(holder->locked());
            }
            struct stat before{};
            const bool exists = c.target != Target::Missing;
            if (exists) {
                ASSERT_EQ(stat(target.c_str(), &before), 0);
            }
            // Reports every open of the target, from here on.
            const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            ASSERT_GE(watch, 0);
            if (exists) {
                ASSERT_GE(inotify_add_watch(watch, target.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY), 0);
            }
            std::optional<NoFileLocks> no_file_locks;
            if (!file_locks) no_file_locks.emplace();

            auto lock = DirLock::acquire(s.dir().string());
            no_file_locks.reset();
            char events[4096];
            const ssize_t got = read(watch, events, sizeof events);
            const int read_errno = errno;
            close(watch);
            ASSERT_TRUE(lock.has_value()) << lock.error().message;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.lock())));
            EXPECT_EQ(read_file(s.lock()), own_pid_line());
            if (!exists) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link's target was created";
                continue;
            }
            EXPECT_TRUE(got < 0 && read_errno == EAGAIN) << "the link's target was opened";
            struct stat after{};
            ASSERT_EQ(stat(target.c_str(), &after), 0) << "the link's target was removed";
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            if (c.target == Target::Directory) {
                EXPECT_EQ(read_file(target / "keep"), "x");
            } else if (c.target != Target::Fifo) {
                EXPECT_EQ(read_file(target), content);
            }
            if (holder) {
                EXPECT_TRUE(advisory_lock_held(target)) << "its holder keeps the target's lock";
            }
        }
    }
}

// A stale "LOCK" with a second name elsewhere is some other file's data too: only the name "LOCK"
// goes, and the data is never rewritten.
TEST(DirLockHostileFiles, HardLinkedStaleLockIsUnlinkedNotRewritten) {
    Scratch s;
    const fs::path precious = s.outside() / "precious";
    write_file(precious, "keep me\n");
    fs::create_hard_link(precious, s.lock());
    auto lock = DirLock::acquire(s.dir().string());
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    EXPECT_EQ(read_file(precious), "keep me\n");
    EXPECT_EQ(fs::hard_link_count(precious), 1u);
    EXPECT_EQ(read_file(s.lock()), own_pid_line());
}

// A "LOCK" the caller may not open is, for all it can tell, the file of a live owner of another user
// whose umask kept others out: its advisory lock and the id it names are out of sight, so nothing
// proves it stale. The acquisition is refused as locked and the file stays as it was, with or without
// file locks, even where the directory would let the caller replace it. As root every file can be
// opened, so the acquisition then runs in a child that drops to an unprivileged user.
TEST(DirLockHostileFiles, LockThatMayNotBeOpenedIsLiveAndKept) {
    const bool as_root = geteuid() == 0;
    for (const bool file_locks : {true, false}) {
        SCOPED_TRACE(file_locks ? "with file locks" : "without file locks");
        Scratch s;
        fs::permissions(s.dir(), fs::perms::all);
        write_file(s.lock(), "");
        AdvisoryHolder owner(s.lock());
        ASSERT_TRUE(owner.locked());
        const std::string content = std::to_string(owner.pid()) + "\n";
        write_file(s.lock(), content);
        fs::permissions(s.lock(), fs::perms::owner_read | fs::perms::owner_write);
        if (!as_root) fs::permissions(s.lock(), fs::perms::none);
        struct stat before{};
        ASSERT_EQ(stat(s.lock().c_str(), &before), 0);

        const int code = run_in_child(10, [&] {
            if (as_root && (setgid(65534) != 0 || setuid(65534) != 0)) return 4;
            std::optional<NoFileLocks> no_file_locks;
            if (!file_locks) no_file_locks.emplace();
            auto lock = DirLock::acquire(s.dir().string());
            if (lock) return 1;
            return lock.error().kind == IoErrorKind::WouldBlock ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << "1: acquired; 2: other error; 4: could not drop privileges; -1: hung or crashed";
        struct stat after{};
        ASSERT_EQ(stat(s.lock().c_str(), &after), 0) << "the owner's LOCK was removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
        fs::permissions(s.lock(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_file(s.lock()), content);
        EXPECT_TRUE(advisory_lock_held(s.lock()));
    }
}

}  // namespace
}  // namespace tolvex
