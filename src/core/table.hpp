// OpenTable: the open-addressing hash table under every shard, hash and set.
//
// Layout. One allocation holds the control bytes and then the slots; from 64 slots on it starts on a
// cache line (the slots then do too). The B slots (B = 0 or a power of two >= 4) are split into groups
// of 16; a table with fewer than 16 slots is one group whose control array is padded to 16 bytes
// with EMPTY. Each control byte is EMPTY (0x80), DELETED (0xfe, an erase mark) or FULL: the low 7
// bits of the slot's hash (its tag). A lookup compares the tag of a whole group at once (SSE2), and
// only on a tag match calls the caller's equality test, which compares lengths before bytes.
//
// Probing. The first group is (hash >> 7) mod groups; then groups at triangular offsets, which visit
// every group once in `groups` steps. A lookup stops at the first group that holds an EMPTY byte.
//
// Capacity and growth (figures the memory accounting depends on, checked exactly by the tests):
//   capacity = 3 when B = 4, B / 8 * 7 when B >= 8;
//   room = items + growth budget; a table without erase marks has room == capacity;
//   an insert of a new key with no budget left rehashes in place when items + 1 <= capacity / 2 and
//   otherwise moves to bucket_count_for(max(items + 1, capacity + 1)), where bucket_count_for(n) is 4
//   for n <= 3, 8 for n <= 7, else the next power of two of n * 8 / 7.
//   So the 1st insert gives B = 4 (room 3), the 4th B = 8 (room 7), the 8th B = 16 (room 14).
// Erase. A slot whose group still holds an EMPTY byte becomes EMPTY again and returns to the budget;
// otherwise (some lookup may have probed past it) it becomes DELETED and leaves the room until the
// next rehash. Single-group tables therefore never hold erase marks.
//
// The table stores no hashes: growing and rehashing call a HashOf functor on each slot. It is not
// thread-safe; its owner (a shard under its lock, or a collection inside an entry) serialises access.
// The one exception is prefetch_group, which may run unlocked (it only prefetches; see there).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include <emmintrin.h>

#include "core/error.hpp"

namespace tolvex {

namespace table_detail {
constexpr uint8_t kEmpty = 0x80;
constexpr uint8_t kDeleted = 0xfe;
constexpr size_t kGroup = 16;

inline uint32_t match_byte(const uint8_t* g, uint8_t b) {
    __m128i ctrl = _mm_load_si128(reinterpret_cast<const __m128i*>(g));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(ctrl, _mm_set1_epi8(static_cast<char>(b)))));
}
// EMPTY and DELETED are the bytes with the top bit set.
inline uint32_t match_free(const uint8_t* g) {
    __m128i ctrl = _mm_load_si128(reinterpret_cast<const __m128i*>(g));
    return static_cast<uint32_t>(_mm_movemask_epi8(ctrl));
}
inline uint32_t match_full(const uint8_t* g) { return ~match_free(g) & 0xffffu; }
}  // namespace table_detail

inline uint64_t table_capacity_for(uint64_t buckets) {
    if (buckets == 0) return 0;
    if (buckets == 4) return 3;
    return buckets / 8 * 7;
}

inline uint64_t table_bucket_count_for(uint64_t n) {
    if (n <= 3) return 4;
    if (n <= 7) return 8;
    return std::bit_ceil(n * 8 / 7);
}

template <class Slot>
class OpenTable {
public:
    OpenTable() = default;
    OpenTable(const OpenTable&) = delete;
    OpenTable& operator=(const OpenTable&) = delete;
    OpenTable(OpenTable&& o) noexcept { steal(o); }
    OpenTable& operator=(OpenTable&& o) noexcept {
        if (this != &o) {
            destroy();
            steal(o);
        }
        return *this;
    }
    ~OpenTable() { destroy(); }

    uint64_t size() const { return items_; }
    bool empty() const { return items_ == 0; }
    uint64_t bucket_count() const { return buckets_; }
    uint64_t capacity() const { return table_capacity_for(buckets_); }
    uint64_t growth_left() const { return growth_left_; }
    uint64_t room() const { return items_ + growth_left_; }
    bool has_storage() const { return buckets_ != 0; }

    // Finds the slot for which eq(slot) holds among slots tagged like hash; nullptr if none.
    template <class Eq>
    Slot* find(uint64_t hash, Eq&& eq) const {
        if (buckets_ == 0) return nullptr;
        const uint8_t tag = tag_of(hash);
        const uint64_t gmask = groups() - 1;
        uint64_t g = group_of(hash) & gmask;
        for (uint64_t step = 1;; ++step) {
            const uint8_t* c = ctrl_ + g * table_detail::kGroup;
            for (uint32_t m = table_detail::match_byte(c, tag); m != 0; m &= m - 1) {
                uint64_t i = g * table_detail::kGroup + static_cast<unsigned>(std::countr_zero(m));
                if (eq(slots_[i])) return &slots_[i];
            }
            if (table_detail::match_byte(c, table_detail::kEmpty) != 0 || step > gmask) return nullptr;
            g = (g + step) & gmask;
        }
    }

