// Hash operations: hset, hget, hdel, hlen, hgetall.
//
// Accounting: a hash entry costs 80 + round16(key length) + content_bytes, and each pair adds
// 56 + round16(field length) + round16(value length) to content_bytes and to used_memory. hset's
// admission need is always the cost of a new hash holding a new pair (136 + the three rounded lengths)
// plus the shard table's growth, whether or not the hash or the field exists.
//
// Logging: the HSet and HDel records are appended under the exclusive shard lock after every test that
// can fail and before the hash changes, so a replay through these same operations repeats the change.
// An hdel that empties the hash removes the key, whose Del record follows the HDel record.
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/collection_ops.hpp"
#include "core/persist/wal.hpp"
#include "core/store.hpp"

namespace tolvex {

using collection_ops::collection_of;
using collection_ops::read_collection;
using collection_ops::saturating_add;

StoreResult<bool> Store::hset(std::string_view key, std::string_view field, std::string value) {
    const collection_ops::LeftoverPages leftover(std::span(&value, 1));
    const uint64_t hash = key_hash(key);
    const uint64_t si = shard_of(hash);
    uint64_t need = collection_ops::new_entry_need(*this, si, hash, key);
    need = saturating_add(need, kElementOverhead);
    need = saturating_add(need, round16(field.size()));
    need = saturating_add(need, round16(value.size()));
    if (auto admitted = admit(need); !admitted) return std::unexpected(admitted.error());

    const uint64_t now = this->now();
    ExclusiveGuard g(shard(si).lock);
    Entry* e = collection_ops::find_or_create<ByteHash>(*this, si, hash, key, now);
    stamp(*e);
    ByteHash* h = collection_of<ByteHash>(*e);
    if (h == nullptr) return std::unexpected(StoreError::WrongType);

    // The field is copied (for a new field) before the record is written: a copy that fails leaves
    // nothing behind, not even the empty hash find_or_create may have made. Nobody sees the pair with
    // its empty value; the lock is held until the value is in.
    CollectionEntry* ce = e->coll();
    // A new field may grow the table (an existing one is found without growing it).
    if (h->table().growth_left() == 0 && h->size() >= kLargeCollection) about_to_wait();
    HashPair* pair;
    bool fresh;
    try {
        std::tie(pair, fresh) = h->find_or_insert(field);
    } catch (const std::bad_alloc&) {
        drop_if_empty(si, hash, key);
        throw;
    }
    wal_append(*this, [&](WalSink& buf) { encode_hset_record(buf, key, field, value); });

    // The value goes in by replace_value, never by a move assignment, which for a short value would
    // keep the old value's buffer (of any size) in the pair. The old bytes are left in `value`, a
    // parameter, so they are freed after the shard lock is let go (and `leftover` has given a large
    // buffer's pages back); a large buffer only after the thread's blocking hook is told, as
    // remove_entry frees a large string.
    if (fresh) {
        const uint64_t cost = pair_cost(field.size(), value.size());
        replace_value(pair->value, value);
        ce->add_content(cost);
        add_used(cost);
    } else {
        const uint64_t old_len = round16(pair->value.size());
        const uint64_t new_len = round16(value.size());
        replace_value(pair->value, value);
        if (large_element(value)) about_to_wait();
        ce->sub_content(old_len);
        ce->add_content(new_len);
        // A wrapping addition of the difference: a shorter value lowers used_memory. used_memory is
        // one counter that every writer of every shard updates, so an addition of 0 is skipped.
        if (new_len != old_len) add_used(new_len - old_len);
    }
    // The shard table changed only if find_or_create inserted the entry, and insert_entry refreshed
    // the footprint then.
    return fresh;
}

StoreResult<std::optional<std::string>> Store::hget(std::string_view key, std::string_view field) {
    std::optional<std::string> out;
    auto found = hget_with(key, field, [&](std::string_view v) { out.emplace(v); });
    if (!found) return std::unexpected(found.error());
    return out;
}

StoreResult<bool> Store::hget_with(std::string_view key, std::string_view field,
                                   FunctionRef<void(std::string_view)> sink) {
    return read_collection<ByteHash, bool>(*this, key, [&](const ByteHash& h) {
        const HashPair* p = h.find(field);
        if (p == nullptr) return false;
        sink(p->value);
        return true;
    });
}

StoreResult<uint64_t> Store::hdel(std::string_view key, std::span<const std::string_view> fields) {
    const uint64_t now = this->now();
    const uint64_t hash = key_hash(key);
    const uint64_t si = shard_of(hash);
    ExclusiveGuard g(shard(si).lock);
    Entry* e = collection_ops::find_live(*this, si, hash, key, now);
    if (e == nullptr) return 0;
    stamp(*e);
    ByteHash* h = collection_of<ByteHash>(*e);
    if (h == nullptr) return std::unexpected(StoreError::WrongType);

    // Logged whenever the key holds a hash, also when no named field exists or none is named.
    wal_append(*this, [&](WalSink& buf) { encode_remove_elements_record(buf, WalRecordType::HDel, key, fields); });

    const uint64_t removed = collection_ops::remove_named(
        *this, *e->coll(), *h, fields, [](const HashPair& p) { return pair_cost(p.field.size(), p.value.size()); });
    // Only an emptied hash changes the shard table; a non-empty one would leave drop_if_empty nothing
    // to remove and its footprint refresh nothing to change.
    if (h->empty()) drop_if_empty(si, hash, key);
    return removed;
}

StoreResult<uint64_t> Store::hlen(std::string_view key) {
    return read_collection<ByteHash, uint64_t>(*this, key, [](const ByteHash& h) { return h.size(); });
}

StoreResult<std::vector<std::pair<std::string, std::string>>> Store::hgetall(std::string_view key) {
    struct Pairs final : ItemSink {
        std::vector<std::pair<std::string, std::string>> out;
        bool value_next = false;
        void count(uint64_t n) override { out.reserve(n / 2); }
        void item(std::string_view v) override {
            if (value_next)
                out.back().second.assign(v);
            else
                out.emplace_back(std::string(v), std::string());
            value_next = !value_next;
        }
    } pairs;
    auto r = hgetall_with(key, pairs);
    if (!r) return std::unexpected(r.error());
    return std::move(pairs.out);
}

StoreResult<void> Store::hgetall_with(std::string_view key, ItemSink& sink) {
    return read_collection<ByteHash, void>(*this, key, [&](const ByteHash& h) {
        sink.count(2 * h.size());
        h.for_each([&](const HashPair& p) {
            sink.item(p.field);
            sink.item(p.value);
        });
    });
}

}  // namespace tolvex
