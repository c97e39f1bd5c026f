/*
 * Short forms of script paths for backtrace frames.
 *
 * A frame shows where in the application a slow call was made, so the
 * path is reduced to the part a developer recognises: the path inside the
 * web root, the WordPress content directory or the Composer vendor tree,
 * else the last directory and the file name.
 */
#ifndef OMBRIX_CORE_PATH_ABBREV_H
#define OMBRIX_CORE_PATH_ABBREV_H

#include <stddef.h>

#include "src/core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The abbreviated form of `path` (`len` bytes). The result is always a
 * suffix of `path`: the returned pointer points into it and `*out_len`
 * receives the suffix length.
 *
 * The first marker found decides, tried in this order:
 *   "/public_html/"  text after the marker
 *   "/wp-content/"   from the marker on, without its leading slash
 *   "/vendor/"       from the marker on, without its leading slash
 *   "/htdocs/"       text after the marker
 *   "/www/"          text after the marker
 * Without a marker: the last directory and the file name ("src/Db.php"),
 * or the whole path when it has no second slash past index 0. */
const char *ombrix_path_abbrev(const char *path, size_t len, size_t *out_len);

/* Stores the first min(len, 127) bytes of `text` into `frame->file` (a
 * longer text cut before a UTF-8 character that would not fit whole),
 * zero-fills the rest of its first 127 bytes and terminates it at byte 127. */
void ombrix_frame_set_file(ombrix_frame_t *frame, const char *text, size_t len);

#ifdef __cplusplus
}
#endif

#endif
