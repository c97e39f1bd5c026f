/*
 * Shipping trace lines into ClickHouse: the pieces of ombrix-ship that work
 * without its command line, so the tests can drive them directly.
 *
 *   line  --row_writer-->  JSONEachRow row  --batch-->  gzip body
 *         --spool (a directory, atomic files)-->  sender (HTTP, libcurl)
 *
 * Lines come from the trace file (file_follower, which follows renames and
 * copytruncate and keeps its place in a state file) or from the ring (the
 * collector's drain code, see tools/collect/collect.h). docs/shipping.md describes
 * the tool.
 */
#ifndef OMBRIX_TOOLS_SHIP_H
#define OMBRIX_TOOLS_SHIP_H

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "tools/clickhouse.h"
#include <sys/types.h>
#include <zlib.h>

#include "src/core/sbuf.h"
#include "tools/clickhouse.h"
#include "tools/lib/lines.h"
#include "tools/report/report.h"

namespace ombrix::ship {

/* ---- rows --------------------------------------------------------------- */

/* One trace line -> one ClickHouse row in JSONEachRow: the fixed members as
 * plain columns, the server's name added, and the lists (statements, HTTP
 * calls, errors, marks, components) column-wise as Nested columns
 * ("queries.sql":[...],"queries.ms":[...]), which ClickHouse 18.16 reads
 * where it cannot read arrays of objects. */
class row_writer {
  public:
    explicit row_writer(std::string server);
    ~row_writer();
    row_writer(const row_writer &) = delete;
    row_writer &operator=(const row_writer &) = delete;
    /* Appends the row for the line (without its line feed; followed by at
     * least report::line_parser::padding readable bytes) and a line feed to
     * `out`. On anything but ok, `out` is unchanged. `ts` (optional) gets
     * the line's time. */
    report::parse_result add(const char *line, size_t len, size_t capacity, ombrix_sbuf_t *out, uint64_t *ts = nullptr);
    /* The same for a line in a buffer without padding (copied first). */
    report::parse_result add_copy(const char *line, size_t len, ombrix_sbuf_t *out, uint64_t *ts = nullptr);
    /* The same row from a trace record of layout revision `version` (as
     * ombrix_trace_format_of_type gives it for the ring record's type),
     * decoded directly: byte for byte the row add() makes of the
     * collector's line for the record (ombrix_collect_render). not_json
     * when the record does not decode (`decode_status`, optional, gets the
     * decoder's status, OMBRIX_TRACE_OK otherwise, and `where` the offset
     * at which decoding stopped) or when the collector's
     * line of it would not read as a line either (UTF-8 that the reader's
     * repair leaves broken); `out` is then unchanged. */
    report::parse_result add_record(unsigned version, const void *payload, uint32_t len, ombrix_sbuf_t *out,
                                    uint64_t *ts = nullptr, int *decode_status = nullptr, uint32_t *where = nullptr);
    /* The line the last add() or add_record() read (valid after it
     * returned ok, until the next one): the live metrics count it without
     * parsing it again. */
    const report::trace_line &line() const { return line_; }

