/*
 * Writing files the one way every tool does: all of a buffer through a
 * descriptor, and a file replaced in one step.
 */
#ifndef OMBRIX_TOOLS_LIB_FILEIO_H
#define OMBRIX_TOOLS_LIB_FILEIO_H

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace ombrix::tools {

/* Writes the `n` bytes at `p` to `fd`: a short write goes on with the rest,
 * EINTR is tried again, and a non-blocking descriptor that is full (EAGAIN)
 * is waited for with poll(2). Returns the bytes written: all `n`, or fewer
 * with errno saying why (EIO for a write that took nothing). */
size_t write_all(int fd, const void *p, size_t n);

/* True when all of `s` went out through `fd` (write_all above). */
bool write_all(int fd, const std::string &s);

/* How replace_file() makes the new file. */
struct replace_options {
    /* The file's mode, set with fchmod (the umask does not apply). */
    mode_t mode = 0600;
    /* The temporary file's full path, in the target's directory. Empty:
     * ".<name>.XXXXXX" beside the target. A path ending in "XXXXXX" is made
     * unique with mkostemp(3); any other is a fixed name, opened with
     * O_TRUNC, so that one a crash left is reused rather than piling up
     * (the caller makes sure only one process writes it). */
    std::string tmp;
    /* Also fsync the directory after the rename, so that the new name
     * survives a crash of the machine. Wanted where something else is done
     * on the strength of the file being there (a spooled batch, a saved
     * position); not where losing the newest version only means doing the
     * work again (a report page, a control file a command makes anew). */
    bool sync_dir = false;
};

/* Where replace_file() failed. */
enum class replace_step {
    done,  /* replaced */
    temp,  /* no temporary file could be made beside the target */
    write, /* writing, fsync, close or rename failed; the target is untouched */
};

/* The outcome of replace_file(): `step`, and errno where it failed. */
struct replace_result {
    replace_step step = replace_step::done;
    int error = 0;
    bool ok() const { return step == replace_step::done; }
};

/* Fills the temporary file `fd`; false (with errno set) when it failed. */
using replace_fill = bool (*)(int fd, const void *ctx);

/* Replaces (or makes) `path` in one step: the contents go into a temporary
 * file in the same directory, which gets its mode, is fsynced, closed and
 * renamed over `path` (and the directory fsynced where asked). A reader,
 * and a crash at any point, sees the old file or the new one whole, never
 * part of one. On failure the temporary file is removed. */
replace_result replace_file(const std::string &path, replace_fill fill, const void *ctx, const replace_options &o);

/* The same with the `n` bytes at `data` as the contents. */
replace_result replace_file(const std::string &path, const void *data, size_t n, const replace_options &o);

} // namespace ombrix::tools

#endif
