/*
 * Encoder and decoder of the binary trace record (layout in binrec.h).
 */
#include "src/core/binrec.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "src/core/jsonl.h"
#include "src/core/profile_decision.h"
#include "src/core/record.h"
#include "src/core/ring.h"
#include "src/core/trace_fields.h"

static_assert(std::endian::native == std::endian::little,
              "the trace record is little-endian; a big-endian build needs byte swaps");
/* The record carries the request record's exception whole. */
static_assert(OMBRIX_TRACE_MAX_EXC_CLASS == OMBRIX_EXC_CLASS_MAX);
static_assert(OMBRIX_TRACE_MAX_EXC_MESSAGE == OMBRIX_EXC_MESSAGE_MAX);
static_assert(OMBRIX_TRACE_MAX_EXC_FILE == OMBRIX_EXC_FILE_MAX);
static_assert(OMBRIX_TRACE_MAX_EXC_PREVIOUS == OMBRIX_EXC_PREVIOUS);
static_assert(OMBRIX_TRACE_MAX_EXC_PREV_MESSAGE == OMBRIX_EXC_PREV_MESSAGE_MAX);
static_assert(OMBRIX_TRACE_MAX_EXC_FRAMES == OMBRIX_EXC_FRAMES);
static_assert(OMBRIX_TRACE_MAX_EXC_FUNCTION == OMBRIX_EXC_FUNCTION_MAX);
static_assert(OMBRIX_TRACE_MAX_EXC_FRAME_FILE == OMBRIX_EXC_FRAME_FILE_MAX);

namespace {

// Shared by every encoding in the process and held as a bare pointer. It is read once to measure
// and again to copy, so the text must not change while a record is being encoded.
const char *g_php_version = "";

/* Length of a NUL-terminated text held in an array of `cap` bytes, never
 * more than cap - 1 even if the terminator is missing. */
template <size_t N>
uint32_t text_len(const char (&field)[N])
{
    // The bound comes from the array type, so this takes real arrays only, not pointers. A
    // char[256] field yields at most 255, which is what keeps the results within the decoder's
    // limits.
    return static_cast<uint32_t>(strnlen(field, N - 1));
}

uint32_t version_len()
{
    // 255 is the most that php_version_len, a single byte in the record, can express; a longer
    // text is cut there.
    size_t n = strnlen(g_php_version, 255);
    return static_cast<uint32_t>(n);
}

struct plan {
    uint32_t host, uri, method, id, docroot, version, trace_id, span_id, parent_span_id;
    const ombrix_exception_t *exception; /* null: no exception section */
    uint32_t queries, http, marks, errors, comps;
    uint64_t size;
    /* The statements the trace line lists, so that the collector's line
     * lists the same: at level "normal" with six or more stored, the
     * slowest (their indices, in the line's order), without row counts. */
    bool slowest;
    uint16_t pick[OMBRIX_JSONL_SLOWEST];
};

/* Statement i of the record `p` describes. */
const ombrix_query_t &query_of(const ombrix_request_t *req, const plan &p, uint32_t i)
{
    return *ombrix_query_at(req, p.slowest ? p.pick[i] : i);
}

/* Calls f(i, statement) for the record's statements in order. The choice
 * is made once, outside the loop the request's common path runs. */
template <class F>
[[gnu::always_inline]] inline void for_each_query(const ombrix_request_t *req, const plan &p, F &&f)
{
    if (p.slowest) {
        for (uint32_t i = 0; i < p.queries; i++) {
            f(i, *ombrix_query_at(req, p.pick[i]));
        }
    } else {
        for (uint32_t i = 0; i < p.queries; i++) {
            f(i, *ombrix_query_at(req, i));
        }
    }
}

uint32_t min3(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t m = a < b ? a : b;
    return m < c ? m : c;
}

// Bytes taken by a backtrace: two frames with files "a.php" and "lib/b.php" need (5 + 5) + (5 + 9)
// = 24. The clamp has to stay the same as in put_frames, or the planned size and the written bytes
// drift apart.
uint32_t frame_bytes(const ombrix_frame_t *bt, uint8_t count)
{
    uint32_t n = count < OMBRIX_MAX_BT_FRAMES ? count : OMBRIX_MAX_BT_FRAMES;
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; i++) {
        total += sizeof(ombrix_serial_frame_t) + text_len(bt[i].file);
    }
    return total;
}

uint32_t exc_previous_count(const ombrix_exception_t &e)
{
    return e.previous_count < OMBRIX_EXC_PREVIOUS ? e.previous_count : OMBRIX_EXC_PREVIOUS;
}

