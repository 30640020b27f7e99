// Hash, list and set operations: time per operation on one thread and on every hardware thread (each
// thread on a key of its own, so threads meet only where keys share a shard), and time per element
// copied by the whole-collection readers.
//
// Items are operations (or copied elements); read the per-item time from items_per_second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/store.hpp"

namespace tolvex {
namespace {

Store& bench_store() {
    static std::shared_ptr<Store> store = [] {
        StoreConfig cfg;
        cfg.shards = 64;
        cfg.sweep_interval_ms = 0;
        return Store::build(cfg, std::make_shared<SystemClock>());
    }();
    return *store;
}

constexpr int kCycle = 1024;

std::vector<std::string> numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

void remove_key(Store& s, const std::string& key) {
    const std::string_view k[] = {key};
    s.del(k);
}

// One hset (a 16-byte value into one of 1024 fields) and one hget per iteration.
void BM_HsetHget(benchmark::State& state) {
    Store& s = bench_store();
    const std::string key = "bench:hash:" + std::to_string(state.thread_index());
    const auto fields = numbered("field:", kCycle);
    const std::string value(16, 'v');
    size_t i = 0;
    for (auto _ : state) {
        const std::string& f = fields[i++ % kCycle];
        benchmark::DoNotOptimize(s.hset(key, f, value));
        benchmark::DoNotOptimize(s.hget(key, f));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
    remove_key(s, key);
}

// One left push of a 16-byte value and one left pop per iteration, on a list of 64 elements.
void BM_LpushLpop(benchmark::State& state) {
    Store& s = bench_store();
    const std::string key = "bench:list:" + std::to_string(state.thread_index());
    s.push(key, numbered("base:", 64), ListSide::Right);
    const std::string value(16, 'v');
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.push(key, {value}, ListSide::Left));
        benchmark::DoNotOptimize(s.pop(key, ListSide::Left));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
    remove_key(s, key);
}

// One sadd (one of 1024 members, present after the first round) and one sismember per iteration.
void BM_SaddSismember(benchmark::State& state) {
    Store& s = bench_store();
    const std::string key = "bench:set:" + std::to_string(state.thread_index());
    const auto members = numbered("member:", kCycle);
    size_t i = 0;
    for (auto _ : state) {
        const std::string& m = members[i++ % kCycle];
        benchmark::DoNotOptimize(s.sadd(key, {m}));
        benchmark::DoNotOptimize(s.sismember(key, m));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
    remove_key(s, key);
}

constexpr int kCopied = 1000;

void BM_LrangeCopy(benchmark::State& state) {
    Store& s = bench_store();
    const std::string key = "bench:lrange";
    s.push(key, numbered("element:000000:", kCopied), ListSide::Right);
    for (auto _ : state) benchmark::DoNotOptimize(s.lrange(key, 0, -1));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCopied);
    remove_key(s, key);
}

void BM_SmembersCopy(benchmark::State& state) {
    Store& s = bench_store();
    const std::string key = "bench:smembers";
    s.sadd(key, numbered("element:000000:", kCopied));
    for (auto _ : state) benchmark::DoNotOptimize(s.smembers(key));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCopied);
    remove_key(s, key);
}

void BM_HgetallCopy(benchmark::State& state) {
    Store& s = bench_store();
    const std::string key = "bench:hgetall";
    const auto fields = numbered("field:0000000:", kCopied);
    for (const auto& f : fields) s.hset(key, f, std::string(16, 'v'));
    for (auto _ : state) benchmark::DoNotOptimize(s.hgetall(key));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCopied);
    remove_key(s, key);
}

void one_and_all_threads(benchmark::internal::Benchmark* b) {
    b->Threads(1);
    const unsigned n = std::thread::hardware_concurrency();
    if (n > 1) b->Threads(static_cast<int>(n));
    b->UseRealTime();
}

BENCHMARK(BM_HsetHget)->Apply(one_and_all_threads);
BENCHMARK(BM_LpushLpop)->Apply(one_and_all_threads);
BENCHMARK(BM_SaddSismember)->Apply(one_and_all_threads);
BENCHMARK(BM_LrangeCopy);
BENCHMARK(BM_SmembersCopy);
BENCHMARK(BM_HgetallCopy);

}  // namespace
}  // namespace tolvex

BENCHMARK_MAIN();
