/* The ClickHouse row of a ring record, made from the decoded record, against
 * the row of the collector's line for the same record; and the table's
 * columns against the field list and the line. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/core/binrec.h"
#include "src/core/trace_fields.h"
#include "tests/core/trace_fixture.h"
#include "tools/collect/collect.h"
#include "tools/ship/ship.h"

using namespace ombrix::ship;
using ombrix::report::parse_result;
using tracetest::full_request;

namespace {

constexpr uint64_t kTs = 1700000123;

std::vector<uint8_t> record_of(const ombrix_request_t *req)
{
    ombrix_binrec_set_php_version("8.2.29");
    std::vector<uint8_t> buf(OMBRIX_TRACE_HEAP_BUF);
    const uint32_t n = ombrix_serialize_request(req, buf.data(), static_cast<uint32_t>(buf.size()));
    ombrix_binrec_set_php_version("");
    EXPECT_NE(n, 0u);
    buf.resize(n);
    std::memcpy(buf.data() + offsetof(ombrix_trace_record_t, timestamp), &kTs, 8);
    return buf;
}

/* The collector's line for the record, without its line feed. */
std::string line_of(unsigned version, const std::vector<uint8_t> &rec)
{
    ombrix_sbuf_t out{};
    EXPECT_EQ(ombrix_collect_render(version, rec.data(), static_cast<uint32_t>(rec.size()), &out, nullptr),
              OMBRIX_TRACE_OK);
    std::string line(out.data != nullptr ? out.data : "", out.len);
    ombrix_sbuf_free(&out);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

std::string row_of_line(row_writer &w, const std::string &line, parse_result *r)
{
    ombrix_sbuf_t out{};
    *r = w.add_copy(line.data(), line.size(), &out);
    std::string s(out.data != nullptr ? out.data : "", out.len);
    ombrix_sbuf_free(&out);
    return s;
}

std::string row_of_record(row_writer &w, unsigned version, const std::vector<uint8_t> &rec, parse_result *r,
                          uint64_t *ts = nullptr)
{
    ombrix_sbuf_t out{};
    *r = w.add_record(version, rec.data(), static_cast<uint32_t>(rec.size()), &out, ts);
    std::string s(out.data != nullptr ? out.data : "", out.len);
    ombrix_sbuf_free(&out);
    return s;
}

void fill(char *to, size_t size, char c)
{
    std::memset(to, c, size - 1);
    to[size - 1] = '\0';
}

/* Requests whose records test the record source's every rule. */
struct edge_case {
    const char *name;
    std::function<void(full_request &)> change;
    unsigned queries = 3, http = 2;
};

const std::vector<edge_case> &edge_cases()
{
    static const std::vector<edge_case> cases = {
        {"every list filled, level full", [](full_request &) {}},
        {"level summary: no statements or calls listed", [](full_request &f) { f.req->trace_level = 0; }},
        {"level normal, three statements", [](full_request &f) { f.req->trace_level = 1; }},
        {"level normal, eight statements: the five slowest", [](full_request &f) { f.req->trace_level = 1; }, 8, 2},
        {"level alert", [](full_request &f) { f.req->trace_level = 3; }},
        {"empty lists",
         [](full_request &f) {
             f.req->mark_count = 0;
             f.req->error_count = 0;
             f.req->profiled = 0;
         },
         0, 0},
        {"counts at 65535 with three stored",
         [](full_request &f) {
             f.req->query_count = 65535;
             f.req->http_call_count = 65535;
             f.req->file_op_count = 65535;
             f.req->redis_call_count = 65535;
         }},
        {"totals without counts, written by neither",
         [](full_request &f) {
             f.req->file_op_count = 0;
             f.req->redis_call_count = 0;
             f.req->file_total_ns = 123456789;
             f.req->redis_total_ns = 987654321;
         }},
        {"no exception", [](full_request &f) { f.req->exception_kind = OMBRIX_EXC_NONE; }},
        {"the last thrown at 503: no previous, no frames",
         [](full_request &f) {
             f.req->exception_kind = OMBRIX_EXC_THROWN;
             f.req->response_code = 503;
             f.req->exception.previous_count = 0;
             f.req->exception.frame_count = 0;
         }},
        {"the exception at its limits, with bytes the line escapes and bytes that are no UTF-8",
         [](full_request &f) {
             ombrix_exception_t &x = f.req->exception;
             fill(x.cls, sizeof x.cls, '\\');
             fill(x.message, sizeof x.message, '"');
             x.message[7] = '\xff';
             fill(x.file, sizeof x.file, '\n');
             x.file[0] = '\0'; /* no file: "-" */
             x.line = UINT32_MAX;
             x.previous_count = OMBRIX_EXC_PREVIOUS;
             for (auto &p : x.previous) {
                 fill(p.cls, sizeof p.cls, 'c');
                 fill(p.message, sizeof p.message, '\x01');
             }
             x.frame_count = OMBRIX_EXC_FRAMES;
             for (auto &fr : x.frames) {
                 fill(fr.function, sizeof fr.function, '>');
                 fill(fr.file, sizeof fr.file, 'f');
                 fr.function[3] = '\xc3'; /* a sequence cut short */
                 fr.line = 1;
             }
         }},
        {"profiled without components, no overflow flag", [](full_request &f) { f.req->prof->comp_count = 0; }},
        {"not profiled: the components are not listed", [](full_request &f) { f.req->profiled = 0; }},
        {"zero duration: component shares 0", [](full_request &f) { f.req->duration_ns = 0; }},
        {"numbers at their limits",
         [](full_request &f) {
             f.req->duration_ns = UINT64_MAX;
             f.req->cpu_user_ns = UINT64_MAX / 3;
             f.req->memory_peak = UINT64_MAX;
             f.req->request_id = UINT64_MAX;
             f.req->uid = UINT32_MAX;
             f.req->response_code = 65535;
             f.queries[0].duration_ns = UINT64_MAX;
             f.queries[0].affected_rows = UINT32_MAX;
             f.comps[0].incl_ns = UINT64_MAX;
             f.comps[0].calls = UINT32_MAX;
             f.req->marks[0].offset_ns = 1500; /* a half: 0.0015 ms */
             f.req->errors[0].offset_ns = 2500;
         }},
        {"texts at their limits, with bytes the line escapes",
         [](full_request &f) {
             ombrix_request_t &r = *f.req;
             fill(r.server_name, sizeof r.server_name, '"');
             fill(r.request_uri, sizeof r.request_uri, '\\');
             r.request_uri[7] = '?';
             fill(r.request_method, sizeof r.request_method, '\x01');
             fill(r.docroot, sizeof r.docroot, 'd');
             fill(f.queries[0].sql, sizeof f.queries[0].sql, '\n');
             fill(f.http[0].url, sizeof f.http[0].url, '\t');
             fill(r.marks[0].name, sizeof r.marks[0].name, '/');
             fill(r.errors[0].message, sizeof r.errors[0].message, '\x1f');
             fill(r.errors[0].file, sizeof r.errors[0].file, 'f');
             fill(f.comps[0].name, sizeof f.comps[0].name, 'c');
             fill(f.queries[1].bt[0].file, sizeof f.queries[1].bt[0].file, 'b');
         }},
        {"invalid UTF-8 in several texts",
         [](full_request &f) {
             std::strcpy(f.req->server_name, "h\xff.example");
             std::strcpy(f.req->request_uri, "/caf\xe9?q=\xc3");
             std::strcpy(f.queries[0].sql, "SELECT '\xc3\x28'");
             std::strcpy(f.req->errors[0].message, "bad \xed\xa0\x80 surrogate");
             std::strcpy(f.comps[1].name, "plugin:\xf0\x9f\x98");
             std::strcpy(f.queries[1].bt[0].file, "src/\xfe.php");
         }},
        {"valid UTF-8 of every length",
         [](full_request &f) {
             std::strcpy(f.req->request_uri, "/\xc3\xa9t\xc3\xa9?\xe2\x82\xac=\xf0\x9f\x98\x80");
             std::strcpy(f.req->marks[1].name, "\xe2\x82\xac");
         }},
        {"empty texts",
         [](full_request &f) {
             ombrix_request_t &r = *f.req;
             r.server_name[0] = r.request_uri[0] = r.request_method[0] = r.docroot[0] = r.ombrix_id[0] = '\0';
             r.errors[0].message[0] = r.errors[0].file[0] = r.marks[0].name[0] = '\0';
             f.queries[0].sql[0] = '\0';
             f.http[0].url[0] = '\0';
         }},
        {"unknown error type, application and level",
         [](full_request &f) {
             f.req->errors[0].type = 12345;
             f.req->app = 200;
             f.req->trace_level = 9;
         }},
    };
    return cases;
}

/* The metrics' text (Prometheus' format) for these counters alone. */
std::string metrics_text(const endpoint_metrics &m)
{
    metrics_renderer r;
    ombrix_sbuf_t out{};
    r.render(m, ship_figures{}, &out);
    std::string s(out.data != nullptr ? out.data : "", out.len);
    ombrix_sbuf_free(&out);
    return s;
}

/* The record's rows from both sources, for one layout, and the metrics
 * counted from each. */
void expect_same_rows(const char *name, unsigned version, const std::vector<uint8_t> &rec)
{
    row_writer from_line("web-1"), from_record("web-1");
    const std::string line = line_of(version, rec);
    ASSERT_FALSE(line.empty()) << name;
    parse_result lr, rr;
    uint64_t ts = 0;
    const std::string a = row_of_line(from_line, line, &lr);
    const std::string b = row_of_record(from_record, version, rec, &rr, &ts);
    EXPECT_EQ(lr, parse_result::ok) << name << "\n" << line;
    EXPECT_EQ(rr, parse_result::ok) << name;
    EXPECT_EQ(b, a) << name << " (layout " << version << ")\nline: " << line;
    EXPECT_EQ(ts, kTs) << name;
    EXPECT_EQ(from_record.line().queries.size(), from_line.line().queries.size()) << name;
    /* The shipper's live metrics count the request from what the row
     * writer read: the same series from either source. */
    endpoint_metrics by_line(10), by_record(10);
    by_line.add(from_line.line());
    by_record.add(from_record.line());
    const std::string text = metrics_text(by_record);
    EXPECT_NE(text.find("method=\""), std::string::npos) << text;
    EXPECT_EQ(text, metrics_text(by_line)) << name << " (layout " << version << ")";
}

/* Keys of a JSON object line (the writers' JSON: no spaces), with
 * "list.key" for the members of the entries of a list of objects. */
std::set<std::string> keys_of_line(const std::string &line)
{
    std::set<std::string> keys;
    std::string nesting, top, cur; /* '{' and '[' of the containers open */
    for (size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        if (c == '"') {
            cur.clear();
            for (i++; i < line.size() && line[i] != '"'; i++) {
                cur += line[i] == '\\' ? line[++i] : line[i];
            }
            if (i + 1 < line.size() && line[i + 1] == ':') {
                if (nesting == "{") {
                    top = cur;
                    keys.insert(cur);
                } else if (nesting == "{[{" || nesting == "{{") { /* an entry's, or an object member's */
                    keys.insert(top + "." + cur);
                }
            }
        } else if (c == '{' || c == '[') {
            nesting += c;
        } else if (c == '}' || c == ']') {
            nesting.pop_back();
        }
    }
    return keys;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* The columns of a CREATE TABLE text, "list.key" for Nested members, with
 * their types (a Nested member's as its Array). */
std::vector<std::pair<std::string, std::string>> columns_of_create(const std::string &sql)
{
    std::vector<std::pair<std::string, std::string>> out;
    const std::regex plain(R"(^    (\w+) (\w+),?$)"), nested(R"(^    (\w+) Nested \((.*)\),?$)"),
        member(R"((\w+) (\w+))");
    std::istringstream in(sql);
    std::string l;
    std::smatch m;
    while (std::getline(in, l)) {
        if (std::regex_match(l, m, nested)) {
            const std::string group = m[1], inner = m[2];
            for (std::sregex_iterator i(inner.begin(), inner.end(), member), end; i != end; ++i) {
                out.emplace_back(group + "." + (*i)[1].str(), "Array(" + (*i)[2].str() + ")");
            }
        } else if (std::regex_match(l, m, plain)) {
            out.emplace_back(m[1], m[2]);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> current_columns()
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const column &c : columns()) {
        out.emplace_back(c.name, c.nested ? "Array(" + c.type + ")" : c.type);
    }
    return out;
}

} // namespace

TEST(ShipRowFromRecord, SameRowAsFromTheCollectorsLineForEveryLayout)
{
    for (const edge_case &c : edge_cases()) {
        full_request f(c.queries, c.http);
        c.change(f);
        const std::vector<uint8_t> rec = record_of(f.req.get());
        expect_same_rows(c.name, OMBRIX_TRACE_FORMAT_VERSION, rec);
        const std::vector<uint8_t> v2 = tracetest::second_layout(rec);
        ASSERT_FALSE(v2.empty()) << c.name;
        expect_same_rows(c.name, 2, v2);
        const std::vector<uint8_t> v1 = tracetest::first_layout(rec);
        ASSERT_FALSE(v1.empty()) << c.name;
        expect_same_rows(c.name, 1, v1);
    }
}

TEST(ShipRowFromRecord, TextsWithANulEndThereAsInTheLine)
{
    full_request f;
    std::vector<uint8_t> rec = record_of(f.req.get());
    /* The first texts after the fixed part: the host, then the URI. */
    rec[sizeof(ombrix_trace_record_t) + 4] = '\0';
    rec[sizeof(ombrix_trace_record_t) + std::strlen(f.req->server_name) + 1] = '\0';
    expect_same_rows("a NUL in the host and the URI", OMBRIX_TRACE_FORMAT_VERSION, rec);
    row_writer w("s");
    parse_result r;
    const std::string row = row_of_record(w, OMBRIX_TRACE_FORMAT_VERSION, rec, &r);
    EXPECT_NE(row.find(R"("host":"shop")"), std::string::npos) << row;
}

TEST(ShipRowFromRecord, ListsTheLineLeavesOutAreLeftOutOfTheRow)
{
    /* Records an encoder could have written with entries the line does
     * not list: statements and calls at level "summary", components of a
     * request not profiled, statements with a count of 0. */
    const struct {
        const char *name;
        size_t at;
        uint8_t value;
        const char *absent;
    } cases[] = {
        {"level summary", offsetof(ombrix_trace_record_t, trace_level), 0, "\"queries.sql\""},
        {"level summary", offsetof(ombrix_trace_record_t, trace_level), 0, "\"http_calls.url\""},
        {"not profiled", offsetof(ombrix_trace_record_t, profiled), 0, "\"components.name\""},
        {"no statement counted", offsetof(ombrix_trace_record_t, query_count), 0, "\"queries.sql\""},
    };
    for (const auto &c : cases) {
        full_request f;
        std::vector<uint8_t> rec = record_of(f.req.get());
        rec[c.at] = c.value;
        rec[c.at + (c.at == offsetof(ombrix_trace_record_t, query_count) ? 1 : 0)] = c.value;
        expect_same_rows(c.name, OMBRIX_TRACE_FORMAT_VERSION, rec);
        row_writer w("s");
        parse_result r;
        EXPECT_EQ(row_of_record(w, OMBRIX_TRACE_FORMAT_VERSION, rec, &r).find(c.absent), std::string::npos) << c.name;
    }
}

TEST(ShipRowFromRecord, TheRecordsValuesReachTheRow)
{
    /* Not only the same as the line's row: the record's own data. */
    full_request f;
    std::strcpy(f.req->request_uri, "/p?id=12");
    row_writer w("web-9");
    parse_result r;
    const std::string row = row_of_record(w, OMBRIX_TRACE_FORMAT_VERSION, record_of(f.req.get()), &r);
    ASSERT_EQ(r, parse_result::ok);
    for (const char *part : {R"({"server":"web-9","ts":1700000123,"id":"om-bb9-1700000000-42","trace_id":)",
                             R"("trace_id":"4bf92f3577b34da6a3ce929d0e0e4736","span_id":"a3ce929d0e0e4736",)",
                             R"("span_id":"a3ce929d0e0e4736","parent_span_id":"00f067aa0ba902b7",)",
                             R"("parent_span_id":"00f067aa0ba902b7","trace_flags":1,"uid":33,)",
                             R"("uri":"/p?id=12","uri_fp":"/p?id=*","status":200,"duration_ms":1200.000,)",
                             R"("memory_peak_mb":3.00,"wp":1,"app":"wordpress","profiled":1,)",
                             R"("errors.file":["/var/www/shop/cart \"v2\".php","-"],"errors.line":[12,0],)",
                             R"("queries.rows":[0,1,2],"queries.src":[0,1,0],)",
                             R"("queries.bt":["","src/Repo0.php:1","src/Repo0.php:2\nsrc/Repo1.php:12"],)",
                             R"("components.pct":[50.0,0.0]})"}) {
        EXPECT_NE(row.find(part), std::string::npos) << part << "\nin " << row;
    }
    /* A record of the first layout has no place for its errors, one
     * before the fourth no trace context. */
    const std::string old = row_of_record(w, 1, tracetest::first_layout(record_of(f.req.get())), &r);
    EXPECT_NE(old.find(R"("errors.file":["",""],"errors.line":[0,0],)"), std::string::npos) << old;
    const std::string v3 = row_of_record(w, 3, tracetest::third_layout(record_of(f.req.get())), &r);
    ASSERT_EQ(r, parse_result::ok);
    EXPECT_NE(v3.find(R"("trace_id":"","span_id":"","parent_span_id":"","trace_flags":0,)"), std::string::npos) << v3;
}

TEST(ShipRowFromRecord, ARecordThatDoesNotDecodeLeavesTheRowsAlone)
{
    full_request f;
    std::vector<uint8_t> rec = record_of(f.req.get());
    row_writer w("s");
    ombrix_sbuf_t out{};
    ombrix_sbuf_puts(&out, "kept\n");
    const struct {
        const char *name;
        unsigned version;
        uint32_t len;
        int status;
    } cases[] = {
        {"cut short", OMBRIX_TRACE_FORMAT_VERSION, static_cast<uint32_t>(rec.size() - 3), OMBRIX_TRACE_E_SHORT},
        {"bytes after the last entry", OMBRIX_TRACE_FORMAT_VERSION, static_cast<uint32_t>(rec.size() + 1),
         OMBRIX_TRACE_E_TRAILING},
        {"a revision this reader does not know", OMBRIX_TRACE_FORMAT_VERSION + 1, static_cast<uint32_t>(rec.size()),
         OMBRIX_TRACE_E_VERSION},
    };
    rec.push_back(0);
    for (const auto &c : cases) {
        int st = OMBRIX_TRACE_OK;
        EXPECT_EQ(w.add_record(c.version, rec.data(), c.len, &out, nullptr, &st), parse_result::not_json) << c.name;
        EXPECT_EQ(st, c.status) << c.name;
        EXPECT_EQ(std::string(out.data, out.len), "kept\n") << c.name;
    }
    ombrix_sbuf_free(&out);
}

TEST(ShipSchema, TheColumnsAreTheFieldListsMembersAndTheLinesEntryMembers)
{
    /* From the field list and the collector's line of a request with every
     * list filled: every member, and every member of every entry. */
    std::set<std::string> want = {"server"};
#define OMBRIX_TEST_NAME(name, ...) want.insert(#name);
    OMBRIX_TRACE_FIELDS(OMBRIX_TEST_NAME, OMBRIX_TEST_NAME, OMBRIX_TRACE_SKIP)
#undef OMBRIX_TEST_NAME
    full_request f;
    std::strcpy(f.queries[0].bt[0].file, "a.php");
    f.queries[0].bt_count = 1;
    f.queries[0].affected_rows = 3;
    const std::set<std::string> line_keys = keys_of_line(line_of(OMBRIX_TRACE_FORMAT_VERSION, record_of(f.req.get())));
    for (const std::string &k : line_keys) {
        if (k.find('.') != std::string::npos) {
            want.insert(k);
        }
    }
    std::set<std::string> got;
    for (const column &c : columns()) {
        EXPECT_TRUE(got.insert(c.name).second) << "twice: " << c.name;
    }
    EXPECT_EQ(got, want);

    /* The CREATE statement has them, in the same order, with their types. */
    const std::string sql = schema("ombrix", "requests", "");
    const size_t by_trace = sql.find("CREATE TABLE IF NOT EXISTS ombrix.requests_by_trace\n");
    ASSERT_NE(by_trace, std::string::npos) << sql;
    EXPECT_EQ(columns_of_create(sql.substr(0, by_trace)), current_columns());

    /* And a row of the same record writes every one of them. */
    row_writer w("s");
    parse_result r;
    EXPECT_EQ(keys_of_line(row_of_record(w, OMBRIX_TRACE_FORMAT_VERSION, record_of(f.req.get()), &r)), want);
}

TEST(ShipSchema, UpgradeGivesATableOfTheFirstRevisionEveryColumnInPlace)
{
    const std::string dir = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/'));
    auto table = columns_of_create(read_file(dir + "/fixtures/schema_rev1.sql"));
    ASSERT_FALSE(table.empty());
    const std::string sql = schema_upgrade("e2e", "old_rows", "");
    const std::regex add(R"(ADD COLUMN `([\w.]+)` ([\w()]+) AFTER `([\w.]+)`)");
    unsigned added = 0;
    for (std::sregex_iterator i(sql.begin(), sql.end(), add), end; i != end; ++i, ++added) {
        const std::string after = (*i)[3];
        auto at = std::find_if(table.begin(), table.end(), [&](const auto &c) { return c.first == after; });
        ASSERT_NE(at, table.end()) << "AFTER a column the table lacks: " << after;
        ASSERT_EQ(std::find_if(table.begin(), table.end(), [&](const auto &c) { return c.first == (*i)[1]; }),
                  table.end())
            << "added twice: " << (*i)[1];
        table.insert(at + 1, {(*i)[1], (*i)[2]});
    }
    EXPECT_EQ(table, current_columns()) << sql;
    EXPECT_GT(added, 0u);
    /* One statement per revision, for the table named; with a cluster, for
     * the shard's table and the Distributed one. */
    EXPECT_NE(sql.find("ALTER TABLE e2e.old_rows ADD COLUMN `errors.file` Array(String) AFTER `errors.t`"),
              std::string::npos)
        << sql;
    const std::string many = schema_upgrade("db", "t", "fleet");
    EXPECT_NE(many.find("ALTER TABLE db.t_local ADD"), std::string::npos) << many;
    EXPECT_NE(many.find("ALTER TABLE db.t ADD"), std::string::npos) << many;
}

/* The lookup table by trace id: ordered by trace id, filled by a view
 * from the table the rows are inserted into (a shard's own on a cluster,
 * with a Distributed table over the shards' lookup tables), its columns
 * of the main table's types; made by --schema and by the upgrade to
 * revision 4, after that revision's columns. */
TEST(ShipSchema, TheTraceLookupTableIsFilledFromTheRowsTable)
{
    std::map<std::string, std::string> types;
    for (const column &c : columns()) {
        types[c.name] = c.type;
    }
    struct row {
        const char *name;
        std::string sql, lookup, view_from;
        bool distributed;
    };
    const row rows[] = {
        {"one server", schema("db", "t", ""), "db.t_by_trace", "FROM db.t WHERE trace_id != ''", false},
        {"a cluster", schema("db", "t", "fleet"), "db.t_by_trace_local", "FROM db.t_local WHERE trace_id != ''", true},
        {"upgrade, one server", schema_upgrade("db", "t", ""), "db.t_by_trace", "FROM db.t WHERE trace_id != ''",
         false},
        {"upgrade, a cluster", schema_upgrade("db", "t", "fleet"), "db.t_by_trace_local",
         "FROM db.t_local WHERE trace_id != ''", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t table = r.sql.find("CREATE TABLE IF NOT EXISTS " + r.lookup + "\n(\n");
        ASSERT_NE(table, std::string::npos) << r.sql;
        const size_t end = r.sql.find(";\n", table);
        const std::string create = r.sql.substr(table, end - table);
        EXPECT_NE(create.find("ORDER BY (trace_id, server, id, ts)"), std::string::npos) << create;
        const auto cols = columns_of_create(create);
        ASSERT_EQ(cols.size(), 6u) << create;
        for (const auto &c : cols) {
            EXPECT_EQ(c.second, types[c.first]) << c.first;
        }
        const size_t view = r.sql.find("CREATE MATERIALIZED VIEW IF NOT EXISTS " + r.lookup + "_mv TO " + r.lookup);
        ASSERT_NE(view, std::string::npos) << r.sql;
        EXPECT_GT(view, table);
        EXPECT_NE(r.sql.find(r.view_from, view), std::string::npos) << r.sql;
        EXPECT_EQ(
            r.sql.find("CREATE TABLE IF NOT EXISTS db.t_by_trace AS db.t_by_trace_local\nENGINE = Distributed(fleet,")
                != std::string::npos,
            r.distributed)
            << r.sql;
        /* In an upgrade: after revision 4's columns, which it reads. */
        const size_t rev4 = r.sql.find("ADD COLUMN `trace_id` String");
        if (r.sql.find("ALTER TABLE") != std::string::npos) {
            ASSERT_NE(rev4, std::string::npos);
            EXPECT_LT(rev4, table);
        }
    }
}
