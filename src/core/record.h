/*
 * Ombrix request record: everything the extension learns about one traced
 * request. Plain C layout, no engine types, so the writers (JSONL, binary
 * record) and their tests can build records without a PHP engine.
 *
 * Ownership: in the extension the record and the blocks of its `queries` /
 * `http_calls` lists live in the process's request arena (arena.h), reused
 * by the next request. Tests build them on the stack or heap as they like.
 */
#ifndef OMBRIX_CORE_RECORD_H
#define OMBRIX_CORE_RECORD_H

#include <stdint.h>
#include <stddef.h>
#include <time.h>

#include "src/core/tracecontext.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRIX_MAX_MARKS 50
#define OMBRIX_MAX_ERRORS 20
#define OMBRIX_MAX_QUERIES 100
#define OMBRIX_MAX_HTTP_CALLS 50
#define OMBRIX_MAX_MULTI_TRACKS 32
#define OMBRIX_MAX_BT_FRAMES 5
#define OMBRIX_PROFILE_STACK 256
#define OMBRIX_PROFILE_NAMES 1024

/* The stored statements and HTTP calls live in up to four blocks, allocated
 * as the list grows and never moved: the first holds OMBRIX_*_BLOCK0
 * entries, the second as many again, the third twice that and the last the
 * rest up to the cap (statements 16, 16, 32, 36; calls 8, 8, 16, 18). A
 * stored entry is written once and never copied; entries are not zeroed, so
 * readers go through ombrix_query_at / ombrix_http_call_at and stop at
 * ombrix_queries_stored / ombrix_http_calls_stored. */
#define OMBRIX_LIST_BLOCKS 4
#define OMBRIX_QUERY_BLOCK0 16
#define OMBRIX_HTTP_BLOCK0 8

/* Trace levels. */
enum { OMBRIX_LEVEL_SUMMARY = 0, OMBRIX_LEVEL_NORMAL = 1, OMBRIX_LEVEL_FULL = 2, OMBRIX_LEVEL_ALERT = 3 };

/* Application codes. */
enum {
    OMBRIX_APP_NONE = 0,
    OMBRIX_APP_WORDPRESS = 1,
    OMBRIX_APP_PRESTASHOP = 2,
    OMBRIX_APP_LARAVEL = 3,
    OMBRIX_APP_MAGENTO = 4,
    OMBRIX_APP_SYMFONY = 5
};

/* Tracing modes. */
enum { OMBRIX_MODE_SMART = 0, OMBRIX_MODE_ALL = 1, OMBRIX_MODE_MANUAL = 2 };

/* Output modes. */
enum { OMBRIX_OUTPUT_FILE = 0, OMBRIX_OUTPUT_SHM = 1, OMBRIX_OUTPUT_BOTH = 2 };

/* Statement sources. */
enum { OMBRIX_SRC_MYSQLI = 0, OMBRIX_SRC_PDO = 1 };

typedef struct ombrix_mark_t {
    char name[64];
    uint64_t offset_ns;
} ombrix_mark_t;

/* Where an error was raised: `file` as the engine names it (a script's
 * path, or e.g. "/srv/a.php(3) : eval()'d code"), cut at
 * OMBRIX_ERROR_FILE_MAX bytes (text_cut.h); empty with line 0 for an
 * error raised outside any script (the engine's "Unknown", line 0). */
#define OMBRIX_ERROR_FILE_MAX 511

typedef struct ombrix_error_t {
    int32_t type;
    char message[256];
    uint64_t offset_ns;
    char file[OMBRIX_ERROR_FILE_MAX + 1];
    uint32_t line;
} ombrix_error_t;

