/*
 * Trace line summary: parses trace lines (one JSON object per line, the
 * format the extension and the collector write) and aggregates them into
 * per-endpoint, statement-shape, external-host, error and component
 * tables. Memory is bounded by the number of distinct endpoints, shapes,
 * hosts, errors and components, never by the number of lines.
 */
#ifndef OMBRIX_REPORT_REPORT_H
#define OMBRIX_REPORT_REPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/core/trace_fields.h"
#include "tools/report/histogram.h"

namespace ombrix::report {

/* ---- one parsed line -------------------------------------------------- */

/* Longest line fed to the parser. The longest line the extension or the
 * collector writes is about 3.1 MiB (every list at its cap: 100 statements
 * of 2047 bytes with five frames each, 50 calls, 1024 components, 50 marks,
 * 20 errors, every text byte escaped as \u00XX); a longer line is no trace
 * line, and is counted as malformed and skipped without being held. */
constexpr size_t kMaxLine = 8u << 20;

struct query_entry {
    std::string_view sql;
    double ms = 0;
    double t = 0;
    uint64_t rows = 0;
    uint32_t src = 0;
    uint32_t bt_first = 0, bt_count = 0; // into trace_line::frames
};

struct http_entry {
    std::string_view url;
    double ms = 0;
    uint32_t status = 0;
    double t = 0;
    uint32_t bt_first = 0, bt_count = 0; // into trace_line::frames
};

struct error_entry {
    std::string_view type;
    std::string_view msg;
    double t = 0;
    std::string_view file; // where it was raised ("-" when unknown); empty in older lines
    uint32_t line = 0;
};

struct component_entry {
    std::string_view name;
    uint64_t incl_ns = 0;
    uint64_t self_ns = 0;
    uint64_t calls = 0;
    double ms = 0, pct = 0;
};

struct mark_entry {
    std::string_view name;
    double t = 0;
};

struct frame_entry {
    std::string_view file;
    uint32_t line = 0;
    std::string_view fn; // an exception's frame only: its function
};

/* The line's "exception" (at most one): its previous-exception chain in
 * trace_line::exc_previous, its frames in trace_line::frames. */
struct exc_previous_entry {
    std::string_view cls;
    std::string_view msg;
};

struct exception_entry {
    std::string_view kind; // "uncaught" or "thrown"
    std::string_view cls;
    std::string_view msg;
    std::string_view file;
    uint32_t line = 0;
    uint32_t prev_first = 0, prev_count = 0;   // into trace_line::exc_previous
    uint32_t frame_first = 0, frame_count = 0; // into trace_line::frames
};

/* Views into the parser's buffers: valid until the next line is parsed.
 * The members the report does not use are read only by the shipper's
 * reader (tools/ship), which stores them all. */
struct trace_line {
    /* One member per number and text of the field list
     * (src/core/trace_fields.h), named by its key: ts, host, duration_ms,
     * level (0 summary .. 3 alert), n1, db_count, ... The widest first, so
     * that the line takes no more room than it must. */
#define OMBRIX_LINE_WIDE_U64(name) uint64_t name{};
#define OMBRIX_LINE_WIDE_NUM(name) double name{};
#define OMBRIX_LINE_WIDE_STR(name) std::string_view name;
#define OMBRIX_LINE_WIDE_U32(name)
#define OMBRIX_LINE_WIDE_LEVEL(name)
#define OMBRIX_LINE_WIDE_BOOL(name)
#define OMBRIX_LINE_NARROW_U64(name)
#define OMBRIX_LINE_NARROW_NUM(name)
#define OMBRIX_LINE_NARROW_STR(name)
#define OMBRIX_LINE_NARROW_U32(name) uint32_t name{};
#define OMBRIX_LINE_NARROW_LEVEL(name) int name{};
#define OMBRIX_LINE_NARROW_BOOL(name) bool name{};
#define OMBRIX_LINE_WIDE_F(name, json, when, from_req, bin, read, use) OMBRIX_LINE_WIDE_##read(name)
#define OMBRIX_LINE_NARROW_F(name, json, when, from_req, bin, read, use) OMBRIX_LINE_NARROW_##read(name)
#define OMBRIX_LINE_T(name, json, from_req, span, use) std::string_view name;
    OMBRIX_TRACE_FIELDS(OMBRIX_LINE_WIDE_F, OMBRIX_LINE_T, OMBRIX_TRACE_SKIP)
    OMBRIX_TRACE_FIELDS(OMBRIX_LINE_NARROW_F, OMBRIX_TRACE_SKIP, OMBRIX_TRACE_SKIP)
#undef OMBRIX_LINE_WIDE_U64
#undef OMBRIX_LINE_WIDE_NUM
#undef OMBRIX_LINE_WIDE_STR
#undef OMBRIX_LINE_WIDE_U32
#undef OMBRIX_LINE_WIDE_LEVEL
#undef OMBRIX_LINE_WIDE_BOOL
#undef OMBRIX_LINE_NARROW_U64
#undef OMBRIX_LINE_NARROW_NUM
#undef OMBRIX_LINE_NARROW_STR
#undef OMBRIX_LINE_NARROW_U32
#undef OMBRIX_LINE_NARROW_LEVEL
#undef OMBRIX_LINE_NARROW_BOOL
#undef OMBRIX_LINE_WIDE_F
#undef OMBRIX_LINE_NARROW_F
#undef OMBRIX_LINE_T
    std::vector<query_entry> queries;
    std::vector<http_entry> http_calls;
    std::vector<error_entry> errors;
    std::vector<component_entry> components;
    std::vector<mark_entry> marks;
    std::vector<frame_entry> frames;        // backtraces of queries and HTTP calls, the exception's frames
    std::vector<exception_entry> exception; // none or one
    std::vector<exc_previous_entry> exc_previous;
    unsigned unknown_fields = 0;

