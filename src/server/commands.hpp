// The RESP command layer: the table of the 47 commands with their argument counts, and the routines
// that turn one request into its reply.
//
// The connection loop (connection.cpp) upper-cases a request's name, looks it up with find_command,
// applies the authentication gate and the argument-count bounds, and only then calls the command's
// `run`. So every routine may index its arguments up to the table's minimum count without checking,
// and none of them ever touches the socket: each returns the Reply the loop sends, error or not.
//
// Routines run on connection threads, any number at once; they take no server lock (all locking of
// data is the store's) and never call into Python.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/store.hpp"
#include "server/connection.hpp"
#include "server/resp.hpp"

namespace tolvex::server {

// What a command routine works with: the connection's context and store, and a value buffer that
// the loop hands back after each reply, so that GET copies into memory it already owns.
struct CommandEnv {
    const ConnContext& ctx;
    Store& store;
    std::string scratch;
};

using CommandFn = Reply (*)(CommandEnv& env, Args& args);

struct Command {
    // How the loop treats the command before the authentication gate.
    enum class Kind : uint8_t { Normal, Quit, Auth };

    std::string_view name;  // upper case, at most kMaxCommandName bytes
    uint32_t min_args;      // elements, the name included
    uint32_t max_args;      // elements, the name included; kNoMax for no upper bound
    Kind kind;
    CommandFn run;  // null for QUIT and AUTH, which the loop answers itself
};

inline constexpr uint32_t kNoMax = UINT32_MAX;
inline constexpr size_t kMaxCommandName = 9;
inline constexpr size_t kCommandCount = 47;

// The command whose name is `upper` (already ASCII upper-cased), or null.
const Command* find_command(std::string_view upper);
// Every command, in table order (for tests).
std::span<const Command> command_table();

// ---- shared helpers

// A signed 64-bit decimal (optional sign, digits only), or the error reply
// "ERR value is not an integer or out of range".
std::expected<int64_t, Reply> parse_int_arg(std::string_view arg);
Reply store_error_text(StoreError e);
// "ERR wrong number of arguments for '{}' command" with the name lowered and decoded lossily.
Reply wrong_arity_reply(std::string_view name_as_sent);
// "ERR unknown command '{}'" with the name as sent, decoded lossily.
Reply unknown_command_reply(std::string_view name_as_sent);

// `bytes` decoded as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Constant-time in the position of the first difference: the time depends on the two lengths only.
bool password_matches(std::string_view password, std::string_view given);

// TTL's reply for a PTTL result: negative values as they are, otherwise whole seconds rounded to
// the nearest, halves up.
int64_t ttl_seconds(int64_t pttl_ms);

// ---- array builders

Reply bulk_array_reply(std::vector<std::string> items);
Reply build_mget_reply(std::vector<std::optional<std::string>> values);
Reply build_hgetall_reply(std::vector<std::pair<std::string, std::string>> pairs);

// ---- command routines (args[0] is the name as sent)

Reply cmd_set(Store& store, Args& args);
Reply cmd_setex(Store& store, Args& args);
// unit: 1000 (EXPIRE) or 1 (PEXPIRE); name: "expire" or "pexpire".
Reply cmd_expire(Store& store, Args& args, int64_t unit, std::string_view name);
Reply cmd_mset(Store& store, Args& args);
Reply cmd_hset(Store& store, Args& args);
Reply cmd_keys(Store& store, Args& args);
Reply cmd_flush(Store& store, Args& args);
// The number of live keys among `keys`, a key named twice counting twice; removes nothing.
uint64_t count_existing(Store& store, std::span<const std::string> keys);

// ---- persistence and server information

// What a background-save thread owns: its own store handle, so that the store outlives a stopped
// server or a dropped Cache until the save ends, and the flag of the server start that began it.
struct BgsaveJob {
    StoreHandle store;
    std::shared_ptr<std::atomic<bool>> flag;
};

Reply cmd_save(Store& store);
// "Background saving started", or an error; never waits for the save.
Reply cmd_bgsave(const StoreHandle& store, const std::shared_ptr<std::atomic<bool>>& running);
// The body of the "tolvex-bgsave" thread: save, then clear the flag (also when the save throws).
void bgsave_job(BgsaveJob job);
uint64_t lastsave_seconds(Store& store);
std::string info_text(uint64_t started_ns, Store& store);

}  // namespace tolvex::server
