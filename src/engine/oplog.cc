/*
 * Operator warnings: see oplog.h. Failure paths only; the gate costs no
 * system call (the coarse monotonic clock is read through the vDSO).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "src/engine/oplog.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <syslog.h>
#include <unistd.h>

#include "php_ombrix.h"
#include "SAPI.h"

namespace {

/* Per process; forked workers inherit what their parent already said. */
ombrix_warn_gate_t gates[OMBRIX_OPLOG_FILES];

int64_t now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

} // namespace

bool ombrix_oplog_due(int which, const char *path)
{
    if (which < 0 || which >= OMBRIX_OPLOG_FILES || !PG(log_errors)) {
        return false;
    }
    /* Command-line runs that are not traced: a cron job or a deploy script
     * would print our warning on its standard error, about files it does
     * not use. */
    if (ombrix_untraced_cli()) {
        return false;
    }
    return ombrix_warn_gate_open(&gates[which], path, now_seconds(), OMBRIX_OPLOG_INTERVAL) != 0;
}

void ombrix_oplog_warn(int which, const char *path, const char *what, const char *reason)
{
    if (!ombrix_oplog_due(which, path)) {
        return;
    }
    ombrix_warn_gate_mark(&gates[which], path, now_seconds());
    char msg[4096 + 256];
    snprintf(msg, sizeof msg, "Ombrix: %s %s: %s", what, path != NULL ? path : "(none)",
                  reason != NULL ? reason : "cannot be used");
    /* The log only: not zend_error, which would reach display_errors and
     * the application's handler. */
    php_log_err_with_severity(msg, LOG_WARNING);
}

void ombrix_oplog_file_failed(int which, const char *path, const char *what, unsigned rules,
                              int err, bool missing_ok)
{
    if (!ombrix_oplog_due(which, path)) {
        return;
    }
    char reason[256];
    if (ombrix_file_describe(path, geteuid(), rules, err, missing_ok ? 1 : 0, reason, sizeof reason)) {
        ombrix_oplog_warn(which, path, what, reason);
        return;
    }
    /* Normally absent and absent now: look again only after the interval,
     * so that the usual case costs one lstat per interval, not one per
     * retry of the caller. */
    ombrix_warn_gate_mark(&gates[which], path, now_seconds());
}
