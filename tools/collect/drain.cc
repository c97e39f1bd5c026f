/*
 * Draining a ring: every ready record is taken in order; trace records
 * become JSON lines, anything else is counted and skipped. A record is
 * taken off the ring only once write(2) has accepted its whole line, so
 * output that fails (a closed pipe, a full disk) loses nothing: what was not
 * written stays in the ring for the next run.
 *
 * Opening a ring for reading: only a file the extension itself would use is
 * accepted (see ombrix_collect_open).
 */
#include "tools/collect/collect.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/core/atomics.h"
#include "src/core/binrec.h"
#include "tools/cli.h"
#include "tools/lib/fileio.h"

using ombrix::atomics::load_acquire;
using ombrix::atomics::load_relaxed;

namespace {

/* A batch: lines of up to this many bytes or records are written with one
 * write(2), then their records are taken. */
constexpr size_t kBatchBytes = 64 * 1024;
constexpr uint32_t kBatchRecords = 1024;

enum class kind : uint8_t { line, malformed, other, newer };

/* A record of kind `what` counted in `stats`. */
void count(ombrix_collect_stats_t *stats, kind what)
{
    stats->printed += what == kind::line;
    stats->malformed += what == kind::malformed;
    stats->other_type += what == kind::other;
    stats->newer_layout += what == kind::newer;
}

struct batch_rec {
    size_t end;   /* length of the output once this record's line is in */
    uint32_t len; /* payload length, to check the record taken is this one */
    uint8_t type;
    kind what;
};

/* The record at position p, as ombrix_ring_read would hand it out, without
 * taking it: true when the slot holds a published record whose header a
 * writer makes and whose payload fits the limit. Anything else (a free or
 * reserved slot, a record being written, a pad, the end of the data area,
 * a header no writer makes) is false and left to ombrix_ring_read, which
 * steps over it or waits. */
bool peek_at(const ombrix_ring_t *ring, uint64_t p, uint64_t w, uint32_t *len, uint8_t *type, uint64_t *slot_size)
{
    const uint64_t cap = ring->capacity;
    const uint64_t off = p % cap;
    const uint64_t rest = cap - off;
    if (p >= w || off % 4 != 0 || rest < OMBRIX_RING_REC_HEADER) {
        return false;
    }
    const uint8_t *slot = ring->data + off;
    /* Pairs with the release store of the length in ombrix_publish_header. */
    const uint32_t n = load_acquire(reinterpret_cast<const uint32_t *>(slot));
    if (n < OMBRIX_RING_REC_HEADER) {
        return false;
    }
    /* Pairs with the writer's final store of the type. */
    const uint8_t y = load_acquire(slot + 4);
    const uint64_t size = (n + uint64_t{OMBRIX_RING_SLOT_ALIGN} - 1) & ~uint64_t{OMBRIX_RING_SLOT_ALIGN - 1};
    if (y == OMBRIX_REC_BUSY || y == OMBRIX_REC_PAD || size > rest || p + size > w
        || n - OMBRIX_RING_REC_HEADER > OMBRIX_RING_MAX_PAYLOAD) {
        return false;
    }
    *len = n - OMBRIX_RING_REC_HEADER;
    *type = y;
    *slot_size = size;
    return true;
}

using ombrix::tools::write_all;

void report_output_failure(FILE *err, int error, uint64_t pos, size_t cut, size_t line_len)
{
    if (cut > 0) {
        std::fprintf(err,
                     "ombrix-collect: cannot write the output: %s; the line of the record at "
                     "position %" PRIu64 " was cut after %zu of %zu bytes\n",
                     std::strerror(error), pos, cut, line_len);
    } else {
        std::fprintf(err, "ombrix-collect: cannot write the output: %s\n", std::strerror(error));
    }
}

/* What step() did. */
constexpr int kStepEmpty = 0; /* nothing to take now */
constexpr int kStepTook = 1;  /* took (and dropped) an unusable record */
constexpr int kStepMoved = 2; /* stepped over something, or waits at a record */

/* Nothing at the read position that peek_at() takes: lets the reader step
 * over pads and broken headers, time a stalled slot, or stop at the next
 * record without taking it (a buffer of 0 bytes). */
int step(ombrix_ring_t *ring, uint8_t *buf, FILE *err, ombrix_collect_stats_t *stats, unsigned *not_peeked)
{
    uint8_t type = 0;
    uint32_t len = 0;
    int rc = ombrix_ring_read(ring, buf, 0, &type, &len);
    if (rc == OMBRIX_RING_EMPTY) {
        return kStepEmpty;
    }
    if (rc == OMBRIX_RING_CORRUPT) {
        return OMBRIX_RING_CORRUPT;
    }
    const uint64_t pos = load_relaxed(&ring->header->read_pos);
    if (rc == OMBRIX_RING_OK) { /* a record without payload: taken */
        stats->malformed++;
        std::fprintf(err, "ombrix-collect: skipped empty record before position %" PRIu64 "\n", pos);
        return kStepTook;
    }
    if (len > OMBRIX_RING_MAX_PAYLOAD || ++*not_peeked > 1) {
        /* Longer than any writer may make it, or a record that
         * changed between two looks: drop it unread. */
        ombrix_ring_read(ring, nullptr, 0, nullptr, nullptr);
        stats->malformed++;
        std::fprintf(err,
                     "ombrix-collect: skipped record at position %" PRIu64 ": length %" PRIu32
                     " above the limit or changing\n",
                     pos, len);
        *not_peeked = 0;
        return kStepTook;
    }
    return kStepMoved;
}

/* A trace record of a layout this reader does not know: said once per
 * revision (the first time one is met by these stats), then only counted.
 * The program's own name opens the message, as both the collector and
 * the shipper read rings through here. */
void refuse_newer(FILE *err, unsigned version, uint8_t type, uint64_t p, ombrix_collect_stats_t *stats)
{
    if (version <= stats->newer_said) {
        return;
    }
    stats->newer_said = version;
    std::fprintf(err,
                 "%s: skipping trace records of layout revision %u (ring record type 0x%02X, first at position "
                 "%" PRIu64 "): this %s reads revisions 1 to %u; they are counted in newer_layout and not read. "
                 "Install the tools of the extension that wrote them.\n",
                 program_invocation_short_name, version, static_cast<unsigned>(type), p, program_invocation_short_name,
                 static_cast<unsigned>(OMBRIX_TRACE_FORMAT_VERSION));
}

/* What the record peeked at p is before it is decoded: a trace record of a
 * revision this reader knows (kind::line, its revision in *version and its
 * payload copied to `buf`), a later one (refused) or another type. */
kind classify_at(const ombrix_ring_t *ring, uint64_t p, uint32_t len, uint8_t type, uint8_t *buf, FILE *err,
                 ombrix_collect_stats_t *stats, unsigned *version)
{
    *version = ombrix_trace_format_of_type(type);
    if (*version == 0) {
        return kind::other;
    }
    if (*version > OMBRIX_TRACE_FORMAT_VERSION) {
        refuse_newer(err, *version, type, p, stats);
        return kind::newer;
    }
    /* A copy: writers of this ring may be careless, the decoder must see
     * bytes that hold still. */
    std::memcpy(buf, ring->data + p % ring->capacity + OMBRIX_RING_REC_HEADER, len);
    return kind::line;
}

/* The kind of a trace record whose decoding ended in `st`. */
kind decoded(int st, FILE *err, uint64_t p, uint32_t len, uint32_t where)
{
    if (st != OMBRIX_TRACE_OK) {
        std::fprintf(err,
                     "ombrix-collect: skipped trace record at position %" PRIu64 " (%" PRIu32
                     " bytes): %s at byte %" PRIu32 "\n",
                     p, len, ombrix_trace_strerror(st), where);
        return kind::malformed;
    }
    return kind::line;
}

/* Renders the record peeked at p into `lines`: its kind. */
kind render_at(const ombrix_ring_t *ring, uint64_t p, uint32_t len, uint8_t type, uint8_t *buf, ombrix_sbuf_t *lines,
               FILE *err, ombrix_collect_stats_t *stats)
{
    unsigned version = 0;
    const kind what = classify_at(ring, p, len, type, buf, err, stats, &version);
    if (what != kind::line) {
        return what;
    }
    uint32_t where = 0;
    const int st = ombrix_collect_render(version, buf, len, lines, &where);
    return decoded(st, err, p, len, where);
}

/* A pad or the short rest before the end of the data area at p, which
 * ombrix_ring_read steps over: its size. */
bool pad_at(const ombrix_ring_t *ring, uint64_t p, uint64_t w, uint64_t *size)
{
    const uint64_t cap = ring->capacity;
    const uint64_t off = p % cap;
    const uint64_t rest = cap - off;
    if (p >= w || off % 4 != 0) {
        return false;
    }
    if (rest < OMBRIX_RING_REC_HEADER) {
        *size = rest;
        return p + rest <= w;
    }
    const uint8_t *slot = ring->data + off;
    const uint32_t n = load_acquire(reinterpret_cast<const uint32_t *>(slot));
    const uint8_t y = load_acquire(slot + 4);
    if (n < OMBRIX_RING_REC_HEADER || y != OMBRIX_REC_PAD) {
        return false;
    }
    const uint64_t s =
        n == rest ? rest : (n + uint64_t{OMBRIX_RING_SLOT_ALIGN} - 1) & ~uint64_t{OMBRIX_RING_SLOT_ALIGN - 1};
    if (s > rest || p + s > w) {
        return false;
    }
    *size = s;
    return true;
}

/* The walk ahead of the read position that ombrix_collect_peek and
 * ombrix_collect_peek_records share: from *pos, pads stepped over, every
 * record peek_at() takes handed to visit(p, len, type), which says its
 * kind, and counted by it, until `max_records` were passed, full() says so
 * or nothing more is ready. */
template <class Visit, class Full>
long peek_walk(ombrix_ring_t *ring, uint64_t *pos, uint32_t max_records, ombrix_collect_stats_t *stats, Visit visit,
               Full full)
{
    /* Pairs with the writers' compare_swap of write_pos. */
    const uint64_t w = load_acquire(&ring->header->write_pos);
    uint64_t p = *pos;
    long n = 0;
    uint32_t len = 0;
    uint8_t type = 0;
    uint64_t size = 0;
    while (static_cast<uint32_t>(n) < max_records && !full()) {
        if (pad_at(ring, p, w, &size)) {
            p += size;
            continue;
        }
        if (!peek_at(ring, p, w, &len, &type, &size)) {
            break;
        }
        const kind what = visit(p, len, type);
        count(stats, what);
        p += size;
        n++;
    }
    *pos = p;
    return n;
}

/* After the lines of the `k` records in `recs` (peeked from `start` on)
 * were written as far as `written` bytes (errno `error`): takes the
 * records whose lines are out, and those without a line up to the first
 * line that is not, counting each in `stats` and `*taken`. False, with the
 * failure reported, when a line was not written whole. */
bool take_written(ombrix_ring_t *ring, const batch_rec *recs, uint32_t k, uint64_t start, size_t written, int error,
                  FILE *err, ombrix_collect_stats_t *stats, long *taken)
{
    uint64_t pos = start;
    size_t line_start = 0;
    for (uint32_t i = 0; i < k; i++) {
        if (recs[i].end > written) {
            report_output_failure(err, error, pos, written - line_start, recs[i].end - line_start);
            return false;
        }
        uint8_t t = 0;
        uint32_t l = 0;
        pos = load_relaxed(&ring->header->read_pos);
        if (ombrix_ring_read(ring, nullptr, 0, &t, &l) != OMBRIX_RING_OK || t != recs[i].type || l != recs[i].len) {
            std::fprintf(err, "ombrix-collect: the record at position %" PRIu64 " changed while it was read\n", pos);
        }
        (*taken)++;
        count(stats, recs[i].what);
        line_start = recs[i].end;
        pos = load_relaxed(&ring->header->read_pos);
    }
    return true;
}

} // namespace

