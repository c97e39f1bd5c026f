/*
 * Ring file handling and the lock-free record protocol. docs/ring.md
 * describes the layout, the order of stores and the reader's recovery.
 */
#include "src/core/ring.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/core/atomics.h"
#include "src/core/mapguard.h"

using namespace ombrix::atomics;

static_assert(std::endian::native == std::endian::little,
              "the ring file is little-endian; a big-endian build needs byte swaps");
static_assert(alignof(ombrix_ring_header_t) == 64);

namespace {

constexpr uint64_t kHeaderSize = OMBRIX_RING_HEADER_SIZE;
constexpr uint32_t kRecHeader = OMBRIX_RING_REC_HEADER;
constexpr size_t kPathMax = 4096;

inline uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) & ~(a - 1);
}

inline uint64_t ring_header_size()
{
    return kHeaderSize;
}

inline uint32_t *slot_len(uint8_t *slot)
{
    return reinterpret_cast<uint32_t *>(slot);
}

inline uint8_t *slot_type(uint8_t *slot)
{
    return slot + 4;
}

uint64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

/* Before the mapping is shared (fresh file or caller memory). */
void ring_init_header(void *mapping, uint64_t header_size, uint64_t total_size)
{
    auto *h = static_cast<ombrix_ring_header_t *>(mapping);
    std::memset(reinterpret_cast<uint8_t *>(mapping) + 24, 0, header_size - 24);
    h->total_size = total_size;
    h->magic = OMBRIX_RING_MAGIC;
    h->version = OMBRIX_RING_VERSION;
    h->capacity = total_size - header_size;
    h->write_pos = 0;
    h->read_pos = 0;
    h->record_count = 0;
    h->drop_count = 0;
}

ombrix_ring_t *ring_handle(void *mapping, size_t total_size, const char *path, int owner)
{
    auto *ring = static_cast<ombrix_ring_t *>(std::calloc(1, sizeof(ombrix_ring_t)));
    if (ring == nullptr) {
        return nullptr;
    }
    ring->header = static_cast<ombrix_ring_header_t *>(mapping);
    ring->data = static_cast<uint8_t *>(mapping) + kHeaderSize;
    ring->mmap_size = total_size;
    ring->path = path != nullptr ? strdup(path) : nullptr; /* null tolerated */
    ring->is_owner = owner;
    ring->owner_pid = owner ? getpid() : 0;
    ring->capacity = total_size - kHeaderSize;
    ring->stall_timeout_ns = OMBRIX_RING_STALL_TIMEOUT_NS;
    ring->lock_fd = -1;
    return ring;
}

/* Root is trusted as an owner: a server started as root creates the shared
 * ring before it drops to its workers' user. Nobody but the owner may write
 * the file (the group may when rings are created for it, mode 0660): anyone
 * else could truncate it under every mapping or forge its header. */
bool ring_file_usable(int fd, uint64_t total_size, uid_t uid, mode_t mode)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != uid && st.st_uid != 0)
        || (st.st_mode & 022 & ~mode) != 0 || static_cast<uint64_t>(st.st_size) != total_size) {
        return false;
    }
    ombrix_ring_header_t h;
    if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
        return false;
    }
    return h.magic == OMBRIX_RING_MAGIC && h.version == OMBRIX_RING_VERSION && h.total_size == total_size
        && h.capacity == total_size - kHeaderSize;
}

/* A ring file cut short of the size its header gives (truncated in place):
 * useless to every process that maps it, since all of them lose what they
 * write there. It may be replaced even while in use. */
bool ring_file_cut(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kHeaderSize) {
        return true;
    }
    ombrix_ring_header_t h;
    return pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && h.magic == OMBRIX_RING_MAGIC
        && h.total_size > size;
}

/*
 * Who uses a ring file is recorded in the file's own locks: open file
 * description locks on two bytes, held by the descriptor a participant keeps
 * open. Forked children share their parent's description, so a server's
 * workers hold the lock their master took; the kernel drops it when the last
 * descriptor goes, however the process ended.
 *
 *   byte 0  use      shared by every participant; exclusive only to prove
 *                    that nobody else uses the file (removal, replacement)
 *   byte 1  replace  exclusive while one process replaces the file, so that
 *                    processes crowding to replace it do not take one
 *                    another for users
 */
