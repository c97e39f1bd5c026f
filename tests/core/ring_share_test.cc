/* Sharing a ring file between processes: when a process joins the file at
 * the path, when it replaces it, when it must leave it alone, and who
 * removes it. Another handle made in this process stands for another
 * process: every handle opens its own file description and lock. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/core/ring.h"
#include "tests/core/ring_test_util.h"

using ringtest::temp_dir;

namespace {

constexpr size_t kSize = 65728;
constexpr size_t kOtherSize = 131072 + 192;

ino_t inode_at(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<uint8_t> all_bytes(int fd)
{
    struct stat st;
    std::vector<uint8_t> v;
    if (fstat(fd, &st) == 0) {
        v.resize(static_cast<size_t>(st.st_size));
        if (!v.empty() && pread(fd, v.data(), v.size(), 0) != static_cast<ssize_t>(v.size())) {
            v.clear();
        }
    }
    return v;
}

void patch32(const std::string &path, off_t off, uint32_t v)
{
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &v, 4, off), 4);
    close(fd);
}

enum class expect { join, replace, busy, refuse };

/* What the path holds before the call, and whether another participant
 * uses that file during the call. */
struct decision_row {
    const char *name;
    std::function<void(const std::string &)> prepare; /* after a per-user ring of `size` was made */
    size_t size;                                      /* 0: nothing prepared */
    bool in_use;
    bool root_only;
    expect outcome;
};

void run_decision(const decision_row &r, bool shared)
{
    temp_dir d;
    const std::string path = d.file("ring");
    ombrix_ring_t *holder = nullptr;
    if (r.size != 0) {
        holder = ombrix_ring_attach(path.c_str(), r.size, 0600);
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(ombrix_ring_write(holder, "before", 6, 0), 0);
        if (!r.in_use) {
            ombrix_ring_close(holder); /* per-user rings stay behind */
            holder = nullptr;
        }
    }
    if (r.prepare) {
        r.prepare(path);
    }
    const ino_t before = inode_at(path);
    int old_fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    const std::vector<uint8_t> old_bytes = old_fd >= 0 ? all_bytes(old_fd) : std::vector<uint8_t>{};

    errno = 0;
    ombrix_ring_t *ring =
        shared ? ombrix_ring_create(path.c_str(), kSize) : ombrix_ring_attach(path.c_str(), kSize, 0600);
    const int err = errno;
    const ino_t after = inode_at(path);

    switch (r.outcome) {
    case expect::join:
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(after, before) << "a usable ring must be joined, not replaced";
        EXPECT_EQ(ombrix_ring_records(ring), 1u) << "the records already there are kept";
        break;
    case expect::replace:
        ASSERT_NE(ring, nullptr);
        EXPECT_NE(after, before);
        EXPECT_EQ(ombrix_ring_capacity(ring), kSize - OMBRIX_RING_HEADER_SIZE);
        EXPECT_EQ(ombrix_ring_records(ring), 0u);
        EXPECT_EQ(ombrix_ring_at_path(ring), OMBRIX_RING_PATH_SAME);
        break;
    case expect::busy:
        EXPECT_EQ(ring, nullptr);
        EXPECT_EQ(err, EBUSY);
        EXPECT_EQ(after, before) << "a file in use must stay";
        break;
    case expect::refuse:
        EXPECT_EQ(ring, nullptr);
        EXPECT_EQ(after, before);
        break;
    }
    if (old_fd >= 0) {
        /* Whatever happened, the old file's bytes were not touched: a
         * process still mapping it never faults and loses nothing. */
        EXPECT_EQ(all_bytes(old_fd), old_bytes);
        close(old_fd);
    }
    if (ring != nullptr) {
        ASSERT_EQ(ombrix_ring_write(ring, "after", 5, 0), 0);
    }
    ombrix_ring_close(ring);
    ombrix_ring_close(holder);
    for (const std::string &e : ringtest::dir_entries(d.path)) {
        EXPECT_EQ(e.find(".tmp"), std::string::npos) << "temporary file left: " << e;
    }
}

