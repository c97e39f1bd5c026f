/*
 * The statement list of a request record: storage of one captured SQL
 * statement, growth of the array, the cap on stored entries and the
 * backtrace of slow statements.
 *
 * Engine-free: the allocator and the backtrace source are passed in, so the
 * extension uses the request allocator and the engine's backtrace while the
 * unit tests use the C heap and a fake.
 */
#ifndef OMBRIX_CORE_QUERY_LOG_H
#define OMBRIX_CORE_QUERY_LOG_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "src/core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Slots allocated by the first statement of a request. */
#define OMBRIX_QUERY_INITIAL_ALLOC 16
/* Longest stored statement text, in bytes (the field keeps one for NUL). */
#define OMBRIX_QUERY_SQL_MAX 2047
/* Statements taking at least this long get a backtrace. */
#define OMBRIX_SLOW_QUERY_NS 50000000ULL

typedef struct ombrix_query_env_t {
    /* Resizes the statement array like realloc (`ptr` null on the first
     * statement). A null result keeps the array as it was; the statement is
     * then counted and timed but not stored. */
    void *(*resize)(void *ptr, size_t size);
    /* Fills at most `max_frames` frames of the current call stack and
     * returns how many it filled. */
    uint8_t (*backtrace)(ombrix_frame_t *frames, uint8_t max_frames);
} ombrix_query_env_t;

/* Adds one statement to `req`.
 *
 * `done` is the monotonic reading taken right after the statement returned;
 * the entry's offset is its distance from the record's start. The first
 * min(sql_len, 2047) bytes of `sql` are stored byte for byte (the length
 * decides, an embedded NUL does not); a longer text is cut before a UTF-8
 * character that would not fit whole (see ombrix_text_cut). The array grows 16, 32, 64, 100;
 * statements beyond the 100th are only counted and timed. `query_count`
 * stops at 65535 instead of wrapping; `db_total_ns` always grows. */
void ombrix_query_log_add(ombrix_request_t *req, const ombrix_query_env_t *env,
                          const struct timespec *done, const char *sql, size_t sql_len,
                          uint64_t duration_ns, uint32_t affected_rows, uint8_t source);

#ifdef __cplusplus
}
#endif

#endif
