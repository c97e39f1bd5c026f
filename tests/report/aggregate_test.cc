#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "src/core/shape.h"
#include "tests/report/lines.h"
#include "tools/report/report.h"

namespace {

using namespace ombrix::report;
using report_test::feed;
using report_test::line;
using report_test::line_spec;

const endpoint_stats *find_endpoint(const aggregator &agg, const std::string &method, const std::string &path)
{
    for (const endpoint_stats &e : agg.endpoints()) {
        if (e.method == method && e.path == path) return &e;
    }
    return nullptr;
}

TEST(ReportInput, MalformedLinesAreCountedByKind)
{
    const std::string good = line({});
    struct Case {
        const char *what;
        std::string text;
        parse_result want;
    };
    std::string torn = good.substr(0, good.size() / 2);
    std::string no_duration = good;
    no_duration.replace(no_duration.find("\"duration_ms\""), std::string("\"duration_ms\"").size(), "\"duration_xx\"");
    const Case cases[] = {
        {"plain text", "GET / 200", parse_result::not_json},
        {"torn line", torn, parse_result::not_json},
        {"torn inside a skipped array", good.substr(0, good.find("\"php_ver\"")) + "\"marks\":[{\"n\":\"a\"",
         parse_result::not_json},
        {"trailing bytes", good + " x", parse_result::not_json},
        {"two objects", good + good, parse_result::not_json},
        {"an array", "[" + good + "]", parse_result::not_json},
        {"a number", "42", parse_result::not_json},
        {"empty object", "{}", parse_result::missing_field},
        {"required member renamed", no_duration, parse_result::missing_field},
        {"status as text",
         R"({"ts":1,"host":"a","method":"GET","uri":"/","status":"200","duration_ms":1,"level":"summary"})",
         parse_result::wrong_type},
        {"negative duration",
         R"({"ts":1,"host":"a","method":"GET","uri":"/","status":200,"duration_ms":-1,"level":"summary"})",
         parse_result::wrong_type},
        {"unknown level", R"({"ts":1,"host":"a","method":"GET","uri":"/","status":200,"duration_ms":1,"level":"loud"})",
         parse_result::wrong_type},
        {"host as number",
         R"({"ts":1,"host":7,"method":"GET","uri":"/","status":200,"duration_ms":1,"level":"summary"})",
         parse_result::wrong_type},
        {"queries not an array",
         R"({"ts":1,"host":"a","method":"GET","uri":"/","status":200,"duration_ms":1,"level":"normal","queries":{}})",
         parse_result::wrong_type},
        {"statement text a number",
         R"({"ts":1,"host":"a","method":"GET","uri":"/","status":200,"duration_ms":1,"level":"normal","queries":[{"sql":5,"ms":1}]})",
         parse_result::wrong_type},
        {"component calls as text",
         R"({"ts":1,"host":"a","method":"GET","uri":"/","status":200,"duration_ms":1,"level":"full","components":[{"name":"x","calls":"3"}]})",
         parse_result::wrong_type},
        {"a statement without its text",
         R"({"ts":1,"host":"a","method":"GET","uri":"/","status":200,"duration_ms":1,"level":"full","queries":[{"ms":1}]})",
         parse_result::ok},
        {"good line", good, parse_result::ok},
        {"members in another order",
         R"({"level":"summary","duration_ms":1,"status":200,"uri":"/","method":"GET","host":"a","ts":1})",
         parse_result::ok},
        {"an unknown member",
         R"({"ts":1,"host":"a","method":"GET","uri":"/","status":200,"duration_ms":1,"level":"summary","new_section":[1,{"x":2}]})",
         parse_result::ok},
        {"invalid UTF-8 in the URI",
         "{\"ts\":1,\"host\":\"a\",\"method\":\"GET\",\"uri\":\"/"
         "caf\xe9\",\"status\":200,\"duration_ms\":1,\"level\":\"summary\"}",
         parse_result::ok},
    };
    for (const Case &c : cases) {
        line_parser p;
        trace_line t;
        std::string padded = c.text + std::string(line_parser::padding, '\0');
        EXPECT_EQ(p.parse(padded.data(), c.text.size(), padded.size(), t), c.want)
            << c.what << ": " << parse_result_name(p.parse(padded.data(), c.text.size(), padded.size(), t));
    }

    // Through the aggregator: counted, reported, and the good lines kept.
    aggregator agg;
    for (const Case &c : cases) feed(agg, c.text);
    const input_counts &n = agg.counts();
    EXPECT_EQ(n.lines, std::size(cases));
    EXPECT_EQ(n.malformed, 16u);
    EXPECT_EQ(n.not_json, 7u);
    EXPECT_EQ(n.missing_field, 2u);
    EXPECT_EQ(n.wrong_type, 7u);
    EXPECT_EQ(agg.requests(), 5u);
    EXPECT_EQ(agg.shapes().size(), 1u); // the empty shape
    EXPECT_EQ(n.unknown_fields, 1u);
    EXPECT_EQ(n.repaired, 1u);
    EXPECT_NE(find_endpoint(agg, "GET", "/caf?"), nullptr);
    EXPECT_EQ(skipped_note(n).rfind("skipped 16 malformed lines (7 not JSON or torn, 7 with a field of the wrong type, "
                                    "2 missing a required field)",
                                    0),
              0u)
        << skipped_note(n);
}

TEST(ReportInput, UrlHosts)
{
    struct Case {
        const char *url, *host;
    };
    const Case cases[] = {
        {"https://api.example.com/v1/x?y=1", "api.example.com"},
        {"HTTPS://API.Example.COM", "api.example.com"},
        {"https://user:pw@api.example.com:443/x", "api.example.com"},
        {"http://api.example.com:80/", "api.example.com"},
        {"http://api.example.com:8080/", "api.example.com:8080"},
        {"https://api.example.com:80/", "api.example.com:80"},
        {"http://[::1]:80/x", "[::1]"},
        {"http://[::1]:9000/x", "[::1]:9000"},
        {"http://10.0.0.5#frag", "10.0.0.5"},
        {"https://a.example?q", "a.example"},
        {"(curl_multi:incomplete)", "(curl_multi:incomplete)"},
        {"http:///nohost", "(no host)"},
    };
    for (const Case &c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(ReportAggregate, EndpointsUseTheFingerprintAndKnownPercentiles)
{
    aggregator agg;
    // 1..100 ms on one endpoint, URIs that differ only in query values.
    for (int i = 1; i <= 100; i++) {
        line_spec s;
        s.uri = "/product?id=" + std::to_string(i);
        s.uri_fp = "/product?id=*";
        s.ms = i;
        s.status = i % 10 == 0 ? 503 : 200;
        s.n1 = i % 4 == 0;
        s.db_count = 2;
        s.db_ms = 1.5;
        s.http_count = i % 2;
        s.http_ms = i % 2 ? 3.0 : 0;
        s.mem = i;
        feed(agg, line(s));
    }
    line_spec post;
    post.method = "POST";
    post.uri = "/product";
    post.ms = 5;
    feed(agg, line(post));

    ASSERT_EQ(agg.endpoints().size(), 2u);
    const endpoint_stats *e = find_endpoint(agg, "GET", "/product?id=*");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->requests, 100u);
    EXPECT_EQ(e->status_5xx, 10u);
    EXPECT_EQ(e->n1, 25u);
    EXPECT_EQ(e->statements, 200u);
    EXPECT_DOUBLE_EQ(e->sql_ms, 150.0);
    EXPECT_DOUBLE_EQ(e->http_ms, 150.0);
    EXPECT_DOUBLE_EQ(e->peak_mb, 100.0);
    EXPECT_DOUBLE_EQ(e->cpu_ms, 500.0);
    EXPECT_DOUBLE_EQ(e->total_ms, 5050.0);
    struct {
        double p;
        double want_ms;
    } pcts[] = {{50, 50}, {95, 95}, {99, 99}, {100, 100}};
    for (const auto &p : pcts) {
        double got = static_cast<double>(e->durations.percentile(p.p)) / 1000.0;
        EXPECT_NEAR(got, p.want_ms, p.want_ms / 128.0) << "p" << p.p;
    }
    EXPECT_NE(find_endpoint(agg, "POST", "/product"), nullptr);

    report r = build_report(agg, sort_key::total, 0);
    ASSERT_EQ(r.endpoints.size(), 2u);
    EXPECT_EQ(r.endpoints[0].e, e);
    EXPECT_NEAR(r.endpoints[0].share, 5050.0 / 5055.0, 1e-9);
    EXPECT_EQ(r.endpoints[0].max_us, 100000u);
}

TEST(ReportAggregate, StatementsGroupByShape)
{
    aggregator agg;
    line_spec a;
    a.uri = "/a";
    a.level = "full";
    a.db_count = 4;
    a.queries = {{"SELECT * FROM posts WHERE id = 1", 1.0},
                 {"SELECT * FROM posts WHERE id = 22", 3.0},
                 {"SELECT * FROM users WHERE name = 'bob'", 2.0},
                 {"SELECT * FROM users WHERE name = 'it''s'", 4.0}};
    feed(agg, line(a));
    line_spec b;
    b.uri = "/b";
    b.level = "normal";
    b.db_count = 1;
    b.queries = {{"SELECT * FROM posts WHERE id = 333", 10.0}};
    feed(agg, line(b));

    const auto &shapes = agg.shapes();
    ASSERT_EQ(shapes.size(), 2u);
    auto posts = shapes.find(std::string_view("SELECT * FROM posts WHERE id = "));
    ASSERT_NE(posts, shapes.end());
    EXPECT_EQ(posts->second.count, 3u);
    EXPECT_DOUBLE_EQ(posts->second.total_ms, 14.0);
    EXPECT_EQ(posts->second.shown, "SELECT * FROM posts WHERE id = ?");
    auto users = shapes.find(std::string_view("SELECT * FROM users WHERE name = "));
    ASSERT_NE(users, shapes.end());
    EXPECT_EQ(users->second.count, 2u);
    EXPECT_EQ(users->second.shown, "SELECT * FROM users WHERE name = '?'");

    // Grouped statements are ones the N+1 check also takes as one shape.
    EXPECT_EQ(ombrix_sql_shape_hash("SELECT * FROM posts WHERE id = 1"),
              ombrix_sql_shape_hash("SELECT * FROM posts WHERE id = 333"));

    report r = build_report(agg, sort_key::total, 1);
    ASSERT_EQ(r.shapes.size(), 1u);
    EXPECT_EQ(r.shape_total, 2u);
    EXPECT_EQ(r.shapes[0].s, &posts->second);
    // The example is the endpoint where the shape cost most: /b (10 ms).
    ASSERT_NE(r.shapes[0].example, nullptr);
    EXPECT_EQ(r.shapes[0].example->path, "/b");
    EXPECT_NEAR(static_cast<double>(r.shapes[0].p95_us), 10000.0, 10000.0 / 128);

    r = build_report(agg, sort_key::count, 0);
    EXPECT_EQ(r.shapes[0].s->count, 3u);
}

/* The last thrown exception behind a 500 page counts among the errors
 * ("exception", "Class: message"); an uncaught one only through its
 * E_ERROR entry, not twice. */
TEST(ReportAggregate, TheExceptionBehindAFiveHundredCountsAsAnError)
{
    aggregator agg;
    line_spec a;
    a.uri = "/checkout";
    a.level = "full";
    a.status = 500;
    std::string thrown = line(a);
    thrown.insert(thrown.size() - 1,
                  ",\"exception\":{\"kind\":\"thrown\",\"class\":\"PDOException\",\"msg\":\"gone "
                  "away\",\"file\":\"/srv/db.php\",\"line\":7}");
    feed(agg, thrown);
    feed(agg, thrown);
    line_spec b = a;
    b.uri = "/crash";
    b.errors = {{"E_ERROR", "Uncaught LogicException: no"}};
    std::string uncaught = line(b);
    uncaught.insert(
        uncaught.size() - 1,
        ",\"exception\":{\"kind\":\"uncaught\",\"class\":\"LogicException\",\"msg\":\"no\",\"file\":\"-\","
        "\"line\":0,\"previous\":[{\"class\":\"E\",\"msg\":\"\"}],\"frames\":[{\"fn\":\"f\",\"f\":\"-\",\"l\":0}]}");
    feed(agg, uncaught);
    EXPECT_EQ(agg.counts().malformed, 0u);
    EXPECT_EQ(agg.requests(), 3u);

    report r = build_report(agg, sort_key::total, 0);
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].e->type, "exception");
    EXPECT_EQ(r.errors[0].e->msg, "PDOException: gone away");
    EXPECT_EQ(r.errors[0].e->count, 2u);
    ASSERT_EQ(r.errors[0].where.size(), 1u);
    EXPECT_EQ(r.errors[0].where[0]->path, "/checkout");
    EXPECT_EQ(r.errors[1].e->type, "E_ERROR");
    EXPECT_EQ(r.errors[1].e->count, 1u);
}