    void clear();
};

enum class parse_result {
    ok,
    not_json,      // not a JSON object, or torn
    wrong_type,    // a known field with a value of the wrong type
    missing_field, // a field every line has is absent
};

const char *parse_result_name(parse_result r);

/* Parses trace lines, reading the members the report uses (the others are
 * checked and skipped). The line must be followed by at least `padding`
 * readable bytes (their content does not matter). */
class line_parser {
  public:
    static const size_t padding;
    line_parser();
    ~line_parser();
    line_parser(const line_parser &) = delete;
    line_parser &operator=(const line_parser &) = delete;

    parse_result parse(const char *line, size_t len, size_t capacity, trace_line &out);
    /* Lines whose invalid UTF-8 was replaced by '?' before they parsed. */
    uint64_t repaired() const { return repaired_; }

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
    uint64_t repaired_ = 0;
};

/* Level names as the line writes them; -1 for an unknown name. */
int level_from_name(std::string_view name);
const char *level_name(int level);

/* The host part of a URL ("http://user@Example.com:8080/x" gives
 * "example.com:8080"); the URL itself when it has no scheme. */
std::string url_host(std::string_view url);

/* ---- filters and aggregation ------------------------------------------ */

/* Whether `host` ends in a port: ":" and digits after a name or after an
 * address in brackets ("[::1]:8080"); a bare IPv6 address has none. */
bool host_has_port(std::string_view host);
/* Whether the request host `line_host` is the host an operator asked for:
 * the same in any letter case, or, when `wanted` has no port, that host on
 * any port ("shop.test" matches "shop.test:8080", "shop.test:8080" only
 * itself). */
bool host_matches(std::string_view line_host, std::string_view wanted);

struct filter {
    uint64_t since = 0;     // ts >= since (0: no bound)
    uint64_t until = 0;     // ts < until (0: no bound)
    std::string host;       // host_matches (empty: all)
    std::string uri_prefix; // raw URI starts with it (empty: all)
    int min_level = 0;

