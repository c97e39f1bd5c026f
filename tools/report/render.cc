/*
 * The report as an aligned terminal table, as one JSON document and as one
 * self-contained HTML page with inline SVG charts.
 */
#include "tools/report/report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "src/core/json.h"
#include "src/core/sbuf.h"

namespace ombrix::report {

namespace {

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    int n = std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return n < 0 ? std::string() : std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

/* A duration in at most five characters: 850us, 9.9ms, 123ms, 1.23s. */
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

/* A mean that is often zero: "-" then. */
std::string dur_or_dash(double ms)
{
    return ms <= 0 ? "-" : dur_ms(ms);
}

/* A share 0..1 as a percentage: "-" for none, "<1" below one per cent. */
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

/* Display width of UTF-8 text: one column per character. */
size_t width_of(std::string_view s)
{
    size_t w = 0;
    for (unsigned char c : s) {
        w += (c & 0xC0) != 0x80;
    }
    return w;
}

/* Cut to at most `w` columns, ending in "~" when cut; control bytes shown
 * as spaces so that a message cannot move the cursor. */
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

std::string pad_right(std::string s, size_t w)
{
    size_t n = width_of(s);
    if (n < w) s.append(w - n, ' ');
    return s;
}

std::string pad_left(const std::string &s, size_t w)
{
    size_t n = width_of(s);
    return n < w ? std::string(w - n, ' ') + s : s;
}

struct column {
    const char *title;
    unsigned width;
    bool left;
};

class table_writer {
public:
    table_writer(std::string &out, const text_style &st) : out_(out), st_(st) {}

