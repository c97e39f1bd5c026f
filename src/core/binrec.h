/*
 * Binary trace record: the payload of a ring record of a trace type
 * (OMBRIX_TRACE_REC_TYPE for this layout; older layouts below). A wire
 * format read by other programs: fields packed,
 * little-endian, texts as raw bytes without NUL, their lengths in the fixed
 * part or in the entry head before them.
 *
 *   fixed part (134)                 (revisions 1, 2: 129; revision 3: 130)
 *   host | uri | method | request id | php version | docroot
 *   | trace id | span id | parent span id                      (revision 4)
 *   queries:    head (24) sql  frames (5 + file)...
 *   http calls: head (21) url  frames (5 + file)...
 *   marks:      head (9)  name
 *   errors:     head (20) message file       (format 1: head (14) message)
 *   components: head (21) name
 *   exception:  head (12) class message file        (only when the fixed
 *               previous:  head (4) class message    part's exception_kind
 *               frames:    head (8) function file    is not 0; revision 3)
 *
 * docs/ring.md has the field tables. The encoder fills the numbers of the
 * fixed part that the trace line carries from the field list
 * (trace_fields.h); a member added there names its slot here.
 */
#ifndef OMBRIX_CORE_BINREC_H
#define OMBRIX_CORE_BINREC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Revision of the layout below, the one the encoder writes. The record
 * carries no version field of its own: the ring record's type byte says
 * it (OMBRIX_TRACE_REC_TYPE). Revisions:
 *   1  (type 0x00) the error entry without the place it was raised
 *   2  (type 0x01) the error entry with file and line
 *   3  (type 0x02) the exception: exception_kind at the end of the fixed
 *                  part, the exception's section after the components
 *   4  (type 0x03) the trace context: the lengths of the trace id, span
 *                  id and parent span id texts (lowercase hex, after the
 *                  docroot) and the trace flags at the end of the fixed
 *                  part
 * The decoder reads all four; a type of the trace range naming a later
 * revision is refused (OMBRIX_TRACE_E_VERSION), never guessed at. */
#define OMBRIX_TRACE_FORMAT_VERSION 4

/* Ring record types 0x00 to 0x0F are trace records of revisions 1 to 16;
 * the type of a revision is OMBRIX_REC_TRACE_FIRST + revision - 1. A
 * reader that predates revision 2 counts type 0x01 as a record of another
 * kind and skips it, so it never misreads a newer record. */
#define OMBRIX_REC_TRACE_FIRST 0x00u
#define OMBRIX_REC_TRACE_LAST 0x0Fu
#define OMBRIX_TRACE_REC_TYPE (OMBRIX_REC_TRACE_FIRST + OMBRIX_TRACE_FORMAT_VERSION - 1u)

/* The trace record revision a ring record of `type` holds, or 0 when the
 * type is not a trace record's. The revision may be one this reader does
 * not know; ombrix_trace_decode tells. */
static inline unsigned ombrix_trace_format_of_type(unsigned type)
{
    return type <= OMBRIX_REC_TRACE_LAST ? type - OMBRIX_REC_TRACE_FIRST + 1u : 0u;
}