/* The exception of a request (the line's "exception"): the uncaught one,
 * or, for a request that ended with a status of 500 or more without one,
 * the last exception thrown during it. Texts are cut to their fields on a
 * UTF-8 boundary (text_cut.h). `cls` is the class name; `file` and `line`
 * where the exception was made. An uncaught exception carries its
 * previous-exception chain (the first OMBRIX_EXC_PREVIOUS, nearest first)
 * and the first OMBRIX_EXC_FRAMES frames of its trace (innermost first:
 * `function` as "Class->method", "Class::method" or "function", empty for
 * a frame of no function; `file` empty with line 0 for a frame without
 * one, an internal function's); a last-thrown one only its own four
 * texts. The record's `exception_kind` says whether the member holds
 * anything: its contents are not cleared between requests. */
#define OMBRIX_EXC_NONE 0
#define OMBRIX_EXC_UNCAUGHT 1
#define OMBRIX_EXC_THROWN 2
#define OMBRIX_EXC_CLASS_MAX 255
#define OMBRIX_EXC_MESSAGE_MAX 1024
#define OMBRIX_EXC_FILE_MAX 511
#define OMBRIX_EXC_PREVIOUS 3
#define OMBRIX_EXC_PREV_MESSAGE_MAX 255
#define OMBRIX_EXC_FRAMES 20
#define OMBRIX_EXC_FUNCTION_MAX 255
#define OMBRIX_EXC_FRAME_FILE_MAX 255

typedef struct ombrix_exc_previous_t {
    char cls[OMBRIX_EXC_CLASS_MAX + 1];
    char message[OMBRIX_EXC_PREV_MESSAGE_MAX + 1];
} ombrix_exc_previous_t;

typedef struct ombrix_exc_frame_t {
    char function[OMBRIX_EXC_FUNCTION_MAX + 1];
    char file[OMBRIX_EXC_FRAME_FILE_MAX + 1];
    uint32_t line;
} ombrix_exc_frame_t;

typedef struct ombrix_exception_t {
    char cls[OMBRIX_EXC_CLASS_MAX + 1];
    char message[OMBRIX_EXC_MESSAGE_MAX + 1];
    char file[OMBRIX_EXC_FILE_MAX + 1];
    uint32_t line;
    uint8_t previous_count;
    uint8_t frame_count;
    ombrix_exc_previous_t previous[OMBRIX_EXC_PREVIOUS];
    ombrix_exc_frame_t frames[OMBRIX_EXC_FRAMES];
} ombrix_exception_t;

typedef struct ombrix_frame_t {
    char file[128];
    uint32_t line;
} ombrix_frame_t;

typedef struct ombrix_query_t {
    char sql[2048];
    uint64_t duration_ns;
    uint64_t offset_ns;
    uint32_t affected_rows;
    uint8_t source;
    uint8_t bt_count;
    ombrix_frame_t bt[OMBRIX_MAX_BT_FRAMES];
} ombrix_query_t;

typedef struct ombrix_http_call_t {
    char url[1024];
    uint64_t duration_ns;
    uint64_t offset_ns;
    uint16_t response_code;
    uint8_t bt_count;
    ombrix_frame_t bt[OMBRIX_MAX_BT_FRAMES];
} ombrix_http_call_t;

typedef struct ombrix_multi_track_t {
    void *easy_handle;
    char url[1024];
    struct timespec start_time;
    uint8_t active;
} ombrix_multi_track_t;

/* Per-component accumulator of the function profiler. */
typedef struct ombrix_comp_t {
    char name[128];
    uint64_t incl_ns;
    uint64_t self_ns;
    uint64_t enter_ns;
    uint32_t calls;
    uint32_t depth;
} ombrix_comp_t;

/* One observed call on the profiler's stack. `ed` is the engine's execute
 * data of the call, kept opaque here. A `lazy` frame is a call made by a
 * call of the same component: it has no start time, and the time of its
 * own observed callees (`child_ns`) is handed to its caller when it ends
 * (src/core/components.h). */
typedef struct ombrix_pframe_t {
    const void *ed;
    uint64_t start_ns;
    uint64_t child_ns;
    uint16_t comp;
    uint16_t lazy;
} ombrix_pframe_t;

