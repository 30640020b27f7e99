// The command layer's helpers on their own: integer arguments, UTF-8 handling, TTL rounding, name
// lookup.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "server/commands.hpp"

namespace tolvex::server {
namespace {

using namespace std::string_literals;

TEST(ParseIntArg, AcceptsSignedDecimalsOnly) {
    struct Case {
        std::string arg;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+5", 5},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"--1", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // a non-ASCII digit
    };
    for (const Case& c : cases) {
        auto r = parse_int_arg(c.arg);
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.arg;
            EXPECT_EQ(*r, *c.value) << c.arg;
        } else {
            ASSERT_FALSE(r.has_value()) << c.arg;
            auto* e = std::get_if<Reply::Error>(&r.error().value);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->text, "ERR value is not an integer or out of range");
        }
    }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSequence) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // a four-byte character
        {"\xff", fffd},
        {"a\x80z", "a" + fffd + "z"},
        {"\xc3", fffd},                    // truncated two-byte sequence
        {"\xe2\x82", fffd},                // truncated three-byte sequence: one replacement
        {"\xe2\x82z", fffd + "z"},
        {"\xc0\xaf", fffd + fffd},         // overlong lead bytes are never valid
        {"\xe0\x80\x80", fffd + fffd + fffd},  // overlong three-byte form
        {"\xed\xa0\x80", fffd + fffd + fffd},  // a surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xf0\x9f\x98", fffd},
        {"\xf0\x9f\x98\xf0\x9f\x98\x80", fffd + "\xf0\x9f\x98\x80"},
        {"\0"s, "\0"s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    }
}

TEST(ErrorTexts, NamesAreLoweredForArityAndKeptForUnknown) {
    auto text = [](const Reply& r) { return std::get<Reply::Error>(r.value).text; };
    EXPECT_EQ(text(wrong_arity_reply("HsEt")), "ERR wrong number of arguments for 'hset' command");
    EXPECT_EQ(text(wrong_arity_reply("G\xc3\x89T")), "ERR wrong number of arguments for 'g\xc3\x89t' command");
    EXPECT_EQ(text(wrong_arity_reply("x\xff")), "ERR wrong number of arguments for 'x\xEF\xBF\xBD' command");
    EXPECT_EQ(text(unknown_command_reply("HsEt")), "ERR unknown command 'HsEt'");
    EXPECT_EQ(text(store_error_text(StoreError::NotInteger)), "ERR value is not an integer or out of range");
    EXPECT_EQ(text(store_error_text(StoreError::Overflow)), "ERR increment or decrement would overflow");
}

TEST(TtlSeconds, RoundsHalfUpWithoutOverflow) {
    const std::pair<int64_t, int64_t> cases[] = {
        {-2, -2}, {-1, -1}, {0, 0}, {499, 0}, {500, 1}, {1499, 1}, {1500, 2}, {1000, 1},
        {std::numeric_limits<int64_t>::max(), 9223372036854776},
    };
    for (auto [ms, s] : cases) EXPECT_EQ(ttl_seconds(ms), s) << ms;
}

TEST(FindCommand, NamesThatShareALookupWordAreNotConfused) {
    // Every one-byte change of a table name and every table name with one byte appended: the
    // lookup answers nothing or the command of exactly that name (LPOP -> RPOP).
    auto check = [](const std::string& name) {
        const Command* found = find_command(name);
        if (found != nullptr) {
            EXPECT_EQ(found->name, name);
        }
    };
    for (const Command& c : command_table()) {
        EXPECT_EQ(find_command(c.name), &c);
        for (int b = 0; b < 256; ++b) {
            for (size_t i = 0; i < c.name.size(); ++i) {
                std::string name(c.name);
                name[i] = static_cast<char>(b);
                check(name);
            }
            check(std::string(c.name) + static_cast<char>(b));
        }
    }
    // Names built to share the lookup word of FLUSHALL and of GET (the length is folded into the
    // word's top bits): only the full comparison tells them apart.
    EXPECT_EQ(find_command("FLUSHALDX"), nullptr);
    EXPECT_EQ(find_command("GET\0\0\0\0X"s), nullptr);
    EXPECT_EQ(find_command("LPOP")->name, "LPOP");
    EXPECT_EQ(find_command("RPOP")->name, "RPOP");
}

}  // namespace
}  // namespace tolvex::server
