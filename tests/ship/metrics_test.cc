/* Live metrics: per-endpoint aggregation, the bound, and the text for
 * Prometheus. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/ship/ship.h"

using namespace ombrix::ship;
using ombrix::report::trace_line;

namespace {

trace_line req(std::string_view host, std::string_view method, std::string_view uri, std::string_view uri_fp, double ms,
               uint32_t status = 200)
{
    trace_line t;
    t.host = host;
    t.method = method;
    t.uri = uri;
    t.uri_fp = uri_fp;
    t.duration_ms = ms;
    t.status = status;
    return t;
}

std::string render(const endpoint_metrics &m, const ship_figures &f = {})
{
    metrics_renderer r;
    ombrix_sbuf_t out{};
    r.render(m, f, &out);
    std::string s(out.data != nullptr ? out.data : "", out.len);
    ombrix_sbuf_free(&out);
    return s;
}

/* The samples of a text: "name{labels}" -> value as written. Fails the
 * test on a line that is not a comment or a sample, on a sample whose
 * family has no TYPE line before it, and on a series written twice. */
std::map<std::string, std::string> samples(const std::string &text)
{
    static const std::regex sample(
        R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\[\\"n])*",?)*\})? ([0-9.e+-]+|\+Inf)$)");
    static const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram)$)");
    std::map<std::string, std::string> out;
    std::set<std::string> typed;
    size_t at = 0;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the text ends with a line feed";
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        std::smatch m;
        if (line.rfind("# HELP ", 0) == 0) {
            continue;
        }
        if (std::regex_match(line, m, type)) {
            EXPECT_TRUE(typed.insert(m[1]).second) << "family typed twice: " << line;
            continue;
        }
        if (!std::regex_match(line, m, sample)) {
            ADD_FAILURE() << "not a sample: " << line;
            continue;
        }
        std::string family = m[1];
        for (const char *suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (family.size() > s.size() && family.compare(family.size() - s.size(), s.size(), s) == 0
                && typed.count(family.substr(0, family.size() - s.size())) != 0) {
                family.resize(family.size() - s.size());
            }
        }
        EXPECT_TRUE(typed.count(family) != 0) << "no TYPE before " << line;
        const size_t sp = line.rfind(' ');
        EXPECT_TRUE(out.emplace(line.substr(0, sp), line.substr(sp + 1)).second) << "series twice: " << line;
    }
    return out;
}

const std::string kShop = R"(host="shop.example",method="GET",fingerprint="/shop?id=*")";

std::string at(const std::map<std::string, std::string> &s, const std::string &series)
{
    auto it = s.find(series);
    return it == s.end() ? "(missing)" : it->second;
}

} // namespace

TEST(MetricsBuckets, ValueOnABoundIsInThatBucket)
{
    for (size_t i = 0; i < endpoint_metrics::kBounds; i++) {
        const uint64_t b = endpoint_metrics::kBoundUs[i];
        EXPECT_EQ(endpoint_metrics::bucket_of(b), i) << b;
        EXPECT_EQ(endpoint_metrics::bucket_of(b + 1), i + 1) << b + 1;
        if (i > 0) {
            EXPECT_LT(endpoint_metrics::kBoundUs[i - 1], b) << "bounds ascend";
        }
        /* The label says the same number as the bound. */
        EXPECT_EQ(static_cast<uint64_t>(std::llround(std::stod(endpoint_metrics::kBoundText[i]) * 1e6)), b);
    }
    EXPECT_EQ(endpoint_metrics::bucket_of(0), 0u);
    EXPECT_EQ(endpoint_metrics::bucket_of(UINT64_MAX), endpoint_metrics::kBounds);
}

