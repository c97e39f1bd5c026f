/*
 * Shared-memory ring: a file in /dev/shm mapped by every PHP worker (many
 * writers) and by one collector (the reader).
 *
 *   offset 0    fixed description   magic, version, capacity, total_size
 *   offset 64   writer side         write_pos, record_count, drop_count
 *   offset 128  reader side         read_pos
 *   offset 192  data area           `capacity` bytes of records
 *
 * Positions count bytes since creation and never wrap; position p lives at
 * data offset p % capacity. Records are framed by a 5-byte header (length
 * including the header, type) and occupy 8-byte aligned slots. docs/ring.md
 * has the full picture, the publication order and the reader's recovery
 * rules.
 *
 * Everything here is engine-free and callable from C.
 */
#ifndef OMBRIX_CORE_RING_H
#define OMBRIX_CORE_RING_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "src/core/path_expand.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRIX_RING_MAGIC 0x4F425852u /* "RXBO" read as little-endian bytes */
#define OMBRIX_RING_VERSION 5u
#define OMBRIX_RING_HEADER_SIZE 192u
/* Smallest accepted requested size: 64 KiB of data plus the header. */
#define OMBRIX_RING_MIN_SIZE 65728ull
#define OMBRIX_RING_DEFAULT_SIZE 33554432ull
/* Largest payload of one record. */
#define OMBRIX_RING_MAX_PAYLOAD 1048576u
/* Record header: 4-byte length (header included) + 1-byte type. */
#define OMBRIX_RING_REC_HEADER 5u
/* Slots are multiples of this. */
#define OMBRIX_RING_SLOT_ALIGN 8u

/* Record types. */
enum ombrix_rec_type {
    OMBRIX_REC_TRACE = 0x00, /* binary trace record, first layout (binrec.h) */
    /* 0x01..0x0F: later layouts of the trace record (binrec.h,
     * OMBRIX_TRACE_REC_TYPE); 0x10..0xFD: free for other record types,
     * handed out like 0x00 */
    OMBRIX_REC_BUSY = 0xFE, /* reserved and being written */
    OMBRIX_REC_PAD = 0xFF   /* filler up to the end of the data area */
};

/* Results of ombrix_ring_read. */
enum ombrix_ring_read_result {
    OMBRIX_RING_OK = 0,
    OMBRIX_RING_EMPTY = -1,     /* nothing to take now */
    OMBRIX_RING_TOO_SMALL = -2, /* buffer too small; record stays */
    OMBRIX_RING_CORRUPT = -3    /* positions in the header are impossible */
};

#if defined(__cplusplus)
#define OMBRIX_LINE_ALIGN alignas(64)
#else
#define OMBRIX_LINE_ALIGN _Alignas(64)
#endif

/* File header, 192 bytes, little-endian. Three 64-byte lines: what never
 * changes, what writers change, what the reader changes. */
typedef struct ombrix_ring_header_t {
    OMBRIX_LINE_ALIGN uint32_t magic;
    uint32_t version;
    uint64_t capacity;   /* bytes in the data area */
    uint64_t total_size; /* bytes in the file, multiple of 64 */
    uint8_t _pad0[40];
    OMBRIX_LINE_ALIGN uint64_t write_pos; /* next reservation */
    uint64_t record_count;                /* records published */
    uint64_t drop_count;                  /* records refused: ring full */
    uint8_t _pad1[40];
    OMBRIX_LINE_ALIGN uint64_t read_pos; /* next record to read, <= write_pos */
    uint8_t _pad2[56];
} ombrix_ring_header_t;

/* Record header at the start of every slot (accessed field by field with
 * atomics; the struct documents the layout). */
typedef struct __attribute__((packed)) ombrix_ring_record_t {
    uint32_t record_len; /* 5 + payload length; 0 = nothing written yet */
    uint8_t record_type;
} ombrix_ring_record_t;

