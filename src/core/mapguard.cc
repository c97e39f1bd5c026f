#include "src/core/mapguard.h"

#include <atomic>
#include <cstdint>

#include <sys/mman.h>

namespace {

/* A slot is in use while `len` is non-zero. Writers (add/remove) run in
 * normal code and may be interrupted by the handler at any instruction:
 * add stores `start` before it publishes `len`, remove clears `len` first. */
struct slot {
    std::atomic<uintptr_t> start;
    std::atomic<size_t> len;
    std::atomic<uint32_t> cut;
};

static_assert(std::atomic<uintptr_t>::is_always_lock_free);
static_assert(std::atomic<size_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

slot slots[OMBRIX_MAPGUARD_SLOTS];
std::atomic<uint32_t> generation{0};

slot *find(const void *start)
{
    const auto s = reinterpret_cast<uintptr_t>(start);
    for (slot &e : slots) {
        if (e.len.load(std::memory_order_acquire) != 0 && e.start.load(std::memory_order_relaxed) == s) {
            return &e;
        }
    }
    return nullptr;
}

} // namespace

extern "C" {

int ombrix_mapguard_add(const void *start, size_t len)
{
    if (start == nullptr || len == 0) {
        return -1;
    }
    for (slot &e : slots) {
        if (e.len.load(std::memory_order_relaxed) == 0) {
            e.start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_relaxed);
            e.cut.store(0, std::memory_order_relaxed);
            /* Pairs with the acquire loads of `len` in find and recover. */
            e.len.store(len, std::memory_order_release);
            return 0;
        }
    }
    return -1;
}

void ombrix_mapguard_remove(const void *start)
{
    slot *e = find(start);
    if (e != nullptr) {
        e->len.store(0, std::memory_order_release);
        e->start.store(0, std::memory_order_relaxed);
    }
}

int ombrix_mapguard_is_cut(const void *start)
{
    const slot *e = find(start);
    return (e != nullptr && e->cut.load(std::memory_order_relaxed) != 0) ? 1 : 0;
}

uint32_t ombrix_mapguard_generation(void)
{
    return generation.load(std::memory_order_relaxed);
}

int ombrix_mapguard_recover(const void *addr)
{
    const auto a = reinterpret_cast<uintptr_t>(addr);
    for (slot &e : slots) {
        const size_t len = e.len.load(std::memory_order_acquire);
        const uintptr_t s = e.start.load(std::memory_order_relaxed);
        if (len == 0 || a < s || a - s >= len) {
            continue;
        }
        /* Private zero pages over the whole range: every later access
         * succeeds, nothing reaches the file any more. */
        void *m = mmap(reinterpret_cast<void *>(s), len, PROT_READ | PROT_WRITE,
                       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            return 0;
        }
        e.cut.store(1, std::memory_order_relaxed);
        generation.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    return 0;
}

} // extern "C"
