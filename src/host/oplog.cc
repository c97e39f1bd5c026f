/*
 * Operator warnings: see oplog.h. Failure paths only; the gate costs no
 * system call (the coarse monotonic clock is read through the vDSO).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "src/host/oplog.h"

#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "src/core/settings.h"

#include "php_ombrix.h"
#include "SAPI.h"

namespace {

/* Per process; forked workers inherit what their parent already said. */
ombrix_warn_gate_t gates[OMBRIX_OPLOG_FILES];
ombrix_warn_gate_t setting_gates[OMBRIX_SET_COUNT];

/* The start-up warnings kept for php-fpm's error log, and the standard
 * error the master had when they were given. */
constexpr int kKeptNotes = 8;
char notes[kKeptNotes][OMBRIX_SETTING_WARNING_MAX + 64];
int note_count = 0;
bool watching = false;
dev_t startup_err_dev = 0;
ino_t startup_err_ino = 0;
bool startup_err_known = false;

bool stderr_identity(dev_t *dev, ino_t *ino)
{
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) {
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

/* After every fork, in the parent: php-fpm's master daemonises with a fork
 * (its standard error is still the one of module start-up then), points
 * its standard error at its error log, and forks its workers. The first
 * fork after the switch writes the kept warnings. */
void after_fork_in_parent()
{
    if (note_count > 0) {
        ombrix_oplog_startup_flush();
    }
}

int64_t now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

} // namespace

static bool ombrix_oplog_may_log()
{
    /* Command-line runs that are not traced: a cron job or a deploy script
     * would print our warning on its standard error, about files it does
     * not use. */
    return PG(log_errors) && !ombrix_untraced_cli();
}

bool ombrix_oplog_due(int which, const char *path)
{
    if (which < 0 || which >= OMBRIX_OPLOG_FILES || !ombrix_oplog_may_log()) {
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
    if (php_during_module_startup()) {
        ombrix_oplog_startup_note(msg);
    }
}

void ombrix_oplog_setting(int id, const char *message)
{
    if (id < 0 || id >= OMBRIX_SET_COUNT || !ombrix_oplog_may_log()) {
        return;
    }
    const int64_t now = now_seconds();
    if (ombrix_warn_gate_open(&setting_gates[id], message, now, OMBRIX_OPLOG_INTERVAL) == 0) {
        return;
    }
    ombrix_warn_gate_mark(&setting_gates[id], message, now);
    char msg[OMBRIX_SETTING_WARNING_MAX + 16];
    snprintf(msg, sizeof msg, "Ombrix: %s", message);
    php_log_err_with_severity(msg, LOG_WARNING);
}

void ombrix_oplog_startup_note(const char *message)
{
    if (note_count >= kKeptNotes || message == NULL) {
        return;
    }
    const bool ours = strncmp(message, "Ombrix: ", 8) == 0;
    snprintf(notes[note_count], sizeof notes[0], "%s%s", ours ? "" : "Ombrix: ", message);
    note_count++;
}

void ombrix_oplog_startup_watch(void)
{
    if (watching || sapi_module.name == NULL || strcmp(sapi_module.name, "fpm-fcgi") != 0) {
        return;
    }
    startup_err_known = stderr_identity(&startup_err_dev, &startup_err_ino);
    if (pthread_atfork(NULL, after_fork_in_parent, NULL) == 0) {
        watching = true;
    }
}

void ombrix_oplog_startup_flush(void)
{
    if (!watching || note_count == 0) {
        return;
    }
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)
        || (startup_err_known && st.st_dev == startup_err_dev && st.st_ino == startup_err_ino)) {
        /* Still where the warnings went at start-up, or not a log file (a
         * worker's standard error is a pipe or /dev/null). */
        return;
    }
    /* php-fpm's own line format: "[04-Jan-2027 20:13:17] WARNING: ...". */
    char stamp[32];
    const time_t t = time(NULL);
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(stamp, sizeof stamp, "[%d-%b-%Y %H:%M:%S]", &tm);
    for (int i = 0; i < note_count; i++) {
        char line[sizeof notes[0] + 64];
        const int n = snprintf(line, sizeof line, "%s WARNING: %s\n", stamp, notes[i]);
        if (n > 0) {
            write_all(STDERR_FILENO, line,
                      static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
        }
    }
    note_count = 0;
}

void ombrix_oplog_file_failed(int which, const char *path, const char *what, unsigned rules, int err, bool missing_ok)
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
