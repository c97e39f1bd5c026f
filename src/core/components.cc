/*
 * Component accounting: component mapping, the slow end paths, request-end
 * closing and sorting. The per-call fast paths are inline in components.h.
 */
#include "src/core/components.h"

#include <cstring>

static_assert(OMBRIX_PROFILE_STACK == 256);
static_assert(OMBRIX_PROFILE_NAMES == OMBRIX_NAMES_MAX);

namespace {

void close_component(ombrix_comp_t *c, uint64_t now)
{
    if (c->depth > 0 && --c->depth == 0) {
        c->incl_ns += now - c->enter_ns;
    }
}

} // namespace

extern "C" uint16_t ombrix_comp_for_pidx(ombrix_profile_t *p, const ombrix_class_cache_t *cc, uint16_t pidx)
{
    uint16_t m = p->map[pidx];
    if (m != 0) {
        return static_cast<uint16_t>(m - 1);
    }
    uint16_t last = static_cast<uint16_t>(p->comp_max - 1);
    uint16_t c;
    if (p->comp_count < last) {
        c = p->comp_count++;
        memcpy(p->comps[c].name, cc->names[pidx], sizeof p->comps[c].name);
        p->comps[c].name[sizeof p->comps[c].name - 1] = '\0';
    } else if (p->comp_count == last) {
        c = last;
        p->comp_count = p->comp_max;
        memcpy(p->comps[last].name, "other", 6);
    } else {
        c = last;
    }
    p->map[pidx] = static_cast<uint16_t>(c + 1);
    return c;
}

extern "C" void ombrix_profile_end_slow(ombrix_profile_t *p, uintptr_t slot, const void *ed, uint64_t now)
{
    uint32_t n = p->stack_len;
    if (!p->on || n == 0) {
        return;
    }
    if (n > OMBRIX_PROFILE_STACK) {
        /* A call beyond the recorded levels: it has no frame, only its
         * component's running count. */
        if (slot >= 1 && slot <= p->comp_max) {
            close_component(&p->comps[slot - 1], now);
        }
        p->stack_len = n - 1;
        return;
    }
    if (p->stack[n - 1].ed == ed) {
        ombrix_pop_frame(p, now);
        return;
    }
    uint32_t i = n - 1;
    while (i-- > 0) {
        if (p->stack[i].ed == ed) {
            break;
        }
    }
    if (i == UINT32_MAX) {
        return; /* ends a call that was never begun here */
    }
    /* The calls above it ended without an end callback (an exception or a
     * bailout unwound them): close them at the same instant. */
    while (p->stack_len > i + 1) {
        ombrix_pop_frame(p, now);
    }
    ombrix_pop_frame(p, now);
}

extern "C" void ombrix_sort_components(ombrix_profile_t *p)
{
    ombrix_comp_t *a = p->comps;
    for (uint32_t i = 1; i < p->comp_count; i++) {
        if (a[i - 1].incl_ns >= a[i].incl_ns) {
            continue;
        }
        ombrix_comp_t moving = a[i];
        uint32_t j = i;
        while (j > 0 && a[j - 1].incl_ns < moving.incl_ns) {
            a[j] = a[j - 1];
            j--;
        }
        a[j] = moving;
    }
}

extern "C" void ombrix_profile_finish(ombrix_profile_t *p, uint64_t now)
{
    if (p->stack_len > OMBRIX_PROFILE_STACK) {
        p->stack_len = OMBRIX_PROFILE_STACK;
    }
    while (p->stack_len > 0) {
        ombrix_pop_frame(p, now);
    }
    for (uint32_t i = 0; i < p->comp_count; i++) {
        ombrix_comp_t *c = &p->comps[i];
        if (c->depth > 0) {
            c->incl_ns += now - c->enter_ns;
            c->depth = 0;
        }
        if (c->self_ns > c->incl_ns) {
            c->self_ns = c->incl_ns;
        }
    }
    ombrix_sort_components(p);
}
