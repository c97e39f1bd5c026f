/*
 * A request's trace context in its record: the incoming `traceparent` and
 * `tracestate` turned into the record's ids (hex texts, as the trace line,
 * the ring record and the collector carry them), the raw tracestate kept
 * for the outgoing calls and validated only when one asks for it, and the
 * `traceparent` that continues the request's trace elsewhere. Engine-free:
 * the engine glue hands in the header values it read (src/engine). Nothing
 * here allocates or makes a system call (the id generator seeds itself on
 * a process's first draw: src/core/span_ids.h).
 */
#ifndef OMBRIX_CORE_REQUEST_TRACE_H
#define OMBRIX_CORE_REQUEST_TRACE_H

#include <stddef.h>

#include "src/core/record.h"
#include "src/core/tracecontext.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills `req`'s trace context from the two header values (null when the
 * header is missing; `tracestate` is read only when `traceparent` is
 * valid). A valid traceparent makes the request the caller's child: its
 * trace id, its span id as parent_span_id, its known flags. Otherwise a
 * new trace id, no parent, flags random + sampled. Either way a new span
 * id of the request's own. The tracestate of a child is copied raw (cut
 * after its last whole member within OMBRIX_TRACESTATE_RAW_MAX bytes);
 * ombrix_request_tracestate validates it later. Returns the traceparent's
 * status (enum ombrix_tp_status). */
int ombrix_request_trace_begin(ombrix_request_t *req, const char *traceparent, size_t traceparent_len,
                               const char *tracestate, size_t tracestate_len);

/* A new span id for the request (a fork child's copy of its parent's
 * request becomes a request of its own); the trace and the parent stay. */
void ombrix_request_trace_new_span(ombrix_request_t *req);

/* The tracestate to pass on with an outgoing call of `req`: the raw one
 * validated and normalised on the first call for the request
 * (ombrix_tracestate_normalize), the same result after. Its `len` is 0
 * when there is nothing to pass on (no parent, no tracestate, or a list
 * that was refused). Points into `req`. */
const ombrix_tracestate_t *ombrix_request_tracestate(ombrix_request_t *req);

/* Writes the traceparent that continues `req`'s trace from the request
 * itself (version 00, its trace id, its span id as the callee's
 * parent-id, its flags) into `out`: 55 characters and a NUL. Returns 55,
 * or 0 (and an empty text) when `req` has no trace context. */
size_t ombrix_request_traceparent(const ombrix_request_t *req, char out[OMBRIX_TRACEPARENT_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
