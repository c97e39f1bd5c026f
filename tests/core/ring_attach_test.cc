/* Many processes of one user attach the same per-user ring at the same
 * moment: all of them must end up in one file that exactly one of them
 * initialised (no record written after another's initialisation is lost).
 * Processes joining and leaving a shared ring in a loop: while a process
 * holds the ring nobody removes or replaces it, and the last one out
 * removes it. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/core/ring.h"
#include "tests/core/ring_test_util.h"

namespace {

constexpr unsigned kProcs = 24;

using ringtest::dir_entries;

int64_t monotonic_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

/* Runs `join` (an attach or a create) until it gives a ring. A join may give
 * up with EAGAIN when all of its looks met another process holding the file
 * for a moment: a leaver removing it, or a replacer publishing the new file.
 * Preempted in that moment, that process holds it for as long as the
 * scheduler likes; the extension then tries again later, and so does this.
 * Any other refusal is a fault. The deadline only bounds a hang. */
template <class Join>
ombrix_ring_t *join_retrying(Join join)
{
    const int64_t deadline = monotonic_s() + 60;
    for (;;) {
        ombrix_ring_t *ring = join();
        if (ring != nullptr || errno != EAGAIN || monotonic_s() >= deadline) {
            return ring;
        }
    }
}

/* Each child attaches, writes one record holding its pid and reports the
 * result through its exit status. */
void attach_crowd(const std::string &path, size_t size)
{
    ringtest::start_line line;
    std::vector<pid_t> pids = ringtest::fork_children(kProcs, line, [&](unsigned) {
        ombrix_ring_t *ring = join_retrying([&] { return ombrix_ring_attach(path.c_str(), size, 0600); });
        if (ring == nullptr) {
            return 1;
        }
        pid_t me = getpid();
        int rc = ombrix_ring_write(ring, &me, sizeof me, 0);
        ombrix_ring_close(ring);
        return rc == 0 ? 0 : 2;
    });
    line.release();
    ASSERT_EQ(pids.size(), kProcs);
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: attach failed, 2: write refused";
    }

    ombrix_ring_t *reader = ombrix_ring_open(path.c_str());
    ASSERT_NE(reader, nullptr);
    std::set<pid_t> got;
    pid_t p = 0;
    uint32_t len = 0;
    while (ombrix_ring_read(reader, &p, sizeof p, nullptr, &len) == OMBRIX_RING_OK) {
        EXPECT_EQ(len, sizeof p);
        got.insert(p);
    }
    EXPECT_EQ(got, std::set<pid_t>(pids.begin(), pids.end()));
    EXPECT_EQ(ombrix_ring_records(reader), kProcs);
    ombrix_ring_close(reader);
}

TEST(RingAttachRace, CrowdOnAMissingRing)
{
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        ringtest::temp_dir d;
        std::string path = d.file("user-ring");
        attach_crowd(path, 65728);
        EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"user-ring"}) << "temporary files left";
    }
}

TEST(RingAttachRace, CrowdReplacingARingOfAnotherSize)
{
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        ringtest::temp_dir d;
        std::string path = d.file("user-ring");
        ombrix_ring_t *old = ombrix_ring_attach(path.c_str(), 131072 + 192, 0600);
        ASSERT_NE(old, nullptr);
        ASSERT_EQ(ombrix_ring_write(old, "stale", 5, 0), 0);
        ombrix_ring_close(old);
        attach_crowd(path, 65728);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 65728);
        EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"user-ring"});
    }
}

/* A process forked from the holder takes the ring over: the holder closes
 * its handle first, then the child must still find its ring at the path,
 * write and leave. Returns 0 or the failure code of churn. */
int hand_over(ombrix_ring_t *ring, int i)
{
    int go[2];
    if (pipe(go) != 0) {
        return 4;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1) {
            _exit(4);
        }
        if (ombrix_ring_at_path(ring) != OMBRIX_RING_PATH_SAME) {
            _exit(2);
        }
        int rc = ombrix_ring_write(ring, &i, sizeof i, 0);
        if (ombrix_ring_at_path(ring) != OMBRIX_RING_PATH_SAME) {
            _exit(2);
        }
        ombrix_ring_close(ring);
        _exit(rc == 0 ? 0 : 3);
    }
    close(go[0]);
    ombrix_ring_close(ring);
    int status = 0;
    const bool sent = pid > 0 && write(go[1], "g", 1) == 1;
    close(go[1]);
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !sent) {
        return 4;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

/* Each of kProcs children joins and leaves the shared ring `rounds` times.
 * While it holds the ring the path must name its file (a joiner must never
 * attach a file that a leaver is removing) and its record must land. With
 * `forked`, every other round the holder hands the ring over to a child of
 * its own and leaves before it. */
void churn(const std::string &path, int rounds, bool forked = false)
{
    ringtest::start_line line;
    std::vector<pid_t> pids = ringtest::fork_children(kProcs, line, [&](unsigned) {
        for (int i = 0; i < rounds; i++) {
            ombrix_ring_t *ring = join_retrying([&] { return ombrix_ring_create(path.c_str(), 65728); });
            if (ring == nullptr) {
                return 1;
            }
            if (ombrix_ring_at_path(ring) != OMBRIX_RING_PATH_SAME) {
                return 2;
            }
            if (forked && i % 2 == 1) {
                if (int rc = hand_over(ring, i); rc != 0) {
                    return rc;
                }
                continue;
            }
            int rc = ombrix_ring_write(ring, &i, sizeof i, 0);
            if (ombrix_ring_at_path(ring) != OMBRIX_RING_PATH_SAME) {
                return 2;
            }
            ombrix_ring_close(ring);
            if (rc != 0) {
                return 3;
            }
        }
        return 0;
    });
    line.release();
    ASSERT_EQ(pids.size(), kProcs);
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "a participant died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: no ring, 2: path lost while held, 3: write refused, 4/5: hand-over failed";
    }
}

TEST(RingShareChurn, JoinersAndLeaversNeverTakeTheLiveRing)
{
    ringtest::temp_dir d;
    std::string path = d.file("shared-ring");
    ombrix_ring_t *live = ombrix_ring_create(path.c_str(), 65728);
    ASSERT_NE(live, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const int rounds = 100;
    churn(path, rounds);
    EXPECT_EQ(ombrix_ring_at_path(live), OMBRIX_RING_PATH_SAME) << "the live ring lost its name";
    EXPECT_EQ(ombrix_ring_records(live), uint64_t{kProcs} * rounds) << "records went elsewhere";
    ombrix_ring_close(live);
    EXPECT_TRUE(dir_entries(d.path).empty()) << "the last one out must remove the ring";
}

TEST(RingShareChurn, LastOneOutRemovesWithoutALiveHolder)
{
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        ringtest::temp_dir d;
        std::string path = d.file("shared-ring");
        churn(path, 100);
        EXPECT_TRUE(dir_entries(d.path).empty()) << "ring or temporary files left";
    }
}

/* The same while holders leave before the children they forked: a child
 * must never lose the name of its ring to its parent's leaving, nor to a
 * joiner, and the last one out, parent or child, removes it. */
TEST(RingShareChurn, HoldersLeavingBeforeTheirForkedChildren)
{
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ringtest::temp_dir d;
        std::string path = d.file("shared-ring");
        churn(path, 60, true);
        EXPECT_TRUE(dir_entries(d.path).empty()) << "ring or temporary files left";
    }
}

} // namespace
