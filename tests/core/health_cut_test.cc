/* Shared files cut under a running process, and the crash handler's own
 * stack and its successors: a truncated health, ring or control file costs
 * the record in flight and nothing else; a crash by stack overflow is
 * recorded; the handler installed before ours still gets the signal. */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/core/control.h"
#include "src/core/mapguard.h"
#include "src/core/ring.h"
#include "tests/core/health_test_util.h"

using namespace healthtest;

namespace {

constexpr const char *kLine = OMBRIX_CRASH_LINE;
constexpr size_t kRingSize = OMBRIX_RING_MIN_SIZE;

struct run_result {
    int status = 0;
    std::string err;
};

/* Runs `body` in a child with standard error captured, and with plain
 * signal actions (a sanitizer runtime installs its own) unless it is to
 * inherit ours; its result is the exit code. */
template <class Body>
run_result in_child(Body body, bool plain_actions = true)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) {
            if (plain_actions) {
                signal(sig, SIG_DFL);
            }
        }
        _exit(body());
    }
    close(fds[1]);
    run_result r;
    r.err = read_all(fds[0]);
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

bool exited(const run_result &r, int code)
{
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

void cut(const std::string &path)
{
    if (truncate(path.c_str(), 0) != 0) {
        _exit(90);
    }
}

/* A control file as ombrix-control writes it, with one entry. */
void write_control(const std::string &path)
{
    std::vector<uint8_t> bytes(OMBRIX_CTRL_FILE_SIZE, 0);
    ombrix_ctrl_header_t h{};
    h.magic = OMBRIX_CTRL_MAGIC;
    h.version = OMBRIX_CTRL_VERSION;
    h.entry_count = 1;
    h.max_entries = OMBRIX_CTRL_MAX_ENTRIES;
    ombrix_ctrl_entry_t e{};
    e.docroot_hash = ombrix_ctrl_hash("/srv", 4);
    e.until = static_cast<uint64_t>(now_s()) + 3600;
    e.sample_rate = 100;
    e.flags = OMBRIX_CTRL_FLAG_ENABLED;
    std::memcpy(bytes.data(), &h, sizeof h);
    std::memcpy(bytes.data() + sizeof h, &e, sizeof e);
    write_bytes(path, bytes.data(), bytes.size());
    chmod(path.c_str(), 0644);
}

TEST(CutMapping, AHealthFileCutUnderTheProcessIsNoCrashAndComesBack)
{
    temp_dir dir;
    const std::string health = dir.file("health");
    run_result r = in_child([&] {
        if (ombrix_health_open(health.c_str(), 100, 60) != 0) {
            return 10;
        }
        ombrix_health_install_handlers();
        cut(health);
        /* Reads the flag from the cut page: recovered, reads zeros. */
        if (ombrix_health_check() != 0 || ombrix_mapguard_generation() != 1) {
            return 11;
        }
        /* The next look maps the file again, re-initialised. */
        if (ombrix_health_check() != 0 || file_size(health) != 96 || read_file(health).magic != OMBRIX_HEALTH_MAGIC) {
            return 12;
        }
        raise(SIGSEGV); /* now a real crash, recorded in the new file */
        return 13;
    });
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGSEGV) << r.status;
    EXPECT_EQ(r.err, kLine) << "the SIGBUS of the cut file must not count as a crash";
    EXPECT_EQ(read_file(health).crash_count, 1u);
}

/* A php-fpm worker runs as another user than the master that opened the
 * file (0600, root's): it cannot open the path, yet maps the file again. */
