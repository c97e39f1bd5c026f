/*
 * Userland functions.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_ombrix.h"
#include "src/core/health.h"
#include "src/engine/ring_output.h"

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_ombrix_mark, 0, 1, IS_NULL, 0)
    ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_ombrix_is_tracing, 0, 0, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_ombrix_request_id, 0, 0, 0)
ZEND_END_ARG_INFO()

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

ZEND_BEGIN_ARG_INFO_EX(arginfo_ombrix_health_status, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_ombrix_health_reset, 0, 0, IS_NULL, 0)
ZEND_END_ARG_INFO()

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
    add_assoc_long(return_value, "threshold", OMBRIX_G(crash_threshold));
    add_assoc_long(return_value, "window_sec", OMBRIX_G(crash_window));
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

const zend_function_entry ombrix_functions[] = {
    PHP_FE(ombrix_mark, arginfo_ombrix_mark)
    PHP_FE(ombrix_is_tracing, arginfo_ombrix_is_tracing)
    PHP_FE(ombrix_request_id, arginfo_ombrix_request_id)
    PHP_FE(ombrix_ring_stats, arginfo_ombrix_ring_stats)
    PHP_FE(ombrix_health_status, arginfo_ombrix_health_status)
    PHP_FE(ombrix_health_reset, arginfo_ombrix_health_reset)
    PHP_FE_END
};
