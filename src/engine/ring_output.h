/*
 * Ring output: which shared-memory ring this process writes to, and the
 * path of a finished request into it. Engine side of src/core/ring.h.
 */
#ifndef OMBRIX_ENGINE_RING_OUTPUT_H
#define OMBRIX_ENGINE_RING_OUTPUT_H

#include "php_ombrix.h"

/* Module start-up, after output.mode_id is set: resets the ring fields and,
 * for ring output, either joins (or creates) the shared ring (fixed path)
 * or marks the process for per-user rings attached on first use. */
void ombrix_ring_output_startup(void);

/* Module shut-down: closes the ring; the shared ring file is removed when
 * this process was its last user. */
void ombrix_ring_output_shutdown(void);

/* The ring of this process for its current effective user and group,
 * attaching a ring when needed (at most one attempt every 5 seconds after
 * a failure), and joining the file at the path when the ring there was
 * replaced (looked at every 2 seconds at most). Null when there is none. */
struct ombrix_ring_t *ombrix_ring_current(void);

/* Encodes the finished request and publishes it into the ring left by
 * ombrix_ring_current. Never affects the request. */
void ombrix_write_ring(ombrix_request_t *req);

/* ombrix_ring_stats(): array of ring figures, or false without a ring. */
PHP_FUNCTION(ombrix_ring_stats);

#endif
