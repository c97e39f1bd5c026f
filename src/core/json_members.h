/*
 * Member writers shared by the trace line and the collector's line. Keys
 * are literals that include the leading comma where one is needed
 * (",\"ms\":"), so each member is one copy plus its value.
 */
#ifndef OMBRIX_CORE_JSON_MEMBERS_H
#define OMBRIX_CORE_JSON_MEMBERS_H

#include <stdint.h>

#include "src/core/json.h"
#include "src/core/sbuf.h"

namespace ombrix_json {

/* Nanoseconds as milliseconds. */
inline double ms(uint64_t ns)
{
    return static_cast<double>(ns) / 1000000.0;
}

inline void u64(ombrix_sbuf_t *b, const char *k, unsigned long long v)
{
    ombrix_sbuf_puts(b, k);
    ombrix_sbuf_put_u64(b, v);
}

inline void fixed(ombrix_sbuf_t *b, const char *k, double v, int decimals)
{
    ombrix_sbuf_puts(b, k);
    ombrix_sbuf_put_fixed(b, v, decimals);
}

}  // namespace ombrix_json

#endif
