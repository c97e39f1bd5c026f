#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tools/report/histogram.h"

namespace {

using ombrix::report::histogram;

/* The nearest-rank percentile of the samples themselves. */
uint64_t true_percentile(std::vector<uint64_t> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

void expect_within_stated_error(const std::vector<uint64_t> &samples, const char *what)
{
    histogram h;
    for (uint64_t v : samples) h.add(v);
    for (double p : {1.0, 10.0, 50.0, 90.0, 95.0, 99.0, 99.9, 100.0}) {
        uint64_t want = true_percentile(samples, p);
        uint64_t got = h.percentile(p);
        double allowed = want < histogram::sub_count ? 0.0 : static_cast<double>(want) / 128.0 + 1.0;
        EXPECT_LE(std::fabs(static_cast<double>(got) - static_cast<double>(want)), allowed)
            << what << " p" << p << " want " << want << " got " << got;
    }
    EXPECT_EQ(h.count(), samples.size());
    EXPECT_EQ(h.max(), *std::max_element(samples.begin(), samples.end()));
}

TEST(Histogram, PercentilesOfKnownDistributions)
{
    std::vector<uint64_t> uniform;
    for (uint64_t v = 1; v <= 100000; v++) uniform.push_back(v);
    expect_within_stated_error(uniform, "uniform 1..100000");

    std::mt19937_64 rng(7);
    std::lognormal_distribution<double> lognormal(std::log(50000.0), 1.2);
    std::vector<uint64_t> skewed;
    for (int i = 0; i < 200000; i++) skewed.push_back(static_cast<uint64_t>(lognormal(rng)));
    expect_within_stated_error(skewed, "lognormal around 50 ms");

    std::vector<uint64_t> small;
    for (uint64_t v = 0; v < 64; v++) small.push_back(v);
    expect_within_stated_error(small, "exact below 64 us");

    // Two clusters far apart: the tail must come from the upper one.
    std::vector<uint64_t> bimodal(990, 2000);
    bimodal.insert(bimodal.end(), 10, 3000000);
    expect_within_stated_error(bimodal, "bimodal");
}

TEST(Histogram, BucketsCoverEveryValueWithBoundedWidth)
{
    std::mt19937_64 rng(11);
    std::vector<uint64_t> values = {0, 1, 63, 64, 65, 127, 128, 1000, 123456789, UINT64_MAX / 3, UINT64_MAX};
    for (int i = 0; i < 10000; i++) values.push_back(rng() >> (rng() % 64));
    for (uint64_t v : values) {
        unsigned b = histogram::bucket_of(v);
        uint64_t low = histogram::bucket_low(b), high = histogram::bucket_high(b);
        EXPECT_LE(low, v);
        EXPECT_TRUE(v < high || high == UINT64_MAX) << v;
        if (v >= histogram::sub_count) {
            EXPECT_LE(static_cast<double>(high - low), static_cast<double>(low) / 64.0 + 1) << v;
        } else {
            EXPECT_EQ(low, v);
        }
        if (b > 0) {
            EXPECT_EQ(histogram::bucket_high(b - 1), low) << "gap below bucket " << b;
        }
    }
}

TEST(Histogram, MemoryFollowsTheLargestValueNotTheCount)
{
    histogram h;
    for (int i = 0; i < 1000000; i++) h.add(static_cast<uint64_t>(i % 3600) * 1000000); // up to an hour
    EXPECT_LE(h.buckets().size(), histogram::bucket_of(3600ull * 1000000) + 1);
    EXPECT_LT(h.buckets().size() * sizeof(uint32_t), 7000u);
}

TEST(Histogram, MergeEqualsAddingEverything)
{
    histogram a, b, all;
    for (uint64_t v = 0; v < 5000; v++) {
        uint64_t x = v * v % 99991;
        (v % 3 == 0 ? a : b).add(x);
        all.add(x);
    }
    a.merge(b);
    EXPECT_EQ(a.count(), all.count());
    EXPECT_EQ(a.min(), all.min());
    EXPECT_EQ(a.max(), all.max());
    EXPECT_EQ(a.buckets(), all.buckets());
    for (double p : {50.0, 99.0}) EXPECT_EQ(a.percentile(p), all.percentile(p));
    histogram empty;
    a.merge(empty);
    EXPECT_EQ(a.count(), all.count());
}

TEST(Histogram, EmptyAndSingleValue)
{
    histogram h;
    EXPECT_EQ(h.percentile(50), 0u);
    EXPECT_EQ(h.max(), 0u);
    h.add(12500);
    // One sample: every percentile is that sample, kept within min and max.
    EXPECT_EQ(h.percentile(1), 12500u);
    EXPECT_EQ(h.percentile(100), 12500u);
}

} // namespace
