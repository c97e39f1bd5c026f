/* The spool: whole batches only, bounded by size with the oldest dropped
 * (never the one being sent), kept across a restart; and the batch body. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <dirent.h>
#include <map>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "tools/ship/ship.h"

using namespace ombrix::ship;

namespace {

struct temp_dir {
    std::string path;
    temp_dir()
    {
        char t[] = "/tmp/ombrix-ship-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::vector<std::string> names(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *de = readdir(d)) {
        if (de->d_name[0] != '.' || std::strncmp(de->d_name, ".batch-", 7) == 0) {
            if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) {
                out.push_back(de->d_name);
            }
        }
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string gunzip(const std::vector<unsigned char> &body)
{
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    std::string out;
    z.next_in = const_cast<Bytef *>(body.data());
    z.avail_in = static_cast<uInt>(body.size());
    char buf[65536];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

} // namespace

TEST(ShipSpool, PastTheBoundTheOldestGoButNeverTheOneBeingSent)
{
    temp_dir t;
    spool sp;
    std::string err;
    ASSERT_TRUE(sp.open(t.path, 350, &err)) << err;
    const std::string body(100, 'x');
    std::vector<spool_entry> dropped;
    for (uint64_t lines = 1; lines <= 3; lines++) {
        ASSERT_TRUE(sp.put(body.data(), body.size(), lines, &err, &dropped)) << err;
    }
    EXPECT_TRUE(dropped.empty());
    EXPECT_TRUE(sp.fits(50));
    EXPECT_FALSE(sp.fits(51));

    spool_entry sending;
    ASSERT_TRUE(sp.next(&sending, 0));
    EXPECT_EQ(sending.lines, 1u); /* the oldest first */
    ASSERT_TRUE(sp.put(body.data(), body.size(), 4, &err, &dropped));
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].lines, 2u); /* not 1: it is being sent */
    spool_figures f = sp.figures();
    EXPECT_EQ(f.batches, 3u);
    EXPECT_EQ(f.bytes, 300u);
    EXPECT_EQ(f.lines, 1u + 3 + 4);
    EXPECT_EQ(f.dropped_batches, 1u);
    EXPECT_EQ(f.dropped_lines, 2u);
    EXPECT_EQ(names(t.path).size(), 3u);

    /* Stored: removed; the next one is the oldest left. */
    sp.done(sending);
    spool_entry e;
    ASSERT_TRUE(sp.next(&e, 0));
    EXPECT_EQ(e.lines, 3u);
    /* A failed send keeps it first in line. */
    sp.release(e);
    ASSERT_TRUE(sp.next(&e, 0));
    EXPECT_EQ(e.lines, 3u);
    spool_entry other;
    EXPECT_FALSE(sp.next(&other, 0)) << "one batch in flight at a time";
}

/* The directory as the kernel saw it change, event by event (inotify
 * keeps the order): a batch file counts with its whole size from its
 * creation on, so the bound must hold before a batch is written, not only
 * once it is in place. */
TEST(ShipSpool, TheBytesOnDiskNeverPassTheBound)
{
    temp_dir t;
    spool sp;
    std::string err;
    const uint64_t bound = 1000;
    ASSERT_TRUE(sp.open(t.path, bound, &err)) << err;
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, t.path.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE), 0);

    /* Batch sizes in the order put; the first one is in flight from the
     * fourth put on and must stay. */
    const std::vector<size_t> sizes = {300, 250, 400, 100, 350, 500, 200, 450, 150, 600, 90, 880};
    std::vector<spool_entry> dropped;
    spool_entry sending;
    for (size_t i = 0; i < sizes.size(); i++) {
        if (i == 3) {
            ASSERT_TRUE(sp.next(&sending, 0));
            EXPECT_EQ(sending.bytes, sizes[0]);
        }
        if (i == sizes.size() - 1) {
            sp.done(sending); /* the last one needs the room the first held */
        }
        const std::string body(sizes[i], static_cast<char>('a' + i));
        ASSERT_TRUE(sp.put(body.data(), body.size(), i + 1, &err, &dropped)) << err;
        EXPECT_LE(sp.figures().bytes, bound) << "after put " << i;
    }
    for (const spool_entry &d : dropped) {
        EXPECT_NE(d.seq, sending.seq) << "the batch being sent was dropped";
    }

    std::map<std::string, uint64_t> on_disk;
    uint64_t total = 0, most = 0, events = 0;
    std::string moving;
    alignas(struct inotify_event) char buf[65536];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof *ev + ev->len);
            const std::string name = ev->len != 0 ? ev->name : "";
            events++;
            unsigned long long seq = 0;
            if ((ev->mask & IN_CREATE) != 0 && std::sscanf(name.c_str(), ".batch-%llu", &seq) == 1) {
                ASSERT_TRUE(seq >= 1 && seq <= sizes.size()) << name;
                on_disk[name] = sizes[seq - 1];
                total += sizes[seq - 1];
            } else if ((ev->mask & IN_MOVED_FROM) != 0) {
                moving = name;
            } else if ((ev->mask & IN_MOVED_TO) != 0 && on_disk.count(moving) != 0) {
                on_disk[name] = on_disk[moving];
                on_disk.erase(moving);
            } else if ((ev->mask & IN_DELETE) != 0 && on_disk.count(name) != 0) {
                total -= on_disk[name];
                on_disk.erase(name);
            }
            EXPECT_LE(total, bound) << "after event " << events << " (" << name << ")";
            most = std::max(most, total);
        }
    }
    close(in);
    EXPECT_EQ(total, sp.figures().bytes) << "every change of the directory was seen";
    EXPECT_EQ(on_disk.size(), names(t.path).size());
    EXPECT_GT(most, bound - 200) << "the spool was filled up to its bound";
    EXPECT_FALSE(dropped.empty());
}

