/*
 * The report as one JSON document.
 */
#include <cmath>
#include <type_traits>

#include "src/core/json.h"
#include "src/core/sbuf.h"
#include "tools/report/render.h"

namespace ombrix::report {

using namespace render;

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
        first_ = true; // the value that follows needs no comma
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

/* A cell as its member's value. */
void json_value(json_out &j, const cell &c)
{
    switch (c.what) {
    case kind::text: j.str(c.text); return;
    case kind::count: j.u64(c.n); return;
    case kind::us: j.num(static_cast<double>(c.n) / 1000.0, 3); return;
    case kind::ms:
    case kind::mean_ms:
    case kind::megabytes:
    case kind::mean: j.num(c.v, 3); return;
    case kind::share:
    case kind::time_share: j.num(c.v, 4); return;
    case kind::endpoint: j.str(c.endpoint != nullptr ? endpoint_label(*c.endpoint) : std::string()); return;
    case kind::endpoints:
        j.open('[');
        for (const endpoint_stats *e : *c.where) j.str(endpoint_label(*e));
        j.close(']');
        return;
    }
}

/* The members of one row: every column the JSON has, in order. */
template <typename Row>
void json_row(json_out &j, const table<Row> &def, const Row &row)
{
    j.open('{');
    for (const column<Row> &c : def.columns) {
        if (c.key == nullptr) continue;
        j.key(c.key);
        json_value(j, c.get(row));
    }
    j.close('}');
}

/* "name":{"total":N,"rows":[{...},...]}, and "other":{...} when the table
 * has an "other" row. */
template <typename Row>
void json_table(json_out &j, const table_view<Row> &view)
{
    j.key(view.def.name);
    j.open('{');
    j.member("total", view.total);
    j.key("rows");
    j.open('[');
    for (const Row &row : view.rows) json_row(j, view.def, row);
    j.close(']');
    for (const Row &row : view.other) {
        j.key("other");
        json_row(j, view.def, row);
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
    // Where the requests came from: "servers" is empty for every server.
    j.key("source");
    j.open('{');
    j.member("title", report_title(r.from));
    j.member("from", r.from.clickhouse ? "clickhouse" : "files");
    // The same lines give the same document whatever the files' names
    // (compressed or not, rotated or not).
    if (r.from.clickhouse) {
        j.member("url", r.from.url);
        j.member("database", r.from.database);
        j.member("table", r.from.table);
        j.key("servers");
        j.open('[');
        for (const std::string &x : r.from.servers) j.str(x);
        j.close(']');
    }
    j.close('}');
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

    each_table(r, [&](const auto &view) { json_table(j, view); });
    j.close('}');
    std::string s = j.text();
    s += '\n';
    return s;
}

} // namespace ombrix::report
