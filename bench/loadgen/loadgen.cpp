// A closed-loop load generator for network caches: several client threads, each driving its share of
// the connections through epoll, pipelined batches of a fixed depth per connection, a SET:GET mix over a
// prefilled key range, per-request latency percentiles, and every reply checked byte for byte.
//
// It speaks RESP2 ("resp") and the memcached text protocol ("memcache"), so one run can measure two
// servers with the same keys, values and mix. Each key always carries the same value (derived from
// its index), so a GET reply must be exactly that value: a miss, an error or a wrong byte counts as a
// failure, and any failure makes the exit status 1.
//
// Output: one JSON object on standard output. With --server-pid, the server process's CPU time
// (user + system, from /proc) over the measured window is included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum class Proto { Resp, Memcache };

struct Options {
    Proto proto = Proto::Resp;
    std::string host = "127.0.0.1";
    int port = 0;
    int threads = 4;
    int conns = 50;
    int depth = 1;
    double warmup_s = 1.0;
    double duration_s = 5.0;
    uint32_t keys = 100000;
    uint32_t value_size = 100;
    uint32_t gets_per_set = 10;  // 1:10 SET:GET
    bool prefill = true;
    // Pipelining: by default a connection sends `depth` requests in one write and sends the next batch
    // once every reply of the last one has arrived. Sliding keeps `depth` requests outstanding at all
    // times, sending a new request for each reply.
    bool sliding = false;
    int server_pid = 0;
};

// Exits with status 2, so a usage or connection error can be told apart from status 1, which means
// replies failed the check.
[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "loadgen: %s\n", msg.c_str());
    std::exit(2);
}

// Uses the monotonic clock, so latencies and the measured window are not moved by changes to the
// wall clock.
uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- keys and values

std::string key_of(uint32_t i) {
    // Zero-pads to eight digits, so index 42 becomes "key:00000042" and every key below 100000000
    // has the same length.
    char buf[32];
    std::snprintf(buf, sizeof buf, "key:%08u", i);
    return buf;
}

// Starts the value with a ten-character head and fills the rest with letters that depend on the
// index and position. For i=3 and size 12, the head is "v00000003-", then j=10 gives 'a'+13 = 'n'
// and j=11 gives 'o', so the value is "v00000003-no". The parse check `value_size >= 12` means the
// head, at most 12 characters, always fits.
std::string value_of(uint32_t i, uint32_t size) {
    std::string v(size, 'x');
    char head[16];
    int n = std::snprintf(head, sizeof head, "v%08u-", i);
    for (uint32_t j = 0; j < size; ++j)
        v[j] = j < static_cast<uint32_t>(n) ? head[j] : static_cast<char>('a' + (i + j) % 26);
    return v;
}

// Every request and its expected reply, built once per key so the hot loop only copies bytes.
struct Wire {
    std::vector<std::string> set_req, get_req, get_reply;
    std::string set_reply;
};

// Keeps three strings per key in memory for the whole run. The hot loop then appends a prebuilt
// request and compares a reply against a prebuilt string, with no formatting.
Wire build_wire(const Options& o) {
    Wire w;
    w.set_req.resize(o.keys);
    w.get_req.resize(o.keys);
    w.get_reply.resize(o.keys);
    for (uint32_t i = 0; i < o.keys; ++i) {
        std::string k = key_of(i), v = value_of(i, o.value_size);
        std::ostringstream set, get, reply;
        if (o.proto == Proto::Resp) {
            // RESP SET is an array of three bulk strings, each one prefixed with its byte length.
            set << "*3\r\n$3\r\nSET\r\n$" << k.size() << "\r\n" << k << "\r\n$" << v.size() << "\r\n" << v << "\r\n";
            get << "*2\r\n$3\r\nGET\r\n$" << k.size() << "\r\n" << k << "\r\n";
            reply << "$" << v.size() << "\r\n" << v << "\r\n";
        } else {
            set << "set " << k << " 0 0 " << v.size() << "\r\n" << v << "\r\n";
            get << "get " << k << "\r\n";
            // A memcached hit is the VALUE header line, the data, and then "END"; flags are always
            // 0 because the set requests store 0.
            reply << "VALUE " << k << " 0 " << v.size() << "\r\n" << v << "\r\nEND\r\n";
        }
        w.set_req[i] = set.str();
        w.get_req[i] = get.str();
        w.get_reply[i] = reply.str();
    }
    // Every SET expects the same reply, whatever the key.
    w.set_reply = o.proto == Proto::Resp ? "+OK\r\n" : "STORED\r\n";
    return w;
}