uint32_t exc_frame_count(const ombrix_exception_t &e)
{
    return e.frame_count < OMBRIX_EXC_FRAMES ? e.frame_count : OMBRIX_EXC_FRAMES;
}

/* Out of line: only a request with an exception takes it. */
[[gnu::noinline]] uint64_t exception_bytes(const ombrix_exception_t &e)
{
    uint64_t n = sizeof(ombrix_serial_exception_t) + text_len(e.cls) + text_len(e.message) + text_len(e.file);
    for (uint32_t k = 0; k < exc_previous_count(e); k++) {
        n += sizeof(ombrix_serial_exc_previous_t) + text_len(e.previous[k].cls) + text_len(e.previous[k].message);
    }
    for (uint32_t k = 0; k < exc_frame_count(e); k++) {
        n += sizeof(ombrix_serial_exc_frame_t) + text_len(e.frames[k].function) + text_len(e.frames[k].file);
    }
    return n;
}

/* Lengths of the stored statements' and calls' texts, measured once by the
 * plan and used again by the encoder. */
struct text_lens {
    // Filled only for the entries the plan counts; the other slots stay uninitialized and must not
    // be read.
    uint16_t sql[OMBRIX_MAX_QUERIES];
    uint16_t url[OMBRIX_MAX_HTTP_CALLS];
};

// Looks up a length the plan has measured, or measures the text again for an index beyond the
// array. The index must be below the planned count, since only those slots were set.
template <size_t N, size_t M>
uint32_t known_len(const uint16_t (&lens)[M], uint32_t i, const char (&field)[N])
{
    return i < M ? lens[i] : text_len(field);
}

/* Out of line: the choice is made for some records at level "normal"
 * only, and stays out of the planning every record goes through. */
[[gnu::noinline]] unsigned pick_slowest(const ombrix_request_t *req, uint16_t (&pick)[OMBRIX_JSONL_SLOWEST])
{
    return ombrix_jsonl_slowest_queries(req, pick);
}

plan make_plan(const ombrix_request_t *req, text_lens *lens)
{
    plan p{};
    p.host = text_len(req->server_name);
    p.uri = text_len(req->request_uri);
    p.method = text_len(req->request_method);
    p.id = text_len(req->ombrix_id);
    p.docroot = text_len(req->docroot);
    p.version = version_len();
    p.trace_id = text_len(req->trace_id);
    p.span_id = text_len(req->span_id);
    p.parent_span_id = text_len(req->parent_span_id);

    if (ombrix_jsonl_lists_slowest(req)) {
        p.slowest = true;
        p.queries = pick_slowest(req, p.pick);
    } else if (req->trace_level != OMBRIX_LEVEL_SUMMARY) {
        p.queries = min3(ombrix_queries_stored(req), req->query_count, 0xFFFFu);
    }
    if (req->trace_level != OMBRIX_LEVEL_SUMMARY) {
        p.http = min3(ombrix_http_calls_stored(req), req->http_call_count, 0xFFFFu);
    }
    p.marks = req->mark_count < OMBRIX_MAX_MARKS ? req->mark_count : OMBRIX_MAX_MARKS;
    p.errors = req->error_count < OMBRIX_MAX_ERRORS ? req->error_count : OMBRIX_MAX_ERRORS;
    if (req->profiled && req->prof != nullptr && req->prof->comps != nullptr) {
        p.comps = req->prof->comp_count;
        if (req->prof->comp_max != 0 && p.comps > req->prof->comp_max) {
            p.comps = req->prof->comp_max; /* never past the array */
        }
    }

    uint64_t size = sizeof(ombrix_trace_record_t) + p.version + p.host + p.uri + p.method + p.id + p.docroot
        + p.trace_id + p.span_id + p.parent_span_id;
    for_each_query(req, p, [&](uint32_t i, const ombrix_query_t &q) {
        const uint32_t n = text_len(q.sql);
        if (i < OMBRIX_MAX_QUERIES) {
            lens->sql[i] = static_cast<uint16_t>(n);
        }
        size += sizeof(ombrix_serial_query_t) + n + frame_bytes(q.bt, q.bt_count);
    });
    for (uint32_t i = 0; i < p.http; i++) {
        const ombrix_http_call_t &c = *ombrix_http_call_at(req, i);
        const uint32_t n = text_len(c.url);
        if (i < OMBRIX_MAX_HTTP_CALLS) {
            lens->url[i] = static_cast<uint16_t>(n);
        }
        size += sizeof(ombrix_serial_http_t) + n + frame_bytes(c.bt, c.bt_count);
    }
    for (uint32_t i = 0; i < p.marks; i++) {
        size += sizeof(ombrix_serial_mark_t) + text_len(req->marks[i].name);
    }
    for (uint32_t i = 0; i < p.errors; i++) {
        size += sizeof(ombrix_serial_error_t) + text_len(req->errors[i].message) + text_len(req->errors[i].file);
    }
    for (uint32_t i = 0; i < p.comps; i++) {
        size += sizeof(ombrix_serial_component_t) + text_len(req->prof->comps[i].name);
    }
    p.exception = ombrix_request_exception(req);
    if (p.exception != nullptr) {
        size += exception_bytes(*p.exception);
    }
    p.size = size;
    return p;
}

