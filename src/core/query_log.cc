#include "src/core/query_log.h"

#include <string.h>

#include "src/core/text_cut.h"

extern "C" void ombrix_query_log_add(ombrix_request_t *req, const ombrix_list_env_t *env, const struct timespec *done,
                                     const char *sql, size_t sql_len, uint64_t duration_ns, uint32_t affected_rows,
                                     uint8_t source)
{
    ombrix_query_t *q = ombrix_list::slot<ombrix_query_t, OMBRIX_QUERY_BLOCK0, OMBRIX_MAX_QUERIES>(
        req->queries, req->queries_alloc, req->query_count, env);
    ombrix_list::count_one(req->query_count);
    req->db_total_ns += duration_ns;
    if (q == nullptr) {
        return;
    }

    const size_t n = ombrix_text_cut(sql, sql_len, OMBRIX_QUERY_SQL_MAX);
    if (n > 0) {
        memcpy(q->sql, sql, n);
    }
    q->sql[n] = '\0';
    q->duration_ns = duration_ns;
    q->affected_rows = affected_rows;
    q->source = source;
    q->bt_count = 0;
    q->offset_ns = ombrix_time_diff_ns(&req->start_time, done);
    if (duration_ns >= OMBRIX_SLOW_QUERY_NS && env->backtrace != nullptr) {
        q->bt_count = env->backtrace(q->bt, OMBRIX_MAX_BT_FRAMES);
    }
}

extern "C" void ombrix_query_log_release(ombrix_request_t *req, const ombrix_list_env_t *env)
{
    ombrix_list::release(req->queries, req->queries_alloc, env);
}
