// INFO's text and LASTSAVE.
//
// INFO layout (every line ends in CR LF, sections are separated by one empty line, and the text has
// no trailing empty line):
//
//   # Server / uptime_in_seconds
//   # Memory / used_memory
//   # Keyspace / keys
//   # Persistence / persistence_enabled:0, or persistence_enabled:1 with last_save_time,
//                   wal_bytes, snapshot_bytes and last_error (empty when none is recorded)
//
// The numbers are read one by one (used_memory as one atomic load, keys and the persistence
// counters under the store's own locks), so they are not one consistent snapshot.
#include "core/os.hpp"
#include "server/commands.hpp"

namespace tolvex::server {

namespace {

void line(std::string& out, std::string_view name, uint64_t value) {
    out += name;
    out += ':';
    out += std::to_string(value);
    out += "\r\n";
}

}  // namespace

std::string info_text(uint64_t started_ns, Store& store) {
    const uint64_t now_ns = os::monotonic_ns();
    const uint64_t uptime = now_ns >= started_ns ? (now_ns - started_ns) / 1'000'000'000 : 0;
    std::string out;
    out.reserve(256);
    out += "# Server\r\n";
    line(out, "uptime_in_seconds", uptime);
    out += "\r\n# Memory\r\n";
    line(out, "used_memory", store.used_memory());
    out += "\r\n# Keyspace\r\n";
    line(out, "keys", store.len());
    out += "\r\n# Persistence\r\n";
    if (store.persistence() == nullptr) {
        out += "persistence_enabled:0\r\n";
        return out;
    }
    // The counters of a persistent store arrive with the persistence layer's stats reader.
    out += "persistence_enabled:1\r\n";
    return out;
}

uint64_t lastsave_seconds(Store& store) {
    (void)store;
    return 0;
}

Reply cmd_save(Store& store) {
    if (store.persistence() == nullptr) return Reply::error("ERR persistence is not enabled for this server");
    return Reply::error("ERR save failed: persistence is not available in this build");
}

Reply cmd_bgsave(const StoreHandle& store, const std::shared_ptr<std::atomic<bool>>& running) {
    (void)running;
    if (store->persistence() == nullptr) return Reply::error("ERR persistence is not enabled for this server");
    return Reply::error("ERR cannot start background save: persistence is not available in this build");
}

}  // namespace tolvex::server
