// Entries and values: what one key holds.
//
// A table slot (Entry) is one 8-byte word: a tagged pointer to the entry's string buffer or boxed
// collection. Eight slots share a cache line and a shard's slot array is half the size it would be
// with the expiry instant beside the pointer, so far more of it stays in cache; a lookup that matches
// a tag goes straight on to the buffer, whose head holds what it compares next (the key's length and
// bytes) and the expiry instant:
//
//   string buffer:   [head 24 bytes: len u64, expires_at u64, key_len u32, lru u32][key bytes][value bytes]
//   with spare room: [cap u64][head 24 bytes][key bytes][value bytes][spare]
//
// `len` counts key and value bytes. A buffer built whole has no spare room and its capacity is its
// length; only append gives it spare room, and then the capacity word sits in front of the head (so
// the head and the key stay at the same offset from the pointer in both forms). The pointer's low
// three bits are flags (heap blocks are 16-byte aligned and the head is 8 bytes past the block in the
// spare form, so all three are free): bit 0 = a boxed CollectionEntry, bit 1 = a string buffer with
// spare room, bit 2 = the entry carries an expiry instant (expires_at != 0). The last one lets the
// common questions (does this entry expire? is it live?) be answered from the slot alone for every
// entry without an expiry: a get, the sweeper, len() and eviction's volatile filter read no buffer for
// them. The capacity, not the allocation, is what the memory accounting charges.
//
// A collection entry points to a boxed CollectionEntry holding the collection, an exact copy of the
// key, the accounted size of its elements, its expiry instant and its LRU stamp.
//
// Ownership: an Entry owns its buffer or box and frees it in its destructor; it is move-only; a
// default or moved-from Entry owns nothing and is never stored in a table. A large string buffer, or a
// collection's large key or elements (see collection.hpp), freed on a thread with t_release_large_frees
// set gives its pages back to the system first.
// The LRU stamp is the one field written under a shard's shared lock (by readers stamping an access);
// it is accessed only through `load_lru` / `store_lru`, which are relaxed atomic operations.
#pragma once

#include <atomic>
#include <cstddef>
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
#include "core/os.hpp"

namespace tolvex {

inline constexpr uint64_t round16(uint64_t n) { return (n + 15) & ~uint64_t{15}; }

// Accounted overheads.
inline constexpr uint64_t kCollectionEntryOverhead = 80;
inline constexpr uint64_t kElementOverhead = 56;

struct CollectionEntry {
    Collection collection;
    std::string key;
    uint64_t content_bytes = 0;
    uint64_t expires_at = 0;  // see Entry::expires_at
    uint32_t lru = 0;         // see Entry::load_lru