TEST(MetricsBuckets, CumulativeWithInfAndCountEqual)
{
    endpoint_metrics m(100);
    /* ms -> the first bucket (index into kBoundText, kBounds: +Inf) it is in */
    const struct {
        double ms;
        size_t bucket;
    } cases[] = {
        {0.0, 0},     {4.0, 0},      {4.001, 1},    {5.0, 1},        {5.001, 2},
        {99.9, 14},   {100.0, 14},   {100.001, 15}, {750.0, 23},     {1000.0, 24},
        {1090.0, 25}, {29999.0, 39}, {30000.0, 39}, {30000.001, 40}, {3.6e6, 40},
    };
    uint64_t sum_us = 0;
    std::vector<uint64_t> per(endpoint_metrics::kBounds + 1, 0);
    for (const auto &c : cases) {
        m.add(req("shop.example", "GET", "/shop?id=1", "/shop?id=*", c.ms));
        per[c.bucket]++;
        sum_us += static_cast<uint64_t>(std::llround(c.ms * 1000));
    }
    const auto s = samples(render(m));
    uint64_t cum = 0;
    for (size_t i = 0; i <= endpoint_metrics::kBounds; i++) {
        cum += per[i];
        const std::string le = i < endpoint_metrics::kBounds ? endpoint_metrics::kBoundText[i] : "+Inf";
        EXPECT_EQ(at(s, "ombrix_request_duration_seconds_bucket{" + kShop + ",le=\"" + le + "\"}"), std::to_string(cum))
            << "le=" << le;
    }
    EXPECT_EQ(cum, std::size(cases));
    EXPECT_EQ(at(s, "ombrix_request_duration_seconds_count{" + kShop + "}"), std::to_string(cum));
    char sum[64];
    std::snprintf(sum, sizeof sum, "%llu.%06llu", static_cast<unsigned long long>(sum_us / 1000000),
                  static_cast<unsigned long long>(sum_us % 1000000));
    EXPECT_EQ(at(s, "ombrix_request_duration_seconds_sum{" + kShop + "}"), sum);
}

TEST(MetricsStatus, ClassesAndCounters)
{
    const struct {
        uint32_t status;
        endpoint_metrics::status_class c;
    } cases[] = {
        {0, endpoint_metrics::s_other},   {99, endpoint_metrics::s_other}, {100, endpoint_metrics::s1xx},
        {199, endpoint_metrics::s1xx},    {200, endpoint_metrics::s2xx},   {204, endpoint_metrics::s2xx},
        {301, endpoint_metrics::s3xx},    {399, endpoint_metrics::s3xx},   {404, endpoint_metrics::s4xx},
        {500, endpoint_metrics::s5xx},    {599, endpoint_metrics::s5xx},   {600, endpoint_metrics::s_other},
        {999, endpoint_metrics::s_other},
    };
    endpoint_metrics m(100);
    uint64_t want[endpoint_metrics::kStatusClasses] = {};
    for (const auto &c : cases) {
        EXPECT_EQ(endpoint_metrics::class_of(c.status), c.c) << c.status;
        m.add(req("shop.example", "GET", "/shop?id=1", "/shop?id=*", 1, c.status));
        want[c.c]++;
    }
    /* 2xx twice more, with statements, calls and errors. */
    trace_line t = req("shop.example", "GET", "/shop?id=2", "/shop?id=*", 1, 200);
    t.db_count = 7;
    t.http_count = 2;
    t.errors.resize(3);
    t.parent_span_id = "00f067aa0ba902b7"; /* a caller's trace continued */
    m.add(t);
    t.parent_span_id = {};
    t.db_count = 1;
    t.http_count = 0;
    t.errors.resize(1);
    m.add(t);
    want[endpoint_metrics::s2xx] += 2;

    const auto s = samples(render(m));
    for (size_t c = 0; c < endpoint_metrics::kStatusClasses; c++) {
        EXPECT_EQ(at(s, "ombrix_requests_total{" + kShop + ",status=\"" + endpoint_metrics::kStatusText[c] + "\"}"),
                  std::to_string(want[c]))
            << endpoint_metrics::kStatusText[c];
    }
    EXPECT_EQ(at(s, "ombrix_statements_total{" + kShop + "}"), "8");
    EXPECT_EQ(at(s, "ombrix_outgoing_calls_total{" + kShop + "}"), "2");
    EXPECT_EQ(at(s, "ombrix_php_errors_total{" + kShop + "}"), "4");
    EXPECT_EQ(at(s, "ombrix_requests_continued_total{" + kShop + "}"), "1");
}