extern "C" long ombrix_collect_drain(ombrix_ring_t *ring, FILE *out, FILE *err, uint8_t *buf,
                                     ombrix_collect_stats_t *stats)
{
    /* What the caller printed through stdio goes first; lines go out with
     * write(2), so that a failure says exactly what was written. */
    if (std::fflush(out) != 0) {
        report_output_failure(err, errno, 0, 0, 0);
        return OMBRIX_COLLECT_E_OUTPUT;
    }
    const int fd = fileno(out);
    static batch_rec recs[kBatchRecords];
    ombrix_sbuf_t lines{};
    long taken = 0;
    unsigned not_peeked = 0;
    for (;;) {
        /* Only this reader moves read_pos. */
        const uint64_t start = load_relaxed(&ring->header->read_pos);
        /* Pairs with the writers' compare_swap of write_pos. */
        const uint64_t w = load_acquire(&ring->header->write_pos);
        uint64_t p = start;
        uint32_t k = 0;
        uint32_t len = 0;
        uint8_t type = 0;
        uint64_t size = 0;
        lines.len = 0;
        while (k < kBatchRecords && lines.len < kBatchBytes && peek_at(ring, p, w, &len, &type, &size)) {
            const kind what = render_at(ring, p, len, type, buf, &lines, err, stats);
            recs[k++] = batch_rec{lines.len, len, type, what};
            p += size;
        }
        if (k == 0) {
            const int rc = step(ring, buf, err, stats, &not_peeked);
            if (rc == kStepEmpty) {
                break;
            }
            if (rc == OMBRIX_RING_CORRUPT) {
                ombrix_sbuf_free(&lines);
                return OMBRIX_RING_CORRUPT;
            }
            taken += rc == kStepTook;
            continue; /* the next batch starts with it */
        }
        not_peeked = 0;
        if (lines.failed) {
            ombrix_sbuf_free(&lines);
            std::fprintf(err, "ombrix-collect: out of memory\n");
            return OMBRIX_COLLECT_E_OUTPUT;
        }
        const size_t written = write_all(fd, lines.data, lines.len);
        const int error = errno;
        const bool all_out = take_written(ring, recs, k, start, written, error, err, stats, &taken);
        if (!all_out) {
            ombrix_sbuf_free(&lines);
            return OMBRIX_COLLECT_E_OUTPUT;
        }
    }
    ombrix_sbuf_free(&lines);
    return taken;
}