TEST(RingShare, JoinReplaceOrLeaveAlone)
{
    const auto other_version = [](const std::string &p) { patch32(p, 4, 4); };
    const auto truncate_to = [](off_t n) {
        return [n](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), n), 0); };
    };
    const auto foreign = [](const std::string &p) { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); };
    const decision_row rows[] = {
        {"missing", nullptr, 0, false, false, expect::replace},
        {"same ring, idle", nullptr, kSize, false, false, expect::join},
        {"same ring, in use", nullptr, kSize, true, false, expect::join},
        {"other size, idle", nullptr, kOtherSize, false, false, expect::replace},
        {"other size, in use", nullptr, kOtherSize, true, false, expect::busy},
        {"other version, idle", other_version, kSize, false, false, expect::replace},
        {"other version, in use", other_version, kSize, true, false, expect::busy},
        {"truncated, idle", truncate_to(4096), kSize, false, false, expect::replace},
        /* Cut short in place: lost to every user already, so replaced even
         * in use (they join the new one when they notice). */
        {"truncated, in use", truncate_to(4096), kSize, true, false, expect::replace},
        {"emptied, idle", truncate_to(0), kSize, false, false, expect::replace},
        {"emptied, in use", truncate_to(0), kSize, true, false, expect::replace},
        {"foreign owner, idle", foreign, kSize, false, true, expect::replace},
        {"foreign owner, in use", foreign, kSize, true, true, expect::busy},
        {"not a ring",
         [](const std::string &p) {
             int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             ASSERT_GE(fd, 0);
             std::vector<char> junk(kSize, 'x');
             ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
             close(fd);
         },
         0, false, false, expect::replace},
        {"symbolic link to a ring",
         [](const std::string &p) {
             std::string target = p + "-target";
             ombrix_ring_t *t = ombrix_ring_attach(target.c_str(), kSize, 0600);
             ASSERT_NE(t, nullptr);
             ombrix_ring_close(t);
             ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
         },
         0, false, false, expect::refuse},
        {"directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, 0, false, false,
         expect::refuse},
    };
    for (bool shared : {true, false}) {
        for (const decision_row &r : rows) {
            SCOPED_TRACE(std::string(shared ? "shared: " : "per-user: ") + r.name);
            if (r.root_only && geteuid() != 0) {
                continue; /* needs chown */
            }
            run_decision(r, shared);
        }
    }
}

/* Root's shared ring is root's alone, even when made under umask 000:
 * workers of another user share it by inheriting the mapping, never by
 * opening the file, so nobody else can truncate or rewrite it. */
TEST(RingShare, RootsRingIsPrivateEvenUnderUmaskZero)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to change users";
    }
    temp_dir d;
    ASSERT_EQ(chmod(d.path.c_str(), 0777), 0);
    const std::string path = d.file("ring");
    mode_t old = umask(0);
    ombrix_ring_t *root_ring = ombrix_ring_create(path.c_str(), kSize);
    umask(old);
    ASSERT_NE(root_ring, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const ino_t ino = inode_at(path);
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(10);
        }
        ombrix_ring_t *r = ombrix_ring_create(path.c_str(), kSize);
        const int writable = open(path.c_str(), O_WRONLY);
        _exit(r == nullptr && writable < 0 && inode_at(path) == ino ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setresuid, 11: the other user got in";
    EXPECT_EQ(inode_at(path), ino);
    ombrix_ring_close(root_ring);
    EXPECT_EQ(inode_at(path), 0u);
}

