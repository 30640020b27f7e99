// The longest gap between data syncs of the WAL while a marked store is saved automatically. A plain
// program (not Google Benchmark): build with -DTOLVEX_BENCH=ON and run
// build/native/autosave_gap_bench [keys] [directory] [snapshot_interval] [rounds] [value_bytes].
//
// A store under "everysec" (no snapshot thread unless snapshot_interval is above 0) is filled with
// `keys` keys (16-byte keys, values of value_bytes, 100 by default) and saved once. One writer then sets a key every
// millisecond, so the WAL is dirty in every period. The data syncs are counted through the os layer's
// fault injection (armed to count only), polled every half millisecond. After an idle stretch, each
// round makes one append fail, which marks the store; the automatic save that follows writes the
// whole keyspace. Reported per round: the save's length, the syncs seen while it ran and the longest
// gap between two syncs that overlaps it; and the longest gap of the idle stretch, for comparison.
// With GAP_TRACE set in the environment, the sync instants around each stretch are printed too.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/os.hpp"
#include "core/persist/persistence.hpp"
#include "core/store.hpp"

namespace {

using namespace tolvex;
namespace fs = std::filesystem;
using Mono = std::chrono::steady_clock;

double secs(Mono::duration d) { return std::chrono::duration<double>(d).count(); }

std::string key_of(uint64_t i) {
    char b[32];
    std::snprintf(b, sizeof b, "key:%012llu", static_cast<unsigned long long>(i));
    return b;
}

// Records when the count of data syncs moves.
class SyncWatch {
public:
    void start() {
        thread_ = std::thread([this] {
            uint64_t seen = os::fault_calls(os::FaultOp::Fdatasync);
            while (!stop_.load()) {
                const uint64_t now = os::fault_calls(os::FaultOp::Fdatasync);
                if (now != seen) {
                    seen = now;
                    std::lock_guard<std::mutex> g(mutex_);
                    times_.push_back(Mono::now());
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    void stop() {
        stop_.store(true);
        thread_.join();
    }
    // The longest gap between consecutive syncs that overlaps [from, to] (a gap still open at `to`
    // counts up to `to`), and the number of syncs within [from, to].
    std::pair<double, int> longest_gap(Mono::time_point from, Mono::time_point to) {
        std::vector<Mono::time_point> v;
        {
            std::lock_guard<std::mutex> g(mutex_);
            v = times_;
        }
        if (v.empty()) return {secs(to - from), 0};
        double longest = 0;
        int within = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] >= from && v[i] <= to) ++within;
            if (i > 0 && v[i] >= from && v[i - 1] <= to) longest = std::max(longest, secs(v[i] - v[i - 1]));
        }
        if (std::getenv("GAP_TRACE") != nullptr)
            for (Mono::time_point t : v)
                if (t >= from - std::chrono::seconds(2) && t <= to + std::chrono::seconds(2))
                    std::printf("  sync at %+.3f s\n", secs(t - from));
        if (v.back() < to) longest = std::max(longest, secs(to - v.back()));
        return {longest, within};
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Mono::time_point> times_;
};

}  // namespace

int main(int argc, char** argv) {
    const uint64_t keys = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::string dir = argc > 2 ? argv[2] : "/tmp/tolvex-autosave-gap";
    const uint64_t interval = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    const size_t value_bytes = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 100;
    fs::remove_all(dir);

    StoreConfig c;
    c.persist_dir = dir;
    c.shards = 64;
    c.sweep_interval_ms = 0;
    c.snapshot_interval = interval;
    c.fsync = FsyncPolicy::EverySec;
    auto opened = Store::open(c);
    if (!opened) {
        std::fprintf(stderr, "open %s failed: %s\n", dir.c_str(), opened.error().message.c_str());
        return 1;
    }
    std::shared_ptr<Store> s = *opened;
    Persistence& p = *s->persistence();

    const std::string value(value_bytes, 'v');
    const auto fill0 = Mono::now();
    for (uint64_t i = 0; i < keys; ++i) (void)s->set(key_of(i), value, std::nullopt, false, false);
    if (auto r = s->save(); !r) {
        std::fprintf(stderr, "save failed: %s\n", r.error().message.c_str());
        return 1;
    }
    std::printf("keys %llu, snapshot_interval %llu: filled and saved in %.1f s, snapshot %.0f MB\n",
                static_cast<unsigned long long>(keys), static_cast<unsigned long long>(interval),
                secs(Mono::now() - fill0), static_cast<double>(s->persist_stats()->snapshot_bytes) / 1e6);

    os::arm_fault({.op = os::FaultOp::Fdatasync, .err = EIO, .skip = 0, .times = 0});  // counts only
    SyncWatch watch;
    watch.start();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint64_t i = 0; !stop.load(); ++i) {
            (void)s->set(key_of(i % keys), value, std::nullopt, false, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    const auto idle0 = Mono::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto [idle_gap, idle_syncs] = watch.longest_gap(idle0 + std::chrono::seconds(1), Mono::now());
    std::printf("idle: longest sync gap %.3f s (%d syncs in 4 s)\n", idle_gap, idle_syncs);

    double worst = 0;
    for (int r = 0; r < rounds; ++r) {
        os::arm_fault({.op = os::FaultOp::Write, .err = EIO, .skip = 0, .times = 1});
        while (!p.wal_loss_marked()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        const auto marked = Mono::now();
        const uint64_t saved_before = s->persist_stats()->last_save_ms;
        while (p.wal_loss_marked()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto cleared = Mono::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));  // the first sync after the save is seen
        const auto [gap, syncs] = watch.longest_gap(marked, cleared);
        worst = std::max(worst, gap);
        std::printf("round %d: automatic save %.3f s%s, %d syncs meanwhile, longest sync gap %.3f s\n", r + 1,
                    secs(cleared - marked), s->persist_stats()->last_save_ms != saved_before ? "" : " (no save?)",
                    syncs, gap);
    }
    std::printf("longest sync gap during automatic saves: %.3f s (idle %.3f s)\n", worst, idle_gap);

    stop.store(true);
    writer.join();
    watch.stop();
    os::disarm_faults();
    s->close();
    s.reset();
    fs::remove_all(dir);
    return 0;
}
