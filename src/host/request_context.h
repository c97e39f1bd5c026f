/*
 * Where a request's URI, host and document root come from: the SAPI's
 * environment (what the web server passed), $_SERVER, and the engine's
 * request info. Tracing, the ignore list and the profiler's decisions ask
 * here, so each source and each order of fallbacks is written once.
 *
 * The orders differ on purpose. At request start the environment is the
 * only source that already holds what the server passed (under CGI and
 * php-fpm the engine's request URI is the script name). At request finish
 * the environment comes first and $_SERVER is the fallback. The profiler's
 * deferred decision runs inside the request, where $_SERVER (if the
 * application made it) is read in place first.
 */
#ifndef OMBRIX_HOST_REQUEST_CONTEXT_H
#define OMBRIX_HOST_REQUEST_CONTEXT_H

#include "php_ombrix.h"

/* Request start: copies the URI and the method the engine's request info
 * has now into `req` (request_uri, request_method, cut to their fields;
 * left empty when the SAPI gives none). */
void ombrix_request_context_open(ombrix_request_t *req);

/* The URI the ignore list is matched against: the one the trace line
 * reports. That is the REQUEST_URI the server passed, where the SAPI can
 * give it at request start, else `req`'s request_uri (the engine's). The
 * environment is read in place, and only when ombrix.ignore_uris holds a
 * list to match. */
const char *ombrix_request_ignore_uri(const ombrix_request_t *req);

/* Request start, once the request is traced: the script path the engine
 * has now (null when none), whose directory is remembered. Several SAPIs
 * (CGI, FPM, the command line) release the script path before request
 * shut-down, where this directory is the document root's last fallback. */
const char *ombrix_request_context_script(void);

/* REQUEST_URI of the environment, read in place (no copy, no input
 * filter): null when the SAPI has none or it is empty. Valid while the
 * request runs. */
const char *ombrix_request_env_uri(void);

/* REQUEST_URI of the environment through sapi_getenv (copied, input filter
 * applied): null when absent or empty. The caller releases it with efree. */
char *ombrix_request_env_uri_copy(void);

/* The URI of the deferred profiling decision, first non-empty of: $_SERVER
 * when already an array, the environment, $_SERVER made on demand, the
 * engine's request URI (may be null). `*env` receives a copy the caller
 * releases with efree when non-null. */
const char *ombrix_request_decision_uri(char **env);

/* The control table's key: DOCUMENT_ROOT of the environment when not
 * empty, else the directory of the engine's script path (at most 511
 * bytes, not NUL-terminated there). Null when neither gives one. `*dr`
 * receives the environment's copy, released by the caller with efree when
 * non-null. */
const char *ombrix_request_docroot_key(char **dr, size_t *key_len);

/* Request start, once the request is traced: the request's `traceparent`
 * and, when `want_state` is set (only after a valid traceparent), its
 * `tracestate` header, read in place (no copy, no input filter, nothing
 * allocated): from the SAPI's environment where it has one (php-fpm, CGI,
 * FastCGI, Apache's module: HTTP_TRACEPARENT, HTTP_TRACESTATE), from the
 * process environment on the command line, else from $_SERVER (the
 * built-in server, made for it here). `*len` receives the length; null
 * when the header is missing. Valid while the request runs. */
const char *ombrix_request_env_header(const char *name, size_t name_len, size_t *len);

/* Request finish: fills `req`'s server_name, request_uri (replaced when
 * the environment or $_SERVER has a better value) and docroot, in this
 * order. Only the host step may make $_SERVER, and only under a SAPI
 * that gives no host otherwise (the built-in server, embed); the command
 * line reads the environment its $_SERVER would be made from. */
void ombrix_request_context_finish(ombrix_request_t *req);

#endif
