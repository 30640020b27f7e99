#include "core/persist/lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/os.hpp"
#include "lock_fixture.hpp"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using namespace tolvex::testing;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::path(::testing::TempDir()) / "tolvex-lock-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
        // Readable by other users: the EPERM test judges the file as an unprivileged user.
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    fs::path lock() const { return path_ / "LOCK"; }

private:
    fs::path path_;
};

// The id of a process that has exited and been reaped.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

mode_t umask_now() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void expect_locked_error(const IoResult<DirLock>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::WouldBlock);
    EXPECT_EQ(r.error().message, "data directory is locked by another live process");
}

TEST(DirLockTest, AcquireWritesPidAndReleaseRemovesFile) {
    TempDir d;
    {
        auto lock = DirLock::acquire(d.str());
        ASSERT_TRUE(lock.has_value()) << lock.error().message;
        struct stat dir_st;
        ASSERT_EQ(stat(d.str().c_str(), &dir_st), 0);
        EXPECT_EQ(lock->key(), (DirKey{static_cast<uint64_t>(dir_st.st_dev), static_cast<uint64_t>(dir_st.st_ino)}));
        EXPECT_EQ(read_file(d.lock()), own_pid_line());
        struct stat st;
        ASSERT_EQ(stat(d.lock().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, lock_file_mode(umask_now()));

        // Moving hands the lock over; the moved-from value releases nothing.
        DirLock moved = std::move(*lock);
        lock = std::unexpected(IoError{});
        EXPECT_TRUE(fs::exists(d.lock()));
    }
    EXPECT_FALSE(fs::exists(d.lock()));
    // The registry entry went with it: a new acquisition does not wait.
    auto start = Clock::now();
    auto again = DirLock::acquire(d.str());
    ASSERT_TRUE(again.has_value());
    EXPECT_LT(seconds_since(start), 1.0);
}

// "LOCK" may be opened by exactly the users who may write the store's files: read and write for each
// class whose write bit the umask leaves on a new file (0666), nothing for the others. A new file and a
// reused stale one (as an older release left it: 0644, or 0600) end with the same mode.
struct ModeCase {
    const char* name;
    mode_t umask;
    unsigned mode;
};

const ModeCase kModeCases[] = {
    {"Umask022", 022, 0600}, {"Umask002", 002, 0660}, {"Umask000", 000, 0666}, {"Umask077", 077, 0600},
    {"Umask027", 027, 0600}, {"Umask007", 007, 0660}, {"OthersButNotGroup020", 020, 0606},
    // Masks read bits only: the create gives 0622, which the claim widens.
    {"ReadButNotWrite044", 044, 0666},
};

enum class Existing { None, Stale0644, Stale0600 };

class LockFileMode : public ::testing::TestWithParam<std::tuple<ModeCase, Existing>> {};

TEST_P(LockFileMode, IsReadWriteForTheClassesTheUmaskLetsWrite) {
    const auto& [c, existing] = GetParam();
    TempDir d;
    if (existing != Existing::None) {
        write_file(d.lock(), std::to_string(dead_pid()) + "\n");
        ASSERT_EQ(chmod(d.lock().c_str(), existing == Existing::Stale0644 ? 0644 : 0600), 0);
    }
    const mode_t saved = umask(c.umask);
    ASSERT_EQ(os::process_umask(), std::optional<unsigned>(c.umask)) << "read without changing it";
    auto lock = DirLock::acquire(d.str());
    umask(saved);
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    EXPECT_EQ(read_file(d.lock()), own_pid_line());
    struct stat st;
    ASSERT_EQ(stat(d.lock().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(lock_file_mode(c.umask), c.mode);
}

std::string mode_case_name(const ::testing::TestParamInfo<LockFileMode::ParamType>& i) {
    static const char* const kExisting[] = {"New", "Stale0644", "Stale0600"};
    return std::string(std::get<0>(i.param).name) + "_" + kExisting[static_cast<int>(std::get<1>(i.param))];
}

INSTANTIATE_TEST_SUITE_P(DirLockTest, LockFileMode,
                         ::testing::Combine(::testing::ValuesIn(kModeCases),
                                            ::testing::Values(Existing::None, Existing::Stale0644,
                                                              Existing::Stale0600)),
                         mode_case_name);

// "LOCK" is created with its final mode, so an acquisition that stops right after the create (its
// first step on the new file, taking the file's lock, fails here; a kill there leaves the same) leaves
// a file that exactly the users the umask lets write the store's files may open. In a directory shared
// by a group (setgid 2775), a user of the group takes it over after such a stop under the umask 002,
// which lets the group write; under 022 the file stays its creator's, as the store's files do.
struct StopAfterCreateCase {
    const char* name;
    mode_t umask;
    unsigned mode;
    bool group_takes_over;
};

class StopRightAfterTheCreate : public ::testing::TestWithParam<StopAfterCreateCase> {};

TEST_P(StopRightAfterTheCreate, LeavesTheFinalModeForTheGroupToTakeOver) {
    const StopAfterCreateCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kFirstUser = 65533;
    constexpr uid_t kSecondUser = 65534;
    constexpr gid_t kGroup = 65533;
    TempDir d;
    ASSERT_EQ(chown(d.str().c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(d.str().c_str(), 02775), 0);
    // Runs body in a child that has become uid (primary group gid, supplementary `group`) under the umask.
    auto as_user = [&](uid_t uid, gid_t gid, gid_t group, const std::function<int()>& body) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(1, &group) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(9);
            umask(c.umask);
            _exit(body());
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };

    const int first = as_user(kFirstUser, kGroup, kGroup, [&] {
        os::arm_fault(os::Fault{.op = os::FaultOp::FileLock, .err = EIO, .times = 1});
        auto r = DirLock::acquire(d.str());
        if (r) return 1;
        return r.error().os_errno == EIO ? 0 : 2;
    });
    ASSERT_EQ(first, 0) << "1: acquired despite the fault; 2: failed otherwise; 9: could not become the user";
    struct stat st;
    ASSERT_EQ(stat(d.lock().c_str(), &st), 0) << "the stop leaves the new file behind";
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_mode & 07777, lock_file_mode(c.umask));
    EXPECT_EQ((std::pair{st.st_uid, st.st_gid}), (std::pair{kFirstUser, kGroup}));
    EXPECT_EQ(st.st_size, 0);

    const int second = as_user(kSecondUser, kSecondUser, kGroup, [&] {
        auto r = DirLock::acquire(d.str());
        if (!r) return r.error().kind == IoErrorKind::WouldBlock ? 1 : 2;
        return read_file(d.lock()) == own_pid_line() ? 0 : 3;
    });
    EXPECT_EQ(second, c.group_takes_over ? 0 : 1)
        << "0: took over; 1: refused as locked; 2: failed otherwise; 3: wrong content; 9: could not become the user";
}

INSTANTIATE_TEST_SUITE_P(DirLockTest, StopRightAfterTheCreate,
                         ::testing::Values(StopAfterCreateCase{"GroupUmask002", 002, 0660, true},
                                           StopAfterCreateCase{"OwnerUmask022", 022, 0600, false}),
                         [](const ::testing::TestParamInfo<StopAfterCreateCase>& i) {
                             return std::string(i.param.name);
                         });

// A umask that cannot be read leaves "LOCK" to its owner.
TEST(DirLockTest, UnknownUmaskKeepsLockToItsOwner) { EXPECT_EQ(lock_file_mode(std::nullopt), 0600u); }

TEST(DirLockTest, PathErrors) {
    TempDir d;
    auto missing = DirLock::acquire(d.str() + "/no-such-dir");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    EXPECT_TRUE(missing.error().message.ends_with("(os error 2)")) << missing.error().message;

    auto nul = DirLock::acquire(std::string(d.str()) + std::string("\0x", 2));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(nul.error().message, "file name contained an unexpected NUL byte");
    EXPECT_FALSE(fs::exists(d.lock()));
}

// ---- judging an existing LOCK file
//
// Where the file system has advisory file locks, an existing "LOCK" is live exactly while some other
// open file description holds its lock, whatever its content; the content decides only where the file
// system refuses such locks. Every content of the table is judged in the three settings. In each
// content, {live} stands for a live foreign process, {dead} for a reaped one and {self} for this
// process; `live` is the verdict of the content alone.

struct JudgeCase {
    const char* name;
    std::string content;
    bool live;
};

enum class Setting {
    NoFileLocks,     // the file system refuses advisory locks: the content decides
    Unlocked,        // nobody holds the file's lock: stale, whatever it names
    LockedByOther,   // another process holds the file's lock: live, whatever it names
};

std::string expand(std::string s, pid_t live, pid_t dead) {
    const std::pair<std::string, std::string> subs[] = {
        {"{live}", std::to_string(live)}, {"{dead}", std::to_string(dead)}, {"{self}", std::to_string(getpid())}};
    for (const auto& [from, to] : subs)
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    return s;
}

class LockJudging : public ::testing::TestWithParam<std::tuple<Setting, JudgeCase>> {};

TEST_P(LockJudging, VerdictDecidesAcquisition) {
    const auto& [setting, c] = GetParam();
    LiveChild child;
    const pid_t dead = dead_pid();
    TempDir d;
    const std::string content = expand(c.content, child.pid(), dead);
    write_file(d.lock(), content);
    std::optional<NoFileLocks> no_file_locks;
    if (setting == Setting::NoFileLocks) no_file_locks.emplace();
    std::optional<AdvisoryHolder> holder;
    if (setting == Setting::LockedByOther) {
        holder.emplace(d.lock());
        ASSERT_TRUE(holder->locked());
    }
    struct stat before;
    ASSERT_EQ(stat(d.lock().c_str(), &before), 0);
    const bool live = setting == Setting::NoFileLocks ? c.live : setting == Setting::LockedByOther;

    auto start = Clock::now();
    auto lock = DirLock::acquire(d.str());
    if (live) {
        expect_locked_error(lock);
        EXPECT_LT(seconds_since(start), 0.5) << "a live owner is refused without waiting";
        EXPECT_EQ(read_file(d.lock()), content) << "the live owner's file is left alone";
        // The refusal left no registry entry: once the file is gone the directory is free at once.
        fs::remove(d.lock());
        start = Clock::now();
        auto after = DirLock::acquire(d.str());
        ASSERT_TRUE(after.has_value()) << after.error().message;
        EXPECT_LT(seconds_since(start), 0.5);
    } else {
        ASSERT_TRUE(lock.has_value()) << lock.error().message;
        EXPECT_EQ(read_file(d.lock()), own_pid_line());
        if (setting == Setting::Unlocked) {
            struct stat after;
            ASSERT_EQ(stat(d.lock().c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the stale file whose lock we took is reused";
            EXPECT_TRUE(advisory_lock_held(d.lock())) << "and its lock kept";
        }
    }
}

const JudgeCase kJudgeCases[] = {
    {"Plain", "{live}", true}, {"AsWritten", "{live}\n", true},
    {"BlanksAndTwoNewlines", "  {live}\n\n", true}, {"TabAndCrLf", "\t{live}\r\n", true},
    {"PlusSign", "+{live}", true}, {"LeadingZero", "0{live}", true},
    {"UnicodeSpaces", "\xc2\xa0\xc2\x85{live}\xe3\x80\x80\xe2\x80\xa9", true},
    {"ZeroWidthSpaceIsNoWhiteSpace", "\xe2\x80\x8b{live}", false}, {"Empty", "", false},
    {"OnlyWhiteSpace", " \n\t", false}, {"MinusOne", "-1", false}, {"Zero", "0", false},
    {"Letters", "abc", false}, {"TrailingGarbage", "{live}x", false}, {"TwoPlusSigns", "++{live}", false},
    {"OnlyPlus", "+", false}, {"TwoNumbers", "{live} {live}", false}, {"Above32Bits", "4294967296", false},
    {"Max32BitsIsNegativePid", "4294967295", false}, {"SmallestNegativePid", "2147483648", false},
    {"NotUtf8", "\xff{live}", false}, {"OverlongUtf8Space", "\xc0\xa0{live}", false},
    {"DeadProcess", "{dead}\n", false}, {"OwnProcess", "{self}\n", false},
};

std::string judge_case_name(const ::testing::TestParamInfo<LockJudging::ParamType>& i) {
    static const char* const kSettings[] = {"NoFileLocks", "Unlocked", "LockedByOther"};
    return std::string(kSettings[static_cast<int>(std::get<0>(i.param))]) + "_" + std::get<1>(i.param).name;
}

INSTANTIATE_TEST_SUITE_P(DirLockTest, LockJudging,
                         ::testing::Combine(::testing::Values(Setting::NoFileLocks, Setting::Unlocked,
                                                              Setting::LockedByOther),
                                            ::testing::ValuesIn(kJudgeCases)),
                         judge_case_name);

// Where the file system has no advisory locks, a file naming a live process of another user (kill
// fails with EPERM) counts as live.
TEST(DirLockTest, ProcessOfAnotherUserCountsAsLive) {
    TempDir d;
    NoFileLocks no_file_locks;
    if (geteuid() != 0) {
        if (kill(1, 0) == 0 || errno != EPERM) GTEST_SKIP() << "needs root or a foreign process 1";
        write_file(d.lock(), "1\n");
        expect_locked_error(DirLock::acquire(d.str()));
        return;
    }
    // As root: a child that drops to an unprivileged user finds a file naming this (root) process;
    // kill(pid, 0) fails there with EPERM, which must count as live.
    write_file(d.lock(), own_pid_line());
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        auto r = DirLock::acquire(d.str());
        if (r.has_value()) _exit(1);
        _exit(r.error().kind == IoErrorKind::WouldBlock ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: acquired, 2: other error, 3: could not drop privileges";
    EXPECT_EQ(read_file(d.lock()), own_pid_line());
}

// A user who may not write another user's "LOCK" still sees its advisory lock (through a read lock on
// a read-only open) and is refused at once; once nobody holds it, the file is stale to that user too.
TEST(DirLockTest, LockOfAnotherUsersFileIsSeenThroughAReadOnlyOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    TempDir d;
    write_file(d.lock(), "garbage\n");
    fs::permissions(d.lock(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    auto judge_as_nobody = [&] {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            if (open(d.lock().c_str(), O_RDWR) >= 0) _exit(4);
            auto r = DirLock::acquire(d.str());
            if (r.has_value()) _exit(1);
            if (r.error().kind == IoErrorKind::WouldBlock) _exit(0);
            _exit(r.error().kind == IoErrorKind::PermissionDenied ? 5 : 2);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };
    {
        AdvisoryHolder holder(d.lock());
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(judge_as_nobody(), 0) << "1: acquired, 2: other error, 3: could not drop privileges, "
                                           "4: the file was writable, 5: judged stale and not removable";
    }
    // Unlocked, the same file is stale: it goes (the directory lets nobody remove it, so that fails
    // with the removal's error instead of a refusal).
    EXPECT_EQ(judge_as_nobody(), 5);
    EXPECT_EQ(read_file(d.lock()), "garbage\n");
}

// While the DirLock lives, its file's advisory lock is held, so that another process sees it live;
// the release removes the file first and then lets the lock go.
TEST(DirLockTest, AdvisoryLockIsHeldExactlyWhileTheDirLockLives) {
    TempDir d;
    std::optional<DirLock> lock;
    {
        auto r = DirLock::acquire(d.str());
        ASSERT_TRUE(r.has_value()) << r.error().message;
        lock.emplace(std::move(*r));
    }
    EXPECT_TRUE(advisory_lock_held(d.lock()));
    // Hard link to the file, to look at its lock after its name is gone.
    const fs::path other_name = d.path() / "LOCK.link";
    fs::create_hard_link(d.lock(), other_name);
    lock.reset();
    EXPECT_FALSE(fs::exists(d.lock()));
    EXPECT_FALSE(advisory_lock_held(other_name)) << "the release let the lock go";
}

// Where the file system refuses advisory locks, the acquisition still takes the directory by the
// file's id, as it always did.
TEST(DirLockTest, WithoutFileLocksTheLockFileAloneHoldsTheDirectory) {
    TempDir d;
    NoFileLocks no_file_locks;
    auto lock = DirLock::acquire(d.str());
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    EXPECT_EQ(read_file(d.lock()), own_pid_line());
    EXPECT_GE(os::fault_hits(os::FaultOp::FileLock), 1u);
}

// Any user who may open the directory may hold its flock for good. Past the wait for it, the
// acquisition goes on with the steps that its exclusive lock of "LOCK" makes safe (creating it,
// reusing a stale one), and refuses those that only the flock makes safe: removing a name it holds no
// lock of, and everything on a file system without file locks. What it refuses stays in place.
struct ContendedCase {
    const char* name;
    bool file_locks;
    enum { None, Stale, DanglingLink, LinkToFile } existing;
    bool acquired;
};

class ContendedFlock : public ::testing::TestWithParam<ContendedCase> {};

TEST_P(ContendedFlock, DecidesByWhatTheFilesOwnLockMakesSafe) {
    const ContendedCase& c = GetParam();
    TempDir d;
    const std::string stale = std::to_string(dead_pid()) + "\n";
    if (c.existing == ContendedCase::Stale) write_file(d.lock(), stale);
    if (c.existing == ContendedCase::DanglingLink) fs::create_symlink(d.path() / "nowhere", d.lock());
    // Beside the directory, not in it: the link is never followed, so its target is not judged (nor
    // locked) and, without the flock, the link may not be removed.
    const fs::path target = d.path().string() + "-target";
    if (c.existing == ContendedCase::LinkToFile) {
        write_file(target, stale);
        fs::create_symlink(target, d.lock());
    }
    const int holder = open(d.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    std::optional<NoFileLocks> no_file_locks;
    if (!c.file_locks) no_file_locks.emplace();

    const auto start = Clock::now();
    auto r = DirLock::acquire(d.str());
    EXPECT_GE(seconds_since(start), 1.9) << "the flock is waited for first";
    if (c.acquired) {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(read_file(d.lock()), own_pid_line());
        EXPECT_TRUE(advisory_lock_held(d.lock()));
    } else {
        expect_locked_error(r);
        if (c.existing == ContendedCase::DanglingLink || c.existing == ContendedCase::LinkToFile) {
            EXPECT_TRUE(fs::is_symlink(d.lock()));
        }
        if (c.existing == ContendedCase::Stale) {
            EXPECT_EQ(read_file(d.lock()), stale);
        }
    }
    if (c.existing == ContendedCase::LinkToFile) {
        EXPECT_EQ(read_file(target), stale);
        fs::remove(target);
    }
    close(holder);
}

INSTANTIATE_TEST_SUITE_P(
    DirLockTest, ContendedFlock,
    ::testing::Values(ContendedCase{"NoLock", true, ContendedCase::None, true},
                      ContendedCase{"StaleLock", true, ContendedCase::Stale, true},
                      ContendedCase{"DanglingLink", true, ContendedCase::DanglingLink, false},
                      ContendedCase{"LinkToAFile", true, ContendedCase::LinkToFile, false},
                      ContendedCase{"NoFileLocks", false, ContendedCase::None, false},
                      ContendedCase{"NoFileLocksStaleLock", false, ContendedCase::Stale, false}),
    [](const ::testing::TestParamInfo<ContendedCase>& info) { return std::string(info.param.name); });

// ---- two stores of one process

TEST(DirLockTest, SecondAcquisitionInProcessWaitsThenFails) {
    TempDir d;
    auto first = DirLock::acquire(d.str());
    ASSERT_TRUE(first.has_value());
    struct stat before;
    ASSERT_EQ(stat(d.lock().c_str(), &before), 0);

    auto start = Clock::now();
    auto second = DirLock::acquire(d.str());
    const double waited = seconds_since(start);
    expect_locked_error(second);
    EXPECT_GE(waited, 1.95);
    EXPECT_LT(waited, 3.0);

    struct stat after;
    ASSERT_EQ(stat(d.lock().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the LOCK file is not touched while waiting";
    EXPECT_EQ(read_file(d.lock()), own_pid_line());
}

TEST(DirLockTest, SecondAcquisitionSucceedsOnceFirstIsReleased) {
    TempDir d;
    std::optional<DirLock> first;
    {
        auto r = DirLock::acquire(d.str());
        ASSERT_TRUE(r.has_value());
        first.emplace(std::move(*r));
    }
    // Taken before the releaser starts, so that the release comes at least 200 ms after it however
    // late this thread runs again.
    auto start = Clock::now();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        first.reset();
    });
    auto second = DirLock::acquire(d.str());
    const double waited = seconds_since(start);
    releaser.join();
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_GE(waited, 0.2);
    EXPECT_LT(waited, 1.5);
    EXPECT_EQ(read_file(d.lock()), own_pid_line());
}

// Every spelling of one directory maps to one registry entry: an acquisition through another
// spelling completes only after the holder releases.
TEST(DirLockTest, SpellingsOfOneDirectoryExcludeEachOther) {
    TempDir d;
    const fs::path link = d.path().string() + "-link";
    fs::create_directory_symlink(d.path(), link);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(d.path().parent_path());

    const std::string spellings[] = {
        d.path().filename().string(),  // relative to the working directory
        d.str() + "/",
        d.str() + "//",
        d.str() + "/.",
        link.string(),
    };
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        std::optional<DirLock> holder;
        {
            auto r = DirLock::acquire(d.str());
            ASSERT_TRUE(r.has_value());
            holder.emplace(std::move(*r));
        }
        Clock::time_point acquired{};
        std::optional<IoResult<DirLock>> other;
        std::thread t([&] {
            other.emplace(DirLock::acquire(spelling));
            acquired = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Clock::time_point released = Clock::now();
        holder.reset();
        t.join();
        ASSERT_TRUE(other->has_value()) << other->error().message;
        EXPECT_GE(acquired, released);
        struct stat dir_st;
        ASSERT_EQ(stat(d.str().c_str(), &dir_st), 0);
        EXPECT_EQ((*other)->key().ino, static_cast<uint64_t>(dir_st.st_ino));
        EXPECT_EQ(read_file(d.lock()), own_pid_line());
        other.reset();  // released through the spelling's own path
        EXPECT_FALSE(fs::exists(d.lock()));
    }
    fs::current_path(old_cwd);
    fs::remove(link);
}

// While another process's flock on a directory keeps an acquisition polling, that acquisition holds no
// lock the rest of the process needs: other directories are taken and released, and a held one is
// released, before it returns.
TEST(DirLockTest, AcquisitionPollingForAFlockHeldElsewhereLeavesOtherDirectoriesAlone) {
    TempDir contended;
    TempDir other;
    TempDir held_dir;
    const int holder = hold_directory_flock(contended.str());
    ASSERT_GE(holder, 0);
    std::optional<DirLock> held;
    {
        auto r = DirLock::acquire(held_dir.str());
        ASSERT_TRUE(r.has_value());
        held.emplace(std::move(*r));
    }
    std::atomic<bool> returned{false};
    bool acquired = false;
    FlockAttempts attempts;
    std::thread acquirer([&] {
        acquired = DirLock::acquire(contended.str()).has_value();
        returned = true;
    });
    // Its second attempt: in its poll, with the registry free. (The other directories' own attempts
    // are counted too from here on, which waits for nothing.)
    EXPECT_TRUE(attempts.wait_for(2)) << "the acquisition never polled for the flock";
    {
        auto r = DirLock::acquire(other.str());
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    held.reset();
    EXPECT_FALSE(fs::exists(held_dir.lock()));
    EXPECT_FALSE(returned.load()) << "the other directories waited for the contended acquisition";
    acquirer.join();
    EXPECT_TRUE(acquired) << "a flock held past the wait refuses nothing";
    close(holder);
}

// An acquisition under way, polling for a flock held elsewhere, keeps another acquisition of this
// process on the directory waiting as a held directory does: the second succeeds only after the first
// took the directory and let it go, never alongside it.
TEST(DirLockTest, SecondAcquisitionInProcessWaitsForOneUnderWay) {
    TempDir d;
    const int holder = hold_directory_flock(d.str());
    ASSERT_GE(holder, 0);
    bool first_ok = false;
    Clock::time_point released{};
    FlockAttempts attempts;
    std::thread first([&] {
        auto r = DirLock::acquire(d.str());
        first_ok = r.has_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = Clock::now();
    });
    // The first is under way (polling) before the second starts: the second cannot overtake it.
    EXPECT_TRUE(attempts.wait_for(2)) << "the first acquisition never polled for the flock";
    std::thread let_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(holder);
    });
    auto second = DirLock::acquire(d.str());
    const Clock::time_point acquired = Clock::now();
    let_go.join();
    first.join();
    EXPECT_TRUE(first_ok);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_GE(acquired, released);
    EXPECT_EQ(read_file(d.lock()), own_pid_line());
}

TEST(DirLockTest, ReleaseSucceedsWhenFileWasRemovedOrRewritten) {
    TempDir d;
    {
        auto lock = DirLock::acquire(d.str());
        ASSERT_TRUE(lock.has_value());
        fs::remove(d.lock());
    }
    {
        auto lock = DirLock::acquire(d.str());
        ASSERT_TRUE(lock.has_value()) << "registry entry must be gone after release";
        write_file(d.lock(), "someone else\n");
    }
    EXPECT_FALSE(fs::exists(d.lock())) << "release does not check the content";
    auto start = Clock::now();
    auto lock = DirLock::acquire(d.str());
    ASSERT_TRUE(lock.has_value());
    EXPECT_LT(seconds_since(start), 0.5);
}

// Release removes "LOCK" only while the name still names the file it locked: a file put in its place
// (another owner's, a link to some other file) stays as it is, and the registry entry goes all the same.
TEST(DirLockTest, ReleaseLeavesAFileThatReplacedOurs) {
    TempDir d;
    const fs::path elsewhere = d.path() / "elsewhere";
    write_file(elsewhere, "kept\n");
    struct Case {
        const char* name;
        std::function<void()> replace;
        std::string content;
    };
    const Case cases[] = {
        {"another file", [&] { write_file(d.path() / "LOCK.new", "4711\n"); fs::rename(d.path() / "LOCK.new", d.lock()); },
         "4711\n"},
        {"a link to another file", [&] { fs::remove(d.lock()); fs::create_symlink(elsewhere, d.lock()); }, "kept\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto lock = DirLock::acquire(d.str());
            ASSERT_TRUE(lock.has_value()) << lock.error().message;
            c.replace();
        }
        ASSERT_TRUE(fs::exists(fs::symlink_status(d.lock())));
        EXPECT_EQ(read_file(d.lock()), c.content);
        EXPECT_EQ(read_file(elsewhere), "kept\n");
        fs::remove(d.lock());
        auto start = Clock::now();
        auto again = DirLock::acquire(d.str());
        ASSERT_TRUE(again.has_value()) << "registry entry must be gone after release";
        EXPECT_LT(seconds_since(start), 0.5);
    }
}

// Several processes race for a directory whose LOCK names a dead process. Exactly one may win each
// round: judging a file stale and removing it must not remove a file another contender just created.
TEST(DirLockTest, ProcessesRacingForStaleLockHaveOneWinner) {
    constexpr int kContenders = 6;
    constexpr int kRounds = 25;
    TempDir d;
    const pid_t dead = dead_pid();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        write_file(d.lock(), std::to_string(dead) + "\n");
        int go[2], results[2], hold[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(results), 0);
        ASSERT_EQ(pipe(hold), 0);
        std::vector<pid_t> kids;
        for (int i = 0; i < kContenders; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                close(results[0]);
                close(hold[1]);
                char c;
                (void)!read(go[0], &c, 1);  // returns 0 when the parent closes its end: all start at once
                auto r = DirLock::acquire(d.str());
                const char verdict = r.has_value() ? 'W' : (r.error().kind == IoErrorKind::WouldBlock ? 'L' : 'E');
                (void)!write(results[1], &verdict, 1);
                if (r.has_value()) (void)!read(hold[0], &c, 1);  // keep holding until the round ends
                _exit(0);
            }
            kids.push_back(pid);
        }
        close(go[0]);
        close(results[1]);
        close(hold[0]);
        close(go[1]);
        std::string verdicts;
        char c;
        // Winners keep their end open while holding, so read one verdict per contender, not to EOF.
        while (verdicts.size() < static_cast<size_t>(kContenders) && read(results[0], &c, 1) == 1) verdicts += c;
        close(hold[1]);
        close(results[0]);
        for (pid_t k : kids) waitpid(k, nullptr, 0);
        ASSERT_EQ(verdicts.size(), static_cast<size_t>(kContenders));
        EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'W'), 1) << verdicts;
        EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'E'), 0) << verdicts;
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace tolvex
