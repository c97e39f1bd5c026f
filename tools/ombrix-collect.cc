/*
 * ombrix-collect: drains an ombrix ring file and prints every trace record
 * as one JSON object per line on standard output.
 *
 *   ombrix-collect [--follow] [--interval MS] [--stats] [--stats-only]
 *                  [--stall-timeout MS] [--owner USER] [--max-size BYTES] RING
 *
 * The ring file is never trusted: only a file the extension would use is
 * read (owner, mode, size), a file whose header does not describe it is
 * refused, malformed records are reported on standard error and skipped,
 * and a file truncated while mapped ends the program with an error instead
 * of a crash. A record leaves the ring only once its line is written.
 * docs/collector.md describes the output.
 */
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "src/core/atomics.h"
#include "src/core/ring.h"
#include "tools/collect/collect.h"
#include "tools/cli.h"

namespace {

enum exit_code { EXIT_OK = 0, EXIT_USAGE = 1, EXIT_OPEN = 2, EXIT_CORRUPT = 3, EXIT_TRUNCATED = 4, EXIT_OUTPUT = 5 };

/* Follow mode: how often the path is looked at, and how long a replaced
 * ring is still read (writers look at the path every 2 s). */
constexpr uint64_t kLookMs = 500;
constexpr uint64_t kLeaveMs = 5000;

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

void on_stop(int)
{
    g_stop.store(1, std::memory_order_relaxed);
}

/* The mapping lost its backing pages: the file was truncated by someone
 * else. Nothing can be read any more; say so and leave. */
void on_bus(int)
{
    static const char msg[] = "ombrix-collect: ring file was truncated while mapped\n";
    ssize_t rc = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)rc;
    _exit(EXIT_TRUNCATED);
}

/* Defaults of the options that take a value. */
constexpr uint64_t kDefaultIntervalMs = 200;
constexpr uint64_t kDefaultStallMs = OMBRIX_RING_STALL_TIMEOUT_NS / 1000000;

void usage(FILE *f)
{
    std::fprintf(f,
                 "usage: ombrix-collect [options] RING\n"
                 "Drains the ring file RING and prints each trace record as one JSON line.\n"
                 "  -f, --follow            keep draining until SIGINT or SIGTERM\n"
                 "  -i, --interval MS       pause between drains when following (default %" PRIu64 ")\n"
                 "  -s, --stats             print ring statistics to stderr when done\n"
                 "  -S, --stats-only        print ring statistics to stdout, take nothing\n"
                 "  -t, --stall-timeout MS  skip a slot left unpublished this long (default %" PRIu64 ", 0 = never)\n"
                 "  -o, --owner USER        also read rings of USER (name or uid), and group rings of\n"
                 "                          its primary group\n"
                 "  -m, --max-size BYTES    largest ring file to map (default %llu)\n"
                 "  -h, --help              this text\n"
                 "Only rings the extension would use are read: a regular file (no symbolic link) of\n"
                 "root, of this user or of the --owner, that other users may not write (a group may\n"
                 "only when it is this user's or the --owner's: a %%g ring), of a ring's size. With\n"
                 "--follow a refused or missing file is waited for; otherwise it is exit status 2.\n"
                 "A record leaves the ring only once its line is written: when the output fails\n"
                 "(exit status 5) the rest stays in the ring for the next run.\n",
                 kDefaultIntervalMs, kDefaultStallMs, OMBRIX_COLLECT_DEFAULT_MAX_SIZE);
}

/* Across replacements of the file at the path (follow mode). */
struct follow_stats {
    uint64_t switches; /* times the path named another ring and was followed */
    uint64_t lost;     /* records left unread in rings that were let go */
};

