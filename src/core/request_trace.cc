#include "src/core/request_trace.h"

#include <string.h>

#include "src/core/span_ids.h"

namespace {

/* The longest prefix of `value` within `max` bytes that ends with a whole
 * list member: all of it when it fits, else up to (not including) the last
 * ',' within the first `max` + 1 bytes, 0 when there is none. */
size_t whole_members(const char *value, size_t len, size_t max)
{
    if (len <= max) {
        return len;
    }
    for (size_t i = max + 1; i > 0; i--) {
        if (value[i - 1] == ',') {
            return i - 1;
        }
    }
    return 0;
}

} // namespace

extern "C" int ombrix_request_trace_begin(ombrix_request_t *req, const char *traceparent, size_t traceparent_len,
                                          const char *tracestate, size_t tracestate_len)
{
    uint8_t trace_id[OMBRIX_TRACE_ID_SIZE];
    uint8_t span_id[OMBRIX_SPAN_ID_SIZE];
    uint8_t parent_id[OMBRIX_SPAN_ID_SIZE];
    /* Every traced request is recorded: a new trace is a sampled one. */
    const int status =
        ombrix_trace_ids_begin(trace_id, span_id, parent_id, &req->trace_flags, traceparent, traceparent_len, 1);
    ombrix_hex_encode(trace_id, OMBRIX_TRACE_ID_SIZE, req->trace_id);
    req->trace_id[2 * OMBRIX_TRACE_ID_SIZE] = '\0';
    ombrix_hex_encode(span_id, OMBRIX_SPAN_ID_SIZE, req->span_id);
    req->span_id[2 * OMBRIX_SPAN_ID_SIZE] = '\0';
    req->tracestate_ready = 0;
    req->tracestate_raw_len = 0;
    if (status != OMBRIX_TP_OK) {
        req->parent_span_id[0] = '\0';
        return status;
    }
    ombrix_hex_encode(parent_id, OMBRIX_SPAN_ID_SIZE, req->parent_span_id);
    req->parent_span_id[2 * OMBRIX_SPAN_ID_SIZE] = '\0';
    if (tracestate != nullptr && tracestate_len != 0) {
        const size_t n = whole_members(tracestate, tracestate_len, OMBRIX_TRACESTATE_RAW_MAX);
        memcpy(req->tracestate_raw, tracestate, n);
        req->tracestate_raw_len = static_cast<uint16_t>(n);
    }
    return status;
}

extern "C" void ombrix_request_trace_new_span(ombrix_request_t *req)
{
    uint8_t span_id[OMBRIX_SPAN_ID_SIZE];
    ombrix_span_id_new(span_id);
    ombrix_hex_encode(span_id, OMBRIX_SPAN_ID_SIZE, req->span_id);
    req->span_id[2 * OMBRIX_SPAN_ID_SIZE] = '\0';
}

extern "C" const ombrix_tracestate_t *ombrix_request_tracestate(ombrix_request_t *req)
{
    if (!req->tracestate_ready) {
        ombrix_tracestate_normalize(req->tracestate_raw_len != 0 ? req->tracestate_raw : nullptr,
                                    req->tracestate_raw_len, &req->tracestate);
        req->tracestate_ready = 1;
    }
    return &req->tracestate;
}

extern "C" size_t ombrix_request_traceparent(const ombrix_request_t *req, char out[OMBRIX_TRACEPARENT_SIZE])
{
    uint8_t trace_id[OMBRIX_TRACE_ID_SIZE];
    uint8_t span_id[OMBRIX_SPAN_ID_SIZE];
    if (!ombrix_hex_decode(req->trace_id, OMBRIX_TRACE_ID_SIZE, trace_id)
        || !ombrix_hex_decode(req->span_id, OMBRIX_SPAN_ID_SIZE, span_id)) {
        out[0] = '\0';
        return 0;
    }
    return ombrix_traceparent_format(out, trace_id, span_id, req->trace_flags);
}
