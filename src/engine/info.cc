/*
 * The extension's section of phpinfo(): the configuration as this process
 * sees it, a snapshot of its live state (ring, profiler, trace file,
 * control table, health file), then the settings table.
 *
 * Every formatted value goes through a 64-byte buffer and is therefore cut
 * to 63 characters. Values are handed to the engine as plain text, never
 * as a format.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_ombrix.h"

#include "src/core/classify.h"
#include "src/core/control.h"
#include "src/core/defaults.h"
#include "src/core/health.h"
#include "src/core/levels.h"
#include "src/core/ring.h"
#include "src/profiler/profiler.h"

namespace {

/* "name(), name(), ..." of the functions the module registers, cut to the
 * buffer (the eight names take about 190 bytes; the engine's snprintf
 * returns what it wrote). */
struct function_list {
    char text[512];
};

function_list userland_functions()
{
    function_list list;
    list.text[0] = '\0';
    size_t len = 0;
    for (const zend_function_entry *fe = ombrix_module_entry.functions; fe != NULL && fe->fname != NULL;
         fe++) {
        len += static_cast<size_t>(ap_php_snprintf(list.text + len, sizeof list.text - len, "%s%s()",
                                                   len != 0 ? ", " : "", fe->fname));
    }
    return list;
}

/* A formatted value: at most 63 characters. */
struct info_value {
    char text[64];
};

__attribute__((format(printf, 1, 2))) info_value fmt(const char *format, ...)
{
    info_value v;
    va_list ap;
    va_start(ap, format);
    ap_php_vsnprintf(v.text, sizeof v.text, format, ap);
    va_end(ap);
    return v;
}

void row(const char *label, const char *value)
{
    php_info_print_table_row(2, label, value);
}

const char *yes_no(zend_bool b)
{
    return b ? "Yes" : "No";
}

const char *or_default(const char *value, const char *fallback)
{
    return value != NULL ? value : fallback;
}

const ombrix_ring_t *process_ring()
{
    return static_cast<const ombrix_ring_t *>(OMBRIX_G(output.ring));
}

const char *ring_row()
{
    const ombrix_ring_t *ring = process_ring();
    if (ring != NULL) {
        if (OMBRIX_G(output.ring_per_user) && ring->path != NULL) {
            return ring->path;
        }
        return "Active";
    }
    return OMBRIX_G(output.ring_per_user) ? "per-user (%u/%g), attached at the first traced request"
                                   : "Inactive";
}

/* The rows about the profiler, the trace file writer and the control
 * table. The classification cache's row is left out while this process
 * has not classified a file yet. */
void profiler_rows()
{
    switch (ombrix_profiler_engine()) {
    case OMBRIX_PROFILER_EXECUTE:
        row("Function Profiler", "execute hook, in place only while a request is profiled");
        break;
    case OMBRIX_PROFILER_OBSERVER:
        row("Function Profiler",
            "observer registered at start-up (opcache JIT configured), dispatched on every call");
        break;
    default:
        row("Function Profiler", "off (profile_functions=0)");
        break;
    }
    row("Profile Mode", ombrix_profile_mode_name(OMBRIX_G(settings.profile_mode_id)));
    row("Profile Sample Rate",
        fmt("%ld%%", static_cast<long>(OMBRIX_G(settings.profile_sample_rate))).text);
    const char *url = OMBRIX_G(settings.profile_url);
    row("Profile URL Prefixes", (url != NULL && url[0] != '\0') ? url : "(none)");
    row("Profile Max Components",
        fmt("%ld", static_cast<long>(OMBRIX_G(settings.profile_max_components))).text);
    if (const ombrix_class_cache_t *cc = OMBRIX_G(profiler.class_cache)) {
        row("Profile Classification Cache",
            fmt("%u names, %u hits, %u misses, %u evictions", static_cast<unsigned>(cc->name_count),
                cc->hits, cc->misses, cc->evictions)
                .text);
    }
    row("JSONL Writer (O_APPEND, one write per record)",
        fmt("%lu records, %lu write errors",
            static_cast<unsigned long>(OMBRIX_G(output.jsonl_records)),
            static_cast<unsigned long>(OMBRIX_G(output.jsonl_errors)))
            .text);
    const bool control_mapped = ombrix_control_mapped() != 0;
    const char *control = OMBRIX_G(settings.control_path);
    row("Control Table (shm)",
        fmt("%s (%s, %lu on-demand requests)", (control != NULL && control[0] != '\0') ? control : "-",
            control_mapped ? "mapped" : "not mapped",
            static_cast<unsigned long>(OMBRIX_G(profiler.control_hits)))
            .text);
}

} // namespace