/* Largest texts a record carries (field size of the request record - 1). */
#define OMBRIX_TRACE_MAX_HOST 255
#define OMBRIX_TRACE_MAX_URI 1023
#define OMBRIX_TRACE_MAX_METHOD 15
#define OMBRIX_TRACE_MAX_ID 127
#define OMBRIX_TRACE_MAX_DOCROOT 511
#define OMBRIX_TRACE_MAX_SQL 2047
#define OMBRIX_TRACE_MAX_URL 1023
#define OMBRIX_TRACE_MAX_FILE 127
#define OMBRIX_TRACE_MAX_FRAMES 5
#define OMBRIX_TRACE_MAX_MARK 63
#define OMBRIX_TRACE_MAX_MSG 255
#define OMBRIX_TRACE_MAX_ERROR_FILE 511
#define OMBRIX_TRACE_MAX_COMP 127
#define OMBRIX_TRACE_MAX_EXC_CLASS 255
#define OMBRIX_TRACE_MAX_EXC_MESSAGE 1024
#define OMBRIX_TRACE_MAX_EXC_FILE 511
#define OMBRIX_TRACE_MAX_EXC_PREVIOUS 3
#define OMBRIX_TRACE_MAX_EXC_PREV_MESSAGE 255
#define OMBRIX_TRACE_MAX_EXC_FRAMES 20
#define OMBRIX_TRACE_MAX_EXC_FUNCTION 255
#define OMBRIX_TRACE_MAX_EXC_FRAME_FILE 255
#define OMBRIX_TRACE_MAX_TRACE_ID 32 /* 2 * OMBRIX_TRACE_ID_SIZE hex characters */
#define OMBRIX_TRACE_MAX_SPAN_ID 16  /* 2 * OMBRIX_SPAN_ID_SIZE */
/* The statements a record holds are the ones the extension's trace line
 * lists, in its order: none at level "summary"; at level "normal" with
 * six or more stored, the five slowest (jsonl.h), slowest first, their
 * affected_rows 0 as the line shows no row counts then; otherwise every
 * stored one in capture order. (Records of extensions before this rule
 * hold, at level "normal", the first ten in capture order with their row
 * counts.) HTTP calls: every stored one unless the level is "summary". */

typedef struct __attribute__((packed)) ombrix_trace_record_t {
    uint64_t request_id;
    uint32_t uid;
    uint32_t pid;
    uint64_t timestamp; /* wall clock seconds at encoding */
    uint64_t duration_ns;
    uint64_t cpu_user_ns;
    uint64_t cpu_sys_ns;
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
    uint8_t trace_level;
    uint16_t mark_count;
    uint16_t error_count;
    uint8_t n_plus_one;
    uint16_t server_name_len;
    uint16_t request_uri_len;
    uint16_t request_method_len;
    uint16_t ombrix_id_len;
    uint8_t php_version_len;
    uint16_t serialized_query_count;
    uint16_t serialized_http_count;
    uint16_t serialized_mark_count;
    uint16_t serialized_error_count;
    uint16_t serialized_component_count;
    uint8_t app;
    uint8_t profiled;
    uint8_t prof_overflow;
    uint16_t docroot_len;
    uint8_t exception_kind;     /* 0: no exception section; 1 uncaught, 2 last thrown (OMBRIX_EXC_*) */
    uint8_t trace_id_len;       /* 0 (no trace context) or 32 */
    uint8_t span_id_len;        /* 0 or 16 */
    uint8_t parent_span_id_len; /* 0 (no parent) or 16 */
    uint8_t trace_flags;
} ombrix_trace_record_t;

/* The fixed part of revisions 1 and 2: the struct up to exception_kind;
 * of revision 3: up to trace_id_len. */
#define OMBRIX_TRACE_FIXED_V1 129u
#define OMBRIX_TRACE_FIXED_V3 130u

typedef struct __attribute__((packed)) ombrix_serial_query_t {
    uint16_t sql_len;
    uint64_t duration_ns;
    uint64_t offset_ns;
    uint32_t affected_rows;
    uint8_t source;
    uint8_t bt_count;
} ombrix_serial_query_t;

typedef struct __attribute__((packed)) ombrix_serial_frame_t {
    uint8_t file_len;
    uint32_t line;
} ombrix_serial_frame_t;

typedef struct __attribute__((packed)) ombrix_serial_http_t {
    uint16_t url_len;
    uint64_t duration_ns;
    uint64_t offset_ns;
    uint16_t response_code;
    uint8_t bt_count;
} ombrix_serial_http_t;

typedef struct __attribute__((packed)) ombrix_serial_mark_t {
    uint8_t name_len;
    uint64_t offset_ns;
} ombrix_serial_mark_t;

/* An error entry: this head, the message, then the file. */
typedef struct __attribute__((packed)) ombrix_serial_error_t {
    uint16_t msg_len;
    int32_t type;
    uint64_t offset_ns;
    uint16_t file_len; /* 0 with line 0: raised where no file was known */
    uint32_t line;
} ombrix_serial_error_t;

/* The error entry of revision 1: this head, then the message. */
typedef struct __attribute__((packed)) ombrix_serial_error_v1_t {
    uint16_t msg_len;
    int32_t type;
    uint64_t offset_ns;
} ombrix_serial_error_v1_t;

