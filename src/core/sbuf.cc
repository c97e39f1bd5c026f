#include "src/core/sbuf.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kFirstCapacity = 16384;

void *default_realloc(void *ptr, size_t size)
{
    return std::realloc(ptr, size);
}

ombrix_sbuf_realloc_fn g_realloc = default_realloc;

} // namespace

extern "C" void ombrix_sbuf_set_allocator(ombrix_sbuf_realloc_fn fn)
{
    g_realloc = fn != nullptr ? fn : default_realloc;
}

extern "C" int ombrix_sbuf_reserve(ombrix_sbuf_t *b, size_t extra)
{
    size_t need = b->len + extra + 1;
    if (need < b->len) { // overflow
        b->failed = 1;
        return -1;
    }
    if (b->cap >= need) {
        return 0;
    }
    size_t cap = b->cap != 0 ? b->cap : kFirstCapacity;
    while (cap < need) {
        if (cap > SIZE_MAX / 2) {
            b->failed = 1;
            return -1;
        }
        cap *= 2;
    }
    void *data = g_realloc(b->data, cap);
    if (data == nullptr) {
        b->failed = 1;
        return -1;
    }
    b->data = static_cast<char *>(data);
    b->cap = cap;
    return 0;
}

extern "C" void ombrix_sbuf_putc(ombrix_sbuf_t *b, char c)
{
    if (!ombrix_sbuf_fits(b, 1) && ombrix_sbuf_reserve(b, 1) != 0) {
        return;
    }
    b->data[b->len++] = c;
}

extern "C" void ombrix_sbuf_putn(ombrix_sbuf_t *b, const char *s, size_t n)
{
    if (n == 0 || (!ombrix_sbuf_fits(b, n) && ombrix_sbuf_reserve(b, n) != 0)) {
        return;
    }
    std::memcpy(b->data + b->len, s, n);
    b->len += n;
}

extern "C" void ombrix_sbuf_puts(ombrix_sbuf_t *b, const char *s)
{
    ombrix_sbuf_putn(b, s, std::strlen(s));
}

extern "C" void ombrix_sbuf_vprintf(ombrix_sbuf_t *b, const char *fmt, va_list ap)
{
    if (ombrix_sbuf_reserve(b, 64) != 0) {
        return;
    }
    va_list again;
    va_copy(again, ap);
    size_t room = b->cap - b->len;
    int n = std::vsnprintf(b->data + b->len, room, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) >= room) {
        if (ombrix_sbuf_reserve(b, static_cast<size_t>(n)) != 0) {
            va_end(again);
            return;
        }
        room = b->cap - b->len;
        n = std::vsnprintf(b->data + b->len, room, fmt, again);
        if (n < 0) {
            va_end(again);
            return;
        }
    }
    va_end(again);
    b->len += static_cast<size_t>(n);
}

extern "C" void ombrix_sbuf_printf(ombrix_sbuf_t *b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ombrix_sbuf_vprintf(b, fmt, ap);
    va_end(ap);
}

namespace {

/* "%.Nf" of a non-negative v whose scaled value v * 10^N stays below 2^52,
 * for N up to 6: the durations and sizes of a trace. The double is exactly
 * m * 2^e, so v * 10^N is exactly m * 10^N * 2^e, a 128-bit fixed-point
 * number; it is rounded half to even on that exact value, as printf does.
 * Returns the length written to `out` (at most 24), or 0 for any other v. */
size_t fixed_small(char *out, double v, int decimals)
{
    static const uint32_t k_pow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    if (decimals < 0 || decimals > 6 || !(v >= 0) || std::signbit(v)) {
        return 0;
    }
    const uint32_t scale = k_pow10[decimals];
    if (!(v * scale < 4503599627370496.0)) {
        return 0;
    }
    uint64_t n = 0;
    if (v != 0) {
        /* IEEE 754 binary64: v = m * 2^e */
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        const int biased = static_cast<int>((bits >> 52) & 0x7FF);
        uint64_t m = bits & ((uint64_t{1} << 52) - 1);
        int e = -1074;
        if (biased != 0) {
            m |= uint64_t{1} << 52;
            e = biased - 1075;
        }
        const unsigned __int128 p = static_cast<unsigned __int128>(m) * scale;
        if (e >= 0) {
            n = static_cast<uint64_t>(p << e);
        } else if (e > -127) {
            const int shift = -e;
            const unsigned __int128 one = 1;
            n = static_cast<uint64_t>(p >> shift);
            const unsigned __int128 frac = p & ((one << shift) - 1);
            const unsigned __int128 half = one << (shift - 1);
            if (frac > half || (frac == half && (n & 1) != 0)) {
                n++;
            }
        } /* else below 2^-54 once scaled: rounds to 0 */
    }
    char digits[24];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (len <= decimals) {
        digits[len++] = '0';
    }
    size_t o = 0;
    for (int i = len - 1; i >= decimals; i--) {
        out[o++] = digits[i];
    }
    if (decimals > 0) {
        out[o++] = '.';
        for (int i = decimals - 1; i >= 0; i--) {
            out[o++] = digits[i];
        }
    }
    return o;
}

} // namespace

