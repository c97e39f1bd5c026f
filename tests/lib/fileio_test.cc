#include "tools/lib/fileio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ombrix::tools::replace_file;
using ombrix::tools::replace_options;
using ombrix::tools::replace_step;
using ombrix::tools::write_all;

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return s;
}

/* Reads everything from `fd` until end of file. */
std::string drain(int fd)
{
    std::string got;
    char buf[1024]; /* smaller than what write_all writes at once */
    for (;;) {
        ssize_t k = read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return got;
        }
        got.append(buf, static_cast<size_t>(k));
    }
}

struct pipe_case {
    const char *name;
    bool nonblocking; /* the writer's end: EAGAIN instead of blocking */
    bool interrupt;   /* signals without SA_RESTART hit the blocked writer */
};

void on_signal(int) {}

/* A pipe holds far less than is written, so every write(2) is short, the
 * non-blocking end meets EAGAIN, and a signal arriving while the writer
 * waits interrupts it with EINTR: all bytes must arrive, in order. */
TEST(WriteAll, AllBytesThroughAPipeThatTakesLittleAtATime)
{
    const pipe_case cases[] = {
        {"blocking", false, false},
        {"nonblocking", true, false},
        {"interrupted", false, true},
        {"interrupted nonblocking", true, true},
    };
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal; /* no SA_RESTART: blocked writes fail with EINTR */
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    for (const pipe_case &c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fcntl(p[1], F_SETPIPE_SZ, 4096);
        if (c.nonblocking) {
            ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
        }
        const std::string data = pattern(1 << 20);
        size_t written = 0;
        int err = 0;
        std::thread writer([&] {
            written = write_all(p[1], data.data(), data.size());
            err = errno;
            close(p[1]);
        });
        const pthread_t h = writer.native_handle();
        std::string got;
        char buf[512];
        for (;;) {
            if (c.interrupt) {
                pthread_kill(h, SIGUSR1);
            }
            ssize_t k = read(p[0], buf, sizeof buf);
            if (k < 0 && errno == EINTR) {
                continue;
            }
            if (k <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(k));
        }
        writer.join();
        close(p[0]);
        EXPECT_EQ(written, data.size()) << std::strerror(err);
        EXPECT_TRUE(got == data) << "got " << got.size() << " bytes of " << data.size();
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(WriteAll, ReportsTheErrorAndWhatWasWritten)
{
    /* The reader is gone: EPIPE (SIGPIPE ignored), nothing written. */
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    void (*was)(int) = signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_EQ(write_all(p[1], "abc", 3), 0u);
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, was);
    close(p[1]);

    errno = 0;
    EXPECT_EQ(write_all(-1, "abc", 3), 0u);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(write_all(-1, std::string("x")));
    EXPECT_EQ(write_all(-1, "", 0), 0u); /* nothing to write: no call */

    /* A full device stops part way: the bytes up to there are counted. */
    int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        errno = 0;
        EXPECT_EQ(write_all(fd, "abc", 3), 0u);
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }
}

class ReplaceFile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombrix-fileio-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    std::string read(const std::string &p) const
    {
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return "<missing>";
        }
        std::string s = drain(fd);
        close(fd);
        return s;
    }
    /* The names in the directory, sorted, separated by blanks. */
    std::string names() const
    {
        std::string all;
        DIR *d = opendir(dir_.c_str());
        std::vector<std::string> v;
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                v.push_back(e->d_name);
            }
        }
        closedir(d);
        std::sort(v.begin(), v.end());
        for (const std::string &n : v) {
            all += (all.empty() ? "" : " ") + n;
        }
        return all;
    }
    std::string dir_;
};

struct replace_case {
    const char *name;
    bool exists;     /* an old file is there */
    const char *tmp; /* the temporary name in the directory, "" for the default */
    mode_t mode;
    bool sync_dir;
};

