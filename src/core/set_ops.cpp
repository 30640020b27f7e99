// Set operations: sadd, srem, scard, smembers, sismember.
//
// Accounting: a set entry costs 80 + round16(key length) + content_bytes; each member adds
// 56 + round16(length). sadd's admission need counts every member given (present ones and repeats
// too) and always the cost of a new set entry plus the shard table's growth.
//
// Logging: SAdd and SRem records list every member given, in order, repeats and absent ones included,
// and are appended before the set changes. A set left empty is removed at once; its Del record follows.
#include <string>
#include <vector>

#include "core/collection_ops.hpp"
#include "core/persist/wal.hpp"
#include "core/store.hpp"

namespace tolvex {

using collection_ops::collection_of;
using collection_ops::read_collection;
using collection_ops::saturating_add;

StoreResult<uint64_t> Store::sadd(std::string_view key, std::vector<std::string> members) {
    const collection_ops::LeftoverPages leftover(members);
    const uint64_t hash = key_hash(key);
    const uint64_t si = shard_of(hash);
    uint64_t need = collection_ops::new_entry_need(*this, si, hash, key);
    for (const std::string& m : members) need = saturating_add(need, element_cost(m.size()));
    if (auto admitted = admit(need); !admitted) return std::unexpected(admitted.error());

    const uint64_t now = this->now();
    ExclusiveGuard g(shard(si).lock);
    Entry* e = collection_ops::find_or_create<ByteSet>(*this, si, hash, key, now);
    stamp(*e);
    ByteSet* set = collection_of<ByteSet>(*e);
    if (set == nullptr) return std::unexpected(StoreError::WrongType);

    wal_append(*this,
               [&](WalSink& buf) { encode_add_elements_record(buf, WalRecordType::SAdd, key, members); });

    // Members already present take no room, so this may tell the hook when no growth follows.
    if (set->table().growth_left() < members.size() && set->size() >= kLargeCollection) about_to_wait();
    uint64_t added = 0;
    uint64_t cost = 0;
    for (std::string& m : members) {
        const uint64_t len = m.size();
        if (set->insert(std::move(m))) {
            ++added;
            cost += element_cost(len);
        }
    }
    e->coll()->add_content(cost);
    if (cost != 0) add_used(cost);  // skipped for 0: the counter is shared by every writer

    if (set->empty()) drop_if_empty(si, hash, key);
    return added;
}

StoreResult<uint64_t> Store::srem(std::string_view key, std::span<const std::string_view> members) {
    const uint64_t now = this->now();
    const uint64_t hash = key_hash(key);
    const uint64_t si = shard_of(hash);
    ExclusiveGuard g(shard(si).lock);
    Entry* e = collection_ops::find_live(*this, si, hash, key, now);
    if (e == nullptr) return 0;
    stamp(*e);
    ByteSet* set = collection_of<ByteSet>(*e);
    if (set == nullptr) return std::unexpected(StoreError::WrongType);

    wal_append(*this,
               [&](WalSink& buf) { encode_remove_elements_record(buf, WalRecordType::SRem, key, members); });

    const uint64_t removed = collection_ops::remove_named(
        *this, *e->coll(), *set, members, [](const std::string& m) { return element_cost(m.size()); });
    // Only an emptied set changes the shard table (see hdel).
    if (set->empty()) drop_if_empty(si, hash, key);
    return removed;
}

StoreResult<uint64_t> Store::scard(std::string_view key) {
    return read_collection<ByteSet, uint64_t>(*this, key, [](const ByteSet& s) { return s.size(); });
}

StoreResult<std::vector<std::string>> Store::smembers(std::string_view key) {
    collection_ops::CopiedItems members;
    auto r = smembers_with(key, members);
    if (!r) return std::unexpected(r.error());
    return std::move(members.out);
}

StoreResult<void> Store::smembers_with(std::string_view key, ItemSink& sink) {
    return read_collection<ByteSet, void>(*this, key, [&](const ByteSet& s) {
        sink.count(s.size());
        s.for_each([&](const std::string& m) { sink.item(m); });
    });
}

StoreResult<bool> Store::sismember(std::string_view key, std::string_view member) {
    return read_collection<ByteSet, bool>(*this, key, [&](const ByteSet& s) { return s.contains(member); });
}

}  // namespace tolvex
