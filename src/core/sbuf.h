/*
 * Growable text buffer used by the JSONL writer and the collector.
 *
 * The buffer owns `data` (C heap). After every successful append
 * len + 1 <= cap: one spare byte always remains for a formatter's NUL.
 * A failed growth leaves data/len/cap unchanged, drops the append and sets
 * the sticky `failed` flag, so a caller that builds a whole record can
 * tell the record is incomplete and discard it.
 */
#ifndef OMBRIX_CORE_SBUF_H
#define OMBRIX_CORE_SBUF_H

#include <stddef.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ombrix_sbuf_t {
    char *data;
    size_t len;
    size_t cap;
    int failed;
} ombrix_sbuf_t;

/* Growth allocator, replaceable so tests can make growth fail. Defaults to
 * realloc. */
typedef void *(*ombrix_sbuf_realloc_fn)(void *ptr, size_t size);
void ombrix_sbuf_set_allocator(ombrix_sbuf_realloc_fn fn);

/* Makes room for `extra` more bytes plus one spare byte. Returns 0 when the
 * room is there, -1 when growth failed (buffer unchanged, `failed` set). */
int ombrix_sbuf_reserve(ombrix_sbuf_t *b, size_t extra);

/* Whether `extra` more bytes and the spare byte fit without growing: the
 * check every append makes first, inline so a writer that appends many
 * small pieces pays one compare for each. */
static inline int ombrix_sbuf_fits(const ombrix_sbuf_t *b, size_t extra)
{
    return b->cap - b->len > extra;
}

void ombrix_sbuf_putc(ombrix_sbuf_t *b, char c);
/* Appends the NUL-terminated text without its NUL. */
void ombrix_sbuf_puts(ombrix_sbuf_t *b, const char *s);
void ombrix_sbuf_putn(ombrix_sbuf_t *b, const char *s, size_t n);
/* Appends formatted text (printf formats). */
void ombrix_sbuf_printf(ombrix_sbuf_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ombrix_sbuf_vprintf(ombrix_sbuf_t *b, const char *fmt, va_list ap);

/* Fast number appends producing the same text as "%lu" and "%.Nf". */
void ombrix_sbuf_put_u64(ombrix_sbuf_t *b, unsigned long long v);
void ombrix_sbuf_put_fixed(ombrix_sbuf_t *b, double v, int decimals);
/* Nanoseconds as milliseconds: the same text as put_fixed of
 * (double)ns / 1e6 with 3 decimals, mostly without the double. */
void ombrix_sbuf_put_ms3(ombrix_sbuf_t *b, unsigned long long ns);

/* The same two numbers written into the caller's array of at least _MAX
 * bytes (no NUL), for a writer that makes room once for several members;
 * each returns the end of what it wrote. */
#define OMBRIX_FMT_U64_MAX 20
#define OMBRIX_FMT_MS3_MAX 24
char *ombrix_fmt_u64(char *out, unsigned long long v);
char *ombrix_fmt_ms3(char *out, unsigned long long ns);

/* Releases the data and zeroes the buffer. */
void ombrix_sbuf_free(ombrix_sbuf_t *b);

#ifdef __cplusplus
}

/* Appends what `fill(out)` writes into `out`, at most Max bytes, returning
 * the end of what it wrote: in place when the room is there (one check for
 * several members), otherwise built aside and appended as putn does. */
template <size_t Max, typename F>
inline void ombrix_sbuf_put_with(ombrix_sbuf_t *b, F fill)
{
    if (ombrix_sbuf_fits(b, Max)) {
        char *at = b->data + b->len;
        b->len += static_cast<size_t>(fill(at) - at);
        return;
    }
    char tmp[Max];
    ombrix_sbuf_putn(b, tmp, static_cast<size_t>(fill(tmp) - tmp));
}
#endif

#endif
