// The whole-collection readers in their sink form (lrange_with, hgetall_with, smembers_with): the
// count comes once, before any item, and matches the items that follow; a missing key calls nothing.
// The Python binding decides from the count whether to copy the items with the interpreter lock held.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collection_fixture.hpp"
#include "core/store.hpp"

namespace tolvex {
namespace {

using testing::make_collection_store;
using testing::strings;

struct Recorder final : ItemSink {
    std::vector<uint64_t> counts;
    std::vector<std::string> items;
    void count(uint64_t n) override {
        EXPECT_TRUE(items.empty()) << "count after an item";
        counts.push_back(n);
    }
    void item(std::string_view v) override { items.emplace_back(v); }
};

TEST(CollectionReaders, CountComesFirstAndMatchesTheItems) {
    auto s = make_collection_store();
    ASSERT_TRUE(s->push("l", strings({"0", "1", "2", "3", "4"}), ListSide::Right).has_value());
    ASSERT_TRUE(s->hset("h", "f", "v").has_value());
    ASSERT_TRUE(s->hset("h", "g", "w").has_value());
    ASSERT_TRUE(s->sadd("s", strings({"a", "b", "c"})).has_value());
    struct Case {
        const char* name;
        std::function<StoreResult<void>(Store&, ItemSink&)> read;
        bool ok;
        std::vector<uint64_t> counts;  // empty: the sink is never called
        size_t items;
    };
    const Case cases[] = {
        {"whole list", [](Store& st, ItemSink& k) { return st.lrange_with("l", 0, -1, k); }, true, {5}, 5},
        {"list tail", [](Store& st, ItemSink& k) { return st.lrange_with("l", -2, 100, k); }, true, {2}, 2},
        {"empty range", [](Store& st, ItemSink& k) { return st.lrange_with("l", 3, 1, k); }, true, {0}, 0},
        {"missing list", [](Store& st, ItemSink& k) { return st.lrange_with("x", 0, -1, k); }, true, {}, 0},
        {"hash", [](Store& st, ItemSink& k) { return st.hgetall_with("h", k); }, true, {4}, 4},
        {"missing hash", [](Store& st, ItemSink& k) { return st.hgetall_with("x", k); }, true, {}, 0},
        {"set", [](Store& st, ItemSink& k) { return st.smembers_with("s", k); }, true, {3}, 3},
        {"set read as a hash", [](Store& st, ItemSink& k) { return st.hgetall_with("s", k); }, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        auto result = c.read(*s, r);
        EXPECT_EQ(result.has_value(), c.ok);
        EXPECT_EQ(r.counts, c.counts);
        EXPECT_EQ(r.items.size(), c.items);
    }
    // Field and value alternate, pair after pair.
    Recorder pairs;
    ASSERT_TRUE(s->hgetall_with("h", pairs).has_value());
    ASSERT_EQ(pairs.items.size(), 4u);
    std::map<std::string, std::string> got{{pairs.items[0], pairs.items[1]}, {pairs.items[2], pairs.items[3]}};
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"f", "v"}, {"g", "w"}}));
}

}  // namespace
}  // namespace tolvex