    void title(const std::string &t)
    {
        out_ += '\n';
        out_ += st_.colour ? "\033[1m" + t + "\033[0m" : t;
        out_ += '\n';
    }
    /* Columns after the first have fixed widths; the first takes what is
     * left of the line. */
    void columns(std::vector<column> cols)
    {
        cols_ = std::move(cols);
        unsigned fixed = 0;
        for (size_t i = 1; i < cols_.size(); i++) fixed += cols_[i].width + 1;
        cols_[0].width = st_.width > fixed + 12 ? st_.width - fixed : 12;
        std::vector<std::string> head;
        for (const column &c : cols_) head.push_back(c.title);
        std::string line = join(head, true);
        out_ += st_.colour ? "\033[2m" + line + "\033[0m" : line;
        out_ += '\n';
    }
    /* One row; a first cell too wide for its column gets a line of its
     * own. */
    void row(std::vector<std::string> cells)
    {
        if (width_of(cells[0]) > cols_[0].width) {
            out_ += cut(cells[0], st_.width);
            out_ += '\n';
            cells[0].clear();
        }
        out_ += join(cells, false);
        out_ += '\n';
    }
    void note(const std::string &s)
    {
        out_ += "    ";
        out_ += cut(s, st_.width - 4);
        out_ += '\n';
    }

private:
    std::string join(const std::vector<std::string> &cells, bool header)
    {
        std::string line;
        for (size_t i = 0; i < cols_.size() && i < cells.size(); i++) {
            const column &c = cols_[i];
            std::string cell = i == 0 ? cells[i] : cut(cells[i], c.width);
            bool left = c.left || (header && i == 0);
            bool last = i + 1 == cols_.size();
            if (i != 0) line += ' ';
            line += left ? (last ? cell : pad_right(cell, c.width)) : pad_left(cell, c.width);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line;
    }

    std::string &out_;
    const text_style &st_;
    std::vector<column> cols_;
};

std::string of_total(size_t shown, size_t total)
{
    return shown == total ? std::to_string(total) : std::to_string(shown) + " of " + std::to_string(total);
}

/* The same with the table's "other" row, which holds what came after the
 * table was full. */
template <typename Row>
std::string of_total(size_t shown, size_t total, const std::vector<Row> &other)
{
    return of_total(shown, total) + (other.empty() ? "" : " + other");
}

/* Calls `f` for every row and then for the "other" row. */
template <typename Row, typename F>
void each_row(const std::vector<Row> &rows, const std::vector<Row> &other, F f)
{
    for (const Row &row : rows) f(row);
    for (const Row &row : other) f(row);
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

/* The cells of one endpoint row, as the table and the page show them. */
std::vector<std::string> endpoint_cells(const endpoint_row &row)
{
    const endpoint_stats &e = *row.e;
    double n = static_cast<double>(e.requests);
    return {endpoint_label(e), std::to_string(e.requests), fmt("%.1f", row.share * 100), dur_us(row.p50_us),
            dur_us(row.p95_us), dur_us(row.p99_us), dur_us(row.max_us), dur_or_dash(e.cpu_ms / n),
            fmt(e.peak_mb < 999.95 ? "%.1f" : "%.0f", e.peak_mb), pct(static_cast<double>(e.status_5xx) / n),
            pct(static_cast<double>(e.n1) / n), fmt("%.1f", static_cast<double>(e.statements) / n),
            dur_or_dash(e.sql_ms / n), dur_or_dash(e.http_ms / n)};
}

} // namespace

std::string render_text(const report &r, const text_style &st)
{
    const aggregator &a = *r.agg;
    std::string out;
    table_writer t(out, st);
    const histogram &all = a.all_durations();
    if (a.requests() == 0) {
        out += "no requests";
        if (a.counts().filtered != 0) out += " (" + std::to_string(a.counts().filtered) + " outside the filters)";
        out += '\n';
    } else {
        out += fmt("%" PRIu64 " request%s, ", a.requests(), a.requests() == 1 ? "" : "s") + utc(a.first_ts()) + " .. " + utc(a.last_ts())
            + " UTC, " + dur_ms(a.total_ms()) + " in total\n";
        out += "duration p50 " + dur_us(all.percentile(50)) + "  p95 " + dur_us(all.percentile(95)) + "  p99 "
            + dur_us(all.percentile(99)) + "  max " + dur_us(all.max());
        if (a.counts().filtered != 0) out += fmt("  (%" PRIu64 " outside the filters)", a.counts().filtered);
        out += '\n';
    }

    if (!r.endpoints.empty()) {
        t.title("Endpoints (" + of_total(r.endpoints.size(), r.endpoint_total, r.other_endpoint) + ")");
        t.columns({{"ENDPOINT", 0, true}, {"REQ", 5, false}, {"TIME%", 5, false}, {"P50", 5, false},
                   {"P95", 5, false}, {"P99", 5, false}, {"MAX", 5, false}, {"CPU", 5, false},
                   {"MEM", 5, false}, {"5XX%", 4, false}, {"N+1%", 4, false}, {"SQL", 4, false},
                   {"SQL_T", 5, false}, {"HTTP_T", 6, false}});
        each_row(r.endpoints, r.other_endpoint, [&](const endpoint_row &row) { t.row(endpoint_cells(row)); });
    }
    if (!r.shapes.empty()) {
        t.title("Statements by shape (" + of_total(r.shapes.size(), r.shape_total, r.other_shape) + ")");
        t.columns({{"SHAPE", 0, true}, {"COUNT", 7, false}, {"TOTAL", 7, false}, {"MEAN", 6, false},
                   {"P95", 6, false}});
        each_row(r.shapes, r.other_shape, [&](const shape_row &row) {
            const shape_stats &s = *row.s;
            std::string shown = cut(s.shown, st.width > 40 ? st.width - 31 : 12);
            t.row({shown, std::to_string(s.count), dur_ms(s.total_ms), dur_ms(s.total_ms / static_cast<double>(s.count)),
                   dur_us(row.p95_us)});
            if (row.example != nullptr) t.note("e.g. " + endpoint_label(*row.example));
        });
    }
    if (!r.hosts.empty()) {
        t.title("External hosts (" + of_total(r.hosts.size(), r.host_total, r.other_host) + ")");
        t.columns({{"HOST", 0, true}, {"CALLS", 7, false}, {"TOTAL", 7, false}, {"MEAN", 6, false},
                   {"P95", 6, false}, {"FAILED%", 7, false}});
        each_row(r.hosts, r.other_host, [&](const host_row &row) {
            const host_stats &h = *row.h;
            double n = static_cast<double>(h.count);
            t.row({h.host, std::to_string(h.count), dur_ms(h.total_ms), dur_ms(h.total_ms / n), dur_us(row.p95_us),
                   pct(static_cast<double>(h.failed) / n)});
        });
    }
    if (!r.errors.empty()) {
        t.title("Errors (" + of_total(r.errors.size(), r.error_total, r.other_error) + ")");
        t.columns({{"MESSAGE", 0, true}, {"TYPE", 18, true}, {"COUNT", 7, false}});
        each_row(r.errors, r.other_error, [&](const error_row &row) {
            t.row({cut(row.e->msg, st.width > 40 ? st.width - 27 : 12), row.e->type, std::to_string(row.e->count)});
            t.note("on " + where_list(row.where));
        });
    }
    if (!r.components.empty()) {
        t.title(fmt("Components, %" PRIu64 " profiled request%s (", a.profiled(), a.profiled() == 1 ? "" : "s") +
                of_total(r.components.size(), r.component_total, r.other_component) + ")");
        t.columns({{"COMPONENT", 0, true}, {"REQ", 6, false}, {"CALLS", 9, false}, {"INCL", 7, false},
                   {"SELF", 7, false}, {"INCL/REQ", 8, false}});
        each_row(r.components, r.other_component, [&](const component_row &row) {
            const component_stats &c = *row.c;
            double incl_ms = static_cast<double>(c.incl_ns) / 1e6;
            t.row({c.name, std::to_string(c.requests), std::to_string(c.calls), dur_ms(incl_ms),
                   dur_ms(static_cast<double>(c.self_ns) / 1e6), dur_ms(incl_ms / static_cast<double>(c.requests))});
            t.note("weighs most on " + where_list(row.where));
        });
    }
    // One remark per line.
    std::string note = skipped_note(a.counts());
    if (!note.empty()) {
        out += '\n';
        for (size_t at = 0; at != std::string::npos;) {
            size_t next = note.find("; ", at);
            out += cut(std::string_view(note).substr(at, next == std::string::npos ? next : next - at), st.width);
            out += '\n';
            at = next == std::string::npos ? next : next + 2;
        }
    }
    return out;
}

/* ---- JSON -------------------------------------------------------------- */

namespace {

class json_out {
public:
    json_out() = default;
    ~json_out() { ombrix_sbuf_free(&b_); }
    json_out(const json_out &) = delete;
    json_out &operator=(const json_out &) = delete;

