/*
 * Profiling decision: modes, random draws, prefix lists and the two steps
 * of the per-request decision.
 */
#include "src/core/profile_decision.h"

#include "src/core/prefix_list.h"

#include <cstring>
#include <ctime>

namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

/* Percentage draw: true when a draw modulo 100 falls below `rate`. */
bool draw_below(uint32_t rate, uint64_t *state, uint32_t *state_pid, uint32_t pid)
{
    return ombrix_rng_next_at(state, state_pid, pid) % 100 < rate;
}

} // namespace

extern "C" uint64_t ombrix_rng_seed(uint32_t pid, uint64_t mono_nsec, uint64_t now_sec)
{
    uint64_t x = (static_cast<uint64_t>(pid) << 32) ^ mono_nsec ^ now_sec ^ kGolden;
    return x != 0 ? x : kGolden;
}

extern "C" uint64_t ombrix_rng_next_at(uint64_t *state, uint32_t *state_pid, uint32_t pid)
{
    if (*state_pid != pid || *state == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        *state = ombrix_rng_seed(pid, static_cast<uint64_t>(ts.tv_nsec), static_cast<uint64_t>(time(nullptr)));
        *state_pid = pid;
    }
    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * 0x2545F4914F6CDD1Dull;
}

extern "C" int ombrix_uri_prefix_match(const char *uri, const char *list)
{
    return ombrix_prefix_list_match(uri, list, OMBRIX_PREFIX_TRIM_BLANKS);
}

extern "C" const char *ombrix_docroot_key(const char *dr, size_t dr_len, const char *path_translated, size_t *key_len)
{
    if (dr != nullptr && dr_len > 0) {
        *key_len = dr_len;
        return dr;
    }
    return ombrix_script_dir_len(path_translated, key_len) ? path_translated : nullptr;
}

extern "C" int ombrix_profile_plan_mode(ombrix_profile_plan_t *plan, int mode, int64_t sample_rate,
                                        const char *profile_url, uint64_t *rng_state, uint32_t *rng_pid, uint32_t pid)
{
    memset(plan, 0, sizeof *plan);
    plan->ctl_rate = 100;
    switch (mode) {
    case OMBRIX_PROFILE_ALL: plan->on = plan->create = 1; return 1;
    case OMBRIX_PROFILE_SAMPLE:
        if (sample_rate > 99
            || (sample_rate >= 1 && draw_below(static_cast<uint32_t>(sample_rate), rng_state, rng_pid, pid))) {
            plan->on = plan->create = 1;
            return 1;
        }
        return 0;
    case OMBRIX_PROFILE_URL: plan->has_list = profile_url != nullptr && profile_url[0] != '\0'; return 0;
    default: return 0;
    }
}

extern "C" void ombrix_profile_plan_control(ombrix_profile_plan_t *plan, const char *key, size_t key_len, uint64_t now)
{
    ombrix_ctrl_match_t m;
    if (key != nullptr && key_len > 0 && ombrix_control_lookup(key, key_len, now, &m)) {
        plan->ctl = 1;
        plan->pending = 1;
        plan->on = 0;
        plan->ctl_rate = m.sample_rate;
        memcpy(plan->ctl_prefix, m.url_prefix, sizeof plan->ctl_prefix);
    } else if (plan->has_list) {
        plan->pending = 1;
    }
    plan->create = plan->on || plan->pending;
}

extern "C" uint16_t ombrix_profile_comp_max(int64_t setting)
{
    if (setting < OMBRIX_PROFILE_MIN_COMPONENTS_SETTING) {
        return OMBRIX_PROFILE_MIN_COMPONENTS_SETTING;
    }
    if (setting > OMBRIX_PROFILE_MAX_COMPONENTS_SETTING) {
        return OMBRIX_PROFILE_MAX_COMPONENTS_SETTING;
    }
    return static_cast<uint16_t>(setting);
}

extern "C" void ombrix_profile_setup(ombrix_profile_t *p, const ombrix_profile_plan_t *plan, ombrix_comp_t *comps,
                                     uint16_t *map, uint16_t comp_max)
{
    p->comps = comps;
    p->map = map;
    p->comp_max = comp_max;
    p->on = plan->on;
    p->pending = plan->pending;
    p->ctl = plan->ctl;
    p->ctl_rate = plan->ctl_rate;
    memcpy(p->ctl_prefix, plan->ctl_prefix, sizeof p->ctl_prefix);
}

extern "C" int ombrix_profile_decide_uri(ombrix_profile_t *p, const char *uri, const char *profile_url,
                                         uint64_t *rng_state, uint32_t *rng_pid, uint32_t pid)
{
    p->pending = 0;
    bool has_uri = uri != nullptr && uri[0] != '\0';
    bool on;
    if (p->ctl) {
        size_t plen = strnlen(p->ctl_prefix, sizeof p->ctl_prefix);
        // NOLINTNEXTLINE(bugprone-branch-clone): one branch per reason to say no
        if (!has_uri || (plen > 0 && strncmp(uri, p->ctl_prefix, plen) != 0)) {
            on = false;
        } else if (p->ctl_rate >= 100) {
            on = true;
        } else if (p->ctl_rate == 0) {
            on = false;
        } else {
            on = draw_below(p->ctl_rate, rng_state, rng_pid, pid);
        }
    } else {
        on = has_uri && profile_url != nullptr && ombrix_uri_prefix_match(uri, profile_url);
    }
    p->on = on ? 1 : 0;
    return p->on;
}
