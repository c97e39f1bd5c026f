/*
 * Control file: a small file in /dev/shm through which an operator's tool
 * switches profiling on for chosen document roots for a limited time. Every
 * PHP worker maps it read-only; one writer (tools/ombrix-control) changes it.
 *
 *   offset 0    header, 64 bytes    magic, version, seq, entry_count,
 *                                   max_entries, updated_at
 *   offset 64   256 entries of 160 bytes each
 *   total       41024 bytes (a longer file is read only up to there)
 *
 * All integers are little-endian. `seq` is a sequence lock: odd while the
 * writer changes the file in place, even when the contents are consistent.
 * Readers never write and never wait; a read that meets an odd or moving
 * `seq` three times gives up. docs/control.md describes the writer's duties.
 *
 * Only a regular file owned by root or by the reading process's effective
 * user is mapped; a symlink or a file of another owner counts as missing.
 *
 * Everything here is engine-free and callable from C.
 */
#ifndef OMBRIX_CORE_CONTROL_H
#define OMBRIX_CORE_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include "src/core/defaults.h"
#include "src/core/filecheck.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRIX_CTRL_MAGIC 0x4F425843u /* "CXBO" read as little-endian bytes */
#define OMBRIX_CTRL_VERSION 1u
#define OMBRIX_CTRL_HEADER_SIZE 64u
#define OMBRIX_CTRL_ENTRY_SIZE 160u
#define OMBRIX_CTRL_MAX_ENTRIES 256u
#define OMBRIX_CTRL_FILE_SIZE 41024u /* header + 256 entries */
#define OMBRIX_CTRL_PREFIX_SIZE 136u
#define OMBRIX_CTRL_FLAG_ENABLED 1u
/* A process looks at the control path at most once per this many seconds. */
#define OMBRIX_CTRL_RETRY_SEC 5u
/* The writer tool's default, the same as the extension's. */
#define OMBRIX_CTRL_DEFAULT_PATH OMBRIX_DEFAULT_CONTROL_PATH
/* Which files a worker maps, as rules of ombrix_file_refusal: a regular
 * file of root or of the worker's effective user that nobody else may
 * write (and at least OMBRIX_CTRL_FILE_SIZE bytes long). */
#define OMBRIX_CTRL_FILE_RULES OMBRIX_FILE_ROOT_OK

typedef struct ombrix_ctrl_header_t {
    uint32_t magic;
    uint32_t version;
    uint32_t seq;         /* odd while the writer is changing the file */
    uint32_t entry_count; /* entries in use, counted from entry 0 */
    uint32_t max_entries; /* slots the writer uses, 1..256 */
    uint32_t reserved;
    uint64_t updated_at; /* writer's last update, passed on as is */
    uint8_t _pad[32];
} ombrix_ctrl_header_t;

typedef struct ombrix_ctrl_entry_t {
    uint64_t docroot_hash; /* ombrix_ctrl_hash of the document root */
    uint64_t until;        /* expiry, seconds since the epoch; 0 = empty slot */
    uint16_t sample_rate;  /* percent; above 100 reads as 100 */
    uint16_t flags;        /* bit 0: enabled */
    uint32_t reserved;
    char url_prefix[OMBRIX_CTRL_PREFIX_SIZE]; /* NUL-terminated, "" = every URI */
} ombrix_ctrl_entry_t;

/* Filled by a successful ombrix_control_lookup, in the caller's memory. */
typedef struct ombrix_ctrl_match_t {
    char url_prefix[OMBRIX_CTRL_PREFIX_SIZE]; /* byte 135 always NUL */
    uint16_t sample_rate;                     /* capped at 100 */
    uint64_t until;
} ombrix_ctrl_match_t;

/* FNV-1a 64-bit over exactly `len` bytes; the key of an entry. No case
 * folding, trimming or slash handling: writer and reader hash the same
 * bytes. */
uint64_t ombrix_ctrl_hash(const void *s, size_t len);

/* The length of the document root `docroot` (`len` bytes) without its
 * trailing slashes, the root "/" kept: "/var/www/shop/" and "/var/www/shop"
 * name one document root. Writer and worker hash that many bytes. */
size_t ombrix_ctrl_docroot_len(const char *docroot, size_t len);

/* 1 if the header has the magic, the version and 1..256 slots, else 0. */
int ombrix_ctrl_header_valid(const ombrix_ctrl_header_t *h);

/* Entries to examine: `entry_count`, never more than `max_entries` or 256. */
uint32_t ombrix_ctrl_entries_in_use(const ombrix_ctrl_header_t *h);

/* One try at a consistent copy of the file mapped at `h` (the header,
 * followed by the entries): copies up to `max` raw entries under the
 * sequence lock and returns their number, or -1 when `seq` was odd or moved
 * meanwhile. `*seq` (may be null) gets the sequence value only on success;
 * `*updated_at` (may be null) gets the header's value when `seq` was even
 * at the start. No waiting, no system call. */
int ombrix_ctrl_copy_entries(const ombrix_ctrl_header_t *h, ombrix_ctrl_entry_t *entries, uint32_t max, uint32_t *seq,
                             uint64_t *updated_at);

/* Rate-limited (re)open: at most one look at `path` per 5 seconds of `now`
 * (seconds since the epoch). Maps a new acceptable file, unmaps when the file
 * is gone or no longer acceptable (wrong type or owner), keeps the current
 * mapping when the replacement is invalid. Silent. A null or empty `path`
 * changes nothing. */
void ombrix_control_maybe_open(const char *path, uint64_t now);

/* 1 if a control file is mapped, else 0. */
int ombrix_control_mapped(void);

/* 1 and `*out` filled if an enabled, unexpired entry (now < until) matches
 * the document root; 0 otherwise (then `*out` is untouched). No system call.
 * Gives 0 after three reads that meet an odd or changing sequence. */
int ombrix_control_lookup(const char *docroot, size_t docroot_len, uint64_t now, ombrix_ctrl_match_t *out);

/* Copies up to `max` raw entries (all slots in use, enabled or not) into the
 * caller's array; returns their number, or -1 if nothing is mapped or no
 * consistent copy could be taken. `seq` and `updated_at` may be null. */
int ombrix_control_snapshot(ombrix_ctrl_entry_t *entries, int max, uint32_t *seq, uint64_t *updated_at);

/* Unmaps the file and resets the reader, except the time of the last
 * attempt (the 5-second spacing survives a close). */
void ombrix_control_close(void);

/* Internal step of ombrix_control_maybe_open: maps `path` if acceptable.
 * Returns 1 when a new file was mapped, 0 otherwise (callers may ignore it). */
int ombrix_control_open(const char *path);

/* Number of stat calls made by ombrix_control_maybe_open in this process;
 * lets tests and status pages see the rate limit at work. */
uint64_t ombrix_control_stat_count(void);

#ifdef __cplusplus
}
#endif

#endif
