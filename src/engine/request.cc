/*
 * Request start-up (the gates, the record, the id and its response header)
 * and request finish (completing, classifying and writing the record).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_ombrix.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "src/core/arena.h"
#include "src/core/health.h"
#include "src/core/levels.h"
#include "src/core/prefix_list.h"
#include "src/core/request_trace.h"
#include "src/core/shape.h"
#include "src/core/span_ids.h"
#include "src/host/request_context.h"
#include "src/engine/ring_output.h"
#include "src/hooks/hooks.h"
#include "src/profiler/profiler.h"

int ombrix_get_mode(void)
{
    return ombrix_mode_from_text(OMBRIX_G(settings.mode));
}

void ombrix_get_cpu_time(uint64_t *user_ns, uint64_t *sys_ns)
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) {
        *user_ns = 0;
        *sys_ns = 0;
        return;
    }
    *user_ns = (uint64_t)ru.ru_utime.tv_sec * 1000000000ULL + (uint64_t)ru.ru_utime.tv_usec * 1000ULL;
    *sys_ns = (uint64_t)ru.ru_stime.tv_sec * 1000000000ULL + (uint64_t)ru.ru_stime.tv_usec * 1000ULL;
}

int ombrix_should_ignore_uri(const char *uri)
{
    return ombrix_prefix_list_match(uri, OMBRIX_G(settings.ignore_uris), OMBRIX_PREFIX_SKIP_LEADING_SPACES);
}

void ombrix_generate_request_id(ombrix_request_t *req)
{
    ap_php_snprintf(req->ombrix_id, sizeof req->ombrix_id, "om-%x-%u-%lu", (unsigned)req->pid,
                    (unsigned)(req->start_time.tv_sec & 0xFFFF), (unsigned long)req->request_id);
}

/* The request record and its lists live here, not in the request's memory
 * (see src/core/arena.h). In the process's own data: no allocation and no
 * system call, ever; its pages are touched only by traced requests. */
ombrix_arena_t ombrix_request_arena;

/* Records made by this process since module start-up: the number of the
 * next one is one more (a child forked in a traced request counts on from
 * its parent's figure). */
static uint64_t ombrix_request_counter;

/* The process id, read once and again in a child after fork(): one system
 * call less per request. Kept only while fork() is followed. */
static uint32_t ombrix_pid;
static bool ombrix_fork_followed = false;

static uint32_t ombrix_current_pid(void)
{
    if (ombrix_pid == 0 || !ombrix_fork_followed) {
        ombrix_pid = (uint32_t)getpid();
    }
    return ombrix_pid;
}

/* CPU time of the parent up to the fork, read just before it (only while
 * a request is traced). */
static uint64_t ombrix_fork_cpu_user_ns;
static uint64_t ombrix_fork_cpu_sys_ns;

static void ombrix_before_fork(void)
{
    if (OMBRIX_G(request.current) != NULL) {
        ombrix_get_cpu_time(&ombrix_fork_cpu_user_ns, &ombrix_fork_cpu_sys_ns);
    }
}

/* A child forked inside a traced request (pcntl_fork) goes on with a copy
 * of the parent's request: from here on it is a request of its own, with
 * the child's pid and a new number and id (what ombrix_request_id() then
 * returns). It keeps the start time and everything recorded up to the
 * fork; its CPU time is the parent's up to the fork plus its own (the
 * child's own usage starts at zero). The X-Ombrix-ID header, queued or
 * sent already, stays the parent's. In the trace it is the parent
 * request's sibling: the same trace and parent, a span id of its own,
 * drawn from a generator seeded again for the child. */
static void ombrix_after_fork_child(void)
{
    ombrix_pid = (uint32_t)getpid();
    ombrix_span_ids_after_fork();
    ombrix_request_t *req = OMBRIX_G(request.current);
    if (req == NULL) {
        return;
    }
    req->pid = ombrix_pid;
    req->request_id = ++ombrix_request_counter;
    ombrix_generate_request_id(req);
    ombrix_request_trace_new_span(req);
    req->cpu_user_ns -= ombrix_fork_cpu_user_ns;
    req->cpu_sys_ns -= ombrix_fork_cpu_sys_ns;
}

void ombrix_request_startup(void)
{
    /* Registered once per loaded copy of the module: the C library drops a
     * module's handlers when the module is unloaded. */
    ombrix_request_counter = 0;
    ombrix_pid = 0;
    if (!ombrix_fork_followed) {
        ombrix_fork_followed = pthread_atfork(ombrix_before_fork, NULL, ombrix_after_fork_child) == 0;
    }
}

