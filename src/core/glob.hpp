// Byte glob patterns for Store::keys.
//
// Syntax (bytes are unsigned 0..255; no case folding; no byte, not '/' nor '.', is special beyond these):
//   '*'        any run of bytes, the empty run included; a run of stars compiles to one Star
//   '?'        exactly one byte
//   '\b'       the byte b literally; a '\' that ends the pattern is a literal '\'
//   '[...]'    one byte in the class; '[^...]' one byte not in it. Inside: '\b' is the member b,
//              'a-z' an inclusive range (reversed ends are swapped; 'x-]' is not a range), anything
//              else a single member. The first ']' closes, so '[]' is empty and '[^]' matches any byte.
//              A '[' with no closing ']' is a literal '[' and the bytes after it are read again as
//              ordinary pattern bytes.
//   other      that byte literally
//
// Matching is anchored at both ends and keeps one backtrack point, the most recent Star: when a
// single-byte item fails, that Star absorbs one more byte and matching resumes after it. Earlier stars
// are never revisited; since every other item consumes exactly one byte, this finds a match whenever
// one exists, in O(pattern × key) time at worst and without recursion.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvex {

struct ByteRange {
    uint8_t low;
    uint8_t high;  // inclusive; low <= high
};

struct GlobItem {
    enum class Kind : uint8_t { Star, Any, Literal, Class };

    Kind kind = Kind::Literal;
    uint8_t byte = 0;               // Literal
    bool negated = false;           // Class
    std::vector<ByteRange> ranges;  // Class; a single member is a range with equal ends

    static GlobItem star() { return GlobItem{Kind::Star, 0, false, {}}; }
    static GlobItem any() { return GlobItem{Kind::Any, 0, false, {}}; }
    static GlobItem literal(uint8_t b) { return GlobItem{Kind::Literal, b, false, {}}; }

    // Whether this single-byte item (Any, Literal or Class) accepts b.
    bool accepts(uint8_t b) const;
};

using GlobPattern = std::vector<GlobItem>;

GlobPattern compile_glob(std::string_view pattern);
bool glob_matches(const GlobPattern& items, std::string_view key);

}  // namespace tolvex
