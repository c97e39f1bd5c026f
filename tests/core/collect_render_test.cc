/* The collector's JSON line for a trace record, compared with the trace
 * line the extension writes for the same request. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/core/binrec.h"
#include "src/core/jsonl.h"
#include "tests/core/trace_fixture.h"
#include "tools/collect.h"

using tracetest::full_request;

namespace {

constexpr uint64_t kTs = 1700000123;

std::string render(const ombrix_request_t *req, const char *php_ver)
{
    ombrix_binrec_set_php_version(php_ver);
    std::vector<uint8_t> buf(OMBRIX_TRACE_HEAP_BUF);
    uint32_t n = ombrix_serialize_request(req, buf.data(), static_cast<uint32_t>(buf.size()));
    ombrix_binrec_set_php_version("");
    EXPECT_NE(n, 0u);
    std::memcpy(buf.data() + 16, &kTs, 8); /* the encoding time */
    ombrix_sbuf_t out{};
    EXPECT_EQ(ombrix_collect_render(buf.data(), n, &out, nullptr), OMBRIX_TRACE_OK);
    std::string line(out.data != nullptr ? out.data : "", out.len);
    ombrix_sbuf_free(&out);
    return line;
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
    };
    const row rows[] = {
        {"full, every section", 2, 6, true, false},
        {"alert", 3, 3, true, false},
        {"normal with few queries", 1, 4, false, false},
        {"summary hides the lists", 0, 8, true, false},
        {"empty texts become dashes", 2, 0, false, true},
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
        std::string expected = jsonl(fr.req.get(), "8.3.33");
        std::string got = render(fr.req.get(), "8.3.33");
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got.back(), '\n');
    }
}

TEST(CollectRender, NormalLevelListsTheRecordedQueriesInCaptureOrder)
{
    full_request fr(12, 0);
    fr.req->trace_level = 1;
    std::string got = render(fr.req.get(), "8.3.33");
    /* The record holds the first ten; all are listed, in the full form. */
    EXPECT_NE(got.find("\"db_count\":12"), std::string::npos);
    size_t n = 0;
    for (size_t p = got.find("{\"sql\":"); p != std::string::npos; p = got.find("{\"sql\":", p + 1)) {
        n++;
    }
    EXPECT_EQ(n, 10u);
    EXPECT_LT(got.find("id = 0\""), got.find("id = 9\""));
    EXPECT_EQ(got.find("id = 10\""), std::string::npos);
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
    EXPECT_EQ(ombrix_collect_render(buf.data(), n - 1, &out, &where), OMBRIX_TRACE_E_SHORT);
    EXPECT_EQ(std::string(out.data, out.len), "kept\n");
    buf[114] = 0xFF; /* 255 queries claimed */
    EXPECT_NE(ombrix_collect_render(buf.data(), n, &out, &where), OMBRIX_TRACE_OK);
    EXPECT_EQ(std::string(out.data, out.len), "kept\n");
    ombrix_sbuf_free(&out);
}

} // namespace
