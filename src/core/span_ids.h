/*
 * Trace ids and span ids: random, unique across processes and forks, drawn
 * without a system call.
 *
 * One generator per process, xoshiro256** (256 bits of state, a few
 * instructions per 64-bit draw), seeded from the kernel on first use:
 * getrandom(2), or /dev/urandom where that fails, or, where both fail (a
 * chroot without /dev on an old kernel), the clocks, the process id and
 * addresses mixed by splitmix64. Its state lives in a page the kernel
 * empties in a fork child (madvise MADV_WIPEONFORK), so a child forked in
 * any way draws from a seed of its own on its first draw, without a check
 * per draw; where the kernel refuses that, a pthread_atfork child handler
 * empties it instead. ombrix_span_ids_after_fork does the same on demand.
 *
 * Not thread-safe: the extension runs in non-thread-safe PHP builds, one
 * thread per process, and nothing else here draws from another thread.
 */
#ifndef OMBRIX_CORE_SPAN_IDS_H
#define OMBRIX_CORE_SPAN_IDS_H

#include <stdint.h>

#include "src/core/tracecontext.h" /* OMBRIX_TRACE_ID_SIZE, OMBRIX_SPAN_ID_SIZE */

#ifdef __cplusplus
extern "C" {
#endif

/* Writes a new 8-byte span id, never all zero. The first draw of a process
 * (and of a fork child) seeds the generator; every later one is a few
 * dozen instructions and no system call. */
void ombrix_span_id_new(uint8_t out[OMBRIX_SPAN_ID_SIZE]);

/* Writes a new 16-byte trace id, never all zero; every byte random. */
void ombrix_trace_id_new(uint8_t out[OMBRIX_TRACE_ID_SIZE]);

/* Makes the next draw seed the generator again. For a fork child handler;
 * a child that never calls it reseeds all the same (see above). */
void ombrix_span_ids_after_fork(void);

/* Sets the generator's state (benchmarks and tests that need a known
 * sequence, or a state whose next output is zero). An all-zero state is
 * refused (the generator would stay at zero); the next draw then seeds. */
void ombrix_span_ids_set_state(const uint64_t state[4]);

#ifdef __cplusplus
}
#endif

#endif
