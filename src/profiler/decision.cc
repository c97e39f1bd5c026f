/*
 * Whether a request is profiled: the decision at request start (mode,
 * sample, prefix list, control table), the deferred decision at the first
 * observed call when the URI is needed, and the profile record's end.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "src/profiler/profiler.h"

#include <ctime>
#include <unistd.h>

#include "src/core/components.h"
#include "src/core/control.h"
#include "src/core/profile_decision.h"
#include "src/engine/oplog.h"

namespace {

const char *control_path()
{
    return OMBRIX_G(control_path);
}

/* The "REQUEST_URI" of $_SERVER when $_SERVER is already an array and the
 * entry is a non-empty string, else null. */
const char *server_request_uri()
{
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    if (Z_TYPE_P(server) != IS_ARRAY) {
        return NULL;
    }
    zval *v = zend_hash_str_find(Z_ARRVAL_P(server), ZEND_STRL("REQUEST_URI"));
    if (v == NULL || Z_TYPE_P(v) != IS_STRING || Z_STRLEN_P(v) == 0) {
        return NULL;
    }
    return Z_STRVAL_P(v);
}

} // namespace

uint64_t ombrix_rng_next(uint32_t pid)
{
    return ombrix_rng_next_at(&OMBRIX_G(rng_state), &OMBRIX_G(rng_pid), pid);
}

void ombrix_profiler_request_init(ombrix_request_t *req)
{
    req->profiled = 0;
    req->prof = NULL;
    OMBRIX_G(profile) = NULL;
    if (!OMBRIX_G(profile_observer_registered)) {
        return;
    }

    ombrix_profile_plan_t plan;
    if (!ombrix_profile_plan_mode(&plan, OMBRIX_G(profile_mode_id),
                                  static_cast<int64_t>(OMBRIX_G(profile_sample_rate)),
                                  OMBRIX_G(profile_url), &OMBRIX_G(rng_state), &OMBRIX_G(rng_pid),
                                  req->pid)) {
        uint64_t now = static_cast<uint64_t>(time(NULL));
        const uint64_t looks = ombrix_control_stat_count();
        ombrix_control_maybe_open(control_path(), now);
        if (ombrix_control_stat_count() != looks && !ombrix_control_mapped() && control_path() != NULL) {
            /* A look was taken (every few seconds at most) and nothing is
             * mapped: say so when a file is there but refused. */
            ombrix_oplog_file_failed(OMBRIX_OPLOG_CONTROL, control_path(), "control file refused",
                                     OMBRIX_FILE_ROOT_OK | OMBRIX_FILE_GROUP_WRITE_OK | OMBRIX_FILE_ANY_MODE,
                                     0, true);
        }
        const char *key = NULL;
        size_t key_len = 0;
        char *dr = NULL;
        if (ombrix_control_mapped()) {
            dr = sapi_getenv("DOCUMENT_ROOT", sizeof("DOCUMENT_ROOT") - 1);
            key = ombrix_docroot_key(dr, dr != NULL ? strlen(dr) : 0,
                                     SG(request_info).path_translated, &key_len);
        }
        ombrix_profile_plan_control(&plan, key, key_len, now);
        if (dr != NULL) {
            efree(dr);
        }
    }
    if (!plan.create) {
        return;
    }

    uint16_t max = ombrix_profile_comp_max(static_cast<int64_t>(OMBRIX_G(profile_max_components)));
    auto *p = static_cast<ombrix_profile_t *>(ecalloc(1, sizeof(ombrix_profile_t)));
    auto *comps = static_cast<ombrix_comp_t *>(ecalloc(max, sizeof(ombrix_comp_t)));
    auto *map = static_cast<uint16_t *>(ecalloc(OMBRIX_PROFILE_NAMES, sizeof(uint16_t)));
    ombrix_profile_setup(p, &plan, comps, map, max);
    req->prof = p;
    req->profiled = p->on;
    OMBRIX_G(profile) = p;
}

void ombrix_profile_decide(ombrix_profile_t *p)
{
    const char *uri = server_request_uri();
    char *env = NULL;
    if (uri == NULL) {
        env = sapi_getenv("REQUEST_URI", sizeof("REQUEST_URI") - 1);
        if (env != NULL && env[0] != '\0') {
            uri = env;
        }
    }
    if (uri == NULL) {
        zend_is_auto_global_str("_SERVER", sizeof("_SERVER") - 1);
        uri = server_request_uri();
    }
    if (uri == NULL) {
        uri = SG(request_info).request_uri;
    }

    ombrix_request_t *req = OMBRIX_G(current_request);
    uint32_t pid = req != NULL ? req->pid : static_cast<uint32_t>(getpid());
    int on = ombrix_profile_decide_uri(p, uri, OMBRIX_G(profile_url), &OMBRIX_G(rng_state),
                                       &OMBRIX_G(rng_pid), pid);
    if (on) {
        if (req != NULL) {
            req->profiled = 1;
        }
        if (p->ctl) {
            OMBRIX_G(control_hits)++;
        }
    } else {
        OMBRIX_G(profile) = NULL;
    }
    if (env != NULL) {
        efree(env);
    }
}

void ombrix_profiler_request_finish(ombrix_request_t *req)
{
    OMBRIX_G(profile) = NULL;
    ombrix_profile_t *p = req->prof;
    if (p == NULL) {
        return;
    }
    if (!p->on) {
        req->profiled = 0;
        return;
    }
    ombrix_profile_finish(p, ombrix_now_ns());
    req->profiled = 1;
}

void ombrix_profiler_request_free(ombrix_request_t *req)
{
    ombrix_profile_t *p = req->prof;
    if (p == NULL) {
        return;
    }
    efree(p->comps);
    efree(p->map);
    efree(p);
    req->prof = NULL;
    if (OMBRIX_G(profile) == p) {
        OMBRIX_G(profile) = NULL;
    }
}
