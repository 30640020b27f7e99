// The byte glob compiler and matcher of Store::keys.
#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/glob.hpp"

namespace tolvex {
namespace {

using namespace std::string_literals;

// One row of the table: the pattern, the key it is tried on, and whether glob_matches must accept
// it.
struct GlobCase {
    std::string pattern;
    std::string key;
    bool matches;
};

// gtest finds this by argument-dependent lookup, so a failing row prints its pattern, key and
// expected outcome as text instead of the struct's raw bytes.
void PrintTo(const GlobCase& c, std::ostream* os) {
    *os << "pattern '" << c.pattern << "' key '" << c.key << "' -> " << (c.matches ? "match" : "no match");
}

class GlobTable : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobTable, MatchesAsListed) {
    const GlobCase& c = GetParam();
    // The pattern is compiled afresh for each row, so every row exercises compile_glob and
    // glob_matches together.
    EXPECT_EQ(glob_matches(compile_glob(c.pattern), c.key), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobTable,
    ::testing::Values(
        // The empty pattern matches only the empty key; any run of stars matches everything.
        GlobCase{"", "", true}, GlobCase{"", "a", false}, GlobCase{"*", "", true},
        GlobCase{"*", "anything at all", true}, GlobCase{"**", "", true}, GlobCase{"*", "a/b.c", true},
        // '?' is exactly one byte.
        GlobCase{"h?llo", "hello", true}, GlobCase{"h?llo", "hllo", false}, GlobCase{"h?llo", "heello", false},
        // Classes and negated classes.
        GlobCase{"h[ae]llo", "hello", true}, GlobCase{"h[ae]llo", "hallo", true},
        GlobCase{"h[ae]llo", "hillo", false}, GlobCase{"h[^e]llo", "hallo", true},
        GlobCase{"h[^e]llo", "hello", false}, GlobCase{"h[^e]llo", "hllo", false},
        // Reversed range ends are swapped.
        GlobCase{"[a-z]", "a", true}, GlobCase{"[a-z]", "m", true}, GlobCase{"[a-z]", "z", true},
        GlobCase{"[a-z]", "`", false}, GlobCase{"[a-z]", "{", false}, GlobCase{"[z-a]", "a", true},
        GlobCase{"[z-a]", "m", true}, GlobCase{"[z-a]", "z", true}, GlobCase{"[z-a]", "`", false},
        GlobCase{"[z-a]", "{", false},
        // A '-' before the closing ']' is a member, not a range.
        GlobCase{"[a-]", "a", true}, GlobCase{"[a-]", "-", true}, GlobCase{"[a-]", "b", false},
        // Escapes inside and outside classes.
        GlobCase{"[\\]]", "]", true}, GlobCase{"[\\]]", "\\", false}, GlobCase{"\\*", "*", true},
        GlobCase{"\\*", "a", false}, GlobCase{"\\*", "\\*", false}, GlobCase{"a\\", "a\\", true},
        GlobCase{"a\\", "a", false},
        // An unclosed '[' is a literal and the bytes after it are read again.
        GlobCase{"[", "[", true}, GlobCase{"[", "", false}, GlobCase{"[abc", "[abc", true},
        GlobCase{"[abc", "a", false}, GlobCase{"[^", "[^", true}, GlobCase{"[^", "a", false},
        GlobCase{"[a*", "[axyz", true}, GlobCase{"[a?", "[ab", true},
        // '[]' is empty, '[^]' is any one byte.
        GlobCase{"[]", "", false}, GlobCase{"[]", "]", false}, GlobCase{"[]", "a", false},
        GlobCase{"[]", "[]", false}, GlobCase{"[^]", "a", true}, GlobCase{"[^]", "]", true},
        GlobCase{"[^]", "\0"s, true}, GlobCase{"[^]", "\xff", true}, GlobCase{"[^]", "", false},
        GlobCase{"[^]", "ab", false},
        // Several stars: only the latest backtracks, and that suffices.
        GlobCase{"a*b*c", "abc", true}, GlobCase{"a*b*c", "aXbYbZc", true}, GlobCase{"a*b*c", "acb", false},
        GlobCase{"a*b*c", "abcd", false}, GlobCase{"*a", "baaa", true}, GlobCase{"*ab", "aab", true},
        // Bytes compare unsigned and without case folding.
        GlobCase{"[\x01-\xff]", "\x80", true}, GlobCase{"[\x01-\xff]", "\0"s, false},
        GlobCase{"[a-z]", "A", false}, GlobCase{"H*", "hello", false}));

// The three stars become one Star item, and the reversed range is stored as low 'a', high 'z'. The
// escaped ']' becomes a one-byte range instead of closing the class, 'x' is a third range before
// the real closing ']', and '?' becomes Any, which gives four items.
TEST(GlobCompile, RunsOfStarsCollapseAndRangesAreOrdered) {
    GlobPattern p = compile_glob("a***[z-a\\]x]?");
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].kind, GlobItem::Kind::Literal);
    EXPECT_EQ(p[0].byte, 'a');
    EXPECT_EQ(p[1].kind, GlobItem::Kind::Star);
    ASSERT_EQ(p[2].kind, GlobItem::Kind::Class);
    EXPECT_FALSE(p[2].negated);
    ASSERT_EQ(p[2].ranges.size(), 3u);
    EXPECT_EQ(p[2].ranges[0].low, 'a');
    EXPECT_EQ(p[2].ranges[0].high, 'z');
    EXPECT_EQ(p[2].ranges[1].low, ']');
    EXPECT_EQ(p[2].ranges[1].high, ']');
    EXPECT_EQ(p[2].ranges[2].low, 'x');
    EXPECT_EQ(p[3].kind, GlobItem::Kind::Any);
}