TEST(CutMapping, AWorkerOfAnotherUserMapsTheHealthFileAgainThroughTheKeptDescriptor)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to change user";
    }
    temp_dir dir;
    const std::string health = dir.file("health");
    run_result r = in_child([&] {
        if (ombrix_health_open(health.c_str(), 100, 60) != 0) {
            return 10;
        }
        ombrix_health_install_handlers();
        const int root_fd = open(health.c_str(), O_RDWR); /* the master's, as it were */
        if (root_fd < 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            return 11;
        }
        if (open(health.c_str(), O_RDWR) >= 0) {
            return 12; /* the test needs a file this user may not open */
        }
        if (ftruncate(root_fd, 0) != 0) {
            return 15;
        }
        /* Twice: the second check runs on what the first one left. */
        // NOLINTNEXTLINE(misc-redundant-expression): each call has its effect
        if (ombrix_health_check() != 0 || ombrix_health_check() != 0) {
            return 13;
        }
        uint32_t crashes, disabled;
        int64_t last_crash, last_reset;
        ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
        return last_reset > 0 ? 0 : 14; /* a fresh header, not the zeros */
    });
    EXPECT_TRUE(exited(r, 0)) << r.status;
    EXPECT_EQ(file_size(health), 96);
    EXPECT_EQ(read_file(health).magic, OMBRIX_HEALTH_MAGIC);
}

/* The handler itself meets the cut health file while recording a crash:
 * it maps the file again and the crash counts. */
TEST(CutMapping, ACrashWhileTheHealthFileIsCutIsStillRecorded)
{
    temp_dir dir;
    const std::string health = dir.file("health");
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) {
        SCOPED_TRACE(sig);
        unlink(health.c_str());
        run_result r = in_child([&] {
            if (ombrix_health_open(health.c_str(), 100, 60) != 0) {
                return 10;
            }
            ombrix_health_install_handlers();
            cut(health);
            raise(sig);
            return 11;
        });
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == sig) << r.status;
        EXPECT_EQ(r.err, kLine);
        const ombrix_health_t h = read_file(health);
        EXPECT_EQ(h.magic, OMBRIX_HEALTH_MAGIC);
        EXPECT_EQ(h.crash_count, 1u);
    }
}

TEST(CutMapping, ARingCutUnderAWriterCostsTheRecordInFlightCountedAsADrop)
{
    temp_dir dir;
    const std::string path = dir.file("ring");
    const uint8_t payload[100] = {1, 2, 3};
    run_result r = in_child([&] {
        ombrix_health_install_handlers();
        ombrix_ring_t *ring = ombrix_ring_create(path.c_str(), kRingSize);
        if (ring == nullptr || ombrix_ring_write(ring, payload, sizeof payload, 0) != 0) {
            return 10;
        }
        cut(path);
        /* Lands in the zeroed stand-in: lost, and known to be. */
        if (ombrix_ring_write(ring, payload, sizeof payload, 0) != 0 || ombrix_ring_cut(ring) != 1
            || ombrix_ring_cut_losses(ring) != 1) {
            return 11;
        }
        /* Joined again while this process still holds the cut file: it is
         * replaced by a fresh ring. */
        ombrix_ring_t *fresh = ombrix_ring_create(path.c_str(), kRingSize);
        if (fresh == nullptr || ombrix_ring_cut(fresh) != 0) {
            return 12;
        }
        ombrix_ring_count_drops(fresh, ombrix_ring_cut_losses(ring));
        ombrix_ring_close(ring);
        if (ombrix_ring_write(fresh, payload, sizeof payload, 0) != 0) {
            return 13;
        }
        ombrix_ring_t *reader = ombrix_ring_open(path.c_str());
        const bool ok = reader != nullptr && ombrix_ring_records(reader) == 1 && ombrix_ring_drops(reader) == 1;
        ombrix_ring_close(reader);
        return ok ? 0 : 14;
    });
    EXPECT_TRUE(exited(r, 0)) << r.status;
    EXPECT_EQ(r.err, "");
}

/* A worker of a root master may not open the master's ring (0600): it
 * grows the cut file back through the inherited descriptor instead. */