TEST(RingShare, LastParticipantOutRemovesTheSharedRing)
{
    temp_dir d;
    const std::string path = d.file("ring");
    ombrix_ring_t *a = ombrix_ring_create(path.c_str(), kSize);
    ombrix_ring_t *b = ombrix_ring_create(path.c_str(), kSize);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const ino_t ino = inode_at(path);
    /* A reader is not a participant. */
    ombrix_ring_t *reader = ombrix_ring_open(path.c_str());
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(ombrix_ring_write(a, "from a", 6, 0), 0);
    ombrix_ring_close(a);
    EXPECT_EQ(inode_at(path), ino) << "the first one out removed a ring still in use";
    ASSERT_EQ(ombrix_ring_write(b, "from b", 6, 0), 0);
    ombrix_ring_close(b);
    EXPECT_EQ(inode_at(path), 0u) << "the last one out must remove it";
    /* The reader's mapping outlives the name. */
    char buf[8];
    uint32_t len = 0;
    EXPECT_EQ(ombrix_ring_read(reader, buf, sizeof buf, nullptr, &len), OMBRIX_RING_OK);
    EXPECT_EQ(std::string(buf, len), "from a");
    EXPECT_EQ(ombrix_ring_read(reader, buf, sizeof buf, nullptr, &len), OMBRIX_RING_OK);
    EXPECT_EQ(std::string(buf, len), "from b");
    ombrix_ring_close(reader);
    EXPECT_TRUE(ringtest::dir_entries(d.path).empty());
}

TEST(RingShare, PerUserRingsStayAndCloseNeverRemovesAnotherFile)
{
    temp_dir d;
    const std::string path = d.file("ring");
    ombrix_ring_t *u = ombrix_ring_attach(path.c_str(), kSize, 0600);
    ASSERT_NE(u, nullptr);
    ombrix_ring_close(u);
    EXPECT_NE(inode_at(path), 0u) << "per-user rings are left for the next start";

    ombrix_ring_t *s = ombrix_ring_create(path.c_str(), kSize);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ombrix_ring_at_path(s), OMBRIX_RING_PATH_SAME);
    /* Somebody outside puts another file under the name. */
    const std::string other = d.file("other");
    int fd = open(other.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(ombrix_ring_at_path(s), OMBRIX_RING_PATH_OTHER);
    const ino_t foreign = inode_at(path);
    ombrix_ring_close(s);
    EXPECT_EQ(inode_at(path), foreign) << "close removed a file that is not its ring";
    ASSERT_EQ(unlink(path.c_str()), 0);

    ombrix_ring_t *g = ombrix_ring_create(path.c_str(), kSize);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(ombrix_ring_at_path(g), OMBRIX_RING_PATH_GONE);
    ombrix_ring_close(g);
    EXPECT_EQ(ombrix_ring_at_path(nullptr), OMBRIX_RING_PATH_GONE);
}

/* A process forked after the ring was made, sharing the handle (and so the
 * open file description and its use lock) with its parent, as a php-fpm
 * master shares it with the launcher that daemonized it and its workers
 * share it with the master. It acts on one command byte at a time: 'w'
 * writes a record and answers whether the path still names its ring; 'c'
 * closes the handle and exits. */
struct sharer {
    pid_t pid = -1;
    int cmd = -1;
    int reply = -1;

