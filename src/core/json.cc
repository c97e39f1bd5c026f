#include "src/core/json.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// 0 = copy unchanged; otherwise the letter of a short escape, or 'u'.
struct EscapeTable {
    char code[256];
    constexpr EscapeTable() : code{}
    {
        for (int c = 0; c < 0x20; c++) {
            code[c] = 'u';
        }
        code[0x09] = 't';
        code[0x0A] = 'n';
        code[0x0D] = 'r';
        code[0x22] = '"';
        code[0x5C] = '\\';
    }
};

constexpr EscapeTable kEscape;

/* Nonzero when one of the bytes of `w` (8 or 4) needs escaping: below 0x20
 * (NUL included), a quote or a backslash. Exact as a yes/no answer: a
 * borrow can only mark bytes above one that needs escaping, never a clean
 * word. */
template <typename W>
inline W needs_escape(W w)
{
    constexpr W ones = static_cast<W>(0x0101010101010101ULL);
    constexpr W highs = static_cast<W>(0x8080808080808080ULL);
    const W quote = w ^ static_cast<W>(ones * '"');
    const W slash = w ^ static_cast<W>(ones * '\\');
    return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & highs;
}

template <typename W>
inline W load(const char *p)
{
    W w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

#if defined(__SSE2__)
/* Offset of the first of the 16 bytes at `p` that needs escaping, or 16. */
inline unsigned block_stop(const char *p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, slash))));
    return mask != 0 ? static_cast<unsigned>(__builtin_ctz(mask)) : 16;
}
#else
inline unsigned block_stop(const char *p)
{
    if ((needs_escape(load<uint64_t>(p)) | needs_escape(load<uint64_t>(p + 8))) == 0) {
        return 16;
    }
    unsigned k = 0;
    while (kEscape.code[static_cast<unsigned char>(p[k])] == 0) {
        k++;
    }
    return k;
}
#endif

/* Index of the first byte from `i` on that needs escaping, or n. Blocks of
 * 16 bytes first; a tail of 4 to 15 bytes as two words that may overlap;
 * then byte by byte through a tail that holds such a byte, or the last 3. */
inline size_t scan(const char *s, size_t i, size_t n)
{
    while (n - i >= 16) {
        const unsigned k = block_stop(s + i);
        if (k != 16) {
            return i + k;
        }
        i += 16;
    }
    const size_t left = n - i;
    if (left >= 8) {
        if ((needs_escape(load<uint64_t>(s + i)) | needs_escape(load<uint64_t>(s + n - 8))) == 0) {
            return n;
        }
    } else if (left >= 4) {
        if ((needs_escape(load<uint32_t>(s + i)) | needs_escape(load<uint32_t>(s + n - 4))) == 0) {
            return n;
        }
    }
    while (i < n && kEscape.code[static_cast<unsigned char>(s[i])] == 0) {
        i++;
    }
    return i;
}

/* Appends n bytes known to need no escaping. */
inline void put_run(ombrix_sbuf_t *b, const char *s, size_t n)
{
    if (ombrix_sbuf_fits(b, n)) {
        std::memcpy(b->data + b->len, s, n);
        b->len += n;
    } else {
        ombrix_sbuf_putn(b, s, n);
    }
}

/* memcpy for a short text without the call: two copies that may overlap. */
inline void copy(char *to, const char *from, size_t n)
{
    if (n >= 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        const uint64_t head = load<uint64_t>(from), tail = load<uint64_t>(from + n - 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        const uint32_t head = load<uint32_t>(from), tail = load<uint32_t>(from + n - 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else {
        for (size_t k = 0; k < n; k++) {
            to[k] = from[k];
        }
    }
}

__attribute__((always_inline)) inline void escape(ombrix_sbuf_t *b, const char *s, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    size_t i = scan(s, 0, n);
    if (i == n && ombrix_sbuf_fits(b, n + 2)) { // nothing to escape: one copy
        char *at = b->data + b->len;
        at[0] = '"';
        copy(at + 1, s, n);
        at[n + 1] = '"';
        b->len += n + 2;
        return;
    }
    ombrix_sbuf_putc(b, '"');
    size_t run = 0; // start of the pending run of unchanged bytes
    while (i < n && s[i] != '\0') {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char code = kEscape.code[c];
        put_run(b, s + run, i - run);
        run = ++i;
        if (code == 'u') {
            char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            put_run(b, esc, sizeof esc);
        } else {
            char esc[2] = {'\\', code};
            put_run(b, esc, sizeof esc);
        }
        i = scan(s, i, n);
    }
    put_run(b, s + run, i - run);
    ombrix_sbuf_putc(b, '"');
}

} // namespace

extern "C" void ombrix_json_escape_n(ombrix_sbuf_t *b, const char *s, size_t n)
{
    escape(b, s, n);
}

extern "C" void ombrix_json_escape(ombrix_sbuf_t *b, const char *s)
{
    escape(b, s, std::strlen(s));
}
