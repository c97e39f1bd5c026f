#include "src/core/health.h"

#include "src/core/filecheck.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/core/atomics.h"
#include "src/core/defaults.h"
#include "src/core/mapguard.h"
#include "src/core/path_expand.h"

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
char health_path_eff[OMBRIX_HEALTH_PATH_MAX] = OMBRIX_DEFAULT_HEALTH_PATH;
/* What the handler compares the recent crashes with, fixed at start-up. */
std::atomic<uint32_t> handler_threshold{kDefaultThreshold};
std::atomic<int64_t> handler_window{kDefaultWindow};
struct sigaction orig_actions[3];
bool handlers_installed = false;
/* Flags of the expanded path, kept for mapping the file again. */
int health_flags = 0;
/* Flags of the last expansion, -1 when the template did not expand. */
int path_flags = 0;
/* Why the last ombrix_health_open left no file mapped, and the effective
 * user it ran as; forked workers inherit both with the (missing) mapping. */
char failure[160] = "";
uid_t open_euid = 0;

void note_failure(const char *path, int flags, int err)
{
    char reason[128];
    switch (ombrix_file_state(path, geteuid(), ombrix_health_file_rules(), reason, sizeof reason)) {
    case OMBRIX_FILE_STATE_REFUSED: std::snprintf(failure, sizeof failure, "refused: %s", reason); break;
    case OMBRIX_FILE_STATE_NO_DIR:
        std::snprintf(failure, sizeof failure, "missing: its directory does not exist");
        break;
    case OMBRIX_FILE_STATE_ABSENT:
        std::snprintf(failure, sizeof failure, "missing: %s", err != 0 ? std::strerror(err) : "not created");
        break;
    case OMBRIX_FILE_STATE_USABLE:
        std::snprintf(failure, sizeof failure, "cannot be used: %s", err != 0 ? std::strerror(err) : "not mapped");
        break;
    default: std::snprintf(failure, sizeof failure, "cannot be looked at: %s", reason); break;
    }
    (void)flags;
}
/* Generation of the mapping registry last looked at (see mapguard.h). */
uint32_t health_seen_gen = 0;

/* The crash handler runs on its own stack, so that a crash by stack
 * overflow is recorded too. Mapped once per process, below it a guard page;
 * forked children inherit both the mapping and the setting. Kept after
 * shut-down: an earlier handler restored then may use it as well. */
constexpr size_t kAltStackSize = 64 * 1024;
void *alt_stack_map = nullptr;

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
        ombrix_mapguard_remove(h);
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

/* Owner-only, except that a per-group path is meant to be shared with the
 * group. Forced at creation, so the umask can neither widen nor narrow it. */
mode_t file_mode(int flags)
{
    return ((flags & OMBRIX_PATH_GID) && !(flags & OMBRIX_PATH_UID)) ? 0660 : 0600;
}

/* A file we may map read-write for the whole server: a regular file owned
 * by this effective user, or by root unless the path is per-user, that no
 * one else may write (the group may, for a per-group path). Anything else
 * could be truncated under our mappings or forged to switch tracing off. */
bool usable_file(const struct stat &st, int flags)
{
    if (!S_ISREG(st.st_mode) || (st.st_mode & 022 & ~file_mode(flags)) != 0) {
        return false;
    }
    if (st.st_uid == geteuid()) {
        return true;
    }
    return (flags & OMBRIX_PATH_UID) == 0 && st.st_uid == 0;
}

int open_file(const char *path, int flags)
{
    const mode_t mode = file_mode(flags);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
        if (fchmod(fd, mode) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    return errno == EEXIST ? open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1;
}

/* A per-user path names this user's file and nobody else's: whatever else
 * is there (another user's file, one others may write, a link, a FIFO) is
 * removed, where this process may remove it (root; in a sticky directory
 * such as /tmp nobody else), so that a fresh file can be made in its place.
 * The link itself is removed, never its target; a directory stays. True
 * when something was removed. */
bool replace_refused(const char *path, int flags)
{
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) {
        return false;
    }
    if (S_ISREG(st.st_mode) && usable_file(st, flags)) {
        return false; /* not refused: it failed for another reason */
    }
    return unlink(path) == 0;
}

/* Locks, checks and maps the open file; re-initialises it when short or
 * foreign. Null on failure, the lock then released. On success the lock is
 * held and the mapping is guarded against the file shrinking under it. */
ombrix_health_t *map_locked(int fd, int flags)
{
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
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
        return nullptr;
    }
    ombrix_health_t *h = static_cast<ombrix_health_t *>(map);
    ombrix_mapguard_add(h, OMBRIX_HEALTH_SIZE);
    if (short_file || at::load_relaxed(&h->magic) != OMBRIX_HEALTH_MAGIC) {
        initialise(h);
    }
    return h;
}