/* Process-local handle. Never stored in shared memory. */
typedef struct ombrix_ring_t {
    ombrix_ring_header_t *header; /* start of the mapping */
    uint8_t *data;                /* header + 192 */
    size_t mmap_size;             /* 0 for a ring over caller memory */
    char *path;                   /* own copy, may be null */
    int is_owner;                 /* made by ombrix_ring_create: may remove the file */
    pid_t owner_pid;              /* pid that made the handle when is_owner (informative) */
    /* Descriptor kept open for the life of a writer's handle; it holds the
     * use lock that marks this process (and its forked children) as a user
     * of the file. -1 for readers and rings over caller memory. */
    int lock_fd;
    dev_t file_dev; /* the file mapped, to notice a replacement at `path` */
    ino_t file_ino;
    /* Capacity checked when the handle was made; the live header value is
     * never trusted again (another process could rewrite it). */
    uint64_t capacity;
    /* Reader-side recovery state (see ombrix_ring_read). */
    uint64_t stall_timeout_ns; /* 0: wait for ever */
    uint64_t stall_pos;
    uint64_t stall_since_ns; /* 0: no stall being timed */
    uint64_t stall_skips;    /* slots skipped after the time-out */
    uint64_t resyncs;        /* invalid headers stepped over */
} ombrix_ring_t;

/* Default time a reader waits on a reserved but unpublished slot before it
 * assumes the writer died and skips it. */
#define OMBRIX_RING_STALL_TIMEOUT_NS 2000000000ull

/* The ring size rule of the settings: values below OMBRIX_RING_MIN_SIZE,
 * negative ones included, become OMBRIX_RING_DEFAULT_SIZE. */
uint64_t ombrix_ring_effective_size(long long configured);

/* Joins the shared ring at `path`, or creates it (mode 0600, umask ignored)
 * when the path is free. An existing ring of this version and size, owned
 * by root or the effective user and writable by nobody else, is used as it
 * is, records and all. Any
 * other file there is replaced by a fresh ring, published under the path
 * without touching the old file, but only when nobody uses it; otherwise
 * the result is null with errno EBUSY. The handle keeps a descriptor whose
 * lock marks the process, and every process forked from it, as a user;
 * whichever of them closes the handle last (ombrix_ring_close) removes the
 * file, provided no other process uses it either. Null on any failure. */
ombrix_ring_t *ombrix_ring_create(const char *path, size_t size);

/* The same for a per-user ring: the mode is forced (umask ignored), an
 * existing file may be writable by the group only when `mode` is, and the
 * file is never removed. */
ombrix_ring_t *ombrix_ring_attach(const char *path, size_t size, mode_t mode);

/* Results of ombrix_ring_at_path. */
enum ombrix_ring_path_state {
    OMBRIX_RING_PATH_SAME = 1,  /* the path names the mapped file */
    OMBRIX_RING_PATH_OTHER = 0, /* it names another file: the ring was replaced */
    OMBRIX_RING_PATH_GONE = -1  /* nothing there (or no path, or stat failed) */
};

/* One stat of the handle's path, compared with the mapped file. */
int ombrix_ring_at_path(const ombrix_ring_t *ring);

/* Reader entry point: maps an existing ring. Rejects files whose header
 * does not describe the mapping exactly. Returns null on failure. */
ombrix_ring_t *ombrix_ring_open(const char *path);

/* A ring laid over caller memory (64-byte aligned, `total_size` bytes, at
 * least 192 + 8, data area a multiple of 4). With `init` the header is
 * initialised and the data area zeroed. Closing it frees only the handle.
 * For in-process use: tests and benchmarks. */
ombrix_ring_t *ombrix_ring_wrap(void *mem, uint64_t total_size, int init);

/* Unmaps, gives up the use lock and frees. A shared ring's handle removes
 * the file when no process is left that uses it: not this one, not one
 * forked from it, not another joiner (see ombrix_ring_create). Null is
 * accepted. */
void ombrix_ring_close(ombrix_ring_t *ring);

/* Publishes one record. Returns 0, or -1 when refused: null handle or
 * payload, length 0 or above OMBRIX_RING_MAX_PAYLOAD, a reserved type
 * (0xFE, 0xFF), or a full ring (counted in drop_count). Lock-free; no
 * system call, no allocation. */
int ombrix_ring_write(ombrix_ring_t *ring, const void *payload, uint32_t len, uint8_t type);

