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
#include "tools/collect.h"

namespace {

enum exit_code {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_OPEN = 2,
    EXIT_CORRUPT = 3,
    EXIT_TRUNCATED = 4,
    EXIT_OUTPUT = 5
};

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

void usage(FILE *f)
{
    std::fputs("usage: ombrix-collect [options] RING\n"
               "Drains the ring file RING and prints each trace record as one JSON line.\n"
               "  -f, --follow            keep draining until SIGINT or SIGTERM\n"
               "  -i, --interval MS       pause between drains when following (default 200)\n"
               "  -s, --stats             print ring statistics to stderr when done\n"
               "  -S, --stats-only        print ring statistics to stdout, take nothing\n"
               "  -t, --stall-timeout MS  skip a slot left unpublished this long (default 2000, 0 = never)\n"
               "  -o, --owner USER        also read rings of USER (name or uid), and group rings of\n"
               "                          its primary group\n"
               "  -m, --max-size BYTES    largest ring file to map (default 1073741824)\n"
               "  -h, --help              this text\n"
               "Only rings the extension would use are read: a regular file (no symbolic link) of\n"
               "root, of this user or of the --owner, that other users may not write (a group may\n"
               "only when it is this user's or the --owner's: a %g ring), of a ring's size. With\n"
               "--follow a refused or missing file is waited for; otherwise it is exit status 2.\n"
               "A record leaves the ring only once its line is written: when the output fails\n"
               "(exit status 5) the rest stays in the ring for the next run.\n",
               f);
}

bool parse_ms(const char *s, uint64_t *out)
{
    if (s == nullptr || *s == '\0') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || s[0] == '-' || v > 86400000ull) {
        return false;
    }
    *out = v;
    return true;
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
                 ",\"fill_pct\":%.1f,\"printed\":%" PRIu64 ",\"malformed\":%" PRIu64
                 ",\"other_type\":%" PRIu64 ",\"stalled_skips\":%" PRIu64 ",\"resyncs\":%" PRIu64
                 ",\"switches\":%" PRIu64 ",\"lost\":%" PRIu64 "}\n",
                 path, ombrix_ring_capacity(ring), ombrix_ring_records(ring), ombrix_ring_drops(ring),
                 ombrix_ring_fill_pct(ring), st.printed, st.malformed, st.other_type,
                 ombrix_ring_stall_skips(ring), ombrix_ring_resyncs(ring), fs.switches, fs.lost);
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

} // namespace

