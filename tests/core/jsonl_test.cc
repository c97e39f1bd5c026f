#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "src/core/jsonl.h"
#include "tests/core/list_blocks.h"
#include "tests/core/list_blocks.h"

namespace {

struct Record {
    ombrix_request_t req{};
    std::vector<ombrix_query_t> queries;
    std::vector<ombrix_http_call_t> calls;
    ombrix_profile_t prof{};
    std::vector<ombrix_comp_t> comps;
};

std::unique_ptr<Record> base_record()
{
    auto r = std::make_unique<Record>();
    ombrix_request_t &q = r->req;
    q.request_id = 42;
    q.uid = 33;
    q.pid = 3001;
    strcpy(q.ombrix_id, "om-bb9-17-42");
    strcpy(q.server_name, "shop.example");
    strcpy(q.request_method, "GET");
    strcpy(q.request_uri, "/shop?id=7");
    q.response_code = 200;
    q.duration_ns = 1200000000ULL;
    q.cpu_user_ns = 800123456ULL;
    q.cpu_sys_ns = 5000ULL;
    q.memory_peak = 1572864ULL; // 1.5 MiB
    q.is_sampled = 1;
    q.trace_level = 2;
    return r;
}

std::string build(const ombrix_request_t &req, uint64_t ts = 1700000000)
{
    ombrix_sbuf_t b = {};
    int rc = ombrix_jsonl_build(&b, &req, ts, "8.2.37");
    EXPECT_EQ(rc, OMBRIX_JSONL_OK);
    std::string out(b.data, b.len);
    ombrix_sbuf_free(&b);
    return out;
}

ombrix_query_t make_query(const char *sql, uint64_t dur_ns, uint64_t off_ns, uint32_t rows, uint8_t src)
{
    ombrix_query_t q{};
    strncpy(q.sql, sql, sizeof q.sql - 1);
    q.duration_ns = dur_ns;
    q.offset_ns = off_ns;
    q.affected_rows = rows;
    q.source = src;
    return q;
}

TEST(JsonlWriter, MinimalRecordUsesDashesAndSkipsOptionalKeys)
{
    auto r = base_record();
    r->req.server_name[0] = 0;
    r->req.request_method[0] = 0;
    r->req.request_uri[0] = 0;
    r->req.trace_level = 0;
    EXPECT_EQ(build(r->req),
              "{\"ts\":1700000000,\"uid\":33,\"pid\":3001,\"rid\":42,\"id\":\"om-bb9-17-42\","
              "\"host\":\"-\",\"method\":\"-\",\"uri\":\"-\",\"status\":200,"
              "\"duration_ms\":1200.000,\"cpu_user_ms\":800.123,\"cpu_sys_ms\":0.005,"
              "\"memory_peak_mb\":1.50,\"wp\":0,\"app\":\"-\",\"profiled\":0,"
              "\"level\":\"summary\",\"php_ver\":\"8.2.37\"}\n");
}

TEST(JsonlWriter, GoldenLineWithEverySection)
{
    auto r = base_record();
    ombrix_request_t &q = r->req;
    strcpy(q.docroot, "/var/www/shop");
    strcpy(q.request_uri, "/shop?b=\"2\"&a=1");
    q.wp_detected = 1;
    q.app = 1;
    q.n_plus_one = 1;
    q.trace_level = 3;
    q.mark_count = 2;
    strcpy(q.marks[0].name, "boot");
    q.marks[0].offset_ns = 1500000;
    strcpy(q.marks[1].name, "tab\there");
    q.marks[1].offset_ns = 2000001;
    q.error_count = 2;
    q.errors[0].type = 8192;
    strcpy(q.errors[0].message, "Deprecated \"thing\"");
    q.errors[0].offset_ns = 3000000;
    strcpy(q.errors[0].file, "/var/www/shop/a \"b\"\t.php(3) : eval()'d code");
    q.errors[0].line = 17;
    q.errors[1].type = 2 | 0x10000;
    strcpy(q.errors[1].message, "ctl\x01");
    q.errors[1].offset_ns = 4000000;
    /* errors[1] was raised where the engine named no file */

    r->queries.push_back(make_query("SELECT * FROM t WHERE id=7", 80000000, 90000000, 0, 1));
    r->queries.push_back(make_query("DELETE FROM t", 1000000, 95000000, 3, 0));
    r->queries[0].bt_count = 2;
    strcpy(r->queries[0].bt[0].file, ".../shop/Repo.php");
    r->queries[0].bt[0].line = 12;
    strcpy(r->queries[0].bt[1].file, "index.php");
    r->queries[0].bt[1].line = 3;
    tracetest::point_queries(q, r->queries);
    q.queries_alloc = 2;
    q.query_count = 3; // one statement counted beyond the stored ones
    q.db_total_ns = 82000000;

    ombrix_http_call_t h{};
    strcpy(h.url, "http://api.local/x?y=1");
    h.duration_ns = 30000000;
    h.offset_ns = 120000000;
    h.response_code = 201;
    r->calls.push_back(h);
    tracetest::point_http_calls(q, r->calls);
    q.http_calls_alloc = 16;
    q.http_call_count = 1;
    q.http_total_ns = 30000000;

    q.file_op_count = 4;
    q.file_total_ns = 250000;
    q.redis_call_count = 7;
    q.redis_total_ns = 1750000;

    ombrix_comp_t c1{};
    strcpy(c1.name, "plugin:shop");
    c1.incl_ns = 600000000;
    c1.self_ns = 400000000;
    c1.calls = 12;
    ombrix_comp_t c2{};
    strcpy(c2.name, "other");
    c2.incl_ns = 1;
    c2.self_ns = 1;
    c2.calls = 1;
    r->comps = {c1, c2};
    r->prof.comps = r->comps.data();
    r->prof.comp_count = 2;
    r->prof.comp_max = 64;
    r->prof.overflow = 1;
    q.prof = &r->prof;
    q.profiled = 1;

    EXPECT_EQ(build(q),
              "{\"ts\":1700000000,\"uid\":33,\"pid\":3001,\"rid\":42,\"id\":\"om-bb9-17-42\","
              "\"host\":\"shop.example\",\"method\":\"GET\",\"uri\":\"/shop?b=\\\"2\\\"&a=1\","
              "\"uri_fp\":\"/shop?a=*&b=*\",\"status\":200,"
              "\"duration_ms\":1200.000,\"cpu_user_ms\":800.123,\"cpu_sys_ms\":0.005,"
              "\"memory_peak_mb\":1.50,\"wp\":1,\"app\":\"wordpress\",\"profiled\":1,"
              "\"docroot\":\"/var/www/shop\",\"n1\":1,\"level\":\"alert\",\"php_ver\":\"8.2.37\","
              "\"marks\":[{\"n\":\"boot\",\"t\":1.500},{\"n\":\"tab\\there\",\"t\":2.000}],"
              "\"errors\":[{\"type\":\"E_DEPRECATED\",\"msg\":\"Deprecated \\\"thing\\\"\",\"t\":3.000,"
              "\"file\":\"/var/www/shop/a \\\"b\\\"\\t.php(3) : eval()'d code\",\"line\":17},"
              "{\"type\":\"E_UNKNOWN\",\"msg\":\"ctl\\u0001\",\"t\":4.000,\"file\":\"-\",\"line\":0}],"
              "\"db_count\":3,\"db_ms\":82.000,\"queries\":["
              "{\"sql\":\"SELECT * FROM t WHERE id=7\",\"ms\":80.000,\"t\":90.000,\"src\":1,"
              "\"bt\":[{\"f\":\".../shop/Repo.php\",\"l\":12},{\"f\":\"index.php\",\"l\":3}]},"
              "{\"sql\":\"DELETE FROM t\",\"ms\":1.000,\"t\":95.000,\"rows\":3,\"src\":0}],"
              "\"http_count\":1,\"http_ms\":30.000,\"http_calls\":["
              "{\"url\":\"http://api.local/x?y=1\",\"ms\":30.000,\"status\":201,\"t\":120.000}],"
              "\"file_count\":4,\"file_ms\":0.250,\"redis_count\":7,\"redis_ms\":1.750,"
              "\"components\":["
              "{\"name\":\"plugin:shop\",\"ms\":600.000,\"incl_ns\":600000000,\"self_ns\":400000000,"
              "\"calls\":12,\"pct\":50.0},"
              "{\"name\":\"other\",\"ms\":0.000,\"incl_ns\":1,\"self_ns\":1,\"calls\":1,\"pct\":0.0}],"
              "\"prof_overflow\":1}\n");
}

TEST(JsonlWriter, SummaryLevelCarriesOnlyTotals)
{
    auto r = base_record();
    r->req.trace_level = 0;
    r->queries.push_back(make_query("SELECT 1", 1000, 2000, 0, 1));
    tracetest::point_queries(r->req, r->queries);
    r->req.queries_alloc = 16;
    r->req.query_count = 1;
    r->req.db_total_ns = 1000;
    ombrix_http_call_t h{};
    strcpy(h.url, "http://x/");
    r->calls.push_back(h);
    tracetest::point_http_calls(r->req, r->calls);
    r->req.http_calls_alloc = 16;
    r->req.http_call_count = 1;
    std::string line = build(r->req);
    EXPECT_NE(line.find("\"db_count\":1,\"db_ms\":0.001,\"http_count\":1"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"queries\""), std::string::npos);
    EXPECT_EQ(line.find("\"http_calls\""), std::string::npos);
}

TEST(JsonlWriter, ProfOverflowOnlyAfterComponents)
{
    auto r = base_record();
    r->prof.overflow = 1;
    r->prof.comp_count = 0;
    r->req.prof = &r->prof;
    r->req.profiled = 1;
    std::string line = build(r->req);
    EXPECT_EQ(line.find("components"), std::string::npos);
    EXPECT_EQ(line.find("prof_overflow"), std::string::npos);
    // A component of a request that took no time has pct 0.0.
    ombrix_comp_t c{};
    strcpy(c.name, "core");
    c.incl_ns = 5;
    r->comps = {c};
    r->prof.comps = r->comps.data();
    r->prof.comp_count = 1;
    r->req.duration_ns = 0;
    line = build(r->req);
    EXPECT_NE(line.find("\"pct\":0.0}],\"prof_overflow\":1}"), std::string::npos) << line;
}

// Top-five selection: (durations in capture order, level) -> expected sql
// names in output order.
TEST(JsonlWriter, QuerySelection)
{
    struct Case {
        const char *name;
        uint8_t level;
        std::vector<uint64_t> durations;
        uint16_t query_count;  // 0 = number of durations
        std::vector<int> want; // indices, in output order
        bool top_five;
    };
    const Case cases[] = {
        {"normal, three: all in order", 1, {5, 1, 9}, 0, {0, 1, 2}, false},
        {"normal, five: all", 1, {5, 1, 9, 2, 2}, 0, {0, 1, 2, 3, 4}, false},
        {"normal, eight: five slowest", 1, {5, 1, 9, 2, 7, 3, 8, 4}, 0, {2, 6, 4, 0, 7}, true},
        {"ties keep capture order", 1, {3, 3, 3, 3, 3, 3, 3}, 0, {0, 1, 2, 3, 4}, true},
        {"zero durations never enter", 1, {0, 0, 4, 0, 0, 0, 0, 2}, 0, {2, 7}, true},
        {"all zero: empty", 1, {0, 0, 0, 0, 0, 0, 0, 0}, 0, {}, true},
        {"full: every stored one", 2, {5, 1, 9, 2, 7, 3, 8, 4}, 0, {0, 1, 2, 3, 4, 5, 6, 7}, false},
        {"alert: only the stored ones", 3, {1, 2, 3}, 150, {0, 1, 2}, false},
        {"count beyond stored: top five of stored", 1, {1, 2, 3, 4, 5, 6}, 150, {5, 4, 3, 2, 1}, true},
    };
    for (const Case &c : cases) {
        auto r = base_record();
        r->req.trace_level = c.level;
        for (size_t i = 0; i < c.durations.size(); i++) {
            char sql[32];
            snprintf(sql, sizeof sql, "Q%zu", i);
            r->queries.push_back(make_query(sql, c.durations[i], i, 1, 1));
        }
        tracetest::point_queries(r->req, r->queries);
        r->req.queries_alloc = static_cast<uint16_t>(r->queries.size());
        r->req.query_count = c.query_count ? c.query_count : static_cast<uint16_t>(r->queries.size());
        uint16_t sel[100];
        int top = -1;
        size_t n = ombrix_jsonl_select_queries(&r->req, sel, &top);
        std::vector<int> got(sel, sel + n);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(top != 0, c.top_five) << c.name;

        std::string line = build(r->req);
        size_t at = line.find("\"queries\":[");
        ASSERT_NE(at, std::string::npos) << c.name;
        // Rows appear only in the full form.
        EXPECT_EQ(line.find("\"rows\":1") != std::string::npos, !c.top_five && !c.want.empty()) << c.name;
        for (size_t i = 0; i < c.want.size(); i++) {
            char obj[32];
            snprintf(obj, sizeof obj, "{\"sql\":\"Q%d\"", c.want[i]);
            size_t pos = line.find(obj, at);
            ASSERT_NE(pos, std::string::npos) << c.name << " " << obj;
            at = pos;
        }
        if (c.want.empty()) {
            EXPECT_NE(line.find("\"queries\":[]"), std::string::npos) << c.name;
        }
    }
}

// Growth failure in the middle of a record discards the record.
int g_allow = 0;
void *limited_realloc(void *p, size_t n)
{
    if (g_allow-- <= 0) {
        return nullptr;
    }
    return realloc(p, n);
}

TEST(JsonlWriter, GrowthFailureMidRecordIsReportedNotHalfWritten)
{
    auto r = base_record();
    r->req.trace_level = 2;
    for (int i = 0; i < 20; i++) {
        std::string sql(2000, 'S');
        r->queries.push_back(make_query(sql.c_str(), 1, 1, 0, 1));
    }
    tracetest::point_queries(r->req, r->queries);
    r->req.queries_alloc = 20;
    r->req.query_count = 20;

    ombrix_sbuf_t b = {};
    g_allow = 1; // the first 16384 + 16384 reservation only
    ombrix_sbuf_set_allocator(limited_realloc);
    int rc = ombrix_jsonl_build(&b, &r->req, 1, "8.2.37");
    ombrix_sbuf_set_allocator(nullptr);
    EXPECT_EQ(rc, OMBRIX_JSONL_INCOMPLETE);
    EXPECT_EQ(b.cap, 32768u);

    // The same buffer builds a complete line afterwards.
    rc = ombrix_jsonl_build(&b, &r->req, 1, "8.2.37");
    EXPECT_EQ(rc, OMBRIX_JSONL_OK);
    EXPECT_EQ(b.data[b.len - 1], '\n');
    ombrix_sbuf_free(&b);

    g_allow = 0;
    ombrix_sbuf_set_allocator(limited_realloc);
    rc = ombrix_jsonl_build(&b, &r->req, 1, "8.2.37");
    ombrix_sbuf_set_allocator(nullptr);
    EXPECT_EQ(rc, OMBRIX_JSONL_NO_BUFFER);
    EXPECT_EQ(b.data, nullptr);
}

TEST(JsonlWriter, WriteAllWritesEverythingAndReportsFailure)
{
    char path[] = "/tmp/ombrix-jsonl-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string data(200000, 'x');
    EXPECT_EQ(ombrix_write_all(fd, data.data(), data.size()), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 200000);
    close(fd);
    unlink(path);
    EXPECT_EQ(ombrix_write_all(fd, "x", 1), -1); // closed descriptor
    EXPECT_EQ(ombrix_write_all(-1, "", 0), 0);   // nothing to write
}

} // namespace
