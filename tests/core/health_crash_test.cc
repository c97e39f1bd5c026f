/* The crash handler in real processes: the line it prints, the signal the
 * parent sees, a crowd crashing at once, and a running worker that stops
 * tracing when the others crash. */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/core/health_test_util.h"

using namespace healthtest;

namespace {

constexpr const char *kLine = OMBRIX_CRASH_LINE;

/* What a plain process has: the default action for the crash signals
 * (a sanitizer runtime installs its own). */
void default_actions()
{
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) {
        signal(sig, SIG_DFL);
    }
}

/* The plain actions for the life of a test in this process, the earlier
 * ones (a sanitizer's) back afterwards: forked children inherit our
 * handler with the default action behind it, as in a PHP server. */
struct plain_actions {
    struct sigaction saved[3];
    plain_actions()
    {
        const int sigs[] = {SIGSEGV, SIGBUS, SIGABRT};
        for (int i = 0; i < 3; i++) {
            sigaction(sigs[i], nullptr, &saved[i]);
            signal(sigs[i], SIG_DFL);
        }
    }
    ~plain_actions()
    {
        const int sigs[] = {SIGSEGV, SIGBUS, SIGABRT};
        for (int i = 0; i < 3; i++) {
            sigaction(sigs[i], &saved[i], nullptr);
        }
    }
};

/* Child set-up shared by every crashing child: stderr to `err_fd`, core
 * dumps allowed into `core_dir` (the parent compares the core flag of runs
 * with and without the handler). */
void child_setup(int err_fd, const std::string &core_dir, bool plain_actions)
{
    dup2(err_fd, STDERR_FILENO);
    struct rlimit rl;
    if (getrlimit(RLIMIT_CORE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_CORE, &rl);
    }
    if (chdir(core_dir.c_str()) != 0) {
        _exit(20);
    }
    if (plain_actions) {
        default_actions();
    }
}

/* How a crashing child meets the handler: not at all, through its own
 * start-up, or inherited from the parent that forked it. */
enum class handler { none, own, inherited };

struct run_result {
    int status = 0;
    std::string err;
};

/* Runs `fault` in a child; with handler::own the child maps the health file
 * at `health` and installs the handler first. */
template <class Fault>
run_result run_crash(Fault fault, handler mode, const std::string &health, const std::string &core_dir)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child_setup(fds[1], core_dir, mode != handler::inherited);
        if (mode == handler::own) {
            ombrix_health_open(health.c_str(), 100, 60);
            ombrix_health_install_handlers();
        }
        fault();
        _exit(0);
    }
    close(fds[1]);
    run_result r;
    r.err = read_all(fds[0]);
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

void segv_by_signal()
{
    raise(SIGSEGV);
}

void segv_by_fault()
{
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int *>(page) = 1;
}

void bus_by_fault()
{
    char path[] = "/tmp/ombrix-health-bus-XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    void *map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    (void)*static_cast<volatile const char *>(map);
}

void abort_call()
{
    std::abort();
}

TEST(CrashHandler, RecordsPrintsOneLineAndEndsThroughTheSameSignal)
{
    struct Case {
        const char *name;
        void (*fault)();
        int sig;
    } cases[] = {
        {"SIGSEGV raised", segv_by_signal, SIGSEGV},
        {"invalid memory access", segv_by_fault, SIGSEGV},
        {"access past the end of a mapped file", bus_by_fault, SIGBUS},
        {"abort()", abort_call, SIGABRT},
    };
    temp_dir dir;
    const std::string health = dir.file("health");
    uint32_t recorded = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result plain = run_crash(c.fault, handler::none, health, dir.path);
        run_result traced = run_crash(c.fault, handler::own, health, dir.path);
        ASSERT_TRUE(WIFSIGNALED(plain.status));
        ASSERT_TRUE(WIFSIGNALED(traced.status));
        EXPECT_EQ(WTERMSIG(plain.status), c.sig);
        EXPECT_EQ(WTERMSIG(traced.status), c.sig);
        EXPECT_EQ(WCOREDUMP(traced.status), WCOREDUMP(plain.status));
        EXPECT_EQ(plain.err, "");
        EXPECT_EQ(traced.err, kLine);
        recorded++;
        ombrix_health_t h = read_file(health);
        EXPECT_EQ(h.crash_count, recorded);
        EXPECT_GE(h.crash_times[(recorded - 1) % 8], now_s() - 5);
    }
}