    // Prefetch hints, which overlap a lookup's cache misses with other work (a batch overlaps several
    // keys' misses this way). Neither changes anything or answers anything: find() still decides.
    //
    // prefetch_group: the first probed group of hash, its control bytes and all its slots. It may be
    // called WITHOUT the owner's lock, while another thread changes the table: it reads the storage
    // pointer and the bucket count with relaxed atomic loads (every change stores them the same way)
    // and only prefetches, which never faults, so a stale or mixed view costs a useless prefetch and
    // nothing else. A reader calls it before it takes its lock, so that the slot's cache miss overlaps
    // the lock's atomic operation instead of following it.
    void prefetch_group(uint64_t hash) const {
        const auto* ctrl = __atomic_load_n(&ctrl_, __ATOMIC_RELAXED);
        const uint64_t buckets = __atomic_load_n(&buckets_, __ATOMIC_RELAXED);
        if (ctrl == nullptr || buckets == 0) return;
        const uint64_t groups = buckets < table_detail::kGroup ? 1 : buckets / table_detail::kGroup;
        const uint64_t g = group_of(hash) & (groups - 1);
        __builtin_prefetch(ctrl + g * table_detail::kGroup);
        const char* slots = reinterpret_cast<const char*>(ctrl) + slots_offset(ctrl_bytes_for(buckets));
        const char* first = slots + g * table_detail::kGroup * sizeof(Slot);
        constexpr uint64_t kGroupBytes = table_detail::kGroup * sizeof(Slot);
        for (uint64_t off = 0; off < kGroupBytes; off += 64) __builtin_prefetch(first + off);
    }
    // for_first_matches: fn(slot) on the slots of the first probed group whose tag matches hash (the
    // caller's lock held), for the caller to prefetch what a slot points to.
    template <class Fn>
    void for_first_matches(uint64_t hash, Fn&& fn) const {
        if (buckets_ == 0) return;
        const uint64_t g = group_of(hash) & (groups() - 1);
        for (uint32_t m = table_detail::match_byte(ctrl_ + g * table_detail::kGroup, tag_of(hash)); m != 0; m &= m - 1)
            fn(slots_[g * table_detail::kGroup + static_cast<unsigned>(std::countr_zero(m))]);
    }

    // Inserts a slot for a key known to be absent, growing or rehashing first when the budget is used
    // up. hash_of(slot) must give the hash the slot was inserted with.
    template <class HashOf>
    Slot* insert_new(uint64_t hash, Slot&& value, HashOf&& hash_of) {
        if (growth_left_ == 0) {
            const uint64_t cap = capacity();
            if (items_ + 1 <= cap / 2)
                rehash_to(buckets_, hash_of);
            else
                rehash_to(table_bucket_count_for(std::max(items_ + 1, cap + 1)), hash_of);
        }
        uint64_t i = find_free(hash);
        if (ctrl_[i] == table_detail::kEmpty) --growth_left_;
        ctrl_[i] = tag_of(hash);
        ++items_;
        return ::new (static_cast<void*>(&slots_[i])) Slot(std::move(value));
    }

    // Removes the slot (which must be a full slot of this table) and destroys its value.
    void erase(Slot* s) {
        uint64_t i = static_cast<uint64_t>(s - slots_);
        const uint8_t* group = ctrl_ + (i & ~(table_detail::kGroup - 1));
        if (table_detail::match_byte(group, table_detail::kEmpty) != 0) {
            ctrl_[i] = table_detail::kEmpty;
            ++growth_left_;
        } else {
            ctrl_[i] = table_detail::kDeleted;
        }
        --items_;
        s->~Slot();
    }

    // Moves every slot into a table of `buckets` slots (0 frees the storage; requires no items).
    template <class HashOf>
    void rehash_to(uint64_t buckets, HashOf&& hash_of) {
        OpenTable fresh;
        fresh.allocate(buckets);
        if (buckets_ != 0) {
            for (uint64_t i = 0; i < buckets_; ++i) {
                if (!is_full(i)) continue;
                uint64_t h = hash_of(slots_[i]);
                uint64_t j = fresh.find_free(h);
                fresh.ctrl_[j] = tag_of(h);
                ::new (static_cast<void*>(&fresh.slots_[j])) Slot(std::move(slots_[i]));
                slots_[i].~Slot();
                ctrl_[i] = table_detail::kEmpty;
            }
            fresh.items_ = items_;
            fresh.growth_left_ = fresh.capacity() - items_;
            items_ = 0;
        }
        destroy();
        steal(fresh);
    }

    // Drops every slot and the storage.
    void clear() {
        destroy();
        items_ = growth_left_ = 0;
        set_storage(nullptr, 0);
    }

    // Slot-order iteration: index i in [0, bucket_count()).
    bool is_full(uint64_t i) const { return (ctrl_[i] & 0x80) == 0; }
    Slot& slot_at(uint64_t i) const { return slots_[i]; }

