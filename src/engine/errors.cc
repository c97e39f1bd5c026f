/*
 * Error capture: stands in front of the engine's error callback, records
 * the error in the traced request and passes it on unchanged.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_ombrix.h"
#include "src/core/text_cut.h"

namespace {

/* The engine's error callback as found at module start-up; null while
 * ours is not in front of it. Process-wide, like zend_error_cb itself. */
decltype(zend_error_cb) saved_error_cb = NULL;

void ombrix_error_cb(int type, zend_string *error_filename, const uint32_t error_lineno, zend_string *message)
{
    ombrix_request_t *req = ombrix_sampled_request();
    if (req != NULL && OMBRIX_G(settings.capture_errors) && req->error_count < OMBRIX_MAX_ERRORS) {
        ombrix_error_t *err = &req->errors[req->error_count];
        /* An uncaught exception comes as E_ERROR with the engine's "don't
         * bail" flag added (the engine goes on to unwind): recorded as
         * the fatal error it is, for the line and the level rules. */
        err->type = type & ~E_DONT_BAIL;
        struct timespec now;
        ombrix_clock(&now);
        err->offset_ns = ombrix_time_diff_ns(&req->start_time, &now);
        if (message != NULL) {
            ombrix_copy_text(err->message, sizeof err->message, ZSTR_VAL(message), ZSTR_LEN(message));
        } else {
            ombrix_copy_text(err->message, sizeof err->message, ZEND_STRL("(unknown)"));
        }
        /* Raised where no script runs (an auto_prepend_file that cannot
         * be opened, start-up), the error comes with no file or with the
         * engine's own interned "Unknown" and line 0: no place, recorded
         * as such (the line writes "-" and 0). */
        if (error_filename != NULL && error_filename != ZSTR_KNOWN(ZEND_STR_UNKNOWN_CAPITALIZED)) {
            ombrix_copy_cut(err->file, sizeof err->file, ZSTR_VAL(error_filename), ZSTR_LEN(error_filename));
            err->line = error_lineno;
        } else {
            err->file[0] = '\0';
            err->line = 0;
        }
        req->error_count++;
    }
    if (saved_error_cb != NULL) {
        saved_error_cb(type, error_filename, error_lineno, message);
    }
}

} // namespace

void ombrix_error_capture_startup(void)
{
    saved_error_cb = zend_error_cb;
    zend_error_cb = ombrix_error_cb;
}

void ombrix_error_capture_shutdown(void)
{
    if (saved_error_cb != NULL) {
        zend_error_cb = saved_error_cb;
        saved_error_cb = NULL;
    }
}