/* The exception: this head, the class, the message, the file; then its
 * previous exceptions and its frames, each a head and its texts. */
typedef struct __attribute__((packed)) ombrix_serial_exception_t {
    uint16_t class_len;
    uint16_t msg_len;
    uint16_t file_len;
    uint32_t line;
    uint8_t previous_count;
    uint8_t frame_count;
} ombrix_serial_exception_t;

typedef struct __attribute__((packed)) ombrix_serial_exc_previous_t {
    uint16_t class_len;
    uint16_t msg_len;
} ombrix_serial_exc_previous_t;

typedef struct __attribute__((packed)) ombrix_serial_exc_frame_t {
    uint16_t function_len;
    uint16_t file_len;
    uint32_t line;
} ombrix_serial_exc_frame_t;

typedef struct __attribute__((packed)) ombrix_serial_component_t {
    uint8_t name_len;
    uint64_t incl_ns;
    uint64_t self_ns;
    uint32_t call_count;
} ombrix_serial_component_t;

/* Sets the PHP version text carried by every record (the engine headers'
 * version; at most 255 bytes are used). The pointer must stay valid. The
 * default is the empty text. */
void ombrix_binrec_set_php_version(const char *version);

/* Exact size of the record for `req` (an ombrix_request_t), 0 for null. */
uint32_t ombrix_serialized_size(const void *req);

/* Encodes `req` (an ombrix_request_t) into buf. Returns the record length,
 * or 0 when req or buf is null or the record needs more than `size` bytes
 * (buf untouched then). No allocation. */
uint32_t ombrix_serialize_request(const void *req, uint8_t *buf, uint32_t size);

/* The same, but a record above `size` bytes is shortened to fit: stored
 * statements and HTTP calls are left out from the end of their lists
 * (always from the list that takes more bytes); every count and total in
 * the fixed part stays as it is, only serialized_query_count and
 * serialized_http_count shrink. 0 only for a null argument or when even
 * the record without any statement or call needs more than `size`. */
uint32_t ombrix_serialize_request_within(const void *req, uint8_t *buf, uint32_t size);

/* Buffer sizes for publishing one request: the common case is encoded on
 * the stack; a larger record gets one heap buffer for the call, and a
 * record above that is published with its lists shortened to fit it. */
#define OMBRIX_TRACE_STACK_BUF 16384u
#define OMBRIX_TRACE_HEAP_BUF 262144u

struct ombrix_ring_t;

/* Encodes `req` (an ombrix_request_t) and writes it to `ring` as a record
 * of type OMBRIX_TRACE_REC_TYPE, shortened to OMBRIX_TRACE_HEAP_BUF bytes when
 * larger. Returns 0 when published, -1 when the record is lost: the ring
 * refused it (full) or the heap buffer could not be had; either way it is
 * counted in the ring's drop_count. */
int ombrix_ring_write_request(struct ombrix_ring_t *ring, const void *req);

/* ---- Decoding ---- */

typedef struct ombrix_span_t {
    const char *ptr; /* into the decoded buffer; not NUL-terminated */
    uint32_t len;
} ombrix_span_t;

typedef struct ombrix_trace_texts_t {
    ombrix_span_t host;
    ombrix_span_t uri;
    ombrix_span_t method;
    ombrix_span_t id;
    ombrix_span_t php_version;
    ombrix_span_t docroot;
    ombrix_span_t trace_id;       /* empty before revision 4 */
    ombrix_span_t span_id;        /* empty before revision 4 */
    ombrix_span_t parent_span_id; /* empty without a parent, and before revision 4 */
} ombrix_trace_texts_t;

/* Callbacks of ombrix_trace_decode, any of them null. They are called in
 * record order while decoding; a later failure voids what was reported, so
 * a consumer keeps its output until the decoder returns OMBRIX_TRACE_OK. */
