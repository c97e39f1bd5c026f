#include "tools/lib/ring_follow.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "src/core/atomics.h"

namespace ombrix::tools {

namespace {

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

/* The SIGBUS message, made before the handler is installed: the handler
 * only writes it. */
char g_bus_msg[160];
size_t g_bus_len = 0;

void on_stop(int)
{
    g_stop.store(1, std::memory_order_relaxed);
}

/* The mapping lost its backing pages: the file was truncated by someone
 * else. Nothing can be read any more; say so and leave. */
void on_bus(int)
{
    ssize_t rc = write(STDERR_FILENO, g_bus_msg, g_bus_len);
    (void)rc;
    _exit(kExitTruncated);
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid
        && a.st_size == b.st_size;
}

} // namespace

ring_follower::ring_follower(const follow_settings &s) : s_(s) {}

ring_follower::~ring_follower()
{
    for (followed_ring &f : rings_) {
        ombrix_ring_close(f.ring);
    }
}

/* The ring at the path, with the stall time-out set; else null, after
 * saying `what` with the path and the reason, unless `quiet_repeat` and
 * the file is the one refused last time. */
ombrix_ring_t *ring_follower::open(bool quiet_repeat, const char *what)
{
    char why[256] = "";
    struct stat seen;
    ombrix_ring_t *r = ombrix_collect_open(s_.path, &s_.trust, &seen, why, sizeof why);
    const bool missing = r == nullptr && errno == ENOENT;
    if (r != nullptr) {
        refused_said_ = false;
        ombrix_ring_set_stall_timeout(r, s_.stall_ms * 1000000ull);
        return r;
    }
    if (!quiet_repeat || !refused_said_ || !same_file(seen, refused_)) {
        std::fprintf(stderr, what, s_.tool, s_.path, why);
        if (missing) {
            say_where_rings_are();
        }
    }
    refused_ = seen;
    refused_said_ = true;
    return nullptr;
}

/* A missing ring is most often one the extension was never asked for, or
 * one at another path. */
void ring_follower::say_where_rings_are() const
{
    std::fprintf(stderr,
                 "%s: no ring file at %s: the extension writes one only with "
                 "ombrix.output_mode=shm or both (not with the default, file), at ombrix.shm_path "
                 "(default /dev/shm/ombrix; %%u and %%g in it become the PHP process's user and "
                 "group id)\n",
                 s_.tool, s_.path);
}

void ring_follower::add(ombrix_ring_t *r)
{
    followed_ring f;
    f.ring = r;
    f.cursor = atomics::load_relaxed(&r->header->read_pos);
    rings_.push_back(f);
}

bool ring_follower::start(bool wait)
{
    const char *what = wait ? "%s: waiting for a ring it may read at %s: %s\n" : "%s: cannot use %s: %s\n";
    ombrix_ring_t *r = open(false, what);
    while (r == nullptr && wait && !stop_requested()) {
        ombrix_collect_pause_ms(kRingLookMs); /* a signal ends the pause early */
        r = open(true, what);
    }
    if (r == nullptr) {
        return false;
    }
    add(r);
    next_look_ms_ = ombrix_collect_now_ms() + kRingLookMs;
    return true;
}

bool ring_follower::look(uint64_t now_ms)
{
    if (now_ms < next_look_ms_) {
        return false;
    }
    next_look_ms_ = now_ms + kRingLookMs;
    if (ombrix_ring_at_path(current()) != OMBRIX_RING_PATH_OTHER) {
        return false;
    }
    ombrix_ring_t *next = open(true, "%s: %s names a file it does not follow: %s; reading the old ring on\n");
    if (next == nullptr) {
        return false;
    }
    rings_.back().leave_at_ms = now_ms + kRingLeaveMs;
    add(next);
    switches_++;
    std::fprintf(stderr, "%s: %s names a new ring file; following it\n", s_.tool, s_.path);
    return true;
}

bool ring_follower::due(size_t i, uint64_t now_ms) const
{
    const followed_ring &f = rings_[i];
    if (f.leave_at_ms == 0 || now_ms < f.leave_at_ms) {
        return false;
    }
    return !ring_pending(f.ring) || now_ms - f.leave_at_ms >= s_.stall_ms + kRingLeaveGraceMs;
}

void ring_follower::let_go(size_t i)
{
    if (i + 1 >= rings_.size()) {
        return; /* the current ring stays */
    }
    const uint64_t unread = ombrix_collect_unread(rings_[i].ring);
    if (unread != 0) {
        std::fprintf(stderr, "%s: %" PRIu64 " records left unread in the replaced ring\n", s_.tool, unread);
    }
    lost_ += unread;
    ombrix_ring_close(rings_[i].ring);
    rings_.erase(rings_.begin() + static_cast<long>(i));
}

bool ring_pending(const ombrix_ring_t *ring)
{
    /* Pairs with the writers' compare_swap of write_pos. */
    return atomics::load_acquire(&ring->header->write_pos) != atomics::load_relaxed(&ring->header->read_pos);
}

void catch_ring_signals(const char *tool)
{
    const int n = std::snprintf(g_bus_msg, sizeof g_bus_msg, "%s: ring file was truncated while mapped\n", tool);
    g_bus_len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof g_bus_msg ? static_cast<size_t>(n) : sizeof g_bus_msg - 1;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_bus;
    sigaction(SIGBUS, &sa, nullptr);
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested()
{
    return g_stop.load(std::memory_order_relaxed) != 0;
}

cli::option owner_option(ombrix_collect_trust_t *trust, const char *alias)
{
    cli::option o;
    o.name = "--owner";
    o.alias = alias;
    o.kind = cli::takes::custom;
    o.what = "a user name or id";
    o.take = [trust](const char *user, std::string *) { return ombrix_collect_trust_owner(trust, user) == 0; };
    return o;
}

} // namespace ombrix::tools