extern "C" long ombrix_collect_peek(ombrix_ring_t *ring, uint64_t *pos, ombrix_sbuf_t *lines, FILE *err, uint8_t *buf,
                                    uint32_t max_records, size_t max_bytes, ombrix_collect_stats_t *stats)
{
    return peek_walk(
        ring, pos, max_records, stats,
        [&](uint64_t p, uint32_t len, uint8_t type) { return render_at(ring, p, len, type, buf, lines, err, stats); },
        [&] { return lines->len >= max_bytes; });
}

extern "C" long ombrix_collect_peek_records(ombrix_ring_t *ring, uint64_t *pos, ombrix_collect_record_fn fn, void *ctx,
                                            FILE *err, uint8_t *buf, uint32_t max_records, size_t max_bytes,
                                            ombrix_collect_stats_t *stats)
{
    size_t bytes = 0;
    return peek_walk(
        ring, pos, max_records, stats,
        [&](uint64_t p, uint32_t len, uint8_t type) {
            unsigned version = 0;
            const kind what = classify_at(ring, p, len, type, buf, err, stats, &version);
            if (what != kind::line) {
                return what;
            }
            bytes += len;
            uint32_t where = 0;
            const int st = fn(ctx, version, buf, len, &where);
            return decoded(st, err, p, len, where);
        },
        [&] { return bytes >= max_bytes; });
}

