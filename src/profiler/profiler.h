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

/* Module start-up: registers the observer when ombrix.profile_functions is
 * on and sets profile_observer_registered. Call in MINIT only. */
void ombrix_profiler_init(void);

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
 * and creates the profile record (request memory) for the first two. */
void ombrix_profiler_request_init(ombrix_request_t *req);

/* The deferred decision of a pending record, at the first observed call. */
void ombrix_profile_decide(ombrix_profile_t *p);

/* Request end, after the duration is taken and before the trace is
 * written: closes the profile; afterwards req->profiled is final and the
 * components are sorted. */
void ombrix_profiler_request_finish(ombrix_request_t *req);

/* Releases the request's profile record, if any. */
void ombrix_profiler_request_free(ombrix_request_t *req);

/* A pseudo-random number from the process's generator, reseeded when `pid`
 * is not the process it was seeded for. */
uint64_t ombrix_rng_next(uint32_t pid);

/* Observer callbacks. */
zend_observer_fcall_handlers ombrix_observer_init(zend_execute_data *ed);
void ombrix_observer_begin(zend_execute_data *ed);
void ombrix_observer_end(zend_execute_data *ed, zval *retval);

/* ombrix_profile_stats(): profiler and class cache figures. */
ZEND_BEGIN_ARG_INFO_EX(arginfo_ombrix_profile_stats, 0, 0, 0)
ZEND_END_ARG_INFO()

/* ombrix_control_status(): the control file as this process sees it. */
ZEND_BEGIN_ARG_INFO_EX(arginfo_ombrix_control_status, 0, 0, 0)
ZEND_END_ARG_INFO()

PHP_FUNCTION(ombrix_profile_stats);
PHP_FUNCTION(ombrix_control_status);

#endif
