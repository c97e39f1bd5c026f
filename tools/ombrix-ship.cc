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
 * (GET /metrics), counted from the same parsed lines.
 * docs/shipping.md describes the tool.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "src/core/atomics.h"
#include "src/core/binrec.h"
#include "src/core/ring.h"
#include "tools/clickhouse.h"
#include "tools/collect/collect.h"
#include "tools/ship/ship.h"
#include "tools/cli.h"

using namespace ombrix::ship;

namespace {

enum exit_code {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_OPEN = 2,
    EXIT_CORRUPT = 3,
    EXIT_TRUNCATED = 4,
    EXIT_SPOOL = 5,
    EXIT_LEFT = 6,
    EXIT_LISTEN = 7,
    EXIT_REFUSED = 8
};

std::atomic<int> g_stop{0};
/* --once: ClickHouse gave an answer that waiting cannot change (a wrong
 * password, a missing table): reading stops as on a signal, the batches
 * stay in the spool. */
std::atomic<int> g_refused{0};

void on_stop(int)
{
    g_stop.store(1, std::memory_order_relaxed);
}

void on_bus(int)
{
    static const char msg[] = "ombrix-ship: ring file was truncated while mapped\n";
    ssize_t rc = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)rc;
    _exit(EXIT_TRUNCATED);
}

bool stopping()
{
    return g_stop.load(std::memory_order_relaxed) != 0 || g_refused.load(std::memory_order_relaxed) != 0;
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
        "  --interval MS          pause when there is nothing to read (default 200)\n"
        "  --stats-interval S     statistics line on stderr every S seconds (default 60, 0: at exit only)\n"
        "  --once                 ship what is there, wait until the spool is empty, exit; an answer\n"
        "                         that waiting cannot change (a wrong password, a missing table or\n"
        "                         database: HTTP 401, 403, 404) ends it at once, exit status 8\n"
        "  --owner USER, --max-size BYTES, --stall-timeout MS   ring options, as ombrix-collect\n"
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
        "Passwords are never taken from the command line.\n"
        "Exit status: 0 done, 1 bad command line, 2 the source cannot be opened, 3 the ring is corrupt,\n"
        "4 the ring was truncated while mapped, 5 the spool cannot be used, 6 --once: batches stay in\n"
        "the spool, 7 --metrics-listen cannot listen, 8 --once: ClickHouse refused a batch for a cause\n"
        "waiting cannot fix (the batches stay in the spool).\n",
        f);
}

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
    o.lag_s = since != 0 && now > since ? now - since : 0;
    o.started = f.started;
    return o;
}

void print_stats(const figures &f, const spool &sp)
{
    const ship_figures s = now_figures(f, sp);
    std::fprintf(stderr,
                 "{\"read\":%" PRIu64 ",\"malformed\":%" PRIu64 ",\"shipped\":%" PRIu64 ",\"batches\":%" PRIu64
                 ",\"retried\":%" PRIu64 ",\"spooled\":%" PRIu64 ",\"spool_batches\":%" PRIu64
                 ",\"spool_lines\":%" PRIu64 ",\"spool_bytes\":%" PRIu64 ",\"dropped\":%" PRIu64
                 ",\"dropped_batches\":%" PRIu64 ",\"ring_drops\":%" PRIu64 ",\"lag_s\":%" PRId64 "}\n",
                 s.read, s.malformed, s.shipped, s.batches, s.retried, s.spooled, s.spool_batches, s.spool_lines,
                 s.spool_bytes, s.dropped_lines, s.dropped_batches, s.ring_drops, s.lag_s);
    std::fflush(stderr);
}

/* The sending thread: oldest batch first, again and again with backoff
 * until ClickHouse took it. */
