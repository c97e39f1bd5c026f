/*
 * File capture: file_get_contents and file_put_contents add to the traced
 * request's file totals; a file_get_contents of an http:// or https:// URL
 * is an outgoing HTTP call instead.
 */
#include "src/hooks/intercept.h"

#include "src/core/http_log.h"

namespace {

void file_op_at(ombrix_request_t *req, uint64_t duration_ns)
{
    if (req->file_op_count != UINT16_MAX) {
        req->file_op_count++;
    }
    req->file_total_ns += duration_ns;
}

} // namespace

/* file_get_contents(string $filename, ...): a URL fetch when the name is a
 * string starting with http:// or https:// (any letter case), stored
 * unchanged with status 200, or 0 when the fetch returned false. */
OMBRIX_HOOK_WRAPPER(file_get_contents, ombrix_hook_function("file_get_contents"))
{
    if (orig == NULL) {
        return; /* restored meanwhile: nothing to call, nothing to count */
    }
    zend_string *name = ombrix_hook_str_arg(execute_data, 1);
    struct timespec done;
    const uint64_t ns = ombrix_hook_timed_call(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU, &done);
    ombrix_request_t *req = ombrix_sampled_request();
    if (req == NULL) {
        return;
    }
    if (name != NULL && ombrix_is_url(ZSTR_VAL(name))) {
        const uint16_t status = Z_TYPE_P(return_value) == IS_FALSE ? 0 : 200;
        ombrix_http_log_add(req, &ombrix_hook_list_env, &done, ZSTR_VAL(name), ZSTR_LEN(name), ns, status);
    } else {
        file_op_at(req, ns);
    }
}

/* file_put_contents(string $filename, mixed $data, ...): always a file
 * operation, whatever the destination. */
OMBRIX_HOOK_WRAPPER(file_put_contents, ombrix_hook_function("file_put_contents"))
{
    if (orig == NULL) {
        return;
    }
    struct timespec done;
    const uint64_t ns = ombrix_hook_timed_call(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU, &done);
    ombrix_request_t *req = ombrix_sampled_request();
    if (req != NULL) {
        file_op_at(req, ns);
    }
}

namespace {

ombrix_hook_t *const k_file_hooks[] = {&file_get_contents_hook, &file_put_contents_hook};

} // namespace

constinit ombrix_hook_family_t ombrix_hooks_file = ombrix_hook_family(k_file_hooks, false);
