/*
 * Module entry, settings, globals, and process start-up and shut-down.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_ombrix.h"

#include <unistd.h>

extern "C" {
#include "ext/standard/html.h"
}

#include "src/core/defaults.h"
#include "src/core/health.h"
#include "src/core/levels.h"
#include "src/core/settings.h"
#include "src/host/oplog.h"
#include "src/engine/functions_arginfo.h"
#include "src/engine/ring_output.h"
#include "src/hooks/hooks.h"
#include "src/profiler/profiler.h"

ZEND_DECLARE_MODULE_GLOBALS(ombrix)

/* One handler for every setting: src/core/settings.h decides what the
 * text means, the handler stores that in the settings group of the
 * globals (mh_arg1: the field's offset) and,
 * when the text was not taken as written, warns once. The text stays the
 * setting's value (ini_get, the settings table), so that the information
 * page can show both. */
static void ombrix_setting_store(int id, const ombrix_setting_value_t *v, size_t offset)
{
    char *field = reinterpret_cast<char *>(&ombrix_globals) + offset;
    switch (ombrix_setting_kind(id)) {
    case OMBRIX_SETTING_SWITCH: *reinterpret_cast<zend_bool *>(field) = v->number != 0; break;
    case OMBRIX_SETTING_NUMBER: *reinterpret_cast<zend_long *>(field) = static_cast<zend_long>(v->number); break;
    default:
        /* A static word or default, or the settings table's own text. */
        *reinterpret_cast<char **>(field) = const_cast<char *>(v->text);
        break;
    }
    if (id == OMBRIX_SET_PROFILE_MODE) {
        OMBRIX_G(settings.profile_mode_id) = static_cast<int>(v->number);
    }
}

/* Where the warning goes depends on when the value is set: at start-up
 * (php.ini, -d, the server's own configuration) PHP's start-up warning;
 * per directory or per host, while a request is starting, the operator
 * log only, never the page. Values put back at the end of a request were
 * warned about when they were set. */
static void ombrix_setting_warn(int id, const char *text, size_t len, const ombrix_setting_value_t *v, int stage)
{
    if ((stage & (ZEND_INI_STAGE_STARTUP | ZEND_INI_STAGE_ACTIVATE | ZEND_INI_STAGE_HTACCESS)) == 0) {
        return;
    }
    char msg[OMBRIX_SETTING_WARNING_MAX];
    ombrix_setting_warning(id, text, len, v, msg, sizeof msg);
    if (stage == ZEND_INI_STAGE_STARTUP) {
        php_error_docref(NULL, E_WARNING, "%s", msg);
        ombrix_oplog_startup_note(msg);
    } else {
        ombrix_oplog_setting(id, msg);
    }
}

static ZEND_INI_MH(OnUpdateOmbrixSetting)
{
    (void)mh_arg2;
    (void)mh_arg3;
    /* By name, so that a row of the table below cannot name one setting
     * and parse as another (25 short comparisons, only when a value is
     * set). */
    const int id = ombrix_setting_find(ZSTR_VAL(entry->name), ZSTR_LEN(entry->name));
    const char *text = new_value != NULL ? ZSTR_VAL(new_value) : NULL;
    const size_t len = new_value != NULL ? ZSTR_LEN(new_value) : 0;
    ombrix_setting_value_t v;
    if (ombrix_setting_parse(id, text, len, &v) < 0) {
        return FAILURE;
    }
    ombrix_setting_store(id, &v, reinterpret_cast<size_t>(mh_arg1));
    if (v.verdict != OMBRIX_SETTING_OK) {
        ombrix_setting_warn(id, text, len, &v, stage);
    }
    return SUCCESS;
}

/* The settings table's columns (local and master value): the text as
 * written when it is taken so, else the value used and the text beside
 * it, "smart (set: smrt)". */
static ZEND_INI_DISP(ombrix_setting_displayer)
{
    const zend_string *value =
        (type == ZEND_INI_DISPLAY_ORIG && ini_entry->modified) ? ini_entry->orig_value : ini_entry->value;
    const int id = ombrix_setting_find(ZSTR_VAL(ini_entry->name), ZSTR_LEN(ini_entry->name));
    const char *text = value != NULL ? ZSTR_VAL(value) : NULL;
    const size_t len = value != NULL ? ZSTR_LEN(value) : 0;
    char shown[OMBRIX_SETTING_WARNING_MAX];
    ombrix_setting_shown(id, text, len, shown, sizeof shown);
    if (shown[0] == '\0') {
        PUTS(sapi_module.phpinfo_as_text ? "no value" : "<i>no value</i>");
        return;
    }
    if (sapi_module.phpinfo_as_text) {
        PUTS(shown);
        return;
    }
    zend_string *esc = php_escape_html_entities(reinterpret_cast<const unsigned char *>(shown), strlen(shown), 0,
                                                ENT_QUOTES | ENT_SUBSTITUTE, NULL);
    PHPWRITE(ZSTR_VAL(esc), ZSTR_LEN(esc));
    zend_string_free(esc);
}