/* The profile of one request, made when the request is profiled from the
 * start or its decision waits for its URI (src/core/profile_decision.h).
 * The short member names are the ones the engine glue, the decision code
 * and their tests share; what each holds: */
typedef struct ombrix_profile_t {
    ombrix_comp_t *comps; /* the components seen, in order of first call */
    uint16_t *map;        /* class cache's component index -> comps index + 1 */
    uint16_t comp_count;
    uint16_t comp_max; /* profile_max_components, clamped */
    uint8_t on;        /* 1 while calls are being accounted */
    uint8_t pending;   /* 1 until the decision deferred to the URI is taken */
    uint8_t overflow;  /* calls went deeper than the stack: prof_overflow */
    uint32_t stack_len;
    uint8_t ctl;          /* 1 when a control-file entry matched the document root */
    uint16_t ctl_rate;    /* that entry's percentage of requests (100 without one) */
    char ctl_prefix[136]; /* that entry's URI prefix, empty for every URI */
    ombrix_pframe_t stack[OMBRIX_PROFILE_STACK];
} ombrix_profile_t;

/* The raw tracestate kept for the outgoing calls: up to this many bytes
 * of the header, cut after the last whole list member that fits; twice
 * what is passed on, so that a list the normalisation would cut by its
 * long members first still has them here. */
#define OMBRIX_TRACESTATE_RAW_MAX (2 * OMBRIX_TRACESTATE_MAX)

/* The members the trace line and the ring record carry are listed, with
 * the member of this record each comes from, in trace_fields.h. */
typedef struct ombrix_request_t {
    uint64_t request_id;
    uint32_t uid;
    uint32_t pid;
    char ombrix_id[128];
    struct timespec start_time;
    struct timespec end_time;
    uint64_t duration_ns;
    uint64_t cpu_user_ns;
    uint64_t cpu_sys_ns;
    char server_name[256];
    char request_uri[1024];
    char request_method[16];
    char docroot[512];
    uint16_t response_code;
    uint64_t memory_peak;
    uint16_t query_count;
    uint64_t db_total_ns;
    uint16_t http_call_count;
    uint64_t http_total_ns;
    uint16_t file_op_count;
    uint64_t file_total_ns;
    uint16_t redis_call_count;
    uint64_t redis_total_ns;
    uint8_t wp_detected;
    uint8_t app;
    uint8_t is_sampled; /* 1 for every record; kept for the record's layout, never tested */
    uint8_t trace_level;
    ombrix_mark_t marks[OMBRIX_MAX_MARKS];
    uint16_t mark_count;
    ombrix_error_t errors[OMBRIX_MAX_ERRORS];
    uint16_t error_count;
    uint8_t n_plus_one;
    uint8_t profiled;       /* the line's "profiled": the profile was kept */
    uint8_t exception_kind; /* OMBRIX_EXC_*: what `exception` holds */
    ombrix_profile_t *prof; /* this request's profile, null when none was made */
    ombrix_query_t *queries[OMBRIX_LIST_BLOCKS];
    uint16_t queries_alloc;
    ombrix_http_call_t *http_calls[OMBRIX_LIST_BLOCKS];
    uint16_t http_calls_alloc;
    ombrix_multi_track_t multi_tracks[OMBRIX_MAX_MULTI_TRACKS];
    uint8_t multi_track_count;
    /* The trace context (src/core/request_trace.h), set for every traced
     * request at its start: ids as lowercase hex, NUL-terminated. Left out
     * of the clearing (arena.h): ombrix_request_trace_begin writes them
     * all. A record made otherwise and zeroed has none (empty texts). */
    char trace_id[2 * OMBRIX_TRACE_ID_SIZE + 1];      /* the caller's, or new */
    char span_id[2 * OMBRIX_SPAN_ID_SIZE + 1];        /* the request's own */
    char parent_span_id[2 * OMBRIX_SPAN_ID_SIZE + 1]; /* the caller's; empty without a valid traceparent */
    uint8_t trace_flags;                              /* the flags passed on: known bits only */
    uint8_t tracestate_ready;                         /* 1 once `tracestate` holds the normalised list */
    uint16_t tracestate_raw_len;                      /* bytes in tracestate_raw; 0 without a parent */
    char tracestate_raw[OMBRIX_TRACESTATE_RAW_MAX];   /* the header as received, cut (not NUL-terminated) */
    ombrix_tracestate_t tracestate;                   /* valid once tracestate_ready */
    /* Valid only while exception_kind is not OMBRIX_EXC_NONE; left out of
     * the clearing at a request's start (arena.h), so its pages are
     * touched only when something is thrown. */
    ombrix_exception_t exception;
} ombrix_request_t;