TEST(ReportAggregate, HostsErrorsAndComponents)
{
    aggregator agg;
    line_spec a;
    a.uri = "/a";
    a.level = "full";
    a.http_count = 3;
    a.http_calls = {{"https://pay.example/charge", 100, 200},
                    {"https://pay.example:443/refund", 50, 502},
                    {"http://geo.example/q", 10, 0}};
    a.errors = {{"E_WARNING", "Undefined variable $x"}, {"E_NOTICE", "Only notices"}};
    a.components = {{"plugin:shop", 8000000, 2000000, 40}, {"core", 2000000, 2000000, 10}};
    feed(agg, line(a));
    line_spec b = a;
    b.uri = "/b";
    b.errors = {{"E_WARNING", "Undefined variable $x"}};
    b.components = {{"plugin:shop", 20000000, 1000000, 5}};
    feed(agg, line(b));
    feed(agg, line(b));

    const auto &hosts = agg.hosts();
    ASSERT_EQ(hosts.size(), 2u);
    const host_stats &pay = hosts.find(std::string_view("pay.example"))->second;
    EXPECT_EQ(pay.count, 6u);
    EXPECT_EQ(pay.failed, 3u);
    EXPECT_DOUBLE_EQ(pay.total_ms, 450.0);
    const host_stats &geo = hosts.find(std::string_view("geo.example"))->second;
    EXPECT_EQ(geo.failed, geo.count); // status 0 is a failure

    report r = build_report(agg, sort_key::total, 0);
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].e->msg, "Undefined variable $x");
    EXPECT_EQ(r.errors[0].e->count, 3u);
    ASSERT_EQ(r.errors[0].where.size(), 2u);
    EXPECT_EQ(r.errors[0].where[0]->path, "/b"); // two of the three
    EXPECT_EQ(r.errors[0].where[1]->path, "/a");

    ASSERT_EQ(r.components.size(), 2u);
    EXPECT_EQ(r.components[0].c->name, "plugin:shop");
    EXPECT_EQ(r.components[0].c->incl_ns, 48000000u);
    EXPECT_EQ(r.components[0].c->self_ns, 4000000u);
    EXPECT_EQ(r.components[0].c->calls, 50u);
    EXPECT_EQ(r.components[0].c->requests, 3u);
    EXPECT_EQ(r.components[0].where[0]->path, "/b");
    EXPECT_EQ(agg.profiled(), 3u);
}