// The length of the first complete reply in buf, 0 when it is not complete yet. Replies are framed
// generically, so a wrong reply (an error, a miss) is still cut out whole and then fails the check.
size_t reply_length(Proto proto, std::string_view buf) {
    // A complete line is needed before anything can be framed. Until "\r\n" arrives, the reply
    // counts as incomplete.
    size_t eol = buf.find("\r\n");
    if (eol == std::string_view::npos) return 0;
    if (proto == Proto::Resp) {
        if (buf[0] == '$') {
            long n = std::strtol(std::string(buf.substr(1, eol - 1)).c_str(), nullptr, 10);
            // "$-1\r\n" (a RESP nil, i.e. a miss) is just its header line, 5 bytes, which then
            // fails the comparison with the expected value.
            if (n < 0) return eol + 2;
            // For "$5\r\nhello\r\n", eol is 2, so total = 2+2+5+2 = 11.
            size_t total = eol + 2 + static_cast<size_t>(n) + 2;
            return buf.size() >= total ? total : 0;
        }
        return eol + 2;  // simple string, error, integer
    }
    if (buf.substr(0, 6) == "VALUE ") {
        // The byte count is the last field of the VALUE header, after the key and the flags.
        size_t last_space = buf.substr(0, eol).rfind(' ');
        long n = std::strtol(std::string(buf.substr(last_space + 1, eol - last_space - 1)).c_str(), nullptr, 10);
        // For a 100-byte value under a header whose "\r\n" is at eol, total = eol+2+100+2+5.
        size_t total = eol + 2 + static_cast<size_t>(n) + 2 + 5;  // data, CRLF, "END\r\n"
        return buf.size() >= total ? total : 0;
    }
    return eol + 2;  // STORED, END (a miss), errors
}

// ---- one connection

int connect_to(const Options& o) {
    // Only IPv4 literals are accepted, and any resolve or connect failure ends the program.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) die("host must be an IPv4 address: " + o.host);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        die("cannot connect to " + o.host + ":" + std::to_string(o.port) + ": " + std::strerror(errno));
    // TCP_NODELAY keeps small requests and batches from waiting for earlier segments to be
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because send may write only part of the data. EINTR is retried, and MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE.
void send_all_blocking(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die(std::string("send failed: ") + std::strerror(errno));
        off += static_cast<size_t>(n);
    }
}

// Sets every key over one connection, 256 requests per write, and checks every reply.
void prefill(const Options& o, const Wire& w) {
    // Batches of 256: with keys=1000 the writes hold 256, 256, 256 and 232 requests. `in` carries
    // bytes beyond the current reply over to the next reply.
    int fd = connect_to(o);
    std::string in;
    char buf[65536];
    for (uint32_t first = 0; first < o.keys; first += 256) {
        uint32_t last = std::min(o.keys, first + 256);
        std::string out;
        for (uint32_t i = first; i < last; ++i) out += w.set_req[i];
        send_all_blocking(fd, out);
        for (uint32_t i = first; i < last; ++i) {
            size_t len;
            while ((len = reply_length(o.proto, in)) == 0) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // A zero-byte recv means the server closed the connection mid-batch, which ends
                // the run.
                if (n <= 0) die("prefill: connection closed");
                in.append(buf, static_cast<size_t>(n));
            }
            if (std::string_view(in).substr(0, len) != w.set_reply) die("prefill: unexpected reply " + in.substr(0, len));
            in.erase(0, len);
        }
    }
    ::close(fd);
}

// Replies arrive in send order on one connection, so the front of a connection's pending queue
// always belongs to the next reply.
struct Pending {
    uint32_t key;
    bool is_set;
    uint64_t sent_ns;
};