// ---- reference: its own parse into per-position byte sets, then a memoized full-backtracking match.

struct RefItem {
    bool star = false;
    std::bitset<256> accepts;
};

// Parses the pattern into one item per pattern position: either a star flag or the set of the 256
// byte values that position accepts. A run of stars stays as several star items, which match the
// same keys as a single star, so the comparison is unaffected.
std::vector<RefItem> ref_parse(std::string_view pat) {
    // Reads a pattern byte as unsigned, so bytes above 0x7f index the bitset as 128..255 and not
    // as negative values.
    auto b = [&](size_t i) { return static_cast<unsigned char>(pat[i]); };
    std::vector<RefItem> out;
    size_t p = 0;
    while (p < pat.size()) {
        RefItem it;
        if (pat[p] == '*') {
            it.star = true;
            ++p;
        } else if (pat[p] == '?') {
            it.accepts.set();
            ++p;
        } else if (pat[p] == '\\') {
            // A trailing backslash stands for itself; otherwise the next byte is taken literally,
            // so \\* accepts only '*' and consumes two pattern bytes.
            it.accepts.set(p + 1 < pat.size() ? b(p + 1) : '\\');
            p += p + 1 < pat.size() ? 2 : 1;
        } else if (pat[p] == '[') {
            std::bitset<256> set;
            size_t q = p + 1;
            // '^' negates only directly after the '['; anywhere later in the class it is an
            // ordinary member.
            bool neg = q < pat.size() && pat[q] == '^';
            if (neg) ++q;
            bool closed = false;
            while (q < pat.size() && !closed) {
                // Inside a class an escape makes any byte a member, ']' and '-' included; a
                // backslash that is the last pattern byte falls through to the later branches.
                if (pat[q] == '\\' && q + 1 < pat.size()) {
                    set.set(b(q + 1));
                    q += 2;
                } else if (pat[q] == ']') {
                    closed = true;
                } else if (q + 2 < pat.size() && pat[q + 1] == '-' && pat[q + 2] != ']') {
                    unsigned lo = std::min(b(q), b(q + 2)), hi = std::max(b(q), b(q + 2));
                    for (unsigned c = lo; c <= hi; ++c) set.set(c);
                    q += 3;
                } else {
                    set.set(b(q));
                    ++q;
                }
            }
            // An empty class [] closes at once and accepts nothing; [^] flips that empty set to
            // all 256 bytes.
            if (closed) {
                it.accepts = neg ? ~set : set;
                p = q + 1;
            } else {
                // Unclosed: the '[' is a literal and p advances by only one, so the bytes after
                // it, '^' included, are parsed again as ordinary items; [^ therefore matches the
                // key [^.
                it.accepts.set('[');
                ++p;
            }
        } else {
            it.accepts.set(b(p));
            ++p;
        }
        out.push_back(it);
    }
    return out;
}

