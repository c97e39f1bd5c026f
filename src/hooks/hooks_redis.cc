/*
 * Redis capture: fifteen methods of the Redis class add to the traced
 * request's Redis count and time. Arguments and results are not looked at.
 */
#include "src/hooks/intercept.h"

namespace {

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

/* One wrapper per method; they differ only in the handler they call. */
#define OMBRIX_REDIS_WRAPPER(method)                                          \
    OMBRIX_HOOK_WRAPPER(redis_##method, ombrix_hook_method("redis", #method)) \
    {                                                                         \
        redis_call(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);                   \
    }

// clang-format off
#define OMBRIX_REDIS_METHODS(X)                                                 \
    X(get) X(set) X(del) X(mget) X(setex) X(exists) X(hget) X(hset) X(hdel)     \
    X(incr) X(lpush) X(rpush) X(expire) X(ttl) X(ping)
// clang-format on

OMBRIX_REDIS_METHODS(OMBRIX_REDIS_WRAPPER)

namespace {

#define OMBRIX_REDIS_ROW(method) &redis_##method##_hook,
ombrix_hook_t *const k_redis_hooks[] = {OMBRIX_REDIS_METHODS(OMBRIX_REDIS_ROW)};
#undef OMBRIX_REDIS_ROW
static_assert(std::size(k_redis_hooks) == 15, "fifteen Redis methods");

} // namespace

/* Installed at a process's first request (see src/hooks/hooks.h). */
constinit ombrix_hook_family_t ombrix_hooks_redis = ombrix_hook_family(k_redis_hooks, false);