TEST(ShipSpool, ABatchLargerThanTheBoundIsKeptAlone)
{
    temp_dir t;
    spool sp;
    std::string err;
    ASSERT_TRUE(sp.open(t.path, 100, &err));
    const std::string small(60, 's'), big(500, 'b');
    std::vector<spool_entry> dropped;
    ASSERT_TRUE(sp.put(small.data(), small.size(), 1, &err, &dropped));
    EXPECT_FALSE(sp.fits(big.size()));
    ASSERT_TRUE(sp.put(big.data(), big.size(), 2, &err, &dropped));
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_EQ(sp.figures().batches, 1u);
    EXPECT_EQ(sp.figures().lines, 2u);
    EXPECT_FALSE(sp.fits(1));
    spool_entry e;
    ASSERT_TRUE(sp.next(&e, 0));
    sp.done(e);
    EXPECT_TRUE(sp.fits(1000000)) << "an empty spool takes any batch";
}

TEST(ShipSpool, ARestartFindsTheBatchesInOrderAndRemovesHalfWrittenOnes)
{
    temp_dir t;
    std::string err;
    {
        spool sp;
        ASSERT_TRUE(sp.open(t.path, 1 << 20, &err));
        for (uint64_t lines = 1; lines <= 12; lines++) {
            std::string body = "batch " + std::to_string(lines);
            ASSERT_TRUE(sp.put(body.data(), body.size(), lines, &err));
        }
    }
    std::ofstream(t.path + "/.batch-0000000000000099") << "cut short";
    spool sp;
    ASSERT_TRUE(sp.open(t.path, 1 << 20, &err));
    EXPECT_EQ(sp.figures().batches, 12u);
    EXPECT_EQ(access((t.path + "/.batch-0000000000000099").c_str(), F_OK), -1);
    for (uint64_t lines = 1; lines <= 12; lines++) {
        spool_entry e;
        ASSERT_TRUE(sp.next(&e, 0));
        EXPECT_EQ(e.lines, lines);
        std::ifstream in(e.path);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(body, "batch " + std::to_string(lines));
        sp.done(e);
    }
    /* New batches are numbered after the old ones. */
    ASSERT_TRUE(sp.put("x", 1, 1, &err));
    EXPECT_EQ(names(t.path), std::vector<std::string>{"0000000000000013-1.gz"});
}

TEST(ShipSpool, OneShipperASpool)
{
    temp_dir t;
    std::string err;
    auto first = std::make_unique<spool>();
    ASSERT_TRUE(first->open(t.path, 1000, &err)) << err;
    spool second;
    EXPECT_FALSE(second.open(t.path, 1000, &err));
    EXPECT_NE(err.find("another ombrix-ship uses this spool"), std::string::npos) << err;
    first.reset(); /* its process ended */
    spool third;
    EXPECT_TRUE(third.open(t.path, 1000, &err)) << err;
}

TEST(ShipBatch, RowsComeOutOfTheGzipBodyAsTheyWentIn)
{
    batch b;
    std::string want;
    for (int i = 0; i < 20000; i++) {
        std::string row = "{\"id\":\"om-" + std::to_string(i * 7919) + "\",\"n\":" + std::to_string(i) + "}\n";
        ombrix_sbuf_putn(b.rows(), row.data(), row.size());
        b.row_added(1000 + static_cast<uint64_t>(i));
        ASSERT_TRUE(b.compress_some());
        want += row;
    }
    ASSERT_TRUE(b.finish());
    EXPECT_EQ(b.lines(), 20000u);
    EXPECT_EQ(b.first_ts(), 1000u);
    EXPECT_LT(b.body().size(), want.size() / 3);
    EXPECT_EQ(gunzip(b.body()), want);
    /* Reused for the next batch. */
    b.reset();
    ombrix_sbuf_puts(b.rows(), "{}\n");
    b.row_added(5);
    ASSERT_TRUE(b.finish());
    EXPECT_EQ(gunzip(b.body()), "{}\n");
}

TEST(ShipBackoff, DoublesFromOneSecondUpToTheCap)
{
    EXPECT_EQ(backoff_ms(1, 60000), 1000);
    EXPECT_EQ(backoff_ms(2, 60000), 2000);
    EXPECT_EQ(backoff_ms(4, 60000), 8000);
    EXPECT_EQ(backoff_ms(7, 60000), 60000);
    EXPECT_EQ(backoff_ms(1000, 60000), 60000);
}

/* ClickHouse away for a minute or an hour: the next try comes within 5 s
 * of its return, not after a backoff grown to a minute. A refusal (an
 * answer) keeps the long backoff. */
TEST(ShipBackoff, UnreachableIsTriedAgainWithinSecondsRefusedBacksOffToAMinute)
{
    struct {
        unsigned attempt;
        bool answered;
        long want_ms;
    } cases[] = {
        {1, false, 1000}, {2, false, 2000},  {3, false, 4000},      {4, false, 5000},
        {7, false, 5000}, {60, false, 5000}, {100000, false, 5000}, {1, true, 1000},
        {3, true, 4000},  {6, true, 32000},  {7, true, 60000},      {100000, true, 60000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(retry_wait_ms(c.attempt, c.answered), c.want_ms)
            << "attempt " << c.attempt << (c.answered ? " refused" : " unreachable");
    }
    /* A minute of refused connections: 1 + 2 + 4 + 5 + 5 ... */
    long waited = 0;
    unsigned attempt = 0;
    while (waited < 60000) {
        waited += retry_wait_ms(++attempt, false);
    }
    EXPECT_LE(retry_wait_ms(attempt + 1, false), 5000);
    EXPECT_GE(attempt, 13u);
}
