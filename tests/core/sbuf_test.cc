/*
 * Checks the growable byte buffer behind the ombrix_sbuf calls: how its capacity grows, what its
 * formatting appends produce, and how it behaves when memory runs out. Each test starts from a
 * zero-initialised buffer, appends to it, compares the bytes through text() and frees it. The
 * number tests take snprintf as the reference and compare over fixed edge values plus a large
 * pseudo-random set with a fixed seed, so a failure repeats. The out-of-memory test swaps in an
 * allocator driven by a global countdown, which a scoped object sets and resets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "src/core/sbuf.h"

namespace {

// Takes exactly len bytes, so the comparison does not depend on a terminator and would show an
// embedded zero byte.
std::string text(const ombrix_sbuf_t &b)
{
    return std::string(b.data, b.len);
}

int g_fail_after = -1; // reallocations allowed before failing; -1 = never fail

// A refusal returns before realloc is called, so the old block stays valid and still belongs to
// the buffer.
void *failing_realloc(void *p, size_t n)
{
    if (g_fail_after == 0) {
        return nullptr;
    }
    if (g_fail_after > 0) {
        g_fail_after--;
    }
    return std::realloc(p, n);
}

// The countdown and the allocator hook are both global, so two of these must not overlap: the
// first to end would reset the other's.
struct FailingAllocator {
    explicit FailingAllocator(int allowed)
    {
        g_fail_after = allowed;
        ombrix_sbuf_set_allocator(failing_realloc);
    }
    ~FailingAllocator()
    {
        ombrix_sbuf_set_allocator(nullptr);
        g_fail_after = -1;
    }
};

TEST(Sbuf, FirstGrowthIs16KiBThenDoubles)
{
    ombrix_sbuf_t b = {};
    ombrix_sbuf_putc(&b, 'x');
    EXPECT_EQ(b.cap, 16384u);
    ASSERT_EQ(ombrix_sbuf_reserve(&b, 16384), 0);
    EXPECT_EQ(b.cap, 32768u); // need 16386 -> 32768
    // 1 byte held + 100000 + 1 spare = 100002, so the capacity doubles twice, 32768 to 65536 to
    // 131072.
    ASSERT_EQ(ombrix_sbuf_reserve(&b, 100000), 0);
    EXPECT_EQ(b.cap, 131072u);
    EXPECT_EQ(text(b), "x");
    ombrix_sbuf_free(&b);
}

TEST(Sbuf, AlwaysKeepsOneSpareByte)
{
    ombrix_sbuf_t b = {};
    // 16383 bytes and the spare one fill the first 16384-byte block exactly.
    std::string big(16383, 'a');
    ombrix_sbuf_puts(&b, big.c_str());
    EXPECT_EQ(b.len, 16383u);
    EXPECT_EQ(b.cap, 16384u);
    ombrix_sbuf_putc(&b, 'b'); // would leave no spare byte: grows
    EXPECT_EQ(b.cap, 32768u);
    EXPECT_LT(b.len, b.cap);
    ombrix_sbuf_free(&b);
}

TEST(Sbuf, PrintfRetriesWhenTheFirstAttemptIsCut)
{
    ombrix_sbuf_t b = {};
    // Leaves 10 bytes of the first block, while the formatted text needs 305, so it cannot fit
    // without growth.
    std::string filler(16384 - 10, 'f');
    ombrix_sbuf_puts(&b, filler.c_str());
    std::string long_arg(300, 'z');
    ombrix_sbuf_printf(&b, "<%s|%d>", long_arg.c_str(), 42);
    EXPECT_EQ(text(b), filler + "<" + long_arg + "|42>");
    ombrix_sbuf_free(&b);
}

TEST(Sbuf, NumberAppendsMatchPrintf)
{
    struct Case {
        double v;
        int decimals;
    };
    const Case cases[] = {{0.0, 3},
                          {0.0005, 3},
                          {0.0015, 3},
                          {1.2345, 3},
                          {199.9999, 3},
                          {1e15, 3},
                          {123456789.987654, 3},
                          {0.005, 2},
                          {0.015, 2},
                          {1048575.0 / 1048576.0, 2},
                          {99.95, 1},
                          {1e300, 1}};
    for (const Case &c : cases) {
        ombrix_sbuf_t b = {};
        ombrix_sbuf_put_fixed(&b, c.v, c.decimals);
        // Room for the longest case: 1e300 with one decimal takes 303 characters.
        char want[400];
        snprintf(want, sizeof want, "%.*f", c.decimals, c.v);
        EXPECT_EQ(text(b), want) << c.v;
        ombrix_sbuf_free(&b);
    }
    /* the trace's own values: nanoseconds as milliseconds, bytes as MiB,
     * around the exact ties (x.xxx5 in binary) and the 2^52 limit */
    std::mt19937_64 rng(7);
    std::vector<Case> many;
    for (int i = 0; i < 200000; i++) {
        // The random shift spreads the values over all magnitudes; unshifted, nearly all would lie
        // close to 2^64.
        const uint64_t ns = rng() >> (rng() % 64);
        many.push_back({static_cast<double>(ns) / 1000000.0, 3});
        many.push_back({static_cast<double>(ns) / 1048576.0, 2});
    }
    for (int k = 0; k < 2000; k++) {
        // For k = 0 this is 0.0625, exactly halfway between 0.062 and 0.063, so the rounding rule
        // itself is tested.
        many.push_back({(2.0 * k + 1) / 16.0, 3}); /* exact ties at 3 decimals */
        many.push_back({(2.0 * k + 1) / 8.0, 2});
        many.push_back({k + 0.5, 0});
        // 0.0005 has no exact double, so the side on which the stored value falls decides the last
        // digit.
        many.push_back({(2.0 * k + 1) / 2000.0, 3}); /* near ties */
    }
    many.push_back({4503599627.370495, 3});
    many.push_back({4503599627370495.0 / 1000.0, 3});
    many.push_back({-0.0, 3});
    many.push_back({-1.5, 3});
    many.push_back({5e-324, 3});
    many.push_back({0.1, 6});
    many.push_back({2.5, 7});
    for (const Case &c : many) {
        ombrix_sbuf_t b = {};
        ombrix_sbuf_put_fixed(&b, c.v, c.decimals);
        char want[400];
        snprintf(want, sizeof want, "%.*f", c.decimals, c.v);
        // Stops at the first mismatch instead of reporting up to 400000 of them; hexfloat shows
        // the exact double.
        ASSERT_EQ(text(b), want) << std::hexfloat << c.v << " with " << c.decimals;
        ombrix_sbuf_free(&b);
    }
    const unsigned long long ints[] = {0, 9, 10, 4294967295ULL, 18446744073709551615ULL};
    for (unsigned long long v : ints) {
        ombrix_sbuf_t b = {};
        ombrix_sbuf_put_u64(&b, v);
        EXPECT_EQ(text(b), std::to_string(v));
        ombrix_sbuf_free(&b);
    }
}

