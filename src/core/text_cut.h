/*
 * Cutting texts to a field size without splitting a UTF-8 character.
 */
#ifndef OMBRIX_CORE_TEXT_CUT_H
#define OMBRIX_CORE_TEXT_CUT_H

#include <stddef.h>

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
    for (int back = 0; back < 3 && n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80;
         back++) {
        n--;
    }
    if (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) {
        return max; /* no sequence start within reach: not UTF-8, plain cut */
    }
    return n;
}

#ifdef __cplusplus
}
#endif

#endif
