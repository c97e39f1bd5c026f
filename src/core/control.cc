/*
 * Control file reader: maps the file read-only, re-checks it at most every
 * five seconds, and reads it under the writer's sequence lock.
 * docs/control.md describes the layout and the writer's duties.
 */
#include "src/core/control.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/core/atomics.h"
#include "src/core/mapguard.h"

using namespace ombrix::atomics;

static_assert(std::endian::native == std::endian::little,
              "the control file is little-endian; a big-endian build needs byte swaps");
static_assert(sizeof(ombrix_ctrl_header_t) == OMBRIX_CTRL_HEADER_SIZE);
static_assert(sizeof(ombrix_ctrl_entry_t) == OMBRIX_CTRL_ENTRY_SIZE);
static_assert(offsetof(ombrix_ctrl_header_t, seq) == 8);
static_assert(offsetof(ombrix_ctrl_header_t, entry_count) == 12);
static_assert(offsetof(ombrix_ctrl_header_t, max_entries) == 16);
static_assert(offsetof(ombrix_ctrl_header_t, updated_at) == 24);
static_assert(offsetof(ombrix_ctrl_entry_t, until) == 8);
static_assert(offsetof(ombrix_ctrl_entry_t, sample_rate) == 16);
static_assert(offsetof(ombrix_ctrl_entry_t, flags) == 18);
static_assert(offsetof(ombrix_ctrl_entry_t, url_prefix) == 24);
static_assert(OMBRIX_CTRL_HEADER_SIZE + OMBRIX_CTRL_MAX_ENTRIES * OMBRIX_CTRL_ENTRY_SIZE == OMBRIX_CTRL_FILE_SIZE);

namespace {

constexpr int kAttempts = 3;

/* Reader state of this process. */
const ombrix_ctrl_header_t *ctrl_hdr;
const ombrix_ctrl_entry_t *ctrl_entries;
size_t ctrl_map_size;
ino_t ctrl_inode;
dev_t ctrl_dev;
uint64_t ctrl_last_try;
uint64_t ctrl_stat_count;
/* Generation of the mapping registry last looked at (see mapguard.h). */
uint32_t ctrl_seen_gen;

/* A file other users can rewrite or truncate must not steer profiling, nor
 * fault every worker that maps it: only root's or our own, and writable by
 * nobody else. */
bool acceptable_owner(const struct stat &st)
{
    return ombrix_file_refusal(&st, geteuid(), OMBRIX_CTRL_FILE_RULES) == OMBRIX_FILE_OK;
}

/* Second read of the sequence lock: the fence keeps every read of the
 * protected fields before it (pairs with the writer's release of the even
 * value). */
uint32_t seq_after_read(const ombrix_ctrl_header_t *h)
{
    std::atomic_thread_fence(std::memory_order_acquire);
    return load_relaxed(&h->seq);
}

} // namespace

extern "C" int ombrix_ctrl_header_valid(const ombrix_ctrl_header_t *h)
{
    uint32_t max = load_relaxed(&h->max_entries);
    return load_relaxed(&h->magic) == OMBRIX_CTRL_MAGIC && load_relaxed(&h->version) == OMBRIX_CTRL_VERSION && max >= 1
        && max <= OMBRIX_CTRL_MAX_ENTRIES;
}

extern "C" uint32_t ombrix_ctrl_entries_in_use(const ombrix_ctrl_header_t *h)
{
    uint32_t n = load_relaxed(&h->entry_count);
    uint32_t max = load_relaxed(&h->max_entries);
    if (n > max) {
        n = max;
    }
    return n < OMBRIX_CTRL_MAX_ENTRIES ? n : OMBRIX_CTRL_MAX_ENTRIES;
}

