#include "src/core/sbuf.h"

#include <charconv>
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

}  // namespace

extern "C" void ombrix_sbuf_set_allocator(ombrix_sbuf_realloc_fn fn)
{
    g_realloc = fn != nullptr ? fn : default_realloc;
}

extern "C" int ombrix_sbuf_reserve(ombrix_sbuf_t *b, size_t extra)
{
    size_t need = b->len + extra + 1;
    if (need < b->len) {  // overflow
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
    if (ombrix_sbuf_reserve(b, 1) != 0) {
        return;
    }
    b->data[b->len++] = c;
}

extern "C" void ombrix_sbuf_putn(ombrix_sbuf_t *b, const char *s, size_t n)
{
    if (n == 0 || ombrix_sbuf_reserve(b, n) != 0) {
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

extern "C" void ombrix_sbuf_put_u64(ombrix_sbuf_t *b, unsigned long long v)
{
    char tmp[24];
    auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
    ombrix_sbuf_putn(b, tmp, static_cast<size_t>(res.ptr - tmp));
}

extern "C" void ombrix_sbuf_put_fixed(ombrix_sbuf_t *b, double v, int decimals)
{
    // std::to_chars with a precision formats exactly as printf("%.*f") does
    // in the C locale, without the locale and varargs machinery.
    char tmp[352];
    auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, decimals);
    if (res.ec != std::errc()) {
        ombrix_sbuf_printf(b, "%.*f", decimals, v);
        return;
    }
    ombrix_sbuf_putn(b, tmp, static_cast<size_t>(res.ptr - tmp));
}

extern "C" void ombrix_sbuf_free(ombrix_sbuf_t *b)
{
    std::free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
    b->failed = 0;
}