/*
 * A record above `budget` bytes is made to fit by leaving out stored
 * statements and HTTP calls from the end of their lists, one at a time,
 * always from the list that takes more bytes, so that both keep their
 * first entries (the earliest, or the slowest where the five slowest
 * statements were chosen). The counts and totals of the fixed part stay
 * true (query_count, db_total_ns, ...): only the serialized counts shrink, as
 * they already do when more calls were made than stored. Marks, errors and
 * components are never left out; with the settings' limits they need far
 * less than the budget (see the static_assert below). Returns false when
 * the record does not fit even without any statement or call.
 */
bool shorten(const ombrix_request_t *req, plan &p, const text_lens &lens, uint64_t budget)
{
    /* Rare: the entry sizes are measured again here rather than kept by
     * the plan, which every request pays for. */
    auto query_size = [&](uint32_t i) -> uint64_t {
        const ombrix_query_t &q = query_of(req, p, i);
        return sizeof(ombrix_serial_query_t) + known_len(lens.sql, i, q.sql) + frame_bytes(q.bt, q.bt_count);
    };
    auto http_size = [&](uint32_t i) -> uint64_t {
        const ombrix_http_call_t &c = *ombrix_http_call_at(req, i);
        return sizeof(ombrix_serial_http_t) + known_len(lens.url, i, c.url) + frame_bytes(c.bt, c.bt_count);
    };
    uint64_t query_bytes = 0, http_bytes = 0;
    for (uint32_t i = 0; i < p.queries; i++) {
        query_bytes += query_size(i);
    }
    for (uint32_t i = 0; i < p.http; i++) {
        http_bytes += http_size(i);
    }
    while (p.size > budget && (p.queries != 0 || p.http != 0)) {
        if (p.http == 0 || (p.queries != 0 && query_bytes >= http_bytes)) {
            const uint64_t e = query_size(--p.queries);
            query_bytes -= e;
            p.size -= e;
        } else {
            const uint64_t e = http_size(--p.http);
            http_bytes -= e;
            p.size -= e;
        }
    }
    return p.size <= budget;
}

/* Everything but the statements and HTTP calls, at the largest the
 * request record and the settings allow: always fits the heap buffer, so
 * shortening those two lists always makes a record publishable. */
constexpr uint64_t kLargestWithoutLists = sizeof(ombrix_trace_record_t) + 255 /* version */
    + OMBRIX_TRACE_MAX_HOST + OMBRIX_TRACE_MAX_URI + OMBRIX_TRACE_MAX_METHOD + OMBRIX_TRACE_MAX_ID
    + OMBRIX_TRACE_MAX_DOCROOT + OMBRIX_TRACE_MAX_TRACE_ID + 2 * OMBRIX_TRACE_MAX_SPAN_ID
    + OMBRIX_MAX_MARKS * (sizeof(ombrix_serial_mark_t) + OMBRIX_TRACE_MAX_MARK)
    + OMBRIX_MAX_ERRORS * (sizeof(ombrix_serial_error_t) + OMBRIX_TRACE_MAX_MSG + OMBRIX_TRACE_MAX_ERROR_FILE)
    + OMBRIX_PROFILE_MAX_COMPONENTS_SETTING * (sizeof(ombrix_serial_component_t) + OMBRIX_TRACE_MAX_COMP)
    + sizeof(ombrix_serial_exception_t) + OMBRIX_TRACE_MAX_EXC_CLASS + OMBRIX_TRACE_MAX_EXC_MESSAGE
    + OMBRIX_TRACE_MAX_EXC_FILE
    + OMBRIX_TRACE_MAX_EXC_PREVIOUS
        * (sizeof(ombrix_serial_exc_previous_t) + OMBRIX_TRACE_MAX_EXC_CLASS + OMBRIX_TRACE_MAX_EXC_PREV_MESSAGE)
    + OMBRIX_TRACE_MAX_EXC_FRAMES
        * (sizeof(ombrix_serial_exc_frame_t) + OMBRIX_TRACE_MAX_EXC_FUNCTION + OMBRIX_TRACE_MAX_EXC_FRAME_FILE);
