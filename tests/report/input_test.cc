/* The report's reading of lines: lines longer than the cap are counted as
 * malformed and skipped without being held, however they arrive; the
 * input's bytes are counted as they were before (a last line's missing
 * line feed as one). */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/report/lines.h"
#include "tools/report/input.h"

using namespace ombrix::report;
using report_test::line;
using report_test::line_spec;

namespace {

/* Feeds `text` in pieces of `piece` bytes, as reads would deliver it. */
void feed_in_pieces(ombrix::tools::line_buffer &s, aggregator &agg, const std::string &text, size_t piece)
{
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t n = std::min(piece, text.size() - at);
        std::memcpy(s.space(n), text.data() + at, n);
        s.commit(n);
        feed_lines(s, agg);
    }
    feed_lines(s, agg, true);
}

std::string good(const char *uri)
{
    line_spec l;
    l.uri = uri;
    return line(l) + "\n";
}

} // namespace

TEST(ReportLines, LinesOverTheCapAreCountedAndTheirNeighboursRead)
{
    const size_t cap = 1000;
    std::string fits = good("/a");
    fits.insert(fits.size() - 2, std::string(cap - fits.size() + 1, ' ')); // exactly `cap` bytes before the LF
    ASSERT_EQ(fits.size(), cap + 1);
    struct {
        const char *name;
        std::string text;
        uint64_t requests, too_long;
    } cases[] = {
        {"a line of exactly the cap", fits, 1, 0},
        {"one byte over the cap", std::string(cap + 1, 'x') + "\n" + good("/b"), 1, 1},
        {"a long line between good ones", good("/a") + std::string(50 * cap, '{') + "\n" + good("/b"), 2, 1},
        {"two long lines in a row", std::string(3 * cap, 0) + "\n" + std::string(7 * cap, 0) + "\n" + good("/b"), 1, 2},
        {"a long last line without a line feed", good("/a") + std::string(9 * cap, 'x'), 1, 1},
        {"a long line with a JSON object at its end", std::string(2 * cap, ' ') + good("/a"), 0, 1},
        {"a last line without a line feed", good("/a") + good("/b").substr(0, good("/b").size() - 1), 2, 0},
    };
    for (size_t piece : {size_t{1}, size_t{7}, size_t{999}, size_t{1 << 16}}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            aggregator agg;
            ombrix::tools::line_buffer s = report_lines(cap);
            feed_in_pieces(s, agg, c.text, piece);
            EXPECT_EQ(agg.requests(), c.requests);
            EXPECT_EQ(agg.counts().too_long, c.too_long);
            EXPECT_EQ(agg.counts().malformed, c.too_long);
            EXPECT_EQ(agg.counts().bytes, c.text.size() + (c.text.back() == '\n' ? 0 : 1));
            // It grows, if at all, to hold the cap and one read's worth.
            EXPECT_LE(s.buffer_size(), 2 * (cap + piece) + line_parser::padding);
        }
    }
}

TEST(ReportLines, BlankLinesAndBlanksAroundALineAreNotCounted)
{
    const std::string l = good("/a");
    const std::string text = "\n  \t\r\n \t" + l.substr(0, l.size() - 1) + " \r\n";
    aggregator agg;
    ombrix::tools::line_buffer s = report_lines();
    feed_in_pieces(s, agg, text, 5);
    EXPECT_EQ(agg.requests(), 1u);
    EXPECT_EQ(agg.counts().lines, 1u);
    EXPECT_EQ(agg.counts().malformed, 0u);
    EXPECT_EQ(agg.counts().bytes, l.size()); // the line without its blanks, and its line feed
}

TEST(ReportLines, EndlessLineKeepsMemoryFlat)
{
    aggregator agg;
    ombrix::tools::line_buffer s = report_lines(); // the tool's cap
    const size_t chunk = 1 << 20;
    for (int i = 0; i < 64; i++) { // 64 MiB of zeros, no line feed
        std::memset(s.space(chunk), 0, chunk);
        s.commit(chunk);
        feed_lines(s, agg);
    }
    EXPECT_LE(s.buffer_size(), 2 * (kMaxLine + chunk) + line_parser::padding);
    std::string tail = "\n" + good("/after");
    std::memcpy(s.space(tail.size()), tail.data(), tail.size());
    s.commit(tail.size());
    feed_lines(s, agg, true);
    EXPECT_EQ(agg.counts().too_long, 1u);
    EXPECT_EQ(agg.requests(), 1u);
}