    bool accepts(const trace_line &t) const;
};

/* Distinct keys each table keeps (endpoints, statement shapes, hosts,
 * errors, components); the rest of a table is folded into its one "other"
 * row, so memory stays bounded however varied the input. */
constexpr size_t kMaxKeys = 10000;
/* Hosts named when the filters leave nothing (filtered_hosts). */
constexpr size_t kShownHosts = 5;
/* Endpoints each statement shape, error or component remembers for "where
 * it weighs most"; later ones are summed under the other endpoints. */
constexpr size_t kMaxWhere = 64;
/* The endpoint index of the other endpoints. */
constexpr uint32_t kOtherEndpoint = UINT32_MAX;

/* Appends `path` (a URI path, with its query if any) with every path
 * segment that is plainly an identifier (all digits, a UUID, 16 or more hex
 * digits) replaced by "{id}": /product/12/reviews -> /product/{id}/reviews.
 * The query is kept as it is. */
void append_folded_path(std::string &out, std::string_view path);

/* A duration in milliseconds as the report counts it: whole microseconds,
 * rounded to nearest, halves away from zero (0 for nothing or less). Sums
 * are kept in these, exact whatever the order the values come in, so that
 * a report does not depend on the order of its lines (ClickHouse adds them
 * up in an order of its own: tools/report/clickhouse_source.cc). */
uint64_t to_us(double ms);
/* Microseconds as milliseconds, the double nearest to us / 1000. */
inline double us_to_ms(uint64_t us)
{
    return static_cast<double>(us) / 1000.0;
}

/* Per-endpoint totals and one duration histogram. The _ms members are the
 * _us sums in milliseconds (settle() sets them). */
struct endpoint_stats {
    std::string host, method, path;
    bool other = false; // the row of the endpoints beyond kMaxKeys
    uint64_t requests = 0;
    double total_ms = 0, cpu_ms = 0, peak_mb = 0;
    uint64_t status_5xx = 0, n1 = 0;
    uint64_t statements = 0;
    double sql_ms = 0, http_ms = 0, file_ms = 0, redis_ms = 0;
    uint64_t total_us = 0, cpu_us = 0, sql_us = 0, http_us = 0, file_us = 0, redis_us = 0;
    histogram durations; // µs

    void settle()
    {
        total_ms = us_to_ms(total_us);
        cpu_ms = us_to_ms(cpu_us);
        sql_ms = us_to_ms(sql_us);
        http_ms = us_to_ms(http_us);
        file_ms = us_to_ms(file_us);
        redis_ms = us_to_ms(redis_us);
    }
};

struct shape_stats {
    std::string shown; // first statement of this shape, literals as ?
    uint64_t count = 0;
    double total_ms = 0; // total_us in ms
    uint64_t total_us = 0;
    histogram durations;
    std::unordered_map<uint32_t, uint64_t> by_endpoint; // endpoint index -> µs
};

struct host_stats {
    std::string host;
    uint64_t count = 0, failed = 0;
    double total_ms = 0; // total_us in ms
    uint64_t total_us = 0;
    histogram durations;
};

struct error_stats {
    std::string type, msg;
    uint64_t count = 0;
    std::unordered_map<uint32_t, uint64_t> by_endpoint; // endpoint index -> count
};

struct component_stats {
    std::string name;
    uint64_t requests = 0, calls = 0;
    uint64_t incl_ns = 0, self_ns = 0;
    std::unordered_map<uint32_t, uint64_t> by_endpoint; // endpoint index -> incl ns
};

struct input_counts {
    uint64_t lines = 0; // non-empty lines read
    uint64_t bytes = 0;
    uint64_t malformed = 0; // lines skipped
    uint64_t not_json = 0, wrong_type = 0, missing_field = 0, too_long = 0;
    uint64_t filtered = 0; // parsed but outside the filters
    uint64_t unknown_fields = 0;
    uint64_t repaired = 0;
};

struct string_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using string_map = std::unordered_map<std::string, V, string_hash, std::equal_to<>>;

/* Adds `v` to the entry of endpoint `id`; an endpoint beyond the first
 * kMaxWhere goes to the entry of the other endpoints. */
template <typename V>
void add_where(std::unordered_map<uint32_t, V> &by, uint32_t id, V v)
{
    auto it = by.find(id);
    if (it == by.end()) {
        it = by.emplace(by.size() < kMaxWhere ? id : kOtherEndpoint, V{}).first;
    }
    it->second += v;
}

class aggregator {
  public:
    explicit aggregator(filter f = {}, size_t max_keys = kMaxKeys);

