/*
 * ombrix-ship: ships trace lines into ClickHouse.
 *
 *   ombrix-ship [options] --file TRACE_FILE | --ring RING
 *   ombrix-ship --schema [--upgrade] [--database D] [--table T] [--cluster NAME]
 *
 * Reads the trace file (following rotation, resuming from its state file)
 * or drains the ring, turns every line into a row with the server's name,
 * and sends batches of rows (at most --batch-lines lines or --batch-seconds
 * seconds) to ClickHouse's HTTP interface. Each batch is written to the
 * spool directory before it is sent and removed once ClickHouse answered
 * 200, so nothing is lost while ClickHouse is away; a ring record is taken
 * and the file's place saved only once its batch is in the spool. With
 * --metrics-listen it also serves live metrics per endpoint for Prometheus
 * (GET /metrics), counted from the same parsed lines. The ring is followed
 * as ombrix-collect follows it (tools/lib/ring_follow.h).
 * docs/shipping.md describes the tool.
 */
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <curl/curl.h>

#include "src/core/atomics.h"
#include "src/core/binrec.h"
#include "src/core/ring.h"
#include "tools/clickhouse.h"
#include "tools/collect/collect.h"
#include "tools/lib/options.h"
#include "tools/lib/ring_follow.h"
#include "tools/ship/ship.h"

using namespace ombrix::ship;