TEST(MetricsEndpoints, TheReportsEndpoint)
{
    /* Host, method, and the fingerprint (else the URI) with identifiers in
     * the path folded: the same rows as the report makes. */
    const trace_line lines[] = {
        req("a.example", "GET", "/product/12/reviews", "", 10),
        req("a.example", "GET", "/product/13/reviews", "", 10),
        req("a.example", "POST", "/product/13/reviews", "", 10),
        req("b.example", "GET", "/product/13/reviews", "", 10),
        req("a.example", "GET", "/search?q=shoes", "/search?q=*", 10),
        req("a.example", "GET", "/search?q=hats", "/search?q=*", 10),
        req("a.example", "GET", "/order/0123456789abcdef0123/x", "", 10),
        req("a.example", "GET", "/u/550e8400-e29b-41d4-a716-446655440000?tab=1",
            "/u/550e8400-e29b-41d4-a716-446655440000?tab=*", 10),
    };
    endpoint_metrics m(100);
    ombrix::report::aggregator agg;
    for (const trace_line &t : lines) {
        m.add(t);
        agg.add(t);
    }
    const auto s = samples(render(m));
    std::set<std::string> got, want;
    for (const auto &[series, v] : s) {
        const std::string p = "ombrix_request_duration_seconds_count{";
        if (series.rfind(p, 0) == 0) {
            got.insert(series.substr(p.size(), series.size() - p.size() - 1) + " " + v);
        }
    }
    for (const auto &e : agg.endpoints()) {
        std::string labels = "host=\"";
        append_label_value(&labels, e.host);
        labels += "\",method=\"";
        append_label_value(&labels, e.method);
        labels += "\",fingerprint=\"";
        append_label_value(&labels, e.path);
        want.insert(labels + "\" " + std::to_string(e.requests));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(want.size(), 6u);
    EXPECT_EQ(got.count(R"(host="a.example",method="GET",fingerprint="/product/{id}/reviews" 2)"), 1u);
}

TEST(MetricsEndpoints, PastTheBoundOneOtherRow)
{
    endpoint_metrics m(3);
    const std::string other = R"x(host="(other)",method="(other)",fingerprint="(other)")x";
    m.add(req("h", "GET", "/a", "", 1));
    m.add(req("h", "GET", "/b", "", 1));
    m.add(req("h", "GET", "/c", "", 1));
    {
        const auto s = samples(render(m));
        EXPECT_EQ(at(s, "ombrix_ship_endpoints"), "3");
        EXPECT_EQ(at(s, "ombrix_ship_endpoints_limit"), "3");
        for (const auto &[series, v] : s) {
            EXPECT_EQ(series.find("(other)"), std::string::npos) << "no other row before the bound: " << series;
        }
    }
    m.add(req("h", "GET", "/d", "", 40, 503));
    m.add(req("h", "GET", "/e", "", 40, 200));
    m.add(req("h", "GET", "/d", "", 40, 200));
    m.add(req("h", "GET", "/a", "", 40, 200)); /* known: its own row still */
    const auto s = samples(render(m));
    EXPECT_EQ(at(s, "ombrix_ship_endpoints"), "3");
    EXPECT_EQ(at(s, "ombrix_request_duration_seconds_count{" + other + "}"), "3");
    EXPECT_EQ(at(s, "ombrix_request_duration_seconds_bucket{" + other + ",le=\"0.025\"}"), "0");
    EXPECT_EQ(at(s, "ombrix_request_duration_seconds_bucket{" + other + ",le=\"0.05\"}"), "3");
    EXPECT_EQ(at(s, "ombrix_requests_total{" + other + ",status=\"5xx\"}"), "1");
    EXPECT_EQ(at(s, "ombrix_requests_total{" + other + ",status=\"2xx\"}"), "2");
    EXPECT_EQ(at(s, "ombrix_request_duration_seconds_count{host=\"h\",method=\"GET\",fingerprint=\"/a\"}"), "2");
    for (const auto &[series, v] : s) {
        EXPECT_EQ(series.find("fingerprint=\"/d\""), std::string::npos) << series;
        EXPECT_EQ(series.find("fingerprint=\"/e\""), std::string::npos) << series;
    }
    /* Many more endpoints: still the same series. */
    std::vector<std::string> uris;
    for (int i = 0; i < 5000; i++) {
        uris.push_back("/p" + std::to_string(i) + "x");
    }
    for (const std::string &u : uris) {
        m.add(req("h", "GET", u, "", 1));
    }
    const auto after = samples(render(m));
    EXPECT_EQ(after.size(), s.size());
    EXPECT_EQ(at(after, "ombrix_request_duration_seconds_count{" + other + "}"), "5003");
}

TEST(MetricsLabels, Escaped)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"back\\slash", "back\\\\slash"},
        {"a \"quote\"", "a \\\"quote\\\""},
        {"two\nlines", "two\\nlines"},
        {"tab\tcr\r", "tab\tcr\r"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"latin1 caf\xe9!", "latin1 caf?!"},
        {"\xff\xfe", "??"},
        {"lone \x80 cont", "lone ? cont"},
        {"cut \xe2\x82", "cut ??"},
        {"overlong \xc0\xaf", "overlong ??"},
        {"surrogate \xed\xa0\x80", "surrogate ???"},
        {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF ????"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto &c : cases) {
        std::string got;
        append_label_value(&got, c.in);
        EXPECT_EQ(got, c.out) << c.in;
    }
    /* A sequence cut by the end of the text, however the bytes after it go on. */
    const char euro[] = "a\xe2\x82\xac";
    std::string got;
    append_label_value(&got, std::string_view(euro, 3));
    EXPECT_EQ(got, "a??");
    /* Through the text: the series parses, with its value. */
    endpoint_metrics m(10);
    m.add(req("we\"ird\\host", "GET", "/a\nb\xff", "", 1));
    const auto s = samples(render(m));
    EXPECT_EQ(at(s, R"(ombrix_request_duration_seconds_count{host="we\"ird\\host",method="GET",fingerprint="/a\nb?"})"),
              "1");
}

