/*
 * Member writers of the trace line (trace_line.h) and the shipper's rows. Keys
 * are literals that include the leading comma where one is needed
 * (",\"ms\":"), so each member is one copy plus its value.
 */
#ifndef OMBRIX_CORE_JSON_MEMBERS_H
#define OMBRIX_CORE_JSON_MEMBERS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "src/core/json.h"
#include "src/core/sbuf.h"

namespace ombrix_json {

/* Nanoseconds as milliseconds. */
inline double ms(uint64_t ns)
{
    return static_cast<double>(ns) / 1000000.0;
}

/* Appends a literal (a key, a bracket) whose length is known when
 * compiling: one inline room check and a fixed-size copy. */
template <size_t N>
inline void lit(ombrix_sbuf_t *b, const char (&s)[N])
{
    if (ombrix_sbuf_fits(b, N - 1)) {
        memcpy(b->data + b->len, s, N - 1);
        b->len += N - 1;
    } else {
        ombrix_sbuf_putn(b, s, N - 1);
    }
}

/* Copies a literal to `p` (room made beforehand); returns the end. */
template <size_t N>
inline char *cat(char *p, const char (&s)[N])
{
    memcpy(p, s, N - 1);
    return p + N - 1;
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

} // namespace ombrix_json

#endif
