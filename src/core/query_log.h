/*
 * The statement list of a request record: storage of one captured SQL
 * statement, the cap on stored entries and the backtrace of slow
 * statements.
 *
 * Engine-free: the allocator and the backtrace source are passed in, so the
 * extension uses the request arena and the engine's backtrace while the
 * unit tests use the C heap and a fake.
 */
#ifndef OMBRIX_CORE_QUERY_LOG_H
#define OMBRIX_CORE_QUERY_LOG_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "src/core/entry_list.h"
#include "src/core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest stored statement text, in bytes (the field keeps one for NUL). */
#define OMBRIX_QUERY_SQL_MAX 2047
/* Statements taking at least this long get a backtrace. */
#define OMBRIX_SLOW_QUERY_NS 50000000ULL

/* Adds one statement to `req`.
 *
 * `done` is the monotonic reading taken right after the statement returned;
 * the entry's offset is its distance from the record's start. The first
 * min(sql_len, 2047) bytes of `sql` are stored byte for byte (the length
 * decides, an embedded NUL does not); a longer text is cut before a UTF-8
 * character that would not fit whole (see ombrix_text_cut). The list holds
 * 16, 32, 64, then 100 entries; statements beyond the 100th are only
 * counted and timed. Storing costs the copy of the text and a few fields:
 * no entry is zeroed or moved. `query_count` stops at 65535 instead of
 * wrapping; `db_total_ns` always grows. */
void ombrix_query_log_add(ombrix_request_t *req, const ombrix_list_env_t *env, const struct timespec *done,
                          const char *sql, size_t sql_len, uint64_t duration_ns, uint32_t affected_rows,
                          uint8_t source);

/* Releases the statement list's blocks; the record then holds none. */
void ombrix_query_log_release(ombrix_request_t *req, const ombrix_list_env_t *env);

#ifdef __cplusplus
}
#endif

#endif