TEST(ReportAggregate, FiltersAndWindows)
{
    struct req {
        unsigned long ts;
        const char *host, *uri, *level;
    };
    const req reqs[] = {
        {1000, "shop.example", "/cart", "summary"},        {1009, "Shop.Example", "/cart/add", "normal"},
        {1010, "blog.example", "/cart", "full"},           {1019, "shop.example", "/", "alert"},
        {1020, "shop.example", "/cartography", "summary"},
    };
    struct Case {
        const char *what;
        filter f;
        unsigned want;
    };
    auto with = [](auto set) {
        filter f;
        set(f);
        return f;
    };
    const Case cases[] = {
        {"none", {}, 5},
        {"since is inclusive", with([](filter &f) { f.since = 1010; }), 3},
        {"until is exclusive", with([](filter &f) { f.until = 1010; }), 2},
        {"window", with([](filter &f) {
             f.since = 1009;
             f.until = 1020;
         }),
         3},
        {"host in any case", with([](filter &f) { f.host = "SHOP.example"; }), 4},
        {"URI prefix", with([](filter &f) { f.uri_prefix = "/cart"; }), 4},
        {"URI prefix with slash", with([](filter &f) { f.uri_prefix = "/cart/"; }), 1},
        {"level at least normal", with([](filter &f) { f.min_level = 1; }), 3},
        {"level at least alert", with([](filter &f) { f.min_level = 3; }), 1},
        {"all together", with([](filter &f) {
             f.host = "shop.example";
             f.uri_prefix = "/cart";
             f.min_level = 1;
             f.since = 1000;
         }),
         1},
    };
    for (const Case &c : cases) {
        aggregator agg(c.f);
        for (const req &q : reqs) {
            line_spec s;
            s.ts = q.ts;
            s.host = q.host;
            s.uri = q.uri;
            s.level = q.level;
            feed(agg, line(s));
        }
        EXPECT_EQ(agg.requests(), c.want) << c.what;
        EXPECT_EQ(agg.counts().filtered, 5 - c.want) << c.what;
    }
}

