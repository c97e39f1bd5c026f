<?php

/**
 * The extension's userland functions. functions_arginfo.h is generated from
 * this file by PHP's gen_stub.php (scripts/gen-arginfo.sh); edit this file,
 * regenerate, and commit both.
 *
 * Functions without a declared return type have never had one: their
 * reflection output is part of what the extension offers.
 *
 * @generate-function-entries
 */

/** Records a named mark at the current offset of the traced request. */
function ombrix_mark(string $name): null {}

/** Whether this request is traced. */
function ombrix_is_tracing(): bool {}

/**
 * The id of the traced request (the X-Ombrix-ID header's value), or false.
 * @return string|false
 */
function ombrix_request_id() {}

/**
 * The trace id of the traced request (32 lowercase hex characters: the
 * caller's, from its traceparent header, or a new one), or "" when the
 * request is not traced.
 */
function ombrix_trace_id(): string {}

/**
 * The traced request's own span id (16 lowercase hex characters), or ""
 * when the request is not traced.
 */
function ombrix_span_id(): string {}

/**
 * The traceparent header value that continues the traced request's trace
 * in a job or message it hands on (the request's span as the parent), or
 * "" when the request is not traced.
 */
function ombrix_traceparent(): string {}

/**
 * The ring's figures, or false without a ring.
 * @return array|false
 */
function ombrix_ring_stats() {}

/**
 * The shared health file's figures with the crash settings of this process.
 * @return array
 */
function ombrix_health_status() {}

/** Clears the crash record. */
function ombrix_health_reset(): null {}

/**
 * Profiler and class cache figures.
 * @return array
 */
function ombrix_profile_stats() {}

/**
 * The control file as this process sees it.
 * @return array
 */
function ombrix_control_status() {}
