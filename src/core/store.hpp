// Store: the sharded keyspace shared by the Python binding, the RESP server and the background threads.
//
// Ownership. A Store is held through std::shared_ptr (the Cache, each Server, a running server's
// connections, a background save); the periodic threads (sweeper, fsync, snapshot) hold std::weak_ptr
// and lock it only while they work.
//
// Lock order, never reversed:
//   save mutex  ->  shard locks (several only in ascending shard order)  ->  WAL mutex  ->  status mutex.
// An operation holds at most one shard lock, except flush (all, exclusive, ascending) and save (all,
// shared, ascending, released one by one). The admission test and evict_one run with no shard lock held.
//
// Members by who may touch them:
//   constant after construction (Store::open may change clock, max_memory, policy and persistence
//   before the store is shared): shards_ count, shard_mask_, clock_, max_memory_, policy_,
//   persistence_ (the key hash has no member: its keys are kKeyHasher and the process's secret);
//   guarded by each shard's lock: that shard's table and entries (an entry's lru stamp may be written
//   under the shared lock, atomically);
//   atomic: used_memory_, table_bytes_, rng_state_, lru_clock_, closed_.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "core/hash.hpp"
#include "core/sync.hpp"
#include "core/table.hpp"
#include "core/value.hpp"

namespace tolvex {

struct Persistence;
struct PersistStats;

enum class EvictionPolicy : uint8_t { NoEviction = 0, AllKeysLru = 1, VolatileLru = 2 };
enum class FsyncPolicy : uint8_t { Always = 0, EverySec = 1, Never = 2 };

struct StoreConfig {
    std::optional<std::string> persist_dir;
    uint64_t snapshot_interval = 300;  // seconds; read only by Store::open
    FsyncPolicy fsync = FsyncPolicy::EverySec;
    uint64_t shards = 64;
    uint64_t max_memory = 0;
    uint64_t sweep_interval_ms = 100;
    EvictionPolicy policy = EvictionPolicy::NoEviction;
};

enum class ListSide : uint8_t { Left, Right };

// The receiver of a collection read's items (see Store::lrange_with), called under the key's shard
// lock: count(n) once with the number of items to come, then item(view) for each of them. A view is
// valid only during its call. Either may throw, which releases the lock.
class ItemSink {
public:
    virtual void count(uint64_t n) = 0;
    virtual void item(std::string_view v) = 0;

protected:
    ~ItemSink() = default;
};

struct alignas(64) Shard {
    RwLock lock;
    OpenTable<Entry> table;
};

// footprint(room): the accounted bytes of a shard table with the given room.
inline uint64_t table_footprint(uint64_t room) {
    if (room == 0) return 0;
    if (room <= 3) return 192;
    return ((room / 7) * 328 + 24) & ~uint64_t{15};
}

// From this many entries on, moving a shard table's entries into a grown, shrunk or rehashed table
// takes microseconds (each entry's key is hashed again, which reads its buffer; measured: 34 to 43 ns
// an entry up to 2,000 entries, 100 to 230 ns past 10,000, so 2,000,000 entries take about half a
// second): the store tells the thread's blocking hook first (see about_to_wait), as it does before
// it moves or frees a large collection's elements (kLargeCollection), so that a caller holding
// something it must not keep through long work (the Python binding's interpreter lock) lets go of it.
// The caller itself still waits for the move, with the shard's lock held.
inline constexpr uint64_t kLargeTableMove = 128;

// A string buffer (key, value and spare room) of more than this many bytes is regrown or freed only
// after the thread's blocking hook is told: the work grows with the buffer (a regrowing append copies
// it into a new one; a free gives a large buffer's pages back to the system). Measured: appending one
// byte to a 256 MiB string took 200 ms (1 GiB: 750 ms), deleting it or setting over it 17 to 24 ms
// (1 GiB: 46 to 65 ms). It is the value length that the binding copies with the interpreter lock
// held (kHeldValueBytes), so a short call does no longer work on a stored string than on a copied one.
// A key counts as well: work on a key of more than kLargeString bytes (hashing it, which every call on
// it does first, then comparing or copying it) is long work, so key_hash tells the hook before it
// hashes one, and a collection's key counts toward its size when it is freed (before_dropping).
inline constexpr uint64_t kLargeString = 16u << 10;

// Whether an entry's buffer is a large string's (see kLargeString).
inline bool large_string(const Entry& e) { return e.is_string() && e.capacity() > kLargeString; }

// Whether freeing an element of a collection (a list element or set member, a hash pair, a replaced
// field value) is long work by the same measure: its buffers hold more than kLargeString bytes. A
// length compare or two, so that small elements pay nothing more.
inline bool large_element(const std::string& s) { return s.capacity() > kLargeString; }
inline bool large_element(const HashPair& p) { return p.field.capacity() + p.value.capacity() > kLargeString; }

// Tells the thread's blocking hook before an entry whose destruction is long work is destroyed or
// replaced: a collection of kLargeCollection elements or more, or one whose key and elements hold more
// than kLargeString bytes (the key's length plus its accounted content_bytes, which counts at least
// every element's length, so one large field or member, or a large key, is enough and no element is
// looked at), or a large string (whose buffer holds its key too).
inline void before_dropping(const Entry& e) {
    if (e.is_collection()) {
        const CollectionEntry* c = e.coll();
        // content_bytes counts bytes the store holds, so the sum does not wrap.
        if (c->content_bytes + c->key.size() > kLargeString || c->collection.element_count() >= kLargeCollection)
            about_to_wait();
    } else if (large_string(e)) {
        about_to_wait();
    }
}

class Store {
public:
    static constexpr uint64_t kRngInit = 0x853c49e6748fea9bull;
    static constexpr HashKeys kKeyHasher{{0x24826a8cce090eb7ull, 0xfe7aafc685543c64ull, 0x77d69664a2c8902bull,
                                          0x83bf7e4c1143521aull}};