void send_loop(const options &o, spool &sp, figures &fig, std::atomic<int> &quit)
{
    sender s;
    std::string err;
    if (!s.init(o.to, &err)) {
        std::fprintf(stderr, "ombrix-ship: %s\n", err.c_str());
        return;
    }
    unsigned attempt = 0;
    std::string said;
    uint64_t said_at = 0;
    std::vector<unsigned char> body;
    while (!quit.load()) {
        spool_entry e;
        if (!sp.next(&e, 200)) {
            continue;
        }
        FILE *f = std::fopen(e.path.c_str(), "rbe");
        if (f == nullptr) {
            /* Dropped past the bound meanwhile (counted there). */
            sp.done(e);
            continue;
        }
        body.resize(e.bytes);
        const size_t got = std::fread(body.data(), 1, body.size(), f);
        std::fclose(f);
        if (got != body.size()) {
            std::fprintf(stderr, "ombrix-ship: cannot read the batch %s; it stays\n", e.path.c_str());
            sp.release(e);
            ombrix_collect_pause_ms(1000);
            continue;
        }
        const long status = s.send(body.data(), body.size(), &err);
        if (status == 200) {
            sp.done(e);
            fig.shipped += e.lines;
            fig.batches++;
            if (attempt != 0) {
                std::fprintf(stderr, "ombrix-ship: ClickHouse takes batches again\n");
            }
            attempt = 0;
            said.clear();
            continue;
        }
        sp.release(e);
        fig.retried++;
        attempt++;
        const long wait = retry_wait_ms(attempt, status != 0);
        const char *cause = status > 0 ? refusal_cause(status, err) : nullptr;
        std::string msg = status == 0 ? "cannot reach ClickHouse at " + o.to.url + ": " + err
                                      : "ClickHouse refused the batch (HTTP " + std::to_string(status) + "): " + err;
        if (cause != nullptr && o.once) {
            std::fprintf(stderr,
                         "ombrix-ship: %s: %s; waiting will not change that: stopping (--once); the batches "
                         "stay in the spool\n",
                         cause, msg.c_str());
            std::fflush(stderr);
            g_refused = 1;
            return;
        }
        /* Said once, and again every minute while it lasts. */
        if (msg != said || ombrix_collect_now_ms() - said_at >= 60000) {
            if (cause != nullptr) {
                std::fprintf(stderr,
                             "ombrix-ship: %s: %s; waiting will not change that: the batch stays in the spool, "
                             "tried again every %ld s at most until it is fixed, next try in %ld s\n",
                             cause, msg.c_str(), kRetryMaxRefusedMs / 1000, wait / 1000);
            } else {
                std::fprintf(stderr, "ombrix-ship: %s; the batch stays in the spool, next try in %ld s\n", msg.c_str(),
                             wait / 1000);
            }
            said = msg;
            said_at = ombrix_collect_now_ms();
        }
        for (long waited = 0; waited < wait && !quit.load(); waited += 100) {
            ombrix_collect_pause_ms(100);
        }
    }
}

/* Rows into the batch being made; shared by both sources. */
struct maker {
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
        const size_t n = follow.poll(on_line, &m, room, &note);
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
        if (o.stats_s != 0 && ombrix_collect_now_ms() >= next_stats) {
            print_stats(fig, sp);
            next_stats = ombrix_collect_now_ms() + o.stats_s * 1000;
        }
        if (idle) {
            ombrix_collect_pause_ms(o.interval_ms);
        }
    }
}

struct ring_source {
    ombrix_ring_t *ring = nullptr;
    uint64_t cursor = 0;   /* read ahead up to here */
    uint32_t peeked = 0;   /* records passed, not taken */
    uint64_t leave_at = 0; /* a replaced ring: let go then (0: current) */
    unsigned not_peeked = 0;
};

