// Request parsing and reply encoding throughput on one core, next to memcpy of the same bytes,
// which is the physical limit of anything that has to move them.
//
// The stream is pipelined SET key value / GET key requests, about 1 MiB, handed to the reader in
// receives of up to 8192 bytes from memory (as a socket would). Counters: bytes_per_second,
// items_per_second (requests or replies), and allocs_per_req, counted by a replaced global
// operator new; a SET of a value longer than the short-string buffer costs 2 (the argument list
// and the value), a GET 1 (the argument list); with the list reused (ParseReuse) 1 and 0.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "server/resp.hpp"

namespace {

// The benchmarks run on one thread.
uint64_t g_allocs = 0;

}  // namespace

// Out of line, so that the compiler does not see free() meet the result of operator new.
[[gnu::noinline]] void* operator new(size_t n) {
    ++g_allocs;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace tolvex;
using namespace tolvex::server;

constexpr size_t kStreamTarget = 1 << 20;

struct Workload {
    std::string stream;
    size_t requests = 0;
    std::vector<Reply> replies;  // what a server would answer, for the encoder
};

std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

Workload make_workload(size_t value_size) {
    Workload w;
    std::string value(value_size, 'v');
    for (size_t i = 0; w.stream.size() < kStreamTarget; ++i) {
        std::string key = "key:" + std::to_string(i % 100000);
        if (i % 2 == 0) {
            w.stream += "*3\r\n" + bulk("SET") + bulk(key) + bulk(value);
            w.replies.push_back(Reply::simple("OK"));
        } else {
            w.stream += "*2\r\n" + bulk("GET") + bulk(key);
            w.replies.push_back(Reply::bulk(value));
        }
        ++w.requests;
    }
    return w;
}

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view data) : data_(data) {}
    IoResult<size_t> receive_some(char* out, size_t len) override {
        size_t n = std::min(len, data_.size() - pos_);
        std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

// Copies what it is sent into a scratch area, as a send copies into the kernel, so that direct
// sends of large payloads are not counted as free.
class CopySink final : public ByteSink {
public:
    IoResult<size_t> send_some(const char* data, size_t len) override {
        size_t n = std::min(len, sizeof scratch_);
        std::memcpy(scratch_, data, n);
        benchmark::DoNotOptimize(scratch_);
        bytes += n;
        return n;
    }
    uint64_t bytes = 0;

private:
    char scratch_[1 << 16];
};

void report(benchmark::State& state, size_t bytes, size_t items, uint64_t allocs) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
    state.counters["allocs_per_req"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations() * items);
}

void BM_Memcpy(benchmark::State& state) {
    Workload w = make_workload(static_cast<size_t>(state.range(0)));
    std::string dst(w.stream.size(), '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), w.stream.data(), w.stream.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state, w.stream.size(), w.requests, 0);
}

template <bool kPeek, bool kReuse>
void parse(benchmark::State& state) {
    Workload w = make_workload(static_cast<size_t>(state.range(0)));
    uint64_t allocs = 0;
    for (auto _ : state) {
        MemorySource src(w.stream);
        ConnReader reader(src);
        ParsedRequest r;
        size_t n = 0;
        uint64_t a0 = g_allocs;
        for (;;) {
            if (!reader.has_unread()) {
                auto got = reader.receive_once();
                if (!got || *got == 0) break;
            }
            if constexpr (kReuse) {
                read_request(reader, r);
            } else {
                r = read_request(reader);
            }
            if (r.kind != ParsedRequest::Kind::Args) state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(r.args.data());
            if constexpr (kPeek) benchmark::DoNotOptimize(peek_request(reader.unread()));
            ++n;
        }
        allocs += g_allocs - a0;
        if (n != w.requests) state.SkipWithError("wrong request count");
    }
    report(state, w.stream.size(), w.requests, allocs);
}

// read_request alone, a new argument list per request.
void BM_Parse(benchmark::State& state) { parse<false, false>(state); }
// read_request into one ParsedRequest kept across requests.
void BM_ParseReuse(benchmark::State& state) { parse<false, true>(state); }
// That and the flush rule's peek_request after each request, as the connection loop does.
void BM_ParseReuseAndPeek(benchmark::State& state) { parse<true, true>(state); }

void BM_Encode(benchmark::State& state) {
    Workload w = make_workload(static_cast<size_t>(state.range(0)));
    auto sink_owner = std::make_unique<CopySink>();
    CopySink& sink = *sink_owner;
    uint64_t allocs = 0;
    uint64_t bytes_before = 0;
    for (auto _ : state) {
        ConnWriter writer(sink);
        uint64_t a0 = g_allocs;
        for (const Reply& r : w.replies) {
            if (!write_reply(writer, r)) state.SkipWithError("encode failed");
        }
        if (!writer.flush()) state.SkipWithError("flush failed");
        allocs += g_allocs - a0;
        if (bytes_before == 0) bytes_before = sink.bytes;
    }
    report(state, bytes_before, w.replies.size(), allocs);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(16)->Arg(100)->Arg(1000)->Arg(16384);
BENCHMARK(BM_Parse)->Arg(16)->Arg(100)->Arg(1000)->Arg(16384);
BENCHMARK(BM_ParseReuse)->Arg(16)->Arg(100)->Arg(1000)->Arg(16384);
BENCHMARK(BM_ParseReuseAndPeek)->Arg(100);
BENCHMARK(BM_Encode)->Arg(16)->Arg(100)->Arg(1000)->Arg(16384);

BENCHMARK_MAIN();
