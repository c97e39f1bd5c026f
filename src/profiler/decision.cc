/*
 * Whether a request is profiled: the decision at request start (mode,
 * sample, prefix list, control table), the deferred decision at the first
 * observed call when the URI is needed, and the profile record's end.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "src/profiler/profiler.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "src/core/components.h"
#include "src/core/control.h"
#include "src/core/profile_decision.h"
#include "src/host/oplog.h"
#include "src/host/request_context.h"

namespace {

const char *control_path()
{
    return OMBRIX_G(settings.control_path);
}

/* The profile record of this process, made at its first profiled request
 * and reused by every later one: a profiled request takes nothing from
 * the request's memory, so memory_get_usage() and memory_limit see the
 * application alone. comp_max is a system setting, fixed for the process. */
ombrix_profile_t *store_rec = NULL;
ombrix_comp_t *store_comps = NULL;
uint16_t *store_map = NULL;
uint16_t store_cap = 0;

/* The process's record, zeroed, with room for `max` components; null when
 * memory is short (the request is then not profiled). */
ombrix_profile_t *store_take(uint16_t max)
{
    if (store_rec == NULL) {
        store_rec = static_cast<ombrix_profile_t *>(malloc(sizeof(ombrix_profile_t)));
        store_map = static_cast<uint16_t *>(malloc(OMBRIX_PROFILE_NAMES * sizeof(uint16_t)));
        if (store_rec == NULL || store_map == NULL) {
            ombrix_profile_store_free();
            return NULL;
        }
    }
    if (store_cap < max) {
        free(store_comps);
        store_comps = static_cast<ombrix_comp_t *>(malloc(max * sizeof(ombrix_comp_t)));
        store_cap = store_comps != NULL ? max : 0;
        if (store_comps == NULL) {
            return NULL;
        }
    }
    /* The frames are written before they are read; only the head needs
     * clearing. */
    memset(store_rec, 0, offsetof(ombrix_profile_t, stack));
    memset(store_comps, 0, max * sizeof(ombrix_comp_t));
    memset(store_map, 0, OMBRIX_PROFILE_NAMES * sizeof(uint16_t));
    return store_rec;
}

/* Applies a final decision: marks the request and counts control hits, or
 * lets the profile go and takes the execute hook out. */
void apply_decision(ombrix_profile_t *p, int on)
{
    ombrix_request_t *req = OMBRIX_G(request.current);
    if (on) {
        if (req != NULL) {
            req->profiled = 1;
        }
        if (p->ctl) {
            OMBRIX_G(profiler.control_hits)++;
        }
    } else {
        OMBRIX_G(profiler.active) = NULL;
        ombrix_profiler_disengage();
    }
}

} // namespace

void ombrix_profile_store_free(void)
{
    free(store_rec);
    free(store_comps);
    free(store_map);
    store_rec = NULL;
    store_comps = NULL;
    store_map = NULL;
    store_cap = 0;
}

void ombrix_profiler_request_init(ombrix_request_t *req)
{
    req->profiled = 0;
    req->prof = NULL;
    OMBRIX_G(profiler.active) = NULL;
    if (ombrix_profiler_engine() == OMBRIX_PROFILER_OFF) {
        return;
    }

    ombrix_profile_plan_t plan;
    if (!ombrix_profile_plan_mode(
            &plan, OMBRIX_G(settings.profile_mode_id), static_cast<int64_t>(OMBRIX_G(settings.profile_sample_rate)),
            OMBRIX_G(settings.profile_url), &OMBRIX_G(profiler.rng_state), &OMBRIX_G(profiler.rng_pid), req->pid)) {
        uint64_t now = static_cast<uint64_t>(time(NULL));
        const uint64_t looks = ombrix_control_stat_count();
        ombrix_control_maybe_open(control_path(), now);
        if (ombrix_control_stat_count() != looks && !ombrix_control_mapped() && control_path() != NULL) {
            /* A look was taken (every few seconds at most) and nothing is
             * mapped: say so when a file is there but refused. */
            ombrix_oplog_file_failed(OMBRIX_OPLOG_CONTROL, control_path(), "control file refused",
                                     OMBRIX_FILE_ROOT_OK | OMBRIX_FILE_GROUP_WRITE_OK | OMBRIX_FILE_ANY_MODE, 0, true);
        }
        const char *key = NULL;
        size_t key_len = 0;
        char *dr = NULL;
        if (ombrix_control_mapped()) {
            key = ombrix_request_docroot_key(&dr, &key_len);
            /* A server that passes "/var/www/shop/" means the site the
             * tool keeps as /var/www/shop (it drops trailing slashes too). */
            key_len = key != NULL ? ombrix_ctrl_docroot_len(key, key_len) : 0;
        }
        ombrix_profile_plan_control(&plan, key, key_len, now);
        if (dr != NULL) {
            efree(dr);
        }
    }
    if (!plan.create) {
        return;
    }

    uint16_t max = ombrix_profile_comp_max(static_cast<int64_t>(OMBRIX_G(settings.profile_max_components)));
    ombrix_profile_t *p = store_take(max);
    if (p == NULL) {
        return;
    }
    ombrix_profile_setup(p, &plan, store_comps, store_map, max);
    if (p->pending) {
        /* Where the server passed the URI, decide now: a request chosen
         * this way is marked profiled even if it never runs component
         * code, and one that is not chosen never carries the hook. */
        char *uri = ombrix_request_env_uri_copy();
        if (uri != NULL) {
            int on = ombrix_profile_decide_uri(p, uri, OMBRIX_G(settings.profile_url), &OMBRIX_G(profiler.rng_state),
                                               &OMBRIX_G(profiler.rng_pid), req->pid);
            efree(uri);
            if (!on) {
                return;
            }
            if (p->ctl) {
                OMBRIX_G(profiler.control_hits)++;
            }
        }
    }
    req->prof = p;
    req->profiled = p->on;
    OMBRIX_G(profiler.active) = p;
    ombrix_profiler_engage();
}

void ombrix_profile_decide(ombrix_profile_t *p)
{
    char *env;
    const char *uri = ombrix_request_decision_uri(&env);

    ombrix_request_t *req = OMBRIX_G(request.current);
    uint32_t pid = req != NULL ? req->pid : static_cast<uint32_t>(getpid());
    int on = ombrix_profile_decide_uri(p, uri, OMBRIX_G(settings.profile_url), &OMBRIX_G(profiler.rng_state),
                                       &OMBRIX_G(profiler.rng_pid), pid);
    apply_decision(p, on);
    if (env != NULL) {
        efree(env);
    }
}

void ombrix_profiler_request_finish(ombrix_request_t *req)
{
    OMBRIX_G(profiler.active) = NULL;
    ombrix_profiler_disengage();
    ombrix_profile_t *p = req->prof;
    if (p == NULL) {
        return;
    }
    /* Still pending: no component code ran, and the URI was not known at
     * request start. The request is chosen or not all the same. */
    if (p->pending) {
        ombrix_profile_decide(p);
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
    req->prof = NULL;
    if (OMBRIX_G(profiler.active) == p) {
        OMBRIX_G(profiler.active) = NULL;
    }
}
