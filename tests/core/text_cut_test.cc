#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "src/core/text_cut.h"

namespace {

struct cut_case_t {
    const char *what;
    std::string text;
    size_t max;
    size_t kept;
};

void PrintTo(const cut_case_t &c, std::ostream *os)
{
    *os << c.what;
}

class TextCut : public ::testing::TestWithParam<cut_case_t> {};

TEST_P(TextCut, KeepsWholeCharacters)
{
    const cut_case_t &c = GetParam();
    EXPECT_EQ(ombrix_text_cut(c.text.data(), c.text.size(), c.max), c.kept);
}

const std::string k_e_acute = "\xC3\xA9";          /* 2 bytes */
const std::string k_euro = "\xE2\x82\xAC";         /* 3 bytes */
const std::string k_emoji = "\xF0\x9F\x98\x80";    /* 4 bytes */

INSTANTIATE_TEST_SUITE_P(
    Cases, TextCut,
    ::testing::Values(
        cut_case_t{"fits", "abc", 5, 3},
        cut_case_t{"exactly fits", "abcde", 5, 5},
        cut_case_t{"empty", "", 0, 0},
        cut_case_t{"ascii cut", "abcdefgh", 5, 5},
        cut_case_t{"2-byte char after the cut", "abcde" + k_e_acute, 5, 5},
        cut_case_t{"2-byte char split", "abcd" + k_e_acute + "x", 5, 4},
        cut_case_t{"3-byte char split after 1", "abcd" + k_euro, 5, 4},
        cut_case_t{"3-byte char split after 2", "abc" + k_euro, 5, 3},
        cut_case_t{"3-byte char fits", "ab" + k_euro + "z", 5, 5},
        cut_case_t{"4-byte char split after 1", "abcd" + k_emoji, 5, 4},
        cut_case_t{"4-byte char split after 3", "ab" + k_emoji, 5, 2},
        cut_case_t{"4-byte char fits", "a" + k_emoji + "zz", 5, 5},
        cut_case_t{"split char at the very start", k_euro + "abc", 2, 0},
        cut_case_t{"continuation bytes only (not UTF-8)", std::string(8, '\x80'), 5, 5},
        cut_case_t{"latin-1 text", "caf\xE9 cr\xE8me", 5, 5}));

} // namespace
