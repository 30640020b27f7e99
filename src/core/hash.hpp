// The keyed 64-bit byte hash used by shard tables, hashes and sets.
//
// Design. The input is read as 16-byte blocks of two little-endian words (a, b); inputs longer than
// 16 bytes end with the block of their last 16 bytes (overlapping the one before), and shorter inputs
// make one block from overlapping loads, so no byte-by-byte loop runs for any length. With
// fold(x, y) the 64x64->128-bit product of x and y with its two halves xor-ed together, each block
// has the value
//     v(a, b) = fold(a ^ k1, b ^ k2) + fold(b ^ k3, a ^ k0);
// the state starts as (k0 ^ len * kLength) + v(first block), each further block makes it
// s * kChain + v(block), and the hash is finish(s), a bijection.
//
// Why two products per block. fold(x, y) loses y entirely when x is 0 or all ones (the product is 0,
// or its halves are y - 1 and its complement). A block step that multiplies one word, xor-ed with a
// key, by the other word or the state therefore forgets every other byte of the input once that word
// equals the key or its complement: with keys an attacker knows, 2^64 inputs of each length share one
// hash. Here each word is a factor of both products, xor-ed with a different key in each, so a word
// fixed to any value can blank at most one of them unless k0 ^ k1 or k2 ^ k3 is itself degenerate
// (well_formed_hash_keys); the other product still depends on the other word. The state never
// enters a product: s * kChain is a bijection (kChain is odd), so no block erases what came before,
// and finish erases nothing at the end.
//
// What it does not give, and no fast hash under public keys can: collision resistance. Whoever knows
// the keys can compute inputs that share a hash. The shard choice is such a public hash by design;
// the probe position inside a shard's table comes from the same function under a per-process secret
// (Store::key_hash), and each hash and set draws keys of its own at random.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolvex {

struct HashKeys {
    uint64_t k[4];
};

// False for key sets under which one fixed word could blank both products of a block, or make them
// cancel: fold(x, .) is constant for x = 0 and x = all ones and a rotation for a power of two, so a
// word a makes both products of a block trivial only if a ^ k1 and a ^ k0 are both such factors,
// which needs k0 ^ k1 within two bits of 0 or of all ones (likewise b and k2 ^ k3). The check keeps
// a margin of one bit. The random key sources below never hand out such a set.
constexpr bool well_formed_hash_keys(const HashKeys& keys) {
    const int lo = std::popcount(keys.k[0] ^ keys.k[1]);
    const int hi = std::popcount(keys.k[2] ^ keys.k[3]);
    return lo > 3 && lo < 61 && hi > 3 && hi < 61;
}

namespace detail {
constexpr uint64_t kChain = 0x9e3779b97f4a7c15ull;   // odd: s -> s * kChain is a bijection
constexpr uint64_t kLength = 0xc2b2ae3d27d4eb4full;  // odd: lengths give distinct start states
constexpr uint64_t kFinish = 0xd6e8feb86659fd93ull;  // odd

inline uint64_t fold_mul(uint64_t a, uint64_t b) {
    __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint64_t load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The two words of the one block of an input of at most 16 bytes.
struct Words {
    uint64_t a, b;
};
[[gnu::always_inline]] inline Words short_words(const unsigned char* p, size_t len) {
    if (len >= 8) return {load64(p), load64(p + len - 8)};
    if (len >= 4) return {load32(p), load32(p + len - 4)};
    if (len > 0)
        return {(static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[len >> 1]) << 8) | p[len - 1], 0};
    return {0, 0};
}

[[gnu::always_inline]] inline uint64_t start(const HashKeys& k, size_t len) {
    return k.k[0] ^ (static_cast<uint64_t>(len) * kLength);
}
// The value of the block (a, b).
[[gnu::always_inline]] inline uint64_t value(const HashKeys& k, uint64_t a, uint64_t b) {
    return fold_mul(a ^ k.k[1], b ^ k.k[2]) + fold_mul(b ^ k.k[3], a ^ k.k[0]);
}
// A bijection, so that the last block's value is not folded away: an odd multiply, then the product's
// upper half (each bit of which depends on all the bits of s below it) xor-ed into its lower half,
// which picks a collection table's group and tag. The upper half of the hash is the upper half of the
// product, so that a caller using only that half does not wait for the shift.
[[gnu::always_inline]] inline uint64_t finish(uint64_t s) {
    const uint64_t x = s * kFinish;
    return x ^ (x >> 32);
}
}  // namespace detail

inline uint64_t hash_bytes(const HashKeys& keys, const void* data, size_t len) {
    using namespace detail;
    const auto* p = static_cast<const unsigned char*>(data);
    if (len <= 16) {
        const Words w = short_words(p, len);
        return finish(start(keys, len) + value(keys, w.a, w.b));
    }
    uint64_t s = start(keys, len) + value(keys, load64(p), load64(p + 8));
    for (p += 16, len -= 16; len > 16; p += 16, len -= 16) s = s * kChain + value(keys, load64(p), load64(p + 8));
    return finish(s * kChain + value(keys, load64(p + len - 16), load64(p + len - 8)));
}

inline uint64_t hash_bytes(const HashKeys& keys, std::string_view s) { return hash_bytes(keys, s.data(), s.size()); }

// hash_bytes of the same bytes under two key sets, in one pass over them.
struct TwoHashes {
    uint64_t first, second;
};
[[gnu::always_inline]] inline TwoHashes hash_bytes_twice(const HashKeys& first, const HashKeys& second,
                                                         std::string_view bytes) {
    using namespace detail;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t len = bytes.size();
    if (len <= 16) {
        const Words w = short_words(p, len);
        return {finish(start(first, len) + value(first, w.a, w.b)),
                finish(start(second, len) + value(second, w.a, w.b))};
    }
    uint64_t a = load64(p), b = load64(p + 8);
    uint64_t x = start(first, len) + value(first, a, b), y = start(second, len) + value(second, a, b);
    for (p += 16, len -= 16; len > 16; p += 16, len -= 16) {
        a = load64(p);
        b = load64(p + 8);
        x = x * kChain + value(first, a, b);
        y = y * kChain + value(second, a, b);
    }
    a = load64(p + len - 16);
    b = load64(p + len - 8);
    return {finish(x * kChain + value(first, a, b)), finish(y * kChain + value(second, a, b))};
}

// Keys for a new per-collection hasher: seeds read once per process from the OS, stirred with a
// counter so every call gives fresh keys.
HashKeys random_hash_keys();

// The process's secret keys, read from the OS while the library loads, before any table exists: every
// thread sees the same keys, and so does a child forked later, whose inherited tables were built
// under them (re-reading them in the child would lose every key in those tables).
extern const HashKeys g_process_hash_keys;
inline const HashKeys& process_hash_keys() { return g_process_hash_keys; }

}  // namespace tolvex