/* The file was cut under our mapping (the signal handler put zeros in its
 * place): map it again through the descriptor kept since start-up, which
 * still works in a worker that has given up the rights to open the path.
 * A file cut to nothing comes back re-initialised. */
void remap_if_cut()
{
    health_seen_gen = ombrix_mapguard_generation();
    ombrix_health_t *old = health_map.load();
    if (old == nullptr || !ombrix_mapguard_is_cut(old)) {
        return;
    }
    ombrix_health_t *h = health_fd >= 0 ? map_locked(health_fd, health_flags) : nullptr;
    if (h != nullptr) {
        flock(health_fd, LOCK_UN);
    }
    health_map.store(h);
    ombrix_mapguard_remove(old);
    munmap(old, OMBRIX_HEALTH_SIZE);
    if (h == nullptr && health_fd >= 0) {
        close(health_fd);
        health_fd = -1;
    }
}

/* For the crash handler: the health file was cut under the mapping (the
 * read of the magic just now put zeros in its place). Maps the file again
 * at the same address through the kept descriptor, restoring its length
 * and header if need be, so the crash still counts. fstat, ftruncate,
 * mmap: safe in a signal handler. */
void remap_in_handler(ombrix_health_t *h)
{
    struct stat st;
    if (health_fd < 0 || !ombrix_mapguard_is_cut(h) || fstat(health_fd, &st) != 0 || !usable_file(st, health_flags)
        || (st.st_size < static_cast<off_t>(OMBRIX_HEALTH_SIZE) && ftruncate(health_fd, OMBRIX_HEALTH_SIZE) != 0)) {
        return;
    }
    if (mmap(h, OMBRIX_HEALTH_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, health_fd, 0) == MAP_FAILED) {
        return;
    }
    if (at::load_relaxed(&h->magic) != OMBRIX_HEALTH_MAGIC) {
        initialise(h);
    }
}

