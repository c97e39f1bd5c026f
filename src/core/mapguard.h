/*
 * Mappings of shared files that may shrink under this process.
 *
 * The health, ring and control files are mapped MAP_SHARED; when somebody
 * truncates one of them, the next access to a page past the new end raises
 * SIGBUS. The fatal-signal handler (health.cc) asks this registry whether
 * the faulting address lies in one of our mappings; if so the whole range
 * is replaced by zeroed private memory, the range is marked cut and the
 * access is retried: the process goes on, and only what it wrote there is
 * lost. The owner of the mapping notices the mark at its next use (one
 * relaxed load of the generation) and maps the file again.
 *
 * Fixed table, no allocation, no locks: everything the signal handler
 * touches is a lock-free atomic in static storage, and the handler calls
 * only mmap. Engine-free and callable from C.
 */
#ifndef OMBRIX_CORE_MAPGUARD_H
#define OMBRIX_CORE_MAPGUARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mappings guarded at once: health file, ring (old and new while a
 * replacement is joined), control file (old and new), with room to spare. */
#define OMBRIX_MAPGUARD_SLOTS 16

/* Registers [start, start + len). 0, or -1 when the table is full (the
 * mapping then stays unguarded). */
int ombrix_mapguard_add(const void *start, size_t len);

/* Forgets the mapping that starts at `start`; call before unmapping it. */
void ombrix_mapguard_remove(const void *start);

/* 1 when the mapping starting at `start` was cut and replaced by zeroed
 * memory, else 0 (also for an address that is not registered). */
int ombrix_mapguard_is_cut(const void *start);

/* Number of mappings cut in this process so far. Owners compare it with
 * the value they saw last: one relaxed load on the request path. */
uint32_t ombrix_mapguard_generation(void);

/* For the SIGBUS handler: when `addr` lies in a registered mapping, puts
 * zeroed private memory of the same size in its place, marks it cut and
 * returns 1; else 0. Async-signal-safe. */
int ombrix_mapguard_recover(const void *addr);

#ifdef __cplusplus
}
#endif

#endif
