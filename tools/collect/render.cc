/*
 * One binary trace record -> one JSON line. Key names, order and number
 * formats follow the trace line that the extension writes to its trace
 * file wherever the record carries the same datum, so the two outputs can
 * be compared and shipped alike. The record holds the statements and
 * calls the extension's line lists, in its order (at level "normal" with
 * six or more, the five slowest with no row counts, which the record
 * carries as 0 and the line leaves out), so the statements are listed in
 * the full form as the record has them; docs/collector.md lists what can
 * still differ. The line is written by the extension's own writer
 * (src/core/trace_line.h); this file is the decoded record's side of it.
 */
#include "tools/collect/collect.h"

#include <cstring>
#include <vector>

#include "src/core/binrec.h"
#include "src/core/trace_line.h"

namespace {

/* The decoded entries, their members named as in the request record's
 * entries, as the line writer reads them (trace_line.h). */
struct frame_entry {
    ombrix_span_t file;
    uint32_t line;
};

struct query_entry {
    ombrix_span_t sql;
    uint64_t duration_ns;
    uint64_t offset_ns;
    uint32_t affected_rows;
    uint8_t source;
    uint8_t bt_count;
    size_t first_frame;
};

struct http_entry {
    ombrix_span_t url;
    uint64_t duration_ns;
    uint64_t offset_ns;
    uint16_t response_code;
    uint8_t bt_count;
    size_t first_frame;
};

struct mark_entry {
    ombrix_span_t name;
    uint64_t offset_ns;
};

struct error_entry {
    int32_t type;
    ombrix_span_t message;
    uint64_t offset_ns;
    ombrix_span_t file;
    uint32_t line;
};

struct exc_previous_entry {
    ombrix_span_t cls;
    ombrix_span_t message;
};

struct exc_frame_entry {
    ombrix_span_t function;
    ombrix_span_t file;
    uint32_t line;
};

struct exception_entry {
    ombrix_span_t cls;
    ombrix_span_t message;
    ombrix_span_t file;
    uint32_t line;
    uint8_t previous_count;
    uint8_t frame_count;
};

struct comp_entry {
    ombrix_span_t name;
    uint64_t incl_ns;
    uint64_t self_ns;
    uint32_t calls;
};

struct decoded {
    unsigned version = 0; /* the record's layout revision */
    ombrix_trace_record_t rec{};
    ombrix_trace_texts_t texts{};
    std::vector<query_entry> queries;
    std::vector<http_entry> http;
    std::vector<frame_entry> frames;
    std::vector<mark_entry> marks;
    std::vector<error_entry> errors;
    std::vector<comp_entry> comps;
    bool has_exception = false;
    exception_entry exception{};
    std::vector<exc_previous_entry> exc_previous;
    std::vector<exc_frame_entry> exc_frames;
};

decoded *ctx_of(void *ctx)
{
    return static_cast<decoded *>(ctx);
}

const ombrix_trace_visitor_t kCollectVisitor = {
    [](void *ctx, const ombrix_trace_record_t *rec, const ombrix_trace_texts_t *texts) {
        ctx_of(ctx)->rec = *rec;
        ctx_of(ctx)->texts = *texts;
    },
    [](void *ctx, const ombrix_serial_query_t *q, ombrix_span_t sql) {
        decoded *d = ctx_of(ctx);
        d->queries.push_back(
            {sql, q->duration_ns, q->offset_ns, q->affected_rows, q->source, q->bt_count, d->frames.size()});
    },
    [](void *ctx, const ombrix_serial_frame_t *f, ombrix_span_t file) {
        ctx_of(ctx)->frames.push_back({file, f->line});
    },
    [](void *ctx, const ombrix_serial_http_t *h, ombrix_span_t url) {
        decoded *d = ctx_of(ctx);
        d->http.push_back({url, h->duration_ns, h->offset_ns, h->response_code, h->bt_count, d->frames.size()});
    },
    [](void *ctx, const ombrix_serial_frame_t *f, ombrix_span_t file) {
        ctx_of(ctx)->frames.push_back({file, f->line});
    },
    [](void *ctx, const ombrix_serial_mark_t *m, ombrix_span_t name) {
        ctx_of(ctx)->marks.push_back({name, m->offset_ns});
    },
    [](void *ctx, const ombrix_serial_error_t *e, ombrix_span_t msg, ombrix_span_t file) {
        ctx_of(ctx)->errors.push_back({e->type, msg, e->offset_ns, file, e->line});
    },
    [](void *ctx, const ombrix_serial_component_t *c, ombrix_span_t name) {
        ctx_of(ctx)->comps.push_back({name, c->incl_ns, c->self_ns, c->call_count});
    },
    [](void *ctx, const ombrix_serial_exception_t *e, ombrix_span_t cls, ombrix_span_t msg, ombrix_span_t file) {
        decoded *d = ctx_of(ctx);
        d->has_exception = true;
        d->exception = {cls, msg, file, e->line, e->previous_count, e->frame_count};
    },
    [](void *ctx, const ombrix_serial_exc_previous_t *, ombrix_span_t cls, ombrix_span_t msg) {
        ctx_of(ctx)->exc_previous.push_back({cls, msg});
    },
    [](void *ctx, const ombrix_serial_exc_frame_t *f, ombrix_span_t function, ombrix_span_t file) {
        ctx_of(ctx)->exc_frames.push_back({function, file, f->line});
    },
};

namespace line = ombrix_trace_line;

/* The decoded record as the line writer's source (trace_line.h). */
struct record_source {
    const decoded &d;

#define OMBRIX_REC_F(name, json, when, from_req, bin, ...) \
    auto name() const                                      \
    {                                                      \
        return d.rec.bin;                                  \
    }
#define OMBRIX_REC_T(name, json, from_req, span, ...) \
    ombrix_span_t name() const                        \
    {                                                 \
        return d.texts.span;                          \
    }
    OMBRIX_TRACE_FIELDS(OMBRIX_REC_F, OMBRIX_REC_T, OMBRIX_TRACE_SKIP)
#undef OMBRIX_REC_F
#undef OMBRIX_REC_T

