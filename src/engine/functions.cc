/*
 * Userland functions: tracing and the health file. Their signatures are in
 * functions.stub.php (the arginfo and the function table are generated
 * from it into functions_arginfo.h, which module.cc registers); the ring's
 * and the profiler's are beside their subsystems.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_ombrix.h"
#include "src/core/health.h"
#include "src/core/request_trace.h"
#include "src/engine/ring_output.h"
#include "src/profiler/profiler.h"

/* Records a named mark at the current offset of the traced request. */
PHP_FUNCTION(ombrix_mark)
{
    char *name;
    size_t name_len;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STRING(name, name_len)
    ZEND_PARSE_PARAMETERS_END();

    ombrix_request_t *req = ombrix_sampled_request();
    if (req != NULL && req->mark_count < OMBRIX_MAX_MARKS) {
        ombrix_mark_t *mark = &req->marks[req->mark_count];
        ombrix_copy_text(mark->name, sizeof mark->name, name, name_len);
        struct timespec now;
        ombrix_clock(&now);
        mark->offset_ns = ombrix_time_diff_ns(&req->start_time, &now);
        req->mark_count++;
    }
    RETURN_NULL();
}

PHP_FUNCTION(ombrix_is_tracing)
{
    ZEND_PARSE_PARAMETERS_NONE();
    RETURN_BOOL(ombrix_sampled_request() != NULL);
}

/* The id of the traced request (the X-Ombrix-ID header's value), or false. */
PHP_FUNCTION(ombrix_request_id)
{
    ZEND_PARSE_PARAMETERS_NONE();
    ombrix_request_t *req = ombrix_sampled_request();
    if (req == NULL || req->ombrix_id[0] == '\0') {
        RETURN_FALSE;
    }
    RETURN_STRING(req->ombrix_id);
}

/* The trace context of the traced request, for logs and queues: its
 * trace id, its span id, the traceparent that continues it; "" when the
 * request is not traced. */
PHP_FUNCTION(ombrix_trace_id)
{
    ZEND_PARSE_PARAMETERS_NONE();
    ombrix_request_t *req = ombrix_sampled_request();
    if (req == NULL) {
        RETURN_EMPTY_STRING();
    }
    RETURN_STRING(req->trace_id);
}

PHP_FUNCTION(ombrix_span_id)
{
    ZEND_PARSE_PARAMETERS_NONE();
    ombrix_request_t *req = ombrix_sampled_request();
    if (req == NULL) {
        RETURN_EMPTY_STRING();
    }
    RETURN_STRING(req->span_id);
}

PHP_FUNCTION(ombrix_traceparent)
{
    ZEND_PARSE_PARAMETERS_NONE();
    ombrix_request_t *req = ombrix_sampled_request();
    char value[OMBRIX_TRACEPARENT_SIZE];
    if (req == NULL || ombrix_request_traceparent(req, value) == 0) {
        RETURN_EMPTY_STRING();
    }
    RETURN_STRINGL(value, OMBRIX_TRACEPARENT_LEN);
}

/* The shared health file's figures with the crash settings of this process;
 * zeros and false when no health file is mapped. */
PHP_FUNCTION(ombrix_health_status)
{
    ZEND_PARSE_PARAMETERS_NONE();
    uint32_t crashes, disabled;
    int64_t last_crash, last_reset;
    ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
    array_init(return_value);
    add_assoc_long(return_value, "crashes", (zend_long)crashes);
    add_assoc_long(return_value, "threshold", OMBRIX_G(settings.crash_threshold));
    add_assoc_long(return_value, "window_sec", OMBRIX_G(settings.crash_window));
    add_assoc_bool(return_value, "disabled", disabled != 0);
    add_assoc_long(return_value, "last_crash_time", (zend_long)last_crash);
    add_assoc_long(return_value, "last_reset", (zend_long)last_reset);
}

/* Clears the crash record: tracing resumes at the next request of every
 * process that did not start switched off. */
PHP_FUNCTION(ombrix_health_reset)
{
    ZEND_PARSE_PARAMETERS_NONE();
    ombrix_health_reset();
    RETURN_NULL();
}
