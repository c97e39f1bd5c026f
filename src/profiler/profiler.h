/*
 * Function profiler, engine side: the observer registered with the engine,
 * the per-request profiling decision, the profile's life within a request,
 * and the userland functions that report on the profiler and the control
 * table. The engine-free parts (classification, accounting, decision rules,
 * control file reader) are in src/core.
 */
#ifndef OMBRIX_PROFILER_PROFILER_H
#define OMBRIX_PROFILER_PROFILER_H

#include "php_ombrix.h"

extern "C" {
#include "zend_extensions.h"
#include "zend_observer.h"
}

#include "src/core/classify.h"

/* Op-array extension handle of the module; each observed function's
 * run-time cache holds its component index + 1 there. -1 until the
 * observer is registered. */
extern int ombrix_op_array_ext;

/* How the profiler sees calls in this process, fixed at module start-up. */
enum {
    OMBRIX_PROFILER_OFF = 0,     /* ombrix.profile_functions=0, or loaded by dl() */
    OMBRIX_PROFILER_EXECUTE = 1, /* execute hook, in place only while a request is profiled */
    OMBRIX_PROFILER_OBSERVER = 2 /* observer registered at start-up: opcache's JIT is configured */
};
int ombrix_profiler_engine(void);
const char *ombrix_profiler_engine_name(int engine);

/* Calls that went through the execute hook in this process. */
uint64_t ombrix_profiler_hook_entries(void);

/* Module start-up, when ombrix.profile_functions is on: chooses the
 * engine; with the JIT configured reserves the op-array extension slot and
 * registers the observer (and sets profile_observer_registered), else
 * puts the compile guard in front of the compiler and registers the
 * optimizer pass. Call in MINIT only, before opcache starts. */
void ombrix_profiler_init(void);

/* Puts the execute hook in place for a request with a profile record, and
 * takes it out again (request end, or the request decided not profiled). */
void ombrix_profiler_engage(void);
void ombrix_profiler_disengage(void);

/* Frees the process's profile record (globals destructor). */
void ombrix_profile_store_free(void);

/* Module shut-down: clears the current profile and unmaps the control
 * file. */
void ombrix_profiler_shutdown(void);

/* Globals destructor: frees the class cache. */
void ombrix_profiler_globals_free(void);

/* The process's class cache, created on first use; null when memory is
 * short. */
ombrix_class_cache_t *ombrix_class_cache_get(void);

/* Request start, after `req` is filled and before it becomes the current
 * request: decides whether the request is profiled, pending or neither,
 * and fills the process's profile record for the first two. */
void ombrix_profiler_request_init(ombrix_request_t *req);

/* The deferred decision of a pending record, at the first observed call. */
void ombrix_profile_decide(ombrix_profile_t *p);

/* Request end, after the duration is taken and before the trace is
 * written: closes the profile; afterwards req->profiled is final and the
 * components are sorted. */
void ombrix_profiler_request_finish(ombrix_request_t *req);

/* Detaches the profile record from the request (the record itself is the
 * process's, reused by the next profiled request). */
void ombrix_profiler_request_free(ombrix_request_t *req);

/* Observer callbacks. */
zend_observer_fcall_handlers ombrix_observer_init(zend_execute_data *ed);
void ombrix_observer_begin(zend_execute_data *ed);
void ombrix_observer_end(zend_execute_data *ed, zval *retval);

/* ombrix_profile_stats(): profiler and class cache figures.
 * ombrix_control_status(): the control file as this process sees it. */
PHP_FUNCTION(ombrix_profile_stats);
PHP_FUNCTION(ombrix_control_status);

#endif