TEST(MetricsText, ShipFiguresAndNewEndpointsBetweenScrapes)
{
    ship_figures f;
    f.read = 11;
    f.malformed = 12;
    f.spooled = 13;
    f.shipped = 14;
    f.batches = 15;
    f.retried = 16;
    f.dropped_lines = 17;
    f.dropped_batches = 18;
    f.spool_batches = 19;
    f.spool_lines = 20;
    f.spool_bytes = 21;
    f.ring_drops = 22;
    f.lag_s = 23;
    f.started = 1766480000;
    endpoint_metrics m(10);
    metrics_renderer r; /* one renderer, scraped again and again */
    auto scrape = [&]() {
        ombrix_sbuf_t out{};
        r.render(m, f, &out);
        std::string s(out.data != nullptr ? out.data : "", out.len);
        ombrix_sbuf_free(&out);
        return samples(s);
    };
    auto s = scrape();
    const std::map<std::string, std::string> want = {
        {"ombrix_ship_lines_read_total", "11"},
        {"ombrix_ship_lines_malformed_total", "12"},
        {"ombrix_ship_lines_spooled_total", "13"},
        {"ombrix_ship_lines_shipped_total", "14"},
        {"ombrix_ship_batches_shipped_total", "15"},
        {"ombrix_ship_batches_retried_total", "16"},
        {"ombrix_ship_lines_dropped_total", "17"},
        {"ombrix_ship_batches_dropped_total", "18"},
        {"ombrix_ship_spool_batches", "19"},
        {"ombrix_ship_spool_lines", "20"},
        {"ombrix_ship_spool_bytes", "21"},
        {"ombrix_ship_ring_drops_total", "22"},
        {"ombrix_ship_lag_seconds", "23"},
        {"ombrix_ship_start_time_seconds", "1766480000"},
        {"ombrix_ship_endpoints", "0"},
        {"ombrix_ship_endpoints_limit", "10"},
    };
    EXPECT_EQ(s, want) << "nothing but the shipper's figures before any request";

    m.add(req("h", "GET", "/one", "", 1));
    s = scrape();
    EXPECT_EQ(at(s, R"(ombrix_request_duration_seconds_count{host="h",method="GET",fingerprint="/one"})"), "1");
    m.add(req("h", "GET", "/two", "", 1));
    m.add(req("h", "GET", "/one", "", 1));
    m.add(req("h", "PUT", "/three", "", 1));
    s = scrape();
    EXPECT_EQ(at(s, R"(ombrix_request_duration_seconds_count{host="h",method="GET",fingerprint="/one"})"), "2");
    EXPECT_EQ(at(s, R"(ombrix_request_duration_seconds_count{host="h",method="GET",fingerprint="/two"})"), "1");
    EXPECT_EQ(at(s, R"(ombrix_request_duration_seconds_count{host="h",method="PUT",fingerprint="/three"})"), "1");
    EXPECT_EQ(at(s, "ombrix_ship_endpoints"), "3");
    /* 3 endpoints: the buckets and +Inf, sum, count, 6 status classes, 4 counters. */
    EXPECT_EQ(s.size(), want.size() + 3 * (endpoint_metrics::kBounds + 1 + 2 + 6 + 4));
}