int ship_ring(const options &o, spool &sp, figures &fig, endpoint_metrics *em, uint64_t &next_stats)
{
    char why[256] = "";
    ombrix_ring_t *first = nullptr;
    bool said = false;
    while ((first = ombrix_collect_open(o.ring.c_str(), &o.trust, nullptr, why, sizeof why)) == nullptr) {
        if (!said) {
            std::fprintf(stderr, "ombrix-ship: %s %s: %s\n",
                         o.once ? "cannot use" : "waiting for a ring it may read at", o.ring.c_str(), why);
            said = true;
        }
        if (o.once) {
            return EXIT_OPEN;
        }
        if (stopping()) {
            return EXIT_OK;
        }
        ombrix_collect_pause_ms(500);
    }
    auto *buf = static_cast<uint8_t *>(std::malloc(OMBRIX_RING_MAX_PAYLOAD));
    if (buf == nullptr) {
        std::fprintf(stderr, "ombrix-ship: out of memory\n");
        return EXIT_OPEN;
    }
    std::vector<ring_source> rings;
    auto add_ring = [&](ombrix_ring_t *r) {
        ombrix_ring_set_stall_timeout(r, o.stall_ms * 1000000ull);
        ring_source s;
        s.ring = r;
        s.cursor = ombrix::atomics::load_relaxed(&r->header->read_pos);
        rings.push_back(s);
    };
    add_ring(first);
    maker m(o.server, fig, em);
    ombrix_collect_stats_t cst{};
    auto on_record = [](void *ctx, unsigned version, const uint8_t *payload, uint32_t len, uint32_t *where) {
        return static_cast<maker *>(ctx)->record(version, payload, len, where);
    };
    const uint64_t drops_at_start = ombrix_ring_drops(first);
    uint64_t next_look = ombrix_collect_now_ms() + 500;
    int code = EXIT_OK;

    /* Records of a batch are taken once it is in the spool. */
    auto flush = [&]() {
        if (!m.b.empty() && !m.spool_it(sp, true)) {
            return false;
        }
        for (ring_source &s : rings) {
            if (s.peeked != 0 && ombrix_collect_take(s.ring, s.peeked, stderr) == OMBRIX_RING_CORRUPT) {
                code = EXIT_CORRUPT;
            }
            s.peeked = 0;
            s.cursor = ombrix::atomics::load_relaxed(&s.ring->header->read_pos);
        }
        return true;
    };

    for (;;) {
        size_t got = 0;
        bool half_full = false;
        for (ring_source &s : rings) {
            if (m.b.lines() >= o.batch_lines) {
                break;
            }
            long n = ombrix_collect_peek_records(s.ring, &s.cursor, on_record, &m, stderr, buf,
                                                 static_cast<uint32_t>(o.batch_lines - m.b.lines()), 4u << 20, &cst);
            if (n == 0 && s.peeked == 0) {
                int rc = ombrix_collect_step(s.ring, buf, stderr, &cst, &s.not_peeked);
                if (rc == OMBRIX_RING_CORRUPT) {
                    std::fprintf(stderr,
                                 "ombrix-ship: %s: read and write positions are impossible; the ring is corrupt\n",
                                 o.ring.c_str());
                    code = EXIT_CORRUPT;
                    break;
                }
                s.cursor = ombrix::atomics::load_relaxed(&s.ring->header->read_pos);
                got += rc > 0;
                continue;
            }
            s.peeked += static_cast<uint32_t>(n);
            got += static_cast<size_t>(n);
            const uint64_t r = ombrix::atomics::load_relaxed(&s.ring->header->read_pos);
            half_full = half_full || s.cursor - r >= ombrix_ring_capacity(s.ring) / 2;
        }
        if (code != EXIT_OK) {
            break;
        }
        const bool idle = got == 0;
        const bool end = stopping() || (idle && o.once); /* a signal ends it even under load */
        if (m.due(o) || half_full || m.b.lines() >= o.batch_lines || end) {
            if (!flush()) {
                break; /* stopped while the spool was full: the records stay in the ring */
            }
        }
        if (end) {
            break;
        }
        const uint64_t now = ombrix_collect_now_ms();
        /* A replaced ring is read beside the new one for a while (writers
         * move within seconds), then let go once nothing of it is held. */
        for (size_t i = 0; i + 1 < rings.size();) {
            if (rings[i].leave_at != 0 && now >= rings[i].leave_at && rings[i].peeked == 0) {
                const uint64_t lost = ombrix_collect_unread(rings[i].ring);
                if (lost != 0) {
                    std::fprintf(stderr, "ombrix-ship: %" PRIu64 " records left unread in the replaced ring\n", lost);
                }
                ombrix_ring_close(rings[i].ring);
                rings.erase(rings.begin() + static_cast<long>(i));
                continue;
            }
            i++;
        }
        if (now >= next_look) {
            next_look = now + 500;
            ombrix_ring_t *cur = rings.back().ring;
            if (ombrix_ring_at_path(cur) == OMBRIX_RING_PATH_OTHER) {
                ombrix_ring_t *next = ombrix_collect_open(o.ring.c_str(), &o.trust, nullptr, why, sizeof why);
                if (next != nullptr) {
                    rings.back().leave_at = now + 5000;
                    add_ring(next);
                    std::fprintf(stderr, "ombrix-ship: %s names a new ring file; following it\n", o.ring.c_str());
                }
            }
            fig.ring_drops = ombrix_ring_drops(rings.back().ring)
                - (rings.size() == 1 && rings[0].ring == first ? drops_at_start : 0);
        }
        if (o.stats_s != 0 && now >= next_stats) {
            print_stats(fig, sp);
            next_stats = now + o.stats_s * 1000;
        }
        if (idle) {
            ombrix_collect_pause_ms(o.interval_ms);
        }
    }
    fig.ring_drops = ombrix_ring_drops(rings.back().ring) - (rings.back().ring == first ? drops_at_start : 0);
    for (ring_source &s : rings) {
        ombrix_ring_close(s.ring);
    }
    std::free(buf);
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    ombrix_collect_trust_init(&o.trust);
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto text = [&](std::string *out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ombrix-ship: %s needs a value\n", a.c_str());
                std::exit(EXIT_USAGE);
            }
            *out = argv[++i];
        };
        auto number = [&](uint64_t *out, uint64_t min, uint64_t max) {
            if (i + 1 >= argc || !ombrix::cli::parse_u64(argv[i + 1], out, min, max)) {
                std::fprintf(stderr, "ombrix-ship: %s needs a number from %" PRIu64 " to %" PRIu64 "\n", a.c_str(), min,
                             max);
                std::exit(EXIT_USAGE);
            }
            i++;
        };
        if (a == "--file") {
            text(&o.file);
        } else if (a == "--ring") {
            text(&o.ring);
        } else if (a == "--url") {
            text(&o.to.url);
        } else if (a == "--database") {
            text(&o.to.database);
        } else if (a == "--table") {
            text(&o.to.table);
        } else if (a == "--server") {
            text(&o.server);
        } else if (a == "--user") {
            text(&o.to.user);
        } else if (a == "--password-file") {
            text(&o.password_file);
        } else if (a == "--password" || a.rfind("--password=", 0) == 0) {
            std::fprintf(stderr,
                         "ombrix-ship: no password on the command line (every user can read it there): "
                         "use --password-file or OMBRIX_CLICKHOUSE_PASSWORD\n");
            return EXIT_USAGE;
        } else if (a == "--spool") {
            text(&o.spool);
        } else if (a == "--spool-max") {
            number(&o.spool_max, 1, UINT64_MAX / 2);
        } else if (a == "--state") {
            text(&o.state);
        } else if (a == "--batch-lines") {
            number(&o.batch_lines, 1, 1000000);
        } else if (a == "--batch-seconds") {
            number(&o.batch_seconds, 0, 3600);
        } else if (a == "--interval") {
            number(&o.interval_ms, 1, 60000);
        } else if (a == "--stats-interval") {
            number(&o.stats_s, 0, 86400);
        } else if (a == "--stall-timeout") {
            number(&o.stall_ms, 0, 86400000);
        } else if (a == "--owner") {
            if (i + 1 >= argc || ombrix_collect_trust_owner(&o.trust, argv[i + 1]) != 0) {
                std::fprintf(stderr, "ombrix-ship: --owner needs a user name or id\n");
                return EXIT_USAGE;
            }
            i++;
        } else if (a == "--max-size") {
            number(&o.trust.max_size, OMBRIX_RING_MIN_SIZE, UINT64_MAX / 2);
        } else if (a == "--metrics-listen") {
            text(&o.metrics_listen);
#ifndef OMBRIX_SHIP_METRICS_HTTP
            std::fprintf(stderr,
                         "ombrix-ship: --metrics-listen: this ombrix-ship was built without libmicrohttpd "
                         "(libmicrohttpd-dev), which serves the metrics; build it again with it\n");
            return EXIT_USAGE;
#endif
            std::string why;
            if (!parse_listen(o.metrics_listen, &o.metrics_at, &why)) {
                std::fprintf(stderr, "ombrix-ship: --metrics-listen %s: %s\n", o.metrics_listen.c_str(), why.c_str());
                return EXIT_USAGE;
            }
        } else if (a == "--metrics-endpoints") {
            number(&o.metrics_endpoints, 1, 1000000);
        } else if (a == "--once") {
            o.once = true;
        } else if (a == "--schema") {
            o.schema = true;
        } else if (a == "--upgrade") {
            o.upgrade = true;
        } else if (a == "--cluster") {
            text(&o.cluster);
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return EXIT_OK;
        } else {
            std::fprintf(stderr, "ombrix-ship: unknown argument %s\n", a.c_str());
            usage(stderr);
            return EXIT_USAGE;
        }
    }
    if (!name_ok(o.to.database) || !name_ok(o.to.table) || (!o.cluster.empty() && !name_ok(o.cluster))) {
        std::fprintf(stderr, "ombrix-ship: database, table and cluster names are letters, digits and _\n");
        return EXIT_USAGE;
    }
    if (o.upgrade && !o.schema) {
        std::fprintf(stderr, "ombrix-ship: --upgrade goes with --schema\n");
        return EXIT_USAGE;
    }
    if (o.schema) {
        const std::string sql = o.upgrade ? schema_upgrade(o.to.database, o.to.table, o.cluster)
                                          : schema(o.to.database, o.to.table, o.cluster);
        std::fputs(sql.c_str(), stdout);
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_USAGE;
    }
    if (o.file.empty() == o.ring.empty()) {
        std::fprintf(stderr, "ombrix-ship: name one source: --file TRACE_FILE or --ring RING\n");
        usage(stderr);
        return EXIT_USAGE;
    }
    {
        std::string warning, err;
        if (!ombrix::clickhouse::resolve_credentials(o.to.url, "--url", &o.to.user, o.password_file, &o.to.password,
                                                     &warning, &err)) {
            std::fprintf(stderr, "ombrix-ship: %s\n", err.c_str());
            return EXIT_USAGE;
        }
        if (!warning.empty()) {
            std::fprintf(stderr, "ombrix-ship: warning: %s\n", warning.c_str());
        }
    }
    if (o.server.empty()) {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        o.server = host;
    }
    if (o.state.empty()) {
        o.state = o.spool + "/state";
    }

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_bus;
    sigaction(SIGBUS, &sa, nullptr);
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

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
    std::unique_ptr<endpoint_metrics> em;
