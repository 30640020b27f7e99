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

// Four keys from a splitmix stream started at x; a set that is not well formed (about one in 2^44)
// is skipped.
HashKeys keys_from(uint64_t x) {
    HashKeys k;
    do {
        for (auto& v : k.k) {
            x = splitmix(x);
            v = x;
        }
    } while (!well_formed_hash_keys(k));
    return k;
}

// seed[0] and seed[1] feed the per-collection keys, seed[2] and seed[3] the process keys.
struct ProcessSeeds {
    uint64_t seed[4];
    ProcessSeeds() {
        if (!os::fill_random(seed, sizeof seed)) {
            // No entropy source at all: fall back to time and pid, still different per process.
            seed[0] = os::monotonic_ns() ^ (static_cast<uint64_t>(os::process_id()) << 32);
            seed[1] = splitmix(os::realtime_ms());
            seed[2] = splitmix(seed[0] ^ seed[1]);
            seed[3] = splitmix(seed[2]);
        }
    }
};

// The seeds and the process keys are built while the library loads, single-threaded and ahead of
// its other static objects (init_priority): nothing hashes before they exist, no lazy initialisation
// can be in progress in another thread when the process forks, and reading them needs no guard on
// the hot path.
const ProcessSeeds g_seeds __attribute__((init_priority(101)));

std::atomic<uint64_t> g_counter{0};
}  // namespace

const HashKeys g_process_hash_keys __attribute__((init_priority(101))) =
    keys_from(g_seeds.seed[2] ^ splitmix(g_seeds.seed[3]));

HashKeys random_hash_keys() {
    uint64_t c = g_counter.fetch_add(1, std::memory_order_relaxed);
    return keys_from(g_seeds.seed[0] ^ splitmix(c ^ g_seeds.seed[1]));
}

}  // namespace tolvex
