// The string operations: get, mget, set, mset, append, incr_by.
//
// Each write reads the clock once, estimates its memory need under the shared lock (only when a limit
// is set or NX/XX needs the live state: the estimates change nothing, so skipping them is invisible),
// runs the admission test with no lock held, then re-checks everything under the exclusive lock.
#include <charconv>
#include <cstring>

#include "core/persist/wal.hpp"
#include "core/store.hpp"

namespace tolvex {

namespace {
uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? ~uint64_t{0} : r;
}

uint64_t minus_floored(uint64_t need, uint64_t cost) { return need >= cost ? need - cost : 0; }

// Accepts an optional '-' and one or more ASCII digits fitting a signed 64-bit integer.
bool parse_stored_integer(std::string_view s, int64_t* out) {
    if (s.empty()) return false;
    size_t i = 0;
    const bool neg = s[0] == '-';
    if (neg) i = 1;
    if (i == s.size()) return false;
    uint64_t v = 0;
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}
}  // namespace

// Stores fresh under its key: over `existing` (the key's entry, found under the same exclusive lock)
// in place, or, when that is null (the key found absent or removed under that lock), as a new entry.
// Replacing in place keeps the table as it is, so no footprint refresh. The replaced entry is freed
// here, under the lock, as remove_entry frees a removed one: a large collection or a large string after
// the hook is told.
void Store::put_entry(uint64_t shard, uint64_t hash, Entry* existing, Entry fresh) {
    if (existing == nullptr) {
        insert_entry(shard, hash, std::move(fresh));
        return;
    }
    const uint64_t old_cost = existing->cost();
    const uint64_t new_cost = fresh.cost();
    before_dropping(*existing);
    *existing = std::move(fresh);
    sub_used(old_cost);
    add_used(new_cost);
}

StoreResult<bool> Store::get_into(std::string_view key, std::string& out) {
    return get_with(key, [&](std::string_view v) { out.assign(v); });
}

// The clock is read only when the entry found carries an expiry: an entry without one is live at any
// instant, so the answer is the same as with a reading taken up front, and most reads skip the call.
StoreResult<bool> Store::get_with(std::string_view key, FunctionRef<void(std::string_view)> sink) {
    const uint64_t h = key_hash(key);
    const uint64_t s = shard_of(h);
    shards_[s].table.prefetch_group(h);
    SharedGuard g(shards_[s].lock);
    // A found value is copied out: the lines after the buffer's first are fetched while the key is
    // compared (a false tag match wastes the prefetch, about one lookup in ten).
    const Entry* e = shards_[s].table.find(h, [key](const Entry& x) {
        x.prefetch_value();
        return x.key_equals(key);
    });
    if (e == nullptr) return false;
    if (e->has_expiry()) {
        const uint64_t now = clock_->now_ms();
        if (!e->live_at(now)) {
            g.unlock();
            ExclusiveGuard x(shards_[s].lock);
            expire_if_due(s, h, key, now);
            return false;
        }
    }
    stamp(*e);
    if (e->is_collection()) return std::unexpected(StoreError::WrongType);
    sink(e->str_value());
    return true;
}

StoreResult<std::optional<std::string>> Store::get(std::string_view key) {
    std::string value;
    auto found = get_into(key, value);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    return value;
}

std::vector<std::optional<std::string>> Store::mget(std::span<const std::string_view> keys) {
    std::vector<std::optional<std::string>> out(keys.size());
    get_many(keys, [&](size_t i, std::string_view v) { out[i].emplace(v); });
    return out;
}

StoreResult<bool> Store::set(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_ms, bool nx,
                             bool xx) {
    // One clock reading serves the whole operation; it is taken on first need (a plain overwrite of a
    // key without expiry needs none).
    uint64_t now = 0;
    bool have_now = false;
    auto clock_now = [&] {
        if (!have_now) {
            now = clock_->now_ms();
            have_now = true;
        }
        return now;
    };
    const uint64_t h = key_hash(key);
    const uint64_t s = shard_of(h);
    if (max_memory_ != 0 || nx || xx) {
        const auto [growth, live, cost] = write_estimate(s, h, key, clock_now());
        if ((nx && live) || (xx && !live)) return false;
        uint64_t need = round16(key.size() + value.size()) + growth;
        if (live) need = minus_floored(need, cost);
        if (auto ok = admit(need); !ok) return std::unexpected(ok.error());
    }
    ExclusiveGuard g(shards_[s].lock);
    Entry* e = find_entry(s, h, key);
    if (e != nullptr && e->has_expiry() && !e->live_at(clock_now())) {
        remove_entry(s, h, key);
        e = nullptr;
    }
    if (e != nullptr && nx) return false;
    if (e == nullptr && xx) return false;
    uint64_t expires_at = 0;
    if (ttl_ms) {
        expires_at = saturating_add(clock_now(), *ttl_ms);
        if (expires_at == 0) expires_at = 1;
    }
    check_string_key(key);
    if (e != nullptr && e->is_string() && e->capacity() == key.size() + value.size()) {
        // Same-size overwrite: the buffer already has the exact capacity a new entry would get, so
        // reuse it; the cost does not change.
        e->overwrite_value(value);
        // Leave the slot word and the head clean when the expiry does not change (no limit: stamps
        // stay 0).
        if (e->expires_at != expires_at) e->expires_at = expires_at;
        if (max_memory_ != 0) e->store_lru(take_stamp());
    } else {
        Entry fresh = Entry::new_string(key, value, expires_at, max_memory_ != 0 ? take_stamp() : 0);
        put_entry(s, h, e, std::move(fresh));
    }
    wal_append(*this, [&](WalSink& buf) { encode_set_record(buf, key, expires_at, value); });
    return true;
}

