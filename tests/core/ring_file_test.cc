/* Ring file: path templates, size rule, header layout, create, attach,
 * open and close. */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/core/ring.h"
#include "tests/core/ring_test_util.h"

using ringtest::temp_dir;

namespace {

TEST(PathExpand, Templates)
{
    struct row {
        const char *tmpl;
        size_t out_size;
        int flags;
        const char *expected;
    };
    const row rows[] = {
        {"/dev/shm/ombrix", 4096, 0, "/dev/shm/ombrix"},
        {"a%%b", 4096, 0, "a%b"},
        {"end%", 4096, 0, "end%"},
        {"%x", 4096, 0, "%x"},
        {"%%u", 4096, 0, "%u"},
        {"%%%u", 4096, OMBRIX_PATH_UID, "%33"},
        {"/dev/shm/r-%u-%g", 4096, OMBRIX_PATH_UID | OMBRIX_PATH_GID, "/dev/shm/r-33-44"},
        {"/dev/shm/ombrix-%u", 4096, OMBRIX_PATH_UID, "/dev/shm/ombrix-33"},
        {"g%g", 4096, OMBRIX_PATH_GID, "g44"},
        {"", 4096, 0, ""},
        {"abcd", 5, 0, "abcd"}, /* exactly out_size - 1 characters */
        {"abcde", 5, -1, ""},   /* one more */
        {"ab%u", 5, OMBRIX_PATH_UID, "ab33"},
        {"abc%u", 5, -1, ""}, /* the number does not fit */
        {"x", 1, -1, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.tmpl);
        std::vector<char> out(r.out_size, 'Z');
        EXPECT_EQ(ombrix_path_expand(r.tmpl, out.data(), r.out_size, 33, 44), r.flags);
        EXPECT_STREQ(out.data(), r.expected);
    }
    char out[16] = "keep";
    EXPECT_EQ(ombrix_path_expand(nullptr, out, sizeof out, 1, 2), -1);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(ombrix_path_expand("a", nullptr, 16, 1, 2), -1);
    EXPECT_EQ(ombrix_path_expand("a", out, 0, 1, 2), -1);
    EXPECT_STREQ(out, "keep");
    char big[64];
    EXPECT_EQ(ombrix_path_expand("%u/%g", big, sizeof big, 4294967295u, 0), 3);
    EXPECT_STREQ(big, "4294967295/0");
}

TEST(RingSize, EffectiveSizeRule)
{
    struct row {
        long long configured;
        uint64_t effective;
    };
    const row rows[] = {
        {0, 33554432},         {1000, 33554432}, {65727, 33554432}, {-1, 33554432},
        {LLONG_MIN, 33554432}, {65728, 65728},   {100000, 100000},  {33554432, 33554432},
    };
    for (const row &r : rows) {
        EXPECT_EQ(ombrix_ring_effective_size(r.configured), r.effective) << r.configured;
    }
}

uint64_t raw64(const std::string &path, off_t off)
{
    uint64_t v = 0;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &v, sizeof v, off), static_cast<ssize_t>(sizeof v));
    close(fd);
    return v;
}

