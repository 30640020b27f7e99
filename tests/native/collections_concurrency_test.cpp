/*
 * A stress test: several threads push, pop, add and remove at once on lists, sets and a hash that
 * all of them share, and on a list and a set of their own, spread over four shards. Each thread
 * tallies only the changes the store reported as done. After every thread has joined, the test
 * checks four things: each own key's size equals its owner's tally, each shared key's size equals
 * the summed tallies, every stored collection is non-empty with a `content_bytes` that matches its
 * elements, and `used_memory` equals `accounted_total`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "collection_fixture.hpp"
#include "core/store.hpp"

namespace tolvex {
namespace {

using testing::accounted_total;
using testing::make_collection_store;

// One slot per thread in a vector sized before any thread starts. Each thread writes only its own
// slot, so the counters need no atomics. The main thread reads them only after `join`, which makes
// every write visible.
struct ThreadCounts {
    uint64_t own_pushes = 0, own_pops = 0;
    uint64_t shared_pushes = 0, shared_pops = 0;
    uint64_t shared_set_added = 0, shared_set_removed = 0;
    uint64_t own_set_added = 0, own_set_removed = 0;
    uint64_t hash_new = 0, hash_removed = 0;
    // Set when a whole-collection read returns an element or field without ':'. Every tag and
    // field the threads write contains one, so such an element could not have been written by any
    // thread.
    bool bad_read = false;
};

// Writers and readers on keys shared by every thread and on keys of their own, across a few shards;
// afterwards the counts must add up, no collection may be left empty, and used_memory must equal the
// sum of the entries' costs and table footprints. With a memory limit set, every access also stamps.
TEST(CollectionsConcurrency, CountsAndAccountingAddUpAfterMixedWriters) {
    // Between four and eight threads. If `hardware_concurrency` returns 0 (unknown), `min` gives 0
    // and `max` raises it to 4. With 16 cores the count is 8, and with 2 cores it is 4.
    const unsigned threads = std::max(4u, std::min(8u, std::thread::hardware_concurrency()));
    constexpr int kIterations = 3000;
    // The limit (2^40 bytes) is far beyond what the test writes, so no write is refused for
    // memory. `NoEviction` keeps every key in place, so the tallies stay exact.
    auto store = make_collection_store(4, uint64_t{1} << 40, EvictionPolicy::NoEviction);
    std::vector<ThreadCounts> counts(threads);
    // The workers spin until every thread exists, so their operations overlap instead of running
    // one after another as they are created.
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        // `t` is captured by value, so each thread keeps its own index. The rest is captured by
        // reference: the store, `counts` (never resized while threads run) and `go`.
        pool.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            Store& s = *store;
            ThreadCounts& c = counts[t];
            const std::string me = std::to_string(t);
            const std::string own_list = "list:" + me, own_set = "set:" + me;
            for (int i = 0; i < kIterations; ++i) {
                const std::string tag = me + ":" + std::to_string(i);
                // `.value()` on `pop` requires the call itself to succeed. The inner `has_value`
                // tells whether an element came back, and only then is the pop counted.
                if (s.push(own_list, {tag}, ListSide::Right).has_value()) ++c.own_pushes;
                if (i % 3 == 0 && s.pop(own_list, ListSide::Left).value().has_value()) ++c.own_pops;

                // Another thread may pop this element first, or the shared list may be empty when
                // this thread pops. Only the operations the store confirmed are counted, so the
                // total still balances.
                if (s.push("list:shared", {tag}, ListSide::Left).has_value()) ++c.shared_pushes;
                if (s.pop("list:shared", (i & 1) ? ListSide::Left : ListSide::Right).value().has_value())
                    ++c.shared_pops;

                // `sadd` returns how many members were new. Tags are unique per thread and
                // iteration, so this normally adds 1.
                c.shared_set_added += s.sadd("set:shared", {tag}).value();
                // On odd iterations the thread removes the tag it added one iteration earlier.
                // Only this thread ever added that tag, so about half of each thread's tags stay
                // in the shared set.
                if (i % 2 == 1) {
                    const std::string prev = me + ":" + std::to_string(i - 1);
                    const std::string_view m[] = {prev};
                    c.shared_set_removed += s.srem("set:shared", m).value();
                }

                // Members cycle through "0" to "49", so after the first fifty iterations an add
                // counts only if that member was removed earlier.
                c.own_set_added += s.sadd(own_set, {std::to_string(i % 50)}).value();
                // Every seventh iteration removes the member just added. It is present at that
                // point, so `own_set_removed` goes up by 1.
                if (i % 7 == 0) {
                    const std::string m0 = std::to_string(i % 50);
                    const std::string_view m[] = {m0};
                    c.own_set_removed += s.srem(own_set, m).value();
                }

                // Each thread rewrites only its own 20 fields of the shared hash. `hset` reports
                // true only when the field was new, so `hash_new` minus `hash_removed` tracks the
                // field count.
                const std::string field = me + ":" + std::to_string(i % 20);
                if (s.hset("hash:shared", field, tag).value()) ++c.hash_new;
                if (i % 5 == 0) {
                    const std::string_view f[] = {field};
                    c.hash_removed += s.hdel("hash:shared", f).value();
                }

                // Every 64th iteration, the whole-collection readers run while other threads write
                // to the same keys.
                if (i % 64 == 0) {
                    const auto range = s.lrange("list:shared", 0, -1).value();
                    for (const std::string& v : range)
                        if (v.find(':') == std::string::npos) c.bad_read = true;
                    const auto members = s.smembers("set:shared").value();
                    for (const std::string& m : members)
                        if (m.find(':') == std::string::npos) c.bad_read = true;
                    const auto pairs = s.hgetall("hash:shared").value();
                    for (const auto& [f, v] : pairs)
                        if (f.find(':') == std::string::npos || v.find(':') == std::string::npos) c.bad_read = true;
                    (void)s.sismember("set:shared", tag).value();
                    (void)s.llen(own_list).value();
                }
            }
        });
    }
    // All threads are already created at this point, so setting the flag releases them together.
    // `join` orders every thread's writes before the checks below.
    go.store(true);
    for (auto& th : pool) th.join();

    ThreadCounts total;
    for (unsigned t = 0; t < threads; ++t) {
        const ThreadCounts& c = counts[t];
        EXPECT_FALSE(c.bad_read) << t;
        // Only thread `t` touches its own keys, so their sizes must equal that thread's tallies
        // exactly.
        EXPECT_EQ(store->llen("list:" + std::to_string(t)).value(), c.own_pushes - c.own_pops) << t;
        EXPECT_EQ(store->scard("set:" + std::to_string(t)).value(), c.own_set_added - c.own_set_removed) << t;
        total.shared_pushes += c.shared_pushes;
        total.shared_pops += c.shared_pops;
        total.shared_set_added += c.shared_set_added;
        total.shared_set_removed += c.shared_set_removed;
        total.hash_new += c.hash_new;
        total.hash_removed += c.hash_removed;
    }
    // The shared keys balance only as sums over all threads, because one thread may pop or remove
    // what another added.
    EXPECT_EQ(store->llen("list:shared").value(), total.shared_pushes - total.shared_pops);
    EXPECT_EQ(store->scard("set:shared").value(), total.shared_set_added - total.shared_set_removed);
    EXPECT_EQ(store->hlen("hash:shared").value(), total.hash_new - total.hash_removed);

    // No operation leaves an empty collection, and every content_bytes matches its elements.
    for (uint64_t i = 0; i < store->shard_count(); ++i) {
        // The table is walked without taking the shard lock, which relies on every worker thread
        // having already joined.
        store->shard(i).table.for_each([&](const Entry& e) {
            // The test only ever writes lists, sets and hashes, so any string entry here would be
            // unexpected.
            ASSERT_TRUE(e.is_collection());
            const CollectionEntry* ce = e.coll();
            // A pop or removal that takes out the last element must delete the key. An entry with
            // zero elements means some path skipped that.
            EXPECT_GT(ce->collection.element_count(), 0u) << ce->key;
            uint64_t content = 0;
            // The expected content is rebuilt from the elements with the same `element_cost` and
            // `pair_cost` the store charges. A single missed update under contention would show up
            // as a mismatch here.
            if (const ByteList* l = ce->collection.list())
                for (uint64_t j = 0; j < l->size(); ++j) content += element_cost(l->at(j).size());
            if (const ByteSet* st = ce->collection.set())
                st->for_each([&](const std::string& m) { content += element_cost(m.size()); });
            if (const ByteHash* h = ce->collection.hash())
                h->for_each([&](const HashPair& p) { content += pair_cost(p.field.size(), p.value.size()); });
            EXPECT_EQ(ce->content_bytes, content) << ce->key;
        });
    }
    // `accounted_total` takes each shard lock shared and also checks each table's footprint
    // against its room.
    EXPECT_EQ(store->used_memory(), accounted_total(*store));
}

}  // namespace
}  // namespace tolvex