void print_stats(FILE *f, const char *path, const ombrix_ring_t *ring, const ombrix_collect_stats_t &st,
                 const follow_stats &fs)
{
    std::fprintf(f,
                 "{\"ring\":\"%s\",\"capacity\":%" PRIu64 ",\"records\":%" PRIu64 ",\"drops\":%" PRIu64
                 ",\"fill_pct\":%.1f,\"printed\":%" PRIu64 ",\"malformed\":%" PRIu64 ",\"other_type\":%" PRIu64
                 ",\"stalled_skips\":%" PRIu64 ",\"resyncs\":%" PRIu64 ",\"switches\":%" PRIu64 ",\"lost\":%" PRIu64
                 ",\"newer_layout\":%" PRIu64 "}\n",
                 path, ombrix_ring_capacity(ring), ombrix_ring_records(ring), ombrix_ring_drops(ring),
                 ombrix_ring_fill_pct(ring), st.printed, st.malformed, st.other_type, ombrix_ring_stall_skips(ring),
                 ombrix_ring_resyncs(ring), fs.switches, fs.lost, st.newer_layout);
}

/* Records reserved but not taken yet. */
bool pending(const ombrix_ring_t *ring)
{
    return ombrix::atomics::load_acquire(&ring->header->write_pos)
        != ombrix::atomics::load_relaxed(&ring->header->read_pos);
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
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        auto value = [&](uint64_t *out) {
            if (i + 1 >= argc || !ombrix::cli::parse_u64(argv[i + 1], out, 0, 86400000)) {
                std::fprintf(stderr, "ombrix-collect: %s needs a number of milliseconds\n", a);
                return false;
            }
            i++;
            return true;
        };
        if (!std::strcmp(a, "-f") || !std::strcmp(a, "--follow")) {
            o->follow = true;
        } else if (!std::strcmp(a, "-s") || !std::strcmp(a, "--stats")) {
            o->stats = true;
        } else if (!std::strcmp(a, "-S") || !std::strcmp(a, "--stats-only")) {
            o->stats_only = true;
        } else if (!std::strcmp(a, "-i") || !std::strcmp(a, "--interval")) {
            if (!value(&o->interval_ms)) {
                return EXIT_USAGE;
            }
        } else if (!std::strcmp(a, "-t") || !std::strcmp(a, "--stall-timeout")) {
            if (!value(&o->stall_ms)) {
                return EXIT_USAGE;
            }
        } else if (!std::strcmp(a, "-o") || !std::strcmp(a, "--owner")) {
            if (i + 1 >= argc || ombrix_collect_trust_owner(&o->trust, argv[i + 1]) != 0) {
                std::fprintf(stderr, "ombrix-collect: %s needs a user name or id\n", a);
                return EXIT_USAGE;
            }
            i++;
        } else if (!std::strcmp(a, "-m") || !std::strcmp(a, "--max-size")) {
            uint64_t v = 0;
            if (i + 1 >= argc || !ombrix::cli::parse_u64(argv[i + 1], &v, OMBRIX_RING_MIN_SIZE)) {
                std::fprintf(stderr, "ombrix-collect: %s needs a number of bytes, at least %llu\n", a,
                             OMBRIX_RING_MIN_SIZE);
                return EXIT_USAGE;
            }
            o->trust.max_size = v;
            i++;
        } else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            usage(stdout);
            return EXIT_OK;
        } else if (a[0] == '-' && a[1] != '\0') {
            std::fprintf(stderr, "ombrix-collect: unknown option %s\n", a);
            usage(stderr);
            return EXIT_USAGE;
        } else if (o->path == nullptr) {
            o->path = a;
        } else {
            std::fprintf(stderr, "ombrix-collect: only one ring file may be given\n");
            return EXIT_USAGE;
        }
    }
    if (o->path == nullptr) {
        usage(stderr);
        return EXIT_USAGE;
    }
    if (!json_safe(o->path)) {
        std::fprintf(stderr, "ombrix-collect: ring path contains characters that need escaping\n");
        return EXIT_USAGE;
    }
    return -1;
}

void catch_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_bus;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);

    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stopping()
{
    return g_stop.load(std::memory_order_relaxed) != 0;
}

/* Opens the ring at the path, saying why it cannot: once per file looked
 * at, not at every look. */
