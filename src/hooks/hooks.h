/*
 * Hook families: install at module start-up, restore at module shut-down,
 * and the recorders the wrappers feed.
 */
#ifndef OMBRIX_HOOKS_HOOKS_H
#define OMBRIX_HOOKS_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "src/hooks/backtrace.h"

/* Database family: mysqli_query, PDO::query, PDO::exec,
 * PDOStatement::execute. Install runs once per process (later calls do
 * nothing); shutdown restores the saved handlers and allows a new install. */
void ombrix_hooks_mysql_init(void);
void ombrix_hooks_mysql_shutdown(void);

/* HTTP family: curl_exec and the curl_multi functions that start and end
 * transfers. Installed once at module start-up, restored at shut-down. */
void ombrix_hooks_curl_init(void);
void ombrix_hooks_curl_shutdown(void);

/* File family: file_get_contents (URL fetches are HTTP calls) and
 * file_put_contents. Installed once at module start-up. */
void ombrix_hooks_file_init(void);
void ombrix_hooks_file_shutdown(void);

/* Redis family: fifteen Redis methods. The install is attempted once per
 * process, at its first request start-up (the class may come from an
 * extension started after this one); shutdown restores. */
void ombrix_hooks_redis_init(void);
void ombrix_hooks_redis_shutdown(void);

/* Request end: records the curl_multi transfers of `req` still in flight
 * (before the trace is written). */
void ombrix_hooks_request_end(ombrix_request_t *req);

/* Request end: releases the statement and HTTP call lists of `req`. */
void ombrix_hooks_request_free(ombrix_request_t *req);

/* Dependency list for the module entry (see src/hooks/intercept.h). */
struct _zend_module_dep;
extern const struct _zend_module_dep ombrix_module_deps[];

#endif