/* Draws the manual-mode sample. Two generators serve the two samples, for
 * what each has to be like. This one is the C library's rand(), seeded
 * once at module start-up from the time and the process id: in a
 * pre-forking server the workers inherit the parent's state and so draw
 * the same sequence, each from its own first request on. The profiler's
 * sample (src/core/profile_decision.h) has a generator of its own, seeded
 * per process and again after a fork, so that the workers of one master
 * do not all profile the same requests. Neither is the engine's generator
 * behind PHP's rand() and mt_rand(), so an application that seeds those
 * changes no sample. */
static bool ombrix_sample_manual(void)
{
    uint32_t roll = (uint32_t)(rand() % 100);
    return roll < (uint32_t)OMBRIX_G(settings.manual_sample_rate);
}

/* The gates a request passes before it gets a record: tracing enabled,
 * the health file's state, the command line, the manual-mode sample. */
static bool ombrix_request_wanted(void)
{
    if (!OMBRIX_G(settings.enabled)) {
        return false;
    }
    if (ombrix_health_check() < 0) {
        return false;
    }
    if (ombrix_untraced_cli()) {
        return false;
    }
    return ombrix_get_mode() != OMBRIX_MODE_MANUAL || ombrix_sample_manual();
}

/* A new record from the process's arena, with the next number of the
 * process, its ids, the start readings of the clocks, and the URI and
 * method. The number stays taken when the ignore list then drops the
 * request. */
static ombrix_request_t *ombrix_request_open(void)
{
    ombrix_request_t *req = ombrix_arena_begin(&ombrix_request_arena);
    req->request_id = ++ombrix_request_counter;
    req->uid = (uint32_t)getuid();
    req->pid = ombrix_current_pid();
    req->is_sampled = 1;
    ombrix_clock(&req->start_time);
    ombrix_get_cpu_time(&req->cpu_user_ns, &req->cpu_sys_ns);
    ombrix_request_context_open(req);
    return req;
}

/* WordPress by its script path, for the record's `wp` flag (the
 * application code comes from ombrix_detect_app alone). Most of
 * WordPress's entry scripts are named wp-*.php or live under wp-admin/ and
 * wp-content/ (its front page, index.php, is not), and a site often has it
 * in a wordpress/ directory. The look for its constants at request end
 * misses a request that ended before WordPress defined them; the path
 * still marks it. Any other path with "/wp-" in it counts too. */
static void ombrix_request_note_script(ombrix_request_t *req)
{
    const char *script = ombrix_request_context_script();
    if (script != NULL && (strstr(script, "/wp-") != NULL || strstr(script, "/wordpress/") != NULL)) {
        req->wp_detected = 1;
    }
}

/* The request's id, and with ombrix.emit_header its response header. */
static void ombrix_request_name(ombrix_request_t *req)
{
    ombrix_generate_request_id(req);
    if (!OMBRIX_G(settings.emit_header)) {
        return;
    }
    char line[256];
    int len = ap_php_snprintf(line, sizeof line, "X-Ombrix-ID: %s", req->ombrix_id);
    if (len > 0) {
        sapi_header_line ctr = {};
        ctr.line = line;
        ctr.line_len = strlen(line);
        ctr.response_code = 0;
        sapi_header_op((sapi_header_op_enum)SAPI_HEADER_ADD, &ctr);
    }
}

/* The trace context: the caller's, from the request's traceparent and
 * tracestate headers (the second asked for only after the first), or a
 * new trace. The tracestate stays raw until an outgoing call asks for it
 * (ombrix_request_tracestate). */
static void ombrix_request_trace_open(ombrix_request_t *req)
{
    size_t tp_len = 0;
    size_t ts_len = 0;
    const char *tp = ombrix_request_env_header(ZEND_STRL("HTTP_TRACEPARENT"), &tp_len);
    const char *ts = tp != NULL ? ombrix_request_env_header(ZEND_STRL("HTTP_TRACESTATE"), &ts_len) : NULL;
    ombrix_request_trace_begin(req, tp, tp_len, ts, ts_len);
}

PHP_RINIT_FUNCTION(ombrix)
{
    (void)type;
    (void)module_number;
    OMBRIX_G(profiler.active) = NULL;
    OMBRIX_G(request.current) = NULL;

    if (!OMBRIX_G(settings.master_switch)) {
        return SUCCESS;
    }
    /* Every request of a module that is not inert, traced or not. */
    ombrix_hooks_request_startup();

    if (!ombrix_request_wanted()) {
        return SUCCESS;
    }
    ombrix_request_t *req = ombrix_request_open();
    if (ombrix_should_ignore_uri(ombrix_request_ignore_uri(req))) {
        return SUCCESS;
    }
    ombrix_request_note_script(req);
    ombrix_request_name(req);
    ombrix_request_trace_open(req);
    ombrix_profiler_request_init(req);
    OMBRIX_G(request.current) = req;
    return SUCCESS;
}

