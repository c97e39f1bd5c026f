/*
 * Path templates of the shared files (ring, health file): "%u" and "%g"
 * give one file per user or group.
 */
#ifndef OMBRIX_CORE_PATH_EXPAND_H
#define OMBRIX_CORE_PATH_EXPAND_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flags returned by ombrix_path_expand. */
#define OMBRIX_PATH_UID 1
#define OMBRIX_PATH_GID 2

/* Expands "%u" (uid), "%g" (gid) and "%%" in `tmpl` into `out` (NUL-
 * terminated). Returns -1 on a null argument or when the result does not
 * fit (out is then ""), else OMBRIX_PATH_UID | OMBRIX_PATH_GID as used. */
int ombrix_path_expand(const char *tmpl, char *out, size_t out_size, uid_t uid, gid_t gid);

#ifdef __cplusplus
}
#endif

#endif
