/*
 * Ring benchmark (not a test).
 *
 *   ring_bench [records-per-writer]
 *
 * 0. The publish path alone: one writer, no reader at the same time.
 * 1. Nanoseconds per published ~1 KB record with 1, 2, 4 and 8 writer
 *    processes while one reader drains the ring.
 * 2. The same writers appending one ~1 KB line per record with one write(2)
 *    to a file opened with O_APPEND (the trace file path).
 * 3. 16 writers publishing real trace records at full speed while the
 *    collector's drain (decode + JSON line to /dev/null) keeps up or not.
 *
 * Ring and trace file live in /dev/shm and /tmp; both are removed.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/core/binrec.h"
#include "src/core/ring.h"
#include "tests/core/trace_fixture.h"
#include "tools/collect/collect.h"

namespace {

uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct writer_result {
    uint64_t elapsed_ns;
    uint64_t ok;
    uint64_t refused;
};

struct shared_block {
    writer_result w[64];
};

shared_block *shared_results()
{
    void *p = mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    std::memset(p, 0, sizeof(shared_block));
    return static_cast<shared_block *>(p);
}

/* Forks `n` writers that each run `body(index, result)` after a common
 * start signal; returns their pids. */
template <typename F>
std::vector<pid_t> spawn(unsigned n, shared_block *res, F body)
{
    int go[2];
    if (pipe(go) != 0) {
        std::exit(1);
    }
    std::vector<pid_t> pids;
    for (unsigned i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) < 0) {
                _exit(1);
            }
            body(i, &res->w[i]);
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    return pids;
}

bool any_running(std::vector<pid_t> &pids)
{
    for (pid_t &p : pids) {
        if (p > 0 && waitpid(p, nullptr, WNOHANG) == p) {
            p = 0;
        }
    }
    for (pid_t p : pids) {
        if (p > 0) {
            return true;
        }
    }
    return false;
}

void report(const char *what, unsigned writers, shared_block *res, uint64_t extra_reader_records)
{
    uint64_t sum_ns = 0, ok = 0, refused = 0;
    for (unsigned i = 0; i < writers; i++) {
        sum_ns += res->w[i].elapsed_ns;
        ok += res->w[i].ok;
        refused += res->w[i].refused;
    }
    double per = static_cast<double>(sum_ns) / static_cast<double>(ok + refused);
    std::printf("%-22s writers=%-2u ns/record=%8.1f  published=%" PRIu64 " refused=%" PRIu64, what, writers, per, ok,
                refused);
    if (extra_reader_records != UINT64_MAX) {
        std::printf(" read=%" PRIu64, extra_reader_records);
    }
    std::printf("\n");
}

void bench_ring(unsigned writers, uint64_t per_writer)
{
    std::string path = "/dev/shm/ombrix-bench-" + std::to_string(getpid());
    ombrix_ring_t *ring = ombrix_ring_create(path.c_str(), 32 * 1048576 + 192);
    if (ring == nullptr) {
        std::perror("ring");
        std::exit(1);
    }
    shared_block *res = shared_results();
    auto pids = spawn(writers, res, [&](unsigned, writer_result *r) {
        std::vector<uint8_t> payload(1019, 'p'); /* 1024-byte slot */
        uint64_t t0 = now_ns();
        for (uint64_t i = 0; i < per_writer; i++) {
            std::memcpy(payload.data(), &i, sizeof i);
            if (ombrix_ring_write(ring, payload.data(), 1019, 0) == 0) {
                r->ok++;
            } else {
                r->refused++;
            }
        }
        r->elapsed_ns = now_ns() - t0;
    });
    std::vector<uint8_t> buf(OMBRIX_RING_MAX_PAYLOAD);
    uint64_t read = 0;
    for (;;) {
        bool running = any_running(pids);
        while (ombrix_ring_read(ring, buf.data(), OMBRIX_RING_MAX_PAYLOAD, nullptr, nullptr) == OMBRIX_RING_OK) {
            read++;
        }
        if (!running) {
            break;
        }
    }
    report("ring write", writers, res, read);
    munmap(res, sizeof *res);
    ombrix_ring_close(ring);
}

void bench_jsonl(unsigned writers, uint64_t per_writer)
{
    std::string path = "/tmp/ombrix-bench-" + std::to_string(getpid()) + ".jsonl";
    shared_block *res = shared_results();
    auto pids = spawn(writers, res, [&](unsigned, writer_result *r) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            _exit(1);
        }
        std::string line(1023, 'j');
        line.push_back('\n');
        uint64_t t0 = now_ns();
        for (uint64_t i = 0; i < per_writer; i++) {
            if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                r->ok++;
            } else {
                r->refused++;
            }
        }
        r->elapsed_ns = now_ns() - t0;
        close(fd);
    });
    while (any_running(pids)) {
        usleep(1000);
    }
    report("jsonl write(2)", writers, res, UINT64_MAX);
    munmap(res, sizeof *res);
    unlink(path.c_str());
}