    // Common constructor of new and open. Use through std::shared_ptr only.
    static std::shared_ptr<Store> build(const StoreConfig& config, ClockHandle clock);
    // An in-memory store; starts the sweeper when config.sweep_interval_ms is not 0.
    static std::shared_ptr<Store> new_store(const StoreConfig& config);

    // ---- persistence (src/core/persist/)
    // Opens (creating and locking) config.persist_dir, recovers the keyspace from its snapshot and WAL
    // segments, and starts the sweeper and the fsync and snapshot threads. Without a persist_dir, an
    // in-memory store as new_store. Blocks for the whole recovery; a failure releases the directory.
    static IoResult<std::shared_ptr<Store>> open(StoreConfig config);
    // Writes a snapshot and moves the WAL to a new segment, deleting the segments it covers. Saves run
    // one at a time. A failure is also recorded as "save failed: {}" in last_error.
    IoResult<void> save();
    // Stops the periodic threads, writes a final snapshot, syncs and closes the WAL and releases the
    // directory. Never fails (failures land in last_error); a second call does nothing. The store
    // stays usable in memory, unlogged. For an in-memory store it only sets the closed flag.
    void close();
    // A copy of the persistence counters; absent without persistence.
    std::optional<PersistStats> persist_stats() const;

    Store(const StoreConfig& config, ClockHandle clock);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // ---- counting and inspection
    uint64_t len() const;
    uint64_t used_memory() const { return used_memory_.load(std::memory_order_relaxed); }
    uint64_t shard_count() const { return shards_.size(); }
    uint64_t shard_mask() const { return shard_mask_; }
    uint64_t max_memory() const { return max_memory_; }
    EvictionPolicy policy() const { return policy_; }
    uint64_t table_bytes(uint64_t shard) const { return table_bytes_[shard].load(std::memory_order_relaxed); }
    uint64_t now() const { return clock_->now_ms(); }
    Persistence* persistence() const { return persistence_.get(); }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // The hash of a key in the shard tables: every computation of one (operations, batches, eviction,
    // the sweeper, the loaders, the HashOf of growth and rehash) goes through here. Its upper 32 bits
    // are those of hash_bytes under kKeyHasher and choose the shard, the same in every process. Its
    // lower 32 bits, which choose the probed group and the tag inside the shard's table, are the upper
    // 32 bits of hash_bytes under the process's secret keys (the upper halves are ready one step
    // before the whole hash): keys crafted to share a shard, or a whole public hash, still land at
    // unpredictable places in its table. Nothing stored or sent depends on the lower bits; only the
    // tables' slot order (which keys, eviction, the sweeper and the snapshot writer follow) differs
    // between processes. Tables of over 2^25 groups would also take public bits into the group.
    // A key of more than kLargeString bytes is long work from here on: the thread's blocking hook is
    // told before it is hashed.
    static uint64_t key_hash(std::string_view key);
    uint64_t shard_of(uint64_t hash) const {
        return static_cast<uint32_t>(hash >> 32) & static_cast<uint32_t>(shard_mask_);
    }
    uint64_t next_random();

