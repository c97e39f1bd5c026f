#include "src/core/health.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/core/atomics.h"
#include "src/core/ring.h"

namespace {

namespace at = ombrix::atomics;

static_assert(sizeof(ombrix_health_t) == OMBRIX_HEALTH_SIZE);
static_assert(offsetof(ombrix_health_t, magic) == 0);
static_assert(offsetof(ombrix_health_t, version) == 4);
static_assert(offsetof(ombrix_health_t, crash_count) == 8);
static_assert(offsetof(ombrix_health_t, disabled) == 12);
static_assert(offsetof(ombrix_health_t, crash_times) == 16);
static_assert(offsetof(ombrix_health_t, crash_slot) == 80);
static_assert(offsetof(ombrix_health_t, _pad) == 84);
static_assert(offsetof(ombrix_health_t, last_reset) == 88);
static_assert(std::atomic_ref<int64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic<ombrix_health_t *>::is_always_lock_free);
static_assert(sizeof(OMBRIX_CRASH_LINE) - 1 == 49);

constexpr uint32_t kDefaultThreshold = 3;
constexpr int64_t kDefaultWindow = 60;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGABRT};

/* Process state. The mapping pointer is read by the signal handler, which
 * may run at any instruction of this process: atomic, so it never sees a
 * half-written pointer. Shut-down restores the signal actions before it
 * unmaps. */
std::atomic<ombrix_health_t *> health_map{nullptr};
int health_fd = -1;
char health_path_eff[OMBRIX_HEALTH_PATH_MAX] = OMBRIX_HEALTH_DEFAULT_PATH;
/* What the handler compares the recent crashes with, fixed at start-up. */
std::atomic<uint32_t> handler_threshold{kDefaultThreshold};
std::atomic<int64_t> handler_window{kDefaultWindow};
struct sigaction orig_actions[3];
bool handlers_installed = false;

int64_t wall_seconds()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return 0;
    }
    return static_cast<int64_t>(ts.tv_sec);
}

void initialise(ombrix_health_t *h)
{
    std::memset(static_cast<void *>(h), 0, sizeof *h);
    h->magic = OMBRIX_HEALTH_MAGIC;
    h->version = OMBRIX_HEALTH_VERSION;
    h->last_reset = wall_seconds();
}

void release_mapping()
{
    ombrix_health_t *h = health_map.exchange(nullptr);
    if (h != nullptr) {
        munmap(h, OMBRIX_HEALTH_SIZE);
    }
    if (health_fd >= 0) {
        close(health_fd);
        health_fd = -1;
    }
}

void copy_path(const char *text)
{
    size_t n = std::strlen(text);
    if (n >= sizeof health_path_eff) {
        n = sizeof health_path_eff - 1;
    }
    std::memcpy(health_path_eff, text, n);
    health_path_eff[n] = '\0';
}

/* A file we may map read-write for the whole server: a regular file owned
 * by this effective user, or by root unless the path is per-user. Anything
 * else could be truncated under our mappings (every process would fault)
 * or forged to switch tracing off. */
bool usable_file(const struct stat &st, int flags)
{
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    if (st.st_uid == geteuid()) {
        return true;
    }
    return (flags & OMBRIX_PATH_UID) == 0 && st.st_uid == 0;
}

/* Opens, locks, checks and maps the file; null on any failure (nothing
 * left open). On success the lock is held and *fd_out is the descriptor. */