class ring_opener {
  public:
    ring_opener(const char *path, const ombrix_collect_trust_t &trust) : path_(path), trust_(trust) {}

    /* The ring, with the stall time-out set; else null, after printing
     * `fmt` with the path and the reason, unless `quiet_repeat` and the
     * file is the one refused last time. */
    ombrix_ring_t *open(bool quiet_repeat, const char *fmt, uint64_t stall_ms)
    {
        char why[256] = "";
        struct stat seen;
        ombrix_ring_t *r = ombrix_collect_open(path_, &trust_, &seen, why, sizeof why);
        const bool missing = r == nullptr && errno == ENOENT;
        if (r != nullptr) {
            refused_said_ = false;
            ombrix_ring_set_stall_timeout(r, stall_ms * 1000000ull);
            return r;
        }
        const bool same = refused_said_ && seen.st_dev == refused_.st_dev && seen.st_ino == refused_.st_ino
            && seen.st_mode == refused_.st_mode && seen.st_uid == refused_.st_uid && seen.st_size == refused_.st_size;
        if (!quiet_repeat || !same) {
            std::fprintf(stderr, fmt, path_, why);
            if (missing) {
                say_where_rings_are();
            }
        }
        refused_ = seen;
        refused_said_ = true;
        return nullptr;
    }

  private:
    /* A missing ring is most often one the extension was never asked for,
     * or one at another path. */
    void say_where_rings_are() const
    {
        std::fprintf(stderr,
                     "ombrix-collect: no ring file at %s: the extension writes one only with "
                     "ombrix.output_mode=shm or both (not with the default, file), at ombrix.shm_path "
                     "(default /dev/shm/ombrix; %%u and %%g in it become the PHP process's user and "
                     "group id)\n",
                     path_);
    }

    const char *path_;
    const ombrix_collect_trust_t &trust_;
    struct stat refused_ {};
    bool refused_said_ = false;
};

/* Drains the ring at the path. Following, it looks at the path every
 * kLookMs; when the path names another ring, it reads the new one and, for
 * kLeaveMs beside it, the one left behind, whose writers move on within
 * that time. */
class ring_follower {
  public:
    ring_follower(const options &o, ring_opener &opener, ombrix_ring_t *ring, uint8_t *buf)
        : o_(o), opener_(opener), ring_(ring), buf_(buf), next_look_ms_(ombrix_collect_now_ms() + kLookMs)
    {
    }

    /* Takes what is there now. */
    void drain_once() { drain_to_end(ring_); }

    /* Drains until a signal (then takes what is left) or an error. */
    void follow()
    {
        for (;;) {
            if (leaving_ != nullptr && drain(leaving_) < 0) {
                return;
            }
            const long rc = drain(ring_);
            if (rc < 0) {
                return;
            }
            if (stopping()) {
                /* One last drain so nothing already published is left behind. */
                if (let_go()) {
                    drain_to_end(ring_);
                }
                return;
            }
            const uint64_t now = ombrix_collect_now_ms();
            if (leaving_ != nullptr && now >= leave_at_ms_ && !let_go()) {
                return;
            }
            if (now >= next_look_ms_) {
                next_look_ms_ = now + kLookMs;
                const look seen = look_at_path(now);
                if (seen == look::failed) {
                    return;
                }
                if (seen == look::moved) {
                    continue;
                }
            }
            if (rc == 0) {
                ombrix_collect_pause_ms(o_.interval_ms); /* a signal ends the pause early */
            }
        }
    }

    /* Closes the rings (printing the statistics first with --stats): the
     * exit status. */
    int finish()
    {
        if (leaving_ != nullptr) {
            fs_.lost += ombrix_collect_unread(leaving_);
            ombrix_ring_close(leaving_);
            leaving_ = nullptr;
        }
        if (o_.stats) {
            print_stats(stderr, o_.path, ring_, st_, fs_);
        }
        ombrix_ring_close(ring_);
        ring_ = nullptr;
        return code_;
    }

