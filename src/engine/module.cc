/*
 * Module entry, settings, globals, and process start-up and shut-down.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_ombrix.h"

#include <unistd.h>

#include "src/core/defaults.h"
#include "src/core/health.h"
#include "src/core/levels.h"
#include "src/engine/functions_arginfo.h"
#include "src/engine/ring_output.h"
#include "src/hooks/hooks.h"
#include "src/profiler/profiler.h"

ZEND_DECLARE_MODULE_GLOBALS(ombrix)

/* Setting handler of ombrix.profile_mode: refuses texts that are not a
 * profiling mode, otherwise stores the text like any string setting and
 * keeps the parsed id beside it. */
static ZEND_INI_MH(OnUpdateProfileMode)
{
    const char *text = new_value != NULL ? ZSTR_VAL(new_value) : NULL;
    size_t len = new_value != NULL ? ZSTR_LEN(new_value) : 0;
    int id = ombrix_profile_parse_mode(text, len);
    if (id < 0) {
        return FAILURE;
    }
    if (OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage) != SUCCESS) {
        return FAILURE;
    }
    OMBRIX_G(settings.profile_mode_id) = id;
    return SUCCESS;
}

/* The settings: ombrix.<name>, stored in the `settings` group of the
 * module globals. */
#define OMBRIX_INI_ENTRY(name, value, scope, handler, field)                                     \
    STD_PHP_INI_ENTRY("ombrix." name, value, scope, handler, settings.field, zend_ombrix_globals, \
                      ombrix_globals)
#define OMBRIX_INI_BOOLEAN(name, value, scope, field)                                            \
    STD_PHP_INI_BOOLEAN("ombrix." name, value, scope, OnUpdateBool, settings.field,              \
                        zend_ombrix_globals, ombrix_globals)

PHP_INI_BEGIN()
    OMBRIX_INI_BOOLEAN("master_switch", "1", PHP_INI_SYSTEM, master_switch)
    OMBRIX_INI_BOOLEAN("enabled", "1", PHP_INI_PERDIR, enabled)
    OMBRIX_INI_ENTRY("mode", "smart", PHP_INI_PERDIR, OnUpdateString, mode)
    OMBRIX_INI_ENTRY("smart_threshold_normal", "200", PHP_INI_PERDIR, OnUpdateLong,
                     threshold_normal_ms)
    OMBRIX_INI_ENTRY("smart_threshold_full", "1000", PHP_INI_PERDIR, OnUpdateLong,
                     threshold_full_ms)
    OMBRIX_INI_ENTRY("smart_threshold_alert", "3000", PHP_INI_PERDIR, OnUpdateLong,
                     threshold_alert_ms)
    OMBRIX_INI_ENTRY("manual_sample_rate", "10", PHP_INI_PERDIR, OnUpdateLong, manual_sample_rate)
    OMBRIX_INI_BOOLEAN("always_trace_errors", "1", PHP_INI_PERDIR, always_trace_errors)
    OMBRIX_INI_ENTRY("output_path", OMBRIX_DEFAULT_TRACE_PATH, PHP_INI_SYSTEM, OnUpdateString,
                     output_path)
    OMBRIX_INI_ENTRY("ignore_uris", "", PHP_INI_PERDIR, OnUpdateString, ignore_uris)
    OMBRIX_INI_BOOLEAN("trace_cli", "0", PHP_INI_SYSTEM, trace_cli)
    OMBRIX_INI_BOOLEAN("emit_header", "1", PHP_INI_PERDIR, emit_header)
    OMBRIX_INI_BOOLEAN("capture_errors", "1", PHP_INI_PERDIR, capture_errors)
    OMBRIX_INI_ENTRY("shm_path", OMBRIX_DEFAULT_RING_PATH, PHP_INI_SYSTEM, OnUpdateString, shm_path)
    OMBRIX_INI_ENTRY("shm_size", "33554432", PHP_INI_SYSTEM, OnUpdateLong, shm_size)
    OMBRIX_INI_ENTRY("output_mode", "file", PHP_INI_SYSTEM, OnUpdateString, output_mode)
    OMBRIX_INI_BOOLEAN("profile_functions", "1", PHP_INI_SYSTEM, profile_functions)
    OMBRIX_INI_ENTRY("profile_mode", "sample", PHP_INI_PERDIR, OnUpdateProfileMode, profile_mode)
    OMBRIX_INI_ENTRY("profile_sample_rate", "3", PHP_INI_PERDIR, OnUpdateLong, profile_sample_rate)
    OMBRIX_INI_ENTRY("profile_url", "", PHP_INI_PERDIR, OnUpdateString, profile_url)
    OMBRIX_INI_ENTRY("profile_max_components", "64", PHP_INI_SYSTEM, OnUpdateLong,
                     profile_max_components)
    OMBRIX_INI_ENTRY("control_path", OMBRIX_DEFAULT_CONTROL_PATH, PHP_INI_SYSTEM, OnUpdateString,
                     control_path)
    OMBRIX_INI_ENTRY("health_path", OMBRIX_DEFAULT_HEALTH_PATH, PHP_INI_SYSTEM, OnUpdateString,
                     health_path)
    OMBRIX_INI_ENTRY("crash_threshold", "3", PHP_INI_SYSTEM, OnUpdateLong, crash_threshold)
    OMBRIX_INI_ENTRY("crash_window", "60", PHP_INI_SYSTEM, OnUpdateLong, crash_window)