typedef struct ombrix_trace_visitor_t {
    void (*fixed)(void *ctx, const ombrix_trace_record_t *rec, const ombrix_trace_texts_t *texts);
    void (*query)(void *ctx, const ombrix_serial_query_t *q, ombrix_span_t sql);
    void (*query_frame)(void *ctx, const ombrix_serial_frame_t *f, ombrix_span_t file);
    void (*http)(void *ctx, const ombrix_serial_http_t *h, ombrix_span_t url);
    void (*http_frame)(void *ctx, const ombrix_serial_frame_t *f, ombrix_span_t file);
    void (*mark)(void *ctx, const ombrix_serial_mark_t *m, ombrix_span_t name);
    /* For a revision 1 record, e->file_len and e->line are 0 and `file`
     * is empty. */
    void (*error)(void *ctx, const ombrix_serial_error_t *e, ombrix_span_t msg, ombrix_span_t file);
    void (*component)(void *ctx, const ombrix_serial_component_t *c, ombrix_span_t name);
    /* The exception (rec->exception_kind says which), then its previous
     * exceptions and its frames, in order. */
    void (*exception)(void *ctx, const ombrix_serial_exception_t *e, ombrix_span_t cls, ombrix_span_t msg,
                      ombrix_span_t file);
    void (*exc_previous)(void *ctx, const ombrix_serial_exc_previous_t *p, ombrix_span_t cls, ombrix_span_t msg);
    void (*exc_frame)(void *ctx, const ombrix_serial_exc_frame_t *f, ombrix_span_t function, ombrix_span_t file);
} ombrix_trace_visitor_t;

enum ombrix_trace_status {
    OMBRIX_TRACE_OK = 0,
    OMBRIX_TRACE_E_NULL = -1,     /* null buffer */
    OMBRIX_TRACE_E_SHORT = -2,    /* a part runs past the end of the record */
    OMBRIX_TRACE_E_LIMIT = -3,    /* a length or count above what the format allows */
    OMBRIX_TRACE_E_TRAILING = -4, /* bytes left after the last entry */
    OMBRIX_TRACE_E_VERSION = -5   /* a revision of the layout this reader does not know */
};

/* Walks a record of `len` bytes laid out as revision `version` (1 to
 * OMBRIX_TRACE_FORMAT_VERSION; see ombrix_trace_format_of_type), checking
 * every length against what is left before reading. Returns
 * OMBRIX_TRACE_OK or a negative status (OMBRIX_TRACE_E_VERSION, before
 * reading anything, for any other revision); `*where` (optional) receives
 * the offset at which decoding stopped. */
int ombrix_trace_decode(const void *buf, uint32_t len, unsigned version, const ombrix_trace_visitor_t *v, void *ctx,
                        uint32_t *where);

/* Constant text for a status. */
const char *ombrix_trace_strerror(int status);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(ombrix_trace_record_t) == 134);
static_assert(offsetof(ombrix_trace_record_t, exception_kind) == OMBRIX_TRACE_FIXED_V1);
static_assert(offsetof(ombrix_trace_record_t, trace_id_len) == OMBRIX_TRACE_FIXED_V3);
static_assert(offsetof(ombrix_trace_record_t, span_id_len) == 131);
static_assert(offsetof(ombrix_trace_record_t, parent_span_id_len) == 132);
static_assert(offsetof(ombrix_trace_record_t, trace_flags) == 133);
static_assert(offsetof(ombrix_trace_record_t, uid) == 8);
static_assert(offsetof(ombrix_trace_record_t, pid) == 12);
static_assert(offsetof(ombrix_trace_record_t, timestamp) == 16);
static_assert(offsetof(ombrix_trace_record_t, duration_ns) == 24);
static_assert(offsetof(ombrix_trace_record_t, cpu_user_ns) == 32);
static_assert(offsetof(ombrix_trace_record_t, cpu_sys_ns) == 40);
static_assert(offsetof(ombrix_trace_record_t, response_code) == 48);
static_assert(offsetof(ombrix_trace_record_t, memory_peak) == 50);
static_assert(offsetof(ombrix_trace_record_t, query_count) == 58);
static_assert(offsetof(ombrix_trace_record_t, db_total_ns) == 60);
static_assert(offsetof(ombrix_trace_record_t, http_call_count) == 68);
static_assert(offsetof(ombrix_trace_record_t, http_total_ns) == 70);
static_assert(offsetof(ombrix_trace_record_t, file_op_count) == 78);
static_assert(offsetof(ombrix_trace_record_t, file_total_ns) == 80);
static_assert(offsetof(ombrix_trace_record_t, redis_call_count) == 88);
static_assert(offsetof(ombrix_trace_record_t, redis_total_ns) == 90);
static_assert(offsetof(ombrix_trace_record_t, wp_detected) == 98);
static_assert(offsetof(ombrix_trace_record_t, trace_level) == 99);
static_assert(offsetof(ombrix_trace_record_t, mark_count) == 100);
static_assert(offsetof(ombrix_trace_record_t, error_count) == 102);
static_assert(offsetof(ombrix_trace_record_t, n_plus_one) == 104);
static_assert(offsetof(ombrix_trace_record_t, server_name_len) == 105);
static_assert(offsetof(ombrix_trace_record_t, request_uri_len) == 107);
static_assert(offsetof(ombrix_trace_record_t, request_method_len) == 109);
static_assert(offsetof(ombrix_trace_record_t, ombrix_id_len) == 111);
static_assert(offsetof(ombrix_trace_record_t, php_version_len) == 113);
static_assert(offsetof(ombrix_trace_record_t, serialized_query_count) == 114);
static_assert(offsetof(ombrix_trace_record_t, serialized_http_count) == 116);
static_assert(offsetof(ombrix_trace_record_t, serialized_mark_count) == 118);
static_assert(offsetof(ombrix_trace_record_t, serialized_error_count) == 120);
static_assert(offsetof(ombrix_trace_record_t, serialized_component_count) == 122);
static_assert(offsetof(ombrix_trace_record_t, app) == 124);
static_assert(offsetof(ombrix_trace_record_t, profiled) == 125);
static_assert(offsetof(ombrix_trace_record_t, prof_overflow) == 126);
static_assert(offsetof(ombrix_trace_record_t, docroot_len) == 127);