// Decides a full match by trying every split a star can make. It does not lean on the
// latest-star-only backtracking that the table rows describe.
bool ref_match(std::string_view pat, std::string_view key) {
    const std::vector<RefItem> items = ref_parse(pat);
    const size_t ni = items.size(), nk = key.size();
    // memo[i][j]: -1 unknown, else whether items[i..] match key[j..].
    std::vector<int> memo((ni + 1) * (nk + 1), -1);
    // The lambda receives itself as self because a lambda cannot name itself. Each (i, j) pair is
    // solved once, so the work is bounded by the memo size and the recursion depth by ni + nk.
    auto go = [&](auto&& self, size_t i, size_t j) -> bool {
        int& m = memo[i * (nk + 1) + j];
        if (m >= 0) return m != 0;
        bool r;
        // Once all items are used, the match succeeds only if the key is used up too. A star
        // either matches nothing (i+1) or swallows key[j] and stays at i, and any other item must
        // accept key[j].
        if (i == ni)
            r = j == nk;
        else if (items[i].star)
            r = self(self, i + 1, j) || (j < nk && self(self, i, j + 1));
        else
            r = j < nk && items[i].accepts.test(static_cast<unsigned char>(key[j])) && self(self, i + 1, j + 1);
        m = r ? 1 : 0;
        return r;
    };
    return go(go, 0, 0);
}

TEST(GlobRandomized, AgreesWithFullBacktrackingReference) {
    std::mt19937_64 rng(0x5eed);
    // '*' and 'a' appear twice, so they are drawn more often; NUL and 0xff are appended by
    // concatenation so that the NUL is kept and the high byte is exercised.
    const std::string pattern_bytes = "*?\\[]^-abc*a"s + '\0' + '\xff';
    // Keys share bytes with the patterns so that literals and classes can match; metacharacters in
    // keys must match only as plain bytes.
    const std::string key_bytes = "abc-]^[\\*?"s + '\0' + '\xff';
    auto draw = [&](const std::string& alphabet, size_t max_len) {
        // The length is drawn from 0..max_len inclusive, so empty patterns and empty keys occur.
        std::string s(rng() % (max_len + 1), ' ');
        for (char& c : s) c = alphabet[rng() % alphabet.size()];
        return s;
    };
    int matched = 0;
    const int kRounds = 200000;
    for (int n = 0; n < kRounds; ++n) {
        const std::string pat = draw(pattern_bytes, 9);
        // Each pattern is compiled once and tried on four keys, which gives 800000 comparisons in
        // all.
        const GlobPattern compiled = compile_glob(pat);
        for (int k = 0; k < 4; ++k) {
            const std::string key = draw(key_bytes, 8);
            const bool want = ref_match(pat, key);
            ASSERT_EQ(glob_matches(compiled, key), want) << "pattern '" << pat << "' key '" << key << "'";
            matched += want ? 1 : 0;
        }
    }
    // Both outcomes must be well represented for the comparison to mean anything.
    EXPECT_GT(matched, kRounds * 4 / 50);
    EXPECT_LT(matched, kRounds * 4 / 2);
}

}  // namespace
}  // namespace tolvex
