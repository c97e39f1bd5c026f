/*
 * The report over ClickHouse: the SQL it builds (names validated, values
 * quoted so that no command-line value leaves its literal), the answers
 * it reads (TabSeparated, bucket counts merged into the report's own
 * histogram) and how load() fills the aggregator.
 *
 * The ClickHouseLive tests run the SQL expressions on a real server and
 * compare each with the C++ it stands for, on edge values: they run when
 * OMBRIX_TEST_CLICKHOUSE_URL names one (tests/e2e/report_clickhouse.sh
 * does) and are skipped otherwise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "src/core/shape.h"
#include "tests/report/lines.h"
#include "tools/clickhouse.h"
#include "tools/report/clickhouse_source.h"

namespace {

using namespace ombrix::report;
using namespace ombrix::report::clickhouse;

/* Reads a ClickHouse string literal at s[*at] (its opening quote) back
 * into its value, the way ClickHouse's parser does; *at ends past it. */
bool unquote(const std::string &s, size_t *at, std::string *out)
{
    if (*at >= s.size() || s[*at] != '\'') return false;
    out->clear();
    for (size_t i = *at + 1; i < s.size(); i++) {
        char c = s[i];
        if (c == '\'') {
            *at = i + 1;
            return true;
        }
        if (c == '\\') {
            if (++i == s.size()) return false;
            switch (s[i]) {
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case '0': c = '\0'; break;
            case '\\': c = '\\'; break;
            case '\'': c = '\''; break;
            default: return false;
            }
        }
        out->push_back(c);
    }
    return false;
}

const std::vector<std::string> &nasty_values()
{
    static const std::vector<std::string> v = {
        "",
        "web-1",
        "it's",
        "x' OR '1'='1",
        "'; DROP TABLE ombrix.requests; --",
        "back\\slash",
        "\\'",
        "end\\",
        std::string("nul\0byte", 8),
        "tab\there\nnewline\rreturn",
        "`backquote`",
        "caf\xc3\xa9 \xe2\x82\xac",
        "\x01\x1f\x7f",
    };
    return v;
}

TEST(ClickHouseSql, IdentifiersAreLettersDigitsAndUnderscore)
{
    for (const char *ok : {"ombrix", "requests", "requests_local", "Req2", "2024_rows", "_"}) {
        EXPECT_TRUE(valid_identifier(ok)) << ok;
    }
    for (const char *bad : {"", "a.b", "a b", "a`b", "a;DROP", "req-2", "r\xc3\xa9q", "a'b", "a\\b", "a\nb", "a)"}) {
        EXPECT_FALSE(valid_identifier(bad)) << bad;
    }
    EXPECT_TRUE(valid_identifier(std::string(200, 'a')));
    EXPECT_FALSE(valid_identifier(std::string(201, 'a')));
}

TEST(ClickHouseSql, QuotedValuesReadBackWhole)
{
    for (const std::string &v : nasty_values()) {
        std::string q = quote(v);
        size_t at = 0;
        std::string back;
        ASSERT_TRUE(unquote(q, &at, &back)) << q;
        EXPECT_EQ(back, v);
        EXPECT_EQ(at, q.size()) << "the literal ends where the quoted text ends: " << q;
        EXPECT_EQ(q.find('\0'), std::string::npos);
        EXPECT_EQ(q.find('\n'), std::string::npos);
    }
}