// `in_off` marks the bytes of `in` already consumed, so each reply does not shift the buffer.
// `out` holds bytes that send has not yet accepted.
struct Conn {
    int fd = -1;
    std::string in;
    size_t in_off = 0;
    std::string out;
    std::deque<Pending> pending;
};

// phase: 0 warm-up, 1 measured, 2 stop.
std::atomic<int> g_phase{0};

struct ThreadResult {
    uint64_t measured = 0;
    uint64_t measured_sets = 0;
    uint64_t failures = 0;
    std::string first_failure;
    // Latencies are stored as 32-bit nanoseconds, so larger waits are clamped to UINT32_MAX.
    std::vector<uint32_t> latency_ns;  // of measured requests, capped at ~4.29 s
};

class Worker {
public:
    // The seed is ORed with 1 because a xorshift state of zero would stay zero forever. Each epoll
    // entry carries its connection's index, which stays valid because conns_ is never resized
    // after construction.
    Worker(const Options& o, const Wire& w, int nconns, uint64_t seed) : o_(o), w_(w), rng_(seed | 1) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        conns_.resize(static_cast<size_t>(nconns));
        for (size_t i = 0; i < conns_.size(); ++i) {
            conns_[i].fd = connect_to(o);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(ep_, EPOLL_CTL_ADD, conns_[i].fd, &ev);
        }
        res_.latency_ns.reserve(1 << 20);
    }
    ~Worker() {
        for (Conn& c : conns_) ::close(c.fd);
        ::close(ep_);
    }

    void run() {
        // Every connection starts with `depth` requests outstanding. After that, only replies
        // trigger new requests (closed loop).
        for (Conn& c : conns_) issue(c, static_cast<size_t>(o_.depth));
        std::vector<epoll_event> events(conns_.size());
        while (g_phase.load(std::memory_order_relaxed) != 2) {
            // The 100 ms timeout lets the loop notice phase 2 even when no events arrive.
            int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 100);
            if (n < 0 && errno != EINTR) die(std::string("epoll_wait: ") + std::strerror(errno));
            for (int i = 0; i < n; ++i) {
                Conn& c = conns_[events[i].data.u64];
                // Pending output is pushed first when the socket becomes writable, then replies
                // are read.
                if (events[i].events & EPOLLOUT) flush(c);
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
            }
        }
    }

    ThreadResult& result() { return res_; }

