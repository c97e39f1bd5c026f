#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/core/span_ids.h"

namespace {

uint64_t span_id()
{
    uint8_t b[8];
    ombrix_span_id_new(b);
    uint64_t x;
    std::memcpy(&x, b, sizeof x);
    return x;
}

/* A shared anonymous block the children write their ids into. */
struct shared_ids {
    uint64_t *ids;
    size_t count;
    explicit shared_ids(size_t n) : count(n)
    {
        void *p = mmap(nullptr, n * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ids = p == MAP_FAILED ? nullptr : static_cast<uint64_t *>(p);
    }
    ~shared_ids()
    {
        if (ids != nullptr) {
            munmap(ids, count * sizeof(uint64_t));
        }
    }
};

/* Forks a child that runs `body`, waits for it; 1 if it exited with 0. */
template <typename F>
bool in_child(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t duplicates(std::vector<uint64_t> v)
{
    std::sort(v.begin(), v.end());
    size_t d = 0;
    for (size_t i = 1; i < v.size(); i++) {
        d += v[i] == v[i - 1];
    }
    return d;
}

/* A state whose next output is zero (xoshiro256** gives 0 exactly when its
 * second word is 0): the draw skips it. */
TEST(SpanIds, NeverAllZero)
{
    const uint64_t next_is_zero[4] = {1, 0, 0, 0};
    ombrix_span_ids_set_state(next_is_zero);
    EXPECT_NE(span_id(), 0u);

    /* {x, 0, x, y} gives two zero outputs in a row: a whole trace id of
     * zeroes, drawn again */
    const uint64_t two_zeroes[4] = {1, 0, 1, 1};
    ombrix_span_ids_set_state(two_zeroes);
    uint8_t trace[16];
    ombrix_trace_id_new(trace);
    uint8_t any = 0;
    for (uint8_t b : trace) {
        any |= b;
    }
    EXPECT_NE(any, 0);
    /* the zero-state case is refused rather than kept (it would give zero
     * forever) */
    const uint64_t zero[4] = {0, 0, 0, 0};
    ombrix_span_ids_set_state(zero);
    EXPECT_NE(span_id(), 0u);
    ombrix_span_ids_after_fork(); /* back to a kernel seed for the tests below */
}

/* A set state gives the same sequence again: the benchmarks' known ids. */
TEST(SpanIds, SetStateRepeatsTheSequence)
{
    const uint64_t state[4] = {0x0123456789abcdefull, 0xfedcba9876543210ull, 42, 7};
    ombrix_span_ids_set_state(state);
    uint64_t first[4];
    for (uint64_t &x : first) {
        x = span_id();
    }
    ombrix_span_ids_set_state(state);
    for (uint64_t x : first) {
        EXPECT_EQ(span_id(), x);
    }
    ombrix_span_ids_after_fork();
}

/* 16 children of a process whose generator is already seeded draw 62,500
 * span ids each (1,000,000 in all), half of them after the re-seed call a
 * fork handler makes and half without it; with the parent's own next
 * 62,500, all are distinct and none is zero. A child that went on with the
 * parent's state would repeat the parent's sequence. */
TEST(SpanIds, DistinctAcrossAMillionDrawsInForkedChildren)
{
    constexpr size_t children = 16, per_child = 62500;
    shared_ids shm(children * per_child);
    ASSERT_NE(shm.ids, nullptr);
    for (int i = 0; i < 100; i++) {
        span_id(); /* seeded and in use before the forks */
    }
    std::vector<pid_t> pids;
    for (size_t c = 0; c < children; c++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c % 2 == 0) {
                ombrix_span_ids_after_fork();
            }
            for (size_t i = 0; i < per_child; i++) {
                shm.ids[c * per_child + i] = span_id();
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<uint64_t> all(shm.ids, shm.ids + children * per_child);
    for (size_t i = 0; i < per_child; i++) {
        all.push_back(span_id());
    }
    EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
    EXPECT_EQ(duplicates(all), 0u) << "of " << all.size() << " span ids";
}

/* A child's first ids are not the parent's next ones, with and without the
 * re-seed call, for span ids and trace ids; and a grandchild's are its own
 * too. */
TEST(SpanIds, ForkChildDrawsItsOwnSequence)
{
    constexpr size_t n = 64;
    for (int call_after_fork = 0; call_after_fork < 2; call_after_fork++) {
        span_id();
        shared_ids shm(3 * n);
        ASSERT_NE(shm.ids, nullptr);
        ASSERT_TRUE(in_child([&] {
            if (call_after_fork) {
                ombrix_span_ids_after_fork();
            }
            for (size_t i = 0; i < n / 2; i++) {
                shm.ids[i] = span_id();
            }
            uint8_t t[16];
            ombrix_trace_id_new(t);
            std::memcpy(&shm.ids[n / 2], t, 8);
            std::memcpy(&shm.ids[n / 2 + 1], t + 8, 8);
            /* a grandchild, forked after the child has drawn */
            if (!in_child([&] {
                    for (size_t i = 0; i < n; i++) {
                        shm.ids[2 * n + i] = span_id();
                    }
                })) {
                _exit(1);
            }
            for (size_t i = n / 2 + 2; i < n; i++) {
                shm.ids[i] = span_id();
            }
        }));
        for (size_t i = 0; i < n / 2; i++) {
            shm.ids[n + i] = span_id();
        }
        uint8_t t[16];
        ombrix_trace_id_new(t);
        std::memcpy(&shm.ids[n + n / 2], t, 8);
        std::memcpy(&shm.ids[n + n / 2 + 1], t + 8, 8);
        for (size_t i = n / 2 + 2; i < n; i++) {
            shm.ids[n + i] = span_id();
        }
        std::vector<uint64_t> all(shm.ids, shm.ids + 3 * n);
        EXPECT_EQ(duplicates(all), 0u) << "re-seed call in the child: " << call_after_fork;
    }
}

} // namespace