constexpr off_t kUseByte = 0;
constexpr off_t kReplaceByte = 1;
constexpr int kAttempts = 20;

bool file_lock(int fd, short type, off_t byte)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

/* After a refused file_lock: true when another description holds a
 * conflicting lock, false for a file system without such locks. */
bool lock_conflict()
{
    return errno == EAGAIN || errno == EACCES;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* True when `path` still names the file open at `fd`. */
bool path_names(const char *path, int fd)
{
    struct stat mine, there;
    return fstat(fd, &mine) == 0 && stat(path, &there) == 0 && same_file(mine, there);
}

void pause_briefly()
{
    struct timespec ts = {0, 1000000}; /* 1 ms */
    nanosleep(&ts, nullptr);
}

enum class step { done, again, fail };

struct join_args {
    const char *path;
    const char *tmp;
    uint64_t total;
    mode_t mode;
    bool force_mode;
    int owner;
};

/* A handle keeping `fd` (and the use lock it holds) for its lifetime. */
ombrix_ring_t *keep(const join_args &a, void *map, int fd)
{
    struct stat st;
    ombrix_ring_t *ring = fstat(fd, &st) == 0 ? ring_handle(map, a.total, a.path, a.owner) : nullptr;
    if (ring == nullptr) {
        munmap(map, a.total);
        close(fd);
        return nullptr;
    }
    ring->lock_fd = fd;
    ring->file_dev = st.st_dev;
    ring->file_ino = st.st_ino;
    ombrix_mapguard_add(map, a.total); /* a cut file must not kill the writer */
    return ring;
}

/* Builds a complete ring under the private temporary name, holding its use
 * lock from the start, and publishes it: with link when the path is free
 * (EEXIST: somebody else was quicker), with rename over a file nobody uses.
 * Only a finished ring ever appears under the path, and a file that is
 * replaced is never written to. */
step publish_new(const join_args &a, bool replace, ombrix_ring_t **out)
{
    int fd = open(a.tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, a.mode);
    if (fd < 0) {
        return step::fail;
    }
    void *map = MAP_FAILED;
    if ((!a.force_mode || fchmod(fd, a.mode) == 0) && ftruncate(fd, static_cast<off_t>(a.total)) == 0) {
        map = mmap(nullptr, a.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (map == MAP_FAILED || !file_lock(fd, F_RDLCK, kUseByte)) {
        if (map != MAP_FAILED) {
            munmap(map, a.total);
        }
        close(fd);
        unlink(a.tmp);
        return step::fail;
    }
    ring_init_header(map, ring_header_size(), a.total);

    if ((replace ? rename(a.tmp, a.path) : link(a.tmp, a.path)) != 0) {
        const int err = errno;
        munmap(map, a.total);
        close(fd);
        unlink(a.tmp);
        errno = err;
        return (!replace && err == EEXIST) ? step::again : step::fail;
    }
    if (!replace) {
        unlink(a.tmp);
    }
    struct stat mine, there;
    if (fstat(fd, &mine) == 0 && stat(a.path, &there) == 0 && !same_file(mine, there)) {
        munmap(map, a.total); /* replaced from outside between publish and stat */
        close(fd);
        return step::again;
    }
    *out = keep(a, map, fd);
    return *out != nullptr ? step::done : step::fail;
}

/* One look at the path: join the ring there, create it, or replace an
 * unusable file that nobody uses. */
step join_once(const join_args &a, ombrix_ring_t **out, bool *contended)
{
    int fd = open(a.path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? publish_new(a, false, out) : step::fail;
    }
    if (ring_file_usable(fd, a.total, geteuid(), a.mode)) {
        /* Fails only while someone holds the file exclusively for a moment
         * (removing or replacing it). After the lock, the path must still
         * name this file: a remover may have unlinked it just before. */
        if (!file_lock(fd, F_RDLCK, kUseByte)) {
            const bool held = lock_conflict();
            close(fd);
            *contended = true;
            return held ? step::again : step::fail;
        }
        if (!path_names(a.path, fd)) {
            close(fd);
            return step::again;
        }
        void *map = mmap(nullptr, a.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            close(fd);
            return step::fail;
        }
        *out = keep(a, map, fd);
        return *out != nullptr ? step::done : step::fail;
    }
    /* Older version, other size or owner, truncated: replace it, but only
     * when nobody uses it. A file in use stays, even when it is not what this
     * process wants, so two configurations never take the path from each
     * other in turn; only a file cut short in place is replaced in use. */
    if (!file_lock(fd, F_WRLCK, kReplaceByte)) {
        const bool held = lock_conflict(); /* another process is replacing it */
        close(fd);
        *contended = true;
        return held ? step::again : step::fail;
    }
    if (!file_lock(fd, F_WRLCK, kUseByte)) {
        const int err = errno;
        const bool held = lock_conflict();
        if (!held || !ring_file_cut(fd)) {
            close(fd);
            errno = held ? EBUSY : err;
            return step::fail;
        }
    }
    if (!path_names(a.path, fd)) {
        close(fd);
        return step::again;
    }
    const step s = publish_new(a, true, out);
    close(fd); /* drops both locks of the replaced file */
    return s;
}

ombrix_ring_t *ring_join(const char *path, size_t size, mode_t mode, bool force_mode, int owner)
{
    if (path == nullptr || path[0] == '\0' || size < OMBRIX_RING_MIN_SIZE) {
        errno = EINVAL;
        return nullptr;
    }
    char tmp[kPathMax];
    int n = std::snprintf(tmp, sizeof tmp, "%s.%ld.tmp", path, static_cast<long>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const join_args a = {path, tmp, align_up(size, 64), mode, force_mode, owner};
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        ombrix_ring_t *ring = nullptr;
        bool contended = false;
        const step s = join_once(a, &ring, &contended);
        if (s == step::done) {
            return ring;
        }
        if (s == step::fail) {
            return nullptr;
        }
        if (contended) {
            pause_briefly();
        }
    }
    errno = EAGAIN;
    return nullptr;
}

/*
 * Last one out removes the shared ring. Our own descriptor is closed
 * first: the use lock it held belongs to its open file description, which
 * forked processes share (a daemonizing server's launcher and the master it
 * forked, a master and its workers), so it stays as long as any of them is
 * alive. A fresh description of the path can then be locked exclusively
 * only when no description of anybody, ours included, holds a use lock.
 * Only then, and only while the path still names the file this handle
 * mapped, is the name removed. A joiner that took its shared lock first
 * makes the exclusive lock fail; one that comes after finds the name gone
 * and looks again.
 */
void remove_if_unused(const ombrix_ring_t *ring)
{
    int fd = open(ring->path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == ring->file_dev && st.st_ino == ring->file_ino
        && file_lock(fd, F_WRLCK, kUseByte) && path_names(ring->path, fd)) {
        unlink(ring->path);
    }
    close(fd); /* drops the exclusive lock, after the name is gone */
}

} // namespace

extern "C" {

uint64_t ombrix_ring_effective_size(long long configured)
{
    if (configured < static_cast<long long>(OMBRIX_RING_MIN_SIZE)) {
        return OMBRIX_RING_DEFAULT_SIZE;
    }
    return static_cast<uint64_t>(configured);
}

ombrix_ring_t *ombrix_ring_create(const char *path, size_t size)
{
    return ring_join(path, size, 0600, true, 1);
}

ombrix_ring_t *ombrix_ring_attach(const char *path, size_t size, mode_t mode)
{
    return ring_join(path, size, mode, true, 0);
}

int ombrix_ring_at_path(const ombrix_ring_t *ring)
{
    if (ring == nullptr || ring->path == nullptr) {
        return OMBRIX_RING_PATH_GONE;
    }
    struct stat st;
    if (stat(ring->path, &st) != 0) {
        return OMBRIX_RING_PATH_GONE;
    }
    return (st.st_dev == ring->file_dev && st.st_ino == ring->file_ino) ? OMBRIX_RING_PATH_SAME
                                                                        : OMBRIX_RING_PATH_OTHER;
}

ombrix_ring_t *ombrix_ring_open(const char *path)
{
    if (path == nullptr) {
        return nullptr;
    }
    /* Non-blocking so a FIFO under the name cannot hang the reader; it is
     * refused as not a regular file just below. */
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < kHeaderSize + 64) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        return nullptr;
    }
    auto *h = static_cast<ombrix_ring_header_t *>(map);
    /* The sizes must describe this very mapping; the handle keeps the
     * checked capacity and never re-reads it. */
    const uint64_t total = load_relaxed(&h->total_size);
    const uint64_t capacity = load_relaxed(&h->capacity);
    if (h->magic != OMBRIX_RING_MAGIC || h->version != OMBRIX_RING_VERSION || total != size || total % 64 != 0
        || capacity != total - kHeaderSize) {
        munmap(map, size);
        errno = EINVAL;
        return nullptr;
    }
    ombrix_ring_t *ring = ring_handle(map, size, path, 0);
    if (ring == nullptr) {
        munmap(map, size);
        return nullptr;
    }
    ring->file_dev = st.st_dev;
    ring->file_ino = st.st_ino;
    return ring;
}

ombrix_ring_t *ombrix_ring_wrap(void *mem, uint64_t total_size, int init)
{
    if (mem == nullptr || reinterpret_cast<uintptr_t>(mem) % 64 != 0 || total_size < kHeaderSize + 8
        || (total_size - kHeaderSize) % 4 != 0) {
        return nullptr;
    }
    if (init) {
        ring_init_header(mem, ring_header_size(), total_size);
        std::memset(static_cast<uint8_t *>(mem) + kHeaderSize, 0, total_size - kHeaderSize);
    }
    ombrix_ring_t *ring = ring_handle(mem, total_size, nullptr, 0);
    if (ring != nullptr) {
        ring->mmap_size = 0;
    }
    return ring;
}

void ombrix_ring_close(ombrix_ring_t *ring)
{
    if (ring == nullptr) {
        return;
    }
    if (ring->header != nullptr && ring->mmap_size != 0) {
        ombrix_mapguard_remove(ring->header);
        munmap(ring->header, ring->mmap_size);
    }
    if (ring->lock_fd >= 0) {
        close(ring->lock_fd);
        if (ring->is_owner == 1 && ring->path != nullptr) {
            remove_if_unused(ring);
        }
    }
    std::free(ring->path);
    std::free(ring);
}

void ombrix_publish_header(uint8_t *slot, uint32_t len, uint8_t type)
{
    store_release(slot_type(slot), type);
    store_release(slot_len(slot), len);
}

void ombrix_clear_header(uint8_t *slot)
{
    store_release(slot_len(slot), 0u);
    store_release(slot_type(slot), static_cast<uint8_t>(0));
}

int ombrix_ring_write(ombrix_ring_t *ring, const void *payload, uint32_t len, uint8_t type)
{
    if (ring == nullptr || ring->header == nullptr || payload == nullptr || len == 0 || len > OMBRIX_RING_MAX_PAYLOAD
        || type == OMBRIX_REC_BUSY || type == OMBRIX_REC_PAD) {
        return -1;
    }
    ombrix_ring_header_t *h = ring->header;
    const uint64_t cap = ring->capacity;
    const uint64_t total = align_up(uint64_t{len} + kRecHeader, OMBRIX_RING_SLOT_ALIGN);
    uint64_t off;
    int stale = 0;

    for (;;) {
        /* Pairs with the compare_swap of other writers. */
        const uint64_t w = load_acquire(&h->write_pos);
        /* Pairs with the reader's store_release of read_pos, made after it
         * copied and zeroed the slots it consumed. */
        const uint64_t r = load_acquire(&h->read_pos);
        if (r > w) {
            /* Our w is stale (the reader moved on meanwhile): load again.
             * A header that keeps read_pos above write_pos is corrupt;
             * never spin on it. */
            if (++stale > 64) {
                fetch_add_relaxed(&h->drop_count, uint64_t{1});
                return -1;
            }
            continue;
        }
        if (w - r + total + kRecHeader > cap) {
            fetch_add_relaxed(&h->drop_count, uint64_t{1});
            return -1;
        }
        off = w % cap;
        if (off % 4 != 0) {
            /* Off the slot grid: not made by a writer. Refuse rather than
             * store headers at unaligned addresses. */
            fetch_add_relaxed(&h->drop_count, uint64_t{1});
            return -1;
        }
        const uint64_t rest = cap - off;
        if (rest < kRecHeader || rest < total) {
            /* Not even a header fits, or the record does not: give the rest
             * away and try again at offset 0. */
            if (w - r + rest + total > cap) {
                fetch_add_relaxed(&h->drop_count, uint64_t{1});
                return -1;
            }
            if (!compare_swap(&h->write_pos, w, w + rest)) {
                continue;
            }
            if (rest < kRecHeader) {
                std::memset(ring->data + off, 0, rest);
            } else {
                ombrix_publish_header(ring->data + off, static_cast<uint32_t>(rest), OMBRIX_REC_PAD);
            }
            continue;
        }
        if (compare_swap(&h->write_pos, w, w + total)) {
            break; /* the slot at `off` is ours */
        }
    }

    uint8_t *slot = ring->data + off;
    ombrix_publish_header(slot, len + kRecHeader, OMBRIX_REC_BUSY);
    std::memcpy(slot + kRecHeader, payload, len);
    if (len + kRecHeader < total) {
        std::memset(slot + kRecHeader + len, 0, total - (len + kRecHeader));
    }
    /* Publication: pairs with the reader's load_acquire of the type byte. */
    store_release(slot_type(slot), type);
    fetch_add_relaxed(&h->record_count, uint64_t{1});
    return 0;
}

int ombrix_ring_count_drop(ombrix_ring_t *ring)
{
    if (ring != nullptr && ring->header != nullptr) {
        fetch_add_relaxed(&ring->header->drop_count, uint64_t{1});
    }
    return -1;
}

void ombrix_ring_set_stall_timeout(ombrix_ring_t *ring, uint64_t ns)
{
    if (ring != nullptr) {
        ring->stall_timeout_ns = ns;
        ring->stall_since_ns = 0;
    }
}

namespace {

/* Consumes [r, r + n) (n within the current lap): zeroes it so free space
 * stays zero, then hands the space back to the writers. */
void release_span(ombrix_ring_t *ring, uint64_t r, uint64_t n)
{
    uint8_t *p = ring->data + r % ring->capacity;
    if (n >= kRecHeader) {
        ombrix_clear_header(p);
        std::memset(p + kRecHeader, 0, n - kRecHeader);
    } else {
        std::memset(p, 0, n);
    }
    /* Pairs with the writers' load_acquire of read_pos: they reuse the space
     * only after the copy and the zeroing above. */
    store_release(&ring->header->read_pos, r + n);
}

/* First position after r, on the 8-byte slot grid of the lap and below w,
 * whose length word is not zero; 0 when there is none (0 is never after
 * r). Skipped bytes are zero, so nothing is lost by passing them. */
uint64_t next_header(const ombrix_ring_t *ring, uint64_t r, uint64_t w)
{
    const uint64_t cap = ring->capacity;
    uint64_t p = r;
    uint64_t o = r % cap;
    for (;;) {
        o += OMBRIX_RING_SLOT_ALIGN;
        p += OMBRIX_RING_SLOT_ALIGN;
        if (o + kRecHeader > cap) { /* end of the lap: go on at offset 0 */
            p += cap - o;
            o = 0;
        }
        if (p >= w || p - r > cap) {
            return 0;
        }
        /* Pairs with the release store of the length in
         * ombrix_publish_header. */
        if (load_acquire(reinterpret_cast<const uint32_t *>(ring->data + o)) != 0) {
            return p;
        }
    }
}

/* Called when the slot at r is reserved but not readable (length 0 or type
 * BUSY). Returns true when the slot was given up and reading may go on. */
bool skip_stalled(ombrix_ring_t *ring, uint64_t r, uint64_t w, uint32_t len)
{
    if (ring->stall_timeout_ns == 0) {
        return false;
    }
    const uint64_t now = monotonic_ns();
    if (ring->stall_since_ns == 0 || ring->stall_pos != r) {
        ring->stall_pos = r;
        ring->stall_since_ns = now;
        return false;
    }
    if (now - ring->stall_since_ns < ring->stall_timeout_ns) {
        return false;
    }
    if (len != 0) {
        /* Header written, never completed: its size is known. The caller
         * checked that the slot lies inside the lap and below w. */
        release_span(ring, r, align_up(len, OMBRIX_RING_SLOT_ALIGN));
    } else {
        /* Nothing written: the slot is all zero, like the free space it
         * was. Go on at the next header; with none yet, keep waiting. */
        const uint64_t p = next_header(ring, r, w);
        if (p == 0) {
            return false;
        }
        store_release(&ring->header->read_pos, p);
    }
    ring->stall_skips++;
    ring->stall_since_ns = 0;
    return true;
}

/* The header at r cannot have come from a writer (free space is zero and
 * writers only store valid headers): zero 8 bytes, then go on at the next
 * non-zero header. Never leaves the lap or passes w. */
void resync(ombrix_ring_t *ring, uint64_t r, uint64_t w, uint64_t rest)
{
    uint64_t step = rest < OMBRIX_RING_SLOT_ALIGN ? rest : OMBRIX_RING_SLOT_ALIGN;
    if (r + step > w) {
        step = w - r;
    }
    ring->resyncs++;
    std::memset(ring->data + r % ring->capacity, 0, step);
    const uint64_t p = next_header(ring, r, w);
    /* Pairs with the writers' load_acquire of read_pos. */
    store_release(&ring->header->read_pos, p != 0 ? p : r + step);
}

} // namespace

int ombrix_ring_read(ombrix_ring_t *ring, void *buf, uint32_t size, uint8_t *type, uint32_t *len)
{
    if (ring == nullptr || ring->header == nullptr) {
        return OMBRIX_RING_EMPTY;
    }
    ombrix_ring_header_t *h = ring->header;
    const uint64_t cap = ring->capacity;

    for (;;) {
        /* Only this reader stores read_pos. */
        const uint64_t r = load_acquire(&h->read_pos);
        /* Pairs with the writers' compare_swap of write_pos. */
        const uint64_t w = load_acquire(&h->write_pos);
        if (r == w) {
            return OMBRIX_RING_EMPTY;
        }
        const uint64_t off = r % cap;
        if (r > w || w - r > cap || off % 4 != 0) {
            return OMBRIX_RING_CORRUPT; /* no writer of this format does that */
        }
        const uint64_t rest = cap - off;
        if (rest < kRecHeader) {
            release_span(ring, r, rest);
            continue;
        }
        uint8_t *slot = ring->data + off;
        /* Pairs with the release store of the length in
         * ombrix_publish_header. */
        const uint32_t n = load_acquire(slot_len(slot));
        if (n == 0) {
            if (skip_stalled(ring, r, w, 0)) {
                continue;
            }
            return OMBRIX_RING_EMPTY;
        }
        /* Pairs with the writer's final store of the type (or the BUSY store
         * that precedes the length). */
        const uint8_t y = load_acquire(slot_type(slot));
        const uint64_t slot_size = (y == OMBRIX_REC_PAD && n == rest) ? rest : align_up(n, OMBRIX_RING_SLOT_ALIGN);
        if (n < kRecHeader || slot_size > rest || r + slot_size > w) {
            resync(ring, r, w, rest);
            continue;
        }
        if (y == OMBRIX_REC_BUSY) {
            if (skip_stalled(ring, r, w, n)) {
                continue;
            }
            return OMBRIX_RING_EMPTY;
        }
        ring->stall_since_ns = 0;
        if (y == OMBRIX_REC_PAD) {
            release_span(ring, r, slot_size);
            continue;
        }
        const uint32_t payload = n - kRecHeader;
        if (buf != nullptr && size < payload) {
            if (len != nullptr) {
                *len = payload;
            }
            return OMBRIX_RING_TOO_SMALL;
        }
        if (buf != nullptr && payload > 0) {
            std::memcpy(buf, slot + kRecHeader, payload);
        }
        if (type != nullptr) {
            *type = y;
        }
        if (len != nullptr) {
            *len = payload;
        }
        release_span(ring, r, slot_size);
        return OMBRIX_RING_OK;
    }
}

uint64_t ombrix_ring_records(const ombrix_ring_t *ring)
{
    return (ring != nullptr && ring->header != nullptr) ? load_relaxed(&ring->header->record_count) : 0;
}

uint64_t ombrix_ring_drops(const ombrix_ring_t *ring)
{
    return (ring != nullptr && ring->header != nullptr) ? load_relaxed(&ring->header->drop_count) : 0;
}

uint64_t ombrix_ring_capacity(const ombrix_ring_t *ring)
{
    return (ring != nullptr && ring->header != nullptr) ? ring->capacity : 0;
}

double ombrix_ring_fill_pct(const ombrix_ring_t *ring)
{
    if (ring == nullptr || ring->header == nullptr || ring->capacity == 0) {
        return 0.0;
    }
    const uint64_t w = load_relaxed(&ring->header->write_pos);
    const uint64_t r = load_relaxed(&ring->header->read_pos);
    const uint64_t used = w > r ? w - r : 0;
    return static_cast<double>(used) / static_cast<double>(ring->capacity) * 100.0;
}

int ombrix_ring_cut(const ombrix_ring_t *ring)
{
    return (ring != nullptr && ring->header != nullptr) ? ombrix_mapguard_is_cut(ring->header) : 0;
}

uint64_t ombrix_ring_cut_losses(const ombrix_ring_t *ring)
{
    if (ombrix_ring_cut(ring) == 0) {
        return 0;
    }
    /* The zeroed stand-in started from 0: what it counts went nowhere. */
    return load_relaxed(&ring->header->record_count) + load_relaxed(&ring->header->drop_count);
}

void ombrix_ring_count_drops(ombrix_ring_t *ring, uint64_t n)
{
    if (ring != nullptr && ring->header != nullptr && n != 0) {
        fetch_add_relaxed(&ring->header->drop_count, n);
    }
}

ombrix_ring_t *ombrix_ring_restore(ombrix_ring_t *ring)
{
    if (ombrix_ring_cut(ring) == 0 || ring->lock_fd < 0 || ombrix_ring_at_path(ring) != OMBRIX_RING_PATH_SAME) {
        return nullptr;
    }
    const uint64_t total = ring->mmap_size;
    struct stat st;
    if (fstat(ring->lock_fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > total
        || (static_cast<uint64_t>(st.st_size) < total && ftruncate(ring->lock_fd, static_cast<off_t>(total)) != 0)) {
        return nullptr;
    }
    void *map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, ring->lock_fd, 0);
    if (map == MAP_FAILED) {
        return nullptr;
    }
    /* The bytes that came back are zero: free space, positions 0. A header
     * cut away is written again by the one writer that claims it; the
     * others find it claimed (or intact) and use the file as it is. */
    auto *h = static_cast<ombrix_ring_header_t *>(map);
    if (compare_swap(&h->total_size, uint64_t{0}, total)) {
        store_relaxed(&h->capacity, total - kHeaderSize);
        store_relaxed(&h->version, uint32_t{OMBRIX_RING_VERSION});
        store_release(&h->magic, uint32_t{OMBRIX_RING_MAGIC});
    }
    ombrix_ring_t *fresh =
        load_acquire(&h->total_size) == total ? ring_handle(map, total, ring->path, ring->is_owner) : nullptr;
    if (fresh == nullptr) {
        munmap(map, total);
        return nullptr;
    }
    fresh->owner_pid = ring->owner_pid;
    fresh->file_dev = ring->file_dev;
    fresh->file_ino = ring->file_ino;
    fresh->lock_fd = ring->lock_fd; /* the use lock goes with it */
    ring->lock_fd = -1;
    ombrix_mapguard_add(map, total);
    return fresh;
}

uint64_t ombrix_ring_stall_skips(const ombrix_ring_t *ring)
{
    return ring != nullptr ? ring->stall_skips : 0;
}

uint64_t ombrix_ring_resyncs(const ombrix_ring_t *ring)
{
    return ring != nullptr ? ring->resyncs : 0;
}

} // extern "C"
