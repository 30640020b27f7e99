// The values of list, hash and set keys.
//
// ByteList: a double-ended queue of owned byte strings in one ring buffer. Element i (0 = front) sits
// at buffer position (head + i) mod capacity; the capacity is 0 or a power of two of at least 4, so
// the position is a mask away. A push into a full ring moves the elements, in order, into a ring of
// twice the capacity starting at position 0. The ring never shrinks; its spare room is not charged to
// the store's memory accounting, only the elements are.
//
// ByteHash and ByteSet: an OpenTable (table.hpp) of (field, value) pairs or of members, hashed with
// keys drawn from `random_hash_keys()` when the collection is made, so the slot order (which is the
// iteration order of hgetall, smembers and the snapshot writer) differs between collections and
// between processes. Fields and members compare by length, then bytes. Erasing never shrinks the
// table; an emptied collection is removed by the store as a whole.
//
// Freeing. An element's buffer of os::kLargeBlockBytes or more freed on a thread with
// t_release_large_frees set gives its pages back to the system first (give_back_pages): every element
// that a collection ends (a list's when the list goes, a hash pair or set member when its slot is
// erased or its table goes). An element moved out (a pop) or left with the caller (a replaced field
// value, a set's repeated member) goes with its taker.
//
// None of these types is thread-safe: they live inside an Entry and are guarded by its shard's lock
// (shared for reading, exclusive for changing).
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/hash.hpp"
#include "core/os.hpp"
#include "core/table.hpp"

namespace tolvex {

// Whether this thread's frees of large buffers of the store (string buffers, collection elements)
// give their pages back first (Entry::free_block, give_back_pages). Set for its whole life by a thread
// whose heap of the C allocator would otherwise keep them: a server's connection thread. Threads of
// the host (the binding's callers) leave it clear, so a large buffer they free stays warm for the next
// allocation, at the allocator's usual cost in memory. Initial-exec, as t_blocking_hook (sync.hpp),
// since it is read on every free of a large buffer.
inline thread_local bool t_release_large_frees __attribute__((tls_model("initial-exec"))) = false;

// Gives the pages of a string's buffer back to the system (os::discard_pages) when it is about to be
// freed on a thread with t_release_large_frees set and its block (capacity and NUL) is larger than
// os::kLargeBlockBytes. The string keeps its length, but its bytes are gone: only for a string that is
// freed next. The size compare comes first, so that small strings pay one compare and nothing more.
inline void give_back_pages(std::string& s) noexcept {
    if (s.capacity() >= os::kLargeBlockBytes && t_release_large_frees) [[unlikely]]
        os::discard_pages(s.data(), s.capacity() + 1);
}

class ByteList {
public:
    ByteList() = default;
    ByteList(const ByteList&) = delete;
    ByteList& operator=(const ByteList&) = delete;
    ByteList(ByteList&& o) noexcept
        : buf_(std::exchange(o.buf_, nullptr)), cap_(std::exchange(o.cap_, 0)), head_(std::exchange(o.head_, 0)),
          len_(std::exchange(o.len_, 0)) {}
    ByteList& operator=(ByteList&& o) noexcept {
        if (this != &o) {
            release();
            buf_ = std::exchange(o.buf_, nullptr);
            cap_ = std::exchange(o.cap_, 0);
            head_ = std::exchange(o.head_, 0);
            len_ = std::exchange(o.len_, 0);
        }
        return *this;
    }
    ~ByteList() { release(); }

    uint64_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    uint64_t capacity() const { return cap_; }
    // Requires i < size().
    const std::string& at(uint64_t i) const { return buf_[(head_ + i) & (cap_ - 1)]; }
    std::string& at(uint64_t i) { return buf_[(head_ + i) & (cap_ - 1)]; }

