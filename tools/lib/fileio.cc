#include "tools/lib/fileio.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::tools {

size_t write_all(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    size_t done = 0;
    while (done < n) {
        ssize_t k = write(fd, c + done, n - done);
        if (k > 0) {
            done += static_cast<size_t>(k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            if (poll(&pfd, 1, -1) < 0 && errno != EINTR) {
                break;
            }
        } else {
            if (k == 0) {
                errno = EIO;
            }
            break;
        }
    }
    return done;
}

bool write_all(int fd, const std::string &s)
{
    return write_all(fd, s.data(), s.size()) == s.size();
}

namespace {

std::string unique_tmp_beside(const std::string &path)
{
    const size_t slash = path.rfind('/');
    std::string tmp = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    tmp += '.';
    tmp += slash == std::string::npos ? path : path.substr(slash + 1);
    tmp += ".XXXXXX";
    return tmp;
}

std::string dir_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool fsync_dir(const std::string &dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = fsync(fd) == 0;
    int e = errno;
    close(fd);
    errno = e;
    return ok;
}

struct bytes {
    const void *data;
    size_t n;
};

bool fill_bytes(int fd, const void *ctx)
{
    const bytes *b = static_cast<const bytes *>(ctx);
    return write_all(fd, b->data, b->n) == b->n;
}

} // namespace

replace_result replace_file(const std::string &path, replace_fill fill, const void *ctx, const replace_options &o)
{
    replace_result r;
    std::string tmp = o.tmp.empty() ? unique_tmp_beside(path) : o.tmp;
    const bool unique = tmp.size() >= 6 && tmp.compare(tmp.size() - 6, 6, "XXXXXX") == 0;
    int fd = unique ? mkostemp(tmp.data(), O_CLOEXEC)
                    : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        r.step = replace_step::temp;
        r.error = errno;
        return r;
    }
    bool ok = fill(fd, ctx) && fchmod(fd, o.mode) == 0 && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        r.step = replace_step::write;
        r.error = err;
        return r;
    }
    /* The file is in place; a directory that cannot be synced only means
     * that a crash of the machine may bring back the old one. */
    if (o.sync_dir) {
        fsync_dir(dir_of(path));
    }
    return r;
}

replace_result replace_file(const std::string &path, const void *data, size_t n, const replace_options &o)
{
    const bytes b{data, n};
    return replace_file(path, fill_bytes, &b, o);
}

} // namespace ombrix::tools
