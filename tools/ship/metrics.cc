/*
 * Live metrics of ombrix-ship: per endpoint a duration histogram with fixed
 * buckets and a few counters, fed by the reading thread from the line the
 * row writer already parsed, and their text in Prometheus' exposition
 * format (0.0.4). The HTTP side is in metrics_http.cc; docs/shipping.md
 * ("Live metrics") describes the metrics.
 */
#include "tools/ship/ship.h"

#include "src/core/text_cut.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ombrix::ship {

/* Seconds, ten a decade from 4 ms to 25 s (1, 1.25, 1.6, 2, 2.5, 3.2, 4,
 * 5, 6.4, 8), then 30 s, PHP's default max_execution_time: no bound is
 * more than 1.28 times the one below it, so from 5 ms to 30 s a quantile
 * that histogram_quantile() interpolates within its bucket is within
 * kQuantileError of the true one (ship.h). Round numbers, so 100 ms,
 * 250 ms, 500 ms and 1 s are bounds (objectives are set there). Fixed: a
 * histogram's buckets are part of its series, and changing them breaks
 * every query over a range that spans the change. */
const uint64_t endpoint_metrics::kBoundUs[kBounds] = {
    4000,    5000,    6400,    8000,    10000,    12500,    16000,    20000,    25000,    32000,
    40000,   50000,   64000,   80000,   100000,   125000,   160000,   200000,   250000,   320000,
    400000,  500000,  640000,  800000,  1000000,  1250000,  1600000,  2000000,  2500000,  3200000,
    4000000, 5000000, 6400000, 8000000, 10000000, 12500000, 16000000, 20000000, 25000000, 30000000,
};
const char *const endpoint_metrics::kBoundText[kBounds] = {
    "0.004", "0.005", "0.0064", "0.008", "0.01", "0.0125", "0.016", "0.02", "0.025", "0.032",
    "0.04",  "0.05",  "0.064",  "0.08",  "0.1",  "0.125",  "0.16",  "0.2",  "0.25",  "0.32",
    "0.4",   "0.5",   "0.64",   "0.8",   "1",    "1.25",   "1.6",   "2",    "2.5",   "3.2",
    "4",     "5",     "6.4",    "8",     "10",   "12.5",   "16",    "20",   "25",    "30",
};
const char *const endpoint_metrics::kStatusText[kStatusClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};

namespace {

uint64_t to_us(double ms)
{
    const double us = static_cast<double>(std::llround(ms * 1000.0));
    return us <= 0 ? 0 : us >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(us);
}

const char kOtherLabels[] = R"x(host="(other)",method="(other)",fingerprint="(other)")x";

} // namespace

void append_label_value(std::string *out, std::string_view v)
{
    const auto *p = reinterpret_cast<const unsigned char *>(v.data());
    const size_t n = v.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
            case '\\': out->append("\\\\"); break;
            case '"': out->append("\\\""); break;
            case '\n': out->append("\\n"); break;
            default: out->push_back(static_cast<char>(c));
            }
            i++;
            continue;
        }
        const size_t len = ombrix_utf8_seq_len(p + i, n - i);
        if (len == 0) {
            out->push_back('?');
            i++;
            continue;
        }
        out->append(reinterpret_cast<const char *>(p + i), len);
        i += len;
    }
}

endpoint_metrics::endpoint_metrics(size_t max_endpoints) : max_(max_endpoints) {}

size_t endpoint_metrics::bucket_of(uint64_t us)
{
    /* The first bound the duration is not above. */
    return static_cast<size_t>(std::lower_bound(kBoundUs, kBoundUs + kBounds, us) - kBoundUs);
}

endpoint_metrics::status_class endpoint_metrics::class_of(uint32_t status)
{
    if (status < 100 || status > 599) {
        return s_other;
    }
    return static_cast<status_class>(status / 100 - 1);
}

void endpoint_metrics::add(const report::trace_line &t)
{
    /* The report's endpoint: host, method, and the fingerprint when the
     * URI has a query, else the URI, with identifiers in the path folded
     * (tools/report/aggregate.cc). */
    const std::string_view path = !t.uri_fp.empty() ? t.uri_fp : t.uri;
    key_.assign(t.host);
    key_.push_back('\0');
    key_.append(t.method);
    key_.push_back('\0');
    const size_t path_at = key_.size();
    report::append_folded_path(key_, path);

    uint32_t id = report::kOtherEndpoint;
    std::string labels;
    auto it = ids_.find(std::string_view(key_));
    if (it != ids_.end()) {
        id = it->second;
    } else if (ids_.size() < max_) {
        id = static_cast<uint32_t>(ids_.size());
        ids_.emplace(key_, id);
        labels.reserve(key_.size() + 40);
        labels.append("host=\"");
        append_label_value(&labels, t.host);
        labels.append("\",method=\"");
        append_label_value(&labels, t.method);
        labels.append("\",fingerprint=\"");
        append_label_value(&labels, std::string_view(key_).substr(path_at));
        labels.push_back('"');
    }

    const uint64_t us = to_us(t.duration_ms);
    const size_t b = bucket_of(us);
    const status_class sc = class_of(t.status);
    std::lock_guard<std::mutex> g(mu_);
    if (id != report::kOtherEndpoint && id == rows_.size()) {
        rows_.emplace_back();
        labels_.push_back(std::move(labels));
    }
    counts &c = id == report::kOtherEndpoint ? other_ : rows_[id];
    c.bucket[b]++;
    c.requests++;
    c.sum_us += us;
    c.status[sc]++;
    c.statements += t.db_count;
    c.calls += t.http_count;
    c.errors += t.errors.size();
    c.continued += t.parent_span_id.empty() ? 0 : 1;
}