    void push_back(std::string s) {
        reserve_one();
        ::new (&buf_[(head_ + len_) & (cap_ - 1)]) std::string(std::move(s));
        ++len_;
    }
    void push_front(std::string s) {
        reserve_one();
        head_ = (head_ + cap_ - 1) & (cap_ - 1);
        ::new (&buf_[head_]) std::string(std::move(s));
        ++len_;
    }
    // Both require a non-empty list; the element is moved out, not copied.
    std::string pop_front() {
        std::string& slot = buf_[head_];
        std::string out = std::move(slot);
        slot.~basic_string();
        head_ = (head_ + 1) & (cap_ - 1);
        --len_;
        return out;
    }
    std::string pop_back() {
        std::string& slot = buf_[(head_ + len_ - 1) & (cap_ - 1)];
        std::string out = std::move(slot);
        slot.~basic_string();
        --len_;
        return out;
    }

private:
    void reserve_one() {
        if (len_ < cap_) return;
        const uint64_t ncap = cap_ == 0 ? 4 : cap_ * 2;
        auto* nbuf = static_cast<std::string*>(allocate_or_abort(ncap * sizeof(std::string), alignof(std::string)));
        for (uint64_t i = 0; i < len_; ++i) {
            std::string& s = at(i);
            ::new (&nbuf[i]) std::string(std::move(s));
            s.~basic_string();
        }
        free_allocated(buf_, alignof(std::string));
        buf_ = nbuf;
        cap_ = ncap;
        head_ = 0;
    }
    void release() {
        for (uint64_t i = 0; i < len_; ++i) {
            std::string& s = at(i);
            give_back_pages(s);
            s.~basic_string();
        }
        free_allocated(buf_, alignof(std::string));
        buf_ = nullptr;
        cap_ = head_ = len_ = 0;
    }

    std::string* buf_ = nullptr;
    uint64_t cap_ = 0;
    uint64_t head_ = 0;
    uint64_t len_ = 0;
};

namespace collection_detail {
inline bool same_bytes(const std::string& a, std::string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}
}  // namespace collection_detail

// A hash's pair. Ending one (an erase, the table's end) gives its large buffers' pages back first.
struct HashPair {
    std::string field;
    std::string value;

    HashPair() = default;
    // A new field's pair, its value empty.
    explicit HashPair(std::string_view f) : field(f) {}
    HashPair(HashPair&&) noexcept = default;
    HashPair& operator=(HashPair&&) noexcept = default;
    ~HashPair() {
        give_back_pages(field);
        give_back_pages(value);
    }
};

// Puts value into the kept string slot and leaves slot's old bytes in value, to be freed with it.
// Never a move assignment: one of a short value (held in the string's own inline buffer) copies it
// into the slot's old heap buffer and keeps that buffer, whatever its size, while the store's memory
// accounting counts only the short value's length. A swap leaves the slot with the new value's own
// buffer (or none), and value with the old one.
inline void replace_value(std::string& slot, std::string& value) noexcept { slot.swap(value); }

class ByteHash {
public:
    ByteHash() : keys_(random_hash_keys()) {}

    uint64_t size() const { return table_.size(); }
    bool empty() const { return table_.empty(); }
    HashPair* find(std::string_view field) const {
        return table_.find(hash(field), [&](const HashPair& p) { return collection_detail::same_bytes(p.field, field); });
    }
    // One lookup: the pair holding field and false, or a new pair (field copied, value empty) and true.
    std::pair<HashPair*, bool> find_or_insert(std::string_view field) {
        const uint64_t h = hash(field);
        if (HashPair* p = table_.find(h, [&](const HashPair& q) { return collection_detail::same_bytes(q.field, field); }))
            return {p, false};
        return {table_.insert_new(h, HashPair(field), hash_of()), true};
    }
    // Sets field to value (a later value replaces an earlier one); true when the field is new. The
    // replaced value's buffer goes with `value` (see replace_value).
    bool set(std::string_view field, std::string value) {
        auto [p, fresh] = find_or_insert(field);
        replace_value(p->value, value);
        give_back_pages(value);
        return fresh;
    }
    // Requires a pair of this hash, as returned by find.
    void erase(HashPair* p) { table_.erase(p); }
    // Makes room for n pairs without further growth (the snapshot loader knows the count up front).
    void reserve(uint64_t n) {
        if (n > table_.capacity()) table_.rehash_to(table_bucket_count_for(n), hash_of());
    }
    template <class Fn>
    void for_each(Fn&& fn) const {
        table_.for_each(fn);
    }
    const OpenTable<HashPair>& table() const { return table_; }

private:
    uint64_t hash(std::string_view s) const { return hash_bytes(keys_, s); }
    struct HashOf {
        const ByteHash* self;
        uint64_t operator()(const HashPair& p) const { return self->hash(p.field); }
    };
    HashOf hash_of() const { return HashOf{this}; }

