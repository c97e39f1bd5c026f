/*
 * Userland view of the profiler and the control table:
 * ombrix_profile_stats() and ombrix_control_status().
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "src/profiler/profiler.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "src/core/control.h"
#include "src/core/profile_decision.h"

PHP_FUNCTION(ombrix_profile_stats)
{
    ZEND_PARSE_PARAMETERS_NONE();
    const ombrix_class_cache_t *cc = OMBRIX_G(profiler.class_cache);
    const ombrix_request_t *req = OMBRIX_G(request.current);

    array_init(return_value);
    add_assoc_bool(return_value, "observer", OMBRIX_G(profiler.observer_registered) != 0);
    add_assoc_string(return_value, "engine", const_cast<char *>(ombrix_profiler_engine_name(ombrix_profiler_engine())));
    add_assoc_long(return_value, "hook_calls", static_cast<zend_long>(ombrix_profiler_hook_entries()));
    add_assoc_string(return_value, "mode",
                     const_cast<char *>(ombrix_profile_mode_name(OMBRIX_G(settings.profile_mode_id))));
    add_assoc_bool(return_value, "profiled", req != NULL && req->profiled != 0);
    add_assoc_long(return_value, "cache_slots", OMBRIX_CLASS_SLOTS);
    add_assoc_long(return_value, "cache_hits", cc != NULL ? static_cast<zend_long>(cc->hits) : 0);
    add_assoc_long(return_value, "cache_misses", cc != NULL ? static_cast<zend_long>(cc->misses) : 0);
    add_assoc_long(return_value, "cache_evictions", cc != NULL ? static_cast<zend_long>(cc->evictions) : 0);
    add_assoc_long(return_value, "names", cc != NULL ? static_cast<zend_long>(cc->name_count) : 0);
    add_assoc_long(return_value, "name_overflow", cc != NULL ? static_cast<zend_long>(cc->name_overflow) : 0);
    add_assoc_long(return_value, "jsonl_records", static_cast<zend_long>(OMBRIX_G(output.jsonl_records)));
    add_assoc_long(return_value, "jsonl_errors", static_cast<zend_long>(OMBRIX_G(output.jsonl_errors)));
}

PHP_FUNCTION(ombrix_control_status)
{
    ZEND_PARSE_PARAMETERS_NONE();
    const char *path = OMBRIX_G(settings.control_path);
    ombrix_control_maybe_open(path, static_cast<uint64_t>(time(NULL)));

    uint32_t seq = 0;
    uint64_t updated_at = 0;
    zval entries;
    array_init(&entries);
    /* 40 KiB: request memory rather than the stack, which may be a fiber's. */
    auto *buf = static_cast<ombrix_ctrl_entry_t *>(emalloc(sizeof(ombrix_ctrl_entry_t) * OMBRIX_CTRL_MAX_ENTRIES));
    int n = ombrix_control_snapshot(buf, OMBRIX_CTRL_MAX_ENTRIES, &seq, &updated_at);
    for (int i = 0; i < n; i++) {
        const ombrix_ctrl_entry_t &e = buf[i];
        if (e.until == 0) {
            continue;
        }
        char hash[17];
        snprintf(hash, sizeof hash, "%016" PRIx64, e.docroot_hash);
        zval item;
        array_init(&item);
        add_assoc_string(&item, "docroot_hash", hash);
        add_assoc_stringl(&item, "url_prefix", e.url_prefix, strnlen(e.url_prefix, sizeof e.url_prefix));
        add_assoc_long(&item, "sample_rate", e.sample_rate);
        add_assoc_long(&item, "until", static_cast<zend_long>(e.until));
        add_assoc_bool(&item, "active", (e.flags & OMBRIX_CTRL_FLAG_ENABLED) != 0);
        add_next_index_zval(&entries, &item);
    }
    efree(buf);

    array_init(return_value);
    add_assoc_string(return_value, "path", const_cast<char *>(path != NULL ? path : ""));
    add_assoc_bool(return_value, "mapped", ombrix_control_mapped() != 0);
    add_assoc_long(return_value, "hits", static_cast<zend_long>(OMBRIX_G(profiler.control_hits)));
    add_assoc_zval(return_value, "entries", &entries);
    add_assoc_long(return_value, "seq", static_cast<zend_long>(seq));
    add_assoc_long(return_value, "updated_at", static_cast<zend_long>(updated_at));
}
