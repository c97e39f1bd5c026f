/*
 * The trace file as many processes append to it: opened safely, followed
 * across rotation, and written one whole line at a time.
 *
 * - Open: no symbolic link is followed; only a regular file owned by the
 *   effective user (or root) and not writable by group or others is used.
 *   A file this process creates is made mode 0600 exactly, whatever the
 *   umask.
 * - Rotation: at most every OMBRIX_TRACEFILE_CHECK_SEC seconds (of a clock
 *   the caller already read) one lstat of the path; when it names another
 *   file, or none, the descriptor is closed and the path opened again.
 *   Truncation in place (copytruncate) needs nothing: append mode writes at
 *   the new end.
 * - Full disk: a line that does not go out whole is lost and counted by the
 *   caller; its fragment is cut off again when it is still the end of the
 *   file, otherwise ended with a newline, and failing that the next line
 *   starts with one, so no good line is glued onto it.
 *
 * One system call per line in the normal case. Engine-free and callable
 * from C; the state belongs to one process.
 */
#ifndef OMBRIX_CORE_TRACEFILE_H
#define OMBRIX_CORE_TRACEFILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRIX_TRACEFILE_CHECK_SEC 2
#define OMBRIX_TRACEFILE_MODE 0600

typedef struct ombrix_tracefile_t {
    int fd;              /* -1 while not open */
    int pending_newline; /* a fragment of ours may end the file unterminated */
    int tried;           /* an open was attempted (a failed one waits for check_at) */
    uint64_t dev;        /* what fd was opened as */
    uint64_t ino;
    int64_t check_at; /* second from which the path is looked at again */
} ombrix_tracefile_t;

#define OMBRIX_TRACEFILE_INIT \
    {                         \
        -1, 0, 0, 0, 0, 0     \
    }

enum {
    OMBRIX_TRACEFILE_WRITTEN = 0,
    OMBRIX_TRACEFILE_NOT_OPEN = -1, /* open failed or refused now: see the problem */
    OMBRIX_TRACEFILE_WAITING = -2,  /* an earlier open failed; next try at check_at */
    OMBRIX_TRACEFILE_LOST = -3      /* the write failed or was cut short */
};

/* What went wrong, for the operator's warning. */
typedef struct ombrix_tracefile_problem_t {
    int refusal;    /* OMBRIX_FILE_* of src/core/filecheck.h */
    int err;        /* errno of the failed call, 0 for a refusal */
    uint32_t owner; /* owner of a refused file */
    size_t written; /* bytes of the line that reached the file before a cut */
} ombrix_tracefile_problem_t;

/* Appends the line `data` (`len` bytes, ending with a newline) to the file
 * at `path`, opening or reopening it as described above. `now` is a
 * monotonic second. Returns one of the codes above; `why` is filled for
 * NOT_OPEN and LOST. */
int ombrix_tracefile_append(ombrix_tracefile_t *tf, const char *path, const char *data, size_t len, int64_t now,
                            ombrix_tracefile_problem_t *why);

/* Opens `path` for appending under the rules above; the descriptor, or -1
 * with `why` filled. `dev`/`ino` receive the file's identity. */
int ombrix_tracefile_open(const char *path, uint64_t *dev, uint64_t *ino, ombrix_tracefile_problem_t *why);

/* Closes the descriptor and forgets the file. */
void ombrix_tracefile_close(ombrix_tracefile_t *tf);

#ifdef __cplusplus
}
#endif

#endif
