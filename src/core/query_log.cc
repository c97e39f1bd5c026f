#include "src/core/query_log.h"

#include <string.h>

#include "src/core/text_cut.h"

namespace {

/* Makes room for entry number `req->query_count`; false when the array
 * cannot hold it (cap reached or allocation refused). */
bool ensure_slot(ombrix_request_t *req, const ombrix_query_env_t *env)
{
    if (req->queries == nullptr) {
        const size_t bytes = OMBRIX_QUERY_INITIAL_ALLOC * sizeof(ombrix_query_t);
        void *p = env->resize(nullptr, bytes);
        if (p == nullptr) {
            return false;
        }
        memset(p, 0, bytes);
        req->queries = static_cast<ombrix_query_t *>(p);
        req->queries_alloc = OMBRIX_QUERY_INITIAL_ALLOC;
    }
    if (req->query_count >= OMBRIX_MAX_QUERIES) {
        return false;
    }
    if (req->query_count >= req->queries_alloc) {
        size_t grown = static_cast<size_t>(req->queries_alloc) * 2;
        if (grown > OMBRIX_MAX_QUERIES) {
            grown = OMBRIX_MAX_QUERIES;
        }
        void *p = env->resize(req->queries, grown * sizeof(ombrix_query_t));
        if (p == nullptr) {
            return false;
        }
        ombrix_query_t *q = static_cast<ombrix_query_t *>(p);
        memset(q + req->queries_alloc, 0, (grown - req->queries_alloc) * sizeof(ombrix_query_t));
        req->queries = q;
        req->queries_alloc = static_cast<uint16_t>(grown);
    }
    return true;
}

void count(ombrix_request_t *req, uint64_t duration_ns)
{
    if (req->query_count != UINT16_MAX) {
        req->query_count++;
    }
    req->db_total_ns += duration_ns;
}

} // namespace

extern "C" void ombrix_query_log_add(ombrix_request_t *req, const ombrix_query_env_t *env,
                                     const struct timespec *done, const char *sql,
                                     size_t sql_len, uint64_t duration_ns,
                                     uint32_t affected_rows, uint8_t source)
{
    if (!ensure_slot(req, env)) {
        count(req, duration_ns);
        return;
    }

    ombrix_query_t *q = &req->queries[req->query_count];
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
    count(req, duration_ns);
}
