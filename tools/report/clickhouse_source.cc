#include "tools/report/clickhouse_source.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "src/core/shape.h"
#include "src/core/trace_fields.h"
#include "tools/clickhouse.h"

namespace ombrix::report::clickhouse {

/* ---- SQL ----------------------------------------------------------------- */

bool valid_identifier(std::string_view name)
{
    if (name.empty() || name.size() > 200) {
        return false;
    }
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

std::string quote(std::string_view s)
{
    std::string out = "'";
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out.push_back(c);
        }
    }
    out += "'";
    return out;
}

namespace {

std::string table_sql(const source &s)
{
    return "`" + s.database + "`.`" + s.table + "` FINAL";
}

/* What the C++ filter's host_equal does: ASCII letters in any case. */
std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

} // namespace

std::string range_sql(const source &s, const filter &f)
{
    std::string w;
    auto add = [&](const std::string &cond) {
        if (!w.empty()) w += " AND ";
        w += cond;
    };
    if (!s.servers.empty()) {
        std::string in = "server IN (";
        for (size_t i = 0; i < s.servers.size(); i++) {
            if (i != 0) in += ", ";
            in += quote(s.servers[i]);
        }
        add(in + ")");
    }
    if (f.since != 0) add("ts >= toDateTime(" + std::to_string(f.since) + ")");
    if (f.until != 0) add("ts < toDateTime(" + std::to_string(f.until) + ")");
    return w.empty() ? "1" : w;
}

std::string where_sql(const source &s, const filter &f)
{
    std::string w = range_sql(s, f);
    auto add = [&](const std::string &cond) { w = w == "1" ? cond : w + " AND " + cond; };
    // host_matches: ClickHouse's lower() changes ASCII letters only, as
    // strncasecmp does, and substring() and length() count bytes; a host
    // without a port is also that host with ':' and digits after it.
    if (!f.host.empty()) {
        std::string want = ascii_lower(f.host);
        if (host_has_port(want)) {
            add("lower(host) = " + quote(want));
        } else {
            add("(lower(host) = " + quote(want) + " OR (substring(lower(host), 1, " + std::to_string(want.size() + 1)
                + ") = " + quote(want + ":") + " AND match(substring(host, " + std::to_string(want.size() + 2)
                + "), '^[0-9]+$')))");
        }
    }
    // substring() counts bytes, as starts_with does.
    if (!f.uri_prefix.empty()) {
        add("substring(uri, 1, " + std::to_string(f.uri_prefix.size()) + ") = " + quote(f.uri_prefix));
    }
    if (f.min_level > 0) {
        std::string in = "level IN (";
        for (int l = f.min_level; l <= 3; l++) {
            if (l != f.min_level) in += ", ";
            in += quote(level_name(l));
        }
        add(in + ")");
    }
    return w;
}

std::string us_sql(std::string_view ms)
{
    // to_us: the product as the C++ makes it (Float64), then the nearest
    // integer with halves away from zero, exactly (the fraction
    // v - floor(v) has no rounding error), 2^64 and more as the largest.
    std::string v = "(" + std::string(ms) + " * 1000)";
    return "multiIf(" + v + " < 0.5, 0, " + v + " >= 18446744073709551616., 18446744073709551615, toUInt64(floor(" + v
        + ") + ((" + v + " - floor(" + v + ")) >= 0.5)))";
}

std::string bucket_sql(std::string_view us)
{
    // The octave e = floor(log2(u)) made exact: log2 of a double is within
    // one of it, and the two shifts correct it. The shift counts are
    // unsigned: a signed one makes bitShiftRight signed (negative from 2^63).
    std::string u = "(" + std::string(us) + ")";
    std::string g = "greatest(" + u + ", 64)";
    std::string e = "((least(toUInt8(floor(log2(" + g + "))), 63) AS p_e0) - (bitShiftLeft(toUInt64(1), p_e0) > " + g
        + ") + ((p_e0 < 63) AND (bitShiftLeft(toUInt64(1), p_e0 + 1) <= " + g + ")))";
    return "if(" + u + " < 64, toUInt64(" + u + "), toUInt64(64 + ((" + e + " AS p_e) - 6) * 64 + (bitShiftRight(" + g
        + ", toUInt8(p_e - 6)) - 64)))";
}

