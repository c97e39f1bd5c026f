/*
 * URI fingerprint: the request URI with every query value replaced by "*"
 * and the parameter names sorted, so that requests differing only in their
 * query values (or in parameter order) share one fingerprint.
 */
#ifndef OMBRIX_CORE_FINGERPRINT_H
#define OMBRIX_CORE_FINGERPRINT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRIX_FP_MAX_PARAMS 32

/* Writes the NUL-terminated fingerprint of `uri` into `out` (`out_size`
 * bytes, at least 8; the trace writer uses 1024). `uri` should contain a
 * '?'; without one the fingerprint is the URI cut to fit. */
void ombrix_fingerprint_uri(const char *uri, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif
