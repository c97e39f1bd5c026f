/*
 * Pieces of the ring collector that are callable without its command line:
 * turning one trace record into one JSON line, and draining a ring.
 * The fuzz targets and the tests call them directly.
 */
#ifndef OMBRIX_TOOLS_COLLECT_COLLECT_H
#define OMBRIX_TOOLS_COLLECT_COLLECT_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "src/core/ring.h"
#include "src/core/sbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the JSON line (ending in a line feed) for the trace record of
 * `len` bytes at `payload`, of layout revision `version`
 * (ombrix_trace_format_of_type of its ring record type), to `out`. Returns
 * OMBRIX_TRACE_OK, or a negative ombrix_trace_status when the record is
 * malformed or of a revision this reader does not know, or
 * OMBRIX_TRACE_E_NULL when the buffer could not grow; `out` is then as it
 * was. `*where` (optional) receives the offset at which decoding stopped. */
int ombrix_collect_render(unsigned version, const void *payload, uint32_t len, ombrix_sbuf_t *out, uint32_t *where);

typedef struct ombrix_collect_stats_t {
    uint64_t printed;    /* trace records written as JSON lines */
    uint64_t malformed;  /* trace records that failed to decode */
    uint64_t other_type; /* records of types other than trace, skipped */
    /* Trace records of a layout revision newer than this reader's
     * (OMBRIX_TRACE_FORMAT_VERSION), skipped unread. The first one met is
     * reported on `err` once, naming its revision and the newest this
     * reader knows; newer_said keeps the highest revision reported, so a
     * still newer one is reported once too. */
    uint64_t newer_layout;
    unsigned newer_said;
} ombrix_collect_stats_t;

/* Takes every record that is ready from `ring` and writes one JSON line per
 * trace record to `out` (with write(2) on its descriptor, after flushing
 * it); a malformed record is reported on `err` and skipped. A record is
 * taken off the ring only after its whole line was written, so when the
 * output fails, the record whose line was cut and all after it stay in the
 * ring (the failure is reported on `err`). `buf` must hold
 * OMBRIX_RING_MAX_PAYLOAD bytes. Returns the number of records taken, or
 * OMBRIX_RING_CORRUPT when the ring's positions are impossible, or -4 when
 * writing to `out` failed. */
long ombrix_collect_drain(ombrix_ring_t *ring, FILE *out, FILE *err, uint8_t *buf, ombrix_collect_stats_t *stats);

#define OMBRIX_COLLECT_E_OUTPUT (-4)

/* Reading ahead of the ring's read position without taking anything, for a
 * reader that takes records only once what it made of them is stored (the
 * shipper): renders the records ready from *pos on as lines appended to
 * `lines`, like ombrix_collect_drain (malformed and other records give no
 * line and are counted in `stats`, trace records in `printed`), at most
 * `max_records` of them or until lines->len reaches `max_bytes`; pads are
 * stepped over. *pos (at first the read position) moves past them. Returns
 * the number of records passed, to be taken with ombrix_collect_take. */
long ombrix_collect_peek(ombrix_ring_t *ring, uint64_t *pos, ombrix_sbuf_t *lines, FILE *err, uint8_t *buf,
                         uint32_t max_records, size_t max_bytes, ombrix_collect_stats_t *stats);

/* What a reader of records makes of one trace record of layout revision
 * `version` (one this reader knows) whose `len` bytes are at `payload` (a
 * copy that holds still until it returns): OMBRIX_TRACE_OK, or the
 * decoder's negative status with the offset at which decoding stopped in
 * `*where`, for a record that does not decode. */
typedef int (*ombrix_collect_record_fn)(void *ctx, unsigned version, const uint8_t *payload, uint32_t len,
                                        uint32_t *where);