static_assert(kLargestWithoutLists <= OMBRIX_TRACE_HEAP_BUF);

// Writing cursor without a bound of its own: the caller must have checked the planned size against
// the buffer beforehand.
struct out {
    uint8_t *p;
    template <typename T>
    void put(const T &v)
    {
        // Copied bytewise because entries follow texts of any length, so p is often not aligned
        // for T.
        std::memcpy(p, &v, sizeof v);
        p += sizeof v;
    }
    void text(const char *s, uint32_t n)
    {
        if (n != 0) {
            std::memcpy(p, s, n);
            p += n;
        }
    }
};

/* Out of line, as exception_bytes. */
[[gnu::noinline]] void put_exception(out &o, const ombrix_exception_t &e)
{
    ombrix_serial_exception_t h{};
    h.class_len = static_cast<uint16_t>(text_len(e.cls));
    h.msg_len = static_cast<uint16_t>(text_len(e.message));
    h.file_len = static_cast<uint16_t>(text_len(e.file));
    h.line = e.line;
    h.previous_count = static_cast<uint8_t>(exc_previous_count(e));
    h.frame_count = static_cast<uint8_t>(exc_frame_count(e));
    o.put(h);
    o.text(e.cls, h.class_len);
    o.text(e.message, h.msg_len);
    o.text(e.file, h.file_len);
    for (uint32_t k = 0; k < h.previous_count; k++) {
        const ombrix_exc_previous_t &p = e.previous[k];
        ombrix_serial_exc_previous_t ph{};
        ph.class_len = static_cast<uint16_t>(text_len(p.cls));
        ph.msg_len = static_cast<uint16_t>(text_len(p.message));
        o.put(ph);
        o.text(p.cls, ph.class_len);
        o.text(p.message, ph.msg_len);
    }
    for (uint32_t k = 0; k < h.frame_count; k++) {
        const ombrix_exc_frame_t &f = e.frames[k];
        ombrix_serial_exc_frame_t fh{};
        fh.function_len = static_cast<uint16_t>(text_len(f.function));
        fh.file_len = static_cast<uint16_t>(text_len(f.file));
        fh.line = f.line;
        o.put(fh);
        o.text(f.function, fh.function_len);
        o.text(f.file, fh.file_len);
    }
}

// Writes head and file for each frame. The bt_count in the entry head before it must use the same
// clamp, since the decoder reads exactly that many frames.
void put_frames(out &o, const ombrix_frame_t *bt, uint8_t count)
{
    uint32_t n = count < OMBRIX_MAX_BT_FRAMES ? count : OMBRIX_MAX_BT_FRAMES;
    for (uint32_t i = 0; i < n; i++) {
        ombrix_serial_frame_t f{};
        f.file_len = static_cast<uint8_t>(text_len(bt[i].file));
        f.line = bt[i].line;
        o.put(f);
        o.text(bt[i].file, f.file_len);
    }
}

} // namespace

extern "C" {

void ombrix_binrec_set_php_version(const char *version)
{
    // Null is mapped to the empty text so that measuring and copying need no null check.
    g_php_version = version != nullptr ? version : "";
}

uint32_t ombrix_serialized_size(const void *vreq)
{
    if (vreq == nullptr) {
        return 0;
    }
    text_lens lens;
    plan p = make_plan(static_cast<const ombrix_request_t *>(vreq), &lens);
    // This is the full size before any shortening. A total that does not fit 32 bits gives 0 as
    // well, rather than a wrapped small number.
    return p.size > UINT32_MAX ? 0 : static_cast<uint32_t>(p.size);
}

} // extern "C"