  private:
    report::parse_result put_row(ombrix_sbuf_t *out, uint64_t *ts);
    struct impl; /* the report's line reader, reading every member */
    std::unique_ptr<impl> impl_;
    std::string server_;
    report::trace_line line_;
    std::string copy_;
    uint64_t repaired_ = 0;
};

/* One column of the table, in the table's order: a Nested member is named
 * "list.key" and holds an Array of `type`. `since`: the schema revision
 * that added it (OMBRIX_TRACE_SCHEMA_REVISION is the current one). */
struct column {
    std::string name;
    std::string type;
    unsigned since = 1;
    bool nested = false;
};

/* The table's columns, made from the field list (trace_fields.h). */
std::vector<column> columns();

/* The CREATE statements: for one server (`cluster` empty), or the table of
 * each shard plus a Distributed table over it. ClickHouse 18.16 and later. */
std::string schema(const std::string &database, const std::string &table, const std::string &cluster);

/* The ALTER TABLE statements that bring a table made by an older
 * ombrix-ship to the current columns: for each schema revision after the
 * first, a comment naming it and one ALTER (ADD COLUMN ... AFTER ...) for
 * the table (`cluster` empty) or for the table of the shard and the
 * Distributed table. ClickHouse 18.16 knows no ADD COLUMN IF NOT EXISTS:
 * a table gets the statements of the revisions after its own, once (a
 * second time fails on the first column, changing nothing). Empty when
 * no revision added a column. */
std::string schema_upgrade(const std::string &database, const std::string &table, const std::string &cluster);

/* ---- batches ------------------------------------------------------------ */

/* Rows compressed with gzip as they come, so a batch in memory is its
 * compressed size plus a small window. */
class batch {
  public:
    batch();
    ~batch();
    batch(const batch &) = delete;
    batch &operator=(const batch &) = delete;
    /* The rows buffer to append to; call compress_some() after. */
    ombrix_sbuf_t *rows() { return &rows_; }
    void row_added(uint64_t ts);
    /* Moves the rows appended so far into the compressed body once there
     * are enough of them to be worth it. */
    bool compress_some();
    /* Ends the gzip stream; the body is then complete. False when zlib
     * failed (out of memory). */
    bool finish();
    const std::vector<unsigned char> &body() const { return body_; }
    uint64_t lines() const { return lines_; }
    uint64_t first_ts() const { return first_ts_; }
    bool empty() const { return lines_ == 0; }
    void reset();

  private:
    bool deflate_rows(int flush);
    z_stream z_{};
    bool z_ready_ = false;
    ombrix_sbuf_t rows_{};
    std::vector<unsigned char> body_;
    uint64_t lines_ = 0, first_ts_ = 0;
};

/* ---- the spool ---------------------------------------------------------- */

struct spool_entry {
    uint64_t seq = 0;
    uint64_t lines = 0;
    uint64_t bytes = 0;
    int64_t made = 0; /* wall-clock seconds */
    std::string path;
};

struct spool_figures {
    uint64_t batches = 0, bytes = 0, lines = 0;      /* held now */
    uint64_t dropped_batches = 0, dropped_lines = 0; /* past the bound, this run */
    int64_t oldest_made = 0;                         /* 0: empty */
};

/* A directory of batches, each one file written atomically (a temporary
 * file, fsync, rename) and removed only once ClickHouse stored it. Bounded
 * by size on disk: before a batch that would take the spool past the
 * bound is written, the oldest batches are dropped to make room (never
 * the one being sent), and that is said. Only a batch larger than the
 * bound by itself, or beside the one being sent, takes it past.
 * Shared by the reading thread (put) and the sending thread (next, done,
 * release). */
class spool {
  public:
    spool() = default;
    ~spool();
    spool(const spool &) = delete;
    spool &operator=(const spool &) = delete;
    /* Makes the directory when needed, takes it for this process (a
     * second shipper on the same spool is refused), removes temporary
     * files left by a run that died, and takes the batches found there,
     * oldest first. */
    bool open(const std::string &dir, uint64_t max_bytes, std::string *err);
    /* Whether a batch of `bytes` fits without dropping anything (always
     * true for an empty spool: a batch larger than the bound is kept). */
    bool fits(uint64_t bytes) const;
    /* Makes room (see above), then writes the batch; false (nothing
     * written, the room made all the same) when the file cannot be
     * written. Dropped batches are reported in `dropped` (may be null). */
    bool put(const void *body, size_t len, uint64_t lines, std::string *err,
             std::vector<spool_entry> *dropped = nullptr);
    /* The oldest batch not being sent, waiting up to `wait_ms` for one;
     * false when there is none (or stop() was called). */
    bool next(spool_entry *e, long wait_ms);
    /* The batch was stored by ClickHouse: removed. */
    void done(const spool_entry &e);
    /* Sending failed: the batch stays, first in line. */
    void release(const spool_entry &e);
    /* Waits up to `wait_ms` until fits(bytes) or stop(). */
    bool wait_for_room(uint64_t bytes, long wait_ms);
    /* Waits up to `wait_ms` until the spool is empty. */
    bool wait_empty(long wait_ms);
    void stop();
    spool_figures figures() const;
    const std::string &dir() const { return dir_; }

