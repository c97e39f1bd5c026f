/* Trace line -> ClickHouse row, and the table's columns. */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tools/ship/ship.h"

using namespace ombrix::ship;
using ombrix::report::parse_result;

namespace {

/* Every member the trace writer makes, as it makes them. */
const char kFull[] =
    R"({"ts":1766480000,"uid":33,"pid":3001,"rid":42,"id":"om-bb9-1-42",)"
    R"("trace_id":"0af7651916cd43dd8448eb211c80319c","span_id":"b7ad6b7169203331",)"
    R"("parent_span_id":"00f067aa0ba902b7","trace_flags":1,"host":"shop.example","method":"GET",)"
    R"("uri":"/shop?id=7","uri_fp":"/shop?id=*","status":200,"duration_ms":1200.000,"cpu_user_ms":900.000,)"
    R"("cpu_sys_ms":12.346,"memory_peak_mb":3.00,"wp":1,"app":"wordpress","profiled":1,"docroot":"/var/www/shop",)"
    R"("n1":1,"level":"full","php_ver":"8.2.29","marks":[{"n":"boot","t":0.001},{"n":"db \"x\"","t":2.500}],)"
    R"("errors":[{"type":"E_WARNING","msg":"Undefined \u0001 \\ here","t":0.003,"file":"/srv/a \"b\".php",)"
    R"("line":12}],"db_count":3,"db_ms":80.000,)"
    R"("queries":[{"sql":"SELECT 1","ms":80.000,"t":5.000,"rows":2,"src":1,"bt":[{"f":"src/Repo.php","l":10},)"
    R"({"f":"index.php","l":3}]},{"sql":"SELECT 2","ms":0.500,"t":6.000,"src":0}],"http_count":1,"http_ms":30.000,)"
    R"("http_calls":[{"url":"https://api.example/x","ms":30.000,"status":502,"t":9.000}],"file_count":4,)"
    R"("file_ms":0.001,"redis_count":2,"redis_ms":0.002,"components":[{"name":"plugins/woo","ms":600.000,)"
    R"("incl_ns":600000000,"self_ns":100000000,"calls":12,"pct":50.0}],"prof_overflow":1})";

const char kFullRow[] =
    R"({"server":"web-1","ts":1766480000,"id":"om-bb9-1-42","trace_id":"0af7651916cd43dd8448eb211c80319c",)"
    R"("span_id":"b7ad6b7169203331","parent_span_id":"00f067aa0ba902b7","trace_flags":1,)"
    R"("uid":33,"pid":3001,"rid":42,"host":"shop.example",)"
    R"("method":"GET","uri":"/shop?id=7","uri_fp":"/shop?id=*","status":200,"duration_ms":1200.000,)"
    R"("cpu_user_ms":900.000,"cpu_sys_ms":12.346,"memory_peak_mb":3.00,"wp":1,"app":"wordpress","profiled":1,)"
    R"("docroot":"/var/www/shop","n1":1,"level":"full","php_ver":"8.2.29","db_count":3,"db_ms":80.000,)"
    R"("http_count":1,"http_ms":30.000,"file_count":4,"file_ms":0.001,"redis_count":2,"redis_ms":0.002,)"
    R"("prof_overflow":1,"marks.n":["boot","db \"x\""],"marks.t":[0.001,2.500],"errors.type":["E_WARNING"],)"
    R"("errors.msg":["Undefined \u0001 \\ here"],"errors.t":[0.003],"errors.file":["/srv/a \"b\".php"],)"
    R"("errors.line":[12],"queries.sql":["SELECT 1","SELECT 2"],)"
    R"("queries.ms":[80.000,0.500],"queries.t":[5.000,6.000],"queries.rows":[2,0],"queries.src":[1,0],)"
    R"("queries.bt":["src/Repo.php:10\nindex.php:3",""],"http_calls.url":["https://api.example/x"],)"
    R"("http_calls.ms":[30.000],"http_calls.status":[502],"http_calls.t":[9.000],"http_calls.bt":[""],)"
    R"("components.name":["plugins/woo"],"components.ms":[600.000],"components.incl_ns":[600000000],)"
    R"("components.self_ns":[100000000],"components.calls":[12],"components.pct":[50.0]})"
    "\n";

/* The fewest members a line has. */
const char kSmall[] =
    R"({"ts":1766480001,"uid":0,"pid":7,"rid":1,"id":"om-7-0-1","host":"-","method":"-","uri":"-","status":0,)"
    R"("duration_ms":0.250,"cpu_user_ms":0.000,"cpu_sys_ms":0.000,"memory_peak_mb":0.38,"wp":0,"app":"",)"
    R"("profiled":0,"level":"summary","php_ver":"8.4.1"})";

