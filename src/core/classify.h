/*
 * Component classification: which code component (WordPress plugin, theme,
 * must-use plugin, Composer package) a source file belongs to, and the
 * process-wide cache that makes this a once-per-file cost.
 *
 * Name indexes (pidx): 0..1022 are names in order of first appearance, 1023
 * is always "other", OMBRIX_PIDX_NONE means "no component, not observed".
 *
 * The cache is keyed by (hash, length) of the file name only; two names with
 * the same hash and length are the same file to it. The hash is the caller's
 * (the engine's string hash in the extension).
 *
 * Engine-free and callable from C. One cache per process; nothing here is
 * locked (one request at a time per process).
 */
#ifndef OMBRIX_CORE_CLASSIFY_H
#define OMBRIX_CORE_CLASSIFY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRIX_CLASS_SLOTS 4096u
#define OMBRIX_CLASS_PROBE 8u
#define OMBRIX_NAMES_MAX 1024u /* entries of the names table */
#define OMBRIX_NAME_SIZE 128u  /* bytes per name, NUL included */
#define OMBRIX_PIDX_OTHER 1023u
#define OMBRIX_PIDX_NONE 0xFFFFu

typedef struct ombrix_class_slot_t {
    uint64_t h;    /* hash of the file name */
    uint32_t len;  /* length of the file name */
    uint16_t pidx; /* name index, or OMBRIX_PIDX_NONE */
    uint16_t used; /* 1 once filled; never emptied */
} ombrix_class_slot_t;

typedef struct ombrix_class_cache_t {
    ombrix_class_slot_t slots[OMBRIX_CLASS_SLOTS];
    char (*names)[OMBRIX_NAME_SIZE]; /* OMBRIX_NAMES_MAX entries; 1023 = "other" */
    uint16_t name_count;             /* names in entries 0..1022 */
    uint32_t hits;
    uint32_t misses;
    uint32_t evictions;
    uint32_t name_overflow;
} ombrix_class_cache_t;

/* Component name of the file `path` (`len` bytes, no NUL needed) into
 * `name` (`name_size` bytes, 128 in the extension; the name is cut to
 * `name_size` - 1 characters). Returns 0 on success, -1 when the file
 * belongs to no component (then `name` is unspecified). */
int ombrix_classify_path(const char *path, size_t len, char *name, size_t name_size);

/* Index of `name` (NUL-terminated, at most 127 characters used) in the
 * names table, adding it if new; OMBRIX_PIDX_OTHER once 1023 names exist
 * (counted in name_overflow). */
uint16_t ombrix_names_intern(ombrix_class_cache_t *cc, const char *name);

/* A new zero-filled cache with its names table ("other" in entry 1023),
 * from the process heap; null if memory is short. The caller owns it and
 * releases it with ombrix_class_cache_destroy. (In the extension the module
 * globals hold the one cache: ombrix_class_cache_get / _globals_free.) */
ombrix_class_cache_t *ombrix_class_cache_create(void);

/* Releases a cache from ombrix_class_cache_create; null is fine. */
void ombrix_class_cache_destroy(ombrix_class_cache_t *cc);

/* 1 and `*pidx` set if (h, len) is cached, else 0. Looks at no more than
 * the eight slots of the probe window. Counts nothing. */
int ombrix_class_cache_find(const ombrix_class_cache_t *cc, uint64_t h, uint32_t len, uint16_t *pidx);

/* Stores (h, len) -> pidx in the first free slot of the probe window, or
 * over the home slot when all eight are used (counted in evictions). Call
 * only after a failed find. */
void ombrix_class_cache_insert(ombrix_class_cache_t *cc, uint64_t h, uint32_t len, uint16_t pidx);

/* The whole file resolution: a cached answer (hits += 1), or classify,
 * intern and cache it (misses += 1; a file of no component is cached as
 * OMBRIX_PIDX_NONE too). Returns the name index or OMBRIX_PIDX_NONE. */
uint16_t ombrix_class_cache_resolve(ombrix_class_cache_t *cc, uint64_t h, const char *path, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
