/*
 * Comma-separated lists of URI prefixes: the ignore list
 * (ombrix.ignore_uris) and the profiler's list (ombrix.profile_url). The
 * two settings are documented with different blank handling, kept as
 * they are; the list is matched in one place.
 */
#ifndef OMBRIX_CORE_PREFIX_LIST_H
#define OMBRIX_CORE_PREFIX_LIST_H

#ifdef __cplusplus
extern "C" {
#endif

/* How blanks around an entry are treated. */
enum {
    /* ombrix.ignore_uris: leading spaces (0x20) of an entry are skipped;
     * tabs and trailing spaces are part of it. */
    OMBRIX_PREFIX_SKIP_LEADING_SPACES = 0,
    /* ombrix.profile_url: spaces and tabs before and after an entry are
     * trimmed; inner ones stay. */
    OMBRIX_PREFIX_TRIM_BLANKS = 1
};

/* 1 when `uri` begins with one of the entries of `list`, else 0. Entries
 * are separated by commas; an entry that is empty (after its blanks, as
 * `blanks` says) is skipped. The comparison is a case-sensitive prefix
 * test. A null `uri` or `list` gives 0. Allocates nothing. */
int ombrix_prefix_list_match(const char *uri, const char *list, int blanks);

#ifdef __cplusplus
}
#endif

#endif