  private:
    bool fits_locked(uint64_t bytes) const;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string dir_;
    uint64_t max_ = 0, next_seq_ = 1, bytes_ = 0, lines_ = 0;
    std::deque<spool_entry> entries_; /* oldest first */
    uint64_t sending_ = 0;            /* seq in flight, 0: none */
    uint64_t dropped_batches_ = 0, dropped_lines_ = 0;
    bool stopped_ = false;
    int lock_fd_ = -1;
};

/* ---- following the trace file ------------------------------------------- */

/* Where reading stands in one file: the end of the last line handed out,
 * and that line's length and hash (to recognise the file again). */
struct file_mark {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t off = 0;
    uint32_t tail_len = 0;
    uint64_t tail_hash = 0;
};

/* Follows the trace file like `tail -F`, line by line, across rotation:
 *  - renamed away (logrotate's default): the old file is read on beside the
 *    new one (PHP workers write to the file they opened until they look at
 *    the path again) until the next rename, when it is read to its end;
 *  - copied and truncated (copytruncate): the lines written between the
 *    last read and the copy are read from the copy, found in the same
 *    directory by the last line read; then the file is read from its start.
 * The two mix in any order: a renamed file, a copy being read and the file
 * at the path are three places of their own. Its place (device, inode,
 * offset of each file) is written to a state file after each batch reached
 * the spool, atomically; a restart goes on from there, finding a file
 * renamed meanwhile by device and inode. */
class file_follower {
  public:
    using line_fn = void (*)(void *ctx, const char *line, size_t len, size_t capacity);

    explicit file_follower(std::string path, std::string state_path);
    ~file_follower();
    file_follower(const file_follower &) = delete;
    file_follower &operator=(const file_follower &) = delete;

    /* Reads the state file (when there is one) and opens what it names.
     * Messages for the user (a state that names a file no longer there)
     * go to `note`. False only on an unreadable state file. */
    bool start(std::string *note, std::string *err);
    /* Reads complete lines (at most `max_lines`) and hands out each that
     * is not blank, with the padding the line reader needs behind it, as
     * tools/lib/lines.h splits them; one longer than report::kMaxLine is
     * passed over unread and told in `note`. Looks for rotation when the
     * files are read to their end. Returns the number of lines read. */
    size_t poll(line_fn fn, void *ctx, size_t max_lines, std::string *note);
    /* Writes the place after the last line handed out; atomically. */
    bool save(std::string *err) const;
    /* What save() would write. */
    std::string state_text() const;
    /* Bytes not yet read or handed out, in all files followed. */
    uint64_t behind() const;
    /* Lines passed over for their length since the start: read, and not
     * trace lines, in the shipper's figures. */
    uint64_t too_long_lines() const { return too_long_total_; }

  private:
    struct source {
        int fd = -1;
        file_mark mark;        /* after the last line handed out */
        uint64_t read_off = 0; /* bytes read into lines */
        /* The bytes [mark.off, read_off) not yet handed out as lines. */
        tools::line_buffer lines{report::line_parser::padding, report::kMaxLine};
        std::string last_line; /* the last line handed out, with its line feed */
        void close_fd();
    };
    bool open_at(source &s, const char *name, uint64_t off);
    size_t read_lines(source &s, line_fn fn, void *ctx, size_t max_lines, bool *at_end);
    void passed(source &s, const tools::line &l);
    bool tail_matches(const source &s) const;
    bool find_in_dir(const file_mark &m, std::string *found) const;
    bool find_copy(const source &s, std::string *found) const;
    void check_rotation(std::string *note);

