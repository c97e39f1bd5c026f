/*
 * The hook families' schedule and their part of a request's end; the
 * extensions they hook, as the module entry's dependency list.
 */
#include "src/hooks/hooks.h"

#include "src/core/http_log.h"
#include "src/core/query_log.h"
#include "src/hooks/intercept.h"

/* One entry per extension a family hooks: the database family's pdo and
 * mysqli, the HTTP family's curl, the Redis family's redis (the file
 * family's functions are the standard library's, always started first). */
// clang-format off
const zend_module_dep ombrix_module_deps[] = {
    ZEND_MOD_OPTIONAL("pdo")
    ZEND_MOD_OPTIONAL("mysqli")
    ZEND_MOD_OPTIONAL("curl")
    ZEND_MOD_OPTIONAL("redis")
    ZEND_MOD_END
};
// clang-format on

void ombrix_hooks_startup(void)
{
    ombrix_hook_family_install(&ombrix_hooks_mysql);
    ombrix_hook_family_install(&ombrix_hooks_curl);
    ombrix_hook_family_install(&ombrix_hooks_file);
}

void ombrix_hooks_request_startup(void)
{
    ombrix_hook_family_install(&ombrix_hooks_redis);
}

void ombrix_hooks_shutdown(void)
{
    ombrix_hook_family_restore(&ombrix_hooks_redis);
    ombrix_hook_family_restore(&ombrix_hooks_file);
    ombrix_hook_family_restore(&ombrix_hooks_curl);
    ombrix_hook_family_restore(&ombrix_hooks_mysql);
}

void ombrix_hooks_request_end(ombrix_request_t *req)
{
    if (req->multi_track_count == 0) {
        return;
    }
    struct timespec now;
    ombrix_clock(&now);
    ombrix_multi_sweep(req, &ombrix_hook_list_env, &now);
}

void ombrix_hooks_request_free(ombrix_request_t *req)
{
    ombrix_query_log_release(req, &ombrix_hook_list_env);
    ombrix_http_log_release(req, &ombrix_hook_list_env);
}
