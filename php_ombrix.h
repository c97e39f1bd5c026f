/*
 * Ombrix: request tracing and profiling for the PHP engine.
 * Module globals and the declarations shared by the engine glue.
 */
#ifndef PHP_OMBRIX_H
#define PHP_OMBRIX_H

extern "C" {
#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
}

#include <sys/types.h>

#include "src/core/record.h"

#define PHP_OMBRIX_VERSION "0.15.5"

#if PHP_VERSION_ID < 80200 || PHP_VERSION_ID >= 80500
#error "Ombrix supports PHP 8.2 to 8.4"
#endif

#ifdef ZTS
#error "Ombrix supports non-thread-safe PHP builds only"
#endif

extern zend_module_entry ombrix_module_entry;
#define phpext_ombrix_ptr &ombrix_module_entry

struct ombrix_class_cache_t;

/* The module globals, by subsystem. State that only one file uses is a
 * file-level variable of that file instead (this build is for
 * non-thread-safe engines only, see above), and so is state that belongs
 * to the whole process under any engine: the handlers the hooks replaced
 * in the engine's function tables (src/hooks/intercept.h) and the
 * engine's error callback (src/engine/errors.cc). */
ZEND_BEGIN_MODULE_GLOBALS(ombrix)
/* The ombrix.* settings as the extension uses them: what
 * src/core/settings.h makes of each text, stored by the settings'
 * handler (src/engine/module.cc). A string is the settings table's
 * text, or a static word or default path when the text was not taken
 * as written; never freed here. The text itself stays the setting's
 * value in the engine's table. */
struct {
    zend_bool master_switch;
    zend_bool enabled; /* also cleared by start-up when auto-disabled */
    char *mode;
    zend_long threshold_normal_ms;
    zend_long threshold_full_ms;
    zend_long threshold_alert_ms;
    zend_long manual_sample_rate;
    zend_bool always_trace_errors;
    char *ignore_uris;
    zend_bool trace_cli;
    zend_bool emit_header;
    zend_bool capture_errors;
    char *output_mode;
    char *output_path;
    char *shm_path;
    zend_long shm_size;
    char *control_path;
    char *health_path;
    zend_long crash_threshold;
    zend_long crash_window;
    zend_bool profile_functions;
    char *profile_mode;
    int profile_mode_id; /* profile_mode parsed by its setting's handler */
    zend_long profile_sample_rate;
    char *profile_url;
    zend_long profile_max_components;
} settings;
/* The request being traced (src/engine/request.cc). */
struct {
    /* Its record from the end of request start-up to the end of
     * request shut-down; null otherwise and for an untraced request. */
    ombrix_request_t *current;
} request;
/* Where finished records go: the trace file (src/engine/output.cc) and
 * the ring (src/engine/ring_output.cc). */
struct {
    int mode_id;             /* output_mode parsed at start-up: OMBRIX_OUTPUT_* */
    uint64_t jsonl_records;  /* trace lines written by this process */
    uint64_t jsonl_errors;   /* trace lines lost to open or write failures */
    void *ring;              /* this process's ombrix_ring_t, null when none */
    zend_bool ring_per_user; /* shm_path names the user or group */
} output;
/* The function profiler (src/profiler). */
struct {
    /* The profile the calls are counted into: the current request's
     * while it is profiled or its decision is pending, else null (the
     * record itself is the process's, see src/profiler/decision.cc). */
    ombrix_profile_t *active;
    zend_bool observer_registered;            /* at module start-up */
    struct ombrix_class_cache_t *class_cache; /* made at the first use */
    /* The profiler's random generator: state, and the process it was
     * seeded for (src/core/profile_decision.h). */
    uint64_t rng_state;
    uint32_t rng_pid;
    uint64_t control_hits; /* requests of this process profiled by the control table */
} profiler;
ZEND_END_MODULE_GLOBALS(ombrix)

ZEND_EXTERN_MODULE_GLOBALS(ombrix)
#define OMBRIX_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(ombrix, v)

/* The current request's record when it is being traced, else null. Every
 * capture point starts here. A request has a record only when it is
 * traced, so the record alone answers. */
static inline ombrix_request_t *ombrix_sampled_request(void)
{
    return OMBRIX_G(request.current);
}

/* A command-line run while ombrix.trace_cli is off: not traced, and not
 * told about the extension's files. */
static inline bool ombrix_untraced_cli(void)
{
    return !OMBRIX_G(settings.trace_cli) && sapi_module.name != NULL && strcmp(sapi_module.name, "cli") == 0;
}

/* Monotonic clock reading. */
static inline void ombrix_clock(struct timespec *ts)
{
    clock_gettime(CLOCK_MONOTONIC, ts);
}

/* Request lifecycle (src/engine/request.cc). */
PHP_RINIT_FUNCTION(ombrix);
PHP_RSHUTDOWN_FUNCTION(ombrix);
int ombrix_get_mode(void);
void ombrix_get_cpu_time(uint64_t *user_ns, uint64_t *sys_ns);
int ombrix_should_ignore_uri(const char *uri);
void ombrix_generate_request_id(ombrix_request_t *req);
uint8_t ombrix_detect_app(void);
/* Module start-up's part: starts the count of records and follows fork()
 * so that a child gets a request of its own. */
void ombrix_request_startup(void);
/* The per-process storage of the traced request (src/core/arena.h). */
extern struct ombrix_arena_t ombrix_request_arena;

/* Error capture (src/engine/errors.cc): puts the extension's error
 * callback in front of the engine's at module start-up and the engine's
 * back at shut-down. */
void ombrix_error_capture_startup(void);
void ombrix_error_capture_shutdown(void);

/* Output (src/engine/output.cc). */
void ombrix_write_trace(ombrix_request_t *req);
void ombrix_jsonl_write(const char *bytes, size_t len);
/* Module shut-down: closes the trace file and frees the line buffer. */
void ombrix_trace_output_shutdown(void);

/* Module (src/engine/module.cc). */

/* Crash recovery (src/engine/crash.cc): the health file opened with this
 * process's settings; -1 when the recent crashes switch the extension off. */
int ombrix_health_init(void);
/* Module start-up's health step: false, after the auto-disable warning and
 * with `enabled` cleared, when the extension must stay off; otherwise the
 * crash handler is installed and it returns true. */
bool ombrix_health_startup(void);

/* Information page (src/engine/info.cc). */
PHP_MINFO_FUNCTION(ombrix);

#endif
