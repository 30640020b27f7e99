// The keyed 64-bit byte hash used by shard tables, hashes and sets.
//
// Design: the input is consumed 16 bytes at a time; each block is folded into the state with a
// 64x64->128-bit multiply whose halves are xor-ed together (a "folded multiply"), with the keys mixed
// into both operands. Tails shorter than 16 bytes are read with overlapping loads, so no byte-by-byte
// loop runs for any length. The result depends only on the bytes and the four keys: the same key gives
// the same hash in every process, which the shard choice relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolvex {

struct HashKeys {
    uint64_t k[4];
};

namespace detail {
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
}  // namespace detail

inline uint64_t hash_bytes(const HashKeys& keys, const void* data, size_t len) {
    using detail::fold_mul;
    using detail::load32;
    using detail::load64;
    const auto* p = static_cast<const unsigned char*>(data);
    const uint64_t k0 = keys.k[0], k1 = keys.k[1], k2 = keys.k[2], k3 = keys.k[3];
    uint64_t state = k0 ^ fold_mul(static_cast<uint64_t>(len) ^ k1, k2);
    uint64_t a, b;
    if (len <= 16) {
        if (len >= 8) {
            a = load64(p);
            b = load64(p + len - 8);
        } else if (len >= 4) {
            a = load32(p);
            b = load32(p + len - 4);
        } else if (len > 0) {
            a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[len >> 1]) << 8) | p[len - 1];
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        size_t i = len;
        if (i > 48) {
            // Three independent lanes for long inputs.
            uint64_t s1 = state, s2 = state;
            do {
                state = fold_mul(load64(p) ^ k1, load64(p + 8) ^ state);
                s1 = fold_mul(load64(p + 16) ^ k2, load64(p + 24) ^ s1);
                s2 = fold_mul(load64(p + 32) ^ k3, load64(p + 40) ^ s2);
                p += 48;
                i -= 48;
            } while (i > 48);
            state ^= s1 ^ s2;
        }
        while (i > 16) {
            state = fold_mul(load64(p) ^ k1, load64(p + 8) ^ state);
            p += 16;
            i -= 16;
        }
        a = load64(p + i - 16);
        b = load64(p + i - 8);
    }
    a ^= k1;
    b ^= state;
    uint64_t r = fold_mul(a, b);
    return fold_mul(r ^ k3, static_cast<uint64_t>(len) ^ k2 ^ state);
}

inline uint64_t hash_bytes(const HashKeys& keys, std::string_view s) { return hash_bytes(keys, s.data(), s.size()); }

// Keys for a new per-collection hasher: seeds read once per process from the OS, stirred with a
// counter so every call gives fresh keys.
HashKeys random_hash_keys();

}  // namespace tolvex
