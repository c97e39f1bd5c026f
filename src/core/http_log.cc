#include "src/core/http_log.h"

#include <string.h>
#include <strings.h>

#include "src/core/text_cut.h"

namespace {

const char k_incomplete[] = "(curl_multi:incomplete)";

/* Copies the first bytes of `src` that fit a URL field, NUL-terminated. */
void set_url(char *dst, const char *src, size_t len)
{
    const size_t n = src == nullptr ? 0 : ombrix_text_cut(src, len, OMBRIX_HTTP_URL_MAX);
    if (n > 0) {
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
}

} // namespace

extern "C" void ombrix_http_log_add(ombrix_request_t *req, const ombrix_list_env_t *env, const struct timespec *done,
                                    const char *url, size_t url_len, uint64_t duration_ns, uint16_t response_code)
{
    ombrix_http_call_t *c = ombrix_list::slot<ombrix_http_call_t, OMBRIX_HTTP_BLOCK0, OMBRIX_MAX_HTTP_CALLS>(
        req->http_calls, req->http_calls_alloc, req->http_call_count, env);
    ombrix_list::count_one(req->http_call_count);
    req->http_total_ns += duration_ns;
    if (c == nullptr) {
        return;
    }
    set_url(c->url, url, url_len);
    c->duration_ns = duration_ns;
    c->response_code = response_code;
    c->bt_count = 0;
    c->offset_ns = ombrix_time_diff_ns(&req->start_time, done);
    if (duration_ns >= OMBRIX_SLOW_HTTP_NS && env->backtrace != nullptr) {
        c->bt_count = env->backtrace(c->bt, OMBRIX_MAX_BT_FRAMES);
    }
}

extern "C" void ombrix_http_log_release(ombrix_request_t *req, const ombrix_list_env_t *env)
{
    ombrix_list::release(req->http_calls, req->http_calls_alloc, env);
}

extern "C" int ombrix_is_url(const char *path)
{
    /* most names are local paths: one byte decides before the letter-case
     * comparison does */
    if ((path[0] | 0x20) != 'h') {
        return 0;
    }
    return strncasecmp(path, "http://", 7) == 0 || strncasecmp(path, "https://", 8) == 0;
}

extern "C" ombrix_multi_track_t *ombrix_multi_alloc(ombrix_request_t *req)
{
    if (req->multi_track_count >= OMBRIX_MAX_MULTI_TRACKS) {
        return nullptr;
    }
    for (ombrix_multi_track_t &t : req->multi_tracks) {
        if (!t.active) {
            return &t;
        }
    }
    return nullptr;
}

extern "C" void ombrix_multi_take(ombrix_request_t *req, ombrix_multi_track_t *track, const void *easy_handle,
                                  const struct timespec *now, const char *url, size_t url_len)
{
    req->multi_track_count++;
    track->active = 1;
    track->easy_handle = const_cast<void *>(easy_handle);
    track->start_time = *now;
    set_url(track->url, url, url_len);
}

extern "C" ombrix_multi_track_t *ombrix_multi_find(ombrix_request_t *req, const void *easy_handle)
{
    if (req->multi_track_count == 0) {
        return nullptr;
    }
    for (ombrix_multi_track_t &t : req->multi_tracks) {
        if (t.active && t.easy_handle == easy_handle) {
            return &t;
        }
    }
    return nullptr;
}

extern "C" void ombrix_multi_free(ombrix_request_t *req, ombrix_multi_track_t *track)
{
    track->active = 0;
    track->easy_handle = nullptr;
    if (req->multi_track_count != 0) {
        req->multi_track_count--;
    }
}

extern "C" void ombrix_multi_sweep(ombrix_request_t *req, const ombrix_list_env_t *env, const struct timespec *now)
{
    if (req->multi_track_count == 0) {
        return;
    }
    for (ombrix_multi_track_t &t : req->multi_tracks) {
        if (!t.active) {
            continue;
        }
        if (t.url[0] != '\0') {
            ombrix_http_log_add(req, env, now, t.url, strlen(t.url), ombrix_time_diff_ns(&t.start_time, now), 0);
        } else {
            ombrix_http_log_add(req, env, now, k_incomplete, sizeof(k_incomplete) - 1,
                                ombrix_time_diff_ns(&t.start_time, now), 0);
        }
        t.active = 0;
        t.easy_handle = nullptr;
    }
    req->multi_track_count = 0;
}
