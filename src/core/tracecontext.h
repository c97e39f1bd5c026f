/*
 * W3C Trace Context without the engine: the incoming `traceparent` and
 * `tracestate` values of a request, the `traceparent` of an outgoing call,
 * and lowercase hex.
 *
 * The rules are those of the Trace Context Recommendation (Level 1), with
 * Level 2's random trace-id flag; comments name its sections. Values come
 * as the SAPI hands them: the value of one header line, or the values of
 * several lines with the same name combined by the web server with ", "
 * (RFC 9110, "Field Order"). Nothing here allocates or makes a system call;
 * every buffer is the caller's and of fixed size. Callable from C.
 */
#ifndef OMBRIX_CORE_TRACECONTEXT_H
#define OMBRIX_CORE_TRACECONTEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRIX_TRACE_ID_SIZE 16 /* bytes of a trace-id */
#define OMBRIX_SPAN_ID_SIZE 8   /* bytes of a parent-id / span id */

/* A version 00 traceparent value: 2 + 1 + 32 + 1 + 16 + 1 + 2 characters.
 * The formatting buffer keeps one more for a NUL. */
#define OMBRIX_TRACEPARENT_LEN 55
#define OMBRIX_TRACEPARENT_SIZE (OMBRIX_TRACEPARENT_LEN + 1)

/* trace-flags bits. Sampled (Level 1, "Sampled flag") and random trace-id
 * (Level 2) are the ones this side knows; the other bits are reserved, and
 * a vendor sends them as zero ("Other Flags"). */
#define OMBRIX_TC_FLAG_SAMPLED 0x01
#define OMBRIX_TC_FLAG_RANDOM 0x02
#define OMBRIX_TC_FLAGS_KNOWN (OMBRIX_TC_FLAG_SAMPLED | OMBRIX_TC_FLAG_RANDOM)

/* The longest tracestate passed on, in bytes ("tracestate Limits": at
 * least 512 characters SHOULD be propagated; this side propagates that
 * much and no more), and the most list members a list may have. */
#define OMBRIX_TRACESTATE_MAX 512
#define OMBRIX_TRACESTATE_MAX_MEMBERS 32
/* Members longer than this are the first to go when a list is cut. */
#define OMBRIX_TRACESTATE_LONG_MEMBER 128

/* Why a traceparent value was refused. Each makes the request start a new
 * trace (and its tracestate be discarded). */
enum ombrix_tp_status {
    OMBRIX_TP_OK = 0,
    OMBRIX_TP_MISSING = 1,        /* no value (null), or only whitespace */
    OMBRIX_TP_BAD_VERSION = 2,    /* not 2 lowercase hex characters and a '-' */
    OMBRIX_TP_VERSION_FF = 3,     /* version ff, forbidden */
    OMBRIX_TP_BAD_LENGTH = 4,     /* shorter than 55, or version 00 not exactly 55 */
    OMBRIX_TP_BAD_TRACE_ID = 5,   /* not 32 lowercase hex characters and a '-' */
    OMBRIX_TP_ZERO_TRACE_ID = 6,  /* all zeroes */
    OMBRIX_TP_BAD_PARENT_ID = 7,  /* not 16 lowercase hex characters and a '-' */
    OMBRIX_TP_ZERO_PARENT_ID = 8, /* all zeroes */
    OMBRIX_TP_BAD_FLAGS = 9,      /* not 2 lowercase hex characters */
    OMBRIX_TP_BAD_END = 10,       /* a later version's flags followed by neither the end nor a '-' */
    OMBRIX_TP_REPEATED = 11,      /* several header lines combined into one value */
};

/* Why a tracestate value gives nothing to pass on. */
enum ombrix_ts_status {
    OMBRIX_TS_OK = 0,
    OMBRIX_TS_EMPTY = 1,        /* no value, or only empty members and whitespace */
    OMBRIX_TS_NO_EQUALS = 2,    /* a member that is not key=value */
    OMBRIX_TS_BAD_KEY = 3,      /* a key outside the key grammar */
    OMBRIX_TS_BAD_VALUE = 4,    /* a value outside the value grammar (empty, too long, a character) */
    OMBRIX_TS_TOO_MANY = 5,     /* more than 32 members */
    OMBRIX_TS_DUPLICATE_KEY = 6 /* a key given twice */
};

/* A traceparent as received. */
typedef struct ombrix_traceparent_t {
    uint8_t trace_id[OMBRIX_TRACE_ID_SIZE];
    uint8_t parent_id[OMBRIX_SPAN_ID_SIZE];
    uint8_t version; /* as received: 0x00 .. 0xfe */
    uint8_t flags;   /* all eight bits as received for version 00; the known bits only for a later version */
} ombrix_traceparent_t;