namespace {

/* Writes the record `p` describes; buf holds at least p.size bytes.
 * Inlined, like serialize below, so that the request's common path costs
 * no more calls than one encoding in one function did. */
[[gnu::always_inline]] inline uint32_t encode(const ombrix_request_t *req, const plan &p, const text_lens &lens,
                                              uint8_t *buf)
{
    ombrix_trace_record_t rec{};
    /* The numbers of the field list, each from the request record. */
    const struct {
        // The macro pastes the list's from_req expressions into this function, so they can use its
        // locals, such as req and this w. Renaming either one affects trace_fields.h.
        uint64_t ts;
    } w = {static_cast<uint64_t>(time(nullptr))};
#define OMBRIX_ENCODE_F(name, json, when, from_req, bin, ...) rec.bin = static_cast<decltype(rec.bin)>(from_req);
    OMBRIX_TRACE_FIELDS(OMBRIX_ENCODE_F, OMBRIX_TRACE_SKIP, OMBRIX_TRACE_SKIP)
#undef OMBRIX_ENCODE_F
    /* The record's own: what its lists and texts take. */
    rec.mark_count = req->mark_count;
    rec.error_count = req->error_count;
    rec.server_name_len = static_cast<uint16_t>(p.host);
    rec.request_uri_len = static_cast<uint16_t>(p.uri);
    rec.request_method_len = static_cast<uint16_t>(p.method);
    rec.ombrix_id_len = static_cast<uint16_t>(p.id);
    rec.php_version_len = static_cast<uint8_t>(p.version);
    rec.serialized_query_count = static_cast<uint16_t>(p.queries);
    rec.serialized_http_count = static_cast<uint16_t>(p.http);
    rec.serialized_mark_count = static_cast<uint16_t>(p.marks);
    rec.serialized_error_count = static_cast<uint16_t>(p.errors);
    rec.serialized_component_count = static_cast<uint16_t>(p.comps);
    rec.docroot_len = static_cast<uint16_t>(p.docroot);
    rec.exception_kind = p.exception != nullptr ? req->exception_kind : OMBRIX_EXC_NONE;
    rec.trace_id_len = static_cast<uint8_t>(p.trace_id);
    rec.span_id_len = static_cast<uint8_t>(p.span_id);
    rec.parent_span_id_len = static_cast<uint8_t>(p.parent_span_id);

    out o{buf};
    o.put(rec);
    o.text(req->server_name, p.host);
    o.text(req->request_uri, p.uri);
    o.text(req->request_method, p.method);
    o.text(req->ombrix_id, p.id);
    o.text(g_php_version, p.version);
    o.text(req->docroot, p.docroot);
    o.text(req->trace_id, p.trace_id);
    o.text(req->span_id, p.span_id);
    o.text(req->parent_span_id, p.parent_span_id);

    for_each_query(req, p, [&](uint32_t i, const ombrix_query_t &q) {
        ombrix_serial_query_t h{};
        h.sql_len = static_cast<uint16_t>(known_len(lens.sql, i, q.sql));
        h.duration_ns = q.duration_ns;
        h.offset_ns = q.offset_ns;
        h.affected_rows = p.slowest ? 0u : q.affected_rows; /* the line shows none then */
        h.source = q.source;
        h.bt_count = q.bt_count < OMBRIX_MAX_BT_FRAMES ? q.bt_count : OMBRIX_MAX_BT_FRAMES;
        o.put(h);
        o.text(q.sql, h.sql_len);
        put_frames(o, q.bt, q.bt_count);
    });
    for (uint32_t i = 0; i < p.http; i++) {
        const ombrix_http_call_t &c = *ombrix_http_call_at(req, i);
        ombrix_serial_http_t h{};
        h.url_len = static_cast<uint16_t>(known_len(lens.url, i, c.url));
        h.duration_ns = c.duration_ns;
        h.offset_ns = c.offset_ns;
        h.response_code = c.response_code;
        h.bt_count = c.bt_count < OMBRIX_MAX_BT_FRAMES ? c.bt_count : OMBRIX_MAX_BT_FRAMES;
        o.put(h);
        o.text(c.url, h.url_len);
        put_frames(o, c.bt, c.bt_count);
    }
    for (uint32_t i = 0; i < p.marks; i++) {
        ombrix_serial_mark_t h{};
        h.name_len = static_cast<uint8_t>(text_len(req->marks[i].name));
        h.offset_ns = req->marks[i].offset_ns;
        o.put(h);
        o.text(req->marks[i].name, h.name_len);
    }
    for (uint32_t i = 0; i < p.errors; i++) {
        const ombrix_error_t &e = req->errors[i];
        ombrix_serial_error_t h{};
        h.msg_len = static_cast<uint16_t>(text_len(e.message));
        h.type = e.type;
        h.offset_ns = e.offset_ns;
        h.file_len = static_cast<uint16_t>(text_len(e.file));
        h.line = e.line;
        o.put(h);
        o.text(e.message, h.msg_len);
        o.text(e.file, h.file_len);
    }
    for (uint32_t i = 0; i < p.comps; i++) {
        const ombrix_comp_t &c = req->prof->comps[i];
        ombrix_serial_component_t h{};
        h.name_len = static_cast<uint8_t>(text_len(c.name));
        h.incl_ns = c.incl_ns;
        h.self_ns = c.self_ns;
        h.call_count = c.calls;
        o.put(h);
        o.text(c.name, h.name_len);
    }
    if (p.exception != nullptr) {
        put_exception(o, *p.exception);
    }
    return static_cast<uint32_t>(o.p - buf);
}

// Shared body of both public encoders. Nothing is written to buf until the size is settled, so a
// return of 0 leaves it untouched.
[[gnu::always_inline]] inline uint32_t serialize(const void *vreq, uint8_t *buf, uint32_t size, bool may_shorten)
{
    if (vreq == nullptr || buf == nullptr) {
        return 0;
    }
    const auto *req = static_cast<const ombrix_request_t *>(vreq);
    text_lens lens;
    plan p = make_plan(req, &lens);
    // The order of the tests matters: shorten runs only for a record that is too large and a
    // caller that allows it, and it lowers p in place for encode. The measured lengths stay usable
    // because entries are dropped from the end only.
    if (p.size > size && (!may_shorten || !shorten(req, p, lens, size))) {
        return 0;
    }
    return encode(req, p, lens, buf);
}

} // namespace