/* ombrix_collect_peek for a reader that decodes the records itself: the
 * same walk, stops, counts and refusals, but each trace record of a known
 * revision is handed to `fn` where ombrix_collect_peek renders its line
 * (counted in `printed` when fn returns OMBRIX_TRACE_OK, else reported on
 * `err` and counted in `malformed`, as a line that cannot be rendered);
 * `max_bytes` bounds the payload bytes handed over. Returns the number of
 * records passed, to be taken with ombrix_collect_take. */
long ombrix_collect_peek_records(ombrix_ring_t *ring, uint64_t *pos, ombrix_collect_record_fn fn, void *ctx, FILE *err,
                                 uint8_t *buf, uint32_t max_records, size_t max_bytes, ombrix_collect_stats_t *stats);

/* Takes the `n` records that ombrix_collect_peek or
 * ombrix_collect_peek_records passed, in order. Returns
 * the number taken, or OMBRIX_RING_CORRUPT. */
long ombrix_collect_take(ombrix_ring_t *ring, uint32_t n, FILE *err);

/* When ombrix_collect_peek passes nothing at the read position: lets the
 * reader step over what it must (pads, broken headers, a slot stalled past
 * the time-out, a record that cannot be read). 1 when it may have moved
 * on, 0 when nothing is there now, or OMBRIX_RING_CORRUPT. `not_peeked`
 * starts at 0 and is kept between calls. */
int ombrix_collect_step(ombrix_ring_t *ring, uint8_t *buf, FILE *err, ombrix_collect_stats_t *stats,
                        unsigned *not_peeked);

/* Records reserved in `ring` and not taken yet: published ones, and ones
 * still being written (a slot whose header is not written yet counts as
 * one and ends the count, since its size is unknown). Reads the ring only;
 * for a ring that is about to be let go. */
uint64_t ombrix_collect_unread(const ombrix_ring_t *ring);

/* Which ring files the collector reads: the ones the extension would use.
 * A regular file owned by root, by the collector's effective user or by
 * `owner`; not writable by other users, nor by a group other than the
 * collector's effective group or `group` (a %g ring is 0660 for its group);
 * of a size from OMBRIX_RING_MIN_SIZE to `max_size`, checked before the
 * file is mapped. */
typedef struct ombrix_collect_trust_t {
    uid_t owner; /* (uid_t)-1: none named */
    gid_t group; /* (gid_t)-1: none */
    uint64_t max_size;
} ombrix_collect_trust_t;

/* Largest ring mapped unless --max-size says otherwise: 1 GiB. */
#define OMBRIX_COLLECT_DEFAULT_MAX_SIZE 1073741824ull

void ombrix_collect_trust_init(ombrix_collect_trust_t *t);

/* Trusts the user USER (a name or a number) as owner, and its primary
 * group for group rings. -1 when USER is neither a known name nor a
 * number. */
int ombrix_collect_trust_owner(ombrix_collect_trust_t *t, const char *user);

/* 1 when a file of these attributes may be read, else 0 with the reason in
 * `why` (may be null). */
int ombrix_collect_acceptable(const struct stat *st, const ombrix_collect_trust_t *t, char *why, size_t why_size);

/* Opens the ring at `path` for reading when the file is acceptable (no
 * symbolic link, the rules above, then the reader's header checks), making
 * sure the file mapped is the one checked. Null otherwise, with the reason
 * in `why` and errno set (EPERM: refused by the rules, EINVAL: no ring of
 * this version); `seen` (may be null) gets the attributes of the file
 * looked at, zero when there was none. */
ombrix_ring_t *ombrix_collect_open(const char *path, const ombrix_collect_trust_t *t, struct stat *seen, char *why,
                                   size_t why_size);

/* Milliseconds on the monotonic clock, for the tools' follow loops. */
uint64_t ombrix_collect_now_ms(void);

/* Sleeps `ms` milliseconds; a signal ends the pause early. */
void ombrix_collect_pause_ms(uint64_t ms);

#ifdef __cplusplus
}
#endif

#endif
