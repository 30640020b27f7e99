// Test support for opening, saving and closing persistent stores: a configuration on a temporary
// directory, file helpers, and crafted WAL records and segments.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/persist/format.hpp"
#include "core/persist/persistence.hpp"
#include "core/persist/segments.hpp"
#include "core/persist/wal.hpp"
#include "core/store.hpp"
#include "file_fixture.hpp"
#include "wal_fixture.hpp"

namespace tolvex::testing {

namespace fs = std::filesystem;

inline uint64_t snapshot_bytes_on_disk(const std::string& dir) {
    std::error_code ec;
    auto n = fs::file_size(dir + "/snapshot.zvs", ec);
    return ec ? 0 : n;
}

// The numbers of the "wal-{n}.log" files present, ascending.
inline std::vector<uint64_t> segments_in(const std::string& dir) {
    auto listed = list_wal_segments(dir);
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : std::vector<uint64_t>{};
}

// A quiet configuration: no sweeper, no periodic threads, no syncing.
inline StoreConfig quiet_config(const std::string& dir, uint64_t shards = 4) {
    StoreConfig c;
    c.persist_dir = dir;
    c.shards = shards;
    c.sweep_interval_ms = 0;
    c.snapshot_interval = 0;
    c.fsync = FsyncPolicy::Never;
    return c;
}

inline std::shared_ptr<Store> open_ok(const StoreConfig& c) {
    auto s = Store::open(c);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    if (!s) throw std::runtime_error("open failed: " + s.error().message);
    return *s;
}

inline std::string value_of(Store& s, std::string_view key) {
    auto v = s.get(key);
    if (!v || !*v) return "<absent>";
    return **v;
}

// Every entry of the store, live or not, as key -> "{kind}:{elements}@{expires_at}": lists in order,
// hash pairs and set members sorted, so that two stores with the same contents dump the same.
inline std::map<std::string, std::string> dump(Store& s) {
    std::map<std::string, std::string> out;
    for (uint64_t i = 0; i < s.shard_count(); ++i) {
        SharedGuard g(s.shard(i).lock);
        s.shard(i).table.for_each([&](const Entry& e) {
            std::string v;
            if (e.is_string()) {
                v = "s:" + std::string(e.str_value());
            } else {
                const Collection& c = e.coll()->collection;
                std::vector<std::string> items;
                if (const ByteList* l = c.list()) {
                    v = "l:";
                    for (uint64_t k = 0; k < l->size(); ++k) items.push_back(l->at(k));
                } else if (const ByteHash* h = c.hash()) {
                    v = "h:";
                    h->for_each([&](const HashPair& p) { items.push_back(p.field + "=" + p.value); });
                    std::sort(items.begin(), items.end());
                } else if (const ByteSet* z = c.set()) {
                    v = "z:";
                    z->table().for_each([&](const std::string& m) { items.push_back(m); });
                    std::sort(items.begin(), items.end());
                }
                for (size_t k = 0; k < items.size(); ++k) v += (k ? "," : "") + items[k];
            }
            v += "@" + std::to_string(e.expires_at);
            out[std::string(e.key())] = v;
        });
    }
    return out;
}

// One framed record: length, CRC, payload.
inline std::string frame(std::string_view payload) {
    std::string out(8, '\0');
    persist::store_u32_le(out.data(), static_cast<uint32_t>(payload.size()));
    persist::store_u32_le(out.data() + 4, persist::crc32(payload));
    out.append(payload);
    return out;
}

inline std::string set_record(std::string_view key, std::string_view value, uint64_t expires_at = 0) {
    std::string p;
    encode_set_record(p, key, expires_at, value);
    return frame(p);
}

inline std::string del_record(std::string_view key) {
    std::string p;
    encode_key_record(p, WalRecordType::Del, key);
    return frame(p);
}

// Polls cond every 5 ms for up to `limit`; true once it holds.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tolvex::testing
