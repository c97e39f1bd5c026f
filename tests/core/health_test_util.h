/* Helpers shared by the health file tests. */
#ifndef OMBRIX_TESTS_HEALTH_TEST_UTIL_H
#define OMBRIX_TESTS_HEALTH_TEST_UTIL_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/core/health.h"
#include "tests/core/ring_test_util.h"

namespace healthtest {

using ringtest::temp_dir;

/* The clock the health file's times come from. time() reads a coarse clock
 * that can lag CLOCK_REALTIME by a tick, so around a second's boundary it
 * could say a time just written lies in the future. */
inline int64_t now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

/* Everything left to read on `fd` (a child's captured standard error). */
inline std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

/* The file's bytes as the struct (zero-filled past a short file). */
inline ombrix_health_t read_file(const std::string &path)
{
    ombrix_health_t h{};
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK); /* a fifo must not block */
    if (fd >= 0) {
        ssize_t n = pread(fd, &h, sizeof h, 0);
        (void)n;
        close(fd);
    }
    return h;
}

inline off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

inline void write_bytes(const std::string &path, const void *bytes, size_t len)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ssize_t n = write(fd, bytes, len);
    (void)n;
    close(fd);
}

/* A valid health file whose crash times are now minus each of `ages`. */
inline void write_crashes(const std::string &path, const std::vector<int64_t> &ages, uint32_t disabled = 0)
{
    ombrix_health_t h{};
    h.magic = OMBRIX_HEALTH_MAGIC;
    h.version = OMBRIX_HEALTH_VERSION;
    h.disabled = disabled;
    const int64_t now = now_s();
    for (size_t i = 0; i < ages.size() && i < OMBRIX_HEALTH_TIMES; i++) {
        h.crash_times[i] = now - ages[i];
    }
    h.crash_count = static_cast<uint32_t>(ages.size());
    h.crash_slot = static_cast<uint32_t>(ages.size());
    h.last_reset = 1000;
    write_bytes(path, &h, sizeof h);
}

} // namespace healthtest

#endif
