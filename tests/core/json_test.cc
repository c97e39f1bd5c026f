#include <gtest/gtest.h>

#include <string>

#include "src/core/json.h"

namespace {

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
    for (int c = 1; c < 0x20; c++) {
        char in[2] = {static_cast<char>(c), 0};
        std::string got = escape(in);
        if (c == '\t' || c == '\n' || c == '\r') {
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
    ombrix_json_escape_n(&b, "abc\0def", 7);
    EXPECT_EQ(std::string(b.data, b.len), "\"abc\"");
    b.len = 0;
    ombrix_json_escape_n(&b, "abcdef", 2);
    EXPECT_EQ(std::string(b.data, b.len), "\"ab\"");
    ombrix_sbuf_free(&b);
}

}  // namespace
