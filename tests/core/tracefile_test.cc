// The trace file as the writer sees it: safe open, reopen after rotation,
// whole lines only when a write is cut short; and the file checks and the
// warning gate the operator warnings use.
#include "src/core/filecheck.h"
#include "src/core/tracefile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TraceFileTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombrix-tracefile-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/trace.jsonl";
    }
    void TearDown() override
    {
        ombrix_tracefile_close(&tf_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    int append(const std::string &line, int64_t now)
    {
        return ombrix_tracefile_append(&tf_, path_.c_str(), line.data(), line.size(), now, &why_);
    }

    static std::string slurp(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static void put(const std::string &p, const std::string &text, mode_t mode)
    {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(fchmod(fd, mode), 0);
        close(fd);
    }

    std::string dir_;
    std::string path_;
    ombrix_tracefile_t tf_ = OMBRIX_TRACEFILE_INIT;
    ombrix_tracefile_problem_t why_{};
};

TEST_F(TraceFileTest, CreatedOwnerOnlyWhateverTheUmask)
{
    // 000 must not widen the mode; 0277 would take the owner's write bit.
    for (mode_t mask : {0000, 0022, 0277}) {
        const mode_t old = umask(mask);
        ASSERT_EQ(append("{\"a\":1}\n", 10), OMBRIX_TRACEFILE_WRITTEN);
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << std::oct << mask;
        ombrix_tracefile_close(&tf_);
        unlink(path_.c_str());
    }
}

TEST_F(TraceFileTest, ExistingLinesKeptAndModeUntouched)
{
    put(path_, "old\n", 0644);
    ASSERT_EQ(append("new\n", 10), OMBRIX_TRACEFILE_WRITTEN);
    EXPECT_EQ(slurp(path_), "old\nnew\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(TraceFileTest, UnsafeFilesAreRefusedAndLeftAlone)
{
    const std::string target = dir_ + "/target";
    struct Case {
        const char *name;
        int refusal;
        int err;
    };
    const Case cases[] = {
        {"symlink to a file", OMBRIX_FILE_SYMLINK, 0},
        {"dangling symlink", OMBRIX_FILE_SYMLINK, 0},
        {"group-writable file", OMBRIX_FILE_WRITABLE_BY_OTHERS, 0},
        {"world-writable file", OMBRIX_FILE_WRITABLE_BY_OTHERS, 0},
        {"directory", 0, EISDIR},
        {"fifo without reader", 0, ENXIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        put(target, "precious\n", 0644);
        if (name == "symlink to a file") {
            ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
        } else if (name == "dangling symlink") {
            ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), path_.c_str()), 0);
        } else if (name == "group-writable file") {
            put(path_, "precious\n", 0620);
        } else if (name == "world-writable file") {
            put(path_, "precious\n", 0602);
        } else if (name == "directory") {
            ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
        } else {
            ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
        }
        tf_ = OMBRIX_TRACEFILE_INIT;
        EXPECT_EQ(append("line\n", 10), OMBRIX_TRACEFILE_NOT_OPEN);
        EXPECT_EQ(why_.refusal, c.refusal);
        EXPECT_EQ(why_.err, c.err);
        EXPECT_EQ(tf_.fd, -1);
        EXPECT_EQ(slurp(target), "precious\n");
        if (name == "group-writable file" || name == "world-writable file") {
            EXPECT_EQ(slurp(path_), "precious\n");
        }
        EXPECT_NE(access((dir_ + "/nowhere").c_str(), F_OK), 0); // no file made behind a link
        // The next attempt waits for the check interval instead of opening
        // at every line.
        EXPECT_EQ(append("line\n", 11), OMBRIX_TRACEFILE_WAITING);
        ASSERT_EQ(std::system(("rm -rf '" + path_ + "'").c_str()), 0);
        // A usable file at the path is picked up at the next try.
        EXPECT_EQ(append("line\n", 12), OMBRIX_TRACEFILE_WRITTEN);
        EXPECT_EQ(slurp(path_), "line\n");
        ombrix_tracefile_close(&tf_);
        unlink(path_.c_str());
    }
}

TEST_F(TraceFileTest, ForeignOwnerRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file away";
    }
    put(path_, "theirs\n", 0644);
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(append("line\n", 10), OMBRIX_TRACEFILE_NOT_OPEN);
    EXPECT_EQ(why_.refusal, OMBRIX_FILE_FOREIGN_OWNER);
    EXPECT_EQ(why_.owner, 65534u);
    EXPECT_EQ(slurp(path_), "theirs\n");
}

TEST_F(TraceFileTest, RenamedFileIsLeftAfterTheCheckInterval)
{
    ASSERT_EQ(append("1\n", 100), OMBRIX_TRACEFILE_WRITTEN);
    const std::string rotated = path_ + ".1";
    ASSERT_EQ(rename(path_.c_str(), rotated.c_str()), 0);
    // Within the interval no look is taken: the line follows the descriptor.
    ASSERT_EQ(append("2\n", 101), OMBRIX_TRACEFILE_WRITTEN);
    // Then the path names no file: a new one is made there.
    ASSERT_EQ(append("3\n", 102), OMBRIX_TRACEFILE_WRITTEN);
    // A new file put there by the rotation is joined the same way.
    ASSERT_EQ(rename(path_.c_str(), (path_ + ".2").c_str()), 0);
    put(path_, "", 0600);
    ASSERT_EQ(append("4\n", 104), OMBRIX_TRACEFILE_WRITTEN);
    EXPECT_EQ(slurp(rotated), "1\n2\n");
    EXPECT_EQ(slurp(path_ + ".2"), "3\n");
    EXPECT_EQ(slurp(path_), "4\n");
}

TEST_F(TraceFileTest, ReplacementThatIsUnsafeIsNotWritten)
{
    ASSERT_EQ(append("1\n", 100), OMBRIX_TRACEFILE_WRITTEN);
    const std::string victim = dir_ + "/victim";
    put(victim, "v\n", 0600);
    ASSERT_EQ(rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    EXPECT_EQ(append("2\n", 102), OMBRIX_TRACEFILE_NOT_OPEN);
    EXPECT_EQ(why_.refusal, OMBRIX_FILE_SYMLINK);
    EXPECT_EQ(slurp(victim), "v\n");
    EXPECT_EQ(slurp(path_ + ".1"), "1\n");
}

TEST_F(TraceFileTest, TruncatedInPlaceWritesFromTheStart)
{
    ASSERT_EQ(append("first line\n", 100), OMBRIX_TRACEFILE_WRITTEN);
    ASSERT_EQ(truncate(path_.c_str(), 0), 0); // what copytruncate does
    ASSERT_EQ(append("2\n", 100), OMBRIX_TRACEFILE_WRITTEN);
    EXPECT_EQ(slurp(path_), "2\n"); // no hole of NUL bytes before it
}

// A write cut short (here by the file size limit, as by a full disk) leaves
// no fragment for the next line to be glued onto.
TEST_F(TraceFileTest, CutShortLineLeavesNothingBehind)
{
    ASSERT_EQ(append("{\"n\":1}\n", 100), OMBRIX_TRACEFILE_WRITTEN);
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old), 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big = "{\"n\":2,\"pad\":\"xxxxxxxxxxxxxxxxxxxxxxxx\"}\n";
    const int cut = append(big, 100);
    const size_t written = why_.written;
    const int full = append(big, 100); // the file is at its limit now
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);
    EXPECT_EQ(cut, OMBRIX_TRACEFILE_LOST);
    EXPECT_EQ(written, 12u);
    EXPECT_EQ(full, OMBRIX_TRACEFILE_LOST);
    EXPECT_EQ(slurp(path_), "{\"n\":1}\n");
    ASSERT_EQ(append("{\"n\":3}\n", 100), OMBRIX_TRACEFILE_WRITTEN);
    EXPECT_EQ(slurp(path_), "{\"n\":1}\n{\"n\":3}\n");
}