TEST(ReportAggregate, HostWithoutPortMatchesItOnAnyPort)
{
    struct Case {
        const char *line_host, *wanted;
        bool port, match; // port: whether `wanted` has one
    };
    const Case cases[] = {
        {"shop.test", "shop.test", false, true},
        {"SHOP.test:8080", "shop.TEST", false, true},
        {"shop.test:443", "shop.test:443", true, true},
        {"shop.test:8080", "shop.test:80", true, false},
        {"shop.test", "shop.test:8080", true, false},
        {"shop.test:", "shop.test", false, false}, // no digits after the colon
        {"shop.test:80x", "shop.test", false, false},
        {"shop.test:8080:1", "shop.test", false, false},
        {"shop.testing", "shop.test", false, false},
        {"shop.test.example:80", "shop.test", false, false},
        {"xshop.test:80", "shop.test", false, false},
        {"[::1]:8080", "[::1]", false, true},
        {"[::1]:8080", "[::1]:8080", true, true},
        {"[::1]:8080", "::1", false, false}, // a bare IPv6 address has no port
        {"fe80::1", "fe80::1", false, true},
        {"shop.test:8080", "", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(host_has_port(c.wanted), c.port) << c.wanted;
        EXPECT_EQ(host_matches(c.line_host, c.wanted), c.match) << c.line_host << " for --host " << c.wanted;
    }
}

TEST(ReportAggregate, FiltersThatLeaveNothingKnowTheHostsThereAre)
{
    const char *hosts[] = {"shop.test:8080", "blog.example",   "shop.test:8080", "shop.test",
                           "blog.example",   "shop.test:8080", "api.example"};
    struct Case {
        const char *host;
        uint64_t requests;
    };
    for (const Case &c : {Case{"shop.test", 4}, Case{"Shop.Test:8080", 3}, Case{"shop.test:80", 0}}) {
        filter f;
        f.host = c.host;
        aggregator agg(f);
        for (const char *h : hosts) {
            line_spec s;
            s.host = h;
            feed(agg, line(s));
        }
        EXPECT_EQ(agg.requests(), c.requests) << c.host;
        if (c.requests == 0) {
            // Most requests first, then by name; at most as many as asked.
            using list = std::vector<std::pair<std::string, uint64_t>>;
            EXPECT_EQ(agg.filtered_hosts(3), (list{{"shop.test:8080", 3}, {"blog.example", 2}, {"api.example", 1}}));
            EXPECT_EQ(agg.filtered_hosts(kShownHosts).size(), 4u);
        }
    }
}

TEST(ReportAggregate, MemoryFollowsDistinctKeysNotLines)
{
    aggregator agg;
    for (int i = 0; i < 20000; i++) {
        line_spec s;
        s.uri = i % 2 ? "/a" : "/b";
        s.level = "full";
        s.ms = i % 500;
        s.db_count = 1;
        s.queries = {{"SELECT v FROM t WHERE k = '" + std::to_string(i) + "'", 1}};
        s.http_count = 1;
        s.http_calls = {{"https://api.example/item/" + std::to_string(i), 2, 200}};
        s.errors = {{"E_NOTICE", "same message"}};
        feed(agg, line(s));
    }
    EXPECT_EQ(agg.requests(), 20000u);
    EXPECT_EQ(agg.endpoints().size(), 2u);
    EXPECT_EQ(agg.shapes().size(), 1u);
    EXPECT_EQ(agg.hosts().size(), 1u);
    EXPECT_EQ(agg.errors().size(), 1u);
    for (const endpoint_stats &e : agg.endpoints()) EXPECT_LE(e.durations.buckets().size(), 1000u);
}

TEST(ReportAggregate, SortKeysAndLimit)
{
    aggregator agg;
    // /many: 10 fast requests; /slow: 1 slow one; /mid: 3 medium ones.
    auto add = [&](const char *uri, int n, double ms) {
        for (int i = 0; i < n; i++) {
            line_spec s;
            s.uri = uri;
            s.ms = ms;
            feed(agg, line(s));
        }
    };
    add("/many", 10, 1);
    add("/slow", 1, 50);
    add("/mid", 3, 10);
    struct Case {
        const char *key;
        const char *first;
    };
    const Case cases[] = {{"total", "/slow"}, {"count", "/many"}, {"p95", "/slow"}, {"mean", "/slow"}};
    for (const Case &c : cases) {
        sort_key k;
        ASSERT_TRUE(sort_key_from_name(c.key, &k));
        report r = build_report(agg, k, 2);
        ASSERT_EQ(r.endpoints.size(), 2u) << c.key;
        EXPECT_EQ(r.endpoint_total, 3u);
        EXPECT_EQ(r.endpoints[0].e->path, c.first) << c.key;
    }
    sort_key k;
    EXPECT_FALSE(sort_key_from_name("bogus", &k));
    EXPECT_EQ(build_report(agg, sort_key::total, 0).endpoints.size(), 3u);
}

TEST(ReportAggregate, EmptyInput)
{
    aggregator agg;
    report r = build_report(agg, sort_key::total, 10);
    EXPECT_EQ(agg.requests(), 0u);
    EXPECT_TRUE(r.endpoints.empty());
    EXPECT_EQ(skipped_note(agg.counts()), "");
}

} // namespace

