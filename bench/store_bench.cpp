// Store throughput against a baseline of std::unordered_map<std::string, std::string> behind one
// std::shared_mutex, on 1 thread and on N threads (N = hardware threads, at least 2), with 16-byte keys,
// 100-byte values, 1M keys, 64 shards (overwrites also under a memory limit). Also: resident memory per
// key after loading 1M keys, beside the accounted used_memory per key, and the shard lock against
// std::shared_mutex.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/store.hpp"
#include "core/sync.hpp"

using namespace tolvex;

namespace {

constexpr size_t kKeys = 1'000'000;

// Builds a fixed 16-byte key: "key:" plus a 12-digit zero-padded number, so that keys 0 to 999999
// all have the same length; buf holds the 16 characters and snprintf's terminator, which the
// string constructor leaves out.
std::string key_of(size_t i) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "key:%012zu", i);
    return std::string(buf, 16);
}

const std::vector<std::string>& keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(kKeys);
        for (size_t i = 0; i < kKeys; ++i) v.push_back(key_of(i));
        return v;
    }();
    return k;
}
// The numbers start at 10 * kKeys, so key 0 here is "key:000010000000". No number in 10,000,000 to
// 10,999,999 is below kKeys, so no missing key matches a loaded key.
const std::vector<std::string>& missing_keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(kKeys);
        for (size_t i = 0; i < kKeys; ++i) v.push_back(key_of(i + 10 * kKeys));
        return v;
    }();
    return k;
}
const std::string kValue(100, 'v');

// A fixed pseudo-random visiting order, different per thread.
struct Order {
    uint64_t x;
    // Each seed (thread_index + 1, so at least 1) gives a different starting state, so threads
    // visit keys in different orders while every run repeats the same one.
    explicit Order(uint64_t seed) : x(seed * 0x9e3779b97f4a7c15ull + 1) {}
    // One xorshift step with shifts 13, 7 and 17. The result, reduced modulo kKeys, indexes keys()
    // or missing_keys().
    size_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x % kKeys;
    }
};

// Loads all 1M keys with the same 100-byte value. A max_memory of 0 selects NoEviction; any other
// value selects AllKeysLru.
std::shared_ptr<Store> load(uint64_t max_memory) {
    StoreConfig cfg;
    cfg.shards = 64;
    cfg.sweep_interval_ms = 0;
    cfg.max_memory = max_memory;
    cfg.policy = max_memory != 0 ? EvictionPolicy::AllKeysLru : EvictionPolicy::NoEviction;
    auto st = Store::new_store(cfg);
    for (const auto& k : keys()) (void)st->set(k, kValue, std::nullopt, false, false);
    return st;
}
// One store is built on the first call and shared by every benchmark and thread that asks for it.
// SetExisting overwrites keys with the value they already hold, so the GetHit results are not
// affected by the order in which benchmarks run.
std::shared_ptr<Store> loaded_store() {
    static std::shared_ptr<Store> s = load(0);
    return s;
}
// The same keys under a memory limit far above what they take: every write runs the admission
// estimate and test and stamps its entry, and nothing is evicted.
std::shared_ptr<Store> loaded_limited_store() {
    static std::shared_ptr<Store> s = load(uint64_t{4} << 30);
    return s;
}

