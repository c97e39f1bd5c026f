/*
 * What the report's three formats (render_text.cc, render_json.cc,
 * render_html.cc) share: the tables and their columns, each column defined
 * once with what every format shows of it, and the way durations, shares
 * and times are written for people.
 */
#ifndef OMBRIX_REPORT_RENDER_H
#define OMBRIX_REPORT_RENDER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/report/report.h"

namespace ombrix::report::render {

/* ---- writing values for people ----------------------------------------- */

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

/* A duration in at most five characters: 850us, 9.9ms, 123ms, 1.23s. */
std::string dur_us(uint64_t us);
std::string dur_ms(double ms);
/* A mean that is often zero: "-" then. */
std::string dur_or_dash(double ms);
/* A share 0..1 as a percentage: "-" for none, "<1" below one per cent. */
std::string pct(double share);
/* Seconds since the epoch as "YYYY-MM-DD HH:MM:SS" (UTC). */
std::string utc(uint64_t ts);

/* Display width of UTF-8 text: one column per character. */
size_t width_of(std::string_view s);
/* Cut to at most `w` columns, ending in "~" when cut; control bytes shown
 * as spaces so that a message cannot move the cursor. */
std::string cut(std::string_view s, size_t w);

/* "3", or "3 of 40" when rows were left out, "+ other" after it when the
 * table has its "other" row. */
std::string of_total(size_t shown, size_t total, bool other);
/* The endpoints' labels, joined by ", ". */
std::string where_list(const std::vector<const endpoint_stats *> &where);

/* ---- the tables --------------------------------------------------------- */

/* What a cell holds; the kind says how each format writes it. */
enum class kind : uint8_t {
    text,       /* as it is */
    count,      /* a whole number */
    us,         /* a duration in µs: "1.23s"; JSON: milliseconds */
    ms,         /* a duration in ms: "1.23s" */
    mean_ms,    /* a mean duration in ms, often none: "-" for 0 */
    share,      /* a share 0..1: a whole percentage, "-" for none, "<1" */
    time_share, /* a share 0..1: a percentage with one decimal */
    megabytes,  /* one decimal below 1000 */
    mean,       /* a mean count: one decimal */
    endpoint,   /* an endpoint's label, or nothing: JSON "" */
    endpoints,  /* endpoints' labels, ", " between; JSON: an array */
};

struct cell {
    kind what = kind::text;
    std::string text;                                           /* text */
    uint64_t n = 0;                                             /* count, us */
    double v = 0;                                               /* ms, mean_ms, share, ... */
    const endpoint_stats *endpoint = nullptr;                   /* endpoint */
    const std::vector<const endpoint_stats *> *where = nullptr; /* endpoints */
};

/* One column of a table, in every format: the JSON member, the head of the
 * terminal table, the head of the page's table; a null name leaves the
 * column out of that format. A column with a `note` is shown in the
 * terminal table as a line of its own under the row, the note in front
 * ("on GET /x"; an endpoint kind without an endpoint gives no line). */
template <typename Row>
struct column {
    const char *key;  /* JSON member */
    const char *head; /* terminal table */
    unsigned width;   /* terminal columns (the lead column takes what is left) */
    bool left;        /* terminal alignment */
    const char *page; /* HTML table */
    const char *note; /* in the terminal: a line under the row, after this text */
    cell (*get)(const Row &);
};

/* A table: the JSON member and HTML id, the title; its columns in the
 * order of the JSON members, the `lead` one (what the row is: an endpoint,
 * a message) first in the terminal table and the page, taking the width
 * the other columns leave. With `lead_room`, the lead cell is cut in the
 * terminal to the line width less that many columns (12 at least on a
 * narrow line). */
template <typename Row>
struct table {
    const char *name;
    const char *title;
    bool profiled; /* the heading says how many requests were profiled */
    size_t lead;
    unsigned lead_room;
    std::span<const column<Row>> columns;
};

extern const table<endpoint_row> kEndpoints;
extern const table<shape_row> kShapes;
extern const table<host_row> kHosts;
extern const table<error_row> kErrors;
extern const table<component_row> kComponents;

/* One table of a report: its definition, its rows (after the limit), the
 * number of keys it had and its "other" row (empty or one). */
template <typename Row>
struct table_view {
    const table<Row> &def;
    size_t total;
    const std::vector<Row> &rows;
    const std::vector<Row> &other;

    /* Calls `f` for every row and then for the "other" row. */
    template <typename F>
    void each_row(F f) const
    {
        for (const Row &row : rows) f(row);
        for (const Row &row : other) f(row);
    }
};

/* Calls `f` with the view of every table, in the report's order. */
template <typename F>
void each_table(const report &r, F f)
{
    f(table_view<endpoint_row>{kEndpoints, r.endpoint_total, r.endpoints, r.other_endpoint});
    f(table_view<shape_row>{kShapes, r.shape_total, r.shapes, r.other_shape});
    f(table_view<host_row>{kHosts, r.host_total, r.hosts, r.other_host});
    f(table_view<error_row>{kErrors, r.error_total, r.errors, r.other_error});
    f(table_view<component_row>{kComponents, r.component_total, r.components, r.other_component});
}

/* The columns the terminal table or the page shows, lead first: calls `f`
 * with each column of `t` for which `shown` (a member pointer: head or
 * page) is set. */
template <typename Row, typename F>
void each_shown(const table<Row> &t, const char *column<Row>::*shown, F f)
{
    if (t.columns[t.lead].*shown != nullptr) f(t.columns[t.lead]);
    for (size_t i = 0; i < t.columns.size(); i++) {
        if (i != t.lead && t.columns[i].*shown != nullptr) f(t.columns[i]);
    }
}

/* A cell as the terminal table and the page write it. */
std::string shown(const cell &c);

} // namespace ombrix::report::render

#endif
