#include "src/core/tracefile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include "src/core/filecheck.h"

namespace {

/* O_NONBLOCK: a FIFO planted at the path fails the open (no reader) or is
 * refused by the type check, instead of blocking the worker; it changes
 * nothing for a regular file. */
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int kOpenAttempts = 4;

void clear(ombrix_tracefile_problem_t *why)
{
    why->refusal = OMBRIX_FILE_OK;
    why->err = 0;
    why->owner = 0;
    why->written = 0;
}

/* The error behind a write that stopped short: no space left, or unknown. */
int short_write_error(int fd)
{
    struct statvfs vfs;
    if (fstatvfs(fd, &vfs) == 0 && vfs.f_bavail == 0) {
        return ENOSPC;
    }
    return 0;
}

/* `frag` bytes of a line that could not be written whole are at the end of
 * what this descriptor wrote. Cut them off while they are still the end of
 * the file (on a full disk nobody else can have appended since); otherwise
 * end them with a newline so that only this line is lost. Failure paths
 * only. */
void drop_fragment(ombrix_tracefile_t *tf, size_t frag)
{
    const int fd = tf->fd;
    const off_t end = lseek(fd, 0, SEEK_CUR); /* append mode: the end of our write */
    struct stat st;
    const bool have_size = fstat(fd, &st) == 0;
    if (end >= static_cast<off_t>(frag) && have_size && st.st_size == end) {
        int rc;
        do {
            rc = ftruncate(fd, end - static_cast<off_t>(frag));
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            return;
        }
    }
    /* A line appended after the fragment already ends the file; the
     * fragment and that line are lost together (it was glued on before we
     * could look). */
    if (have_size && st.st_size > 0) {
        char last = 0;
        if (pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\n') {
            return;
        }
    }
    ssize_t k;
    do {
        k = write(fd, "\n", 1);
    } while (k < 0 && errno == EINTR);
    if (k != 1) {
        tf->pending_newline = 1;
    }
}

} // namespace

extern "C" {

int ombrix_tracefile_open(const char *path, uint64_t *dev, uint64_t *ino, ombrix_tracefile_problem_t *why)
{
    clear(why);
    if (path == nullptr || path[0] == '\0') {
        why->err = ENOENT;
        return -1;
    }
    for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
        bool created = false;
        int fd = open(path, kOpenFlags);
        if (fd < 0 && errno == ENOENT) {
            /* Created here, so the mode below is ours to set; EEXIST: some
             * other process (or a planted link) was quicker, look again. */
            fd = open(path, kOpenFlags | O_CREAT | O_EXCL, OMBRIX_TRACEFILE_MODE);
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
            created = fd >= 0;
        }
        if (fd < 0) {
            const int err = errno;
            struct stat lst;
            if (err == ELOOP && lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
                why->refusal = OMBRIX_FILE_SYMLINK;
            } else {
                why->err = err;
            }
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            why->err = errno;
            close(fd);
            return -1;
        }
        const int refusal = ombrix_file_refusal(&st, geteuid(), OMBRIX_FILE_ROOT_OK);
        if (refusal != OMBRIX_FILE_OK) {
            why->refusal = refusal;
            why->owner = static_cast<uint32_t>(st.st_uid);
            close(fd);
            return -1;
        }
        /* The umask can only take bits away from 0600; one that took the
         * owner's write bit would lock the other workers out. */
        if (created && (st.st_mode & 07777) != OMBRIX_TRACEFILE_MODE) {
            (void)fchmod(fd, OMBRIX_TRACEFILE_MODE);
        }
        *dev = static_cast<uint64_t>(st.st_dev);
        *ino = static_cast<uint64_t>(st.st_ino);
        return fd;
    }
    why->err = EAGAIN; /* the path kept appearing and disappearing */
    return -1;
}

void ombrix_tracefile_close(ombrix_tracefile_t *tf)
{
    if (tf->fd >= 0) {
        close(tf->fd);
    }
    tf->fd = -1;
    tf->pending_newline = 0;
    tf->dev = 0;
    tf->ino = 0;
}

int ombrix_tracefile_append(ombrix_tracefile_t *tf, const char *path, const char *data, size_t len, int64_t now,
                            ombrix_tracefile_problem_t *why)
{
    clear(why);
    if (tf->fd >= 0 && now >= tf->check_at) {
        /* Renamed away by a rotation, removed, or replaced: the lines would
         * go to a file nobody reads any more. */
        tf->check_at = now + OMBRIX_TRACEFILE_CHECK_SEC;
        struct stat st;
        if (lstat(path, &st) != 0 || static_cast<uint64_t>(st.st_dev) != tf->dev
            || static_cast<uint64_t>(st.st_ino) != tf->ino) {
            ombrix_tracefile_close(tf);
            tf->tried = 0;
        }
    }
    if (tf->fd < 0) {
        if (tf->tried && now < tf->check_at) {
            return OMBRIX_TRACEFILE_WAITING;
        }
        tf->check_at = now + OMBRIX_TRACEFILE_CHECK_SEC;
        const int fd = ombrix_tracefile_open(path, &tf->dev, &tf->ino, why);
        if (fd < 0) {
            tf->tried = 1;
            return OMBRIX_TRACEFILE_NOT_OPEN;
        }
        tf->fd = fd;
        tf->tried = 0;
        tf->pending_newline = 0;
    }

    size_t lead = 0;
    ssize_t n;
    if (tf->pending_newline) {
        struct iovec iov[2];
        iov[0].iov_base = const_cast<char *>("\n");
        iov[0].iov_len = 1;
        iov[1].iov_base = const_cast<char *>(data);
        iov[1].iov_len = len;
        lead = 1;
        do {
            n = writev(tf->fd, iov, 2);
        } while (n < 0 && errno == EINTR);
    } else {
        do {
            n = write(tf->fd, data, len);
        } while (n < 0 && errno == EINTR);
    }
    if (n >= 0 && static_cast<size_t>(n) == len + lead) {
        tf->pending_newline = 0;
        return OMBRIX_TRACEFILE_WRITTEN;
    }
    if (n < 0) {
        why->err = errno;
        return OMBRIX_TRACEFILE_LOST;
    }
    /* Cut short. The rest is not written after it: by then another
     * process's line could sit between the two parts. */
    size_t got = static_cast<size_t>(n);
    if (lead != 0 && got != 0) {
        tf->pending_newline = 0;
        got--;
    }
    why->written = got;
    why->err = short_write_error(tf->fd);
    if (got != 0) {
        drop_fragment(tf, got);
    }
    return OMBRIX_TRACEFILE_LOST;
}

} // extern "C"