// The comparison point for Store: a single shared_mutex guards the whole map. get takes it shared
// and returns a copy of the value; set takes it exclusive.
struct Baseline {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::string> map;
    std::optional<std::string> get(const std::string& k) {
        std::shared_lock l(mu);
        auto it = map.find(k);
        if (it == map.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& k, const std::string& v) {
        std::unique_lock l(mu);
        map.insert_or_assign(k, v);
    }
};

// Built once on the heap and never deleted. The reserve sizes the map for 1M keys, so loading does
// not rehash.
Baseline& loaded_baseline() {
    static Baseline* b = [] {
        auto* bl = new Baseline;
        bl->map.reserve(kKeys);
        for (const auto& k : keys()) bl->set(k, kValue);
        return bl;
    }();
    return *b;
}

// Never below 2, even when hardware_concurrency reports 1 or 0 (unknown), so the N-thread run
// always differs from the single-thread run.
int bench_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

void BM_StoreGetHit(benchmark::State& st) {
    auto s = loaded_store();
    Order o(st.thread_index() + 1);
    for (auto _ : st) benchmark::DoNotOptimize(s->get(keys()[o.next()]));
    st.SetItemsProcessed(st.iterations());
}
void BM_BaselineGetHit(benchmark::State& st) {
    auto& b = loaded_baseline();
    Order o(st.thread_index() + 1);
    for (auto _ : st) benchmark::DoNotOptimize(b.get(keys()[o.next()]));
    st.SetItemsProcessed(st.iterations());
}
void BM_StoreGetMiss(benchmark::State& st) {
    auto s = loaded_store();
    Order o(st.thread_index() + 1);
    for (auto _ : st) benchmark::DoNotOptimize(s->get(missing_keys()[o.next()]));
    st.SetItemsProcessed(st.iterations());
}
void BM_BaselineGetMiss(benchmark::State& st) {
    auto& b = loaded_baseline();
    Order o(st.thread_index() + 1);
    for (auto _ : st) benchmark::DoNotOptimize(b.get(missing_keys()[o.next()]));
    st.SetItemsProcessed(st.iterations());
}
// Every key already exists, so each set replaces a value and the key count stays at 1M.
void BM_StoreSetExisting(benchmark::State& st) {
    auto s = loaded_store();
    Order o(st.thread_index() + 1);
    for (auto _ : st) benchmark::DoNotOptimize(s->set(keys()[o.next()], kValue, std::nullopt, false, false));
    st.SetItemsProcessed(st.iterations());
}
void BM_StoreSetExistingLimited(benchmark::State& st) {
    auto s = loaded_limited_store();
    Order o(st.thread_index() + 1);
    for (auto _ : st) benchmark::DoNotOptimize(s->set(keys()[o.next()], kValue, std::nullopt, false, false));
    st.SetItemsProcessed(st.iterations());
}
void BM_BaselineSetExisting(benchmark::State& st) {
    auto& b = loaded_baseline();
    Order o(st.thread_index() + 1);
    for (auto _ : st) b.set(keys()[o.next()], kValue);
    st.SetItemsProcessed(st.iterations());
}

// New keys: Setup gives every run an empty store; thread t of n stores keys t, t + n, t + 2n, ...,
// one per iteration, so a run loads the 1M keys once between all threads.
std::shared_ptr<Store> g_new_store;
Baseline* g_new_baseline = nullptr;

// Runs before each StoreSetNew and BaselineSetNew run. The delete also clears a baseline left by
// an earlier run; on the first call the pointer is still null.
void setup_new(const benchmark::State&) {
    StoreConfig cfg;
    cfg.shards = 64;
    cfg.sweep_interval_ms = 0;
    g_new_store = Store::new_store(cfg);
    delete g_new_baseline;
    g_new_baseline = new Baseline;
}
void teardown_new(const benchmark::State&) {
    g_new_store.reset();
    delete g_new_baseline;
    g_new_baseline = nullptr;
}
void BM_StoreSetNew(benchmark::State& st) {
    Store& s = *g_new_store;
    // Thread indices interleave the keys, so no two threads write the same key. For example, with
    // 3 threads each runs kKeys / 3 = 333333 iterations, and thread 2 ends at key 2 + 333332 * 3 =
    // 999998.
    size_t i = st.thread_index();
    for (auto _ : st) {
        (void)s.set(keys()[i], kValue, std::nullopt, false, false);
        i += st.threads();
    }
    st.SetItemsProcessed(st.iterations());
}
void BM_BaselineSetNew(benchmark::State& st) {
    Baseline& b = *g_new_baseline;
    size_t i = st.thread_index();
    for (auto _ : st) {
        b.set(keys()[i], kValue);
        i += st.threads();
    }
    st.SetItemsProcessed(st.iterations());
}

// Shard lock vs std::shared_mutex: shared acquire/release on one lock per thread (uncontended) and on
// one lock shared by all threads (contended cache line).
template <class L>
void lock_shared_cycle(L& l) {
    l.lock_shared();
    l.unlock_shared();
}
// Each thread has its own lock, so only the cost of an uncontended acquire and release is
// measured.
template <class L>
void BM_LockSharedOwn(benchmark::State& st) {
    L l;
    for (auto _ : st) lock_shared_cycle(l);
    st.SetItemsProcessed(st.iterations());
}
// The static lock is shared by all threads of a run, so they contend on the same lock word.
template <class L>
void BM_LockSharedContended(benchmark::State& st) {
    static L l;
    for (auto _ : st) lock_shared_cycle(l);
    st.SetItemsProcessed(st.iterations());
}
// The increment under the exclusive lock keeps the critical section from being empty. counter is
// shared and is only touched while the lock is held.
template <class L>
void BM_LockExclusiveContended(benchmark::State& st) {
    static L l;
    static uint64_t counter = 0;
    for (auto _ : st) {
        l.lock();
        benchmark::DoNotOptimize(++counter);
        l.unlock();
    }
    st.SetItemsProcessed(st.iterations());
}

void register_all() {
    const int n = bench_threads();
    // Threads(1)->Threads(n) registers one run on 1 thread and one on n threads for each
    // benchmark.
    for (auto* b : {benchmark::RegisterBenchmark("StoreGetHit", BM_StoreGetHit),
                    benchmark::RegisterBenchmark("BaselineGetHit", BM_BaselineGetHit),
                    benchmark::RegisterBenchmark("StoreGetMiss", BM_StoreGetMiss),
                    benchmark::RegisterBenchmark("BaselineGetMiss", BM_BaselineGetMiss),
                    benchmark::RegisterBenchmark("StoreSetExisting", BM_StoreSetExisting),
                    benchmark::RegisterBenchmark("StoreSetExistingLimited", BM_StoreSetExistingLimited),
                    benchmark::RegisterBenchmark("BaselineSetExisting", BM_BaselineSetExisting)})
        b->Threads(1)->Threads(n)->UseRealTime()->MinTime(0.5);
    // Each thread count gets its own registration, because the fixed iteration count kKeys / t
    // depends on t and together the threads store the 1M keys once.
    for (int t : {1, n})
        for (auto* b : {benchmark::RegisterBenchmark("StoreSetNew", BM_StoreSetNew),
                        benchmark::RegisterBenchmark("BaselineSetNew", BM_BaselineSetNew)})
            b->Threads(t)->UseRealTime()->Iterations(kKeys / t)->Setup(setup_new)->Teardown(teardown_new);
    for (auto* b : {benchmark::RegisterBenchmark("RwLockSharedOwn", BM_LockSharedOwn<RwLock>),
                    benchmark::RegisterBenchmark("SharedMutexSharedOwn", BM_LockSharedOwn<std::shared_mutex>),
                    benchmark::RegisterBenchmark("RwLockSharedContended", BM_LockSharedContended<RwLock>),
                    benchmark::RegisterBenchmark("SharedMutexSharedContended",
                                                 BM_LockSharedContended<std::shared_mutex>),
                    benchmark::RegisterBenchmark("RwLockExclusiveContended", BM_LockExclusiveContended<RwLock>),
                    benchmark::RegisterBenchmark("SharedMutexExclusiveContended",
                                                 BM_LockExclusiveContended<std::shared_mutex>)})
        b->Threads(1)->Threads(n)->UseRealTime();
}

// Returns resident memory in bytes. VmRSS is reported in kB; stoull skips the leading spaces and
// stops at " kB". The result is 0 when the line is not found.
uint64_t rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

void report_memory() {
    (void)keys();
    // keys() is called before this reading, so the 1M key strings already count toward before and
    // only the store's own growth counts toward the difference.
    const uint64_t before = rss_bytes();
    StoreConfig cfg;
    cfg.shards = 64;
    cfg.sweep_interval_ms = 0;
    auto s = Store::new_store(cfg);
    for (const auto& k : keys()) (void)s->set(k, kValue, std::nullopt, false, false);
    // Resident memory per key includes allocator overhead, so it can differ from used_memory,
    // which is what the store accounts for itself.
    const uint64_t after = rss_bytes();
    std::printf("memory: 1M keys (16-byte keys, 100-byte values): resident %.1f bytes/key, accounted "
                "used_memory %.1f bytes/key\n",
                double(after - before) / kKeys, double(s->used_memory()) / kKeys);
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before the benchmark flags are parsed and before any benchmark loads a shared store, so
    // the memory figure is printed on every run.
    report_memory();
    std::printf("threads for the N-thread runs: %d\n", bench_threads());
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