    explicit sharer(ombrix_ring_t *ring)
    {
        int c[2], r[2];
        if (pipe(c) != 0 || pipe(r) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(c[1]);
            close(r[0]);
            char op = 0;
            while (read(c[0], &op, 1) == 1) {
                if (op == 'w') {
                    const bool ok = ombrix_ring_write(ring, "shared", 6, 0) == 0
                        && ombrix_ring_at_path(ring) == OMBRIX_RING_PATH_SAME;
                    char a = ok ? 'y' : 'n';
                    if (write(r[1], &a, 1) != 1) {
                        _exit(1);
                    }
                } else {
                    ombrix_ring_close(ring);
                    _exit(0);
                }
            }
            _exit(2);
        }
        close(c[0]);
        close(r[1]);
        cmd = c[1];
        reply = r[0];
    }
    /* True when the child wrote and still found its ring at the path. */
    bool write_record()
    {
        char op = 'w', a = 0;
        return write(cmd, &op, 1) == 1 && read(reply, &a, 1) == 1 && a == 'y';
    }
    /* Closes the handle in the child (or kills it) and reaps it. */
    bool leave(bool sigkill)
    {
        char op = 'c';
        if (sigkill ? kill(pid, SIGKILL) != 0 : write(cmd, &op, 1) != 1) {
            return false;
        }
        int status = 0;
        const bool reaped = waitpid(pid, &status, 0) == pid;
        close(cmd);
        close(reply);
        return reaped && (sigkill ? WIFSIGNALED(status) : (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    }
};

/* The process that made the ring may leave first, while processes forked
 * from it keep using it (php-fpm started with daemonize = yes: the launcher
 * runs module shut-down right after forking the master). The file must
 * stay while any of them is alive and go with the last one, whoever forked
 * whom; processes killed outright remove nothing and block nothing. */
TEST(RingShare, ForkedProcessesKeepTheRingUntilTheLastLeaves)
{
    struct row {
        const char *name;
        bool kill_children;
    };
    const row rows[] = {{"children close last: the last one removes it", false},
                        {"children killed: the file stays for the next participant", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir d;
        const std::string path = d.file("ring");
        ombrix_ring_t *launcher = ombrix_ring_create(path.c_str(), kSize);
        ASSERT_NE(launcher, nullptr);
        const ino_t ino = inode_at(path);
        sharer master(launcher);
        ASSERT_GT(master.pid, 0);
        sharer worker(launcher);
        ASSERT_GT(worker.pid, 0);

        ombrix_ring_close(launcher);
        EXPECT_EQ(inode_at(path), ino) << "removed while forked processes still use it";
        EXPECT_TRUE(master.write_record()) << "the master lost its ring";
        ASSERT_TRUE(master.leave(r.kill_children));
        EXPECT_EQ(inode_at(path), ino) << "removed while a worker still uses it";
        EXPECT_TRUE(worker.write_record()) << "the worker lost its ring";
        ASSERT_TRUE(worker.leave(r.kill_children));

        if (!r.kill_children) {
            EXPECT_EQ(inode_at(path), 0u) << "the last one out must remove it";
            EXPECT_TRUE(ringtest::dir_entries(d.path).empty());
            continue;
        }
        EXPECT_EQ(inode_at(path), ino) << "a killed process removes nothing";
        ombrix_ring_t *next = ombrix_ring_create(path.c_str(), kSize);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(inode_at(path), ino) << "joined, not replaced";
        EXPECT_EQ(ombrix_ring_records(next), 2u) << "the records of the killed ones are kept";
        ombrix_ring_close(next);
        EXPECT_EQ(inode_at(path), 0u) << "removed by the last participant alive";
    }
}

/* A participant killed outright leaves nothing that blocks the others: the
 * kernel drops its lock with its last descriptor. */
TEST(RingShare, ParticipantKilledBySigkill)
{
    struct row {
        const char *name;
        size_t child_size;
    };
    const row rows[] = {{"same size: removal still works", kSize}, {"other size: replacement still works", kOtherSize}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir d;
        const std::string path = d.file("ring");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            ombrix_ring_t *ring = ombrix_ring_create(path.c_str(), r.child_size);
            char c = ring != nullptr ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) {
                _exit(1);
            }
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        ASSERT_EQ(c, 'y');
        const ino_t child_ino = inode_at(path);
        if (r.child_size != kSize) {
            errno = 0;
            EXPECT_EQ(ombrix_ring_create(path.c_str(), kSize), nullptr) << "in use: left alone";
            EXPECT_EQ(errno, EBUSY);
        }
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(inode_at(path), child_ino) << "a killed process removes nothing";

        ombrix_ring_t *ring = ombrix_ring_create(path.c_str(), kSize);
        ASSERT_NE(ring, nullptr);
        if (r.child_size == kSize) {
            EXPECT_EQ(inode_at(path), child_ino) << "joined";
        } else {
            EXPECT_NE(inode_at(path), child_ino) << "replaced";
        }
        ombrix_ring_close(ring);
        EXPECT_EQ(inode_at(path), 0u) << "removed by the last participant alive";
    }
}

} // namespace
