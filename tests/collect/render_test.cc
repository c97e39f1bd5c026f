/* The collector's JSON line for a trace record, compared with the trace
 * line the extension writes for the same request. */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "src/core/binrec.h"
#include "src/core/jsonl.h"
#include "src/core/text_cut.h"
#include "tests/core/trace_fixture.h"
#include "tools/collect/collect.h"

using tracetest::full_request;

namespace {

constexpr uint64_t kTs = 1700000123;

/* The record of `req` as the encoder makes it, with the encoding time set. */
std::vector<uint8_t> record_of(const ombrix_request_t *req, const char *php_ver)
{
    ombrix_binrec_set_php_version(php_ver);
    std::vector<uint8_t> buf(OMBRIX_TRACE_HEAP_BUF);
    uint32_t n = ombrix_serialize_request(req, buf.data(), static_cast<uint32_t>(buf.size()));
    ombrix_binrec_set_php_version("");
    EXPECT_NE(n, 0u);
    buf.resize(n);
    std::memcpy(buf.data() + 16, &kTs, 8); /* the encoding time */
    return buf;
}

std::string render_record(unsigned version, const std::vector<uint8_t> &buf)
{
    ombrix_sbuf_t out{};
    EXPECT_EQ(ombrix_collect_render(version, buf.data(), static_cast<uint32_t>(buf.size()), &out, nullptr),
              OMBRIX_TRACE_OK);
    std::string line(out.data != nullptr ? out.data : "", out.len);
    ombrix_sbuf_free(&out);
    return line;
}

std::string render(const ombrix_request_t *req, const char *php_ver)
{
    return render_record(OMBRIX_TRACE_FORMAT_VERSION, record_of(req, php_ver));
}

std::string jsonl(const ombrix_request_t *req, const char *php_ver)
{
    ombrix_sbuf_t out{};
    EXPECT_EQ(ombrix_jsonl_build(&out, req, kTs, php_ver), OMBRIX_JSONL_OK);
    std::string line(out.data, out.len);
    ombrix_sbuf_free(&out);
    return line;
}

TEST(CollectRender, SameLineAsTheTraceFileWhereTheSameDataIsCarried)
{
    struct row {
        const char *name;
        uint8_t level;
        unsigned queries;
        bool profiled;
        bool empty_texts;
        bool long_error_file; /* an error's file at the limit, cut inside a character */
    };
    const row rows[] = {
        {"full, every section", 2, 6, true, false, false},       {"alert", 3, 3, true, false, false},
        {"normal with few queries", 1, 4, false, false, false},  {"summary hides the lists", 0, 8, true, false, false},
        {"empty texts become dashes", 2, 0, false, true, false}, {"error file at its limit", 1, 1, false, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        full_request fr(r.queries, 2);
        fr.req->trace_level = r.level;
        fr.req->profiled = r.profiled ? 1 : 0;
        if (r.empty_texts) {
            fr.req->server_name[0] = '\0';
            fr.req->request_uri[0] = '\0';
            fr.req->request_method[0] = '\0';
            fr.req->docroot[0] = '\0';
            fr.req->mark_count = 0;
            fr.req->error_count = 0;
        }
        if (r.long_error_file) {
            /* "é" at bytes 510 and 511: the cut keeps 510 bytes. */
            std::string path = "/srv/" + std::string(505, 'd') + "\xc3\xa9/index.php";
            ombrix_copy_cut(fr.req->errors[0].file, sizeof fr.req->errors[0].file, path.data(), path.size());
            ASSERT_EQ(std::strlen(fr.req->errors[0].file), 510u);
            fr.req->errors[0].line = 4000000000u;
        }
        std::string expected = jsonl(fr.req.get(), "8.3.33");
        std::string got = render(fr.req.get(), "8.3.33");
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got.back(), '\n');
    }
}

/* At level "normal" with more statements than it shows, the collector's
 * line lists the ones the trace file's line lists: the five slowest,
 * slowest first, without row counts. */
TEST(CollectRender, NormalLevelListsTheSlowestStatementsAsTheTraceFileDoes)
{
    full_request fr(12, 0);
    fr.req->trace_level = 1;
    std::string got = render(fr.req.get(), "8.3.33");
    EXPECT_EQ(got, jsonl(fr.req.get(), "8.3.33"));
    EXPECT_NE(got.find("\"db_count\":12"), std::string::npos);
    std::vector<std::string> listed;
    const std::regex sql("\\{\"sql\":\"SELECT \\* FROM t WHERE id = ([0-9]+)\"");
    for (auto it = std::sregex_iterator(got.begin(), got.end(), sql); it != std::sregex_iterator(); ++it) {
        listed.push_back((*it)[1]);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"11", "10", "9", "8", "7"})) << got;
    EXPECT_EQ(got.find("\"rows\""), std::string::npos) << got;
}

