/* Following the ring at a path, on ring files made by the core: a ring
 * made again (or at another size) under the follower, the ring left behind
 * and when it is let go, a record that is never finished in it, a file it
 * may not read at the path, and the wait for a ring that a stop signal
 * ends. Times are handed to the follower, so nothing here sleeps to let
 * a deadline pass. */
#include "tools/lib/ring_follow.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/core/ring.h"
#include "tests/core/ring_test_util.h"
#include "tools/collect/collect.h"

namespace {

using ombrix::tools::follow_settings;
using ombrix::tools::kRingLeaveGraceMs;
using ombrix::tools::kRingLeaveMs;
using ombrix::tools::kRingLookMs;
using ombrix::tools::ring_follower;

constexpr uint64_t kStallMs = 300;

/* A ring file of `size` bytes at `path`, made in a file beside it and
 * renamed over it (how a ring is made anew under a follower), holding
 * `records` records. */
void make_ring(const std::string &path, size_t size, unsigned records)
{
    const std::string tmp = path + ".new";
    unlink(tmp.c_str());
    ombrix_ring_t *w = ombrix_ring_attach(tmp.c_str(), size, 0600);
    ASSERT_NE(w, nullptr);
    for (unsigned i = 0; i < records; i++) {
        const auto payload = ringtest::pattern(40 + i, static_cast<uint8_t>(i));
        ASSERT_EQ(ombrix_ring_write(w, payload.data(), static_cast<uint32_t>(payload.size()), 0x10), 0);
    }
    ombrix_ring_close(w);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

/* Writes into the ring file at `path` (the file the follower may hold,
 * whatever the path names later): `records` more records, and with
 * `stuck` a reservation that is never published after them. */
void write_into(const std::string &path, unsigned records, bool stuck)
{
    ombrix_ring_t *w = ombrix_ring_attach(path.c_str(), 65728, 0600);
    ASSERT_NE(w, nullptr);
    for (unsigned i = 0; i < records; i++) {
        ASSERT_EQ(ombrix_ring_write(w, "late record", 11, 0x10), 0);
    }
    if (stuck) {
        w->header->write_pos += 48; /* a writer that died after reserving */
    }
    ombrix_ring_close(w);
}

long take_all(ombrix_ring_t *r)
{
    long n = 0;
    while (ombrix_ring_read(r, nullptr, 0, nullptr, nullptr) == OMBRIX_RING_OK) {
        n++;
    }
    return n;
}

/* What `f` writes to stderr. */
template <class F>
std::string stderr_of(F f)
{
    std::fflush(stderr);
    FILE *cap = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(cap), STDERR_FILENO);
    f();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    std::rewind(cap);
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, cap)) > 0) {
        out.append(chunk, n);
    }
    std::fclose(cap);
    return out;
}

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) {
        n++;
    }
    return n;
}

struct followed {
    ringtest::temp_dir dir;
    std::string path = dir.file("ring");
    follow_settings s;

    followed()
    {
        s.tool = "ring_follow_test";
        s.path = path.c_str();
        ombrix_collect_trust_init(&s.trust);
        s.stall_ms = kStallMs;
    }
};

/* The ring made again at the path while it is read, at the same size and
 * at another: each time the new file becomes the current ring at the next
 * look (not before), the one left behind stays beside it for its time,
 * and every record of either is read exactly once. */
