/*
 * Trace file output: builds the trace line in the process's reusable
 * buffer and appends it to the trace file with one write.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_ombrix.h"

#include <fcntl.h>
#include <unistd.h>

#include "src/core/jsonl.h"

void ombrix_jsonl_write(const char *bytes, size_t len)
{
    if (OMBRIX_G(output_fd) < 0) {
        const char *path = OMBRIX_G(output_path) != NULL ? OMBRIX_G(output_path) : "/tmp/ombrix.jsonl";
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            OMBRIX_G(jsonl_errors)++;
            return;
        }
        OMBRIX_G(output_fd) = fd;
    }
    if (ombrix_write_all(OMBRIX_G(output_fd), bytes, len) != 0) {
        OMBRIX_G(jsonl_errors)++;
        return;
    }
    OMBRIX_G(jsonl_records)++;
}

void ombrix_write_trace(ombrix_request_t *req)
{
    ombrix_sbuf_t buf = {OMBRIX_G(jsonl_buf), 0, OMBRIX_G(jsonl_cap), 0};
    int rc = ombrix_jsonl_build(&buf, req, (uint64_t)time(NULL), PHP_VERSION);
    if (rc == OMBRIX_JSONL_OK) {
        ombrix_jsonl_write(buf.data, buf.len);
    } else if (rc == OMBRIX_JSONL_INCOMPLETE) {
        /* A line cut short by a failed growth is not valid JSON: drop it. */
        OMBRIX_G(jsonl_errors)++;
    }
    OMBRIX_G(jsonl_buf) = buf.data;
    OMBRIX_G(jsonl_cap) = buf.cap;
}
