/* Many forked writers against one concurrent reader on one ring file.
 * Invariant: every record a writer published arrives intact exactly once,
 * in the writer's order; every refused record is counted as a drop.
 *
 * How many records get through depends on how often the reader runs, which
 * a loaded machine decides. So each writer writes its share, and when the
 * ring has not yet wrapped as often as the test needs, goes on (yielding
 * after each refusal, so a starved reader gets the processor) until it has,
 * up to a bound: the wraps are a condition waited for, not a hope. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/core/atomics.h"
#include "src/core/ring.h"
#include "tests/core/ring_test_util.h"

namespace {

constexpr uint32_t kMaxPayload = 3000;
/* The ring must wrap more than this many times for the run to count. */
constexpr uint64_t kWraps = 4;
/* A writer that has written its share goes on, while the ring has not
 * wrapped enough, up to this many times its share. */
constexpr unsigned kMoreAtMost = 50;

// Three 32-bit fields, 12 bytes with no padding, so the struct can be copied raw into the record
// and every hashed byte has a defined value.
struct record_head {
    uint32_t writer;
    uint32_t seq;
    uint32_t body_len;
};

// 32-bit FNV-1a. It is run over the same bytes on both sides, so a record that was torn or mixed
// with another fails the comparison in drain.
uint32_t fnv1a(const uint8_t *p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) {
        h = (h ^ p[i]) * 16777619u;
    }
    return h;
}

/* Deterministic per-record length and content. */
uint32_t body_len_for(uint32_t writer, uint32_t seq)
{
    // Multiplication binds tighter than ^, so two products are mixed. The modulus is 3000 - 12 - 4
    // = 2984, which caps a body at 2983 bytes and a whole record at 2999, within kMaxPayload.
    // Writer 0 with seq 1 gives 40503, then 40499 after the shift, and so a body of 1707 bytes;
    // seq 0 gives an empty body.
    uint32_t x = writer * 2654435761u ^ seq * 40503u;
    x ^= x >> 13;
    return x % (kMaxPayload - sizeof(record_head) - 4);
}

uint32_t make_record(uint8_t *buf, uint32_t writer, uint32_t seq)
{
    record_head h{writer, seq, body_len_for(writer, seq)};
    std::memcpy(buf, &h, sizeof h);
    for (uint32_t i = 0; i < h.body_len; i++) {
        buf[sizeof h + i] = static_cast<uint8_t>(seq + i * 31 + writer);
    }
    uint32_t n = static_cast<uint32_t>(sizeof h) + h.body_len;
    // The sum covers head and body but not itself, so the reader hashes len - 4 bytes.
    uint32_t sum = fnv1a(buf, n);
    std::memcpy(buf + n, &sum, 4);
    return n + 4;
}

struct shared_results {
    /* published[w * per_writer + seq] = 1 when the write returned 0 */
    uint8_t *published;
    uint64_t *drops;     /* per writer */
    uint64_t *attempted; /* per writer: records it tried to write */
};

