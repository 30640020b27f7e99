// Records larger than the kept framing buffer, written from where their data lies: the bytes in the
// segment are those of the record framed whole, in as few write calls as their parts need; a failed or
// short write is cut back as any failed append; and no buffer of the record's size is allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "address_space_fixture.hpp"
#include "core/os.hpp"
#include "core/persist/format.hpp"
#include "core/persist/wal.hpp"
#include "persist_fixture.hpp"
#include "wal_fixture.hpp"

namespace tolvex {
namespace {

using testing::LoggedStore;

// A payload spelled out field by field from the record layout, apart from the encoders under test.
struct Ref {
    std::string p;
    Ref& u8(uint8_t v) {
        p.push_back(static_cast<char>(v));
        return *this;
    }
    Ref& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) p.push_back(static_cast<char>(v >> (8 * i)));
        return *this;
    }
    Ref& varint(uint64_t v) {
        for (; v >= 0x80; v >>= 7) p.push_back(static_cast<char>(v | 0x80));
        p.push_back(static_cast<char>(v));
        return *this;
    }
    Ref& bytes(std::string_view b) {
        varint(b.size());
        p.append(b);
        return *this;
    }
    Ref& list(const std::vector<std::string>& items) {
        varint(items.size());
        for (const std::string& s : items) bytes(s);
        return *this;
    }
    Ref& rest(std::string_view b) {
        p.append(b);
        return *this;
    }
    std::string framed() const { return testing::frame(p); }
};

std::string filled(size_t n, char c) {
    std::string s(n, c);
    for (size_t i = 0; i < n; i += 997) s[i] = static_cast<char>(i / 997);  // not one byte repeated
    return s;
}

// n elements of the sizes given in turn, each of its own bytes.
std::vector<std::string> elements(size_t n, std::vector<size_t> sizes) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        std::string e = filled(sizes[i % sizes.size()], static_cast<char>('a' + i % 26));
        const std::string tag = std::to_string(i);  // the last bytes: every element differs
        const size_t k = std::min(e.size(), tag.size());
        e.replace(e.size() - k, k, tag, 0, k);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

const std::string kBigKey = filled(20 << 10, 'K');

// One scenario: its operations on the store, and the framed records they must leave, in order.
struct ByteCase {
    const char* name;
    std::function<std::string(Store&)> run;  // returns the expected segment bytes
    uint64_t min_calls, max_calls;           // write calls (write_all or writev_all) the records take
};
void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }

constexpr uint8_t kSet = 1, kDel = 2, kExpireAt = 3, kHSet = 4, kHDel = 5, kLPush = 6, kRPush = 7, kLPop = 8,
                  kSAdd = 10, kSRem = 11;

std::string set_case(Store& s, std::string key, std::string value) {
    EXPECT_TRUE(s.set(key, value, std::nullopt, false, false).value());
    return Ref{}.u8(kSet).u64(0).bytes(key).rest(value).framed();
}

std::string push_case(Store& s, uint8_t type, std::string key, std::vector<std::string> items) {
    const std::string want = Ref{}.u8(type).bytes(key).list(items).framed();
    EXPECT_TRUE(s.push(key, items, type == kLPush ? ListSide::Left : ListSide::Right).has_value());
    return want;
}

class LargeRecordBytes : public ::testing::TestWithParam<ByteCase> {
protected:
    void TearDown() override { os::disarm_faults(); }
};

