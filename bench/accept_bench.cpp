// The server runtime's accept path and its stop, over loopback.
//
// BM_ConnectPingClose: one client at a time connects, sends an inline PING, reads "+PONG" and
// closes: a storm of short connections from one client, each served by serve_connection on a
// thread of its own. Counters per connection: wall time, and the accept thread's CPU time (from
// /proc/self/task/TID/schedstat), which is where the per-accept work is paid (accept, the checks
// on the new descriptors, the registry duplicate, the thread start, the reaping).
//
// BM_StartStop: start on 127.0.0.1 with port 0, then stop, per iteration: the cost of binding, of
// waking the accept thread and of joining it.
//
//   accept_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/os.hpp"
#include "core/store.hpp"
#include "server/net.hpp"
#include "server/runtime.hpp"

namespace {

using namespace tolvex;
using namespace tolvex::server;

StoreHandle small_store() {
    StoreConfig cfg;
    cfg.shards = 1;
    cfg.sweep_interval_ms = 0;
    return Store::new_store(cfg);
}

// The CPU time of the thread named `name` (the first one found), in nanoseconds; 0 if none.
uint64_t named_thread_cpu_ns(const std::string& name) {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    uint64_t ns = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string got;
        std::getline(comm, got);
        if (got != name) continue;
        std::ifstream sched(task + "/schedstat");
        sched >> ns;
        break;
    }
    closedir(d);
    return ns;
}

void BM_ConnectPingClose(benchmark::State& state) {
    auto server = RunningServer::start("127.0.0.1", 0, std::nullopt, small_store());
    if (!server) {
        state.SkipWithError(server.error().message.c_str());
        return;
    }
    const SocketAddr to = (*server)->wake_address();
    char buf[16];
    const uint64_t cpu0 = named_thread_cpu_ns("tolvex-accept");
    for (auto _ : state) {
        os::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(c.get(), to.raw(), to.raw_len()) != 0 || ::send(c.get(), "PING\r\n", 6, MSG_NOSIGNAL) != 6) {
            state.SkipWithError("connect or send failed");
            break;
        }
        size_t got = 0;
        while (got < 7) {
            const ssize_t n = ::recv(c.get(), buf + got, sizeof buf - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != 7) {
            state.SkipWithError("no reply");
            break;
        }
    }
    const uint64_t cpu = named_thread_cpu_ns("tolvex-accept") - cpu0;
    (*server)->shutdown();
    const double n = static_cast<double>(state.iterations());
    state.counters["accept_cpu_ns"] = benchmark::Counter(static_cast<double>(cpu) / n);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ConnectPingClose)->UseRealTime();

void BM_StartStop(benchmark::State& state) {
    StoreHandle store = small_store();
    for (auto _ : state) {
        auto server = RunningServer::start("127.0.0.1", 0, std::nullopt, store);
        if (!server) {
            state.SkipWithError(server.error().message.c_str());
            break;
        }
        (*server)->shutdown();
    }
}
BENCHMARK(BM_StartStop)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