TEST(ClickHouseSql, WhereHoldsEveryFilterAndEachValueInItsLiteral)
{
    source s;
    filter f;
    EXPECT_EQ(where_sql(s, f), "1");
    EXPECT_EQ(range_sql(s, f), "1");

    s.servers = {"web-1", "web'2"};
    f.since = 1766480000;
    f.until = 1766483600;
    f.host = "Shop.Example";
    f.uri_prefix = "/item";
    f.min_level = 2;
    EXPECT_EQ(
        where_sql(s, f),
        "server IN ('web-1', 'web\\'2') AND ts >= toDateTime(1766480000) AND ts < toDateTime(1766483600) AND "
        "(lower(host) = 'shop.example' OR (substring(lower(host), 1, 13) = 'shop.example:' AND "
        "match(substring(host, 14), '^[0-9]+$'))) AND substring(uri, 1, 5) = '/item' AND level IN ('full', 'alert')");
    // With a port, the host is that one only.
    filter fp;
    fp.host = "Shop.Example:8080";
    EXPECT_EQ(where_sql(source{}, fp), "lower(host) = 'shop.example:8080'");
    EXPECT_EQ(range_sql(s, f),
              "server IN ('web-1', 'web\\'2') AND ts >= toDateTime(1766480000) AND ts < toDateTime(1766483600)");

    // Whatever the values, the clause is the expected text with each value
    // in one literal that reads back as the value.
    for (const std::string &v : nasty_values()) {
        source sv;
        sv.servers = {v};
        filter fv;
        fv.uri_prefix = v;
        fv.host = v;
        std::string w = where_sql(sv, fv);
        const std::string open = "server IN (";
        ASSERT_EQ(w.compare(0, open.size(), open), 0) << w;
        size_t at = open.size();
        std::string got;
        ASSERT_TRUE(unquote(w, &at, &got)) << w;
        EXPECT_EQ(got, v);
        std::string mid = host_has_port(v) ? ") AND lower(host) = " : ") AND (lower(host) = ";
        if (v.empty()) {
            // Empty filters are no filters; the server is still a literal.
            EXPECT_EQ(w.substr(at), ")");
            continue;
        }
        ASSERT_EQ(w.compare(at, mid.size(), mid), 0) << w;
        at += mid.size();
        ASSERT_TRUE(unquote(w, &at, &got)) << w;
        std::string lowered = v;
        for (char &c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        EXPECT_EQ(got, lowered);
        if (!host_has_port(v)) {
            std::string any_port = " OR (substring(lower(host), 1, " + std::to_string(v.size() + 1) + ") = ";
            ASSERT_EQ(w.compare(at, any_port.size(), any_port), 0) << w;
            at += any_port.size();
            ASSERT_TRUE(unquote(w, &at, &got)) << w;
            EXPECT_EQ(got, lowered + ":");
            std::string digits = " AND match(substring(host, " + std::to_string(v.size() + 2) + "), '^[0-9]+$')))";
            ASSERT_EQ(w.compare(at, digits.size(), digits), 0) << w;
            at += digits.size();
        }
        std::string uri = " AND substring(uri, 1, " + std::to_string(v.size()) + ") = ";
        ASSERT_EQ(w.compare(at, uri.size(), uri), 0) << w;
        at += uri.size();
        ASSERT_TRUE(unquote(w, &at, &got)) << w;
        EXPECT_EQ(got, v);
        EXPECT_EQ(at, w.size()) << w;
    }
}

TEST(ClickHouseSql, QueriesReadTheNamedTableWithFinal)
{
    source s;
    s.database = "fleet";
    s.table = "requests_all";
    filter f;
    f.host = "a:1";
    for (query_kind k : {query_kind::endpoints, query_kind::durations, query_kind::statements, query_kind::hosts,
                         query_kind::errors, query_kind::components, query_kind::lines, query_kind::hosts_left_out}) {
        std::string q = query_sql(k, s, f);
        EXPECT_NE(q.find(" FROM `fleet`.`requests_all` FINAL"), std::string::npos) << q;
        EXPECT_TRUE(q.ends_with(" FORMAT TabSeparated")) << q;
        // The lines and the hosts left out count only the servers and time
        // range; the rest reads the table in 4 parts, each with every filter.
        bool whole = k == query_kind::lines || k == query_kind::hosts_left_out;
        size_t parts = 0;
        for (size_t at = q.find("lower(host) = 'a:1' AND cityHash64(id) % 4 = "); at != std::string::npos;
             at = q.find("lower(host) = 'a:1' AND cityHash64(id) % 4 = ", at + 1)) {
            parts++;
        }
        EXPECT_EQ(parts, whole ? 0u : 4u) << q;
        if (whole) {
            EXPECT_EQ(q.find("lower(host)"), std::string::npos) << q;
        }
        for (unsigned i = 0; !whole && i < 4; i++) {
            EXPECT_NE(q.find("cityHash64(id) % 4 = " + std::to_string(i)), std::string::npos) << q;
        }
    }
    EXPECT_NE(query_sql(query_kind::statements, s, f).find(") ARRAY JOIN queries GROUP BY"), std::string::npos);
}

TEST(ClickHouseOptions, ServersNamesAndCredentials)
{
    /* 1 read, -1 refused (with the message in *said), 0 not an option of these. */
    auto take = [](std::vector<const char *> args, source *s, std::string *said = nullptr) {
        args.insert(args.begin(), "ombrix-report");
        std::vector<ombrix::cli::option> table;
        add_options(table, *s);
        const ombrix::cli::parsed p =
            ombrix::cli::parse(static_cast<int>(args.size()), const_cast<char *const *>(args.data()), table);
        if (said != nullptr) *said = p.error;
        if (p.state != ombrix::cli::parsed::refused) return 1;
        return p.error.starts_with("unknown option") ? 0 : -1;
    };
    source s;
    ASSERT_EQ(take({"--clickhouse", "http://ch:8123/", "--server", "web-1,web'2", "--server=web-3", "--database",
                    "fleet", "--table", "req"},
                   &s),
              1);
    EXPECT_EQ(s.url, "http://ch:8123/");
    EXPECT_EQ(s.servers, (std::vector<std::string>{"web-1", "web'2", "web-3"}));
    EXPECT_EQ(s.database, "fleet");
    EXPECT_EQ(s.table, "req");

    source t;
    std::string said;
    EXPECT_EQ(take({"--server", "a,,b"}, &t, &said), -1);
    EXPECT_EQ(said, "--server: 'a,,b' has an empty name");
    EXPECT_EQ(take({"--server", ""}, &t), -1);
    EXPECT_EQ(take({"--server"}, &t), -1);
    EXPECT_EQ(take({"--json"}, &t), 0);
    // The password is refused in both forms, and before it could be read.
    for (const char *form : {"--password", "--password=secret"}) {
        EXPECT_EQ(take({form, "secret"}, &t, &said), -1) << form;
        EXPECT_NE(said.find("no password on the command line"), std::string::npos) << said;
    }

    std::string err, warning;
    for (auto [db, table] : {std::pair{"x;DROP", "requests"}, std::pair{"ombrix", "r`q"}, std::pair{"", "r"}}) {
        source bad;
        bad.url = "http://ch:8123/";
        bad.database = db;
        bad.table = table;
        EXPECT_FALSE(finish_options(bad, &err, &warning)) << db << "." << table;
    }
    source cred;
    cred.url = "http://user:pw@ch:8123/";
    EXPECT_FALSE(finish_options(cred, &err, &warning));
    EXPECT_NE(err.find("no credentials"), std::string::npos);

    setenv("OMBRIX_CLICKHOUSE_USER", "reader", 1);
    setenv("OMBRIX_CLICKHOUSE_PASSWORD", "from-env", 1);
    source env;
    env.url = "http://ch:8123/";
    ASSERT_TRUE(finish_options(env, &err, &warning)) << err;
    EXPECT_EQ(env.user, "reader");
    EXPECT_EQ(env.password, "from-env");
    source given;
    given.url = "http://ch:8123/";
    given.user = "other";
    char path[] = "/tmp/ombrix-ch-pw-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "from-file\nsecond line\n", 22), 22);
    close(fd);
    given.password_file = path;
    ASSERT_TRUE(finish_options(given, &err, &warning)) << err;
    EXPECT_EQ(given.user, "other");
    EXPECT_EQ(given.password, "from-file");
    unlink(path);
    source missing;
    missing.url = "http://ch:8123/";
    missing.password_file = path;
    EXPECT_FALSE(finish_options(missing, &err, &warning));
    unsetenv("OMBRIX_CLICKHOUSE_USER");
    unsetenv("OMBRIX_CLICKHOUSE_PASSWORD");
}

TEST(ClickHouseAnswers, TabSeparatedFieldsAreUnescaped)
{
    std::vector<std::string> f;
    ASSERT_TRUE(split_tsv("a\t\tb\\tc\\nd\\\\e\\'f\\0g\\r\\b\\f", f));
    EXPECT_EQ(f, (std::vector<std::string>{"a", "", std::string("b\tc\nd\\e'f\0g\r\b\f", 14)}));
    ASSERT_TRUE(split_tsv("", f));
    EXPECT_EQ(f, (std::vector<std::string>{""}));
    ASSERT_TRUE(split_tsv("x\t", f));
    EXPECT_EQ(f, (std::vector<std::string>{"x", ""}));
    EXPECT_FALSE(split_tsv("broken\\", f));
    EXPECT_FALSE(split_tsv("unknown\\q", f));
}

/* Values grouped by bucket (as ClickHouse answers: count, min, max) give
 * the histogram the values give one by one: same buckets, bounds and so
 * the same percentiles. */
TEST(ClickHouseAnswers, BucketCountsMergeIntoTheSameHistogram)
{
    std::mt19937_64 rng(7);
    std::vector<std::vector<uint64_t>> sets = {
        {0},
        {0, 0, 1, 63, 64, 65, 127, 128, 129},
        {30000000, 30000001, 29999999, 45000000, 3600000000ull, 86400000123ull},
        {UINT64_MAX, UINT64_MAX - 1, 1ull << 63},
    };
    std::vector<uint64_t> spread;
    for (int i = 0; i < 5000; i++) {
        // log-uniform from 1 us to about 100 s
        spread.push_back(static_cast<uint64_t>(std::exp(std::uniform_real_distribution<double>(0, 18.4)(rng))));
    }
    sets.push_back(spread);
    for (const auto &values : sets) {
        histogram direct;
        struct group {
            uint64_t n = 0, min = UINT64_MAX, max = 0;
        };
        std::map<unsigned, group> by_bucket;
        for (uint64_t v : values) {
            direct.add(v);
            group &g = by_bucket[histogram::bucket_of(v)];
            g.n++;
            g.min = std::min(g.min, v);
            g.max = std::max(g.max, v);
        }
        histogram merged;
        for (const auto &[b, g] : by_bucket) {
            ASSERT_TRUE(add_bucket(merged, g.n, g.min, g.max));
        }
        EXPECT_EQ(merged.buckets(), direct.buckets());
        EXPECT_EQ(merged.count(), direct.count());
        EXPECT_EQ(merged.min(), direct.min());
        EXPECT_EQ(merged.max(), direct.max());
        for (double p : {1.0, 50.0, 90.0, 95.0, 99.0, 99.9, 100.0}) {
            EXPECT_EQ(merged.percentile(p), direct.percentile(p)) << p;
        }
    }
    histogram h;
    EXPECT_FALSE(add_bucket(h, 0, 5, 5));
    EXPECT_FALSE(add_bucket(h, 2, 9, 8));
    EXPECT_FALSE(add_bucket(h, 2, 63, 64)); // two buckets
    EXPECT_FALSE(add_bucket(h, 1, 64, 65)); // one value, two bounds
    EXPECT_EQ(h.count(), 0u);
}

/* Answers given row by row, by the kind of query. */
class scripted : public runner {
  public:
    std::map<query_kind, std::vector<std::string>> rows;
    source s;
    filter f;
    bool run(const std::string &sql, const row_fn &row, std::string *err) override
    {
        for (auto &[k, lines] : rows) {
            if (sql != query_sql(k, s, f)) continue;
            std::vector<std::string> fields;
            for (const std::string &l : lines) {
                if (!split_tsv(l, fields)) {
                    *err = "test row is not TabSeparated: " + l;
                    return false;
                }
                if (!row(fields, err)) return false;
            }
            return true;
        }
        return true; // a part with no rows
    }
};

TEST(ClickHouseLoad, GroupsFillTheAggregator)
{
    scripted r;
    r.rows[query_kind::endpoints] = {
        // host method path n total cpu peak 5xx n1 stmts sql http file redis first last profiled
        "shop.example\tGET\t/item?id=*\t3\t30000\t6000\t4.5\t1\t1\t9\t3000\t1500\t0\t0\t1766480000\t1766480009\t1",
        "shop.example\tPOST\t/cart\t1\t2000000\t1000\t12.25\t0\t0\t0\t0\t0\t0\t0\t1766479990\t1766479990\t0",
    };
    r.rows[query_kind::durations] = {
        "shop.example\tGET\t/item?id=*\t" + std::to_string(histogram::bucket_of(9000)) + "\t2\t9000\t9050",
        "shop.example\tGET\t/item?id=*\t" + std::to_string(histogram::bucket_of(11900)) + "\t1\t11900\t11900",
        "shop.example\tPOST\t/cart\t" + std::to_string(histogram::bucket_of(2000000)) + "\t1\t2000000\t2000000",
        // stored after the endpoints were read: left out
        "late.example\tGET\t/\t" + std::to_string(histogram::bucket_of(5)) + "\t1\t5\t5",
    };
    auto bucket = [](uint64_t us) { return std::to_string(histogram::bucket_of(us)); };
    r.rows[query_kind::statements] = {
        // sql host method path bucket n sum min max first_ts
        "SELECT * FROM t0 WHERE id = 0\tshop.example\tGET\t/item?id=*\t" + bucket(1000)
            + "\t2\t2000\t1000\t1000\t1766480005",
        // same shape, earlier: its text is shown
        "SELECT * FROM t WHERE id = 0\tshop.example\tPOST\t/cart\t" + bucket(40) + "\t1\t40\t40\t40\t1766480001",
        "SELECT * FROM t WHERE id = 0\tlate.example\tGET\t/\t" + bucket(40) + "\t1\t40\t40\t40\t1766480001",
    };
    r.rows[query_kind::hosts] = {
        "http://API.example:80\t" + bucket(500) + "\t2\t1\t1000\t500\t500",
        "http://api.example\t" + bucket(70000) + "\t1\t0\t70000\t70000\t70000",
    };
    r.rows[query_kind::errors] = {
        "E_WARNING\tUndefined \"x\"\\ttab\tshop.example\tGET\t/item?id=*\t2",
        "E_WARNING\tUndefined \"x\"\\ttab\tshop.example\tPOST\t/cart\t2",
    };
    r.rows[query_kind::components] = {
        "plugins/shop\tshop.example\tGET\t/item?id=*\t1\t40\t5000000\t2000000",
    };
    r.rows[query_kind::lines] = {"7"};

    aggregator agg;
    std::string err;
    ASSERT_TRUE(load(agg, r.s, r.f, r, &err)) << err;
    EXPECT_EQ(agg.requests(), 4u);
    EXPECT_EQ(agg.profiled(), 1u);
    EXPECT_DOUBLE_EQ(agg.total_ms(), 2030.0);
    EXPECT_EQ(agg.first_ts(), 1766479990u);
    EXPECT_EQ(agg.last_ts(), 1766480009u);
    EXPECT_EQ(agg.all_durations().count(), 4u);
    EXPECT_EQ(agg.all_durations().max(), 2000000u);
    EXPECT_EQ(agg.counts().lines, 7u);
    EXPECT_EQ(agg.counts().filtered, 3u);

    ASSERT_EQ(agg.endpoints().size(), 2u);
    const endpoint_stats &item = agg.endpoints()[0];
    EXPECT_EQ(item.path, "/item?id=*");
    EXPECT_EQ(item.requests, 3u);
    EXPECT_DOUBLE_EQ(item.total_ms, 30.0);
    EXPECT_DOUBLE_EQ(item.cpu_ms, 6.0);
    EXPECT_DOUBLE_EQ(item.peak_mb, 4.5);
    EXPECT_DOUBLE_EQ(item.sql_ms, 3.0);
    EXPECT_DOUBLE_EQ(item.http_ms, 1.5);
    EXPECT_EQ(item.statements, 9u);
    EXPECT_EQ(item.durations.count(), 3u);
    EXPECT_EQ(item.durations.min(), 9000u);
    EXPECT_EQ(item.durations.max(), 11900u);
    histogram want;
    for (uint64_t us : {9000, 9050, 11900}) want.add(us);
    EXPECT_EQ(item.durations.buckets(), want.buckets());
    EXPECT_EQ(item.durations.percentile(50), want.percentile(50));

    ASSERT_EQ(agg.shapes().size(), 1u);
    const shape_stats &sh = agg.shapes().begin()->second;
    EXPECT_EQ(sh.shown, "SELECT * FROM t WHERE id = ?");
    EXPECT_EQ(sh.count, 4u);
    EXPECT_EQ(sh.total_us, 2080u);
    EXPECT_EQ(sh.by_endpoint.size(), 2u) << "the late endpoint is in the counts, not among the endpoints";

    ASSERT_EQ(agg.hosts().size(), 1u);
    const host_stats &h = agg.hosts().begin()->second;
    EXPECT_EQ(h.host, "api.example");
    EXPECT_EQ(h.count, 3u);
    EXPECT_EQ(h.failed, 1u);
    EXPECT_DOUBLE_EQ(h.total_ms, 71.0);
    EXPECT_EQ(h.durations.percentile(100), 70000u);

    ASSERT_EQ(agg.errors().size(), 1u);
    const error_stats &er = agg.errors().begin()->second;
    EXPECT_EQ(er.msg, "Undefined \"x\"\ttab");
    EXPECT_EQ(er.count, 4u);
    ASSERT_EQ(agg.components().size(), 1u);
    EXPECT_EQ(agg.components().begin()->second.incl_ns, 5000000u);

    // Equal counts on two endpoints: listed by label.
    report rep = build_report(agg, sort_key::total, 0);
    ASSERT_EQ(rep.errors.size(), 1u);
    ASSERT_EQ(rep.errors[0].where.size(), 2u);
    EXPECT_EQ(rep.errors[0].where[0]->path, "/cart");
    EXPECT_EQ(rep.shapes[0].example->path, "/item?id=*");
}

TEST(ClickHouseLoad, FiltersThatLeaveNothingAskWhichHostsThereAre)
{
    scripted r;
    r.f.host = "shop.test";
    r.rows[query_kind::lines] = {"7"};
    r.rows[query_kind::hosts_left_out] = {"shop.example:8080\t5", "blog.example\t2"};
    {
        aggregator agg(r.f);
        std::string err;
        ASSERT_TRUE(load(agg, r.s, r.f, r, &err)) << err;
        EXPECT_EQ(agg.requests(), 0u);
        EXPECT_EQ(agg.counts().filtered, 7u);
        using hosts = std::vector<std::pair<std::string, uint64_t>>;
        EXPECT_EQ(agg.filtered_hosts(kShownHosts), (hosts{{"shop.example:8080", 5}, {"blog.example", 2}}));
    }
    // Requests left: the hosts are not asked for.
    r.rows[query_kind::endpoints] = {
        "shop.test\tGET\t/\t1\t1000\t0\t1\t0\t0\t0\t0\t0\t0\t0\t1766480000\t1766480000\t0"};
    aggregator agg(r.f);
    std::string err;
    ASSERT_TRUE(load(agg, r.s, r.f, r, &err)) << err;
    EXPECT_EQ(agg.requests(), 1u);
    EXPECT_TRUE(agg.filtered_hosts(kShownHosts).empty());
    // A broken answer is an error like any other.
    r.rows.erase(query_kind::endpoints);
    r.rows[query_kind::hosts_left_out] = {"shop.example\tmany"};
    aggregator bad(r.f);
    EXPECT_FALSE(load(bad, r.s, r.f, r, &err));
    EXPECT_NE(err.find("hosts"), std::string::npos) << err;
}

TEST(ClickHouseLoad, KeysBeyondTheTableGoToItsOtherRow)
{
    scripted r;
    r.rows[query_kind::endpoints] = {
        "a\tGET\t/1\t5\t5000\t0\t1\t0\t0\t0\t0\t0\t0\t0\t100\t100\t0",
        "a\tGET\t/2\t2\t2000\t0\t1\t0\t0\t0\t0\t0\t0\t0\t100\t100\t0",
        "a\tGET\t/3\t1\t1000\t0\t1\t0\t0\t0\t0\t0\t0\t0\t100\t100\t0",
    };
    r.rows[query_kind::durations] = {
        "a\tGET\t/3\t" + std::to_string(histogram::bucket_of(1000)) + "\t1\t1000\t1000",
    };
    aggregator agg(filter{}, 2);
    std::string err;
    ASSERT_TRUE(load(agg, r.s, r.f, r, &err)) << err;
    ASSERT_EQ(agg.endpoints().size(), 2u);
    EXPECT_EQ(agg.endpoints()[0].path, "/1");
    ASSERT_NE(agg.other_endpoint(), nullptr);
    EXPECT_EQ(agg.other_endpoint()->requests, 1u);
    EXPECT_EQ(agg.other_endpoint()->durations.count(), 1u);
}

TEST(ClickHouseLoad, AnUnexpectedAnswerIsAnError)
{
    const std::pair<query_kind, std::string> cases[] = {
        {query_kind::endpoints, "too\tfew\tfields"},
        {query_kind::endpoints, "a\tGET\t/\tmany\t1\t0\t1\t0\t0\t0\t0\t0\t0\t0\t1\t1\t0"},
        {query_kind::endpoints, "Code: 241, e.displayText() = DB::Exception: Memory limit exceeded"},
        // a bucket the C++ would not have made of its values
        {query_kind::durations, "a\tGET\t/\t3\t1\t64\t64"},
        {query_kind::lines, "-1"},
    };
    for (const auto &[k, line] : cases) {
        scripted r;
        r.rows[query_kind::endpoints] = {"a\tGET\t/\t1\t1000\t0\t1\t0\t0\t0\t0\t0\t0\t0\t1\t1\t0"};
        r.rows[k].push_back(line);
        aggregator agg;
        std::string err;
        EXPECT_FALSE(load(agg, r.s, r.f, r, &err)) << line;
        EXPECT_NE(err.find("unexpected answer from ClickHouse"), std::string::npos) << err;
    }
}

/* ClickHouse adds up in an order of its own, and knows nothing of the
 * order of the lines: the report of a set of lines must not depend on it
 * either (sums in whole microseconds, ties by label). */
TEST(ReportOrder, TheSameLinesInAnyOrderGiveTheSameReport)
{
    std::mt19937_64 rng(5);
    std::vector<std::string> lines;
    const char *paths[] = {"/a", "/b/1", "/b/2", "/c", "/d"};
    for (int i = 0; i < 400; i++) {
        report_test::line_spec s;
        s.ts = 1766480000 + static_cast<unsigned long>(rng() % 50);
        s.uri = paths[rng() % 5];
        s.ms = static_cast<double>(rng() % 100000) / 1000.0;
        s.cpu_user = static_cast<double>(rng() % 3000) / 1000.0;
        s.db_count = 2;
        s.db_ms = static_cast<double>(rng() % 2000) / 1000.0;
        s.queries = {
            {"SELECT * FROM t WHERE id = " + std::to_string(rng() % 9), static_cast<double>(rng() % 999) / 1000.0},
            {"SELECT 1", 0.001 * static_cast<double>(1 + rng() % 3)}};
        s.http_count = 1;
        s.http_ms = static_cast<double>(rng() % 5000) / 1000.0;
        s.http_calls = {{"https://api.example/x", s.http_ms, 200}};
        // One error on every endpoint once: all ties.
        if (i < 5) {
            s.uri = paths[i];
            s.errors = {{"E_WARNING", "the same everywhere"}};
        }
        lines.push_back(report_test::line(s));
    }
    auto report_of = [](const std::vector<std::string> &ls) {
        aggregator agg;
        for (const std::string &l : ls) {
            std::string padded = l + std::string(line_parser::padding, '\0');
            agg.feed(padded.data(), l.size(), padded.size());
        }
        report r = build_report(agg, sort_key::mean, 0);
        return render_json(r) + render_text(r, text_style{});
    };
    const std::string want = report_of(lines);
    ASSERT_NE(want.find("the same everywhere"), std::string::npos);
    for (int round = 0; round < 5; round++) {
        std::shuffle(lines.begin(), lines.end(), rng);
        EXPECT_EQ(report_of(lines), want) << "round " << round;
    }
}

/* ---- on a real server -------------------------------------------------- */

class ClickHouseLive : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *url = std::getenv("OMBRIX_TEST_CLICKHOUSE_URL");
        if (url == nullptr || *url == '\0') {
            GTEST_SKIP() << "OMBRIX_TEST_CLICKHOUSE_URL not set (tests/e2e/report_clickhouse.sh sets it)";
        }
        std::string err;
        ASSERT_TRUE(http_.init(url, "", "", 60, {}, &err)) << err;
    }

    /* The rows of a query, each split into its fields. */
    std::vector<std::vector<std::string>> select(const std::string &sql)
    {
        std::string answer, err;
        long status = http_.post(
            "", sql.data(), sql.size(),
            [](void *ctx, const char *p, size_t n) {
                static_cast<std::string *>(ctx)->append(p, n);
                return true;
            },
            &answer, &err);
        EXPECT_EQ(status, 200) << err << "\n" << sql;
        std::vector<std::vector<std::string>> rows;
        size_t at = 0;
        while (at < answer.size()) {
            size_t end = answer.find('\n', at);
            std::vector<std::string> f;
            EXPECT_TRUE(split_tsv(std::string_view(answer).substr(at, end - at), f));
            rows.push_back(f);
            at = end == std::string::npos ? answer.size() : end + 1;
        }
        return rows;
    }

    /* `expr` over each of the given literals (ClickHouse expressions), in
     * order, the literal p_arr[i] named by `columns` ("p_arr[i] AS x"). */
    std::vector<std::string> over(const std::string &expr, const std::string &name,
                                  const std::vector<std::string> &lits)
    {
        return over_columns(expr, "p_arr[i] AS " + name, lits);
    }
    std::vector<std::string> over_columns(const std::string &expr, const std::string &columns,
                                          const std::vector<std::string> &lits)
    {
        std::string arr = "[";
        for (size_t i = 0; i < lits.size(); i++) arr += (i ? ", " : "") + lits[i];
        arr += "]";
        auto rows = select("SELECT i, " + expr + " FROM (SELECT i, " + columns + " FROM (SELECT " + arr
                           + " AS p_arr, arrayJoin(arrayEnumerate(p_arr)) AS i)) ORDER BY i FORMAT TabSeparated");
        std::vector<std::string> out;
        for (auto &r : rows) out.push_back(r.size() == 2 ? r[1] : "?");
        EXPECT_EQ(out.size(), lits.size());
        return out;
    }

    ombrix::clickhouse::client http_;
};

