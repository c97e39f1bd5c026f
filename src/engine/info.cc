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

#include <unistd.h>

#include "src/core/classify.h"
#include "src/core/control.h"
#include "src/core/defaults.h"
#include "src/core/filecheck.h"
#include "src/core/health.h"
#include "src/core/levels.h"
#include "src/core/path_expand.h"
#include "src/core/ring.h"
#include "src/core/settings.h"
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
    for (const zend_function_entry *fe = ombrix_module_entry.functions; fe != NULL && fe->fname != NULL; fe++) {
        len += static_cast<size_t>(
            ap_php_snprintf(list.text + len, sizeof list.text - len, "%s%s()", len != 0 ? ", " : "", fe->fname));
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

/* The text of setting `id` when it is not taken as written (the page then
 * shows it beside the value used), else null. */
const char *set_text(int id)
{
    char full[64];
    const int n = ap_php_snprintf(full, sizeof full, "ombrix.%s", ombrix_setting_name(id));
    const zend_ini_entry *e =
        static_cast<const zend_ini_entry *>(zend_hash_str_find_ptr(EG(ini_directives), full, static_cast<size_t>(n)));
    if (e == NULL) {
        return NULL;
    }
    const char *text = e->value != NULL ? ZSTR_VAL(e->value) : NULL;
    ombrix_setting_value_t v;
    if (ombrix_setting_parse(id, text, e->value != NULL ? ZSTR_LEN(e->value) : 0, &v) == OMBRIX_SETTING_OK) {
        return NULL;
    }
    return text != NULL ? text : "";
}

/* `value` (what the extension uses), with the setting's text beside it
 * when that is not taken as written: "smart (set: smrt)". */
info_value with_set(int id, const char *value)
{
    const char *set = set_text(id);
    return set != NULL ? fmt("%s (set: %s)", value, set) : fmt("%s", value);
}

/* A number with its unit, likewise. */
info_value number_with_set(int id, zend_long n, const char *unit)
{
    return with_set(id, fmt("%ld%s", static_cast<long>(n), unit).text);
}

/* What a file at `path` is for this process, when the extension does not
 * use it: `absent`, `usable` (there and acceptable, but not in use), or
 * why it is refused. */
info_value file_state(const char *path, unsigned rules, const char *absent, const char *usable)
{
    char reason[64];
    switch (ombrix_file_state(path, geteuid(), rules, reason, sizeof reason)) {
    case OMBRIX_FILE_STATE_ABSENT: return fmt("%s", absent);
    case OMBRIX_FILE_STATE_USABLE: return fmt("%s", usable);
    case OMBRIX_FILE_STATE_REFUSED: return fmt("refused: %s", reason);
    case OMBRIX_FILE_STATE_NO_DIR: return fmt("missing: its directory does not exist");
    default: return fmt("cannot be looked at: %s", reason);
    }
}

const char *trace_path()
{
    return or_default(OMBRIX_G(settings.output_path), OMBRIX_DEFAULT_TRACE_PATH);
}

info_value trace_file_row()
{
    if (OMBRIX_G(output.mode_id) == OMBRIX_OUTPUT_SHM) {
        return fmt("not used (output mode shm)");
    }
    if (OMBRIX_G(output.jsonl_records) != 0) {
        return fmt("in use");
    }
    return file_state(trace_path(), OMBRIX_FILE_ROOT_OK, "not created yet (made by the first trace line)",
                      "there, not opened yet (opened by the first trace line)");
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
    return OMBRIX_G(output.ring_per_user) ? "per-user (%u/%g), attached at the first traced request" : "Inactive";
}

info_value ring_file_row()
{
    if (OMBRIX_G(output.mode_id) == OMBRIX_OUTPUT_FILE) {
        return fmt("not used (output mode file)");
    }
    if (process_ring() != NULL) {
        return fmt("in use");
    }
    char path[OMBRIX_HEALTH_PATH_MAX];
    const int flags = ombrix_path_expand(or_default(OMBRIX_G(settings.shm_path), OMBRIX_DEFAULT_RING_PATH), path,
                                         sizeof path, geteuid(), getegid());
    if (flags < 0) {
        return fmt("refused: the path does not expand");
    }
    const unsigned rules = OMBRIX_FILE_ROOT_OK | ((flags & OMBRIX_PATH_GID) != 0 ? OMBRIX_FILE_GROUP_WRITE_OK : 0u);
    if (OMBRIX_G(output.ring_per_user)) {
        return file_state(path, rules, "not created yet (made by the first traced request)",
                          "there, not attached yet (at the first traced request)");
    }
    return file_state(path, rules, "missing (could not be created)", "there, but could not be joined");
}

info_value health_file_row()
{
    if (ombrix_health_in_use()) {
        return fmt("in use");
    }
    /* What start-up found, which a worker inherits from its master: the
     * file may well suit the worker's own user now. */
    uid_t euid;
    const char *failure = ombrix_health_failure(&euid);
    if (failure[0] == '\0') {
        return fmt("not opened");
    }
    if (euid != geteuid()) {
        return fmt("%s (start-up as uid %u)", failure, static_cast<unsigned>(euid));
    }
    return fmt("%s", failure);
}

info_value control_file_row()
{
    const char *control = OMBRIX_G(settings.control_path);
    if (control == NULL || control[0] == '\0') {
        return fmt("not used (no path)");
    }
    if (ombrix_control_mapped() != 0) {
        return fmt("in use");
    }
    return file_state(control, OMBRIX_CTRL_FILE_RULES, "not written yet (optional)",
                      "there, mapped when a request needs it");
}

/* The rows about the profiler, the trace file writer and the control
 * table. The classification cache's row is left out while this process
 * has not classified a file yet. */
void profiler_rows(bool active)
{
    switch (ombrix_profiler_engine()) {
    case OMBRIX_PROFILER_EXECUTE:
        row("Function Profiler", "execute hook, in place only while a request is profiled");
        break;
    case OMBRIX_PROFILER_OBSERVER:
        row("Function Profiler", "observer registered at start-up (opcache JIT configured), dispatched on every call");
        break;
    default: row("Function Profiler", "off (profile_functions=0)"); break;
    }
    row("Profile Mode",
        with_set(OMBRIX_SET_PROFILE_MODE, ombrix_profile_mode_name(OMBRIX_G(settings.profile_mode_id))).text);
    row("Profile Sample Rate",
        number_with_set(OMBRIX_SET_PROFILE_SAMPLE_RATE, OMBRIX_G(settings.profile_sample_rate), "%").text);
    const char *url = OMBRIX_G(settings.profile_url);
    row("Profile URL Prefixes", (url != NULL && url[0] != '\0') ? url : "(none)");
    row("Profile Max Components",
        number_with_set(OMBRIX_SET_PROFILE_MAX_COMPONENTS, OMBRIX_G(settings.profile_max_components), "").text);
    if (const ombrix_class_cache_t *cc = OMBRIX_G(profiler.class_cache)) {
        row("Profile Classification Cache",
            fmt("%u names, %u hits, %u misses, %u evictions", static_cast<unsigned>(cc->name_count), cc->hits,
                cc->misses, cc->evictions)
                .text);
    }
    row("JSONL Writer (O_APPEND, one write per record)",
        fmt("%lu records, %lu write errors", static_cast<unsigned long>(OMBRIX_G(output.jsonl_records)),
            static_cast<unsigned long>(OMBRIX_G(output.jsonl_errors)))
            .text);
    const bool control_mapped = ombrix_control_mapped() != 0;
    const char *control = OMBRIX_G(settings.control_path);
    row("Control Table (shm)",
        fmt("%s (%s, %lu on-demand requests)", (control != NULL && control[0] != '\0') ? control : "-",
            control_mapped ? "mapped" : "not mapped", static_cast<unsigned long>(OMBRIX_G(profiler.control_hits)))
            .text);
    row("Control File State", active ? control_file_row().text : "not used (inert)");
}

} // namespace