TEST(FileCheck, Reasons)
{
    char out[64];
    struct Case {
        int refusal;
        uint32_t owner;
        int err;
        const char *text;
    };
    const Case cases[] = {
        {OMBRIX_FILE_SYMLINK, 0, 0, "a symbolic link"},
        {OMBRIX_FILE_NOT_REGULAR, 0, 0, "not a regular file"},
        {OMBRIX_FILE_FOREIGN_OWNER, 65534, 0, "owned by uid 65534"},
        {OMBRIX_FILE_WRITABLE_BY_OTHERS, 0, 0, "writable by group or others"},
        {OMBRIX_FILE_OK, 0, EACCES, "Permission denied"},
        {OMBRIX_FILE_OK, 0, 0, "cannot be used"},
    };
    for (const Case &c : cases) {
        ombrix_file_reason(c.refusal, c.owner, c.err, out, sizeof out);
        EXPECT_STREQ(out, c.text);
    }
    ombrix_file_reason(OMBRIX_FILE_FOREIGN_OWNER, 65534, 0, out, 8);
    EXPECT_STREQ(out, "owned b"); // cut, still terminated
}

TEST(FileCheck, Rules)
{
    struct stat st {};
    st.st_mode = S_IFREG | 0664;
    st.st_uid = 1000;
    EXPECT_EQ(ombrix_file_refusal(&st, 1000, 0), OMBRIX_FILE_WRITABLE_BY_OTHERS);
    EXPECT_EQ(ombrix_file_refusal(&st, 1000, OMBRIX_FILE_GROUP_WRITE_OK), OMBRIX_FILE_OK);
    EXPECT_EQ(ombrix_file_refusal(&st, 1000, OMBRIX_FILE_ANY_MODE), OMBRIX_FILE_OK);
    st.st_mode = S_IFREG | 0666;
    EXPECT_EQ(ombrix_file_refusal(&st, 1000, OMBRIX_FILE_GROUP_WRITE_OK), OMBRIX_FILE_WRITABLE_BY_OTHERS);
    st.st_mode = S_IFREG | 0600;
    st.st_uid = 0;
    EXPECT_EQ(ombrix_file_refusal(&st, 1000, 0), OMBRIX_FILE_FOREIGN_OWNER);
    EXPECT_EQ(ombrix_file_refusal(&st, 1000, OMBRIX_FILE_ROOT_OK), OMBRIX_FILE_OK);
    st.st_mode = S_IFLNK | 0777;
    EXPECT_EQ(ombrix_file_refusal(&st, 0, OMBRIX_FILE_ANY_MODE), OMBRIX_FILE_SYMLINK);
    st.st_mode = S_IFIFO | 0600;
    EXPECT_EQ(ombrix_file_refusal(&st, 0, 0), OMBRIX_FILE_NOT_REGULAR);
}

