// Texts and numbers of the command layer: integer arguments, UTF-8 checks, the shared error replies
// and the password comparison.
#include <algorithm>
#include <cstdint>

#include "server/commands.hpp"

namespace tolvex::server {

std::expected<int64_t, Reply> parse_int_arg(std::string_view arg) {
    // The request parser's number rules are exactly these (a sign, then ASCII digits only, so a
    // byte that could make the text invalid UTF-8 is refused by the digit test already).
    if (auto v = parse_i64_bytes(arg)) return *v;
    return std::unexpected(Reply::error("ERR value is not an integer or out of range"));
}

Reply store_error_text(StoreError e) {
    switch (e) {
        case StoreError::WrongType: return Reply::error("WRONGTYPE Operation against a key holding the wrong kind of value");
        case StoreError::OutOfMemory: return Reply::error("OOM command not allowed when used memory > 'maxmemory'");
        case StoreError::NotInteger: return Reply::error("ERR value is not an integer or out of range");
        case StoreError::Overflow: return Reply::error("ERR increment or decrement would overflow");
    }
    invariant_failed("unknown store error");
}

Reply wrong_arity_reply(std::string_view name_as_sent) {
    std::string lowered(name_as_sent);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return Reply::error("ERR wrong number of arguments for '" + utf8_lossy(lowered) + "' command");
}

Reply unknown_command_reply(std::string_view name_as_sent) {
    return Reply::error("ERR unknown command '" + utf8_lossy(name_as_sent) + "'");
}

namespace {

// The length of the well-formed UTF-8 sequence starting at s[i], or the length of its maximal
// ill-formed prefix (at least 1) negated. Bounds follow the Unicode table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF.
ptrdiff_t utf8_sequence(std::string_view s, size_t i) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) return 1;
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    size_t j = i + 1;
    for (size_t k = 1; k < len; ++k, ++j) {
        if (j >= s.size()) return -static_cast<ptrdiff_t>(j - i);
        const auto b = static_cast<uint8_t>(s[j]);
        const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return -static_cast<ptrdiff_t>(j - i);
    }
    return static_cast<ptrdiff_t>(len);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        ptrdiff_t n = utf8_sequence(bytes, i);
        if (n < 0) return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        ptrdiff_t n = utf8_sequence(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<size_t>(n)));
            i += static_cast<size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");  // U+FFFD
            i += static_cast<size_t>(-n);
        }
    }
    return out;
}

bool password_matches(std::string_view password, std::string_view given) {
    const size_t n = std::max(password.size(), given.size());
    const uint64_t len_diff = password.size() ^ given.size();
    // Both halves of the length difference count, so lengths that differ by a multiple of 2^32
    // cannot compare equal.
    uint32_t diff = static_cast<uint32_t>(len_diff) | static_cast<uint32_t>(len_diff >> 32);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t a = i < password.size() ? static_cast<uint8_t>(password[i]) : 0;
        const uint8_t b = i < given.size() ? static_cast<uint8_t>(given[i]) : 0;
        diff |= static_cast<uint32_t>(a ^ b);
        // Keeps the compiler from turning the loop into an early exit on the first difference.
        asm volatile("" : "+r"(diff));
    }
    return diff == 0;
}

int64_t ttl_seconds(int64_t pttl_ms) {
    if (pttl_ms < 0) return pttl_ms;
    // (ms + 500) / 1000 without the overflow of the sum near the top of the range.
    return pttl_ms / 1000 + (pttl_ms % 1000 >= 500 ? 1 : 0);
}

}  // namespace tolvex::server
