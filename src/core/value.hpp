// Entries and values: what one key holds.
//
// A string entry is one allocation: the key's bytes immediately followed by the value's bytes.
// A collection entry points to a boxed CollectionEntry holding the collection, an exact copy of the
// key and the accounted size of its elements. The two kinds are told apart by the low bit of the
// stored pointer (malloc results are at least 16-byte aligned, so the bit is free).
//
// Ownership: an Entry owns its buffer or box and frees it in its destructor; it is move-only.
// The `lru` field is the one field written under a shard's shared lock (by readers stamping an
// access); it is accessed only through `load_lru` / `store_lru`, which are relaxed atomic operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/collection.hpp"

namespace tolvex {

inline constexpr uint64_t round16(uint64_t n) { return (n + 15) & ~uint64_t{15}; }

// Accounted overheads.
inline constexpr uint64_t kCollectionEntryOverhead = 80;
inline constexpr uint64_t kElementOverhead = 56;

struct CollectionEntry {
    Collection collection;
    std::string key;
    uint64_t content_bytes = 0;

    // Adds or subtracts an element's cost; subtraction stops at 0.
    void add_content(uint64_t n) { content_bytes += n; }
    void sub_content(uint64_t n) { content_bytes = content_bytes >= n ? content_bytes - n : 0; }
};

inline uint64_t element_cost(uint64_t len) { return kElementOverhead + round16(len); }
inline uint64_t pair_cost(uint64_t field_len, uint64_t value_len) {
    return kElementOverhead + round16(field_len) + round16(value_len);
}

// One key's slot in a shard table.
class Entry {
public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry(Entry&& o) noexcept
        : expires_at(o.expires_at), ptr_(std::exchange(o.ptr_, 0)), cap_(std::exchange(o.cap_, 0)),
          len_(std::exchange(o.len_, 0)), key_len_(o.key_len_), lru_(o.lru_) {}
    Entry& operator=(Entry&& o) noexcept {
        if (this != &o) {
            free_value();
            ptr_ = std::exchange(o.ptr_, 0);
            cap_ = std::exchange(o.cap_, 0);
            len_ = std::exchange(o.len_, 0);
            expires_at = o.expires_at;
            key_len_ = o.key_len_;
            lru_ = o.lru_;
        }
        return *this;
    }
    ~Entry() { free_value(); }

    // A string entry whose buffer is exactly key then value. The key must be shorter than 4 GiB
    // (checked by the caller, which raises the invariant with its own context). A buffer that cannot be
    // allocated throws std::bad_alloc.
    static Entry new_string(std::string_view key, std::string_view value, uint64_t expires_at, uint32_t lru);
    // A collection entry with an exact copy of the key, content_bytes 0, no expiry and no stamp.
    static Entry new_collection(std::string_view key, Collection collection);

    bool is_collection() const { return (ptr_ & 1) != 0; }
    bool is_string() const { return !is_collection(); }

    std::string_view key() const {
        if (is_collection()) return coll()->key;
        return {buf(), key_len_};
    }
    // String entries only.
    std::string_view str_value() const { return {buf() + key_len_, static_cast<size_t>(len_ - key_len_)}; }
    uint64_t capacity() const { return cap_; }
    uint64_t length() const { return len_; }
    uint32_t key_len() const { return key_len_; }
    // Replaces a string entry's value in place; the buffer's capacity must be exactly key + new value,
    // so the entry ends up as if built whole (capacity == length).
    void overwrite_value(std::string_view value) {
        len_ = key_len_ + value.size();
        if (!value.empty()) std::memcpy(buf() + key_len_, value.data(), value.size());
    }
    // Appends to a string entry's value, growing the buffer to grown_capacity when short. A buffer that
    // cannot be grown throws std::bad_alloc and leaves the entry as it was.
    void append(std::string_view more);
    // The capacity append gives a buffer of capacity cap holding len bytes that must take more bytes.
    static uint64_t grown_capacity(uint64_t cap, uint64_t len, uint64_t more) {
        const uint64_t needed = len + more;
        const uint64_t doubled = 2 * cap;
        return doubled > needed ? (doubled > 8 ? doubled : 8) : (needed > 8 ? needed : 8);
    }

    // Collection entries only.
    CollectionEntry* coll() const { return reinterpret_cast<CollectionEntry*>(ptr_ & ~uintptr_t{1}); }

    // The accounted cost of this entry (not counting the shard table).
    uint64_t cost() const {
        if (is_collection()) {
            const CollectionEntry* c = coll();
            return kCollectionEntryOverhead + round16(c->key.size()) + c->content_bytes;
        }
        return round16(cap_);
    }

    bool key_equals(std::string_view k) const {
        if (is_collection()) {
            const std::string& ck = coll()->key;
            return ck.size() == k.size() && std::memcmp(ck.data(), k.data(), k.size()) == 0;
        }
        return key_len_ == k.size() && (k.empty() || std::memcmp(buf(), k.data(), k.size()) == 0);
    }

    // Live at now: expires_at is 0 or later than now (0 wraps to the largest value).
    bool live_at(uint64_t now) const { return expires_at - 1 >= now; }

    uint32_t load_lru() const { return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(lru_)).load(std::memory_order_relaxed); }
    void store_lru(uint32_t v) const {
        std::atomic_ref<uint32_t>(const_cast<uint32_t&>(lru_)).store(v, std::memory_order_relaxed);
    }

    uint64_t expires_at = 0;

private:
    char* buf() const { return reinterpret_cast<char*>(ptr_); }
    void free_value() {
        if (ptr_ == 0) return;
        if (is_collection())
            delete coll();
        else
            std::free(buf());
        ptr_ = 0;
    }

    uintptr_t ptr_ = 0;
    uint64_t cap_ = 0;
    uint64_t len_ = 0;
    uint32_t key_len_ = 0;
    alignas(4) uint32_t lru_ = 0;
};

}  // namespace tolvex