/* The tracestate to pass on. */
typedef struct ombrix_tracestate_t {
    uint16_t len;                      /* bytes in `value`, 0 .. 512; 0 when there is nothing to pass on */
    uint8_t members;                   /* members kept */
    uint8_t cut;                       /* members removed to keep within 512 bytes */
    uint8_t status;                    /* enum ombrix_ts_status */
    char value[OMBRIX_TRACESTATE_MAX]; /* not NUL-terminated */
} ombrix_tracestate_t;

/* Parses a traceparent value of `len` bytes (`value` may be null: no
 * header). Surrounding spaces and tabs are skipped. Version 00 must be
 * exactly version-trace-id-parent-id-flags; a later version (01 .. fe) is
 * read for those four fields only, and what follows them is neither read
 * nor kept ("Versioning of traceparent"). Fills `*out` and returns
 * OMBRIX_TP_OK, or returns the reason for refusing the value (then `*out`
 * is undefined). Reads the value once; at most 55 bytes of it for a valid
 * version 00. */
int ombrix_traceparent_parse(const char *value, size_t len, ombrix_traceparent_t *out);

/* Validates a tracestate value of `len` bytes (`value` may be null) and
 * writes into `*out` the list to pass on: its members in their order,
 * joined by ',' without whitespace, empty members left out. A list that
 * breaks the grammar anywhere, has more than 32 members or names a key
 * twice is discarded whole (status says why, len is 0). A list longer than
 * 512 bytes is cut by whole members: members longer than 128 bytes first,
 * then members from the end, each time the right-most candidate, until it
 * fits ("tracestate Limits"). Returns out->status. */
int ombrix_tracestate_normalize(const char *value, size_t len, ombrix_tracestate_t *out);

/* Writes the traceparent of an outgoing call into `out` (56 bytes: 55
 * characters and a NUL): version 00, `trace_id`, `span_id` (the call's own
 * id, its callee's parent-id) and `flags` with the reserved bits cleared.
 * Returns 55. */
size_t ombrix_traceparent_format(char out[OMBRIX_TRACEPARENT_SIZE], const uint8_t trace_id[OMBRIX_TRACE_ID_SIZE],
                                 const uint8_t span_id[OMBRIX_SPAN_ID_SIZE], uint8_t flags);

/* Writes the 2 * `n` lowercase hex characters of `n` bytes (no NUL). */
void ombrix_hex_encode(const uint8_t *bytes, size_t n, char *out);

/* Reads 2 * `n` lowercase hex characters into `n` bytes. Returns 1, or 0
 * when any character is not one of 0-9 a-f (then `out` is undefined). */
int ombrix_hex_decode(const char *hex, size_t n, uint8_t *out);

/* The trace context of a request, once its headers are read. */
typedef struct ombrix_trace_context_t {
    uint8_t trace_id[OMBRIX_TRACE_ID_SIZE]; /* the caller's, or new */
    uint8_t span_id[OMBRIX_SPAN_ID_SIZE];   /* the request's own */
    uint8_t parent_id[OMBRIX_SPAN_ID_SIZE]; /* the caller's span id; all zero without a parent */
    uint8_t has_parent;                     /* 1: a child of the caller */
    uint8_t flags;                          /* passed on to outgoing calls: known bits only */
    uint8_t traceparent_status;             /* enum ombrix_tp_status of the incoming value */
    ombrix_tracestate_t tracestate;         /* passed on to outgoing calls */
} ombrix_trace_context_t;

/* The ids half of ombrix_trace_context_begin, for a caller that keeps the
 * tracestate raw and validates it later (ombrix_tracestate_normalize, once
 * an outgoing call needs it): parses `traceparent` (null: no header) and
 * fills the request's trace id, its own new span id, the caller's span id
 * in `parent_id` (all zero without a parent) and the flags to pass on, as
 * ombrix_trace_context_begin does. Returns the traceparent's status:
 * OMBRIX_TP_OK when the request is a child of the caller. */
int ombrix_trace_ids_begin(uint8_t trace_id[OMBRIX_TRACE_ID_SIZE], uint8_t span_id[OMBRIX_SPAN_ID_SIZE],
                           uint8_t parent_id[OMBRIX_SPAN_ID_SIZE], uint8_t *flags, const char *traceparent,
                           size_t traceparent_len, int sampled);

/* The processing model ("A traceparent is Received", "No traceparent
 * Received") for one request, given its two header values (null when the
 * header is missing). A valid traceparent makes the request a child of the
 * caller: its trace-id, its parent-id recorded, its known flags passed on,
 * and the tracestate validated and kept. A missing or refused traceparent
 * starts a new trace: a new trace-id, flags random + (`sampled` ?
 * sampled : 0), and the tracestate discarded unread. The request's own
 * span id is drawn either way (src/core/span_ids.h). */
void ombrix_trace_context_begin(ombrix_trace_context_t *ctx, const char *traceparent, size_t traceparent_len,
                                const char *tracestate, size_t tracestate_len, int sampled);

#ifdef __cplusplus
}
#endif

#endif
