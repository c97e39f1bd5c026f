/* The report's reader against the field list: every member the writer
 * makes is known to both readers, the report's reads the members it uses
 * and passes over the shipper's, the shipper's reads them all. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/core/jsonl.h"
#include "src/core/trace_fields.h"
#include "tests/core/trace_fixture.h"
#include "tools/report/parse_reader.h"
#include "tools/report/report.h"

namespace {

using ombrix::report::parse_result;
using ombrix::report::trace_line;

std::string padded_line(const ombrix_request_t *req, size_t *len)
{
    ombrix_sbuf_t out{};
    EXPECT_EQ(ombrix_jsonl_build(&out, req, 1700000123, "8.3.33"), OMBRIX_JSONL_OK);
    std::string line(out.data, out.len - 1); /* without the line feed */
    ombrix_sbuf_free(&out);
    *len = line.size();
    line.append(ombrix::report::line_parser::padding, '\0');
    return line;
}

template <class V>
bool is_set(const V &v)
{
    return v != V{};
}

bool is_set(std::string_view v)
{
    return !v.empty();
}

/* Whether each member of the list was read into trace_line: a full
 * record has a value other than the default in every one. */
void expect_members(const trace_line &t, bool shipper)
{
#define OMBRIX_CHECK(name, use) EXPECT_EQ(is_set(t.name), shipper || std::string_view(#use) != "ship") << #name;
#define OMBRIX_CHECK_F(name, json, when, from_req, bin, read, use) OMBRIX_CHECK(name, use)
#define OMBRIX_CHECK_T(name, json, from_req, span, use) OMBRIX_CHECK(name, use)
    OMBRIX_TRACE_FIELDS(OMBRIX_CHECK_F, OMBRIX_CHECK_T, OMBRIX_TRACE_SKIP)
#undef OMBRIX_CHECK_F
#undef OMBRIX_CHECK_T
#undef OMBRIX_CHECK
}

TEST(ReportFields, EveryMemberOfAFullLineIsKnownAndReadByItsReader)
{
    tracetest::full_request fr(6, 2);
    size_t len = 0;
    std::string line = padded_line(fr.req.get(), &len);

    ombrix::report::line_parser parser;
    trace_line report;
    ASSERT_EQ(parser.parse(line.data(), len, line.size(), report), parse_result::ok);
    EXPECT_EQ(report.unknown_fields, 0u);
    expect_members(report, false);
    EXPECT_EQ(report.queries.size(), 6u);
    EXPECT_TRUE(report.marks.empty()); /* the shipper's */

    simdjson::ondemand::parser od;
    std::string scratch;
    uint64_t repaired = 0;
    trace_line all;
    ASSERT_EQ(ombrix::report::detail::parse_line<true>(od, scratch, repaired, line.data(), len, line.size(), all),
              parse_result::ok);
    EXPECT_EQ(all.unknown_fields, 0u);
    expect_members(all, true);
    EXPECT_EQ(all.marks.size(), 2u);
    EXPECT_EQ(all.level, 2);
    EXPECT_EQ(all.status, 200u);
    EXPECT_EQ(all.php_ver, "8.3.33");
}