extern "C" void ombrix_sbuf_put_fixed(ombrix_sbuf_t *b, double v, int decimals)
{
    char tmp[352];
    const size_t small = fixed_small(tmp, v, decimals);
    if (small != 0) {
        ombrix_sbuf_putn(b, tmp, small);
        return;
    }
    // std::to_chars with a precision formats exactly as printf("%.*f") does
    // in the C locale, without the locale and varargs machinery.
    auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, decimals);
    if (res.ec != std::errc()) {
        ombrix_sbuf_printf(b, "%.*f", decimals, v);
        return;
    }
    ombrix_sbuf_putn(b, tmp, static_cast<size_t>(res.ptr - tmp));
}

extern "C" char *ombrix_fmt_u64(char *out, unsigned long long v)
{
    return std::to_chars(out, out + OMBRIX_FMT_U64_MAX, v).ptr;
}

extern "C" char *ombrix_fmt_ms3(char *out, unsigned long long ns)
{
    /* Below 2^52 ns the quotient's rounding error (under 5e-7 ms) is smaller
     * than the distance (1e-6 ms) from ns / 1e6 to any rounding boundary
     * other than an exact half, so the double rounds to 3 decimals as the
     * integer does, except at ns % 1000 == 500 where the double's own error
     * decides: those, and larger values, take the double. */
    const unsigned long long us = ns / 1000;
    const unsigned rest = static_cast<unsigned>(ns - us * 1000);
    if (ns >= (1ULL << 52) || rest == 500) {
        const double v = static_cast<double>(ns) / 1000000.0;
        const size_t small = fixed_small(out, v, 3);
        if (small != 0) {
            return out + small;
        }
        // at most 14 digits, the point and 3 decimals
        return std::to_chars(out, out + OMBRIX_FMT_MS3_MAX, v, std::chars_format::fixed, 3).ptr;
    }
    const unsigned long long thousandths = us + (rest > 500 ? 1 : 0);
    const unsigned long long whole = thousandths / 1000;
    const unsigned frac = static_cast<unsigned>(thousandths - whole * 1000);
    static constexpr char k_pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                      "8081828384858687888990919293949596979899";
    char *end;
    if (whole < 10) { // most durations and offsets: under a second
        out[0] = static_cast<char>('0' + whole);
        end = out + 1;
    } else if (whole < 100) {
        std::memcpy(out, k_pairs + 2 * whole, 2);
        end = out + 2;
    } else if (whole < 1000) {
        out[0] = static_cast<char>('0' + whole / 100);
        std::memcpy(out + 1, k_pairs + 2 * (whole % 100), 2);
        end = out + 3;
    } else {
        end = std::to_chars(out, out + OMBRIX_FMT_MS3_MAX - 4, whole).ptr;
    }
    end[0] = '.';
    end[1] = static_cast<char>('0' + frac / 100);
    std::memcpy(end + 2, k_pairs + 2 * (frac % 100), 2);
    return end + 4;
}

extern "C" void ombrix_sbuf_put_u64(ombrix_sbuf_t *b, unsigned long long v)
{
    ombrix_sbuf_put_with<OMBRIX_FMT_U64_MAX>(b, [v](char *out) { return ombrix_fmt_u64(out, v); });
}

extern "C" void ombrix_sbuf_put_ms3(ombrix_sbuf_t *b, unsigned long long ns)
{
    ombrix_sbuf_put_with<OMBRIX_FMT_MS3_MAX>(b, [ns](char *out) { return ombrix_fmt_ms3(out, ns); });
}

extern "C" void ombrix_sbuf_free(ombrix_sbuf_t *b)
{
    std::free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
    b->failed = 0;
}
