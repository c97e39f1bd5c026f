/*
 * The per-process storage of the traced request: the request record and
 * the blocks of its statement and HTTP call lists. One arena per process,
 * reused by every request, sized by the fixed caps, so tracing takes
 * nothing from the request's own memory: the application sees the same
 * memory_get_usage(), hits its memory_limit at the same point and reports
 * the same peak with or without the extension.
 *
 * The lists take their blocks from the arena in the order they grow (a
 * plain bump); every block comes back at once when the next request
 * begins. Engine-free: the extension keeps one instance, the tests make
 * their own.
 */
#ifndef OMBRIX_CORE_ARENA_H
#define OMBRIX_CORE_ARENA_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "src/core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks start on a cache line. */
#define OMBRIX_ARENA_ALIGN 64u

#define OMBRIX_ARENA_ROUND(n) (((n) + OMBRIX_ARENA_ALIGN - 1) / OMBRIX_ARENA_ALIGN * OMBRIX_ARENA_ALIGN)

/* Room for every block both lists can open in one request: all entries up
 * to the caps, plus the rounding of each block (four per list). */
#define OMBRIX_ARENA_LIST_BYTES                                               \
    (OMBRIX_ARENA_ROUND(OMBRIX_MAX_QUERIES * sizeof(ombrix_query_t))          \
     + OMBRIX_ARENA_ROUND(OMBRIX_MAX_HTTP_CALLS * sizeof(ombrix_http_call_t)) \
     + 2u * OMBRIX_LIST_BLOCKS * OMBRIX_ARENA_ALIGN)

typedef struct ombrix_arena_t {
    ombrix_request_t record;
    size_t used; /* bytes of `lists` handed out to this request */
    unsigned char lists[OMBRIX_ARENA_LIST_BYTES] __attribute__((aligned(OMBRIX_ARENA_ALIGN)));
} ombrix_arena_t;

/* Starts a request in `a`: every list block is free again, and the record
 * is ready to fill. Only what is read before it is written is cleared
 * (everything but the mark and error entries, read only below their
 * counts, the curl_multi slots, read only when active, and the exception,
 * read only when exception_kind says): about 2 KiB of
 * the 67 KiB record, so a request start does not sweep the CPU caches. */
static inline ombrix_request_t *ombrix_arena_begin(ombrix_arena_t *a)
{
    ombrix_request_t *req = &a->record;
    a->used = 0;
    memset(req, 0, offsetof(ombrix_request_t, marks));
    req->mark_count = 0;
    /* exception_kind is cleared here with the rest (it sits in padding
     * before `prof`, so the cleared range did not grow). */
    memset(&req->error_count, 0, offsetof(ombrix_request_t, multi_tracks) - offsetof(ombrix_request_t, error_count));
    for (size_t i = 0; i < OMBRIX_MAX_MULTI_TRACKS; i++) {
        req->multi_tracks[i].active = 0;
    }
    req->multi_track_count = 0;
    return req;
}

/* A block of `size` bytes for a list of the current request, or null when
 * the arena has no room left (which the caps rule out: the lists then only
 * count). Its contents are whatever an earlier request left. */
static inline void *ombrix_arena_take(ombrix_arena_t *a, size_t size)
{
    const size_t need = OMBRIX_ARENA_ROUND(size);
    if (need > sizeof a->lists - a->used) {
        return NULL;
    }
    void *p = a->lists + a->used;
    a->used += need;
    return p;
}

#ifdef __cplusplus
}

static_assert(offsetof(ombrix_request_t, exception_kind) > offsetof(ombrix_request_t, error_count)
                  && offsetof(ombrix_request_t, exception_kind) < offsetof(ombrix_request_t, multi_tracks),
              "exception_kind must be in the range a request's start clears");
#endif

#endif