TEST(RingFollow, FollowsARingMadeAgainAtTheSameOrAnotherSize)
{
    for (const size_t new_size : {size_t{65728}, size_t{65728 + 65536}}) {
        followed t;
        make_ring(t.path, 65728, 3);
        ring_follower f(t.s);
        const uint64_t t0 = ombrix_collect_now_ms();
        ASSERT_TRUE(f.start(false));
        ASSERT_EQ(f.rings().size(), 1u);
        EXPECT_EQ(take_all(f.current()), 3);

        make_ring(t.path, new_size, 2);
        EXPECT_FALSE(f.look(t0 + kRingLookMs - 1)) << "looked before its time";
        const uint64_t at = t0 + kRingLookMs + 1000;
        std::string said = stderr_of([&] { EXPECT_TRUE(f.look(at)); });
        EXPECT_NE(said.find("ring_follow_test: " + t.path + " names a new ring file; following it"), std::string::npos)
            << said;
        ASSERT_EQ(f.rings().size(), 2u);
        EXPECT_EQ(f.switches(), 1u);
        EXPECT_EQ(ombrix_ring_capacity(f.current()), new_size - OMBRIX_RING_HEADER_SIZE);
        EXPECT_EQ(f.rings()[0].leave_at_ms, at + kRingLeaveMs);
        EXPECT_EQ(f.rings()[1].leave_at_ms, 0u);
        EXPECT_EQ(take_all(f.current()), 2);

        /* The path names the current ring: a later look stays. */
        EXPECT_FALSE(f.look(at + kRingLookMs));
        EXPECT_EQ(f.rings().size(), 2u);

        /* Before its time the old ring is read on, records and all; after
         * it, with nothing left in it, it is let go with nothing lost. */
        EXPECT_FALSE(f.due(0, at + kRingLeaveMs - 1));
        EXPECT_TRUE(f.due(0, at + kRingLeaveMs));
        EXPECT_FALSE(f.due(1, at + 10 * kRingLeaveMs)) << "the current ring is never due";
        said = stderr_of([&] { f.let_go(0); });
        EXPECT_EQ(said, "");
        ASSERT_EQ(f.rings().size(), 1u);
        EXPECT_EQ(f.lost(), 0u);
        EXPECT_EQ(ombrix_ring_capacity(f.current()), new_size - OMBRIX_RING_HEADER_SIZE);
    }
}

/* Records the old ring still gets after the switch keep it due later: its
 * time up, it is not let go while they wait; once taken, it is. A record
 * whose writer died (reserved, never published) holds it at most the stall
 * time-out and the grace after its time, then counts as lost. */
TEST(RingFollow, ARingLeftBehindIsLetGoWhenReadOrWaitedForPastTheStallTimeOut)
{
    followed t;
    make_ring(t.path, 65728, 1);
    const std::string old_file = t.dir.file("old");
    ASSERT_EQ(link(t.path.c_str(), old_file.c_str()), 0);
    ring_follower f(t.s);
    ASSERT_TRUE(f.start(false));
    const uint64_t at = ombrix_collect_now_ms() + kRingLookMs;
    make_ring(t.path, 65728, 0);
    stderr_of([&] { ASSERT_TRUE(f.look(at)); });
    const uint64_t leave = at + kRingLeaveMs;

    /* Published, not read yet: waited for. */
    EXPECT_FALSE(f.due(0, leave));
    EXPECT_EQ(take_all(f.rings()[0].ring), 1);
    EXPECT_TRUE(f.due(0, leave));

    /* A late record and a dead writer's slot behind it. */
    write_into(old_file, 1, true);
    EXPECT_FALSE(f.due(0, leave));
    EXPECT_EQ(take_all(f.rings()[0].ring), 1);
    EXPECT_FALSE(f.due(0, leave + kStallMs + kRingLeaveGraceMs - 1)) << "given up before the stall time-out";
    EXPECT_TRUE(f.due(0, leave + kStallMs + kRingLeaveGraceMs));
    const std::string said = stderr_of([&] { f.let_go(0); });
    EXPECT_EQ(f.lost(), 1u);
    EXPECT_NE(said.find("ring_follow_test: 1 records left unread in the replaced ring"), std::string::npos) << said;
    ASSERT_EQ(f.rings().size(), 1u);
}

/* Made again twice before the first left-behind ring's time was up: each
 * ring left behind keeps its own time, the current one stays last. */
TEST(RingFollow, EachRingLeftBehindKeepsItsOwnTime)
{
    followed t;
    make_ring(t.path, 65728, 0);
    ring_follower f(t.s);
    ASSERT_TRUE(f.start(false));
    const uint64_t a = ombrix_collect_now_ms() + kRingLookMs;
    make_ring(t.path, 65728, 0);
    stderr_of([&] { ASSERT_TRUE(f.look(a)); });
    const uint64_t b = a + kRingLookMs;
    make_ring(t.path, 65728, 0);
    stderr_of([&] { ASSERT_TRUE(f.look(b)); });
    ASSERT_EQ(f.rings().size(), 3u);
    EXPECT_EQ(f.rings()[0].leave_at_ms, a + kRingLeaveMs);
    EXPECT_EQ(f.rings()[1].leave_at_ms, b + kRingLeaveMs);
    EXPECT_TRUE(f.due(0, a + kRingLeaveMs));
    EXPECT_FALSE(f.due(1, a + kRingLeaveMs));
    f.let_go(0);
    ASSERT_EQ(f.rings().size(), 2u);
    EXPECT_EQ(f.rings()[0].leave_at_ms, b + kRingLeaveMs);
    f.let_go(1); /* the current ring: stays */
    EXPECT_EQ(f.rings().size(), 2u);
    EXPECT_EQ(f.switches(), 2u);
}