namespace {

/* append_folded_path on a path without query: each '/'-separated segment
 * that is all digits, 16 hex digits or more, or a UUID becomes {id}. */
std::string fold_sql(const std::string &path)
{
    return "arrayStringConcat(arrayMap(p_seg -> if(match(p_seg, "
           "'^([0-9]+|[0-9a-fA-F]{16,}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$'),"
           " "
           "'{id}', p_seg), splitByChar('/', "
        + path + ")), '/')";
}

} // namespace

std::string path_sql()
{
    const std::string src = "(if(uri_fp != '', uri_fp, uri) AS p_src)";
    return "if((position(" + src + ", '?') AS p_q) > 0, concat(" + fold_sql("substring(p_src, 1, p_q - 1)")
        + ", substring(p_src, p_q)), " + fold_sql("p_src") + ")";
}

std::string url_key_sql(std::string_view url)
{
    // url_host looks at the scheme and the authority only (up to the
    // first '/', '?' or '#' after "://"); without "://" (or with it
    // first) it is the whole URL.
    std::string u(url);
    return "if((position(" + u + ", '://') AS p_s) > 1, concat(substring(" + u + ", 1, p_s + 2), extract(substring(" + u
        + ", p_s + 3), '^[^/?#]*')), " + u + ")";
}

std::string sql_key_sql(std::string_view sql)
{
    // The shape stops at a NUL; a quoted part (to the next quote or the
    // end) is a literal, then every digit run outside quotes.
    std::string q(sql);
    return "replaceRegexpAll(replaceRegexpAll(if((position(" + q + ", '\\0') AS p_nul) > 0, substring(" + q
        + ", 1, p_nul - 1), " + q + "), '\\'[^\\']*(\\'|$)', '\\'\\\\1'), '[0-9]+', '0')";
}