void run_stress(unsigned writers, unsigned share, size_t ring_size)
{
    ringtest::temp_dir d;
    std::string path = d.file("stress");
    ombrix_ring_t *ring = ombrix_ring_create(path.c_str(), ring_size);
    ASSERT_NE(ring, nullptr);
    /* Writers here are alive and only slow at worst: never skip a slot. */
    ombrix_ring_set_stall_timeout(ring, 0);

    const uint64_t enough = uint64_t{ombrix_ring_capacity(ring)} * (kWraps + 1);
    const unsigned per_writer = share * kMoreAtMost;
    const size_t flags_len = size_t{writers} * per_writer;
    const size_t counters_at = (flags_len + 7) / 8 * 8;
    const size_t mem_len = counters_at + 2 * writers * sizeof(uint64_t);
    void *mem = mmap(nullptr, mem_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    uint64_t *counters = reinterpret_cast<uint64_t *>(static_cast<uint8_t *>(mem) + counters_at);
    shared_results res{static_cast<uint8_t *>(mem), counters, counters + writers};

    /* All writers start together. */
    ringtest::start_line line;
    std::vector<pid_t> pids = ringtest::fork_children(writers, line, [&](unsigned w) {
        std::vector<uint8_t> buf(kMaxPayload);
        uint64_t drops = 0;
        uint32_t seq = 0;
        for (; seq < per_writer; seq++) {
            const bool more = seq >= share;
            if (more && ombrix::atomics::load_relaxed(&ring->header->write_pos) > enough) {
                break;
            }
            uint32_t n = make_record(buf.data(), w, seq);
            if (ombrix_ring_write(ring, buf.data(), n, static_cast<uint8_t>(1 + w % 200)) == 0) {
                res.published[size_t{w} * per_writer + seq] = 1;
            } else {
                drops++;
                if (more) {
                    sched_yield(); /* the ring is full: the reader's turn */
                }
            }
            if (seq % 64 == 0) {
                sched_yield(); /* let the reader catch up now and then */
            }
        }
        res.drops[w] = drops;
        res.attempted[w] = seq;
        return 0;
    });
    line.release();
    ASSERT_EQ(pids.size(), writers);

    std::vector<uint8_t> seen(flags_len, 0);
    std::vector<int64_t> last(writers, -1);
    std::vector<uint8_t> buf(kMaxPayload);
    uint64_t delivered = 0;
    uint64_t bad = 0;
    unsigned running = writers;
    auto drain = [&]() {
        for (;;) {
            uint8_t type = 0;
            uint32_t len = 0;
            int rc = ombrix_ring_read(ring, buf.data(), kMaxPayload, &type, &len);
            if (rc == OMBRIX_RING_EMPTY) {
                return;
            }
            if (rc != OMBRIX_RING_OK || len < sizeof(record_head) + 4) {
                bad++;
                return;
            }
            record_head h;
            std::memcpy(&h, buf.data(), sizeof h);
            uint32_t sum;
            std::memcpy(&sum, buf.data() + len - 4, 4);
            if (h.writer >= writers || h.seq >= per_writer || sizeof h + h.body_len + 4 != len
                || fnv1a(buf.data(), len - 4) != sum || type != 1 + h.writer % 200) {
                bad++;
                continue;
            }
            size_t idx = size_t{h.writer} * per_writer + h.seq;
            if (seen[idx]++ != 0 || static_cast<int64_t>(h.seq) <= last[h.writer]) {
                bad++; /* duplicate or out of the writer's order */
            }
            last[h.writer] = h.seq;
            delivered++;
        }
    };
    while (running > 0) {
        drain();
        int status = 0;
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            running--;
        }
    }
    drain();

    uint64_t published = 0;
    uint64_t missing = 0;
    uint64_t phantom = 0;
    for (size_t i = 0; i < flags_len; i++) {
        published += res.published[i];
        missing += (res.published[i] == 1 && seen[i] == 0);
        phantom += (res.published[i] == 0 && seen[i] != 0);
    }
    uint64_t drops = 0;
    uint64_t attempted = 0;
    for (unsigned w = 0; w < writers; w++) {
        drops += res.drops[w];
        attempted += res.attempted[w];
    }
    std::printf("attempted %llu, published %llu, dropped %llu, ring wrapped %llu times\n",
                static_cast<unsigned long long>(attempted), static_cast<unsigned long long>(published),
                static_cast<unsigned long long>(drops),
                static_cast<unsigned long long>(ring->header->write_pos / ombrix_ring_capacity(ring)));
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(phantom, 0u);
    EXPECT_EQ(delivered, published);
    EXPECT_EQ(published + drops, attempted);
    EXPECT_EQ(ombrix_ring_records(ring), published);
    EXPECT_EQ(ombrix_ring_drops(ring), drops);
    EXPECT_EQ(ring->header->read_pos, ring->header->write_pos);
    EXPECT_EQ(ombrix_ring_stall_skips(ring), 0u);
    EXPECT_EQ(ombrix_ring_resyncs(ring), 0u);
    EXPECT_GT(published, 0u);
    EXPECT_GT(ring->header->write_pos, ombrix_ring_capacity(ring) * kWraps) << "the ring should wrap many times";

    munmap(mem, mem_len);
    ombrix_ring_close(ring);
}

TEST(RingStress, ManyWritersOneReaderSmallRing)
{
    /* A small ring: wraps constantly and refuses records when full. */
    run_stress(8, 20000, 65728);
}

// Attempts 160000 records like the small-ring test, but with twice the writers and a ring about 64
// times as large. Drops are still allowed, since the checks accept any split between published and
// dropped.
TEST(RingStress, ManyWritersOneReaderRoomyRing)
{
    run_stress(16, 10000, 4 * 1048576 + 192);
}

} // namespace
