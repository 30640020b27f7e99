// Recovery and save of a persistent store, next to plain sequential I/O of the same files in the same
// run. A plain program (not Google Benchmark): build with -DTOLVEX_BENCH=ON and run
// build/native/persist_bench [keys] [directory] [policies]; with "policies" only the last part runs.
//
// Recovery: a directory holding a snapshot of `keys` keys (16-byte keys, 100-byte values) and a WAL
// segment of `keys` Set records that overwrite them, opened three ways: the snapshot alone, the WAL
// alone and both (a real recovery). Each phase is reported in MB/s of its file and set against a plain
// sequential read (1 MiB reads) of the same file; the page cache is warm for both.
//
// Save: Store::save of the `keys`-key store (MB/s of the snapshot written), against a plain write of
// the same number of bytes in 64 KiB pieces plus one fsync, and the same plain write handing its pages
// to writeback every 8 MiB as the snapshot writer does. Then saves while writer threads keep
// overwriting random keys: each write's latency is recorded and the ones that overlapped a save are
// reported (p50, p99, max) next to the save's duration divided by the shard count, the time it takes
// to write one shard.
//
// Saves by fsync policy: a fresh store of `keys` keys, filled under "never" and under "everysec", saved
// once while four writers run; the p99.9 and the worst latency of the sets that overlapped the save,
// side by side (rounds alternate the policies), and their ratios.
//
// Levers, measured in the same run: the save with its shards encoded on the saving thread alone (no
// helpers), and the recovery of snapshot + WAL with every record applied on the opening thread (no
// loader workers), each against the default.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/os.hpp"
#include "core/persist/loader.hpp"
#include "core/persist/persistence.hpp"
#include "core/persist/snapshot_encoders.hpp"
#include "core/store.hpp"

namespace {

using namespace tolvex;
namespace fs = std::filesystem;
using Mono = std::chrono::steady_clock;

double since(Mono::time_point t) { return std::chrono::duration<double>(Mono::now() - t).count(); }

std::string key_of(uint64_t i) {
    char b[32];
    std::snprintf(b, sizeof b, "key:%012llu", static_cast<unsigned long long>(i));
    return b;
}

std::string value_of(uint64_t i, char fill) {
    std::string v(100, fill);
    std::snprintf(v.data(), 24, "%llu:", static_cast<unsigned long long>(i));
    v[std::strlen(v.c_str())] = fill;
    return v;
}

StoreConfig config(const std::string& dir) {
    StoreConfig c;
    c.persist_dir = dir;
    c.shards = 64;
    c.sweep_interval_ms = 0;
    c.snapshot_interval = 0;
    c.fsync = FsyncPolicy::Never;
    return c;
}

std::shared_ptr<Store> open_or_die(const std::string& dir) {
    auto s = Store::open(config(dir));
    if (!s) {
        std::fprintf(stderr, "open %s failed: %s\n", dir.c_str(), s.error().message.c_str());
        std::exit(1);
    }
    return *s;
}

// Plain sequential read of a file in 1 MiB pieces; seconds.
double plain_read(const std::string& path) {
    std::vector<char> buf(1 << 20);
    const auto t0 = Mono::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t sink = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        sink += static_cast<unsigned char>(buf[static_cast<size_t>(n) - 1]);
    }
    ::close(fd);
    const double t = since(t0);
    if (sink == 42) std::puts("");
    return t;
}

// Drops a file's clean pages from the page cache (only that file's), so the next read comes from disk.
void evict(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Plain write of `bytes` bytes in 64 KiB pieces and one fsync; seconds. With `paced`, the written
// pages are handed to writeback every 8 MiB on the way.
double plain_write(const std::string& path, uint64_t bytes, bool paced = false) {
    std::vector<char> buf(64 * 1024, 'x');
    const auto t0 = Mono::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint64_t kicked = 0;
    for (uint64_t done = 0; done < bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - done));
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) std::abort();
        done += n;
        if (paced && done - kicked >= (8u << 20)) {
            ::sync_file_range(fd, static_cast<off64_t>(kicked), static_cast<off64_t>(done - kicked),
                              SYNC_FILE_RANGE_WRITE);
            kicked = done;
        }
    }
    ::fsync(fd);
    ::close(fd);
    return since(t0);
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Best (shortest) of `rounds` opens of dir; each store is dropped without close. With `cold`, the
// given files leave the page cache before each open.
double time_open(const std::string& dir, int rounds, uint64_t* keys, const std::vector<std::string>& cold = {}) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        for (const std::string& f : cold) evict(f);
        const auto t0 = Mono::now();
        auto s = open_or_die(dir);
        best = std::min(best, since(t0));
        *keys = s->len();
    }
    return best;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void report(const char* what, std::vector<double>& v) {
    const double p50 = percentile(v, 0.5), p99 = percentile(v, 0.99), p999 = percentile(v, 0.999);
    std::printf("  %-32s n=%-7zu p50 %.3f ms  p99 %.3f ms  p99.9 %.3f ms  max %.3f ms\n", what, v.size(), p50 * 1e3,
                p99 * 1e3, p999 * 1e3, v.empty() ? 0.0 : v.back() * 1e3);
}

