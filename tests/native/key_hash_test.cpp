// The keyed byte hash under keys a client may know, and the split of a shard-table hash into public
// shard bits and secret probe bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/store.hpp"

namespace tolvex {
namespace {

// The values that blank a product when a word is xor-ed into one of its factors: each key and its
// complement (the product is then 0, or its halves cancel to all ones), and 0 and all ones.
uint64_t fixed_value(const HashKeys& keys, int which) {
    if (which < 4) return keys.k[which];
    if (which < 8) return ~keys.k[which - 4];
    return which == 8 ? 0 : ~uint64_t{0};
}
constexpr int kFixedValues = 10;

// A family of inputs: `len` bytes, the words at `fixed` (byte offset, value) fixed, every other byte
// free.
struct Family {
    std::string name;
    size_t len;
    std::vector<std::pair<size_t, uint64_t>> fixed;
};

// The words that a hash working lane by lane xors with k1, k2, k3 before multiplying: the first word
// of every 16-byte block, for inputs over 48 bytes k1, k2, k3 in turn on the blocks of every 48 bytes,
// and the first word of the last 16 bytes.
std::vector<std::pair<size_t, uint64_t>> lane_words(const HashKeys& k, size_t len) {
    std::vector<std::pair<size_t, uint64_t>> w;
    size_t at = 0, left = len;
    if (left > 48)
        do {
            w.push_back({at, k.k[1]});
            w.push_back({at + 16, k.k[2]});
            w.push_back({at + 32, k.k[3]});
            at += 48;
            left -= 48;
        } while (left > 48);
    for (; left > 16; at += 16, left -= 16) w.push_back({at, k.k[1]});
    w.push_back({at + left - 16, k.k[1]});
    return w;
}

std::vector<Family> families(const HashKeys& k) {
    std::vector<Family> out;
    for (size_t len = 9; len <= 16; ++len)
        for (int v = 0; v < kFixedValues; ++v) {
            out.push_back(
                {"first word/" + std::to_string(len) + "/v" + std::to_string(v), len, {{0, fixed_value(k, v)}}});
            out.push_back({"last word/" + std::to_string(len) + "/v" + std::to_string(v), len,
                           {{len - 8, fixed_value(k, v)}}});
        }
    for (size_t len : {17u, 24u, 31u, 32u, 33u, 48u, 49u, 64u, 100u, 200u}) {
        out.push_back({"lanes/" + std::to_string(len), len, lane_words(k, len)});
        for (int v = 0; v < kFixedValues; ++v) {
            const uint64_t x = fixed_value(k, v);
            const std::string tag = std::to_string(len) + "/v" + std::to_string(v);
            out.push_back({"first word/" + tag, len, {{0, x}}});
            // The first (then the second) word of every 16-byte block, the last block included.
            for (size_t second : {0u, 8u}) {
                Family f{(second ? "every second word/" : "every first word/") + tag, len, {}};
                for (size_t at = 0; at + 16 < len; at += 16) f.fixed.push_back({at + second, x});
                f.fixed.push_back({len - 16 + second, x});
                out.push_back(std::move(f));
            }
        }
    }
    return out;
}

// Up to n distinct members of f: random bytes with the fixed words written over them.
std::vector<std::string> members(const Family& f, size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    for (size_t tries = 0; out.size() < n && tries < 4 * n; ++tries) {
        std::string s(f.len, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        for (auto [at, v] : f.fixed) std::memcpy(s.data() + at, &v, 8);
        if (seen.insert(s).second) out.push_back(std::move(s));
    }
    return out;
}

size_t distinct(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return static_cast<size_t>(std::unique(v.begin(), v.end()) - v.begin());
}

// The key sets in use: the public one of the shard choice, the process's probe keys and a
// collection's. The families are built against each set's own keys, as if a client knew them all.
std::vector<std::pair<const char*, HashKeys>> key_sets() {
    return {{"public", Store::kKeyHasher}, {"process", process_hash_keys()}, {"collection", random_hash_keys()}};
}

TEST(KeyedHash, NoFixedWordMakesTheRestOfTheInputIrrelevant) {
    for (const auto& [set_name, keys] : key_sets()) {
        for (const Family& f : families(keys)) {
            const std::vector<std::string> in = members(f, 500, f.len);
            ASSERT_GE(in.size(), 200u) << f.name;
            std::vector<uint64_t> h;
            for (const std::string& s : in) h.push_back(hash_bytes(keys, s));
            EXPECT_EQ(distinct(h), in.size()) << set_name << " keys, family " << f.name;
        }
    }
}

TEST(KeyedHash, CraftedKeysSpreadOverShardsAndProbePositions) {
    // 2048 members of each family under the public keys: every shard of 64 gets some (32 on average),
    // and the probe bits (tag and first group, the low 12 bits; half a key per value on average) put
    // no more than a few on one spot (12 or more on any spot of any family: about 1 run in 10^6).
    for (const Family& f : families(Store::kKeyHasher)) {
        const std::vector<std::string> in = members(f, 2048, f.len + 1);
        if (in.size() < 2048) continue;  // too few free bytes for a meaningful spread
        std::vector<int> shard(64), probe(4096);
        for (const std::string& s : in) {
            const uint64_t h = Store::key_hash(s);
            ++shard[(h >> 32) & 63];
            ++probe[h & 4095];
        }
        EXPECT_LE(*std::max_element(shard.begin(), shard.end()), 64) << f.name;
        EXPECT_GE(*std::min_element(shard.begin(), shard.end()), 8) << f.name;
        EXPECT_LT(*std::max_element(probe.begin(), probe.end()), 12) << f.name;
    }
}

TEST(KeyedHash, ShortKeysOfOneLengthHashApart) {
    for (const auto& [set_name, keys] : key_sets()) {
        std::vector<uint64_t> h;
        for (int a = 0; a < 256; ++a) h.push_back(hash_bytes(keys, std::string(1, static_cast<char>(a))));
        EXPECT_EQ(distinct(h), 256u) << set_name;
        h.clear();
        for (int a = 0; a < 65536; ++a) {
            const char two[2] = {static_cast<char>(a), static_cast<char>(a >> 8)};
            h.push_back(hash_bytes(keys, std::string_view(two, 2)));
        }
        EXPECT_EQ(distinct(h), 65536u) << set_name;
        for (size_t len = 3; len <= 8; ++len) {
            const std::vector<std::string> in = members(Family{"", len, {}}, 20'000, len);
            h.clear();
            for (const std::string& s : in) h.push_back(hash_bytes(keys, s));
            EXPECT_EQ(distinct(h), in.size()) << set_name << " len " << len;
        }
    }
}

TEST(KeyedHash, KeysThatFailTheWellFormedCheckLetAWordBlankABlock) {
    // With k0 == k1, a first word equal to k1 zeroes both products of the block: the second word is
    // lost. This is the set the check exists to refuse.
    const HashKeys bad{{0x1234, 0x1234, 0x77d69664a2c8902bull, 0x83bf7e4c1143521aull}};
    EXPECT_FALSE(well_formed_hash_keys(bad));
    std::vector<uint64_t> h;
    for (const std::string& s : members(Family{"", 16, {{0, bad.k[1]}}}, 100, 1)) h.push_back(hash_bytes(bad, s));
    EXPECT_EQ(distinct(h), 1u);
    EXPECT_TRUE(well_formed_hash_keys(Store::kKeyHasher));
    EXPECT_TRUE(well_formed_hash_keys(process_hash_keys()));
}

TEST(KeyHash, ShardBitsArePublicAndProbeBitsComeFromTheProcessKeys) {
    // Upper half: the public hash (the same shard in every process). Lower half (group and tag in the
    // shard's table): the upper half of the hash under this process's secret keys, which are not the
    // public ones; it matches neither half of the public hash.
    const HashKeys& secret = process_hash_keys();
    for (int i = 0; i < 4; ++i) EXPECT_NE(secret.k[i], Store::kKeyHasher.k[i]);
    size_t low_equal = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string key = "key:" + std::to_string(i);
        const uint64_t h = Store::key_hash(key);
        const uint64_t pub = hash_bytes(Store::kKeyHasher, key);
        EXPECT_EQ(h >> 32, pub >> 32) << key;
        EXPECT_EQ(static_cast<uint32_t>(h), hash_bytes(secret, key) >> 32) << key;
        low_equal += static_cast<uint32_t>(h) == static_cast<uint32_t>(pub) || static_cast<uint32_t>(h) == pub >> 32;
    }
    EXPECT_EQ(low_equal, 0u);
}

}  // namespace
}  // namespace tolvex