    /* Parses and counts one line (without its line feed). */
    void feed(const char *line, size_t len, size_t capacity);
    /* Counts an already parsed line (filters applied). */
    void add(const trace_line &t);
    /* A line too long to be read, skipped unread; its bytes as they pass. */
    void count_too_long()
    {
        counts_.lines++;
        counts_.malformed++;
        counts_.too_long++;
    }
    void count_skipped_bytes(uint64_t n) { counts_.bytes += n; }
    /* `n` requests of `host` that the filters left out (a source that
     * filters elsewhere tells them here); feed() counts its own. */
    void count_filtered_host(std::string_view host, uint64_t n);
    /* The hosts of the requests the filters left out, most requests
     * first (then by name), at most `n`: what the input has when the
     * filters leave nothing. The first kMaxKeys hosts are counted. */
    std::vector<std::pair<std::string, uint64_t>> filtered_hosts(size_t n) const;

    const input_counts &counts() const { return counts_; }
    uint64_t requests() const { return requests_; }
    uint64_t profiled() const { return profiled_; }
    double total_ms() const { return total_ms_; }
    uint64_t first_ts() const { return first_ts_; }
    uint64_t last_ts() const { return last_ts_; }
    const histogram &all_durations() const { return all_; }

    const std::vector<endpoint_stats> &endpoints() const { return endpoints_; }
    const string_map<shape_stats> &shapes() const { return shapes_; }
    const string_map<host_stats> &hosts() const { return hosts_; }
    const string_map<error_stats> &errors() const { return errors_; }
    const string_map<component_stats> &components() const { return components_; }
    /* An endpoint by index, kOtherEndpoint included. */
    const endpoint_stats &endpoint(uint32_t id) const
    {
        return id == kOtherEndpoint ? other_endpoint_ : endpoints_[id];
    }
    /* The "other" rows: what came after a table held kMaxKeys keys (null
     * when nothing did). */
    const endpoint_stats *other_endpoint() const { return other_endpoint_.requests ? &other_endpoint_ : nullptr; }
    const shape_stats *other_shape() const { return other_shape_.count ? &other_shape_ : nullptr; }
    const host_stats *other_host() const { return other_host_.count ? &other_host_ : nullptr; }
    const error_stats *other_error() const { return other_error_.count ? &other_error_ : nullptr; }
    const component_stats *other_component() const { return other_component_.requests ? &other_component_ : nullptr; }

    /* For a source that groups the lines elsewhere and hands over the
     * groups (tools/report/clickhouse_source.cc): the entry of each key,
     * made while the table has room, else the table's "other" entry. The
     * endpoint's path is already folded (append_folded_path). */
    uint32_t endpoint_id(std::string_view host, std::string_view method, std::string_view folded_path);
    /* The endpoint's index when it is in the table, else kOtherEndpoint. */
    uint32_t find_endpoint(std::string_view host, std::string_view method, std::string_view folded_path) const;
    endpoint_stats &endpoint_for(uint32_t id) { return id == kOtherEndpoint ? other_endpoint_ : endpoints_[id]; }
    /* `made` tells that the entry is new (its shown text still empty). */
    shape_stats &shape_for(std::string_view key, bool *made);
    host_stats &host_for(std::string_view host);
    error_stats &error_for(std::string_view type, std::string_view msg);
    component_stats &component_for(std::string_view name);
    /* Requests counted elsewhere: the summary's figures (the histogram of
     * all durations is all_durations_mut()). */
    void add_requests(uint64_t n, uint64_t total_us, uint64_t profiled, uint64_t first_ts, uint64_t last_ts);
    histogram &all_durations_mut() { return all_; }
    input_counts &counts_mut() { return counts_; }

  private:
    /* The statements of a request of endpoint `id`, by shape. */
    void add_statements(const trace_line &t, uint32_t id);
    uint32_t endpoint_index(const trace_line &t);
    uint32_t endpoint_key(std::string_view host, std::string_view method, std::string_view folded_path, bool make);

