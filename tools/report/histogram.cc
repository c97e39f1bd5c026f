#include "tools/report/histogram.h"

#include <cmath>

namespace ombrix::report {

unsigned histogram::bucket_of(uint64_t us)
{
    if (us < sub_count) {
        return static_cast<unsigned>(us);
    }
    unsigned e = 63u - static_cast<unsigned>(__builtin_clzll(us)); // e >= sub_bits
    unsigned sub = static_cast<unsigned>(us >> (e - sub_bits)) - sub_count;
    return sub_count + (e - sub_bits) * sub_count + sub;
}

uint64_t histogram::bucket_low(unsigned b)
{
    if (b < sub_count) {
        return b;
    }
    unsigned octave = (b - sub_count) / sub_count;
    unsigned sub = (b - sub_count) % sub_count;
    return static_cast<uint64_t>(sub_count + sub) << octave;
}

uint64_t histogram::bucket_high(unsigned b)
{
    if (b < sub_count) {
        return b + 1ull;
    }
    unsigned octave = (b - sub_count) / sub_count;
    uint64_t high = bucket_low(b) + (1ull << octave);
    return high == 0 ? UINT64_MAX : high; // the very last bucket
}

void histogram::add(uint64_t us)
{
    add(us, 1);
}

void histogram::add(uint64_t us, uint64_t n)
{
    if (n == 0) {
        return;
    }
    unsigned b = bucket_of(us);
    if (b >= buckets_.size()) {
        buckets_.resize(b + 1);
    }
    uint64_t sum = static_cast<uint64_t>(buckets_[b]) + n;
    buckets_[b] = sum > UINT32_MAX || sum < n ? UINT32_MAX : static_cast<uint32_t>(sum);
    if (count_ == 0 || us < min_) {
        min_ = us;
    }
    if (us > max_) {
        max_ = us;
    }
    count_ += n;
}

void histogram::merge(const histogram &other)
{
    if (other.count_ == 0) {
        return;
    }
    if (other.buckets_.size() > buckets_.size()) {
        buckets_.resize(other.buckets_.size());
    }
    for (size_t i = 0; i < other.buckets_.size(); i++) {
        uint64_t sum = static_cast<uint64_t>(buckets_[i]) + other.buckets_[i];
        buckets_[i] = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
    }
    if (count_ == 0 || other.min_ < min_) {
        min_ = other.min_;
    }
    if (other.max_ > max_) {
        max_ = other.max_;
    }
    count_ += other.count_;
}

uint64_t histogram::percentile(double p) const
{
    if (count_ == 0) {
        return 0;
    }
    uint64_t total = 0;
    for (uint32_t c : buckets_) {
        total += c;
    }
    double r = std::ceil(p / 100.0 * static_cast<double>(total));
    uint64_t rank = r < 1.0 ? 1 : static_cast<uint64_t>(r);
    if (rank > total) {
        rank = total;
    }
    uint64_t seen = 0;
    for (unsigned b = 0; b < buckets_.size(); b++) {
        seen += buckets_[b];
        if (seen >= rank) {
            uint64_t low = bucket_low(b);
            uint64_t v = b < sub_count ? low : low + (bucket_high(b) - low) / 2;
            if (v < min_) {
                v = min_;
            }
            if (v > max_) {
                v = max_;
            }
            return v;
        }
    }
    return max_;
}

} // namespace ombrix::report
