/*
 * ombrix-collect: drains an ombrix ring file and prints every trace record
 * as one JSON object per line on standard output.
 *
 *   ombrix-collect [--follow] [--interval TIME] [--stats] [--stats-only]
 *                  [--stall-timeout TIME] [--owner USER] [--max-size SIZE] RING
 *
 * The ring file is never trusted: only a file the extension would use is
 * read (owner, mode, size), a file whose header does not describe it is
 * refused, malformed records are reported on standard error and skipped,
 * and a file truncated while mapped ends the program with an error instead
 * of a crash. A record leaves the ring only once its line is written.
 * Following the path (tools/lib/ring_follow.h) is the shipper's too.
 * docs/collector.md describes the output.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "src/core/ring.h"
#include "tools/collect/collect.h"
#include "tools/lib/options.h"
#include "tools/lib/ring_follow.h"

namespace {

using ombrix::tools::ring_follower;

enum exit_code {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_OPEN = 2,
    EXIT_CORRUPT = 3,
    EXIT_TRUNCATED = ombrix::tools::kExitTruncated,
    EXIT_OUTPUT = 5
};

/* Defaults of the options that take a value. */
constexpr uint64_t kDefaultIntervalMs = 200;
constexpr uint64_t kDefaultStallMs = OMBRIX_RING_STALL_TIMEOUT_NS / 1000000;

void usage(FILE *f)
{
    std::fprintf(f,
                 "usage: ombrix-collect [options] RING\n"
                 "Drains the ring file RING and prints each trace record as one JSON line.\n"
                 "  -f, --follow              keep draining until SIGINT or SIGTERM\n"
                 "  -i, --interval TIME       pause between drains when following (default %" PRIu64 " ms)\n"
                 "  -s, --stats               print ring statistics to stderr when done\n"
                 "  -S, --stats-only          print ring statistics to stdout, take nothing\n"
                 "  -t, --stall-timeout TIME  skip a slot left unpublished this long (default %" PRIu64
                 " ms, 0 = never)\n"
                 "  -o, --owner USER          also read rings of USER (name or uid), and group rings of\n"
                 "                            its primary group\n"
                 "  -m, --max-size SIZE       largest ring file to map (default %llu)\n"
                 "  -h, --help                this text\n"
                 "TIME is a number of milliseconds, or one with a unit: 250ms, 2s, 5m, 1h, 1d; --interval\n"
                 "takes 1 ms to 1 d, --stall-timeout 0 to 1 d. SIZE is a number of bytes, or one with k, m\n"
                 "or g (KiB, MiB, GiB), from %llu (the smallest ring) to 2^62. ombrix-ship --ring takes\n"
                 "the same.\n"
                 "Only rings the extension would use are read: a regular file (no symbolic link) of\n"
                 "root, of this user or of the --owner, that other users may not write (a group may\n"
                 "only when it is this user's or the --owner's: a %%g ring), of a ring's size. With\n"
                 "--follow a refused or missing file is waited for; otherwise it is exit status 2.\n"
                 "A record leaves the ring only once its line is written: when the output fails\n"
                 "(exit status 5) the rest stays in the ring for the next run.\n",
                 kDefaultIntervalMs, kDefaultStallMs, OMBRIX_COLLECT_DEFAULT_MAX_SIZE, OMBRIX_RING_MIN_SIZE);
}

void print_stats(FILE *f, const char *path, const ombrix_ring_t *ring, const ombrix_collect_stats_t &st,
                 uint64_t switches, uint64_t lost)
{
    std::fprintf(f,
                 "{\"ring\":\"%s\",\"capacity\":%" PRIu64 ",\"records\":%" PRIu64 ",\"drops\":%" PRIu64
                 ",\"fill_pct\":%.1f,\"printed\":%" PRIu64 ",\"malformed\":%" PRIu64 ",\"other_type\":%" PRIu64
                 ",\"stalled_skips\":%" PRIu64 ",\"resyncs\":%" PRIu64 ",\"switches\":%" PRIu64 ",\"lost\":%" PRIu64
                 ",\"newer_layout\":%" PRIu64 "}\n",
                 path, ombrix_ring_capacity(ring), ombrix_ring_records(ring), ombrix_ring_drops(ring),
                 ombrix_ring_fill_pct(ring), st.printed, st.malformed, st.other_type, ombrix_ring_stall_skips(ring),
                 ombrix_ring_resyncs(ring), switches, lost, st.newer_layout);
}

