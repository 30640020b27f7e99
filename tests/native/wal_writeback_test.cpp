// The fsync thread's ticks between its periodic syncs: each starts the writeback of the whole pages
// appended to the active segment since the last tick, so that the data sync of the period finds
// little left to do. What the page cache holds is read back with cachestat(2); the test that needs
// it skips where it cannot be seen.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/os.hpp"
#include "core/persist/threads.hpp"
#include "persist_fixture.hpp"
#include "save_race_fixture.hpp"

namespace tolvex {
namespace {

using namespace tolvex::testing;

#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif

struct CacheRange {
    uint64_t off;
    uint64_t len;
};
struct CacheStat {
    uint64_t nr_cache;
    uint64_t nr_dirty;
    uint64_t nr_writeback;
    uint64_t nr_evicted;
    uint64_t nr_recently_evicted;
};

// The dirty pages of [off, off + len) of a file, or absent when the kernel cannot tell.
std::optional<uint64_t> dirty_pages(const std::string& path, uint64_t off, uint64_t len) {
    auto fd = os::open_file(path, O_RDONLY);
    if (!fd) return std::nullopt;
    CacheRange range{off, len};
    CacheStat st{};
    if (::syscall(__NR_cachestat, fd->get(), &range, &st, 0) != 0) return std::nullopt;
    return st.nr_dirty;
}

// Whether the page cache of files in dir is written back at all, and cachestat(2) tells: a dirty
// page of a probe file must be clean after fdatasync. Not so on a memory-backed filesystem (tmpfs),
// or before Linux 6.5.
bool writeback_observable(const std::string& dir) {
    const std::string probe = dir + "/probe";
    bool seen = false;
    if (auto fd = os::open_file(probe, O_WRONLY | O_CREAT | O_TRUNC)) {
        const std::string page(kWritebackPage, 'p');
        seen = os::write_all(fd->get(), page.data(), page.size()).has_value() &&
               dirty_pages(probe, 0, kWritebackPage) == 1u && os::fdatasync_fd(fd->get()).has_value() &&
               dirty_pages(probe, 0, kWritebackPage) == 0u;
    }
    (void)os::remove_file(probe);
    return seen;
}

// fsync "never" only so that Store::open starts no fsync thread of its own: the test plays that
// thread, and fsync_tick does not look at the policy.
StoreConfig config_without_threads(const std::string& dir) { return quiet_config(dir, 1); }

uint64_t wal_bytes(Store& s) { return s.persist_stats()->wal_bytes; }

// Appends 100-byte values until the active segment holds at least `bytes`.
void fill(Store& s, const std::string& prefix, uint64_t bytes) {
    const std::string value(100, 'x');
    for (int i = 0; wal_bytes(s) < bytes; ++i)
        ASSERT_TRUE(s.set(prefix + std::to_string(i), value, std::nullopt, false, false).value());
}

// Whole pages are handed to writeback, tick after tick and across a rotation; the page the next
// append goes on is left dirty; a closed WAL is left alone.
TEST(WalWriteback, TicksWriteBackTheWholePagesAppendedSinceTheLastOne) {
    TempDir tmp;
    if (!writeback_observable(tmp.path())) GTEST_SKIP() << "no page writeback to observe in " << tmp.path();
    auto s = open_ok(config_without_threads(tmp.path()));
    const std::string seg0 = wal_segment_path(tmp.path(), 0);
    fill(*s, "a", 300 * 1024 + 100);
    const uint64_t first = wal_bytes(*s);
    ASSERT_NE(first % kWritebackPage, 0u) << "the test needs a partial last page";
    const uint64_t whole = first / kWritebackPage * kWritebackPage;
    ASSERT_GT(dirty_pages(seg0, 0, whole).value_or(0), 0u) << "nothing dirty to begin with: the test shows nothing";

    WritebackCursor cursor;
    fsync_tick(*s, cursor);
    EXPECT_EQ(cursor.segment, 0u);
    EXPECT_EQ(cursor.started, whole);
    EXPECT_EQ(dirty_pages(seg0, 0, whole), 0u);
    EXPECT_EQ(dirty_pages(seg0, whole, kWritebackPage), 1u) << "the partial page was written back";

    // Nothing appended: nothing more to start.
    fsync_tick(*s, cursor);
    EXPECT_EQ(cursor.started, whole);

    // The next tick starts where the last one stopped, the partial page now among the whole ones.
    fill(*s, "b", first + 200 * 1024);
    const uint64_t second = wal_bytes(*s) / kWritebackPage * kWritebackPage;
    fsync_tick(*s, cursor);
    EXPECT_EQ(cursor.started, second);
    EXPECT_EQ(dirty_pages(seg0, 0, second), 0u);

    // A save rotates to segment 1, which the cursor follows from its start.
    ASSERT_TRUE(s->save().has_value());
    const auto segs = segments_in(tmp.path());
    ASSERT_EQ(segs.size(), 1u);
    const std::string seg1 = wal_segment_path(tmp.path(), segs[0]);
    fill(*s, "c", 100 * 1024);
    const uint64_t third = wal_bytes(*s) / kWritebackPage * kWritebackPage;
    ASSERT_GT(dirty_pages(seg1, 0, third).value_or(0), 0u);
    fsync_tick(*s, cursor);
    EXPECT_EQ(cursor.segment, segs[0]);
    EXPECT_EQ(cursor.started, third);
    EXPECT_EQ(dirty_pages(seg1, 0, third), 0u);

    // After close the WAL is gone: the tick does nothing.
    s->close();
    const WritebackCursor at_close = cursor;
    fsync_tick(*s, cursor);
    EXPECT_EQ(cursor.segment, at_close.segment);
    EXPECT_EQ(cursor.started, at_close.started);
}

// Ticks back to back, racing saves that rotate the segment away under them and writers on every
// shard: the reopened store equals the model, and nothing was recorded as failed.
TEST(WalWriteback, TicksRacingSavesAndWritersLoseNothing) {
    TempDir tmp;
    const SaveRace race{.writers = 4, .rounds = 2000, .keys = 23};
    const auto model = save_race_model(race);
    {
        auto s = open_ok(quiet_config(tmp.path(), 8));
        struct Ticker {
            std::atomic<bool> stop{false};
            std::thread thread;
            ~Ticker() {
                stop.store(true);
                thread.join();
            }
        } ticker;
        ticker.thread = std::thread([&] {
            WritebackCursor cursor;
            while (!ticker.stop.load()) fsync_tick(*s, cursor);
        });
        int saves = 0;
        ASSERT_NO_FATAL_FAILURE(race_saves_against_writers(*s, race, &saves));
        EXPECT_FALSE(s->persist_stats()->last_error.has_value());
        EXPECT_EQ(dump(*s), model);
    }
    auto s = open_ok(quiet_config(tmp.path(), 8));
    EXPECT_EQ(dump(*s), model);
}

}  // namespace
}  // namespace tolvex