extern "C" long ombrix_collect_take(ombrix_ring_t *ring, uint32_t n, FILE *err)
{
    long taken = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t pos = load_relaxed(&ring->header->read_pos);
        int rc = ombrix_ring_read(ring, nullptr, 0, nullptr, nullptr);
        if (rc == OMBRIX_RING_CORRUPT) {
            return OMBRIX_RING_CORRUPT;
        }
        if (rc != OMBRIX_RING_OK) {
            std::fprintf(err, "ombrix-collect: the record at position %" PRIu64 " changed while it was read\n", pos);
            break;
        }
        taken++;
    }
    return taken;
}

extern "C" int ombrix_collect_step(ombrix_ring_t *ring, uint8_t *buf, FILE *err, ombrix_collect_stats_t *stats,
                                   unsigned *not_peeked)
{
    const int rc = step(ring, buf, err, stats, not_peeked);
    return rc == kStepEmpty ? 0 : rc == OMBRIX_RING_CORRUPT ? OMBRIX_RING_CORRUPT : 1;
}

extern "C" uint64_t ombrix_collect_unread(const ombrix_ring_t *ring)
{
    const uint64_t cap = ring->capacity;
    uint64_t r = load_relaxed(&ring->header->read_pos);
    /* Pairs with the writers' compare_swap of write_pos. */
    const uint64_t w = load_acquire(&ring->header->write_pos);
    if (r > w || w - r > cap) {
        return 0;
    }
    uint64_t n = 0;
    while (r < w) {
        const uint64_t off = r % cap;
        const uint64_t rest = cap - off;
        if (rest < OMBRIX_RING_REC_HEADER) {
            r += rest;
            continue;
        }
        const uint8_t *slot = ring->data + off;
        /* Pairs with the release store of the length in
         * ombrix_publish_header. */
        const uint32_t len = load_acquire(reinterpret_cast<const uint32_t *>(slot));
        const uint8_t type = load_acquire(slot + 4);
        const uint64_t size = (len + uint64_t{OMBRIX_RING_SLOT_ALIGN} - 1) & ~uint64_t{OMBRIX_RING_SLOT_ALIGN - 1};
        if (len < OMBRIX_RING_REC_HEADER || size > rest) {
            return n + 1;
        }
        if (type != OMBRIX_REC_PAD) {
            n++;
        }
        r += size;
    }
    return n;
}

