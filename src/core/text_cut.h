/*
 * UTF-8 in texts: cutting them to a field size without splitting a
 * character, and telling well-formed sequences from other bytes.
 */
#ifndef OMBRIX_CORE_TEXT_CUT_H
#define OMBRIX_CORE_TEXT_CUT_H

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How many of the `len` bytes of `text` to keep when at most `max` fit.
 * A text that fits is kept whole. A longer one is cut at `max`, moved back
 * over at most three bytes so that the cut does not fall inside a UTF-8
 * multi-byte sequence (the traces are JSON, which strict readers decode as
 * UTF-8). Texts that are not UTF-8 lose at most those three bytes. */
static inline size_t ombrix_text_cut(const char *text, size_t len, size_t max)
{
    if (len <= max) {
        return len;
    }
    size_t n = max;
    /* text[n] is the first byte left out: while it continues a sequence,
     * the sequence's start must go too. */
    for (int back = 0; back < 3 && n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80; back++) {
        n--;
    }
    if (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) {
        return max; /* no sequence start within reach: not UTF-8, plain cut */
    }
    return n;
}

/* Copies `src` (`len` bytes, or fewer when a NUL comes first) into `dst`
 * of `size` bytes (at least 1), cut as ombrix_text_cut cuts it to
 * `size - 1` bytes, and terminates it. A null `src` gives the empty text.
 * Returns the number of bytes copied. */
static inline size_t ombrix_copy_cut(char *dst, size_t size, const char *src, size_t len)
{
    size_t n = 0;
    if (src != NULL) {
        const void *nul = memchr(src, '\0', len);
        if (nul != NULL) {
            len = (size_t)((const char *)nul - src);
        }
        n = ombrix_text_cut(src, len, size - 1);
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
    return n;
}

/* Length of the well-formed UTF-8 sequence at `s` (`n` bytes left): 1 to
 * 4, or 0 when the bytes there are not one (a stray continuation byte, an
 * overlong form, a surrogate, a code point above U+10FFFF, a sequence cut
 * short by the end). */
static inline size_t ombrix_utf8_seq_len(const unsigned char *s, size_t n)
{
    if (n == 0) {
        return 0;
    }
    const unsigned c = s[0];
    if (c < 0x80) {
        return 1;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF; /* range of the second byte */
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) {
            lo = 0xA0; /* below: overlong */
        } else if (c == 0xED) {
            hi = 0x9F; /* above: surrogates */
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) {
            lo = 0x90; /* below: overlong */
        } else if (c == 0xF4) {
            hi = 0x8F; /* above: beyond U+10FFFF */
        }
    } else {
        return 0;
    }
    if (n < len) {
        return 0;
    }
    for (size_t k = 1; k < len; k++) {
        const unsigned b = s[k];
        if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) {
            return 0;
        }
    }
    return len;
}

#ifdef __cplusplus
}
#endif

#endif
