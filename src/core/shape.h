/*
 * SQL statement shapes for the repeated-statement (N+1) check: a hash of the
 * statement text with its literal values (digits and quoted parts) left out.
 */
#ifndef OMBRIX_CORE_SHAPE_H
#define OMBRIX_CORE_SHAPE_H

#include <stddef.h>
#include <stdint.h>

#include "src/core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRIX_SHAPE_BUCKETS 64
#define OMBRIX_SHAPE_MAX_BYTES 64

/* djb2 over the first 64 bytes of `sql` that are neither digits nor inside
 * single-quoted parts. An empty text hashes to 5381. */
uint32_t ombrix_sql_shape_hash(const char *sql);

/* The statement's shape as text, by the same folding as the hash but over
 * the whole statement (at most `len` bytes, ending early at a NUL): `key`
 * receives the bytes the hash counts (literals left out), `shown` the
 * statement with each run of digits and each quoted part written as "?"
 * (quoted parts as '?'). Either output may be null. Both are cut to their
 * size minus one and NUL-terminated; each result is the length the output
 * would have had uncut. A null `sql` is an empty text. */
void ombrix_sql_shape_text(const char *sql, size_t len, char *key, size_t key_size, size_t *key_len, char *shown,
                           size_t shown_size, size_t *shown_len);

/* 1 when the request has at least 6 statements and more than 5 of its
 * stored statements fall into one of the 64 shape buckets, else 0. */
uint8_t ombrix_detect_n_plus_one(const ombrix_request_t *req);

#ifdef __cplusplus
}
#endif

#endif