    std::string path_, state_path_;
    uint64_t too_long_ = 0;       /* lines skipped for their length, not yet told */
    uint64_t too_long_total_ = 0; /* and in all */
    source cur_;                  /* the file at the path */
    source old_;                  /* renamed away, read on until the next rename */
    source copy_;                 /* the copy of a truncated file: read to its end, then let go */
};

uint64_t hash_bytes(const char *p, size_t n);

/* ---- sending ------------------------------------------------------------ */

struct target {
    std::string url = clickhouse::kDefaultUrl;
    std::string database = clickhouse::kDefaultDatabase;
    std::string table = clickhouse::kDefaultTable;
    std::string user, password;
    long timeout_s = 60;
};

/* One INSERT ... FORMAT JSONEachRow over ClickHouse's HTTP interface, the
 * body gzip-compressed, through one libcurl handle (kept alive). */
class sender {
  public:
    sender();
    ~sender();
    sender(const sender &) = delete;
    sender &operator=(const sender &) = delete;
    bool init(const target &t, std::string *err);
    /* 200 when ClickHouse stored the batch; otherwise the HTTP status (0
     * when there was no answer) with ClickHouse's own message or libcurl's
     * in `err`. */
    long send(const void *body, size_t len, std::string *err);

  private:
    clickhouse::client http_;
    std::string params_;
};

/* Whether waiting can change ClickHouse's answer to an INSERT: not for
 * HTTP 401, 403 or 404, nor for the error codes of a missing table (60)
 * or database (81), of a user, password or address the server does not
 * take (192 to 195, 516), of a user without the right (164 readonly, 497).
 * The code is read from the answer ("Code: 60, e.displayText() = ..." in
 * 18.16, "Code: 60. DB::Exception: ..." later). Returns the cause in a few
 * words for the user, or nullptr (a server overloaded, a timeout, no
 * answer, anything else: tried again later). */
const char *refusal_cause(long status, std::string_view answer);

/* Backoff before retry `attempt` (1, 2, ...): 1 s doubling up to `max_ms`. */
long backoff_ms(unsigned attempt, long max_ms);

/* The wait after `attempt` failed sends in a row (1, 2, ...): the backoff
 * up to 60 s while ClickHouse answers and refuses (a password, a table, a
 * server that is overloaded), up to 5 s while it does not answer at all:
 * a try then costs it nothing, and the spool starts draining within 5 s of
 * its return however long it was away. */
constexpr long kRetryMaxRefusedMs = 60000;
constexpr long kRetryMaxUnreachableMs = 5000;
long retry_wait_ms(unsigned attempt, bool answered);

/* ---- live metrics ------------------------------------------------------- */

/* The statistics line's figures, for the metrics endpoint too. */
struct ship_figures {
    uint64_t read = 0, malformed = 0, shipped = 0, batches = 0, retried = 0, spooled = 0;
    uint64_t spool_batches = 0, spool_lines = 0, spool_bytes = 0; /* held now */
    uint64_t dropped_lines = 0, dropped_batches = 0;
    uint64_t ring_drops = 0;
    int64_t lag_s = 0;
    int64_t started = 0; /* wall-clock seconds */
};

/* A label value of Prometheus' text format (between its quotes): backslash,
 * double quote and line feed escaped, each byte that is not part of a
 * well-formed UTF-8 sequence written as '?'. */
void append_label_value(std::string *out, std::string_view v);

/* Per endpoint (host, method and the URI fingerprint with identifiers
 * folded: the report's endpoint) a histogram of durations with fixed
 * buckets and counters of requests by status class, statements, outgoing
 * calls and PHP errors, cumulative since the start. At most
 * `max_endpoints` endpoints get rows of their own; the requests of later
 * ones are counted in one row labelled "(other)", so a site with millions
 * of URIs stays a bounded number of series. One thread adds (the reading
 * thread); renderers copy the counters under a short lock. */
class endpoint_metrics {
  public:
    /* Upper bounds of the finite buckets, in µs and as the `le` label
     * writes them; a last bucket (+Inf) takes everything above. */
    static constexpr size_t kBounds = 40;
    /* For a duration from 5 ms to 30 s, a quantile interpolated linearly
     * within its bucket (as histogram_quantile() does) is within this
     * much of the true one, relative to it: the estimate and the true
     * value are in one bucket, whose upper bound is at most 1.28 times
     * its lower one. docs/shipping.md states it. */
    static constexpr double kQuantileError = 0.28;
    static const uint64_t kBoundUs[kBounds];
    static const char *const kBoundText[kBounds];
    enum status_class { s1xx, s2xx, s3xx, s4xx, s5xx, s_other, kStatusClasses };
    static const char *const kStatusText[kStatusClasses];

