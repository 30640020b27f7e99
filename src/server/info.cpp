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
#include "core/persist/persistence.hpp"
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
    const std::optional<PersistStats> stats = store.persist_stats();
    if (!stats) {
        out += "persistence_enabled:0\r\n";
        return out;
    }
    out += "persistence_enabled:1\r\n";
    line(out, "last_save_time", stats->last_save_ms / 1000);
    line(out, "wal_bytes", stats->wal_bytes);
    line(out, "snapshot_bytes", stats->snapshot_bytes);
    out += "last_error:";
    if (stats->last_error) out += *stats->last_error;
    out += "\r\n";
    return out;
}

uint64_t lastsave_seconds(Store& store) {
    const std::optional<PersistStats> stats = store.persist_stats();
    return stats ? stats->last_save_ms / 1000 : 0;
}

}  // namespace tolvex::server