namespace {

/* The requests of the servers, the time range and the filters, each once,
 * with the columns named: FINAL merges the rows stored twice, but in 18.16
 * it hands on one stream, so everything after it would run on one core.
 * So the rows come in kParts parts by a hash of the request id, each with
 * a FINAL of its own (the rows of one request are all in one part), which
 * ClickHouse reads and works on side by side. Each part reads the columns
 * whole (and keeps its share): more reading, for the use of kParts cores.
 * Over a million requests (bench/README.md) 4 parts took the report from
 * 6.7 s to 3.9 s for twice ClickHouse's CPU; 8 took 3.6 s for 3.4 times. */
constexpr unsigned kParts = 4;

/* The columns the queries read, checked when compiling against the
 * shipper's table (OMBRIX_TRACE_COLUMNS, src/core/trace_fields.h): a
 * name that is no column of it does not compile. */
#define OMBRIX_CH_PLAIN(name, ...) #name,
constexpr const char *kPlainColumns[] = {"server", OMBRIX_TRACE_COLUMNS(OMBRIX_CH_PLAIN, OMBRIX_TRACE_SKIP)};
#undef OMBRIX_CH_PLAIN
#define OMBRIX_CH_KEY(key, ...) #key,
#define OMBRIX_CH_LIST(name, since) \
    constexpr const char *kColumnsOf_##name[] = {OMBRIX_TRACE_ENTRY_COLUMNS_##name(OMBRIX_CH_KEY)};
OMBRIX_TRACE_COLUMNS(OMBRIX_TRACE_SKIP, OMBRIX_CH_LIST)
#undef OMBRIX_CH_KEY
#undef OMBRIX_CH_LIST

template <size_t N>
constexpr bool listed(const char *const (&names)[N], std::string_view name)
{
    for (const char *n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

/* A column of the table: a plain one, or "list.key" of a Nested one. */
constexpr bool is_column(std::string_view name)
{
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        return listed(kPlainColumns, name);
    }
    const std::string_view group = name.substr(0, dot), key = name.substr(dot + 1);
#define OMBRIX_CH_GROUP(list, since)           \
    if (group == #list) {                      \
        return listed(kColumnsOf_##list, key); \
    }
    OMBRIX_TRACE_COLUMNS(OMBRIX_TRACE_SKIP, OMBRIX_CH_GROUP)
#undef OMBRIX_CH_GROUP
    return false;
}

/* Not constexpr: reached only for a name that is no column, where it
 * stops the compilation of table_columns. */
inline void not_a_column_of_the_table() {}

/* A comma-separated list of columns ("host, method, uri"), unchanged. */
consteval const char *table_columns(const char *list)
{
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        while (!name.empty() && name.front() == ' ') {
            name.remove_prefix(1);
        }
        if (!is_column(name)) {
            not_a_column_of_the_table();
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return list;
}

std::string rows_sql(const source &s, const filter &f, const char *columns)
{
    const std::string head = std::string("SELECT ") + columns + " FROM " + table_sql(s) + " WHERE " + where_sql(s, f)
        + " AND cityHash64(id) % " + std::to_string(kParts) + " = ";
    std::string u = " FROM (";
    for (unsigned i = 0; i < kParts; i++) {
        if (i != 0) u += " UNION ALL ";
        u += head + std::to_string(i);
    }
    return u + ")";
}

} // namespace

std::string query_sql(query_kind k, const source &s, const filter &f)
{
    const std::string endpoint = "host, method, " + path_sql() + " AS p_path";
    std::string q;
    switch (k) {
    case query_kind::endpoints:
        // Most requested first: those keep a row of their own when there
        // are more endpoints than the table keeps.
        q = "SELECT " + endpoint + ", count(), sum(" + us_sql("duration_ms") + "), sum(" + us_sql("cpu_user_ms") + " + "
            + us_sql("cpu_sys_ms")
            + "), max(memory_peak_mb), countIf(status >= 500 AND status <= 599), "
              "sum(n1), sum(db_count), sum("
            + us_sql("db_ms") + "), sum(" + us_sql("http_ms") + "), sum(" + us_sql("file_ms") + "), sum("
            + us_sql("redis_ms")
            + "), toUInt32(min(ts)), toUInt32(max(ts)), "
              "sum(profiled)"
            + rows_sql(s, f,
                       table_columns("host, method, uri, uri_fp, duration_ms, cpu_user_ms, cpu_sys_ms, memory_peak_mb, "
                                     "status, n1, db_count, db_ms, http_ms, file_ms, redis_ms, ts, profiled"))
            + " GROUP BY host, method, p_path ORDER BY count() DESC, host, method, p_path";
        break;
    case query_kind::durations:
        q = "SELECT " + endpoint + ", " + bucket_sql(us_sql("duration_ms") + " AS p_us")
            + " AS p_b, count(), min(p_us), max(p_us)"
            + rows_sql(s, f, table_columns("host, method, uri, uri_fp, duration_ms"))
            + " GROUP BY host, method, p_path, p_b ORDER BY host, method, p_path, p_b";
        break;
    case query_kind::statements:
        q = "SELECT " + sql_key_sql("queries.sql") + " AS p_sql, " + endpoint + ", "
            + bucket_sql(us_sql("queries.ms") + " AS p_us")
            + " AS p_b, count(), sum(p_us), min(p_us), max(p_us), toUInt32(min(ts))"
            + rows_sql(s, f, table_columns("host, method, uri, uri_fp, ts, queries.sql, queries.ms"))
            + " ARRAY JOIN queries GROUP BY p_sql, host, method, p_path, p_b ORDER BY p_sql, host, method, p_path, p_b";
        break;
    case query_kind::hosts:
        q = "SELECT " + url_key_sql("http_calls.url") + " AS p_url, " + bucket_sql(us_sql("http_calls.ms") + " AS p_us")
            + " AS p_b, count(), countIf(http_calls.status = 0 OR http_calls.status >= 500), sum(p_us), min(p_us), "
              "max(p_us)"
            + rows_sql(s, f, table_columns("http_calls.url, http_calls.ms, http_calls.status"))
            + " ARRAY JOIN http_calls GROUP BY p_url, p_b ORDER BY p_url, p_b";
        break;
    case query_kind::errors:
        q = "SELECT errors.type, errors.msg, " + endpoint + ", count()"
            + rows_sql(s, f, table_columns("host, method, uri, uri_fp, errors.type, errors.msg"))
            + " ARRAY JOIN errors GROUP BY errors.type, errors.msg, host, method, p_path"
              " ORDER BY errors.type, errors.msg, host, method, p_path";
        break;
    case query_kind::components:
        q = "SELECT components.name, " + endpoint
            + ", count(), sum(components.calls), sum(components.incl_ns), sum(components.self_ns)"
            + rows_sql(s, f,
                       table_columns("host, method, uri, uri_fp, components.name, components.calls, "
                                     "components.incl_ns, components.self_ns"))
            + " ARRAY JOIN components GROUP BY components.name, host, method, p_path ORDER BY components.name, host, "
              "method, p_path";
        break;
    case query_kind::lines: q = "SELECT count() FROM " + table_sql(s) + " WHERE " + range_sql(s, f); break;
    case query_kind::hosts_left_out:
        q = "SELECT host, count() FROM " + table_sql(s) + " WHERE " + range_sql(s, f)
            + " GROUP BY host ORDER BY count() DESC, host LIMIT " + std::to_string(kShownHosts);
        break;
    }
    return q + " FORMAT TabSeparated";
}

/* ---- answers ------------------------------------------------------------- */

bool split_tsv(std::string_view line, std::vector<std::string> &fields)
{
    fields.clear();
    fields.emplace_back();
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
            continue;
        }
        if (c != '\\') {
            fields.back().push_back(c);
            continue;
        }
        if (++i == line.size()) {
            return false;
        }
        switch (line[i]) {
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case '0': c = '\0'; break;
        case '\\': c = '\\'; break;
        case '\'': c = '\''; break;
        default: return false;
        }
        fields.back().push_back(c);
    }
    return true;
}

bool add_bucket(histogram &h, uint64_t n, uint64_t min_us, uint64_t max_us)
{
    if (n == 0 || min_us > max_us || histogram::bucket_of(min_us) != histogram::bucket_of(max_us)) {
        return false;
    }
    if (n == 1) {
        if (min_us != max_us) {
            return false;
        }
        h.add(min_us);
        return true;
    }
    h.add(min_us, n - 1);
    h.add(max_us);
    return true;
}

namespace {

bool number(const std::string &s, uint64_t *out)
{
    if (s.empty() || s[0] < '0' || s[0] > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

bool real(const std::string &s, double *out)
{
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    *out = std::strtod(s.c_str(), &end);
    return *end == '\0' && *out >= 0;
}

/* Reads one row of numbers at fields [from, from + n) into out. */
bool numbers(const std::vector<std::string> &f, size_t from, size_t n, uint64_t *out)
{
    for (size_t i = 0; i < n; i++) {
        if (!number(f[from + i], &out[i])) {
            return false;
        }
    }
    return true;
}

std::string shown_row(const std::vector<std::string> &f)
{
    std::string s;
    for (size_t i = 0; i < f.size(); i++) {
        if (i != 0) s += '\t';
        s += f[i];
    }
    return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

bool bad_row(const char *what, const std::vector<std::string> &f, std::string *err)
{
    *err = std::string("unexpected answer from ClickHouse for the ") + what + ": " + shown_row(f);
    return false;
}

/* The endpoint a row names (fields at `at`: host, method, path), known from
 * the endpoints' answer. Unknown means it was stored after that answer
 * (`late`): counted in the "other" row only when the table is full. */
uint32_t endpoint_of(const aggregator &agg, const std::vector<std::string> &f, size_t at, bool *late)
{
    uint32_t id = agg.find_endpoint(f[at], f[at + 1], f[at + 2]);
    *late = id == kOtherEndpoint && agg.other_endpoint() == nullptr;
    return id;
}

} // namespace

namespace {

/* Each endpoint's sums, and the requests they add up to. */
bool load_endpoints(aggregator &agg, const source &s, const filter &f, runner &r, std::string *err)
{
    return r.run(
        query_sql(query_kind::endpoints, s, f),
        [&](const std::vector<std::string> &row, std::string *e) {
            uint64_t v[14];
            double peak;
            if (row.size() != 17 || !numbers(row, 3, 1, v) || !real(row[6], &peak) || !numbers(row, 4, 2, v + 1)
                || !numbers(row, 7, 10, v + 3)) {
                return bad_row("endpoints", row, e);
            }
            // v: n, total, cpu, 5xx, n1, statements, sql, http, file, redis, first, last, profiled
            endpoint_stats &ep = agg.endpoint_for(agg.endpoint_id(row[0], row[1], row[2]));
            ep.requests += v[0];
            ep.total_us += v[1];
            ep.cpu_us += v[2];
            ep.peak_mb = std::max(ep.peak_mb, peak);
            ep.status_5xx += v[3];
            ep.n1 += v[4];
            ep.statements += v[5];
            ep.sql_us += v[6];
            ep.http_us += v[7];
            ep.file_us += v[8];
            ep.redis_us += v[9];
            ep.settle();
            agg.add_requests(v[0], v[1], v[12], v[10], v[11]);
            return true;
        },
        err);
}

/* The duration histograms, of each endpoint and of all requests. */
bool load_durations(aggregator &agg, const source &s, const filter &f, runner &r, std::string *err)
{
    return r.run(
        query_sql(query_kind::durations, s, f),
        [&](const std::vector<std::string> &row, std::string *e) {
            uint64_t v[4];
            if (row.size() != 7 || !numbers(row, 3, 4, v) || histogram::bucket_of(v[2]) != v[0]) {
                return bad_row("durations", row, e);
            }
            bool late;
            uint32_t id = endpoint_of(agg, row, 0, &late);
            if (late) return true;
            if (!add_bucket(agg.endpoint_for(id).durations, v[1], v[2], v[3])
                || !add_bucket(agg.all_durations_mut(), v[1], v[2], v[3])) {
                return bad_row("durations", row, e);
            }
            return true;
        },
        err);
}

/* The statements by shape. A shape's shown text is that of its earliest
 * statement (by time, then by text): the file report shows the first one
 * in its lines. */
bool load_statements(aggregator &agg, const source &s, const filter &f, runner &r, std::string *err)
{
    struct first_seen {
        uint64_t ts;
        std::string sql;
    };
    std::unordered_map<const shape_stats *, first_seen> first;
    std::string key, shown;
    return r.run(
        query_sql(query_kind::statements, s, f),
        [&](const std::vector<std::string> &row, std::string *e) {
            uint64_t v[6];
            if (row.size() != 10 || !numbers(row, 4, 6, v) || histogram::bucket_of(v[3]) != v[0]) {
                return bad_row("statements", row, e);
            }
            // v: bucket, n, sum, min, max, first ts
            const std::string &sql = row[0];
            size_t key_len = 0, shown_len = 0;
            key.resize(sql.size() + 1);
            ombrix_sql_shape_text(sql.data(), sql.size(), key.data(), key.size(), &key_len, nullptr, 0, nullptr);
            key.resize(std::min(key_len, sql.size()));
            bool made;
            shape_stats &sh = agg.shape_for(key, &made);
            // Every shape of the table was made here; one not in `first` is
            // the "other" row, whose text stays.
            auto it = first.find(&sh);
            if (made
                || (it != first.end() && (v[5] < it->second.ts || (v[5] == it->second.ts && sql < it->second.sql)))) {
                shown.resize(sql.size() * 3 + 1);
                ombrix_sql_shape_text(sql.data(), sql.size(), nullptr, 0, nullptr, shown.data(), shown.size(),
                                      &shown_len);
                sh.shown.assign(shown.data(), std::min(shown_len, shown.size() - 1));
                first[&sh] = first_seen{v[5], sql};
            }
            if (!add_bucket(sh.durations, v[1], v[3], v[4])) {
                return bad_row("statements", row, e);
            }
            sh.count += v[1];
            sh.total_us += v[2];
            sh.total_ms = us_to_ms(sh.total_us);
            bool late;
            uint32_t id = endpoint_of(agg, row, 1, &late);
            if (!late) add_where(sh.by_endpoint, id, v[2]);
            return true;
        },
        err);
}

/* The external hosts of the HTTP calls. */
bool load_hosts(aggregator &agg, const source &s, const filter &f, runner &r, std::string *err)
{
    return r.run(
        query_sql(query_kind::hosts, s, f),
        [&](const std::vector<std::string> &row, std::string *e) {
            uint64_t v[6];
            if (row.size() != 7 || !numbers(row, 1, 6, v) || histogram::bucket_of(v[4]) != v[0]) {
                return bad_row("external hosts", row, e);
            }
            // v: bucket, n, failed, sum, min, max
            host_stats &h = agg.host_for(url_host(row[0]));
            if (!add_bucket(h.durations, v[1], v[4], v[5])) {
                return bad_row("external hosts", row, e);
            }
            h.count += v[1];
            h.failed += v[2];
            h.total_us += v[3];
            h.total_ms = us_to_ms(h.total_us);
            return true;
        },
        err);
}

/* The errors by type and message, and where they happen. */
bool load_errors(aggregator &agg, const source &s, const filter &f, runner &r, std::string *err)
{
    return r.run(
        query_sql(query_kind::errors, s, f),
        [&](const std::vector<std::string> &row, std::string *e) {
            uint64_t n;
            if (row.size() != 6 || !numbers(row, 5, 1, &n)) {
                return bad_row("errors", row, e);
            }
            error_stats &es = agg.error_for(row[0], row[1]);
            es.count += n;
            bool late;
            uint32_t id = endpoint_of(agg, row, 2, &late);
            if (!late) add_where(es.by_endpoint, id, n);
            return true;
        },
        err);
}

/* The components of the profiled requests. */
bool load_components(aggregator &agg, const source &s, const filter &f, runner &r, std::string *err)
{
    return r.run(
        query_sql(query_kind::components, s, f),
        [&](const std::vector<std::string> &row, std::string *e) {
            uint64_t v[4];
            if (row.size() != 8 || !numbers(row, 4, 4, v)) {
                return bad_row("components", row, e);
            }
            component_stats &c = agg.component_for(row[0]);
            c.requests += v[0];
            c.calls += v[1];
            c.incl_ns += v[2];
            c.self_ns += v[3];
            bool late;
            uint32_t id = endpoint_of(agg, row, 1, &late);
            if (!late) add_where(c.by_endpoint, id, v[2]);
            return true;
        },
        err);
}

/* Rows of the servers and time range read, and of those the ones the
 * other filters left out. */
bool load_lines(aggregator &agg, const source &s, const filter &f, runner &r, std::string *err)
{
    return r.run(
        query_sql(query_kind::lines, s, f),
        [&](const std::vector<std::string> &row, std::string *e) {
            uint64_t n;
            if (row.size() != 1 || !number(row[0], &n)) {
                return bad_row("count of rows", row, e);
            }
            input_counts &c = agg.counts_mut();
            c.lines = n;
            c.filtered = n > agg.requests() ? n - agg.requests() : 0;
            return true;
        },
        err);
}

/* The filters left nothing: the hosts there are, for the message. */
bool load_hosts_left_out(aggregator &agg, const source &s, const filter &f, runner &r, std::string *err)
{
    return r.run(
        query_sql(query_kind::hosts_left_out, s, f),
        [&](const std::vector<std::string> &row, std::string *e) {
            uint64_t n;
            if (row.size() != 2 || !number(row[1], &n)) {
                return bad_row("hosts", row, e);
            }
            agg.count_filtered_host(row[0], n);
            return true;
        },
        err);
}

} // namespace

bool load(aggregator &agg, const source &s, const filter &f, runner &r, std::string *err)
{
    using part = bool (*)(aggregator &, const source &, const filter &, runner &, std::string *);
    for (part load_part :
         {load_endpoints, load_durations, load_statements, load_hosts, load_errors, load_components, load_lines}) {
        if (!load_part(agg, s, f, r, err)) {
            return false;
        }
    }
    if (agg.requests() != 0 || agg.counts().filtered == 0) {
        return true;
    }
    return load_hosts_left_out(agg, s, f, r, err);
}

/* ---- the tool ------------------------------------------------------------ */

const char kOptionsHelp[] = "ClickHouse (the table ombrix-ship fills; the same tables, filters and percentiles):\n"
                            "      --clickhouse URL  read the requests of every server from ClickHouse's HTTP\n"
                            "                        interface (e.g. http://clickhouse.internal:8123/), not files\n"
                            "      --database D      (default ombrix)\n"
                            "      --table T         (default requests; on a cluster the Distributed table)\n"
                            "      --server NAME[,NAME...]  only these servers (default: all)\n"
                            "      --user NAME       ClickHouse user (or OMBRIX_CLICKHOUSE_USER; default: default)\n"
                            "      --password-file FILE  its password, the file's first line (or\n"
                            "                        OMBRIX_CLICKHOUSE_PASSWORD); never on the command line\n";

namespace {

/* --server NAME[,NAME...]: each name added; an empty one refused. */
bool take_servers(source &s, const char *v, std::string *why)
{
    std::string_view list(v);
    while (true) {
        size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        if (name.empty()) {
            *why = std::string("--server: '") + v + "' has an empty name";
            return false;
        }
        s.servers.emplace_back(name);
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

} // namespace

void add_options(std::vector<cli::option> &table, source &s)
{
    table.push_back(cli::text("--clickhouse", nullptr, &s.url));
    table.push_back(cli::text("--database", nullptr, &s.database));
    table.push_back(cli::text("--table", nullptr, &s.table));
    table.push_back(cli::text("--user", nullptr, &s.user));
    table.push_back(cli::text("--password-file", nullptr, &s.password_file));
    cli::option servers;
    servers.name = "--server";
    servers.kind = cli::takes::custom;
    servers.what = "a server name, or names with commas between";
    servers.take = [&s](const char *v, std::string *why) { return take_servers(s, v, why); };
    table.push_back(servers);
    table.push_back(cli::password_refused());
}

bool finish_options(source &s, std::string *err, std::string *warning)
{
    if (!valid_identifier(s.database) || !valid_identifier(s.table)) {
        *err = "--database and --table are names of letters, digits and _";
        return false;
    }
    return ombrix::clickhouse::resolve_credentials(s.url, "--clickhouse URL", &s.user, s.password_file, &s.password,
                                                   warning, err);
}

namespace {

/* Queries over one kept-alive connection; each answer split into rows as
 * it streams in. */
class http_runner : public runner {
  public:
    bool init(const source &s, std::string *err)
    {
        url_ = s.url;
        return http_.init(s.url, s.user, s.password, s.timeout_s, {"Content-Type: text/plain; charset=utf-8"}, err);
    }

    bool run(const std::string &sql, const row_fn &row, std::string *err) override
    {
        row_ = &row;
        pending_.clear();
        failed_.clear();
        // The answer is complete before it is sent: an error met midway
        // is an error status, not a truncated result.
        long status = http_.post("wait_end_of_query=1", sql.data(), sql.size(), on_data, this, err);
        if (status == -1 || (status == 200 && !pending_.empty() && !line(pending_))) {
            *err = failed_;
            return false;
        }
        if (status == 0) {
            *err = "cannot reach ClickHouse at " + url_ + ": " + *err;
            return false;
        }
        if (status != 200) {
            *err = "ClickHouse refused the query (HTTP " + std::to_string(status) + "): " + *err;
            return false;
        }
        return true;
    }

  private:
    static bool on_data(void *ctx, const char *p, size_t n)
    {
        auto *self = static_cast<http_runner *>(ctx);
        std::string &buf = self->pending_;
        size_t start = 0;
        for (size_t i = 0; i < n; i++) {
            if (p[i] != '\n') continue;
            bool ok;
            if (buf.empty()) {
                ok = self->line(std::string_view(p + start, i - start));
            } else {
                buf.append(p + start, i - start);
                ok = self->line(buf);
                buf.clear();
            }
            if (!ok) return false;
            start = i + 1;
        }
        buf.append(p + start, n - start);
        return true;
    }

    bool line(std::string_view l)
    {
        if (!split_tsv(l, fields_)) {
            failed_ = "unexpected answer from ClickHouse: " + std::string(l.substr(0, 300));
            return false;
        }
        return (*row_)(fields_, &failed_);
    }

    ombrix::clickhouse::client http_;
    std::string url_, pending_, failed_;
    std::vector<std::string> fields_;
    const row_fn *row_ = nullptr;
};

} // namespace

bool read_clickhouse(const source &s, const filter &f, aggregator &agg, std::string *err)
{
    http_runner r;
    if (!r.init(s, err)) {
        return false;
    }
    return load(agg, s, f, r, err);
}

} // namespace ombrix::report::clickhouse