std::string row_of(row_writer &w, const std::string &line, parse_result *r = nullptr)
{
    ombrix_sbuf_t out{};
    parse_result got = w.add_copy(line.data(), line.size(), &out);
    if (r != nullptr) {
        *r = got;
    }
    std::string s(out.data != nullptr ? out.data : "", out.len);
    ombrix_sbuf_free(&out);
    return s;
}

} // namespace

TEST(ShipRow, EveryMemberOfAFullLineIsAColumnNestedListsColumnWise)
{
    row_writer w("web-1");
    EXPECT_EQ(row_of(w, kFull), kFullRow);
}

TEST(ShipRow, TheFewestMembersGiveEveryPlainColumnAndNoNested)
{
    row_writer w("db\"host");
    const std::string row = row_of(w, kSmall);
    EXPECT_EQ(row,
              R"({"server":"db\"host","ts":1766480001,"id":"om-7-0-1","trace_id":"","span_id":"","parent_span_id":"",)"
              R"("trace_flags":0,"uid":0,"pid":7,"rid":1,"host":"-",)"
              R"("method":"-","uri":"-","uri_fp":"","status":0,"duration_ms":0.250,"cpu_user_ms":0.000,)"
              R"("cpu_sys_ms":0.000,"memory_peak_mb":0.38,"wp":0,"app":"","profiled":0,"docroot":"","n1":0,)"
              R"("level":"summary","php_ver":"8.4.1","db_count":0,"db_ms":0.000,"http_count":0,"http_ms":0.000,)"
              R"("file_count":0,"file_ms":0.000,"redis_count":0,"redis_ms":0.000,"prof_overflow":0})"
              "\n");
}

TEST(ShipRow, LinesThatAreNoTraceLinesMakeNoRow)
{
    const struct {
        const char *line;
        parse_result want;
    } cases[] = {
        {R"({"ts":1,"host":"a")", parse_result::not_json}, /* torn */
        {"not json", parse_result::not_json},
        {R"({"ts":"x","host":"a","method":"GET","uri":"/","status":200,"duration_ms":1,"level":"full"})",
         parse_result::wrong_type},
        {R"({"ts":1,"host":"a","method":"GET","uri":"/","status":200,"level":"full"})", parse_result::missing_field},
    };
    row_writer w("s");
    for (const auto &c : cases) {
        parse_result r;
        EXPECT_EQ(row_of(w, c.line, &r), "") << c.line;
        EXPECT_EQ(r, c.want) << c.line;
    }
    /* And the writer goes on after them. */
    EXPECT_NE(row_of(w, kSmall), "");
}

TEST(ShipRow, EveryColumnOfARowIsInTheTable)
{
    row_writer w("s");
    const std::string row = row_of(w, kFull);
    const std::string one = schema("ombrix", "requests", "");
    std::set<std::string> keys;
    /* Keys are the strings followed by a colon at nesting depth 1. */
    int depth = 0;
    bool in_str = false;
    std::string cur;
    for (size_t i = 0; i < row.size(); i++) {
        char c = row[i];
        if (in_str) {
            if (c == '\\') {
                cur += row[++i];
            } else if (c == '"') {
                in_str = false;
                if (depth == 1 && row[i + 1] == ':') {
                    keys.insert(cur);
                }
            } else {
                cur += c;
            }
        } else if (c == '"') {
            in_str = true;
            cur.clear();
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            depth--;
        }
    }
    ASSERT_EQ(keys.size(), 59u);
    for (const std::string &k : keys) {
        const size_t dot = k.find('.');
        if (dot == std::string::npos) {
            EXPECT_NE(one.find("    " + k + " "), std::string::npos) << k;
        } else {
            const std::string group = "    " + k.substr(0, dot) + " Nested (";
            const size_t g = one.find(group);
            ASSERT_NE(g, std::string::npos) << k;
            const std::string inner = one.substr(g, one.find(')', g) - g);
            const std::string name = k.substr(dot + 1);
            EXPECT_TRUE(inner.find("(" + name + " ") != std::string::npos
                        || inner.find(", " + name + " ") != std::string::npos)
                << k;
        }
    }
}

TEST(ShipSchema, OneServerOrShardsBehindADistributedTable)
{
    const std::string one = schema("db1", "t1", "");
    EXPECT_NE(one.find("CREATE TABLE IF NOT EXISTS db1.t1\n"), std::string::npos);
    EXPECT_NE(one.find("ENGINE = ReplacingMergeTree() PARTITION BY toDate(ts) ORDER BY (server, id, ts);"),
              std::string::npos);
    EXPECT_EQ(one.find("Distributed"), std::string::npos);
    const std::string many = schema("db1", "t1", "fleet");
    EXPECT_NE(many.find("CREATE TABLE IF NOT EXISTS db1.t1_local\n"), std::string::npos);
    EXPECT_NE(many.find("CREATE TABLE IF NOT EXISTS db1.t1 AS db1.t1_local\n"
                        "ENGINE = Distributed(fleet, db1, t1_local, cityHash64(server, id));"),
              std::string::npos);
}