namespace {

bool parse_id(const char *s, unsigned long *out)
{
    if (s == nullptr || *s < '0' || *s > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || *end != '\0' || v >= static_cast<unsigned long>(static_cast<uid_t>(-1))) {
        return false;
    }
    *out = v;
    return true;
}

void say(char *why, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void say(char *why, size_t size, const char *fmt, ...)
{
    if (why == nullptr || size == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, size, fmt, ap);
    va_end(ap);
}

} // namespace

extern "C" void ombrix_collect_trust_init(ombrix_collect_trust_t *t)
{
    t->owner = static_cast<uid_t>(-1);
    t->group = static_cast<gid_t>(-1);
    t->max_size = OMBRIX_COLLECT_DEFAULT_MAX_SIZE;
}

extern "C" int ombrix_collect_trust_owner(ombrix_collect_trust_t *t, const char *user)
{
    unsigned long id = 0;
    const struct passwd *pw = parse_id(user, &id) ? getpwuid(static_cast<uid_t>(id)) : getpwnam(user);
    if (pw != nullptr) {
        t->owner = pw->pw_uid;
        t->group = pw->pw_gid;
        return 0;
    }
    if (parse_id(user, &id)) {
        t->owner = static_cast<uid_t>(id);
        return 0;
    }
    return -1;
}

extern "C" int ombrix_collect_acceptable(const struct stat *st, const ombrix_collect_trust_t *t, char *why,
                                         size_t why_size)
{
    if (!S_ISREG(st->st_mode)) {
        say(why, why_size, "not a regular file");
        return 0;
    }
    const uid_t me = geteuid();
    if (st->st_uid != 0 && st->st_uid != me && st->st_uid != t->owner) {
        say(why, why_size, "it belongs to %s, neither root nor this user%s", ombrix::cli::user_text(st->st_uid).c_str(),
            t->owner == static_cast<uid_t>(-1) ? " (name its owner with --owner if it is to be trusted)"
                                               : " nor the --owner");
        return 0;
    }
    if (st->st_mode & S_IWOTH) {
        say(why, why_size, "any user may write it (mode %04o)", static_cast<unsigned>(st->st_mode & 07777));
        return 0;
    }
    /* A group ring (a %g path) is made 0660 for its group; a ring of any
     * other group that may be written is somebody else's to steer. */
    if ((st->st_mode & S_IWGRP) && st->st_gid != getegid() && st->st_gid != t->group) {
        const struct group *gr = getgrgid(st->st_gid);
        say(why, why_size, "group %u%s%s%s may write it (mode %04o), neither this user's group nor the --owner's",
            static_cast<unsigned>(st->st_gid), gr ? " (" : "", gr ? gr->gr_name : "", gr ? ")" : "",
            static_cast<unsigned>(st->st_mode & 07777));
        return 0;
    }
    const uint64_t size = static_cast<uint64_t>(st->st_size);
    if (size < OMBRIX_RING_MIN_SIZE) {
        say(why, why_size, "%" PRIu64 " bytes, smaller than any ring (%llu)", size, OMBRIX_RING_MIN_SIZE);
        return 0;
    }
    if (size > t->max_size) {
        say(why, why_size, "%" PRIu64 " bytes, larger than the %" PRIu64 " this collector maps (--max-size)", size,
            t->max_size);
        return 0;
    }
    return 1;
}

extern "C" ombrix_ring_t *ombrix_collect_open(const char *path, const ombrix_collect_trust_t *t, struct stat *seen,
                                              char *why, size_t why_size)
{
    if (seen != nullptr) {
        std::memset(seen, 0, sizeof *seen);
    }
    /* No following of links, as the extension; non-blocking, so a FIFO
     * under the name cannot hang the collector. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        struct stat ls;
        if (e == ELOOP && lstat(path, &ls) == 0 && S_ISLNK(ls.st_mode)) {
            if (seen != nullptr) {
                *seen = ls;
            }
            say(why, why_size, "a symbolic link");
        } else {
            say(why, why_size, "%s", std::strerror(e));
        }
        errno = e;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        say(why, why_size, "%s", std::strerror(e));
        errno = e;
        return nullptr;
    }
    if (seen != nullptr) {
        *seen = st;
    }
    if (!ombrix_collect_acceptable(&st, t, why, why_size)) {
        close(fd);
        errno = EPERM;
        return nullptr;
    }
    /* The reader's own checks of the header against the file; the file it
     * maps must be the one checked here. */
    ombrix_ring_t *ring = ombrix_ring_open(path);
    int e = errno;
    close(fd);
    if (ring == nullptr) {
        say(why, why_size, "%s",
            e == EINVAL ? "not a ring file of this version, or its header does not match the file" : std::strerror(e));
        errno = e;
        return nullptr;
    }
    if (ring->file_dev != st.st_dev || ring->file_ino != st.st_ino) {
        ombrix_ring_close(ring);
        say(why, why_size, "replaced while it was opened");
        errno = EAGAIN;
        return nullptr;
    }
    return ring;
}

uint64_t ombrix_collect_now_ms(void)
{
    return ombrix::cli::now_ms();
}

void ombrix_collect_pause_ms(uint64_t ms)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}