extern "C" uint64_t ombrix_ctrl_hash(const void *s, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(s);
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

extern "C" size_t ombrix_ctrl_docroot_len(const char *docroot, size_t len)
{
    while (len > 1 && docroot[len - 1] == '/') {
        len--;
    }
    return len;
}

extern "C" void ombrix_control_close(void)
{
    if (ctrl_hdr != nullptr) {
        ombrix_mapguard_remove(ctrl_hdr);
        munmap(const_cast<ombrix_ctrl_header_t *>(ctrl_hdr), ctrl_map_size);
    }
    ctrl_hdr = nullptr;
    ctrl_entries = nullptr;
    ctrl_map_size = 0;
    ctrl_inode = 0;
    ctrl_dev = 0;
}

extern "C" int ombrix_control_open(const char *path)
{
    /* O_NOFOLLOW: a symlink planted at the path is refused; O_NONBLOCK: a
     * FIFO swapped in after the stat cannot block the worker. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !acceptable_owner(st) || st.st_size < static_cast<off_t>(OMBRIX_CTRL_FILE_SIZE)) {
        close(fd);
        return 0;
    }
    void *m = mmap(nullptr, OMBRIX_CTRL_FILE_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        return 0;
    }
    auto *hdr = static_cast<const ombrix_ctrl_header_t *>(m);
    if (!ombrix_ctrl_header_valid(hdr)) {
        munmap(m, OMBRIX_CTRL_FILE_SIZE);
        return 0;
    }
    ombrix_control_close();
    /* Truncated under us, the mapping reads zeros: no entries, no match. */
    ombrix_mapguard_add(m, OMBRIX_CTRL_FILE_SIZE);
    ctrl_hdr = hdr;
    ctrl_entries =
        reinterpret_cast<const ombrix_ctrl_entry_t *>(static_cast<const unsigned char *>(m) + OMBRIX_CTRL_HEADER_SIZE);
    ctrl_map_size = OMBRIX_CTRL_FILE_SIZE;
    ctrl_inode = st.st_ino;
    ctrl_dev = st.st_dev;
    return 1;
}

extern "C" void ombrix_control_maybe_open(const char *path, uint64_t now)
{
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    const uint32_t gen = ombrix_mapguard_generation();
    if (gen != ctrl_seen_gen) {
        ctrl_seen_gen = gen;
        if (ctrl_hdr != nullptr && ombrix_mapguard_is_cut(ctrl_hdr)) {
            /* The file was cut under the mapping: look at the path now. */
            ombrix_control_close();
            ctrl_last_try = 0;
        }
    }
    if ((ctrl_last_try != 0 || ctrl_hdr != nullptr) && now < ctrl_last_try + OMBRIX_CTRL_RETRY_SEC) {
        return;
    }
    ctrl_last_try = now;
    struct stat st;
    ctrl_stat_count++;
    if (lstat(path, &st) != 0 || !acceptable_owner(st)) {
        ombrix_control_close();
        return;
    }
    if (ctrl_hdr != nullptr && st.st_ino == ctrl_inode && st.st_dev == ctrl_dev) {
        return;
    }
    ombrix_control_open(path);
}

extern "C" int ombrix_control_mapped(void)
{
    return ctrl_hdr != nullptr;
}

extern "C" int ombrix_control_lookup(const char *docroot, size_t docroot_len, uint64_t now, ombrix_ctrl_match_t *out)
{
    const ombrix_ctrl_header_t *h = ctrl_hdr;
    if (h == nullptr || docroot == nullptr || docroot_len == 0) {
        return 0;
    }
    uint64_t key = ombrix_ctrl_hash(docroot, docroot_len);
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        /* Pairs with the writer's release of the even value at the end of an
         * update. */
        uint32_t s1 = load_acquire(&h->seq);
        if (s1 & 1u) {
            continue;
        }
        uint32_t n = ombrix_ctrl_entries_in_use(h);
        bool found = false;
        ombrix_ctrl_match_t m;
        for (uint32_t i = 0; i < n; i++) {
            const ombrix_ctrl_entry_t *e = &ctrl_entries[i];
            if (load_relaxed(&e->docroot_hash) != key) {
                continue;
            }
            uint64_t until = load_relaxed(&e->until);
            if (until == 0 || !(load_relaxed(&e->flags) & OMBRIX_CTRL_FLAG_ENABLED) || now >= until) {
                continue;
            }
            memcpy(m.url_prefix, e->url_prefix, sizeof m.url_prefix);
            m.sample_rate = load_relaxed(&e->sample_rate);
            m.until = until;
            found = true;
            break;
        }
        if (seq_after_read(h) != s1) {
            continue;
        }
        if (!found) {
            return 0;
        }
        m.url_prefix[OMBRIX_CTRL_PREFIX_SIZE - 1] = '\0';
        if (m.sample_rate > 100) {
            m.sample_rate = 100;
        }
        *out = m;
        return 1;
    }
    return 0;
}

extern "C" int ombrix_ctrl_copy_entries(const ombrix_ctrl_header_t *h, ombrix_ctrl_entry_t *entries, uint32_t max,
                                        uint32_t *seq, uint64_t *updated_at)
{
    /* Pairs with the writer's release of the even value. */
    uint32_t s1 = load_acquire(&h->seq);
    if (s1 & 1u) {
        return -1;
    }
    uint32_t n = ombrix_ctrl_entries_in_use(h);
    if (n > max) {
        n = max;
    }
    if (n > 0) {
        const auto *src = reinterpret_cast<const unsigned char *>(h) + OMBRIX_CTRL_HEADER_SIZE;
        memcpy(entries, src, static_cast<size_t>(n) * sizeof *entries);
    }
    if (updated_at != nullptr) {
        *updated_at = load_relaxed(&h->updated_at);
    }
    if (seq_after_read(h) != s1) {
        return -1;
    }
    if (seq != nullptr) {
        *seq = s1;
    }
    return static_cast<int>(n);
}

extern "C" int ombrix_control_snapshot(ombrix_ctrl_entry_t *entries, int max, uint32_t *seq, uint64_t *updated_at)
{
    const ombrix_ctrl_header_t *h = ctrl_hdr;
    if (h == nullptr) {
        return -1;
    }
    uint32_t cap = max < 0 ? 0u : static_cast<uint32_t>(max);
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        int n = ombrix_ctrl_copy_entries(h, entries, cap, seq, updated_at);
        if (n >= 0) {
            return n;
        }
    }
    return -1;
}

extern "C" uint64_t ombrix_control_stat_count(void)
{
    return ctrl_stat_count;
}
