/*
 * Trace line -> ClickHouse row (JSONEachRow), and the table it goes into.
 * The line is read with the report's line reader; texts are written again
 * with the extension's own JSON escaping, numbers with the line's formats.
 */
#include "tools/ship/ship.h"

#include <cstring>

#include "src/core/json.h"
#include "src/core/json_members.h"
#include "tools/report/parse_reader.h"

namespace ombrix::ship {

using ombrix_json::lit;
using report::parse_result;

struct row_writer::impl {
    simdjson::ondemand::parser parser;
    std::string scratch;
};

row_writer::row_writer(std::string server) : impl_(new impl), server_(std::move(server)) {}
row_writer::~row_writer() = default;

namespace {

void str(ombrix_sbuf_t *b, std::string_view v)
{
    ombrix_json_escape_n(b, v.data() != nullptr ? v.data() : "", v.size());
}

template <size_t N>
void key_str(ombrix_sbuf_t *b, const char (&k)[N], std::string_view v)
{
    lit(b, k);
    str(b, v);
}

template <size_t N>
void key_u64(ombrix_sbuf_t *b, const char (&k)[N], uint64_t v)
{
    lit(b, k);
    ombrix_sbuf_put_u64(b, v);
}

template <size_t N>
void key_fixed(ombrix_sbuf_t *b, const char (&k)[N], double v, int decimals)
{
    lit(b, k);
    ombrix_sbuf_put_fixed(b, v, decimals);
}

/* One Nested column: ,"group.name":[v0,v1,...] */
template <size_t N, typename Vec, typename Put>
void column(ombrix_sbuf_t *b, const char (&k)[N], const Vec &items, Put put)
{
    lit(b, k);
    ombrix_sbuf_putc(b, '[');
    for (size_t i = 0; i < items.size(); i++) {
        if (i != 0) {
            ombrix_sbuf_putc(b, ',');
        }
        put(items[i]);
    }
    ombrix_sbuf_putc(b, ']');
}

/* A backtrace as one text: "file:line" per frame, one frame a line. */
void backtrace(ombrix_sbuf_t *b, const report::trace_line &t, uint32_t first, uint32_t count)
{
    std::string text;
    for (uint32_t i = 0; i < count && first + i < t.frames.size(); i++) {
        const report::frame_entry &f = t.frames[first + i];
        if (i != 0) {
            text.push_back('\n');
        }
        text.append(f.file);
        text.push_back(':');
        text.append(std::to_string(f.line));
    }
    str(b, text);
}

void render(ombrix_sbuf_t *b, const std::string &server, const report::trace_line &t)
{
    key_str(b, "{\"server\":", server);
    key_u64(b, ",\"ts\":", t.ts);
    key_str(b, ",\"id\":", t.id);
    key_u64(b, ",\"uid\":", t.uid);
    key_u64(b, ",\"pid\":", t.pid);
    key_u64(b, ",\"rid\":", t.rid);
    key_str(b, ",\"host\":", t.host);
    key_str(b, ",\"method\":", t.method);
    key_str(b, ",\"uri\":", t.uri);
    key_str(b, ",\"uri_fp\":", t.uri_fp);
    key_u64(b, ",\"status\":", t.status);
    key_fixed(b, ",\"duration_ms\":", t.duration_ms, 3);
    key_fixed(b, ",\"cpu_user_ms\":", t.cpu_user_ms, 3);
    key_fixed(b, ",\"cpu_sys_ms\":", t.cpu_sys_ms, 3);
    key_fixed(b, ",\"memory_peak_mb\":", t.memory_peak_mb, 2);
    key_u64(b, ",\"wp\":", t.wp);
    key_str(b, ",\"app\":", t.app);
    key_u64(b, ",\"profiled\":", t.profiled ? 1 : 0);
    key_str(b, ",\"docroot\":", t.docroot);
    key_u64(b, ",\"n1\":", t.n1 ? 1 : 0);
    key_str(b, ",\"level\":", report::level_name(t.level));
    key_str(b, ",\"php_ver\":", t.php_ver);
    key_u64(b, ",\"db_count\":", t.db_count);
    key_fixed(b, ",\"db_ms\":", t.db_ms, 3);
    key_u64(b, ",\"http_count\":", t.http_count);
    key_fixed(b, ",\"http_ms\":", t.http_ms, 3);
    key_u64(b, ",\"file_count\":", t.file_count);
    key_fixed(b, ",\"file_ms\":", t.file_ms, 3);
    key_u64(b, ",\"redis_count\":", t.redis_count);
    key_fixed(b, ",\"redis_ms\":", t.redis_ms, 3);
    key_u64(b, ",\"prof_overflow\":", t.prof_overflow ? 1 : 0);

    /* Nested columns, only when the list has entries (a missing column is
     * an empty array to ClickHouse). */
    if (!t.marks.empty()) {
        column(b, ",\"marks.n\":", t.marks, [&](const report::mark_entry &m) { str(b, m.name); });
        column(b, ",\"marks.t\":", t.marks, [&](const report::mark_entry &m) { ombrix_sbuf_put_fixed(b, m.t, 3); });
    }
    if (!t.errors.empty()) {
        column(b, ",\"errors.type\":", t.errors, [&](const report::error_entry &e) { str(b, e.type); });
        column(b, ",\"errors.msg\":", t.errors, [&](const report::error_entry &e) { str(b, e.msg); });
        column(b, ",\"errors.t\":", t.errors, [&](const report::error_entry &e) { ombrix_sbuf_put_fixed(b, e.t, 3); });
    }
    if (!t.queries.empty()) {
        using q = report::query_entry;
        column(b, ",\"queries.sql\":", t.queries, [&](const q &e) { str(b, e.sql); });
        column(b, ",\"queries.ms\":", t.queries, [&](const q &e) { ombrix_sbuf_put_fixed(b, e.ms, 3); });
        column(b, ",\"queries.t\":", t.queries, [&](const q &e) { ombrix_sbuf_put_fixed(b, e.t, 3); });
        column(b, ",\"queries.rows\":", t.queries, [&](const q &e) { ombrix_sbuf_put_u64(b, e.rows); });
        column(b, ",\"queries.src\":", t.queries, [&](const q &e) { ombrix_sbuf_put_u64(b, e.src); });
        column(b, ",\"queries.bt\":", t.queries, [&](const q &e) { backtrace(b, t, e.bt_first, e.bt_count); });
    }
    if (!t.http_calls.empty()) {
        using h = report::http_entry;
        column(b, ",\"http_calls.url\":", t.http_calls, [&](const h &e) { str(b, e.url); });
        column(b, ",\"http_calls.ms\":", t.http_calls, [&](const h &e) { ombrix_sbuf_put_fixed(b, e.ms, 3); });
        column(b, ",\"http_calls.status\":", t.http_calls, [&](const h &e) { ombrix_sbuf_put_u64(b, e.status); });
        column(b, ",\"http_calls.t\":", t.http_calls, [&](const h &e) { ombrix_sbuf_put_fixed(b, e.t, 3); });
        column(b, ",\"http_calls.bt\":", t.http_calls, [&](const h &e) { backtrace(b, t, e.bt_first, e.bt_count); });
    }
    if (!t.components.empty()) {
        using c = report::component_entry;
        column(b, ",\"components.name\":", t.components, [&](const c &e) { str(b, e.name); });
        column(b, ",\"components.ms\":", t.components, [&](const c &e) { ombrix_sbuf_put_fixed(b, e.ms, 3); });
        column(b, ",\"components.incl_ns\":", t.components, [&](const c &e) { ombrix_sbuf_put_u64(b, e.incl_ns); });
        column(b, ",\"components.self_ns\":", t.components, [&](const c &e) { ombrix_sbuf_put_u64(b, e.self_ns); });
        column(b, ",\"components.calls\":", t.components, [&](const c &e) { ombrix_sbuf_put_u64(b, e.calls); });
        column(b, ",\"components.pct\":", t.components, [&](const c &e) { ombrix_sbuf_put_fixed(b, e.pct, 1); });
    }
    lit(b, "}\n");
}

} // namespace

parse_result row_writer::add(const char *line, size_t len, size_t capacity, ombrix_sbuf_t *out, uint64_t *ts)
{
    parse_result r = report::detail::parse_line<true>(impl_->parser, impl_->scratch, repaired_, line, len, capacity,
                                                      line_);
    if (r != parse_result::ok) {
        return r;
    }
    const size_t before = out->len;
    const int failed_before = out->failed;
    out->failed = 0;
    render(out, server_, line_);
    if (out->failed) {
        out->len = before; /* never half a row */
        out->failed = failed_before;
        return parse_result::not_json;
    }
    out->failed = failed_before;
    if (ts != nullptr) {
        *ts = line_.ts;
    }
    return r;
}

parse_result row_writer::add_copy(const char *line, size_t len, ombrix_sbuf_t *out, uint64_t *ts)
{
    copy_.assign(line, len);
    copy_.append(report::line_parser::padding, '\0');
    return add(copy_.data(), len, copy_.size(), out, ts);
}

namespace {

/* Columns of the table, in the rows' order. */
const char kColumns[] =
    "    server String,\n"
    "    ts DateTime,\n"
    "    id String,\n"
    "    uid UInt32,\n"
    "    pid UInt32,\n"
    "    rid UInt64,\n"
    "    host String,\n"
    "    method String,\n"
    "    uri String,\n"
    "    uri_fp String,\n"
    "    status UInt16,\n"
    "    duration_ms Float64,\n"
    "    cpu_user_ms Float64,\n"
    "    cpu_sys_ms Float64,\n"
    "    memory_peak_mb Float64,\n"
    "    wp UInt8,\n"
    "    app String,\n"
    "    profiled UInt8,\n"
    "    docroot String,\n"
    "    n1 UInt8,\n"
    "    level String,\n"
    "    php_ver String,\n"
    "    db_count UInt32,\n"
    "    db_ms Float64,\n"
    "    http_count UInt32,\n"
    "    http_ms Float64,\n"
    "    file_count UInt32,\n"
    "    file_ms Float64,\n"
    "    redis_count UInt32,\n"
    "    redis_ms Float64,\n"
    "    prof_overflow UInt8,\n"
    "    marks Nested (n String, t Float64),\n"
    "    errors Nested (type String, msg String, t Float64),\n"
    "    queries Nested (sql String, ms Float64, t Float64, rows UInt64, src UInt8, bt String),\n"
    "    http_calls Nested (url String, ms Float64, status UInt16, t Float64, bt String),\n"
    "    components Nested (name String, ms Float64, incl_ns UInt64, self_ns UInt64, calls UInt64, pct Float64)\n";

/* A request is one row however often it was sent: rows with the same
 * server, id and ts are merged (in the background, at OPTIMIZE ... FINAL,
 * or at query time with FINAL). One partition per day, so old days can be
 * dropped whole. */
const char kEngine[] = "ReplacingMergeTree() PARTITION BY toDate(ts) ORDER BY (server, id, ts)";

} // namespace

std::string schema(const std::string &database, const std::string &table, const std::string &cluster)
{
    /* No ON CLUSTER: that needs ZooKeeper; the statements are run on every
     * server of the cluster instead. */
    const std::string local = cluster.empty() ? table : table + "_local";
    std::string s = "CREATE DATABASE IF NOT EXISTS " + database + ";\n\n";
    s += "CREATE TABLE IF NOT EXISTS " + database + "." + local + "\n(\n";
    s += kColumns;
    s += ")\nENGINE = ";
    s += kEngine;
    s += ";\n";
    if (!cluster.empty()) {
        /* All rows of one request go to one shard (by a hash of server and
         * request id), so each shard deduplicates its own. */
        s += "\nCREATE TABLE IF NOT EXISTS " + database + "." + table + " AS " + database + "." + local +
             "\nENGINE = Distributed(" + cluster + ", " + database + ", " + local + ", cityHash64(server, id));\n";
    }
    return s;
}

} // namespace ombrix::ship