    // ---- string operations
    StoreResult<std::optional<std::string>> get(std::string_view key);
    // get, copying a found value into out (whose capacity is reused); true when found.
    StoreResult<bool> get_into(std::string_view key, std::string& out);
    // get, handing a found value to sink while the shard's shared lock is held (the view is valid only
    // during the call; sink may throw, which releases the lock); true when found.
    StoreResult<bool> get_with(std::string_view key, FunctionRef<void(std::string_view)> sink);
    std::vector<std::optional<std::string>> mget(std::span<const std::string_view> keys);
    // get_with for each key, batched (see batch.cpp): sink(i, value) for each key i found holding a
    // string, called under that key's shard lock (shared; other shard locks may be held too); the
    // keys are visited in shard order, not in the given order.
    void get_many(std::span<const std::string_view> keys, FunctionRef<void(size_t, std::string_view)> sink);
    StoreResult<bool> set(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_ms, bool nx,
                          bool xx);
    StoreResult<void> mset(std::span<const std::pair<std::string_view, std::string_view>> pairs);
    StoreResult<uint64_t> append(std::string_view key, std::string_view value);
    StoreResult<int64_t> incr_by(std::string_view key, int64_t delta);

    // ---- key and keyspace operations
    uint64_t del(std::span<const std::string_view> keys);
    // Whether key is present and live: live_cost's answer at the present instant, the clock read only
    // when the entry found carries an expiry. Neither stamps nor removes.
    bool exists(std::string_view key);
    int64_t pttl(std::string_view key);
    bool pexpire(std::string_view key, uint64_t ms);
    bool persist(std::string_view key);
    std::vector<std::string> keys(std::string_view pattern);
    void flush();

    // ---- hash operations
    StoreResult<bool> hset(std::string_view key, std::string_view field, std::string value);
    StoreResult<std::optional<std::string>> hget(std::string_view key, std::string_view field);
    // hget, handing a found value to sink under the shard's shared lock, as get_with; true when found.
    StoreResult<bool> hget_with(std::string_view key, std::string_view field,
                                FunctionRef<void(std::string_view)> sink);
    StoreResult<uint64_t> hdel(std::string_view key, std::span<const std::string_view> fields);
    StoreResult<uint64_t> hlen(std::string_view key);
    StoreResult<std::vector<std::pair<std::string, std::string>>> hgetall(std::string_view key);
    // hgetall through an ItemSink: field and value alternating, pair after pair (count gets twice the
    // number of pairs). The sink is not called for a missing key, nor on WrongType.
    StoreResult<void> hgetall_with(std::string_view key, ItemSink& sink);

