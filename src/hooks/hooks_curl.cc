/*
 * HTTP capture with curl: curl_exec, and curl_multi transfers followed from
 * curl_multi_add_handle to the curl_multi_info_read message or the
 * curl_multi_remove_handle that first notices them. URL and status come
 * from curl_getinfo, called through the engine, so the curl extension's
 * internals are never touched.
 */
#include "src/hooks/intercept.h"

extern "C" {
#include "zend_exceptions.h"
}
#include "src/core/http_log.h"
#include "src/core/text_cut.h"

namespace {

constexpr std::string_view k_unknown = "(unknown)";
constexpr std::string_view k_multi = "(curl_multi)";

/* curl_getinfo options (values of the curl library's CURLINFO_*). */
constexpr zend_long k_info_effective_url = 0x100001;
constexpr zend_long k_info_response_code = 0x200002;

/* The curl_getinfo entry, null when there is none (and then nothing is
 * asked). Looked up at the first use, during a request: at module start-up
 * the engine may still remove functions (disable_functions), after it
 * internal functions stay for the life of the process. Forgotten when the
 * family is installed and when it is restored. */
bool getinfo_looked_up = false;
zend_function *getinfo_fn = NULL;

zend_function *getinfo_function()
{
    if (!getinfo_looked_up) {
        getinfo_fn =
            static_cast<zend_function *>(zend_hash_str_find_ptr(CG(function_table), ZEND_STRL("curl_getinfo")));
        getinfo_looked_up = true;
    }
    return getinfo_fn;
}

void forget_getinfo()
{
    getinfo_looked_up = false;
    getinfo_fn = NULL;
}

/* Asks curl_getinfo about `ch` (with `option`, or the handle alone when
 * `with_option` is false) and leaves the result in `result` (undefined when
 * nothing was asked). Nothing is asked unless `ch` is a curl handle and no
 * exception is pending, so the call can neither throw a TypeError at the
 * application nor run while an exception unwinds; an exception curl_getinfo
 * itself raised would be dropped. curl_getinfo only reads the handle. The
 * engine may end the request from inside the call (timeout): nothing here
 * needs undoing then but a reference count, which the request's end
 * releases with the objects. */
void ask_getinfo(zend_function *fn, zval *ch, bool with_option, zend_long option, zval *result)
{
    ZVAL_UNDEF(result);
    if (fn == NULL || EG(exception) != NULL || Z_TYPE_P(ch) != IS_OBJECT
        || !zend_string_equals_literal_ci(Z_OBJCE_P(ch)->name, "CurlHandle")) {
        return;
    }
    zval params[2];
    ZVAL_COPY(&params[0], ch);
    ZVAL_LONG(&params[1], option);
    zend_call_known_function(fn, NULL, NULL, result, with_option ? 2 : 1, params, NULL);
    zval_ptr_dtor(&params[0]);
    if (UNEXPECTED(EG(exception) != NULL)) {
        zend_clear_exception();
    }
}

void record_http_at(ombrix_request_t *req, const struct timespec *done, const char *url, size_t url_len,
                    uint64_t duration_ns, uint16_t code)
{
    ombrix_http_log_add(req, &ombrix_hook_list_env, done, url, url_len, duration_ns, code);
}

void copy_url(char *buf, size_t buf_len, const zend_string *s)
{
    const size_t n = ombrix_text_cut(ZSTR_VAL(s), ZSTR_LEN(s), buf_len - 1);
    memcpy(buf, ZSTR_VAL(s), n);
    buf[n] = '\0';
}

} // namespace

/* The handle's URL into `buf` (1024 bytes): the effective URL, else the
 * "url" entry of the handle's info array, else empty. */
static void ombrix_curl_get_url(zval *ch, char *buf, size_t buf_len)
{
    buf[0] = '\0';
    zend_function *fn = getinfo_function();
    zval r;
    ask_getinfo(fn, ch, true, k_info_effective_url, &r);
    if (Z_TYPE(r) == IS_STRING && Z_STRLEN(r) != 0) {
        copy_url(buf, buf_len, Z_STR(r));
    }
    zval_ptr_dtor(&r);
    if (buf[0] != '\0') {
        return;
    }
    ask_getinfo(fn, ch, false, 0, &r);
    if (Z_TYPE(r) == IS_ARRAY) {
        zval *url = zend_hash_str_find(Z_ARRVAL(r), ZEND_STRL("url"));
        if (url != NULL && Z_TYPE_P(url) == IS_STRING) {
            copy_url(buf, buf_len, Z_STR_P(url));
        }
    }
    zval_ptr_dtor(&r);
}

/* The handle's HTTP status, 0 when none is known. */
static uint16_t ombrix_curl_get_response_code(zend_function *fn, zval *ch)
{
    zval r;
    ask_getinfo(fn, ch, true, k_info_response_code, &r);
    const uint16_t code = Z_TYPE(r) == IS_LONG ? static_cast<uint16_t>(Z_LVAL(r)) : 0;
    zval_ptr_dtor(&r);
    return code;
}

/* Records the transfer of an active slot, noticed now, and frees the slot.
 * `ch` is the easy handle (may be null: no status then). */
