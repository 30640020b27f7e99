// Fuzzes recovery from crafted WAL segments: the input becomes one or two segment files in an empty
// persistence directory, which Store::open then recovers. Input: a flag byte, then the bytes. Flag
// bit 0 seals every complete frame (its CRC field is set to the payload's CRC-32) so that mutations
// reach the record decoder; bit 1 splits the bytes into segments 3 and 7 at a point chosen by the
// next byte (else all go to segment 0).
//
// A reference written here from the record format alone replays the same bytes, and:
//   - the open fails exactly when the reference meets a record that passes its checksum but does not
//     decode, with the same invalid-data text, and leaves no "LOCK" behind;
//   - otherwise every segment is cut exactly at its first torn record, last_error names the last cut,
//     and the store holds exactly the reference's keys, kinds, values and expiry instants (less the
//     keys whose instant had passed, which the open purges), loaded_keys counting them;
//   - closed (a final snapshot) and opened again, the directory gives back the same contents.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/os.hpp"
#include "core/persist/format.hpp"
#include "core/persist/persistence.hpp"
#include "core/store.hpp"
#include "fuzz_common.hpp"

using namespace tolvex;
using namespace tolvex::fuzz;

namespace {

// ---- the reference replay

class Payload {
public:
    explicit Payload(std::string_view p) : p_(p) {}
    bool fixed64(uint64_t* v) {
        if (p_.size() - pos_ < 8) return false;
        *v = 0;
        for (int i = 0; i < 8; ++i) *v |= uint64_t{static_cast<uint8_t>(p_[pos_ + i])} << (8 * i);
        pos_ += 8;
        return true;
    }
    bool varint(uint64_t* v) {
        *v = 0;
        for (int i = 0; i < 10; ++i) {
            if (pos_ >= p_.size()) return false;
            const auto b = static_cast<uint8_t>(p_[pos_++]);
            if (i == 9) {
                if (b & 0x80) return false;
                *v |= uint64_t{b & 1u} << 63;
                return true;
            }
            *v |= uint64_t{b & 0x7fu} << (7 * i);
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    bool bytes(std::string* out) {
        uint64_t n;
        if (!varint(&n) || n > p_.size() - pos_) return false;
        out->assign(p_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    bool list(std::vector<std::string>* out) {
        uint64_t n;
        if (!varint(&n)) return false;
        for (uint64_t i = 0; i < n; ++i) {
            std::string s;
            if (!bytes(&s)) return false;
            out->push_back(std::move(s));
        }
        return true;
    }
    std::string rest() { return std::string(p_.substr(pos_)); }

private:
    std::string_view p_;
    size_t pos_ = 1;  // after the type byte
};

// Applies one checksum-valid payload; returns the open's error text when it does not decode.
std::optional<std::string> ref_apply(Model& m, std::string_view payload) {
    const std::string truncated = "WAL record malformed: truncated";
    if (payload.empty()) return truncated;
    const auto type = static_cast<uint8_t>(payload[0]);
    if (type < 1 || type > 12) return std::string("WAL record malformed: unknown operation");
    Payload p(payload);
    uint64_t exp = 0;
    std::string key, field;
    std::vector<std::string> items;
    if ((type == 1 || type == 3) && !p.fixed64(&exp)) return truncated;
    if (type != 12 && !p.bytes(&key)) return truncated;
    if (type == 4 && !p.bytes(&field)) return truncated;
    if ((type == 5 || type == 6 || type == 7 || type == 10 || type == 11) && !p.list(&items)) return truncated;

    auto it = m.find(key);
    Value* cur = it == m.end() ? nullptr : &it->second;
    auto drop_if_empty = [&](bool empty) {
        if (empty) m.erase(key);
    };
    switch (type) {
        case 1: {
            Value v;
            v.expires_at = exp;
            v.str = p.rest();
            m[key] = std::move(v);
            break;
        }
        case 2:
            m.erase(key);
            break;
        case 3:
            if (cur) cur->expires_at = exp;
            break;
        case 4:
            if (!cur) {
                cur = &m[key];
                cur->kind = 2;
            }
            if (cur->kind == 2) cur->hash[field] = p.rest();
            break;
        case 5:
            if (cur && cur->kind == 2) {
                for (const auto& f : items) cur->hash.erase(f);
                drop_if_empty(cur->hash.empty());
            }
            break;
        case 6:
        case 7:
            if (!cur && !items.empty()) {
                cur = &m[key];
                cur->kind = 1;
            }
            if (cur && cur->kind == 1)
                for (auto& v : items) {
                    if (type == 6) cur->list.insert(cur->list.begin(), v);
                    else cur->list.push_back(v);
                }
            break;
        case 8:
        case 9:
            if (cur && cur->kind == 1) {
                if (type == 8) cur->list.erase(cur->list.begin());
                else cur->list.pop_back();
                drop_if_empty(cur->list.empty());
            }
            break;
        case 10:
            if (!cur && !items.empty()) {
                cur = &m[key];
                cur->kind = 3;
            }
            if (cur && cur->kind == 3) cur->set.insert(items.begin(), items.end());
            break;
        case 11:
            if (cur && cur->kind == 3) {
                for (const auto& s : items) cur->set.erase(s);
                drop_if_empty(cur->set.empty());
            }
            break;
        case 12:
            m.clear();
            break;
    }
    return std::nullopt;
}

struct RefSegment {
    uint64_t n;
    std::string bytes;
    std::optional<uint64_t> torn_at;  // filled by the replay
};

// Replays the segments in order; the open's error text when a record does not decode.
std::optional<std::string> ref_replay(std::vector<RefSegment>& segs, Model& m) {
    for (RefSegment& s : segs) {
        const std::string_view d = s.bytes;
        uint64_t o = 0;
        while (o < d.size()) {
            if (d.size() - o < 8) {
                s.torn_at = o;
                break;
            }
            const auto* h = reinterpret_cast<const unsigned char*>(d.data() + o);
            const uint64_t len = persist::load_u32_le(h);
            const uint32_t crc = persist::load_u32_le(h + 4);
            if (o + 8 + len > d.size() || (len == 0 && crc != 0)) {
                s.torn_at = o;
                break;
            }
            const std::string_view payload = d.substr(o + 8, len);
            if (len != 0 && persist::crc32(payload) != crc) {
                s.torn_at = o;
                break;
            }
            if (auto err = ref_apply(m, payload)) return err;
            o += 8 + len;
        }
    }
    return std::nullopt;
}

// ---- the store under test

// Keys whose instant falls between the two clock readings around an open may or may not be purged.
void drop_undecided(Model& got, Model& want, uint64_t from, uint64_t to) {
    for (auto* m : {&got, &want})
        std::erase_if(*m, [&](const auto& kv) { return kv.second.expires_at >= from && kv.second.expires_at <= to; });
}

void purge(Model& m, uint64_t now) {
    std::erase_if(m, [&](const auto& kv) { return kv.second.expires_at != 0 && kv.second.expires_at <= now; });
}

// Sets the CRC field of every complete frame to its payload's CRC.
void seal(std::string& seg) {
    for (uint64_t o = 0; seg.size() - o >= 8;) {
        const uint64_t len = persist::load_u32_le(reinterpret_cast<const unsigned char*>(seg.data() + o));
        if (o + 8 + len > seg.size()) break;
        persist::store_u32_le(seg.data() + o + 4, persist::crc32(std::string_view(seg).substr(o + 8, len)));
        o += 8 + len;
    }
}

StoreConfig config_for(const fs::path& dir) {
    StoreConfig c;
    c.persist_dir = dir.string();
    c.shards = 4;
    c.sweep_interval_ms = 0;
    c.snapshot_interval = 0;
    c.fsync = FsyncPolicy::Never;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<RefSegment> segs;
    if (flags & 2) {
        const size_t cut = bytes.size() * static_cast<uint8_t>(bytes[0]) / 256;
        bytes.remove_prefix(1);
        segs.push_back({3, std::string(bytes.substr(0, std::min(cut, bytes.size()))), {}});
        segs.push_back({7, std::string(bytes.substr(std::min(cut, bytes.size()))), {}});
    } else {
        segs.push_back({0, std::string(bytes), {}});
    }
    if (flags & 1)
        for (RefSegment& s : segs) seal(s.bytes);

    const fs::path& dir = scratch_dir("wal");
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    for (const RefSegment& s : segs) write_file(dir / ("wal-" + std::to_string(s.n) + ".log"), s.bytes);

    Model want;
    const std::optional<std::string> ref_error = ref_replay(segs, want);
    const uint64_t before = os::realtime_ms();
    auto opened = Store::open(config_for(dir));
    const uint64_t after = os::realtime_ms();

    if (ref_error) {
        if (opened) fail("open succeeded where the reference meets a malformed record");
        if (opened.error().kind != IoErrorKind::InvalidData || opened.error().message != *ref_error) {
            std::fprintf(stderr, "got \"%s\", reference \"%s\"\n", opened.error().message.c_str(), ref_error->c_str());
            fail("open failed differently from the reference");
        }
        if (fs::exists(dir / "LOCK")) fail("a failed open left LOCK behind");
        return 0;
    }
    if (!opened) {
        std::fprintf(stderr, "got \"%s\"\n", opened.error().message.c_str());
        fail("open failed where the reference succeeds");
    }
    std::shared_ptr<Store> store = std::move(*opened);

    // Torn tails: each segment cut at its first torn record; the active (largest) one then receives
    // the purge's Del records, so its size is only bounded below.
    std::optional<std::string> last_torn;
    for (const RefSegment& s : segs) {
        const uint64_t expect = s.torn_at.value_or(s.bytes.size());
        const uint64_t got = fs::file_size(dir / ("wal-" + std::to_string(s.n) + ".log"));
        if (&s == &segs.back() ? got < expect : got != expect) fail("segment not cut at its first torn record");
        if (s.torn_at)
            last_torn = "truncated torn WAL tail in wal-" + std::to_string(s.n) + ".log at byte " +
                        std::to_string(*s.torn_at);
    }
    auto stats = store->persist_stats();
    if (!stats) fail("a persistent store without stats");
    if (stats->last_error != last_torn) fail("last_error does not name the last torn tail");

    purge(want, before);
    Model got = dump(*store);
    // The open counts the live keys right after its purge; only a key expiring meanwhile may differ.
    const uint64_t entries = got.size();
    drop_undecided(got, want, before + 1, after);
    if (got.size() == entries && stats->loaded_keys != entries) fail("loaded_keys does not count the live keys");
    if (got != want) fail("recovered store differs from the reference");

    // Closed with a final snapshot and opened again: the same contents.
    store->close();
    store.reset();
    auto again = Store::open(config_for(dir));
    if (!again) fail("the directory does not open again after close");
    Model back = dump(**again);
    drop_undecided(back, want, before + 1, os::realtime_ms());
    if (back != want) fail("contents changed across close and reopen");
    (*again)->close();
    return 0;
}