/* The settings: ombrix.<name>, stored in the `settings` group of the
 * module globals, with the defaults of src/core/settings.h. */
#define OMBRIX_INI(name, value, scope, field)                                                                 \
    ZEND_INI_ENTRY3_EX("ombrix." name, value, scope, OnUpdateOmbrixSetting,                                   \
                       reinterpret_cast<void *>(XtOffsetOf(zend_ombrix_globals, settings.field)), NULL, NULL, \
                       ombrix_setting_displayer)

// clang-format off
PHP_INI_BEGIN()
    OMBRIX_INI("master_switch", OMBRIX_SETDEF_MASTER_SWITCH, PHP_INI_SYSTEM, master_switch)
    OMBRIX_INI("enabled", OMBRIX_SETDEF_ENABLED, PHP_INI_PERDIR, enabled)
    OMBRIX_INI("mode", OMBRIX_SETDEF_MODE, PHP_INI_PERDIR, mode)
    OMBRIX_INI("smart_threshold_normal", OMBRIX_SETDEF_THRESHOLD_NORMAL, PHP_INI_PERDIR, threshold_normal_ms)
    OMBRIX_INI("smart_threshold_full", OMBRIX_SETDEF_THRESHOLD_FULL, PHP_INI_PERDIR, threshold_full_ms)
    OMBRIX_INI("smart_threshold_alert", OMBRIX_SETDEF_THRESHOLD_ALERT, PHP_INI_PERDIR, threshold_alert_ms)
    OMBRIX_INI("manual_sample_rate", OMBRIX_SETDEF_MANUAL_SAMPLE_RATE, PHP_INI_PERDIR, manual_sample_rate)
    OMBRIX_INI("always_trace_errors", OMBRIX_SETDEF_ALWAYS_TRACE_ERRORS, PHP_INI_PERDIR, always_trace_errors)
    OMBRIX_INI("output_path", OMBRIX_SETDEF_OUTPUT_PATH, PHP_INI_SYSTEM, output_path)
    OMBRIX_INI("ignore_uris", OMBRIX_SETDEF_IGNORE_URIS, PHP_INI_PERDIR, ignore_uris)
    OMBRIX_INI("trace_cli", OMBRIX_SETDEF_TRACE_CLI, PHP_INI_SYSTEM, trace_cli)
    OMBRIX_INI("emit_header", OMBRIX_SETDEF_EMIT_HEADER, PHP_INI_PERDIR, emit_header)
    OMBRIX_INI("capture_errors", OMBRIX_SETDEF_CAPTURE_ERRORS, PHP_INI_PERDIR, capture_errors)
    OMBRIX_INI("shm_path", OMBRIX_SETDEF_SHM_PATH, PHP_INI_SYSTEM, shm_path)
    OMBRIX_INI("shm_size", OMBRIX_SETDEF_SHM_SIZE, PHP_INI_SYSTEM, shm_size)
    OMBRIX_INI("output_mode", OMBRIX_SETDEF_OUTPUT_MODE, PHP_INI_SYSTEM, output_mode)
    OMBRIX_INI("profile_functions", OMBRIX_SETDEF_PROFILE_FUNCTIONS, PHP_INI_SYSTEM, profile_functions)
    OMBRIX_INI("profile_mode", OMBRIX_SETDEF_PROFILE_MODE, PHP_INI_PERDIR, profile_mode)
    OMBRIX_INI("profile_sample_rate", OMBRIX_SETDEF_PROFILE_SAMPLE_RATE, PHP_INI_PERDIR, profile_sample_rate)
    OMBRIX_INI("profile_url", OMBRIX_SETDEF_PROFILE_URL, PHP_INI_PERDIR, profile_url)
    OMBRIX_INI("profile_max_components", OMBRIX_SETDEF_PROFILE_MAX_COMPONENTS, PHP_INI_SYSTEM,
               profile_max_components)
    OMBRIX_INI("control_path", OMBRIX_SETDEF_CONTROL_PATH, PHP_INI_SYSTEM, control_path)
    OMBRIX_INI("health_path", OMBRIX_SETDEF_HEALTH_PATH, PHP_INI_SYSTEM, health_path)
    OMBRIX_INI("crash_threshold", OMBRIX_SETDEF_CRASH_THRESHOLD, PHP_INI_SYSTEM, crash_threshold)
    OMBRIX_INI("crash_window", OMBRIX_SETDEF_CRASH_WINDOW, PHP_INI_SYSTEM, crash_window)
PHP_INI_END()
// clang-format on

#undef OMBRIX_INI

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
    /* In php-fpm, the start-up warnings (the settings' above, the health
     * file's below) are written to its error log again once it is open. */
    ombrix_oplog_startup_watch();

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

    /* Output set-up: the setting's handler stored one of the output
     * modes' words. */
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

// clang-format off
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
// clang-format on

#ifdef COMPILE_DL_OMBRIX
ZEND_GET_MODULE(ombrix)
#endif