static void ombrix_multi_complete(ombrix_request_t *req, ombrix_multi_track_t *track, zval *ch)
{
    struct timespec now;
    ombrix_clock(&now);
    const uint64_t ns = ombrix_time_diff_ns(&track->start_time, &now);
    const uint16_t code = ch != NULL ? ombrix_curl_get_response_code(getinfo_function(), ch) : 0;
    if (track->url[0] != '\0') {
        record_http_at(req, &now, track->url, strlen(track->url), ns, code);
    } else {
        record_http_at(req, &now, k_multi.data(), k_multi.size(), ns, code);
    }
    ombrix_multi_free(req, track);
}

/* curl_exec(CurlHandle $handle): string|bool. Timed; then the effective URL
 * and the status are asked for (one curl_getinfo each). */
OMBRIX_HOOK_WRAPPER(curl_exec, ombrix_hook_function("curl_exec"))
{
    zval *ch = ZEND_NUM_ARGS() >= 1 ? ZEND_CALL_ARG(execute_data, 1) : NULL;
    struct timespec done;
    const uint64_t ns = ombrix_hook_timed_call(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU, &done);
    ombrix_request_t *req = ombrix_sampled_request();
    if (req == NULL) {
        return;
    }
    if (ch == NULL) {
        record_http_at(req, &done, k_unknown.data(), k_unknown.size(), ns, 0);
        return;
    }
    zend_function *fn = getinfo_function();
    zval url;
    ask_getinfo(fn, ch, true, k_info_effective_url, &url);
    const uint16_t code = ombrix_curl_get_response_code(fn, ch);
    if (Z_TYPE(url) == IS_STRING) {
        record_http_at(req, &done, Z_STRVAL(url), Z_STRLEN(url), ns, code);
    } else {
        record_http_at(req, &done, NULL, 0, ns, code);
    }
    zval_ptr_dtor(&url);
}

/* curl_multi_add_handle(CurlMultiHandle $multi_handle, CurlHandle $handle):
 * int. Not timed; a successful add (0) starts tracking the easy handle
 * while fewer than 32 transfers are tracked. */
OMBRIX_HOOK_WRAPPER(curl_multi_add_handle, ombrix_hook_function("curl_multi_add_handle"))
{
    zval *easy = ZEND_NUM_ARGS() >= 2 ? ZEND_CALL_ARG(execute_data, 2) : NULL;
    ombrix_hook_pass(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);
    ombrix_request_t *req = ombrix_sampled_request();
    if (req == NULL || easy == NULL || Z_TYPE_P(easy) != IS_OBJECT || Z_TYPE_P(return_value) != IS_LONG
        || Z_LVAL_P(return_value) != 0) {
        return;
    }
    ombrix_multi_track_t *track = ombrix_multi_alloc(req);
    if (track == NULL) {
        return;
    }
    struct timespec now;
    ombrix_clock(&now);
    ombrix_multi_take(req, track, Z_OBJ_P(easy), &now, NULL, 0);
    ombrix_curl_get_url(easy, track->url, sizeof track->url);
}

/* curl_multi_info_read(CurlMultiHandle $multi_handle, ...): array|false.
 * Not timed; a message naming a tracked handle completes its transfer,
 * with the URL reported now (after redirects) when there is one. */
OMBRIX_HOOK_WRAPPER(curl_multi_info_read, ombrix_hook_function("curl_multi_info_read"))
{
    ombrix_hook_pass(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);
    ombrix_request_t *req = ombrix_sampled_request();
    if (req == NULL || Z_TYPE_P(return_value) != IS_ARRAY) {
        return;
    }
    zval *easy = zend_hash_str_find(Z_ARRVAL_P(return_value), ZEND_STRL("handle"));
    if (easy == NULL || Z_TYPE_P(easy) != IS_OBJECT) {
        return;
    }
    ombrix_multi_track_t *track = ombrix_multi_find(req, Z_OBJ_P(easy));
    if (track == NULL) {
        return;
    }
    char url[sizeof track->url];
    ombrix_curl_get_url(easy, url, sizeof url);
    if (url[0] != '\0') {
        memcpy(track->url, url, strlen(url) + 1);
    }
    ombrix_multi_complete(req, track, easy);
}

/* curl_multi_remove_handle(CurlMultiHandle $multi_handle, CurlHandle
 * $handle): int. Not timed; a tracked handle's transfer is completed
 * before the removal, while the handle is still attached, with the URL
 * taken when it was added. */
OMBRIX_HOOK_WRAPPER(curl_multi_remove_handle, ombrix_hook_function("curl_multi_remove_handle"))
{
    zval *easy = ZEND_NUM_ARGS() >= 2 ? ZEND_CALL_ARG(execute_data, 2) : NULL;
    ombrix_request_t *req = ombrix_sampled_request();
    if (req != NULL && easy != NULL && Z_TYPE_P(easy) == IS_OBJECT) {
        ombrix_multi_track_t *track = ombrix_multi_find(req, Z_OBJ_P(easy));
        if (track != NULL) {
            ombrix_multi_complete(req, track, easy);
        }
    }
    ombrix_hook_pass(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

namespace {

ombrix_hook_t *const k_curl_hooks[] = {&curl_exec_hook, &curl_multi_add_handle_hook, &curl_multi_info_read_hook,
                                       &curl_multi_remove_handle_hook};

} // namespace

constinit ombrix_hook_family_t ombrix_hooks_curl = ombrix_hook_family(k_curl_hooks, false, forget_getinfo);
