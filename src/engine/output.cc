/*
 * Trace file output: builds the trace line in the process's reusable
 * buffer and appends it to the trace file with one write. The file logic
 * (safe open, reopen after rotation, whole lines only) is in
 * src/core/tracefile.cc.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_ombrix.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "src/core/defaults.h"
#include "src/core/jsonl.h"
#include "src/core/tracefile.h"
#include "src/host/oplog.h"

namespace {

/* The trace file as this process has it open. */
ombrix_tracefile_t trace_file = OMBRIX_TRACEFILE_INIT;

/* The line buffer (C heap), kept from one request to the next. */
char *line_buf = NULL;
size_t line_cap = 0;

const char *trace_path()
{
    const char *path = OMBRIX_G(settings.output_path);
    return path != NULL ? path : OMBRIX_DEFAULT_TRACE_PATH;
}

/* Monotonic seconds: the finishing request's end time, already read (so
 * the look for a rotated file costs one comparison per request), otherwise
 * the coarse clock. */
int64_t monotonic_seconds()
{
    const ombrix_request_t *req = OMBRIX_G(request.current);
    if (req != NULL && (req->end_time.tv_sec != 0 || req->end_time.tv_nsec != 0)) {
        return static_cast<int64_t>(req->end_time.tv_sec);
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

void warn_failure(int rc, const ombrix_tracefile_problem_t &why, size_t len)
{
    const char *path = trace_path();
    if (!ombrix_oplog_due(OMBRIX_OPLOG_TRACE, path)) {
        return;
    }
    char reason[192];
    if (rc == OMBRIX_TRACEFILE_LOST && why.err == 0) {
        snprintf(reason, sizeof reason, "short write (%zu of %zu bytes)", why.written, len);
    } else {
        ombrix_file_reason(why.refusal, why.owner, why.err, reason, sizeof reason);
    }
    ombrix_oplog_warn(OMBRIX_OPLOG_TRACE, path,
                      rc == OMBRIX_TRACEFILE_LOST ? "cannot write to the trace file" : "cannot use the trace file",
                      reason);
}

} // namespace

void ombrix_jsonl_write(const char *bytes, size_t len)
{
    ombrix_tracefile_problem_t why;
    const int rc = ombrix_tracefile_append(&trace_file, trace_path(), bytes, len, monotonic_seconds(), &why);
    if (rc == OMBRIX_TRACEFILE_WRITTEN) {
        OMBRIX_G(output.jsonl_records)++;
        return;
    }
    OMBRIX_G(output.jsonl_errors)++;
    if (rc != OMBRIX_TRACEFILE_WAITING) {
        warn_failure(rc, why, len);
    }
}

void ombrix_write_trace(ombrix_request_t *req)
{
    ombrix_sbuf_t buf = {line_buf, 0, line_cap, 0};
    int rc = ombrix_jsonl_build(&buf, req, (uint64_t)time(NULL), PHP_VERSION);
    if (rc == OMBRIX_JSONL_OK) {
        ombrix_jsonl_write(buf.data, buf.len);
    } else if (rc == OMBRIX_JSONL_INCOMPLETE) {
        /* A line cut short by a failed growth is not valid JSON: drop it. */
        OMBRIX_G(output.jsonl_errors)++;
    }
    line_buf = buf.data;
    line_cap = buf.cap;
}

void ombrix_trace_output_shutdown(void)
{
    ombrix_tracefile_close(&trace_file);
    free(line_buf);
    line_buf = NULL;
    line_cap = 0;
}
