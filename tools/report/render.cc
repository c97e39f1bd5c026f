/*
 * The part of the report's output every format shares: the tables'
 * columns, and durations, shares and times written for people. The
 * formats themselves: render_text.cc, render_json.cc, render_html.cc.
 */
#include "tools/report/render.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace ombrix::report::render {

std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    int n = std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return n < 0 ? std::string() : std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

std::string dur_us(uint64_t us)
{
    double ms = static_cast<double>(us) / 1000.0;
    if (us < 1000) return fmt("%" PRIu64 "us", us);
    if (ms < 9.95) return fmt("%.1fms", ms);
    if (ms < 999.5) return fmt("%.0fms", ms);
    if (ms < 9995) return fmt("%.2fs", ms / 1000);
    if (ms < 99950) return fmt("%.1fs", ms / 1000);
    return fmt("%.0fs", ms / 1000);
}

std::string dur_ms(double ms)
{
    return dur_us(static_cast<uint64_t>(std::llround(std::max(ms, 0.0) * 1000.0)));
}

std::string dur_or_dash(double ms)
{
    return ms <= 0 ? "-" : dur_ms(ms);
}

std::string pct(double share)
{
    if (share <= 0) return "-";
    if (share < 0.01) return "<1";
    return fmt("%.0f", share * 100);
}

std::string utc(uint64_t ts)
{
    time_t t = static_cast<time_t>(ts);
    struct tm tm;
    char buf[32];
    if (gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
        return std::to_string(ts);
    }
    return buf;
}

size_t width_of(std::string_view s)
{
    size_t w = 0;
    for (unsigned char c : s) {
        w += (c & 0xC0) != 0x80;
    }
    return w;
}

std::string cut(std::string_view s, size_t w)
{
    std::string out;
    size_t cols = 0;
    bool cut_here = width_of(s) > w;
    size_t room = cut_here ? (w == 0 ? 0 : w - 1) : w;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool lead = (c & 0xC0) != 0x80;
        if (lead) {
            if (cols == room) break;
            cols++;
        }
        out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
    }
    if (cut_here && w > 0) out.push_back('~');
    return out;
}

std::string of_total(size_t shown, size_t total, bool other)
{
    std::string s = shown == total ? std::to_string(total) : std::to_string(shown) + " of " + std::to_string(total);
    return other ? s + " + other" : s;
}

std::string where_list(const std::vector<const endpoint_stats *> &where)
{
    std::string s;
    for (const endpoint_stats *e : where) {
        if (!s.empty()) s += ", ";
        s += endpoint_label(*e);
    }
    return s;
}

std::string shown(const cell &c)
{
    switch (c.what) {
    case kind::text: return c.text;
    case kind::count: return std::to_string(c.n);
    case kind::us: return dur_us(c.n);
    case kind::ms: return dur_ms(c.v);
    case kind::mean_ms: return dur_or_dash(c.v);
    case kind::share: return pct(c.v);
    case kind::time_share: return fmt("%.1f", c.v * 100);
    case kind::megabytes: return fmt(c.v < 999.95 ? "%.1f" : "%.0f", c.v);
    case kind::mean: return fmt("%.1f", c.v);
    case kind::endpoint: return c.endpoint != nullptr ? endpoint_label(*c.endpoint) : std::string();
    case kind::endpoints: return where_list(*c.where);
    }
    return std::string();
}

/* ---- the columns -------------------------------------------------------- */