TEST_P(LargeRecordBytes, AreTheRecordFramedWholeAndReplay) {
    const ByteCase& c = GetParam();
    LoggedStore ls(4);
    // A fault that fails nothing counts the write calls.
    os::arm_fault({os::FaultOp::Write, EIO, 0, 0, 0});
    const std::string want = c.run(*ls.store);
    const uint64_t calls = os::fault_calls(os::FaultOp::Write);
    os::disarm_faults();

    EXPECT_FALSE(ls.persistence().status.last_error.has_value()) << *ls.persistence().status.last_error;
    const std::string raw = ls.raw();
    ASSERT_EQ(raw.size(), want.size());
    EXPECT_TRUE(raw == want) << "the segment differs from the records framed whole";
    EXPECT_EQ(ls.persistence().wal.segment_bytes, raw.size());
    EXPECT_GE(calls, c.min_calls);
    EXPECT_LE(calls, c.max_calls);

    // Replaying the segment rebuilds the same contents.
    const auto before = testing::dump(*ls.store);
    auto reopened = testing::open_ok(testing::quiet_config(ls.dir.path(), 4));
    EXPECT_TRUE(testing::dump(*reopened) == before) << "the replayed store differs";
}

INSTANTIATE_TEST_SUITE_P(
    WalVectored, LargeRecordBytes,
    ::testing::Values(
        ByteCase{"SmallSet", [](Store& s) { return set_case(s, "k", filled(100, 'v')); }, 1, 1},
        ByteCase{"SetOneBytePastTheKeptRecord",
                 [](Store& s) { return set_case(s, "k", filled(kWalKeptRecord - 19 + 1, 'v')); }, 1, 1},
        ByteCase{"SetLargeValue", [](Store& s) { return set_case(s, "k", filled(4 << 20, 'v')); }, 1, 1},
        ByteCase{"SetLargeKeyAndValue", [](Store& s) { return set_case(s, kBigKey, filled(1 << 20, 'v')); }, 1, 1},
        ByteCase{"SetLargeKeyShortValue", [](Store& s) { return set_case(s, kBigKey, "v"); }, 1, 1},
        ByteCase{"SetEmptyValueAfterLargeKey", [](Store& s) { return set_case(s, kBigKey, ""); }, 1, 1},
        ByteCase{"AppendOntoALargeStringLogsTheWholeValue",
                 [](Store& s) {
                     const std::string v = filled(1 << 20, 'v');
                     std::string want = set_case(s, "k", v);
                     EXPECT_EQ(s.append("k", "0123456789").value(), v.size() + 10);
                     return want + Ref{}.u8(kSet).u64(0).bytes("k").rest(v + "0123456789").framed();
                 },
                 2, 2},
        ByteCase{"MsetOfLargeValuesIsARecordEach",
                 [](Store& s) {
                     const std::string a = filled(512 << 10, 'a'), b = filled(3 << 10, 'b'), c = filled(600 << 10, 'c');
                     const std::pair<std::string_view, std::string_view> pairs[] = {{"a", a}, {"b", b}, {kBigKey, c}};
                     EXPECT_TRUE(s.mset(pairs).has_value());
                     return Ref{}.u8(kSet).u64(0).bytes("a").rest(a).framed() +
                            Ref{}.u8(kSet).u64(0).bytes("b").rest(b).framed() +
                            Ref{}.u8(kSet).u64(0).bytes(kBigKey).rest(c).framed();
                 },
                 3, 3},
        ByteCase{"HSetLargeFieldAndValue",
                 [](Store& s) {
                     const std::string f = filled(20 << 10, 'f'), v = filled(2 << 20, 'v');
                     EXPECT_TRUE(s.hset("h", f, v).value());
                     return Ref{}.u8(kHSet).bytes("h").bytes(f).rest(v).framed();
                 },
                 1, 1},
        // 1500 elements in place, each behind its own length: 3000 ranges, three calls of 1024.
        ByteCase{"RPushOfMoreRangesThanOneCallTakes",
                 [](Store& s) { return push_case(s, kRPush, "l", elements(1500, {2048})); }, 3, 3},
        ByteCase{"LPushOfSmallAndLargeElements",
                 [](Store& s) { return push_case(s, kLPush, "l", elements(2000, {10, 3072})); }, 2, 2},
        // Elements just below and at the size written in place.
        ByteCase{"PushAroundTheInPlaceSize",
                 [](Store& s) {
                     return push_case(s, kRPush, "l", elements(40, {kWalInPlaceData - 1, kWalInPlaceData}));
                 },
                 2, 2},
        // Only small elements: 5000 * 101 bytes staged in the buffer, one call each time it fills.
        ByteCase{"SAddOfManySmallMembers",
                 [](Store& s) {
                     const auto members = elements(5000, {100});
                     const std::string want = Ref{}.u8(kSAdd).bytes("z").list(members).framed();
                     EXPECT_EQ(s.sadd("z", members).value(), 5000u);
                     return want;
                 },
                 (5000 * 101 + 15) / kWalKeptRecord + 1, (5000 * 101 + 15) / (kWalKeptRecord - 101) + 1},
        ByteCase{"SAddAndSRemOfLargeMembers",
                 [](Store& s) {
                     const auto members = elements(600, {1536});
                     std::string want = Ref{}.u8(kSAdd).bytes("z").list(members).framed();
                     EXPECT_EQ(s.sadd("z", members).value(), 600u);
                     want += Ref{}.u8(kSRem).bytes("z").list(members).framed();
                     EXPECT_EQ(s.srem("z", views(members)).value(), 600u);
                     return want + Ref{}.u8(kDel).bytes("z").framed();  // the emptied set goes
                 },
                 5, 5},
        ByteCase{"HDelOfLargeFields",
                 [](Store& s) {
                     const auto fields = elements(3, {20 << 10});
                     std::string want;
                     for (const std::string& f : fields) {
                         EXPECT_TRUE(s.hset("h", f, "v").value());
                         want += Ref{}.u8(kHSet).bytes("h").bytes(f).rest("v").framed();
                     }
                     EXPECT_EQ(s.hdel("h", views(fields)).value(), 3u);
                     return want + Ref{}.u8(kHDel).bytes("h").list(fields).framed() +
                            Ref{}.u8(kDel).bytes("h").framed();
                 },
                 5, 5},
        ByteCase{"KeyRecordsOfALargeKey",
                 [](Store& s) {
                     std::string want = push_case(s, kRPush, kBigKey, {"a"});
                     EXPECT_EQ(s.pop(kBigKey, ListSide::Left).value(), "a");
                     want += Ref{}.u8(kLPop).bytes(kBigKey).framed() + Ref{}.u8(kDel).bytes(kBigKey).framed();
                     want += set_case(s, kBigKey, "v");
                     EXPECT_TRUE(s.pexpire(kBigKey, 60'000));
                     EXPECT_TRUE(s.persist(kBigKey));
                     return want + Ref{}.u8(kExpireAt).u64(1'000'000 + 60'000).bytes(kBigKey).framed() +
                            Ref{}.u8(kExpireAt).u64(0).bytes(kBigKey).framed();
                 },
                 6, 6}),
    [](const ::testing::TestParamInfo<ByteCase>& i) { return std::string(i.param.name); });

// ---- failed and short writes

constexpr const char* kEnospc = "WAL append failed: No space left on device (os error 28)";
constexpr const char* kEio = "WAL append failed: Input/output error (os error 5)";

std::optional<std::string> last_error(LoggedStore& ls) {
    MutexGuard g(ls.persistence().status_mutex);
    return ls.persistence().status.last_error;
}

struct FaultCase {
    const char* name;
    bool three_calls;  // the record: an RPush that takes three writev calls; otherwise a 1 MiB Set (one)
    os::Fault fault;
    const char* error;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class LargeRecordFault : public ::testing::TestWithParam<FaultCase> {
protected:
    void TearDown() override { os::disarm_faults(); }
};

TEST_P(LargeRecordFault, IsCutBackWithItsTextAndTheRetryIsWhole) {
    const FaultCase& c = GetParam();
    LoggedStore ls;
    ASSERT_TRUE(ls.store->set("before", "1", std::nullopt, false, false).value());
    const uint64_t size_before = ls.raw().size();
    auto write_record = [&](std::string key) {
        if (c.three_calls)
            ASSERT_TRUE(ls.store->push(key, elements(1500, {2048}), ListSide::Right).has_value());
        else
            ASSERT_TRUE(ls.store->set(key, filled(1 << 20, 'v'), std::nullopt, false, false).value());
    };

    os::arm_fault(c.fault);
    write_record("during");
    EXPECT_EQ(os::fault_hits(os::FaultOp::Write), 1u) << "the vectored write goes through the write fault";
    os::disarm_faults();
    EXPECT_TRUE(ls.store->exists("during")) << "the change stays in memory";
    EXPECT_EQ(last_error(ls), c.error);
    EXPECT_EQ(ls.raw().size(), size_before) << "whatever part of the record reached the file is cut off";
    EXPECT_EQ(ls.persistence().wal.segment_bytes, size_before);
    EXPECT_FALSE(ls.persistence().wal.uncut);

    // The same record again, now written whole behind the complete records.
    write_record("after");
    const auto recs = ls.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].key, "before");
    EXPECT_EQ(recs[1].key, "after");
    EXPECT_EQ(ls.persistence().wal.segment_bytes, ls.raw().size());
}

INSTANTIATE_TEST_SUITE_P(
    WalVectored, LargeRecordFault,
    ::testing::Values(
        FaultCase{"OneCallFullDiskMidFrame", false, {os::FaultOp::Write, ENOSPC, 0, 1, 5}, kEnospc},
        FaultCase{"OneCallFullDiskInTheValue", false, {os::FaultOp::Write, ENOSPC, 0, 1, 70'000}, kEnospc},
        FaultCase{"OneCallFailsAtOnce", false, {os::FaultOp::Write, EIO, 0, 1, 0}, kEio},
        FaultCase{"FirstOfThreeCallsAcrossRanges", true, {os::FaultOp::Write, ENOSPC, 0, 1, 5000}, kEnospc},
        FaultCase{"LastOfThreeCalls", true, {os::FaultOp::Write, EIO, 2, 1, 100}, kEio},
        FaultCase{"SecondOfThreeCallsAtOnce", true, {os::FaultOp::Write, EIO, 1, 1, 0}, kEio}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// Runs body in a child with a store of its own (a store the child inherits logs nothing): 0 when it
// returned 0, its exit code otherwise. The child's directory is removed before it exits.
int in_child(const std::function<int(LoggedStore&)>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 2;
        {
            LoggedStore ls;
            code = body(ls);
            std::error_code ec;
            std::filesystem::remove_all(ls.dir.path(), ec);
        }
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A real short write: the file size limit stops the first writev of a three-call record partway and
// the next call fails with EFBIG. In a child, which the limit and the ignored SIGXFSZ must not outlive.
TEST(WalVectored, ShortWriteIsCutBackAndTheRetryIsWhole) {
    const int code = in_child([](LoggedStore& ls) {
        std::signal(SIGXFSZ, SIG_IGN);
        Store& s = *ls.store;
        if (!s.set("before", "1", std::nullopt, false, false)) return 4;
        const uint64_t size_before = ls.raw().size();
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        const rlimit old = lim;
        lim.rlim_cur = size_before + 300'000;  // inside the first call's 2 MiB
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
        if (!s.push("l", elements(1500, {2048}), ListSide::Right)) return 4;
        if (last_error(ls) != "WAL append failed: File too large (os error 27)") return 5;
        if (ls.persistence().wal.segment_bytes != size_before || ls.raw().size() != size_before) return 6;
        if (setrlimit(RLIMIT_FSIZE, &old) != 0) return 3;
        const uint64_t errors = ls.persistence().errors_recorded.load();
        if (!s.push("l", elements(1500, {2048}), ListSide::Right)) return 4;
        if (ls.persistence().errors_recorded.load() != errors) return 7;
        const auto recs = ls.records();
        if (recs.size() != 2 || recs[1].type != WalRecordType::RPush || recs[1].items != elements(1500, {2048}))
            return 8;
        return ls.persistence().wal.segment_bytes == ls.raw().size() ? 0 : 6;
    });
    EXPECT_EQ(code, 0) << "3: setrlimit, 4: operation, 5: text, 6: not cut back, 7: retry failed, 8: records";
}

// ---- no copy of the data

// In a child whose address space is capped 16 MiB above what it maps, records of 32 and 64 MiB whose
// store side allocates nothing (a same-size overwrite, an append into spare capacity) must still be
// written: a buffer of the record's size cannot be had there.
TEST(WalVectored, LargeRecordsAllocateNoBufferOfTheirSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space beyond the cap";
#else
    struct Case {
        const char* name;
        std::function<void(Store&, std::string&)> prepare;  // before the cap; may leave a value to use
        std::function<void(Store&, const std::string&)> under_cap;
        uint64_t record;  // bytes the record under the cap adds to the segment
    };
    const Case cases[] = {
        {"SetOverwritingTheSameSize",
         [](Store& s, std::string& next) {
             s.set("k", std::string(64 << 20, 'a'), std::nullopt, false, false);
             next.assign(64 << 20, 'b');
         },
         [](Store& s, const std::string& next) { s.set("k", next, std::nullopt, false, false); },
         8 + 1 + 8 + 1 + 1 + (64u << 20)},
        {"TenBytesAppendedOntoALargeString",
         [](Store& s, std::string&) {
             s.set("k", std::string(32 << 20, 'a'), std::nullopt, false, false);
             s.append("k", "0123456789");  // the buffer doubles: room for the next append
         },
         [](Store& s, const std::string&) { s.append("k", "0123456789"); },
         8 + 1 + 8 + 1 + 1 + (32u << 20) + 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int code = in_child([&](LoggedStore& ls) {
            std::string next;
            c.prepare(*ls.store, next);
            if (last_error(ls)) return 5;
            const uint64_t size_before = ls.persistence().wal.segment_bytes;
            if (!testing::cap_address_space(16ull << 20)) return 3;
            c.under_cap(*ls.store, next);
            if (const auto err = last_error(ls))
                return err->find("memory allocation failed") != std::string::npos ? 4 : 5;
            if (ls.persistence().wal.segment_bytes != size_before + c.record) return 6;
            return std::filesystem::file_size(ls.wal_path) == size_before + c.record ? 0 : 6;
        });
        EXPECT_EQ(code, 0) << "3: setrlimit, 4: no memory for the record, 5: other error, 6: size";
    }
#endif
}

// ---- the vectored write itself

volatile sig_atomic_t g_interrupts = 0;
void count_interrupt(int) { g_interrupts = g_interrupts + 1; }

// Into a pipe that a slow reader drains, with a signal (no SA_RESTART) sent to the writer again and
// again: a writev blocked on the full pipe returns what it wrote so far, mid-range, and writev_all
// must go on from exactly there, over more ranges than one call takes.
TEST(WalVectored, WritevAllGoesOnAfterShortWrites) {
    struct sigaction sa {};
    sa.sa_handler = count_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);

    // 3000 ranges of odd sizes (1 to 2999 bytes), about 4.5 MB.
    std::vector<std::string> parts;
    std::string want;
    for (size_t i = 0; i < 3000; ++i) {
        parts.push_back(filled(1 + (i * 7919) % 2999, static_cast<char>('a' + i % 26)));
        want += parts.back();
    }
    std::vector<iovec> iov;
    for (std::string& p : parts) iov.push_back(iovec{p.data(), p.size()});

    IoResult<void> result;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        result = os::writev_all(fds[1], iov.data(), iov.size());
        done = true;
        ::close(fds[1]);
    });
    std::string got;
    char chunk[8192];
    for (;;) {
        if (!done) pthread_kill(writer.native_handle(), SIGUSR1);
        ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(chunk, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writer.join();
    ::close(fds[0]);
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_GT(g_interrupts, 0);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes differ from the ranges in order";
}

}  // namespace
}  // namespace tolvex