/* 16 writers of real trace records against the collector's drain. */
void bench_collector(uint64_t per_writer)
{
    const unsigned writers = 16;
    std::string path = "/dev/shm/ombrix-bench-c-" + std::to_string(getpid());
    ombrix_ring_t *ring = ombrix_ring_create(path.c_str(), 32 * 1048576 + 192);
    if (ring == nullptr) {
        std::exit(1);
    }
    ombrix_binrec_set_php_version("8.3.33");
    tracetest::full_request fr(3, 1);
    std::vector<uint8_t> rec(OMBRIX_TRACE_STACK_BUF);
    rec.resize(ombrix_serialize_request(fr.req.get(), rec.data(), static_cast<uint32_t>(rec.size())));

    shared_block *res = shared_results();
    FILE *devnull = std::fopen("/dev/null", "w");
    std::vector<uint8_t> buf(OMBRIX_RING_MAX_PAYLOAD);
    ombrix_collect_stats_t st{};
    const uint64_t t0 = now_ns();
    auto pids = spawn(writers, res, [&](unsigned, writer_result *r) {
        uint64_t s = now_ns();
        for (uint64_t i = 0; i < per_writer; i++) {
            if (ombrix_ring_write(ring, rec.data(), static_cast<uint32_t>(rec.size()), OMBRIX_TRACE_REC_TYPE) == 0) {
                r->ok++;
            } else {
                r->refused++;
            }
        }
        r->elapsed_ns = now_ns() - s;
    });
    uint64_t writers_done_at = 0;
    for (;;) {
        bool running = any_running(pids);
        if (!running && writers_done_at == 0) {
            writers_done_at = now_ns();
        }
        long n = ombrix_collect_drain(ring, devnull, stderr, buf.data(), &st);
        if (!running && n == 0) {
            break;
        }
    }
    const uint64_t t1 = now_ns();
    std::fclose(devnull);
    uint64_t ok = 0, refused = 0;
    for (unsigned i = 0; i < writers; i++) {
        ok += res->w[i].ok;
        refused += res->w[i].refused;
    }
    double fill_s = static_cast<double>(writers_done_at - t0) / 1e9;
    double total_s = static_cast<double>(t1 - t0) / 1e9;
    std::printf("collector vs 16 writers: record=%zu bytes offered=%" PRIu64 " published=%" PRIu64 " dropped=%" PRIu64
                " printed=%" PRIu64 "\n",
                rec.size(), ok + refused, ok, refused, st.printed);
    std::printf("  writers offered %.0f records/s; collector printed %.0f records/s; drain lag after writers "
                "finished %.1f ms\n",
                static_cast<double>(ok + refused) / fill_s, static_cast<double>(st.printed) / total_s,
                static_cast<double>(t1 - writers_done_at) / 1e6);

    /* The collector alone on a full ring: its ceiling. */
    uint64_t filled = 0;
    while (ombrix_ring_write(ring, rec.data(), static_cast<uint32_t>(rec.size()), OMBRIX_TRACE_REC_TYPE) == 0) {
        filled++;
    }
    FILE *sink = std::fopen("/dev/null", "w");
    ombrix_collect_stats_t st2{};
    uint64_t d0 = now_ns();
    ombrix_collect_drain(ring, sink, stderr, buf.data(), &st2);
    uint64_t d1 = now_ns();
    std::fclose(sink);
    std::printf("  collector alone: %" PRIu64 " records in %.1f ms = %.0f records/s\n", st2.printed,
                static_cast<double>(d1 - d0) / 1e6,
                static_cast<double>(st2.printed) / (static_cast<double>(d1 - d0) / 1e9));
    (void)filled;
    munmap(res, sizeof *res);
    ombrix_ring_close(ring);
}

} // namespace

/* The publish path alone: one writer, no concurrent reader, pages already
 * mapped (a warm-up round fills and drains the ring first). Each round
 * publishes 3/4 of the ring, then the ring is drained untimed. */
void bench_ring_alone()
{
    std::string path = "/dev/shm/ombrix-bench-" + std::to_string(getpid());
    ombrix_ring_t *ring = ombrix_ring_create(path.c_str(), 32 * 1048576 + 192);
    if (ring == nullptr) {
        std::perror("ring");
        std::exit(1);
    }
    std::vector<uint8_t> payload(1019, 'p');
    std::vector<uint8_t> buf(OMBRIX_RING_MAX_PAYLOAD);
    const uint64_t per_round = 24 * 1024;
    double best = 0;
    for (int round = 0; round < 6; round++) {
        uint64_t t0 = now_ns();
        for (uint64_t i = 0; i < per_round; i++) {
            std::memcpy(payload.data(), &i, sizeof i);
            ombrix_ring_write(ring, payload.data(), 1019, 0);
        }
        double ns = static_cast<double>(now_ns() - t0) / static_cast<double>(per_round);
        while (ombrix_ring_read(ring, buf.data(), OMBRIX_RING_MAX_PAYLOAD, nullptr, nullptr) == OMBRIX_RING_OK) {
        }
        if (round > 0 && (best == 0 || ns < best)) {
            best = ns;
        }
    }
    std::printf("%-22s writers=1  ns/record=%8.1f  (no concurrent reader, warm pages, best of 5)\n", "ring write alone",
                best);
    ombrix_ring_close(ring);
}

int main(int argc, char **argv)
{
    uint64_t per_writer = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    if (per_writer == 0) {
        per_writer = 200000;
    }
    std::printf("records per writer: %" PRIu64 ", payload 1019 bytes (1024-byte slot), ring 32 MiB\n", per_writer);
    bench_ring_alone();
    const unsigned counts[] = {1, 2, 4, 8};
    for (unsigned n : counts) {
        bench_ring(n, per_writer);
    }
    for (unsigned n : counts) {
        bench_jsonl(n, per_writer / 4);
    }
    bench_collector(per_writer / 4);
    return 0;
}
