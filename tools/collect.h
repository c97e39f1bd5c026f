/*
 * Pieces of the ring collector that are callable without its command line:
 * turning one trace record into one JSON line, and draining a ring.
 * The fuzz targets and the tests call them directly.
 */
#ifndef OMBRIX_TOOLS_COLLECT_H
#define OMBRIX_TOOLS_COLLECT_H

#include <stdint.h>
#include <stdio.h>

#include "src/core/ring.h"
#include "src/core/sbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the JSON line (ending in a line feed) for the trace record of
 * `len` bytes at `payload` to `out`. Returns OMBRIX_TRACE_OK, or a negative
 * ombrix_trace_status when the record is malformed, or OMBRIX_TRACE_E_NULL
 * when the buffer could not grow; `out` is then as it was. `*where`
 * (optional) receives the offset at which decoding stopped. */
int ombrix_collect_render(const void *payload, uint32_t len, ombrix_sbuf_t *out, uint32_t *where);

typedef struct ombrix_collect_stats_t {
    uint64_t printed;    /* trace records written as JSON lines */
    uint64_t malformed;  /* trace records that failed to decode */
    uint64_t other_type; /* records of types other than trace, skipped */
} ombrix_collect_stats_t;

/* Takes every record that is ready from `ring` and writes one JSON line per
 * trace record to `out`; a malformed record is reported on `err` and
 * skipped. `buf` must hold OMBRIX_RING_MAX_PAYLOAD bytes. Returns the number
 * of records taken, or OMBRIX_RING_CORRUPT when the ring's positions are
 * impossible, or -4 when writing to `out` failed. */
long ombrix_collect_drain(ombrix_ring_t *ring, FILE *out, FILE *err, uint8_t *buf,
                          ombrix_collect_stats_t *stats);

#define OMBRIX_COLLECT_E_OUTPUT (-4)

/* Records reserved in `ring` and not taken yet: published ones, and ones
 * still being written (a slot whose header is not written yet counts as
 * one and ends the count, since its size is unknown). Reads the ring only;
 * for a ring that is about to be let go. */
uint64_t ombrix_collect_unread(const ombrix_ring_t *ring);

#ifdef __cplusplus
}
#endif

#endif
