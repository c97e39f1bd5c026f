/* The line splitter: the same lines however the bytes arrive, one rule for
 * blanks, CRLF, NULs, a line over the cap and a last line without a line
 * feed, and the padding behind every line. */
#include "tools/lib/lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ombrix::tools::line;
using ombrix::tools::line_buffer;

constexpr size_t kPad = 16;
constexpr size_t kCap = 8;

/* A line as a test reads it: its text, "<long N>" for one over the cap
 * (N its bytes), "|last" after the input's last line without a line feed. */
std::string shown(const line &l)
{
    std::string s = l.too_long ? "<long " + std::to_string(l.bytes) + ">" : std::string(l.text, l.len);
    return l.last ? s + "|last" : s;
}

struct fed {
    std::vector<std::string> lines;
    uint64_t bytes = 0; /* the bytes the lines took, together */
};

/* Takes every line there is, checking what each line promises. */
void take_all(line_buffer &b, fed &out, bool at_end)
{
    line l;
    auto check = [&] {
        if (!l.too_long) {
            EXPECT_GE(l.capacity, l.len + kPad);
            EXPECT_GE(l.text, l.raw);
            EXPECT_LE(l.text + l.len, l.raw + l.bytes);
            if (l.last) {
                for (size_t i = 0; i < kPad; i++) { // behind the line as it came
                    EXPECT_EQ(l.raw[l.bytes + i], '\0') << "padding byte " << i;
                }
            }
        } else {
            EXPECT_EQ(l.text, nullptr);
            EXPECT_EQ(l.raw, nullptr);
        }
        out.lines.push_back(shown(l));
        out.bytes += l.bytes;
    };
    while (b.next(&l)) {
        check();
    }
    if (at_end && b.finish(&l)) {
        check();
    }
}

/* `text` fed in the pieces that `cuts` (offsets) make. */
fed feed_cut(const std::string &text, const std::vector<size_t> &cuts, bool at_end)
{
    line_buffer b(kPad, kCap);
    fed out;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(text.size());
    for (size_t end : ends) {
        const size_t n = end - at;
        // Dirt where the padding goes: the splitter must write its zeros.
        char *dst = b.space(n);
        std::memset(dst, '#', n + kPad);
        std::memcpy(dst, text.data() + at, n);
        b.commit(n);
        take_all(b, out, false);
        at = end;
    }
    if (at_end) {
        b.space(64); // a read that brought nothing, as at the end of a file
        take_all(b, out, true);
    }
    return out;
}

struct lines_case {
    const char *name;
    std::string in;
    bool at_end; /* the input ends (a file), or more may come (a followed file) */
    std::vector<std::string> out;
};

const std::string kNul("a\0b\n", 4);

const lines_case kCases[] = {
    {"two lines", "a\nb\n", true, {"a", "b"}},
    {"nothing", "", true, {}},
    {"CRLF ends a line as LF does", "a\r\nb\r\n", true, {"a", "b"}},
    {"blanks around a line are no part of it", " \ta \t\r\n", true, {"a"}},
    {"a carriage return before the text stays", "\ra\n", true, {"\ra"}},
    {"blank lines are empty", "\n \t\r\n", true, {"", ""}},
    {"a NUL is a byte of the line", kNul, true, {std::string("a\0b", 3)}},
    {"a last line without a line feed, at the end", "a\nlast", true, {"a", "last|last"}},
    {"the same while more may come: it waits", "a\nlast", false, {"a"}},
    {"a last line of blanks", "a\n \r", true, {"a", "|last"}},
    {"exactly the cap", "12345678\nb\n", true, {"12345678", "b"}},
    {"one byte over the cap", "123456789\nb\n", true, {"<long 10>", "b"}},
    {"blanks count toward the cap", "  1234567\nb\n", true, {"<long 10>", "b"}},
    {"two long lines in a row", "123456789\n1234567890123\nb\n", true, {"<long 10>", "<long 14>", "b"}},
    {"a long line between good ones", "a\n12345678901234567890\nb\n", true, {"a", "<long 21>", "b"}},
    {"a long last line without a line feed", "a\n123456789012", true, {"a", "<long 12>|last"}},
    {"a long line not ended while more may come", "a\n123456789012", false, {"a"}},
};

TEST(LineBuffer, SameLinesWhereverTheReadsEnd)
{
    for (const lines_case &c : kCases) {
        SCOPED_TRACE(c.name);
        const fed whole = feed_cut(c.in, {}, c.at_end);
        EXPECT_EQ(whole.lines, c.out);
        if (c.at_end) {
            EXPECT_EQ(whole.bytes, c.in.size()) << "every byte belongs to one line";
        }
        // Two reads, cut at every place; then one byte a read.
        for (size_t cut = 0; cut <= c.in.size(); cut++) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            const fed two = feed_cut(c.in, {cut}, c.at_end);
            EXPECT_EQ(two.lines, c.out);
            EXPECT_EQ(two.bytes, whole.bytes);
        }
        std::vector<size_t> each;
        for (size_t i = 1; i < c.in.size(); i++) {
            each.push_back(i);
        }
        EXPECT_EQ(feed_cut(c.in, each, c.at_end).lines, c.out) << "one byte a read";
    }
}

TEST(LineBuffer, EndlessLineKeepsMemoryFlat)
{
    const size_t cap = 1 << 20, chunk = 1 << 16;
    line_buffer b(kPad, cap);
    line l;
    for (int i = 0; i < 256; i++) { // 16 MiB without a line feed
        std::memset(b.space(chunk), 'x', chunk);
        b.commit(chunk);
        EXPECT_FALSE(b.next(&l));
    }
    EXPECT_LE(b.buffer_size(), 2 * (cap + chunk) + kPad);
    std::memcpy(b.space(3), "\nb\n", 3);
    b.commit(3);
    ASSERT_TRUE(b.next(&l));
    EXPECT_TRUE(l.too_long);
    EXPECT_EQ(l.bytes, 256u * chunk + 1);
    ASSERT_TRUE(b.next(&l));
    EXPECT_EQ(shown(l), "b");
    EXPECT_FALSE(b.next(&l));
    EXPECT_FALSE(b.finish(&l));
}

TEST(LineBuffer, ClearForgetsALineHalfRead)
{
    line_buffer b(kPad, kCap);
    line l;
    for (const char *part : {"half", "123456789012"}) { // a short one, a long one being skipped
        std::memcpy(b.space(std::strlen(part)), part, std::strlen(part));
        b.commit(std::strlen(part));
        EXPECT_FALSE(b.next(&l));
        b.clear();
        std::memcpy(b.space(4), "new\n", 4);
        b.commit(4);
        ASSERT_TRUE(b.next(&l));
        EXPECT_EQ(shown(l), "new");
        EXPECT_EQ(l.bytes, 4u);
    }
}

TEST(PaddedCopy, TextThenZeros)
{
    std::string to = "older and longer content";
    ombrix::tools::padded_copy(to, "ab", 2, 4);
    EXPECT_EQ(to, std::string("ab\0\0\0\0", 6));
}

} // namespace