#ifdef OMBRIX_SHIP_METRICS_HTTP
    metrics_server metrics;
    struct scrape_ctx {
        const figures *fig;
        const spool *sp;
    } scrape{&fig, &sp};
    if (!o.metrics_listen.empty()) {
        em.reset(new endpoint_metrics(o.metrics_endpoints));
        auto figures_now = [](void *ctx) {
            auto *c = static_cast<scrape_ctx *>(ctx);
            return now_figures(*c->fig, *c->sp);
        };
        if (!metrics.start(o.metrics_at, *em, figures_now, &scrape, &err)) {
            std::fprintf(stderr, "ombrix-ship: --metrics-listen %s: cannot listen: %s\n", o.metrics_listen.c_str(),
                         err.c_str());
            return EXIT_LISTEN;
        }
        const bool v6 = o.metrics_at.v6;
        std::fprintf(stderr, "ombrix-ship: metrics at http://%s%s%s:%u/metrics\n", v6 ? "[" : "",
                     o.metrics_at.host.c_str(), v6 ? "]" : "", metrics.port());
        std::fflush(stderr);
    }
#endif
    std::atomic<int> quit{0};
    std::thread sending([&] { send_loop(o, sp, fig, quit); });
    uint64_t next_stats = ombrix_collect_now_ms() + o.stats_s * 1000;

    int code =
        o.file.empty() ? ship_ring(o, sp, fig, em.get(), next_stats) : ship_file(o, sp, fig, em.get(), next_stats);

    /* What is in the spool goes first: with --once until it is empty,
     * otherwise for a few seconds; the rest waits for the next start. */
    const uint64_t give_up = ombrix_collect_now_ms() + 5000;
    while (code == EXIT_OK && !g_refused && sp.figures().batches != 0
           && (o.once ? !stopping() || ombrix_collect_now_ms() < give_up : ombrix_collect_now_ms() < give_up)) {
        sp.wait_empty(200);
    }
    quit = 1;
    sp.stop();
    sending.join();
#ifdef OMBRIX_SHIP_METRICS_HTTP
    metrics.stop();
#endif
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
