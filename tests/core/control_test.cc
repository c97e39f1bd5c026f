#include "src/core/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* The reader keeps per-process state, spaced by 5 seconds of the caller's clock. Every
 * test moves this clock well past the previous attempt before it starts. */
uint64_t g_now = 1700000000;

uint64_t fresh_now()
{
    g_now += 1000;
    return g_now;
}

/* FNV-1a 64-bit, written out separately from the reader's. */
uint64_t fnv(const std::string &s)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

/* A control file built byte by byte at the documented offsets. */
struct Image {
    std::vector<unsigned char> b;

    explicit Image(size_t size = 41024, uint32_t max_entries = 256) : b(size, 0)
    {
        put32(0, 0x4F425843);
        put32(4, 1);
        put32(16, max_entries);
    }
    void put16(size_t off, uint16_t v) { memcpy(&b[off], &v, 2); }
    void put32(size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }
    void put64(size_t off, uint64_t v) { memcpy(&b[off], &v, 8); }

    void entry(uint32_t i, const std::string &docroot, uint64_t until, uint16_t rate = 100, uint16_t flags = 1,
               const std::string &prefix = "")
    {
        size_t off = 64 + 160 * static_cast<size_t>(i);
        put64(off, fnv(docroot));
        put64(off + 8, until);
        put16(off + 16, rate);
        put16(off + 18, flags);
        memset(&b[off + 24], 0, 136);
        memcpy(&b[off + 24], prefix.data(), prefix.size() < 136 ? prefix.size() : 136);
    }
    void count(uint32_t n) { put32(12, n); }
};

class ControlFile : public ::testing::Test {
  protected:
    std::string dir;
    std::string path;

    void SetUp() override
    {
        char tmpl[] = "/tmp/ombrix-ctl-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/control";
        ombrix_control_close();
    }
    void TearDown() override
    {
        ombrix_control_close();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    /* Writes under another name and renames into place, as a writer must. */
    void publish(const Image &img, const std::string &at = "")
    {
        std::string target = at.empty() ? path : at;
        std::string tmp = target + ".new";
        FILE *f = fopen(tmp.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(img.b.data(), 1, img.b.size(), f), img.b.size());
        ASSERT_EQ(fclose(f), 0);
        ASSERT_EQ(rename(tmp.c_str(), target.c_str()), 0);
    }
    /* Rewrites the bytes of the existing file (same inode). */
    void rewrite_in_place(const Image &img)
    {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, img.b.data(), img.b.size(), 0), static_cast<ssize_t>(img.b.size()));
        close(fd);
    }
    uint64_t open_now()
    {
        uint64_t now = fresh_now();
        ombrix_control_maybe_open(path.c_str(), now);
        return now;
    }
    bool lookup(const std::string &docroot, uint64_t now, ombrix_ctrl_match_t *m = nullptr)
    {
        ombrix_ctrl_match_t local;
        return ombrix_control_lookup(docroot.data(), docroot.size(), now, m ? m : &local) == 1;
    }
};