TEST(RingFile, CreateSizesAndHeaderBytes)
{
    temp_dir d;
    struct row {
        size_t requested;
        bool ok;
        uint64_t total;
        uint64_t capacity;
    };
    const row rows[] = {{65727, false, 0, 0}, {65728, true, 65728, 65536}, {100000, true, 100032, 99840}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.requested);
        std::string path = d.file("shared");
        ombrix_ring_t *ring = ombrix_ring_create(path.c_str(), r.requested);
        ASSERT_EQ(ring != nullptr, r.ok);
        if (!r.ok) {
            EXPECT_NE(access(path.c_str(), F_OK), 0);
            continue;
        }
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), r.total);
        EXPECT_EQ(ombrix_ring_capacity(ring), r.capacity);
        /* The bytes on disk, read as a foreign reader would. */
        EXPECT_EQ(raw64(path, 0), 0x4F425852ull | (5ull << 32));
        EXPECT_EQ(raw64(path, 8), r.capacity);
        EXPECT_EQ(raw64(path, 16), r.total);
        ASSERT_EQ(ombrix_ring_write(ring, "abc", 3, 0), 0);
        EXPECT_EQ(raw64(path, 64), 8u);  /* write_pos */
        EXPECT_EQ(raw64(path, 72), 1u);  /* record_count */
        EXPECT_EQ(raw64(path, 80), 0u);  /* drop_count */
        EXPECT_EQ(raw64(path, 128), 0u); /* read_pos */
        /* First record: length 8, type 0, then "abc". */
        EXPECT_EQ(raw64(path, 192), 8ull | (uint64_t{0x636261} << 40));
        EXPECT_EQ(ring->is_owner, 1);
        EXPECT_EQ(ring->owner_pid, getpid());
        ombrix_ring_close(ring);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "creator must remove the file";
    }
    EXPECT_EQ(ombrix_ring_create(nullptr, 65728), nullptr);
}

TEST(RingFile, ForkedChildNeverRemovesTheSharedRing)
{
    temp_dir d;
    std::string path = d.file("shared");
    ombrix_ring_t *ring = ombrix_ring_create(path.c_str(), 65728);
    ASSERT_NE(ring, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = ombrix_ring_write(ring, "child", 5, 0);
        ombrix_ring_close(ring);
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "child removed the file";
    char buf[16];
    uint32_t len = 0;
    EXPECT_EQ(ombrix_ring_read(ring, buf, sizeof buf, nullptr, &len), OMBRIX_RING_OK);
    EXPECT_EQ(std::string(buf, len), "child");
    ombrix_ring_close(ring);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(RingFile, AttachCreatesWithForcedModeAndShares)
{
    temp_dir d;
    const mode_t modes[] = {0600, 0660};
    for (mode_t mode : modes) {
        SCOPED_TRACE(mode);
        std::string path = d.file(mode == 0600 ? "u" : "g");
        mode_t old = umask(077);
        ombrix_ring_t *a = ombrix_ring_attach(path.c_str(), 65728, mode);
        umask(old);
        ASSERT_NE(a, nullptr);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        EXPECT_EQ(a->is_owner, 0);
        std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
        EXPECT_NE(access(tmp.c_str(), F_OK), 0) << "temporary name left behind";

        ombrix_ring_t *b = ombrix_ring_attach(path.c_str(), 65728, mode);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(ombrix_ring_write(a, "from a", 6, 0), 0);
        char buf[16];
        uint32_t len = 0;
        ASSERT_EQ(ombrix_ring_read(b, buf, sizeof buf, nullptr, &len), OMBRIX_RING_OK);
        EXPECT_EQ(std::string(buf, len), "from a");
        ombrix_ring_close(a);
        ombrix_ring_close(b);
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << "per-user rings are never removed";
    }
}

TEST(RingFile, AttachReplacesUnusableFilesAndRefusesLinks)
{
    temp_dir d;
    std::string path = d.file("u");
    ombrix_ring_t *a = ombrix_ring_attach(path.c_str(), 65728, 0600);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(ombrix_ring_write(a, "old", 3, 0), 0);
    ombrix_ring_close(a);

    /* Other size: replaced by a fresh ring. */
    ombrix_ring_t *b = ombrix_ring_attach(path.c_str(), 131072 + 192, 0600);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ombrix_ring_capacity(b), 131072u);
    EXPECT_EQ(ombrix_ring_records(b), 0u);
    ombrix_ring_close(b);

    /* Older version: replaced. */
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t v4 = 4;
    ASSERT_EQ(pwrite(fd, &v4, 4, 4), 4);
    close(fd);
    ombrix_ring_t *c = ombrix_ring_attach(path.c_str(), 131072 + 192, 0600);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->header->version, 5u);
    ombrix_ring_close(c);

    /* A symbolic link is never followed. */
    std::string link_path = d.file("link");
    ASSERT_EQ(symlink(path.c_str(), link_path.c_str()), 0);
    EXPECT_EQ(ombrix_ring_attach(link_path.c_str(), 131072 + 192, 0600), nullptr);

    EXPECT_EQ(ombrix_ring_attach(path.c_str(), 65727, 0600), nullptr);
    EXPECT_EQ(ombrix_ring_attach("", 65728, 0600), nullptr);
    EXPECT_EQ(ombrix_ring_attach(nullptr, 65728, 0600), nullptr);
    EXPECT_EQ(ombrix_ring_attach(d.file("missing/dir/x").c_str(), 65728, 0600), nullptr);
}

