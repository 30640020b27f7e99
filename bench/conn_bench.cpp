// The connection loop's own cost: GET/SET through serve_connection over a socket pair, beside the
// same requests run through (a) the parser and the encoder alone and (b) the same store calls made
// directly, all in one run.
//
// Workload: 100k keys holding 100-byte values; one SET for every ten GETs, on keys drawn at random
// (fixed seed). Connection: one client (this thread) and one connection thread; each iteration sends
// `depth` requests in one write and reads all their replies (depth 1: unpipelined).
//
// Counters: per request, the wall time of the connection benchmark and the connection thread's CPU
// time (its own work and its system calls, without the client's). After the run a summary gives,
// for depth 1 and 16, the loop's own cost = connection time - (a) - (b) and its share of the
// connection time.
//
//   conn_bench [benchmark flags]
//   conn_bench --syscalls N     N unpipelined requests and exit; the client uses read/write, so
//                               `strace -f -c -e trace=recvfrom,sendto` counts the server's calls.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/os.hpp"
#include "core/store.hpp"
#include "server/connection.hpp"
#include "server/resp.hpp"

namespace {

using namespace tolvex;
using namespace tolvex::server;

constexpr size_t kKeys = 100'000;
constexpr size_t kValueBytes = 100;
constexpr size_t kRequests = 16 * 4096;  // the cycled request sequence; a multiple of every depth

struct Request {
    bool set;
    size_t key;
};

struct Workload {
    std::vector<std::string> keys;
    std::string value = std::string(kValueBytes, 'v');
    std::vector<Request> requests;
    std::vector<std::string> encoded;  // one request's bytes each

    Workload() {
        keys.reserve(kKeys);
        for (size_t i = 0; i < kKeys; ++i) keys.push_back("key:" + std::to_string(i));
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < kRequests; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            requests.push_back({x % 11 == 0, (x >> 8) % kKeys});
        }
        for (const Request& r : requests) {
            const std::string& k = keys[r.key];
            std::string e = r.set ? "*3\r\n$3\r\nSET\r\n" : "*2\r\n$3\r\nGET\r\n";
            e += "$" + std::to_string(k.size()) + "\r\n" + k + "\r\n";
            if (r.set) e += "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
            encoded.push_back(std::move(e));
        }
    }
    // Every key exists, so a GET's reply is always the 100-byte bulk string.
    // "+OK" CR LF, or "$100" CR LF, the value, CR LF.
    size_t reply_bytes(const Request& r) const { return r.set ? 5 : 4 + 2 + kValueBytes + 2; }
};

const Workload& workload() {
    static const Workload w;
    return w;
}

StoreHandle loaded_store() {
    StoreConfig cfg;
    cfg.sweep_interval_ms = 0;
    auto store = Store::build(cfg, std::make_shared<SystemClock>());
    const Workload& w = workload();
    for (const std::string& k : w.keys) (void)store->set(k, w.value, std::nullopt, false, false);
    return store;
}

// ns per request of the last (longest) run of each benchmark, for the summary.
std::map<std::string, double> g_ns_per_req;

double elapsed_ns(std::chrono::steady_clock::time_point t0) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
}