TEST(CutMapping, AWorkerOfAnotherUserRestoresTheCutRingInPlace)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to change user";
    }
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    const std::string path = dir.file("ring");
    const uint8_t payload[100] = {9, 8, 7};
    /* Cut to nothing, or after the first page (header and the first records
     * kept): the writer meets the cut when it writes past the end. */
    for (off_t cut_to : {off_t{0}, off_t{4096}}) {
        SCOPED_TRACE(cut_to);
        run_result r = in_child([&] {
            ombrix_health_install_handlers();
            ombrix_ring_t *ring = ombrix_ring_create(path.c_str(), kRingSize);
            const int root_fd = open(path.c_str(), O_RDWR);
            /* A second name keeps the file for the parent: the last handle
             * of its creator removes the first. */
            if (ring == nullptr || root_fd < 0 || link(path.c_str(), (path + ".keep").c_str()) != 0
                || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
                return 10;
            }
            if (ftruncate(root_fd, cut_to) != 0) {
                return 11;
            }
            for (int i = 0; i < 1000 && !ombrix_ring_cut(ring); i++) {
                if (ombrix_ring_write(ring, payload, sizeof payload, 0) != 0) {
                    return 16;
                }
            }
            if (ombrix_ring_create(path.c_str(), kRingSize) != nullptr) {
                return 12; /* the test needs a file this user may not join */
            }
            ombrix_ring_t *fresh = ombrix_ring_restore(ring);
            if (fresh == nullptr) {
                return 13;
            }
            ombrix_ring_count_drops(fresh, ombrix_ring_cut_losses(ring));
            ombrix_ring_close(ring);
            const int rc = ombrix_ring_write(fresh, payload, sizeof payload, 0) == 0 ? 0 : 14;
            ombrix_ring_close(fresh);
            return rc;
        });
        ASSERT_TRUE(exited(r, 0)) << r.status;
        EXPECT_EQ(r.err, "");
        const std::string kept = path + ".keep";
        EXPECT_EQ(file_size(kept), static_cast<off_t>(kRingSize));
        ombrix_ring_t *reader = ombrix_ring_open(kept.c_str());
        ASSERT_NE(reader, nullptr) << "the header is whole again";
        EXPECT_EQ(ombrix_ring_drops(reader), 1u) << "the record that met the cut";
        /* The slot of that record is reserved but empty: skip it at once. */
        ombrix_ring_set_stall_timeout(reader, 1);
        uint8_t buf[256];
        uint8_t type = 1;
        uint32_t len = 0;
        int got = 0;
        for (int empty = 0; empty < 3;) {
            const int rc = ombrix_ring_read(reader, buf, sizeof buf, &type, &len);
            if (rc != OMBRIX_RING_OK) {
                empty++;
                continue;
            }
            got++;
            EXPECT_EQ(len, sizeof payload);
            EXPECT_EQ(std::memcmp(buf, payload, sizeof payload), 0);
        }
        /* The one after the restore, and those the first page kept. */
        if (cut_to == 0) {
            EXPECT_EQ(got, 1);
        } else {
            EXPECT_GT(got, 1);
        }
        ombrix_ring_close(reader);
        unlink(kept.c_str());
        unlink(path.c_str());
    }
}

TEST(CutMapping, AControlFileCutUnderTheReaderMatchesNothingAndIsLetGo)
{
    temp_dir dir;
    const std::string path = dir.file("control");
    write_control(path);
    run_result r = in_child([&] {
        ombrix_health_install_handlers();
        const uint64_t now = static_cast<uint64_t>(now_s());
        ombrix_control_maybe_open(path.c_str(), now);
        ombrix_ctrl_match_t m;
        if (!ombrix_control_mapped() || ombrix_control_lookup("/srv", 4, now, &m) != 1) {
            return 10;
        }
        cut(path);
        ombrix_ctrl_entry_t entries[4];
        if (ombrix_control_lookup("/srv", 4, now, &m) != 0
            || ombrix_control_snapshot(entries, 4, nullptr, nullptr) != 0) {
            return 11;
        }
        /* Within the five seconds, yet the cut file is looked at again: too
         * short, so nothing stays mapped. */
        ombrix_control_maybe_open(path.c_str(), now + 1);
        if (ombrix_control_mapped()) {
            return 12;
        }
        write_control(path);
        ombrix_control_maybe_open(path.c_str(), now + 6);
        return ombrix_control_mapped() && ombrix_control_lookup("/srv", 4, now, &m) == 1 ? 0 : 13;
    });
    EXPECT_TRUE(exited(r, 0)) << r.status;
    EXPECT_EQ(r.err, "");
}

/* Files others may write are refused by the control reader and by a
 * writer joining a ring (the per-group ring, created 0660, excepted). */
