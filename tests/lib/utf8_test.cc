#include "tools/lib/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ombrix::tools::utf8_append_repaired;
using ombrix::tools::utf8_invalid_at;
using ombrix::tools::utf8_repair;

struct utf8_case {
    const char *name;
    std::string in;
    size_t invalid_at;    /* npos: all well-formed */
    std::string repaired; /* with '?' */
};

const size_t kAll = std::string::npos;

const utf8_case kCases[] = {
    {"ascii", "GET /a?b=c", kAll, "GET /a?b=c"},
    {"empty", "", kAll, ""},
    {"two, three, four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", kAll, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"latin-1 byte", "caf\xE9!", 3, "caf?!"},
    {"stray continuation",
     "a\x80\xBF"
     "b",
     1, "a??b"},
    {"overlong two bytes", "\xC0\xAF", 0, "??"},
    {"overlong three bytes", "\xE0\x80\xAF", 0, "???"},
    {"surrogate", "x\xED\xA0\x80", 1, "x???"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", 0, "????"},
    {"cut short at the end", "ok\xE2\x82", 2, "ok??"},
    {"lead byte before ascii",
     "\xE2"
     "ab",
     0, "?ab"},
    {"last code point", "\xF4\x8F\xBF\xBF", kAll, "\xF4\x8F\xBF\xBF"},
    {"nul kept", std::string("a\0b", 3), kAll, std::string("a\0b", 3)},
};

TEST(Utf8, InvalidAtAndRepairByteForByte)
{
    for (const utf8_case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_invalid_at(c.in.data(), c.in.size()), c.invalid_at == kAll ? c.in.size() : c.invalid_at);
        std::string s = c.in;
        utf8_repair(s.data(), s.size());
        EXPECT_EQ(s, c.repaired);
        /* Appending with '?' gives the same; with U+FFFD each '?' that
         * replaced a byte becomes those three bytes. */
        std::string q = "<";
        utf8_append_repaired(&q, c.in.data(), c.in.size(), "?");
        EXPECT_EQ(q, "<" + c.repaired);
        std::string u;
        utf8_append_repaired(&u, c.in.data(), c.in.size(), "\xEF\xBF\xBD");
        std::string want;
        for (size_t i = 0; i < c.repaired.size(); i++) {
            const bool replaced = c.repaired[i] == '?' && c.in[i] != '?';
            want += replaced ? std::string("\xEF\xBF\xBD") : std::string(1, c.repaired[i]);
        }
        EXPECT_EQ(u, want);
    }
}

} // namespace