private:
    // xorshift64 with shifts 13, 7 and 17.
    uint64_t next_random() {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        return rng_;
    }

    // Every request in a batch gets the same send time, so its latency includes the time spent
    // queued behind the others in `out`.
    void issue(Conn& c, size_t count) {
        const uint64_t t = now_ns();
        for (size_t i = 0; i < count; ++i) {
            uint64_t r = next_random();
            // The key comes from the high 32 bits and the SET/GET choice from the low 32. With
            // gets_per_set=10, a request is a SET when the low word mod 11 is 0, about one in
            // eleven.
            uint32_t key = static_cast<uint32_t>((r >> 32) % o_.keys);
            bool is_set = (r & 0xffffffffu) % (o_.gets_per_set + 1) == 0;
            c.out += is_set ? w_.set_req[key] : w_.get_req[key];
            c.pending.push_back(Pending{key, is_set, t});
        }
        flush(c);
    }

    // On EAGAIN the connection also waits for EPOLLOUT. Once `out` is empty it goes back to
    // EPOLLIN alone, so a writable socket does not wake the loop for nothing.
    void flush(Conn& c) {
        while (!c.out.empty()) {
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watch(c, EPOLLIN | EPOLLOUT);
                return;
            }
            if (n <= 0) die(std::string("send failed: ") + std::strerror(errno));
            c.out.erase(0, static_cast<size_t>(n));
        }
        watch(c, EPOLLIN);
    }

    void watch(Conn& c, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        // Recovers the connection's index from its address in conns_, matching the index set at
        // registration.
        ev.data.u64 = static_cast<uint64_t>(&c - conns_.data());
        epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    // Reads once per event; epoll here is level-triggered, so leftover data is reported again on
    // the next wait.
    void on_readable(Conn& c) {
        char buf[65536];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) die("the server closed a connection");
        // One receive time is shared by every reply cut out of this read.
        const uint64_t t = now_ns();
        c.in.append(buf, static_cast<size_t>(n));
        // Phase is sampled once per read. Replies outside the measured window are still checked,
        // and their failures count, but they are not timed.
        const bool measuring = g_phase.load(std::memory_order_relaxed) == 1;
        size_t done = 0;
        for (;;) {
            std::string_view rest = std::string_view(c.in).substr(c.in_off);
            // Bytes with no pending request to match stay in the buffer and are never framed.
            if (rest.empty() || c.pending.empty()) break;
            size_t len = reply_length(o_.proto, rest);
            if (len == 0) break;
            const Pending p = c.pending.front();
            c.pending.pop_front();
            std::string_view got = rest.substr(0, len);
            const std::string& want = p.is_set ? w_.set_reply : w_.get_reply[p.key];
            if (got != want) {
                // The post-increment test keeps the text of the first failure only.
                if (res_.failures++ == 0)
                    res_.first_failure = std::string(p.is_set ? "SET " : "GET ") + key_of(p.key) + " got " +
                                         std::string(got.substr(0, 80));
            }
            if (measuring) {
                ++res_.measured;
                res_.measured_sets += p.is_set;
                res_.latency_ns.push_back(static_cast<uint32_t>(std::min<uint64_t>(t - p.sent_ns, UINT32_MAX)));
            }
            c.in_off += len;
            ++done;
        }
        // When everything has been consumed, the buffer is reset for free. Otherwise the consumed
        // prefix is erased only after it passes 64 KiB, which spreads the cost of the copy.
        if (c.in_off == c.in.size()) {
            c.in.clear();
            c.in_off = 0;
        } else if (c.in_off > 65536) {
            c.in.erase(0, c.in_off);
            c.in_off = 0;
        }
        // In sliding mode each reply is replaced at once, keeping `depth` requests outstanding. In
        // batch mode a new batch goes out only when the whole previous one has been answered.
        if (done == 0) return;
        if (o_.sliding) issue(c, done);
        else if (c.pending.empty()) issue(c, static_cast<size_t>(o_.depth));
    }

    const Options& o_;
    const Wire& w_;
    uint64_t rng_;
    int ep_ = -1;
    std::vector<Conn> conns_;
    ThreadResult res_;
};

