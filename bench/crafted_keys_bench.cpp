// Keys crafted against the public key-hash constants, beside random keys of the same length: the time
// to SET n new keys into an empty store (64 shards), in process (Store::set from this thread) and over
// the wire (one client on loopback sending pipelined SETs, 100 per write, to a running server).
//
// The key hash's four constants are public (the shard choice must be the same in every process), so
// a client can build keys around them. The families:
//   first-k1/L  L bytes whose first word is k1 (the constant a hash would xor the first word with
//               before a multiply); the other bytes are free.
//   lanes/L     L bytes whose words are blinded the way a lane-by-lane hash would xor them: every
//               block's first word k1, and for keys over 48 bytes the first words of the 2nd and 3rd
//               block of every 48 bytes k2 and k3; the last block's first word k1. The rest is free.
//   near-k1/8   8-byte keys k1 xor a counter: short keys next to a blinding constant.
//   counter/4   4-byte keys, the counter itself.
//   shard0/16   16-byte keys whose public hash puts them all into shard 0 (anyone can find such keys by
//               trial). Their ratio is the cost of one table of n keys against 64 tables of n / 64,
//               not of probing: inside the shard they must behave like ordinary keys.
// Free bytes come from a counter through a bijective scramble, so every key of a family is distinct.
// The random keys of each length come from a fixed-seed generator.
//
// Each (family, n) runs crafted and random interleaved, `--repeats` times (default 5) in process and
// three times as often over the wire (whose short runs swing with the scheduling of the two threads
// and the number of reads a batch takes), and keeps the best of each. In-process runs are timed by this thread's CPU time; wire runs by wall time and by the
// CPU time of the server's threads (the process's minus the client thread's). A run that passes
// `--max-seconds` (default 20) stops there and is reported as ">=" that time after the keys it
// managed. The goal is a crafted/random ratio of at most 1.5 for every family.
//
//   crafted_keys_bench [--n N]... [--family NAME]... [--repeats R] [--max-seconds S] [--no-wire]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/store.hpp"
#include "server/runtime.hpp"

