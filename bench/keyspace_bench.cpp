// Keyspace-wide operations over a large store: keys("*"), flush, and a sweep that finds nothing expired.
//
// Figures: "per_key" is the time of one call divided by the number of keys in the store; the sweep
// reports the time of one whole sweep and "per_shard" (one pass of 20 examinations per shard).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/expiry.hpp"
#include "core/store.hpp"

namespace tolvex {
namespace {

constexpr uint64_t kShards = 64;

std::shared_ptr<Store> make_store() {
    StoreConfig cfg;
    cfg.shards = kShards;
    cfg.sweep_interval_ms = 0;  // the benchmark drives sweeps itself
    return Store::build(cfg, std::make_shared<SystemClock>());
}

void fill(Store& s, int64_t n) {
    std::string key;
    for (int64_t i = 0; i < n; ++i) {
        key = "key:" + std::to_string(i);
        s.restore_string(key, "value-of-sixteen", 0);
    }
}

benchmark::Counter per_key(int64_t keys) {
    return benchmark::Counter(static_cast<double>(keys),
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_KeysStar(benchmark::State& state) {
    const int64_t n = state.range(0);
    auto store = make_store();
    fill(*store, n);
    for (auto _ : state) {
        auto keys = store->keys("*");
        benchmark::DoNotOptimize(keys.data());
        if (static_cast<int64_t>(keys.size()) != n) state.SkipWithError("wrong key count");
    }
    state.counters["per_key"] = per_key(n);
}
BENCHMARK(BM_KeysStar)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A pattern that has to look at every byte of most keys and matches few of them.
void BM_KeysPattern(benchmark::State& state) {
    const int64_t n = state.range(0);
    auto store = make_store();
    fill(*store, n);
    for (auto _ : state) {
        auto keys = store->keys("key:*9?9");
        benchmark::DoNotOptimize(keys.data());
    }
    state.counters["per_key"] = per_key(n);
}
BENCHMARK(BM_KeysPattern)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Includes freeing the old tables, which flush does after releasing the shard locks.
void BM_Flush(benchmark::State& state) {
    const int64_t n = state.range(0);
    auto store = make_store();
    for (auto _ : state) {
        state.PauseTiming();
        fill(*store, n);
        state.ResumeTiming();
        store->flush();
    }
    state.counters["per_key"] = per_key(n);
}
BENCHMARK(BM_Flush)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Nothing is expired, so every shard costs one pass of 20 examinations (plus finding the pass's start).
void BM_SweepNothingExpired(benchmark::State& state) {
    const int64_t n = state.range(0);
    auto store = make_store();
    fill(*store, n);
    for (auto _ : state) {
        uint64_t removed = sweep_once(*store);
        if (removed != 0) state.SkipWithError("a live key was swept");
    }
    state.counters["per_shard"] = benchmark::Counter(static_cast<double>(kShards),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_SweepNothingExpired)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvex

BENCHMARK_MAIN();