    // Adds or subtracts an element's cost; subtraction stops at 0.
    void add_content(uint64_t n) { content_bytes += n; }
    void sub_content(uint64_t n) { content_bytes = content_bytes >= n ? content_bytes - n : 0; }
};

inline uint64_t element_cost(uint64_t len) { return kElementOverhead + round16(len); }
inline uint64_t pair_cost(uint64_t field_len, uint64_t value_len) {
    return kElementOverhead + round16(field_len) + round16(value_len);
}

// Equality of two byte ranges of length n, for keys: short keys (the common case) are compared with
// a few overlapping word loads, which beats a call to memcmp; every load stays inside [0, n).
inline bool bytes_equal(const char* a, const char* b, size_t n) {
    auto load64 = [](const char* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    auto load32 = [](const char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    if (n >= 8) {
        if (n > 32) return std::memcmp(a, b, n) == 0;
        uint64_t d = (load64(a) ^ load64(b)) | (load64(a + n - 8) ^ load64(b + n - 8));
        if (n > 16) d |= (load64(a + 8) ^ load64(b + 8)) | (load64(a + n - 16) ^ load64(b + n - 16));
        return d == 0;
    }
    if (n >= 4) return ((load32(a) ^ load32(b)) | (load32(a + n - 4) ^ load32(b + n - 4))) == 0;
    if (n == 0) return true;
    return a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1];
}

// The head of a string buffer (see the layout above). `expires_at` is meaningful only while the
// entry's expiry flag is set.
struct StringHead {
    uint64_t len;
    uint64_t expires_at;
    uint32_t key_len;
    uint32_t lru;
};
static_assert(sizeof(StringHead) == 24);

// One key's slot in a shard table.
class Entry {
    static constexpr uintptr_t kCollectionBit = 1;
    static constexpr uintptr_t kSpareBit = 2;
    static constexpr uintptr_t kExpiryBit = 4;
    static constexpr uintptr_t kTagBits = 7;

public:
    // The slot's one word, the tagged pointer, which reads and writes as the entry's expiry instant:
    // converting it to an integer gives expires_at (0 = none), assigning it stores the instant in the
    // buffer head or the box and sets or clears the expiry flag. It is never copied (a copy would be
    // a second owner of the pointer); the Entry that holds it moves it.
    class Word {
    public:
        Word() = default;
        Word(const Word&) = delete;
        Word& operator=(const Word&) = delete;

        operator uint64_t() const {
            if ((bits_ & kExpiryBit) == 0) return 0;
            return (bits_ & kCollectionBit) != 0 ? box()->expires_at : head()->expires_at;
        }
        // Requires an entry that holds a value.
        Word& operator=(uint64_t at) {
            if ((bits_ & kCollectionBit) != 0)
                box()->expires_at = at;
            else
                head()->expires_at = at;
            bits_ = at != 0 ? (bits_ | kExpiryBit) : (bits_ & ~kExpiryBit);
            return *this;
        }

    private:
        friend class Entry;
        StringHead* head() const { return reinterpret_cast<StringHead*>(bits_ & ~kTagBits); }
        CollectionEntry* box() const { return reinterpret_cast<CollectionEntry*>(bits_ & ~kTagBits); }
        uintptr_t bits_ = 0;
    };

    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry(Entry&& o) noexcept { expires_at.bits_ = std::exchange(o.expires_at.bits_, 0); }
    Entry& operator=(Entry&& o) noexcept {
        if (this != &o) {
            free_value();
            expires_at.bits_ = std::exchange(o.expires_at.bits_, 0);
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

    // False for a default or moved-from entry.
    bool holds_value() const { return bits() != 0; }
    bool is_collection() const { return (bits() & kCollectionBit) != 0; }
    bool is_string() const { return !is_collection(); }
    // Whether the entry carries an expiry instant, read from the slot alone.
    bool has_expiry() const { return (bits() & kExpiryBit) != 0; }

    std::string_view key() const {
        if (is_collection()) return coll()->key;
        return {bytes(), head()->key_len};
    }
    // String entries only.
    std::string_view str_value() const {
        const StringHead* h = head();
        return {bytes() + h->key_len, static_cast<size_t>(h->len - h->key_len)};
    }
    uint64_t capacity() const { return has_spare_word() ? spare_word() : head()->len; }
    uint64_t length() const { return head()->len; }
    uint32_t key_len() const { return head()->key_len; }
    // Replaces a string entry's value in place; the buffer's capacity must be exactly key + new value,
    // so the entry ends up as if built whole (capacity == length).
    // Bytes equal to the stored ones are not written again: the buffer's lines stay clean, so they
    // need no exclusive ownership and no write-back (a cache often stores a value it already holds).
    void overwrite_value(std::string_view value) {
        StringHead* h = head();
        char* dst = bytes() + h->key_len;
        if (h->len == h->key_len + value.size() && std::memcmp(dst, value.data(), value.size()) == 0) return;
        h->len = h->key_len + value.size();
        if (!value.empty()) std::memcpy(dst, value.data(), value.size());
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
    CollectionEntry* coll() const { return expires_at.box(); }

    // The accounted cost of this entry (not counting the shard table).
    uint64_t cost() const {
        if (is_collection()) {
            const CollectionEntry* c = coll();
            return kCollectionEntryOverhead + round16(c->key.size()) + c->content_bytes;
        }
        return round16(capacity());
    }

    bool key_equals(std::string_view k) const {
        if (is_collection()) {
            const std::string& ck = coll()->key;
            return ck.size() == k.size() && bytes_equal(ck.data(), k.data(), k.size());
        }
        // Lengths first: most false tag matches end here, before the key's bytes are read.
        return head()->key_len == k.size() && bytes_equal(bytes(), k.data(), k.size());
    }

    // Prefetches the start of what the pointer leads to: a string's head, key and first value bytes
    // (three lines hold a 16-byte key with a 100-byte value).
    void prefetch_value() const {
        const char* p = reinterpret_cast<const char*>(bits() & ~kTagBits);
        __builtin_prefetch(p);
        __builtin_prefetch(p + 64);
        __builtin_prefetch(p + 128);
    }

    // Live at now: no expiry, or an instant later than now. Only an entry with an expiry reads it.
    bool live_at(uint64_t now) const { return !has_expiry() || static_cast<uint64_t>(expires_at) > now; }

    uint32_t load_lru() const { return std::atomic_ref<uint32_t>(lru_word()).load(std::memory_order_relaxed); }
    void store_lru(uint32_t v) const { std::atomic_ref<uint32_t>(lru_word()).store(v, std::memory_order_relaxed); }

private:
    // The bytes in front of the head in the spare form: the capacity word.
    static constexpr uint64_t kSpareWords = 8;

    uintptr_t bits() const { return expires_at.bits_; }
    StringHead* head() const { return expires_at.head(); }
    char* bytes() const { return reinterpret_cast<char*>(head() + 1); }
    bool has_spare_word() const { return (bits() & kSpareBit) != 0; }
    uint64_t& spare_word() const { return *reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(head()) - kSpareWords); }
    void* allocation() const {
        char* h = reinterpret_cast<char*>(head());
        return has_spare_word() ? h - kSpareWords : h;
    }
    uint32_t& lru_word() const { return is_collection() ? coll()->lru : head()->lru; }
    // A string buffer's block: the capacity word (spare form only), the head, the capacity.
    uint64_t allocation_bytes() const {
        return (has_spare_word() ? kSpareWords : 0) + sizeof(StringHead) + capacity();
    }
    // Frees a string buffer's block of `bytes` bytes; on a thread with t_release_large_frees set, a large
    // one gives its pages back first (see os::discard_pages).
    static void free_block(void* block, uint64_t bytes) {
        if (bytes > os::kLargeBlockBytes && t_release_large_frees) os::discard_pages(block, bytes);
        std::free(block);
    }
    void free_value() {
        if (bits() == 0) return;
        if (is_collection()) {
            CollectionEntry* c = coll();
            give_back_pages(c->key);
            delete c;  // its elements give theirs back as they end
        } else {
            free_block(allocation(), allocation_bytes());
        }
        expires_at.bits_ = 0;
    }

public:
    // The tagged pointer; see Word. Named for what it reads as.
    Word expires_at;
};
static_assert(sizeof(Entry) == 8);
// The flag bits need 8-byte alignment of every head and box; malloc and new give at least that.
static_assert(alignof(std::max_align_t) >= 8 && alignof(CollectionEntry) >= 8);

}  // namespace tolvex
