// Everything that runs at once in a served persistent store, in one test: threads calling the store,
// server connections with pipelined requests (SAVE, BGSAVE and INFO among them), the sweeper, the fsync
// and snapshot threads, saves from another thread, and a close in the middle of it all. Built with
// -fsanitize=thread (.ci/run does), any data race or use after free here is reported; in every build
// the results must add up: each writer's own counter holds exactly its increments, every reply is the
// one its request asks for, and the directory opens again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conn_fixture.hpp"
#include "core/persist/persistence.hpp"
#include "core/store.hpp"
#include "wal_fixture.hpp"

namespace tolvex {
namespace {

using server::testing::cmd;
using server::testing::Conn;

// Long enough for the fsync and snapshot threads (1 s periods) to do their work before the close.
constexpr auto kBeforeClose = std::chrono::milliseconds(1500);
constexpr auto kAfterClose = std::chrono::milliseconds(300);
constexpr int kStoreThreads = 4;
constexpr int kConnections = 3;
constexpr int kPipeline = 20;

StoreConfig persistent_config(const std::string& dir) {
    StoreConfig c;
    c.persist_dir = dir;
    c.shards = 8;
    c.sweep_interval_ms = 5;            // the sweeper removes the short-lived keys below
    c.fsync = FsyncPolicy::EverySec;    // the fsync thread
    c.snapshot_interval = 1;            // the snapshot thread
    return c;
}

// Reads whole replies from a connection: one line for simple strings, errors and integers; a bulk
// string with its payload.
class ReplyReader {
public:
    explicit ReplyReader(Conn& c) : c_(c) {}

    // One reply, raw; empty when the stream ended.
    std::string next() {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
            if (!more()) return {};
        std::string head = buf_.substr(0, eol + 2);
        if (head[0] != '$' || head == "$-1\r\n") {
            buf_.erase(0, eol + 2);
            return head;
        }
        const size_t total = eol + 2 + std::stoul(head.substr(1)) + 2;
        while (buf_.size() < total)
            if (!more()) return {};
        std::string out = buf_.substr(0, total);
        buf_.erase(0, total);
        return out;
    }

private:
    bool more() {
        std::string m = c_.recv_message();
        buf_ += m;
        return !m.empty();
    }
    Conn& c_;
    std::string buf_;
};

bool one_line(const std::string& r) {
    return r.size() >= 3 && (r[0] == '+' || r[0] == '-') && r.find("\r\n") == r.size() - 2;
}

TEST(MixedWorkload, StoreThreadsConnectionsPeriodicThreadsSavesAndCloseTogether) {
    testing::TempDir dir;
    auto opened = Store::open(persistent_config(dir.path()));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    StoreHandle store = std::move(*opened);
    auto ctx = server::testing::make_context(store);

    std::atomic<bool> closed{false};
    std::atomic<bool> stop{false};
    std::vector<int> done(kStoreThreads, 0);  // each written by its own thread, read after the joins
    std::vector<std::thread> threads;

    // Store threads: an own counter and list (exact results), plus shared keys with short expiry
    // for the sweeper, hashes, sets, deletes and reads.
    for (int t = 0; t < kStoreThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            const std::string counter = "counter:" + std::to_string(t);
            const std::string list = "list:" + std::to_string(t);
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                const std::string shared = "shared:" + std::to_string(rng() % 64);
                EXPECT_EQ(store->incr_by(counter, 1).value(), i + 1);
                EXPECT_EQ(store->push(list, {std::to_string(i)}, ListSide::Right).value(), static_cast<uint64_t>(i + 1));
                (void)store->set(shared, std::string(rng() % 200, 'v'), 1 + rng() % 20, false, false);
                (void)store->hset("hash:" + std::to_string(rng() % 8), std::to_string(rng() % 32), "x");
                (void)store->sadd("set:" + std::to_string(rng() % 8), {std::to_string(rng() % 32)});
                if (rng() % 8 == 0) {
                    std::string_view k = shared;
                    store->del({&k, 1});
                }
                if (rng() % 8 == 0) store->pexpire("hash:" + std::to_string(rng() % 8), 1 + rng() % 50);
                (void)store->get(shared);
                (void)store->lrange(list, -5, -1);
                done[t] = i + 1;
            }
        });
    }

    // Connections: pipelined batches with exact replies, and SAVE, BGSAVE and INFO now and then.
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([&, c] {
            Conn conn(ctx);
            ReplyReader replies(conn);
            const std::string counter = "conn-counter:" + std::to_string(c);
            int64_t n = 0;
            for (int round = 0; !stop.load(std::memory_order_relaxed); ++round) {
                std::string batch;
                for (int i = 0; i < kPipeline; ++i) batch += cmd({"INCR", counter});
                batch += cmd({"SET", "conn-key:" + std::to_string(c), "v", "PX", "15"});
                batch += cmd({"LPUSH", "conn-list:" + std::to_string(c), "x"});
                conn.send(batch);
                for (int i = 0; i < kPipeline; ++i) ASSERT_EQ(replies.next(), ":" + std::to_string(++n) + "\r\n");
                ASSERT_EQ(replies.next(), "+OK\r\n");
                ASSERT_EQ(replies.next(), ":" + std::to_string(round + 1) + "\r\n");

                const char* extra[] = {"SAVE", "BGSAVE", "INFO", "DBSIZE"};
                const std::string name = extra[round % 4];
                conn.send(cmd({name}));
                const std::string r = replies.next();
                if (name == "INFO") {
                    ASSERT_EQ(r.substr(0, 1), "$");
                    EXPECT_NE(r.find("persistence_enabled:1"), std::string::npos);
                } else if (name == "DBSIZE") {
                    ASSERT_EQ(r[0], ':');
                } else {
                    ASSERT_TRUE(one_line(r)) << r;
                }
            }
        });
    }

    // Saves from another thread, until the close.
    threads.emplace_back([&] {
        while (!closed.load()) {
            (void)store->save();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // Close while everything runs; the work goes on in memory afterwards.
    std::this_thread::sleep_for(kBeforeClose);
    store->close();
    closed = true;
    std::this_thread::sleep_for(kAfterClose);
    stop = true;
    for (auto& t : threads) t.join();

    for (int t = 0; t < kStoreThreads; ++t) {
        EXPECT_GT(done[t], 0);
        EXPECT_EQ(store->incr_by("counter:" + std::to_string(t), 0).value(), done[t]);
        EXPECT_EQ(store->llen("list:" + std::to_string(t)).value(), static_cast<uint64_t>(done[t]));
    }
    auto stats = store->persist_stats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_FALSE(store->save().has_value()) << "a closed store saves no more";

    // The directory opens again, with each counter at most where the writer left it.
    ctx.reset();
    store.reset();
    auto again = Store::open(persistent_config(dir.path()));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    for (int t = 0; t < kStoreThreads; ++t) {
        auto v = (*again)->incr_by("counter:" + std::to_string(t), 0);
        ASSERT_TRUE(v.has_value());
        EXPECT_GE(*v, 1);
        EXPECT_LE(*v, done[t]);
    }
    (*again)->close();
}

}  // namespace
}  // namespace tolvex