TEST(MetricsText, ScrapesWhileLinesAreAddedSeeWholeRequests)
{
    /* A scrape copies under the lock: within a scrape every row is whole
     * (its buckets, status classes and statements agree), however the
     * reading thread goes on meanwhile. */
    endpoint_metrics m(50);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> added{0};
    std::thread reader([&] {
        std::string uri;
        for (uint64_t i = 0; !stop.load(); i++) {
            uri = "/e" + std::to_string(i % 80); /* past the bound too */
            trace_line t = req("h", "GET", uri, "", static_cast<double>(i % 3000), i % 2 ? 200 : 500);
            t.db_count = 2;
            m.add(t);
            added.fetch_add(1, std::memory_order_relaxed);
        }
    });
    metrics_renderer r;
    uint64_t last_total = 0;
    auto scrape = [&]() {
        ombrix_sbuf_t out{};
        r.render(m, {}, &out);
        const auto s = samples(std::string(out.data, out.len));
        ombrix_sbuf_free(&out);
        uint64_t total = 0;
        for (const auto &[series, v] : s) {
            const std::string p = "ombrix_request_duration_seconds_count{";
            if (series.rfind(p, 0) != 0) {
                continue;
            }
            const std::string labels = series.substr(p.size(), series.size() - p.size() - 1);
            const uint64_t n = std::stoull(v);
            total += n;
            EXPECT_EQ(at(s, "ombrix_request_duration_seconds_bucket{" + labels + ",le=\"+Inf\"}"), v);
            EXPECT_EQ(std::stoull(at(s, "ombrix_requests_total{" + labels + ",status=\"2xx\"}"))
                          + std::stoull(at(s, "ombrix_requests_total{" + labels + ",status=\"5xx\"}")),
                      n);
            EXPECT_EQ(at(s, "ombrix_statements_total{" + labels + "}"), std::to_string(2 * n));
        }
        EXPECT_GE(total, last_total) << "counters never go back";
        last_total = total;
    };
    /* 30 scrapes that ran while lines were added: some before the scrape
     * and more after what it saw. */
    int during = 0;
    for (int i = 0; i < 100000 && during < 30; i++) {
        const uint64_t before = added.load();
        scrape();
        during += before > 0 && added.load() > last_total;
    }
    EXPECT_EQ(during, 30);
    stop = true;
    reader.join();
    scrape();
    EXPECT_EQ(last_total, added.load());
}