bool json_safe(const char *s)
{
    for (; *s != '\0'; s++) {
        if (*s == '"' || *s == '\\' || static_cast<unsigned char>(*s) < 0x20) {
            return false;
        }
    }
    return true;
}

struct options {
    bool follow = false;
    bool stats = false;
    bool stats_only = false;
    uint64_t interval_ms = kDefaultIntervalMs;
    uint64_t stall_ms = kDefaultStallMs;
    const char *path = nullptr;
    ombrix_collect_trust_t trust;
};

/* Reads the command line into `o`. -1 when the program is to go on, else
 * the exit status, the help text or the complaint printed. */
int parse_options(int argc, char **argv, options *o)
{
    namespace cli = ombrix::cli;
    const std::vector<cli::option> table = {
        cli::flag("--follow", "-f", &o->follow),
        cli::flag("--stats", "-s", &o->stats),
        cli::flag("--stats-only", "-S", &o->stats_only),
        cli::interval(&o->interval_ms, 1, "-i"),
        cli::stall_timeout(&o->stall_ms, "-t"),
        ombrix::tools::owner_option(&o->trust, "-o"),
        cli::max_size(&o->trust.max_size, OMBRIX_RING_MIN_SIZE, "-m"),
    };
    const cli::parsed p = cli::parse(argc, argv, table);
    if (p.state == cli::parsed::help) {
        usage(stdout);
        return EXIT_OK;
    }
    if (p.state == cli::parsed::refused) {
        std::fprintf(stderr, "ombrix-collect: %s\n", p.error.c_str());
        return EXIT_USAGE;
    }
    if (p.operands.size() > 1) {
        std::fprintf(stderr, "ombrix-collect: only one ring file may be given\n");
        return EXIT_USAGE;
    }
    if (p.operands.empty()) {
        usage(stderr);
        return EXIT_USAGE;
    }
    o->path = p.operands[0];
    if (!json_safe(o->path)) {
        std::fprintf(stderr, "ombrix-collect: ring path contains characters that need escaping\n");
        return EXIT_USAGE;
    }
    return -1;
}

/* Drains the rings the follower holds: all of them, the replaced ones
 * until the follower lets them go. */
class collector {
  public:
    collector(const options &o, ring_follower &follower, uint8_t *buf) : o_(o), follower_(follower), buf_(buf) {}

    /* Takes what is there now. */
    void drain_once() { drain_to_end(follower_.current()); }

    /* Drains until a signal (then takes what is left) or an error. */
    void follow()
    {
        for (;;) {
            long taken = 0;
            for (const auto &f : follower_.rings()) {
                taken = drain(f.ring); /* the current ring's count, last, decides the pause */
                if (taken < 0) {
                    return;
                }
            }
            if (ombrix::tools::stop_requested()) {
                /* A last drain so nothing already published is left behind. */
                drain_all_to_end();
                return;
            }
            const uint64_t now = ombrix_collect_now_ms();
            let_go_due(now);
            if (follower_.look(now)) {
                continue;
            }
            if (taken == 0) {
                ombrix_collect_pause_ms(o_.interval_ms); /* a signal ends the pause early */
            }
        }
    }

    /* Lets the replaced rings go (printing the statistics first with
     * --stats): the exit status. */
    int finish()
    {
        while (follower_.rings().size() > 1) {
            follower_.let_go(0);
        }
        if (o_.stats) {
            print_stats(stderr, o_.path, follower_.current(), st_, follower_.switches(), follower_.lost());
        }
        return code_;
    }