/* ---- the text ---------------------------------------------------------- */

namespace {

struct text {
    ombrix_sbuf_t *b;

    template <size_t N>
    void lit(const char (&s)[N])
    {
        ombrix_sbuf_putn(b, s, N - 1);
    }
    void str(std::string_view s) { ombrix_sbuf_putn(b, s.data(), s.size()); }
    void u64(uint64_t v) { ombrix_sbuf_put_u64(b, v); }
    void i64(int64_t v)
    {
        if (v < 0) {
            ombrix_sbuf_putc(b, '-');
            v = -v;
        }
        u64(static_cast<uint64_t>(v));
    }
    /* Microseconds as seconds, exactly: 1.250000 */
    void seconds(uint64_t us)
    {
        char frac[7];
        uint64_t f = us % 1000000;
        for (int i = 5; i >= 0; i--) {
            frac[i] = static_cast<char>('0' + f % 10);
            f /= 10;
        }
        frac[6] = '\0';
        u64(us / 1000000);
        ombrix_sbuf_putc(b, '.');
        ombrix_sbuf_putn(b, frac, 6);
    }
    void head(const char *name, const char *type, const char *help)
    {
        ombrix_sbuf_puts(b, "# HELP ");
        ombrix_sbuf_puts(b, name);
        ombrix_sbuf_putc(b, ' ');
        ombrix_sbuf_puts(b, help);
        ombrix_sbuf_puts(b, "\n# TYPE ");
        ombrix_sbuf_puts(b, name);
        ombrix_sbuf_putc(b, ' ');
        ombrix_sbuf_puts(b, type);
        ombrix_sbuf_putc(b, '\n');
    }
    /* A family of one series without labels. */
    void single(const char *name, const char *type, const char *help, uint64_t v)
    {
        head(name, type, help);
        ombrix_sbuf_puts(b, name);
        ombrix_sbuf_putc(b, ' ');
        u64(v);
        ombrix_sbuf_putc(b, '\n');
    }
};

/* `le` labels with what follows them, made once. */
struct bucket_suffixes {
    std::string s[endpoint_metrics::kBounds + 1];
    bucket_suffixes()
    {
        for (size_t i = 0; i < endpoint_metrics::kBounds; i++) {
            s[i] = std::string(",le=\"") + endpoint_metrics::kBoundText[i] + "\"} ";
        }
        s[endpoint_metrics::kBounds] = ",le=\"+Inf\"} ";
    }
};

} // namespace

