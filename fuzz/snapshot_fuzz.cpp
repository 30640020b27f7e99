// Fuzzes the snapshot reader on crafted files. Input: one flag byte, then the file. Flag bit 0 seals
// the file (its last four bytes are replaced by the CRC-32 of the rest) so that mutations reach the
// parse pass; bits 1-2 pick the shard count of the store it is loaded into; bits 3-4 pick how many
// loader workers the opening path's read uses (0: it applies each record on the reading thread).
//
// Every input is read twice, by the two-pass reading procedure and by the one-pass read that
// Store::open uses (records handed to a Loader as they are parsed, the checksum judged at the end),
// and also decoded by a reference reader written here from the format alone, and:
//   - each load fails exactly when the reference fails, with the same error kind and text;
//   - a failure of the two-pass read's checksum pass restores nothing;
//   - after a successful load the store holds exactly the reference's keys, kinds, expiry instants
//     and values (later records of a key win, later hash fields win, repeated set members count once),
//     its used_memory equals the cost of its entries plus its tables, and 0 again after a flush;
//   - the store written out again by the snapshot writer reads back to the same contents.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/os.hpp"
#include "core/persist/format.hpp"
#include "core/persist/loader.hpp"
#include "core/persist/snapshot.hpp"
#include "core/store.hpp"
#include "fuzz_common.hpp"

using namespace tolvex;
using namespace tolvex::fuzz;