uint64_t thread_cpu_ns(pthread_t t) {
    clockid_t id;
    if (pthread_getcpuclockid(t, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A connection thread on one end of a socket pair; the client end stays here.
struct Connection {
    StoreHandle store = loaded_store();
    os::Fd client;
    std::thread server;

    Connection() {
        auto ctx = std::make_shared<ConnContext>();
        ctx->started_ns = os::monotonic_ns();
        ctx->store = store;
        ctx->bgsave_running = std::make_shared<std::atomic<bool>>(false);
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        client = os::Fd(sv[0]);
        server = std::thread([job = ConnJob{std::move(ctx), os::Fd(sv[1])}]() mutable {
            os::set_thread_name("tolvex-conn");
            serve_connection(std::move(job));
        });
    }
    ~Connection() {
        client.reset();
        server.join();
    }

    // One batch: write the requests in one call, read exactly their replies.
    void batch(const std::string& bytes, size_t reply_bytes, char* buf, size_t cap) {
        for (size_t off = 0; off < bytes.size();) {
            ssize_t n = ::write(client.get(), bytes.data() + off, bytes.size() - off);
            if (n <= 0) std::abort();
            off += static_cast<size_t>(n);
        }
        for (size_t got = 0; got < reply_bytes;) {
            ssize_t n = ::read(client.get(), buf, cap);
            if (n <= 0) std::abort();
            got += static_cast<size_t>(n);
        }
    }
};

struct Batches {
    std::vector<std::string> bytes;
    std::vector<size_t> reply_bytes;

    explicit Batches(size_t depth) {
        const Workload& w = workload();
        for (size_t i = 0; i < kRequests; i += depth) {
            std::string b;
            size_t r = 0;
            for (size_t j = i; j < i + depth; ++j) {
                b += w.encoded[j];
                r += w.reply_bytes(w.requests[j]);
            }
            bytes.push_back(std::move(b));
            reply_bytes.push_back(r);
        }
    }
};

void BM_Connection(benchmark::State& state) {
    const size_t depth = static_cast<size_t>(state.range(0));
    Batches batches(depth);
    Connection conn;
    std::vector<char> buf(1 << 16);
    size_t i = 0;
    const uint64_t cpu0 = thread_cpu_ns(conn.server.native_handle());
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        conn.batch(batches.bytes[i], batches.reply_bytes[i], buf.data(), buf.size());
        if (++i == batches.bytes.size()) i = 0;
    }
    const double ns = elapsed_ns(t0);
    const uint64_t cpu = thread_cpu_ns(conn.server.native_handle()) - cpu0;
    const double reqs = static_cast<double>(state.iterations() * depth);
    state.SetItemsProcessed(static_cast<int64_t>(reqs));
    state.counters["ns_per_req"] = ns / reqs;
    state.counters["server_cpu_ns_per_req"] = static_cast<double>(cpu) / reqs;
    g_ns_per_req["conn/" + std::to_string(depth)] = ns / reqs;
    g_ns_per_req["conn_cpu/" + std::to_string(depth)] = static_cast<double>(cpu) / reqs;
}
BENCHMARK(BM_Connection)->Arg(1)->Arg(16)->UseRealTime();

// Hands out the request sequence over and over, in receives of up to 8192 bytes, as a socket would.
class CycleSource final : public ByteSource {
public:
    explicit CycleSource(const std::string& data) : data_(data) {}
    IoResult<size_t> receive_some(char* out, size_t len) override {
        size_t n = std::min(len, data_.size() - pos_);
        std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
        if (pos_ == data_.size()) pos_ = 0;
        return n;
    }

private:
    const std::string& data_;
    size_t pos_ = 0;
};

class NullSink final : public ByteSink {
public:
    IoResult<size_t> send_some(const char* data, size_t len) override {
        benchmark::DoNotOptimize(data);
        return len;
    }
};

// (a): read each request and encode the reply the server would send, nothing else.
void BM_ParseEncode(benchmark::State& state) {
    const Workload& w = workload();
    std::string stream;
    for (const std::string& e : w.encoded) stream += e;
    CycleSource source(stream);
    ConnReader reader(source);
    NullSink sink;
    ConnWriter writer(sink);
    ParsedRequest req;
    std::string scratch = w.value;
    size_t i = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!reader.has_unread()) (void)reader.receive_once();
        read_request(reader, req);
        if (w.requests[i].set) {
            (void)write_reply(writer, Reply::simple("OK"));
        } else {
            Reply r = Reply::bulk(std::move(scratch));
            (void)write_reply(writer, r);
            scratch = std::move(std::get<Reply::Bulk>(r.value).bytes);
        }
        if (++i == kRequests) i = 0;
    }
    const double ns = elapsed_ns(t0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    g_ns_per_req["parse_encode"] = ns / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseEncode);

// (b): the same store calls, made directly.
void BM_StoreDirect(benchmark::State& state) {
    const Workload& w = workload();
    StoreHandle store = loaded_store();
    std::string scratch;
    size_t i = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const Request& r = w.requests[i];
        if (r.set) {
            benchmark::DoNotOptimize(store->set(w.keys[r.key], w.value, std::nullopt, false, false));
        } else {
            benchmark::DoNotOptimize(store->get_into(w.keys[r.key], scratch));
        }
        if (++i == kRequests) i = 0;
    }
    const double ns = elapsed_ns(t0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    g_ns_per_req["store"] = ns / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StoreDirect);

void print_summary() {
    const double a = g_ns_per_req["parse_encode"], b = g_ns_per_req["store"];
    std::printf("\nper request: parser+encoder (a) %.1f ns, store calls (b) %.1f ns\n", a, b);
    for (int depth : {1, 16}) {
        const std::string d = std::to_string(depth);
        const double wall = g_ns_per_req["conn/" + d], cpu = g_ns_per_req["conn_cpu/" + d];
        std::printf(
            "depth %2d: connection %.1f ns wall, own = %.1f ns (%.0f%% of wall); connection thread CPU %.1f ns, "
            "own = %.1f ns (%.0f%% of its CPU)\n",
            depth, wall, wall - a - b, 100.0 * (wall - a - b) / wall, cpu, cpu - a - b, 100.0 * (cpu - a - b) / cpu);
    }
}

int run_syscall_probe(long n) {
    Connection conn;
    const Workload& w = workload();
    std::vector<char> buf(1 << 16);
    for (long i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i) % kRequests;
        conn.batch(w.encoded[k], w.reply_bytes(w.requests[k]), buf.data(), buf.size());
    }
    std::printf("%ld unpipelined requests\n", n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--syscalls") == 0) return run_syscall_probe(std::atol(argv[2]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
