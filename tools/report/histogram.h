/*
 * Log-bucket histogram of durations for the report's percentiles.
 *
 * Values are whole microseconds. Below 64 µs every value has its own
 * bucket; above, each power of two is split into 64 equal buckets, so a
 * bucket is at most 1/64 of its lower bound wide. A percentile is the
 * middle of the bucket holding the sample of that rank (nearest rank),
 * kept within the smallest and largest value recorded: it is within 1/128
 * (0.8 %) of the true sample, and exact below 64 µs. Memory grows with the
 * largest value recorded (under 7 KB for values up to an hour), never with the
 * number of values. Two histograms merge by adding their counts.
 */
#ifndef OMBRIX_REPORT_HISTOGRAM_H
#define OMBRIX_REPORT_HISTOGRAM_H

#include <cstdint>
#include <vector>

namespace ombrix::report {

class histogram {
  public:
    static constexpr unsigned sub_bits = 6;
    static constexpr unsigned sub_count = 1u << sub_bits;

    void add(uint64_t us);
    /* `n` values of `us` at once (counts from elsewhere, such as ClickHouse). */
    void add(uint64_t us, uint64_t n);
    void merge(const histogram &other);

    uint64_t count() const { return count_; }
    uint64_t min() const { return count_ ? min_ : 0; }
    uint64_t max() const { return max_; }
    /* Value at percentile p (0 < p <= 100, nearest rank); 0 when empty. */
    uint64_t percentile(double p) const;

    /* The bucket a value falls into, and the range [low, high) it covers. */
    static unsigned bucket_of(uint64_t us);
    static uint64_t bucket_low(unsigned b);
    static uint64_t bucket_high(unsigned b);

    /* Counts per bucket, index by bucket_of(); trailing empty buckets are
     * not stored. */
    const std::vector<uint32_t> &buckets() const { return buckets_; }

  private:
    std::vector<uint32_t> buckets_;
    uint64_t count_ = 0;
    uint64_t min_ = 0;
    uint64_t max_ = 0;
};

} // namespace ombrix::report

#endif
