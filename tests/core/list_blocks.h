/* Test records keep their statements and HTTP calls in one vector; these
 * point a record's list blocks into it (the layout allows blocks anywhere). */
#ifndef OMBRIX_TESTS_LIST_BLOCKS_H
#define OMBRIX_TESTS_LIST_BLOCKS_H

#include <vector>

#include "src/core/record.h"

namespace tracetest {

template <typename T>
void point_blocks(T *(&out)[OMBRIX_LIST_BLOCKS], std::vector<T> &v, unsigned first)
{
    for (unsigned b = 0; b < OMBRIX_LIST_BLOCKS; b++) {
        const unsigned start = ombrix_list_block_start(b, first);
        out[b] = start < v.size() ? v.data() + start : nullptr;
    }
}

inline void point_queries(ombrix_request_t &r, std::vector<ombrix_query_t> &v)
{
    point_blocks(r.queries, v, OMBRIX_QUERY_BLOCK0);
}

inline void point_http_calls(ombrix_request_t &r, std::vector<ombrix_http_call_t> &v)
{
    point_blocks(r.http_calls, v, OMBRIX_HTTP_BLOCK0);
}

} // namespace tracetest

#endif
