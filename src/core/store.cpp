// Store construction, the entry primitives, memory accounting, the load-path inserts and len().
#include "core/store.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/expiry.hpp"
#include "core/fork.hpp"
#include "core/persist/persistence.hpp"
#include "core/persist/wal.hpp"

namespace tolvex {

namespace {
uint64_t shard_count_for(uint64_t requested) {
    if (requested <= 1) return 1;
    return std::bit_ceil(requested);
}

// Both hashes inlined into each caller below, so that the public keys are immediates.
[[gnu::always_inline]] inline uint64_t hash_of_key(std::string_view key) {
    const TwoHashes h = hash_bytes_twice(Store::kKeyHasher, process_hash_keys(), key);
    return (h.first & ~uint64_t{0xffffffff}) | (h.second >> 32);
}

// A large key's hash, after the hook is told: out of line, so that key_hash calls nothing for the keys
// of every day.
[[gnu::cold, gnu::noinline]] uint64_t large_key_hash(std::string_view key) {
    about_to_wait();
    return hash_of_key(key);
}
}  // namespace

// A key of one block (16 bytes at most) is hashed before any other test, so that the path of most keys
// is the hash's own (with the large-key test first, short gets measured 2 to 4 % slower).
uint64_t Store::key_hash(std::string_view key) {
    if (key.size() <= 16) [[likely]]
        return hash_of_key(key);
    if (key.size() > kLargeString) [[unlikely]]
        return large_key_hash(key);
    return hash_of_key(key);
}

namespace {
auto entry_hash_of() {
    return [](const Entry& e) { return Store::key_hash(e.key()); };
}
}  // namespace

Entry Entry::new_string(std::string_view key, std::string_view value, uint64_t expires_at, uint32_t lru) {
    Entry e;
    const uint64_t len = key.size() + value.size();
    // Sized by the caller's key and value: a failure is reported to the caller, nothing changed.
    auto* h = static_cast<StringHead*>(std::malloc(sizeof(StringHead) + len));
    if (h == nullptr) throw std::bad_alloc();
    h->len = len;
    h->expires_at = expires_at;
    h->key_len = static_cast<uint32_t>(key.size());
    h->lru = lru;
    char* bytes = reinterpret_cast<char*>(h + 1);
    if (!key.empty()) std::memcpy(bytes, key.data(), key.size());
    if (!value.empty()) std::memcpy(bytes + key.size(), value.data(), value.size());
    e.expires_at.bits_ = reinterpret_cast<uintptr_t>(h) | (expires_at != 0 ? kExpiryBit : 0);
    return e;
}

Entry Entry::new_collection(std::string_view key, Collection collection) {
    Entry e;
    auto* c = new CollectionEntry{std::move(collection), std::string(key), 0, 0};
    e.expires_at.bits_ = reinterpret_cast<uintptr_t>(c) | kCollectionBit;
    return e;
}

void Entry::append(std::string_view more) {
    const uint64_t cap = capacity();
    const uint64_t len = length();
    if (cap - len < more.size()) {
        const uint64_t ncap = grown_capacity(cap, len, more.size());
        const uint64_t total = kSpareWords + sizeof(StringHead) + ncap;
        // Sized by the caller's value; a failed allocation leaves the old buffer as it was.
        char* base;
        if (has_spare_word()) {
            base = static_cast<char*>(std::realloc(allocation(), total));
            if (base == nullptr) throw std::bad_alloc();
        } else {
            // The head moves back by the capacity word, which realloc cannot do in place.
            base = static_cast<char*>(std::malloc(total));
            if (base == nullptr) throw std::bad_alloc();
            std::memcpy(base + kSpareWords, head(), sizeof(StringHead) + len);
            free_block(allocation(), allocation_bytes());
        }
        expires_at.bits_ = reinterpret_cast<uintptr_t>(base + kSpareWords) | kSpareBit | (bits() & kExpiryBit);
        spare_word() = ncap;
    }
    if (!more.empty()) std::memcpy(bytes() + len, more.data(), more.size());
    head()->len = len + more.size();
}

Store::Store(const StoreConfig& config, ClockHandle clock)
    : shards_(shard_count_for(config.shards)),
      table_bytes_(new std::atomic<uint64_t>[shards_.size()]),
      clock_(std::move(clock)),
      shard_mask_(shards_.size() - 1),
      max_memory_(config.max_memory),
      policy_(config.policy) {
    for (uint64_t i = 0; i < shards_.size(); ++i) table_bytes_[i].store(0, std::memory_order_relaxed);
    register_store(this);
}

Store::~Store() { unregister_store(this); }

std::shared_ptr<Store> Store::build(const StoreConfig& config, ClockHandle clock) {
    return std::make_shared<Store>(config, std::move(clock));
}

std::shared_ptr<Store> Store::new_store(const StoreConfig& config) {
    if (config.persist_dir) invariant_failed("a persistent store must be opened with Store::open");
    auto store = build(config, std::make_shared<SystemClock>());
    if (config.sweep_interval_ms != 0) spawn_sweeper(store, Period::from_ms(config.sweep_interval_ms));
    return store;
}

void Store::install(ClockHandle clock, uint64_t max_memory, EvictionPolicy policy,
                    std::unique_ptr<Persistence> persistence) {
    // A fork on another thread meanwhile must see the store with or without its persistence, whole.
    MutexGuard g(store_registry_mutex());
    clock_ = std::move(clock);
    max_memory_ = max_memory;
    policy_ = policy;
    persistence_ = std::move(persistence);
}

uint64_t Store::next_random() {
    constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ull;
    uint64_t z = rng_state_.fetch_add(kGamma, std::memory_order_relaxed) + kGamma;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

uint32_t Store::take_stamp() { return lru_clock_.fetch_add(1, std::memory_order_relaxed); }

void Store::check_string_key(std::string_view key) {
    if (key.size() >= (uint64_t{1} << 32)) invariant_failed("key longer than 4 GiB");
}

Entry* Store::find_entry(uint64_t shard, uint64_t hash, std::string_view key) const {
    return shards_[shard].table.find(hash, [key](const Entry& e) { return e.key_equals(key); });
}

void Store::refresh_footprint(uint64_t shard) {
    const uint64_t f = table_footprint(shards_[shard].table.room());
    const uint64_t old = table_bytes_[shard].exchange(f, std::memory_order_relaxed);
    if (f > old)
        add_used(f - old);
    else if (old > f)
        sub_used(old - f);
}

Entry* Store::table_insert(uint64_t shard, uint64_t hash, Entry entry) {
    OpenTable<Entry>& table = shards_[shard].table;
    // With no budget left, insert_new rehashes every entry, in place or into a grown table.
    if (table.growth_left() == 0 && table.size() >= kLargeTableMove) about_to_wait();
    return table.insert_new(hash, std::move(entry), entry_hash_of());
}

Entry* Store::insert_entry(uint64_t shard, uint64_t hash, Entry entry) {
    add_used(entry.cost());
    Entry* slot = table_insert(shard, hash, std::move(entry));
    refresh_footprint(shard);
    return slot;
}

bool Store::remove_entry(uint64_t shard, uint64_t hash, std::string_view key) {
    auto& table = shards_[shard].table;
    Entry* e = find_entry(shard, hash, key);
    if (e == nullptr) return false;
    // Move the entry out so that its key stays readable for the Del record after the slot is gone.
    Entry victim = std::move(*e);
    table.erase(e);
    sub_used(victim.cost());
    wal_append(*this, [&](WalSink& buf) { encode_key_record(buf, WalRecordType::Del, victim.key()); });
    before_dropping(victim);
    victim = Entry();
    if (table.empty()) {
        if (table.has_storage()) table.clear();
    } else if (table.room() >= 256 && table.size() * 4 < table.room()) {
        const uint64_t items = table.size();
        uint64_t buckets;
        if (items < 4)
            buckets = 4;
        else if (items < 8)
            buckets = 8;
        else if (items < 15)
            buckets = 16;
        else
            buckets = std::bit_ceil(items * 8 / 7);
        if (buckets < table.bucket_count()) {
            if (items >= kLargeTableMove) about_to_wait();
            table.rehash_to(buckets, entry_hash_of());
        }
    }
    refresh_footprint(shard);
    return true;
}

void Store::expire_if_due(uint64_t shard, uint64_t hash, std::string_view key, uint64_t now) {
    Entry* e = find_entry(shard, hash, key);
    if (e != nullptr && !e->live_at(now)) remove_entry(shard, hash, key);
}

void Store::drop_if_empty(uint64_t shard, uint64_t hash, std::string_view key) {
    Entry* e = find_entry(shard, hash, key);
    if (e != nullptr && e->is_collection() && e->coll()->collection.element_count() == 0)
        remove_entry(shard, hash, key);
    refresh_footprint(shard);
}

namespace {
// What inserting one more key costs the table: nothing while its growth budget lasts, else the
// footprint of the grown table minus the current one.
uint64_t table_growth(const OpenTable<Entry>& table) {
    if (table.growth_left() != 0) return 0;
    const uint64_t room = table.room();
    if (room == 0) return 192;
    if (room <= 3) return 160;
    return (room / 7) * 656 + 16 - table_footprint(room);
}
}  // namespace

uint64_t Store::growth_cost(uint64_t shard, uint64_t hash, std::string_view key) {
    SharedGuard g(shards_[shard].lock);
    if (find_entry(shard, hash, key) != nullptr) return 0;
    return table_growth(shards_[shard].table);
}

std::pair<bool, uint64_t> Store::live_cost(uint64_t shard, uint64_t hash, std::string_view key, uint64_t now) {
    SharedGuard g(shards_[shard].lock);
    const Entry* e = find_entry(shard, hash, key);
    if (e != nullptr && e->live_at(now)) return {true, e->cost()};
    return {false, 0};
}

Store::WriteEstimate Store::write_estimate(uint64_t shard, uint64_t hash, std::string_view key, uint64_t now) {
    SharedGuard g(shards_[shard].lock);
    const Entry* e = find_entry(shard, hash, key);
    // A present key, even an expired one, takes no new slot.
    if (e == nullptr) return {table_growth(shards_[shard].table), false, 0};
    if (e->live_at(now)) return {0, true, e->cost()};
    return {0, false, 0};
}

uint64_t Store::len() const {
    const uint64_t now = clock_->now_ms();
    uint64_t total = 0;
    for (const Shard& s : shards_) {
        SharedGuard g(const_cast<RwLock&>(s.lock));
        s.table.for_each([&](const Entry& e) { total += e.live_at(now) ? 1 : 0; });
    }
    return total;
}

void Store::restore_string(std::string_view key, std::string_view value, uint64_t expires_at) {
    const uint64_t h = key_hash(key);
    const uint64_t s = shard_of(h);
    ExclusiveGuard g(shards_[s].lock);
    add_used(restore_string_locked(s, h, key, value, expires_at));
    refresh_footprint(s);
}

void Store::restore_collection(std::string_view key, Collection collection, uint64_t content_bytes,
                               uint64_t expires_at) {
    const uint64_t h = key_hash(key);
    const uint64_t s = shard_of(h);
    ExclusiveGuard g(shards_[s].lock);
    add_used(restore_collection_locked(s, h, key, std::move(collection), content_bytes, expires_at));
    refresh_footprint(s);
}

uint64_t Store::put_restored(uint64_t shard, uint64_t hash, std::string_view key, Entry entry) {
    const uint64_t new_cost = entry.cost();
    if (Entry* e = find_entry(shard, hash, key)) {
        const uint64_t old_cost = e->cost();
        before_dropping(*e);
        *e = std::move(entry);
        return new_cost - old_cost;
    }
    table_insert(shard, hash, std::move(entry));
    return new_cost;
}

uint64_t Store::restore_string_locked(uint64_t shard, uint64_t hash, std::string_view key, std::string_view value,
                                      uint64_t expires_at) {
    check_string_key(key);
    return put_restored(shard, hash, key,
                        Entry::new_string(key, value, expires_at, max_memory_ != 0 ? take_stamp() : 0));
}

uint64_t Store::restore_collection_locked(uint64_t shard, uint64_t hash, std::string_view key, Collection collection,
                                          uint64_t content_bytes, uint64_t expires_at) {
    Entry e = Entry::new_collection(key, std::move(collection));
    e.coll()->content_bytes = content_bytes;
    e.expires_at = expires_at;
    return put_restored(shard, hash, key, std::move(e));
}

}  // namespace tolvex
