#include "src/core/span_ids.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace {

struct generator {
    uint64_t s[4];
    uint64_t seeded; /* 0 in a new page, and in a wiped one after fork */
};

/* Where the state lives: a page of its own that a fork child sees zeroed,
 * or, where the kernel has no MADV_WIPEONFORK (before Linux 4.14), this one,
 * zeroed by the fork handler. Null until the first draw. */
generator *g_gen;
generator g_fallback;
bool g_fork_handler;

inline uint64_t rotl(uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

/* xoshiro256** (Blackman and Vigna): output, then the state's step. */
inline uint64_t next(generator *g)
{
    uint64_t *s = g->s;
    const uint64_t out = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return out;
}

uint64_t splitmix64(uint64_t *x)
{
    uint64_t z = (*x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

/* `n` bytes from getrandom(2) without waiting for the pool (it only waits
 * early in boot), else from /dev/urandom. Returns 0 when neither gave all
 * of them. */
int kernel_bytes(void *buf, size_t n)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, GRND_NONBLOCK);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (got == n) {
        return 1;
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fd);
    return got == n;
}

void child_after_fork()
{
    g_fallback.seeded = 0;
}

/* The state's home, chosen once per process (a fork child keeps it). */
generator *home()
{
    if (g_gen != nullptr) {
        return g_gen;
    }
#ifdef MADV_WIPEONFORK
    const long page = sysconf(_SC_PAGESIZE);
    const size_t size = page > 0 ? static_cast<size_t>(page) : 4096;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
        if (madvise(p, size, MADV_WIPEONFORK) == 0) {
            g_gen = static_cast<generator *>(p);
            return g_gen;
        }
        munmap(p, size);
    }
#endif
    /* registered once; the C library drops it when the module is unloaded */
    if (!g_fork_handler) {
        g_fork_handler = pthread_atfork(nullptr, nullptr, child_after_fork) == 0;
    }
    g_gen = &g_fallback;
    return g_gen;
}

__attribute__((noinline)) generator *seed()
{
    generator *g = home();
    uint64_t s[4];
    if (!kernel_bytes(s, sizeof s)) {
        /* no kernel source at all: what differs between processes and
         * between calls, spread over the state */
        struct timespec rt, mono;
        clock_gettime(CLOCK_REALTIME, &rt);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        uint64_t x = static_cast<uint64_t>(rt.tv_sec) * 1000000000ull + static_cast<uint64_t>(rt.tv_nsec);
        x ^= (static_cast<uint64_t>(mono.tv_nsec) << 32) ^ static_cast<uint64_t>(getpid());
        x ^= reinterpret_cast<uintptr_t>(&x) ^ (reinterpret_cast<uintptr_t>(g) << 16);
        for (uint64_t &w : s) {
            w = splitmix64(&x);
        }
    }
    if ((s[0] | s[1] | s[2] | s[3]) == 0) {
        s[0] = 1; /* the one state the generator cannot leave */
    }
    memcpy(g->s, s, sizeof s);
    g->seeded = 1;
    return g;
}

inline generator *ready()
{
    generator *g = g_gen;
    if (__builtin_expect(g == nullptr || g->seeded == 0, 0)) {
        g = seed();
    }
    return g;
}

} // namespace

extern "C" void ombrix_span_id_new(uint8_t out[OMBRIX_SPAN_ID_SIZE])
{
    generator *g = ready();
    uint64_t x;
    do {
        x = next(g);
    } while (x == 0); /* all zeroes is no valid id ("parent-id") */
    memcpy(out, &x, sizeof x);
}

extern "C" void ombrix_trace_id_new(uint8_t out[OMBRIX_TRACE_ID_SIZE])
{
    generator *g = ready();
    uint64_t hi, lo;
    do {
        hi = next(g);
        lo = next(g);
    } while ((hi | lo) == 0); /* nor for a trace-id ("trace-id") */
    memcpy(out, &hi, sizeof hi);
    memcpy(out + sizeof hi, &lo, sizeof lo);
}

extern "C" void ombrix_span_ids_after_fork(void)
{
    if (g_gen != nullptr) {
        g_gen->seeded = 0;
    }
}

extern "C" void ombrix_span_ids_set_state(const uint64_t state[4])
{
    generator *g = home();
    if ((state[0] | state[1] | state[2] | state[3]) == 0) {
        g->seeded = 0;
        return;
    }
    memcpy(g->s, state, sizeof g->s);
    g->seeded = 1;
}