TEST_F(TraceFileTest, DescribeAFileThatCouldNotBeUsed)
{
    char out[128];
    EXPECT_EQ(ombrix_file_describe(path_.c_str(), geteuid(), 0, 0, 1, out, sizeof out), 0);
    EXPECT_EQ(ombrix_file_describe(path_.c_str(), geteuid(), 0, 0, 0, out, sizeof out), 1);
    EXPECT_STREQ(out, "No such file or directory");
    ASSERT_EQ(symlink("/etc/passwd", path_.c_str()), 0);
    EXPECT_EQ(ombrix_file_describe(path_.c_str(), geteuid(), 0, ELOOP, 0, out, sizeof out), 1);
    EXPECT_STREQ(out, "a symbolic link");
    unlink(path_.c_str());
    put(path_, "", 0666);
    EXPECT_EQ(ombrix_file_describe(path_.c_str(), geteuid(), 0, 0, 0, out, sizeof out), 1);
    EXPECT_STREQ(out, "writable by group or others");
    // The error of the failed call names it better than a mode that this
    // kind of file may have.
    EXPECT_EQ(ombrix_file_describe(path_.c_str(), geteuid(), 0, EBUSY, 0, out, sizeof out), 1);
    EXPECT_STREQ(out, "Device or resource busy");
}

TEST(WarnGate, OncePerIntervalPerFile)
{
    ombrix_warn_gate_t g{};
    EXPECT_TRUE(ombrix_warn_gate_open(&g, "/a", 1000, 300));
    ombrix_warn_gate_mark(&g, "/a", 1000);
    EXPECT_FALSE(ombrix_warn_gate_open(&g, "/a", 1001, 300));
    EXPECT_FALSE(ombrix_warn_gate_open(&g, "/a", 1299, 300));
    EXPECT_TRUE(ombrix_warn_gate_open(&g, "/a", 1300, 300));
    EXPECT_TRUE(ombrix_warn_gate_open(&g, "/b", 1001, 300)); // another file
    ombrix_warn_gate_mark(&g, "/b", 1001);
    EXPECT_FALSE(ombrix_warn_gate_open(&g, "/b", 1002, 300));
}

} // namespace
