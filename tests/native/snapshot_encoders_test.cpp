// Snapshots whose shards are encoded on helper threads: the same bytes as the plain walk, no change
// lost or doubled by saves racing writers, every shard released when a write fails, and a replaced
// large snapshot let go of.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/os.hpp"
#include "core/persist/snapshot.hpp"
#include "core/persist/snapshot_encoders.hpp"
#include "persist_fixture.hpp"
#include "save_race_fixture.hpp"

namespace tolvex {
namespace {

using namespace tolvex::testing;

class ForcedEncoders {
public:
    explicit ForcedEncoders(int n) { set_snapshot_encoders_for_testing(n); }
    ~ForcedEncoders() {
        set_snapshot_encoders_for_testing(-1);
        os::disarm_faults();
    }
};

// Every value kind in 16 shards, more than a few pieces in all, one value longer than a piece, and
// entries that have expired by the snapshot's clock (skipped) or not (kept).
std::shared_ptr<Store> mixed_store() {
    StoreConfig cfg;
    cfg.sweep_interval_ms = 0;
    cfg.shards = 16;
    auto s = Store::new_store(cfg);
    const uint64_t now = s->now();
    for (int i = 0; i < 40000; ++i) {
        const std::string k = "key:" + std::to_string(i);
        s->restore_string(k, std::string(static_cast<size_t>(i % 500), static_cast<char>('a' + i % 26)),
                          i % 9 == 0 ? now - 1 : (i % 10 == 0 ? now + 3'600'000 : 0));
        if (i % 7 == 0) (void)s->push("list:" + std::to_string(i % 300), {k, "x"}, ListSide::Right);
        if (i % 5 == 0) (void)s->hset("hash:" + std::to_string(i % 200), k, std::string(20, 'h'));
        if (i % 3 == 0) (void)s->sadd("set:" + std::to_string(i % 100), {k});
    }
    s->restore_string("huge", std::string(3 * kPieceBytes + 17, 'H'), 0);
    return s;
}

std::string snapshot_bytes_of(Store& store, const std::string& path) {
    auto fd = os::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(fd.has_value());
    auto n = write_store_snapshot(store, fd->get(), 7);
    EXPECT_TRUE(n.has_value());
    return read_file(path);
}

TEST(SnapshotEncodersTest, HelpersWriteTheBytesOfThePlainWalk) {
    TempDir tmp;
    auto store = mixed_store();
    std::string plain;
    {
        ForcedEncoders f(0);
        plain = snapshot_bytes_of(*store, tmp.path() + "/plain");
    }
    ASSERT_GT(plain.size(), 8 * kPieceBytes);
    for (int encoders : {1, 3, 8}) {
        ForcedEncoders f(encoders);
        const std::string parallel = snapshot_bytes_of(*store, tmp.path() + "/p" + std::to_string(encoders));
        EXPECT_TRUE(parallel == plain) << encoders << " encoders: " << parallel.size() << " vs " << plain.size();
    }
    // And the file loads back into what the store holds live.
    StoreConfig cfg;
    cfg.sweep_interval_ms = 0;
    auto loaded = Store::new_store(cfg);
    fs::create_directories(tmp.path() + "/dir");
    fs::copy_file(tmp.path() + "/plain", tmp.path() + "/dir/snapshot.zvs");
    ASSERT_TRUE(load_snapshot(*loaded, tmp.path() + "/dir").has_value());
    EXPECT_EQ(loaded->len(), store->len());
}

// Writers on every shard while saves on helpers run back to back (see save_race_fixture.hpp); the
// reopened store must equal the model.
TEST(SnapshotEncodersTest, SavesOnHelpersRacingWritersLoseAndDoubleNothing) {
    ForcedEncoders f(3);
    TempDir tmp;
    const SaveRace race{.writers = 4, .rounds = 2000, .keys = 29};
    const auto model = save_race_model(race);
    {
        auto s = open_ok(quiet_config(tmp.path(), 16));
        int saves = 0;
        ASSERT_NO_FATAL_FAILURE(race_saves_against_writers(*s, race, &saves));
        EXPECT_EQ(dump(*s), model);
    }
    auto s = open_ok(quiet_config(tmp.path(), 16));
    EXPECT_EQ(dump(*s), model);
}

// A write that fails in the middle of the shards: the save fails with it, every shard lock is free
// again, and the directory still recovers everything.
TEST(SnapshotEncodersTest, FailedWriteReleasesEveryShard) {
    ForcedEncoders f(3);
    TempDir tmp;
    std::map<std::string, std::string> before;
    {
        auto s = open_ok(quiet_config(tmp.path(), 16));
        for (int i = 0; i < 20000; ++i)
            ASSERT_TRUE(s->set("k" + std::to_string(i), std::string(300, 'v'), std::nullopt, false, false));
        before = dump(*s);
        os::arm_fault({.op = os::FaultOp::Write, .err = EIO, .skip = 2, .times = 1});
        auto r = s->save();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "Input/output error (os error 5)");
        EXPECT_EQ(s->persist_stats()->last_error, "save failed: Input/output error (os error 5)");
        os::disarm_faults();
        for (uint64_t i = 0; i < s->shard_count(); ++i) {
            ASSERT_TRUE(s->shard(i).lock.try_lock()) << "shard " << i << " still held";
            s->shard(i).lock.unlock();
        }
        EXPECT_TRUE(s->save().has_value());
    }
    auto s = open_ok(quiet_config(tmp.path(), 16));
    EXPECT_EQ(dump(*s), before);
}

// Replacing a large snapshot leaves no descriptor of the old one open for long.
TEST(SnapshotEncodersTest, ReplacedLargeSnapshotIsLetGoOf) {
    TempDir tmp;
    auto s = open_ok(quiet_config(tmp.path(), 16));
    for (int i = 0; i < 30000; ++i)
        ASSERT_TRUE(s->set("k" + std::to_string(i), std::string(700, 'v'), std::nullopt, false, false));
    ASSERT_TRUE(s->save().has_value());
    ASSERT_GT(fs::file_size(tmp.path() + "/snapshot.zvs"), 16u << 20);
    ASSERT_TRUE(s->save().has_value());
    auto holds_deleted_snapshot = [] {
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = fs::read_symlink(e.path(), ec).string();
            if (!ec && target.find("snapshot.zvs (deleted)") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] { return !holds_deleted_snapshot(); }));
    const auto contents = dump(*s);
    s.reset();
    EXPECT_EQ(dump(*open_ok(quiet_config(tmp.path(), 16))), contents);
}

}  // namespace
}  // namespace tolvex
