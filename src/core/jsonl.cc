#include "src/core/jsonl.h"

#include <cerrno>
#include <unistd.h>

#include "src/core/trace_line.h"

namespace {

namespace line = ombrix_trace_line;

/* The request record as the line writer's source (trace_line.h). */
struct request_source {
    const ombrix_request_t *req;
    struct {
        uint64_t ts;
        const char *php_ver;
    } w;
    /* The statements the line lists, chosen by list_queries. */
    mutable uint16_t sel[OMBRIX_MAX_QUERIES];

#define OMBRIX_REQ_F(name, json, when, from_req, ...) \
    auto name() const                                 \
    {                                                 \
        return from_req;                              \
    }
#define OMBRIX_REQ_T(name, json, from_req, ...) \
    const char *name() const                    \
    {                                           \
        return from_req;                        \
    }
    OMBRIX_TRACE_FIELDS(OMBRIX_REQ_F, OMBRIX_REQ_T, OMBRIX_TRACE_SKIP)
#undef OMBRIX_REQ_F
#undef OMBRIX_REQ_T

    static bool always()
    {
        return true;
    }
    bool traced() const
    {
        return req->trace_id[0] != '\0';
    }

    bool list_marks(unsigned *n) const
    {
        *n = req->mark_count < OMBRIX_MAX_MARKS ? req->mark_count : OMBRIX_MAX_MARKS;
        return req->mark_count != 0;
    }
    const ombrix_mark_t *mark(unsigned i) const
    {
        return &req->marks[i];
    }

    bool list_errors(unsigned *n) const
    {
        *n = req->error_count < OMBRIX_MAX_ERRORS ? req->error_count : OMBRIX_MAX_ERRORS;
        return req->error_count != 0;
    }
    const ombrix_error_t *error(unsigned i) const
    {
        return &req->errors[i];
    }
    static bool errors_placed()
    {
        return true;
    }

    const ombrix_exception_t *exception() const
    {
        return ombrix_request_exception(req);
    }
    unsigned exception_kind() const
    {
        return req->exception_kind;
    }
    static const ombrix_exc_previous_t &exc_previous(const ombrix_exception_t *e, unsigned k)
    {
        return e->previous[k];
    }
    static const ombrix_exc_frame_t &exc_frame(const ombrix_exception_t *e, unsigned k)
    {
        return e->frames[k];
    }

    /* At level "normal" the five slowest statements, without rows. */
    bool list_queries(unsigned *n, bool *with_rows) const
    {
        if (req->query_count == 0 || req->trace_level == OMBRIX_LEVEL_SUMMARY || req->queries[0] == nullptr) {
            return false;
        }
        int top_five = 0;
        *n = static_cast<unsigned>(ombrix_jsonl_select_queries(req, sel, &top_five));
        *with_rows = top_five == 0;
        return true;
    }
    const ombrix_query_t *query(unsigned i) const
    {
        return ombrix_query_at(req, sel[i]);
    }

    bool list_http_calls(unsigned *n) const
    {
        if (req->http_call_count == 0 || req->trace_level == OMBRIX_LEVEL_SUMMARY || req->http_calls[0] == nullptr) {
            return false;
        }
        *n = ombrix_http_calls_stored(req);
        return true;
    }
    const ombrix_http_call_t *http_call(unsigned i) const
    {
        return ombrix_http_call_at(req, i);
    }

    template <class E>
    static const ombrix_frame_t &frame(const E *e, unsigned k)
    {
        return e->bt[k];
    }

    bool listed_components() const
    {
        const ombrix_profile_t *prof = req->prof;
        return req->profiled != 0 && prof != nullptr && prof->comp_count != 0 && prof->comps != nullptr;
    }
    bool list_components(unsigned *n) const
    {
        if (!listed_components()) {
            return false;
        }
        const ombrix_profile_t *prof = req->prof;
        *n = prof->comp_count;
        if (prof->comp_max != 0 && *n > prof->comp_max) {
            *n = prof->comp_max;
        }
        return true;
    }
    const ombrix_comp_t *component(unsigned i) const
    {
        return &req->prof->comps[i];
    }
};

} // namespace

extern "C" size_t ombrix_jsonl_select_queries(const ombrix_request_t *req, uint16_t *out, int *top_five)
{
    if (ombrix_jsonl_lists_slowest(req)) {
        *top_five = 1;
        return ombrix_jsonl_slowest_queries(req, out);
    }
    size_t n = ombrix_queries_stored(req);
    for (size_t i = 0; i < n; i++) {
        out[i] = static_cast<uint16_t>(i);
    }
    *top_five = 0;
    return n;
}

extern "C" int ombrix_jsonl_build(ombrix_sbuf_t *b, const ombrix_request_t *req, uint64_t ts, const char *php_ver)
{
    b->len = 0;
    b->failed = 0;
    if (ombrix_sbuf_reserve(b, OMBRIX_JSONL_RESERVE) != 0) {
        return OMBRIX_JSONL_NO_BUFFER;
    }

    request_source source; /* sel is filled when the statements are listed */
    source.req = req;
    source.w.ts = ts;
    source.w.php_ver = php_ver;
    line::write(b, source);
    return b->failed ? OMBRIX_JSONL_INCOMPLETE : OMBRIX_JSONL_OK;
}

extern "C" int ombrix_write_all(int fd, const char *data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            return -1; // no progress: give up rather than spin
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