void ensure_alt_stack()
{
    stack_t cur;
    if (sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE) == 0) {
        return; /* the process has one: ours, inherited, or its own */
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (alt_stack_map == nullptr) {
        void *m =
            mmap(nullptr, page + kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (m == MAP_FAILED) {
            return;
        }
        mprotect(m, page, PROT_NONE); /* an overflow of the handler faults, it scribbles nothing */
        alt_stack_map = m;
    }
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = static_cast<char *>(alt_stack_map) + page;
    ss.ss_size = kAltStackSize;
    sigaltstack(&ss, nullptr);
}

int signal_index(int sig)
{
    for (int i = 0; i < 3; i++) {
        if (kSignals[i] == sig) {
            return i;
        }
    }
    return -1;
}

/* Hands the signal on to the action that was in force before ours, as if
 * ours had never been there: that action is put back first, so a fault
 * that repeats or a signal raised again meets it directly. */
void chain(int sig, siginfo_t *info, void *context, const struct sigaction &prev)
{
    const bool is_default = !(prev.sa_flags & SA_SIGINFO) && (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN);
    struct sigaction next = prev;
    if (is_default || (prev.sa_flags & SA_RESETHAND)) {
        std::memset(&next, 0, sizeof next);
        next.sa_handler = SIG_DFL;
        sigemptyset(&next.sa_mask);
    }
    sigaction(sig, &next, nullptr);
    if (is_default) {
        /* Blocked until we return (SIGBUS, which may nest, is delivered at
         * once); then it ends the process as it would have without us,
         * core dump included. A fault the earlier action ignored ends it
         * too: the kernel does not ignore a fault. */
        raise(sig);
        return;
    }
    /* What the kernel would have blocked for that handler. */
    sigset_t mask = prev.sa_mask;
    if (!(prev.sa_flags & SA_NODEFER)) {
        sigaddset(&mask, sig);
    }
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    if (prev.sa_flags & SA_SIGINFO) {
        prev.sa_sigaction(sig, info, context);
    } else {
        prev.sa_handler(sig);
    }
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

void ombrix_health_record_crash(ombrix_health_t *h, int64_t now, uint32_t threshold, int64_t window)
{
    const uint32_t slot = at::fetch_add_relaxed(&h->crash_slot, 1u);
    at::store_release(&h->crash_times[slot % OMBRIX_HEALTH_TIMES], now);
    at::fetch_add_relaxed(&h->crash_count, 1u);
    if (ombrix_health_recent(h, now, window) >= threshold) {
        at::store_release(&h->disabled, 1u);
    }
}

int ombrix_health_open(const char *path_template, long long crash_threshold, long long crash_window)
{
    release_mapping();
    const int64_t window = ombrix_health_window(crash_window);
    const uint32_t threshold = ombrix_health_threshold(crash_threshold);
    handler_window.store(window);
    handler_threshold.store(threshold);

    const char *tmpl =
        (path_template != nullptr && path_template[0] != '\0') ? path_template : OMBRIX_DEFAULT_HEALTH_PATH;
    const int flags = ombrix_path_expand(tmpl, health_path_eff, sizeof health_path_eff, geteuid(), getegid());
    path_flags = flags;
    open_euid = geteuid();
    failure[0] = '\0';
    if (flags < 0) {
        copy_path(tmpl);
        std::snprintf(failure, sizeof failure, "refused: the path does not expand");
        return 0;
    }
    int fd = open_file(health_path_eff, flags);
    ombrix_health_t *h = fd >= 0 ? map_locked(fd, flags) : nullptr;
    if (h == nullptr && (flags & OMBRIX_PATH_UID) != 0 && replace_refused(health_path_eff, flags)) {
        if (fd >= 0) {
            close(fd);
        }
        fd = open_file(health_path_eff, flags);
        h = fd >= 0 ? map_locked(fd, flags) : nullptr;
    }
    if (h == nullptr) {
        const int err = errno;
        if (fd >= 0) {
            close(fd);
        }
        note_failure(health_path_eff, flags, err);
        errno = err;
        return 0;
    }
    health_flags = flags;
    health_seen_gen = ombrix_mapguard_generation();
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
    ensure_alt_stack();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = ombrix_crash_handler;
    sigemptyset(&action.sa_mask);
    for (unsigned i = 0; i < 3; i++) {
        /* SIGBUS may nest: the handler itself may touch a file that was cut
         * (the health file), and must then recover from that too. */
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | (kSignals[i] == SIGBUS ? SA_NODEFER : 0);
        sigaction(kSignals[i], &action, &orig_actions[i]);
    }
    handlers_installed = true;
}

int ombrix_health_check(void)
{
    if (ombrix_mapguard_generation() != health_seen_gen) {
        remap_if_cut();
    }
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
    remap_if_cut();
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

void ombrix_health_get_status(uint32_t *crashes, uint32_t *disabled, int64_t *last_crash, int64_t *last_reset_out)
{
    remap_if_cut();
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

const char *ombrix_health_failure(uid_t *euid)
{
    if (euid != nullptr) {
        *euid = open_euid;
    }
    return failure;
}

int ombrix_health_in_use(void)
{
    return health_map.load(std::memory_order_relaxed) != nullptr ? 1 : 0;
}

int ombrix_health_expanded(void)
{
    return path_flags >= 0 ? 1 : 0;
}

unsigned ombrix_health_file_rules(void)
{
    const int flags = path_flags < 0 ? 0 : path_flags;
    unsigned rules = (flags & OMBRIX_PATH_UID) != 0 ? 0u : OMBRIX_FILE_ROOT_OK;
    if (file_mode(flags) == 0660) {
        rules |= OMBRIX_FILE_GROUP_WRITE_OK;
    }
    return rules;
}

const char *ombrix_health_path(void)
{
    return health_path_eff;
}

void ombrix_crash_handler(int sig, siginfo_t *info, void *context)
{
    const int saved_errno = errno;
    /* One of our shared files was cut under its mapping: not a crash. The
     * range now reads zeros and the access is retried. */
    if (sig == SIGBUS && info != nullptr && info->si_code > 0 && ombrix_mapguard_recover(info->si_addr)) {
        errno = saved_errno;
        return;
    }
    const int i = signal_index(sig);
    if (i < 0) {
        return;
    }
    const struct sigaction prev = orig_actions[i];
    /* Sent (kill, raise) while the earlier action ignored it: it would
     * have done nothing, so neither do we. abort() is the exception: it
     * ends the process even then. */
    const bool sent = info == nullptr || info->si_code <= 0;
    if (sent && !(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN
        && !(sig == SIGABRT && info != nullptr && info->si_pid == getpid())) {
        errno = saved_errno;
        return;
    }
    ombrix_health_t *h = health_map.load();
    if (h != nullptr && at::load_relaxed(&h->magic) != OMBRIX_HEALTH_MAGIC) {
        remap_in_handler(h);
    }
    if (h != nullptr && at::load_relaxed(&h->magic) == OMBRIX_HEALTH_MAGIC) {
        ombrix_health_record_crash(h, wall_seconds(), handler_threshold.load(), handler_window.load());
        ssize_t ignored = write(STDERR_FILENO, OMBRIX_CRASH_LINE, sizeof(OMBRIX_CRASH_LINE) - 1);
        (void)ignored;
    }
    chain(sig, info, context, prev);
    errno = saved_errno;
}

} // extern "C"