TEST(CrashHandler, WithoutAHealthFileItOnlyLetsTheSignalThrough)
{
    temp_dir dir;
    /* A template that cannot expand: no health file. */
    const std::string health = dir.path + "/" + std::string(5000, 'x');
    run_result r = run_crash(segv_by_signal, handler::own, health, dir.path);
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    EXPECT_EQ(r.err, "");
}

TEST(CrashHandler, ShutDownRestoresTheEarlierActions)
{
    struct sigaction before;
    sigaction(SIGBUS, nullptr, &before);
    ombrix_health_install_handlers();
    struct sigaction during;
    sigaction(SIGBUS, nullptr, &during);
    EXPECT_EQ(during.sa_sigaction, ombrix_crash_handler);
    /* Not reset on delivery: a SIGBUS in a cut mapping is survived, and
     * the next one must meet the handler again. */
    EXPECT_EQ(during.sa_flags & (SA_RESETHAND | SA_SIGINFO | SA_NODEFER | SA_ONSTACK),
              SA_SIGINFO | SA_NODEFER | SA_ONSTACK);
    ombrix_health_shutdown();
    struct sigaction after;
    sigaction(SIGBUS, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

/* A dozen workers forked from one parent (as a pre-forking server does)
 * crash at the same moment: every crash is counted, each takes its own
 * slot, and each prints its line once. */
TEST(CrashHandler, ADozenProcessesCrashingAtOnceAreCountedExactly)
{
    constexpr unsigned kCrowd = 12;
    struct Case {
        long long threshold;
        uint32_t disabled;
    } cases[] = {{8, 1}, {9, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold));
        temp_dir dir;
        const std::string health = dir.file("health");
        ASSERT_EQ(ombrix_health_open(health.c_str(), c.threshold, 60), 0);
        plain_actions plain;
        ombrix_health_install_handlers();
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        ringtest::start_line line;
        std::vector<pid_t> pids = ringtest::fork_children(kCrowd, line, [&](unsigned) {
            dup2(err[1], STDERR_FILENO);
            raise(SIGSEGV);
            return 0;
        });
        ombrix_health_shutdown();
        close(err[1]);
        ASSERT_EQ(pids.size(), kCrowd);
        line.release();
        const std::string out = read_all(err[0]);
        close(err[0]);
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
        }
        std::string expected;
        for (unsigned i = 0; i < kCrowd; i++) {
            expected += kLine;
        }
        EXPECT_EQ(out, expected);
        ombrix_health_t h = read_file(health);
        EXPECT_EQ(h.crash_count, kCrowd);
        EXPECT_EQ(h.crash_slot, kCrowd);
        for (int64_t t : h.crash_times) {
            EXPECT_GE(t, now_s() - 10);
        }
        EXPECT_EQ(h.disabled, c.disabled);
    }
}

/* Workers forked before the crashes see the switch-off at once, without a
 * new start-up; a reset brings them back. */
TEST(CrashHandler, RunningWorkersStopWhenOthersReachTheThreshold)
{
    temp_dir dir;
    const std::string health = dir.file("health");
    ASSERT_EQ(ombrix_health_open(health.c_str(), 2, 60), 0);
    plain_actions plain;
    ombrix_health_install_handlers();
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t worker = fork();
    if (worker == 0) {
        close(ready[0]);
        close(go[1]);
        if (ombrix_health_check() != 0) {
            _exit(1);
        }
        if (write(ready[1], "r", 1) != 1) {
            _exit(2);
        }
        /* The deadline only bounds a hang: the parent resets nothing before
         * this worker has reported the switch-off. */
        const int64_t deadline = now_s() + 60;
        while (ombrix_health_check() == 0 && now_s() < deadline) {
            usleep(1000);
        }
        if (ombrix_health_check() != -1) {
            _exit(3);
        }
        if (write(ready[1], "s", 1) != 1) {
            _exit(2);
        }
        char c;
        if (read(go[0], &c, 1) != 1) { /* the parent has reset */
            _exit(4);
        }
        _exit(ombrix_health_check() == 0 ? 0 : 5);
    }
    close(ready[1]);
    close(go[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    for (int i = 0; i < 2; i++) {
        run_result r = run_crash(segv_by_signal, handler::inherited, health, dir.path);
        EXPECT_TRUE(WIFSIGNALED(r.status));
        if (i == 0) {
            EXPECT_EQ(ombrix_health_check(), 0) << "one crash is below the threshold";
        }
    }
    EXPECT_EQ(ombrix_health_check(), -1);
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the worker did not see the switch-off";
    EXPECT_EQ(c, 's');
    ombrix_health_reset();
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(worker, &status, 0), worker);
    ombrix_health_shutdown();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