/* Counts one record lost before it reached the ring (it could not be
 * encoded) in drop_count, as a refusal is. Returns -1, for the caller to
 * pass on; null is accepted. */
int ombrix_ring_count_drop(ombrix_ring_t *ring);

/* Takes the next record in reservation order. `buf` may be null (the
 * record is discarded). Returns OMBRIX_RING_OK, OMBRIX_RING_EMPTY (also for
 * a slot still being written), OMBRIX_RING_TOO_SMALL (needed length in
 * *len) or OMBRIX_RING_CORRUPT. Only one reader at a time. */
int ombrix_ring_read(ombrix_ring_t *ring, void *buf, uint32_t size, uint8_t *type, uint32_t *len);

/* Sets how long ombrix_ring_read waits on an unpublished slot before it
 * skips it; 0 waits for ever. */
void ombrix_ring_set_stall_timeout(ombrix_ring_t *ring, uint64_t ns);

/* Header stores in publication order: type byte, then length word. */
void ombrix_publish_header(uint8_t *slot, uint32_t len, uint8_t type);
/* Zeroes a record header: length word, then type byte. */
void ombrix_clear_header(uint8_t *slot);

/* Statistics; 0 for a null handle. */
uint64_t ombrix_ring_records(const ombrix_ring_t *ring);
uint64_t ombrix_ring_drops(const ombrix_ring_t *ring);
uint64_t ombrix_ring_capacity(const ombrix_ring_t *ring);
double ombrix_ring_fill_pct(const ombrix_ring_t *ring);
/* 1 when the file was cut under the writer's mapping (truncated in place):
 * the mapping now holds zeros of this process only (see mapguard.h) and the
 * ring must be joined again. */
int ombrix_ring_cut(const ombrix_ring_t *ring);
/* Records written into (or refused by) a cut mapping since it was cut:
 * lost. 0 when the mapping is not cut. */
uint64_t ombrix_ring_cut_losses(const ombrix_ring_t *ring);
/* Adds `n` to the ring's drop_count (losses carried over from a cut
 * mapping). */
void ombrix_ring_count_drops(ombrix_ring_t *ring, uint64_t n);
/* For a writer whose file was cut and that cannot join the path again (a
 * worker that may not open its master's file): grows the file back to its
 * size through the descriptor the handle keeps, writes the header again if
 * it was cut away (one writer claims it) and returns a new handle on it,
 * which takes over the descriptor and its use lock. Null when the mapping
 * is not cut, the path names another file, or on failure. */
ombrix_ring_t *ombrix_ring_restore(ombrix_ring_t *ring);
/* Reader-local: slots skipped after a stall, invalid headers stepped over. */
uint64_t ombrix_ring_stall_skips(const ombrix_ring_t *ring);
uint64_t ombrix_ring_resyncs(const ombrix_ring_t *ring);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(ombrix_ring_header_t) == OMBRIX_RING_HEADER_SIZE);
static_assert(offsetof(ombrix_ring_header_t, magic) == 0);
static_assert(offsetof(ombrix_ring_header_t, version) == 4);
static_assert(offsetof(ombrix_ring_header_t, capacity) == 8);
static_assert(offsetof(ombrix_ring_header_t, total_size) == 16);
static_assert(offsetof(ombrix_ring_header_t, _pad0) == 24);
static_assert(offsetof(ombrix_ring_header_t, write_pos) == 64);
static_assert(offsetof(ombrix_ring_header_t, record_count) == 72);
static_assert(offsetof(ombrix_ring_header_t, drop_count) == 80);
static_assert(offsetof(ombrix_ring_header_t, _pad1) == 88);
static_assert(offsetof(ombrix_ring_header_t, read_pos) == 128);
static_assert(offsetof(ombrix_ring_header_t, _pad2) == 136);
static_assert(sizeof(ombrix_ring_record_t) == OMBRIX_RING_REC_HEADER);
static_assert(offsetof(ombrix_ring_record_t, record_len) == 0);
static_assert(offsetof(ombrix_ring_record_t, record_type) == 4);
#endif

#endif