PHP_MINFO_FUNCTION(ombrix)
{
    (void)zend_module;
    const bool active = OMBRIX_G(settings.master_switch);
    php_info_print_table_start();
    php_info_print_table_header(2, "Ombrix Support", active ? "enabled" : "inert (ombrix.master_switch=0)");
    row("Version", PHP_OMBRIX_VERSION);
    row("Master switch", active ? "1 (hooks installed)" : "0 (no hooks installed)");
    row("Mode", or_default(OMBRIX_G(settings.mode), "smart"));
    row("Output Path", or_default(OMBRIX_G(settings.output_path), OMBRIX_DEFAULT_TRACE_PATH));
    row("Smart Thresholds (normal/full/alert)",
        fmt("%ldms / %ldms / %ldms", static_cast<long>(OMBRIX_G(settings.threshold_normal_ms)),
            static_cast<long>(OMBRIX_G(settings.threshold_full_ms)),
            static_cast<long>(OMBRIX_G(settings.threshold_alert_ms)))
            .text);
    row("Manual Sample Rate",
        fmt("%ld%%", static_cast<long>(OMBRIX_G(settings.manual_sample_rate))).text);
    row("Always Trace Errors", yes_no(OMBRIX_G(settings.always_trace_errors)));
    row("Trace CLI", yes_no(OMBRIX_G(settings.trace_cli)));
    row("X-Ombrix-ID Header", yes_no(OMBRIX_G(settings.emit_header)));
    row("Capture PHP Errors", yes_no(OMBRIX_G(settings.capture_errors)));
    row("Output Mode", or_default(OMBRIX_G(settings.output_mode), "file"));
    row("SHM Path", or_default(OMBRIX_G(settings.shm_path), OMBRIX_DEFAULT_RING_PATH));
    const zend_long shm_size = OMBRIX_G(settings.shm_size);
    row("SHM Size", fmt("%ld bytes (%.1f MB)", static_cast<long>(shm_size),
                        static_cast<double>(shm_size) * (1.0 / 1048576.0))
                        .text);
    row("Ring Buffer", ring_row());
    row("Health File", ombrix_health_path());
    profiler_rows();
    const ombrix_ring_t *ring = process_ring();
    if (ring != NULL) {
        row("Ring Buffer Stats",
            fmt("%lu records, %lu drops, %.1f%% full",
                static_cast<unsigned long>(ombrix_ring_records(ring)),
                static_cast<unsigned long>(ombrix_ring_drops(ring)), ombrix_ring_fill_pct(ring))
                .text);
    }
    uint32_t crashes, disabled;
    int64_t last_crash, last_reset;
    ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
    row("Crash Recovery",
        fmt("%u crashes, %s", static_cast<unsigned>(crashes), disabled != 0 ? "AUTO-DISABLED" : "OK")
            .text);
    row("Crash Threshold",
        fmt("%ld crashes / %ld sec", static_cast<long>(OMBRIX_G(settings.crash_threshold)),
            static_cast<long>(OMBRIX_G(settings.crash_window)))
            .text);
    row("Userland Functions", userland_functions().text);
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}
