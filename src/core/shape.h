/*
 * SQL statement shapes for the repeated-statement (N+1) check: a hash of the
 * statement text with its literal values (digits and quoted parts) left out.
 */
#ifndef OMBRIX_CORE_SHAPE_H
#define OMBRIX_CORE_SHAPE_H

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

/* 1 when the request has at least 6 statements and more than 5 of its
 * stored statements fall into one of the 64 shape buckets, else 0. */
uint8_t ombrix_detect_n_plus_one(const ombrix_request_t *req);

#ifdef __cplusplus
}
#endif

#endif
