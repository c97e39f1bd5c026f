/*
 * Hook families as the engine glue sees them: installed at module start-up
 * (Redis: at a process's first request), restored at module shut-down, and
 * what they leave in a request's record at its end. The families and the
 * mechanism are in src/hooks/intercept.h.
 */
#ifndef OMBRIX_HOOKS_HOOKS_H
#define OMBRIX_HOOKS_HOOKS_H

#include "php_ombrix.h"

/* Module start-up: installs the database family (mysqli_query, PDO::query,
 * PDO::exec, PDOStatement::execute), the HTTP family (curl_exec and the
 * curl_multi functions that start and end transfers) and the file family
 * (file_get_contents, whose URL fetches are HTTP calls, and
 * file_put_contents), in that order. */
void ombrix_hooks_startup(void);

/* Every request start-up of a module that is not inert, before any other
 * gate: installs the Redis family (fifteen methods of the Redis class) at
 * the first one of the process. A process therefore hooks Redis at its own
 * first request, not in the parent of a pre-forking server; the class is
 * registered by then whatever the load order (the dependency list, see
 * src/hooks/intercept.h), and a process whose first request found no Redis
 * class never looks again. This also happens when the health file switched
 * the extension off at start-up, where no other family is installed; the
 * Redis wrappers then only pass their calls on. */
void ombrix_hooks_request_startup(void);

/* Module shut-down: restores the Redis, file, HTTP and database families,
 * in that order; a family that was not installed is left alone. */
void ombrix_hooks_shutdown(void);

/* Request end: records the curl_multi transfers of `req` still in flight
 * (before the trace is written). */
void ombrix_hooks_request_end(ombrix_request_t *req);

/* Request end: releases the statement and HTTP call lists of `req`. */
void ombrix_hooks_request_free(ombrix_request_t *req);

/* The extensions whose functions or classes are hooked, for the module
 * entry (see src/hooks/intercept.h). */
extern const zend_module_dep ombrix_module_deps[];

#endif
