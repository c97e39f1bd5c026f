/*
 * Checks the JSON string escaper against a fixed table, the control bytes and a plain byte-by-byte
 * model. The table cases go through a helper that turns the output buffer into a std::string,
 * while the length-bounded and growth cases drive the buffer directly. The model comparison and
 * the growth case share reference_escape, so a change of the escaping rules has to be made there
 * and in the table together.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "src/core/json.h"

namespace {

// Copies by b.len before the buffer is freed, so the result does not depend on a terminating NUL
// and outlives the buffer.
std::string escape(const char *s)
{
    ombrix_sbuf_t b = {};
    ombrix_json_escape(&b, s);
    std::string out(b.data, b.len);
    ombrix_sbuf_free(&b);
    return out;
}

TEST(JsonEscape, Table)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain /path?x=1", "\"plain /path?x=1\""},
        {"tab\there", "\"tab\\there\""},
        {"a\nb\rc", "\"a\\nb\\rc\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\x01", "\"\\u0001\""},
        {"\x0c", "\"\\u000c\""},
        {"\x1f\x08", "\"\\u001f\\u0008\""},
        {"del\x7f", "\"del\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"bad \xff\xfe utf8", "\"bad \xff\xfe utf8\""},
        {"/ stays", "\"/ stays\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(escape(c.in), c.out) << c.in;
    }
}

TEST(JsonEscape, EveryControlByte)
{
    // Starts at 1 because a zero byte would end the C string.
    for (int c = 1; c < 0x20; c++) {
        char in[2] = {static_cast<char>(c), 0};
        std::string got = escape(in);
        if (c == '\t' || c == '\n' || c == '\r') {
            // Two quotes plus a backslash and one letter make 4 bytes; the other control bytes
            // give 8, quotes included.
            EXPECT_EQ(got.size(), 4u) << c;
        } else {
            char want[16];
            snprintf(want, sizeof want, "\"\\u%04x\"", c);
            EXPECT_EQ(got, want);
        }
    }
}

TEST(JsonEscape, LengthBoundedStopsAtNul)
{
    ombrix_sbuf_t b = {};
    // The given length 7 covers the NUL and def, yet the output ends after abc: whichever of NUL
    // and length comes first ends the text.
    ombrix_json_escape_n(&b, "abc\0def", 7);
    EXPECT_EQ(std::string(b.data, b.len), "\"abc\"");
    // The escaper appends, so the length is reset to keep the first result out of the second.
    b.len = 0;
    ombrix_json_escape_n(&b, "abcdef", 2);
    EXPECT_EQ(std::string(b.data, b.len), "\"ab\"");
    ombrix_sbuf_free(&b);
}

} // namespace

namespace {

/* The escaping rules byte by byte, as plainly as they can be written. */
std::string reference_escape(const std::string &s)
{
    std::string out = "\"";
    // Unsigned, since a signed char would make bytes from 0x80 up negative and send them into the
    // below-0x20 branch.
    for (unsigned char c : s) {
        if (c == 0) {
            break;
        }
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20) {
                char u[8];
                snprintf(u, sizeof u, "\\u%04x", c);
                out += u;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

TEST(JsonEscape, MatchesByteByByteReference)
{
    /* Bytes that need escaping, bytes next to them (0x1f/0x20, 0x21/0x23,
     * 0x5b/0x5d, high bytes whose borrow could spill), clean ones. */
    const unsigned char specials[] = {0x00, 0x01, 0x09, 0x0a, 0x0d, 0x1f, '"', '\\'};
    const unsigned char neighbours[] = {0x20, 0x21, 0x23, 0x5b, 0x5d, 0x7f, 0x80, 0xa2, 0xdc, 0xe2, 0xff, 'a'};
    std::vector<std::string> inputs;
    /* one special or neighbour at every position of texts around the
     * 8- and 16-byte scan widths */
    for (size_t len = 1; len <= 40; len++) {
        for (size_t at = 0; at < len; at++) {
            for (unsigned char c : specials) {
                std::string s(len, 'x');
                s[at] = static_cast<char>(c);
                inputs.push_back(s);
            }
            for (unsigned char c : neighbours) {
                std::string s(len, 'y');
                s[at] = static_cast<char>(c);
                inputs.push_back(s);
            }
        }
    }
    inputs.push_back("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 na\xc3\xafve");
    inputs.push_back("bad \xff\xfe\xc3 \xed\xa0\x80 utf8 \x80\x80\x80\x80\x80\x80\x80\x80\x80");
    inputs.push_back(std::string("\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\"));
    inputs.push_back(std::string(64, '\x1f'));
    inputs.push_back("SELECT * FROM wp_posts WHERE post_title = 'it\\'s \"quoted\"'\n\tAND 1");
    /* random mixes, heavy in bytes that need escaping */
    std::mt19937 rng(11);
    for (int i = 0; i < 3000; i++) {
        std::string s(rng() % 100, ' ');
        for (char &c : s) {
            // Two draws in eight come from the chosen lists; the rest are any byte value, zero
            // included, which ends the text early on both sides.
            unsigned r = rng() % 8;
            c = static_cast<char>(r == 0       ? specials[rng() % sizeof specials]
                                      : r == 1 ? neighbours[rng() % sizeof neighbours]
                                               : static_cast<unsigned char>(rng() % 256));
        }
        inputs.push_back(s);
    }
    for (const std::string &in : inputs) {
        ombrix_sbuf_t b = {};
        ombrix_json_escape_n(&b, in.data(), in.size());
        ASSERT_EQ(std::string(b.data, b.len), reference_escape(in)) << testing::PrintToString(in);
        ombrix_sbuf_free(&b);
    }
}

TEST(JsonEscape, GrowsTheBufferAcrossAnyBoundary)
{
    /* Start the text at every offset before the end of the first 16 KiB so
     * the runs and escapes straddle the growth. */
    std::string text;
    // Each 24-byte piece escapes to 32 bytes, so 700 of them give 22400 plus two quotes. The 300
    // fills from 16084 to 16383 therefore bring each position of the 32-byte pattern onto offset
    // 16384.
    for (int i = 0; i < 700; i++) {
        text += "run of plain text \"q\"\\ \x01";
    }
    const std::string want = reference_escape(text);
    for (size_t fill = 16384 - 300; fill < 16384; fill++) {
        ombrix_sbuf_t b = {};
        std::string pad(fill, '.');
        ombrix_sbuf_putn(&b, pad.data(), pad.size());
        ombrix_json_escape_n(&b, text.data(), text.size());
        ASSERT_EQ(b.failed, 0);
        ASSERT_EQ(std::string(b.data + fill, b.len - fill), want) << fill;
        ASSERT_LT(b.len, b.cap);
        ombrix_sbuf_free(&b);
    }
}

} // namespace