TEST_F(ReplaceFile, NewContentsModeAndNoTemporaryFileLeft)
{
    const replace_case cases[] = {
        {"new, default name", false, "", 0644, false},
        {"over old, default name", true, "", 0600, false},
        {"over old, unique pattern", true, "t.XXXXXX", 0640, true},
        {"over old, fixed name", true, "t.tmp", 0600, true},
        {"fixed name a crash left", true, "stale", 0604, false},
    };
    const mode_t was = umask(077); /* the mode is set whatever the umask */
    for (const replace_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = path("target");
        unlink(target.c_str());
        if (c.exists) {
            ASSERT_TRUE(replace_file(target, "old contents, longer than the new", 33, replace_options()).ok());
        }
        if (std::strcmp(c.tmp, "stale") == 0) {
            int fd = open(path("stale").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(write_all(fd, "left by a crash, longer than new", 32), 32u);
            close(fd);
        }
        replace_options o;
        o.mode = c.mode;
        o.tmp = *c.tmp == '\0' ? std::string() : path(c.tmp);
        o.sync_dir = c.sync_dir;
        const std::string data = pattern(100000);
        const auto r = replace_file(target, data.data(), data.size(), o);
        ASSERT_TRUE(r.ok()) << std::strerror(r.error);
        EXPECT_TRUE(read(target) == data);
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(names(), "target");
    }
    umask(was);
}

TEST_F(ReplaceFile, RelativePathMakesTheTemporaryFileInTheWorkingDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    const auto r = replace_file("plain", "xyz", 3, replace_options());
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(r.ok()) << std::strerror(r.error);
    EXPECT_EQ(read(path("plain")), "xyz");
    EXPECT_EQ(names(), "plain");
}

bool fail_half_way(int fd, const void *)
{
    if (write_all(fd, "partial", 7) != 7) {
        return false;
    }
    errno = ENOSPC;
    return false;
}

/* Every failure leaves the old file as it was and no temporary file. */
TEST_F(ReplaceFile, FailureLeavesTheOldFileAndSaysWhere)
{
    const std::string target = path("target");
    ASSERT_TRUE(replace_file(target, "old", 3, replace_options()).ok());

    auto r = replace_file(target, fail_half_way, nullptr, replace_options());
    EXPECT_EQ(r.step, replace_step::write);
    EXPECT_EQ(r.error, ENOSPC);

    replace_options elsewhere;
    elsewhere.tmp = dir_ + "/missing/t.XXXXXX";
    r = replace_file(target, "new", 3, elsewhere);
    EXPECT_EQ(r.step, replace_step::temp);
    EXPECT_EQ(r.error, ENOENT);

    /* rename fails: the target is a non-empty directory. */
    const std::string d = path("dir");
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d + "/x").c_str(), 0700), 0);
    r = replace_file(d, "new", 3, replace_options());
    EXPECT_EQ(r.step, replace_step::write);
    EXPECT_NE(r.error, 0);

    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(names(), "dir target");
}

struct crash_ctx {
    size_t before_exit; /* bytes written before the process dies */
};

bool die_part_way(int fd, const void *ctx)
{
    const size_t n = static_cast<const crash_ctx *>(ctx)->before_exit;
    const std::string data = pattern(n);
    if (write_all(fd, data.data(), n) != n) {
        return false;
    }
    _exit(0); /* killed before fsync, rename: nothing is cleaned up */
}

/* A process that dies while writing, or right after the call returned,
 * leaves the old file whole or the new one whole: never a part. */
TEST_F(ReplaceFile, ACrashLeavesTheOldFileOrTheNewOne)
{
    const std::string target = path("target");
    const std::string old = "the old file";
    struct crash_case {
        const char *name;
        size_t before_exit; /* 0: the call completes, then the process dies */
        bool expect_new;
    } cases[] = {
        {"dies after a few bytes", 5, false},
        {"dies after most of it", 99999, false},
        {"dies after the call", 0, true},
    };
    for (const crash_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(replace_file(target, old.data(), old.size(), replace_options()).ok());
        const std::string data = pattern(100000);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            replace_options o;
            o.tmp = path("t.tmp");
            if (c.before_exit > 0) {
                const crash_ctx ctx{c.before_exit};
                replace_file(target, die_part_way, &ctx, o);
            } else {
                replace_file(target, data.data(), data.size(), o);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string now = read(target);
        EXPECT_TRUE(c.expect_new ? now == data : now == old) << now.size() << " bytes";
        /* The next writer reuses the fixed temporary name a crash left. */
        replace_options o;
        o.tmp = path("t.tmp");
        ASSERT_TRUE(replace_file(target, "after", 5, o).ok());
        EXPECT_EQ(read(target), "after");
        EXPECT_EQ(names(), "target");
    }
}

} // namespace
