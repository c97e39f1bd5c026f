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