/* Reader open: files whose header does not describe the mapping. */
TEST(RingFile, OpenRejectsHeadersThatDoNotFitTheFile)
{
    temp_dir d;
    struct row {
        const char *name;
        off_t off; /* patch at this offset */
        uint64_t value;
        int width;
        off_t truncate_to; /* 0: keep */
    };
    const row rows[] = {
        {"valid", 0, 0, 0, 0},
        {"bad magic", 0, 0x12345678, 4, 0},
        {"old version", 4, 4, 4, 0},
        {"capacity larger than the file", 8, 1u << 30, 8, 0},
        {"capacity smaller than the file", 8, 1024, 8, 0},
        {"total size not the file size", 16, 65728 + 64, 8, 0},
        {"file shorter than its header says", 0, 0, 0, 4096},
        {"file shorter than a header", 0, 0, 0, 100},
        {"empty file", 0, 0, 0, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = d.file("r");
        ombrix_ring_t *w = ombrix_ring_attach(path.c_str(), 65728, 0600);
        ASSERT_NE(w, nullptr);
        ombrix_ring_close(w);
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (r.width != 0) {
            ASSERT_EQ(pwrite(fd, &r.value, static_cast<size_t>(r.width), r.off), r.width);
        }
        if (r.truncate_to != 0) {
            ASSERT_EQ(ftruncate(fd, r.truncate_to < 0 ? 0 : r.truncate_to), 0);
        }
        close(fd);
        ombrix_ring_t *ring = ombrix_ring_open(path.c_str());
        const bool valid = std::strcmp(r.name, "valid") == 0;
        EXPECT_EQ(ring != nullptr, valid);
        if (ring != nullptr) {
            EXPECT_EQ(ombrix_ring_capacity(ring), 65536u);
            EXPECT_EQ(ring->mmap_size, 65728u);
        }
        ombrix_ring_close(ring);
        unlink(path.c_str());
    }
    EXPECT_EQ(ombrix_ring_open(nullptr), nullptr);
    EXPECT_EQ(ombrix_ring_open(d.file("missing").c_str()), nullptr);
    EXPECT_EQ(ombrix_ring_open(d.path.c_str()), nullptr) << "a directory";
    std::string fifo = d.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ombrix_ring_open(fifo.c_str()), nullptr) << "a FIFO, refused without blocking";
}

TEST(RingFile, OpenedReaderKeepsTheCheckedCapacity)
{
    temp_dir d;
    std::string path = d.file("r");
    ombrix_ring_t *w = ombrix_ring_attach(path.c_str(), 65728, 0600);
    ASSERT_NE(w, nullptr);
    ombrix_ring_t *r = ombrix_ring_open(path.c_str());
    ASSERT_NE(r, nullptr);
    /* Another process rewrites the capacity after the open: the reader
     * must keep using the size it checked. */
    w->header->capacity = 1ull << 40;
    ASSERT_EQ(ombrix_ring_write(w, "xyz", 3, 0), 0);
    char buf[8];
    uint32_t len = 0;
    EXPECT_EQ(ombrix_ring_read(r, buf, sizeof buf, nullptr, &len), OMBRIX_RING_OK);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(ombrix_ring_capacity(r), 65536u);
    ombrix_ring_close(r);
    ombrix_ring_close(w);
}

} // namespace