TEST(MetricsListen, Addresses)
{
    const struct {
        const char *text;
        bool ok, v6;
        const char *host;
        unsigned port;
    } cases[] = {
        {"127.0.0.1:9464", true, false, "127.0.0.1", 9464},
        {"0.0.0.0:0", true, false, "0.0.0.0", 0},
        {"[::1]:9464", true, true, "::1", 9464},
        {"[::]:65535", true, true, "::", 65535},
        {"127.0.0.1:65536", false, false, "", 0},
        {"127.0.0.1:", false, false, "", 0},
        {"127.0.0.1:-1", false, false, "", 0},
        {"127.0.0.1:94x", false, false, "", 0},
        {"127.0.0.1", false, false, "", 0},
        {"localhost:9464", false, false, "", 0},
        {":9464", false, false, "", 0},
        {"::1:9464", false, false, "", 0},
        {"[::1]9464", false, false, "", 0},
        {"[127.0.0.1]:9464", false, false, "", 0},
        {"[::1:9464", false, false, "", 0},
    };
    for (const auto &c : cases) {
        listen_address a;
        std::string err;
        const bool ok = parse_listen(c.text, &a, &err);
        EXPECT_EQ(ok, c.ok) << c.text << ": " << err;
        if (!ok) {
            EXPECT_FALSE(err.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(a.v6, c.v6) << c.text;
        EXPECT_EQ(a.host, c.host) << c.text;
        if (c.v6) {
            const auto *s = reinterpret_cast<const sockaddr_in6 *>(&a.sa);
            EXPECT_EQ(s->sin6_family, AF_INET6);
            EXPECT_EQ(ntohs(s->sin6_port), c.port) << c.text;
            EXPECT_EQ(a.len, sizeof(sockaddr_in6));
        } else {
            const auto *s = reinterpret_cast<const sockaddr_in *>(&a.sa);
            EXPECT_EQ(s->sin_family, AF_INET);
            EXPECT_EQ(ntohs(s->sin_port), c.port) << c.text;
            EXPECT_EQ(a.len, sizeof(sockaddr_in));
        }
    }
}

namespace {

/* histogram_quantile() as Prometheus computes it from cumulative buckets
 * (upper bound, count; the last one +Inf): the bucket that holds rank
 * q * count, and linear interpolation within it from the bound below (0
 * for the first); a rank in +Inf gives the highest finite bound. */
double prometheus_quantile(double q, const std::vector<std::pair<double, double>> &cum)
{
    const double total = cum.back().second;
    const double rank = q * total;
    size_t b = 0;
    while (b + 1 < cum.size() && cum[b].second < rank) {
        b++;
    }
    if (b + 1 == cum.size()) {
        return cum[cum.size() - 2].first;
    }
    double start = 0, count = cum[b].second, r = rank;
    if (b > 0) {
        start = cum[b - 1].first;
        count -= cum[b - 1].second;
        r -= cum[b - 1].second;
    }
    return start + (cum[b].first - start) * (r / count);
}

} // namespace

/* Durations spread over 5 ms to 30 s in ways that favour interpolation
 * (evenly on a log scale) and that defeat it (every value at the bottom or
 * the top of a bucket, the slow page whose p95 was 1.09 s): every
 * percentile Prometheus makes from the scraped buckets is within the
 * stated 28 % of the true one (the value of rank ceil(q * n)). */
TEST(MetricsBuckets, PercentilesFromTheBucketsAreWithinTheStatedErrorFrom5msTo30s)
{
    const double stated = 0.28; /* docs/shipping.md, "Live metrics" */
    EXPECT_LE(endpoint_metrics::kQuantileError, stated);
    std::vector<double> log_even, at_bottom, at_top, slow_page;
    for (int i = 0; i <= 4000; i++) {
        log_even.push_back(5.0 * std::pow(6000.0, i / 4000.0)); /* 5 ms .. 30 s */
    }
    /* The worst cases for interpolation: a few values just above each
     * bound (the bottom of the bucket above it), or on each bound (its
     * top); 5 ms itself too. */
    for (size_t i = 0; i < endpoint_metrics::kBounds; i++) {
        const double ms = static_cast<double>(endpoint_metrics::kBoundUs[i]) / 1000.0;
        for (int k = 0; k < 3; k++) {
            if (ms >= 5 && ms < 30000) {
                at_bottom.push_back(ms + 0.001);
            }
            if (ms >= 5 && ms <= 30000) {
                at_top.push_back(ms);
            }
        }
    }
    at_bottom.push_back(5.0);
    /* Mostly 300 to 1000 ms, a tail to 1.1 s and a few up to 2.4 s. */
    for (int i = 0; i < 1000; i++) {
        slow_page.push_back(i < 900 ? 300 + 0.7 * i : i < 960 ? 1000 + (i - 900) * 1.5 : 1100 + (i - 960) * 32.5);
    }
    const struct {
        const char *what;
        const std::vector<double> &ms;
    } cases[] = {
        {"evenly on a log scale", log_even},
        {"just above the bounds", at_bottom},
        {"on the bounds", at_top},
        {"a slow page", slow_page},
        {"exactly the ends", std::vector<double>{5.0, 5.0, 30000.0, 30000.0}},
    };
    for (const auto &c : cases) {
        endpoint_metrics m(10);
        for (double ms : c.ms) {
            m.add(req("shop.example", "GET", "/shop?id=1", "/shop?id=*", ms));
        }
        /* The buckets as Prometheus reads them: from the text. */
        const auto s = samples(render(m));
        const std::string prefix = "ombrix_request_duration_seconds_bucket{" + kShop + ",le=\"";
        std::vector<std::pair<double, double>> cum;
        for (const auto &[series, v] : s) {
            if (series.rfind(prefix, 0) == 0) {
                const std::string le = series.substr(prefix.size(), series.size() - prefix.size() - 2);
                cum.emplace_back(le == "+Inf" ? INFINITY : std::stod(le), std::stod(v));
            }
        }
        std::sort(cum.begin(), cum.end());
        ASSERT_EQ(cum.size(), endpoint_metrics::kBounds + 1);
        ASSERT_EQ(cum.back().second, static_cast<double>(c.ms.size()));

        std::vector<double> sorted = c.ms;
        std::sort(sorted.begin(), sorted.end());
        double worst = 0, worst_q = 0, worst_true = 0, worst_est = 0;
        for (int per_mille = 1; per_mille <= 999; per_mille++) {
            const double q = per_mille / 1000.0;
            const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size()) - 1e-9));
            const double truth = sorted[std::max<size_t>(rank, 1) - 1] / 1000.0;
            const double est = prometheus_quantile(q, cum);
            const double err = std::fabs(est - truth) / truth;
            if (err > worst) {
                worst = err, worst_q = q, worst_true = truth, worst_est = est;
            }
        }
        EXPECT_LE(worst, stated) << c.what << ": at q=" << worst_q << " Prometheus says " << worst_est
                                 << " s, the true value is " << worst_true << " s";
    }
}