TEST(ReportAggregate, IdentifierSegmentsFoldIntoOnePlaceholder)
{
    const struct {
        const char *path, *folded;
    } cases[] = {
        {"/product/12", "/product/{id}"},
        {"/product/12/reviews/3/", "/product/{id}/reviews/{id}/"},
        {"/o/550e8400-e29b-41d4-a716-446655440000/pay", "/o/{id}/pay"},
        {"/o/550E8400-E29B-41D4-A716-446655440000", "/o/{id}"},
        {"/blob/0123456789abcdef", "/blob/{id}"},
        {"/blob/0123456789abcde", "/blob/0123456789abcde"}, // 15 hex digits: a word, maybe
        {"/o/550e8400e-29b-41d4-a716-44665544000", "/o/550e8400e-29b-41d4-a716-44665544000"},
        {"/v1/cafe/decade", "/v1/cafe/decade"},
        {"/a/12abc", "/a/12abc"},
        {"/page/2?id=*&sort=*", "/page/{id}?id=*&sort=*"},
        {"/search?q=123/456", "/search?q=123/456"}, // the query is not the path
        {"/", "/"},
        {"//", "//"},
        {"", ""},
        {"42", "{id}"},
    };
    for (const auto &c : cases) {
        std::string out = "x";
        append_folded_path(out, c.path);
        EXPECT_EQ(out, std::string("x") + c.folded) << c.path;
    }
    aggregator agg;
    for (int i = 0; i < 1000; i++) {
        line_spec s;
        s.uri = "/product/" + std::to_string(i);
        feed(agg, line(s));
    }
    ASSERT_EQ(agg.endpoints().size(), 1u);
    EXPECT_EQ(agg.endpoints()[0].path, "/product/{id}");
    EXPECT_EQ(agg.endpoints()[0].requests, 1000u);
}

