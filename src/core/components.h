/*
 * Per-request component accounting of the function profiler: what the
 * observer's begin and end callbacks do with the profile record, and how
 * the record is closed and sorted at request end. The types
 * (ombrix_profile_t, ombrix_comp_t, ombrix_pframe_t) are in record.h
 * because the trace writers read them.
 *
 * The caller reads the clock (ombrix_now_ns) and passes the time in, so the
 * accounting is deterministic under test. Begin and end are inline: they
 * run for every observed call and allocate nothing, search nothing in the
 * common case and make no system call.
 *
 * `slot` is the value kept in the function's extension slot: component
 * index + 1; 0 or a value above comp_max means "not observed".
 *
 * Engine-free and callable from C.
 */
#ifndef OMBRIX_CORE_COMPONENTS_H
#define OMBRIX_CORE_COMPONENTS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "src/core/classify.h"
#include "src/core/record.h"

#ifdef __cplusplus
extern "C" {
#endif


/* Monotonic clock as one nanosecond count. */
static inline uint64_t ombrix_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

/* Component index for name index `pidx` in this request, creating the
 * component on first sight (name copied from cc's names table). Once
 * comp_max - 1 components exist, every further one shares the last entry,
 * named "other". `pidx` must be below OMBRIX_NAMES_MAX. */
uint16_t ombrix_comp_for_pidx(ombrix_profile_t *p, const ombrix_class_cache_t *cc,
                              uint16_t pidx);

/* Closes the recorded call of frame `f`, the innermost one (`n` = stack_len,
 * 1..256), at `now`: books its self time, its component's inclusive time
 * when the component's outermost call ends, and its whole duration as child
 * time of its caller. */
static inline void ombrix_pop_top(ombrix_profile_t *p, ombrix_pframe_t *f, uint32_t n,
                                  uint64_t now)
{
    uint64_t d = now - f->start_ns;
    uint64_t child = f->child_ns;
    ombrix_comp_t *c = &p->comps[f->comp];
    p->stack_len = n - 1;
    if (n > 1) {
        f[-1].child_ns += d;
    }
    c->self_ns += d >= child ? d - child : 0;
    uint32_t depth = c->depth;
    if (depth != 0) {
        c->depth = --depth;
        if (depth == 0) {
            c->incl_ns += now - c->enter_ns;
        }
    }
}

/* Closes the innermost recorded call at `now`; stack_len must be 1..256. */
static inline void ombrix_pop_frame(ombrix_profile_t *p, uint64_t now)
{
    uint32_t n = p->stack_len;
    ombrix_pop_top(p, &p->stack[n - 1], n, now);
}

/* ombrix_profile_end for every case but the common one: record off, empty
 * stack, a call beyond depth 256, an end that does not match the top. */
void ombrix_profile_end_slow(ombrix_profile_t *p, uintptr_t slot, const void *ed,
                             uint64_t now);

/* Begin of an observed call `ed` of component slot - 1 at `now`. Does
 * nothing for an invalid slot. Past depth 256 the call is counted but gets
 * no frame, and `overflow` is set. The caller has already run a pending
 * decision and checked `on`. */
static inline void ombrix_profile_begin(ombrix_profile_t *p, uintptr_t slot, const void *ed,
                                        uint64_t now)
{
    if (slot - 1 >= (uintptr_t)p->comp_max) { /* slot 0 wraps round */
        return;
    }
    ombrix_comp_t *c = &p->comps[slot - 1];
    uint32_t depth = c->depth;
    c->depth = depth + 1;
    if (depth == 0) {
        c->enter_ns = now;
    }
    c->calls++;
    uint32_t n = p->stack_len;
    if (n < OMBRIX_PROFILE_STACK) {
        ombrix_pframe_t *f = &p->stack[n];
        f->ed = ed;
        f->start_ns = now;
        f->child_ns = 0;
        f->comp = (uint16_t)(slot - 1);
    } else {
        p->overflow = 1;
    }
    p->stack_len = n + 1;
}

/* End of the observed call `ed` at `now`. The common case pops the top
 * frame; a call that matches a lower frame first closes the frames above it
 * at `now`; a call that matches no frame changes nothing. Does nothing
 * while `on` is 0 or the stack is empty. */
static inline void ombrix_profile_end(ombrix_profile_t *p, uintptr_t slot, const void *ed,
                                      uint64_t now)
{
    uint32_t n = p->stack_len;
    if (n - 1u < (uint32_t)OMBRIX_PROFILE_STACK) { /* 1..256: the top has a frame */
        ombrix_pframe_t *f = &p->stack[n - 1];
        if (f->ed == ed && p->on) {
            ombrix_pop_top(p, f, n, now);
            return;
        }
    }
    ombrix_profile_end_slow(p, slot, ed, now);
}

/* Request end at `now` for a record with `on` 1: drops unrecorded levels,
 * closes every open call, closes components still counted as running,
 * clamps self time to inclusive time and sorts (ombrix_sort_components).
 * The caller has cleared the globals' `profile` and sets `profiled`. */
void ombrix_profile_finish(ombrix_profile_t *p, uint64_t now);

/* Stable sort of comps[0..comp_count-1] by incl_ns, largest first; equal
 * times keep their order of first appearance. */
void ombrix_sort_components(ombrix_profile_t *p);

#ifdef __cplusplus
}
#endif

#endif