namespace {

using namespace tolvex;

uint64_t mix64(uint64_t x) {  // a bijection: distinct counters give distinct free words
    x ^= x >> 31;
    x *= 0x7fb5d329728ea185ull;
    x ^= x >> 27;
    x *= 0x81dadef4bc2dd44dull;
    return x ^ (x >> 33);
}

void put64(std::string& s, size_t at, uint64_t v) { std::memcpy(s.data() + at, &v, 8); }

// Fills every byte of s from counter i; the caller then blinds some words and puts the counter where
// no blinded word is, which keeps the keys of a family distinct.
void fill_free(std::string& s, uint64_t i) {
    for (size_t at = 0; at < s.size(); at += 8) {
        uint64_t w = mix64(i * 0x100 + at / 8);
        std::memcpy(s.data() + at, &w, std::min<size_t>(8, s.size() - at));
    }
}

const uint64_t* k = Store::kKeyHasher.k;

// The 8-byte word positions that `lanes/L` blinds, with their constants.
std::vector<std::pair<size_t, uint64_t>> lane_words(size_t len) {
    std::vector<std::pair<size_t, uint64_t>> w;
    size_t at = 0, left = len;
    if (left > 48)
        do {
            w.push_back({at, k[1]});
            w.push_back({at + 16, k[2]});
            w.push_back({at + 32, k[3]});
            at += 48;
            left -= 48;
        } while (left > 48);
    while (left > 16) {
        w.push_back({at, k[1]});
        at += 16;
        left -= 16;
    }
    w.push_back({at + left - 16, k[1]});
    return w;
}

std::string first_k1(size_t len, uint64_t i) {
    std::string s(len, '\0');
    fill_free(s, i);
    put64(s, 0, k[1]);
    // Fewer than 8 free bytes take the counter as it is (n < 2^32), which keeps them distinct.
    const uint64_t c = len >= 16 ? mix64(i) : i;
    std::memcpy(s.data() + 8, &c, std::min<size_t>(8, len - 8));
    return s;
}

std::string lanes(size_t len, uint64_t i) {
    std::string s(len, '\0');
    fill_free(s, i);
    const auto words = lane_words(len);
    for (auto [at, v] : words) put64(s, at, v);
    // The counter goes into the first 8 bytes that no blinded word covers.
    for (size_t at = 0; at + 8 <= len; ++at) {
        bool clear = true;
        for (auto [w, v] : words) clear = clear && (at + 8 <= w || at >= w + 8);
        if (clear) {
            put64(s, at, mix64(i));
            break;
        }
    }
    return s;
}

std::string near_k1(size_t, uint64_t i) {
    std::string s(8, '\0');
    put64(s, 0, k[1] ^ i);
    return s;
}

std::string counter4(size_t, uint64_t i) {
    const uint32_t v = static_cast<uint32_t>(i);
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

struct Family {
    std::string name;
    size_t len;
    std::string (*make)(size_t len, uint64_t i);  // the i-th key; nullptr for shard0
};

// The family's first n keys.
std::vector<std::string> crafted_keys(const Family& f, size_t n) {
    std::vector<std::string> v;
    v.reserve(n);
    if (f.make != nullptr) {
        for (size_t i = 0; i < n; ++i) v.push_back(f.make(f.len, i));
        return v;
    }
    // shard0: a counter sequence, keeping the keys whose public hash picks shard 0 of 64.
    std::string s(f.len, '\0');
    for (uint64_t c = 0; v.size() < n; ++c) {
        put64(s, 0, 0x30646472616873ull);  // "shard0"
        put64(s, 8, c);
        if (((hash_bytes(Store::kKeyHasher, s) >> 32) & 63) == 0) v.push_back(s);
    }
    return v;
}

// n distinct keys (short ones repeat by chance otherwise).
std::vector<std::string> random_keys(size_t len, size_t n, uint64_t seed) {
    std::vector<std::string> v;
    std::unordered_set<std::string> seen;
    v.reserve(n);
    uint64_t x = seed;
    while (v.size() < n) {
        std::string s(len, '\0');
        for (size_t at = 0; at < len; at += 8) {
            x += 0x9e3779b97f4a7c15ull;
            uint64_t w = mix64(x);
            std::memcpy(s.data() + at, &w, std::min<size_t>(8, len - at));
        }
        if (seen.insert(s).second) v.push_back(std::move(s));
    }
    return v;
}

double now_s(clockid_t c) {
    timespec ts{};
    clock_gettime(c, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Run {
    double seconds = 0;      // the figure compared: thread CPU (in process) or wall (wire)
    double cpu_seconds = 0;  // wire runs: the CPU time of every thread but this client's (the server's)
    size_t done = 0;         // keys stored before the run ended
    bool capped = false;
};

StoreHandle empty_store() {
    StoreConfig cfg;
    cfg.shards = 64;
    cfg.sweep_interval_ms = 0;
    return Store::new_store(cfg);
}

const std::string kValue(16, 'v');

Run in_process(const std::vector<std::string>& keys, double cap) {
    StoreHandle s = empty_store();
    Run r;
    const double t0 = now_s(CLOCK_THREAD_CPUTIME_ID);
    for (size_t i = 0; i < keys.size(); ++i) {
        (void)s->set(keys[i], kValue, std::nullopt, false, false);
        if ((i & 1023) == 1023 && now_s(CLOCK_THREAD_CPUTIME_ID) - t0 > cap) {
            r.capped = true;
            r.done = i + 1;
            break;
        }
    }
    r.seconds = now_s(CLOCK_THREAD_CPUTIME_ID) - t0;
    if (!r.capped) r.done = keys.size();
    if (s->len() != r.done) {
        std::fprintf(stderr, "store holds %llu keys, expected %zu\n", static_cast<unsigned long long>(s->len()),
                     r.done);
        std::exit(1);
    }
    return r;
}

void write_all(int fd, const std::string& b) {
    for (size_t off = 0; off < b.size();) {
        ssize_t n = ::write(fd, b.data() + off, b.size() - off);
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
    }
}

Run over_wire(const std::vector<std::string>& keys, double cap) {
    constexpr size_t kDepth = 100;
    StoreHandle s = empty_store();
    auto srv = server::RunningServer::start("127.0.0.1", 0, std::nullopt, s);
    if (!srv) {
        std::fprintf(stderr, "server start failed\n");
        std::exit(1);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((*srv)->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Encoded before the clock starts.
    std::vector<std::string> batches;
    for (size_t i = 0; i < keys.size(); i += kDepth) {
        std::string b;
        for (size_t j = i; j < std::min(keys.size(), i + kDepth); ++j) {
            b += "*3\r\n$3\r\nSET\r\n$" + std::to_string(keys[j].size()) + "\r\n" + keys[j] + "\r\n$" +
                 std::to_string(kValue.size()) + "\r\n" + kValue + "\r\n";
        }
        batches.push_back(std::move(b));
    }
    Run r;
    std::vector<char> buf(64 * 1024);
    const double w0 = now_s(CLOCK_MONOTONIC);
    const double c0 = now_s(CLOCK_PROCESS_CPUTIME_ID) - now_s(CLOCK_THREAD_CPUTIME_ID);
    for (size_t bi = 0; bi < batches.size(); ++bi) {
        write_all(fd, batches[bi]);
        const size_t count = std::min(kDepth, keys.size() - bi * kDepth);
        for (size_t got = 0; got < count * 5;) {  // "+OK" CR LF each
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) std::abort();
            got += static_cast<size_t>(n);
        }
        r.done += count;
        if (now_s(CLOCK_MONOTONIC) - w0 > cap) {
            r.capped = r.done < keys.size();
            break;
        }
    }
    r.seconds = now_s(CLOCK_MONOTONIC) - w0;
    r.cpu_seconds = now_s(CLOCK_PROCESS_CPUTIME_ID) - now_s(CLOCK_THREAD_CPUTIME_ID) - c0;
    ::close(fd);
    (*srv)->shutdown();
    if (s->len() != r.done) {
        std::fprintf(stderr, "server stored %llu keys, expected %zu\n", static_cast<unsigned long long>(s->len()),
                     r.done);
        std::exit(1);
    }
    return r;
}

std::string fmt(const Run& r) {
    char b[96];
    if (r.capped)
        std::snprintf(b, sizeof b, ">=%.3f s (%zu keys)", r.seconds, r.done);
    else
        std::snprintf(b, sizeof b, "%.4f s", r.seconds);
    return b;
}

// Best of the repeats; a capped run is not repeated.
template <class F>
std::pair<Run, Run> best_pair(F run, const std::vector<std::string>& crafted, const std::vector<std::string>& random,
                              int repeats, double cap) {
    Run bc, br;
    bc.seconds = br.seconds = 1e300;
    for (int i = 0; i < repeats; ++i) {
        Run c = bc.capped ? bc : run(crafted, cap);
        Run x = run(random, cap);
        if (c.capped || c.seconds < bc.seconds) bc.seconds = c.seconds, bc.done = c.done, bc.capped = c.capped;
        if (x.seconds < br.seconds) br.seconds = x.seconds, br.done = x.done;
        bc.cpu_seconds = i == 0 ? c.cpu_seconds : std::min(bc.cpu_seconds, c.cpu_seconds);
        br.cpu_seconds = i == 0 ? x.cpu_seconds : std::min(br.cpu_seconds, x.cpu_seconds);
    }
    return {bc, br};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> ns;
    std::vector<std::string> only;
    int repeats = 5;
    double cap = 20;
    bool wire = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--n" && i + 1 < argc) ns.push_back(std::strtoull(argv[++i], nullptr, 10));
        else if (a == "--family" && i + 1 < argc) only.emplace_back(argv[++i]);
        else if (a == "--repeats" && i + 1 < argc) repeats = std::atoi(argv[++i]);
        else if (a == "--max-seconds" && i + 1 < argc) cap = std::atof(argv[++i]);
        else if (a == "--no-wire") wire = false;
        else {
            std::fprintf(stderr,
                         "usage: %s [--n N]... [--family NAME]... [--repeats R] [--max-seconds S] [--no-wire]\n",
                         argv[0]);
            return 2;
        }
    }
    if (ns.empty()) ns = {20'000, 200'000};
    const std::vector<Family> families = {
        {"first-k1/12", 12, first_k1}, {"first-k1/16", 16, first_k1}, {"first-k1/24", 24, first_k1},
        {"lanes/32", 32, lanes},       {"lanes/64", 64, lanes},       {"lanes/200", 200, lanes},
        {"near-k1/8", 8, near_k1},     {"counter/4", 4, counter4},    {"shard0/16", 16, nullptr},
    };
    std::printf("%-12s %7s | %-26s %-12s %6s | %-26s %-12s %6s %13s\n", "family", "n", "in process: crafted",
                "random", "ratio", "wire: crafted (wall)", "random", "ratio", "srv cpu ratio");
    for (const Family& f : families) {
        if (!only.empty() && std::find(only.begin(), only.end(), f.name) == only.end()) continue;
        for (size_t n : ns) {
            const std::vector<std::string> crafted = crafted_keys(f, n);
            const std::vector<std::string> random = random_keys(f.len, n, 0x5eed + f.len);
            auto [pc, pr] = best_pair(in_process, crafted, random, repeats, cap);
            std::printf("%-12s %7zu | %-26s %-12s %5.2f%s |", f.name.c_str(), n, fmt(pc).c_str(), fmt(pr).c_str(),
                        pc.seconds / pr.seconds, pc.capped ? "+" : " ");
            std::fflush(stdout);
            if (wire) {
                auto [wc, wr] = best_pair(over_wire, crafted, random, 3 * repeats, cap);
                std::printf(" %-26s %-12s %5.2f%s %12.2f%s", fmt(wc).c_str(), fmt(wr).c_str(), wc.seconds / wr.seconds,
                            wc.capped ? "+" : " ", wc.cpu_seconds / wr.cpu_seconds, wc.capped ? "+" : " ");
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    std::printf("(+: the crafted run hit --max-seconds, so its ratio is a lower bound)\n");
}