/* Every table keeps its first `max_keys` keys exactly and folds the rest
 * into its "other" row; the totals add up. */
TEST(ReportAggregate, TablesKeepTheirFirstKeysAndFoldTheRest)
{
    const size_t max_keys = 3;
    aggregator agg({}, max_keys);
    auto keyed = [](int k) {
        line_spec s;
        std::string name = "k" + std::string(1, static_cast<char>('a' + k));
        s.uri = "/" + name;
        s.level = "full";
        s.ms = 10;
        s.db_count = 1;
        s.db_ms = 1;
        s.queries = {{"SELECT " + name + " FROM t", 1.0}};
        s.http_count = 1;
        s.http_ms = 2;
        s.http_calls = {{"https://" + name + ".example/x", 2, 200}};
        s.errors = {{"E_NOTICE", "message " + name}};
        s.components = {{"plugin:" + name, 3000000, 1000000, 1}};
        return s;
    };
    // Keys 0..9 once each, then the kept keys again: they still count in
    // their own rows.
    for (int k = 0; k < 10; k++) feed(agg, line(keyed(k)));
    for (int k = 0; k < 3; k++) feed(agg, line(keyed(k)));
    EXPECT_EQ(agg.requests(), 13u);

    ASSERT_EQ(agg.endpoints().size(), max_keys);
    for (const endpoint_stats &e : agg.endpoints()) EXPECT_EQ(e.requests, 2u) << e.path;
    ASSERT_NE(agg.other_endpoint(), nullptr);
    EXPECT_EQ(agg.other_endpoint()->requests, 7u);
    EXPECT_EQ(endpoint_label(*agg.other_endpoint()), "(other endpoints)");

    ASSERT_EQ(agg.shapes().size(), max_keys);
    for (const auto &kv : agg.shapes()) EXPECT_EQ(kv.second.count, 2u);
    ASSERT_NE(agg.other_shape(), nullptr);
    EXPECT_EQ(agg.other_shape()->count, 7u);

    ASSERT_EQ(agg.hosts().size(), max_keys);
    ASSERT_NE(agg.other_host(), nullptr);
    EXPECT_EQ(agg.other_host()->count, 7u);

    ASSERT_EQ(agg.errors().size(), max_keys);
    ASSERT_NE(agg.other_error(), nullptr);
    EXPECT_EQ(agg.other_error()->count, 7u);

    ASSERT_EQ(agg.components().size(), max_keys);
    ASSERT_NE(agg.other_component(), nullptr);
    EXPECT_EQ(agg.other_component()->requests, 7u);
    EXPECT_EQ(agg.other_component()->incl_ns, 7u * 3000000);

    // The report shows every "other" row, also past the limit, after the
    // table's rows.
    report r = build_report(agg, sort_key::total, 1);
    EXPECT_EQ(r.endpoints.size(), 1u);
    ASSERT_EQ(r.other_endpoint.size(), 1u);
    EXPECT_EQ(r.other_endpoint[0].e->requests, 7u);
    EXPECT_EQ(r.other_shape.size(), 1u);
    EXPECT_EQ(r.other_host.size(), 1u);
    EXPECT_EQ(r.other_error.size(), 1u);
    EXPECT_EQ(r.other_component.size(), 1u);
    std::string text = render_text(r, {});
    EXPECT_NE(text.find("Endpoints (1 of 3 + other)"), std::string::npos) << text;
    EXPECT_NE(text.find("(other endpoints)"), std::string::npos);
    EXPECT_NE(text.find("(other statements)"), std::string::npos);
    EXPECT_NE(text.find("(other hosts)"), std::string::npos);
    EXPECT_NE(text.find("(other errors)"), std::string::npos);
    EXPECT_NE(text.find("(other components)"), std::string::npos);
    std::string json = render_json(r);
    EXPECT_NE(json.find("\"other\":{\"host\":\"\",\"method\":\"\",\"path\":\"\",\"requests\":7,"), std::string::npos)
        << json;
    std::string html = render_html(r);
    EXPECT_NE(html.find("(other endpoints)"), std::string::npos);

    // Without folding, nothing of the kind.
    aggregator few;
    feed(few, line(keyed(0)));
    report rf = build_report(few, sort_key::total, 10);
    EXPECT_TRUE(rf.other_endpoint.empty() && rf.other_shape.empty() && rf.other_host.empty() && rf.other_error.empty()
                && rf.other_component.empty());
    EXPECT_EQ(render_json(rf).find("\"other\""), std::string::npos);
}

