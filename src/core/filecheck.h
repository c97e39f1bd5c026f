/*
 * Whether a file the extension shares with other processes may be used,
 * and a short text saying why not, for the warnings operators read; plus
 * the gate that keeps those warnings to one per file every few minutes.
 *
 * Engine-free and callable from C.
 */
#ifndef OMBRIX_CORE_FILECHECK_H
#define OMBRIX_CORE_FILECHECK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Why a file is refused; OMBRIX_FILE_OK when it is not. */
enum {
    OMBRIX_FILE_OK = 0,
    OMBRIX_FILE_SYMLINK,           /* "a symbolic link" */
    OMBRIX_FILE_NOT_REGULAR,       /* "not a regular file" */
    OMBRIX_FILE_FOREIGN_OWNER,     /* "owned by uid N" */
    OMBRIX_FILE_WRITABLE_BY_OTHERS /* "writable by group or others" */
};

/* Rules for ombrix_file_refusal. */
#define OMBRIX_FILE_ROOT_OK 1u        /* a file owned by root is accepted too */
#define OMBRIX_FILE_GROUP_WRITE_OK 2u /* group write permission is accepted */
#define OMBRIX_FILE_ANY_MODE 4u       /* write permission of others is not looked at */

/* The first rule that `st` (of the file itself, not of a link's target)
 * breaks for a process of effective user `euid`, or OMBRIX_FILE_OK. */
int ombrix_file_refusal(const struct stat *st, uid_t euid, unsigned rules);

/* The text of a refusal: the fixed words above, "owned by uid <owner>", or,
 * for OMBRIX_FILE_OK, strerror(err) (err 0: "cannot be used"). Always
 * NUL-terminated within `n` bytes. */
void ombrix_file_reason(int refusal, uint32_t owner, int err, char *out, size_t n);

/* After a failed use of `path`: describes what is wrong with the file
 * there (one lstat), else the error `err`, else "cannot be used". Returns
 * 0 without writing anything when `missing_ok` is set and no file exists
 * at the path (a file that is normally absent), 1 otherwise. For failure
 * paths only: it makes a system call. */
int ombrix_file_describe(const char *path, uid_t euid, unsigned rules, int err, int missing_ok, char *out, size_t n);

/* What is at a path, for the information page. */
enum {
    OMBRIX_FILE_STATE_ABSENT = 0, /* nothing there */
    OMBRIX_FILE_STATE_USABLE,     /* a file the rules accept */
    OMBRIX_FILE_STATE_REFUSED,    /* a file the rules refuse: the reason is written */
    OMBRIX_FILE_STATE_UNKNOWN,    /* it cannot be looked at: strerror is written */
    OMBRIX_FILE_STATE_NO_DIR      /* nothing there, and its directory is missing too */
};

/* The state of `path` (one lstat, the link itself; one more of its
 * directory when nothing is there) for a process of
 * effective user `euid` under `rules`; writes the reason for the last two
 * states ("owned by uid 33", "a symbolic link", "Permission denied"), else
 * the empty text. Always NUL-terminated within `n` bytes. */
int ombrix_file_state(const char *path, uid_t euid, unsigned rules, char *out, size_t n);

/* One warning per file at most every `interval` seconds: a gate remembers
 * the file it last let through and when. */
typedef struct ombrix_warn_gate_t {
    uint64_t path_hash; /* of the path last let through */
    int64_t last;       /* monotonic second it was let through */
    int used;           /* 0 until the first warning */
} ombrix_warn_gate_t;

/* 1 when a warning about `path` may be given at monotonic second `now`:
 * the first one, one about another path, or `interval` seconds after the
 * last. Does not record anything (see ombrix_warn_gate_mark). */
int ombrix_warn_gate_open(const ombrix_warn_gate_t *g, const char *path, int64_t now, int64_t interval);

/* Records that a warning about `path` was given at `now`. */
void ombrix_warn_gate_mark(ombrix_warn_gate_t *g, const char *path, int64_t now);

#ifdef __cplusplus
}
#endif

#endif