StoreResult<void> Store::mset(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    if (max_memory_ == 0 && persistence_ == nullptr) {
        set_many(pairs);
        return {};
    }
    for (const auto& [k, v] : pairs) {
        if (auto r = set(k, v, std::nullopt, false, false); !r) return std::unexpected(r.error());
    }
    return {};
}

StoreResult<uint64_t> Store::append(std::string_view key, std::string_view value) {
    const uint64_t now = clock_->now_ms();
    const uint64_t h = key_hash(key);
    const uint64_t s = shard_of(h);
    if (max_memory_ != 0) {
        if (auto ok = admit(append_need(s, h, key, value.size(), now)); !ok) return std::unexpected(ok.error());
    }
    ExclusiveGuard g(shards_[s].lock);
    Entry* e = find_entry(s, h, key);
    if (e != nullptr && !e->live_at(now)) {
        remove_entry(s, h, key);
        e = nullptr;
    }
    if (e != nullptr) {
        if (e->is_collection()) return std::unexpected(StoreError::WrongType);
        stamp(*e);
        const uint64_t old_cap = e->capacity();
        // A regrowth moves the whole buffer into a new one and frees the old (see kLargeString).
        if (old_cap - e->length() < value.size() && large_string(*e)) about_to_wait();
        e->append(value);
        wal_append(*this, [&](WalSink& buf) { encode_set_record(buf, key, e->expires_at, e->str_value()); });
        const uint64_t before = round16(old_cap), after = round16(e->capacity());
        if (after > before)
            add_used(after - before);
        else if (before > after)
            sub_used(before - after);
        refresh_footprint(s);
        return e->str_value().size();
    }
    check_string_key(key);
    insert_entry(s, h, Entry::new_string(key, value, 0, max_memory_ != 0 ? take_stamp() : 0));
    wal_append(*this, [&](WalSink& buf) { encode_set_record(buf, key, 0, value); });
    return value.size();
}

// What the append will charge: for a live string, the growth of its buffer's rounded capacity (0 while
// the spare capacity holds the bytes; the buffer grows by doubling, so this is often far more than the
// appended length); for a missing or expired key, a new entry and the table's growth. A key holding a
// collection fails with WrongType and charges nothing; its need stays the appended length.
uint64_t Store::append_need(uint64_t s, uint64_t h, std::string_view key, uint64_t more, uint64_t now) {
    {
        SharedGuard g(shards_[s].lock);
        const Entry* e = find_entry(s, h, key);
        if (e != nullptr && e->live_at(now)) {
            if (e->is_collection()) return more;
            const uint64_t cap = e->capacity(), len = e->length();
            if (cap - len >= more) return 0;
            return round16(Entry::grown_capacity(cap, len, more)) - round16(cap);
        }
    }
    return round16(key.size() + more) + growth_cost(s, h, key);
}

StoreResult<int64_t> Store::incr_by(std::string_view key, int64_t delta) {
    const uint64_t now = clock_->now_ms();
    const uint64_t h = key_hash(key);
    const uint64_t s = shard_of(h);
    if (max_memory_ != 0) {
        const auto [growth, live, cost] = write_estimate(s, h, key, now);
        uint64_t need = round16(key.size() + 20) + growth;
        if (live) need = minus_floored(need, cost);
        if (auto ok = admit(need); !ok) return std::unexpected(ok.error());
    }
    ExclusiveGuard g(shards_[s].lock);
    Entry* e = find_entry(s, h, key);
    if (e != nullptr && !e->live_at(now)) {
        remove_entry(s, h, key);
        e = nullptr;
    }
    int64_t current = 0;
    uint64_t expires_at = 0;
    if (e != nullptr) {
        if (e->is_collection()) return std::unexpected(StoreError::WrongType);
        if (!parse_stored_integer(e->str_value(), &current)) return std::unexpected(StoreError::NotInteger);
        expires_at = e->expires_at;
    }
    int64_t sum;
    if (__builtin_add_overflow(current, delta, &sum)) return std::unexpected(StoreError::Overflow);
    char text[24];
    const auto res = std::to_chars(text, text + sizeof text, sum);
    const std::string_view digits(text, static_cast<size_t>(res.ptr - text));
    check_string_key(key);
    Entry fresh = Entry::new_string(key, digits, expires_at, max_memory_ != 0 ? take_stamp() : 0);
    put_entry(s, h, e, std::move(fresh));
    wal_append(*this, [&](WalSink& buf) { encode_set_record(buf, key, expires_at, digits); });
    return sum;
}

}  // namespace tolvex