/* Distinct endpoints by the tens of thousands: the table stops at its
 * bound, and so do the per-row lists of where a statement, an error or a
 * component occurs. */
TEST(ReportAggregate, DistinctEndpointsAreBounded)
{
    aggregator agg;
    const size_t n = kMaxKeys + 5000;
    for (size_t i = 0; i < n; i++) {
        line_spec s;
        s.uri = "/p-" + std::to_string(i);
        s.level = "full";
        s.db_count = 1;
        s.queries = {{"SELECT 1", 1.0}};
        s.errors = {{"E_NOTICE", "same"}};
        s.components = {{"core", 1000, 1000, 1}};
        feed(agg, line(s));
    }
    EXPECT_EQ(agg.endpoints().size(), kMaxKeys);
    ASSERT_NE(agg.other_endpoint(), nullptr);
    EXPECT_EQ(agg.other_endpoint()->requests, n - kMaxKeys);
    ASSERT_EQ(agg.shapes().size(), 1u);
    EXPECT_LE(agg.shapes().begin()->second.by_endpoint.size(), kMaxWhere + 1);
    EXPECT_LE(agg.errors().begin()->second.by_endpoint.size(), kMaxWhere + 1);
    EXPECT_LE(agg.components().begin()->second.by_endpoint.size(), kMaxWhere + 1);
    EXPECT_EQ(agg.shapes().begin()->second.count, n);
}
