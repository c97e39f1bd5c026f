/*
 * The trace line: one finished request record as one JSON object on one
 * line. Key names, order, presence rules and number formats are a file
 * format read by log shippers; keep them stable. The members are those of
 * trace_fields.h, written by trace_line.h (which the collector's line
 * shares); this is the request record's side.
 */
#ifndef OMBRIX_CORE_JSONL_H
#define OMBRIX_CORE_JSONL_H

#include <stddef.h>
#include <stdint.h>

#include "src/core/record.h"
#include "src/core/sbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRIX_JSONL_RESERVE 16384

enum {
    OMBRIX_JSONL_OK = 0,
    OMBRIX_JSONL_NO_BUFFER = -1, /* the first reservation failed: nothing built */
    OMBRIX_JSONL_INCOMPLETE = -2 /* growth failed while building: discard the line */
};

/* Builds the trace line of `req` (a finished record) into `b`, replacing
 * what it held, ending with a line feed. `ts` is the wall-clock second to
 * write, `php_ver` the engine version text. Returns one of the codes above;
 * only OMBRIX_JSONL_OK leaves a line that may be written. */
int ombrix_jsonl_build(ombrix_sbuf_t *b, const ombrix_request_t *req, uint64_t ts, const char *php_ver);

/* Indices into `req->queries` that the line lists, in order. Writes at most
 * 100 indices into `out` and returns their number; `*top_five` tells
 * whether they are the five-slowest selection. */
size_t ombrix_jsonl_select_queries(const ombrix_request_t *req, uint16_t *out, int *top_five);

/* At level "normal" with this many statements stored or more, the line
 * lists only the slowest OMBRIX_JSONL_SLOWEST, without their row counts. */
#define OMBRIX_JSONL_SLOWEST_FROM 6
#define OMBRIX_JSONL_SLOWEST 5

/* Whether the line of `req` lists only its slowest statements. */
static inline int ombrix_jsonl_lists_slowest(const ombrix_request_t *req)
{
    return req->trace_level == OMBRIX_LEVEL_NORMAL && ombrix_queries_stored(req) >= OMBRIX_JSONL_SLOWEST_FROM;
}

/* The slowest stored statements of `req` as the line lists them: their
 * indices into `out`, slowest first, an earlier statement before a later
 * one of the same duration, none of 0 ns. Returns their number (at most
 * OMBRIX_JSONL_SLOWEST). Inline, so that the ring record's encoder picks
 * the same statements without linking the line writer. */
static inline unsigned ombrix_jsonl_slowest_queries(const ombrix_request_t *req, uint16_t out[OMBRIX_JSONL_SLOWEST])
{
    uint64_t dur[OMBRIX_JSONL_SLOWEST] = {0};
    uint16_t idx[OMBRIX_JSONL_SLOWEST] = {0};
    const unsigned n = ombrix_queries_stored(req);
    unsigned count = 0;
    for (unsigned i = 0; i < n; i++) {
        const uint64_t d = ombrix_query_at(req, i)->duration_ns;
        for (unsigned s = 0; s < OMBRIX_JSONL_SLOWEST; s++) {
            if (dur[s] < d) {
                for (unsigned m = OMBRIX_JSONL_SLOWEST - 1; m > s; m--) {
                    dur[m] = dur[m - 1];
                    idx[m] = idx[m - 1];
                }
                dur[s] = d;
                idx[s] = (uint16_t)i;
                break;
            }
        }
    }
    while (count < OMBRIX_JSONL_SLOWEST && dur[count] != 0) {
        out[count] = idx[count];
        count++;
    }
    return count;
}

/* Writes all `len` bytes to `fd`, retrying on EINTR and short writes.
 * Returns 0 when everything was written, -1 on any other failure. */
int ombrix_write_all(int fd, const char *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