static_assert(sizeof(ombrix_serial_query_t) == 24);
static_assert(offsetof(ombrix_serial_query_t, duration_ns) == 2);
static_assert(offsetof(ombrix_serial_query_t, offset_ns) == 10);
static_assert(offsetof(ombrix_serial_query_t, affected_rows) == 18);
static_assert(offsetof(ombrix_serial_query_t, source) == 22);
static_assert(offsetof(ombrix_serial_query_t, bt_count) == 23);

static_assert(sizeof(ombrix_serial_frame_t) == 5);
static_assert(offsetof(ombrix_serial_frame_t, line) == 1);

static_assert(sizeof(ombrix_serial_http_t) == 21);
static_assert(offsetof(ombrix_serial_http_t, duration_ns) == 2);
static_assert(offsetof(ombrix_serial_http_t, offset_ns) == 10);
static_assert(offsetof(ombrix_serial_http_t, response_code) == 18);
static_assert(offsetof(ombrix_serial_http_t, bt_count) == 20);

static_assert(sizeof(ombrix_serial_mark_t) == 9);
static_assert(offsetof(ombrix_serial_mark_t, offset_ns) == 1);

static_assert(sizeof(ombrix_serial_error_t) == 20);
static_assert(offsetof(ombrix_serial_error_t, type) == 2);
static_assert(offsetof(ombrix_serial_error_t, offset_ns) == 6);
static_assert(offsetof(ombrix_serial_error_t, file_len) == 14);
static_assert(offsetof(ombrix_serial_error_t, line) == 16);

static_assert(sizeof(ombrix_serial_error_v1_t) == 14);
static_assert(offsetof(ombrix_serial_error_v1_t, type) == 2);
static_assert(offsetof(ombrix_serial_error_v1_t, offset_ns) == 6);

static_assert(sizeof(ombrix_serial_exception_t) == 12);
static_assert(offsetof(ombrix_serial_exception_t, msg_len) == 2);
static_assert(offsetof(ombrix_serial_exception_t, file_len) == 4);
static_assert(offsetof(ombrix_serial_exception_t, line) == 6);
static_assert(offsetof(ombrix_serial_exception_t, previous_count) == 10);
static_assert(offsetof(ombrix_serial_exception_t, frame_count) == 11);
static_assert(sizeof(ombrix_serial_exc_previous_t) == 4);
static_assert(offsetof(ombrix_serial_exc_previous_t, msg_len) == 2);
static_assert(sizeof(ombrix_serial_exc_frame_t) == 8);
static_assert(offsetof(ombrix_serial_exc_frame_t, file_len) == 2);
static_assert(offsetof(ombrix_serial_exc_frame_t, line) == 4);

