/*
 * Warnings for operators about the extension's own files (trace file,
 * ring, health file, control file): written to PHP's error log only, never
 * shown on a page, never passed to the application's error handler, and
 * given at most once every OMBRIX_OPLOG_INTERVAL seconds per file and
 * process.
 */
#ifndef OMBRIX_HOST_OPLOG_H
#define OMBRIX_HOST_OPLOG_H

#include <stddef.h>

#include "src/core/filecheck.h"

enum { OMBRIX_OPLOG_TRACE = 0, OMBRIX_OPLOG_RING, OMBRIX_OPLOG_HEALTH, OMBRIX_OPLOG_CONTROL, OMBRIX_OPLOG_FILES };

#define OMBRIX_OPLOG_INTERVAL 300

/* True when a warning about `path` as file `which` would be written now
 * (no system call): lets a caller skip working out the reason. */
bool ombrix_oplog_due(int which, const char *path);

/* Logs "Ombrix: <what> <path>: <reason>" when due and PHP logs errors
 * (log_errors); `what` says what failed, e.g. "cannot open the trace file". */
void ombrix_oplog_warn(int which, const char *path, const char *what, const char *reason);

/* For a file that could not be used: when due, works out the reason with
 * ombrix_file_describe (`rules`, `err`, `missing_ok` as there) and warns.
 * A normally absent file found absent is looked at again only after the
 * interval, so a refused one may be reported that much later. */
void ombrix_oplog_file_failed(int which, const char *path, const char *what, unsigned rules, int err, bool missing_ok);

/* A setting given per directory or per host that is not taken as written
 * (src/core/settings.h): logged like the warnings above, at most once
 * every OMBRIX_OPLOG_INTERVAL seconds per setting, value and process. */
void ombrix_oplog_setting(int id, const char *message);

/* A warning given at module start-up, which PHP shows before a pre-forking
 * server has opened its own error log: kept (the last few) so that
 * ombrix_oplog_startup_flush can write them there once it has. */
void ombrix_oplog_startup_note(const char *message);

/* In php-fpm's master, after its error log became its standard error:
 * writes the kept start-up warnings there, in the server's own line format,
 * once. Does nothing elsewhere or when nothing is kept. */
void ombrix_oplog_startup_flush(void);

/* Module start-up in php-fpm: arranges for ombrix_oplog_startup_flush to
 * run in the master once its log is in place. */
void ombrix_oplog_startup_watch(void);

#endif