std::string float_literal(double v)
{
    unsigned char b[8];
    std::memcpy(b, &v, 8);
    char hex[17];
    for (int i = 0; i < 8; i++) std::snprintf(hex + 2 * i, 3, "%02X", b[i]);
    return "reinterpretAsFloat64(unhex('" + std::string(hex) + "'))";
}

TEST_F(ClickHouseLive, QuotedValuesComeBackAsThemselves)
{
    std::vector<std::string> lits;
    for (const std::string &v : nasty_values()) lits.push_back(quote(v));
    std::vector<std::string> got = over("s", "s", lits);
    for (size_t i = 0; i < got.size() && i < nasty_values().size(); i++) {
        EXPECT_EQ(got[i], nasty_values()[i]);
    }
}

TEST_F(ClickHouseLive, MicrosecondsAsTheReportRoundsThem)
{
    std::vector<double> ms = {0,
                              0.0004,
                              0.0005,
                              0.00049999999999999999,
                              0.0005000000000000001,
                              0.001,
                              0.0015,
                              0.0025,
                              0.063,
                              0.0635,
                              0.064,
                              0.127,
                              0.128,
                              1.0005,
                              2.5,
                              12.3455,
                              999.9995,
                              29999.9995,
                              30000.001,
                              45000.5,
                              3600000.0,
                              86400000.123,
                              1e12,
                              4.5e15,
                              1.8e16,
                              9.2e15,
                              1e-300};
    std::mt19937_64 rng(11);
    for (int i = 0; i < 300; i++) {
        // three decimals, as the lines have them, and arbitrary doubles
        ms.push_back(static_cast<double>(rng() % 100000000) / 1000.0);
        ms.push_back(std::uniform_real_distribution<double>(0, 100000)(rng));
    }
    std::vector<std::string> lits;
    for (double v : ms) lits.push_back(float_literal(v));
    std::vector<std::string> got = over(us_sql("x"), "x", lits);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i], std::to_string(to_us(ms[i]))) << "ms " << std::to_string(ms[i]) << " (" << lits[i] << ")";
    }
}

