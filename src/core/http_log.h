/*
 * The HTTP call list of a request record (curl transfers and URL fetches)
 * and the curl_multi tracking slots.
 *
 * Engine-free, like the statement list: the allocator and the backtrace
 * source are passed in.
 */
#ifndef OMBRIX_CORE_HTTP_LOG_H
#define OMBRIX_CORE_HTTP_LOG_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "src/core/entry_list.h"
#include "src/core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest stored URL, in bytes (the field keeps one for NUL). */
#define OMBRIX_HTTP_URL_MAX 1023
/* Calls taking at least this long get a backtrace. */
#define OMBRIX_SLOW_HTTP_NS 500000000ULL

/* Adds one HTTP call to `req`. `done` is the monotonic reading of the
 * moment of recording (the entry's offset is its distance from the
 * record's start). `url` may be null (stored empty); at most 1023 bytes of
 * it are kept, cut before a UTF-8 character that would not fit whole. The
 * list holds 8, 16, 32, then 50 entries; later calls are only counted and
 * timed. `http_call_count` stops at 65535; `http_total_ns` always grows. */
void ombrix_http_log_add(ombrix_request_t *req, const ombrix_list_env_t *env, const struct timespec *done,
                         const char *url, size_t url_len, uint64_t duration_ns, uint16_t response_code);

/* Releases the call list's blocks; the record then holds none. */
void ombrix_http_log_release(ombrix_request_t *req, const ombrix_list_env_t *env);

/* Non-zero when `path` starts with "http://" or "https://", in any letter
 * case: a file name that is an outgoing HTTP call. */
int ombrix_is_url(const char *path);

/* Lowest-numbered free tracking slot, or null when all 32 are in use. The
 * slot is not taken yet: see ombrix_multi_take. */
ombrix_multi_track_t *ombrix_multi_alloc(ombrix_request_t *req);

/* Marks `track` in use for the transfer of `easy_handle` added at `now`,
 * with the URL known then (`url` may be null or empty). */
void ombrix_multi_take(ombrix_request_t *req, ombrix_multi_track_t *track, const void *easy_handle,
                       const struct timespec *now, const char *url, size_t url_len);

/* Lowest-numbered active slot tracking `easy_handle`, or null. */
ombrix_multi_track_t *ombrix_multi_find(ombrix_request_t *req, const void *easy_handle);

/* Frees an active slot. */
void ombrix_multi_free(ombrix_request_t *req, ombrix_multi_track_t *track);

/* Records every transfer still tracked as an HTTP call with status 0, the
 * time from its add to `now` and its URL ("(curl_multi:incomplete)" when
 * none was known), and frees every slot. */
void ombrix_multi_sweep(ombrix_request_t *req, const ombrix_list_env_t *env, const struct timespec *now);

#ifdef __cplusplus
}
#endif

#endif
