/* The line splitter: lines longer than its cap are counted and skipped
 * without being held, however they arrive. */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/report/lines.h"
#include "tools/report/input.h"

using namespace ombrix::report;
using report_test::line;
using report_test::line_spec;

namespace {

/* Feeds `text` in pieces of `piece` bytes, as reads would deliver it. */
void feed_in_pieces(line_splitter &s, aggregator &agg, const std::string &text, size_t piece)
{
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t n = std::min(piece, text.size() - at);
        std::memcpy(s.space(n), text.data() + at, n);
        s.commit(n);
        s.drain(agg);
    }
    s.finish(agg);
}

std::string good(const char *uri)
{
    line_spec l;
    l.uri = uri;
    return line(l) + "\n";
}

} // namespace

TEST(LineSplitter, LinesOverTheCapAreCountedAndTheirNeighboursRead)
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
    };
    for (size_t piece : {size_t{1}, size_t{7}, size_t{999}, size_t{1 << 16}}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            aggregator agg;
            line_splitter s(cap);
            size_t initial = s.buffer_size();
            feed_in_pieces(s, agg, c.text, piece);
            EXPECT_EQ(agg.requests(), c.requests);
            EXPECT_EQ(agg.counts().too_long, c.too_long);
            EXPECT_EQ(agg.counts().malformed, c.too_long);
            EXPECT_EQ(agg.counts().bytes, c.text.size() + (c.text.back() == '\n' ? 0 : 1));
            // It grows, if at all, to hold the cap and one read's worth.
            EXPECT_LE(s.buffer_size(), std::max(initial, 2 * (cap + piece) + line_parser::padding));
        }
    }
}

TEST(LineSplitter, EndlessLineKeepsMemoryFlat)
{
    aggregator agg;
    line_splitter s; // the tool's cap
    const size_t chunk = 1 << 20;
    for (int i = 0; i < 64; i++) { // 64 MiB of zeros, no line feed
        std::memset(s.space(chunk), 0, chunk);
        s.commit(chunk);
        s.drain(agg);
    }
    EXPECT_LE(s.buffer_size(), 2 * (kMaxLine + chunk) + line_parser::padding);
    std::string tail = "\n" + good("/after");
    std::memcpy(s.space(tail.size()), tail.data(), tail.size());
    s.commit(tail.size());
    s.finish(agg);
    EXPECT_EQ(agg.counts().too_long, 1u);
    EXPECT_EQ(agg.requests(), 1u);
}
