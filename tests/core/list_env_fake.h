/* A block allocator for the list recorders' tests: C heap blocks filled
 * with garbage (nothing may rely on zeroed blocks), every allocation noted,
 * refusal on demand, and a release that must match an allocation. */
#ifndef OMBRIX_TESTS_LIST_ENV_FAKE_H
#define OMBRIX_TESTS_LIST_ENV_FAKE_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "src/core/entry_list.h"

namespace listtest {

struct fake_heap {
    std::vector<size_t> blocks; /* bytes of each block allocated, in order */
    std::vector<void *> live;
    bool refuse = false;
    int backtraces = 0;

    void reset()
    {
        blocks.clear();
        refuse = false;
        backtraces = 0;
    }

    /* Entries per block for entries of `entry_size` bytes. */
    std::vector<size_t> entries(size_t entry_size) const
    {
        std::vector<size_t> out;
        for (size_t b : blocks) {
            out.push_back(b / entry_size);
        }
        return out;
    }
};

inline fake_heap g_heap;

inline void *fake_alloc(size_t size)
{
    if (g_heap.refuse) {
        return nullptr;
    }
    g_heap.blocks.push_back(size);
    void *p = malloc(size);
    memset(p, 0xA5, size);
    g_heap.live.push_back(p);
    return p;
}

inline void fake_release(void *p)
{
    auto it = std::find(g_heap.live.begin(), g_heap.live.end(), p);
    ASSERT_NE(it, g_heap.live.end()) << "released a block it was not given";
    g_heap.live.erase(it);
    free(p);
}

} // namespace listtest

#endif
