// The command table: each command's name, argument-count bounds and the routine that answers it,
// and the lookup the connection loop runs for every request.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "server/commands.hpp"

namespace tolvex::server {

namespace {

using Kind = Command::Kind;

// Views of args[from..], for the store operations that take a list of borrowed keys.
std::vector<std::string_view> views(const Args& args, size_t from) {
    // Reserves args.size() - from slots, so callers pass a from no larger than args.size(). The
    // table's minimum counts guarantee this: HDEL has at least 2 arguments, so views(args, 2) can
    // be empty but never underflows. The views borrow args and stay valid only while args is
    // neither destroyed nor modified.
    std::vector<std::string_view> out;
    out.reserve(args.size() - from);
    for (size_t i = from; i < args.size(); ++i) out.emplace_back(args[i]);
    return out;
}

// args[from..] handed over: the request is dropped after its reply, so its strings become the
// stored copies without a second copy.
std::vector<std::string> take(Args& args, size_t from) {
    // Each moved-from element of args is left valid but unspecified, so no routine may read
    // args[from..] after calling this.
    std::vector<std::string> out;
    out.reserve(args.size() - from);
    for (size_t i = from; i < args.size(); ++i) out.push_back(std::move(args[i]));
    return out;
}

Reply count(uint64_t n) { return Reply::integer(static_cast<int64_t>(n)); }

template <class T>
Reply count_or_error(const StoreResult<T>& r) {
    if (!r) return store_error_text(r.error());
    return count(static_cast<uint64_t>(*r));
}

// Three outcomes: a store error, a missing value answered as null, or the found string moved into
// a bulk reply.
Reply bulk_or_null(StoreResult<std::optional<std::string>> r) {
    if (!r) return store_error_text(r.error());
    if (!*r) return Reply::null();
    return Reply::bulk(std::move(**r));
}

// ---- connection and server

Reply run_ping(CommandEnv&, Args& args) {
    // The table bounds PING to 1 or 2 arguments. Without a message the reply is PONG; with one,
    // the message is returned as a bulk string.
    if (args.size() == 1) return Reply::simple("PONG");
    return Reply::bulk(std::move(args[1]));
}
Reply run_echo(CommandEnv&, Args& args) { return Reply::bulk(std::move(args[1])); }
// Only database 0 exists. A non-integer gets the shared integer error, and any other number is out
// of range.
Reply run_select(CommandEnv&, Args& args) {
    auto index = parse_int_arg(args[1]);
    if (!index) return std::move(index.error());
    if (*index != 0) return Reply::error("ERR DB index is out of range");
    return Reply::simple("OK");
}
// Always an empty array, whatever arguments follow.
Reply run_command(CommandEnv&, Args&) { return Reply::array({}); }
Reply run_info(CommandEnv& env, Args&) { return Reply::bulk(info_text(env.ctx.started_ns, env.store)); }
Reply run_dbsize(CommandEnv& env, Args&) { return count(env.store.len()); }
Reply run_flush(CommandEnv& env, Args& args) { return cmd_flush(env.store, args); }
Reply run_save(CommandEnv& env, Args&) { return cmd_save(env.store); }
Reply run_bgsave(CommandEnv& env, Args&) { return cmd_bgsave(env.ctx.store, env.ctx.bgsave_running); }
Reply run_lastsave(CommandEnv& env, Args&) { return count(lastsave_seconds(env.store)); }

// ---- strings

Reply run_get(CommandEnv& env, Args& args) {
    // get_into fills env.scratch and reports whether the key was found. The filled buffer is then
    // moved into the reply rather than copied.
    auto r = env.store.get_into(args[1], env.scratch);
    if (!r) return store_error_text(r.error());
    if (!*r) return Reply::null();
    return Reply::bulk(std::move(env.scratch));
}
Reply run_set(CommandEnv& env, Args& args) { return cmd_set(env.store, args); }
Reply run_setex(CommandEnv& env, Args& args) { return cmd_setex(env.store, args); }
Reply run_mget(CommandEnv& env, Args& args) {
    auto keys = views(args, 1);
    return build_mget_reply(env.store.mget(keys));
}
Reply run_mset(CommandEnv& env, Args& args) { return cmd_mset(env.store, args); }
Reply run_append(CommandEnv& env, Args& args) { return count_or_error(env.store.append(args[1], args[2])); }

Reply incr_reply(const StoreResult<int64_t>& r) {
    if (!r) return store_error_text(r.error());
    return Reply::integer(*r);
}
// INCR and DECR are incr_by with a step of +1 or -1, so they share INCRBY's type and overflow
// errors.
Reply run_incr(CommandEnv& env, Args& args) { return incr_reply(env.store.incr_by(args[1], 1)); }
Reply run_decr(CommandEnv& env, Args& args) { return incr_reply(env.store.incr_by(args[1], -1)); }
Reply run_incrby(CommandEnv& env, Args& args) {
    auto n = parse_int_arg(args[2]);
    if (!n) return std::move(n.error());
    return incr_reply(env.store.incr_by(args[1], *n));
}
Reply run_decrby(CommandEnv& env, Args& args) {
    auto n = parse_int_arg(args[2]);
    if (!n) return std::move(n.error());
    // The smallest value has no negation; the key is left untouched.
    if (*n == std::numeric_limits<int64_t>::min()) return store_error_text(StoreError::Overflow);
    // The minimum was excluded above, so the negation cannot overflow: DECRBY k 5 becomes
    // incr_by(k, -5).
    return incr_reply(env.store.incr_by(args[1], -*n));
}

// ---- keys

Reply run_del(CommandEnv& env, Args& args) {
    auto keys = views(args, 1);
    return count(env.store.del(keys));
}
Reply run_exists(CommandEnv& env, Args& args) {
    // Skips the command name. count_existing tests each key on its own, so EXISTS a a counts 2
    // when a is live.
    return count(count_existing(env.store, std::span<const std::string>(args).subspan(1)));
}
// The unit converts the amount to milliseconds (1000 for seconds, 1 for milliseconds). The name is
// used in the invalid-expire error text.
Reply run_expire(CommandEnv& env, Args& args) { return cmd_expire(env.store, args, 1000, "expire"); }
Reply run_pexpire(CommandEnv& env, Args& args) { return cmd_expire(env.store, args, 1, "pexpire"); }
// ttl_seconds rounds half up and passes negative codes through unchanged: 1500 ms gives 2, 1499 ms
// gives 1, and -2 stays -2.
Reply run_ttl(CommandEnv& env, Args& args) { return Reply::integer(ttl_seconds(env.store.pttl(args[1]))); }
Reply run_pttl(CommandEnv& env, Args& args) { return Reply::integer(env.store.pttl(args[1])); }
Reply run_persist(CommandEnv& env, Args& args) { return Reply::integer(env.store.persist(args[1]) ? 1 : 0); }
Reply run_keys(CommandEnv& env, Args& args) { return cmd_keys(env.store, args); }

// ---- hashes

Reply run_hset(CommandEnv& env, Args& args) { return cmd_hset(env.store, args); }
Reply run_hget(CommandEnv& env, Args& args) { return bulk_or_null(env.store.hget(args[1], args[2])); }
Reply run_hdel(CommandEnv& env, Args& args) {
    auto fields = views(args, 2);
    return count_or_error(env.store.hdel(args[1], fields));
}
Reply run_hgetall(CommandEnv& env, Args& args) {
    auto r = env.store.hgetall(args[1]);
    if (!r) return store_error_text(r.error());
    return build_hgetall_reply(std::move(*r));
}
Reply run_hlen(CommandEnv& env, Args& args) { return count_or_error(env.store.hlen(args[1])); }

// ---- lists

Reply run_lpush(CommandEnv& env, Args& args) {
    // The values are moved out of the request, so the list keeps the request's own strings.
    return count_or_error(env.store.push(args[1], take(args, 2), ListSide::Left));
}
Reply run_rpush(CommandEnv& env, Args& args) {
    return count_or_error(env.store.push(args[1], take(args, 2), ListSide::Right));
}
Reply run_lpop(CommandEnv& env, Args& args) { return bulk_or_null(env.store.pop(args[1], ListSide::Left)); }
Reply run_rpop(CommandEnv& env, Args& args) { return bulk_or_null(env.store.pop(args[1], ListSide::Right)); }
Reply run_lrange(CommandEnv& env, Args& args) {
    auto start = parse_int_arg(args[2]);
    if (!start) return std::move(start.error());
    auto stop = parse_int_arg(args[3]);
    if (!stop) return std::move(stop.error());
    auto r = env.store.lrange(args[1], *start, *stop);
    if (!r) return store_error_text(r.error());
    return bulk_array_reply(std::move(*r));
}
Reply run_llen(CommandEnv& env, Args& args) { return count_or_error(env.store.llen(args[1])); }

// ---- sets

Reply run_sadd(CommandEnv& env, Args& args) { return count_or_error(env.store.sadd(args[1], take(args, 2))); }
Reply run_srem(CommandEnv& env, Args& args) {
    auto members = views(args, 2);
    return count_or_error(env.store.srem(args[1], members));
}
Reply run_smembers(CommandEnv& env, Args& args) {
    auto r = env.store.smembers(args[1]);
    if (!r) return store_error_text(r.error());
    return bulk_array_reply(std::move(*r));
}
Reply run_sismember(CommandEnv& env, Args& args) {
    auto r = env.store.sismember(args[1], args[2]);
    if (!r) return store_error_text(r.error());
    return Reply::integer(*r ? 1 : 0);
}
Reply run_scard(CommandEnv& env, Args& args) { return count_or_error(env.store.scard(args[1])); }

// The minimum and maximum argument counts include the command name itself, and kNoMax leaves the
// upper bound open. QUIT and AUTH carry no routine; their Kind marks them for the connection loop
// to handle.
constexpr Command kCommands[] = {
    {"QUIT", 1, kNoMax, Kind::Quit, nullptr},
    {"AUTH", 2, 2, Kind::Auth, nullptr},
    {"PING", 1, 2, Kind::Normal, run_ping},
    {"ECHO", 2, 2, Kind::Normal, run_echo},
    {"SELECT", 2, 2, Kind::Normal, run_select},
    {"COMMAND", 1, kNoMax, Kind::Normal, run_command},
    {"INFO", 1, 2, Kind::Normal, run_info},
    {"DBSIZE", 1, 1, Kind::Normal, run_dbsize},
    {"FLUSHDB", 1, 2, Kind::Normal, run_flush},
    {"FLUSHALL", 1, 2, Kind::Normal, run_flush},
    {"SAVE", 1, 1, Kind::Normal, run_save},
    {"BGSAVE", 1, 1, Kind::Normal, run_bgsave},
    {"LASTSAVE", 1, 1, Kind::Normal, run_lastsave},
    {"GET", 2, 2, Kind::Normal, run_get},
    {"SET", 3, kNoMax, Kind::Normal, run_set},
    {"SETEX", 4, 4, Kind::Normal, run_setex},
    {"MGET", 2, kNoMax, Kind::Normal, run_mget},
    {"MSET", 3, kNoMax, Kind::Normal, run_mset},
    {"DEL", 2, kNoMax, Kind::Normal, run_del},
    {"EXISTS", 2, kNoMax, Kind::Normal, run_exists},
    {"APPEND", 3, 3, Kind::Normal, run_append},
    {"INCR", 2, 2, Kind::Normal, run_incr},
    {"DECR", 2, 2, Kind::Normal, run_decr},
    {"INCRBY", 3, 3, Kind::Normal, run_incrby},
    {"DECRBY", 3, 3, Kind::Normal, run_decrby},
    {"EXPIRE", 3, 3, Kind::Normal, run_expire},
    {"PEXPIRE", 3, 3, Kind::Normal, run_pexpire},
    {"TTL", 2, 2, Kind::Normal, run_ttl},
    {"PTTL", 2, 2, Kind::Normal, run_pttl},
    {"PERSIST", 2, 2, Kind::Normal, run_persist},
    {"KEYS", 2, 2, Kind::Normal, run_keys},
    {"HSET", 4, kNoMax, Kind::Normal, run_hset},
    {"HGET", 3, 3, Kind::Normal, run_hget},
    {"HDEL", 2, kNoMax, Kind::Normal, run_hdel},
    {"HGETALL", 2, 2, Kind::Normal, run_hgetall},
    {"HLEN", 2, 2, Kind::Normal, run_hlen},
    {"LPUSH", 2, kNoMax, Kind::Normal, run_lpush},
    {"RPUSH", 2, kNoMax, Kind::Normal, run_rpush},
    {"LPOP", 2, 2, Kind::Normal, run_lpop},
    {"RPOP", 2, 2, Kind::Normal, run_rpop},
    {"LRANGE", 4, 4, Kind::Normal, run_lrange},
    {"LLEN", 2, 2, Kind::Normal, run_llen},
    {"SADD", 2, kNoMax, Kind::Normal, run_sadd},
    {"SREM", 2, kNoMax, Kind::Normal, run_srem},
    {"SMEMBERS", 2, 2, Kind::Normal, run_smembers},
    {"SISMEMBER", 3, 3, Kind::Normal, run_sismember},
    {"SCARD", 2, 2, Kind::Normal, run_scard},
};
// Keeps the table and kCommandCount in step, so adding a row without updating the count fails to
// compile.
static_assert(std::size(kCommands) == kCommandCount);

// Lookup. A name's first eight bytes (zero-padded) mixed with its length make a word that differs
// between any two names of the table; the words hash into a 128-slot open-addressing index built
// once. A word match is confirmed by comparing the whole name (an arbitrary request name may share
// a word with a table name), so a lookup is one multiply, a short probe and one compare.
constexpr size_t kIndexSlots = 128;

// Copies up to the first 8 bytes of the name into a zeroed word, then XORs the length into bits 59
// to 63. That top region also holds the eighth name byte, so words can collide; the Index
// constructor refuses any such collision between table names.
uint64_t name_word(std::string_view name) {
    uint64_t w = 0;
    std::memcpy(&w, name.data(), std::min<size_t>(name.size(), 8));
    return w ^ (static_cast<uint64_t>(name.size()) << 59);
}

// Shifting the product right by 57 keeps its top 7 bits, giving a slot from 0 to 127, exactly
// kIndexSlots.
size_t slot_of(uint64_t word) { return static_cast<size_t>((word * 0x9E3779B97F4A7C15ull) >> 57); }

// Two parallel arrays indexed by slot. The table's 47 commands fit in an int8_t, and since they
// are fewer than 128 slots, at least one slot always stays empty and every probe terminates.
struct Index {
    std::array<int8_t, kIndexSlots> slot;  // -1: empty; otherwise an index into kCommands
    std::array<uint64_t, kIndexSlots> word;

