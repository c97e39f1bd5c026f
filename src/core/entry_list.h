/*
 * The block lists that hold a request's stored statements and HTTP calls
 * (layout in record.h): where the next entry goes, growth by whole blocks,
 * release. Engine-free: the allocator is passed in.
 */
#ifndef OMBRIX_CORE_ENTRY_LIST_H
#define OMBRIX_CORE_ENTRY_LIST_H

#include <stddef.h>
#include <stdint.h>

#include "src/core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ombrix_list_env_t {
    /* Allocates one block of `size` bytes; its contents need not be zeroed.
     * A null result leaves the list as it was: the entry is then counted
     * and timed but not stored. */
    void *(*alloc)(size_t size);
    /* Releases a block `alloc` gave. */
    void (*release)(void *ptr);
    /* Fills at most `max_frames` frames of the current call stack and
     * returns how many it filled; may be null (no backtraces). */
    uint8_t (*backtrace)(ombrix_frame_t *frames, uint8_t max_frames);
} ombrix_list_env_t;

#ifdef __cplusplus
}

namespace ombrix_list {

/* Entry `index` of the list, allocating the block it starts when needed;
 * null when the list is full (`Cap`) or the block was refused. Entries are
 * filled in order, one per counted call, so a new block is needed exactly
 * when index == alloc. Once a block was refused the count runs ahead of the
 * list, which then stays as it is for the rest of the request: storing past
 * the gap would leave an unwritten entry among the stored ones. */
template <typename T, unsigned First, unsigned Cap>
T *slot(T *(&blocks)[OMBRIX_LIST_BLOCKS], uint16_t &alloc, unsigned index, const ombrix_list_env_t *env)
{
    static_assert((First & (First - 1)) == 0, "first block is a power of two");
    static_assert(Cap > 4 * First && Cap <= 8 * First, "four blocks reach the cap");
    if (index >= Cap || index > alloc) {
        return nullptr;
    }
    if (index == alloc) {
        const unsigned b = ombrix_list_block(alloc, First);
        const unsigned start = ombrix_list_block_start(b, First);
        unsigned size = b == 0 ? First : First << (b - 1);
        if (start + size > Cap) {
            size = Cap - start;
        }
        void *p = env->alloc(static_cast<size_t>(size) * sizeof(T));
        if (p == nullptr) {
            return nullptr;
        }
        blocks[b] = static_cast<T *>(p);
        alloc = static_cast<uint16_t>(start + size);
    }
    const unsigned b = ombrix_list_block(index, First);
    return &blocks[b][index - ombrix_list_block_start(b, First)];
}

template <typename T>
void release(T *(&blocks)[OMBRIX_LIST_BLOCKS], uint16_t &alloc, const ombrix_list_env_t *env)
{
    for (T *&block : blocks) {
        if (block != nullptr) {
            env->release(block);
            block = nullptr;
        }
    }
    alloc = 0;
}

/* Adds one to a 16-bit count that stops at its maximum instead of wrapping. */
inline void count_one(uint16_t &count)
{
    if (count != UINT16_MAX) {
        count++;
    }
}

} // namespace ombrix_list

#endif

#endif