    struct counts {
        uint64_t bucket[kBounds + 1] = {}; /* per bucket, not cumulative */
        uint64_t requests = 0, sum_us = 0;
        uint64_t status[kStatusClasses] = {};
        uint64_t statements = 0, calls = 0, errors = 0;
        uint64_t continued = 0; /* requests with a parent span: a caller's trace continued */
    };

    explicit endpoint_metrics(size_t max_endpoints);
    endpoint_metrics(const endpoint_metrics &) = delete;
    endpoint_metrics &operator=(const endpoint_metrics &) = delete;

    void add(const report::trace_line &t);

    static size_t bucket_of(uint64_t us);
    static status_class class_of(uint32_t status);
    size_t max_endpoints() const { return max_; }

  private:
    friend class metrics_renderer;
    mutable std::mutex mu_;
    size_t max_;
    /* The reading thread's alone. */
    report::string_map<uint32_t> ids_;
    std::string key_;
    /* Under mu_. */
    std::vector<counts> rows_;
    std::vector<std::string> labels_; /* host="...",method="...",fingerprint="..." */
    counts other_;
};

/* The text of GET /metrics (Prometheus' text format 0.0.4). It keeps its
 * copy of the counters and of the labels between scrapes, so a scrape
 * holds the metrics' lock only for a copy of the numbers (and of the
 * labels of endpoints new since the last one); the text is made after.
 * One renderer per thread that renders. */
class metrics_renderer {
  public:
    void render(const endpoint_metrics &m, const ship_figures &f, ombrix_sbuf_t *out);

  private:
    std::vector<endpoint_metrics::counts> rows_;
    std::vector<std::string> labels_;
    endpoint_metrics::counts other_;
};

/* ADDR:PORT for --metrics-listen: a numeric IPv4 address or an IPv6 one in
 * brackets ("127.0.0.1:9464", "[::1]:9464", "0.0.0.0:9464"); port 0 takes
 * any free port. */
struct listen_address {
    sockaddr_storage sa{};
    socklen_t len = 0;
    bool v6 = false;
    std::string host; /* as written, without brackets */
};
bool parse_listen(const std::string &text, listen_address *out, std::string *err);

/* GET /metrics over HTTP, served by libmicrohttpd in a thread of its own;
 * built only where libmicrohttpd is (OMBRIX_SHIP_METRICS_HTTP). */
class metrics_server {
  public:
    using figures_fn = ship_figures (*)(void *ctx);
    metrics_server();
    ~metrics_server();
    metrics_server(const metrics_server &) = delete;
    metrics_server &operator=(const metrics_server &) = delete;
    bool start(const listen_address &at, const endpoint_metrics &m, figures_fn figures, void *ctx, std::string *err);
    /* The port listened on (the one chosen for port 0). */
    unsigned port() const;
    void stop();

    struct impl; /* libmicrohttpd's callbacks' */

  private:
    std::unique_ptr<impl> impl_;
};

} // namespace ombrix::ship

#endif
