/*
 * The report over ClickHouse (ombrix-report --clickhouse): the table
 * ombrix-ship fills holds the lines of every server; the same aggregator
 * the trace files fill is filled here from ClickHouse's GROUP BY results,
 * so the same sorting and renderers make the same tables.
 *
 * Each request counts once: every query reads the table with FINAL (rows
 * sent twice share server, id and ts). The report's rules are computed on
 * the server where ClickHouse 18.16 can compute them exactly as the C++
 * does (microseconds, histogram buckets, folded paths, the host part of a
 * URL); the statement shapes are made here, by the same C++, from the
 * statements with their literals already shortened on the server (a digit
 * run to one "0", a quoted part to ''), which does not change the shape,
 * so statements differing only in literals arrive as one group.
 *
 * Percentiles: for each group ClickHouse returns the count, smallest and
 * largest microsecond value of each histogram bucket (histogram.h), which
 * are added into the group's histogram; so the percentile code is the
 * file report's, and its results are equal, not ClickHouse's estimates.
 * What this costs: one result row per group and bucket in use (at most
 * 64 buckets per power of two: about 1,700 for durations up to an hour).
 *
 * Memory is bounded by the number of groups in the answers (each answer
 * is read as it streams in, a row at a time), never by the number of rows
 * in the table.
 */
#ifndef OMBRIX_REPORT_CLICKHOUSE_SOURCE_H
#define OMBRIX_REPORT_CLICKHOUSE_SOURCE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/clickhouse.h"
#include "tools/lib/options.h"
#include "tools/report/report.h"

namespace ombrix::report::clickhouse {

struct source {
    std::string url; // ClickHouse's HTTP interface
    std::string database = ombrix::clickhouse::kDefaultDatabase, table = ombrix::clickhouse::kDefaultTable;
    std::vector<std::string> servers; // empty: every server
    std::string user, password, password_file;
    long timeout_s = 600;
};

/* ---- SQL ----------------------------------------------------------------- */

/* A database or table name: letters, digits and '_' (what ombrix-ship
 * accepts), at most 200 bytes. Written in backquotes. */
bool valid_identifier(std::string_view name);
/* A string literal: '...' with backslash and quote escaped (and the bytes
 * ClickHouse would read as escapes or end of text). */
std::string quote(std::string_view s);

/* The conditions every query has: the servers, the time range and the
 * report's filters. "1" when there is none. */
std::string where_sql(const source &s, const filter &f);
/* Only the servers and the time range (for the count of rows read). */
std::string range_sql(const source &s, const filter &f);

/* Expressions, as the C++ computes them:
 *  us_sql(x):        to_us(x) of a column in milliseconds;
 *  bucket_sql(u):    histogram::bucket_of(u) of a UInt64 expression (the
 *                    aliases p_e* are defined in it: one use per query);
 *  path_sql():       the endpoint's path (append_folded_path of uri_fp, or
 *                    uri when it has none);
 *  url_key_sql(u):   the scheme and authority of a URL (all url_host reads);
 *  sql_key_sql(q):   a statement with its literals shortened. */
std::string us_sql(std::string_view ms_column);
std::string bucket_sql(std::string_view us);
std::string path_sql();
std::string url_key_sql(std::string_view url);
std::string sql_key_sql(std::string_view sql);

/* hosts_left_out: the request hosts of the servers and time range, most
 * requests first, asked only when the filters left nothing. */
enum class query_kind { endpoints, durations, statements, hosts, errors, components, lines, hosts_left_out };
/* The SELECT for one part of the report, with FORMAT TabSeparated. */
std::string query_sql(query_kind k, const source &s, const filter &f);

/* ---- answers ------------------------------------------------------------- */

/* Splits one TabSeparated row (without its line feed) into its fields,
 * each unescaped. False on a broken escape. */
bool split_tsv(std::string_view line, std::vector<std::string> &fields);

/* Adds a group of `n` values of one histogram bucket, the smallest of them
 * `min_us` and the largest `max_us`, to `h`: the histogram then has the
 * counts and bounds it would have had from the values one by one. False
 * (nothing added) when the group is impossible (n 0, min above max, or the
 * two in different buckets). */
bool add_bucket(histogram &h, uint64_t n, uint64_t min_us, uint64_t max_us);

/* Runs one query; calls `row` with each row's fields as they arrive (it
 * returns false to stop, with a message in err). */
using row_fn = std::function<bool(const std::vector<std::string> &fields, std::string *err)>;
class runner {
  public:
    virtual ~runner() = default;
    virtual bool run(const std::string &sql, const row_fn &row, std::string *err) = 0;
};

/* Fills `agg` (made with the same filter) with the rows of every part. */
bool load(aggregator &agg, const source &s, const filter &f, runner &r, std::string *err);

/* ---- the tool ------------------------------------------------------------ */

/* The --clickhouse options, into `table`, filling `s` as they are read
 * (`s` outlives the reading). --password is refused in every form. */
void add_options(std::vector<cli::option> &table, source &s);
/* The options once all are read: the names checked, the user and the
 * password from the environment or the password file. */
bool finish_options(source &s, std::string *err, std::string *warning);
/* The rows of ClickHouse over HTTP into `agg`. */
bool read_clickhouse(const source &s, const filter &f, aggregator &agg, std::string *err);

/* The options' help text. */
extern const char kOptionsHelp[];

} // namespace ombrix::report::clickhouse

#endif