  private:
    enum class look { same, moved, failed };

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
            if (rc != 0 || !pending(r) || waited_ms > o_.stall_ms + 100) {
                if (rc == 0) {
                    return true;
                }
                continue;
            }
            ombrix_collect_pause_ms(10);
            waited_ms += 10;
        }
    }

    /* Drains the ring left behind to its end and closes it, counting what
     * it still held as lost. False when reading must stop. */
    bool let_go()
    {
        if (leaving_ == nullptr) {
            return true;
        }
        bool ok = drain_to_end(leaving_);
        fs_.lost += ombrix_collect_unread(leaving_);
        ombrix_ring_close(leaving_);
        leaving_ = nullptr;
        return ok;
    }

    /* When the path names another ring it may read: moves to it, keeping
     * the current one as the ring left behind. */
    look look_at_path(uint64_t now)
    {
        if (ombrix_ring_at_path(ring_) != OMBRIX_RING_PATH_OTHER) {
            return look::same;
        }
        ombrix_ring_t *next = opener_.open(true,
                                           "ombrix-collect: %s names a file it does not follow: %s; "
                                           "reading the old ring on\n",
                                           o_.stall_ms);
        if (next == nullptr) {
            return look::same;
        }
        /* The ring was replaced: writers move to the new file within a few
         * seconds; read both until then. */
        if (!let_go()) {
            ombrix_ring_close(next);
            return look::failed;
        }
        leaving_ = ring_;
        leave_at_ms_ = now + kLeaveMs;
        ring_ = next;
        fs_.switches++;
        std::fprintf(stderr, "ombrix-collect: %s names a new ring file; following it\n", o_.path);
        return look::moved;
    }

    const options &o_;
    ring_opener &opener_;
    ombrix_ring_t *ring_;
    uint8_t *buf_;
    ombrix_collect_stats_t st_{};
    follow_stats fs_{};
    int code_ = EXIT_OK;
    /* After the path named another file: the ring left behind, drained
     * beside the new one until leave_at_ms_. */
    ombrix_ring_t *leaving_ = nullptr;
    uint64_t leave_at_ms_ = 0;
    uint64_t next_look_ms_;
};

} // namespace

int main(int argc, char **argv)
{
    options o;
    ombrix_collect_trust_init(&o.trust);
    /* A closed output is an error to report, not a silent death. */
    signal(SIGPIPE, SIG_IGN);
    const int parsed = parse_options(argc, argv, &o);
    if (parsed >= 0) {
        return parsed;
    }
    catch_signals();

    ring_opener opener(o.path, o.trust);
    const bool wait_for_ring = o.follow && !o.stats_only;
    const char *start_fmt = wait_for_ring ? "ombrix-collect: waiting for a ring it may read at %s: %s\n"
                                          : "ombrix-collect: cannot use %s: %s\n";
    ombrix_ring_t *ring = opener.open(false, start_fmt, o.stall_ms);
    while (ring == nullptr && wait_for_ring && !stopping()) {
        ombrix_collect_pause_ms(kLookMs); /* a signal ends the pause early */
        ring = opener.open(true, start_fmt, o.stall_ms);
    }
    if (ring == nullptr) {
        return wait_for_ring ? EXIT_OK : EXIT_OPEN;
    }

    if (o.stats_only) {
        print_stats(stdout, o.path, ring, ombrix_collect_stats_t{}, follow_stats{});
        ombrix_ring_close(ring);
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_OUTPUT;
    }

    auto *buf = static_cast<uint8_t *>(std::malloc(OMBRIX_RING_MAX_PAYLOAD));
    if (buf == nullptr) {
        std::fprintf(stderr, "ombrix-collect: out of memory\n");
        ombrix_ring_close(ring);
        return EXIT_OPEN;
    }
    ring_follower follower(o, opener, ring, buf);
    if (o.follow) {
        follower.follow();
    } else {
        follower.drain_once();
    }
    const int code = follower.finish();
    std::free(buf);
    return code;
}