TEST(ControlHash, IsFnv1a64)
{
    EXPECT_EQ(ombrix_ctrl_hash("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(ombrix_ctrl_hash("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(ombrix_ctrl_hash("foobar", 6), 0x85944171f73967e8ull);
    const std::string dr = "/var/www/site/";
    EXPECT_EQ(ombrix_ctrl_hash(dr.data(), dr.size()), fnv(dr));
    EXPECT_NE(ombrix_ctrl_hash(dr.data(), dr.size() - 1), fnv(dr)); /* no slash trimming */
}

TEST_F(ControlFile, SizeAndHeaderChecks)
{
    struct Case {
        const char *what;
        size_t size;
        uint32_t magic, version, max_entries;
        bool mapped;
    } cases[] = {
        {"one_byte_short", 41023, 0x4F425843, 1, 256, false},
        {"exact", 41024, 0x4F425843, 1, 256, true},
        {"longer", 50000, 0x4F425843, 1, 1, true},
        {"bad_magic", 41024, 0x4F425852, 1, 4, false},
        {"bad_version", 41024, 0x4F425843, 2, 4, false},
        {"no_entries", 41024, 0x4F425843, 1, 0, false},
        {"too_many_entries", 41024, 0x4F425843, 1, 257, false},
    };
    for (const Case &c : cases) {
        Image img(c.size, c.max_entries);
        img.put32(0, c.magic);
        img.put32(4, c.version);
        img.entry(0, "/srv/a", g_now + 1000000);
        img.count(1);
        publish(img);
        ombrix_control_close();
        uint64_t now = open_now();
        EXPECT_EQ(ombrix_control_mapped(), c.mapped ? 1 : 0) << c.what;
        EXPECT_EQ(lookup("/srv/a", now), c.mapped) << c.what;
    }
}

TEST_F(ControlFile, MissingFileAndEmptyPath)
{
    uint64_t now = open_now();
    EXPECT_EQ(ombrix_control_mapped(), 0);
    EXPECT_FALSE(lookup("/srv/a", now));
    ombrix_ctrl_entry_t buf[4];
    EXPECT_EQ(ombrix_control_snapshot(buf, 4, nullptr, nullptr), -1);
    uint64_t stats = ombrix_control_stat_count();
    ombrix_control_maybe_open("", fresh_now());
    ombrix_control_maybe_open(nullptr, fresh_now());
    EXPECT_EQ(ombrix_control_stat_count(), stats);
}

TEST_F(ControlFile, EntriesMatchedByHashEnabledAndExpiry)
{
    uint64_t base = fresh_now() + 100;
    Image img;
    img.entry(0, "/srv/off", base + 50, 100, 0);      /* disabled */
    img.entry(1, "/srv/dup", base + 50, 10, 0, "/a"); /* disabled, then enabled twin */
    img.entry(2, "/srv/dup", base + 50, 20, 1, "/b");
    img.entry(3, "/srv/edge", base, 250); /* expires at base */
    img.entry(4, "/srv/zero", base + 50, 0);
    img.entry(5, "/srv/empty", 0);     /* empty slot */
    std::string long_prefix(136, 'p'); /* no NUL in the field */
    img.entry(6, "/srv/long", base + 50, 100, 3, long_prefix);
    img.entry(7, "/srv/old", base - 1);
    img.entry(8, "/srv/old", base + 10, 30); /* later entry still matches */
    img.count(9);
    publish(img);
    ombrix_control_maybe_open(path.c_str(), base - 10);
    ASSERT_EQ(ombrix_control_mapped(), 1);

    ombrix_ctrl_match_t m;
    memset(&m, 0x5A, sizeof m);
    ombrix_ctrl_match_t untouched = m;
    EXPECT_FALSE(lookup("/srv/off", base, &m));
    EXPECT_FALSE(lookup("/srv/empty", base, &m));
    EXPECT_FALSE(lookup("/srv/other", base, &m));
    EXPECT_FALSE(lookup("/srv/dup/", base, &m));
    EXPECT_EQ(memcmp(m.url_prefix, untouched.url_prefix, sizeof m.url_prefix), 0);
    EXPECT_EQ(m.sample_rate, untouched.sample_rate);
    EXPECT_EQ(m.until, untouched.until);

    ASSERT_TRUE(lookup("/srv/dup", base, &m));
    EXPECT_STREQ(m.url_prefix, "/b");
    EXPECT_EQ(m.sample_rate, 20);
    EXPECT_EQ(m.until, base + 50);

    EXPECT_FALSE(lookup("/srv/edge", base, &m));
    ASSERT_TRUE(lookup("/srv/edge", base - 1, &m));
    EXPECT_EQ(m.sample_rate, 100);

    ASSERT_TRUE(lookup("/srv/zero", base, &m));
    EXPECT_EQ(m.sample_rate, 0);

    ASSERT_TRUE(lookup("/srv/long", base, &m));
    EXPECT_EQ(std::string(m.url_prefix), long_prefix.substr(0, 135));

    ASSERT_TRUE(lookup("/srv/old", base, &m));
    EXPECT_EQ(m.sample_rate, 30);

    EXPECT_EQ(ombrix_control_lookup(nullptr, 0, base, &m), 0);
    EXPECT_EQ(ombrix_control_lookup("/srv/dup", 0, base, &m), 0);
}

TEST_F(ControlFile, EntryCountIsCappedByMaxEntries)
{
    uint64_t now = fresh_now();
    Image img(41024, 4);
    for (uint32_t i = 0; i < 10; i++) {
        img.entry(i, "/srv/e" + std::to_string(i), now + 1000);
    }
    img.count(10);
    publish(img);
    ombrix_control_maybe_open(path.c_str(), now);
    EXPECT_TRUE(lookup("/srv/e3", now));
    EXPECT_FALSE(lookup("/srv/e4", now));
    std::vector<ombrix_ctrl_entry_t> buf(256);
    EXPECT_EQ(ombrix_control_snapshot(buf.data(), 256, nullptr, nullptr), 4);
    EXPECT_EQ(ombrix_control_snapshot(buf.data(), 2, nullptr, nullptr), 2);
    EXPECT_EQ(ombrix_control_snapshot(buf.data(), -5, nullptr, nullptr), 0);
}

TEST_F(ControlFile, HeaderChangedAfterMappingCannotReachPastTheMapping)
{
    uint64_t now = fresh_now();
    Image img(41024, 256);
    img.entry(255, "/srv/last", now + 1000);
    img.count(256);
    publish(img);
    ombrix_control_maybe_open(path.c_str(), now);
    ASSERT_EQ(ombrix_control_mapped(), 1);
    img.put32(16, 100000);
    img.count(100000);
    rewrite_in_place(img);
    EXPECT_TRUE(lookup("/srv/last", now));
    std::vector<ombrix_ctrl_entry_t> buf(300);
    EXPECT_EQ(ombrix_control_snapshot(buf.data(), 300, nullptr, nullptr), 256);
}

TEST_F(ControlFile, SnapshotCopiesRawEntriesAndHeaderFields)
{
    uint64_t now = fresh_now();
    Image img;
    img.entry(0, "/srv/a", now + 60, 7, 0, "/x");
    img.entry(1, "/srv/b", 0);
    img.count(2);
    img.put32(8, 42);
    img.put64(24, 1234567);
    publish(img);
    ombrix_control_maybe_open(path.c_str(), now);
    ombrix_ctrl_entry_t buf[4];
    uint32_t seq = 1;
    uint64_t updated = 0;
    ASSERT_EQ(ombrix_control_snapshot(buf, 4, &seq, &updated), 2);
    EXPECT_EQ(seq, 42u);
    EXPECT_EQ(updated, 1234567u);
    EXPECT_EQ(buf[0].docroot_hash, fnv("/srv/a"));
    EXPECT_EQ(buf[0].until, now + 60);
    EXPECT_EQ(buf[0].sample_rate, 7);
    EXPECT_EQ(buf[0].flags, 0);
    EXPECT_STREQ(buf[0].url_prefix, "/x");
    EXPECT_EQ(buf[1].until, 0u);
}

TEST_F(ControlFile, OddSequenceGivesUpWithoutWaiting)
{
    uint64_t now = fresh_now();
    Image img;
    img.entry(0, "/srv/a", now + 60);
    img.count(1);
    img.put32(8, 7);
    img.put64(24, 99);
    publish(img);
    ombrix_control_maybe_open(path.c_str(), now);
    ASSERT_EQ(ombrix_control_mapped(), 1);
    ombrix_ctrl_entry_t buf[2];
    uint32_t seq = 555;
    uint64_t updated = 0;
    EXPECT_FALSE(lookup("/srv/a", now));
    EXPECT_EQ(ombrix_control_snapshot(buf, 2, &seq, &updated), -1);
    EXPECT_EQ(seq, 555u);
    img.put32(8, 8);
    rewrite_in_place(img);
    EXPECT_TRUE(lookup("/srv/a", now));
    EXPECT_EQ(ombrix_control_snapshot(buf, 2, &seq, &updated), 1);
    EXPECT_EQ(seq, 8u);
    EXPECT_EQ(updated, 99u);
}

/* A writer that keeps changing entry 0 in place under the sequence lock; every
 * consistent state has until == 1e10 + k, rate == k % 100 and the prefix "/k". The reader
 * must never report a mixture of two states. */
TEST_F(ControlFile, MovingSequenceNeverYieldsATornEntry)
{
    uint64_t now = fresh_now();
    Image img;
    img.entry(0, "/srv/live", 10000000000ull, 0, 1, "/0");
    img.count(1);
    publish(img);
    ombrix_control_maybe_open(path.c_str(), now);
    ASSERT_EQ(ombrix_control_mapped(), 1);

    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void *w = mmap(nullptr, 41024, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(w, MAP_FAILED);
    auto *base = static_cast<unsigned char *>(w);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        auto seq = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(base + 8));
        for (uint64_t k = 1; !stop.load(std::memory_order_relaxed); k++) {
            seq.fetch_add(1, std::memory_order_acq_rel);
            std::atomic_thread_fence(std::memory_order_release);
            std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(base + 64 + 8))
                .store(10000000000ull + k, std::memory_order_relaxed);
            std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t *>(base + 64 + 16))
                .store(static_cast<uint16_t>(k % 100), std::memory_order_relaxed);
            char pfx[24];
            int n = snprintf(pfx, sizeof pfx, "/%llu", static_cast<unsigned long long>(k));
            for (int i = 0; i <= n; i++) {
                std::atomic_ref<char>(*reinterpret_cast<char *>(base + 64 + 24 + i))
                    .store(pfx[i], std::memory_order_relaxed);
            }
            seq.fetch_add(1, std::memory_order_release);
        }
    });
    int matched = 0, checked = 0;
    /* A writer preempted in the middle of a change keeps every read busy
     * for as long as it is off the CPU, so on a loaded machine the reads
     * go on until enough of them were consistent; the deadline only bounds
     * a hang. */
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 200000 || (checked < 1000 && std::chrono::steady_clock::now() < deadline); i++) {
        ombrix_ctrl_match_t m;
        if (!lookup("/srv/live", now, &m)) {
            continue; /* gave up after three busy reads: allowed */
        }
        checked++;
        uint64_t k = m.until - 10000000000ull;
        char expect[24];
        snprintf(expect, sizeof expect, "/%llu", static_cast<unsigned long long>(k));
        if (m.sample_rate == k % 100 && strcmp(m.url_prefix, expect) == 0) {
            matched++;
        }
    }
    stop = true;
    writer.join();
    munmap(w, 41024);
    EXPECT_GE(checked, 1000);
    EXPECT_EQ(matched, checked);
}

