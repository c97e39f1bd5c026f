/*
 * The ignore list: comma-separated URI prefixes that are never traced.
 */
#ifndef OMBRIX_CORE_IGNORE_H
#define OMBRIX_CORE_IGNORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when `uri` begins with one of the entries of `list`. Entries are
 * separated by commas (empty entries between commas do not exist); leading
 * blanks (0x20) of an entry are skipped, everything else, tabs and trailing
 * blanks included, is part of it. An entry that is empty after its blanks
 * is skipped. The comparison is a case-sensitive prefix test. Null or empty
 * list or URI: not ignored. Allocates nothing. */
int ombrix_uri_ignored(const char *list, const char *uri);

#ifdef __cplusplus
}
#endif

#endif