  private:
    /* Drains `r` once: the records taken, or a negative value (with the
     * exit status set) when reading must stop. */
    long drain(ombrix_ring_t *r)
    {
        long rc = ombrix_collect_drain(r, stdout, stderr, buf_, &st_);
        if (rc == OMBRIX_RING_CORRUPT) {
            std::fprintf(stderr,
                         "ombrix-collect: %s: read and write positions are impossible; "
                         "the ring is corrupt\n",
                         o_.path);
            code_ = EXIT_CORRUPT;
            return -1L;
        }
        if (rc == OMBRIX_COLLECT_E_OUTPUT) {
            std::fprintf(stderr,
                         "ombrix-collect: %" PRIu64 " records written; %" PRIu64
                         " stay in %s for the next run (none was taken unwritten)\n",
                         st_.printed, ombrix_collect_unread(r), o_.path);
            code_ = EXIT_OUTPUT;
            return -1L;
        }
        return rc;
    }

    /* Takes what is left, waiting for slots still being written at most
     * until the stall time-out has skipped them, so a dead writer cannot
     * hold the program back. False when reading must stop. */
    bool drain_to_end(ombrix_ring_t *r)
    {
        uint64_t waited_ms = 0;
        for (;;) {
            long rc = drain(r);
            if (rc < 0) {
                return false;
            }
            if (rc != 0 || !ombrix::tools::ring_pending(r)
                || waited_ms > o_.stall_ms + ombrix::tools::kRingLeaveGraceMs) {
                if (rc == 0) {
                    return true;
                }
                continue;
            }
            ombrix_collect_pause_ms(10);
            waited_ms += 10;
        }
    }

    /* At the end: every replaced ring drained to its end and let go, then
     * the current one drained to its end. */
    void drain_all_to_end()
    {
        while (follower_.rings().size() > 1) {
            if (!drain_to_end(follower_.rings().front().ring)) {
                return;
            }
            follower_.let_go(0);
        }
        drain_to_end(follower_.current());
    }

    void let_go_due(uint64_t now)
    {
        for (size_t i = 0; i + 1 < follower_.rings().size();) {
            if (follower_.due(i, now)) {
                follower_.let_go(i);
            } else {
                i++;
            }
        }
    }

    const options &o_;
    ring_follower &follower_;
    uint8_t *buf_;
    ombrix_collect_stats_t st_{};
    int code_ = EXIT_OK;
};

} // namespace

int main(int argc, char **argv)
{
    options o;
    ombrix_collect_trust_init(&o.trust);
    ombrix::tools::catch_ring_signals("ombrix-collect");
    const int parsed = parse_options(argc, argv, &o);
    if (parsed >= 0) {
        return parsed;
    }

    ombrix::tools::follow_settings fs;
    fs.tool = "ombrix-collect";
    fs.path = o.path;
    fs.trust = o.trust;
    fs.stall_ms = o.stall_ms;
    ring_follower follower(fs);
    const bool wait_for_ring = o.follow && !o.stats_only;
    if (!follower.start(wait_for_ring)) {
        return wait_for_ring ? EXIT_OK : EXIT_OPEN;
    }
    if (o.stats_only) {
        print_stats(stdout, o.path, follower.current(), ombrix_collect_stats_t{}, 0, 0);
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_OUTPUT;
    }

    auto *buf = static_cast<uint8_t *>(std::malloc(OMBRIX_RING_MAX_PAYLOAD));
    if (buf == nullptr) {
        std::fprintf(stderr, "ombrix-collect: out of memory\n");
        return EXIT_OPEN;
    }
    collector c(o, follower, buf);
    if (o.follow) {
        c.follow();
    } else {
        c.drain_once();
    }
    const int code = c.finish();
    std::free(buf);
    return code;
}