    void raw(const char *s) { ombrix_sbuf_puts(&b_, s); }
    void key(const char *k)
    {
        sep();
        ombrix_json_escape(&b_, k);
        ombrix_sbuf_putc(&b_, ':');
        first_ = true;  // the value that follows needs no comma
        after_key_ = true;
    }
    void open(char c)
    {
        sep();
        ombrix_sbuf_putc(&b_, c);
        first_ = true;
    }
    void close(char c)
    {
        ombrix_sbuf_putc(&b_, c);
        first_ = false;
    }
    void str(std::string_view s)
    {
        sep();
        ombrix_json_escape_n(&b_, s.data(), s.size());
    }
    void num(double v, int decimals)
    {
        sep();
        ombrix_sbuf_put_fixed(&b_, std::isfinite(v) ? v : 0.0, decimals);
    }
    void u64(uint64_t v)
    {
        sep();
        ombrix_sbuf_put_u64(&b_, v);
    }
    template <typename V>
    void member(const char *k, V v)
    {
        key(k);
        if constexpr (std::is_same_v<V, double>) {
            num(v, 3);
        } else if constexpr (std::is_integral_v<V>) {
            u64(static_cast<uint64_t>(v));
        } else {
            str(v);
        }
    }
    void share(const char *k, double v)
    {
        key(k);
        num(v, 4);
    }
    void ms_of_us(const char *k, uint64_t us)
    {
        key(k);
        num(static_cast<double>(us) / 1000.0, 3);
    }
    std::string text() const { return b_.failed ? std::string() : std::string(b_.data, b_.len); }

private:
    void sep()
    {
        if (after_key_) {
            after_key_ = false;
        } else if (!first_) {
            ombrix_sbuf_putc(&b_, ',');
        }
        first_ = false;
    }

