// The command routines whose work is more than one plain store call: SET and its options, SETEX,
// EXPIRE/PEXPIRE, MSET, HSET, KEYS, FLUSHDB/FLUSHALL, EXISTS, and the array builders.
#include <limits>

#include "server/commands.hpp"

namespace tolvex::server {

namespace {

Reply ok() { return Reply::simple("OK"); }
Reply syntax_error() { return Reply::error("ERR syntax error"); }
Reply invalid_expire(std::string_view name) {
    return Reply::error("ERR invalid expire time in '" + std::string(name) + "' command");
}

// value × unit, or none when the product leaves the signed 64-bit range.
std::optional<int64_t> checked_mul(int64_t value, int64_t unit) {
    int64_t out;
    if (__builtin_mul_overflow(value, unit, &out)) return std::nullopt;
    return out;
}

// ASCII upper-casing of a short option into `out`; false when it is longer than `out`.
template <size_t N>
bool upper_option(std::string_view arg, char (&out)[N], size_t& len) {
    if (arg.size() > N) return false;
    for (size_t i = 0; i < arg.size(); ++i) {
        char c = arg[i];
        out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    len = arg.size();
    return true;
}

}  // namespace

Reply cmd_set(Store& store, Args& args) {
    bool has_expiry = false, nx = false, xx = false;
    int64_t ttl_ms = 0;
    for (size_t i = 3; i < args.size(); ++i) {
        char opt[2];
        size_t len = 0;
        if (!upper_option(args[i], opt, len) || len != 2) return syntax_error();
        const std::string_view o(opt, 2);
        if (o == "EX" || o == "PX") {
            if (has_expiry || i + 1 >= args.size()) return syntax_error();
            auto v = parse_int_arg(args[++i]);
            if (!v) return std::move(v.error());
            if (*v <= 0) return invalid_expire("set");
            if (o == "EX") {
                auto ms = checked_mul(*v, 1000);
                if (!ms) return invalid_expire("set");
                ttl_ms = *ms;
            } else {
                ttl_ms = *v;
            }
            has_expiry = true;
        } else if (o == "NX") {
            nx = true;
        } else if (o == "XX") {
            xx = true;
        } else {
            return syntax_error();
        }
    }
    // Only after the whole scan, so that an earlier failing option answers first.
    if (nx && xx) return syntax_error();
    std::optional<uint64_t> ttl;
    if (has_expiry) ttl = static_cast<uint64_t>(ttl_ms);
    auto r = store.set(args[1], args[2], ttl, nx, xx);
    if (!r) return store_error_text(r.error());
    return *r ? ok() : Reply::null();
}

Reply cmd_setex(Store& store, Args& args) {
    auto secs = parse_int_arg(args[2]);
    if (!secs) return std::move(secs.error());
    std::optional<int64_t> ms;
    if (*secs > 0) ms = checked_mul(*secs, 1000);
    if (!ms) return invalid_expire("setex");
    auto r = store.set(args[1], args[3], static_cast<uint64_t>(*ms), false, false);
    if (!r) return store_error_text(r.error());
    return ok();
}

Reply cmd_expire(Store& store, Args& args, int64_t unit, std::string_view name) {
    auto amount = parse_int_arg(args[2]);
    if (!amount) return std::move(amount.error());
    if (*amount <= 0) {
        const std::string_view key = args[1];
        return Reply::integer(static_cast<int64_t>(store.del(std::span(&key, 1))));
    }
    auto ms = checked_mul(*amount, unit);
    if (!ms) return invalid_expire(name);
    return Reply::integer(store.pexpire(args[1], static_cast<uint64_t>(*ms)) ? 1 : 0);
}

Reply cmd_mset(Store& store, Args& args) {
    if (args.size() % 2 == 0) return wrong_arity_reply(args[0]);
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    pairs.reserve(args.size() / 2);
    for (size_t i = 1; i + 1 < args.size(); i += 2) pairs.emplace_back(args[i], args[i + 1]);
    auto r = store.mset(pairs);
    if (!r) return store_error_text(r.error());
    return ok();
}

Reply cmd_hset(Store& store, Args& args) {
    if (args.size() % 2 == 1) return wrong_arity_reply(args[0]);
    int64_t added = 0;
    for (size_t i = 2; i + 1 < args.size(); i += 2) {
        // The request is dropped after its reply, so its value is handed over rather than copied.
        auto r = store.hset(args[1], args[i], std::move(args[i + 1]));
        if (!r) return store_error_text(r.error());
        if (*r) ++added;
    }
    return Reply::integer(added);
}

Reply cmd_keys(Store& store, Args& args) {
    if (!is_valid_utf8(args[1])) return Reply::error("ERR invalid pattern");
    return bulk_array_reply(store.keys(args[1]));
}

Reply cmd_flush(Store& store, Args& args) {
    if (args.size() > 1) {
        char opt[5];
        size_t len = 0;
        if (!upper_option(args[1], opt, len)) return syntax_error();
        const std::string_view o(opt, len);
        if (o != "ASYNC" && o != "SYNC") return syntax_error();
    }
    // Always synchronous: the option is accepted for compatibility and changes nothing.
    store.flush();
    return ok();
}

uint64_t count_existing(Store& store, std::span<const std::string> keys) {
    uint64_t n = 0;
    for (const std::string& key : keys) {
        // A fresh instant per key, as a client asking one key at a time would see.
        const uint64_t now = store.now();
        const uint64_t hash = Store::key_hash(key);
        if (store.live_cost(store.shard_of(hash), hash, key, now).first) ++n;
    }
    return n;
}

Reply bulk_array_reply(std::vector<std::string> items) {
    std::vector<Reply> out;
    out.reserve(items.size());
    for (std::string& s : items) out.push_back(Reply::bulk(std::move(s)));
    return Reply::array(std::move(out));
}

Reply build_mget_reply(std::vector<std::optional<std::string>> values) {
    std::vector<Reply> out;
    out.reserve(values.size());
    for (auto& v : values) out.push_back(v ? Reply::bulk(std::move(*v)) : Reply::null());
    return Reply::array(std::move(out));
}

Reply build_hgetall_reply(std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<Reply> out;
    out.reserve(pairs.size() * 2);
    for (auto& [field, value] : pairs) {
        out.push_back(Reply::bulk(std::move(field)));
        out.push_back(Reply::bulk(std::move(value)));
    }
    return Reply::array(std::move(out));
}

}  // namespace tolvex::server