    // ---- list operations
    StoreResult<uint64_t> push(std::string_view key, std::vector<std::string> values, ListSide side);
    StoreResult<std::optional<std::string>> pop(std::string_view key, ListSide side);
    // pop, for a caller that must be ready for the element before it leaves the list (the binding makes the
    // bytes object of its result first: a failure to make it must leave the list as it was). ready(element)
    // is called under the shard lock with the element a pop takes now, and the element is popped (and
    // logged) only when it answers true; the view is not valid after ready returns. Absent for a missing
    // key, an empty list, or a refusal (ready was called); a refused pop changes nothing but what a read
    // does: an expired key is removed, the list stamped.
    StoreResult<std::optional<std::string>> pop_if(std::string_view key, ListSide side,
                                                   FunctionRef<bool(std::string_view)> ready);
    StoreResult<uint64_t> llen(std::string_view key);
    StoreResult<std::vector<std::string>> lrange(std::string_view key, int64_t start, int64_t stop);
    // lrange through an ItemSink, front to back; the sink is not called for a missing key.
    StoreResult<void> lrange_with(std::string_view key, int64_t start, int64_t stop, ItemSink& sink);

    // ---- set operations
    StoreResult<uint64_t> sadd(std::string_view key, std::vector<std::string> members);
    StoreResult<uint64_t> srem(std::string_view key, std::span<const std::string_view> members);
    StoreResult<uint64_t> scard(std::string_view key);
    StoreResult<std::vector<std::string>> smembers(std::string_view key);
    // smembers through an ItemSink; the sink is not called for a missing key.
    StoreResult<void> smembers_with(std::string_view key, ItemSink& sink);
    StoreResult<bool> sismember(std::string_view key, std::string_view member);

    // ---- load path (no admission, no WAL record); each takes the key's shard lock exclusively
    void restore_string(std::string_view key, std::string_view value, uint64_t expires_at);
    void restore_collection(std::string_view key, Collection collection, uint64_t content_bytes,
                            uint64_t expires_at);
    // The same inserts for a loader that holds shard `shard`'s exclusive lock and has hashed the key
    // (hash must be key_hash(key) and shard shard_of(hash)). They leave used_memory and the shard's
    // footprint alone and return the change of the entries' cost (wrapping: the new cost minus the
    // replaced one), so that a loader applying many records to one shard pays for the shared counter
    // once: it adds the sum with add_used and calls refresh_footprint(shard) before it lets go of the
    // shard. The end state is the one the unlocked forms give.
    uint64_t restore_string_locked(uint64_t shard, uint64_t hash, std::string_view key, std::string_view value,
                                   uint64_t expires_at);
    uint64_t restore_collection_locked(uint64_t shard, uint64_t hash, std::string_view key, Collection collection,
                                       uint64_t content_bytes, uint64_t expires_at);

    // ---- eviction and admission
    // Removes one key chosen by sampled LRU; false when no candidate was found. No shard lock held.
    bool evict_one(bool volatile_only);
    // The admission test: ok, or OutOfMemory. No shard lock held.
    StoreResult<void> admit(uint64_t need);
    // Estimates for the admission test; each takes and releases the shard's shared lock.
    uint64_t growth_cost(uint64_t shard, uint64_t hash, std::string_view key);
    std::pair<bool, uint64_t> live_cost(uint64_t shard, uint64_t hash, std::string_view key, uint64_t now);
    // Both answers in one hold of the lock and one lookup, as the two calls would give them.
    struct WriteEstimate {
        uint64_t growth;
        bool live;
        uint64_t cost;
    };
    WriteEstimate write_estimate(uint64_t shard, uint64_t hash, std::string_view key, uint64_t now);