TEST_F(ControlFile, RateLimitOfFiveSeconds)
{
    Image img;
    img.count(0);
    publish(img);
    uint64_t t = fresh_now();
    uint64_t before = ombrix_control_stat_count();
    ombrix_control_maybe_open(path.c_str(), t);
    ombrix_control_maybe_open(path.c_str(), t + 4);
    EXPECT_EQ(ombrix_control_stat_count(), before + 1);
    ombrix_control_maybe_open(path.c_str(), t + 5);
    EXPECT_EQ(ombrix_control_stat_count(), before + 2);
    /* The spacing also holds after a failed attempt and after a close. */
    ombrix_control_close();
    ombrix_control_maybe_open(path.c_str(), t + 9);
    EXPECT_EQ(ombrix_control_stat_count(), before + 2);
    EXPECT_EQ(ombrix_control_mapped(), 0);
    ombrix_control_maybe_open(path.c_str(), t + 10);
    EXPECT_EQ(ombrix_control_mapped(), 1);
}

TEST_F(ControlFile, ReplacementRemovalAndInPlaceRewrite)
{
    uint64_t t = fresh_now();
    Image first;
    first.entry(0, "/srv/one", t + 100000);
    first.count(1);
    publish(first);
    ombrix_control_maybe_open(path.c_str(), t);
    ASSERT_TRUE(lookup("/srv/one", t));

    /* A valid replacement is picked up at the next attempt, not before. */
    Image second;
    second.entry(0, "/srv/two", t + 100000);
    second.count(1);
    publish(second);
    ombrix_control_maybe_open(path.c_str(), t + 1);
    EXPECT_TRUE(lookup("/srv/one", t + 1));
    ombrix_control_maybe_open(path.c_str(), t + 5);
    EXPECT_FALSE(lookup("/srv/one", t + 5));
    EXPECT_TRUE(lookup("/srv/two", t + 5));

    /* An invalid replacement keeps the current mapping. */
    Image bad;
    bad.put32(0, 0x12345678);
    bad.entry(0, "/srv/bad", t + 100000);
    bad.count(1);
    publish(bad);
    ombrix_control_maybe_open(path.c_str(), t + 10);
    EXPECT_EQ(ombrix_control_mapped(), 1);
    EXPECT_TRUE(lookup("/srv/two", t + 10));
    EXPECT_FALSE(lookup("/srv/bad", t + 10));

    /* Completed in place later (same inode as the invalid file): taken then. */
    bad.put32(0, 0x4F425843);
    rewrite_in_place(bad);
    ombrix_control_maybe_open(path.c_str(), t + 15);
    EXPECT_TRUE(lookup("/srv/bad", t + 15));

    /* Rewriting the mapped file in place with a wrong magic is not noticed. */
    Image third = bad;
    third.put32(0, 0);
    third.entry(1, "/srv/three", t + 100000);
    third.count(2);
    rewrite_in_place(third);
    ombrix_control_maybe_open(path.c_str(), t + 20);
    EXPECT_EQ(ombrix_control_mapped(), 1);
    EXPECT_TRUE(lookup("/srv/three", t + 20));

    /* Removal: still answered from the old mapping until the next attempt. */
    ASSERT_EQ(unlink(path.c_str()), 0);
    ombrix_control_maybe_open(path.c_str(), t + 21);
    EXPECT_TRUE(lookup("/srv/three", t + 21));
    ombrix_control_maybe_open(path.c_str(), t + 25);
    EXPECT_EQ(ombrix_control_mapped(), 0);
    EXPECT_FALSE(lookup("/srv/three", t + 25));
}