PHP_INI_END()

#undef OMBRIX_INI_ENTRY
#undef OMBRIX_INI_BOOLEAN

static PHP_GINIT_FUNCTION(ombrix)
{
    memset(ombrix_globals, 0, sizeof(*ombrix_globals));
}

static PHP_GSHUTDOWN_FUNCTION(ombrix)
{
    (void)ombrix_globals;
    ombrix_profiler_globals_free();
}

static PHP_MINIT_FUNCTION(ombrix)
{
    REGISTER_INI_ENTRIES();

    if (!OMBRIX_G(settings.master_switch)) {
        OMBRIX_G(settings.enabled) = 0;
        OMBRIX_G(request.current) = NULL;
        OMBRIX_G(profiler.active) = NULL;
        OMBRIX_G(output.ring) = NULL;
        return SUCCESS;
    }
    if (!ombrix_health_startup()) {
        return SUCCESS;
    }

    ombrix_request_startup();
    /* The manual-mode sample's generator (see ombrix_sample_manual). */
    srand((unsigned int)((uint32_t)time(NULL) ^ (uint32_t)getpid()));

    ombrix_error_capture_startup();

    ombrix_hooks_startup();
    /* The engine takes observers only while it starts up; a module loaded
     * later by dl() profiles nothing. */
    if (type == MODULE_PERSISTENT) {
        ombrix_profiler_init();
    }

    /* Output set-up. */
    OMBRIX_G(output.mode_id) = ombrix_parse_output_mode(OMBRIX_G(settings.output_mode));
    ombrix_ring_output_startup();
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(ombrix)
{
    (void)type;
    if (OMBRIX_G(settings.master_switch)) {
        ombrix_health_shutdown();
        ombrix_profiler_shutdown();
        ombrix_hooks_shutdown();
        ombrix_error_capture_shutdown();
        ombrix_trace_output_shutdown();
        ombrix_ring_output_shutdown();
    }
    UNREGISTER_INI_ENTRIES();
    return SUCCESS;
}

zend_module_entry ombrix_module_entry = {
    STANDARD_MODULE_HEADER_EX,
    NULL,
    ombrix_module_deps,
    "ombrix",
    ext_functions, /* generated from functions.stub.php */
    PHP_MINIT(ombrix),
    PHP_MSHUTDOWN(ombrix),
    PHP_RINIT(ombrix),
    PHP_RSHUTDOWN(ombrix),
    PHP_MINFO(ombrix),
    PHP_OMBRIX_VERSION,
    PHP_MODULE_GLOBALS(ombrix),
    PHP_GINIT(ombrix),
    PHP_GSHUTDOWN(ombrix),
    NULL,
    STANDARD_MODULE_PROPERTIES_EX
};

#ifdef COMPILE_DL_OMBRIX
ZEND_GET_MODULE(ombrix)
#endif