ombrix_health_t *map_file(const char *path, int flags, int *fd_out)
{
    const mode_t mode = (flags & OMBRIX_PATH_UID) ? 0600 : (flags & OMBRIX_PATH_GID) ? 0660 : 0666;
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return nullptr;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return nullptr;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && usable_file(st, flags);
    const bool short_file = ok && st.st_size < static_cast<off_t>(OMBRIX_HEALTH_SIZE);
    if (ok && short_file) {
        ok = ftruncate(fd, OMBRIX_HEALTH_SIZE) == 0;
    }
    void *map = MAP_FAILED;
    if (ok) {
        map = mmap(nullptr, OMBRIX_HEALTH_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (map == MAP_FAILED) {
        flock(fd, LOCK_UN);
        close(fd);
        return nullptr;
    }
    ombrix_health_t *h = static_cast<ombrix_health_t *>(map);
    if (short_file || at::load_relaxed(&h->magic) != OMBRIX_HEALTH_MAGIC) {
        initialise(h);
    }
    *fd_out = fd;
    return h;
}

} // namespace

extern "C" {

uint32_t ombrix_health_threshold(long long setting)
{
    const uint32_t t = static_cast<uint32_t>(static_cast<unsigned long long>(setting));
    return t == 0 ? kDefaultThreshold : t;
}

int64_t ombrix_health_window(long long setting)
{
    return setting <= 0 ? kDefaultWindow : static_cast<int64_t>(setting);
}

uint32_t ombrix_health_recent(const ombrix_health_t *h, int64_t now, int64_t window)
{
    uint32_t recent = 0;
    for (unsigned i = 0; i < OMBRIX_HEALTH_TIMES; i++) {
        const int64_t t = at::load_relaxed(&h->crash_times[i]);
        if (t > 0 && now - t <= window) {
            recent++;
        }
    }
    return recent;
}

void ombrix_health_record_crash(ombrix_health_t *h, int64_t now, uint32_t threshold,
                                int64_t window)
{
    const uint32_t slot = at::fetch_add_relaxed(&h->crash_slot, 1u);
    at::store_release(&h->crash_times[slot % OMBRIX_HEALTH_TIMES], now);
    at::fetch_add_relaxed(&h->crash_count, 1u);
    if (ombrix_health_recent(h, now, window) >= threshold) {
        at::store_release(&h->disabled, 1u);
    }
}

int ombrix_health_open(const char *path_template, long long crash_threshold,
                       long long crash_window)
{
    release_mapping();
    const int64_t window = ombrix_health_window(crash_window);
    const uint32_t threshold = ombrix_health_threshold(crash_threshold);
    handler_window.store(window);
    handler_threshold.store(threshold);

    const char *tmpl = (path_template != nullptr && path_template[0] != '\0')
                           ? path_template
                           : OMBRIX_HEALTH_DEFAULT_PATH;
    const int flags = ombrix_path_expand(tmpl, health_path_eff, sizeof health_path_eff, geteuid(),
                                         getegid());
    if (flags < 0) {
        copy_path(tmpl);
        return 0;
    }
    int fd = -1;
    ombrix_health_t *h = map_file(health_path_eff, flags, &fd);
    if (h == nullptr) {
        return 0;
    }
    const uint32_t recent = ombrix_health_recent(h, wall_seconds(), window);
    flock(fd, LOCK_UN);
    health_fd = fd;
    health_map.store(h);
    const bool off = recent >= threshold;
    at::store_release(&h->disabled, off ? 1u : 0u);
    return off ? -1 : 0;
}

void ombrix_health_install_handlers(void)
{
    if (handlers_installed) {
        return;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = ombrix_crash_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (unsigned i = 0; i < 3; i++) {
        sigaction(kSignals[i], &action, &orig_actions[i]);
    }
    handlers_installed = true;
}

int ombrix_health_check(void)
{
    const ombrix_health_t *h = health_map.load(std::memory_order_relaxed);
    return (h != nullptr && at::load_relaxed(&h->disabled) != 0) ? -1 : 0;
}

void ombrix_health_shutdown(void)
{
    if (handlers_installed) {
        for (unsigned i = 0; i < 3; i++) {
            sigaction(kSignals[i], &orig_actions[i], nullptr);
        }
        handlers_installed = false;
    }
    release_mapping();
}

void ombrix_health_reset(void)
{
    ombrix_health_t *h = health_map.load();
    if (h == nullptr) {
        return;
    }
    at::store_relaxed(&h->crash_count, 0u);
    at::store_relaxed(&h->disabled, 0u);
    at::store_relaxed(&h->crash_slot, 0u);
    for (unsigned i = 0; i < OMBRIX_HEALTH_TIMES; i++) {
        at::store_relaxed(&h->crash_times[i], int64_t{0});
    }
    at::store_release(&h->last_reset, wall_seconds());
}

void ombrix_health_get_status(uint32_t *crashes, uint32_t *disabled, int64_t *last_crash,
                              int64_t *last_reset_out)
{
    const ombrix_health_t *h = health_map.load();
    *crashes = 0;
    *disabled = 0;
    *last_crash = 0;
    *last_reset_out = 0;
    if (h == nullptr) {
        return;
    }
    *crashes = at::load_relaxed(&h->crash_count);
    *disabled = at::load_relaxed(&h->disabled);
    *last_reset_out = at::load_relaxed(&h->last_reset);
    for (unsigned i = 0; i < OMBRIX_HEALTH_TIMES; i++) {
        const int64_t t = at::load_relaxed(&h->crash_times[i]);
        if (t > *last_crash) {
            *last_crash = t;
        }
    }
}

const char *ombrix_health_path(void)
{
    return health_path_eff;
}

void ombrix_crash_handler(int sig)
{
    ombrix_health_t *h = health_map.load();
    if (h != nullptr && at::load_relaxed(&h->magic) == OMBRIX_HEALTH_MAGIC) {
        ombrix_health_record_crash(h, wall_seconds(), handler_threshold.load(),
                                   handler_window.load());
        ssize_t ignored = write(STDERR_FILENO, OMBRIX_CRASH_LINE, sizeof(OMBRIX_CRASH_LINE) - 1);
        (void)ignored;
    }
    /* SA_RESETHAND put the default action back before we ran; the signal is
     * blocked until we return, then it ends the process as it would have
     * without us. */
    raise(sig);
}

} // extern "C"