namespace {

struct RefError {
    IoErrorKind kind;
    std::string message;
};

// ---- the reference reader

class RefCursor {
public:
    RefCursor(std::string_view data) : data_(data) {}
    bool u8(uint8_t* out) {
        if (pos_ >= data_.size()) return false;
        *out = static_cast<uint8_t>(data_[pos_++]);
        return true;
    }
    bool fixed(size_t n, uint64_t* out) {
        if (data_.size() - pos_ < n) return false;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(data_[pos_ + i])} << (8 * i);
        pos_ += n;
        *out = v;
        return true;
    }
    bool raw(size_t n, std::string_view* out) {
        if (data_.size() - pos_ < n) return false;
        *out = data_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    size_t left() const { return data_.size() - pos_; }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

const RefError kShort{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"};
RefError reason(const char* r) { return {IoErrorKind::InvalidData, std::string("snapshot: ") + r}; }

// Returns nullopt on success (model filled), else the error.
std::optional<RefError> ref_varint(RefCursor& c, uint64_t* out) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        uint8_t b;
        if (!c.u8(&b)) return kShort;
        if (i == 9) {
            v |= uint64_t{b & 1u} << 63;
            if (b & 0x80) {
                uint8_t extra;
                if (!c.u8(&extra)) return kShort;
                return reason("varint overflow");
            }
            break;
        }
        v |= uint64_t{b & 0x7fu} << (7 * i);
        if ((b & 0x80) == 0) break;
    }
    *out = v;
    return std::nullopt;
}

std::optional<RefError> ref_bytes(RefCursor& c, std::string* out) {
    uint64_t n;
    if (auto e = ref_varint(c, &n)) return e;
    std::string_view s;
    if (n > c.left() || !c.raw(static_cast<size_t>(n), &s)) return kShort;
    out->assign(s);
    return std::nullopt;
}

std::optional<RefError> ref_read(std::string_view file, Model* model, uint64_t* wal_seq) {
    if (file.size() < 33) return reason("file truncated");
    std::string_view body = file.substr(0, file.size() - 4);
    uint64_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= uint64_t{static_cast<uint8_t>(file[body.size() + i])} << (8 * i);
    if (stored != persist::crc32(body)) return reason("checksum mismatch");

    RefCursor c(body);
    std::string_view magic;
    uint64_t version;
    if (!c.raw(8, &magic)) return kShort;
    if (magic != "ZVSNAP01") return reason("bad magic");
    if (!c.fixed(4, &version)) return kShort;
    if (version != 1) return reason("unsupported version");
    if (!c.fixed(8, wal_seq)) return kShort;
    uint64_t records = 0;
    for (;;) {
        uint8_t type;
        if (!c.u8(&type)) return kShort;
        if (type == 0xff) {
            uint64_t count;
            if (!c.fixed(8, &count)) return kShort;
            if (count != records) return reason("record count mismatch");
            return std::nullopt;
        }
        std::string key;
        Value v;
        if (auto e = ref_bytes(c, &key)) return e;
        if (!c.fixed(8, &v.expires_at)) return kShort;
        if (type < 1 || type > 4) return reason("unknown record type");
        v.kind = type - 1u;
        if (type == 1) {
            if (auto e = ref_bytes(c, &v.str)) return e;
        } else {
            uint64_t n;
            if (auto e = ref_varint(c, &n)) return e;
            for (uint64_t i = 0; i < n; ++i) {
                std::string a, b;
                if (auto e = ref_bytes(c, &a)) return e;
                if (type == 3) {
                    if (auto e = ref_bytes(c, &b)) return e;
                    v.hash[a] = b;
                } else if (type == 2) {
                    v.list.push_back(a);
                } else {
                    v.set.insert(a);
                }
            }
        }
        (*model)[key] = std::move(v);
        ++records;
    }
}

// ---- the store under test

uint64_t accounted(Store& store) {
    uint64_t sum = 0;
    for (uint64_t s = 0; s < store.shard_count(); ++s) {
        sum += store.table_bytes(s);
        store.shard(s).table.for_each([&](const Entry& e) { sum += e.cost(); });
    }
    return sum;
}

std::shared_ptr<Store> load_store(uint64_t shards) {
    StoreConfig config;
    config.shards = shards;
    config.sweep_interval_ms = 0;
    return Store::build(config, std::make_shared<ZeroClock>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((flags & 1) && file.size() >= 4) {
        const uint32_t crc = persist::crc32(std::string_view(file).substr(0, file.size() - 4));
        persist::store_u32_le(file.data() + file.size() - 4, crc);
    }
    static constexpr uint64_t kShards[] = {1, 2, 4, 64};
    const uint64_t shards = kShards[(flags >> 1) & 3];

    Model want;
    uint64_t want_seq = 0;
    const std::optional<RefError> ref = ref_read(file, &want, &want_seq);

    const fs::path path = scratch_dir("snapshot") / "snapshot.zvs";
    write_file(path, file);
    auto store = load_store(shards);
    uint64_t sunk = 0;
    auto got = read_snapshot_file(path.string(), [&](SnapshotRecord&& rec) {
        ++sunk;
        restore_value(*store, std::move(rec));
    });

    // The opening path's read. A store it fails on is discarded by the open, so only its error counts.
    set_load_workers_for_testing(static_cast<int>((flags >> 3) & 3));
    auto opened = load_store(shards);
    IoResult<SnapshotInfo> one = SnapshotInfo{};
    {
        Loader loader(*opened);
        one = load_snapshot(loader, path.parent_path().string());
        if (one) loader.barrier();
    }
    if (ref) {
        if (one) fail("one-pass load succeeded where the reference fails");
        if (one.error().kind != ref->kind || one.error().message != ref->message) {
            std::fprintf(stderr, "got \"%s\", reference \"%s\"\n", one.error().message.c_str(), ref->message.c_str());
            fail("one-pass load failed differently from the reference");
        }
    } else {
        if (!one) {
            std::fprintf(stderr, "got \"%s\"\n", one.error().message.c_str());
            fail("one-pass load failed where the reference succeeds");
        }
        if (one->wal_seq != want_seq || one->size != file.size()) fail("one-pass load: wrong wal_seq or size");
        if (dump(*opened) != want) fail("one-pass load: store differs from the reference");
        if (opened->used_memory() != accounted(*opened)) fail("one-pass load: used_memory differs from entries plus tables");
    }

    if (ref) {
        if (got) fail("load succeeded where the reference fails");
        if (got.error().kind != ref->kind || got.error().message != ref->message) {
            std::fprintf(stderr, "got \"%s\", reference \"%s\"\n", got.error().message.c_str(), ref->message.c_str());
            fail("load failed differently from the reference");
        }
        if ((ref->message == "snapshot: checksum mismatch" || ref->message == "snapshot: file truncated") && sunk != 0)
            fail("a file failing its checksum restored records");
        return 0;
    }
    if (!got) {
        std::fprintf(stderr, "got \"%s\"\n", got.error().message.c_str());
        fail("load failed where the reference succeeds");
    }
    if (got->wal_seq != want_seq || got->size != file.size()) fail("wrong wal_seq or size");
    if (dump(*store) != want) fail("store differs from the reference");
    if (store->used_memory() != accounted(*store)) fail("used_memory differs from entries plus tables");

    // Written out again and read back, the store keeps its contents.
    const fs::path again = scratch_dir("snapshot") / "again.zvs";
    {
        auto fd = os::open_file(again.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd) fail("could not create the scratch file");
        auto n = write_store_snapshot(*store, fd->get(), want_seq + 1);
        if (!n || *n != want.size()) fail("writing the snapshot failed");
    }
    auto reloaded = load_store(4);
    auto back = read_snapshot_file(again.string(), [&](SnapshotRecord&& rec) { restore_value(*reloaded, std::move(rec)); });
    if (!back || back->wal_seq != want_seq + 1) fail("written snapshot does not load");
    if (dump(*reloaded) != want) fail("written snapshot reads back differently");

    store->flush();
    if (store->used_memory() != 0) fail("used_memory not 0 after flush");
    return 0;
}