namespace {

enum exit_code {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_OPEN = 2,
    EXIT_CORRUPT = 3,
    EXIT_TRUNCATED = ombrix::tools::kExitTruncated,
    EXIT_SPOOL = 5,
    EXIT_LEFT = 6,
    EXIT_LISTEN = 7,
    EXIT_REFUSED = 8
};

/* --once: ClickHouse gave an answer that waiting cannot change (a wrong
 * password, a missing table): reading stops as on a signal, the batches
 * stay in the spool. */
std::atomic<int> g_refused{0};

bool stopping()
{
    return ombrix::tools::stop_requested() || g_refused.load(std::memory_order_relaxed) != 0;
}

void usage(FILE *f)
{
    std::fputs(
        "usage: ombrix-ship [options] --file TRACE_FILE | --ring RING\n"
        "       ombrix-ship --schema [--upgrade] [--database D] [--table T] [--cluster NAME]\n"
        "Ships trace lines into ClickHouse (INSERT ... FORMAT JSONEachRow over HTTP, gzip).\n"
        "  --file PATH            follow the trace file (rotation by rename or copytruncate)\n"
        "  --ring PATH            drain the ring file\n"
        "  --url URL              ClickHouse's HTTP interface (default http://127.0.0.1:8123/)\n"
        "  --database D           (default ombrix)\n"
        "  --table T              (default requests)\n"
        "  --server NAME          added to every row (default: the host name)\n"
        "  --user NAME            ClickHouse user (or OMBRIX_CLICKHOUSE_USER; default: default)\n"
        "  --password-file FILE   its password, the file's first line (or OMBRIX_CLICKHOUSE_PASSWORD)\n"
        "  --spool DIR            batches not yet stored (default /var/spool/ombrix-ship)\n"
        "  --spool-max BYTES      bound of the spool (default 1073741824)\n"
        "  --state FILE           place in the trace file (default SPOOL/state)\n"
        "  --batch-lines N        at most N lines a batch (default 10000)\n"
        "  --batch-seconds S      at most S seconds a batch (default 5)\n"
        "  --interval TIME        pause when there is nothing to read (default 200 ms; 1 ms to 1 d)\n"
        "  --stats-interval S     statistics line on stderr every S seconds (default 60, 0: at exit only)\n"
        "  --once                 ship what is there, wait until the spool is empty, exit; an answer\n"
        "                         that waiting cannot change (a wrong password, a missing table or\n"
        "                         database: HTTP 401, 403, 404) ends it at once, exit status 8\n"
        "  --owner USER, --max-size SIZE, --stall-timeout TIME   ring options, as ombrix-collect\n"
        "  --metrics-listen ADDR:PORT\n"
        "                         serve live metrics for Prometheus at http://ADDR:PORT/metrics\n"
        "                         (127.0.0.1:9464, [::1]:9464; port 0: any free port, said on stderr)"
#ifndef OMBRIX_SHIP_METRICS_HTTP
        "\n                         not in this build: it needs libmicrohttpd"
#endif
        "\n"
        "  --metrics-endpoints N  endpoints with series of their own (default 1000); later ones\n"
        "                         are counted together as host=\"(other)\",method=\"(other)\",fingerprint=\"(other)\"\n"
        "  --schema               print the CREATE statements (--cluster NAME: shards + Distributed)\n"
        "  --upgrade              with --schema: print the ALTER statements that give a table made\n"
        "                         by an older ombrix-ship the columns it lacks, by schema revision\n"
        "TIME is a number of milliseconds, or one with a unit: 250ms, 2s, 5m, 1h, 1d (--stall-timeout:\n"
        "0 to 1 d, default 2000 ms, 0 = never). SIZE is a number of bytes, or one with k, m or g, from\n"
        "65728 (the smallest ring) to 2^62 (default 1g). The same as ombrix-collect takes.\n"
        "Passwords are never taken from the command line.\n"
        "Exit status: 0 done, 1 bad command line, 2 the source cannot be opened, 3 the ring is corrupt,\n"
        "4 the ring was truncated while mapped, 5 the spool cannot be used, 6 --once: batches stay in\n"
        "the spool, 7 --metrics-listen cannot listen, 8 --once: ClickHouse refused a batch for a cause\n"
        "waiting cannot fix (the batches stay in the spool).\n",
        f);
}

// Holds a name to ASCII letters, digits and _, so that it can stand in a statement without
// quoting: my_table passes, my-table does not. The ranges are compared directly, so the locale has
// no say. An empty name fails, and a caller with an optional name has to test for that first.
bool name_ok(const std::string &s)
{
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

struct options {
    std::string file, ring, spool = "/var/spool/ombrix-ship", state, server, cluster, password_file;
    target to;
    uint64_t spool_max = 1073741824ull, batch_lines = 10000, batch_seconds = 5, interval_ms = 200, stats_s = 60,
             stall_ms = OMBRIX_RING_STALL_TIMEOUT_NS / 1000000;
    bool once = false, schema = false, upgrade = false;
    ombrix_collect_trust_t trust;
    std::string metrics_listen;
    listen_address metrics_at;
    uint64_t metrics_endpoints = 1000;
};

/* Figures of this run, shared by the two threads. */
struct figures {
    // The reading side writes read, malformed and spooled; the sending thread writes shipped,
    // batches and retried. Each counter is atomic by itself, so a snapshot taken in between can
    // show a batch as spooled that is also just being counted as shipped.
    std::atomic<uint64_t> read{0}, malformed{0}, shipped{0}, batches{0}, retried{0}, spooled{0};
    std::atomic<uint64_t> ring_drops{0};
    std::atomic<int64_t> open_batch_since{0}; /* wall-clock start of the batch being made, 0: none */
    int64_t started = static_cast<int64_t>(std::time(nullptr));
};

/* The figures now, for the statistics line and the metrics endpoint. */
ship_figures now_figures(const figures &f, const spool &sp)
{
    const spool_figures s = sp.figures();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The lag runs from the oldest data not yet stored: the oldest batch in the spool, or, with
    // none there, the start of the batch being made. With oldest_made 1000 and now 1012 the lag is
    // 12 s.
    const int64_t since = s.oldest_made != 0 ? s.oldest_made : f.open_batch_since.load();
    ship_figures o;
    o.read = f.read.load();
    o.malformed = f.malformed.load();
    o.shipped = f.shipped.load();
    o.batches = f.batches.load();
    o.retried = f.retried.load();
    o.spooled = f.spooled.load();
    o.spool_batches = s.batches;
    o.spool_lines = s.lines;
    o.spool_bytes = s.bytes;
    o.dropped_lines = s.dropped_lines;
    o.dropped_batches = s.dropped_batches;
    o.ring_drops = f.ring_drops.load();
    // A wall clock set back could put the start in the future; the lag is then 0 and not negative.
    o.lag_s = since != 0 && now > since ? now - since : 0;
    o.started = f.started;
    return o;
}

void print_stats(const figures &f, const spool &sp)
{
    const ship_figures s = now_figures(f, sp);
    // One JSON object on one line, so that a log reader can take it line by line. The key
    // "dropped" counts lines, "dropped_batches" the batches they were in.
    std::fprintf(stderr,
                 "{\"read\":%" PRIu64 ",\"malformed\":%" PRIu64 ",\"shipped\":%" PRIu64 ",\"batches\":%" PRIu64
                 ",\"retried\":%" PRIu64 ",\"spooled\":%" PRIu64 ",\"spool_batches\":%" PRIu64
                 ",\"spool_lines\":%" PRIu64 ",\"spool_bytes\":%" PRIu64 ",\"dropped\":%" PRIu64
                 ",\"dropped_batches\":%" PRIu64 ",\"ring_drops\":%" PRIu64 ",\"lag_s\":%" PRId64 "}\n",
                 s.read, s.malformed, s.shipped, s.batches, s.retried, s.spooled, s.spool_batches, s.spool_lines,
                 s.spool_bytes, s.dropped_lines, s.dropped_batches, s.ring_drops, s.lag_s);
    std::fflush(stderr);
}

/* Every --stats-interval seconds (never with 0): the statistics line. */
void stats_when_due(const options &o, const figures &fig, const spool &sp, uint64_t *next_stats)
{
    const uint64_t now = ombrix_collect_now_ms();
    if (o.stats_s != 0 && now >= *next_stats) {
        print_stats(fig, sp);
        *next_stats = now + o.stats_s * 1000;
    }
}

/* The body of the spooled batch `e` into `body`; false when it could not
 * be read (then the batch was dropped past the bound, and is done, or it
 * stays for a later try: `*gone` says which). */
bool read_batch(const spool_entry &e, std::vector<unsigned char> *body, bool *gone)
{
    FILE *f = std::fopen(e.path.c_str(), "rbe");
    *gone = f == nullptr;
    if (f == nullptr) {
        return false;
    }
    body->resize(e.bytes);
    const size_t got = std::fread(body->data(), 1, body->size(), f);
    std::fclose(f);
    return got == body->size();
}

/* The sending thread: oldest batch first, again and again with backoff
 * until ClickHouse took it. */
class send_loop {
  public:
    send_loop(const options &o, spool &sp, figures &fig, std::atomic<int> &quit)
        : o_(o), sp_(sp), fig_(fig), quit_(quit)
    {
    }

    void run()
    {
        std::string err;
        if (!s_.init(o_.to, &err)) {
            std::fprintf(stderr, "ombrix-ship: %s\n", err.c_str());
            return;
        }
        std::vector<unsigned char> body;
        while (!quit_.load()) {
            spool_entry e;
            if (!sp_.next(&e, 200)) {
                continue;
            }
            bool gone = false;
            if (!read_batch(e, &body, &gone)) {
                if (gone) {
                    sp_.done(e); /* dropped past the bound meanwhile (counted there) */
                    continue;
                }
                std::fprintf(stderr, "ombrix-ship: cannot read the batch %s; it stays\n", e.path.c_str());
                sp_.release(e);
                ombrix_collect_pause_ms(1000);
                continue;
            }
            const long status = s_.send(body.data(), body.size(), &err);
            if (status == 200) {
                stored(e);
                continue;
            }
            sp_.release(e);
            if (!failed(status, err)) {
                return;
            }
        }
    }

  private:
    /* ClickHouse took the batch. */
    void stored(const spool_entry &e)
    {
        sp_.done(e);
        fig_.shipped += e.lines;
        fig_.batches++;
        if (attempt_ != 0) {
            std::fprintf(stderr, "ombrix-ship: ClickHouse takes batches again\n");
        }
        attempt_ = 0;
        said_.clear();
    }

    /* ClickHouse did not take the batch (status 0: it was not reached):
     * said, then waited for before the next try. False when sending stops
     * (--once, and waiting cannot change the answer). */
    bool failed(long status, const std::string &err)
    {
        fig_.retried++;
        attempt_++;
        const long wait = retry_wait_ms(attempt_, status != 0);
        const char *cause = status > 0 ? refusal_cause(status, err) : nullptr;
        std::string msg = status == 0 ? "cannot reach ClickHouse at " + o_.to.url + ": " + err
                                      : "ClickHouse refused the batch (HTTP " + std::to_string(status) + "): " + err;
        if (cause != nullptr && o_.once) {
            std::fprintf(stderr,
                         "ombrix-ship: %s: %s; waiting will not change that: stopping (--once); the batches "
                         "stay in the spool\n",
                         cause, msg.c_str());
            std::fflush(stderr);
            g_refused = 1;
            return false;
        }
        say(msg, cause, wait);
        for (long waited = 0; waited < wait && !quit_.load(); waited += 100) {
            ombrix_collect_pause_ms(100);
        }
        return true;
    }

    /* Said once, and again every minute while it lasts. */
    void say(const std::string &msg, const char *cause, long wait)
    {
        if (msg == said_ && ombrix_collect_now_ms() - said_at_ < 60000) {
            return;
        }
        if (cause != nullptr) {
            std::fprintf(stderr,
                         "ombrix-ship: %s: %s; waiting will not change that: the batch stays in the spool, "
                         "tried again every %ld s at most until it is fixed, next try in %ld s\n",
                         cause, msg.c_str(), kRetryMaxRefusedMs / 1000, wait / 1000);
        } else {
            std::fprintf(stderr, "ombrix-ship: %s; the batch stays in the spool, next try in %ld s\n", msg.c_str(),
                         wait / 1000);
        }
        said_ = msg;
        said_at_ = ombrix_collect_now_ms();
    }

    const options &o_;
    spool &sp_;
    figures &fig_;
    std::atomic<int> &quit_;
    sender s_;
    unsigned attempt_ = 0;
    std::string said_;
    uint64_t said_at_ = 0;
};

/* Rows into the batch being made; shared by both sources. */
struct maker {
    // The rows, the batch and its clocks belong to the reading side alone and need no lock; the
    // counters in fig are what other threads see. started_ms means something only while the batch
    // holds a row.
    row_writer rows;
    batch b;
    figures &fig;
    endpoint_metrics *metrics; /* null without --metrics-listen */
    uint64_t started_ms = 0;
    uint64_t said_malformed = 0;

    maker(std::string server, figures &f, endpoint_metrics *m) : rows(std::move(server)), fig(f), metrics(m) {}

    void line(const char *p, size_t len, size_t capacity)
    {
        if (len == 0) {
            return;
        }
        fig.read++;
        uint64_t ts = 0;
        made(rows.add(p, len, capacity, b.rows(), &ts), ts);
    }

    /* A trace record from the ring, straight to its row: the row, the
     * figures and the metrics are those of the collector's line for it.
     * A record that does not decode makes no line, so it is not read
     * either; the walk reports and counts it. */
    int record(unsigned version, const uint8_t *payload, uint32_t len, uint32_t *where)
    {
        uint64_t ts = 0;
        int status = OMBRIX_TRACE_OK;
        const auto r = rows.add_record(version, payload, len, b.rows(), &ts, &status, where);
        if (status != OMBRIX_TRACE_OK) {
            return status;
        }
        fig.read++;
        made(r, ts);
        return OMBRIX_TRACE_OK;
    }

    /* The row just added (or not): counted, and the batch started. */
    void made(ombrix::report::parse_result r, uint64_t ts)
    {
        if (r != ombrix::report::parse_result::ok) {
            fig.malformed++;
            if (said_malformed++ < 10) {
                std::fprintf(stderr, "ombrix-ship: skipped a line that is not a trace line (%s)\n",
                             ombrix::report::parse_result_name(r));
            }
            return;
        }
        if (metrics != nullptr) {
            metrics->add(rows.line()); /* the line just read for the row */
        }
        if (b.empty()) {
            started_ms = ombrix_collect_now_ms();
            fig.open_batch_since = static_cast<int64_t>(std::time(nullptr));
        }
        b.row_added(ts);
        if (!b.compress_some()) {
            std::fprintf(stderr, "ombrix-ship: out of memory\n");
            std::exit(EXIT_SPOOL);
        }
    }

    bool due(const options &o) const
    {
        return !b.empty()
            && (b.lines() >= o.batch_lines || ombrix_collect_now_ms() - started_ms >= o.batch_seconds * 1000);
    }

    /* Ends the batch and writes it to the spool; for the ring, waits for
     * room first (the records stay in the ring meanwhile). False when it
     * could not be written (or stopped while waiting). */
    bool spool_it(spool &sp, bool wait_for_room)
    {
        if (!b.finish()) {
            std::fprintf(stderr, "ombrix-ship: out of memory\n");
            std::exit(EXIT_SPOOL);
        }
        if (wait_for_room) {
            bool said = false;
            while (!sp.fits(b.body().size())) {
                if (!said) {
                    std::fprintf(stderr,
                                 "ombrix-ship: the spool is full; the ring is not drained until there is room\n");
                    said = true;
                }
                if (stopping()) {
                    return false;
                }
                sp.wait_for_room(b.body().size(), 200);
            }
        }
        std::string err;
        std::vector<spool_entry> dropped;
        bool ok;
        for (;;) {
            ok = sp.put(b.body().data(), b.body().size(), b.lines(), &err, &dropped);
            if (ok || stopping()) {
                break;
            }
            std::fprintf(stderr, "ombrix-ship: cannot write to the spool: %s; trying again\n", err.c_str());
            ombrix_collect_pause_ms(1000);
        }
        if (!ok) {
            return false;
        }
        uint64_t lines = 0;
        for (const spool_entry &e : dropped) {
            lines += e.lines;
        }
        if (!dropped.empty()) {
            std::fprintf(stderr,
                         "ombrix-ship: the spool is at its bound: dropped the %zu oldest batches (%" PRIu64
                         " lines) to make room\n",
                         dropped.size(), lines);
        }
        fig.spooled += b.lines();
        b.reset();
        fig.open_batch_since = 0;
        return true;
    }
};

int ship_file(const options &o, spool &sp, figures &fig, endpoint_metrics *em, uint64_t &next_stats)
{
    file_follower follow(o.file, o.state);
    std::string note, err;
    if (!follow.start(&note, &err)) {
        std::fprintf(stderr, "ombrix-ship: %s\n", err.c_str());
        return EXIT_OPEN;
    }
    if (!note.empty()) {
        std::fprintf(stderr, "ombrix-ship: %s\n", note.c_str());
    }
    maker m(o.server, fig, em);
    std::string last_state = follow.state_text();
    uint64_t save_due = 0;
    auto on_line = [](void *ctx, const char *p, size_t len, size_t cap) {
        static_cast<maker *>(ctx)->line(p, len, cap);
    };
    for (;;) {
        note.clear();
        const size_t room = o.batch_lines - m.b.lines();
        const uint64_t long_before = follow.too_long_lines();
        const size_t n = follow.poll(on_line, &m, room, &note);
        /* A line too long to be a trace line is read, and malformed. */
        const uint64_t too_long = follow.too_long_lines() - long_before;
        fig.read += too_long;
        fig.malformed += too_long;
        if (!note.empty()) {
            std::fprintf(stderr, "ombrix-ship: %s\n", note.c_str());
        }
        const bool idle = n == 0;
        const bool end = stopping() || (idle && o.once); /* a signal ends it even under load */
        if (m.due(o) || (end && !m.b.empty())) {
            if (!m.spool_it(sp, false)) {
                return EXIT_SPOOL;
            }
            save_due = 1;
        }
        /* Lines that made no row (all malformed) move the place too. */
        if (m.b.empty() && (save_due || (idle && follow.state_text() != last_state))) {
            if (!follow.save(&err)) {
                std::fprintf(stderr, "ombrix-ship: cannot save the place read: %s\n", err.c_str());
            }
            last_state = follow.state_text();
            save_due = 0;
        }
        if (end) {
            return EXIT_OK;
        }
        stats_when_due(o, fig, sp, &next_stats);
        if (idle) {
            ombrix_collect_pause_ms(o.interval_ms);
        }
    }
}
/* The ring, read ahead of its read position: rows made from the records
 * peeked, and the records taken only once their batch is in the spool.
 * The follower holds the rings (a replaced one beside the new one for a
 * while). */
class ring_shipper {
  public:
    ring_shipper(const options &o, spool &sp, figures &fig, endpoint_metrics *em, uint8_t *buf)
        : o_(o), sp_(sp), fig_(fig), follower_(settings(o)), m_(o.server, fig, em), buf_(buf)
    {
    }

    /* Opens the ring, waiting for one unless --once: EXIT_OK, or
     * EXIT_OPEN (--once). Without a ring (stopped while waiting, or
     * refused) opened() is false. */
    int start()
    {
        if (!follower_.start(!o_.once)) {
            return o_.once ? EXIT_OPEN : EXIT_OK;
        }
        drops_at_start_ = ombrix_ring_drops(follower_.current());
        return EXIT_OK;
    }

    /* Ships until a signal, or with --once until nothing is left to read:
     * the exit status. */
    int run(uint64_t &next_stats)
    {
        for (;;) {
            bool half_full = false;
            const size_t got = read_rings(&half_full);
            if (code_ != EXIT_OK) {
                break;
            }
            const bool idle = got == 0;
            const bool end = stopping() || (idle && o_.once); /* a signal ends it even under load */
            if (m_.due(o_) || half_full || m_.b.lines() >= o_.batch_lines || end) {
                if (!flush()) {
                    break; /* stopped while the spool was full: the records stay in the ring */
                }
            }
            if (end) {
                break;
            }
            const uint64_t now = ombrix_collect_now_ms();
            let_go_due(now);
            follower_.look(now);
            count_drops();
            stats_when_due(o_, fig_, sp_, &next_stats);
            if (idle) {
                ombrix_collect_pause_ms(o_.interval_ms);
            }
        }
        count_drops();
        return code_;
    }

    bool opened() const { return !follower_.rings().empty(); }

  private:
    static ombrix::tools::follow_settings settings(const options &o)
    {
        ombrix::tools::follow_settings s;
        s.tool = "ombrix-ship";
        s.path = o.ring.c_str();
        s.trust = o.trust;
        s.stall_ms = o.stall_ms;
        return s;
    }

    static int on_record(void *ctx, unsigned version, const uint8_t *payload, uint32_t len, uint32_t *where)
    {
        return static_cast<maker *>(ctx)->record(version, payload, len, where);
    }

    /* One look at every ring: the records ready are read ahead into the
     * batch, up to --batch-lines; a ring with nothing to read ahead steps
     * over what it must. The records passed; `*half_full` when the records
     * read ahead of a ring fill half of it. */
    size_t read_rings(bool *half_full)
    {
        size_t got = 0;
        for (ombrix::tools::followed_ring &s : follower_.rings()) {
            if (m_.b.lines() >= o_.batch_lines) {
                break;
            }
            long n = ombrix_collect_peek_records(s.ring, &s.cursor, on_record, &m_, stderr, buf_,
                                                 static_cast<uint32_t>(o_.batch_lines - m_.b.lines()), 4u << 20, &cst_);
            if (n == 0 && s.peeked == 0) {
                const int stepped = step(s);
                if (stepped < 0) {
                    break;
                }
                got += static_cast<size_t>(stepped);
                continue;
            }
            s.peeked += static_cast<uint32_t>(n);
            got += static_cast<size_t>(n);
            const uint64_t r = ombrix::atomics::load_relaxed(&s.ring->header->read_pos);
            *half_full = *half_full || s.cursor - r >= ombrix_ring_capacity(s.ring) / 2;
        }
        return got;
    }

    /* Nothing to read ahead at the read position: steps over what is
     * there. 1 when it may have moved on, 0 when nothing is there, -1 (with
     * the exit status set) when the ring is corrupt. */
    int step(ombrix::tools::followed_ring &s)
    {
        const int rc = ombrix_collect_step(s.ring, buf_, stderr, &cst_, &s.not_peeked);
        if (rc == OMBRIX_RING_CORRUPT) {
            std::fprintf(stderr, "ombrix-ship: %s: read and write positions are impossible; the ring is corrupt\n",
                         o_.ring.c_str());
            code_ = EXIT_CORRUPT;
            return -1;
        }
        s.cursor = ombrix::atomics::load_relaxed(&s.ring->header->read_pos);
        return rc > 0 ? 1 : 0;
    }

    /* Spools the batch, then takes the records it was made of. False when
     * it could not be spooled (stopped while the spool was full). */
    bool flush()
    {
        if (!m_.b.empty() && !m_.spool_it(sp_, true)) {
            return false;
        }
        for (ombrix::tools::followed_ring &s : follower_.rings()) {
            if (s.peeked != 0 && ombrix_collect_take(s.ring, s.peeked, stderr) == OMBRIX_RING_CORRUPT) {
                code_ = EXIT_CORRUPT;
            }
            s.peeked = 0;
            s.cursor = ombrix::atomics::load_relaxed(&s.ring->header->read_pos);
        }
        return true;
    }

    /* A replaced ring is let go once its time is up and nothing of it is
     * held in the batch. */
    void let_go_due(uint64_t now)
    {
        auto &rings = follower_.rings();
        for (size_t i = 0; i + 1 < rings.size();) {
            if (rings[i].peeked == 0 && follower_.due(i, now)) {
                follower_.let_go(i);
            } else {
                i++;
            }
        }
    }

    /* The records the ring's writers could not publish since it was
     * opened (of the first ring, since the shipper started). */
    void count_drops()
    {
        fig_.ring_drops = ombrix_ring_drops(follower_.current()) - (follower_.switches() == 0 ? drops_at_start_ : 0);
    }

    const options &o_;
    spool &sp_;
    figures &fig_;
    ombrix::tools::ring_follower follower_;
    maker m_;
    uint8_t *buf_;
    ombrix_collect_stats_t cst_{};
    uint64_t drops_at_start_ = 0;
    int code_ = EXIT_OK;
};

int ship_ring(const options &o, spool &sp, figures &fig, endpoint_metrics *em, uint64_t &next_stats)
{
    auto *buf = static_cast<uint8_t *>(std::malloc(OMBRIX_RING_MAX_PAYLOAD));
    if (buf == nullptr) {
        std::fprintf(stderr, "ombrix-ship: out of memory\n");
        return EXIT_OPEN;
    }
    int code = EXIT_OK;
    {
        ring_shipper r(o, sp, fig, em, buf);
        code = r.start();
        if (r.opened()) {
            code = r.run(next_stats);
        }
    }
    std::free(buf);
    return code;
}

#ifdef OMBRIX_SHIP_METRICS_HTTP
ombrix::cli::option metrics_listen_option(options *o)
{
    ombrix::cli::option opt = ombrix::cli::text("--metrics-listen", nullptr, &o->metrics_listen);
    opt.kind = ombrix::cli::takes::custom;
    opt.what = "an ADDR:PORT";
    opt.take = [o](const char *v, std::string *why) {
        o->metrics_listen = v;
        std::string err;
        if (!parse_listen(o->metrics_listen, &o->metrics_at, &err)) {
            *why = "--metrics-listen " + o->metrics_listen + ": " + err;
            return false;
        }
        return true;
    };
    return opt;
}
#else
ombrix::cli::option metrics_listen_option(options *o)
{
    ombrix::cli::option opt = ombrix::cli::text("--metrics-listen", nullptr, &o->metrics_listen);
    opt.refusal = "--metrics-listen: this ombrix-ship was built without libmicrohttpd (libmicrohttpd-dev), which "
                  "serves the metrics; build it again with it";
    return opt;
}
#endif

/* Reads the command line into `o`. -1 when the program is to go on, else
 * the exit status, the help text or the complaint printed. */
int parse_command_line(int argc, char **argv, options *o)
{
    namespace cli = ombrix::cli;
    const std::vector<cli::option> table = {
        cli::text("--file", nullptr, &o->file),
        cli::text("--ring", nullptr, &o->ring),
        cli::text("--url", nullptr, &o->to.url),
        cli::text("--database", nullptr, &o->to.database),
        cli::text("--table", nullptr, &o->to.table),
        cli::text("--server", nullptr, &o->server),
        cli::text("--user", nullptr, &o->to.user),
        cli::text("--password-file", nullptr, &o->password_file),
        cli::password_refused(),
        cli::text("--spool", nullptr, &o->spool),
        cli::number("--spool-max", nullptr, &o->spool_max, 1, UINT64_MAX / 2),
        cli::text("--state", nullptr, &o->state),
        cli::number("--batch-lines", nullptr, &o->batch_lines, 1, 1000000),
        cli::number("--batch-seconds", nullptr, &o->batch_seconds, 0, 3600),
        cli::interval(&o->interval_ms, 1),
        cli::number("--stats-interval", nullptr, &o->stats_s, 0, 86400),
        cli::stall_timeout(&o->stall_ms),
        ombrix::tools::owner_option(&o->trust),
        cli::max_size(&o->trust.max_size, OMBRIX_RING_MIN_SIZE),
        metrics_listen_option(o),
        cli::number("--metrics-endpoints", nullptr, &o->metrics_endpoints, 1, 1000000),
        cli::flag("--once", nullptr, &o->once),
        cli::flag("--schema", nullptr, &o->schema),
        cli::flag("--upgrade", nullptr, &o->upgrade),
        cli::text("--cluster", nullptr, &o->cluster),
    };
    const cli::parsed p = cli::parse(argc, argv, table);
    if (p.state == cli::parsed::help) {
        usage(stdout);
        return EXIT_OK;
    }
    if (p.state == cli::parsed::refused) {
        std::fprintf(stderr, "ombrix-ship: %s\n", p.error.c_str());
        return EXIT_USAGE;
    }
    if (!p.operands.empty()) {
        std::fprintf(stderr, "ombrix-ship: unknown argument %s\n", p.operands[0]);
        usage(stderr);
        return EXIT_USAGE;
    }
    return -1;
}

/* What the options must be together: -1 when they are, else the exit
 * status, the complaint said. */
int check_options(const options &o)
{
    if (!name_ok(o.to.database) || !name_ok(o.to.table) || (!o.cluster.empty() && !name_ok(o.cluster))) {
        std::fprintf(stderr, "ombrix-ship: database, table and cluster names are letters, digits and _\n");
        return EXIT_USAGE;
    }
    if (o.upgrade && !o.schema) {
        std::fprintf(stderr, "ombrix-ship: --upgrade goes with --schema\n");
        return EXIT_USAGE;
    }
    if (!o.schema && o.file.empty() == o.ring.empty()) {
        std::fprintf(stderr, "ombrix-ship: name one source: --file TRACE_FILE or --ring RING\n");
        usage(stderr);
        return EXIT_USAGE;
    }
    return -1;
}

/* --schema: the statements on stdout; the exit status. */
int print_schema(const options &o)
{
    const std::string sql =
        o.upgrade ? schema_upgrade(o.to.database, o.to.table, o.cluster) : schema(o.to.database, o.to.table, o.cluster);
    std::fputs(sql.c_str(), stdout);
    return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_USAGE;
}

/* The defaults that depend on others: the credentials, the server's
 * name, the state file. False (said) when the credentials cannot be had. */
bool complete_options(options *o)
{
    std::string warning, err;
    if (!ombrix::clickhouse::resolve_credentials(o->to.url, "--url", &o->to.user, o->password_file, &o->to.password,
                                                 &warning, &err)) {
        std::fprintf(stderr, "ombrix-ship: %s\n", err.c_str());
        return false;
    }
    if (!warning.empty()) {
        std::fprintf(stderr, "ombrix-ship: warning: %s\n", warning.c_str());
    }
    if (o->server.empty()) {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        o->server = host;
    }
    if (o->state.empty()) {
        o->state = o->spool + "/state";
    }
    return true;
}

/* --metrics-listen: the per-endpoint metrics and the server that serves
 * them; neither without the option. */
class metrics_endpoint {
  public:
    endpoint_metrics *metrics() const { return em_.get(); }

    /* False (said) when it cannot listen. */
    bool start(const options &o, const figures &fig, const spool &sp)
    {
#ifdef OMBRIX_SHIP_METRICS_HTTP
        if (o.metrics_listen.empty()) {
            return true;
        }
        ctx_ = scrape_ctx{&fig, &sp};
        em_.reset(new endpoint_metrics(o.metrics_endpoints));
        std::string err;
        if (!server_.start(o.metrics_at, *em_, figures_now, &ctx_, &err)) {
            std::fprintf(stderr, "ombrix-ship: --metrics-listen %s: cannot listen: %s\n", o.metrics_listen.c_str(),
                         err.c_str());
            return false;
        }
        const bool v6 = o.metrics_at.v6;
        std::fprintf(stderr, "ombrix-ship: metrics at http://%s%s%s:%u/metrics\n", v6 ? "[" : "",
                     o.metrics_at.host.c_str(), v6 ? "]" : "", server_.port());
        std::fflush(stderr);
#else
        (void)o;
        (void)fig;
        (void)sp;
#endif
        return true;
    }

    void stop()
    {
#ifdef OMBRIX_SHIP_METRICS_HTTP
        server_.stop();
#endif
    }

  private:
    std::unique_ptr<endpoint_metrics> em_;
#ifdef OMBRIX_SHIP_METRICS_HTTP
    struct scrape_ctx {
        const figures *fig;
        const spool *sp;
    };
    static ship_figures figures_now(void *ctx)
    {
        auto *c = static_cast<scrape_ctx *>(ctx);
        return now_figures(*c->fig, *c->sp);
    }
    scrape_ctx ctx_{};
    metrics_server server_;
#endif
};

/* What is in the spool goes first: with --once until it is empty,
 * otherwise for a few seconds; the rest waits for the next start. */
void let_spool_drain(const options &o, spool &sp, int code)
{
    const uint64_t give_up = ombrix_collect_now_ms() + 5000;
    while (code == EXIT_OK && !g_refused && sp.figures().batches != 0
           && (o.once ? !stopping() || ombrix_collect_now_ms() < give_up : ombrix_collect_now_ms() < give_up)) {
        sp.wait_empty(200);
    }
}

/* Ships from the source until it ends, with the sending thread beside it:
 * the exit status. */
int ship(const options &o)
{
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "ombrix-ship: cannot set up libcurl\n");
        return EXIT_OPEN;
    }
    spool sp;
    std::string err;
    if (!sp.open(o.spool, o.spool_max, &err)) {
        std::fprintf(stderr, "ombrix-ship: spool: %s\n", err.c_str());
        return EXIT_SPOOL;
    }
    const spool_figures at_start = sp.figures();
    if (at_start.batches != 0) {
        std::fprintf(stderr,
                     "ombrix-ship: %" PRIu64 " batches (%" PRIu64
                     " lines) in the spool from before; sending them first\n",
                     at_start.batches, at_start.lines);
    }
    figures fig;
    metrics_endpoint metrics;
    if (!metrics.start(o, fig, sp)) {
        return EXIT_LISTEN;
    }
    std::atomic<int> quit{0};
    send_loop sender(o, sp, fig, quit);
    std::thread sending([&] { sender.run(); });
    uint64_t next_stats = ombrix_collect_now_ms() + o.stats_s * 1000;

    const int code = o.file.empty() ? ship_ring(o, sp, fig, metrics.metrics(), next_stats)
                                    : ship_file(o, sp, fig, metrics.metrics(), next_stats);
    let_spool_drain(o, sp, code);
    quit = 1;
    sp.stop();
    sending.join();
    metrics.stop();
    print_stats(fig, sp);
    curl_global_cleanup();
    const spool_figures left = sp.figures();
    if (code == EXIT_OK && (g_refused || (o.once && left.batches != 0))) {
        std::fprintf(stderr,
                     "ombrix-ship: %" PRIu64 " batches (%" PRIu64 " lines) stay in the spool for the next run\n",
                     left.batches, left.lines);
        return g_refused ? EXIT_REFUSED : EXIT_LEFT;
    }
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    ombrix_collect_trust_init(&o.trust);
    int code = parse_command_line(argc, argv, &o);
    if (code < 0) {
        code = check_options(o);
    }
    if (code >= 0) {
        return code;
    }
    if (o.schema) {
        return print_schema(o);
    }
    if (!complete_options(&o)) {
        return EXIT_USAGE;
    }
    ombrix::tools::catch_ring_signals("ombrix-ship");
    return ship(o);
}
