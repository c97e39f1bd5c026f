#include "tools/report/report.h"

#include <algorithm>
#include <cmath>
#include <strings.h>

#include "src/core/shape.h"

namespace ombrix::report {

uint64_t to_us(double ms)
{
    // What llround does (halves away from zero), written out so that a
    // query can do exactly the same (clickhouse_source.cc: us_sql), and
    // defined for every value: the fraction v - floor(v) is exact.
    double v = ms * 1000.0;
    if (!(v >= 0.5)) {
        return 0;
    }
    if (v >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    double whole = std::floor(v);
    return static_cast<uint64_t>(whole) + (v - whole >= 0.5 ? 1 : 0);
}

namespace {

bool host_equal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* All digits, a UUID (8-4-4-4-12 hex digits) or 16 hex digits or more. */
bool is_identifier(std::string_view seg)
{
    if (seg.empty()) {
        return false;
    }
    bool digits = true, hex = true;
    for (char c : seg) {
        digits = digits && c >= '0' && c <= '9';
        hex = hex && is_hex(c);
    }
    if (digits || (hex && seg.size() >= 16)) {
        return true;
    }
    if (seg.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? seg[i] != '-' : !is_hex(seg[i])) {
            return false;
        }
    }
    return true;
}

bool all_digits(std::string_view s)
{
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

bool host_has_port(std::string_view host)
{
    size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || !all_digits(host.substr(colon + 1))) {
        return false;
    }
    std::string_view name = host.substr(0, colon);
    // "[::1]:8080" has one, "::1" and "fe80::1" none.
    return name.ends_with(']') || name.find(':') == std::string_view::npos;
}

bool host_matches(std::string_view line_host, std::string_view wanted)
{
    if (host_equal(line_host, wanted)) {
        return true;
    }
    if (wanted.empty() || host_has_port(wanted) || line_host.size() <= wanted.size() + 1
        || line_host[wanted.size()] != ':') {
        return false;
    }
    return host_equal(line_host.substr(0, wanted.size()), wanted) && all_digits(line_host.substr(wanted.size() + 1));
}

void append_folded_path(std::string &out, std::string_view path)
{
    size_t query = path.find('?');
    std::string_view rest = path.substr(0, query);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        out.append(is_identifier(seg) ? std::string_view("{id}") : seg);
        if (slash == std::string_view::npos) {
            break;
        }
        out.push_back('/');
        rest.remove_prefix(slash + 1);
    }
    if (query != std::string_view::npos) {
        out.append(path.substr(query));
    }
}

aggregator::aggregator(filter f, size_t max_keys) : filter_(std::move(f)), max_keys_(max_keys)
{
    other_endpoint_.other = true;
    other_shape_.shown = "(other statements)";
    other_host_.host = "(other hosts)";
    other_error_.msg = "(other errors)";
    other_component_.name = "(other components)";
}

bool filter::accepts(const trace_line &t) const
{
    if (since != 0 && t.ts < since) {
        return false;
    }
    if (until != 0 && t.ts >= until) {
        return false;
    }
    if (t.level < min_level) {
        return false;
    }
    if (!host.empty() && !host_matches(t.host, host)) {
        return false;
    }
    if (!uri_prefix.empty() && !t.uri.starts_with(uri_prefix)) {
        return false;
    }
    return true;
}

void aggregator::feed(const char *line, size_t len, size_t capacity)
{
    counts_.lines++;
    counts_.bytes += len + 1;
    parse_result r = parser_.parse(line, len, capacity, line_);
    counts_.repaired = parser_.repaired();
    switch (r) {
    case parse_result::ok: break;
    case parse_result::not_json:
        counts_.malformed++;
        counts_.not_json++;
        return;
    case parse_result::wrong_type:
        counts_.malformed++;
        counts_.wrong_type++;
        return;
    case parse_result::missing_field:
        counts_.malformed++;
        counts_.missing_field++;
        return;
    }
    counts_.unknown_fields += line_.unknown_fields;
    if (!filter_.accepts(line_)) {
        counts_.filtered++;
        count_filtered_host(line_.host, 1);
        return;
    }
    add(line_);
}

uint32_t aggregator::endpoint_index(const trace_line &t)
{
    // The fingerprint when the URI has a query, else the URI itself, with
    // identifiers in the path folded.
    std::string_view path = !t.uri_fp.empty() ? t.uri_fp : t.uri;
    shown_.clear();
    append_folded_path(shown_, path);
    return endpoint_key(t.host, t.method, shown_, true);
}

uint32_t aggregator::endpoint_key(std::string_view host, std::string_view method, std::string_view folded_path,
                                  bool make)
{
    key_.assign(host);
    key_.push_back('\0');
    key_.append(method);
    key_.push_back('\0');
    key_.append(folded_path);
    auto it = endpoint_ids_.find(std::string_view(key_));
    if (it != endpoint_ids_.end()) {
        return it->second;
    }
    if (!make || endpoints_.size() >= max_keys_) {
        return kOtherEndpoint;
    }
    uint32_t id = static_cast<uint32_t>(endpoints_.size());
    endpoint_stats &e = endpoints_.emplace_back();
    e.host.assign(host);
    e.method.assign(method);
    e.path.assign(folded_path);
    endpoint_ids_.emplace(key_, id);
    return id;
}

uint32_t aggregator::endpoint_id(std::string_view host, std::string_view method, std::string_view folded_path)
{
    return endpoint_key(host, method, folded_path, true);
}

uint32_t aggregator::find_endpoint(std::string_view host, std::string_view method, std::string_view folded_path) const
{
    std::string key(host);
    key.push_back('\0');
    key.append(method);
    key.push_back('\0');
    key.append(folded_path);
    auto it = endpoint_ids_.find(std::string_view(key));
    return it != endpoint_ids_.end() ? it->second : kOtherEndpoint;
}

shape_stats &aggregator::shape_for(std::string_view key, bool *made)
{
    *made = false;
    auto it = shapes_.find(key);
    if (it != shapes_.end()) {
        return it->second;
    }
    if (shapes_.size() >= max_keys_) {
        return other_shape_;
    }
    *made = true;
    return shapes_.emplace(std::string(key), shape_stats{}).first->second;
}

void aggregator::count_filtered_host(std::string_view host, uint64_t n)
{
    auto it = filtered_hosts_.find(host);
    if (it != filtered_hosts_.end()) {
        it->second += n;
    } else if (filtered_hosts_.size() < max_keys_) {
        filtered_hosts_.emplace(std::string(host), n);
    }
}

std::vector<std::pair<std::string, uint64_t>> aggregator::filtered_hosts(size_t n) const
{
    std::vector<std::pair<std::string, uint64_t>> out(filtered_hosts_.begin(), filtered_hosts_.end());
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (out.size() > n) {
        out.resize(n);
    }
    return out;
}

host_stats &aggregator::host_for(std::string_view host)
{
    auto it = hosts_.find(host);
    if (it != hosts_.end()) {
        return it->second;
    }
    if (hosts_.size() >= max_keys_) {
        return other_host_;
    }
    it = hosts_.emplace(std::string(host), host_stats{}).first;
    it->second.host.assign(host);
    return it->second;
}

error_stats &aggregator::error_for(std::string_view type, std::string_view msg)
{
    key_.assign(type);
    key_.push_back('\0');
    key_.append(msg);
    auto it = errors_.find(std::string_view(key_));
    if (it != errors_.end()) {
        return it->second;
    }
    if (errors_.size() >= max_keys_) {
        return other_error_;
    }
    it = errors_.emplace(key_, error_stats{}).first;
    it->second.type.assign(type);
    it->second.msg.assign(msg);
    return it->second;
}

component_stats &aggregator::component_for(std::string_view name)
{
    auto it = components_.find(name);
    if (it != components_.end()) {
        return it->second;
    }
    if (components_.size() >= max_keys_) {
        return other_component_;
    }
    it = components_.emplace(std::string(name), component_stats{}).first;
    it->second.name.assign(name);
    return it->second;
}

void aggregator::add_requests(uint64_t n, uint64_t total_us, uint64_t profiled, uint64_t first_ts, uint64_t last_ts)
{
    if (n == 0) {
        return;
    }
    requests_ += n;
    total_us_ += total_us;
    total_ms_ = us_to_ms(total_us_);
    profiled_ += profiled;
    if (first_ts_ == 0 || first_ts < first_ts_) {
        first_ts_ = first_ts;
    }
    if (last_ts > last_ts_) {
        last_ts_ = last_ts;
    }
}

void aggregator::add_statements(const trace_line &t, uint32_t id)
{
    for (const query_entry &q : t.queries) {
        size_t key_len = 0, shown_len = 0;
        key_.resize(q.sql.size() + 1);
        ombrix_sql_shape_text(q.sql.data(), q.sql.size(), key_.data(), key_.size(), &key_len, nullptr, 0, nullptr);
        key_.resize(std::min(key_len, q.sql.size()));
        bool made;
        shape_stats &s = shape_for(key_, &made);
        if (made) {
            // Digit runs become one "?", a quoted part three bytes.
            shown_.resize(q.sql.size() * 3 + 1);
            ombrix_sql_shape_text(q.sql.data(), q.sql.size(), nullptr, 0, nullptr, shown_.data(), shown_.size(),
                                  &shown_len);
            s.shown.assign(shown_.data(), std::min(shown_len, shown_.size() - 1));
        }
        uint64_t qus = to_us(q.ms);
        s.count++;
        s.total_us += qus;
        s.total_ms = us_to_ms(s.total_us);
        s.durations.add(qus);
        add_where(s.by_endpoint, id, qus);
    }
}

void aggregator::add(const trace_line &t)
{
    uint64_t us = to_us(t.duration_ms);
    add_requests(1, us, t.profiled ? 1 : 0, t.ts, t.ts);
    all_.add(us);

    uint32_t id = endpoint_index(t);
    endpoint_stats &e = endpoint_for(id);
    e.requests++;
    e.total_us += us;
    e.cpu_us += to_us(t.cpu_user_ms) + to_us(t.cpu_sys_ms);
    e.peak_mb = std::max(e.peak_mb, t.memory_peak_mb);
    e.status_5xx += t.status >= 500 && t.status <= 599;
    e.n1 += t.n1;
    e.statements += t.db_count;
    e.sql_us += to_us(t.db_ms);
    e.http_us += to_us(t.http_ms);
    e.file_us += to_us(t.file_ms);
    e.redis_us += to_us(t.redis_ms);
    e.settle();
    e.durations.add(us);

    add_statements(t, id);

    for (const http_entry &h : t.http_calls) {
        host_stats &hs = host_for(url_host(h.url));
        uint64_t hus = to_us(h.ms);
        hs.count++;
        hs.failed += h.status == 0 || h.status >= 500;
        hs.total_us += hus;
        hs.total_ms = us_to_ms(hs.total_us);
        hs.durations.add(hus);
    }

    for (const error_entry &er : t.errors) {
        error_stats &es = error_for(er.type, er.msg);
        es.count++;
        add_where(es.by_endpoint, id, uint64_t{1});
    }
    /* The exception behind a 500 page, which no error entry names, among
     * the errors as "exception" with "Class: message" (an uncaught one is
     * there already, as its E_ERROR entry). */
    for (const exception_entry &x : t.exception) {
        if (x.kind == "thrown") {
            exception_text_.assign(x.cls);
            exception_text_.append(": ");
            exception_text_.append(x.msg);
            error_stats &es = error_for("exception", exception_text_);
            es.count++;
            add_where(es.by_endpoint, id, uint64_t{1});
        }
    }

    for (const component_entry &c : t.components) {
        component_stats &cs = component_for(c.name);
        cs.requests++;
        cs.calls += c.calls;
        cs.incl_ns += c.incl_ns;
        cs.self_ns += c.self_ns;
        add_where(cs.by_endpoint, id, c.incl_ns);
    }
}

bool sort_key_from_name(std::string_view name, sort_key *out)
{
    static const struct {
        const char *name;
        sort_key key;
    } keys[] = {
        {"total", sort_key::total},   {"count", sort_key::count},   {"mean", sort_key::mean}, {"p50", sort_key::p50},
        {"p95", sort_key::p95},       {"p99", sort_key::p99},       {"max", sort_key::max},   {"cpu", sort_key::cpu},
        {"memory", sort_key::memory}, {"errors", sort_key::errors}, {"n1", sort_key::n1},     {"sql", sort_key::sql},
        {"http", sort_key::http},
    };
    for (const auto &k : keys) {
        if (name == k.name) {
            *out = k.key;
            return true;
        }
    }
    return false;
}

std::string endpoint_label(const endpoint_stats &e)
{
    if (e.other) {
        return "(other endpoints)";
    }
    std::string s = e.method;
    s += ' ';
    s += e.host;
    s += e.path;
    return s;
}

namespace {

template <typename Row, typename Value>
void sort_rows(std::vector<Row> &rows, Value value)
{
    // Ties keep a stable order by label, so output does not depend on
    // hash map order.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row &a, const Row &b) { return value(a) > value(b); });
}

template <typename Row>
void keep(std::vector<Row> &rows, size_t limit)
{
    if (limit != 0 && rows.size() > limit) {
        rows.resize(limit);
    }
}

template <typename Map, typename Row, typename Make>
std::vector<Row> rows_of(const Map &map, Make make)
{
    std::vector<Row> rows;
    rows.reserve(map.size());
    for (const auto &kv : map) {
        rows.push_back(make(kv.second));
    }
    return rows;
}

template <typename Count>
std::vector<const endpoint_stats *> heaviest(const std::unordered_map<uint32_t, Count> &by, const aggregator &agg,
                                             size_t n)
{
    // Equal weights in the order of the endpoints' labels, not of their
    // indexes: those follow the order the lines came in, which a report
    // over ClickHouse does not know.
    std::vector<std::pair<uint32_t, Count>> v(by.begin(), by.end());
    std::sort(v.begin(), v.end(), [&](const auto &a, const auto &b) {
        if (a.second != b.second) return a.second > b.second;
        const endpoint_stats &x = agg.endpoint(a.first), &y = agg.endpoint(b.first);
        return std::tie(x.other, x.host, x.path, x.method) < std::tie(y.other, y.host, y.path, y.method);
    });
    std::vector<const endpoint_stats *> out;
    for (size_t i = 0; i < v.size() && i < n; i++) {
        out.push_back(&agg.endpoint(v[i].first));
    }
    return out;
}

} // namespace

std::string report_title(const report_source &from)
{
    if (!from.clickhouse) {
        return "Trace report";
    }
    std::string t = "Fleet report from ClickHouse " + from.database + "." + from.table + " at " + from.url + ", ";
    if (from.servers.empty()) {
        return t + "all servers";
    }
    t += from.servers.size() == 1 ? "server " : "servers ";
    for (size_t i = 0; i < from.servers.size(); i++) {
        if (i != 0) t += ", ";
        t += from.servers[i];
    }
    return t;
}

namespace {

/* The endpoints' rows, sorted by `key`; `limit` of them kept. */
void endpoint_rows(report &r, const aggregator &agg, sort_key key, size_t limit)
{
    const auto &eps = agg.endpoints();
    auto endpoint_of = [&](const endpoint_stats &e) {
        return endpoint_row{&e,
                            agg.total_ms() > 0 ? e.total_ms / agg.total_ms() : 0.0,
                            e.durations.percentile(50),
                            e.durations.percentile(95),
                            e.durations.percentile(99),
                            e.durations.max()};
    };
    for (const endpoint_stats &e : eps) {
        r.endpoints.push_back(endpoint_of(e));
    }
    if (const endpoint_stats *o = agg.other_endpoint()) {
        r.other_endpoint.push_back(endpoint_of(*o));
    }
    // First by label, so that equal values come out in a fixed order.
    std::sort(r.endpoints.begin(), r.endpoints.end(), [](const endpoint_row &a, const endpoint_row &b) {
        return std::tie(a.e->host, a.e->path, a.e->method) < std::tie(b.e->host, b.e->path, b.e->method);
    });
    sort_rows(r.endpoints, [key](const endpoint_row &x) -> double {
        const endpoint_stats &e = *x.e;
        double n = static_cast<double>(e.requests);
        switch (key) {
        case sort_key::total: return e.total_ms;
        case sort_key::count: return n;
        case sort_key::mean: return e.total_ms / n;
        case sort_key::p50: return static_cast<double>(x.p50_us);
        case sort_key::p95: return static_cast<double>(x.p95_us);
        case sort_key::p99: return static_cast<double>(x.p99_us);
        case sort_key::max: return static_cast<double>(x.max_us);
        case sort_key::cpu: return e.cpu_ms / n;
        case sort_key::memory: return e.peak_mb;
        case sort_key::errors: return static_cast<double>(e.status_5xx) / n;
        case sort_key::n1: return static_cast<double>(e.n1) / n;
        case sort_key::sql: return e.sql_ms / n;
        case sort_key::http: return e.http_ms / n;
        }
        return e.total_ms;
    });
    r.endpoint_total = r.endpoints.size();
    keep(r.endpoints, limit);
}

/* The statement shapes' rows. */
void shape_rows(report &r, const aggregator &agg, sort_key key, size_t limit)
{
    auto shape_of = [&](const shape_stats &s) {
        auto where = heaviest(s.by_endpoint, agg, 1);
        return shape_row{&s, s.durations.percentile(95), where.empty() ? nullptr : where[0]};
    };
    r.shapes = rows_of<string_map<shape_stats>, shape_row>(agg.shapes(), shape_of);
    if (const shape_stats *o = agg.other_shape()) {
        r.other_shape.push_back(shape_of(*o));
    }
    std::sort(r.shapes.begin(), r.shapes.end(),
              [](const shape_row &a, const shape_row &b) { return a.s->shown < b.s->shown; });
    sort_rows(r.shapes, [key](const shape_row &x) -> double {
        switch (key) {
        case sort_key::count: return static_cast<double>(x.s->count);
        case sort_key::mean: return x.s->total_ms / static_cast<double>(x.s->count);
        case sort_key::p95: return static_cast<double>(x.p95_us);
        case sort_key::max: return static_cast<double>(x.s->durations.max());
        default: return x.s->total_ms;
        }
    });
    r.shape_total = r.shapes.size();
    keep(r.shapes, limit);
}

/* The external hosts' rows. */
void host_rows(report &r, const aggregator &agg, sort_key key, size_t limit)
{
    auto host_of = [](const host_stats &h) { return host_row{&h, h.durations.percentile(95)}; };
    r.hosts = rows_of<string_map<host_stats>, host_row>(agg.hosts(), host_of);
    if (const host_stats *o = agg.other_host()) {
        r.other_host.push_back(host_of(*o));
    }
    std::sort(r.hosts.begin(), r.hosts.end(),
              [](const host_row &a, const host_row &b) { return a.h->host < b.h->host; });
    sort_rows(r.hosts, [key](const host_row &x) -> double {
        switch (key) {
        case sort_key::count: return static_cast<double>(x.h->count);
        case sort_key::mean: return x.h->total_ms / static_cast<double>(x.h->count);
        case sort_key::p95: return static_cast<double>(x.p95_us);
        case sort_key::max: return static_cast<double>(x.h->durations.max());
        case sort_key::errors: return static_cast<double>(x.h->failed) / static_cast<double>(x.h->count);
        default: return x.h->total_ms;
        }
    });
    r.host_total = r.hosts.size();
    keep(r.hosts, limit);
}

/* The errors' rows, by count. */
void error_rows(report &r, const aggregator &agg, size_t limit)
{
    auto error_of = [&](const error_stats &e) { return error_row{&e, heaviest(e.by_endpoint, agg, 3)}; };
    r.errors = rows_of<string_map<error_stats>, error_row>(agg.errors(), error_of);
    if (const error_stats *o = agg.other_error()) {
        r.other_error.push_back(error_of(*o));
    }
    std::sort(r.errors.begin(), r.errors.end(), [](const error_row &a, const error_row &b) {
        return std::tie(a.e->type, a.e->msg) < std::tie(b.e->type, b.e->msg);
    });
    sort_rows(r.errors, [](const error_row &x) { return x.e->count; });
    r.error_total = r.errors.size();
    keep(r.errors, limit);
}

/* The components' rows. */
void component_rows(report &r, const aggregator &agg, sort_key key, size_t limit)
{
    auto component_of = [&](const component_stats &c) { return component_row{&c, heaviest(c.by_endpoint, agg, 3)}; };
    r.components = rows_of<string_map<component_stats>, component_row>(agg.components(), component_of);
    if (const component_stats *o = agg.other_component()) {
        r.other_component.push_back(component_of(*o));
    }
    std::sort(r.components.begin(), r.components.end(),
              [](const component_row &a, const component_row &b) { return a.c->name < b.c->name; });
    sort_rows(r.components, [key](const component_row &x) -> double {
        switch (key) {
        case sort_key::count: return static_cast<double>(x.c->calls);
        default: return static_cast<double>(x.c->incl_ns);
        }
    });
    r.component_total = r.components.size();
    keep(r.components, limit);
}

} // namespace

report build_report(const aggregator &agg, sort_key key, size_t limit)
{
    report r;
    r.agg = &agg;
    endpoint_rows(r, agg, key, limit);
    shape_rows(r, agg, key, limit);
    host_rows(r, agg, key, limit);
    error_rows(r, agg, limit);
    component_rows(r, agg, key, limit);
    return r;
}

std::string skipped_note(const input_counts &c)
{
    std::string s;
    if (c.malformed != 0) {
        s += "skipped " + std::to_string(c.malformed) + " malformed line" + (c.malformed == 1 ? "" : "s") + " (";
        const char *sep = "";
        auto part = [&](uint64_t n, const char *what) {
            if (n != 0) {
                s += sep + std::to_string(n) + " " + what;
                sep = ", ";
            }
        };
        part(c.not_json, "not JSON or torn");
        part(c.wrong_type, "with a field of the wrong type");
        part(c.missing_field, "missing a required field");
        std::string too_long = "longer than " + std::to_string(kMaxLine >> 20) + " MiB";
        part(c.too_long, too_long.c_str());
        s += ")";
    }
    if (c.unknown_fields != 0) {
        if (!s.empty()) s += "; ";
        s += "ignored " + std::to_string(c.unknown_fields) + " unknown field" + (c.unknown_fields == 1 ? "" : "s");
    }
    if (c.repaired != 0) {
        if (!s.empty()) s += "; ";
        s += std::to_string(c.repaired) + " line" + (c.repaired == 1 ? "" : "s")
            + " with invalid UTF-8 read with '?' in its place";
    }
    return s;
}

} // namespace ombrix::report
