/*
 * Redis capture: fifteen methods of the Redis class add to the traced
 * request's Redis count and time. Arguments and results are not looked at.
 */
#include "src/hooks/hooks.h"

#include "php_ombrix.h"
#include "src/hooks/intercept.h"

namespace {

/* The install has been attempted in this process (at its first request). */
bool hooks_redis_installed = false;

void redis_call(zif_handler orig, INTERNAL_FUNCTION_PARAMETERS)
{
    if (orig == NULL) {
        return; /* restored meanwhile: nothing to call, nothing to count */
    }
    struct timespec done;
    const uint64_t ns = ombrix_hook_timed_call(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU, &done);
    ombrix_request_t *req = ombrix_sampled_request();
    if (req != NULL) {
        if (req->redis_call_count != UINT16_MAX) {
            req->redis_call_count++;
        }
        req->redis_total_ns += ns;
    }
}

} // namespace

/* One wrapper per method; they differ only in the slot they call. */
#define OMBRIX_REDIS_WRAPPER(method)                                            \
    OMBRIX_HOOK_WRAPPER(redis_##method, OMBRIX_G(orig_redis_##method))          \
    {                                                                           \
        redis_call(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);                     \
    }
#define OMBRIX_REDIS_HOOK(method)                                               \
    {"redis", 5, #method, sizeof(#method) - 1, &OMBRIX_G(orig_redis_##method),  \
     zif_ombrix_redis_##method}

#define OMBRIX_REDIS_METHODS(X)                                                 \
    X(get) X(set) X(del) X(mget) X(setex) X(exists) X(hget) X(hset) X(hdel)     \
    X(incr) X(lpush) X(rpush) X(expire) X(ttl) X(ping)

OMBRIX_REDIS_METHODS(OMBRIX_REDIS_WRAPPER)

namespace {

#define OMBRIX_REDIS_ROW(method) OMBRIX_REDIS_HOOK(method),
const ombrix_hook_t k_redis_hooks[] = {OMBRIX_REDIS_METHODS(OMBRIX_REDIS_ROW)};
#undef OMBRIX_REDIS_ROW
constexpr size_t k_redis_hook_count = sizeof(k_redis_hooks) / sizeof(k_redis_hooks[0]);
static_assert(k_redis_hook_count == 15, "fifteen Redis methods");

} // namespace

void ombrix_hooks_redis_init(void)
{
    if (hooks_redis_installed) {
        return;
    }
    hooks_redis_installed = true;
    ombrix_hooks_install(k_redis_hooks, k_redis_hook_count);
}

void ombrix_hooks_redis_shutdown(void)
{
    if (!hooks_redis_installed) {
        return;
    }
    hooks_redis_installed = false;
    ombrix_hooks_restore(k_redis_hooks, k_redis_hook_count);
}
