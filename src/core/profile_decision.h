/*
 * Profiling decision without the engine: profile modes, the per-process
 * random generator, URI prefix lists, and the two steps of the decision
 * (at request start, and deferred to the first observed call when the
 * request URI is needed). The engine glue fetches what only the engine
 * knows (settings, DOCUMENT_ROOT, the URI) and applies the outcome (the
 * request's `profiled`, the globals' `profile`, `control_hits`).
 *
 * Engine-free and callable from C.
 */
#ifndef OMBRIX_CORE_PROFILE_DECISION_H
#define OMBRIX_CORE_PROFILE_DECISION_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "src/core/control.h"
#include "src/core/levels.h" /* profile modes, their parser and names */
#include "src/core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Profile modes (OMBRIX_PROFILE_*): levels.h, beside their names. */

/* Bounds of comp_max (ombrix.profile_max_components is clamped to them). */
#define OMBRIX_PROFILE_MIN_COMPONENTS_SETTING 2
#define OMBRIX_PROFILE_MAX_COMPONENTS_SETTING 1024

/* Longest document root key taken from the script's directory. */
#define OMBRIX_DOCROOT_KEY_MAX 511u

/* The directory of the script path `path` (NUL-terminated, may be null)
 * as a document root: the bytes before its last '/', at most
 * OMBRIX_DOCROOT_KEY_MAX of them, in `*len`. Returns 0 when there is none
 * (no path, no '/', or only a leading one). Inline: request start takes
 * it for every traced request. */
static inline int ombrix_script_dir_len(const char *path, size_t *len)
{
    const char *slash = path != NULL ? strrchr(path, '/') : NULL;
    if (slash == NULL || slash == path) {
        return 0;
    }
    size_t n = (size_t)(slash - path);
    *len = n > OMBRIX_DOCROOT_KEY_MAX ? OMBRIX_DOCROOT_KEY_MAX : n;
    return 1;
}

/* First value of the generator after (re)seeding for `pid` from the clock
 * readings `mono_nsec` (tv_nsec of CLOCK_MONOTONIC) and `now_sec` (time()). */
uint64_t ombrix_rng_seed(uint32_t pid, uint64_t mono_nsec, uint64_t now_sec);

/* xorshift64* draw. `*state` and `*state_pid` are the caller's generator
 * state (the module globals `rng_state` and `rng_pid`); when `pid` differs
 * from `*state_pid` (a forked child) or the state is 0, it reseeds from the
 * clocks first. */
uint64_t ombrix_rng_next_at(uint64_t *state, uint32_t *state_pid, uint32_t pid);

/* 1 if `uri` starts with one of the comma-separated prefixes of `list`
 * (blanks around entries ignored, comparison case-sensitive), else 0. Null
 * arguments give 0. The ombrix.profile_url reading of
 * ombrix_prefix_list_match. */
int ombrix_uri_prefix_match(const char *uri, const char *list);

/* The document root key of a request: `dr` (DOCUMENT_ROOT, `dr_len` bytes)
 * when non-empty, else the directory of `path_translated` (NUL-terminated,
 * may be null), cut to its first 511 bytes. Returns a pointer into one of
 * the two strings and sets `*key_len`, or null when there is no key (also
 * for a script path whose only '/' is its first byte). */
const char *ombrix_docroot_key(const char *dr, size_t dr_len, const char *path_translated, size_t *key_len);

/* Outcome of the request-start decision, before any record exists. */
typedef struct ombrix_profile_plan_t {
    uint8_t create;                           /* 1: create a profile record (on or pending) */
    uint8_t on;                               /* profiled from the start */
    uint8_t pending;                          /* decision deferred to the first observed call */
    uint8_t ctl;                              /* a control entry matched the document root */
    uint8_t has_list;                         /* url mode with a non-empty prefix list */
    uint16_t ctl_rate;                        /* 100 unless ctl */
    char ctl_prefix[OMBRIX_CTRL_PREFIX_SIZE]; /* all zero unless ctl */
} ombrix_profile_plan_t;

/* First step at request start, from the mode alone. Returns 1 when the plan
 * is final (mode "all", or a sample draw that selected the request: create
 * and on set), 0 when the control table must be consulted next
 * (ombrix_profile_plan_control). Draws from the generator only in sample
 * mode with a rate between 1 and 99. `profile_url` may be null. */
int ombrix_profile_plan_mode(ombrix_profile_plan_t *plan, int mode, int64_t sample_rate, const char *profile_url,
                             uint64_t *rng_state, uint32_t *rng_pid, uint32_t pid);

/* Second step: looks the document root key up in the control table
 * (ombrix_control_lookup; the caller has run ombrix_control_maybe_open and
 * passes a null key when nothing is mapped or there is no key). A match
 * makes the plan pending with the entry's rate and prefix; otherwise a
 * prefix list makes it pending; otherwise nothing is created. */
void ombrix_profile_plan_control(ombrix_profile_plan_t *plan, const char *key, size_t key_len, uint64_t now);

/* comp_max for a setting value: clamped to 2..1024. */
uint16_t ombrix_profile_comp_max(int64_t setting);

/* Fills a zeroed record from a plan: `comps` (comp_max zeroed entries) and
 * `map` (1024 zeroed entries) are the caller's, from request memory. */
void ombrix_profile_setup(ombrix_profile_t *p, const ombrix_profile_plan_t *plan, ombrix_comp_t *comps, uint16_t *map,
                          uint16_t comp_max);

/* The deferred decision for a pending record, given the request URI (null
 * when none was found; an empty URI counts as none) and the prefix list
 * setting. Clears `pending`, sets `on`; returns 1 if the request is now
 * profiled. A control-entry decision may draw from the generator. The
 * caller then sets the request's `profiled`, counts `control_hits` when
 * `p->ctl` is 1, or clears the globals' `profile` when the answer is 0. */
int ombrix_profile_decide_uri(ombrix_profile_t *p, const char *uri, const char *profile_url, uint64_t *rng_state,
                              uint32_t *rng_pid, uint32_t pid);

#ifdef __cplusplus
}
#endif

#endif