    // ---- entry primitives: the caller holds the shard's exclusive lock
    // insert_entry and remove_entry (and so every write built on them) tell the thread's blocking hook
    // before long work: a growth, shrink or rehash of the shard table that moves kLargeTableMove
    // entries or more, the free of a large collection (many elements, or large ones: before_dropping)
    // or a large string. The work then runs with the lock still held.
    // Stores entry as a new key: the caller has found its key absent (or removed it) under the same
    // lock, so no lookup is repeated here. Charges the cost and refreshes the footprint; returns the
    // entry's slot.
    Entry* insert_entry(uint64_t shard, uint64_t hash, Entry entry);
    bool remove_entry(uint64_t shard, uint64_t hash, std::string_view key);
    void expire_if_due(uint64_t shard, uint64_t hash, std::string_view key, uint64_t now);
    void drop_if_empty(uint64_t shard, uint64_t hash, std::string_view key);
    void refresh_footprint(uint64_t shard);
    Entry* find_entry(uint64_t shard, uint64_t hash, std::string_view key) const;
    // The LRU stamp for an access or a new entry: the previous counter value, or 0 without a limit.
    uint32_t take_stamp();
    void stamp(const Entry& e) {
        if (max_memory_ != 0) e.store_lru(take_stamp());
    }
    // Adds (positive) or subtracts (negative) from used_memory, wrapping.
    void add_used(uint64_t n) { used_memory_.fetch_add(n, std::memory_order_relaxed); }
    void sub_used(uint64_t n) { used_memory_.fetch_sub(n, std::memory_order_relaxed); }

    Shard& shard(uint64_t i) { return shards_[i]; }
    const Shard& shard(uint64_t i) const { return shards_[i]; }

    // Set once by Store::open before the store is shared.
    void install(ClockHandle clock, uint64_t max_memory, EvictionPolicy policy,
                 std::unique_ptr<Persistence> persistence);
    // Set once by close; true when this call set it.
    bool mark_closed() { return !closed_.exchange(true, std::memory_order_acq_rel); }

private:
    enum class Settled : uint8_t { Fits, CandidateLeft, Refused };
    // The admission test's last word after a walk of evict_one found no candidate: with every shard's
    // shared lock held, whether the need fits now, or an evictable key is left, or neither.
    Settled settle_admission(bool volatile_only, uint64_t need);
    // The admission need of append(key, `more` bytes); takes and releases the shard's shared lock.
    uint64_t append_need(uint64_t shard, uint64_t hash, std::string_view key, uint64_t more, uint64_t now);
    static void check_string_key(std::string_view key);
    // mset's batched path, for a store without a memory limit or persistence.
    void set_many(std::span<const std::pair<std::string_view, std::string_view>> pairs);
    void put_entry(uint64_t shard, uint64_t hash, Entry* existing, Entry fresh);
    // The one way an entry enters a shard table: insert_new, after telling the hook when the insert
    // grows or rehashes a table of kLargeTableMove entries or more.
    Entry* table_insert(uint64_t shard, uint64_t hash, Entry entry);
    // insert_entry without the accounting, over an existing entry of the key when there is one: the
    // cost change of the entries, wrapping.
    uint64_t put_restored(uint64_t shard, uint64_t hash, std::string_view key, Entry entry);

    std::unique_ptr<Persistence> persistence_;
    std::vector<Shard> shards_;
    std::unique_ptr<std::atomic<uint64_t>[]> table_bytes_;
    ClockHandle clock_;
    uint64_t shard_mask_ = 0;
    uint64_t max_memory_ = 0;
    // Each hot counter on a cache line of its own: every writer updates used_memory_ (and every stamp
    // lru_clock_), and sharing a line with the constant fields above would make every operation's
    // reads of shard_mask_, max_memory_ and clock_ miss.
    alignas(64) std::atomic<uint64_t> used_memory_{0};
    alignas(64) std::atomic<uint64_t> rng_state_{kRngInit};
    alignas(64) std::atomic<uint32_t> lru_clock_{0};
    EvictionPolicy policy_ = EvictionPolicy::NoEviction;
    std::atomic<bool> closed_{false};
};

static_assert(well_formed_hash_keys(Store::kKeyHasher));

using StoreHandle = std::shared_ptr<Store>;

}  // namespace tolvex