extern "C" {

uint32_t ombrix_serialize_request(const void *req, uint8_t *buf, uint32_t size)
{
    return serialize(req, buf, size, false);
}

uint32_t ombrix_serialize_request_within(const void *req, uint8_t *buf, uint32_t size)
{
    return serialize(req, buf, size, true);
}

int ombrix_ring_write_request(ombrix_ring_t *ring, const void *req)
{
    if (ring == nullptr || req == nullptr) {
        return -1;
    }
    uint8_t stack_buf[OMBRIX_TRACE_STACK_BUF];
    uint32_t n = ombrix_serialize_request(req, stack_buf, sizeof stack_buf);
    if (n != 0) {
        return ombrix_ring_write(ring, stack_buf, n, OMBRIX_TRACE_REC_TYPE);
    }
    /* Larger records (rare): one heap buffer for the call, the lists
     * shortened when even that is too small. A record that cannot be had
     * is counted as a drop, like one the ring refuses. */
    auto *heap_buf = static_cast<uint8_t *>(std::malloc(OMBRIX_TRACE_HEAP_BUF));
    n = heap_buf != nullptr ? ombrix_serialize_request_within(req, heap_buf, OMBRIX_TRACE_HEAP_BUF) : 0;
    const int rc = n != 0 ? ombrix_ring_write(ring, heap_buf, n, OMBRIX_TRACE_REC_TYPE) : ombrix_ring_count_drop(ring);
    std::free(heap_buf);
    return rc;
}

} // extern "C"

/* ---- Decoder ---- */

namespace {

/* Reading cursor: every take checks the length against what is left. */
struct in {
    // The cursor keeps pos <= len at all times, and status holds the first failure. After a
    // failure take and text do nothing, which lets the caller chain them and check once.
    const uint8_t *base;
    uint32_t pos;
    uint32_t len;
    int status = OMBRIX_TRACE_OK;

    template <typename T>
    bool take(T *v, size_t n = sizeof(T))
    {
        if (status != OMBRIX_TRACE_OK) {
            return false;
        }
        if (len - pos < n) {
            status = OMBRIX_TRACE_E_SHORT;
            return false;
        }
        std::memcpy(v, base + pos, n);
        pos += static_cast<uint32_t>(n);
        return true;
    }

    bool text(uint32_t n, uint32_t limit, ombrix_span_t *s)
    {
        if (status != OMBRIX_TRACE_OK) {
            return false;
        }
        // Checked before the remaining length, so a length that breaks both rules is reported as a
        // limit error, not as truncation.
        if (n > limit) {
            status = OMBRIX_TRACE_E_LIMIT;
            return false;
        }
        if (len - pos < n) {
            status = OMBRIX_TRACE_E_SHORT;
            return false;
        }
        // The span points into the caller's buffer and is usable only as long as that buffer is.
        s->ptr = reinterpret_cast<const char *>(base + pos);
        s->len = n;
        pos += n;
        return true;
    }