int main(int argc, char **argv)
{
    bool follow = false;
    bool stats = false;
    bool stats_only = false;
    uint64_t interval_ms = 200;
    uint64_t stall_ms = OMBRIX_RING_STALL_TIMEOUT_NS / 1000000;
    const char *path = nullptr;
    ombrix_collect_trust_t trust;
    ombrix_collect_trust_init(&trust);
    /* A closed output is an error to report, not a silent death. */
    signal(SIGPIPE, SIG_IGN);

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        auto value = [&](uint64_t *out) {
            if (i + 1 >= argc || !parse_ms(argv[i + 1], out)) {
                std::fprintf(stderr, "ombrix-collect: %s needs a number of milliseconds\n", a);
                std::exit(EXIT_USAGE);
            }
            i++;
        };
        if (!std::strcmp(a, "-f") || !std::strcmp(a, "--follow")) {
            follow = true;
        } else if (!std::strcmp(a, "-s") || !std::strcmp(a, "--stats")) {
            stats = true;
        } else if (!std::strcmp(a, "-S") || !std::strcmp(a, "--stats-only")) {
            stats_only = true;
        } else if (!std::strcmp(a, "-i") || !std::strcmp(a, "--interval")) {
            value(&interval_ms);
        } else if (!std::strcmp(a, "-t") || !std::strcmp(a, "--stall-timeout")) {
            value(&stall_ms);
        } else if (!std::strcmp(a, "-o") || !std::strcmp(a, "--owner")) {
            if (i + 1 >= argc || ombrix_collect_trust_owner(&trust, argv[i + 1]) != 0) {
                std::fprintf(stderr, "ombrix-collect: %s needs a user name or id\n", a);
                return EXIT_USAGE;
            }
            i++;
        } else if (!std::strcmp(a, "-m") || !std::strcmp(a, "--max-size")) {
            char *end = nullptr;
            errno = 0;
            unsigned long long v = i + 1 < argc ? std::strtoull(argv[i + 1], &end, 10) : 0;
            if (i + 1 >= argc || errno != 0 || end == argv[i + 1] || *end != '\0' || argv[i + 1][0] == '-' ||
                v < OMBRIX_RING_MIN_SIZE) {
                std::fprintf(stderr, "ombrix-collect: %s needs a number of bytes, at least %llu\n", a,
                             OMBRIX_RING_MIN_SIZE);
                return EXIT_USAGE;
            }
            trust.max_size = v;
            i++;
        } else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            usage(stdout);
            return EXIT_OK;
        } else if (a[0] == '-' && a[1] != '\0') {
            std::fprintf(stderr, "ombrix-collect: unknown option %s\n", a);
            usage(stderr);
            return EXIT_USAGE;
        } else if (path == nullptr) {
            path = a;
        } else {
            std::fprintf(stderr, "ombrix-collect: only one ring file may be given\n");
            return EXIT_USAGE;
        }
    }
    if (path == nullptr) {
        usage(stderr);
        return EXIT_USAGE;
    }
    if (!json_safe(path)) {
        std::fprintf(stderr, "ombrix-collect: ring path contains characters that need escaping\n");
        return EXIT_USAGE;
    }

    struct sigaction sa{};
    sa.sa_handler = on_bus;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);

    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    /* Refusals are said once per file looked at, not at every look. */
    struct stat refused_file{};
    bool refused_said = false;
    auto open_ring = [&](bool quiet_repeat, const char *fmt) -> ombrix_ring_t * {
        char why[256] = "";
        struct stat seen;
        ombrix_ring_t *r = ombrix_collect_open(path, &trust, &seen, why, sizeof why);
        if (r != nullptr) {
            refused_said = false;
            return r;
        }
        const bool same = refused_said && seen.st_dev == refused_file.st_dev
            && seen.st_ino == refused_file.st_ino && seen.st_mode == refused_file.st_mode
            && seen.st_uid == refused_file.st_uid && seen.st_size == refused_file.st_size;
        if (!quiet_repeat || !same) {
            std::fprintf(stderr, fmt, path, why);
        }
        refused_file = seen;
        refused_said = true;
        return nullptr;
    };

    const bool wait_for_ring = follow && !stats_only;
    const char *start_fmt = wait_for_ring ? "ombrix-collect: waiting for a ring it may read at %s: %s\n"
                                          : "ombrix-collect: cannot use %s: %s\n";
    ombrix_ring_t *ring = open_ring(false, start_fmt);
    while (ring == nullptr && wait_for_ring && !g_stop.load(std::memory_order_relaxed)) {
        ombrix_collect_pause_ms(kLookMs); /* a signal ends the pause early */
        ring = open_ring(true, start_fmt);
    }
    if (ring == nullptr) {
        return wait_for_ring ? EXIT_OK : EXIT_OPEN;
    }
    ombrix_ring_set_stall_timeout(ring, stall_ms * 1000000ull);
    ombrix_collect_stats_t st{};

    if (stats_only) {
        print_stats(stdout, path, ring, st, follow_stats{});
        ombrix_ring_close(ring);
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_OUTPUT;
    }

    auto *buf = static_cast<uint8_t *>(std::malloc(OMBRIX_RING_MAX_PAYLOAD));
    if (buf == nullptr) {
        std::fprintf(stderr, "ombrix-collect: out of memory\n");
        ombrix_ring_close(ring);
        return EXIT_OPEN;
    }

    int code = EXIT_OK;
    follow_stats fs{};
    /* After the path named another file: the ring left behind, drained
     * beside the new one until its writers have had time to move on. */
    ombrix_ring_t *leaving = nullptr;
    uint64_t leave_at_ms = 0;
    uint64_t next_look_ms = ombrix_collect_now_ms() + kLookMs;

    /* Drains `r` once; false (with `code` set) when reading must stop. */
    auto drain = [&](ombrix_ring_t *r) {
        long rc = ombrix_collect_drain(r, stdout, stderr, buf, &st);
        if (rc == OMBRIX_RING_CORRUPT) {
            std::fprintf(stderr, "ombrix-collect: %s: read and write positions are impossible; "
                                 "the ring is corrupt\n", path);
            code = EXIT_CORRUPT;
            return -1L;
        }
        if (rc == OMBRIX_COLLECT_E_OUTPUT) {
            std::fprintf(stderr, "ombrix-collect: %" PRIu64 " records written; %" PRIu64
                                 " stay in %s for the next run (none was taken unwritten)\n",
                         st.printed, ombrix_collect_unread(r), path);
            code = EXIT_OUTPUT;
            return -1L;
        }
        return rc;
    };
    /* Takes what is left, waiting for slots still being written at most
     * until the stall time-out has skipped them, so a dead writer cannot
     * hold the program back. Returns false when reading must stop. */
    auto drain_to_end = [&](ombrix_ring_t *r) {
        uint64_t waited_ms = 0;
        for (;;) {
            long rc = drain(r);
            if (rc < 0) {
                return false;
            }
            if (rc != 0 || !pending(r) || waited_ms > stall_ms + 100) {
                if (rc == 0) {
                    return true;
                }
                continue;
            }
            ombrix_collect_pause_ms(10);
            waited_ms += 10;
        }
    };
    auto let_go = [&]() {
        if (leaving == nullptr) {
            return true;
        }
        bool ok = drain_to_end(leaving);
        fs.lost += ombrix_collect_unread(leaving);
        ombrix_ring_close(leaving);
        leaving = nullptr;
        return ok;
    };

    if (!follow) {
        drain_to_end(ring);
    }
    while (follow) {
        if (leaving != nullptr && drain(leaving) < 0) {
            break;
        }
        long rc = drain(ring);
        if (rc < 0) {
            break;
        }
        if (g_stop.load(std::memory_order_relaxed)) {
            /* One last drain so nothing already published is left behind. */
            if (let_go()) {
                drain_to_end(ring);
            }
            break;
        }
        const uint64_t now = ombrix_collect_now_ms();
        if (leaving != nullptr && now >= leave_at_ms && !let_go()) {
            break;
        }
        if (now >= next_look_ms) {
            next_look_ms = now + kLookMs;
            ombrix_ring_t *next = nullptr;
            if (ombrix_ring_at_path(ring) == OMBRIX_RING_PATH_OTHER
                && (next = open_ring(true, "ombrix-collect: %s names a file it does not follow: %s; "
                                           "reading the old ring on\n")) != nullptr) {
                /* The ring was replaced: writers move to the new file within
                 * a few seconds; read both until then. */
                if (!let_go()) {
                    ombrix_ring_close(next);
                    break;
                }
                ombrix_ring_set_stall_timeout(next, stall_ms * 1000000ull);
                leaving = ring;
                leave_at_ms = now + kLeaveMs;
                ring = next;
                fs.switches++;
                std::fprintf(stderr, "ombrix-collect: %s names a new ring file; following it\n", path);
                continue;
            }
        }
        if (rc == 0) {
            ombrix_collect_pause_ms(interval_ms); /* a signal ends the pause early */
        }
    }
    if (leaving != nullptr) {
        fs.lost += ombrix_collect_unread(leaving);
        ombrix_ring_close(leaving);
    }
    if (stats) {
        print_stats(stderr, path, ring, st, fs);
    }
    std::free(buf);
    ombrix_ring_close(ring);
    return code;
}