    template <class Fn>
    void for_each(Fn&& fn) const {
        for (uint64_t i = 0; i < buckets_; ++i)
            if (is_full(i)) fn(slots_[i]);
    }

    // The slot index of the n-th full slot in slot order (n < size()), counting whole groups at once.
    uint64_t nth_full_index(uint64_t n) const {
        const uint64_t ng = groups();
        for (uint64_t g = 0; g < ng; ++g) {
            uint32_t m = table_detail::match_full(ctrl_ + g * table_detail::kGroup);
            uint64_t c = static_cast<uint64_t>(std::popcount(m));
            if (n < c) {
                for (; n > 0; --n) m &= m - 1;
                return g * table_detail::kGroup + static_cast<unsigned>(std::countr_zero(m));
            }
            n -= c;
        }
        return buckets_;
    }

private:
    static uint8_t tag_of(uint64_t hash) { return static_cast<uint8_t>(hash & 0x7f); }
    static uint64_t group_of(uint64_t hash) { return hash >> 7; }
    uint64_t groups() const { return buckets_ < table_detail::kGroup ? 1 : buckets_ / table_detail::kGroup; }
    static uint64_t ctrl_bytes_for(uint64_t buckets) {
        return buckets < table_detail::kGroup ? table_detail::kGroup : buckets;
    }
    uint64_t ctrl_bytes() const { return ctrl_bytes_for(buckets_); }
    static uint64_t slots_offset(uint64_t ctrl_bytes) {
        constexpr uint64_t a = alignof(Slot) > 16 ? alignof(Slot) : 16;
        return (ctrl_bytes + a - 1) / a * a;
    }
    // Tables of 64 buckets or more start on a cache line; their control bytes fill whole lines, so
    // the slots do too, and a group of 16 slots of 8 bytes is exactly two lines. Smaller tables (most
    // hashes and sets) keep the allocator's alignment and need no padding.
    static uint64_t alignment_for(uint64_t buckets) {
        return std::max<uint64_t>(alignof(Slot), buckets >= 64 ? 64 : 16);
    }

    uint64_t find_free(uint64_t hash) const {
        const uint64_t gmask = groups() - 1;
        const uint32_t valid = buckets_ < table_detail::kGroup ? (1u << buckets_) - 1 : 0xffffu;
        uint64_t g = group_of(hash) & gmask;
        for (uint64_t step = 1;; ++step) {
            uint32_t m = table_detail::match_free(ctrl_ + g * table_detail::kGroup) & valid;
            if (m != 0) return g * table_detail::kGroup + static_cast<unsigned>(std::countr_zero(m));
            g = (g + step) & gmask;
        }
    }

    // ctrl_ and buckets_ are read by prefetch_group without the owner's lock: every store to them
    // is a relaxed atomic store (a plain store on the machines we build for).
    void set_storage(uint8_t* ctrl, uint64_t buckets) {
        __atomic_store_n(&ctrl_, ctrl, __ATOMIC_RELAXED);
        __atomic_store_n(&buckets_, buckets, __ATOMIC_RELAXED);
    }

    void allocate(uint64_t buckets) {
        items_ = 0;
        growth_left_ = table_capacity_for(buckets);
        if (buckets == 0) {
            mem_ = nullptr;
            slots_ = nullptr;
            set_storage(nullptr, 0);
            return;
        }
        const uint64_t cb = ctrl_bytes_for(buckets);
        const uint64_t off = slots_offset(cb);
        mem_ = allocate_or_abort(off + buckets * sizeof(Slot), alignment_for(buckets));
        auto* ctrl = static_cast<uint8_t*>(mem_);
        std::memset(ctrl, table_detail::kEmpty, cb);
        slots_ = reinterpret_cast<Slot*>(static_cast<char*>(mem_) + off);
        set_storage(ctrl, buckets);
    }

    void destroy() {
        if (mem_ == nullptr) return;
        if (items_ != 0)
            for (uint64_t i = 0; i < buckets_; ++i)
                if (is_full(i)) slots_[i].~Slot();
        free_allocated(mem_, alignment_for(buckets_));
        mem_ = nullptr;
        slots_ = nullptr;
        __atomic_store_n(&ctrl_, nullptr, __ATOMIC_RELAXED);
    }

    void steal(OpenTable& o) {
        mem_ = std::exchange(o.mem_, nullptr);
        slots_ = std::exchange(o.slots_, nullptr);
        items_ = std::exchange(o.items_, 0);
        growth_left_ = std::exchange(o.growth_left_, 0);
        set_storage(o.ctrl_, o.buckets_);
        o.set_storage(nullptr, 0);
    }

    void* mem_ = nullptr;
    uint8_t* ctrl_ = nullptr;
    Slot* slots_ = nullptr;
    uint64_t buckets_ = 0;
    uint64_t items_ = 0;
    uint64_t growth_left_ = 0;
};

}  // namespace tolvex