    static bool always()
    {
        return true;
    }
    /* A record of revision 4 on carries the request's trace context. */
    bool traced() const
    {
        return d.texts.trace_id.len != 0;
    }

    bool list_marks(unsigned *n) const
    {
        *n = static_cast<unsigned>(d.marks.size());
        return d.rec.mark_count != 0 || *n != 0;
    }
    const mark_entry *mark(unsigned i) const
    {
        return &d.marks[i];
    }

    bool list_errors(unsigned *n) const
    {
        *n = static_cast<unsigned>(d.errors.size());
        return d.rec.error_count != 0 || *n != 0;
    }
    const error_entry *error(unsigned i) const
    {
        return &d.errors[i];
    }
    /* The exception, in records of revision 3 on. */
    const exception_entry *exception() const
    {
        return d.has_exception ? &d.exception : nullptr;
    }
    unsigned exception_kind() const
    {
        return d.rec.exception_kind;
    }
    const exc_previous_entry &exc_previous(const exception_entry *, unsigned k) const
    {
        return d.exc_previous[k];
    }
    const exc_frame_entry &exc_frame(const exception_entry *, unsigned k) const
    {
        return d.exc_frames[k];
    }
    /* A record of the first layout came from an extension whose line had
     * no place in its error entries: the line stays as it wrote it. */
    bool errors_placed() const
    {
        return d.version >= 2;
    }

    /* The statements the record holds, with their rows where not 0 (an
     * encoder that lists the slowest writes 0, as its line shows none). */
    bool list_queries(unsigned *n, bool *with_rows) const
    {
        *n = static_cast<unsigned>(d.queries.size());
        *with_rows = true;
        return d.rec.query_count != 0 && d.rec.trace_level != 0 && *n != 0;
    }
    const query_entry *query(unsigned i) const
    {
        return &d.queries[i];
    }

    bool list_http_calls(unsigned *n) const
    {
        *n = static_cast<unsigned>(d.http.size());
        return d.rec.http_call_count != 0 && d.rec.trace_level != 0 && *n != 0;
    }
    const http_entry *http_call(unsigned i) const
    {
        return &d.http[i];
    }

    template <class E>
    const frame_entry &frame(const E *e, unsigned k) const
    {
        return d.frames[e->first_frame + k];
    }

    bool listed_components() const
    {
        return d.rec.profiled != 0 && !d.comps.empty();
    }
    bool list_components(unsigned *n) const
    {
        *n = static_cast<unsigned>(d.comps.size());
        return listed_components();
    }
    const comp_entry *component(unsigned i) const
    {
        return &d.comps[i];
    }
};

void render(ombrix_sbuf_t *b, const decoded &d)
{
    line::write(b, record_source{d});
}

} // namespace

extern "C" int ombrix_collect_render(unsigned version, const void *payload, uint32_t len, ombrix_sbuf_t *out,
                                     uint32_t *where)
{
    decoded d;
    d.version = version;
    int rc = ombrix_trace_decode(payload, len, version, &kCollectVisitor, &d, where);
    if (rc != OMBRIX_TRACE_OK) {
        return rc;
    }
    const size_t before = out->len;
    const int failed_before = out->failed;
    out->failed = 0;
    render(out, d);
    if (out->failed) {
        out->len = before; /* never leave half a line */
        return OMBRIX_TRACE_E_NULL;
    }
    out->failed = failed_before;
    return OMBRIX_TRACE_OK;
}
