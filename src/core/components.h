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
uint16_t ombrix_comp_for_pidx(ombrix_profile_t *p, const ombrix_class_cache_t *cc, uint16_t pidx);

/* Closes the recorded call of frame `f`, the innermost one (`n` = stack_len,
 * 1..256), at `now`: books its self time, its component's inclusive time
 * when the component's outermost call ends, and its whole duration as child
 * time of its caller. */
static inline void ombrix_pop_top(ombrix_profile_t *p, ombrix_pframe_t *f, uint32_t n, uint64_t now)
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

/* Closes lazy frame `f`, the innermost one (`n` = stack_len, 2..256): the
 * time of its observed callees becomes child time of its caller, a call of
 * the same component. Summed over a run of calls of one component this
 * books exactly what ombrix_pop_top would have booked for each of them:
 * a callee's duration that the caller would count as child time is the
 * callee's own self time plus its child time, so only the child time
 * remains. `now` is only read when the component's outermost call ends
 * here (it cannot while the caller runs, unless an unwound call lost its
 * end). */
static inline void ombrix_pop_lazy(ombrix_profile_t *p, ombrix_pframe_t *f, uint32_t n, uint64_t now)
{
    ombrix_comp_t *c = &p->comps[f->comp];
    p->stack_len = n - 1;
    if (n > 1) {
        f[-1].child_ns += f->child_ns;
    }
    uint32_t depth = c->depth;
    if (depth != 0) {
        c->depth = --depth;
        if (depth == 0) {
            c->incl_ns += now - c->enter_ns;
        }
    }
}

/* Closes the innermost recorded call at `now`, lazy or not; stack_len must
 * be 1..256. */
static inline void ombrix_pop_frame(ombrix_profile_t *p, uint64_t now)
{
    uint32_t n = p->stack_len;
    ombrix_pframe_t *f = &p->stack[n - 1];
    if (f->lazy) {
        ombrix_pop_lazy(p, f, n, now);
    } else {
        ombrix_pop_top(p, f, n, now);
    }
}

/* ombrix_profile_end for every case but the common one: record off, empty
 * stack, a call beyond depth 256, an end that does not match the top. */
void ombrix_profile_end_slow(ombrix_profile_t *p, uintptr_t slot, const void *ed, uint64_t now);

/* Begin of an observed call `ed` of component slot - 1 at `now`. Does
 * nothing for an invalid slot. Past depth 256 the call is counted but gets
 * no frame, and `overflow` is set. The caller has already run a pending
 * decision and checked `on`. */
static inline void ombrix_profile_begin(ombrix_profile_t *p, uintptr_t slot, const void *ed, uint64_t now)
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
        f->lazy = 0;
    } else {
        p->overflow = 1;
    }
    p->stack_len = n + 1;
}

/* End of the observed call `ed` at `now`. The common case pops the top
 * frame; a call that matches a lower frame first closes the frames above it
 * at `now`; a call that matches no frame changes nothing. Does nothing
 * while `on` is 0 or the stack is empty. */
static inline void ombrix_profile_end(ombrix_profile_t *p, uintptr_t slot, const void *ed, uint64_t now)
{
    uint32_t n = p->stack_len;
    if (n - 1u < (uint32_t)OMBRIX_PROFILE_STACK) { /* 1..256: the top has a frame */
        ombrix_pframe_t *f = &p->stack[n - 1];
        if (f->ed == ed && p->on && !f->lazy) {
            ombrix_pop_top(p, f, n, now);
            return;
        }
    }
    ombrix_profile_end_slow(p, slot, ed, now);
}

/*
 * Time read only where a component boundary is crossed (the execute hook).
 * A call of component C made while the innermost recorded call is one of C
 * too changes neither C's inclusive time (C keeps running) nor, summed
 * over C's calls, its self time: the outer call would book the inner
 * call's whole duration as child time, the inner one the same duration
 * minus its own callees as self time. Such a call gets a lazy frame: it is
 * counted, takes a level, and hands its callees' time to its caller when
 * it ends (ombrix_pop_lazy), without a clock read. Calls, self and
 * inclusive time come out as with ombrix_profile_begin / _end at every
 * call; tests/core/components_test.cc checks it on random call trees.
 */

/* Begin of call `ed` of component slot - 1 without a time: pushes a lazy
 * frame and returns its level (the new stack_len, 2..256) when the
 * innermost call (levels 1..255) is of the same component and the
 * component is counted as running. Otherwise changes nothing and returns
 * 0: the caller reads the clock and calls ombrix_profile_begin. The caller
 * has run a pending decision. */
static inline uint32_t ombrix_profile_begin_lazy(ombrix_profile_t *p, uintptr_t slot, const void *ed)
{
    uint32_t n = p->stack_len;
    if (n - 1u >= (uint32_t)OMBRIX_PROFILE_STACK - 1u) {
        return 0;
    }
    ombrix_pframe_t *f = &p->stack[n];
    if ((uintptr_t)f[-1].comp != slot - 1) {
        return 0;
    }
    ombrix_comp_t *c = &p->comps[slot - 1];
    uint32_t depth = c->depth;
    if (depth == 0) {
        return 0;
    }
    c->depth = depth + 1;
    c->calls++;
    f->ed = ed;
    f->child_ns = 0;
    f->comp = (uint16_t)(slot - 1);
    f->lazy = 1;
    p->stack_len = n + 1;
    return n + 1;
}

/* End of the call `ed` whose lazy frame ombrix_profile_begin_lazy put at
 * `level`: closes the frame without a time and returns 1 when it is still
 * the innermost one and its component keeps running. Otherwise changes
 * nothing and returns 0: the caller reads the clock and calls
 * ombrix_profile_end. */
static inline int ombrix_profile_end_lazy(ombrix_profile_t *p, uint32_t level, const void *ed)
{
    ombrix_pframe_t *f = &p->stack[level - 1];
    if (p->stack_len != level || f->ed != ed || !f->lazy || !p->on) {
        return 0;
    }
    ombrix_comp_t *c = &p->comps[f->comp];
    uint32_t depth = c->depth;
    if (depth < 2) {
        return 0;
    }
    c->depth = depth - 1;
    f[-1].child_ns += f->child_ns;
    p->stack_len = level - 1;
    return 1;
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
