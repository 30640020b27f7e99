// Snapshot write and read throughput for 1M string keys with 100-byte values, next to plain buffered
// I/O of the same number of bytes in record-sized pieces (stdio with a 64 KiB buffer) in the same run.
// Bytes per second are the snapshot file's size over the wall-clock time taken (page-cache writeback
// throttling shows up as sleep, not CPU time); compare SnapshotWrite with
// PlainWrite and SnapshotRead / SnapshotDecode with PlainRead.
//
//   SnapshotWrite   write_store_snapshot of the whole store (encoding, CRC, buffered writes)
//   SnapshotRead    load_snapshot into a fresh store: checksum pass, parse pass and restore
//   SnapshotDecode  the two passes of the reading procedure with a sink that only counts records
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/clock.hpp"
#include "core/os.hpp"
#include "core/persist/snapshot.hpp"
#include "core/store.hpp"

namespace {

using namespace tolvex;

constexpr int kKeys = 1'000'000;
constexpr size_t kValueLen = 100;

std::shared_ptr<Store> new_store() {
    StoreConfig cfg;
    cfg.shards = 64;
    cfg.sweep_interval_ms = 0;
    return Store::build(cfg, std::make_shared<ZeroClock>());
}

struct Fixture {
    std::string dir;
    std::string snapshot_path;
    std::string plain_path;
    std::shared_ptr<Store> store;
    uint64_t snapshot_bytes = 0;
    std::vector<uint32_t> record_sizes;  // what the plain benchmarks write per piece

    Fixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-snapbench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        snapshot_path = dir + "/snapshot.zvs";
        plain_path = dir + "/plain.bin";
        store = new_store();
        std::string value(kValueLen, 'v');
        for (int i = 0; i < kKeys; ++i) {
            std::string key = "key:" + std::to_string(i);
            value[i % kValueLen] = static_cast<char>('a' + i % 26);
            store->restore_string(key, value, 0);
            // type + key length + key + expiry + value length + value
            record_sizes.push_back(static_cast<uint32_t>(1 + 1 + key.size() + 8 + 1 + kValueLen));
        }
        write_snapshot();
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void write_snapshot() {
        auto fd = os::open_file(snapshot_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd || !write_store_snapshot(*store, fd->get(), 1)) std::abort();
        snapshot_bytes = os::file_size(fd->get()).value();
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

void BM_SnapshotWrite(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) f.write_snapshot();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot_bytes));
}

void BM_PlainWrite(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<char> source(4096, 'p');
    std::vector<char> iobuf(64 * 1024);
    uint64_t total = 0;
    for (auto _ : state) {
        FILE* out = std::fopen(f.plain_path.c_str(), "wb");
        std::setvbuf(out, iobuf.data(), _IOFBF, iobuf.size());
        // Same bytes as the snapshot: header, one piece per record, trailer.
        uint64_t n = std::fwrite(source.data(), 1, 20, out);
        for (uint32_t len : f.record_sizes) n += std::fwrite(source.data(), 1, len, out);
        n += std::fwrite(source.data(), 1, 13, out);
        std::fclose(out);
        total += n;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_PlainRead(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<char> sink(4096);
    std::vector<char> iobuf(64 * 1024);
    uint64_t total = 0;
    for (auto _ : state) {
        FILE* in = std::fopen(f.snapshot_path.c_str(), "rb");
        std::setvbuf(in, iobuf.data(), _IOFBF, iobuf.size());
        uint64_t n = std::fread(sink.data(), 1, 20, in);
        for (uint32_t len : f.record_sizes) n += std::fread(sink.data(), 1, len, in);
        n += std::fread(sink.data(), 1, 4096, in);
        std::fclose(in);
        benchmark::DoNotOptimize(sink.data());
        total += n;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_SnapshotDecode(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        uint64_t records = 0;
        auto r = read_snapshot_file(f.snapshot_path, [&](SnapshotRecord&& rec) {
            benchmark::DoNotOptimize(rec.key.data());
            ++records;
        });
        if (!r || records != kKeys) state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot_bytes));
}

void BM_SnapshotRead(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto store = new_store();
        state.ResumeTiming();
        auto r = load_snapshot(*store, f.dir);
        if (!r || store->len() != kKeys) state.SkipWithError("load failed");
        state.PauseTiming();
        store.reset();  // freeing a million entries is not part of reading
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot_bytes));
}

BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SnapshotDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