    // Does not look at status on entry; callers use it only after the entry's head and text were
    // read. The frames are checked and skipped even when cb is null, because the next entry starts
    // after them.
    bool frames(uint8_t count, void (*cb)(void *, const ombrix_serial_frame_t *, ombrix_span_t), void *ctx)
    {
        if (count > OMBRIX_TRACE_MAX_FRAMES) {
            status = OMBRIX_TRACE_E_LIMIT;
            return false;
        }
        for (uint8_t i = 0; i < count; i++) {
            ombrix_serial_frame_t f;
            ombrix_span_t file;
            if (!take(&f) || !text(f.file_len, OMBRIX_TRACE_MAX_FILE, &file)) {
                return false;
            }
            if (cb != nullptr) {
                cb(ctx, &f, file);
            }
        }
        return true;
    }
};

// Stands in for a null visitor: all its callbacks are null, so decoding with it only validates the
// record.
const ombrix_trace_visitor_t kNoVisitor{};

void decode_exception(in &c, const ombrix_trace_visitor_t *v, void *ctx)
{
    ombrix_serial_exception_t e;
    ombrix_span_t cls, msg, file;
    if (!c.take(&e) || !c.text(e.class_len, OMBRIX_TRACE_MAX_EXC_CLASS, &cls)
        || !c.text(e.msg_len, OMBRIX_TRACE_MAX_EXC_MESSAGE, &msg)
        || !c.text(e.file_len, OMBRIX_TRACE_MAX_EXC_FILE, &file)) {
        return;
    }
    if (e.previous_count > OMBRIX_TRACE_MAX_EXC_PREVIOUS || e.frame_count > OMBRIX_TRACE_MAX_EXC_FRAMES) {
        c.status = OMBRIX_TRACE_E_LIMIT;
        return;
    }
    if (v->exception != nullptr) {
        v->exception(ctx, &e, cls, msg, file);
    }
    for (uint8_t k = 0; k < e.previous_count; k++) {
        ombrix_serial_exc_previous_t p;
        ombrix_span_t pc, pm;
        if (!c.take(&p) || !c.text(p.class_len, OMBRIX_TRACE_MAX_EXC_CLASS, &pc)
            || !c.text(p.msg_len, OMBRIX_TRACE_MAX_EXC_PREV_MESSAGE, &pm)) {
            return;
        }
        if (v->exc_previous != nullptr) {
            v->exc_previous(ctx, &p, pc, pm);
        }
    }
    for (uint8_t k = 0; k < e.frame_count; k++) {
        ombrix_serial_exc_frame_t f;
        ombrix_span_t fn, ff;
        if (!c.take(&f) || !c.text(f.function_len, OMBRIX_TRACE_MAX_EXC_FUNCTION, &fn)
            || !c.text(f.file_len, OMBRIX_TRACE_MAX_EXC_FRAME_FILE, &ff)) {
            return;
        }
        if (v->exc_frame != nullptr) {
            v->exc_frame(ctx, &f, fn, ff);
        }
    }
}

} // namespace