TEST_F(ControlFile, ForeignOwnerAndSymlinkCountAsMissing)
{
    uint64_t t = fresh_now();
    Image img;
    img.entry(0, "/srv/a", t + 100000);
    img.count(1);
    std::string real = dir + "/real";
    publish(img, real);

    /* A symlink to an acceptable file is not followed. */
    ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
    ombrix_control_maybe_open(path.c_str(), t);
    EXPECT_EQ(ombrix_control_mapped(), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);

    /* A directory at the path. */
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ombrix_control_maybe_open(path.c_str(), t + 5);
    EXPECT_EQ(ombrix_control_mapped(), 0);
    ASSERT_EQ(rmdir(path.c_str()), 0);

    /* Our own file is mapped; handed to another user it is dropped at the next attempt. */
    publish(img);
    ombrix_control_maybe_open(path.c_str(), t + 10);
    ASSERT_EQ(ombrix_control_mapped(), 1);
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ombrix_control_maybe_open(path.c_str(), t + 15);
    EXPECT_EQ(ombrix_control_mapped(), 0);
    EXPECT_FALSE(lookup("/srv/a", t + 15));

    /* And a foreign file replacing ours by rename is never mapped. */
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    ombrix_control_maybe_open(path.c_str(), t + 20);
    ASSERT_EQ(ombrix_control_mapped(), 1);
    std::string foreign = dir + "/foreign";
    publish(img, foreign);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(rename(foreign.c_str(), path.c_str()), 0);
    ombrix_control_maybe_open(path.c_str(), t + 25);
    EXPECT_EQ(ombrix_control_mapped(), 0);
}

