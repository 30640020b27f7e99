// The connection loop over a socket pair: every command's replies, the order of decisions and
// authentication, pipelining and the flush rule, the close path.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "address_space_fixture.hpp"
#include "conn_fixture.hpp"
#include "persist_fixture.hpp"
#include "server/commands.hpp"
#include "wal_fixture.hpp"

namespace tolvex::server {
namespace {

using namespace std::string_literals;
using testing::cmd;
using testing::Conn;
using testing::make_context;
using testing::small_store;
using tolvex::testing::ManualClock;

// These helpers build replies in the exact byte form the server sends: a simple string, a null
// bulk string, an integer, an error line and a bulk string.
std::string ok() { return "+OK\r\n"; }
std::string null() { return "$-1\r\n"; }
std::string integer(int64_t n) { return ":" + std::to_string(n) + "\r\n"; }
std::string err(std::string_view text) { return "-" + std::string(text) + "\r\n"; }
std::string bulk(std::string_view s) { return testing::bulk(s); }
// The header counts the given items, and each item must already be encoded. For example,
// `arr({bulk("a"), null()})` gives "*2\r\n$1\r\na\r\n$-1\r\n".
std::string arr(std::initializer_list<std::string> items) {
    std::string out = "*" + std::to_string(items.size()) + "\r\n";
    for (const std::string& i : items) out += i;
    return out;
}
// The caller passes the name already lowered, because the server lowers it before quoting it. So
// `GeT` sent with no key expects `arity("get")`.
std::string arity(std::string_view lower) { return err("ERR wrong number of arguments for '" + std::string(lower) + "' command"); }

// The server's reply texts are compared byte for byte, so any change to the server's wording must
// be made here too.
const std::string kNotInt = err("ERR value is not an integer or out of range");
const std::string kSyntax = err("ERR syntax error");
const std::string kWrongType = err("WRONGTYPE Operation against a key holding the wrong kind of value");
const std::string kOverflow = err("ERR increment or decrement would overflow");
const std::string kNoPersist = err("ERR persistence is not enabled for this server");
// The name appears lowered, as the server reports it (`set`, `setex`, `expire`).
std::string bad_expire(std::string_view name) { return err("ERR invalid expire time in '" + std::string(name) + "' command"); }

// One request, as raw bytes, and the exact reply bytes expected for it.
struct Step {
    std::string request;
    std::string reply;
};

// Runs the steps in order on one connection; each reply must match byte for byte.
void run_steps(Conn& c, const std::vector<Step>& steps) {
    // `roundtrip` reads exactly `reply.size()` bytes. A longer actual reply leaves bytes that show
    // up at the start of the next step. A shorter one makes the read wait up to the reply timeout.
    // The step index in the message locates the first divergence.
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        EXPECT_EQ(c.roundtrip(s.request, s.reply.size()), s.reply) << "step " << i << ": " << s.request;
    }
}

// ---------------------------------------------------------------------------------------------
// Every command: main paths and errors, on a store whose clock stands still.

class CommandReplies : public ::testing::Test {
protected:
    // The clock only moves when a test advances it, so `PTTL` right after `EX 10` reads exactly
    // 10000.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Four shards with the background sweep turned off, so an expired entry stays until a command
    // removes it.
    StoreHandle store = small_store(clock);
    std::shared_ptr<ConnContext> ctx = make_context(store);
};

// Names match in any case, in both the multibulk form and the inline form ("PiNg\r\n"). Inside an
// unknown-command error, CR and LF each become a space so the reply stays on one line.
TEST_F(CommandReplies, ConnectionAndServerCommands) {
    Conn c(ctx);
    run_steps(c, {
        {cmd({"PING"}), "+PONG\r\n"},
        {cmd({"ping"}), "+PONG\r\n"},
        {"PiNg\r\n", "+PONG\r\n"},
        {cmd({"PING", "hello"}), bulk("hello")},
        {cmd({"ECHO", "a\r\nb"}), bulk("a\r\nb")},
        {cmd({"ECHO", ""}), "$0\r\n\r\n"},
        {cmd({"SELECT", "0"}), ok()},
        {cmd({"SELECT", "-0"}), ok()},
        {cmd({"SELECT", "1"}), err("ERR DB index is out of range")},
        {cmd({"SELECT", "x"}), kNotInt},
        {cmd({"COMMAND"}), "*0\r\n"},
        {cmd({"command", "DOCS", "get"}), "*0\r\n"},
        {cmd({"DBSIZE"}), integer(0)},
        {cmd({"SAVE"}), kNoPersist},
        {cmd({"BGSAVE"}), kNoPersist},
        {cmd({"LASTSAVE"}), integer(0)},
        // Unknown names are repeated as sent, on one line, invalid UTF-8 replaced.
        {cmd({"FOO"}), err("ERR unknown command 'FOO'")},
        {cmd({"fOo", "x"}), err("ERR unknown command 'fOo'")},
        {cmd({""}), err("ERR unknown command ''")},
        {cmd({"a\r\nb"}), err("ERR unknown command 'a  b'")},
        {cmd({"G\xff" "T"}), err("ERR unknown command 'G\xEF\xBF\xBDT'")},
        {cmd({"SISMEMBERS", "s", "m"}), err("ERR unknown command 'SISMEMBERS'")},
        {cmd({"GE"}), err("ERR unknown command 'GE'")},
        // The arity error repeats the name lowered.
        {cmd({"GeT"}), arity("get")},
        {cmd({"PING", "a", "b"}), arity("ping")},
        // Without a password AUTH refuses, and the connection stays authenticated.
        {cmd({"AUTH", "x"}), err("ERR AUTH <password> called without any password configured")},
        {cmd({"AUTH"}), arity("auth")},
        {cmd({"auth", "a", "b"}), arity("auth")},
        {cmd({"PING"}), "+PONG\r\n"},
    });
}

// When several options are wrong, the first problem reached wins. "NX XX EX 0" reports the bad
// expiry, not the NX/XX conflict, while an unknown token ends parsing with a syntax error. `EX
// 9223372036854776` is refused because times 1000 it exceeds the int64 maximum
// 9223372036854775807. `PX` at that maximum is accepted. MGET returns null for a list key instead
// of WRONGTYPE.
TEST_F(CommandReplies, StringCommands) {
    Conn c(ctx);
    run_steps(c, {
        {cmd({"GET", "k"}), null()},
        {cmd({"SET", "k", "v"}), ok()},
        {cmd({"GET", "k"}), bulk("v")},
        {cmd({"SET", "k", "v2", "NX"}), null()},
        {cmd({"SET", "k", "v3", "xx"}), ok()},
        {cmd({"GET", "k"}), bulk("v3")},
        {cmd({"SET", "missing", "v", "XX"}), null()},
        {cmd({"EXISTS", "missing"}), integer(0)},
        {cmd({"SET", "fresh", "v", "NX", "nx"}), ok()},
        {cmd({"SET", "k", "v", "ex", "10"}), ok()},
        {cmd({"PTTL", "k"}), integer(10000)},
        {cmd({"SET", "k", "v", "Px", "1500"}), ok()},
        {cmd({"PTTL", "k"}), integer(1500)},
        {cmd({"SET", "k", "v"}), ok()},
        {cmd({"PTTL", "k"}), integer(-1)},
        {cmd({"SET", "big", "v", "PX", "9223372036854775807"}), ok()},
        // Option errors, in the order the options come.
        {cmd({"SET", "k", "v", "EX", "10", "PX", "5"}), kSyntax},
        {cmd({"SET", "k", "v", "EX", "10", "EX", "10"}), kSyntax},
        {cmd({"SET", "k", "v", "EX"}), kSyntax},
        {cmd({"SET", "k", "v", "EX", "ten"}), kNotInt},
        {cmd({"SET", "k", "v", "PX", "0"}), bad_expire("set")},
        {cmd({"SET", "k", "v", "EX", "-3"}), bad_expire("set")},
        {cmd({"SET", "k", "v", "EX", "9223372036854776"}), bad_expire("set")},
        {cmd({"SET", "k", "v", "NX", "XX"}), kSyntax},
        {cmd({"SET", "k", "v", "NX", "XX", "EX", "0"}), bad_expire("set")},
        {cmd({"SET", "k", "v", "KEEPTTL"}), kSyntax},
        {cmd({"SET", "k", "v", "E"}), kSyntax},
        {cmd({"SET", "k", "v", ""}), kSyntax},
        {cmd({"SET", "k", "v", "NX", "bogus", "EX", "x"}), kSyntax},
        {cmd({"GET", "k"}), bulk("v")},
        {cmd({"SET", "k"}), arity("set")},
        // SETEX
        {cmd({"SETEX", "s", "10", "v"}), ok()},
        {cmd({"PTTL", "s"}), integer(10000)},
        {cmd({"SETEX", "s", "0", "v"}), bad_expire("setex")},
        {cmd({"SETEX", "s", "-1", "v"}), bad_expire("setex")},
        {cmd({"SETEX", "s", "9223372036854776", "v"}), bad_expire("setex")},
        {cmd({"SETEX", "s", "x", "v"}), kNotInt},
        {cmd({"SETEX", "s", "10"}), arity("setex")},
        // MSET and MGET
        {cmd({"MSET", "a", "1", "b", "2"}), ok()},
        {cmd({"MSET", "a", "1", "b"}), arity("mset")},
        {cmd({"RPUSH", "list", "x"}), integer(1)},
        {cmd({"MGET", "a", "nope", "b", "list"}), arr({bulk("1"), null(), bulk("2"), null()})},
        // APPEND
        {cmd({"APPEND", "ap", "abc"}), integer(3)},
        {cmd({"APPEND", "ap", "de"}), integer(5)},
        {cmd({"GET", "ap"}), bulk("abcde")},
        {cmd({"APPEND", "list", "x"}), kWrongType},
        {cmd({"GET", "list"}), kWrongType},
        // INCR, DECR, INCRBY, DECRBY
        {cmd({"INCR", "n"}), integer(1)},
        {cmd({"DECR", "n"}), integer(0)},
        {cmd({"INCRBY", "n", "10"}), integer(10)},
        {cmd({"DECRBY", "n", "5"}), integer(5)},
        {cmd({"INCRBY", "n", "+007"}), integer(12)},
        {cmd({"INCRBY", "n", "x"}), kNotInt},
        {cmd({"INCRBY", "n", ""}), kNotInt},
        {cmd({"DECRBY", "n", "-9223372036854775808"}), kOverflow},
        {cmd({"GET", "n"}), bulk("12")},
        {cmd({"DECRBY", "n", "-8"}), integer(20)},
        {cmd({"INCR", "ap"}), kNotInt},
        {cmd({"INCR", "list"}), kWrongType},
        {cmd({"SET", "max", "9223372036854775807"}), ok()},
        {cmd({"INCR", "max"}), kOverflow},
        {cmd({"INCRBY", "n", "9223372036854775808"}), kNotInt},
    });
}

// TTL rounds half up from the exact milliseconds: 1500 gives 2, 1499 gives 1, 500 gives 1 and 499
// gives 0. A non-positive EXPIRE or PEXPIRE deletes the key and returns 1. Repeating it returns 0
// because the key is gone. A FLUSHDB or FLUSHALL argument other than SYNC or ASYNC, in any case,
// is a syntax error and flushes nothing.
TEST_F(CommandReplies, KeyCommands) {
    Conn c(ctx);
    run_steps(c, {
        {cmd({"SET", "k", "v"}), ok()},
        {cmd({"TTL", "k"}), integer(-1)},
        {cmd({"TTL", "missing"}), integer(-2)},
        {cmd({"PTTL", "missing"}), integer(-2)},
        {cmd({"EXPIRE", "k", "100"}), integer(1)},
        {cmd({"TTL", "k"}), integer(100)},
        // TTL rounds to the nearest second, halves up; PTTL is exact.
        {cmd({"PEXPIRE", "k", "1500"}), integer(1)},
        {cmd({"TTL", "k"}), integer(2)},
        {cmd({"PEXPIRE", "k", "1499"}), integer(1)},
        {cmd({"TTL", "k"}), integer(1)},
        {cmd({"PEXPIRE", "k", "500"}), integer(1)},
        {cmd({"TTL", "k"}), integer(1)},
        {cmd({"PEXPIRE", "k", "499"}), integer(1)},
        {cmd({"TTL", "k"}), integer(0)},
        {cmd({"PTTL", "k"}), integer(499)},
        {cmd({"EXPIRE", "missing", "10"}), integer(0)},
        {cmd({"expire", "k", "9223372036854776"}), bad_expire("expire")},
        {cmd({"PEXPIRE", "k", "9223372036854775807"}), integer(1)},
        {cmd({"EXPIRE", "k", "x"}), kNotInt},
        {cmd({"PERSIST", "k"}), integer(1)},
        {cmd({"PERSIST", "k"}), integer(0)},
        {cmd({"PERSIST", "missing"}), integer(0)},
        // A count of 0 or less deletes.
        {cmd({"EXPIRE", "k", "0"}), integer(1)},
        {cmd({"EXISTS", "k"}), integer(0)},
        {cmd({"SET", "k2", "v"}), ok()},
        {cmd({"PEXPIRE", "k2", "-5"}), integer(1)},
        {cmd({"PEXPIRE", "k2", "-5"}), integer(0)},
        // EXISTS counts repeats; DEL counts what it removed.
        {cmd({"MSET", "a", "1", "b", "2"}), ok()},
        {cmd({"EXISTS", "a", "a", "nope"}), integer(2)},
        {cmd({"DEL", "a", "nope", "b", "a"}), integer(2)},
        {cmd({"DBSIZE"}), integer(0)},
        // KEYS
        {cmd({"SET", "key:1", "v"}), ok()},
        {cmd({"SET", "other", "v"}), ok()},
        {cmd({"KEYS", "key:*"}), arr({bulk("key:1")})},
        {cmd({"KEYS", "none*"}), "*0\r\n"},
        {cmd({"KEYS", "\xff"}), err("ERR invalid pattern")},
        {cmd({"KEYS", "\xc3\xa9*"}), "*0\r\n"},
        {cmd({"DBSIZE"}), integer(2)},
        // FLUSHDB and FLUSHALL
        {cmd({"FLUSHDB", "now"}), kSyntax},
        {cmd({"FLUSHALL", ""}), kSyntax},
        {cmd({"DBSIZE"}), integer(2)},
        {cmd({"FLUSHALL", "async"}), ok()},
        {cmd({"DBSIZE"}), integer(0)},
        {cmd({"SET", "x", "1"}), ok()},
        {cmd({"flushdb", "Sync"}), ok()},
        {cmd({"SET", "x", "1"}), ok()},
        {cmd({"FLUSHDB"}), ok()},
        {cmd({"DBSIZE"}), integer(0)},
    });
}

// `PX 10` followed by advancing exactly 10 ms shows that a key counts as expired once now reaches
// its expiry instant.
TEST_F(CommandReplies, ExistsNeitherCountsNorRemovesExpiredKeys) {
    Conn c(ctx);
    run_steps(c, {
        {cmd({"SET", "k", "v", "PX", "10"}), ok()},
        {cmd({"EXISTS", "k"}), integer(1)},
    });
    // Advancing the manual clock is visible to the connection thread because the store and the
    // test share the same clock.
    clock->advance(10);
    run_steps(c, {{cmd({"EXISTS", "k", "k"}), integer(0)}});
    // The expired entry is still in its table: EXISTS did not remove it.
    EXPECT_EQ(store->shard(store->shard_of(Store::key_hash("k"))).table.size(), 1u);
}

// "f v f w" counts `f` once as new, and the later value `w` wins. HDEL with no field is within the
// bounds and returns 0. Removing the last field deletes the key, so EXISTS then reports 0.
TEST_F(CommandReplies, HashCommands) {
    Conn c(ctx);
    run_steps(c, {
        {cmd({"HSET", "h", "f", "v", "g"}), arity("hset")},
        {cmd({"HSET", "h", "f", "v", "f", "w"}), integer(1)},
        {cmd({"HGET", "h", "f"}), bulk("w")},
        {cmd({"HGETALL", "h"}), arr({bulk("f"), bulk("w")})},
        {cmd({"HGET", "h", "x"}), null()},
        {cmd({"HSET", "h", "g", "1", "f", "z"}), integer(1)},
        {cmd({"HLEN", "h"}), integer(2)},
        {cmd({"HDEL", "h", "g", "x", "g"}), integer(1)},
        {cmd({"HDEL", "h"}), integer(0)},
        {cmd({"HLEN", "h"}), integer(1)},
        {cmd({"HDEL", "h", "f"}), integer(1)},
        {cmd({"EXISTS", "h"}), integer(0)},
        {cmd({"HGETALL", "h"}), "*0\r\n"},
        {cmd({"HLEN", "h"}), integer(0)},
        {cmd({"SET", "s", "v"}), ok()},
        {cmd({"HSET", "s", "f", "v"}), kWrongType},
        {cmd({"HGET", "s", "f"}), kWrongType},
        {cmd({"HDEL", "s", "f"}), kWrongType},
        {cmd({"HGETALL", "s"}), kWrongType},
        {cmd({"HLEN", "s"}), kWrongType},
        {cmd({"HSET", "h"}), arity("hset")},
    });
}

// LPUSH puts each value at the head in turn, so "x y z" reads back as z, y, x. A push with no
// values returns the current length (0 for a missing key) and creates nothing.
TEST_F(CommandReplies, ListCommands) {
    Conn c(ctx);
    run_steps(c, {
        {cmd({"LPUSH", "l", "x", "y", "z"}), integer(3)},
        {cmd({"LRANGE", "l", "0", "-1"}), arr({bulk("z"), bulk("y"), bulk("x")})},
        {cmd({"RPUSH", "l", "a", "b"}), integer(5)},
        {cmd({"LRANGE", "l", "-2", "9223372036854775807"}), arr({bulk("a"), bulk("b")})},
        {cmd({"LRANGE", "l", "3", "1"}), "*0\r\n"},
        {cmd({"LPOP", "l"}), bulk("z")},
        {cmd({"RPOP", "l"}), bulk("b")},
        {cmd({"LLEN", "l"}), integer(3)},
        {cmd({"LPUSH", "l"}), integer(3)},
        {cmd({"RPUSH", "empty"}), integer(0)},
        {cmd({"EXISTS", "empty"}), integer(0)},
        {cmd({"LRANGE", "l", "x", "y"}), kNotInt},
        {cmd({"LRANGE", "l", "0", "y"}), kNotInt},
        {cmd({"LRANGE", "l", "0"}), arity("lrange")},
        {cmd({"LPOP", "missing"}), null()},
        {cmd({"LLEN", "missing"}), integer(0)},
        {cmd({"LRANGE", "missing", "0", "-1"}), "*0\r\n"},
        {cmd({"SET", "s", "v"}), ok()},
        {cmd({"LPUSH", "s", "x"}), kWrongType},
        {cmd({"RPOP", "s"}), kWrongType},
        {cmd({"LLEN", "s"}), kWrongType},
        {cmd({"LRANGE", "s", "0", "-1"}), kWrongType},
    });
}

// Duplicates within one SADD or SREM call count once: "a b a" adds 2, and "a a" removes 1.
TEST_F(CommandReplies, SetCommands) {
    Conn c(ctx);
    run_steps(c, {
        {cmd({"SADD", "s", "a", "b", "a"}), integer(2)},
        {cmd({"SCARD", "s"}), integer(2)},
        {cmd({"SISMEMBER", "s", "a"}), integer(1)},
        {cmd({"SISMEMBER", "s", "z"}), integer(0)},
        {cmd({"SREM", "s", "a", "a"}), integer(1)},
        {cmd({"SMEMBERS", "s"}), arr({bulk("b")})},
        {cmd({"SADD", "s"}), integer(0)},
        {cmd({"SREM", "s"}), integer(0)},
        {cmd({"SREM", "missing", "x"}), integer(0)},
        {cmd({"SCARD", "missing"}), integer(0)},
        {cmd({"SMEMBERS", "missing"}), "*0\r\n"},
        {cmd({"SISMEMBER", "missing", "x"}), integer(0)},
        {cmd({"SREM", "s", "b"}), integer(1)},
        {cmd({"EXISTS", "s"}), integer(0)},
        {cmd({"SET", "str", "v"}), ok()},
        {cmd({"SADD", "str", "x"}), kWrongType},
        {cmd({"SREM", "str", "x"}), kWrongType},
        {cmd({"SMEMBERS", "str"}), kWrongType},
        {cmd({"SISMEMBER", "str", "x"}), kWrongType},
        {cmd({"SCARD", "str"}), kWrongType},
    });
}

// With `max_memory` set to 1, every write that needs admission fails. The connection stays usable,
// as the PING at the end shows.
TEST_F(CommandReplies, OutOfMemoryIsAnErrorReply) {
    StoreConfig cfg;
    cfg.shards = 1;
    cfg.sweep_interval_ms = 0;
    cfg.max_memory = 1;
    auto tiny = make_context(Store::build(cfg, clock));
    Conn c(tiny);
    const std::string oom = err("OOM command not allowed when used memory > 'maxmemory'");
    run_steps(c, {
        {cmd({"SET", "k", "v"}), oom},
        {cmd({"SET", "k", "v", "XX"}), null()},  // the condition fails before the admission test
        {cmd({"LPUSH", "l", "x"}), oom},
        {cmd({"PING"}), "+PONG\r\n"},
    });
}

// The Part's 47 names with their bounds, written out independently of the table in the code.
struct Arity {
    // Both bounds count the command name itself. For example, GET 2..2 is the name plus one key,
    // and HSET's minimum of 4 is the name, a key, a field and a value.
    const char* name;
    uint32_t min, max;  // 0: no upper bound
};
// Since this table is kept apart from the code's own table, a changed bound or a dropped name
// shows up as a mismatch in the tests below.
const Arity kArities[] = {
    {"QUIT", 1, 0},     {"AUTH", 2, 2},      {"PING", 1, 2},     {"ECHO", 2, 2},    {"SELECT", 2, 2},
    {"COMMAND", 1, 0},  {"INFO", 1, 2},      {"DBSIZE", 1, 1},   {"FLUSHDB", 1, 2}, {"FLUSHALL", 1, 2},
    {"SAVE", 1, 1},     {"BGSAVE", 1, 1},    {"LASTSAVE", 1, 1}, {"GET", 2, 2},     {"SET", 3, 0},
    {"SETEX", 4, 4},    {"MGET", 2, 0},      {"MSET", 3, 0},     {"DEL", 2, 0},     {"EXISTS", 2, 0},
    {"APPEND", 3, 3},   {"INCR", 2, 2},      {"DECR", 2, 2},     {"INCRBY", 3, 3},  {"DECRBY", 3, 3},
    {"EXPIRE", 3, 3},   {"PEXPIRE", 3, 3},   {"TTL", 2, 2},      {"PTTL", 2, 2},    {"PERSIST", 2, 2},
    {"KEYS", 2, 2},     {"HSET", 4, 0},      {"HGET", 3, 3},     {"HDEL", 2, 0},    {"HGETALL", 2, 2},
    {"HLEN", 2, 2},     {"LPUSH", 2, 0},     {"RPUSH", 2, 0},    {"LPOP", 2, 2},    {"RPOP", 2, 2},
    {"LRANGE", 4, 4},   {"LLEN", 2, 2},      {"SADD", 2, 0},     {"SREM", 2, 0},    {"SMEMBERS", 2, 2},
    {"SISMEMBER", 3, 3}, {"SCARD", 2, 2},
};

// A duplicate name would leave the set smaller than 47 even if the table size matched. A listed
// max of 0 is compared with `kNoMax`.
TEST(CommandTable, HoldsExactlyTheFortySevenCommandsWithTheirBounds) {
    ASSERT_EQ(std::size(kArities), 47u);
    ASSERT_EQ(command_table().size(), 47u);
    std::set<std::string_view> names;
    for (const Command& c : command_table()) names.insert(c.name);
    EXPECT_EQ(names.size(), 47u);
    for (const Arity& a : kArities) {
        const Command* c = find_command(a.name);
        ASSERT_NE(c, nullptr) << a.name;
        EXPECT_EQ(c->name, a.name);
        EXPECT_EQ(c->min_args, a.min) << a.name;
        EXPECT_EQ(c->max_args, a.max == 0 ? kNoMax : a.max) << a.name;
    }
    // `find_command` matches only the exact upper-case name ("get" gives null), and neither
    // prefixes nor extensions match. Folding the client's case must therefore happen before
    // lookup.
    for (std::string_view bad : {"", "get", "GETX", "GE", "SISMEMBERX", "SISMEMBE", "FLUSHALD", "QUITQUITQ"}) {
        EXPECT_EQ(find_command(bad), nullptr) << bad;
    }
}

// Every name in `kArities` is upper-case letters only, which makes the `'A'`-to-`'a'` shift a
// correct lowering.
TEST(CommandTable, EveryCommandRefusesTooFewAndTooManyArguments) {
    auto ctx = make_context(small_store());
    Conn c(ctx);
    for (const Arity& a : kArities) {
        std::string lower(a.name);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](char ch) { return static_cast<char>(ch - 'A' + 'a'); });
        // The too-few case is only sent when `min` > 1. A smaller request would carry no command
        // name at all.
        if (a.min > 1) {
            std::vector<std::string> args(a.min - 1, "x");
            args[0] = a.name;
            const std::string want = arity(lower);
            EXPECT_EQ(c.roundtrip(cmd(args), want.size()), want) << a.name << " with " << args.size();
        }
        // Unbounded commands, including QUIT, are never sent here, so the connection stays open
        // through the whole loop.
        if (a.max != 0) {
            std::vector<std::string> args(a.max + 1, "x");
            args[0] = a.name;
            const std::string want = arity(lower);
            EXPECT_EQ(c.roundtrip(cmd(args), want.size()), want) << a.name << " with " << args.size();
        }
    }
    // Nothing ran: the store is still empty.
    EXPECT_EQ(ctx->store->len(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Authentication

TEST(Auth, GateRefusesEverythingButQuitAndAuthUntilThePasswordMatches) {
    // The gate comes before every other check: an unknown name and a GET with no key both get
    // NOAUTH. AUTH itself is checked for arity first. An AUTH with the wrong arity leaves the
    // authentication state unchanged, while a wrong password clears an earlier success. The empty
    // store at the end shows that the refused SET never ran.
    auto ctx = make_context(small_store(), "s3cret");
    Conn c(ctx);
    const std::string noauth = err("NOAUTH Authentication required.");
    run_steps(c, {
        {cmd({"PING"}), noauth},
        {cmd({"NOSUCH"}), noauth},
        {cmd({"GET"}), noauth},
        {cmd({"SET", "k", "v"}), noauth},
        {cmd({"AUTH", "s3cre"}), err("WRONGPASS invalid password")},
        {cmd({"AUTH", "s3cret!"}), err("WRONGPASS invalid password")},
        {cmd({"AUTH", ""}), err("WRONGPASS invalid password")},
        {cmd({"AUTH"}), arity("auth")},
        {cmd({"PING"}), noauth},
        {cmd({"auth", "s3cret"}), ok()},
        {cmd({"PING"}), "+PONG\r\n"},
        {cmd({""}), err("ERR unknown command ''")},
        {cmd({"AUTH", "a", "b"}), arity("auth")},
        {cmd({"PING"}), "+PONG\r\n"},  // a wrong-arity AUTH leaves the state
        {cmd({"AUTH", "wrong"}), err("WRONGPASS invalid password")},
        {cmd({"PING"}), noauth},  // a failed AUTH ends an earlier success
        {cmd({"QUIT"}), ok()},
    });
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_EQ(ctx->store->len(), 0u);
}

// QUIT has no upper bound, so extra arguments are allowed. The 5 bytes read are "+OK\r\n", after
// which the server closes.
TEST(Auth, QuitNeedsNoAuthentication) {
    auto ctx = make_context(small_store(), "pw");
    Conn c(ctx);
    EXPECT_EQ(c.roundtrip(cmd({"quit", "extra", "args"}), 5), ok());
    EXPECT_TRUE(c.closed_by_server());
}

// The comparison covers the whole byte string, including its length and any embedded NUL bytes, so
// a prefix, an extension or an empty value never matches a different password.
TEST(Auth, PasswordComparison) {
    struct Case {
        std::string password, given;
        bool match;
    };
    const Case cases[] = {
        {"secret", "secret", true},  {"secret", "secre", false},    {"secret", "secret\0"s, false},
        {"secret", "Secret", false}, {"", "", true},                {"", "\0"s, false},
        {"\0"s, "", false},          {"a\0b"s, "a\0b"s, true},      {"a\0b"s, "a\0c"s, false},
        {"secret", "", false},       {std::string(300, 'p'), std::string(300, 'p'), true},
    };
    for (const Case& c : cases) EXPECT_EQ(password_matches(c.password, c.given), c.match) << c.password << " / " << c.given;
}

// ---------------------------------------------------------------------------------------------
// Pipelining and the flush rule. Over SOCK_SEQPACKET each send is one message, so what arrives in
// one receive was sent in one send, and what the test sends in one message the server receives at
// once.

class Pipelining : public ::testing::Test {
protected:
    // The system clock is enough here, since no pipelining test depends on TTLs.
    std::shared_ptr<ConnContext> ctx = make_context(small_store());
};

// One `recv_message` returns exactly one server send. All three replies arriving in one message
// shows they were flushed together. "*0\r\n" and a bare "\r\n" are empty requests.
TEST_F(Pipelining, RequestsThatArriveTogetherAreAnsweredInOneSend) {
    Conn c(ctx, SOCK_SEQPACKET);
    c.send(cmd({"SET", "k", "v"}) + cmd({"GET", "k"}) + "PING\r\n");
    EXPECT_EQ(c.recv_message(), ok() + bulk("v") + "+PONG\r\n");
    // An empty request in between gets no reply and delays nothing.
    c.send(cmd({"PING"}) + "*0\r\n" + "\r\n" + cmd({"PING"}));
    EXPECT_EQ(c.recv_message(), "+PONG\r\n+PONG\r\n");
}

TEST_F(Pipelining, HalfSentRequestDoesNotDelayTheRepliesBeforeIt) {
    Conn c(ctx, SOCK_SEQPACKET);
    const std::string second = cmd({"ECHO", "hello"});
    // The first 9 bytes of the ECHO request form an incomplete request. The PONG must be sent
    // without waiting for the rest.
    c.send(cmd({"PING"}) + second.substr(0, 9));
    EXPECT_EQ(c.recv_message(), "+PONG\r\n");
    c.send(second.substr(9));
    EXPECT_EQ(c.recv_message(), bulk("hello"));
}

TEST_F(Pipelining, MalformedRequestAfterTwoGoodOnesGetsItsErrorWithTheirRepliesThenCloses) {
    Conn c(ctx, SOCK_SEQPACKET);
    // "*x" is not a valid count. The two good replies and the error arrive in one send, the PING
    // after it is never answered, and the server then closes.
    c.send("PING\r\n" + cmd({"ECHO", "x"}) + "*x\r\n" + "PING\r\n");
    EXPECT_EQ(c.recv_message(), "+PONG\r\n" + bulk("x") + err("ERR Protocol error: invalid multibulk length"));
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(Pipelining, QuitFollowedByMoreRequestsSendsOnlyOk) {
    Conn c(ctx, SOCK_SEQPACKET);
    c.send(cmd({"QUIT"}) + cmd({"SET", "k", "v"}) + "PING\r\n");
    EXPECT_EQ(c.recv_message(), ok());
    EXPECT_TRUE(c.closed_by_server());
    // `join` waits for the connection thread to end, so the store is checked after it has
    // finished. An empty store shows the SET after QUIT never ran.
    c.join();
    EXPECT_EQ(ctx->store->len(), 0u);
}

TEST_F(Pipelining, RepliesBeyondTheWriterBufferLeaveInBufferSizedSends) {
    Conn c(ctx, SOCK_SEQPACKET);
    const std::string value(1000, 'v');
    std::string requests = cmd({"SET", "k", value});
    for (int i = 0; i < 20; ++i) requests += cmd({"GET", "k"});
    c.send(requests);
    std::string want = ok();
    for (int i = 0; i < 20; ++i) want += bulk(value);
    // 20 replies of 1007 bytes: the writer holds eight of them at a time.
    std::string got;
    std::vector<size_t> sends;
    // Each received message is one server send, so `sends` records how the writer split the
    // replies. Three sends, each no larger than `kWriterCapacity`, show that it flushes when full
    // rather than once per reply.
    while (got.size() < want.size()) {
        std::string m = c.recv_message();
        if (m.empty()) break;
        sends.push_back(m.size());
        got += m;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(sends.size(), 3u);
    for (size_t s : sends) EXPECT_LE(s, kWriterCapacity);
}

TEST_F(Pipelining, ALargeBulkReplyIsSentWhole) {
    // A stream socket, so the large reply may arrive in any number of receives. `roundtrip`
    // gathers the expected length and checks the order: PONG, the value, then PONG.
    Conn c(ctx);
    const std::string value(100000, 'q');
    run_steps(c, {
        {cmd({"SET", "big", value}), ok()},
        {cmd({"PING"}) + cmd({"GET", "big"}) + cmd({"PING"}), "+PONG\r\n" + bulk(value) + "+PONG\r\n"},
    });
}

TEST_F(Pipelining, ProtocolErrorsAreAnsweredThenTheConnectionCloses) {
    struct Case {
        std::string bytes, reason;
    };
    const Case cases[] = {
        {"*1\r\n3\r\n", "expected '$' bulk string header"},
        {"*1\r\n$-1\r\n", "invalid bulk length"},
        {"*1\r\n$1\r\nab\r\n", "bulk string not terminated by CRLF"},
        {"SET \"k v\r\n", "unbalanced quotes in request"},
        {std::string(70000, 'x'), "too big line in request"},
    };
    // Each case needs a fresh connection because the server closes after a protocol error. `drain`
    // reads until that close, so the error must be the only reply.
    for (const Case& k : cases) {
        Conn c(ctx);
        c.send(k.bytes);
        EXPECT_EQ(c.drain(), err("ERR Protocol error: " + k.reason)) << k.reason;
    }
}

TEST_F(Pipelining, EndOfStreamInsideARequestClosesWithoutAReply) {
    Conn c(ctx);
    c.send(cmd({"PING"}) + "*2\r\n$3\r\nGET\r\n");
    // Closing the client's write side ends the stream while a request is half sent. Only the
    // complete PING is answered, and then the server closes.
    c.shutdown_write();
    EXPECT_EQ(c.drain(), "+PONG\r\n");
}

// The same stream, delivered in two pieces cut at every byte boundary, and in one-byte pieces,
// gets the same replies as when it arrives whole.
TEST_F(Pipelining, StreamCutAtEveryByteBoundaryGetsTheSameReplies) {
    // The stream mixes multibulk requests, inline requests with both kinds of quotes, an empty
    // request, a line ended by LF alone, an unknown name and a wrong arity. It ends with QUIT and
    // then a PING that must go unanswered.
    const std::string stream = cmd({"SET", "k", "a\r\nb"}) + "GET k\r\n" + "*0\r\n" + cmd({"INCR", "n"}) +
                               "ECHO \"x y\"\r\nPING 'z'\r\n" + "\r\n" + cmd({"RPUSH", "l", "1", "2"}) +
                               "LRANGE l 0 -1\n" + cmd({"NOPE"}) + cmd({"GET"}) + cmd({"MGET", "k", "n"}) +
                               cmd({"QUIT"}) + "PING\r\n";
    auto replies_for = [&](const std::vector<std::string>& pieces) {
        // Each delivery gets a fresh store, so `INCR n` always answers 1 and the replies are
        // comparable across cuts.
        auto fresh = make_context(small_store());
        Conn c(fresh, SOCK_SEQPACKET);
        // Pieces after QUIT may find the connection closed already.
        for (const std::string& p : pieces) c.send_lenient(p);
        return c.drain();
    };
    const std::string whole = replies_for({stream});
    ASSERT_EQ(whole, ok() + bulk("a\r\nb") + integer(1) + bulk("x y") + bulk("z") + integer(2) +
                         arr({bulk("1"), bulk("2")}) + err("ERR unknown command 'NOPE'") + arity("get") +
                         arr({bulk("a\r\nb"), bulk("1")}) + ok());
    // A two-piece delivery is tried at every cut position, and finally a delivery of one byte per
    // message, which is `stream.size()` sends.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_EQ(replies_for({stream.substr(0, cut), stream.substr(cut)}), whole) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : stream) bytes.emplace_back(1, ch);
    EXPECT_EQ(replies_for(bytes), whole);
}

// ---------------------------------------------------------------------------------------------
// Close path

TEST(Close, StopShuttingTheSocketDownEndsAnIdleConnection) {
    auto ctx = make_context(small_store());
    Conn c(ctx);
    EXPECT_EQ(c.roundtrip(cmd({"PING"}), 7), "+PONG\r\n");
    // This reaches the server's socket through the duplicate, as a stop would, while the client's
    // own end stays open.
    c.shutdown_from_server();
    EXPECT_TRUE(c.closed_by_server());
    c.join();  // returns only because the thread took its close path
    // The thread let go of its context handle: only the test's remains.
    EXPECT_EQ(ctx.use_count(), 1);
}

TEST(Close, ClientGoingAwayEndsTheThreadAndReleasesTheContext) {
    auto ctx = make_context(small_store());
    {
        Conn c(ctx);
        EXPECT_EQ(c.roundtrip(cmd({"SET", "k", "v"}), 5), ok());
    }
    EXPECT_EQ(ctx.use_count(), 1);
    EXPECT_EQ(ctx->store->len(), 1u);
}

TEST(Close, FailedReadDuplicateStillEndsTheClientsConnection) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the undefined-behaviour checker probes memory through a pipe, which a full descriptor table refuses";
#endif
    // The registry holds a duplicate of every accepted socket, so a connection thread that cannot
    // make its read descriptor must not leave the client waiting on a socket that nobody serves.
    auto ctx = make_context(small_store());
    // The test plays the registry itself, holding `registry_dup`. Because that duplicate keeps the
    // socket open, the client only sees the end of the stream if the thread shuts the socket down;
    // closing its own descriptor would not be enough.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    os::Fd client(sv[0]);
    os::Fd registry_dup(::fcntl(sv[1], F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(registry_dup.valid());

    // Take every descriptor below a lowered limit, so that the thread's duplicate fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The soft limit is lowered to at most 256, and `/dev/null` is opened until `open` fails, so
    // every descriptor slot is taken.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<os::Fd> fillers;
    for (;;) {
        os::Fd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!f.valid()) break;
        fillers.push_back(std::move(f));
    }
    std::thread conn([job = ConnJob{ctx, os::Fd(sv[1])}]() mutable { serve_connection(std::move(job)); });
    // The thread is joined before the fillers are released and the limit restored, so its
    // duplicate attempt fails for certain. Later tests get their descriptors back.
    conn.join();
    fillers.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    pollfd p{client.get(), POLLIN, 0};
    // A `poll` result of 1 followed by a receive of 0 bytes is the end of the stream the client
    // must see.
    ASSERT_EQ(::poll(&p, 1, testing::kReplyTimeoutMs), 1) << "the client never saw its connection end";
    char c;
    EXPECT_EQ(::recv(client.get(), &c, 1, 0), 0);
    EXPECT_EQ(ctx.use_count(), 1);
}

TEST(Close, FailedAllocationEndsOnlyThatConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space beyond the cap";
#else
    // In a child whose address space is capped, a client announces a 512 MiB value and sends it:
    // growing the payload fails partway. The connection must close and the process go on serving.
    pid_t pid = fork();
    // The child caps its own address space, leaving the test process untouched. `_exit` skips the
    // child's copy of the test framework's exit handling. `alarm` kills a child that blocks.
    if (pid == 0) {
        alarm(120);  // a connection that never closes would leave the client blocked in send
        auto ctx = make_context(small_store());
        if (!tolvex::testing::cap_address_space(256ull << 20)) _exit(3);
        {
            Conn c(ctx);
            // The header announces 536870912 bytes (512 × 2^20), sent below as 1 MiB chunks.
            // Filling that payload cannot fit under the 256 MiB cap.
            if (!c.send_lenient("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$536870912\r\n")) _exit(4);
            const std::string chunk(1 << 20, 'x');
            size_t sent = 0;
            while (sent < 512 && c.send_lenient(chunk)) ++sent;
            if (sent == 512) _exit(5);  // the whole value arrived: the cap did not bite
            if (!c.closed_by_server()) _exit(6);
        }
        // A second connection on the same context must still answer, and the store must be empty:
        // the oversized SET never ran.
        Conn again(ctx);
        _exit(again.roundtrip("PING\r\n", 7) == "+PONG\r\n" && ctx->store->len() == 0 ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // Exit code 0 means every check in the child passed. The other codes are listed in the
    // message.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: setrlimit, 4/5: sending, 6: not closed, 7: not serving";
#endif
}

// ---------------------------------------------------------------------------------------------
// INFO

TEST(Info, LayoutWithoutPersistence) {
    auto ctx = make_context(small_store());
    Conn c(ctx);
    run_steps(c, {{cmd({"SET", "a", "1"}), ok()}, {cmd({"SADD", "s", "m"}), integer(1)}});
    // The uptime reads 0 because the context started just now. `used_memory` is read from the
    // store after both writes.
    const std::string text = "# Server\r\nuptime_in_seconds:0\r\n\r\n# Memory\r\nused_memory:" +
                             std::to_string(ctx->store->used_memory()) +
                             "\r\n\r\n# Keyspace\r\nkeys:2\r\n\r\n# Persistence\r\npersistence_enabled:0\r\n";
    // INFO with a section argument returns the same full text.
    run_steps(c, {{cmd({"INFO"}), bulk(text)}, {cmd({"INFO", "keyspace"}), bulk(text)}});
}

TEST(Info, UptimeCountsWholeSecondsFromTheStart) {
    auto ctx = make_context(small_store());
    const uint64_t before = os::monotonic_ns();
    // Starting 7.6 s back, the shown uptime is whole seconds truncated, so at least 7.
    ctx->started_ns = before - 7'600'000'000ull;  // 7.6 s ago
    const std::string text = info_text(ctx->started_ns, *ctx->store);
    const uint64_t after = os::monotonic_ns();
    // `lo` and `hi` bracket the value from clock readings taken before and after `info_text`, so
    // the check holds however long the call takes.
    const uint64_t lo = (before - ctx->started_ns) / 1'000'000'000, hi = (after - ctx->started_ns) / 1'000'000'000;
    const auto at = text.find("uptime_in_seconds:");
    ASSERT_NE(at, std::string::npos);
    // 18 is the length of "uptime_in_seconds:", so the number is parsed from just after it.
    const uint64_t shown = std::stoull(text.substr(at + 18));
    EXPECT_GE(shown, lo);
    EXPECT_LE(shown, hi);
    EXPECT_GE(shown, 7u);
    // A start that lies in the future reads as 0.
    EXPECT_NE(info_text(os::monotonic_ns() + 10'000'000'000ull, *ctx->store).find("uptime_in_seconds:0\r\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Persistence commands

class PersistentServer : public ::testing::Test {
protected:
    tolvex::testing::TempDir dir;
    StoreHandle store = tolvex::testing::open_ok(tolvex::testing::quiet_config(dir.path()));
    std::shared_ptr<ConnContext> ctx = make_context(store);

    // The expected INFO with persistence: `last_save_time` is the save time in ms divided by 1000,
    // and `last_error` is empty when none is recorded.
    std::string info_for(const PersistStats& st) {
        return "# Server\r\nuptime_in_seconds:0\r\n\r\n# Memory\r\nused_memory:" + std::to_string(store->used_memory()) +
               "\r\n\r\n# Keyspace\r\nkeys:" + std::to_string(store->len()) +
               "\r\n\r\n# Persistence\r\npersistence_enabled:1\r\nlast_save_time:" + std::to_string(st.last_save_ms / 1000) +
               "\r\nwal_bytes:" + std::to_string(st.wal_bytes) + "\r\nsnapshot_bytes:" + std::to_string(st.snapshot_bytes) +
               "\r\nlast_error:" + st.last_error.value_or("") + "\r\n";
    }
};

// Whether a thread of this process carries the name.
bool thread_named(std::string_view name) {
    // Each entry under /proc/self/task is one thread of this process, and its `comm` file holds
    // that thread's name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

TEST_F(PersistentServer, SaveLastsaveAndInfo) {
    Conn c(ctx);
    // After SAVE, the stats must show a save time and a non-empty snapshot; LASTSAVE and INFO are
    // compared against those same stats.
    run_steps(c, {{cmd({"SET", "a", "1"}), ok()}, {cmd({"SAVE"}), ok()}});
    const PersistStats st = *store->persist_stats();
    EXPECT_GT(st.last_save_ms, 0u);
    EXPECT_GT(st.snapshot_bytes, 0u);
    EXPECT_FALSE(st.last_error.has_value());
    run_steps(c, {
        {cmd({"LASTSAVE"}), integer(static_cast<int64_t>(st.last_save_ms / 1000))},
        {cmd({"INFO"}), bulk(info_for(st))},
        {cmd({"SAVE", "x"}), arity("save")},
    });
}

TEST_F(PersistentServer, SaveAfterCloseFailsAndInfoShowsTheRecordedError) {
    // Once the store is closed, SAVE fails. The same text is kept as `last_error` and shown by
    // INFO.
    store->close();
    Conn c(ctx);
    run_steps(c, {{cmd({"SAVE"}), err("ERR save failed: store is closed")}});
    const PersistStats st = *store->persist_stats();
    ASSERT_EQ(st.last_error, "save failed: store is closed");
    run_steps(c, {{cmd({"INFO"}), bulk(info_for(st))}});
}

TEST_F(PersistentServer, BgsaveIsRefusedWhileItsSaveRunsAndStartsAgainAfterwards) {
    using tolvex::testing::eventually;
    Conn c(ctx);
    const std::string started = "+Background saving started\r\n";
    const std::string busy = err("ERR Background save already in progress");
    run_steps(c, {{cmd({"SET", "a", "1"}), ok()}});
    // This is the count of store handles before any background save, so a save's own handle can be
    // seen coming and going.
    const long handles = store.use_count();
    {
        // Holding the save mutex keeps the background save waiting inside Store::save.
        MutexGuard hold(store->persistence()->save_lock);
        run_steps(c, {{cmd({"BGSAVE"}), started}, {cmd({"BGSAVE"}), busy}});
        EXPECT_TRUE(ctx->bgsave_running->load());
        EXPECT_TRUE(eventually([] { return thread_named("tolvex-bgsave"); }));
        // A running background save is visible three ways: the context's busy flag, a thread named
        // `tolvex-bgsave`, and one extra store handle.
        EXPECT_EQ(store.use_count(), handles + 1);  // the save holds a store handle of its own

        // A later server start has a flag of its own: its BGSAVE starts beside the waiting one.
        auto restarted = make_context(store);
        Conn c2(restarted);
        // `restarted` has its own flag, so its BGSAVE starts while the first still waits. Each
        // context then refuses further BGSAVEs on its own flag. No save has finished yet, so
        // `last_save_ms` is still 0.
        run_steps(c2, {{cmd({"BGSAVE"}), started}, {cmd({"bgsave"}), busy}});
        run_steps(c, {{cmd({"BGSAVE"}), busy}});
        EXPECT_EQ(store->persist_stats()->last_save_ms, 0u);
        restarted->bgsave_running.reset();  // the save thread keeps its own handle to the flag
    }
    // Leaving the block destroys `c2`, then `restarted`, then the lock guard. With the lock
    // released, the waiting saves finish, the flag clears, their handles go, and a new BGSAVE
    // starts again.
    EXPECT_TRUE(eventually([&] { return !ctx->bgsave_running->load(); }));
    EXPECT_TRUE(eventually([&] { return store.use_count() == handles; }));
    EXPECT_GT(store->persist_stats()->last_save_ms, 0u);
    run_steps(c, {{cmd({"BGSAVE"}), started}});
    EXPECT_TRUE(eventually([&] { return !ctx->bgsave_running->load(); }));
    EXPECT_FALSE(store->persist_stats()->last_error.has_value());
}

}  // namespace
}  // namespace tolvex::server
