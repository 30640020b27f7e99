// The encoding of one entry as a snapshot record (layout in snapshot.hpp), for any output with the
// SnapshotWriter's primitive writes: the file writer itself, and the in-memory encoders that write
// shards on helper threads (snapshot_encoders.hpp). Both produce the same bytes.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/persist/snapshot.hpp"
#include "core/table.hpp"
#include "core/value.hpp"

namespace tolvex {

#define TOLVEX_ENCODE_TRY(expr)                                        \
    do {                                                               \
        if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
    } while (0)

// One record for e, unless e has expired at now (1 <= expires_at <= now): then nothing is written and
// the result is false. A collection's type byte is its tag + 2; elements go in the order their
// container yields them.
template <class Out>
IoResult<bool> encode_snapshot_entry(Out& out, const Entry& e, uint64_t now) {
    if (e.expires_at != 0 && e.expires_at <= now) return false;
    if (e.is_string()) {
        TOLVEX_ENCODE_TRY(out.write_u8(static_cast<uint8_t>(SnapshotRecordType::String)));
        TOLVEX_ENCODE_TRY(out.write_bytes(e.key()));
        TOLVEX_ENCODE_TRY(out.write_u64_le(e.expires_at));
        TOLVEX_ENCODE_TRY(out.write_bytes(e.str_value()));
        return true;
    }
    const Collection& c = e.coll()->collection;
    TOLVEX_ENCODE_TRY(out.write_u8(static_cast<uint8_t>(static_cast<uint64_t>(c.tag()) + 2)));
    TOLVEX_ENCODE_TRY(out.write_bytes(e.key()));
    TOLVEX_ENCODE_TRY(out.write_u64_le(e.expires_at));
    TOLVEX_ENCODE_TRY(out.write_varint(c.element_count()));
    if (const ByteList* list = c.list()) {
        for (uint64_t i = 0; i < list->size(); ++i) TOLVEX_ENCODE_TRY(out.write_bytes(list->at(i)));
    } else if (const ByteHash* hash = c.hash()) {
        const auto& t = hash->table();
        for (uint64_t i = 0; i < t.bucket_count(); ++i) {
            if (!t.is_full(i)) continue;
            const HashPair& p = t.slot_at(i);
            TOLVEX_ENCODE_TRY(out.write_bytes(p.field));
            TOLVEX_ENCODE_TRY(out.write_bytes(p.value));
        }
    } else if (const ByteSet* set = c.set()) {
        const auto& t = set->table();
        for (uint64_t i = 0; i < t.bucket_count(); ++i)
            if (t.is_full(i)) TOLVEX_ENCODE_TRY(out.write_bytes(t.slot_at(i)));
    }
    return true;
}

// encode_snapshot_entry for every entry of one shard table in the table's slot order; returns the
// number of records written. Requires the shard's lock (shared is enough) for the duration.
template <class Out>
IoResult<uint64_t> encode_snapshot_table(Out& out, const OpenTable<Entry>& table, uint64_t now) {
    // Entries sit in the table in hash order while their buffers lie wherever they were allocated, so
    // a plain walk stalls on a cache miss per entry. Prefetching the buffer of the slot a few places
    // ahead overlaps those misses with the encoding of the current entry.
    constexpr uint64_t kAhead = 16;
    const uint64_t slots = table.bucket_count();
    uint64_t records = 0;
    for (uint64_t i = 0; i < slots; ++i) {
        if (i + kAhead < slots && table.is_full(i + kAhead)) table.slot_at(i + kAhead).prefetch_value();
        if (!table.is_full(i)) continue;
        auto wrote = encode_snapshot_entry(out, table.slot_at(i), now);
        if (!wrote) return std::unexpected(wrote.error());
        records += *wrote ? 1 : 0;
    }
    return records;
}

#undef TOLVEX_ENCODE_TRY

}  // namespace tolvex