/* Nanoseconds from `start` to `end` (monotonic readings), wrapping as
 * unsigned 64-bit. */
static inline uint64_t ombrix_time_diff_ns(const struct timespec *start, const struct timespec *end)
{
    return (uint64_t)(end->tv_sec - start->tv_sec) * 1000000000ULL + (uint64_t)(end->tv_nsec - start->tv_nsec);
}

/* The exception the request's line and record carry: the uncaught one,
 * or the last thrown when the request ended with a status of 500 or more;
 * null for none. */
static inline const ombrix_exception_t *ombrix_request_exception(const ombrix_request_t *req)
{
    if (req->exception_kind == OMBRIX_EXC_NONE) {
        return NULL;
    }
    if (req->exception_kind == OMBRIX_EXC_THROWN && req->response_code < 500) {
        return NULL;
    }
    return &req->exception;
}

/* Block of entry `i` of a list whose first block holds `first` entries (a
 * power of two), and the index of that block's first entry. */
static inline unsigned ombrix_list_block(unsigned i, unsigned first)
{
    return i < first ? 0u : 32u - (unsigned)__builtin_clz(i / first);
}

static inline unsigned ombrix_list_block_start(unsigned block, unsigned first)
{
    return block == 0 ? 0u : first << (block - 1);
}

/* Stored statement `i`; `i` must be below ombrix_queries_stored. */
static inline ombrix_query_t *ombrix_query_at(const ombrix_request_t *req, unsigned i)
{
    unsigned b = ombrix_list_block(i, OMBRIX_QUERY_BLOCK0);
    return &req->queries[b][i - ombrix_list_block_start(b, OMBRIX_QUERY_BLOCK0)];
}

/* Stored HTTP call `i`; `i` must be below ombrix_http_calls_stored. */
static inline ombrix_http_call_t *ombrix_http_call_at(const ombrix_request_t *req, unsigned i)
{
    unsigned b = ombrix_list_block(i, OMBRIX_HTTP_BLOCK0);
    return &req->http_calls[b][i - ombrix_list_block_start(b, OMBRIX_HTTP_BLOCK0)];
}

/* How many statements / HTTP calls the record holds: those counted, up to
 * the entries allocated; 0 without a list. */
static inline unsigned ombrix_queries_stored(const ombrix_request_t *req)
{
    if (req->queries[0] == NULL) {
        return 0;
    }
    return req->query_count < req->queries_alloc ? req->query_count : req->queries_alloc;
}

static inline unsigned ombrix_http_calls_stored(const ombrix_request_t *req)
{
    if (req->http_calls[0] == NULL) {
        return 0;
    }
    return req->http_call_count < req->http_calls_alloc ? req->http_call_count : req->http_calls_alloc;
}

/* Copies at most `size - 1` bytes of `src` (stopping at a NUL) into `dst`
 * and terminates it. `size` must be at least 1. */
static inline void ombrix_copy_text(char *dst, size_t size, const char *src, size_t len)
{
    size_t n = 0;
    size_t limit = size - 1;
    if (src != NULL) {
        while (n < len && n < limit && src[n] != '\0') {
            dst[n] = src[n];
            n++;
        }
    }
    dst[n] = '\0';
}

#ifdef __cplusplus
}
#endif

#endif
