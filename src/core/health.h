/*
 * Crash recovery: a small file shared by every PHP process of a server that
 * counts the crashes caught by the fatal-signal handler, and the switch
 * that turns tracing off after too many crashes within a time window.
 *
 *   offset  0  magic 0x4F425868 | version 1 | crash_count | disabled
 *   offset 16  crash_times[8]   wall-clock seconds of the last 8 crashes (ring, 0 = empty)
 *   offset 80  crash_slot       crashes since creation or reset; next slot = crash_slot % 8
 *   offset 84  zero (4 bytes)
 *   offset 88  last_reset       wall-clock seconds of creation, re-initialisation or reset
 *
 * 96 bytes, little-endian. Module start-up maps the file, counts the recent
 * crashes and writes `disabled`; the signal handler records a crash and
 * sets `disabled` itself once the crashes within the window reach the
 * threshold, so running workers of a pre-forked server stop tracing at
 * their next request; request start reads `disabled`. docs/health.md has
 * the details.
 *
 * Engine-free and callable from C. Process state (the mapping, the
 * descriptor, the effective path, the saved signal actions) is private to
 * health.cc.
 */
#ifndef OMBRIX_CORE_HEALTH_H
#define OMBRIX_CORE_HEALTH_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRIX_HEALTH_MAGIC 0x4F425868u
#define OMBRIX_HEALTH_VERSION 1u
#define OMBRIX_HEALTH_SIZE 96u
#define OMBRIX_HEALTH_TIMES 8u
#define OMBRIX_HEALTH_PATH_MAX 4096u
/* The line the crash handler writes to standard error, newline included. */
#define OMBRIX_CRASH_LINE "Ombrix: crash detected, recording in health file\n"

typedef struct ombrix_health_t {
    uint32_t magic;
    uint32_t version;
    uint32_t crash_count; /* crashes since creation or the last reset */
    uint32_t disabled;    /* 1: tracing is switched off in every process sharing the file */
    int64_t crash_times[OMBRIX_HEALTH_TIMES];
    uint32_t crash_slot;
    uint8_t _pad[4];
    int64_t last_reset;
} ombrix_health_t;

/* Threshold the settings value stands for: its low 32 bits as an unsigned
 * number, 0 meaning 3. Above 8 it can never be reached. */
uint32_t ombrix_health_threshold(long long setting);

/* Window in seconds the settings value stands for: 60 when 0 or negative. */
int64_t ombrix_health_window(long long setting);

/* Crash times t of `h` with t > 0 and now - t <= window (a time in the
 * future counts as recent). */
uint32_t ombrix_health_recent(const ombrix_health_t *h, int64_t now, int64_t window);

/* Records one crash at `now` into `h`: takes a slot, stores the time, counts
 * it, and sets `disabled` when the crashes within `window` then reach
 * `threshold`. Atomic operations only: safe in a signal handler and against
 * other processes doing the same. */
void ombrix_health_record_crash(ombrix_health_t *h, int64_t now, uint32_t threshold, int64_t window);

/* Module start-up: expands `path_template` (null or empty: the default)
 * with the effective user and group, opens or creates the file under an
 * exclusive lock, re-initialises it when it is short or has another magic,
 * counts the recent crashes and writes `disabled`. Keeps the mapping for
 * the life of the process (an earlier one is released first).
 *
 * A new file gets mode 0600 (0660 for a per-group "%g" path), whatever
 * the umask. Only a regular file owned by the effective user (or by root,
 * except for a per-user "%u" path) that nobody else may write (the group
 * may, for "%g") is used; a symbolic link, a foreign or writable file, a
 * path that does not expand or any failure leaves the process without a
 * health file. Returns -1 when the recent crashes reach the threshold, else 0. */
int ombrix_health_open(const char *path_template, long long crash_threshold, long long crash_window);

/* Installs ombrix_crash_handler for SIGSEGV, SIGBUS and SIGABRT (once per
 * process; the actions are inherited by forked workers), on an alternate
 * signal stack of its own unless the process already has one. */
void ombrix_health_install_handlers(void);

/* -1 when a health file is mapped and says tracing is off, else 0. One
 * load of the shared flag and one of the mapping registry's generation:
 * called at every request start. A file that was cut under the mapping is
 * mapped again first. */
int ombrix_health_check(void);

/* Restores the saved signal actions, unmaps and closes the file. */
void ombrix_health_shutdown(void);

/* Clears the crash record and `disabled` and stamps `last_reset`; no effect
 * without a mapped file. */
void ombrix_health_reset(void);

/* The file's figures, all 0 without a mapped file. `last_crash` is the
 * latest of the crash times. */
void ombrix_health_get_status(uint32_t *crashes, uint32_t *disabled, int64_t *last_crash, int64_t *last_reset_out);

/* The effective path: the expanded template after ombrix_health_open (the
 * template itself, cut to 4095 bytes, when it did not expand), else the
 * default path. Process-owned, NUL-terminated. */
const char *ombrix_health_path(void);

/* 1 while this process has a health file mapped, else 0. */
int ombrix_health_in_use(void);

/* Why the last ombrix_health_open left the process without a health file
 * ("refused: owned by uid 33", "missing: its directory does not exist",
 * "cannot be used: <error>"), looked at right then, and in `euid` (when not
 * null) the effective user it ran as: a forked worker of another user
 * inherits the answer of its master's start-up. Empty when a file was
 * mapped or none was opened yet. */
const char *ombrix_health_failure(uid_t *euid);

/* 0 when the last ombrix_health_open could not expand its template (the
 * path then names the template), else 1. */
int ombrix_health_expanded(void);

/* The rules of src/core/filecheck.h that a file at the effective path is
 * held to (the owner may be root unless the path is per-user; the group
 * may write a per-group one), for telling why one is refused. */
unsigned ombrix_health_file_rules(void);

/* The signal handler. A SIGBUS inside one of our guarded mappings (a file
 * cut under it, see mapguard.h) is recovered and not counted. Otherwise it
 * records the crash, writes OMBRIX_CRASH_LINE to standard error and hands
 * the signal to the action in force before ours: that handler is called,
 * or the default action ends the process. A signal sent while that action
 * ignored it is ignored. */
void ombrix_crash_handler(int sig, siginfo_t *info, void *context);

#ifdef __cplusplus
}
#endif

#endif
