/*
 * Memory-ordering helpers for data shared between processes through a
 * mapping (the ring file). Every access to a shared field that another
 * process may touch at the same time goes through one of these, so the
 * ordering each one provides is named at the call site.
 *
 * They wrap std::atomic_ref: the shared objects are plain integers inside
 * a mapped file (the layout is a file format), not std::atomic members.
 * Only lock-free widths are accepted, because a lock-based atomic would
 * keep its lock in this process and protect nothing across processes.
 *
 * C++ only; the C-compatible surface lives in ring.h.
 */
#ifndef OMBRIX_CORE_ATOMICS_H
#define OMBRIX_CORE_ATOMICS_H

#include <atomic>
#include <cstdint>

namespace ombrix::atomics {

template <typename T>
concept shared_word = std::atomic_ref<T>::is_always_lock_free;

static_assert(std::atomic_ref<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

/* Load that sees everything the matching store_release (or successful
 * compare_exchange) made visible before it. The caller's comment names the
 * release it pairs with. */
template <shared_word T>
inline T load_acquire(const T *p)
{
    return std::atomic_ref<T>(*const_cast<T *>(p)).load(std::memory_order_acquire);
}

/* Single-copy atomic load without ordering: for statistics and for fields
 * only this process writes. */
template <shared_word T>
inline T load_relaxed(const T *p)
{
    return std::atomic_ref<T>(*const_cast<T *>(p)).load(std::memory_order_relaxed);
}

/* Store that publishes every earlier write of this process to whoever
 * observes the value with load_acquire. */
template <shared_word T>
inline void store_release(T *p, T v)
{
    std::atomic_ref<T>(*p).store(v, std::memory_order_release);
}

/* Single-copy atomic store without ordering (initialisation before the
 * object is shared, or fields no other process reads concurrently). */
template <shared_word T>
inline void store_relaxed(T *p, T v)
{
    std::atomic_ref<T>(*p).store(v, std::memory_order_relaxed);
}

/* Sequentially consistent compare-and-swap: replaces *p by `desired` when
 * it still holds `expected`. Returns true on success. On success it acts as
 * both acquire and release. */
template <shared_word T>
inline bool compare_swap(T *p, T expected, T desired)
{
    return std::atomic_ref<T>(*p).compare_exchange_strong(expected, desired, std::memory_order_seq_cst,
                                                          std::memory_order_acquire);
}

/* Atomic increment for counters; no ordering with other data. */
template <shared_word T>
inline T fetch_add_relaxed(T *p, T v)
{
    return std::atomic_ref<T>(*p).fetch_add(v, std::memory_order_relaxed);
}

} // namespace ombrix::atomics

#endif