TEST(Sbuf, MillisecondsMatchPrintfOfTheQuotient)
{
    std::vector<unsigned long long> ns = {0,
                                          1,
                                          499,
                                          500,
                                          501,
                                          999,
                                          1000,
                                          1499,
                                          1500,
                                          1501,
                                          999499,
                                          999500,
                                          999501,
                                          1000000,
                                          123456789500ULL,
                                          (1ULL << 52) - 500,
                                          (1ULL << 52) - 1,
                                          1ULL << 52,
                                          (1ULL << 52) + 500,
                                          (1ULL << 53) + 1,
                                          18446744073709551615ULL};
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200000; i++) {
        const unsigned long long v = rng() >> (rng() % 64);
        ns.push_back(v);
        // Sets the last three digits to 500: 1234567 becomes 1234500, or 1.2345 ms. Even the
        // largest v does not overflow here.
        ns.push_back(v / 1000 * 1000 + 500); /* the ties the double decides */
    }
    for (unsigned long long v : ns) {
        ombrix_sbuf_t b = {};
        ombrix_sbuf_put_ms3(&b, v);
        char want[64];
        // The conversion to double comes first, so above 2^53 the expected text follows the
        // rounded value: 2^53 + 1 prints as 2^53 does.
        snprintf(want, sizeof want, "%.3f", static_cast<double>(v) / 1000000.0);
        ASSERT_EQ(text(b), want) << v;
        ombrix_sbuf_free(&b);
    }
}

TEST(Sbuf, FailedGrowthLeavesBufferUnchangedAndSticks)
{
    ombrix_sbuf_t b = {};
    ombrix_sbuf_puts(&b, "keep");
    char *data = b.data;
    size_t cap = b.cap;
    {
        // Refuses the very first reallocation; the inner scope ends the refusal before the later
        // append and free.
        FailingAllocator fail(0);
        std::string big(20000, 'q');
        ombrix_sbuf_puts(&b, big.c_str());
        EXPECT_EQ(ombrix_sbuf_reserve(&b, 1 << 20), -1);
    }
    EXPECT_EQ(b.data, data);
    EXPECT_EQ(b.cap, cap);
    EXPECT_EQ(text(b), "keep");
    EXPECT_NE(b.failed, 0);
    ombrix_sbuf_putc(&b, '!'); // small appends still work
    EXPECT_EQ(text(b), "keep!");
    ombrix_sbuf_free(&b);
}

TEST(Sbuf, OverflowingRequestFails)
{
    ombrix_sbuf_t b = {};
    ombrix_sbuf_putc(&b, 'a');
    // With the held byte and the spare one the sum passes SIZE_MAX and wraps to 0.
    EXPECT_EQ(ombrix_sbuf_reserve(&b, SIZE_MAX - 1), -1);
    // This sum still fits in size_t but exceeds 2^63 on a 64-bit system, so no doubled capacity
    // can hold it.
    EXPECT_EQ(ombrix_sbuf_reserve(&b, SIZE_MAX / 2 + 10), -1);
    EXPECT_EQ(text(b), "a");
    ombrix_sbuf_free(&b);
}

} // namespace