    filter filter_;
    line_parser parser_;
    trace_line line_;
    input_counts counts_;
    uint64_t requests_ = 0, profiled_ = 0;
    uint64_t total_us_ = 0;
    double total_ms_ = 0; // total_us_ in ms
    uint64_t first_ts_ = 0, last_ts_ = 0;
    histogram all_;
    std::vector<endpoint_stats> endpoints_;
    string_map<uint32_t> endpoint_ids_;
    string_map<shape_stats> shapes_;
    string_map<host_stats> hosts_;
    string_map<error_stats> errors_;
    string_map<component_stats> components_;
    size_t max_keys_;
    endpoint_stats other_endpoint_;
    shape_stats other_shape_;
    host_stats other_host_;
    error_stats other_error_;
    component_stats other_component_;
    string_map<uint64_t> filtered_hosts_;
    std::string key_, shown_, exception_text_;
};

/* ---- the report: sorted, limited rows ready to print ------------------ */

enum class sort_key { total, count, mean, p50, p95, p99, max, cpu, memory, errors, n1, sql, http };
bool sort_key_from_name(std::string_view name, sort_key *out);

struct endpoint_row {
    const endpoint_stats *e;
    double share; // of all request time, 0..1
    uint64_t p50_us, p95_us, p99_us, max_us;
};
struct shape_row {
    const shape_stats *s;
    uint64_t p95_us;
    const endpoint_stats *example;
};
struct host_row {
    const host_stats *h;
    uint64_t p95_us;
};
struct error_row {
    const error_stats *e;
    std::vector<const endpoint_stats *> where; // most frequent first, at most 3
};
struct component_row {
    const component_stats *c;
    std::vector<const endpoint_stats *> where; // heaviest first, at most 3
};

/* Where the requests came from, for the report's title: trace files (the
 * default), or the fleet's table in ClickHouse. */
struct report_source {
    bool clickhouse = false;
    std::string url, database, table; // ClickHouse
    std::vector<std::string> servers; // ClickHouse: empty for every server
};

/* "Trace report" for files; for ClickHouse "Fleet report from ClickHouse
 * db.table at URL, all servers" (or "servers a, b"). */
std::string report_title(const report_source &from);

struct report {
    const aggregator *agg;
    report_source from;
    size_t endpoint_total = 0, shape_total = 0, host_total = 0, error_total = 0, component_total = 0;
    std::vector<endpoint_row> endpoints;
    std::vector<shape_row> shapes;
    std::vector<host_row> hosts;
    std::vector<error_row> errors;
    std::vector<component_row> components;
    /* The "other" row of each table, shown after its rows whatever the
     * limit; empty when the table kept every key. */
    std::vector<endpoint_row> other_endpoint;
    std::vector<shape_row> other_shape;
    std::vector<host_row> other_host;
    std::vector<error_row> other_error;
    std::vector<component_row> other_component;
};

/* Sorts every table (descending by `key` where the table has it, else by
 * total time; errors by count) and keeps the first `limit` rows of each
 * (0: all); the "other" rows are apart. */
report build_report(const aggregator &agg, sort_key key, size_t limit);

/* The endpoint as one text: "GET example.com/path". */
std::string endpoint_label(const endpoint_stats &e);

/* ---- output ------------------------------------------------------------ */

struct text_style {
    bool colour = false;
    unsigned width = 100;
};

std::string render_text(const report &r, const text_style &style);
std::string render_json(const report &r);
std::string render_html(const report &r);
/* Whether `head` (the first bytes of a file) is the start of a page that
 * render_html wrote: it carries the page's generator mark, which no trace
 * line or other page has (or begins exactly as the pages of the versions
 * before the mark did). */
bool written_by_report(std::string_view head);
/* How many bytes of a file written_by_report needs at most. */
constexpr size_t kPageHeadBytes = 512;
/* The closing remark on skipped input ("skipped 3 malformed lines"), empty
 * when nothing was skipped. */
std::string skipped_note(const input_counts &c);

} // namespace ombrix::report

#endif