namespace {

cell text(std::string_view s)
{
    cell c;
    c.text = s;
    return c;
}

cell count(uint64_t n)
{
    cell c;
    c.what = kind::count;
    c.n = n;
    return c;
}

cell us(uint64_t n)
{
    cell c;
    c.what = kind::us;
    c.n = n;
    return c;
}

cell value(kind k, double v)
{
    cell c;
    c.what = k;
    c.v = v;
    return c;
}

cell endpoint(const endpoint_stats *e)
{
    cell c;
    c.what = kind::endpoint;
    c.endpoint = e;
    return c;
}

cell endpoints(const std::vector<const endpoint_stats *> &where)
{
    cell c;
    c.what = kind::endpoints;
    c.where = &where;
    return c;
}

/* Per request of the endpoint. */
double per_request(const endpoint_row &r, double v)
{
    return v / static_cast<double>(r.e->requests);
}

const column<endpoint_row> kEndpointColumns[] = {
    {nullptr, "ENDPOINT", 0, true, "Endpoint", nullptr,
     [](const endpoint_row &r) { return text(endpoint_label(*r.e)); }},
    {"host", nullptr, 0, false, nullptr, nullptr, [](const endpoint_row &r) { return text(r.e->host); }},
    {"method", nullptr, 0, false, nullptr, nullptr, [](const endpoint_row &r) { return text(r.e->method); }},
    {"path", nullptr, 0, false, nullptr, nullptr, [](const endpoint_row &r) { return text(r.e->path); }},
    {"requests", "REQ", 5, false, "Requests", nullptr, [](const endpoint_row &r) { return count(r.e->requests); }},
    {"time_share", "TIME%", 5, false, "Time %", nullptr,
     [](const endpoint_row &r) { return value(kind::time_share, r.share); }},
    {"total_ms", nullptr, 0, false, nullptr, nullptr,
     [](const endpoint_row &r) { return value(kind::ms, r.e->total_ms); }},
    {"mean_ms", nullptr, 0, false, nullptr, nullptr,
     [](const endpoint_row &r) { return value(kind::ms, per_request(r, r.e->total_ms)); }},
    {"p50_ms", "P50", 5, false, "p50", nullptr, [](const endpoint_row &r) { return us(r.p50_us); }},
    {"p95_ms", "P95", 5, false, "p95", nullptr, [](const endpoint_row &r) { return us(r.p95_us); }},
    {"p99_ms", "P99", 5, false, "p99", nullptr, [](const endpoint_row &r) { return us(r.p99_us); }},
    {"max_ms", "MAX", 5, false, "max", nullptr, [](const endpoint_row &r) { return us(r.max_us); }},
    {"mean_cpu_ms", "CPU", 5, false, "CPU", nullptr,
     [](const endpoint_row &r) { return value(kind::mean_ms, per_request(r, r.e->cpu_ms)); }},
    {"peak_memory_mb", "MEM", 5, false, "Peak MB", nullptr,
     [](const endpoint_row &r) { return value(kind::megabytes, r.e->peak_mb); }},
    {"share_5xx", "5XX%", 4, false, "5xx %", nullptr,
     [](const endpoint_row &r) { return value(kind::share, per_request(r, static_cast<double>(r.e->status_5xx))); }},
    {"share_n1", "N+1%", 4, false, "N+1 %", nullptr,
     [](const endpoint_row &r) { return value(kind::share, per_request(r, static_cast<double>(r.e->n1))); }},
    {"mean_statements", "SQL", 4, false, "Statements", nullptr,
     [](const endpoint_row &r) { return value(kind::mean, per_request(r, static_cast<double>(r.e->statements))); }},
    {"mean_sql_ms", "SQL_T", 5, false, "SQL time", nullptr,
     [](const endpoint_row &r) { return value(kind::mean_ms, per_request(r, r.e->sql_ms)); }},
    {"mean_http_ms", "HTTP_T", 6, false, "HTTP time", nullptr,
     [](const endpoint_row &r) { return value(kind::mean_ms, per_request(r, r.e->http_ms)); }},
    {"mean_file_ms", nullptr, 0, false, nullptr, nullptr,
     [](const endpoint_row &r) { return value(kind::mean_ms, per_request(r, r.e->file_ms)); }},
    {"mean_redis_ms", nullptr, 0, false, nullptr, nullptr,
     [](const endpoint_row &r) { return value(kind::mean_ms, per_request(r, r.e->redis_ms)); }},
};

const column<shape_row> kShapeColumns[] = {
    {"shape", "SHAPE", 0, true, "Shape", nullptr, [](const shape_row &r) { return text(r.s->shown); }},
    {"count", "COUNT", 7, false, "Count", nullptr, [](const shape_row &r) { return count(r.s->count); }},
    {"total_ms", "TOTAL", 7, false, "Total", nullptr,
     [](const shape_row &r) { return value(kind::ms, r.s->total_ms); }},
    {nullptr, "MEAN", 6, false, nullptr, nullptr,
     [](const shape_row &r) { return value(kind::ms, r.s->total_ms / static_cast<double>(r.s->count)); }},
    {"p95_ms", "P95", 6, false, "p95", nullptr, [](const shape_row &r) { return us(r.p95_us); }},
    {"example_endpoint", nullptr, 0, false, "Example endpoint", "e.g. ",
     [](const shape_row &r) { return endpoint(r.example); }},
};

const column<host_row> kHostColumns[] = {
    {"host", "HOST", 0, true, "Host", nullptr, [](const host_row &r) { return text(r.h->host); }},
    {"count", "CALLS", 7, false, "Calls", nullptr, [](const host_row &r) { return count(r.h->count); }},
    {"total_ms", "TOTAL", 7, false, "Total", nullptr, [](const host_row &r) { return value(kind::ms, r.h->total_ms); }},
    {nullptr, "MEAN", 6, false, nullptr, nullptr,
     [](const host_row &r) { return value(kind::ms, r.h->total_ms / static_cast<double>(r.h->count)); }},
    {"p95_ms", "P95", 6, false, "p95", nullptr, [](const host_row &r) { return us(r.p95_us); }},
    {"failed", nullptr, 0, false, nullptr, nullptr, [](const host_row &r) { return count(r.h->failed); }},
    {"failed_share", "FAILED%", 7, false, "Failed %", nullptr,
     [](const host_row &r) {
         return value(kind::share, static_cast<double>(r.h->failed) / static_cast<double>(r.h->count));
     }},
};

const column<error_row> kErrorColumns[] = {
    {"type", "TYPE", 18, true, "Type", nullptr, [](const error_row &r) { return text(r.e->type); }},
    {"msg", "MESSAGE", 0, true, "Message", nullptr, [](const error_row &r) { return text(r.e->msg); }},
    {"count", "COUNT", 7, false, "Count", nullptr, [](const error_row &r) { return count(r.e->count); }},
    {"endpoints", nullptr, 0, false, "Endpoints", "on ", [](const error_row &r) { return endpoints(r.where); }},
};

const column<component_row> kComponentColumns[] = {
    {"name", "COMPONENT", 0, true, "Component", nullptr, [](const component_row &r) { return text(r.c->name); }},
    {"requests", "REQ", 6, false, "Requests", nullptr, [](const component_row &r) { return count(r.c->requests); }},
    {"calls", "CALLS", 9, false, "Calls", nullptr, [](const component_row &r) { return count(r.c->calls); }},
    {"incl_ms", "INCL", 7, false, "Inclusive", nullptr,
     [](const component_row &r) { return value(kind::ms, static_cast<double>(r.c->incl_ns) / 1e6); }},
    {"self_ms", "SELF", 7, false, "Self", nullptr,
     [](const component_row &r) { return value(kind::ms, static_cast<double>(r.c->self_ns) / 1e6); }},
    {nullptr, "INCL/REQ", 8, false, nullptr, nullptr,
     [](const component_row &r) {
         return value(kind::ms, static_cast<double>(r.c->incl_ns) / 1e6 / static_cast<double>(r.c->requests));
     }},
    {"endpoints", nullptr, 0, false, "Weighs most on", "weighs most on ",
     [](const component_row &r) { return endpoints(r.where); }},
};

} // namespace

const table<endpoint_row> kEndpoints{"endpoints", "Endpoints", false, 0, 0, kEndpointColumns};
const table<shape_row> kShapes{"statements", "Statements by shape", false, 0, 31, kShapeColumns};
const table<host_row> kHosts{"hosts", "External hosts", false, 0, 0, kHostColumns};
const table<error_row> kErrors{"errors", "Errors", false, 1, 27, kErrorColumns};
const table<component_row> kComponents{"components", "Components", true, 0, 0, kComponentColumns};

} // namespace ombrix::report::render