/* A file at the path that is no ring it may read is not followed: the
 * ring held is read on, and the reason is said once for that file, not at
 * every look; a ring made there later is followed. */
TEST(RingFollow, AFileItMayNotReadIsNotFollowedAndSaidOnce)
{
    followed t;
    make_ring(t.path, 65728, 2);
    ring_follower f(t.s);
    ASSERT_TRUE(f.start(false));
    ombrix_ring_t *held = f.current();
    {
        const std::string tmp = t.path + ".small";
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "not a ring", 10), 10);
        close(fd);
        ASSERT_EQ(rename(tmp.c_str(), t.path.c_str()), 0);
    }
    uint64_t now = ombrix_collect_now_ms() + kRingLookMs;
    const std::string said = stderr_of([&] {
        for (int i = 0; i < 4; i++, now += kRingLookMs) {
            EXPECT_FALSE(f.look(now));
        }
    });
    EXPECT_EQ(count_of(said, "names a file it does not follow: 10 bytes, smaller than any ring"), 1u) << said;
    EXPECT_NE(said.find("reading the old ring on"), std::string::npos) << said;
    ASSERT_EQ(f.rings().size(), 1u);
    EXPECT_EQ(f.current(), held);
    EXPECT_EQ(take_all(f.current()), 2);
    make_ring(t.path, 65728, 1);
    stderr_of([&] { EXPECT_TRUE(f.look(now)); });
    EXPECT_EQ(take_all(f.current()), 1);
}

/* Without waiting, a missing ring is refused at once, with where rings
 * come from. */
TEST(RingFollow, AMissingRingIsRefusedWithWhereRingsComeFrom)
{
    followed t;
    ring_follower f(t.s);
    bool started = true;
    const std::string said = stderr_of([&] { started = f.start(false); });
    EXPECT_FALSE(started);
    EXPECT_TRUE(f.rings().empty());
    EXPECT_NE(said.find("ring_follow_test: cannot use " + t.path + ": No such file"), std::string::npos) << said;
    EXPECT_NE(said.find("ombrix.output_mode=shm or both"), std::string::npos) << said;
}

/* Waiting for a ring (in a child, where the signals are caught): it is read
 * once it is there; a stop signal ends the wait without one. The child's
 * exit status says which. */
int wait_in_child(const std::string &path, int *err_fd, pid_t *pid)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    *pid = fork();
    if (*pid == 0) {
        alarm(120); /* a wait that never ends fails the test instead of hanging it */
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        ombrix::tools::catch_ring_signals("ring_follow_test");
        follow_settings s;
        s.tool = "ring_follow_test";
        s.path = path.c_str();
        ombrix_collect_trust_init(&s.trust);
        ring_follower f(s);
        const bool started = f.start(true);
        _exit(started ? (take_all(f.current()) == 2 ? 10 : 11) : ombrix::tools::stop_requested() ? 20 : 21);
    }
    close(fds[1]);
    *err_fd = fds[0];
    return 0;
}

/* Reads the child's stderr until `what` is in it. */
bool child_said(int fd, const std::string &what)
{
    std::string got;
    char chunk[256];
    ssize_t n;
    while (got.find(what) == std::string::npos && (n = read(fd, chunk, sizeof chunk)) > 0) {
        got.append(chunk, static_cast<size_t>(n));
    }
    return got.find(what) != std::string::npos;
}

TEST(RingFollow, WaitsForARingUntilItIsThereOrAStopSignal)
{
    for (const bool stop : {false, true}) {
        followed t;
        int err_fd = -1;
        pid_t pid = -1;
        ASSERT_EQ(wait_in_child(t.path, &err_fd, &pid), 0);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(child_said(err_fd, "ring_follow_test: waiting for a ring it may read at " + t.path));
        if (stop) {
            kill(pid, SIGTERM);
        } else {
            make_ring(t.path, 65728, 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(err_fd);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), stop ? 20 : 10);
    }
}

} // namespace