    // Inserts by linear probing from each word's home slot. Meeting an equal word aborts startup
    // instead of leaving one command unreachable.
    Index() {
        slot.fill(-1);
        word.fill(0);
        for (size_t i = 0; i < std::size(kCommands); ++i) {
            const uint64_t w = name_word(kCommands[i].name);
            size_t s = slot_of(w);
            while (slot[s] >= 0) {
                if (word[s] == w) invariant_failed("two command names share a lookup word");
                // Wraps from slot 127 back to slot 0.
                s = (s + 1) % kIndexSlots;
            }
            slot[s] = static_cast<int8_t>(i);
            word[s] = w;
        }
    }
};

// A function-local static, so the index is built once on first use, and C++ makes that
// initialisation thread-safe.
const Index& index() {
    static const Index idx;
    return idx;
}

}  // namespace

// The name must already be upper-cased, because the final comparison with the table's upper-case
// names is exact. Empty or overlong names return null before any hashing.
const Command* find_command(std::string_view upper) {
    if (upper.empty() || upper.size() > kMaxCommandName) return nullptr;
    const Index& idx = index();
    const uint64_t w = name_word(upper);
    // Probing stops at the first empty slot: a name absent from the table would have been placed
    // there.
    for (size_t s = slot_of(w);; s = (s + 1) % kIndexSlots) {
        const int8_t i = idx.slot[s];
        if (i < 0) return nullptr;
        if (idx.word[s] == w) {
            // Table words are unique, so no other slot can hold a better candidate.
            const Command& c = kCommands[i];
            // Guards against names that share a word with a table name. A 9-byte SISMEMBEX has
            // SISMEMBER's word, since both share the same first eight bytes and length, but it
            // fails this comparison.
            return c.name == upper ? &c : nullptr;
        }
    }
}

// A view of the static table, valid for the whole life of the program.
std::span<const Command> command_table() { return kCommands; }

}  // namespace tolvex::server
