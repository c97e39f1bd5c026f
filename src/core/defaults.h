/*
 * Where the extension's files are when the settings do not say: the
 * settings table, the information page, the writers and the health file
 * take them from here. The README, the sample ombrix.ini and
 * scripts/test-php.sh (which fails a run that creates one) repeat them.
 */
#ifndef OMBRIX_CORE_DEFAULTS_H
#define OMBRIX_CORE_DEFAULTS_H

#define OMBRIX_DEFAULT_TRACE_PATH "/tmp/ombrix.jsonl"         /* ombrix.output_path */
#define OMBRIX_DEFAULT_RING_PATH "/dev/shm/ombrix"            /* ombrix.shm_path */
#define OMBRIX_DEFAULT_CONTROL_PATH "/dev/shm/ombrix-control" /* ombrix.control_path */
/* Per user: a command-line run as another user (the pool's, say) before
 * php-fpm starts makes its own file, never the one the master needs. */
#define OMBRIX_DEFAULT_HEALTH_PATH "/tmp/ombrix_health-%u" /* ombrix.health_path */

#endif