uint8_t ombrix_detect_app(void)
{
    ombrix_request_t *req = OMBRIX_G(request.current);
    if (zend_get_constant_str(ZEND_STRL("WPINC")) != NULL || zend_get_constant_str(ZEND_STRL("ABSPATH")) != NULL) {
        if (req != NULL) {
            req->wp_detected = 1;
        }
        return OMBRIX_APP_WORDPRESS;
    }
    if (zend_get_constant_str(ZEND_STRL("_PS_VERSION_")) != NULL) {
        return OMBRIX_APP_PRESTASHOP;
    }
    if (zend_get_constant_str(ZEND_STRL("LARAVEL_START")) != NULL) {
        return OMBRIX_APP_LARAVEL;
    }
    if (zend_hash_str_find(CG(class_table), ZEND_STRL("magento\\framework\\app\\bootstrap")) != NULL) {
        return OMBRIX_APP_MAGENTO;
    }
    if (zend_hash_str_find(CG(class_table), ZEND_STRL("symfony\\component\\httpkernel\\kernel")) != NULL) {
        return OMBRIX_APP_SYMFONY;
    }
    return OMBRIX_APP_NONE;
}

static ombrix_level_rules_t ombrix_level_rules(void)
{
    ombrix_level_rules_t rules;
    rules.normal_ms = OMBRIX_G(settings.threshold_normal_ms);
    rules.full_ms = OMBRIX_G(settings.threshold_full_ms);
    rules.alert_ms = OMBRIX_G(settings.threshold_alert_ms);
    rules.always_trace_errors = OMBRIX_G(settings.always_trace_errors);
    return rules;
}

/* The end readings: end time and duration, the profile closed (within
 * the request's CPU time), CPU time, memory peak and response status. */
static void ombrix_request_take_end_readings(ombrix_request_t *req)
{
    ombrix_clock(&req->end_time);
    req->duration_ns = ombrix_time_diff_ns(&req->start_time, &req->end_time);
    ombrix_profiler_request_finish(req);

    uint64_t user_ns, sys_ns;
    ombrix_get_cpu_time(&user_ns, &sys_ns);
    req->cpu_user_ns = user_ns - req->cpu_user_ns;
    req->cpu_sys_ns = sys_ns - req->cpu_sys_ns;
    req->memory_peak = zend_memory_peak_usage(true);
    req->response_code = (uint16_t)(SG(sapi_headers).http_response_code & 0xFFFF);
    if (req->response_code == 0) {
        req->response_code = 200;
    }
}

/* The application, the trace level and the repeated-statement flag. */
static void ombrix_request_classify(ombrix_request_t *req)
{
    req->app = ombrix_detect_app();
    ombrix_level_rules_t rules = ombrix_level_rules();
    req->trace_level =
        ombrix_level_for_request(&rules, ombrix_get_mode(), req->duration_ns, req->response_code, req->error_count);
    if (ombrix_detect_n_plus_one(req)) {
        req->n_plus_one = 1;
    }
}

/* The finished record to the trace file, the ring, or both. */
static void ombrix_request_publish(ombrix_request_t *req)
{
    const int mode = OMBRIX_G(output.mode_id);
    if (mode == OMBRIX_OUTPUT_FILE || mode == OMBRIX_OUTPUT_BOTH) {
        ombrix_write_trace(req);
    }
    if (mode == OMBRIX_OUTPUT_SHM || mode == OMBRIX_OUTPUT_BOTH) {
        if (ombrix_ring_current() != NULL) {
            ombrix_write_ring(req);
        }
    }
}

PHP_RSHUTDOWN_FUNCTION(ombrix)
{
    (void)type;
    (void)module_number;
    if (!OMBRIX_G(settings.master_switch)) {
        return SUCCESS;
    }
    OMBRIX_G(profiler.active) = NULL;
    ombrix_request_t *req = OMBRIX_G(request.current);
    if (req == NULL) {
        return SUCCESS;
    }
    ombrix_request_take_end_readings(req);
    ombrix_request_context_finish(req);
    ombrix_request_classify(req);
    ombrix_hooks_request_end(req);
    ombrix_request_publish(req);
    ombrix_hooks_request_free(req);
    ombrix_profiler_request_free(req);
    OMBRIX_G(request.current) = NULL;
    return SUCCESS;
}