TEST(ReportFields, EachMemberEveryLineHasIsRequired)
{
    tracetest::full_request fr(6, 2);
    size_t len = 0;
    const std::string full = padded_line(fr.req.get(), &len);
    const std::string body(full.data(), len);
    unsigned required = 0;
#define OMBRIX_NEEDED(name, use)                                                             \
    {                                                                                        \
        const std::string key = ",\"" #name "\":";                                           \
        size_t at = body.find(key);                                                          \
        if (at == std::string::npos) {                                                       \
            at = body.find("{\"" #name "\":");                                               \
        }                                                                                    \
        ASSERT_NE(at, std::string::npos) << #name;                                           \
        /* Renamed rather than removed, so the line stays JSON and the member is unknown. */ \
        std::string renamed = body;                                                          \
        renamed[at + 2] = 'X';                                                               \
        renamed.append(ombrix::report::line_parser::padding, '\0');                          \
        ombrix::report::line_parser parser;                                                  \
        trace_line t;                                                                        \
        const bool need = std::string_view(#use) == "need";                                  \
        required += need ? 1 : 0;                                                            \
        EXPECT_EQ(parser.parse(renamed.data(), body.size(), renamed.size(), t),              \
                  need ? parse_result::missing_field : parse_result::ok)                     \
            << #name;                                                                        \
    }
#define OMBRIX_NEEDED_F(name, json, when, from_req, bin, read, use) OMBRIX_NEEDED(name, use)
#define OMBRIX_NEEDED_T(name, json, from_req, span, use) OMBRIX_NEEDED(name, use)
    OMBRIX_TRACE_FIELDS(OMBRIX_NEEDED_F, OMBRIX_NEEDED_T, OMBRIX_TRACE_SKIP)
#undef OMBRIX_NEEDED_F
#undef OMBRIX_NEEDED_T
#undef OMBRIX_NEEDED
    EXPECT_EQ(required, 7u); /* ts, host, method, uri, status, duration_ms, level */
}

/* The error entries' place: read by the shipper's reader, unescaped, "-"
 * and 0 kept as written; a line written before errors had a place reads
 * with an empty file and line 0. */
TEST(ReportFields, ErrorPlaceIsReadIntoTheEntry)
{
    tracetest::full_request fr(1, 0);
    size_t len = 0;
    std::string line = padded_line(fr.req.get(), &len);
    simdjson::ondemand::parser od;
    std::string scratch;
    uint64_t repaired = 0;
    trace_line all;
    ASSERT_EQ(ombrix::report::detail::parse_line<true>(od, scratch, repaired, line.data(), len, line.size(), all),
              parse_result::ok);
    ASSERT_EQ(all.errors.size(), 2u);
    EXPECT_EQ(all.errors[0].file, "/var/www/shop/cart \"v2\".php");
    EXPECT_EQ(all.errors[0].line, 12u);
    EXPECT_EQ(all.errors[1].file, "-");
    EXPECT_EQ(all.errors[1].line, 0u);
    EXPECT_EQ(all.unknown_fields, 0u);

    std::string older = "{\"ts\":1,\"host\":\"h\",\"method\":\"GET\",\"uri\":\"/\",\"status\":200,"
                        "\"duration_ms\":1.000,\"level\":\"normal\","
                        "\"errors\":[{\"type\":\"E_WARNING\",\"msg\":\"m\",\"t\":0.500}]}";
    const size_t older_len = older.size();
    older.append(ombrix::report::line_parser::padding, '\0');
    trace_line old;
    ASSERT_EQ(
        ombrix::report::detail::parse_line<true>(od, scratch, repaired, older.data(), older_len, older.size(), old),
        parse_result::ok);
    ASSERT_EQ(old.errors.size(), 1u);
    EXPECT_EQ(old.errors[0].msg, "m");
    EXPECT_EQ(old.errors[0].file, "");
    EXPECT_EQ(old.errors[0].line, 0u);
}

} // namespace

/* The trace context: read by the shipper's reader from a line that has
 * it; a line written before it (no trace_id, span_id, parent_span_id,
 * trace_flags) reads as well, with the members empty, and so does a new
 * trace's line without a parent. The report's own reader passes over all
 * four. */
TEST(ReportFields, TraceContextReadFromNewLinesAndAbsentFromOldOnes)
{
    struct row {
        const char *name;
        const char *trace_id, *span_id, *parent_span_id;
        uint8_t flags;
    };
    const row rows[] = {
        {"a child of the caller", "4bf92f3577b34da6a3ce929d0e0e4736", "a3ce929d0e0e4736", "00f067aa0ba902b7", 1},
        {"a new trace", "0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331", "", 3},
        {"a line before the trace context", "", "", "", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tracetest::full_request fr(1, 0);
        std::strcpy(fr.req->trace_id, r.trace_id);
        std::strcpy(fr.req->span_id, r.span_id);
        std::strcpy(fr.req->parent_span_id, r.parent_span_id);
        fr.req->trace_flags = r.flags;
        size_t len = 0;
        std::string line = padded_line(fr.req.get(), &len);
        EXPECT_EQ(std::string(line.data(), len).find("trace_flags") != std::string::npos, r.trace_id[0] != '\0');
        simdjson::ondemand::parser od;
        std::string scratch;
        uint64_t repaired = 0;
        trace_line all;
        ASSERT_EQ(ombrix::report::detail::parse_line<true>(od, scratch, repaired, line.data(), len, line.size(), all),
                  parse_result::ok);
        EXPECT_EQ(all.trace_id, r.trace_id);
        EXPECT_EQ(all.span_id, r.span_id);
        EXPECT_EQ(all.parent_span_id, r.parent_span_id);
        EXPECT_EQ(all.trace_flags, r.flags);
        ombrix::report::line_parser parser;
        trace_line report;
        ASSERT_EQ(parser.parse(line.data(), len, line.size(), report), parse_result::ok);
        EXPECT_EQ(report.unknown_fields, 0u);
        EXPECT_TRUE(report.trace_id.empty());
    }
}