TEST_F(ClickHouseLive, BucketsAsTheHistogramMakesThem)
{
    std::vector<uint64_t> us;
    for (uint64_t v = 0; v < 300; v++) us.push_back(v);
    for (unsigned e = 6; e < 64; e++) {
        uint64_t p = 1ull << e;
        for (uint64_t v : {p - 1, p, p + 1, p + (p >> 6) - 1, p + (p >> 6), p | (p - 1)}) us.push_back(v);
    }
    std::mt19937_64 rng(3);
    for (int i = 0; i < 300; i++) us.push_back(rng() >> (rng() % 64));
    us.push_back(UINT64_MAX);
    std::vector<std::string> lits;
    for (uint64_t v : us) lits.push_back("toUInt64('" + std::to_string(v) + "')");
    std::vector<std::string> got = over(bucket_sql("u"), "u", lits);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i], std::to_string(histogram::bucket_of(us[i]))) << us[i];
    }
}

TEST_F(ClickHouseLive, PathsFoldedAsTheReportFoldsThem)
{
    // uri, uri_fp
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", ""},
        {"", ""},
        {"/product/12/reviews", ""},
        {"/product/12?x=1", "/product/12?x=*"},
        {"/a//b/", ""},
        {"/u/550e8400-e29b-41d4-a716-446655440000/x", ""},
        {"/u/550e8400-e29b-41d4-a716-44665544000", ""},
        {"/h/0123456789abcdef", ""},
        {"/h/0123456789abcde", ""},
        {"/h/0123456789ABCDEFG", ""},
        {"/12/34/", ""},
        {"/x?y=/12/", ""},
        {"?q=1", ""},
        {"/caf\xc3\xa9/1", ""},
        {"/a/12a", ""},
        {"/a/-1", ""},
        {"/img/1.png", ""},
        {"/p/{id}", ""},
        {"/ignored/1", "/fp/2?a=*"},
        {"/x/1?", ""},
        {"//", ""},
    };
    std::vector<std::string> lits;
    for (const auto &[uri, fp] : cases) lits.push_back("(" + quote(uri) + ", " + quote(fp) + ")");
    std::vector<std::string> got =
        over_columns(path_sql(), "tupleElement(p_arr[i], 1) AS uri, tupleElement(p_arr[i], 2) AS uri_fp", lits);
    for (size_t i = 0; i < got.size(); i++) {
        std::string want;
        append_folded_path(want, !cases[i].second.empty() ? cases[i].second : cases[i].first);
        EXPECT_EQ(got[i], want) << cases[i].first;
    }
}

