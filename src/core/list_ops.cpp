// List operations: push, pop, llen, lrange.
//
// Accounting: a list entry costs 80 + round16(key length) + content_bytes; each element adds
// 56 + round16(length). push's admission need counts every value and always the cost of a new list
// entry plus the shard table's growth, also when the key already holds a list.
//
// Logging: a push appends its LPush or RPush record (every value given, possibly none) before the
// values are applied; a pop appends LPop or RPop only when it took an element, after taking it (a
// pop_if that its caller refused takes none, so it logs nothing and leaves the list whole). A list
// left empty (a push of nothing onto a missing key, a pop of the last element, or an empty list that
// only a snapshot can bring) is removed at once, and its Del record follows.
#include <optional>
#include <string>
#include <vector>

#include "core/collection_ops.hpp"
#include "core/persist/wal.hpp"
#include "core/store.hpp"

namespace tolvex {

using collection_ops::collection_of;
using collection_ops::read_collection;
using collection_ops::saturating_add;

StoreResult<uint64_t> Store::push(std::string_view key, std::vector<std::string> values, ListSide side) {
    const collection_ops::LeftoverPages leftover(values);
    const uint64_t hash = key_hash(key);
    const uint64_t si = shard_of(hash);
    uint64_t need = collection_ops::new_entry_need(*this, si, hash, key);
    for (const std::string& v : values) need = saturating_add(need, element_cost(v.size()));
    if (auto admitted = admit(need); !admitted) return std::unexpected(admitted.error());

    const uint64_t now = this->now();
    ExclusiveGuard g(shard(si).lock);
    Entry* e = collection_ops::find_or_create<ByteList>(*this, si, hash, key, now);
    stamp(*e);
    ByteList* list = collection_of<ByteList>(*e);
    if (list == nullptr) return std::unexpected(StoreError::WrongType);

    const WalRecordType type = side == ListSide::Left ? WalRecordType::LPush : WalRecordType::RPush;
    wal_append(*this, [&](WalSink& buf) { encode_add_elements_record(buf, type, key, values); });

    if (list->capacity() - list->size() < values.size() && list->size() >= kLargeCollection) about_to_wait();
    uint64_t added = 0;
    for (std::string& v : values) {
        added += element_cost(v.size());
        if (side == ListSide::Left)
            list->push_front(std::move(v));
        else
            list->push_back(std::move(v));
    }
    e->coll()->add_content(added);
    if (added != 0) add_used(added);

    const uint64_t len = list->size();
    if (len == 0) drop_if_empty(si, hash, key);
    return len;
}

StoreResult<std::optional<std::string>> Store::pop(std::string_view key, ListSide side) {
    return pop_if(key, side, [](std::string_view) { return true; });
}

StoreResult<std::optional<std::string>> Store::pop_if(std::string_view key, ListSide side,
                                                      FunctionRef<bool(std::string_view)> ready) {
    const uint64_t now = this->now();
    const uint64_t hash = key_hash(key);
    const uint64_t si = shard_of(hash);
    ExclusiveGuard g(shard(si).lock);
    Entry* e = collection_ops::find_live(*this, si, hash, key, now);
    if (e == nullptr) return std::nullopt;
    stamp(*e);
    ByteList* list = collection_of<ByteList>(*e);
    if (list == nullptr) return std::unexpected(StoreError::WrongType);

    std::optional<std::string> out;
    if (!list->empty()) {
        const std::string& end = list->at(side == ListSide::Left ? 0 : list->size() - 1);
        if (!ready(end)) return std::nullopt;
        out = side == ListSide::Left ? list->pop_front() : list->pop_back();
        const uint64_t cost = element_cost(out->size());
        e->coll()->sub_content(cost);
        sub_used(cost);
        const WalRecordType type = side == ListSide::Left ? WalRecordType::LPop : WalRecordType::RPop;
        wal_append(*this, [&](WalSink& buf) { encode_key_record(buf, type, key); });
    }
    // Only an emptied list changes the shard table (see hdel).
    if (list->empty()) drop_if_empty(si, hash, key);
    return out;
}

StoreResult<uint64_t> Store::llen(std::string_view key) {
    return read_collection<ByteList, uint64_t>(*this, key, [](const ByteList& l) { return l.size(); });
}

StoreResult<std::vector<std::string>> Store::lrange(std::string_view key, int64_t start, int64_t stop) {
    collection_ops::CopiedItems items;
    auto r = lrange_with(key, start, stop, items);
    if (!r) return std::unexpected(r.error());
    return std::move(items.out);
}

StoreResult<void> Store::lrange_with(std::string_view key, int64_t start, int64_t stop, ItemSink& sink) {
    return read_collection<ByteList, void>(*this, key, [&](const ByteList& l) {
        const int64_t len = static_cast<int64_t>(l.size());
        // start + len and stop + len are formed only for negative start or stop, so neither overflows.
        int64_t s = start >= 0 ? start : start + len;
        if (s < 0) s = 0;
        const int64_t e = stop >= 0 ? (stop < len ? stop : len - 1) : stop + len;
        if (len == 0 || s > e || s >= len) {
            sink.count(0);
            return;
        }
        sink.count(static_cast<uint64_t>(e - s + 1));
        for (int64_t i = s; i <= e; ++i) sink.item(l.at(static_cast<uint64_t>(i)));
    });
}

}  // namespace tolvex