    ombrix_sbuf_t b_{};
    bool first_ = true;
    bool after_key_ = false;
};

void endpoint_list(json_out &j, const char *k, const std::vector<const endpoint_stats *> &where)
{
    j.key(k);
    j.open('[');
    for (const endpoint_stats *e : where) j.str(endpoint_label(*e));
    j.close(']');
}

/* "name":{"total":N,"rows":[{...},...]}, each row's members by `members`,
 * and "other":{...} when the table has an "other" row. */
template <typename Row, typename Members>
void json_table(json_out &j, const char *name, size_t total, const std::vector<Row> &rows,
                const std::vector<Row> &other, Members members)
{
    j.key(name);
    j.open('{');
    j.member("total", total);
    j.key("rows");
    j.open('[');
    for (const Row &row : rows) {
        j.open('{');
        members(row);
        j.close('}');
    }
    j.close(']');
    for (const Row &row : other) {
        j.key("other");
        j.open('{');
        members(row);
        j.close('}');
    }
    j.close('}');
}

} // namespace

std::string render_json(const report &r)
{
    const aggregator &a = *r.agg;
    const input_counts &c = a.counts();
    json_out j;
    j.open('{');
    j.key("summary");
    j.open('{');
    j.member("requests", a.requests());
    j.member("profiled", a.profiled());
    j.member("total_ms", a.total_ms());
    j.member("first_ts", a.first_ts());
    j.member("last_ts", a.last_ts());
    j.ms_of_us("p50_ms", a.all_durations().percentile(50));
    j.ms_of_us("p95_ms", a.all_durations().percentile(95));
    j.ms_of_us("p99_ms", a.all_durations().percentile(99));
    j.ms_of_us("max_ms", a.all_durations().max());
    j.close('}');
    j.key("input");
    j.open('{');
    j.member("lines", c.lines);
    j.member("bytes", c.bytes);
    j.member("malformed", c.malformed);
    j.member("not_json", c.not_json);
    j.member("wrong_type", c.wrong_type);
    j.member("missing_field", c.missing_field);
    j.member("too_long", c.too_long);
    j.member("filtered", c.filtered);
    j.member("unknown_fields", c.unknown_fields);
    j.member("utf8_repaired", c.repaired);
    j.close('}');

    json_table(j, "endpoints", r.endpoint_total, r.endpoints, r.other_endpoint, [&](const endpoint_row &row) {
        const endpoint_stats &e = *row.e;
        double n = static_cast<double>(e.requests);
        j.member("host", std::string_view(e.host));
        j.member("method", std::string_view(e.method));
        j.member("path", std::string_view(e.path));
        j.member("requests", e.requests);
        j.share("time_share", row.share);
        j.member("total_ms", e.total_ms);
        j.member("mean_ms", e.total_ms / n);
        j.ms_of_us("p50_ms", row.p50_us);
        j.ms_of_us("p95_ms", row.p95_us);
        j.ms_of_us("p99_ms", row.p99_us);
        j.ms_of_us("max_ms", row.max_us);
        j.member("mean_cpu_ms", e.cpu_ms / n);
        j.member("peak_memory_mb", e.peak_mb);
        j.share("share_5xx", static_cast<double>(e.status_5xx) / n);
        j.share("share_n1", static_cast<double>(e.n1) / n);
        j.member("mean_statements", static_cast<double>(e.statements) / n);
        j.member("mean_sql_ms", e.sql_ms / n);
        j.member("mean_http_ms", e.http_ms / n);
        j.member("mean_file_ms", e.file_ms / n);
        j.member("mean_redis_ms", e.redis_ms / n);
    });
    json_table(j, "statements", r.shape_total, r.shapes, r.other_shape, [&](const shape_row &row) {
        j.member("shape", std::string_view(row.s->shown));
        j.member("count", row.s->count);
        j.member("total_ms", row.s->total_ms);
        j.ms_of_us("p95_ms", row.p95_us);
        j.member("example_endpoint", row.example ? endpoint_label(*row.example) : std::string());
    });
    json_table(j, "hosts", r.host_total, r.hosts, r.other_host, [&](const host_row &row) {
        j.member("host", std::string_view(row.h->host));
        j.member("count", row.h->count);
        j.member("total_ms", row.h->total_ms);
        j.ms_of_us("p95_ms", row.p95_us);
        j.member("failed", row.h->failed);
        j.share("failed_share", static_cast<double>(row.h->failed) / static_cast<double>(row.h->count));
    });
    json_table(j, "errors", r.error_total, r.errors, r.other_error, [&](const error_row &row) {
        j.member("type", std::string_view(row.e->type));
        j.member("msg", std::string_view(row.e->msg));
        j.member("count", row.e->count);
        endpoint_list(j, "endpoints", row.where);
    });
    json_table(j, "components", r.component_total, r.components, r.other_component, [&](const component_row &row) {
        j.member("name", std::string_view(row.c->name));
        j.member("requests", row.c->requests);
        j.member("calls", row.c->calls);
        j.member("incl_ms", static_cast<double>(row.c->incl_ns) / 1e6);
        j.member("self_ms", static_cast<double>(row.c->self_ns) / 1e6);
        endpoint_list(j, "endpoints", row.where);
    });
    j.close('}');
    std::string s = j.text();
    s += '\n';
    return s;
}

/* ---- HTML -------------------------------------------------------------- */

namespace {

std::string esc(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c < 0x20 ? ' ' : ch);
        }
    }
    return out;
}

const char *const kSplitColours[] = {"#3b73b9", "#e08a2c", "#5aa05a", "#c0504d", "#b8b8b8"};
const char *const kSplitNames[] = {"SQL", "HTTP", "file", "Redis", "rest"};

/* Durations of one endpoint re-binned on a log scale into `bins` bars. */
std::string latency_chart(const endpoint_row &row)
{
    const histogram &h = row.e->durations;
    const int bins = 30;
    const double W = 460, H = 150, left = 40, bottom = 24, top = 8;
    double lo = std::log10(std::max<uint64_t>(h.min(), 1)), hi = std::log10(std::max<uint64_t>(h.max(), 1) + 1.0);
    if (hi - lo < 0.3) {
        lo -= 0.15;
        hi += 0.15;
    }
    std::vector<uint64_t> counts(bins, 0);
    const auto &b = h.buckets();
    for (unsigned i = 0; i < b.size(); i++) {
        if (b[i] == 0) continue;
        uint64_t l = histogram::bucket_low(i), u = histogram::bucket_high(i);
        double mid = std::log10(std::max(1.0, (static_cast<double>(l) + static_cast<double>(u - 1)) / 2.0));
        int k = static_cast<int>((mid - lo) / (hi - lo) * bins);
        counts[std::clamp(k, 0, bins - 1)] += b[i];
    }
    uint64_t peak = *std::max_element(counts.begin(), counts.end());
    double bw = (W - left - 8) / bins, ph = H - bottom - top;
    std::string s = fmt("<svg class=\"chart latency\" role=\"img\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                        "xmlns=\"http://www.w3.org/2000/svg\">",
                        W, H, W, H);
    s += "<title>" + esc("Duration histogram of " + endpoint_label(*row.e)) + "</title>";
    s += fmt("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"#888\"/>", left, H - bottom, W - 8, H - bottom);
    for (int k = 0; k < bins; k++) {
        if (counts[k] == 0) continue;
        double hgt = std::max(1.0, ph * static_cast<double>(counts[k]) / static_cast<double>(peak));
        s += fmt("<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#3b73b9\">"
                 "<title>%" PRIu64 " requests</title></rect>",
                 left + k * bw + 0.5, H - bottom - hgt, bw - 1, hgt, counts[k]);
    }
    auto x_of = [&](uint64_t us) { return left + (std::log10(std::max<uint64_t>(us, 1)) - lo) / (hi - lo) * (W - left - 8); };
    const struct {
        const char *name;
        uint64_t us;
        const char *colour;
    } marks[] = {{"p50", row.p50_us, "#5aa05a"}, {"p95", row.p95_us, "#e08a2c"}, {"p99", row.p99_us, "#c0504d"}};
    int n = 0;
    for (const auto &m : marks) {
        double x = std::clamp(x_of(m.us), left, W - 8);
        s += fmt("<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"%s\" stroke-dasharray=\"3,2\"/>", x, top,
                 x, H - bottom, m.colour);
        s += fmt("<text x=\"%.0f\" y=\"%.0f\" font-size=\"10\" text-anchor=\"end\" fill=\"%s\">%s %s</text>", W - 8,
                 top + 10 + 11.0 * n++, m.colour, m.name, dur_us(m.us).c_str());
    }
    // Axis labels at the ends and the middle.
    for (int k = 0; k <= 2; k++) {
        double v = lo + (hi - lo) * k / 2;
        double x = left + (W - left - 8) * k / 2;
        s += fmt("<text x=\"%.1f\" y=\"%.0f\" font-size=\"10\" text-anchor=\"%s\">%s</text>", x, H - 8,
                 k == 0 ? "start" : k == 1 ? "middle" : "end", dur_us(static_cast<uint64_t>(std::pow(10.0, v))).c_str());
    }
    s += fmt("<text x=\"4\" y=\"%.0f\" font-size=\"10\">%" PRIu64 "</text>", top + 10, peak);
    s += "</svg>";
    return s;
}

std::string split_chart(const std::vector<endpoint_row> &rows)
{
    const double W = 960, label = 380, bar_h = 16, gap = 6, top = 24;
    double H = top + rows.size() * (bar_h + gap) + 8;
    std::string s = fmt("<svg class=\"chart split\" role=\"img\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                        "xmlns=\"http://www.w3.org/2000/svg\"><title>Time split per endpoint</title>",
                        W, H, W, H);
    for (int k = 0; k < 5; k++) {
        s += fmt("<rect x=\"%d\" y=\"4\" width=\"10\" height=\"10\" fill=\"%s\"/><text x=\"%d\" y=\"13\" font-size=\"11\">%s</text>",
                 static_cast<int>(label) + k * 80, kSplitColours[k], static_cast<int>(label) + k * 80 + 14, kSplitNames[k]);
    }
    double y = top;
    for (const endpoint_row &row : rows) {
        const endpoint_stats &e = *row.e;
        double n = static_cast<double>(e.requests), mean = e.total_ms / n;
        double parts[5] = {e.sql_ms / n, e.http_ms / n, e.file_ms / n, e.redis_ms / n, 0};
        double sum = parts[0] + parts[1] + parts[2] + parts[3];
        parts[4] = std::max(0.0, mean - sum);
        double whole = std::max(mean, sum);
        s += fmt("<text x=\"%.0f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">", label - 6, y + 12);
        s += esc(cut(endpoint_label(e), 52)) + " (" + dur_ms(mean) + ")</text>";
        double x = label, room = W - label - 8;
        for (int k = 0; k < 5; k++) {
            if (whole <= 0 || parts[k] <= 0) continue;
            double w = room * parts[k] / whole;
            s += fmt("<rect class=\"seg\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"%s\"><title>%s %s</title></rect>",
                     x, y, w, bar_h, kSplitColours[k], kSplitNames[k], dur_ms(parts[k]).c_str());
            x += w;
        }
        y += bar_h + gap;
    }
    s += "</svg>";
    return s;
}

std::string component_chart(const std::vector<component_row> &rows)
{
    const double W = 900, label = 260, bar_h = 16, gap = 6, top = 24;
    double H = top + rows.size() * (bar_h + gap) + 8;
    uint64_t peak = 1;
    for (const component_row &row : rows) peak = std::max(peak, row.c->incl_ns);
    std::string s = fmt("<svg class=\"chart components\" role=\"img\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                        "xmlns=\"http://www.w3.org/2000/svg\"><title>Component time</title>",
                        W, H, W, H);
    s += fmt("<rect x=\"%.0f\" y=\"4\" width=\"10\" height=\"10\" fill=\"#9bb7dc\"/><text x=\"%.0f\" y=\"13\" font-size=\"11\">inclusive</text>"
             "<rect x=\"%.0f\" y=\"4\" width=\"10\" height=\"10\" fill=\"#3b73b9\"/><text x=\"%.0f\" y=\"13\" font-size=\"11\">self</text>",
             label, label + 14, label + 90, label + 104);
    double y = top, room = W - label - 90;
    for (const component_row &row : rows) {
        const component_stats &c = *row.c;
        double wi = room * static_cast<double>(c.incl_ns) / static_cast<double>(peak);
        double ws = room * static_cast<double>(std::min(c.self_ns, c.incl_ns)) / static_cast<double>(peak);
        s += fmt("<text x=\"%.0f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">", label - 6, y + 12);
        s += esc(cut(c.name, 40)) + "</text>";
        s += fmt("<rect class=\"incl\" x=\"%.0f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"#9bb7dc\"/>", label, y,
                 std::max(wi, 1.0), bar_h);
        s += fmt("<rect class=\"self\" x=\"%.0f\" y=\"%.1f\" width=\"%.1f\" height=\"%.0f\" fill=\"#3b73b9\"/>", label, y,
                 std::max(ws, 1.0), bar_h);
        s += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\">", label + wi + 4, y + 12);
        s += esc(dur_ms(static_cast<double>(c.incl_ns) / 1e6) + " / " + dur_ms(static_cast<double>(c.self_ns) / 1e6))
            + "</text>";
        y += bar_h + gap;
    }
    s += "</svg>";
    return s;
}

void html_table(std::string &s, const char *id, const std::vector<const char *> &heads,
                const std::vector<std::vector<std::string>> &rows)
{
    s += fmt("<table id=\"%s\"><thead><tr>", id);
    for (size_t i = 0; i < heads.size(); i++) s += std::string(i == 0 ? "<th class=\"l\">" : "<th>") + heads[i] + "</th>";
    s += "</tr></thead><tbody>";
    for (const auto &row : rows) {
        s += "<tr>";
        for (size_t i = 0; i < row.size(); i++) s += std::string(i == 0 ? "<td class=\"l\">" : "<td>") + esc(row[i]) + "</td>";
        s += "</tr>";
    }
    s += "</tbody></table>";
}

} // namespace

std::string render_html(const report &r)
{
    const aggregator &a = *r.agg;
    const histogram &all = a.all_durations();
    std::string s =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Trace report</title>"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
        "<style>body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222}"
        "h1{font-size:20px}h2{font-size:16px;margin-top:28px}"
        "table{border-collapse:collapse;margin:8px 0}th,td{padding:3px 8px;border-bottom:1px solid #ddd;text-align:right;"
        "font-variant-numeric:tabular-nums}th{background:#f3f3f3}.l{text-align:left;max-width:480px;overflow-wrap:anywhere}"
        ".charts{display:flex;flex-wrap:wrap;gap:16px}.charts figure{margin:0}figcaption{font-size:12px;color:#555}"
        ".note{color:#555}svg text{font-family:system-ui,sans-serif}</style></head><body>";
    s += "<h1>Trace report</h1><p id=\"summary\">";
    if (a.requests() == 0) {
        s += "No requests.";
    } else {
        s += esc(fmt("%" PRIu64 " requests, ", a.requests()) + utc(a.first_ts()) + " .. " + utc(a.last_ts()) + " UTC, "
                 + dur_ms(a.total_ms()) + " in total; duration p50 " + dur_us(all.percentile(50)) + ", p95 "
                 + dur_us(all.percentile(95)) + ", p99 " + dur_us(all.percentile(99)) + ", max " + dur_us(all.max()) + ".");
    }
    s += "</p>";

    if (!r.endpoints.empty()) {
        s += "<h2>Endpoints (" + of_total(r.endpoints.size(), r.endpoint_total, r.other_endpoint) + ")</h2>";
        std::vector<std::vector<std::string>> rows;
        each_row(r.endpoints, r.other_endpoint, [&](const endpoint_row &row) { rows.push_back(endpoint_cells(row)); });
        html_table(s, "endpoints",
                   {"Endpoint", "Requests", "Time %", "p50", "p95", "p99", "max", "CPU", "Peak MB", "5xx %", "N+1 %",
                    "Statements", "SQL time", "HTTP time"},
                   rows);
        s += "<h2>Duration histograms</h2><div class=\"charts\">";
        for (size_t i = 0; i < r.endpoints.size() && i < 6; i++) {
            s += "<figure>" + latency_chart(r.endpoints[i]) + "<figcaption>" + esc(endpoint_label(*r.endpoints[i].e))
                + "</figcaption></figure>";
        }
        s += "</div><h2>Where the time goes (mean per request)</h2>" + split_chart(r.endpoints);
    }
    if (!r.shapes.empty()) {
        s += "<h2>Statements by shape (" + of_total(r.shapes.size(), r.shape_total, r.other_shape) + ")</h2>";
        std::vector<std::vector<std::string>> rows;
        each_row(r.shapes, r.other_shape, [&](const shape_row &row) {
            rows.push_back({row.s->shown, std::to_string(row.s->count), dur_ms(row.s->total_ms), dur_us(row.p95_us),
                            row.example ? endpoint_label(*row.example) : std::string()});
        });
        html_table(s, "statements", {"Shape", "Count", "Total", "p95", "Example endpoint"}, rows);
    }
    if (!r.hosts.empty()) {
        s += "<h2>External hosts (" + of_total(r.hosts.size(), r.host_total, r.other_host) + ")</h2>";
        std::vector<std::vector<std::string>> rows;
        each_row(r.hosts, r.other_host, [&](const host_row &row) {
            double n = static_cast<double>(row.h->count);
            rows.push_back({row.h->host, std::to_string(row.h->count), dur_ms(row.h->total_ms), dur_us(row.p95_us),
                            pct(static_cast<double>(row.h->failed) / n)});
        });
        html_table(s, "hosts", {"Host", "Calls", "Total", "p95", "Failed %"}, rows);
    }
    if (!r.errors.empty()) {
        s += "<h2>Errors (" + of_total(r.errors.size(), r.error_total, r.other_error) + ")</h2>";
        std::vector<std::vector<std::string>> rows;
        each_row(r.errors, r.other_error, [&](const error_row &row) {
            rows.push_back({row.e->msg, row.e->type, std::to_string(row.e->count), where_list(row.where)});
        });
        html_table(s, "errors", {"Message", "Type", "Count", "Endpoints"}, rows);
    }
    if (!r.components.empty()) {
        s += "<h2>Components (" + of_total(r.components.size(), r.component_total, r.other_component) + fmt(", %" PRIu64 " profiled request%s)</h2>", a.profiled(), a.profiled() == 1 ? "" : "s");
        s += component_chart(r.components);
        std::vector<std::vector<std::string>> rows;
        each_row(r.components, r.other_component, [&](const component_row &row) {
            rows.push_back({row.c->name, std::to_string(row.c->requests), std::to_string(row.c->calls),
                            dur_ms(static_cast<double>(row.c->incl_ns) / 1e6), dur_ms(static_cast<double>(row.c->self_ns) / 1e6),
                            where_list(row.where)});
        });
        html_table(s, "components", {"Component", "Requests", "Calls", "Inclusive", "Self", "Weighs most on"}, rows);
    }
    std::string note = skipped_note(a.counts());
    if (!note.empty()) s += "<p class=\"note\" id=\"skipped\">" + esc(note) + "</p>";
    s += "</body></html>\n";
    return s;
}

} // namespace ombrix::report