TEST_F(ClickHouseLive, UrlKeysGiveTheSameHost)
{
    const std::vector<std::string> urls = {
        "http://api.example/v1/x",
        "http://API.Example:80/v1",
        "https://api.example:443?x",
        "https://api.example:8443/",
        "HTTP://A.example:80#f",
        "Http://a.example:80/",
        "http://user:pw@api.example/x",
        "http://[::1]:80/x",
        "http://[::1]/",
        "https://:443/",
        "ftp://files.example:21/x",
        "no-scheme/path",
        "://odd",
        "http://",
        "http://a.example?q=http://b.example/",
        "redis://cache:6379",
        "a/b://c.example/d",
    };
    std::vector<std::string> lits;
    for (const std::string &u : urls) lits.push_back(quote(u));
    std::vector<std::string> got = over(url_key_sql("u"), "u", lits);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(url_host(got[i]), url_host(urls[i])) << urls[i] << " -> " << got[i];
    }
}

TEST_F(ClickHouseLive, HostFilterMatchesAsTheReport)
{
    const std::vector<std::string> lines = {"shop.test",
                                            "SHOP.test",
                                            "shop.test:8080",
                                            "Shop.Test:443",
                                            "shop.test:",
                                            "shop.test:80x",
                                            "shop.testing",
                                            "shop.test.example:80",
                                            "xshop.test",
                                            "[::1]",
                                            "[::1]:8080",
                                            "shop.test:8080:1",
                                            ""};
    std::vector<std::string> lits;
    for (const std::string &l : lines) lits.push_back(quote(l));
    for (const char *wanted : {"shop.test", "Shop.Test:8080", "shop.test:", "[::1]", "[::1]:8080", "::1"}) {
        filter f;
        f.host = wanted;
        std::vector<std::string> got = over("toUInt8(" + where_sql(source{}, f) + ")", "host", lits);
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i], host_matches(lines[i], wanted) ? "1" : "0")
                << "host '" << lines[i] << "', --host " << wanted;
        }
    }
}

