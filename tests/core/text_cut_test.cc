#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

const std::string k_e_acute = "\xC3\xA9";       /* 2 bytes */
const std::string k_euro = "\xE2\x82\xAC";      /* 3 bytes */
const std::string k_emoji = "\xF0\x9F\x98\x80"; /* 4 bytes */

INSTANTIATE_TEST_SUITE_P(Cases, TextCut,
                         ::testing::Values(cut_case_t{"fits", "abc", 5, 3}, cut_case_t{"exactly fits", "abcde", 5, 5},
                                           cut_case_t{"empty", "", 0, 0}, cut_case_t{"ascii cut", "abcdefgh", 5, 5},
                                           cut_case_t{"2-byte char after the cut", "abcde" + k_e_acute, 5, 5},
                                           cut_case_t{"2-byte char split", "abcd" + k_e_acute + "x", 5, 4},
                                           cut_case_t{"3-byte char split after 1", "abcd" + k_euro, 5, 4},
                                           cut_case_t{"3-byte char split after 2", "abc" + k_euro, 5, 3},
                                           cut_case_t{"3-byte char fits", "ab" + k_euro + "z", 5, 5},
                                           cut_case_t{"4-byte char split after 1", "abcd" + k_emoji, 5, 4},
                                           cut_case_t{"4-byte char split after 3", "ab" + k_emoji, 5, 2},
                                           cut_case_t{"4-byte char fits", "a" + k_emoji + "zz", 5, 5},
                                           cut_case_t{"split char at the very start", k_euro + "abc", 2, 0},
                                           cut_case_t{"continuation bytes only (not UTF-8)", std::string(8, '\x80'), 5,
                                                      5},
                                           cut_case_t{"latin-1 text", "caf\xE9 cr\xE8me", 5, 5}));

/* A decoder written apart from the one under test: the code point, then
 * the ranges the standard excludes. */
size_t reference_seq_len(const unsigned char *s, size_t n)
{
    const unsigned c = s[0];
    size_t len;
    uint32_t cp, min;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

TEST(Utf8SeqLen, AgreesWithADecoderOnEverySequenceOfUpToThreeBytes)
{
    unsigned char b[4];
    for (unsigned x = 0; x < 0x1000000; x++) {
        b[0] = static_cast<unsigned char>(x >> 16);
        b[1] = static_cast<unsigned char>(x >> 8);
        b[2] = static_cast<unsigned char>(x);
        for (size_t n = 1; n <= 3; n++) {
            if (ombrix_utf8_seq_len(b, n) != reference_seq_len(b, n)) {
                FAIL() << std::hex << x << " n=" << n << ": " << ombrix_utf8_seq_len(b, n) << " vs "
                       << reference_seq_len(b, n);
            }
        }
    }
}

TEST(Utf8SeqLen, AgreesWithADecoderOnFourByteSequences)
{
    unsigned char b[4];
    const unsigned tails[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (unsigned lead = 0xF0; lead <= 0xFF; lead++) {
        for (unsigned second = 0; second < 0x100; second++) {
            for (unsigned third : tails) {
                for (unsigned fourth : tails) {
                    b[0] = static_cast<unsigned char>(lead), b[1] = static_cast<unsigned char>(second);
                    b[2] = static_cast<unsigned char>(third), b[3] = static_cast<unsigned char>(fourth);
                    for (size_t n = 1; n <= 4; n++) {
                        ASSERT_EQ(ombrix_utf8_seq_len(b, n), reference_seq_len(b, n))
                            << std::hex << lead << " " << second << " " << third << " " << fourth << " n=" << n;
                    }
                }
            }
        }
    }
}

TEST(Utf8SeqLen, Boundaries)
{
    const struct {
        const char *what;
        std::string bytes;
        size_t len;
    } cases[] = {
        {"ASCII", "a", 1},
        {"NUL", std::string(1, '\0'), 1},
        {"e acute", k_e_acute, 2},
        {"euro", k_euro, 3},
        {"emoji", k_emoji, 4},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"overlong slash", "\xC0\xAF", 0},
        {"overlong three bytes", "\xE0\x9F\xBF", 0},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
        {"surrogate", "\xED\xA0\x80", 0},
        {"last before the surrogates", "\xED\x9F\xBF", 3},
        {"stray continuation", "\x80", 0},
        {"lead without its end", "\xE2\x82", 0},
        {"F5", "\xF5\x80\x80\x80", 0},
        {"FF", "\xFF", 0},
        {"nothing", "", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ombrix_utf8_seq_len(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size()), c.len)
            << c.what;
    }
}

/* Copying into a field: cut as ombrix_text_cut cuts, stopped at a NUL,
 * always terminated, never past the field. */
TEST(CopyCut, CutsLikeTextCutIntoTheField)
{
    struct row {
        const char *what;
        const char *src;
        size_t len;
        size_t size;
        std::string want;
    };
    const row rows[] = {
        {"fits", "abc", 3, 8, "abc"},
        {"exactly the field", "abcdefg", 7, 8, "abcdefg"},
        {"cut at the field", "abcdefgh", 8, 8, "abcdefg"},
        {"a character on the cut goes whole", "abcde\xc3\xa9", 7, 7, "abcde"},
        {"stops at a NUL", "ab\0cd", 5, 8, "ab"},
        {"a null source is empty", nullptr, 4, 8, ""},
        {"a field of one byte", "abc", 3, 1, ""},
    };
    for (const row &r : rows) {
        char field[16];
        std::memset(field, 'Z', sizeof field);
        const size_t n = ombrix_copy_cut(field, r.size, r.src, r.len);
        EXPECT_EQ(std::string(field), r.want) << r.what;
        EXPECT_EQ(n, r.want.size()) << r.what;
        EXPECT_EQ(field[r.size], 'Z') << r.what << ": nothing written past the field";
    }
}

} // namespace