    HashKeys keys_;
    OpenTable<HashPair> table_;
};

// A set's member as its table slot holds it: the member's bytes, which give their pages back when the
// slot ends (an erase, the table's end). Every member pointer a ByteSet hands out points into one.
struct SetMember : std::string {
    explicit SetMember(std::string&& s) noexcept : std::string(std::move(s)) {}
    SetMember(SetMember&&) noexcept = default;
    ~SetMember() { give_back_pages(*this); }
};

class ByteSet {
public:
    ByteSet() : keys_(random_hash_keys()) {}

    uint64_t size() const { return table_.size(); }
    bool empty() const { return table_.empty(); }
    bool contains(std::string_view m) const { return find(m) != nullptr; }
    std::string* find(std::string_view m) const {
        return table_.find(hash(m), [&](const std::string& s) { return collection_detail::same_bytes(s, m); });
    }
    // True when the member was not present and m has been moved in; a present member stays and m is
    // left as it was, to be freed by the caller.
    bool insert(std::string&& m) {
        const uint64_t h = hash(m);
        if (table_.find(h, [&](const std::string& s) { return collection_detail::same_bytes(s, m); })) return false;
        table_.insert_new(h, SetMember(std::move(m)), hash_of());
        return true;
    }
    // Requires a member of this set, as returned by find.
    void erase(std::string* s) { table_.erase(static_cast<SetMember*>(s)); }
    void reserve(uint64_t n) {
        if (n > table_.capacity()) table_.rehash_to(table_bucket_count_for(n), hash_of());
    }
    // fn(const std::string&) on every member, in slot order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        table_.for_each([&](const SetMember& m) { fn(static_cast<const std::string&>(m)); });
    }
    const OpenTable<SetMember>& table() const { return table_; }

private:
    uint64_t hash(std::string_view s) const { return hash_bytes(keys_, s); }
    struct HashOf {
        const ByteSet* self;
        uint64_t operator()(const std::string& s) const { return self->hash(s); }
    };
    HashOf hash_of() const { return HashOf{this}; }

    HashKeys keys_;
    OpenTable<SetMember> table_;
};

// From this many elements on, moving a collection's elements into a grown table or ring, or freeing
// them, takes microseconds (measured, per element: growing a set's table 10 to 45 ns, a hash's 11 to
// 75, a list's ring 1.5 to 20; freeing 3 to 18, 12 to 85 and 7 to 18 ns): the store tells the thread's
// blocking hook first (see about_to_wait), so a caller that must not keep what it holds through
// long work (the Python binding's interpreter lock) lets go of it. Below it, telling would cost more
// than the work.
inline constexpr uint64_t kLargeCollection = 128;

enum class CollectionTag : uint64_t { List = 0, Hash = 1, Set = 2 };

// The value of a list, hash or set key. The index of the variant is the tag (the snapshot writes the
// tag + 2 as the entry's kind).
struct Collection {
    std::variant<ByteList, ByteHash, ByteSet> value;

    CollectionTag tag() const { return static_cast<CollectionTag>(value.index()); }
    uint64_t element_count() const {
        return std::visit([](const auto& v) { return v.size(); }, value);
    }
    ByteList* list() { return std::get_if<ByteList>(&value); }
    ByteHash* hash() { return std::get_if<ByteHash>(&value); }
    ByteSet* set() { return std::get_if<ByteSet>(&value); }
    const ByteList* list() const { return std::get_if<ByteList>(&value); }
    const ByteHash* hash() const { return std::get_if<ByteHash>(&value); }
    const ByteSet* set() const { return std::get_if<ByteSet>(&value); }
};

static_assert(std::variant_size_v<decltype(Collection::value)> == 3);
static_assert(std::is_same_v<std::variant_alternative_t<0, decltype(Collection::value)>, ByteList>);
static_assert(std::is_same_v<std::variant_alternative_t<1, decltype(Collection::value)>, ByteHash>);
static_assert(std::is_same_v<std::variant_alternative_t<2, decltype(Collection::value)>, ByteSet>);

}  // namespace tolvex