/* Every level, with more statements and calls than a level shows, with
 * ties, statements of 0 ns and more executed than stored: the collector's
 * line from the ring record is the trace file's line, byte for byte. */
TEST(CollectRender, EveryLevelListsWhatTheTraceFileLists)
{
    const unsigned stored_counts[] = {0, 1, 5, 6, 7, 11, 30, 100};
    enum class timing { rising, falling, ties_and_zeros };
    for (uint8_t level = 0; level <= 3; level++) {
        for (unsigned stored : stored_counts) {
            for (timing t : {timing::rising, timing::falling, timing::ties_and_zeros}) {
                for (bool more_executed : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "level " << unsigned{level} << ", " << stored << " stored, timing "
                                 << static_cast<int>(t) << (more_executed ? ", more executed" : ""));
                    full_request fr(stored, 9);
                    fr.req->trace_level = level;
                    for (unsigned i = 0; i < stored; i++) {
                        uint64_t &d = fr.queries[i].duration_ns;
                        d = t == timing::rising    ? d
                            : t == timing::falling ? 1000000ull * (stored - i)
                                                   : (i * 7919u % 5u) * 1000u;
                        fr.queries[i].affected_rows = 1000 + i;
                    }
                    if (stored != 0) { /* stored byte for byte: both lines stop at the NUL */
                        std::memcpy(fr.queries[0].sql, "SELECT 1\0 AND MORE", 19);
                    }
                    if (more_executed) {
                        fr.req->query_count = static_cast<uint16_t>(stored + 40);
                        fr.req->http_call_count = 20;
                    }
                    const std::string expected = jsonl(fr.req.get(), "8.2.29");
                    EXPECT_EQ(render(fr.req.get(), "8.2.29"), expected);
                    if (level == OMBRIX_LEVEL_NORMAL && stored >= 6) {
                        EXPECT_EQ(expected.find("\"rows\""), std::string::npos);
                    } else if (level != OMBRIX_LEVEL_SUMMARY && stored != 0) {
                        EXPECT_NE(expected.find("\"rows\":1000"), std::string::npos) << "rows are compared too";
                    }
                }
            }
        }
    }
}

/* A ring record of the first layout, as an extension of that time wrote
 * it, gives the line that extension wrote: its error entries without a
 * place. */
TEST(CollectRender, FirstLayoutRecordGivesTheLineOfItsTime)
{
    full_request fr(3, 2);
    const std::vector<uint8_t> v1 = tracetest::first_layout(record_of(fr.req.get(), "8.3.33"));
    ASSERT_FALSE(v1.empty());
    fr.req->exception_kind = OMBRIX_EXC_NONE; /* no extension of that time knew it, nor a trace context */
    fr.req->trace_id[0] = fr.req->span_id[0] = fr.req->parent_span_id[0] = '\0';
    std::string expected = jsonl(fr.req.get(), "8.3.33");
    /* The trace line before errors had a place. */
    const std::regex place(",\"file\":\"(?:[^\"\\\\]|\\\\.)*\",\"line\":[0-9]+\\}");
    const std::string before = std::regex_replace(expected, place, "}");
    ASSERT_NE(before, expected);
    EXPECT_EQ(before.find("\"file\""), std::string::npos);
    EXPECT_EQ(render_record(1, v1), before);
    EXPECT_NE(before.find("\"errors\":[{\"type\":\"E_WARNING\",\"msg\":\"Undefined variable $x\",\"t\":0.003},"
                          "{\"type\":\"E_NOTICE\",\"msg\":\"Start-up notice\",\"t\":0.004}]"),
              std::string::npos)
        << before;
}

/* A ring record of the second layout gives that extension's line: errors
 * with their place, no exception. */
