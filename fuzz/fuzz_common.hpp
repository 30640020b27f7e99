// What the fuzz targets share: the abort that reports a broken property, a scratch directory in
// memory-backed storage where there is one, file helpers, and a model of what a store holds that a
// reference decoder can fill and the store under test can be dumped into.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/store.hpp"

namespace tolvex::fuzz {

namespace fs = std::filesystem;

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

// A directory of this process's own, made on first use under /dev/shm (or /tmp) as
// "tolvex-{tag}-fuzz-XXXXXX" and removed at exit. `tag` must be the same on every call. The path is
// never destroyed: the exit handler is registered before the path is complete, so it would run after
// the path's destructor.
inline const fs::path& scratch_dir(const char* tag) {
    static const fs::path* const dir = [tag] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/tolvex-" + tag + "-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(*dir, ec);
        });
        return new fs::path(tmpl);
    }();
    return *dir;
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("could not write the scratch file");
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a store holds, independent of its tables: kind (0 string, 1 list, 2 hash, 3 set), expiry and
// value.
struct Value {
    uint64_t kind = 0;
    uint64_t expires_at = 0;
    std::string str;
    std::vector<std::string> list;
    std::map<std::string, std::string> hash;
    std::set<std::string> set;
    bool operator==(const Value&) const = default;
};
using Model = std::map<std::string, Value>;

// Every entry of the store, live or not; a key met twice breaks the table's own invariant.
inline Model dump(Store& store) {
    Model m;
    for (uint64_t s = 0; s < store.shard_count(); ++s) {
        SharedGuard g(store.shard(s).lock);
        store.shard(s).table.for_each([&](const Entry& e) {
            Value v;
            v.expires_at = e.expires_at;
            if (e.is_string()) {
                v.str.assign(e.str_value());
            } else {
                const Collection& c = e.coll()->collection;
                v.kind = static_cast<uint64_t>(c.tag()) + 1;
                if (const ByteList* l = c.list())
                    for (uint64_t i = 0; i < l->size(); ++i) v.list.push_back(l->at(i));
                if (const ByteHash* h = c.hash()) h->for_each([&](const HashPair& p) { v.hash[p.field] = p.value; });
                if (const ByteSet* st = c.set()) st->for_each([&](const std::string& x) { v.set.insert(x); });
            }
            if (!m.emplace(std::string(e.key()), std::move(v)).second) fail("one key held twice");
        });
    }
    return m;
}

}  // namespace tolvex::fuzz