PHP_MINFO_FUNCTION(ombrix)
{
    (void)zend_module;
    const bool active = OMBRIX_G(settings.master_switch);
    php_info_print_table_start();
    php_info_print_table_header(2, "Ombrix Support", active ? "enabled" : "inert (ombrix.master_switch=0)");
    row("Version", PHP_OMBRIX_VERSION);
    row("Master switch",
        with_set(OMBRIX_SET_MASTER_SWITCH, active ? "1 (hooks installed)" : "0 (no hooks installed)").text);
    row("Mode", with_set(OMBRIX_SET_MODE, or_default(OMBRIX_G(settings.mode), "smart")).text);
    row("Output Path", with_set(OMBRIX_SET_OUTPUT_PATH, trace_path()).text);
    row("Trace File State", active ? trace_file_row().text : "not used (inert)");
    row("Smart Thresholds (normal/full/alert)",
        fmt("%s / %s / %s",
            number_with_set(OMBRIX_SET_THRESHOLD_NORMAL, OMBRIX_G(settings.threshold_normal_ms), "ms").text,
            number_with_set(OMBRIX_SET_THRESHOLD_FULL, OMBRIX_G(settings.threshold_full_ms), "ms").text,
            number_with_set(OMBRIX_SET_THRESHOLD_ALERT, OMBRIX_G(settings.threshold_alert_ms), "ms").text)
            .text);
    row("Manual Sample Rate",
        number_with_set(OMBRIX_SET_MANUAL_SAMPLE_RATE, OMBRIX_G(settings.manual_sample_rate), "%").text);
    row("Always Trace Errors",
        with_set(OMBRIX_SET_ALWAYS_TRACE_ERRORS, yes_no(OMBRIX_G(settings.always_trace_errors))).text);
    row("Trace CLI", with_set(OMBRIX_SET_TRACE_CLI, yes_no(OMBRIX_G(settings.trace_cli))).text);
    row("X-Ombrix-ID Header", with_set(OMBRIX_SET_EMIT_HEADER, yes_no(OMBRIX_G(settings.emit_header))).text);
    row("Capture PHP Errors", with_set(OMBRIX_SET_CAPTURE_ERRORS, yes_no(OMBRIX_G(settings.capture_errors))).text);
    row("Output Mode", with_set(OMBRIX_SET_OUTPUT_MODE, or_default(OMBRIX_G(settings.output_mode), "file")).text);
    row("SHM Path",
        with_set(OMBRIX_SET_SHM_PATH, or_default(OMBRIX_G(settings.shm_path), OMBRIX_DEFAULT_RING_PATH)).text);
    const zend_long shm_size = OMBRIX_G(settings.shm_size);
    row("SHM Size",
        with_set(
            OMBRIX_SET_SHM_SIZE,
            fmt("%ld bytes (%.1f MB)", static_cast<long>(shm_size), static_cast<double>(shm_size) * (1.0 / 1048576.0))
                .text)
            .text);
    row("Ring Buffer", ring_row());
    row("Ring File State", active ? ring_file_row().text : "not used (inert)");
    row("Health File", with_set(OMBRIX_SET_HEALTH_PATH, ombrix_health_path()).text);
    row("Health File State", active ? health_file_row().text : "not used (inert)");
    profiler_rows(active);
    const ombrix_ring_t *ring = process_ring();
    if (ring != NULL) {
        row("Ring Buffer Stats",
            fmt("%lu records, %lu drops, %.1f%% full", static_cast<unsigned long>(ombrix_ring_records(ring)),
                static_cast<unsigned long>(ombrix_ring_drops(ring)), ombrix_ring_fill_pct(ring))
                .text);
    }
    if (!active) {
        row("Crash Recovery", "not used (inert)");
    } else if (!ombrix_health_in_use()) {
        /* Without a health file crashes are not counted and tracing cannot
         * switch itself off: never "OK". */
        row("Crash Recovery", "OFF: no health file, crashes are not counted");
    } else {
        uint32_t crashes, disabled;
        int64_t last_crash, last_reset;
        ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
        row("Crash Recovery",
            fmt("%u crashes, %s", static_cast<unsigned>(crashes), disabled != 0 ? "AUTO-DISABLED" : "OK").text);
    }
    row("Crash Threshold",
        fmt("%s / %s", number_with_set(OMBRIX_SET_CRASH_THRESHOLD, OMBRIX_G(settings.crash_threshold), " crashes").text,
            number_with_set(OMBRIX_SET_CRASH_WINDOW, OMBRIX_G(settings.crash_window), " sec").text)
            .text);
    row("Userland Functions", userland_functions().text);
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}
