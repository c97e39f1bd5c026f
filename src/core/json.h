/*
 * JSON string escaping shared by the JSONL writer and the collector.
 */
#ifndef OMBRIX_CORE_JSON_H
#define OMBRIX_CORE_JSON_H

#include "src/core/sbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends `s` (NUL-terminated) as a quoted JSON string. Tab, line feed,
 * carriage return, quote and backslash get their short escapes, other bytes
 * below 0x20 become \u00XX; every byte from 0x20 up (0x7F and non-ASCII
 * included) is copied unchanged, with no UTF-8 check. */
void ombrix_json_escape(ombrix_sbuf_t *b, const char *s);

/* The same for a text of known length, stopping at the first NUL. */
void ombrix_json_escape_n(ombrix_sbuf_t *b, const char *s, size_t n);

#ifdef __cplusplus
}
#endif

#endif
