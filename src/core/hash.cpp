#include "core/hash.hpp"

#include <atomic>

#include "core/os.hpp"

namespace tolvex {

namespace {
uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

struct ProcessSeeds {
    uint64_t seed[2];
    ProcessSeeds() {
        if (!os::fill_random(seed, sizeof seed)) {
            // No entropy source at all: fall back to time and pid, still different per process.
            seed[0] = os::monotonic_ns() ^ (static_cast<uint64_t>(os::process_id()) << 32);
            seed[1] = splitmix(os::realtime_ms());
        }
    }
};

std::atomic<uint64_t> g_counter{0};
}  // namespace

HashKeys random_hash_keys() {
    static const ProcessSeeds seeds;
    uint64_t c = g_counter.fetch_add(1, std::memory_order_relaxed);
    uint64_t x = seeds.seed[0] ^ splitmix(c ^ seeds.seed[1]);
    HashKeys k;
    for (auto& v : k.k) {
        x = splitmix(x);
        v = x;
    }
    return k;
}

}  // namespace tolvex