static_assert(OMBRIX_TRACE_REC_TYPE == 0x03);
static_assert(OMBRIX_TRACE_FORMAT_VERSION <= OMBRIX_REC_TRACE_LAST - OMBRIX_REC_TRACE_FIRST + 1);

/* The layout revisions this project has written, one row each, by the
 * sizes of the fixed part and of every entry head. The last row must be
 * the structs above and the row count the revision the encoder writes:
 * adding or widening a slot fails to compile until a row is added for it,
 * which makes it a new revision (OMBRIX_TRACE_FORMAT_VERSION, and so a new
 * ring record type), and the decoder's own check (binrec.cc) then asks
 * for it to be read beside the older ones. A change that keeps every size
 * (a slot moved) needs a new row as well: the offset checks above say so. */
namespace ombrix_trace_layout {

/* exception, exc_previous, exc_frame: 0 for a revision without them. */
struct revision {
    size_t fixed, query, frame, http, mark, error, component, exception, exc_previous, exc_frame;
};

constexpr bool operator==(const revision &a, const revision &b)
{
    return a.fixed == b.fixed && a.query == b.query && a.frame == b.frame && a.http == b.http && a.mark == b.mark
        && a.error == b.error && a.component == b.component && a.exception == b.exception
        && a.exc_previous == b.exc_previous && a.exc_frame == b.exc_frame;
}

inline constexpr revision kRevisions[] = {
    /* 1 */ {129, 24, 5, 21, 9, 14, 21, 0, 0, 0},
    /* 2: the error entry with file and line */ {129, 24, 5, 21, 9, 20, 21, 0, 0, 0},
    /* 3: the exception */ {130, 24, 5, 21, 9, 20, 21, 12, 4, 8},
    /* 4: the trace context */ {134, 24, 5, 21, 9, 20, 21, 12, 4, 8},
};

/* The layout of the structs above. */
inline constexpr revision kCurrent = {
    sizeof(ombrix_trace_record_t),     sizeof(ombrix_serial_query_t),     sizeof(ombrix_serial_frame_t),
    sizeof(ombrix_serial_http_t),      sizeof(ombrix_serial_mark_t),      sizeof(ombrix_serial_error_t),
    sizeof(ombrix_serial_component_t), sizeof(ombrix_serial_exception_t), sizeof(ombrix_serial_exc_previous_t),
    sizeof(ombrix_serial_exc_frame_t),
};

/* Whether `rows` (revision 1 first) describes `current` as revision
 * `version`: one row per revision up to it, the last one `current`, and
 * each row a layout of its own. */
template <size_t N>
constexpr bool agrees(const revision (&rows)[N], const revision &current, unsigned version)
{
    if (N != version || !(rows[N - 1] == current)) {
        return false;
    }
    for (size_t i = 1; i < N; i++) {
        if (rows[i] == rows[i - 1]) {
            return false;
        }
    }
    return true;
}

} // namespace ombrix_trace_layout

static_assert(ombrix_trace_layout::agrees(ombrix_trace_layout::kRevisions, ombrix_trace_layout::kCurrent,
                                          OMBRIX_TRACE_FORMAT_VERSION),
              "the record layout changed: add its row to kRevisions, raise OMBRIX_TRACE_FORMAT_VERSION to the "
              "row count, and make the decoder read the revision before it (docs/ring.md)");
static_assert(ombrix_trace_layout::kRevisions[0].error == sizeof(ombrix_serial_error_v1_t));
static_assert(ombrix_trace_layout::kRevisions[1].fixed == OMBRIX_TRACE_FIXED_V1);
static_assert(ombrix_trace_layout::kRevisions[2].fixed == OMBRIX_TRACE_FIXED_V3);

static_assert(sizeof(ombrix_serial_component_t) == 21);
static_assert(offsetof(ombrix_serial_component_t, incl_ns) == 1);
static_assert(offsetof(ombrix_serial_component_t, self_ns) == 9);
static_assert(offsetof(ombrix_serial_component_t, call_count) == 17);
#endif

#endif
