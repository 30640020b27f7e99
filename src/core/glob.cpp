/*
 * Compiles a glob pattern in one left-to-right scan into a flat item list, handing each '[' to
 * compile_class, then matches keys against that list. glob_matches walks items and key together
 * and keeps one saved backtrack point.
 */
#include "core/glob.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace tolvex {

bool GlobItem::accepts(uint8_t b) const {
    switch (kind) {
        case Kind::Any:
            return true;
        case Kind::Literal:
            return b == byte;
        case Kind::Class: {
            bool in = std::any_of(ranges.begin(), ranges.end(),
                                  [b](const ByteRange& r) { return r.low <= b && b <= r.high; });
            // For a negated class the test is flipped, so '[]' accepts no byte and '[^]' accepts
            // every byte.
            return in != negated;
        }
        case Kind::Star:
            break;
    }
    // glob_matches tests for Star before it calls accepts.
    return false;
}

namespace {

uint8_t at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Parses the class whose '[' is at p. On success appends the Class item and returns the position after
// its ']'; nothing when the pattern ends before a ']'.
std::optional<size_t> compile_class(std::string_view pat, size_t p, GlobPattern& out) {
    const size_t n = pat.size();
    GlobItem cls;
    cls.kind = GlobItem::Kind::Class;
    size_t q = p + 1;
    if (q < n && pat[q] == '^') {
        cls.negated = true;
        // Only a '^' directly after '[' negates; a later '^' is an ordinary member.
        q = p + 2;
    }
    while (q < n) {
        if (pat[q] == '\\' && q + 1 < n) {
            cls.ranges.push_back({at(pat, q + 1), at(pat, q + 1)});
            q += 2;
        } else if (pat[q] == ']') {
            out.push_back(std::move(cls));
            return q + 1;
        } else if (q + 2 < n && pat[q + 1] == '-' && pat[q + 2] != ']') {
            uint8_t a = at(pat, q), b = at(pat, q + 2);
            cls.ranges.push_back({std::min(a, b), std::max(a, b)});
            q += 3;
        } else {
            cls.ranges.push_back({at(pat, q), at(pat, q)});
            q += 1;
        }
    }
    // The partial class is dropped and out is untouched, so the caller pushes a literal '[' and
    // rescans from the next byte.
    return std::nullopt;
}

}  // namespace

GlobPattern compile_glob(std::string_view pat) {
    GlobPattern items;
    const size_t n = pat.size();
    size_t p = 0;
    while (p < n) {
        switch (pat[p]) {
            case '*':
                // A run of stars compiles to one item, so "a**b" gives Literal a, Star, Literal b.
                if (items.empty() || items.back().kind != GlobItem::Kind::Star) items.push_back(GlobItem::star());
                p += 1;
                break;
            case '?':
                items.push_back(GlobItem::any());
                p += 1;
                break;
            case '\\':
                if (p + 1 < n) {
                    items.push_back(GlobItem::literal(at(pat, p + 1)));
                    p += 2;
                } else {
                    items.push_back(GlobItem::literal('\\'));
                    p += 1;
                }
                break;
            case '[':
                if (auto next = compile_class(pat, p, items)) {
                    p = *next;
                } else {
                    items.push_back(GlobItem::literal('['));
                    p += 1;
                }
                break;
            default:
                items.push_back(GlobItem::literal(at(pat, p)));
                p += 1;
                break;
        }
    }
    return items;
}

bool glob_matches(const GlobPattern& items, std::string_view key) {
    const size_t ni = items.size(), nk = key.size();
    size_t i = 0, j = 0;
    bool have_back = false;
    size_t back_i = 0, back_j = 0;
    while (j < nk) {
        if (i < ni && items[i].kind == GlobItem::Kind::Star) {
            // A trailing Star absorbs whatever is left; the loop would reach the same answer one byte
            // at a time.
            if (i + 1 == ni) return true;
            // For pattern "*ab" and key "aab", 'a' first matches key byte 0 and 'b' then fails
            // against byte 1. The saved point makes the star absorb byte 0, and "ab" then matches
            // from byte 1.
            have_back = true;
            back_i = i + 1;
            back_j = j;
            i += 1;
        } else if (i < ni && items[i].accepts(at(key, j))) {
            i += 1;
            j += 1;
        } else if (!have_back) {
            return false;
        } else {
            back_j += 1;
            i = back_i;
            j = back_j;
        }
    }
    // Once the key is used up, only stars may remain: "ab*" matches "ab", while "abc?" does not
    // match "abc".
    for (; i < ni; ++i)
        if (items[i].kind != GlobItem::Kind::Star) return false;
    return true;
}

}  // namespace tolvex
