// Test support: a store with a Persistence attached to a WAL segment in a temporary directory, and a
// reader that decodes every record written so far.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/clock.hpp"
#include "core/persist/format.hpp"
#include "core/persist/persistence.hpp"
#include "core/persist/wal.hpp"
#include "core/store.hpp"

namespace tolvex::testing {

// A clock the test sets by hand.
class ManualClock final : public Clock {
public:
    // Starts at 1,000,000 ms by default, so a TTL added to the default time gives a nonzero
    // expiry; the count is atomic, so the test can set it while another thread reads it through
    // now_ms.
    explicit ManualClock(uint64_t ms = 1'000'000) : ms_(ms) {}
    uint64_t now_ms() const override { return ms_.load(); }
    void set(uint64_t ms) { ms_.store(ms); }
    void advance(uint64_t ms) { ms_.fetch_add(ms); }

private:
    std::atomic<uint64_t> ms_;
};

// One decoded record with owned copies of its fields.
struct LoggedRecord {
    // The string fields are owned copies, so a record stays valid after the buffer it was decoded
    // from is gone.
    WalRecordType type;
    uint64_t expires_at = 0;
    std::string key, field, value;
    std::vector<std::string> items;
};

class TempDir {
public:
    // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets the string's own mutable
    // buffer; on failure the constructor throws and no directory exists to remove.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-test-XXXXXX").string();
        char* p = mkdtemp(tmpl.data());
        if (p == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = p;
    }
    // Errors are put into ec rather than thrown, so a failed cleanup cannot throw out of the
    // destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A store of `shards` shards on a manual clock, logging to dir/wal-0.log.
struct LoggedStore {
    // Members are destroyed in reverse order, so the store, and the WAL descriptor it owns, go
    // before the directory is removed.
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Store> store;
    std::string wal_path;

    // The store is built first and the Persistence is attached afterwards through install; a sweep
    // interval of 0 keeps expiry under the test's control.
    explicit LoggedStore(uint64_t shards = 1, uint64_t max_memory = 0,
                         EvictionPolicy policy = EvictionPolicy::NoEviction,
                         FsyncPolicy fsync = FsyncPolicy::Never) {
        StoreConfig cfg;
        cfg.shards = shards;
        cfg.sweep_interval_ms = 0;
        store = Store::build(cfg, clock);
        wal_path = dir.path() + "/wal-0.log";
        auto p = std::make_unique<Persistence>();
        p->dir = dir.path();
        auto dir_fd = os::open_dir(dir.path());
        if (!dir_fd) throw std::runtime_error("cannot open test directory");
        p->dir_fd = std::move(*dir_fd);
        p->fsync = fsync;
        // O_APPEND puts every write at the current end of the file, so the file grows only by
        // whole frames written in sequence.
        p->wal.file = ::open(wal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (p->wal.file < 0) throw std::runtime_error("cannot open test WAL");
        store->install(clock, max_memory, policy, std::move(p));
    }

    Persistence& persistence() { return *store->persistence(); }

    std::string raw() const {
        std::ifstream in(wal_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Decodes every record; fails the test on a bad frame.
    std::vector<LoggedRecord> records() const {
        // Each frame is an 8-byte header, a little-endian payload length and then the CRC-32 of
        // the payload, followed by the payload: a 12-byte payload is a 20-byte frame.
        std::string data = raw();
        std::vector<LoggedRecord> out;
        size_t off = 0;
        while (off < data.size()) {
            EXPECT_GE(data.size() - off, 8u) << "partial frame header at " << off;
            if (data.size() - off < 8) break;
            const auto* p = reinterpret_cast<const unsigned char*>(data.data() + off);
            const uint32_t len = persist::load_u32_le(p);
            const uint32_t crc = persist::load_u32_le(p + 4);
            EXPECT_LE(off + 8 + len, data.size()) << "partial payload at " << off;
            if (off + 8 + len > data.size()) break;
            std::string_view payload(data.data() + off + 8, len);
            // A CRC mismatch fails the test but decoding goes on; only a truncated frame or an
            // undecodable payload stops the loop, and the records before it are still returned.
            EXPECT_EQ(crc, persist::crc32(payload)) << "bad CRC at " << off;
            auto rec = decode_wal_record(payload);
            EXPECT_TRUE(rec.has_value()) << "undecodable record at " << off;
            if (!rec) break;
            LoggedRecord r{rec->type, rec->expires_at, std::string(rec->key), std::string(rec->field),
                           std::string(rec->value), rec->items};
            out.push_back(std::move(r));
            off += 8 + len;
        }
        return out;
    }
};

}  // namespace tolvex::testing
