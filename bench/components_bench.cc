/*
 * Cost of the observer's accounting for one observed call: a begin and an
 * end callback shaped like the extension's (the profile from a process-wide
 * pointer, the slot from a per-function cache), on a profile that already
 * has an open outer call, as in a request.
 *
 *   components_bench N [counter|clock|shell]
 *
 * With "clock" each callback also reads the monotonic clock as the
 * extension does; otherwise the time is a counter. "shell" runs the same
 * callbacks without the accounting, so the difference to "counter" is the
 * accounting alone. bench/components_bench.sh
 * reads the callbacks' inclusive instruction counts from callgrind.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/core/components.h"

namespace {

ombrix_profile_t *g_profile;
uintptr_t g_slot_cache[64];
uint64_t g_fake_now;
bool g_clock;
bool g_shell; /* callbacks without the accounting: the cost of their shape alone */
volatile uint64_t g_sink;

inline uint64_t now_ns()
{
    return g_clock ? ombrix_now_ns() : ++g_fake_now;
}

} // namespace

/* The shape of an observer callback: profile, slot, clock, then the work. */
template <void (*account)(ombrix_profile_t *, uintptr_t, const void *, uint64_t)>
inline void observer_callback(const char *ed)
{
    ombrix_profile_t *p = g_profile;
    if (p == nullptr) {
        return;
    }
    uintptr_t slot = g_slot_cache[reinterpret_cast<uintptr_t>(ed) & 63];
    uint64_t now = now_ns();
    if (g_shell) {
        g_sink = now + slot;
        return;
    }
    account(p, slot, ed, now);
}

extern "C" [[gnu::noinline]] void bench_observer_begin(const char *ed)
{
    observer_callback<ombrix_profile_begin>(ed);
}

extern "C" [[gnu::noinline]] void bench_observer_end(const char *ed)
{
    observer_callback<ombrix_profile_end>(ed);
}

int main(int argc, char **argv)
{
    long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    g_clock = argc > 2 && std::strcmp(argv[2], "clock") == 0;
    g_shell = argc > 2 && std::strcmp(argv[2], "shell") == 0;
    std::vector<ombrix_comp_t> comps(64);
    std::vector<uint16_t> map(OMBRIX_PROFILE_NAMES);
    auto *p = static_cast<ombrix_profile_t *>(std::calloc(1, sizeof(ombrix_profile_t)));
    p->comps = comps.data();
    p->map = map.data();
    p->comp_max = 64;
    p->on = 1;
    g_profile = p;
    for (uintptr_t &s : g_slot_cache) {
        s = 1;
    }
    static char eds[65];
    /* An outer call stays open, like the script's caller. */
    bench_observer_begin(&eds[64]);
    for (long i = 0; i < n; i++) {
        bench_observer_begin(&eds[i & 63]);
        bench_observer_end(&eds[i & 63]);
    }
    std::printf("%ld calls: component calls %u, self %llu ns, outer child %llu ns\n", n, comps[0].calls,
                static_cast<unsigned long long>(comps[0].self_ns),
                static_cast<unsigned long long>(p->stack[0].child_ns));
    std::free(p);
    return 0;
}
