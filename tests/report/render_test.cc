#include <gtest/gtest.h>

#include <simdjson.h>

#include <sstream>
#include <string>

#include "tests/report/fixture.h"
#include "tools/report/report.h"

namespace {

using namespace ombrix::report;

size_t columns(const std::string &line)
{
    size_t n = 0;
    for (unsigned char c : line) n += (c & 0xC0) != 0x80;
    return n;
}

struct Fixture : ::testing::Test {
    void SetUp() override { report_test::fill_fixture(agg); }
    aggregator agg;
};

TEST_F(Fixture, TextFitsTheWidthAndShowsEveryTable)
{
    report r = build_report(agg, sort_key::total, 10);
    for (unsigned width : {100u, 140u}) {
        std::string text = render_text(r, {false, width});
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) EXPECT_LE(columns(l), width) << l;
        EXPECT_EQ(text.find('\033'), std::string::npos);
    }
    std::string text = render_text(r, {false, 100});
    for (const char *want :
         {"11 requests", "Endpoints (3)", "Statements by shape (1)", "External hosts (2)", "Errors (1)",
          "Components, 4 profiled requests (2)", "POST shop.example/checkout", "SELECT price FROM items WHERE id = ?",
          "pay.example", "cache.example:8080", "plugin:shop", "theme:storefront"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    // The /checkout row: 4 requests, 94.3 % of the time, p50 200 ms, max
    // 400 ms, 25 % 5xx, all N+1, 10 statements.
    // (A label too wide for its column has the cells on the next line.)
    size_t at = text.find("POST shop.example/checkout");
    ASSERT_NE(at, std::string::npos);
    std::istringstream rows(text.substr(at));
    std::vector<std::string> c;
    for (std::string l; c.size() < 15 && std::getline(rows, l);) {
        std::istringstream cells(l);
        for (std::string w; cells >> w;) c.push_back(w);
    }
    ASSERT_EQ(c.size(), 15u);
    EXPECT_EQ(c[2], "4");
    EXPECT_EQ(c[3], "94.3"); // 1000 of 1061 ms
    EXPECT_EQ(c[4], "200ms");
    EXPECT_EQ(c[7], "400ms");
    EXPECT_EQ(c[10], "25");
    EXPECT_EQ(c[11], "100");
    EXPECT_EQ(c[12], "10.0");
    // The long endpoint gets a line of its own, cut to the width.
    EXPECT_NE(text.find("GET shop.example/a/really/long"), std::string::npos);

    std::string coloured = render_text(r, {true, 100});
    EXPECT_NE(coloured.find("\033[1m"), std::string::npos);
}

TEST_F(Fixture, JsonCarriesTheValues)
{
    report r = build_report(agg, sort_key::total, 10);
    std::string json = render_json(r);
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;

    auto u = [&](const char *ptr) {
        uint64_t v = 0;
        EXPECT_EQ(doc.at_pointer(ptr).get(v), simdjson::SUCCESS) << ptr;
        return v;
    };
    auto d = [&](const char *ptr) {
        double v = -1;
        EXPECT_EQ(doc.at_pointer(ptr).get(v), simdjson::SUCCESS) << ptr;
        return v;
    };
    auto s = [&](const char *ptr) {
        std::string_view v;
        EXPECT_EQ(doc.at_pointer(ptr).get(v), simdjson::SUCCESS) << ptr;
        return std::string(v);
    };
    EXPECT_EQ(u("/summary/requests"), 11u);
    EXPECT_EQ(u("/summary/profiled"), 4u);
    EXPECT_NEAR(d("/summary/total_ms"), 1061.0, 1e-6);
    EXPECT_EQ(u("/input/lines"), 11u);
    EXPECT_EQ(u("/input/malformed"), 0u);
    EXPECT_EQ(u("/endpoints/total"), 3u);
    EXPECT_EQ(s("/endpoints/rows/0/method"), "POST");
    EXPECT_EQ(s("/endpoints/rows/0/path"), "/checkout");
    EXPECT_EQ(u("/endpoints/rows/0/requests"), 4u);
    EXPECT_NEAR(d("/endpoints/rows/0/p50_ms"), 200.0, 200.0 / 128);
    EXPECT_NEAR(d("/endpoints/rows/0/p95_ms"), 400.0, 400.0 / 128);
    EXPECT_NEAR(d("/endpoints/rows/0/max_ms"), 400.0, 1e-9);
    EXPECT_NEAR(d("/endpoints/rows/0/share_5xx"), 0.25, 1e-9);
    EXPECT_NEAR(d("/endpoints/rows/0/share_n1"), 1.0, 1e-9);
    EXPECT_NEAR(d("/endpoints/rows/0/mean_statements"), 10.0, 1e-9);
    EXPECT_NEAR(d("/endpoints/rows/0/mean_sql_ms"), 40.0, 1e-9);
    EXPECT_NEAR(d("/endpoints/rows/0/mean_file_ms"), 5.0, 1e-9);
    EXPECT_EQ(u("/statements/rows/0/count"), 40u);
    EXPECT_NEAR(d("/statements/rows/0/total_ms"), 160.0, 1e-9);
    EXPECT_EQ(s("/statements/rows/0/shape"), "SELECT price FROM items WHERE id = ?");
    EXPECT_EQ(s("/statements/rows/0/example_endpoint"), "POST shop.example/checkout");
    EXPECT_EQ(s("/hosts/rows/0/host"), "pay.example");
    EXPECT_EQ(u("/hosts/rows/0/count"), 4u);
    EXPECT_NEAR(d("/hosts/rows/0/failed_share"), 0.25, 1e-9);
    EXPECT_EQ(s("/errors/rows/0/msg"), "Bad <script>alert(1)</script> & \"quote\"");
    EXPECT_EQ(s("/errors/rows/0/endpoints/0"), "POST shop.example/checkout");
    EXPECT_EQ(s("/components/rows/0/name"), "plugin:shop");
    EXPECT_NEAR(d("/components/rows/0/incl_ms"), 240.0, 1e-9);
    EXPECT_NEAR(d("/components/rows/0/self_ms"), 120.0, 1e-9);
    EXPECT_EQ(u("/components/rows/0/calls"), 480u);

    // The row limit applies, the totals stay.
    std::string one = render_json(build_report(agg, sort_key::total, 1));
    ASSERT_EQ(parser.parse(one).get(doc), simdjson::SUCCESS);
    simdjson::dom::array rows;
    ASSERT_EQ(doc.at_pointer("/endpoints/rows").get(rows), simdjson::SUCCESS);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(u("/endpoints/total"), 3u);
}

TEST(ReportJson, EmptyInputIsAValidEmptyReport)
{
    aggregator agg;
    std::string json = render_json(build_report(agg, sort_key::total, 10));
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;
    uint64_t n = 1;
    ASSERT_EQ(doc.at_pointer("/summary/requests").get(n), simdjson::SUCCESS);
    EXPECT_EQ(n, 0u);
    simdjson::dom::array rows;
    ASSERT_EQ(doc.at_pointer("/endpoints/rows").get(rows), simdjson::SUCCESS);
    EXPECT_EQ(rows.size(), 0u);
    EXPECT_NE(render_text(build_report(agg, sort_key::total, 10), {}).find("no requests"), std::string::npos);
}

TEST_F(Fixture, HtmlIsSelfContainedAndEscaped)
{
    std::string html = render_html(build_report(agg, sort_key::total, 10));
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_NE(html.find("Bad &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;quote&quot;"), std::string::npos);
    // Nothing to fetch: no external references but the SVG namespace name.
    std::string rest = html;
    for (size_t at; (at = rest.find("http://www.w3.org/2000/svg")) != std::string::npos;) rest.erase(at, 26);
    for (const char *ref : {"src=", "href=", "url(", "@import"}) EXPECT_EQ(rest.find(ref), std::string::npos) << ref;
    for (const char *want : {"<table id=\"endpoints\"", "<table id=\"statements\"", "<table id=\"hosts\"",
                             "<table id=\"errors\"", "<table id=\"components\"", "class=\"chart latency\"",
                             "class=\"chart split\"", "class=\"chart components\""}) {
        EXPECT_NE(html.find(want), std::string::npos) << want;
    }
}

TEST_F(Fixture, PagesAreKnownByTheirGeneratorMark)
{
    std::string page = render_html(build_report(agg, sort_key::total, 10));
    EXPECT_TRUE(written_by_report(page));
    EXPECT_TRUE(written_by_report(std::string_view(page).substr(0, kPageHeadBytes)));
    aggregator none;
    EXPECT_TRUE(written_by_report(render_html(build_report(none, sort_key::total, 10))));
    // A page of the versions before the mark, as they began.
    const std::string unmarked =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Trace report</title>"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
        "<style>body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222}h1{font-size:20px}";
    EXPECT_TRUE(written_by_report(unmarked));
    const std::string trace_line = report_test::line({});
    const std::string other_page = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Trace report"
                                   "</title></head><body></body></html>\n";
    // A page that quotes the mark in its text is no page of ours.
    const std::string quoting = other_page.substr(0, other_page.size() - 15) + "<pre>"
        + page.substr(0, page.find("<title>")) + "</pre></body></html>\n";
    for (const std::string &other : {std::string(), trace_line, other_page, quoting, page.substr(0, 60)}) {
        EXPECT_FALSE(written_by_report(other)) << other.substr(0, 200);
    }
}

TEST_F(Fixture, FleetReportSaysWhereItComesFrom)
{
    struct Case {
        std::vector<std::string> servers;
        const char *title;
    };
    const Case cases[] = {
        {{}, "Fleet report from ClickHouse ombrix.requests at http://ch.internal:8123/, all servers"},
        {{"web-1"}, "Fleet report from ClickHouse ombrix.requests at http://ch.internal:8123/, server web-1"},
        {{"web-1", "web-2"},
         "Fleet report from ClickHouse ombrix.requests at http://ch.internal:8123/, servers web-1, web-2"},
    };
    for (const Case &c : cases) {
        report r = build_report(agg, sort_key::total, 10);
        r.from.clickhouse = true;
        r.from.url = "http://ch.internal:8123/";
        r.from.database = "ombrix";
        r.from.table = "requests";
        r.from.servers = c.servers;
        EXPECT_EQ(report_title(r.from), c.title);
        std::string text = render_text(r, {false, 100});
        EXPECT_EQ(text.substr(0, text.find('\n')), c.title);
        std::string html = render_html(r);
        EXPECT_NE(html.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << html.substr(0, 400);
        EXPECT_NE(html.find(std::string("<h1>") + c.title + "</h1>"), std::string::npos);

        std::string json = render_json(r);
        simdjson::dom::parser parser;
        simdjson::dom::element doc;
        ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;
        std::string_view v;
        ASSERT_EQ(doc.at_pointer("/source/from").get(v), simdjson::SUCCESS);
        EXPECT_EQ(v, "clickhouse");
        ASSERT_EQ(doc.at_pointer("/source/title").get(v), simdjson::SUCCESS);
        EXPECT_EQ(v, c.title);
        ASSERT_EQ(doc.at_pointer("/source/table").get(v), simdjson::SUCCESS);
        EXPECT_EQ(v, "requests");
        ASSERT_EQ(doc.at_pointer("/source/database").get(v), simdjson::SUCCESS);
        EXPECT_EQ(v, "ombrix");
        ASSERT_EQ(doc.at_pointer("/source/url").get(v), simdjson::SUCCESS);
        EXPECT_EQ(v, "http://ch.internal:8123/");
        simdjson::dom::array servers;
        ASSERT_EQ(doc.at_pointer("/source/servers").get(servers), simdjson::SUCCESS);
        std::vector<std::string> got;
        for (auto e : servers) got.emplace_back(std::string_view(e));
        EXPECT_EQ(got, c.servers);
    }
    // The files' report keeps its first line, and says it read files.
    report r = build_report(agg, sort_key::total, 10);
    EXPECT_EQ(render_text(r, {false, 100}).rfind("11 requests, ", 0), 0u);
    EXPECT_NE(render_html(r).find("<title>Trace report</title>"), std::string::npos);
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    std::string json = render_json(r);
    ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;
    std::string_view v;
    ASSERT_EQ(doc.at_pointer("/source/from").get(v), simdjson::SUCCESS);
    EXPECT_EQ(v, "files");
    EXPECT_NE(doc.at_pointer("/source/url").get(v), simdjson::SUCCESS);
}

} // namespace