TEST(CollectRender, SecondLayoutRecordGivesTheLineOfItsTime)
{
    full_request fr(3, 2);
    const std::vector<uint8_t> v2 = tracetest::second_layout(record_of(fr.req.get(), "8.3.33"));
    ASSERT_FALSE(v2.empty());
    const std::string now = jsonl(fr.req.get(), "8.3.33");
    fr.req->exception_kind = OMBRIX_EXC_NONE;
    fr.req->trace_id[0] = fr.req->span_id[0] = fr.req->parent_span_id[0] = '\0';
    const std::string before = jsonl(fr.req.get(), "8.3.33");
    ASSERT_NE(now.find("\"exception\":{"), std::string::npos);
    EXPECT_EQ(before.find("\"exception\""), std::string::npos);
    EXPECT_EQ(render_record(2, v2), before);
}

/* A ring record of the third layout gives that extension's line: the
 * exception, no trace context; one of the fourth the line of today, the
 * trace context's members where the extension writes them. */
TEST(CollectRender, ThirdLayoutRecordHasNoTraceContextTheFourthHasIt)
{
    full_request fr(3, 2);
    const std::vector<uint8_t> v4 = record_of(fr.req.get(), "8.3.33");
    const std::vector<uint8_t> v3 = tracetest::third_layout(v4);
    ASSERT_FALSE(v3.empty());
    const std::string now = jsonl(fr.req.get(), "8.3.33");
    EXPECT_NE(now.find(R"("id":"om-bb9-1700000000-42","trace_id":"4bf92f3577b34da6a3ce929d0e0e4736",)"
                       R"("span_id":"a3ce929d0e0e4736","parent_span_id":"00f067aa0ba902b7","trace_flags":1,"host":)"),
              std::string::npos)
        << now;
    EXPECT_EQ(render_record(4, v4), now);
    /* Without a parent: no parent_span_id, the rest as before. */
    fr.req->parent_span_id[0] = '\0';
    const std::string root = jsonl(fr.req.get(), "8.3.33");
    EXPECT_EQ(root.find("parent_span_id"), std::string::npos);
    EXPECT_NE(root.find(R"("span_id":"a3ce929d0e0e4736","trace_flags":1,)"), std::string::npos) << root;
    EXPECT_EQ(render_record(4, record_of(fr.req.get(), "8.3.33")), root);
    fr.req->trace_id[0] = fr.req->span_id[0] = '\0';
    const std::string before = jsonl(fr.req.get(), "8.3.33");
    EXPECT_EQ(before.find("trace_"), std::string::npos) << before;
    EXPECT_EQ(before.find("span_id"), std::string::npos) << before;
    EXPECT_EQ(render_record(3, v3), before);
}

TEST(CollectRender, UnknownRevisionLeavesTheOutputAlone)
{
    full_request fr(1, 0);
    const std::vector<uint8_t> rec = record_of(fr.req.get(), "8.3.33");
    ombrix_sbuf_t out{};
    ombrix_sbuf_puts(&out, "kept\n");
    uint32_t where = 99;
    for (unsigned version : {0u, OMBRIX_TRACE_FORMAT_VERSION + 1u}) {
        EXPECT_EQ(ombrix_collect_render(version, rec.data(), static_cast<uint32_t>(rec.size()), &out, &where),
                  OMBRIX_TRACE_E_VERSION);
        EXPECT_EQ(where, 0u);
    }
    EXPECT_EQ(std::string(out.data, out.len), "kept\n");
    ombrix_sbuf_free(&out);
}

TEST(CollectRender, MalformedRecordLeavesTheOutputAlone)
{
    full_request fr(2, 1);
    std::vector<uint8_t> buf(OMBRIX_TRACE_HEAP_BUF);
    uint32_t n = ombrix_serialize_request(fr.req.get(), buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_NE(n, 0u);
    ombrix_sbuf_t out{};
    ombrix_sbuf_puts(&out, "kept\n");
    uint32_t where = 0;
    EXPECT_EQ(ombrix_collect_render(OMBRIX_TRACE_FORMAT_VERSION, buf.data(), n - 1, &out, &where),
              OMBRIX_TRACE_E_SHORT);
    EXPECT_EQ(std::string(out.data, out.len), "kept\n");
    buf[114] = 0xFF; /* 255 queries claimed */
    EXPECT_NE(ombrix_collect_render(OMBRIX_TRACE_FORMAT_VERSION, buf.data(), n, &out, &where), OMBRIX_TRACE_OK);
    EXPECT_EQ(std::string(out.data, out.len), "kept\n");
    ombrix_sbuf_free(&out);
}

} // namespace