// User + system CPU seconds of a process, from /proc/PID/stat; -1 when unreadable.
double process_cpu_seconds(int pid) {
    // A missing process gives an empty string, no ')', and the result -1.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may itself contain ')' and spaces, so parsing starts after the last ')'.
    // The +2 skips ") ".
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the command name start at field 3 (state); utime is field 14, stime field 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // utime and stime are in clock ticks, so they are divided by ticks per second.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sums the user and system parts separately in seconds and microseconds, then combines them.
double self_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument as this option's value by advancing the shared loop index.
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--proto") {
            std::string p = val();
            if (p == "resp") o.proto = Proto::Resp;
            else if (p == "memcache") o.proto = Proto::Memcache;
            else die("--proto is resp or memcache");
        } else if (a == "--host") o.host = val();
        else if (a == "--port") o.port = std::stoi(val());
        else if (a == "--threads") o.threads = std::stoi(val());
        else if (a == "--conns") o.conns = std::stoi(val());
        else if (a == "--depth") o.depth = std::stoi(val());
        else if (a == "--warmup") o.warmup_s = std::stod(val());
        else if (a == "--duration") o.duration_s = std::stod(val());
        else if (a == "--keys") o.keys = static_cast<uint32_t>(std::stoul(val()));
        else if (a == "--value-size") o.value_size = static_cast<uint32_t>(std::stoul(val()));
        else if (a == "--gets-per-set") o.gets_per_set = static_cast<uint32_t>(std::stoul(val()));
        else if (a == "--no-prefill") o.prefill = false;
        else if (a == "--sliding") o.sliding = true;
        else if (a == "--server-pid") o.server_pid = std::stoi(val());
        else die("unknown option " + a);
    }
    if (o.port <= 0) die("--port is required");
    // value_size below 12 would not hold the head that value_of writes.
    if (o.conns < 1 || o.depth < 1 || o.threads < 1 || o.keys < 1 || o.value_size < 12) die("bad option value");
    // Each worker gets at least one connection.
    o.threads = std::min(o.threads, o.conns);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const Wire wire = build_wire(o);
    if (o.prefill) prefill(o, wire);

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < o.threads; ++t) {
        // Spreads the remainder over the first threads. conns=50 and threads=4 give 13, 13, 12,
        // 12.
        int share = o.conns / o.threads + (t < o.conns % o.threads ? 1 : 0);
        // Each thread gets a different nonzero multiple of the constant as its seed, so the
        // threads draw different key sequences.
        workers.push_back(std::make_unique<Worker>(o, wire, share, 0x9e3779b97f4a7c15ull * (t + 1)));
    }
    std::vector<std::thread> threads;
    // The lambda holds a reference to the unique_ptr inside `workers`, which is not modified while
    // the threads run.
    for (auto& w : workers) threads.emplace_back([&w] { w->run(); });

    std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup_s));
    // CPU readings bracket only the measured window, not the warm-up.
    const double server_cpu0 = o.server_pid ? process_cpu_seconds(o.server_pid) : 0;
    const double self_cpu0 = self_cpu_seconds();
    const uint64_t t0 = now_ns();
    g_phase.store(1);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.duration_s));
    g_phase.store(2);
    const uint64_t t1 = now_ns();
    const double server_cpu1 = o.server_pid ? process_cpu_seconds(o.server_pid) : 0;
    const double self_cpu1 = self_cpu_seconds();
    // Joining comes after the closing CPU and time readings, so the shutdown wait is not counted.
    for (auto& t : threads) t.join();

    uint64_t measured = 0, measured_sets = 0, failures = 0;
    std::string first_failure;
    std::vector<uint32_t> lat;
    for (auto& w : workers) {
        ThreadResult& r = w->result();
        measured += r.measured;
        measured_sets += r.measured_sets;
        failures += r.failures;
        // Takes the first failure text of the first worker that recorded one.
        if (first_failure.empty()) first_failure = r.first_failure;
        lat.insert(lat.end(), r.latency_ns.begin(), r.latency_ns.end());
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) -> double {
        if (lat.empty()) return 0;
        // Lower nearest-rank index. With 1000 samples, q=0.99 gives floor(0.99*999) = 989.
        size_t i = static_cast<size_t>(q * static_cast<double>(lat.size() - 1));
        return lat[i] / 1000.0;
    };
    const double secs = static_cast<double>(t1 - t0) / 1e9;
    const double rps = static_cast<double>(measured) / secs;
    // Divided by millions of requests in the output. For example, 2.0 CPU seconds over 4,000,000
    // requests reports 0.5.
    const double server_cpu = server_cpu1 - server_cpu0;
    std::printf(
        "{\"proto\": \"%s\", \"threads\": %d, \"conns\": %d, \"depth\": %d, \"sliding\": %s, \"seconds\": %.3f, \"requests\": %" PRIu64
        ", \"sets\": %" PRIu64 ", \"rps\": %.0f, \"p50_us\": %.1f, \"p90_us\": %.1f, \"p99_us\": %.1f, \"p999_us\": %.1f, \"max_us\": %.1f, "
        "\"failures\": %" PRIu64 ", \"server_cpu_s\": %.3f, \"server_cpu_s_per_M\": %.3f, \"client_cpu_s\": %.3f}\n",
        o.proto == Proto::Resp ? "resp" : "memcache", o.threads, o.conns, o.depth, o.sliding ? "true" : "false", secs, measured, measured_sets, rps, pct(0.50),
        pct(0.90), pct(0.99), pct(0.999), lat.empty() ? 0.0 : lat.back() / 1000.0, failures,
        o.server_pid ? server_cpu : -1.0,
        o.server_pid && measured ? server_cpu / (static_cast<double>(measured) / 1e6) : -1.0, self_cpu1 - self_cpu0);
    // Status 1 means at least one reply, in any phase, did not match its expected bytes.
    if (failures) {
        std::fprintf(stderr, "loadgen: %" PRIu64 " replies failed the check; first: %s\n", failures,
                     first_failure.c_str());
        return 1;
    }
    return 0;
}
