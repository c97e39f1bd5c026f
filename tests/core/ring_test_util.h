/* Helpers shared by the ring tests. */
#ifndef OMBRIX_TESTS_RING_TEST_UTIL_H
#define OMBRIX_TESTS_RING_TEST_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "src/core/ring.h"

namespace ringtest {

/* A start line for forked children: each waits in wait() until the parent
 * calls release(), so that they all start at once. */
struct start_line {
    int fds[2] = {-1, -1};
    start_line()
    {
        if (pipe(fds) != 0) {
            std::abort();
        }
    }
    /* In a child: returns when the parent releases the line (end of file). */
    bool wait()
    {
        close(fds[1]);
        char c;
        return read(fds[0], &c, 1) >= 0;
    }
    /* In the parent, after forking. */
    void release()
    {
        close(fds[0]);
        close(fds[1]);
    }
};

/* Forks `n` children held at `line`; child i runs body(i) once released and
 * exits with its result (3 when the line failed). Returns the pids forked,
 * fewer than `n` only when fork failed. */
template <class Body>
std::vector<pid_t> fork_children(unsigned n, start_line &line, Body body)
{
    std::vector<pid_t> pids;
    for (unsigned i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            break;
        }
        if (pid == 0) {
            _exit(line.wait() ? body(i) : 3);
        }
        pids.push_back(pid);
    }
    return pids;
}

/* A ring over heap memory with a given data-area size. */
struct mem_ring {
    void *mem = nullptr;
    ombrix_ring_t *ring = nullptr;
    explicit mem_ring(uint64_t capacity)
    {
        uint64_t total = capacity + OMBRIX_RING_HEADER_SIZE;
        mem = std::aligned_alloc(64, (total + 63) / 64 * 64);
        ring = ombrix_ring_wrap(mem, total, 1);
    }
    ~mem_ring()
    {
        ombrix_ring_close(ring);
        std::free(mem);
    }
    mem_ring(const mem_ring &) = delete;
    mem_ring &operator=(const mem_ring &) = delete;
    ombrix_ring_header_t *h() const { return ring->header; }
    uint8_t *data() const { return ring->data; }
    bool data_all_zero() const
    {
        for (uint64_t i = 0; i < ring->capacity; i++) {
            if (ring->data[i] != 0) {
                return false;
            }
        }
        return true;
    }
};

inline uint32_t le32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::vector<uint8_t> pattern(uint32_t len, uint8_t seed)
{
    std::vector<uint8_t> v(len);
    for (uint32_t i = 0; i < len; i++) {
        v[i] = static_cast<uint8_t>(seed + i * 7 + 1);
    }
    return v;
}

/* The names in `dir`, without "." and "..". */
inline std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    return names;
}

/* A fresh directory for ring files, removed with its content. */
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char tmpl[] = "/tmp/ombrix-ring-test-XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p != nullptr ? p : "";
    }
    ~temp_dir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (!path.empty() && std::system(cmd.c_str()) != 0) {
            /* best effort */
        }
    }
    std::string file(const char *name) const { return path + "/" + name; }
};

} // namespace ringtest

#endif