constexpr int kWriters = 4;

struct SaveWaits {
    std::vector<double> save_s;   // each save's duration
    std::vector<double> during;   // latencies of the sets that overlapped a save
    std::vector<double> outside;  // and of the others
};

// kWriters threads overwrite random keys among the first `keys` with 100-byte values, pausing about
// 20 us after each set; `settle_ms` after they start, the calling thread runs `saves` saves, each
// followed by `settle_ms` more of writing. Each set's latency is filed by whether it overlapped a save.
SaveWaits writers_during_saves(Store& s, uint64_t keys, int saves, int settle_ms) {
    std::atomic<bool> stop{false};
    std::atomic<int> saving{0};
    std::vector<std::vector<double>> during(kWriters), outside(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(w + 1);
            const std::string value(100, 'c');
            while (!stop.load(std::memory_order_relaxed)) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                const std::string k = key_of(x % keys);
                const int before = saving.load();
                const auto t0 = Mono::now();
                (void)s.set(k, value, std::nullopt, false, false);
                const double t = since(t0);
                (before != 0 || saving.load() != 0 ? during : outside)[w].push_back(t);
                // Pace the writers a little so that they do not saturate the WAL mutex.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    SaveWaits out;
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    for (int i = 0; i < saves; ++i) {
        saving.store(1);
        const auto t0 = Mono::now();
        if (auto r = s.save(); !r) std::fprintf(stderr, "save failed: %s\n", r.error().message.c_str());
        out.save_s.push_back(since(t0));
        saving.store(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    }
    stop.store(true);
    for (auto& t : writers) t.join();
    for (auto& v : during) out.during.insert(out.during.end(), v.begin(), v.end());
    for (auto& v : outside) out.outside.insert(out.outside.end(), v.begin(), v.end());
    return out;
}

// One save of a store filled with `keys` keys, under "never" and under "everysec", while kWriters
// writers run: under "never" the segment holds every record of the fill unsynced when the save
// starts, under "everysec" at most the last second's. The writers run 1.2 s before the save, so that
// the fsync thread has had its turn. Rounds alternate the two policies, each in a fresh directory;
// the latencies of each policy are pooled over the rounds.
void saves_by_policy(const std::string& base, uint64_t keys) {
    constexpr int kRounds = 5;
    const FsyncPolicy policies[] = {FsyncPolicy::Never, FsyncPolicy::EverySec};
    const char* names[] = {"never", "everysec"};
    SaveWaits pooled[2];
    std::vector<double> worst[2];
    uint64_t wal_mb[2] = {0, 0};
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < 2; ++i) {
            const std::string dir = base + "/policy-" + names[i] + "-" + std::to_string(r);
            StoreConfig c = config(dir);
            c.fsync = policies[i];
            auto opened = Store::open(c);
            if (!opened) {
                std::fprintf(stderr, "open %s failed: %s\n", dir.c_str(), opened.error().message.c_str());
                std::exit(1);
            }
            auto s = *opened;
            for (uint64_t k = 0; k < keys; ++k) (void)s->set(key_of(k), value_of(k, 'a'), std::nullopt, false, false);
            wal_mb[i] += s->persist_stats()->wal_bytes;
            SaveWaits w = writers_during_saves(*s, keys, 1, 1200);
            worst[i].push_back(w.during.empty() ? 0.0 : *std::max_element(w.during.begin(), w.during.end()));
            pooled[i].save_s.push_back(w.save_s[0]);
            pooled[i].during.insert(pooled[i].during.end(), w.during.begin(), w.during.end());
            s.reset();
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
    std::printf("\nwriters (%d threads) during one save of %llu keys, by fsync policy (%d rounds, alternating)\n",
                kWriters, static_cast<unsigned long long>(keys), kRounds);
    for (int i = 0; i < 2; ++i) {
        std::string what = std::string(names[i]) + ": set overlapping the save:";
        std::printf("  %s: segment %.0f MB at the save (fill); saves", names[i], mb(wal_mb[i]) / kRounds);
        for (double t : pooled[i].save_s) std::printf(" %.3f", t);
        std::printf(" s; worst set per round");
        for (double t : worst[i]) std::printf(" %.1f", t * 1e3);
        std::printf(" ms\n");
        report(what.c_str(), pooled[i].during);
    }
    const double p999[2] = {percentile(pooled[0].during, 0.999), percentile(pooled[1].during, 0.999)};
    const double max[2] = {pooled[0].during.empty() ? 0.0 : pooled[0].during.back(),
                           pooled[1].during.empty() ? 0.0 : pooled[1].during.back()};
    // The worst wait of one save is mostly the walk up to the last shard, which the machine's load
    // moves by tens of milliseconds: the median over the rounds is the steadier figure.
    const double median_worst[2] = {percentile(worst[0], 0.5), percentile(worst[1], 0.5)};
    std::printf("  never / everysec: max %.2f, median of the rounds' worst %.2f (goal <= 1.2), p99.9 %.2f\n",
                max[0] / max[1], median_worst[0] / median_worst[1], p999[0] / p999[1]);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t keys = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    std::string base = argc > 2 ? argv[2] : fs::temp_directory_path().string();
    base += "/tolvex-persist-bench-" + std::to_string(getpid());
    if (argc > 3 && std::strcmp(argv[3], "policies") == 0) {
        fs::create_directories(base);
        saves_by_policy(base, keys);
        std::error_code ec;
        fs::remove_all(base, ec);
        return 0;
    }
    const std::string full = base + "/full";
    const std::string snap_only = base + "/snapshot-only";
    const std::string wal_only = base + "/wal-only";
    fs::create_directories(base);

    // ---- build: snapshot of `keys` keys, then a WAL of `keys` overwrites
    {
        auto s = open_or_die(full);
        for (uint64_t i = 0; i < keys; ++i) (void)s->set(key_of(i), value_of(i, 'a'), std::nullopt, false, false);
        // The first save also syncs the WAL of every write above; the figures are the best of the saves
        // after it, on an empty segment.
        auto best_save = [&](int rounds) {
            double best = 1e30;
            for (int i = 0; i < rounds; ++i) {
                const auto t0 = Mono::now();
                if (auto r = s->save(); !r) {
                    std::fprintf(stderr, "save failed: %s\n", r.error().message.c_str());
                    std::exit(1);
                }
                best = std::min(best, since(t0));
            }
            return best;
        };
        (void)best_save(1);
        const double save_s = best_save(3);
        set_snapshot_encoders_for_testing(0);
        const double save_alone_s = best_save(3);
        set_snapshot_encoders_for_testing(-1);
        const uint64_t snap_bytes = s->persist_stats()->snapshot_bytes;
        const double plain_s = plain_write(base + "/plain-write", snap_bytes);
        const double paced_s = plain_write(base + "/plain-write", snap_bytes, true);
        std::printf("save of %llu keys: %.1f MB in %.3f s = %.0f MB/s; plain write + fsync of as many bytes: %.0f MB/s "
                    "(ratio %.2f); plain write with writeback every 8 MiB + fsync: %.0f MB/s (ratio %.2f)\n",
                    static_cast<unsigned long long>(keys), mb(snap_bytes), save_s, mb(snap_bytes) / save_s,
                    mb(snap_bytes) / plain_s, plain_s / save_s, mb(snap_bytes) / paced_s, paced_s / save_s);
        std::printf("  lever: shards encoded on the saving thread alone: %.0f MB/s (%u helpers by default: %.2fx)\n",
                    mb(snap_bytes) / save_alone_s, snapshot_encoders_for(*s), save_alone_s / save_s);
        for (uint64_t i = 0; i < keys; ++i) (void)s->set(key_of(i), value_of(i, 'b'), std::nullopt, false, false);
        // Dropped without close: no final snapshot, the WAL stays as written.
    }
    std::string wal_name;
    for (const auto& e : fs::directory_iterator(full))
        if (e.path().filename().string().starts_with("wal-")) wal_name = e.path().filename().string();
    fs::create_directories(snap_only);
    fs::create_directories(wal_only);
    fs::copy_file(full + "/snapshot.zvs", snap_only + "/snapshot.zvs");
    fs::copy_file(full + "/" + wal_name, wal_only + "/" + wal_name);
    const uint64_t snap_bytes = fs::file_size(full + "/snapshot.zvs");
    const uint64_t wal_bytes = fs::file_size(full + "/" + wal_name);

    // ---- recovery, with the page cache warm (both sides read memory) and cold (both read the disk)
    plain_read(full + "/snapshot.zvs");
    plain_read(full + "/" + wal_name);
    const std::string sp = snap_only + "/snapshot.zvs", wp = wal_only + "/" + wal_name;
    auto cold_read = [](const std::string& p) {
        evict(p);
        return plain_read(p);
    };
    uint64_t loaded = 0;
    struct Row {
        const char* name;
        uint64_t bytes;
        double read_warm, open_warm, read_cold, open_cold;
    };
    std::vector<Row> rows;
    // One row: the files read plainly and the directory opened, with the page cache warm (the files
    // read once before) and then cold.
    auto measure = [&](const char* name, uint64_t bytes, const std::string& dir, const std::vector<std::string>& files) {
        auto read_all = [&](auto read) {
            double t = 0;
            for (const std::string& f : files) t += read(f);
            return t;
        };
        read_all(plain_read);
        const double rw = std::min(read_all(plain_read), read_all(plain_read));
        const double ow = time_open(dir, 3, &loaded);
        const double rc = std::min(read_all(cold_read), read_all(cold_read));
        const double oc = time_open(dir, 2, &loaded, files);
        rows.push_back({name, bytes, rw, ow, rc, oc});
    };
    measure("snapshot alone", snap_bytes, snap_only, {sp});
    measure("WAL alone", wal_bytes, wal_only, {wp});
    measure("snapshot + WAL", snap_bytes + wal_bytes, full, {full + "/snapshot.zvs", full + "/" + wal_name});
    // The same recovery with every record applied on the opening thread.
    set_load_workers_for_testing(0);
    const double open_alone = time_open(full, 3, &loaded);
    set_load_workers_for_testing(-1);
    std::printf("\nrecovery of %llu keys (snapshot of %llu keys + WAL of %llu Set records); MB/s of the files\n",
                static_cast<unsigned long long>(loaded), static_cast<unsigned long long>(keys),
                static_cast<unsigned long long>(keys));
    std::printf("  %-16s %7s | %9s %9s %6s | %9s %9s %6s\n", "phase", "MB", "open", "read", "ratio", "open",
                "read", "ratio");
    std::printf("  %-16s %7s | %28s | %28s\n", "", "", "page cache warm", "page cache cold");
    for (const Row& r : rows)
        std::printf("  %-16s %7.1f | %9.0f %9.0f %6.3f | %9.0f %9.0f %6.3f\n", r.name, mb(r.bytes),
                    mb(r.bytes) / r.open_warm, mb(r.bytes) / r.read_warm, r.read_warm / r.open_warm,
                    mb(r.bytes) / r.open_cold, mb(r.bytes) / r.read_cold, r.read_cold / r.open_cold);
    std::printf("  lever: snapshot + WAL (warm) applied on the opening thread alone: %.0f MB/s; with loader workers "
                "%.0f MB/s (%.2fx)\n",
                mb(rows.back().bytes) / open_alone, mb(rows.back().bytes) / rows.back().open_warm,
                open_alone / rows.back().open_warm);

    // ---- writers during saves
    {
        auto s = open_or_die(full);
        SaveWaits w = writers_during_saves(*s, keys, 3, 300);
        const double save_s = *std::min_element(w.save_s.begin(), w.save_s.end());
        const double one_shard = save_s / static_cast<double>(s->shard_count());
        std::printf("\nwriters (%d threads) during 3 saves of %.3f s (best); one shard's share of a save: %.2f ms\n",
                    kWriters, save_s, one_shard * 1e3);
        report("set overlapping a save:", w.during);
        report("set outside saves:", w.outside);
        std::printf("  during a save: p99 / one shard's share %.2f, max / one shard's share %.2f\n",
                    percentile(w.during, 0.99) / one_shard, (w.during.empty() ? 0.0 : w.during.back()) / one_shard);
    }
    saves_by_policy(base, keys);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