TEST(CutMapping, ControlAndRingFilesOthersMayWriteAreRefused)
{
    temp_dir dir;
    const std::string control = dir.file("control");
    struct Case {
        mode_t mode;
        bool used;
    } cases[] = {{0644, true}, {0600, true}, {0664, false}, {0646, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        write_control(control);
        chmod(control.c_str(), c.mode);
        run_result r = in_child([&] {
            ombrix_control_maybe_open(control.c_str(), 1000);
            return ombrix_control_mapped();
        });
        EXPECT_TRUE(exited(r, c.used ? 1 : 0)) << r.status;
    }

    /* A ring of the right size and header that somebody else could write:
     * not joined but replaced (nobody uses it), unless the mode allows it. */
    const std::string ring_path = dir.file("ring");
    struct RingCase {
        mode_t file_mode;
        mode_t create_mode;
        bool kept;
    } ring_cases[] = {
        {0600, 0600, true}, {0660, 0600, false}, {0606, 0600, false}, {0660, 0660, true}, {0666, 0660, false},
    };
    const uint8_t payload[8] = {7};
    for (const RingCase &c : ring_cases) {
        SCOPED_TRACE(std::to_string(c.file_mode) + " for " + std::to_string(c.create_mode));
        unlink(ring_path.c_str());
        ombrix_ring_t *first = ombrix_ring_attach(ring_path.c_str(), kRingSize, 0600);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(ombrix_ring_write(first, payload, sizeof payload, 0), 0);
        ombrix_ring_close(first);
        ASSERT_EQ(chmod(ring_path.c_str(), c.file_mode), 0);
        ombrix_ring_t *again = ombrix_ring_attach(ring_path.c_str(), kRingSize, c.create_mode);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(ombrix_ring_records(again), c.kept ? 1u : 0u);
        ombrix_ring_close(again);
        struct stat st;
        ASSERT_EQ(stat(ring_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.kept ? c.file_mode : c.create_mode);
    }
}

TEST(RingMode, NewRingsGetTheirModeWhateverTheUmask)
{
    temp_dir dir;
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const mode_t old = umask(mask);
        ombrix_ring_t *shared = ombrix_ring_create(dir.file("shared").c_str(), kRingSize);
        ombrix_ring_t *group = ombrix_ring_attach(dir.file("group").c_str(), kRingSize, 0660);
        umask(old);
        ASSERT_NE(shared, nullptr);
        ASSERT_NE(group, nullptr);
        struct stat st;
        ASSERT_EQ(stat(dir.file("shared").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(dir.file("group").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        ombrix_ring_close(shared);
        ombrix_ring_close(group);
        unlink(dir.file("group").c_str());
    }
}

/* Deep enough to run off any stack; the frame cannot be folded away. */
volatile int recursion_limit = 1 << 30;
__attribute__((noinline)) int recurse(int depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth == recursion_limit) {
        return pad[0];
    }
    return recurse(depth + 1) + pad[0];
}

TEST(CrashHandlerStack, ACrashByStackOverflowIsRecordedAndEndsAsWithout)
{
    temp_dir dir;
    const std::string health = dir.file("health");
    run_result plain = in_child([] { return recurse(0); });
    /* Installed in the parent of a forked child, as in a pre-forking
     * server: the child inherits the alternate stack. */
    run_result traced = in_child([&] {
        ombrix_health_open(health.c_str(), 100, 60);
        ombrix_health_install_handlers();
        run_result inner = in_child([] { return recurse(0); }, false);
        if (inner.err != kLine) {
            return 20;
        }
        return WIFSIGNALED(inner.status) ? 100 + WTERMSIG(inner.status) : 21;
    });
    ASSERT_TRUE(WIFSIGNALED(plain.status));
    EXPECT_TRUE(exited(traced, 100 + WTERMSIG(plain.status))) << traced.status;
    EXPECT_EQ(read_file(health).crash_count, 1u);
}

TEST(CrashHandlerStack, AnAlternateStackIsSetUpOnceKeptAcrossForkAndNeverReplaced)
{
    run_result r = in_child([] {
        ombrix_health_install_handlers();
        stack_t mine;
        if (sigaltstack(nullptr, &mine) != 0 || (mine.ss_flags & SS_DISABLE) || mine.ss_size < 16384) {
            return 10;
        }
        run_result child = in_child([&] {
            stack_t there;
            return sigaltstack(nullptr, &there) == 0 && there.ss_sp == mine.ss_sp && !(there.ss_flags & SS_DISABLE) ? 0
                                                                                                                    : 1;
        });
        return exited(child, 0) ? 0 : 11;
    });
    EXPECT_TRUE(exited(r, 0)) << r.status;

    /* A process with a stack of its own keeps it. */
    r = in_child([] {
        static char own[65536];
        stack_t ss{};
        ss.ss_sp = own;
        ss.ss_size = sizeof own;
        if (sigaltstack(&ss, nullptr) != 0) {
            return 10;
        }
        ombrix_health_install_handlers();
        stack_t now;
        return sigaltstack(nullptr, &now) == 0 && now.ss_sp == own ? 0 : 11;
    });
    EXPECT_TRUE(exited(r, 0)) << r.status;
}

/* What the handler installed before ours does, after our line. */
int earlier_calls = 0;
void earlier_plain(int sig)
{
    static const char text[] = "earlier plain handler\n";
    ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
    (void)n;
    _exit(40 + sig);
}
void earlier_siginfo(int sig, siginfo_t *info, void *)
{
    static const char text[] = "earlier siginfo handler\n";
    ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
    (void)n;
    _exit(info != nullptr && info->si_signo == sig ? 60 + sig : 1);
}
void earlier_returns(int)
{
    earlier_calls++;
}

void segv_by_fault()
{
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int *>(page) = 1;
}

TEST(CrashHandlerChain, TheEarlierActionGetsTheSignalAfterOurLine)
{
    enum class earlier { plain, siginfo, returns, ignored };
    struct Case {
        const char *name;
        earlier kind;
        bool by_fault;
        int exit_code;   /* -1: ends by the signal */
        const char *err; /* after our line; null: no line at all */
    } cases[] = {
        {"plain handler, fault", earlier::plain, true, 40 + SIGSEGV, "earlier plain handler\n"},
        {"plain handler, kill", earlier::plain, false, 40 + SIGSEGV, "earlier plain handler\n"},
        {"siginfo handler, fault", earlier::siginfo, true, 60 + SIGSEGV, "earlier siginfo handler\n"},
        /* It returns: the process goes on, as it would without us. */
        {"handler that returns, kill", earlier::returns, false, 0, ""},
        /* Ignored: a signal sent is ignored and not counted, a fault is not
         * ignored by the kernel and ends the process. */
        {"ignored, kill", earlier::ignored, false, 0, nullptr},
        {"ignored, fault", earlier::ignored, true, -1, ""},
    };
    temp_dir dir;
    const std::string health = dir.file("health");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(health.c_str());
        run_result r = in_child([&] {
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sigemptyset(&sa.sa_mask);
            switch (c.kind) {
            case earlier::plain: sa.sa_handler = earlier_plain; break;
            case earlier::siginfo:
                sa.sa_sigaction = earlier_siginfo;
                sa.sa_flags = SA_SIGINFO;
                break;
            case earlier::returns: sa.sa_handler = earlier_returns; break;
            case earlier::ignored: sa.sa_handler = SIG_IGN; break;
            }
            sigaction(SIGSEGV, &sa, nullptr);
            ombrix_health_open(health.c_str(), 100, 60);
            ombrix_health_install_handlers();
            if (c.by_fault) {
                segv_by_fault();
            } else {
                kill(getpid(), SIGSEGV);
            }
            return c.kind == earlier::returns ? (earlier_calls == 1 ? 0 : 30) : 0;
        });
        if (c.exit_code < 0) {
            EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGSEGV) << r.status;
        } else {
            EXPECT_TRUE(exited(r, c.exit_code)) << r.status;
        }
        EXPECT_EQ(r.err, c.err == nullptr ? std::string() : kLine + std::string(c.err));
        EXPECT_EQ(read_file(health).crash_count, c.err == nullptr ? 0u : 1u);
    }
}

} // namespace