TEST_F(ClickHouseLive, ShortenedStatementsKeepTheirShape)
{
    const std::vector<std::string> sqls = {
        "SELECT * FROM posts WHERE id = 42",
        "SELECT * FROM t1 WHERE a = 'x' AND b = 'it''s' AND c = 12.5",
        "SELECT '12' || 'a3b', 7",
        "INSERT INTO log VALUES ('unterminated 12",
        "SELECT 1'x'2",
        "UPDATE x SET y = '' WHERE z IN (1, 2, 3)",
        std::string("SELECT 1\0 AND '2'", 17),
        std::string("SELECT '1\0 2' FROM t", 20),
        "SELECT \"quoted 12\" FROM `t2`",
        "select caf\xc3\xa9, '\xe2\x82\xac 5' from x9",
        "",
        "'",
        "12345",
    };
    std::vector<std::string> lits;
    for (const std::string &s : sqls) lits.push_back(quote(s));
    std::vector<std::string> got = over(sql_key_sql("q"), "q", lits);
    auto shape = [](const std::string &sql) {
        std::string key(sql.size() + 1, '\0'), shown(sql.size() * 3 + 1, '\0');
        size_t kl = 0, sl = 0;
        ombrix_sql_shape_text(sql.data(), sql.size(), key.data(), key.size(), &kl, shown.data(), shown.size(), &sl);
        key.resize(std::min(kl, sql.size()));
        shown.resize(std::min(sl, shown.size() - 1));
        return std::pair{key, shown};
    };
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(shape(got[i]), shape(sqls[i])) << sqls[i] << " -> " << got[i];
        EXPECT_LE(got[i].size(), sqls[i].size());
    }
}

} // namespace