extern "C" {

/* The decoder reads revisions 1 to 4: 1 differs from 2 in the error entry
 * only, 2 from 3 in the fixed part's last slot and the exception section,
 * 3 from 4 in the fixed part's last four slots and the texts after the
 * docroot. A new revision fails here until the decoder reads it and every
 * one before it. */
static_assert(OMBRIX_TRACE_FORMAT_VERSION == 4, "teach the decoder the new revision, and keep reading the older ones");

int ombrix_trace_decode(const void *buf, uint32_t len, unsigned version, const ombrix_trace_visitor_t *v, void *ctx,
                        uint32_t *where)
{
    if (buf == nullptr || version < 1 || version > OMBRIX_TRACE_FORMAT_VERSION) {
        if (where != nullptr) {
            *where = 0;
        }
        return buf == nullptr ? OMBRIX_TRACE_E_NULL : OMBRIX_TRACE_E_VERSION;
    }
    if (v == nullptr) {
        v = &kNoVisitor;
    }
    in c{static_cast<const uint8_t *>(buf), 0, len};
    ombrix_trace_record_t rec{}; /* before revision 3: no exception_kind, 0; before 4: no trace context */
    ombrix_trace_texts_t t{};
    const uint32_t fixed = version >= 4 ? sizeof rec : version == 3 ? OMBRIX_TRACE_FIXED_V3 : OMBRIX_TRACE_FIXED_V1;
    if (c.take(&rec, fixed) && c.text(rec.server_name_len, OMBRIX_TRACE_MAX_HOST, &t.host)
        && c.text(rec.request_uri_len, OMBRIX_TRACE_MAX_URI, &t.uri)
        && c.text(rec.request_method_len, OMBRIX_TRACE_MAX_METHOD, &t.method)
        && c.text(rec.ombrix_id_len, OMBRIX_TRACE_MAX_ID, &t.id) && c.text(rec.php_version_len, 255, &t.php_version)
        && c.text(rec.docroot_len, OMBRIX_TRACE_MAX_DOCROOT, &t.docroot)
        && c.text(rec.trace_id_len, OMBRIX_TRACE_MAX_TRACE_ID, &t.trace_id)
        && c.text(rec.span_id_len, OMBRIX_TRACE_MAX_SPAN_ID, &t.span_id)
        && c.text(rec.parent_span_id_len, OMBRIX_TRACE_MAX_SPAN_ID, &t.parent_span_id)) {
        if (v->fixed != nullptr) {
            v->fixed(ctx, &rec, &t);
        }
        for (uint32_t i = 0; i < rec.serialized_query_count && c.status == OMBRIX_TRACE_OK; i++) {
            ombrix_serial_query_t q;
            ombrix_span_t sql;
            if (c.take(&q) && c.text(q.sql_len, OMBRIX_TRACE_MAX_SQL, &sql)) {
                if (v->query != nullptr) {
                    v->query(ctx, &q, sql);
                }
                c.frames(q.bt_count, v->query_frame, ctx);
            }
        }
        for (uint32_t i = 0; i < rec.serialized_http_count && c.status == OMBRIX_TRACE_OK; i++) {
            ombrix_serial_http_t h;
            ombrix_span_t url;
            if (c.take(&h) && c.text(h.url_len, OMBRIX_TRACE_MAX_URL, &url)) {
                if (v->http != nullptr) {
                    v->http(ctx, &h, url);
                }
                c.frames(h.bt_count, v->http_frame, ctx);
            }
        }
        for (uint32_t i = 0; i < rec.serialized_mark_count && c.status == OMBRIX_TRACE_OK; i++) {
            ombrix_serial_mark_t m;
            ombrix_span_t name;
            if (c.take(&m) && c.text(m.name_len, OMBRIX_TRACE_MAX_MARK, &name) && v->mark != nullptr) {
                v->mark(ctx, &m, name);
            }
        }
        for (uint32_t i = 0; i < rec.serialized_error_count && c.status == OMBRIX_TRACE_OK; i++) {
            ombrix_serial_error_t e{};
            ombrix_span_t msg;
            ombrix_span_t file{"", 0};
            bool ok;
            if (version == 1) {
                /* No place: the head ends after the time. */
                ombrix_serial_error_v1_t old{};
                ok = c.take(&old) && c.text(old.msg_len, OMBRIX_TRACE_MAX_MSG, &msg);
                e.msg_len = old.msg_len;
                e.type = old.type;
                e.offset_ns = old.offset_ns;
            } else {
                ok = c.take(&e) && c.text(e.msg_len, OMBRIX_TRACE_MAX_MSG, &msg)
                    && c.text(e.file_len, OMBRIX_TRACE_MAX_ERROR_FILE, &file);
            }
            if (ok && v->error != nullptr) {
                v->error(ctx, &e, msg, file);
            }
        }
        for (uint32_t i = 0; i < rec.serialized_component_count && c.status == OMBRIX_TRACE_OK; i++) {
            ombrix_serial_component_t k;
            ombrix_span_t name;
            if (c.take(&k) && c.text(k.name_len, OMBRIX_TRACE_MAX_COMP, &name) && v->component != nullptr) {
                v->component(ctx, &k, name);
            }
        }
        if (rec.exception_kind > OMBRIX_EXC_THROWN) {
            c.status = OMBRIX_TRACE_E_LIMIT; /* a kind this reader does not know */
        } else if (rec.exception_kind != OMBRIX_EXC_NONE && c.status == OMBRIX_TRACE_OK) {
            decode_exception(c, v, ctx);
        }
    }
    if (c.status == OMBRIX_TRACE_OK && c.pos != c.len) {
        c.status = OMBRIX_TRACE_E_TRAILING;
    }
    if (where != nullptr) {
        *where = c.pos;
    }
    return c.status;
}

const char *ombrix_trace_strerror(int status)
{
    switch (status) {
    case OMBRIX_TRACE_OK: return "ok";
    case OMBRIX_TRACE_E_NULL: return "no record";
    case OMBRIX_TRACE_E_SHORT: return "record truncated";
    case OMBRIX_TRACE_E_LIMIT: return "length or count above the format's limit";
    case OMBRIX_TRACE_E_TRAILING: return "unexpected bytes after the last entry";
    case OMBRIX_TRACE_E_VERSION: return "trace record of a format revision this reader does not know";
    default: return "unknown status";
    }
}

} // extern "C"