TEST_F(ControlFile, FileOthersMayWriteCountsAsMissing)
{
    uint64_t t = fresh_now();
    Image img;
    img.entry(0, "/srv/a", t + 100000);
    img.count(1);
    publish(img);
    struct Case {
        mode_t mode;
        int mapped;
    } cases[] = {{0664, 0}, {0646, 0}, {0666, 0}, {0620, 0}, {0644, 1}, {0600, 1}, {0444, 1}};
    for (const Case &c : cases) {
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        t += 5;
        ombrix_control_maybe_open(path.c_str(), t);
        EXPECT_EQ(ombrix_control_mapped(), c.mapped) << std::oct << c.mode;
        EXPECT_EQ(lookup("/srv/a", t), c.mapped == 1) << std::oct << c.mode;
    }
}

/* One try at a copy, straight on the bytes of a file as a writer leaves
 * them (the tool retries it, the reader's snapshot takes three). */
TEST(ControlCopy, OneTryUnderTheSequenceLock)
{
    struct Case {
        uint32_t seq, entry_count, max_entries, max;
        int copied; /* -1: refused, seq and updated_at untouched */
    } cases[] = {
        {4, 3, 256, 256, 3},
        {4, 3, 256, 2, 2},
        {4, 10, 4, 256, 4},
        {4, 300, 256, 256, 256},
        {4, 0, 256, 256, 0},
        {5, 3, 256, 256, -1},
        {0xffffffffu, 3, 256, 256, -1},
    };
    for (const Case &c : cases) {
        Image img(41024, c.max_entries);
        for (uint32_t i = 0; i < 256; i++) {
            img.entry(i, "/srv/" + std::to_string(i), 1000 + i);
        }
        img.count(c.entry_count);
        img.put32(8, c.seq);
        img.put64(24, 777);
        std::vector<ombrix_ctrl_entry_t> out(256);
        memset(out.data(), 0xAB, out.size() * sizeof out[0]);
        uint32_t seq = 12345;
        uint64_t updated = 0;
        const auto *h = reinterpret_cast<const ombrix_ctrl_header_t *>(img.b.data());
        const int n = ombrix_ctrl_copy_entries(h, out.data(), c.max, &seq, &updated);
        EXPECT_EQ(n, c.copied) << c.seq << " " << c.entry_count << " " << c.max;
        if (c.copied < 0) {
            EXPECT_EQ(seq, 12345u);
            EXPECT_EQ(updated, 0u);
            EXPECT_EQ(out[0].until, 0xABABABABABABABABull);
            continue;
        }
        EXPECT_EQ(seq, c.seq);
        EXPECT_EQ(updated, 777u);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(out[i].docroot_hash, fnv("/srv/" + std::to_string(i)));
            EXPECT_EQ(out[i].until, 1000u + i);
        }
        if (n < 256) {
            EXPECT_EQ(out[n].until, 0xABABABABABABABABull) << "copied past " << n;
        }
    }
    /* Null seq and updated_at are allowed. */
    Image img;
    img.count(1);
    EXPECT_EQ(ombrix_ctrl_copy_entries(reinterpret_cast<const ombrix_ctrl_header_t *>(img.b.data()), nullptr, 0,
                                       nullptr, nullptr),
              0);
}

} // namespace