void metrics_renderer::render(const endpoint_metrics &m, const ship_figures &f, ombrix_sbuf_t *out)
{
    using em = endpoint_metrics;
    /* The copy: numbers of every row, labels of the rows new since the
     * last scrape (labels never change once made). */
    {
        std::lock_guard<std::mutex> g(m.mu_);
        rows_.assign(m.rows_.begin(), m.rows_.end());
        for (size_t i = labels_.size(); i < m.labels_.size(); i++) {
            labels_.push_back(m.labels_[i]);
        }
        other_ = m.other_;
    }
    static const bucket_suffixes le;
    const size_t n = rows_.size();
    const bool other = other_.requests != 0;
    text t{out};

    /* The shipper's own figures, as in its statistics line. */
    t.single("ombrix_ship_lines_read_total", "counter", "Trace lines read.", f.read);
    t.single("ombrix_ship_lines_malformed_total", "counter", "Lines skipped: not trace lines.", f.malformed);
    t.single("ombrix_ship_lines_spooled_total", "counter", "Lines written to the spool.", f.spooled);
    t.single("ombrix_ship_lines_shipped_total", "counter", "Lines ClickHouse stored.", f.shipped);
    t.single("ombrix_ship_batches_shipped_total", "counter", "Batches ClickHouse stored.", f.batches);
    t.single("ombrix_ship_batches_retried_total", "counter", "Sends of a batch that failed (tried again later).",
             f.retried);
    t.single("ombrix_ship_lines_dropped_total", "counter", "Lines dropped from the spool past its bound.",
             f.dropped_lines);
    t.single("ombrix_ship_batches_dropped_total", "counter", "Batches dropped from the spool past its bound.",
             f.dropped_batches);
    t.single("ombrix_ship_spool_batches", "gauge", "Batches in the spool, not yet stored.", f.spool_batches);
    t.single("ombrix_ship_spool_lines", "gauge", "Lines in the spool, not yet stored.", f.spool_lines);
    t.single("ombrix_ship_spool_bytes", "gauge", "Bytes in the spool.", f.spool_bytes);
    t.single("ombrix_ship_ring_drops_total", "counter",
             "Records the ring's writers could not publish since the shipper opened it.", f.ring_drops);
    t.head("ombrix_ship_lag_seconds", "gauge", "Age of the oldest data not yet stored.");
    t.lit("ombrix_ship_lag_seconds ");
    t.i64(f.lag_s);
    t.lit("\n");
    t.head("ombrix_ship_start_time_seconds", "gauge", "When the shipper started, in seconds since the epoch.");
    t.lit("ombrix_ship_start_time_seconds ");
    t.i64(f.started);
    t.lit("\n");
    t.single("ombrix_ship_endpoints", "gauge", "Endpoints with series of their own.", n);
    t.single("ombrix_ship_endpoints_limit", "gauge",
             "Endpoints that get series of their own (--metrics-endpoints); later ones are counted as (other).",
             m.max_endpoints());

    auto each = [&](auto put) {
        for (size_t i = 0; i < n; i++) {
            put(std::string_view(labels_[i]), rows_[i]);
        }
        if (other) {
            put(std::string_view(kOtherLabels), other_);
        }
    };

    /* Rows of 1,000 endpoints are about 6 MB: room for all of it once. */
    ombrix_sbuf_reserve(out, (n + other) * 6400 + 4096);
    t.head("ombrix_request_duration_seconds", "histogram", "Duration of PHP requests, by endpoint.");
    each([&](std::string_view labels, const em::counts &c) {
        uint64_t cum = 0;
        for (size_t i = 0; i <= em::kBounds; i++) {
            cum += c.bucket[i];
            t.lit("ombrix_request_duration_seconds_bucket{");
            t.str(labels);
            t.str(le.s[i]);
            t.u64(cum);
            t.lit("\n");
        }
        t.lit("ombrix_request_duration_seconds_sum{");
        t.str(labels);
        t.lit("} ");
        t.seconds(c.sum_us);
        t.lit("\nombrix_request_duration_seconds_count{");
        t.str(labels);
        t.lit("} ");
        t.u64(cum);
        t.lit("\n");
    });
    t.head("ombrix_requests_total", "counter", "PHP requests, by endpoint and status class.");
    each([&](std::string_view labels, const em::counts &c) {
        for (size_t s = 0; s < em::kStatusClasses; s++) {
            t.lit("ombrix_requests_total{");
            t.str(labels);
            t.lit(",status=\"");
            ombrix_sbuf_puts(out, em::kStatusText[s]);
            t.lit("\"} ");
            t.u64(c.status[s]);
            t.lit("\n");
        }
    });
    struct per_endpoint {
        const char *name, *help;
        uint64_t em::counts::*v;
    };
    static const per_endpoint counters[] = {
        {"ombrix_statements_total", "SQL statements run by PHP requests, by endpoint.", &em::counts::statements},
        {"ombrix_outgoing_calls_total", "Outgoing HTTP calls made by PHP requests, by endpoint.", &em::counts::calls},
        {"ombrix_php_errors_total", "PHP errors, warnings and notices recorded in requests, by endpoint.",
         &em::counts::errors},
        {"ombrix_requests_continued_total",
         "PHP requests that continued a caller's trace (a valid traceparent: the line's parent_span_id), by endpoint.",
         &em::counts::continued},
    };
    for (const per_endpoint &pe : counters) {
        t.head(pe.name, "counter", pe.help);
        const std::string open = std::string(pe.name) + "{";
        each([&](std::string_view labels, const em::counts &c) {
            t.str(open);
            t.str(labels);
            t.lit("} ");
            t.u64(c.*pe.v);
            t.lit("\n");
        });
    }
}

/* ---- the address ------------------------------------------------------- */

bool parse_listen(const std::string &text, listen_address *out, std::string *err)
{
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *err = "an IPv6 address is written [ADDR]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out->v6 = true;
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            *err = "ADDR:PORT wanted (an IPv6 address in brackets: [::1]:9464)";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        out->v6 = false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || port[0] < '0' || port[0] > '9' || *end != '\0' || errno != 0 || p > 65535) {
        *err = "the port is a number from 0 to 65535";
        return false;
    }
    out->sa = {};
    if (out->v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&out->sa);
        if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
            *err = "\"" + host + "\" is not an IPv6 address";
            return false;
        }
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(p));
        out->len = sizeof(sockaddr_in6);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&out->sa);
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
            *err = "\"" + host + "\" is not an IPv4 address (names are not looked up)";
            return false;
        }
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(p));
        out->len = sizeof(sockaddr_in);
    }
    out->host = host;
    return true;
}

} // namespace ombrix::ship
